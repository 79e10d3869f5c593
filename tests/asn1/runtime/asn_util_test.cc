// The helpers: whole-buffer decoding, encoding into memory, text forms, time
// conversions and the distinguished-name splitter.
#include "asn1/runtime/asn_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/asn1/runtime/asn_test_util.h"

using asn_test::Hex;
using asn_test::ToHex;
using asn_test::TzScope;

namespace {

// A decode that succeeds still returns -1 unless the value consumed exactly the given length. The
// value keeps what was decoded, and a debug message names the leftover octets.
TEST(AsnPdu, DecodeBufWantsTheWholeBuffer) {
  std::vector<uint8_t> exact = Hex("02 01 05");
  ktAsnInt value;
  EXPECT_EQ(ktASN_DecodeBuf(&value, exact.data(), 3), 0);
  EXPECT_EQ(value.GetValue(), 5);
  // The same INTEGER with one extra octet, 00, after it: four octets given, three consumed.
  std::vector<uint8_t> extra = Hex("02 01 06 00");
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(ktASN_DecodeBuf(&value, extra.data(), 4), -1);
  EXPECT_EQ(value.GetValue(), 6);  // it decoded, but an octet was left
  EXPECT_NE(debug.text().find("ktASN_DecodeBuf not all the buffer was decoded"), std::string::npos);
  ktAsnUTCTime time;  // a class whose BDec succeeds with 0
  // Tag 17, one length octet and one content octet: the three given octets are all consumed, so
  // the result is 0.
  std::vector<uint8_t> t = Hex("17 01 41");
  EXPECT_EQ(ktASN_DecodeBuf(&time, t.data(), 3), 0);
  // The length octet 05 claims five content octets where only one follows, so decoding itself
  // fails.
  EXPECT_EQ(ktASN_DecodeBuf(&value, Hex("02 05 01").data(), 3), -1);
}

// With a null destination and size 0, the call only reports the encoded length: tag 04, length 05
// and the five octets of "hello" make 7.
TEST(AsnPdu, EncodeIntoMemory) {
  ktAsnOcts value;
  value.SetCStr("hello");
  int length = 0;
  EXPECT_EQ(BEncIntoMemory(&value, nullptr, 0, &length, 0), 0);
  EXPECT_EQ(length, 7);
  // The 0xEE fill shows which octets the encoder wrote: the eighth octet still holds it after the
  // call.
  std::vector<uint8_t> dest(16, 0xEE);
  EXPECT_EQ(BEncIntoMemory(&value, dest.data(), 16, &length, 1), 0);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(ToHex(dest.data(), 8), "04 05 68 65 6C 6C 6F EE");  // at the start
  // Room for 6 octets is one short of the 7 needed, so the call fails with -1.
  EXPECT_EQ(BEncIntoMemory(&value, dest.data(), 6, &length, 0), -1);
  // 0x12345678 encodes as 02 04 12 34 56 78, six octets, since the top bit of 0x12 is clear and no
  // leading zero is added; room for 5 fails.
  ktAsnInt big(0x12345678);
  EXPECT_EQ(BEncIntoMemory(&big, dest.data(), 5, &length, 0), -1);
}

TEST(AsnPdu, EncodeIntoGrowBuf) {
  ktAsnOcts value;
  value.SetCStr("hello");
  // A buffer made with 64 already has room for the 7-octet encoding, so its storage pointer is
  // unchanged afterwards.
  qvBinBuf larger(64);
  uint8_t *storage = larger.Data();
  EXPECT_EQ(BEncIntoGrowBuf(&value, &larger, 0), 0);
  EXPECT_EQ(larger.Data(), storage);  // kept
  EXPECT_EQ(larger.Length(), 7);
  EXPECT_EQ(ToHex(larger.Data(), 7), "04 05 68 65 6C 6C 6F");
  // A buffer made with 2 must grow to take the 7 octets; its contents still match the encoding.
  qvBinBuf smaller(2);
  EXPECT_EQ(BEncIntoGrowBuf(&value, &smaller, 1), 0);
  EXPECT_EQ(smaller.Length(), 7);
  EXPECT_EQ(ToHex(smaller.Data(), 7), "04 05 68 65 6C 6C 6F");
  qvBinBuf empty;
  EXPECT_EQ(BEncIntoGrowBuf(&value, &empty, 0), 0);
  EXPECT_EQ(empty.Length(), 7);
  ktAsnRawAny nothing;  // cannot be encoded
  // A failing encoding returns -1 from the grow-buffer call as well.
  EXPECT_EQ(BEncIntoGrowBuf(&nothing, &empty, 0), -1);
}

TEST(AsnText, OidAndIntAsText) {
  qvString text;
  // The OID's arcs are written as decimal numbers joined by dots into the given string, which is
  // also returned.
  EXPECT_STREQ(AsnOid2ktString(text, ktAsnOid(1, 2, 840, 113549, 1, 1, 11)).c_str(),
               "1.2.840.113549.1.1.11");
  ktAsnOid empty;
  // An OID with no arcs gives empty text.
  EXPECT_EQ(AsnOid2ktString(text, empty).Length(), 0);
  struct Row {
    const char *name;
    ktAsnInt value;
    const char *text;
  } rows[] = {
      {"-1", ktAsnInt(-1), "4294967295"},
      {"5", ktAsnInt(5), "5"},
  };
  // -1 prints as 4294967295, which is 2^32 - 1: the integer is rendered as an unsigned 32-bit
  // value.
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(AsnInt2ktString(text, &row.value).c_str(), row.text);
  }
  // Five content octets print as hex digit pairs, 0102030405, while two octets, 0x0102, print in
  // decimal as 1*256 + 2 = 258.
  ktAsnInt octets;
  octets.SetBytes("\x01\x02\x03\x04\x05", 5);
  EXPECT_STREQ(AsnInt2ktString(text, &octets).c_str(), "0102030405");
  octets.SetBytes("\x01\x02", 2);
  EXPECT_STREQ(AsnInt2ktString(text, &octets).c_str(), "258");
  // A null integer pointer gives the text "null" and does not fail.
  EXPECT_STREQ(AsnInt2ktString(text, nullptr).c_str(), "null");
}

