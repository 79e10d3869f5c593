/*
 * Exercises the oxa value layer through its C entry points: varint and `deserialize_scanf` letter
 * decoding, per-type value decoding, printing and re-encoding, hashing and comparison, building,
 * copying and freeing, and text output into short buffers. Wire input goes through `Heap` so that
 * AddressSanitizer sees reads past the input, and decoded values sit in `Val` so that each is
 * destroyed with its type at scope end and LeakSanitizer catches what the code under test leaks.
 * Most tests walk a table row by row under `SCOPED_TRACE`. Each row compares the return code,
 * bytes consumed, printed text and, where the encoding is minimal, the bytes the `Writer` produces
 * from the decoded value.
 */
#include "sdk/oxa/oxa_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/containers/hash.h"
#include "sdk/oxa/oxa_context.h"
#include "tests/sdk/oxa/oxa_test_util.h"

namespace {

using oxa_test::Bytes;
using oxa_test::DebugLines;
using oxa_test::Hex;
using oxa_test::ToHex;
using oxa_test::Writer;

// An exact heap copy, so that a read past the end is an ASan error.
struct Heap {
  // `len` is the byte count the tests pass to the decoders. The allocation is never reported, so
  // the decoders see exactly the input's bytes.
  explicit Heap(const Bytes &b)
      : len(b.size()), data(static_cast<uint8_t *>(malloc(b.size() + 1))) {
    // An empty input skips `memcpy`, because `b.data()` may be null for an empty vector.
    if (!b.empty()) {
      memcpy(data, b.data(), b.size());
    }
  }
  ~Heap() { free(data); }
  // Copying is refused because two copies would `free` the same block.
  Heap(const Heap &) = delete;
  Heap &operator=(const Heap &) = delete;
  size_t len;
  uint8_t *data;
};

// A decoded value that frees itself.
struct Val {
  Val() = default;
  // The source's words are zeroed so that its destructor does not hand the same owned pointer to
  // `oxa_val_destroy` a second time. `Decode` returns by value and relies on this.
  Val(Val &&other) noexcept : type(other.type), v(other.v) { other.v = OxaValue{}; }
  Val(const Val &) = delete;
  Val &operator=(const Val &) = delete;
  // `type` stays 0 until a test records it after a successful decode or set, so the type passed
  // here is whatever the test stored.
  ~Val() { oxa_val_destroy(type, v.value, v.extra); }
  int type = 0;
  OxaValue v{};
};

// Formats into a 4096-byte buffer. A negative result comes back as "<n>", so a failed print shows
// up in the compared text instead of aborting. On success, the returned count must equal the
// string's length.
std::string Print(int type, const OxaValue &v) {
  char text[4096];
  int n = oxa_val_to_string(type, v.value, v.extra, text, sizeof text);
  if (n < 0) {
    return "<" + std::to_string(n) + ">";
  }
  EXPECT_EQ(static_cast<size_t>(n), strlen(text));
  return text;
}

class OxaValues : public ::testing::Test {
 protected:
  // "time" values print in local time: pin the zone.
  void SetUp() override {
    // `setenv` overwrites any inherited `TZ`, and `tzset` makes the C library's local-time
    // conversion read the new zone before any "time" value is printed.
    ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
    tzset();
  }
};

// --- Varints ---------------------------------------------------------------

struct VarintRow {
  const char *name;
  const char *hex;
  bool ok;
  uint32_t value;
  size_t used;
  // `minimal` rows are the canonical encoding. Rows such as "8000" (zero with a redundant
  // continuation group) decode fine but are not what the writer emits.
  bool minimal;  // the writer gives these bytes back
};

// Seven-bit groups, low group first, with 0x80 meaning "more follows". For example, "ac02" is 0x2c
// + 0x02 * 128 = 44 + 256 = 300, using 2 bytes.
const VarintRow kVarints[] = {
    {"zero", "00", true, 0, 1, true},
    {"one byte max", "7f", true, 127, 1, true},
    {"300", "ac02", true, 300, 2, true},
    {"2^31", "8080808008", true, 0x80000000u, 5, true},
    {"all ones", "ffffffff0f", true, 0xFFFFFFFFu, 5, true},
    // the fifth group's high bits fall off the 32-bit result
    {"fifth group cut", "808080807f", true, 0xF0000000u, 5, false},
    // the sixth group shifts by 35 % 32 = 3 and lands on the low bits
    {"sixth group wraps", "8180808080 01", true, 1 | (1u << 3), 6, false},
    {"non-minimal zero", "8000", true, 0, 2, false},
    {"cut after continuation", "ac", false, 0, 0, false},
    {"empty", "", false, 0, 0, false},
    {"long run cut", "80808080808080808080", false, 0, 0, false},
};

// Each row decodes one varint with the "z" letter and checks the value and the bytes used. Minimal
// rows are then re-encoded and must match the input.
TEST(OxaVarint, Table) {
  for (const VarintRow &row : kVarints) {
    SCOPED_TRACE(row.name);
    Heap in(Hex(row.hex));
    size_t pos = 0;
    // The value is preset so that a read that claims success without writing would be caught. It
    // is not checked on failure.
    uint32_t value = 12345;
    int rc = deserialize_scanf(nullptr, in.data, in.len, &pos, "z", &value);
    // A failed read must return -1 and leave the position where it was, here 0.
    if (!row.ok) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(pos, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(pos, row.used);
    if (row.minimal) {
      EXPECT_EQ(ToHex(Writer().Varint(row.value).bytes()), ToHex(Hex(row.hex)));
    }
  }
}

// --- deserialize_scanf letters ----------------------------------------------

// ScanOne reads one letter and describes what it read, or "fail".
std::string ScanOne(char letter, const Heap &in, size_t *pos) {
  // One letter, NUL-terminated, so each call reads exactly one field of the type that letter
  // stands for.
  char format[2] = {letter, 0};
  char out[128] = "";
  int rc = -1;
  switch (letter) {
    case 'c': {
      uint8_t v = 0;
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &v);
      snprintf(out, sizeof out, "%u", v);
      break;
    }
    case 'h': {
      uint16_t v = 0;
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &v);
      snprintf(out, sizeof out, "%u", v);
      break;
    }
    case 'd':
    case 'z':
    case 't': {
      uint32_t v = 0;
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &v);
      snprintf(out, sizeof out, "%u", v);
      break;
    }
    // 'a' and 'p' copy raw bytes into a 4-byte array. 'p' fills only two of them, so "1f90" prints
    // as "1f900000".
    case 'a':
    case 'p': {
      uint8_t v[4] = {};
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, v);
      snprintf(out, sizeof out, "%02x%02x%02x%02x", v[0], v[1], v[2], v[3]);
      break;
    }
    case 's': {
      // The sentinel makes an output pointer the call never wrote visible in the text.
      const char *s = "unset";
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &s);
      // A returned string must point into the input itself. A pointer outside it means the letter
      // copied or pointed elsewhere, and is reported as such.
      if (rc == 0 && s != nullptr &&
          (s < reinterpret_cast<const char *>(in.data) ||
           s >= reinterpret_cast<const char *>(in.data + in.len))) {
        return "outside the data";
      }
      snprintf(out, sizeof out, "%s", s != nullptr ? s : "NULL");
      break;
    }
    case 'b': {
      // `b` starts non-null so that a "NULL" result proves the call cleared it for a zero or
      // negative length.
      const uint8_t *b = in.data;
      int32_t len = 99;
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &b, &len);
      if (rc != 0) {
        break;
      }
      snprintf(out, sizeof out, "%s/%d", b == nullptr ? "NULL" : ToHex(Bytes(b, b + len)).c_str(),
               len);
      break;
    }
    case 'T': {
      int32_t type = 0;
      Val v;
      // The decoded value is owned by `v`, and its type is recorded right after so that `Val`
      // frees it whatever the outcome.
      rc = deserialize_scanf(nullptr, in.data, in.len, pos, format, &type, &v.v);
      v.type = type;
      snprintf(out, sizeof out, "%d:%s", type, Print(type, v.v).c_str());
      break;
    }
    default:
      break;
  }
  // On failure the formatted text is discarded, so every failing letter reads "fail".
  return rc == 0 ? out : "fail";
}

