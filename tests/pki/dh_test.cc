// DH groups and keys: agreement against the openssl CLI's keys and secrets,
// the default group against an independent pow, exponent lengths, refused
// peer values, key sets, the fixed-length export and hash, the group tables
// and the pre-computation path.
#include "pki/keys/dh_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/keys/bn_set.h"
#include "pki/keys/dh_params.h"
#include "platform/set/ktset.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/subprocess.h"

namespace {

using BnPtr = zaric::UniqueWith<BIGNUM, BN_free>;
using KeyPtr = zaric::UniqueWith<qvDhKey, qvDhKey_Free>;
using SetPtr = zaric::UniqueWith<KtSet, ktobj_free>;
using Bytes = std::vector<uint8_t>;

// SetUpTestSuite runs once before the first test of the suite, so asn1_modules_init is called a
// single time for every test below.
class DhTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// Joins the build-time fixture directory with a file name such as "dh_isakmp_a.pem".
std::string FixturePath(const std::string &name) {
  return std::string(ZARIC_KEY_FIXTURES_DIR) + "/" + name;
}

// Reads the whole file as bytes; a missing file gives an empty vector, which the agreement test
// stops on with its non-empty check.
Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

BnPtr Bn(const std::string &hex) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  return BnPtr(bn);
}

// Minimal big-endian encoding with no leading zero bytes, so a value of 0 gives an empty vector;
// that is why the forced-secret test pads with BN_bn2binpad instead.
Bytes BnBytes(const BIGNUM *bn) {
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  return out;
}

// BN_bn2hex allocates the string, so it is copied and then released with OPENSSL_free.
std::string BnHex(const BIGNUM *bn) {
  char *hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

// dynamic_cast on a pointer gives null when the key's implementation is another class, so callers
// reach the group name, x and y only through this cast.
const qvDhKey_imp *Imp(qvDhKey *key) {
  return dynamic_cast<const qvDhKey_imp *>(key->Key());
}

// An openssl-made private key: x and y.
struct OsslKey {
  BnPtr x;
  BnPtr y;
};

// On a missing file or an unreadable PEM both fields stay null, which the callers catch with their
// ASSERTs; EVP_PKEY_get_bn_param hands back newly allocated BIGNUMs that the OsslKey then owns.
OsslKey LoadKey(const std::string &path) {
  OsslKey key;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return key;
  }
  EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  BIGNUM *x = nullptr;
  BIGNUM *y = nullptr;
  if (pkey != nullptr) {
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &x);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &y);
  }
  EVP_PKEY_free(pkey);
  key.x.reset(x);
  key.y.reset(y);
  return key;
}

// KeySet writes a DH key set by hand; a NULL group leaves "dhparams_id" out.
SetPtr KeySet(const char *group, const BIGNUM *y, const BIGNUM *x) {
  // y and x go under "public" and "private", the same entries the key-set round-trip test looks
  // for.
  SetPtr set(ktobj_new(""));
  if (group != nullptr) {
    ktobj_put(set.get(), "dhparams_id", group);
  }
  if (y != nullptr) {
    qvBN_to_set(set.get(), "public", y);
  }
  if (x != nullptr) {
    qvBN_to_set(set.get(), "private", x);
  }
  return set;
}

// Gives a null pointer whenever qvDhKey_FromSet refuses the set; FromSetDropsWhatDoesNotFit
// depends on this.
KeyPtr KeyFrom(const char *group, const BIGNUM *y, const BIGNUM *x) {
  SetPtr set = KeySet(group, y, x);
  return KeyPtr(qvDhKey_FromSet(set.get()));
}

// The first call, with no output buffer, asks only for the size; the second fills the buffer. A
// count that differs from that size, such as -1 on refusal, gives an empty vector.
Bytes Derive(qvDhKey *key, const Bytes &peer) {
  Bytes out(key->Key()->Derive(0, peer.data(), static_cast<int>(peer.size()), nullptr, 0));
  int n = key->Key()->Derive(0, peer.data(), static_cast<int>(peer.size()), out.data(),
                             static_cast<int>(out.size()));
  return n == static_cast<int>(out.size()) ? out : Bytes();
}

// Uses the same size-then-fill pattern with export type 3, the only type Export accepts; the
// result is y padded to the group's byte length.
Bytes ExportY(qvDhKey *key) {
  Bytes out(key->Export(3, nullptr, 0));
  int n = key->Export(3, out.data(), static_cast<int>(out.size()));
  return n == static_cast<int>(out.size()) ? out : Bytes();
}

