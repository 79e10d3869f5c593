// The primitive classes and the string and time classes.
#include "asn1/runtime/asn_type.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "asn1/runtime/asn_string.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/runtime/asn_test_util.h"

using asn_test::Decode;
using asn_test::Encode;
using asn_test::Hex;
using asn_test::ToHex;

namespace {

// Builds a ktAsnInt from raw content octets through SetBytes rather than from an int, so the tests
// below can hold values in the octet form, including ones with leading zeros or longer than an
// int.
ktAsnInt OctetForm(const std::string &hex) {
  ktAsnInt value;
  std::vector<uint8_t> octets = Hex(hex);
  value.SetBytes(octets.data(), static_cast<int>(octets.size()));
  return value;
}

// Integers are written in the shortest two's complement and read back.
TEST(AsnInt, IntFormBothWays) {
  // Each row pairs an int with its whole INTEGER element, in the upper-case hex with blanks that
  // Encode returns.
  struct Row {
    int value;
    const char *hex;
  } rows[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {-1, "02 01 FF"},
      {-128, "02 01 80"},
      {-129, "02 02 FF 7F"},
      {-32768, "02 02 80 00"},
      {0x800000, "02 04 00 80 00 00"},
      {INT_MIN, "02 04 80 00 00 00"},
      {INT_MAX, "02 04 7F FF FF FF"},
  };
  // Each value is encoded from the int constructor, then decoded into an object preset to 12345,
  // so a match proves the decode overwrote it. For example, 128 needs "00 80": a lone 80 would
  // read back as -128. -129 is FF 7F, which is -129 as a 16-bit two's complement number.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnInt value(row.value);
    EXPECT_EQ(Encode(value), row.hex);
    ktAsnInt back(12345);
    int counted = 0;
    EXPECT_EQ(Decode(back, row.hex, &counted), 1);
    // The count covers the whole element, tag and length included: "02 02 00 80" gives 4.
    EXPECT_EQ(counted, static_cast<int>(Hex(row.hex).size()));
    EXPECT_FALSE(back.IsOctetForm());
    EXPECT_EQ(back.GetValue(), row.value);
  }
}

// Shows which inputs the decoder accepts and how it normalises them. A padded FF FF FF FF folds to
// -1 and comes back in the shortest form. Five content octets stay in the octet form and come back
// exactly as read.
TEST(AsnInt, DecodingFormsAndPaddedInput) {
  struct Row {
    const char *hex;
    int result;
    const char *reencoded;  // NULL: not checked
  } rows[] = {
      {"02 01 FF", 1, "02 01 FF"},
      {"02 04 FF FF FF FF", 1, "02 01 FF"},  // the padded form an earlier encoder wrote
      {"02 04 FF FF FF 80", 1, "02 01 80"},
      {"02 05 00 FF FF FF FF", 1, "02 05 00 FF FF FF FF"},  // octet form
      {"02 00", -1, nullptr},                               // no content
      {"02 80 01 00 00", -1, nullptr},                      // indefinite
      {"02 03 01 02", -1, nullptr},                         // short
      {"03 01 00", -1, nullptr},                            // wrong tag
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnInt value;
    EXPECT_EQ(Decode(value, row.hex), row.result);
    // Failing rows carry no re-encoding, so only the result is checked for them.
    if (row.reencoded != nullptr) {
      EXPECT_EQ(Encode(value), row.reencoded);
    }
  }
  // Decoding a short INTEGER into an object that held the octet form drops that form, and the
  // value is then read as an int.
  ktAsnInt held = OctetForm("01 02 03 04 05 06");
  ASSERT_TRUE(held.IsOctetForm());
  EXPECT_EQ(Decode(held, "02 01 05"), 1);
  EXPECT_FALSE(held.IsOctetForm());
  EXPECT_EQ(held.GetValue(), 5);

  // A freshly allocated ktAsnInt encodes as 0.
  EXPECT_EQ(Encode(*std::unique_ptr<ktAsnInt>(new ktAsnInt)), "02 01 00");
  std::unique_ptr<ktAsnType> clone(ktAsnInt(7).Clone());
  EXPECT_EQ(Encode(*clone), "02 01 00");  // a Clone starts at 0
}

