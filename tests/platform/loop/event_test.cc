#include "platform/loop/event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/support/in_child.h"
#include "tests/support/manual_clock.h"

namespace {

// A timer or handler that writes its tag into a shared log.
struct Tagged {
  std::vector<int> *log;
  int tag;
};

void LogTimer(void *arg) {
  auto *t = static_cast<Tagged *>(arg);
  t->log->push_back(t->tag);
}

int LogHandler(int, void *arg) {
  LogTimer(arg);
  return 0;
}

// Timer and handler tests drive the loop one pass at a time against a clock
// that only moves when told.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
  }

  void TearDown() override {
    ktd_env_destroy(env_);
    for (int fd : fds_) {
      close(fd);
    }
  }

  // Pipe returns a non-blocking pipe {read end, write end}, closed at the end.
  std::pair<int, int> Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    return {p[0], p[1]};
  }

  static void MakeReadable(int write_end) { ASSERT_EQ(write(write_end, "x", 1), 1); }

  zaric_test::ManualClock clock_{5000.0};
  ktd_env *env_ = nullptr;
  std::vector<int> fds_;
};

TEST_F(EventTest, TimersRunInDueOrderOncePerIdentity) {
  std::vector<int> log;
  Tagged a{&log, 1}, b{&log, 2}, c{&log, 3}, never{&log, 4};
  T_event_schedule(env_, 30, LogTimer, &a);
  T_event_schedule(env_, 10, LogTimer, &b);
  T_event_schedule(env_, -5, LogTimer, &c);  // already due
  // The same (callback, argument) again replaces the pending timer.
  T_event_schedule(env_, 50, LogTimer, &b);
  T_event_schedule(env_, 20, LogTimer, &never);
  T_event_deschedule(env_, LogTimer, &never);
  T_event_deschedule(env_, LogTimer, &never);  // not pending: changes nothing

  EXPECT_NEAR(T_event_run_timers(env_), 30.0, 0.001);
  EXPECT_EQ(log, std::vector<int>({3}));
  clock_.Advance(30);
  EXPECT_NEAR(T_event_run_timers(env_), 20.0, 0.001);
  EXPECT_EQ(log, std::vector<int>({3, 1}));
  clock_.Advance(117000);  // long delays are tested by moving the clock
  EXPECT_EQ(T_event_run_timers(env_), 0.0);
  EXPECT_EQ(log, std::vector<int>({3, 1, 2}));
}

void OtherTimer(void *arg) {
  auto *t = static_cast<Tagged *>(arg);
  t->log->push_back(-t->tag);
}

// A round of many sessions leaves thousands of timers of one callback whose
// arguments are records a few bytes apart: each must be found again by its
// own (callback, argument), while the table under them grows, and the same
// argument with another callback is another timer.
TEST_F(EventTest, ManyTimersOfOneCallbackAreEachFoundAndCancelled) {
  constexpr int kCount = 20000;
  std::vector<int> log;
  std::vector<Tagged> records(kCount, Tagged{&log, 0});
  static_assert(sizeof(Tagged) == 16);
  for (int i = 0; i < kCount; ++i) {
    records[static_cast<size_t>(i)].tag = i;
    T_event_schedule(env_, kCount - i, LogTimer, &records[static_cast<size_t>(i)]);
  }
  std::vector<int> expected;
  for (int i = kCount - 1; i >= 0; --i) {
    Tagged *record = &records[static_cast<size_t>(i)];
    if (i % 2 == 1) {
      T_event_deschedule(env_, LogTimer, record);
    }
    if (i % 4 == 1) {
      T_event_schedule(env_, kCount - i, OtherTimer, record);
    }
    if (i % 2 == 0 || i % 4 == 1) {
      expected.push_back(i % 2 == 0 ? i : -i);
    }
  }
  clock_.Advance(kCount + 1);
  EXPECT_EQ(T_event_run_timers(env_), 0.0);
  EXPECT_EQ(log, expected);
}

struct Rearm {
  ktd_env *env;
  int runs = 0;
};

