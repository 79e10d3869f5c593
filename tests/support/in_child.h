// InChild runs a test body in a forked child (gtest's death-test machinery),
// for tests of process-wide state that cannot be reset: debug topics, the
// product directory, the environment, the SDK's start-up. The body checks
// with the usual EXPECT_ and ASSERT_ macros (an ASSERT_ ends the body). The
// child prints the failures its body met to its stderr, which the parent
// shows, and exits with 1 when there was one, which fails the test.
#ifndef ZARIC_TESTS_SUPPORT_IN_CHILD_H
#define ZARIC_TESTS_SUPPORT_IN_CHILD_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zaric_test {

// ExitWithFailures ends the child: it prints the current test's failed
// results from |first| on and exits with 1 when there was one, else 0.
[[noreturn]] inline void ExitWithFailures(int first) {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  bool failed = false;
  for (int i = first; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult &part = result->GetTestPartResult(i);
    if (part.failed()) {
      failed = true;
      fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
              part.line_number(), part.message());
    }
  }
  fflush(nullptr);
  _exit(failed ? 1 : 0);
}

template <typename F>
void InChild(F body) {
  EXPECT_EXIT(
      {
        // Failures the parent met before the fork are its own to report.
        const int first =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        body();
        ExitWithFailures(first);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_IN_CHILD_H
