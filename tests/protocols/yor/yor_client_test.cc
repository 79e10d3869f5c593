// The content-inspection client side against a fake server: a client entity
// of the library's type opens its session over loopback to a socket the
// test accepts, reads CREATE and the request there, and then plays the
// server's datagrams (grants, chunks, ends of stream, replies) while the
// application pushes input. The handlers record what the application is
// given; the fake server records what the client sends back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "protocols/yor/yor_client_internal.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/output_capture.h"

namespace {

using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::ReadBe32;

// The application's input: one long pattern, pushed from its start on.
const std::string &Input() {
  static const std::string bytes = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char>((i * 131 + 7) ^ (i >> 11));
    }
    return s;
  }();
  return bytes;
}
std::string In(size_t from, size_t to) {
  return Input().substr(from, to - from);
}

// Fields writes a payload with the format letters.
std::string Fields(const char *format, ...) {
  std::vector<uint8_t> buffer(8192);
  ZaricDatagram dg;
  dg_init(&dg, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()));
  va_list args;
  va_start(args, format);
  int rc = dg_vprintf(&dg, format, args);
  va_end(args);
  EXPECT_EQ(rc, 0) << format;
  return std::string(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(dg.used));
}

// A reply's payload: the opinion, the log text and a tree holding "verdict".
std::string ReplyPayload(int opinion, const char *log) {
  zaric_info *info = zaric_info_init();
  EXPECT_EQ(zaric_info_set(info, "verdict", "clean", nullptr), 0);
  std::string payload = Fields("dsi", opinion, log, info);
  zaric_info_destroy(info);
  return payload;
}

// ---------------------------------------------------------------------------
// What the application's handlers are given, and what a row makes them do.

struct FlowSeen {
  std::string bytes;
  std::vector<int> chunks;  // the length of each call
  int ends = 0;             // calls with (NULL, -1)
  int after_end = 0;        // chunks delivered after an end
  int calls = 0;
};

struct ReplySeen {
  int opinion;
  std::string log;
  std::string verdict;  // the tree's "verdict"
};

struct World {
  FlowSeen dest;
  FlowSeen source;
  std::vector<ReplySeen> replies;
  std::vector<std::pair<int, intptr_t>> signals;
  int deleted = 0;
  int events = 0;
  // Row behaviour; each returns the handler's result.
  std::function<int(ZaricSession *, int flow, int length)> on_data;
  std::function<int(ZaricSession *)> on_reply;
  std::function<void(ZaricSession *, int signal)> on_signal;
};
World *g_world = nullptr;

int Delivered(ZaricSession *s, FlowSeen *flow, int flow_number, const char *data, int length) {
  ++g_world->events;
  ++flow->calls;
  if (data == nullptr && length == -1) {
    ++flow->ends;
  } else {
    if (flow->ends > 0) {
      ++flow->after_end;
    }
    EXPECT_NE(data, nullptr);
    EXPECT_GT(length, 0);
    if (data != nullptr && length > 0) {
      flow->bytes.append(data, static_cast<size_t>(length));
    }
    flow->chunks.push_back(length);
  }
  return g_world->on_data ? g_world->on_data(s, flow_number, length) : 0;
}
int OnDest(ZaricSession *s, const char *data, int length) {
  return Delivered(s, &g_world->dest, YOR_FLOW_DEST, data, length);
}
int OnSource(ZaricSession *s, const char *data, int length) {
  return Delivered(s, &g_world->source, YOR_FLOW_SOURCE, data, length);
}
int OnReply(ZaricSession *s, int opinion, const char *log, zaric_info *info) {
  ++g_world->events;
  const char *verdict = zaric_info_get(info, "verdict", nullptr);
  g_world->replies.push_back(
      {opinion, log != nullptr ? log : "<null>", verdict != nullptr ? verdict : "<none>"});
  return g_world->on_reply ? g_world->on_reply(s) : 0;
}
void OnSignal(ZaricSession *s, int signal, void *data) {
  ++g_world->events;
  g_world->signals.emplace_back(signal, reinterpret_cast<intptr_t>(data));
  if (g_world->on_signal) {
    g_world->on_signal(s, signal);
  }
}
void OnDeleted(ZaricSession *) {
  ++g_world->events;
  ++g_world->deleted;
}

// ---------------------------------------------------------------------------
// Rows of an exchange: what the application pushes and the server sends, in
// order, with checks in between.

struct Step {
  enum Kind { kPush, kPushEnd, kServer, kAlive, kGone, kPendingDest };
  Kind kind;
  int n = 0;   // kPush: bytes of the input; kServer: the type
  int rc = 0;  // kPush: yor_push_data's expected result
  std::string payload;
};
Step Push(int n, int rc = 0) {
  return {Step::kPush, n, rc, {}};
}
// The end of the input, pushed as data NULL and size 0.
Step PushEnd() {
  return {Step::kPushEnd, 0, 0, {}};
}
Step Server(int type, std::string payload) {
  return {Step::kServer, type, 0, std::move(payload)};
}
Step Grant(int flags, uint32_t length) {
  return Server(YOR_DG_BUFFER_STATUS, Be32(static_cast<uint32_t>(flags)) + Be32(length));
}
Step Data(std::string bytes) {
  return Server(YOR_DG_DATA, std::move(bytes));
}
Step Source(std::string bytes) {
  return Server(YOR_DG_SOURCE_DATA, std::move(bytes));
}
Step Eof(int flow) {
  return Server(YOR_DG_EOF, Be32(static_cast<uint32_t>(flow)));
}
Step Reply(int opinion, const char *log = "clean") {
  return Server(YOR_DG_REPLY, ReplyPayload(opinion, log));
}
Step Alive() {
  return {Step::kAlive, 0, 0, {}};
}
Step Gone() {
  return {Step::kGone, 0, 0, {}};
}
// The kinds of flow 1's pending intervals, in order: 'P'ass, 'S'kip, 'D'ata.
Step PendingDest(std::string kinds) {
  return {Step::kPendingDest, 0, 0, std::move(kinds)};
}

