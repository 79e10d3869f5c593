/*
 * Tests the datagram payload coder: dg_printf and dg_scanf with their va_list forms, dg_sizeof,
 * the 12-byte header, and the ZaricBuf fragment cursor. Dg wraps a writable datagram over a vector
 * of its own. Received holds a heap copy of given bytes as a received datagram, so reads run over
 * memory sized to the payload. Table tests pair each write call with its exact wire bytes and a
 * reader that takes the values back. The inline tests run every row on three call paths and
 * compare an Outcome record field by field, with the out-of-line functions as the reference.
 * Before each call expected to fail, the SDK error is reset to none so that the check proves the
 * call set it.
 */
#include "sdk/zaric_dg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sdk/zaric_config.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "tests/support/output_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the first |used| bytes count, so whatever the buffer holds past them never enters a
// comparison.
Bytes Payload(const ZaricDatagram &dg) {
  return Bytes(dg.data, dg.data + dg.used);
}

// A datagram over a fixed buffer of its own.
struct Dg {
  // dg is declared before buf, but dg_init runs in the body, after both members exist, so it gets
  // buf's real storage. dg keeps pointing into that vector, so a Dg must stay where it was built.
  explicit Dg(int capacity = 256, int type = 0x0A01) : buf(static_cast<size_t>(capacity)) {
    dg_init(&dg, nullptr, type, buf.data(), capacity);
  }
  ZaricDatagram dg;
  Bytes buf;
};

// A received datagram whose payload is an exact heap copy of |bytes|, so that
// a read past its end is an ASan error.
struct Received {
  // The payload is set with dg_set_header rather than dg_init, which the tests below treat as
  // received: dg_printf refuses it. memcpy is skipped for no bytes, where bytes.data() may be
  // null; |used| is the byte count.
  explicit Received(const Bytes &bytes) : copy(static_cast<uint8_t *>(malloc(bytes.size() + 1))) {
    if (!bytes.empty()) {
      memcpy(copy, bytes.data(), bytes.size());
    }
    dg_set_header(&dg, nullptr, 0x0A01, copy, static_cast<int>(bytes.size()));
  }
  // dg points into copy, so a Received must outlive every read of its datagram and every pointer
  // dg_scanf handed out from it.
  ~Received() { free(copy); }
  ZaricDatagram dg;
  uint8_t *copy;
};

// One row: what dg_printf is called with, the exact payload it must write,
// and a reader that takes the values back from that payload.
struct Row {
  const char *name;
  // write returns dg_printf's result; read runs its own ASSERTs, which end only the lambda, not
  // the test.
  std::function<int(ZaricDatagram *)> write;
  Bytes wire;
  std::function<void(ZaricDatagram *)> read;
};

// Shared by the rows and later tests; kVector's last word checks that all 32 bits travel.
const char kText[] = "abc";
const uint8_t kBlock[] = {0xde, 0xad, 0xbe};
const uint32_t kVector[] = {1, 2, 0xFFFFFFFF};

