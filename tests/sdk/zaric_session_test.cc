// Sessions end to end: a server entity of a test protocol, a client entity
// and a peer entity describing the server, on one loop over loopback TCP;
// and the session life cycle (creator failures, ending, inactivity timeout)
// on a void comm and against a raw peer.
#include "sdk/zaric_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;

// ---------------------------------------------------------------------------
// A test protocol: client identifier 0x20, server 0x21 (types 0x2000 to
// 0x21FF). Every hook writes a line to the log.

constexpr int kClientTypeId = 0x20;
constexpr int kServerTypeId = 0x21;
constexpr int kData = 0x2001;
constexpr int kBig = 0x2002;

struct World {
  std::vector<std::string> log;
  ZaricEntity *server = nullptr;
  ZaricSession *server_session = nullptr;  // the latest session the server created
  std::vector<uint8_t> last_payload[2];    // [0] client, [1] server
  int last_type[2] = {0, 0};
  int received[2] = {0, 0};
  int type_creator_result = 0;
  int app_creator_result = 0;
  // Called from the client's session deletor.
  std::function<void(ZaricSession *)> on_client_deleted;
};
World *g_world = nullptr;

const char *Side(ZaricSession *s) {
  return s->comm != nullptr && s->comm->local == g_world->server ? "server" : "client";
}
int SideIndex(ZaricSession *s) {
  return std::string(Side(s)) == "server" ? 1 : 0;
}
void Log(ZaricSession *s, const std::string &what) {
  g_world->log.push_back(std::string(Side(s)) + " " + what);
}
std::string Reason(ZaricSession *s) {
  return zaric_session_end_reason_name(s->end_reason);
}

int TypeCreator(ZaricSession *s) {
  Log(s, "type creator");
  if (SideIndex(s) == 1) {
    g_world->server_session = s;
  }
  return g_world->type_creator_result;
}
void TypeDeletor(ZaricSession *s) {
  Log(s, "type deletor " + Reason(s));
  if (g_world->server_session == s) {
    g_world->server_session = nullptr;
  }
}
void EndHook(ZaricSession *s) {
  Log(s, "type end " + Reason(s));
}
int TypeEstablished(ZaricSession *s) {
  Log(s, "type established");
  return 0;
}
int GenericCreator(ZaricSession *s) {
  Log(s, "type generic creator");
  return g_world->type_creator_result;
}
void GenericDeletor(ZaricSession *s) {
  Log(s, "type generic deletor " + Reason(s));
}
int Demux(ZaricSession *s, ZaricDatagram *dg) {
  int side = SideIndex(s);
  g_world->received[side]++;
  g_world->last_type[side] = zaric::dg_type(dg);
  g_world->last_payload[side].assign(dg->data, dg->data + dg->used);
  return 0;
}

int AppCreator(ZaricSession *s) {
  Log(s, "app creator");
  return g_world->app_creator_result;
}
void AppDeletor(ZaricSession *s) {
  Log(s, "app deletor " + Reason(s));
  if (SideIndex(s) == 0 && g_world->on_client_deleted) {
    g_world->on_client_deleted(s);
  }
}
int AppEstablished(ZaricSession *s) {
  Log(s, "app established");
  return 0;
}
int AppGenericCreator(ZaricSession *s) {
  Log(s, "app generic creator");
  return g_world->app_creator_result;
}
void AppGenericDeletor(ZaricSession *s) {
  Log(s, "app generic deletor " + Reason(s));
}

const ZaricEntityType kClientType = {
    kClientTypeId,  "tst_client",   Demux,   TypeCreator,     TypeDeletor, nullptr,
    GenericCreator, GenericDeletor, EndHook, TypeEstablished, nullptr,
};
const ZaricEntityType kServerType = {
    kServerTypeId,  "tst_server",   Demux,   TypeCreator,     TypeDeletor, nullptr,
    GenericCreator, GenericDeletor, EndHook, TypeEstablished, nullptr,
};

