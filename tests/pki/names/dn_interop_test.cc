// ktDN against the openssl command line: certificates made by
// make_fixtures.sh --keys (openssl req -x509 -multivalue-rdn, once per CTest
// run) give our text and DER from their subjects, our text gives back their
// subject DER, and openssl turns our text into the same DER. OpenSSL's
// RFC 2253 subject line differs from our text in two documented ways only:
// its names for four attributes (title, street, emailAddress, msUPN) and the
// order of the pairs of a multi-valued RDN, which it lists in reverse.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "asn1/runtime/asn_buf.h"
#include "pki/names/dn.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/pki/names/names_test_util.h"
#include "tests/support/subprocess.h"

namespace {

using asn_test::Der;
using asn_test::ReadFile;
using asn_test::ReadText;
using names_test::NamesTest;
namespace fs = std::filesystem;

// The subjects of the fixtures dn_<name>.der (string_mask nombstr) and
// dn_<name>_utf8.der (utf8only), with the text GetString gives for them.
// The values avoid " \ = and #, which the two escaping rules treat apart.
struct Subject {
  const char *name;
  const char *text;
  // Every value is of PrintableString characters: OpenSSL's subject line
  // and its req -subj are compared with our text. The others (IA5-only
  // characters, Latin-1 octets) are compared through the DER only.
  bool printable;
  // The UTF8-mask twin equals the nombstr one. A Latin-1 octet becomes a
  // UTF8String above 0x7F there, which shows in hex and so equals no
  // TeletexString.
  bool twin_equal;
};

const Subject kSubjects[] = {
    {"basic", "CN=What? (It's: a-test.),O=Zaric Test,C=DE", true, true},
    {"all_names",
     "CN=Every Name,Email=postmaster,principalName=jdoe.example,UID=jdoe,DC=example,"
     "STREET=Main Street 1,serialNumber=1234,T=Tester,OU=Names,O=Zaric Test,L=Mitte,ST=Berlin,"
     "C=DE",
     true, true},
    {"multi_valued", "OU=Unit A+UID=mv1+CN=Multi Value,O=Zaric Test,C=DE", true, true},
    {"escaped", "CN=Doe\\, Jane,OU=A\\+B+OU=R/D,O=Smith\\, Jones \\+ Partners,C=DE", true, true},
    {"ia5", "CN=jane@example,Email=jane_doe@example.test,O=R&D Lab,DC=ex_ample,DC=test", false,
     true},
    {"t61", "CN=T61 Zo\xE9 M\xFCller,L=Zo\xE9 M\xFCller,C=DE", false, false},
};

// Where OpenSSL's short name differs from ours.
const struct {
  const char *ours;
  const char *openssl;
} kNames[] = {
    {"T", "title"},
    {"STREET", "street"},
    {"Email", "emailAddress"},
    {"principalName", "msUPN"},
};

std::string Rename(const std::string &name, bool to_openssl) {
  for (const auto &n : kNames) {
    if (name == (to_openssl ? n.ours : n.openssl)) {
      return to_openssl ? n.openssl : n.ours;
    }
  }
  return name;
}

// Split cuts |text| at every |sep| that no backslash escapes; the escapes
// stay in the pieces.
std::vector<std::string> Split(const std::string &text, char sep) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.back() += text.substr(i++, 2);
    } else if (text[i] == sep) {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

// TurnPairs reverses the pairs of every RDN of |text| and turns OpenSSL's
// four differing short names into ours.
std::string TurnPairs(const std::string &text) {
  std::string out;
  for (const std::string &rdn : Split(text, ',')) {
    std::vector<std::string> pairs = Split(rdn, '+');
    std::string joined;
    for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
      size_t eq = p->find('=');
      joined += (joined.empty() ? "" : "+") + Rename(p->substr(0, eq), false) + p->substr(eq);
    }
    out += (out.empty() ? "" : ",") + joined;
  }
  return out;
}

// FromOpenSsl turns OpenSSL's RFC 2253 subject line ("subject=CN=a,...")
// into our text.
std::string FromOpenSsl(std::string line) {
  line = line.substr(line.find('=') + 1);
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return TurnPairs(line);
}

// SlashForm turns our text into req -subj's form: RDNs root first, each
// after a "/", OpenSSL's short names, and a "/" inside a value escaped. Our
// escapes of "," and "+" mean the same there.
std::string SlashForm(const std::string &text) {
  std::vector<std::string> rdns = Split(text, ',');
  std::string out;
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
    std::string joined;
    for (const std::string &pair : Split(*rdn, '+')) {
      size_t eq = pair.find('=');
      std::string value;
      for (char c : pair.substr(eq + 1)) {
        value += c == '/' ? std::string("\\/") : std::string(1, c);
      }
      joined += (joined.empty() ? "" : "+") + Rename(pair.substr(0, eq), true) + "=" + value;
    }
    out += "/" + joined;
  }
  return out;
}

