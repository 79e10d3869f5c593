// The server handshake driven by a scripted raw client: each row of one
// table is a byte transcript, checked with what the application handler
// was given (the connection open, or closed with the recorded code and
// text).
#include "securechannel/handshake/vix_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "securechannel/policy/policy.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/securechannel/sc_transcript.h"
#include "tests/support/in_child.h"
#include "tests/support/output_capture.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::AdvanceClock;
using zaric_test::Be32;
using zaric_test::Expect;
using zaric_test::ExpectEnd;
using zaric_test::ScriptStep;
using zaric_test::Send;
using zaric_test::StrField;

constexpr const char *kServerName = "cn=server,o=zaric";
constexpr int kCtxId = 7;
constexpr uint32_t kOxa = 68;   // offers "none"
constexpr uint32_t kHesk = 72;  // "local_ipcheck" for local peers, else "none"
constexpr uint32_t kZup = 67;   // offers "skey"

std::string Version(uint32_t word) {
  return Be32(word);
}
std::string Ip(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return std::string(reinterpret_cast<const char *>(&a), 4);
}

// Methods of the test context. "none" authenticates at once; "ktn1" and
// "local" are registered so that a choice of them is a registered one.
int PassServer(KtConn *conn, void *, int) {
  return ktasync_pop_handler(conn);
}
int FailServer(KtConn *conn, void *, int) {
  vix_conn_set_error(conn, 312, "test method refused");
  return 0;
}
int NoClient(KtConn *, void *, int) {
  return 0;
}
const char *ServerNameOf(void *) {
  return kServerName;
}

// What the listener's callbacks and the application handler saw.
struct Seen {
  vix_env *ctx = nullptr;
  int decisions = 0;
  std::string decided_client;  // the VixConnInfo at the decision
  std::string decided_server;  // "(none)" when it carried no expected name
  int calls = 0;               // application handler calls
  bool closed = false;
  int code = 0;
  std::string text;
  std::string service;
  std::string method;
  std::string peer_ip;  // the peer record's first address at the hand-over
  int tag = 0;
  uint32_t version = 0;  // the connection's version at the hand-over
};

int Decide(VixConnInfo *info, int *out_ctx_id) {
  auto *seen = static_cast<Seen *>(info->opaque);
  ++seen->decisions;
  seen->decided_client = info->client_vix_name != nullptr ? info->client_vix_name : "(null)";
  seen->decided_server = info->server_vix_name != nullptr ? info->server_vix_name : "(none)";
  *out_ctx_id = kCtxId;
  return 0;
}

int Lookup(int ctx_id, vix_env **out, ZaricEntity *entity) {
  auto *seen = reinterpret_cast<Seen *>(entity);
  *out = ctx_id == kCtxId ? seen->ctx : nullptr;
  return *out != nullptr ? 0 : -1;
}

// The application: records what it was given and hands a good connection
// straight back, as the SDK does when its comm goes.
int App(KtConn *conn, void *arg, int) {
  auto *seen = static_cast<Seen *>(arg);
  ++seen->calls;
  seen->closed = conn->closed != 0;
  seen->code = vix_conn_get_error_code(conn);
  const char *text = vix_conn_get_error_text(conn);
  seen->text = text != nullptr ? text : "";
  const char *service = vix_conn_get_service_name(conn);
  seen->service = service != nullptr ? service : "";
  seen->method = conn->vix_method != nullptr ? static_cast<const char *>(conn->vix_method) : "";
  seen->tag = conn->tag;
  seen->version = conn->vix_version;
  seen->peer_ip.clear();
  if (conn->vix_peer != nullptr && KtPeer_ip_count(conn->vix_peer) > 0) {
    uint32_t a = KtPeer_get_ip(conn->vix_peer, 0);
    seen->peer_ip.assign(reinterpret_cast<const char *>(&a), 4);
  }
  if (conn->closed) {
    return 0;
  }
  return ktasync_pop_handler(conn);
}

class ServerHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The own addresses are 127.0.0.1 alone, so that the address exchange
    // is the same on every host. Read once per process, before any use.
    setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 0);
  }

  void TearDown() override {
    if (env_ != nullptr) {
      Finish();
    }
  }

  // Older peers are chosen for by address: 127.0.0.2 gets "none",
  // 127.0.0.1 "ktn1", 10.1.2.3 "local"; 127.0.0.3 is denied, and
  // 127.0.0.4 gets only "kta1", which is not registered. "zup" offers
  // "skey", which has no server handler.
  static constexpr const char *kRules =
      "ANY; 127.0.0.2; ANY; oxa; none\n"
      "ANY; 127.0.0.1; ANY; oxa; ktn1\n"
      "ANY; 10.1.2.3; ANY; oxa; local\n"
      "ANY; 127.0.0.3; ANY; oxa; deny\n"
      "ANY; 127.0.0.4; ANY; oxa; kta1\n"
      "ANY; ANY; ANY; oxa; none\n"
      "ANY; ANY; ANY; hesk; local_ipcheck, none\n"
      "ANY; ANY; ANY; zup; skey\n";

  // Start makes the loop and the test context: its policy file, with the
  // inbound |rules|, and the test methods.
  void Start(const char *rules = kRules) {
    seen_ = Seen{};
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    std::string dir = zaric_test::TempDir();
    std::string path = dir + "/policy";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!Format 2.0\n[Inbound rules]\n", f);
    fputs(rules, f);
    fclose(f);
    seen_.ctx = vix_init(ServerNameOf, path.c_str(), nullptr, nullptr, 0, nullptr);
    ASSERT_NE(seen_.ctx, nullptr);
    ASSERT_EQ(vix_add_auth_handler(seen_.ctx, "none", PassServer, NoClient, nullptr, nullptr), 0);
    ASSERT_EQ(vix_add_auth_handler(seen_.ctx, "ktn1", FailServer, NoClient, nullptr, nullptr), 0);
    ASSERT_EQ(vix_add_auth_handler(seen_.ctx, "local", PassServer, NoClient, nullptr, nullptr), 0);
    ASSERT_EQ(vix_add_auth_handler(seen_.ctx, "skey", nullptr, NoClient, nullptr, nullptr), 0);
  }

  // Finish stops the listener, lets the connections end and frees it all.
  void Finish() {
    Stop();
    peer_.reset();
    for (int i = 0; i < 10; ++i) {
      zaric::T_event_run_once(env_, 0);
    }
    vix_destroy(seen_.ctx);
    seen_.ctx = nullptr;
    ktd_env_destroy(env_);
    env_ = nullptr;
  }

  // Listen starts the listener with |decision| and connects the raw client
  // from |source|.
  void Listen(int decision, const char *source = "127.0.0.1") {
    server_ = vix_server_addrbind(env_, 0x7F000001, 0, App, decision, Decide, Lookup,
                                  reinterpret_cast<ZaricEntity *>(&seen_));
    ASSERT_NE(server_, nullptr);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(server_->sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int fd = zaric_test::ConnectFrom(source, ntohs(addr.sin_port));
    ASSERT_GE(fd, 0);
    peer_ = std::make_unique<zaric_test::RawPeer>(env_);
    taken_ = 0;
    peer_->Adopt(fd);
  }

  void Stop() {
    if (server_ != nullptr) {
      vix_server_stop(server_);
      server_ = nullptr;
    }
  }

  ::testing::AssertionResult Run(const std::vector<ScriptStep> &steps) {
    return zaric_test::RunTranscript(env_, peer_.get(), &clock_, steps, &taken_);
  }

  zaric_test::ManualClock clock_;
  ktd_env *env_ = nullptr;
  vix_server_rec *server_ = nullptr;
  std::unique_ptr<zaric_test::RawPeer> peer_;
  size_t taken_ = 0;
  Seen seen_;
};

// The newest exchange up to the result word: the client named |client|,
// the server named |announced|, "none" offered and chosen.
std::vector<ScriptStep> Newest(uint32_t service, const std::string &client,
                               const std::string &announced) {
  return {Send(Version(0x59000000) + Be32(service)),
          Expect(Version(0x59000000)),
          Send(StrField(client) + StrField("")),
          Expect(StrField(announced) + Be32(1) + StrField("none")),
          Send(StrField("none")),
          Expect(Be32(1))};
}

