// Certificates and chains on the openssl CLI's fixtures: what each fixture
// builds into, the extension objects against what the CLI shows, the printed
// form of a committed certificate, chain slots, and the certificate
// sequence in both directions with a certificate over 4096 bytes.
#include "pki/certs/cert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "pki/certs/certs.h"
#include "platform/base/owners.h"
#include "platform/containers/kt_stream.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using Cert = zaric::UniqueWith<ktCert, ktFreePKobj>;
using Chain = zaric::UniqueWith<ktCerts, ktCerts_Free>;

std::string FixturePath(const std::string &name) {
  // ZARIC_KEY_FIXTURES_DIR is the build-configured directory of the DER fixtures.
  return (fs::path(ZARIC_KEY_FIXTURES_DIR) / name).string();
}

Bytes Fixture(const std::string &name) {
  return asn_test::ReadFile(FixturePath(name));
}

// Narrows a byte count to the int lengths that the certificate functions take.
int Len(const Bytes &b) {
  return static_cast<int>(b.size());
}

// Load builds a certificate from a fixture, OK or not.
Cert Load(const std::string &name) {
  Bytes der = Fixture(name);
  // The constructor always returns an object. IsOK tells whether the bytes made a usable
  // certificate, and ErrorText says why not.
  return Cert(new ktCert(der.data(), Len(der)));
}

// Counted returns |cert|'s reference count.
int Counted(const ktCert *cert) {
  // Reads the reference count kept on the shared implementation. The chain tests use it to see how
  // copies and Set affect ownership.
  return cert->Imp()->refcount;
}

// New returns a new reference to a fixture certificate.
ktCert *New(const Bytes &der) {
  // Returns null where the constructor's object would not be OK. The tests pass the returned
  // reference straight to a chain and do not release it themselves.
  return ktCert_FromDER(der.data(), static_cast<int>(der.size()));
}

std::string Printed(ktCert &cert, int level, int indent = 0) {
  KtStream s;
  // level selects how much is printed and indent the number of leading tabs.
  cert.PrintToStream(&s, level, indent);
  return s.data();
}

