#include "platform/base/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The reference key 00 01 .. 0f, and messages 00 01 .. (n - 1), with the
// published SipHash-2-4 outputs.
TEST(SipHasher, GivesTheReferenceOutputs) {
  const zaric::HashKey key = {0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  struct Row {
    size_t length;
    uint64_t hash;
  };
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31u},   // only the length word
      {1, 0x74f839c593dc67fdu},   // a partial word
      {3, 0x85676696d7fb7e2du},   //
      {15, 0xa129ca6149be45e5u},  // a whole word and a partial one
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.length);
    std::vector<uint8_t> message(row.length);
    for (size_t i = 0; i < row.length; ++i) {
      message[i] = static_cast<uint8_t>(i);
    }
    zaric::SipHasher whole(key);
    whole.add(message);
    EXPECT_EQ(whole.finish(), row.hash);
    // Any split into pieces gives the same hash.
    for (size_t cut = 0; cut <= row.length; ++cut) {
      zaric::SipHasher pieces(key);
      pieces.add(std::span<const uint8_t>(message).first(cut));
      pieces.add(std::span<const uint8_t>(message).subspan(cut));
      EXPECT_EQ(pieces.finish(), row.hash) << "cut at " << cut;
    }
  }
  // Numbers are their little-endian bytes.
  zaric::SipHasher words(key);
  words.add_u64(0x0706050403020100u);
  words.add_u32(0x0b0a0908u);
  words.add_u8(0x0c);
  words.add_u8(0x0d);
  words.add_u8(0x0e);
  EXPECT_EQ(words.finish(), 0xa129ca6149be45e5u);
  // At every offset in a block, a word adds what its bytes add.
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> bytes(offset + 12);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    zaric::SipHasher by_bytes(key);
    by_bytes.add(bytes);
    zaric::SipHasher by_words(key);
    by_words.add(std::span<const uint8_t>(bytes).first(offset));
    uint64_t wide = 0;
    uint32_t narrow = 0;
    for (size_t i = 0; i < 8; ++i) {
      wide |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    }
    for (size_t i = 0; i < 4; ++i) {
      narrow |= static_cast<uint32_t>(bytes[offset + 8 + i]) << (8 * i);
    }
    by_words.add_u64(wide);
    by_words.add_u32(narrow);
    EXPECT_EQ(by_words.finish(), by_bytes.finish());
  }
}

TEST(ProcessHashKey, IsDrawnOnceForAllThreads) {
  zaric::HashKey seen[4] = {};
  std::vector<std::thread> threads;
  for (zaric::HashKey &slot : seen) {
    threads.emplace_back([&slot] { slot = zaric::process_hash_key(); });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  const zaric::HashKey key = zaric::process_hash_key();
  for (const zaric::HashKey &k : seen) {
    EXPECT_EQ(k.k0, key.k0);
    EXPECT_EQ(k.k1, key.k1);
  }
  // Sixteen random bytes are all zero with probability 2^-128.
  EXPECT_TRUE(key.k0 != 0 || key.k1 != 0);
}

}  // namespace
