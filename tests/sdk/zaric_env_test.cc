// The SDK environment: zaric_init's attributes and completion steps, the
// seed and multithread set-up, identities and context decisions, and the
// event-loop wrappers.
#include "sdk/zaric_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "asn1/runtime/asn_any.h"
#include "crypto/ktrand.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/set/ktset.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/vix_interface.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::InChild;

// The environment's own identity (the default context identifier's).
vix_id *OwnIdentity(ZaricEnv *env) {
  // With ZARIC_MULTI_VIX alone there is no identity table at all, so this returns nullptr instead
  // of looking up in a null table.
  if (env->vix_id_hash == nullptr) {
    return nullptr;
  }
  // Identities are keyed by the hashed context identifier, so this finds the one whose ctx_id
  // equals default_ctx_id, as EmptyListSeedsAndMakesOneIdentity checks.
  return static_cast<vix_id *>(
      hash_lookup(env->vix_id_hash, zaric::hash_word(env->default_ctx_id)));
}

// Points ZARICDIR at a fresh directory and returns it: seeding is
// process-wide, so each child that looks at the seed file gets its own.
std::string FreshZaricDir() {
  std::string dir = zaric_test::TempDir();
  // Overwrite is 1 so any ZARICDIR already set is replaced; zaric_init then finds its SDK
  // directory, and the zar_prng seed file, here.
  setenv("ZARICDIR", dir.c_str(), 1);
  return dir;
}

TEST(ZaricVersion, Constants) {
  // Each output is optional: the call is made once with all of them null before the values
  // themselves are pinned.
  zaric_get_sdk_version(nullptr, nullptr, nullptr, nullptr, nullptr);
  int version = 0;
  int patch = 0;
  int build = 0;
  const char *product = nullptr;
  const char *text = nullptr;
  zaric_get_sdk_version(&version, &patch, &build, &product, &text);
  EXPECT_EQ(version, 6000);
  EXPECT_EQ(patch, 1);
  EXPECT_EQ(build, 591000010);
  EXPECT_STREQ(product, "Zaric SDK 6.0");
  EXPECT_STREQ(text, "Zaric SDK 6.0 patch=1 build=591000010 6.0");
}

TEST(ZaricProcessInit, RegistersTheModulesAndTheRandomMethodOnce) {
  InChild([] {
    ktAsnAny any;
    any.SelectByOid(ktAsnOid(1, 2, 840, 113549, 1, 7, 1));  // PKCS#7 data
    // Before process_init the PKCS#7 data OID has no registered entry, and RAND_bytes does not go
    // through the ktrand method, so its draw count stays unchanged.
    EXPECT_EQ(any.Entry(), nullptr);
    unsigned char bytes[16];
    uint64_t draws = zaric::ktrand_method_draws();
    ASSERT_EQ(RAND_bytes(bytes, sizeof(bytes)), 1);
    EXPECT_EQ(zaric::ktrand_method_draws(), draws);

    // Called twice to show a repeat is harmless; afterwards the OID has an entry and RAND_bytes
    // draws through the ktrand method, raising the count.
    zaric::process_init();
    zaric::process_init();
    any.SelectByOid(ktAsnOid(1, 2, 840, 113549, 1, 7, 1));
    EXPECT_NE(any.Entry(), nullptr);
    ASSERT_EQ(RAND_bytes(bytes, sizeof(bytes)), 1);
    EXPECT_GT(zaric::ktrand_method_draws(), draws);
  });
}

TEST(ZaricInit, EmptyListSeedsAndMakesOneIdentity) {
  InChild([] {
    std::string dir = FreshZaricDir();
    ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    EXPECT_NE(env->info, nullptr);
    EXPECT_NE(env->t_env, nullptr);
    EXPECT_EQ(env->external_t_env, 0);
    ASSERT_NE(env->zaric_dir, nullptr);
    EXPECT_EQ(std::string(env->zaric_dir), dir);
    ASSERT_NE(env->vix_id_hash, nullptr);
    // Exactly one identity, the own one, keyed by default_ctx_id.
    EXPECT_EQ(hash_count(env->vix_id_hash), 1);
    vix_id *id = OwnIdentity(env);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->ctx_id, env->default_ctx_id);

    // The seed file: private to the user, marked initialised.
    std::string path = dir + "/zar_prng";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 0777 mask drops the file-type bits from st_mode, leaving only owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The seed file is KtSet text, and seeding leaves its "initialized" key at "1".
    KtSet *seed = ktset_read_file(f);
    fclose(f);
    ASSERT_NE(seed, nullptr);
    EXPECT_STREQ(ktobj_get(seed, "initialized"), "1");
    ktobj_free(seed);
    zaric_env_destroy(env);
  });
}

