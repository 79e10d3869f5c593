// Helpers shared by the crypto tests: hex for the known-answer tables
// (tests/support/hex.h) and byte patterns. (A body in a forked child:
// tests/support/in_child.h.)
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

#include "tests/support/hex.h"

namespace zaric_test {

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

}  // namespace zaric_test

#endif  // ZARIC_TESTS_CRYPTO_TEST_UTIL_H
