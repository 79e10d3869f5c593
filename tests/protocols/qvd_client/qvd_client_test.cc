// The add-on library end to end on loopback, in one process: add-on sessions
// of the client side against a server entity of qvd_server_entity_type()
// whose hooks the test supplies, over the secure channel's "none" method
// (and "sslca" for the main path, each end with its own environment and
// identity). Either gives an authenticated comm, so the server sees the
// add-on name as the session's service. A raw peer on the server's plain
// port sends what an unauthenticated or misbehaving peer would.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "protocols/qvd_client/qvd_client.h"
#include "protocols/qvd_client/qvd_hooks.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_oldrev.h"
#include "sdk/zaric_session.h"
#include "securechannel/vix_oldrev.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/output_capture.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be16;
using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::StrField;

// Two names the policy's service table knows.
constexpr const char *kAddon = "PelcingAdmin";
constexpr const char *kOther = "oxa";
constexpr const char *kVersion = "V_1.0";

// A policy file whose rules give |method| for both names, both ways.
std::string Policy(const std::string &method) {
  std::string rules;
  for (const char *service : {kAddon, kOther}) {
    rules += std::string("ANY;ANY;ANY;") + service + ";" + method + "\n";
  }
  return "#!Format 2.0\n[Inbound rules]\n" + rules + "[Outbound rules]\n" + rules;
}

struct World {
  // Server side.
  std::vector<std::string> hellos;  // "name version"
  int hello_status = 0;             // what the hello hook answers
  int hello_result = 0;             // and returns
  std::vector<uint16_t> server_codes;
  std::vector<std::string> server_texts;
  // Client side.
  int init_result = 0;
  int inits = 0;
  int established = 0;
  int ends = 0;
  std::vector<int> end_statuses;
  std::vector<void *> end_values;
  std::vector<uint16_t> client_codes;
  std::vector<int> client_values;
  std::vector<int> client_signals;  // the word each call passed
  int server_signals = 0;
};
World *g_world = nullptr;

// The daemon's hooks.
int ServerHello(ZaricSession *, const char *name, const char *version, int *status) {
  g_world->hellos.push_back(std::string(name) + " " + version);
  *status = g_world->hello_status;
  return g_world->hello_result;
}

// Reads the code and a text, answers code + 1 with the number 42.
int ServerData(ZaricSession *session, ZaricDatagram *dg) {
  uint16_t code = 0;
  const char *text = nullptr;
  EXPECT_EQ(qvd_addon_scan_code(dg, &code), 0);
  EXPECT_EQ(dg_scanf_next(dg, "s", &text), 0);
  g_world->server_codes.push_back(code);
  g_world->server_texts.push_back(text != nullptr ? text : "");
  char buf[256];
  ZaricDatagram answer;
  EXPECT_EQ(qvd_addon_dg_init(&answer, session, static_cast<uint16_t>(code + 1), buf, sizeof buf),
            0);
  EXPECT_EQ(dg_printf(&answer, "d", 42), 0);
  EXPECT_EQ(qvd_addon_send(session, &answer), 0);
  return 0;
}

void ServerSignal(ZaricSession *) { ++g_world->server_signals; }

// The add-on's handlers.
int Init(ZaricSession *) {
  ++g_world->inits;
  return g_world->init_result;
}
void End(ZaricSession *session) {
  ++g_world->ends;
  g_world->end_statuses.push_back(qvd_addon_get_status(session));
  g_world->end_values.push_back(qvd_addon_get_opaque(session));
}
void Signal(ZaricSession *, int word) { g_world->client_signals.push_back(word); }
int OnTimeout(ZaricSession *) { return 0; }
int Established(ZaricSession *) {
  ++g_world->established;
  return 0;
}
int Data(ZaricSession *, ZaricDatagram *dg, uint16_t code) {
  int32_t value = 0;
  EXPECT_EQ(dg_scanf_next(dg, "d", &value), 0);
  g_world->client_codes.push_back(code);
  g_world->client_values.push_back(value);
  return 0;
}

bool Closed(ZaricSession *session) { return (session->flags & ZARIC_SESS_CLOSED) != 0; }

class QvdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    const char *dir = getenv("ZARICDIR");
    ASSERT_NE(dir, nullptr);
    FILE *f = fopen((std::string(dir) + "/qvd.policy").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(Policy(sslca_ ? "sslca" : "none").c_str(), f);
    fclose(f);
    if (sslca_) {
      // Both ends check their peer against the CA's CRL.
      ktDN ca(tls_fixtures::kCaDn);
      char *crl_path = ktca_create_file_name(dir, &ca);
      ASSERT_NE(crl_path, nullptr);
      std::string crl = tls_fixtures::Read("crl_new.der");
      FILE *out = fopen(crl_path, "wb");
      free(crl_path);
      ASSERT_NE(out, nullptr);
      ASSERT_FALSE(crl.empty());
      fwrite(crl.data(), 1, crl.size(), out);
      fclose(out);
      // The environment keeps one identity, so each end has its own, and
      // the test runs both loops.
      env_ = Identified(tls_fixtures::kClient);
      server_env_ = Identified(tls_fixtures::kServer);
      ASSERT_NE(server_env_, nullptr);
    } else {
      env_ = zaric_init(ZARIC_VIX_POLICY_FILE, "qvd.policy", ZARIC_END_OF_LIST);
      server_env_ = env_;
    }
    ASSERT_NE(env_, nullptr);
  }

  static ZaricEnv *Identified(const tls_fixtures::Identity &id) {
    std::string p12 = tls_fixtures::Path(std::string(id.file) + ".p12");
    return zaric_init(ZARIC_VIX_POLICY_FILE, "qvd.policy", ZARIC_SSLCA_FILE, p12.c_str(),
                      ZARIC_VIX_NAME, id.vix_name, ZARIC_END_OF_LIST);
  }

  void TearDown() override {
    StopDaemon();
    if (server_env_ != env_) {
      zaric_env_destroy(server_env_);
    }
    zaric_env_destroy(env_);
    g_world = nullptr;
  }

  // StopDaemon destroys the client records and the server entity, letting
  // the loop finish what they leave scheduled.
  void StopDaemon() {
    qvd_client_destroy(client_);
    qvd_server_destroy(server_);
    client_ = nullptr;
    server_ = nullptr;
    Pump([] { return false; }, 20);
    zaric_destroy_entity(daemon_);
    daemon_ = nullptr;
    Pump([] { return false; }, 20);
  }

  // StartDaemon runs the server entity with the given hooks (NULL: none) on
  // a plain and an authenticated port, and makes the client records.
  void StartDaemon(QvdHelloHook hello = ServerHello, QvdServerDataHook data = ServerData) {
    plain_port_ = zaric_test::FreeLoopbackPort();
    // The kernel may hand out the same free port twice in a row.
    int auth_port = plain_port_;
    for (int i = 0; i < 10 && auth_port == plain_port_; ++i) {
      auth_port = zaric_test::FreeLoopbackPort();
    }
    ASSERT_GT(plain_port_, 0);
    ASSERT_GT(auth_port, 0);
    ASSERT_NE(plain_port_, auth_port);
    auto loopback = static_cast<uint32_t>(htonl(INADDR_LOOPBACK));
    daemon_ = zaric_init_entity(
        server_env_, qvd_server_entity_type(), ZARIC_SERVER_IP, loopback, ZARIC_SERVER_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(plain_port_))), ZARIC_SERVER_AUTH_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(auth_port))), ZARIC_SERVER_AUTH_TYPE,
        sslca_ ? ZARIC_AUTH_SSLCA : ZARIC_AUTH_NONE, QVD_HELLO_HOOK, reinterpret_cast<ZaricHookFunc>(hello), QVD_DATA_HOOK,
        reinterpret_cast<ZaricHookFunc>(data), QVD_SIGNAL_HOOK,
        reinterpret_cast<ZaricHookFunc>(ServerSignal), 0);
    ASSERT_NE(daemon_, nullptr);
    ASSERT_EQ(zaric_start_server(daemon_), 0);
    client_ = qvd_client_create(env_);
    ASSERT_NE(client_, nullptr);
    server_ = qvd_server_create(env_, loopback, static_cast<uint16_t>(auth_port),
                                sslca_ ? tls_fixtures::kServer.vix_name : nullptr);
    ASSERT_NE(server_, nullptr);
  }

  // Open opens an add-on with every handler.
  ZaricSession *Open(const char *name, const char *version = kVersion) {
    return qvd_client_open_addon(server_, client_, name, version, QVD_ADDON_INIT_HANDLER, Init,
                                 QVD_ADDON_END_HANDLER, End, QVD_ADDON_DG_HANDLER, Data,
                                 QVD_ADDON_ESTABLISHED_HANDLER, Established,
                                 QVD_ADDON_END_OF_LIST);
  }

  // The pass count bounds a hang, not a duration: a loaded machine running
  // the sanitizer build may need many passes for a handshake.
  bool Pump(const std::function<bool()> &done, int passes = 20000) {
    for (int i = 0; i < passes && !done(); ++i) {
      zaric::T_event_run_once(env_->t_env, 1);
      if (server_env_ != env_) {
        zaric::T_event_run_once(server_env_->t_env, 0);
      }
    }
    return done();
  }

  // SendData sends |code| with a text on |session|.
  int SendData(ZaricSession *session, uint16_t code, const char *text) {
    char buf[256];
    ZaricDatagram dg;
    EXPECT_EQ(qvd_addon_dg_init(&dg, session, code, buf, sizeof buf), 0);
    EXPECT_EQ(dg_printf(&dg, "s", text), 0);
    return qvd_addon_send(session, &dg);
  }

  void AcceptedHelloKeepsTheSession();

  bool sslca_ = false;  // "sslca" instead of "none"
  ZaricEnv *server_env_ = nullptr;  // the daemon's: env_ but for "sslca"
  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *daemon_ = nullptr;
  QvdClient *client_ = nullptr;
  QvdServer *server_ = nullptr;
  int plain_port_ = 0;
};

