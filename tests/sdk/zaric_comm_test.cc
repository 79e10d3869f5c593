// Comms and the send path: the header reader, connect failures, the comm
// timers on the loop's clock, comm reuse, internal pairs, and congestion
// against a raw peer that does not read.
#include "sdk/zaric_comm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::ReadBe32;

// A test protocol: client type 0x40, server type 0x41. The server echoes
// 0x4001 as 0x4102 with the same payload.
constexpr int kRequest = 0x4001;
constexpr int kAnswer = 0x4102;

struct Received {
  uint32_t session;
  int type;
  std::string payload;
};

// What the hooks saw, for the test that runs.
struct Journal {
  std::vector<std::pair<uint32_t, int>> signals;
  std::vector<int> end_reasons;
  std::vector<Received> received;
  int established = 0;
};
Journal *g_journal = nullptr;

std::string PayloadOf(const ZaricDatagram *dg) {
  return std::string(reinterpret_cast<const char *>(dg->data), static_cast<size_t>(dg->used));
}

int RecordDemux(ZaricSession *session, ZaricDatagram *dg) {
  g_journal->received.push_back({session->id, zaric::dg_type(dg), PayloadOf(dg)});
  return 0;
}

int EchoDemux(ZaricSession *session, ZaricDatagram *dg) {
  RecordDemux(session, dg);
  if (zaric::dg_type(dg) != kRequest) {
    return 0;
  }
  ZaricDatagram answer;
  dg_set_header(&answer, session, kAnswer, dg->data, dg->used);
  return zaric_send_datagram(session, &answer) == 0 ? 0 : -1;
}

void RecordSignal(ZaricSession *session, int signal, void *) {
  g_journal->signals.push_back({session->id, signal});
}

void RecordEnd(ZaricSession *session) {
  g_journal->end_reasons.push_back(session->end_reason);
}

int RecordEstablished(ZaricSession *) {
  ++g_journal->established;
  return 0;
}

const ZaricEntityType kClientType = {
    0x40,    "tcomm", RecordDemux, nullptr,           RecordEnd, RecordSignal,
    nullptr, nullptr, nullptr,     RecordEstablished, nullptr,
};
const ZaricEntityType kServerType = {
    0x41,    "tcomm_srv", EchoDemux, nullptr, RecordEnd, RecordSignal,
    nullptr, nullptr,     nullptr,   nullptr, nullptr,
};

uint16_t NetPort(int port) {
  return htons(static_cast<uint16_t>(port));
}

int CountSignals(const Journal &j, int signal) {
  int n = 0;
  for (const auto &s : j.signals) {
    n += s.second == signal ? 1 : 0;
  }
  return n;
}

