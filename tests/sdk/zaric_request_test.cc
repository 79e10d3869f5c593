// The request table: identifiers, lookups, time-outs on a moved clock, the
// end of a table, and the snapshot iterator.
#include "sdk/zaric_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/zaric_env.h"
#include "tests/support/manual_clock.h"

namespace {

using zaric::hash_word;

// One handler invocation as RecordCall saw it; the defaulted equality lets whole vectors of calls
// be compared in one expectation.
struct Call {
  int id;
  int status;
  void *opaque;
  bool operator==(const Call &) const = default;
};

// What the handler heard, and what a test wants it to do on each call.
std::vector<Call> g_calls;
// Optional hook that RecordCall runs after recording, so a test can act from inside the handler;
// SetUp and TearDown reset it so no lambda capturing a finished test's locals is ever run.
std::function<void(const Call &)> g_on_call;

// Handler given to every table in these tests: it appends the call to g_calls first, so the record
// exists even if the hook then destroys the table.
int RecordCall(int id, int status, void *opaque) {
  Call call{id, status, opaque};
  g_calls.push_back(call);
  if (g_on_call) {
    g_on_call(call);
  }
  return 7;  // never interpreted
}

class RequestTableTest : public ::testing::Test {
 protected:
  // Globals are cleared before the table exists; a size of 0 asks for the default bucket count,
  // which the creation test expects to be 1024.
  void SetUp() override {
    g_calls.clear();
    g_on_call = nullptr;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    table_ = zaric_requset_create_tbl(env_, RecordCall, 0);
    ASSERT_NE(table_, nullptr);
  }
  // The hook is cleared before destroying, because destruction reports each remaining entry to
  // RecordCall with status -3; table_ may already be nullptr here, which destroy accepts.
  void TearDown() override {
    g_on_call = nullptr;
    zaric_requset_destroy_tbl(table_);
    zaric_env_destroy(env_);
  }

  // Moves the clock and runs the timers due.
  void Advance(double ms) {
    // Time-outs fire only when this clock has moved and the loop then runs a pass.
    clock_.Advance(ms);
    zaric::T_event_run_once(env_->t_env, 0);
  }

  // Folds the status into the returned pointer: status 0 gives the stored opaque, otherwise
  // hash_word(-status), so an unknown identifier (-2) compares equal to hash_word(2) and a bad
  // argument (-1) to hash_word(1).
  void *Opaque(int id) {
    int status = 99;
    void *opaque = zaric_request_get_opaque(table_, id, &status);
    return status == 0 ? opaque : hash_word(static_cast<uintptr_t>(-status));
  }

  zaric_test::ManualClock clock_;
  ZaricEnv *env_ = nullptr;
  ZaricRequestTable *table_ = nullptr;
};

// A negative size is rejected while 4 is kept as given; destroying nullptr must simply return.
TEST_F(RequestTableTest, CreationNeedsEnvironmentAndHandler) {
  EXPECT_EQ(zaric_requset_create_tbl(nullptr, RecordCall, 0), nullptr);
  EXPECT_EQ(zaric_requset_create_tbl(env_, nullptr, 0), nullptr);
  EXPECT_EQ(zaric_requset_create_tbl(env_, RecordCall, -1), nullptr);
  ZaricRequestTable *small = zaric_requset_create_tbl(env_, RecordCall, 4);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(hash_size(small->entries), 4);
  EXPECT_EQ(hash_size(table_->entries), 1024);
  zaric_requset_destroy_tbl(small);
  zaric_requset_destroy_tbl(nullptr);
}

// Identifiers start at 1 and only grow: after removing 2, the next add still gets 4.
TEST_F(RequestTableTest, IdentifiersCountUpAndLookupsAnswer) {
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x100)), 1);
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x200)), 2);
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x300)), 3);
  EXPECT_EQ(Opaque(2), hash_word(0x200));

  EXPECT_EQ(zaric_request_remove(table_, 2), 0);
  EXPECT_EQ(zaric_request_remove(table_, 2), -2);
  EXPECT_EQ(Opaque(2), hash_word(2)) << "status -2 for a removed identifier";
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x400)), 4) << "no reuse";
  EXPECT_EQ(Opaque(3), hash_word(0x300));

  // Bad arguments.
  EXPECT_EQ(Opaque(0), hash_word(1));
  // Zero and negative identifiers are bad arguments (status -1), not unknown ones (-2).
  EXPECT_EQ(Opaque(-3), hash_word(1));
  int status = 99;
  EXPECT_EQ(zaric_request_get_opaque(nullptr, 1, &status), nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(zaric_request_get_opaque(table_, 1, nullptr), nullptr);
  EXPECT_EQ(zaric_request_remove(nullptr, 1), -1);
  EXPECT_EQ(zaric_request_add(nullptr, 0, nullptr), -1);
  // Only time-outs and table destruction reach the handler; zaric_request_remove never does.
  EXPECT_TRUE(g_calls.empty()) << "the owner's removals are not reported";
}

