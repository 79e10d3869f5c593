#include "sdk/zaric_errno.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/herror.h"

namespace {

TEST(ZaricErrnoTest, SetReturnsThePreviousCodeAndTextsFollow) {
  ZARIC_SET_ERRNO(0);
  EXPECT_EQ(ZARIC_SET_ERRNO(12), 0);
  EXPECT_EQ(zaric::sdk_errno(), 12);
  EXPECT_STREQ(zaric_error_text(-1), "Failed to malloc");
  EXPECT_EQ(ZARIC_SET_ERRNO(4), 12);
  struct Row {
    int code;
    const char *text;
  };
  const Row rows[] = {
      {0, "NO Error"},
      {6, "Server is not running (localy)"},
      {9, "Recieved datagram is bad"},
      {17, "BAD type of zaric-info  or other info error"},
      {20, "Multiple VIX identity error"},
      {21, "Unknown error value."},
      {10000, "Unknown error value."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(zaric_error_text(r.code), r.text);
  }
  // A current code outside the table (callers do set -1).
  ZARIC_SET_ERRNO(-1);
  EXPECT_STREQ(zaric_error_text(-1), "Unknown error value.");
}

// The debug switch is process-wide: each setting runs in a child.
[[noreturn]] void DebugLevelFrom(const char *value, bool want_on) {
  if (value != nullptr) {
    setenv("ZARIC_DEBUG_LEVEL", value, 1);
  } else {
    unsetenv("ZARIC_DEBUG_LEVEL");
  }
  zaric_init_debug_level(-1);
  bool on = dodebugprt == 1 && g_MsgTypeThr == 4;
  bool off = dodebugprt == 0 && g_MsgTypeThr == 3;
  std::exit((want_on ? on : off) ? 7 : 1);
}

TEST(ZaricErrnoDeathTest, DebugLevelFromTheEnvironment) {
  struct Row {
    const char *value;  // NULL: unset
    bool on;
  };
  const Row rows[] = {
      {nullptr, false}, {"0", false}, {"-3", false}, {"word", false}, {"1", true}, {"9", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
    EXPECT_EXIT(DebugLevelFrom(r.value, r.on), ::testing::ExitedWithCode(7), "");
  }
}

[[noreturn]] void DebugFileLines() {
  std::FILE *f = std::tmpfile();
  zaric_set_debug_file(f);
  zaric_init_debug_level(2);
  ZARIC_SET_ERRNO(0);
  ZARIC_SET_ERRNO(13);
  zaric::error(0, 0, "an error line");
  std::fflush(f);
  std::rewind(f);
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::string got(buf, n);
  // The printers end their lines; ZaricDebug adds one more.
  const std::string want =
      "[ZaricDebug]ZARIC_SET_ERRNO: err = 13  Failed to open file (pre =  0)\n\n"
      "[ZaricDebug]an error line\n\n";
  std::fprintf(stderr, "got: %s", got.c_str());
  std::exit(got.find(want) != std::string::npos ? 7 : 1);
}

TEST(ZaricErrnoDeathTest, DebugFileGetsEveryLineTagged) {
  EXPECT_EXIT(DebugFileLines(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
