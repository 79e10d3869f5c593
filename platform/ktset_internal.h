// What the set library's files share among themselves; not for callers.
#ifndef ZARIC_PLATFORM_KTSET_INTERNAL_H
#define ZARIC_PLATFORM_KTSET_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "platform/hash.h"
#include "platform/ktset.h"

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

#endif  // ZARIC_PLATFORM_KTSET_INTERNAL_H