// A time-out of 0 means the entry never expires; an expired entry reaches the handler with status
// -1.
TEST_F(RequestTableTest, TimeOutRemovesTheEntryBeforeTheHandlerRuns) {
  ASSERT_EQ(zaric_request_add(table_, 100, hash_word(0x100)), 1);
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x200)), 2);  // never times out
  ASSERT_EQ(zaric_request_add(table_, 200, hash_word(0x300)), 3);
  ASSERT_EQ(zaric_request_add(table_, 50, hash_word(0x400)), 4);
  ASSERT_EQ(zaric_request_remove(table_, 4), 0);  // its time-out goes with it

  // Inside the handler the identifier is already unknown.
  std::vector<void *> seen_inside;
  g_on_call = [&](const Call &call) { seen_inside.push_back(Opaque(call.id)); };
  // Entry 1 is due at 100 ms, so 99 ms fires nothing and the next 1 ms fires it.
  Advance(99);
  EXPECT_TRUE(g_calls.empty());
  Advance(1);
  EXPECT_EQ(g_calls, (std::vector<Call>{{1, -1, hash_word(0x100)}}));
  // hash_word(2) here means status -2: the entry was gone before the handler ran.
  EXPECT_EQ(seen_inside, (std::vector<void *>{hash_word(2)}));
  EXPECT_EQ(zaric_request_remove(table_, 1), -2);

  // Only entry 3 (due at 200 ms) is left to fire; entry 4's removal cancelled its 50 ms timer.
  Advance(100000);
  EXPECT_EQ(g_calls, (std::vector<Call>{{1, -1, hash_word(0x100)}, {3, -1, hash_word(0x300)}}));
  EXPECT_EQ(Opaque(2), hash_word(0x200));
}

// Every table counts from 1: a time-out must belong to its entry, not to an
// identifier that another table on the same loop also hands out.
TEST_F(RequestTableTest, TablesOnOneLoopKeepTheirOwnTimeOuts) {
  // Both tables hand out identifier 1; removing it from table_ must cancel only table_'s timer, so
  // only 0xB is reported.
  ZaricRequestTable *other = zaric_requset_create_tbl(env_, RecordCall, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zaric_request_add(table_, 100, hash_word(0xA)), 1);
  ASSERT_EQ(zaric_request_add(other, 100, hash_word(0xB)), 1);
  ASSERT_EQ(zaric_request_remove(table_, 1), 0);
  Advance(100);
  EXPECT_EQ(g_calls, (std::vector<Call>{{1, -1, hash_word(0xB)}}));
  zaric_requset_destroy_tbl(other);
}

// The added entry 3 is due 10 ms after the first firing, at 20 ms, so the second Advance fires it.
TEST_F(RequestTableTest, HandlerMayChangeOrDestroyTheTable) {
  ASSERT_EQ(zaric_request_add(table_, 10, hash_word(0x100)), 1);
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x200)), 2);
  // The first time-out adds a request and removes another.
  g_on_call = [&](const Call &) {
    g_on_call = nullptr;
    EXPECT_EQ(zaric_request_add(table_, 10, hash_word(0x300)), 3);
    EXPECT_EQ(zaric_request_remove(table_, 2), 0);
  };
  // At 10 ms entry 1 fires; the hook adds 3 and removes 2, so 2 is never reported.
  Advance(10);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(Opaque(3), hash_word(0x300));

  // The next one destroys the table; its remaining entries end with -3.
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x500)), 4);
  // Destroying inside the handler ends entry 4 with -3; TearDown then sees a null table_.
  g_on_call = [&](const Call &call) {
    if (call.status == -1) {
      ZaricRequestTable *table = table_;
      table_ = nullptr;
      zaric_requset_destroy_tbl(table);
    }
  };
  Advance(10);
  EXPECT_EQ(g_calls,
            (std::vector<Call>{
                {1, -1, hash_word(0x100)}, {3, -1, hash_word(0x300)}, {4, -3, hash_word(0x500)}}));
}

