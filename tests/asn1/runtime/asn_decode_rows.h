// Table rows of the generated-class tests: one encoding decoded into a new
// object of a class, then either re-encoded or refused with a message.
#ifndef ZARIC_TESTS_ASN1_RUNTIME_ASN_DECODE_ROWS_H
#define ZARIC_TESTS_ASN1_RUNTIME_ASN_DECODE_ROWS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "asn1/runtime/asn_type.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace asn_test {

// A row decoded with ktASN_DecodeBuf and re-encoded with DER sorting on.
struct DecodeRow {
  const char *name;
  ktAsnType *(*make)();
  std::string input;
  std::string output;   // "": the input itself; "FAIL": decoding fails
  const char *message;  // part of the debug output on failure, or NULL
};

// Make gives a new empty object of T, for a row's |make|.
template <typename T>
ktAsnType *Make() {
  return new T;
}

// CheckDecodeRow decodes the row's input into a new object: a "FAIL" row must
// fail with its message in the debug output, any other must succeed and
// re-encode to its output.
inline void CheckDecodeRow(const DecodeRow &row) {
  SCOPED_TRACE(row.name);
  std::unique_ptr<ktAsnType> value(row.make());
  DebugCapture debug(true);
  int result = DecodeHex(*value, row.input);
  if (row.output == "FAIL") {
    EXPECT_EQ(result, -1);
    if (row.message != nullptr) {
      EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    }
    return;
  }
  ASSERT_EQ(result, 0) << debug.text();
  std::string want = row.output.empty() ? ToHex(Hex(row.input)) : row.output;
  EXPECT_EQ(EncodeGrow(*value, 1), want);
}

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_RUNTIME_ASN_DECODE_ROWS_H
