// What the generator, the entropy collection and the seed store share inside
// the crypto library: the calling thread's generator state.
#ifndef ZARIC_CRYPTO_KTRAND_INTERNAL_H
#define ZARIC_CRYPTO_KTRAND_INTERNAL_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "crypto/ktrand.h"

namespace zaric {

// One thread's generator state. It is wiped when the thread ends.
struct KtrandThread {
  int initialised;           // the generator is set up (for |pid| and |forks|)
  int entropy_time_pending;  // a collection ran since the last seed write
  ktyarrow_ctx ctx;          // the thread's generator
  ktyarrow_ctx *ref;         // the context every operation of the thread uses
  time_t last_collection;    // the thread's last collection or set-up
  pid_t pid;                 // the process that set the generator up
  uint64_t forks;            // the process's fork count at the set-up
};

// ktrand_thread returns the calling thread's state (zero on its first use),
// or NULL when it cannot be allocated.
KtrandThread *ktrand_thread();

// ktrand_thread_ctx returns the context of the calling thread's generator,
// or NULL when the thread has none yet.
ktyarrow_ctx *ktrand_thread_ctx();

}  // namespace zaric

#endif  // ZARIC_CRYPTO_KTRAND_INTERNAL_H
