// End to end through the generated classes: every certificate of the
// system's bundle (DER as stored; the PEM armour is undone by OpenSSL) and
// every fixture that tests/asn1/modules/make_fixtures.sh makes decodes into
// its class, re-encodes byte for byte with DER sorting and prints. Each
// extension value whose type has a class decodes with it and comes back
// byte for byte. Also: the Print layout of one committed certificate, and a
// self-nesting algorithm identifier that must fail without exhausting the
// stack.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_bundle.h"

namespace {

using asn_test::Der;
using asn_test::Header;
using asn_test::PrintResult;
using asn_test::ReadFile;
using asn_test::ReadText;
using asn_test::RoundTrip;
namespace fs = std::filesystem;

// Fixtures: file name -> octets, read once per test process from the
// directory that CTest's setup test fills once per run.
const std::map<std::string, Der> &Fixtures() {
  static const std::map<std::string, Der> *fixtures = [] {
    auto *m = new std::map<std::string, Der>;
    std::error_code ec;
    if (!fs::is_directory(ZARIC_CERT_FIXTURES_DIR, ec)) {
      ADD_FAILURE() << "no fixtures in " << ZARIC_CERT_FIXTURES_DIR
                    << " (made by the setup test asn1_cert_fixtures_setup: run through ctest)";
      return m;
    }
    for (const auto &entry : fs::directory_iterator(ZARIC_CERT_FIXTURES_DIR)) {
      (*m)[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return m;
  }();
  return *fixtures;
}

bool StartsWith(const std::string &s, const char *prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Certificates: the bundle's, or the fixtures' when the bundle is absent.
std::vector<Der> BundleCertificates() {
  std::vector<Der> certs = asn_test::ReadBundleCertificates();
  if (certs.empty()) {
    for (const auto &[name, der] : Fixtures()) {
      if (StartsWith(name, "cert_")) {
        certs.push_back(der);
      }
    }
  }
  return certs;
}

// The element that the outer SEQUENCE of |der| starts with: the raw
// to-be-signed octets of a signed structure.
Der FirstInner(const Der &der) {
  ktAsnReadBuf b(der.data(), static_cast<int>(der.size()));
  int n = 0;
  if (BDecTag(b, &n) != 0x30 || BDecLen(b, &n) < 0) {
    return {};
  }
  int length = asnLen(b, 0);
  if (length < 0) {
    return {};
  }
  return Der(der.begin() + n, der.begin() + n + length);
}

// The signed wrapper holds the to-be-signed element raw and writes the whole
// structure back unchanged.
void SignedRoundTrip(const Der &der) {
  ktASN_Signed s;
  RoundTrip(s, der);
  ASSERT_NE(s.tbs.Value(), nullptr);
  auto *raw = dynamic_cast<ktAsnRawAny *>(s.tbs.Value());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(Der(raw->Octets(), raw->Octets() + raw->Length()), FirstInner(der));
}

// Extension values: which class decodes which identifier.
using Factory = ktAsnType *(*)();
template <typename T>
ktAsnType *Make() {
  return new T;
}

struct ExtensionClass {
  const ktAsnOid *id;
  const char *name;
  Factory make;
};

std::vector<ExtensionClass> ExtensionClasses() {
  return {
      {&id_ce_authorityKeyIdentifier, "ktASN_AuthorityKeyIdentifier",
       Make<ktASN_AuthorityKeyIdentifier>},
      {&id_ce_keyUsage, "ktASN_KeyUsage", Make<ktASN_KeyUsage>},
      {&id_ce_subjectAltName, "ktASN_GeneralNames", Make<ktASN_GeneralNames>},
      {&id_ce_issuerAltName, "ktASN_GeneralNames", Make<ktASN_GeneralNames>},
      {&id_ce_basicConstraints, "ktASN_BasicConstraints", Make<ktASN_BasicConstraints>},
      {&id_ce_cRLDistributionPoints, "ktASN_CRLDistPointsSyntax", Make<ktASN_CRLDistPointsSyntax>},
      {&id_ce_extKeyUsage, "ktASN_ExtKeyUsageSyntax", Make<ktASN_ExtKeyUsageSyntax>},
      {&id_pe_authorityInfoAccess, "ktASN_AuthorityInfoAccessSyntax",
       Make<ktASN_AuthorityInfoAccessSyntax>},
      {&id_ce_issuingDistributionPoint, "ktASN_IssuingDistributionPoint",
       Make<ktASN_IssuingDistributionPoint>},
      {&id_ce_cRLReasons, "ktASN_CRLReason", Make<ktASN_CRLReason>},
      {&id_ce_certificateIssuer, "ktASN_GeneralNames", Make<ktASN_GeneralNames>},
  };
}

// CheckExtensions decodes every value of |exts| that has a class and counts
// the classes met in |seen|.
void CheckExtensions(const ktASN_Extensions *exts, std::map<std::string, int> *seen) {
  if (exts == nullptr) {
    return;
  }
  static const std::vector<ExtensionClass> classes = ExtensionClasses();
  for (auto *node = exts->first; node != nullptr; node = node->next) {
    const ktASN_Extension &ext = *node->elmt;
    for (const ExtensionClass &c : classes) {
      if (ext.extnID == *c.id) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ktAsnType> value(c.make());
        Der der(ext.extnValue.Octets(), ext.extnValue.Octets() + ext.extnValue.Length());
        RoundTrip(*value, der);
        ++(*seen)[c.name];
      }
    }
  }
}

void CheckCertificate(const Der &der, std::map<std::string, int> *seen) {
  ktASN_Certificate cert;
  RoundTrip(cert, der);
  SignedRoundTrip(der);
  if (cert.tbsCertificate != nullptr) {
    CheckExtensions(cert.tbsCertificate->extensions, seen);
  }
}

void CheckCrl(const Der &der, std::map<std::string, int> *seen) {
  ktASN_CertificateList crl;
  RoundTrip(crl, der);
  SignedRoundTrip(der);
  ASSERT_NE(crl.tbsCertList, nullptr);
  CheckExtensions(crl.tbsCertList->crlExtensions, seen);
  if (crl.tbsCertList->revokedCertificates != nullptr) {
    for (auto *n = crl.tbsCertList->revokedCertificates->first; n != nullptr; n = n->next) {
      CheckExtensions(n->elmt->crlEntryExtensions, seen);
    }
  }
}

class CertificateEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(CertificateEndToEnd, BundleCertificatesRoundTrip) {
  std::vector<Der> certs = BundleCertificates();
  ASSERT_FALSE(certs.empty());
  std::map<std::string, int> seen;
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE("bundle certificate " + std::to_string(i));
    CheckCertificate(certs[i], &seen);
  }
  // Every bundle certificate of version 3 carries basic constraints.
  EXPECT_GT(seen["ktASN_BasicConstraints"], 0);
}

TEST_F(CertificateEndToEnd, FixturesRoundTrip) {
  const auto &fixtures = Fixtures();
  ASSERT_FALSE(fixtures.empty());
  std::map<std::string, int> seen;
  int certs = 0, crls = 0, keys = 0, encrypted = 0;
  for (const auto &[name, der] : fixtures) {
    SCOPED_TRACE(name);
    if (StartsWith(name, "cert_")) {
      CheckCertificate(der, &seen);
      ++certs;
    } else if (StartsWith(name, "crl_")) {
      CheckCrl(der, &seen);
      ++crls;
    } else if (StartsWith(name, "p8enc_")) {
      ktASN_EncryptedPrivateKeyInfo key;
      RoundTrip(key, der);
      ++encrypted;
    } else if (StartsWith(name, "p8_")) {
      ktASN_PrivateKeyInfo key;
      RoundTrip(key, der);
      ++keys;
    }
  }
  EXPECT_EQ(certs, 7);
  EXPECT_EQ(crls, 4);
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(encrypted, 2);
  // The fixtures carry every extension whose type has a class (issuer
  // alternative name on the sub-CA, certificate issuer on no entry).
  for (const char *name :
       {"ktASN_AuthorityKeyIdentifier", "ktASN_KeyUsage", "ktASN_GeneralNames",
        "ktASN_BasicConstraints", "ktASN_CRLDistPointsSyntax", "ktASN_ExtKeyUsageSyntax",
        "ktASN_AuthorityInfoAccessSyntax", "ktASN_IssuingDistributionPoint", "ktASN_CRLReason"}) {
    EXPECT_GT(seen[name], 0) << name;
  }
}

// The leaf's subjectAltName holds one name of every form the fixtures make;
// the user principal name's value decodes as a UTF8String through the
// registry.
TEST_F(CertificateEndToEnd, SubjectAltNameForms) {
  const auto &fixtures = Fixtures();
  auto it = fixtures.find("cert_leaf_rsa.der");
  ASSERT_NE(it, fixtures.end());
  ktASN_Certificate cert;
  ASSERT_EQ(ktASN_DecodeBuf(&cert, it->second.data(), static_cast<int>(it->second.size())), 0);
  ASSERT_NE(cert.tbsCertificate->extensions, nullptr);
  const ktASN_Extension *san = nullptr;
  for (auto *n = cert.tbsCertificate->extensions->first; n != nullptr; n = n->next) {
    if (n->elmt->extnID == id_ce_subjectAltName) {
      san = n->elmt;
    }
  }
  ASSERT_NE(san, nullptr);
  ktASN_GeneralNames names;
  ASSERT_EQ(ktASN_DecodeBuf(&names, san->extnValue.Octets(), san->extnValue.Length()), 0);
  std::map<int, int> choices;
  for (auto *n = names.first; n != nullptr; n = n->next) {
    ++choices[n->elmt->choiceId];
    if (n->elmt->choiceId == 0) {
      const ktASN_AnotherName &other = *n->elmt->otherName;
      EXPECT_TRUE(other.type_id == id_ms_userPrincipalName);
      ktAsnType *value = other.value.Value();
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value->TypeName(), "ktAsnUTF8String");
      auto *utf8 = static_cast<ktAsnUTF8String *>(value);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(utf8->Octets()), utf8->Length()),
                "leaf@example.test");
    }
  }
  // DNS (2), e-mail (1), URI (6), IPv4 and IPv6 (7), directory name (4),
  // registered ID (8), other name (0).
  EXPECT_EQ(choices, (std::map<int, int>{{0, 1}, {1, 1}, {2, 2}, {4, 1}, {6, 1}, {7, 2}, {8, 1}}));
}

