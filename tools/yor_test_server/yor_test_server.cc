// yor_test_server: a test content-inspection server (see yor_serve.h for the
// command line, the modes and the lines it prints). It prints
// "yor_test_server: listening on ADDRESS:PORT" once it listens, or
// "yor_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another port; SIGTERM and SIGINT
// end it with status 0.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "tools/yor_test_server/yor_serve.h"

namespace {

int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  yor_tool::Options options;
  std::string error;
  if (!yor_tool::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr,
            "yor_test_server: %s\nUsage: yor_test_server [-m pass|echo|transform|block|slow|ignore] "
            "[-o OPINION] [-a ADDRESS] -p PORT\n",
            error.c_str());
    return 1;
  }
  in_addr addr;
  inet_pton(AF_INET, options.address.c_str(), &addr);
  int stop_fd = zaric::open_stop_signals();
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "yor_test_server: zaric_init failed\n");
    return 1;
  }
  yor_tool::Server server;
  server.mode = options.mode;
  server.opinion = options.opinion;
  server.out = stdout;
  yor_tool::Install(&server);
  ZaricEntity *entity = yor_tool::CreateEntity(env, addr.s_addr, options.port);
  if (entity == nullptr) {
    fprintf(stderr, "yor_test_server: zaric_init_entity failed\n");
    zaric_env_destroy(env);
    return 1;
  }
  if (zaric_start_server(entity) != 0) {
    printf("yor_test_server: cannot listen on %s:%d\n", options.address.c_str(), options.port);
    fflush(stdout);
    zaric_destroy_entity(entity);
    zaric_env_destroy(env);
    return 2;
  }
  printf("yor_test_server: listening on %s:%d\n", options.address.c_str(), options.port);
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
  yor_tool::Install(nullptr);
  zaric_env_destroy(env);
  return 0;
}