constexpr int kPass1 = 0;
constexpr int kSkip1 = YOR_STATUS_SKIP;
constexpr int kPass2 = YOR_STATUS_FLOW2;
constexpr int kSkip2 = YOR_STATUS_FLOW2 | YOR_STATUS_SKIP;

// The request as the server reads it.
struct RequestSeen {
  std::string name, prot_cmd, param, file;
  uint32_t window = 0, dest_size = 0, source_size = 0;
};

struct Report {
  uint32_t dest, source, flags;
  bool operator==(const Report &o) const {
    return std::tie(dest, source, flags) == std::tie(o.dest, o.source, o.flags);
  }
};
void PrintTo(const Report &r, std::ostream *os) {
  *os << "(" << r.dest << ", " << r.source << ", " << r.flags << ")";
}

class YorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    ASSERT_NE(env_->info, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    if (small_receive_) {
      // Accepted sockets inherit it: the fake server then takes little
      // before the client's output backs up.
      int size = 4096;
      ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // The server entity only names where the fake server listens. The
    // client's small datagrams to it leave at once: behind an
    // unacknowledged one, Nagle's algorithm would hold them for the fake
    // server's delayed ACK, longer than the passes that look for them.
    server_ = zaric_init_entity(env_, yor_server_entity_type, ZARIC_ENTITY_NAME, "yor_server",
                                ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
                                static_cast<int>(addr.sin_port), ZARIC_NO_NAGLE, 0);
    ASSERT_NE(server_, nullptr);
    client_ = MakeClient();
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    peer_.reset();
    if (listener_ >= 0) {
      close(listener_);
    }
    zaric_test::DestroyEntitiesAndEnv(env_, {client_, server_});
    g_world = nullptr;
  }

  // MakeClient makes a client entity with every handler and one comm per
  // session.
  ZaricEntity *MakeClient() {
    auto hook = [](auto f) { return reinterpret_cast<ZaricHookFunc>(f); };
    return zaric_init_entity(env_, yor_client_entity_type, ZARIC_ENTITY_NAME, "my_client",
                             YOR_DEST_DATA_HANDLER, hook(OnDest), YOR_SOURCE_DATA_HANDLER,
                             hook(OnSource), YOR_REPLY_HANDLER, hook(OnReply),
                             ZARIC_SIGNALS_HANDLER, OnSignal, ZARIC_SESSION_DELETOR_HANDLER,
                             OnDeleted, ZARIC_SINGLE_SESSION_COMM, 0);
  }

  // Configure sets the library's keys; an empty text removes a key.
  void Configure(const char *buffer_size, const char *use_old) {
    ASSERT_EQ(zaric_info_set(env_->info, "yor_client", "buffer_size", buffer_size, nullptr), 0);
    ASSERT_EQ(zaric_info_set(env_->info, "yor_client", "use_old_buffer_size", use_old, nullptr), 0);
  }

  // Open sends a request and plays the server's side of the connection up
  // to ESTABLISHED: the session, or NULL after a failure was recorded.
  ZaricSession *Open() {
    World fresh;
    world_ = fresh;
    sent_.clear();
    pushed_ = 0;
    session_ = nullptr;
    zaric_info *tree = zaric_info_init();
    EXPECT_EQ(yor_request_info_set(tree, "report.pdf", YOR_BIN_CONTENT, YOR_HTTP_PROTOCOL,
                                   "GET /report.pdf", YOR_RDWR, YOR_REPLY_ANYTIME),
              0);
    EXPECT_EQ(zaric_info_set(tree, "file", "report.pdf", nullptr), 0);
    ZaricSession *s = yor_init_request(client_, server_, tree);
    zaric_info_destroy(tree);
    if (s == nullptr) {
      ADD_FAILURE() << "no session";
      return nullptr;
    }
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "no connection";
      return nullptr;
    }
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    peer_->Adopt(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    RawDg dg;
    if (!peer_->Next(&dg) || dg.type != DGTYPE_CREATE_SESSION) {
      ADD_FAILURE() << "no CREATE";
      return nullptr;
    }
    sid_ = dg.session;
    if (!peer_->NextOfType(YOR_DG_REQUEST, &dg)) {
      ADD_FAILURE() << "no request";
      return nullptr;
    }
    request_ = ParseRequest(dg.payload);
    EXPECT_TRUE(peer_->Send(DgBytes(DGTYPE_ESTABLISHED, sid_)));
    Settle();
    session_ = s;
    return s;
  }

  static RequestSeen ParseRequest(std::string payload) {
    RequestSeen seen;
    ZaricDatagram dg;
    dg_set_header(&dg, nullptr, YOR_DG_REQUEST, payload.data(), static_cast<int>(payload.size()));
    zaric_info *tree = zaric_info_init();
    EXPECT_EQ(dg_scanf(&dg, "iddd", tree, &seen.window, &seen.dest_size, &seen.source_size), 0);
    EXPECT_EQ(dg.read_pos, payload.size());
    auto text = [&](const char *a, const char *b) {
      const char *v = zaric_info_get(tree, a, b, nullptr);
      return std::string(v != nullptr ? v : "<none>");
    };
    seen.name = text("av_req_", "name");
    seen.prot_cmd = text("av_req_", "prot_cmd");
    seen.param = text("av_req_", "param");
    seen.file = text("file", nullptr);
    zaric_info_destroy(tree);
    return seen;
  }

  // Settle runs passes until nothing moves any more, keeping what the
  // client sends. Loopback may hand bytes over late on a busy machine, so
  // calm passes after the first few wait a little for them.
  void Settle() {
    int calm = 0;
    for (int i = 0; i < 5000 && calm < 20; ++i) {
      auto before = Progress();
      if (calm >= 5) {
        zaric::T_event_run_once(env_->t_env, 1);
      }
      peer_->Pump(1);
      Collect();
      calm = Progress() == before ? calm + 1 : 0;
    }
  }
  void Collect() {
    RawDg dg;
    while (peer_->Next(&dg, 0)) {
      sent_.push_back(dg);
    }
  }
  std::tuple<size_t, size_t, int, bool> Progress() const {
    return {sent_.size(), peer_->pending().size(), world_.events, peer_->eof()};
  }
  // Passes that read nothing at the fake server.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      zaric::T_event_run_once(env_->t_env, 0);
    }
  }
  // PassesUntil runs such passes until |done| holds (true then), waiting a
  // little in each after the first few, at most |cap| of them.
  bool PassesUntil(const std::function<bool()> &done, int cap = 2000) {
    for (int i = 0; i < cap; ++i) {
      if (done()) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  void Run(const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step &step = steps[i];
      switch (step.kind) {
        case Step::kPush: {
          ASSERT_EQ(world_.deleted, 0) << "push into an ended session";
          int rc = yor_push_data(session_, Input().data() + pushed_, step.n);
          EXPECT_EQ(rc, step.rc);
          if (rc == 0) {
            pushed_ += static_cast<size_t>(step.n);
          }
          break;
        }
        case Step::kPushEnd:
          ASSERT_EQ(world_.deleted, 0) << "push into an ended session";
          EXPECT_EQ(yor_push_data(session_, nullptr, 0), 0);
          break;
        case Step::kServer:
          ASSERT_TRUE(peer_->Send(DgBytes(step.n, sid_, step.payload)));
          break;
        case Step::kAlive:
          EXPECT_EQ(world_.deleted, 0) << "the session ended";
          break;
        case Step::kGone:
          EXPECT_EQ(world_.deleted, 1) << "the session lives";
          break;
        case Step::kPendingDest: {
          ASSERT_EQ(world_.deleted, 0) << "the session ended";
          std::string kinds;
          const YorFlow &dest = State()->dest;
          for (int k = 0; k < dest.count; ++k) {
            int kind = dest.intervals[k].kind;
            kinds += kind == YOR_IV_PASS ? 'P' : kind == YOR_IV_SKIP ? 'S' : kind == YOR_IV_DATA ? 'D' : '?';
          }
          EXPECT_EQ(kinds, step.payload);
          break;
        }
      }
      Settle();
    }
  }

  // Finish ends a session that is still there and closes the fake server.
  void Finish() {
    if (world_.deleted == 0 && session_ != nullptr) {
      zaric_end_session(session_);
      Settle();
      EXPECT_EQ(world_.deleted, 1);
    }
    session_ = nullptr;
    peer_.reset();
  }

  std::vector<std::string> Payloads(int type) const {
    std::vector<std::string> out;
    for (const RawDg &dg : sent_) {
      if (dg.type == type) {
        out.push_back(dg.payload);
      }
    }
    return out;
  }
  std::vector<Report> Reports() const {
    std::vector<Report> out;
    for (const std::string &p : Payloads(YOR_DG_FLOW_CONTROL)) {
      EXPECT_EQ(p.size(), 12u);
      if (p.size() == 12) {
        out.push_back({ReadBe32(p, 0), ReadBe32(p, 4), ReadBe32(p, 8)});
      }
    }
    return out;
  }
  std::vector<uint32_t> EofWords() const {
    std::vector<uint32_t> out;
    for (const std::string &p : Payloads(YOR_DG_EOF)) {
      out.push_back(p.size() == 4 ? ReadBe32(p, 0) : 0xFFFFFFFFu);
    }
    return out;
  }
  YorClientState *State() const { return static_cast<YorClientState *>(session_->etype_state); }

  bool small_receive_ = false;  // set before SetUp
  ManualClock clock_;
  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *server_ = nullptr;
  ZaricEntity *client_ = nullptr;
  int listener_ = -1;
  std::unique_ptr<RawPeer> peer_;
  uint32_t sid_ = 0;
  ZaricSession *session_ = nullptr;
  RequestSeen request_;
  std::vector<RawDg> sent_;  // what the client sent after its request
  size_t pushed_ = 0;        // input bytes accepted so far
};

