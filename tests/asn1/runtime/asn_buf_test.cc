// The buffers, the tag and length codec, asnLen and the dumps.
#include "asn1/runtime/asn_buf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/asn1/runtime/asn_test_util.h"

using asn_test::Hex;
using asn_test::ToHex;

namespace {

// 8 octets are enough, since the longest accepted form is 4 octets. result receives BEncDefLen's
// return value.
std::string EncodeLen(int length, int *result) {
  uint8_t storage[8];
  ktAsnWriteBuf b(storage, sizeof(storage));
  b.Reset();
  *result = BEncDefLen(b, length);
  return ToHex(b.Data(), static_cast<size_t>(b.DataLen()));
}

TEST(AsnCodec, DefiniteLengthsEncodeShortestAndMeasureAlike) {
  struct Row {
    int length;
    const char *hex;
  } rows[] = {
      {0, "00"},
      {0x7F, "7F"},
      {0x80, "81 80"},
      {0xFF, "81 FF"},
      {0x100, "82 01 00"},
      {0xFFFF, "82 FF FF"},
      {0x10000, "83 01 00 00"},
      {0xFFFFFF, "83 FF FF FF"},
  };
  // Lengths up to 0x7F fit the one-octet short form, and larger ones use 0x80|n followed by n
  // octets. The return value is the octet count, and a storage-less ktAsnWriteBuf returns the same
  // count without writing anything.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    int result = 0;
    EXPECT_EQ(EncodeLen(row.length, &result), row.hex);
    EXPECT_EQ(result, static_cast<int>(Hex(row.hex).size()));
    ktAsnWriteBuf measure;
    EXPECT_EQ(BEncDefLen(measure, row.length), result);
  }
  int result = 0;
  // 0x1000000 would need four length octets, and it is refused along with negative lengths: -1 is
  // returned and nothing is written.
  EXPECT_EQ(EncodeLen(0x1000000, &result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(EncodeLen(-5, &result), "");
  EXPECT_EQ(result, -1);
}

// A definite length is refused unless its content is in the buffer: every
// decoder above relies on that.
TEST(AsnCodec, LengthDecodingRefusesWhatIsNotThere) {
  // expected is BDecLen's result, and counted is the number of length octets consumed. For
  // example, "84 00 00 00 05" reads 5 octets and returns 5, and "82 00 00" is accepted as 0 even
  // though it is not the shortest form. In the error rows, counted shows how far reading got
  // before the refusal.
  struct Row {
    const char *hex;
    int expected;
    int counted;
  } rows[] = {
      {"05 01 02 03 04 05", 5, 1},
      {"84 00 00 00 05 01 02 03 04 05", 5, 5},
      {"81 03 AA BB CC", 3, 2},
      {"82 00 00", 0, 3},
      {"80", zaric::kAsnIndefiniteLen, 1},
      {"", -1, 0},                            // no octet at all
      {"85 00 00 00 00 01", -1, 1},           // five length octets
      {"FF", -1, 1},                          // reserved form
      {"05 01 02 03 04", -1, 1},              // one octet short (short form)
      {"84 00 00 00 05 01 02 03 04", -1, 5},  // one octet short (long form)
      {"84 80 00 00 00 01", -1, 5},           // 0x80000000 and more
      {"84 FF FF FF FF", -1, 5},              // would wrap
      {"82 01", -1, 2},                       // length octet missing
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    std::vector<uint8_t> octets = Hex(row.hex);
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(BDecLen(b, &counted), row.expected);
    EXPECT_EQ(counted, row.counted);
  }
}

TEST(AsnCodec, TagsEncodeAndDecode) {
  struct Row {
    int code;
    const char *hex;
  } rows[] = {
      {30, "BE"}, {31, "BF 1F"}, {127, "BF 7F"}, {128, "BF 81 00"}, {0x4000, "BF 81 80 00"},
  };
  // Codes below 31 fit in the first octet, so 30 gives BE (context|constructed|30). Larger codes
  // put 1F there, then base-128 digits with the high bit set on all but the last; for example, 128
  // gives 81 00.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    uint8_t storage[8];
    ktAsnWriteBuf b(storage, sizeof(storage));
    b.Reset();
    int n = BEncTag(b, zaric::kAsnContext, zaric::kAsnConstructed, row.code);
    EXPECT_EQ(ToHex(b.Data(), static_cast<size_t>(b.DataLen())), row.hex);
    EXPECT_EQ(n, b.DataLen());
  }
  uint8_t storage[8];
  ktAsnWriteBuf b(storage, sizeof(storage));
  // 0x200000 needs four base-128 octets, more than the three allowed, so the call fails.
  EXPECT_EQ(BEncTag(b, zaric::kAsnContext, zaric::kAsnConstructed, 0x200000), -1);

  // A decoded tag packs its octets with the first octet in the lowest byte. For example, "BF 1F"
  // gives 0x1FBF, and "1F 81 80 00" gives 0x0080811F.
  struct DecRow {
    const char *hex;
    int tag;
    int counted;
  } dec[] = {
      {"30", 0x30, 1},      {"1F 81 80 00", 0x0080811F, 4},
      {"BF 1F", 0x1FBF, 2}, {"1F 81 81 81 81", -1, 4},  // a fourth further octet is not read
      {"1F 81", -1, 2},                                 // ends inside the tag
      {"", -1, 0},
  };
  for (const DecRow &row : dec) {
    SCOPED_TRACE(row.hex);
    std::vector<uint8_t> octets = Hex(row.hex);
    ktAsnReadBuf rb(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(BDecTag(rb, &counted), row.tag);
    EXPECT_EQ(counted, row.counted);
  }
}

TEST(AsnCodec, EndOfContents) {
  std::vector<uint8_t> good = Hex("00 00");
  ktAsnReadBuf b(good.data(), 2);
  int counted = 0;
  // Only exactly two zero octets count as end-of-contents, and both are consumed.
  EXPECT_EQ(BDecEoc(b, &counted), 1);
  EXPECT_EQ(counted, 2);
  for (const char *hex : {"00 01", "01 00", "00", ""}) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> bad = Hex(hex);
    ktAsnReadBuf rb(bad.data(), static_cast<int>(bad.size()));
    EXPECT_EQ(BDecEoc(rb, &counted), -1);
  }
}

TEST(AsnCodec, AsnLenMeasuresAndLeavesTheCursor) {
  // inside = 1 measures from the cursor up to and including the closing marker of the enclosing
  // indefinite element. After skipping "24 80", that covers "04 01 41 00 00", which is 5 octets,
  // and leaves out the 99. Every row expects the cursor unchanged afterwards.
  struct Row {
    const char *hex;
    int skip;  // octets read before measuring
    int inside;
    int expected;
  } rows[] = {
      {"30 80 04 01 41 00 00", 0, 0, 7},
      {"24 80 24 80 04 01 41 00 00 00 00", 0, 0, 11},
      {"30 03 02 01 05 FF", 0, 0, 5},
      {"24 80 04 01 41 00 00 99", 2, 1, 5},  // inside: up to the closing marker
      {"30 80 04 01 41", 0, 0, -1},          // the marker is missing
      {"30 80 04 01 41 00 01", 0, 0, -1},    // bad marker
      {"30 05 04 01", 0, 0, -1},             // length beyond the data
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    std::vector<uint8_t> octets = Hex(row.hex);
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    b.Skip(row.skip);
    EXPECT_EQ(asnLen(b, row.inside), row.expected);
    EXPECT_EQ(b.Offset(), row.skip);
  }
}

TEST(AsnBuffers, WriteBufferFillsBackwardsMeasuresAndFlagsOverflow) {
  // Without storage, PutSeg and PutByte return the octet count and never flag an error, which is
  // how sizes are measured before writing.
  ktAsnWriteBuf measure;
  measure.Reset();
  EXPECT_FALSE(measure.HasStorage());
  EXPECT_EQ(measure.PutSeg("abcdef", 6), 6);
  EXPECT_EQ(measure.PutByte(1), 1);
  EXPECT_EQ(measure.WriteError(), 0);

  uint8_t storage[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ktAsnWriteBuf b(storage, sizeof(storage));
  b.Reset();
  // With storage, a successful put returns 1. Octets are stored back to front, so "01 02" followed
  // by 03 reads "03 01 02".
  EXPECT_EQ(b.PutSeg("\x01\x02", 2), 1);
  EXPECT_EQ(b.PutByte(0x03), 1);
  EXPECT_EQ(ToHex(b.Data(), static_cast<size_t>(b.DataLen())), "03 01 02");
  // An overflowing segment is refused whole. The error flag stays set, but a later single octet
  // that fits is still stored.
  EXPECT_EQ(b.PutSeg("\x04\x05", 2), -1);  // one octet of room left
  EXPECT_EQ(b.WriteError(), 1);
  EXPECT_EQ(storage[0], 0xEE);  // nothing stored
  EXPECT_EQ(b.PutByte(0x06), 1);
  EXPECT_EQ(b.PutByte(0x07), -1);
  b.SetDerSort(1);
  // Reset clears the data, the error flag and the DER-sort flag together.
  b.Reset();
  EXPECT_EQ(b.WriteError(), 0);
  EXPECT_EQ(b.DerSort(), 0);
  EXPECT_EQ(b.DataLen(), 0);
}

TEST(AsnBuffers, ReadBufferStaysInBounds) {
  std::vector<uint8_t> octets = Hex("01 02 03 04 05");
  ktAsnReadBuf b(octets.data(), 5);
  EXPECT_EQ(b.PeekByte(), 1);
  EXPECT_EQ(b.GetByte(), 1);
  int n = 0;
  // With a count of 0, GetSeg returns the position without moving. With a count of 2, it returns
  // the same pointer and advances.
  EXPECT_EQ(b.GetSeg(&n), octets.data() + 1);  // 0 only returns the position
  EXPECT_EQ(b.Offset(), 1);
  n = 2;
  EXPECT_EQ(b.GetSeg(&n), octets.data() + 1);
  EXPECT_EQ(n, 2);
  uint8_t dest[8] = {};
  // A copy larger than what remains copies nothing and does not move the cursor. The returned 2
  // matches the octets still left.
  EXPECT_EQ(b.Copy(dest, 5), 2);  // only 2 remain: nothing copied
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(b.Offset(), 3);
  EXPECT_EQ(b.Copy(dest, 2), 2);
  EXPECT_EQ(dest[1], 5);
  EXPECT_EQ(b.GetByte(), -1);
  EXPECT_EQ(b.PeekByte(), -1);
  EXPECT_EQ(b.Back(6), -1);
  EXPECT_EQ(b.Offset(), 5);
  EXPECT_EQ(b.Back(5), 1);
  // Skip past the end returns 5 here and, as the Remaining check shows, leaves nothing to read.
  // After Back(1), GetSeg trims the requested 7 octets to the 1 that is left.
  EXPECT_EQ(b.Skip(9), 5);
  n = 7;
  b.Back(1);
  b.GetSeg(&n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b.Remaining(), 0);
}

TEST(AsnDumps, HexCharAndIndent) {
  char indent[40];
  // Each level adds two spaces, but the 40-octet buffer caps the result at 38 spaces, and a
  // negative level gives an empty string.
  EXPECT_EQ(std::string(AsnIndent(25, indent, sizeof(indent))), std::string(38, ' '));
  EXPECT_EQ(std::string(AsnIndent(2, indent, sizeof(indent))), "    ");
  EXPECT_EQ(std::string(AsnIndent(-3, indent, sizeof(indent))), "");

  std::vector<uint8_t> octets(21);
  for (size_t i = 0; i < octets.size(); ++i) {
    octets[i] = static_cast<uint8_t>('A' + i);
  }
  {
    asn_test::Captured out;
    // The hex dump shows 20 lowercase "xx " groups per line, with two spaces of indent at level 1.
    // Each full line is therefore 60 characters plus a newline.
    AsnHexDump(out.file(), octets.data(), 21, 1, 0);
    EXPECT_EQ(out.text(),
              "\n  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54 \n  55 \n");
  }
  {
    asn_test::Captured out;
    AsnHexDump(out.file(), octets.data(), 0, 0, 0);
    EXPECT_EQ(out.text(), "\n");
  }
  {
    std::vector<uint8_t> big(1700, 0xAB);
    asn_test::Captured out;
    AsnHexDump(out.file(), big.data(), 1700, 0, 0);
    // The dump stops after 80 lines, so 1600 of the 1700 octets appear: one leading newline plus
    // 80 × 61 characters.
    EXPECT_EQ(out.text().size(), 1 + 80 * (60 + 1));  // 1600 octets shown
  }
  {
    octets[1] = 0x07;
    octets[2] = 0x90;
    asn_test::Captured out;
    // Non-printable octets such as 0x07 and 0x90 print as '.', and lines hold 20 characters.
    AsnCharDump(out.file(), octets.data(), 21, 0, 0);
    EXPECT_EQ(out.text(), "A..DEFGHIJKLMNOPQRST\nU\n");
  }
  {
    asn_test::Captured out;
    AsnCharDump(out.file(), octets.data(), 20, 0, 0);
    EXPECT_EQ(out.text(), "A..DEFGHIJKLMNOPQRST\n\n");  // the empty last line too
  }
  {
    asn_test::DebugCapture debug(true);
    // With a null file and a final argument of 1, the dump goes to the debug output instead.
    AsnHexDump(nullptr, octets.data(), 21, 0, 1);
    EXPECT_NE(debug.text().find("55"), std::string::npos);
  }
}

}  // namespace
