// The client handshake against a scripted raw server: one table of byte
// transcripts, each checking what the completion is told (once, and with
// which code and text), and the connect's own failures.
#include "securechannel/handshake/vix_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/handshake/vix_server.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/securechannel/sc_transcript.h"
#include "tests/support/in_child.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::AdvanceClock;
using zaric_test::Be32;
using zaric_test::Expect;
using zaric_test::ExpectEnd;
using zaric_test::ScriptStep;
using zaric_test::Send;
using zaric_test::StrField;

// The version word opens the client's hello, and a server that echoes it back is treated as a
// newer server. Rows that answer with 0 take the older path instead, and rows that answer with
// 0xFFFFFFFF take the error path.
constexpr uint32_t kVersion = VIX_VERSION;
// The stall row advances the manual clock by exactly this much, and the client must then fail with
// its timeout text.
constexpr int kHandshakeTimeoutMs = VIX_HANDSHAKE_TIMEOUT_MS;

// MyName hands this name to the client. After a newer reply, the client sends it as the first name
// field.
constexpr const char *kMine = "cn=client,o=test";
constexpr const char *kServer = "cn=server,o=test";

// The client's policy: for "oxa" it prefers ktn1 to none; for "yor" it
// allows only ssl, a method no context here has registered; "wox" is open
// to a server on this host without a method; "zup" allows only skey,
// which this context registers with no client handler.
constexpr const char *kPolicy =
    "#!Format 2.0\n"
    "[Outbound rules]\n"
    "ANY;ANY;ANY;oxa;ktn1, none\n"
    "ANY;ANY;ANY;yor;ssl\n"
    "ANY;ANY;ANY;wox;local_ipcheck, none\n"
    "ANY;ANY;ANY;zup;skey\n";

// This is the name callback given to vix_init. It ignores its argument and always names the
// client.
const char *MyName(void *) {
  return kMine;
}

// The test's client methods: each counts its runs and hands the
// connection back at once.
int g_method_runs = 0;
// The slot this function is registered in decides which side runs it. It returns CONTINUE only
// when ktasync_pop_handler reports 1; any other result is reported as ERROR.
int PopAtOnce(KtConn *conn, void *, int) {
  ++g_method_runs;
  return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
}

// What the completion was told.
struct Outcome {
  // This counts completion runs. Every test expects exactly one run, or none when the connect
  // fails synchronously.
  int calls = 0;
  // This is set when the completion is called without a connection, which happens when the connect
  // itself fails.
  bool null_conn = false;
  // This is read from conn->closed. A failed handshake hands over a closed connection, and a
  // successful one hands over an open one.
  bool closed = false;
  int code = -1;
  std::string text;
  std::string method;     // the chosen method, on success
  std::string peer_name;  // the server's VIX name, on success
  // The tag is 7 when the connection is made through Connect's normal path and 0 through the plain
  // entry. AgainstTheRealServer checks both.
  int tag = -1;           // the connection's tag
  bool drop = false;      // end an open connection rather than hand it back
};

// The completion. An open connection is handed back at once, which ends it.
int Completion(KtConn *conn, void *arg, int) {
  // The arg is the Outcome passed to Connect, so each connection reports into its own record.
  auto *o = static_cast<Outcome *>(arg);
  ++o->calls;
  if (conn == nullptr) {
    o->null_conn = true;
    return 0;
  }
  // The error code and text are read for every connection, so a success records code 0 and an
  // empty text.
  o->closed = conn->closed != 0;
  o->tag = conn->tag;
  o->code = vix_conn_get_error_code(conn);
  const char *text = vix_conn_get_error_text(conn);
  o->text = text != nullptr ? text : "";
  // For a closed connection, method and peer_name are never read and stay empty.
  if (o->closed) {
    return 0;
  }
  o->method = conn->vix_method != nullptr ? static_cast<const char *>(conn->vix_method) : "";
  // The peer name is only present once the server's VIX name has been accepted. Without a peer,
  // the field stays empty.
  o->peer_name = conn->vix_peer != nullptr ? KtPeer_get_vix_name(conn->vix_peer) : "";
  // Returning CLOSE here ends an open connection instead of handing it back. The drop test checks
  // that the completion is not called again afterwards.
  if (o->drop) {
    return KTASYNC_HANDLER_CLOSE;
  }
  // This is the same hand-back as PopAtOnce. The connection goes back to the handler stack, and an
  // unexpected pop result becomes ERROR.
  return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
}