struct Row {
  const char *name;
  int decision;
  const char *source;  // the raw client's address
  std::vector<ScriptStep> steps;
  // What the application handler sees: a good connection (code 0, open),
  // or a failure with its code and text.
  int code;
  const char *text;
  const char *method;    // on a good connection
  std::string peer_ip;   // on a good connection from an older peer, else ""
  uint32_t version = 0;  // the connection's version on a good connection
};

TEST_F(ServerHandshake, Transcripts) {
  const std::string v59 = Version(0x59000000);
  const std::string own_list = Be32(4) + Ip("127.0.0.1");
  const std::vector<Row> rows = {
      {"version 0 is refused",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(Version(0) + Be32(kOxa)), ExpectEnd()},
       133,
       "VIX Error: Server did not receive client's version",
       "",
       ""},
      {"a word above ours is answered with ours",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(Version(0x60000000) + Be32(kOxa)), Expect(v59),
        Send(StrField("cn=client") + StrField("")),
        Expect(StrField(kServerName) + Be32(1) + StrField("none")), Send(StrField("none")),
        Expect(Be32(1))},
       0,
       "",
       "none",
       "",
       0x59000000},
      {"client name length 0",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(Be32(0)), ExpectEnd()},
       149,
       "VIX Error: illegal client vix name",
       "",
       ""},
      {"client name length 258",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(Be32(258)), ExpectEnd()},
       149,
       "VIX Error: illegal client vix name",
       "",
       ""},
      {"client name without its NUL",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(Be32(3) + "abc"), ExpectEnd()},
       149,
       "VIX Error: illegal client vix name.",
       "",
       ""},
      {"client name length 257 is taken", VIX_CTX_CLIENT_VIX_NAME, "127.0.0.1",
       Newest(kOxa, std::string(256, 'a'), kServerName), 0, "", "none", "", 0x59000000},
      {"expected server name length 0",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(StrField("cn=client") + Be32(0)), ExpectEnd()},
       149,
       "VIX Error: illegal server vix name",
       "",
       ""},
      {"expected server name length 258",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(StrField("cn=client") + Be32(258)), ExpectEnd()},
       149,
       "VIX Error: illegal server vix name",
       "",
       ""},
      {"expected server name without its NUL",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(StrField("cn=client") + Be32(3) + "abc"),
        ExpectEnd()},
       149,
       "VIX Error: illegal server vix name.",
       "",
       ""},
      {"below 0x59000000 no expected name is read",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(Version(0x50000000) + Be32(kOxa)), Expect(v59), Send(StrField("cn=client")),
        Expect(StrField(kServerName) + Be32(1) + StrField("none")), Send(StrField("none")),
        Expect(Be32(1))},
       0,
       "",
       "none",
       "",
       0x50000000},
      {"local_vix_name is answered with local_vix_name", VIX_CTX_CLIENT_VIX_NAME, "127.0.0.1",
       Newest(kOxa, "local_vix_name", "local_vix_name"), 0, "", "none", "", 0x59000000},
      {"a registered method that was not offered",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), Send(StrField("cn=client") + StrField("")),
        Expect(StrField(kServerName) + Be32(1) + StrField("none")), Send(StrField("ktn1")),
        ExpectEnd()},
       143,
       "VIX Error for oxa: Client's chosen authentication method ktn1 is not initialized for "
       "server",
       "",
       ""},
      {"the chosen method has no server handler",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kZup)), Expect(v59), Send(StrField("cn=client") + StrField("")),
        Expect(StrField(kServerName) + Be32(1) + StrField("skey")), Send(StrField("skey")),
        ExpectEnd()},
       140,
       "VIX Error for zup: Chosen authentication method skey is not initialized for the server",
       "",
       ""},
      {"unknown service ends the connection",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(200)), Expect(v59), Send(StrField("cn=client") + StrField("")),
        ExpectEnd()},
       135,
       "VIX Error: Service number 200 received from client is not known to the server",
       "",
       ""},
      {"a stall ends the handshake",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(v59 + Be32(kOxa)), Expect(v59), AdvanceClock(VIX_HANDSHAKE_TIMEOUT_MS), ExpectEnd()},
       148,
       "VIX Error: timeout elapsed during authentication protocol.",
       "",
       ""},
      {"older local peer on a local_ipcheck service",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(Version(0x41000000) + Be32(kHesk)), Expect(v59 + Be32(1))},
       0,
       "",
       "",
       "",
       0x41000000},
      {"older local peer on oxa runs the method its address gets, which fails",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.1",
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59 + own_list),
        Send(Be32(4) + Ip("127.0.0.1")), Expect(StrField("ktn1")), ExpectEnd()},
       312,
       "VIX Error for oxa: test method refused",
       "",
       ""},
      {"older remote peer claiming 127.0.0.1 is taken by its socket address",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.2",
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59 + own_list),
        Send(Be32(4) + Ip("127.0.0.1")), Expect(StrField("none") + Be32(1))},
       0,
       "",
       "none",
       Ip("127.0.0.2"),
       0x41000000},
      {"older remote peer denied by the policy",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.3",
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59 + own_list),
        Send(Be32(4) + Ip("127.0.0.1")), ExpectEnd()},
       136,
       "VIX Error for oxa: Server could not find authentication method "
       "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tfor service oxa. Peer is: ",
       "",
       ""},
      {"older remote peer whose only method is not registered",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.4",
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59 + own_list),
        Send(Be32(4) + Ip("127.0.0.1")), ExpectEnd()},
       137,
       "VIX Error for oxa: Server could not find authentication method for service oxa. Peer "
       "is: ",
       "",
       ""},
      {"older remote peer claiming a foreign address keeps it",
       VIX_CTX_CLIENT_VIX_NAME,
       "127.0.0.2",
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59 + own_list),
        Send(Be32(4) + Ip("10.1.2.3")), Expect(StrField("local") + Be32(1))},
       0,
       "",
       "local",
       Ip("10.1.2.3"),
       0x41000000},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    Listen(row.decision, row.source);
    EXPECT_TRUE(Run(row.steps));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.code, row.code);
    EXPECT_EQ(seen_.text, row.text);
    EXPECT_EQ(seen_.closed, row.code != 0);
    if (row.code == 0) {
      EXPECT_EQ(seen_.method, row.method);
      EXPECT_EQ(seen_.tag, kCtxId);
      EXPECT_EQ(seen_.peer_ip, row.peer_ip);
      EXPECT_EQ(seen_.version, row.version);
      // Handed back, the connection is only ended, not reported again.
      peer_->Close();
      for (int i = 0; i < 10; ++i) {
        zaric::T_event_run_once(env_, 0);
      }
      EXPECT_EQ(seen_.calls, 1);
    }
    Finish();
  }
}