// Ended sessions leave their ring buffers for later ones: each new session
// still gets rings of its own sizes, whatever the sessions before it used,
// and fills its input ring to the last byte (ASan sees a buffer too small).
TEST_F(YorClientTest, RingsKeepTheirSizesAcrossSessions) {
  struct Row {
    const char *name;
    const char *buffer_size;
    const char *use_old;
    uint32_t input;
  } rows[] = {
      {"defaults", "10", "", 655360},
      {"old sizes after the defaults", "", "yes", 65536},
      {"larger after smaller", "20", "", 1310720},
      {"defaults after larger", "10", "", 655360},
      {"defaults again", "", "", 655360},
      {"smallest taken", "17", "", 163840},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.buffer_size, row.use_old);
    ASSERT_NE(Open(), nullptr);
    YorClientState *state = State();
    ASSERT_EQ(state->input.size, row.input);
    std::string block(row.input, 'r');
    block.back() = 'z';
    EXPECT_EQ(yor_push_data(session_, block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(state->input.held, row.input);
    EXPECT_EQ(state->input.data[row.input - 1], 'z');
    std::memset(state->dest_ring.data, 'd', state->dest_ring.size);
    std::memset(state->source_ring.data, 's', state->source_ring.size);
    Finish();
  }
}

// The request carries the tree as the application wrote it and the sizes of
// the session, which come from "yor_client" "buffer_size" (n above 16 and at
// most 30: 1 << n, the input 5 << (n - 2); other numbers but 0 give the
// defaults) or "use_old_buffer_size" "yes". A session keeps the sizes it was
// created with.
TEST_F(YorClientTest, RequestCarriesTreeAndSessionSizes) {
  struct Row {
    const char *name;
    const char *buffer_size;
    const char *use_old;
    uint32_t window;  // also the destination and source sizes
    uint32_t input;
    int threshold;
    const char *debug;  // a line the creation writes, or NULL
  } rows[] = {
      // clang-format off
      {"buffer_size 10 is refused: the defaults", "10", "", 524288, 655360, 131072,
       "yor_client_session_creator: Illegal buffer size (10). Setting default"},
      {"buffer_size 20", "20", "", 1048576, 1310720, 262144,
       "yor_client_session_creator: Setting buffer size (1048576)"},
      // The sizes are process-wide: without a new setting the last stay.
      {"nothing set keeps the last sizes", "", "", 1048576, 1310720, 262144, nullptr},
      {"a text that is no number changes nothing", "big", "", 1048576, 1310720, 262144, nullptr},
      {"use_old_buffer_size other than yes", "", "no", 1048576, 1310720, 262144, nullptr},
      {"buffer_size 31 does not fit 32 bits", "31", "", 524288, 655360, 131072,
       "Illegal buffer size (31)"},
      {"buffer_size 17, the smallest taken", "17", "", 131072, 163840, 32768, nullptr},
      {"buffer_size 16 is refused", "16", "", 524288, 655360, 131072, "Illegal buffer size (16)"},
      {"buffer_size 30, the largest taken", "30", "", 1u << 30, 5u << 28, 1 << 28, nullptr},
      {"buffer_size -3 is refused", "-3", "", 524288, 655360, 131072, "Illegal buffer size (-3)"},
      {"old sizes", "", "yes", 65536, 65536, 16384, nullptr},
      {"buffer_size 0 changes nothing", "0", "", 65536, 65536, 16384, nullptr},
      {"old sizes win over buffer_size", "20", "yes", 65536, 65536, 16384, nullptr},
      // clang-format on
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.buffer_size, row.use_old);
    ZaricSession *s = nullptr;
    {
      zaric_test::OutputCapture debug(true);
      s = Open();
      ASSERT_NE(s, nullptr);
      if (row.debug != nullptr) {
        EXPECT_TRUE(debug.Has(row.debug)) << row.debug;
      }
      EXPECT_FALSE(row.debug == nullptr && debug.Has("Illegal buffer size"));
    }
    EXPECT_EQ(request_.name, "report.pdf");
    EXPECT_EQ(request_.prot_cmd, "GET /report.pdf");
    EXPECT_EQ(request_.param, "1 80 2 1");
    EXPECT_EQ(request_.file, "report.pdf");
    EXPECT_EQ(request_.window, row.window);
    EXPECT_EQ(request_.dest_size, row.window);
    EXPECT_EQ(request_.source_size, row.window);
    EXPECT_EQ(State()->input.size, row.input);
    EXPECT_EQ(State()->dest_ring.size, row.window);
    EXPECT_EQ(State()->source_ring.size, row.window);
    EXPECT_EQ(State()->space_threshold, row.threshold);
    EXPECT_EQ(State()->input_end, YOR_END_UNKNOWN);
    Finish();
  }

  // A live session keeps its sizes when a later creation reads others.
  Configure("20", "");
  ZaricSession *first = Open();
  ASSERT_NE(first, nullptr);
  std::unique_ptr<RawPeer> first_peer = std::move(peer_);
  Configure("", "yes");
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(request_.window, 65536u);
  auto *kept = static_cast<YorClientState *>(first->etype_state);
  EXPECT_EQ(kept->input.size, 1310720u);
  EXPECT_EQ(kept->dest_ring.size, 1048576u);
  EXPECT_EQ(kept->space_threshold, 262144);
  // Its input still takes what its own size allows.
  std::string block(1000000, 'q');
  EXPECT_EQ(yor_push_data(first, block.data(), static_cast<int>(block.size())), 0);
  Finish();
  zaric_end_session(first);
  EXPECT_TRUE(PassesUntil([&] { return world_.deleted == 2; }));
}

