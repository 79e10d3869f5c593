// The secure channel's interface as far as it needs nothing of the secure
// channel: records, NULL checks, identifiers, and the clean failures of
// authenticated listening and connecting.
#include "securechannel/vix_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"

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

TEST(VixConn, NoErrorIsStoredYet) {
  EXPECT_EQ(vix_conn_get_error_code(nullptr), 0);
  EXPECT_EQ(vix_conn_get_error_text(nullptr), nullptr);
}

class VixIdTest : public ::testing::Test {
 protected:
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
  auto *holder = reinterpret_cast<ktKeyHolder *>(&env_);  // never read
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
    EXPECT_EQ(id->venv, nullptr);  // nothing can build a context yet
    EXPECT_EQ(id->keyholder, c.holder);
    EXPECT_EQ(id->cert_buf, c.buf);
    EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, id), 0);
  }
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
  auto *given = reinterpret_cast<vix_env *>(&env_);  // recorded, never read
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
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, first), 0);
  EXPECT_EQ(zaric_destroy_vix_id_internal(&env_, second), 0);
}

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
  EXPECT_EQ(zaric_env_get_context_id_by_peer_vix_name(&env_, "CN=peer,O=zaric", &ctx), 0);
  EXPECT_EQ(ctx, -1);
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
    int err;  // expected SDK error code, kNoCodeSet when none is set
  };
  const Case cases[] = {
      {"no authenticated port", 0, 8, true, true, 0, kNoCodeSet},
      {"no type: default rule", 18190, 0, false, false, 0, kNoCodeSet},
      {"no type in a multi-VIX environment", 18190, 0, true, false, 0, kNoCodeSet},
      {"sslca", 18190, 8, false, false, 0, kNoCodeSet},
      {"sslca multithreaded", 18190, 8, false, true, 0, kNoCodeSet},
      {"qv_local", 18190, 999, false, false, 0, kNoCodeSet},
      {"multi-VIX environment", 18190, 8, true, false, -1, kZaricErrMultipleVixIdentity},
      {"unknown type", 18190, 19, false, false, -1, kNoCodeSet},
      {"ktn1 multithreaded", 18190, 6, false, true, -1, kNoCodeSet},
      {"auth_zaric multithreaded", 18190, 1, false, true, -1, kNoCodeSet},
      {"ssl_zaric multithreaded", 18190, 2, false, true, -1, kNoCodeSet},
      {"ssl_clear_zaric multithreaded", 18190, 4, false, true, -1, kNoCodeSet},
      {"ssl multithreaded", 18190, 7, false, true, -1, kNoCodeSet},
      {"ssl_clear multithreaded", 18190, 17, false, true, -1, kNoCodeSet},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEnv env{};
    env.multi_vix = c.multi_vix ? AnyMultiVix : nullptr;
    env.mt = c.mt ? 1 : 0;
    ZaricEntity entity{};
    entity.env = &env;
    entity.auth_port = htons(static_cast<uint16_t>(c.auth_port));
    entity.auth_type = c.auth_type;
    ZARIC_SET_ERRNO(kNoCodeSet);
    EXPECT_EQ(zaric_init_entity_vix(&entity), c.rc);
    EXPECT_EQ(zaric::sdk_errno(), c.err);
    // No rule can be added before the secure channel exists.
    EXPECT_EQ(entity.rule_count, 0);
    EXPECT_EQ(zaric_destroy_entity_vix(&entity), 0);
  }
}

int g_connect_calls = 0;
int CountConnect(KtConn *conn, void *arg, int err) {
  (void)conn;
  (void)arg;
  (void)err;
  ++g_connect_calls;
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

TEST(VixChannel, AuthenticatedListenAndConnectFailCleanly) {
  ZaricEnv env{};
  ZaricEntity local{};
  ZaricEntity peer{};
  local.env = &env;
  peer.env = &env;
  g_connect_calls = 0;
  EXPECT_EQ(
      zaric_vix_connect(&local, &peer, htonl(0x7F000001), htons(18190), CountConnect, nullptr), -1);
  EXPECT_EQ(g_connect_calls, 0);
  EXPECT_EQ(vix_server_addrbind(nullptr, 0, 18190, CountConnect, VIX_CTX_CLIENT_VIX_NAME,
                                NoDecision, NoLookup, &local),
            nullptr);
  EXPECT_EQ(vix_server_stop(nullptr), -1);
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

}  // namespace
