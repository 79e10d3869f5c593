// Finding the product directory and completing the environment from it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/files/prod_dir.h"

namespace {

constexpr const char kDefaultProdDir[] = "/opt/KT1/4.1";
constexpr size_t kMaxListElement = 2048;
constexpr size_t kMaxCandidate = 1023;

std::mutex g_prod_dir_lock;
std::atomic<const char *> g_prod_dir{nullptr};

// ListHolds tells whether the ':'-separated |list| has |element| as one of
// its elements.
bool ListHolds(std::string_view list, std::string_view element) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string_view item = list.substr(start, end == std::string_view::npos ? end : end - start);
    if (item == element) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
}

// CurrentUmask reads the mask without changing it, so that no file another
// thread creates meanwhile gets the wrong mode. -1 when it cannot be read.
int CurrentUmask() {
  FILE *status = fopen("/proc/self/status", "re");
  if (status == nullptr) {
    return -1;
  }
  char line[256];
  int mask = -1;
  while (fgets(line, sizeof(line), status) != nullptr) {
    unsigned int value = 0;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<int>(value & 0777);
      break;
    }
  }
  fclose(status);
  return mask;
}

// AllowGroupWrite lets files of the product be group-writable when the
// product's "conf" directory is writable to us, as the installation's group
// shares it.
void AllowGroupWrite(const std::string &dir) {
  std::string conf = dir + "/conf";
  struct stat st;
  if (stat(conf.c_str(), &st) != 0 || access(conf.c_str(), W_OK) != 0) {
    return;
  }
  int mask = CurrentUmask();
  if (mask >= 0) {
    umask(static_cast<mode_t>(mask) & ~static_cast<mode_t>(S_IWGRP));
  } else {
    mode_t old = umask(0);
    umask(old & ~static_cast<mode_t>(S_IWGRP));
  }
}

std::string FindProdDir() {
  const char *reg = kt_reg_get_product_string(QVPROD_GetRegKt1Path(), "KTDIR", 1);
  if (reg != nullptr && *reg != '\0') {
    return reg;
  }
  const char *env = getenv("KTDIR");
  if (env != nullptr && *env != '\0') {
    return env;
  }
  std::string dir = kDefaultProdDir;
  char found[kMaxCandidate + 1];
  if (zaric::kt_search_path("kt", found, sizeof(found))) {
    // The program lives in the product's "bin": its parent is the product.
    std::string_view path(found);
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      dir.assign(path.substr(0, slash));
      dir += "/..";
    }
  }
  // Only a directory found by this search goes into the environment: one
  // from the registry or from KTDIR is already where programs look for it.
  setenv("KTDIR", dir.c_str(), 1);
  return dir;
}

}  // namespace

namespace zaric {

namespace {

void PathListAdd(const char *var, const char *dir, const char *sub) {
  if (var == nullptr || dir == nullptr) {
    return;
  }
  size_t sub_len = sub == nullptr ? 0 : strlen(sub);
  if (strlen(dir) + sub_len >= kMaxListElement) {
    return;
  }
  std::string element = dir;
  if (sub != nullptr) {
    element += '/';
    element += sub;
  }
  const char *old = getenv(var);
  if (old != nullptr && ListHolds(old, element)) {
    return;
  }
  // An empty old list stays out: a trailing ':' would put the working
  // directory on the search path.
  std::string value = element;
  if (old != nullptr && *old != '\0') {
    value += ':';
    value += old;
  }
  setenv(var, value.c_str(), 1);
}

bool SearchPath(const char *name, char *out, size_t out_len) {
  if (name == nullptr || out == nullptr || out_len == 0) {
    return false;
  }
  if (name[0] == '/') {
    return snprintf(out, out_len, "%s", name) < static_cast<int>(out_len);
  }
  const char *path = getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  std::string cwd;
  bool cwd_asked = false;
  std::string_view list(path);
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string_view item = list.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate;
    bool usable = true;
    if (!item.empty() && item[0] == '/') {
      candidate.assign(item);
    } else {
      if (!cwd_asked) {
        cwd_asked = true;
        char buf[4096];
        if (getcwd(buf, sizeof(buf)) != nullptr) {
          cwd = buf;
        } else {
          zaric::error(0, -1, "Cannot get current working directory");
        }
      }
      usable = !cwd.empty();
      candidate = cwd;
      candidate += '/';
      candidate += item;
    }
    if (candidate.empty() || candidate.back() != '/') {
      candidate += '/';
    }
    candidate += name;
    struct stat st;
    // A candidate that does not fit is skipped: cutting it would test
    // another file.
    if (usable && candidate.size() <= kMaxCandidate && candidate.size() < out_len &&
        stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      memcpy(out, candidate.c_str(), candidate.size() + 1);
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
}

}  // namespace

void kt_path_list_add(const char *var, const char *dir, const char *sub) {
  try {
    PathListAdd(var, dir, sub);
  } catch (...) {
    // Out of memory: the list stays as it was.
  }
}

bool kt_search_path(const char *name, char *out, size_t out_len) {
  try {
    return SearchPath(name, out, out_len);
  } catch (...) {
    return false;
  }
}

}  // namespace zaric

const char *kt_prod_dir() {
  if (getenv("OVER_WRITE_CURRENT_VER") != nullptr) {
    return kt_reg_get_product_string(QVPROD_GetRegKt1Path(), "KTDIR", 1);
  }
  const char *dir = g_prod_dir.load(std::memory_order_acquire);
  if (dir != nullptr) {
    return dir;
  }
  try {
    std::lock_guard<std::mutex> lock(g_prod_dir_lock);
    dir = g_prod_dir.load(std::memory_order_relaxed);
    if (dir != nullptr) {
      return dir;
    }
    std::string found = FindProdDir();
    // "lib" first, so that "bin" leads the search path.
    zaric::kt_path_list_add("PATH", found.c_str(), "lib");
    zaric::kt_path_list_add("PATH", found.c_str(), "bin");
    zaric::kt_path_list_add("HELPPATH", found.c_str(), "doc");
    AllowGroupWrite(found);
    char *copy = strdup(found.c_str());  // kept for the life of the process
    g_prod_dir.store(copy, std::memory_order_release);
    return copy;
  } catch (...) {
    return nullptr;
  }
}
