// The OCSP module: its constants, and the edge rows of its request and
// response classes (status and responder choices, the implicit NULL
// statuses, the version held as optional, CHOICE values left empty).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/ocsp/ocsp.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/asn1/runtime/row_tables.h"

namespace {

using asn_test::Captured;
using asn_test::ContentOctets;
using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::DecodeRow;
using asn_test::EncodeGrow;
using asn_test::ExpectDecodeRows;
using asn_test::ExpectOidRows;
using asn_test::Hex;
using asn_test::Make;
using asn_test::OidRow;
using asn_test::ReadText;
using asn_test::Tlv;
using asn_test::ToHex;

// Pieces of requests and responses.
const std::string kSha1 = "30 09 06 05 2B 0E 03 02 1A 05 00";
const std::string kCertId = Tlv(0x30, kSha1 + "04 02 AA AA 04 02 BB BB 02 01 05");
const std::string kTime = "18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A";
const std::string kName = Tlv(0x30, Tlv(0x31, Tlv(0x30, "06 03 55 04 03 0C 04 74 65 73 74")));
const std::string kNonceExts =
    Tlv(0x30, Tlv(0x30, "06 09 2B 06 01 05 05 07 30 01 02 04 04 04 02 12 34"));
const std::string kByName = Tlv(0xA1, kName);
const std::string kByKey = Tlv(0xA2, "04 04 01 02 03 04");
const std::string kGood = "80 00";
const std::string kUnknown = "82 00";
const std::string kRevokedNoReason = Tlv(0xA1, kTime);
const std::string kRevokedKeyCompromise = Tlv(0xA1, kTime + Tlv(0xA0, "0A 01 01"));

std::string Single(const std::string &status, const std::string &tail = "") {
  return Tlv(0x30, kCertId + status + kTime + tail);
}

std::string ResponseData(const std::string &responder, const std::string &single) {
  return Tlv(0x30, responder + kTime + Tlv(0x30, single));
}

std::string TbsRequest(const std::string &head, const std::string &tail = "") {
  return Tlv(0x30, head + Tlv(0x30, Tlv(0x30, kCertId)) + tail);
}

class Ocsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(Ocsp, ConstantsMatchTheirRows) {
  const OidRow rows[] = {
      {id_kp_OCSPSigning, "1.3.6.1.5.5.7.3.9"},
      {id_pkix_ocsp, "1.3.6.1.5.5.7.48.1"},
      {id_pkix_ocsp_basic, "1.3.6.1.5.5.7.48.1.1"},
      {id_pkix_ocsp_nonce, "1.3.6.1.5.5.7.48.1.2"},
      {id_pkix_ocsp_crl, "1.3.6.1.5.5.7.48.1.3"},
      {id_pkix_ocsp_response, "1.3.6.1.5.5.7.48.1.4"},
      {id_pkix_ocsp_nocheck, "1.3.6.1.5.5.7.48.1.5"},
      {id_pkix_ocsp_archive_cutoff, "1.3.6.1.5.5.7.48.1.6"},
      {id_pkix_ocsp_service_locator, "1.3.6.1.5.5.7.48.1.7"},
  };
  ExpectOidRows(rows);
  EXPECT_EQ(ToHex(id_pkix_ocsp_basic.Octets(), 9), "2B 06 01 05 05 07 30 01 01");
}

TEST_F(Ocsp, DecodeAndReencodeRows) {
  const std::string basicOid = "06 09 2B 06 01 05 05 07 30 01 01";
  const DecodeRow rows[] = {
      // Requests.
      {"request with only its request list", Make<ktASN_OCSPRequest>, Tlv(0x30, TbsRequest("")), "",
       nullptr},
      {"request with version 0, requestor and nonce", Make<ktASN_OCSPRequest>,
       Tlv(0x30, TbsRequest("A0 03 02 01 00" + Tlv(0xA1, Tlv(0xA4, kName)), Tlv(0xA2, kNonceExts))),
       "", nullptr},
      {"request signed, with an empty certificate list", Make<ktASN_OCSPRequest>,
       Tlv(0x30, TbsRequest("") + Tlv(0xA0, Tlv(0x30, kSha1 + "03 02 00 FF A0 02 30 00"))), "",
       nullptr},
      {"request entry with its own extensions", Make<ktASN_Request>,
       Tlv(0x30, kCertId + Tlv(0xA0, kNonceExts)), "", nullptr},
      {"version wrapper holding a BOOLEAN", Make<ktASN_TBSRequest>, TbsRequest("A0 03 01 01 00"),
       "FAIL", "ktASN_TBSRequest::BDecContent Unexpected Tag offset ="},
      // A request list decoded on its own whose element runs past the
      // list's length (the whole buffer is still used up).
      {"request list overrunning its length", Make<ktASN_TBSRequestSeqOf>,
       "30 03 " + Tlv(0x30, Tlv(0x30, "30 03 06 01 2A 04 00 04 00 02 01 00")), "FAIL",
       "ktASN_TBSRequestSeqOf::BDecContent ERROR - Length discrepancy on sequence."},

      // Responses.
      {"non-successful response", Make<ktASN_OCSPResponse>, "30 03 0A 01 03", "", nullptr},
      {"successful response", Make<ktASN_OCSPResponse>,
       Tlv(0x30, "0A 01 00" + Tlv(0xA0, Tlv(0x30, basicOid + "04 02 30 00"))), "", nullptr},
      {"status that is an INTEGER", Make<ktASN_OCSPResponse>, "30 03 02 01 00", "FAIL",
       "ktASN_OCSPResponse::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"basic response with an empty certificate list", Make<ktASN_BasicOCSPResponse>,
       Tlv(0x30, ResponseData(kByKey, Single(kGood)) + kSha1 + "03 02 00 FF A0 02 30 00"), "",
       nullptr},
      {"response data with version 0 and extensions", Make<ktASN_ResponseData>,
       Tlv(0x30, "A0 03 02 01 00" + kByName + kTime + Tlv(0x30, Single(kUnknown)) +
                     Tlv(0xA1, kNonceExts)),
       "", nullptr},
      {"responder of neither kind", Make<ktASN_ResponseData>,
       ResponseData(Tlv(0xA3, "04 00"), Single(kGood)), "FAIL",
       "ktASN_ResponseData::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"responder by name holding a SET", Make<ktASN_ResponderID>, Tlv(0xA1, "31 00"), "FAIL",
       "ktASN_ResponderID::BDecContent: Unexpected Tag offset ="},
      {"responder key hash constructed, written primitive", Make<ktASN_ResponderID>,
       "A2 08 24 06 04 04 01 02 03 04", kByKey, nullptr},
      {"response data with an element after its extensions", Make<ktASN_ResponseData>,
       Tlv(0x30, kByName + kTime + Tlv(0x30, Single(kGood)) + Tlv(0xA1, kNonceExts) + "05 00"),
       "FAIL", "ktASN_ResponseData::BDecContent ERROR - Length discrepancy on sequence."},

      // Single responses and their status.
      {"good", Make<ktASN_SingleResponse>, Single(kGood), "", nullptr},
      {"revoked with a reason", Make<ktASN_SingleResponse>, Single(kRevokedKeyCompromise), "",
       nullptr},
      {"unknown, with next update and extensions", Make<ktASN_SingleResponse>,
       Single(kUnknown, Tlv(0xA0, kTime) + Tlv(0xA1, kNonceExts)), "", nullptr},
      {"indefinite, revoked, written definite", Make<ktASN_SingleResponse>,
       "30 80" + kCertId + "A1 80" + kTime + "00 00" + kTime + "00 00", Single(kRevokedNoReason),
       nullptr},
      {"status tagged 0xA0", Make<ktASN_SingleResponse>, Single("A0 00"), "FAIL",
       "ktASN_SingleResponse::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"status tagged 0xA0 on its own", Make<ktASN_OcspCertStatus>, "A0 00", "FAIL",
       "ktASN_OcspCertStatus::BDecContent ERROR - unexpected tag in CHOICE offset ="},
      // A NULL status with content would hand that content to the members
      // after it; the run time refuses every NULL whose length is not 0.
      {"good with two content octets", Make<ktASN_SingleResponse>, Single("80 02 12 34"), "FAIL",
       "ktAsnNull::BDecContent: NULL with a length of 2. offset ="},
      {"unknown with two content octets", Make<ktASN_SingleResponse>, Single("82 02 12 34"), "FAIL",
       "ktAsnNull::BDecContent: NULL with a length of 2. offset ="},
      // The NULL's hidden content is a whole time, and nothing follows: it
      // must not be taken as thisUpdate.
      {"good hiding thisUpdate", Make<ktASN_SingleResponse>, Tlv(0x30, kCertId + Tlv(0x80, kTime)),
       "FAIL", "ktAsnNull::BDecContent: NULL with a length of 17. offset ="},
      {"reason wrapper holding an INTEGER", Make<ktASN_RevokedInfo>,
       Tlv(0x30, kTime + Tlv(0xA0, "02 01 01")), "FAIL",
       "ktASN_RevokedInfo::BDecContent Unexpected Tag offset ="},
  };
  ExpectDecodeRows(rows);
}

// What the OCSP client reads from a decoded response: the status and
// responder choices, and the members that stay null when absent.
TEST_F(Ocsp, DecodedChoicesAndAbsentMembers) {
  struct StatusRow {
    const char *name;
    std::string status;
    int choiceId;
    const char *alternative;
  } statuses[] = {
      {"good", kGood, 0, "ktAsnNull"},
      {"revoked", kRevokedNoReason, 1, "ktASN_RevokedInfo"},
      {"unknown", kUnknown, 2, "ktAsnNull"},
  };
  for (const StatusRow &row : statuses) {
    SCOPED_TRACE(row.name);
    ktASN_SingleResponse single;
    ASSERT_EQ(DecodeHex(single, Single(row.status)), 0);
    ASSERT_NE(single.certStatus, nullptr);
    EXPECT_EQ(single.certStatus->choiceId, row.choiceId);
    ASSERT_NE(single.certStatus->value, nullptr);
    EXPECT_STREQ(single.certStatus->value->TypeName(), row.alternative);
    EXPECT_EQ(single.certStatus->IsA(row.alternative), single.certStatus->value);
    EXPECT_EQ(single.nextUpdate, nullptr);
    EXPECT_EQ(single.singleExtensions, nullptr);
  }

  // A missing reason stays null; a present one reads as its CRL reason.
  ktASN_SingleResponse noReason;
  ASSERT_EQ(DecodeHex(noReason, Single(kRevokedNoReason)), 0);
  EXPECT_EQ(noReason.certStatus->revoked->revocationReason, nullptr);
  ktASN_SingleResponse withReason;
  ASSERT_EQ(DecodeHex(withReason, Single(kRevokedKeyCompromise)), 0);
  ASSERT_NE(withReason.certStatus->revoked->revocationReason, nullptr);
  EXPECT_EQ(withReason.certStatus->revoked->revocationReason->GetValue(),
            ktASN_CRLReason::keyCompromise);

  ktASN_ResponseData byName;
  ASSERT_EQ(DecodeHex(byName, ResponseData(kByName, Single(kGood))), 0);
  EXPECT_EQ(byName.version, nullptr);
  ASSERT_NE(byName.responderID, nullptr);
  EXPECT_EQ(byName.responderID->choiceId, 0);
  ASSERT_NE(byName.responderID->byName, nullptr);
  EXPECT_EQ(byName.responderID->byName->count, 1);
  EXPECT_EQ(byName.responses.count, 1);
  ktASN_ResponseData byKey;
  ASSERT_EQ(DecodeHex(byKey, ResponseData(kByKey, Single(kGood))), 0);
  EXPECT_EQ(byKey.responderID->choiceId, 1);
  EXPECT_EQ(ToHex(byKey.responderID->byKey->Octets(),
                  static_cast<size_t>(byKey.responderID->byKey->Length())),
            "01 02 03 04");

  ktASN_OCSPResponse refused;
  ASSERT_EQ(DecodeHex(refused, "30 03 0A 01 06"), 0);
  EXPECT_EQ(refused.responseStatus.GetValue(), ktASN_OCSPResponseStatus::unauthorized);
  EXPECT_EQ(refused.responseBytes, nullptr);
  EXPECT_EQ(refused.responseStatus.IsA("ktAsnEnum"), &refused.responseStatus);

  ktASN_TBSRequest noVersion;
  ASSERT_EQ(DecodeHex(noVersion, TbsRequest("")), 0);
  EXPECT_EQ(noVersion.version, nullptr);
  ktASN_TBSRequest v1;
  ASSERT_EQ(DecodeHex(v1, TbsRequest("A0 03 02 01 00")), 0);
  ASSERT_NE(v1.version, nullptr);
  EXPECT_EQ(v1.version->GetValue(), ktASN_Version2::v1);
  EXPECT_EQ(v1.version->IsA("ktAsnInt"), v1.version);
}

// A request built the way the OCSP client builds one.
TEST_F(Ocsp, RequestBuiltThroughTheMembers) {
  ktASN_OCSPRequest request;
  request.tbsRequest = new ktASN_TBSRequest;
  ktASN_Request *entry = request.tbsRequest->requestList.Append();
  ASSERT_NE(entry, nullptr);
  entry->reqCert = new ktASN_CertID;
  ASSERT_EQ(DecodeHex(*entry->reqCert, kCertId), 0);
  // No version, requestor, extensions or signature: no context tag at all.
  EXPECT_EQ(EncodeGrow(request, 1), Tlv(0x30, TbsRequest("")));

  // A new version holds 0, v1, and is still written.
  request.tbsRequest->version = new ktASN_Version2;
  std::string encoded = EncodeGrow(request, 1);
  EXPECT_EQ(encoded, Tlv(0x30, TbsRequest("A0 03 02 01 00")));
}

// Values left without an alternative: the OCSP classes refuse to write
// them, while a general name (from the certificate modules) keeps its own
// module's rule and writes nothing.
TEST_F(Ocsp, ChoicesWithoutAnAlternative) {
  ktASN_ResponderID empty;
  EXPECT_EQ(asn_test::Encode(empty), "FAIL");
  ktASN_OcspCertStatus noStatus;
  EXPECT_EQ(asn_test::Encode(noStatus), "FAIL");

  ktASN_ResponseData data;
  ASSERT_EQ(DecodeHex(data, ResponseData(kByKey, Single(kGood))), 0);
  data.responderID->Clear();
  data.responderID->choiceId = -1;
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(data, 1), "FAIL");
    EXPECT_NE(debug.text().find(
                  "ktASN_ResponseData::BEncContent: attempt to encoded responderID Content failed"),
              std::string::npos)
        << debug.text();
  }

  ktASN_GeneralName noName;
  EXPECT_EQ(asn_test::Encode(noName), "");
  ktASN_TBSRequest tbs;
  ASSERT_EQ(DecodeHex(tbs, TbsRequest("")), 0);
  // Only the name's own element is missing: its [1] wrapper stays.
  tbs.requestorName = new ktASN_GeneralName;
  EXPECT_EQ(EncodeGrow(tbs, 1), TbsRequest("A1 00"));
}

// The Print layout of one small response made by the openssl CLI (one good
// single response, responder by name, no certificates), compared with the
// text committed beside it: the response, then the basic response decoded
// from its octets.
TEST_F(Ocsp, PrintLayout) {
  const std::filesystem::path data(ZARIC_MODULES_TEST_DATA);
  std::string der = ReadText(data / "print_ocsp.der");
  std::string expected = ReadText(data / "print_ocsp.txt");
  ASSERT_FALSE(der.empty());
  ktASN_OCSPResponse response;
  ASSERT_EQ(ktASN_DecodeBuf(&response, der.data(), static_cast<int>(der.size())), 0);
  ASSERT_NE(response.responseBytes, nullptr);
  const ktAsnOcts &octets = response.responseBytes->response;
  ktASN_BasicOCSPResponse basic;
  ASSERT_EQ(ktASN_DecodeBuf(&basic, octets.Octets(), octets.Length()), 0);
  Captured out;
  EXPECT_EQ(response.Print(out.file(), 0), 1);
  EXPECT_EQ(basic.Print(out.file(), 0), 1);
  EXPECT_EQ(out.text(), expected);
}

}  // namespace
