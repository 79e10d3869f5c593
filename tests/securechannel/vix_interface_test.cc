// The secure channel's interface: records, NULL checks, identities with
// their contexts and identifiers, the context of a peer's name, the checks
// of an entity's rules, and the listener and connect as the SDK calls them.
#include "securechannel/vix_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pki/certs/key_holder.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/support/subprocess.h"

namespace {

TEST(VixConnInfo, GettersReturnFieldsAnd160ForNull) {
  char client[] = "CN=client,O=zaric";
  char server[] = "CN=server,O=zaric";
  int entity_marker = 0;
  VixConnInfo info{7, client, server, &entity_marker};

  int fd = -1;
  char *name = nullptr;
  void *opaque = nullptr;
  EXPECT_EQ(vix_conn_info_get_fd(&info, &fd), 0);
  EXPECT_EQ(fd, 7);
  EXPECT_EQ(vix_conn_info_get_client_vix_name(&info, &name), 0);
  EXPECT_EQ(name, client);
  EXPECT_EQ(vix_conn_info_get_server_vix_name(&info, &name), 0);
  EXPECT_EQ(name, server);
  EXPECT_EQ(vix_conn_info_get_opaque(&info, &opaque), 0);
  EXPECT_EQ(opaque, &entity_marker);

  EXPECT_EQ(vix_conn_info_get_fd(nullptr, &fd), 160);
  EXPECT_EQ(vix_conn_info_get_fd(&info, nullptr), 160);
  EXPECT_EQ(vix_conn_info_get_client_vix_name(nullptr, &name), 160);
  EXPECT_EQ(vix_conn_info_get_client_vix_name(&info, nullptr), 160);
  EXPECT_EQ(vix_conn_info_get_server_vix_name(nullptr, &name), 160);
  EXPECT_EQ(vix_conn_info_get_server_vix_name(&info, nullptr), 160);
  EXPECT_EQ(vix_conn_info_get_opaque(nullptr, &opaque), 160);
  EXPECT_EQ(vix_conn_info_get_opaque(&info, nullptr), 160);
}

// Until the secure channel records an error on a connection, the SDK reads
// none; once it has, the SDK reads the first one.
TEST(VixConn, NoErrorIsStoredYet) {
  EXPECT_EQ(vix_conn_get_error_code(nullptr), 0);
  EXPECT_EQ(vix_conn_get_error_text(nullptr), nullptr);
  KtConn conn{};
  EXPECT_EQ(vix_conn_get_error_code(&conn), 0);
  EXPECT_EQ(vix_conn_get_error_text(&conn), nullptr);
  vix_conn_status *status = vix_conn_status_create();
  ASSERT_NE(status, nullptr);
  conn.vix_status = status;
  EXPECT_EQ(vix_conn_get_error_code(&conn), 0);
  EXPECT_EQ(vix_conn_get_error_text(&conn), nullptr);
  vix_conn_set_error(&conn, 119, "no method");
  EXPECT_EQ(vix_conn_get_error_code(&conn), 119);
  EXPECT_STREQ(vix_conn_get_error_text(&conn), "VIX Error: no method");
  vix_conn_status_free(status);
}

// A bare environment: no event environment, no identity table. The SDK
// directory is set on first use (ZARICDIR) and freed here.
class VixIdTest : public ::testing::Test {
 protected:
  void TearDown() override { free(env_.zaric_dir); }

