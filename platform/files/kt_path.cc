// Paths relative to the product directory, and opening files by them.
#include <cstdio>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/files/kt_file.h"
#include "platform/files/prod_dir.h"

int kt_is_abs_path(const char *path) {
  if (path == nullptr) {
    return 0;
  }
  if (path[0] == '/') {
    return 1;
  }
  // Only these prefixes count as absolute. "../x" gives 1, while a bare ".." or "x/y" gives 0.
  if (path[0] == '.' && path[1] == '/') {
    return 1;
  }
  if (path[0] == '.' && path[1] == '.' && path[2] == '/') {
    return 1;
  }
  return 0;
}

char *kt_make_path(const char *dir, const char *name, char *buffer, size_t size) {
  if (name == nullptr || buffer == nullptr || size == 0) {
    return nullptr;
  }
  int n;
  // An absolute name ignores |dir|. For name "a.txt" and product directory "/opt/p": dir "data"
  // gives "/opt/p/data/a.txt", dir "/tmp" gives "/tmp/a.txt", and dir "." gives "a.txt".
  if (kt_is_abs_path(name) || dir == nullptr || strcmp(dir, ".") == 0) {
    n = snprintf(buffer, size, "%s", name);
  } else if (kt_is_abs_path(dir)) {
    n = snprintf(buffer, size, "%s/%s", dir, name);
  } else {
    const char *prod = kt_prod_dir();
    if (prod == nullptr) {
      return nullptr;
    }
    n = snprintf(buffer, size, "%s/%s/%s", prod, dir, name);
  }
  // A path that does not fit is refused whole: its cut form would name
  // another file.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}

char *ktfilepath(const char *dir, const char *name) {
  // All callers share this one buffer, so a second call, from any thread, overwrites the path
  // returned by the first.
  static char buffer[KT_PATH_SIZE];
  return kt_make_path(dir, name, buffer, sizeof(buffer));
}

FILE *ktopenfile(const char *name, const char *dir, const char *mode, int report) {
  char path[KT_PATH_SIZE];
  FILE *fp = nullptr;
  if (kt_make_path(dir, name, path, sizeof(path)) != nullptr) {
    fp = fopen(path, mode == nullptr ? "r" : mode);
  }
  // The error line shows the caller's |name|, not the built path. It also appears when the path
  // could not be built at all.
  if (fp == nullptr && report) {
    zaric::error(0, -1, "Failed to open file '%s'", name == nullptr ? "(null)" : name);
  }
  return fp;
}

FILE *kt_open_dir_file(const char *name, const char *dir, const char *mode, int report) {
  return ktopenfile(name, dir, mode, report);
}
