// The OID-query library end to end on loopback: a client entity and a
// server entity of the library's types, a server request handler that
// answers with scripted reply datagrams, and client handlers that record
// what they are given and act as a row says.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/loop/event.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/protocols/hesk/hesk_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

// One reply datagram the server sends: its mark and its results' OIDs.
struct Dg {
  int mark;
  std::vector<std::string> oids;  // for a table reply, one element each
  bool table = false;
};

struct Call {
  int id;
  int status;
  std::vector<std::string> oids;  // of the delivered reply, ascending
};

struct World {
  std::vector<Dg> script;  // sent in answer to every request
  std::vector<int> cancels;
  int requests = 0;
  std::vector<Call> calls;
  int result = 0;          // what the client's reply handler returns
  int timeout_result = 0;  // ... for a time-out
  std::function<void(ZaricSession *, int id, int status)> in_handler;
  int client_sessions_ended = 0;
};
World *g_world = nullptr;

// The server application's reply writer, as a test stands in for it.
int ServerRequest(ZaricSession *session, HeskRequest *, int id) {
  ++g_world->requests;
  EXPECT_EQ(hesk_server_get_size_limit(session, id), 500);
  for (const Dg &d : g_world->script) {
    std::vector<uint8_t> buf(4096);
    ZaricDatagram dg;
    if (d.table) {
      // One column of 16-bit values.
      const uint32_t types[] = {ZARIC_VT_UI16BIT};
      dg_init(&dg, session, HESK_DG_TABLE_REPLY, buf.data(), static_cast<int>(buf.size()));
      EXPECT_EQ(dg_printf(&dg, "dddddddD", id, 0, static_cast<int>(d.oids.size()), 0, d.mark, 0, 1,
                          1, types),
                0);
      for (size_t i = 0; i < d.oids.size(); ++i) {
        zaric_value_t *value = zaric_value_create();
        zaric_value_set(value, ZARIC_VT_UI16BIT, 7, 0);
        EXPECT_EQ(dg_printf(&dg, "d", 0), 0);
        EXPECT_EQ(zaric_value_serialize(&dg, value), 0);
        zaric_value_free(value);
      }
      EXPECT_EQ(zaric_send_datagram(session, &dg), 0);
      continue;
    }
    dg_init(&dg, session, HESK_DG_REPLY, buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(dg_printf(&dg, "ddddd", id, 0, static_cast<int>(d.oids.size()), 0, d.mark), 0);
    for (const std::string &text : d.oids) {
      Oid *oid = nullptr;
      EXPECT_EQ(oid_create_from_string(&oid, text.c_str()), 0);
      zaric_value_t *value = zaric_value_create();
      zaric_value_set(value, ZARIC_VT_UI16BIT, 7, 0);
      EXPECT_EQ(dg_printf(&dg, "d", 0), 0);
      EXPECT_EQ(zaric_value_serialize(&dg, value), 0);
      EXPECT_EQ(oid_serialize(&dg, oid), 0);
      zaric_value_free(value);
      oid_destroy(oid);
    }
    EXPECT_EQ(zaric_send_datagram(session, &dg), 0);
  }
  if (!g_world->script.empty() && g_world->script.back().mark == LastReply_True) {
    EXPECT_EQ(hesk_server_release_request(session, id), 0);
    EXPECT_EQ(hesk_server_get_size_limit(session, id), -1);
  }
  return 0;
}

int ServerCancel(ZaricSession *, int id) {
  g_world->cancels.push_back(id);
  return 0;
}

int ClientReply(ZaricSession *session, HeskReply *reply, int id, int status) {
  g_world->calls.push_back(
      {id, status, reply != nullptr ? hesk_test::ReplyOids(reply) : std::vector<std::string>{}});
  if (g_world->in_handler) {
    g_world->in_handler(session, id, status);
  }
  return status == ReplyStatus_Timeout ? g_world->timeout_result : g_world->result;
}

// Table deliveries are recorded with one "row" per element.
int ClientTable(ZaricSession *session, HeskTableModify *table, int id, int status) {
  std::vector<std::string> rows;
  if (table != nullptr) {
    rows.assign(static_cast<size_t>(lst_count(table->table->elements)), "row");
  }
  g_world->calls.push_back({id, status, rows});
  if (g_world->in_handler) {
    g_world->in_handler(session, id, status);
  }
  return g_world->result;
}

void ClientSessionGone(ZaricSession *) {
  ++g_world->client_sessions_ended;
}

class HeskSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    int port = htons(static_cast<uint16_t>(zaric_test::FreeLoopbackPort()));
    server_ = zaric_init_entity(
        env_, hesk_server_entity_type, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
        port, HESK_REQUEST_HANDLER, reinterpret_cast<ZaricHookFunc>(ServerRequest),
        HESK_CANCEL_HANDLER, reinterpret_cast<ZaricHookFunc>(ServerCancel), 0);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(zaric_start_server(server_), 0);
    client_ = zaric_init_entity(
        env_, hesk_client_entity_type, HESK_REPLY_HANDLER,
        reinterpret_cast<ZaricHookFunc>(ClientReply), HESK_TABLE_REPLY_HANDLER,
        reinterpret_cast<ZaricHookFunc>(ClientTable), ZARIC_SESSION_DELETOR_HANDLER,
        reinterpret_cast<ZaricHookFunc>(ClientSessionGone), 0);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    zaric_test::DestroyEntitiesAndEnv(env_, {client_, server_});
    g_world = nullptr;
  }

  bool RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  // Send opens a session and sends one request of |mode| for 1.9.
  ZaricSession *Open() {
    ZaricSession *session = hesk_new_session(client_, server_);
    EXPECT_NE(session, nullptr);
    return session;
  }
  int Send(ZaricSession *session, int mode, int scope = HeskScope_GetAll) {
    HeskRequest *request = nullptr;
    EXPECT_EQ(hesk_request_create(&request), 0);
    Oid *oid = nullptr;
    EXPECT_EQ(oid_create_from_string(&oid, "1.9"), 0);
    EXPECT_EQ(hesk_request_add(request, oid), 0);
    hesk_request_set_reply_mode(request, mode);
    hesk_request_set_scope(request, scope);
    int id = 0;
    EXPECT_EQ(hesk_request_send(session, request, &id), 0);
    oid_destroy(oid);
    hesk_request_destroy(request);
    return id;
  }
  static bool Pending(ZaricSession *session, int id) {
    auto *state = static_cast<HeskClientState *>(session->etype_state);
    int status = 0;
    return zaric_request_get_opaque(state->requests, id, &status) != nullptr;
  }

  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *server_ = nullptr;
  ZaricEntity *client_ = nullptr;
};

