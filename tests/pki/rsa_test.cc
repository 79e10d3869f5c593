// RSA keys against the openssl command line on keys and certificates it
// made: every import form, signatures and encryption in both directions,
// the DER and key-set forms, signed structures, and the edge rows of the
// operations.
#include "pki/keys/rsa_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "crypto/digest.h"
#include "pki/keys/pkcs1.h"
#include "platform/set/ktset.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Lets a unique_ptr release a key handle through ktFreePKobj instead of delete, so every early
// ASSERT return still frees it.
struct KeyFree {
  void operator()(ktPubKey *key) const { ktFreePKobj(key); }
};
using Key = std::unique_ptr<ktPubKey, KeyFree>;

// The same for key sets, which must go back through ktobj_free.
struct SetFree {
  void operator()(KtSet *set) const { ktobj_free(set); }
};
using Set = std::unique_ptr<KtSet, SetFree>;

// The key API takes int lengths; fixtures and buffers here are a few kilobytes, so the narrowing
// cannot overflow.
int Len(const Bytes &b) {
  return static_cast<int>(b.size());
}

// Reads a file from the fixture directory fixed at build time, where the openssl-made keys and
// certificates live.
Bytes Fixture(const std::string &name) {
  return asn_test::ReadFile(fs::path(ZARIC_KEY_FIXTURES_DIR) / name);
}

std::string FixturePath(const std::string &name) {
  return (fs::path(ZARIC_KEY_FIXTURES_DIR) / name).string();
}

// The type goes to ktPubKey_NewRSA unchanged: these tests pass 1 with public PKCS#1 DER and 2 with
// private DER, and show 7 refused.
Key Import(int type, const Bytes &der) {
  return Key(ktPubKey_NewRSA(type, der.data(), Len(der)));
}

// ImportSet makes a key from a key set, the set travelling as a pointer.
Key ImportSet(KtSet *set, int len = static_cast<int>(sizeof(void *))) {
  // Type 0 passes the KtSet pointer itself as the data, with the pointer's size as the length;
  // KeySetRoundTrip shows a length of 4 refused.
  return Key(ktPubKey_NewRSA(0, set, len));
}

