// The CMS module (cms): its constants and registry rows, the edge rows of its
// content, signed, enveloped and encrypted data classes, the lists that keep
// their elements' encodings, and the registry chain from an other-key
// attribute through enveloped data, nested far past the decoder's limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asn1/cms/cms.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/registry_check.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/asn1/runtime/row_tables.h"

namespace {

using asn_test::ContentOctets;
using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::EncodeGrow;
using asn_test::ExpectOidRows;
using asn_test::Hex;
using asn_test::OidRow;
using asn_test::OidTlv;
using asn_test::Tlv;
using asn_test::ToHex;

// Each content type's object identifier as a whole DER TLV, so rows can splice it into encodings
// by hand.
const std::string kIdData = OidTlv("1.2.840.113549.1.7.1");
const std::string kIdSigned = OidTlv("1.2.840.113549.1.7.2");
const std::string kIdEnveloped = OidTlv("1.2.840.113549.1.7.3");
const std::string kIdDigested = OidTlv("1.2.840.113549.1.7.5");
const std::string kIdEncrypted = OidTlv("1.2.840.113549.1.7.6");
const std::string kIdCertSequence = OidTlv("2.16.840.1.113730.2.5");
// kAlg is a SEQUENCE holding only the one-octet OID 1.2, used wherever an algorithm identifier is
// needed; kUtc is a 13-octet UTCTime.
const std::string kAlg = "30 03 06 01 2A";
const std::string kUtc = "17 0D 37 30 30 31 30 31 30 30 30 30 30 30 5A";

// The content of a small certificate: empty names, an algorithm of 1.2 and
// empty bit strings; |serial| tells them apart.
std::string CertContent(const std::string &serial) {
  // Field by field: a one-octet INTEGER serial, the algorithm, an empty issuer, a validity of two
  // equal times, an empty subject, and a key info of the algorithm and an empty bit string (03 01
  // 00: no unused bits, no data). All of this is wrapped in a SEQUENCE and followed by the outer
  // algorithm and bit string.
  return Tlv(0x30, "02 01" + serial + kAlg + "30 00" + Tlv(0x30, kUtc + kUtc) + "30 00" +
                       Tlv(0x30, kAlg + "03 01 00")) +
         kAlg + "03 01 00";
}
std::string Cert(const std::string &serial) {
  return Tlv(0x30, CertContent(serial));
}

// An attribute as a SEQUENCE of its OID and a SET holding |values| as given.
std::string Attribute(const std::string &dotted, const std::string &values) {
  return Tlv(0x30, OidTlv(dotted) + Tlv(0x31, values));
}
const std::string kMessageDigestAttr = Attribute("1.2.840.113549.1.9.4", "04 02 AB CD");
const std::string kContentTypeAttr = Attribute("1.2.840.113549.1.9.3", kIdData);
const std::string kSigningTimeAttr = Attribute("1.2.840.113549.1.9.5", kUtc);

std::string SignerInfo(const std::string &attrs) {
  // Version 3, a signer identifier in the implicit [0] form with key identifier 09, the digest
  // algorithm, signed attributes in [0], the signature algorithm and a one-octet signature.
  return Tlv(0x30, "02 01 03 80 01 09" + kAlg + Tlv(0xA0, attrs) + kAlg + "04 01 00");
}
std::string SignedData(const std::string &certificates) {
  // Version 1, one digest algorithm, and encapsulated content of type data with no content. Then
  // the certificate field, spliced in raw (empty for none), and one signer carrying the digest and
  // content-type attributes.
  return Tlv(0x30, "02 01 01" + Tlv(0x31, kAlg) + Tlv(0x30, kIdData) + certificates +
                       Tlv(0x31, SignerInfo(kMessageDigestAttr + kContentTypeAttr)));
}
std::string ContentInfo(const std::string &type, const std::string &content) {
  // The content rides in an explicit [0] after the type.
  return Tlv(0x30, type + Tlv(0xA0, content));
}
// Data content type, the algorithm and a one-octet encrypted content under implicit [0].
const std::string kEncryptedContentInfo = Tlv(0x30, kIdData + kAlg + "80 01 05");

// Enveloped data with a key-transport recipient (by key identifier) and a
// key-agreement one (originator key, user keying material, a recipient by
// key identifier).
const std::string kEnvelopedData =
    Tlv(0x30, "02 01 02" +
                  Tlv(0x31, Tlv(0x30, "02 01 02 80 01 09" + kAlg + "04 01 00") +
                                Tlv(0xA1, "02 01 03" + Tlv(0xA0, Tlv(0xA1, kAlg + "03 01 00")) +
                                              "A1 03 04 01 07" + kAlg +
                                              Tlv(0x30, Tlv(0x30, "A0 03 04 01 09 04 01 00")))) +
                  kEncryptedContentInfo);

// The module registry is filled once for the suite, before any test, since content decoding looks
// classes up there.
class Cms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// Each constant is compared with its dotted form. Then the registry entries are checked for the
// keys this module adds, each mapped to the class its content decodes into.
TEST_F(Cms, ConstantsAndRegistrations) {
  const OidRow rows[] = {
      {id_data, "1.2.840.113549.1.7.1"},
      {id_signedData, "1.2.840.113549.1.7.2"},
      {id_envelopedData, "1.2.840.113549.1.7.3"},
      {id_digestedData, "1.2.840.113549.1.7.5"},
      {id_encryptedData, "1.2.840.113549.1.7.6"},
      {id_ct_authData, "1.2.840.113549.1.9.16.1.2"},
      {id_contentType, "1.2.840.113549.1.9.3"},
      {id_messageDigest, "1.2.840.113549.1.9.4"},
      {id_signingTime, "1.2.840.113549.1.9.5"},
      {id_countersignature, "1.2.840.113549.1.9.6"},
      {id_aa_macValue, "1.2.840.113549.1.9.16.2.8"},
      {netscape, "2.16.840.1.113730"},
      {netscape_data_type, "2.16.840.1.113730.2"},
      {netscape_cert_sequence, "2.16.840.1.113730.2.5"},
  };
  ExpectOidRows(rows);

  // The keys that earlier modules registered keep their entries; the
  // content types of this module are in force.
  asn_test::ExpectStartUpOidEntries();
  asn_test::ExpectOidEntry("2.16.840.1.113730.2.5", 19, "ktASN_CertificateSequence");
  asn_test::ExpectOidEntry("1.2.840.113549.1.7.6", 20, "ktASN_EncryptedData");
  asn_test::ExpectOidEntry("1.2.840.113549.1.7.2", 21, "ktASN_SignedData");
  asn_test::ExpectOidEntry("1.2.840.113549.1.7.3", 22, "ktASN_EnvelopedData");
}

// Factory that the rows name, so each row decodes into a fresh value of its own class.
template <typename T>
std::unique_ptr<ktAsnType> Make() {
  return std::make_unique<T>();
}

// Decoding rows: what decodes re-encodes (DER sort on) to |reencoded|, or to
// the input when that is null; what fails logs |message|.
TEST_F(Cms, DecodeRows) {
  // Rows whose message is set must fail. They are: unprotected attributes ([1]) after encrypted
  // data; attribute and extended certificates ([1] and [0] choices) in a certificate set; a
  // signing-time attribute among the signed attributes; a bad end-of-contents octet; and a set of
  // length 3 whose element claims 5 octets and so reads past it. Held is NULL for rows that are
  // not content information.
  struct Row {
    const char *name;
    std::unique_ptr<ktAsnType> (*make)();
    std::string input;
    const char *message;    // nullptr: decodes
    const char *held;       // a content information's content class; "" absent
    const char *reencoded;  // nullptr: the input
  } rows[] = {
      {"content information of its type only", Make<ktASN_ContentInfo>, Tlv(0x30, kIdData), nullptr,
       "", nullptr},
      {"signed data with a certificate", Make<ktASN_ContentInfo>,
       ContentInfo(kIdSigned, SignedData(Tlv(0xA0, Cert("05")))), nullptr, "ktASN_SignedData",
       nullptr},
      {"digested data stays raw", Make<ktASN_ContentInfo>,
       ContentInfo(kIdDigested, "30 03 02 01 00"), nullptr, "ktAsnRawAny", nullptr},
      {"enveloped data, transport and agreement", Make<ktASN_ContentInfo>,
       ContentInfo(kIdEnveloped, kEnvelopedData), nullptr, "ktASN_EnvelopedData", nullptr},
      {"encrypted data", Make<ktASN_ContentInfo>,
       ContentInfo(kIdEncrypted, Tlv(0x30, "02 01 00" + kEncryptedContentInfo)), nullptr,
       "ktASN_EncryptedData", nullptr},
      {"certificate sequence", Make<ktASN_ContentInfo>,
       ContentInfo(kIdCertSequence, Tlv(0x30, Cert("01") + Cert("02"))), nullptr,
       "ktASN_CertificateSequence", nullptr},
      {"signer with content-type and digest attributes", Make<ktASN_SignerInfo>,
       SignerInfo(kMessageDigestAttr + kContentTypeAttr), nullptr, nullptr, nullptr},
      {"originator information, length 0", Make<ktASN_OriginatorInfo>, "30 00", nullptr, nullptr,
       nullptr},
      {"originator information, indefinite and empty", Make<ktASN_OriginatorInfo>, "30 80 00 00",
       nullptr, nullptr, "30 00"},

      {"encrypted data with unprotected attributes", Make<ktASN_EncryptedData>,
       Tlv(0x30, "02 01 00" + kEncryptedContentInfo + "A1 00"),
       "ktASN_EncryptedData::BDecContent ERROR - Length discrepancy on sequence. offset = ",
       nullptr, nullptr},
      {"certificate set with an attribute certificate", Make<ktASN_ContentInfo>,
       ContentInfo(kIdSigned, SignedData("A0 02 A1 00")),
       "ktASN_CertificateSet::BDecContent Unexpected Tag", nullptr, nullptr},
      {"certificate set with an extended certificate", Make<ktASN_ContentInfo>,
       ContentInfo(kIdSigned, SignedData("A0 02 A0 00")),
       "ktASN_CertificateSet::BDecContent Unexpected Tag", nullptr, nullptr},
      {"certificate set, element length cut off", Make<ktASN_CertificateSet>, "31 02 30 81",
       "ktASN_CertificateSet::BDecContent attempt to decode length failed", nullptr, nullptr},
      {"signer with a signing-time attribute", Make<ktASN_SignerInfo>,
       SignerInfo(kMessageDigestAttr + kSigningTimeAttr),
       "ktASN_AttributeSetOf::BDecContent Unexpected Tag", nullptr, nullptr},
      {"originator information, bad second end octet", Make<ktASN_OriginatorInfo>, "30 80 00 01",
       "ktASN_OriginatorInfo::BDecContent: attempt to decoded second Eoc failed", nullptr, nullptr},
      {"originator information, bad end octet after certs", Make<ktASN_OriginatorInfo>,
       "30 80 A0 00 00 01",
       "ktASN_OriginatorInfo::BDecContent: attempt to decoded tag failed offset = ", nullptr,
       nullptr},
      {"top-level list read past its length", Make<ktASN_DigestAlgorithmIdentifiers>,
       "31 03 30 05 06 03 2A 03 04",
       "ktASN_DigestAlgorithmIdentifiers::BDecContent ERROR - Length discrepancy on sequence. "
       "offset = ",
       nullptr, nullptr},
  };
  // Each row runs with debug capture on, so the expected message can be found in the logged text.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ktAsnType> value = row.make();
    DebugCapture debug(true);
    if (row.message != nullptr) {
      EXPECT_EQ(DecodeHex(*value, row.input), -1);
      EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
      // A message written without an offset must not gain one.
      if (std::string(row.message).find("offset") == std::string::npos) {
        EXPECT_EQ(debug.text().find(std::string(row.message) + " offset"), std::string::npos);
      }
      continue;
    }
    ASSERT_EQ(DecodeHex(*value, row.input), 0) << debug.text();
    // Encoding with DER sorting on must give the row's expected octets: the input itself, or, for
    // the indefinite originator information, the definite 30 00.
    EXPECT_EQ(EncodeGrow(*value, 1), ToHex(Hex(row.reencoded ? row.reencoded : row.input)));
    // For content information, the class that decoded its content is checked; digested data is
    // expected to stay raw.
    if (row.held != nullptr) {
      auto *info = dynamic_cast<ktASN_ContentInfo *>(value.get());
      ASSERT_NE(info, nullptr);
      if (*row.held == '\0') {
        EXPECT_EQ(info->content, nullptr);
      } else {
        ASSERT_NE(info->content, nullptr);
        ASSERT_NE(info->content->Value(), nullptr);
        EXPECT_STREQ(info->content->Value()->TypeName(), row.held);
      }
    }
    // Originator information decoded from either empty form leaves both optional lists unset.
    if (auto *origin = dynamic_cast<ktASN_OriginatorInfo *>(value.get())) {
      EXPECT_EQ(origin->certs, nullptr);
      EXPECT_EQ(origin->crls, nullptr);
    }
  }
}

