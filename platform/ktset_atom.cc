// Atoms: interned, reference-counted names; the atom lock and the set lock.
//
// The atom table maps characters to their entry. Every count change and table
// access takes the atom mutex, except in the thread that holds the atom lock
// (the holder of the set lock does), so a whole-tree operation interns its
// names without a lock per name.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/hash.h"
#include "platform/herror.h"
#include "platform/kt_malloc.h"
#include "platform/ktset.h"
#include "platform/ktset_internal.h"
#include "platform/mt.h"

namespace {

// The bytes a name may hold and still be written without quotes.
constexpr bool is_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '@' || c == '!';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = is_plain_byte(static_cast<unsigned char>(c));
    }
  }
};
constexpr PlainTable kPlain;

// The null atom (no name) and the empty atom: static, counted at the maximum
// and never freed. They differ only in identity.
constinit KtAtomEntry g_null_entry{"",      0, 0,       0x7FFFFFFF, KtAtomEntry::kPlain,
                                   nullptr, 0, nullptr, 0};
constinit KtAtomEntry g_empty_entry{"",      0, 0,       0x7FFFFFFF, KtAtomEntry::kPlain,
                                    nullptr, 0, nullptr, 0};

inline bool is_static(const KtAtomEntry *entry) {
  return entry == &g_null_entry || entry == &g_empty_entry;
}

// The table is keyed by each entry's 32-bit hash, compared as a word, so
// that walking a chain touches no entry; the value is the first entry of that
// hash, further entries of the same hash (rare) chained behind it.
inline void *hash_key(uint32_t hash) {
  return reinterpret_cast<void *>(uintptr_t{hash} + 1);
}

inline bool same_text(const KtAtomEntry *entry, const char *bytes, size_t len) {
  return entry->len == len && memcmp(entry->chars, bytes, len) == 0;
}

// A multiply-mix hash over 8-byte words: names are mostly short, and long
// ones (hex keys) are hashed a word at a time.
uint32_t hash_bytes(const char *bytes, size_t len) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, bytes + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < len) {
    uint64_t w = 0;
    memcpy(&w, bytes + i, len - i);
    h = (h ^ w) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 32);
}

// The table and the atom mutex are made once per process, at the first atom
// operation.
std::once_flag g_table_once;
HashTable *g_table = nullptr;
QVX_mutex *g_mutex = nullptr;

// The atom lock's nesting depth in this thread; non-zero means this thread is
// the holder and its atom operations skip the mutex.
thread_local int t_atom_depth = 0;
// The set lock's nesting depth in this thread.
thread_local int t_set_depth = 0;

bool ensure_table() {
  std::call_once(g_table_once, [] {
    if (kt_global_lock() != 0) {
      return;
    }
    g_mutex = MtMutexCreateRecursive(nullptr);
    g_table = hash_create_plain(10000, nullptr, nullptr, nullptr, "KtAtom", 134);
    zaric::ktset_grow_table(g_table);
    kt_global_unlock();
  });
  return g_table != nullptr && g_mutex != nullptr;
}

// AtomGuard takes the atom mutex for one count change or table access,
// unless this thread holds the atom lock.
class AtomGuard {
 public:
  AtomGuard() : locked_(t_atom_depth == 0 && MtMutexLock(g_mutex) == 0) {}
  ~AtomGuard() {
    if (locked_) {
      MtMutexUnLock(g_mutex);
    }
  }
  AtomGuard(const AtomGuard &) = delete;
  AtomGuard &operator=(const AtomGuard &) = delete;

 private:
  bool locked_;
};

uint32_t classify(const char *bytes, size_t len) {
  uint32_t flags = KtAtomEntry::kPlain;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (!kPlain.plain[c]) {
      flags &= ~KtAtomEntry::kPlain;
      if (c == '"') {
        flags |= KtAtomEntry::kHasQuote;
      }
    }
  }
  return flags;
}

