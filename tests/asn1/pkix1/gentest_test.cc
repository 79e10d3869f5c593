// The generator's shapes and settings that the certificate modules leave
// unused, on the test-only module gentest.desc: a CHOICE that fails to
// encode when empty, the second message family, an EXPLICIT ANY, EXPLICIT
// CHOICE members and alternatives, a SET OF CHOICE values, an ENUMERATED
// member, a member whose name is also a local of the generated code, a list
// that keeps its elements' encodings and has no Prepend, a list narrowed
// to some of its element's identifiers, and a message of its own for the
// end check in front of a SEQUENCE's first member.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/pkix1/gentest.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::EncodeGrow;
using asn_test::Hex;
using asn_test::Tlv;
using asn_test::ToHex;

const std::string kKindInt = "06 0A 2B 06 01 04 01 83 B2 03 07 01";    // registered: INTEGER
const std::string kKindOther = "06 0A 2B 06 01 04 01 83 B2 03 07 02";  // not registered
const std::string kName = Tlv(0x30, Tlv(0x31, Tlv(0x30, "06 03 55 04 03 16 01 78")));

std::string Record(const std::string &kind, const std::string &rest) {
  return Tlv(0x30, "0A 01 01" + kind + rest);
}

class GenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zaric::asn1_modules_init();
    InitAny_gentest();
  }
};

template <typename T>
constexpr bool kHasPrepend = requires(T list) {
  list.Prepend();
};
static_assert(!kHasPrepend<ktASN_GtKept>, "list_prepend no leaves the lists without Prepend");
static_assert(kHasPrepend<ktASN_RDNSequence>);

TEST_F(GenTest, FullRecordRoundTrips) {
  const std::string der = Record(kKindInt, "A0 03 02 01 05" + Tlv(0xA1, Tlv(0xA1, kName)) +
                                               "A2 06 16 01 62 80 01 05" + "02 01 03");
  ktASN_GtRecord record;
  ASSERT_EQ(DecodeHex(record, der), 0);
  EXPECT_EQ(record.status.GetValue(), ktASN_GtStatus::bad);
  EXPECT_EQ(record.status.IsA("ktAsnEnum"), &record.status);
  ASSERT_NE(record.body.Value(), nullptr);
  EXPECT_STREQ(record.body.Value()->TypeName(), "ktAsnInt");
  ASSERT_NE(record.pick, nullptr);
  EXPECT_EQ(record.pick->choiceId, 1);
  ASSERT_NE(record.pick->names, nullptr);
  EXPECT_EQ(record.pick->names->count, 1);
  ASSERT_NE(record.picks, nullptr);
  EXPECT_EQ(record.picks->count, 2);
  ASSERT_NE(record.count, nullptr);
  EXPECT_EQ(record.count->GetValue(), 3);
  EXPECT_EQ(EncodeGrow(record, 1), ToHex(Hex(der)));

  // Under an identifier without an entry the ANY keeps the raw element.
  ktASN_GtRecord raw;
  ASSERT_EQ(DecodeHex(raw, Record(kKindOther, "A0 03 02 01 05")), 0);
  EXPECT_STREQ(raw.body.Value()->TypeName(), "ktAsnRawAny");
  EXPECT_EQ(EncodeGrow(raw, 1), ToHex(Hex(Record(kKindOther, "A0 03 02 01 05"))));

  // Indefinite wrappers are read and written back definite.
  ktASN_GtRecord indefinite;
  ASSERT_EQ(DecodeHex(indefinite, "30 80 0A 01 01" + kKindInt +
                                      "A0 80 02 01 05 00 00 A1 80 16 01 62 00 00 00 00"),
            0);
  EXPECT_EQ(EncodeGrow(indefinite, 1),
            ToHex(Hex(Record(kKindInt, "A0 03 02 01 05 A1 03 16 01 62"))));
}

TEST_F(GenTest, SetOfChoiceSortedOnlyWhenAsked) {
  ktASN_GtPicks picks;
  ktASN_GtPick *number = picks.Append();
  number->choiceId = 0;
  number->value = new ktAsnInt(5);
  ktASN_GtPick *word = picks.Append();
  word->choiceId = 2;
  auto *text = new ktAsnIA5String;
  text->SetCStr("b");
  word->value = text;
  EXPECT_EQ(EncodeGrow(picks, 1), "31 06 16 01 62 80 01 05");
  EXPECT_EQ(EncodeGrow(picks, 0), "31 06 80 01 05 16 01 62");

  // A list narrowed to some of its element's identifiers refuses the others.
  ktASN_GtWords words;
  ASSERT_EQ(DecodeHex(words, "30 03 16 01 61"), 0);
  EXPECT_EQ(words.first->elmt->choiceId, 2);
  ktASN_GtWords refused;
  DebugCapture debug(true);
  EXPECT_EQ(DecodeHex(refused, "30 03 80 01 05"), -1);
  EXPECT_NE(debug.text().find("ktASN_GtWords::BDecContent Unexpected Tag"), std::string::npos);
}

