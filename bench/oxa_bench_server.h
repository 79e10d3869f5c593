// The benchmarks' handle on the real oxa_server: a directory it can run in,
// starting it on a free loopback port, stopping it, connecting to it, and
// reading the types of the datagrams it answers with.
//
// Everything here drives the server over the wire only, so a benchmark built
// on it measures whichever oxa_server binary it is given.
#ifndef ZARIC_BENCH_OXA_BENCH_SERVER_H
#define ZARIC_BENCH_OXA_BENCH_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/cursor.h"
#include "sdk/zaric_dg.h"

namespace zaric_bench {

// free_loopback_port returns a TCP port of 127.0.0.1 that was free a moment
// ago, or -1.
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  close(fd);
  return port;
}

// connect_loopback opens a blocking connection to |port| (host order) of
// 127.0.0.1 with TCP_NODELAY set. Returns the socket, which the caller
// closes, or -1.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// make_oxa_server_dir makes a temporary directory under /tmp named after
// |prefix|, holding the empty "oxa.conf" the server must find. Returns its
// path, or "" when it cannot; remove_oxa_server_dir removes both.
inline std::string make_oxa_server_dir(const std::string &prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return "";
  }
  std::string dir = buf.data();
  std::ofstream(dir + "/oxa.conf").close();
  return dir;
}

inline void remove_oxa_server_dir(const std::string &dir) {
  unlink((dir + "/oxa.conf").c_str());
  rmdir(dir.c_str());
}

struct OxaServerProc {
  pid_t pid = -1;
  int port = 0;       // host order
  int auth_port = 0;  // host order; 0 without an authenticated port
};

// What a benchmark adds to the server's start beside its directory.
struct OxaServerLaunch {
  // "NAME=value" entries set in its environment next to ZARICDIR.
  std::vector<std::string> env;
  // Options after the port and address options.
  std::vector<std::string> options;
  // Whether it also listens on an authenticated port of 127.0.0.1.
  bool auth_port = false;
  // Its standard output goes here when not -1, else to /dev/null.
  int out_fd = -1;
  // Above 0, the descriptor limit it runs under.
  int nofile = 0;
};

// start_oxa_server runs |binary| in |dir| (made by make_oxa_server_dir) on a
// free loopback port (and, with |launch|.auth_port, a second one for its
// authenticated port), its standard streams on /dev/null (its output on
// |launch|.out_fd instead when that is not -1), and returns once
// it accepts connections on its plain port; by then every listener is open.
// Another process may take a port between the choice and the server's bind,
// so a server that exits at once is started again on other ports, ten times
// at most. False, with nothing left running, when it never accepts.
inline bool start_oxa_server(const std::string &binary, const std::string &dir,
                             const OxaServerLaunch &launch, OxaServerProc *out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    OxaServerProc p;
    p.port = free_loopback_port();
    p.auth_port = launch.auth_port ? free_loopback_port() : 0;
    if (launch.auth_port && (p.port <= 0 || p.auth_port <= 0 || p.port == p.auth_port)) {
      continue;
    }
    std::vector<std::string> argv = {binary, "-v", "oxa_server", "port", std::to_string(p.port),
                                     "-v", "oxa_server", "ip", "127.0.0.1"};
    if (launch.auth_port) {
      argv.insert(argv.end(), {"-v", "oxa_server", "auth_port", std::to_string(p.auth_port)});
    }
    argv.insert(argv.end(), launch.options.begin(), launch.options.end());
    std::vector<char *> args;
    for (std::string &a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    p.pid = fork();
    if (p.pid < 0) {
      return false;
    }
    if (p.pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(launch.out_fd >= 0 ? launch.out_fd : null, 1);
      dup2(null, 2);
      if (chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      setenv("ZARICDIR", dir.c_str(), 1);
      if (launch.nofile > 0) {
        rlimit rl = {static_cast<rlim_t>(launch.nofile), static_cast<rlim_t>(launch.nofile)};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      for (const std::string &e : launch.env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 2000; ++i) {
      int fd = connect_loopback(p.port);
      if (fd >= 0) {
        close(fd);
        *out = p;
        return true;
      }
      int status;
      if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.pid = -1;
        break;  // it could not start on these ports
      }
      usleep(5000);
    }
    if (p.pid > 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, nullptr, 0);
    }
  }
  return false;
}

inline bool start_oxa_server(const std::string &binary, const std::string &dir,
                             OxaServerProc *out) {
  return start_oxa_server(binary, dir, OxaServerLaunch{}, out);
}

// stop_oxa_server ends the server with SIGTERM, its usual stop, and reaps
// it.
inline void stop_oxa_server(OxaServerProc *p) {
  if (p->pid > 0) {
    kill(p->pid, SIGTERM);
    waitpid(p->pid, nullptr, 0);
  }
  p->pid = -1;
}

// take_datagrams removes the whole datagrams at the front of |*in|, bytes
// read from the server, and calls |on_type| with each one's type; a
// datagram not yet complete stays. A header whose length is shorter than the
// header itself stops the walk there, as the bytes are no datagram stream.
template <typename F>
void take_datagrams(std::vector<uint8_t> *in, F on_type) {
  zaric::Cursor c(in->data(), in->size());
  size_t used = 0;
  for (;;) {
    zaric::Cursor dg = c;
    uint32_t total = 0;
    uint16_t version = 0;
    uint16_t type = 0;
    if (!dg.get_u32(&total) || total < ZARIC_DG_HEADER_LEN || !dg.get_u16(&version) ||
        !dg.get_u16(&type) || !c.skip(total)) {
      break;
    }
    used += total;
    on_type(static_cast<int>(type));
  }
  in->erase(in->begin(), in->begin() + static_cast<long>(used));
}

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_OXA_BENCH_SERVER_H
