// The certificate module (pkix1): its constants and registry rows, the edge
// rows of its name, certificate and CRL classes, the generated class pattern
// shown on them (empty CHOICE, DER sorting, list operations, deep copies,
// missing values), and the two helpers built on its classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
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
using asn_test::EncodeGrow;
using asn_test::ExpectOidRows;
using asn_test::Hex;
using asn_test::Make;
using asn_test::OidRow;
using asn_test::Tlv;
using asn_test::ToHex;
using asn_test::TzScope;

// A reader in another translation unit's static initialiser: it asks for the
// constants first, so it never depends on which object file the linker put
// first.
std::string ReadCommonNameAtStart() {
  // Static initialisation runs before main and before the fixture's SetUpTestSuite, so without
  // this call the constant could still be unset when read, depending on link order.
  zaric::pkix1_constants_init();
  return ToHex(id_at_commonName.Octets(), static_cast<size_t>(id_at_commonName.Length()));
}
// A namespace-scope const with a dynamic initialiser, so ReadCommonNameAtStart runs during
// start-up; ConstantsMatchTheirRows checks the value it captured.
const std::string g_common_name_at_start = ReadCommonNameAtStart();

// Pieces of certificates and CRLs.
const std::string kSha1Rsa = "30 0B 06 09 2A 86 48 86 F7 0D 01 01 05";
// The same identifier with NULL parameters: the extra 05 00 raises the length from 11 to 13
// (0x0D).
const std::string kSha1RsaNull = "30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00";
const std::string kName = Tlv(0x30, Tlv(0x31, Tlv(0x30, "06 03 55 04 03 0C 04 74 65 73 74")));
// The UTCTime form is 13 content octets (0x0D); this one is notBefore in every certificate and
// thisUpdate in the CRL rows.
const std::string kUtc1970 = "17 0D 37 30 30 31 30 31 30 30 30 30 30 30 5A";
const std::string kUtc2049 = "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A";
// A SubjectPublicKeyInfo with rsaEncryption, NULL parameters and a two-octet BIT STRING: a zero
// unused-bits octet and one 00 octet.
const std::string kSpki = Tlv(0x30, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 02 00 00");
const std::string kBasicConstraints = "30 09 06 03 55 1D 13 04 02 30 00";

// The version argument goes in front of the serial number (02 01 01). Passing "" leaves the
// optional [0] version out, and tail adds the unique identifiers or the [3] extensions after the
// key.
std::string Tbs(const std::string &version, const std::string &tail) {
  return Tlv(0x30, version + "02 01 01" + kSha1Rsa + kName + Tlv(0x30, kUtc1970 + kUtc2049) +
                       kName + kSpki + tail);
}

class Pkix1 : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The ANY-typed members decoded below, such as attribute values
  // and extension requests, depend on what this registers.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(Pkix1, ConstantsMatchTheirRows) {
  // Each row pairs a constant with its dotted form.
  const OidRow rows[] = {
      {id_pkix, "1.3.6.1.5.5.7"},
      {id_pe, "1.3.6.1.5.5.7.1"},
      {id_qt, "1.3.6.1.5.5.7.2"},
      {id_kp, "1.3.6.1.5.5.7.3"},
      {id_ad, "1.3.6.1.5.5.7.48"},
      {id_qt_cps, "1.3.6.1.5.5.7.2.1"},
      {id_qt_unotice, "1.3.6.1.5.5.7.2.2"},
      {id_ad_ocsp, "1.3.6.1.5.5.7.48.1"},
      {id_ad_caIssuers, "1.3.6.1.5.5.7.48.2"},
      {id_at, "2.5.4"},
      {id_at_name, "2.5.4.41"},
      {id_at_surname, "2.5.4.4"},
      {id_at_givenName, "2.5.4.42"},
      {id_at_initials, "2.5.4.43"},
      {id_at_generationQualifier, "2.5.4.44"},
      {id_at_commonName, "2.5.4.3"},
      {id_at_localityName, "2.5.4.7"},
      {id_at_stateOrProvinceName, "2.5.4.8"},
      {id_at_organizationName, "2.5.4.10"},
      {id_at_organizationalUnitName, "2.5.4.11"},
      {id_at_title, "2.5.4.12"},
      {id_at_dnQualifier, "2.5.4.46"},
      {id_at_countryName, "2.5.4.6"},
      {id_at_serialNumber, "2.5.4.5"},
      {id_at_streetAddress, "2.5.4.9"},
      {pkcs_9, "1.2.840.113549.1.9"},
      {id_emailAddress, "1.2.840.113549.1.9.1"},
      {id_extensionRequest, "1.2.840.113549.1.9.14"},
      {pkcs_1, "1.2.840.113549.1.1"},
      {rsaEncryption, "1.2.840.113549.1.1.1"},
      {md2WithRSAEncryption, "1.2.840.113549.1.1.2"},
      {md5WithRSAEncryption, "1.2.840.113549.1.1.4"},
      {sha1WithRSAEncryption, "1.2.840.113549.1.1.5"},
      {id_dsa_with_sha1, "1.2.840.10040.4.3"},
      {dhpublicnumber, "1.2.840.10046.2.1"},
      {id_dsa, "1.2.840.10040.4.1"},
  };
  ExpectOidRows(rows);
  EXPECT_EQ(ToHex(id_at_name.Octets(), 3), "55 04 29");
  // Arcs of 128 or more take base-128 octets with the high bit set: 840 = 6*128 + 72 gives 86 48,
  // and 113549 gives 86 F7 0D.
  EXPECT_EQ(ToHex(rsaEncryption.Octets(), 9), "2A 86 48 86 F7 0D 01 01 01");
  // The arc 48 is below 128, so it is the single octet 0x30.
  EXPECT_EQ(ToHex(id_ad_ocsp.Octets(), 8), "2B 06 01 05 05 07 30 01");
  // 10046 = 78*128 + 62 gives CE 3E (78 with the high bit set is 0xCE).
  EXPECT_EQ(ToHex(dhpublicnumber.Octets(), 7), "2A 86 48 CE 3E 02 01");

  // The twelve INTEGERs, in their order, in the int form.
  const ktAsnInt *ints[] = {&pkix1_int_1, &pkix1_int_2,  &pkix1_int_3,  &pkix1_int_4,
                            &pkix1_int_5, &pkix1_int_6,  &pkix1_int_7,  &pkix1_int_8,
                            &pkix1_int_9, &pkix1_int_10, &pkix1_int_11, &pkix1_int_12};
  // The values are only compared in the same order as ints; nothing here gives their meaning.
  const int values[] = {32768, 128, 1, 1, 3, 6, 1, 5, 5, 7, 0, 1};
  // The bound 12 is written out, so ints and values must keep exactly twelve entries each.
  for (size_t i = 0; i < 12; ++i) {
    // SCOPED_TRACE(i) marks a failure with its index, so a wrong entry can be found among the
    // twelve.
    SCOPED_TRACE(i);
    EXPECT_EQ(ints[i]->GetValue(), values[i]);
    // IsOctetForm false means each constant holds a native int rather than its encoded octets.
    EXPECT_FALSE(ints[i]->IsOctetForm());
  }
  // Read from a static initialiser of this file, whatever the link order.
  EXPECT_EQ(g_common_name_at_start, "55 04 03");
}

