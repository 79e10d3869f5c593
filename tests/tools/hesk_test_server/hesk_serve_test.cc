/*
 * Tests the hesk test server's answering logic in-process, with no socket. ServeTest::Run builds a
 * HeskRequest, hands it to hesk_tool::Respond with request id 7, and its callback copies each
 * outgoing datagram's type and bytes into sent_. Replies, Results and DecodeTables then parse
 * those copies back into readable "OID=error:type[:value]" strings or table summaries. Each Run
 * clears sent_, so the decoders only ever see the latest request's datagrams. The tests cover each
 * scope, sets, the size limit, the split modes' reply marks, table chunking and ParseOptions.
 */
#include "tools/hesk_test_server/hesk_serve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/hesk/hesk_protocol.h"

namespace {

using hesk_tool::Mode;

// The tests read cells under kTable as column.row: in the 3-row, 2-column server, column 1 holds
// strings "row-N" and column 2 the numbers 10, 20 and 30. The scalars under kScalars end at leaf
// .11.
constexpr const char *kTable = "1.3.6.1.4.1.5000.1";
constexpr const char *kScalars = "1.3.6.1.4.1.5000.2";

// Copies a datagram's type and payload so they outlive Respond's callback.
struct Sent {
  int type;
  std::vector<uint8_t> payload;
};

// ReadableDg describes a copy of |s|'s payload as a received datagram, read
// past its request identifier.
struct ReadableDg {
  // bytes is initialised before dg is pointed at its buffer, and dg keeps pointing into this
  // object's own bytes. Reading "d" consumes the request id, so deserializers start at the body.
  explicit ReadableDg(const Sent &s) : bytes(s.payload) {
    dg_set_header(&dg, nullptr, s.type, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(dg_scanf(&dg, "d", &id), 0);
  }
  std::vector<uint8_t> bytes;
  ZaricDatagram dg;
  uint32_t id = 0;
};

// Describe gives "OID=error:type" of a result, with the text of a string.
std::string Describe(const OidRep *rep) {
  // oid_to_string returns heap memory, freed once it has been copied into out. A missing value
  // shows as type -9. For example, cell .1.2 gives "…1.2=0:17:row-2" and cell .2.3 gives
  // "…2.3=0:29:30".
  char *oid = oid_to_string(rep->oid);
  std::string out = std::string(oid) + "=" + std::to_string(rep->error) + ":" +
                    std::to_string(rep->value != nullptr ? rep->value->type : -9);
  free(oid);
  if (rep->value != nullptr && rep->value->type == ZARIC_VT_STRING) {
    out += std::string(":") + rep->value->datum.text;
  }
  if (rep->value != nullptr && rep->value->type == ZARIC_VT_I32BIT) {
    out += ":" + std::to_string(rep->value->datum.i32);
  }
  return out;
}

// mark is the reply's last_reply field, which tells whether more replies follow.
struct Reply {
  int mark;
  std::vector<std::string> results;  // in the datagram's ascending order
};

class ServeTest : public ::testing::Test {
 protected:
  // Run answers a request of |scope| for the dotted |oids| (in this order;
  // |values| parallel to them for sets) and collects what it sent.
  int Run(hesk_tool::Server *server, int scope, const std::vector<std::string> &oids,
          int size_limit = 0, const std::vector<const zaric_value_t *> &values = {}) {
    HeskRequest *request = nullptr;
    EXPECT_EQ(hesk_request_create(&request), 0);
    hesk_request_set_scope(request, scope);
    for (size_t i = 0; i < oids.size(); ++i) {
      Oid *oid = nullptr;
      EXPECT_EQ(oid_create_from_string(&oid, oids[i].c_str()), 0);
      // Get requests pass fewer values than oids (usually none), so the extra OIDs carry a null
      // value.
      EXPECT_EQ(
          hesk_request_add_e(request, oid, nullptr, i < values.size() ? values[i] : nullptr, 1), 0);
      oid_destroy(oid);
    }
    sent_.clear();
    // Id 7 is checked again in Replies. The callback returns 0 for every datagram.
    int rc = hesk_tool::Respond(server, nullptr, request, 7, size_limit, [&](ZaricDatagram *dg) {
      // Only the first dg->used bytes of the buffer are part of the datagram.
      sent_.push_back({zaric::dg_type(dg), std::vector<uint8_t>(dg->data, dg->data + dg->used)});
      return 0;
    });
    hesk_request_destroy(request);
    return rc;
  }

