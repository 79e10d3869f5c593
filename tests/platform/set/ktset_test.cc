// The set library's atoms, nodes, scopes, copies and locks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"
#include "tests/platform/set/ktset_tree.h"

namespace {

// alive tells whether an atom of |text| still exists, that is whether
// anything still holds a name of that text.
bool Alive(const char *text) {
  KtAtom atom;
  return KtAtom::find(text, &atom);
}

TEST(KtAtomTest, InternsAndFreesWithTheLastReference) {
  {
    KtAtom a("atom-test-one");
    KtAtom b("atom-test-one");
    KtAtom c("atom-test-two");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.entry(), b.entry());
    EXPECT_NE(a, c);
    EXPECT_STREQ(a.text(), "atom-test-one");
    EXPECT_TRUE(Alive("atom-test-one"));
  }
  EXPECT_FALSE(Alive("atom-test-one"));
  EXPECT_FALSE(Alive("atom-test-two"));

  KtAtom null_atom;
  KtAtom empty("");
  EXPECT_TRUE(null_atom.is_null());
  EXPECT_FALSE(empty.is_null());
  EXPECT_NE(null_atom, empty);
  EXPECT_STREQ(null_atom.text(), "");
  EXPECT_STREQ(empty.text(), "");
  EXPECT_EQ(KtAtom(nullptr), null_atom);
}

// Tens of thousands of names made and dropped in a scrambled order, so that
// the table grows and entries leave from the middle of runs of colliding
// names: every live name is still found as the same atom, no dropped one is.
TEST(KtAtomTest, ManyNamesComeAndGo) {
  constexpr int kNames = 40000;
  std::vector<std::string> texts;
  std::vector<KtAtom> atoms(kNames);
  for (int i = 0; i < kNames; ++i) {
    texts.push_back("churn-" + std::to_string(i * 7919 % 100003));
    atoms[i] = KtAtom(texts[i].c_str());
  }
  auto check = [&](int round) {
    int wrong = 0;
    for (int i = 0; i < kNames; ++i) {
      KtAtom found;
      bool present = KtAtom::find(texts[i].c_str(), &found);
      wrong += atoms[i].is_null() ? present : (!present || found != atoms[i]);
    }
    EXPECT_EQ(wrong, 0) << "round " << round;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < kNames; i += 2 + round) {
      atoms[i] = atoms[i].is_null() ? KtAtom(texts[i].c_str()) : KtAtom();
    }
    check(round);
  }
  atoms.clear();
  for (const std::string &text : texts) {
    ASSERT_FALSE(Alive(text.c_str())) << text;
  }
}

// Names are compared and hashed a word at a time with overlapping loads:
// for every length, a difference at any one position is seen, and equal
// names hash alike wherever they lie in memory.
TEST(KtAtomTest, WordWiseCompareSeesEveryByte) {
  const std::string base = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  for (size_t len = 0; len <= base.size(); ++len) {
    SCOPED_TRACE(len);
    std::string a = base.substr(0, len);
    std::string shifted = "#" + a;  // the same bytes at another alignment
    EXPECT_TRUE(zaric::same_name(a.data(), shifted.data() + 1, len));
    EXPECT_EQ(zaric::name_hash(a.data(), len), zaric::name_hash(shifted.data() + 1, len));
    int missed = 0;
    for (size_t i = 0; i < len; ++i) {
      std::string b = a;
      b[i] ^= 0x20;
      missed += zaric::same_name(a.data(), b.data(), len);
    }
    EXPECT_EQ(missed, 0);
  }
}

// Threads intern and drop the same names while another holds the set lock
// now and then: the counts and the table must stay consistent, so that every
// name is gone at the end.
TEST(KtAtomTest, ConcurrentThreadsKeepCountsConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        bool locked = (i % 97) == 0 && ktset_lock() == 0;
        std::string name = "conc-" + std::to_string((i * 7 + t) % 50);
        KtAtom a(name.c_str());
        KtAtom b(a);
        KtSet *node = ktobj_new(name.c_str());
        ktobj_put(node, "x", name.c_str());
        ktobj_free(node);
        if (locked) {
          ktset_unlock();
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(Alive(("conc-" + std::to_string(i)).c_str())) << i;
  }
}

