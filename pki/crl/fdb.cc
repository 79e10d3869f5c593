/*
 * Stores each record as its own file in one directory, writing it first to an exclusively created
 * temporary file and then renaming that file over the record. The plain functions share a
 * heap-allocated fdb_t holding the directory path: fdb_new builds it, fdb_create_dir makes or vets
 * the directory, and fdb_close frees it. Temporary names draw six characters from a replaceable
 * random fill. FileDB owns one handle and a FileDB_Locker whose recursive mutex is created on the
 * first Lock. FileDB_WriteSafe holds that lock around Store and Remove, and FileDB_Safe also holds
 * it around Read.
 */
#include "pki/crl/fdb.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pki/crl/fdb_internal.h"
#include "platform/base/herror.h"
#include "platform/base/mt.h"

// path is the heap copy of "<name>_<version>", owned by the handle and freed only by fdb_close.
struct fdb_t {
  char *path;
};

// Topic lines are built only when some topic may print at level 4.
#define FDB_TOPIC(sub_level, err, ...)                      \
  do {                                                      \
    if (herror_topic_max_level.level >= 4) {                \
      herror_topic("fdb", (sub_level), (err), __VA_ARGS__); \
    }                                                       \
  } while (0)

namespace {

// This is how many names fdb_open_tmp tries, moving to a new name only while each earlier one
// already exists.
constexpr int kTmpAttempts = 5;

bool SystemRandomFill(unsigned char *out, size_t len) {
  // A short count or -1 from getrandom counts as failure, so a name is never built from bytes that
  // were not filled.
  return getrandom(out, len, 0) == static_cast<ssize_t>(len);
}

// This process-wide pointer is read by every FillTemplate call and replaced through
// fdb_set_random_fill.
zaric::FdbRandomFill g_random_fill = SystemRandomFill;

// FillTemplate replaces the trailing "XXXXXX" of |name| with random letters
// and digits.
bool FillTemplate(char *name) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t len = strlen(name);
  // A shorter name has no room for the six template characters, and len - 6 would wrap.
  if (len < 6) {
    return false;
  }
  unsigned char random[6];
  if (!g_random_fill(random, sizeof(random))) {
    return false;
  }
  for (size_t i = 0; i < 6; ++i) {
    // The modulus is 62, which leaves out the string's terminating NUL. For example, a random byte
    // of 200 gives 200 % 62 = 14, so the character is 'o'.
    name[len - 6 + i] = kChars[random[i] % (sizeof(kChars) - 1)];
  }
  return true;
}

char *RecordName(const fdb_t *fdb, const char *key) {
  // For a handle path "crl_2" and key "k", this gives "crl_2/rec_k".
  return fdb_filename_pre(fdb, "rec_", key);
}

}  // namespace

namespace zaric {

FdbRandomFill fdb_set_random_fill(FdbRandomFill fill) noexcept {
  FdbRandomFill old = g_random_fill;
  // A NULL fill restores getrandom, so g_random_fill is never null when FillTemplate calls it.
  g_random_fill = fill != nullptr ? fill : SystemRandomFill;
  return old;
}

}  // namespace zaric

fdb_t *fdb_new(const char *name, const char *version) {
  if (name == nullptr || version == nullptr) {
    return nullptr;
  }
  FDB_TOPIC(4, 0, "%s: name= %s version= %s", "fdb_new", name, version);
  // Both allocations are made before either is checked. On failure both are freed together, since
  // free(NULL) does nothing.
  fdb_t *fdb = static_cast<fdb_t *>(malloc(sizeof(fdb_t)));
  // The size covers name, '_', version and the NUL. For example, "crl" and "2" give 3 + 1 + 1 + 1
  // = 6 bytes for "crl_2".
  size_t size = strlen(name) + 1 + strlen(version) + 1;
  char *path = static_cast<char *>(malloc(size));
  if (fdb == nullptr || path == nullptr) {
    FDB_TOPIC(1, 0, "%s: malloc", "fdb_new");
    free(fdb);
    free(path);
    return nullptr;
  }
  snprintf(path, size, "%s_%s", name, version);
  fdb->path = path;
  FDB_TOPIC(4, 0, "%s: path= %s", "fdb_new", path);
  return fdb;
}

