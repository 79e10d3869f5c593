// Client-side session creation: comm sharing against a server entity of the
// same environment, the CREATE datagram as a raw peer reads it, and the
// calls that fail.
#include "protocols/client/zaric_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::RawDg;
using zaric_test::RawPeer;

// What the client's hooks saw, and what they are told to do.
struct World {
  std::vector<std::string> log;
  int type_creator_rc = 0;
  int app_creator_rc = 0;
  std::function<void(ZaricSession *)> in_app_creator;
  int established = 0;
};
World *g_world = nullptr;

int g_slot_mark = 0;  // its address is what the application creator stores

void Note(const char *what, ZaricSession *session) {
  std::string line = what;
  if (session->end_reason != SESSION_NOT_ENDED) {
    line += std::string(" ") + zaric_session_end_reason_name(session->end_reason);
  }
  g_world->log.push_back(line);
}

int TypeCreator(ZaricSession *s) {
  Note("type creator", s);
  return g_world->type_creator_rc;
}
void TypeDeletor(ZaricSession *s) {
  Note("type deletor", s);
}
int GenericTypeCreator(ZaricSession *s) {
  Note("generic type creator", s);
  return g_world->type_creator_rc;
}
void GenericTypeDeletor(ZaricSession *s) {
  Note("generic type deletor", s);
}

int AppCreator(ZaricSession *s) {
  Note("app creator", s);
  *zaric_session_opaque(s) = &g_slot_mark;
  if (g_world->in_app_creator) {
    g_world->in_app_creator(s);
  }
  return g_world->app_creator_rc;
}
void AppDeletor(ZaricSession *s) {
  Note("app deletor", s);
}
int Established(ZaricSession *) {
  ++g_world->established;
  return 0;
}

const ZaricEntityType kClientType = {
    0x40,
    "tclient",
    nullptr,
    TypeCreator,
    TypeDeletor,
    nullptr,
    GenericTypeCreator,
    GenericTypeDeletor,
    nullptr,
    Established,
    nullptr,
};
const ZaricEntityType kServerType = {
    0x41,    "tserver", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr,
};

uint16_t NetPort(int port) {
  return htons(static_cast<uint16_t>(port));
}

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    for (int fd : listeners_) {
      close(fd);
    }
    zaric_test::DestroyEntitiesAndEnv(env_, entities_);
    g_world = nullptr;
  }

  ZaricEntity *Keep(ZaricEntity *e) {
    if (e != nullptr) {
      entities_.push_back(e);
    }
    return e;
  }

  ZaricEntity *Client(bool single = false) {
    if (single) {
      return Keep(zaric_init_entity(env_, &kClientType, ZARIC_SESSION_CREATOR_HANDLER, AppCreator,
                                    ZARIC_SESSION_DELETOR_HANDLER, AppDeletor,
                                    ZARIC_GENERIC_SESSION_CREATOR_HANDLER, AppCreator,
                                    ZARIC_GENERIC_SESSION_DELETOR_HANDLER, AppDeletor,
                                    ZARIC_SINGLE_SESSION_COMM, 0));
    }
    return Keep(zaric_init_entity(env_, &kClientType, ZARIC_SESSION_CREATOR_HANDLER, AppCreator,
                                  ZARIC_SESSION_DELETOR_HANDLER, AppDeletor,
                                  ZARIC_GENERIC_SESSION_CREATOR_HANDLER, AppCreator,
                                  ZARIC_GENERIC_SESSION_DELETOR_HANDLER, AppDeletor, 0));
  }

  // A running server entity on a free loopback port.
  ZaricEntity *Server(bool single) {
    int port = zaric_test::FreeLoopbackPort();
    uint32_t ip = htonl(INADDR_LOOPBACK);
    ZaricEntity *server =
        single
            ? Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, ip, ZARIC_SERVER_PORT,
                                     static_cast<int>(NetPort(port)), ZARIC_SINGLE_SESSION_COMM, 0))
            : Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, ip, ZARIC_SERVER_PORT,
                                     static_cast<int>(NetPort(port)), 0));
    if (server == nullptr || zaric_start_server(server) != 0) {
      return nullptr;
    }
    return server;
  }

  // A listening socket on loopback played by the test, and an entity that
  // describes it.
  ZaricEntity *RawServer(int *out_listener) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return nullptr;
    }
    listeners_.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return nullptr;
    }
    *out_listener = fd;
    return Keep(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                                  ZARIC_SERVER_PORT, static_cast<int>(addr.sin_port), 0));
  }

  // RawServerAndClient makes a fresh raw server, the entity that describes
  // it and a client entity, for one row of a table.
  bool RawServerAndClient(int *out_listener, ZaricEntity **out_peer, ZaricEntity **out_client) {
    *out_peer = RawServer(out_listener);
    *out_client = Client();
    return *out_peer != nullptr && *out_client != nullptr;
  }

  // Accept takes the connection a comm opened to |listener|. The kernel
  // completes a loopback handshake by itself, so it is normally waiting.
  static int Accept(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      return -1;
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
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

  World world_;
  ZaricEnv *env_ = nullptr;
  std::vector<ZaricEntity *> entities_;
  std::vector<int> listeners_;
};