// After start-up every key the three modules register holds the first
// registration's anyId; pkix1's four repeats are refused again when its
// initialiser runs a second time, and nothing changes.
TEST_F(Pkix1, RegistryAfterStartUpAndRepeatedInit) {
  // Checked before and after the repeated init, so any entry the second call changed would show up
  // as a mismatch.
  asn_test::ExpectStartUpOidEntries();
  {
    DebugCapture debug(true);
    // A second call to the module's registration on keys that are already present; each refusal is
    // reported on the debug output captured here.
    pkix1_any_init();
    const std::string &text = debug.text();
    size_t oids = 0;
    // The search restarts one character past each hit, so every occurrence of the message is
    // counted once.
    for (size_t at = text.find("duplicate OID"); at != std::string::npos;
         at = text.find("duplicate OID", at + 1)) {
      ++oids;
    }
    // Three OID repeats here plus the one integer repeat checked next make the four repeats named
    // above.
    EXPECT_EQ(oids, 3u);
    EXPECT_NE(text.find("ktAsnAny::InstallAnyByInt Duplicate Int"), std::string::npos);
  }
  asn_test::ExpectStartUpOidEntries();
}

TEST_F(Pkix1, DecodeAndReencodeRows) {
  const std::string atvUtf8 = "30 0B 06 03 55 04 03 0C 04 74 65 73 74";
  // As the rows use them, an empty expected output means the value re-encodes to its input, "FAIL"
  // means decoding fails, and a non-null message must appear in the debug output.
  const DecodeRow rows[] = {
      {"UTF8String value", Make<ktASN_AttributeTypeAndValue>, atvUtf8, "", nullptr},
      {"constructed PrintableString value written primitive", Make<ktASN_AttributeTypeAndValue>,
       "30 0D 06 03 55 04 03 33 06 04 04 74 65 73 74", "30 0B 06 03 55 04 03 13 04 74 65 73 74",
       nullptr},
      {"UTCTime value", Make<ktASN_AttributeTypeAndValue>, "30 08 06 03 55 04 03 17 01 30", "FAIL",
       "ktASN_AttributeTypeAndValue::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"INTEGER value", Make<ktASN_AttributeTypeAndValue>, "30 08 06 03 55 04 03 02 01 05", "FAIL",
       "ktASN_AttributeTypeAndValue::BDecContent ERROR - SEQUENCE is missing"},
      {"SET value", Make<ktASN_AttributeTypeAndValue>, "30 07 06 03 55 04 03 31 00", "FAIL",
       "ktASN_AttributeTypeAndValue::BDecContent ERROR - SEQUENCE is missing"},
      {"name with a bad value fails whole", Make<ktASN_RDNSequence>,
       Tlv(0x30, Tlv(0x31, "30 08 06 03 55 04 03 02 01 05")), "FAIL", nullptr},
      {"RDN sequence element tagged 0x30", Make<ktASN_RDNSequence>, "30 02 30 00", "FAIL",
       "ktASN_RDNSequence::BDecContent Unexpected Tag"},
      {"value set with a UTCTime", Make<ktASN_AttributeSetOf>, "31 03 17 01 30", "FAIL",
       "ktASN_AttributeSetOf::BDecContent Unexpected Tag"},
      {"value set whose element length is cut", Make<ktASN_AttributeSetOf>, "31 02 13 85", "FAIL",
       "ktASN_AttributeSetOf::BDecContent attempt to decode length failed"},
      {"empty RDN sequence", Make<ktASN_RDNSequence>, "30 00", "", nullptr},
      {"validity starting with an INTEGER", Make<ktASN_Validity>, "30 03 02 01 00", "FAIL",
       "ktASN_Validity::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"time of neither kind", Make<ktASN_Time>, "02 01 00", "FAIL",
       "ktASN_Time::BDecContent ERROR - unexpected tag in CHOICE"},
      {"algorithm without parameters", Make<ktASN_AlgorithmIdentifier>, kSha1Rsa, "", nullptr},
      {"algorithm with NULL parameters", Make<ktASN_AlgorithmIdentifier>, kSha1RsaNull, "",
       nullptr},
      {"indefinite algorithm, NULL parameters", Make<ktASN_AlgorithmIdentifier>,
       "30 80 06 09 2A 86 48 86 F7 0D 01 01 05 05 00 00 00", kSha1RsaNull, nullptr},
      {"indefinite algorithm, no parameters", Make<ktASN_AlgorithmIdentifier>,
       "30 80 06 09 2A 86 48 86 F7 0D 01 01 05 00 00", kSha1Rsa, nullptr},
      {"extension without critical", Make<ktASN_Extension>, kBasicConstraints, "", nullptr},
      {"extension with critical FALSE", Make<ktASN_Extension>,
       "30 0C 06 03 55 1D 13 01 01 00 04 02 30 00", "", nullptr},
      {"extension, indefinite and constructed value", Make<ktASN_Extension>,
       "30 80 06 03 55 1D 13 24 80 04 02 30 00 00 00 00 00", kBasicConstraints, nullptr},
      {"extension without its value", Make<ktASN_Extension>, "30 05 06 03 55 1D 13", "FAIL",
       "ktASN_Extension::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"extension with an element after its value", Make<ktASN_Extension>,
       "30 0B 06 03 55 1D 13 04 02 30 00 05 00", "FAIL",
       "ktASN_Extension::BDecContent ERROR - Length discrepancy on sequence."},
      // A list decoded on its own whose element runs past the list's length
      // (the whole buffer is still used up).
      {"extension list overrunning its length", Make<ktASN_Extensions>,
       "30 03 30 09 06 03 55 1D 13 04 02 30 00", "FAIL",
       "ktASN_Extensions::BDecContent ERROR - Length discrepancy on sequence."},
      {"to-be-signed certificate without version", Make<ktASN_TBSCertificate>, Tbs("", ""), "",
       nullptr},
      {"to-be-signed certificate with version 0", Make<ktASN_TBSCertificate>,
       Tbs("A0 03 02 01 00", ""), "", nullptr},
      {"to-be-signed certificate with extensions", Make<ktASN_TBSCertificate>,
       Tbs("A0 03 02 01 02", Tlv(0xA3, Tlv(0x30, kBasicConstraints))), "", nullptr},
      // Both unique identifiers, the issuer's in the constructed form: each
      // is taken under its own context tag and written primitive.
      {"unique identifiers, one constructed", Make<ktASN_TBSCertificate>,
       Tbs("A0 03 02 01 01",
           "A1 04 03 02 00 AA 82 02 00 BB" + Tlv(0xA3, Tlv(0x30, kBasicConstraints))),
       Tbs("A0 03 02 01 01", "81 02 00 AA 82 02 00 BB" + Tlv(0xA3, Tlv(0x30, kBasicConstraints))),
       nullptr},
      {"unique identifiers out of order", Make<ktASN_TBSCertificate>,
       Tbs("A0 03 02 01 01", "82 02 00 BB 81 02 00 AA"), "FAIL",
       "ktASN_TBSCertificate::BDecContent ERROR - Length discrepancy on sequence."},
      {"extensions wrapper holding a SET", Make<ktASN_TBSCertificate>,
       Tbs("A0 03 02 01 02", Tlv(0xA3, Tlv(0x31, kBasicConstraints))), "FAIL",
       "ktASN_TBSCertificate::BDecContent Unexpected Tag offset ="},
      {"version wrapper holding a BOOLEAN", Make<ktASN_TBSCertificate>, Tbs("A0 03 01 01 00", ""),
       "FAIL", "ktASN_TBSCertificate::BDecContent Unexpected Tag offset ="},
      // A definite wrapper shorter than its inner element would otherwise
      // decode and re-encode with a different length.
      {"version wrapper shorter than the version", Make<ktASN_TBSCertificate>,
       Tbs("A0 02 02 01 02", ""), "FAIL",
       "ktASN_TBSCertificate::BDecContent ERROR - Length discrepancy on sequence."},
      {"version 1 CRL, nothing optional", Make<ktASN_TBSCertList>,
       Tlv(0x30, kSha1Rsa + kName + kUtc1970), "", nullptr},
      {"CRL whose only optional member is crlExtensions", Make<ktASN_TBSCertList>,
       Tlv(0x30, kSha1Rsa + kName + kUtc1970 + Tlv(0xA0, Tlv(0x30, kBasicConstraints))), "",
       nullptr},
      {"CRL with revoked certificates before nextUpdate", Make<ktASN_TBSCertList>,
       Tlv(0x30, "02 01 01" + kSha1Rsa + kName + kUtc1970 +
                     Tlv(0x30, Tlv(0x30, "02 01 07" + kUtc1970)) + kUtc2049),
       "FAIL", "ktASN_TBSCertList::BDecContent ERROR - Length discrepancy on sequence."},
      {"CRL with an empty revoked list", Make<ktASN_TBSCertList>,
       Tlv(0x30, kSha1Rsa + kName + kUtc1970 + kUtc2049 + "30 00"), "", nullptr},
      {"CRL without signature", Make<ktASN_TBSCertList>, Tlv(0x30, "02 01 01" + kUtc1970), "FAIL",
       "ktASN_TBSCertList::BDecContent ERROR - SEQUENCE is missing non-optional elmt."},
      {"CRL extensions wrapper holding an INTEGER", Make<ktASN_TBSCertList>,
       Tlv(0x30, kSha1Rsa + kName + kUtc1970 + Tlv(0xA0, "02 01 00")), "FAIL",
       "ktASN_TBSCertList::BDecContent Unexpected Tag offset ="},
      {"revoked entry with reason and invalidity date", Make<ktASN_TBSCertListSeqOfSeq>,
       Tlv(0x30,
           "02 01 07" + kUtc1970 +
               Tlv(0x30, "30 0A 06 03 55 1D 15 04 03 0A 01 01" +
                             Tlv(0x30, "06 03 55 1D 18" + Tlv(0x04,
                                                              "18 0F 32 30 32 30 30 31 30 31 30 "
                                                              "30 30 30 30 30 5A")))),
       "", nullptr},
  };
  asn_test::ExpectDecodeRows(rows);
}

