#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/ext_array.h"
#include "platform/kt_util.h"
#include "platform/mt.h"

namespace {

TEST(ExtArray, AccessGrowsTheArray) {
  ExtArray array;
  EXPECT_EQ(array.capacity(), 100);
  int marker = 0;
  *array.at(99) = &marker;
  // Index 150 grows a 100-entry array to 300; the old entries stay and the
  // new ones are zero.
  ASSERT_NE(array.at(150), nullptr);
  EXPECT_EQ(array.capacity(), 300);
  EXPECT_EQ(*array.at(99), &marker);
  for (int i = 100; i < 300; ++i) {
    EXPECT_EQ(*array.at(i), nullptr) << i;
  }
  EXPECT_EQ(array.capacity(), 300);
  EXPECT_EQ(array.at(-1), nullptr);

  // Twice the index would leave index 0 outside an empty array.
  ExtArray empty(0);
  EXPECT_EQ(empty.capacity(), 0);
  ASSERT_NE(empty[0], nullptr);
  EXPECT_EQ(*empty[0], nullptr);
  EXPECT_EQ(empty.capacity(), 1);
  ASSERT_NE(empty[1], nullptr);
  EXPECT_EQ(empty.capacity(), 2);
}

TEST(KtUtil, CtimeHasTheRunTimeForm) {
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  struct Case {
    time_t t;
    const char *text;  // NULL: fails
  };
  const Case cases[] = {
      {315626635, "Wed Jan 02 02:03:55 1980"},
      {0, "Thu Jan 01 00:00:00 1970"},
      {1700000000, "Tue Nov 14 22:13:20 2023"},
      {-1, nullptr},  // before 1970
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.t);
    const char *text = kt_ctime(&c.t);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    }
  }
  EXPECT_EQ(kt_ctime(nullptr), nullptr);

  time_t t = 315626635;
  struct tm *local = kt_localtime(&t);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->tm_year, 80);
  struct tm *utc = kt_gmtime(&t);
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ(utc->tm_hour, 2);
  // The buffers are per thread.
  std::thread([] {
    time_t other = 0;
    kt_gmtime(&other);
  }).join();
  EXPECT_EQ(utc->tm_hour, 2);
}

TEST(KtUtil, TimeOfDayHasMillisecondResolution) {
  kt_timeval tv{};
  ASSERT_EQ(kt_gettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_LE(std::labs(tv.tv_sec - static_cast<long>(time(nullptr))), 1);
  EXPECT_EQ(kt_gettimeofday(nullptr), -1);
}

TEST(KtUtil, Random32IsTwoFifteenBitDraws) {
  kt_srandom(12345);
  long first[8];
  long or_all = 0;
  for (long &value : first) {
    value = kt_random32();
    EXPECT_GE(value, 0);
    EXPECT_EQ(value & ~0x7FFF7FFFL, 0) << std::hex << value;
    or_all |= value;
  }
  EXPECT_NE(or_all & 0x7FFF0000L, 0);
  EXPECT_NE(or_all & 0x7FFFL, 0);
  kt_srandom(12345);
  for (long value : first) {
    EXPECT_EQ(kt_random32(), value);
  }
}

TEST(KtUtil, BytesAndVersion) {
  char buf[16];
  memcpy(buf, "abcdefghij", 11);
  kt_bcopy(buf, buf + 2, 8);  // overlapping
  EXPECT_STREQ(buf, "ababcdefgh");
  kt_bzero(buf, sizeof(buf));
  for (char c : buf) {
    EXPECT_EQ(c, 0);
  }

  kt_os_version_info info;
  memset(&info, 0xff, sizeof(info));
  EXPECT_EQ(kt_windows_version(&info), 0x4000);
  EXPECT_EQ(kt_windows_version(nullptr) & 0x7C, 0);
  EXPECT_EQ(info.code, 0x4000);
  EXPECT_EQ(info.major, 5);
  EXPECT_EQ(info.minor, 2);
  EXPECT_STREQ(info.text, "");
}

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