// A payload whose bytes depend on |seed|, led by the seed itself.
std::string Pattern(uint32_t seed, size_t size) {
  std::string s = Be32(seed);
  s.resize(size);
  for (size_t i = 4; i < size; ++i) {
    s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  }
  return s;
}

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    zaric_test::DestroyEntitiesAndEnv(env_, entities_);
    g_journal = nullptr;
  }

  ZaricEntity *Keep(ZaricEntity *e) {
    if (e != nullptr) {
      entities_.push_back(e);
    }
    return e;
  }

  // A running server entity of the test protocol on a free loopback port.
  ZaricEntity *Server(int *out_port) {
    int port = zaric_test::FreeLoopbackPort();
    ZaricEntity *server =
        Keep(zaric_test::LoopbackServerEntity(env_, &kServerType, port));
    if (server == nullptr || zaric_start_server(server) != 0) {
      return nullptr;
    }
    *out_port = port;
    return server;
  }

  // An entity that describes a server at 127.0.0.1:|port| (never started).
  ZaricEntity *Describe(int port, int conn_buf_size = 0x100000) {
    return Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                                  ZARIC_SERVER_PORT, static_cast<int>(NetPort(port)),
                                  ZARIC_CONN_BUF_SIZE, conn_buf_size, 0));
  }

  ZaricEntity *Client(int queue_limit = 0) {
    return Keep(zaric_init_entity(env_, &kClientType, ZARIC_QUEUE_SIZE_LIMIT, queue_limit, 0));
  }

  bool RunUntil(const std::function<bool()> &done, int passes = 3000) {
    for (int i = 0; i < passes; ++i) {
      if (done()) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  // The one comm of |entity|, or NULL.
  static ZaricComm *OnlyComm(ZaricEntity *entity) {
    if (hash_count(entity->comms) != 1) {
      return nullptr;
    }
    HashIter *it = hash_iter_create(entity->comms);
    auto *comm = static_cast<ZaricComm *>(hash_iter_value(it));
    free(it);
    return comm;
  }

  bool Send(ZaricSession *session, int type, const std::string &payload, bool forced = false) {
    ZaricDatagram dg;
    dg_set_header(&dg, session, type, const_cast<char *>(payload.data()),
                  static_cast<int>(payload.size()));
    return (forced ? zaric_send_datagram_forced(session, &dg)
                   : zaric_send_datagram(session, &dg)) == 0;
  }

  ManualClock clock_;
  Journal journal_;
  ZaricEnv *env_ = nullptr;
  std::vector<ZaricEntity *> entities_;
};

// ---------------------------------------------------------------------------
// The header reader

// Headers whose total length the reader must refuse end the connection (and
// the comm); a total of 12 is a datagram without payload, delivered at once.
TEST_F(CommTest, HeaderReaderRefusesBadTotals) {
  struct Case {
    const char *what;
    uint32_t total;
  };
  const Case kBad[] = {
      {"shorter than the header", 11},
      {"zero", 0},
      {"one byte above the largest body", 0x10000 + 13},
      {"wraps when 12 is taken in 32 bits", 0xFFFFFFFFu},
      {"near the top", 0xFFFFFFF0u},
  };
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  for (const Case &c : kBad) {
    SCOPED_TRACE(c.what);
    RawPeer peer(env_->t_env);
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return hash_count(server->comms) == 1; }));
    std::string header = Be32(c.total) + std::string("\x01\x01\x40\x01", 4) + Be32(1);
    ASSERT_TRUE(peer.Send(header));
    EXPECT_TRUE(peer.Ended());
    EXPECT_TRUE(RunUntil([&] { return hash_count(server->comms) == 0; }));
  }

  // The largest body and the empty one are read.
  RawPeer peer(env_->t_env);
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send(DgBytes(1, 9)));  // CREATE, total 12
  RawDg dg;
  ASSERT_TRUE(peer.Next(&dg));
  EXPECT_EQ(dg.type, 5);
  EXPECT_EQ(dg.session, 9u);
  std::string big = Pattern(1, 0x10000);
  ASSERT_TRUE(peer.Send(DgBytes(kRequest, 9, big)));
  ASSERT_TRUE(peer.NextOfType(kAnswer, &dg));
  EXPECT_EQ(dg.payload, big);
}

// ---------------------------------------------------------------------------
// Connect failures

TEST_F(CommTest, RefusedConnectSignalsOnceAndEndsSessions) {
  ZaricEntity *client = Client();
  ZaricEntity *peer = Describe(zaric_test::FreeLoopbackPort());  // nothing listens
  ASSERT_NE(client, nullptr);
  ASSERT_NE(peer, nullptr);
  ZaricSession *session = zaric_new_session_e(client, peer, ZARIC_COMM_TCP, 0);
  ASSERT_NE(session, nullptr);
  uint32_t id = session->id;
  ASSERT_TRUE(RunUntil([&] { return hash_count(client->comms) == 0; }));
  ASSERT_EQ(journal_.signals.size(), 1u);
  EXPECT_EQ(journal_.signals[0], std::make_pair(id, static_cast<int>(ZARIC_SIGNAL_CONNECT_FAILED)));
  ASSERT_EQ(journal_.end_reasons.size(), 1u);
  EXPECT_EQ(journal_.end_reasons[0], COMM_IS_DEAD);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrNotConnected);
  // No second report arrives later, not even at the connect timeout.
  clock_.Advance(ZARIC_CONNECT_TIMEOUT_MS + 1);
  for (int i = 0; i < 10; ++i) {
    zaric::T_event_run_once(env_->t_env, 0);
  }
  EXPECT_EQ(journal_.signals.size(), 1u);
}