// Openssl runs the CLI and returns its stdout; the test fails when it fails.
std::string Openssl(const std::vector<std::string> &args) {
  // argv[0] is the configured CLI path. A nonzero exit fails the calling test with the CLI's
  // stderr, but its stdout is still returned.
  std::vector<std::string> argv{ZARIC_OPENSSL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  zaric_test::RunResult r = zaric_test::Run(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

class CertTest : public ::testing::Test {
 protected:
  // Registers the ASN.1 modules once for the suite, before any certificate is decoded.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

struct FixtureRow {
  const char *file;
  int ok;
  int version;
  const char *error;      // the text of a certificate that is not OK
  const char *unhandled;  // the unhandled critical extension, or ""
};

TEST_F(CertTest, EachFixtureBuildsAsItsContentSays) {
  // ok, version, error and unhandled give each fixture's expected outcome. The DSA and EC keys
  // fail with different texts.
  const FixtureRow rows[] = {
      {"pki_root.der", 1, 3, "", ""},
      {"pki_inter.der", 1, 3, "", ""},
      {"pki_server.der", 1, 3, "", ""},
      {"pki_client.der", 1, 3, "", ""},
      {"pki_v1.der", 1, 1, "", ""},
      // Stays OK; the key usage after the unknown extension is never parsed.
      {"pki_crit_unknown.der", 1, 3, "", "1.3.6.1.4.1.99999.7"},
      {"pki_dsa.der", 0, 0, "DSA key not supported", ""},
      {"pki_ec.der", 0, 0, "Not RSA key", ""},
  };
  for (const FixtureRow &row : rows) {
    SCOPED_TRACE(row.file);
    Bytes der = Fixture(row.file);
    ASSERT_FALSE(der.empty());
    Cert cert(new ktCert(der.data(), Len(der)));
    ASSERT_EQ(cert->IsOK(), row.ok);
    // The two build paths must agree: the constructor keeps a failed object with its error text,
    // while ktCert_FromDER gives null.
    Cert checked(ktCert_FromDER(der.data(), Len(der)));
    EXPECT_EQ(checked != nullptr, row.ok == 1);
    if (!row.ok) {
      EXPECT_STREQ(cert->ErrorText(), row.error);
      // A failed certificate prints only its error line, at the given indent, whatever the level.
      EXPECT_EQ(Printed(*cert, 2, 1), std::string("\tError: ") + row.error + "\n");
      continue;
    }
    const ktCert_imp *imp = cert->Cert();
    EXPECT_EQ(imp->version, row.version);
    // BufLen is the length of the whole DER encoding.
    EXPECT_EQ(cert->BufLen(), Len(der));
    // Names, serial and validity as the CLI reads them (-days 3650).
    std::string cli = Openssl({"x509", "-inform", "DER", "-in", FixturePath(row.file), "-noout",
                               "-subject", "-issuer", "-serial", "-nameopt", "RFC2253"});
    char serial[32];
    // The CLI prints the serial in upper-case hex with an even number of digits, so an odd-length
    // value gets a leading 0. For example, 0x1A3 formats as "1A3" and then becomes "01A3". Only
    // serials that fit in unsigned are handled.
    snprintf(serial, sizeof(serial), "%X", static_cast<unsigned>(imp->serial.GetValue()));
    std::string serial_hex = serial;
    if (serial_hex.size() % 2 == 1) {
      serial_hex = "0" + serial_hex;
    }
    // Subject and issuer in the CLI's RFC 2253 form must equal our DN text exactly.
    EXPECT_EQ(cli, std::string("subject=") + cert->Subject()->GetString() +
                       "\nissuer=" + cert->Issuer()->GetString() + "\nserial=" + serial_hex + "\n");
    // The validity span in seconds: 3650 days × 86400 = 315,360,000.
    EXPECT_EQ(imp->notAfter - imp->notBefore, 3650 * 86400);
    std::string text = Printed(*cert, 2);
    // Here the walk stopped at the unknown critical extension. The printed text names it, and the
    // key usage after it was never parsed.
    if (*row.unhandled != '\0') {
      ASSERT_NE(imp->unhandledCritical, nullptr);
      EXPECT_NE(text.find(std::string("\nUnhandled critical extension ") + row.unhandled + "\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(cert->KeyUsage(), nullptr);
    } else {
      EXPECT_EQ(imp->unhandledCritical, nullptr);
      EXPECT_EQ(text.find("Unhandled"), std::string::npos);
    }
    ktPubKey *key = cert->PubKey();
    ASSERT_NE(key, nullptr);
    // A second call returns the same pointer as the first.
    EXPECT_EQ(cert->PubKey(), key);
  }
}

TEST_F(CertTest, DamagedInputIsNotOk) {
  Bytes der = Fixture("pki_server.der");
  Bytes trailing = der;
  trailing.push_back(0x00);
  Bytes truncated(der.begin(), der.end() - 1);
  // A null pointer counts as empty whatever the length. The decoder refuses both a trailing byte
  // and a short input rather than taking a prefix.
  struct Row {
    const char *name;
    const uint8_t *bytes;
    int length;
    const char *error;
  } rows[] = {
      {"no bytes", nullptr, 10, "Empty data"},
      {"length 0", der.data(), 0, "Empty data"},
      {"a byte after the certificate", trailing.data(), Len(trailing), "Error Decoding"},
      {"the last byte missing", truncated.data(), Len(truncated), "Error Decoding"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Cert cert(new ktCert(row.bytes, row.length));
    EXPECT_EQ(cert->IsOK(), 0);
    EXPECT_STREQ(cert->ErrorText(), row.error);
    EXPECT_EQ(ktCert_FromDER(row.bytes, row.length), nullptr);
  }
}

TEST_F(CertTest, DebugOutputOnlyWhenTheFlagIsSet) {
  Bytes der = Fixture("pki_v1.der");
  {
    asn_test::DebugCapture off(false);
    ktCert_Herror_buf(der.data(), Len(der));
    // With the flag off, the call writes nothing to the debug output.
    EXPECT_EQ(off.text(), "");
  }
  asn_test::DebugCapture on(true);
  // An empty buffer logs its own line and then the error text.
  ktCert_Herror_buf(der.data(), 0);
  EXPECT_NE(on.text().find("ktCert_Herror_buf: empty buf"), std::string::npos);
  EXPECT_NE(on.text().find("Error: Empty data"), std::string::npos);
  ktCerts chain;
  chain.Append(New(der));
  // Herror writes the label, the count and each certificate's subject.
  chain.Herror("peer", 1);
  EXPECT_NE(on.text().find("peer: 1 certificates"), std::string::npos);
  EXPECT_NE(on.text().find("Subject: CN=Version One,O=Zaric Test,C=DE"), std::string::npos);
}

// --- extension objects against the CLI ----------------------------------

// The CLI's names of the key-usage bits and purposes, in bit and purpose
// order.
const char *const kCliKeyUsage[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                    "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                    "CRL Sign",          "Encipher Only",   "Decipher Only"};
// Entry n-1 is the CLI's name for purpose number n as Has numbers them.
const char *const kCliPurposes[] = {"TLS Web Server Authentication",
                                    "TLS Web Client Authentication",
                                    "Code Signing",
                                    "E-mail Protection",
                                    "IPSec End System",
                                    "IPSec Tunnel",
                                    "IPSec User",
                                    "Time Stamping",
                                    "Microsoft Smartcard Login"};

std::string Join(const std::vector<std::string> &items) {
  // Joins with ", " as the CLI does. An empty list gives "".
  std::string out;
  for (const std::string &item : items) {
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

// DnParts splits our DN text ("CN=a,O=b,C=c") into its RDNs in encoded
// order (C first); the fixtures have no escaped commas.
std::vector<std::string> DnParts(const ktDN *dn) {
  // Each part is inserted at the front, which reverses the text order. For example, "CN=a,O=b,C=c"
  // gives {"C=c", "O=b", "CN=a"}.
  std::vector<std::string> parts;
  std::stringstream in(dn->GetString());
  for (std::string part; std::getline(in, part, ',');) {
    parts.insert(parts.begin(), part);
  }
  return parts;
}

// CliDirName writes a DN as the CLI's general-name lines do: "C = DE, ...".
std::string CliDirName(const ktDN *dn) {
  std::vector<std::string> parts;
  for (std::string part : DnParts(dn)) {
    // Only the first '=' is widened, so "C=DE" becomes "C = DE" and an '=' inside a value stays as
    // it is.
    parts.push_back(part.replace(part.find('='), 1, " = "));
  }
  return Join(parts);
}

std::string CliName(const ktGN &name) {
  // Writes the name's text behind the CLI's prefix for its type. Any other type gives "?", which
  // no CLI line matches, so such a name fails the comparison.
  qvString text;
  name.Text(&text);
  switch (name.Type()) {
    case ktGN_Email:
      return std::string("email:") + text.c_str();
    case ktGN_DNS:
      return std::string("DNS:") + text.c_str();
    case ktGN_URI:
      return std::string("URI:") + text.c_str();
    case ktGN_IP:
      return std::string("IP Address:") + text.c_str();
    case ktGN_DN:
      return "DirName:" + CliDirName(name.DN());
    default:
      return "?";
  }
}

std::string HexColons(const qvBinBuf &buf) {
  // Upper-case two-digit hex joined by colons; bytes 9E 8D give "9E:8D". piece holds ":XX" and its
  // terminator.
  std::string out;
  char piece[4];
  for (int i = 0; i < buf.Length(); ++i) {
    snprintf(piece, sizeof(piece), i == 0 ? "%02X" : ":%02X", buf.Data()[i]);
    out += piece;
  }
  return out;
}

// Ours renders one extension object of |cert| as the CLI's body lines.
std::vector<std::string> Ours(ktCert &cert, const std::string &ext) {
  std::vector<std::string> lines;
  const ktExtensionList &list = cert.Cert()->extensions;
  if (ext == "basicConstraints") {
    const ktBasicConstraint_imp *bc = cert.BasicConstraints();
    std::string line = bc->isCA ? "CA:TRUE" : "CA:FALSE";
    // pathlen is added only when a path length was present, that is when pathLen is not negative.
    if (bc->pathLen >= 0) {
      line += ", pathlen:" + std::to_string(bc->pathLen);
    }
    lines.push_back(line);
  } else if (ext == "keyUsage") {
    std::vector<std::string> bits;
    // Key usage bits 0 to 8 are looked up in kCliKeyUsage order.
    for (int bit = 0; bit < 9; ++bit) {
      if (cert.KeyUsage()->IsSet(bit)) {
        bits.push_back(kCliKeyUsage[bit]);
      }
    }
    lines.push_back(Join(bits));
  } else if (ext == "extendedKeyUsage") {
    const auto *eku = static_cast<const ktExtKeyUsage_imp *>(list.Find(id_ce_extKeyUsage)->Imp());
    std::vector<std::string> purposes;
    // Purpose numbers 1 to 9 map to kCliPurposes[n - 1].
    for (int n = 1; n <= 9; ++n) {
      if (eku->Has(n)) {
        purposes.push_back(kCliPurposes[n - 1]);
      }
    }
    lines.push_back(Join(purposes));
  } else if (ext == "subjectKeyIdentifier") {
    lines.push_back(HexColons(*cert.SubjectKeyId()->KeyId()));
  } else if (ext == "authorityKeyIdentifier") {
    const ktExtKeyID_imp *kid = cert.AuthorityKeyId();
    // With a key id only, the CLI prints bare hex. Otherwise it prints "keyid:", then each issuer
    // name as "/"-separated RDNs in encoded order, then "serial:" in hex.
    if (kid->AuthorityIssuer() == nullptr && kid->AuthoritySerial() == nullptr) {
      lines.push_back(HexColons(*kid->KeyId()));
    } else {
      lines.push_back("keyid:" + HexColons(*kid->KeyId()));
      for (int i = 0; i < kid->AuthorityIssuer()->Count(); ++i) {
        std::string slashed;
        for (const std::string &part : DnParts(kid->AuthorityIssuer()->Get(i)->DN())) {
          slashed += "/" + part;
        }
        lines.push_back("DirName:" + slashed);
      }
      char serial[16];
      snprintf(serial, sizeof(serial), "serial:%02X", kid->AuthoritySerial()->GetValue());
      lines.push_back(serial);
    }
  } else if (ext == "crlDistributionPoints") {
    const ktGNs *names = cert.CRLDistributionPoints();
    for (int i = 0; i < names->Count(); ++i) {
      lines.push_back(CliName(*names->Get(i)));
    }
  } else if (ext == "authorityInfoAccess") {
    // Every OCSP line comes before every CA Issuers line.
    ktGNs ocsp;
    ktGNs issuers;
    cert.AuthorityInfoAccess()->Locations(id_ad_ocsp, &ocsp);
    cert.AuthorityInfoAccess()->Locations(id_ad_caIssuers, &issuers);
    for (int i = 0; i < ocsp.Count(); ++i) {
      lines.push_back("OCSP - " + CliName(*ocsp.Get(i)));
    }
    for (int i = 0; i < issuers.Count(); ++i) {
      lines.push_back("CA Issuers - " + CliName(*issuers.Get(i)));
    }
  } else if (ext == "subjectAltName") {
    const auto *gn = static_cast<const ktExtGN_imp *>(list.Find(id_ce_subjectAltName)->Imp());
    std::vector<std::string> names;
    for (int i = 0; i < gn->names.Count(); ++i) {
      names.push_back(CliName(*gn->names.Get(i)));
    }
    lines.push_back(Join(names));
  }
  return lines;
}

// Cli returns the body lines of `openssl x509 -ext` for one extension,
// trimmed, and whether its header says critical. Two rules of ours are
// applied to the CLI's view: distribution points keep only http, ldap and
// directory names (the "Full Name:" headings go), and access locations
// without "http://" get it in front.
std::vector<std::string> Cli(const std::string &file, const std::string &ext, bool *critical) {
  std::string out =
      Openssl({"x509", "-inform", "DER", "-in", FixturePath(file), "-noout", "-ext", ext});
  std::vector<std::string> lines = zaric_test::Lines(out);
  *critical = !lines.empty() && lines[0].find("critical") != std::string::npos;
  std::vector<std::string> body;
  for (size_t i = 1; i < lines.size(); ++i) {
    // The CLI indents body lines; the leading spaces are removed.
    std::string line = lines[i].substr(lines[i].find_first_not_of(' '));
    // Drops the "Full Name:" headings and every URI other than http: and ldap:, matching what our
    // parser keeps. Directory names stay.
    if (ext == "crlDistributionPoints" &&
        (line == "Full Name:" || (line.rfind("URI:", 0) == 0 && line.rfind("URI:http:", 0) != 0 &&
                                  line.rfind("URI:ldap:", 0) != 0))) {
      continue;
    }
    size_t uri = line.find(" - URI:");
    if (ext == "authorityInfoAccess" && line.compare(uri + 7, 7, "http://") != 0) {
      line.insert(uri + 7, "http://");
    }
    body.push_back(line);
  }
  return body;
}

struct ExtRow {
  const char *file;
  const char *ext;  // the CLI's name
  // A reference to the module's constant, matched against the certificate's extension list.
  const ktAsnOid &oid;
};

TEST_F(CertTest, ExtensionObjectsHoldWhatTheCliShows) {
  const ExtRow rows[] = {
      {"pki_root.der", "basicConstraints", id_ce_basicConstraints},
      {"pki_root.der", "keyUsage", id_ce_keyUsage},
      {"pki_root.der", "subjectKeyIdentifier", id_ce_subjectKeyIdentifier},
      {"pki_root.der", "authorityKeyIdentifier", id_ce_authorityKeyIdentifier},
      {"pki_inter.der", "basicConstraints", id_ce_basicConstraints},
      {"pki_inter.der", "authorityKeyIdentifier", id_ce_authorityKeyIdentifier},
      {"pki_inter.der", "crlDistributionPoints", id_ce_cRLDistributionPoints},
      {"pki_inter.der", "authorityInfoAccess", id_pe_authorityInfoAccess},
      {"pki_server.der", "basicConstraints", id_ce_basicConstraints},
      {"pki_server.der", "keyUsage", id_ce_keyUsage},
      {"pki_server.der", "extendedKeyUsage", id_ce_extKeyUsage},
      {"pki_server.der", "subjectKeyIdentifier", id_ce_subjectKeyIdentifier},
      {"pki_server.der", "authorityKeyIdentifier", id_ce_authorityKeyIdentifier},
      {"pki_server.der", "crlDistributionPoints", id_ce_cRLDistributionPoints},
      {"pki_server.der", "authorityInfoAccess", id_pe_authorityInfoAccess},
      {"pki_server.der", "subjectAltName", id_ce_subjectAltName},
      {"pki_client.der", "keyUsage", id_ce_keyUsage},
      {"pki_client.der", "extendedKeyUsage", id_ce_extKeyUsage},
      {"pki_client.der", "crlDistributionPoints", id_ce_cRLDistributionPoints},
      {"pki_client.der", "authorityInfoAccess", id_pe_authorityInfoAccess},
      {"pki_client.der", "subjectAltName", id_ce_subjectAltName},
  };
  for (const ExtRow &row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.ext);
    Cert cert = Load(row.file);
    ASSERT_EQ(cert->IsOK(), 1);
    // The extension must be in our list before its rendering is compared.
    ASSERT_NE(cert->Cert()->extensions.Find(row.oid), nullptr);
    bool critical = false;
    std::vector<std::string> cli = Cli(row.file, row.ext, &critical);
    // Ours and the adjusted CLI body must agree line for line.
    EXPECT_EQ(Ours(*cert, row.ext), cli);
    // ExtensionCritical gives 1 or 0, matching whether the CLI header says critical.
    EXPECT_EQ(cert->ExtensionCritical(row.oid), critical ? 1 : 0);
  }
}

// --- printing ------------------------------------------------------------

// cert_small.der was made once with the openssl CLI (tests/pki/data/README);
// cert_small.txt is its level-2 text in UTC, checked line by line by hand.
TEST_F(CertTest, PrintsACommittedCertificateAsRecorded) {
  // Fixes the time zone for this scope, so the printed validity times can match the recorded text.
  asn_test::TzScope utc("UTC");
  fs::path data(ZARIC_PKI_TEST_DATA);
  Bytes der = asn_test::ReadFile(data / "cert_small.der");
  Cert cert(ktCert_FromDER(der.data(), Len(der)));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Printed(*cert, 2), asn_test::ReadText(data / "cert_small.txt"));
  // Level 1 prints only the subject line.
  EXPECT_EQ(Printed(*cert, 1), "Subject: CN=Small Print,O=Zaric Test,C=DE\n");
  // Level 3 prints the same text once the key exists, which then goes to
  // the debug output instead.
  asn_test::DebugCapture capture(true);
  EXPECT_EQ(Printed(*cert, 3), asn_test::ReadText(data / "cert_small.txt"));
  // Before PubKey has been called, level 3 writes nothing about the key to the debug output.
  EXPECT_EQ(capture.text().find("PubKey:"), std::string::npos);
  ASSERT_NE(cert->PubKey(), nullptr);
  EXPECT_EQ(Printed(*cert, 3), asn_test::ReadText(data / "cert_small.txt"));
  EXPECT_NE(capture.text().find("PubKey:"), std::string::npos);
}

// --- chains --------------------------------------------------------------

TEST_F(CertTest, ChainSlotsGrowReuseAndPack) {
  Bytes der = Fixture("pki_server.der");
  ktCerts chain;
  // A default chain has no slots, so Set fails with -1 and Top, the highest filled index, is -1.
  EXPECT_EQ(chain.Capacity(), 0);
  EXPECT_EQ(chain.Set(0, nullptr), -1);
  EXPECT_EQ(chain.Top(), -1);
  for (int i = 0; i < 10; ++i) {
    chain.Append(New(der));
  }
  EXPECT_EQ(chain.Capacity(), 10);
  ktCert *eleventh = New(der);
  chain.Append(eleventh);
  // Ten appends fill capacity 10, and the eleventh grows it to 20.
  EXPECT_EQ(chain.Capacity(), 20);
  EXPECT_EQ(chain.Get(10), eleventh);
  EXPECT_EQ(chain.Count(), 11);

  // Removing the top frees its slot for the next Append; a hole in the
  // middle stays.
  chain.Remove(10);
  EXPECT_EQ(chain.Top(), 9);
  ktCert *again = New(der);
  chain.Append(again);
  EXPECT_EQ(chain.Get(10), again);
  // Append places after the top, so the hole at 4 stays empty and the new certificate goes to 11.
  chain.Remove(4);
  ktCert *after_hole = New(der);
  chain.Append(after_hole);
  EXPECT_EQ(chain.Get(4), nullptr);
  EXPECT_EQ(chain.Get(11), after_hole);
  // Indexes past the capacity or below 0 read as null, and Set past the capacity returns -1.
  EXPECT_EQ(chain.Get(20), nullptr);
  EXPECT_EQ(chain.Get(-1), nullptr);
  EXPECT_EQ(chain.Set(20, nullptr), -1);
  chain.Remove(25);

  // Three certificates in slots 0, 2 and 5 copy into slots 0, 1 and 2, each
  // referenced once more.
  ktCerts holes(6);
  ktCert *a = New(der);
  ktCert *b = New(der);
  ktCert *c = New(der);
  EXPECT_EQ(holes.Set(0, a), 0);
  EXPECT_EQ(holes.Set(2, b), 0);
  EXPECT_EQ(holes.Set(5, c), 0);
  {
    // Copying packs the filled slots into a capacity equal to their count and adds a reference to
    // each. Leaving the scope drops it again: b goes from 2 to 1.
    ktCerts packed(holes);
    EXPECT_EQ(packed.Capacity(), 3);
    EXPECT_EQ(packed.Get(0), a);
    EXPECT_EQ(packed.Get(1), b);
    EXPECT_EQ(packed.Get(2), c);
    EXPECT_EQ(Counted(b), 2);
  }
  EXPECT_EQ(Counted(b), 1);
  // A slot set, with a reference of the caller's, to what it holds keeps it
  // and holds one reference.
  AddRef(b);
  EXPECT_EQ(holes.Set(2, b), 0);
  EXPECT_EQ(Counted(b), 1);
  EXPECT_EQ(holes.Get(2), b);
  // Clear empties every slot but keeps the capacity.
  holes.Clear();
  EXPECT_EQ(holes.Count(), 0);
  EXPECT_EQ(holes.Capacity(), 6);
}

TEST_F(CertTest, FindsBySubject) {
  Chain chain(new ktCerts(3));
  Cert root = Load("pki_root.der");
  Cert inter = Load("pki_inter.der");
  // Slot 1 stays empty, and the search passes over it.
  chain->Set(0, New(Fixture("pki_server.der")));
  chain->Set(2, New(Fixture("pki_inter.der")));
  // Equal compares content: the chain's intermediate is a different object from inter, yet they
  // match.
  EXPECT_TRUE(chain->FindBySubject(inter->Subject())->Equal(inter.get()));
  EXPECT_EQ(chain->FindBySubject(root->Subject()), nullptr);
  EXPECT_EQ(root->Equal(inter.get()), 0);
  EXPECT_EQ(root->Equal(nullptr), 0);
  // A null subject, like a subject not in the chain, gives null.
  EXPECT_EQ(chain->FindBySubject(nullptr), nullptr);
}

TEST_F(CertTest, SequenceRoundTripsAChainWithACertificateOver4096Bytes) {
  // The server's key under the intermediate with 200 alternative names.
  Bytes big = Fixture("chain_big.der");
  ASSERT_GT(big.size(), 4096u);
  const Bytes ders[] = {Fixture("pki_server.der"), big, Fixture("pki_inter.der"),
                        Fixture("pki_root.der")};
  ktCerts chain;
  for (const Bytes &der : ders) {
    ktCert *cert = New(der);
    ASSERT_NE(cert, nullptr);
    chain.Append(cert);
  }
  // A null buffer makes ToBuf only measure. A buffer one byte short gives -1, as does a null
  // chain.
  int measured = ktCerts_ToBuf(&chain, nullptr, 0);
  ASSERT_GT(measured, 4096);
  Bytes buf(static_cast<size_t>(measured));
  EXPECT_EQ(ktCerts_ToBuf(&chain, buf.data(), measured), measured);
  EXPECT_EQ(ktCerts_ToBuf(&chain, buf.data(), measured - 1), -1);
  EXPECT_EQ(ktCerts_ToBuf(nullptr, buf.data(), measured), -1);

  // Reading back gives a new chain of the four certificates in the same order.
  Chain back(ktCerts_FromBuf(buf.data(), measured));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Count(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back->Get(i)->Equal(chain.Get(i)), 1);
  }
  // The bytes are the signed ones: each verifies with its issuer's key.
  EXPECT_EQ(back->Get(0)->Verify(back->Get(2)->PubKey()), 0);
  // Both the server and the large certificate are signed by the intermediate. The intermediate is
  // signed by the root and does not verify under its own key; Verify returns 0 only on success.
  EXPECT_EQ(back->Get(1)->Verify(back->Get(2)->PubKey()), 0);
  EXPECT_EQ(back->Get(2)->Verify(back->Get(3)->PubKey()), 0);
  EXPECT_NE(back->Get(2)->Verify(back->Get(2)->PubKey()), 0);

  // Writing stops at the first empty slot.
  chain.Remove(1);
  int shorter = ktCerts_ToBuf(&chain, buf.data(), measured);
  // Only the server certificate, before the hole, was written.
  Chain one(ktCerts_FromBuf(buf.data(), shorter));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Count(), 1);
}

TEST_F(CertTest, SequenceRefusesWhatIsNoChainOfUsableCertificates) {
  ktCerts chain;
  chain.Append(New(Fixture("pki_root.der")));
  Bytes dsa = Fixture("pki_dsa.der");
  // A chain cannot hold a DSA certificate, so its sequence is made by hand.
  Bytes root = Fixture("pki_root.der");
  Bytes seq;
  // Writes a SEQUENCE tag and a length covering both certificates.
  asn_test::Header(&seq, 0x30, root.size() + dsa.size());
  seq.insert(seq.end(), root.begin(), root.end());
  seq.insert(seq.end(), dsa.begin(), dsa.end());
  Bytes trailing(seq);
  trailing.push_back(0);
  // One unusable DSA certificate rejects the whole sequence. A trailing byte, a null pointer and a
  // zero length are refused as well.
  EXPECT_EQ(ktCerts_FromBuf(seq.data(), Len(seq)), nullptr);
  EXPECT_EQ(ktCerts_FromBuf(trailing.data(), Len(trailing)), nullptr);
  EXPECT_EQ(ktCerts_FromBuf(nullptr, 10), nullptr);
  EXPECT_EQ(ktCerts_FromBuf(root.data(), 0), nullptr);
  // An empty sequence is a chain of none.
  const uint8_t empty[] = {0x30, 0x00};
  Chain none(ktCerts_FromBuf(empty, 2));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Count(), 0);
}

}  // namespace
