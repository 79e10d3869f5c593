#include "platform/containers/hash.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/herror.h"
#include "platform/base/kt_malloc.h"
#include "platform/base/mt.h"

namespace {

constexpr int kDefaultSize = 1024;
// The largest bucket count a table may have, so that the mask and the bucket
// count fit the table's int fields.
constexpr long long kMaxBuckets = 1LL << 30;
constexpr int kDefaultMaxSize = 131072;
constexpr unsigned kMinFactor = 2;
constexpr unsigned kMaxFactor = 8;
constexpr int kRegistryMax = 1024;
#ifdef ZARIC_SANITIZED
constexpr bool kKeepSpare = false;
#else
constexpr bool kKeepSpare = true;
#endif

// The debug registry: with QV_HASH_DEBUG set, every tagged table is listed
// here while it lives. Constant-initialised, so tables made before main (the
// ASN.1 modules' initialisers) can enter it; guarded by the global lock.
std::once_flag g_debug_once;
bool g_debug_on = false;
HashTable *g_registry[kRegistryMax];
int g_registry_count = 0;

// ReadDebugSetting reads QV_HASH_DEBUG once, at the first table creation.
void ReadDebugSetting() {
  std::call_once(g_debug_once, [] { g_debug_on = getenv("QV_HASH_DEBUG") != nullptr; });
}

void RegistryEnter(HashTable *table) {
  if (!g_debug_on || kt_global_lock() != 0) {
    return;
  }
  if (g_registry_count < kRegistryMax) {
    table->registry_pos = g_registry_count;
    g_registry[g_registry_count++] = table;
  }
  kt_global_unlock();
}

void RegistryLeave(HashTable *table) {
  if (table->registry_pos < 0) {
    return;
  }
  // Even if the lock failed the entry must go: a destroyed table left in the
  // registry would be a dangling pointer.
  bool locked = kt_global_lock() == 0;
  int pos = table->registry_pos;
  if (pos < g_registry_count && g_registry[pos] == table) {
    HashTable *last = g_registry[--g_registry_count];
    g_registry[pos] = last;
    last->registry_pos = pos;
    g_registry[g_registry_count] = nullptr;
  }
  table->registry_pos = -1;
  if (locked) {
    kt_global_unlock();
  }
}

// The word rule: (k + (k >> 16)) with an arithmetic shift, added in unsigned
// arithmetic so that extreme keys do not overflow a signed word.
inline uintptr_t WordHash(const void *key) {
  uintptr_t k = reinterpret_cast<uintptr_t>(key);
  return k + static_cast<uintptr_t>(static_cast<intptr_t>(k) >> 16);
}

// StrHash is hash_str_hash, inlined into the lookups of string tables.
inline uint32_t StrHash(const char *text) {
  uint32_t h = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // Characters count as signed 8-bit values: string-keyed tables iterate in
    // the order this hash gives, and callers rely on that order.
    int32_t c = static_cast<signed char>(*p);
    h = ((h >> 3) ^ (h << 5)) + static_cast<uint32_t>(c);
  }
  return h;
}

inline uintptr_t KeyHash(const HashTable *table, const void *key) {
  if (table->hash == hash_str_hash && key != nullptr) {
    return StrHash(static_cast<const char *>(key));
  }
  if (table->hash != nullptr) {
    return table->hash(key, table->user);
  }
  return WordHash(key);
}

inline bool KeyEqual(const HashTable *table, const void *stored, const void *key) {
  if (table->cmp == hash_str_cmp && stored != nullptr && key != nullptr) {
    return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0;
  }
  if (table->cmp != nullptr) {
    return table->cmp(stored, key, table->user) == 0;
  }
  return stored == key;
}

// FindLink returns the link that holds the entry of |key|, or the empty link
// at the end of its chain where a new entry goes.
inline HashEntry **FindLink(const HashTable *table, const void *key) {
  if (table->hash == nullptr && table->cmp == nullptr) {
    // The word path: no calls through function pointers.
    HashEntry **link = &table->buckets[WordHash(key) & static_cast<uintptr_t>(table->mask)];
    while (*link != nullptr && (*link)->key != key) {
      link = &(*link)->next;
    }
    return link;
  }
  uintptr_t h = KeyHash(table, key);
  HashEntry **link = &table->buckets[h & static_cast<uintptr_t>(table->mask)];
  while (*link != nullptr && !KeyEqual(table, (*link)->key, key)) {
    link = &(*link)->next;
  }
  return link;
}

