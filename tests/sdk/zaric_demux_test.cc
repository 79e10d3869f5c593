// The demultiplexer, fragments, RPC, pings and keep-alives, seen from a raw
// fake peer on a loopback connection to a server entity of a test protocol.
#include "sdk/zaric_demux.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_ping.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARIC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARIC_TEST_ASAN 1
#endif
#endif

#ifdef ZARIC_TEST_ASAN
// No datagram of these tests may make the process allocate more than 64 MB
// at once (the largest they deliver is 16 MiB and a byte): a peer announcing
// a 4 GB total must not get 4 GB.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=64:allocator_may_return_null=0";
}
#endif

namespace {

using zaric_test::Be16;
using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::FragmentBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::ReadBe32;

constexpr int kTypeId = 0x21;  // owns 0x2000..0x21FF

struct Server {
  std::map<uint32_t, ZaricSession *> sessions;  // live ones by identifier
  std::map<uint32_t, int> end_reasons;          // ended ones
  int demux_calls = 0;
  int demux_result = 0;
  int last_type = 0;
  std::string last_payload;
};
Server *g_server = nullptr;

int Creator(ZaricSession *s) {
  g_server->sessions[s->id] = s;
  return 0;
}
void Deletor(ZaricSession *s) {
  g_server->sessions.erase(s->id);
  g_server->end_reasons[s->id] = s->end_reason;
}
int Demux(ZaricSession *, ZaricDatagram *dg) {
  ++g_server->demux_calls;
  g_server->last_type = zaric::dg_type(dg);
  g_server->last_payload.assign(reinterpret_cast<const char *>(dg->data),
                                static_cast<size_t>(dg->used));
  return g_server->demux_result;
}

const ZaricEntityType kServerType = {
    kTypeId, "tst_server", Demux,   Creator, Deletor, nullptr,
    Creator, Deletor,      nullptr, nullptr, nullptr,
};

class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_server = &server_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    port_ = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    entity_ = zaric_test::LoopbackServerEntity(env_, &kServerType, port_);
    ASSERT_NE(entity_, nullptr);
    ASSERT_EQ(zaric_start_server(entity_), 0);
    Reconnect();
  }

  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {entity_});
    g_server = nullptr;
  }

  void Reconnect() {
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    ASSERT_TRUE(peer_->Connect(port_));
  }

  // Create asks for session |id| (generic with |type| 16) and expects
  // ESTABLISHED.
  void Create(uint32_t id, int type = DGTYPE_CREATE_SESSION) {
    ASSERT_TRUE(peer_->Send(DgBytes(type, id)));
    RawDg dg;
    ASSERT_TRUE(peer_->NextOfType(DGTYPE_ESTABLISHED, &dg));
    ASSERT_EQ(dg.session, id);
    ASSERT_EQ(server_.sessions.count(id), 1u);
  }

  // Expect reads the next datagram, which must be of |type| for |session|.
  RawDg Expect(int type, uint32_t session) {
    RawDg dg;
    EXPECT_TRUE(peer_->Next(&dg));
    EXPECT_EQ(dg.type, type);
    EXPECT_EQ(dg.session, session);
    return dg;
  }

  // ServeNamed makes the server entity anew under the name "tst_server",
  // with its key "max_dg_size" set to |max_dg_size| ("": not set), on a new
  // port, and connects the peer to it.
  void ServeNamed(const char *max_dg_size) {
    peer_.reset();
    zaric_destroy_entity(entity_);
    entity_ = nullptr;
    ASSERT_EQ(zaric_info_set(env_->info, "tst_server", "max_dg_size", max_dg_size, nullptr), 0);
    port_ = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    entity_ =
        zaric_init_entity(env_, &kServerType, ZARIC_ENTITY_NAME, "tst_server", ZARIC_SERVER_IP,
                          static_cast<uint32_t>(htonl(INADDR_LOOPBACK)), ZARIC_SERVER_PORT,
                          static_cast<int>(htons(static_cast<uint16_t>(port_))), 0);
    ASSERT_NE(entity_, nullptr);
    ASSERT_EQ(zaric_start_server(entity_), 0);
    Reconnect();
  }

  ZaricComm *OnlyComm() {
    EXPECT_EQ(hash_count(entity_->comms), 1);
    HashIter *it = hash_iter_create(entity_->comms);
    auto *comm = static_cast<ZaricComm *>(hash_iter_next(it));
    free(it);
    return comm;
  }

  ManualClock clock_;
  Server server_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *entity_ = nullptr;
  int port_ = 0;
  std::unique_ptr<RawPeer> peer_;
};

