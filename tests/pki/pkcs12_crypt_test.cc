// The PKCS#12 key derivation, PBE ciphers and MAC check, against OpenSSL's
// own PKCS#12 code (PKCS12_key_gen_uni, PKCS12_pbe_crypt_ex, PKCS12_set_mac)
// on the same bytes; and the RSA key made from a decoded PKCS#8 key.
#include "pki/pkcs12/pkcs12_crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/pkix1/pkix1.h"
#include "crypto/digest.h"
#include "asn1/buf/qv_buf.h"
#include "pki/keys/pkcs1.h"
#include "pki/keys/pub_key.h"
#include "platform/base/owners.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

using asn_test::DebugCapture;
using asn_test::Hex;
using asn_test::OidTlv;
using asn_test::Tlv;
using asn_test::ToHex;

// The ASCII password every PBE and MAC test uses, handed to OpenSSL as is and to our code through
// Bmp.
constexpr char kPassword[] = "Secret-Pass 42";

// Bmp is the BMPString form the import hands over: 0x00 and the byte of each
// character, then a terminating 00 00.
std::vector<uint8_t> Bmp(const std::string &password) {
  // Each character becomes two octets, a zero then the character, so this matches BMPString only
  // for single-byte characters; "Ab" gives 00 41 00 62 00 00.
  std::vector<uint8_t> out;
  for (char c : password) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Pattern gives n octets that vary from one to the next. The value wraps modulo 256, so Pattern(3,
// 9) is 09 28 47, that is 9, 40 and 71.
std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(seed + 31 * i);
  }
  return out;
}

// IntTlv: a non-negative INTEGER element below 2^23, as hex.
std::string IntTlv(int value) {
  std::vector<uint8_t> content;
  // The content octets are built from the low end, most significant first. The empty() test makes
  // 0 come out as a single 00 octet rather than no content.
  for (int v = value; v > 0 || content.empty(); v >>= 8) {
    content.insert(content.begin(), static_cast<uint8_t>(v));
  }
  // A leading octet with its top bit set would read as negative in DER, so a zero is put in front:
  // 128 gives 02 02 00 80, while 127 gives 02 01 7F.
  if (content[0] & 0x80) {
    content.insert(content.begin(), 0);
  }
  return Tlv(0x02, ToHex(content));
}

std::string PbeParamsTlv(const std::vector<uint8_t> &salt, int iterations) {
  // SEQUENCE { OCTET STRING salt, INTEGER iterations }, the parameter layout both OpenSSL and our
  // decoder read for the table's PBE algorithms.
  return Tlv(0x30, Tlv(0x04, ToHex(salt)) + IntTlv(iterations));
}

class Pkcs12CryptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zaric::asn1_modules_init();
    // RC2 and RC4 live in OpenSSL's legacy provider; naming one provider
    // means the default one has to be named too.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    // Both providers stay loaded for the whole suite and are unloaded once in TearDownTestSuite.
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy_, nullptr);
    ASSERT_NE(default_, nullptr);
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
  }

  static OSSL_PROVIDER *legacy_;
  static OSSL_PROVIDER *default_;
};

// Static members are defined here; they stay null until SetUpTestSuite runs.
OSSL_PROVIDER *Pkcs12CryptTest::legacy_ = nullptr;
OSSL_PROVIDER *Pkcs12CryptTest::default_ = nullptr;

// --- key derivation -------------------------------------------------------

