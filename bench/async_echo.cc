// async_echo: 64-byte echo round trips over loopback, our connections under
// our loop against a minimal raw epoll echo loop, in the same run.
//
// For each N the driver starts a server process and a client process. The
// client opens N connections, keeps one 64-byte message in flight on each,
// and counts round trips for a fixed time once all are up. The measured pair
// uses ktasync_listen, ktasync_accept, ktasync_new_conn and ktasync_connect
// with the SDK comms' idle timeout of 100,000 ms; the reference pair is a
// level-triggered epoll loop with plain non-blocking recv and send. After the
// measured run with the largest N, the server reports its heap growth per
// idle connection (mallinfo2). Each pair runs twice per N, taking turns, and
// keeps its better figure.
//
// Usage: async_echo [seconds per run (default 2)] [N ...] (default 1 100 10000)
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

#include "platform/event.h"
#include "platform/ktasync.h"

namespace {

constexpr int kMsg = 64;
constexpr int kIdleTimeout = 100000;
constexpr int kFdsSpare = 64;  // descriptors besides the connections
constexpr int kRounds = 2;     // runs of each pair per N

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void no_delay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// raise_nofile raises the soft open-file limit to the hard one and returns
// it.
rlim_t raise_nofile() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return 1024;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void write_line(int fd, const std::string &line) {
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    _exit(3);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

char read_command(int fd) {
  char c = 0;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

// Channels between the driver and one side: |report| goes to the driver,
// |control| comes from it.
struct Side {
  int n;
  uint16_t port;  // network order
  double seconds;
  int report;
  int control;
};

// ---------------------------------------------------------------------------
// Measured pair: our connections under our loop.

struct KtServer {
  ktd_env *env = nullptr;
  const Side *side = nullptr;
  int listener = -1;
  int accepted = 0;
  int open = 0;
  size_t heap_before = 0;
};

void kt_server_done(KtServer *s) {
  T_event_del_read(s->env, s->listener);
  close(s->listener);
  T_event_del_read(s->env, s->side->control);
}

int kt_echo(KtConn *conn, void *data, int len) {
  if (data == nullptr) {
    return 1;
  }
  if (ktasync_conn_send(conn, data, len) != 0 || ktasync_conn_get(conn, kMsg) != 0) {
    return -1;
  }
  return 1;
}

void kt_server_conn_end(KtConn *conn) {
  auto *s = static_cast<KtServer *>(conn->opaque);
  if (--s->open == 0 && s->accepted == s->side->n) {
    kt_server_done(s);
  }
}

int kt_accept(int sock, void *arg) {
  auto *s = static_cast<KtServer *>(arg);
  for (;;) {
    int fd = ktasync_accept(sock);
    if (fd < 0) {
      return 0;
    }
    KtConn *conn = ktasync_new_conn(s->env, fd);
    if (conn == nullptr) {
      close(fd);
      continue;
    }
    no_delay(fd);
    ++s->accepted;
    ++s->open;
    conn->handler = kt_echo;
    conn->end_func = kt_server_conn_end;
    conn->timeout = kIdleTimeout;
    ktasync_set_opaque(conn, s, nullptr);
    ktasync_conn_get(conn, kMsg);
    ktasync_set_events(conn);
  }
}

int kt_server_control(int sock, void *arg) {
  auto *s = static_cast<KtServer *>(arg);
  char c = read_command(sock);
  if (c == 'm') {
    write_line(s->side->report,
               std::to_string(s->heap_before) + " " + std::to_string(heap_in_use()));
  } else if (c == 0) {
    kt_server_done(s);  // the driver went away
  }
  return 0;
}

void kt_server(Side *side, int listener) {
  ktd_env *env = ktd_env_init();
  KtServer s;
  s.env = env;
  s.side = side;
  s.listener = listener;
  T_event_set_read(env, listener, kt_accept, &s);
  T_event_set_read(env, side->control, kt_server_control, &s);
  s.heap_before = heap_in_use();
  T_event_mainloop(env);
  ktd_env_destroy(env);
}

struct KtClient {
  ktd_env *env = nullptr;
  const Side *side = nullptr;
  std::vector<KtConn *> conns;
  int failed = 0;
  bool running = false;
  int in_flight = 0;
  uint64_t count = 0;
  uint64_t count0 = 0;
  double t0 = 0;
  double t1 = 0;
  uint64_t count1 = 0;
};

char g_payload[kMsg];

int kt_ping(KtConn *conn) {
  if (ktasync_conn_send(conn, g_payload, kMsg) != 0 || ktasync_conn_get(conn, kMsg) != 0) {
    return -1;
  }
  return 1;
}

void kt_stop(void *arg) {
  auto *c = static_cast<KtClient *>(arg);
  c->t1 = now_s();
  c->count1 = c->count;
  c->running = false;
  c->in_flight = static_cast<int>(c->conns.size());
}

int kt_client_data(KtConn *conn, void *data, int) {
  auto *c = static_cast<KtClient *>(conn->opaque);
  if (data == nullptr) {
    return 1;
  }
  ++c->count;
  if (c->running) {
    return kt_ping(conn);
  }
  if (--c->in_flight == 0) {
    T_event_abort(c->env);
  }
  return 1;
}

void kt_start(KtClient *c) {
  c->running = true;
  c->t0 = now_s();
  c->count0 = c->count;
  for (KtConn *conn : c->conns) {
    kt_ping(conn);
    ktasync_set_events(conn);
  }
  T_event_schedule(c->env, static_cast<int>(c->side->seconds * 1000), kt_stop, c);
}

int kt_connected(KtConn *conn, void *opaque, int) {
  auto *c = static_cast<KtClient *>(opaque);
  if (conn == nullptr) {
    ++c->failed;
  } else {
    no_delay(conn->id);
    conn->handler = kt_client_data;
    conn->timeout = kIdleTimeout;
    ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
    c->conns.push_back(conn);
  }
  if (static_cast<int>(c->conns.size()) + c->failed == c->side->n) {
    kt_start(c);
  }
  return conn != nullptr ? 1 : 0;
}

void kt_client(Side *side) {
  ktd_env *env = ktd_env_init();
  KtClient c;
  c.env = env;
  c.side = side;
  for (int i = 0; i < side->n; ++i) {
    ktasync_connect(env, htonl(INADDR_LOOPBACK), side->port, 0, kt_connected, &c, 60000);
  }
  T_event_mainloop(env);
  write_line(side->report, std::to_string(c.count1 - c.count0) + " " + std::to_string(c.t1 - c.t0) +
                               " " + std::to_string(c.failed));
  read_command(side->control);
  for (KtConn *conn : c.conns) {
    ktasync_end_conn(conn);
  }
  T_event_mainloop(env);
  ktd_env_destroy(env);
}

// ---------------------------------------------------------------------------
// Reference pair: a minimal raw epoll echo loop.

struct RawConn {
  char buf[kMsg];
  int have = 0;
};

void raw_server(Side *side, int listener) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = side->control;
  epoll_ctl(ep, EPOLL_CTL_ADD, side->control, &ev);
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
          conns[static_cast<size_t>(s)].have = 0;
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
      ssize_t r = recv(fd, c.buf + c.have, static_cast<size_t>(kMsg - c.have), 0);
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
      if (c.have == kMsg) {
        c.have = 0;
        send(fd, c.buf, kMsg, MSG_NOSIGNAL);
      }
    }
  }
}