// Control answers: RESET for a datagram of an unknown session, nothing for a
// RESET; a second CREATE of a live identifier is refused silently; a CREATE
// with another header version is answered BAD_VERSION; a stopped server
// answers CREATE with RESET.
TEST_F(RawPeerTest, ControlAnswers) {
  ASSERT_TRUE(peer_->Send(DgBytes(0x2001, 77, "x")));
  Expect(DGTYPE_RESET, 77);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_RESET, 78)));
  EXPECT_TRUE(peer_->Quiet());

  Create(5);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, 5)));
  EXPECT_TRUE(peer_->Quiet());
  EXPECT_EQ(server_.sessions.size(), 1u);

  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, 6, {}, 1, 2)));
  Expect(DGTYPE_BAD_VERSION, 6);

  zaric_stop_server(entity_);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, 7)));
  Expect(DGTYPE_RESET, 7);
  EXPECT_EQ(server_.sessions.count(7), 0u);
}

// What an open session does with each type: RPC types nobody waits for are
// answered 0x100; low types are dropped (the session stays); a type of
// another protocol and a failing protocol demultiplexer end the session; a
// generic session drops whatever the RPC layer declines.
TEST_F(RawPeerTest, SessionTypes) {
  struct Case {
    const char *name;
    int create;  // 1 plain, 16 generic
    int type;
    int demux_result;
    int answer;  // the datagram type sent back, -1 none
    bool survives;
    int demux_calls;
  };
  const Case cases[] = {
      {"rpc type nobody waits for", 1, 0x150, 0, DGTYPE_RPC_NO_WAITER, true, 0},
      {"low type on a plain session", 1, 0x40, 0, -1, true, 0},
      {"low type on a generic session", 16, 0x40, 0, -1, true, 0},
      {"protocol type on a generic session", 16, 0x2005, 0, -1, true, 0},
      {"type of another protocol", 1, 0x0C01, 0, DGTYPE_END, false, 0},
      {"the pair's other half", 1, 0x2105, 0, -1, true, 1},
      {"demultiplexer accepts", 1, 0x2005, 0, -1, true, 1},
      {"demultiplexer returns 1", 1, 0x2005, 1, DGTYPE_END, false, 1},
      {"demultiplexer returns -2", 1, 0x2005, -2, DGTYPE_END, false, 1},
      {"demultiplexer returns 2", 1, 0x2005, 2, DGTYPE_END, false, 1},
  };
  uint32_t id = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Create(++id, c.create);
    server_.demux_calls = 0;
    server_.demux_result = c.demux_result;
    ASSERT_TRUE(peer_->Send(DgBytes(c.type, id, "pay")));
    if (c.answer < 0) {
      EXPECT_TRUE(peer_->Quiet());
    } else {
      RawDg dg = Expect(c.answer, id);
      if (c.answer == DGTYPE_RPC_NO_WAITER) {
        EXPECT_EQ(dg.payload, Be32(static_cast<uint32_t>(c.type)));
      }
      // The passive comm tells the peer when its last session went.
      if (!c.survives) {
        Expect(DGTYPE_COMM_MAY_CLOSE, 0);
      }
    }
    EXPECT_EQ(server_.sessions.count(id) == 1, c.survives);
    EXPECT_EQ(server_.demux_calls, c.demux_calls);
    if (c.survives) {
      ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, id)));
      peer_->Pump(5);
      RawDg dg;
      ASSERT_TRUE(peer_->Next(&dg));  // COMM_MAY_CLOSE, and no END
      EXPECT_EQ(dg.type, DGTYPE_COMM_MAY_CLOSE);
    }
  }
}

