// The ANY registry, ktAsnAny, ktAsnRawAny and the SET OF collector.
#include "asn1/runtime/asn_any.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "tests/asn1/runtime/asn_test_util.h"

using asn_test::Decode;
using asn_test::Encode;
using asn_test::Hex;
using asn_test::ToHex;

namespace {

// Counted notes its destruction, to show which prototype the registry kept.
// The counters outlive the test: the registry deletes what it kept at exit.
int g_first_deleted = 0;
int g_second_deleted = 0;

// Clone builds a fresh Counted that shares the same counter pointer, so any clone the registry
// makes still reports into the global that the test checks.
class Counted : public ktAsnOcts {
 public:
  explicit Counted(int *deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }
  ktAsnType *Clone() const noexcept override { return new Counted(deleted_); }

 private:
  // Points at g_first_deleted or g_second_deleted and is not owned; the destructor increments it
  // once.
  int *deleted_;
};

// Wrapper is a SEQUENCE { id OBJECT IDENTIFIER, value ANY DEFINED BY id },
// the shape that lets registered values nest without end.
class Wrapper : public ktAsnType {
 public:
  const char *TypeName() const noexcept override { return "Wrapper"; }
  ktAsnType *Clone() const noexcept override { return new Wrapper; }
  ktAsnType *Copy() const noexcept override { return new Wrapper; }
  // Reads the SEQUENCE tag (only 0x30 is accepted), then its length and the OID, and hands the
  // rest to the ANY. When the OID is the key Wrapper itself was installed under, the value decodes
  // as another Wrapper, so each nesting level adds one ANY.
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override {
    if (BDecTag(b, bytesDecoded) != 0x30 || BDecLen(b, bytesDecoded) < 0 ||
        id_.BDec(b, bytesDecoded) < 0) {
      return -1;
    }
    // The selection has to come before value_.BDec, because the selected entry decides which class
    // decodes the value.
    value_.SelectByOid(id_);
    return value_.BDec(b, bytesDecoded);
  }

 private:
  ktAsnOid id_;
  ktAsnAny value_;
};

class AsnAnyTest : public ::testing::Test {
 protected:
  // The modules are registered once for the whole suite, before the first test of this fixture
  // runs.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(AsnAnyTest, FirstRegistrationWinsAndTheSecondPrototypeIsDeleted) {
  ktAsnOid key(1, 3, 6, 1, 4, 1, 55555, 1);
  // The key's first install, with anyId 7, keeps this prototype. Later installs under an equal key
  // are refused, and their prototypes are deleted.
  ktAsnAny::InstallAnyByOid(key, 7, new Counted(&g_first_deleted));
  {
    asn_test::DebugCapture quiet(false);
    ktAsnAny::InstallAnyByOid(key, 8, new Counted(&g_second_deleted));
    EXPECT_EQ(quiet.text(), "");  // nothing written with debug output off
  }
  {
    asn_test::DebugCapture debug(true);
    ktAsnAny::InstallAnyByOid(key, 9, new ktAsnInt);
    EXPECT_NE(debug.text().find("ktAsnAny::InstallAnyByOid: duplicate OID "), std::string::npos);
  }
  // The first prototype is still held by the registry, and the second was deleted during its
  // refused install. The ktAsnInt from the third install is not counted.
  EXPECT_EQ(g_first_deleted, 0);
  EXPECT_EQ(g_second_deleted, 1);
  ktAsnAny any;
  // A separately built but equal OID finds the entry, so lookup compares OID values and not object
  // identity.
  any.SelectByOid(ktAsnOid(1, 3, 6, 1, 4, 1, 55555, 1));
  ASSERT_NE(any.Entry(), nullptr);
  EXPECT_EQ(any.Entry()->anyId, 7);
  EXPECT_EQ(any.Entry()->oid == key, 1);

