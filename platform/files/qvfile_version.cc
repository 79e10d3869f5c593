// Versioned files: a link file naming the current version of a data file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/files/kt_file.h"

namespace {

constexpr std::string_view kLinkTag = "__KTNTLINK";
// The link header is read from the first bytes of the file only.
constexpr size_t kHeaderRead = 100;
// A file without the tag that is longer than this is an old plain data file.
constexpr size_t kPlainDataMin = 20;

enum class Header { kVersion, kNotLink, kPlainData, kUnreadable };

// ParseHeader reads "__KTNTLINK" and a decimal version from |in|.
Header ParseHeader(zaric::Cursor in, int *version) {
  size_t total = in.remaining();
  if (total < kLinkTag.size()) {
    return Header::kUnreadable;
  }
  std::span<const uint8_t> tag;
  in.get_bytes(kLinkTag.size(), &tag);
  if (std::string_view(reinterpret_cast<const char *>(tag.data()), tag.size()) != kLinkTag) {
    return total > kPlainDataMin ? Header::kPlainData : Header::kNotLink;
  }
  int64_t value = 0;
  size_t digits = 0;
  uint8_t c;
  while (in.peek_u8(&c) && c >= '0' && c <= '9') {
    in.skip(1);
    value = value * 10 + (c - '0');
    if (value > INT_MAX) {
      return Header::kUnreadable;
    }
    ++digits;
  }
  if (digits == 0) {
    return Header::kUnreadable;
  }
  *version = static_cast<int>(value);
  return Header::kVersion;
}

bool ReadOnlyMode(const char *mode) {
  if (mode == nullptr) {
    return true;
  }
  for (const char *p = mode; *p != '\0'; ++p) {
    if (*p != 'r' && *p != 'b') {
      return false;
    }
  }
  return true;
}

// ReplaceLink writes |text| to a new file beside |path| and renames it over
// |path|.
bool ReplaceLink(const std::string &path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // A name left by a crashed writer whose process number came round again
  // is passed over; after 100 such names the write gives up.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".lnk." + std::to_string(getpid()) + "." + std::to_string(counter++);
    // 0666 lets the umask decide the mode, as for any file opened "w".
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) {
    return false;
  }
  // The link reaches the disk before the rename, or a crash could leave the
  // path on an empty link.
  bool ok = zaric::write_all(fd, text.data(), text.size()) && fdatasync(fd) == 0;
  int err = errno;
  if (close(fd) != 0) {
    ok = false;
  }
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (!ok) {
      errno = err;
    }
    err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

int do_links_getver(FILE *fp, const char *path, int report) {
  (void)report;
  if (fp == nullptr) {
    return -1;
  }
  uint8_t buf[kHeaderRead];
  size_t n = fread(buf, 1, sizeof(buf), fp);
  int version = -1;
  // The debug texts speak of a strncmp that this reader does not make; they
  // are kept byte for byte.
  switch (ParseHeader(zaric::Cursor(buf, n), &version)) {
    case Header::kVersion:
      return version;
    case Header::kPlainData:
      HERROR_DEBUG(0, "do_links_getver: strncmp failed. Returning -2");
      return -2;
    case Header::kNotLink:
      HERROR_DEBUG(0, "do_links_getver: strncmp failed. Returning -1");
      return -1;
    case Header::kUnreadable:
      break;
  }
  HERROR_DEBUG(-1, "do_links_getver: failed to read version of '%s'",
               path == nullptr ? "(null)" : path);
  return -1;
}

int writever(const char *path, int version, int report) {
  (void)report;
  if (path == nullptr || version < 0) {
    return -1;
  }
  char text[32];
  int len = snprintf(text, sizeof(text), "__KTNTLINK%d\n", version);
  bool ok = false;
  try {
    ok = ReplaceLink(path, std::string_view(text, static_cast<size_t>(len)));
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    HERROR_DEBUG(-1, "writever: Failed to write '%s'", path);
    return -1;
  }
  return version;
}

int do_getver(const char *path, const char *mode, int report) {
  if (path == nullptr) {
    return -1;
  }
  FILE *fp = fopen(path, "rbe");
  if (fp != nullptr) {
    int version = do_links_getver(fp, path, report);
    fclose(fp);
    if (version != -2) {
      return version;
    }
    // An old plain data file becomes version 0 of its versioned form.
    char moved[KT_PATH_SIZE + 1];
    int n = snprintf(moved, sizeof(moved), "%s0", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(moved) ||
        qvfile_rename(path, moved, report) != 0) {
      return -1;
    }
    return writever(path, 0, report) < 0 ? -1 : 0;
  }
  int err = errno;
  // A file that exists but cannot be opened is not replaced by a fresh
  // link: its versions would be lost.
  if (ReadOnlyMode(mode) || access(path, F_OK) == 0) {
    errno = err;
    HERROR_DEBUG(-1, "do_getver: failed to open %s", path);
    return -1;
  }
  return writever(path, 0, report) < 0 ? -1 : 0;
}

int qvfile_version_name(const char *path, char *buffer, int for_writing) {
  if (path == nullptr || buffer == nullptr) {
    return -1;
  }
  int version = do_getver(path, for_writing ? "w" : "r", 0);
  if (version < 0) {
    return -1;
  }
  int n = snprintf(buffer, KT_PATH_SIZE, "%s%d", path, version);
  if (n < 0 || n >= KT_PATH_SIZE) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}