// The Print layout of one small certificate, compared with the text
// committed beside it.
TEST_F(CertificateEndToEnd, PrintLayout) {
  Der der = ReadFile(fs::path(ZARIC_MODULES_TEST_DATA) / "print_cert.der");
  std::string expected = ReadText(fs::path(ZARIC_MODULES_TEST_DATA) / "print_cert.txt");
  ASSERT_FALSE(der.empty());
  ktASN_Certificate cert;
  ASSERT_EQ(ktASN_DecodeBuf(&cert, der.data(), static_cast<int>(der.size())), 0);
  std::string text;
  EXPECT_EQ(PrintResult(cert, &text), 1);
  EXPECT_EQ(text, expected);
}

// ktASN_Time2time gives every fixture certificate's validity times as
// OpenSSL reads them, a notAfter after 2050 included, whatever the local
// time zone.
TEST_F(CertificateEndToEnd, ValidityTimesInAnyZone) {
  const auto &fixtures = Fixtures();
  const char *saved = std::getenv("TZ");
  std::string savedTz = saved != nullptr ? saved : "";
  bool after2050 = false;
  for (const char *zone : {"UTC", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    for (const auto &[name, der] : fixtures) {
      if (!StartsWith(name, "cert_")) {
        continue;
      }
      SCOPED_TRACE(name);
      ktASN_Certificate cert;
      ASSERT_EQ(ktASN_DecodeBuf(&cert, der.data(), static_cast<int>(der.size())), 0);
      const unsigned char *p = der.data();
      X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      ASSERT_NE(x, nullptr);
      struct tm before {
      }, after{};
      ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &before), 1);
      ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &after), 1);
      X509_free(x);
      const ktASN_Validity &v = *cert.tbsCertificate->validity;
      EXPECT_EQ(ktASN_Time2time(v.notBefore), timegm(&before));
      EXPECT_EQ(ktASN_Time2time(v.notAfter), timegm(&after));
      after2050 |= ktASN_Time2time(v.notAfter) >= 2524608000;  // 2050-01-01
    }
  }
  if (saved != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(after2050);
}