TEST_F(Pkcs12CryptTest, GenkeyAgreesWithOpenSsl) {
  // 45 octets take three rounds of either digest, so the update of I between
  // rounds is covered; a 65-octet salt and the long password span two blocks.
  const std::string empty_password;
  const std::string long_password(90, 'x');
  constexpr int kOutLen = 45;
  struct Digest {
    int id;
    const EVP_MD *md;
  };
  // Two digests, three ids, two iteration counts, three salt lengths and two passwords give 72
  // cases, each traced by SCOPED_TRACE.
  for (Digest digest : {Digest{zaric::kMdSha1, EVP_sha1()}, Digest{zaric::kMdMd5, EVP_md5()}}) {
    for (int id = 1; id <= 3; ++id) {
      for (int iterations : {1, 2048}) {
        for (size_t salt_len : {0u, 8u, 65u}) {
          for (const std::string *password : {&empty_password, &long_password}) {
            SCOPED_TRACE(testing::Message()
                         << "digest " << digest.id << " id " << id << " iter " << iterations
                         << " salt " << salt_len << " password " << password->size());
            std::vector<uint8_t> salt = Pattern(salt_len, id);
            std::vector<uint8_t> pw = Bmp(*password);
            std::vector<uint8_t> ours(kOutLen);
            std::vector<uint8_t> theirs(kOutLen);
            // The 64 is the v argument, the same value every PBE table row carries. Success is 0
            // here but 1 for OpenSSL.
            ASSERT_EQ(ktPKCS12_genkey(digest.id, 64, id, salt.data(), static_cast<int>(salt_len),
                                      pw.data(), static_cast<int>(pw.size()), iterations,
                                      ours.data(), kOutLen),
                      0);
            // OpenSSL is always given a readable pointer, even for a zero-length salt.
            uint8_t no_salt = 0;
            ASSERT_EQ(PKCS12_key_gen_uni(pw.data(), static_cast<int>(pw.size()),
                                         salt.empty() ? &no_salt : salt.data(),
                                         static_cast<int>(salt_len), id, iterations, kOutLen,
                                         theirs.data(), digest.md),
                      1);
            // The vectors are compared as hex so that a mismatch prints readable bytes.
            EXPECT_EQ(ToHex(ours), ToHex(theirs));
          }
        }
      }
    }
  }
}

TEST_F(Pkcs12CryptTest, GenkeyRefusesBadArguments) {
  std::vector<uint8_t> pw = Bmp(kPassword);
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[20];
  const int n = static_cast<int>(pw.size());
  // This call succeeds; each refusal below changes one argument of it.
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, 1, salt, 8, pw.data(), n, 1, out, 20), 0);
  DebugCapture capture(true);
  // A digest qv_md_hashbuf does not know.
  EXPECT_EQ(ktPKCS12_genkey(7, 64, 1, salt, 8, pw.data(), n, 1, out, 20), -1);
  EXPECT_NE(capture.text().find("qv_md_hashbuf() returned an error"), std::string::npos);
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 0, 1, salt, 8, pw.data(), n, 1, out, 20), -1);  // v 0
  // A null salt is refused even with a length of 8, as are a null password and a null output
  // below.
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, 1, nullptr, 8, pw.data(), n, 1, out, 20), -1);
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, 1, salt, 8, nullptr, n, 1, out, 20), -1);
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, 1, salt, 8, pw.data(), n, 1, nullptr, 20), -1);
  // An output length of 0 is refused, not treated as nothing to do.
  EXPECT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, 1, salt, 8, pw.data(), n, 1, out, 0), -1);
}

// --- PBE ciphers ----------------------------------------------------------

struct PbeRow {
  const char *name;
  const char *oid;     // dotted
  bool typed;          // the ANY registry decodes its parameters
  const char *banner;  // the topic line the cipher writes
};

// The rows are in the order of ktPKCS12_pbe_table, index for index: TableRowsMatchTheirAlgorithms
// compares them by position, and DecryptionTakesThePadCountOnly takes entry 2 as three-key triple
// DES.
const PbeRow kPbeRows[] = {
    {"rc2_40", "1.2.840.113549.1.12.1.6", true, "Using RC2 with 40 bits key"},
    {"rc2_128", "1.2.840.113549.1.12.1.5", false, "Using RC2 with 128 bits key"},
    {"des3_three_key", "1.2.840.113549.1.12.1.3", true, "Using three key triple DES"},
    {"rc4_128", "1.2.840.113549.1.12.1.1", false, "Using RC4 with 128 bits key"},
    {"rc4_40", "1.2.840.113549.1.12.1.2", false, "Using RC4 with 40 bits key"},
    {"des3_two_key", "1.2.840.113549.1.12.1.4", false, "Using two key triple DES"},
};

// AlgorithmDer is an AlgorithmIdentifier of |oid| with PKCS12PbeParams.
std::vector<uint8_t> AlgorithmDer(const char *oid, const std::vector<uint8_t> &salt,
                                  int iterations) {
  // AlgorithmIdentifier as DER: SEQUENCE { OID, PBE parameters }.
  return Hex(Tlv(0x30, OidTlv(oid) + PbeParamsTlv(salt, iterations)));
}

