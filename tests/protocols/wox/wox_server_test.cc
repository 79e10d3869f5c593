// The server side of the URL-categorisation library, and both sides
// together over the SDK: the server's demultiplexer fed request payloads on
// a session record of its own, then a client and a server entity on
// loopback whose server handlers write the replies, as a server application
// does.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/loop/event.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/protocols/wox/wox_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using wox_test::In;
using zaric_test::Be32;
using zaric_test::StrField;

// Shared state between a test and the handlers, which are plain function pointers and reach it
// only through g_world: each side's calls recorded as strings, the results the handlers return,
// hooks run inside a handler, and how often each side's session deletor ran.
struct World {
  std::vector<std::string> server_calls;
  std::vector<std::string> client_calls;
  int server_result = 0;
  int client_result = 0;
  std::function<void(ZaricSession *)> in_server;  // run inside a server handler
  std::function<void(ZaricSession *)> in_client;  // run inside a client handler
  int client_sessions_ended = 0;
  int server_sessions_ended = 0;
};
// Every handler dereferences this pointer, so a test must set it before any handler can run; each
// test sets it to its own World and resets it to null at the end.
World *g_world = nullptr;

void InServer(ZaricSession *session) {
  if (g_world->in_server) {
    g_world->in_server(session);
  }
}

// The server application's reply writers, as the test stands in for them.
void Reply(ZaricSession *session, const char *format, ...) {
  // The reply is written into this 4096-byte buffer, whose size dg_init is given, so every reply
  // these writers produce must fit in it.
  std::vector<uint8_t> buffer(4096);
  ZaricDatagram dg;
  dg_init(&dg, session, WOX_DG_REPLY, buffer.data(), static_cast<int>(buffer.size()));
  va_list args;
  va_start(args, format);
  // The format letters consume arguments in order; in the category reply below, each "b" takes a
  // pointer and a length, while "a" and "p" take an address and a port already in network order.
  EXPECT_EQ(dg_vprintf(&dg, format, args), 0) << format;
  va_end(args);
  EXPECT_EQ(zaric_send_datagram(session, &dg), 0);
}

// The reply is sent before in_server runs, so a hook that destroys the comm does so after the
// reply has left; the returned server_result reaches the library as the handler's result.
int OnDescRequest(ZaricSession *session) {
  g_world->server_calls.push_back("desc");
  // The client is expected to record "desc 0 test categories", so this reply arrives with status 0
  // and the text unchanged.
  Reply(session, "dds", WOX_KIND_DESC, WOX_OK, "test categories");
  InServer(session);
  return g_world->server_result;
}

int OnDictRequest(ZaricSession *session) {
  g_world->server_calls.push_back("dict");
  // Read on the client as version 4, two entries and mask length 16, giving "dict 0 v4 bits16 news
  // games".
  Reply(session, "dddddss", WOX_KIND_DICT, WOX_OK, 4, 2, 16, "news", "games");
  InServer(session);
  return g_world->server_result;
}

int OnCatRequest(ZaricSession *session, const char *url, int version, zaric_info *info) {
  // The mask travels in the request's info under the key "mask"; if the request carries none, the
  // recorded call ends in "(none)".
  const char *mask = zaric_info_get(info, "mask", nullptr);
  g_world->server_calls.push_back("cat " + std::to_string(version) + " " + url + " " +
                                  (mask != nullptr ? mask : "(none)"));
  // These two bytes reach the client's handler as the mask, printed "0x0201".
  const unsigned char bits[] = {0x02, 0x01};
  const unsigned char entry_mask[] = {0x80};
  // The reply carries kind, status, the two mask bytes, the string "none", the cache value 11 and
  // an entry count of 2, then two entries of locator, address, port, mask and mask kind; the
  // second entry has an empty locator and no mask.
  Reply(session,
        "ddbsdd"
        "sapbd"
        "sapbd",
        WOX_KIND_CAT, WOX_OK, bits, 2, "none", 11, 2, "older.example", htonl(0x0A000001),
        static_cast<int>(htons(80)), entry_mask, 1, WOX_MASK_RELATIVE, "", htonl(0x0A000002),
        static_cast<int>(htons(81)), nullptr, 0, WOX_MASK_ABSOLUTE);
  InServer(session);
  return g_world->server_result;
}

// ---------------------------------------------------------------------------
// The server's demultiplexer on records of its own

