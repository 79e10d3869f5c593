// Known answers of RC2 (RFC 2268), RC4 and DES / triple DES (NIST), and the
// chaining and tail rules of the CBC and ECB functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "tests/crypto/test_util.h"

namespace {

using zaric_test::bytes;
using zaric_test::from_hex;
using zaric_test::to_hex;

// A schedule buffer placed at an odd address: the functions must not depend
// on the caller's alignment.
struct Schedule {
  explicit Schedule(size_t size) : storage(size + 1) {}
  void *get() { return storage.data() + 1; }
  std::vector<uint8_t> storage;
};

// --- RC2 ---------------------------------------------------------------

struct Rc2Case {
  const char *key;
  int bits;
  const char *plain;
  const char *cipher;
};

// RFC 2268 section 5.
const Rc2Case kRc2Cases[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(Rc2Test, Rfc2268Vectors) {
  EXPECT_EQ(qv_rc2_key_size(), 128);
  for (const Rc2Case &c : kRc2Cases) {
    SCOPED_TRACE(std::string(c.key) + " bits " + std::to_string(c.bits));
    Schedule ks(128);
    std::vector<uint8_t> key = from_hex(c.key);
    qv_rc2_set_key(ks.get(), key.data(), key.size(), c.bits);
    // One block under a zero IV is the block cipher itself.
    std::vector<uint8_t> buf = from_hex(c.plain);
    uint8_t iv[8] = {};
    qv_rc2_cbc_encrypt(buf.data(), buf.size(), ks.get(), iv);
    EXPECT_EQ(to_hex(buf), c.cipher);
    EXPECT_EQ(to_hex(iv, 8), c.cipher);
    std::memset(iv, 0, 8);
    qv_rc2_cbc_decrypt(buf.data(), buf.size(), ks.get(), iv);
    EXPECT_EQ(to_hex(buf), c.plain);
    EXPECT_EQ(to_hex(iv, 8), c.cipher);
  }
}

TEST(Rc2Test, ZeroEffectiveBitsMean1024) {
  std::vector<uint8_t> key = from_hex("88bca90e90875a7f0f79c384627bafb2");
  Schedule a(128);
  Schedule b(128);
  Schedule c(128);
  qv_rc2_set_key(a.get(), key.data(), key.size(), 0);
  qv_rc2_set_key(b.get(), key.data(), key.size(), 1024);
  qv_rc2_set_key(c.get(), key.data(), key.size(), 128);
  EXPECT_EQ(std::memcmp(a.get(), b.get(), 128), 0);
  EXPECT_NE(std::memcmp(a.get(), c.get(), 128), 0);
}

TEST(Rc2Test, CbcLeavesTailAndShortBuffers) {
  std::vector<uint8_t> key = from_hex("0102030405060708");
  Schedule ks(128);
  qv_rc2_set_key(ks.get(), key.data(), key.size(), 64);
  std::vector<uint8_t> plain(20);
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>(i * 11);
  }
  const std::vector<uint8_t> iv0 = from_hex("a0a1a2a3a4a5a6a7");

  // 20 bytes: the first 16 are encrypted, bytes 16-19 stay, the IV is
  // ciphertext bytes 8-15.
  std::vector<uint8_t> buf = plain;
  std::vector<uint8_t> iv = iv0;
  qv_rc2_cbc_encrypt(buf.data(), buf.size(), ks.get(), iv.data());
  std::vector<uint8_t> whole(plain.begin(), plain.begin() + 16);
  std::vector<uint8_t> iv_whole = iv0;
  qv_rc2_cbc_encrypt(whole.data(), whole.size(), ks.get(), iv_whole.data());
  EXPECT_EQ(to_hex(buf.data(), 16), to_hex(whole));
  EXPECT_EQ(to_hex(buf.data() + 16, 4), to_hex(plain.data() + 16, 4));
  EXPECT_EQ(to_hex(iv), to_hex(buf.data() + 8, 8));

  // Decryption restores it, tail untouched, and leaves the same IV.
  std::vector<uint8_t> back_iv = iv0;
  qv_rc2_cbc_decrypt(buf.data(), buf.size(), ks.get(), back_iv.data());
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(back_iv, iv);

  // 7 bytes: nothing changes, the IV included.
  std::vector<uint8_t> shortbuf(plain.begin(), plain.begin() + 7);
  iv = iv0;
  qv_rc2_cbc_encrypt(shortbuf.data(), shortbuf.size(), ks.get(), iv.data());
  EXPECT_EQ(shortbuf, std::vector<uint8_t>(plain.begin(), plain.begin() + 7));
  EXPECT_EQ(iv, iv0);
  qv_rc2_cbc_decrypt(shortbuf.data(), shortbuf.size(), ks.get(), iv.data());
  EXPECT_EQ(shortbuf, std::vector<uint8_t>(plain.begin(), plain.begin() + 7));
  EXPECT_EQ(iv, iv0);
}

// --- RC4 ---------------------------------------------------------------

TEST(Rc4Test, KnownKeyStreams) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> plain;
    const char *cipher;
  } cases[] = {
      {from_hex("0123456789abcdef"), std::vector<uint8_t>(8, 0), "7494c2e7104b0879"},
      {bytes("Key"), bytes("Plaintext"), "bbf316e8d940af0ad3"},
      {bytes("Wiki"), bytes("pedia"), "1021bf0420"},
      {bytes("Secret"), bytes("Attack at dawn"), "45a01f645fc35b383552544b9bf5"},
  };
  EXPECT_EQ(qv_rc4_key_size(), 258);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher);
    Schedule st(258);
    qv_rc4_set_key(c.key.data(), c.key.size(), st.get());
    std::vector<uint8_t> buf = c.plain;
    qv_rc4_crypt(buf.data(), buf.size(), st.get());
    EXPECT_EQ(to_hex(buf), c.cipher);
  }
}

