// File mappings and shared-memory segments shared between processes.
//
// Processes share a file's pages by mapping that file (MAP_SHARED). A
// mapping name ("QVX_mmap::" and the name) is only recorded with the handle:
// two files mapped under one name stay two mappings.
//
// A shared-memory segment is a file "QVX_shmem_<name>" in the product temp
// directory (_get_qv_temp_dir), filled with zeros to its size and mapped.
// Every user holds a shared lock on it while it is mapped; the opener that
// finds no other user is the segment's first user (IpcShmIsNew), and the
// file goes with the last user that destroys its handle.
#ifndef ZARIC_PLATFORM_FILES_IPC_H
#define ZARIC_PLATFORM_FILES_IPC_H

#include <cstddef>
#include <cstdint>

// Mapping modes.
enum : int {
  IPC_MAP_READ = 1,         // read-only; the file must exist
  IPC_MAP_READ_WRITE = 2,   // read and write; the file is created when missing
  IPC_MAP_READ_SHARED = 3,  // read-only, the file open to writers elsewhere
};

struct IpcMapHandle {
  int fd;       // the mapped file
  char *name;   // "QVX_mmap::" and the name, NULL for an anonymous mapping
  int created;  // this handle opened the file and closes it
  void *address;
  size_t size;  // the bytes mapped
};

// IpcMapFile maps |size| bytes of the file |path| from its start with
// |mode|, under the mapping name |name| (NULL for none); |size| 0 maps the
// whole file. Returns the address and sets |*out| (freed with IpcUnMapFile),
// or NULL: for a bad mode, a name over 259 characters in all, a file that
// cannot be opened, or a view that would reach past the end of the file
// (touching such a view would raise SIGBUS).
void *IpcMapFile(IpcMapHandle **out, const char *name, const char *path, size_t size, int mode);

// IpcMapFileEx is IpcMapFile from |offset| (a multiple of the page size),
// with |address| as a hint for where to map (NULL for any).
void *IpcMapFileEx(IpcMapHandle **out, const char *name, const char *path, size_t size, int mode,
                   uint64_t offset, void *address);

// IpcUnMapFile unmaps the view, closes the file and frees the handle; NULL is
// fine.
void IpcUnMapFile(IpcMapHandle *handle);

struct IpcShmHandle {
  IpcMapHandle *map;
  char *path;   // the backing file (owned)
  int lock_fd;  // holds this user's shared lock on the backing file
  int is_new;   // 1 when this opener was the segment's first user
};

// IpcShmOpen opens the segment |name| (no '/') of |size| bytes with mode 1
// (read) or 2 (read and write). Returns its address and sets |*out|, or NULL
// when there is no temp directory, the mode or name is bad, or the file
// cannot be made or mapped. A new backing file, or one smaller than |size|
// whose first user this is, is filled with zeros from its start; a later
// user asking for more extends it with zeros and keeps what the others
// wrote.
void *IpcShmOpen(IpcShmHandle **out, const char *name, size_t size, int mode);

// IpcShmIsNew returns 1 when this handle's opener was the segment's first
// user, else 0 (also for NULL).
int IpcShmIsNew(const IpcShmHandle *handle);

// IpcShmDestroy unmaps the segment and frees the handle; the last user also
// removes the backing file. NULL is fine.
void IpcShmDestroy(IpcShmHandle *handle);

namespace zaric {

// ipc_map_fd maps the open file |fd| as IpcMapFileEx does and hands |fd| to
// the handle, which closes it; on failure it closes |fd| itself.
void *ipc_map_fd(IpcMapHandle **out, const char *name, int fd, size_t size, int mode,
                 uint64_t offset, void *address);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_FILES_IPC_H
