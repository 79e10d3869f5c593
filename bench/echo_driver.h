// The echo benchmarks' common driver and their reference: a minimal raw
// epoll echo loop over loopback, measured in the same run as our own pair.
//
// For each run the driver forks a server process and a client process. The
// server writes "ready" once it listens; the client then opens N
// connections, keeps one message of a fixed size in flight on each, and
// counts round trips for a fixed time once all are up. Sides talk to the
// driver over pipes: |report| goes to the driver, |control| comes from it
// ('m' asks the server for its heap figures, anything else or the pipe's end
// stops a side).
#ifndef ZARIC_BENCH_ECHO_DRIVER_H
#define ZARIC_BENCH_ECHO_DRIVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zaric_bench {

inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void no_delay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// raise_nofile raises the soft open-file limit to the hard one and returns
// it.
inline rlim_t raise_nofile() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return 1024;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

inline size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

inline void write_line(int fd, const std::string &line) {
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    _exit(3);
  }
}

inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

inline char read_command(int fd) {
  char c = 0;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

// One side of a run.
struct Side {
  int n;           // connections
  uint16_t port;   // network order
  double seconds;  // measured time
  int msg;         // message size in bytes
  int report;
  int control;
};

// The client's report: round trips, elapsed seconds, failed connects.
inline void report_trips(const Side *side, uint64_t trips, double elapsed, int failed) {
  write_line(side->report,
             std::to_string(trips) + " " + std::to_string(elapsed) + " " + std::to_string(failed));
}

// ---------------------------------------------------------------------------
// The reference: a level-triggered epoll loop with plain non-blocking recv
// and send. A message that the socket does not take whole waits for
// EPOLLOUT.

struct RawConn {
  std::vector<char> buf;
  int have = 0;  // bytes received of the message
  int sent = 0;  // bytes sent of the message being echoed
  bool sending = false;
};

// raw_flush sends what is left of |c|'s message: true once it is all out.
inline bool raw_flush(int ep, int fd, RawConn &c, int msg) {
  while (c.sent < msg) {
    ssize_t w = send(fd, c.buf.data() + c.sent, static_cast<size_t>(msg - c.sent), MSG_NOSIGNAL);
    if (w <= 0) {
      if (!c.sending) {
        epoll_event ev = {};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        c.sending = true;
      }
      return false;
    }
    c.sent += static_cast<int>(w);
  }
  if (c.sending) {
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    c.sending = false;
  }
  return true;
}

inline void raw_server(Side *side, int listener) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = side->control;
  epoll_ctl(ep, EPOLL_CTL_ADD, side->control, &ev);
  write_line(side->report, "ready");
  const int msg = side->msg;
  std::vector<RawConn> conns;
  int accepted = 0, open = 0;
  std::vector<epoll_event> events(1024);
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int s;
        while ((s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          no_delay(s);
          if (static_cast<size_t>(s) >= conns.size()) {
            conns.resize(static_cast<size_t>(s) + 1024);
          }
          RawConn &c = conns[static_cast<size_t>(s)];
          c = RawConn();
          c.buf.resize(static_cast<size_t>(msg));
          ev.events = EPOLLIN;
          ev.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
          ++accepted;
          ++open;
        }
        continue;
      }
      if (fd == side->control) {
        if (read_command(fd) == 'm') {
          write_line(side->report, "0 0");
        } else {
          return;
        }
        continue;
      }
      RawConn &c = conns[static_cast<size_t>(fd)];
      if (c.sending) {
        if (raw_flush(ep, fd, c, msg)) {
          c.have = 0;
        }
        continue;
      }
      ssize_t r = recv(fd, c.buf.data() + c.have, static_cast<size_t>(msg - c.have), 0);
      if (r < 0 && errno == EAGAIN) {
        continue;
      }
      if (r <= 0) {
        close(fd);
        if (--open == 0 && accepted == side->n) {
          return;
        }
        continue;
      }
      c.have += static_cast<int>(r);
      if (c.have == msg) {
        c.sent = 0;
        if (raw_flush(ep, fd, c, msg)) {
          c.have = 0;
        }
      }
    }
  }
}

