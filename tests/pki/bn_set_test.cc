// Big numbers in key sets: the exact "value" text, round trips, the
// 1024-byte limit, malformed values, and the debug printer.
#include "pki/keys/bn_set.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "platform/set/ktset.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

// A deleter so that Bn frees with BN_free. Bn owns each number a test makes or reads back.
struct BnFree {
  void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(const std::vector<uint8_t> &bytes) {
  // Bytes are most significant first, and an empty vector gives zero.
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// A key set node, freed at the end of the test.
class BnSetTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any test uses the sets.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
  // A fresh empty node for each test, which TearDown frees.
  void SetUp() override { set_ = ktobj_new(""); }
  void TearDown() override { ktobj_free(set_); }

  // Value is the "value" text stored under |name|.
  std::string Value(const char *name) { return ktobj_get(ktobj_getobj(set_, name, 0), "value"); }

  // PutValue stores |text| as the "value" of a child |name|, as a key file
  // read from disk would hold it.
  void PutValue(const char *name, const std::string &text) {
    KtSet *child = ktobj_new("");
    ktobj_put(child, "value", text.c_str());
    ktobj_putobj(set_, name, child);
  }

  KtSet *set_ = nullptr;
};

TEST_F(BnSetTest, ValueTextAndRoundTrips) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  std::string fe_text;
  // 2048 characters: two hex digits per byte for 1024 bytes, the largest size accepted.
  for (int i = 0; i < 1024; ++i) {
    fe_text += "fe";
  }
  // The text is lowercase hex, two digits per byte, most significant first, with leading zero
  // bytes dropped: 00 00 01 00 becomes 0100.
  const Row rows[] = {
      {"zero", {}, "00"},  // written as one byte, so that it reads back
      {"one byte", {0x7F}, "7f"},
      {"most significant byte first", {0x01, 0x02, 0xAB}, "0102ab"},
      {"leading zero bytes dropped", {0x00, 0x00, 0x01, 0x00}, "0100"},
      {"1024 bytes", std::vector<uint8_t>(1024, 0xFE), fe_text},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Bn number = FromBytes(row.bytes);
    ASSERT_EQ(qvBN_to_set(set_, "n", number.get()), 0);
    EXPECT_EQ(Value("n"), row.text);
    // Each read must give back the number written.
    Bn back(qvBN_from_set(set_, "n"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(BN_cmp(back.get(), number.get()), 0);
  }
  // The last write replaced the earlier ones: one child only.
  KtSet **children = ktobj_getobj_list(set_, "n");
  ASSERT_NE(children, nullptr);
  EXPECT_NE(children[0], nullptr);
  EXPECT_EQ(children[1], nullptr);
  free(children);
}

TEST_F(BnSetTest, RefusedValues) {
  // 1025 bytes, one over the limit: refused, and no child is left behind.
  Bn too_long = FromBytes(std::vector<uint8_t>(1025, 0x11));
  EXPECT_EQ(qvBN_to_set(set_, "n", too_long.get()), -1);
  EXPECT_EQ(ktobj_getobj(set_, "n", 0), nullptr);
  Bn one = FromBytes({1});
  EXPECT_EQ(qvBN_to_set(nullptr, "n", one.get()), -1);
  EXPECT_EQ(qvBN_to_set(set_, nullptr, one.get()), -1);
  EXPECT_EQ(qvBN_to_set(set_, "n", nullptr), -1);

  struct Row {
    const char *name;
    std::string text;
  };
  // Each text reads as no number. 2050 digits would be 1025 bytes.
  const Row rows[] = {
      {"empty", ""},
      {"odd digit count", "abc"},
      {"not hex", "0g"},
      {"blank inside", "01 2"},
      {"1025 bytes", std::string(2050, '1')},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    PutValue("bad", row.text);
    EXPECT_EQ(qvBN_from_set(set_, "bad"), nullptr);
  }
  // A missing child, a child without a value, and null arguments all read as null too.
  EXPECT_EQ(qvBN_from_set(set_, "missing"), nullptr);
  ktobj_putobj(set_, "novalue", ktobj_new(""));
  EXPECT_EQ(qvBN_from_set(set_, "novalue"), nullptr);
  EXPECT_EQ(qvBN_from_set(nullptr, "n"), nullptr);
  EXPECT_EQ(qvBN_from_set(set_, nullptr), nullptr);

  // Either case reads.
  PutValue("upper", "0A0b");
  // 0A0b reads as 0x0A0B, so hex digits are accepted in either case.
  Bn upper(qvBN_from_set(set_, "upper"));
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(BN_get_word(upper.get()), 0x0A0Bu);
}

// With debug off nothing is printed. With debug on, the line starts with the tag and a colon,
// followed by NULL, or the value in decimal and hex for up to 32 bits, or a hex dump for larger
// numbers, or a refusal past 1024 bytes.
TEST(BnHerror, Forms) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    bool null;
    std::string want;
  };
  std::vector<uint8_t> forty(40, 0x5A);
  const Row rows[] = {
      {"none", {}, true, "p: NULL"},
      {"small", {0x01, 0x2C}, false, "p: 300 (0x12c)"},
      {"32 bits", {0xFF, 0xFF, 0xFF, 0xFF}, false, "p: 4294967295 (0xffffffff)"},
      {"dumped", forty, false, "p:"},
      {"too long", std::vector<uint8_t>(1025, 1), false, "p: Number is too long to print"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Bn number = row.null ? nullptr : FromBytes(row.bytes);
    {
      asn_test::DebugCapture off(false);
      qvBN_Herror(number.get(), "p");
      EXPECT_EQ(off.text(), "");
    }
    asn_test::DebugCapture debug(true);
    qvBN_Herror(number.get(), "p");
    // find(...) == 0 means the output starts with the expected text.
    EXPECT_EQ(debug.text().find(row.want), 0u) << debug.text();
    if (row.bytes == forty) {
      // The dump shows the bytes as hex pairs separated by spaces.
      EXPECT_NE(debug.text().find("5a 5a"), std::string::npos) << debug.text();
    }
  }
}

}  // namespace
