// yor_test_server: a test content-inspection server (see yor_serve.h for the
// command line, the modes and the lines it prints). It prints
// "yor_test_server: listening on ADDRESS:PORT" once it listens, or
// "yor_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another port; SIGTERM and SIGINT
// end it with status 0.
#include <cstdio>
#include <string>

#include "tools/test_server_main/test_server_main.h"
#include "tools/yor_test_server/yor_serve.h"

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
  yor_tool::Server server;
  server.mode = options.mode;
  server.opinion = options.opinion;
  server.out = stdout;
  test_server::Program program;
  program.name = "yor_test_server";
  program.address = options.address;
  program.port = options.port;
  program.make_entity = [&](ZaricEnv *env, uint32_t ip) {
    yor_tool::Install(&server);
    return yor_tool::CreateEntity(env, ip, options.port);
  };
  program.uninstall = [] { yor_tool::Install(nullptr); };
  return test_server::Run(program);
}
