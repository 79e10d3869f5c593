// The real hesk_test_server on loopback, asked by an in-process client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_env.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"
#include "tests/tools/idle_sessions.h"

namespace {

// hesk_client's default port: the server runs on it, on an address of its
// own, as hesk_client's tests run it.
constexpr int kPort = 18193;
// Table replies of more than the connection's 1 MB output buffer: what it
// cannot take at once must wait in the send queue, not be dropped.
constexpr int kRows = 100000;

std::vector<std::string> g_results;
int g_replies = 0;
int g_table_elements = 0;
int g_table_mark = -1;

int OnReply(ZaricSession *, HeskReply *reply, int, int status) {
  ++g_replies;
  if (status != ReplyStatus_Reply || reply == nullptr) {
    return 0;
  }
  HeskIter *iter = hesk_reply_iter_create(reply);
  while (OidRep *rep = hesk_reply_iter_next(iter)) {
    char *oid = oid_to_string(rep->oid);
    std::string text = std::string(oid) + "=" + std::to_string(rep->error);
    if (rep->value != nullptr && rep->value->type == ZARIC_VT_STRING) {
      text += std::string(":") + rep->value->datum.text;
    }
    g_results.push_back(text);
    free(oid);
  }
  free(iter);
  return 0;
}

int OnTable(ZaricSession *, HeskTableModify *table, int, int status) {
  if (status == ReplyStatus_Reply && table != nullptr) {
    g_table_elements += lst_count(table->table->elements);
    g_table_mark = table->last_reply;
  }
  return 0;
}

// Send sends a request of |scope| for the dotted |oids|; its identifier.
int Send(ZaricSession *session, int scope, std::initializer_list<const char *> oids) {
  HeskRequest *request = nullptr;
  EXPECT_EQ(hesk_request_create(&request), 0);
  hesk_request_set_scope(request, scope);
  for (const char *text : oids) {
    Oid *oid = nullptr;
    EXPECT_EQ(oid_create_from_string(&oid, text), 0);
    EXPECT_EQ(hesk_request_add(request, oid), 0);
    oid_destroy(oid);
  }
  int id = 0;
  EXPECT_EQ(hesk_request_send(session, request, &id), 0);
  hesk_request_destroy(request);
  return id;
}

// StartServer runs the server on a free 127.0.0.N and returns N's address,
// taking another when another process took the port first.
std::string StartServer(zaric_test::Subprocess *server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string host = zaric_test::FreeLoopbackHost(kPort);
    if (host.empty()) {
      return "";
    }
    if (!server->Start({HESK_TEST_SERVER_BINARY, "-R", std::to_string(kRows), "-C", "1", "-a", host,
                        "-p", std::to_string(kPort)})) {
      return "";
    }
    if (server->WaitForOutput("hesk_test_server: listening on " + host + ":18193\n")) {
      return host;
    }
    zaric_test::RunResult r = server->Wait();
    EXPECT_NE(r.out.find("hesk_test_server: cannot listen on " + host), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.exit_status, 2);
  }
  return "";
}

TEST(HeskTestServerProgram, AnswersAClientAndPrintsItsRequest) {
  zaric_test::Subprocess server;
  std::string host = StartServer(&server);
  ASSERT_FALSE(host.empty());

  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  ZaricEntity *client = zaric_init_entity(
      env, hesk_client_entity_type, HESK_REPLY_HANDLER, reinterpret_cast<ZaricHookFunc>(OnReply),
      HESK_TABLE_REPLY_HANDLER, reinterpret_cast<ZaricHookFunc>(OnTable), 0);
  ZaricEntity *peer =
      zaric_init_entity(env, hesk_server_entity_type, ZARIC_SERVER_IP, inet_addr(host.c_str()),
                        ZARIC_SERVER_PORT, static_cast<int>(htons(kPort)), 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(peer, nullptr);
  ZaricSession *session = hesk_new_session(client, peer);
  ASSERT_NE(session, nullptr);
  int id = Send(session, HeskScope_GetOne, {"1.9", "1.3.6.1.4.1.5000.1.1.2"});
  int table_id = Send(session, HeskScope_Table, {"1.3.6.1.4.1.5000.1"});
  for (int i = 0; i < 10000 && (g_replies == 0 || g_table_mark != LastReply_True); ++i) {
    zaric::T_event_run_once(env->t_env, 1);
  }
  EXPECT_EQ(g_table_elements, kRows);
  EXPECT_EQ(g_table_mark, LastReply_True);
  EXPECT_EQ(g_replies, 1);
  EXPECT_EQ(g_results, (std::vector<std::string>{"1.3.6.1.4.1.5000.1.1.2=0:row-2", "1.9=-1"}));
  zaric_test::DestroyEntitiesAndEnv(env, {client, peer});

  zaric_test::RunResult r = server.Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The client sends its OIDs sorted.
  EXPECT_EQ(r.out, "hesk_test_server: listening on " + host +
                       ":18193\n"
                       "request id=" +
                       std::to_string(id) +
                       " scope=1 reply_mode=0 size_limit=500 oids=1.3.6.1.4.1.5000.1.1.2 1.9\n"
                       "request id=" +
                       std::to_string(table_id) +
                       " scope=-1 reply_mode=0 size_limit=500 oids=1.3.6.1.4.1.5000.1\n");
}

// A client may hold any number of sessions on one connection, so each idle
// one must stay small: 20,000 of them cost at most 1.5 KiB each (about 0.5
// KiB measured: the SDK's session record, the comm's table entry and the
// server state with its empty table of pending requests).
TEST(HeskTestServerProgram, IdleSessionsStaySmall) {
  zaric_test::Subprocess server;
  std::string host = StartServer(&server);
  ASSERT_FALSE(host.empty());
  const long long per_session = tools_test::IdleSessionBytes(server.pid(), host, kPort, 20000);
  ASSERT_GT(per_session, -1);
  RecordProperty("rss_bytes_per_session", std::to_string(per_session));
  zaric_test::RunResult r = server.Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
#ifdef ZARIC_SANITIZED
  // The sanitizer's redzones and quarantine make the resident set say
  // nothing about the server's own allocations.
  GTEST_SKIP() << "resident set not checked in the sanitizer build (" << per_session
               << " bytes per session)";
#else
  EXPECT_LE(per_session, tools_test::kIdleSessionBoundBytes);
#endif
}

// A port held on every address leaves no loopback address free for it.
TEST(FreeLoopbackHost, GivesAnAddressWhoseFixedPortIsFree) {
  std::string host = zaric_test::FreeLoopbackHost(kPort);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.rfind("127.0.0.", 0), 0u) << host;
  int n = atoi(host.c_str() + strlen("127.0.0."));
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 254);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&any), &len), 0);
  EXPECT_EQ(zaric_test::FreeLoopbackHost(ntohs(any.sin_port)), "");
  close(fd);
}

}  // namespace