TEST(AsnInt, OctetFormEncodesMinimalUnsigned) {
  // The octet form drops leading zeros but keeps one 00 where the next octet has its top bit set.
  // So 00 00 80 01 becomes 00 80 01, all-zero content becomes a single 00, and 7F 01 is kept as it
  // is.
  EXPECT_EQ(Encode(*std::make_unique<ktAsnInt>(OctetForm("00 00 80 01"))), "02 03 00 80 01");
  EXPECT_EQ(Encode(*std::make_unique<ktAsnInt>(OctetForm("00 00 00"))), "02 01 00");
  EXPECT_EQ(Encode(*std::make_unique<ktAsnInt>(OctetForm("7F 01"))), "02 02 7F 01");
  // Noticed and kept: the octet form is an unsigned magnitude, so a decoded
  // long negative INTEGER comes back with a 00 in front.
  ktAsnInt negative;
  EXPECT_EQ(Decode(negative, "02 05 FF 00 00 00 01"), 1);
  EXPECT_EQ(Encode(negative), "02 06 00 FF 00 00 00 01");
  ktAsnInt empty;
  // A null source with a nonzero length returns 0 and leaves the object in the int form.
  EXPECT_EQ(empty.SetBytes(nullptr, 3), 0);
  EXPECT_FALSE(empty.IsOctetForm());
}

// Equality holds exactly when the two content encodings are equal, in both
// directions and across the forms.
TEST(AsnInt, EqualityAcrossForms) {
  // Rows hold both operands by value. The loop needs a non-const Row because ktASN_IntEqual takes
  // pointers to them.
  struct Row {
    const char *name;
    ktAsnInt a;
    ktAsnInt b;
    bool equal;
  } rows[] = {
      {"5 / 05", ktAsnInt(5), OctetForm("05"), true},
      {"5 / 00 00 00 00 05", ktAsnInt(5), OctetForm("00 00 00 00 05"), true},
      {"5 / 01 00 00 00 05 (same fold)", ktAsnInt(5), OctetForm("01 00 00 00 05"), false},
      {"-1 / FF (unsigned 255)", ktAsnInt(-1), OctetForm("FF"), false},
      {"255 / FF", ktAsnInt(255), OctetForm("FF"), true},
      {"128 / 00 80", ktAsnInt(128), OctetForm("00 80"), true},
      {"0 / 00 00 00 00 00", ktAsnInt(0), OctetForm("00 00 00 00 00"), true},
      {"0 / new", ktAsnInt(0), ktAsnInt(), true},
      {"long / long with zeros", OctetForm("01 02 03 04 05"), OctetForm("00 01 02 03 04 05"), true},
      {"long / long differing", OctetForm("01 02 03 04 05"), OctetForm("01 02 03 04 06"), false},
      {"80.. / 00 80..", OctetForm("80 00 00 00 00"), OctetForm("00 80 00 00 00 00"), true},
      {"7 / 8", ktAsnInt(7), ktAsnInt(8), false},
  };
  // All four checks must agree: operator== in both directions, ktASN_IntEqual, and comparing the
  // two encodings. For example, -1 encodes as 02 01 FF, but the octet form FF is unsigned 255 and
  // encodes as 02 02 00 FF, so they differ. 01 00 00 00 05 ends in the same four octets as 5 and
  // is still unequal.
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal ? 1 : 0);
    EXPECT_EQ(row.b == row.a, row.equal ? 1 : 0);
    EXPECT_EQ(ktASN_IntEqual(&row.a, &row.b), row.equal ? 1 : 0);
    EXPECT_EQ(Encode(row.a) == Encode(row.b), row.equal);
  }
  // A null on either side, or on both, compares unequal.
  ktAsnInt one(1);
  EXPECT_EQ(ktASN_IntEqual(&one, nullptr), 0);
  EXPECT_EQ(ktASN_IntEqual(nullptr, nullptr), 0);
}

