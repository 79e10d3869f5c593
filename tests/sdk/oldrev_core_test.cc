// The older SDK revision's start-up and the behaviours in which it differs
// from the current one: the credential checks of its one identity, the
// attributes it lacks, no idle state for comms, a connection timeout that
// only logs, no buffer limit or Nagle switch, no local method 999, its own
// stop message, and entity rules straight into the one policy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "securechannel/vix_glue.h"
#include "securechannel/vix_interface.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/in_child.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"

namespace {

using asn_test::DebugCapture;
using zaric_test::DgBytes;
using zaric_test::ManualClock;
using zaric_test::RawDg;
using zaric_test::RawPeer;

bool Has(const std::string &text, const char *piece) {
  return text.find(piece) != std::string::npos;
}

// ---------------------------------------------------------------------------
// zaric_init

// A key holder is only ever passed on, never read, by the checks: any
// non-NULL address stands for one.
ktKeyHolder *FakeKeyholder() {
  static char storage;
  return reinterpret_cast<ktKeyHolder *>(&storage);
}

const unsigned char kCertBytes[] = {0x30, 0x03, 0x02, 0x01, 0x00};

struct CredentialCase {
  const char *what;
  const char *name;
  const char *password;
  const char *cert_file;
  bool buffer;
  bool keyholder;
  const char *refusal;  // NULL: an environment is made
};

ZaricEnv *InitWith(const CredentialCase &c) {
  return zaric_init(ZARIC_VIX_NAME, c.name, ZARIC_VIX_PWD, c.password, ZARIC_SSLCA_FILE,
                    c.cert_file, ZARIC_SSLCA_BUFFER, c.buffer ? kCertBytes : nullptr,
                    c.buffer ? static_cast<int>(sizeof kCertBytes) : 0, ZARIC_VIX_KEYHOLDER,
                    c.keyholder ? FakeKeyholder() : nullptr, ZARIC_END_OF_LIST);
}

TEST(OldrevInit, CredentialCombinations) {
  const CredentialCase cases[] = {
      {"key holder and password", nullptr, "pw", nullptr, false, true,
       "zaric_init: key holder cannot be used with the following VIX parameters:"},
      {"key holder and VIX name", "CN=a", nullptr, nullptr, false, true,
       "zaric_init: key holder cannot be used with the following VIX parameters:"},
      {"key holder and certificate buffer", nullptr, nullptr, nullptr, true, true,
       "zaric_init: key holder cannot be used with the following VIX parameters:"},
      {"certificate file and buffer", "CN=a", nullptr, "cert.p12", true, false,
       "zaric_init: cannot use both certificate file and certificate buffer"},
      {"VIX name and password", "CN=a", "pw", nullptr, false, false,
       "zaric_init: cannot use both VIX name and VIX password"},
      {"certificate file alone", nullptr, nullptr, "cert.p12", false, false,
       "zaric_init: certificate must be used with either VIX name or VIX password."},
      {"certificate buffer alone", nullptr, nullptr, nullptr, true, false,
       "zaric_init: certificate must be used with either VIX name or VIX password."},
      {"password alone", nullptr, "pw", nullptr, false, false,
       "zaric_init: VIX password must be used with either certificate file or certificate buffer"},
      {"nothing", nullptr, nullptr, nullptr, false, false, nullptr},
      {"VIX name alone", "CN=own,O=Zaric Test", nullptr, nullptr, false, false, nullptr},
      {"certificate file with VIX name", "CN=own", nullptr, "no-such.p12", false, false, nullptr},
  };
  for (const CredentialCase &c : cases) {
    SCOPED_TRACE(c.what);
    ZARIC_SET_ERRNO(kZaricErrNone);
    DebugCapture capture(true);
    ZaricEnv *env = InitWith(c);
    if (c.refusal != nullptr) {
      EXPECT_EQ(env, nullptr);
      EXPECT_TRUE(Has(capture.text(), c.refusal)) << capture.text();
      // The checks set no error code.
      EXPECT_EQ(zaric::sdk_errno(), kZaricErrNone);
      continue;
    }
    ASSERT_NE(env, nullptr) << capture.text();
    // The one identity sits where the default identity does, with its
    // context and policy.
    ASSERT_NE(env->vix_id_hash, nullptr);
    EXPECT_EQ(hash_count(env->vix_id_hash), 1);
    EXPECT_NE(zaric_env_vix_policy(env), nullptr);
    vix_env *venv = nullptr;
    EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env, env->default_ctx_id, &venv), 0);
    EXPECT_NE(venv, nullptr);
    zaric_env_destroy(env);
  }
}

