#include "programs/hesk_client/zaric_getopt.h"

#include <cstdio>
#include <cstring>

namespace zaric {

int optind = 1;
int opterr = 1;
char *optarg = nullptr;

}  // namespace zaric

int zaric_getopt(int argc, char *const argv[], const char *optstring) noexcept {
  zaric::optarg = nullptr;
  int i = zaric::optind;
  if (i < 1) {
    i = 1;
  }
  while (i < argc && argv[i][0] != '-') {
    ++i;
  }
  if (i >= argc) {
    return -1;
  }
  char letter = argv[i][1];
  zaric::optind = i + 1;
  // strchr finds the terminator for an empty letter, and ':' only marks a
  // value: neither may pass for an option of the string.
  const char *found = letter == '\0' || letter == ':' ? nullptr : strchr(optstring, letter);
  if (found == nullptr) {
    if (zaric::opterr != 0) {
      fprintf(stderr, "getopt: unknwon option %c\n", letter);
    }
    return '?';
  }
  if (found[1] != ':') {
    return letter;
  }
  if (argv[i][2] != '\0') {
    zaric::optarg = &argv[i][2];
    return letter;
  }
  if (zaric::optind >= argc) {
    if (zaric::opterr != 0) {
      fprintf(stderr, "zaric_getopt: no value for option %c\n", letter);
    }
    return '?';
  }
  zaric::optarg = argv[zaric::optind];
  ++zaric::optind;
  return letter;
}