// Two plain sessions from one client to one server share a comm, and so one
// connection; with ZARIC_SINGLE_SESSION_COMM on either entity each session
// has its own. Every session is established over what it got.
TEST_F(ClientSessionTest, SessionsShareTheCommUnlessEitherEntityIsSingle) {
  struct Case {
    const char *what;
    bool client_single;
    bool server_single;
    int comms;
  };
  const Case kCases[] = {
      {"neither single", false, false, 1},
      {"client single", true, false, 2},
      {"server single", false, true, 2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    world_ = {};
    ZaricEntity *server = Server(c.server_single);
    ZaricEntity *client = Client(c.client_single);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    ZaricSession *a = zaric_new_session(client, server, ZARIC_COMM_TCP);
    ZaricSession *b = zaric_new_session(client, server, ZARIC_COMM_TCP);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->comm == b->comm, c.comms == 1);
    EXPECT_EQ(hash_count(client->comms), c.comms);
    ASSERT_TRUE(RunUntil([&] { return world_.established == 2; }));
    EXPECT_EQ(hash_count(server->comms), c.comms);
  }
}

// A raw server reads CREATE_SESSION (1) for a plain session and
// CREATE_GENERIC_SESSION (16) for a generic one, header only, under the
// session's identifier. The creators of the session's kind ran before the
// call returned, and the application's creator could fill its slot.
TEST_F(ClientSessionTest, RawPeerSeesHeaderOnlyCreate) {
  struct Case {
    const char *what;
    int generic;
    int type;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"plain", 0, DGTYPE_CREATE_SESSION, {"type creator", "app creator"}},
      {"generic", 1, DGTYPE_CREATE_GENERIC_SESSION, {"generic type creator", "app creator"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    world_ = {};
    int listener = -1;
    ZaricEntity *peer = nullptr;
    ZaricEntity *client = nullptr;
    ASSERT_TRUE(RawServerAndClient(&listener, &peer, &client));

    ZaricSession *session = zaric_new_session_e(client, peer, ZARIC_COMM_RESOLVE, c.generic);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(world_.log, c.log);
    EXPECT_EQ(*zaric_session_opaque(session), &g_slot_mark);
    EXPECT_EQ(zaric_session_get_env(session), env_);
    EXPECT_EQ(is_generic_session(session), c.generic != 0 ? -1 : 0);
    EXPECT_EQ(session->comm->type, ZARIC_COMM_TCP);

    RawPeer server(env_->t_env);
    server.Adopt(Accept(listener));
    ASSERT_GE(server.fd(), 0);
    RawDg dg;
    ASSERT_TRUE(server.Next(&dg));
    EXPECT_EQ(dg.type, c.type);
    EXPECT_EQ(dg.session, session->id);
    EXPECT_EQ(dg.payload, "");
  }
}

// No route to the peer: NULL with the comm layer's error, and nothing made.
TEST_F(ClientSessionTest, PeerWithoutRouteMakesNothing) {
  ZaricEntity *client = Client();
  ZaricEntity *nowhere = Keep(zaric_init_entity(env_, &kServerType, 0));  // never started
  ASSERT_NE(client, nullptr);
  ASSERT_NE(nowhere, nullptr);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_new_session(client, nowhere, ZARIC_COMM_RESOLVE), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrUnknownCommType);
  EXPECT_EQ(hash_count(client->comms), 0);
  EXPECT_TRUE(world_.log.empty());
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_new_session(client, nullptr, ZARIC_COMM_RESOLVE), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

// A session that its creators refuse, that its application creator ends, or
// whose comm its creator destroys comes back as NULL, already destroyed with
// each deletor called once. The peer never reads CREATE for it, and the
// next session opens as usual.
TEST_F(ClientSessionTest, RefusedSessionsAreDestroyedBeforeCreateGoesOut) {
  struct Case {
    const char *what;
    int type_rc;
    int app_rc;
    std::function<void(ZaricSession *)> in_app_creator;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"entity type refuses",
       -1,
       0,
       nullptr,
       {"type creator", "type deletor ENTITY_TYPE_SESSION_INIT_FAIL"}},
      {"application refuses",
       0,
       -1,
       nullptr,
       {"type creator", "app creator", "app deletor ENTITY_SESSION_INIT_FAIL",
        "type deletor ENTITY_SESSION_INIT_FAIL"}},
      // Its end is scheduled, so CREATE cannot be sent: the session goes at
      // once, and the scheduled end must not find it later.
      {"application ends it",
       0,
       0,
       [](ZaricSession *s) { zaric_end_session(s); },
       {"type creator", "app creator", "app deletor COMM_FAILURE", "type deletor COMM_FAILURE"}},
      {"application destroys the comm",
       0,
       0,
       [](ZaricSession *s) { zaric_destroy_comm(s->comm); },
       {"type creator", "app creator", "app deletor COMM_IS_DEAD", "type deletor COMM_IS_DEAD"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    world_ = {};
    int listener = -1;
    ZaricEntity *peer = nullptr;
    ZaricEntity *client = nullptr;
    ASSERT_TRUE(RawServerAndClient(&listener, &peer, &client));

    world_.type_creator_rc = c.type_rc;
    world_.app_creator_rc = c.app_rc;
    world_.in_app_creator = c.in_app_creator;
    EXPECT_EQ(zaric_new_session(client, peer, ZARIC_COMM_RESOLVE), nullptr);
    EXPECT_EQ(world_.log, c.log);

    // The first connection belonged to the failed session: whatever comes
    // on it, CREATE does not.
    RawPeer first(env_->t_env);
    first.Adopt(Accept(listener));
    ASSERT_GE(first.fd(), 0);
    first.Pump(30);
    RawDg dg;
    while (first.Next(&dg, 1)) {
      EXPECT_NE(dg.type, DGTYPE_CREATE_SESSION);
    }

    // The comm it left is never reused, so the next session opens a
    // connection of its own.
    world_ = {};
    ZaricSession *good = zaric_new_session(client, peer, ZARIC_COMM_RESOLVE);
    ASSERT_NE(good, nullptr);
    RawPeer second(env_->t_env);
    second.Adopt(Accept(listener));
    ASSERT_GE(second.fd(), 0);
    ASSERT_TRUE(second.Next(&dg));
    EXPECT_EQ(dg.type, DGTYPE_CREATE_SESSION);
    EXPECT_EQ(dg.session, good->id);
  }
  // Scheduled ends of destroyed sessions would run here.
  RunUntil([] { return false; }, 30);
}

}  // namespace