ZaricEntity *MakeEntity(ZaricEnv *env, const ZaricEntityType *type, int port) {
  return zaric_init_entity(
      env, type, ZARIC_SERVER_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))),
      ZARIC_SERVER_IP, static_cast<uint32_t>(htonl(INADDR_LOOPBACK)), ZARIC_SESSION_CREATOR_HANDLER,
      AppCreator, ZARIC_SESSION_DELETOR_HANDLER, AppDeletor, ZARIC_SESSION_ESTABLISHED_HANDLER,
      AppEstablished, ZARIC_GENERIC_SESSION_CREATOR_HANDLER, AppGenericCreator,
      ZARIC_GENERIC_SESSION_DELETOR_HANDLER, AppGenericDeletor, 0);
}

class SessionWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    port_ = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    server_ = MakeEntity(env_, &kServerType, port_);
    ASSERT_NE(server_, nullptr);
    world_.server = server_;
    ASSERT_EQ(zaric_start_server(server_), 0);
  }

  void TearDown() override {
    zaric_test::DestroyEntitiesAndEnv(env_, {client_, peer_, server_});
    g_world = nullptr;
  }

  void MakeClient() {
    client_ = MakeEntity(env_, &kClientType, 0);
    ASSERT_NE(client_, nullptr);
    // The peer entity describes the server: its address and port, not
    // running.
    peer_ = zaric_init_entity(env_, &kServerType, ZARIC_SERVER_PORT,
                              static_cast<int>(htons(static_cast<uint16_t>(port_))),
                              ZARIC_SERVER_IP, static_cast<uint32_t>(htonl(INADDR_LOOPBACK)), 0);
    ASSERT_NE(peer_, nullptr);
  }

  // RunUntil runs passes of the loop until |done| holds: true then.
  bool RunUntil(const std::function<bool()> &done, int max_passes = 5000) {
    for (int i = 0; i < max_passes; ++i) {
      if (done()) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  bool Logged(const std::string &line) const {
    for (const std::string &l : world_.log) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }

  int CommCount(ZaricEntity *e) const { return hash_count(e->comms); }

  ManualClock clock_;
  World world_;
  ZaricEnv *env_ = nullptr;
  int port_ = 0;
  ZaricEntity *server_ = nullptr;
  ZaricEntity *client_ = nullptr;
  ZaricEntity *peer_ = nullptr;
};

struct VersionReply {
  bool got = false;
  uint32_t version = 0, patch = 0, build = 0;
  std::string product, text;
};

int OnVersion(ZaricSession *, ZaricDatagram *dg, void *user) {
  auto *reply = static_cast<VersionReply *>(user);
  if (dg == nullptr) {
    return 0;
  }
  const char *product = nullptr;
  const char *text = nullptr;
  EXPECT_EQ(dg_scanf(dg, "dddss", &reply->version, &reply->patch, &reply->build, &product, &text),
            0);
  reply->product = product != nullptr ? product : "";
  reply->text = text != nullptr ? text : "";
  reply->got = true;
  return 0;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  }
  return bytes;
}

int SendBytes(ZaricSession *s, int type, std::vector<uint8_t> &bytes) {
  ZaricDatagram dg;
  dg_set_header(&dg, s, type, bytes.data(), static_cast<int>(bytes.size()));
  return zaric_send_datagram(s, &dg);
}

// The whole exchange on one loop: CREATE and ESTABLISHED with every hook in
// order, datagrams and a 200 KB datagram both ways, the version RPC, END
// from the client (answered by no END, and COMM_MAY_CLOSE from the passive
// side closes the comm at once), END from the server, and a session that the
// client opens from its session-deletor hook on the same connection. Over
// loopback TCP (the client reaches the server through the peer entity that
// describes it) and over an internal pair (the client names the running
// server entity itself).
class Exchange : public SessionWorld, public ::testing::WithParamInterface<int> {
 protected:
  // The entity the client opens its sessions to.
  ZaricEntity *Target() const { return GetParam() == ZARIC_COMM_INTERNAL ? server_ : peer_; }
  // What carries |comm|'s bytes: its connection, or its internal peer comm.
  static const void *Carrier(ZaricComm *comm) {
    return comm->type == ZARIC_COMM_TCP ? static_cast<const void *>(zaric::comm_tcp(comm)->conn)
                                        : zaric::comm_internal(comm)->peer;
  }
};

