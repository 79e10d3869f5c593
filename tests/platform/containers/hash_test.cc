#include "platform/containers/hash.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/herror.h"

namespace {

using zaric::hash_word;
using zaric::hash_word_value;

// Destructors that free what they are given and log it, so tests see both
// the order and the count, and ASan sees any use after the free.
struct DestrLog {
  std::vector<std::string> calls;  // "v:<text>" or "k:<text>"
  std::set<void *> freed;
};
DestrLog *g_log = nullptr;

void FreeValue(void *p) {
  g_log->calls.push_back(std::string("v:") + static_cast<char *>(p));
  g_log->freed.insert(p);
  free(p);
}
void FreeKey(void *p) {
  g_log->calls.push_back(std::string("k:") + static_cast<char *>(p));
  g_log->freed.insert(p);
  free(p);
}

// Word destructors only count: the words are not objects.
std::vector<uintptr_t> *g_words = nullptr;
void CountWord(void *p) {
  g_words->push_back(hash_word_value(p));
}

class HashDestructors : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }
  HashTable *string_table() {
    return hash_create(8, hash_str_hash, hash_str_cmp, FreeValue, FreeKey, nullptr, __FILE__,
                       __LINE__);
  }
  DestrLog log_;
};

TEST(Hash, BucketCountIsThePowerOfTwoNotBelowTheSize) {
  const struct {
    int size;
    int buckets;
  } cases[] = {{0, 1024}, {1, 1}, {2, 2}, {3, 4}, {100, 128}, {1024, 1024}, {1025, 2048}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    HashTable *t = hash_create_plain(c.size, nullptr, nullptr, nullptr, __FILE__, __LINE__);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hash_size(t), c.buckets);
    EXPECT_EQ(hash_initial_size(t), c.buckets);
    EXPECT_EQ(hash_count(t), 0);
    hash_destroy(t);
  }
  EXPECT_EQ(hash_create_base(-1, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(hash_create_base(INT_MAX, nullptr, nullptr, nullptr), nullptr);
}

TEST(Hash, KeyKindHashes) {
  EXPECT_EQ(hash_str_hash("ab"), 3214u);
  EXPECT_EQ(hash_str_hash(""), 0u);
  // Characters are signed: 0xff adds -1.
  EXPECT_EQ(hash_str_hash("\xff"), 0xffffffffu);
  EXPECT_EQ(hash_str_hash("a\x80z"), 0x1756fu);
  EXPECT_EQ(hash_str_hash("hello world"), 0xf8da9011u);

  const uint8_t two[] = {1, 2};
  const uint8_t ones[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(hash_byte_hash(two, hash_word(2)), 258u);
  EXPECT_EQ(hash_byte_hash(ones, hash_word(5)), 0xffff02fcu);
  EXPECT_EQ(hash_byte_hash("abcdefgh", hash_word(8)), 0x262b525du);

  EXPECT_EQ(hash_str_cmp("abc", "abc"), 0);
  EXPECT_NE(hash_str_cmp("abc", "abd"), 0);
  EXPECT_EQ(hash_byte_cmp("abcX", "abcY", hash_word(3)), 0);
  EXPECT_NE(hash_byte_cmp("abcX", "abcY", hash_word(4)), 0);
}

TEST(Hash, InsertLookupDeleteForEveryKeyKind) {
  // Strings: equal texts at different addresses are the same key.
  HashTable *s = hash_create_plain(4, hash_str_hash, hash_str_cmp, nullptr, __FILE__, __LINE__);
  char a1[] = "alpha", a2[] = "alpha", b[] = "beta";
  EXPECT_EQ(hash_insert(s, a1, hash_word(100)), 1);
  EXPECT_EQ(hash_insert(s, b, hash_word(200)), 2);
  EXPECT_EQ(hash_insert(s, a2, hash_word(101)), 1) << "replacing returns 1";
  EXPECT_EQ(hash_count(s), 2);
  EXPECT_EQ(hash_lookup(s, "alpha"), hash_word(101));
  EXPECT_EQ(hash_lookup(s, "gamma"), nullptr);
  EXPECT_EQ(hash_delete(s, "alpha"), hash_word(101));
  EXPECT_EQ(hash_delete(s, "alpha"), nullptr);
  EXPECT_EQ(hash_count(s), 1);
  hash_destroy(s);

  // Byte strings of a fixed length: bytes after the length do not count.
  HashTable *y =
      hash_create_plain(4, hash_byte_hash, hash_byte_cmp, hash_word(3), __FILE__, __LINE__);
  EXPECT_EQ(hash_insert(y, const_cast<char *>("xyz1"), hash_word(1000)), 1);
  EXPECT_EQ(hash_lookup(y, "xyz2"), hash_word(1000));
  EXPECT_EQ(hash_lookup(y, "xyw1"), nullptr);
  hash_destroy(y);

  // Words, extreme ones included (the word rule must not overflow), through
  // both spellings of the identity functions.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    HashTable *w = named ? hash_create_plain(16, hash_identity, hash_ptr_cmp, nullptr, nullptr, 0)
                         : hash_create_plain(16, nullptr, nullptr, nullptr, nullptr, 0);
    const uintptr_t keys[] = {0,
                              1,
                              5 | (1u << 30),
                              static_cast<uintptr_t>(INTPTR_MAX),
                              static_cast<uintptr_t>(INTPTR_MIN),
                              UINTPTR_MAX,
                              UINTPTR_MAX - 0xffff};
    int n = 0;
    for (uintptr_t k : keys) {
      EXPECT_EQ(hash_insert(w, hash_word(k), hash_word(k ^ 0x55)), ++n);
    }
    for (uintptr_t k : keys) {
      EXPECT_EQ(hash_lookup(w, hash_word(k)), hash_word(k ^ 0x55));
    }
    EXPECT_EQ(hash_lookup(w, hash_word(2)), nullptr);
    hash_destroy(w);
  }
}

TEST_F(HashDestructors, DeleteDestroysOnlyWithTheFlag) {
  HashTable *t = string_table();
  char *k1 = strdup("k1");
  hash_insert(t, k1, strdup("v1"));
  hash_insert(t, strdup("k2"), strdup("v2"));
  hash_insert(t, strdup("k3"), strdup("v3"));

  // Flag clear: delete hands key and value back and destroys nothing.
  char *v1 = static_cast<char *>(hash_delete(t, "k1"));
  EXPECT_STREQ(v1, "v1");
  EXPECT_TRUE(log_.calls.empty());
  free(v1);
  free(k1);

  // Flag set: value first, then key.
  hash_set_free_on_delete(t);
  EXPECT_NE(hash_delete(t, "k2"), nullptr);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"v:v2", "k:k2"}));

  // hash_destroy destroys what is left, whatever the flag.
  hash_clear_free_on_delete(t);
  log_.calls.clear();
  hash_destroy(t);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"v:v3", "k:k3"}));
}