// find_entry_general is FindEntry for tables with a hash or compare
// function; kept out of line so the word path needs no stack frame.
__attribute__((noinline)) HashEntry *find_entry_general(const HashTable *table, const void *key) {
  HashEntry *entry = table->buckets[KeyHash(table, key) & static_cast<uintptr_t>(table->mask)];
  while (entry != nullptr && !KeyEqual(table, entry->key, key)) {
    entry = entry->next;
  }
  return entry;
}

// FindEntry returns the entry of |key|, or NULL.
inline HashEntry *FindEntry(const HashTable *table, const void *key) {
  if (__builtin_expect(table->hash == nullptr && table->cmp == nullptr, 1)) {
    HashEntry *entry = table->buckets[WordHash(key) & static_cast<uintptr_t>(table->mask)];
    while (entry != nullptr && entry->key != key) {
      entry = entry->next;
    }
    return entry;
  }
  return find_entry_general(table, key);
}

// Words of 16 or less are small integers, never objects: they are not passed
// to a destructor.
inline void DestroyWord(hash_destr_t destr, void *word) {
  if (destr != nullptr && reinterpret_cast<uintptr_t>(word) > 16) {
    destr(word);
  }
}

long long RoundUpPow2(long long n) {
  long long p = 1;
  while (p < n) {
    p <<= 1;
  }
  return p;
}

int HashResizeMode_verify_method(const HashResizeMode *mode) {
  if (mode->method != 1) {
    HERROR_DEBUG(0, "HashResizeMode_verify_method: Illegal resize method (%d)", mode->method);
    return -1;
  }
  return 0;
}

int HashResizeMode_verify_value(const HashResizeMode *mode) {
  if (mode->factor < kMinFactor || mode->factor > kMaxFactor) {
    HERROR_DEBUG(0, "HashResizeMode_verify_value: Illegal factor value (%d) should be %d..%d",
                 static_cast<int>(mode->factor), static_cast<int>(kMinFactor),
                 static_cast<int>(kMaxFactor));
    return -1;
  }
  return 0;
}

int HashResizeMode_verify_trigger_ratio(const HashResizeMode *mode) {
  if (mode->trigger_ratio < kMinFactor || mode->trigger_ratio > kMaxFactor) {
    HERROR_DEBUG(0,
                 "HashResizeMode_verify_trigger_ratio: Illegal trigger value (%d) should be %d..%d",
                 static_cast<int>(mode->trigger_ratio), static_cast<int>(kMinFactor),
                 static_cast<int>(kMaxFactor));
    return -1;
  }
  return 0;
}

int HashResizeMode_verify_direction(const HashResizeMode *mode) {
  if (mode->direction < 0 || mode->direction > 3) {
    HERROR_DEBUG(0, "HashResizeMode_verify_direction: Illegal resize direction (%d)",
                 mode->direction);
    return -1;
  }
  return 0;
}

int HashResizeMode_verify_max_size(const HashResizeMode *mode, const HashTable *table) {
  if (mode->max_size < table->mask + 1) {
    HERROR_DEBUG(
        0, "HashResizeMode_verify_max_size: Max size (%d) is lower than current hash size (%d)",
        mode->max_size, table->mask + 1);
    return -1;
  }
  return 0;
}

int HashResizeMode_verify_params(const HashResizeMode *mode, const HashTable *table) {
  if (mode == nullptr) {
    HERROR_DEBUG(0, "HashResizeMode_verify_params: NULL resize-mode pointer");
    return -1;
  }
  if (HashResizeMode_verify_method(mode) != 0 || HashResizeMode_verify_value(mode) != 0 ||
      HashResizeMode_verify_trigger_ratio(mode) != 0 ||
      HashResizeMode_verify_direction(mode) != 0 ||
      HashResizeMode_verify_max_size(mode, table) != 0) {
    return -1;
  }
  return 0;
}

// HashResizeCalcNewSize returns the bucket count the table should move
// to, or -1 when it cannot resize.
long long HashResizeCalcNewSize(const HashTable *table) {
  const HashResizeMode &mode = table->resize;
  long long size = table->mask + 1;
  bool shrink;
  if (mode.direction == 3) {
    shrink = table->count < size;
  } else if (mode.direction == 1) {
    shrink = false;
  } else if (mode.direction == 2) {
    shrink = true;
  } else {
    return -1;  // direction 0: the table never resizes
  }
  // Shrinking divides by the trigger ratio, not the factor, crosswise to the
  // check in ResizeWanted; kept so that a resize mode gives the sizes it
  // always gave.
  long long n = shrink ? size / mode.trigger_ratio : size * mode.factor;
  n = RoundUpPow2(n);
  if (n > mode.max_size) {
    // The message keeps its "excceeds" byte for byte.
    HERROR_DEBUG(0, "hash_resize_calc_new_size: New size (%lld) excceeds size limit (%d)", n,
                 mode.max_size);
    return -1;
  }
  if (n < table->initial_mask + 1) {
    HERROR_DEBUG(0, "hash_resize_calc_new_size: New size (%lld) is lower than orig size (%d)", n,
                 table->initial_mask + 1);
    return -1;
  }
  return n;
}