TEST(KtSetLockTest, NestsAndRefusesAnUnlockWithoutLock) {
  EXPECT_EQ(ktset_unlock(), -1);
  EXPECT_EQ(ktatom_unlock(), -1);
  ASSERT_EQ(ktset_lock(), 0);
  ASSERT_EQ(ktset_lock(), 0);
  EXPECT_EQ(ktset_unlock(), 0);
  EXPECT_EQ(ktset_unlock(), 0);
  EXPECT_EQ(ktset_unlock(), -1);

  // Another thread cannot release this thread's lock.
  ASSERT_EQ(ktset_lock(), 0);
  int other = 0;
  std::thread([&other] { other = ktset_unlock(); }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(ktset_unlock(), 0);
}

TEST(KtObjTest, NamesAndValues) {
  KtSet *node = ktobj_new("n");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->refs(), 0);
  ktobj_put(node, nullptr, "renamed");
  EXPECT_STREQ(ktobj_name(node), "renamed");
  EXPECT_STREQ(ktobj_get(node, nullptr), "renamed");
  EXPECT_EQ(ktobj_name(nullptr), nullptr);

  EXPECT_STREQ(ktobj_get(node, "missing"), "");
  ktobj_put(node, "port", "7");
  ktobj_put(node, "host", "h");
  ktobj_put(node, "port", "8");  // replaces the first, does not append
  EXPECT_EQ(node->count(), 2);
  EXPECT_STREQ(ktobj_get(node, "port"), "8");
  ktobj_put(node, "none", nullptr);
  EXPECT_TRUE(node->lookup(KtAtom("none"))->name().is_null());
  EXPECT_STREQ(ktobj_get(node, "none"), "");
  ktobj_free(node);
}

TEST(KtObjTest, ChildrenAndTheirCounts) {
  KtSet *node = ktobj_new("n");
  KtSet *child = ktobj_new("child-counts");
  EXPECT_EQ(ktobj_addobj(node, child), 1);
  EXPECT_EQ(ktobj_addobj(node, child), 1);
  EXPECT_EQ(node->count(), 2);
  EXPECT_EQ(child->refs(), 2);
  ktobj_remove(node, "");
  EXPECT_EQ(node->count(), 1);
  EXPECT_EQ(child->refs(), 1);

  KtSet *same_name = ktobj_new("child-counts");
  EXPECT_EQ(ktobj_add_unique(node, same_name), 0);  // replaces |child|
  EXPECT_EQ(node->count(), 1);
  EXPECT_EQ(node->nth(0), same_name);
  EXPECT_EQ(ktobj_add_unique(node, ktobj_new("other")), 1);
  EXPECT_EQ(node->count(), 2);

  // A stored node that is replaced goes at the replacement.
  ktobj_putobj(node, "slot", ktobj_new("replaced-child"));
  EXPECT_TRUE(Alive("replaced-child"));
  ktobj_putobj(node, "slot", ktobj_new("new-child"));
  EXPECT_FALSE(Alive("replaced-child"));
  ktobj_putobj(node, "slot", nullptr);  // changes nothing
  EXPECT_STREQ(ktobj_name(ktobj_getobj(node, "slot", 0)), "new-child");

  KtSet *created = ktobj_getobj(node, "made", 1);
  ASSERT_NE(created, nullptr);
  EXPECT_STREQ(ktobj_name(created), "");
  EXPECT_EQ(ktobj_getobj(node, "made", 1), created);
  EXPECT_EQ(ktobj_getobj(node, "never", 0), nullptr);
  EXPECT_EQ(ktobj_getobj(nullptr, "made", 1), nullptr);

  KtSet **all = ktobj_getobj_list(node, nullptr);
  ASSERT_NE(all, nullptr);
  int n = 0;
  while (all[n] != nullptr) {
    ++n;
  }
  EXPECT_EQ(n, node->count());
  free(all);
  KtSet **made = ktobj_getobj_list(node, "made");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made[0], created);
  EXPECT_EQ(made[1], nullptr);
  free(made);
  EXPECT_EQ(ktobj_getobj_list(nullptr, nullptr), nullptr);

  ktobj_free(node);
  EXPECT_FALSE(Alive("new-child"));
}

TEST(KtObjTest, FreeDestroysUnheldNodesAndIgnoresSmallHandles) {
  KtSet *node = ktobj_new("free-me");
  ktobj_put(node, "kid", "free-me-kid");
  ktobj_free(node);
  EXPECT_FALSE(Alive("free-me"));
  EXPECT_FALSE(Alive("free-me-kid"));
  for (uintptr_t h = 1; h < 10; ++h) {
    ktset_unref(reinterpret_cast<KtSet *>(h));
    ktset_ref(reinterpret_cast<KtSet *>(h));
  }
  ktset_unref(nullptr);
}

