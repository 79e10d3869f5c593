// hesk_test_server: a test OID-query server (see hesk_serve.h for the command
// line, the modes and the lines it prints). It prints
// "hesk_test_server: listening on ADDRESS:PORT" once it listens, or
// "hesk_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another address; SIGTERM and
// SIGINT end it with status 0.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_entity.h"
#include "tools/hesk_test_server/hesk_serve.h"
#include "tools/test_server_main/test_server_main.h"

namespace {

// A reply the connection cannot take at once (a table of many datagrams, a
// large reply's fragments) waits in the comm's send queue. Without a queue
// limit the SDK drops such a datagram instead, and the client would wait
// for a last reply that never comes. The comm stops reading a client that
// does not read its answers, so the queue stays bounded.
constexpr int kQueueLimit = 100000;

ZaricEntity *MakeEntity(ZaricEnv *env, const hesk_tool::Options &o, uint32_t ip) {
  auto request = reinterpret_cast<ZaricHookFunc>(hesk_tool::OnRequest);
  auto cancel = reinterpret_cast<ZaricHookFunc>(hesk_tool::OnCancel);
  int port = static_cast<int>(htons(static_cast<uint16_t>(o.port)));
  if (o.mode == hesk_tool::Mode::kBench) {
    // Without it a reply split over two writes waits for the client's
    // delayed acknowledgement.
    return zaric_init_entity(env, hesk_server_entity_type, ZARIC_ENTITY_NAME, "hesk_test_server",
                             ZARIC_SERVER_IP, ip, ZARIC_SERVER_PORT, port, ZARIC_QUEUE_SIZE_LIMIT,
                             kQueueLimit, ZARIC_NO_NAGLE, HESK_REQUEST_HANDLER, request,
                             HESK_CANCEL_HANDLER, cancel, 0);
  }
  return zaric_init_entity(env, hesk_server_entity_type, ZARIC_ENTITY_NAME, "hesk_test_server",
                           ZARIC_SERVER_IP, ip, ZARIC_SERVER_PORT, port, ZARIC_QUEUE_SIZE_LIMIT,
                           kQueueLimit, HESK_REQUEST_HANDLER, request, HESK_CANCEL_HANDLER, cancel,
                           0);
}

}  // namespace

int main(int argc, char **argv) {
  hesk_tool::Options options;
  std::string error;
  if (!hesk_tool::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr,
            "hesk_test_server: %s\nUsage: hesk_test_server [-m MODE] [-R ROWS] [-C COLUMNS] "
            "[-a ADDRESS] -p PORT\n",
            error.c_str());
    return 1;
  }
  // The tree is built once the stop signals wait in their descriptor, so
  // that a stop during a long build still ends the program cleanly.
  std::optional<hesk_tool::Server> server;
  test_server::Program program;
  program.name = "hesk_test_server";
  program.address = options.address;
  program.port = options.port;
  program.make_entity = [&](ZaricEnv *env, uint32_t ip) {
    server.emplace(options.mode, options.rows, options.columns, stdout);
    hesk_tool::Install(&*server);
    return MakeEntity(env, options, ip);
  };
  program.uninstall = [] { hesk_tool::Install(nullptr); };
  return test_server::Run(program);
}
