// What the set library's files share among themselves; not for callers.
#ifndef ZARIC_PLATFORM_SET_KTSET_INTERNAL_H
#define ZARIC_PLATFORM_SET_KTSET_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/containers/hash.h"
#include "platform/set/ktset.h"

namespace zaric {

// SetLockGuard holds the set lock for one whole-tree operation.
class SetLockGuard {
 public:
  SetLockGuard() noexcept : locked_(ktset_lock() == 0) {}
  ~SetLockGuard() {
    if (locked_) {
      ktset_unlock();
    }
  }
  SetLockGuard(const SetLockGuard &) = delete;
  SetLockGuard &operator=(const SetLockGuard &) = delete;
  bool locked() const noexcept { return locked_; }

 private:
  bool locked_;
};

// Names are hashed and compared many times per whole-tree operation, most
// of them short. Both read fixed-width words only (the last word of a name
// overlaps the one before it), so that no call or byte loop is needed for a
// short name and no byte outside the name is read.
inline uint64_t name_load64(const char *bytes) {
  uint64_t w;
  memcpy(&w, bytes, sizeof(w));
  return w;
}

inline uint64_t name_load32(const char *bytes) {
  uint32_t w;
  memcpy(&w, bytes, sizeof(w));
  return w;
}

inline uint64_t name_mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// name_hash is the hash the atom table files |len| bytes under.
inline uint32_t name_hash(const char *bytes, size_t len) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  if (len >= 8) {
    for (size_t i = 0; i + 8 < len; i += 8) {
      h = name_mix(h, name_load64(bytes + i));
    }
    h = name_mix(h, name_load64(bytes + len - 8));
  } else if (len >= 4) {
    h = name_mix(h, name_load32(bytes) | name_load32(bytes + len - 4) << 32);
  } else if (len > 0) {
    auto byte = [bytes](size_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
    h = name_mix(h, byte(0) | byte(len / 2) << 8 | byte(len - 1) << 16);
  }
  h *= 0x94D049BB133111EBull;
  return static_cast<uint32_t>(h >> 32);
}

// same_name tells whether |len| bytes at |a| and at |b| are the same.
inline bool same_name(const char *a, const char *b, size_t len) {
  if (len > 32) {
    return memcmp(a, b, len) == 0;
  }
  if (len > 16) {
    return name_load64(a) == name_load64(b) && name_load64(a + 8) == name_load64(b + 8) &&
           name_load64(a + len - 16) == name_load64(b + len - 16) &&
           name_load64(a + len - 8) == name_load64(b + len - 8);
  }
  if (len >= 8) {
    return name_load64(a) == name_load64(b) && name_load64(a + len - 8) == name_load64(b + len - 8);
  }
  if (len >= 4) {
    return name_load32(a) == name_load32(b) && name_load32(a + len - 4) == name_load32(b + len - 4);
  }
  return len == 0 || (a[0] == b[0] && a[len / 2] == b[len / 2] && a[len - 1] == b[len - 1]);
}

// intern_all interns |count| names into |out| as KtAtom::make does one by
// one, but loads the table slots and atoms of later names ahead of time, so
// that a dictionary of tens of thousands of names does not wait for each in
// turn. false when memory runs out (|out| then holds what was made).
bool intern_all(const std::string_view *names, size_t count, KtAtom *out) noexcept;

// AtomCounts takes counts of an atom in bulk, for a reader that hands out
// one name again and again: reserve adds |n| counts at once, take hands one
// of them out as an atom without touching the entry, give_back drops the
// counts not handed out (freeing the entry when nothing else holds it). The
// static null and empty atoms need no counts; all three leave them alone.
class AtomCounts {
 public:
  static void reserve(const KtAtomEntry *entry, int32_t n) noexcept;
  static KtAtom take(const KtAtomEntry *entry) noexcept {
    return KtAtom(KtAtom::Adopt(), const_cast<KtAtomEntry *>(entry));
  }
  static void give_back(const KtAtomEntry *entry, int32_t n) noexcept {
    auto *counted = const_cast<KtAtomEntry *>(entry);
    if (!KtAtom::is_static(counted)) {
      KtAtom::release(counted, n);
    }
  }
};

// ktset_lock_held tells whether the calling thread holds the set lock.
bool ktset_lock_held() noexcept;

// ktset_scope_root returns the process-wide node with the empty name that is
// the root of every read's and write's scope; made once, never freed. NULL
// only when memory ran out at its creation.
KtSet *ktset_scope_root() noexcept;

// ktset_grow_table gives a table that may meet hundreds of thousands of keys
// a grow-only resize mode, so that its chains stay short.
void ktset_grow_table(HashTable *table) noexcept;

// The per-thread state of the text form: the writer's own buffer, and the
// messages, file name and line number of the reader. Made on a thread's first
// use of the text form and freed when the thread ends.
struct SetTextThread {
  static constexpr int kMaxMessages = 31;

  char *out = nullptr;     // the writer's own buffer
  size_t out_size = 1000;  // its size; doubled as it grows
  int error_count = 0;     // messages stored since the last read began
  // kMaxMessages messages, the "Too many errors...\n" marker, the end.
  char *messages[kMaxMessages + 2] = {};
  char *file_name = nullptr;
  int line = 0;  // counted from 0
  int last_kind = 0;

  constexpr SetTextThread() = default;
  ~SetTextThread();
  SetTextThread(const SetTextThread &) = delete;
  SetTextThread &operator=(const SetTextThread &) = delete;
};

SetTextThread &ktset_text_thread() noexcept;

// The deepest scope a read accepts: a node nested deeper than this fails
// both readers, so both writers refuse to produce it.
constexpr int kMaxNesting = KtScope::kDepths - 1;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_SET_KTSET_INTERNAL_H