// A negative result becomes an empty vector; otherwise the buffer is cut to the count written, so
// a cap of len + 8 still yields len bytes.
Bytes GenKey(qvDhKey *key, qvDhKey *peer, int cap) {
  Bytes out(cap);
  int n = qvDhKey_GenKey(key, peer, out.data(), cap);
  out.resize(n < 0 ? 0 : n);
  return out;
}

// GroupNumbers: p and g of a named group (NULL for an unknown one).
struct GroupNumbers {
  BnPtr p;
  BnPtr g;
};

// ktDhParams_ToBN leaves p and g null for an unknown name, and the BnPtrs then stay empty.
GroupNumbers Group(const char *group) {
  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  ktDhParams_ToBN(group, &p, &g);
  return {BnPtr(p), BnPtr(g)};
}

// Modp is g^x mod p in |group|.
BnPtr Modp(const char *group, const BIGNUM *x) {
  // Reference g^x mod p computed with plain OpenSSL arithmetic, apart from the key code, to check
  // each public value.
  GroupNumbers n = Group(group);
  BnPtr y(BN_new());
  BN_CTX *ctx = BN_CTX_new();
  BN_mod_exp(y.get(), n.g.get(), x, n.p.get(), ctx);
  BN_CTX_free(ctx);
  return y;
}

// ---------------------------------------------------------------------------
// Agreement with the openssl CLI

// Every group but "ktz512", which openssl refuses. Key a's secret with key
// b's public value was made by pkeyutl -derive -pkeyopt dh_pad:1.
TEST_F(DhTest, AgreesWithOpensslOnEveryGroup) {
  // Each group has three fixtures: _a.pem, _b.pem and _ab.bin. With dh_pad:1 the secret is padded
  // to the length of p, so it compares byte for byte with Derive's fixed-length output.
  for (const char *group :
       {"isakmp", "isakmp1024", "isakmp1536", "group14", "skip512", "skip1024"}) {
    SCOPED_TRACE(group);
    const std::string base = std::string("dh_") + group;
    OsslKey a = LoadKey(FixturePath(base + "_a.pem"));
    OsslKey b = LoadKey(FixturePath(base + "_b.pem"));
    const Bytes expected = ReadFile(FixturePath(base + "_ab.bin"));
    ASSERT_TRUE(a.x != nullptr && b.y != nullptr);
    ASSERT_FALSE(expected.empty());

    // own holds a's x and y; peer holds only b's y, making it a public-only key.
    KeyPtr own = KeyFrom(group, a.y.get(), a.x.get());
    KeyPtr peer = KeyFrom(group, b.y.get(), nullptr);
    ASSERT_TRUE(own != nullptr && peer != nullptr);
    EXPECT_EQ(Derive(own.get(), BnBytes(b.y.get())), expected);

    // GenKey: the same secret, least significant byte first, whichever
    // handle comes first; a short capacity takes the first bytes.
    Bytes reversed(expected.rbegin(), expected.rend());
    const int len = static_cast<int>(expected.size());
    // Both argument orders must give the same reversed secret, because either handle may hold the
    // x.
    EXPECT_EQ(GenKey(own.get(), peer.get(), len), reversed);
    EXPECT_EQ(GenKey(peer.get(), own.get(), len + 8), reversed);
    // A 16-byte cap keeps the first 16 bytes of the reversed secret, that is, the low end of the
    // secret.
    EXPECT_EQ(GenKey(peer.get(), own.get(), 16), Bytes(reversed.begin(), reversed.begin() + 16));
  }
}

