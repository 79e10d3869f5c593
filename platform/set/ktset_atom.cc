// Atoms: interned, reference-counted names; the atom lock and the set lock.
//
// The atom table maps characters to their entry. Every count change and table
// access takes the atom mutex, except in the thread that holds the atom lock
// (the holder of the set lock does), so a whole-tree operation interns its
// names without a lock per name.
//
// A long read meets tens of thousands of distinct names (hex keys) whose
// entries have long left the processor's caches, so the table is laid out
// for one cache miss per probe: open addressing over slots that hold each
// entry's hash beside its pointer. A probe touches an entry only when the
// hashes match, and then only to confirm the characters.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/kt_malloc.h"
#include "platform/base/mt.h"
#include "platform/containers/hash.h"
#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

namespace {

// The bytes a name may hold and still be written without quotes.
constexpr bool IsPlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '@' || c == '!';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = IsPlainByte(static_cast<unsigned char>(c));
    }
  }
};
constexpr PlainTable kPlain;

using zaric::g_empty_atom_entry;
using zaric::g_null_atom_entry;

inline bool SameText(const KtAtomEntry *entry, const char *bytes, size_t len) {
  return entry->len == len && zaric::same_name(entry->chars, bytes, len);
}

inline uint32_t HashBytes(const char *bytes, size_t len) {
  return zaric::name_hash(bytes, len);
}

// AtomTable: open addressing with linear probing, at most half full, so
// that a probe sequence is short. A slot is one word: the entry's address in
// the low 48 bits (all a user-space address has on x86-64 Linux; see
// intern) and 16 more bits of its hash above, so that the table stays small
// enough for the processor's caches and a probe touches an entry only when
// those bits match. Deletion shifts the entries behind the hole back instead
// of leaving tombstones.
class AtomTable {
 public:
  static constexpr int kAddressBits = 48;

  // init makes an empty table of at least |size| slots; false without
  // memory.
  bool init(size_t size) {
    size_t capacity = 16;
    while (capacity < size) {
      capacity *= 2;
    }
    slots_ = static_cast<uint64_t *>(calloc(capacity, sizeof(uint64_t)));
    mask_ = capacity - 1;
    return slots_ != nullptr;
  }

  // fits tells whether an entry at |entry| can be filed.
  static bool fits(const KtAtomEntry *entry) {
    return reinterpret_cast<uintptr_t>(entry) >> kAddressBits == 0;
  }

