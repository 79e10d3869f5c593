// Helpers shared by the end-to-end tests of the generated modules: reading a
// fixture file, the DER round trip through a class (decode, re-encode with
// DER sorting, print), and writing a definite-length element header.
#ifndef ZARIC_TESTS_ASN1_MODULES_E2E_UTIL_H
#define ZARIC_TESTS_ASN1_MODULES_E2E_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1/runtime/asn_type.h"
#include "asn1/runtime/asn_util.h"

namespace asn_test {

using Der = std::vector<uint8_t>;

// ReadFile returns the file's octets (none when it cannot be read).
inline Der ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ReadText returns the file's bytes as a string (empty when it cannot be
// read).
inline std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// EncodeDer encodes |value| with DER sorting on; empty on failure.
inline Der EncodeDer(ktAsnType &value) {
  qvBinBuf out;
  if (BEncIntoGrowBuf(&value, &out, 1) < 0) {
    return {};
  }
  return Der(out.Data(), out.Data() + out.Length());
}

// PrintResult prints |value| into a memory stream and returns Print's
// result; the text goes to |*text| when it is given.
inline int PrintResult(const ktAsnType &value, std::string *text = nullptr) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == nullptr) {
    return -1;
  }
  int result = value.Print(f, 0);
  fclose(f);
  if (text != nullptr) {
    text->assign(buf, len);
  }
  free(buf);
  return result;
}

// RoundTrip decodes the whole of |der| into |value|, re-encodes it with DER
// sorting (expecting |again|, by default the input itself) and prints it
// with result 1.
inline void RoundTrip(ktAsnType &value, const Der &der, const Der *again = nullptr) {
  ASSERT_EQ(ktASN_DecodeBuf(&value, der.data(), static_cast<int>(der.size())), 0)
      << value.TypeName();
  EXPECT_EQ(EncodeDer(value), again != nullptr ? *again : der) << value.TypeName();
  EXPECT_EQ(PrintResult(value), 1) << value.TypeName();
}

// Header appends the identifier octet and the definite length of |n|.
inline void Header(Der *out, uint8_t tag, size_t n) {
  out->push_back(tag);
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
    return;
  }
  int octets = n < 0x100 ? 1 : n < 0x10000 ? 2 : 3;
  out->push_back(static_cast<uint8_t>(0x80 | octets));
  for (int i = octets - 1; i >= 0; --i) {
    out->push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
}

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_MODULES_E2E_UTIL_H