class ClientHandshakeTest : public ::testing::Test {
 protected:
  // SetUp writes kPolicy to a temporary file and builds the client context from it. The
  // registrations below must match the policy comment for the rows to fail or succeed as listed.
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    std::string path = zaric_test::TempDir() + "/policy";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kPolicy, f);
    fclose(f);
    vix_ = vix_init(MyName, path.c_str(), nullptr, nullptr, 0, nullptr);
    ASSERT_NE(vix_, nullptr);
    // ktn1 and none are registered in the second slot, which is the one the client runs, so the
    // "oxa" rows can authenticate.
    ASSERT_EQ(vix_add_auth_handler(vix_, "ktn1", nullptr, PopAtOnce, nullptr, nullptr), 0);
    ASSERT_EQ(vix_add_auth_handler(vix_, "none", nullptr, PopAtOnce, nullptr, nullptr), 0);
    // skey is registered only in the first slot, so the "zup" row finds no client handler and
    // fails with code 121.
    ASSERT_EQ(vix_add_auth_handler(vix_, "skey", PopAtOnce, nullptr, nullptr, nullptr), 0);
    // g_method_runs is a global, so it is reset for each test.
    g_method_runs = 0;
  }

  void TearDown() override {
    // Ended connections are freed by Drain first, while the context and environment they belong to
    // still exist. The environment is destroyed last.
    Drain();
    vix_destroy(vix_);
    ktd_env_destroy(env_);
  }

  // Connect starts the client to the raw listener, with tag 7, or through
  // the plain entry (tag 0).
  int Connect(uint16_t port, const char *expected, const char *service, Outcome *o,
              bool plain = false) {
    if (plain) {
      return vix_client_do_connect_plain(vix_, env_, htonl(INADDR_LOOPBACK), htons(port),
                                         expected, service, Completion, o);
    }
    // The final argument 7 becomes conn->tag, which the completion records.
    return vix_client_do_connect(vix_, env_, htonl(INADDR_LOOPBACK), htons(port), expected,
                                 service, Completion, o, 0, 7);
  }

  // Drain runs passes so that ended connections are freed.
  void Drain() {
    // Ten non-blocking passes of the loop run here. This is enough for the tests' pending cleanup,
    // though not a wait for network traffic.
    for (int i = 0; i < 10; ++i) {
      zaric::T_event_run_once(env_, 0);
    }
  }

  // RunTranscript advances this clock at an AdvanceClock step, which lets the stall row reach the
  // timeout without waiting in real time.
  zaric_test::ManualClock clock_;
  ktd_env *env_ = nullptr;
  vix_env *vix_ = nullptr;
};

// The hello is 8 bytes: the version word, then the service word. The rows pair 68 with oxa (the
// default), 66 with wox, 70 with yor and 67 with zup.
std::string Hello(uint32_t service = 68) {
  return Be32(kVersion) + Be32(service);
}

// Each row drives one connection through a scripted byte exchange and states what the completion
// must record.
struct Row {
  const char *name;
  const char *expected;  // the server name the caller expects, NULL for any
  const char *service;
  std::vector<ScriptStep> steps;
  int code;          // 0: the handshake succeeds
  // On success this field holds the method that must be chosen; on failure it holds the full error
  // text.
  const char *text;  // the recorded text (failures), or the chosen method (success)
  const char *peer;  // the server's name as recorded (success)
};

