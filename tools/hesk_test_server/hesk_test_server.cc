// hesk_test_server: a test OID-query server (see hesk_serve.h for the command
// line, the modes and the lines it prints). It prints
// "hesk_test_server: listening on ADDRESS:PORT" once it listens, or
// "hesk_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another address; SIGTERM and
// SIGINT end it with status 0.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "tools/hesk_test_server/hesk_serve.h"

namespace {

int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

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
  in_addr addr;
  inet_pton(AF_INET, options.address.c_str(), &addr);
  int stop_fd = zaric::open_stop_signals();
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "hesk_test_server: zaric_init failed\n");
    return 1;
  }
  hesk_tool::Server server(options.mode, options.rows, options.columns, stdout);
  hesk_tool::Install(&server);
  ZaricEntity *entity = MakeEntity(env, options, addr.s_addr);
  if (entity == nullptr) {
    fprintf(stderr, "hesk_test_server: zaric_init_entity failed\n");
    zaric_env_destroy(env);
    return 1;
  }
  if (zaric_start_server(entity) != 0) {
    printf("hesk_test_server: cannot listen on %s:%d\n", options.address.c_str(), options.port);
    fflush(stdout);
    zaric_destroy_entity(entity);
    zaric_env_destroy(env);
    return 2;
  }
  printf("hesk_test_server: listening on %s:%d\n", options.address.c_str(), options.port);
  fflush(stdout);
  if (stop_fd >= 0) {
    zaric_set_socket_event(env, ZARIC_EVENT_READ, stop_fd, OnStopSignal, env);
  }
  zaric_mainloop(env);
  if (stop_fd >= 0) {
    zaric_del_socket_event(env, ZARIC_EVENT_READ, stop_fd);
    close(stop_fd);
  }
  zaric_destroy_entity(entity);
  // The entity's connections are freed on the loop's next pass.
  zaric_mainloop(env);
  hesk_tool::Install(nullptr);
  zaric_env_destroy(env);
  return 0;
}