// 20 bytes hold a SHA-1 digest and an MD5 one of 16; the buffer is cut to the returned length, and
// a failure (n <= 0) leaves it empty, so later checks fail rather than read stale bytes.
Bytes Digest(int digest_id, const Bytes &message) {
  Bytes out(20);
  int n = qv_md_hashbuf(message.data(), message.size(), out.data(), out.size(), digest_id);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// 512 bytes cover any modulus up to 4096 bits; an error code (negative) leaves an empty signature,
// which then fails its verification or length check.
Bytes Sign(ktPubKey *key, int op, int digest_id, const Bytes &data) {
  Bytes sig(512);
  int n = key->Sign(op, digest_id, data.data(), Len(data), sig.data(), Len(sig));
  sig.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return sig;
}

// Same trimming as Sign: the result holds exactly the DER the key wrote, so it can be compared
// with a fixture byte for byte.
Bytes ExportDer(ktPubKey *key, int type) {
  Bytes out(4096);
  int n = key->Export(type, out.data(), Len(out));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Type 0 writes a new set's pointer into |set| and returns 0; the capacity must be exactly the
// pointer's size, as ExportEqualsOpensslDer shows.
Set ExportSet(ktPubKey *key) {
  KtSet *set = nullptr;
  EXPECT_EQ(key->Export(0, &set, static_cast<int>(sizeof(void *))), 0);
  return Set(set);
}

// Nine bytes, well under the 117 that PKCS#1 v1.5 encryption allows with a 1024-bit key (128 -
// 11), so both fixture sizes can encrypt it.
const Bytes kMessage = {'z', 'a', 'r', 'i', 'c', ' ', 'r', 's', 'a'};

class RsaTest : public ::testing::Test {
 protected:
  // The ASN.1 modules are registered once, before any key in the suite is parsed.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
  // A fresh directory per test keeps the files named "sig", "message" or "theirs" from one test
  // out of the next.
  void SetUp() override { dir_ = zaric_test::TempDir(); }

  // Write puts |bytes| in a file of the test's directory and gives its path.
  std::string Write(const std::string &name, const Bytes &bytes) {
    std::string path = (fs::path(dir_) / name).string();
    // The ofstream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before openssl reads the returned path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Only builds the name; openssl creates the file through -out.
  std::string Path(const std::string &name) { return (fs::path(dir_) / name).string(); }

  // Openssl runs the command line and expects it to succeed.
  zaric_test::RunResult Openssl(std::vector<std::string> args) {
    // The program path becomes argv[0], ahead of the subcommand.
    args.insert(args.begin(), ZARIC_OPENSSL_PROGRAM);
    zaric_test::RunResult r = zaric_test::Run(args);
    // A failing command is reported with its stderr, but its result is still returned, so the
    // caller's checks on the output run too.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r;
  }

  std::string dir_;
};

TEST_F(RsaTest, ImportsEveryFixtureForm) {
  for (const char *bits : {"2048", "1024"}) {
    SCOPED_TRACE(bits);
    const std::string base = std::string("rsa") + bits;
    Bytes p8 = Fixture(base + "_p8.der");
    int p8_len = Len(p8);
    // The conversion works in place and shrinks |p8_len| to the PKCS#1 length; the vector is cut
    // to that length and must then equal openssl's own PKCS#1 DER.
    ASSERT_EQ(ktPKCS1fromPKCS8(p8.data(), &p8_len), 0);
    p8.resize(static_cast<size_t>(p8_len));
    EXPECT_EQ(p8, Fixture(base + "_priv.der"));

    Key priv = Import(2, Fixture(base + "_priv.der"));
    Key from_p8 = Import(2, p8);
    Key pub = Import(1, Fixture(base + "_pub.der"));
    ASSERT_TRUE(priv && from_p8 && pub);
    // Private and public handles report different fixed capability masks; each import form must
    // give the same mask as the DER form of its kind.
    EXPECT_EQ(priv->Capabilities(), 0x559);
    EXPECT_EQ(pub->Capabilities(), 0x150);
    // GetLen(0) gives the modulus in bits and GetLen(1) in bytes, e.g. 2048 and 256.
    EXPECT_EQ(pub->Key()->GetLen(0), std::stoi(bits));
    EXPECT_EQ(pub->Key()->GetLen(1), std::stoi(bits) / 8);

    // Each private form signs what the public form accepts.
    const Bytes digest = Digest(zaric::kMdSha1, kMessage);
    // A key from the PKCS#8 conversion must sign exactly as the key read from PKCS#1.
    for (ktPubKey *signer : {priv.get(), from_p8.get()}) {
      const Bytes sig = Sign(signer, 0, zaric::kMdSha1, digest);
      EXPECT_EQ(pub->Verify(0, zaric::kMdSha1, digest.data(), Len(digest), sig.data(), Len(sig)),
                0);
    }
    // The third argument picks the private form (1) or the public form (0) to check against.
    EXPECT_EQ(
        qvRSA_DER_Valid(Fixture(base + "_priv.der").data(), Len(Fixture(base + "_priv.der")), 1),
        1);
    EXPECT_EQ(
        qvRSA_DER_Valid(Fixture(base + "_pub.der").data(), Len(Fixture(base + "_pub.der")), 0), 1);
  }
  // Neither form reads the other's DER, nor garbage.
  const Bytes pub_der = Fixture("rsa1024_pub.der");
  // Public DER lacks the private fields, so checking it as private fails.
  EXPECT_EQ(qvRSA_DER_Valid(pub_der.data(), Len(pub_der), 1), 0);
  EXPECT_EQ(Import(2, pub_der), nullptr);
  // An empty SEQUENCE has no modulus, and type 7 is not a form the import knows.
  EXPECT_EQ(Import(1, Bytes{0x30, 0x00}), nullptr);
  EXPECT_EQ(Import(7, pub_der), nullptr);
}

// openssl dgst -verify hashes the message itself and expects a PKCS#1 v1.5 DigestInfo signature,
// so this shows op 0 wraps the given digest in the DigestInfo of |id|.
TEST_F(RsaTest, SignOp0VerifiesWithOpensslDgst) {
  Key key = Import(2, Fixture("rsa2048_priv.der"));
  ASSERT_TRUE(key);
  const std::string message = Write("message", kMessage);
  for (auto [name, id] : {std::pair{"md5", zaric::kMdMd5}, std::pair{"sha1", zaric::kMdSha1}}) {
    SCOPED_TRACE(name);
    const Bytes sig = Sign(key.get(), 0, id, Digest(id, kMessage));
    // A signature is always the modulus length, 256 bytes for 2048 bits.
    ASSERT_EQ(Len(sig), 256);
    zaric_test::RunResult r =
        Openssl({"dgst", std::string("-") + name, "-verify", FixturePath("rsa2048_spki.pem"),
                 "-signature", Write("sig", sig), message});
    EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
  }
}

// Op 2 accepts openssl's DigestInfo signature; one flipped bit must turn that into
// KT_PK_CHECK_FAILED rather than another error.
TEST_F(RsaTest, OpensslDgstSignaturePassesVerifyOp2) {
  Key key = Import(1, Fixture("rsa2048_pub.der"));
  ASSERT_TRUE(key);
  Openssl({"dgst", "-sha1", "-sign", FixturePath("rsa2048.pem"), "-out", Path("sig"),
           Write("message", kMessage)});
  Bytes sig = asn_test::ReadFile(Path("sig"));
  const Bytes digest = Digest(zaric::kMdSha1, kMessage);
  EXPECT_EQ(key->Verify(2, zaric::kMdSha1, digest.data(), Len(digest), sig.data(), Len(sig)), 0);
  sig[100] ^= 0x10;
  EXPECT_EQ(key->Verify(2, zaric::kMdSha1, digest.data(), Len(digest), sig.data(), Len(sig)),
            KT_PK_CHECK_FAILED);
}

// Op 1 pads the raw data with no DigestInfo, which is why -verifyrecover gives back exactly the
// message bytes, and Verify op 1 accepts pkeyutl -sign output over the same bytes.
TEST_F(RsaTest, Op1RawSignaturesBothWays) {
  Key priv = Import(2, Fixture("rsa2048_priv.der"));
  Key pub = Import(1, Fixture("rsa2048_pub.der"));
  ASSERT_TRUE(priv && pub);
  const Bytes sig = Sign(priv.get(), 1, 0, kMessage);
  zaric_test::RunResult r = Openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                                     FixturePath("rsa2048_spki.pem"), "-in", Write("sig", sig)});
  EXPECT_EQ(r.out, std::string(kMessage.begin(), kMessage.end()));

  Openssl({"pkeyutl", "-sign", "-inkey", FixturePath("rsa2048.pem"), "-in",
           Write("message", kMessage), "-out", Path("theirs")});
  const Bytes theirs = asn_test::ReadFile(Path("theirs"));
  EXPECT_EQ(pub->Verify(1, 0, kMessage.data(), Len(kMessage), theirs.data(), Len(theirs)), 0);
}

TEST_F(RsaTest, EncryptionBothWays) {
  Key priv = Import(2, Fixture("rsa2048_priv.der"));
  Key pub = Import(1, Fixture("rsa2048_pub.der"));
  ASSERT_TRUE(priv && pub);
  Bytes ours(256);
  // Encryption output is the modulus length whatever the plaintext length.
  ASSERT_EQ(pub->Encrypt(0, kMessage.data(), Len(kMessage), ours.data(), Len(ours)), 256);
  zaric_test::RunResult r = Openssl(
      {"pkeyutl", "-decrypt", "-inkey", FixturePath("rsa2048.pem"), "-in", Write("ours", ours)});
  EXPECT_EQ(r.out, std::string(kMessage.begin(), kMessage.end()));

  Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", FixturePath("rsa2048_spki.pem"), "-in",
           Write("message", kMessage), "-out", Path("theirs")});
  const Bytes theirs = asn_test::ReadFile(Path("theirs"));
  Bytes plain(256);
  int n = priv->Decrypt(0, theirs.data(), Len(theirs), plain.data(), Len(plain));
  ASSERT_EQ(n, Len(kMessage));
  plain.resize(static_cast<size_t>(n));
  EXPECT_EQ(plain, kMessage);

  // A capacity below L goes through the temporary buffer: enough for the
  // plaintext succeeds, one byte less is too long.
  Bytes exact(kMessage.size());
  EXPECT_EQ(priv->Decrypt(0, theirs.data(), Len(theirs), exact.data(), Len(exact)), Len(kMessage));
  EXPECT_EQ(exact, kMessage);
  // Nine bytes of plaintext into a capacity of 8 is refused with KT_PK_TOO_LONG and not a
  // short-buffer code.
  EXPECT_EQ(priv->Decrypt(0, theirs.data(), Len(theirs), exact.data(), Len(exact) - 1),
            KT_PK_TOO_LONG);
}