TEST_F(Pkix1, DecodedShapes) {
  ktASN_AttributeTypeAndValue atv;
  // The value is a PrintableString in constructed form (tag 33) wrapping one primitive segment; it
  // decodes as a single string.
  ASSERT_EQ(DecodeHex(atv, "30 0D 06 03 55 04 03 33 06 04 04 74 65 73 74"), 0);
  ASSERT_NE(atv.value, nullptr);
  EXPECT_EQ(atv.value->choiceId, 1);
  // IsA on a CHOICE returns the inner value when asked for the chosen alternative's type, the
  // CHOICE itself for its own name (492), and null for any other type (491).
  EXPECT_EQ(atv.value->IsA("ktAsnPrintableString"), atv.value->value);
  EXPECT_EQ(atv.value->IsA("ktAsnIA5String"), nullptr);
  EXPECT_EQ(atv.value->IsA("ktASN_AttributeValue"), atv.value);

  // An extension-request attribute holds its extensions as choice 8.
  ktASN_Attribute request;
  // The attribute type is 1.2.840.113549.1.9.14 (last arc 0E), id_extensionRequest, so its value
  // set holds Extensions.
  ASSERT_EQ(DecodeHex(request, Tlv(0x30, "06 09 2A 86 48 86 F7 0D 01 09 0E" +
                                             Tlv(0x31, Tlv(0x30, kBasicConstraints)))),
            0);
  ASSERT_EQ(request.values.count, 1);
  EXPECT_EQ(request.values.first->elmt->choiceId, 8);
  ASSERT_NE(request.values.first->elmt->extensions, nullptr);
  EXPECT_EQ(request.values.first->elmt->extensions->count, 1);

  ktASN_TBSCertificate noVersion;
  // With no version prefix and no tail, every optional pointer member stays null.
  ASSERT_EQ(DecodeHex(noVersion, Tbs("", "")), 0);
  EXPECT_EQ(noVersion.version, nullptr);
  EXPECT_EQ(noVersion.extensions, nullptr);
  ktASN_TBSCertificate v1;
  ASSERT_EQ(DecodeHex(v1, Tbs("A0 03 02 01 00", "")), 0);
  ASSERT_NE(v1.version, nullptr);
  // The [0] wrapper holds INTEGER 0, which is the v1 enumerator.
  EXPECT_EQ(v1.version->GetValue(), ktASN_Version::v1);
  EXPECT_STREQ(v1.version->TypeName(), "ktASN_Version");
  EXPECT_EQ(v1.version->IsA("ktAsnInt"), v1.version);
  // Clone returns an object whose TypeName is ktAsnInt, not ktASN_Version, so the subclass name
  // does not survive cloning.
  std::unique_ptr<ktAsnType> clone(v1.version->Clone());
  EXPECT_STREQ(clone->TypeName(), "ktAsnInt");

  ktASN_AlgorithmIdentifier bare;
  ASSERT_EQ(DecodeHex(bare, kSha1Rsa), 0);
  EXPECT_EQ(bare.parameters, nullptr);
  ktASN_AlgorithmIdentifier withNull;
  ASSERT_EQ(DecodeHex(withNull, kSha1RsaNull), 0);
  ASSERT_NE(withNull.parameters, nullptr);
  // The NULL parameters are kept as a raw element inside the ANY rather than as a typed NULL.
  EXPECT_STREQ(withNull.parameters->Value()->TypeName(), "ktAsnRawAny");

  ktASN_Extension ext;
  ASSERT_EQ(DecodeHex(ext, kBasicConstraints), 0);
  EXPECT_EQ(ext.critical, nullptr);
  // A present critical member is written even when FALSE: 01 01 00 is added and the SEQUENCE
  // length grows from 0x09 to 0x0C.
  ext.critical = new ktAsnBool(false);
  EXPECT_EQ(EncodeGrow(ext, 1), "30 0C 06 03 55 1D 13 01 01 00 04 02 30 00");

  ktASN_TBSCertList crl;
  // Version, nextUpdate and revokedCertificates are all optional, so a CRL with only signature,
  // issuer and thisUpdate leaves the three pointers null.
  ASSERT_EQ(DecodeHex(crl, Tlv(0x30, kSha1Rsa + kName + kUtc1970)), 0);
  EXPECT_EQ(crl.version, nullptr);
  EXPECT_EQ(crl.nextUpdate, nullptr);
  EXPECT_EQ(crl.revokedCertificates, nullptr);
  ktASN_TBSCertList onlyExts;
  // The [0] wrapper follows thisUpdate directly; the decoder must not read it as nextUpdate or as
  // a revoked list.
  ASSERT_EQ(DecodeHex(onlyExts, Tlv(0x30, kSha1Rsa + kName + kUtc1970 +
                                              Tlv(0xA0, Tlv(0x30, kBasicConstraints)))),
            0);
  EXPECT_EQ(onlyExts.nextUpdate, nullptr);
  ASSERT_NE(onlyExts.crlExtensions, nullptr);
  EXPECT_EQ(onlyExts.crlExtensions->count, 1);
  ktASN_TBSCertList emptyRevoked;
  // An empty 30 00 after thisUpdate gives an allocated list with count 0, which is not the same as
  // an absent list (null).
  ASSERT_EQ(DecodeHex(emptyRevoked, Tlv(0x30, kSha1Rsa + kName + kUtc1970 + "30 00")), 0);
  ASSERT_NE(emptyRevoked.revokedCertificates, nullptr);
  EXPECT_EQ(emptyRevoked.revokedCertificates->count, 0);
}

