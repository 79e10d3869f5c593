// CRL objects: the revoked-serials table, the CRL extensions with the
// issuing distribution point, the match against a certificate, printing and
// composing the issuing distribution point.
#include "pki/crl/crl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_util.h"
#include "platform/containers/kt_stream.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/x509_maker.h"

namespace {

using asn_test::DebugCapture;
using x509_maker::CertPlan;
using x509_maker::CrlPlan;
using x509_maker::Ext;
using x509_maker::MakeCert;
using x509_maker::MakeCrl;

// Shared validity window for every CRL and certificate made here; kNext is kThis plus 86400
// seconds, so nextUpdate falls one day after thisUpdate.
constexpr time_t kThis = 1700000000;
constexpr time_t kNext = 1700086400;

// One deleter serves both smart-pointer aliases, so ktCRL and ktCert pointers must both convert to
// ktSigned* and are released through ktFreePKobj.
struct CrlDeleter {
  void operator()(ktSigned *h) const { ktFreePKobj(h); }
};
using CrlPtr = std::unique_ptr<ktCRL, CrlDeleter>;
using CertPtr = std::unique_ptr<ktCert, CrlDeleter>;

// The object is returned even when the bytes fail to decode, so each caller checks IsOK before
// relying on it.
CrlPtr Crl(const std::vector<uint8_t> &der) {
  return CrlPtr(new ktCRL(der.data(), static_cast<int>(der.size())));
}

// Every CRL from this helper is issued by "Issuing CA", the same default issuer that Cert uses, so
// issuer names match unless a row picks another issuer.
CrlPtr Crl(const std::vector<Ext> &exts, const std::vector<x509_maker::Revoked> &revoked = {}) {
  return Crl(MakeCrl({"Issuing CA", kThis, kNext, revoked, exts}));
}

// The certificate's validity reuses the CRL window, so checks against a CRL made here differ only
// in issuer, serial and extensions.
CertPtr Cert(const std::vector<uint8_t> &serial, const std::string &issuer = "Issuing CA",
             const std::vector<Ext> &exts = {}) {
  std::vector<uint8_t> der = MakeCert({"Leaf", issuer, serial, kThis, kNext, exts});
  return CertPtr(new ktCert(der.data(), static_cast<int>(der.size())));
}

class CrlTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the ASN.1 modules are registered before any CRL or
  // certificate is decoded.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// The table holds serials by their encoding: a long serial and a short one
// with the same leading bytes never meet, and a revocation time of 0 still
// revokes.
TEST_F(CrlTest, RevokedSerials) {
  // long20 and long20_other share their first 19 bytes and differ only in the last one (0x11
  // against 0x12), so a lookup that compared fewer bytes would mistake one for the other.
  std::vector<uint8_t> long20(20, 0x11);
  std::vector<uint8_t> long20_other = long20;
  long20_other[19] = 0x12;
  // Three entries: serial 07, the 20-byte serial, and 00 2A with a revocation time of 0; the row
  // "revoked at time 0" looks the last one up with serial 2A.
  CrlPtr crl = Crl({}, {{{0x07}, 1690000000}, {long20, 1690000100}, {{0x00, 0x2A}, 0}});
  ASSERT_EQ(crl->IsOK(), 1);
  EXPECT_EQ(crl->RevokedCount(), 3);
  // Comparing with a certificate's issuer text shows that the CRL and certificate helpers produce
  // the same issuer name.
  EXPECT_EQ(std::string(crl->Issuer()->GetString()),
            std::string(Cert({0x01})->Issuer()->GetString()));
  EXPECT_EQ(crl->ThisUpdate(), kThis);
  EXPECT_EQ(crl->NextUpdate(), kNext);

  struct Row {
    const char *name;
    std::vector<uint8_t> serial;
    int revoked;
    time_t when;
  } rows[] = {
      {"short serial", {0x07}, 1, 1690000000},
      {"20-byte serial", long20, 1, 1690000100},
      {"revoked at time 0", {0x2A}, 1, 0},
      {"20-byte serial, last byte differs", long20_other, 0, 0},
      {"2-byte prefix of the 20-byte serial", {0x11, 0x11}, 0, 0},
      {"absent short serial", {0x08}, 0, 0},
  };
  // For each row, IsRevoked and RevocationTime must agree: a found entry gives 1 and its time, an
  // absent one gives 0 and a null pointer.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CertPtr cert = Cert(row.serial);
    ASSERT_EQ(cert->IsOK(), 1);
    EXPECT_EQ(crl->IsRevoked(cert.get()), row.revoked);
    // The lookup takes the serial straight from the parsed certificate, so it sees the serial
    // exactly as the certificate encodes it.
    const time_t *when = crl->RevocationTime(cert->Cert()->serial);
    ASSERT_EQ(when != nullptr, row.revoked == 1);
    if (when != nullptr) {
      EXPECT_EQ(*when, row.when);
    }
  }

