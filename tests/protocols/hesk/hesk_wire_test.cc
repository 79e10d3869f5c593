#include <sys/resource.h>

#include <string>

#include "gtest/gtest.h"
#include "protocols/hesk/hesk_protocol.h"
#include "tests/protocols/hesk/hesk_test_util.h"
#include "tests/support/in_child.h"

namespace {

Oid *MakeOid(const char *text) {
  Oid *oid = nullptr;
  EXPECT_EQ(oid_create_from_string(&oid, text), 0) << text;
  return oid;
}

// WriteRequest writes |request| as the client does: its identifier, then
// the request.
std::string WriteRequest(int id, const HeskRequest *request) {
  hesk_test::Out out(1024);
  EXPECT_EQ(dg_printf(&out.dg, "d", id), 0);
  EXPECT_EQ(hesk_request_serialize(&out.dg, request), 0);
  return out.hex();
}

// ReadRequest decodes a request payload as the server does.
HeskRequest *ReadRequest(const std::string &hex) {
  hesk_test::In in{hex};
  uint32_t id = 0;
  EXPECT_EQ(dg_scanf(&in.dg, "d", &id), 0);
  HeskRequest *request = nullptr;
  EXPECT_EQ(hesk_request_create(&request), 0);
  if (hesk_request_deserialize(&in.dg, request) != 0) {
    hesk_request_destroy(request);
    return nullptr;
  }
  return request;
}

constexpr char kGetRequest[] =
    "00000007"  // identifier
    "00000000"
    "00000002"
    "00000001"
    "000001f4"  // 0, two OIDs, scope 1, limit 500
    "00000004"
    "00000001"
    "00000003"
    "00000006"
    "00000001"  // 1.3.6.1
    "00000003"
    "00000001"
    "00000003"
    "00000007"  // 1.3.7
    "00000000"
    "00000000"
    "00000000"
    "00000000"  // extension words
    "00000000"
    "00000000";  // no texts

constexpr char kSetRequest[] =
    "00000002"
    "00000000"
    "00000001"
    "00000004"
    "000001f4"  // one OID, scope 4
    "00000002"
    "00000001"
    "00000002"  // 1.2
    "0000001a"
    "1234"  // ui16 0x1234
    "00000005"
    "00000000"
    "00000000"
    "00000000"
    "00000003"
    "6d7300"  // "ms"
    "00000000";

// Requests travel with their OIDs in the request's order, and a set request
// carries each OID's value; the decoder gives back what was written.
TEST(HeskRequestWire, GoldenBytesBothWays) {
  HeskRequest *request = nullptr;
  ASSERT_EQ(hesk_request_create(&request), 0);
  Oid *late = MakeOid("1.3.7");
  Oid *early = MakeOid("1.3.6.1");
  ASSERT_EQ(hesk_request_add(request, late), 0);
  ASSERT_EQ(hesk_request_add(request, early), 0);
  ASSERT_EQ(hesk_request_set_scope(request, HeskScope_GetOne), 0);
  EXPECT_EQ(WriteRequest(7, request), kGetRequest);
  hesk_request_destroy(request);

  HeskRequest *set = nullptr;
  ASSERT_EQ(hesk_request_create(&set), 0);
  zaric_value_t *value = zaric_value_create();
  ASSERT_EQ(zaric_value_set(value, ZARIC_VT_UI16BIT, 0x1234, 0), 0);
  Oid *oid = MakeOid("1.2");
  ASSERT_EQ(hesk_request_add_e(set, oid, nullptr, value, 2), 0);
  set->scope = HeskScope_Set;
  set->ext_words[0] = 5;
  set->message_text = strdup("ms");
  EXPECT_EQ(WriteRequest(2, set), kSetRequest);
  hesk_request_destroy(set);

  HeskRequest *got = ReadRequest(kSetRequest);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->scope, HeskScope_Set);
  EXPECT_EQ(got->size_limit, 500);
  EXPECT_EQ(got->ext_words[0], 5);
  EXPECT_STREQ(got->message_text, "ms");
  EXPECT_EQ(got->peer_text, nullptr);  // an empty text is none
  HeskIter *iter = hesk_request_iter_create(got);
  zaric_value_t *read_value = nullptr;
  Oid *read_oid = hesk_request_iter_next_opq_for_set(iter, nullptr, &read_value);
  ASSERT_NE(read_oid, nullptr);
  int diff = 1;
  int contains = 0;
  ASSERT_EQ(oid_compare_e(read_oid, oid, &diff, &contains), 0);
  EXPECT_EQ(diff, 0);
  ASSERT_NE(read_value, nullptr);
  EXPECT_EQ(read_value->type, ZARIC_VT_UI16BIT);
  free(iter);
  hesk_request_destroy(got);
  oid_destroy(oid);
  zaric_value_free(value);
  oid_destroy(late);
  oid_destroy(early);
}

// An older client sends no second block: its request is accepted with no
// extension words or texts. A request cut inside its OIDs is refused.
TEST(HeskRequestWire, SecondBlockOptionalOidsNot) {
  std::string golden = kGetRequest;
  std::string old = golden.substr(0, golden.size() - 6 * 8);
  HeskRequest *got = ReadRequest(old);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(hesk_request_get_num_of_oids(got), 2);
  EXPECT_EQ(got->ext_words[0], 0);
  EXPECT_EQ(got->message_text, nullptr);
  hesk_request_destroy(got);

  EXPECT_EQ(ReadRequest(golden.substr(0, 8 * 8)), nullptr);
  // An OID count far beyond the payload stops at its end.
  EXPECT_EQ(ReadRequest("00000001"
                        "00000000"
                        "7fffffff"
                        "00000001"
                        "00000000"),
            nullptr);
}

