/*
 * Unit tests for the OID and request objects: comparison with clamped differences and containment
 * codes, parsing and printing at their length limits, the wire form and its bounds, sorted
 * insertion into a request, getter defaults on null, copying result objects, and tables whose
 * elements follow their column types. The helpers Of and Text build an OID from components and
 * print one to a std::string, freeing the library's buffer.
 */
#include "protocols/hesk/hesk_objects.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sdk/zaric_errno.h"
#include "tests/protocols/hesk/hesk_test_util.h"
#include "tests/sdk/oxa/oxa_test_util.h"

namespace {

using hesk_test::OidPtr;
using hesk_test::ParseOid;

// The creation result is only checked with EXPECT, so a failed create yields an OidPtr that holds
// null and the test goes on.
OidPtr Of(std::vector<int32_t> parts) {
  Oid *oid = nullptr;
  EXPECT_EQ(oid_create(&oid, parts.data(), static_cast<int>(parts.size())), 0);
  return OidPtr(oid);
}

// A null result from oid_to_string is mapped to "<null>" so comparisons still work; free is called
// on null too.
std::string Text(const Oid *oid) {
  char *t = oid_to_string(oid);
  std::string s = t != nullptr ? t : "<null>";
  free(t);
  return s;
}

TEST(OidCompare, DifferenceAndContainment) {
  const struct {
    const char *name;
    std::vector<int32_t> left, right;
    int diff, containment;
  } kRows[] = {
      {"left is a prefix", {1, 2}, {1, 2, 3}, -3, 2},
      {"right is a prefix", {1, 2, 3}, {1, 2}, 3, 1},
      {"equal", {1, 2}, {1, 2}, 0, 3},
      {"first difference decides", {1, 3}, {1, 2, 9}, 1, 0},
      // 32-bit wrapping would sort these the wrong way round.
      {"components 2^31 apart", {INT_MAX}, {-1}, INT_MAX, 0},
      {"far below", {INT_MIN}, {1}, INT_MIN, 0},
      {"negating INT_MIN", {7}, {7, INT_MIN}, INT_MAX, 2},
  };
  // The expected diff is the first differing component's difference clamped to int, e.g. INT_MAX
  // minus -1 is 2^31, which becomes INT_MAX. For a strict prefix it is the longer side's next
  // component, negated when that side is right, so 3 becomes -3 and INT_MIN becomes INT_MAX.
  // Containment is 2 when left is a prefix, 1 when right is, 3 when equal, and 0 otherwise.
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    OidPtr l = Of(row.left), r = Of(row.right);
    // Both outputs start at 99, so a call that never writes them fails the checks.
    int diff = 99, containment = 99;
    ASSERT_EQ(oid_compare_e(l.get(), r.get(), &diff, &containment), 0);
    EXPECT_EQ(diff, row.diff);
    EXPECT_EQ(containment, row.containment);
  }
  int d, c;
  OidPtr o = Of({1});
  // A null operand fails with -1 and sets the SDK errno to the bad-argument code.
  EXPECT_EQ(oid_compare_e(o.get(), nullptr, &d, &c), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

TEST(OidText, ParsesAndPrints) {
  const struct {
    const char *text;
    bool ok;
    bool message;  // refused with the conversion message
  } kRows[] = {
      {"1.3.6.1", true, false},      {"0", true, false},
      {"1.2147483647", true, false}, {"", false, true},
      {".1", false, true},           {"1..2", false, true},
      {"1.", false, true},           {"1.3.6.1.", false, true},
      {"1.a", false, true},          {"1.2147483648", false, true},  // ten digits, above the range
      {"1.9999999999", false, true}, {"1.12345678901", false, false},  // eleven digits: silent
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.text);
    oxa_test::DebugLines lines;
    Oid *oid = nullptr;
    // Every refused text gives -1; only the eleven-digit row fails without logging the conversion
    // message.
    EXPECT_EQ(oid_create_from_string(&oid, row.text), row.ok ? 0 : -1);
    if (row.ok) {
      EXPECT_EQ(Text(oid), row.text);
      oid_destroy(oid);
    } else {
      EXPECT_EQ(lines.Has("oid_create_from_string: Fail to convert string to Oid"), row.message);
    }
  }
  EXPECT_EQ(ParseOid("1.3.6.1")->count, 4);
  EXPECT_EQ(Text(Of({}).get()), "");
  // Each "-2147483648" is 11 characters plus a dot, so 5461 of them print as 5461 * 12 - 1 = 65531
  // characters.
  EXPECT_EQ(Text(Of(std::vector<int32_t>(5461, -2147483647 - 1)).get()).size(), 5461u * 12 - 1);
  // One more component, even of short ones, makes printing return null.
  EXPECT_EQ(oid_to_string(Of(std::vector<int32_t>(5462, 1)).get()), nullptr);

  // array and count start as non-null and non-zero so the test sees both overwritten for an empty
  // OID.
  int32_t *array = reinterpret_cast<int32_t *>(1);
  int count = 5;
  ASSERT_EQ(oid_to_array(Of({}).get(), &array, &count), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(OidWire, RoundTripAndBounds) {
  hesk_test::Out out;
  ASSERT_EQ(oid_serialize(&out.dg, ParseOid("1.3.6").get()), 0);
  // The count comes first, then each component, each as four big-endian bytes: 3, then 1, 3, 6.
  EXPECT_EQ(out.hex(), "00000003000000010000000300000006");

  hesk_test::In in{out.hex()};
  Oid *back = nullptr;
  ASSERT_EQ(oid_deserialize(&in.dg, &back), 0);
  EXPECT_EQ(Text(back), "1.3.6");
  oid_destroy(back);

  const char *kBad[] = {
      "00000003000000010000000300",  // shorter than its count
      "7fffffff00000001",            // a count far beyond the payload
      "00010001",                    // 65537 components: over the limit
  };
  for (const char *hex : kBad) {
    SCOPED_TRACE(hex);
    hesk_test::In bad{std::string(hex)};
    Oid *oid = nullptr;
    // Every malformed input must fail and leave the output pointer null.
    EXPECT_EQ(oid_deserialize(&bad.dg, &oid), -1);
    EXPECT_EQ(oid, nullptr);
  }
}

std::vector<std::string> RequestOids(HeskRequest *request) {
  std::vector<std::string> out;
  HeskIter *iter = hesk_request_iter_create(request);
  // The loop stops at the first null from the iterator; the iterator itself is released with plain
  // free.
  while (Oid *oid = hesk_request_iter_next(iter)) {
    out.push_back(Text(oid));
  }
  free(iter);
  return out;
}

TEST(HeskRequest, SortedInsertRefusesDuplicatesAndPrefixes) {
  const struct {
    const char *name;
    std::vector<const char *> add;
    std::vector<std::string> kept;
  } kRows[] = {
      {"ascending order", {"1.3", "1.2", "1.4"}, {"1.2", "1.3", "1.4"}},
      {"prefix after its extension", {"1.2.3", "1.2"}, {"1.2.3"}},
      {"extension after its prefix", {"1.2", "1.2.3"}, {"1.2"}},
      {"extension in the middle", {"1.1", "1.3", "1.2", "1.2.5"}, {"1.1", "1.2", "1.3"}},
      {"duplicate", {"1.2", "1.2"}, {"1.2"}},
      {"front before a longer one", {"1.2.3", "1.1"}, {"1.1", "1.2.3"}},
      // Components 2^31 apart keep their order and stay distinct.
      {"far apart", {"2147483647", "1", "0"}, {"0", "1", "2147483647"}},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    HeskRequest *request = nullptr;
    ASSERT_EQ(hesk_request_create(&request), 0);
    for (const char *text : row.add) {
      // The add result is ignored; the rows show that a refused OID leaves the request unchanged.
      // Of two OIDs where one is a prefix of the other, the one added first stays.
      hesk_request_add(request, ParseOid(text).get());
    }
    EXPECT_EQ(RequestOids(request), row.kept);
    EXPECT_EQ(hesk_request_get_num_of_oids(request), static_cast<int>(row.kept.size()));
    hesk_request_destroy(request);
  }
}

TEST(HeskRequest, DefaultsValuesAndNullGetters) {
  HeskRequest *request = nullptr;
  ASSERT_EQ(hesk_request_create(&request), 0);
  EXPECT_EQ(hesk_request_get_scope(request), HeskScope_GetAll);
  EXPECT_EQ(hesk_request_get_reply_mode(request), 0);
  EXPECT_EQ(hesk_request_get_size_limit(request), 500);

  zaric_value_t *value = zaric_value_create();
  ASSERT_EQ(zaric_value_set(value, ZARIC_VT_STRING, reinterpret_cast<intptr_t>("v"), 0), 0);
  ASSERT_EQ(hesk_request_add_e(request, ParseOid("1.5").get(), nullptr, value, 2), 0);
  zaric_value_free(value);  // the request keeps its own copy
  int opaque_word = 0;
  EXPECT_EQ(hesk_request_add_e(request, ParseOid("1.6").get(), &opaque_word, nullptr, 2), -1);

  HeskIter *iter = hesk_request_iter_create(request);
  // opaque is preset to non-null so the test shows the iterator writing back the stored null.
  void *opaque = &opaque_word;
  zaric_value_t *got = nullptr;
  ASSERT_NE(hesk_request_iter_next_opq_for_set(iter, &opaque, &got), nullptr);
  EXPECT_EQ(opaque, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->datum.text, "v");
  // Past the last entry the iterator returns null and also clears the value output.
  EXPECT_EQ(hesk_request_iter_next_opq_for_set(iter, &opaque, &got), nullptr);
  EXPECT_EQ(got, nullptr);
  free(iter);
  hesk_request_destroy(request);

  // Each getter returns its own fixed value for a null request or reply, and the count getter
  // leaves the bad-argument errno.
  EXPECT_EQ(hesk_request_get_scope(nullptr), 3);
  EXPECT_EQ(hesk_request_get_reply_mode(nullptr), 2);
  EXPECT_EQ(hesk_request_get_size_limit(nullptr), 0);
  EXPECT_EQ(hesk_request_get_num_of_oids(nullptr), 0);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(hesk_reply_get_error(nullptr), -2);
  EXPECT_EQ(hesk_reply_get_last_reply_mark(nullptr), 2);
  EXPECT_EQ(oid_reply_get_error(nullptr), -2);
  EXPECT_EQ(hesk_table_get_last_reply_mark(nullptr), 2);
}

TEST(OidRep, StoresCopiesAndAcceptedTypesOnly) {
  OidPtr oid = ParseOid("1.2");
  zaric_value_t *value = zaric_value_create();
  ASSERT_EQ(zaric_value_set(value, ZARIC_VT_I32BIT, 5, 0), 0);
  OidRep *rep = nullptr;
  ASSERT_EQ(oid_reply_create_with_all(&rep, oid.get(), value, OidErr_NotFound), 0);
  // The result holds a different Oid object, so resetting the caller's one below leaves it
  // readable.
  EXPECT_NE(oid_reply_get_oid(rep), oid.get());
  oid.reset();  // the result holds its own copy
  EXPECT_EQ(Text(oid_reply_get_oid(rep)), "1.2");

  ASSERT_EQ(zaric_value_set(value, 7, 1, 0), 0);  // a 32-bit code not accepted
  oxa_test::DebugLines lines;
  // The refused type is logged with its code, and the test then expects no stored value.
  EXPECT_EQ(oid_reply_set_zaric_value(rep, value), -1);
  EXPECT_TRUE(lines.Has("oid_reply_set_zaric_value: not supported value type (7)"));
  EXPECT_EQ(oid_reply_get_zaric_value(rep), nullptr);
  zaric_value_free(value);

  OidRep *dup = nullptr;
  ASSERT_EQ(oid_reply_duplicate(&dup, rep), 0);
  Oid *got_oid = nullptr;
  int error = 0;
  // A null value output is allowed, and only the OID and error are read.
  ASSERT_EQ(oid_reply_get_all(dup, &got_oid, nullptr, &error), 0);
  EXPECT_EQ(Text(got_oid), "1.2");
  EXPECT_EQ(error, OidErr_NotFound);
  oid_reply_destroy(dup);
  oid_reply_destroy(rep);
}

TEST(ZaricTable, ElementsFollowTheirColumnTypes) {
  const int32_t kTypes[] = {17, 29, 17};
  ZaricTable *table = ZaricTable_create(3, kTypes, nullptr);
  ASSERT_NE(table, nullptr);
  int slot[5];
  EXPECT_EQ(ZaricTable_add_element(table, &slot[0], 17), 0);
  EXPECT_EQ(ZaricTable_add_element(table, &slot[1], 29), 0);
  EXPECT_EQ(ZaricTable_add_element(table, &slot[2], 17), 0);
  EXPECT_EQ(ZaricTable_add_element(table, &slot[3], 17), 0);
  // The fourth element wraps into a second row, so two rows exist after four elements on three
  // columns.
  EXPECT_EQ(table->nrows, 2);
  // The fifth element falls in column 2, whose type 29 does not match 17.
  EXPECT_EQ(ZaricTable_add_element(table, &slot[4], 17), -1);  // second column
  ZaricTable_destroy(table);
  EXPECT_EQ(ZaricTable_create(0, kTypes, nullptr), nullptr);

  HeskTableModify *modify = nullptr;
  ASSERT_EQ(hesk_table_create(3, kTypes, &modify), 0);
  EXPECT_EQ(modify->error, -2);
  // For three columns the expected header size works out to 12 + 16 = 28.
  EXPECT_EQ(modify->header_size, 3 * 4 + 4 * 4);
  OidRep *rep = nullptr;
  zaric_value_t *value = zaric_value_create();
  ASSERT_EQ(zaric_value_set(value, ZARIC_VT_STRING, reinterpret_cast<intptr_t>("x"), 0), 0);
  ASSERT_EQ(oid_reply_create_with_all(&rep, ParseOid("1.1").get(), value, 0), 0);
  EXPECT_EQ(hesk_table_add_oid_reply(modify, rep), 0);   // a copy goes in
  // The same result added again lands in column 2, whose type is 29, so it is refused with -1.
  EXPECT_EQ(hesk_table_add_oid_reply(modify, rep), -1);  // column 2 wants 29
  oid_reply_destroy(rep);
  zaric_value_free(value);
  hesk_table_destroy(modify);
  // Zero columns are refused here too, as ZaricTable_create did above.
  EXPECT_EQ(hesk_table_create(0, kTypes, &modify), -1);
}

}  // namespace