// A connect that fails inside ktasync_connect has told the completion, which
// destroyed the comm: zaric_get_comm returns NULL and frees nothing twice
// (the sanitizer build checks). The limited broadcast address is refused by
// connect at once.
TEST_F(CommTest, ConnectFailingInsideKtasyncConnect) {
  ZaricEntity *client = Client();
  ZaricEntity *peer = Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, INADDR_BROADCAST,
                                             ZARIC_SERVER_PORT, static_cast<int>(NetPort(7)), 0));
  ASSERT_NE(client, nullptr);
  ASSERT_NE(peer, nullptr);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_get_comm(client, peer, ZARIC_COMM_RESOLVE, 0, nullptr, peer->id), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrNotConnected);
  EXPECT_EQ(hash_count(client->comms), 0);
  EXPECT_EQ(zaric_new_session_e(client, peer, ZARIC_COMM_TCP, 0), nullptr);
  EXPECT_EQ(hash_count(client->comms), 0);
}

// A peer with an authenticated port resolves to an authenticated comm. A
// connect that fails ends the comm's sessions once: COMM_IS_DEAD when no
// connection came about, VIX_FAILURE when the handshake failed: at once for
// a service the secure channel has no number for, or at the handshake's
// idle timeout for a server that accepts nothing and says nothing.
TEST_F(CommTest, AuthenticatedPeerFailsThroughTheInterface) {
  struct Case {
    const char *what;
    const char *service;
    bool listening;
    int reason;
  };
  const Case cases[] = {
      {"nobody listens", "oxa", false, COMM_IS_DEAD},
      {"a service without a number", "tcomm", true, VIX_FAILURE},
      {"the server never answers", "oxa", true, VIX_FAILURE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEntity *client =
        Keep(zaric_init_entity(env_, &kClientType, ZARIC_ENTITY_VIX_SERVICE, c.service, 0));
    ASSERT_NE(client, nullptr);
    journal_ = Journal{};
    int port = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    int sock = -1;
    if (c.listening) {
      sock = ktasync_listen(INADDR_LOOPBACK, static_cast<uint16_t>(port), 0, 0, 10);
      ASSERT_GE(sock, 0);
    }
    ZaricEntity *peer =
        Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                               ZARIC_SERVER_PORT, static_cast<int>(NetPort(18190)),
                               ZARIC_SERVER_AUTH_PORT, static_cast<int>(NetPort(port)), 0));
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(zaric_resolve_comm_type(client, peer), ZARIC_COMM_AUTH);
    ZaricSession *session = zaric_new_session_e(client, peer, ZARIC_COMM_RESOLVE, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->comm->type, ZARIC_COMM_AUTH);
    ASSERT_TRUE(RunUntil([&] {
      if (c.listening) {
        clock_.Advance(1000);
      }
      return hash_count(client->comms) == 0;
    }));
    EXPECT_EQ(CountSignals(journal_, ZARIC_SIGNAL_CONNECT_FAILED), 1);
    ASSERT_EQ(journal_.end_reasons.size(), 1u);
    EXPECT_EQ(journal_.end_reasons[0], c.reason);
    if (sock >= 0) {
      ktasync_close(sock);
    }
  }
}

// ---------------------------------------------------------------------------
// Timers on the loop's clock

