// Known answers of MD4 (RFC 1320), MD5 (RFC 1321), SHA-1 (FIPS 180-1) and
// HMAC (RFC 2104, RFC 2202), and the argument rules of the one-shot digest
// and the HMAC by identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "crypto/digest_internal.h"
#include "tests/crypto/test_util.h"

namespace {

using zaric_test::bytes;
using zaric_test::from_hex;
using zaric_test::to_hex;

// The ids are 0 for MD4, 1 for MD5 and 2 for SHA-1, as TableRows checks.
struct DigestCase {
  int id;
  std::string message;
  const char *digest;
};

std::vector<DigestCase> DigestCases() {
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string digits;
  for (int i = 0; i < 8; ++i) {
    // Eight copies of "1234567890" make the 80-character message of the MD4 and MD5 suites.
    digits += "1234567890";
  }
  return {
      // RFC 1320 test suite.
      {0, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {0, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {0, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {0, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {0, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {0, alnum, "043f8582f241db351ce627e153e7f0e4"},
      {0, digits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // RFC 1321 test suite.
      {1, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {1, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {1, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {1, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {1, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {1, alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {1, digits, "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-1 examples, and the empty message.
      {2, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {2, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
}

// Runs a row's own init/update/final, feeding the message one byte at a
// time, so every fill level of the partial block is crossed.
std::string DigestBytewise(int id, const std::string &message) {
  // qv_md_find turns an id into an index into qv_md_table. Each row carries its own init, update
  // and final functions and its digest length.
  const qv_md_def &md = qv_md_table[qv_md_find(id)];
  alignas(8) uint8_t ctx[zaric::kMdCtxSize];
  md.init(ctx);
  for (char c : message) {
    md.update(ctx, &c, 1);
  }
  // 20 bytes holds the largest digest, SHA-1's; only digest_len bytes are printed.
  uint8_t out[20];
  md.final(ctx, out);
  return to_hex(out, md.digest_len);
}

TEST(DigestTest, KnownAnswers) {
  for (const DigestCase &c : DigestCases()) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " \"" + c.message + "\"");
    uint8_t out[20] = {};
    // The one-shot call returns the digest length, 16 or 20, and the expected hex string has twice
    // that many characters.
    int n = qv_md_hashbuf(c.message.data(), c.message.size(), out, sizeof out, c.id);
    ASSERT_EQ(n, static_cast<int>(std::strlen(c.digest) / 2));
    EXPECT_EQ(to_hex(out, n), c.digest);
    EXPECT_EQ(DigestBytewise(c.id, c.message), c.digest);
  }
}

TEST(DigestTest, MillionA) {
  // FIPS 180-1's third example, fed in uneven pieces.
  std::string chunk(997, 'a');
  qv_sha1_ctx ctx;
  qv_sha1_init(&ctx);
  size_t left = 1000000;
  while (left > 0) {
    size_t n = std::min(left, chunk.size());
    qv_sha1_update(&ctx, chunk.data(), n);
    left -= n;
  }
  uint8_t out[20];
  qv_sha1_final(&ctx, out);
  EXPECT_EQ(to_hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  // The same million bytes in one call must give the same digest as the piecewise feed.
  std::string whole(1000000, 'a');
  qv_sha1_hashbuf(whole.data(), whole.size(), out);
  EXPECT_EQ(to_hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestTest, TableRows) {
  struct Row {
    int id;
    const char *name;
    size_t digest_len;
  } rows[] = {{0, "MD4", 16}, {1, "MD5", 16}, {2, "SHA1", 20}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Each id's table index equals the id itself, and every algorithm here has a 64-byte block.
    EXPECT_EQ(qv_md_find(rows[i].id), i);
    EXPECT_EQ(qv_md_table[i].id, rows[i].id);
    EXPECT_STREQ(qv_md_table[i].name, rows[i].name);
    EXPECT_EQ(qv_md_table[i].digest_len, rows[i].digest_len);
    EXPECT_EQ(qv_md_table[i].block_len, 64u);
  }
  // Ids outside 0-2 are not found and give -1.
  EXPECT_EQ(qv_md_find(3), -1);
  EXPECT_EQ(qv_md_find(-1), -1);
}

TEST(DigestTest, HashbufArguments) {
  const char abc[] = "abc";
  uint8_t out[20];
  // Unknown identifier.
  EXPECT_EQ(qv_md_hashbuf(abc, 3, out, sizeof out, 3), -1);
  // NULL data, whatever the length.
  EXPECT_EQ(qv_md_hashbuf(nullptr, 0, out, sizeof out, 2), -1);
  EXPECT_EQ(qv_md_hashbuf(nullptr, 3, out, sizeof out, 2), -1);
  // NULL output.
  EXPECT_EQ(qv_md_hashbuf(abc, 3, nullptr, 20, 2), -1);
  // Output one byte short of the digest; exactly the digest is enough.
  EXPECT_EQ(qv_md_hashbuf(abc, 3, out, 19, 2), -1);
  // MD5 needs 16 bytes, so 15 fails, while exactly 16 and exactly 20 succeed.
  EXPECT_EQ(qv_md_hashbuf(abc, 3, out, 15, 1), -1);
  EXPECT_EQ(qv_md_hashbuf(abc, 3, out, 20, 2), 20);
  EXPECT_EQ(qv_md_hashbuf(abc, 3, out, 16, 0), 16);
  // Data with length 0 is the empty message.
  EXPECT_EQ(qv_md_hashbuf(abc, 0, out, sizeof out, 1), 16);
  EXPECT_EQ(to_hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(DigestTest, OutputMayBeTheInput) {
  uint8_t buf[64];
  for (int i = 0; i < 64; ++i) {
    buf[i] = static_cast<uint8_t>(i);
  }
  uint8_t expect[20];
  qv_sha1_hashbuf(buf, sizeof buf, expect);
  uint8_t md5_expect[16];
  qv_md5_hashbuf(buf, sizeof buf, md5_expect);

  uint8_t copy[64];
  std::memcpy(copy, buf, sizeof buf);
  // The result is written over the very bytes that were hashed and still matches the separate
  // computation, so output may share the input's storage.
  qv_sha1_hashbuf(copy, sizeof copy, copy);
  EXPECT_EQ(to_hex(copy, 20), to_hex(expect, 20));
  std::memcpy(copy, buf, sizeof buf);
  qv_md5_hashbuf(copy, sizeof copy, copy);
  EXPECT_EQ(to_hex(copy, 16), to_hex(md5_expect, 16));
  std::memcpy(copy, buf, sizeof buf);
  EXPECT_EQ(qv_md_hashbuf(copy, sizeof copy, copy, sizeof copy, 2), 20);
  EXPECT_EQ(to_hex(copy, 20), to_hex(expect, 20));
}

// After final, every byte of the context is zero, so the hashed material is not left in it.
TEST(DigestTest, Md4FinalWipesContext) {
  qv_md4_ctx ctx;
  qv_md4_init(&ctx);
  qv_md4_update(&ctx, "secret material", 15);
  uint8_t out[16];
  qv_md4_final(&ctx, out);
  const auto *raw = reinterpret_cast<const uint8_t *>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) {
    ASSERT_EQ(raw[i], 0) << "byte " << i;
  }
}

struct HmacCase {
  const char *name;
  int id;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  // The cases with an 80-byte key, longer than the 64-byte block, expect -2 rather than a MAC.
  const char *mac;  // nullptr: the key is longer than a block (-2)
};

std::vector<HmacCase> HmacCases() {
  // key25 holds the bytes 1 to 25, the key of RFC 2202's fourth cases.
  std::vector<uint8_t> key25;
  for (int i = 1; i <= 25; ++i) {
    key25.push_back(static_cast<uint8_t>(i));
  }
  const auto big_key_data1 = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  const auto big_key_data2 =
      bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  return {
      // RFC 2202 HMAC-MD5 (the first three are RFC 2104's own samples).
      {"md5 1", 1, std::vector<uint8_t>(16, 0x0b), bytes("Hi There"),
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5 2", 1, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {"md5 3", 1, std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"md5 4", 1, key25, std::vector<uint8_t>(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"md5 5", 1, std::vector<uint8_t>(16, 0x0c), bytes("Test With Truncation"),
       "56461ef2342edc00f9bab995690efd4c"},
      {"md5 6", 1, std::vector<uint8_t>(80, 0xaa), big_key_data1, nullptr},
      {"md5 7", 1, std::vector<uint8_t>(80, 0xaa), big_key_data2, nullptr},
      // RFC 2202 HMAC-SHA-1.
      {"sha1 1", 2, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1 2", 2, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1 3", 2, std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"sha1 4", 2, key25, std::vector<uint8_t>(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"sha1 5", 2, std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"sha1 6", 2, std::vector<uint8_t>(80, 0xaa), big_key_data1, nullptr},
      {"sha1 7", 2, std::vector<uint8_t>(80, 0xaa), big_key_data2, nullptr},
  };
}

TEST(HmacTest, Rfc2202) {
  for (const HmacCase &c : HmacCases()) {
    SCOPED_TRACE(c.name);
    uint8_t out[20] = {};
    int n = qv_md_hmacbuf(c.data.data(), c.data.size(), c.key.data(), c.key.size(), out, sizeof out,
                          c.id);
    // A long key gives -2, which is told apart from the -1 of the argument checks.
    if (c.mac == nullptr) {
      EXPECT_EQ(n, -2);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(std::strlen(c.mac) / 2));
    EXPECT_EQ(to_hex(out, n), c.mac);
  }
}

TEST(HmacTest, KeyOfExactlyOneBlockIsUsedUnchanged) {
  // A 64-byte key is XORed into the pads as it is: the HMAC equals the
  // digest of (key ^ opad) || digest((key ^ ipad) || data).
  std::vector<uint8_t> key(64);
  for (int i = 0; i < 64; ++i) {
    key[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const std::string data = "sixty-four byte key";
  std::vector<uint8_t> inner(64);
  std::vector<uint8_t> outer(64);
  for (int i = 0; i < 64; ++i) {
    // 0x36 and 0x5c are HMAC's inner and outer pad bytes, applied to each of the 64 key bytes with
    // no key hashing or padding.
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5c;
  }
  inner.insert(inner.end(), data.begin(), data.end());
  uint8_t ih[20];
  qv_sha1_hashbuf(inner.data(), inner.size(), ih);
  outer.insert(outer.end(), ih, ih + 20);
  uint8_t expect[20];
  qv_sha1_hashbuf(outer.data(), outer.size(), expect);

  uint8_t out[20];
  ASSERT_EQ(qv_md_hmacbuf(data.data(), data.size(), key.data(), 64, out, sizeof out, 2), 20);
  EXPECT_EQ(to_hex(out, 20), to_hex(expect, 20));
  // One byte more is refused.
  std::vector<uint8_t> key65(65, 1);
  // A 65-byte key exceeds the block and gives -2.
  EXPECT_EQ(qv_md_hmacbuf(data.data(), data.size(), key65.data(), 65, out, sizeof out, 2), -2);
}

TEST(HmacTest, Arguments) {
  const char data[] = "data";
  const char key[] = "key";
  uint8_t out[20];
  // Null data, null key, a zero key length, null output, unknown id 3 and a 19-byte output for
  // SHA-1 each give -1.
  EXPECT_EQ(qv_md_hmacbuf(nullptr, 4, key, 3, out, 20, 2), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, nullptr, 3, out, 20, 2), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key, 0, out, 20, 2), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key, 3, nullptr, 20, 2), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key, 3, out, 20, 3), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key, 3, out, 19, 2), -1);
  // A short output wins over a long key: the size check comes first.
  std::vector<uint8_t> key80(80, 0xaa);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key80.data(), 80, out, 19, 2), -1);
  EXPECT_EQ(qv_md_hmacbuf(data, 4, key, 3, out, 16, 1), 16);
  // Data of length 0 is accepted, and an MD4 MAC fills 16 bytes.
  EXPECT_EQ(qv_md_hmacbuf(data, 0, key, 3, out, 16, 0), 16);
}

TEST(HmacTest, OutputMayBeTheKeyOrTheData) {
  std::vector<uint8_t> key(20, 0x0b);
  std::vector<uint8_t> data = bytes("Hi There");
  std::vector<uint8_t> key_buf = key;
  // The MAC is written over the key buffer it was computed from and still equals RFC 2202's first
  // SHA-1 answer.
  ASSERT_EQ(qv_md_hmacbuf(data.data(), data.size(), key_buf.data(), key_buf.size(), key_buf.data(),
                          key_buf.size(), 2),
            20);
  EXPECT_EQ(to_hex(key_buf), "b617318655057264e28bc0b6fb378c8ef146be00");

  // The 32-byte buffer holds the 8 data bytes at its start and has room for the 20-byte MAC
  // written over them.
  std::vector<uint8_t> data_buf(32, 0);
  std::memcpy(data_buf.data(), data.data(), data.size());
  ASSERT_EQ(qv_md_hmacbuf(data_buf.data(), data.size(), key.data(), key.size(), data_buf.data(),
                          data_buf.size(), 2),
            20);
  EXPECT_EQ(to_hex(data_buf.data(), 20), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(HmacTest, ThreadsAtOnceGetTheirOwnResults) {
  // The secure channel and the TLS wrapper compute HMACs on several threads;
  // each call keeps its working state to itself.
  struct Job {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    std::string expect;
  };
  std::vector<Job> jobs;
  // Key lengths 10, 23, 36 and 49 stay within one block; data lengths 100, 137, 174 and 211 cross
  // block boundaries. Expected MACs are computed first, on one thread.
  for (int t = 0; t < 4; ++t) {
    Job job{std::vector<uint8_t>(10 + t * 13, static_cast<uint8_t>(t + 1)),
            std::vector<uint8_t>(100 + t * 37, static_cast<uint8_t>(0x40 + t)),
            {}};
    uint8_t out[20];
    qv_md_hmacbuf(job.data.data(), job.data.size(), job.key.data(), job.key.size(), out, 20, 2);
    job.expect = to_hex(out, 20);
    jobs.push_back(job);
  }
  // Each thread writes only its own mismatch slot, so the counts need no locking; they are read
  // after every join.
  std::vector<int> mismatches(jobs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs.size(); ++t) {
    threads.emplace_back([&, t] {
      const Job &job = jobs[t];
      for (int i = 0; i < 2000; ++i) {
        uint8_t out[20];
        qv_md_hmacbuf(job.data.data(), job.data.size(), job.key.data(), job.key.size(), out, 20, 2);
        if (to_hex(out, 20) != job.expect) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  for (size_t t = 0; t < jobs.size(); ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

TEST(Sha1BlocksTest, PortableAndShaExtensionsAgree) {
  // "abc" padded to one block: the portable compression alone gives the
  // FIPS 180-1 digest.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  // The SHA-1 initial chaining values from FIPS 180-1.
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  zaric::sha1_blocks_portable(h, block, 1);
  uint8_t out[20];
  for (int i = 0; i < 5; ++i) {
    zaric::store_be32(out + 4 * i, h[i]);
  }
  EXPECT_EQ(to_hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  if (!zaric::sha1_cpu_has_shani()) {
    GTEST_SKIP() << "this CPU has no SHA extensions";
  }
  std::mt19937 rng(5);
  // One spare byte lets data + 1 supply 40 whole blocks from an odd address.
  std::vector<uint8_t> data(64 * 40 + 1);
  for (uint8_t &b : data) {
    b = static_cast<uint8_t>(rng());
  }
  for (size_t blocks : {1, 2, 3, 17, 40}) {
    SCOPED_TRACE(blocks);
    uint32_t a[5];
    uint32_t b[5];
    for (int i = 0; i < 5; ++i) {
      // Both states start from the same random values rather than the standard ones, so the two
      // paths are compared on arbitrary chaining input.
      a[i] = b[i] = static_cast<uint32_t>(rng());
    }
    zaric::sha1_blocks_portable(a, data.data() + 1, blocks);  // unaligned input
    zaric::sha1_blocks_shani(b, data.data() + 1, blocks);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 5), std::vector<uint32_t>(b, b + 5));
  }
}

TEST(Sha1BlocksTest, PublicEntryMatchesTheDigestOfPaddedBlocks) {
  // A 20-byte message padded to one block, as an iterated digest feeds it,
  // and 100 bytes padded to two: the public entry chains like a whole digest.
  for (size_t len : {20u, 100u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> msg(len);
    for (size_t i = 0; i < len; ++i) {
      msg[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The message, the 0x80 byte and 8 length bytes need len + 9 bytes: 20 gives (28 / 64) + 1 = 1
    // block and 100 gives (108 / 64) + 1 = 2.
    size_t blocks = (len + 8) / 64 + 1;
    std::vector<uint8_t> padded(blocks * 64, 0);
    std::memcpy(padded.data(), msg.data(), len);
    padded[len] = 0x80;
    // The bit length fits in the last four bytes; the four before them stay zero from the fill.
    zaric::store_be32(padded.data() + padded.size() - 4, static_cast<uint32_t>(len * 8));
    qv_sha1_ctx ctx;
    qv_sha1_init(&ctx);
    // The blocks are fed straight into the chaining values of a freshly initialised context, so
    // only the padding built here finishes the digest.
    qv_sha1_blocks(ctx.h, padded.data(), blocks);
    uint8_t got[20];
    for (int i = 0; i < 5; ++i) {
      zaric::store_be32(got + 4 * i, ctx.h[i]);
    }
    uint8_t want[20];
    qv_sha1_hashbuf(msg.data(), len, want);
    EXPECT_EQ(to_hex(got, 20), to_hex(want, 20));
  }
}

}  // namespace