// The conversions read the text as UTC: the same instants in every zone,
// dates after 2038 included. A missing zone file fails the test rather than
// letting it pass under UTC.
TEST(AsnTime, ConversionsDoNotDependOnTheZone) {
  // The two-digit UTCTime years map 50-99 to 19xx and 00-49 to 20xx: 49 gives 2049 and 50 gives
  // 1950, a negative time. Malformed texts return -1. 20380119031408Z is 2^31, one second past the
  // signed 32-bit range.
  struct Row {
    const char *text;
    bool generalized;
    long long expected;
  } rows[] = {
      {"700101000000Z", false, 0},
      {"371231235959Z", false, 2145916799},
      {"491231235959Z", false, 2524607999},  // 2049, not clamped
      {"500101000000Z", false, -631152000},  // 1950
      {"991231235959Z", false, 946684799},
      {"240310073000Z", false, 1710055800},  // a daylight-saving change in New York
      {"241103063000Z", false, 1730615400},
      {"70010100000Z", false, -1},   // 12 characters
      {"700101000000+", false, -1},  // no Z
      {"7001010000a0Z", false, -1},  // not a digit
      {" 00101000000Z", false, -1},
      {"19700101000000Z", true, 0},
      {"20380601120000Z", true, 2159006400},
      {"20380119031408Z", true, 2147483648},
      {"21000228120000Z", true, 4107499200},
      {"2038060112000Z", true, -1},
      {"20380601120000+", true, -1},
      {"2038060112000xZ", true, -1},
      {"20380601120000.5Z", true, -1},
  };
  for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    std::string file = std::string("/usr/share/zoneinfo/") + zone;
    ASSERT_EQ(access(file.c_str(), R_OK), 0) << "missing zone file " << file;
    TzScope tz(zone);
    for (const Row &row : rows) {
      SCOPED_TRACE(row.text);
      // The length comes from strlen, so the 12-character and 14-character rows fail on their
      // length alone.
      int length = static_cast<int>(strlen(row.text));
      time_t t = row.generalized ? ktASN_GeneralizedTime2time(row.text, length)
                                 : ktASN_UTCTime2time(row.text, length);
      EXPECT_EQ(static_cast<long long>(t), row.expected);
    }
    // A null text returns -1 whatever length is passed.
    EXPECT_EQ(ktASN_UTCTime2time(nullptr, 13), -1);
    EXPECT_EQ(ktASN_GeneralizedTime2time(nullptr, 15), -1);
  }
  // The zones really differ: the local rendering of one instant changes.
  char utc[64];
  char kolkata[64];
  {
    TzScope tz("UTC");
    // Each rendering gets its own scope, so the zone is set only while that one instant is
    // formatted.
    ktCtime_no_nl(0, utc);
  }
  {
    TzScope tz("Asia/Kolkata");
    ktCtime_no_nl(0, kolkata);
  }
  // Kolkata is UTC+5:30, so instant 0 renders as 05:30 local. The day of the month is not padded
  // to two places.
  EXPECT_STREQ(kolkata, "Thu Jan 1 05:30:00 1970");
  EXPECT_STRNE(utc, kolkata);
}