// The names of this host ("ME": "local_vix_name", the local address, the
// own name, and any name added to the host's own) pick the rules written
// for the host itself only for a client that is on it; so do loopback
// addresses. A client whose socket address is not local (127.0.0.2)
// claiming one of them is known by its socket address instead, and offered
// what any other peer is.
TEST_F(ServerHandshake, RemoteClientCannotClaimTheNamesOfThisHost) {
  const std::string v59 = Version(0x59000000);
  struct ClaimRow {
    const char *name;
    const char *source;
    const char *client;
    const char *offered;
  };
  const ClaimRow rows[] = {
      {"local client as local_vix_name", "127.0.0.1", "local_vix_name", "none"},
      {"local client as 127.0.0.1", "127.0.0.1", "127.0.0.1", "none"},
      {"local client under the own name", "127.0.0.1", kServerName, "none"},
      {"local client under a name added to the own", "127.0.0.1", "host-alias", "none"},
      {"local client as another loopback address", "127.0.0.1", "127.0.0.5", "none"},
      {"remote client as local_vix_name", "127.0.0.2", "local_vix_name", "ktn1"},
      {"remote client as 127.0.0.1", "127.0.0.2", "127.0.0.1", "ktn1"},
      {"remote client under the own name", "127.0.0.2", kServerName, "ktn1"},
      {"remote client under the own name, spelled otherwise", "127.0.0.2", "CN=Server, O=zaric",
       "ktn1"},
      {"remote client under a name added to the own", "127.0.0.2", "host-alias", "ktn1"},
      {"remote client as another loopback address", "127.0.0.2", "127.0.0.5", "ktn1"},
      {"remote client under a name of its own", "127.0.0.2", "cn=client,o=zaric", "ktn1"},
  };
  for (const ClaimRow &row : rows) {
    SCOPED_TRACE(row.name);
    Start(
        "ANY; ME; ANY; oxa; none\n"
        "ANY; 127.0.0.5; ANY; oxa; none\n"
        "ANY; ANY; ANY; oxa; ktn1\n");
    ASSERT_EQ(PM_policy_set_local_names(vix_get_policy(seen_.ctx), "host-alias"), PM_SUCCESS);
    Listen(VIX_CTX_CLIENT_VIX_NAME, row.source);
    const std::string announced =
        std::string(row.client) == "local_vix_name" ? "local_vix_name" : kServerName;
    zaric_test::OutputCapture debug(true);
    EXPECT_TRUE(Run({Send(v59 + Be32(kOxa)), Expect(v59), Send(StrField(row.client) + StrField("")),
                     Expect(StrField(announced) + Be32(1) + StrField(row.offered))}));
    const bool remote = std::string(row.source) != "127.0.0.1";
    const bool claims = remote && std::string(row.client) != "cn=client,o=zaric";
    EXPECT_EQ(
        debug.Has(std::string("peer is not local: its claim of ") + row.client + " is dropped"),
        claims)
        << debug.text();
    Finish();
  }
}