  KtAtomEntry *find(const char *bytes, size_t len, uint32_t hash) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      uint64_t slot = slots_[i];
      if (slot == 0) {
        return nullptr;
      }
      if (tag_of(slot) == tag(hash) && SameText(entry_of(slot), bytes, len)) {
        return entry_of(slot);
      }
    }
  }

  // insert files a new entry, which fits; false when the table is full and
  // cannot grow.
  bool insert(KtAtomEntry *entry) {
    if (2 * (count_ + 1) > mask_ + 1 && !grow() && count_ + 1 > mask_) {
      return false;  // keep one slot empty, so that every probe ends
    }
    place(slots_, mask_, entry);
    ++count_;
    return true;
  }

  // prefetch starts loading the slot where a probe for |hash| begins.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // prefetch_entry starts loading the entry that slot holds, when its hash
  // matches |hash|: its fields and the start of its characters.
  void prefetch_entry(uint32_t hash) const {
    uint64_t slot = slots_[hash & mask_];
    if (slot != 0 && tag_of(slot) == tag(hash)) {
      __builtin_prefetch(entry_of(slot));
      __builtin_prefetch(entry_of(slot) + 1);
    }
  }

  // remove takes |entry| out; false when it is not in the table.
  bool remove(const KtAtomEntry *entry) {
    size_t hole = entry->hash & mask_;
    while (entry_of(slots_[hole]) != entry) {
      if (slots_[hole] == 0) {
        return false;
      }
      hole = (hole + 1) & mask_;
    }
    // Move back every entry of the run behind the hole whose home slot does
    // not lie between the hole and its place, so that no probe for it
    // stops at the hole.
    for (size_t i = (hole + 1) & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
      size_t home = entry_of(slots_[i])->hash & mask_;
      if (((i - home) & mask_) >= ((i - hole) & mask_)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = 0;
    --count_;
    return true;
  }

 private:
  static uint64_t tag(uint32_t hash) { return hash >> 16; }
  static uint64_t tag_of(uint64_t slot) { return slot >> kAddressBits; }
  static KtAtomEntry *entry_of(uint64_t slot) {
    return reinterpret_cast<KtAtomEntry *>(slot & ((uint64_t{1} << kAddressBits) - 1));
  }

  static void place(uint64_t *slots, size_t mask, KtAtomEntry *entry) {
    size_t i = entry->hash & mask;
    while (slots[i] != 0) {
      i = (i + 1) & mask;
    }
    slots[i] = tag(entry->hash) << kAddressBits | reinterpret_cast<uintptr_t>(entry);
  }

  bool grow() {
    size_t capacity = 2 * (mask_ + 1);
    auto *bigger = static_cast<uint64_t *>(calloc(capacity, sizeof(uint64_t)));
    if (bigger == nullptr) {
      return false;
    }
    for (size_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != 0) {
        place(bigger, capacity - 1, entry_of(slots_[i]));
      }
    }
    free(slots_);
    slots_ = bigger;
    mask_ = capacity - 1;
    return true;
  }

  uint64_t *slots_ = nullptr;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The table and the atom mutex are made once per process, at the first atom
// operation; the table starts with room for 10000 names.
std::once_flag g_table_once;
constinit AtomTable g_table;
bool g_table_ok = false;
QVX_mutex *g_mutex = nullptr;

// The atom lock's nesting depth in this thread; non-zero means this thread is
// the holder and its atom operations skip the mutex.
thread_local int t_atom_depth = 0;
// The set lock's nesting depth in this thread.
thread_local int t_set_depth = 0;

bool EnsureTable() {
  std::call_once(g_table_once, [] {
    if (kt_global_lock() != 0) {
      return;
    }
    g_mutex = MtMutexCreateRecursive(nullptr);
    g_table_ok = g_table.init(2 * 10000);
    kt_global_unlock();
  });
  return g_table_ok && g_mutex != nullptr;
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

uint32_t Classify(const char *bytes, size_t len) {
  uint32_t flags = KtAtomEntry::kPlain;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (!kPlain.plain[c]) {
      flags &= ~KtAtomEntry::kPlain;
      if (c == '"') {
        flags |= KtAtomEntry::kHasQuote;
      } else if (c >= 0x01 && c <= 0x03) {
        flags |= KtAtomEntry::kHasControl;
      }
    }
  }
  return flags;
}

// intern returns a counted entry of |len| bytes whose hash is |hash|, or
// NULL without memory.
KtAtomEntry *Intern(const char *bytes, size_t len, uint32_t hash) {
  if (len == 0) {
    return &g_empty_atom_entry;
  }
  if (len >= UINT32_MAX || !EnsureTable()) {
    return nullptr;
  }
  AtomGuard guard;
  KtAtomEntry *found = g_table.find(bytes, len, hash);
  if (found != nullptr) {
    ++found->count;
    return found;
  }
  auto *entry = static_cast<KtAtomEntry *>(malloc(sizeof(KtAtomEntry) + len + 1));
  if (entry != nullptr && !AtomTable::fits(entry)) {
    // Only a mapping asked for above 2^47 (x86-64 five-level paging) gets
    // such an address, which malloc never asks for; treat it as no memory.
    free(entry);
    entry = nullptr;
  }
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
  entry->flags = Classify(bytes, len);
  entry->slot_epoch = 0;
  entry->scope_def = KtScopeDef{0, 0, nullptr, nullptr};
  entry->token = 0;
  if (!g_table.insert(entry)) {
    free(entry);
    return nullptr;
  }
  return entry;
}

}  // namespace