size_t HeaderSize(size_t n) {
  return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : 5;
}

// NestedAlgorithm builds an algorithm identifier of pkcs8ShroudedKeyBag whose
// parameters are an EncryptedPrivateKeyInfo whose algorithm is again one,
// |depth| times, around an innermost identifier without parameters:
// level d is 30 L oid 30 L' <level d-1> 04 00. Written in one forward pass
// (all heads, the innermost identifier, all tails) so that building it stays
// linear.
Der NestedAlgorithm(int depth) {
  const Der oid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
  std::vector<size_t> algSize{2 + oid.size()}, epkiContent{0};
  for (int d = 1; d <= depth; ++d) {
    size_t epki = algSize.back() + 2;
    size_t alg = oid.size() + HeaderSize(epki) + epki;
    epkiContent.push_back(epki);
    algSize.push_back(HeaderSize(alg) + alg);
  }
  Der out;
  out.reserve(algSize.back());
  for (int d = depth; d >= 1; --d) {
    size_t epki = epkiContent[d];
    Header(&out, 0x30, oid.size() + HeaderSize(epki) + epki);
    out.insert(out.end(), oid.begin(), oid.end());
    Header(&out, 0x30, epki);
  }
  Header(&out, 0x30, oid.size());
  out.insert(out.end(), oid.begin(), oid.end());
  for (int d = 1; d <= depth; ++d) {
    out.insert(out.end(), {0x04, 0x00});
  }
  return out;
}