// The text is ctime-like with its line end dropped. -1 gives the fixed text "Invalid time
// information" instead of a date.
TEST(AsnTime, CtimeWithoutLineEnd) {
  TzScope tz("UTC");
  struct Row {
    long long t;
    const char *text;
  } rows[] = {
      {0, "Thu Jan 1 00:00:00 1970"},
      {1700000000, "Tue Nov 14 22:13:20 2023"},
      {2524607999, "Fri Dec 31 23:59:59 2049"},
      {-1, "Invalid time information"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    char text[64];
    ktCtime_no_nl(static_cast<time_t>(row.t), text);
    EXPECT_STREQ(text, row.text);
  }
}

// Each row gives a capacity and the expected pairs. '+' and ';' join pairs within the first
// component. A ',' outside quotes ends it, and the returned pointer starts just after that comma.
// Quotes and backslashes protect separators in values only. A malformed prefix, or more pairs than
// the capacity, returns null.
TEST(AsnDn, ExplodePrefix) {
  struct Row {
    const char *text;
    int capacity;
    bool ok;
    std::vector<std::string> pairs;  // type, value, type, value...
    const char *rest;
  } rows[] = {
      {"CN=a b ,O=c", 5, true, {"CN", "a b"}, "O=c"},
      {"OU=\"x,y\"+CN=z", 5, true, {"OU", "x,y", "CN", "z"}, ""},
      {"CN=a+OU=b,O=c", 5, true, {"CN", "a", "OU", "b"}, "O=c"},
      {"CN=x;OU=y", 5, true, {"CN", "x", "OU", "y"}, ""},
      {" CN = x ", 5, true, {"CN", "x "}, ""},  // trailing blanks stay at the end
      {"CN=a\\,b,O=c", 5, true, {"CN", "a,b"}, "O=c"},
      {"CN=a\\\\,O=c", 5, true, {"CN", "a\\"}, "O=c"},
      {"a\\,b=1", 5, true, {"a\\,b", "1"}, ""},  // the type keeps its backslash
      {"CN=\"q\\\"x\"", 5, true, {"CN", "q\"x"}, ""},
      {"", 5, true, {}, ""},
      {"C N=x", 5, false, {}, nullptr},      // something after the blank in a type
      {"CN=", 5, false, {}, nullptr},        // no value
      {"CN", 5, false, {}, nullptr},         // no '='
      {"CN=\"open", 5, false, {}, nullptr},  // open quote
      {"CN=a\\", 5, false, {}, nullptr},     // a backslash as the last character
      {"CN=\"a\\", 5, false, {}, nullptr},
      {"A=1+B=2", 1, false, {}, nullptr},  // more pairs than room
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    // The function takes a non-const char pointer, so it gets a writable, NUL-terminated copy of
    // the row text.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *types[5] = {};
    char *values[5] = {};
    // On entry count is the room in types and values; on success it holds the number of pairs
    // found.
    int count = row.capacity;
    char *rest = dn_explode_prefix(buffer.data(), types, values, &count);
    if (!row.ok) {
      EXPECT_EQ(rest, nullptr);
      continue;
    }
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, row.rest);
    // Each pair adds a type and a value to the row's list, so that list is twice the count.
    ASSERT_EQ(count * 2, static_cast<int>(row.pairs.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(types[i]), row.pairs[2 * i]);
      EXPECT_EQ(std::string(values[i]), row.pairs[2 * i + 1]);
    }
  }
  int count = 5;
  // A null input returns null before the type and value arrays are touched.
  EXPECT_EQ(dn_explode_prefix(nullptr, nullptr, nullptr, &count), nullptr);
}

}  // namespace
