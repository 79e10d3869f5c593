// Paired manual-reset events: one mutex, one condition variable and a flag
// per event. A pulse wakes the threads waiting at that moment and leaves the
// event reset; it is counted in a generation number so that a waiter woken by
// it knows it was signalled even though the flag is already down again.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "platform/base/mt.h"

// One condition variable serves both events: every change wakes all waiters
// of the pair, and each tests its own event again.
struct MtEventPair {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set[2];
  uint64_t pulses[2];
};

namespace {

enum { kEventA = 0, kEventB = 1 };

void SetEvent(MtEventPair *pair, int which) {
  pair->set[which] = true;
  pthread_cond_broadcast(&pair->cond);
}

void PulseEvent(MtEventPair *pair, int which) {
  pair->set[which] = false;
  pair->pulses[which]++;
  pthread_cond_broadcast(&pair->cond);
}

}  // namespace

MtEventPair *MtEventCreate() {
  auto *pair = new (std::nothrow) MtEventPair{};
  if (pair == nullptr) {
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Waits measure their limit on the monotonic clock: a change of the
  // wall-clock time must not stretch or cut them.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&pair->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    delete pair;
    return nullptr;
  }
  if (pthread_mutex_init(&pair->mutex, nullptr) != 0) {
    pthread_cond_destroy(&pair->cond);
    delete pair;
    return nullptr;
  }
  return pair;
}

void MtEventSignal(MtEventPair *pair, int kind) {
  if (pair == nullptr) {
    return;
  }
  pthread_mutex_lock(&pair->mutex);
  switch (kind) {
    case 1:
      pair->set[kEventB] = false;
      SetEvent(pair, kEventA);
      break;
    case 2:
      pair->set[kEventA] = false;
      SetEvent(pair, kEventB);
      break;
    case 3:
      pair->set[kEventA] = false;
      PulseEvent(pair, kEventB);
      break;
    case 4:
      pair->set[kEventB] = false;
      PulseEvent(pair, kEventA);
      break;
    default:
      break;
  }
  pthread_mutex_unlock(&pair->mutex);
}

void MtEventReset(MtEventPair *pair) {
  if (pair == nullptr) {
    return;
  }
  pthread_mutex_lock(&pair->mutex);
  pair->set[kEventA] = false;
  pair->set[kEventB] = false;
  pthread_mutex_unlock(&pair->mutex);
}

int MtEventWait(MtEventPair *pair, int which, int timeout_ms) {
  if (pair == nullptr || (which != 1 && which != 2)) {
    return -1;
  }
  int index = which - 1;
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&pair->mutex);
  uint64_t pulses = pair->pulses[index];
  int result = 0;
  while (!pair->set[index] && pair->pulses[index] == pulses) {
    if (timeout_ms == 0) {
      result = 1;
      break;
    }
    if (timeout_ms < 0) {
      pthread_cond_wait(&pair->cond, &pair->mutex);
    } else if (pthread_cond_timedwait(&pair->cond, &pair->mutex, &deadline) == ETIMEDOUT) {
      result = pair->set[index] || pair->pulses[index] != pulses ? 0 : 1;
      break;
    }
  }
  pthread_mutex_unlock(&pair->mutex);
  return result;
}

void MtEventDestroy(MtEventPair *pair) {
  if (pair == nullptr) {
    return;
  }
  pthread_cond_destroy(&pair->cond);
  pthread_mutex_destroy(&pair->mutex);
  delete pair;
}
