// Helpers shared by the crypto tests: hex for the known-answer tables, byte
// patterns, and running a body in a forked child.
#ifndef ZARIC_TESTS_CRYPTO_TEST_UTIL_H
#define ZARIC_TESTS_CRYPTO_TEST_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zaric_test {

// from_hex decodes hex digits, skipping spaces.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t *data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t> &v) {
  return to_hex(v.data(), v.size());
}

inline std::vector<uint8_t> bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// pattern returns |n| bytes start, start + step, start + 2 * step, ...
// (mod 256).
inline std::vector<uint8_t> pattern(size_t n, unsigned start, unsigned step) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(start + i * step);
  }
  return out;
}

// run_in_child runs |body| in a forked child and expects it to pass: for
// process-wide state that cannot be reset. The child's failures are printed
// by the child and end it with status 1.
template <typename Body>
void run_in_child(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_CRYPTO_TEST_UTIL_H
