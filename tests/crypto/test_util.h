// Helpers shared by the crypto tests: hex for the known-answer tables and
// byte patterns. (A body in a forked child: tests/support/in_child.h.)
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

}  // namespace zaric_test

#endif  // ZARIC_TESTS_CRYPTO_TEST_UTIL_H