INSTANTIATE_TEST_SUITE_P(SessionWorld, Exchange,
                         ::testing::Values(ZARIC_COMM_TCP, ZARIC_COMM_INTERNAL),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return info.param == ZARIC_COMM_TCP ? "OverLoopbackTcp"
                                                               : "OverInternalPair";
                         });

TEST_P(Exchange, EndToEnd) {
  MakeClient();
  ZaricSession *cs = zaric_new_session_e(client_, Target(), ZARIC_COMM_RESOLVE, 0);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->comm->type, GetParam());
  ASSERT_TRUE(RunUntil([&] { return Logged("client app established"); }));
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{"client type creator", "client app creator",
                                      "server type creator", "server app creator",
                                      "client type established", "client app established"}));
  ZaricSession *ss = world_.server_session;
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->id, cs->id);

  // Datagrams both ways.
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(SendBytes(cs, kData, hello), 0);
  ASSERT_TRUE(RunUntil([&] { return world_.received[1] == 1; }));
  EXPECT_EQ(world_.last_type[1], kData);
  EXPECT_EQ(world_.last_payload[1], hello);
  std::vector<uint8_t> world_bytes = {'w', 'o', 'r', 'l', 'd'};
  ASSERT_EQ(SendBytes(ss, kData + 0x100, world_bytes), 0);
  ASSERT_TRUE(RunUntil([&] { return world_.received[0] == 1; }));
  EXPECT_EQ(world_.last_type[0], kData + 0x100);
  EXPECT_EQ(world_.last_payload[0], world_bytes);

  // 200 KB both ways, delivered whole.
  std::vector<uint8_t> big_up = Pattern(200 * 1024, 1);
  std::vector<uint8_t> big_down = Pattern(200 * 1024, 7);
  ASSERT_EQ(SendBytes(cs, kBig, big_up), 0);
  ASSERT_EQ(SendBytes(ss, kBig, big_down), 0);
  ASSERT_TRUE(RunUntil([&] { return world_.received[0] == 2 && world_.received[1] == 2; }));
  EXPECT_EQ(world_.last_type[1], kBig);
  EXPECT_TRUE(world_.last_payload[1] == big_up);
  EXPECT_EQ(world_.last_type[0], kBig);
  EXPECT_TRUE(world_.last_payload[0] == big_down);

  // The version RPC.
  VersionReply reply;
  ASSERT_EQ(zaric_rpc_wait_for_dg(cs, DGTYPE_RPC_VERSION_REPLY, OnVersion, &reply), 0);
  ASSERT_EQ(zaric_send_control_dg(cs, DGTYPE_RPC_VERSION_REQUEST, cs->comm, cs->id, 0), 0);
  ASSERT_TRUE(RunUntil([&] { return reply.got; }));
  const char *text = nullptr;
  zaric_get_sdk_version(nullptr, nullptr, nullptr, nullptr, &text);
  EXPECT_EQ(reply.version, 6000u);
  EXPECT_EQ(reply.patch, 1u);
  EXPECT_EQ(reply.build, 591000010u);
  EXPECT_EQ(reply.product, "Zaric SDK 6.0");
  EXPECT_EQ(reply.text, text);

  // END from the client. The server ends its side as PEER_ENDED and sends
  // no END back; its COMM_MAY_CLOSE lets the client close the comm at once,
  // with no clock moving.
  world_.log.clear();
  zaric_end_session(cs);
  ASSERT_TRUE(RunUntil([&] { return CommCount(client_) == 0 && CommCount(server_) == 0; }));
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{
                "client type end END_BY_APPLICATION", "client app deletor END_BY_APPLICATION",
                "client type deletor END_BY_APPLICATION", "server type end PEER_ENDED",
                "server app deletor PEER_ENDED", "server type deletor PEER_ENDED"}));

  // A new connection; END from the server this time. The client's deletor
  // opens the next session at once, on the same comm: the server marked
  // that comm idle when its last session went, and must carry the answer to
  // the new CREATE all the same.
  ZaricSession *cs2 = zaric_new_session_e(client_, Target(), ZARIC_COMM_RESOLVE, 0);
  ASSERT_NE(cs2, nullptr);
  ASSERT_TRUE(RunUntil(
      [&] { return world_.server_session != nullptr && Logged("client app established"); }));
  ZaricComm *client_comm = cs2->comm;
  ZaricComm *server_comm = world_.server_session->comm;
  const void *client_carrier = Carrier(client_comm);
  ZaricSession *cs3 = nullptr;
  world_.on_client_deleted = [&](ZaricSession *gone) {
    if (gone == cs2 && cs3 == nullptr) {
      cs3 = zaric_new_session_e(client_, Target(), ZARIC_COMM_RESOLVE, 0);
    }
  };
  world_.log.clear();
  zaric_end_session(world_.server_session);
  ASSERT_TRUE(RunUntil([&] { return Logged("client app established"); }));
  world_.on_client_deleted = nullptr;
  ASSERT_NE(cs3, nullptr);
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{
                "server type end END_BY_APPLICATION", "server app deletor END_BY_APPLICATION",
                "server type deletor END_BY_APPLICATION", "client type end PEER_ENDED",
                "client app deletor PEER_ENDED", "client type creator", "client app creator",
                "client type deletor PEER_ENDED", "server type creator", "server app creator",
                "client type established", "client app established"}));
  EXPECT_EQ(cs3->comm, client_comm);
  EXPECT_EQ(Carrier(cs3->comm), client_carrier);
  ASSERT_NE(world_.server_session, nullptr);
  EXPECT_EQ(world_.server_session->comm, server_comm);
  EXPECT_EQ(server_comm->state & ZARIC_COMM_IDLE, 0);
  EXPECT_EQ(CommCount(server_), 1);

  // And it carries datagrams.
  int before = world_.received[1];
  ASSERT_EQ(SendBytes(cs3, kData, hello), 0);
  ASSERT_TRUE(RunUntil([&] { return world_.received[1] == before + 1; }));
}