TEST(ZaricInit, MultiVixAloneIsNotSeededAndHasNoIdentity) {
  InChild([] {
    std::string dir = FreshZaricDir();
    // The lambda captures nothing, so it converts to the plain function pointer ZaricMultiVixFunc
    // needs.
    auto lookup = [](int, vix_env **out) {
      *out = nullptr;
      return 0;
    };
    ZaricMultiVixFunc func = lookup;
    ZaricEnv *env = zaric_init(ZARIC_MULTI_VIX, func, ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->vix_id_hash, nullptr);
    EXPECT_EQ(env->multi_vix, func);
    struct stat st {};
    // With only a multi-VIX lookup no seeding happens, so stat fails because zar_prng was never
    // written into the fresh directory.
    EXPECT_NE(stat((dir + "/zar_prng").c_str(), &st), 0);
    zaric_env_destroy(env);

    // With a given context as well it is refused.
    EXPECT_EQ(zaric_init(ZARIC_MULTI_VIX, func, ZARIC_VIX_ENV, reinterpret_cast<vix_env *>(&st),
                         ZARIC_END_OF_LIST),
              nullptr);
  });
}

TEST(ZaricInit, MultithreadSetUpIsSharedByEnvironments) {
  InChild([] {
    FreshZaricDir();
    // The multithread set-up stays active while any environment asking for it remains: it turns on
    // with the first and off only when the last of the three is destroyed, whatever the order.
    EXPECT_FALSE(zaric::qvcrypto_mt_active());
    ZaricEnv *first = zaric_init(ZARIC_MT, ZARIC_END_OF_LIST);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mt, 1);
    EXPECT_TRUE(zaric::qvcrypto_mt_active());
    ZaricEnv *second = zaric_init(ZARIC_MT, ZARIC_END_OF_LIST);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->mt, 1);
    // The configuration key asks for it too.
    char prog[] = "prog", v[] = "-v", key[] = "zaric_mt", value[] = "true";
    char *argv[] = {prog, v, key, value, nullptr};
    int argc = 4;
    ZaricEnv *third = zaric_init(ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_END_OF_LIST);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->mt, 1);
    // The three -v words are consumed from argv, leaving only the program name, so argc drops from
    // 4 to 1.
    EXPECT_EQ(argc, 1);
    // The set lives until the last multithreaded environment goes.
    zaric_env_destroy(first);
    EXPECT_TRUE(zaric::qvcrypto_mt_active());
    zaric_env_destroy(third);
    EXPECT_TRUE(zaric::qvcrypto_mt_active());
    zaric_env_destroy(second);
    EXPECT_FALSE(zaric::qvcrypto_mt_active());
  });
}

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { zaric_env_destroy(env_); }
  ZaricEnv *env_ = nullptr;
};

TEST_F(EnvTest, BadAttributeIsError10) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  // 12 is not an attribute zaric_init accepts, so it fails with error 10, kZaricErrBadAttribute.
  EXPECT_EQ(zaric_init(12, ZARIC_END_OF_LIST), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
}

