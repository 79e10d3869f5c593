// Shared-memory segments backed by files in the product temp directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/files/ipc.h"
#include "platform/files/prod_dir.h"

namespace {

// The limits segment names and backing paths have always had; a longer one
// still fails as callers expect.
constexpr size_t kMaxSegmentName = 1023;
constexpr size_t kMaxBackingPath = 259;
constexpr size_t kFillChunk = 1024;
constexpr char kSegmentPrefix[] = "QVX_shmem_";

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// DirGuard holds the temp directory's own lock while one opener or destroyer
// decides first or last use. Every lock change on a segment file happens
// under it, so turning the first user's exclusive lock into a shared one
// (which flock does not do atomically) cannot let another opener slip in.
class DirGuard {
 public:
  explicit DirGuard(const std::string &dir) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && FlockRetry(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DirGuard() {
    if (fd_ >= 0) {
      close(fd_);  // releases the lock
    }
  }
  DirGuard(const DirGuard &) = delete;
  DirGuard &operator=(const DirGuard &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// FillZeros writes zeros from |from| until the file holds at least |size|
// bytes.
bool FillZeros(int fd, uint64_t from, size_t size) {
  static const char kZeros[kFillChunk] = {};
  uint64_t pos = from;
  while (pos < size) {
    ssize_t n = pwrite(fd, kZeros, sizeof(kZeros), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    pos += static_cast<uint64_t>(n);
  }
  return true;
}

std::string ParentDir(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void *OpenSegment(IpcShmHandle **out, const char *name, size_t size, int mode) {
  const char *temp = _get_qv_temp_dir();
  if (out == nullptr || name == nullptr || temp == nullptr ||
      (mode != IPC_MAP_READ && mode != IPC_MAP_READ_WRITE) || strchr(name, '/') != nullptr) {
    return nullptr;
  }
  std::string segment = std::string(kSegmentPrefix) + name;
  std::string path = std::string(temp) + "/" + segment;
  if (segment.size() > kMaxSegmentName || path.size() > kMaxBackingPath) {
    return nullptr;
  }
  DirGuard guard(temp);
  if (!guard.held()) {
    return nullptr;
  }
  // Segments are the system's own state: private to the user it runs as.
  // O_NOFOLLOW keeps a symlink planted in the shared directory from
  // redirecting the segment.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  bool is_new = FlockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  struct stat st;
  // A file of another user in the directory is not ours to share.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (ok && static_cast<uint64_t>(st.st_size) < size) {
    // The first user's file holds nothing of value and starts from zeros;
    // a later user only extends it, keeping what the others have written.
    ok = FillZeros(fd, is_new ? 0 : static_cast<uint64_t>(st.st_size), size);
  }
  ok = ok && FlockRetry(fd, LOCK_SH) == 0;
  // The mapping gets a descriptor of its own, which it closes when unmapped;
  // this one keeps the lock until IpcShmDestroy has decided on last use.
  int map_fd = ok ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  IpcMapHandle *map = nullptr;
  void *address = map_fd >= 0
                      ? zaric::ipc_map_fd(&map, segment.c_str(), map_fd, size, mode, 0, nullptr)
                      : nullptr;
  char *owned_path = address != nullptr ? strdup(path.c_str()) : nullptr;
  IpcShmHandle *handle = owned_path != nullptr ? new (std::nothrow) IpcShmHandle{} : nullptr;
  if (handle == nullptr) {
    free(owned_path);
    IpcUnMapFile(map);
    close(fd);
    return nullptr;
  }
  handle->map = map;
  handle->path = owned_path;
  handle->lock_fd = fd;
  handle->is_new = is_new ? 1 : 0;
  *out = handle;
  return address;
}

}  // namespace

void *IpcShmOpen(IpcShmHandle **out, const char *name, size_t size, int mode) {
  try {
    return OpenSegment(out, name, size, mode);
  } catch (...) {
    return nullptr;
  }
}

int IpcShmIsNew(const IpcShmHandle *handle) {
  return handle != nullptr && handle->is_new ? 1 : 0;
}

void IpcShmDestroy(IpcShmHandle *handle) {
  if (handle == nullptr) {
    return;
  }
  IpcUnMapFile(handle->map);
  try {
    DirGuard guard(ParentDir(handle->path));
    // Only the last user gets the exclusive lock; the file goes with it.
    if (guard.held() && FlockRetry(handle->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      unlink(handle->path);
    }
  } catch (...) {
    // Out of memory: the file stays for the next user.
  }
  close(handle->lock_fd);
  free(handle->path);
  delete handle;
}