// The version request on any session: 6000, 1, 591000010, the product and
// the version text.
TEST_F(RawPeerTest, VersionRpc) {
  Create(3);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_RPC_VERSION_REQUEST, 3)));
  RawDg dg = Expect(DGTYPE_RPC_VERSION_REPLY, 3);
  const char *text = nullptr;
  zaric_get_sdk_version(nullptr, nullptr, nullptr, nullptr, &text);
  EXPECT_EQ(dg.payload, Be32(6000) + Be32(1) + Be32(591000010) +
                            zaric_test::StrField("Zaric SDK 6.0") + zaric_test::StrField(text));
}

// END, RESET and DROP from the peer end the session with their reasons and
// are never answered with END; the passive comm sends COMM_MAY_CLOSE once
// its last session is gone.
TEST_F(RawPeerTest, PeerEndsResetsAndDrops) {
  const struct {
    int type;
    int reason;
  } cases[] = {{DGTYPE_END, PEER_ENDED},
               {DGTYPE_RESET, PEER_SEND_RESET},
               {DGTYPE_DROP_SESSION, PEER_SEND_DROP}};
  uint32_t id = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Create(++id);
    ASSERT_TRUE(peer_->Send(DgBytes(c.type, id)));
    Expect(DGTYPE_COMM_MAY_CLOSE, 0);
    EXPECT_TRUE(peer_->Quiet());
    EXPECT_EQ(server_.end_reasons[id], c.reason);
  }
}

// Pings: 13 is answered by 14 (the identifier, 0); 11 by 12 with the type
// identifier and "version-1.0" for session 0. Unsolicited 12 and 14 (with
// or without a configuration tree) change nothing and leave the comm open.
TEST_F(RawPeerTest, PingAnswersAndUnsolicitedReplies) {
  Create(4);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REQUEST, 4, Be32(7) + Be32(3))));
  RawDg dg = Expect(DGTYPE_PING_PEER_REPLY, 4);
  EXPECT_EQ(dg.payload, Be32(7) + Be32(0));

  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REQUEST, 99, Be32(7) + Be32(3))));
  EXPECT_TRUE(peer_->Quiet());

  ASSERT_TRUE(peer_->Send(DgBytes(PING_ENTITY_REQUEST, 4)));
  dg = Expect(DGTYPE_PING_ENTITY_REPLY, 0);
  EXPECT_EQ(dg.payload, Be32(kTypeId) + Be32(1) + std::string("\x01\x01", 2) + Be32(1) +
                            zaric_test::StrField("version-1.0"));

  zaric_info *tree = zaric_info_init();
  ASSERT_NE(tree, nullptr);
  char key[] = "motto";
  char value[] = "ping";
  char *tokens[] = {key, value};
  ASSERT_EQ(zaric_info_set_path(tree, tokens, 2), 0);
  std::string tree_text = info2str(tree, nullptr, 0);
  zaric_info_destroy(tree);

  const std::string unsolicited[] = {
      DgBytes(DGTYPE_PING_ENTITY_REPLY, 0, Be32(kTypeId)),
      DgBytes(DGTYPE_PING_PEER_REPLY, 4, Be32(0) + Be32(0)),
      DgBytes(DGTYPE_PING_PEER_REPLY, 4,
              Be32(0) + Be32(1) + Be32(1) + zaric_test::StrField(tree_text)),
      DgBytes(DGTYPE_PING_PEER_REPLY, 99,
              Be32(0) + Be32(1) + Be32(1) + zaric_test::StrField(tree_text)),
      DgBytes(DGTYPE_PING_PEER_REPLY, 4, Be32(0)),  // too short
  };
  for (const std::string &bytes : unsolicited) {
    ASSERT_TRUE(peer_->Send(bytes));
    EXPECT_TRUE(peer_->Quiet());
  }
  EXPECT_EQ(server_.sessions.count(4), 1u);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REQUEST, 4, Be32(8) + Be32(0))));
  dg = Expect(DGTYPE_PING_PEER_REPLY, 4);
  EXPECT_EQ(dg.payload, Be32(8) + Be32(0));
}

// The test plays the requester of a session ping: it keeps a record in the
// session and arms the timeout. An answer 1.5 s later reports 1500 ms and
// the tree it carried; an answer with another identifier leaves the ping
// outstanding until its timeout reports -5.
struct PingOutcome {
  int calls = 0;
  int info_flag = -1;
  std::string motto;
  int round_trip = -1;
  int status = 1;
};

