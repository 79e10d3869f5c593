#include "platform/files/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/kt_file.h"

struct KtRegKey {
  std::string dir;
};

namespace {

constexpr const char *kDefaultRoot = "/var/lib/zaric/registry";
// Values are small settings and seeds; anything larger is not ours.
constexpr size_t kMaxValueSize = 16 * 1024 * 1024;

struct TypeSuffix {
  int type;
  const char *suffix;
};
constexpr TypeSuffix kSuffixes[] = {
    {KT_REG_SZ, ".sz"},
    {KT_REG_DWORD, ".dword"},
    {KT_REG_BINARY, ".bin"},
};

bool ValidComponent(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

// SplitPath splits a '\'-separated key path into checked components. An
// empty path has none.
bool SplitPath(std::string_view path, std::vector<std::string_view> *out) {
  out->clear();
  if (path.empty()) {
    return true;
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view comp = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!ValidComponent(comp)) {
      return false;
    }
    out->push_back(comp);
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

int ErrnoResult(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return KT_REG_NOT_FOUND;
    case EACCES:
    case EPERM:
      return KT_REG_ACCESS_DENIED;
    default:
      return KT_REG_IO_ERROR;
  }
}

// OpenDir walks |components| below |base|, creating missing directories
// when asked.
int OpenDir(std::string base, const std::vector<std::string_view> &components, bool create,
            KtRegKey **out) {
  if (create && mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    // The root's parents may be missing too.
    std::string partial;
    size_t pos = 0;
    while ((pos = base.find('/', pos + 1)) != std::string::npos) {
      partial = base.substr(0, pos);
      mkdir(partial.c_str(), 0755);
    }
    if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoResult(errno);
    }
  }
  for (std::string_view comp : components) {
    base += '/';
    base += comp;
    if (create && mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoResult(errno);
    }
  }
  struct stat st;
  if (stat(base.c_str(), &st) != 0) {
    return ErrnoResult(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return KT_REG_NOT_FOUND;
  }
  if (access(base.c_str(), R_OK | X_OK) != 0) {
    return KT_REG_ACCESS_DENIED;
  }
  KtRegKey *key = new (std::nothrow) KtRegKey;
  if (key == nullptr) {
    return KT_REG_IO_ERROR;
  }
  key->dir = std::move(base);
  *out = key;
  return KT_REG_OK;
}

std::string ValuePath(const KtRegKey *key, std::string_view name, const char *suffix) {
  std::string p = key->dir;
  p += '/';
  p += name;
  p += suffix;
  return p;
}

// ReadFile reads a whole value file. False with errno set on failure.
bool ReadFile(const std::string &path, std::string *out) {
  // O_NOFOLLOW: a value file replaced by a symlink must not make the store
  // read a file elsewhere.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || out->size() + static_cast<size_t>(n) > kMaxValueSize) {
      int err = n < 0 ? errno : EFBIG;
      close(fd);
      errno = err;
      return false;
    }
    if (n == 0) {
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// ReplaceFile writes |bytes| to a temporary file beside |path| and renames it
// over |path|, so readers see the old value or the new one, never a mix.
int ReplaceFile(const KtRegKey *key, std::string_view name, const char *suffix,
                std::string_view bytes, mode_t mode) {
  std::string final_path = ValuePath(key, name, suffix);
  // The temporary's name ends in random letters, never in a type suffix, so
  // no reader takes a half-written temporary for a value.
  std::string tmp = key->dir + "/." + std::string(name) + suffix + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  // mkostemp makes the file 0600; fchmod gives it the asked mode whatever the
  // umask. The data reaches the disk before the rename, or a crash could
  // leave the value's name on an empty file.
  bool ok = fchmod(fd, mode) == 0 && zaric::write_all(fd, bytes.data(), bytes.size()) &&
            fdatasync(fd) == 0;
  int err = errno;
  if (close(fd) != 0) {
    ok = false;
  }
  if (!ok || rename(tmp.c_str(), final_path.c_str()) != 0) {
    if (ok) {
      err = errno;
    }
    unlink(tmp.c_str());
    return ErrnoResult(err);
  }
  return KT_REG_OK;
}

}  // namespace

const char *kt_reg_root() {
  const char *root = getenv("ZARIC_REGISTRY_DIR");
  return (root != nullptr && *root != '\0') ? root : kDefaultRoot;
}

int kt_reg_open_key(const char *path, int create, KtRegKey **out) {
  std::vector<std::string_view> comps;
  if (path == nullptr || out == nullptr || !SplitPath(path, &comps)) {
    return KT_REG_INVALID;
  }
  return OpenDir(kt_reg_root(), comps, create != 0, out);
}

int kt_reg_open_subkey(KtRegKey *parent, const char *name, int create, KtRegKey **out) {
  std::vector<std::string_view> comps;
  if (parent == nullptr || name == nullptr || out == nullptr || !SplitPath(name, &comps)) {
    return KT_REG_INVALID;
  }
  return OpenDir(parent->dir, comps, create != 0, out);
}

int kt_reg_query_value(KtRegKey *key, const char *name, int *type, void *data, size_t *size) {
  if (key == nullptr || name == nullptr || !ValidComponent(name) || size == nullptr) {
    return KT_REG_INVALID;
  }
  for (const TypeSuffix &ts : kSuffixes) {
    std::string bytes;
    if (!ReadFile(ValuePath(key, name, ts.suffix), &bytes)) {
      if (errno == ENOENT) {
        continue;
      }
      return ErrnoResult(errno);
    }
    uint32_t dword = 0;
    if (ts.type == KT_REG_DWORD) {
      char *end = nullptr;
      errno = 0;
      unsigned long long v = strtoull(bytes.c_str(), &end, 10);
      // A DWORD is kept as decimal text so that an administrator can read and
      // edit it; the line end an editor leaves after it is accepted.
      if (bytes.empty() || errno != 0 || (*end != '\0' && *end != '\n') || v > UINT32_MAX) {
        return KT_REG_IO_ERROR;
      }
      dword = static_cast<uint32_t>(v);
      bytes.assign(reinterpret_cast<const char *>(&dword), sizeof(dword));
    } else if (ts.type == KT_REG_SZ) {
      bytes.push_back('\0');
    }
    if (type != nullptr) {
      *type = ts.type;
    }
    size_t room = *size;
    *size = bytes.size();
    if (data == nullptr) {
      return KT_REG_OK;
    }
    if (room < bytes.size()) {
      return KT_REG_MORE_DATA;
    }
    memcpy(data, bytes.data(), bytes.size());
    return KT_REG_OK;
  }
  return KT_REG_NOT_FOUND;
}

int kt_reg_set_value(KtRegKey *key, const char *name, int type, const void *data, size_t size,
                     mode_t mode) {
  if (key == nullptr || name == nullptr || !ValidComponent(name) ||
      (data == nullptr && size != 0)) {
    return KT_REG_INVALID;
  }
  std::string bytes;
  const char *suffix = nullptr;
  switch (type) {
    case KT_REG_SZ: {
      std::string_view text(static_cast<const char *>(data), size);
      size_t nul = text.find('\0');
      bytes.assign(text.substr(0, nul));
      suffix = ".sz";
      break;
    }
    case KT_REG_DWORD: {
      if (size != sizeof(uint32_t)) {
        return KT_REG_INVALID;
      }
      uint32_t v;
      memcpy(&v, data, sizeof(v));
      bytes = std::to_string(v);
      suffix = ".dword";
      break;
    }
    case KT_REG_BINARY:
      bytes.assign(static_cast<const char *>(data), size);
      suffix = ".bin";
      break;
    default:
      return KT_REG_INVALID;
  }
  int rc = ReplaceFile(key, name, suffix, bytes, mode);
  if (rc != KT_REG_OK) {
    return rc;
  }
  // The other types go only once the new value is in place: a crash in
  // between leaves two values, of which readers take the first in suffix
  // order, rather than none.
  for (const TypeSuffix &ts : kSuffixes) {
    if (ts.type != type) {
      unlink(ValuePath(key, name, ts.suffix).c_str());
    }
  }
  return KT_REG_OK;
}

int kt_reg_delete_value(KtRegKey *key, const char *name) {
  if (key == nullptr || name == nullptr || !ValidComponent(name)) {
    return KT_REG_INVALID;
  }
  bool found = false;
  for (const TypeSuffix &ts : kSuffixes) {
    if (unlink(ValuePath(key, name, ts.suffix).c_str()) == 0) {
      found = true;
    }
  }
  return found ? KT_REG_OK : KT_REG_NOT_FOUND;
}

int kt_reg_flush(KtRegKey *key) {
  if (key == nullptr) {
    return KT_REG_INVALID;
  }
  int fd = open(key->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  int rc = fsync(fd) == 0 ? KT_REG_OK : KT_REG_IO_ERROR;
  close(fd);
  return rc;
}

void kt_reg_close(KtRegKey *key) {
  delete key;
}

const char *kt_reg_key_path(const KtRegKey *key) {
  return key == nullptr ? "" : key->dir.c_str();
}