TEST(Rc4Test, CallsContinueOneStream) {
  std::vector<uint8_t> key = from_hex("0123456789abcdef");
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>(i);
  }
  Schedule one(258);
  qv_rc4_set_key(key.data(), key.size(), one.get());
  std::vector<uint8_t> whole = plain;
  qv_rc4_crypt(whole.data(), whole.size(), one.get());

  // 10 bytes as 3 + 7, then pieces that cross the 8-byte word steps.
  for (const std::vector<size_t> &split :
       {std::vector<size_t>{3, 7, 290}, std::vector<size_t>{1, 8, 9, 15, 17, 250},
        std::vector<size_t>{0, 300}}) {
    Schedule st(258);
    qv_rc4_set_key(key.data(), key.size(), st.get());
    std::vector<uint8_t> buf = plain;
    size_t at = 0;
    for (size_t n : split) {
      qv_rc4_crypt(buf.data() + at, n, st.get());
      at += n;
    }
    EXPECT_EQ(buf, whole);
  }
}

TEST(Rc4Test, KeyOf256BytesUsesEveryByte) {
  // Taking the length modulo 256 would make such a key length 0. Standard
  // RC4 reads all 256 bytes, cycling the key over the 256 set-up steps: a
  // 256-byte key made of one key repeated sets up the same state as that
  // key.
  auto stream = [](const std::vector<uint8_t> &key) {
    Schedule st(258);
    qv_rc4_set_key(key.data(), key.size(), st.get());
    std::vector<uint8_t> out(64, 0);
    qv_rc4_crypt(out.data(), out.size(), st.get());
    return to_hex(out);
  };
  std::vector<uint8_t> half(128);
  for (int i = 0; i < 128; ++i) {
    half[i] = static_cast<uint8_t>(i * 5 + 3);
  }
  std::vector<uint8_t> doubled = half;
  doubled.insert(doubled.end(), half.begin(), half.end());
  EXPECT_EQ(stream(doubled), stream(half));
  EXPECT_EQ(stream(std::vector<uint8_t>(256, 0x5a)), stream({0x5a}));
  EXPECT_NE(stream(std::vector<uint8_t>(256, 0x5a)), stream({0x00}));
}

TEST(Rc4Test, LongKeysTakeTheirLengthModulo256) {
  // A key longer than 256 bytes keys with its length taken modulo 256, so
  // only its first (length mod 256) bytes count; a multiple of 256 keeps
  // reading the first 256.
  auto stream = [](const std::vector<uint8_t> &key) {
    Schedule st(258);
    qv_rc4_set_key(key.data(), key.size(), st.get());
    std::vector<uint8_t> out(32, 0);
    qv_rc4_crypt(out.data(), out.size(), st.get());
    return to_hex(out);
  };
  std::vector<uint8_t> key(768);
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  auto first = [&key](size_t n) { return std::vector<uint8_t>(key.begin(), key.begin() + n); };
  struct Row {
    const char *what;
    size_t length;   // of the key given
    size_t keys_as;  // the prefix of it that sets up the same stream
  } const rows[] = {
      {"257 bytes key like their first byte", 257, 1},
      {"300 bytes key like their first 44", 300, 44},
      {"511 bytes key like their first 255", 511, 255},
      {"512 bytes keep reading the first 256", 512, 256},
      {"600 bytes key like their first 88", 600, 88},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(stream(first(row.length)), stream(first(row.keys_as)));
  }
  EXPECT_NE(stream(first(257)), stream(first(256)));
}

// --- DES and triple DES --------------------------------------------------

std::vector<uint8_t> Triple(const std::string &k1, const std::string &k2, const std::string &k3) {
  return from_hex(k1 + k2 + k3);
}

