// Validation parameters and the two texts of every result code.
#include "pki/crl/val_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_util.h"
#include "pki/certs/certs.h"
#include "tests/pki/x509_maker.h"

namespace {

class ValParamsTest : public ::testing::Test {
 protected:
  // The ASN.1 modules are set up once for the whole suite, before any test here builds or parses a
  // certificate.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(ValParamsTest, DefaultsGivenValuesAndCopy) {
  ktValParams *p = ktValParams_New();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ChecksRevocation(), 1);
  // A grace word of -1 is stored as given and means the default: the record still holds -1 while
  // CertStartGrace() reads back 7200.
  EXPECT_EQ(p->Rec().certStartGrace, -1);
  EXPECT_EQ(p->CertStartGrace(), 7200);
  EXPECT_EQ(p->CertEndGrace(), 0);
  EXPECT_EQ(p->CRLStartGrace(), 600);
  EXPECT_EQ(p->CRLEndGrace(), 600);
  EXPECT_EQ(p->CheckThisUpdate(), 1);
  EXPECT_EQ(p->CheckNextUpdate(), 1);

  // Words 0, 6 and 7 are kept as 0 or 1, the others as given.
  ktValParams given(5, 7, 10, 20, 30, 40, 9, 0);
  // Tracing ktValParams(5, 7, 10, 20, 30, 40, 9, 0): word 0 of 5 is stored as crlUse 1 while word
  // 1 keeps forceCrl 7, and word 6 of 9 reads back as 1 while word 7 of 0 stays 0.
  EXPECT_EQ(given.Rec().crlUse, 1);
  EXPECT_EQ(given.Rec().forceCrl, 7);
  EXPECT_EQ(given.CertStartGrace(), 10);
  EXPECT_EQ(given.CRLEndGrace(), 40);
  EXPECT_EQ(given.CheckThisUpdate(), 1);
  EXPECT_EQ(given.CheckNextUpdate(), 0);
  // Revocation is checked when either word 0 or word 1 is nonzero, so (0, 1) gives 1 and only (0,
  // 0) gives 0.
  EXPECT_EQ(ktValParams(0, 1, -1, -1, -1, -1, 1, 1).ChecksRevocation(), 1);
  EXPECT_EQ(ktValParams(0, 0, -1, -1, -1, -1, 1, 1).ChecksRevocation(), 0);

  // The copy brings every word of |given| into |p|, the raw record included, so the start grace of
  // 30 and the next-update flag of 0 arrive there.
  ktValParams_Copy(p, &given);
  EXPECT_EQ(p->Rec().crlStartGrace, 30);
  EXPECT_EQ(p->CheckNextUpdate(), 0);
  // The setters keep the same rules as the constructor: a grace of -1 falls back to the default
  // 7200, and a flag of 3 is stored as 1.
  p->SetCertStartGrace(-1);
  p->SetCheckThisUpdate(0);
  p->SetCheckNextUpdate(3);
  EXPECT_EQ(p->CertStartGrace(), 7200);
  EXPECT_EQ(p->CheckThisUpdate(), 0);
  EXPECT_EQ(p->CheckNextUpdate(), 1);
  ktValParams_Free(p);
  // Freeing a null pointer is expected to do nothing.
  ktValParams_Free(nullptr);
}