// OpenSslPbe runs OpenSSL's PKCS#12 PBE over |in| with the ASCII password.
std::vector<uint8_t> OpenSslPbe(const std::vector<uint8_t> &algorithm_der,
                                const std::vector<uint8_t> &in, int encrypt) {
  // d2i_X509_ALGOR moves p, so a local copy of the pointer is passed.
  const unsigned char *p = algorithm_der.data();
  zaric::UniqueWith<X509_ALGOR, X509_ALGOR_free> algor(
      d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algorithm_der.size())));
  EXPECT_NE(algor, nullptr);
  unsigned char *data = nullptr;
  int data_len = 0;
  // kNothing gives OpenSSL a readable pointer when the input is empty.
  static const uint8_t kNothing = 0;
  // OpenSSL's PKCS#12 code takes the ASCII password and converts it itself, so both sides derive
  // from the same BMP bytes that Bmp gives ours.
  EXPECT_NE(PKCS12_pbe_crypt_ex(algor.get(), kPassword, static_cast<int>(strlen(kPassword)),
                                in.empty() ? &kNothing : in.data(), static_cast<int>(in.size()),
                                &data, &data_len, encrypt, nullptr, nullptr),
            nullptr);
  // The output is allocated by OpenSSL, so it is copied out and released with OPENSSL_free.
  std::vector<uint8_t> out(data, data + data_len);
  OPENSSL_free(data);
  return out;
}

// OursPbe runs ktPKCS12crypt with the parameters as the decoder leaves them;
// "FAIL" when it returns -1.
std::string OursPbe(ktASN_AlgorithmIdentifier &algorithm, const std::vector<uint8_t> &in,
                    int direction) {
  std::vector<uint8_t> pw = Bmp(kPassword);
  uint8_t *out = nullptr;
  static const uint8_t kNothing = 0;
  // On success ktPKCS12crypt allocates *out, which std::free releases, and returns its length; a
  // negative result means refusal.
  int n = ktPKCS12crypt(&algorithm.algorithm, algorithm.parameters, pw.data(),
                        static_cast<int>(pw.size()), direction, in.empty() ? &kNothing : in.data(),
                        static_cast<int>(in.size()), &out);
  // Every refusal maps to the one string "FAIL", so the tests compare plain strings.
  if (n < 0) {
    return "FAIL";
  }
  std::string hex = ToHex(out, static_cast<size_t>(n));
  std::free(out);
  return hex;
}

TEST_F(Pkcs12CryptTest, TableRowsMatchTheirAlgorithms) {
  const ktPKCS12_pbe *table = ktPKCS12_pbe_table();
  for (int i = 0; i < ktPKCS12_pbe_count; ++i) {
    SCOPED_TRACE(kPbeRows[i].name);
    char dotted[64];
    // GetStr writes the OID in dotted form into the buffer.
    table[i].oid->GetStr(dotted, sizeof dotted);
    EXPECT_STREQ(dotted, kPbeRows[i].oid);
    EXPECT_EQ(table[i].digest_id, zaric::kMdSha1);
    EXPECT_EQ(table[i].v, 64);
  }
}

TEST_F(Pkcs12CryptTest, EachPbeMatchesOpenSslBothWays) {
  // The topic is raised so that each cipher's banner line reaches the capture; the last statement
  // of the test sets it back to level 0.
  herror_set_topic("QVPKCS12", 2);
  std::vector<uint8_t> salt = Pattern(8, 3);
  for (const PbeRow &row : kPbeRows) {
    for (int iterations : {1, 2048}) {
      std::vector<uint8_t> der = AlgorithmDer(row.oid, salt, iterations);
      ktASN_AlgorithmIdentifier algorithm;
      ASSERT_EQ(ktASN_DecodeBuf(&algorithm, der.data(), static_cast<int>(der.size())), 0);
      // All six algorithms keep a parameters object, typed or raw.
      ASSERT_NE(algorithm.parameters, nullptr);
      // Four of the six algorithms' parameters reach ktPKCS12crypt raw.
      EXPECT_EQ(algorithm.parameters->IsA("ktASN_PKCS12PbeParams") != nullptr, row.typed)
          << row.name;
      // The last plaintext ends in an octet that looks like padding, which a
      // stream cipher must keep.
      for (const std::vector<uint8_t> &plain :
           {Pattern(0, 9), Pattern(7, 9), Pattern(8, 9), Pattern(37, 9),
            std::vector<uint8_t>{0x41, 0x42, 0x05}}) {
        SCOPED_TRACE(testing::Message()
                     << row.name << " iter " << iterations << " len " << plain.size());
        std::vector<uint8_t> theirs = OpenSslPbe(der, plain, 1);
        DebugCapture capture(false);
        // Our ciphertext must equal OpenSSL's octet for octet, and decrypting OpenSSL's must give
        // back the plaintext.
        EXPECT_EQ(OursPbe(algorithm, plain, KT_PKCS12_ENCRYPT), ToHex(theirs));
        EXPECT_EQ(OursPbe(algorithm, theirs, KT_PKCS12_DECRYPT), ToHex(plain));
        // The banner shows which table entry handled the OID.
        EXPECT_NE(capture.text().find(row.banner), std::string::npos);
      }
    }
  }
  herror_set_topic_level("QVPKCS12", 0, 0);
}