// The server ends the last session of a passive comm: the comm tells the
// peer COMM_MAY_CLOSE and is destroyed 117000 ms later, although the peer
// ignores that and keeps the connection busy with keep-alives.
TEST_F(CommTest, IdleCommDestroyedAfter117sDespiteKeepAlives) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  RawPeer peer(env_->t_env);
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send(DgBytes(1, 7)));
  RawDg dg;
  ASSERT_TRUE(peer.NextOfType(5, &dg));
  ZaricComm *comm = OnlyComm(server);
  ASSERT_NE(comm, nullptr);
  ZaricSession *session = zaric::session_of(comm, 7);
  ASSERT_NE(session, nullptr);
  // The session knows both ends of its connection.
  sockaddr_in raw{};
  socklen_t raw_len = sizeof raw;
  ASSERT_EQ(getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&raw), &raw_len), 0);
  int type = 0;
  uint32_t addr = 0;
  uint16_t net_port = 0;
  ASSERT_EQ(zaric_get_peer_address(session, &type, &addr, &net_port), 0);
  EXPECT_EQ(type, ZARIC_COMM_TCP);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(net_port, raw.sin_port);
  ASSERT_EQ(zaric_get_address(session, 0, nullptr, nullptr, &net_port), 0);
  EXPECT_EQ(net_port, NetPort(port));
  zaric_end_session(session);
  ASSERT_TRUE(peer.NextOfType(3, &dg));
  EXPECT_EQ(dg.session, 7u);
  ASSERT_TRUE(peer.NextOfType(10, &dg));
  EXPECT_EQ(dg.session, 0u);
  EXPECT_NE(comm->state & ZARIC_COMM_IDLE, 0);

  for (int t = 50000; t <= 100000; t += 50000) {
    clock_.Advance(50000);
    ASSERT_TRUE(peer.Send(DgBytes(15, 7)));
    EXPECT_TRUE(peer.Quiet(10)) << "at " << t << " ms";
  }
  clock_.Advance(16999);
  EXPECT_TRUE(peer.Quiet(10));
  EXPECT_EQ(hash_count(server->comms), 1);
  clock_.Advance(1);
  EXPECT_TRUE(peer.Ended());
  EXPECT_EQ(hash_count(server->comms), 0);
}

// A connection that carries no session and no traffic is closed after
// 100000 ms, and its comm with it; one that carries a session stays.
TEST_F(CommTest, SilentConnectionWithoutSessionClosedAfter100s) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  RawPeer silent(env_->t_env);
  RawPeer busy(env_->t_env);
  ASSERT_TRUE(silent.Connect(port));
  ASSERT_TRUE(busy.Connect(port));
  ASSERT_TRUE(busy.Send(DgBytes(1, 3)));
  RawDg dg;
  ASSERT_TRUE(busy.NextOfType(5, &dg));
  ASSERT_EQ(hash_count(server->comms), 2);

  clock_.Advance(ZARIC_CONN_IDLE_TIMEOUT_MS - 1);
  EXPECT_TRUE(silent.Quiet(10));
  clock_.Advance(1);
  EXPECT_TRUE(silent.Ended());
  EXPECT_TRUE(RunUntil([&] { return hash_count(server->comms) == 1; }));
  clock_.Advance(ZARIC_CONN_IDLE_TIMEOUT_MS * 3);
  EXPECT_TRUE(busy.Quiet(10));
  EXPECT_EQ(hash_count(server->comms), 1);
}

// ---------------------------------------------------------------------------
// Reuse

// Two sessions from one client entity to one server share a comm; with a
// session multiplicity of 2 the third session gets a comm of its own and
// the full comm keeps serving under another key. (A multiplicity of 1 makes
// the entity single-session: each session then asks for a comm under a key
// of its own, and no comm fills up.)
TEST_F(CommTest, SessionMultiplicityDecidesReuse) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  ZaricEntity *target = Describe(port);
  ZaricEntity *shared = Client();
  ZaricEntity *limited =
      Keep(zaric_init_entity(env_, &kClientType, ZARIC_SESSION_MULTIPLICITY, 2, 0));
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(limited, nullptr);

  ZaricSession *a = zaric_new_session_e(shared, target, ZARIC_COMM_TCP, 0);
  ZaricSession *b = zaric_new_session_e(shared, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->comm, b->comm);
  EXPECT_EQ(hash_count(shared->comms), 1);

  ZaricSession *c = zaric_new_session_e(limited, target, ZARIC_COMM_TCP, 0);
  ZaricSession *d = zaric_new_session_e(limited, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  ZaricComm *first = c->comm;
  EXPECT_EQ(d->comm, first);
  ZaricSession *e = zaric_new_session_e(limited, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->comm, first);
  EXPECT_EQ(e->comm->key, target->id);
  EXPECT_NE(first->key, target->id);
  EXPECT_EQ(hash_lookup(limited->comms, zaric::hash_word(first->key)), first);
  EXPECT_EQ(hash_count(limited->comms), 2);

  ASSERT_TRUE(RunUntil([&] { return journal_.established == 5; }));
}