void RearmTimer(void *arg) {
  auto *r = static_cast<Rearm *>(arg);
  ++r->runs;
  T_event_schedule(r->env, 0, RearmTimer, r);
}

TEST_F(EventTest, TimerScheduledByARunWaitsForTheNextRun) {
  // The clock stands still, so the re-armed timer is due at once: it must
  // still wait for the next run instead of holding this one forever.
  Rearm r{env_};
  T_event_schedule(env_, 0, RearmTimer, &r);
  EXPECT_EQ(T_event_run_timers(env_), 0.000001);
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(T_event_run_timers(env_), 0.000001);
  EXPECT_EQ(r.runs, 2);
  T_event_deschedule(env_, RearmTimer, &r);
  EXPECT_EQ(T_event_run_timers(env_), 0.0);
}

TEST_F(EventTest, NullEnvironmentIsOneProcessWideDefault) {
  zaric_test::InChild([] {
    std::vector<int> log;
    Tagged a{&log, 1}, b{&log, 2};
    T_event_schedule_default(0, LogTimer, &a);
    T_event_schedule(nullptr, 0, LogTimer, &b);
    T_event_deschedule_default(LogTimer, &b);
    EXPECT_EQ(T_event_run_timers(nullptr), 0.0);
    EXPECT_EQ(log, std::vector<int>({1}));
  });
}

TEST_F(EventTest, DefaultGetterIsTheEnvironmentNullStandsFor) {
  zaric_test::InChild([this] {
    ktd_env *def = zaric::ktd_env_default();
    ASSERT_NE(def, nullptr);
    EXPECT_NE(def, env_);
    std::vector<int> log;
    Tagged a{&log, 1};
    T_event_schedule_default(0, LogTimer, &a);
    EXPECT_EQ(T_event_run_timers(def), 0.0);
    EXPECT_EQ(log, std::vector<int>({1}));
    // A holder's reference is on the same record, and giving it back does
    // not free the default.
    ktd_env *held = zaric::ktd_env_hold_default();
    EXPECT_EQ(held, def);
    ktd_env_destroy(held);
    EXPECT_EQ(zaric::ktd_env_default(), def);
  });
}

TEST_F(EventTest, HandlerChainRunsNewestFirstAndResetDropsOldHandlers) {
  auto [r, w] = Pipe();
  std::vector<int> log;
  Tagged h1{&log, 1}, h2{&log, 2}, h3{&log, 3};
  T_event_set_read(env_, r, LogHandler, &h1);
  T_event_set_read(env_, r, LogHandler, &h2);
  MakeReadable(w);
  ASSERT_EQ(zaric::T_event_run_once(env_, 0), 1);
  EXPECT_EQ(log, std::vector<int>({2, 1}));

  // Deleted and set again: one record, only the new handler.
  log.clear();
  T_event_del_read(env_, r);
  T_event_set_read(env_, r, LogHandler, &h3);
  ASSERT_EQ(zaric::T_event_run_once(env_, 0), 1);
  EXPECT_EQ(log, std::vector<int>({3}));
  T_event_del_read(env_, r);
}

struct Pair {
  ktd_env *env;
  std::vector<int> *log;
  int tag;
  int other;  // the socket whose handler this one deletes
};

int DeleteOther(int, void *arg) {
  auto *p = static_cast<Pair *>(arg);
  p->log->push_back(p->tag);
  T_event_del_read(p->env, p->other);
  return 0;
}

TEST_F(EventTest, HandlerDeletedDuringAPassDoesNotRun) {
  auto [r1, w1] = Pipe();
  auto [r2, w2] = Pipe();
  std::vector<int> log;
  Pair p1{env_, &log, 1, r2}, p2{env_, &log, 2, r1};
  T_event_set_read(env_, r1, DeleteOther, &p1);
  T_event_set_read(env_, r2, DeleteOther, &p2);
  MakeReadable(w1);
  MakeReadable(w2);
  // Both are ready in one wait; whichever runs first deletes the other.
  zaric::T_event_run_once(env_, 0);
  EXPECT_EQ(log.size(), 1u);
  T_event_del_read(env_, r1);
  T_event_del_read(env_, r2);
  EXPECT_EQ(zaric::T_event_run_once(env_, 0), 0);
}

