#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/mt.h"

namespace {

TEST(MtEvent, SignalKinds) {
  struct Case {
    int before;  // the kind signalled first: 1 leaves A set, 2 leaves B set
    int kind;
    bool a;
    bool b;
  };
  const Case cases[] = {
      {2, 1, true, false},                        // 1 resets B and sets A
      {1, 2, false, true},                        // 2 resets A and sets B
      {1, 3, false, false},                       // 3 resets A and pulses B: nobody waits
      {2, 3, false, false},                       // a pulse leaves the event reset
      {2, 4, false, false},                       // 4 resets B and pulses A
      {1, 4, false, false}, {1, 9, true, false},  // other kinds do nothing
      {2, 0, false, true},
  };
  MtEventPair *pair = MtEventCreate();
  ASSERT_NE(pair, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " then " << c.kind);
    MtEventReset(pair);
    EXPECT_EQ(MtEventWait(pair, 1, 0), 1);
    EXPECT_EQ(MtEventWait(pair, 2, 0), 1);
    MtEventSignal(pair, c.before);
    MtEventSignal(pair, c.kind);
    EXPECT_EQ(MtEventWait(pair, 1, 0), c.a ? 0 : 1);
    EXPECT_EQ(MtEventWait(pair, 2, 0), c.b ? 0 : 1);
  }
  EXPECT_EQ(MtEventWait(pair, 3, 0), -1);
  EXPECT_EQ(MtEventWait(nullptr, 1, 0), -1);
  MtEventDestroy(pair);
  MtEventDestroy(nullptr);
}

TEST(MtEvent, PulseWakesAWaiterAndLeavesTheEventReset) {
  MtEventPair *pair = MtEventCreate();
  ASSERT_NE(pair, nullptr);
  MtEventSignal(pair, 1);  // A set
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    EXPECT_EQ(MtEventWait(pair, 2, -1), 0);
    woken = true;
  });
  // The waiter may not be waiting yet: pulse until it has seen one.
  while (!woken) {
    MtEventSignal(pair, 3);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(MtEventWait(pair, 2, 0), 1);  // the pulse left B reset
  EXPECT_EQ(MtEventWait(pair, 1, 0), 1);  // and kind 3 reset A

  // A set event releases a waiter that comes later.
  MtEventSignal(pair, 2);
  std::thread([pair] { EXPECT_EQ(MtEventWait(pair, 2, -1), 0); }).join();
  MtEventDestroy(pair);
}

}  // namespace