  // Integer keys follow the same first-wins rule, and an equal ktAsnInt built elsewhere counts as
  // a duplicate.
  ktAsnInt intKey(424242);
  ktAsnAny::InstallAnyByInt(intKey, 1, new ktAsnOcts);
  asn_test::DebugCapture debug(true);
  ktAsnAny::InstallAnyByInt(ktAsnInt(424242), 2, new ktAsnNull);
  EXPECT_NE(debug.text().find("ktAsnAny::InstallAnyByInt Duplicate Int"), std::string::npos);
}

TEST_F(AsnAnyTest, SelectedEntryDecodesIntoThePrototypesClass) {
  ktAsnOid key(1, 3, 6, 1, 4, 1, 55555, 2);
  ktAsnAny::InstallAnyByOid(key, 1, new ktAsnOcts);
  ktAsnAny any;
  any.SelectByOid(key);
  ASSERT_NE(any.Entry(), nullptr);
  int counted = 0;
  // A result of 1 means success. The count of 4 covers the tag, the length and the two content
  // octets.
  EXPECT_EQ(Decode(any, "04 02 41 42", &counted), 1);
  EXPECT_EQ(counted, 4);
  ASSERT_NE(any.Value(), nullptr);
  EXPECT_STREQ(any.Value()->TypeName(), "ktAsnOcts");
  // IsA returns the held value when the name matches the value's class, and returns the ANY itself
  // for "ktAsnAny".
  EXPECT_EQ(any.IsA("ktAsnOcts"), any.Value());
  EXPECT_EQ(any.IsA("ktAsnAny"), &any);
  EXPECT_EQ(Encode(any), "04 02 41 42");
  // A NULL does not match the selected OCTET STRING prototype, so decoding fails. The next Decode
  // restores a value before the copy is taken.
  EXPECT_EQ(Decode(any, "05 00"), -1);  // not an OCTET STRING

  // A Copy holds its own copy of the value and the same entry.
  ASSERT_EQ(Decode(any, "04 02 41 42"), 1);
  std::unique_ptr<ktAsnType> copy(any.Copy());
  auto *other = static_cast<ktAsnAny *>(copy.get());
  EXPECT_EQ(other->Entry(), any.Entry());
  ASSERT_NE(other->Value(), nullptr);
  EXPECT_NE(other->Value(), any.Value());
  EXPECT_NE(static_cast<ktAsnOcts *>(other->Value())->Octets(),
            static_cast<ktAsnOcts *>(any.Value())->Octets());
  // Clearing the source's value leaves the copy encodable, because the two hold separate octet
  // storage. An ANY with no value refuses to encode.
  any.SetValue(nullptr);
  EXPECT_EQ(Encode(*other), "04 02 41 42");
  EXPECT_EQ(Encode(any), "FAIL");
}

TEST_F(AsnAnyTest, UnknownIdentifierDecodesRaw) {
  ktAsnAny any;
  // No entry matches this OID, so the decoder falls back to ktAsnRawAny. The raw value keeps the
  // whole element, tag and length included (2 octets here), and re-emits it unchanged.
  any.SelectByOid(ktAsnOid(1, 3, 6, 1, 4, 1, 55555, 99));
  EXPECT_EQ(any.Entry(), nullptr);
  EXPECT_EQ(Decode(any, "05 00"), 1);
  ASSERT_NE(any.Value(), nullptr);
  EXPECT_STREQ(any.Value()->TypeName(), "ktAsnRawAny");
  EXPECT_EQ(static_cast<ktAsnRawAny *>(any.Value())->Length(), 2);
  EXPECT_EQ(Encode(any), "05 00");
}

TEST_F(AsnAnyTest, RegisteredValuesNestOnlyToTheLimit) {
  ktAsnOid key(1, 3, 6, 1, 4, 1, 55555, 3);
  ktAsnAny::InstallAnyByOid(key, 1, new Wrapper);
  // The two identifiers differ only in their last octet. keyOctets must select Wrapper again at
  // every level, while unknown selects no entry.
  std::vector<uint8_t> keyOctets = Hex("06 09 2B 06 01 04 01 83 B2 03 03");
  std::vector<uint8_t> unknown = Hex("06 09 2B 06 01 04 01 83 B2 03 62");
  // ktAsnWriteBuf fills from the end, so the content goes in first, then the id, then the definite
  // length, then universal constructed tag 16 (0x30). The 8 spare octets cover the tag and length
  // octets. With 2000 levels the outer length stays below 2^24, so it needs at most 4 length
  // octets.
  auto wrap = [](const std::vector<uint8_t> &id, const std::vector<uint8_t> &inner) {
    std::vector<uint8_t> storage(id.size() + inner.size() + 8);
    ktAsnWriteBuf out(storage.data(), static_cast<int>(storage.size()));
    out.Reset();
    out.PutSeg(inner.data(), static_cast<int>(inner.size()));
    out.PutSeg(id.data(), static_cast<int>(id.size()));
    BEncDefLen(out, static_cast<int>(id.size() + inner.size()));
    BEncTag(out, zaric::kAsnUniversal, zaric::kAsnConstructed, 16);
    return std::vector<uint8_t>(out.Data(), out.Data() + out.DataLen());
  };
  // |levels| Wrappers, the innermost holding a raw NULL: levels + 1 ANYs.
  auto nested = [&](int levels) {
    // The innermost Wrapper carries the unknown id, so its NULL decodes raw. The loop then adds
    // levels - 1 outer Wrappers keyed by key.
    std::vector<uint8_t> inner = wrap(unknown, Hex("05 00"));
    for (int i = 1; i < levels; ++i) {
      inner = wrap(keyOctets, inner);
    }
    return inner;
  };
  // The decoding ANY is itself selected by key, so 31 levels mean 32 nested ANYs, which are
  // accepted, and 40 levels mean 41, which are refused. The depth limit therefore lies between
  // those counts.
  for (int levels : {5, 31}) {
    std::vector<uint8_t> octets = nested(levels);
    ktAsnAny any;
    any.SelectByOid(key);
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(any.BDec(b, &counted), 1) << levels;
  }
  for (int levels : {40, 2000}) {
    std::vector<uint8_t> octets = nested(levels);
    ktAsnAny any;
    any.SelectByOid(key);
    ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
    int counted = 0;
    EXPECT_EQ(any.BDec(b, &counted), -1) << levels;
  }
}

TEST(AsnRawAny, CapturesOneCompleteElement) {
  // kept is the exact element the raw value keeps. A definite length stops before the trailing FF
  // octets, and an indefinite length runs through its matching end-of-contents marker, so the
  // final 01 in the third row is dropped.
  struct Row {
    const char *hex;
    int result;
    const char *kept;
  } rows[] = {
      {"30 80 02 01 05 00 00", 1, "30 80 02 01 05 00 00"},
      {"30 03 02 01 05 FF FF", 1, "30 03 02 01 05"},
      {"30 80 30 80 05 00 00 00 00 00 01", 1, "30 80 30 80 05 00 00 00 00 00"},
      {"30 80 02 01 05", -1, nullptr},  // the marker is missing
      {"30 80 00 01", -1, nullptr},     // bad marker
      {"30 05 02 01", -1, nullptr},     // length beyond the data
      {"", -1, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.hex);
    ktAsnRawAny raw;
    int counted = 0;
    EXPECT_EQ(Decode(raw, row.hex, &counted), row.result);
    if (row.result < 0) {
      continue;
    }
    EXPECT_EQ(ToHex(raw.Octets(), static_cast<size_t>(raw.Length())), row.kept);
    // The decode count equals the kept length, so nothing after the element is consumed.
    EXPECT_EQ(counted, raw.Length());
    EXPECT_EQ(Encode(raw), row.kept);
  }
  ktAsnRawAny empty;
  EXPECT_EQ(Encode(empty), "FAIL");
  ktAsnRawAny raw;
  raw.Set("\x05\x00", 2);
  // The copy owns its octets: resetting the source with Set(nullptr, 0) afterwards leaves the copy
  // encoding "05 00".
  ktAsnRawAny copy(raw);
  raw.Set(nullptr, 0);
  EXPECT_EQ(Encode(copy), "05 00");
}

// Each hex string is written into the set's scratch and closed by AddElement as one item. Encoded
// then writes the sorted items into out. On failure the result says whether anything reached out,
// so tests can tell a clean refusal from a partial write.
std::string Collect(ktAsnBufSet &set, const std::vector<std::string> &elements) {
  for (const std::string &hex : elements) {
    std::vector<uint8_t> octets = Hex(hex);
    set.Scratch().PutSeg(octets.data(), static_cast<int>(octets.size()));
    set.AddElement();
  }
  std::vector<uint8_t> storage(8192);
  ktAsnWriteBuf out(storage.data(), static_cast<int>(storage.size()));
  out.Reset();
  int n = set.Encoded(out);
  if (n < 0) {
    return out.DataLen() == 0 ? "FAIL" : "FAIL WITH OUTPUT";
  }
  EXPECT_EQ(n, out.DataLen());
  return ToHex(out.Data(), static_cast<size_t>(out.DataLen()));
}

TEST(AsnBufSet, SortsInDerOrder) {
  ktAsnBufSet set(3, 1000);
  // DER order compares the encodings as octet strings. Here the second octet, the length (02 < 03
  // < 04), decides the order.
  EXPECT_EQ(Collect(set, {"31 03 02 01 02", "31 02 02 00", "31 04 02 02 01 00"}),
            "31 02 02 00 31 03 02 01 02 31 04 02 02 01 00");
  ktAsnBufSet prefix(3, 1000);
  // The duplicate "04 02 41 42" items are both kept.
  EXPECT_EQ(Collect(prefix, {"04 02 41 42", "04 01 41", "04 02 41 42"}),
            "04 01 41 04 02 41 42 04 02 41 42");
  ktAsnBufSet empty(0, 1000);
  EXPECT_EQ(Collect(empty, {}), "");
  ktAsnBufSet fewer(5, 1000);  // only filled items are written
  EXPECT_EQ(Collect(fewer, {"02 01 09", "02 01 01"}), "02 01 01 02 01 09");
}

TEST(AsnBufSet, ErrorsWriteNothing) {
  ktAsnBufSet tooMany(2, 1000);
  // Encoded fails and out stays empty in both cases: three items for a capacity of two, and two
  // 3-octet items with the second argument set to 4.
  EXPECT_EQ(Collect(tooMany, {"02 01 01", "02 01 02", "02 01 03"}), "FAIL");
  ktAsnBufSet tooSmall(2, 4);
  EXPECT_EQ(Collect(tooSmall, {"02 01 01", "02 01 02"}), "FAIL");
}

// Elements beyond the collector's own scratch make it grow; the result is
// the same as with a scratch as large as the whole buffer.
TEST(AsnBufSet, ScratchGrowsAndNestedSetsShareIt) {
  std::vector<std::string> elements;
  std::vector<std::string> sorted;
  // Items arrive in descending order, so sorting is really exercised. Each string is fixed-width
  // uppercase hex, so std::sort on the strings gives the same order as comparing the octets. 200
  // items of 8 octets make 1600 octets.
  for (int i = 199; i >= 0; --i) {
    char hex[64];
    snprintf(hex, sizeof(hex), "30 06 02 04 00 00 %02X %02X", i / 256, i % 256);
    elements.push_back(hex);
    sorted.push_back(hex);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string expected;
  for (const std::string &hex : sorted) {
    expected += (expected.empty() ? "" : " ") + hex;
  }
  ktAsnBufSet set(200, 4096);
  EXPECT_EQ(Collect(set, elements), expected);

  // An inner SET OF writes its sorted items into the outer scratch.
  ktAsnBufSet outer(2, 8192);
  {
    ktAsnBufSet inner(200, 8192);
    for (const std::string &hex : elements) {
      std::vector<uint8_t> octets = Hex(hex);
      inner.Scratch().PutSeg(octets.data(), static_cast<int>(octets.size()));
      inner.AddElement();
    }
    // The inner set writes its sorted items straight into outer's scratch, and the length and tag
    // are then prepended to close them as a SET. 1600 is 0x0640, which takes the long form "82 06
    // 40" after tag 31.
    int n = inner.Encoded(outer.Scratch());
    ASSERT_EQ(n, 1600);
    BEncDefLen(outer.Scratch(), n);
    BEncTag(outer.Scratch(), zaric::kAsnUniversal, zaric::kAsnConstructed, 17);
    outer.AddElement();
  }
  outer.Scratch().PutSeg("\x31\x00", 2);
  outer.AddElement();
  // "31 00" sorts first because its second octet, 00, is below 82.
  std::string all = Collect(outer, {});
  EXPECT_EQ(all, "31 00 31 82 06 40 " + expected);
}

TEST(AsnModules, InitIsIdempotentAndRegistersNothingByItself) {
  // The block runs in a child process, which exits 0 only when the OID had no entry before init.
  // Init must also return normally when called twice.
  EXPECT_EXIT(
      {
        ktAsnAny any;
        any.SelectByOid(ktAsnOid(1, 2, 840, 113549, 1, 1, 1));
        bool before = any.Entry() == nullptr;
        zaric::asn1_modules_init();
        zaric::asn1_modules_init();
        exit(before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