// "ktz512" is checked against Python's pow: two of our keys agree, each y
// is g^x mod p (g above p included), and the secret is y2^x1 mod p.
TEST_F(DhTest, DefaultGroupAgreesWithIndependentPow) {
  // A null group and "kt" both select ktz512 (see the exponent-length rows). The two keys are
  // drawn on their own, so agreement checks Derive in both directions.
  KeyPtr k1(qvDhKey_New(nullptr, 0));
  KeyPtr k2(qvDhKey_New("kt", 0));
  ASSERT_TRUE(k1 != nullptr && k2 != nullptr);
  const Bytes secret = Derive(k1.get(), ExportY(k2.get()));
  // 64 bytes is the 512-bit group's length.
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(Derive(k2.get(), ExportY(k1.get())), secret);

  // ktz512 is the table's last row; the ASSERT stops the test if that order changes.
  const ktDhGroup &row = ktDhGroupTable[ktDhGroupCount - 1];
  ASSERT_STREQ(row.name, "ktz512");
  const std::string p = zaric_test::to_hex(row.p, row.p_len);
  const std::string g = zaric_test::to_hex(row.g, row.g_len);
  // The group's bytes are a wire and key-file constant: pinned here.
  EXPECT_EQ(p,
            "7c68a31e21ff7b78605bde7f8facc37c9627e20b12af29ea4be778b74ae10b80"
            "480339242302726690610371d2db07ed7f1812e034ffcdac63845e4a42cd263d");
  EXPECT_EQ(g,
            "9f925cc634133e55a60bdf837add8677615532150b0fdba8c7cb6208a7162547"
            "89298cf9e2f9275352606a2227df104dbced7fa6315a1526de87b91205b97ebe");
  const std::string x1 = BnHex(Imp(k1.get())->PrivateExponent());
  const std::string y1 = zaric_test::to_hex(ExportY(k1.get()));
  const std::string y2 = zaric_test::to_hex(ExportY(k2.get()));
  // Each print is 128 lowercase hex digits, zero-padded to 64 bytes, to match to_hex of the
  // fixed-length export and the secret. The first line is g^x1 mod p, to compare with y1; the
  // second is y2^x1 mod p, to compare with the secret.
  const std::string script = "p=0x" + p + "\nprint('%0128x' % pow(0x" + g + ", 0x" + x1 +
                             ", p))\nprint('%0128x' % pow(0x" + y2 + ", 0x" + x1 + ", p))\n";
  // python3 is found through env; a nonzero exit fails the test and shows its stderr.
  zaric_test::RunResult run = zaric_test::Run({"/usr/bin/env", "python3", "-c", script});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, y1 + "\n" + zaric_test::to_hex(secret) + "\n");
}

// ---------------------------------------------------------------------------
// Key creation

TEST_F(DhTest, ExponentLengthFollowsBitsWithinBounds) {
  struct Row {
    const char *name;
    const char *group;
    int bits;
    const char *expected_group;
    int x_bytes;
  };
  // Traced: ktz512 defaults to 128 bits = 16 bytes. For isakmp1024, bits 0 take its 192 bits = 24
  // bytes, and 200 bits round up as (200 + 7) / 8 = 25 bytes. 1200 bits = 150 bytes exceeds the
  // 128-byte p, and 120 bits = 15 bytes is below the 16-byte floor, so both fall back to the
  // 24-byte default.
  const Row kRows[] = {
      {"no group: ktz512, 128 bits", nullptr, 0, "ktz512", 16},
      {"empty group", "", 0, "ktz512", 16},
      {"kt", "kt", 0, "ktz512", 16},
      {"bits 0 take the group's 192", "isakmp1024", 0, "isakmp1024", 24},
      {"150 bytes exceed the 128-byte key", "isakmp1024", 1200, "isakmp1024", 24},
      {"200 bits round up to 25 bytes", "isakmp1024", 200, "isakmp1024", 25},
      {"below 16 bytes", "isakmp1024", 120, "isakmp1024", 24},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    // A random x has a leading zero byte now and then: the longest of a few
    // keys shows the drawn length.
    int longest = 0;
    // Only if all four draws had a zero top byte would the longest length come out short.
    for (int i = 0; i < 4; ++i) {
      KeyPtr key(qvDhKey_New(row.group, row.bits));
      ASSERT_TRUE(key != nullptr);
      const qvDhKey_imp *imp = Imp(key.get());
      EXPECT_STREQ(imp->GroupName(), row.expected_group);
      longest = std::max(longest, BN_num_bytes(imp->PrivateExponent()));
      // Each generated y must equal g^x mod p computed apart from the key code.
      EXPECT_EQ(BN_cmp(imp->PublicValue(), Modp(row.expected_group, imp->PrivateExponent()).get()),
                0);
    }
    EXPECT_EQ(longest, row.x_bytes);
  }
  // A name not in the table gives no key.
  EXPECT_EQ(qvDhKey_New("isakmp2048", 0), nullptr);
}

