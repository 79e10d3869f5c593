// The certificate-file module (pkcs12): its constants and registry entries,
// and the rows of its classes that its reader depends on: which class each
// bag and parameter decodes into, the optional members, the lists decoded
// on their own from id-data octets, and the bag's copy and print behaviour.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asn1/cms/cms.h"
#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/registry_check.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/asn1/runtime/row_tables.h"

namespace {

using asn_test::Captured;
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

// OidTlv turns each dotted key into its DER OID element. These are the keys the registry selects
// on, so each bag and certificate type below decodes into whichever class its key's entry names.
const std::string kIdData = OidTlv("1.2.840.113549.1.7.1");
const std::string kKeyBag = OidTlv("1.2.840.113549.1.12.10.1.1");
const std::string kCertBag = OidTlv("1.2.840.113549.1.12.10.1.3");
const std::string kCrlBag = OidTlv("1.2.840.113549.1.12.10.1.4");
const std::string kSecretBag = OidTlv("1.2.840.113549.1.12.10.1.5");
const std::string kSafeContentsBag = OidTlv("1.2.840.113549.1.12.10.1.6");
const std::string kX509Certificate = OidTlv("1.2.840.113549.1.9.22.1");
const std::string kSdsiCertificate = OidTlv("1.2.840.113549.1.9.22.2");
const std::string kX509Crl = OidTlv("1.2.840.113549.1.9.23.1");
const std::string kFriendlyName = OidTlv("1.2.840.113549.1.9.20");
// Written as raw bytes rather than through OidTlv. kPrivateKeyInfo embeds it as the algorithm
// member between the INTEGER 0 and a two-octet OCTET STRING.
const std::string kRsa = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00";
// This same private key value serves both as a key bag's content and as the value class checked
// for key bags in the registry walk.
const std::string kPrivateKeyInfo = Tlv(0x30, "02 01 00" + kRsa + "04 02 30 00");
// Stand-ins for a certificate's and a CRL's DER: the bags hold them as
// octets and never look inside.
const std::string kCertDer = "30 03 02 01 05";
// Differs from kCertDer in its last octet, so a certificate put in the CRL bag, or the other way
// round, shows in the hex.
const std::string kCrlDer = "30 03 02 01 07";
// The MAC part of MacData. Every MacData row appends the salt, and sometimes an iteration count,
// after it.
const std::string kMac = Tlv(0x30, "30 09 06 05 2B 0E 03 02 1A 05 00 04 02 AA BB");

// Builds one SafeBag from a type OID and an already encoded content. A caller passes attributes as
// a whole SET element, with its 0x31 tag.
std::string SafeBag(const std::string &type, const std::string &content,
                    const std::string &attributes = "") {
  // The content goes inside an explicit [0] wrapper (0xA0), while the attributes follow bare. Rows
  // that test the indefinite wrapper therefore write the bag by hand instead.
  return Tlv(0x30, type + Tlv(0xA0, content) + attributes);
}

// Builds an AlgorithmIdentifier for a dotted PBE key, with parameters holding an eight-octet salt
// and a count. The trailing "02 02 08 00" is the INTEGER 0x0800 = 2048, which the typed check
// below reads back.
std::string Pbe(const std::string &dotted) {
  return Tlv(0x30, OidTlv(dotted) + Tlv(0x30, "04 08 01 02 03 04 05 06 07 08 02 02 08 00"));
}

// The fixture runs the modules' start-up once for the suite. Without it, the registry is not
// filled, and the class checks below would not find the entries they expect.
class Pkcs12 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// Each named constant must print as the dotted string in its row.
TEST_F(Pkcs12, ConstantsMatchTheirRows) {
  const asn_test::OidRow rows[] = {
      {pkcs_12, "1.2.840.113549.1.12"},
      {pkcs_12PbeIds, "1.2.840.113549.1.12.1"},
      {pbeWithSHAAnd128BitRC4, "1.2.840.113549.1.12.1.1"},
      {pbeWithSHAAnd40BitRC4, "1.2.840.113549.1.12.1.2"},
      {pbeWithSHAAnd3_KeyTripleDES_CBC, "1.2.840.113549.1.12.1.3"},
      {pbeWithSHAAnd2_KeyTripleDES_CBC, "1.2.840.113549.1.12.1.4"},
      {pbeWithSHAAnd128BitRC2_CBC, "1.2.840.113549.1.12.1.5"},
      {pbewithSHAAnd40BitRC2_CBC, "1.2.840.113549.1.12.1.6"},
      {pkcs_9_at_friendlyName, "1.2.840.113549.1.9.20"},
      {pkcs_9_at_localKeyId, "1.2.840.113549.1.9.21"},
      {pkcs_12Version1, "1.2.840.113549.1.12.10"},
      {bagtypes, "1.2.840.113549.1.12.10.1"},
      {keyBag, "1.2.840.113549.1.12.10.1.1"},
      {pkcs8ShroudedKeyBag, "1.2.840.113549.1.12.10.1.2"},
      {certBag, "1.2.840.113549.1.12.10.1.3"},
      {crlBag, "1.2.840.113549.1.12.10.1.4"},
      {secretBag, "1.2.840.113549.1.12.10.1.5"},
      {safeContentsBag, "1.2.840.113549.1.12.10.1.6"},
      {certTypes, "1.2.840.113549.1.9.22"},
      {x509Certificate, "1.2.840.113549.1.9.22.1"},
      {sdsiCertificate, "1.2.840.113549.1.9.22.2"},
      {crlTypes, "1.2.840.113549.1.9.23"},
      {x509CRL, "1.2.840.113549.1.9.23.1"},
  };
  asn_test::ExpectOidRows(rows);
}

// Six new keys; the four common repeats and the shrouded key bag, which
// kt_asn_misc registered first with the same class, are refused.
TEST_F(Pkcs12, RegistryEntries) {
  // The extension and miscellaneous modules' entries must survive this module's start-up as first
  // registered; for example, 1.2.840.113549.1.12.10.1.2 stays anyId 14 with
  // ktASN_EncryptedPrivateKeyInfo.
  asn_test::ExpectStartUpOidEntries();
  std::map<int, std::string> entries = asn_test::RegistryEntries();
  const std::map<int, std::string> added = {
      {27, "1.2.840.113549.1.12.1.6 ktASN_PKCS12PbeParams"},
      {28, "1.2.840.113549.1.12.1.3 ktASN_PKCS12PbeParams"},
      {29, "1.2.840.113549.1.12.10.1.1 ktASN_PrivateKeyInfo"},
      {31, "1.2.840.113549.1.12.10.1.3 ktASN_CertBag"},
      {32, "1.2.840.113549.1.12.10.1.4 ktASN_CRLBag"},
  };
  for (const auto &[anyId, entry] : added) {
    // operator[] yields an empty string for an id the walk never reported, so a missing entry
    // fails with the expected text shown beside an empty one.
    EXPECT_EQ(entries[anyId], entry) << anyId;
  }
  // A refused registration leaves no entry, so these ids must be absent from the walk's map
  // altogether.
  for (int refused : {23, 24, 25, 26, 30}) {
    EXPECT_EQ(entries.count(refused), 0u) << refused;
  }
}

TEST_F(Pkcs12, DecodeRows) {
  const std::string contentInfo = Tlv(0x30, kIdData + Tlv(0xA0, "04 02 30 00"));
  const std::string secretBag = SafeBag(kSecretBag, "30 03 06 01 2A");
  const std::string keyBag = SafeBag(kKeyBag, kPrivateKeyInfo);
  // As the rows read, an empty expectation means the value re-encodes to its input. Other hex is
  // the normalised definite, primitive form the encoder writes. "FAIL" means decoding fails, with
  // the given text found in the debug output.
  const DecodeRow rows[] = {
      {"PFX without MAC data", Make<ktASN_PFX>, Tlv(0x30, "02 01 03" + contentInfo), "", nullptr},
      {"PFX with MAC data", Make<ktASN_PFX>,
       Tlv(0x30, "02 01 03" + contentInfo + Tlv(0x30, kMac + "04 02 01 02 02 02 08 00")), "",
       nullptr},
      {"PFX without its content", Make<ktASN_PFX>, "30 03 02 01 03", "FAIL",
       "ktASN_PFX::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"MAC data without iteration count", Make<ktASN_MacData>, Tlv(0x30, kMac + "04 02 01 02"), "",
       nullptr},
      {"MAC data iteration count 1 kept", Make<ktASN_MacData>,
       Tlv(0x30, kMac + "04 02 01 02 02 01 01"), "", nullptr},
      {"MAC data with a constructed salt", Make<ktASN_MacData>,
       Tlv(0x30, kMac + "24 80 04 01 01 04 01 02 00 00"), Tlv(0x30, kMac + "04 02 01 02"), nullptr},
      {"key bag", Make<ktASN_SafeBag>, keyBag, "", nullptr},
      {"key bag whose key is an INTEGER", Make<ktASN_SafeBag>, SafeBag(kKeyBag, "02 01 00"), "FAIL",
       "ktASN_SafeBag::BDecContent: attempt to decoded  bagContent failed"},
      {"secret bag kept raw", Make<ktASN_SafeBag>, secretBag, "", nullptr},
      {"nested safe contents kept raw", Make<ktASN_SafeBag>,
       SafeBag(kSafeContentsBag, Tlv(0x30, secretBag)), "", nullptr},
      {"bag wrapper in the indefinite form", Make<ktASN_SafeBag>,
       Tlv(0x30, kKeyBag + "A0 80" + kPrivateKeyInfo + "00 00"), keyBag, nullptr},
      {"bag with attributes", Make<ktASN_SafeBag>,
       SafeBag(kKeyBag, kPrivateKeyInfo,
               Tlv(0x31, Tlv(0x30, kFriendlyName + Tlv(0x31, "1E 04 00 61 00 62")))),
       "", nullptr},
      {"bag with an element after its attributes", Make<ktASN_SafeBag>,
       Tlv(0x30, kKeyBag + Tlv(0xA0, kPrivateKeyInfo) + "31 00 05 00"), "FAIL",
       "ktASN_SafeBag::BDecContent ERROR - Length discrepancy on sequence."},
      {"certificate bag", Make<ktASN_CertBag>,
       Tlv(0x30, kX509Certificate + Tlv(0xA0, Tlv(0x04, kCertDer))), "", nullptr},
      {"certificate bag of another type kept raw", Make<ktASN_CertBag>,
       Tlv(0x30, kSdsiCertificate + Tlv(0xA0, "16 01 41")), "", nullptr},
      {"certificate bag without its value", Make<ktASN_CertBag>, Tlv(0x30, kX509Certificate),
       "FAIL", "ktASN_CertBag::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"certificate bag whose certificate is not octets", Make<ktASN_CertBag>,
       Tlv(0x30, kX509Certificate + Tlv(0xA0, kCertDer)), "FAIL",
       "ktASN_CertBag::BDecContent: attempt to decoded  cert failed"},
      {"CRL bag", Make<ktASN_CRLBag>, Tlv(0x30, kX509Crl + Tlv(0xA0, Tlv(0x04, kCrlDer))), "",
       nullptr},
      {"CRL bag, indefinite wrapper", Make<ktASN_CRLBag>,
       Tlv(0x30, kX509Crl + "A0 80" + Tlv(0x04, kCrlDer) + "00 00"),
       Tlv(0x30, kX509Crl + Tlv(0xA0, Tlv(0x04, kCrlDer))), nullptr},
      {"PBE parameters without their count", Make<ktASN_PKCS12PbeParams>, "30 04 04 02 01 02",
       "FAIL", "ktASN_PKCS12PbeParams::BDecContent ERROR - SEQUENCE is missing"},
      {"empty authenticated safes", Make<ktASN_AuthenticatedSafes>, "30 00", "", nullptr},
      {"authenticated safes, indefinite", Make<ktASN_AuthenticatedSafes>,
       "30 80" + contentInfo + "00 00", Tlv(0x30, contentInfo), nullptr},
      // The two lists are decoded on their own from id-data octets, with no
      // enclosing SEQUENCE: a list whose element runs past the list's
      // length fails by itself. The whole buffer is still used up.
      {"authenticated safes overrunning their length", Make<ktASN_AuthenticatedSafes>,
       "30 03 30 05 06 03 2A 03 04", "FAIL",
       "ktASN_AuthenticatedSafes::BDecContent ERROR - Length discrepancy on sequence. offset ="},
      {"safe contents overrunning their length", Make<ktASN_SafeContents>, "30 03" + secretBag,
       "FAIL", "ktASN_SafeContents::BDecContent ERROR - Length discrepancy on sequence. offset ="},
      {"safe contents holding a SET", Make<ktASN_SafeContents>, "30 02 31 00", "FAIL",
       "ktASN_SafeContents::BDecContent Unexpected Tag"},
  };
  // Each row is decoded into a fresh object made by its factory.
  asn_test::ExpectDecodeRows(rows);
}

// The value class each ANY takes, walked from the PFX down as the
// certificate-file reader walks it.
TEST_F(Pkcs12, EachValueTakesItsRegisteredClass) {
  // One bag of each handling: a certificate bag (typed by its own registry entry), a key bag
  // (typed as a private key), and a secret bag (left raw).
  const std::string safeContents =
      Tlv(0x30, SafeBag(kCertBag, Tlv(0x30, kX509Certificate + Tlv(0xA0, Tlv(0x04, kCertDer)))) +
                    SafeBag(kKeyBag, kPrivateKeyInfo) + SafeBag(kSecretBag, "05 00"));
  // The safe contents reach the authenticated safes only as the octets of an id-data OCTET STRING.
  // The reader must decode them in a second, separate pass.
  const std::string authSafes = Tlv(0x30, Tlv(0x30, kIdData + Tlv(0xA0, Tlv(0x04, safeContents))));
  // Version 3, with MAC data that omits its iteration count, so macIterationCount must decode as
  // null.
  const std::string pfx =
      Tlv(0x30, "02 01 03" + Tlv(0x30, kIdData + Tlv(0xA0, Tlv(0x04, authSafes))) +
                    Tlv(0x30, kMac + "04 02 01 02"));

  ktASN_PFX file;
  ASSERT_EQ(DecodeHex(file, pfx), 0);
  EXPECT_EQ(file.version.GetValue(), 3);
  ASSERT_NE(file.macData, nullptr);
  EXPECT_EQ(file.macData->macIterationCount, nullptr);
  ASSERT_NE(file.authSafes, nullptr);
  ASSERT_NE(file.authSafes->content, nullptr);
  // The id-data content decodes as plain octets. IsA hands back that value only if it is of the
  // class named, so a wrong class gives null here.
  auto *outer = static_cast<ktAsnOcts *>(file.authSafes->content->Value()->IsA("ktAsnOcts"));
  ASSERT_NE(outer, nullptr);

  ktASN_AuthenticatedSafes safes;
  // This is the first of two nested decodes, each reading from the octets of the level above, as
  // the reader does.
  ASSERT_EQ(ktASN_DecodeBuf(&safes, outer->Octets(), outer->Length()), 0);
  ASSERT_EQ(safes.count, 1);
  auto *inner = static_cast<ktAsnOcts *>(safes.first->elmt->content->Value()->IsA("ktAsnOcts"));
  ASSERT_NE(inner, nullptr);

  ktASN_SafeContents bags;
  ASSERT_EQ(ktASN_DecodeBuf(&bags, inner->Octets(), inner->Length()), 0);
  ASSERT_EQ(bags.count, 3);
  // The expected classes follow the bag order in safeContents. Secret bags have no typed entry, so
  // theirs stays ktAsnRawAny.
  const char *classes[] = {"ktASN_CertBag", "ktASN_PrivateKeyInfo", "ktAsnRawAny"};
  int i = 0;
  for (auto *node = bags.first; node != nullptr; node = node->next, ++i) {
    EXPECT_STREQ(node->elmt->bagContent.Value()->TypeName(), classes[i]);
    EXPECT_EQ(node->elmt->bagAttributes, nullptr);
  }
  // The cast relies on the first bag being the certificate bag, as built above and checked in the
  // loop.
  auto *cert = static_cast<ktASN_CertBag *>(bags.first->elmt->bagContent.Value());
  auto *der = static_cast<ktAsnOcts *>(cert->cert.Value()->IsA("ktAsnOcts"));
  ASSERT_NE(der, nullptr);
  // The certificate DER comes back unparsed, exactly as stored.
  EXPECT_EQ(ToHex(der->Octets(), static_cast<size_t>(der->Length())), kCertDer);
  // Both the bag list and the whole file must re-encode byte for byte. Hex then ToHex normalises
  // the spacing of the built strings before comparing.
  EXPECT_EQ(EncodeGrow(bags, 1), ToHex(Hex(safeContents)));
  EXPECT_EQ(EncodeGrow(file, 1), ToHex(Hex(pfx)));
}

// Only the two registered PBE identifiers give typed parameters.
TEST_F(Pkcs12, PbeParametersTypedOnlyWhereRegistered) {
  // Only 1.3 and 1.6 of the PBE arc have entries (anyIds 28 and 27). The rest keep their
  // parameters raw, but still re-encode unchanged.
  struct {
    const char *dotted;
    const char *type;
  } rows[] = {
      {"1.2.840.113549.1.12.1.3", "ktASN_PKCS12PbeParams"},
      {"1.2.840.113549.1.12.1.6", "ktASN_PKCS12PbeParams"},
      {"1.2.840.113549.1.12.1.1", "ktAsnRawAny"},
      {"1.2.840.113549.1.12.1.2", "ktAsnRawAny"},
      {"1.2.840.113549.1.12.1.4", "ktAsnRawAny"},
      {"1.2.840.113549.1.12.1.5", "ktAsnRawAny"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.dotted);
    ktASN_AlgorithmIdentifier alg;
    std::string der = Pbe(row.dotted);
    ASSERT_EQ(DecodeHex(alg, der), 0);
    ASSERT_NE(alg.parameters, nullptr);
    EXPECT_STREQ(alg.parameters->Value()->TypeName(), row.type);
    EXPECT_EQ(EncodeGrow(alg, 1), ToHex(Hex(der)));
  }
  ktASN_AlgorithmIdentifier alg;
  // A fresh decode of a registered key, so that the typed fields can be read: the salt octets and
  // the count 2048 from Pbe.
  ASSERT_EQ(DecodeHex(alg, Pbe("1.2.840.113549.1.12.1.3")), 0);
  auto *params = static_cast<ktASN_PKCS12PbeParams *>(alg.parameters->Value());
  EXPECT_EQ(ToHex(params->salt.Octets(), static_cast<size_t>(params->salt.Length())),
            "01 02 03 04 05 06 07 08");
  EXPECT_EQ(params->iterationCount.GetValue(), 2048);
}

// A bag's copy owns a copy of its value under the same registry entry.
TEST_F(Pkcs12, CertBagCopyIsDeep) {
  const std::string der = Tlv(0x30, kX509Certificate + Tlv(0xA0, Tlv(0x04, kCertDer)));
  ktASN_CertBag bag;
  ASSERT_EQ(DecodeHex(bag, der), 0);
  // Copy returns a new object owned here. Both the value's registry entry and its value class
  // survive the copy.
  std::unique_ptr<ktAsnType> copy(bag.Copy());
  auto *other = static_cast<ktASN_CertBag *>(copy.get());
  // The entry pointer is shared, because it refers to the registry's own entry, while the value
  // object must be distinct.
  EXPECT_EQ(other->cert.Entry(), bag.cert.Entry());
  EXPECT_NE(other->cert.Value(), bag.cert.Value());
  // Dropping the original's value leaves the copy able to encode in full, which shows the copy
  // does not point into the original.
  bag.cert.SetValue(nullptr);
  EXPECT_EQ(Encode(*other), ToHex(Hex(der)));
}

// A bag without attributes prints the member as void; encoding a bag whose
// value is missing fails with the ANY member's own message.
TEST_F(Pkcs12, PrintAndMissingValue) {
  ktASN_SafeBag bag;
  ASSERT_EQ(DecodeHex(bag, SafeBag(kSecretBag, "05 00")), 0);
  Captured out;
  // Print returns 1 when it has written the bag. The void marker replaces the absent attributes
  // member at two-space indent.
  EXPECT_EQ(bag.Print(out.file(), 0), 1);
  EXPECT_NE(out.text().find("  bagAttributes  -- void --\n"), std::string::npos) << out.text();

  ktASN_CertBag empty;
  // Only the type is set; the ANY member has no value, so encoding must fail inside that member's
  // own content encoder.
  empty.certType = x509Certificate;
  // The true argument turns on debug output, which the capture then collects so the failure
  // message can be searched.
  DebugCapture debug(true);
  EXPECT_EQ(Encode(empty), "FAIL");
  EXPECT_NE(debug.text().find("ktASN_CertBag::BEncContent: attempt to encoded cert  failed"),
            std::string::npos)
      << debug.text();
}

}  // namespace