// The identity is chosen where the listener's decision state says: at the
// accept (no names yet), after the client's name, or after the name the
// client expects of the server (at once for a client below 0x59000000).
TEST_F(ServerHandshake, DecisionStatesChooseTheIdentityAtTheirPoints) {
  struct Case {
    const char *name;
    int decision;
    uint32_t version;
    const char *client;
    const char *server;
  } cases[] = {
      {"at the accept", VIX_CTX_ACCEPT, 0x59000000, "", "(none)"},
      {"after the client name", VIX_CTX_CLIENT_VIX_NAME, 0x59000000, "cn=client", "(none)"},
      {"after the expected name", VIX_CTX_SERVER_VIX_NAME, 0x59000000, "cn=client", "cn=expected"},
      {"after the client name below 0x59000000", VIX_CTX_SERVER_VIX_NAME, 0x50000000, "cn=client",
       "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Listen(c.decision);
    std::string names = StrField("cn=client");
    if (c.version >= 0x59000000) {
      names += StrField("cn=expected");
    }
    EXPECT_TRUE(
        Run({Send(Version(c.version) + Be32(kOxa) + names),
             Expect(Version(0x59000000) + StrField(kServerName) + Be32(1) + StrField("none")),
             Send(StrField("none")), Expect(Be32(1))}));
    EXPECT_EQ(seen_.decisions, 1);
    EXPECT_EQ(seen_.decided_client, c.client);
    EXPECT_EQ(seen_.decided_server, c.server);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_FALSE(seen_.closed);
    Finish();
  }
}

// Once the listener is stopped, a handshake still running finishes without
// reaching the application, in success and in failure: its entity may be
// gone.
TEST_F(ServerHandshake, StoppedListenerHandsNothingOver) {
  Start();
  Listen(VIX_CTX_CLIENT_VIX_NAME);
  const std::string v59 = Version(0x59000000);
  ASSERT_TRUE(Run({Send(v59 + Be32(kOxa) + StrField("cn=client") + StrField("")),
                   Expect(v59 + StrField(kServerName) + Be32(1) + StrField("none"))}));
  Stop();
  EXPECT_TRUE(Run({Send(StrField("none")), Expect(Be32(1)), ExpectEnd()}));
  EXPECT_EQ(seen_.calls, 0);

  // A failure after the stop, before the identity was chosen, is not
  // reported either, and chooses no identity.
  Finish();
  Start();
  Listen(VIX_CTX_SERVER_VIX_NAME);
  ASSERT_TRUE(Run({Send(v59 + Be32(kOxa) + StrField("cn=client")), Expect(v59)}));
  Stop();
  EXPECT_TRUE(Run({Send(StrField("cn=expected")), ExpectEnd()}));
  EXPECT_EQ(seen_.decisions, 0);
  EXPECT_EQ(seen_.calls, 0);
}

// The listener's argument in DecisionThatStopsTheListener: the decision
// hook stops the listener and frees this, as an application that destroys
// its entity there does. Nothing may reach it afterwards, so the counts
// live outside it.
struct DoomedEntity {
  vix_server_rec **server;
  vix_env *ctx;
};
int g_doomed_lookups = 0;
int g_doomed_app_calls = 0;

int DecideAndDestroy(VixConnInfo *info, int *out_ctx_id) {
  auto *doomed = static_cast<DoomedEntity *>(info->opaque);
  vix_server_stop(*doomed->server);
  *doomed->server = nullptr;
  delete doomed;
  *out_ctx_id = kCtxId;
  return 0;
}
int LookupDoomed(int, vix_env **out, ZaricEntity *entity) {
  ++g_doomed_lookups;
  *out = reinterpret_cast<DoomedEntity *>(entity)->ctx;
  return 0;
}
int AppOfDoomed(KtConn *, void *arg, int) {
  ++g_doomed_app_calls;
  static_cast<void>(static_cast<DoomedEntity *>(arg)->ctx);
  return 0;
}

// A decision hook that stops the listener (and frees its argument) ends the
// connection at each decision point: the lookup and the application
// handler, which would be given the freed argument, are never called.
TEST_F(ServerHandshake, DecisionThatStopsTheListener) {
  const std::string v59 = Version(0x59000000);
  struct Case {
    const char *name;
    int decision;
    std::vector<ScriptStep> steps;
  };
  const Case cases[] = {
      {"at the accept", VIX_CTX_ACCEPT, {ExpectEnd()}},
      {"after the client name",
       VIX_CTX_CLIENT_VIX_NAME,
       {Send(v59 + Be32(kOxa) + StrField("cn=client")), Expect(v59), ExpectEnd()}},
      {"after the expected name",
       VIX_CTX_SERVER_VIX_NAME,
       {Send(v59 + Be32(kOxa) + StrField("cn=client") + StrField("cn=expected")), Expect(v59),
        ExpectEnd()}},
      {"an older peer after the version",
       VIX_CTX_SERVER_VIX_NAME,
       {Send(Version(0x41000000) + Be32(kOxa)), Expect(v59), ExpectEnd()}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_doomed_lookups = 0;
    g_doomed_app_calls = 0;
    Start();
    auto *doomed = new DoomedEntity{&server_, seen_.ctx};
    server_ = vix_server_addrbind(env_, 0x7F000001, 0, AppOfDoomed, c.decision, DecideAndDestroy,
                                  LookupDoomed, reinterpret_cast<ZaricEntity *>(doomed));
    ASSERT_NE(server_, nullptr);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(server_->sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int fd = zaric_test::ConnectFrom("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_GE(fd, 0);
    peer_ = std::make_unique<zaric_test::RawPeer>(env_);
    taken_ = 0;
    peer_->Adopt(fd);
    EXPECT_TRUE(Run(c.steps));
    EXPECT_EQ(server_, nullptr);  // the hook ran and stopped the listener
    EXPECT_EQ(g_doomed_lookups, 0);
    EXPECT_EQ(g_doomed_app_calls, 0);
    Finish();
  }
}

// At the descriptor limit the listener rests for a moment, rather than fail
// on every pass or reopen its socket (which would fail the same way), and
// then accepts the connection that waited.
TEST_F(ServerHandshake, DescriptorLimitPausesTheListener) {
  zaric_test::InChild([&] {
    Start();
    Listen(VIX_CTX_CLIENT_VIX_NAME);
    int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(next);
    const int sock = server_->sock;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_TRUE(Run({Send(Version(0x59000000) + Be32(kOxa))}));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // Descriptors are free again, but the listener still rests.
    EXPECT_TRUE(peer_->Quiet(30));
    EXPECT_EQ(server_->sock, sock);
    EXPECT_TRUE(Run({AdvanceClock(100), Expect(Version(0x59000000))}));
    Finish();
  });
}

}  // namespace