// ---------------------------------------------------------------------------
// Internal pairs

// Two entities of one environment talk through an internal pair: the same
// exchange as over TCP, including a fragmented datagram both ways; destroying
// either side destroys the other and ends the sessions on both.
TEST_F(CommTest, InternalPairCarriesTheExchange) {
  for (bool destroy_server_side : {false, true}) {
    SCOPED_TRACE(destroy_server_side ? "server side destroyed" : "client side destroyed");
    journal_ = {};
    ZaricEntity *server = Keep(zaric_init_entity(env_, &kServerType, 0));
    ZaricEntity *client = Client();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(zaric_start_server(server), 0);  // no port: found in process only
    EXPECT_EQ(zaric_resolve_comm_type(client, server), ZARIC_COMM_INTERNAL);

    ZaricSession *session = zaric_new_session_e(client, server, ZARIC_COMM_RESOLVE, 0);
    ASSERT_NE(session, nullptr);
    ZaricComm *client_comm = session->comm;
    ASSERT_EQ(client_comm->type, ZARIC_COMM_INTERNAL);
    ASSERT_TRUE(RunUntil([&] { return journal_.established == 1; }));
    ZaricComm *server_comm = OnlyComm(server);
    ASSERT_NE(server_comm, nullptr);
    EXPECT_EQ(zaric::comm_internal(server_comm)->peer, client_comm);
    EXPECT_NE(server_comm->flags & ZARIC_COMM_PASSIVE, 0);

    std::string small = Pattern(2, 100);
    std::string large = Pattern(3, 200 * 1024);
    ASSERT_TRUE(Send(session, kRequest, small));
    ASSERT_TRUE(Send(session, kRequest, large));
    ASSERT_TRUE(RunUntil([&] { return journal_.received.size() == 4; }));
    // The server saw both requests, the client both answers, whole and in
    // order on each side.
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    for (const Received &r : journal_.received) {
      EXPECT_EQ(r.session, session->id);
      (r.type == kRequest ? requests : answers).push_back(r.payload);
    }
    EXPECT_EQ(requests, (std::vector<std::string>{small, large}));
    EXPECT_EQ(answers, (std::vector<std::string>{small, large}));

    if (destroy_server_side) {
      zaric_destroy_entity(server);
      entities_.erase(std::find(entities_.begin(), entities_.end(), server));
    } else {
      zaric_destroy_comm(client_comm);
      EXPECT_EQ(hash_count(server->comms), 0);
    }
    EXPECT_EQ(hash_count(client->comms), 0);
    EXPECT_EQ(journal_.end_reasons, (std::vector<int>{COMM_IS_DEAD, COMM_IS_DEAD}));
  }
}

// An entity that opens a session to itself holds both sides of an internal
// pair in its own comm table: destroying it destroys each comm, and ends
// each session, once.
TEST_F(CommTest, EntityHoldingBothSidesOfAPairIsDestroyedOnce) {
  ZaricEntity *self = zaric_init_entity(env_, &kServerType, 0);
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(zaric_start_server(self), 0);
  ZaricSession *session = zaric_new_session_e(self, self, ZARIC_COMM_RESOLVE, 0);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->comm->type, ZARIC_COMM_INTERNAL);
  ASSERT_EQ(hash_count(self->comms), 2);
  ASSERT_TRUE(RunUntil([&] {
    ZaricComm *passive = zaric::comm_internal(session->comm)->peer;
    return zaric::session_of(passive, session->id) != nullptr;
  }));
  zaric_destroy_entity(self);
  EXPECT_EQ(journal_.end_reasons, (std::vector<int>{COMM_IS_DEAD, COMM_IS_DEAD}));
}

// ---------------------------------------------------------------------------
// Fragments from a server