// Replies accumulate into one ascending list; a repeated or nested OID and a
// value type a result does not hold are refused.
TEST(HeskReplyWire, MergesAscendingAndRefusesBadResults) {
  HeskReply *reply = nullptr;
  ASSERT_EQ(hesk_reply_create(&reply), 0);
  {
    hesk_test::In in{
        "00000001"
        "00000000"
        "00000002"
        "00000000"
        "00000000"
        "00000000"
        "00000002"
        "0a000001"
        "00000002"
        "00000001"
        "00000005"  // 1.5 = ip
        "00000000"
        "0000001a"
        "0007"
        "00000002"
        "00000001"
        "00000002"};  // 1.2 = 7
    in.dg.read_pos = 4;
    ASSERT_EQ(hesk_reply_deserialize(&in.dg, reply), 0);
  }
  EXPECT_EQ(hesk_reply_get_last_reply_mark(reply), LastReply_False);
  {
    hesk_test::In in{
        "00000001"
        "00000000"
        "00000001"
        "00000000"
        "00000001"
        "ffffffff"
        "00000000"
        "00000002"
        "00000001"
        "00000003"};  // 1.3
    in.dg.read_pos = 4;
    ASSERT_EQ(hesk_reply_deserialize(&in.dg, reply), 0);
  }
  EXPECT_EQ(hesk_reply_get_last_reply_mark(reply), LastReply_True);
  EXPECT_EQ(hesk_test::ReplyOids(reply), (std::vector<std::string>{"1.2", "1.3", "1.5"}));

  struct Row {
    const char *name;
    const char *results;
  } rows[] = {
      {"repeated OID",
       "00000000"
       "00000000"
       "00000002"
       "00000001"
       "00000002"},
      {"prefix of a present OID",
       "00000000"
       "00000000"
       "00000001"
       "00000001"},
      {"type 3 not held by results",
       "00000000"
       "00000003"
       "00000000"
       "00000000"
       "00000002"
       "00000001"
       "00000009"},
      {"OID cut short",
       "00000000"
       "00000000"
       "00000003"
       "00000001"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    hesk_test::In in{std::string("00000001"
                                 "00000000"
                                 "00000001"
                                 "00000000"
                                 "00000001") +
                     row.results};
    in.dg.read_pos = 4;
    EXPECT_EQ(hesk_reply_deserialize(&in.dg, reply), -1);
  }
  hesk_reply_destroy(reply);
}

HeskTableModify *ReadTable(const std::string &hex) {
  hesk_test::In in{hex};
  in.dg.read_pos = 4;
  HeskTableModify *table = nullptr;
  if (hesk_table_deserialize(&in.dg, &table) != 0) {
    return nullptr;
  }
  return table;
}

// A table reply of two columns decodes into a table whose elements follow
// their column types.
TEST(HeskTableWire, DecodesElementsByColumn) {
  HeskTableModify *table = ReadTable(
      "00000003"
      "00000000"
      "00000002"
      "00000000"
      "00000001"
      "00000009"
      "00000002"
      "00000002"
      "0000001a"
      "00000002"  // types: ui16, ip
      "00000000"
      "0000001a"
      "0001"
      "00000000"
      "00000002"
      "7f000001");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->further, 9);
  EXPECT_EQ(hesk_table_get_last_reply_mark(table), LastReply_True);
  EXPECT_EQ(lst_count(table->table->elements), 2);
  hesk_table_destroy(table);
}

// Refused table replies. The column count sizes the type array, so a
// refusal must come before any allocation of it: the child runs under an
// address-space limit that a 0x7FFFFFFF-entry array would break (plain build
// only: the sanitizers reserve address space of their own).
TEST(HeskTableWire, RefusesBadColumnsWithoutLargeAllocation) {
  struct Row {
    const char *name;
    const char *after_header;
  } rows[] = {
      {"element types do not follow columns",
       "00000002"
       "00000002"
       "00000002"
       "0000001a"
       "00000002"  // ui16, ip
       "00000000"
       "0000001a"
       "0001"
       "00000000"
       "0000001a"
       "0002"},  // ui16 in the ip column
      {"column count 0x7FFFFFFF",
       "00000000"
       "7fffffff"
       "7fffffff"
       "00000002"},
      {"type vector short",
       "00000000"
       "00000003"
       "00000002"
       "00000002"
       "00000002"
       "00000000"},
      {"no columns",
       "00000000"
       "00000000"
       "00000000"},
  };
  auto check = [&] {
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      // identifier, ignored word, then the element count or the rest
      std::string hex = std::string(
                            "00000001"
                            "00000000") +
                        (std::string(row.after_header).substr(0, 8)) +
                        "00000000"
                        "00000001"
                        "00000000" +
                        std::string(row.after_header).substr(8);
      EXPECT_EQ(ReadTable(hex), nullptr);
    }
  };
#if defined(ZARIC_SANITIZED) || defined(__SANITIZE_ADDRESS__)
  check();
#else
  zaric_test::InChild([&] {
    rlimit limit = {size_t{1} << 30, size_t{1} << 30};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    check();
  });
#endif
}

}  // namespace
