/*
 * Checks that a Cursor reads fixed-width integers in both byte orders, refuses reads past its end
 * without consuming anything, splits off length-prefixed bodies, and cuts text at line ends and
 * delimiters. Each test reads from a cursor over a local buffer and checks remaining() as well as
 * the values, since where the cursor stands after a failed read matters as much as the result.
 */
#include "platform/base/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zaric {
namespace {

TEST(Cursor, IntegersAreBigEndianAndBounded) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                           0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};
  Cursor in(bytes, sizeof(bytes));
  uint8_t u8;
  uint16_t u16;
  uint32_t u24, u32;
  uint64_t u64;
  ASSERT_TRUE(in.get_u8(&u8));
  ASSERT_TRUE(in.get_u16(&u16));
  ASSERT_TRUE(in.get_u24(&u24));
  ASSERT_TRUE(in.get_u32(&u32));
  ASSERT_TRUE(in.get_u64(&u64));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u24, 0x040506u);
  EXPECT_EQ(u32, 0x0708090au);
  EXPECT_EQ(u64, 0x0b0c0d0e0f101112ull);
  // The reads take 1+2+3+4+8 = 18 bytes, exactly the array, so the cursor is empty and one more
  // byte read fails.
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(in.get_u8(&u8));
  EXPECT_EQ(u8, 0x01) << "a failed read leaves the output alone";
}

TEST(Cursor, LittleEndian) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Cursor in(bytes, sizeof(bytes));
  uint16_t u16;
  uint32_t u32;
  ASSERT_TRUE(in.get_u16le(&u16));
  ASSERT_TRUE(in.get_u32le(&u32));
  EXPECT_EQ(u16, 0x0201);
  EXPECT_EQ(u32, 0x06050403u);
}

TEST(Cursor, ShortReadConsumesNothing) {
  const uint8_t bytes[] = {0xaa, 0xbb, 0xcc};
  Cursor in(bytes, sizeof(bytes));
  uint32_t u32;
  EXPECT_FALSE(in.get_u32(&u32));
  EXPECT_EQ(in.remaining(), 3u);
  std::span<const uint8_t> out;
  EXPECT_FALSE(in.get_bytes(4, &out));
  // SIZE_MAX checks that a length far past the end is refused rather than wrapping the bounds
  // test; like the 4-byte request, it leaves all 3 bytes in place.
  EXPECT_FALSE(in.get_bytes(SIZE_MAX, &out));
  EXPECT_EQ(in.remaining(), 3u);
  EXPECT_TRUE(in.get_bytes(3, &out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(in.get_bytes(0, &out)) << "zero bytes are always there";
}

TEST(Cursor, PrefixedBodies) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int prefix;  // 1, 2 or 4
    bool ok;
    size_t body_len;
    size_t left;
  };
  const Case cases[] = {
      {"u8 exact", {0x02, 'a', 'b'}, 1, true, 2, 0},
      {"u8 with trailer", {0x01, 'a', 'b'}, 1, true, 1, 1},
      {"u8 empty body", {0x00}, 1, true, 0, 0},
      // The announced length is one more than what remains.
      {"u8 too long", {0x03, 'a', 'b'}, 1, false, 0, 3},
      {"u8 no prefix", {}, 1, false, 0, 0},
      {"u16 exact", {0x00, 0x01, 'x'}, 2, true, 1, 0},
      // Only one byte of the two-byte prefix.
      {"u16 cut prefix", {0x00}, 2, false, 0, 1},
      {"u32 exact", {0, 0, 0, 2, 'x', 'y'}, 4, true, 2, 0},
      // A huge announced length must not wrap or allocate.
      {"u32 huge", {0xff, 0xff, 0xff, 0xff, 'x'}, 4, false, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Cursor in(c.bytes.data(), c.bytes.size());
    Cursor body;
    bool ok = c.prefix == 1   ? in.get_u8_prefixed(&body)
              : c.prefix == 2 ? in.get_u16_prefixed(&body)
                              : in.get_u32_prefixed(&body);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(body.remaining(), c.body_len);
    }
    // On failure, in keeps every byte, the prefix included: "u8 too long" still has 3 left, while
    // "u16 cut prefix" keeps its single byte.
    EXPECT_EQ(in.remaining(), c.left);
  }
}

TEST(Cursor, LinesAndDelimiters) {
  const std::string text = "one\r\ntwo\n\nlast";
  Cursor in(text.data(), text.size());
  std::vector<std::string> lines;
  std::string_view line;
  // get_line stops at each "\n", drops a "\r" before it, yields the empty string between two "\n",
  // and returns the final unterminated "last" before it fails.
  while (in.get_line(&line)) {
    lines.emplace_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));

  const std::string kv = "key=value";
  Cursor c(kv.data(), kv.size());
  std::span<const uint8_t> key;
  ASSERT_TRUE(c.get_until('=', &key));
  EXPECT_EQ(std::string(key.begin(), key.end()), "key");
  // The delimiter is consumed with the key: "key=value" is 9 bytes, 3 go to key and 1 to '=',
  // which leaves "value".
  EXPECT_EQ(c.remaining(), 5u);
  // With no '=' left, get_until fails and the 5 bytes stay unread.
  EXPECT_FALSE(c.get_until('=', &key));
  EXPECT_EQ(c.remaining(), 5u);
}

}  // namespace
}  // namespace zaric
