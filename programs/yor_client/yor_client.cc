// yor_client: sends files through a content-inspection server, one session
// per file, writes what comes back into output files, reports the server's
// opinion and checks it against a comparison of input and output.
//
//   yor_client [-v] from_file to_file
//   yor_client [-v] from_file1 [from_file2 ...] directory
//
// The server is the entity "yor_server" of "yor.conf" (in the SDK
// directory): "yor_server ip A" and "yor_server port P". Everything is
// printed on stderr. Exit status: 0 after the last session has ended (and
// its END has gone to the server), and after a failed set-up; 1 for a
// refused command line; 2 when a file or a session fails during the run.
#include <cstdio>
#include <cstdlib>

#include "platform/loop/event.h"
#include "programs/yor_client/yor_client_args.h"
#include "programs/yor_client/yor_client_files.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

namespace {

template <typename F>
ZaricHookFunc Hook(F *handler) {
  return reinterpret_cast<ZaricHookFunc>(handler);
}

// How long the program waits for its last datagrams to leave: an END waits
// behind whatever the connection still holds, and a server that has taken
// none of that for this long is not reading.
constexpr double kSendLimitMs = 5000;

// SendWhatIsQueued runs the loop until |client|'s comms have handed all
// they hold to the system (the END of each session that ended), nothing is
// left to run, or kSendLimitMs have passed.
void SendWhatIsQueued(ZaricEnv *env, ZaricEntity *client) {
  const double deadline = zaric::T_event_now() + kSendLimitMs;
  while (zaric_entity_pending_output(client) > 0) {
    const double left = deadline - zaric::T_event_now();
    if (left <= 0 || zaric::T_event_run_once(env->t_env, static_cast<int>(left) + 1) <= 0) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = argc > 0 ? argv[0] : "yor_client";
  // The mode and every refusal are decided before anything is created, so a
  // refused command line leaves all files as they were.
  zaric::YorClientPlan plan;
  if (int status = zaric::yor_client_plan(&plan, stderr, argc, argv); status != 0) {
    return status;
  }
  zaric::yor_client_globals.verbose = plan.verbose;

  ZaricEnv *env = zaric_init(ZARIC_CONFIG_FILE, "yor.conf", ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "%s: Unable to init ZARIC Env, exiting\n", program);
    return 0;
  }
  ZaricEntity *client = zaric_init_entity(
      env, yor_client_entity_type, ZARIC_ENTITY_NAME, "my_client", ZARIC_SESSION_CREATOR_HANDLER,
      Hook(zaric::yor_client_session_start), ZARIC_SESSION_DELETOR_HANDLER,
      Hook(zaric::yor_client_session_end), ZARIC_SIGNALS_HANDLER, Hook(zaric::yor_client_signals),
      YOR_DEST_DATA_HANDLER, Hook(zaric::yor_client_dest_data), YOR_SOURCE_DATA_HANDLER,
      Hook(zaric::yor_client_source_data), YOR_REPLY_HANDLER, Hook(zaric::yor_client_reply),
      ZARIC_SINGLE_SESSION_COMM, 0);
  if (client == nullptr) {
    fprintf(stderr, "%s: Unable to init Client Entity, exiting\n", program);
    zaric_env_destroy(env);
    return 0;
  }
  ZaricEntity *server =
      zaric_init_entity(env, yor_server_entity_type, ZARIC_ENTITY_NAME, "yor_server", 0);
  if (server == nullptr) {
    fprintf(stderr, "%s: Unable to init Server Entity, exiting\n", program);
    zaric_destroy_entity(client);
    zaric_env_destroy(env);
    return 0;
  }

  // Counted before the first start: a session that ends counts down.
  zaric::yor_client_globals.running = static_cast<int>(plan.jobs.size());
  for (const zaric::YorClientJob &job : plan.jobs) {
    zaric::yor_client_file_start(client, server, job.input, job.output);
  }

  // The session-end handler of the last session stops the loop.
  zaric_mainloop(env);
  SendWhatIsQueued(env, client);
  zaric_destroy_entity(client);
  zaric_destroy_entity(server);
  // Destroying the client ended its connections; each is freed on a pass of
  // the loop.
  zaric_mainloop(env);
  zaric_env_destroy(env);
  return 0;
}