TEST_F(EnvTest, RepeatedAttributesKeepTheFirstAndKeysOverride) {
  char prog[] = "prog", v[] = "-v", key[] = "zaric_vix_name", value[] = "CN=from_key";
  char *argv[] = {prog, v, key, value, nullptr};
  int argc = 4;
  // The identity reads the policy file that wins, from the SDK directory.
  const char *dir = getenv("ZARICDIR");
  ASSERT_NE(dir, nullptr);
  FILE *policy = fopen((std::string(dir) + "/policy.first").c_str(), "wb");
  ASSERT_NE(policy, nullptr);
  // The policy file has to exist in ZARICDIR; a format header alone is enough for the identity to
  // read it.
  fputs("#!Format 2.0\n", policy);
  fclose(policy);
  // For each of these attributes the first occurrence is kept; a NULL policy file does not count
  // as one, so "policy.first" wins over "policy.second".
  env_ = zaric_init(ZARIC_VIX_NAME, "CN=first", ZARIC_VIX_NAME, "CN=second",
                    ZARIC_SHARED_LOCAL_PATH, "/first", ZARIC_SHARED_LOCAL_PATH, "/second",
                    ZARIC_VIX_POLICY_FILE, nullptr, ZARIC_VIX_POLICY_FILE, "policy.first",
                    ZARIC_VIX_POLICY_FILE, "policy.second", ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  EXPECT_STREQ(OwnIdentity(env_)->vix_name, "CN=first");
  EXPECT_STREQ(env_->shared_local_path, "/first");
  EXPECT_STREQ(env_->policy_file, "policy.first");
  zaric_env_destroy(env_);

  // A zaric_vix_name key from -v overrides the ZARIC_VIX_NAME attribute.
  env_ = zaric_init(ZARIC_VIX_NAME, "CN=first", ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  EXPECT_STREQ(OwnIdentity(env_)->vix_name, "CN=from_key");
}

TEST_F(EnvTest, IdentityFailuresFailTheEnvironment) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  // a VIX name with a password is a combination that cannot work
  EXPECT_EQ(zaric_init(ZARIC_VIX_NAME, "CN=a", ZARIC_VIX_PWD, "pw", ZARIC_END_OF_LIST), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrVixInit);
  // A NULL seed with length 0 is refused, and so is a configuration file that cannot be opened.
  EXPECT_EQ(zaric_init(ZARIC_VIX_PRNG_SEED, nullptr, 0, ZARIC_END_OF_LIST), nullptr);
  EXPECT_EQ(zaric_init(ZARIC_CONFIG_FILE, "missing.conf", ZARIC_END_OF_LIST), nullptr);
}

TEST_F(EnvTest, SeedIsCopied) {
  unsigned char seed[32];
  memset(seed, 0x5a, sizeof(seed));
  // The first seed attribute, 32 bytes, is kept over the later 4-byte one, and it is copied:
  // prng_seed points elsewhere yet holds the same bytes.
  env_ = zaric_init(ZARIC_VIX_PRNG_SEED, seed, static_cast<int>(sizeof(seed)), ZARIC_VIX_PRNG_SEED,
                    seed, 4, ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  ASSERT_NE(env_->prng_seed, nullptr);
  EXPECT_NE(env_->prng_seed, seed);
  EXPECT_EQ(env_->prng_seed_len, 32);
  EXPECT_EQ(memcmp(env_->prng_seed, seed, sizeof(seed)), 0);
}

// A ZARIC_MULTI_VIX lookup that finds no context for any identity: an
// environment on an event environment it was given needs one.
int NoVixContext(int, vix_env **out) {
  *out = nullptr;
  return 0;
}

TEST_F(EnvTest, DefaultEventEnvironmentIsShared) {
  env_ = zaric_init(ZARIC_EVENT_ENV, nullptr, ZARIC_MULTI_VIX, NoVixContext, ZARIC_END_OF_LIST);
  ZaricEnv *other =
      zaric_init(ZARIC_EVENT_ENV, nullptr, ZARIC_MULTI_VIX, NoVixContext, ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  ASSERT_NE(other, nullptr);
  // Both environments land on the same event environment and mark it as external.
  EXPECT_EQ(env_->t_env, other->t_env);
  EXPECT_EQ(env_->external_t_env, 1);
  // With an outside event environment the SDK directory waits for its
  // first use.
  EXPECT_EQ(env_->zaric_dir, nullptr);
  // Destroying one environment must leave the shared event environment running for env_, as the
  // mainloop call below shows.
  zaric_env_destroy(other);

  // The loop still runs for the remaining environment.
  static int calls;
  calls = 0;
  zaric_schedule(
      env_, 0, [](void *) { ++calls; }, nullptr);
  // The zero-delay timer runs exactly once, and zaric_mainloop returns 0 afterwards.
  EXPECT_EQ(zaric_mainloop(env_), 0);
  EXPECT_EQ(calls, 1);
}

// ZARIC_EVENT_ENV NULL is the platform's default event environment, so
// zaric_mainloop runs the timers that other parts of the process schedule
// with T_event_schedule_default; on an event environment of the SDK's own
// those would never run.
TEST_F(EnvTest, NullEventEnvironmentIsThePlatformDefault) {
  // The manual clock lets the test move time forward, so the 1000 timer becomes due without
  // waiting.
  zaric_test::ManualClock clock;
  env_ = zaric_init(ZARIC_EVENT_ENV, nullptr, ZARIC_MULTI_VIX, NoVixContext, ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  ktd_env *platform = zaric::ktd_env_hold_default();
  EXPECT_EQ(env_->t_env, platform);
  // The held default is released here; env_ keeps working on it below.
  ktd_env_destroy(platform);

  static int calls;
  calls = 0;
  T_event_schedule_default(
      1000, [](void *) { ++calls; }, nullptr);
  // Advancing by exactly the delay makes the timer due on the first loop pass.
  clock.Advance(1000);
  EXPECT_EQ(zaric_mainloop(env_), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(EnvTest, NextIdSkipsZero) {
  env_ = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  // Starting at 0xFFFFFFFE the next id is 0xFFFFFFFF, then the counter wraps; 0 is skipped, giving
  // 1 and 2, so an id is never zero, as entities expect.
  env_->id_counter = 0xFFFFFFFEu;
  EXPECT_EQ(zaric_env_next_id(env_), 0xFFFFFFFFu);
  EXPECT_EQ(zaric_env_next_id(env_), 1u);
  EXPECT_EQ(zaric_env_next_id(env_), 2u);
}

TEST_F(EnvTest, LoopWrappers) {
  env_ = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  static int calls;
  calls = 0;
  // The timer adds the int its argument points to, so calls shows which timers ran: 1 means only
  // the zero-delay one.
  ZaricTimerFunc count = [](void *arg) { calls += *static_cast<int *>(arg); };
  int one = 1;
  int hundred = 100;
  zaric_schedule(env_, 0, count, &one);
  zaric_schedule(env_, 5, count, &hundred);
  // The 5 timer is found by function and argument and removed, so the 100 is never added.
  zaric_deschedule(env_, count, &hundred);
  EXPECT_EQ(zaric_mainloop(env_), 0);
  EXPECT_EQ(calls, 1);

  ZARIC_SET_ERRNO(kZaricErrNone);
  // 4 is refused as an event kind, and so is 0 for deletion, both with kZaricErrBadAttribute.
  EXPECT_EQ(zaric_set_socket_event(env_, 4, 0, nullptr, nullptr), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_del_socket_event(env_, 0, 0), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadAttribute);
  // With a null environment the int calls return -1, and schedule and deschedule simply return.
  EXPECT_EQ(zaric_mainloop(nullptr), -1);
  EXPECT_EQ(zaric_set_socket_event(nullptr, 1, 0, nullptr, nullptr), -1);
  EXPECT_EQ(zaric_del_socket_event(nullptr, 1, 0), -1);
  zaric_schedule(nullptr, 0, count, &one);
  zaric_deschedule(nullptr, count, &one);
}

TEST_F(EnvTest, VixHandleLookup) {
  env_ = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  vix_env *venv = reinterpret_cast<vix_env *>(&venv);
  ZARIC_SET_ERRNO(kZaricErrNone);
  // A null environment fails with kZaricErrBadArgument; a null output pointer fails as well.
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(nullptr, 0, &venv), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env_, 0, nullptr), -1);
  // The own identity's context.
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env_, env_->default_ctx_id, &venv), 0);
  ASSERT_NE(OwnIdentity(env_), nullptr);
  EXPECT_NE(venv, nullptr);
  EXPECT_EQ(venv, OwnIdentity(env_)->venv);
  // Only default_ctx_id has an identity, so the next number finds nothing.
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env_, env_->default_ctx_id + 1, &venv), -1);

  ZaricEntity entity{};
  // The entity form reaches the table through entity.env: a zero-filled entity has none and fails,
  // with env_ set it finds the own identity, and a null entity fails.
  EXPECT_EQ(zaric_get_vix_handle_by_context_id(0, &venv, &entity), -1);
  entity.env = env_;
  EXPECT_EQ(zaric_get_vix_handle_by_context_id(env_->default_ctx_id, &venv, &entity), 0);
  EXPECT_EQ(zaric_get_vix_handle_by_context_id(0, &venv, nullptr), -1);

  // The application's lookup answers for a multi-VIX environment.
  static vix_env *const kGiven = reinterpret_cast<vix_env *>(0x1000);
  // When multi_vix is set it answers instead of the identity table, and its return value decides:
  // 7 succeeds with kGiven, 8 gives -1 even though out was written.
  env_->multi_vix = [](int ctx_id, vix_env **out) {
    *out = kGiven;
    return ctx_id == 7 ? 0 : -1;
  };
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env_, 7, &venv), 0);
  EXPECT_EQ(venv, kGiven);
  EXPECT_EQ(zaric_env_get_vix_handle_by_context_id(env_, 8, &venv), -1);
  env_->multi_vix = nullptr;
}

