// The older revision's session ping requester, session inactivity timeouts
// and session walk, against a raw fake peer on a loopback connection to a
// server entity of a test protocol, on the loop's manual clock.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_oldrev.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::ReadBe32;

constexpr int kTypeId = 0x21;

struct Server {
  std::map<uint32_t, ZaricSession *> sessions;  // live ones by identifier
  std::map<uint32_t, int> end_reasons;          // ended ones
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
int Demux(ZaricSession *, ZaricDatagram *) {
  return 0;
}

const ZaricEntityType kServerType = {
    kTypeId, "tst_server", Demux,   Creator, Deletor, nullptr,
    Creator, Deletor,      nullptr, nullptr, nullptr,
};

// What the ping handler heard, per call.
struct Pong {
  ZaricSession *session;
  int info_flag;
  int round_trip;
  int status;
};
struct PingLog {
  std::vector<Pong> calls;
};

void OnPong(ZaricSession *session, int info_flag, zaric_info *, int round_trip, int status,
            void *user) {
  static_cast<PingLog *>(user)->calls.push_back({session, info_flag, round_trip, status});
}

class OldrevPingTest : public ::testing::Test {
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
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    ASSERT_TRUE(peer_->Connect(port_));
  }

  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {entity_});
    g_server = nullptr;
  }

  // Create has |peer| ask for session |id| and returns the server's session.
  ZaricSession *Create(uint32_t id, RawPeer *peer = nullptr) {
    peer = peer != nullptr ? peer : peer_.get();
    EXPECT_TRUE(peer->Send(DgBytes(DGTYPE_CREATE_SESSION, id)));
    RawDg dg;
    EXPECT_TRUE(peer->NextOfType(DGTYPE_ESTABLISHED, &dg));
    auto it = server_.sessions.find(id);
    return it != server_.sessions.end() ? it->second : nullptr;
  }

  // NextPing reads the next ping request for session |id|: its identifier
  // and query value.
  void NextPing(uint32_t id, uint32_t *ping_id, uint32_t *query) {
    RawDg dg;
    ASSERT_TRUE(peer_->NextOfType(DGTYPE_PING_PEER_REQUEST, &dg));
    EXPECT_EQ(dg.session, id);
    ASSERT_EQ(dg.payload.size(), 8u);
    *ping_id = ReadBe32(dg.payload, 0);
    *query = ReadBe32(dg.payload, 4);
  }

  void Reply(uint32_t id, uint32_t ping_id) {
    ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REPLY, id, Be32(ping_id) + Be32(0))));
    peer_->Pump(5);
  }

  ManualClock clock_;
  Server server_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *entity_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// The ping

// Every ping of a session that follows a completed one carries 2 (and the
// query value 0); the round trip is read on the loop's clock.
TEST_F(OldrevPingTest, IdentifierIsTwoAfterEachCompletedPing) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  PingLog log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(zaric_ping_peer(s, 60000, OnPong, &log), 0);
    EXPECT_NE(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
    uint32_t ping_id = 0;
    uint32_t query = 1;
    NextPing(4, &ping_id, &query);
    EXPECT_EQ(ping_id, 2u);
    EXPECT_EQ(query, 0u);
    clock_.Advance(250);
    Reply(4, ping_id);
    ASSERT_EQ(log.calls.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(log.calls.back().status, 0);
    EXPECT_EQ(log.calls.back().round_trip, 250);
    EXPECT_EQ(log.calls.back().session, s);
    EXPECT_EQ(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
    EXPECT_EQ(s->ping, nullptr);
  }
  // The timer of a completed ping is gone.
  clock_.Advance(60000);
  peer_->Pump(3);
  EXPECT_EQ(log.calls.size(), 2u);
}

// The identifier itself: 0 becomes 1 and then counts on.
TEST_F(OldrevPingTest, IdentifierCountsFromTwo) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zaric_get_ping_dg_id(s), 2);
  EXPECT_EQ(zaric_get_ping_dg_id(s), 3);
  s->ping_id = 0;
  EXPECT_EQ(zaric_get_ping_dg_id(s), 2);
  s->ping_id = 0;
}

