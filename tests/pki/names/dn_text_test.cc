// The plain functions on DN text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pki/names/dn.h"
#include "tests/pki/names/names_test_util.h"

namespace {

using asn_test::DebugCapture;

using DnFunctionsTest = names_test::NamesTest;

// One case for a function that writes DN text into a caller's buffer. size is the length handed
// over, result the expected return (0 or -1), out the text expected on success, and message a
// piece of the debug log expected on failure.
struct OutRow {
  const char *name;
  const char *dn;
  const char *rdn;  // ktDN_add_CN only
  int size;
  int result;
  const char *out;      // on success
  const char *message;  // in the debug log on failure, or NULL
};

// RunOutRow runs one row through |fn| into a guarded buffer: nothing may be
// written past |size|.
template <typename Fn>
void RunOutRow(const OutRow &row, Fn fn) {
  SCOPED_TRACE(row.name);
  DebugCapture debug(true);
  char buf[80];
  // Every byte starts as '@', so a write past the allowed length shows up at buf[size]. In the
  // exact-fit RemoveCN row, "O=b" and its terminator fill buf[0..3], and buf[4] must still be '@'.
  memset(buf, '@', sizeof(buf));
  EXPECT_EQ(fn(row, buf), row.result);
  // Only a success promises output, so the buffer is not checked after a failure.
  if (row.result == 0) {
    EXPECT_STREQ(buf, row.out);
  }
  // Negative sizes and sizes past the 80-byte buffer have no guard byte to look at, so a size of
  // -1 checks only the result.
  if (row.size >= 0 && row.size < static_cast<int>(sizeof(buf))) {
    EXPECT_EQ(buf[row.size], '@');
  }
  // A NULL message leaves the log unchecked, as in the NULL-input and size-0 rows.
  if (row.message != nullptr) {
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
  }
}

TEST_F(DnFunctionsTest, RemoveCN) {
  // "O=b" is three characters, so size 4 fits it with its terminator and size 3 fails. The spaced
  // DN with no leading CN is still copied, with upper-case types and no spaces.
  const OutRow rows[] = {
      {"CN removed", "CN=a,O=b", nullptr, 64, 0, "O=b", nullptr},
      {"exact fit with terminator", "CN=a,O=b", nullptr, 4, 0, "O=b", nullptr},
      {"no room for the terminator", "CN=a,O=b", nullptr, 3, -1, nullptr,
       "ktDN_remove_CN: new_dn  len is too short"},
      {"no CN first: normalised copy", "ou = x , o = b", nullptr, 64, 0, "OU=x,O=b", nullptr},
      {"nothing left", "CN=a", nullptr, 64, -1, nullptr, "ktDN_remove_CN: no dn after remove cn"},
      {"empty DN", "", nullptr, 64, -1, nullptr, "ktDN_remove_CN: dn_s is not dn"},
      {"not a DN", "XX=a", nullptr, 64, -1, nullptr, "ktDN_remove_CN: dn_s is not dn"},
      {"NULL text", nullptr, nullptr, 64, -1, nullptr, nullptr},
      {"size 0", "CN=a,O=b", nullptr, 0, -1, nullptr, nullptr},
  };
  for (const OutRow &row : rows) {
    RunOutRow(row, [](const OutRow &r, char *buf) { return ktDN_remove_CN(r.dn, buf, r.size); });
  }
  // A valid DN with no output buffer also gives -1.
  EXPECT_EQ(ktDN_remove_CN("CN=a,O=b", nullptr, 64), -1);
}

TEST_F(DnFunctionsTest, AddCN) {
  // The result puts the CN first and normalises both inputs. "CN=a,O=b" is eight characters, so 9
  // is an exact fit and 8 is one short.
  const OutRow rows[] = {
      {"CN added", "O=b", "cn=a", 64, 0, "CN=a,O=b", nullptr},
      {"both normalised", "o = b , c = US", " cn = a ", 64, 0, "CN=a,O=b,C=US", nullptr},
      {"exact fit with terminator", "O=b", "cn=a", 9, 0, "CN=a,O=b", nullptr},
      {"no room for the terminator", "O=b", "cn=a", 8, -1, nullptr,
       "ktDN_add_CN: new_dn len is too short"},
      {"DN empty", "", "cn=a", 64, -1, nullptr, "ktDN_add_CN: dn is illegal"},
      {"DN not valid", "XX=1", "cn=a", 64, -1, nullptr, "ktDN_add_CN: dn is illegal"},
      {"RDN not valid", "O=b", "xx=a", 64, -1, nullptr, "ktDN_add_CN: new dn is illegal"},
      {"NULL RDN", "O=b", nullptr, 64, -1, nullptr, nullptr},
      {"NULL DN", nullptr, "cn=a", 64, -1, nullptr, nullptr},
      {"negative size", "O=b", "cn=a", -1, -1, nullptr, nullptr},
  };
  for (const OutRow &row : rows) {
    RunOutRow(row,
              [](const OutRow &r, char *buf) { return ktDN_add_CN(r.dn, r.rdn, buf, r.size); });
  }
}

TEST_F(DnFunctionsTest, LegalCompareAndCN) {
  // legal_a is what ktDN_IsLegalDN says of a, and same is what ktDN_cmp_strings says of the pair.
  // Two empty texts compare the same though neither is legal, while two identical illegal texts do
  // not.
  struct Row {
    const char *a;
    const char *b;
    int legal_a;
    int same;
  } rows[] = {
      {"CN=a,O=b", "cn = A , o = B", 1, 1},
      {"CN=a,O=b", "CN=a", 1, 0},
      {"", "", 0, 1},
      {"XX=a", "XX=a", 0, 0},
      {nullptr, "CN=a", 0, 0},
      {"CN=a", nullptr, 1, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.a != nullptr ? row.a : "NULL") + " / " +
                 (row.b != nullptr ? row.b : "NULL"));
    EXPECT_EQ(ktDN_IsLegalDN(row.a), row.legal_a);
    EXPECT_EQ(ktDN_cmp_strings(row.a, row.b), row.same);
  }
  char buf[16];
  // The CN is found even when it is not the first RDN. A 3-byte buffer cannot hold "abc" and its
  // terminator, and a DN without a CN gives -1.
  EXPECT_EQ(ktDN_CN_from_string("O=x,CN=root", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "root");
  EXPECT_EQ(ktDN_CN_from_string("CN=abc", buf, 3), -1);
  EXPECT_EQ(ktDN_CN_from_string("O=x", buf, sizeof(buf)), -1);
  EXPECT_EQ(ktDN_CN_from_string(nullptr, buf, sizeof(buf)), -1);
}

// The answers of ktDN_IsLegalDN are kept for the texts asked last: texts
// of one length, texts that begin alike and more texts than are kept, asked
// again in other orders, keep their own answers.
TEST_F(DnFunctionsTest, LegalAnswersAskedAgain) {
  const struct {
    const char *name;
    const char *text;
    int legal;
  } kTexts[] = {
      {"legal", "CN=a,O=b", 1},
      {"same length, unknown attribute", "XX=a,O=b", 0},
      {"a prefix of the first", "CN=a", 1},
      {"the first and an unknown part", "CN=a,O=b,XX=c", 0},
      {"spaced", "cn = a , o = b", 1},
      {"empty", "", 0},
      {"no value", "CN=", 0},
      {"three parts", "CN=c,O=d,C=DE", 1},
      {"unknown alone", "XX=a", 0},
      {"other legal", "O=zaric", 1},
      {"no equals sign", "zaric", 0},
      {"long legal", "CN=a rather longer name,OU=unit,O=an organisation,C=DE", 1},
  };
  const size_t n = sizeof kTexts / sizeof kTexts[0];
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < n; ++k) {
      // In order, backwards, and every fifth.
      size_t i = round == 0 ? k : round == 1 ? n - 1 - k : (k * 5) % n;
      SCOPED_TRACE(std::string(kTexts[i].name) + ", round " + std::to_string(round));
      // Asking twice in a row checks that the second answer, given from what the first call kept,
      // matches the first.
      EXPECT_EQ(ktDN_IsLegalDN(kTexts[i].text), kTexts[i].legal);
      EXPECT_EQ(ktDN_IsLegalDN(kTexts[i].text), kTexts[i].legal);
    }
  }
}

}  // namespace