TEST_F(ClientHandshakeTest, TranscriptsTellTheCompletionOnce) {
  // After a newer reply, the client sends two name fields: its own name, then the expected server
  // name. A null expected name is sent as an empty field, and expecting its own name sends
  // kVixLocalName twice.
  const std::string names = StrField(kMine) + StrField(kServer);
  const std::string newer = Be32(kVersion);
  // This row shows that a 257-byte field (256 characters plus NUL) still passes the length check.
  // The row fails later, when choosing a method, with code 119, whereas a 258-byte server name
  // fails at reading with code 110.
  const std::string long_name(256, 'x');  // a string of 257 with its NUL
  const Row rows[] = {
      {"newer server: the client picks by its own policy order",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names),
        Send(StrField(kServer) + Be32(2) + StrField("none") + StrField("ktn1")),
        Expect(StrField("ktn1")), Send(Be32(1)), ExpectEnd()},
       0,
       "ktn1",
       kServer},
      {"no expected name: any announced name is taken",
       nullptr,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(StrField(kMine) + StrField("")),
        Send(StrField("cn=anyone,o=elsewhere") + Be32(1) + StrField("none")),
        Expect(StrField("none")), Send(Be32(1)), ExpectEnd()},
       0,
       "none",
       "cn=anyone,o=elsewhere"},
      {"expecting its own name: both sides speak as the local name",
       kMine,
       "oxa",
       {Expect(Hello()), Send(newer),
        Expect(StrField(kVixLocalName) + StrField(kVixLocalName)),
        Send(StrField(kVixLocalName) + Be32(1) + StrField("none")), Expect(StrField("none")),
        Send(Be32(1)), ExpectEnd()},
       0,
       "none",
       kVixLocalName},
      {"server word 0 is an older server: its one method, no names",
       kServer,
       "oxa",
       {Expect(Hello()), Send(Be32(0) + StrField("none") + Be32(1)), ExpectEnd()},
       0,
       "none",
       ""},
      {"an older server on this host, for a service open to it: the result word at once",
       kServer,
       "wox",
       {Expect(Hello(66)), Send(Be32(0) + Be32(1)), ExpectEnd()},
       0,
       "",
       ""},
      {"an older server's single name may be 257 long (then not allowed here)",
       kServer,
       "oxa",
       {Expect(Hello()), Send(Be32(0) + StrField(long_name)), ExpectEnd()},
       119,
       "VIX Error for oxa: Client could not choose an authentication method for service oxa",
       nullptr},
      {"an older server's method the policy allows but nobody registered",
       kServer,
       "yor",
       {Expect(Hello(70)), Send(Be32(0) + StrField("ssl")), ExpectEnd()},
       121,
       "VIX Error for yor: Chosen authentication method ssl does not exist for the client",
       nullptr},
      {"the chosen method has no client handler",
       kServer,
       "zup",
       {Expect(Hello(67)), Send(newer), Expect(names),
        Send(StrField(kServer) + Be32(1) + StrField("skey")), Expect(StrField("skey")),
        ExpectEnd()},
       121,
       "VIX Error for zup: Chosen authentication method skey does not exist for the client",
       nullptr},
      {"a server of another kind answers with an error code",
       kServer,
       "oxa",
       {Expect(Hello()), Send(Be32(0xFFFFFFFFu) + Be32(7)), ExpectEnd()},
       115,
       "VIX Error for oxa: Client got error 7 from server",
       nullptr},
      {"announced name is not the expected one",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(StrField("cn=other,o=test")),
        ExpectEnd()},
       111,
       "VIX Error for oxa: Peer sent wrong DN: cn=other,o=test",
       nullptr},
      {"server name of 258",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(Be32(258)), ExpectEnd()},
       110,
       "VIX Error for oxa: Client received an illegal vix name from server. Server vix name is "
       "too long (258).",
       nullptr},
      {"server name of 0",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(Be32(0)), ExpectEnd()},
       149,
       "VIX Error for oxa: Client received an illegal vix name from server.",
       nullptr},
      {"server name without its NUL",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(Be32(3) + "abc"), ExpectEnd()},
       149,
       "VIX Error for oxa: Client received an illegal vix name from server.",
       nullptr},
      {"129 methods",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(StrField(kServer) + Be32(129)),
        ExpectEnd()},
       117,
       "VIX Error for oxa: Client received no authentication methods from server",
       nullptr},
      {"no methods",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(StrField(kServer) + Be32(0)),
        ExpectEnd()},
       117,
       "VIX Error for oxa: Client received no authentication methods from server",
       nullptr},
      {"a method name of 257 in the negotiation",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names),
        Send(StrField(kServer) + Be32(1) + Be32(257)), ExpectEnd()},
       113,
       "VIX Error for oxa: auth negotiation error.",
       nullptr},
      {"nothing offered that this side allows",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names),
        Send(StrField(kServer) + Be32(1) + StrField("local")), ExpectEnd()},
       119,
       "VIX Error for oxa: Client could not choose an authentication method for service oxa",
       nullptr},
      {"result word 0",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names),
        Send(StrField(kServer) + Be32(1) + StrField("ktn1")), Expect(StrField("ktn1")),
        Send(Be32(0)), ExpectEnd()},
       122,
       "VIX Error for oxa: Authentication between client and server failed",
       nullptr},
      {"a server that stalls",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), AdvanceClock(kHandshakeTimeoutMs),
        ExpectEnd()},
       148,
       "VIX Error for oxa: timeout elapsed during authentication protocol.",
       nullptr},
      {"a server that hangs up",
       kServer,
       "oxa",
       {Expect(Hello()), Send(newer), Expect(names), Send(StrField(kServer))},
       147,
       "VIX Error for oxa: Authentication error",
       nullptr},
  };
  // One listener serves every row. Each row accepts a fresh connection on it.
  zaric_test::RawListener listener;
  ASSERT_NE(listener.port(), 0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o;
    // Connect returns 0 as soon as the connection has started. The outcome only arrives later,
    // through Completion.
    ASSERT_EQ(Connect(static_cast<uint16_t>(listener.port()), row.expected, row.service, &o), 0);
    {
      // The raw peer is scoped to this block, so it is gone before the loop below waits for the
      // client's reaction.
      zaric_test::RawPeer peer(env_);
      int fd = listener.Accept(env_);
      ASSERT_GE(fd, 0);
      peer.Adopt(fd);
      EXPECT_TRUE(zaric_test::RunTranscript(env_, &peer, &clock_, row.steps));
    }
    // A row that ends with the raw server's close: the client meets EOF.
    for (int i = 0; i < 2000 && o.calls == 0; ++i) {
      // The first 20 passes do not block, and later passes wait with timeout 1. The cap of 2000
      // ends a stuck row, which then fails the calls check rather than hanging.
      zaric::T_event_run_once(env_, i < 20 ? 0 : 1);
    }
    Drain();
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.null_conn);
    EXPECT_EQ(o.code, row.code);
    // Only a success carries a method and peer name. Each failure must arrive on a closed
    // connection carrying the row's exact text.
    if (row.code == 0) {
      EXPECT_FALSE(o.closed);
      EXPECT_EQ(o.text, "");
      EXPECT_EQ(o.method, row.text);
      EXPECT_EQ(o.peer_name, row.peer);
    } else {
      EXPECT_TRUE(o.closed);
      EXPECT_EQ(o.text, row.text);
    }
  }
}