// HashDoResize moves every entry to a bucket array of the new size. Entries
// are relinked, not copied, so the addresses that hash_lookup_ref handed out
// stay valid. The new size, or -1.
int HashDoResize(HashTable *table) {
  if (table == nullptr) {
    HERROR_DEBUG(0, "hash_do_resize: %s", "NULL parameter");
    return -1;
  }
  if (HashResizeMode_verify_params(&table->resize, table) != 0) {
    HERROR_DEBUG(0, "hash_do_resize: %s", "Illegal resize parameters");
    return -1;
  }
  long long new_size = HashResizeCalcNewSize(table);
  if (new_size < 0 || new_size > kMaxBuckets) {
    HERROR_DEBUG(0, "hash_do_resize: %s", "Unable to set new hash size or hash cannot resize");
    return -1;
  }
  int old_size = table->mask + 1;
  if (new_size == old_size) {
    HERROR_DEBUG(0, "Original & new hash have the same size. No resize will be done.");
    return old_size;
  }
  auto **buckets = static_cast<HashEntry **>(calloc(new_size, sizeof(HashEntry *)));
  if (buckets == nullptr) {
    HERROR_DEBUG(0, "hash_do_resize: %s", "Unable to allocate temporary hash");
    return -1;
  }
  HERROR_DEBUG(0, "hash_do_resize: Resizing hash from %d to %d (n_elements=%d)", old_size,
               static_cast<int>(new_size), table->count);
  uintptr_t new_mask = static_cast<uintptr_t>(new_size - 1);
  // Bucket order, then chain order, each entry appended to its new chain: the
  // order an insert of every entry would give.
  for (int b = 0; b < old_size; ++b) {
    HashEntry *entry = table->buckets[b];
    while (entry != nullptr) {
      HashEntry *next = entry->next;
      entry->next = nullptr;
      HashEntry **link = &buckets[KeyHash(table, entry->key) & new_mask];
      while (*link != nullptr) {
        link = &(*link)->next;
      }
      *link = entry;
      entry = next;
    }
  }
  free(table->buckets);
  table->buckets = buckets;
  table->mask = static_cast<int>(new_mask);
  if (table->resize.callback != nullptr) {
    table->resize.callback(table, table->user);
  }
  return static_cast<int>(new_size);
}

// The resize check after every insert and delete (c = count, s = buckets).
bool ResizeWanted(const HashTable *table, bool insert) {
  const HashResizeMode &mode = table->resize;
  long long c = table->count;
  long long s = table->mask + 1;
  if (mode.direction == 0) {
    return false;
  }
  if (s == table->initial_mask + 1 && c < s) {
    return false;
  }
  if (c < s && (mode.direction == 1 || insert)) {
    return false;
  }
  if (c > s && (mode.direction == 2 || !insert)) {
    return false;
  }
  if (mode.method != 1) {
    return false;
  }
  if (c >= s * static_cast<long long>(mode.trigger_ratio)) {
    return true;
  }
  return mode.factor != 0 && c <= s / static_cast<long long>(mode.factor);
}

inline void ResizeCheck(HashTable *table, bool insert) {
  if (table->resize.direction != 0 && ResizeWanted(table, insert)) {
    HashDoResize(table);
  }
}

// settle moves an iterator whose chain is used up to the next non-empty
// bucket, or ends it.
void Settle(HashIter *iter) {
  if (iter->current != nullptr || iter->bucket < 0) {
    return;
  }
  const HashTable *table = iter->table;
  for (int b = iter->bucket + 1; b <= table->mask; ++b) {
    if (table->buckets[b] != nullptr) {
      iter->bucket = b;
      iter->current = table->buckets[b];
      return;
    }
  }
  iter->bucket = -1;
}

}  // namespace