// A client's comm takes what its server sends in fragments up to the
// "max_dg_size" of the entity describing that server: a datagram of exactly
// the limit reaches the session; a first piece announcing one byte more ends
// the comm and its session at once, and the reassembly never holds a byte of
// it. Unbounded, a lying server made its client keep all it streamed.
TEST_F(CommTest, ClientHoldsFragmentsToItsServersLimit) {
  constexpr uint32_t kLimit = 2 * 65036;
  ASSERT_EQ(zaric_info_set(env_->info, "limited_srv", "max_dg_size", "130072", nullptr), 0);
  // The refused comm goes first: it is gone before the next one starts.
  for (bool over : {true, false}) {
    SCOPED_TRACE(over ? "one byte above the limit" : "at the limit");
    journal_ = {};
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ZaricEntity *target = Keep(zaric_init_entity(
        env_, &kServerType, ZARIC_ENTITY_NAME, "limited_srv", ZARIC_SERVER_IP,
        htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT, static_cast<int>(addr.sin_port), 0));
    ZaricEntity *client = Client();
    ASSERT_NE(target, nullptr);
    ASSERT_NE(client, nullptr);
    ZaricSession *session = zaric_new_session_e(client, target, ZARIC_COMM_TCP, 0);
    ASSERT_NE(session, nullptr);
    const uint32_t id = session->id;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(fd, 0);
    RawPeer server(env_->t_env);
    server.Adopt(fd);
    RawDg create;
    ASSERT_TRUE(server.Next(&create));
    ASSERT_EQ(create.type, DGTYPE_CREATE_SESSION);

    const uint32_t total = kLimit + (over ? 1 : 0);
    const std::string whole = Pattern(5, total);
    if (!over) {
      for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(server.Send(zaric_test::FragmentBytes(
            id, kAnswer, 1, i, 2, total, std::string_view(whole).substr(i * 65036, 65036))));
      }
      ASSERT_TRUE(RunUntil([&] { return !journal_.received.empty(); }));
      ASSERT_EQ(journal_.received.size(), 1u);
      EXPECT_EQ(journal_.received[0].type, kAnswer);
      EXPECT_TRUE(journal_.received[0].payload == whole);
      EXPECT_TRUE(journal_.end_reasons.empty());
      continue;
    }
    ASSERT_TRUE(server.Send(zaric_test::FragmentBytes(id, kAnswer, 1, 0, 3, total,
                                                      std::string_view(whole).substr(0, 65036))));
    uint32_t held = 0;
    for (int i = 0; i < 2000 && !server.eof(); ++i) {
      server.Pump(1);
      if (ZaricComm *comm = OnlyComm(client); comm != nullptr) {
        held = std::max(held, comm->reasm.buffer_size);
      }
    }
    EXPECT_TRUE(server.eof()) << "the connection stayed open";
    EXPECT_EQ(held, 0u) << "the reassembly held bytes of a refused datagram";
    EXPECT_TRUE(journal_.received.empty());
    EXPECT_EQ(journal_.end_reasons, (std::vector<int>{COMM_IS_DEAD}));
    EXPECT_EQ(hash_count(client->comms), 0);
  }
}

// ---------------------------------------------------------------------------
// Congestion

// Parses what the raw peer received: whole datagrams, with fragment series
// put together. Fails the test on a broken series.
class Reassembler {
 public:
  // Add takes one datagram: true when a whole one is ready in |out|.
  bool Add(const RawDg &dg, Received *out) {
    if (dg.type != 17) {
      *out = {dg.session, dg.type, dg.payload};
      return true;
    }
    EXPECT_GE(dg.payload.size(), 22u);
    int whole = (static_cast<uint8_t>(dg.payload[0]) << 8) | static_cast<uint8_t>(dg.payload[1]);
    uint32_t id = ReadBe32(dg.payload, 2);
    uint32_t index = ReadBe32(dg.payload, 6);
    uint32_t count = ReadBe32(dg.payload, 10);
    uint32_t total = ReadBe32(dg.payload, 14);
    uint32_t len = ReadBe32(dg.payload, 18);
    EXPECT_EQ(dg.payload.size(), 22u + len);
    EXPECT_LE(len, static_cast<uint32_t>(ZARIC_FRAGMENT_PIECE));
    if (index == 0) {
      EXPECT_TRUE(buffer_.empty()) << "a series started inside another one";
      id_ = id;
      buffer_.clear();
    } else {
      EXPECT_EQ(id, id_) << "pieces of two datagrams mixed";
      EXPECT_EQ(index, next_index_);
    }
    next_index_ = index + 1;
    buffer_ += dg.payload.substr(22, len);
    if (index + 1 < count) {
      return false;
    }
    EXPECT_EQ(buffer_.size(), total);
    *out = {dg.session, whole, buffer_};
    buffer_.clear();
    next_index_ = 0;
    return true;
  }