// A completion that ends the open connection it was handed has had it: the
// end of the connection tells it nothing more.
TEST_F(ClientHandshakeTest, CompletionThatEndsTheConnectionIsToldOnce) {
  zaric_test::RawListener listener;
  Outcome o;
  // With drop set, the completion closes the open connection instead of handing it back.
  o.drop = true;
  ASSERT_EQ(Connect(static_cast<uint16_t>(listener.port()), kServer, "oxa", &o), 0);
  zaric_test::RawPeer peer(env_);
  int fd = listener.Accept(env_);
  ASSERT_GE(fd, 0);
  peer.Adopt(fd);
  // The server sends its name, one method "none", and the result word 1 in a single write, before
  // it has seen the client's choice. The client still answers with "none", then the connection
  // ends because the completion returned CLOSE.
  EXPECT_TRUE(zaric_test::RunTranscript(
      env_, &peer, &clock_,
      {Expect(Hello()), Send(Be32(kVersion)), Expect(StrField(kMine) + StrField(kServer)),
       Send(StrField(kServer) + Be32(1) + StrField("none") + Be32(1)), Expect(StrField("none")),
       ExpectEnd()}));
  Drain();
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.closed);
  EXPECT_EQ(o.code, 0);
  // Only the client's "none" handler ran. There is no server handler on the raw side.
  EXPECT_EQ(g_method_runs, 1);
}

