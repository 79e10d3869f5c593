// The timer heap: a binary min-heap of opaque elements keyed by a double,
// which can take out any element through a position table.
//
// The position table is a HashTable keyed by the element with the caller's
// hash and compare functions, so an element equal to another (by the compare
// function) stands for it: at most one element of each identity is in the
// heap. The event loop keeps its one-shot timers here, keyed by due time.
//
// A heap has no lock: its owner serialises access.
#ifndef ZARIC_PLATFORM_CONTAINERS_HEAP_H
#define ZARIC_PLATFORM_CONTAINERS_HEAP_H

#include "platform/containers/hash.h"

struct TimerHeapEntry {
  double key;
  void *element;
  void **position;  // the element's position word in the position table
};

struct TimerHeap {
  TimerHeapEntry *entries;  // positions 1..count; entry 0 is unused
  int count;
  int capacity;
  HashTable *positions;  // element -> position
  hash_destr_t destr;    // the element destructor, or NULL
};

// heap_create returns an empty heap whose position table uses |hash| and
// |cmp| (NULL for both: elements are compared as words) and whose elements
// are destroyed with |destr| (may be NULL). NULL when memory runs out.
TimerHeap *heap_create(hash_func_t hash, hash_cmp_t cmp, hash_destr_t destr);

// heap_insert places |element| under |key|. An element equal to it that the
// heap already holds is taken out and destroyed first, as heap_remove does;
// when that is |element| itself, it is only moved to the new key. 0, or -1
// when memory runs out; the heap then does not hold |element| and the caller
// keeps it (an equal element taken out before is gone).
int heap_insert(TimerHeap *heap, double key, void *element);

// heap_remove takes out the element equal to |element| and destroys it (the
// stored one, which need not be |element| itself). 1, or 0 when none is in
// the heap.
int heap_remove(TimerHeap *heap, const void *element);

// heap_top returns the element with the smallest key and stores its key in
// |*key| when |key| is not NULL; NULL when the heap is empty. Of equal keys
// any may come first.
void *heap_top(const TimerHeap *heap, double *key);

// heap_pop does what heap_top does and takes the element out without
// destroying it: the caller owns it.
void *heap_pop(TimerHeap *heap, double *key);

// heap_count returns the number of elements; 0 for NULL.
int heap_count(const TimerHeap *heap);

// heap_destroy destroys every element still in the heap and frees it. NULL
// does nothing.
void heap_destroy(TimerHeap *heap);

#endif  // ZARIC_PLATFORM_CONTAINERS_HEAP_H
