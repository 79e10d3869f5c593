// The server side of the content-inspection library on loopback: a fake
// client on a plain socket opens sessions on a server entity of the library's
// type and sends requests, data, ends of stream, reports and drops; the
// server's handlers record what they are given and answer as a row says.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/loop/event.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::StrField;

struct World {
  ZaricSession *session = nullptr;  // the server session of the last request
  std::vector<std::string> calls;   // "request", "data:<bytes>", "eof", "empty", "chunk:<flags>"
  std::string allow_key;            // the request's "allow_send_to_source" as the handler saw it
  int request_result = 0;
  int data_result = 0;
  int empty_result = 0;
  int chunk_result = 0;
  std::function<void(ZaricSession *)> in_empty;  // run inside the empty-comm handler
  int ended = 0;                                 // server sessions destroyed
};
World *g_world = nullptr;

int OnRequest(ZaricSession *session, zaric_info *request) {
  g_world->session = session;
  g_world->calls.push_back("request");
  const char *allow = zaric_info_get(request, "allow_send_to_source", nullptr);
  g_world->allow_key = allow != nullptr ? allow : "";
  return g_world->request_result;
}

int OnData(ZaricSession *, const char *data, int length) {
  if (data == nullptr) {
    g_world->calls.push_back("eof:" + std::to_string(length));
  } else {
    g_world->calls.push_back("data:" + std::string(data, static_cast<size_t>(length)));
  }
  return g_world->data_result;
}

int OnEmptyComm(ZaricSession *session) {
  g_world->calls.push_back("empty");
  if (g_world->in_empty) {
    g_world->in_empty(session);
  }
  return g_world->empty_result;
}

int OnChunk(ZaricSession *, int flags) {
  g_world->calls.push_back("chunk:" + std::to_string(flags));
  return g_world->chunk_result;
}

void OnSessionGone(ZaricSession *) {
  ++g_world->ended;
}

// The request tree's text as the client writes it: "i" is the info type 1
// and the set's text as an 's' field.
std::string RequestPayload(const std::string &tree_text, const std::vector<uint32_t> &words) {
  std::string out = Be32(1) + StrField(tree_text);
  for (uint32_t w : words) {
    out += Be32(w);
  }
  return out;
}

std::string TreeText(bool allow_source) {
  zaric_info *info = zaric_info_init();
  zaric_info_set(info, "file", "a.txt", nullptr);
  if (allow_source) {
    zaric_info_set(info, "allow_send_to_source", "true", nullptr);
    zaric_info_set(info, "allow_dual_direction_flow", "true", nullptr);
  }
  std::string text = info2str(info, nullptr, 0);
  zaric_info_destroy(info);
  return text;
}

class YorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    int port = zaric_test::FreeLoopbackPort();
    server_ = zaric_init_entity(
        env_, yor_server_entity_type, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(port))), YOR_REQUEST_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnRequest), YOR_SERVER_DATA_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnData), YOR_EMPTY_COMM_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnEmptyComm), YOR_CHUNK_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnChunk), ZARIC_SESSION_DELETOR_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnSessionGone), 0);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(zaric_start_server(server_), 0);
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    ASSERT_TRUE(peer_->Connect(port));
  }
  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {server_});
    g_world = nullptr;
  }

  // Open creates session |id| and sends its request; true once the request
  // handler ran or the session ended.
  bool Open(uint32_t id, const std::string &request_payload) {
    world_.session = nullptr;
    world_.calls.clear();
    world_.ended = 0;
    if (!peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, id))) {
      return false;
    }
    RawDg dg;
    if (!peer_->NextOfType(DGTYPE_ESTABLISHED, &dg)) {
      return false;
    }
    if (!peer_->Send(DgBytes(YOR_DG_REQUEST, id, request_payload))) {
      return false;
    }
    return RunUntil([&] { return world_.session != nullptr || world_.ended > 0; });
  }
  bool OpenDefault(uint32_t id, uint32_t dest_size = 100, uint32_t source_size = 100) {
    return Open(id, RequestPayload(TreeText(false), {dest_size, dest_size, source_size}));
  }

  // Feed sends one datagram of |type| on session |id| and runs the loop
  // until |calls| handler calls were recorded or the session ended, then a
  // few passes more for calls that should not come. (No answer can mark the
  // datagram as handled: every datagram the server sends drains its output
  // and so runs the window check again.)
  void Feed(uint32_t id, int type, const std::string &payload, size_t calls) {
    ASSERT_TRUE(peer_->Send(DgBytes(type, id, payload)));
    RunUntil([&] { return world_.calls.size() >= calls || world_.ended > 0; });
    peer_->Pump(30);
  }

  bool RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) {
        return true;
      }
      peer_->Pump(1);
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  YorServerState *State() { return static_cast<YorServerState *>(world_.session->etype_state); }

  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *server_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