// intern returns a counted entry of |len| bytes whose hash is |hash|, or
// NULL without memory.
KtAtomEntry *intern(const char *bytes, size_t len, uint32_t hash) {
  if (len == 0) {
    return &g_empty_entry;
  }
  if (len >= UINT32_MAX || !ensure_table()) {
    return nullptr;
  }
  AtomGuard guard;
  void **slot = hash_lookup_ref(g_table, hash_key(hash));
  if (slot != nullptr) {
    for (auto *e = static_cast<KtAtomEntry *>(*slot); e != nullptr; e = e->same_hash) {
      if (same_text(e, bytes, len)) {
        ++e->count;
        return e;
      }
    }
  }
  auto *entry = static_cast<KtAtomEntry *>(malloc(sizeof(KtAtomEntry) + len + 1));
  if (entry == nullptr) {
    return nullptr;
  }
  char *chars = reinterpret_cast<char *>(entry + 1);
  memcpy(chars, bytes, len);
  chars[len] = '\0';
  entry->chars = chars;
  entry->len = static_cast<uint32_t>(len);
  entry->hash = hash;
  entry->count = 1;
  entry->flags = classify(bytes, len);
  entry->slot_epoch = 0;
  entry->scope_defs = nullptr;
  entry->token = 0;
  if (slot != nullptr) {
    entry->same_hash = static_cast<KtAtomEntry *>(*slot);
    *slot = entry;
  } else {
    entry->same_hash = nullptr;
    if (hash_insert(g_table, hash_key(hash), entry) == 0) {
      free(entry);
      return nullptr;
    }
  }
  return entry;
}

// find_entry returns the entry of |len| bytes without counting it, or NULL.
// The caller holds the atom mutex or the atom lock.
KtAtomEntry *find_entry(const char *bytes, size_t len, uint32_t hash) {
  void **slot = hash_lookup_ref(g_table, hash_key(hash));
  if (slot == nullptr) {
    return nullptr;
  }
  for (auto *e = static_cast<KtAtomEntry *>(*slot); e != nullptr; e = e->same_hash) {
    if (same_text(e, bytes, len)) {
      return e;
    }
  }
  return nullptr;
}

void retain(KtAtomEntry *entry) {
  if (is_static(entry)) {
    return;
  }
  AtomGuard guard;
  ++entry->count;
}

void release(KtAtomEntry *entry) {
  if (is_static(entry)) {
    return;
  }
  AtomGuard guard;
  if (--entry->count > 0) {
    return;
  }
  // Unlink the entry from the chain of its hash; an entry that is not there
  // means the table was corrupted, and it is freed all the same.
  void **slot = hash_lookup_ref(g_table, hash_key(entry->hash));
  auto *head = slot != nullptr ? static_cast<KtAtomEntry *>(*slot) : nullptr;
  if (head == entry) {
    *slot = entry->same_hash;
    if (*slot == nullptr) {
      hash_delete(g_table, hash_key(entry->hash));
    }
  } else {
    KtAtomEntry *prev = head;
    while (prev != nullptr && prev->same_hash != entry) {
      prev = prev->same_hash;
    }
    if (prev != nullptr) {
      prev->same_hash = entry->same_hash;
    } else {
      HERROR_DEBUG(0, "KtAtom: Hash atom corruption for %s at %p", entry->chars,
                   static_cast<void *>(entry));
    }
  }
  free(entry);
}

}  // namespace

KtAtom::KtAtom() noexcept : entry_(&g_null_entry) {}

KtAtom::KtAtom(const char *text) noexcept : entry_(&g_null_entry) {
  if (text != nullptr) {
    size_t len = strlen(text);
    KtAtomEntry *entry = intern(text, len, hash_bytes(text, len));
    if (entry != nullptr) {
      entry_ = entry;
    }
  }
}

KtAtom::KtAtom(const char *bytes, size_t len) noexcept : entry_(&g_null_entry) {
  KtAtomEntry *entry = intern(bytes, len, hash_bytes(bytes, len));
  if (entry != nullptr) {
    entry_ = entry;
  }
}

KtAtom::KtAtom(const KtAtom &other) noexcept : entry_(other.entry_) {
  retain(entry_);
}