// Destruction order is not fixed: if 1 is ended before 3, the hook removes 3 silently (two calls),
// else 3 is already ended (three calls).
TEST_F(RequestTableTest, DestroyEndsEveryEntryOnceAndCancelsItsTimeOut) {
  ASSERT_EQ(zaric_request_add(table_, 100, hash_word(0x100)), 1);
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x200)), 2);
  ASSERT_EQ(zaric_request_add(table_, 300, hash_word(0x300)), 3);
  // A handler that removes another entry during the end: that one is
  // simply gone, never reported.
  g_on_call = [&](const Call &call) {
    if (call.id == 1) {
      zaric_request_remove(table_, 3);  // -2 when 3 was ended first
    }
  };
  zaric_requset_destroy_tbl(table_);
  table_ = nullptr;
  std::vector<Call> calls = g_calls;
  std::sort(calls.begin(), calls.end(), [](const Call &a, const Call &b) { return a.id < b.id; });
  ASSERT_GE(calls.size(), 2u);
  EXPECT_LE(calls.size(), 3u);
  for (const Call &call : calls) {
    EXPECT_EQ(call.status, -3);
    // Each opaque was hash_word(id << 8), e.g. id 3 gives 0x300.
    EXPECT_EQ(call.opaque, hash_word(static_cast<uintptr_t>(call.id) << 8));
  }
  g_calls.clear();
  Advance(1000);
  EXPECT_TRUE(g_calls.empty()) << "no time-out after the end";
  // A pass with no timers left is expected to return 0.
  EXPECT_EQ(zaric::T_event_run_once(env_->t_env, 0), 0) << "no timer left behind";
}

TEST_F(RequestTableTest, DestroyReportsEachOfThreeEntries) {
  for (uintptr_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(zaric_request_add(table_, 50, hash_word(v)), static_cast<int>(v));
  }
  zaric_requset_destroy_tbl(table_);
  table_ = nullptr;
  std::vector<Call> calls = g_calls;
  std::sort(calls.begin(), calls.end(), [](const Call &a, const Call &b) { return a.id < b.id; });
  EXPECT_EQ(calls, (std::vector<Call>{
                       {1, -3, hash_word(1)}, {2, -3, hash_word(2)}, {3, -3, hash_word(3)}}));
  g_calls.clear();
  Advance(50);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(RequestTableTest, IdentifiersWrapToOneAndSkipPendingOnes) {
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x100)), 1);
  ASSERT_EQ(zaric_request_add(table_, 0, hash_word(0x200)), 2);
  // Forcing the counter makes the next identifier the largest int; the one after wraps to 1 and
  // skips 1 and 2, still pending, to give 3.
  table_->last_id = 0x7FFFFFFE;
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x300)), 0x7FFFFFFF);
  EXPECT_EQ(zaric_request_add(table_, 0, hash_word(0x400)), 3) << "1 and 2 are still pending";
  EXPECT_EQ(Opaque(1), hash_word(0x100));
  EXPECT_EQ(Opaque(3), hash_word(0x400));
  EXPECT_EQ(Opaque(0x7FFFFFFF), hash_word(0x300));
}

// The iterator copies the identifiers present at creation: 6, added later, is not returned, and 5,
// removed during the walk, is still returned once.
TEST_F(RequestTableTest, IteratorIsASnapshotThatSurvivesRemoval) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(zaric_request_add(table_, 0, hash_word(static_cast<uintptr_t>(i))), i);
  }
  ZaricRequestIterator *iter = zaric_request_iterator_create(table_);
  ASSERT_NE(iter, nullptr);
  EXPECT_EQ(zaric_request_add(table_, 0, nullptr), 6);  // after the snapshot
  // As a session end does: remove each identifier it gets, and here also
  // one further on.
  std::vector<int> got;
  for (int id = zaric_request_iterator_next(iter); id != -1;
       id = zaric_request_iterator_next(iter)) {
    got.push_back(id);
    zaric_request_remove(table_, id);
    zaric_request_remove(table_, 5);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(zaric_request_iterator_next(iter), -1);
  zaric_request_iterator_destroy(iter);
  // Entry 6 was stored with a null opaque and survives the walk, so status 0 yields nullptr.
  EXPECT_EQ(Opaque(6), nullptr);

  // Null arguments give nullptr, -1 and a no-op respectively.
  EXPECT_EQ(zaric_request_iterator_create(nullptr), nullptr);
  EXPECT_EQ(zaric_request_iterator_next(nullptr), -1);
  zaric_request_iterator_destroy(nullptr);
}

}  // namespace
