// Our digests, HMAC and ciphers against OpenSSL's EVP on random inputs.
// OpenSSL serves only as the reference here: a private library context with
// the legacy provider (for MD4, RC2 and RC4) and the default one.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "platform/base/owners.h"
#include "tests/crypto/test_util.h"

namespace {

using zaric_test::to_hex;

// Fixture shared by every comparison below. The OpenSSL library context and its providers live for
// the whole suite. Each test gets a fresh fixture, so `rng_` restarts from its fixed seed and
// every test sees the same random inputs on every run.
class EvpDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything below fetches through this private context, never the process default, so only
    // the two providers loaded here are used.
    libctx_.reset(OSSL_LIB_CTX_new());
    ASSERT_NE(libctx_, nullptr);
    legacy_ = OSSL_PROVIDER_load(libctx_.get(), "legacy");
    default_ = OSSL_PROVIDER_load(libctx_.get(), "default");
    ASSERT_NE(legacy_, nullptr) << "the legacy provider is needed for MD4, RC2 and RC4";
    ASSERT_NE(default_, nullptr);
  }
  // Both providers are unloaded before the context that holds them is freed.
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
    libctx_.reset();
  }

  // Each byte is the low 8 bits of one `mt19937` draw, so the data depends only on the seed and
  // the order of calls.
  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) {
      b = static_cast<uint8_t>(rng_());
    }
    return v;
  }
  // Both ends are inclusive: `random_size(0, 6)` can return 0 or 6.
  size_t random_size(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
  }

  // Reference digest as lowercase-free hex from `to_hex`. A failed fetch or digest is recorded
  // with `EXPECT`, so the test goes on and the comparison against our result fails.
  static std::string evp_digest(const char *name, const std::vector<uint8_t> &data) {
    zaric::UniqueWith<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(libctx_.get(), name, nullptr));
    EXPECT_NE(md, nullptr) << name;
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md.get(), nullptr), 1);
    return to_hex(out, n);
  }

  // Reference HMAC with `digest` passed as a parameter by name. A size of 0 for the UTF-8
  // parameter makes OpenSSL take the string's length.
  static std::string evp_hmac(const char *digest, const std::vector<uint8_t> &key,
                              const std::vector<uint8_t> &data) {
    zaric::UniqueWith<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(libctx_.get(), "HMAC", nullptr));
    zaric::UniqueWith<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_final(ctx.get(), out, &n, sizeof out), 1);
    return to_hex(out, n);
  }

  // Runs |name| over |data| in one update; |key_bits| > 0 sets RC2's
  // effective key bits.
  static std::vector<uint8_t> evp_cipher(const char *name, bool encrypt,
                                         const std::vector<uint8_t> &key, const uint8_t *iv,
                                         const std::vector<uint8_t> &data, size_t key_bits = 0) {
    zaric::UniqueWith<EVP_CIPHER, EVP_CIPHER_free> cipher(
        EVP_CIPHER_fetch(libctx_.get(), name, nullptr));
    EXPECT_NE(cipher, nullptr) << name;
    zaric::UniqueWith<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    int enc = encrypt ? 1 : 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, enc, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())), 1);
    if (key_bits > 0) {
      OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &key_bits),
                             OSSL_PARAM_construct_end()};
      EXPECT_EQ(EVP_CIPHER_CTX_set_params(ctx.get(), params), 1);
    }
    EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv, enc, nullptr), 1);
    // With padding off, whole-block input maps to output of the same length. Only the update's
    // output is returned; no final step runs.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
    // The 16 extra bytes leave room for any block the update may emit beyond the input size.
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0;
    EXPECT_EQ(
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    // Cuts the vector to the bytes the update reported.
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // Splits |len| into random pieces that are multiples of |unit|.
  std::vector<size_t> random_pieces(size_t len, size_t unit) {
    // A draw of 0 gives a zero-length piece, so calls with nothing to do are exercised too. For
    // example, `len` 24 with `unit` 8 and draws 2, 0, 5 gives the pieces {16, 0, 8}.
    std::vector<size_t> pieces;
    while (len > 0) {
      size_t n = std::min(len, unit * random_size(0, 6));
      pieces.push_back(n);
      len -= n;
    }
    return pieces;
  }

  static zaric::UniqueWith<OSSL_LIB_CTX, OSSL_LIB_CTX_free> libctx_;
  static OSSL_PROVIDER *legacy_;
  static OSSL_PROVIDER *default_;
  // A fixed seed, so that failures repeat.
  std::mt19937 rng_{20240505};
};

