// The PKCS#1/PKCS#8 conversions: exact DigestInfo and PrivateKeyInfo bytes,
// the comparison modes, and the failures that must leave the caller's
// buffer alone.
#include "pki/keys/pkcs1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "crypto/digest.h"
#include "pki/keys/pub_key.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zaric_test::from_hex;
using zaric_test::to_hex;

// The DER prefixes of a DigestInfo, ahead of the digest octets.
const char kMd5Prefix[] = "3020300c06082a864886f70d020505000410";
const char kSha1Prefix[] = "3021300906052b0e03021a05000414";

// Hashes the message into a 20-byte buffer, which is large enough for both MD5 (16 bytes) and
// SHA-1 (20). The buffer is then cut to the count qv_md_hashbuf returns, or to empty if that count
// is zero or negative, so a failed hash shows up as an empty digest.
Bytes Digest(int digest_id, const std::string &message) {
  Bytes out(20);
  int n = qv_md_hashbuf(message.data(), message.size(), out.data(), out.size(), digest_id);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Renders only the first Length() bytes of the buffer as hex, so results can be compared as
// strings against the expected DER.
std::string Hex(const qvBinBuf &buf) {
  return to_hex(buf.Data(), static_cast<size_t>(buf.Length()));
}

// Each test needs the ASN.1 module tables, so they are set up once before the suite's first test.
class Pkcs1Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// A supported id yields its fixed prefix followed by the digest octets. Any other id, including
// the MD4 one, returns -1.
TEST_F(Pkcs1Test, DigestInfoBytes) {
  const Bytes md5 = Digest(zaric::kMdMd5, "abc");
  const Bytes sha1 = Digest(zaric::kMdSha1, "abc");
  struct Row {
    const char *name;
    int digest_id;
    const Bytes *digest;
    std::string want;  // "": fails with -1
  } rows[] = {
      {"MD5", zaric::kMdMd5, &md5, kMd5Prefix + to_hex(md5)},
      {"SHA-1", zaric::kMdSha1, &sha1, kSha1Prefix + to_hex(sha1)},
      // Only MD5 and SHA-1 have a DigestInfo here.
      {"id 3 (unsupported)", 3, &sha1, ""},
      {"MD4 id", zaric::kMdMd4, &md5, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh output buffer per row keeps one row's bytes from carrying into the next comparison.
    qvBinBuf out;
    int rc = qvxPKCS1DigestInfo(row.digest->data(), static_cast<int>(row.digest->size()),
                                row.digest_id, out);
    if (row.want.empty()) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(Hex(out), row.want);
    }
  }
  qvBinBuf out;
  // A null digest and a zero length are each rejected, even with a supported id.
  EXPECT_EQ(qvxPKCS1DigestInfo(nullptr, 20, zaric::kMdSha1, out), -1);
  EXPECT_EQ(qvxPKCS1DigestInfo(sha1.data(), 0, zaric::kMdSha1, out), -1);
  // Capture starts only here, so the text checked below comes from the unsupported-id call, which
  // names the id in its message.
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(qvxPKCS1DigestInfo(sha1.data(), 20, 3, out), -1);
  EXPECT_NE(debug.text().find("qvxPKCS1DigestInfo: unrecognized algorithm (3)"), std::string::npos);
}

// The rows show the modes. Modes 0 and 2 expect the block to be the DigestInfo of the digest, mode
// 1 expects the bare digest, mode 3 accepts either, and mode 4 is unsupported. A block of the
// wrong length reports KT_PK_TOO_LONG; one of the right length with a changed byte reports
// KT_PK_CHECK_FAILED. In mode 3, a changed 20-byte digest still ends in KT_PK_TOO_LONG.
TEST_F(Pkcs1Test, CompareModes) {
  const Bytes digest = Digest(zaric::kMdSha1, "message");
  const Bytes info = from_hex(kSha1Prefix + to_hex(digest));
  Bytes bad_digest = digest;
  // Flipping one bit keeps the length unchanged, so the comparison gets past the length check and
  // fails on the bytes.
  bad_digest.back() ^= 1;
  Bytes bad_info = info;
  bad_info.back() ^= 1;
  struct Row {
    const char *name;
    int mode;
    int digest_id;
    const Bytes *block;
    int want;
  } rows[] = {
      {"mode 0, DigestInfo", 0, zaric::kMdSha1, &info, 0},
      {"mode 2, DigestInfo", 2, zaric::kMdSha1, &info, 0},
      {"mode 0, bare digest: lengths differ", 0, zaric::kMdSha1, &digest, KT_PK_TOO_LONG},
      {"mode 2, changed DigestInfo", 2, zaric::kMdSha1, &bad_info, KT_PK_CHECK_FAILED},
      {"mode 0, unknown digest id", 0, 3, &info, KT_PK_FAILED},
      {"mode 1, bare digest", 1, zaric::kMdSha1, &digest, 0},
      {"mode 1, DigestInfo: lengths differ", 1, zaric::kMdSha1, &info, KT_PK_TOO_LONG},
      {"mode 1, changed digest", 1, zaric::kMdSha1, &bad_digest, KT_PK_CHECK_FAILED},
      {"mode 3, bare digest", 3, zaric::kMdSha1, &digest, 0},
      {"mode 3, DigestInfo", 3, zaric::kMdSha1, &info, 0},
      {"mode 3, changed digest", 3, zaric::kMdSha1, &bad_digest, KT_PK_TOO_LONG},
      {"mode 3, changed DigestInfo", 3, zaric::kMdSha1, &bad_info, KT_PK_CHECK_FAILED},
      {"mode 4", 4, zaric::kMdSha1, &info, KT_PK_UNSUPPORTED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Every row passes the same unchanged SHA-1 digest; only the mode, the digest id and the block
    // vary.
    EXPECT_EQ(
        ktComparePKCS1(row.mode, row.digest_id, digest.data(), static_cast<int>(digest.size()),
                       row.block->data(), static_cast<int>(row.block->size())),
        row.want);
  }
  asn_test::DebugCapture debug(true);
  // A zero-length block is rejected as KT_PK_TOO_LONG and logs its length.
  EXPECT_EQ(ktComparePKCS1(0, zaric::kMdSha1, digest.data(), 20, info.data(), 0), KT_PK_TOO_LONG);
  EXPECT_NE(debug.text().find("ktComparePKCS1: Bad len 0"), std::string::npos);
}

// Wrapping puts the PrivateKeyInfo header around the inner octets. Unwrapping works in place: it
// leaves the inner key at the front of the same buffer and shrinks len to that key's size, 5 bytes
// here.
TEST_F(Pkcs1Test, Pkcs8WrapsAndUnwraps) {
  // The inner key is carried as octets; it need not be a real key here.
  const Bytes pkcs1 = from_hex("3003020101");
  qvBinBuf wrapped;
  ASSERT_EQ(ktPKCS8fromPKCS1(qvBinBuf(pkcs1.data(), static_cast<int>(pkcs1.size())), wrapped), 0);
  EXPECT_EQ(Hex(wrapped), "3019020100300d06092a864886f70d010101050004053003020101");

  // A mutable copy is needed because ktPKCS1fromPKCS8 rewrites the buffer it is given.
  Bytes buf(wrapped.Data(), wrapped.Data() + wrapped.Length());
  int len = static_cast<int>(buf.size());
  ASSERT_EQ(ktPKCS1fromPKCS8(buf.data(), &len), 0);
  ASSERT_EQ(len, static_cast<int>(pkcs1.size()));
  // Only the first len bytes are checked; the bytes after them are not.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), pkcs1);
}

// Each bad input must return -1, leave both the bytes and the length as they were, and log its own
// message.
TEST_F(Pkcs1Test, Pkcs8FailuresLeaveTheBuffer) {
  // A PrivateKeyInfo naming DSA, built with the classes.
  ktASN_PrivateKeyInfo dsa;
  dsa.privateKeyAlgorithm = ktASN_NewAlgorithmIdentifier(id_dsa, nullptr);
  ASSERT_NE(dsa.privateKeyAlgorithm, nullptr);
  dsa.privateKey.Set("\x02\x01\x05", 3);
  qvBinBuf dsa_der;
  // A DSA PrivateKeyInfo made through the encoder is well-formed DER, so it is rejected for its
  // algorithm and not at parsing.
  ASSERT_EQ(BEncIntoGrowBuf(&dsa, &dsa_der, 1), 0);
  // The valid wrapped key from the previous test plus one zero byte.
  Bytes trailing = from_hex(
      "3019020100300d06092a864886f70d010101050004053003020101"
      "00");

  struct Row {
    const char *name;
    Bytes input;
    const char *message;
  } rows[] = {
      {"DSA algorithm", Bytes(dsa_der.Data(), dsa_der.Data() + dsa_der.Length()),
       "ktPKCS1fromPKCS8: Error wrong algorithm:"},
      // Every byte must belong to the one PrivateKeyInfo.
      {"trailing byte", trailing, "ktPKCS1fromPKCS8: Error parsing pkcs8"},
      {"not DER", from_hex("0401ff"), "ktPKCS1fromPKCS8: Error parsing pkcs8"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own copy, so the comparison with row.input catches any write into the
    // buffer.
    Bytes buf = row.input;
    int len = static_cast<int>(buf.size());
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(ktPKCS1fromPKCS8(buf.data(), &len), -1);
    EXPECT_EQ(buf, row.input);
    EXPECT_EQ(len, static_cast<int>(row.input.size()));
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
  }
  // A null buffer and a null length pointer are each rejected.
  int len = 3;
  EXPECT_EQ(ktPKCS1fromPKCS8(nullptr, &len), -1);
  uint8_t byte = 0;
  EXPECT_EQ(ktPKCS1fromPKCS8(&byte, nullptr), -1);
}

}  // namespace