HashTable *hash_create_base(int size, hash_func_t hash, hash_cmp_t cmp, void *user) {
  if (size < 0 || size > kMaxBuckets) {
    return nullptr;
  }
  ReadDebugSetting();
  if (size == 0) {
    size = kDefaultSize;
  }
  long long buckets = RoundUpPow2(size);
  auto *table = static_cast<HashTable *>(calloc(1, sizeof(HashTable)));
  if (table == nullptr) {
    return nullptr;
  }
  table->buckets = static_cast<HashEntry **>(calloc(buckets, sizeof(HashEntry *)));
  if (table->buckets == nullptr) {
    free(table);
    return nullptr;
  }
  table->registry_pos = -1;
  table->mask = static_cast<int>(buckets - 1);
  table->initial_mask = table->mask;
  table->resize.max_size = kDefaultMaxSize;
  table->resize.factor = kMinFactor;
  table->resize.trigger_ratio = kMinFactor;
  // The identity functions are the built-in word path; storing them as NULL
  // keeps lookups free of calls through function pointers.
  table->hash = hash == hash_identity ? nullptr : hash;
  table->cmp = cmp == hash_ptr_cmp ? nullptr : cmp;
  table->user = user;
  return table;
}

HashTable *hash_create_plain(int size, hash_func_t hash, hash_cmp_t cmp, void *user,
                             const char *file, int line) {
  HashTable *table = hash_create_base(size, hash, cmp, user);
  if (table == nullptr) {
    return nullptr;
  }
  table->file = file;
  table->line = line;
  RegistryEnter(table);
  return table;
}

HashTable *hash_create(int size, hash_func_t hash, hash_cmp_t cmp, hash_destr_t value_destr,
                       hash_destr_t key_destr, void *user, const char *file, int line) {
  HashTable *table = hash_create_plain(size, hash, cmp, user, file, line);
  return hash_set_destructors(table, value_destr, key_destr);
}

HashTable *hash_set_destructors(HashTable *table, hash_destr_t value_destr,
                                hash_destr_t key_destr) {
  if (table != nullptr) {
    table->value_destr = value_destr;
    table->key_destr = key_destr;
  }
  return table;
}

void hash_set_free_on_delete(HashTable *table) {
  if (table != nullptr) {
    table->free_on_delete = 1;
  }
}

void hash_clear_free_on_delete(HashTable *table) {
  if (table != nullptr) {
    table->free_on_delete = 0;
  }
}

void hash_destroy(HashTable *table) {
  if (table == nullptr) {
    return;
  }
  RegistryLeave(table);
  for (int b = 0; b <= table->mask; ++b) {
    HashEntry *entry = table->buckets[b];
    while (entry != nullptr) {
      HashEntry *next = entry->next;
      DestroyWord(table->value_destr, entry->value);
      DestroyWord(table->key_destr, entry->key);
      kt_free(entry);
      entry = next;
    }
  }
  kt_free(table->spare);
  free(table->buckets);
  free(table);
}

int hash_insert(HashTable *table, void *key, void *value) {
  if (table == nullptr) {
    return 0;
  }
  HashEntry **link = FindLink(table, key);
  HashEntry *entry = *link;
  if (entry != nullptr) {
    void *old_key = entry->key;
    void *old_value = entry->value;
    entry->key = key;
    entry->value = value;
    if (table->free_on_delete) {
      // A word that is stored again (the same pointer passed back in) stays
      // alive: destroying it would leave freed memory in the table.
      if (old_value != value && old_value != key) {
        DestroyWord(table->value_destr, old_value);
      }
      if (old_key != key && old_key != value) {
        DestroyWord(table->key_destr, old_key);
      }
    }
    return 1;
  }
  entry = table->spare;
  if (entry != nullptr) {
    table->spare = nullptr;
  } else {
    entry = static_cast<HashEntry *>(kt_malloc(sizeof(HashEntry)));
    if (entry == nullptr) {
      return 0;
    }
  }
  entry->key = key;
  entry->value = value;
  entry->next = nullptr;
  *link = entry;
  ++table->count;
  int count = table->count;
  ResizeCheck(table, true);
  return count;
}

void *hash_lookup(HashTable *table, const void *key) {
  if (table == nullptr) {
    return nullptr;
  }
  HashEntry *entry = FindEntry(table, key);
  return entry != nullptr ? entry->value : nullptr;
}

void **hash_lookup_ref(HashTable *table, const void *key) {
  if (table == nullptr) {
    return nullptr;
  }
  HashEntry *entry = FindEntry(table, key);
  return entry != nullptr ? &entry->value : nullptr;
}

void *hash_delete(HashTable *table, const void *key) {
  if (table == nullptr) {
    return nullptr;
  }
  HashEntry **link = FindLink(table, key);
  HashEntry *entry = *link;
  if (entry == nullptr) {
    return nullptr;
  }
  *link = entry->next;
  --table->count;
  void *value = entry->value;
  if (table->free_on_delete) {
    DestroyWord(table->value_destr, value);
    DestroyWord(table->key_destr, entry->key);
  }
  if (kKeepSpare && table->spare == nullptr) {
    table->spare = entry;
  } else {
    kt_free(entry);
  }
  ResizeCheck(table, false);
  return value;
}

