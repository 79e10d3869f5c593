/*
 * Checks the SDK error layer: ZARIC_SET_ERRNO hands back the code it replaces, and
 * zaric_error_text maps each code from 0 to 20 to a fixed text and any other code to "Unknown
 * error value.", with -1 meaning the current code. The debug switches are process-wide, so the
 * debug tests each run in a death-test child that sets the environment, calls
 * zaric_init_debug_level and reports a match by exiting with code 7.
 */
#include "sdk/zaric_errno.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/herror.h"

namespace {

// zaric_error_text's argument for "the current SDK error code".
constexpr int kCurrentCode = -1;

TEST(ZaricErrnoTest, SetReturnsThePreviousCodeAndTextsFollow) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(ZARIC_SET_ERRNO(kZaricErrNoMemory), kZaricErrNone);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrNoMemory);
  EXPECT_STREQ(zaric_error_text(kCurrentCode), "Failed to malloc");
  // Each set returns the code it replaces, here kZaricErrNoMemory.
  EXPECT_EQ(ZARIC_SET_ERRNO(kZaricErrBadArgument), kZaricErrNoMemory);
  // The numbers are what applications compare against, so the table is
  // pinned by number, not by name.
  struct Row {
    int code;
    const char *text;
  };
  const Row rows[] = {
      {0, "NO Error"},
      {1, "Unknown Error"},
      {2, "Socket layer error"},
      {3, "System error (look at errno)"},
      {4, "Argument is NULL or lacks some data"},
      {5, "Unknown comm type"},
      {6, "Server is not running (localy)"},
      {7, "Bad session ID value"},
      {8, "Comm is not connected/Unable to connect"},
      {9, "Recieved datagram is bad"},
      {10, "BAD attribute in vararg routine"},
      {11, "Session is closed (just before destroy)"},
      {12, "Failed to malloc"},
      {13, "Failed to open file"},
      {14, "Error during socket creation"},
      {15, "Datagram length is too short for reading"},
      {16, "Datagram length is too short for writing"},
      {17, "BAD type of zaric-info  or other info error"},
      {18, "Communication path is congested"},
      {19, "VIX intialization error"},
      {20, "Multiple VIX identity error"},
      {21, "Unknown error value."},
      {10000, "Unknown error value."},
  };
  // Codes past the last entry, 21 and 10000, both get the fallback text.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(zaric_error_text(r.code), r.text);
  }
  // A current code outside the table (callers do set -1).
  constexpr int kOutsideTheTable = -1;
  // When the current code is -1 itself, asking for the current text still gives the fallback.
  ZARIC_SET_ERRNO(kOutsideTheTable);
  EXPECT_STREQ(zaric_error_text(kCurrentCode), "Unknown error value.");
}

// The debug switch is process-wide: each setting runs in a child.
[[noreturn]] void DebugLevelFrom(const char *value, bool want_on) {
  if (value != nullptr) {
    setenv("ZARIC_DEBUG_LEVEL", value, 1);
  } else {
    unsetenv("ZARIC_DEBUG_LEVEL");
  }
  // -1 makes the level come from ZARIC_DEBUG_LEVEL: "1" and "9" turn printing on, while unset,
  // "0", "-3" and "word" leave it off.
  zaric_init_debug_level(-1);
  bool on = dodebugprt == 1 && g_MsgTypeThr == 4;
  bool off = dodebugprt == 0 && g_MsgTypeThr == 3;
  // Exit code 7 only when both globals match the expected state, which is what EXPECT_EXIT waits
  // for.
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
  // Debug lines go to a temporary file, and level 2 turns printing on.
  zaric_set_debug_file(f);
  zaric_init_debug_level(2);
  // Clearing the code first makes the logged "pre" value 0 when kZaricErrFileOpen, 13, is set.
  ZARIC_SET_ERRNO(kZaricErrNone);
  ZARIC_SET_ERRNO(kZaricErrFileOpen);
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
  // Printed to stderr so a failing child shows what it captured; the empty pattern in EXPECT_EXIT
  // matches any output.
  std::fprintf(stderr, "got: %s", got.c_str());
  std::exit(got.find(want) != std::string::npos ? 7 : 1);
}

TEST(ZaricErrnoDeathTest, DebugFileGetsEveryLineTagged) {
  EXPECT_EXIT(DebugFileLines(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
