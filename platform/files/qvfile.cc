// Copying, renaming, removing and testing files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/files/kt_file.h"

namespace {

constexpr size_t kMaxChunk = 65536;

// SuffixedPath makes kt_make_path(dir, name) followed by |suffix|.
bool SuffixedPath(const char *dir, const char *name, const char *suffix, char *out, size_t size) {
  if (kt_make_path(dir, name, out, size) == nullptr) {
    return false;
  }
  if (suffix == nullptr) {
    return true;
  }
  size_t used = strlen(out);
  size_t extra = strlen(suffix);
  if (used + extra >= size) {
    return false;
  }
  memcpy(out + used, suffix, extra + 1);
  return true;
}

// CopyAcross copies |source| to a new file beside |target| and renames it
// over |target|, so that |target| is replaced whole or not at all.
bool CopyAcross(const char *source, const char *target) {
  zaric::UniqueFile in(fopen(source, "rbe"));
  if (!in) {
    return false;
  }
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) {
    return false;
  }
  std::string tmp = std::string(target) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  // The copy keeps the source's mode, as a rename within one file system
  // would.
  bool ok = fchmod(fd, st.st_mode & 07777) == 0 && kt_copyfp(in.get(), out, 0) == 0;
  if (fclose(out) != 0) {
    ok = false;
  }
  if (!ok || rename(tmp.c_str(), target) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The messages of this file are kept byte for byte: "occured", the line end
// before the one the printer adds, and the blank of "qvfile_rename :".
int kt_copyfp(FILE *source, FILE *target, int report) {
  if (source == nullptr || target == nullptr) {
    return -1;
  }
  struct stat st;
  if (fstat(fileno(source), &st) != 0) {
    st.st_size = 0;
    st.st_mode = 0;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    return 0;
  }
  size_t chunk = kMaxChunk;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < kMaxChunk) {
    chunk = static_cast<size_t>(st.st_size);
  }
  zaric::UniqueFree<char> buf(static_cast<char *>(malloc(chunk)));
  if (!buf) {
    zaric::error(0, -1, "cannot malloc %d bytes in kt_copyfp", static_cast<int>(chunk));
    return -1;
  }
  // A pipe cannot be rewound and is copied from where it stands.
  if (fseek(source, 0, SEEK_SET) != 0 && errno != ESPIPE) {
    if (report) {
      zaric::error(0, -1, "Error occured while reading from source file in kt_copyfp\n");
    }
    return -1;
  }
  for (;;) {
    size_t n = fread(buf.get(), 1, chunk, source);
    if (n > 0 && fwrite(buf.get(), 1, n, target) != n) {
      if (report) {
        zaric::error(0, -1, "Error occured while writing to target file in kt_copyfp\n");
      }
      return -1;
    }
    if (n < chunk) {
      if (ferror(source)) {
        if (report) {
          zaric::error(0, -1, "Error occured while reading from source file in kt_copyfp\n");
        }
        return -1;
      }
      break;
    }
  }
  if (fflush(target) != 0) {
    if (report) {
      zaric::error(0, -1, "Error occured while writing to target file in kt_copyfp\n");
    }
    return -1;
  }
  return 0;
}

int qvfile_copy(const char *source, const char *target, int report) {
  if (source == nullptr || target == nullptr) {
    return -1;
  }
  zaric::UniqueFile in(fopen(source, "rbe"));
  if (!in) {
    if (report) {
      zaric::error(0, -1, "qvfile_copy: failed to open %s", source);
    }
    return -1;
  }
  // The target is emptied only once it is known not to be the source (the
  // same path, or a link to it): emptying it first would lose the source,
  // and the failed copy's clean-up would then remove it.
  int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat in_st;
  struct stat out_st;
  bool same = fd >= 0 && fstat(fileno(in.get()), &in_st) == 0 && fstat(fd, &out_st) == 0 &&
              in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
  FILE *out = nullptr;
  if (fd >= 0 && !same && ftruncate(fd, 0) == 0) {
    out = fdopen(fd, "wb");
  }
  if (out == nullptr) {
    int err = same ? EINVAL : errno;
    if (fd >= 0) {
      close(fd);
    }
    if (report) {
      errno = err;
      zaric::error(0, -1, "qvfile_copy: failed to open %s for write", target);
    }
    return -1;
  }
  bool ok = kt_copyfp(in.get(), out, report) == 0;
  // A close that fails has lost data that the flush left in the system.
  if (fclose(out) != 0) {
    ok = false;
  }
  if (!ok) {
    unlink(target);
    return -1;
  }
  return 0;
}

int qvfile_rename(const char *source, const char *target, int report) {
  if (source == nullptr || target == nullptr) {
    return -1;
  }
  // rename replaces an existing target atomically; removing it first would
  // lose it to a crash between the two steps.
  if (rename(source, target) == 0) {
    return 0;
  }
  int err = errno;
  if (err == EXDEV) {
    bool copied = false;
    try {
      copied = CopyAcross(source, target);
    } catch (...) {
      // Out of memory: the move fails below.
    }
    if (copied) {
      unlink(source);
      return 0;
    }
    err = errno;
  }
  if (report) {
    errno = err;
    zaric::error(0, -1, "qvfile_rename : failed to move %s to %s", source, target);
  }
  return -1;
}

int qvfile_unlink(const char *dir, const char *name, const char *suffix, int report) {
  char path[KT_PATH_SIZE];
  if (!SuffixedPath(dir, name, suffix, path, sizeof(path))) {
    return -1;
  }
  if (unlink(path) == 0 || errno == ENOENT) {
    return 0;
  }
  if (report) {
    zaric::error(0, -1, "qvfile_unlink: failed to unlink %s", path);
  }
  return -1;
}

int qvfile_exists(const char *dir, const char *name, const char *suffix) {
  char path[KT_PATH_SIZE];
  if (!SuffixedPath(dir, name, suffix, path, sizeof(path))) {
    return 0;
  }
  // An interrupted test counts as present: a caller that creates a missing
  // file (the seed store) must not write over one that may exist.
  return access(path, F_OK) == 0 || errno == EINTR ? 1 : 0;
}

bool zaric::write_all(int fd, const void *data, size_t len) noexcept {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