// The real server on the other side: the two machines agree on the wire.
// The server offers "none" for "oxa", and its application handler ends
// each connection it is handed.
Outcome g_server_outcome;
// ServerLookup returns this context for every request. It is set before the server is bound and
// cleared after it is destroyed.
vix_env *g_server_vix = nullptr;
const char *ServerName(void *) {
  return kServer;
}
// This picks context id 1 for every connection and returns 0 (success).
int ServerDecide(VixConnInfo *, int *out_ctx_id) {
  *out_ctx_id = 1;
  return 0;
}
// This ignores the id and entity and always returns the one server context.
int ServerLookup(int, vix_env **out, ZaricEntity *) {
  *out = g_server_vix;
  return 0;
}
// The server's application handler records what it saw and always returns CLOSE, so each
// server-side connection ends there.
int ServerApp(KtConn *conn, void *, int) {
  ++g_server_outcome.calls;
  g_server_outcome.closed = conn->closed != 0;
  g_server_outcome.code = vix_conn_get_error_code(conn);
  return KTASYNC_HANDLER_CLOSE;
}

TEST_F(ClientHandshakeTest, AgainstTheRealServer) {
  std::string path = zaric_test::TempDir() + "/server_policy";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The inbound rule allows only "none" for "oxa", which is the only method the client can then
  // choose.
  fputs("#!Format 2.0\n[Inbound rules]\nANY;ANY;ANY;oxa;none\n", f);
  fclose(f);
  g_server_vix = vix_init(ServerName, path.c_str(), nullptr, nullptr, 0, nullptr);
  ASSERT_NE(g_server_vix, nullptr);
  // Here "none" sits in the first slot, the server side, unlike the client's registration in
  // SetUp.
  ASSERT_EQ(vix_add_auth_handler(g_server_vix, "none", PopAtOnce, nullptr, nullptr, nullptr), 0);
  // Binding port 0 lets the system pick a free port. getsockname then reads back the port actually
  // bound.
  vix_server_rec *server =
      vix_server_addrbind(env_, INADDR_LOOPBACK, 0, ServerApp, VIX_CTX_CLIENT_VIX_NAME,
                          ServerDecide, ServerLookup, nullptr);
  ASSERT_NE(server, nullptr);
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  ASSERT_EQ(getsockname(server->sock, reinterpret_cast<sockaddr *>(&bound), &bound_len), 0);
  struct Case {
    const char *name;
    const char *expected;
    int client_code;
    const char *method;
    bool plain;
  };
  const Case cases[] = {
      {"the expected server: authenticated with none", kServer, 0, "none", false},
      {"another server expected: the client refuses the name", "cn=elsewhere,o=test", 111,
       nullptr, false},
      {"the plain entry: the same handshake, tag 0", kServer, 0, "none", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_server_outcome = Outcome{};
    g_method_runs = 0;
    Outcome o;
    // The bound port is in network order, so it is converted with ntohs because Connect applies
    // htons itself.
    ASSERT_EQ(Connect(ntohs(bound.sin_port), c.expected, "oxa", &o, c.plain), 0);
    // This waits until both completions have run, since the two sides finish at different moments.
    // The cap is 3000 passes.
    for (int i = 0; i < 3000 && (o.calls == 0 || g_server_outcome.calls == 0); ++i) {
      zaric::T_event_run_once(env_, i < 20 ? 0 : 1);
    }
    Drain();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code, c.client_code);
    EXPECT_EQ(o.tag, c.plain ? 0 : 7);
    EXPECT_EQ(g_server_outcome.calls, 1);
    if (c.client_code == 0) {
      EXPECT_FALSE(o.closed);
      EXPECT_EQ(o.method, c.method);
      EXPECT_EQ(o.peer_name, kServer);
      // The count is 2 because PopAtOnce ran once as the client handler and once as the server
      // handler.
      EXPECT_EQ(g_method_runs, 2);  // once on each side
      EXPECT_FALSE(g_server_outcome.closed);
    } else {
      EXPECT_TRUE(o.closed);
      // When the client refuses the server's name, both ends must see a closed connection.
      EXPECT_TRUE(g_server_outcome.closed);
    }
  }
  // The server is stopped and drained before its context is destroyed, so no connection still uses
  // g_server_vix.
  vix_server_stop(server);
  Drain();
  vix_destroy(g_server_vix);
  g_server_vix = nullptr;
}

