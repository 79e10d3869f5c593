// PelcAdmin: sends one administration command to the management daemon and
// exits with the daemon's status, or with a code of its own table (see
// programs/PelcAdmin/pa.h). The process keeps the low 8 bits of the status
// (pa_exit_status).
#include <cstdio>
#include <cstdlib>

#include "platform/net/sk.h"
#include "programs/PelcAdmin/murlog.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "sdk/zaric_env.h"

namespace {

// Release frees what main made before the loop (NULLs are passed over).
void Release(ZaricEnv *env, PaCommand *parsed) {
  pa_command_free(parsed);
  zaric_env_destroy(env);
  pa_zaric_env = nullptr;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "PelcAdmin";
  KtWinsockInit();
  MurInit(envp);

  ZaricEnv *env = zaric_init(ZARIC_VIX_NAME, "cn=pa_qvd_client", ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "%s: Unable to init ZARIC env\n", program);
    return pa_exit_status(PA_INIT_ERROR);
  }
  PaCommand parsed{};
  parsed.tokens = assert_t_create();
  if (parsed.tokens == nullptr) {
    fprintf(stderr, "%s: Unable to create PA assertion\n", program);
    Release(env, &parsed);
    return pa_exit_status(PA_GENERAL_ERROR);
  }

  int rc = parse_command_line(argc, argv, &parsed.command, &parsed.name, &parsed.password,
                              &parsed.host, &parsed, parsed.tokens);
  if (rc != 0) {
    pa_verbose_print("\nError while parsing command line\n");
    PA_LOG("%s: Error while parsing command line", program);
    pa_usage();
    Release(env, &parsed);
    return pa_exit_status(rc);
  }
  pa_verbose_print("\nValidating command line data\n");
  rc = check_command_data(parsed.command, parsed.name, parsed.password, parsed.host,
                          parsed.tokens);
  if (rc != 0) {
    pa_verbose_print("\nIllegal command data\n");
    PA_LOG("%s: Illegal command data", program);
    pa_usage();
    Release(env, &parsed);
    return pa_exit_status(rc);
  }

  auto *cmd = static_cast<PaCommand *>(calloc(1, sizeof(PaCommand)));
  if (cmd == nullptr) {
    PA_LOG("%s: malloc failed", program);
    Release(env, &parsed);
    return pa_exit_status(PA_GENERAL_ERROR);
  }
  *cmd = parsed;  // the strings and the list move to the record
  parsed = PaCommand{};
  cmd->callback = pa_reply_callback;
  cmd->callback_value = cmd;
  cmd->status = PA_SUCCESS;
  if (cmd->fingerprint_switch != nullptr) {
    // Without the fingerprint check nothing tells this server from another
    // one on the address, and the password goes to whichever answers.
    fprintf(stderr,
            "%s: warning: -no_fingerprint: the management server is not verified; the password "
            "goes to whichever server answers\n",
            program);
  }
  pa_zaric_env = env;
  zaric_schedule(env, 0, init_pa_qvd_client, cmd);
  zaric_mainloop(env);

  int status = cmd->status;
  Release(env, cmd);
  free(cmd);
  KtWinsockCleanup();
  pa_verbose_print("\nPelcing Administrator client exiting with status %d\n", status);
  return pa_exit_status(status);
}