zaric::UniqueWith<OSSL_LIB_CTX, OSSL_LIB_CTX_free> EvpDiffTest::libctx_;
OSSL_PROVIDER *EvpDiffTest::legacy_ = nullptr;
OSSL_PROVIDER *EvpDiffTest::default_ = nullptr;

// The position of each name equals our digest id (0, 1, 2); the tests pair them by index.
const char *const kMdNames[] = {"MD4", "MD5", "SHA1"};
// A non-null pointer for the empty message, for APIs that reject NULL.
const uint8_t kEmpty[1] = {0};

// Our digest of |data| fed in the pieces that |cuts| marks.
std::string OurDigest(int id, const std::vector<uint8_t> &data, const std::vector<size_t> &cuts) {
  // `cuts` holds absolute offsets that must not decrease and must not exceed `data.size()`. Each
  // update covers [previous cut, cut), and a last update takes the rest. On 200 bytes, cuts {55,
  // 120} give updates of 55, 65 and 80 bytes; no cuts gives one update.
  const qv_md_def &md = qv_md_table[qv_md_find(id)];
  alignas(8) uint8_t ctx[zaric::kMdCtxSize];
  md.init(ctx);
  size_t at = 0;
  for (size_t cut : cuts) {
    md.update(ctx, data.data() + at, cut - at);
    at = cut;
  }
  md.update(ctx, data.data() + at, data.size() - at);
  // 20 bytes fits the longest of the three digests (SHA1).
  uint8_t out[20];
  md.final(ctx, out);
  return to_hex(out, md.digest_len);
}

TEST_F(EvpDiffTest, DigestsWithUpdateSplits) {
  // The padding branches turn at 55/56 bytes in the last block and at the
  // block size; the cuts put piece ends on both sides of them.
  const size_t boundaries[] = {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129};
  for (int id = 0; id < 3; ++id) {
    SCOPED_TRACE(kMdNames[id]);
    // The boundary lengths come first, then 60 random lengths up to 1500.
    std::vector<size_t> lengths(std::begin(boundaries), std::end(boundaries));
    for (int i = 0; i < 60; ++i) {
      lengths.push_back(random_size(0, 1500));
    }
    for (size_t len : lengths) {
      SCOPED_TRACE("length " + std::to_string(len));
      std::vector<uint8_t> data = random_bytes(len);
      std::string expect = evp_digest(kMdNames[id], data);
      // The single-update case.
      EXPECT_EQ(OurDigest(id, data, {}), expect);
      for (size_t first : boundaries) {
        if (first > len) {
          continue;
        }
        // `second` is clamped to `len` and may equal `first`, which gives an empty middle piece.
        // For example, `len` 60, `first` 57 and a draw of 10 give `second` 60.
        size_t second = std::min(len, first + random_size(0, 130));
        EXPECT_EQ(OurDigest(id, data, {first, second}), expect) << first << "/" << second;
      }
      // An empty vector may have no storage; the one-shot takes any
      // non-NULL pointer as the empty message.
      const uint8_t *p = data.empty() ? kEmpty : data.data();
      uint8_t out[20];
      // Returns the digest length, which must be positive; the result is compared as exactly that
      // many bytes.
      int n = qv_md_hashbuf(p, data.size(), out, sizeof out, id);
      ASSERT_GT(n, 0);
      EXPECT_EQ(to_hex(out, static_cast<size_t>(n)), expect);
    }
  }
}

TEST_F(EvpDiffTest, HmacWithKeysUpTo64Bytes) {
  for (int id = 0; id < 3; ++id) {
    SCOPED_TRACE(kMdNames[id]);
    // Keys of 1 to 64 bytes, up to the block size of all three digests.
    for (size_t key_len = 1; key_len <= 64; ++key_len) {
      SCOPED_TRACE("key length " + std::to_string(key_len));
      std::vector<uint8_t> key = random_bytes(key_len);
      std::vector<uint8_t> data = random_bytes(random_size(0, 300));
      uint8_t out[20];
      const uint8_t *p = data.empty() ? kEmpty : data.data();
      int n = qv_md_hmacbuf(p, data.size(), key.data(), key.size(), out, sizeof out, id);
      ASSERT_GT(n, 0);
      EXPECT_EQ(to_hex(out, static_cast<size_t>(n)), evp_hmac(kMdNames[id], key, data));
    }
  }
}