TEST(Des3Test, SingleDesVectors) {
  // With three equal keys triple DES is single DES: NIST SP 800-20's
  // variable-plaintext, variable-key, permutation and substitution tests
  // and the textbook example.
  struct Case {
    const char *key;
    const char *plain;
    const char *cipher;
  } cases[] = {
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
      {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
      {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
  };
  EXPECT_EQ(qv_des3_key_size(), 384);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Schedule ks(384);
    EXPECT_EQ(qv_des3_set_key(Triple(c.key, c.key, c.key).data(), ks.get()), 384);
    std::vector<uint8_t> buf = from_hex(c.plain);
    qv_des3_ecb_encrypt(buf.data(), buf.size(), ks.get());
    EXPECT_EQ(to_hex(buf), c.cipher);
    uint8_t iv[8] = {};
    qv_des3_cbc_decrypt(buf.data(), buf.size(), ks.get(), iv);
    EXPECT_EQ(to_hex(buf), c.plain);
  }
}

TEST(Des3Test, ThreeKeyVector) {
  // NIST SP 800-67's triple-DES example (its plaintext spells "qufck").
  Schedule ks(384);
  qv_des3_set_key(Triple("0123456789abcdef", "23456789abcdef01", "456789abcdef0123").data(),
                  ks.get());
  std::vector<uint8_t> buf = bytes("The qufck brown fox jump");
  const char *cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
  qv_des3_ecb_encrypt(buf.data(), buf.size(), ks.get());
  EXPECT_EQ(to_hex(buf), cipher);
  // CBC from a zero IV differs after the first block, and decrypts back.
  std::vector<uint8_t> cbc = bytes("The qufck brown fox jump");
  uint8_t iv[8] = {};
  qv_des3_cbc_encrypt(cbc.data(), cbc.size(), ks.get(), iv);
  EXPECT_EQ(to_hex(cbc.data(), 8), "a826fd8ce53b855f");
  EXPECT_EQ(to_hex(iv, 8), to_hex(cbc.data() + 16, 8));
  uint8_t iv2[8] = {};
  qv_des3_cbc_decrypt(cbc.data(), cbc.size(), ks.get(), iv2);
  EXPECT_EQ(cbc, bytes("The qufck brown fox jump"));
  EXPECT_EQ(to_hex(iv2, 8), to_hex(iv, 8));
}

TEST(Des3Test, ParityBitsAreIgnored) {
  Schedule a(384);
  Schedule b(384);
  std::vector<uint8_t> key = Triple("0123456789abcdef", "fedcba9876543210", "89abcdef01234567");
  std::vector<uint8_t> flipped = key;
  for (uint8_t &k : flipped) {
    k ^= 1;
  }
  qv_des3_set_key(key.data(), a.get());
  qv_des3_set_key(flipped.data(), b.get());
  EXPECT_EQ(std::memcmp(a.get(), b.get(), 384), 0);
}

TEST(Des3Test, CbcChainsAcrossCalls) {
  Schedule ks(384);
  qv_des3_set_key(Triple("0123456789abcdef", "fedcba9876543210", "0123456789abcdef").data(),
                  ks.get());
  std::vector<uint8_t> plain(64);
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>(i * 3 + 1);
  }
  const std::vector<uint8_t> iv0 = from_hex("1234567890abcdef");

  std::vector<uint8_t> whole = plain;
  std::vector<uint8_t> iv = iv0;
  qv_des3_cbc_encrypt(whole.data(), whole.size(), ks.get(), iv.data());
  EXPECT_EQ(to_hex(iv), to_hex(whole.data() + 56, 8));

  std::vector<uint8_t> pieces = plain;
  std::vector<uint8_t> chain = iv0;
  qv_des3_cbc_encrypt(pieces.data(), 8, ks.get(), chain.data());
  qv_des3_cbc_encrypt(pieces.data() + 8, 24, ks.get(), chain.data());
  qv_des3_cbc_encrypt(pieces.data() + 32, 32, ks.get(), chain.data());
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(chain, iv);

  std::vector<uint8_t> dec_iv = iv0;
  qv_des3_cbc_decrypt(pieces.data(), 16, ks.get(), dec_iv.data());
  EXPECT_EQ(to_hex(dec_iv), to_hex(whole.data() + 8, 8));
  qv_des3_cbc_decrypt(pieces.data() + 16, 48, ks.get(), dec_iv.data());
  EXPECT_EQ(pieces, plain);
  EXPECT_EQ(dec_iv, iv);
}

TEST(Des3Test, EcbEncryptsWholeBlocksOnly) {
  Schedule ks(384);
  qv_des3_set_key(Triple("0123456789abcdef", "23456789abcdef01", "0123456789abcdef").data(),
                  ks.get());
  std::vector<uint8_t> plain = bytes("0123456789abcdefWXYZ");  // 2 blocks and 4 bytes
  std::vector<uint8_t> buf = plain;
  qv_des3_ecb_encrypt(buf.data(), buf.size(), ks.get());
  // Each block is a one-block CBC encryption under a zero IV.
  for (size_t b = 0; b < 2; ++b) {
    std::vector<uint8_t> block(plain.begin() + 8 * b, plain.begin() + 8 * b + 8);
    uint8_t iv[8] = {};
    qv_des3_cbc_encrypt(block.data(), 8, ks.get(), iv);
    EXPECT_EQ(to_hex(buf.data() + 8 * b, 8), to_hex(block));
  }
  EXPECT_EQ(to_hex(buf.data() + 16, 4), to_hex(plain.data() + 16, 4));
  // Fewer than 8 bytes: nothing is touched.
  std::vector<uint8_t> small = bytes("abc");
  qv_des3_ecb_encrypt(small.data(), small.size(), ks.get());
  EXPECT_EQ(small, bytes("abc"));
}

}  // namespace