TEST_F(RsaTest, ExportEqualsOpensslDer) {
  Key key = Import(2, Fixture("rsa2048_priv.der"));
  ASSERT_TRUE(key);
  EXPECT_EQ(ExportDer(key.get(), 1), Fixture("rsa2048_pub.der"));
  EXPECT_EQ(ExportDer(key.get(), 2), Fixture("rsa2048_priv.der"));
  const int priv_len = Len(Fixture("rsa2048_priv.der"));
  // A null buffer with capacity 0 asks for the needed length, the full DER size.
  EXPECT_EQ(key->Export(2, nullptr, 0), priv_len);
  Bytes small(static_cast<size_t>(priv_len - 1));
  EXPECT_EQ(key->Export(2, small.data(), Len(small)), KT_PK_SHORT_BUFFER);

  // Type 0's capacity is the size of the pointer, 8 bytes here.
  KtSet *set = nullptr;
  EXPECT_EQ(key->Export(0, &set, 4), KT_PK_BAD_ARG);
  EXPECT_EQ(key->Export(0, nullptr, static_cast<int>(sizeof(void *))), KT_PK_BAD_ARG);
  EXPECT_EQ(set, nullptr);
  // Type 5 is no export form.
  EXPECT_EQ(key->Export(5, small.data(), Len(small)), KT_PK_UNSUPPORTED);

  Key pub = Import(1, Fixture("rsa2048_pub.der"));
  ASSERT_TRUE(pub);
  // A public handle has no private form to give, even as a size query.
  EXPECT_EQ(pub->Export(2, nullptr, 0), KT_PK_BAD_ARG);
}