  ZaricEnv env_{};
};

TEST_F(VixIdTest, NullEnvironmentIsError4) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(
      zaric_init_vix_id_internal(nullptr, "CN=a", nullptr, nullptr, 0, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, nullptr), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

TEST_F(VixIdTest, CombinationsThatCanNeverWorkAreError19) {
  static const unsigned char kCert[] = {0x30, 0x00};
  // An empty key holder: it yields no name, which leaves the identity
  // without one.
  ktKeyHolder *holder = ktKeyHolder_NewSW();
  ASSERT_NE(holder, nullptr);
  struct Case {
    const char *what;
    bool external_t_env;
    const char *name;
    const char *password;
    const unsigned char *buf;
    ktKeyHolder *holder;
    const char *file;
    bool ok;
  };
  const Case cases[] = {
      {"nothing at all", false, nullptr, nullptr, nullptr, nullptr, nullptr, true},
      {"name only", false, "CN=a", nullptr, nullptr, nullptr, nullptr, true},
      {"file with name", false, "CN=a", nullptr, nullptr, nullptr, "cert.p12", true},
      {"file with password", false, nullptr, "pw", nullptr, nullptr, "cert.p12", true},
      {"buffer with password", false, nullptr, "pw", kCert, nullptr, nullptr, true},
      {"key holder alone", false, nullptr, nullptr, nullptr, holder, nullptr, true},
      // an outside event environment needs an outside context
      {"outside loop", true, nullptr, nullptr, nullptr, nullptr, nullptr, false},
      // a key holder brings its own name and certificate
      {"holder and name", false, "CN=a", nullptr, nullptr, holder, nullptr, false},
      {"holder and buffer", false, nullptr, nullptr, kCert, holder, nullptr, false},
      {"file and buffer", false, "CN=a", nullptr, kCert, nullptr, "cert.p12", false},
      {"name and password", false, "CN=a", "pw", kCert, nullptr, nullptr, false},
      // a certificate needs a name or a password
      {"bare file", false, nullptr, nullptr, nullptr, nullptr, "cert.p12", false},
      // a password needs a certificate
      {"bare password", false, nullptr, "pw", nullptr, nullptr, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    env_.external_t_env = c.external_t_env ? 1 : 0;
    ZARIC_SET_ERRNO(kZaricErrNone);
    vix_id *id = zaric_init_vix_id_internal(&env_, c.name, c.password, c.buf, c.buf ? 2 : 0,
                                            c.holder, c.file, nullptr);
    if (!c.ok) {
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(zaric::sdk_errno(), kZaricErrVixInit);
      continue;
    }
    ASSERT_NE(id, nullptr);
    // Every identity builds its own context, with the policy's and the
    // methods' state, whatever its credentials.
    ASSERT_NE(id->venv, nullptr);
    EXPECT_EQ(id->policy, vix_get_policy(id->venv));
    EXPECT_NE(vix_find_auth_handler(id->venv, "none"), nullptr);
    EXPECT_EQ(id->keyholder, c.holder);
    EXPECT_EQ(id->cert_buf, c.buf);
    EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, id), 0);
  }
  ktFreePKobj(holder);
}

TEST_F(VixIdTest, CopiesNamesAndLimitsTheNameTo255) {
  std::string name255(255, 'n');
  std::string name256(256, 'n');
  std::string file = "cert.p12";
  vix_id *id = zaric_init_vix_id_internal(&env_, name255.c_str(), nullptr, nullptr, 0, nullptr,
                                          file.c_str(), nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_NE(id->vix_name, name255.c_str());
  EXPECT_EQ(std::string(id->vix_name), name255);
  EXPECT_NE(id->cert_file, file.c_str());
  EXPECT_STREQ(id->cert_file, "cert.p12");
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, id), 0);

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init_vix_id_internal(&env_, name256.c_str(), nullptr, nullptr, 0, nullptr,
                                       nullptr, nullptr),
            nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrVixInit);

  id = zaric_init_vix_id_internal(&env_, nullptr, "secret",
                                  reinterpret_cast<const unsigned char *>("x"), 1, nullptr, nullptr,
                                  nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->password, "secret");
  EXPECT_EQ(id->vix_name, nullptr);
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, id), 0);
}

