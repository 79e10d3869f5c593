// Cache: a least-recently-used cache of opaque key and value words with a
// fixed number of slots and optional expiry, used for certificate revocation
// lists and categorisation answers.
//
// Keys are found through a HashTable with the caller's hash and compare
// functions (NULL for both: keys are compared as words). The cache owns the
// keys and values it holds: it passes them to the destructors when it drops
// them (on eviction, replacement, expiry, remove and at its end), except
// words of 16 or less, which are never passed to a destructor, and a word
// that a put stores again. The value destructor runs before the key
// destructor.
//
// A cache has no lock: its owner serialises access.
#ifndef ZARIC_PLATFORM_CONTAINERS_CACHE_H
#define ZARIC_PLATFORM_CONTAINERS_CACHE_H

#include <ctime>

#include "platform/containers/hash.h"

struct Cache_imp;

class Cache {
 public:
  // Cache makes a cache of |slots| entries (clamped to 1..65535, since slot
  // numbers are 16-bit). |default_ttl| is the lifetime of an entry in seconds;
  // 0 (or less) makes a cache whose entries never expire. When memory runs
  // out the cache holds nothing: put fails and get finds nothing.
  Cache(int slots, hash_func_t hash, hash_cmp_t cmp, hash_destr_t key_destr,
        hash_destr_t value_destr, int default_ttl) noexcept;
  // ~Cache runs the destructors on every held value and key and frees it.
  ~Cache();
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;

  // put stores |value| under |key| as the most recently used entry. A present
  // key gets the new key and value words (the old ones go to the
  // destructors unless stored again) and a new expiry. Otherwise, when every
  // slot is used, the least recently used entry is dropped first. |ttl| is
  // the entry's lifetime in seconds, 0 (or less) meaning the default; it is
  // ignored by a cache that does not expire. Returns non-zero when stored; 0
  // when memory ran out, in which case the cache has not taken |key| and
  // |value| (an entry dropped to make room stays dropped).
  int put(void *key, void *value, int ttl) noexcept;

  // get returns the value under |key| and makes it the most recently used,
  // or NULL when it is missing or has expired (an expired entry is dropped
  // then). When |seconds_left| is not NULL it receives the seconds until the
  // entry expires (0 in its last second), or -1 for a cache that does not
  // expire; it is left alone when NULL is returned.
  void *get(const void *key, int *seconds_left) noexcept;

  // remove drops the entry of |key| with its destructors. 1, or 0 when the key
  // is not held (which is reported as an error line).
  int remove(const void *key) noexcept;

 private:
  Cache_imp *imp_;
};

namespace zaric {
// The clock of every cache, in seconds since the epoch; for tests, so that
// expiry is tested without sleeping. NULL restores the system clock.
typedef time_t (*CacheClock)();
void cache_set_clock(CacheClock clock);
// cache_now reads that clock: the installed hook's time, else time(NULL).
// Every wall-clock judgement of cached entries goes through it, so that one
// hook moves cache lifetimes and the validity checks made beside them
// together.
time_t cache_now();
}  // namespace zaric

#endif  // ZARIC_PLATFORM_CONTAINERS_CACHE_H
