// Hooks that tear down what carries them. Every hook and callback of a
// server entity, in turn, destroys its session's comm or its whole entity
// from inside the call, and a client's session deletor opens a new session
// while its comm or entity goes. Over a comm authenticated by the secure
// channel ("none"), hooks of either side do the same, the client's connect
// signal among them, which runs inside the hand-over from the handshake.
// The SDK must stop using the session, the comm and the entity the moment
// they are gone (the sanitizer build catches any later use), and every
// session that was created is deleted exactly once.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::DgBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;

constexpr int kTypeId = 0x21;  // owns 0x2000..0x21FF
constexpr int kRpcType = 0x150;

enum class Hook {
  kNone,
  kTypeCreator,
  kAppCreator,
  kTypeEstablished,
  kAppEstablished,
  kDemux,
  kRpc,
  kEndHook,
  kAppDeletor,
  kTypeDeletor,
  kTimeout,
  kSignal,  // the comm is connected
};

enum class Act { kDestroyComm, kDestroyEntity };

// How the hook under test comes to run.
enum class Trigger {
  kCreate,         // the peer asks for session 1
  kEstablished,    // the peer sends ESTABLISHED for it
  kData,           // a datagram of the protocol
  kRpc,            // an RPC type the session waits for
  kEnd,            // the peer ends the session
  kCommLoss,       // the peer closes the connection under two sessions
  kEntityDestroy,  // the application destroys the entity under two sessions
  kTimeout,        // the inactivity timeout
};

struct World {
  Hook hook = Hook::kNone;
  Act act = Act::kDestroyComm;
  int result = 0;  // what the acting hook returns
  bool acted = false;
  ZaricEntity *entity = nullptr;
  // With a client entity, only hooks of the acting side's sessions act.
  ZaricEntity *client = nullptr;
  bool client_side = false;
  int demuxed = 0;
  ZaricSession *session = nullptr;  // the latest session created
  int type_created = 0;
  int type_deleted = 0;
  int app_created = 0;
  int app_deleted = 0;
  std::function<void(ZaricSession *)> on_app_deleted;
};
World *g_world = nullptr;

// Tears down what |hook| is told to, once; returns the hook's result.
int MaybeAct(Hook hook, ZaricSession *session) {
  World *w = g_world;
  if (w->hook != hook || w->acted) {
    return 0;
  }
  ZaricEntity **target = w->client_side ? &w->client : &w->entity;
  if (w->client != nullptr && (session->comm == nullptr || session->comm->local != *target)) {
    return 0;
  }
  w->acted = true;
  if (w->act == Act::kDestroyComm) {
    zaric_destroy_comm(session->comm);
  } else {
    ZaricEntity *entity = *target;
    *target = nullptr;
    zaric_destroy_entity(entity);
  }
  return w->result;
}

int TypeCreator(ZaricSession *s) {
  ++g_world->type_created;
  g_world->session = s;
  return MaybeAct(Hook::kTypeCreator, s);
}
void TypeDeletor(ZaricSession *s) {
  ++g_world->type_deleted;
  if (g_world->session == s) {
    g_world->session = nullptr;
  }
  MaybeAct(Hook::kTypeDeletor, s);
}
int AppCreator(ZaricSession *s) {
  ++g_world->app_created;
  return MaybeAct(Hook::kAppCreator, s);
}
void AppDeletor(ZaricSession *s) {
  ++g_world->app_deleted;
  MaybeAct(Hook::kAppDeletor, s);
  if (g_world->on_app_deleted) {
    g_world->on_app_deleted(s);
  }
}
void EndHook(ZaricSession *s) {
  MaybeAct(Hook::kEndHook, s);
}
int TypeEstablished(ZaricSession *s) {
  return MaybeAct(Hook::kTypeEstablished, s);
}
int AppEstablished(ZaricSession *s) {
  return MaybeAct(Hook::kAppEstablished, s);
}
int Demux(ZaricSession *s, ZaricDatagram *) {
  ++g_world->demuxed;
  return MaybeAct(Hook::kDemux, s);
}
int Rpc(ZaricSession *s, ZaricDatagram *dg, void *) {
  return dg != nullptr ? MaybeAct(Hook::kRpc, s) : 0;
}
int Timeout(ZaricSession *s) {
  return MaybeAct(Hook::kTimeout, s);
}
void Signal(ZaricSession *s, int signal, void *) {
  if (signal == ZARIC_SIGNAL_CONNECTED) {
    MaybeAct(Hook::kSignal, s);
  }
}