int fdb_create_dir(fdb_t *fdb) {
  if (fdb == nullptr) {
    return -1;
  }
  // Only the last path component is created, so a missing parent makes mkdir fail. The process
  // umask can narrow the 0700 mode further.
  if (mkdir(fdb->path, 0700) == 0) {
    return 0;
  }
  int err = errno;
  struct stat st;
  // An existing directory is used only when it is ours and nobody else may
  // write in it: records planted there would be read as the database's.
  if (err == EEXIST && lstat(fdb->path, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
    return 0;
  }
  // errno is restored so the message reports mkdir's error rather than one left by lstat.
  errno = err;
  FDB_TOPIC(1, -1, "%s: %s", "fdb_create_dir", fdb->path);
  return -1;
}

void fdb_close(fdb_t *fdb) {
  if (fdb == nullptr) {
    return;
  }
  FDB_TOPIC(4, 0, "%s: %s", "fdb_close", fdb->path);
  free(fdb->path);
  free(fdb);
}

const char *fdb_path(const fdb_t *fdb) {
  return fdb != nullptr ? fdb->path : nullptr;
}

char *fdb_filename_pre(const fdb_t *fdb, const char *prefix, const char *suffix) {
  if (fdb == nullptr || prefix == nullptr || suffix == nullptr) {
    return nullptr;
  }
  // The size adds room for the '/' and the NUL. For example, "crl_2", "rec_" and "k" give 5 + 1 +
  // 4 + 1 + 1 = 12 bytes for "crl_2/rec_k".
  size_t size = strlen(fdb->path) + 1 + strlen(prefix) + strlen(suffix) + 1;
  char *name = static_cast<char *>(malloc(size));
  if (name == nullptr) {
    FDB_TOPIC(1, 0, "%s: malloc", "fdb_filename_pre");
    return nullptr;
  }
  snprintf(name, size, "%s/%s%s", fdb->path, prefix, suffix);
  FDB_TOPIC(4, 0, "%s: return %s", "fdb_filename_pre", name);
  return name;
}

FILE *fdb_open_tmp(const fdb_t *fdb, char **path) {
  if (path == nullptr) {
    return nullptr;
  }
  *path = nullptr;
  char *name = fdb_filename_pre(fdb, "tmp", "XXXXXX");
  if (name == nullptr) {
    return nullptr;
  }
  size_t len = strlen(name);
  int fd = -1;
  // The loop stops at the first successful open, after five names, or at the first error other
  // than EEXIST.
  for (int attempt = 0; attempt < kTmpAttempts && fd < 0; ++attempt) {
    // The previous attempt overwrote the last six characters, so the template is put back before
    // FillTemplate runs again.
    memcpy(name + len - 6, "XXXXXX", 6);
    if (!FillTemplate(name)) {
      FDB_TOPIC(2, -1, "%s: mktemp(%s)", "fdb_open_tmp", name);
      break;
    }
    // Exclusive creation without following a link: a name planted by someone
    // else is never written through.
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The printer may change errno: decide on the open's own error.
      bool taken = errno == EEXIST;
      FDB_TOPIC(2, -1, "%s: open(%s)", "fdb_open_tmp", name);
      if (!taken) {
        break;
      }
    }
  }
  // No file was created on this path, so only the name buffer is freed.
  if (fd < 0) {
    FDB_TOPIC(4, 0, "%s: return %s", "fdb_open_tmp", "NULL");
    free(name);
    return nullptr;
  }
  // The stream takes the descriptor that was created: reopening by name
  // would open whatever the name points at by then.
  FILE *f = fdopen(fd, "wb");
  if (f == nullptr) {
    FDB_TOPIC(2, -1, "%s: fopen(%s)", "fdb_open_tmp", name);
    close(fd);
    // This call created the file, so the file is removed together with its descriptor and leaves
    // nothing behind.
    unlink(name);
    free(name);
    FDB_TOPIC(4, 0, "%s: return %s", "fdb_open_tmp", "NULL");
    return nullptr;
  }
  FDB_TOPIC(4, 0, "%s: return %s", "fdb_open_tmp", name);
  *path = name;
  return f;
}