// The request sets the window state: each threshold is a quarter of its
// buffer, rounded up, and the flags follow the tree's "true" texts.
TEST_F(YorServerTest, RequestSetsWindowStateFromTheClientsWords) {
  struct Row {
    const char *name;
    bool allow_source;
    std::vector<uint32_t> words;  // window, destination size[, source size]
    int dest_size, source_size, dest_threshold, source_threshold;
  } rows[] = {
      {"default buffers", false, {524288, 524288, 524288}, 524288, 524288, 131072, 131072},
      {"ten bytes round up", true, {10, 10, 12}, 10, 12, 3, 3},
      {"one byte", false, {1, 1, 1}, 1, 1, 1, 1},
      // A three-word request announces no source buffer.
      {"no source size", false, {4096, 4096}, 4096, 0, 1024, 1},
      {"words above the int range",
       false,
       {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
       INT_MAX,
       INT_MAX,
       0x20000000,
       0x20000000},
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Open(id++, RequestPayload(TreeText(row.allow_source), row.words)));
    ASSERT_NE(world_.session, nullptr);
    YorServerState *state = State();
    EXPECT_EQ(state->dest_size, row.dest_size);
    EXPECT_EQ(state->source_size, row.source_size);
    EXPECT_EQ(state->dest_threshold, row.dest_threshold);
    EXPECT_EQ(state->source_threshold, row.source_threshold);
    EXPECT_EQ(state->allow_send_to_source, row.allow_source ? 1 : 0);
    EXPECT_EQ(state->allow_dual_direction, row.allow_source ? 1 : 0);
    EXPECT_EQ(world_.allow_key, row.allow_source ? "true" : "");
    int size = -7;
    EXPECT_EQ(yor_server_dest_space(world_.session, &size), row.dest_size);
    EXPECT_EQ(size, row.dest_size);
    EXPECT_EQ(yor_server_source_space(world_.session, &size), row.source_size);
    EXPECT_EQ(size, row.source_size);
  }
}

// The free room is computed from the client's words without overflow, the
// 32-bit counters taken as wrapping, and clamped to the int range; the
// threshold setters keep within the buffer.
TEST_F(YorServerTest, SpaceClampsAndThresholdsKeepWithinTheBuffer) {
  ASSERT_TRUE(OpenDefault(1, 524288, 1000));
  ZaricSession *session = world_.session;
  YorServerState *state = State();
  struct Row {
    const char *name;
    uint32_t consumed, sent;
    int want;
  } rows[] = {
      {"room left", 1000, 2000, 524288 - 1000},
      {"sent wrapped past 4 GiB", 0xFFFFFFF0u, 0x10, 524288 - 0x20},
      {"a report far ahead of what was sent", 0x80000000u, 0, INT_MAX},
      {"sent beyond the window", 0, 524289, -1},
      {"sent far beyond the window", 0, 0x7FFFFFFFu, 524288 - 0x7FFFFFFF},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    state->dest_consumed = row.consumed;
    state->dest_sent = row.sent;
    EXPECT_EQ(yor_server_dest_space(session, nullptr), row.want);
  }
  // A report of 0xFFFFFFFE against nothing sent reads as 2 bytes behind it,
  // the words wrapping, not as 4 GiB of room.
  Feed(1, YOR_DG_FLOW_CONTROL, Be32(0) + Be32(0xFFFFFFFEu) + Be32(4), 1);
  EXPECT_EQ(state->source_consumed, 0xFFFFFFFEu);
  EXPECT_EQ(yor_server_source_space(session, nullptr), 1000 - 2);

  EXPECT_EQ(yor_server_set_dest_threshold(session, 0), 131072);
  EXPECT_EQ(yor_server_set_dest_threshold(session, -5), 131072);
  EXPECT_EQ(yor_server_set_dest_threshold(session, 4096), 4096);
  EXPECT_EQ(yor_server_set_dest_threshold(session, 1 << 30), 524288);
  EXPECT_EQ(yor_server_set_source_threshold(session, 5000), 1000);
  EXPECT_EQ(yor_server_set_source_threshold(session, 10), 10);
  EXPECT_EQ(yor_server_dest_space(nullptr, nullptr), 0);
  EXPECT_EQ(yor_server_set_source_threshold(nullptr, 10), 0);
}