TEST_F(Pkcs12CryptTest, ParametersThatAreNotPbeAreRefused) {
  struct Row {
    const char *name;
    const char *oid;
    std::string parameters;  // hex of the parameters element; empty: absent
  };
  const std::string pbe = PbeParamsTlv(Pattern(8, 1), 1);
  const Row rows[] = {
      {"absent", "1.2.840.113549.1.12.1.1", ""},
      {"null", "1.2.840.113549.1.12.1.1", "05 00"},
      {"octets_only", "1.2.840.113549.1.12.1.4", Tlv(0x30, Tlv(0x04, "01 02"))},
      // A third element after salt and count: the raw value is not used up.
      {"trailing_element", "1.2.840.113549.1.12.1.5",
       Tlv(0x30, Tlv(0x04, "01 02") + IntTlv(1) + "05 00")},
  };
  // Sixteen octets are two whole 8-octet blocks, so any refusal comes from the parameters and not
  // from the length check.
  std::vector<uint8_t> ciphertext(16, 0x5A);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // An empty parameters string leaves the AlgorithmIdentifier with the OID alone.
    std::vector<uint8_t> der = Hex(Tlv(0x30, OidTlv(row.oid) + row.parameters));
    ktASN_AlgorithmIdentifier algorithm;
    ASSERT_EQ(ktASN_DecodeBuf(&algorithm, der.data(), static_cast<int>(der.size())), 0);
    DebugCapture capture(true);
    EXPECT_EQ(OursPbe(algorithm, ciphertext, KT_PKCS12_DECRYPT), "FAIL");
    // Each of the four rows fails with the same message.
    EXPECT_NE(capture.text().find("ktPKCS12crypt: parameters are not PBE"), std::string::npos);
  }
}

TEST_F(Pkcs12CryptTest, BlockCipherLengthsAndArguments) {
  std::vector<uint8_t> der = AlgorithmDer("1.2.840.113549.1.12.1.3", Pattern(8, 2), 1);
  ktASN_AlgorithmIdentifier des3;
  ASSERT_EQ(ktASN_DecodeBuf(&des3, der.data(), static_cast<int>(der.size())), 0);
  std::vector<uint8_t> rc4_der = AlgorithmDer("1.2.840.113549.1.12.1.1", Pattern(8, 2), 1);
  ktASN_AlgorithmIdentifier rc4;
  ASSERT_EQ(ktASN_DecodeBuf(&rc4, rc4_der.data(), static_cast<int>(rc4_der.size())), 0);
  {
    // An empty ciphertext has no padding octet to read.
    DebugCapture capture(true);
    EXPECT_EQ(OursPbe(des3, {}, KT_PKCS12_DECRYPT), "FAIL");
    EXPECT_NE(capture.text().find("ktPKCS12crypt: wrong len 0"), std::string::npos);
  }
  {
    DebugCapture capture(true);
    // Twelve octets are not a whole number of 8-octet blocks.
    EXPECT_EQ(OursPbe(des3, Pattern(12, 1), KT_PKCS12_DECRYPT), "FAIL");
    EXPECT_NE(capture.text().find("ktPKCS12crypt: wrong len 12"), std::string::npos);
  }
  // RC4 has no padding: empty in, empty out.
  EXPECT_EQ(OursPbe(rc4, {}, KT_PKCS12_DECRYPT), "");

  std::vector<uint8_t> pw = Bmp(kPassword);
  const int n = static_cast<int>(pw.size());
  uint8_t in[8] = {};
  uint8_t *out = nullptr;
  // rsaEncryption is not in the PBE table, so no cipher is found.
  EXPECT_EQ(ktPKCS12crypt(&rsaEncryption, des3.parameters, pw.data(), n, 1, in, 8, &out), -1);
  EXPECT_EQ(ktPKCS12crypt(nullptr, des3.parameters, pw.data(), n, 1, in, 8, &out), -1);
  EXPECT_EQ(ktPKCS12crypt(&des3.algorithm, des3.parameters, pw.data(), n, 1, nullptr, 8, &out), -1);
  EXPECT_EQ(ktPKCS12crypt(&des3.algorithm, des3.parameters, pw.data(), n, 1, in, 8, nullptr), -1);
  // A direction of 2 is refused.
  EXPECT_EQ(ktPKCS12crypt(&des3.algorithm, des3.parameters, pw.data(), n, 2, in, 8, &out), -1);
  // None of the refusals above allocates, so out stays null.
  EXPECT_EQ(out, nullptr);
}