// The version subtype, an empty signer identifier and DER sorting of a
// certificate set.
TEST_F(Cms, ClassPattern) {
  // The version subtype answers IsA for its base and clones as a plain ktAsnInt.
  ktASN_CMSVersion version;
  EXPECT_EQ(version.IsA("ktAsnInt"), &version);
  std::unique_ptr<ktAsnType> clone(version.Clone());
  EXPECT_STREQ(clone->TypeName(), "ktAsnInt");

  ktASN_SignerInfo signer;
  ASSERT_EQ(DecodeHex(signer, SignerInfo(kMessageDigestAttr)), 0);
  // The decoded identifier is replaced by one with no choice made, so encoding fails both inside
  // the signer and on the identifier alone, each with its own debug line.
  delete signer.sid;
  signer.sid = new ktASN_SignerIdentifier;
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(signer, 1), "FAIL");
    EXPECT_NE(
        debug.text().find("ktASN_SignerInfo::BEncContent: attempt to encoded sid Content failed"),
        std::string::npos)
        << debug.text();
  }
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(*signer.sid, 1), "FAIL");
    EXPECT_NE(debug.text().find("ktASN_SignerIdentifier::BEnc: attempt to encoded Content failed"),
              std::string::npos)
        << debug.text();
  }

  // Built in the reverse of their encodings' order; DER sorting restores it.
  ktASN_CertificateSet set;
  // Each choice takes the certificate form (choice 0) and owns its certificate.
  for (const char *serial : {"03", "02", "01"}) {
    ktASN_CertificateChoices *choice = set.Append();
    choice->choiceId = 0;
    auto *cert = new ktASN_Certificate;
    choice->value = cert;
    ASSERT_EQ(DecodeHex(*cert, Cert(serial)), 0);
  }
  // The three encodings differ only in the serial octet, so DER sorting (1) orders them 01, 02,
  // 03, while 0 keeps the append order 03, 02, 01.
  EXPECT_EQ(EncodeGrow(set, 1), ToHex(Hex(Tlv(0x31, Cert("01") + Cert("02") + Cert("03")))));
  EXPECT_EQ(EncodeGrow(set, 0), ToHex(Hex(Tlv(0x31, Cert("03") + Cert("02") + Cert("01")))));
}