TEST_F(VixIdTest, EveryIdentityTakesTheNextContextIdentifier) {
  vix_env *given = vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(given, nullptr);
  env_.next_ctx_id = 5;
  vix_id *first =
      zaric_init_vix_id_internal(&env_, "CN=a", nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  // With a given context the combination checks do not apply: an outside
  // event environment is fine.
  env_.external_t_env = 1;
  vix_id *second =
      zaric_init_vix_id_internal(&env_, nullptr, "pw", nullptr, 0, nullptr, nullptr, given);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->ctx_id, 5);
  EXPECT_EQ(second->ctx_id, 6);
  EXPECT_EQ(env_.next_ctx_id, 7);
  EXPECT_EQ(second->venv, given);
  EXPECT_EQ(second->policy, vix_get_policy(given));
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, first), 0);
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, second), 0);
  vix_destroy(given);  // still the giver's
}

// The identities of an environment, by context identifier, in table order.
// |names| NULL entries make identities without a name.
class IdentityTable {
 public:
  IdentityTable(ZaricEnv *env, std::initializer_list<const char *> names) : env_(env) {
    env_->vix_id_hash = hash_create_plain(253, nullptr, nullptr, nullptr, __FILE__, __LINE__);
    for (const char *name : names) {
      vix_id *id =
          zaric_init_vix_id_internal(env_, name, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
      EXPECT_NE(id, nullptr);
      if (id != nullptr) {
        hash_insert(env_->vix_id_hash, zaric::hash_word(id->ctx_id), id);
      }
    }
  }
  ~IdentityTable() { zaric_env_destroy_vix_id_hash(env_); }

 private:
  ZaricEnv *env_;
};

TEST_F(VixIdTest, PeerNameGivesTheDefaultOnlyForLocalName) {
  env_.default_ctx_id = 3;
  int ctx = 99;
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(nullptr, "x", &ctx), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, nullptr, &ctx), -1);
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, "x", nullptr), -1);
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, "local_vix_name", &ctx), 0);
  EXPECT_EQ(ctx, 3);
  // Without an identity table no identity matches.
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, "CN=peer,O=zaric", &ctx), 0);
  EXPECT_EQ(ctx, -1);
}

// A peer's name picks the identity of its organisation: the names are
// compared as DNs without their CNs, in table order (context identifiers
// 0, 1, 2 here).
TEST_F(VixIdTest, ContextIdentifierFromADnPeerName) {
  struct Case {
    const char *what;
    std::initializer_list<const char *> identities;
    const char *peer;
    int rc;
    int ctx;  // when rc is 0
  };
  const Case cases[] = {
      {"second identity's organisation",
       {"CN=a,O=one,C=DE", "CN=b,O=two,C=DE"},
       "CN=peer,O=two,C=DE",
       0,
       1},
      {"letter case and spacing do not count",
       {"CN=a,O=one,C=DE", "CN=b,O=two,C=DE"},
       "cn=Peer, o=ONE, c=de",
       0,
       0},
      {"first equal one wins", {"CN=a,O=one", "CN=b,O=one"}, "CN=c,O=one", 0, 0},
      {"no organisation matches", {"CN=a,O=one", "CN=b,O=two"}, "CN=c,O=three", 0, -1},
      {"a name without a CN is the DN itself", {"O=one,C=DE"}, "CN=x,O=one,C=DE", 0, 0},
      // not a DN at all (error 4)
      {"peer name is no DN", {"CN=a,O=one"}, "no dn here", -1, 0},
      // nothing left of the peer's name once its CN goes
      {"peer name only a CN", {"CN=a,O=one"}, "CN=peer", -1, 0},
      // an identity met before any match whose name loses no CN
      {"identity name only a CN", {"CN=a"}, "CN=c,O=one", -2, 0},
      // one without a name can match nothing and is passed over
      {"identity without a name", {nullptr, "CN=a,O=one"}, "CN=c,O=one", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    env_.next_ctx_id = 0;
    IdentityTable table(&env_, c.identities);
    int ctx = 99;
    EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, c.peer, &ctx), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(ctx, c.ctx);
    }
  }
}

int AnyMultiVix(int ctx_id, vix_env **out) {
  (void)ctx_id;
  *out = nullptr;
  return 0;
}