// Reports run the window check: the handlers are asked once the client has
// room in either direction, the empty-comm handler first and only for a
// destination report, and a result other than 0 ends the session.
TEST_F(YorServerTest, ReportsRunTheWindowCheck) {
  struct Row {
    const char *name;
    uint32_t dest_sent, source_sent;  // with buffers of 100 bytes each
    std::string report;
    int empty_result, chunk_result;
    std::vector<std::string> calls;
    bool ended;
  } rows[] = {
      // clang-format off
      {"first word only: flags 1, empty-comm first", 0, 0, Be32(0), 0, 0,
       {"empty", "chunk:1"}, false},
      {"both directions full: neither handler", 100, 100, Be32(0) + Be32(0) + Be32(5), 0, 0,
       {}, false},
      {"still full below the threshold", 100, 100, Be32(24) + Be32(24) + Be32(5), 0, 0,
       {}, false},
      {"destination consumed to the threshold", 100, 100, Be32(25) + Be32(0) + Be32(1), 0, 0,
       {"empty", "chunk:1"}, false},
      {"source room, source report: chunk only", 100, 0, Be32(0) + Be32(0) + Be32(4), 0, 0,
       {"chunk:4"}, false},
      {"chunk 1 ends", 0, 0, Be32(0) + Be32(0) + Be32(5), 0, 1,
       {"empty", "chunk:5"}, true},
      {"chunk -1 ends", 0, 0, Be32(0) + Be32(0) + Be32(4), 0, -1,
       {"chunk:4"}, true},
      {"chunk other value ends", 0, 0, Be32(0) + Be32(0) + Be32(4), 0, 7,
       {"chunk:4"}, true},
      {"empty-comm failing skips chunk", 0, 0, Be32(0), 1, 0,
       {"empty"}, true},
      {"report cut short", 0, 0, std::string("\0\0", 2), 0, 0,
       {}, true},
      // clang-format on
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(OpenDefault(id));
    State()->dest_sent = row.dest_sent;
    State()->source_sent = row.source_sent;
    world_.calls.clear();
    world_.empty_result = row.empty_result;
    world_.chunk_result = row.chunk_result;
    Feed(id, YOR_DG_FLOW_CONTROL, row.report, row.calls.size());
    EXPECT_EQ(world_.calls, row.calls);
    if (row.ended) {
      EXPECT_TRUE(RunUntil([&] { return world_.ended == 1; }));
    } else {
      EXPECT_EQ(world_.ended, 0);
      zaric_end_session(world_.session);
      ASSERT_TRUE(RunUntil([&] { return world_.ended == 1; }));
    }
    ++id;
  }
}