// Hex of the octets a node kept from decoding, or none when it kept nothing.
std::string Kept(const ktASN_CertificateSequence::ktAsnEncodedListNode *node) {
  if (node->encoding == nullptr) {
    return "none";
  }
  return ToHex(node->encoding, static_cast<size_t>(node->encodingLen));
}

// Each node keeps its certificate's octets as they came, the end-of-contents
// octets of the indefinite one included; nodes made otherwise keep none.
TEST_F(Cms, KeptEncodings) {
  const std::string indefinite = "30 80" + CertContent("02") + "00 00";
  const std::vector<std::string> certs = {Cert("01"), indefinite, Cert("03")};
  ktASN_CertificateSequence sequence;
  // The outer sequence and the middle certificate are indefinite; the others are definite.
  ASSERT_EQ(DecodeHex(sequence, "30 80" + certs[0] + certs[1] + certs[2] + "00 00"), 0);
  ASSERT_EQ(sequence.count, 3);
  auto *node = sequence.first;
  for (const std::string &cert : certs) {
    ASSERT_NE(node, nullptr);
    // The middle node keeps its 30 80 header and closing 00 00, not a definite form.
    EXPECT_EQ(Kept(node), ToHex(Hex(cert)));
    node = node->next;
  }
  // Re-encoding writes every certificate in definite form, the indefinite one included.
  EXPECT_EQ(EncodeGrow(sequence, 1), ToHex(Hex(Tlv(0x30, Cert("01") + Cert("02") + Cert("03")))));

  // A node made by AppendCopy keeps no octets, and assignment copies none either, even for the
  // three nodes that had them.
  sequence.AppendCopy(*sequence.first->elmt);
  EXPECT_EQ(Kept(sequence.last), "none");
  ktASN_CertificateSequence copy;
  copy = sequence;
  ASSERT_EQ(copy.count, 4);
  for (auto *n = copy.first; n != nullptr; n = n->next) {
    EXPECT_EQ(Kept(n), "none");
  }
}

