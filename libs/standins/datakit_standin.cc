/*
 * Looks up a node's member by name; either argument being NULL gives NULL.
 */
#include "libs/standins/datakit_standin.h"

#include "platform/set/ktset.h"

KtSet *ktobj_obj(KtSet *node, const char *name) noexcept {
  if (node == nullptr || name == nullptr) {
    return nullptr;
  }
  return ktobj_getobj(node, name, 0);
}