void OnPing(ZaricSession *, int info_flag, zaric_info *tree, int round_trip, int status,
            void *user) {
  auto *out = static_cast<PingOutcome *>(user);
  ++out->calls;
  out->info_flag = info_flag;
  out->round_trip = round_trip;
  out->status = status;
  if (tree != nullptr) {
    const char *motto = info2str(tree, nullptr, 0);
    out->motto = motto != nullptr ? motto : "";
  }
}

TEST_F(RawPeerTest, PingRequesterSeesRoundTripAndTimeout) {
  Create(4);
  ZaricSession *s = server_.sessions[4];
  PingOutcome outcome;
  auto start_ping = [&](int ping_id) {
    auto *record = static_cast<ZaricPingRecord *>(calloc(1, sizeof(ZaricPingRecord)));
    record->callback = OnPing;
    record->comm = s->comm;
    record->user_data = &outcome;
    record->session = s;
    record->send_time = zaric::T_event_now();
    s->ping = record;
    s->ping_id = ping_id;
    s->ping_state |= ZARIC_PING_OUTSTANDING;
    zaric_schedule(env_, 10000, zaric::ping_peer_timeout_timer, record);
  };

  zaric_info *tree = zaric_info_init();
  char key[] = "motto";
  char value[] = "pong";
  char *tokens[] = {key, value};
  ASSERT_EQ(zaric_info_set_path(tree, tokens, 2), 0);
  std::string tree_text = info2str(tree, nullptr, 0);
  zaric_info_destroy(tree);

  start_ping(5);
  clock_.Advance(1500);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REPLY, 4,
                                  Be32(5) + Be32(1) + Be32(1) + zaric_test::StrField(tree_text))));
  peer_->Pump(5);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.round_trip, 1500);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.info_flag, 1);
  EXPECT_EQ(outcome.motto, tree_text);
  EXPECT_EQ(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  EXPECT_EQ(s->ping, nullptr);

  outcome = PingOutcome{};
  start_ping(6);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REPLY, 4, Be32(5) + Be32(0))));
  peer_->Pump(5);
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_NE(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  clock_.Advance(10000);
  peer_->Pump(3);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.status, ZARIC_PING_TIMED_OUT);
  EXPECT_EQ(outcome.round_trip, 0);
  EXPECT_EQ(s->ping, nullptr);

  // A request that could not go out completes through the responder with
  // the record's status, and its timeout no longer runs.
  outcome = PingOutcome{};
  start_ping(8);
  s->ping->status = ZARIC_PING_SEND_FAILED;
  zaric_schedule(env_, 0, zaric::ping_peer_responder_timer, s->ping);
  peer_->Pump(2);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.status, ZARIC_PING_SEND_FAILED);
  EXPECT_EQ(s->ping, nullptr);
  clock_.Advance(10000);
  peer_->Pump(2);
  EXPECT_EQ(outcome.calls, 1);

  // A session destroyed with a ping outstanding frees the record and
  // cancels its timer.
  outcome = PingOutcome{};
  start_ping(7);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 4)));
  peer_->Pump(5);
  EXPECT_EQ(server_.sessions.count(4), 0u);
  clock_.Advance(20000);
  peer_->Pump(3);
  EXPECT_EQ(outcome.calls, 0);
}

// A ping callback may destroy its session's comm, and the session with it,
// whichever way the ping ends: the record is freed once and nothing of the
// session is touched afterwards.
int g_ping_callbacks = 0;
void DestroyCommOnPing(ZaricSession *s, int, zaric_info *, int, int, void *) {
  ++g_ping_callbacks;
  zaric_destroy_comm(s->comm);
}

