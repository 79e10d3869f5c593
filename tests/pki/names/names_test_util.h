// DER builders and a fixture shared by the name tests.
#ifndef ZARIC_TESTS_PKI_NAMES_NAMES_TEST_UTIL_H
#define ZARIC_TESTS_PKI_NAMES_NAMES_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace names_test {

// The universal tags of the string types a value is written in.
enum Tag : int {
  kUtf8 = 0x0C,
  kPrintable = 0x13,
  kTeletex = 0x14,
  kIa5 = 0x16,
  kUniversal = 0x1C,
  kBmp = 0x1E,
};

// TextHex gives the octets of |text| as hex.
inline std::string TextHex(const std::string &text) {
  return asn_test::ToHex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Pair is one attribute of an RDN: dotted type, value tag and value octets.
struct Pair {
  std::string oid;
  int tag;
  std::string hex;
};

// NameDer encodes an RDN sequence; |rdns| is in encoded order (root first),
// each RDN's pairs as given.
inline std::string NameDer(const std::vector<std::vector<Pair>> &rdns) {
  std::string sequence;
  for (const auto &rdn : rdns) {
    std::string set;
    for (const Pair &p : rdn) {
      set += asn_test::Tlv(0x30, asn_test::OidTlv(p.oid) + asn_test::Tlv(p.tag, p.hex));
    }
    sequence += asn_test::Tlv(0x31, set);
  }
  return asn_test::Tlv(0x30, sequence);
}

// The modules' registrations are in place before every test.
class NamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

}  // namespace names_test

#endif  // ZARIC_TESTS_PKI_NAMES_NAMES_TEST_UTIL_H