TEST_F(RsaTest, SetPkcs8ReversedIsOpensslPkcs8) {
  Key key = Import(2, Fixture("rsa2048_priv.der"));
  ASSERT_TRUE(key);
  Set set = ExportSet(key.get());
  ASSERT_TRUE(set);
  // The set keeps PKCS#8 as hex under the "private" child, with its bytes in reverse order;
  // reversing them gives openssl's PKCS#8 byte for byte.
  Bytes pkcs8 = zaric_test::from_hex(ktobj_get(ktobj_getobj(set.get(), "private", 0), "pkcs8"));
  std::reverse(pkcs8.begin(), pkcs8.end());
  EXPECT_EQ(pkcs8, Fixture("rsa2048_p8.der"));
}

TEST_F(RsaTest, KeySetRoundTrip) {
  Key key = Import(2, Fixture("rsa1024_priv.der"));
  Key pub = Import(1, Fixture("rsa1024_pub.der"));
  ASSERT_TRUE(key && pub);
  const Bytes digest = Digest(zaric::kMdSha1, kMessage);

  // With the CRT values the key comes back whole, through "pkcs8".
  Set full = ExportSet(key.get());
  ASSERT_TRUE(full);
  Key again = ImportSet(full.get());
  ASSERT_TRUE(again);
  // The private DER matches the fixture, so p, q and the CRT values all came back.
  EXPECT_EQ(ExportDer(again.get(), 2), Fixture("rsa1024_priv.der"));

  // A "pkcs8" that does not read is passed over for the numbers.
  ktobj_put(ktobj_getobj(full.get(), "private", 0), "pkcs8", "00ff");
  {
    // The debug log is the only sign that the bad "pkcs8" was skipped rather than used.
    asn_test::DebugCapture capture(true);
    Key fallback = ImportSet(full.get());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->Capabilities(), 0x559);
    EXPECT_NE(capture.text().find("qvRSA_from_set: error reading pkcs8 - continuing"),
              std::string::npos);
  }

  // Without them it is built from n, e and d: it still signs, and its own
  // set carries no "pkcs8".
  ktobj_remove(ktobj_getobj(full.get(), "private", 0), "pkcs8");
  Key numbers = ImportSet(full.get());
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->Capabilities(), 0x559);
  const Bytes sig = Sign(numbers.get(), 0, zaric::kMdSha1, digest);
  EXPECT_EQ(pub->Verify(0, zaric::kMdSha1, digest.data(), Len(digest), sig.data(), Len(sig)), 0);
  Set numbers_set = ExportSet(numbers.get());
  ASSERT_TRUE(numbers_set);
  // ktobj_get gives "" for the removed field, showing a key built from numbers writes no "pkcs8".
  EXPECT_STREQ(ktobj_get(ktobj_getobj(numbers_set.get(), "private", 0), "pkcs8"), "");
  EXPECT_EQ(ExportDer(numbers.get(), 1), Fixture("rsa1024_pub.der"));

  // A public key's set has no "private" and comes back public.
  Set pub_set = ExportSet(pub.get());
  ASSERT_TRUE(pub_set);
  EXPECT_EQ(ktobj_getobj(pub_set.get(), "private", 0), nullptr);
  Key pub_again = ImportSet(pub_set.get());
  ASSERT_TRUE(pub_again);
  EXPECT_EQ(pub_again->Capabilities(), 0x150);

  // A "private" child without d, and a pointer length other than 8, give no
  // key.
  ktobj_putobj(pub_set.get(), "private", ktobj_new(""));
  // A "private" child with no d makes import fail instead of falling back to a public key.
  EXPECT_EQ(ImportSet(pub_set.get()), nullptr);
  // The set is valid; only the length 4, not the pointer's size, makes it refused.
  EXPECT_EQ(ImportSet(full.get(), 4), nullptr);
}