  // Replies decodes every datagram sent as a 0x1701 reply.
  std::vector<Reply> Replies() {
    std::vector<Reply> out;
    for (const Sent &s : sent_) {
      EXPECT_EQ(s.type, HESK_DG_REPLY);
      ReadableDg in(s);
      EXPECT_EQ(in.id, 7u);
      HeskReply *reply = nullptr;
      EXPECT_EQ(hesk_reply_create(&reply), 0);
      EXPECT_EQ(hesk_reply_deserialize(&in.dg, reply), 0);
      // A read position short of the end means the reply held bytes the deserializer did not
      // consume.
      EXPECT_EQ(in.dg.read_pos, in.bytes.size()) << "bytes left over";
      Reply r{reply->last_reply, {}};
      HeskIter *iter = hesk_reply_iter_create(reply);
      while (OidRep *rep = hesk_reply_iter_next(iter)) {
        r.results.push_back(Describe(rep));
      }
      free(iter);
      hesk_reply_destroy(reply);
      out.push_back(r);
    }
    return out;
  }

  // Results is the one reply's results, checking that exactly one reply
  // with mark 1 went.
  std::vector<std::string> Results() {
    std::vector<Reply> replies = Replies();
    EXPECT_EQ(replies.size(), 1u);
    // Returns early on a wrong count so replies[0] is never read from an empty vector.
    if (replies.size() != 1) {
      return {};
    }
    EXPECT_EQ(replies[0].mark, LastReply_True);
    return replies[0].results;
  }

  std::vector<Sent> sent_;
};

// For example, Under(kScalars, "11") gives "1.3.6.1.4.1.5000.2.11".
std::string Under(const char *root, const char *tail) {
  return std::string(root) + "." + tail;
}

// Results come back in OID order, not request order: "1.3.6…" sorts before "1.9" because arc 3 is
// less than arc 9.
TEST_F(ServeTest, EachScopeGivesItsResults) {
  const std::string t = kTable;
  const std::string last_scalar = Under(kScalars, "11");
  struct Row {
    const char *name;
    int scope;
    std::vector<std::string> oids;
    std::vector<std::string> results;
  } rows[] = {
      // clang-format off
      {"one: a cell", HeskScope_GetOne, {t + ".1.2"}, {t + ".1.2=0:17:row-2"}},
      {"one: a missing OID is -1 with none",
       HeskScope_GetOne, {"1.9", t + ".2.3"}, {t + ".2.3=0:29:30", "1.9=-1:0"}},
      {"one: an inner node is not a leaf", HeskScope_GetOne, {t}, {t + "=-1:0"}},
      {"next: of the root is the first cell", HeskScope_GetNext, {t}, {t + ".1.1=0:17:row-1"}},
      {"next: crosses from column 1 to 2", HeskScope_GetNext, {t + ".1.3"},
       {t + ".2.1=0:29:10"}},
      {"next: of an absent OID", HeskScope_GetNext, {t + ".1.2.5"}, {t + ".1.3=0:17:row-3"}},
      {"next: after the last leaf", HeskScope_GetNext, {last_scalar}, {last_scalar + "=-1:0"}},
      {"all: a column", HeskScope_GetAll, {t + ".2"},
       {t + ".2.1=0:29:10", t + ".2.2=0:29:20", t + ".2.3=0:29:30"}},
      {"all: a leaf is itself", HeskScope_GetAll, {t + ".1.1"}, {t + ".1.1=0:17:row-1"}},
      {"all: nothing below", HeskScope_GetAll, {"1.9"}, {"1.9=-1:0"}},
      // clang-format on
  };
  // 3 rows and 2 columns, the defaults the options test shows, with the server's log going to
  // stdout. One server serves every row because get scopes change nothing.
  hesk_tool::Server server(Mode::kNormal, 3, 2, stdout);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Run(&server, row.scope, row.oids), 0);
    EXPECT_EQ(Results(), row.results);
  }
}