 private:
  std::string buffer_;
  uint32_t id_ = 0;
  uint32_t next_index_ = 0;
};

// A client comm to a raw peer that accepted but does not read, with small
// socket buffers and a connection maximum of 0x11000 bytes.
class CongestionTest : public CommTest {
 protected:
  void Open(int queue_limit) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ZaricEntity *target = Describe(ntohs(addr.sin_port), 0x11000);
    client_ = Client(queue_limit);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(client_, nullptr);
    session_ = zaric_new_session_e(client_, target, ZARIC_COMM_TCP, 0);
    ASSERT_NE(session_, nullptr);
    comm_ = session_->comm;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    peer_->Adopt(fd);
    ASSERT_TRUE(RunUntil([&] { return (comm_->flags & ZARIC_COMM_CONNECTED) != 0; }));
    KtConn *conn = zaric::comm_tcp(comm_)->conn;
    setsockopt(conn->id, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(RunUntil([&] { return conn->out_len == 0; }));  // CREATE is out
  }
  void TearDown() override {
    peer_.reset();
    if (listener_ >= 0) {
      close(listener_);
    }
    CommTest::TearDown();
  }

  // Sends ordinary 1000-byte datagrams, numbered from |*seq|, until the
  // transport refuses one and it is queued. False when that never happens.
  bool FillUntilQueued(uint32_t *seq) {
    for (int i = 0; i < 100000; ++i) {
      if (!Send(session_, kRequest, Pattern(*seq, 1000))) {
        return false;
      }
      ++*seq;
      if (comm_->send_queue.count > 0) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, 0);  // writes what the kernel takes
    }
    return false;
  }

  // Reads everything: whole datagrams in arrival order, CREATE skipped.
  std::vector<Received> Drain(size_t expected) {
    std::vector<Received> out;
    Reassembler reassembler;
    RawDg dg;
    while (out.size() < expected && peer_->Next(&dg, 5000)) {
      Received whole;
      if (dg.type != 1 && reassembler.Add(dg, &whole)) {
        out.push_back(whole);
      }
    }
    return out;
  }

  int listener_ = -1;
  ZaricEntity *client_ = nullptr;
  ZaricSession *session_ = nullptr;
  ZaricComm *comm_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(CongestionTest, LevelsForcedModeAndOrderedDrain) {
  ASSERT_NO_FATAL_FAILURE(Open(3));
  EXPECT_EQ(CountSignals(journal_, ZARIC_SIGNAL_CONNECTED), 1);
  EXPECT_GE(CountSignals(journal_, ZARIC_SIGNAL_QUEUE_EMPTY), 1);

  uint32_t seq = 0;
  ASSERT_TRUE(FillUntilQueued(&seq));
  EXPECT_EQ(comm_->congestion, 1);
  EXPECT_EQ(comm_->send_queue.count, 1);
  ASSERT_TRUE(Send(session_, kRequest, Pattern(seq++, 1000)));
  ASSERT_TRUE(Send(session_, kRequest, Pattern(seq++, 1000)));
  EXPECT_EQ(comm_->send_queue.count, 3);
  EXPECT_EQ(comm_->congestion, 1);
  // The queue is at its limit: ordinary sends fail with error 18.
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_FALSE(Send(session_, kRequest, Pattern(999999, 1000)));
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrCongested);
  EXPECT_EQ(comm_->congestion, 2);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_FALSE(Send(session_, kRequest, Pattern(999998, 1000)));
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrCongested);
  // Forced sends are still queued, large ones as fragment series.
  ASSERT_TRUE(Send(session_, kRequest, Pattern(seq++, 1000), true));
  std::string big1 = Pattern(seq++, 200 * 1024);
  std::string big2 = Pattern(seq++, 200 * 1024);
  ASSERT_TRUE(Send(session_, kRequest, big1, true));
  ASSERT_TRUE(Send(session_, kRequest, big2, true));
  EXPECT_EQ(comm_->send_queue.count, 4 + 4 + 4);
  int empties = CountSignals(journal_, ZARIC_SIGNAL_QUEUE_EMPTY);

  std::vector<Received> got = Drain(seq);
  ASSERT_EQ(got.size(), seq);
  for (uint32_t i = 0; i < seq; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, kRequest);
    EXPECT_EQ(got[i].session, session_->id);
    ASSERT_GE(got[i].payload.size(), 4u);
    EXPECT_EQ(ReadBe32(got[i].payload, 0), i);
  }
  EXPECT_EQ(got[seq - 2].payload, big1);
  EXPECT_EQ(got[seq - 1].payload, big2);
  // Drained: the level is back to 0 and the sessions hear of it.
  ASSERT_TRUE(RunUntil([&] { return CountSignals(journal_, ZARIC_SIGNAL_QUEUE_EMPTY) > empties; }));
  EXPECT_EQ(comm_->congestion, 0);
  EXPECT_EQ(comm_->send_queue.count, 0);
  // Ordinary sends go through again.
  ASSERT_TRUE(Send(session_, kRequest, Pattern(seq, 10)));
  ASSERT_EQ(Drain(1).size(), 1u);
}

