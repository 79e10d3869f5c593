#include "sdk/zaric_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/loop/event.h"
#include "platform/loop/trigger.h"
#include "sdk/internal.h"
#include "sdk/zaric_env.h"

namespace {

void *Data(intptr_t v) {
  return reinterpret_cast<void *>(v);
}

// RunUntilIdle runs |t_env|'s loop until it ends by itself (once the last
// handler is removed, the trigger pipe goes), or fails after a generous time.
void RunUntilIdle(ktd_env *t_env) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rc;
  while ((rc = zaric::T_event_run_once(t_env, 100)) == 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the loop did not end by itself";
  }
  ASSERT_EQ(rc, 0);
}

// An environment on an event environment of its own, built by hand: the
// event code needs nothing else of it.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.t_env = ktd_env_init();
    ASSERT_NE(env_.t_env, nullptr);
    live_before_ = zaric::event_records_live();
  }
  void TearDown() override {
    destroy_events_ctx(&env_);
    ktd_env_destroy(env_.t_env);
  }
  void Run() { RunUntilIdle(env_.t_env); }
  int Live() const { return zaric::event_records_live() - live_before_; }

  ZaricEnv env_{};
  int live_before_ = 0;
};

// What a handler saw. It removes itself when it sees |last|.
struct Seen {
  Seen(ZaricEnv *env_in, int id_in, intptr_t last_in) : env(env_in), id(id_in), last(last_in) {}
  ZaricEnv *env;
  int id;
  intptr_t last;  // -1: never
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<intptr_t> data;
  bool off_loop_thread = false;
  int del_rc = 1;
};

int Record(ZaricEnv *env, int id, void *data, void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  EXPECT_EQ(env, seen->env);
  EXPECT_EQ(id, seen->id);
  if (std::this_thread::get_id() != seen->loop_thread) {
    seen->off_loop_thread = true;
  }
  seen->data.push_back(reinterpret_cast<intptr_t>(data));
  if (seen->data.back() == seen->last) {
    seen->del_rc = zaric_del_event_handler(env, id, Record, arg);
  }
  return 0;
}

TEST_F(EventsTest, RaisesFromAnotherThreadArriveInOrderOnTheLoopThread) {
  constexpr int kRaises = 1000;
  Seen seen(&env_, zaric_new_event_id(), kRaises);
  ASSERT_EQ(zaric_set_event_handler(&env_, seen.id, Record, &seen), 0);
  std::atomic<int> failed_posts{0};
  std::thread raiser([&] {
    for (intptr_t i = 1; i <= kRaises; ++i) {
      if (T_event_trigger_post(env_.t_env, seen.id, Data(i)) != 0) {
        ++failed_posts;
      }
    }
  });
  Run();
  raiser.join();
  EXPECT_EQ(failed_posts.load(), 0);
  ASSERT_EQ(seen.data.size(), static_cast<size_t>(kRaises));
  for (int i = 0; i < kRaises; ++i) {
    ASSERT_EQ(seen.data[static_cast<size_t>(i)], i + 1) << "out of order at " << i;
  }
  EXPECT_FALSE(seen.off_loop_thread);
  EXPECT_EQ(seen.del_rc, 0);
  EXPECT_EQ(Live(), 0);
}

TEST_F(EventsTest, SameDataAsAQueuedRaiseCoalesces) {
  Seen seen(&env_, zaric_new_event_id(), 5);
  ASSERT_EQ(zaric_set_event_handler(&env_, seen.id, Record, &seen), 0);
  ASSERT_EQ(zaric_set_event_handler(&env_, seen.id, Record, &seen), 0) << "same triple, one record";
  EXPECT_EQ(Live(), 1);
  for (intptr_t v : {5, 5, 6, 5}) {
    ASSERT_EQ(T_event_trigger_post(env_.t_env, seen.id, Data(v)), 0);
  }
  Run();
  // The third 5 replaced the queued one and went to the end.
  EXPECT_EQ(seen.data, (std::vector<intptr_t>{6, 5}));
}

// A handler that is running on the loop's thread while another thread
// removes it keeps its record until the deletor runs after it.
struct Removal {
  Removal(ZaricEnv *env_in, int id_in) : env(env_in), id(id_in) {}
  ZaricEnv *env;
  int id;
  int calls = 0;
  int del_rc = 1;
  int live_in_handler = -1;
  int live_before = 0;
};

int RemovedWhileRunning(ZaricEnv *env, int id, void *, void *arg) {
  auto *r = static_cast<Removal *>(arg);
  ++r->calls;
  std::thread remover(
      [&] { r->del_rc = zaric_del_event_handler(env, id, RemovedWhileRunning, r); });
  remover.join();
  r->live_in_handler = zaric::event_records_live() - r->live_before;
  return 0;
}

TEST_F(EventsTest, RemovedHandlerIsFreedOnlyAfterQueuedRaises) {
  int id = zaric_new_event_id();
  EXPECT_EQ(zaric_del_event_handler(&env_, id, RemovedWhileRunning, nullptr), -1)
      << "no context yet";

  // Removed from another thread while it runs, with two raises still queued.
  Removal r(&env_, id);
  r.live_before = live_before_;
  ASSERT_EQ(zaric_set_event_handler(&env_, id, RemovedWhileRunning, &r), 0);
  EXPECT_EQ(zaric_del_event_handler(&env_, id, RemovedWhileRunning, nullptr), -1)
      << "never registered with that argument";
  for (intptr_t v : {1, 2, 3}) {
    ASSERT_EQ(T_event_trigger_post(env_.t_env, id, Data(v)), 0);
  }
  Run();
  EXPECT_EQ(r.calls, 1) << "no raise reaches a removed handler";
  EXPECT_EQ(r.del_rc, 0);
  EXPECT_EQ(r.live_in_handler, 1) << "freed while its handler ran";
  EXPECT_EQ(Live(), 0);

  // Removed before the loop runs: the removal does not free it, the deletor
  // does, after the queued raises. Registering again re-activates the
  // context, whose deletor the last removal had unsubscribed.
  Seen seen(&env_, id, -1);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &seen), 0);
  ASSERT_EQ(T_event_trigger_post(env_.t_env, id, Data(1)), 0);
  ASSERT_EQ(zaric_del_event_handler(&env_, id, Record, &seen), 0);
  EXPECT_EQ(Live(), 1);
  Run();
  EXPECT_TRUE(seen.data.empty());
  EXPECT_EQ(Live(), 0);
}