const ZaricEntityType kType = {
    kTypeId, "tst_hooks", Demux,   TypeCreator,     TypeDeletor, nullptr,
    nullptr, nullptr,     EndHook, TypeEstablished, nullptr,
};
// The same hooks with a connect signal, for a service the secure channel
// knows.
const ZaricEntityType kAuthType = {
    kTypeId, "oxa",   Demux,   TypeCreator,     TypeDeletor, Signal,
    nullptr, nullptr, EndHook, TypeEstablished, nullptr,
};

class HookTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }

  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {world_.entity});
    g_world = nullptr;
  }

  // Starts a fresh server entity and connects a raw peer to it.
  void StartServer() {
    int port = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    world_.entity = zaric_init_entity(
        env_, &kType, ZARIC_SERVER_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))),
        ZARIC_SERVER_IP, static_cast<uint32_t>(htonl(INADDR_LOOPBACK)),
        ZARIC_SESSION_CREATOR_HANDLER, AppCreator, ZARIC_SESSION_DELETOR_HANDLER, AppDeletor,
        ZARIC_SESSION_ESTABLISHED_HANDLER, AppEstablished, 0);
    ASSERT_NE(world_.entity, nullptr);
    ASSERT_EQ(zaric_start_server(world_.entity), 0);
    peer_ = std::make_unique<RawPeer>(env_->t_env);
    ASSERT_TRUE(peer_->Connect(port));
  }

  // Creates session |id| and waits for ESTABLISHED.
  void Create(uint32_t id) {
    ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, id)));
    RawDg dg;
    ASSERT_TRUE(peer_->NextOfType(DGTYPE_ESTABLISHED, &dg));
    ASSERT_NE(world_.session, nullptr);
  }

  // Makes the hook under test run; returns the number of sessions made.
  int Fire(Trigger how) {
    if (how == Trigger::kCreate) {
      EXPECT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, 1)));
      return 1;
    }
    Create(1);
    ZaricSession *s = world_.session;
    switch (how) {
      case Trigger::kEstablished:
        EXPECT_TRUE(peer_->Send(DgBytes(DGTYPE_ESTABLISHED, 1)));
        break;
      case Trigger::kData:
        EXPECT_TRUE(peer_->Send(DgBytes(0x2001, 1, "data")));
        break;
      case Trigger::kRpc:
        EXPECT_EQ(zaric_rpc_wait_for_dg(s, kRpcType, Rpc, nullptr), 0);
        EXPECT_TRUE(peer_->Send(DgBytes(kRpcType, 1)));
        break;
      case Trigger::kEnd:
        EXPECT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 1)));
        break;
      case Trigger::kCommLoss:
        Create(2);
        peer_->Close();
        for (int i = 0; i < 2000 && world_.type_deleted < 2; ++i) {
          zaric::T_event_run_once(env_->t_env, 1);
        }
        return 2;
      case Trigger::kEntityDestroy: {
        Create(2);
        // The hook may destroy the entity again from inside.
        zaric_destroy_entity(world_.entity);
        world_.entity = nullptr;
        return 2;
      }
      case Trigger::kTimeout:
        s->timeout = 1000;
        s->timeout_handler = Timeout;
        zaric_reschedule_timeout(s);
        clock_.Advance(1000);
        break;
      default:
        break;
    }
    return 1;
  }

  ManualClock clock_;
  World world_;
  ZaricEnv *env_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(HookTeardownTest, HookDestroysItsCommOrEntity) {
  struct Case {
    const char *name;
    Hook hook;
    Trigger how;
    int result;
  };
  const Case cases[] = {
      {"type creator", Hook::kTypeCreator, Trigger::kCreate, 0},
      {"app creator", Hook::kAppCreator, Trigger::kCreate, 0},
      {"type established hook", Hook::kTypeEstablished, Trigger::kEstablished, 0},
      {"app established handler failing", Hook::kAppEstablished, Trigger::kEstablished, -1},
      {"demultiplexer ending the session", Hook::kDemux, Trigger::kData, 1},
      {"rpc callback ending the session", Hook::kRpc, Trigger::kRpc, 1},
      {"end hook", Hook::kEndHook, Trigger::kEnd, 0},
      {"app deletor", Hook::kAppDeletor, Trigger::kEnd, 0},
      {"type deletor", Hook::kTypeDeletor, Trigger::kEnd, 0},
      {"end hook as the comm goes", Hook::kEndHook, Trigger::kCommLoss, 0},
      {"app deletor as the comm goes", Hook::kAppDeletor, Trigger::kCommLoss, 0},
      {"app deletor as the entity goes", Hook::kAppDeletor, Trigger::kEntityDestroy, 0},
      {"timeout handler", Hook::kTimeout, Trigger::kTimeout, 1},
  };
  for (Act act : {Act::kDestroyComm, Act::kDestroyEntity}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (act == Act::kDestroyComm ? ": destroys the comm" : ": destroys the entity"));
      world_ = World{};
      world_.hook = c.hook;
      world_.act = act;
      world_.result = c.result;
      StartServer();
      int made = Fire(c.how);
      if (c.how != Trigger::kCommLoss) {
        EXPECT_TRUE(peer_->Ended());
      }
      EXPECT_TRUE(world_.acted);
      EXPECT_EQ(world_.type_created, made);
      EXPECT_EQ(world_.type_deleted, made);
      EXPECT_EQ(world_.app_created, world_.app_deleted);
      if (world_.entity != nullptr) {
        EXPECT_EQ(hash_count(world_.entity->comms), 0);
      }
      peer_.reset();
      zaric_destroy_entity(world_.entity);
      world_.entity = nullptr;
      for (int i = 0; i < 3; ++i) {
        zaric::T_event_run_once(env_->t_env, 0);
      }
    }
  }
}