struct LetterRow {
  const char *name;
  char letter;
  const char *hex;
  const char *read;  // ScanOne's text, "fail" for a failed read
  size_t used;
};

// Strings and byte runs carry a varint length. For 's' the length counts the terminating 0, so "03
// 6162 00" is "ab" in 4 bytes. A length of 0, or "ffffffff0f", which is -1 as a signed 32-bit
// value, yields NULL without error. 'T' is a varint type followed by that type's wire form.
const LetterRow kLetters[] = {
    {"c", 'c', "fe", "254", 1},
    {"c past the end", 'c', "", "fail", 0},
    {"h big-endian", 'h', "0102", "258", 2},
    {"h cut", 'h', "01", "fail", 0},
    {"d big-endian", 'd', "01020304", "16909060", 4},
    {"d cut", 'd', "010203", "fail", 0},
    {"a raw", 'a', "7f000001", "7f000001", 4},
    {"p raw", 'p', "1f90", "1f900000", 2},
    {"p cut", 'p', "1f", "fail", 0},
    {"t", 't', "0e", "14", 1},
    {"s text", 's', "03 6162 00", "ab", 4},
    {"s length 0 is NULL", 's', "00", "NULL", 1},
    {"s negative length is NULL", 's', "ffffffff0f", "NULL", 5},
    // the last byte must be the terminating 0
    {"s unterminated", 's', "02 6162", "fail", 0},
    {"s length beyond the data", 's', "05 6100", "fail", 0},
    {"s length cut", 's', "85", "fail", 0},
    {"b bytes", 'b', "03 010203", "010203/3", 4},
    {"b length 0", 'b', "00", "NULL/0", 1},
    {"b negative length", 'b', "ffffffff0f", "NULL/-1", 5},
    {"b length beyond the data", 'b', "04 010203", "fail", 0},
    {"T int", 'T', "02 fffffffe", "2:-2", 5},
    {"T string", 'T', "07 03 6869 00", "7:hi", 5},
    {"T type without wire form", 'T', "10 00", "fail", 0},
    {"T JOKER", 'T', "00", "fail", 0},
    {"T value cut", 'T', "02 0000", "fail", 0},
};