KtAtom::KtAtom(KtAtom &&other) noexcept : entry_(other.entry_) {
  other.entry_ = &g_null_entry;
}

KtAtom &KtAtom::operator=(const KtAtom &other) noexcept {
  if (entry_ != other.entry_) {
    retain(other.entry_);
    release(entry_);
    entry_ = other.entry_;
  }
  return *this;
}

KtAtom &KtAtom::operator=(KtAtom &&other) noexcept {
  if (this != &other) {
    release(entry_);
    entry_ = other.entry_;
    other.entry_ = &g_null_entry;
  }
  return *this;
}

KtAtom::~KtAtom() {
  release(entry_);
}

bool KtAtom::make(const char *bytes, size_t len, KtAtom *out) noexcept {
  return make_hashed(bytes, len, hash_bytes(bytes, len), out);
}

uint32_t KtAtom::hash_of(const char *bytes, size_t len) noexcept {
  return hash_bytes(bytes, len);
}

KtAtom KtAtom::share(const KtAtomEntry *entry) noexcept {
  auto *shared = const_cast<KtAtomEntry *>(entry);
  retain(shared);
  return KtAtom(Adopt(), shared);
}

bool KtAtom::make_hashed(const char *bytes, size_t len, uint32_t hash, KtAtom *out) noexcept {
  KtAtomEntry *entry = intern(bytes, len, hash);
  if (entry == nullptr) {
    return false;
  }
  *out = KtAtom(Adopt(), entry);
  return true;
}

bool KtAtom::find(const char *text, KtAtom *out) noexcept {
  if (text == nullptr) {
    *out = KtAtom();
    return true;
  }
  size_t len = strlen(text);
  if (len == 0) {
    *out = empty_atom();
    return true;
  }
  if (len >= UINT32_MAX || !ensure_table()) {
    return false;
  }
  uint32_t hash = hash_bytes(text, len);
  KtAtomEntry *found;
  {
    AtomGuard guard;
    found = find_entry(text, len, hash);
    if (found == nullptr) {
      return false;
    }
    ++found->count;
  }
  *out = KtAtom(Adopt(), found);
  return true;
}

KtAtom KtAtom::empty_atom() noexcept {
  return KtAtom(Adopt(), &g_empty_entry);
}

bool KtAtom::is_null() const noexcept {
  return entry_ == &g_null_entry;
}

int ktatom_lock() noexcept {
  if (!ensure_table() || MtMutexLock(g_mutex) != 0) {
    HERROR_DEBUG(-1, "ktatom_lock: could not lock.");
    return -1;
  }
  ++t_atom_depth;
  return 0;
}

int ktatom_unlock() noexcept {
  if (t_atom_depth <= 0) {
    return -1;
  }
  --t_atom_depth;
  return MtMutexUnLock(g_mutex) == 0 ? 0 : -1;
}

int ktset_lock() noexcept {
  if (t_set_depth > 0) {
    ++t_set_depth;
    return 0;
  }
  if (ktatom_lock() != 0) {
    return -1;
  }
  if (kt_malloc_lock() != 0) {
    ktatom_unlock();
    return -1;
  }
  t_set_depth = 1;
  return 0;
}

namespace zaric {

bool ktset_lock_held() noexcept {
  return t_set_depth > 0;
}

}  // namespace zaric

int ktset_unlock() noexcept {
  if (t_set_depth <= 0) {
    return -1;
  }
  if (--t_set_depth > 0) {
    return 0;
  }
  int rc = ktatom_unlock();
  if (kt_malloc_unlock() != 0) {
    rc = -1;
  }
  return rc;
}

namespace zaric {

void ktset_grow_table(HashTable *table) noexcept {
  if (table == nullptr) {
    return;
  }
  HashResizeMode mode{};
  mode.max_size = 1 << 24;
  mode.method = 1;
  mode.direction = 1;
  mode.factor = 4;
  mode.trigger_ratio = 2;
  hash_set_resize_mode(table, &mode);
}

}  // namespace zaric
