#include "platform/containers/cache.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"

// The used slots form a ring: "next" runs from the most recently used toward
// the least recently used, and the least recently used slot's "next" is the
// most recently used; "prev" runs the other way. Free slots are chained
// through "next" from free_slot.
struct Cache_imp {
  HashTable *keys;  // key -> slot + 1
  void *reserved;
  uint16_t *next;
  uint16_t *prev;
  void **slot_keys;
  void **slot_values;
  time_t *expiry;  // NULL for a cache that does not expire
  int default_ttl;
  uint16_t used;
  uint16_t slots;
  uint16_t mru;
  uint16_t lru;
  uint16_t free_slot;
  hash_destr_t value_destr;
  hash_destr_t key_destr;
};

namespace {

constexpr int kMaxSlots = 65535;

std::atomic<zaric::CacheClock> g_clock{nullptr};

time_t Now() {
  zaric::CacheClock clock = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : time(nullptr);
}

inline void DestroyWord(hash_destr_t destr, void *word) {
  if (destr != nullptr && reinterpret_cast<uintptr_t>(word) > 16) {
    destr(word);
  }
}

// Slot + 1, since hash_lookup reads a stored 0 as a missing key.
inline void *SlotWord(int slot) {
  return zaric::hash_word(static_cast<uintptr_t>(slot) + 1);
}

// SlotOf turns a key-table value back into a slot number; -1 for a word that
// names no slot.
inline int SlotOf(const Cache_imp *c, void *word) {
  uintptr_t w = zaric::hash_word_value(word);
  return w >= 1 && w <= c->slots ? static_cast<int>(w - 1) : -1;
}

void FreeImp(Cache_imp *c) {
  hash_destroy(c->keys);
  free(c->next);
  free(c->prev);
  free(c->slot_keys);
  free(c->slot_values);
  free(c->expiry);
  free(c);
}

// LinkMru puts slot |s|, which is in no ring, into the ring as the most
// recently used. |used| does not count |s| yet.
void LinkMru(Cache_imp *c, uint16_t s) {
  if (c->used == 0) {
    c->next[s] = s;
    c->prev[s] = s;
    c->lru = s;
  } else {
    c->next[c->lru] = s;
    c->prev[s] = c->lru;
    c->next[s] = c->mru;
    c->prev[c->mru] = s;
  }
  c->mru = s;
}

// unlink takes slot |s| out of the ring; |used| still counts it.
void Unlink(Cache_imp *c, uint16_t s) {
  if (c->used == 1) {
    c->mru = 0;
    c->lru = 0;
    return;
  }
  uint16_t n = c->next[s];
  uint16_t p = c->prev[s];
  c->next[p] = n;
  c->prev[n] = p;
  if (c->mru == s) {
    c->mru = n;
  }
  if (c->lru == s) {
    c->lru = p;
  }
}

// touch makes slot |s| the most recently used.
void Touch(Cache_imp *c, uint16_t s) {
  if (s == c->mru) {
    return;
  }
  if (s == c->lru) {
    // In the ring the least recently used slot already precedes the most
    // recently used one: only the marks move.
    c->mru = s;
    c->lru = c->prev[s];
    return;
  }
  Unlink(c, s);
  --c->used;
  LinkMru(c, s);
  ++c->used;
}

// release takes used slot |s| out of the ring onto the free chain and passes
// its value and key to the destructors.
void Release(Cache_imp *c, uint16_t s) {
  void *value = c->slot_values[s];
  void *key = c->slot_keys[s];
  Unlink(c, s);
  --c->used;
  c->next[s] = c->free_slot;
  c->free_slot = s;
  c->slot_values[s] = nullptr;
  c->slot_keys[s] = nullptr;
  DestroyWord(c->value_destr, value);
  DestroyWord(c->key_destr, key);
}

// The text is kept byte for byte, down to the blank and the line end before
// the one the printer adds.
void ReportMissingKey() {
  zaric::error(0, 0, "Bug in cache: probably in hash comparison function \n");
}

}  // namespace

namespace zaric {

void cache_set_clock(CacheClock clock) {
  g_clock.store(clock, std::memory_order_relaxed);
}

time_t cache_now() {
  return Now();
}

}  // namespace zaric

