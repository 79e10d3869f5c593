#include "platform/containers/heap.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kPositionBuckets = 128;
constexpr int kGrowBy = 1024;

// place stores |entry| at |pos| and records the position.
inline void Place(TimerHeap *heap, int pos, const TimerHeapEntry &entry) {
  heap->entries[pos] = entry;
  *entry.position = zaric::hash_word(pos);
}

// SiftDown moves the entry at |a| down while a child is strictly smaller; of
// two equal children the first wins.
void SiftDown(TimerHeap *heap, int a) {
  TimerHeapEntry *e = heap->entries;
  for (;;) {
    int smallest = a;
    long long left = 2LL * a;
    if (left <= heap->count && e[left].key < e[smallest].key) {
      smallest = static_cast<int>(left);
    }
    if (left + 1 <= heap->count && e[left + 1].key < e[smallest].key) {
      smallest = static_cast<int>(left + 1);
    }
    if (smallest == a) {
      return;
    }
    TimerHeapEntry moved = e[a];
    Place(heap, a, e[smallest]);
    Place(heap, smallest, moved);
    a = smallest;
  }
}

inline void DestroyElement(const TimerHeap *heap, void *element) {
  // The same rule as the hash tables' destructors: small words are not
  // objects.
  if (heap->destr != nullptr && reinterpret_cast<uintptr_t>(element) > 16) {
    heap->destr(element);
  }
}

// RemoveAt takes the entry at |p| out of the heap and the position table,
// then destroys its element when |destroy| is set. The heap is consistent
// again before the destructor runs.
void *RemoveAt(TimerHeap *heap, int p, bool destroy) {
  void *element = heap->entries[p].element;
  hash_delete(heap->positions, element);
  TimerHeapEntry last = heap->entries[heap->count];
  --heap->count;
  if (p <= heap->count) {
    Place(heap, p, last);
    // The moved entry may belong above or below |p|: sifting down at |p| and
    // then at every ancestor moves it either way, no sift-up needed.
    for (int a = p; a >= 1; a /= 2) {
      SiftDown(heap, a);
    }
  }
  if (destroy) {
    DestroyElement(heap, element);
  }
  return element;
}

}  // namespace

TimerHeap *heap_create(hash_func_t hash, hash_cmp_t cmp, hash_destr_t destr) {
  auto *heap = static_cast<TimerHeap *>(calloc(1, sizeof(TimerHeap)));
  if (heap == nullptr) {
    return nullptr;
  }
  // The table runs no destructor on delete: the heap destroys an element
  // itself once the element has left the heap. hash_destroy (at
  // heap_destroy) destroys what is still held.
  //
  // The creator tag is the one this table has always carried, so that the
  // QV_HASH_DEBUG registry names it as before; it is not this file's name.
  heap->positions =
      hash_create(kPositionBuckets, hash, cmp, nullptr, destr, nullptr, "heap.c", 433);
  if (heap->positions == nullptr) {
    free(heap);
    return nullptr;
  }
  // The position table starts small and grows as elements arrive: an event
  // loop with ten thousand connections keeps as many timers, and a fixed 128
  // buckets would make every re-arm a long chain walk. Resizing relinks the
  // entries, so the position words the heap entries point to stay put.
  hash_set_resize_mode(heap->positions, &zaric::kHashGrowOnly);
  heap->destr = destr;
  return heap;
}

int heap_insert(TimerHeap *heap, double key, void *element) {
  if (heap == nullptr) {
    return -1;
  }
  void **held = hash_lookup_ref(heap->positions, element);
  if (held != nullptr) {
    int p = static_cast<int>(zaric::hash_word_value(*held));
    // The caller may pass back the very element the heap holds: it moves to
    // the new key instead of being destroyed and then stored again.
    RemoveAt(heap, p, heap->entries[p].element != element);
  }
  if (heap->count >= heap->capacity) {
    if (heap->count > INT_MAX - 2 * kGrowBy) {
      return -1;
    }
    int capacity = heap->count + 1 + kGrowBy;
    auto *entries = static_cast<TimerHeapEntry *>(
        realloc(heap->entries, (static_cast<size_t>(capacity) + 1) * sizeof(TimerHeapEntry)));
    if (entries == nullptr) {
      return -1;
    }
    heap->entries = entries;
    heap->capacity = capacity;
  }
  // Record the element first, so that a failure leaves the heap untouched.
  if (hash_insert(heap->positions, element, zaric::hash_word(heap->count + 1)) == 0) {
    return -1;
  }
  TimerHeapEntry entry = {key, element, hash_lookup_ref(heap->positions, element)};
  int pos = ++heap->count;
  while (pos > 1 && heap->entries[pos / 2].key > key) {
    Place(heap, pos, heap->entries[pos / 2]);
    pos /= 2;
  }
  Place(heap, pos, entry);
  return 0;
}

int heap_remove(TimerHeap *heap, const void *element) {
  if (heap == nullptr) {
    return 0;
  }
  void **held = hash_lookup_ref(heap->positions, element);
  if (held == nullptr) {
    return 0;
  }
  RemoveAt(heap, static_cast<int>(zaric::hash_word_value(*held)), true);
  return 1;
}

void *heap_top(const TimerHeap *heap, double *key) {
  if (heap == nullptr || heap->count == 0) {
    return nullptr;
  }
  if (key != nullptr) {
    *key = heap->entries[1].key;
  }
  return heap->entries[1].element;
}

void *heap_pop(TimerHeap *heap, double *key) {
  void *element = heap_top(heap, key);
  // A NULL element is an element like any other: only an empty heap stops.
  if (element == nullptr && (heap == nullptr || heap->count == 0)) {
    return nullptr;
  }
  return RemoveAt(heap, 1, false);
}

int heap_count(const TimerHeap *heap) {
  return heap != nullptr ? heap->count : 0;
}

void heap_destroy(TimerHeap *heap) {
  if (heap == nullptr) {
    return;
  }
  hash_destroy(heap->positions);
  free(heap->entries);
  free(heap);
}