TEST_F(ServeTest, ScalarsHoldOneValueOfEachAcceptedType) {
  hesk_tool::Server server(Mode::kNormal, 3, 2, stdout);
  ASSERT_EQ(Run(&server, HeskScope_GetAll, {kScalars}), 0);
  ASSERT_EQ(sent_.size(), 1u);
  ReadableDg in(sent_[0]);
  HeskReply *reply = nullptr;
  ASSERT_EQ(hesk_reply_create(&reply), 0);
  ASSERT_EQ(hesk_reply_deserialize(&in.dg, reply), 0);
  std::vector<int> types;
  HeskIter *iter = hesk_reply_iter_create(reply);
  while (OidRep *rep = hesk_reply_iter_next(iter)) {
    // Every scalar is expected to carry a value, so rep->value is read without a null check.
    types.push_back(rep->value->type);
    if (rep->value->type == ZARIC_VT_BUFF) {
      // The NUL inside must survive: a printer that stops at it is wrong.
      ASSERT_EQ(rep->value->datum.buf.len, 5u);
      EXPECT_EQ(memcmp(rep->value->datum.buf.data, "ab\0cd", 5), 0);
    }
  }
  free(iter);
  hesk_reply_destroy(reply);
  // Eleven types, one for each scalar leaf .1 to .11.
  EXPECT_EQ(types, (std::vector<int>{0, 2, 17, 22, 26, 27, 28, 29, 30, 31, 38}));
}

// Cell 2.2 takes the number. Cell 2.3 refuses the string because it holds numbers, and 1.9 does
// not exist. The GetOne that follows shows the -5 was stored.
TEST_F(ServeTest, SetStoresOnlyIntoALeafOfTheSameType) {
  hesk_tool::Server server(Mode::kNormal, 3, 2, stdout);
  const std::string cell = Under(kTable, "2.2");
  zaric_value_t *number = zaric_value_create();
  zaric_value_t *text = zaric_value_create();
  ASSERT_EQ(zaric_value_set(number, ZARIC_VT_I32BIT, -5, 0), 0);
  // The string's address is passed through the integer argument.
  ASSERT_EQ(zaric_value_set(text, ZARIC_VT_STRING, reinterpret_cast<intptr_t>("x"), 0), 0);
  ASSERT_EQ(
      Run(&server, HeskScope_Set, {cell, Under(kTable, "2.3"), "1.9"}, 0, {number, text, number}),
      0);
  EXPECT_EQ(Results(), (std::vector<std::string>{cell + "=0:29:-5", Under(kTable, "2.3") + "=-1:0",
                                                 "1.9=-1:0"}));
  ASSERT_EQ(Run(&server, HeskScope_GetOne, {cell}), 0);
  EXPECT_EQ(Results(), std::vector<std::string>{cell + "=0:29:-5"});
  zaric_value_free(number);
  zaric_value_free(text);
}

// The size limit counts the results' bytes only, and each result either
// fits whole or is left out with everything after it.
TEST_F(ServeTest, SizeLimitKeepsTheResultsThatFit) {
  hesk_tool::Server server(Mode::kNormal, 3, 2, stdout);
  ASSERT_EQ(Run(&server, HeskScope_GetAll, {Under(kTable, "1")}), 0);
  ASSERT_EQ(sent_.size(), 1u);
  // The identifier and four header words, then each "row-N" result: error 4, value 4 + 4 + 6, OID 4
  // + 4 x 10.
  constexpr size_t kResult = 62;
  // Header: the request id plus four words, 4 × 5 = 20 bytes. Each result: error 4, value 4 + 4 +
  // 6, and 10 OID arcs of 4 bytes, 4 + 40, for 62 bytes in all.
  EXPECT_EQ(sent_[0].payload.size(), 20 + 3 * kResult) << "the sizes the limit counts";
  struct Row {
    int limit;
    size_t kept;
  } rows[] = {{0, 3}, {2 * kResult, 2}, {2 * kResult + 61, 2}, {kResult - 1, 0}, {-1, 3}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.limit);
    ASSERT_EQ(Run(&server, HeskScope_GetAll, {Under(kTable, "1")}, row.limit), 0);
    EXPECT_EQ(Results().size(), row.kept);
  }
}

