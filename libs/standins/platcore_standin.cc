/*
 * Finds exported variables of loaded libraries through dlsym and gives the product directory from
 * kt_prod_dir.
 */
#include "libs/standins/platcore_standin.h"

#include <dlfcn.h>

#include "platform/files/prod_dir.h"

void *SharedLibGetVar(void *handle, const char *name) {
  if (handle == nullptr || name == nullptr) {
    return nullptr;
  }
  return dlsym(handle, name);
}

const char *_qv_get_qvdir() {
  return kt_prod_dir();
}