TEST_F(RawPeerTest, PingCallbackMayDestroyTheComm) {
  enum Outcome { kReply, kTimeout, kSendFailed };
  for (Outcome outcome : {kReply, kTimeout, kSendFailed}) {
    SCOPED_TRACE(outcome == kReply ? "reply" : outcome == kTimeout ? "timeout" : "send failed");
    Reconnect();
    Create(4);
    ZaricSession *s = server_.sessions[4];
    auto *record = static_cast<ZaricPingRecord *>(calloc(1, sizeof(ZaricPingRecord)));
    record->callback = DestroyCommOnPing;
    record->comm = s->comm;
    record->session = s;
    record->send_time = zaric::T_event_now();
    s->ping = record;
    s->ping_id = 9;
    s->ping_state |= ZARIC_PING_OUTSTANDING;
    zaric_schedule(env_, 10000, zaric::ping_peer_timeout_timer, record);
    g_ping_callbacks = 0;
    switch (outcome) {
      case kReply:
        ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REPLY, 4, Be32(9) + Be32(0))));
        break;
      case kTimeout:
        clock_.Advance(10000);
        break;
      case kSendFailed:
        record->status = ZARIC_PING_SEND_FAILED;
        zaric_schedule(env_, 0, zaric::ping_peer_responder_timer, record);
        break;
    }
    peer_->Pump(5);
    EXPECT_EQ(g_ping_callbacks, 1);
    EXPECT_EQ(server_.sessions.count(4), 0u);
    EXPECT_EQ(hash_count(entity_->comms), 0);
  }
}

// A session that does not need a peer survives its peer's END and the
// loss of its comm on the entity's void comm, which drops what it sends.
TEST_F(RawPeerTest, SessionWithoutPeerMovesToTheVoidComm) {
  Create(1);
  Create(2);
  ZaricSession *s1 = server_.sessions[1];
  ZaricSession *s2 = server_.sessions[2];
  zaric_session_set_flags(s1, ZARIC_SESS_NO_PEER);
  zaric_session_set_flags(s2, ZARIC_SESS_NO_PEER);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 1)));
  EXPECT_TRUE(peer_->Quiet());
  ASSERT_NE(entity_->void_comm, nullptr);
  EXPECT_EQ(s1->comm, entity_->void_comm);
  EXPECT_NE(s1->flags & ZARIC_SESS_ON_VOID, 0);

  peer_->Close();
  for (int i = 0; i < 20 && s2->comm != entity_->void_comm; ++i) {
    zaric::T_event_run_once(env_->t_env, 1);
  }
  EXPECT_EQ(s2->comm, entity_->void_comm);
  EXPECT_EQ(server_.sessions.size(), 2u);
  EXPECT_TRUE(server_.end_reasons.empty());
  ZaricDatagram dg;
  dg_init(&dg, s2, 0x2101, nullptr, 0);
  EXPECT_EQ(zaric_send_datagram(s2, &dg), 0);
  // Destroying the entity ends them with their last comm.
  zaric_destroy_entity(entity_);
  entity_ = nullptr;
  EXPECT_EQ(server_.end_reasons[1], COMM_IS_DEAD);
  EXPECT_EQ(server_.end_reasons[2], COMM_IS_DEAD);
}

// The RPC wait list: a second wait for a type replaces the first; only
// types 0x100..0x1FF can be waited for; destroying the session calls the
// waiting callbacks, the latest first, with no datagram.
std::vector<std::string> g_rpc_log;
int RpcA(ZaricSession *, ZaricDatagram *dg, void *) {
  g_rpc_log.push_back(dg != nullptr ? "A got" : "A flushed");
  return 0;
}
int RpcB(ZaricSession *, ZaricDatagram *dg, void *) {
  g_rpc_log.push_back(dg != nullptr ? "B got" : "B flushed");
  return 0;
}
int RpcC(ZaricSession *, ZaricDatagram *dg, void *) {
  g_rpc_log.push_back(dg != nullptr ? "C got" : "C flushed");
  return 0;
}

TEST_F(RawPeerTest, RpcWaitList) {
  g_rpc_log.clear();
  Create(3);
  ZaricSession *s = server_.sessions[3];
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0x150, RpcA, nullptr), 0);
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0x150, RpcB, nullptr), 0);
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0x160, RpcC, nullptr), 0);
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0x200, RpcC, nullptr), -1);
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0xFF, RpcC, nullptr), -1);
  ASSERT_TRUE(peer_->Send(DgBytes(0x150, 3)));
  EXPECT_TRUE(peer_->Quiet());
  EXPECT_EQ(g_rpc_log, std::vector<std::string>{"B got"});
  EXPECT_EQ(zaric_rpc_unwait(s, 0x170), -1);
  EXPECT_EQ(zaric_rpc_wait_for_dg(s, 0x170, RpcA, nullptr), 0);
  EXPECT_EQ(zaric_rpc_unwait(s, 0x170), 0);
  g_rpc_log.clear();
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 3)));
  peer_->Pump(5);
  EXPECT_EQ(g_rpc_log, (std::vector<std::string>{"C flushed", "B flushed"}));
}