TEST_F(EvpDiffTest, Rc2WithEffectiveKeyBits) {
  for (int i = 0; i < 200; ++i) {
    // Key lengths of 1 to 128 bytes, the largest RC2 key.
    size_t key_len = random_size(1, 128);
    // Mostly the PKCS#12 case (bits = key length in bits), otherwise any.
    size_t bits = (i % 2 == 0) ? key_len * 8 : random_size(1, 1024);
    SCOPED_TRACE("key length " + std::to_string(key_len) + " bits " + std::to_string(bits));
    std::vector<uint8_t> key = random_bytes(key_len);
    std::vector<uint8_t> iv = random_bytes(8);
    std::vector<uint8_t> plain = random_bytes(8 * random_size(1, 40));
    // The reference run gets the same effective bits as our key schedule.
    std::vector<uint8_t> expect = evp_cipher("RC2-CBC", true, key, iv.data(), plain, bits);

    // Room for our RC2 key schedule.
    std::vector<uint8_t> ks(128);
    qv_rc2_set_key(ks.data(), key.data(), key.size(), static_cast<int>(bits));
    std::vector<uint8_t> buf = plain;
    // Encryption advances the IV it is given, so a copy is used and the original stays available
    // for decryption.
    std::vector<uint8_t> our_iv = iv;
    qv_rc2_cbc_encrypt(buf.data(), buf.size(), ks.data(), our_iv.data());
    // `ASSERT`, so a mismatched encryption does not go on to decryption.
    ASSERT_EQ(to_hex(buf), to_hex(expect));
    qv_rc2_cbc_decrypt(buf.data(), buf.size(), ks.data(), iv.data());
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(iv, our_iv);
  }
}

// Encrypts and decrypts |plain| with a CBC function pair in random pieces;
// after every call the output so far must match |expect| and the IV must be
// the last ciphertext block so far.
template <typename Enc, typename Dec>
void CheckChainedCbc(const std::vector<uint8_t> &plain, const std::vector<uint8_t> &expect,
                     const std::vector<uint8_t> &iv0, const std::vector<size_t> &pieces, Enc enc,
                     Dec dec) {
  // The work is done in place: `buf` holds plaintext, then ciphertext, then plaintext again.
  std::vector<uint8_t> buf = plain;
  std::vector<uint8_t> iv = iv0;
  size_t at = 0;
  for (size_t n : pieces) {
    enc(buf.data() + at, n, iv.data());
    at += n;
    ASSERT_EQ(to_hex(buf.data(), at), to_hex(expect.data(), at)) << "after " << at;
    std::vector<uint8_t> last =
        at == 0 ? iv0 : std::vector<uint8_t>(expect.begin() + at - 8, expect.begin() + at);
    ASSERT_EQ(to_hex(iv), to_hex(last)) << "encryption IV after " << at;
  }
  // Decryption starts from the starting IV on the ciphertext left in `buf` by the loop above.
  iv = iv0;
  at = 0;
  for (size_t n : pieces) {
    dec(buf.data() + at, n, iv.data());
    at += n;
    ASSERT_EQ(to_hex(buf.data(), at), to_hex(plain.data(), at)) << "after " << at;
    std::vector<uint8_t> last =
        at == 0 ? iv0 : std::vector<uint8_t>(expect.begin() + at - 8, expect.begin() + at);
    ASSERT_EQ(to_hex(iv), to_hex(last)) << "decryption IV after " << at;
  }
}