// Assignment, self-assignment and Copy each leave an object whose octets do not change when the
// source is later changed.
TEST(AsnInt, AssignmentAndCopyAreDeep) {
  ktAsnInt source = OctetForm("01 02 03 04 05");
  ktAsnInt copy;
  copy = source;
  source.SetBytes("\x09", 1);
  EXPECT_EQ(Encode(copy), "02 05 01 02 03 04 05");
  copy = copy;
  EXPECT_EQ(Encode(copy), "02 05 01 02 03 04 05");
  std::unique_ptr<ktAsnType> dup(copy.Copy());
  copy = ktAsnInt(3);
  EXPECT_EQ(Encode(*dup), "02 05 01 02 03 04 05");
  EXPECT_EQ(Encode(copy), "02 01 03");
}

// ktAsnEnum decodes only tag 0A and refuses an INTEGER tag, yet its TypeName reports "ktAsnInt".
// Its Copy keeps the value, while Clone must end the process (the empty pattern accepts any
// output).
TEST(AsnEnum, CodecAndName) {
  ktAsnEnum value;
  EXPECT_EQ(Decode(value, "0A 01 03"), 1);
  EXPECT_EQ(value.GetValue(), 3);
  EXPECT_EQ(Encode(value), "0A 01 03");
  EXPECT_EQ(Decode(value, "02 01 03"), -1);
  EXPECT_STREQ(value.TypeName(), "ktAsnInt");
  std::unique_ptr<ktAsnType> copy(value.Copy());
  EXPECT_EQ(Encode(*copy), "0A 01 03");
  EXPECT_DEATH(value.Clone(), "");
}