// Handlers that only record: the session records below have no transport
// to send a reply on.
int RecordDesc(ZaricSession *) {
  // These handlers only record the call and return server_result, so the demultiplexer rows can
  // check routing and result passing without any transport.
  g_world->server_calls.push_back("desc");
  return g_world->server_result;
}
int RecordDict(ZaricSession *) {
  g_world->server_calls.push_back("dict");
  return g_world->server_result;
}
int RecordCat(ZaricSession *, const char *url, int version, zaric_info *info) {
  const char *mask = zaric_info_get(info, "mask", nullptr);
  g_world->server_calls.push_back("cat " + std::to_string(version) + " " + url + " " +
                                  (mask != nullptr ? mask : "(none)"));
  return g_world->server_result;
}

// A session on a comm of a local entity that holds the recording handlers.
struct Session {
  // Hooks 0, 1 and 2 take the description, dictionary and category handlers; with handlers false
  // they stay zero. session and comm point into this object's own members, so a Session must not
  // be copied or moved.
  explicit Session(bool handlers = true) {
    if (handlers) {
      entity.hooks[0] = reinterpret_cast<ZaricHookFunc>(RecordDesc);
      entity.hooks[1] = reinterpret_cast<ZaricHookFunc>(RecordDict);
      entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(RecordCat);
    }
    comm.local = &entity;
    session.comm = &comm;
    session.env = &env;
  }
  ZaricEnv env{};
  ZaricEntity entity{};
  ZaricComm comm{};
  ZaricSession session{};
};

// The tree is the info rendered as text by info2str, preceded by a 32-bit 1; a 32-bit 0 in its
// place means the request has no tree, as in the "category without a tree" row.
std::string TreeField(const char *mask) {
  zaric_info *info = zaric_info_init();
  zaric_info_set(info, "mask", mask, nullptr);
  std::string text = info2str(info, nullptr, 0);
  zaric_info_destroy(info);
  return Be32(1) + StrField(text);
}

