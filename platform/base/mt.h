// Process services: the global lock, the platform mutex QVX_mutex, thread-local
// storage with per-thread exit lists, thread identifiers and paired events.
//
// Everything here works from its first call, before main, and process-wide
// state (global lock, thread-services lock, thread-exit key) is never torn
// down.
#ifndef ZARIC_PLATFORM_BASE_MT_H
#define ZARIC_PLATFORM_BASE_MT_H

#include <pthread.h>

#include <cstddef>

// kt_global_lock takes the process-wide recursive lock that guards one-time
// creations and process-wide counters. 0, or -1 on failure.
int kt_global_lock();
// kt_global_unlock releases it; -1 when the calling thread does not hold it.
int kt_global_unlock();

struct QVX_named_lock;  // the shared lock file of a named mutex (mt_mutex.cc)

// The platform mutex. Anonymous mutexes are a recursive pthread mutex
// underneath; named ones ("QVX_mutex::" and the name) serialise processes of
// the machine through a lock file in $ZARIC_LOCK_DIR held with flock, which a
// dying holder releases. The recursive flag, count and owner work on top: an
// unlock by a thread that is not the owner fails.
struct QVX_mutex {
  int recursive;            // 1 for a recursive mutex
  int count;                // recursion depth of the owner
  int owner;                // MtThreadId of the owner, 0 when unowned
  QVX_named_lock *handle;   // the named lock, NULL for an anonymous mutex
  pthread_mutex_t section;  // the lock of an anonymous mutex
};

// MtMutexCreate and MtMutexCreateRecursive return a new mutex, anonymous for a
// NULL name, else named "QVX_mutex::" + name: the lock file of that name in
// $ZARIC_LOCK_DIR (default /run/lock/zaric, created with mode 01777), created
// with mode 0600 or opened when it exists. '/' in the name becomes '_'; a name
// too long for one file name is cut and suffixed with a hash of the whole.
// All handles of one name in a process share one lock. NULL on any failure
// (also when the lock file is a symlink or not a regular file). Freed with
// MtMutexDestroy.
QVX_mutex *MtMutexCreate(const char *name);
QVX_mutex *MtMutexCreateRecursive(const char *name);
// MtMutexLock: 0 when taken, -1 on failure. Waits without time limit.
int MtMutexLock(QVX_mutex *mutex);
// MtMutexUnLock: 0, or -1 on failure (also for a thread that is not the owner
// of a recursive mutex).
int MtMutexUnLock(QVX_mutex *mutex);
// MtMutexDestroy closes the handle or the lock and frees the record; NULL is
// fine.
void MtMutexDestroy(QVX_mutex *mutex);

// A thread-local key with an optional destructor of its values.
struct MtTlsKey {
  void (*destructor)(void *);
  pthread_key_t index;
};

// MtTlsKeyCreate returns a new key; NULL when the system has no free key.
MtTlsKey *MtTlsKeyCreate(void (*destructor)(void *));
// MtTlsGetValue stores this thread's value in |*out|; 0, or -1 on error.
int MtTlsGetValue(MtTlsKey *key, void **out);
// MtTlsSetValue sets this thread's value. When the key has a destructor, the
// old value's (destructor, value) pair leaves the thread's exit list and the
// new value's pair joins it. 0 or -1.
int MtTlsSetValue(MtTlsKey *key, void *value);
// MtTlsGetData returns this thread's zeroed block of |size| bytes (with
// |initial| copied in when not NULL) of the key kept in |*cell|, creating the
// key on first use and the block on the thread's first call. The block is
// freed when the thread ends. NULL when the key or block cannot be made.
void *MtTlsGetData(MtTlsKey **cell, size_t size, const void *initial);

// free_block gives back a block from malloc, calloc or realloc: the plain
// release that thread-local blocks and other handed-out records (such as
// file-database iterators) are freed with. NULL does nothing.
void free_block(void *block);

// MtThreadAtExit adds (fn, arg) to the calling thread's exit list, which runs
// last added first when the thread ends (not for the main thread at process
// exit). A pair already present is not added again. 0, or -1 without memory.
int MtThreadAtExit(void (*fn)(void *), void *arg);
// MtThreadAtExitRemove clears every matching entry of the list.
void MtThreadAtExitRemove(void (*fn)(void *), void *arg);

// MtThreadId returns the calling thread's identifier (never 0).
int MtThreadId();

// Paired events: two manual-reset events A and B.
struct MtEventPair;

// MtEventCreate returns a pair with both events reset; NULL without memory.
MtEventPair *MtEventCreate();
// MtEventSignal: kind 1 resets B and sets A; 2 resets A and sets B; 3 resets
// A and pulses B; 4 resets B and pulses A; any other kind does nothing. A
// pulse wakes the current waiters of the event and leaves it reset.
void MtEventSignal(MtEventPair *pair, int kind);
// MtEventReset resets both events.
void MtEventReset(MtEventPair *pair);
// MtEventWait waits until event |which| (1 for A, 2 for B) is set or pulsed,
// or |timeout_ms| passes (-1 waits without limit). 0 when signalled, 1 on
// timeout, -1 for a bad argument.
int MtEventWait(MtEventPair *pair, int which, int timeout_ms);
// MtEventDestroy frees the pair; NULL is fine.
void MtEventDestroy(MtEventPair *pair);

#endif  // ZARIC_PLATFORM_BASE_MT_H