// With empty_choice -1 an empty CHOICE fails to encode, alone or as a member;
// the messages of ANY members are worded as the second family has them.
TEST_F(GenTest, FailuresAndTheirMessages) {
  struct Row {
    const char *name;
    std::string input;  // decoded into a ktASN_GtRecord; "" builds one instead
    const char *message;
  } rows[] = {
      {"ANY value cut short", Record(kKindInt, "A0 03 02 02 05"),
       "ktASN_GtRecord::BDecContent: attempt to decoded  body failed"},
      {"EXPLICIT alternative longer than its wrapper",
       Record(kKindInt, "A0 03 02 01 05" + Tlv(0xA1, "A1 01 30 00")),
       "ktASN_GtPick::BDecContent ERROR - Length discrepancy on sequence."},
      {"EXPLICIT alternative holding a SET", Record(kKindInt, "A0 03 02 01 05 A1 04 A1 02 31 00"),
       "ktASN_GtPick::BDecContent: Unexpected Tag offset ="},
      {"CHOICE member with a foreign tag", Record(kKindInt, "A0 03 02 01 05 A1 03 02 01 00"),
       "ktASN_GtRecord::BDecContent Unexpected Tag offset ="},
      {"list element of no alternative", Record(kKindInt, "A0 03 02 01 05 A2 03 02 01 00"),
       "ktASN_GtPicks::BDecContent Unexpected Tag"},
      // Only optional members follow the body, and 05 matches none of them:
      // the identifier must not be taken for end-of-contents, whether the
      // 00 00 follows it directly or after its own length.
      {"indefinite SEQUENCE, stray identifier before 00 00",
       "30 80 0A 01 01" + kKindInt + "A0 03 02 01 05 05 00 00",
       "ktASN_GtRecord::BDecContent: attempt to decoded Eoc failed"},
      {"indefinite SEQUENCE, stray element before 00 00",
       "30 80 0A 01 01" + kKindInt + "A0 03 02 01 05 05 00 00 00",
       "ktASN_GtRecord::BDecContent: attempt to decoded Eoc failed"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktASN_GtRecord record;
    DebugCapture debug(true);
    EXPECT_EQ(DecodeHex(record, row.input), -1);
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
  }

  ktASN_GtPick empty;
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(empty, 1), "FAIL");
    EXPECT_NE(debug.text().find("ktASN_GtPick::BEnc: attempt to encoded Content failed"),
              std::string::npos);
  }
  ktASN_GtRecord record;
  ASSERT_EQ(DecodeHex(record, Record(kKindInt, "A0 03 02 01 05")), 0);
  record.pick = new ktASN_GtPick;
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(record, 1), "FAIL");
    EXPECT_NE(
        debug.text().find("ktASN_GtRecord::BEncContent: attempt to encoded pick Content failed"),
        std::string::npos);
  }
  delete record.pick;
  record.pick = nullptr;
  record.body.SetValue(nullptr);
  {
    DebugCapture debug(true);
    EXPECT_EQ(EncodeGrow(record, 1), "FAIL");
    EXPECT_NE(debug.text().find("ktASN_GtRecord::BEncContent: attempt to encoded body  failed"),
              std::string::npos);
  }
}

// The encoding-keeping list stores each element's octets as read (the
// end-of-contents octets of an indefinite element included); elements added
// otherwise keep none.
TEST_F(GenTest, KeptEncodings) {
  const std::string first = Record(kKindInt, "A0 03 02 01 05");
  const std::string second = "30 80 0A 01 00" + kKindOther + "A0 03 02 01 07 00 00";
  ktASN_GtKept list;
  ASSERT_EQ(DecodeHex(list, Tlv(0x30, first + second)), 0);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(ToHex(list.first->encoding, static_cast<size_t>(list.first->encodingLen)),
            ToHex(Hex(first)));
  EXPECT_EQ(ToHex(list.last->encoding, static_cast<size_t>(list.last->encodingLen)),
            ToHex(Hex(second)));
  ASSERT_NE(list.Append(), nullptr);
  EXPECT_EQ(list.last->encoding, nullptr);
  list.RemoveCurrent();

  ktASN_GtKept copy;
  copy = list;
  ASSERT_EQ(copy.count, 2);
  EXPECT_EQ(copy.first->encoding, nullptr);
  EXPECT_EQ(EncodeGrow(copy, 1), EncodeGrow(list, 1));
  list.curr = list.first;
  list.RemoveCurrent();
  EXPECT_EQ(list.count, 1);
}

// A SEQUENCE of optional members only, in the indefinite form: a bad second
// end-of-contents octet in front of the first member has its own message,
// without an offset; after a member it keeps the tag-failed one.
TEST_F(GenTest, EndOfContentsBeforeFirstMember) {
  struct Row {
    const char *name;
    const char *input;
    const char *message;  // nullptr: decodes
  } rows[] = {
      {"empty, definite", "30 00", nullptr},
      {"empty, indefinite", "30 80 00 00", nullptr},
      {"bad second octet first", "30 80 00 01",
       "ktASN_GtBoth::BDecContent: attempt to decoded second Eoc failed"},
      {"bad second octet after a member", "30 80 80 01 05 00 01",
       "ktASN_GtBoth::BDecContent: attempt to decoded tag failed offset = "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktASN_GtBoth both;
    DebugCapture debug(true);
    if (row.message == nullptr) {
      EXPECT_EQ(DecodeHex(both, row.input), 0) << debug.text();
      EXPECT_EQ(both.left, nullptr);
      EXPECT_EQ(both.right, nullptr);
      continue;
    }
    EXPECT_EQ(DecodeHex(both, row.input), -1);
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    if (std::string(row.message).find("offset") == std::string::npos) {
      EXPECT_EQ(debug.text().find("offset"), std::string::npos) << debug.text();
    }
  }
}

}  // namespace