// With six results, split sends three replies of two each, marked 0, 0, 1. Split3 sends two
// replies of three each, with the marks listed in its row.
TEST_F(ServeTest, SplitModesSpreadTheResultsOverMarkedReplies) {
  struct Row {
    const char *name;
    Mode mode;
    std::vector<int> marks;
    std::vector<size_t> counts;
  } rows[] = {
      {"normal", Mode::kNormal, {1}, {6}},
      {"bench answers as normal", Mode::kBench, {1}, {6}},
      {"split", Mode::kSplit, {0, 0, 1}, {2, 2, 2}},
      {"split3", Mode::kSplit3, {3, 1}, {3, 3}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    hesk_tool::Server server(row.mode, 3, 2, stdout);
    ASSERT_EQ(Run(&server, HeskScope_GetAll, {kTable}), 0);
    std::vector<int> marks;
    std::vector<size_t> counts;
    for (const Reply &r : Replies()) {
      marks.push_back(r.mark);
      counts.push_back(r.results.size());
    }
    EXPECT_EQ(marks, row.marks);
    EXPECT_EQ(counts, row.counts);
  }
  // A single result still goes in three replies, the first two empty.
  hesk_tool::Server split(Mode::kSplit, 3, 2, stdout);
  // Even one result is spread over three replies in split mode.
  ASSERT_EQ(Run(&split, HeskScope_GetOne, {Under(kTable, "1.1")}), 0);
  std::vector<Reply> replies = Replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].results.empty());
  EXPECT_TRUE(replies[1].results.empty());
  EXPECT_EQ(replies[2].results.size(), 1u);
}

// The error, mark, element count and first element's text of one table datagram.
struct TableDg {
  int error;
  int mark;
  int elements;
  std::string first;  // the first element's text, or ""
};

std::vector<TableDg> DecodeTables(const std::vector<Sent> &sent) {
  std::vector<TableDg> out;
  for (const Sent &s : sent) {
    EXPECT_EQ(s.type, HESK_DG_TABLE_REPLY);
    // Every table datagram must stay within kTableDgLimit bytes.
    EXPECT_LE(s.payload.size(), hesk_tool::kTableDgLimit);
    ReadableDg in(s);
    HeskTableModify *table = nullptr;
    EXPECT_EQ(hesk_table_deserialize(&in.dg, &table), 0);
    // A failed deserialize leaves table null; decoding stops there and returns what it has so far.
    if (table == nullptr) {
      return out;
    }
    EXPECT_EQ(in.dg.read_pos, in.bytes.size());
    TableDg t{table->error, table->last_reply, lst_count(table->table->elements), ""};
    // lst_next on the list head gives the first element, or null when the table is empty.
    lst_element *first = lst_next(table->table->elements);
    if (first != nullptr) {
      auto *rep = static_cast<OidRep *>(first->value);
      // Assumes the first element holds a string, which is true of the tables these tests request.
      t.first = rep->value->datum.text;
    }
    hesk_table_destroy(table);
    out.push_back(t);
  }
  return out;
}