TEST_F(Pkcs12CryptTest, DecryptionTakesThePadCountOnly) {
  // Plaintexts are encrypted without padding by the table's own triple-DES
  // cipher (checked against OpenSSL above), with the key and IV of the
  // parameters, so that the last octet is chosen freely.
  std::vector<uint8_t> salt = Pattern(8, 4);
  std::vector<uint8_t> der = AlgorithmDer("1.2.840.113549.1.12.1.3", salt, 1);
  ktASN_AlgorithmIdentifier algorithm;
  ASSERT_EQ(ktASN_DecodeBuf(&algorithm, der.data(), static_cast<int>(der.size())), 0);
  // Entry 2 is three-key triple DES, the same algorithm as the OID decoded above.
  const ktPKCS12_pbe &pbe = ktPKCS12_pbe_table()[2];
  std::vector<uint8_t> pw = Bmp(kPassword);
  uint8_t key[24];
  uint8_t iv[8];
  // Key and IV come from the same salt and one iteration as the parameters, so they are what
  // ktPKCS12crypt derives on decryption.
  ASSERT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, KT_PKCS12_KEY_ID, salt.data(), 8, pw.data(),
                            static_cast<int>(pw.size()), 1, key, 24),
            0);
  ASSERT_EQ(ktPKCS12_genkey(zaric::kMdSha1, 64, KT_PKCS12_IV_ID, salt.data(), 8, pw.data(),
                            static_cast<int>(pw.size()), 1, iv, 8),
            0);
  struct Row {
    const char *name;
    const char *plain;  // hex, whole blocks
    const char *want;   // hex of what decryption returns, or "FAIL"
  };
  const Row rows[] = {
      {"pad_8_whole_block", "08 08 08 08 08 08 08 08", ""},
      {"pad_2", "41 42 43 44 45 46 02 02", "41 42 43 44 45 46"},
      // The pad octets are not compared: only the count is used.
      {"pad_octets_differ", "41 42 43 44 45 46 07 02", "41 42 43 44 45 46"},
      // A pad of 0 takes nothing off.
      {"pad_0", "41 42 43 44 45 46 47 00", "41 42 43 44 45 46 47 00"},
      {"pad_9", "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 09", "FAIL"},
      {"pad_ff", "41 42 43 44 45 46 47 FF", "FAIL"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> data = Hex(row.plain);
    uint8_t chain[8];
    // Each row encrypts from the derived IV through its own copy.
    std::memcpy(chain, iv, 8);
    // Encryption here adds no padding, so the plaintext's last octet is what decryption reads as
    // the pad count.
    pbe.cipher(data.data(), static_cast<int>(data.size()), key, 24, chain, KT_PKCS12_ENCRYPT);
    // For pad_9 the count exceeds the 8-octet block; for pad_ff it exceeds the whole input.
    EXPECT_EQ(OursPbe(algorithm, data, KT_PKCS12_DECRYPT), row.want);
  }
}

// --- MAC ------------------------------------------------------------------