// Built anew on each call, so every test gets fresh rows with no state left from an earlier one.
std::vector<Row> FormatRows() {
  return {
      {"c takes the low 8 bits",
       [](ZaricDatagram *dg) { return dg_printf(dg, "c", 0x1FE); },
       {0xFE},
       [](ZaricDatagram *dg) {
         uint8_t c = 0;
         // Only the low byte of 0x1FE goes out, so the wire holds 0xFE and reads back as 0xFE.
         ASSERT_EQ(dg_scanf(dg, "c", &c), 0);
         EXPECT_EQ(c, 0xFE);
       }},
      {"h takes the low 16 bits, big-endian",
       [](ZaricDatagram *dg) { return dg_printf(dg, "h", 0x12345); },
       {0x23, 0x45},
       [](ZaricDatagram *dg) {
         uint16_t h = 0;
         // 0x12345 keeps its low 16 bits, 0x2345, high byte first: 0x23, 0x45.
         ASSERT_EQ(dg_scanf(dg, "h", &h), 0);
         EXPECT_EQ(h, 0x2345);
       }},
      {"d is big-endian",
       [](ZaricDatagram *dg) { return dg_printf(dg, "dd", 0x01020304, -2); },
       {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE},
       [](ZaricDatagram *dg) {
         uint32_t a = 0;
         int32_t b = 0;
         // -2 as 32 bits is 0xFFFFFFFE, hence FF FF FF FE; read into an int32_t it is -2 again.
         ASSERT_EQ(dg_scanf(dg, "dd", &a, &b), 0);
         EXPECT_EQ(a, 0x01020304u);
         EXPECT_EQ(b, -2);
       }},
      {"L takes 64 bits",
       [](ZaricDatagram *dg) { return dg_printf(dg, "L", int64_t{0x0102030405060708}); },
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](ZaricDatagram *dg) {
         // The argument is an int64_t because an L field takes 8 bytes from the argument list.
         uint64_t l = 0;
         ASSERT_EQ(dg_scanf(dg, "L", &l), 0);
         EXPECT_EQ(l, 0x0102030405060708u);
       }},
      {"p and a copy network order unchanged",
       [](ZaricDatagram *dg) { return dg_printf(dg, "pa", htons(8080), htonl(0x0A010203)); },
       {0x1F, 0x90, 10, 1, 2, 3},
       [](ZaricDatagram *dg) {
         // htons(8080) is already in network order and goes out as it lies: 0x1F, 0x90. Reading
         // hands back the same network-order value, not a host one.
         uint16_t p = 0;
         uint32_t a = 0;
         ASSERT_EQ(dg_scanf(dg, "pa", &p, &a), 0);
         EXPECT_EQ(p, htons(8080));
         EXPECT_EQ(a, htonl(0x0A010203));
       }},
      {"s: text, empty text and NULL",
       [](ZaricDatagram *dg) {
         // An s field is a 4-byte length that counts the NUL, then the bytes: "abc" gives 4 and
         // 'a','b','c',0; "" gives 1 and a lone 0; NULL gives 0 and no bytes.
         return dg_printf(dg, "sss", kText, "", static_cast<const char *>(nullptr));
       },
       {0, 0, 0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
       [](ZaricDatagram *dg) {
         const char *a = nullptr;
         const char *b = nullptr;
         const char *c = nullptr;
         ASSERT_EQ(dg_scanf(dg, "sss", &a, &b, &c), 0);
         EXPECT_STREQ(a, "abc");
         // The string is not copied; it lives as long as the datagram's payload.
         EXPECT_EQ(a, reinterpret_cast<const char *>(dg->data) + 4) << "points into the payload";
         ASSERT_NE(b, nullptr);
         EXPECT_STREQ(b, "");
         ASSERT_NE(c, nullptr) << "a length 0 reads as the empty string";
         EXPECT_STREQ(c, "");
       }},
      {"b: bytes, empty, NULL and a negative length",
       [](ZaricDatagram *dg) {
         // A b field is a length, then the bytes: 3 and DE AD BE; 0 and nothing; a NULL pointer
         // (length 5) and a negative length (-2) both go out as -1 with no bytes.
         return dg_printf(dg, "bbbb", kBlock, 3, kBlock, 0, static_cast<const void *>(nullptr), 5,
                          kBlock, -2);
       },
       {0, 0, 0, 3, 0xde, 0xad, 0xbe, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       [](ZaricDatagram *dg) {
         const uint8_t *p[4] = {};
         uint32_t n[4] = {};
         // Each b takes two locations: the pointer, then the length.
         ASSERT_EQ(dg_scanf(dg, "bbbb", &p[0], &n[0], &p[1], &n[1], &p[2], &n[2], &p[3], &n[3]), 0);
         EXPECT_EQ(n[0], 3u);
         EXPECT_EQ(p[0], dg->data + 4);
         EXPECT_EQ(n[1], 0u);
         // An empty block still gets a pointer; a -1 length gives a null pointer.
         EXPECT_NE(p[1], nullptr);
         EXPECT_EQ(static_cast<int32_t>(n[2]), -1);
         EXPECT_EQ(p[2], nullptr);
         EXPECT_EQ(static_cast<int32_t>(n[3]), -1);
         EXPECT_EQ(p[3], nullptr);
       }},
      {"D: count then values; the capacity word comes back as the count",
       [](ZaricDatagram *dg) {
         // A D field is a count and that many words: 3 gives 16 bytes; a count 0 with a null array
         // gives the count alone.
         return dg_printf(dg, "DD", 3, kVector, 0, static_cast<const uint32_t *>(nullptr));
       },
       {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       [](ZaricDatagram *dg) {
         uint32_t v[4] = {9, 9, 9, 9};
         // room goes in as the array's capacity and comes back as the count read.
         uint32_t room = 4;
         uint32_t none_room = 0;
         // A count of 0 accepts a null array, since nothing is stored.
         ASSERT_EQ(dg_scanf(dg, "DD", &room, v, &none_room, static_cast<uint32_t *>(nullptr)), 0);
         EXPECT_EQ(room, 3u);
         EXPECT_EQ(v[0], 1u);
         EXPECT_EQ(v[1], 2u);
         EXPECT_EQ(v[2], 0xFFFFFFFFu);
         // Only three values are stored; v[3] keeps its 9.
         EXPECT_EQ(v[3], 9u) << "nothing past the count";
         EXPECT_EQ(none_room, 0u);
       }},
      {"i: no tree is the type 0 alone",
       [](ZaricDatagram *dg) { return dg_printf(dg, "i", static_cast<zaric_info *>(nullptr)); },
       {0, 0, 0, 0},
       [](ZaricDatagram *dg) {
         // No tree goes out as the type word 0 alone; reading that word leaves a given tree as it
         // was and accepts a null one.
         zaric_info *tree = zaric_info_init();
         ASSERT_NE(tree, nullptr);
         std::string before = info2str(tree, nullptr, 0);
         EXPECT_EQ(dg_scanf(dg, "i", tree), 0);
         EXPECT_EQ(before, info2str(tree, nullptr, 0)) << "type 0 leaves the tree alone";
         EXPECT_EQ(dg_scanf(dg, "i", static_cast<zaric_info *>(nullptr)), 0);
         zaric_info_destroy(tree);
       }},
      {"blanks and bad letters take no argument",
       [](ZaricDatagram *dg) { return dg_printf(dg, "d x d", 1, 2); },
       {0, 0, 0, 1, 0, 0, 0, 2},
       [](ZaricDatagram *dg) {
         // The blank and 'x' write nothing and take no argument, so 2 lands in the second d.
         uint32_t a = 0;
         uint32_t b = 0;
         ASSERT_EQ(dg_scanf(dg, "dx d", &a, &b), 0);
         EXPECT_EQ(a, 1u);
         EXPECT_EQ(b, 2u);
       }},
      {"+ reads on from the read position",
       [](ZaricDatagram *dg) { return dg_printf(dg, "dd", 7, 8); },
       {0, 0, 0, 7, 0, 0, 0, 8},
       [](ZaricDatagram *dg) {
         uint32_t a = 0;
         uint32_t b = 0;
         ASSERT_EQ(dg_scanf(dg, "d", &a), 0);
         // A leading '+' continues at read_pos, 4 after the first d, and reads the 8.
         ASSERT_EQ(dg_scanf(dg, "+d", &b), 0);
         EXPECT_EQ(a, 7u);
         EXPECT_EQ(b, 8u);
         // Without '+', read_pos goes back to 0 first, so the 7 comes again.
         ASSERT_EQ(dg_scanf(dg, "d", &b), 0);
         EXPECT_EQ(b, 7u) << "without '+' reading starts over";
         EXPECT_EQ(dg->read_pos, 4u);
         EXPECT_EQ(dg_scanf(dg, "+"), 0);
         EXPECT_EQ(dg->read_pos, 4u) << "a lone '+' leaves the position";
         // An empty format still resets read_pos to 0.
         EXPECT_EQ(dg_scanf(dg, ""), 0);
         EXPECT_EQ(dg->read_pos, 0u) << "an empty format starts over";
       }},
      {"the SDK's ddccds",
       [](ZaricDatagram *dg) { return dg_printf(dg, "ddccds", 1, 2, 3, 4, 5, "x"); },
       {0, 0, 0, 1, 0, 0, 0, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 2, 'x', 0},
       [](ZaricDatagram *dg) {
         uint32_t a, b, e;
         uint8_t c, d;
         const char *s;
         // Bytes: d 4 + d 4 + c 1 + c 1 + d 4 + s (4 + "x" and NUL 2) = 20, the row's wire length.
         ASSERT_EQ(dg_scanf(dg, "ddccds", &a, &b, &c, &d, &e, &s), 0);
         EXPECT_EQ(a + b + c + d + e, 15u);
         EXPECT_STREQ(s, "x");
       }},
  };
}

// Each row writes into a fresh 256-byte Dg, is checked byte for byte, then is read from a separate
// Received copy of the expected bytes.
TEST(DgFormat, LettersWriteExactBytesAndReadBack) {
  for (const Row &row : FormatRows()) {
    SCOPED_TRACE(row.name);
    Dg d;
    ASSERT_EQ(row.write(&d.dg), 0);
    EXPECT_EQ(Payload(d.dg), row.wire);
    // The total length adds the 12-byte header to the payload.
    EXPECT_EQ(zaric::dg_total_length(&d.dg), row.wire.size() + 12);
    EXPECT_EQ(zaric::dg_type(&d.dg), 0x0A01);
    // Read from an exact copy, as a received datagram.
    Received r(row.wire);
    row.read(&r.dg);
    EXPECT_EQ(zaric::dg_total_length(&r.dg), row.wire.size() + 12) << "reading changes nothing";
    EXPECT_EQ(r.dg.used, static_cast<int>(row.wire.size()));
  }
}

// An i field is the tree's type word, 1 here, then the tree's text as an s field.
TEST(DgFormat, InfoTravelsAsItsText) {
  zaric_info *tree = zaric_info_init();
  ASSERT_NE(tree, nullptr);
  // zaric_info_set_path takes writable char arrays, hence copies of the literals.
  char path0[] = "oxa_server", path1[] = "port", path2[] = "18184";
  char *tokens[] = {path0, path1, path2};
  ASSERT_EQ(zaric_info_set_path(tree, tokens, 3), 0);
  std::string text = info2str(tree, nullptr, 0);
  ASSERT_FALSE(text.empty());

  Dg d(1024);
  ASSERT_EQ(dg_printf(&d.dg, "di", 5, tree), 0);
  Bytes want = {0, 0, 0, 5, 0, 0, 0, 1};
  // htonl and a byte copy make the length big-endian on any host: text.size() + 1 counts the NUL.
  uint32_t n = htonl(static_cast<uint32_t>(text.size() + 1));
  want.insert(want.end(), reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 4);
  want.insert(want.end(), text.begin(), text.end());
  want.push_back(0);
  EXPECT_EQ(Payload(d.dg), want);

  Received r(want);
  zaric_info *back = zaric_info_init();
  uint32_t five = 0;
  ASSERT_EQ(dg_scanf(&r.dg, "d", &five), 0);
  // "+i" continues after the d at offset 4.
  ASSERT_EQ(dg_scanf(&r.dg, "+i", back), 0);
  EXPECT_EQ(info2str(back, nullptr, 0), text);

  // A tree of another type refuses the field.
  back->type = 2;
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(dg_scanf(&r.dg, "di", &five, back), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadInfo);
  back->type = ZARIC_INFO_TYPE_SET;
  zaric_info_destroy(back);
  zaric_info_destroy(tree);
}

// Every letter in one payload; cut short anywhere it must fail with error 15
// and never read past the cut (ASan watches the exact copy).
TEST(DgFormat, TruncatedPayloadFailsAtEveryLength) {
  // Payload: c 1, h 2, d 4, L 8, p 2, a 4, "seven" 4+6, block 4+3, D 4+12, "" 4+1 = 59 bytes.
  Dg d(1024);
  ASSERT_EQ(dg_printf(&d.dg, "chdLpasbDs", 1, 2, 3, int64_t{4}, htons(5), htonl(6), "seven", kBlock,
                      3, 3, kVector, ""),
            0);
  const Bytes full = Payload(d.dg);
  auto scan = [](ZaricDatagram *dg) {
    uint8_t c;
    uint16_t h, p;
    // room is vec's capacity, 3, enough for the D field of three words.
    uint32_t v, a, n, room = 3, vec[3];
    uint64_t l;
    const char *s, *s2;
    const uint8_t *b;
    return dg_scanf(dg, "chdLpasbDs", &c, &h, &v, &l, &p, &a, &s, &b, &n, &room, vec, &s2);
  };
  {
    Received whole(full);
    ASSERT_EQ(scan(&whole.dg), 0);
    // A whole read leaves read_pos at the end of the payload.
    EXPECT_EQ(whole.dg.read_pos, full.size());
  }
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    // Every prefix from 0 to 58 bytes, each in a heap block of its own.
    Received cut(Bytes(full.begin(), full.begin() + static_cast<long>(len)));
    ZARIC_SET_ERRNO(kZaricErrNone);
    EXPECT_EQ(scan(&cut.dg), -1);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrDgShortRead);
    // A failed read stops inside the cut; read_pos never passes it.
    EXPECT_LE(cut.dg.read_pos, len);
  }
}