// A hello answered 0 keeps the session; data then flows both ways, each side
// reading the code and what follows it. The add-on's record answers for the
// session until its end, which the library's own end gives status 1.
void QvdClientTest::AcceptedHelloKeepsTheSession() {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ZaricSession *session = Open(kAddon);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(world_.inits, 1);
  int marker = 0;
  qvd_addon_set_opaque(session, &marker);
  EXPECT_EQ(qvd_addon_get_opaque(session), &marker);
  EXPECT_STREQ(qvd_addon_get_name(session), kAddon);
  EXPECT_STREQ(qvd_addon_get_version(session), kVersion);
  ASSERT_TRUE(Pump([&] { return world_.hellos.size() == 1 && world_.established == 1; }));
  EXPECT_EQ(session->comm->type, ZARIC_COMM_AUTH);
  EXPECT_STREQ(zaric_vix_get_vix_method(session), sslca_ ? "sslca" : "none");
  EXPECT_EQ(world_.hellos[0], std::string(kAddon) + " " + kVersion);

  ASSERT_EQ(SendData(session, 7, "ping"), 0);
  ASSERT_TRUE(Pump([&] { return world_.client_codes.size() == 1; }));
  EXPECT_EQ(world_.server_codes, std::vector<uint16_t>{7});
  EXPECT_EQ(world_.server_texts, std::vector<std::string>{"ping"});
  EXPECT_EQ(world_.client_codes, std::vector<uint16_t>{8});
  EXPECT_EQ(world_.client_values, std::vector<int>{42});
  EXPECT_FALSE(Closed(session));
  EXPECT_EQ(qvd_addon_get_status(session), 0);
  EXPECT_EQ(world_.ends, 0);

  qvd_client_destroy(client_);
  client_ = nullptr;
  ASSERT_TRUE(Pump([&] { return world_.ends == 1; }));
  EXPECT_EQ(world_.end_statuses, std::vector<int>{1});
  EXPECT_EQ(world_.end_values, std::vector<void *>{&marker});
}

TEST_F(QvdClientTest, AcceptedHelloKeepsTheSessionAndDataFlowsBothWays) {
  AcceptedHelloKeepsTheSession();
}