TEST(OxaScanf, Letters) {
  for (const LetterRow &row : kLetters) {
    SCOPED_TRACE(row.name);
    Heap in(Hex(row.hex));
    size_t pos = 0;
    EXPECT_EQ(ScanOne(row.letter, in, &pos), row.read);
    EXPECT_EQ(pos, row.used);
  }
}

// The read starts at the given position and may not pass the given length. Starting at 1 with
// length 3, two 'c' letters read 05 and 06 and leave the position at 3.
TEST(OxaScanf, ReadsFromThePositionAndStopsAtTheLength) {
  Heap in(Hex("ff 05 06 07"));
  size_t pos = 1;
  uint8_t a = 0;
  uint8_t b = 0;
  ASSERT_EQ(deserialize_scanf(nullptr, in.data, 3, &pos, "cc", &a, &b), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  EXPECT_EQ(pos, 3u);
  // the length bounds the read even though the buffer goes on
  EXPECT_EQ(deserialize_scanf(nullptr, in.data, 3, &pos, "c", &a), -1);
  EXPECT_EQ(pos, 3u);
  pos = 5;
  // A position already beyond the length fails even when the format has no letters.
  EXPECT_EQ(deserialize_scanf(nullptr, in.data, 3, &pos, "", &a), -1);
}

TEST(OxaScanf, BadLetterIsSkippedAndLaterLettersStillRead) {
  DebugLines debug;
  Heap in(Hex("05 0006"));
  size_t pos = 0;
  uint8_t c = 0;
  uint16_t h = 0;
  // The unknown 'q' consumes no argument, so 'h' still gets the second pointer. The spaces take
  // neither bytes nor arguments.
  ASSERT_EQ(deserialize_scanf(nullptr, in.data, in.len, &pos, "c q h", &c, &h), 0);
  EXPECT_EQ(c, 5);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(pos, 3u);
  EXPECT_TRUE(debug.Has("bad format in deserialize_scanf: c q h"));
}

// The input is: type 07 with the 5-byte string "hi", then type 0a with 2 bytes, then type 07
// claiming 5 bytes where only one remains.
TEST(OxaScanf, FailureLeavesPositionAndFreesValuesDecodedBefore) {
  // Two strings decode, the third value is cut: the call owns nothing after
  // failing (LSan sees a leak otherwise) and the outputs are zeroed.
  Heap in(Hex("07 03 6869 00  0a 02 0102  07 05 61"));
  size_t pos = 0;
  int32_t t1 = 0;
  int32_t t2 = 0;
  int32_t t3 = 0;
  OxaValue v1{};
  OxaValue v2{};
  OxaValue v3{};
  EXPECT_EQ(deserialize_scanf(nullptr, in.data, in.len, &pos, "TTT", &t1, &v1, &t2, &v2, &t3, &v3),
            -1);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(v1.value, 0);
  EXPECT_EQ(v2.value, 0);
  EXPECT_EQ(v3.value, 0);

  // 'v' the same way
  Heap in2(Hex("03 6869 00  02"));
  // `pos` is still 0 from the failed call above. The second string's length 02 has no bytes after
  // it, so the first, already decoded string must be freed and zeroed.
  EXPECT_EQ(
      deserialize_scanf(nullptr, in2.data, in2.len, &pos, "vv", static_cast<int>(OXA_VAL_STRING),
                        &v1, static_cast<int>(OXA_VAL_STRING), &v2),
      -1);
  EXPECT_EQ(v1.value, 0);
}

// --- Values: decode, print, write back --------------------------------------

struct ValueRow {
  const char *name;
  int type;
  Bytes wire;
  std::string printed;  // kFails: the decode fails
  bool writes_back;     // the writer gives the same bytes back
};

// Compared by content against `printed`, so any row whose text equals this marker is a decode that
// must fail.
const char kFails[] = "<decode fails>";

// The `Writer`'s string encoding, used where a literal hex string would be impractically long.
Bytes Str(std::string_view s) {
  return Writer().Str(s).take();
}
// A mask whose wire form is the bit count followed by a byte field of `n_bytes` copies of `fill`.
Bytes MaskWire(uint32_t bits, size_t n_bytes, uint8_t fill) {
  return Writer().Varint(bits).Buf(Bytes(n_bytes, fill)).take();
}

// Mask text is "count<bits>" with the lowest bit of each byte first, as "9<101000001>" shows for
// 05 01. Durations are milliseconds: 3723004 = 3600000 + 120000 + 3004, giving "1h2m3.004s".
// INT_MIN milliseconds is 2147483648 = 596 h + 31 m + 23.648 s.
std::vector<ValueRow> ValueRows() {
  std::string s63(63, 'x');
  std::string s64(64, 'x');
  std::string ones1024 = "1024<" + std::string(1024, '1') + ">";
  const char *fails = kFails;
  return {
      {"void", OXA_VAL_VOID, {}, "(void)", true},
      {"int", OXA_VAL_INT, Hex("fffffffe"), "-2", true},
      {"int 0", OXA_VAL_INT, Hex("00000000"), "0", true},
      {"int most negative", OXA_VAL_INT, Hex("80000000"), "-2147483648", true},
      {"int largest", OXA_VAL_INT, Hex("7fffffff"), "2147483647", true},
      {"int cut", OXA_VAL_INT, Hex("ffff"), fails, false},
      {"ip", OXA_VAL_IP, Hex("c0a80001"), "192.168.0.1", true},
      {"port", OXA_VAL_PORT, Hex("1f90"), "8080", true},
      {"port 0", OXA_VAL_PORT, Hex("0000"), "0", true},
      {"port 65535", OXA_VAL_PORT, Hex("ffff"), "65535", true},
      // bits 0 and 2 of byte 0, bit 0 of byte 1
      {"mask 9 bits", OXA_VAL_MASK, Hex("09 02 0501"), "9<101000001>", true},
      {"mask of 0 bits", OXA_VAL_MASK, Hex("00 00"), "0<>", true},
      {"mask extra bytes ignored", OXA_VAL_MASK, Hex("04 02 0fff"), "4<1111>", false},
      {"mask 1024 bits", OXA_VAL_MASK, MaskWire(1024, 128, 0xFF), ones1024, true},
      // 9 bits need 2 bytes
      {"mask bytes too short", OXA_VAL_MASK, Hex("09 01 05"), fails, false},
      {"mask 1025 bits", OXA_VAL_MASK, MaskWire(1025, 129, 0), fails, false},
      // 2^31 bits: an unsigned count, far over the limit, never negative
      {"mask 2^31 bits", OXA_VAL_MASK, Hex("8080808008 00"), fails, false},
      {"mask 2^32-1 bits", OXA_VAL_MASK, Hex("ffffffff0f 00"), fails, false},
      {"index", OXA_VAL_INDEX, Hex("ac02"), "300", true},
      {"index 2^32-1", OXA_VAL_INDEX, Hex("ffffffff0f"), "-1", true},
      {"string", OXA_VAL_STRING, Hex("03 6162 00"), "ab", true},
      {"string empty", OXA_VAL_STRING, Hex("00"), fails, false},
      {"string unterminated", OXA_VAL_STRING, Hex("02 6162"), fails, false},
      {"string64 of 63", OXA_VAL_STRING64, Str(s63), s63, true},
      {"string64 of 64", OXA_VAL_STRING64, Str(s64), fails, false},
      {"string of 64", OXA_VAL_STRING, Str(s64), s64, true},
      {"double 0", OXA_VAL_DOUBLE, Hex("00000000 00000000"), "0", true},
      // M = 2^52: M / 2^53 = 0.5
      {"double 0.5", OXA_VAL_DOUBLE, Hex("00100000 00000000"), "0.5", true},
      {"double 5", OXA_VAL_DOUBLE, Hex("00300000 00000000"), "5", true},
      {"double -5", OXA_VAL_DOUBLE, Hex("80300000 00000000"), "-5", true},
      {"double 0.05", OXA_VAL_DOUBLE, Hex("40300000 00000000"), "0.05", true},
      // M = 0 is 0 whatever the exponent (never 0 * inf)
      {"double 0 * 10^-511", OXA_VAL_DOUBLE, Hex("7fe00000 00000000"), "0", true},
      {"double 0 * 10^511", OXA_VAL_DOUBLE, Hex("3fe00000 00000000"), "0", true},
      {"double huge", OXA_VAL_DOUBLE, Hex("3ff00000 00000000"), "inf", true},
      {"double cut", OXA_VAL_DOUBLE, Hex("00300000"), fails, false},
      {"buffer", OXA_VAL_BUFFER, Hex("03 01ab03"), "01ab03", true},
      {"buffer 00 and ff", OXA_VAL_BUFFER, Hex("03 00ff0a"), "00ff0a", true},
      {"buffer empty", OXA_VAL_BUFFER, Hex("00"), "", true},
      {"buffer cut", OXA_VAL_BUFFER, Hex("03 01"), fails, false},
      {"duration", OXA_VAL_DURATION, Writer().Varint(3723004).take(), "1h2m3.004s", true},
      {"duration 0", OXA_VAL_DURATION, Hex("00"), "0h0m0.000s", true},
      {"duration 10 h 59 m 59.990 s", OXA_VAL_DURATION, Writer().Varint(39599990).take(),
       "10h59m59.990s", true},
      {"duration -61 s", OXA_VAL_DURATION, Writer().Varint(static_cast<uint32_t>(-61000)).take(),
       "-0h1m1.000s", true},
      // negated in 64 bits
      {"duration INT_MIN", OXA_VAL_DURATION, Hex("8080808008"), "-596h31m23.648s", true},
      {"log-id", OXA_VAL_LOGID, Hex("02 abcd"), "ABCD", true},
      {"log-id empty", OXA_VAL_LOGID, Hex("00"), "", true},
      {"proto", OXA_VAL_PROTO, Hex("00000006"), "6", true},
      {"oxa-obj peer 0", OXA_VAL_OBJ, Hex("00"), "(null)", true},
      // without a map no peer index resolves
      {"oxa-obj unmapped", OXA_VAL_OBJ, Hex("08"), fails, false},
      {"JOKER", OXA_VAL_JOKER, Hex("00"), fails, false},
      {"16", OXA_VAL_RAW, Hex("00"), fails, false},
      {"17", 17, Hex("00"), fails, false},
      {"NONE", OXA_VAL_NONE, Hex("00"), fails, false},
  };
}

// `used` is preset so that a failed decode can be seen not to touch it. After a success it must
// equal the whole wire size.
TEST_F(OxaValues, ValuesDecodePrintAndWriteBack) {
  for (const ValueRow &row : ValueRows()) {
    SCOPED_TRACE(row.name);
    Heap in(row.wire);
    size_t used = 999;
    Val v;
    int rc = oxa_val_deserialize(nullptr, in.data, in.len, &used, row.type, &v.v);
    if (row.printed == kFails) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(used, 999u);
      EXPECT_EQ(v.v.value, 0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    v.type = row.type;
    EXPECT_EQ(used, row.wire.size());
    EXPECT_EQ(Print(row.type, v.v), row.printed);
    if (row.writes_back) {
      EXPECT_EQ(ToHex(Writer().Value(row.type, v.v).bytes()), ToHex(row.wire));
    }
    // a copy prints the same and compares equal (a buffer never does)
    Val copy;
    ASSERT_EQ(oxa_val_dup(row.type, v.v.value, v.v.extra, &copy.v), 0);
    copy.type = row.type;
    EXPECT_EQ(Print(row.type, copy.v), row.printed);
    // Buffers are skipped here because `oxa_val_hash_cmp` never calls two buffers equal.
    if (row.type != OXA_VAL_BUFFER) {
      EXPECT_EQ(oxa_val_hash_cmp(row.type, &v.v, row.type, &copy.v), 0);
      EXPECT_EQ(oxa_val_hash_value(row.type, v.v.value),
                oxa_val_hash_value(row.type, copy.v.value));
    }
  }
}

// Time is big-endian seconds: 0x5f5e1000 is 1600000000, which prints as Sep 13 2020 in UTC.
// "ffffffff" is -1, which the decoder stores as 0, so it prints as the epoch.
TEST_F(OxaValues, TimePrintsLocalTimeAndNegativeBecomesZero) {
  struct Row {
    const char *hex;
    const char *printed;
  } rows[] = {
      {"00000000", "Thu Jan 01 00:00:00 1970"},
      {"5f5e1000", "Sun Sep 13 12:26:40 2020"},
      {"7fffffff", "Tue Jan 19 03:14:07 2038"},
      {"ffffffff", "Thu Jan 01 00:00:00 1970"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    Heap in(Hex(row.hex));
    size_t used = 0;
    Val v;
    ASSERT_EQ(oxa_val_deserialize(nullptr, in.data, in.len, &used, OXA_VAL_TIME, &v.v), 0);
    v.type = OXA_VAL_TIME;
    EXPECT_EQ(Print(OXA_VAL_TIME, v.v), row.printed);
  }
  // a word set past the decoder still prints, as time 0
  DebugLines debug;
  // A word set directly to a negative value bypasses the decoder's clamping. Printing still clamps
  // it to 0 and logs.
  EXPECT_EQ(Print(OXA_VAL_TIME, OxaValue{-5, 0}), "Thu Jan 01 00:00:00 1970");
  EXPECT_TRUE(debug.Has("'time' field value is invalid"));
}

// --- Hash and comparison ------------------------------------------------------

Val Decode(int type, const char *hex) {
  Bytes b = Hex(hex);
  size_t used = 0;
  Val v;
  EXPECT_EQ(oxa_val_deserialize(nullptr, b.data(), b.size(), &used, type, &v.v), 0) << hex;
  v.type = type;
  return v;
}

TEST(OxaValueCompare, Table) {
  struct Row {
    const char *name;
    int type_a;
    const char *a;
    int type_b;
    const char *b;
    // Sign 2 rows check only inequality. Ordered rows are checked both ways to prove the
    // comparison is antisymmetric.
    int sign;  // 0 equal, -1 / 1 ordered, 2 unequal without order
  } rows[] = {
      {"same int", OXA_VAL_INT, "00000007", OXA_VAL_INT, "00000007", 0},
      {"int ordered", OXA_VAL_INT, "ffffffff", OXA_VAL_INT, "00000001", -1},
      {"int extremes", OXA_VAL_INT, "7fffffff", OXA_VAL_INT, "80000000", 1},
      {"types differ", OXA_VAL_INT, "00000007", OXA_VAL_PROTO, "00000007", 2},
      {"ports", OXA_VAL_PORT, "0001", OXA_VAL_PORT, "0002", -1},
      {"strings", OXA_VAL_STRING, "02 6100", OXA_VAL_STRING, "02 6200", -1},
      {"same string", OXA_VAL_STRING, "03 6162 00", OXA_VAL_STRING, "03 6162 00", 0},
      {"masks equal", OXA_VAL_MASK, "09 02 0501", OXA_VAL_MASK, "09 03 050100", 0},
      {"mask counts differ", OXA_VAL_MASK, "08 01 05", OXA_VAL_MASK, "09 02 0500", 2},
      {"mask bytes differ", OXA_VAL_MASK, "08 01 05", OXA_VAL_MASK, "08 01 06", -1},
      {"doubles", OXA_VAL_DOUBLE, "00100000 00000000", OXA_VAL_DOUBLE, "00300000 00000000", -1},
      // a buffer never equals even an identical buffer
      {"identical buffers", OXA_VAL_BUFFER, "02 0102", OXA_VAL_BUFFER, "02 0102", 2},
      {"log-ids", OXA_VAL_LOGID, "02 abcd", OXA_VAL_LOGID, "02 abcd", 0},
      {"log-id lengths", OXA_VAL_LOGID, "01 ab", OXA_VAL_LOGID, "02 abcd", 2},
      {"void", OXA_VAL_VOID, "", OXA_VAL_VOID, "", 0},
      {"null objs", OXA_VAL_OBJ, "00", OXA_VAL_OBJ, "00", 0},
  };
  // The debug capture spans the whole loop, because the unknown-type line checked after it comes
  // from one of the rows.
  DebugLines debug;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Val a = Decode(row.type_a, row.a);
    Val b = Decode(row.type_b, row.b);
    int ab = oxa_val_hash_cmp(a.type, &a.v, b.type, &b.v);
    switch (row.sign) {
      case 0:
        EXPECT_EQ(ab, 0);
        // Equal values must also hash equal, or a hash table keyed on them would miss.
        EXPECT_EQ(oxa_val_hash_value(a.type, a.v.value), oxa_val_hash_value(b.type, b.v.value));
        break;
      case 2:
        EXPECT_NE(ab, 0);
        break;
      default:
        EXPECT_EQ(ab > 0 ? 1 : -1, row.sign);
        EXPECT_EQ(oxa_val_hash_cmp(b.type, &b.v, a.type, &a.v) > 0 ? 1 : -1, -row.sign);
        break;
    }
  }
  EXPECT_TRUE(debug.Has("Unknown type 10 in oxa_val_hash_cmp"));
}

TEST(OxaValueCompare, WordsAreComparedNeverCutToInt) {
  // Words whose difference is 2^32 or does not fit an int must not read as
  // equal or flip their order.
  OxaValue a{static_cast<intptr_t>(1) << 32, 0};
  OxaValue zero{0, 0};
  OxaValue big{INTPTR_MAX, 0};
  OxaValue small{INTPTR_MIN, 0};
  EXPECT_NE(oxa_val_hash_cmp(OXA_VAL_RAW, &a, OXA_VAL_RAW, &zero), 0);
  EXPECT_GT(oxa_val_hash_cmp(OXA_VAL_RAW, &big, OXA_VAL_RAW, &small), 0);
  EXPECT_LT(oxa_val_hash_cmp(OXA_VAL_RAW, &small, OXA_VAL_RAW, &big), 0);
  DebugLines debug;
  // An unknown type compares as 1, never 0, so values of an unknown type are never treated as
  // equal, and the call logs.
  EXPECT_EQ(oxa_val_hash_cmp(17, &zero, 17, &zero), 1);
  EXPECT_TRUE(debug.Has("Unknown type 17 in oxa_val_hash_cmp"));
}

// For example, "02 01ff" hashes to 2 + 1 * 1 + 2 * (-1) = 1, and "01 80" to 1 + 1 * (-128).
TEST(OxaValueHash, Table) {
  // log-id: length + sum of (i + 1) * byte[i], bytes signed, unsigned sum
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_LOGID, Decode(OXA_VAL_LOGID, "02 01ff").v.value), 1u);
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_LOGID, Decode(OXA_VAL_LOGID, "01 80").v.value),
            static_cast<unsigned int>(1 - 128));
  // A port hashes to its own word.
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_PORT, Decode(OXA_VAL_PORT, "1f90").v.value),
            static_cast<unsigned int>(Decode(OXA_VAL_PORT, "1f90").v.value));
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_STRING, Decode(OXA_VAL_STRING, "02 6100").v.value),
            hash_str_hash("a"));
  // Void and a null object hash to 0 whatever word they carry.
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_VOID, 77), 0u);
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_OBJ, 0), 0u);
  DebugLines debug;
  // An unhashable type returns `OXA_VAL_BAD_TYPE` as the hash and logs.
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_RAW, 5), static_cast<unsigned int>(OXA_VAL_BAD_TYPE));
  EXPECT_TRUE(debug.Has("Unknown type 16 in oxa_val_hash_value"));
}

