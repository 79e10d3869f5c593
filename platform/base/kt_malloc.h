// The small-object allocator: objects of at most 100 bytes in size classes
// that step by 8, cut from 4 KiB pages. An allocation is a list pop and a free
// a list push under one lock, and the owning page is found from the object's
// address alone. The set library and the hash tables take their many small
// fixed-size records from here.
#ifndef ZARIC_PLATFORM_BASE_KT_MALLOC_H
#define ZARIC_PLATFORM_BASE_KT_MALLOC_H

#include <cstddef>

// kt_malloc returns an 8-byte aligned object of |size| bytes (0 is taken as
// 1), or NULL on failure. A size above 100 is a caller's error: the process
// aborts.
void *kt_malloc(size_t size);
// kt_free returns an object of kt_malloc; NULL does nothing.
void kt_free(void *object);

// kt_malloc_lock and kt_malloc_unlock hold the allocator lock across a batch
// of calls; while the calling thread holds it, its own kt_malloc and kt_free
// skip locking. kt_malloc_lock returns 0, or -1 when the lock fails.
int kt_malloc_lock();
int kt_malloc_unlock();

namespace zaric {
// kt_malloc_page_count returns the number of pages that hold objects; a page
// whose objects are all freed no longer counts. For tests.
size_t kt_malloc_page_count();
}  // namespace zaric

#endif  // ZARIC_PLATFORM_BASE_KT_MALLOC_H