  // No entries, no next update: nothing is revoked.
  CrlPtr empty = Crl(MakeCrl({"Issuing CA", kThis, -1, {}, {}}));
  // A nextUpdate of -1 given to MakeCrl builds a CRL with no nextUpdate, which NextUpdate also
  // reports as -1.
  ASSERT_EQ(empty->IsOK(), 1);
  EXPECT_EQ(empty->RevokedCount(), 0);
  EXPECT_EQ(empty->NextUpdate(), -1);
  EXPECT_EQ(empty->IsRevoked(Cert({0x07}).get()), 0);
  // The serial is built directly as an integer here, with no certificate behind it.
  EXPECT_EQ(empty->RevocationTime(ktAsnInt(7)), nullptr);
}

TEST_F(CrlTest, BadBytesGiveAnObjectThatIsNotOK) {
  // A valid CRL listing serial 07; the rows below empty it, cut it, pad it or swap it for a
  // certificate.
  std::vector<uint8_t> der = MakeCrl({"Issuing CA", kThis, kNext, {{{0x07}, 1}}, {}});
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *error;
  } rows[] = {
      {"empty", {}, "Empty data"},
      {"cut short", std::vector<uint8_t>(der.begin(), der.end() - 1), "Error Decoding"},
      {"trailing byte",
       [&] {
         // A copy of the valid CRL with one zero byte appended; the CRL decodes but leaves a
         // trailing byte, which must still be reported as "Error Decoding".
         auto d = der;
         d.push_back(0);
         return d;
       }(),
       "Error Decoding"},
      {"a certificate", MakeCert({"Leaf", "CA", {1}, kThis, kNext, {}}), "Error Decoding"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // An empty row passes nullptr instead of the vector's data pointer; that is the case expected
    // to report "Empty data".
    ktCRL crl(row.bytes.empty() ? nullptr : row.bytes.data(), static_cast<int>(row.bytes.size()));
    EXPECT_EQ(crl.IsOK(), 0);
    EXPECT_STREQ(crl.ErrorText(), row.error);
    // An object that failed to decode revokes nothing, even serial 07, which the intact bytes
    // list.
    EXPECT_EQ(crl.IsRevoked(Cert({0x07}).get()), 0);
    DeleteImp(&crl);
  }
}