TEST_F(DhTest, FactoryMakesKeysWithoutGroupName) {
  // The factory pointer is the plain constructor itself.
  EXPECT_EQ(qvSDH_Factory, &qvSDH_New);
  ktDhParams params("skip512", 0);
  KeyPtr key(qvSDH_New(nullptr, &params, 0));
  ASSERT_TRUE(key != nullptr);
  EXPECT_STREQ(key->Key()->TypeName(), "qvSDH_imp");
  EXPECT_EQ(key->Key()->KeyType(), KT_PK_DH);
  EXPECT_EQ(key->Capabilities(), 0x521);
  // GetLen(0) gives the length of p in bits, here 512 for skip512.
  EXPECT_EQ(key->Key()->GetLen(0), 512);
  // Key sets name the group, which a bare qvSDH_imp does not know.
  EXPECT_EQ(qvDhKey_ToSet(key.get()), nullptr);
  ktDhParams unknown("nope", 0);
  // An unknown group name and null parameters both make no key.
  EXPECT_EQ(qvSDH_New(nullptr, &unknown, 0), nullptr);
  EXPECT_EQ(qvSDH_New(nullptr, nullptr, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Secrets a peer can force

TEST_F(DhTest, ForcedSecretsAreRefused) {
  // An odd x, so that p - 1 gives p - 1 (an even one would give 1).
  BnPtr x = Bn("0123456789abcdef0123456789abcdef01234567");
  // x is 20 bytes, the isakmp group's 160-bit exponent size, and y is built to match it, so own is
  // a consistent key.
  KeyPtr own = KeyFrom("isakmp", Modp("isakmp", x.get()).get(), x.get());
  ASSERT_TRUE(own != nullptr);
  GroupNumbers group = Group("isakmp");
  ASSERT_TRUE(group.p != nullptr);
  const BIGNUM *p = group.p.get();
  struct Row {
    const char *name;
    // p and p + 1 reduce to 0 and 1 mod p, so they force the same secrets as the plain values 0
    // and 1.
    int p_offset;  // the peer value is p + p_offset, or 0 and 1 themselves
    bool from_p;
    const char *message;
  };
  const Row kRows[] = {
      {"peer 0: secret 0", 0, false, "illegal shared secret :0"},
      {"peer 1: secret 1", 1, false, "illegal shared secret :1"},
      {"peer p - 1: secret p - 1", -1, true, "illegal shared secret : -1"},
      {"peer p: secret 0", 0, true, "illegal shared secret :0"},
      {"peer p + 1: secret 1", 1, true, "illegal shared secret :1"},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    // BN_new starts at zero, so the rows not built from p give the values 0 and 1 themselves.
    BnPtr peer(row.from_p ? BN_dup(p) : BN_new());
    if (row.p_offset >= 0) {
      BN_add_word(peer.get(), row.p_offset);
    } else {
      BN_sub_word(peer.get(), -row.p_offset);
    }
    Bytes peer_bytes(96);  // padded: 0 has no bytes of its own
    BN_bn2binpad(peer.get(), peer_bytes.data(), 96);
    uint8_t out[96];
    // Collects the debug output while Derive runs, so the refusal message can be searched.
    asn_test::DebugCapture capture(true);
    EXPECT_EQ(own->Key()->Derive(0, peer_bytes.data(), static_cast<int>(peer_bytes.size()), out,
                                 sizeof out),
              -1);
    EXPECT_NE(capture.text().find(row.message), std::string::npos) << capture.text();
    // GenKey refuses the same public value, kept in a peer's key.
    KeyPtr forced = KeyFrom("isakmp", peer.get(), nullptr);
    ASSERT_TRUE(forced != nullptr);
    EXPECT_EQ(qvDhKey_GenKey(forced.get(), own.get(), out, sizeof out), -1);
  }
}

TEST_F(DhTest, DeriveAndGenKeyRefuseWhatCannotWork) {
  KeyPtr own(qvDhKey_New("isakmp", 0));
  KeyPtr other(qvDhKey_New("isakmp", 0));
  ASSERT_TRUE(own != nullptr && other != nullptr);
  // Public-only copies of each key's y, so the neither-has-x case can be tried.
  KeyPtr public_only = KeyFrom("isakmp", Imp(other.get())->PublicValue(), nullptr);
  KeyPtr public_only2 = KeyFrom("isakmp", Imp(own.get())->PublicValue(), nullptr);
  const Bytes peer = ExportY(other.get());
  uint8_t out[96];
  ktPubKey_imp_vc *k = own->Key();
  EXPECT_EQ(k->Derive(0, nullptr, 96, out, sizeof out), -1) << "no peer value";
  EXPECT_EQ(k->Derive(0, peer.data(), -1, out, sizeof out), -1) << "negative length";
  // 95 bytes is one short of the 96-byte isakmp length; the output must hold the whole padded
  // secret.
  EXPECT_EQ(k->Derive(0, peer.data(), 96, out, 95), -1) << "short capacity";
  EXPECT_EQ(public_only->Key()->Derive(0, peer.data(), 96, out, sizeof out), -1) << "no x";
  EXPECT_EQ(qvDhKey_GenKey(public_only.get(), public_only2.get(), out, sizeof out), -1)
      << "neither has x";
  EXPECT_EQ(qvDhKey_GenKey(own.get(), nullptr, out, sizeof out), -1) << "no peer";
  EXPECT_EQ(qvDhKey_GenKey(own.get(), other.get(), nullptr, 96), -1) << "no output";
}

// ---------------------------------------------------------------------------
// Key sets, export and hash

TEST_F(DhTest, KeySetRoundTripKeepsKeyAndGroup) {
  struct Row {
    const char *name;
    const char *group;
    bool with_x;
    const char *dhparams_id;
  };
  // The default group is written with an empty "dhparams_id", and KeyFrom passes that same empty
  // name back for the peer-key row.
  const Row kRows[] = {
      {"default group, own key", nullptr, true, ""},
      {"default group, peer key", nullptr, false, ""},
      {"skip1024, own key", "skip1024", true, "skip1024"},
      {"group14, peer key", "group14", false, "group14"},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    KeyPtr made(qvDhKey_New(row.group, 0));
    ASSERT_TRUE(made != nullptr);
    // For a peer key, only y of the made key is carried into a new key through a hand-written set.
    KeyPtr key = row.with_x ? std::move(made)
                            : KeyFrom(row.dhparams_id, Imp(made.get())->PublicValue(), nullptr);
    ASSERT_TRUE(key != nullptr);
    SetPtr set(qvDhKey_ToSet(key.get()));
    ASSERT_TRUE(set != nullptr);
    EXPECT_STREQ(ktobj_get(set.get(), "dhparams_id"), row.dhparams_id);
    EXPECT_EQ(ktobj_getobj(set.get(), "private", 0) != nullptr, row.with_x);

    KeyPtr back(qvDhKey_FromSet(set.get()));
    ASSERT_TRUE(back != nullptr);
    EXPECT_STREQ(Imp(back.get())->GroupName(), Imp(key.get())->GroupName());
    EXPECT_EQ(ExportY(back.get()), ExportY(key.get()));
    const BIGNUM *x = Imp(key.get())->PrivateExponent();
    const BIGNUM *x_back = Imp(back.get())->PrivateExponent();
    // x comes back only when it was there: a public-only key still has no x after the round trip.
    ASSERT_EQ(x_back != nullptr, row.with_x);
    if (x != nullptr) {
      EXPECT_EQ(BN_cmp(x, x_back), 0);
    }
  }
}

TEST_F(DhTest, FromSetDropsWhatDoesNotFit) {
  BnPtr small = Bn("0123456789");
  // 97 bytes of 0xff is longer than any value mod the 96-byte isakmp p.
  BnPtr too_long = Bn(std::string(2 * 97, 'f'));  // 97 bytes, p has 96
  EXPECT_EQ(qvDhKey_FromSet(nullptr), nullptr);
  EXPECT_EQ(KeyFrom("isakmp", nullptr, small.get()), nullptr) << "no y";
  EXPECT_EQ(KeyFrom("isakmp", too_long.get(), small.get()), nullptr) << "y longer than p";
  EXPECT_EQ(KeyFrom("isakmp9", small.get(), small.get()), nullptr) << "unknown group";
  // A too-long y refuses the whole set, but a too-long x is only dropped, leaving a public-only
  // key.
  KeyPtr public_only = KeyFrom("isakmp", small.get(), too_long.get());
  ASSERT_TRUE(public_only != nullptr) << "x longer than p is dropped";
  EXPECT_EQ(Imp(public_only.get())->PrivateExponent(), nullptr);
  // Missing and "kt" group names read as the default group.
  for (const char *group : {static_cast<const char *>(nullptr), "kt"}) {
    KeyPtr key = KeyFrom(group, small.get(), nullptr);
    ASSERT_TRUE(key != nullptr);
    EXPECT_STREQ(Imp(key.get())->GroupName(), "ktz512");
  }
}

// A y far shorter than p still exports at exactly the key length, with its
// leading zero bytes.
TEST_F(DhTest, ExportKeepsLeadingZeros) {
  // 62 bytes in a 96-byte group means 34 leading zero bytes are expected, then 0x01, then 61 bytes
  // of 0xaa.
  BnPtr y = Bn("01" + std::string(2 * 61, 'a'));  // 62 bytes in a 96-byte group
  KeyPtr key = KeyFrom("isakmp", y.get(), nullptr);
  ASSERT_TRUE(key != nullptr);
  Bytes expected(34, 0);
  expected.push_back(0x01);
  expected.insert(expected.end(), 61, 0xaa);
  EXPECT_EQ(ExportY(key.get()), expected);
  uint8_t out[96];
  EXPECT_EQ(key->Export(3, out, 95), -1) << "short capacity";
  EXPECT_EQ(key->Export(3, out, 0), -1) << "no capacity";
  EXPECT_EQ(key->Export(1, out, sizeof out), -1) << "type 3 only";
  // 768 bits is 96 bytes times 8; length type 1 is refused with -1.
  EXPECT_EQ(key->Key()->GetLen(0), 768);
  EXPECT_EQ(key->Key()->GetLen(1), -1);
}

TEST_F(DhTest, HashStringFoldsReversedY) {
  // y = 01..07 in a 96-byte group: reversed, 07 06 05 04 03 02 01 0 ...;
  // byte 6 (01) folds into byte 0 (07).
  BnPtr y = Bn("01020304050607");
  KeyPtr key = KeyFrom("isakmp", y.get(), nullptr);
  ASSERT_TRUE(key != nullptr);
  // The six expected bytes are 06 06 05 04 03 02: position 0 is where 07 and 01 meet, and the next
  // five are 06 down to 02.
  EXPECT_STREQ(qvDhKey_HashString(key.get()), "060605040302");
  EXPECT_STREQ(qvDhKey_HashString(nullptr), "Error");
  // A key with no implementation, like a null key, hashes to "Error".
  ktPubKey empty(nullptr);
  EXPECT_STREQ(qvDhKey_HashString(&empty), "Error");
}

// ---------------------------------------------------------------------------
// Group tables

TEST_F(DhTest, RfcGroupsEqualOpensslPrimes) {
  struct Row {
    const char *group;
    BIGNUM *(*prime)(BIGNUM *);
    int exponent_bits;
  };
  // ExponentBytes is the exponent bits rounded up to bytes: 160 to 20, 192 to 24, 256 to 32.
  const Row kRows[] = {
      {"isakmp", BN_get_rfc2409_prime_768, 160},
      {"isakmp1024", BN_get_rfc2409_prime_1024, 192},
      {"isakmp1536", BN_get_rfc3526_prime_1536, 256},
      {"group14", BN_get_rfc3526_prime_2048, 256},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.group);
    GroupNumbers n = Group(row.group);
    ASSERT_TRUE(n.p != nullptr && n.g != nullptr);
    BnPtr expected(row.prime(nullptr));
    EXPECT_EQ(BN_cmp(n.p.get(), expected.get()), 0);
    EXPECT_TRUE(BN_is_word(n.g.get(), 2));
    ktDhParams params(row.group, 0);
    EXPECT_EQ(params.ExponentBytes(), (row.exponent_bits + 7) / 8);
  }
  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  // A null p out-pointer is refused with -1.
  EXPECT_EQ(ktDhParams_ToBN("isakmp", nullptr, &g), -1);
  // The lookup is case-sensitive, and p stays null on failure.
  EXPECT_EQ(ktDhParams_ToBN("Isakmp", &p, &g), -1) << "names are exact";
  EXPECT_EQ(p, nullptr);
}

TEST_F(DhTest, SkipGroupsAreSafePrimes) {
  for (const char *group : {"skip512", "skip1024"}) {
    SCOPED_TRACE(group);
    GroupNumbers n = Group(group);
    ASSERT_TRUE(n.p != nullptr && n.g != nullptr);
    BN_CTX *ctx = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(n.p.get(), ctx, nullptr), 1);
    BnPtr q(BN_dup(n.p.get()));
    // For an odd p the shift drops the low 1 bit, giving (p - 1) / 2; both it and p must be prime.
    BN_rshift1(q.get(), q.get());  // (p - 1) / 2 for an odd p
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    BN_CTX_free(ctx);
    EXPECT_TRUE(BN_is_word(n.g.get(), 2));
  }
}

// ---------------------------------------------------------------------------
// Pre-computation

// Table builds the pre-computation of |group| for |rows| exponent bytes:
// row i, column b holds g^(b * 256^i), in Montgomery form.
DHPreC *Table(const char *group, int rows) {
  // Entry (i, b) sits at i * 256 + b. An exponent whose byte i is b_i is the product of entries
  // (i, b_i); for x = 0x0102 that is g^256 times g^2.
  GroupNumbers n = Group(group);
  BN_CTX *ctx = BN_CTX_new();
  auto *pc = new DHPreC;
  pc->rows = rows;
  // The trailing () zeroes all rows * 256 pointers before they are filled.
  pc->table = new BIGNUM *[rows * 256]();
  pc->mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(pc->mont, n.p.get(), ctx);
  pc->one = BN_new();
  // One in Montgomery form is the start of each row, entry (i, 0) = g^0.
  BN_to_montgomery(pc->one, BN_value_one(), pc->mont, ctx);
  BnPtr base(BN_new());  // g^(256^i)
  BN_to_montgomery(base.get(), n.g.get(), pc->mont, ctx);
  for (int i = 0; i < rows; ++i) {
    pc->table[i * 256] = BN_dup(pc->one);
    for (int b = 1; b < 256; ++b) {
      pc->table[i * 256 + b] = BN_new();
      // Each column multiplies the previous one by base, so column b is base^b.
      BN_mod_mul_montgomery(pc->table[i * 256 + b], pc->table[i * 256 + b - 1], base.get(),
                            pc->mont, ctx);
    }
    // Entry 255 times base gives base^256 = g^(256^(i+1)), the base for the next row.
    BN_mod_mul_montgomery(base.get(), pc->table[i * 256 + 255], base.get(), pc->mont, ctx);
  }
  // ready is set only after every entry is filled.
  pc->ready = 1;
  BN_CTX_free(ctx);
  return pc;
}

TEST_F(DhTest, PreComputationGivesThePlainY) {
  // 20 rows cover exponents of up to 20 bytes, the isakmp default of 160 bits.
  DHPreC *pc = Table("isakmp", 20);  // the group's 160-bit exponents
  ASSERT_EQ(DHPreCList::Install("isakmp", pc), 0);
  struct Row {
    const char *name;
    int bits;
    const char *message;
  };
  // bits 0 take the isakmp default of 20 bytes, which the table covers; 200 bits = 25 bytes do
  // not, so the key is made without it and the miss is logged.
  const Row kRows[] = {
      {"20-byte exponent: from the table", 0, "created with the pre computation"},
      {"25-byte exponent: more than the table covers", 200, "Cannot find DH pre computation"},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    asn_test::DebugCapture capture(true);
    KeyPtr key(qvDhKey_New("isakmp", row.bits));
    ASSERT_TRUE(key != nullptr);
    EXPECT_NE(capture.text().find(row.message), std::string::npos) << capture.text();
    const qvDhKey_imp *imp = Imp(key.get());
    // With or without the table, y must equal the plain g^x mod p.
    EXPECT_EQ(BN_cmp(imp->PublicValue(), Modp("isakmp", imp->PrivateExponent()).get()), 0);
  }

  // The lookup is by exact name and hands out a reference.
  EXPECT_EQ(DHPreCList::DhPreC_Bygroup(""), nullptr);
  EXPECT_EQ(DHPreCList::DhPreC_Bygroup("isakmp1024"), nullptr);
  DHPreC *found = DHPreCList::DhPreC_Bygroup("isakmp");
  EXPECT_EQ(found, pc);
  // The count is 2: the list's own reference plus the one Bygroup just handed out, which qvFreePC
  // then drops.
  EXPECT_EQ(pc->refcount, 2);
  qvFreePC(found);
  // After Destroy the list is empty, so the same lookup finds nothing.
  DHPreCList::Destroy();
  EXPECT_EQ(DHPreCList::DhPreC_Bygroup("isakmp"), nullptr);
}

}  // namespace