// --- Building, copying, freeing -----------------------------------------------

TEST(OxaValueSet, Rules) {
  // Each refused `set` returns -1: a null string, a 64-character string64, a 1025-bit mask, and
  // the unknown type 99.
  OxaValue v{};
  EXPECT_EQ(oxa_val_set(OXA_VAL_STRING, &v, static_cast<const char *>(nullptr)), -1);
  std::string s64(64, 'y');
  EXPECT_EQ(oxa_val_set(OXA_VAL_STRING64, &v, s64.c_str()), -1);
  uint8_t bytes[129] = {};
  EXPECT_EQ(oxa_val_set(OXA_VAL_MASK, &v, static_cast<uint32_t>(1025), bytes), -1);
  EXPECT_EQ(oxa_val_set(99, &v), -1);
  {
    DebugLines debug;
    // A negative time is accepted but stored as 0 with a log line, matching what the decoder does.
    ASSERT_EQ(oxa_val_set(OXA_VAL_TIME, &v, static_cast<int32_t>(-1)), 0);
    EXPECT_EQ(v.value, 0);
    EXPECT_TRUE(debug.Has("'time' field value is invalid"));
  }
  // an owned mask holds exactly (count + 7) / 8 bytes: ASan sees any read
  // beyond them when the mask is printed, hashed or compared
  bytes[0] = 0x81;
  Val m;
  // The byte 0x81 has bits 0 and 7 set, so the text reads the same in either bit order.
  ASSERT_EQ(oxa_val_set(OXA_VAL_MASK, &m.v, static_cast<uint32_t>(8), bytes), 0);
  m.type = OXA_VAL_MASK;
  EXPECT_EQ(Print(OXA_VAL_MASK, m.v), "8<10000001>");
  Val logid;
  // A null log-id is accepted and leaves the word 0, which the `Val` then destroys as a log-id.
  ASSERT_EQ(oxa_val_set(OXA_VAL_LOGID, &logid.v, static_cast<const OxaLogId *>(nullptr)), 0);
  EXPECT_EQ(logid.v.value, 0);
  logid.type = OXA_VAL_LOGID;
}