namespace zaric {

// The null atom (no name) and the empty atom: static, counted at the maximum
// and never freed. They differ only in identity.
constinit KtAtomEntry g_null_atom_entry{"", 0, 0, 0x7FFFFFFF, KtAtomEntry::kPlain, 0, {}, 0};
constinit KtAtomEntry g_empty_atom_entry{"", 0, 0, 0x7FFFFFFF, KtAtomEntry::kPlain, 0, {}, 0};

}  // namespace zaric

void KtAtom::retain(KtAtomEntry *entry) noexcept {
  AtomGuard guard;
  ++entry->count;
}

void KtAtom::release(KtAtomEntry *entry, int32_t n) noexcept {
  AtomGuard guard;
  entry->count -= n;
  if (entry->count > 0) {
    return;
  }
  // An entry that is not in the table means the table was corrupted; it is
  // freed all the same.
  if (!g_table.remove(entry)) {
    HERROR_DEBUG(0, "KtAtom: Hash atom corruption for %s at %p", entry->chars,
                 static_cast<void *>(entry));
  }
  free(entry);
}

KtAtom::KtAtom(const char *text) noexcept : entry_(&g_null_atom_entry) {
  if (text != nullptr) {
    size_t len = strlen(text);
    KtAtomEntry *entry = Intern(text, len, HashBytes(text, len));
    if (entry != nullptr) {
      entry_ = entry;
    }
  }
}

KtAtom::KtAtom(const char *bytes, size_t len) noexcept : entry_(&g_null_atom_entry) {
  KtAtomEntry *entry = Intern(bytes, len, HashBytes(bytes, len));
  if (entry != nullptr) {
    entry_ = entry;
  }
}

void zaric::AtomCounts::reserve(const KtAtomEntry *entry, int32_t n) noexcept {
  auto *counted = const_cast<KtAtomEntry *>(entry);
  if (KtAtom::is_static(counted)) {
    return;
  }
  AtomGuard guard;
  counted->count += n;
}

bool KtAtom::make(const char *bytes, size_t len, KtAtom *out) noexcept {
  return make_hashed(bytes, len, HashBytes(bytes, len), out);
}

bool KtAtom::make_hashed(const char *bytes, size_t len, uint32_t hash, KtAtom *out) noexcept {
  KtAtomEntry *entry = Intern(bytes, len, hash);
  if (entry == nullptr) {
    return false;
  }
  *out = KtAtom(Adopt(), entry);
  return true;
}

bool zaric::intern_all(const std::string_view *names, size_t count, KtAtom *out) noexcept {
  std::vector<uint32_t> hashes;
  try {
    hashes.resize(count);
  } catch (...) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    hashes[i] = HashBytes(names[i].data(), names[i].size());
  }
  if (!EnsureTable()) {
    return false;
  }
  // Slots are asked for kSlotsAhead names ahead and entries kEntriesAhead
  // names ahead, so that their misses overlap instead of coming one by one.
  constexpr size_t kSlotsAhead = 16;
  constexpr size_t kEntriesAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    {
      AtomGuard guard;
      if (i + kSlotsAhead < count) {
        g_table.prefetch(hashes[i + kSlotsAhead]);
      }
      if (i + kEntriesAhead < count) {
        g_table.prefetch_entry(hashes[i + kEntriesAhead]);
      }
    }
    if (!KtAtom::make_hashed(names[i].data(), names[i].size(), hashes[i], &out[i])) {
      return false;
    }
  }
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
  if (len >= UINT32_MAX || !EnsureTable()) {
    return false;
  }
  uint32_t hash = HashBytes(text, len);
  KtAtomEntry *found;
  {
    AtomGuard guard;
    found = g_table.find(text, len, hash);
    if (found == nullptr) {
      return false;
    }
    ++found->count;
  }
  *out = KtAtom(Adopt(), found);
  return true;
}

int ktatom_lock() noexcept {
  if (!EnsureTable() || MtMutexLock(g_mutex) != 0) {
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
  // The allocator's lock too, so that the holder makes and frees the nodes
  // of a whole tree without a lock each; atom lock first, the order every
  // holder of both keeps.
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