inline void raw_client(Side *side) {
  const int msg = side->msg;
  std::vector<char> payload(static_cast<size_t>(msg), 'p');
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> socks;
  std::vector<RawConn> conns;
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = side->port;
  int pending = 0, failed = 0;
  for (int i = 0; i < side->n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0 ||
        (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS)) {
      ++failed;
      continue;
    }
    no_delay(s);
    epoll_event ev = {};
    ev.events = EPOLLOUT;
    ev.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    socks.push_back(s);
    if (static_cast<size_t>(s) >= conns.size()) {
      conns.resize(static_cast<size_t>(s) + 1024);
    }
    conns[static_cast<size_t>(s)].buf.resize(static_cast<size_t>(msg));
    ++pending;
  }
  auto start_send = [&](int fd) {
    RawConn &c = conns[static_cast<size_t>(fd)];
    memcpy(c.buf.data(), payload.data(), payload.size());
    c.sent = 0;
    raw_flush(ep, fd, c, msg);
  };
  std::vector<epoll_event> events(1024);
  bool running = false;
  uint64_t count = 0, count0 = 0, count1 = 0;
  double t0 = 0, t1 = 0, stop_at = 0;
  int in_flight = -1;
  while (in_flight != 0) {
    int timeout = -1;
    if (running) {
      timeout = static_cast<int>((stop_at - now_s()) * 1000);
      timeout = timeout < 0 ? 0 : timeout;
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      RawConn &c = conns[static_cast<size_t>(fd)];
      if (c.sending) {
        raw_flush(ep, fd, c, msg);
        continue;
      }
      if (pending > 0 && (events[i].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, err == 0 ? EPOLL_CTL_MOD : EPOLL_CTL_DEL, fd, &ev);
        failed += err != 0;
        if (--pending == 0) {
          running = true;
          t0 = now_s();
          stop_at = t0 + side->seconds;
          count0 = count;
          for (int s : socks) {
            start_send(s);
          }
        }
        continue;
      }
      ssize_t r = recv(fd, c.buf.data() + c.have, static_cast<size_t>(msg - c.have), 0);
      if (r <= 0) {
        continue;
      }
      c.have += static_cast<int>(r);
      if (c.have == msg) {
        c.have = 0;
        ++count;
        if (running) {
          start_send(fd);
        } else {
          --in_flight;
        }
      }
    }
    if (running && now_s() >= stop_at) {
      running = false;
      t1 = now_s();
      count1 = count;
      in_flight = static_cast<int>(socks.size()) - failed;
    }
  }
  report_trips(side, count1 - count0, t1 - t0, failed);
  read_command(side->control);
  for (int s : socks) {
    close(s);
  }
}

// ---------------------------------------------------------------------------
// The driver

struct Run {
  double rate = 0;  // round trips per second
  int failed = 0;
  size_t heap_before = 0;
  size_t heap_after = 0;
};

// A pair of sides. The server gets a listening socket on the run's port; it
// may close it and listen on the port itself, as long as it writes "ready"
// only once it accepts.
struct Pair {
  void (*server)(Side *side, int listener);
  void (*client)(Side *side);
};

inline constexpr Pair kRawPair = {raw_server, raw_client};

// start_side forks one side. The child keeps only its own channel ends, so
// that a closed control pipe reads as the driver's end.
inline pid_t start_side(const Pair &pair, bool server, Side side, int listener,
                        const std::vector<int> &others) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  for (int fd : others) {
    if (fd != side.report && fd != side.control) {
      close(fd);
    }
  }
  raise_nofile();
  if (server) {
    pair.server(&side, listener);
  } else {
    if (listener >= 0) {
      close(listener);
    }
    pair.client(&side);
  }
  _exit(0);
}

// run_pair runs one measured run of |pair| with |n| connections and
// messages of |msg| bytes for |seconds|.
inline Run run_pair(const Pair &pair, int n, double seconds, int msg) {
  Run run;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    fprintf(stderr, "echo driver: cannot listen on loopback: %s\n", strerror(errno));
    exit(1);
  }
  int srv_report[2], srv_control[2], cli_report[2], cli_control[2];
  if (pipe2(srv_report, O_CLOEXEC) != 0 || pipe2(srv_control, O_CLOEXEC) != 0 ||
      pipe2(cli_report, O_CLOEXEC) != 0 || pipe2(cli_control, O_CLOEXEC) != 0) {
    perror("echo driver: pipe");
    exit(1);
  }
  const std::vector<int> all = {srv_report[0], srv_report[1], srv_control[0], srv_control[1],
                                cli_report[0], cli_report[1], cli_control[0], cli_control[1]};
  pid_t server = start_side(
      pair, true, {n, sin.sin_port, seconds, msg, srv_report[1], srv_control[0]}, listener, all);
  close(listener);
  if (read_line(srv_report[0]) != "ready") {
    fprintf(stderr, "echo driver: the server did not start\n");
    exit(1);
  }
  pid_t client = start_side(
      pair, false, {n, sin.sin_port, seconds, msg, cli_report[1], cli_control[0]}, -1, all);
  std::string result = read_line(cli_report[0]);
  unsigned long long trips = 0;
  double elapsed = 0;
  sscanf(result.c_str(), "%llu %lf %d", &trips, &elapsed, &run.failed);
  run.rate = elapsed > 0 ? static_cast<double>(trips) / elapsed : 0;
  if (write(srv_control[1], "m", 1) == 1) {
    sscanf(read_line(srv_report[0]).c_str(), "%zu %zu", &run.heap_before, &run.heap_after);
  }
  if (write(cli_control[1], "c", 1) != 1) {
    kill(client, SIGTERM);
  }
  waitpid(client, nullptr, 0);
  close(srv_control[1]);  // a server still waiting for connections ends too
  waitpid(server, nullptr, 0);
  for (int fd : all) {
    if (fd != srv_control[1]) {
      close(fd);
    }
  }
  return run;
}

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_ECHO_DRIVER_H