// A CHOICE without an alternative writes nothing and gives 0, in every
// encoder and in Print; one whose value was cleared, and objects missing a
// mandatory pointer member, fail with their content message instead of
// dereferencing NULL.
TEST_F(Pkix1, EmptyChoiceAndMissingValues) {
  ktASN_Time empty;
  // A 16-octet buffer is enough here, since an empty CHOICE writes nothing.
  uint8_t storage[16];
  ktAsnWriteBuf b(storage, sizeof(storage));
  b.Reset();
  EXPECT_EQ(empty.BEnc(b), 0);
  EXPECT_EQ(b.DataLen(), 0);
  // A buffer built without storage; BEncContent still returns 0 for the empty CHOICE.
  ktAsnWriteBuf measure;
  measure.Reset();
  EXPECT_EQ(empty.BEncContent(measure), 0);
  Captured out;
  EXPECT_EQ(empty.Print(out.file(), 0), 0);
  EXPECT_EQ(out.text(), "");
  ktASN_Validity validity;
  validity.notBefore = new ktASN_Time;
  validity.notAfter = new ktASN_Time;
  // Both Times are empty, so each writes zero octets and the Validity is an empty SEQUENCE.
  EXPECT_EQ(EncodeGrow(validity, 1), "30 00");

  struct Row {
    const char *name;
    std::unique_ptr<ktAsnType> value;
    const char *message;
  };
  std::vector<Row> rows;
  rows.push_back({"certificate without its parts", std::make_unique<ktASN_Certificate>(),
                  "ktASN_Certificate::BEncContent: attempt to encoded signatureAlgorithm Content "
                  "failed"});
  rows.push_back({"type-and-value without value", std::make_unique<ktASN_AttributeTypeAndValue>(),
                  "ktASN_AttributeTypeAndValue::BEncContent: attempt to encoded value Content "
                  "failed"});
  auto cleared = std::make_unique<ktASN_Time>();
  ktAsnGeneralizedTime when;
  when.SetCStr("20200101000000Z");
  // The general-time alternative is chosen; its expected encoding is 0x18 (GeneralizedTime) with
  // 15 octets.
  cleared->SetGeneralTime(when);
  EXPECT_EQ(EncodeGrow(*cleared, 1), "18 0F 32 30 32 30 30 31 30 31 30 30 30 30 30 30 5A");
  // Clear drops the value but leaves choiceId at 1, so the next encode reaches a chosen
  // alternative that has no value, and fails.
  cleared->Clear();
  EXPECT_EQ(cleared->choiceId, 1);
  rows.push_back({"time whose value was cleared", std::move(cleared),
                  "ktASN_Time::BEncContent: attempt to encoded generalTime Content failed"});
  auto outOfRange = std::make_unique<ktASN_AttributeValue>();
  // choiceId 12 is taken as a number with no alternative, so the encode fails at the BEnc level
  // with no member name in the message.
  outOfRange->choiceId = 12;
  rows.push_back({"choice number out of range", std::move(outOfRange),
                  "ktASN_AttributeValue::BEnc: attempt to encoded Content failed"});
  auto rdn = std::make_unique<ktASN_RelativeDistinguishedName>();
  // Only the type is set and the value pointer stays null; encoding the SET OF reaches that
  // element and fails.
  rdn->Append()->type = id_at_commonName;
  rows.push_back({"RDN pair without value", std::move(rdn),
                  "ktASN_RelativeDistinguishedName::BEncContent: attempt to encoded  Content "
                  "failed"});
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    DebugCapture debug(true);
    // Each row is encoded with sorting on; every one must give "FAIL" and print its own message.
    EXPECT_EQ(EncodeGrow(*row.value, 1), "FAIL");
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
  }
}