// The client side against a raw server: an ESTABLISHED that arrives after
// the application ended its session (its end is scheduled) runs no
// established hook, and the session ends as the application asked, not as
// a bad version.
TEST_F(SessionWorld, EstablishedAfterTheEndIsIgnored) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  client_ = MakeEntity(env_, &kClientType, 0);
  ASSERT_NE(client_, nullptr);
  peer_ = zaric_init_entity(env_, &kServerType, ZARIC_SERVER_PORT, static_cast<int>(addr.sin_port),
                            ZARIC_SERVER_IP, static_cast<uint32_t>(htonl(INADDR_LOOPBACK)), 0);
  ASSERT_NE(peer_, nullptr);

  ZaricSession *cs = zaric_new_session_e(client_, peer_, ZARIC_COMM_TCP, 0);
  ASSERT_NE(cs, nullptr);
  uint32_t id = cs->id;
  RawPeer server(env_->t_env);
  server.Adopt(accept(listener, nullptr, nullptr));
  close(listener);
  ASSERT_GE(server.fd(), 0);
  RawDg dg;
  ASSERT_TRUE(server.Next(&dg));
  EXPECT_EQ(dg.type, DGTYPE_CREATE_SESSION);
  EXPECT_EQ(dg.session, id);

  world_.log.clear();
  zaric_end_session(cs);
  // The answer is read in the same pass, before the end's timer runs.
  ASSERT_TRUE(server.Send(zaric_test::DgBytes(DGTYPE_ESTABLISHED, id)));
  ASSERT_TRUE(server.Next(&dg));
  EXPECT_EQ(dg.type, DGTYPE_END);
  EXPECT_EQ(dg.session, id);
  EXPECT_EQ(world_.log, (std::vector<std::string>{"client type end END_BY_APPLICATION",
                                                  "client app deletor END_BY_APPLICATION",
                                                  "client type deletor END_BY_APPLICATION"}));
}