// A registration right after the last removal subscribes the deletor again,
// which drops the deletor raises queued before it: the records they would
// have freed must not be lost.
TEST_F(EventsTest, ReactivationLosesNoRemovedRecord) {
  int id = zaric_new_event_id();
  Seen a(&env_, id, -1);
  Seen b(&env_, id, -1);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &a), 0);
  ASSERT_EQ(zaric_del_event_handler(&env_, id, Record, &a), 0);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &b), 0);
  ASSERT_EQ(zaric_del_event_handler(&env_, id, Record, &b), 0);
  EXPECT_EQ(Live(), 2);
  Run();
  EXPECT_EQ(Live(), 0);
}

// Two environments on one event environment: the first losing its last
// handler must not take the second one's deletor with it.
TEST_F(EventsTest, EnvironmentsSharingALoopKeepTheirOwnDeletor) {
  ZaricEnv other{};
  other.t_env = env_.t_env;
  int id = zaric_new_event_id();
  Seen a(&env_, id, -1);
  Seen b(&other, id, -1);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &a), 0);
  ASSERT_EQ(zaric_set_event_handler(&other, id, Record, &b), 0);
  ASSERT_EQ(zaric_del_event_handler(&env_, id, Record, &a), 0);
  // Deliver the first environment's deletor raises; the second one's
  // handler keeps the loop alive.
  while (Live() > 1) {
    ASSERT_EQ(zaric::T_event_run_once(env_.t_env, 100), 1);
  }
  ASSERT_EQ(zaric_del_event_handler(&other, id, Record, &b), 0);
  Run();
  EXPECT_EQ(Live(), 0) << "the second environment's record was never freed";
  destroy_events_ctx(&other);
}

TEST_F(EventsTest, DestroyUnsubscribesWhatIsLeft) {
  int id = zaric_new_event_id();
  Seen kept(&env_, id, -1);
  Seen removed(&env_, id, -1);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &kept), 0);
  ASSERT_EQ(zaric_set_event_handler(&env_, id, Record, &removed), 0);
  ASSERT_EQ(zaric_del_event_handler(&env_, id, Record, &removed), 0);
  EXPECT_EQ(Live(), 2);
  destroy_events_ctx(&env_);
  EXPECT_EQ(env_.events_ctx, nullptr);
  EXPECT_EQ(Live(), 0) << "registered and removed records go with the context";
  // Nothing is subscribed any more: a raise finds no trigger.
  EXPECT_EQ(T_event_trigger_post(env_.t_env, id, Data(1)), -1);
  destroy_events_ctx(nullptr);
}

int NoVixHandle(int, vix_env **) {
  return -1;
}

// Two environments on the process-wide default event environment: the one
// destroyed first must leave nothing subscribed that would call its handlers
// (with a freed environment) when the other one's loop runs.
TEST(EventsSharedTest, HandlerLeftAtDestroyIsNeverCalledAfterwards) {
  int live_before = zaric::event_records_live();
  ZaricEnv *first = zaric_init(ZARIC_EVENT_ENV, static_cast<ktd_env *>(nullptr), ZARIC_MULTI_VIX,
                               NoVixHandle, ZARIC_END_OF_LIST);
  ZaricEnv *second = zaric_init(ZARIC_EVENT_ENV, static_cast<ktd_env *>(nullptr), ZARIC_MULTI_VIX,
                                NoVixHandle, ZARIC_END_OF_LIST);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->t_env, second->t_env);
  ktd_env *shared = first->t_env;

  int id = zaric_new_event_id();
  Seen left(first, id, -1);
  Seen other(second, id, 42);
  ASSERT_EQ(zaric_set_event_handler(first, id, Record, &left), 0);
  ASSERT_EQ(zaric_set_event_handler(second, id, Record, &other), 0);
  ASSERT_EQ(T_event_trigger_post(shared, id, Data(41)), 0);
  zaric_env_destroy(first);

  ASSERT_EQ(T_event_trigger_post(shared, id, Data(42)), 0);
  RunUntilIdle(shared);
  EXPECT_TRUE(left.data.empty());
  EXPECT_EQ(other.data, (std::vector<intptr_t>{41, 42}));
  zaric_env_destroy(second);
  EXPECT_EQ(zaric::event_records_live(), live_before);
}

// Identifiers count from 1 in a process; activating a context takes one for
// its deletor. Needs a fresh process.
[[noreturn]] void CountIdentifiers() {
  int first = zaric_new_event_id();
  ZaricEnv env{};
  env.t_env = ktd_env_init();
  Seen seen(&env, 7, -1);
  int rc = zaric_set_event_handler(&env, 7, Record, &seen);
  int next = zaric_new_event_id();
  destroy_events_ctx(&env);
  ktd_env_destroy(env.t_env);
  std::exit(first == 1 && rc == 0 && next == 3 ? 0 : 1);
}

TEST(EventsDeathTest, IdentifiersCountFromOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CountIdentifiers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