TEST(EntityVix, ChecksThatNeedNoPolicy) {
  // Outside the table: no call sets it, so it shows that none was set.
  constexpr int kNoCodeSet = -1;
  struct Case {
    const char *what;
    int auth_port;
    int auth_type;
    bool multi_vix;
    bool mt;
    int rc;
    int err;    // expected SDK error code, kNoCodeSet when none is set
    int rules;  // rule handles the entity holds afterwards
  };
  const Case cases[] = {
      {"no authenticated port", 0, 8, true, true, 0, kNoCodeSet, 0},
      // inbound, outbound to the address "ANY" and to the name "ANY"
      {"no type: default rule", 18190, 0, false, false, 0, kNoCodeSet, 3},
      {"no type in a multi-VIX environment", 18190, 0, true, false, 0, kNoCodeSet, 3},
      // inbound only: the entity has no VIX name to go out to
      {"sslca", 18190, 8, false, false, 0, kNoCodeSet, 1},
      {"sslca multithreaded", 18190, 8, false, true, 0, kNoCodeSet, 1},
      {"qv_local", 18190, 999, false, false, 0, kNoCodeSet, 1},
      {"multi-VIX environment", 18190, 8, true, false, -1, kZaricErrMultipleVixIdentity, 0},
      {"unknown type", 18190, 19, false, false, -1, kNoCodeSet, 0},
      {"ktn1 multithreaded", 18190, 6, false, true, -1, kNoCodeSet, 0},
      {"auth_zaric multithreaded", 18190, 1, false, true, -1, kNoCodeSet, 0},
      {"ssl_zaric multithreaded", 18190, 2, false, true, -1, kNoCodeSet, 0},
      {"ssl_clear_zaric multithreaded", 18190, 4, false, true, -1, kNoCodeSet, 0},
      {"ssl multithreaded", 18190, 7, false, true, -1, kNoCodeSet, 0},
      {"ssl_clear multithreaded", 18190, 17, false, true, -1, kNoCodeSet, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEnv env{};
    env.mt = c.mt ? 1 : 0;
    {
      IdentityTable table(&env, {"CN=own,O=zaric"});
      env.multi_vix = c.multi_vix ? AnyMultiVix : nullptr;
      ZaricEntity entity{};
      entity.env = &env;
      entity.auth_port = htons(static_cast<uint16_t>(c.auth_port));
      entity.auth_type = c.auth_type;
      char service[] = "oxa";
      entity.service_name = service;
      ZARIC_SET_ERRNO(kNoCodeSet);
      EXPECT_EQ(zaric_init_entity_vix(&entity), c.rc);
      EXPECT_EQ(zaric::sdk_errno(), c.err);
      EXPECT_EQ(entity.rule_count, c.rules);
      EXPECT_EQ(zaric_destroy_entity_vix(&entity), 0);
      EXPECT_EQ(entity.rule_count, 0);
    }
    free(env.zaric_dir);
  }
}

int g_connect_calls = 0;
void *g_connect_conn = nullptr;
int CountConnect(KtConn *conn, void *arg, int err) {
  (void)arg;
  (void)err;
  ++g_connect_calls;
  g_connect_conn = conn;
  return 0;
}

int NoDecision(VixConnInfo *info, int *out) {
  (void)info;
  *out = 0;
  return 0;
}

int NoLookup(int ctx_id, vix_env **out, ZaricEntity *entity) {
  (void)ctx_id;
  (void)entity;
  *out = nullptr;
  return 0;
}

// What cannot work fails cleanly: a connect to a port where nobody listens
// tells its completion once, with no connection, and -1 never comes with a
// second call; a connect refused before it starts (a bad name, no entity)
// tells it nothing; a listener without its callbacks is refused. A
// listener that can work listens until it is stopped.
TEST(VixChannel, AuthenticatedListenAndConnectFailCleanly) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  char service[] = "oxa";
  char bad_name[] = "not a dn";
  ZaricEntity local{};
  ZaricEntity peer{};
  local.env = env;
  local.service_name = service;
  peer.env = env;
  // A port bound but not listening refuses connects, and no other test can
  // take it meanwhile.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t bound_len = sizeof(bound);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&bound), &bound_len), 0);
  int closed_port = ntohs(bound.sin_port);

  g_connect_calls = 0;
  g_connect_conn = &local;  // anything but NULL
  int rc = zaric_vix_connect(&local, &peer, htonl(0x7F000001),
                             htons(static_cast<uint16_t>(closed_port)), CountConnect, nullptr);
  if (rc == 0) {
    for (int i = 0; i < 100 && g_connect_calls == 0; ++i) {
      zaric::T_event_run_once(env->t_env, 100);
    }
    // Told once only: later passes bring no second call.
    for (int i = 0; i < 5; ++i) {
      zaric::T_event_run_once(env->t_env, 0);
    }
    EXPECT_EQ(g_connect_calls, 1);
    EXPECT_EQ(g_connect_conn, nullptr);
  } else {
    // A connect that fails at once may have told the handler, with NULL.
    EXPECT_LE(g_connect_calls, 1);
    if (g_connect_calls == 1) {
      EXPECT_EQ(g_connect_conn, nullptr);
    }
  }

  g_connect_calls = 0;
  peer.vix_name = bad_name;
  EXPECT_EQ(zaric_vix_connect(&local, &peer, htonl(0x7F000001),
                              htons(static_cast<uint16_t>(closed_port)), CountConnect, nullptr),
            -1);
  EXPECT_EQ(zaric_vix_connect(nullptr, &peer, 0, 0, CountConnect, nullptr), -1);
  EXPECT_EQ(g_connect_calls, 0);

  close(holder);

  EXPECT_EQ(vix_server_addrbind(env->t_env, 0x7F000001, static_cast<uint16_t>(closed_port),
                                CountConnect, VIX_CTX_CLIENT_VIX_NAME, nullptr, NoLookup, &local),
            nullptr);
  // Parallel tests may take a free port before us: try a few.
  vix_server_rec *server = nullptr;
  for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
    int port = attempt == 0 ? closed_port : zaric_test::FreeLoopbackPort();
    server = vix_server_addrbind(env->t_env, 0x7F000001, static_cast<uint16_t>(port), CountConnect,
                                 VIX_CTX_CLIENT_VIX_NAME, NoDecision, NoLookup, &local);
  }
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(vix_server_stop(server), 0);
  EXPECT_EQ(vix_server_stop(nullptr), -1);
  for (int i = 0; i < 3; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  zaric_env_destroy(env);
}