TEST_F(CertificateEndToEnd, SelfNestingAlgorithmIdentifier) {
  // A few levels are a legitimate value: it decodes and comes back.
  Der shallow = NestedAlgorithm(8);
  ktASN_AlgorithmIdentifier ok;
  RoundTrip(ok, shallow);
  ASSERT_NE(ok.parameters, nullptr);
  EXPECT_STREQ(ok.parameters->Value()->TypeName(), "ktASN_EncryptedPrivateKeyInfo");

  // Ten thousand levels fail cleanly, alone and as a certificate's
  // signature algorithm.
  Der deep = NestedAlgorithm(10000);
  ktASN_AlgorithmIdentifier alg;
  EXPECT_EQ(ktASN_DecodeBuf(&alg, deep.data(), static_cast<int>(deep.size())), -1);

  const auto &fixtures = Fixtures();
  auto it = fixtures.find("cert_v1_ec.der");
  ASSERT_NE(it, fixtures.end());
  Der tbs = FirstInner(it->second);
  Der content = tbs;
  content.insert(content.end(), deep.begin(), deep.end());
  content.insert(content.end(), {0x03, 0x01, 0x00});
  Der cert;
  Header(&cert, 0x30, content.size());
  cert.insert(cert.end(), content.begin(), content.end());
  ktASN_Certificate c;
  EXPECT_EQ(ktASN_DecodeBuf(&c, cert.data(), static_cast<int>(cert.size())), -1);
}

}  // namespace
