/*
 * Checks that zaric values write the exact wire bytes of each class and read them back unchanged.
 * It also checks that malformed payloads and bad arguments are refused with the right error code,
 * and that set, get, copy and dup behave as expected. Each test is table-driven, with SCOPED_TRACE
 * naming the failing row. Values are held in hesk_test::Value, which frees them at scope end, and
 * datagrams come from the hesk_test In and Out helpers. Error codes are read through
 * zaric::sdk_errno, reset first where a stale code could pass a check.
 */
#include "protocols/hesk/zaric_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sdk/zaric_errno.h"
#include "tests/protocols/hesk/hesk_test_util.h"
#include "tests/sdk/oxa/oxa_test_util.h"

namespace {

using hesk_test::In;
using hesk_test::Make;
using hesk_test::Out;
using hesk_test::Ptr;
using hesk_test::Value;

// Three bytes with a NUL in the middle, so a buffer value must carry its length; the buffer rows
// expect all three bytes back, not text cut at the NUL.
const char kNulInside[] = {'a', '\0', 'b'};
// Both records are passed by address. Their rows expect a length word before the raw bytes: 16 for
// the address, 4 for the UUID's words.
const zaric_in6_addr kAddr6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
const zaric_uuid kUuid = {{0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10}};

// Every serialisable class: the value, its exact wire form, and the same
// value again once read back.
struct WireRow {
  const char *name;
  // A factory rather than a stored value, so each loop iteration builds and frees its own Value
  // while the table owns nothing.
  std::function<Value()> make;
  // A four-byte type word, then the datum in the class's width.
  const char *hex;
};

// Narrow classes keep only their low bits: 0x1ffff as i16 writes ffff, and 0x1ab as ui8 writes ab.
// For ui64 the first argument is the low half and the second the high half, so the high half
// 01234567 is written first.
const WireRow kWireRows[] = {
    // The two typed values whose bytes are fixed by the protocol.
    {"ui16 26 0x1234", [] { return Make(ZARIC_VT_UI16BIT, 0x1234); }, "0000001a1234"},
    {"ip 10.0.0.1",
     [] {
       uint32_t addr;
       // The memcpy puts the address bytes in memory in wire order on any host, which is the order
       // the row expects them written.
       memcpy(&addr, "\x0a\x00\x00\x01", 4);
       return Make(ZARIC_VT_IP, addr);
     },
     "000000020a000001"},
    {"none", [] { return Value(zaric_value_create()); }, "00000000"},
    {"i32 -2", [] { return Make(ZARIC_VT_I32BIT, -2); }, "0000001dfffffffe"},
    {"i32 unnamed 7", [] { return Make(7, 0x7fffffff); }, "000000077fffffff"},
    {"ui32 0xdeadbeef", [] { return Make(ZARIC_VT_UI32BIT, 0xdeadbeef); }, "0000001cdeadbeef"},
    {"i16 -1 keeps 16 bits", [] { return Make(ZARIC_VT_I16BIT, 0x1ffff); }, "0000001bffff"},
    {"ui8 24 keeps 8 bits", [] { return Make(24, 0x1ab); }, "00000018ab"},
    {"i8 25", [] { return Make(25, -128); }, "0000001980"},
    {"string", [] { return Make(ZARIC_VT_STRING, Ptr("ab")); }, "0000001100000003616200"},
    {"empty string has its NUL", [] { return Make(33, Ptr("")); }, "000000210000000100"},
    {"buffer with a NUL inside",
     [] { return Make(ZARIC_VT_BUFF, sizeof kNulInside, Ptr(kNulInside)); },
     "0000001600000003610062"},
    {"empty buffer", [] { return Make(ZARIC_VT_BUFF, 0, Ptr("")); }, "0000001600000000"},
    {"ui64 halves", [] { return Make(ZARIC_VT_UI64BIT, 0x89abcdef, 0x01234567); },
     "0000001e0123456789abcdef"},
    {"i64 -1", [] { return Make(ZARIC_VT_I64BIT, -1, -1); }, "0000001fffffffffffffffff"},
    {"ipv6", [] { return Make(ZARIC_VT_IPV6, Ptr(&kAddr6)); },
     "0000002600000010"
     "20010db8000000000000000000000001"},
    {"uuid", [] { return Make(39, Ptr(&kUuid)); },
     "0000002700000004"
     "0102030405060708090a0b0c0d0e0f10"},
};

// SameValue compares type and datum; texts and buffers by content.
void ExpectSame(const zaric_value_t &a, const zaric_value_t &b) {
  // The types must match before either datum can be read through its class's member of the union.
  ASSERT_EQ(a.type, b.type);
  if (a.type == ZARIC_VT_BUFF) {
    ASSERT_EQ(a.datum.buf.len, b.datum.buf.len);
    EXPECT_EQ(memcmp(a.datum.buf.data, b.datum.buf.data, a.datum.buf.len), 0);
    // Different pointers show that the read-back value owns its own bytes.
    EXPECT_NE(a.datum.buf.data, b.datum.buf.data);
  } else if (a.type == ZARIC_VT_STRING || (a.type >= 32 && a.type <= 37)) {
    // String and codes 32 to 37 hold NUL-terminated text, so they are compared by content, not by
    // pointer.
    EXPECT_STREQ(a.datum.text, b.datum.text);
    EXPECT_NE(a.datum.text, b.datum.text);
  } else {
    // Every other class holds its datum inline, so the whole union is compared byte for byte.
    EXPECT_EQ(memcmp(&a.datum, &b.datum, sizeof a.datum), 0);
  }
}

TEST(ZaricValueWire, EachClassWritesItsFormAndReadsBack) {
  for (const WireRow &row : kWireRows) {
    SCOPED_TRACE(row.name);
    Value v = row.make();
    Out out;
    // Out's default 512 bytes has room for every row.
    ASSERT_EQ(zaric_value_serialize(&out.dg, v.get()), 0);
    EXPECT_EQ(out.hex(), row.hex);

    // Read it back behind a leading word, so the read position is honoured.
    In in(std::string("cafebabe") + row.hex);
    uint32_t lead = 0;
    // This consumes the leading cafebabe word, so the value's read must start at position 4 rather
    // than at 0.
    ASSERT_EQ(dg_scanf(&in.dg, "d", &lead), 0);
    Value back(zaric_value_deserialize(&in.dg));
    ASSERT_NE(back, nullptr);
    ExpectSame(*v, *back);
    // A read position equal to used means the reader took exactly the row's bytes, no more and no
    // fewer.
    EXPECT_EQ(in.dg.read_pos, static_cast<uint32_t>(in.dg.used));
  }
}

// Payloads the reader refuses, each with what is wrong.
TEST(ZaricValueWire, BadPayloadsAreRefused) {
  const struct {
    const char *name;
    const char *hex;
    // The expected sdk errno. -99 marks rows where only the refusal itself is checked.
    int error;
  } kRows[] = {
      {"code 4 has no wire form", "000000041234", kZaricErrBadArgument},
      {"code 5 has no wire form", "0000000500000001", kZaricErrBadArgument},
      {"code 40 is out of range", "0000002800000001", kZaricErrBadArgument},
      {"a negative code is out of range", "ffffffff00000001", kZaricErrBadArgument},
      {"no type word", "000000", kZaricErrDgShortRead},
      {"i32 cut short", "0000001d0000", kZaricErrDgShortRead},
      {"ipv6 cut short",
       "0000002600000010"
       "20010db80000000000000000000000",
       kZaricErrDgShortRead},
      {"ipv6 given 15 bytes",
       "000000260000000f"
       "20010db80000000000000000000000",
       -99},
      {"uuid of five words",
       "0000002700000005"
       "0000000100000002000000030000000400000005",
       -99},
      {"string without its NUL", "00000011000000026162", -99},
      {"string longer than the payload", "000000110000ffff6100", kZaricErrDgShortRead},
      {"buffer of negative length", "00000016ffffffff", kZaricErrBadArgument},
      {"buffer longer than the payload", "0000001600000010ab", kZaricErrDgShortRead},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    In in{std::string(row.hex)};
    // Clearing the code means a value left by an earlier row cannot satisfy this row's check.
    ZARIC_SET_ERRNO(kZaricErrNone);
    EXPECT_EQ(zaric_value_deserialize(&in.dg), nullptr);
    if (row.error != -99) {
      EXPECT_EQ(zaric::sdk_errno(), row.error);
    }
  }
}

TEST(ZaricValueWire, UuidOfFourWordsIsRead) {
  In in{
      std::string("0000002700000004"
                  "00000001000000020000000300000004")};
  Value v(zaric_value_deserialize(&in.dg));
  ASSERT_NE(v, nullptr);
  zaric_uuid got;
  // The output is taken by a pointer of the class's own type, here a whole uuid record.
  ASSERT_EQ(zaric_value_get(v.get(), &got), 0);
  // Each four-byte word is read big-endian, so 00000001 becomes 1 and 00000004 becomes 4.
  EXPECT_EQ(got.words[0], 1u);
  EXPECT_EQ(got.words[3], 4u);
}

TEST(ZaricValueWire, MemoryOnlyCodesAreRefusedAfterTheTypeWord) {
  for (int type : {4, 5}) {
    SCOPED_TRACE(type);
    // Codes 4 and 5 can be set in memory even though neither has a wire form.
    Value v = Make(type, 7);
    Out out;
    oxa_test::DebugLines lines;
    EXPECT_EQ(zaric_value_serialize(&out.dg, v.get()), -1);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
    // The type word goes out before the refusal, so the datagram keeps exactly those four bytes.
    EXPECT_EQ(out.hex(), type == 4 ? "00000004" : "00000005");
    EXPECT_TRUE(lines.Has("zaric_value_serialize: Unsupported value_type " + std::to_string(type)));
  }
}

TEST(ZaricValueWire, FullDatagramNamesTheClass) {
  Value v = Make(ZARIC_VT_I32BIT, 1);
  // Six bytes hold the four-byte type word but not the four-byte i32 datum, so the failure comes
  // on the datum and the log line names I32_BIT.
  Out out(6);
  oxa_test::DebugLines lines;
  EXPECT_EQ(zaric_value_serialize(&out.dg, v.get()), -1);
  EXPECT_TRUE(lines.Has("zaric_value_serialize: dg_printf I32_BIT Failed"));
  EXPECT_EQ(zaric_value_serialize(nullptr, v.get()), -1);
  EXPECT_EQ(zaric_value_deserialize(nullptr), nullptr);
}

TEST(ZaricValueSet, FailuresLeaveTypeZero) {
  const struct {
    const char *name;
    int type;
    intptr_t first;
    intptr_t second;
    int error;
  } kRows[] = {
      {"buffer length -1", ZARIC_VT_BUFF, -1, Ptr("x"), kZaricErrBadArgument},
      {"buffer length -5", ZARIC_VT_BUFF, -5, Ptr("x"), kZaricErrBadArgument},
      {"buffer without bytes", ZARIC_VT_BUFF, 3, 0, kZaricErrBadArgument},
      {"string without text", ZARIC_VT_STRING, 0, 0, kZaricErrBadArgument},
      {"ipv6 without record", ZARIC_VT_IPV6, 0, 0, kZaricErrBadArgument},
      {"uuid without record", 39, 0, 0, kZaricErrBadArgument},
      {"type 0", ZARIC_VT_NONE, 1, 0, kZaricErrGeneric},
      {"type 40", 40, 1, 0, kZaricErrGeneric},
      {"negative type", -3, 1, 0, kZaricErrGeneric},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    // The old text is freed either way (ASan's leak check holds us to it).
    Value v = Make(ZARIC_VT_STRING, Ptr("old"));
    // Every row starts from a string value, so a failed set must both release the old text and
    // reset the type.
    EXPECT_EQ(zaric_value_set(v.get(), row.type, row.first, row.second), -1);
    // Bad arguments for a known class give kZaricErrBadArgument; a type code outside the known
    // range gives kZaricErrGeneric.
    EXPECT_EQ(zaric::sdk_errno(), row.error);
    EXPECT_EQ(v->type, ZARIC_VT_NONE);
  }
  EXPECT_EQ(zaric_value_set(nullptr, ZARIC_VT_I32BIT, 1, 0), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

TEST(ZaricValueGet, CopiesTheDatumInItsOwnWidth) {
  Value u16 = Make(4, -1);  // code 4 reads back as unsigned
  uint32_t wide = 0xaaaaaaaa;
  // The output is a uint32, but code 4 writes only its own two bytes, so the other two keep their
  // 0xaa pattern.
  ASSERT_EQ(zaric_value_get(u16.get(), &wide), 0);
  EXPECT_EQ(wide, 0xaaaaffffu);  // two bytes written, no more

  // The first argument is the low 32 bits and the second the high 32 bits: 0x00000001 and -2
  // (0xfffffffe) combine to 0xfffffffe00000001.
  Value i64 = Make(ZARIC_VT_I64BIT, 0x00000001, -2);
  int64_t got64 = 0;
  ASSERT_EQ(zaric_value_get(i64.get(), &got64), 0);
  EXPECT_EQ(got64, static_cast<int64_t>(0xfffffffe00000001ull));

  Value buf = Make(ZARIC_VT_BUFF, sizeof kNulInside, Ptr(kNulInside));
  void *bytes = nullptr;
  int len = 0;
  ASSERT_EQ(zaric_value_get(buf.get(), &bytes, &len), 0);
  EXPECT_EQ(bytes, buf->datum.buf.data);  // the value's own buffer
  EXPECT_EQ(len, 3);

  Value text = Make(35, Ptr("t"));
  char *got_text = nullptr;
  ASSERT_EQ(zaric_value_get(text.get(), &got_text), 0);
  // A text get also hands out the stored pointer, which stays valid only while the value lives.
  EXPECT_EQ(got_text, text->datum.text);
}

TEST(ZaricValueGet, RefusalsWriteNothing) {
  const struct {
    const char *name;
    std::function<Value()> make;
    bool null_out;
    const char *line;
    int error;
  } kRows[] = {
      {"NULL int output", [] { return Make(1, 1); }, true, "zaric_value_get: invalid INT parameter",
       kZaricErrBadArgument},
      {"NULL uint64 output", [] { return Make(ZARIC_VT_UI64BIT, 1, 0); }, true,
       "zaric_value_ex_get: invalid parameter (UINT64)", kZaricErrBadArgument},
      {"NULL buffer length", [] { return Make(ZARIC_VT_BUFF, 1, Ptr("x")); }, false,
       "zaric_value_get: invalid parameter (BUFFER LENGTH)", kZaricErrBadArgument},
      {"type 0", [] { return Value(zaric_value_create()); }, false,
       "zaric_value_get: unknown type in value 0", kZaricErrGeneric},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    Value v = row.make();
    oxa_test::DebugLines lines;
    // The 0x5555 sentinel shows that a refused get writes nothing.
    uint64_t out = 0x5555;
    // Rows with null_out pass a null output; the others pass &out, and the call is still refused.
    EXPECT_EQ(zaric_value_get(v.get(), row.null_out ? nullptr : &out), -1);
    EXPECT_EQ(out, 0x5555u);
    EXPECT_EQ(zaric::sdk_errno(), row.error);
    // Each refusal also logs a line naming the check that failed.
    EXPECT_TRUE(lines.Has(row.line));
  }
}

TEST(ZaricValueCopy, TextsAndBuffersAreIndependent) {
  Value src = Make(ZARIC_VT_STRING, Ptr("hello"));
  Value dst = Make(ZARIC_VT_BUFF, 2, Ptr("xy"));  // its old buffer is freed
  ASSERT_EQ(zaric_value_copy(dst.get(), src.get()), 0);
  // Freeing the source first proves that dst holds its own copy of the text.
  src.reset();
  EXPECT_STREQ(dst->datum.text, "hello");

  // Copying a value onto itself must leave its text intact and readable.
  EXPECT_EQ(zaric_value_copy(dst.get(), dst.get()), 0);
  EXPECT_STREQ(dst->datum.text, "hello");

  Value buf = Make(ZARIC_VT_BUFF, sizeof kNulInside, Ptr(kNulInside));
  // dup returns a new value, owned and freed here by Value.
  Value dup(zaric_value_dup(buf.get()));
  ASSERT_NE(dup, nullptr);
  ExpectSame(*buf, *dup);

  Value addr = Make(ZARIC_VT_IPV6, Ptr(&kAddr6));
  Value addr_dup(zaric_value_dup(addr.get()));
  ASSERT_NE(addr_dup, nullptr);
  ExpectSame(*addr, *addr_dup);

  EXPECT_EQ(zaric_value_dup(nullptr), nullptr);
  // A null destination is refused with kZaricErrBadArgument, even when the source is valid.
  EXPECT_EQ(zaric_value_copy(nullptr, buf.get()), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

}  // namespace