TEST_F(HashDestructors, ReplaceUnderTheFlagSparesWordsStoredAgain) {
  HashTable *t = string_table();
  hash_set_free_on_delete(t);
  char *key = strdup("key");
  char *value = strdup("one");
  hash_insert(t, key, value);

  // The same key and value again: nothing may be destroyed (ASan would see
  // the table read freed memory below).
  EXPECT_EQ(hash_insert(t, key, value), 1);
  EXPECT_TRUE(log_.calls.empty());

  // Same key, new value: only the old value goes.
  char *value2 = strdup("two");
  EXPECT_EQ(hash_insert(t, key, value2), 1);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"v:one"}));

  // Equal key at another address, same value: only the old key goes.
  log_.calls.clear();
  char *key2 = strdup("key");
  EXPECT_EQ(hash_insert(t, key2, value2), 1);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"k:key"}));
  EXPECT_STREQ(static_cast<char *>(hash_lookup(t, "key")), "two");

  // Everything new: value then key.
  log_.calls.clear();
  hash_insert(t, strdup("key"), strdup("three"));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"v:two", "k:key"}));
  log_.calls.clear();
  hash_destroy(t);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"v:three", "k:key"}));
}

TEST(Hash, SmallWordsNeverReachADestructor) {
  std::vector<uintptr_t> words;
  g_words = &words;
  HashTable *t = hash_create(8, nullptr, nullptr, CountWord, CountWord, nullptr, nullptr, 0);
  hash_set_free_on_delete(t);
  hash_insert(t, hash_word(0), hash_word(16));   // neither is passed
  hash_insert(t, hash_word(16), hash_word(17));  // only the value
  hash_insert(t, hash_word(17), hash_word(1));   // only the key
  hash_delete(t, hash_word(0));
  hash_delete(t, hash_word(16));
  EXPECT_EQ(words, (std::vector<uintptr_t>{17}));
  hash_destroy(t);
  EXPECT_EQ(words, (std::vector<uintptr_t>{17, 17}));
  g_words = nullptr;
}

