// Test support for the oxa_server tests: the real binary, started on a free
// loopback port in a directory holding an empty "oxa.conf". The including
// target defines OXA_SERVER_BINARY, the path of the binary.
#ifndef ZARIC_TESTS_PROGRAMS_OXA_SERVER_SERVER_PROCESS_H
#define ZARIC_TESTS_PROGRAMS_OXA_SERVER_SERVER_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"

namespace oxa_server_test {

inline constexpr const char *kStartFailed = "zaric_start_server for oxa_server failed.";

using zaric_test::Lines;

inline std::string MakeConfDir() {
  std::string dir = zaric_test::TempDir();
  std::ofstream(dir + "/oxa.conf").close();
  return dir;
}

// Connectable says whether something accepts connections on |port|.
inline bool Connectable(int port) {
  oxa_test::OxaClient probe;
  return probe.Connect(port);
}

inline std::vector<std::string> ServerArgs(int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {OXA_SERVER_BINARY};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char *s : {"-v", "oxa_server", "port"}) {
    argv.push_back(s);
  }
  argv.push_back(std::to_string(port));
  for (const char *s : {"-v", "oxa_server", "ip", "127.0.0.1"}) {
    argv.push_back(s);
  }
  return argv;
}

// What a test may add to how the server is started, beside its arguments.
struct Launch {
  // "NAME=value" entries added to its environment next to ZARICDIR.
  std::vector<std::string> env;
  // Above 0, the descriptor limit it runs under: a shell sets it and then
  // becomes the server, so that the pid is still the server's.
  int nofile = 0;
};

// A running oxa_server. Start picks a free loopback port and tries another
// when the port was taken in between ("zaric_start_server ... failed.").
class Server {
 public:
  // Start runs the server in |dir| with |extra| before the port and address
  // options; true once it accepts connections, false when it could not be
  // started or no port worked in ten tries.
  bool Start(const std::string &dir, std::vector<std::string> extra = {},
             const Launch &launch = {}) {
    std::vector<std::string> env = launch.env;
    env.push_back("ZARICDIR=" + dir);
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = zaric_test::FreeLoopbackPort();
      std::vector<std::string> argv;
      if (launch.nofile > 0) {
        argv = {"/bin/sh", "-c",
                "ulimit -n " + std::to_string(launch.nofile) + " && exec \"$0\" \"$@\""};
      }
      std::vector<std::string> server = ServerArgs(port_, extra);
      argv.insert(argv.end(), server.begin(), server.end());
      proc_ = std::make_unique<zaric_test::Subprocess>();
      if (!proc_->Start(argv, env)) {
        return false;
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        if (proc_->WaitForOutput(kStartFailed, 20)) {
          break;  // the port went to someone else: another one
        }
        if (Connectable(port_)) {
          return true;
        }
      }
      proc_->Stop(SIGKILL);
    }
    return false;
  }

  // StartWithAuthPort writes an empty "oxa.conf" to |dir| and starts the
  // server there with an authenticated port of 127.0.0.1 before |options|;
  // another port when one was taken in between, five tries in all.
  bool StartWithAuthPort(const std::string &dir, const std::vector<std::string> &options,
                         const Launch &launch = {}) {
    if (!std::ofstream(dir + "/oxa.conf", std::ios::trunc).good()) {
      return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      auth_port_ = zaric_test::FreeLoopbackPort();
      std::vector<std::string> extra = {"-v", "oxa_server", "auth_port",
                                        std::to_string(auth_port_)};
      extra.insert(extra.end(), options.begin(), options.end());
      if (Start(dir, extra, launch)) {
        return true;
      }
    }
    return false;
  }

  int port() const { return port_; }
  // The authenticated port of the last StartWithAuthPort.
  int auth_port() const { return auth_port_; }
  pid_t pid() const { return proc_->pid(); }
  zaric_test::Subprocess &proc() { return *proc_; }
  std::vector<std::string> OutLines() const { return Lines(proc_->Out()); }

 private:
  int port_ = 0;
  int auth_port_ = 0;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

}  // namespace oxa_server_test

#endif  // ZARIC_TESTS_PROGRAMS_OXA_SERVER_SERVER_PROCESS_H
