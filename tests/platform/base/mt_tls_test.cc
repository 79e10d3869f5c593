#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mt.h"

namespace {

using ::testing::ElementsAre;

// What the exit callbacks saw, in order.
std::mutex g_calls_mutex;
std::vector<std::string> g_calls;

void Record(const std::string &call) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.push_back(call);
}

std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  return std::exchange(g_calls, {});
}

void CallA(void *arg) {
  Record("A" + std::to_string(reinterpret_cast<intptr_t>(arg)));
}
void CallB(void *arg) {
  Record("B" + std::to_string(reinterpret_cast<intptr_t>(arg)));
}

void *Arg(intptr_t n) {
  return reinterpret_cast<void *>(n);
}

TEST(MtThreadAtExit, RunsWhenTheThreadEndsLastAddedFirst) {
  TakeCalls();
  std::thread([] {
    EXPECT_EQ(MtThreadAtExit(CallA, Arg(1)), 0);
    EXPECT_EQ(MtThreadAtExit(CallA, Arg(2)), 0);
    EXPECT_EQ(MtThreadAtExit(CallA, Arg(1)), 0);  // present: not added again
    EXPECT_EQ(MtThreadAtExit(CallB, Arg(1)), 0);  // another function: added
    EXPECT_EQ(MtThreadAtExit(CallA, Arg(3)), 0);
    MtThreadAtExitRemove(CallA, Arg(2));
    MtThreadAtExitRemove(CallB, Arg(9));  // absent: nothing happens
    EXPECT_EQ(MtThreadAtExit(nullptr, Arg(1)), -1);
    EXPECT_TRUE(TakeCalls().empty());
  }).join();
  EXPECT_THAT(TakeCalls(), ElementsAre("A3", "B1", "A1"));
}

TEST(MtThreadAtExit, ListGrowsPastItsFirstHundred) {
  TakeCalls();
  std::thread([] {
    for (intptr_t i = 0; i < 250; ++i) {
      ASSERT_EQ(MtThreadAtExit(CallA, Arg(i)), 0);
    }
  }).join();
  std::vector<std::string> calls = TakeCalls();
  ASSERT_EQ(calls.size(), 250u);
  EXPECT_EQ(calls.front(), "A249");
  EXPECT_EQ(calls.back(), "A0");
}

// Callbacks may change the list while it runs: a removed entry that has not
// run yet is skipped, and an entry added meanwhile still runs, once.
void RemoveAndAdd(void *) {
  Record("R");
  MtThreadAtExitRemove(CallA, Arg(1));
  MtThreadAtExit(CallB, Arg(7));
}

TEST(MtThreadAtExit, CallbacksMayChangeTheListWhileItRuns) {
  TakeCalls();
  std::thread([] {
    MtThreadAtExit(CallA, Arg(1));
    MtThreadAtExit(CallA, Arg(2));
    MtThreadAtExit(RemoveAndAdd, nullptr);
  }).join();
  EXPECT_THAT(TakeCalls(), ElementsAre("R", "A2", "B7"));
}

void DestroyValue(void *value) {
  Record("D" + std::to_string(reinterpret_cast<intptr_t>(value)));
}

TEST(MtTls, SetValueKeepsOneDestructorCallForTheLastValue) {
  // Keys live as long as the process (there is no operation to delete one).
  static MtTlsKey *key = MtTlsKeyCreate(DestroyValue);
  ASSERT_NE(key, nullptr);
  TakeCalls();
  struct Case {
    const char *label;
    std::vector<intptr_t> values;  // set in order (0: NULL)
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"replaced", {1, 2}, {"D2"}},
      {"set twice", {3, 3}, {"D3"}},
      {"cleared", {4, 0}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::thread([&c] {
      for (intptr_t v : c.values) {
        EXPECT_EQ(MtTlsSetValue(key, Arg(v)), 0);
      }
      void *value = nullptr;
      EXPECT_EQ(MtTlsGetValue(key, &value), 0);
      EXPECT_EQ(value, Arg(c.values.back()));
    }).join();
    EXPECT_EQ(TakeCalls(), c.calls);
  }
  // Another thread's value is its own.
  void *value = Arg(5);
  EXPECT_EQ(MtTlsGetValue(key, &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(MtTlsGetValue(nullptr, &value), -1);
  EXPECT_EQ(MtTlsSetValue(nullptr, value), -1);
}

// Blocks are per thread, start with the initial contents and are freed when
// their thread ends (the sanitizer build's leak check sees it).
TEST(MtTls, GetDataGivesEachThreadItsOwnBlock) {
  static MtTlsKey *cell = nullptr;
  struct Block {
    int value;
    char text[60];
  };
  const Block initial = {42, "initial"};
  std::mutex mutex;
  std::set<void *> blocks;
  std::latch all_alive(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto *block = static_cast<Block *>(MtTlsGetData(&cell, sizeof(Block), &initial));
      if (block == nullptr) {
        ADD_FAILURE() << "no block";
        all_alive.arrive_and_wait();
        return;
      }
      EXPECT_EQ(block->value, 42);
      EXPECT_STREQ(block->text, "initial");
      block->value = t;
      EXPECT_EQ(MtTlsGetData(&cell, sizeof(Block), &initial), block);
      EXPECT_EQ(block->value, t);
      {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.insert(block);
      }
      all_alive.arrive_and_wait();  // no block is freed before all are seen
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(blocks.size(), 4u);
  // Without initial contents the block is zeroed.
  std::thread([] {
    static MtTlsKey *zero_cell = nullptr;
    auto *bytes = static_cast<unsigned char *>(MtTlsGetData(&zero_cell, 64, nullptr));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(bytes[i], 0);
    }
  }).join();
  EXPECT_EQ(MtTlsGetData(nullptr, 8, nullptr), nullptr);
}

TEST(MtThreadId, IsTheKernelThreadId) {
  int main_id = MtThreadId();
  EXPECT_EQ(main_id, static_cast<int>(syscall(SYS_gettid)));
  int other = 0;
  std::thread([&] { other = MtThreadId(); }).join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, main_id);
  // A forked child asks again instead of keeping its parent's identifier.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(MtThreadId() == static_cast<int>(syscall(SYS_gettid)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