// The identity's own start-up fails zaric_init before any method is set up:
// a name too long, a name that cannot be read from the certificate, a policy
// file name too long. Whatever was built is freed (the sanitizer build
// checks it).
TEST(OldrevInit, IdentityStartUpFailures) {
  const std::string long_name = "CN=" + std::string(253, 'a');
  const std::string long_policy(600, 'p');
  const unsigned char junk[] = {0x01, 0x02, 0x03, 0x04};
  struct Case {
    const char *what;
    const char *name;
    const char *password;
    const unsigned char *buf;
    int len;
    const char *policy;
    const char *message;
  };
  const Case cases[] = {
      {"name of 256 characters", long_name.c_str(), nullptr, nullptr, 0, nullptr,
       "zaric_init_vix: VIX name exceeds 256 characters"},
      {"unreadable certificate", nullptr, "pw", junk, static_cast<int>(sizeof junk), nullptr,
       "zaric_init_vix: failed to get vix name"},
      {"policy file name too long", nullptr, nullptr, nullptr, 0, long_policy.c_str(),
       "zaric_init_vix: VIX policy file name is too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DebugCapture capture(true);
    EXPECT_EQ(zaric_init(ZARIC_VIX_NAME, c.name, ZARIC_VIX_PWD, c.password, ZARIC_SSLCA_BUFFER,
                         c.buf, c.len, ZARIC_VIX_POLICY_FILE, c.policy, ZARIC_END_OF_LIST),
              nullptr);
    EXPECT_TRUE(Has(capture.text(), c.message)) << capture.text();
    EXPECT_TRUE(Has(capture.text(), "zaric_init: zaric_init_vix failed")) << capture.text();
  }
}

// The key holder's refusal names every parameter that came with it, on the
// line that follows.
TEST(OldrevInit, KeyHolderRefusalListsTheOthers) {
  DebugCapture capture(true);
  EXPECT_EQ(zaric_init(ZARIC_VIX_KEYHOLDER, FakeKeyholder(), ZARIC_VIX_PWD, "pw", ZARIC_SSLCA_FILE,
                       "c.p12", ZARIC_SSLCA_BUFFER, kCertBytes, static_cast<int>(sizeof kCertBytes),
                       ZARIC_END_OF_LIST),
            nullptr);
  EXPECT_TRUE(Has(capture.text(), "password, certificate file, certificate buffer"))
      << capture.text();
}

// The attributes the older revision does not have: 14 and 15.
TEST(OldrevInit, SeedAndDebugFileAttributesAreUnknown) {
  const unsigned char seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    DebugCapture capture(true);
    ZARIC_SET_ERRNO(kZaricErrNone);
    EXPECT_EQ(
        zaric_init(ZARIC_VIX_PRNG_SEED, seed, static_cast<int>(sizeof seed), ZARIC_END_OF_LIST),
        nullptr);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
    EXPECT_TRUE(Has(capture.text(), "BAD attr (14) in zaric_init")) << capture.text();
  }
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init(ZARIC_DEBUG_FILE, stderr, ZARIC_END_OF_LIST), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
}