// A chain far deeper than any form allows is destroyed without recursion.
TEST(KtObjTest, DestroysALongChain) {
  KtSet *top = ktobj_new("chain-top");
  KtSet *node = top;
  for (int i = 0; i < 200000; ++i) {
    KtSet *next = ktobj_new("chain-link");
    node->add(KtAtom("n"), next);
    node = next;
  }
  ktobj_free(top);
  EXPECT_FALSE(Alive("chain-link"));
}

TEST(KtObjTest, HexBuffers) {
  KtSet *node = ktobj_new("n");
  ktobj_put(node, "h", "abcdef");
  EXPECT_EQ(ktobj_get_buf_len(node, "h"), 4);
  unsigned char buf[4] = {0, 0, 0, 0};
  EXPECT_EQ(ktobj_get_buf(node, "h", buf, 2), 2);
  EXPECT_EQ(buf[0], 0xcd);  // the first digit pair is the last byte
  EXPECT_EQ(buf[1], 0xab);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(ktobj_get_buf_len(node, "missing"), -1);
  EXPECT_EQ(ktobj_get_buf(node, "missing", buf, 4), -1);

  const unsigned char bytes[] = {0x01, 0xab, 0x00};
  ktobj_put_buf(node, "b", bytes, 3);
  EXPECT_STREQ(ktobj_get(node, "b"), "00ab01");
  unsigned char back[3];
  EXPECT_EQ(ktobj_get_buf(node, "b", back, 3), 3);
  EXPECT_EQ(std::vector<unsigned char>(back, back + 3),
            std::vector<unsigned char>(bytes, bytes + 3));
  ktobj_free(node);
}

TEST(KtObjTest, TypedValues) {
  KtSet *node = ktobj_new("n");
  EXPECT_EQ(ktobj_put_ptr(node, "p0", nullptr), node);
  EXPECT_STREQ(ktobj_get(node, "p0"), "0x00000000");
  ktobj_put_ptr(node, "p1", reinterpret_cast<void *>(0xbeef));
  EXPECT_STREQ(ktobj_get(node, "p1"), "0x0000BEEF");
  EXPECT_EQ(ktobj_put_int(node, "i", -5), node);
  EXPECT_STREQ(ktobj_get(node, "i"), "-5");
  EXPECT_EQ(ktobj_put_typed(node, "s", 48, "text"), node);
  EXPECT_STREQ(ktobj_get(node, "s"), "text");
  EXPECT_EQ(ktobj_put_typed(node, "s", 48, nullptr), nullptr);
  EXPECT_EQ(ktobj_put_typed(node, "s", 99, "x"), nullptr);

  KtSet *source = ktobj_new("src");
  ktobj_put(source, "k", "v");
  EXPECT_EQ(ktobj_put_typed(node, "obj", 32, source), node);
  KtSet *stored = ktobj_getobj(node, "obj", 0);
  EXPECT_NE(stored, source);  // a copy is stored
  EXPECT_STREQ(ktobj_get(stored, "k"), "v");
  EXPECT_EQ(source->refs(), 0);
  ktobj_free(source);
  ktobj_free(node);
}