// The same over "sslca", the certificate method the management daemon is
// reached with.
class QvdClientSslcaTest : public QvdClientTest {
 protected:
  void SetUp() override {
    sslca_ = true;
    QvdClientTest::SetUp();
  }
};

TEST_F(QvdClientSslcaTest, AcceptedHelloKeepsTheSessionAndDataFlowsBothWays) {
  AcceptedHelloKeepsTheSession();
}

// A non-zero hello status ends the session on the client's side; the end
// handler reads the status and the application's value.
TEST_F(QvdClientTest, RefusedHelloEndsTheSessionWithItsStatus) {
  struct Row {
    const char *name;
    int status;
  };
  const Row rows[] = {{"service mismatch", QVD_HELLO_SERVICE_MISMATCH}, {"daemon's own", -8}};
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.hello_status = row.status;
    world_.ends = 0;
    world_.end_statuses.clear();
    world_.end_values.clear();
    ZaricSession *session = Open(kAddon);
    ASSERT_NE(session, nullptr);
    int marker = 0;
    qvd_addon_set_opaque(session, &marker);
    ASSERT_TRUE(Pump([&] { return world_.ends == 1; }));
    EXPECT_EQ(world_.end_statuses, std::vector<int>{row.status});
    EXPECT_EQ(world_.end_values, std::vector<void *>{&marker});
  }
}

// An add-on opened without an init handler never sees its end handler;
// with one that refuses, the open fails and the end handler still runs.
TEST_F(QvdClientTest, EndHandlerRunsOnlyAfterTheInitHandler) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  world_.hello_status = QVD_HELLO_SERVICE_MISMATCH;
  ZaricSession *session = qvd_client_open_addon(server_, client_, kAddon, kVersion,
                                                QVD_ADDON_END_HANDLER, End, QVD_ADDON_END_OF_LIST);
  ASSERT_NE(session, nullptr);
  // Waits for the refused session's destruction itself, so that an end
  // handler it called could not go unseen.
  ZaricEntity *local = session->comm->local;
  ASSERT_TRUE(Pump([&] { return zaric_entity_foreach_session(local, nullptr, nullptr) == 0; }));
  EXPECT_EQ(world_.hellos.size(), 1u);
  EXPECT_EQ(world_.ends, 0);

  world_.init_result = 1;
  EXPECT_EQ(Open(kAddon), nullptr);
  EXPECT_EQ(world_.inits, 1);
  ASSERT_TRUE(Pump([&] { return world_.ends == 1; }));

  // An unknown attribute fails the open before the init handler.
  world_.init_result = 0;
  EXPECT_EQ(qvd_client_open_addon(server_, client_, kAddon, kVersion, QVD_ADDON_INIT_HANDLER,
                                  Init, 99, QVD_ADDON_END_OF_LIST),
            nullptr);
  EXPECT_EQ(world_.inits, 1);
  EXPECT_EQ(qvd_client_open_addon(server_, client_, kAddon, nullptr, QVD_ADDON_END_OF_LIST),
            nullptr);
}

// A peer that is not authenticated for the add-on's name (here: none at
// all, on the plain port) gets status 2 and the session ends; the daemon's
// hello hook never runs.
TEST_F(QvdClientTest, HelloForAnotherServiceIsAnsweredTwoAndEnded) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  RawPeer peer(server_env_->t_env);
  ASSERT_TRUE(peer.Connect(plain_port_));
  ASSERT_TRUE(peer.Send(DgBytes(DGTYPE_CREATE_SESSION, 5)));
  ASSERT_TRUE(peer.Send(DgBytes(QVD_DG_HELLO, 5, StrField(kAddon) + StrField(kVersion))));
  RawDg dg;
  ASSERT_TRUE(peer.NextOfType(QVD_DG_HELLO, &dg));
  EXPECT_EQ(dg.session, 5u);
  EXPECT_EQ(dg.payload, Be32(QVD_HELLO_SERVICE_MISMATCH));
  ASSERT_TRUE(peer.NextOfType(DGTYPE_END, &dg));
  EXPECT_EQ(dg.session, 5u);
  EXPECT_TRUE(world_.hellos.empty());
}