TEST(AsnOid, ArcsEncodeAndPrint) {
  // Worked arcs: 40*1+2 is 0x2A; 840 is 6*128+72, giving 86 48; 113549 is 6*16384+119*128+13,
  // giving 86 F7 0D. For 2.999, 80+999=1079=8*128+55, giving 88 37.
  EXPECT_EQ(Encode(*std::make_unique<ktAsnOid>(1, 2, 840, 113549)), "06 06 2A 86 48 86 F7 0D");
  EXPECT_EQ(Encode(*std::make_unique<ktAsnOid>(2, 5, 4, 0)), "06 03 55 04 00");
  EXPECT_EQ(Encode(*std::make_unique<ktAsnOid>(2, 999, 3)), "06 03 88 37 03");
  struct Row {
    const char *hex;
    const char *text;
  } rows[] = {
      {"06 03 55 1D 13", "2.5.29.19"},
      {"06 02 88 37", "2.999"},
      {"06 01 00", "0.0"},
      {"06 04 2B 06 01 04", "1.3.6.1.4"},
  };
  // Each row is decoded, printed as dotted text and re-encoded unchanged, so printing and encoding
  // must agree with the decoded arcs.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnOid oid;
    EXPECT_EQ(Decode(oid, row.hex), 1);
    char text[64];
    EXPECT_EQ(oid.GetStr(text, sizeof(text)), 0);
    EXPECT_STREQ(text, row.text);
    EXPECT_EQ(Encode(oid), row.hex);
  }
  // Refused in turn: empty content, an indefinite length, a wrong tag, and a length running past
  // the input.
  for (const char *bad : {"06 00", "06 80 01 00 00", "04 01 01", "06 02 01"}) {
    SCOPED_TRACE(bad);
    ktAsnOid oid;
    EXPECT_EQ(Decode(oid, bad), -1);
  }
  // An empty identifier prints "" and returns 0 with a 20-octet buffer but returns -1 with 19. A
  // nine-arc identifier that does not fit is cut short, ends in '?' and returns -1.
  ktAsnOid empty;
  char text[20];
  EXPECT_EQ(empty.GetStr(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(empty.GetStr(text, 19), -1);
  ktAsnOid longer(1, 2, 840, 113549, 1, 9, 16, 3, 5);
  EXPECT_EQ(longer.GetStr(text, sizeof(text)), -1);
  EXPECT_EQ(std::string(text), "1.2.840.113549.1?");
  // Long identifiers live outside the object; copies stay independent.
  ktAsnOid big(1, 3, 6, 1, 4, 1, 311, 21, 8, INT_MAX, INT_MAX);
  // 19 content octets: 2B, then 06 01 04 01, then 82 37 for 311, 15, 08, and five octets for each
  // INT_MAX arc.
  EXPECT_EQ(big.Length(), 19);
  ktAsnOid copy(big);
  big = ktAsnOid(1, 2);
  char bigText[64];
  EXPECT_EQ(copy.GetStr(bigText, sizeof(bigText)), 0);
  EXPECT_STREQ(bigText, "1.3.6.1.4.1.311.21.8.2147483647.2147483647");
  // Self-assignment and a self CopyOctets must keep the long content intact.
  copy = copy;
  copy.CopyOctets(copy);
  EXPECT_EQ(Encode(copy), "06 13 2B 06 01 04 01 82 37 15 08 87 FF FF FF 7F 87 FF FF FF 7F");
  // Equality needs the same arcs in the same count: a shorter prefix or a different last arc
  // compares unequal.
  EXPECT_EQ(ktAsnOid(1, 2) == ktAsnOid(1, 2), 1);
  EXPECT_EQ(ktAsnOid(1, 2) == ktAsnOid(1, 2, 0), 0);
  EXPECT_EQ(ktAsnOid(1, 2, 3) == ktAsnOid(1, 2, 4), 0);
}

// Each accepted text is printed back to check the arcs. Every refused one must return NULL.
TEST(AsnOid, Num2OidParsesAndRefuses) {
  struct Row {
    const char *text;
    const char *back;  // NULL: refused
  } rows[] = {
      {"1.2.3", "1.2.3"},
      {"2.999.3", "2.999.3"},
      {"1.2.3.", "1.2.3"},  // a trailing dot is accepted
      {"1.39", "1.39"},
      {"2.40.1", "2.40.1"},
      {"1.2.2147483647", "1.2.2147483647"},
      {"1.2.3.4.5.6.7.8.9.10.11", "1.2.3.4.5.6.7.8.9.10.11"},
      {"1.2.x", nullptr},
      {"1..2", nullptr},
      {"1", nullptr},
      {"", nullptr},
      {".1.2", nullptr},
      {"1.2.3.4.5.6.7.8.9.10.11.12", nullptr},  // twelve arcs
      {"3.1", nullptr},                         // first arc above 2
      {"1.40", nullptr},                        // second arc above 39
      {"0.40", nullptr},
      {"1.2.2147483648", nullptr},  // above INT_MAX
      {"1.2.99999999999999999999", nullptr},
  };
  // Accepted rows show that under first arc 2 the second arc may exceed 39, while under 0 or 1 it
  // may not. At most eleven arcs are accepted, and each must fit in an int.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<ktAsnOid> oid(ktNUM2OID(row.text));
    if (row.back == nullptr) {
      EXPECT_EQ(oid, nullptr);
      continue;
    }
    ASSERT_NE(oid, nullptr);
    char text[200];
    EXPECT_EQ(oid->GetStr(text, sizeof(text)), 0);
    EXPECT_STREQ(text, row.back);
  }
  // A refused parse also names the offending text in the debug output.
  asn_test::DebugCapture debug(true);
  EXPECT_EQ(ktNUM2OID("1.2.x"), nullptr);
  EXPECT_NE(debug.text().find("ktNUM2OID: parse error at x"), std::string::npos);
}