// ---------------------------------------------------------------------------
// Creation failures, on a void comm (which drops what is sent).

TEST_F(SessionWorld, CreatorFailuresCallTheDeletorsOfWhatRan) {
  struct Case {
    const char *name;
    int generic;
    int type_result;
    int app_result;
    int reason;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"type creator fails",
       0,
       -1,
       0,
       ENTITY_TYPE_SESSION_INIT_FAIL,
       {"server type creator", "server type end ENTITY_TYPE_SESSION_INIT_FAIL",
        "server type deletor ENTITY_TYPE_SESSION_INIT_FAIL"}},
      {"application creator fails",
       0,
       0,
       -1,
       ENTITY_SESSION_INIT_FAIL,
       {"server type creator", "server app creator", "server type end ENTITY_SESSION_INIT_FAIL",
        "server app deletor ENTITY_SESSION_INIT_FAIL",
        "server type deletor ENTITY_SESSION_INIT_FAIL"}},
      {"generic type creator fails",
       1,
       -1,
       0,
       ENTITY_TYPE_SESSION_INIT_FAIL,
       {"server type generic creator",
        "server type generic deletor ENTITY_TYPE_SESSION_INIT_FAIL"}},
      {"generic application creator fails",
       1,
       0,
       -1,
       ENTITY_SESSION_INIT_FAIL,
       {"server type generic creator", "server app generic creator",
        "server app generic deletor ENTITY_SESSION_INIT_FAIL",
        "server type generic deletor ENTITY_SESSION_INIT_FAIL"}},
  };
  ZaricComm *comm = zaric_get_comm(server_, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
  ASSERT_NE(comm, nullptr);
  uint32_t id = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    world_.log.clear();
    world_.type_creator_result = c.type_result;
    world_.app_creator_result = c.app_result;
    EXPECT_EQ(zaric_create_session(++id, comm, c.generic), nullptr);
    EXPECT_EQ(world_.log, c.log);
    EXPECT_EQ(zaric::session_of(comm, id), nullptr);
  }
  world_.type_creator_result = 0;
  world_.app_creator_result = 0;
  ZaricSession *generic = zaric_create_session(++id, comm, 1);
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(is_generic_session(generic), -1);
  ZaricSession *plain = zaric_create_session(++id, comm, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(is_generic_session(plain), 0);
  EXPECT_EQ(is_generic_session(nullptr), -1);
  *zaric_session_opaque(plain) = &world_;
  EXPECT_EQ(plain->opaque, &world_);
  EXPECT_EQ(zaric_session_opaque(nullptr), nullptr);
}