// An authenticated connect asks for the service by number, after the
// version word. Peers of authentication types 1 to 4 are older servers that
// know the service only under the older name of its method; every other
// type gets the local entity's own service.
TEST(VixChannel, ConnectAsksOlderPeersForTheOlderServiceName) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  char service[] = "oxa";
  const struct {
    int auth_type;
    const char *service;  // the service name the number stands for
    uint32_t number;
  } kRows[] = {
      {1, "ktn1_zaric", 50}, {2, "ssl_zaric", 56}, {3, "ssl_zaric", 56}, {4, "ssl_clear_zaric", 58},
      {0, "oxa", 68},        {5, "oxa", 68},       {6, "oxa", 68},       {7, "oxa", 68},
      {8, "oxa", 68},        {17, "oxa", 68},      {18, "oxa", 68},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE("auth type " + std::to_string(row.auth_type) + ", " + row.service);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ZaricEntity local{};
    ZaricEntity peer{};
    local.env = env;
    local.service_name = service;
    peer.env = env;
    peer.auth_type = row.auth_type;
    g_connect_calls = 0;
    ASSERT_EQ(
        zaric_vix_connect(&local, &peer, htonl(0x7F000001), addr.sin_port, CountConnect, nullptr),
        0);
    int accepted = -1;
    std::string got;
    for (int i = 0; i < 3000 && got.size() < 8; ++i) {
      zaric::T_event_run_once(env->t_env, 1);
      if (accepted < 0) {
        accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        continue;
      }
      char buf[16];
      ssize_t n = recv(accepted, buf, sizeof(buf), 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ASSERT_EQ(got.size(), 8u);
    const uint32_t want = htonl(row.number);
    EXPECT_EQ(got.substr(4), std::string(reinterpret_cast<const char *>(&want), 4));
    close(accepted);
    close(listener);
    // The handshake ends with the connection; the completion hears it once.
    for (int i = 0; i < 3000 && g_connect_calls == 0; ++i) {
      zaric::T_event_run_once(env->t_env, 1);
    }
    EXPECT_EQ(g_connect_calls, 1);
  }
  zaric_env_destroy(env);
}

TEST(VixChannel, ServerStopClosesTheSocketAndFreesTheRecord) {
  ktd_env *loop = ktd_env_init();
  ASSERT_NE(loop, nullptr);
  int sock = ktasync_listen(0x7F000001, 0, 0, 0, 10);
  ASSERT_GE(sock, 0);
  auto *server = static_cast<vix_server_rec *>(calloc(1, sizeof(vix_server_rec)));
  ASSERT_NE(server, nullptr);
  server->t_env = loop;
  server->sock = sock;
  server->refs = 1;
  EXPECT_EQ(vix_server_stop(server), 0);  // ASan reports a leak or a double free
  EXPECT_EQ(fcntl(sock, F_GETFD), -1);
  ktd_env_destroy(loop);
}

int HandshakeHandler(KtConn *, void *, int) {
  return 1;
}
int AppHandler(KtConn *, void *, int) {
  return 1;
}
void AppEnd(KtConn *) {}
int AppTimeout(KtConn *, void *, int) {
  return 1;
}

// Releasing gives the connection back to the handshake frame below the
// application's, with none of the application's settings left; a
// connection with no such frame has nobody to take it back and ends.
TEST(VixChannel, ReleaseReturnsToTheHandshakeOrEnds) {
  for (bool framed : {true, false}) {
    SCOPED_TRACE(framed ? "handshake frame below" : "no frame");
    ktd_env *loop = ktd_env_init();
    ASSERT_NE(loop, nullptr);
    int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 1);
    ASSERT_GE(listener, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    int sock = ktasync_accept(listener);
    close(listener);
    ASSERT_GE(sock, 0);
    KtConn *conn = ktasync_new_conn(loop, sock);
    ASSERT_NE(conn, nullptr);
    if (framed) {
      conn->handler = HandshakeHandler;
      conn->state = 8;
      ASSERT_EQ(ktasync_handler_call(conn, AppHandler, 9), 1);
    } else {
      conn->handler = AppHandler;
    }
    // What the comm set up on the connection.
    ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
    conn->end_func = AppEnd;
    conn->timeout_handler = AppTimeout;
    conn->timeout = 100000;
    ASSERT_EQ(ktasync_conn_get(conn, 12), 0);

    zaric_vix_conn_release(conn);
    EXPECT_EQ(conn->mode & KTASYNC_STAY_IDLE, 0);
    EXPECT_EQ(conn->timeout_handler, nullptr);
    EXPECT_EQ(conn->timeout, 0);
    EXPECT_EQ(conn->in_req, 0u);
    EXPECT_EQ(conn->end_func, nullptr);
    if (framed) {
      EXPECT_EQ(conn->closed, 0);
      EXPECT_EQ(conn->handler, HandshakeHandler);
      EXPECT_EQ(conn->state, 9);
      EXPECT_EQ(conn->stack, nullptr);
      ktasync_end_conn(conn);
    } else {
      EXPECT_NE(conn->closed, 0);
    }
    zaric::T_event_run_once(loop, 0);
    char byte = 0;
    EXPECT_EQ(read(peer, &byte, 1), 0);  // the connection has gone
    close(peer);
    ktd_env_destroy(loop);
  }
}

}  // namespace
