// The product temp directory: where shared-memory segments keep their files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/herror.h"
#include "platform/files/prod_dir.h"

namespace {

constexpr const char kSharedKey[] = "SOFTWARE\\Quorvex\\QVShared";
constexpr const char kMakerKey[] = "SOFTWARE\\Quorvex";

// The directory given by _set_qv_temp_dir, then the one found; |found| tells
// which it holds. The lock keeps two first users from searching at once.
std::mutex g_temp_lock;
char g_temp_dir[1024];
bool g_have_dir = false;
bool g_found = false;

bool UsableDir(const std::string &dir) {
  struct stat st;
  return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), R_OK | W_OK) == 0;
}

// RegistryCandidate builds "<QVDIR>/tmp" from the shared key's current
// version. False when either value is missing.
bool RegistryCandidate(std::string *out) {
  const char *version = kt_reg_read(kSharedKey, "CurrentVersion");
  if (version == nullptr) {
    return false;
  }
  std::string key = std::string(kSharedKey) + "\\" + version;
  const char *qvdir = kt_reg_read(key.c_str(), "QVDIR");
  if (qvdir == nullptr) {
    return false;
  }
  *out = std::string(qvdir) + "/tmp";
  return true;
}

bool Keep(const std::string &dir) {
  if (dir.size() >= sizeof(g_temp_dir)) {
    return false;
  }
  memcpy(g_temp_dir, dir.c_str(), dir.size() + 1);
  g_have_dir = true;
  g_found = true;
  return true;
}

bool Search() {
  std::string candidate;
  if (!RegistryCandidate(&candidate) && g_have_dir) {
    candidate = g_temp_dir;
  }
  if (UsableDir(candidate) && Keep(candidate)) {
    return true;
  }
  const char *fallback = kt_reg_read(kMakerKey, "QVTMPDIR");
  return fallback != nullptr && UsableDir(fallback) && Keep(fallback);
}

}  // namespace

const char *_get_qv_temp_dir() {
  try {
    std::lock_guard<std::mutex> lock(g_temp_lock);
    if (g_found || Search()) {
      return g_temp_dir;
    }
  } catch (...) {
    // Out of memory: no directory this time.
  }
  // The message keeps its "initilaze" byte for byte.
  HERROR_DEBUG(0, "_get_qv_temp_dir: Failed to initilaze temp_dir.");
  return nullptr;
}

int _set_qv_temp_dir(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_temp_lock);
  snprintf(g_temp_dir, sizeof(g_temp_dir), "%s", path);
  g_have_dir = true;
  return static_cast<int>(strlen(g_temp_dir));
}
