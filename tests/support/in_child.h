// InChild runs a test body in a forked child (gtest's death-test machinery),
// for tests of process-wide state that cannot be reset. The child's failed
// expectations are printed to its stderr, which the parent shows, and become
// its exit status.
#ifndef ZARIC_TESTS_SUPPORT_IN_CHILD_H
#define ZARIC_TESTS_SUPPORT_IN_CHILD_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zaric_test {

[[noreturn]] inline void ExitWithFailures() {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult &part = result->GetTestPartResult(i);
    if (part.failed()) {
      fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
              part.line_number(), part.message());
    }
  }
  fflush(nullptr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

template <typename F>
void InChild(F body) {
  EXPECT_EXIT(
      {
        body();
        ExitWithFailures();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_IN_CHILD_H