// A client whose session deletor opens a new session to the same server: as
// its comm is destroyed, the new session gets a comm of its own (never the
// one going away), which lives on; as its entity is destroyed, no new
// session can be opened, so the destruction ends.
TEST_F(HookTeardownTest, DeletorReopensAsItsCommOrEntityGoes) {
  StartServer();
  ZaricEntity *server = world_.entity;
  ZaricEntity *client =
      zaric_init_entity(env_, &kType, ZARIC_SESSION_DELETOR_HANDLER, AppDeletor, 0);
  ASSERT_NE(client, nullptr);
  int reopened = 0;
  ZaricSession *latest = nullptr;
  world_.on_app_deleted = [&](ZaricSession *s) {
    if (s->comm == nullptr || s->comm->local != client || reopened >= 20) {
      return;
    }
    ZaricSession *again = zaric_new_session_e(client, server, ZARIC_COMM_RESOLVE, 0);
    if (again != nullptr) {
      ++reopened;
      EXPECT_EQ(again->comm->state & ZARIC_COMM_CLOSED, 0);
      EXPECT_NE(again->comm, s->comm);
      latest = again;
    }
  };
  ZaricSession *first = zaric_new_session_e(client, server, ZARIC_COMM_RESOLVE, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->comm->type, ZARIC_COMM_INTERNAL);
  peer_->Pump(5);

  zaric_destroy_comm(first->comm);
  EXPECT_EQ(reopened, 1);
  ASSERT_NE(latest, nullptr);
  ZaricComm *comm = latest->comm;
  zaric::CommHold hold(comm);
  peer_->Pump(5);
  EXPECT_FALSE(hold.gone());

  reopened = 0;
  zaric_destroy_entity(client);
  EXPECT_EQ(reopened, 0);
  EXPECT_TRUE(hold.gone());
}

