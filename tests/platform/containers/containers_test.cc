/*
 * Exercises the platform containers through their public calls: the lst_ doubly linked list, the
 * TimerHeap that keeps one element per identity, the growing KtStream text buffer and the LRU
 * Cache with lifetimes on a replaceable clock. Destructor callbacks record what they are given
 * into globals, which each test or fixture points at its own vectors and sets back to null when
 * done. Those pointers must be set before any container that uses them frees something. Two tests
 * run thousands of seeded random operations against a standard-library model, comparing counts,
 * results and the exact destructor log after each step. Fixtures keep a set of every live
 * allocation and expect it empty at teardown, so each object must be freed exactly once, either by
 * the container or by the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/containers/hash.h"
#include "platform/containers/heap.h"
#include "platform/containers/kt_stream.h"
#include "platform/containers/lst.h"
#include "tests/support/fake_now.h"

namespace {

using zaric::hash_word;
using zaric::hash_word_value;
using zaric_test::FakeNow;
using zaric_test::g_fake_now;

// ---------------------------------------------------------------- lst_list

std::vector<uintptr_t> *g_list_destroyed = nullptr;
// Records the word each list destructor call receives, in call order, so tests can check both
// which values were destroyed and in what sequence.
void NoteValue(void *v) {
  g_list_destroyed->push_back(hash_word_value(v));
}

// The walk starts from the list handle itself, because lst_next of the handle yields the first
// element; an empty list gives an empty vector.
std::vector<uintptr_t> ListValues(const lst_list *list) {
  std::vector<uintptr_t> out;
  for (lst_element *e = lst_next(list); e != nullptr; e = lst_next(e)) {
    out.push_back(hash_word_value(e->value));
  }
  return out;
}

TEST(List, InsertAtBothEndsAndWalk) {
  EXPECT_EQ(lst_next(nullptr), nullptr);
  EXPECT_EQ(lst_last(nullptr), nullptr);

  lst_list *list = lst_append(nullptr, hash_word(2));  // a NULL list is created
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(lst_prepend(list, hash_word(1)), list);
  EXPECT_EQ(lst_append(list, hash_word(3)), list);
  EXPECT_EQ(ListValues(list), (std::vector<uintptr_t>{1, 2, 3}));
  // The handle's value points to an lst_body, whose count follows every insertion made at either
  // end.
  EXPECT_EQ(static_cast<lst_body *>(list->value)->count, 3);
  EXPECT_EQ(lst_last(list)->value, hash_word(3));
  EXPECT_EQ(lst_next(list)->prev, nullptr) << "the first element has no previous";
  // With three elements, stepping back twice from the last (3) passes 2 and lands on 1, the first.
  EXPECT_EQ(lst_last(list)->prev->prev, lst_next(list));

  lst_list *other = lst_prepend(nullptr, hash_word(9));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ListValues(other), (std::vector<uintptr_t>{9}));
  EXPECT_EQ(lst_last(other), lst_next(other));
  lst_destroy(other);
  lst_destroy(list);
  // Destroying a null list must be harmless.
  lst_destroy(nullptr);
}

TEST(List, RemoveAndDestroyRunTheDestructor) {
  std::vector<uintptr_t> destroyed;
  g_list_destroyed = &destroyed;
  lst_list *list = lst_create_destr(NoteValue);
  for (uintptr_t v = 1; v <= 4; ++v) {
    lst_append(list, hash_word(v));
  }
  lst_element *second = lst_next(lst_next(list));
  EXPECT_EQ(lst_remove_element(list, second), 0);          // middle
  EXPECT_EQ(lst_remove_element(list, lst_next(list)), 0);  // first
  EXPECT_EQ(lst_remove_element(list, lst_last(list)), 0);  // last
  // The destructor runs once per removal, in removal order: the middle value 2, then the first
  // value 1, then the last value 4.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{2, 1, 4}));
  EXPECT_EQ(ListValues(list), (std::vector<uintptr_t>{3}));
  EXPECT_EQ(lst_next(list)->prev, nullptr);

  // Removing the only element leaves first and last empty.
  EXPECT_EQ(lst_remove_element(list, lst_next(list)), 0);
  EXPECT_EQ(lst_next(list), nullptr);
  EXPECT_EQ(lst_last(list), nullptr);
  EXPECT_EQ(static_cast<lst_body *>(list->value)->count, 0);
  // lst_remove_element returns 0 on success and -1 when either the element or the list is null.
  EXPECT_EQ(lst_remove_element(list, nullptr), -1);
  EXPECT_EQ(lst_remove_element(nullptr, nullptr), -1);

  // The list still works, and destroy runs from the first value.
  lst_append(list, hash_word(7));
  lst_prepend(list, hash_word(6));
  destroyed.clear();
  lst_destroy(list);
  // Destroy walks from the first element, so the prepended 6 is destroyed before the appended 7.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{6, 7}));
  g_list_destroyed = nullptr;
}

// The values from the first element, after checking that walking back from
// the last element with lst_prev meets the same elements and that the count
// agrees.
std::vector<uintptr_t> CheckedValues(const lst_list *list) {
  // Because the backward walk inserts at the front, both vectors end up in first-to-last order and
  // can be compared directly.
  std::vector<lst_element *> forward;
  for (lst_element *e = lst_next(list); e != nullptr; e = lst_next(e)) {
    forward.push_back(e);
  }
  std::vector<lst_element *> backward;
  for (lst_element *e = lst_last(list); e != nullptr; e = lst_prev(e)) {
    backward.insert(backward.begin(), e);
  }
  EXPECT_EQ(forward, backward) << "next and previous links disagree";
  EXPECT_EQ(lst_count(list), static_cast<int>(forward.size()));
  std::vector<uintptr_t> out;
  for (lst_element *e : forward) {
    out.push_back(hash_word_value(e->value));
  }
  return out;
}

TEST(List, InsertAfterKeepsLinksBothWays) {
  EXPECT_EQ(lst_prev(nullptr), nullptr);
  EXPECT_EQ(lst_count(nullptr), 0);

  lst_list *list = lst_create();
  ASSERT_NE(list, nullptr);
  // A null position on an empty list inserts the only element, and the new link is returned.
  lst_link *only = lst_insert_after(list, nullptr, hash_word(1));
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(lst_next(list), only);
  EXPECT_EQ(lst_last(list), only);
  EXPECT_EQ(lst_prev(lst_next(list)), nullptr) << "the first element has no previous";

  lst_insert_after(list, nullptr, hash_word(3));  // NULL appends
  EXPECT_EQ(CheckedValues(list), (std::vector<uintptr_t>{1, 3}));
  lst_link *two = lst_insert_after(list, only, hash_word(2));  // in the middle
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->value, hash_word(2));
  // Passing the list handle as the position inserts before the current first element, since the
  // handle precedes it in the chain.
  lst_insert_after(list, list, hash_word(0));            // after the handle: front
  lst_insert_after(list, lst_last(list), hash_word(4));  // after the last
  EXPECT_EQ(CheckedValues(list), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lst_last(list)->value, hash_word(4));
  lst_destroy(list);

  // A NULL list is created around the value, and the list is returned.
  lst_link *created = lst_insert_after(nullptr, nullptr, hash_word(7));
  ASSERT_NE(created, nullptr);
  // With a null list, the returned link is the newly created list handle itself.
  auto *made = static_cast<lst_list *>(created);
  EXPECT_EQ(CheckedValues(made), (std::vector<uintptr_t>{7}));
  lst_destroy(made);
}

TEST(List, RemoveEndHandsValuesBackWithoutTheDestructor) {
  std::vector<uintptr_t> destroyed;
  g_list_destroyed = &destroyed;
  lst_list *list = lst_create_destr(NoteValue);
  for (uintptr_t v = 1; v <= 4; ++v) {
    lst_append(list, hash_word(v));
  }
  void *value = nullptr;
  // lst_remove_first and lst_remove_end return 1 when a value was taken; with 0 as the last
  // argument, lst_remove_end takes from the tail, as the values 4, 3 and then 2 show.
  EXPECT_EQ(lst_remove_first(list, &value), 1);
  EXPECT_EQ(value, hash_word(1));
  EXPECT_EQ(lst_remove_end(list, &value, 0), 1);
  EXPECT_EQ(value, hash_word(4));
  EXPECT_EQ(CheckedValues(list), (std::vector<uintptr_t>{2, 3}));
  EXPECT_EQ(lst_remove_end(list, &value, 0), 1);
  EXPECT_EQ(value, hash_word(3));
  EXPECT_EQ(lst_remove_end(list, &value, 0), 1);  // the only element
  EXPECT_EQ(value, hash_word(2));
  EXPECT_EQ(lst_next(list), nullptr);
  EXPECT_EQ(lst_last(list), nullptr);
  EXPECT_EQ(lst_count(list), 0);
  EXPECT_TRUE(destroyed.empty()) << "the values went to the caller";

  // Nothing to remove: 0, and the out value is left alone.
  value = hash_word(9);
  EXPECT_EQ(lst_remove_end(list, &value, 0), 0);
  EXPECT_EQ(lst_remove_first(list, &value), 0);
  EXPECT_EQ(lst_remove_first(nullptr, &value), 0);
  EXPECT_EQ(value, hash_word(9));

  // The emptied list still works at both ends.
  lst_insert_after(list, nullptr, hash_word(5));
  lst_prepend(list, hash_word(6));
  EXPECT_EQ(CheckedValues(list), (std::vector<uintptr_t>{6, 5}));
  lst_destroy(list);
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{6, 5}));
  g_list_destroyed = nullptr;
}

// ---------------------------------------------------------------- timer heap

// A timer-like element: its identity is (a, b), as the event loop's timers
// are identified by (callback, argument).
struct Elem {
  // The pair a and b is the identity that hashing and comparison use; serial only tells apart
  // separate allocations that share an identity.
  int a;
  int b;
  int serial;
};

// Unequal identities may collide, for example (0,31) and (1,0) both hash to 31; that only costs
// chain length, because ElemCmp decides equality.
unsigned ElemHash(const void *e, void *) {
  const auto *x = static_cast<const Elem *>(e);
  return static_cast<unsigned>(x->a * 31 + x->b);
}
// ElemCmp only tests equality: it returns 0 for equal (a, b) and 1 otherwise, never ordering
// elements, and it ignores serial.
int ElemCmp(const void *s, const void *k, void *) {
  const auto *x = static_cast<const Elem *>(s);
  const auto *y = static_cast<const Elem *>(k);
  return x->a == y->a && x->b == y->b ? 0 : 1;
}

std::set<void *> *g_elems = nullptr;
std::vector<int> *g_elem_destroyed = nullptr;
void DestroyElem(void *p) {
  // Erasing from the live set first catches a second destroy of the same pointer, or a pointer the
  // test never allocated.
  ASSERT_EQ(g_elems->erase(p), 1u) << "destroyed twice or not ours";
  g_elem_destroyed->push_back(static_cast<Elem *>(p)->serial);
  delete static_cast<Elem *>(p);
}

// Every Elem comes from make and is tracked in live_. After heap_destroy the set must be empty, so
// each element was destroyed by the heap or freed by pop.
class TimerHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_elems = &live_;
    g_elem_destroyed = &destroyed_;
    heap_ = heap_create(ElemHash, ElemCmp, DestroyElem);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    heap_destroy(heap_);
    EXPECT_TRUE(live_.empty());
    g_elems = nullptr;
    g_elem_destroyed = nullptr;
  }
  // Serials count up from 0 within each test, which is what the serial comments beside the inserts
  // refer to.
  Elem *make(int a, int b = 0) {
    auto *e = new Elem{a, b, serial_++};
    live_.insert(e);
    return e;
  }
  // pop takes the element out; the test owns it and frees it here.
  int pop(double *key) {
    auto *e = static_cast<Elem *>(heap_pop(heap_, key));
    if (e == nullptr) {
      // -1 marks an empty heap, since real serials are never negative.
      return -1;
    }
    live_.erase(e);
    int serial = e->serial;
    delete e;
    return serial;
  }
  TimerHeap *heap_ = nullptr;
  std::set<void *> live_;
  std::vector<int> destroyed_;
  int serial_ = 0;
};

TEST_F(TimerHeapTest, PopsInKeyOrder) {
  double key = -1;
  EXPECT_EQ(heap_top(heap_, &key), nullptr);
  EXPECT_EQ(heap_pop(heap_, nullptr), nullptr);
  // The key stays -1 because top and pop on an empty heap leave the out key untouched.
  EXPECT_EQ(key, -1);

  ASSERT_EQ(heap_insert(heap_, 5, make(1)), 0);  // serial 0
  ASSERT_EQ(heap_insert(heap_, 3, make(2)), 0);  // serial 1
  ASSERT_EQ(heap_insert(heap_, 3, make(3)), 0);  // serial 2
  EXPECT_EQ(heap_count(heap_), 3);
  // The tie at key 3 is expected to come out in insertion order here: serial 1, then serial 2.
  EXPECT_EQ(static_cast<Elem *>(heap_top(heap_, &key))->serial, 1);
  EXPECT_EQ(key, 3);
  EXPECT_EQ(pop(&key), 1);
  EXPECT_EQ(pop(&key), 2);
  EXPECT_EQ(key, 3);
  EXPECT_EQ(pop(&key), 0);
  EXPECT_EQ(key, 5);
  EXPECT_EQ(pop(nullptr), -1);
  EXPECT_TRUE(destroyed_.empty());
}

TEST_F(TimerHeapTest, EqualElementIsReplacedAndDestroyed) {
  ASSERT_EQ(heap_insert(heap_, 10, make(1, 1)), 0);  // serial 0
  ASSERT_EQ(heap_insert(heap_, 20, make(2, 2)), 0);  // serial 1
  ASSERT_EQ(heap_insert(heap_, 30, make(1, 1)), 0);  // serial 2 replaces 0
  EXPECT_EQ(destroyed_, std::vector<int>{0});
  EXPECT_EQ(heap_count(heap_), 2);

  // heap_remove takes an equal probe and destroys the stored element.
  Elem probe{2, 2, -1};
  // The probe is a stack Elem with an equal identity. The heap destroys its own stored element
  // (serial 1), not the probe, and a second remove finds nothing and returns 0.
  EXPECT_EQ(heap_remove(heap_, &probe), 1);
  EXPECT_EQ(heap_remove(heap_, &probe), 0);
  EXPECT_EQ(destroyed_, (std::vector<int>{0, 1}));

  // The held element passed again only moves to its new key.
  Elem *held = static_cast<Elem *>(heap_top(heap_, nullptr));
  ASSERT_EQ(heap_insert(heap_, 1, make(5)), 0);  // serial 3
  // Re-inserting the stored pointer must only move it to the new key; the destroyed log stays {0,
  // 1}.
  ASSERT_EQ(heap_insert(heap_, 0.5, held), 0);
  EXPECT_EQ(destroyed_, (std::vector<int>{0, 1}));
  double key;
  EXPECT_EQ(heap_top(heap_, &key), held);
  EXPECT_EQ(key, 0.5);
  EXPECT_EQ(held->serial, 2);  // still alive (ASan)
  // heap_destroy (TearDown) destroys the remaining two.
}

// Every element has b = 0, so a alone picks the identity. by_id maps each identity to its node in
// the multimap model, so that replacement and removal can drop exactly that entry.
TEST_F(TimerHeapTest, AgreesWithMultimapOverRandomOperations) {
  std::mt19937 rng(11);
  std::multimap<double, Elem *> model;
  std::map<std::pair<int, int>, std::multimap<double, Elem *>::iterator> by_id;
  std::vector<int> expected_destroyed;
  auto forget = [&](Elem *e) {
    auto it = by_id.find({e->a, e->b});
    model.erase(it->second);
    by_id.erase(it);
  };
  for (int step = 0; step < 20000; ++step) {
    int a = static_cast<int>(rng() % 50);
    int op = static_cast<int>(rng() % 10);
    auto held = by_id.find({a, 0});
    if (op < 5) {
      double key = static_cast<double>(rng() % 64);
      // op 0 with a held element re-inserts the same pointer, which is a move; any other insert
      // makes a new Elem, which should make the heap destroy the held one.
      Elem *e = (held != by_id.end() && op == 0) ? held->second->second : make(a);
      if (held != by_id.end()) {
        if (held->second->second != e) {
          expected_destroyed.push_back(held->second->second->serial);
        }
        model.erase(held->second);
        by_id.erase(held);
      }
      ASSERT_EQ(heap_insert(heap_, key, e), 0);
      // emplace returns the new node's iterator, which is stored so later steps can erase that
      // exact entry.
      by_id[{a, 0}] = model.emplace(key, e);
    } else if (op < 7) {
      // The model forgets the element first: heap_remove frees it.
      int present = held != by_id.end() ? 1 : 0;
      if (present) {
        expected_destroyed.push_back(held->second->second->serial);
        model.erase(held->second);
        by_id.erase(held);
      }
      Elem probe{a, 0, -1};
      ASSERT_EQ(heap_remove(heap_, &probe), present);
    } else {
      double key = -1;
      // op 7 and 8 peek at the top, and op 9 pops it.
      Elem *e = static_cast<Elem *>(op < 9 ? heap_top(heap_, &key) : heap_pop(heap_, &key));
      if (model.empty()) {
        ASSERT_EQ(e, nullptr);
        continue;
      }
      // Of equal keys any may come first, but it must hold the smallest key.
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(key, model.begin()->first);
      auto it = by_id.find({e->a, e->b});
      ASSERT_NE(it, by_id.end());
      ASSERT_EQ(it->second->first, key);
      if (op == 9) {
        // A popped element is no longer in the heap and now belongs to the test, so it leaves the
        // model and is freed here.
        forget(e);
        live_.erase(e);
        delete e;
      }
    }
    ASSERT_EQ(heap_count(heap_), static_cast<int>(model.size()));
    // The destroy log is compared whole after every step, so both missed and extra destructor
    // calls fail at the step that caused them.
    ASSERT_EQ(destroyed_, expected_destroyed);
  }
}

TEST_F(TimerHeapTest, PositionTableGrowsWithTheTimers) {
  // Ten thousand connections' timers: the position table must not stay at
  // 128 buckets, or every re-arm walks a chain of about 80.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(heap_insert(heap_, i % 97, make(i)), 0);
  }
  // 4096 is a lower bound: after 10000 inserts the position table must have grown well past its
  // starting size.
  EXPECT_GE(hash_size(heap_->positions), 4096);
  // Re-arming every timer keeps the heap whole.
  for (int i = 0; i < 10000; ++i) {
    // make(i) here has identity (i,0), like the first loop, so each insert replaces and destroys
    // one earlier element: 10000 destroyed, while the count stays at 10000.
    ASSERT_EQ(heap_insert(heap_, 10000 - i, make(i)), 0);
  }
  EXPECT_EQ(heap_count(heap_), 10000);
  EXPECT_EQ(destroyed_.size(), 10000u);
  double prev = -1, key;
  // The new keys run from 10000 down to 1, and popping them all must yield non-decreasing keys.
  while (heap_count(heap_) > 0) {
    pop(&key);
    ASSERT_GE(key, prev);
    prev = key;
  }
}

// ---------------------------------------------------------------- KtStream

TEST(Stream, AppendsAcrossGrowth) {
  KtStream empty;
  EXPECT_STREQ(empty.data(), "");
  EXPECT_EQ(empty.length(), 0u);
  // Appending a null pointer is a no-op.
  empty.append(nullptr);
  EXPECT_EQ(empty.length(), 0u);

  // Texts that end just before, at and past the 512-byte storage.
  for (size_t n : {511u, 512u, 513u, 1023u, 1024u, 5000u}) {
    SCOPED_TRACE(n);
    KtStream s;
    std::string text(n, 'x');
    s.append(text.c_str());
    EXPECT_EQ(s.length(), n);
    EXPECT_EQ(std::string(s.data()), text);
  }

  std::mt19937 rng(3);
  KtStream s;
  std::string model;
  for (int i = 0; i < 300; ++i) {
    // Piece lengths run from 0 to 39, so empty appends are included in the run.
    std::string piece(rng() % 40, static_cast<char>('a' + i % 26));
    s.append(piece.c_str());
    model += piece;
  }
  EXPECT_EQ(s.length(), model.size());
  EXPECT_EQ(std::string(s.data()), model);

  // A stream's own text appended to itself, across a growth.
  KtStream self;
  self.append(std::string(300, 'q').c_str());
  // The source text lies in the stream's own storage. This append grows the text from 300 to 600,
  // past the 512-byte storage, and the test expects the copied text to survive that growth.
  self.append(self.data());
  // The last 100 characters of the 600 are appended again, for 700 in total.
  self.append(self.data() + 500);
  EXPECT_EQ(std::string(self.data()), std::string(700, 'q'));
}

// ---------------------------------------------------------------- Cache

std::set<void *> *g_cache_live = nullptr;
std::vector<std::string> *g_cache_log = nullptr;
// The log line names the text before the free. ASSERT_EQ in a void function only returns early
// from this callback when it fails.
void CacheFreeValue(void *p) {
  ASSERT_EQ(g_cache_live->erase(p), 1u);
  g_cache_log->push_back(std::string("v:") + static_cast<char *>(p));
  free(p);
}
void CacheFreeKey(void *p) {
  ASSERT_EQ(g_cache_live->erase(p), 1u);
  g_cache_log->push_back(std::string("k:") + static_cast<char *>(p));
  free(p);
}

std::vector<std::string> *g_error_lines = nullptr;
// Collects each line that the error output hook receives.
int CollectError(const char *text, void *) {
  g_error_lines->push_back(text);
  return 0;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock starts at 1000000 seconds, so each expiry below is that number plus a
    // lifetime and the seconds added since.
    g_fake_now = 1000000;
    zaric::cache_set_clock(FakeNow);
    g_cache_live = &live_;
    g_cache_log = &log_;
  }
  void TearDown() override {
    zaric::cache_set_clock(nullptr);
    EXPECT_TRUE(live_.empty());
    g_cache_live = nullptr;
    g_cache_log = nullptr;
  }
  char *dup(const char *text) {
    char *p = strdup(text);
    live_.insert(p);
    return p;
  }
  Cache *make(int slots, int ttl) {
    // The arguments are the slot count, the string hash and comparison, the key and value
    // destructors, and the default lifetime in seconds.
    return new Cache(slots, hash_str_hash, hash_str_cmp, CacheFreeKey, CacheFreeValue, ttl);
  }
  std::set<void *> live_;
  std::vector<std::string> log_;
};

TEST_F(CacheTest, EvictsTheLeastRecentlyUsed) {
  Cache *c = make(2, 0);
  // put returns nonzero when it stores the entry.
  EXPECT_NE(c->put(dup("a"), dup("A"), 0), 0);
  EXPECT_NE(c->put(dup("b"), dup("B"), 0), 0);
  int left = 99;
  EXPECT_STREQ(static_cast<char *>(c->get("a", &left)), "A");
  EXPECT_EQ(left, -1) << "a cache without lifetime never expires";
  EXPECT_NE(c->put(dup("c"), dup("C"), 0), 0);
  // The get of a made b the least recently used one, so putting c evicts b, freeing the value
  // before the key.
  EXPECT_EQ(log_, (std::vector<std::string>{"v:B", "k:b"}));
  EXPECT_EQ(c->get("b", nullptr), nullptr);
  EXPECT_STREQ(static_cast<char *>(c->get("a", nullptr)), "A");
  EXPECT_STREQ(static_cast<char *>(c->get("c", nullptr)), "C");
  // c is now the most recent: a goes next.
  c->put(dup("d"), dup("D"), 0);
  EXPECT_EQ(c->get("a", nullptr), nullptr);
  log_.clear();
  delete c;
  // Deleting the cache frees the two remaining entries: two log lines each.
  EXPECT_EQ(log_.size(), 4u);
}

// The reader gives the hook's time while one is installed, the system's after.
TEST_F(CacheTest, ClockReaderFollowsTheHook) {
  EXPECT_EQ(zaric::cache_now(), 1000000);
  g_fake_now += 7;
  EXPECT_EQ(zaric::cache_now(), 1000007);
  zaric::cache_set_clock(nullptr);
  time_t before = time(nullptr);
  time_t now = zaric::cache_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

TEST_F(CacheTest, EntriesExpireOnTheClock) {
  Cache *c = make(2, 1);
  c->put(dup("a"), dup("A"), 0);
  // A lifetime of 0 takes the cache default, 1 second; b gets 5 seconds, so it expires at 1000005.
  c->put(dup("b"), dup("B"), 5);
  int left = 99;
  g_fake_now += 1;
  EXPECT_STREQ(static_cast<char *>(c->get("a", &left)), "A");
  EXPECT_EQ(left, 0) << "in its last second";
  EXPECT_STREQ(static_cast<char *>(c->get("b", &left)), "B");
  // b's remaining lifetime is its expiry minus now: 1000005 - 1000001 = 4.
  EXPECT_EQ(left, 4);
  g_fake_now += 1;
  left = 99;
  // At 1000002, a (expiry 1000001) has expired. get frees it and returns null, leaving the out
  // lifetime untouched.
  EXPECT_EQ(c->get("a", &left), nullptr);
  EXPECT_EQ(left, 99);
  EXPECT_EQ(log_, (std::vector<std::string>{"v:A", "k:a"}));
  // The expired entry's slot is free again: no eviction for this put.
  c->put(dup("c"), dup("C"), 0);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_NE(c->get("b", nullptr), nullptr);
  // A replacement gets a new lifetime.
  g_fake_now += 10;
  // At 1000012, the old b has expired; the replacement gets a fresh default lifetime that ends at
  // 1000013, hence 1 second left.
  c->put(dup("b"), dup("B2"), 0);
  EXPECT_STREQ(static_cast<char *>(c->get("b", &left)), "B2");
  EXPECT_EQ(left, 1);
  // c was put at 1000002 with the 1-second default, so it has long expired.
  EXPECT_EQ(c->get("c", nullptr), nullptr);
  delete c;
}

TEST_F(CacheTest, PutOfHeldWordsKeepsThemAlive) {
  Cache *c = make(4, 0);
  char *key = dup("k");
  char *value = dup("one");
  c->put(key, value, 0);
  // Putting the very same key and value pointers again succeeds and frees nothing, because both
  // words are still in use.
  EXPECT_NE(c->put(key, value, 0), 0);
  EXPECT_TRUE(log_.empty());
  char *value2 = dup("two");
  c->put(key, value2, 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"v:one"}));
  log_.clear();
  c->put(dup("k"), value2, 0);
  // An equal key at a new address with the same value frees only the old key word.
  EXPECT_EQ(log_, (std::vector<std::string>{"k:k"}));
  EXPECT_STREQ(static_cast<char *>(c->get("k", nullptr)), "two");
  delete c;
}

TEST_F(CacheTest, RemoveDropsTheEntry) {
  std::vector<std::string> errors;
  g_error_lines = &errors;
  error_set_output_func(CollectError, nullptr);
  Cache *c = make(2, 0);
  c->put(dup("a"), dup("A"), 0);
  c->put(dup("b"), dup("B"), 0);
  // remove returns 1 and frees the value, then the key.
  EXPECT_EQ(c->remove("a"), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"v:A", "k:a"}));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(c->remove("a"), 0);
  ASSERT_EQ(errors.size(), 1u);
  // Removing an absent key returns 0 and reports through the error output hook; the match includes
  // the trailing space and newline.
  EXPECT_NE(errors[0].find("Bug in cache: probably in hash comparison function \n"),
            std::string::npos);
  // Its slot is reused without evicting b; removing the last entries empties
  // the ring, which then fills again.
  c->put(dup("c"), dup("C"), 0);
  EXPECT_NE(c->get("b", nullptr), nullptr);
  EXPECT_EQ(c->remove("b"), 1);
  EXPECT_EQ(c->remove("c"), 1);
  c->put(dup("d"), dup("D"), 0);
  c->put(dup("e"), dup("E"), 0);
  c->put(dup("f"), dup("F"), 0);
  // After the ring was emptied, three puts into two slots evict d, the least recently used.
  EXPECT_EQ(c->get("d", nullptr), nullptr);
  delete c;
  error_set_output_func(nullptr, nullptr);
  g_error_lines = nullptr;
}

TEST_F(CacheTest, SlotCountIsClamped) {
  // 0 slots behaves as 1.
  Cache *one = make(0, 0);
  one->put(dup("a"), dup("A"), 0);
  one->put(dup("b"), dup("B"), 0);
  EXPECT_EQ(one->get("a", nullptr), nullptr);
  EXPECT_NE(one->get("b", nullptr), nullptr);
  delete one;

  // More than 65535 slots is 65535: the 65536th key evicts the first.
  Cache big(70000, nullptr, nullptr, nullptr, nullptr, 0);
  for (uintptr_t k = 100; k < 100 + 65536; ++k) {
    ASSERT_NE(big.put(hash_word(k), hash_word(k), 0), 0);
  }
  EXPECT_EQ(big.get(hash_word(100), nullptr), nullptr);
  EXPECT_EQ(big.get(hash_word(101), nullptr), hash_word(101));
  EXPECT_EQ(big.get(hash_word(100 + 65535), nullptr), hash_word(100 + 65535));
}

// An LRU model on the test clock: front is the most recently used.
struct ModelEntry {
  std::string key;
  char *key_word;
  char *value;
  time_t expiry;
};

TEST_F(CacheTest, AgreesWithAnLruModelOverRandomOperations) {
  for (int ttl_default : {0, 3}) {
    SCOPED_TRACE(ttl_default);
    std::mt19937 rng(5 + ttl_default);
    const int slots = 5;
    Cache *c = make(slots, ttl_default);
    std::list<ModelEntry> model;
    auto find = [&](const std::string &k) {
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->key == k) {
          return it;
        }
      }
      return model.end();
    };
    size_t expected_log = 0;
    for (int step = 0; step < 5000; ++step) {
      std::string k = "k" + std::to_string(rng() % 9);
      int op = static_cast<int>(rng() % 10);
      auto it = find(k);
      if (op < 4) {
        int ttl = static_cast<int>(rng() % 4);
        // A ttl of 0 takes the cache default. The model only checks expiry when the default is
        // above 0, so with a default of 0 it expects no entry to expire, even one put with its own
        // ttl.
        time_t expiry = g_fake_now + (ttl > 0 ? ttl : ttl_default);
        if (it != model.end()) {
          // Replace: sometimes with the held words themselves.
          bool same_key = rng() % 3 == 0;
          bool same_value = rng() % 3 == 0;
          char *kw = same_key ? it->key_word : dup(k.c_str());
          char *vw = same_value ? it->value : dup(("v" + std::to_string(step)).c_str());
          ASSERT_NE(c->put(kw, vw, ttl), 0);
          // Each word not reused frees the old one it replaces, one log line each.
          expected_log += !same_key + !same_value;
          model.erase(it);
          model.push_front({k, kw, vw, expiry});
        } else {
          // A new key in a full cache drops the model's back, its least recently used entry,
          // whether or not that entry has expired, freeing two words.
          if (static_cast<int>(model.size()) == slots) {
            model.pop_back();
            expected_log += 2;
          }
          char *kw = dup(k.c_str());
          char *vw = dup(("v" + std::to_string(step)).c_str());
          ASSERT_NE(c->put(kw, vw, ttl), 0);
          model.push_front({k, kw, vw, expiry});
        }
      } else if (op < 8) {
        int left = -99;
        void *v = c->get(k.c_str(), &left);
        if (it == model.end()) {
          ASSERT_EQ(v, nullptr);
        } else if (ttl_default > 0 && it->expiry < g_fake_now) {
          ASSERT_EQ(v, nullptr);
          model.erase(it);
          expected_log += 2;
        } else {
          ASSERT_EQ(v, it->value);
          ASSERT_EQ(left, ttl_default > 0 ? static_cast<int>(it->expiry - g_fake_now) : -1);
          // A successful get makes the entry the most recently used one, so the model moves it to
          // the front.
          model.splice(model.begin(), model, it);
        }
      } else if (op < 9) {
        if (it != model.end()) {
          ASSERT_EQ(c->remove(k.c_str()), 1);
          model.erase(it);
          expected_log += 2;
        }
      } else {
        // The clock advances by 0, 1 or 2 seconds.
        g_fake_now += static_cast<time_t>(rng() % 3);
      }
      ASSERT_EQ(log_.size(), expected_log);
      // Each entry holds exactly two live words, its key and its value.
      ASSERT_EQ(live_.size(), 2 * model.size());
    }
    delete c;
    // Deleting the cache frees the remaining entries, adding two log lines per entry.
    EXPECT_EQ(log_.size(), expected_log + 2 * model.size());
    log_.clear();
  }
}

}  // namespace