void raw_client(Side *side) {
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
    ++pending;
  }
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
      if (events[i].events & EPOLLOUT) {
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
            send(s, g_payload, kMsg, MSG_NOSIGNAL);
          }
        }
        continue;
      }
      RawConn &c = conns[static_cast<size_t>(fd)];
      ssize_t r = recv(fd, c.buf + c.have, static_cast<size_t>(kMsg - c.have), 0);
      if (r <= 0) {
        continue;
      }
      c.have += static_cast<int>(r);
      if (c.have == kMsg) {
        c.have = 0;
        ++count;
        if (running) {
          send(fd, g_payload, kMsg, MSG_NOSIGNAL);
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
  write_line(side->report, std::to_string(count1 - count0) + " " + std::to_string(t1 - t0) + " " +
                               std::to_string(failed));
  read_command(side->control);
  for (int s : socks) {
    close(s);
  }
}

// ---------------------------------------------------------------------------
// The driver

struct Run {
  double rate = 0;
  int failed = 0;
  size_t heap_before = 0;
  size_t heap_after = 0;
};

// start_side forks one side. The child keeps only its own channel ends, so
// that a closed control pipe reads as the driver's end.
pid_t start_side(bool kt, bool server, Side side, int listener, const std::vector<int> &others) {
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
    kt ? kt_server(&side, listener) : raw_server(&side, listener);
  } else {
    kt ? kt_client(&side) : raw_client(&side);
  }
  _exit(0);
}

