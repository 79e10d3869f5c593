/*
 * Tests the time, random, byte and version helpers against fixed expectations. The time case sets
 * TZ to UTC0 first, so local and UTC breakdowns agree and the expected strings hold on any
 * machine. The random case checks the bit layout of each draw and that reseeding replays the same
 * sequence.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/base/kt_util.h"

namespace {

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

  // 315626635 is 02:03:55 on 2 January 1980, so tm_year is 80 (years since 1900) and tm_hour is 2
  // under UTC.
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
  // Still 2 after another thread's kt_gmtime, so that call filled a different buffer.
  EXPECT_EQ(utc->tm_hour, 2);
}

TEST(KtUtil, TimeOfDayHasMillisecondResolution) {
  kt_timeval tv{};
  // Bracketed by the seconds clock read before and after, however long the
  // machine takes between the reads; the seconds clock may lag the precise
  // one by a tick, so the second read gets one second of slack.
  const long before = static_cast<long>(time(nullptr));
  ASSERT_EQ(kt_gettimeofday(&tv), 0);
  const long after = static_cast<long>(time(nullptr));
  // A whole number of milliseconds, expressed in microseconds.
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_GE(static_cast<long>(tv.tv_sec), before);
  EXPECT_LE(static_cast<long>(tv.tv_sec), after + 1);
  EXPECT_EQ(kt_gettimeofday(nullptr), -1);
}

TEST(KtUtil, Random32IsTwoFifteenBitDraws) {
  kt_srandom(12345);
  long first[8];
  long or_all = 0;
  for (long &value : first) {
    value = kt_random32();
    EXPECT_GE(value, 0);
    // Bits 15 and 31 must be clear: each value is two 15-bit halves, so 0x00008000 would fail.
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
  // Copies buf[0..7] onto buf[2..9]; the source is read before it is overwritten, and the
  // terminator at 10 stays.
  kt_bcopy(buf, buf + 2, 8);  // overlapping
  EXPECT_STREQ(buf, "ababcdefgh");
  kt_bzero(buf, sizeof(buf));
  for (char c : buf) {
    EXPECT_EQ(c, 0);
  }

  kt_os_version_info info;
  // Filling with 0xff first shows that the call writes every field checked below.
  memset(&info, 0xff, sizeof(info));
  EXPECT_EQ(kt_windows_version(&info), 0x4000);
  EXPECT_EQ(kt_windows_version(nullptr) & 0x7C, 0);
  EXPECT_EQ(info.code, 0x4000);
  EXPECT_EQ(info.major, 5);
  EXPECT_EQ(info.minor, 2);
  EXPECT_STREQ(info.text, "");
}

}  // namespace