int hash_count(const HashTable *table) {
  return table != nullptr ? table->count : 0;
}

int hash_size(const HashTable *table) {
  return table != nullptr ? table->mask + 1 : 0;
}

int hash_initial_size(const HashTable *table) {
  return table != nullptr ? table->initial_mask + 1 : 0;
}

int hash_set_resize_mode(HashTable *table, const HashResizeMode *mode) {
  if (table == nullptr || HashResizeMode_verify_params(mode, table) != 0) {
    return -1;
  }
  table->resize = *mode;
  return 0;
}

int hash_resize(HashTable *table) {
  return HashDoResize(table);
}

const HashResizeMode zaric::kHashGrowOnly = {
    kDefaultMaxSize,  // max_size
    1,                // method: by factor
    1,                // direction: grow only
    4,                // factor
    2,                // trigger_ratio
    nullptr,          // callback
};

HashIter *hash_iter_create(HashTable *table) {
  if (table == nullptr) {
    return nullptr;
  }
  auto *iter = static_cast<HashIter *>(malloc(sizeof(HashIter)));
  if (iter == nullptr) {
    return nullptr;
  }
  iter->table = table;
  iter->bucket = -1;
  iter->current = nullptr;
  for (int b = 0; b <= table->mask; ++b) {
    if (table->buckets[b] != nullptr) {
      iter->bucket = b;
      iter->current = table->buckets[b];
      break;
    }
  }
  return iter;
}

void *hash_iter_next(HashIter *iter) {
  if (iter == nullptr) {
    return nullptr;
  }
  Settle(iter);
  if (iter->current == nullptr) {
    return nullptr;
  }
  void *value = iter->current->value;
  iter->current = iter->current->next;
  return value;
}

void *hash_iter_next_key(HashIter *iter) {
  if (iter == nullptr) {
    return nullptr;
  }
  Settle(iter);
  if (iter->current == nullptr) {
    return nullptr;
  }
  void *key = iter->current->key;
  iter->current = iter->current->next;
  return key;
}

int hash_iter_advance(HashIter *iter) {
  if (iter == nullptr) {
    return 0;
  }
  Settle(iter);
  if (iter->current == nullptr) {
    return 0;
  }
  iter->current = iter->current->next;
  Settle(iter);
  return iter->current != nullptr ? 1 : 0;
}

HashEntry *hash_iter_current(HashIter *iter) {
  if (iter == nullptr) {
    return nullptr;
  }
  Settle(iter);
  return iter->current;
}

void *hash_iter_key(HashIter *iter) {
  HashEntry *entry = hash_iter_current(iter);
  return entry != nullptr ? entry->key : nullptr;
}

void *hash_iter_value(HashIter *iter) {
  HashEntry *entry = hash_iter_current(iter);
  return entry != nullptr ? entry->value : nullptr;
}

int hash_iter_ended(HashIter *iter) {
  if (iter == nullptr) {
    return 1;
  }
  Settle(iter);
  return iter->current == nullptr ? 1 : 0;
}

unsigned int hash_str_hash(const void *text, void *) {
  if (text == nullptr) {
    return 0;
  }
  return StrHash(static_cast<const char *>(text));
}

int hash_str_cmp(const void *stored, const void *key, void *) {
  if (stored == nullptr || key == nullptr) {
    return stored == key ? 0 : 1;
  }
  return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key));
}

unsigned int hash_byte_hash(const void *bytes, void *length) {
  size_t len = reinterpret_cast<uintptr_t>(length);
  if (bytes == nullptr || len == 0) {
    return 0;
  }
  const auto *p = static_cast<const uint8_t *>(bytes);
  uint32_t h = p[0];
  for (size_t i = 1; i < len; ++i) {
    h = (h << 8) ^ (p[i] + (h >> 23));
  }
  return h + (h >> 16);
}

int hash_byte_cmp(const void *stored, const void *key, void *length) {
  size_t len = reinterpret_cast<uintptr_t>(length);
  if (stored == nullptr || key == nullptr) {
    return stored == key ? 0 : 1;
  }
  return memcmp(stored, key, len);
}

unsigned int hash_identity(const void *key, void *) {
  return static_cast<unsigned int>(WordHash(key));
}

int hash_ptr_cmp(const void *stored, const void *key, void *) {
  return stored == key ? 0 : 1;
}