// ---------------------------------------------------------------------------
// Over a comm authenticated with "none"

// The client's side of "none" comes from a policy file; the server's from
// its entity's authentication type.
constexpr const char *kPolicy = "#!Format 2.0\n[Outbound rules]\nANY;ANY;ANY;oxa;none\n";

class AuthHookTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    const char *dir = getenv("ZARICDIR");
    ASSERT_NE(dir, nullptr);
    FILE *f = fopen((std::string(dir) + "/hooks.policy").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(kPolicy, f);
    fclose(f);
    env_ = zaric_init(ZARIC_VIX_POLICY_FILE, "hooks.policy", ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }

  void TearDown() override {
    DestroyAll();
    zaric_env_destroy(env_);
    g_world = nullptr;
  }

  // A running server authenticating with "none", the peer entity that
  // describes it, and a client.
  void Start() {
    int port = zaric_test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    int net_port = static_cast<int>(htons(static_cast<uint16_t>(port)));
    auto loopback = static_cast<uint32_t>(htonl(INADDR_LOOPBACK));
    world_.entity =
        zaric_init_entity(env_, &kAuthType, ZARIC_SERVER_IP, loopback, ZARIC_SERVER_AUTH_PORT,
                          net_port, ZARIC_SERVER_AUTH_TYPE, ZARIC_AUTH_NONE,
                          ZARIC_SESSION_CREATOR_HANDLER, AppCreator, ZARIC_SESSION_DELETOR_HANDLER,
                          AppDeletor, ZARIC_SESSION_ESTABLISHED_HANDLER, AppEstablished, 0);
    ASSERT_NE(world_.entity, nullptr);
    ASSERT_EQ(zaric_start_server(world_.entity), 0);
    peer_ = zaric_init_entity(env_, &kAuthType, ZARIC_SERVER_IP, loopback, ZARIC_SERVER_AUTH_PORT,
                              net_port, ZARIC_SERVER_AUTH_TYPE, ZARIC_AUTH_NONE, 0);
    ASSERT_NE(peer_, nullptr);
    world_.client = zaric_init_entity(env_, &kAuthType, ZARIC_SESSION_CREATOR_HANDLER, AppCreator,
                                      ZARIC_SESSION_DELETOR_HANDLER, AppDeletor,
                                      ZARIC_SESSION_ESTABLISHED_HANDLER, AppEstablished, 0);
    ASSERT_NE(world_.client, nullptr);
  }

  // Opens a session from the client and queues one datagram of the
  // protocol on it.
  void Open() {
    ZaricSession *session = zaric_new_session_e(world_.client, peer_, ZARIC_COMM_RESOLVE, 0);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->comm->type, ZARIC_COMM_AUTH);
    ZaricDatagram dg;
    char data[] = "data";
    dg_set_header(&dg, session, 0x2001, data, 4);
    EXPECT_EQ(zaric_send_datagram(session, &dg), 0);
  }

  bool Pump(const std::function<bool()> &done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      zaric::T_event_run_once(env_->t_env, 1);
    }
    return done();
  }

  void DestroyAll() {
    zaric_destroy_entity(world_.client);
    zaric_destroy_entity(world_.entity);
    zaric_destroy_entity(peer_);
    world_.client = nullptr;
    world_.entity = nullptr;
    peer_ = nullptr;
    for (int i = 0; i < 5; ++i) {
      zaric::T_event_run_once(env_->t_env, 0);
    }
  }

  ManualClock clock_;
  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *peer_ = nullptr;
};

// "none" carries a session: the client's session is established, and the
// server's protocol receives the client's datagram.
TEST_F(AuthHookTeardownTest, NoneCarriesTheSession) {
  Start();
  Open();
  ASSERT_TRUE(Pump([&] { return world_.demuxed == 1 && world_.app_created == 2; }));
  EXPECT_EQ(world_.type_created, 2);  // one session on each side
  DestroyAll();
  EXPECT_EQ(world_.type_deleted, 2);
  EXPECT_EQ(world_.app_deleted, 2);
}

