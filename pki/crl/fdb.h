// A small record store with one file per record: the fdb layer of plain
// functions over one directory, and FileDB over it with its locking variants.
//
// The directory is "<name>_<version>". A record is the file "rec_<key>" in
// it; a record is written to a temporary file "tmpXXXXXX" of the same
// directory first and renamed over the record, so a reader opens either the
// old record or the new one, never a partly written file. Keys are used in
// file names as given: callers pass keys without '/'.
//
// Every message goes to the debug topic "fdb" (herror_topic): sub-level 1 for
// failures with the system error text, 2 for a failed temporary file, 4 for
// traces; each only when some topic level is 4 or more.
#ifndef ZARIC_PKI_CRL_FDB_H
#define ZARIC_PKI_CRL_FDB_H

#include <cstdio>

struct QVX_mutex;

// An fdb handle: owns the directory path.
struct fdb_t;

// fdb_new returns a handle for the directory "<name>_<version>", or NULL for
// a NULL argument or when memory runs out. Nothing is created on disk. Freed
// with fdb_close.
fdb_t *fdb_new(const char *name, const char *version);

// fdb_create_dir creates the handle's directory (one level, mode 0700). An
// existing directory is success. 0, or -1.
int fdb_create_dir(fdb_t *fdb);

// fdb_close frees the handle; NULL is fine. Records stay on disk.
void fdb_close(fdb_t *fdb);

// fdb_path returns the handle's directory path (owned by the handle), or NULL
// for a NULL handle.
const char *fdb_path(const fdb_t *fdb);

// fdb_filename_pre returns "<directory>/<prefix><suffix>" in a new buffer that
// the caller frees with free(), or NULL (NULL handle, prefix or suffix, or no
// memory).
char *fdb_filename_pre(const fdb_t *fdb, const char *prefix, const char *suffix);

// fdb_open_tmp creates a new temporary file "tmpXXXXXX" in the directory,
// exclusively, mode 0600, never through a symbolic link, trying up to 5
// names, and returns it open for binary writing; *path receives its name,
// which the caller frees with free(). NULL (and *path NULL) on failure.
FILE *fdb_open_tmp(const fdb_t *fdb, char **path);

// fdb_store writes |length| bytes at |data| as the record of |key|, replacing
// a previous record atomically. 0, or -1: NULL arguments, |length| 0 or less,
// or a failure on disk, which leaves the previous record (or none) in place
// and no temporary file behind.
int fdb_store(const fdb_t *fdb, const char *key, const void *data, int length);

// fdb_read reads the whole record of |key| into a new buffer (*out, freed by
// the caller with free()) and returns its length: 0 for an empty record, for
// which *out is a valid 1-byte buffer. -1 (and *out NULL) when the record is
// missing, is not a regular file, exceeds INT_MAX bytes or cannot be read.
int fdb_read(const fdb_t *fdb, const char *key, unsigned char **out);

// fdb_remove deletes the record of |key|: 0, or -1 (also when it is missing).
int fdb_remove(const fdb_t *fdb, const char *key);

// FileDB_Locker: the named recursive mutex of one database, made on the first
// Lock. Its name is the directory path with every '/' and '\' turned into
// '_', so every process of the machine that opens the same database
// serialises on it.
class FileDB_Locker {
 public:
  // FileDB_Locker copies the derived name; when the copy cannot be made the
  // locker has no name and every Lock fails.
  explicit FileDB_Locker(const char *path) noexcept;
  ~FileDB_Locker();
  FileDB_Locker(const FileDB_Locker &) = delete;
  FileDB_Locker &operator=(const FileDB_Locker &) = delete;

  // Lock takes the mutex (creating it first): 0, or -1. When the mutex cannot
  // be created the locker forgets its name and every later Lock fails.
  int Lock() noexcept;
  // Unlock releases it: 0, or -1 (no mutex, or not held by this thread).
  int Unlock() noexcept;
  // Name is the mutex name, or NULL when there is none.
  const char *Name() const noexcept { return name_; }

 private:
  char *name_;
  QVX_mutex *mutex_;
};

// FileDB: the record store of one directory, which the constructor creates.
// Without a directory (creation failed, or no memory) every operation gives
// -1. No locking: see FileDB_WriteSafe and FileDB_Safe.
class FileDB {
 public:
  FileDB(const char *name, const char *version) noexcept;
  virtual ~FileDB();
  FileDB(const FileDB &) = delete;
  FileDB &operator=(const FileDB &) = delete;

  // Read is fdb_read of |key|: the length, or -1.
  virtual int Read(const char *key, unsigned char **out) noexcept;
  // Store is fdb_store: 0, or -1.
  virtual int Store(const char *key, const void *data, int length) noexcept;
  // Remove is fdb_remove: 0, or -1.
  virtual int Remove(const char *key) noexcept;

  // Path is the directory path, or NULL for a FileDB without one.
  const char *Path() const noexcept { return fdb_path(fdb_); }
  // Locker is the database's locker, or NULL for a FileDB without directory.
  FileDB_Locker *Locker() const noexcept { return locker_; }

 protected:
  fdb_t *fdb_;
  FileDB_Locker *locker_;
};

// FileDB_WriteSafe runs Store and Remove while holding the locker; reads run
// unlocked, which is safe because records are replaced by rename. A locker
// that fails to lock fails the operation (-1).
class FileDB_WriteSafe : public FileDB {
 public:
  using FileDB::FileDB;
  int Store(const char *key, const void *data, int length) noexcept override;
  int Remove(const char *key) noexcept override;
};

// FileDB_Safe also runs Read while holding the locker.
class FileDB_Safe : public FileDB_WriteSafe {
 public:
  using FileDB_WriteSafe::FileDB_WriteSafe;
  int Read(const char *key, unsigned char **out) noexcept override;
};

#endif  // ZARIC_PKI_CRL_FDB_H