TEST(Hash, LookupRefStaysValidAcrossInsertsDeletesAndResizes) {
  HashTable *t = hash_create_plain(4, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  HashResizeMode grow = {1 << 16, 1, 3, 2, 2, nullptr};
  ASSERT_EQ(hash_set_resize_mode(t, &grow), 0);
  hash_insert(t, hash_word(1000), hash_word(1));
  void **ref = hash_lookup_ref(t, hash_word(1000));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(hash_lookup_ref(t, hash_word(999)), nullptr);
  for (uintptr_t k = 0; k < 5000; ++k) {
    if (k != 1000) {
      hash_insert(t, hash_word(k), hash_word(k));
    }
  }
  EXPECT_GT(hash_size(t), 4) << "the table grew";
  for (uintptr_t k = 0; k < 5000; k += 2) {
    if (k != 1000) {
      hash_delete(t, hash_word(k));
    }
  }
  EXPECT_EQ(hash_lookup_ref(t, hash_word(1000)), ref);
  *ref = hash_word(42);
  EXPECT_EQ(hash_lookup(t, hash_word(1000)), hash_word(42));
  EXPECT_EQ(hash_count(t), 2501);
  for (uintptr_t k = 1; k < 5000; k += 2) {
    ASSERT_EQ(hash_lookup(t, hash_word(k)), hash_word(k));
  }
  hash_destroy(t);
}

// Collects the debug lines of the resize code.
std::vector<std::string> *g_lines = nullptr;
int CollectLine(const char *text, void *) {
  g_lines->push_back(text);
  return 0;
}

class HashResize : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    saved_debug_ = dodebugprt;
    dodebugprt = 1;
    herror_set_output_func(CollectLine, nullptr);
  }
  void TearDown() override {
    herror_set_output_func(nullptr, nullptr);
    dodebugprt = saved_debug_;
    g_lines = nullptr;
  }
  bool printed(const std::string &text) const {
    for (const std::string &line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> lines_;
  int saved_debug_ = 0;
};

TEST_F(HashResize, InvalidModesAreRefusedWithTheirMessage) {
  HashTable *t = hash_create_plain(64, nullptr, nullptr, nullptr, nullptr, 0);
  const struct {
    HashResizeMode mode;
    const char *message;
  } cases[] = {
      {{1024, 2, 1, 2, 2, nullptr}, "HashResizeMode_verify_method: Illegal resize method (2)"},
      {{1024, 1, 1, 9, 2, nullptr},
       "HashResizeMode_verify_value: Illegal factor value (9) should be 2..8"},
      {{1024, 1, 1, 2, 1, nullptr},
       "HashResizeMode_verify_trigger_ratio: Illegal trigger value (1) should be 2..8"},
      {{1024, 1, 4, 2, 2, nullptr},
       "HashResizeMode_verify_direction: Illegal resize direction (4)"},
      {{32, 1, 1, 2, 2, nullptr},
       "HashResizeMode_verify_max_size: Max size (32) is lower than current hash size (64)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    lines_.clear();
    EXPECT_EQ(hash_set_resize_mode(t, &c.mode), -1);
    EXPECT_TRUE(printed(c.message));
  }
  lines_.clear();
  EXPECT_EQ(hash_set_resize_mode(t, nullptr), -1);
  EXPECT_TRUE(printed("HashResizeMode_verify_params: NULL resize-mode pointer"));

  // A table that was never given a mode cannot resize.
  lines_.clear();
  EXPECT_EQ(hash_resize(t), -1);
  EXPECT_TRUE(printed("hash_do_resize: Illegal resize parameters"));
  hash_destroy(t);
}

TEST_F(HashResize, GrowsAndShrinksByTheRules) {
  std::vector<HashTable *> called;
  struct Seen {
    static void cb(HashTable *table, void *user) {
      static_cast<std::vector<HashTable *> *>(user)->push_back(table);
    }
  };
  HashTable *t = hash_create_plain(4, nullptr, nullptr, &called, nullptr, 0);
  HashResizeMode both = {64, 1, 3, 4, 2, Seen::cb};
  ASSERT_EQ(hash_set_resize_mode(t, &both), 0);
  // Grows when the count reaches size x trigger ratio (8), by the factor.
  for (uintptr_t k = 100; k < 107; ++k) {
    hash_insert(t, hash_word(k), hash_word(k));
  }
  EXPECT_EQ(hash_size(t), 4);
  hash_insert(t, hash_word(107), hash_word(107));
  EXPECT_EQ(hash_size(t), 16);
  EXPECT_TRUE(printed("hash_do_resize: Resizing hash from 4 to 16 (n_elements=8)"));
  EXPECT_EQ(called, std::vector<HashTable *>{t});
  // Shrinks on a delete that leaves at most size / factor (4), dividing by the
  // trigger ratio.
  for (uintptr_t k = 100; k < 103; ++k) {
    hash_delete(t, hash_word(k));
  }
  EXPECT_EQ(hash_size(t), 16);
  hash_delete(t, hash_word(103));
  EXPECT_EQ(hash_size(t), 8);
  for (uintptr_t k = 104; k < 108; ++k) {
    EXPECT_EQ(hash_lookup(t, hash_word(k)), hash_word(k));
  }
  // Never below the initial size.
  lines_.clear();
  hash_delete(t, hash_word(104));
  hash_delete(t, hash_word(105));
  EXPECT_EQ(hash_size(t), 4);
  hash_delete(t, hash_word(106));
  EXPECT_EQ(hash_size(t), 4);
  EXPECT_EQ(hash_resize(t), -1);
  EXPECT_TRUE(printed("hash_resize_calc_new_size: New size (2) is lower than orig size (4)"));

  // Nor above the maximum.
  for (uintptr_t k = 0; k < 200; ++k) {
    hash_insert(t, hash_word(k), hash_word(k));
  }
  EXPECT_EQ(hash_size(t), 64);
  lines_.clear();
  hash_insert(t, hash_word(1000), hash_word(1));
  EXPECT_TRUE(printed("hash_resize_calc_new_size: New size (256) excceeds size limit (64)"));
  EXPECT_EQ(hash_count(t), 201);
  hash_destroy(t);
}

TEST(Hash, IterationVisitsBucketsThenChains) {
  HashTable *t = hash_create_plain(4, nullptr, nullptr, nullptr, nullptr, 0);
  HashIter *it = hash_iter_create(t);
  EXPECT_EQ(hash_iter_next(it), nullptr);
  EXPECT_TRUE(hash_iter_ended(it));
  free(it);

  // Word keys 1..9 in a table of 4 buckets: bucket k & 3, chains in insertion
  // order.
  for (uintptr_t k = 1; k <= 9; ++k) {
    hash_insert(t, hash_word(k), hash_word(k * 10));
  }
  const std::vector<uintptr_t> order = {4, 8, 1, 5, 9, 2, 6, 3, 7};
  it = hash_iter_create(t);
  std::vector<uintptr_t> values;
  for (void *v; (v = hash_iter_next(it)) != nullptr;) {
    values.push_back(hash_word_value(v) / 10);
  }
  EXPECT_EQ(values, order);
  free(it);

  it = hash_iter_create(t);
  std::vector<uintptr_t> keys;
  for (void *k; (k = hash_iter_next_key(it)) != nullptr;) {
    keys.push_back(hash_word_value(k));
  }
  EXPECT_EQ(keys, order);
  free(it);

  it = hash_iter_create(t);
  keys.clear();
  do {
    ASSERT_FALSE(hash_iter_ended(it));
    keys.push_back(hash_word_value(hash_iter_key(it)));
    EXPECT_EQ(hash_iter_value(it), hash_word(keys.back() * 10));
    EXPECT_EQ(hash_iter_current(it)->key, hash_iter_key(it));
  } while (hash_iter_advance(it));
  EXPECT_EQ(keys, order);
  EXPECT_TRUE(hash_iter_ended(it));
  EXPECT_EQ(hash_iter_current(it), nullptr);
  EXPECT_EQ(hash_iter_key(it), nullptr);
  EXPECT_EQ(hash_iter_advance(it), 0);
  free(it);
  hash_destroy(t);
}

// The entry view and hash_first walk in the iterators' order, and, unlike
// hash_iter_next, do not stop at an entry whose value is NULL.
TEST(Hash, EntryViewWalksInIteratorOrder) {
  auto keys_of = [](const HashTable *table) {
    std::vector<uintptr_t> keys;
    for (HashEntry *e : zaric::hash_entries(table)) {
      keys.push_back(hash_word_value(e->key));
    }
    return keys;
  };
  EXPECT_TRUE(keys_of(nullptr).empty());
  EXPECT_EQ(zaric::hash_first(nullptr), nullptr);

  HashTable *t = hash_create_plain(4, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(keys_of(t).empty());
  EXPECT_EQ(zaric::hash_first(t), nullptr);

  // Only the last bucket in use: the walk reaches it and ends there.
  hash_insert(t, hash_word(3), nullptr);
  hash_insert(t, hash_word(7), hash_word(70));
  EXPECT_EQ(keys_of(t), (std::vector<uintptr_t>{3, 7}));

  for (uintptr_t k : {1, 2, 4, 5, 6, 8, 9}) {
    hash_insert(t, hash_word(k), hash_word(k * 10));
  }
  const std::vector<uintptr_t> order = {4, 8, 1, 5, 9, 2, 6, 3, 7};
  EXPECT_EQ(keys_of(t), order);

  // Draining through hash_first takes the entries in the same order.
  std::vector<uintptr_t> drained;
  for (HashEntry *e = zaric::hash_first(t); e != nullptr; e = zaric::hash_first(t)) {
    drained.push_back(hash_word_value(e->key));
    hash_delete(t, e->key);
  }
  EXPECT_EQ(drained, order);
  EXPECT_EQ(hash_count(t), 0);
  hash_destroy(t);
}

// The three key kinds against std::unordered_map over random operations,
// with the destroy-on-delete flag toggled on the way and the destructor calls
// counted. Keys and values are heap objects the destructors free, so ASan
// sees any word the table destroys twice or keeps after destroying.
struct ModelKind {
  const char *name;
  hash_func_t hash;
  hash_cmp_t cmp;
  void *user;
};

std::set<void *> *g_live = nullptr;
int g_destroyed = 0;
void DestroyTracked(void *p) {
  ASSERT_EQ(g_live->erase(p), 1u) << "destroyed twice or never handed over";
  ++g_destroyed;
  free(p);
}

TEST(Hash, AgreesWithUnorderedMapOverRandomOperations) {
  constexpr int kKeyLen = 6;  // byte keys: 6 bytes, then noise
  const ModelKind kinds[] = {
      {"string", hash_str_hash, hash_str_cmp, nullptr},
      {"bytes", hash_byte_hash, hash_byte_cmp, hash_word(kKeyLen)},
      {"word", nullptr, nullptr, nullptr},
  };
  for (const ModelKind &kind : kinds) {
    SCOPED_TRACE(kind.name);
    const bool words = kind.hash == nullptr;
    std::set<void *> live;
    g_live = &live;
    g_destroyed = 0;
    int expected_destroyed = 0;
    std::mt19937 rng(7);
    // Keys: strings "k<n>", bytes "k<n>" padded to 6 bytes plus a random
    // tail, or the word n + 100 (values > 16 reach the destructor, the word
    // destructor then only counts since it cannot free a word).
    auto make_key = [&](int n) -> void * {
      if (words) {
        return hash_word(static_cast<uintptr_t>(n) + 100);
      }
      char *k = static_cast<char *>(calloc(kKeyLen + 2, 1));
      snprintf(k, kKeyLen + 1, "k%d", n);
      k[kKeyLen] = static_cast<char>(rng());
      live.insert(k);
      return k;
    };
    auto make_value = [&](int n) -> void * {
      if (n % 7 == 0) {
        return hash_word(n % 17);  // small words are never destroyed
      }
      void *v = malloc(8);
      live.insert(v);
      return v;
    };
    auto destroyable = [](void *w) { return hash_word_value(w) > 16; };
    // Words the table hands back (flag clear) become ours again.
    auto give_back = [&](void *w) {
      if (destroyable(w) && live.erase(w) == 1) {
        free(w);
      }
    };

    std::unordered_map<int, std::pair<void *, void *>> model;  // n -> (key, value)
    std::map<int, void **> refs;
    hash_destr_t kdestr = words ? nullptr : DestroyTracked;
    HashTable *t = hash_create(1 + rng() % 8, kind.hash, kind.cmp, DestroyTracked, kdestr,
                               kind.user, __FILE__, __LINE__);
    bool flag = false;
    for (int step = 0; step < 4000; ++step) {
      int n = static_cast<int>(rng() % 40);
      int op = static_cast<int>(rng() % 10);
      auto it = model.find(n);
      if (op < 4) {
        // Insert; a fifth of the replacements store the held words again.
        void *key;
        void *value;
        if (it != model.end() && rng() % 5 == 0) {
          key = it->second.first;
          value = rng() % 2 ? it->second.second : make_value(step);
        } else {
          key = make_key(n);
          value = make_value(step);
        }
        int r = hash_insert(t, key, value);
        if (it == model.end()) {
          ASSERT_EQ(r, static_cast<int>(model.size()) + 1);
          model[n] = {key, value};
          refs[n] = hash_lookup_ref(t, key);
        } else {
          ASSERT_EQ(r, 1);
          auto [old_key, old_value] = it->second;
          if (old_value != value) {
            if (flag) {
              expected_destroyed += destroyable(old_value);
            } else {
              give_back(old_value);
            }
          }
          if (old_key != key && !words) {
            if (flag) {
              ++expected_destroyed;
            } else {
              give_back(old_key);
            }
          }
          it->second = {key, value};
        }
      } else if (op < 6) {
        void *probe = words ? hash_word(static_cast<uintptr_t>(n) + 100) : make_key(n);
        void *r = hash_delete(t, probe);
        if (it == model.end()) {
          ASSERT_EQ(r, nullptr);
        } else {
          ASSERT_EQ(r, it->second.second);
          if (flag) {
            expected_destroyed += destroyable(it->second.second) + !words;
          } else {
            give_back(it->second.second);
            give_back(it->second.first);
          }
          model.erase(it);
          refs.erase(n);
        }
        give_back(probe);
      } else if (op < 9) {
        void *probe = words ? hash_word(static_cast<uintptr_t>(n) + 100) : make_key(n);
        void **ref = hash_lookup_ref(t, probe);
        if (it == model.end()) {
          ASSERT_EQ(ref, nullptr);
        } else {
          ASSERT_EQ(ref, refs[n]) << "the value word moved";
          ASSERT_EQ(*ref, it->second.second);
          ASSERT_EQ(hash_lookup(t, probe), it->second.second);
        }
        give_back(probe);
      } else {
        flag = !flag;
        if (flag) {
          hash_set_free_on_delete(t);
        } else {
          hash_clear_free_on_delete(t);
        }
      }
      ASSERT_EQ(hash_count(t), static_cast<int>(model.size()));
      ASSERT_EQ(g_destroyed, expected_destroyed);
    }
    for (const auto &[n, kv] : model) {
      expected_destroyed += destroyable(kv.second) + !words;
    }
    hash_destroy(t);
    EXPECT_EQ(g_destroyed, expected_destroyed);
    EXPECT_TRUE(live.empty()) << live.size() << " objects neither destroyed nor handed back";
    for (void *p : live) {
      free(p);
    }
    g_live = nullptr;
  }
}

// The debug registry reads QV_HASH_DEBUG once per process, so it is tested in
// a child process of its own.
void RegistryChild() {
  setenv("QV_HASH_DEBUG", "1", 1);
  HashTable *untagged = hash_create_base(4, nullptr, nullptr, nullptr);
  HashTable *a = hash_create_plain(4, nullptr, nullptr, nullptr, "a.cc", 1);
  HashTable *b = hash_create_plain(4, nullptr, nullptr, nullptr, "b.cc", 2);
  HashTable *c = hash_create(4, nullptr, nullptr, nullptr, nullptr, nullptr, "c.cc", 3);
  if (untagged->registry_pos != -1 || a->registry_pos != 0 || b->registry_pos != 1 ||
      c->registry_pos != 2) {
    _exit(1);
  }
  // The last table moves into the freed place.
  hash_destroy(a);
  if (c->registry_pos != 0 || b->registry_pos != 1) {
    _exit(2);
  }
  // At most 1024 tables are entered.
  std::vector<HashTable *> more;
  for (int i = 0; i < 1030; ++i) {
    more.push_back(hash_create_plain(1, nullptr, nullptr, nullptr, "m.cc", i));
  }
  if (more[1021]->registry_pos != 1023 || more[1022]->registry_pos != -1) {
    _exit(3);
  }
  for (HashTable *t : more) {
    hash_destroy(t);
  }
  hash_destroy(b);
  hash_destroy(c);
  hash_destroy(untagged);
  _exit(0);
}

TEST(HashDeathTest, DebugRegistryTracksTaggedTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegistryChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