// MacPfx makes a PFX around |content| (the authSafe octets) whose MAC
// OpenSSL computes over them with |password|; 1 iteration leaves the count
// out, as OpenSSL writes it.
std::vector<uint8_t> MacPfx(const std::vector<uint8_t> &content, const char *password,
                            int iterations) {
  // PFX SEQUENCE { INTEGER 3, ContentInfo { data OID, [0] OCTET STRING content } } with no macData
  // yet.
  std::vector<uint8_t> bare =
      Hex(Tlv(0x30, IntTlv(3) + Tlv(0x30, OidTlv("1.2.840.113549.1.7.1") +
                                              Tlv(0xA0, Tlv(0x04, ToHex(content))))));
  const unsigned char *p = bare.data();
  zaric::UniqueWith<PKCS12, PKCS12_free> p12(
      d2i_PKCS12(nullptr, &p, static_cast<long>(bare.size())));
  EXPECT_NE(p12, nullptr);
  std::vector<uint8_t> salt = Pattern(8, 5);
  // PKCS12_set_mac computes HMAC-SHA1 over the content octets with an 8-octet salt and adds the
  // macData.
  EXPECT_EQ(PKCS12_set_mac(p12.get(), password, static_cast<int>(strlen(password)), salt.data(), 8,
                           iterations, EVP_sha1()),
            1);
  unsigned char *der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  EXPECT_GT(len, 0);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Authenticate decodes |der| and checks its MAC with |password|: "OK" or the
// error text.
std::string Authenticate(const std::vector<uint8_t> &der, const std::string &password) {
  ktASN_PFX pfx;
  // A file the decoder rejects never reaches the MAC check.
  if (ktASN_DecodeBuf(&pfx, der.data(), static_cast<int>(der.size())) != 0) {
    return "UNDECODABLE";
  }
  std::vector<uint8_t> pw = Bmp(password);
  qvString err;
  int ok = ktPKCS12_AuthenticatePFX(&pfx, pw.data(), static_cast<int>(pw.size()), err);
  if (ok == 1) {
    // A success that still leaves text in err is reported separately so that it fails the
    // comparison.
    return err.Length() == 0 ? "OK" : "OK WITH TEXT";
  }
  // On failure the error text is what the tests compare.
  return err.c_str() != nullptr ? err.c_str() : "NO TEXT";
}

TEST_F(Pkcs12CryptTest, MacAgreesWithOpenSsl) {
  const std::string kWrong =
      "The password you have typed is incorrect. \nPlease note that the password is "
      "case-sensitive.\nMake sure the Caps Lock is not accidentally on.";
  std::vector<uint8_t> content = Pattern(100, 6);
  for (int iterations : {1, 2048}) {
    SCOPED_TRACE(iterations);
    std::vector<uint8_t> der = MacPfx(content, kPassword, iterations);
    EXPECT_EQ(Authenticate(der, kPassword), "OK");
    // The password differs only in the case of its first letter.
    EXPECT_EQ(Authenticate(der, "secret-pass 42"), kWrong);  // case matters
    // The empty password becomes the two octets 00 00.
    EXPECT_EQ(Authenticate(der, ""), kWrong);
  }
}

TEST_F(Pkcs12CryptTest, MacRefusesMalformedFiles) {
  // The authSafe content is 30 00, an empty SEQUENCE.
  const std::string data_info =
      Tlv(0x30, OidTlv("1.2.840.113549.1.7.1") + Tlv(0xA0, Tlv(0x04, "30 00")));
  auto mac_data = [](size_t digest_len) {
    // MacData is SEQUENCE { DigestInfo { SHA-1 with NULL, OCTET STRING digest }, OCTET STRING
    // salt, INTEGER 1 }, with the digest length chosen by the caller.
    std::string sha1 = Tlv(0x30, OidTlv("1.3.14.3.2.26") + "05 00");
    return Tlv(0x30, Tlv(0x30, sha1 + Tlv(0x04, ToHex(Pattern(digest_len, 7)))) +
                         Tlv(0x04, "01 02 03 04 05 06 07 08") + IntTlv(1));
  };
  struct Row {
    const char *name;
    std::string pfx;
    const char *want;
  };
  const Row rows[] = {
      {"no_mac_data", Tlv(0x30, IntTlv(3) + data_info), "Corrupted PKCS#12 file"},
      {"sha256_length_mac", Tlv(0x30, IntTlv(3) + data_info + mac_data(32)),
       "Unexpected digest len 32"},
      // A content type other than data keeps its content raw: no octets to MAC.
      {"content_not_octets",
       Tlv(0x30,
           IntTlv(3) + Tlv(0x30, OidTlv("1.2.3.4") + Tlv(0xA0, Tlv(0x04, "30 00"))) + mac_data(20)),
       "Corrupted PKCS#12 file"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Authenticate(Hex(row.pfx), kPassword), row.want);
  }
  qvString err;
  // A null PFX is refused with the same text as a file without macData.
  EXPECT_EQ(ktPKCS12_AuthenticatePFX(nullptr, nullptr, 0, err), 0);
  EXPECT_STREQ(err.c_str(), "Corrupted PKCS#12 file");
}

// --- PKCS#8 keys ----------------------------------------------------------

TEST_F(Pkcs12CryptTest, RsaKeyFromPkcs8) {
  // 1024 bits keep key generation quick.
  zaric::UniqueWith<EVP_PKEY, EVP_PKEY_free> pkey(EVP_RSA_gen(1024));
  ASSERT_NE(pkey, nullptr);
  zaric::UniqueWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(pkey.get()));
  ASSERT_NE(p8, nullptr);
  unsigned char *der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  ASSERT_GT(len, 0);
  // The PKCS#8 DER is the decoder's input.
  std::vector<uint8_t> pkcs8(der, der + len);
  OPENSSL_free(der);
  der = nullptr;
  len = i2d_PrivateKey(pkey.get(), &der);  // RSAPrivateKey
  ASSERT_GT(len, 0);
  std::vector<uint8_t> pkcs1(der, der + len);
  OPENSSL_free(der);

  ktASN_PrivateKeyInfo info;
  ASSERT_EQ(ktASN_DecodeBuf(&info, pkcs8.data(), static_cast<int>(pkcs8.size())), 0);
  // The key holds one reference and is released with ktFreePKobj at the end.
  ktPubKey *key = ktPubKeyfromPKCS8(&info);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->HasKey(), 1);
  std::vector<uint8_t> exported(2048);
  // Export with 2 gives the octets this test compares to OpenSSL's RSAPrivateKey DER.
  int n = key->Export(2, exported.data(), static_cast<int>(exported.size()));
  ASSERT_GT(n, 0);
  exported.resize(static_cast<size_t>(n));
  // Equality shows the key from PKCS#8 carries every private component unchanged.
  EXPECT_EQ(ToHex(exported), ToHex(pkcs1));
  ktFreePKobj(key);
}