// No stored random seed: the SDK directory never gets the seed file.
TEST(OldrevInit, NoSeedFileInTheSdkDirectory) {
  zaric_test::InChild([] {
    std::string dir = zaric_test::TempDir();
    setenv("ZARICDIR", dir.c_str(), 1);
    ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    struct stat st {};
    EXPECT_NE(stat((dir + "/zar_prng").c_str(), &st), 0);
    zaric_env_destroy(env);
  });
}

// On an outside event environment: a context given makes the identity (the
// host's context, its policy), a context callback stands in for it, and
// neither fails.
int OneContext(int, vix_env **out) {
  *out = nullptr;
  return -1;
}

TEST(OldrevInit, OutsideEventEnvironmentNeedsAContextOrACallback) {
  ktd_env *t_env = ktd_env_init();
  ASSERT_NE(t_env, nullptr);
  {
    DebugCapture capture(true);
    EXPECT_EQ(zaric_init(ZARIC_EVENT_ENV, t_env, ZARIC_END_OF_LIST), nullptr);
    EXPECT_TRUE(
        Has(capture.text(), "T_ENV was supplied without VIX handle or get VIX handle callback"))
        << capture.text();
  }
  ZaricEnv *with_callback =
      zaric_init(ZARIC_EVENT_ENV, t_env, ZARIC_MULTI_VIX, OneContext, ZARIC_END_OF_LIST);
  ASSERT_NE(with_callback, nullptr);
  EXPECT_EQ(with_callback->multi_vix, &OneContext);
  EXPECT_EQ(zaric_env_vix_policy(with_callback), nullptr);
  zaric_env_destroy(with_callback);

  // The host's context: that of an environment of its own.
  ZaricEnv *host = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(host, nullptr);
  vix_env *venv = nullptr;
  ASSERT_EQ(zaric_env_get_vix_handle_by_context_id(host, host->default_ctx_id, &venv), 0);
  ZaricEnv *guest = zaric_init(ZARIC_EVENT_ENV, t_env, ZARIC_VIX_ENV, venv, ZARIC_END_OF_LIST);
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(zaric_env_vix_policy(guest), zaric_env_vix_policy(host));
  zaric_env_destroy(guest);
  // The host's context outlives the guest.
  EXPECT_NE(zaric_env_vix_policy(host), nullptr);
  zaric_env_destroy(host);
  ktd_env_destroy(t_env);
}

// ---------------------------------------------------------------------------
// Entities

// A test protocol: client type 0x40, server type 0x41.
const ZaricEntityType kClientType = {
    0x40, "tcomm", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
int AcceptAll(ZaricSession *, ZaricDatagram *) {
  return 0;
}
const ZaricEntityType kServerType = {
    0x41,    "tcomm_srv", AcceptAll, nullptr, nullptr, nullptr,
    nullptr, nullptr,     nullptr,   nullptr, nullptr,
};

uint16_t NetPort(int port) {
  return htons(static_cast<uint16_t>(port));
}

class OldrevEntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override { zaric_test::DestroyEntitiesAndEnv(env_, entities_); }

  ZaricEntity *Keep(ZaricEntity *e) {
    if (e != nullptr) {
      entities_.push_back(e);
    }
    return e;
  }

  // A running server entity on a free loopback port.
  ZaricEntity *Server(int *out_port) {
    int port = zaric_test::FreeLoopbackPort();
    ZaricEntity *server =
        Keep(zaric_test::LoopbackServerEntity(env_, &kServerType, port));
    if (server == nullptr || zaric_start_server(server) != 0) {
      return nullptr;
    }
    *out_port = port;
    return server;
  }

  static ZaricComm *OnlyComm(ZaricEntity *entity) {
    if (hash_count(entity->comms) != 1) {
      return nullptr;
    }
    HashIter *it = hash_iter_create(entity->comms);
    auto *comm = static_cast<ZaricComm *>(hash_iter_value(it));
    free(it);
    return comm;
  }

  ManualClock clock_;
  ZaricEnv *env_ = nullptr;
  std::vector<ZaricEntity *> entities_;
};