TEST(KtObjTest, IntegersConvertWithin32Bits) {
  struct Row {
    const char *text;
    int as_int;
    unsigned as_uint;
  };
  const Row rows[] = {
      {"12", 12, 12u},
      {"0x10", 16, 16u},
      {"010", 8, 8u},
      {"-1", -1, 0xFFFFFFFFu},
      {"2147483648", INT_MAX, 2147483648u},
      {"99999999999", INT_MAX, 0xFFFFFFFFu},
      {"-99999999999", INT_MIN, 0xFFFFFFFFu},
      {"-2147483648", INT_MIN, 2147483648u},
      {"4294967296", INT_MAX, 0xFFFFFFFFu},
      {"-4294967295", INT_MIN, 1u},
      {"zz", 0, 0u},
  };
  KtSet *node = ktobj_new("n");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    ktobj_put(node, "v", row.text);
    int i = 777;
    unsigned u = 777;
    EXPECT_EQ(ktobj_get_int(node, "v", &i), 1);
    EXPECT_EQ(i, row.as_int);
    EXPECT_EQ(ktobj_get_uint(node, "v", &u), 1);
    EXPECT_EQ(u, row.as_uint);
  }
  int i = 777;
  unsigned u = 777;
  ktobj_put(node, "empty", "");
  EXPECT_EQ(ktobj_get_int(node, "empty", &i), 0);
  EXPECT_EQ(ktobj_get_int(node, "missing", &i), 0);
  EXPECT_EQ(i, 777);
  EXPECT_EQ(ktobj_get_int(node, "v", nullptr), 0);
  EXPECT_EQ(ktobj_get_int(nullptr, "v", &i), 0);
  // A NULL name: the node's own name for the signed getter, the null atom for
  // the unsigned one.
  ktobj_put(node, nullptr, "42");
  EXPECT_EQ(ktobj_get_int(node, nullptr, &i), 1);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(ktobj_get_uint(node, nullptr, &u), 0);
  node->put(KtAtom(), ktobj_new("43"));
  EXPECT_EQ(ktobj_get_uint(node, nullptr, &u), 1);
  EXPECT_EQ(u, 43u);
  ktobj_free(node);
}

TEST(KtSetIterTest, FiltersByNameAndValue) {
  KtSet *node = ktobj_new("n");
  KtSet *a = ktobj_new("a");
  ktobj_put(a, "tag", "1");
  KtSet *b = ktobj_new("b");
  KtSet *c = ktobj_new("c");
  ktobj_put(c, "tag", "2");
  node->add(KtAtom("x"), a);
  node->add(KtAtom("y"), b);
  node->add(KtAtom("x"), c);

  KtSetIter by_name(node, KtAtom("x"));
  EXPECT_EQ(by_name.next(), a);
  EXPECT_STREQ(by_name.name().text(), "x");
  EXPECT_EQ(by_name.next(), c);
  EXPECT_EQ(by_name.next(), nullptr);

  KtSetIter by_value(node, KtAtom(), KtAtom("tag"));
  EXPECT_EQ(by_value.next(), a);
  EXPECT_EQ(by_value.next(), c);
  EXPECT_EQ(by_value.next(), nullptr);

  KtSetIter all(node);
  int n = 0;
  while (all.next() != nullptr) {
    ++n;
  }
  EXPECT_EQ(n, 3);
  ktobj_free(node);
}

TEST(KtSetCopyTest, DeepSplitsSharedChildrenAndShallowShares) {
  KtSet *node = ktobj_new("n");
  KtSet *child = ktobj_new("c");
  ktobj_put(child, "k", "v");
  node->add(KtAtom("x"), child);
  node->add(KtAtom("y"), child);

  KtSet *deep = ktobj_deep_copy(node);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->refs(), 0);
  EXPECT_NE(deep->nth(0), deep->nth(1));
  EXPECT_NE(deep->nth(0), child);
  EXPECT_STREQ(ktobj_get(deep->nth(1), "k"), "v");
  EXPECT_EQ(child->refs(), 2);

  KtSet *shallow = ktobj_shallow_copy(node);
  ASSERT_NE(shallow, nullptr);
  EXPECT_EQ(shallow->nth(0), child);
  EXPECT_EQ(shallow->nth(1), child);
  EXPECT_EQ(child->refs(), 4);

  // Depth 1: the children are new, their values shared.
  KtSet *one = ktset_copy(node, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one->nth(0), child);
  EXPECT_EQ(one->nth(0)->nth(0), child->nth(0));

  ktobj_free(deep);
  ktobj_free(shallow);
  ktobj_free(one);
  EXPECT_EQ(child->refs(), 2);
  ktobj_free(node);
}

// A tree that contains itself fails the copy instead of recursing until the
// stack overflows; a shallow copy only shares and succeeds.
TEST(KtSetCopyTest, TreeThatContainsItselfFailsCleanly) {
  KtSet *node = ktobj_new("loop");
  KtSet *inner = ktobj_new("inner");
  node->add(KtAtom("down"), inner);
  inner->add(KtAtom("up"), node);
  EXPECT_EQ(ktobj_deep_copy(node), nullptr);
  EXPECT_EQ(ktset_copy(node, 5), nullptr);
  KtSet *shallow = ktobj_shallow_copy(node);
  ASSERT_NE(shallow, nullptr);
  EXPECT_EQ(shallow->nth(0), inner);
  ktobj_free(shallow);
  // Break the cycle so that the nodes can go.
  ktset_ref(node);
  inner->remove(KtAtom("up"));
  ktobj_free(node);
}