TEST_F(EvpDiffTest, ChainedCbcCalls) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> plain = random_bytes(8 * random_size(1, 64));
    std::vector<uint8_t> iv = random_bytes(8);
    // The same split is used for both ciphers.
    std::vector<size_t> pieces = random_pieces(plain.size(), 8);

    std::vector<uint8_t> des_key = random_bytes(24);
    std::vector<uint8_t> ks(384);
    qv_des3_set_key(des_key.data(), ks.data());
    std::vector<uint8_t> expect = evp_cipher("DES-EDE3-CBC", true, des_key, iv.data(), plain);
    // Checks that the reference round-trips before it is used as the expected value.
    ASSERT_EQ(evp_cipher("DES-EDE3-CBC", false, des_key, iv.data(), expect), plain);
    CheckChainedCbc(
        plain, expect, iv, pieces,
        [&](uint8_t *b, size_t n, uint8_t *v) { qv_des3_cbc_encrypt(b, n, ks.data(), v); },
        [&](uint8_t *b, size_t n, uint8_t *v) { qv_des3_cbc_decrypt(b, n, ks.data(), v); });

    std::vector<uint8_t> rc2_key = random_bytes(random_size(1, 32));
    std::vector<uint8_t> rks(128);
    // Effective bits equal the key length in bits, passed the same way to both sides.
    qv_rc2_set_key(rks.data(), rc2_key.data(), rc2_key.size(),
                   static_cast<int>(rc2_key.size() * 8));
    expect = evp_cipher("RC2-CBC", true, rc2_key, iv.data(), plain, rc2_key.size() * 8);
    CheckChainedCbc(
        plain, expect, iv, pieces,
        [&](uint8_t *b, size_t n, uint8_t *v) { qv_rc2_cbc_encrypt(b, n, rks.data(), v); },
        [&](uint8_t *b, size_t n, uint8_t *v) { qv_rc2_cbc_decrypt(b, n, rks.data(), v); });
  }
}

TEST_F(EvpDiffTest, TripleDesEcbThreeAndTwoKeys) {
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> plain = random_bytes(8 * random_size(1, 32));
    std::vector<uint8_t> key3 = random_bytes(24);
    std::vector<uint8_t> ks(384);
    qv_des3_set_key(key3.data(), ks.data());
    std::vector<uint8_t> buf = plain;
    qv_des3_ecb_encrypt(buf.data(), buf.size(), ks.data());
    EXPECT_EQ(to_hex(buf), to_hex(evp_cipher("DES-EDE3-ECB", true, key3, nullptr, plain)));

    // Two-key triple DES: our 24-byte key repeats the first 8 bytes at the end.
    std::vector<uint8_t> key2(key3.begin(), key3.begin() + 16);
    std::vector<uint8_t> key2_as_3 = key2;
    // Makes the key K1 K2 K1, which our three-key schedule treats as two-key DES-EDE.
    key2_as_3.insert(key2_as_3.end(), key2.begin(), key2.begin() + 8);
    qv_des3_set_key(key2_as_3.data(), ks.data());
    buf = plain;
    qv_des3_ecb_encrypt(buf.data(), buf.size(), ks.data());
    // The reference takes the 16-byte two-key form directly.
    EXPECT_EQ(to_hex(buf), to_hex(evp_cipher("DES-EDE-ECB", true, key2, nullptr, plain)));
  }
}

TEST_F(EvpDiffTest, Rc4KeysAndPieces) {
  for (int i = 0; i < 100; ++i) {
    // Every key length from 1 to 256 bytes is standard RC4 (the last rows
    // take the full 256).
    size_t key_len = i < 96 ? random_size(1, 255) : 256;
    SCOPED_TRACE("key length " + std::to_string(key_len));
    std::vector<uint8_t> key = random_bytes(key_len);
    std::vector<uint8_t> plain = random_bytes(random_size(0, 2000));
    std::vector<uint8_t> expect = evp_cipher("RC4", true, key, nullptr, plain);

    // Room for our RC4 state.
    std::vector<uint8_t> st(258);
    qv_rc4_set_key(key.data(), key.size(), st.data());
    std::vector<uint8_t> buf = plain;
    size_t at = 0;
    // Pieces of 0 to 40 bytes, zero-length calls included. An empty message skips the loop, and
    // `buf` stays equal to the empty `expect`.
    while (at < buf.size()) {
      size_t n = std::min(buf.size() - at, random_size(0, 40));
      // The state carries the keystream position from one call to the next, so any split must give
      // the one-shot reference.
      qv_rc4_crypt(buf.data() + at, n, st.data());
      at += n;
    }
    EXPECT_EQ(to_hex(buf), to_hex(expect));
  }
}

}  // namespace