Run run_pair(bool kt, int n, double seconds) {
  Run run;
  int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 4096);
  sockaddr_in sin;
  socklen_t len = sizeof sin;
  if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    fprintf(stderr, "async_echo: cannot listen on loopback: %s\n", strerror(errno));
    exit(1);
  }
  int srv_report[2], srv_control[2], cli_report[2], cli_control[2];
  if (pipe2(srv_report, O_CLOEXEC) != 0 || pipe2(srv_control, O_CLOEXEC) != 0 ||
      pipe2(cli_report, O_CLOEXEC) != 0 || pipe2(cli_control, O_CLOEXEC) != 0) {
    perror("async_echo: pipe");
    exit(1);
  }
  const std::vector<int> all = {srv_report[0], srv_report[1], srv_control[0], srv_control[1],
                                cli_report[0], cli_report[1], cli_control[0], cli_control[1]};
  pid_t server = start_side(kt, true, {n, sin.sin_port, seconds, srv_report[1], srv_control[0]},
                            listener, all);
  close(listener);
  pid_t client =
      start_side(kt, false, {n, sin.sin_port, seconds, cli_report[1], cli_control[0]}, -1, all);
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

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (seconds <= 0) {
    seconds = 2.0;
  }
  std::vector<int> ns;
  for (int i = 2; i < argc; ++i) {
    ns.push_back(atoi(argv[i]));
  }
  if (ns.empty()) {
    ns = {1, 100, 10000};
  }
  memset(g_payload, 'p', sizeof g_payload);
  rlim_t limit = raise_nofile();
  printf("async_echo: 64-byte round trips over loopback, best of %d runs of %.1f s\n", kRounds,
         seconds);
  printf("open files: soft limit raised to the hard limit, %llu per process\n",
         static_cast<unsigned long long>(limit));
  printf("%8s %16s %16s %8s\n", "N", "ktasync rt/s", "raw epoll rt/s", "ratio");
  Run last_kt;
  int last_n = 0;
  for (int n : ns) {
    if (n <= 0) {
      continue;
    }
    if (static_cast<rlim_t>(n) + kFdsSpare > limit) {
      int fits = static_cast<int>(limit) - kFdsSpare;
      printf("N=%d: the open-file limit (%llu) is too low; measuring N=%d instead\n", n,
             static_cast<unsigned long long>(limit), fits);
      n = fits;
    }
    // The two pairs take turns and each keeps its best run, so that a burst
    // of other work on the machine does not decide the ratio.
    Run kt, raw;
    for (int r = 0; r < kRounds; ++r) {
      Run k = run_pair(true, n, seconds);
      Run w = run_pair(false, n, seconds);
      kt = k.rate > kt.rate ? k : kt;
      raw = w.rate > raw.rate ? w : raw;
    }
    printf("%8d %16.0f %16.0f %8.2f%s\n", n, kt.rate, raw.rate,
           raw.rate > 0 ? kt.rate / raw.rate : 0,
           kt.failed + raw.failed > 0 ? "  (some connects failed)" : "");
    fflush(stdout);
    last_kt = kt;
    last_n = n;
  }
  if (last_n > 0 && last_kt.heap_after >= last_kt.heap_before) {
    printf("server heap per idle connection at N=%d: %.0f bytes (mallinfo2 in use %zu -> %zu)\n",
           last_n, static_cast<double>(last_kt.heap_after - last_kt.heap_before) / last_n,
           last_kt.heap_before, last_kt.heap_after);
  }
  return 0;
}