// An other-key attribute whose key attribute is enveloped data whose KEK
// recipient names another other-key attribute, |depth| levels deep. Built
// as prefixes and suffixes around the innermost attribute, so that 10,000
// levels take linear time.
std::vector<uint8_t> KeyAttributeChain(int depth) {
  // DER header: the tag, then a short-form length below 0x80, otherwise 0x80 ORed with the count
  // of big-endian length octets; n = 300 gives 82 01 2C.
  auto header = [](uint8_t tag, size_t n) {
    std::vector<uint8_t> out{tag};
    if (n < 0x80) {
      out.push_back(static_cast<uint8_t>(n));
    } else {
      std::vector<uint8_t> digits;
      for (; n != 0; n >>= 8) {
        digits.insert(digits.begin(), static_cast<uint8_t>(n));
      }
      out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
      out.insert(out.end(), digits.begin(), digits.end());
    }
    return out;
  };
  const std::vector<uint8_t> id_enveloped = Hex(kIdEnveloped);
  const std::vector<uint8_t> kek_tail = Hex(kAlg + "04 01 00");
  const std::vector<uint8_t> eci = Hex(kEncryptedContentInfo);
  // The innermost attribute names enveloped data but has no key attribute, ending the chain.
  std::vector<uint8_t> inner = Hex(Tlv(0x30, kIdEnveloped));  // no key attribute
  std::vector<std::vector<uint8_t>> prefixes;
  std::vector<uint8_t> suffix_piece = kek_tail;
  suffix_piece.insert(suffix_piece.end(), eci.begin(), eci.end());
  size_t n = inner.size();
  // Lengths are worked from the inside out, with n the whole attribute one level in. The KEK
  // identifier holds the key identifier 04 01 00 and that attribute. The KEK recipient holds
  // version 4, the identifier, and the algorithm and key. The enveloped data holds version 2, the
  // one-element set and the encrypted content information. For depth 1, the 13-octet inner
  // attribute gives a 30-octet prefix and a 72-octet result.
  for (int i = 0; i < depth; ++i) {
    const size_t kekid_len = 3 + n;
    std::vector<uint8_t> kekid = header(0x30, kekid_len);
    const size_t kekri_len = 3 + kekid.size() + kekid_len + kek_tail.size();
    std::vector<uint8_t> kekri = header(0xA2, kekri_len);
    const size_t set_len = kekri.size() + kekri_len;
    std::vector<uint8_t> set = header(0x31, set_len);
    const size_t env_len = 3 + set.size() + set_len + eci.size();
    std::vector<uint8_t> env = header(0x30, env_len);
    const size_t attr_len = id_enveloped.size() + env.size() + env_len;
    std::vector<uint8_t> prefix = header(0x30, attr_len);
    prefix.insert(prefix.end(), id_enveloped.begin(), id_enveloped.end());
    prefix.insert(prefix.end(), env.begin(), env.end());
    prefix.insert(prefix.end(), {0x02, 0x01, 0x02});
    prefix.insert(prefix.end(), set.begin(), set.end());
    prefix.insert(prefix.end(), kekri.begin(), kekri.end());
    prefix.insert(prefix.end(), {0x02, 0x01, 0x04});
    prefix.insert(prefix.end(), kekid.begin(), kekid.end());
    prefix.insert(prefix.end(), {0x04, 0x01, 0x00});
    // Only the algorithm, key and encrypted content information follow a level's inner attribute,
    // so one suffix serves each level and n grows by prefix, inner and suffix.
    n = prefix.size() + n + suffix_piece.size();
    prefixes.push_back(std::move(prefix));
  }
  std::vector<uint8_t> out;
  // Prefixes go outermost first, the reverse of their building order, and the identical suffixes
  // all follow the innermost attribute.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
    out.insert(out.end(), it->begin(), it->end());
  }
  out.insert(out.end(), inner.begin(), inner.end());
  for (int i = 0; i < depth; ++i) {
    out.insert(out.end(), suffix_piece.begin(), suffix_piece.end());
  }
  return out;
}

// The registry chain decodes a few levels deep and fails cleanly, without
// exhausting the stack, when nested 10,000 times.
TEST_F(Cms, KeyAttributeChainNesting) {
  std::vector<uint8_t> shallow = KeyAttributeChain(3);
  ktASN_OtherKeyAttribute attr;
  // Three levels decode through the registry into enveloped data and re-encode to the same octets.
  ASSERT_EQ(ktASN_DecodeBuf(&attr, shallow.data(), static_cast<int>(shallow.size())), 0);
  ASSERT_NE(attr.keyAttr, nullptr);
  ASSERT_NE(attr.keyAttr->Value(), nullptr);
  EXPECT_STREQ(attr.keyAttr->Value()->TypeName(), "ktASN_EnvelopedData");
  EXPECT_EQ(EncodeGrow(attr, 1), ToHex(shallow));

  std::vector<uint8_t> deep = KeyAttributeChain(10000);
  ktASN_OtherKeyAttribute nested;
  // Ten thousand levels must return -1 instead of decoding.
  EXPECT_EQ(ktASN_DecodeBuf(&nested, deep.data(), static_cast<int>(deep.size())), -1);
}

}  // namespace