// The destination stream: the input ranges the server lets pass, with its
// skips applied and its own chunks put in, at most 4096 bytes a call.
TEST_F(YorClientTest, DestinationStreamFollowsGrantsAndChunks) {
  const std::string x50(50, 'X');
  struct Row {
    const char *name;
    bool old_sizes;  // a 65536-byte input
    std::vector<Step> steps;
    std::string dest;
    std::vector<int> chunks;  // the exact calls, when given
    int ends;
  } rows[] = {
      {"pass unlimited: the input as pushed; later grants ignored",
       false,
       {Grant(kPass1, YOR_UNLIMITED), Push(10000), Grant(kSkip1, 100), Grant(kPass1, 5), Push(300)},
       In(0, 10300),
       {4096, 4096, 1808, 300},
       0},
      {"grant before the input, filled by two pushes",
       false,
       {Grant(kPass1, 50), Push(30), Push(30)},
       In(0, 50),
       {30, 20},
       0},
      {"limited passes around a skip",
       false,
       {Push(100), Grant(kPass1, 10), Grant(kSkip1, 20), Grant(kPass1, 30)},
       In(0, 10) + In(30, 60),
       {},
       0},
      {"skip 100 then data 50 replaces the first 100 bytes",
       false,
       {Push(300), Grant(kSkip1, 100), Data(x50), Grant(kPass1, YOR_UNLIMITED)},
       x50 + In(100, 300),
       {},
       0},
      // The chunk waits behind a pass with no input yet; the skip goes
      // ahead of it, where the grants stand.
      {"skip after queued data applies to the input ahead of the data",
       false,
       {Grant(kPass1, 10), Data(x50), Grant(kSkip1, 100), PendingDest("PSD"), Push(300),
        Grant(kPass1, YOR_UNLIMITED)},
       In(0, 10) + x50 + In(110, 300),
       {},
       0},
      {"data behind a pass waits for that input",
       false,
       {Grant(kPass1, 20), Data("abc"), Push(10), Push(10)},
       In(0, 20) + "abc",
       {10, 10, 3},
       0},
      {"data behind an unlimited pass waits for the input's end",
       false,
       {Grant(kPass1, YOR_UNLIMITED), Push(10), Data("XY"), PushEnd()},
       In(0, 10) + "XY",
       {},
       0},
      {"an empty 0x204 ahead of data ends nothing",
       false,
       {Data(""), Data("abc"), Eof(YOR_FLOW_DEST)},
       "abc",
       {3},
       1},
      {"a bare 0x206 ends flow 1", false, {Data("abc"), Server(YOR_DG_EOF, "")}, "abc", {3}, 1},
      {"nothing after the end of stream",
       false,
       {Data("abc"), Eof(YOR_FLOW_DEST), Data("late"), Grant(kPass1, YOR_UNLIMITED), Push(10)},
       "abc",
       {3},
       1},
      {"a server chunk above 4096 bytes comes in pieces",
       false,
       {Data(In(0, 9000))},
       In(0, 9000),
       {4096, 4096, 808},
       0},
      // Only a push that fits is taken, whole. With 5536 bytes left at the
      // ring's end, the next push wraps, and so does its delivery.
      {"old sizes: a push that does not fit changes nothing",
       true,
       {Push(70000, -1), Push(60000), Push(6000, -1), Push(5536), Push(1, -1),
        Grant(kSkip2, YOR_UNLIMITED), Grant(kPass1, 60000), Push(10000),
        Grant(kPass1, YOR_UNLIMITED)},
       In(0, 75536),
       {},
       0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Configure("", row.old_sizes ? "yes" : "");
    ASSERT_NE(Open(), nullptr);
    Run(row.steps);
    EXPECT_EQ(world_.dest.bytes.size(), row.dest.size());
    EXPECT_TRUE(world_.dest.bytes == row.dest);
    if (!row.chunks.empty()) {
      EXPECT_EQ(world_.dest.chunks, row.chunks);
    }
    for (int chunk : world_.dest.chunks) {
      EXPECT_LE(chunk, YOR_DEST_CHUNK);
    }
    EXPECT_EQ(world_.dest.ends, row.ends);
    EXPECT_EQ(world_.dest.after_end, 0);
    EXPECT_EQ(world_.source.calls, 0);
    EXPECT_EQ(world_.deleted, 0);
    Finish();
  }
}

// Flow 2: the ranges the server asks for go to it as 0x204 of at most 8192
// bytes, read from the input; once the input is exhausted, one 0x206 with
// flow 2.
TEST_F(YorClientTest, ServerFlowCarriesInputAndOneEnd) {
  struct Row {
    const char *name;
    std::vector<Step> steps;
    std::vector<size_t> sizes;  // of the data datagrams
    std::string data;
    std::vector<uint32_t> eofs;
  } rows[] = {
      {"unlimited grant: 8192-byte datagrams, then the end",
       {Grant(kPass2, YOR_UNLIMITED), Push(20000), PushEnd(), Grant(kPass2, 10)},
       {8192, 8192, 3616},
       In(0, 20000),
       {2}},
      {"input and its end before any grant",
       {Push(100), PushEnd(), Grant(kPass2, YOR_UNLIMITED)},
       {100},
       In(0, 100),
       {2}},
      {"the end of an empty input, at the first pass",
       {PushEnd(), Grant(kPass2, 100)},
       {},
       "",
       {2}},
      {"limited passes and a skip; the end not yet reached",
       {Push(10000), Grant(kPass2, 3000), Grant(kSkip2, 2000), Grant(kPass2, 1000)},
       {3000, 1000},
       In(0, 3000) + In(5000, 6000),
       {}},
      {"the end goes once, after the grants run past it",
       {Push(100), PushEnd(), Grant(kPass2, 50), Grant(kPass2, 50), Grant(kPass2, 50),
        Grant(kPass2, 50)},
       {50, 50},
       In(0, 100),
       {2}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    Run(row.steps);
    std::vector<size_t> sizes;
    std::string data;
    for (const std::string &p : Payloads(YOR_DG_DATA)) {
      sizes.push_back(p.size());
      data += p;
    }
    EXPECT_EQ(sizes, row.sizes);
    EXPECT_TRUE(data == row.data);
    EXPECT_EQ(EofWords(), row.eofs);
    EXPECT_EQ(world_.dest.calls, 0);
    EXPECT_EQ(world_.deleted, 0);
    Finish();
  }
}

// Before a grant of flow 2 nothing goes to the server, however much input
// and whether or not its end was pushed.
TEST_F(YorClientTest, NothingGoesToTheServerUngranted) {
  ASSERT_NE(Open(), nullptr);
  Run({Push(5000), PushEnd(), Grant(kPass1, 10)});
  EXPECT_TRUE(Payloads(YOR_DG_DATA).empty());
  EXPECT_TRUE(EofWords().empty());
  Run({Grant(kPass2, 10)});
  EXPECT_EQ(Payloads(YOR_DG_DATA), std::vector<std::string>{In(0, 10)});
  Finish();
}

// Two grants summing past 0x40000000 make the limit unlimited, so that a
// later grant is ignored rather than placed at a wrapped offset.
TEST_F(YorClientTest, GrantedLimitSaturates) {
  struct Row {
    const char *name;
    std::vector<Step> steps;
  } rows[] = {
      {"two halves and more", {Grant(kPass1, 0x30000000), Grant(kPass1, 0x30000000)}},
      {"past 32 bits", {Grant(kPass1, 0x7FFFFFFF), Grant(kPass1, 0x7FFFFFFF), Grant(kPass1, 4)}},
      {"skips count too", {Grant(kSkip1, 0x3FFFFFFF), Grant(kSkip1, 2)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    Run(row.steps);
    EXPECT_EQ(State()->dest.granted, YOR_UNLIMITED);
    int count = State()->dest.count;
    Run({Grant(kSkip1, 100), Grant(kPass1, 100)});
    EXPECT_EQ(State()->dest.count, count);
    Finish();
  }
}

// Interval arrays grow by 150 up to 600; the 601st pending interval ends the
// session. Passes on flow 1 with no input stay pending.
TEST_F(YorClientTest, TheSixHundredFirstIntervalEndsTheSession) {
  ASSERT_NE(Open(), nullptr);
  auto grants = [&](int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
      bytes += DgBytes(YOR_DG_BUFFER_STATUS, sid_, Be32(kPass1) + Be32(1));
    }
    ASSERT_TRUE(peer_->Send(bytes));
    Settle();
  };
  grants(150);
  EXPECT_EQ(State()->dest.count, 150);
  EXPECT_EQ(State()->dest.capacity, 150);
  grants(1);
  EXPECT_EQ(State()->dest.count, 151);
  EXPECT_EQ(State()->dest.capacity, 300);
  grants(449);
  EXPECT_EQ(State()->dest.count, 600);
  EXPECT_EQ(State()->dest.capacity, 600);
  EXPECT_EQ(world_.deleted, 0);
  grants(1);
  EXPECT_EQ(world_.deleted, 1);
  EXPECT_EQ(world_.dest.calls, 0);
  Finish();
}

// Ends of stream, replies and the datagrams that end a session. The session
// is over once the reply is in and each active flow of 1 and 4 delivered
// its end: the client then sends 0x205 and ends it. A datagram that cannot
// be read or is unknown ends it without a drop.
TEST_F(YorClientTest, EndsOfStreamAndRepliesEndTheSession) {
  const std::string k64k(65536, 'q');
  struct Row {
    const char *name;
    std::vector<Step> steps;
    int dest_ends;
    int source_ends;
    int replies;
    int drops;  // 0x205 sent by the client
  } rows[] = {
      {"end on flow 1 before the reply: the reply drops it",
       {Eof(YOR_FLOW_DEST), Alive(), Reply(6), Gone()},
       1,
       0,
       1,
       1},
      {"end on flow 1 after the reply drops it",
       {Grant(kPass1, 10), Push(10), Reply(6), Alive(), Eof(YOR_FLOW_DEST), Gone()},
       1,
       0,
       1,
       1},
      {"an active flow 4 waits for its own end",
       {Source("s"), Reply(2), Eof(YOR_FLOW_DEST), Alive(), Eof(YOR_FLOW_SOURCE), Gone()},
       1,
       1,
       1,
       1},
      {"an end on flow 4 alone, after the reply",
       {Reply(6), Source("s"), Eof(YOR_FLOW_SOURCE), Gone()},
       0,
       1,
       1,
       1},
      {"a reply alone keeps the session", {Reply(6), Alive()}, 0, 0, 1, 0},
      {"a 0x206 naming flow 3 cannot be read", {Eof(3), Gone()}, 0, 0, 0, 0},
      {"an unknown type", {Server(0x2FF, ""), Gone()}, 0, 0, 0, 0},
      {"a reply without its text cannot be read",
       {Server(YOR_DG_REPLY, Be32(6)), Gone()},
       0,
       0,
       0,
       0},
      {"a drop from the server", {Server(YOR_DG_DROP, ""), Gone()}, 0, 0, 0, 0},
      // Chunks held behind a pass whose input never comes fill the
      // 524288-byte destination ring; one byte more drops the session.
      {"a chunk beyond the destination ring drops the session",
       {Grant(kPass1, 10), Data(k64k), Data(k64k), Data(k64k), Data(k64k), Data(k64k), Data(k64k),
        Data(k64k), Data(k64k), Alive(), Data("x"), Gone()},
       0,
       0,
       0,
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    Run(row.steps);
    EXPECT_EQ(world_.dest.ends, row.dest_ends);
    EXPECT_EQ(world_.source.ends, row.source_ends);
    EXPECT_EQ(world_.replies.size(), static_cast<size_t>(row.replies));
    EXPECT_EQ(Payloads(YOR_DG_DROP).size(), static_cast<size_t>(row.drops));
    Finish();
  }

  // The reply handler gets the opinion, the log text and the tree.
  ASSERT_NE(Open(), nullptr);
  Run({Reply(2, "changed 3 links")});
  ASSERT_EQ(world_.replies.size(), 1u);
  EXPECT_EQ(world_.replies[0].opinion, 2);
  EXPECT_EQ(world_.replies[0].log, "changed 3 links");
  EXPECT_EQ(world_.replies[0].verdict, "clean");
  Finish();
}

// A non-zero result of any application handler ends the session.
TEST_F(YorClientTest, HandlerResultEndsTheSession) {
  struct Row {
    const char *name;
    bool in_reply;
    std::vector<Step> steps;
  } rows[] = {
      {"destination chunk", false, {Data("abc")}},
      {"destination end", false, {Eof(YOR_FLOW_DEST)}},
      {"source chunk", false, {Source("abc")}},
      {"passed input", false, {Grant(kPass1, YOR_UNLIMITED), Push(10)}},
      {"reply", true, {Reply(6)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    if (row.in_reply) {
      world_.on_reply = [](ZaricSession *) { return 1; };
    } else {
      world_.on_data = [](ZaricSession *, int, int) { return 1; };
    }
    Run(row.steps);
    EXPECT_EQ(world_.deleted, 1);
    Finish();
  }
}

// Flow-control reports: the consumed offsets of the destination and source
// rings, with flag 1 and/or 4, once a quarter of a ring was consumed since
// the last report or the ring was emptied.
TEST_F(YorClientTest, FlowControlReports) {
  const std::string half(65536, 'h');
  struct Row {
    const char *name;
    std::vector<Step> steps;
    std::vector<Report> reports;
  } rows[] = {
      // Chunks wait behind passes whose input is not pushed yet: each push
      // lets the chunks up to the next pass through.
      {"a quarter consumed, then the ring emptied",
       {Grant(kPass1, 10), Data(half), Data(half), Grant(kPass1, 10), Data("z"), Push(10),
        Push(10)},
       {{131072, 0, 1}, {131073, 0, 1}}},
      {"less than a quarter: only once the ring is empty",
       {Grant(kPass1, 10), Data(std::string(1000, 'a')), Grant(kPass1, 10), Data("z"), Push(10),
        Push(10)},
       {{1001, 0, 1}}},
      {"every emptied chunk", {Data("abc"), Data("de")}, {{3, 0, 1}, {5, 0, 1}}},
      {"source chunks", {Source(std::string(1000, 's'))}, {{0, 1000, 4}}},
      {"passed input is not reported", {Grant(kPass1, YOR_UNLIMITED), Push(5000)}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    Run(row.steps);
    EXPECT_EQ(Reports(), row.reports);
    Finish();
  }
}

// While the input's end is unknown, input released below the size minus
// the space threshold raises YOR_SIGNAL_BUFFER_SPACE with the free room.
// With the old sizes: 65536 bytes, threshold 16384. The input is released
// up to the smaller of the positions of flows 1 and 2.
TEST_F(YorClientTest, BufferSpaceSignalCarriesFreeRoom) {
  struct Row {
    const char *name;
    std::vector<Step> steps;
    intptr_t room;  // 0: no signal
  } rows[] = {
      {"20000 released", {Push(65536), Grant(kSkip2, YOR_UNLIMITED), Grant(kPass1, 20000)}, 20000},
      {"10000 released is not enough",
       {Push(65536), Grant(kSkip2, YOR_UNLIMITED), Grant(kPass1, 10000)},
       0},
      {"flow 2 behind flow 1 holds the input",
       {Push(65536), Grant(kPass2, 5000), Grant(kPass1, YOR_UNLIMITED)},
       0},
      {"flow 2 sets the release when it is behind",
       {Push(65536), Grant(kSkip2, 30000), Grant(kPass1, YOR_UNLIMITED)},
       30000},
      {"no signal once the end was pushed",
       {Push(65536), PushEnd(), Grant(kSkip2, YOR_UNLIMITED), Grant(kPass1, YOR_UNLIMITED)},
       0},
  };
  Configure("", "yes");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    world_.signals.clear();
    Run(row.steps);
    std::vector<intptr_t> rooms;
    for (const auto &[signal, data] : world_.signals) {
      if (signal == YOR_SIGNAL_BUFFER_SPACE) {
        rooms.push_back(data);
      }
    }
    if (row.room == 0) {
      EXPECT_TRUE(rooms.empty());
    } else {
      ASSERT_FALSE(rooms.empty());
      for (intptr_t room : rooms) {
        EXPECT_EQ(room, row.room);
      }
      // The room is there: a push of that size is taken.
      EXPECT_EQ(yor_push_data(session_, Input().data(), static_cast<int>(row.room)), 0);
    }
    Finish();
  }
}

// The comm's signals reach the application renumbered; others unchanged.
TEST_F(YorClientTest, CommSignalsReachTheApplicationRenumbered) {
  ZaricSession *s = Open();
  ASSERT_NE(s, nullptr);
  // The connect itself: connected, then the queue drained.
  ASSERT_GE(world_.signals.size(), 2u);
  EXPECT_EQ(world_.signals[0].first, YOR_SIGNAL_CONNECTED);
  EXPECT_EQ(world_.signals[1].first, YOR_SIGNAL_CAN_SEND);
  struct Row {
    int comm_signal;
    int app_signal;
  } rows[] = {
      {ZARIC_SIGNAL_CONNECTED, YOR_SIGNAL_CONNECTED},
      {ZARIC_SIGNAL_QUEUE_EMPTY, YOR_SIGNAL_CAN_SEND},
      {ZARIC_SIGNAL_CONNECT_FAILED, YOR_SIGNAL_CONNECT_FAILED},
      {0x20099, 0x20099},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.comm_signal);
    world_.signals.clear();
    yor_client_signal_hook(s, row.comm_signal, nullptr);
    ASSERT_EQ(world_.signals.size(), 1u);
    EXPECT_EQ(world_.signals[0].first, row.app_signal);
    EXPECT_EQ(world_.signals[0].second, 0);
  }
  Finish();
}

// A handler that destroys its comm ends the session inside the call: the
// library touches nothing of the session afterwards (the sanitizer build
// checks) and calls no handler of it again.
TEST_F(YorClientTest, HandlerThatDestroysItsCommEndsCleanly) {
  auto destroy = [](ZaricSession *s) { zaric_destroy_comm(s->comm); };
  struct Row {
    const char *name;
    int flow;  // the data handler that destroys; 0: another handler
    bool in_reply;
    int signal;  // the signal whose handler destroys
    std::vector<Step> steps;
  } rows[] = {
      {"destination, passed input",
       YOR_FLOW_DEST,
       false,
       0,
       {Grant(kPass1, YOR_UNLIMITED), Grant(kPass2, YOR_UNLIMITED), Push(20000)}},
      {"destination, a server chunk", YOR_FLOW_DEST, false, 0, {Data(In(0, 20000))}},
      {"destination, its end", YOR_FLOW_DEST, false, 0, {Data("ab"), Eof(YOR_FLOW_DEST)}},
      {"source, a server chunk", YOR_FLOW_SOURCE, false, 0, {Source(In(0, 20000))}},
      {"reply", 0, true, 0, {Data("ab"), Eof(YOR_FLOW_DEST), Reply(6)}},
      {"buffer space signal",
       0,
       false,
       YOR_SIGNAL_BUFFER_SPACE,
       {Push(10000), Grant(kPass1, YOR_UNLIMITED)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(Open(), nullptr);
    int acted = 0;
    int calls_after = 0;
    if (row.flow != 0) {
      world_.on_data = [&](ZaricSession *s, int flow, int) {
        if (acted > 0) {
          ++calls_after;
        } else if (flow == row.flow) {
          ++acted;
          destroy(s);
        }
        return 0;
      };
    }
    if (row.in_reply) {
      world_.on_reply = [&](ZaricSession *s) {
        ++acted;
        destroy(s);
        return 0;
      };
    }
    if (row.signal != 0) {
      world_.on_signal = [&](ZaricSession *s, int signal) {
        if (acted > 0) {
          ++calls_after;
        } else if (signal == row.signal) {
          ++acted;
          destroy(s);
        }
      };
    }
    Run(row.steps);
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(calls_after, 0);
    EXPECT_EQ(world_.deleted, 1);
    EXPECT_TRUE(peer_->Ended());
    world_.on_data = nullptr;
    world_.on_reply = nullptr;
    world_.on_signal = nullptr;
    Finish();
  }
}

// A client whose output backs up: small socket buffers, and a fake server
// that stops reading.
class YorClientCongestedTest : public YorClientTest {
 protected:
  void SetUp() override {
    small_receive_ = true;
    YorClientTest::SetUp();
  }
};

// A report that cannot be sent is not lost: it goes once the output drains
// (YOR_SIGNAL_CAN_SEND), and so does the input that waited.
TEST_F(YorClientCongestedTest, FailedReportIsSentWhenTheOutputDrains) {
  ASSERT_NE(Open(), nullptr);
  // The client's socket and connection keep small buffers, as loopback
  // would otherwise absorb megabytes, and its send queue takes one
  // datagram: once it holds one, ordinary sends fail.
  KtConn *conn = zaric::comm_tcp(session_->comm)->conn;
  int size = 4096;
  ASSERT_EQ(setsockopt(conn->id, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  ASSERT_EQ(ktasync_set_max_buffer(conn, 16384), 0);
  client_->queue_size_limit = 1;
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_BUFFER_STATUS, sid_, Be32(kPass2) + Be32(YOR_UNLIMITED))));
  const int total = static_cast<int>(State()->input.size);
  ASSERT_EQ(yor_push_data(session_, Input().data(), total), 0);
  Passes(200);
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DATA, sid_, "abc")));
  EXPECT_TRUE(PassesUntil([&] { return world_.dest.bytes == "abc"; }));
  EXPECT_EQ(State()->report_pending, 1);
  // The fake server reads again.
  world_.signals.clear();
  Settle();
  EXPECT_EQ(State()->report_pending, 0);
  EXPECT_EQ(Reports(), (std::vector<Report>{{3, 0, 1}}));
  std::string data;
  for (const std::string &p : Payloads(YOR_DG_DATA)) {
    EXPECT_LE(p.size(), static_cast<size_t>(YOR_SERVER_CHUNK));
    data += p;
  }
  EXPECT_EQ(data.size(), static_cast<size_t>(total));
  EXPECT_TRUE(data == In(0, static_cast<size_t>(total)));
  bool can_send = false;
  for (const auto &[signal, ignored] : world_.signals) {
    can_send = can_send || signal == YOR_SIGNAL_CAN_SEND;
  }
  EXPECT_TRUE(can_send);
  Finish();
}

// An end of stream on flow 2 that the full output refuses is owed, not
// lost: it goes once the output drains, exactly once.
TEST_F(YorClientCongestedTest, RefusedEndGoesWhenTheOutputDrains) {
  struct Row {
    const char *name;
    int flags;  // of the grant that reaches past the empty input
  } rows[] = {
      {"a pass past the end", kPass2},
      {"a skip past the end", kSkip2},
  };
  const int queue_limit = client_->queue_size_limit;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    client_->queue_size_limit = queue_limit;
    ASSERT_NE(Open(), nullptr);
    KtConn *conn = zaric::comm_tcp(session_->comm)->conn;
    int size = 4096;
    ASSERT_EQ(setsockopt(conn->id, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(ktasync_set_max_buffer(conn, 16384), 0);
    client_->queue_size_limit = 1;
    // Fill the output with the session's own datagrams until it refuses.
    std::string filler(8192, 'f');
    int sends = 0;
    while (sends < 1000) {
      ZaricDatagram dg;
      dg_set_header(&dg, session_, YOR_DG_DATA, filler.data(), static_cast<int>(filler.size()));
      if (zaric_send_datagram(session_, &dg) != 0) {
        break;
      }
      ++sends;
    }
    ASSERT_LT(sends, 1000);
    ASSERT_EQ(yor_push_data(session_, nullptr, 0), 0);
    ASSERT_TRUE(peer_->Send(
        DgBytes(YOR_DG_BUFFER_STATUS, sid_, Be32(static_cast<uint32_t>(row.flags)) + Be32(100))));
    EXPECT_TRUE(PassesUntil([&] { return State()->server.granted != 0; }));
    Passes(20);
    EXPECT_EQ(State()->eof_sent, 0);
    // The fake server reads again.
    Settle();
    EXPECT_EQ(EofWords(), (std::vector<uint32_t>{YOR_FLOW_SERVER}));
    EXPECT_EQ(State()->eof_sent, 1);
    Finish();
  }
}

// With the reply in and the end of flow 1 received (flow 4 inactive), the
// session no longer needs its peer: it outlives the peer's END or the
// connection's loss on the void comm, still delivers what its input holds
// and then ends.
TEST_F(YorClientTest, SessionThatNeedsNoPeerOutlivesItsPeer) {
  struct Row {
    const char *name;
    bool close;  // the connection goes; else the peer sends END
  } rows[] = {
      {"END from the peer", false},
      {"connection closed", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ZaricSession *s = Open();
    ASSERT_NE(s, nullptr);
    // The end waits behind a pass of input not pushed yet.
    Run({Grant(kPass1, 1000), Eof(YOR_FLOW_DEST), Reply(6), Alive()});
    EXPECT_NE(s->flags & ZARIC_SESS_NO_PEER, 0);
    // It no longer counts among the sessions that keep the comm.
    EXPECT_EQ(zaric_comm_is_needed(s->comm), 0);
    EXPECT_EQ(world_.dest.ends, 0);
    if (row.close) {
      peer_->Close();
    } else {
      ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, sid_)));
    }
    EXPECT_TRUE(PassesUntil(
        [&] { return world_.deleted != 0 || (s->flags & ZARIC_SESS_ON_VOID) != 0; }));
    ASSERT_EQ(world_.deleted, 0);
    EXPECT_NE(s->flags & ZARIC_SESS_ON_VOID, 0);
    EXPECT_EQ(s->comm->type, ZARIC_COMM_VOID);
    ASSERT_EQ(yor_push_data(s, Input().data(), 1000), 0);
    EXPECT_TRUE(PassesUntil([&] { return world_.deleted != 0; }));
    EXPECT_TRUE(world_.dest.bytes == In(0, 1000));
    EXPECT_EQ(world_.dest.ends, 1);
    EXPECT_EQ(world_.deleted, 1);
    session_ = nullptr;
    peer_.reset();
  }
}

}  // namespace
