// The global lock and the platform mutex QVX_mutex.
//
// Anonymous mutexes are a recursive pthread mutex underneath, like the
// critical sections they stand for, which their owner may re-enter. Named
// mutexes serialise the processes of one machine through a lock file held
// with flock: a holder that dies releases it with its last descriptor.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/base/mt.h"

// One lock file of a name, shared by every handle of that name in the
// process. flock belongs to the open file description, so two descriptors of
// one process would lock each other out; one shared descriptor and an
// in-process recursive lock taken before the flock give per-thread ownership.
struct QVX_named_lock {
  std::string path;
  int fd = -1;
  int refs = 0;             // handles of this name (under g_registry_lock)
  pthread_mutex_t section;  // recursive; held by the owner across the flock
  int owner = 0;            // MtThreadId of the holder, 0 when free
  int depth = 0;            // the holder's nesting depth
};

namespace {

constinit QVX_mutex g_global_lock{1, 0, 0, nullptr, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

// Guards the table of open lock files.
constinit pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
// Created on first use and never destroyed: a static destructor may still
// destroy a named mutex.
std::map<std::string, QVX_named_lock *> *g_registry = nullptr;

// Owners are read by threads that do not hold the mutex. Relaxed order is
// enough: a thread only finds its own id there if it stored it itself.
int LoadOwner(const int *owner) {
  return __atomic_load_n(owner, __ATOMIC_RELAXED);
}
void StoreOwner(int *owner, int value) {
  __atomic_store_n(owner, value, __ATOMIC_RELAXED);
}

constexpr char kDefaultLockDir[] = "/run/lock/zaric";
constexpr char kNamePrefix[] = "QVX_mutex::";

std::string LockDir() {
  const char *dir = getenv("ZARIC_LOCK_DIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string(kDefaultLockDir);
}

// The directory is shared by every user of the machine, like /run/lock:
// world-writable with the sticky bit, so nobody removes another's lock file.
bool EnsureLockDir(const std::string &dir) {
  if (mkdir(dir.c_str(), 01777) == 0) {
    // mkdir's mode passes through the umask.
    chmod(dir.c_str(), 01777);
    return true;
  }
  return errno == EEXIST;
}

// A fixed hash rather than std::hash: every process of the machine, whatever
// its build, must derive the same lock file from one long name.
uint64_t Fnv1a64(const std::string &text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// "QVX_mutex::" and the name, '/' made '_'; a name too long for one file name
// is cut and suffixed with a hash of the whole, so distinct long names stay
// distinct.
std::string LockFileName(const char *name) {
  std::string file = kNamePrefix;
  for (const char *p = name; *p != '\0'; ++p) {
    file += *p == '/' ? '_' : *p;
  }
  if (file.size() > NAME_MAX) {
    char suffix[20];
    snprintf(suffix, sizeof(suffix), ".%016" PRIx64, Fnv1a64(file));
    file.resize(NAME_MAX - strlen(suffix));
    file += suffix;
  }
  return file;
}

// OpenLockFile opens (creating it 0600) the lock file at |path|; -1 when it
// cannot be opened or is not a regular file.
int OpenLockFile(const std::string &path) {
  // O_NOFOLLOW keeps a planted symlink from redirecting the open;
  // O_NONBLOCK keeps a planted FIFO from hanging it (flock ignores it).
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// A forked child shares its parent's open file descriptions, and flock
// belongs to the description: parent and child would hold every named mutex
// together and exclude nothing. The child therefore opens each lock file
// afresh and starts with every named lock free in its own threads. The
// registry lock is held across fork so the table is consistent in the child.
void BeforeFork() {
  pthread_mutex_lock(&g_registry_lock);
}
void AfterForkInParent() {
  pthread_mutex_unlock(&g_registry_lock);
}
void AfterForkInChild() {
  if (g_registry != nullptr) {
    for (auto &entry : *g_registry) {
      QVX_named_lock *lock = entry.second;
      int fd = OpenLockFile(lock->path);
      close(lock->fd);
      // A lock file that cannot be opened again leaves the handle failing
      // every lock (flock on -1), never sharing the parent's lock.
      lock->fd = fd;
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutex_init(&lock->section, &attr);
      pthread_mutexattr_destroy(&attr);
      lock->owner = 0;
      lock->depth = 0;
    }
  }
  pthread_mutex_init(&g_registry_lock, nullptr);
}

QVX_named_lock *OpenNamedLock(const char *name) {
  std::string dir = LockDir();
  if (!EnsureLockDir(dir)) {
    return nullptr;
  }
  std::string path = dir + "/" + LockFileName(name);

  static pthread_once_t fork_hooks = PTHREAD_ONCE_INIT;
  pthread_once(&fork_hooks,
               [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });

  pthread_mutex_lock(&g_registry_lock);
  if (g_registry == nullptr) {
    g_registry = new (std::nothrow) std::map<std::string, QVX_named_lock *>;
  }
  QVX_named_lock *lock = nullptr;
  if (g_registry != nullptr) {
    auto it = g_registry->find(path);
    if (it != g_registry->end()) {
      lock = it->second;
      lock->refs++;
    } else {
      int fd = OpenLockFile(path);
      if (fd >= 0) {
        lock = new (std::nothrow) QVX_named_lock;
        if (lock != nullptr) {
          pthread_mutexattr_t attr;
          pthread_mutexattr_init(&attr);
          pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
          pthread_mutex_init(&lock->section, &attr);
          pthread_mutexattr_destroy(&attr);
          lock->path = path;
          lock->fd = fd;
          lock->refs = 1;
          try {
            g_registry->emplace(path, lock);
          } catch (...) {
            pthread_mutex_destroy(&lock->section);
            delete lock;
            lock = nullptr;
          }
        }
        if (lock == nullptr) {
          close(fd);
        }
      }
    }
  }
  pthread_mutex_unlock(&g_registry_lock);
  return lock;
}

void CloseNamedLock(QVX_named_lock *lock) {
  pthread_mutex_lock(&g_registry_lock);
  if (--lock->refs == 0) {
    g_registry->erase(lock->path);
    // Closing the last descriptor also drops a flock still held.
    close(lock->fd);
    pthread_mutex_destroy(&lock->section);
    delete lock;
  }
  pthread_mutex_unlock(&g_registry_lock);
}

int NamedLock(QVX_named_lock *lock) {
  if (pthread_mutex_lock(&lock->section) != 0) {
    return -1;
  }
  if (lock->depth == 0) {
    while (flock(lock->fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        pthread_mutex_unlock(&lock->section);
        return -1;
      }
    }
  }
  lock->depth++;
  StoreOwner(&lock->owner, MtThreadId());
  return 0;
}

int NamedUnlock(QVX_named_lock *lock) {
  if (LoadOwner(&lock->owner) != MtThreadId()) {
    return -1;
  }
  if (--lock->depth == 0) {
    StoreOwner(&lock->owner, 0);
    flock(lock->fd, LOCK_UN);
  }
  pthread_mutex_unlock(&lock->section);
  return 0;
}

int RawLock(QVX_mutex *mutex) {
  if (mutex->handle != nullptr) {
    return NamedLock(mutex->handle);
  }
  return pthread_mutex_lock(&mutex->section) == 0 ? 0 : -1;
}

// The recursive pthread mutex refuses an unlock by a thread that does not
// hold it (EPERM), which gives the -1 of a plain mutex.
int RawUnlock(QVX_mutex *mutex) {
  if (mutex->handle != nullptr) {
    return NamedUnlock(mutex->handle);
  }
  return pthread_mutex_unlock(&mutex->section) == 0 ? 0 : -1;
}

QVX_mutex *CreateMutex(const char *name, int recursive) {
  auto *mutex = new (std::nothrow) QVX_mutex{};
  if (mutex == nullptr) {
    return nullptr;
  }
  mutex->recursive = recursive;
  if (name != nullptr) {
    mutex->handle = OpenNamedLock(name);
    if (mutex->handle == nullptr) {
      delete mutex;
      return nullptr;
    }
    return mutex;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&mutex->section, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

}  // namespace

int kt_global_lock() {
  return MtMutexLock(&g_global_lock);
}

int kt_global_unlock() {
  return MtMutexUnLock(&g_global_lock);
}

QVX_mutex *MtMutexCreate(const char *name) {
  return CreateMutex(name, 0);
}

QVX_mutex *MtMutexCreateRecursive(const char *name) {
  return CreateMutex(name, 1);
}

int MtMutexLock(QVX_mutex *mutex) {
  if (mutex == nullptr) {
    return -1;
  }
  if (!mutex->recursive) {
    return RawLock(mutex);
  }
  int me = MtThreadId();
  if (LoadOwner(&mutex->owner) != me) {
    if (RawLock(mutex) != 0) {
      return -1;
    }
    StoreOwner(&mutex->owner, me);
    // Taken afresh, the depth starts at 0 whatever the record says: a forked
    // child inherits the count of a parent thread that held the mutex, and
    // counting on from it would keep the lock after the child's last unlock.
    mutex->count = 0;
  }
  mutex->count++;
  return 0;
}

int MtMutexUnLock(QVX_mutex *mutex) {
  if (mutex == nullptr) {
    return -1;
  }
  if (!mutex->recursive) {
    return RawUnlock(mutex);
  }
  if (LoadOwner(&mutex->owner) != MtThreadId()) {
    return -1;
  }
  if (--mutex->count == 0) {
    StoreOwner(&mutex->owner, 0);
    return RawUnlock(mutex);
  }
  return 0;
}

void MtMutexDestroy(QVX_mutex *mutex) {
  if (mutex == nullptr) {
    return;
  }
  if (mutex->handle != nullptr) {
    CloseNamedLock(mutex->handle);
  } else {
    pthread_mutex_destroy(&mutex->section);
  }
  delete mutex;
}