// SubjectOf returns the encoding of a certificate's subject, as it stands
// in the certificate (empty when the walk fails).
Der SubjectOf(const Der &cert) {
  ktAsnReadBuf b(cert.data(), static_cast<int>(cert.size()));
  int n = 0;
  // Into Certificate and TBSCertificate.
  for (int i = 0; i < 2; ++i) {
    if (BDecTag(b, &n) < 0 || BDecLen(b, &n) < 0) {
      return {};
    }
  }
  // Past the explicit version, the serial number, the signature algorithm,
  // the issuer and the validity.
  for (int i = b.PeekByte() == 0xA0 ? 0 : 1; i < 5; ++i) {
    int size = asnLen(b, 0);
    if (size <= 0 || b.Skip(size) != size) {
      return {};
    }
  }
  int start = b.Offset();
  int size = asnLen(b, 0);
  if (size <= 0) {
    return {};
  }
  return Der(cert.begin() + start, cert.begin() + start + size);
}

fs::path FixturePath(const std::string &file) {
  return fs::path(ZARIC_KEY_FIXTURES_DIR) / file;
}

// Fixture reads one file of the directory pki_key_fixtures_setup fills.
Der Fixture(const std::string &file) {
  Der der = ReadFile(FixturePath(file));
  if (der.empty()) {
    ADD_FAILURE() << "no fixture " << file << " in " << ZARIC_KEY_FIXTURES_DIR
                  << " (made by pki_key_fixtures_setup: run through ctest)";
  }
  return der;
}

// Subject DER of the nombstr certificate of |s|, or of its UTF8 twin.
Der FixtureSubject(const Subject &s, bool utf8 = false) {
  return SubjectOf(Fixture(std::string("dn_") + s.name + (utf8 ? "_utf8" : "") + ".der"));
}

// DerOf returns GetDER's octets (empty when it fails).
Der DerOf(const ktDN &dn) {
  const uint8_t *der = nullptr;
  int length = 0;
  if (dn.GetDER(&der, &length) != 0) {
    return {};
  }
  return Der(der, der + length);
}

ktDN DnOf(const Der &der) {
  return ktDN(der.data(), static_cast<int>(der.size()));
}

std::string TextOf(const ktDN &dn) {
  const char *text = dn.GetString();
  return text != nullptr ? text : "(null)";
}

using DnInteropTest = NamesTest;

// Our text of a certificate's subject is OpenSSL's line, once its short
// names are ours and its multi-valued RDNs are turned round.
TEST_F(DnInteropTest, TextMatchesOpenSslSubjectLine) {
  for (const Subject &s : kSubjects) {
    SCOPED_TRACE(s.name);
    ktDN dn = DnOf(FixtureSubject(s));
    EXPECT_EQ(TextOf(dn), s.text);
    if (s.printable) {
      std::string line = ReadText(FixturePath(std::string("dn_") + s.name + ".txt"));
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(FromOpenSsl(line), s.text) << line;
    }
  }
}

// Our text parses to the certificate's subject DER byte for byte: the same
// string types as openssl's under nombstr, and the pairs of a multi-valued
// RDN in DER order whatever their order in the text. For the subjects
// outside PrintableString this is our own text of the DER; the DER itself
// survives a decode and encode.
TEST_F(DnInteropTest, TextAndDerGiveTheCertificateSubject) {
  for (const Subject &s : kSubjects) {
    SCOPED_TRACE(s.name);
    Der subject = FixtureSubject(s);
    ASSERT_FALSE(subject.empty());
    EXPECT_EQ(DerOf(DnOf(subject)), subject);
    EXPECT_EQ(DerOf(ktDN(s.text)), subject);
    EXPECT_EQ(DerOf(ktDN(TurnPairs(s.text).c_str())), subject) << TurnPairs(s.text);
  }
}

// The UTF8-mask twin encodes differently and is the same name.
TEST_F(DnInteropTest, Utf8TwinEqualsNombstrName) {
  for (const Subject &s : kSubjects) {
    SCOPED_TRACE(s.name);
    Der nombstr = FixtureSubject(s);
    Der utf8 = FixtureSubject(s, true);
    ASSERT_FALSE(utf8.empty());
    EXPECT_NE(nombstr, utf8);
    ktDN a = DnOf(nombstr);
    ktDN b = DnOf(utf8);
    EXPECT_EQ(a == b, s.twin_equal ? 1 : 0);
    EXPECT_EQ(b == a, s.twin_equal ? 1 : 0);
    EXPECT_EQ(a != b, s.twin_equal ? 0 : 1);
  }
}

// openssl req given our text (reversed, in /-form) makes a certificate
// whose subject is our DER.
TEST_F(DnInteropTest, OpenSslReqMakesOurDer) {
  std::string dir = zaric_test::TempDir();
  for (const Subject &s : kSubjects) {
    if (!s.printable) {
      continue;
    }
    SCOPED_TRACE(s.name);
    std::string out = dir + "/" + s.name + ".der";
    zaric_test::RunResult r =
        zaric_test::Run({ZARIC_OPENSSL_PROGRAM, "req", "-new", "-x509", "-config",
                         FixturePath("dn_nombstr.cnf").string(), "-key",
                         FixturePath("dn.key").string(), "-multivalue-rdn", "-days", "30", "-subj",
                         SlashForm(s.text), "-outform", "DER", "-out", out});
    ASSERT_EQ(r.exit_status, 0) << SlashForm(s.text) << "\n" << r.err;
    EXPECT_EQ(SubjectOf(ReadFile(out)), DerOf(ktDN(s.text))) << SlashForm(s.text);
  }
}

}  // namespace