// ATV builds one type-and-value pair with a PrintableString value.
void AddPair(ktASN_RelativeDistinguishedName &rdn, const ktAsnOid &type, const char *text) {
  // Append adds a new pair to the end of the RDN's SET OF and returns it for filling in.
  ktASN_AttributeTypeAndValue *pair = rdn.Append();
  pair->type = type;
  pair->value = new ktASN_AttributeValue;
  ktAsnPrintableString s;
  s.SetCStr(text);
  // Alternative 1 is the PrintableString, as DecodedShapes shows for a decoded PrintableString
  // value.
  pair->value->choiceId = 1;
  // Copy makes a new object from the local string s, so the pair keeps a value that outlives this
  // function.
  pair->value->value = s.Copy();
}

// SET OF values are written in DER order only when the buffer asks for it
// (and has storage); measuring gives the same length either way.
TEST_F(Pkix1, SetOfSortedOnlyWhenAsked) {
  ktASN_RelativeDistinguishedName rdn;
  AddPair(rdn, id_at_organizationalUnitName, "ab");
  AddPair(rdn, id_at_commonName, "cd");
  const std::string ou = "30 09 06 03 55 04 0B 13 02 61 62";
  const std::string cn = "30 09 06 03 55 04 03 13 02 63 64";
  // Both pairs are 11 octets, so DER order depends on the content: the type octets first differ at
  // 03 against 0B, which puts cn ahead of ou.
  EXPECT_EQ(EncodeGrow(rdn, 1), Tlv(0x31, cn + ou));
  // With sorting off, the elements are written in the order they were appended.
  EXPECT_EQ(EncodeGrow(rdn, 0), Tlv(0x31, ou + cn));
  int measured = 0;
  // With no output buffer the call only measures; the length reported must equal the sorted
  // encoding's.
  ASSERT_EQ(BEncIntoMemory(&rdn, nullptr, 0, &measured, 1), 0);
  EXPECT_EQ(measured, static_cast<int>(Hex(Tlv(0x31, cn + ou)).size()));

  // A SET OF nested in a sorted SET OF element, larger than the collector's
  // first scratch, is sorted too.
  ktASN_Attributes attributes;
  for (int i = 0; i < 2; ++i) {
    ktASN_Attribute *attribute = attributes.Append();
    attribute->type = i == 0 ? id_at_title : id_at_name;
    // Each attribute gets 'z' before 'a', so its values only come out 'a' first if the nested SET
    // OF is sorted.
    for (char c : {'z', 'a'}) {
      ktASN_AttributeValue *value = attribute->values.Append();
      ktAsnOcts text;
      // Each value is 300 octets, so the outer element is large enough to test the sort beyond the
      // collector's first scratch.
      text.Set(std::string(300, c).data(), 300);
      // Alternative 6 carries the OCTET STRING that is read back as ktAsnOcts in the loop below.
      value->choiceId = 6;
      value->value = text.Copy();
    }
  }
  qvBinBuf sorted;
  ASSERT_EQ(BEncIntoGrowBuf(&attributes, &sorted, 1), 0);
  ktASN_Attributes back;
  // Decoding the sorted bytes back gives the written order as list order.
  ASSERT_EQ(ktASN_DecodeBuf(&back, sorted.Data(), sorted.Length()), 0);
  ASSERT_EQ(back.count, 2);
  // Same lengths: id_at_title (55 04 0C) sorts below id_at_name (55 04 29).
  EXPECT_TRUE(back.first->elmt->type == id_at_title);
  for (auto *node = back.first; node != nullptr; node = node->next) {
    ASSERT_EQ(node->elmt->values.count, 2);
    auto *firstValue = static_cast<ktAsnOcts *>(node->elmt->values.first->elmt->value);
    // All the value encodings are the same length, so DER order follows the content and the 'a'
    // value must be first.
    EXPECT_EQ(firstValue->Octets()[0], 'a');
  }
}