TEST_F(ServeTest, TablesGoInWholeRowsOfAtMost64K) {
  hesk_tool::Server bench(Mode::kBench, 100000, 1, stdout);
  // 100000 one-column rows are far more than one datagram can hold, so the reply must be split.
  ASSERT_EQ(Run(&bench, HeskScope_Table, {kTable}), 0);
  std::vector<TableDg> tables = DecodeTables(sent_);
  ASSERT_GT(tables.size(), 1u);
  int total = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].error, 0);
    // Only the final datagram is marked as the last reply.
    EXPECT_EQ(tables[i].mark, i + 1 == tables.size() ? LastReply_True : LastReply_False);
    char expect[16];
    // This checks continuity: if the first datagram held 4000 elements, the second must start at
    // "value-004001".
    snprintf(expect, sizeof expect, "value-%06d", total + 1);
    EXPECT_EQ(tables[i].first, expect) << "each reply starts where the last one stopped";
    total += tables[i].elements;
  }
  EXPECT_EQ(total, 100000);

  // Rows of several columns are never cut: each reply decodes on its own.
  hesk_tool::Server wide(Mode::kNormal, 5000, 3, stdout);
  ASSERT_EQ(Run(&wide, HeskScope_Table, {"1.3.6.1"}), 0);
  tables = DecodeTables(sent_);
  ASSERT_GT(tables.size(), 1u);
  for (const TableDg &t : tables) {
    EXPECT_EQ(t.elements % 3, 0);
  }

  // A table request for anything else gets one empty failed table.
  ASSERT_EQ(Run(&wide, HeskScope_Table, {kScalars}), 0);
  tables = DecodeTables(sent_);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].error, HeskError_Fail);
  EXPECT_EQ(tables[0].mark, LastReply_True);
  EXPECT_EQ(tables[0].elements, 0);

  // The table mode answers any scope with the whole table.
  hesk_tool::Server table_mode(Mode::kTable, 3, 2, stdout);
  // In table mode the server ignores the scope and even the OID ("1.9" names nothing) and sends
  // all 6 cells.
  ASSERT_EQ(Run(&table_mode, HeskScope_GetOne, {"1.9"}), 0);
  tables = DecodeTables(sent_);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].elements, 6);
  EXPECT_EQ(tables[0].first, "row-1");
}

// Without -m the defaults are 3 rows, 2 columns and 127.0.0.1. Bench mode changes the rows and
// columns to 100000 and 1 unless -R or -C is given.
TEST(HeskTestServerOptions, ParsesTheCommandLine) {
  struct Row {
    std::vector<const char *> args;
    bool ok;
    Mode mode;
    int rows, columns;
    const char *address;
  } rows[] = {
      {{"-p", "18193"}, true, Mode::kNormal, 3, 2, "127.0.0.1"},
      {{"-m", "bench", "-p", "1"}, true, Mode::kBench, 100000, 1, "127.0.0.1"},
      {{"-m", "split3", "-R", "7", "-C", "4", "-a", "127.0.0.9", "-p", "2"},
       true,
       Mode::kSplit3,
       7,
       4,
       "127.0.0.9"},
      {{"-m", "normal"}, false, {}, 0, 0, ""},                // no port
      {{"-p", "65536"}, false, {}, 0, 0, ""},                 // port out of range
      {{"-m", "loud", "-p", "1"}, false, {}, 0, 0, ""},       // no such mode
      {{"-a", "localhost", "-p", "1"}, false, {}, 0, 0, ""},  // not dotted IPv4
      {{"-R", "0", "-p", "1"}, false, {}, 0, 0, ""},          // no rows
      {{"-p"}, false, {}, 0, 0, ""},                          // value missing
      {{"-x", "1", "-p", "1"}, false, {}, 0, 0, ""},          // unknown option
  };
  for (const Row &row : rows) {
    // argv[0] is the program name. The const_cast is needed because ParseOptions takes char**.
    std::vector<char *> argv{const_cast<char *>("hesk_test_server")};
    std::string joined;
    for (const char *a : row.args) {
      argv.push_back(const_cast<char *>(a));
      joined += std::string(a) + " ";
    }
    SCOPED_TRACE(joined);
    hesk_tool::Options o;
    std::string error;
    // The error text is printed when the outcome differs from what the row expects. Any rejected
    // line must produce a non-empty error.
    ASSERT_EQ(hesk_tool::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error),
              row.ok)
        << error;
    if (row.ok) {
      EXPECT_EQ(o.mode, row.mode);
      EXPECT_EQ(o.rows, row.rows);
      EXPECT_EQ(o.columns, row.columns);
      EXPECT_EQ(o.address, row.address);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
