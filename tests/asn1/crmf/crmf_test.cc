// The CRMF module (crmf): its registry entries, the rows of its two classes
// that matter to their users, and the password-based MAC chain, whose
// parameters may name the same algorithm again without end.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asn1/crmf/crmf.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/registry_check.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/asn1/runtime/row_tables.h"

namespace {

using asn_test::ContentOctets;
using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::DecodeRow;
using asn_test::Encode;
using asn_test::EncodeGrow;
using asn_test::Hex;
using asn_test::Make;
using asn_test::OidTlv;
using asn_test::Tlv;
using asn_test::ToHex;

const std::string kPbmOid = OidTlv("1.2.840.113533.7.66.13");
const std::string kSha1 = "30 07 06 05 2B 0E 03 02 1A";
const std::string kHmacSha1 = "30 0A 06 08 2B 06 01 05 05 08 01 02";
const std::string kPbmParams = Tlv(0x30, "04 04 01 02 03 04" + kSha1 + "02 02 01 F4" + kHmacSha1);
const std::string kName = Tlv(0x30, Tlv(0x31, Tlv(0x30, "06 03 55 04 03 0C 04 74 65 73 74")));

class Crmf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// PasswordBasedMac and INTEGER 1089568 are new keys; the module's four
// repeats of keys pkix1exts registered first are refused.
TEST_F(Crmf, RegistryEntries) {
  asn_test::ExpectStartUpOidEntries();
  std::map<int, std::string> entries = asn_test::RegistryEntries();
  EXPECT_EQ(entries[4], "INTEGER 1 ktAsnInt");
  EXPECT_EQ(entries[37], "1.2.840.113533.7.66.13 ktASN_PBMParameter");
  EXPECT_EQ(entries[38], "INTEGER 1089568 ktASN_CertId");
  for (int refused : {33, 34, 35, 36}) {
    EXPECT_EQ(entries.count(refused), 0u) << refused;
  }
}

// Parameters of a PasswordBasedMac algorithm decode into their members.
TEST_F(Crmf, PasswordBasedMacParametersAreTyped) {
  ktASN_AlgorithmIdentifier alg;
  std::string der = Tlv(0x30, kPbmOid + kPbmParams);
  ASSERT_EQ(DecodeHex(alg, der), 0);
  ASSERT_NE(alg.parameters, nullptr);
  auto *pbm = static_cast<ktASN_PBMParameter *>(alg.parameters->Value()->IsA("ktASN_PBMParameter"));
  ASSERT_NE(pbm, nullptr);
  EXPECT_EQ(ToHex(pbm->salt.Octets(), static_cast<size_t>(pbm->salt.Length())), "01 02 03 04");
  EXPECT_EQ(pbm->iterationCount.GetValue(), 500);
  ASSERT_NE(pbm->owf, nullptr);
  ASSERT_NE(pbm->mac, nullptr);
  EXPECT_EQ(Encode(*pbm->owf), kSha1);
  EXPECT_EQ(Encode(*pbm->mac), kHmacSha1);
  EXPECT_EQ(EncodeGrow(alg, 1), ToHex(Hex(der)));
}

TEST_F(Crmf, DecodeRows) {
  const DecodeRow rows[] = {
      {"MAC parameters, constructed salt written primitive", Make<ktASN_PBMParameter>,
       Tlv(0x30, "24 06 04 04 01 02 03 04" + kSha1 + "02 02 01 F4" + kHmacSha1), kPbmParams,
       nullptr},
      {"MAC parameters without mac", Make<ktASN_PBMParameter>,
       Tlv(0x30, "04 04 01 02 03 04" + kSha1 + "02 02 01 F4"), "FAIL",
       "ktASN_PBMParameter::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"MAC parameters with the count before owf", Make<ktASN_PBMParameter>,
       Tlv(0x30, "04 00 02 02 01 F4" + kSha1 + kHmacSha1), "FAIL",
       "ktASN_PBMParameter::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"certificate id by directory name", Make<ktASN_CertId>,
       Tlv(0x30, Tlv(0xA4, kName) + "02 01 05"), "", nullptr},
      {"certificate id by mail address", Make<ktASN_CertId>, Tlv(0x30, "81 03 61 40 62 02 01 05"),
       "", nullptr},
      {"certificate id by constructed URI", Make<ktASN_CertId>,
       Tlv(0x30, "A6 05 04 03 61 3A 62 02 01 05"), Tlv(0x30, "86 03 61 3A 62 02 01 05"), nullptr},
      {"certificate id without issuer", Make<ktASN_CertId>, "30 03 02 01 05", "FAIL",
       "ktASN_CertId::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"certificate id whose issuer tag names no general name", Make<ktASN_CertId>,
       Tlv(0x30, "84 01 00 02 01 05"), "FAIL",
       "ktASN_CertId::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"certificate id with a second serial", Make<ktASN_CertId>,
       Tlv(0x30, "81 01 61 02 01 05 02 01 06"), "FAIL",
       "ktASN_CertId::BDecContent ERROR - Length discrepancy on sequence."},
  };
  asn_test::ExpectDecodeRows(rows);
}

// The issuer keeps its own module's rule: a general name with no
// alternative writes nothing. A missing issuer fails with its message.
TEST_F(Crmf, IssuerOnEncoding) {
  ktASN_CertId id;
  id.serialNumber = ktAsnInt(5);
  {
    DebugCapture debug(true);
    EXPECT_EQ(Encode(id), "FAIL");
    EXPECT_NE(
        debug.text().find("ktASN_CertId::BEncContent: attempt to encoded issuer Content failed"),
        std::string::npos)
        << debug.text();
  }
  id.issuer = new ktASN_GeneralName;
  EXPECT_EQ(Encode(id), "30 03 02 01 05");
}

// An algorithm identifier naming PasswordBasedMac whose owf names it again,
// |levels| deep, the innermost owf SHA-1. Built front to back in one pass:
// re-wrapping the whole value per level would cost quadratic time.
std::vector<uint8_t> PbmChain(int levels) {
  auto header = [](uint8_t tag, size_t length) {
    std::vector<uint8_t> out{tag};
    if (length < 0x80) {
      out.push_back(static_cast<uint8_t>(length));
      return out;
    }
    std::vector<uint8_t> digits;
    for (size_t n = length; n != 0; n >>= 8) {
      digits.insert(digits.begin(), static_cast<uint8_t>(n));
    }
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
  };
  const std::vector<uint8_t> oid = Hex(kPbmOid);
  const std::vector<uint8_t> salt = Hex("04 00");
  const std::vector<uint8_t> tail = Hex("02 01 01" + kHmacSha1);
  // heads[i]: the algorithm's and the parameters' identifier and length,
  // then the algorithm and the salt, ahead of level i + 1.
  std::vector<std::vector<uint8_t>> heads(static_cast<size_t>(levels));
  size_t inner = Hex(kSha1).size();
  for (int i = levels - 1; i >= 0; --i) {
    size_t params = salt.size() + inner + tail.size();
    std::vector<uint8_t> paramsHead = header(0x30, params);
    size_t alg = oid.size() + paramsHead.size() + params;
    std::vector<uint8_t> &head = heads[static_cast<size_t>(i)];
    head = header(0x30, alg);
    head.insert(head.end(), oid.begin(), oid.end());
    head.insert(head.end(), paramsHead.begin(), paramsHead.end());
    head.insert(head.end(), salt.begin(), salt.end());
    inner = head.size() + params - salt.size();
  }
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t> &head : heads) {
    out.insert(out.end(), head.begin(), head.end());
  }
  std::vector<uint8_t> sha1 = Hex(kSha1);
  out.insert(out.end(), sha1.begin(), sha1.end());
  for (int i = 0; i < levels; ++i) {
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

// A short chain decodes and re-encodes; 10,000 levels stop at the run
// time's nesting limit, with no stack exhausted.
TEST_F(Crmf, PasswordBasedMacChainStopsAtTheNestingLimit) {
  struct {
    int levels;
    int result;
  } rows[] = {{3, 0}, {10000, -1}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.levels);
    std::vector<uint8_t> der = PbmChain(row.levels);
    ktASN_AlgorithmIdentifier alg;
    ASSERT_EQ(ktASN_DecodeBuf(&alg, der.data(), static_cast<int>(der.size())), row.result);
    if (row.result == 0) {
      EXPECT_EQ(EncodeGrow(alg, 1), ToHex(der));
    }
  }
}

}  // namespace