TEST_F(Pkix1, ListOperations) {
  ktASN_RDNSequence seq;
  // Prepend on an empty list makes the new node first, last and current at once.
  ktASN_RelativeDistinguishedName *a = seq.Prepend();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seq.first, seq.last);
  EXPECT_EQ(seq.curr, seq.first);
  ktASN_RelativeDistinguishedName *b = seq.Append();
  ktASN_RelativeDistinguishedName *c = seq.Append();
  EXPECT_EQ(seq.count, 3);
  EXPECT_EQ(seq.first->elmt, a);
  EXPECT_EQ(seq.last->elmt, c);
  EXPECT_EQ(seq.last->prev->elmt, b);

  // The middle node: curr moves to the following one.
  seq.curr = seq.first->next;
  // The removed node's neighbours are linked to each other (checked at 680 and 681), and count
  // drops from 3 to 2.
  seq.RemoveCurrent();
  EXPECT_EQ(seq.count, 2);
  EXPECT_EQ(seq.curr->elmt, c);
  EXPECT_EQ(seq.first->next, seq.last);
  EXPECT_EQ(seq.last->prev, seq.first);
  // The last node: curr moves to the new last.
  seq.RemoveCurrent();
  EXPECT_EQ(seq.curr, seq.last);
  EXPECT_EQ(seq.last->elmt, a);
  // The only node: the list is empty.
  seq.RemoveCurrent();
  EXPECT_EQ(seq.count, 0);
  EXPECT_EQ(seq.first, nullptr);
  EXPECT_EQ(seq.curr, nullptr);
  EXPECT_EQ(seq.last, nullptr);
  // When curr is null, RemoveCurrent must not touch the list.
  seq.RemoveCurrent();  // nothing current: nothing happens

  // GoNext walks and stops at the end; AppendCopy leaves curr alone.
  AddPair(*seq.Append(), id_at_commonName, "x");
  AddPair(*seq.Append(), id_at_countryName, "y");
  seq.curr = seq.first;
  // GoNext moves curr one node on and returns that node's element; when there is no next node it
  // returns null and curr stays on last.
  EXPECT_EQ(seq.GoNext(), seq.last->elmt);
  EXPECT_EQ(seq.GoNext(), nullptr);
  EXPECT_EQ(seq.curr, seq.last);
  seq.curr = seq.first;
  // The element is copied from the list's own first node while the list grows; curr is not moved
  // and count goes from 2 to 3.
  seq.AppendCopy(*seq.first->elmt);
  EXPECT_EQ(seq.curr, seq.first);
  EXPECT_EQ(seq.count, 3);

  // Assignment: to itself changes nothing; to another list, a deep copy.
  const std::string before = EncodeGrow(seq, 1);
  ktASN_RDNSequence &self = seq;
  // Self-assignment has to leave the nodes in place; freeing them before copying would lose the
  // contents.
  seq = self;
  EXPECT_EQ(EncodeGrow(seq, 1), before);
  ktASN_RDNSequence copy;
  AddPair(*copy.Append(), id_at_title, "old");
  // The one old element in copy is replaced, and the encoding matches seq exactly.
  copy = seq;
  EXPECT_EQ(EncodeGrow(copy, 1), before);
  EXPECT_NE(copy.first->elmt, seq.first->elmt);
  // Even the strings inside the pairs are separate objects, so the copy shares nothing with seq.
  EXPECT_NE(copy.first->elmt->first->elmt->value->value,
            seq.first->elmt->first->elmt->value->value);
  seq.curr = seq.first;
  seq.RemoveCurrent();
  // Removing a node from seq afterwards leaves copy's encoding unchanged.
  EXPECT_EQ(EncodeGrow(copy, 1), before);
}