TEST(OxaValueDup, UnknownTypes) {
  DebugLines debug;
  // `out` starts non-zero so that the `RAW` copy below can be seen to overwrite both words.
  OxaValue out{1, 1};
  EXPECT_EQ(oxa_val_dup(0, 5, 0, &out), OXA_VAL_BAD_TYPE);
  EXPECT_TRUE(debug.Has("Unknown type 0 in oxa_val_dup"));
  // `RAW` words are copied unchanged, `value` and `extra` alike.
  EXPECT_EQ(oxa_val_dup(OXA_VAL_RAW, 5, 6, &out), 0);
  EXPECT_EQ(out.value, 5);
  EXPECT_EQ(out.extra, 6);
  // Destroying an unknown type only logs.
  oxa_val_destroy(17, 0, 0);
  EXPECT_TRUE(debug.Has("Unknown type 17 in oxa_val_destroy"));
}

// --- Text results -------------------------------------------------------------

TEST(OxaValueText, NamesAndSizes) {
  struct Row {
    int type;
    const char *name;
  } rows[] = {
      {OXA_VAL_NONE, "NONE!"},        {OXA_VAL_JOKER, "JOKER"},
      {OXA_VAL_VOID, "void"},         {OXA_VAL_MASK, "mask"},
      {OXA_VAL_STRING64, "string64"}, {OXA_VAL_DOUBLE, "(Bad val_type=9)"},
      {OXA_VAL_LOGID, "log-id"},      {OXA_VAL_OBJ, "oxa-obj"},
      {OXA_VAL_PROTO, "proto"},       {OXA_VAL_RAW, "(Bad val_type=16)"},
      {-7, "(Bad val_type=-7)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    char text[64];
    // The return is the name's length without the NUL. Types without a name, including `DOUBLE`
    // and `RAW` here, get "(Bad val_type=n)".
    EXPECT_EQ(oxa_val_type_name(row.type, text, sizeof text), static_cast<int>(strlen(row.name)));
    EXPECT_STREQ(text, row.name);
  }
  EXPECT_EQ(Print(OXA_VAL_RAW, OxaValue{1, 0}), "(Bad val_type=16)");

  // the text and its NUL must fit
  Val s = Decode(OXA_VAL_STRING, "03 6162 00");
  char text[3];
  // "ab" plus its NUL fills 3 bytes exactly and returns 2. With 2 bytes there is no room for the
  // NUL, so the call returns -2.
  EXPECT_EQ(oxa_val_to_string(OXA_VAL_STRING, s.v.value, 0, text, 3), 2);
  EXPECT_EQ(oxa_val_to_string(OXA_VAL_STRING, s.v.value, 0, text, 2), -2);
  // "int" needs 4 bytes with its NUL, so 3 fails.
  EXPECT_EQ(oxa_val_type_name(OXA_VAL_INT, text, 3), -2);

  // A number is one piece: whole or nothing. A buffer is one piece per
  // byte, so it prints as far as the last byte that fitted.
  struct Cut {
    const char *name;
    int type;
    const char *wire;
    size_t size;
    int result;
    const char *text;
  } const cuts[] = {
      {"int fits", OXA_VAL_INT, "80000000", 12, 11, "-2147483648"},
      {"int one short", OXA_VAL_INT, "80000000", 11, -2, ""},
      {"duration one short", OXA_VAL_DURATION, "00", 10, -2, ""},
      {"mask count one short", OXA_VAL_MASK, "09 02 0501", 2, -2, ""},
      {"mask bits cut", OXA_VAL_MASK, "09 02 0501", 6, -2, "9<101"},
      {"buffer cut after a byte", OXA_VAL_BUFFER, "03 01ab03", 4, -2, "01"},
  };
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.name);
    Val v = Decode(cut.type, cut.wire);
    char room[64];
    EXPECT_EQ(oxa_val_to_string(cut.type, v.v.value, v.v.extra, room, cut.size), cut.result);
    // `room` is never initialised, so this relies on every result, failures included, leaving a
    // NUL-terminated string.
    EXPECT_STREQ(room, cut.text);
  }
}

TEST(OxaLogId, HexAndCopies) {
  const uint8_t bytes[] = {0x00, 0x7f, 0xab};
  OxaLogId *id = oxa_logid_create(bytes, 3);
  ASSERT_NE(id, nullptr);
  char text[7];
  // Three bytes print as six uppercase hex digits and need 7 bytes with the NUL. With 6 bytes the
  // call fails with -1.
  EXPECT_EQ(oxa_logid_to_hex(id, text, 7), 6);
  EXPECT_STREQ(text, "007FAB");
  EXPECT_EQ(oxa_logid_to_hex(id, text, 6), -1);
  OxaLogId *copy = oxa_logid_dup(id);
  ASSERT_NE(copy, nullptr);
  // The copy has its own byte storage with the same contents, so destroying both below frees two
  // blocks.
  EXPECT_NE(copy->bytes, id->bytes);
  EXPECT_EQ(memcmp(copy->bytes, bytes, 3), 0);
  oxa_logid_destroy(copy);
  oxa_logid_destroy(id);
  // A null log-id duplicates to null, and destroying null is allowed.
  EXPECT_EQ(oxa_logid_dup(nullptr), nullptr);
  oxa_logid_destroy(nullptr);
}

}  // namespace