// One table over every code: its table text, and its detailed text with
// and without the failing certificate. With the certificate the subject DN
// text follows the detailed text.
TEST_F(ValParamsTest, EveryCodeBothTexts) {
  // These times become the certificate's notBefore and notAfter, and ktCtime_no_nl renders them
  // for the -999 and -998 texts.
  const time_t kBefore = 1700000000;
  const time_t kAfter = 1800000000;
  ktCerts chain;
  std::vector<uint8_t> der =
      x509_maker::MakeCert({"Leaf",
                            "Issuing CA",
                            {0x01, 0x02},
                            kBefore,
                            kAfter,
                            // policyConstraints is parsed by nobody: a critical one is unhandled.
                            {{"policyConstraints", "critical,requireExplicitPolicy:0"}}});
  chain.Append(new ktCert(der.data(), static_cast<int>(der.size())));
  // The rows below read the subject and issuer of this certificate, so a certificate that failed
  // to parse stops the test here.
  ASSERT_EQ(chain.Get(0)->IsOK(), 1);
  // The subject DN is appended to every text given with the certificate; the issuer DN fills only
  // the -996 text.
  const std::string dn = chain.Get(0)->Subject()->GetString();
  const std::string issuer = chain.Get(0)->Issuer()->GetString();
  char when[64];
  ktCtime_no_nl(kBefore, when);
  const std::string before = when;
  ktCtime_no_nl(kAfter, when);
  const std::string after = when;
  const std::string path995 =
      "The certificate's path length constraint has been exceeded. Please contact your "
      "administrator for an updated certificate (err -995)";
  const std::string crl985 =
      "CRL is not yet valid. Make sure that the time, daylight saving time and date on your "
      "machine are well configured.";
  const std::string crl984 =
      "CRL has expired. Make sure that:\n- The time, daylight saving time and date on your "
      "machine are well configured.\n- The CA has issued and published a valid CRL.";

  struct Row {
    int code;
    const char *table;
    std::string alone;      // no certificate
    std::string with_cert;  // before the DN suffix; empty: the same as |alone|
  };
  const std::string kGeneral = "validation general error";
  // A code with no detailed text of its own gives its number in the text, for example -988 gives
  // "Unknown problem. rc = -988 ".
  auto unknown = [](int code) { return "Unknown problem. rc = " + std::to_string(code) + " "; };
  const Row rows[] = {
      {0, "validate certifcate OK", unknown(0), ""},
      {-1, "validate certificate async", unknown(-1), ""},
      {-1000, "validate bad input", "Internal error when handling certificate. ", ""},
      {-999, "The certificate is not valid yet", "Certificate is not yet valid. ",
       "Certificate will be valid only from " + before + ". "},
      {-998, "Certificate expired", "Certificate has expired. ",
       "Certificate has expired in " + after + ". "},
      {-997, "Unhandled critical extension", "Certificate contains an unkown critical extension. ",
       "Certificate contains an unkown critical extension - 2.5.29.36. "},
      {-996, "Certificate issuer is not a CA", "Issuer in not a CA. ",
       "Issuer " + issuer + " is not a CA. "},
      {-995, path995.c_str(), path995, ""},
      {-994, "Certificate chain is inconsistent ", "Certificate chain is inconsistent. ", ""},
      {-993, "Bad certificate signature", "Certificate is badly signed. ", ""},
      {-992, "Wrong certificate key usage", "Certificate does not contain the required key usage. ",
       ""},
      {-991, "Certificate revoked", "Certificate is revoked. ", ""},
      {-990, "No Valid CRL.", "No Valid CRL.", ""},
      {-989, "Validation timeout", "Validation timed out.", ""},
      {-988, "CA blocking error", unknown(-988), ""},
      {-987, "Certificate name constraints failed", "Name constraints checking failed.", ""},
      {-986, "Could not retrieve CRL.", "Could not retrieve CRL.", ""},
      {-985, crl985.c_str(), crl985, ""},
      {-984, crl984.c_str(), crl984, ""},
      {-983, nullptr, "Decoding reply failed.", ""},
      {-982, nullptr,
       "Problems connecting to the OCSP server. Make sure the server is up and running.", ""},
      {-981, nullptr, "OCSP responder returned a 'malformed request' status reply.", ""},
      {-980, nullptr, "The OCSP responder returned an 'internal error' status reply.", ""},
      {-979, nullptr, "OCSP responder returned a 'try later' status reply.", ""},
      {-978, nullptr, "OCSP responder returned a 'signature required' status reply.", ""},
      {-977, nullptr, "OCSP responder returned an 'unauthorized' status reply.", ""},
      {-976, nullptr, unknown(-976), ""},
      {-975, nullptr, "The status of the checked certificate is unknown.", ""},
      {-974, nullptr, "No URL to address the OCSP request to.", ""},
      {-973, nullptr, "Failed to process the OCSP response.", ""},
      {-972, nullptr, "OCSP response is missing the responder's certificate.", ""},
      {-971, nullptr, "OCSP response time obsolete. Response considered unreliable.", ""},
      {-970, nullptr, "Internal Error.", ""},
      {-969, nullptr, "Filed to post an OCSP request to the OCSP responder.", ""},
      {-968, nullptr, "Failed to encode data.", ""},
      {-967, nullptr, unknown(-967), ""},
      {-966, nullptr, unknown(-966), ""},
      {-1001, nullptr, unknown(-1001), ""},
      {1, nullptr, unknown(1), ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(ktValidationErrorText(row.code),
              std::string(row.table != nullptr ? row.table : kGeneral.c_str()));
    char buf[1024];
    // The detailed text is written into |buf| and the same pointer is returned.
    EXPECT_EQ(ktValidationText(nullptr, row.code, 0, buf, sizeof(buf)), buf);
    EXPECT_EQ(std::string(buf), row.alone);
    // An index outside the chain has no certificate either.
    ktValidationText(&chain, row.code, 1, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), row.alone);
    // With the certificate at index 0, the text is |with_cert|, or |alone| when that is empty,
    // followed by the subject DN.
    ktValidationText(&chain, row.code, 0, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), (row.with_cert.empty() ? row.alone : row.with_cert) + dn);
  }
}

