// The small-object allocator.
//
// Objects of 1 to 100 bytes come in 13 size classes that step by 8 (8 to
// 104). Each class keeps a list of 4 KiB-aligned pages that have free
// objects; a page's header sits at its start, so kt_free finds it by masking
// the object's address. An allocation pops the first free object of the
// class's head page (or bumps into the part of the page not yet handed out),
// a free pushes the object back. A page whose objects are all freed leaves
// its class at once and serves the next class that needs a page; pages are
// cut from 256 KiB regions of the general allocator. A region whose pages
// are all empty goes back, unless it is among the few kept for reuse (see
// kKeptRegions). One lock serialises everything; a thread may hold it across
// a batch of calls with kt_malloc_lock, and then allocates and frees on a
// short path without touching the lock.
//
// In sanitizer builds every object is a plain malloc block behind the same
// size check and lock, so that ASan and LSan see each record.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_malloc.h"
#include "platform/base/mt.h"

#if defined(ZARIC_SANITIZED) || defined(__SANITIZE_ADDRESS__)
#define ZARIC_KT_MALLOC_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARIC_KT_MALLOC_PASSTHROUGH 1
#endif
#endif

namespace {

constexpr size_t kMaxSize = 100;

// A futex lock: one compare-and-swap to take it and one exchange to drop it
// when nobody waits. 0 free, 1 held, 2 held with waiters. Constant-initialised,
// so it works before main.
class AllocatorLock {
 public:
  void lock() {
    int expected = 0;
    if (__atomic_compare_exchange_n(&state_, &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
    lock_slow();
  }

  void unlock() {
    if (__atomic_exchange_n(&state_, 0, __ATOMIC_RELEASE) == 2) {
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // For the child of a fork: the forking thread took the lock in the prepare
  // hook, and no other thread exists any more.
  void reset() { __atomic_store_n(&state_, 0, __ATOMIC_RELAXED); }

 private:
  void lock_slow() {
    // A holder keeps the lock for a few dozen instructions: spin briefly
    // before sleeping.
    for (int i = 0; i < 100; ++i) {
      int expected = 0;
      if (__atomic_load_n(&state_, __ATOMIC_RELAXED) == 0 &&
          __atomic_compare_exchange_n(&state_, &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (__atomic_exchange_n(&state_, 2, __ATOMIC_ACQUIRE) != 0) {
      syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
  }

  int state_ = 0;
};

constinit AllocatorLock g_lock;
// The nesting depth of kt_malloc_lock in this thread.
thread_local int t_batch_depth = 0;
// Set in the thread that forks while the prepare hook holds the lock.
thread_local bool t_fork_holds = false;

// A thread that forks inside kt_malloc_lock holds the lock already: taking it
// again would deadlock, and its child goes on holding it at the same depth.
void ForkPrepare() {
  if (t_batch_depth == 0) {
    g_lock.lock();
    t_fork_holds = true;
  }
}

void ForkParent() {
  if (t_fork_holds) {
    t_fork_holds = false;
    g_lock.unlock();
  }
}

void ForkChild() {
  if (t_fork_holds) {
    t_fork_holds = false;
    g_lock.reset();
  }
}

pthread_once_t g_fork_hooks_once = PTHREAD_ONCE_INIT;

// A fork while another thread holds the lock would leave it held forever in
// the child.
void InstallForkHooks() {
  pthread_once(&g_fork_hooks_once, [] { pthread_atfork(ForkPrepare, ForkParent, ForkChild); });
}

// Before main no other thread exists; the hooks are in place before any
// thread can be started.
[[maybe_unused]] const bool g_fork_hooks_ready = (InstallForkHooks(), true);

[[noreturn]] void size_too_big(size_t size) {
  zaric::error(0, 0, "kt_malloc: size %zu is above the limit of %zu bytes", size, kMaxSize);
  abort();
}

class BatchGuard {
 public:
  BatchGuard() : locked_(t_batch_depth == 0) {
    if (locked_) {
      g_lock.lock();
    }
  }
  ~BatchGuard() {
    if (locked_) {
      g_lock.unlock();
    }
  }
  BatchGuard(const BatchGuard &) = delete;
  BatchGuard &operator=(const BatchGuard &) = delete;

 private:
  bool locked_;
};

#ifndef ZARIC_KT_MALLOC_PASSTHROUGH

constexpr uintptr_t kPageSize = 4096;
constexpr size_t kHeaderSize = 64;
constexpr size_t kClasses = 13;  // 8, 16, ..., 104
// Pages are cut from regions of 64: a 4 KiB-aligned block of 4 KiB from the
// general allocator costs about twice its size in alignment waste.
constexpr size_t kRegionPages = 64;
// Regions kept when all their pages are empty. A program that builds and
// drops a large tree again and again (a configuration reread, a message
// decoded per connection) then reuses warm pages instead of handing them to
// the general allocator, which may give them back to the system, and
// faulting them in again; a spike beyond this goes back.
constexpr size_t kKeptRegions = 32;

struct Region;

struct Page {
  Page *next;  // on its class list, or on the list of empty pages
  Page *prev;
  void *free_head;  // objects given back
  char *bump;       // next object never handed out
  char *end;        // end of the last whole object
  Region *region;
  uint32_t size;  // object size (the class); 0 for an empty page
  uint32_t used;  // objects handed out
  uint32_t capacity;
  uint32_t in_list;  // on its class list (has free objects)
};
static_assert(sizeof(Page) <= kHeaderSize, "the page header must fit before the first object");

struct Region {
  char *base;
  uint32_t fresh;  // pages never handed out start here
  uint32_t live;   // pages that hold objects
};

struct PageList {
  Page *head;
  Page *tail;
};

PageList g_classes[kClasses];
// Pages whose objects were all freed, ready for any class.
PageList g_empty;
// The region fresh pages come from; kept while empty, so that a program
// that allocates and frees one object at a time does not map and unmap.
Region *g_current = nullptr;
// Regions other than the current one whose pages are all empty.
size_t g_idle_regions = 0;
size_t g_page_count = 0;

void PushFront(PageList *list, Page *page) {
  page->prev = nullptr;
  page->next = list->head;
  if (list->head != nullptr) {
    list->head->prev = page;
  } else {
    list->tail = page;
  }
  list->head = page;
}

void PushBack(PageList *list, Page *page) {
  page->next = nullptr;
  page->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = page;
  } else {
    list->head = page;
  }
  list->tail = page;
}

void UnlinkPage(PageList *list, Page *page) {
  if (page->prev != nullptr) {
    page->prev->next = page->next;
  } else {
    list->head = page->next;
  }
  if (page->next != nullptr) {
    page->next->prev = page->prev;
  } else {
    list->tail = page->prev;
  }
  page->next = nullptr;
  page->prev = nullptr;
}

Page *PageAt(Region *region, size_t index) {
  return reinterpret_cast<Page *>(region->base + index * kPageSize);
}

// A page for class |cls|: an empty page when one exists, else a fresh one.
Page *NewPage(size_t cls) {
  Page *page = g_empty.head;
  if (page != nullptr) {
    UnlinkPage(&g_empty, page);
    if (page->region->live == 0 && page->region != g_current) {
      --g_idle_regions;
    }
  } else {
    if (g_current == nullptr || g_current->fresh == kRegionPages) {
      void *memory = aligned_alloc(kPageSize, kRegionPages * kPageSize);
      if (memory == nullptr) {
        return nullptr;
      }
      auto *region = static_cast<Region *>(malloc(sizeof(Region)));
      if (region == nullptr) {
        free(memory);
        return nullptr;
      }
      region->base = static_cast<char *>(memory);
      region->fresh = 0;
      region->live = 0;
      // The previous region holds live pages (else its pages would be on the
      // empty list): it is released when its last page empties.
      g_current = region;
    }
    page = PageAt(g_current, g_current->fresh++);
    page->region = g_current;
  }
  uint32_t size = static_cast<uint32_t>((cls + 1) * 8);
  page->size = size;
  page->used = 0;
  page->capacity = static_cast<uint32_t>((kPageSize - kHeaderSize) / size);
  page->free_head = nullptr;
  page->bump = reinterpret_cast<char *>(page) + kHeaderSize;
  page->end = page->bump + static_cast<size_t>(page->capacity) * size;
  page->next = nullptr;
  page->prev = nullptr;
  page->in_list = 0;
  page->region->live++;
  ++g_page_count;
  return page;
}

// Takes an empty page out of its class; returns the region's memory to
// free when the whole region is empty and not the current one.
Region *RetirePage(Page *page) {
  page->size = 0;
  --g_page_count;
  Region *region = page->region;
  if (--region->live != 0 || region == g_current || g_idle_regions < kKeptRegions) {
    if (region->live == 0 && region != g_current) {
      ++g_idle_regions;
    }
    PushFront(&g_empty, page);
    return nullptr;
  }
  // Every page of the region handed out so far is empty: all but this one
  // are on the empty list.
  for (size_t i = 0; i < region->fresh; ++i) {
    Page *other = PageAt(region, i);
    if (other != page) {
      UnlinkPage(&g_empty, other);
    }
  }
  return region;
}

[[noreturn]] void bad_free(const void *object) {
  zaric::error(0, 0, "kt_free: %p is not in use", object);
  abort();
}

void *LoadLink(const void *object) {
  void *next;
  memcpy(&next, object, sizeof(next));
  return next;
}

void StoreLink(void *object, void *next) {
  memcpy(object, &next, sizeof(next));
}

// The general paths of kt_malloc and kt_free: taking the lock, a class
// without a page, a page that fills up or empties, a double free.
[[gnu::noinline]] void *malloc_slow(size_t cls) {
  PageList *list = &g_classes[cls];
  void *object = nullptr;
  {
    BatchGuard guard;
    Page *page = list->head;
    if (page == nullptr) {
      page = NewPage(cls);
      if (page != nullptr) {
        PushFront(list, page);
        page->in_list = 1;
      }
    }
    if (page != nullptr) {
      object = page->free_head;
      if (object != nullptr) {
        page->free_head = LoadLink(object);
      } else {
        object = page->bump;
        page->bump += page->size;
      }
      if (++page->used == page->capacity) {
        UnlinkPage(list, page);
        page->in_list = 0;
      }
    }
  }
  if (object == nullptr) {
    zaric::error(0, -1, "malloc failed");
  }
  return object;
}

[[gnu::noinline]] void free_slow(void *object, Page *page) {
  Region *released = nullptr;
  {
    BatchGuard guard;
    if (page->size == 0 || page->used == 0) {
      // A double free into a page that has nothing in use: corrupting the
      // lists would only move the damage elsewhere.
      bad_free(object);
    }
    PageList *list = &g_classes[page->size / 8 - 1];
    if (--page->used == 0) {
      if (page->in_list) {
        UnlinkPage(list, page);
        page->in_list = 0;
      }
      released = RetirePage(page);
    } else {
      StoreLink(object, page->free_head);
      page->free_head = object;
      // At the tail: a page that was full has room for one object; at the
      // head it would fill again at the next allocation and leave the list,
      // sending every free-and-allocate pair through these general paths.
      if (!page->in_list) {
        PushBack(list, page);
        page->in_list = 1;
      }
    }
  }
  // The general allocator has its own lock; don't hold ours across it.
  if (released != nullptr) {
    free(released->base);
    free(released);
  }
}

inline Page *PageOf(void *object) {
  return reinterpret_cast<Page *>(reinterpret_cast<uintptr_t>(object) & ~(kPageSize - 1));
}

#endif  // !ZARIC_KT_MALLOC_PASSTHROUGH

}  // namespace

#ifndef ZARIC_KT_MALLOC_PASSTHROUGH

// A thread that holds the lock through kt_malloc_lock (the set library's
// whole-tree operations do) takes and gives back objects in a few
// instructions while the page stays on its class list; everything else goes
// through the general paths.
void *kt_malloc(size_t size) {
  if (size > kMaxSize) {
    size_too_big(size);
  }
  size_t cls = size == 0 ? 0 : (size - 1) >> 3;
  if (t_batch_depth != 0) {
    Page *page = g_classes[cls].head;
    // The allocation that fills the page goes the general way, which takes
    // the page off its class list.
    if (page != nullptr && page->used + 1 < page->capacity) {
      ++page->used;
      void *object = page->free_head;
      if (object != nullptr) {
        page->free_head = LoadLink(object);
        return object;
      }
      object = page->bump;
      page->bump += page->size;
      return object;
    }
  }
  return malloc_slow(cls);
}

void kt_free(void *object) {
  if (object == nullptr) {
    return;
  }
  Page *page = PageOf(object);
  // A free into a full page (which must rejoin its list) or one that empties
  // the page (which must be retired) goes the general way.
  if (t_batch_depth != 0 && page->in_list != 0 && page->used > 1) {
    --page->used;
    StoreLink(object, page->free_head);
    page->free_head = object;
    return;
  }
  free_slow(object, page);
}

size_t zaric::kt_malloc_page_count() {
  BatchGuard guard;
  return g_page_count;
}

#else  // ZARIC_KT_MALLOC_PASSTHROUGH

void *kt_malloc(size_t size) {
  if (size > kMaxSize) {
    size_too_big(size);
  }
  void *object;
  {
    BatchGuard guard;
    object = malloc(size == 0 ? 1 : size);
  }
  if (object == nullptr) {
    zaric::error(0, -1, "malloc failed");
  }
  return object;
}

void kt_free(void *object) {
  if (object == nullptr) {
    return;
  }
  BatchGuard guard;
  free(object);
}

size_t zaric::kt_malloc_page_count() {
  return 0;
}

#endif  // ZARIC_KT_MALLOC_PASSTHROUGH

int kt_malloc_lock() {
  if (t_batch_depth == 0) {
    g_lock.lock();
  }
  ++t_batch_depth;
  return 0;
}

int kt_malloc_unlock() {
  if (t_batch_depth == 0) {
    return -1;
  }
  if (--t_batch_depth == 0) {
    g_lock.unlock();
  }
  return 0;
}
