// hesk_client: sends one OID query to an OID-query server and prints the
// request and the first reply delivered for it.
//
// Usage: hesk_client [options] OID... [-v <key path> <value>]...
// The "-v" configuration settings come after the OIDs: the SDK takes every
// word from the first "-v" on. "-v hesk_server port P" and "-v hesk_server
// ip A" override the server's port and address. The program's own lines go
// to stdout, one flushed line at a time; the banner, the request and the
// reply to stderr. It ends with status 0 once its session has ended, with
// status 1 for a bad command line or a failed start.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "platform/net/sk.h"
#include "programs/hesk_client/hesk_handlers.h"
#include "programs/hesk_client/hesk_print.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

namespace {

template <typename F>
ZaricHookFunc Hook(F *handler) {
  return reinterpret_cast<ZaricHookFunc>(handler);
}

void PrintBanner(const char *program) {
  int version = 0;
  int patch = 0;
  int build = 0;
  const char *product = nullptr;
  const char *text = nullptr;
  zaric_get_sdk_version(&version, &patch, &build, &product, &text);
  fputs("============================\n", stderr);
  fprintf(stderr, "%s\n", program != nullptr ? program : "No Name");
  fprintf(stderr, "\tsdk ver = %d\n", version);
  fprintf(stderr, "\tpatch num = %d\n", patch);
  fprintf(stderr, "\tbuild num = %d\n", build);
  fprintf(stderr, "\tversion description - %s\n", product);
  fprintf(stderr, "\tfull description - %s\n", text);
  fputs("============================\n", stderr);
}

// Release frees what main built, in the order the SDK requires (entities
// before their environment); NULLs are passed over.
void Release(ZaricEnv *env, ZaricEntity *client, ZaricEntity *server) {
  zaric::hesk_settings_clear(&zaric::hesk_settings);
  zaric_destroy_entity(client);
  zaric_destroy_entity(server);
  zaric_env_destroy(env);
}

}  // namespace

int main(int argc, char **argv) {
  const char *program = argc > 0 ? argv[0] : "No Name";
  ZaricEnv *env = zaric_init(ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_END_OF_LIST);
  if (env == nullptr) {
    hesk_client_log(kHeskLogFatal, "%s: zaric_init failed\n", program);
  }
  zaric::HeskClientSettings &settings = zaric::hesk_settings;
  if (!zaric::hesk_client_parse_options(&settings, stderr, argc, argv)) {
    Release(env, nullptr, nullptr);
    return 1;
  }

  ZaricEntity *client = zaric_init_entity(
      env, hesk_client_entity_type, ZARIC_ENTITY_NAME, "hesk_client", ZARIC_SESSION_CREATOR_HANDLER,
      Hook(hesk_start_handler), ZARIC_SESSION_DELETOR_HANDLER, Hook(hesk_end_handler),
      ZARIC_SESSION_ESTABLISHED_HANDLER, Hook(hesk_connection_established_handler),
      HESK_REPLY_HANDLER, Hook(hesk_reply_handler), 0);
  // No check, as with inet_addr: a text that is not an address gives
  // 255.255.255.255, and the connect fails.
  uint32_t address = htonl(kt_inet_network(zaric::hesk_settings_host(&settings)));
  ZaricEntity *server = zaric_init_entity(
      env, hesk_server_entity_type, ZARIC_ENTITY_NAME, "hesk_server", ZARIC_SERVER_IP, address,
      ZARIC_SERVER_PORT, static_cast<int>(htons(settings.port)), 0);
  if (client == nullptr || server == nullptr) {
    Release(env, client, server);
    hesk_client_log(kHeskLogFatal, "%s: zaric_init_entity failed\n", program);
  }
  if (hesk_new_session(client, server) == nullptr) {
    Release(env, client, server);
    hesk_client_log(kHeskLogFatal, "%s: hesk_new_session failed\n", program);
  }
  PrintBanner(program);

  zaric_mainloop(env);
  Release(env, client, server);
  hesk_client_log(kHeskLogWarning, "%s: zaric_mainloop returned\n", program);
  return 0;
}
