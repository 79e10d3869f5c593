// wox_test_server: a test categorisation server (see wox_serve.h for the
// command line and what it answers). It prints
// "wox_test_server: listening on ADDRESS:PORT" once it listens, or
// "wox_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another port; a bad command line
// or table ends it with status 1; SIGTERM and SIGINT end it with status 0.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "tools/wox_test_server/wox_serve.h"

namespace {

int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  wox_tool::Server server;
  std::string error;
  if (!wox_tool::ParseOptions(argc, argv, &server.options, &error)) {
    fprintf(stderr, "wox_test_server: %s\n%s", error.c_str(), wox_tool::Usage());
    return 1;
  }
  const wox_tool::Options &options = server.options;
  if (!options.table.empty() && !server.table.Load(options.table, &error)) {
    fprintf(stderr, "wox_test_server: %s\n", error.c_str());
    return 1;
  }
  if (!options.record.empty()) {
    server.record = fopen(options.record.c_str(), "a");
    if (server.record == nullptr) {
      fprintf(stderr, "wox_test_server: cannot open %s: %s\n", options.record.c_str(),
              strerror(errno));
      return 1;
    }
  }
  in_addr addr;
  inet_pton(AF_INET, options.address.c_str(), &addr);
  int stop_fd = zaric::open_stop_signals();
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "wox_test_server: zaric_init failed\n");
    return 1;
  }
  wox_tool::Install(&server);
  ZaricEntity *entity =
      wox_tool::CreateEntity(env, addr.s_addr, options.port, options.conn_buf_size);
  if (entity == nullptr) {
    fprintf(stderr, "wox_test_server: zaric_init_entity failed\n");
    zaric_env_destroy(env);
    return 1;
  }
  if (zaric_start_server(entity) != 0) {
    printf("wox_test_server: cannot listen on %s:%d\n", options.address.c_str(), options.port);
    fflush(stdout);
    zaric_destroy_entity(entity);
    zaric_env_destroy(env);
    return 2;
  }
  printf("wox_test_server: listening on %s:%d\n", options.address.c_str(), options.port);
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
  wox_tool::Install(nullptr);
  zaric_env_destroy(env);
  if (server.record != nullptr) {
    fclose(server.record);
  }
  return 0;
}