TEST_F(Pkix1, CopyOfCertificateIsDeep) {
  // A version 3 (INTEGER 2) certificate with one extension, NULL signature parameters and a
  // two-byte BIT STRING signature.
  const std::string der = Tlv(0x30, Tbs("A0 03 02 01 02", Tlv(0xA3, Tlv(0x30, kBasicConstraints))) +
                                        kSha1RsaNull + "03 03 00 0A 0B");
  ktASN_Certificate cert;
  ASSERT_EQ(DecodeHex(cert, der), 0);
  std::unique_ptr<ktAsnType> copy(cert.Copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(EncodeGrow(*copy, 1), ToHex(Hex(der)));
  auto *c = static_cast<ktASN_Certificate *>(copy.get());
  // The copy is changed in two places; the original's encoding must stay the same, which shows
  // that serial number and parameters are not shared.
  c->tbsCertificate->serialNumber = ktAsnInt(99);
  delete c->signatureAlgorithm->parameters;
  c->signatureAlgorithm->parameters = nullptr;
  EXPECT_EQ(EncodeGrow(cert, 1), ToHex(Hex(der)));
  // The copy constructor must give the same bytes as the original.
  ktASN_Certificate assigned(cert);
  EXPECT_EQ(EncodeGrow(assigned, 1), ToHex(Hex(der)));

  // ktASN_Signed keeps the raw to-be-signed element.
  ktASN_Signed signedView;
  ASSERT_EQ(DecodeHex(signedView, der), 0);
  // The to-be-signed part is held as a raw element, so the exact octets read are written back.
  EXPECT_STREQ(signedView.tbs.Value()->TypeName(), "ktAsnRawAny");
  EXPECT_EQ(EncodeGrow(signedView, 1), ToHex(Hex(der)));
}

// Print's layout: the member lines, the absent member and the closing lines.
TEST_F(Pkix1, PrintLayout) {
  ktASN_Extension ext;
  ASSERT_EQ(DecodeHex(ext, kBasicConstraints), 0);
  Captured out;
  // Print returns 1 for this SEQUENCE; the CHOICE below returns 0.
  EXPECT_EQ(ext.Print(out.file(), 0), 1);
  EXPECT_EQ(out.text(),
            "SEQUENCE { \n"
            "  extnID   (2.5.29.19)\n"
            "  critical  -- void --\n"
            "  extnValue   Octet String\n"
            "  30 00 \n"
            "  0.\n"
            "\n"
            "}\n");
  {
    // Herror walks the same way through the debug output, one line a call.
    DebugCapture debug(true);
    // Only the order of the three markers is checked, not the exact text around them.
    EXPECT_EQ(ext.Herror(0), 1);
    const std::string &text = debug.text();
    size_t head = text.find("SEQUENCE {");
    size_t absent = text.find("  critical  -- void --");
    size_t value = text.find("  extnValue ");
    EXPECT_NE(head, std::string::npos);
    EXPECT_LT(head, absent);
    EXPECT_LT(absent, value);
    EXPECT_NE(value, std::string::npos);
  }
  ktASN_Time time;
  ASSERT_EQ(DecodeHex(time, kUtc1970), 0);
  Captured choice;
  EXPECT_EQ(time.Print(choice.file(), 1), 0);
  // Indent level 1 puts four spaces before the member name and two before the next line; the 29
  // characters are 4 + 7 + 3 + 12 + 1 + 2.
  EXPECT_EQ(choice.text().substr(0, 29), "    utcTime   Octet String\n  ");
}

TEST_F(Pkix1, Time2timeInTwoZones) {
  struct Row {
    const char *name;
    const char *hex;  // a ktASN_Time encoding
    // Seconds since the epoch in UTC, or -1 where the conversion fails.
    time_t want;
  } rows[] = {
      {"UTCTime epoch", "17 0D 37 30 30 31 30 31 30 30 30 30 30 30 5A", 0},
      {"UTCTime 2037", "17 0D 33 37 31 32 33 31 32 33 35 39 35 39 5A", 2145916799},
      {"UTCTime 2000", "17 0D 30 30 30 36 30 31 31 32 30 30 30 30 5A", 959860800},
      {"GeneralizedTime 2020", "18 0F 32 30 32 30 30 31 30 31 30 30 30 30 30 30 5A", 1577836800},
      // After 2038 and 2050 alike: the instant itself.
      {"GeneralizedTime after 2050", "18 0F 32 30 35 31 30 36 30 31 31 32 30 30 30 30 5A",
       2569233600},
      {"UTCTime with offset", "17 11 37 30 30 31 30 31 30 30 30 30 30 30 2B 30 31 30 30", -1},
  };
  // The zones are UTC, a POSIX rule five hours west with daylight saving, and one nine hours east;
  // each row must give the same instant in all three.
  for (const char *zone : {"UTC", "XST+5XDT,M3.2.0,M11.1.0", "YST-9"}) {
    TzScope scoped(zone);
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(zone) + ": " + row.name);
      ktASN_Time time;
      // The decode must succeed in each zone; only the conversion is expected to depend on the
      // row.
      ASSERT_EQ(DecodeHex(time, row.hex), 0);
      EXPECT_EQ(ktASN_Time2time(&time), row.want);
    }
  }
  // A null pointer, a CHOICE with nothing chosen, and one chosen with no value all give -1.
  EXPECT_EQ(ktASN_Time2time(nullptr), -1);
  ktASN_Time none;
  EXPECT_EQ(ktASN_Time2time(&none), -1);
  // choiceId 0 is the utcTime alternative, chosen here with no value behind it.
  none.choiceId = 0;  // chosen, but no value
  EXPECT_EQ(ktASN_Time2time(&none), -1);
}