int ScanString(ZaricDatagram *dg) {
  const char *s;
  return dg_scanf(dg, "s", &s);
}

int ScanVectorOfFour(ZaricDatagram *dg) {
  uint32_t room = 4;
  uint32_t v[4];
  int rc = dg_scanf(dg, "D", &room, v);
  // Five values for room 4 fail, and room keeps its 4.
  EXPECT_EQ(room, 4u) << "a refused count is not stored";
  return rc;
}

int ScanBlock(ZaricDatagram *dg) {
  const uint8_t *p;
  uint32_t n = 0;
  int rc = dg_scanf(dg, "b", &p, &n);
  // Even when the block fails, the length read is stored.
  EXPECT_EQ(n, 0x7FFFFFFFu) << "the length read is stored";
  return rc;
}

TEST(DgFormat, ReadFailures) {
  struct Case {
    const char *name;
    Bytes wire;
    int (*scan)(ZaricDatagram *);
    int errno_after;  // kZaricErrNone: none is set
    uint32_t pos_after;
  };
  const Case cases[] = {
      // The 's' length claims more than is left.
      {"string longer than the payload", {0, 0, 0, 9, 'a', 0}, ScanString, kZaricErrDgShortRead, 4},
      // The last byte of the string is not its NUL: the bytes stay consumed.
      {"string without its NUL", {0, 0, 0, 2, 'a', 'b'}, ScanString, kZaricErrNone, 6},
      // 5 values for an array of 4: the count stays consumed.
      {"vector longer than the array",
       {0, 0, 0, 5, 0, 0, 0, 1},
       ScanVectorOfFour,
       kZaricErrNone,
       4},
      // 0x7FFFFFFF is a length, not a NULL block, and far too long.
      {"block longer than the payload",
       {0x7F, 0xFF, 0xFF, 0xFF, 1},
       ScanBlock,
       kZaricErrDgShortRead,
       4},
  };
  // pos_after shows what a failure consumed: the 4-byte length for a short string, short block or
  // too-long vector, and all 6 bytes for the string whose last byte is not NUL; only the short
  // reads set an error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Received r(c.wire);
    ZARIC_SET_ERRNO(kZaricErrNone);
    EXPECT_EQ(c.scan(&r.dg), -1);
    EXPECT_EQ(zaric::sdk_errno(), c.errno_after);
    EXPECT_EQ(r.dg.read_pos, c.pos_after);
  }
  // Room for 5 takes the same 5 values.
  Dg d;
  const uint32_t five[] = {1, 2, 3, 4, 5};
  // Read straight from the written Dg: a datagram built by dg_printf is readable too.
  ASSERT_EQ(dg_printf(&d.dg, "D", 5, five), 0);
  uint32_t room = 5;
  uint32_t v[5] = {};
  // A count equal to room is accepted and fills the array to its last element.
  ASSERT_EQ(dg_scanf(&d.dg, "D", &room, v), 0);
  EXPECT_EQ(room, 5u);
  EXPECT_EQ(v[4], 5u);
  // NULL datagram, location and vector.
  ZARIC_SET_ERRNO(kZaricErrNone);
  // A nonzero count with a null vector is refused, unlike the count 0 above.
  EXPECT_EQ(dg_printf(&d.dg, "D", 2, static_cast<const uint32_t *>(nullptr)), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(dg_scanf(nullptr, "d", &room), -1);
  // A null location is refused with the same error as a null datagram.
  EXPECT_EQ(dg_scanf(&d.dg, "d", static_cast<uint32_t *>(nullptr)), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

// dg_vprintf and dg_vscanf take a list that a variadic caller of their own
// started and took a value from: the fields begin at the next value and run
// on past the argument registers into the stack.
int PrintAfterOwnValue(ZaricDatagram *dg, const char *format, ...) {
  // Takes its own 99 first, so dg_vprintf must start at the value after it.
  va_list ap;
  va_start(ap, format);
  EXPECT_EQ(va_arg(ap, int), 99);
  int rc = dg_vprintf(dg, format, ap);
  va_end(ap);
  return rc;
}

int ScanAfterOwnValue(ZaricDatagram *dg, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // Same as the writer: the 99 is consumed here and dg_vscanf takes the locations after it.
  EXPECT_EQ(va_arg(ap, int), 99);
  int rc = dg_vscanf(dg, format, ap);
  va_end(ap);
  return rc;
}

TEST(DgFormat, HandedOnListsContinueAtTheNextValue) {
  const char kFields[] = "dcdhdLsd";
  Dg want;
  // The reference payload, from a plain call with the same values.
  ASSERT_EQ(dg_printf(&want.dg, kFields, 1, 2, 3, 4, 5, int64_t{6}, "seven", 8), 0);
  Dg d;
  // Nine values follow the format, so they run past the registers into the stack.
  ASSERT_EQ(PrintAfterOwnValue(&d.dg, kFields, 99, 1, 2, 3, 4, 5, int64_t{6}, "seven", 8), 0);
  EXPECT_EQ(Payload(d.dg), Payload(want.dg));

  uint32_t a = 0, c = 0, e = 0, h = 0;
  uint8_t b = 0;
  uint16_t dd = 0;
  uint64_t f = 0;
  const char *g = nullptr;
  // Reads the reference payload, so the handed-on reader is checked against known bytes.
  ASSERT_EQ(ScanAfterOwnValue(&want.dg, kFields, 99, &a, &b, &c, &dd, &e, &f, &g, &h), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(dd, 4u);
  EXPECT_EQ(e, 5u);
  EXPECT_EQ(f, 6u);
  EXPECT_STREQ(g, "seven");
  EXPECT_EQ(h, 8u);
}

// 25 d fields fill 100 bytes exactly; the next byte has no room and the datagram keeps 100 bytes,
// 112 with the header.
TEST(DgFormat, FixedBufferFillsExactly) {
  Dg d(100);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(dg_printf(&d.dg, "d", i), 0);
  }
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(dg_printf(&d.dg, "c", 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrDgShortWrite);
  EXPECT_EQ(d.dg.used, 100);
  EXPECT_EQ(zaric::dg_total_length(&d.dg), 112u);

  // A string whose length fits but whose bytes do not: the length stays.
  Dg s(6);
  // Capacity 6: the 4-byte length fits and stays written, but "abc" with its NUL needs 4 more, so
  // used stays 4 and the total 16.
  EXPECT_EQ(dg_printf(&s.dg, "s", "abc"), -1);
  EXPECT_EQ(s.dg.used, 4);
  EXPECT_EQ(zaric::dg_total_length(&s.dg), 16u);

  // A received datagram is read-only.
  Received r(Bytes{1, 2});
  // A received datagram refuses any write and keeps its 2 bytes.
  EXPECT_EQ(dg_printf(&r.dg, "c", 3), -1);
  EXPECT_EQ(r.dg.used, 2);
}

TEST(DgFormat, GrowingBufferReallocatesInSteps) {
  ZaricDatagram dg;
  // The buffer comes from malloc because growing reallocates it; it is freed through dg.data,
  // which may have moved.
  dg_init(&dg, nullptr, 1, malloc(4), 4);
  dg.grow = 8;
  ASSERT_EQ(dg_printf(&dg, "dddc", 1, 2, 3, 4), 0);
  // 4, then each shortfall adds grow: d fits in 4; the second d needs 8, capacity 12; the third d
  // fits; the c needs 13, capacity 20.
  EXPECT_EQ(dg.capacity, 20);
  EXPECT_EQ(dg.used, 13);
  EXPECT_EQ(zaric::dg_total_length(&dg), 25u);
  EXPECT_EQ(Payload(dg), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 4}));
  free(dg.data);
}

// Sizes are summed in 64 bits: a payload never passes INT32_MAX. The records
// below claim sizes they do not have; every call must fail before touching
// the buffer.
TEST(DgFormat, NoFieldTakesThePayloadPastInt32Max) {
  // small holds 8 bytes, far below the claimed capacity, so a write or reallocation would show;
  // capacity and data stay as they were.
  uint8_t small[8];
  ZaricDatagram full;
  dg_init(&full, nullptr, 1, small, INT32_MAX - 6);
  full.used = INT32_MAX - 6;
  // used + 4 needs more than the capacity, and growing by 100 would pass INT32_MAX, so the write
  // is refused.
  full.grow = 100;  // capacity + 100 would pass INT32_MAX
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(dg_printf(&full, "d", 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrDgShortWrite);
  EXPECT_EQ(full.capacity, INT32_MAX - 6);
  EXPECT_EQ(full.data, small);

  ZaricDatagram at_max;
  // At INT32_MAX used, even one more byte is refused.
  dg_init(&at_max, nullptr, 1, small, INT32_MAX);
  at_max.used = INT32_MAX;
  at_max.grow = 1;
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(dg_printf(&at_max, "c", 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrDgShortWrite);
  EXPECT_EQ(at_max.used, INT32_MAX);
}

TEST(DgFormat, HeaderCarriesTypeAndSession) {
  // FakeSession puts the identifier first; handed over as a ZaricSession, its 0x01020304 becomes
  // the header's session word.
  struct FakeSession {
    uint32_t id;
    int other;
  } session{0x01020304, 0};
  uint8_t buf[16];
  ZaricDatagram dg;
  dg_init(&dg, reinterpret_cast<ZaricSession *>(&session), 0x12B04, buf, sizeof buf);
  const auto *wire = reinterpret_cast<const uint8_t *>(&dg.header);
  // A 12-byte header: the total length 12 for an empty payload, four bytes carrying the type, then
  // the session identifier, all high byte first.
  EXPECT_EQ(Bytes(wire, wire + 12), (Bytes{0, 0, 0, 12, 1, 1, 0x2B, 0x04, 1, 2, 3, 4}));
  EXPECT_EQ(zaric::dg_session_id(&dg), 0x01020304u);
}

// dg_sizeof must agree with what dg_printf writes for the same fields, the
// cases dg_printf writes as a word alone included.
TEST(DgSizeof, MatchesWhatDgPrintfWrites) {
  // Each case writes into a 1024-byte Dg and compares used with what dg_sizeof reports for the
  // same format.
  zaric_info *tree = zaric_info_init();
  ASSERT_NE(tree, nullptr);
  char key[] = "k", value[] = "v";
  char *tokens[] = {key, value};
  ASSERT_EQ(zaric_info_set_path(tree, tokens, 2), 0);
  zaric_info *no_set = zaric_info_init();
  ASSERT_NE(no_set, nullptr);
  zaric_info *other_type = zaric_info_init();
  ASSERT_NE(other_type, nullptr);
  other_type->type = 2;  // no text form: written as an empty 's' field
  const uint8_t block[10] = {};
  const uint32_t words[3] = {1, 2, 3};

  struct Case {
    const char *name;
    std::function<int(ZaricDatagram *)> print;
    std::function<int()> size;
  };
  const Case cases[] = {
      {"fixed letters",
       [](ZaricDatagram *dg) { return dg_printf(dg, "chdLpa ", 1, 2, 3, int64_t{4}, 5, 6u); },
       [] { return dg_sizeof("chdLpa "); }},
      {"d s b", [&](ZaricDatagram *dg) { return dg_printf(dg, "dsb", 7, "abc", block, 10); },
       [] { return dg_sizeof("dsb", "abc", 10); }},
      {"empty and NULL text", [](ZaricDatagram *dg) { return dg_printf(dg, "ss", "", nullptr); },
       [] { return dg_sizeof("ss", "", nullptr); }},
      {"negative b length", [&](ZaricDatagram *dg) { return dg_printf(dg, "b", block, -5); },
       [] { return dg_sizeof("b", -5); }},
      {"D of three", [&](ZaricDatagram *dg) { return dg_printf(dg, "D", 3, words); },
       [] { return dg_sizeof("D", 3); }},
      {"D of zero and less",
       [&](ZaricDatagram *dg) { return dg_printf(dg, "DD", 0, words, -2, words); },
       [] { return dg_sizeof("DD", 0, -2); }},
      {"tree", [&](ZaricDatagram *dg) { return dg_printf(dg, "i", tree); },
       [&] { return dg_sizeof("i", tree); }},
      {"no tree, no set, other type",
       [&](ZaricDatagram *dg) { return dg_printf(dg, "iii", nullptr, no_set, other_type); },
       [&] { return dg_sizeof("iii", nullptr, no_set, other_type); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dg d(1024);
    ASSERT_EQ(c.print(&d.dg), 0);
    // The size must equal used, what the write really put down.
    EXPECT_EQ(c.size(), d.dg.used);
  }
  zaric_info_destroy(other_type);
  zaric_info_destroy(no_set);
  zaric_info_destroy(tree);
}

TEST(DgSizeof, CountsAndLimits) {
  // d 4 + s (4 + "abc" and NUL 4) + b (4 + 10) = 26.
  EXPECT_EQ(dg_sizeof("dsb", "abc", 10), 26);
  // D of 3: 4 for the count and 12 for the words.
  EXPECT_EQ(dg_sizeof("D", 3), 16);
  EXPECT_EQ(dg_sizeof("xd"), 4) << "a bad letter adds nothing and takes no argument";
  EXPECT_EQ(dg_sizeof(""), 0);
  EXPECT_EQ(dg_sizeof(nullptr), 0);
  // Sizes no datagram can hold stop at INT32_MAX instead of wrapping.
  EXPECT_EQ(dg_sizeof("b", INT_MAX), INT_MAX);
  EXPECT_EQ(dg_sizeof("DD", INT_MAX, INT_MAX), INT_MAX);
}

// The inline dg_printf and dg_scanf against the out-of-line functions with
// '...': for plain calls and for every call they hand on, each path must
// leave the same result, error code, debug lines, bytes, record and stored
// locations.
enum class Path { kLiteralFormat, kRuntimeFormat, kOutOfLine };
// Path order matters: outcomes[2], the out-of-line result, is the reference for the other two.
constexpr Path kPaths[] = {Path::kLiteralFormat, Path::kRuntimeFormat, Path::kOutOfLine};

const char *PathName(Path path) {
  switch (path) {
    case Path::kLiteralFormat:
      return "inline, literal format";
    case Path::kRuntimeFormat:
      return "inline, format unknown to the compiler";
    case Path::kOutOfLine:
      break;
  }
  return "out of line";
}

// Opaque hides a format from the compiler, so that the inline path walks it
// at run time.
[[gnu::noinline]] const char *Opaque(const char *format) {
  // The empty asm tells the compiler the pointer may have changed, so the format is no longer a
  // known literal.
  asm volatile("" : "+r"(format));
  return format;
}

// One call of a row on |path|, with the same format and arguments on each.
#define DG_PRINT(format, ...)                                     \
  [=](ZaricDatagram *dg, Path path) {                             \
    switch (path) {                                               \
      case Path::kLiteralFormat:                                  \
        return dg_printf(dg, format, __VA_ARGS__);                \
      case Path::kRuntimeFormat:                                  \
        return dg_printf(dg, Opaque(format), __VA_ARGS__);        \
      case Path::kOutOfLine:                                      \
        break;                                                    \
    }                                                             \
    return zaric::dg_printf_out_of_line(dg, format, __VA_ARGS__); \
  }

// The lambda captures nothing; the location expressions in each row name its own parameter o, so
// every path stores into the Slots it is given.
#define DG_SCAN(format, ...)                                     \
  [](ZaricDatagram *dg, Path path, Slots *o) {                   \
    switch (path) {                                              \
      case Path::kLiteralFormat:                                 \
        return dg_scanf(dg, format, __VA_ARGS__);                \
      case Path::kRuntimeFormat:                                 \
        return dg_scanf(dg, Opaque(format), __VA_ARGS__);        \
      case Path::kOutOfLine:                                     \
        break;                                                   \
    }                                                            \
    return zaric::dg_scanf_out_of_line(dg, format, __VA_ARGS__); \
  }

// An unscoped enum, promoted to int when passed under d.
enum Seven { kSeven = 7 };

// What a call left behind, compared whole between the paths.
struct Outcome {
  int rc = 0;
  int error = 0;
  std::string lines;
  Bytes header;
  int32_t used = 0;
  int32_t capacity = 0;
  uint32_t read_pos = 0;
  Bytes buffer;  // the whole buffer, beyond 'used' too
  Bytes slots;   // dg_scanf's locations

  // The defaulted comparison covers every field, so a difference anywhere fails the match; PrintTo
  // shows the records.
  bool operator==(const Outcome &) const = default;
};

// gtest finds this PrintTo for Outcome and prints bytes as decimal numbers.
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "rc " << o.rc << " error " << o.error << " used " << o.used << " capacity " << o.capacity
      << " read_pos " << o.read_pos << " lines \"" << o.lines << "\"";
  const std::pair<const char *, const Bytes *> parts[] = {
      {"header", &o.header}, {"buffer", &o.buffer}, {"locations", &o.slots}};
  for (const auto &[name, bytes] : parts) {
    *os << ' ' << name;
    for (uint8_t b : *bytes) {
      *os << ' ' << static_cast<int>(b);
    }
  }
}

TEST(DgInline, WritesAsTheOutOfLineWriter) {
  // Typed null pointers, next to the literal nullptr in other rows, so both kinds reach the
  // writer.
  const uint8_t *no_bytes = nullptr;
  const char *no_text = nullptr;
  const uint8_t *block = kBlock;
  struct Case {
    const char *name;
    // Row capacities count the three bytes written first: "fills the buffer" has 3 + 12 = 15 for
    // three d fields, while "field that does not fit" has 12, so the third d, ending at 15, is
    // refused.
    int capacity;  // 0: no buffer at all
    // For "growing buffer": capacity 7 takes the prefix and the first d; the text's length needs
    // 11 and grows it to 15, the text fits it exactly, the last d needs 19 and grows it to 23.
    int grow;
    std::function<int(ZaricDatagram *, Path)> print;
    int rc;  // what every path returns
  };
  // Each row writes after three bytes already in the datagram.
  const Case cases[] = {
      // Plain calls.
      {"ddccds", 64, 0, DG_PRINT("ddccds", uint32_t{1}, 2, 3, 0x1FF, -5, kText), 0},
      {"dddss with NULL and nullptr texts", 64, 0, DG_PRINT("dddss", 1, 2u, -3, no_text, nullptr),
       0},
      {"hddddb", 64, 0, DG_PRINT("hddddb", 0x12345, 1, 2, 3, 4, kBlock, 3), 0},
      {"NULL, negative and empty blocks", 64, 0,
       DG_PRINT("bbbb", no_bytes, 3, block, -1, block, 0, nullptr, 2), 0},
      {"L of both signs", 64, 0, DG_PRINT("LL", int64_t{-2}, uint64_t{0x0102030405060708}), 0},
      {"port and address as they lie", 64, 0, DG_PRINT("pa", htons(80), htonl(0x7F000001)), 0},
      {"char, short, signed char and bool promoted to int", 64, 0,
       DG_PRINT("chdd", 'A', static_cast<uint16_t>(0xBEEF), static_cast<signed char>(-1), true), 0},
      {"blanks around letters", 64, 0, DG_PRINT(" d  c ", 7, 8), 0},
      {"fills the buffer to its last byte", 3 + 12, 0, DG_PRINT("ddd", 1, 2, 3), 0},
      {"text that fills the buffer", 3 + 8, 0, DG_PRINT("s", kText), 0},
      // Calls handed on: arguments of other types...
      {"64-bit value under d", 64, 0, DG_PRINT("d", int64_t{0x100000002}), 0},
      {"size_t length under b", 64, 0, DG_PRINT("b", kBlock, size_t{3}), 0},
      {"enum under d", 64, 0, DG_PRINT("d", kSeven), 0},
      {"literal 0 for a text", 64, 0, DG_PRINT("s", 0), 0},
      {"pointer under d", 64, 0, DG_PRINT("dd", kText, 1), 0},
      // ... other letters and counts ...
      {"bad letter", 64, 0, DG_PRINT("dxd", 1, 2), 0},
      {"more values than letters", 64, 0, DG_PRINT("d", 1, 2), 0},
      {"D and i", 64, 0, DG_PRINT("dDi", 1, 3, kVector, static_cast<zaric_info *>(nullptr)), 0},
      {"NULL format", 64, 0, DG_PRINT(static_cast<const char *>(nullptr), 1), -1},
      // ... and buffers that are full or must grow.
      {"field that does not fit", 3 + 9, 0, DG_PRINT("ddd", 1, 2, 3), -1},
      {"text whose bytes do not fit", 3 + 11, 0, DG_PRINT("ds", 1, kText), -1},
      {"block whose bytes do not fit", 3 + 6, 0, DG_PRINT("b", kBlock, 3), -1},
      {"no buffer", 0, 0, DG_PRINT("d", 1), -1},
      {"growing buffer", 3 + 4, 8, DG_PRINT("dsd", 1, kText, 2), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Outcome> outcomes;
    for (Path path : kPaths) {
      SCOPED_TRACE(PathName(path));
      // Filled with a pattern, so that a stray byte shows.
      auto *buf = static_cast<uint8_t *>(c.capacity > 0 ? malloc(c.capacity) : nullptr);
      if (buf != nullptr) {
        // Every untouched byte stays 0xEE, so a byte written by one path and not another shows in
        // buffer.
        memset(buf, 0xEE, static_cast<size_t>(c.capacity));
      }
      ZaricDatagram dg;
      dg_init(&dg, nullptr, 0x0A01, buf, c.capacity);
      dg.grow = c.grow;
      // The same three bytes go in before every path, through the reference writer.
      zaric::dg_printf_out_of_line(&dg, "ccc", 0xA, 0xB, 0xC);
      ZARIC_SET_ERRNO(kZaricErrNone);
      Outcome o;
      {
        // Debug lines printed during the call are kept and compared between paths.
        zaric_test::OutputCapture capture(true);
        // errno is cleared so every path starts with the same value.
        errno = 0;
        o.rc = c.print(&dg, path);
        o.lines = capture.text();
      }
      o.error = zaric::sdk_errno();
      const auto *header = reinterpret_cast<const uint8_t *>(&dg.header);
      o.header.assign(header, header + sizeof dg.header);
      o.used = dg.used;
      o.capacity = dg.capacity;
      o.read_pos = dg.read_pos;
      if (dg.data != nullptr) {
        // The whole capacity is kept, not only used, so a write past used on one path differs.
        o.buffer.assign(dg.data, dg.data + dg.capacity);
      }
      // dg.data, not buf: growing may have moved the buffer.
      free(dg.data);
      EXPECT_EQ(o.rc, c.rc);
      outcomes.push_back(o);
    }
    EXPECT_EQ(outcomes[0], outcomes[2]) << "inline, literal format";
    EXPECT_EQ(outcomes[1], outcomes[2]) << "inline, format unknown to the compiler";
  }
  // A NULL datagram.
  for (Path path : kPaths) {
    SCOPED_TRACE(PathName(path));
    ZARIC_SET_ERRNO(kZaricErrNone);
    // A null datagram fails with a bad-argument error on every path.
    EXPECT_EQ(DG_PRINT("d", 1)(nullptr, path), -1);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  }
}

// Every location dg_scanf stores into in the rows below.
struct Slots {
  uint8_t c1, c2;
  int8_t sc;
  char ch;
  uint16_t h, port;
  // room goes in as vec's capacity, reset to 4 before each path.
  uint32_t a, b, c, d, e, n, addr, room, vec[4];
  uint64_t l;
  int64_t sl;
  const char *s, *t;
  const uint8_t *bytes;
};

// Wire is what the out-of-line writer writes for |format|.
template <class... A>
Bytes Wire(const char *format, A... args) {
  // A default Dg of 256 bytes, enough for every row's wire.
  Dg d;
  EXPECT_EQ(zaric::dg_printf_out_of_line(&d.dg, format, args...), 0);
  return Payload(d.dg);
}

TEST(DgInline, ReadsAsTheOutOfLineReader) {
  const char *no_text = nullptr;
  const uint8_t *no_bytes = nullptr;
  // 20 bytes ending in "abc"'s NUL; the copy below puts 'x' in that last byte.
  const Bytes ddccds = Wire("ddccds", 1, 2, 3, 4, 5, kText);
  Bytes ddccds_no_nul = ddccds;
  ddccds_no_nul.back() = 'x';
  struct Case {
    const char *name;
    Bytes wire;
    // "+ past the payload" starts at 9, past the 4-byte payload; rows without '+' reset it anyway.
    uint32_t read_pos;  // before the call
    std::function<int(ZaricDatagram *, Path, Slots *)> scan;
    int rc;  // what every path returns
  };
  const Case cases[] = {
      // Plain calls.
      {"ddccds", ddccds, 0, DG_SCAN("ddccds", &o->a, &o->b, &o->c1, &o->c2, &o->e, &o->s), 0},
      {"dddss with an empty and a NULL text", Wire("dddss", 1, 2, 3, "", no_text), 0,
       DG_SCAN("dddss", &o->a, &o->b, &o->c, &o->s, &o->t), 0},
      {"hddddb", Wire("hddddb", 0xFFFF, 1, 2, 3, 4, kBlock, 3), 0,
       DG_SCAN("hddddb", &o->h, &o->a, &o->b, &o->c, &o->d, &o->bytes, &o->n), 0},
      {"negative block into a char pointer", Wire("b", no_bytes, 0), 0, DG_SCAN("b", &o->s, &o->n),
       0},
      {"L signed and unsigned", Wire("LL", int64_t{-2}, uint64_t{0x0102030405060708}), 0,
       DG_SCAN("LL", &o->sl, &o->l), 0},
      {"port and address unconverted, c into char and int8_t",
       Wire("pacc", htons(80), htonl(0x7F000001), 'A', 0xFF), 0,
       DG_SCAN("pacc", &o->port, &o->addr, &o->ch, &o->sc), 0},
      {"blanks around letters", Wire("dc", 7, 8), 0, DG_SCAN(" d  c ", &o->a, &o->c1), 0},
      {"+ reads on", Wire("dd", 1, 2), 4, DG_SCAN("+d", &o->a), 0},
      {"without + from the start", Wire("dd", 1, 2), 4, DG_SCAN("d", &o->a), 0},
      // Calls handed on: fields that are not whole ...
      {"ddccds cut short", Bytes(ddccds.begin(), ddccds.begin() + 11), 0,
       DG_SCAN("ddccds", &o->a, &o->b, &o->c1, &o->c2, &o->e, &o->s), -1},
      {"ddccds without the text's last byte", Bytes(ddccds.begin(), ddccds.end() - 1), 0,
       DG_SCAN("ddccds", &o->a, &o->b, &o->c1, &o->c2, &o->e, &o->s), -1},
      {"text without its NUL", {0, 0, 0, 2, 'a', 'b'}, 0, DG_SCAN("s", &o->s), -1},
      {"ddccds whose text ends in another byte", ddccds_no_nul, 0,
       DG_SCAN("ddccds", &o->a, &o->b, &o->c1, &o->c2, &o->e, &o->s), -1},
      {"block longer than the payload",
       {0x7F, 0xFF, 0xFF, 0xFF, 1},
       0,
       DG_SCAN("b", &o->bytes, &o->n),
       -1},
      {"+ past the payload", Wire("d", 1), 9, DG_SCAN("+d", &o->a), -1},
      // ... locations of other types, NULL or too many ...
      {"wider location under h", Wire("h", 0x1234), 0, DG_SCAN("h", &o->a), 0},
      {"NULL location", Wire("dd", 1, 2), 0, DG_SCAN("dd", &o->a, static_cast<uint32_t *>(nullptr)),
       -1},
      {"NULL location for the bytes", Wire("b", kBlock, 3), 0,
       DG_SCAN("b", static_cast<const uint8_t **>(nullptr), &o->n), -1},
      {"more locations than letters", Wire("dd", 1, 2), 0, DG_SCAN("d", &o->a, &o->b), 0},
      // ... and other letters.
      {"bad letter", Wire("dd", 1, 2), 0, DG_SCAN("dxd", &o->a, &o->b), 0},
      {"D", Wire("dD", 1, 3, kVector), 0, DG_SCAN("dD", &o->a, &o->room, o->vec), 0},
      {"NULL format", Wire("d", 1), 0, DG_SCAN(static_cast<const char *>(nullptr), &o->a), -1},
  };
  // One Received serves all three paths; read_pos is set anew for each, so no path sees another's
  // position.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Received r(c.wire);
    std::vector<Outcome> outcomes;
    for (Path path : kPaths) {
      SCOPED_TRACE(PathName(path));
      Slots slots;
      // 0xA5 in every slot, so a location left unwritten on one path and written on another
      // differs.
      memset(&slots, 0xA5, sizeof slots);
      slots.room = 4;
      r.dg.read_pos = c.read_pos;
      ZARIC_SET_ERRNO(kZaricErrNone);
      Outcome o;
      {
        zaric_test::OutputCapture capture(true);
        errno = 0;
        o.rc = c.scan(&r.dg, path, &slots);
        o.lines = capture.text();
      }
      o.error = zaric::sdk_errno();
      o.read_pos = r.dg.read_pos;
      o.used = r.dg.used;
      const auto *bytes = reinterpret_cast<const uint8_t *>(&slots);
      o.slots.assign(bytes, bytes + sizeof slots);
      EXPECT_EQ(o.rc, c.rc);
      outcomes.push_back(o);
    }
    EXPECT_EQ(outcomes[0], outcomes[2]) << "inline, literal format";
    EXPECT_EQ(outcomes[1], outcomes[2]) << "inline, format unknown to the compiler";
    // No path may alter the received payload.
    EXPECT_EQ(Payload(r.dg), c.wire) << "reading changes nothing";
  }
  for (Path path : kPaths) {
    SCOPED_TRACE(PathName(path));
    ZARIC_SET_ERRNO(kZaricErrNone);
    Slots slots;
    EXPECT_EQ(DG_SCAN("d", &o->a)(nullptr, path, &slots), -1);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  }
}

#undef DG_PRINT
#undef DG_SCAN

TEST(ZaricBuf, FragmentsComeOutAndGoBack) {
  // 130073 bytes are 2 × 65036 + 1: two full pieces and a last piece of 1.
  std::vector<uint8_t> block(130073);
  ZaricBuf *buf = zaric_buf_create(block.data(), static_cast<uint32_t>(block.size()));
  ASSERT_NE(buf, nullptr);
  uint8_t *frag = nullptr;
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 65036), 65036u);
  EXPECT_EQ(frag, block.data());
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 65036), 65036u);
  EXPECT_EQ(frag, block.data() + 65036);
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 65036), 1u);
  // unget steps back by the count given and returns it, so the last byte comes out again.
  EXPECT_EQ(zaric_buf_unget(buf, 1), 1u);
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 65036), 1u);
  EXPECT_EQ(frag, block.data() + 130072);
  // At the end, with no out pointer or with a zero maximum, no piece comes out.
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 65036), 0u);
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, nullptr, 65036), 0u);
  EXPECT_EQ(zaric_buf_get_next_fragment(buf, &frag, 0), 0u);
  // Stepping back stops at the start: all 130073 bytes, not 500000.
  EXPECT_EQ(zaric_buf_unget(buf, 500000), 130073u) << "back at most to the start";
  uint8_t *data = nullptr;
  // get_data reports the whole block from its start whatever the cursor, with or without an out
  // pointer; a null buffer gives 0.
  EXPECT_EQ(zaric_buf_get_data(buf, &data), 130073u);
  EXPECT_EQ(data, block.data());
  EXPECT_EQ(zaric_buf_get_data(buf, nullptr), 130073u);
  EXPECT_EQ(zaric_buf_get_data(nullptr, &data), 0u);
  zaric_buf_destroy(buf);
  zaric_buf_destroy(nullptr);
}

TEST(ZaricBuf, FilledFragmentsMustFit) {
  uint8_t block[8] = {};
  ZaricBuf *buf = zaric_buf_create(block, sizeof block);
  ASSERT_NE(buf, nullptr);
  const uint8_t a[] = {1, 2, 3, 4, 5};
  // Pieces are copied in order into the block: 5 bytes fit in 8, then 4 more would need 9 and are
  // refused.
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, a, 5), 0);
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, a, 4), -1);
  EXPECT_EQ(block[5], 0) << "a fragment that does not fit copies nothing";
  // A null piece and an empty one succeed without moving the cursor: the 3 bytes still land at 5
  // to 7.
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, nullptr, 4), 0);
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, a, 0), 0);
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, a, 3), 0);
  EXPECT_EQ(Bytes(block, block + 8), (Bytes{1, 2, 3, 4, 5, 1, 2, 3}));
  // The block is full, so even a single byte is refused.
  EXPECT_EQ(zaric_buf_set_next_fragment(buf, a, 1), -1);
  zaric_buf_destroy(buf);
  // No buffer is made over a null block.
  EXPECT_EQ(zaric_buf_create(nullptr, 4), nullptr);
}

}  // namespace