// Each value is preset to "old", so a successful row shows the content fully replaced. Counted is
// the whole element, including every end-of-contents pair: the nested-segment row comes to 14.
TEST(AsnOcts, PrimitiveAndConstructed) {
  struct Row {
    const char *hex;
    int result;
    const char *content;
    int counted;
  } rows[] = {
      {"04 03 41 42 43", 1, "41 42 43", 5},
      {"04 00", 1, "", 2},
      {"24 80 04 02 41 42 04 01 43 00 00", 1, "41 42 43", 11},
      {"24 07 04 02 41 42 04 01 43", 1, "41 42 43", 9},
      {"24 80 24 80 04 01 41 00 00 04 01 42 00 00", 1, "41 42", 14},  // nested segments
      {"24 80 00 00", 1, "", 4},
      {"24 04 04 01 41 04 01 42", -1, "", 0},  // second segment runs past the element
      {"24 80 04 01 41", -1, "", 0},           // no end-of-contents
      {"24 03 02 01 05", -1, "", 0},           // segment of another type
      {"04 80 04 01 41 00 00", -1, "", 0},     // primitive with indefinite length
      {"04 05 41", -1, "", 0},
      {"05 00", -1, "", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnOcts value;
    value.SetCStr("old");
    int counted = 0;
    EXPECT_EQ(Decode(value, row.hex, &counted), row.result);
    // For failed rows neither the count nor the content is checked.
    if (row.result < 0) {
      continue;
    }
    EXPECT_EQ(counted, row.counted);
    EXPECT_EQ(ToHex(value.Octets(), static_cast<size_t>(value.Length())), row.content);
  }
}

// Hostile nesting of constructed segments fails cleanly: no stack overflow,
// no quadratic scan.
TEST(AsnOcts, DeepNestingFailsCleanly) {
  // Builds |levels| of 24 80 openings around one primitive segment, then closes each opening with
  // 00 00.
  auto nested = [](int levels) {
    std::vector<uint8_t> octets;
    for (int i = 0; i < levels; ++i) {
      octets.push_back(0x24);
      octets.push_back(0x80);
    }
    for (uint8_t o : Hex("04 01 41")) {
      octets.push_back(o);
    }
    for (int i = 0; i < levels; ++i) {
      octets.push_back(0);
      octets.push_back(0);
    }
    return octets;
  };
  // Thirty-two nested constructed levels decode fully; the next loop shows that 33 and more are
  // refused.
  for (int levels : {10, 32}) {
    std::vector<uint8_t> octets = nested(levels);
    ktAsnOcts value;
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(value.BDec(b, &counted), 1) << levels;
    EXPECT_EQ(counted, static_cast<int>(octets.size()));
  }
  for (int levels : {33, 10000}) {
    std::vector<uint8_t> octets = nested(levels);
    ktAsnOcts value;
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(value.BDec(b, &counted), -1) << levels;
    ktAsnBits bits;
    // The same octets with a BIT STRING identifier at the top must be refused by ktAsnBits as
    // well.
    octets[0] = 0x23;
    ktAsnReadBuf b2(octets.data(), static_cast<int>(octets.size()));
    EXPECT_EQ(bits.BDec(b2, &counted), -1) << levels;
  }
  // The depth is given back: a good value still decodes afterwards.
  ktAsnOcts value;
  EXPECT_EQ(Decode(value, "24 80 04 01 41 00 00"), 1);
}

// Each setter is given a source inside the object's own octets, and the result must still be the
// copied octets.
TEST(AsnOcts, SettersReleaseAndCopyFirst) {
  ktAsnOcts value;
  value.Set("abcdef", 6);
  value.Set(value.Octets() + 2, 3);  // a source inside the own octets
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(value.Octets()), 3), "cde");
  value.SetCStr("xyz");
  EXPECT_EQ(value.Length(), 3);
  value.Replace(value.Octets(), 3);
  EXPECT_EQ(value.Length(), 3);
  ktAsnOcts other;
  other.CopyOctets(value);
  value.AssignOctets(value);
  EXPECT_EQ(Encode(other), "04 03 78 79 7A");
  // A null source of length 0 leaves no octets and encodes as an empty OCTET STRING.
  value.Set(nullptr, 0);
  EXPECT_EQ(value.Octets(), nullptr);
  EXPECT_EQ(Encode(value), "04 00");
}

