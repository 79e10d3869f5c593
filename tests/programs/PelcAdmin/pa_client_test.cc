// PelcAdmin's add-on client without a daemon: the refusals that come before
// any session, and the final callback's one run per started command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/herror.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "sdk/zaric_env.h"

namespace {

using ::testing::HasSubstr;

// Records what the callback saw, so a test can check how many times it ran, with which status,
// whether a reply list came with it and the reply's value for "a".
struct Calls {
  int count = 0;
  int status = 0;
  bool had_tokens = false;
  std::string values;
};

// Callback with the add-on's signature. |value| is the Calls given as callback_value. The value of
// "a" is kept only when a list came, the lookup returned 0 and the value is non-null. It returns
// 0, which is the result the destroy test expects to see logged.
int Record(assert_t *tokens, int status, void *value) {
  auto *calls = static_cast<Calls *>(value);
  ++calls->count;
  calls->status = status;
  calls->had_tokens = tokens != nullptr;
  const char *v = nullptr;
  if (tokens != nullptr && assert_t_get_value(tokens, "a", &v) == 0 && v != nullptr) {
    calls->values = v;
  }
  return 0;
}

// Each case gets a zaric environment published through pa_zaric_env and a token list that holds
// only "name", so it has no fingerprint. Lines of topic "PA" up to sub-level 3 go into log_ for
// matching.
class PelcAdminClient : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = zaric_init(ZARIC_VIX_NAME, "cn=pa_qvd_client", ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
    pa_zaric_env = env_;
    tokens_ = assert_t_create();
    assert_t_add(tokens_, "name", "x");
    herror_set_topic("PA", 3);
    herror_set_output_func(&PelcAdminClient::Take, this);
  }
  // The output hook is removed first so no line reaches a fixture being torn down. pa_zaric_env is
  // cleared before env_ is destroyed, so the global never names a freed environment.
  void TearDown() override {
    herror_set_output_func(nullptr, nullptr);
    zaric::herror_reset_topics();
    assert_t_destroy(tokens_);
    pa_zaric_env = nullptr;
    zaric_env_destroy(env_);
  }
  // Output hook: appends each line to log_ of the fixture passed as |self|, and returns 0.
  static int Take(const char *line, void *self) {
    static_cast<PelcAdminClient *>(self)->log_ += line;
    return 0;
  }

  ZaricEnv *env_ = nullptr;
  assert_t *tokens_ = nullptr;
  std::string log_;
};

