// The log-record server side: records decoded from hex payloads against a
// session context, handed to the handlers and printed.
#include "sdk/oxa/oxa_server.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_value.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_test::Bytes;

// The context of the examples: "msg" (string) as peer 8, "cnt" (int)
// as 9.
constexpr const char *kMsgCnt = "01 08 07 04 6D 73 67 00 01 09 02 04 63 6E 74 00";
// "_gff_log_format" (oxa-obj) as 10, "sev" (int) as 12, format "fmt" of 8
// and 12 as 11.
constexpr const char *kFormat =
    "01 0A 0E 10 5F 67 66 66 5F 6C 6F 67 5F 66 6F 72 6D 61 74 00"
    "01 0C 02 04 73 65 76 00"
    "02 0B 02 04 66 6D 74 00 08 0C";
constexpr const char *kHello = "02 08 00 06 68 65 6C 6C 6F 00 09 00 00 00 00 2A";

// What one handler call received: the status and each record printed
// ("NULL" for a missing one).
struct Call {
  int status;
  std::vector<std::string> lines;
};

struct Capture {
  std::vector<Call> log_calls;
  std::vector<int> context_statuses;
  int log_result = 0;
};

Capture *g_capture = nullptr;

std::string Print(const OxaLog *record) {
  if (record == nullptr) {
    return "NULL";
  }
  char text[10000];
  int n = oxa_log_to_string(record, text, sizeof text);
  EXPECT_EQ(n, static_cast<int>(strlen(text)));
  return text;
}

int LogHandler(ZaricSession *session, int count, OxaLog **records, int status) {
  EXPECT_EQ(session, nullptr);
  Call call{status, {}};
  for (int i = 0; i < count; ++i) {
    call.lines.push_back(Print(records[i]));
    oxa_log_destroy(records[i]);
  }
  g_capture->log_calls.push_back(call);
  return g_capture->log_result;
}

int ContextHandler(ZaricSession *, OxaContext *, int status) {
  g_capture->context_statuses.push_back(status);
  return 0;
}

class OxaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_capture = &capture_;
    context_ = oxa_context_create();
    ASSERT_NE(context_, nullptr);
    state_.context = context_;
    state_.map = oxa_map_create(context_, 0);
    ASSERT_NE(state_.map, nullptr);
  }

  void TearDown() override {
    oxa_map_destroy(state_.map);
    oxa_context_destroy(context_);
    g_capture = nullptr;
  }

  // Feed hands one datagram to the server side, with both handlers unless
  // told otherwise.
  int Feed(int type, const std::vector<uint8_t> &payload, bool log_handler = true,
           bool context_handler = true) {
    std::vector<uint8_t> copy = payload;
    ZaricDatagram dg;
    dg_set_header(&dg, nullptr, type, copy.data(), static_cast<int>(copy.size()));
    return zaric::oxa_server_demux(nullptr, &state_, log_handler ? LogHandler : nullptr,
                                   context_handler ? ContextHandler : nullptr, &dg);
  }
  int Feed(int type, const char *hex) { return Feed(type, Bytes(hex)); }

  void Announce(const char *hex) {
    ASSERT_EQ(Feed(OXA_DG_CONTEXT, hex), 0);
    ASSERT_EQ(capture_.context_statuses.back(), 0) << hex;
  }
  void Announce(const oxa_test::OutDg &dg) {
    ASSERT_EQ(Feed(OXA_DG_CONTEXT, {dg.payload().begin(), dg.payload().end()}), 0);
    ASSERT_EQ(capture_.context_statuses.back(), 0);
  }

  OxaSessionState state_ = {};
  OxaContext *context_ = nullptr;
  Capture capture_;
};