int fdb_store(const fdb_t *fdb, const char *key, const void *data, int length) {
  // A length of 0 or less is rejected, so this function never writes an empty record.
  if (fdb == nullptr || key == nullptr || data == nullptr || length <= 0) {
    return -1;
  }
  char *record = RecordName(fdb, key);
  if (record == nullptr) {
    return -1;
  }
  FDB_TOPIC(4, 0, "%s: save %d bytes in '%s'", "fdb_store", length, record);
  char *tmp = nullptr;
  FILE *f = fdb_open_tmp(fdb, &tmp);
  if (f == nullptr) {
    FDB_TOPIC(1, 0, "%s: fdb_open_tmp failed", "fdb_store");
    free(record);
    return -1;
  }
  bool ok = true;
  // Buffered data may only fail when it is flushed, so the fclose result below is checked as well
  // as this fwrite count.
  if (fwrite(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
    FDB_TOPIC(1, -1, "%s: fwrite(buf_len=%d)", "fdb_store", length);
    ok = false;
  }
  if (fclose(f) != 0) {
    FDB_TOPIC(1, -1, "%s: fclose", "fdb_store");
    ok = false;
  }
  if (!ok) {
    FDB_TOPIC(1, 0, "%s: fail while storing data in temp file %s", "fdb_store", tmp);
    unlink(tmp);
    free(tmp);
    free(record);
    return -1;
  }
  // rename(2) replaces the record atomically: no unlink before it, so a
  // reader never finds the record missing in between.
  int rc = 0;
  if (rename(tmp, record) != 0) {
    FDB_TOPIC(1, -1, "%s: rename(%s,%s)", "fdb_store", tmp, record);
    // After a failed rename the old record (or none) remains and only the temporary file is
    // removed.
    unlink(tmp);
    rc = -1;
  }
  free(tmp);
  free(record);
  return rc;
}

int fdb_read(const fdb_t *fdb, const char *key, unsigned char **out) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  char *record = RecordName(fdb, key);
  if (record == nullptr) {
    return -1;
  }
  // No link is followed, and a FIFO planted under the record's name cannot
  // block the open; fstat below refuses anything but a regular file.
  const int fd = open(record, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // When fdopen fails the stream did not take fd, so the branch below closes it.
  FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    FDB_TOPIC(1, -1, "%s: fopen(%s)", "fdb_read", record);
    free(record);
    return -1;
  }
  // The size comes from the file that was opened, not from its name, which
  // a store may have moved on to a newer record since.
  struct stat st;
  // The length is returned as an int, so a file larger than INT_MAX bytes is refused rather than
  // truncated.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    FDB_TOPIC(1, -1, "%s: lstat(%s)", "fdb_read", record);
    fclose(f);
    free(record);
    return -1;
  }
  int len = static_cast<int>(st.st_size);
  // The extra byte means a zero-length record still yields a non-null buffer that the caller
  // frees.
  unsigned char *buf = static_cast<unsigned char *>(malloc(static_cast<size_t>(len) + 1));
  if (buf == nullptr) {
    FDB_TOPIC(1, 0, "%s: malloc", "fdb_read");
    fclose(f);
    free(record);
    return -1;
  }
  // If the file shrinks between fstat and fread, got is less than len and the read fails.
  size_t got = fread(buf, 1, static_cast<size_t>(len), f);
  fclose(f);
  free(record);
  if (got != static_cast<size_t>(len)) {
    FDB_TOPIC(1, -1, "%s: fread(len=%d)", "fdb_read", len);
    free(buf);
    return -1;
  }
  *out = buf;
  return len;
}

int fdb_remove(const fdb_t *fdb, const char *key) {
  char *record = RecordName(fdb, key);
  if (record == nullptr) {
    return -1;
  }
  // A missing record makes unlink fail with ENOENT, which is reported as -1 like any other
  // failure.
  int rc = unlink(record);
  if (rc != 0) {
    FDB_TOPIC(1, -1, "%s: unlink(%s)", "fdb_remove", record);
    rc = -1;
  }
  free(record);
  return rc;
}

FileDB_Locker::FileDB_Locker(const char *path) noexcept : name_(nullptr), mutex_(nullptr) {
  if (path == nullptr) {
    return;
  }
  name_ = strdup(path);
  if (name_ == nullptr) {
    FDB_TOPIC(1, 0, "%s: strdup", "FileDB_Locker::FileDB_Locker");
    return;
  }
  // Separators are replaced so the path can serve as one flat mutex name. For example,
  // "/var/db/crl_2" becomes "_var_db_crl_2".
  for (char *p = name_; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      *p = '_';
    }
  }
}

FileDB_Locker::~FileDB_Locker() {
  MtMutexDestroy(mutex_);
  free(name_);
}