// Keep-alives go out at the smallest interval of the comm's sessions with
// that session's identifier; when it leaves, the next one takes over.
TEST_F(RawPeerTest, KeepAliveFollowsTheSmallestInterval) {
  Create(1);
  Create(2);
  ZaricSession *s1 = server_.sessions[1];
  ZaricSession *s2 = server_.sessions[2];
  s1->keep_alive_interval = 30000;
  set_keep_alive(s1);
  s2->keep_alive_interval = 10000;
  set_keep_alive(s2);
  ZaricComm *comm = s1->comm;
  EXPECT_EQ(comm->keep_alive_interval, 10000);
  EXPECT_EQ(comm->keep_alive_owner, 2u);

  // The running timer keeps its time, then re-arms at 10 s.
  clock_.Advance(29999);
  EXPECT_TRUE(peer_->Quiet(3));
  clock_.Advance(1);
  Expect(DGTYPE_KEEP_ALIVE, 2);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(10000);
    Expect(DGTYPE_KEEP_ALIVE, 2);
  }

  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 2)));
  peer_->Pump(5);
  EXPECT_EQ(comm->keep_alive_owner, 1u);
  EXPECT_EQ(comm->keep_alive_interval, 30000);
  clock_.Advance(29999);
  EXPECT_TRUE(peer_->Quiet(3));
  clock_.Advance(1);
  Expect(DGTYPE_KEEP_ALIVE, 1);

  // Received keep-alives are accepted and ignored.
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_KEEP_ALIVE, 1)));
  EXPECT_TRUE(peer_->Quiet(3));
  EXPECT_EQ(server_.demux_calls, 0);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
  }
  return s;
}

// A valid series of 65036, 65036 and 1 bytes is dispatched once, whole, after
// its third piece; and a datagram sent to the peer above 0x10000 bytes goes
// as pieces of 65036 bytes with one identifier, indexes from 0 and the count
// of pieces it really takes, also for a total that is an exact multiple of
// the piece: the count and the bytes on the wire are those of the pieces
// alone.
TEST_F(RawPeerTest, FragmentsBothWays) {
  Create(1);
  std::string whole = Pattern(2 * 65036 + 1, 3);
  const uint32_t total = static_cast<uint32_t>(whole.size());
  ASSERT_TRUE(peer_->Send(FragmentBytes(1, 0x2007, 9, 0, 3, total, whole.substr(0, 65036))));
  ASSERT_TRUE(peer_->Send(FragmentBytes(1, 0x2007, 9, 1, 3, total, whole.substr(65036, 65036))));
  peer_->Pump(5);
  EXPECT_EQ(server_.demux_calls, 0);
  ASSERT_TRUE(peer_->Send(FragmentBytes(1, 0x2007, 9, 2, 3, total, whole.substr(2 * 65036))));
  peer_->Pump(5);
  EXPECT_EQ(server_.demux_calls, 1);
  EXPECT_EQ(server_.last_type, 0x2007);
  EXPECT_TRUE(server_.last_payload == whole);

  struct Case {
    const char *name;
    size_t size;
    uint32_t count;  // 0: sent whole
  };
  const Case cases[] = {
      {"the largest whole datagram", 0x10000, 0},
      {"one byte above it", 0x10001, 2},
      {"two whole pieces", 2 * 65036, 2},
      {"three whole pieces", 3 * 65036, 3},
      {"three whole pieces and one byte", 3 * 65036 + 1, 4},
      {"200 KB", 200 * 1024, 4},
  };
  uint32_t last_id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string down = Pattern(c.size, 5);
    ZaricDatagram dg;
    dg_set_header(&dg, server_.sessions[1], 0x2107, down.data(), static_cast<int>(down.size()));
    ASSERT_EQ(zaric_send_datagram(server_.sessions[1], &dg), 0);
    std::string got;
    size_t wire = 0;
    if (c.count == 0) {
      RawDg one = Expect(0x2107, 1);
      got = one.payload;
      wire = 12 + one.payload.size();
    }
    uint32_t dg_id = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
      SCOPED_TRACE(i);
      RawDg piece = Expect(DGTYPE_FRAGMENT, 1);
      ASSERT_GE(piece.payload.size(), 22u);
      wire += 12 + piece.payload.size();
      EXPECT_EQ(piece.payload.substr(0, 2), Be16(0x2107));
      if (i == 0) {
        dg_id = ReadBe32(piece.payload, 2);
        EXPECT_NE(dg_id, last_id);
        last_id = dg_id;
      }
      EXPECT_EQ(ReadBe32(piece.payload, 2), dg_id);
      EXPECT_EQ(ReadBe32(piece.payload, 6), i);
      EXPECT_EQ(ReadBe32(piece.payload, 10), c.count);
      EXPECT_EQ(ReadBe32(piece.payload, 14), down.size());
      uint32_t len = ReadBe32(piece.payload, 18);
      EXPECT_EQ(len, i + 1 < c.count ? 65036u : down.size() - i * 65036);
      EXPECT_EQ(piece.payload.size(), 22u + len);
      got += piece.payload.substr(22);
    }
    EXPECT_TRUE(got == down);
    // Each piece costs its 12-byte header and 22 bytes of description;
    // nothing else follows the series.
    EXPECT_EQ(wire, down.size() + (c.count == 0 ? 12u : c.count * 34u));
    EXPECT_TRUE(peer_->Quiet());
  }
}

