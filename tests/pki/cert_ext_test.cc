// Certificate extensions: the parser table walk, the parsers' edge rows, the
// objects' printing and lookups, and every composer back through its parser.
#include "pki/certs/cert_ext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "pki/names/dn.h"
#include "platform/containers/kt_stream.h"
#include "tests/pki/names/names_test_util.h"

namespace {

using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::OidTlv;
using asn_test::Tlv;
using names_test::TextHex;

using CertExtTest = names_test::NamesTest;

// Dotted identifiers for the rows below. kUnknown matches no row of the certificate parser table,
// so a critical copy of it comes back as unhandled. kOcsp is the access method that the authority
// info access rows use.
const std::string kBasicConstraints = "2.5.29.19";
const std::string kKeyUsage = "2.5.29.15";
const std::string kCRLdp = "2.5.29.31";
const std::string kAIA = "1.3.6.1.5.5.7.1.1";
const std::string kUnknown = "1.3.6.1.4.1.99999.7";
const std::string kOcsp = "1.3.6.1.5.5.7.48.1";

// Ext is one encoded extension with |value| (hex) as its extnValue.
std::string Ext(const std::string &oid, bool critical, const std::string &value) {
  // Builds a DER Extension SEQUENCE: the OID, then BOOLEAN TRUE only when critical (a non-critical
  // one leaves the DEFAULT FALSE field out), then the value wrapped in an OCTET STRING.
  return Tlv(0x30, OidTlv(oid) + (critical ? " 01 01 FF " : " ") + Tlv(0x04, value));
}

std::string Uri(const std::string &text) {
  // Tag 0x86 is the context-specific primitive [6] choice of GeneralName, the URI form. Its
  // content is the text's bytes.
  return Tlv(0x86, TextHex(text));
}

// Point is a distribution point with a full name of |names| and, when
// given, a reasons field.
std::string Point(const std::string &names, const std::string &reasons = "") {
  // A DistributionPoint SEQUENCE: a [0] distributionPoint holding a [0] fullName of |names|.
  // |reasons| is appended raw after it, so the default empty string gives a point with a name
  // only.
  return Tlv(0x30, Tlv(0xA0, Tlv(0xA0, names)) + " " + reasons);
}

// Parsed holds a list parsed from extensions given as hex.
struct Parsed {
  // exts is the decoded outer SEQUENCE, list receives the parsed objects, and unhandled is what
  // the walk returned (null when nothing critical was left unhandled).
  ktASN_Extensions exts;
  ktExtensionList list;
  const ktAsnOid *unhandled = nullptr;
};

std::unique_ptr<Parsed> Parse(const std::string &exts_hex,
                              const ktExtParserEntry *table = ktCertExtParsers) {
  auto p = std::make_unique<Parsed>();
  // Callers pass only the concatenated Extension encodings; the outer SEQUENCE is added here. A
  // decode failure is recorded, but the walk still runs on whatever exts holds.
  EXPECT_EQ(DecodeHex(p->exts, Tlv(0x30, exts_hex)), 0);
  p->unhandled = ktParseExtensions(&p->list, &p->exts, table);
  return p;
}

// Null becomes "none", the value WalkRow uses when the walk returned nothing. The 64-byte buffer
// is far longer than any identifier used here.
std::string Dotted(const ktAsnOid *oid) {
  if (oid == nullptr) {
    return "none";
  }
  char text[64];
  oid->GetStr(text, sizeof(text));
  return text;
}

// Collects one object's PrintToStream output at |indent| tabs, so it can be compared as a string.
std::string Printed(const ktExtension_imp &ext, int indent) {
  KtStream s;
  ext.PrintToStream(&s, indent);
  return s.data();
}

// The table's rows hold constant octets: they must be the module constants.
TEST_F(CertExtTest, ParserTableNamesTheModuleConstantsInOrder) {
  // Expected identifiers in row order. ASSERT_LT stops the loop before it reads past this array if
  // the terminator row is missing.
  const ktAsnOid *expected[] = {
      &id_ce_basicConstraints,       &id_ce_keyUsage,           &id_ce_cRLDistributionPoints,
      &id_ce_subjectAltName,         &id_ce_extKeyUsage,        &id_ce_subjectKeyIdentifier,
      &id_ce_authorityKeyIdentifier, &id_pe_authorityInfoAccess};
  int i = 0;
  for (; ktCertExtParsers[i].oid != nullptr; ++i) {
    ASSERT_LT(i, 8);
    EXPECT_TRUE(
        zaric::ext_oid_is(*expected[i], ktCertExtParsers[i].oid, ktCertExtParsers[i].oidLen))
        << i;
  }
  EXPECT_EQ(i, 8);
  // The composer table has the same rows except authority info access, so it ends after 7.
  const ktAsnOid *composed[] = {&id_ce_basicConstraints,      &id_ce_keyUsage,
                                &id_ce_cRLDistributionPoints, &id_ce_subjectAltName,
                                &id_ce_extKeyUsage,           &id_ce_subjectKeyIdentifier,
                                &id_ce_authorityKeyIdentifier};
  for (i = 0; ktExtComposers[i].oid != nullptr; ++i) {
    ASSERT_LT(i, 7);
    EXPECT_TRUE(zaric::ext_oid_is(*composed[i], ktExtComposers[i].oid, ktExtComposers[i].oidLen))
        << i;
  }
  EXPECT_EQ(i, 7);
}

struct WalkRow {
  const char *name;
  std::string exts;
  std::string unhandled;  // dotted OID returned, or "none"
  int listed;             // nodes in the list
};

TEST_F(CertExtTest, WalkStopsAtTheFirstUnhandledCriticalExtension) {
  // BIT STRING with one content byte and 7 unused bits; 0x80 sets bit 0. This key usage follows
  // each first extension and shows whether the walk reached it.
  const std::string ku = Ext(kKeyUsage, false, "03 02 07 80");
  const std::string bad_bc = "30 03 01 01";  // truncated BOOLEAN
  // listed counts what the walk kept. 0 means it stopped before the key usage; 1 means the first
  // extension was dropped and the key usage kept, or, in the last row, that the lone distribution
  // point was kept. A critical distribution point is refused when any of its URIs is not
  // understood.
  const WalkRow rows[] = {
      {"critical unknown before key usage: the key usage is never read",
       Ext(kUnknown, true, "05 00") + ku, kUnknown, 0},
      {"non-critical unknown is skipped", Ext(kUnknown, false, "05 00") + ku, "none", 1},
      {"critical known extension that does not decode", Ext(kBasicConstraints, true, bad_bc) + ku,
       kBasicConstraints, 0},
      {"non-critical one that does not decode is dropped",
       Ext(kBasicConstraints, false, bad_bc) + ku, "none", 1},
      {"critical distribution point with an ftp location is not understood",
       Ext(kCRLdp, true, Tlv(0x30, Point(Uri("ldap://l.test/x") + Uri("ftp://f.test/x")))), kCRLdp,
       0},
      {"the same, not critical, is kept", Ext(kCRLdp, false, Tlv(0x30, Point(Uri("ftp://f")))),
       "none", 1},
  };
  for (const WalkRow &row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Parse(row.exts);
    EXPECT_EQ(Dotted(p->unhandled), row.unhandled);
    int n = 0;
    // The nodes are counted by following next from Head.
    for (const ktExtensionNode *node = p->list.Head(); node != nullptr; node = node->next) {
      ++n;
    }
    EXPECT_EQ(n, row.listed);
  }
}

TEST_F(CertExtTest, NoParseRowsAreSkippedEvenWhenCritical) {
  static const uint8_t kUnknownOctets[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x07};
  // A table with a single ktParseNoParse row for the unknown identifier. The walk passes over such
  // a row without treating the extension as unhandled, so even a critical copy is neither listed
  // nor returned.
  const ktExtParserEntry table[] = {{kUnknownOctets, sizeof(kUnknownOctets), ktParseNoParse},
                                    {nullptr, 0, nullptr}};
  auto p = Parse(Ext(kUnknown, true, "05 00"), table);
  EXPECT_EQ(p->unhandled, nullptr);
  EXPECT_EQ(p->list.Head(), nullptr);

  DebugCapture capture(true);
  int understood = 0;
  // Called directly, ktParseNoParse only logs to the debug output and returns null.
  EXPECT_EQ(ktParseNoParse(nullptr, &understood), nullptr);
  EXPECT_NE(capture.text().find("ktParseNoParse: should not be called"), std::string::npos);
}

TEST_F(CertExtTest, ListRunsInReverseAndPrintsWithNamesAndCriticalMarks) {
  // "30 00" is an empty SEQUENCE, so cA takes its default FALSE and there is no path length. "03
  // 02 01 06" has 1 unused bit, and 0x06 = 00000110 sets bits 5 and 6, keyCertSign and cRLSign.
  auto p = Parse(Ext(kBasicConstraints, true, "30 00") + Ext(kKeyUsage, false, "03 02 01 06"));
  ASSERT_EQ(p->unhandled, nullptr);
  // New nodes go to the front: key usage first.
  ASSERT_NE(p->list.Head(), nullptr);
  EXPECT_STREQ(p->list.Head()->extension->Name(), "Key Usage");
  // IsCritical gives 0 both for a non-critical extension and for one that is absent from the list.
  EXPECT_EQ(p->list.IsCritical(id_ce_basicConstraints), 1);
  EXPECT_EQ(p->list.IsCritical(id_ce_keyUsage), 0);
  EXPECT_EQ(p->list.IsCritical(id_ce_subjectAltName), 0);
  EXPECT_EQ(p->list.Find(id_ce_subjectAltName), nullptr);

  // No cA and no path length: not a CA, no levels line.
  const auto *bc =
      static_cast<const ktBasicConstraint_imp *>(p->list.Find(id_ce_basicConstraints)->Imp());
  EXPECT_EQ(bc->isCA, 0);
  // -1 is what pathLen holds when the encoding has no pathLenConstraint.
  EXPECT_EQ(bc->pathLen, -1);

  KtStream s;
  // At indent 1 the heading takes one tab, each extension name two, and each of its fields three.
  p->list.PrintToStream(&s, 1);
  EXPECT_STREQ(s.data(),
               "\tExtensions:\n"
               "\t\tKey Usage:\n"
               "\t\t\tkeyCertSign\n"
               "\t\t\tcRLSign\n"
               "\t\tBasic Constraint (Critical):\n"
               "\t\t\tnot CA\n");
  // An empty list prints nothing, not even the heading.
  ktExtensionList empty;
  KtStream none;
  empty.PrintToStream(&none, 0);
  EXPECT_STREQ(none.data(), "");
}

TEST_F(CertExtTest, DistributionPointsKeepHttpLdapAndDirectoryNamesUntilAnOption) {
  const std::string dir =
      Tlv(0xA4, names_test::NameDer({{{"2.5.4.3", names_test::kPrintable, TextHex("CRL Dir")}}}));
  // Three points. The first holds an http URI with an upper-case scheme and a directory name. The
  // second carries a [1] reasons field (81 02 07 80), which the parser logs as unsupported and at
  // which it stops. So the third point is never read.
  const std::string value =
      Tlv(0x30, Point(Uri("HTTP://h.test/a.crl") + dir) +
                    Point(Uri("ldap://l.test/x"), "81 02 07 80") +  // reasons: ends the walk
                    Point(Uri("http://never.test/read")));
  DebugCapture capture(true);
  auto p = Parse(Ext(kCRLdp, false, value));
  const auto *gn =
      static_cast<const ktExtGN_imp *>(p->list.Find(id_ce_cRLDistributionPoints)->Imp());
  EXPECT_STREQ(gn->Name(), "CRL distribution Points");
  // The scheme keeps the case it was written in, and only the first point's two names are kept.
  EXPECT_EQ(Printed(*gn, 0), "URI: HTTP://h.test/a.crl\nDN: CN=CRL Dir\n");
  EXPECT_NE(capture.text().find("ktParseCRLdp: unsuported options"), std::string::npos);
}

TEST_F(CertExtTest, AccessLocationsGetHttpInFrontWhenTheyLackIt) {
  const std::string dir =
      Tlv(0xA4, names_test::NameDer({{{"2.5.4.3", names_test::kPrintable, TextHex("OCSP")}}}));
  auto desc = [](const std::string &method, const std::string &location) {
    return Tlv(0x30, OidTlv(method) + location);
  };
  const std::string value =
      Tlv(0x30, desc(kOcsp, Uri("ocsp.test/a")) + desc(kOcsp, Uri("HTTP://ocsp.test/b")) +
                    desc("1.3.6.1.5.5.7.48.2", Uri("http://issuer.test/ca.cer")) +
                    desc(kOcsp, Uri("ldap://ocsp.test/c")) + desc(kOcsp, dir));
  auto p = Parse(Ext(kAIA, false, value));
  const auto *aia = static_cast<const ktAuthorityInfoAccess_imp *>(
      p->list.Find(id_pe_authorityInfoAccess)->Imp());
  // This object prints no text of its own; its contents are read through Locations.
  EXPECT_EQ(Printed(*aia, 0), "");
  ktGNs out;
  aia->Locations(id_ad_ocsp, &out);
  KtStream s;
  out.PrintToStream(&s, nullptr, 0);
  EXPECT_STREQ(s.data(),
               "URI: http://ocsp.test/a\n"
               "URI: HTTP://ocsp.test/b\n"
               "URI: http://ldap://ocsp.test/c\n"
               "Error in general name. type = -1\n");
}

TEST_F(CertExtTest, ObjectsPrintTheirFieldsAtTheIndent) {
  // A CA with path length 2. Every printed line carries the indent's tabs.
  ktBasicConstraint_imp ca(1, 2);
  EXPECT_EQ(Printed(ca, 1), "\tis CA\n\t2 levels\n");

  ktASN_ExtKeyUsageSyntax purposes;
  *purposes.Append() = id_kp_timeStamping;
  *purposes.Append() = id_kp_serverAuth;
  *purposes.Append() = id_ms_kp_smartcardLogon;
  ktExtKeyUsage_imp eku(purposes);
  // Purpose order, not list order.
  EXPECT_EQ(Printed(eku, 0), "serverAuth\ntimeStamping\nSmartCard Logon\n");
  EXPECT_EQ(eku.Has(ktEKU_serverAuth), 1);
  EXPECT_EQ(eku.Has(ktEKU_clientAuth), 0);
  // Has takes purpose numbers; 0 and 10 both give 0.
  EXPECT_EQ(eku.Has(0), 0);
  EXPECT_EQ(eku.Has(10), 0);

  // A three-byte key id, no issuer names, and a serial of 258, small enough to print as a plain
  // int.
  qvBinBuf id(std::string("\x01\x02\xAB", 3).data(), 3);
  ktAsnInt short_serial(258);
  ktExtKeyID_imp short_kid(ktExtKeyID_imp::kAuthority, &id, nullptr, &short_serial);
  EXPECT_STREQ(short_kid.Name(), "Authority Key Identifier");
  // Key id bytes print as lower-case two-digit hex, each followed by a space.
  EXPECT_EQ(Printed(short_kid, 1),
            "\tKey Id:\n\t\t01 02 ab \n\t\tAuthority Serial Number:\n\t\tint = 258\n");
  // A five-byte serial prints as "long Int:" followed by its bytes on a line of their own.
  ktAsnInt long_serial;
  const uint8_t octets[] = {1, 2, 3, 4, 5};
  long_serial.SetBytes(octets, 5);
  ktExtKeyID_imp long_kid(ktExtKeyID_imp::kAuthority, nullptr, nullptr, &long_serial);
  EXPECT_EQ(Printed(long_kid, 0), "\tAuthority Serial Number:\nlong Int: \n\t01 02 03 04 05 \n");
}

// ReParse composes |ext| with |composer|, checks the identifier and critical
// flag, and parses the result back with the certificate table.
std::unique_ptr<Parsed> ReParse(ktExtComposer composer, const ktExtension &ext, int critical,
                                const ktAsnOid &oid) {
  // The unique_ptr owns the composed extension. When it is null the test has already failed, and
  // an empty Parsed makes Found return null for the caller.
  std::unique_ptr<ktASN_Extension> composed(composer(&ext, critical));
  EXPECT_NE(composed, nullptr);
  if (composed == nullptr) {
    return std::make_unique<Parsed>();
  }
  EXPECT_TRUE(composed->extnID == oid);
  // The critical field is written whether the flag is 0 or 1.
  EXPECT_NE(composed->critical, nullptr);
  auto p = std::make_unique<Parsed>();
  // A copy goes into exts, so the parsed list does not depend on |composed|, which is freed when
  // this function returns.
  p->exts.AppendCopy(*composed);
  p->unhandled = ktParseExtensions(&p->list, &p->exts, ktCertExtParsers);
  EXPECT_EQ(p->unhandled, nullptr);
  EXPECT_EQ(p->list.IsCritical(oid), critical);
  return p;
}

template <typename T>
const T *Found(const Parsed &p, const ktAsnOid &oid) {
  // Imp is cast to the type the caller maps to |oid|. The result is null when the extension is
  // absent.
  const ktExtension *ext = p.list.Find(oid);
  return ext != nullptr ? static_cast<const T *>(ext->Imp()) : nullptr;
}

TEST_F(CertExtTest, EveryComposerRoundTripsThroughItsParser) {
  {
    SCOPED_TRACE("basic constraints");
    ktExtension ext(new ktBasicConstraint_imp(1, 3));
    auto p = ReParse(ktComposeBasicConstraint, ext, 1, id_ce_basicConstraints);
    const auto *bc = Found<ktBasicConstraint_imp>(*p, id_ce_basicConstraints);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->isCA, 1);
    EXPECT_EQ(bc->pathLen, 3);
    // A non-CA without path length still writes cA FALSE.
    ktExtension leaf(new ktBasicConstraint_imp(0, -1));
    std::unique_ptr<ktASN_Extension> composed(ktComposeBasicConstraint(&leaf, 0));
    ASSERT_NE(composed, nullptr);
    // 30 03 01 01 00 is a SEQUENCE holding only BOOLEAN FALSE and no path length INTEGER.
    EXPECT_EQ(asn_test::ToHex(composed->extnValue.Octets(),
                              static_cast<size_t>(composed->extnValue.Length())),
              "30 03 01 01 00");
  }
  {
    SCOPED_TRACE("key usage");
    ktASN_KeyUsage bits;
    ASSERT_EQ(DecodeHex(bits, "03 02 05 A0"), 0);  // digitalSignature, keyEncipherment
    ktExtension ext(new ktKeyUsage_imp(bits));
    auto p = ReParse(ktComposeKeyUsage, ext, 1, id_ce_keyUsage);
    const auto *ku = Found<ktKeyUsage_imp>(*p, id_ce_keyUsage);
    ASSERT_NE(ku, nullptr);
    EXPECT_EQ(Printed(*ku, 0), "digitalSignature\nkeyEncipherment\n");
  }
  // names holds the http URI and the directory name. The distribution point, alternative name and
  // authority key id cases below build on it; dns and email are added only to a copy.
  ktGNs names;
  const char *uri = "http://crl.test/a.crl";
  ktGN http(ktGN_URI, uri, static_cast<int>(strlen(uri)));
  ktDN dir_dn("CN=CRL Dir,O=Zaric Test,C=DE");
  ktGN dir(&dir_dn);
  ktGN dns(ktGN_DNS, "a.test", 6);
  names.AppendCopy(&http);
  names.AppendCopy(&dir);
  {
    SCOPED_TRACE("CRL distribution points");
    ktExtension ext(new ktExtGN_imp(ktExtGN_CRLdpTitle, names));
    auto p = ReParse(ktComposeCRLdp, ext, 0, id_ce_cRLDistributionPoints);
    const auto *gn = Found<ktExtGN_imp>(*p, id_ce_cRLDistributionPoints);
    ASSERT_NE(gn, nullptr);
    // Both names survive composing and parsing, in their original order.
    EXPECT_EQ(Printed(*gn, 0), "URI: http://crl.test/a.crl\nDN: CN=CRL Dir,O=Zaric Test,C=DE\n");
  }
  {
    SCOPED_TRACE("subject alternative names");
    ktGNs alt(names);
    alt.AppendCopy(&dns);
    ktGN email(ktGN_Email, "ca@a.test", 9);
    alt.AppendCopy(&email);
    ktASN_GeneralName ip_name;
    ktAsnOcts ip_octets;
    // The four octets are the IPv4 address printed below as 10.1.2.3.
    ip_octets.Set("\x0a\x01\x02\x03", 4);
    ip_name.SetIPAddress(ip_octets);
    ktGN ip(&ip_name);
    ASSERT_EQ(ip.Type(), ktGN_IP);
    alt.AppendCopy(&ip);
    ktExtension ext(new ktExtGN_imp(ktExtGN_SubjAltNameTitle, alt));
    auto p = ReParse(ktComposeSubjAltName, ext, 0, id_ce_subjectAltName);
    const auto *gn = Found<ktExtGN_imp>(*p, id_ce_subjectAltName);
    ASSERT_NE(gn, nullptr);
    // The parsed text equals the source object's text, so every name of every kind came back
    // unchanged.
    EXPECT_EQ(Printed(*gn, 0), Printed(*static_cast<const ktExtGN_imp *>(ext.Imp()), 0));
    EXPECT_NE(Printed(*gn, 0).find("Email: ca@a.test\nIP: 10.1.2.3\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("a name of no kind is skipped but walked");
    ktGNs some;
    ktGN bad(3, "x", 1);
    some.AppendCopy(&dns);
    some.AppendCopy(&bad);
    ktExtGN_imp ext(ktExtGN_SubjAltNameTitle, some);
    ktASN_GeneralNames out;
    DebugCapture capture(true);
    // AsnNames returns the 2 names it walked, while out holds only the 1 it could convert. The
    // other is logged as type -1.
    EXPECT_EQ(ext.AsnNames(&out), 2);
    EXPECT_EQ(out.count, 1);
    EXPECT_NE(capture.text().find("ktExtGN_imp::AsnNames: Unsupported ktGNtype: -1"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("extended key usage");
    ktASN_ExtKeyUsageSyntax purposes;
    *purposes.Append() = id_kp_clientAuth;
    *purposes.Append() = id_kp_emailProtection;
    ktExtension ext(new ktExtKeyUsage_imp(purposes));
    auto p = ReParse(ktComposeExtKeyUsage, ext, 0, id_ce_extKeyUsage);
    const auto *eku = Found<ktExtKeyUsage_imp>(*p, id_ce_extKeyUsage);
    ASSERT_NE(eku, nullptr);
    // Purposes print in the order they were given.
    EXPECT_EQ(Printed(*eku, 0), "clientAuth\nemailProtection\n");
  }
  const uint8_t key_id[] = {0x9E, 0x8D, 0xF4, 0x73};
  qvBinBuf id(key_id, sizeof(key_id));
  {
    SCOPED_TRACE("subject key identifier");
    ktExtension ext(new ktExtKeyID_imp(ktExtKeyID_imp::kSubject, &id, nullptr, nullptr));
    auto p = ReParse(ktComposeSubjectKeyIdentifier, ext, 0, id_ce_subjectKeyIdentifier);
    const auto *kid = Found<ktExtKeyID_imp>(*p, id_ce_subjectKeyIdentifier);
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(kid->Kind(), ktExtKeyID_imp::kSubject);
    ASSERT_NE(kid->KeyId(), nullptr);
    // Equal returns 1 when the key id bytes match.
    EXPECT_EQ(kid->KeyId()->Equal(id), 1);
  }
  {
    SCOPED_TRACE("authority key identifier: only the key id is written");
    ktAsnInt serial(7);
    // Issuer names and a serial are supplied, but only the key id is composed, so both read back
    // null.
    ktExtension ext(new ktExtKeyID_imp(ktExtKeyID_imp::kAuthority, &id, &names, &serial));
    auto p = ReParse(ktComposeAuthorityKeyIdentifier, ext, 0, id_ce_authorityKeyIdentifier);
    const auto *kid = Found<ktExtKeyID_imp>(*p, id_ce_authorityKeyIdentifier);
    ASSERT_NE(kid, nullptr);
    ASSERT_NE(kid->KeyId(), nullptr);
    EXPECT_EQ(kid->KeyId()->Equal(id), 1);
    EXPECT_EQ(kid->AuthorityIssuer(), nullptr);
    EXPECT_EQ(kid->AuthoritySerial(), nullptr);
  }
}

TEST_F(CertExtTest, ComposersRefuseOtherKindsAndMissingData) {
  ktExtension bc(new ktBasicConstraint_imp(0, -1));
  ktASN_KeyUsage bits;
  ktExtension ku(new ktKeyUsage_imp(bits));
  ktExtension no_id(new ktExtKeyID_imp(ktExtKeyID_imp::kSubject, nullptr, nullptr, nullptr));
  for (int i = 0; ktExtComposers[i].oid != nullptr; ++i) {
    SCOPED_TRACE(i);
    // Each composer gets an extension of another kind (key usage for the basic-constraints
    // composer, basic constraints for the rest) and also null. Both calls must give null.
    const ktExtension &other = ktExtComposers[i].composer == ktComposeBasicConstraint ? ku : bc;
    EXPECT_EQ(ktExtComposers[i].composer(&other, 0), nullptr);
    EXPECT_EQ(ktExtComposers[i].composer(nullptr, 0), nullptr);
  }
  // A subject key identifier without key id bytes cannot be composed.
  EXPECT_EQ(ktComposeSubjectKeyIdentifier(&no_id, 0), nullptr);
  DebugCapture capture(true);
  // A composer handed the wrong kind logs the name of the kind it received.
  EXPECT_EQ(ktComposeCRLdp(&bc, 0), nullptr);
  EXPECT_NE(capture.text().find("ktComposeCRLdp: wrong extension received Basic Constraint"),
            std::string::npos);
}

}  // namespace
