/*
 * These tests cover a reactor that gives each registered object a nonzero identifier, queues
 * events addressed by identifier and delivers them through each object's run on reactor_run_queue.
 * An object whose run returns -2 is deregistered and deleted. reactor_schedule wraps a function
 * and argument as a call object on the same queue. A ReactorHost drains that queue from a ktd_env
 * loop until it is stopped. A QvApc queue is shared by counted users, and the last destroy frees
 * it.
 */
#include "platform/loop/reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/loop/event.h"

namespace {

// An object that records what reaches it and stays registered until told.
class Recorder : public RObject {
 public:
  // The deleted counter, when given, lets a test see that the reactor deleted the object.
  explicit Recorder(std::vector<intptr_t> *seen, int *deleted = nullptr)
      : seen_(seen), deleted_(deleted) {}
  ~Recorder() override {
    if (deleted_ != nullptr) {
      ++*deleted_;
    }
  }
  int run(const REvent &event) override {
    seen_->push_back(event.value);
    // Negative event values make run return -2, which retires the object; any other value keeps it
    // registered.
    return event.value < 0 ? -2 : 0;
  }

 private:
  std::vector<intptr_t> *seen_;
  int *deleted_;
};

TEST(ReactorTest, IdentifiersAreNeverZeroAndSurviveGrowth) {
  Reactor *r = zaric::reactor_create();
  ASSERT_NE(r, nullptr);
  std::vector<intptr_t> seen;
  std::vector<Recorder *> objects;
  std::set<uint32_t> ids;
  // Past the first capacity, so the table doubles with objects in it.
  for (int i = 0; i < 40; ++i) {
    objects.push_back(new Recorder(&seen));
    uint32_t id = zaric::reactor_register(r, objects.back());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(objects.back()->id, id);
    EXPECT_EQ(objects.back()->reactor, r);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 40u);
  for (Recorder *o : objects) {
    EXPECT_EQ(zaric::reactor_lookup(r, o->id), o);
  }
  // The same object twice is refused.
  EXPECT_EQ(zaric::reactor_register(r, objects[0]), 0u);
  EXPECT_EQ(zaric::reactor_class_count(r, objects[0]->class_key()), 40);

  uint32_t gone = objects[5]->id;
  EXPECT_EQ(zaric::reactor_deregister(r, gone), objects[5]);
  // Deregistering hands the object back only once; posting to its identifier afterwards queues
  // nothing and returns 0.
  EXPECT_EQ(zaric::reactor_deregister(r, gone), nullptr);
  EXPECT_EQ(zaric::reactor_lookup(r, gone), nullptr);
  EXPECT_EQ(zaric::reactor_post(r, gone, 1), 0);
  EXPECT_EQ(zaric::reactor_class_count(r, objects[0]->class_key()), 39);
  // Deregistration does not delete the object, so the test does.
  delete objects[5];
  // A new identifier continues after the last one given.
  Recorder *later = new Recorder(&seen);
  // Identifiers are not reused; the next one exceeds the largest given so far.
  EXPECT_GT(zaric::reactor_register(r, later), *ids.rbegin());
  zaric::reactor_destroy(r);  // deletes what is still registered
}

TEST(ReactorTest, QueueDeliversInOrderAndRetiresFinishedObjects) {
  Reactor *r = zaric::reactor_create();
  ASSERT_NE(r, nullptr);
  std::vector<intptr_t> seen;
  int deleted = 0;
  auto *o = new Recorder(&seen, &deleted);
  uint32_t id = zaric::reactor_register(r, o);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(zaric::reactor_post(r, id, 1), 1);
  EXPECT_EQ(zaric::reactor_post(r, id, 2), 1);
  EXPECT_EQ(zaric::reactor_post(r, id, -1), 1);  // run returns -2: retired
  // The object is still registered when this is posted, so it is queued, but it is dropped at
  // delivery.
  EXPECT_EQ(zaric::reactor_post(r, id, 3), 1);   // dropped: no longer registered
  // Only the three delivered events are counted, not the dropped one.
  EXPECT_EQ(zaric::reactor_run_queue(r), 3);
  EXPECT_EQ(seen, (std::vector<intptr_t>{1, 2, -1}));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(zaric::reactor_lookup(r, id), nullptr);
  EXPECT_EQ(zaric::reactor_run_queue(r), 0);
  zaric::reactor_destroy(r);
}

// A scheduled function receives only its void argument, so the results list is reached through a
// global.
std::vector<intptr_t> *g_calls = nullptr;
void RecordCall(void *arg) {
  g_calls->push_back(reinterpret_cast<intptr_t>(arg));
}

TEST(ReactorTest, ScheduledCallsFromManyThreadsRunOnceEachInThreadOrder) {
  Reactor *r = zaric::reactor_create();
  ASSERT_NE(r, nullptr);
  std::vector<intptr_t> calls;
  g_calls = &calls;
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([r, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The argument encodes thread and call, t * 1000 + i. For example, 2005 is thread 2's call
        // 5.
        EXPECT_EQ(reactor_schedule(r, RecordCall, reinterpret_cast<void *>(t * 1000 + i)), 1);
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  EXPECT_EQ(zaric::reactor_run_queue(r), kThreads * kCalls);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCalls));
  int next[kThreads] = {};
  // Each thread's calls must appear as 0, 1, 2 and so on without gaps, even though calls from
  // different threads interleave.
  for (intptr_t c : calls) {
    int t = static_cast<int>(c / 1000);
    EXPECT_EQ(c % 1000, next[t]) << "thread " << t;
    next[t] = static_cast<int>(c % 1000) + 1;
  }
  // Every call object was retired.
  SchedFuncObject probe(RecordCall, nullptr);
  EXPECT_EQ(zaric::reactor_class_count(r, probe.class_key()), 0);
  // A pending call of the same function and argument is one object.
  EXPECT_EQ(reactor_schedule(r, RecordCall, nullptr), 1);
  // While the first call is still pending, an equal function and argument pair is not queued again
  // and returns 0.
  EXPECT_EQ(reactor_schedule(r, RecordCall, nullptr), 0);
  zaric::reactor_destroy(r);
  g_calls = nullptr;
}

struct HostRun {
  // Atomic because the poster thread polls it while the loop thread increments it.
  std::atomic<int> calls{0};
  std::thread::id loop_thread;
  std::thread::id call_thread;
  int stops = 0;
};

void HostCall(void *arg) {
  auto *run = static_cast<HostRun *>(arg);
  run->call_thread = std::this_thread::get_id();
  run->calls++;
}

void HostStopped(ReactorHost *host, void *arg) {
  static_cast<HostRun *>(arg)->stops++;
  // The host is freed in its stop callback, after it has removed its handler.
  reactor_host_free(host);
}

TEST(ReactorTest, HostDrainsOnTheLoopThreadUntilStopped) {
  ktd_env *env = ktd_env_init();
  ASSERT_NE(env, nullptr);
  Reactor *r = zaric::reactor_create();
  ReactorHost *host = zaric::reactor_host_create(r, env, 1, 1);
  ASSERT_NE(host, nullptr);
  HostRun run;
  run.loop_thread = std::this_thread::get_id();
  // The poster schedules from another thread, waits until the call has run, then stops the host.
  std::thread poster([&] {
    EXPECT_EQ(reactor_schedule(r, HostCall, &run), 1);
    while (run.calls.load() == 0) {
      std::this_thread::yield();
    }
    reactor_host_stop(host, HostStopped, &run);
  });
  // The loop returns once the stopped host has removed its handler.
  EXPECT_EQ(T_event_mainloop(env), 0);
  poster.join();
  EXPECT_EQ(run.calls.load(), 1);
  EXPECT_EQ(run.call_thread, run.loop_thread);
  EXPECT_EQ(run.stops, 1);
}

TEST(QvApcTest, DestroyingUsersWakesTheOthersAndTheLastFrees) {
  int before = zaric::qvapc_live_count();
  QvApc *a = zaric::qvapc_create();
  ASSERT_NE(a, nullptr);
  QvApc *b = zaric::qvapc_share(a);
  QvApc *c = zaric::qvapc_share(a);
  EXPECT_EQ(zaric::qvapc_users(a), 3);
  EXPECT_EQ(zaric::qvapc_live_count(), before + 3);
  REventQueue *q = zaric::qvapc_queue(a);

  // Takes every queued event at once and returns their identifiers in queue order.
  auto take_ids = [q] {
    std::vector<uint32_t> ids;
    lst_list *events = zaric::queue_take(q);
    for (lst_element *e = lst_next(events); e != nullptr; e = lst_next(e)) {
      ids.push_back(static_cast<REvent *>(e->value)->id);
    }
    lst_destroy(events);
    return ids;
  };
  // Event 7 must be gone after the first destroy, which shows that the queue is cleared before the
  // wake-ups.
  zaric::queue_push(q, new REvent(7, 0), 0);
  zaric::qvapc_destroy(a);  // clears the queue, then wakes the two others
  EXPECT_EQ(take_ids(), (std::vector<uint32_t>{0, 1}));
  zaric::qvapc_destroy(b);
  EXPECT_EQ(take_ids(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(zaric::qvapc_users(c), 1);

  auto *holder = new QvApcHolder{c};
  // Freeing the holder drops the last user; a null holder is accepted.
  qvapc_holder_free(holder);
  qvapc_holder_free(nullptr);
  EXPECT_EQ(zaric::qvapc_live_count(), before);
  // The wait is checked only when no QvApc was live before this test.
  if (before == 0) {
    EXPECT_EQ(zaric::qvapc_all_gone_wait(0), 0);
  }
}

}  // namespace
