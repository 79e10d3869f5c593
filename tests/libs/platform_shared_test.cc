// A process that links the shared builds of the platform holds one instance
// of it: what the executable sets, the code inside the libraries sees.
#include <string>

#include <gtest/gtest.h>

#include "platform/set/ktset.h"
#include "tests/support/output_capture.h"
#include "tests/support/subprocess.h"

namespace {

// The set library's decoder (in datakit) prints a debug line for a dictionary
// without its end, then an error line. The debug line follows the dodebugprt
// the test sets, and both reach the callback the test installed.
TEST(PlatformSharedTest, LibrariesSeeTheSettingsOfTheExecutable) {
  static const unsigned char kUnterminated[] = "abcdefgh";
  const std::string debug_line =
      "HuffmanDecoding::create_tree :Unterminated name on input stream\n";
  const std::string error_line = "DecodeKtSet: Dictionary error\n";
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "debug output on" : "debug output off");
    zaric_test::OutputCapture out(on);
    EXPECT_EQ(DecodeKtSet(kUnterminated, 8), nullptr);
    EXPECT_EQ(out.text(), on ? debug_line + error_line : error_line);
  }
}

// The platform's error printer is exported under its C++ name, and no C
// symbol "error" competes with glibc's error(3).
TEST(PlatformSharedTest, PlatcoreExportsZaricErrorNotCError) {
  zaric_test::RunResult nm =
      zaric_test::Run({"/usr/bin/nm", "-D", "-C", "--defined-only", PLATCORE_LIBRARY});
  ASSERT_EQ(nm.exit_status, 0) << nm.err;
  bool cpp_error = false;
  for (const std::string &line : zaric_test::Lines(nm.out)) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.ends_with(" error")) << "a C symbol error";
    if (line.find(" zaric::error(int, int, char const*, ...)") != std::string::npos) {
      cpp_error = true;
    }
  }
  EXPECT_TRUE(cpp_error);
}

}  // namespace
