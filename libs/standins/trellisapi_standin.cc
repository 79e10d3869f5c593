#include "libs/standins/trellisapi_standin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/prod_dir.h"

namespace {

// ListHas is true when one line of the file |rel| under the product
// directory equals |entry|. A line longer than the buffer never matches:
// fgets hands it over in pieces, and no piece is taken for a line.
bool ListHas(const char *rel, const char *entry) {
  const char *dir = kt_prod_dir();
  if (entry == nullptr || dir == nullptr) {
    return false;
  }
  std::string path = std::string(dir) + "/" + rel;
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    return false;
  }
  bool found = false;
  bool line_start = true;
  char line[1024];
  while (!found && fgets(line, sizeof(line), file) != nullptr) {
    size_t len = strlen(line);
    bool ended = (len > 0 && line[len - 1] == '\n') || feof(file) != 0;
    if (line_start && ended) {
      line[strcspn(line, "\r\n")] = '\0';
      found = strcmp(line, entry) == 0;
    }
    line_start = ended;
  }
  fclose(file);
  return found;
}

}  // namespace

int is_vixname_in_trellis_file(const char *vix_name, int kind) noexcept {
  if (kind < 1 || kind > 4) {
    return 0;
  }
  std::string rel = "conf/trellis_" + std::to_string(kind) + ".lst";
  return ListHas(rel.c_str(), vix_name) ? 1 : 0;
}

int is_ip_in_noncrypto_file(const char *text) noexcept {
  return ListHas("conf/noncrypto.lst", text) ? 1 : 0;
}