// Data before any hello is refused: the session ends and the data hook
// never runs.
TEST_F(QvdClientTest, DataBeforeTheHelloEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  zaric_test::OutputCapture lines(true);
  RawPeer peer(server_env_->t_env);
  ASSERT_TRUE(peer.Connect(plain_port_));
  ASSERT_TRUE(peer.Send(DgBytes(DGTYPE_CREATE_SESSION, 9)));
  ASSERT_TRUE(peer.Send(DgBytes(QVD_DG_DATA, 9, Be16(1) + StrField("x"))));
  RawDg dg;
  ASSERT_TRUE(peer.NextOfType(DGTYPE_END, &dg));
  EXPECT_EQ(dg.session, 9u);
  EXPECT_TRUE(world_.server_codes.empty());
  EXPECT_TRUE(lines.Has("Unable to handle datagram without add-on specified"));
}

// A daemon that registered no hello or no data hook ends the session that
// would need it, with a debug line, instead of calling through an empty
// slot.
TEST_F(QvdClientTest, MissingServerHookEndsTheSession) {
  struct Row {
    const char *name;
    QvdHelloHook hello;
    QvdServerDataHook data;
    const char *line;
  };
  const Row rows[] = {
      {"no hello hook", nullptr, ServerData, "no hello hook"},
      {"no data hook", ServerHello, nullptr, "no data hook"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartDaemon(row.hello, row.data));
    zaric_test::OutputCapture lines(true);
    ZaricSession *session = Open(kAddon);
    ASSERT_NE(session, nullptr);
    if (row.hello != nullptr) {
      ASSERT_TRUE(Pump([&] { return world_.hellos.size() == 1; }));
      ASSERT_EQ(SendData(session, 3, "x"), 0);
    }
    ASSERT_TRUE(Pump([&] { return world_.ends == 1; }));
    EXPECT_TRUE(lines.Has(row.line));
    EXPECT_TRUE(world_.server_codes.empty());
    StopDaemon();
    world_ = World();
  }
}

// Sessions of one add-on name share one client entity and one peer entity;
// another name has its own pair. Ending by name and version ends only the
// sessions whose record matches both.
TEST_F(QvdClientTest, OneEntityPairPerAddonName) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ZaricSession *a1 = Open(kAddon);
  ZaricSession *a2 = Open(kAddon);
  ZaricSession *b = Open(kOther);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Pump([&] { return world_.hellos.size() == 3; }));
  EXPECT_EQ(a1->comm->local, a2->comm->local);
  EXPECT_EQ(a1->comm->peer, a2->comm->peer);
  EXPECT_NE(a1->comm->local, b->comm->local);
  EXPECT_NE(a1->comm->peer, b->comm->peer);
  EXPECT_STREQ(a1->comm->local->service_name, kAddon);
  EXPECT_STREQ(b->comm->local->service_name, kOther);
  EXPECT_STREQ(a1->comm->peer->service_name, kAddon);
  EXPECT_EQ(a1->comm->local->type, qvd_client_entity_type());
  EXPECT_EQ(a1->comm->peer->type, qvd_server_entity_type());

  ZaricEntity *a_entity = a1->comm->local;
  EXPECT_EQ(qvd_end_addon_sessions(a_entity, kAddon, "V_2.0"), 2);
  EXPECT_FALSE(Closed(a1));
  EXPECT_FALSE(Closed(a2));
  EXPECT_EQ(qvd_end_addon_sessions(a_entity, kAddon, kVersion), 2);
  EXPECT_TRUE(Closed(a1));
  EXPECT_TRUE(Closed(a2));
  EXPECT_FALSE(Closed(b));
  ASSERT_TRUE(Pump([&] { return world_.ends == 2; }));
  EXPECT_EQ(world_.end_statuses, (std::vector<int>{1, 1}));
}