TEST_F(Pkcs12CryptTest, Pkcs8KeysThatAreNotRsaKeys) {
  struct Row {
    const char *name;
    std::string der;
    const char *message;
  };
  // Both rows decode as PrivateKeyInfo. The first names a non-RSA algorithm; the second names RSA
  // but wraps a SEQUENCE holding only INTEGER 1 instead of an RSAPrivateKey.
  const Row rows[] = {
      {"ec_algorithm",
       Tlv(0x30, IntTlv(0) +
                     Tlv(0x30, OidTlv("1.2.840.10045.2.1") + OidTlv("1.2.840.10045.3.1.7")) +
                     Tlv(0x04, "30 03 02 01 01")),
       "ktPubKeyfromPKCS8: Unsupporetd algorithm"},
      {"rsa_octets_not_a_key",
       Tlv(0x30, IntTlv(0) + Tlv(0x30, OidTlv("1.2.840.113549.1.1.1") + "05 00") +
                     Tlv(0x04, "30 03 02 01 01")),
       "ktPubKeyfromPKCS8: Error decoding RSA key"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktASN_PrivateKeyInfo info;
    ASSERT_EQ(asn_test::DecodeHex(info, row.der), 0);
    DebugCapture capture(true);
    EXPECT_EQ(ktPubKeyfromPKCS8(&info), nullptr);
    // The message is looked for as a substring of the captured text.
    EXPECT_NE(capture.text().find(row.message), std::string::npos) << capture.text();
  }
  // A null PrivateKeyInfo gives null.
  EXPECT_EQ(ktPubKeyfromPKCS8(nullptr), nullptr);
}

}  // namespace