// (reply mode, marks, handler result) -> handler calls with their merged
// results, and whether the request stays pending and the session lives.
TEST_F(HeskSessionTest, RepliesAccumulateByModeAndMark) {
  const std::vector<Dg> kThree = {{0, {"1.3"}}, {0, {"1.1"}}, {1, {"1.2"}}};
  struct Row {
    const char *name;
    int mode;
    int scope;
    std::vector<Dg> script;
    int result;
    std::vector<std::vector<std::string>> calls;
    bool pending;
    bool ended;
  } rows[] = {
      // clang-format off
      {"all at once: one merged delivery", 0, HeskScope_GetAll, kThree, 0,
       {{"1.1", "1.2", "1.3"}}, false, false},
      {"partial: one delivery per datagram", 1, HeskScope_GetAll, kThree, 0,
       {{"1.3"}, {"1.1"}, {"1.2"}}, false, false},
      {"mark 3 delivers and keeps", 0, HeskScope_GetAll, {{3, {"1.2", "1.1"}}}, 0,
       {{"1.1", "1.2"}}, true, false},
      {"mark 0 alone delivers nothing", 0, HeskScope_GetAll, {{0, {"1.1"}}}, 0,
       {}, true, false},
      {"result 1 ends request and session", 1, HeskScope_GetAll, {{0, {"1.1"}}, {0, {"1.4"}}}, 1,
       {{"1.1"}}, false, true},
      // Tables never accumulate: each datagram is one delivery.
      {"tables: one delivery each, last ends", 0, HeskScope_Table,
       {{0, {"a", "b"}, true}, {1, {"c"}, true}}, 0,
       {{"row", "row"}, {"row"}}, false, false},
      {"table mark 0 keeps the request", 0, HeskScope_Table, {{0, {"a"}, true}}, 0,
       {{"row"}}, true, false},
      // clang-format on
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.script = row.script;
    world_.result = row.result;
    world_.calls.clear();
    world_.client_sessions_ended = 0;
    world_.requests = 0;
    ZaricSession *session = Open();
    ASSERT_NE(session, nullptr);
    int id = Send(session, row.mode, row.scope);
    // The last datagram of the script has arrived once the server saw the
    // request and the loop ran dry of it.
    ASSERT_TRUE(RunUntil([&] { return world_.requests == 1; }));
    for (int i = 0; i < 50; ++i) {
      zaric::T_event_run_once(env_->t_env, 1);
    }
    std::vector<std::vector<std::string>> got;
    for (const Call &call : world_.calls) {
      EXPECT_EQ(call.id, id);
      EXPECT_EQ(call.status, ReplyStatus_Reply);
      got.push_back(call.oids);
    }
    EXPECT_EQ(got, row.calls);
    EXPECT_EQ(world_.client_sessions_ended, row.ended ? 1 : 0);
    if (world_.client_sessions_ended == 0) {  // else the session is gone
      EXPECT_EQ(Pending(session, id), row.pending);
      zaric_end_session(session);
      ASSERT_TRUE(RunUntil([&] { return world_.client_sessions_ended == 1; }));
    }
  }
}