// Ending: a second end only logs; the destruction runs once, at the next
// turn, after the caller's frame; an unknown reason is taken as the
// application's end. Sending on a closed session fails with error 11.
TEST_F(SessionWorld, EndSessionIsDeferredAndRunsOnce) {
  ZaricComm *comm = zaric_get_comm(server_, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
  ASSERT_NE(comm, nullptr);
  ZaricSession *a = zaric_create_session(1, comm, 0);
  ZaricSession *b = zaric_create_session(2, comm, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  world_.log.clear();
  zaric_end_session(a);
  zaric_end_session(a);
  zaric_end_session_e(b, COMM_FAILURE);
  EXPECT_TRUE(world_.log.empty());
  EXPECT_NE(a->flags & ZARIC_SESS_CLOSED, 0);
  ZaricDatagram dg;
  dg_init(&dg, a, kData, nullptr, 0);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_send_datagram(a, &dg), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrSessionClosed);
  zaric::T_event_run_once(env_->t_env, 0);
  int ends = 0;
  for (const std::string &l : world_.log) {
    ends += l.rfind("server app deletor END_BY_APPLICATION", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(world_.log.size(), 6u);
  EXPECT_EQ(hash_count(comm->sessions), 0);
}

// ---------------------------------------------------------------------------
// Against a raw peer: a session whose attachment fails sends nothing (it
// never reached the comm, so an END would name the peer's own session).

class RawSession : public SessionWorld {
 protected:
  void SetUp() override {
    SessionWorld::SetUp();
    peer_sock_ = std::make_unique<RawPeer>(env_->t_env);
    ASSERT_TRUE(peer_sock_->Connect(port_));
  }
  void TearDown() override {
    peer_sock_.reset();
    SessionWorld::TearDown();
  }

  // Create asks for session |id| and reads the answer.
  void Create(uint32_t id) {
    ASSERT_TRUE(peer_sock_->Send(zaric_test::DgBytes(DGTYPE_CREATE_SESSION, id)));
    RawDg dg;
    ASSERT_TRUE(peer_sock_->NextOfType(DGTYPE_ESTABLISHED, &dg));
    ASSERT_EQ(dg.session, id);
  }

  std::unique_ptr<RawPeer> peer_sock_;
};

TEST_F(RawSession, FailedAttachSendsNoEnd) {
  Create(9);
  ZaricSession *existing = world_.server_session;
  ASSERT_NE(existing, nullptr);
  ZaricComm *comm = existing->comm;
  world_.log.clear();
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_create_session(9, comm, 0), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadSessionId);
  EXPECT_TRUE(world_.log.empty());
  EXPECT_TRUE(peer_sock_->Quiet());
  EXPECT_EQ(zaric::session_of(comm, 9), existing);
  // The peer's session 9 still works.
  ASSERT_TRUE(peer_sock_->Send(zaric_test::DgBytes(kData, 9, "x")));
  peer_sock_->Pump(10);
  EXPECT_EQ(world_.received[1], 1);
}

// Inactivity: the timer restarts with every datagram; without a handler the
// session ends with SESSION_TIMEOUT and END goes to the peer; a handler
// returning 0 keeps it (the timer re-arms), non-zero ends it as the
// application's end.
TEST_F(RawSession, InactivityTimeout) {
  Create(1);
  ZaricSession *s = world_.server_session;
  ASSERT_NE(s, nullptr);
  s->timeout = 5000;
  zaric_reschedule_timeout(s);
  clock_.Advance(4000);
  ASSERT_TRUE(peer_sock_->Send(zaric_test::DgBytes(kData, 1, "x")));
  peer_sock_->Pump(5);
  clock_.Advance(4000);
  EXPECT_TRUE(peer_sock_->Quiet(5));
  EXPECT_EQ(world_.server_session, s);
  clock_.Advance(1000);
  RawDg dg;
  ASSERT_TRUE(peer_sock_->Next(&dg));
  EXPECT_EQ(dg.type, DGTYPE_END);
  EXPECT_EQ(dg.session, 1u);
  EXPECT_TRUE(Logged("server app deletor SESSION_TIMEOUT"));

  struct HandlerCase {
    const char *name;
    ZaricSessionFunc handler;
    bool ends;
  };
  static int calls = 0;
  calls = 0;
  const HandlerCase cases[] = {
      {"handler keeps the session", [](ZaricSession *) { return ++calls, 0; }, false},
      {"handler ends the session", [](ZaricSession *) { return ++calls, 1; }, true},
  };
  uint32_t id = 10;
  for (const HandlerCase &c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    Create(++id);
    ZaricSession *t = world_.server_session;
    ASSERT_NE(t, nullptr);
    t->timeout = 3000;
    t->timeout_handler = c.handler;
    zaric_reschedule_timeout(t);
    world_.log.clear();
    clock_.Advance(3000);
    peer_sock_->Pump(3);
    EXPECT_EQ(calls, 1);
    if (c.ends) {
      ASSERT_TRUE(peer_sock_->NextOfType(DGTYPE_END, &dg));
      EXPECT_TRUE(Logged("server app deletor END_BY_APPLICATION"));
    } else {
      clock_.Advance(3000);
      peer_sock_->Pump(3);
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(world_.server_session, t);
      zaric_end_session(t);
      ASSERT_TRUE(peer_sock_->NextOfType(DGTYPE_END, &dg));
    }
  }
}

}  // namespace