// A second ping while one is outstanding sends nothing and changes nothing:
// the first handler runs once, the second never.
TEST_F(OldrevPingTest, StillWaitingIsANoOp) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  PingLog first;
  PingLog second;
  ASSERT_EQ(zaric_ping_peer(s, 1000, OnPong, &first), 0);
  uint32_t ping_id = 0;
  uint32_t query = 0;
  NextPing(4, &ping_id, &query);
  ZaricPingRecord *record = s->ping;
  EXPECT_EQ(zaric_ping_peer(s, 1000, OnPong, &second), 0);
  EXPECT_EQ(s->ping, record);
  EXPECT_EQ(s->ping_id, static_cast<int>(ping_id));
  EXPECT_TRUE(peer_->Quiet());
  Reply(4, ping_id);
  clock_.Advance(5000);
  peer_->Pump(3);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].status, 0);
  EXPECT_TRUE(second.calls.empty());
}

// A reply with another identifier is ignored; the timer runs on and ends
// the ping with -5 once the loop's clock passes the timeout.
TEST_F(OldrevPingTest, WrongIdentifierIgnoredThenTimeout) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  PingLog log;
  ASSERT_EQ(zaric_ping_peer(s, 1000, OnPong, &log), 0);
  uint32_t ping_id = 0;
  uint32_t query = 0;
  NextPing(4, &ping_id, &query);
  Reply(4, ping_id + 1);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_NE(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  clock_.Advance(999);
  peer_->Pump(3);
  EXPECT_TRUE(log.calls.empty());
  clock_.Advance(1);
  peer_->Pump(3);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].status, ZARIC_PING_TIMED_OUT);
  EXPECT_EQ(log.calls[0].session, s);
  EXPECT_EQ(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  EXPECT_EQ(s->ping_id, 0);
  // The late reply finds no ping.
  Reply(4, ping_id);
  EXPECT_EQ(log.calls.size(), 1u);
}

// A session ended with its ping outstanding frees the ping without calling
// the handler, with and without a timeout (ASan sees the record freed).
TEST_F(OldrevPingTest, SessionEndedWithPingOutstanding) {
  for (int timeout : {0, 1000}) {
    SCOPED_TRACE(timeout);
    uint32_t id = timeout == 0 ? 4 : 5;
    ZaricSession *s = Create(id);
    ASSERT_NE(s, nullptr);
    PingLog log;
    ASSERT_EQ(zaric_ping_peer(s, timeout, OnPong, &log), 0);
    uint32_t ping_id = 0;
    uint32_t query = 0;
    NextPing(id, &ping_id, &query);
    zaric_end_session(s);
    peer_->Pump(3);
    ASSERT_EQ(server_.sessions.count(id), 0u);
    clock_.Advance(5000);
    peer_->Pump(3);
    EXPECT_TRUE(log.calls.empty());
  }
}

// An environment and a session of it without a comm (the test ends the
// session; the fixture the environment).
class OldrevPingNoComm : public ::testing::Test {
 protected:
  void SetUp() override {
    env = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    s = static_cast<ZaricSession *>(calloc(1, sizeof(ZaricSession)));
    ASSERT_NE(s, nullptr);
    s->id = 9;
    s->env = env;
  }
  void TearDown() override {
    if (env != nullptr) {
      zaric_env_destroy(env);
    }
  }

  ManualClock clock;
  ZaricEnv *env = nullptr;
  ZaricSession *s = nullptr;
};