TEST_F(RsaTest, OperationEdgeRows) {
  Key priv = Import(2, Fixture("rsa1024_priv.der"));
  Key pub = Import(1, Fixture("rsa1024_pub.der"));
  ASSERT_TRUE(priv && pub);
  const Bytes digest = Digest(zaric::kMdSha1, kMessage);
  const Bytes sig = Sign(priv.get(), 0, zaric::kMdSha1, digest);
  ASSERT_EQ(Len(sig), 128);
  Bytes out(128);
  const Bytes too_long(118);  // L - 11 bytes fit the padding
  const uint8_t *d = digest.data();
  struct Row {
    const char *name;
    int got;
    int want;
  } rows[] = {
      {"Sign without d", pub->Sign(0, zaric::kMdSha1, d, 20, out.data(), 128), KT_PK_UNSUPPORTED},
      {"Sign NULL data", priv->Sign(0, zaric::kMdSha1, nullptr, 20, out.data(), 128),
       KT_PK_BAD_ARG},
      {"Sign asks for L", priv->Sign(0, zaric::kMdSha1, d, 20, nullptr, 0), 128},
      {"Sign short output", priv->Sign(0, zaric::kMdSha1, d, 20, out.data(), 127),
       KT_PK_SHORT_BUFFER},
      {"Sign op 4", priv->Sign(4, zaric::kMdSha1, d, 20, out.data(), 128), KT_PK_UNSUPPORTED},
      {"Sign digest id 3", priv->Sign(0, 3, d, 20, out.data(), 128), KT_PK_NO_DIGESTINFO},
      {"Verify NULL signature", pub->Verify(0, zaric::kMdSha1, d, 20, nullptr, 128), KT_PK_BAD_ARG},
      {"Verify empty data", pub->Verify(0, zaric::kMdSha1, d, 0, sig.data(), 128), KT_PK_BAD_ARG},
      {"Verify op 1 of a DigestInfo signature",
       pub->Verify(1, zaric::kMdSha1, d, 20, sig.data(), 128), KT_PK_CHECK_FAILED},
      {"Encrypt asks for L", pub->Encrypt(0, d, 20, nullptr, 0), 128},
      {"Encrypt short output", pub->Encrypt(0, d, 20, out.data(), 127), KT_PK_SHORT_BUFFER},
      {"Encrypt too long for the padding", pub->Encrypt(0, too_long.data(), 118, out.data(), 128),
       KT_PK_FAILED},
      {"Decrypt NULL output", priv->Decrypt(0, sig.data(), 128, nullptr, 128), KT_PK_BAD_ARG},
      {"Decrypt with a public key", pub->Decrypt(0, sig.data(), 128, out.data(), 128),
       KT_PK_CHECK_FAILED},
      {"Decrypt of a signature", priv->Decrypt(0, sig.data(), 128, out.data(), 128),
       KT_PK_CHECK_FAILED},
      {"GetLen type 2", pub->Key()->GetLen(2), 128},
      {"GetLen type 3", pub->Key()->GetLen(3), -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }

  // A signature one byte short is refused before any RSA operation.
  asn_test::DebugCapture debug(true);
  // A 127-byte signature against a 128-byte modulus is refused on its length alone, before any RSA
  // operation runs.
  EXPECT_EQ(pub->Verify(0, zaric::kMdSha1, d, 20, sig.data(), 127), KT_PK_TOO_LONG);
  EXPECT_NE(debug.text().find("Signature length mismatch 127 != 128"), std::string::npos);
  // No "Verify failed" line proves the length check came first.
  EXPECT_EQ(debug.text().find("qvSRSA_imp::Verify failed"), std::string::npos);

  // A handle without a key, and the import of nothing.
  EXPECT_EQ(Import(2, Bytes{}), nullptr);
  // A handle built directly with no data holds no key; Sign and Export then give KT_PK_NO_KEY and
  // no other error.
  qvSRSA_imp empty(2, nullptr, 0);
  EXPECT_EQ(empty.HasKey(), 0);
  EXPECT_EQ(empty.Capabilities(), 0);
  EXPECT_EQ(empty.Sign(0, zaric::kMdSha1, d, 20, out.data(), 128), KT_PK_NO_KEY);
  EXPECT_EQ(empty.Export(1, nullptr, 0), KT_PK_NO_KEY);
}

TEST_F(RsaTest, HerrorNamesTheKeyParts) {
  Key priv = Import(2, Fixture("rsa1024_priv.der"));
  Key pub = Import(1, Fixture("rsa1024_pub.der"));
  ASSERT_TRUE(priv && pub);
  {
    asn_test::DebugCapture debug(true);
    // The private dump labels the exponent "Public exponent" and notes the CRT shortcut; the
    // public dump only prints "Exponent".
    priv->Herror();
    EXPECT_NE(debug.text().find("Modulus:"), std::string::npos) << debug.text();
    EXPECT_NE(debug.text().find("Public exponent: 65537"), std::string::npos) << debug.text();
    EXPECT_NE(debug.text().find("Private operation can use shortcut"), std::string::npos);
  }
  asn_test::DebugCapture debug(true);
  pub->Herror();
  EXPECT_NE(debug.text().find("Exponent: 65537"), std::string::npos) << debug.text();
  EXPECT_EQ(debug.text().find("Public exponent"), std::string::npos);
  EXPECT_EQ(debug.text().find("shortcut"), std::string::npos);
}

// kt_VerifySigned gives 0 on success, -1 for a signature that does not check, -2 for bytes after
// the DER, and -3 for a digest it cannot use.
TEST_F(RsaTest, VerifySignedCertificates) {
  Key key = Import(1, Fixture("rsa1024_pub.der"));
  ASSERT_TRUE(key);
  Bytes changed = Fixture("cert_sha1.der");
  changed[changed.size() - 5] ^= 0x01;  // inside the signature
  Bytes trailing = Fixture("cert_sha1.der");
  trailing.push_back(0);
  struct Row {
    const char *name;
    Bytes der;
    int want;
  } rows[] = {
      {"SHA-1", Fixture("cert_sha1.der"), 0},
      {"MD5", Fixture("cert_md5.der"), 0},
      {"SHA-256 is not supported", Fixture("cert_sha256.der"), -3},
      {"changed signature", changed, -1},
      {"trailing byte", trailing, -2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Guards against an empty fixture, which would make the expected codes meaningless.
    ASSERT_FALSE(row.der.empty());
    EXPECT_EQ(kt_VerifySigned(key.get(), row.der.data(), Len(row.der)), row.want);
  }
  // Another key does not verify them.
  Key other = Import(1, Fixture("rsa2048_pub.der"));
  ASSERT_TRUE(other);
  const Bytes cert = Fixture("cert_sha1.der");
  // The signature check, not the parsing, fails with the wrong key: -1 like a changed signature.
  EXPECT_EQ(kt_VerifySigned(other.get(), cert.data(), Len(cert)), -1);
}

TEST_F(RsaTest, SigAlgDigestIds) {
  // The SHA-256 OID is built from its dotted form and owned here, so the table row can refer to
  // it.
  std::unique_ptr<ktAsnOid> sha256(ktNUM2OID("1.2.840.113549.1.1.11"));
  ASSERT_TRUE(sha256);
  struct Row {
    const char *name;
    // A reference, bound to the static OIDs and to *sha256, all of which outlive the rows.
    const ktAsnOid &oid;
    int want;
  } rows[] = {
      {"md5WithRSAEncryption", md5WithRSAEncryption, zaric::kMdMd5},
      {"sha1WithRSAEncryption", sha1WithRSAEncryption, zaric::kMdSha1},
      {"OIW sha-1WithRSASignature", id_sha1WithRSASignature, zaric::kMdSha1},
      {"sha256WithRSAEncryption", *sha256, 3},
      {"rsaEncryption", rsaEncryption, 3},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ktASN_AlgorithmIdentifier> alg(ktASN_NewAlgorithmIdentifier(row.oid, nullptr));
    ASSERT_TRUE(alg);
    // Known MD5 and SHA-1 OIDs, the OIW one included, map to their digest ids; any other OID gives
    // 3, the id Sign refuses with KT_PK_NO_DIGESTINFO.
    EXPECT_EQ(ktSigAlgDigestId(alg.get()), row.want);
  }
  // A null identifier gives the same 3 instead of failing.
  EXPECT_EQ(ktSigAlgDigestId(nullptr), 3);
}

}  // namespace