TEST_F(ClientHandshakeTest, RefusedConnectTellsTheCompletionOnceWithNull) {
  uint16_t port;
  {
    // The listener is destroyed at the end of this block, so nothing listens on the port and the
    // connect attempt is refused.
    zaric_test::RawListener closed;  // its port is free again once it is gone
    port = static_cast<uint16_t>(closed.port());
  }
  Outcome o;
  // The refusal is reported asynchronously. Connect still returns 0, and the completion later gets
  // a null connection.
  ASSERT_EQ(Connect(port, kServer, "oxa", &o), 0);
  for (int i = 0; i < 2000 && o.calls == 0; ++i) {
    zaric::T_event_run_once(env_, i < 20 ? 0 : 1);
  }
  Drain();
  EXPECT_EQ(o.calls, 1);
  EXPECT_TRUE(o.null_conn);
}

TEST_F(ClientHandshakeTest, UnknownHostFailsWithoutTellingTheCompletion) {
  Outcome o;
  // The last error is cleared first, so the WSAEINVAL check can only come from this call.
  SkSetLastError(0);
  // The name cannot be resolved, so the call returns -1 before a connection exists, and the
  // completion never runs.
  EXPECT_EQ(vix_client_connect(vix_, env_, "no-such-host.invalid", 9, kServer, "oxa", Completion,
                               &o, 0),
            -1);
  EXPECT_EQ(SkGetLastError(), WSAEINVAL);
  Drain();
  EXPECT_EQ(o.calls, 0);
}

// When no socket can be made, the connect layer tells the completion before
// it returns; the client then returns -1 and the completion hears nothing
// more.
TEST_F(ClientHandshakeTest, ConnectThatCannotStartTellsTheCompletionOnce) {
  zaric_test::InChild([&] {
    // This result is freed at once; the call only needs to look up the host's own addresses before
    // the descriptor limit is lowered.
    KtPeer *warm = vix_init_myaddr(vix_);  // own addresses cached before the limit
    free(warm);
    // dup(0) returns the lowest free descriptor, so every number below it is in use. For example,
    // if it returns 5, a soft limit of 5 permits descriptors 0 to 4 only, all of them taken, so no
    // socket can be opened.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Outcome o;
    // Port 9 is never reached, because the socket cannot be created.
    int rc = Connect(9, kServer, "oxa", &o);
    // The error is captured before the limit is restored, so nothing in between can change it.
    int err = SkGetLastError();
    // The limit is restored before Drain and the expectations, so later work can open descriptors
    // again.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, WSAEINVAL);
    Drain();
    // The connect layer has already called the completion with null before returning, and the
    // client's -1 adds no second call.
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.null_conn);
  });
}

}  // namespace
