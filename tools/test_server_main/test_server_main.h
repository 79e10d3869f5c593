// test_server_main: what every test server program does once its command
// line is read. It brings the SDK up, makes and starts the program's entity,
// says on standard output whether it listens, serves until SIGTERM or SIGINT
// and tears everything down in the order the SDK needs. The programs differ
// only in their options, their server state and their entity; each keeps
// those and hands them here.
#ifndef ZARIC_TOOLS_TEST_SERVER_MAIN_TEST_SERVER_MAIN_H
#define ZARIC_TOOLS_TEST_SERVER_MAIN_TEST_SERVER_MAIN_H

#include <cstdint>
#include <functional>
#include <string>

struct ZaricEnv;
struct ZaricEntity;

namespace test_server {

// One program's part of the run.
struct Program {
  // The program's name: the first word of every line the run prints.
  const char *name = nullptr;
  // The dotted IPv4 address and the port (host order) to listen on, as the
  // command line gave them; the run prints them in its lines.
  std::string address;
  int port = 0;
  // Installs the program's server state for its handlers and makes its
  // entity, not yet started, on |ip| (network order); NULL when it cannot.
  // Called once, after the stop signals are blocked and the SDK is up. The
  // run owns the entity it returns.
  std::function<ZaricEntity *(ZaricEnv *env, uint32_t ip)> make_entity;
  // Withdraws the server state from the handlers. Called once on a clean
  // end, after the entity and its connections are freed and before the SDK
  // goes; never on a failure. May be empty.
  std::function<void()> uninstall;
  // Called from the loop each time the program gets SIGUSR1, a test's cue to
  // send what the program holds. May be empty: SIGUSR1 then keeps its
  // default action.
  std::function<void()> on_go;
};

// Run serves |program| until a stop signal and returns the program's exit
// status:
//   0  stopped by SIGTERM or SIGINT, everything torn down;
//   1  the SDK or the entity could not be made ("NAME: zaric_init failed" or
//      "NAME: zaric_init_entity failed" on standard error);
//   2  the entity could not listen ("NAME: cannot listen on ADDRESS:PORT" on
//      standard output), so that a test can take another port.
// Once the entity listens it prints "NAME: listening on ADDRESS:PORT" on
// standard output. Both lines are flushed at once: a test reads them through
// a pipe. Call it before starting any thread (the stop signals are blocked
// in the calling thread and inherited).
int Run(const Program &program);

}  // namespace test_server

#endif  // ZARIC_TOOLS_TEST_SERVER_MAIN_TEST_SERVER_MAIN_H