// A time-out whose handler returns 1 ends the session; the other pending
// request then hears of the session's end. A handler that cancels its own
// timed-out request sends the cancel and frees nothing twice.
TEST_F(HeskSessionTest, TimeoutEndsSessionAndOthersHearSessionEnd) {
  world_.timeout_result = 1;
  world_.in_handler = [](ZaricSession *session, int id, int status) {
    if (status == ReplyStatus_Timeout) {
      EXPECT_EQ(hesk_request_cancel(session, id), 0);
    }
  };
  // The first request gets one datagram that it keeps accumulating when it
  // times out.
  world_.script = {{0, {"1.1"}}};
  ZaricSession *session = Open();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(hesk_session_set_timeout(session, 20), 0);
  int first = Send(session, 0);
  ASSERT_EQ(hesk_session_set_timeout(session, 0), 0);
  world_.script = {};
  int second = Send(session, 0);
  ASSERT_TRUE(RunUntil([&] { return world_.client_sessions_ended == 1; }));
  ASSERT_EQ(world_.calls.size(), 2u);
  EXPECT_EQ(world_.calls[0].id, first);
  EXPECT_EQ(world_.calls[0].status, ReplyStatus_Timeout);
  EXPECT_EQ(world_.calls[1].id, second);
  EXPECT_EQ(world_.calls[1].status, ReplyStatus_SessionEnd);
  EXPECT_EQ(hesk_session_set_timeout(nullptr, 5), -1);
}

// A reply handler may cancel its own request, or destroy the session's comm
// or its own entity: each request is still freed exactly once (the
// sanitizer build checks), and the server hears the cancel.
TEST_F(HeskSessionTest, ReplyHandlerMayCancelOrDestroy) {
  // Destroying the comm ends the session, which the still pending request
  // then hears of.
  struct Row {
    const char *name;
    std::function<void(ZaricSession *, int)> act;
    std::vector<int> statuses;
  } rows[] = {
      {"cancel",
       [](ZaricSession *s, int id) { EXPECT_EQ(hesk_request_cancel(s, id), 0); },
       {ReplyStatus_Reply}},
      {"destroy comm",
       [](ZaricSession *s, int) { zaric_destroy_comm(s->comm); },
       {ReplyStatus_Reply, ReplyStatus_SessionEnd}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.script = {{0, {"1.1"}}, {0, {"1.2"}}};
    world_.calls.clear();
    world_.cancels.clear();
    world_.client_sessions_ended = 0;
    world_.in_handler = [&row](ZaricSession *s, int id, int status) {
      if (status == ReplyStatus_Reply) {
        row.act(s, id);
      }
    };
    ZaricSession *session = Open();
    ASSERT_NE(session, nullptr);
    int id = Send(session, 1);
    ASSERT_TRUE(RunUntil([&] { return !world_.calls.empty(); }));
    for (int i = 0; i < 30; ++i) {
      zaric::T_event_run_once(env_->t_env, 1);
    }
    // The second datagram found nothing pending, or no session.
    std::vector<int> statuses;
    for (const Call &call : world_.calls) {
      statuses.push_back(call.status);
    }
    EXPECT_EQ(statuses, row.statuses);
    if (world_.client_sessions_ended == 0) {
      EXPECT_FALSE(Pending(session, id));
      ASSERT_TRUE(RunUntil([&] { return !world_.cancels.empty(); }));
      EXPECT_EQ(world_.cancels, std::vector<int>{id});
      zaric_end_session(session);
    }
    ASSERT_TRUE(RunUntil([&] { return world_.client_sessions_ended == 1; }));
  }
  world_.script = {{0, {"1.1"}}};
  world_.calls.clear();
  world_.in_handler = [this](ZaricSession *, int, int status) {
    if (status == ReplyStatus_Reply) {
      zaric_destroy_entity(client_);
      client_ = nullptr;
    }
  };
  ZaricSession *session = Open();
  ASSERT_NE(session, nullptr);
  Send(session, 1);
  ASSERT_TRUE(RunUntil([&] { return client_ == nullptr; }));
  ASSERT_EQ(world_.calls.size(), 2u);
  EXPECT_EQ(world_.calls[1].status, ReplyStatus_SessionEnd);
}

}  // namespace
