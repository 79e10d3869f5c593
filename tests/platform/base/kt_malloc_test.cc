#include "platform/base/kt_malloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

#if defined(ZARIC_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPages = false;  // objects are plain malloc blocks
#else
constexpr bool kPages = true;
#endif

uintptr_t Addr(const void *p) {
  return reinterpret_cast<uintptr_t>(p);
}

TEST(KtMalloc, SizeClassesStepByEight) {
  if (!kPages) {
    GTEST_SKIP() << "the page code is tested in the plain build";
  }
  struct Case {
    size_t size;
    uintptr_t object_size;
  };
  const Case cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {64, 64}, {97, 104}, {100, 104}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // Objects of one class lie object_size apart within their page.
    std::vector<void *> objects;
    for (int i = 0; i < 32; ++i) {
      objects.push_back(kt_malloc(c.size));
    }
    std::vector<uintptr_t> sorted;
    for (void *p : objects) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(Addr(p) % 8, 0u);
      sorted.push_back(Addr(p));
    }
    std::sort(sorted.begin(), sorted.end());
    uintptr_t closest = UINTPTR_MAX;
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i] / 4096 == sorted[i - 1] / 4096) {
        closest = std::min(closest, sorted[i] - sorted[i - 1]);
      }
    }
    EXPECT_EQ(closest, c.object_size);
    for (void *p : objects) {
      kt_free(p);
    }
  }
}

TEST(KtMalloc, EmptyPagesGoBack) {
  if (!kPages) {
    GTEST_SKIP() << "the page code is tested in the plain build";
  }
  size_t before = zaric::kt_malloc_page_count();
  std::vector<void *> objects;
  for (int i = 0; i < 2000; ++i) {
    objects.push_back(kt_malloc(24));
  }
  size_t full = zaric::kt_malloc_page_count();
  EXPECT_GE(full, before + 2000 * 24 / 4096);
  // Free every other object: pages become non-full but none empty.
  for (size_t i = 0; i < objects.size(); i += 2) {
    kt_free(objects[i]);
  }
  EXPECT_EQ(zaric::kt_malloc_page_count(), full);
  // Refilling takes the freed places before any new page.
  for (size_t i = 0; i < objects.size(); i += 2) {
    objects[i] = kt_malloc(24);
  }
  EXPECT_EQ(zaric::kt_malloc_page_count(), full);
  std::shuffle(objects.begin(), objects.end(), std::mt19937(7));
  for (void *p : objects) {
    kt_free(p);
  }
  EXPECT_EQ(zaric::kt_malloc_page_count(), before);
}

// InUse: the bytes the general allocator has handed out, from its heap and
// as mappings of their own.
size_t InUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// BatchLock holds the allocator lock while it lives, also when an assertion
// leaves the test early.
class BatchLock {
 public:
  BatchLock() { EXPECT_EQ(kt_malloc_lock(), 0); }
  ~BatchLock() { EXPECT_EQ(kt_malloc_unlock(), 0); }
  BatchLock(const BatchLock &) = delete;
  BatchLock &operator=(const BatchLock &) = delete;
};

// A large batch spans dozens of 256 KiB regions. Once it is freed, only a
// few empty regions (8 MiB at most) stay for reuse and the rest goes back to
// the general allocator; a second batch of the same size first takes the
// kept ones, and no two objects of a batch overlap.
TEST(KtMalloc, EmptyRegionsBeyondAFewGoBack) {
  if (!kPages) {
    GTEST_SKIP() << "the page code is tested in the plain build";
  }
  constexpr size_t kObjects = 300000;  // about 20 MB of 64-byte objects
  constexpr size_t kKept = 8u << 20;
  constexpr size_t kSlack = 1u << 20;
  size_t pages_before = zaric::kt_malloc_page_count();
  std::vector<void *> objects(kObjects);
  size_t before = InUse();
  size_t peak = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second round runs as a batch, on the holder's short paths.
    std::optional<BatchLock> batch;
    if (round == 1) {
      batch.emplace();
    }
    for (size_t i = 0; i < kObjects; ++i) {
      objects[i] = kt_malloc(64);
      ASSERT_NE(objects[i], nullptr);
      memcpy(objects[i], &i, sizeof(i));
    }
    size_t overlapping = 0;
    for (size_t i = 0; i < kObjects; ++i) {
      overlapping += memcmp(objects[i], &i, sizeof(i)) != 0;
    }
    EXPECT_EQ(overlapping, 0u);
    size_t used = InUse();
    EXPECT_GT(used, before + 2 * kKept);
    if (round == 0) {
      peak = used;
    } else {
      EXPECT_LE(used, peak + kSlack);  // the kept regions served first
    }
    for (void *p : objects) {
      kt_free(p);
    }
    batch.reset();
    EXPECT_EQ(zaric::kt_malloc_page_count(), pages_before);
    EXPECT_LE(InUse(), before + kKept + kSlack);
  }
}