// Cutting: the detailed text is cut to the buffer; the DN text follows only
// when room is left, cut too.
TEST_F(ValParamsTest, TextIsCutToTheBuffer) {
  ktCerts chain;
  std::vector<uint8_t> der =
      x509_maker::MakeCert({"Leaf", "Issuing CA", {0x05}, 1700000000, 1800000000, {}});
  chain.Append(new ktCert(der.data(), static_cast<int>(der.size())));
  // The text is 24 characters long, which is why the row sizes 25 and 27 mark the point where the
  // DN starts.
  const std::string text = "Certificate is revoked. ";
  const std::string dn = chain.Get(0)->Subject()->GetString();
  struct Row {
    const char *name;
    int size;
    std::string want;
  } rows[] = {
      {"one byte holds the end only", 1, ""},
      {"detailed text cut", 12, text.substr(0, 11)},
      {"detailed text fills it, no DN", static_cast<int>(text.size()) + 1, text},
      {"room for two DN characters", static_cast<int>(text.size()) + 3, text + dn.substr(0, 2)},
      {"everything", 512, text + dn},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer is 8 bytes longer than the size that is passed and is filled with 'x', so a write
    // at or past |row.size| shows up in the check below.
    std::vector<char> buf(static_cast<size_t>(row.size) + 8, 'x');
    // Tracing size 27: the 24-character text, then 2 DN characters, then the terminator fill all
    // 27 bytes. Tracing size 12: 11 characters and the terminator.
    ASSERT_EQ(ktValidationText(&chain, kValRevoked, 0, buf.data(), row.size), buf.data());
    EXPECT_EQ(std::string(buf.data()), row.want);
    EXPECT_EQ(buf[static_cast<size_t>(row.size)], 'x');  // nothing written past the size
  }
  char one[4] = "abc";
  // A size of 0 leaves no room even for the terminator, so nullptr is returned and the buffer
  // keeps "abc".
  EXPECT_EQ(ktValidationText(&chain, kValRevoked, 0, one, 0), nullptr);
  EXPECT_STREQ(one, "abc");
  EXPECT_EQ(ktValidationText(&chain, kValRevoked, 0, nullptr, 10), nullptr);
}

// The issuer DN in the -996 text is cut at 255 characters.
TEST_F(ValParamsTest, IssuerTextCutAt255) {
  ktCerts chain;
  const std::string part(60, 'q');
  // There are five runs of 60 'q' joined by four slashes, 304 characters in all. The assertion
  // below makes sure the rendered issuer is still longer than 255.
  const std::string long_issuer = part + "/" + part + "/" + part + "/" + part + "/" + part;
  std::vector<uint8_t> der =
      x509_maker::MakeCert({"Leaf", long_issuer, {0x05}, 1700000000, 1800000000, {}});
  chain.Append(new ktCert(der.data(), static_cast<int>(der.size())));
  const std::string issuer = chain.Get(0)->Issuer()->GetString();
  ASSERT_GT(issuer.size(), 255u);
  const std::string dn = chain.Get(0)->Subject()->GetString();
  char buf[1024];
  ktValidationText(&chain, kValIssuerNotCA, 0, buf, sizeof(buf));
  // Only the issuer inside the -996 text is cut. The subject DN that follows it is appended in
  // full.
  EXPECT_EQ(std::string(buf), "Issuer " + issuer.substr(0, 255) + " is not a CA. " + dn);
}

}  // namespace