TEST(KtScopeTest, DepthLimitAndBounds) {
  KtScope scope(nullptr);
  ASSERT_TRUE(scope.ok());
  KtSet *node = ktobj_new("s");
  for (int i = 1; i <= 63; ++i) {
    ASSERT_EQ(scope.push(node), i);
  }
  EXPECT_EQ(scope.push(node), -1);
  EXPECT_EQ(scope.current(), nullptr);  // depth 64 has no slot
  EXPECT_EQ(scope.define(node, node), -1);
  EXPECT_EQ(scope.pop(), 63);
  EXPECT_EQ(scope.current(), node);
  while (scope.depth() >= 0) {
    scope.pop();
  }
  EXPECT_EQ(scope.pop(), -1);
  EXPECT_EQ(scope.current(), nullptr);
  EXPECT_EQ(scope.define(node, node), -1);
  EXPECT_EQ(scope.lookup(node), nullptr);
  ktobj_free(node);
}

TEST(KtScopeTest, DefinitionsLiveUntilTheirScopeIsLeft) {
  KtSet *root = ktobj_new("root");
  KtSet *a = ktobj_new("a");
  KtSet *b = ktobj_new("b");
  static const int key = 0;
  KtScope scope(root);
  EXPECT_EQ(scope.current(), root);
  EXPECT_EQ(scope.define(&key, a), 0);
  EXPECT_EQ(scope.push(a), 1);
  EXPECT_EQ(scope.lookup(&key), a);  // visible inside nested scopes
  EXPECT_EQ(scope.define(&key, b), 1);
  EXPECT_EQ(scope.lookup(&key), b);  // the newest wins
  EXPECT_EQ(scope.pop(), 0);
  EXPECT_EQ(scope.lookup(&key), a);  // the older one again
  EXPECT_EQ(scope.push(b), 1);
  EXPECT_EQ(scope.define(&key, b), 1);
  EXPECT_EQ(scope.pop(), 0);
  EXPECT_EQ(scope.push(b), 1);  // the same depth entered again
  EXPECT_EQ(scope.lookup(&key), a);
  ktobj_free(root);
  ktobj_free(a);
  ktobj_free(b);
}

// A scope's table starts small: the definitions must all be found again
// after it has grown under them, at each depth.
TEST(KtScopeTest, ManyDefinitionsOutliveTheTableGrowing) {
  KtSet *root = ktobj_new("root");
  KtSet *a = ktobj_new("a");
  KtSet *b = ktobj_new("b");
  static int keys[5000];
  KtScope scope(root);
  ASSERT_TRUE(scope.ok());
  for (int &key : keys) {
    ASSERT_EQ(scope.define(&key, a), 0);
  }
  ASSERT_EQ(scope.push(b), 1);
  for (size_t i = 0; i < std::size(keys); i += 2) {
    ASSERT_EQ(scope.define(&keys[i], b), 1);
  }
  int wrong = 0;
  for (size_t i = 0; i < std::size(keys); ++i) {
    wrong += scope.lookup(&keys[i]) != (i % 2 == 0 ? b : a) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(scope.pop(), 0);
  for (int &key : keys) {
    wrong += scope.lookup(&key) != a ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  ktobj_free(root);
  ktobj_free(a);
  ktobj_free(b);
}

// The order in which equal keys leave the heap shapes the code; the binary
// form's reproducible encodings rest on it.
TEST(KtHeapTest, TieBreaksAndCapacity) {
  KtHeap heap(3);
  ASSERT_TRUE(heap.ok());
  EXPECT_EQ(heap.insert(1, 10), 1);
  EXPECT_EQ(heap.insert(1, 11), 1);
  EXPECT_EQ(heap.insert(1, 12), 1);
  EXPECT_EQ(heap.insert(0, 13), -1);
  int32_t key;
  uint32_t value;
  std::vector<uint32_t> order;
  while (heap.extract_min(&key, &value) == 1) {
    order.push_back(value);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 12, 11}));

  KtHeap sorted(6);
  for (int32_t k : {5, 3, 9, 1, 3, 7}) {
    sorted.insert(k, static_cast<uint32_t>(k));
  }
  std::vector<int32_t> keys;
  while (sorted.extract_min(&key, &value) == 1) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 3, 3, 5, 7, 9}));
}

}  // namespace