int FileDB_Locker::Lock() noexcept {
  FDB_TOPIC(4, 0, "%s: %s", "FileDB_Locker::Lock", name_ != nullptr ? name_ : "NULL");
  if (mutex_ == nullptr) {
    if (name_ == nullptr) {
      FDB_TOPIC(1, 0, "%s: no locker", "FileDB_Locker::Lock");
      return -1;
    }
    // The mutex is created lazily on the first Lock. When creation fails, name_ is cleared so
    // every later Lock returns -1 at the name check above.
    mutex_ = MtMutexCreateRecursive(name_);
    if (mutex_ == nullptr) {
      FDB_TOPIC(1, 0, "%s: MtMutexCreateRecursive(%s) failed", "FileDB_Locker::Lock", name_);
      free(name_);
      name_ = nullptr;
      return -1;
    }
  }
  // The mutex is recursive, so a thread may lock it again, but each Lock needs its own Unlock.
  if (MtMutexLock(mutex_) != 0) {
    FDB_TOPIC(1, 0, "%s: MtMutexLock failed", "FileDB_Locker::Lock");
    return -1;
  }
  return 0;
}

int FileDB_Locker::Unlock() noexcept {
  FDB_TOPIC(4, 0, "%s: %s", "FileDB_Locker::Unlock", name_ != nullptr ? name_ : "NULL");
  if (mutex_ == nullptr) {
    FDB_TOPIC(1, 0, "%s: no locker", "FileDB_Locker::Unlock");
    return -1;
  }
  if (MtMutexUnLock(mutex_) != 0) {
    FDB_TOPIC(1, 0, "%s: MtMutexUnLock failed", "FileDB_Locker::Unlock");
    return -1;
  }
  return 0;
}

FileDB::FileDB(const char *name, const char *version) noexcept
    : fdb_(fdb_new(name, version)), locker_(nullptr) {
  // When the directory cannot be made or is rejected, fdb_ stays null and every operation returns
  // -1.
  if (fdb_ != nullptr && fdb_create_dir(fdb_) != 0) {
    fdb_close(fdb_);
    fdb_ = nullptr;
  }
  if (fdb_ == nullptr) {
    return;
  }
  // The locker is named after the directory path, so FileDBs over the same directory derive the
  // same mutex name.
  locker_ = new (std::nothrow) FileDB_Locker(fdb_->path);
  // A null Name() means the locker could not copy its name, and this is treated as a failed
  // construction.
  if (locker_ == nullptr || locker_->Name() == nullptr) {
    FDB_TOPIC(1, 0, "%s: strdup", "FileDB::FileDB");
    delete locker_;
    locker_ = nullptr;
    fdb_close(fdb_);
    fdb_ = nullptr;
  }
}

FileDB::~FileDB() {
  FDB_TOPIC(4, 0, "%s", "FileDB::~FileDB");
  fdb_close(fdb_);
  delete locker_;
}

int FileDB::Read(const char *key, unsigned char **out) noexcept {
  if (fdb_ == nullptr) {
    // out is cleared here so callers see NULL on this failure, just as they do when fdb_read
    // fails.
    if (out != nullptr) {
      *out = nullptr;
    }
    return -1;
  }
  return fdb_read(fdb_, key, out);
}

int FileDB::Store(const char *key, const void *data, int length) noexcept {
  if (fdb_ == nullptr) {
    return -1;
  }
  return fdb_store(fdb_, key, data, length);
}

int FileDB::Remove(const char *key) noexcept {
  if (fdb_ == nullptr) {
    return -1;
  }
  return fdb_remove(fdb_, key);
}

int FileDB_WriteSafe::Store(const char *key, const void *data, int length) noexcept {
  if (locker_ == nullptr || locker_->Lock() != 0) {
    return -1;
  }
  int rc = FileDB::Store(key, data, length);
  // The Unlock result is ignored, so rc reports only the store.
  locker_->Unlock();
  return rc;
}

int FileDB_WriteSafe::Remove(const char *key) noexcept {
  if (locker_ == nullptr || locker_->Lock() != 0) {
    return -1;
  }
  int rc = FileDB::Remove(key);
  locker_->Unlock();
  return rc;
}

int FileDB_Safe::Read(const char *key, unsigned char **out) noexcept {
  // out is cleared when the lock cannot be taken, matching FileDB::Read's failure contract.
  if (locker_ == nullptr || locker_->Lock() != 0) {
    if (out != nullptr) {
      *out = nullptr;
    }
    return -1;
  }
  int rc = FileDB::Read(key, out);
  locker_->Unlock();
  return rc;
}
