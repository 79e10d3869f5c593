// The crypto mutex set: the process-wide sign of multithreading, and the
// locks of the certificate code, the ASN.1 helpers, the TLS wrapper and the
// field scrambler.
//
// OpenSSL 3 locks itself: its old locking and thread-identifier callbacks
// are gone, so no lock array is installed in it.
#include <atomic>
#include <cstdlib>

#include "crypto/qvcrypto_mt.h"
#include "platform/base/herror.h"
#include "platform/base/mt.h"

namespace {

// Indexed by the QVCRYPTO_MTX_* values and sized by QVCRYPTO_MTX_COUNT, so each new index also
// needs a name here.
constexpr const char *kMutexNames[QVCRYPTO_MTX_COUNT] = {"INIT_FUNCS", "DEBUG", "U_C_MTX"};

// Null until qvcrypto_init_mt succeeds, and null again after qvcrypto_fini_mt. Writers change it
// only under the global lock; readers just load it, and their acquire pairs with the release
// store.
std::atomic<QVX_mutex **> g_mutexes{nullptr};

void DestroySet(QVX_mutex **set) {
  // The set comes from calloc, so the first null slot marks where CreateSet stopped. Slots after
  // it were never made and are not destroyed.
  for (int i = 0; i < QVCRYPTO_MTX_COUNT && set[i] != nullptr; ++i) {
    MtMutexDestroy(set[i]);
  }
  free(set);
}

QVX_mutex **CreateSet() {
  auto **set = static_cast<QVX_mutex **>(calloc(QVCRYPTO_MTX_COUNT, sizeof(QVX_mutex *)));
  if (set == nullptr) {
    HERROR_DEBUG(0, "qvcrypto_create_mtx: failed to allocate memory");
    return nullptr;
  }
  for (int i = 0; i < QVCRYPTO_MTX_COUNT; ++i) {
    set[i] = MtMutexCreate(nullptr);
    if (set[i] == nullptr) {
      HERROR_DEBUG(0, "qvcrypto_create_mtx: failed to create mutex");
      DestroySet(set);
      return nullptr;
    }
  }
  return set;
}

QVX_mutex *MutexAt(int index) {
  QVX_mutex **set = g_mutexes.load(std::memory_order_acquire);
  // With no set or an out-of-range index, lock and unlock do nothing. This check also keeps the
  // kMutexNames lookup in bounds.
  if (set == nullptr || index < 0 || index >= QVCRYPTO_MTX_COUNT) {
    return nullptr;
  }
  return set[index];
}

}  // namespace

int qvcrypto_init_mt() noexcept {
  if (kt_global_lock() != 0) {
    return -1;
  }
  int rc = 0;
  // A relaxed load is enough here, because the global lock already orders it against the other
  // writer.
  if (g_mutexes.load(std::memory_order_relaxed) == nullptr) {
    QVX_mutex **set = CreateSet();
    if (set == nullptr) {
      HERROR_DEBUG(0, "qvcrypto_init_mt: failed to create qvcrypto mtx");
      rc = -1;
    } else {
      g_mutexes.store(set, std::memory_order_release);
    }
  }
  kt_global_unlock();
  return rc;
}

void qvcrypto_fini_mt() noexcept {
  if (kt_global_lock() != 0) {
    return;
  }
  // The pointer is taken and cleared under the global lock. The mutexes are destroyed after the
  // unlock, so MtMutexDestroy never runs under the global lock.
  QVX_mutex **set = g_mutexes.exchange(nullptr, std::memory_order_acq_rel);
  kt_global_unlock();
  if (set != nullptr) {
    DestroySet(set);
  }
}

int qvcrypto_register_thread_cleanup(void (*fn)(void *), void *arg) noexcept {
  // Without the set no exit hook is registered, and the call returns 0.
  if (g_mutexes.load(std::memory_order_acquire) == nullptr) {
    return 0;
  }
  return MtThreadAtExit(fn, arg);
}

void QVCRYPTO_LOCK(int index, const char *tag) noexcept {
  QVX_mutex *mutex = MutexAt(index);
  if (mutex == nullptr) {
    return;
  }
  if (dodebugprt != 0) {
    herror_func(0, 0, "QVCRYPTO_LOCK:%-18s:%d:%s", kMutexNames[index], MtThreadId(),
                tag != nullptr ? tag : "");
  }
  if (MtMutexLock(mutex) != 0) {
    HERROR_DEBUG(0, "QVCRYPTO_LOCK: failed to lock mutex");
  }
}

void QVCRYPTO_UNLOCK(int index, const char *tag) noexcept {
  QVX_mutex *mutex = MutexAt(index);
  if (mutex == nullptr) {
    return;
  }
  if (dodebugprt != 0) {
    herror_func(0, 0, "QVCRYPTO_UNLOCK:%-18s:%d:%s", kMutexNames[index], MtThreadId(),
                tag != nullptr ? tag : "");
  }
  if (MtMutexUnLock(mutex) != 0) {
    HERROR_DEBUG(0, "QVCRYPTO_UNLOCK: failed to unlock mutex");
  }
}

void qv_reverse_bytes(unsigned char *buffer, size_t len) noexcept {
  if (buffer == nullptr) {
    return;
  }
  // Swaps pairs from both ends toward the middle: for len 4, bytes 0 and 3 swap, then 1 and 2; for
  // len 0 or 1 nothing moves.
  for (size_t n = 0; n < len / 2; ++n) {
    unsigned char t = buffer[n];
    buffer[n] = buffer[len - 1 - n];
    buffer[len - 1 - n] = t;
  }
}

namespace zaric {

bool qvcrypto_mt_active() noexcept {
  return g_mutexes.load(std::memory_order_acquire) != nullptr;
}

}  // namespace zaric