// Rows pair an input with the bit length it must give and its shortest re-encoding. A constructed
// value is joined into one primitive: two segments with 4 unused bits each give F and A, that is
// FA, 8 bits. An empty "03 00" comes back with its unused-bits octet 00 added.
TEST(AsnBits, CodecAndJoining) {
  struct Row {
    const char *hex;
    int result;
    int bitLen;
    const char *reencoded;
  } rows[] = {
      {"03 02 07 80", 1, 1, "03 02 07 80"},
      {"03 03 00 F0 0F", 1, 16, "03 03 00 F0 0F"},
      {"03 01 00", 1, 0, "03 01 00"},
      {"03 00", 1, 0, "03 01 00"},
      {"23 80 03 02 04 F0 03 02 04 A0 00 00", 1, 8, "03 02 00 FA"},
      {"23 08 03 02 00 AB 03 02 00 CD", 1, 16, "03 03 00 AB CD"},
      {"03 02 08 00", -1, 0, nullptr},  // unused bits 8
      {"03 01 07", -1, 0, nullptr},     // 7 unused bits of no octet
      {"03 80 00 00", -1, 0, nullptr},
      {"04 01 00", -1, 0, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnBits value;
    EXPECT_EQ(Decode(value, row.hex), row.result);
    if (row.result < 0) {
      continue;
    }
    EXPECT_EQ(value.BitLen(), row.bitLen);
    EXPECT_EQ(Encode(value), row.reencoded);
  }
  ktAsnBits bits;
  // 05 A0 is 10100000 with 5 unused bits, so only bits 0 to 2 exist and bits 0 and 2 are set.
  ASSERT_EQ(Decode(bits, "03 02 05 A0"), 1);
  EXPECT_NE(bits.GetBit(0), 0);
  EXPECT_EQ(bits.GetBit(1), 0);
  EXPECT_NE(bits.GetBit(2), 0);
  EXPECT_EQ(bits.GetBit(3), 0);  // beyond the bit length
  EXPECT_EQ(bits.GetBit(-1), 0);
  ktAsnBits copy;
  copy = bits;
  copy.Set(copy);
  EXPECT_EQ(Encode(copy), "03 02 05 A0");
}

// Any nonzero content octet decodes as TRUE and re-encodes as FF. A BOOLEAN with two octets, or
// none, is refused.
TEST(AsnBoolNull, Codec) {
  ktAsnBool value;
  EXPECT_EQ(Decode(value, "01 01 05"), 1);
  EXPECT_TRUE(value.Value());
  EXPECT_EQ(Encode(value), "01 01 FF");
  EXPECT_EQ(Decode(value, "01 01 00"), 1);
  EXPECT_EQ(Encode(value), "01 01 00");
  EXPECT_EQ(Decode(value, "01 02 FF FF"), -1);
  EXPECT_EQ(Decode(value, "01 00"), -1);
  ktAsnNull null;
  int counted = 0;
  EXPECT_EQ(Decode(null, "05 00", &counted), 1);
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(Encode(null), "05 00");
  EXPECT_EQ(Decode(null, "04 00"), -1);
  EXPECT_EQ(Decode(null, "05 01 00"), -1);
  // A member or alternative decoded through the content decoder: a NULL
  // with content is refused too, so that no enclosing SEQUENCE reads its
  // content octets as the next members.
  std::vector<uint8_t> content = Hex("02 01 05");
  ktAsnReadBuf b(content.data(), static_cast<int>(content.size()));
  counted = 0;
  // Here the content decoder is called directly: a length of 3 and an indefinite length are
  // refused, and a length of 0 succeeds without consuming anything.
  EXPECT_EQ(null.BDecContent(b, 0x80, 3, &counted), -1);
  EXPECT_EQ(null.BDecContent(b, 0x80, zaric::kAsnIndefiniteLen, &counted), -1);
  EXPECT_EQ(null.BDecContent(b, 0x80, 0, &counted), 1);
  EXPECT_EQ(counted, 0);
}

// Every string and time class must report its own name, answer IsA for itself and for ktAsnOcts,
// and refuse another's tag. Successful decodes here return 0, not the 1 that ktAsnInt returns.
TEST(AsnStrings, EveryClassByTag) {
  struct Row {
    std::unique_ptr<ktAsnOcts> value;
    const char *name;
    int tag;
  } rows[] = {
      {std::make_unique<ktAsnUTF8String>(), "ktAsnUTF8String", 0x0C},
      {std::make_unique<ktAsnPrintableString>(), "ktAsnPrintableString", 0x13},
      {std::make_unique<ktAsnTeletexString>(), "ktAsnTeletexString", 0x14},
      {std::make_unique<ktAsnIA5String>(), "ktAsnIA5String", 0x16},
      {std::make_unique<ktAsnUTCTime>(), "ktAsnUTCTime", 0x17},
      {std::make_unique<ktAsnGeneralizedTime>(), "ktAsnGeneralizedTime", 0x18},
      {std::make_unique<ktAsnUniversalString>(), "ktAsnUniversalString", 0x1C},
      {std::make_unique<ktAsnBMPString>(), "ktAsnBMPString", 0x1E},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    char tag[3];
    snprintf(tag, sizeof(tag), "%02X", row.tag);
    char constructed[3];
    snprintf(constructed, sizeof(constructed), "%02X", row.tag | 0x20);
    ktAsnOcts &value = *row.value;
    EXPECT_STREQ(value.TypeName(), row.name);
    EXPECT_EQ(value.IsA(row.name), &value);
    EXPECT_EQ(value.IsA("ktAsnOcts"), &value);
    EXPECT_EQ(value.IsA("ktAsnInt"), nullptr);
    // Any octets go through unchanged, also ones invalid for the type.
    EXPECT_EQ(Decode(value, std::string(tag) + " 03 41 FF 42"), 0);
    EXPECT_EQ(Encode(value), std::string(tag) + " 03 41 FF 42");
    // The constructed form is accepted and written back as one primitive element under the class's
    // own tag.
    EXPECT_EQ(Decode(value, std::string(constructed) + " 80 04 01 41 04 01 42 00 00"), 0);
    EXPECT_EQ(Encode(value), std::string(tag) + " 02 41 42");
    EXPECT_EQ(Decode(value, std::string(tag) + " 00"), 0);
    EXPECT_EQ(value.Length(), 0);
    EXPECT_EQ(Encode(value), std::string(tag) + " 00");
    EXPECT_EQ(Decode(value, "04 01 41"), -1);
    std::unique_ptr<ktAsnType> clone(value.Clone());
    EXPECT_STREQ(clone->TypeName(), row.name);
    value.SetCStr("z");
    std::unique_ptr<ktAsnType> copy(value.Copy());
    EXPECT_EQ(Encode(*copy), std::string(tag) + " 01 7A");
  }
}

// All output goes to one temporary file. The Print of empty octets returns -1 and writes its
// message with no newline, which is why that message ends the expected text.
TEST(AsnPrint, PrimitivesPrintTheirValues) {
  asn_test::Captured out;
  ktAsnInt(5).Print(out.file(), 0);
  ktAsnBool(true).Print(out.file(), 0);
  ktAsnNull().Print(out.file(), 0);
  ktAsnOid(2, 5, 29, 19).Print(out.file(), 0);
  ktAsnOcts octets;
  EXPECT_EQ(octets.Print(out.file(), 0), -1);
  EXPECT_EQ(out.text(),
            "int = 5\nTRUE\nNULL\n(2.5.29.19)\nktAsnOcts::Print no octet to print, buffer empty");
  asn_test::Captured dump;
  octets.SetCStr("AB");
  // At level 1 each dump line is indented by two spaces, and the hex octets are followed by their
  // text.
  EXPECT_EQ(octets.Print(dump.file(), 1), 1);
  EXPECT_EQ(dump.text(), "Octet String\n  41 42 \n  AB\n");
  // Herror writes through the debug printer, indented for level 1.
  asn_test::DebugCapture debug(true);
  ktAsnInt(-3).Herror(1);
  EXPECT_NE(debug.text().find("  int = -3"), std::string::npos);
}

}  // namespace