TEST_F(Pkix1, NewAlgorithmIdentifier) {
  std::unique_ptr<ktASN_AlgorithmIdentifier> withNull(
      ktASN_NewAlgorithmIdentifier(sha1WithRSAEncryption, nullptr));
  ASSERT_NE(withNull, nullptr);
  // With no parameters given, the identifier gets NULL parameters (05 00), the same bytes as
  // kSha1RsaNull.
  EXPECT_EQ(EncodeGrow(*withNull, 1), kSha1RsaNull);
  // The NULL parameters carry no registry entry.
  EXPECT_EQ(withNull->parameters->Entry(), nullptr);

  ktAsnOcts iv;
  iv.Set("\x01\x02", 2);
  std::unique_ptr<ktASN_AlgorithmIdentifier> des(
      ktASN_NewAlgorithmIdentifier(ktAsnOid(1, 3, 14, 3, 2, 7), &iv));
  ASSERT_NE(des, nullptr);
  iv.Set("\x03", 1);  // the caller keeps its own value
  // The length 0x0B = 11 is the 7-octet OID element plus the 4-octet OCTET STRING; the string
  // still holds 01 02 after the caller's change.
  EXPECT_EQ(EncodeGrow(*des, 1), "30 0B 06 05 2B 0E 03 02 07 04 02 01 02");
}

}  // namespace
