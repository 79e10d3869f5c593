/*
 * Brings the SDK up, makes the program's entity through its callback, starts it listening, and
 * runs the loop until a stop signal aborts it. The stop and go signals arrive as readable
 * descriptors that the loop watches. Teardown removes those events, destroys the entity, runs one
 * more loop pass, withdraws the program's state and destroys the environment last.
 */
#include "tools/test_server_main/test_server_main.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

namespace test_server {

namespace {

// Drains the pending stop signals from the descriptor, then aborts the loop so that zaric_mainloop
// in Run returns.
int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

// |arg| points at the Program's on_go, which must outlive the loop because the event keeps that
// pointer.
int OnGoSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  (*static_cast<const std::function<void()> *>(arg))();
  return 0;
}

}  // namespace

int Run(const Program &program) {
  const char *name = program.name;
  in_addr addr;
  inet_pton(AF_INET, program.address.c_str(), &addr);
  int stop_fd = zaric::open_stop_signals();
  // The go descriptor is opened only when the program has an on_go; otherwise, as the header says,
  // SIGUSR1 keeps its default action.
  int go_fd = program.on_go ? zaric::open_go_signal() : -1;
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "%s: zaric_init failed\n", name);
    return 1;
  }
  ZaricEntity *entity = program.make_entity(env, addr.s_addr);
  if (entity == nullptr) {
    fprintf(stderr, "%s: zaric_init_entity failed\n", name);
    zaric_env_destroy(env);
    return 1;
  }
  // A listen failure exits with 2 and reports on standard output, not standard error, so that a
  // test reading that output can pick another port.
  if (zaric_start_server(entity) != 0) {
    printf("%s: cannot listen on %s:%d\n", name, program.address.c_str(), program.port);
    fflush(stdout);
    zaric_destroy_entity(entity);
    zaric_env_destroy(env);
    return 2;
  }
  printf("%s: listening on %s:%d\n", name, program.address.c_str(), program.port);
  fflush(stdout);
  if (stop_fd >= 0) {
    zaric_set_socket_event(env, ZARIC_EVENT_READ, stop_fd, OnStopSignal, env);
  }
  if (go_fd >= 0) {
    zaric_set_socket_event(env, ZARIC_EVENT_READ, go_fd, OnGoSignal,
                           const_cast<std::function<void()> *>(&program.on_go));
  }
  zaric_mainloop(env);
  // Each event is removed before its descriptor is closed, so the environment never keeps watching
  // a closed descriptor.
  if (stop_fd >= 0) {
    zaric_del_socket_event(env, ZARIC_EVENT_READ, stop_fd);
    close(stop_fd);
  }
  if (go_fd >= 0) {
    zaric_del_socket_event(env, ZARIC_EVENT_READ, go_fd);
    close(go_fd);
  }
  zaric_destroy_entity(entity);
  // The entity's connections are freed on the loop's next pass.
  zaric_mainloop(env);
  // Uninstall comes only after that second pass, so any hook the freeing of connections runs still
  // finds the program's state.
  if (program.uninstall) {
    program.uninstall();
  }
  // The environment goes last because the entity and the signal events all belong to it.
  zaric_env_destroy(env);
  return 0;
}

}  // namespace test_server