TEST(WoxServerDemux, RequestKindsReachTheirHandlers) {
  World world;
  g_world = &world;
  Session s;
  // A category request is kind 2, version 7, the URL field and then the tree, so the truncated
  // rows below each cut off a later field.
  const std::string cat = Be32(2) + Be32(7) + StrField("http://a.example/x") + TreeField("0x0201");
  struct Row {
    const char *name;
    int type;
    std::string payload;
    int handler_result;
    int result;
    std::vector<std::string> calls;
  } rows[] = {
      {"description", WOX_DG_REQUEST, Be32(0), 0, 0, {"desc"}},
      {"dictionary", WOX_DG_REQUEST, Be32(1), 0, 0, {"dict"}},
      {"category", WOX_DG_REQUEST, cat, 0, 0, {"cat 7 http://a.example/x 0x0201"}},
      {"category without a tree",
       WOX_DG_REQUEST,
       Be32(2) + Be32(7) + StrField("u") + Be32(0),
       0,
       0,
       {"cat 7 u (none)"}},
      {"the handler's result is the demultiplexer's", WOX_DG_REQUEST, Be32(1), 1, 1, {"dict"}},
      {"unknown kind", WOX_DG_REQUEST, Be32(3), 0, -2, {}},
      {"a reply is no request", WOX_DG_REPLY, Be32(0), 0, -2, {}},
      {"no kind", WOX_DG_REQUEST, "", 0, -1, {}},
      {"category without its tree", WOX_DG_REQUEST, cat.substr(0, cat.size() - 1), 0, -1, {}},
      {"category without its URL", WOX_DG_REQUEST, Be32(2) + Be32(7), 0, -1, {}},
      {"category without its version", WOX_DG_REQUEST, Be32(2), 0, -1, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world.server_calls.clear();
    // Set before each row because the demultiplexer is expected to return whatever the handler
    // returns, as the row with result 1 shows.
    world.server_result = row.handler_result;
    In in(row.type, row.payload);
    EXPECT_EQ(wox_server_demultiplex_datagram(&s.session, &in.dg), row.result);
    EXPECT_EQ(world.server_calls, row.calls);
  }
  // Without handlers every request is read and answered 0.
  Session bare(false);
  // On an entity with zero hooks, each of the three request kinds is still parsed and yields 0.
  for (const std::string &payload : {Be32(0), Be32(1), cat}) {
    In in(WOX_DG_REQUEST, payload);
    EXPECT_EQ(wox_server_demultiplex_datagram(&bare.session, &in.dg), 0);
  }
  g_world = nullptr;
}

// ---------------------------------------------------------------------------
// Both sides over the SDK

std::string Describe(WoxCacheInfo *cache) {
  // A null cache prints "none"; otherwise the cache value followed by one locator/port/mask group
  // per entry.
  if (cache == nullptr) {
    return "none";
  }
  std::string out = std::to_string(cache->value) + ":";
  // Entries are walked with a first/next pair on the cache itself, so the cursor is held by the
  // cache and two walks of the same cache must not interleave.
  for (WoxDataEntry *e = wox_get_first_cache_entry(cache); e != nullptr;
       e = wox_get_next_cache_entry(cache)) {
    // A null locator prints "-"; in the expected string the entry written with an empty locator
    // shows as "-", and the port is converted back to host order for printing.
    out += std::string(" ") + (e->locator != nullptr ? e->locator : "-") + "/" +
           std::to_string(ntohs(e->port)) + "/" + wox_mask_to_string(e->mask, e->mask_len, nullptr);
  }
  return out;
}

void InClient(ZaricSession *session) {
  if (g_world->in_client) {
    g_world->in_client(session);
  }
}

int ClientDesc(ZaricSession *session, const char *description, int status) {
  g_world->client_calls.push_back("desc " + std::to_string(status) + " " + description);
  InClient(session);
  return g_world->client_result;
}

int ClientDict(ZaricSession *session, int version, char **entries, int count, int mask_len,
               int status) {
  // For example, version 4, mask length 16 and entries news and games give "dict 0 v4 bits16 news
  // games".
  std::string call = "dict " + std::to_string(status) + " v" + std::to_string(version) + " bits" +
                     std::to_string(mask_len);
  for (int i = 0; i < count; ++i) {
    call += std::string(" ") + entries[i];
  }
  g_world->client_calls.push_back(call);
  InClient(session);
  return g_world->client_result;
}

int ClientCat(ZaricSession *session, int mask_len, unsigned char *mask, int status,
              WoxCacheInfo *cache, const char *redirect) {
  // A null redirect is printed "(null)"; the expected category call shows the "none" written by
  // the server arriving this way.
  g_world->client_calls.push_back(
      "cat " + std::to_string(status) + " " + wox_mask_to_string(mask, mask_len, nullptr) + " " +
      (redirect != nullptr ? redirect : "(null)") + " " + Describe(cache));
  InClient(session);
  return g_world->client_result;
}

// The deletor counts let tests wait until a session has really ended on each side.
void ClientGone(ZaricSession *) {
  ++g_world->client_sessions_ended;
}
void ServerGone(ZaricSession *) {
  ++g_world->server_sessions_ended;
}

class WoxSessionTest : public ::testing::Test {
 protected:
  // The server is built on a free loopback port and started before the client entity exists, so
  // every Ask finds it listening.
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    auto hook = [](auto f) { return reinterpret_cast<ZaricHookFunc>(f); };
    // The port is kept in network order, as the entity is given it; htons returns a 16-bit value,
    // so it fits in the int.
    int port = htons(static_cast<uint16_t>(zaric_test::FreeLoopbackPort()));
    server_ =
        zaric_init_entity(env_, wox_server_entity_type, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                          ZARIC_SERVER_PORT, port, WOX_DESC_REQUEST_HANDLER, hook(OnDescRequest),
                          WOX_DICT_REQUEST_HANDLER, hook(OnDictRequest), WOX_CAT_REQUEST_HANDLER,
                          hook(OnCatRequest), ZARIC_SESSION_DELETOR_HANDLER, hook(ServerGone), 0);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(zaric_start_server(server_), 0);
    client_ =
        zaric_init_entity(env_, wox_client_entity_type, WOX_DESC_HANDLER, hook(ClientDesc),
                          WOX_DICT_HANDLER, hook(ClientDict), WOX_CAT_HANDLER, hook(ClientCat),
                          ZARIC_SESSION_DELETOR_HANDLER, hook(ClientGone), 0);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    zaric_test::DestroyEntitiesAndEnv(env_, {client_, server_});
    g_world = nullptr;
  }

  // The first 20 passes poll with a zero wait so quick exchanges finish fast; later passes wait 1
  // per pass. done() is checked once more after the last pass so a condition met then still
  // counts.
  bool RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) {
        return true;
      }
      zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
    }
    return done();
  }

  // Ask opens a session, sends one request of |kind| and runs until the
  // client's handler ran and the session ended or |settle| holds.
  void Ask(int kind, const std::function<bool()> &settle) {
    ZaricSession *session = wox_new_session(client_, server_);
    ASSERT_NE(session, nullptr);
    if (kind == WOX_KIND_DESC) {
      wox_client_make_desc_rqst(session);
    } else if (kind == WOX_KIND_DICT) {
      wox_client_make_dict_rqst(session);
    } else {
      zaric_info *info = zaric_info_init();
      zaric_info_set(info, "mask", "0x0201", nullptr);
      EXPECT_EQ(wox_client_make_cat_rqst(session, "http://a.example/x", 4, info), 0);
      zaric_info_destroy(info);
    }
    EXPECT_TRUE(RunUntil(settle));
  }

  World world_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *server_ = nullptr;
  ZaricEntity *client_ = nullptr;
};