// Every refusal before the session exists returns its code, makes no
// callback and leaves nothing behind (checked under LSan).
TEST_F(PelcAdminClient, RefusalsBeforeTheSession) {
  // A copy of the base list plus a fingerprint token, for rows that must get past the fingerprint
  // check. It is destroyed after the loop.
  assert_t *with_fp = assert_t_duplicate(tokens_);
  assert_t_add(with_fp, "fingerprint", "TIDE ITCH SLOW REIN RULE MOT");
  struct Row {
    const char *name;
    const char *admin;
    const char *host;
    const char *fp_switch;
    const assert_t *tokens;
    bool callback;
    bool env;
    int rc;
    const char *message;
  };
  // Without a fingerprint token, only the exact switch "-no_fingerprint" gets past the fingerprint
  // check. The "-other" row shows any other switch is refused with -3.
  const Row rows[] = {
      {"no token list", "a", "127.0.0.1", nullptr, nullptr, true, true, -15, "Parameters error"},
      {"no callback", "a", "127.0.0.1", nullptr, with_fp, false, true, -15, "Parameters error"},
      {"no name", nullptr, "127.0.0.1", nullptr, with_fp, true, true, -3, "Missing parameters"},
      {"no environment", "a", "127.0.0.1", nullptr, with_fp, true, false, -15, "Missing env"},
      {"no fingerprint and no switch", "a", "127.0.0.1", nullptr, tokens_, true, true, -3,
       "Missing fingerprint token"},
      {"a switch other than -no_fingerprint", "a", "127.0.0.1", "-other", tokens_, true, true, -3,
       "Missing fingerprint token"},
      {"host not in the hosts table", "a", "no-such-host.invalid", "-no_fingerprint", tokens_,
       true, true, -12, "Unable to resolve management IP address or Host name"},
      {"all-ones address", "a", "255.255.255.255", nullptr, with_fp, true, true, -12,
       "Unable to resolve management IP address or Host name"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    Calls calls;
    // The "no environment" row needs the global cleared; it is set back after the loop.
    pa_zaric_env = row.env ? env_ : nullptr;
    EXPECT_EQ(pa_qvd_client_exe_command("addapp", row.admin, "secret", row.host, row.fp_switch,
                                        row.tokens, row.callback ? Record : nullptr, &calls),
              row.rc);
    EXPECT_THAT(log_, HasSubstr(std::string("pa_qvd_client_exe_command: ") + row.message));
    EXPECT_EQ(calls.count, 0);
    // The password "secret" must never reach the log, whatever the refusal.
    EXPECT_THAT(log_, ::testing::Not(HasSubstr("secret")));
  }
  // Restores the global so TearDown finds it naming env_ again.
  pa_zaric_env = env_;
  assert_t_destroy(with_fp);
}

// A command that cannot start reaches its callback at once, with no tokens.
TEST_F(PelcAdminClient, FailedStartGoesToTheCallback) {
  Calls calls;
  // Zero-initialised: no fingerprint switch, and the list has no fingerprint token. The start is
  // therefore refused with -3 ("Missing fingerprint token"), and init_pa_qvd_client passes that
  // status to the callback with a null list.
  PaCommand cmd{};
  cmd.command = const_cast<char *>("addapp");
  cmd.name = const_cast<char *>("a");
  cmd.password = const_cast<char *>("p");
  cmd.host = const_cast<char *>("127.0.0.1");
  cmd.tokens = tokens_;
  cmd.callback = Record;
  cmd.callback_value = &calls;
  init_pa_qvd_client(&cmd);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.status, -3);
  EXPECT_FALSE(calls.had_tokens);
  EXPECT_THAT(log_, HasSubstr("init_pa_qvd_client: pa_qvd_client_exe_command returned -3"));
}

// The end of a command: the callback runs once with the reply and the
// status, then the record goes with everything it owns.
TEST_F(PelcAdminClient, DestroyRunsTheCallbackOnce) {
  Calls calls;
  // The record and its strings come from calloc/strdup, and the lists come from assert_t.
  // destroy_qvd_pa_client releases the record and what it holds, so the test frees nothing itself.
  // Fields left unset stay zero.
  auto *client = static_cast<PaClient *>(calloc(1, sizeof(PaClient)));
  client->command = strdup("addapp");
  client->password = strdup("secret");
  client->tokens = assert_t_duplicate(tokens_);
  client->reply_tokens = assert_t_create();
  assert_t_add(client->reply_tokens, "a", "one");
  // A non-zero status, so the test can tell the status handed to the callback from a default.
  client->status = -8;
  client->callback = Record;
  client->callback_value = &calls;
  destroy_qvd_pa_client(client);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.status, -8);
  EXPECT_EQ(calls.values, "one");
  EXPECT_THAT(log_, HasSubstr("destroy_qvd_pa_client: QVD client callback returned 0"));
  log_.clear();
  // A null record only logs "Missing opaque"; there is nothing to call back.
  destroy_qvd_pa_client(nullptr);
  EXPECT_THAT(log_, HasSubstr("destroy_qvd_pa_client: Missing opaque"));
}

// Handlers given null arguments: the datagram handler returns -1 and the pong handler logs a
// parameters error. The init handler returns 0.
TEST_F(PelcAdminClient, HandlersWithoutASession) {
  EXPECT_EQ(pa_qvd_client_dg_handler(nullptr, nullptr, 1), -1);
  EXPECT_THAT(log_, HasSubstr("pa_qvd_client_dg_handler: Parameters error"));
  log_.clear();
  qvd_client_pong_handler(nullptr, 0, nullptr, 0, 0, nullptr);
  EXPECT_THAT(log_, HasSubstr("qvd_client_pong_handler_pong_handler: Parameters error"));
  EXPECT_EQ(pa_qvd_client_init_handler(nullptr), 0);
}

}  // namespace