// Data, ends of stream, drops and datagrams the server cannot use.
TEST_F(YorServerTest, DatagramsReachTheirHandlers) {
  struct Row {
    const char *name;
    std::vector<std::pair<int, std::string>> dgs;
    int data_result;
    std::vector<std::string> calls;
    bool eof;
    bool ended;
  } rows[] = {
      // clang-format off
      {"data then end", {{YOR_DG_DATA, "abc"}, {YOR_DG_EOF, Be32(2)}}, 0,
       {"data:abc", "eof:0"}, true, false},
      // An empty data datagram is not the end of the stream.
      {"empty data reaches no one", {{YOR_DG_DATA, ""}, {YOR_DG_DATA, "x"}}, 0,
       {"data:x"}, false, false},
      {"data handler result ends", {{YOR_DG_DATA, "abc"}, {YOR_DG_DATA, "def"}}, 1,
       {"data:abc"}, false, true},
      {"drop ends", {{YOR_DG_DROP, ""}, {YOR_DG_DATA, "x"}}, 0,
       {}, false, true},
      {"unknown type ends", {{0x209, Be32(1)}}, 0,
       {}, false, true},
      {"a reply is not for the server", {{YOR_DG_REPLY, Be32(6)}}, 0,
       {}, false, true},
      // clang-format on
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(OpenDefault(id));
    YorServerState *state = State();
    world_.calls.clear();
    world_.data_result = row.data_result;
    for (size_t i = 0; i + 1 < row.dgs.size(); ++i) {
      ASSERT_TRUE(peer_->Send(DgBytes(row.dgs[i].first, id, row.dgs[i].second)));
    }
    Feed(id, row.dgs.back().first, row.dgs.back().second, row.calls.size());
    EXPECT_EQ(world_.calls, row.calls);
    if (row.ended) {
      EXPECT_TRUE(RunUntil([&] { return world_.ended == 1; }));
    } else {
      EXPECT_EQ(state->eof_received, row.eof ? 1 : 0);
      EXPECT_EQ(world_.ended, 0);
      zaric_end_session(world_.session);
      ASSERT_TRUE(RunUntil([&] { return world_.ended == 1; }));
    }
    ++id;
  }
  world_.data_result = 0;
}

// Requests the server cannot read end the session before any handler runs;
// the request handler's result is the demultiplexer's.
TEST_F(YorServerTest, RequestResultsAndUnreadableRequests) {
  struct Row {
    const char *name;
    std::string payload;
    int request_result;
    std::vector<std::string> calls;
    bool ended;
  } rows[] = {
      {"handler accepts", RequestPayload(TreeText(false), {1, 2, 3}), 0, {"request"}, false},
      {"handler refuses", RequestPayload(TreeText(false), {1, 2, 3}), 1, {"request"}, true},
      {"no sizes", RequestPayload(TreeText(false), {}), 0, {}, true},
      {"window only", RequestPayload(TreeText(false), {1}), 0, {}, true},
      {"tree of another type", Be32(7) + StrField("x") + Be32(1) + Be32(1) + Be32(1), 0, {}, true},
      {"empty", "", 0, {}, true},
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.request_result = row.request_result;
    ASSERT_TRUE(Open(id, row.payload));
    EXPECT_TRUE(RunUntil([&] { return world_.ended == 1 || !row.ended; }));
    EXPECT_EQ(world_.calls, row.calls);
    if (!row.ended) {
      peer_->Pump(10);
      EXPECT_EQ(world_.ended, 0);
      zaric_end_session(world_.session);
      ASSERT_TRUE(RunUntil([&] { return world_.ended == 1; }));
    }
    ++id;
  }
  world_.request_result = 0;
}

// The drained comm runs the window check with both directions reported;
// other signals only log.
TEST_F(YorServerTest, QueueEmptySignalAsksBothHandlers) {
  ASSERT_TRUE(OpenDefault(1));
  world_.calls.clear();
  yor_server_signal_hook(world_.session, ZARIC_SIGNAL_CONNECTED, nullptr);
  EXPECT_TRUE(world_.calls.empty());
  yor_server_signal_hook(world_.session, ZARIC_SIGNAL_QUEUE_EMPTY, nullptr);
  EXPECT_EQ(world_.calls, (std::vector<std::string>{"empty", "chunk:5"}));
  world_.calls.clear();
  State()->dest_sent = 100;
  State()->source_sent = 100;
  yor_server_signal_hook(world_.session, ZARIC_SIGNAL_QUEUE_EMPTY, nullptr);
  EXPECT_TRUE(world_.calls.empty());
}

// An empty-comm handler that destroys the comm: the chunk handler is not
// asked and nothing of the session is touched afterwards (the sanitizer
// build checks).
TEST_F(YorServerTest, HandlerDestroyingItsCommStopsTheCheck) {
  ASSERT_TRUE(OpenDefault(1));
  world_.calls.clear();
  world_.in_empty = [](ZaricSession *session) { zaric_destroy_comm(session->comm); };
  world_.empty_result = 7;  // would end the session, were it still there
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_FLOW_CONTROL, 1, Be32(0))));
  ASSERT_TRUE(RunUntil([&] { return world_.ended == 1; }));
  EXPECT_EQ(world_.calls, std::vector<std::string>{"empty"});
  EXPECT_TRUE(peer_->Ended());
  world_.in_empty = nullptr;
}

}  // namespace
