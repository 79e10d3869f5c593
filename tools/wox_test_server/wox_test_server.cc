// wox_test_server: a test categorisation server (see wox_serve.h for the
// command line and what it answers). It prints
// "wox_test_server: listening on ADDRESS:PORT" once it listens, or
// "wox_test_server: cannot listen on ADDRESS:PORT" and ends with status 2
// when it cannot, so that a test can take another port; a bad command line
// or table ends it with status 1; SIGTERM and SIGINT end it with status 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/test_server_main/test_server_main.h"
#include "tools/wox_test_server/wox_serve.h"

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
  test_server::Program program;
  program.name = "wox_test_server";
  program.address = options.address;
  program.port = options.port;
  program.make_entity = [&](ZaricEnv *env, uint32_t ip) {
    wox_tool::Install(&server);
    return wox_tool::CreateEntity(env, ip, options.port, options.conn_buf_size);
  };
  program.uninstall = [] { wox_tool::Install(nullptr); };
  if (options.wait_ms == wox_tool::kWaitForNext) {
    program.on_go = [] { wox_tool::Go(); };
  }
  int status = test_server::Run(program);
  if (server.record != nullptr) {
    fclose(server.record);
  }
  return status;
}