// The CRL extensions: what becomes an unhandled critical extension and what
// the issuing distribution point gives.
TEST_F(CrlTest, ExtensionsAndIssuingDistributionPoint) {
  struct Row {
    const char *name;
    std::vector<Ext> exts;
    // The dotted OID expected in unhandledCritical, or NULL when none is expected.
    const char *unhandled;  // NULL: none
    bool has_idp;
    // Expected IDPKind: 0 for all certificates, 1 for only CA, 2 for only users; the rows show
    // that setting both flags gives 2.
    int kind;
    // Expected number of names, checked only when has_idp is true.
    int names;
  } rows[] = {
      {"no extensions", {}, nullptr, false, 0, 0},
      {"CRL number and key id are ignored",
       {{"2.5.29.20", "DER:020105"}, {"2.5.29.35", "DER:3000"}},
       nullptr,
       false,
       0,
       0},
      {"critical delta CRL indicator",
       {{"2.5.29.27", "critical,DER:020101"}},
       "2.5.29.27",
       false,
       0,
       0},
      {"critical 2.5.29.26 is known", {{"2.5.29.26", "critical,DER:0500"}}, nullptr, false, 0, 0},
      {"unknown non-critical", {{"1.3.6.1.4.1.99999.1", "DER:0500"}}, nullptr, false, 0, 0},
      {"only users with a name",
       {{"issuingDistributionPoint", "critical,fullname:URI:http://crl.test/a.crl,onlyuser:TRUE"}},
       nullptr,
       true,
       2,
       1},
      {"only CA", {{"issuingDistributionPoint", "critical,onlyCA:TRUE"}}, nullptr, true, 1, 0},
      {"both: users wins",
       {{"issuingDistributionPoint", "critical,onlyuser:TRUE,onlyCA:TRUE"}},
       nullptr,
       true,
       2,
       0},
      {"critical only some reasons",
       {{"issuingDistributionPoint", "critical,onlysomereasons:keyCompromise"}},
       "2.5.29.28",
       false,
       0,
       0},
      {"critical indirect",
       {{"issuingDistributionPoint", "critical,indirectCRL:TRUE"}},
       "2.5.29.28",
       false,
       0,
       0},
      {"non-critical only some reasons",
       {{"issuingDistributionPoint",
         "fullname:URI:http://crl.test/a.crl,"
         "onlysomereasons:keyCompromise"}},
       nullptr,
       true,
       0,
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CrlPtr crl = Crl(row.exts);
    ASSERT_EQ(crl->IsOK(), 1);
    ktCRL_imp *imp = crl->CRL();
    if (row.unhandled == nullptr) {
      EXPECT_EQ(imp->unhandledCritical, nullptr);
    } else {
      ASSERT_NE(imp->unhandledCritical, nullptr);
      // AsnOid2ktString writes the dotted text into oid and returns it, so the row's OID can be
      // compared as a string.
      qvString oid;
      EXPECT_STREQ(AsnOid2ktString(oid, *imp->unhandledCritical).c_str(), row.unhandled);
    }
    // IDPNames is non-null only when the issuing distribution point was understood, so Count is
    // read only in that case.
    EXPECT_EQ(crl->IDPNames() != nullptr, row.has_idp);
    EXPECT_EQ(crl->IDPKind(), row.kind);
    if (row.has_idp) {
      EXPECT_EQ(crl->IDPNames()->Count(), row.names);
    }
  }
}

// Which certificates a CRL covers. The partial row is the mended one: a
// non-critical point restricted to some reasons covers no certificate,
// since its issuer's other revocations are not on it.
TEST_F(CrlTest, DistPointMatches) {
  // kDp and kNamedIdp name the same URI and kOtherDp names a different one, so the named-point
  // rows test both a match and a mismatch.
  const Ext kDp = {"crlDistributionPoints", "URI:http://crl.test/a.crl"};
  const Ext kOtherDp = {"crlDistributionPoints", "URI:http://crl.test/b.crl"};
  const Ext kNamedIdp = {"issuingDistributionPoint", "critical,fullname:URI:http://crl.test/a.crl"};
  struct Row {
    const char *name;
    std::vector<Ext> crl_exts;
    std::string cert_issuer;
    std::vector<Ext> cert_exts;
    int is_ca;
    int want;
    // A substring the refusal must write to the debug output; NULL skips the check, even when want
    // is 0.
    const char *log;  // a line the refusal writes, or NULL
  } rows[] = {
      {"plain CRL, leaf", {}, "Issuing CA", {}, 0, 1, nullptr},
      {"plain CRL, CA", {}, "Issuing CA", {}, 1, 1, nullptr},
      {"another issuer", {}, "Other CA", {}, 0, 0, "ktCRL::DistPointMatches: names doesn't match"},
      {"ARL, leaf",
       {{"issuingDistributionPoint", "critical,onlyCA:TRUE"}},
       "Issuing CA",
       {},
       0,
       0,
       "ktCRL::DistPointMatches CRL is ARL but certificate not CA"},
      {"ARL, CA",
       {{"issuingDistributionPoint", "critical,onlyCA:TRUE"}},
       "Issuing CA",
       {},
       1,
       1,
       nullptr},
      {"users only, CA",
       {{"issuingDistributionPoint", "critical,onlyuser:TRUE"}},
       "Issuing CA",
       {},
       1,
       0,
       "ktCRL::DistPointMatches CRL doesnot contains CAs"},
      {"users only, leaf",
       {{"issuingDistributionPoint", "critical,onlyuser:TRUE"}},
       "Issuing CA",
       {},
       0,
       1,
       nullptr},
      {"named point, certificate without points", {kNamedIdp}, "Issuing CA", {}, 0, 0, nullptr},
      {"named point, same name", {kNamedIdp}, "Issuing CA", {kDp}, 0, 1, nullptr},
      {"named point, other name", {kNamedIdp}, "Issuing CA", {kOtherDp}, 0, 0, nullptr},
      {"non-critical partial point covers nothing",
       {{"issuingDistributionPoint",
         "fullname:URI:http://crl.test/a.crl,onlysomereasons:keyCompromise"}},
       "Issuing CA",
       {kDp},
       0,
       0,
       "ktParseIssuingDP: unsupported options"},
      // The point named relative to the issuer (CN=a), which openssl's
      // configuration syntax cannot write without a section.
      {"non-critical relative name covers nothing",
       {{"2.5.29.28", "DER:300EA00CA10A300806035504030C0161"}},
       "Issuing CA",
       {},
       0,
       0,
       "ktParseIssuingDP: unsupported options"},
      {"non-critical indirect point covers nothing",
       {{"issuingDistributionPoint", "indirectCRL:TRUE"}},
       "Issuing CA",
       {},
       0,
       0,
       "ktParseIssuingDP: unsupported options"},
      // A value that is not an issuing distribution point at all.
      {"non-critical point that does not decode covers nothing",
       {{"2.5.29.28", "DER:0201FF"}},
       "Issuing CA",
       {},
       0,
       0,
       "ktParseIssuingDP: unsupported options"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Captures debug text for this row only, so each expected refusal line is searched among that
    // row's messages alone.
    DebugCapture debug(true);
    CrlPtr crl = Crl(row.crl_exts);
    CertPtr cert = Cert({0x09}, row.cert_issuer, row.cert_exts);
    ASSERT_EQ(cert->IsOK(), 1);
    // is_ca tells DistPointMatches whether to treat the certificate as a CA; with onlyCA a leaf is
    // refused, and with onlyuser a CA is refused.
    EXPECT_EQ(crl->DistPointMatches(cert.get(), row.is_ca), row.want);
    if (row.log != nullptr) {
      EXPECT_NE(debug.text().find(row.log), std::string::npos) << debug.text();
    }
  }
}

TEST_F(CrlTest, Printing) {
  CrlPtr crl =
      Crl({{"issuingDistributionPoint", "critical,fullname:URI:http://crl.test/a.crl,onlyCA:TRUE"},
           {"2.5.29.27", "critical,DER:020101"}},
          {{{0x2A}, 1690000000}});
  ASSERT_EQ(crl->IsOK(), 1);
  // The order matters: this_line and next_line copy the text out of when before it is overwritten,
  // and when ends up holding the revocation time used by level 3.
  char when[64];
  ktCtime_no_nl(kThis, when);
  const std::string this_line = std::string("\tThis update: ") + when + " Local Time\n";
  ktCtime_no_nl(kNext, when);
  const std::string next_line = std::string("\tNext update: ") + when + " Local Time\n";
  ktCtime_no_nl(1690000000, when);
  // Issuer text comes from the parsed CRL, so the expectation does not depend on how the name is
  // formatted.
  const std::string issuer = std::string("\tIssuer: ") + crl->Issuer()->GetString() + "\n";
  // The IDP names are rendered on their own at indent 3 and spliced into the expected text, so
  // this test does not fix how a name prints.
  KtStream idp;
  crl->IDPNames()->PrintToStream(&idp, nullptr, 3);
  // Level 1 prints issuer and dates, level 2 puts the unhandled critical line first and adds the
  // extensions, and level 3 adds the revoked entries, where serial 2A prints as #42.
  struct Row {
    int level;
    std::string want;
  } rows[] = {
      {1, issuer + this_line + next_line},
      {2, "\tUnhandled critical extension 2.5.29.27\n" + issuer + this_line + next_line +
              "\tExtensions:\n\t\tIssuing distribution points (Critical):\n\t\t\tIs ARL\n" +
              idp.data()},
      {3, "\tUnhandled critical extension 2.5.29.27\n" + issuer + this_line + next_line +
              "\tExtensions:\n\t\tIssuing distribution points (Critical):\n\t\t\tIs ARL\n" +
              idp.data() + "\tCertificate #42\n\t\tRevoked at " + when + " Local Time\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.level);
    KtStream s;
    crl->PrintToStream(&s, row.level, 1);
    EXPECT_EQ(std::string(s.data()), row.want);
  }
  // ktCRLs_Herror writes a count line with the given tag and then each CRL; a null list with a
  // null tag still writes "0 X509 CRLs".
  DebugCapture debug(true);
  ktPKObjects list;
  list.Add(crl.get());
  ktCRLs_Herror(&list, "peer", 1);
  ktCRLs_Herror(nullptr, nullptr, 1);
  EXPECT_NE(debug.text().find("peer: 1 X509 CRLs"), std::string::npos) << debug.text();
  EXPECT_NE(debug.text().find("This update: "), std::string::npos);
  EXPECT_NE(debug.text().find("0 X509 CRLs"), std::string::npos);
}

// The composer writes what the parser reads back; a point without names
// carries no distributionPoint, since a fullName holds at least one name. A
// point whose names cannot be written (its CRL would cover everything) and
// one that restricts nothing (an empty extension) are refused, as is another
// object.
TEST_F(CrlTest, ComposeIssuingDP) {
  const ktGN uri(ktGN_URI, "http://crl.test/a.crl", 21);
  const ktGN dns(ktGN_DNS, "crl.test", 8);
  struct Row {
    const char *name;
    int kind;
    const ktGN *gn;     // NULL: no name
    // Hex of the composed extension value, checked only for the rows without names so their exact
    // bytes are fixed.
    const char *value;  // the extnValue's hex; NULL: not checked
    // Expected name count after parsing back, or -1 when the composer must return null.
    int names;          // read back; -1: refused
  } rows[] = {
      {"all certificates with a URI", 0, &uri, nullptr, 1},
      {"only CA with a URI", 1, &uri, nullptr, 1},
      {"only users with a URI", 2, &uri, nullptr, 1},
      {"all certificates without names", 0, nullptr, nullptr, -1},
      {"only CA without names", 1, nullptr, "30 03 82 01 FF", 0},
      {"only users without names", 2, nullptr, "30 03 81 01 FF", 0},
      {"only a name it cannot write", 0, &dns, nullptr, -1},
      {"only users, only a name it cannot write", 2, &dns, nullptr, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktGNs names;
    if (row.gn != nullptr) {
      names.AppendCopy(row.gn);
    }
    // The IDP under test is built from the row's kind and names; rows without a name pass an empty
    // names list.
    ktExtension ext(new ktIssuingDP_imp(row.kind, names));
    std::unique_ptr<ktASN_Extension> out(ktComposeIssuingDP(&ext, 1));
    if (row.names < 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    if (row.value != nullptr) {
      EXPECT_EQ(
          asn_test::ToHex(out->extnValue.Octets(), static_cast<size_t>(out->extnValue.Length())),
          row.value);
    }
    // The parser must read back each composed value and set understood to 1, showing it keeps
    // nothing it would refuse.
    int understood = 0;
    std::unique_ptr<ktExtension> back(ktParseIssuingDP(out.get(), &understood));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(understood, 1);
    // The cast relies on ktParseIssuingDP returning an IDP implementation, which the composer's
    // output must produce.
    const auto *idp = static_cast<const ktIssuingDP_imp *>(back->Imp());
    EXPECT_EQ(idp->kind, row.kind);
    ASSERT_EQ(idp->names.Count(), row.names);
    if (row.names > 0) {
      // Only URI rows reach here with names, so the single name read back must equal uri.
      EXPECT_EQ(*idp->names.Get(0) == uri, 1);
    }
  }
  DebugCapture debug(true);
  // Composing from an extension of another type is refused, and the log names the type it
  // received.
  ktExtension other(new ktBasicConstraint_imp(1, 0));
  EXPECT_EQ(ktComposeIssuingDP(&other, 0), nullptr);
  EXPECT_NE(debug.text().find("ktComposeIssuingDP: wrong extension received Basic Constraint"),
            std::string::npos);
  // A null extension is refused too and logged as an invalid extension.
  EXPECT_EQ(ktComposeIssuingDP(nullptr, 0), nullptr);
  EXPECT_NE(debug.text().find("ktComposeIssuingDP: wrong extension received (invalid extension)"),
            std::string::npos);
}

}  // namespace
