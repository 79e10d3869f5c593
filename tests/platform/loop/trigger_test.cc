#include "platform/loop/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mt.h"
#include "platform/loop/event.h"

namespace {

constexpr int kId = 41;

void *Word(intptr_t v) {
  return reinterpret_cast<void *>(v);
}

// A subscriber that records (argument tag, data) of each delivery.
struct Recorder {
  std::vector<std::pair<int, intptr_t>> got;
};

struct Sub {
  Recorder *rec;
  int tag;
};

int Record(ktd_env *, int, void *data, void *arg) {
  auto *s = static_cast<Sub *>(arg);
  s->rec->got.push_back({s->tag, reinterpret_cast<intptr_t>(data)});
  return 0;
}

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override { ktd_env_destroy(env_); }

  // Drain runs passes until the trigger pipe holds nothing more.
  void Drain() {
    for (int i = 0; i < 100 && zaric::T_event_run_once(env_, 0) == 1; ++i) {
    }
  }

  ktd_env *env_ = nullptr;
};

TEST_F(TriggerTest, PostsReachEachSubscriberOnceInOrder) {
  Recorder rec;
  Sub a{&rec, 1}, b{&rec, 2};
  EXPECT_EQ(T_event_trigger_post(env_, kId, Word(1)), -1);  // no context yet
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Record, &a), 0);
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Record, &b), 0);
  // Subscribing a pair again restarts it instead of adding a subscriber.
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Record, &a), 0);
  EXPECT_EQ(T_event_trigger_post(env_, kId + 1, Word(9)), -1);  // nobody subscribed
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(10)), 0);
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(20)), 0);
  // The same data again before delivery: one raise, moved to the end.
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(10)), 0);
  Drain();
  EXPECT_EQ(rec.got, (std::vector<std::pair<int, intptr_t>>{{1, 20}, {2, 20}, {1, 10}, {2, 10}}));
  EXPECT_EQ(T_event_trigger_unsubscribe(env_, kId, Record, &a), 0);
  EXPECT_EQ(T_event_trigger_unsubscribe(env_, kId, Record, &a), -1);
  EXPECT_EQ(T_event_trigger_unsubscribe(env_, kId, Record, &b), 0);
  Drain();
}

struct Joiner {
  ktd_env *env;
  Sub *late;
  bool joined = false;
};

int JoinLate(ktd_env *env, int id, void *, void *arg) {
  auto *j = static_cast<Joiner *>(arg);
  if (!j->joined) {
    j->joined = true;
    T_event_trigger_subscribe(env, id, Record, j->late);
  }
  return 0;
}

TEST_F(TriggerTest, SubscriberAddedDuringDeliveryGetsOnlyLaterRaises) {
  Recorder rec;
  Sub late{&rec, 2};
  Joiner joiner{env_, &late};
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, JoinLate, &joiner), 0);
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(1)), 0);
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(2)), 0);
  Drain();
  EXPECT_TRUE(rec.got.empty());
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(3)), 0);
  Drain();
  EXPECT_EQ(rec.got, (std::vector<std::pair<int, intptr_t>>{{2, 3}}));
  T_event_trigger_unsubscribe(env_, kId, JoinLate, &joiner);
  T_event_trigger_unsubscribe(env_, kId, Record, &late);
  Drain();
}

TEST_F(TriggerTest, LastUnsubscribeClosesThePipeAndLetsTheLoopReturn) {
  Recorder rec;
  Sub a{&rec, 1};
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Record, &a), 0);
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(5)), 0);
  ASSERT_EQ(T_event_trigger_unsubscribe(env_, kId, Record, &a), 0);
  // The pipe's read handler is the only registration: the loop returns by
  // itself once the delivery pass has dropped the unused trigger.
  EXPECT_EQ(T_event_mainloop(env_), 0);
  EXPECT_TRUE(rec.got.empty());  // it unsubscribed before delivery
  EXPECT_EQ(T_event_trigger_post(env_, kId, Word(6)), -1);
  // A new subscription builds the context again.
  ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Record, &a), 0);
  ASSERT_EQ(T_event_trigger_post(env_, kId, Word(7)), 0);
  Drain();
  EXPECT_EQ(rec.got, (std::vector<std::pair<int, intptr_t>>{{1, 7}}));
  T_event_trigger_unsubscribe(env_, kId, Record, &a);
  EXPECT_EQ(T_event_mainloop(env_), 0);
}