TEST_F(WoxSessionTest, EachRequestIsAnsweredOnItsSession) {
  struct Row {
    const char *name;
    int kind;
    std::string server_call;
    std::string client_call;
  } rows[] = {
      {"description", WOX_KIND_DESC, "desc", "desc 0 test categories"},
      {"dictionary", WOX_KIND_DICT, "dict", "dict 0 v4 bits16 news games"},
      {"category", WOX_KIND_CAT, "cat 4 http://a.example/x 0x0201",
       "cat 0 0x0201 (null) 11: -/81/0x00 older.example/80/0x80"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.server_calls.clear();
    world_.client_calls.clear();
    // Settling on the first client call leaves the session open, which the count of ended client
    // sessions below confirms.
    Ask(row.kind, [&] { return !world_.client_calls.empty(); });
    EXPECT_EQ(world_.server_calls, std::vector<std::string>{row.server_call});
    EXPECT_EQ(world_.client_calls, std::vector<std::string>{row.client_call});
  }
  // The sessions stay open until the application ends them.
  EXPECT_EQ(world_.client_sessions_ended, 0);
}

// A handler's non-zero result ends its session; a handler that destroys its
// comm leaves the library nothing to touch, and what it held for the call
// is freed (the sanitizer build sees a leak or a late read).
TEST_F(WoxSessionTest, HandlersMayEndTheirSessionOrDestroyTheirComm) {
  struct Row {
    const char *name;
    int kind;
    int client_result;
    bool client_destroys;
    bool server_destroys;
  } rows[] = {
      {"client result ends the session", WOX_KIND_DESC, 1, false, false},
      {"client destroys its comm in the category handler", WOX_KIND_CAT, 0, true, false},
      {"client destroys its comm in the dictionary handler", WOX_KIND_DICT, 0, true, false},
      {"server destroys its comm in the category handler", WOX_KIND_CAT, 0, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    world_.client_calls.clear();
    world_.client_sessions_ended = 0;
    world_.server_sessions_ended = 0;
    // A result of 1 from the client handler is expected to end both sessions with no other action.
    world_.client_result = row.client_result;
    world_.in_client = nullptr;
    world_.in_server = nullptr;
    if (row.client_destroys) {
      // Destroying the comm inside the handler is expected to end each side's session exactly
      // once.
      world_.in_client = [](ZaricSession *s) { zaric_destroy_comm(s->comm); };
    }
    if (row.server_destroys) {
      world_.in_server = [](ZaricSession *s) { zaric_destroy_comm(s->comm); };
    }
    // Waits for both deletors so that each row starts with no session left over from the one
    // before.
    Ask(row.kind,
        [&] { return world_.client_sessions_ended == 1 && world_.server_sessions_ended == 1; });
    EXPECT_EQ(world_.client_sessions_ended, 1);
    EXPECT_EQ(world_.server_sessions_ended, 1);
    // When the server destroys its comm inside the category handler, the client handler is
    // expected not to run, even though Reply sent the answer before the hook ran.
    EXPECT_EQ(world_.client_calls.size(), row.server_destroys ? 0u : 1u);
  }
}

// A category request that does not fit its 4096 bytes is not sent.
TEST_F(WoxSessionTest, OversizedCategoryRequestIsRefused) {
  ZaricSession *session = wox_new_session(client_, server_);
  ASSERT_NE(session, nullptr);
  // A 4096-byte URL alone fills the request's buffer, so the request is refused with -1 and never
  // sent; a null session is refused the same way.
  std::string url(4096, 'u');
  EXPECT_EQ(wox_client_make_cat_rqst(session, url.c_str(), 1, nullptr), -1);
  EXPECT_EQ(wox_client_make_cat_rqst(nullptr, "u", 1, nullptr), -1);
  // The session is ended explicitly and the loop run until the deletor fires; the server handlers
  // must never have been called.
  wox_end_session(session);
  EXPECT_TRUE(RunUntil([&] { return world_.client_sessions_ended == 1; }));
  EXPECT_EQ(world_.server_calls, std::vector<std::string>{});
}

}  // namespace