TEST_F(AuthHookTeardownTest, HookDestroysItsCommOrEntity) {
  struct Case {
    const char *name;
    bool client_side;
    Hook hook;
    int result;
  };
  const Case cases[] = {
      {"client's connect signal, inside the hand-over", true, Hook::kSignal, 0},
      {"client's type established hook", true, Hook::kTypeEstablished, 0},
      {"client's app established handler failing", true, Hook::kAppEstablished, -1},
      {"server's type creator", false, Hook::kTypeCreator, 0},
      {"server's app creator", false, Hook::kAppCreator, 0},
      {"server's demultiplexer ending the session", false, Hook::kDemux, 1},
  };
  for (Act act : {Act::kDestroyComm, Act::kDestroyEntity}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (act == Act::kDestroyComm ? ": destroys the comm" : ": destroys the entity"));
      world_ = World{};
      world_.hook = c.hook;
      world_.act = act;
      world_.result = c.result;
      world_.client_side = c.client_side;
      Start();
      Open();
      EXPECT_TRUE(Pump([&] { return world_.acted; }));
      // The other side learns of it on its own time; nothing of what went
      // is used meanwhile.
      for (int i = 0; i < 20; ++i) {
        zaric::T_event_run_once(env_->t_env, 1);
      }
      // The released connection went back to the secure channel and was
      // closed: the server keeps no comm of it.
      if (world_.entity != nullptr) {
        EXPECT_EQ(hash_count(world_.entity->comms), 0);
      }
      DestroyAll();
      EXPECT_EQ(world_.type_created, world_.type_deleted);
      EXPECT_EQ(world_.app_created, world_.app_deleted);
    }
  }
}

// A comm (or its entity) destroyed while its authenticated connect is still
// under way: the completion that comes later hands the connection back to
// the secure channel and touches nothing that went. Rows: at once, and
// after a few passes of the loop, in the middle of the handshake.
TEST_F(AuthHookTeardownTest, CommDestroyedWhileItsConnectIsPending) {
  struct Case {
    const char *name;
    Act act;
    int passes;
  };
  const Case cases[] = {
      {"comm, at once", Act::kDestroyComm, 0},
      {"entity, at once", Act::kDestroyEntity, 0},
      {"comm, during the handshake", Act::kDestroyComm, 2},
      {"entity, during the handshake", Act::kDestroyEntity, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    world_ = World{};
    Start();
    ZaricSession *session = zaric_new_session_e(world_.client, peer_, ZARIC_COMM_RESOLVE, 0);
    ASSERT_NE(session, nullptr);
    ZaricComm *comm = session->comm;
    for (int i = 0; i < c.passes; ++i) {
      zaric::T_event_run_once(env_->t_env, 0);
    }
    ASSERT_NE(hash_count(world_.client->comms), 0);  // still connecting
    ASSERT_EQ(world_.type_created, 1);
    if (c.act == Act::kDestroyComm) {
      zaric_destroy_comm(comm);
    } else {
      zaric_destroy_entity(world_.client);
      world_.client = nullptr;
    }
    EXPECT_EQ(world_.type_deleted, 1);
    // The completion still comes, once the handshake is done.
    asn_test::DebugCapture capture(true);
    EXPECT_TRUE(Pump([&] {
      return capture.text().find("zaric_auth_client_connected:conn=") != std::string::npos;
    }));
    for (int i = 0; i < 20; ++i) {
      zaric::T_event_run_once(env_->t_env, 1);
    }
    // The handshake ran on without a client session: the server made none.
    EXPECT_EQ(world_.type_created, 1);
    if (world_.entity != nullptr) {
      EXPECT_EQ(hash_count(world_.entity->comms), 0);
    }
    DestroyAll();
    EXPECT_EQ(world_.type_deleted, 1);
    EXPECT_EQ(world_.app_created, world_.app_deleted);
  }
}

}  // namespace