TEST(ZaricConnInfo, NamesAreCopiesAndNullClears) {
  ZaricConnInfo *info = zaric_conn_info_create();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->client_vix_name, nullptr);
  char name[] = "CN=c";
  EXPECT_EQ(zaric_conn_info_set_fd(info, 9), 0);
  EXPECT_EQ(zaric_conn_info_set_client_vix_name(info, name), 0);
  EXPECT_EQ(zaric_conn_info_set_server_vix_name(info, "CN=s"), 0);
  // Changing the caller's buffer afterwards leaves the stored name intact, so the setter keeps its
  // own copy.
  name[0] = 'X';
  EXPECT_EQ(info->fd, 9);
  EXPECT_STREQ(info->client_vix_name, "CN=c");
  EXPECT_STREQ(info->server_vix_name, "CN=s");
  // A null name clears the field instead of failing.
  EXPECT_EQ(zaric_conn_info_set_server_vix_name(info, nullptr), 0);
  EXPECT_EQ(info->server_vix_name, nullptr);
  zaric_conn_info_destroy(info);

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_conn_info_set_fd(nullptr, 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_conn_info_set_client_vix_name(nullptr, "x"), -1);
  EXPECT_EQ(zaric_conn_info_set_server_vix_name(nullptr, "x"), -1);
  ZARIC_SET_ERRNO(kZaricErrNone);
  // Destroying null is harmless but still reports kZaricErrBadArgument.
  zaric_conn_info_destroy(nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

TEST_F(EnvTest, ContextDecision) {
  env_ = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env_, nullptr);
  // A default of 4 makes the fallback choice visible in ctx.
  env_->default_ctx_id = 4;
  ZaricEntity entity{};
  entity.env = env_;
  char client[] = "CN=client,O=zaric";
  char server[] = "CN=server";
  // Fields in order: fd 11, client name, server name, and the entity whose env and handler the
  // decision uses.
  VixConnInfo info{11, client, server, &entity};
  int ctx = -5;

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(nullptr, &ctx), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  VixConnInfo no_entity{11, client, server, nullptr};
  // Without an entity there is no environment to decide from, reported as
  // kZaricErrMultipleVixIdentity.
  EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(&no_entity, &ctx), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrMultipleVixIdentity);

  // Without a handler: the own identity has no name, so none matches the
  // client's, and the default is taken.
  EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(&info, &ctx), 0);
  EXPECT_EQ(ctx, 4);
  // A client without a name takes the default as well: an older client
  // sends none and is handed the empty name.
  char empty[] = "";
  for (char *name : {static_cast<char *>(nullptr), empty}) {
    SCOPED_TRACE(name == nullptr ? "NULL" : "empty");
    VixConnInfo nameless{11, name, nullptr, &entity};
    ctx = -5;
    EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(&nameless, &ctx), 0);
    EXPECT_EQ(ctx, 4);
  }

  // With a handler: it sees a copy of the connection's information.
  static std::string seen;
  entity.ctx_decision_handler = [](ZaricConnInfo *conn, int *out) {
    // The handler gets the fd and both names from the VixConnInfo, and its output, 42, becomes the
    // chosen context.
    seen = std::to_string(conn->fd) + " " + conn->client_vix_name + " " + conn->server_vix_name;
    *out = 42;
    return 0;
  };
  EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(&info, &ctx), 0);
  EXPECT_EQ(ctx, 42);
  EXPECT_EQ(seen, "11 CN=client,O=zaric CN=server");
  // Any nonzero return from the handler makes the decision fail with -1.
  entity.ctx_decision_handler = [](ZaricConnInfo *, int *) { return 1; };
  EXPECT_EQ(zaric_vix_get_ctx_id_by_conn_decision_func(&info, &ctx), -1);
}

}  // namespace