Cache::Cache(int slots, hash_func_t hash, hash_cmp_t cmp, hash_destr_t key_destr,
             hash_destr_t value_destr, int default_ttl) noexcept
    : imp_(nullptr) {
  // A cache of 0 slots would write outside its arrays at the first put, and
  // slot numbers are 16-bit.
  if (slots < 1) {
    slots = 1;
  } else if (slots > kMaxSlots) {
    slots = kMaxSlots;
  }
  if (default_ttl < 0) {
    default_ttl = 0;
  }
  auto *c = static_cast<Cache_imp *>(calloc(1, sizeof(Cache_imp)));
  if (c == nullptr) {
    return;
  }
  size_t n = static_cast<size_t>(slots);
  // The creator tag this table has always carried in the QV_HASH_DEBUG
  // registry.
  c->keys = hash_create_plain(slots, hash, cmp, nullptr, "Cache.cc", 68);
  c->next = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
  c->prev = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
  c->slot_keys = static_cast<void **>(calloc(n, sizeof(void *)));
  c->slot_values = static_cast<void **>(calloc(n, sizeof(void *)));
  if (default_ttl > 0) {
    c->expiry = static_cast<time_t *>(calloc(n, sizeof(time_t)));
  }
  if (c->keys == nullptr || c->next == nullptr || c->prev == nullptr || c->slot_keys == nullptr ||
      c->slot_values == nullptr || (default_ttl > 0 && c->expiry == nullptr)) {
    FreeImp(c);
    return;
  }
  c->default_ttl = default_ttl;
  c->slots = static_cast<uint16_t>(slots);
  for (int i = 0; i < slots; ++i) {
    c->next[i] = static_cast<uint16_t>(i + 1 < slots ? i + 1 : 0);
  }
  c->value_destr = value_destr;
  c->key_destr = key_destr;
  imp_ = c;
}

Cache::~Cache() {
  Cache_imp *c = imp_;
  if (c == nullptr) {
    return;
  }
  uint16_t s = c->mru;
  for (int i = 0; i < c->used; ++i) {
    DestroyWord(c->value_destr, c->slot_values[s]);
    DestroyWord(c->key_destr, c->slot_keys[s]);
    s = c->next[s];
  }
  FreeImp(c);
}

int Cache::put(void *key, void *value, int ttl) noexcept {
  Cache_imp *c = imp_;
  if (c == nullptr) {
    return 0;
  }
  if (ttl <= 0) {
    ttl = c->default_ttl;
  }
  int found = SlotOf(c, hash_lookup(c->keys, key));
  if (found >= 0) {
    auto s = static_cast<uint16_t>(found);
    // The table's entry takes the new key word, as the slot does.
    hash_insert(c->keys, key, SlotWord(s));
    void *old_value = c->slot_values[s];
    void *old_key = c->slot_keys[s];
    c->slot_keys[s] = key;
    c->slot_values[s] = value;
    if (c->expiry != nullptr) {
      c->expiry[s] = Now() + ttl;
    }
    Touch(c, s);
    // A word passed in again stays: destroying it would leave freed memory in
    // the cache.
    if (old_value != value && old_value != key) {
      DestroyWord(c->value_destr, old_value);
    }
    if (old_key != key && old_key != value) {
      DestroyWord(c->key_destr, old_key);
    }
    return 1;
  }

  uint16_t s;
  if (c->used == c->slots) {
    // Evict the least recently used entry. Its slot already stands before the
    // most recently used one in the ring, so it becomes the most recently used
    // by moving the marks.
    s = c->lru;
    if (hash_delete(c->keys, c->slot_keys[s]) == nullptr) {
      ReportMissingKey();
    }
    void *old_value = c->slot_values[s];
    void *old_key = c->slot_keys[s];
    c->mru = s;
    c->lru = c->prev[s];
    c->slot_values[s] = nullptr;
    c->slot_keys[s] = nullptr;
    DestroyWord(c->value_destr, old_value);
    DestroyWord(c->key_destr, old_key);
  } else {
    s = c->free_slot;
    c->free_slot = c->next[s];
    LinkMru(c, s);
    ++c->used;
  }
  c->slot_keys[s] = key;
  c->slot_values[s] = value;
  if (c->expiry != nullptr) {
    c->expiry[s] = Now() + ttl;
  }
  int result = hash_insert(c->keys, key, SlotWord(s));
  if (result == 0) {
    // The key cannot be found without its table entry: give the slot back
    // and leave key and value with the caller.
    c->slot_keys[s] = nullptr;
    c->slot_values[s] = nullptr;
    Unlink(c, s);
    --c->used;
    c->next[s] = c->free_slot;
    c->free_slot = s;
  }
  return result;
}

void *Cache::get(const void *key, int *seconds_left) noexcept {
  Cache_imp *c = imp_;
  if (c == nullptr) {
    return nullptr;
  }
  int found = SlotOf(c, hash_lookup(c->keys, key));
  if (found < 0) {
    return nullptr;
  }
  auto s = static_cast<uint16_t>(found);
  int left = -1;
  if (c->expiry != nullptr) {
    time_t t = Now();
    if (c->expiry[s] < t) {
      hash_delete(c->keys, c->slot_keys[s]);
      Release(c, s);
      return nullptr;
    }
    time_t diff = c->expiry[s] - t;
    left = diff > INT_MAX ? INT_MAX : static_cast<int>(diff);
  }
  Touch(c, s);
  if (seconds_left != nullptr) {
    *seconds_left = left;
  }
  return c->slot_values[s];
}

int Cache::remove(const void *key) noexcept {
  Cache_imp *c = imp_;
  if (c == nullptr) {
    return 0;
  }
  int found = SlotOf(c, hash_delete(c->keys, key));
  if (found < 0) {
    ReportMissingKey();
    return 0;
  }
  Release(c, static_cast<uint16_t>(found));
  return 1;
}