// Only data datagrams go through qvd_addon_send: a hello is refused unsent.
TEST_F(QvdClientTest, SendRefusesAHello) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ZaricSession *session = Open(kAddon);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(Pump([&] { return world_.hellos.size() == 1; }));
  char buf[256];
  ZaricDatagram dg;
  dg_init(&dg, session, QVD_DG_HELLO, buf, sizeof buf);
  ASSERT_EQ(dg_printf(&dg, "ss", kAddon, kVersion), 0);
  EXPECT_EQ(qvd_addon_send(session, &dg), -1);
  EXPECT_EQ(qvd_addon_send(session, nullptr), -1);
  ASSERT_EQ(SendData(session, 5, "after"), 0);
  ASSERT_TRUE(Pump([&] { return world_.server_codes.size() == 1; }));
  EXPECT_EQ(world_.hellos.size(), 1u);
  EXPECT_FALSE(Closed(session));
}

// The signal and timeout attributes reach the session: the comm's cleared
// congestion calls the signal handler on the client's side (with the word
// the library keeps at 0) and the daemon's signal hook on its side; other
// signals call neither. A timeout is set only together with its handler.
TEST_F(QvdClientTest, SignalAndTimeoutAttributesReachTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ZaricSession *session = qvd_client_open_addon(
      server_, client_, kAddon, kVersion, QVD_ADDON_SIGNAL_HANDLER, Signal,
      QVD_ADDON_TIMEOUT_HANDLER, OnTimeout, QVD_ADDON_TIMEOUT, 60000,
      QVD_ADDON_ESTABLISHED_HANDLER, Established, QVD_ADDON_END_OF_LIST);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->timeout, 60000);
  EXPECT_EQ(session->timeout_handler, OnTimeout);
  ZaricSession *untimed = qvd_client_open_addon(server_, client_, kAddon, kVersion,
                                                QVD_ADDON_TIMEOUT, 60000, QVD_ADDON_END_OF_LIST);
  ASSERT_NE(untimed, nullptr);
  EXPECT_EQ(untimed->timeout, 0);
  ASSERT_TRUE(Pump([&] { return world_.established == 1 && world_.hellos.size() == 2; }));

  // The SDK also raises the signal itself whenever a send queue drains.
  world_.client_signals.clear();
  world_.server_signals = 0;
  zaric_comm_notify(session->comm, ZARIC_SIGNAL_CONNECTED);
  EXPECT_TRUE(world_.client_signals.empty());
  zaric_comm_notify(session->comm, ZARIC_SIGNAL_QUEUE_EMPTY);
  EXPECT_EQ(world_.client_signals, std::vector<int>{0});

  ASSERT_EQ(hash_count(daemon_->comms), 1);
  for (HashEntry *entry : zaric::hash_entries(daemon_->comms)) {
    auto *comm = static_cast<ZaricComm *>(entry->value);
    zaric_comm_notify(comm, ZARIC_SIGNAL_CONNECTED);
    EXPECT_EQ(world_.server_signals, 0);
    zaric_comm_notify(comm, ZARIC_SIGNAL_QUEUE_EMPTY);
    EXPECT_EQ(world_.server_signals, 2);  // one per session of the comm
  }
}

// Destroying the client with sessions open ends them first; their entities
// go on a later turn, after the sessions' destruction (ASan checks the
// order).
TEST_F(QvdClientTest, DestroyingTheClientEndsItsSessionsFirst) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ZaricSession *sessions[] = {Open(kAddon), Open(kAddon), Open(kOther)};
  for (ZaricSession *session : sessions) {
    ASSERT_NE(session, nullptr);
  }
  ASSERT_TRUE(Pump([&] { return world_.established == 3; }));
  qvd_client_destroy(client_);
  client_ = nullptr;
  for (ZaricSession *session : sessions) {
    EXPECT_TRUE(Closed(session));
  }
  EXPECT_EQ(world_.ends, 0);
  ASSERT_TRUE(Pump([&] { return world_.ends == 3; }));
  EXPECT_EQ(world_.end_statuses, (std::vector<int>{1, 1, 1}));
  qvd_server_destroy(server_);
  server_ = nullptr;
  Pump([] { return false; }, 50);
}

}  // namespace
