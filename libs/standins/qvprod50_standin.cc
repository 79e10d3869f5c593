#include "libs/standins/qvprod50_standin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/prod_dir.h"

namespace {

// FirstLine copies the first line of the file |rel| under the product
// directory, without its line end, into |buf|: false when the file is
// missing, the line is empty or it does not fit.
bool FirstLine(const char *rel, char *buf, int size) {
  const char *dir = kt_prod_dir();
  if (buf == nullptr || size <= 0 || dir == nullptr) {
    return false;
  }
  std::string path = std::string(dir) + "/" + rel;
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    return false;
  }
  char line[1024];
  bool ok = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!ok) {
    return false;
  }
  size_t len = strcspn(line, "\r\n");
  if (len == 0 || len >= static_cast<size_t>(size)) {
    return false;
  }
  memcpy(buf, line, len);
  buf[len] = '\0';
  return true;
}

}  // namespace

int GetVIXName(char *buf, int size) noexcept {
  return FirstLine("conf/vix_name", buf, size) ? 1 : 0;
}

int GetCADN(char *buf, int size) noexcept {
  return FirstLine("conf/ca_dn", buf, size) ? 1 : 0;
}