constexpr int kThreads = 4;
constexpr int kPostsPerThread = 500;

struct Collector {
  ktd_env *env = nullptr;
  int loop_tid = 0;
  int next[kThreads] = {};  // next expected sequence per thread
  int received = 0;
  bool off_thread = false;
  bool out_of_order = false;
};

int Collect(ktd_env *env, int id, void *data, void *arg) {
  auto *c = static_cast<Collector *>(arg);
  auto v = reinterpret_cast<intptr_t>(data);
  int thread = static_cast<int>(v >> 16);
  int seq = static_cast<int>(v & 0xFFFF);
  if (MtThreadId() != c->loop_tid) {
    c->off_thread = true;
  }
  if (thread < 0 || thread >= kThreads || c->next[thread] != seq) {
    c->out_of_order = true;
  } else {
    ++c->next[thread];
  }
  if (++c->received == kThreads * kPostsPerThread) {
    T_event_trigger_unsubscribe(env, id, Collect, c);
  }
  return 0;
}

TEST_F(TriggerTest, PostsFromSeveralThreadsArriveOnceInEachThreadsOrder) {
  Collector subscribers[2];
  for (Collector &c : subscribers) {
    c.env = env_;
    c.loop_tid = MtThreadId();
    ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Collect, &c), 0);
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kPostsPerThread; ++i) {
        // 2000 identifiers fit the pipe: a post never meets a full pipe.
        EXPECT_EQ(T_event_trigger_post(env_, kId, Word((static_cast<intptr_t>(t) << 16) | i)), 0);
      }
    });
  }
  // The loop runs while the threads post, and returns once both subscribers
  // have had every raise and left.
  EXPECT_EQ(T_event_mainloop(env_), 0);
  for (auto &p : posters) {
    p.join();
  }
  for (const Collector &c : subscribers) {
    EXPECT_EQ(c.received, kThreads * kPostsPerThread);
    EXPECT_FALSE(c.off_thread);
    EXPECT_FALSE(c.out_of_order);
  }
  // Posts that came after the last delivery found no subscriber.
  EXPECT_EQ(T_event_trigger_post(env_, kId, Word(1)), -1);
}

int Ignore(ktd_env *, int, void *, void *) {
  return 0;
}

TEST_F(TriggerTest, PostsRacingTheEndOfTheContextAreSafe) {
  // The loop's thread builds and drops the trigger context over and over
  // while another thread posts: a post must never use a mutex, table or pipe
  // that is going away.
  std::atomic<bool> stop{false};
  std::thread poster([this, &stop] {
    intptr_t i = 0;
    while (!stop.load()) {
      T_event_trigger_post(env_, kId, Word(++i));
    }
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(T_event_trigger_subscribe(env_, kId, Ignore, nullptr), 0);
    zaric::T_event_run_once(env_, 0);
    // The poster may have filled the pipe, which then refuses the signal
    // (-2); the subscription is gone all the same, and the identifiers
    // waiting in the pipe bring the delivery pass that drops the context.
    int rc = T_event_trigger_unsubscribe(env_, kId, Ignore, nullptr);
    ASSERT_TRUE(rc == 0 || rc == -2) << rc;
    EXPECT_EQ(T_event_mainloop(env_), 0);  // returns once the context is gone
  }
  stop.store(true);
  poster.join();
}

}  // namespace
