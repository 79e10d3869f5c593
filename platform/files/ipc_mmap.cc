// File mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/herror.h"
#include "platform/files/ipc.h"

namespace {

// The limit mapping names have always had. The name is only recorded now,
// but a longer one still fails as callers expect.
constexpr size_t kMaxMappingName = 259;
// Recorded ahead of the caller's name and counted in the limit: this prefix is 10 characters, so a
// name of 249 characters (259 in all) passes and one of 250 fails.
constexpr char kMappingPrefix[] = "QVX_mmap::";

bool ValidMode(int mode) {
  return mode == IPC_MAP_READ || mode == IPC_MAP_READ_WRITE || mode == IPC_MAP_READ_SHARED;
}

// A NULL name always passes, and the mapping then records no name.
bool ValidName(const char *name) {
  return name == nullptr || strlen(kMappingPrefix) + strlen(name) <= kMaxMappingName;
}

}  // namespace

namespace zaric {

void *ipc_map_fd(IpcMapHandle **out, const char *name, int fd, size_t size, int mode,
                 uint64_t offset, void *address) {
  struct stat st;
  long page = sysconf(_SC_PAGESIZE);
  // From entry this function owns |fd|, so every failure closes it. mmap needs a page-aligned
  // offset, so with 4096-byte pages an offset of 6000 fails here.
  if (out == nullptr || fd < 0 || !ValidMode(mode) || !ValidName(name) || page <= 0 ||
      offset % static_cast<uint64_t>(page) != 0 || fstat(fd, &st) != 0 || st.st_size < 0) {
    if (fd >= 0) {
      close(fd);
    }
    return nullptr;
  }
  // The view must lie within the file: a page past its end would raise
  // SIGBUS when touched, where a caller expects a failed mapping.
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // Testing |offset| first keeps the subtraction from wrapping, and it makes an empty file fail.
  // For a 10000-byte file at offset 8192, size 0 maps 1808 bytes and size 4096 fails.
  if (offset >= file_size || (size != 0 && size > file_size - offset)) {
    close(fd);
    return nullptr;
  }
  if (size == 0) {
    size = static_cast<size_t>(file_size - offset);
  }
  char *recorded = nullptr;
  if (name != nullptr) {
    size_t len = strlen(kMappingPrefix) + strlen(name) + 1;
    recorded = static_cast<char *>(malloc(len));
    if (recorded == nullptr) {
      close(fd);
      return nullptr;
    }
    snprintf(recorded, len, "%s%s", kMappingPrefix, name);
  }
  // Only IPC_MAP_READ_WRITE gets write access; IPC_MAP_READ_SHARED maps exactly as IPC_MAP_READ
  // does.
  int prot = mode == IPC_MAP_READ_WRITE ? PROT_READ | PROT_WRITE : PROT_READ;
  void *view = mmap(address, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  // The handle is allocated only after mmap succeeds, so the single check below covers both a
  // failed mapping and a failed allocation.
  IpcMapHandle *handle = view == MAP_FAILED ? nullptr : new (std::nothrow) IpcMapHandle{};
  if (handle == nullptr) {
    if (view != MAP_FAILED) {
      munmap(view, size);
    }
    free(recorded);
    close(fd);
    return nullptr;
  }
  handle->fd = fd;
  handle->name = recorded;
  // This makes IpcUnMapFile close |fd|, which is how the handle takes over the descriptor.
  handle->created = 1;
  handle->address = view;
  handle->size = size;
  *out = handle;
  return view;
}

}  // namespace zaric

void *IpcMapFileEx(IpcMapHandle **out, const char *name, const char *path, size_t size, int mode,
                   uint64_t offset, void *address) {
  if (out == nullptr || path == nullptr || !ValidMode(mode) || !ValidName(name)) {
    return nullptr;
  }
  // Read-only modes never create the file.
  int flags = mode == IPC_MAP_READ_WRITE ? O_RDWR | O_CREAT : O_RDONLY;
  // O_CLOEXEC keeps the descriptor out of programs started by exec. The 0666 mode applies only to
  // a file created by IPC_MAP_READ_WRITE and is reduced by the umask.
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nullptr;
  }
  return zaric::ipc_map_fd(out, name, fd, size, mode, offset, address);
}

void *IpcMapFile(IpcMapHandle **out, const char *name, const char *path, size_t size, int mode) {
  return IpcMapFileEx(out, name, path, size, mode, 0, nullptr);
}

void IpcUnMapFile(IpcMapHandle *handle) {
  if (handle == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "IpcUnMapFile: unmapping file (handle=%p)", static_cast<void *>(handle));
  if (handle->address != nullptr) {
    munmap(handle->address, handle->size);
  }
  // A handle whose |created| is 0 leaves its descriptor open.
  if (handle->created && handle->fd >= 0) {
    close(handle->fd);
  }
  free(handle->name);
  delete handle;
}