// Hostile fragments condemn the comm: the connection ends, nothing is
// dispatched, the session ends with the comm, and nothing is allocated from
// an announced total (the sanitizer build refuses any allocation above
// 64 MB).
TEST_F(RawPeerTest, HostileFragmentsEndTheComm) {
  const std::string piece(1000, 'p');
  const std::string full(65036, 'f');
  struct Case {
    const char *name;
    std::vector<std::string> datagrams;
  };
  const Case cases[] = {
      // One short piece announced as the whole of 4 GB.
      {"total 0xFFFFFFFF", {FragmentBytes(1, 0x2007, 1, 0, 1, 0xFFFFFFFFu, piece)}},
      // A count of 0 never completes.
      {"count 0", {FragmentBytes(1, 0x2007, 1, 0, 0, 1000, piece)}},
      // The first piece must carry index 0.
      {"first index 1", {FragmentBytes(1, 0x2007, 1, 1, 2, 2000, piece)}},
      // A piece past the announced total is refused on arrival.
      {"overlong piece", {FragmentBytes(1, 0x2007, 1, 0, 2, 1000, std::string(2000, 'o'))}},
      // Pieces that do not add up to the total at the last index.
      {"short pieces",
       {FragmentBytes(1, 0x2007, 1, 0, 2, 100000, piece),
        FragmentBytes(1, 0x2007, 1, 1, 2, 100000, piece)}},
      // Two pieces that overrun the total together.
      {"second piece overruns",
       {FragmentBytes(1, 0x2007, 1, 0, 2, 1500, piece),
        FragmentBytes(1, 0x2007, 1, 1, 2, 1500, piece)}},
      // An index skipped.
      {"index skipped",
       {FragmentBytes(1, 0x2007, 1, 0, 3, 3 * 65036, full),
        FragmentBytes(1, 0x2007, 1, 2, 3, 3 * 65036, full)}},
      // Another datagram's piece in the middle.
      {"other identifier",
       {FragmentBytes(1, 0x2007, 1, 0, 2, 2000, piece),
        FragmentBytes(1, 0x2007, 2, 1, 2, 2000, piece)}},
      // The description changes under the same identifier.
      {"other total",
       {FragmentBytes(1, 0x2007, 1, 0, 2, 2000, piece),
        FragmentBytes(1, 0x2007, 1, 1, 2, 3000, piece)}},
      // No piece at all, and a piece of length -1.
      {"no piece", {DgBytes(17, 1, Be16(0x2007) + Be32(1) + Be32(0) + Be32(1) + Be32(10))}},
      {"piece of length -1",
       {DgBytes(17, 1, Be16(0x2007) + Be32(1) + Be32(0) + Be32(1) + Be32(10) + Be32(0xFFFFFFFFu))}},
      // A fragment of fragments.
      {"nested fragment", {FragmentBytes(1, 17, 1, 0, 1, 1000, piece)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_.end_reasons.clear();
    server_.demux_calls = 0;
    Create(1);
    for (const std::string &bytes : c.datagrams) {
      ASSERT_TRUE(peer_->Send(bytes));
    }
    // Data sent after the bad piece is not dispatched either.
    ASSERT_TRUE(peer_->Send(DgBytes(0x2001, 1, "after")));
    EXPECT_TRUE(peer_->Ended());
    EXPECT_EQ(server_.demux_calls, 0);
    EXPECT_EQ(server_.end_reasons[1], COMM_IS_DEAD);
    EXPECT_EQ(hash_count(entity_->comms), 0);
    Reconnect();
  }
}

// The total a first piece announces is held to the receiving entity's
// "max_dg_size" (16 MiB unless set): a datagram of exactly the limit is put
// together and delivered, one byte more is refused at its first piece. The
// refused comm never holds a reassembly buffer, the connection ends, and
// nothing is delivered: unbounded, a peer announcing 2 GB made the comm keep
// all it streamed.
TEST_F(RawPeerTest, FragmentTotalHeldToTheLimit) {
  constexpr uint32_t kSet = 3 * 65036;
  constexpr uint32_t kDefault = ZARIC_DEFAULT_MAX_DG_SIZE;
  struct Case {
    const char *name;
    const char *setting;  // "": not set
    uint32_t total;
    bool delivered;
  };
  const Case cases[] = {
      {"at the setting", "195108", kSet, true},
      {"one above the setting", "195108", kSet + 1, false},
      {"the default takes what the setting refused", "", kSet + 1, true},
      {"at the default", "", kDefault, true},
      {"one above the default", "", kDefault + 1, false},
      {"a setting above the default", "16777217", kDefault + 1, true},
      {"a 2 GB announcement", "", 0x7FFFFFF0u, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ServeNamed(c.setting));
    server_ = {};
    Create(1);
    const std::string whole = c.delivered ? Pattern(c.total, 7) : std::string(65036, 'x');
    if (c.delivered) {
      const uint32_t count = (c.total + 65035) / 65036;
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(peer_->Send(FragmentBytes(1, 0x2007, 4, i, count, c.total,
                                              std::string_view(whole).substr(i * 65036, 65036))));
      }
      for (int i = 0; i < 20000 && server_.demux_calls == 0 && !peer_->eof(); ++i) {
        peer_->Pump(1);
      }
      ASSERT_EQ(server_.demux_calls, 1);
      EXPECT_EQ(server_.last_type, 0x2007);
      EXPECT_TRUE(server_.last_payload == whole);
      EXPECT_TRUE(peer_->Quiet(3)) << "the connection ended";
      continue;
    }
    // A first piece of the most a piece holds, announcing the total: the
    // comm is watched after every pass until the connection ends.
    ASSERT_TRUE(
        peer_->Send(FragmentBytes(1, 0x2007, 4, 0, (c.total + 65035) / 65036, c.total, whole)));
    uint32_t held = 0;
    bool had_buf = false;
    for (int i = 0; i < 2000 && !peer_->eof(); ++i) {
      peer_->Pump(1);
      if (hash_count(entity_->comms) == 1) {
        ZaricComm *comm = OnlyComm();
        held = std::max(held, comm->reasm.buffer_size);
        had_buf = had_buf || comm->reasm.zbuf != nullptr;
      }
    }
    EXPECT_TRUE(peer_->eof()) << "the connection stayed open";
    EXPECT_EQ(held, 0u) << "the reassembly held bytes of a refused datagram";
    EXPECT_FALSE(had_buf);
    EXPECT_EQ(server_.demux_calls, 0);
    EXPECT_EQ(server_.end_reasons[1], COMM_IS_DEAD);
    EXPECT_EQ(hash_count(entity_->comms), 0);
  }
}

}  // namespace