// Single records (0xA01) after the contexts: what the log handler
// receives and how each record prints.
TEST_F(OxaServerTest, SingleRecords) {
  Announce(kMsgCnt);
  Announce(kFormat);
  // Predefined fields announced by the client under their own names and
  // types merge onto the context's: g-flags (int) as 0x0F, the identifiers
  // (log-id) as 0x10..0x13, the priority (int) as 0x14. A client field
  // "_gff_g_flags" of type string is another object: an ordinary item.
  Announce(
      "01 0F 02 0D 5F 67 66 66 5F 67 5F 66 6C 61 67 73 00"
      "01 10 0D 0C 5F 67 66 66 5F 6C 6F 67 5F 69 64 00"
      "01 11 0D 0F 5F 67 66 66 5F 70 61 72 65 6E 74 5F 69 64 00"
      "01 12 0D 10 5F 67 66 66 5F 72 65 70 6C 61 63 65 5F 69 64 00"
      "01 13 0D 0F 5F 67 66 66 5F 75 70 64 61 74 65 5F 69 64 00"
      "01 14 02 12 5F 67 66 66 5F 6C 6F 67 5F 70 72 69 6F 72 69 74 79 00"
      "01 15 07 0D 5F 67 66 66 5F 67 5F 66 6C 61 67 73 00");
  // A table resolving "sev" 3 to "high" (information 0x20, kind 3).
  Announce(
      "03 20 03 07 73 65 76 74 61 62 00 00 00"
      "04 20 02 00 00 00 03 07 05 68 69 67 68 00");

  struct Row {
    const char *what;
    std::string payload;
    int status;
    const char *line;
  };
  const Row rows[] = {
      {"the issue's record", kHello, 0, "msg=hello cnt=42 "},
      {"trailing bytes are still printed", std::string(kHello) + "FF EE", 1, "msg=hello cnt=42 "},
      {"cut in its int", "02 08 00 06 68 65 6C 6C 6F 00 09 00 00 00 00", -1, "NULL"},
      {"an unmapped peer index", "01 0D 00 00 00 00 01", -1, "NULL"},
      {"a field of peer index 0 has no value type", "01 00 00 00 00 00 01", -1, "NULL"},
      {"an empty payload is an empty record", "", 0, ""},
      {"a field count of 0", "00", 0, ""},
      {"a negative field count", "FF FF FF FF 0F", 0, ""},
      {"the issue's formatted record", "02 0A 00 0B 08 00 03 68 69 00", 0,
       "format=fmt  msg=hi sev=???"},
      {"a format with both fields", "03 0A 00 0B 0C 00 00 00 00 07 08 00 03 6F 6B 00", 0,
       "format=fmt  msg=ok sev=7"},
      {"the last item of a name wins", "03 0A 00 0B 08 00 02 61 00 08 00 02 62 00", 0,
       "format=fmt  msg=b sev=???"},
      {"a format slot holding a field fails", "01 0A 00 08", -1, "NULL"},
      {"an empty format slot prints items", "02 0A 00 00 09 00 00 00 00 05", 0, "cnt=5 "},
      {"g-flags and identifiers in their order",
       "05 0F 00 FF FF FF FF 13 00 01 0C 12 00 01 0D 11 00 01 0B 10 00 02 0A 0B", 0,
       "g-flags=ffffffff ID=0A0B Parent-ID=0B Update-ID=0C Replace-ID=0D "},
      {"a later identifier replaces an earlier", "02 10 00 01 01 10 00 01 02", 0, "ID=02 "},
      {"the priority stays an item", "01 14 00 00 00 00 03", 0, "_gff_log_priority=3 "},
      {"a string field named _gff_g_flags is an item", "01 15 00 03 61 62 00", 0,
       "_gff_g_flags=ab "},
      {"resolved through the table", "02 0C 20 00 00 00 03 0C 20 00 00 00 04", 0,
       "sev=high sev=4 "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    capture_.log_calls.clear();
    EXPECT_EQ(Feed(OXA_DG_LOG, row.payload.c_str()), 0);
    ASSERT_EQ(capture_.log_calls.size(), 1u);
    EXPECT_EQ(capture_.log_calls[0].status, row.status);
    ASSERT_EQ(capture_.log_calls[0].lines.size(), 1u);
    EXPECT_EQ(capture_.log_calls[0].lines[0], row.line);
  }
}

TEST_F(OxaServerTest, Batches) {
  Announce(kMsgCnt);
  std::string two = std::string("00 02") + kHello + "01 08 00 03 68 69 00";
  struct Row {
    const char *what;
    std::string payload;
    int status;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"two records", two, 0, {"msg=hello cnt=42 ", "msg=hi "}},
      {"count 0", "00 00", 0, {}},
      {"trailing bytes", "00 01 01 09 00 00 00 00 07 FF", 1, {"cnt=7 "}},
      {"no count", "", -2, {}},
      {"half a count", "01", -1, {}},
      // A record whose field count cannot be read is an empty record.
      {"fewer records than announced",
       std::string("00 03") + kHello,
       0,
       {"msg=hello cnt=42 ", "", ""}},
      {"a bad record leaves NULL and the rest read from there",
       std::string("00 03") + "01 0D 00 00" + kHello,
       -1,
       {"NULL", "NULL", "NULL"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    capture_.log_calls.clear();
    EXPECT_EQ(Feed(OXA_DG_BATCH, row.payload.c_str()), 0);
    ASSERT_EQ(capture_.log_calls.size(), 1u);
    EXPECT_EQ(capture_.log_calls[0].status, row.status);
    EXPECT_EQ(capture_.log_calls[0].lines, row.lines);
  }
}

TEST_F(OxaServerTest, BatchDeliversAtMost4096) {
  Announce(kMsgCnt);
  std::vector<uint8_t> payload = {0x13, 0x88};  // 5000
  std::vector<uint8_t> record = Bytes(kHello);
  for (int i = 0; i < 5000; ++i) {
    payload.insert(payload.end(), record.begin(), record.end());
  }
  EXPECT_EQ(Feed(OXA_DG_BATCH, payload), 0);
  ASSERT_EQ(capture_.log_calls.size(), 1u);
  EXPECT_LT(capture_.log_calls[0].status, 0);
  ASSERT_EQ(capture_.log_calls[0].lines.size(), 4096u);
  EXPECT_EQ(capture_.log_calls[0].lines[4095], "msg=hello cnt=42 ");
}

// What the server side does besides records: contexts, echoes, other types,
// a session without a context or without a log handler, and the handler's
// result.
TEST_F(OxaServerTest, DatagramsAndResults) {
  // The context handler is told the decoding status.
  EXPECT_EQ(Feed(OXA_DG_CONTEXT, kMsgCnt), 0);
  EXPECT_EQ(Feed(OXA_DG_CONTEXT, "01 16 02 01"), 0);  // cut in its name
  EXPECT_EQ(capture_.context_statuses, (std::vector<int>{0, -1}));
  // Without one, a failed context ends the session and a good one does not.
  EXPECT_EQ(Feed(OXA_DG_CONTEXT, Bytes("01 16 02 01"), true, false), -1);
  EXPECT_EQ(Feed(OXA_DG_CONTEXT, Bytes("01 17 02 02 78 00"), true, false), 0);

  EXPECT_EQ(Feed(0xA04, ""), -2);
  EXPECT_EQ(Feed(OXA_DG_ECHO_REPLY, ""), -2);
  EXPECT_TRUE(capture_.log_calls.empty());

  capture_.log_result = -1;
  EXPECT_EQ(Feed(OXA_DG_LOG, kHello), -1);
  capture_.log_result = 0;

  // No log handler: the records are freed (LSan sees a leak otherwise) and
  // the session ends.
  size_t calls = capture_.log_calls.size();
  EXPECT_EQ(Feed(OXA_DG_LOG, Bytes(kHello), false), -1);
  EXPECT_EQ(Feed(OXA_DG_BATCH, Bytes(std::string("00 02") + kHello + kHello), false), -1);
  EXPECT_EQ(capture_.log_calls.size(), calls);

  OxaSessionState unassigned = {};
  std::vector<uint8_t> payload = Bytes(kHello);
  ZaricDatagram dg;
  dg_set_header(&dg, nullptr, OXA_DG_LOG, payload.data(), static_cast<int>(payload.size()));
  EXPECT_EQ(zaric::oxa_server_demux(nullptr, &unassigned, LogHandler, ContextHandler, &dg), -1);
  EXPECT_EQ(zaric::oxa_server_demux(nullptr, nullptr, LogHandler, ContextHandler, &dg), -1);
  EXPECT_EQ(capture_.log_calls.size(), calls);
}

// Records whose decoding fails after owning values (strings, identifiers)
// free them: the sanitizer build's leak check watches this test.
TEST_F(OxaServerTest, FailedRecordsLeaveNothingBehind) {
  Announce(kMsgCnt);
  Announce("01 10 0D 0C 5F 67 66 66 5F 6C 6F 67 5F 69 64 00");
  const char *bad[] = {
      "03 08 00 02 61 00 10 00 01 AA 0D 00",     // an unmapped third field
      "03 08 00 02 61 00 10 00 01 AA 09 00 00",  // a cut int
      "03 10 00 01 AA 10 00 01 BB",              // a third field missing
  };
  for (const char *hex : bad) {
    SCOPED_TRACE(hex);
    capture_.log_calls.clear();
    EXPECT_EQ(Feed(OXA_DG_LOG, hex), 0);
    EXPECT_EQ(capture_.log_calls.at(0).lines, std::vector<std::string>{"NULL"});
    EXPECT_EQ(Feed(OXA_DG_BATCH, (std::string("00 02") + kHello + hex).c_str()), 0);
    EXPECT_EQ(capture_.log_calls.at(1).lines,
              (std::vector<std::string>{"msg=hello cnt=42 ", "NULL"}));
  }
}

// A client may name any peer index: one near 2^31 costs no more memory than
// a small one.
TEST_F(OxaServerTest, LargePeerIndexMapsWithBoundedMemory) {
  size_t before = mallinfo2().uordblks;
  Announce("01 F0 FF FF FF 07 07 04 6D 73 67 00");  // "msg" as 0x7FFFFFF0
  size_t after = mallinfo2().uordblks;
  EXPECT_LT(after - before, size_t{1} << 20);
  EXPECT_EQ(Feed(OXA_DG_LOG, "01 F0 FF FF FF 07 00 03 68 69 00"), 0);
  ASSERT_EQ(capture_.log_calls.size(), 1u);
  EXPECT_EQ(capture_.log_calls[0].lines[0], "msg=hi ");
}

// A line that does not fit keeps every piece that fitted, terminated.
TEST_F(OxaServerTest, PrintingIntoASmallBuffer) {
  Announce(kMsgCnt);
  Announce(kFormat);
  struct Row {
    const char *payload;
    size_t size;
    int result;
    const char *text;
  };
  const Row rows[] = {
      {kHello, 18, 17, "msg=hello cnt=42 "},
      {kHello, 17, -2, "msg=hello cnt=42"},
      {kHello, 10, -2, "msg=hello"},
      {kHello, 9, -2, "msg="},
      {kHello, 1, -2, ""},
      {"02 0A 00 0B 08 00 03 68 69 00", 20, -2, "format=fmt  msg=hi "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.payload) + " into " + std::to_string(row.size));
    std::vector<uint8_t> bytes = Bytes(row.payload);
    size_t pos = 0;
    OxaLog *record = oxa_log_deserialize(state_.map, bytes.data(), bytes.size(), &pos);
    ASSERT_NE(record, nullptr);
    std::vector<char> text(row.size + 8, 'X');
    EXPECT_EQ(oxa_log_to_string(record, text.data(), row.size), row.result);
    EXPECT_STREQ(text.data(), row.text);
    oxa_log_destroy(record);
  }
  char none[4] = "abc";
  EXPECT_EQ(oxa_log_to_string(nullptr, none, sizeof none), 0);
  EXPECT_STREQ(none, "");
  char item[8];
  EXPECT_EQ(oxa_item_to_string(nullptr, nullptr, item, sizeof item), 3);
  EXPECT_STREQ(item, "???");
}

// Printing a record resolves its values within a number of node visits set
// by the record's size on the wire: a legitimate record prints as its values'
// walks alone print them, and once the record's visits are spent a value
// prints as on a chain too deep, the value the walk had reached.
TEST_F(OxaServerTest, ResolvingWorkIsBoundedByTheRecordsSize) {
  using oxa_test::OutDg;
  using oxa_test::OxaWriter;
  // "m" (mask) as 1 and "n" (int) as 2. The short chain: bit set 20, table
  // 21 with an entry no bit matches, table 22 naming every 50th bit. The
  // long chain: tables 100 to 10099, each defaulting to the one before and
  // with an entry for 7 only; the last, 100, maps 5 to "deep". A value
  // entering it at 99 + k walks k tables to "deep".
  constexpr uint32_t kBottom = 100;
  constexpr uint32_t kTables = 10000;
  {
    OutDg dg(oxa_test::kContext);
    OxaWriter w(dg.dg());
    w.Field(1, oxa_test::kMask, "m").Field(2, oxa_test::kInt, "n");
    w.ResInfo(22, OXA_RES_TABLE, "names", 0, 0);
    for (uint32_t bit = 0; bit < 400; bit += 50) {
      std::string name = "b" + std::to_string(bit);
      w.ResEntry(22).Typed(oxa_test::kIndex).Varint(bit).Typed(oxa_test::kString).Str(name);
    }
    w.ResInfo(21, OXA_RES_TABLE, "other", 0, 22);
    w.ResEntry(21).Typed(oxa_test::kIndex).Varint(999).Typed(oxa_test::kString).Str("no");
    w.ResInfo(20, OXA_RES_BITSET, "bits", 0, 21);
    ASSERT_TRUE(w.ok());
    ASSERT_NO_FATAL_FAILURE(Announce(dg));
  }
  for (uint32_t peer = kBottom; peer < kBottom + kTables;) {
    OutDg dg(oxa_test::kContext);
    OxaWriter w(dg.dg());
    for (int n = 0; n < 1000; ++n, ++peer) {
      w.ResInfo(peer, OXA_RES_TABLE, "t" + std::to_string(peer), 0, peer == kBottom ? 0 : peer - 1);
      w.ResEntry(peer).Typed(oxa_test::kInt).U32(peer == kBottom ? 5 : 7);
      w.Typed(oxa_test::kString).Str(peer == kBottom ? "deep" : "seven");
    }
    ASSERT_TRUE(w.ok());
    ASSERT_NO_FATAL_FAILURE(Announce(dg));
  }

  // 300 of 400 bits set: each walks three nodes.
  std::vector<uint8_t> mask(50);
  std::string bits_text = "{";
  for (uint32_t bit = 0; bit < 400; ++bit) {
    if (bit % 4 != 3) {
      mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      bits_text += bits_text.size() > 1 ? "," : "";
      bits_text += (bit % 50 == 0 ? "b" : "") + std::to_string(bit);
    }
  }
  bits_text += "}";

  auto up = [](uint32_t k) { return kBottom + k - 1; };
  const std::string mask_line = "m=" + bits_text + " ";
  struct Row {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> ints;  // (information, value); none: the mask
    std::string text;
    std::string unbounded;  // the values' walks each alone, as before records had budgets
  };
  // The smallest records take 8 bytes on the wire, 15 with two values.
  const Row rows[] = {
      {"a mask of 300 set bits through a short chain", {}, mask_line, mask_line},
      {"a value walking 3,000 tables", {{up(3000), 5}}, "n=deep ", "n=deep "},
      {"a value walking 10,000 tables runs out and prints as sent",
       {{up(10000), 5}},
       "n=5 ",
       "n=deep "},
      {"two values of 4,000 tables share one budget",
       {{up(4000), 5}, {up(4000), 5}},
       "n=deep n=5 ",
       "n=deep n=deep "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    OutDg dg(oxa_test::kLog);
    OxaWriter w(dg.dg());
    if (row.ints.empty()) {
      w.Record(1).Item(1, 20).Varint(400).Buf(mask);
    } else {
      w.Record(static_cast<uint32_t>(row.ints.size()));
      for (const auto &[info, value] : row.ints) {
        w.Item(2, info).U32(value);
      }
    }
    ASSERT_TRUE(w.ok());
    size_t pos = 0;
    OxaLog *record =
        oxa_log_deserialize(state_.map, dg.payload().data(), dg.payload().size(), &pos);
    ASSERT_NE(record, nullptr);
    std::string unbounded;
    for (int32_t i = 0; i < record->n_items; ++i) {
      const OxaItem &item = record->items[i];
      char text[4096];
      ASSERT_GT(oxa_valinfo_to_string(item.ff->val_type, item.val.value, item.val.extra,
                                      item.resinfo, nullptr, text, sizeof text),
                0);
      unbounded += std::string(item.ff->name) + "=" + text + " ";
    }
    EXPECT_EQ(unbounded, row.unbounded);
    EXPECT_EQ(Print(record), row.text);
    // Each print starts afresh; an item alone has the record's budget.
    EXPECT_EQ(Print(record), row.text);
    char item_text[4096];
    ASSERT_GT(oxa_item_to_string(&record->items[0], record, item_text, sizeof item_text), 0);
    EXPECT_EQ(std::string(record->items[0].ff->name) + "=" + item_text + " ",
              row.text.substr(0, row.text.find(' ') + 1));
    oxa_log_destroy(record);
  }
}

// The entity type and the session state it keeps per session.
TEST(OxaServerSession, TypeAndState) {
  const ZaricEntityType *type = oxa_server_entity_type;
  EXPECT_EQ(type->id, 0x0B);
  EXPECT_STREQ(type->name, "oxa");
  EXPECT_EQ(type->demux, oxa_server_demultiplex_datagram);
  EXPECT_EQ(type->session_creator, oxa_session_state_create);
  EXPECT_EQ(type->session_deletor, oxa_session_state_destroy);
  EXPECT_EQ(type->established_hook, nullptr);
  EXPECT_EQ(type->attrs[0], OXA_LOG_HANDLER);
  EXPECT_EQ(type->attrs[1], OXA_CONTEXT_HANDLER);
  EXPECT_LT(type->attrs[2], 0);

  ZaricSession session = {};
  ASSERT_EQ(oxa_session_state_create(&session), 0);
  EXPECT_EQ(server_get_context(&session), nullptr);
  EXPECT_EQ(server_assign_context(&session, nullptr), -1);
  OxaContext *context = oxa_context_create();
  OxaContext *other = oxa_context_create();
  EXPECT_EQ(server_assign_context(&session, context), 0);
  EXPECT_EQ(server_assign_context(&session, other), -1);  // one context per session
  EXPECT_EQ(server_get_context(&session), context);

  // A session on no comm has no entity, so no log handler: the record is
  // freed and the session ends.
  std::vector<uint8_t> payload = Bytes("00");
  ZaricDatagram dg;
  dg_set_header(&dg, &session, OXA_DG_LOG, payload.data(), static_cast<int>(payload.size()));
  EXPECT_EQ(oxa_server_demultiplex_datagram(&session, &dg), -1);

  oxa_session_state_destroy(&session);  // the map and the state; the sanitizer build checks
  EXPECT_EQ(session.etype_state, nullptr);
  oxa_context_destroy(context);
  oxa_context_destroy(other);
}

}  // namespace