// A ping of a session without a comm fails through its handler, once, at
// the next turn: until then the ping is outstanding and a second ping is a
// no-op.
TEST_F(OldrevPingNoComm, ReportsMinusThreeOnce) {
  PingLog log;
  PingLog second;
  EXPECT_EQ(zaric_ping_peer(s, 1000, OnPong, &log), 0);
  EXPECT_TRUE(log.calls.empty());  // never from inside the call
  EXPECT_NE(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  EXPECT_EQ(zaric_ping_peer(s, 1000, OnPong, &second), 0);
  for (int i = 0; i < 3; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].status, ZARIC_PING_SEND_FAILED);
  EXPECT_EQ(log.calls[0].session, s);
  EXPECT_EQ(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  EXPECT_EQ(s->ping, nullptr);
  clock.Advance(5000);
  zaric::T_event_run_once(env->t_env, 0);
  EXPECT_EQ(log.calls.size(), 1u);
  EXPECT_TRUE(second.calls.empty());
  zaric_destroy_session(s, END_BY_APPLICATION);
}

// The session destroyed before the responder runs takes the responder and
// the record with it: the handler is never called, and nothing runs on the
// freed session (ASan).
TEST_F(OldrevPingNoComm, SessionDestroyedBeforeTheResponder) {
  PingLog log;
  EXPECT_EQ(zaric_ping_peer(s, 0, OnPong, &log), 0);
  zaric_destroy_session(s, END_BY_APPLICATION);
  for (int i = 0; i < 3; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  EXPECT_TRUE(log.calls.empty());
}

// A ping whose request could not go is the responder's to report: an
// answer that arrives first (forged: nothing was sent) is refused, so the
// handler hears -3 exactly once and the responder never meets a freed
// record (ASan). A forced send fails only when memory runs out, so the
// failed request is the comm-less one, the comm put back before the loop
// turns; the answer already waits in the socket and is read before the
// timers run.
TEST_F(OldrevPingTest, AnswerToAFailedPingIsRefused) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_PING_PEER_REPLY, 4, Be32(0) + Be32(0))));
  PingLog log;
  ZaricComm *comm = s->comm;
  s->comm = nullptr;
  ASSERT_EQ(zaric_ping_peer(s, 1000, OnPong, &log), 0);
  s->comm = comm;
  ASSERT_NE(s->ping_state & ZARIC_PING_OUTSTANDING, 0);
  ASSERT_EQ(s->ping_id, 0);  // what the answer carries
  peer_->Pump(3);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].status, ZARIC_PING_SEND_FAILED);
  EXPECT_EQ(s->ping, nullptr);
  clock_.Advance(5000);
  peer_->Pump(3);
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST(OldrevPingArgs, NullSession) {
  PingLog log;
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_ping_peer(nullptr, 0, OnPong, &log), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_get_ping_dg_id(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Session inactivity timeouts

int g_timeout_calls = 0;
int g_timeout_result = 0;
int OnTimeout(ZaricSession *) {
  ++g_timeout_calls;
  return g_timeout_result;
}

TEST_F(OldrevPingTest, TimeoutArguments) {
  ZaricSession *s = Create(4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zaric_set_session_timeout(s, 0), 0);  // no timer to cancel
  EXPECT_EQ(zaric_set_session_timeout(s, -1), -1);
  EXPECT_EQ(s->timeout, 0);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_set_session_timeout(nullptr, 10), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_set_session_timeout_handler(nullptr, OnTimeout), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  zaric_end_session(s);  // closed until the next turn
  EXPECT_EQ(zaric_set_session_timeout(s, 10), -1);
  EXPECT_EQ(zaric_set_session_timeout_handler(s, OnTimeout), -1);
  EXPECT_EQ(s->timeout, 0);
  EXPECT_EQ(s->timeout_handler, nullptr);
}

// Expiry: without a handler the session ends with SESSION_TIMEOUT; a
// handler's 0 keeps it (the timer re-arms), its non-zero ends it; a timeout
// set back to 0 cancels the timer.
TEST_F(OldrevPingTest, TimeoutExpiry) {
  struct Case {
    const char *name;
    bool handler;
    int result;
    bool cancel;
    int calls;  // of the handler after two periods
    int reason;  // -1: still open
  };
  const Case cases[] = {
      {"no handler", false, 0, false, 0, SESSION_TIMEOUT},
      {"handler keeps it", true, 0, false, 2, -1},
      {"handler ends it", true, 1, false, 1, END_BY_APPLICATION},
      {"cancelled", false, 0, true, 0, -1},
  };
  uint32_t id = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_timeout_calls = 0;
    g_timeout_result = c.result;
    ZaricSession *s = Create(++id);
    ASSERT_NE(s, nullptr);
    if (c.handler) {
      ASSERT_EQ(zaric_set_session_timeout_handler(s, OnTimeout), 0);
    }
    ASSERT_EQ(zaric_set_session_timeout(s, 500), 0);
    EXPECT_EQ(s->timeout, 500);
    if (c.cancel) {
      clock_.Advance(400);
      peer_->Pump(2);
      ASSERT_EQ(zaric_set_session_timeout(s, 0), 0);
      EXPECT_EQ(s->timeout, 0);
    }
    for (int period = 0; period < 2; ++period) {
      clock_.Advance(500);
      peer_->Pump(3);
    }
    EXPECT_EQ(g_timeout_calls, c.calls);
    if (c.reason < 0) {
      EXPECT_EQ(server_.sessions.count(id), 1u);
      zaric_set_session_timeout(s, 0);
      zaric_end_session(s);
      peer_->Pump(3);
    } else {
      EXPECT_EQ(server_.sessions.count(id), 0u);
      EXPECT_EQ(server_.end_reasons[id], c.reason);
    }
  }
}

// ---------------------------------------------------------------------------
// The session walk

struct Walk {
  std::vector<uint32_t> seen;
  std::function<void(ZaricSession *)> action;
};
void OnWalk(ZaricSession *s, void *arg) {
  auto *walk = static_cast<Walk *>(arg);
  walk->seen.push_back(s->id);
  if (walk->action) {
    walk->action(s);
  }
}

// Every session of every comm, once; a call that destroys its comm (and
// the other sessions with it) leaves the walk on the sessions that remain.
TEST_F(OldrevPingTest, WalkVisitsEverySessionOnce) {
  RawPeer other(env_->t_env);
  ASSERT_TRUE(other.Connect(port_));
  ASSERT_NE(Create(4), nullptr);
  ASSERT_NE(Create(5), nullptr);
  ASSERT_NE(Create(6, &other), nullptr);

  EXPECT_EQ(zaric_entity_foreach_session(entity_, nullptr, nullptr), 3);
  Walk walk;
  EXPECT_EQ(zaric_entity_foreach_session(entity_, OnWalk, &walk), 3);
  EXPECT_EQ(std::multiset<uint32_t>(walk.seen.begin(), walk.seen.end()),
            (std::multiset<uint32_t>{4, 5, 6}));

  // The first call destroys its comm: of that comm's two sessions only the
  // first is walked, and the other comm's session still is.
  Walk destroying;
  destroying.action = [&](ZaricSession *s) {
    if (destroying.seen.size() == 1) {
      zaric_destroy_comm(s->comm);
    }
  };
  int walked = zaric_entity_foreach_session(entity_, OnWalk, &destroying);
  ASSERT_FALSE(destroying.seen.empty());
  bool first_was_other = destroying.seen[0] == 6;
  EXPECT_EQ(walked, first_was_other ? 3 : 2);
  EXPECT_EQ(static_cast<int>(destroying.seen.size()), walked);
  EXPECT_EQ(std::set<uint32_t>(destroying.seen.begin(), destroying.seen.end()).size(),
            destroying.seen.size());
  peer_->Pump(3);
  other.Pump(3);

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_entity_foreach_session(nullptr, OnWalk, &walk), -1);
}

}  // namespace
