// What the CRL caches (crl_cache.cc) and CRL fetching (crl_fetch.cc) share:
// the per-thread (or process-wide) set of caches, prefetch list and
// statistics, the topic output and the lifetime rule.
#ifndef ZARIC_PKI_CRL_CRL_CACHE_INTERNAL_H
#define ZARIC_PKI_CRL_CRL_CACHE_INTERNAL_H

#include <ctime>

#include "pki/crl/crl_cache.h"
#include "platform/base/herror.h"

class Cache;

// Topic lines of "CRLCache" at sub-level 1, built only when some topic may
// print.
#define CRLCACHE_TOPIC(...)                        \
  do {                                             \
    if (herror_topic_max_level.level >= 4) {       \
      herror_topic("CRLCache", 1, 0, __VA_ARGS__); \
    }                                              \
  } while (0)

namespace zaric {

// The counters printed after every fetch completion.
struct CrlCacheStats {
  int searches;
  int misses;
  int asyncSearches;
  int successfulAsyncFetch;
  int prefetchAsyncSearches;
  int prefetchSuccessfulAsyncFetch;
};

struct CrlPrefetchElem;

// One set of caches, prefetch list and counters. Zero-filled when made (a
// thread's block comes from MtTlsGetData), so it holds only plain words.
struct CrlCacheState {
  Cache *rootca;    // made at its first put
  Cache *received;  // made at its first put
  CrlPrefetchElem *prefetch;
  CrlCacheStats stats;
  int cleanupRegistered;
};

// crl_cache_state returns the calling thread's set while the crypto mutexes
// exist (zaric::qvcrypto_mt_active), else the process-wide one; NULL when a
// thread's block cannot be made.
CrlCacheState *crl_cache_state() noexcept;

// crl_cache_lifetime gives the seconds |crl| is to be kept under
// |lifetime_rule| (see ktCRLCache_Put), 0 for none. |params| must not be NULL.
int crl_cache_lifetime(const ktCRL *crl, const ktValParams *params, int lifetime_rule) noexcept;

// crl_prefetch_clear empties |state|'s prefetch list, cancelling each
// element's timer and freeing its records (crl_fetch.cc).
void crl_prefetch_clear(CrlCacheState *state) noexcept;

// crl_seconds_to_ms turns a delay in seconds into the int milliseconds that
// timers take: computed in 64 bits and clamped to 0..INT_MAX.
int crl_seconds_to_ms(long long seconds) noexcept;

}  // namespace zaric

#endif  // ZARIC_PKI_CRL_CRL_CACHE_INTERNAL_H