// Every object is filled with a pattern of its owner and checked before it
// is freed; an object handed out twice or overlapping another breaks it.
struct Object {
  unsigned char *p;
  size_t size;
  unsigned char tag;
};

void Fill(const Object &o) {
  memset(o.p, o.tag, o.size);
}

bool Intact(const Object &o) {
  for (size_t i = 0; i < o.size; ++i) {
    if (o.p[i] != o.tag) {
      return false;
    }
  }
  return true;
}

TEST(KtMalloc, FourThreadsWithMixedSizes) {
  size_t before = zaric::kt_malloc_page_count();
  std::mutex handover_mutex;
  std::vector<Object> handover;  // freed by the main thread at the end
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<Object> live;
      int broken = 0;
      for (int i = 0; i < 20000; ++i) {
        // Every thousandth round starts a batch of ten under the lock.
        if (i % 1000 == 0) {
          EXPECT_EQ(kt_malloc_lock(), 0);
        }
        bool failed = false;
        if (live.size() < 500 && (live.empty() || rng() % 3 != 0)) {
          size_t size = rng() % 101;
          auto *p = static_cast<unsigned char *>(kt_malloc(size));
          if (p == nullptr) {
            ADD_FAILURE() << "kt_malloc(" << size << ") failed";
            failed = true;
          } else {
            Object o{p, size, static_cast<unsigned char>(rng() | 1)};
            Fill(o);
            live.push_back(o);
          }
        } else {
          size_t k = rng() % live.size();
          broken += !Intact(live[k]);
          kt_free(live[k].p);
          live[k] = live.back();
          live.pop_back();
        }
        if (i % 1000 == 9 || (failed && i % 1000 < 9)) {
          EXPECT_EQ(kt_malloc_unlock(), 0);
        }
        if (failed) {
          break;
        }
      }
      EXPECT_EQ(broken, 0);
      std::lock_guard<std::mutex> lock(handover_mutex);
      handover.insert(handover.end(), live.begin(), live.end());
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  int broken = 0;
  for (const Object &o : handover) {
    broken += !Intact(o);
    kt_free(o.p);
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(zaric::kt_malloc_page_count(), before);
}

TEST(KtMalloc, BatchLockNests) {
  EXPECT_EQ(kt_malloc_unlock(), -1);
  ASSERT_EQ(kt_malloc_lock(), 0);
  ASSERT_EQ(kt_malloc_lock(), 0);
  void *p = kt_malloc(40);
  EXPECT_NE(p, nullptr);
  kt_free(p);
  EXPECT_EQ(kt_malloc_unlock(), 0);
  EXPECT_EQ(kt_malloc_unlock(), 0);
  EXPECT_EQ(kt_malloc_unlock(), -1);
  // Released: another thread allocates.
  std::thread([] { kt_free(kt_malloc(40)); }).join();
  kt_free(nullptr);
}

TEST(KtMallocDeathTest, SizeAboveOneHundredAborts) {
  EXPECT_DEATH(kt_malloc(101), "kt_malloc: size 101");
  EXPECT_DEATH(kt_malloc(SIZE_MAX), "");
}

}  // namespace