struct Swap {
  ktd_env *env;
  int *victim;     // the other socket: closed and reopened under its number
  int *new_write;  // write end of the reopened pipe
  std::vector<int> *log;
  int tag;
};

Tagged g_newcomer;

int SwapOther(int, void *arg) {
  auto *s = static_cast<Swap *>(arg);
  s->log->push_back(s->tag);
  if (*s->victim < 0) {
    return 0;
  }
  int number = *s->victim;
  T_event_del_read(s->env, number);
  close(number);
  int p[2];
  EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(p[0], number);  // the lowest free number comes back
  *s->new_write = p[1];
  T_event_set_read(s->env, p[0], LogHandler, &g_newcomer);
  *s->victim = -1;
  return 0;
}

TEST_F(EventTest, SocketNumberReusedWithinAPassGetsNoStaleReadiness) {
  int p1[2], p2[2];
  ASSERT_EQ(pipe2(p1, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(p2, O_NONBLOCK | O_CLOEXEC), 0);
  int r1 = p1[0], r2 = p2[0], new_write = -1;
  std::vector<int> log;
  g_newcomer = {&log, 99};
  // Each handler closes the other's pipe and opens a new one that takes its
  // number; the readiness found for the old pipe must not reach the new
  // handler.
  Swap s1{env_, &r2, &new_write, &log, 1};
  Swap s2{env_, &r1, &new_write, &log, 2};
  T_event_set_read(env_, p1[0], SwapOther, &s1);
  T_event_set_read(env_, p2[0], SwapOther, &s2);
  MakeReadable(p1[1]);
  MakeReadable(p2[1]);
  zaric::T_event_run_once(env_, 0);
  ASSERT_EQ(log.size(), 1u);
  // The new pipe is watched from the next pass on.
  int survivor_write = log[0] == 1 ? p1[1] : p2[1];
  int survivor_read = log[0] == 1 ? p1[0] : p2[0];
  int replaced_write = log[0] == 1 ? p2[1] : p1[1];
  close(replaced_write);
  MakeReadable(new_write);
  T_event_del_read(env_, survivor_read);
  zaric::T_event_run_once(env_, 0);
  EXPECT_EQ(log, std::vector<int>({log[0], 99}));
  int new_read = log[0] == 1 ? p2[0] : p1[0];
  T_event_del_read(env_, new_read);
  for (int fd : {survivor_read, survivor_write, new_write, new_read}) {
    close(fd);
  }
}

TEST_F(EventTest, ClosedAndReusedNumberIsWatchedAgain) {
  // The kernel drops a closed socket from its set by itself; a new socket
  // under the same number with the same interest must be given to it again.
  auto [r, w] = Pipe();
  std::vector<int> log;
  Tagged first{&log, 1}, second{&log, 2};
  T_event_set_read(env_, r, LogHandler, &first);
  zaric::T_event_run_once(env_, 0);  // the kernel now watches |r|
  T_event_del_read(env_, r);
  close(r);
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(p[0], r);
  fds_.push_back(p[1]);
  fds_[0] = p[0];
  T_event_set_read(env_, p[0], LogHandler, &second);
  MakeReadable(p[1]);
  zaric::T_event_run_once(env_, 0);
  EXPECT_EQ(log, std::vector<int>({2}));
  T_event_del_read(env_, p[0]);
  (void)w;
}

TEST_F(EventTest, SuspendedHandlersDoNotRunNorKeepTheLoopAlive) {
  auto [r, w] = Pipe();
  std::vector<int> log;
  Tagged h{&log, 1};
  T_event_set_read(env_, r, LogHandler, &h);
  T_event_suspend_read(env_, r);
  MakeReadable(w);
  // Only a suspended registration is left: the loop has nothing to wait for.
  EXPECT_EQ(T_event_mainloop(env_), 0);
  EXPECT_TRUE(log.empty());
  T_event_resume_read(env_, r);
  EXPECT_EQ(zaric::T_event_run_once(env_, 0), 1);
  EXPECT_EQ(log, std::vector<int>({1}));
  T_event_del_read(env_, r);
  EXPECT_EQ(zaric::T_event_run_once(env_, 0), 0);
}

// The pass hook runs once the read handlers are done, before the write
// handlers send what they queued, and again after the timers, before the
// next wait; removed, it runs no more.
TEST_F(EventTest, PassHookRunsBeforeTheWritesAndAtTheEndOfEachPass) {
  auto [r, w] = Pipe();
  int w2 = Pipe().second;  // ready for writing
  std::vector<int> log;
  Tagged hook{&log, 0}, reader{&log, 1}, writer{&log, 2}, timer{&log, 3};
  zaric::T_event_set_pass_hook(env_, LogTimer, &hook);
  T_event_set_read(env_, r, LogHandler, &reader);
  T_event_set_write(env_, w2, LogHandler, &writer);
  T_event_schedule(env_, 0, LogTimer, &timer);
  MakeReadable(w);
  ASSERT_EQ(zaric::T_event_run_once(env_, 0), 1);
  EXPECT_EQ(log, std::vector<int>({1, 0, 2, 3, 0}));

  // A pass with nothing ready still ends with the hook.
  log.clear();
  T_event_del_read(env_, r);
  T_event_del_write(env_, w2);
  T_event_schedule(env_, 10, LogTimer, &timer);
  ASSERT_EQ(zaric::T_event_run_once(env_, 0), 1);
  EXPECT_EQ(log, std::vector<int>({0, 0}));

  log.clear();
  zaric::T_event_set_pass_hook(env_, nullptr, &hook);
  clock_.Advance(10);
  ASSERT_EQ(zaric::T_event_run_once(env_, 0), 0);
  EXPECT_EQ(log, std::vector<int>({3}));
}

struct Aborter {
  ktd_env *env;
  std::thread thread;
};

void StartAborter(void *arg) {
  auto *a = static_cast<Aborter *>(arg);
  a->thread = std::thread([env = a->env] { T_event_abort(env); });
}

TEST_F(EventTest, AbortFromAnotherThreadEndsABlockedLoop) {
  zaric::T_event_set_clock(nullptr, nullptr);
  auto [r, w] = Pipe();
  std::vector<int> log;
  Tagged h{&log, 1};
  T_event_set_read(env_, r, LogHandler, &h);  // never ready: the wait blocks
  Aborter a{env_, {}};
  T_event_schedule(env_, 0, StartAborter, &a);
  EXPECT_EQ(T_event_mainloop(env_), 0);
  a.thread.join();
  EXPECT_TRUE(log.empty());
  T_event_del_read(env_, r);
  (void)w;
}

void DropOwner(void *arg) {
  ktd_env_destroy(static_cast<ktd_env *>(arg));
}

struct Later {
  std::vector<int> *log;
};

TEST(EventLifecycleTest, CallbackMayDropTheOwnersReference) {
  ktd_env *env = ktd_env_init();
  ASSERT_NE(env, nullptr);
  std::vector<int> log;
  Tagged later{&log, 7};
  T_event_schedule(env, 0, DropOwner, env);
  T_event_schedule(env, 1, LogTimer, &later);
  // The loop keeps the record until it is done with it, then frees it (a
  // use after free here shows under ASan).
  EXPECT_EQ(T_event_mainloop(env), 0);
  EXPECT_EQ(log, std::vector<int>({7}));
}

TEST(EventLifecycleTest, EmptyLoopReturnsAtOnce) {
  ktd_env *env = ktd_env_init();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(T_event_mainloop(env), 0);
  EXPECT_EQ(T_event_mainloop(env), 0);  // and can run again
  ktd_env_destroy(env);
}

}  // namespace