// The buffer limit and the Nagle switch do not exist: both attributes are
// unknown (error 10)...
TEST_F(OldrevEntityTest, BufferSizeAndNagleAttributesAreUnknown) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init_entity(env_, &kClientType, ZARIC_CONN_BUF_SIZE, 4096, 0), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init_entity(env_, &kClientType, ZARIC_NO_NAGLE, 0), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
}

// ...and their configuration keys are not read.
TEST_F(OldrevEntityTest, ConfigKeysForBufferAndNagleAreNotRead) {
  ASSERT_EQ(zaric_info_set(env_->info, "tcomm", "conn_buf_size", "junk", nullptr), 0);
  ASSERT_EQ(zaric_info_set(env_->info, "tcomm", "no_nagle", "true", nullptr), 0);
  // A value the current revision refuses ("junk") is not even looked at.
  ZaricEntity *e = Keep(zaric_init_entity(env_, &kClientType, ZARIC_ENTITY_NAME, "tcomm", 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->conn_buf_size, 0x100000);
  EXPECT_EQ(e->no_nagle, 0);
}

// 999 (the current revision's local method) is a bad authentication type:
// zaric_get_auth_type says so, and an entity of that type cannot be made.
TEST_F(OldrevEntityTest, AuthType999IsBad) {
  ZaricEntity *plain = Keep(zaric_init_entity(env_, &kClientType, 0));
  ASSERT_NE(plain, nullptr);
  plain->auth_type = 999;
  {
    DebugCapture capture(true);
    zaric_get_auth_type(plain, 0);
    EXPECT_TRUE(Has(capture.text(), "zaric_get_auth_type: Bad auth_type 999")) << capture.text();
  }
  plain->auth_type = 18;
  {
    DebugCapture capture(true);
    EXPECT_EQ(zaric_get_auth_type(plain, 0), 18);
    EXPECT_FALSE(Has(capture.text(), "Bad auth_type")) << capture.text();
  }
  plain->auth_type = 0;
  DebugCapture capture(true);
  EXPECT_EQ(zaric_init_entity(env_, &kServerType, ZARIC_SERVER_AUTH_PORT,
                              static_cast<int>(NetPort(20000)), ZARIC_SERVER_AUTH_TYPE, 999, 0),
            nullptr);
  EXPECT_TRUE(Has(capture.text(), "zaric_init_entity_vix: unknown authentication method: 999"))
      << capture.text();
}

// "The server doesn't run" for a server that does not; nothing for stopping
// one that does.
TEST_F(OldrevEntityTest, StopServerMessages) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  {
    DebugCapture capture(true);
    EXPECT_EQ(zaric_stop_server(server), 0);
    EXPECT_FALSE(Has(capture.text(), "doesn't run")) << capture.text();
    EXPECT_FALSE(Has(capture.text(), "server stopped")) << capture.text();
  }
  DebugCapture capture(true);
  EXPECT_EQ(zaric_stop_server(server), 0);
  EXPECT_TRUE(Has(capture.text(), "The server doesn't run")) << capture.text();
}

// Entity rules go straight into the one policy; the tenth fails with the
// plain message and no error code, and they all leave with the entity.
TEST_F(OldrevEntityTest, EntityRulesGoIntoTheOnePolicy) {
  ZaricEntity *e = Keep(zaric_init_entity(env_, &kClientType, 0));
  ASSERT_NE(e, nullptr);
  for (int i = 0; i < ZARIC_ENTITY_MAX_RULES; ++i) {
    ASSERT_EQ(zaric_entity_add_vix_rule(e, "ANY", nullptr, nullptr, "ANY", "tcomm", "none", 0, 1),
              0)
        << i;
  }
  EXPECT_EQ(e->rule_count, ZARIC_ENTITY_MAX_RULES);
  ZARIC_SET_ERRNO(kZaricErrNone);
  DebugCapture capture(true);
  EXPECT_EQ(zaric_entity_add_vix_rule(e, "ANY", nullptr, nullptr, "ANY", "tcomm", "none", 0, 1),
            -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrNone);
  EXPECT_TRUE(Has(capture.text(), "zaric_entity_add_vix_rule: failed to add INBOUND rule"))
      << capture.text();
  // Each slot holds a rule of the policy: removing it a second time fails.
  PM_policy *policy = zaric_env_vix_policy(env_);
  ASSERT_NE(policy, nullptr);
  auto *first = reinterpret_cast<PM_rule *>(e->rules[0]);
  EXPECT_EQ(zaric_destroy_entity_vix(e), 0);
  EXPECT_EQ(e->rule_count, 0);
  EXPECT_NE(PM_policy_remove_rule(policy, first), PM_SUCCESS);
}

