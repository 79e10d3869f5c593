// Row tables of the module tests: decode rows, each input decoded whole into
// a fresh value, then either re-encoded (DER sort on) and compared, or
// expected to fail with a message in the debug output; and identifier rows,
// each constant compared with its dotted value.
#ifndef ZARIC_TESTS_ASN1_RUNTIME_ROW_TABLES_H
#define ZARIC_TESTS_ASN1_RUNTIME_ROW_TABLES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "asn1/runtime/asn_type.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace asn_test {

struct DecodeRow {
  const char *name;
  ktAsnType *(*make)();
  std::string input;
  std::string output;   // "": the input itself; "FAIL": decoding fails
  const char *message;  // part of the debug output on failure, or NULL
};

// Make is the |make| of a row: a new empty |T|, owned by the caller.
template <typename T>
ktAsnType *Make() {
  return new T;
}

// ExpectDecodeRows runs each row with ktASN_DecodeBuf and BEncIntoGrowBuf.
template <size_t N>
void ExpectDecodeRows(const DecodeRow (&rows)[N]) {
  for (const DecodeRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ktAsnType> value(row.make());
    DebugCapture debug(true);
    int result = DecodeHex(*value, row.input);
    if (row.output == "FAIL") {
      EXPECT_EQ(result, -1);
      if (row.message != nullptr) {
        EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
      }
      continue;
    }
    ASSERT_EQ(result, 0) << debug.text();
    std::string want = row.output.empty() ? ToHex(Hex(row.input)) : row.output;
    EXPECT_EQ(EncodeGrow(*value, 1), want);
  }
}

struct OidRow {
  const ktAsnOid &constant;
  const char *dotted;
};

// ExpectOidRows compares each constant's content octets with those of its
// dotted value, encoded independently of the run time.
template <size_t N>
void ExpectOidRows(const OidRow (&rows)[N]) {
  for (const OidRow &row : rows) {
    SCOPED_TRACE(row.dotted);
    EXPECT_EQ(ToHex(row.constant.Octets(), static_cast<size_t>(row.constant.Length())),
              ContentOctets(row.dotted));
  }
}

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_RUNTIME_ROW_TABLES_H