// With a queue limit of 0 a datagram the transport refuses is dropped.
TEST_F(CongestionTest, QueueLimitZeroDrops) {
  ASSERT_NO_FATAL_FAILURE(Open(0));
  uint32_t seq = 0;
  bool dropped = false;
  for (int i = 0; i < 100000 && !dropped; ++i) {
    dropped = !Send(session_, kRequest, Pattern(seq, 1000));
    seq += dropped ? 0 : 1;
    zaric::T_event_run_once(env_->t_env, 0);
  }
  ASSERT_TRUE(dropped);
  EXPECT_EQ(comm_->send_queue.count, 0);
  EXPECT_EQ(comm_->congestion, 0);
  std::vector<Received> got = Drain(seq);
  ASSERT_EQ(got.size(), seq);
  EXPECT_EQ(ReadBe32(got.back().payload, 0), seq - 1);
  EXPECT_TRUE(peer_->Quiet());
}

// A large datagram sent while a datagram waits in the queue is queued behind
// it, even when its first piece would fit the connection's output: pieces
// never overtake what waits.
TEST_F(CongestionTest, PiecesDoNotOvertakeTheQueue) {
  ASSERT_NO_FATAL_FAILURE(Open(3));
  KtConn *conn = zaric::comm_tcp(comm_)->conn;
  // Room for one piece (65036 bytes and 34 of headers), not for a whole
  // datagram of 0x10000 bytes.
  ktasync_set_max_buffer(conn, 65547);
  ASSERT_TRUE(Send(session_, kRequest, Pattern(0, 0x10000), true));
  ASSERT_EQ(comm_->send_queue.count, 1);
  ASSERT_EQ(conn->out_len, 0u);
  ASSERT_TRUE(Send(session_, kRequest, Pattern(1, 0x10001), true));
  EXPECT_EQ(comm_->send_queue.count, 3);
  EXPECT_EQ(conn->out_len, 0u);
  // Once the connection may take them, all arrive in order.
  ktasync_set_max_buffer(conn, 0x11000);
  zaric_comm_flush_queue(comm_);
  std::vector<Received> got = Drain(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, Pattern(0, 0x10000));
  EXPECT_EQ(got[1].payload, Pattern(1, 0x10001));
}

}  // namespace