// ---------------------------------------------------------------------------
// Comms

// The server ends the last session of a passive comm: no idle state, no
// delayed destruction. The comm stays, and its connection too, long past
// the current revision's 117 s and 100 s.
TEST_F(OldrevEntityTest, SessionEndedLeavesNoIdleCommWaiting) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  RawPeer peer(env_->t_env);
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send(DgBytes(1, 7)));
  RawDg dg;
  ASSERT_TRUE(peer.NextOfType(5, &dg));
  ZaricComm *comm = OnlyComm(server);
  ASSERT_NE(comm, nullptr);
  ZaricSession *session = zaric::session_of(comm, 7);
  ASSERT_NE(session, nullptr);
  zaric_end_session(session);
  ASSERT_TRUE(peer.NextOfType(3, &dg));
  EXPECT_EQ(comm->state & ZARIC_COMM_IDLE, 0);

  DebugCapture capture(true);
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(ZARIC_COMM_IDLE_DESTROY_MS);
    EXPECT_FALSE(peer.Ended(30)) << "after " << (i + 1) << " periods";
  }
  EXPECT_EQ(OnlyComm(server), comm);
  EXPECT_EQ(comm->state & ZARIC_COMM_IDLE, 0);
  // The connection's silence was noticed, and only logged.
  EXPECT_TRUE(Has(capture.text(), "Timeout to conn_id=")) << capture.text();

  // A new session on the same connection is served by the same comm.
  ASSERT_TRUE(peer.Send(DgBytes(1, 9)));
  ASSERT_TRUE(peer.NextOfType(5, &dg));
  EXPECT_EQ(OnlyComm(server), comm);
  EXPECT_NE(zaric::session_of(comm, 9), nullptr);
}

// A client's comm whose last session ended is handed to the next session
// to the same peer: it has no idle state to keep it from that.
TEST_F(OldrevEntityTest, CommWithoutSessionsIsReused) {
  int port = 0;
  ZaricEntity *server = Server(&port);
  ASSERT_NE(server, nullptr);
  ZaricEntity *target =
      Keep(zaric_test::LoopbackServerEntity(env_, &kServerType, port));
  ZaricEntity *client = Keep(zaric_init_entity(env_, &kClientType, 0));
  ASSERT_NE(target, nullptr);
  ASSERT_NE(client, nullptr);
  ZaricSession *first = zaric_new_session_e(client, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(first, nullptr);
  ZaricComm *comm = first->comm;
  for (int i = 0; i < 2000 && OnlyComm(server) == nullptr; ++i) {
    zaric::T_event_run_once(env_->t_env, i < 20 ? 0 : 1);
  }
  ASSERT_NE(OnlyComm(server), nullptr);
  zaric_destroy_session(first, 0);
  EXPECT_EQ(comm->state & ZARIC_COMM_IDLE, 0);
  ZaricSession *second = zaric_new_session_e(client, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->comm, comm);
  EXPECT_EQ(hash_count(client->comms), 1);

  // A condemned comm is still passed over.
  zaric_destroy_session(second, 0);
  comm->state |= ZARIC_COMM_CONDEMNED;
  ZaricSession *third = zaric_new_session_e(client, target, ZARIC_COMM_TCP, 0);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->comm, comm);
}

}  // namespace
