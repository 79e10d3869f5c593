// oxa_server_bench: log records per second through the real oxa_server, and
// the same byte stream into a raw TCP sink, in the same run.
//
// For each case (1 connection, then 100; single 0xA01 records, then 0xA05
// batches of 4096) the driver starts oxa_server (standard output to
// /dev/null) in a temporary directory with an empty "oxa.conf" on a free
// loopback port. Each connection creates one session, announces the context
// once (field "msg", a string, and "cnt", an int) and then sends small
// records of 13 bytes for a fixed time; it ends with an 0xA03 and waits for
// the 0xB04, which the server sends only after it handled every record before
// it. The records and bytes of the records' datagrams, over the time from the
// first record to the last 0xB04, give the rates. The server's CPU time
// (utime + stime of /proc/<pid>/stat) per record and, with 100 connections,
// its peak memory (VmHWM of /proc/<pid>/status, at half time and at the end)
// are printed beside them.
//
// The reference is the minimal epoll loop of bench/async_echo run as a sink:
// it accepts, reads and discards. The driver sends it the same byte stream
// over the same number of connections for the same time, then half-closes
// each connection and waits for the sink to close it.
//
// One client process (this one, single-threaded, non-blocking sockets) and
// one server process; the machine needs two cores for the server to have
// one of its own.
//
// Usage: oxa_server_bench [seconds per case (default 3)] [oxa_server path]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/echo_driver.h"
#include "bench/oxa_bench_server.h"
#include "tools/oxa_sender/oxa_demo.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

constexpr int kBatch = 4096;
constexpr double kTarget = 1e6;  // small records per second with batches
constexpr size_t kBlockBytes = 256 * 1024;

// ---------------------------------------------------------------------------
// What each connection sends

struct Stream {
  std::vector<uint8_t> prefix;  // CREATE_SESSION and the context
  std::vector<uint8_t> block;   // whole datagrams, repeated while the time runs
  std::vector<uint8_t> suffix;  // the 0xA03 (empty for the sink)
  uint64_t records_per_block = 0;
};

Stream MakeStream(bool batches) {
  Stream s;
  oxa_test::OutDg create(oxa_test::kCreateSession, 1, 0);
  oxa_test::OutDg context(oxa_test::kContext);
  oxa_test::OxaWriter c(context.dg());
  c.Field(oxa_test::kPeerMsg, oxa_test::kString, "msg")
      .Field(oxa_test::kPeerCnt, oxa_test::kInt, "cnt");
  for (const oxa_test::OutDg *dg : {&create, &context}) {
    std::vector<uint8_t> w = dg->Wire();
    s.prefix.insert(s.prefix.end(), w.begin(), w.end());
  }
  // One unit: a datagram of one record, or of a batch of 4096 records.
  std::vector<uint8_t> unit;
  uint64_t records_per_unit = batches ? kBatch : 1;
  {
    oxa_test::OutDg dg(batches ? oxa_test::kBatch : oxa_test::kLog);
    oxa_test::OxaWriter w(dg.dg());
    if (batches) {
      w.U16(kBatch);
    }
    for (uint64_t i = 0; i < records_per_unit; ++i) {
      oxa_test::WriteRecord(w, "ab", static_cast<int32_t>(1000 + i % 9000));
    }
    if (!w.ok()) {
      fprintf(stderr, "oxa_server_bench: the batch does not fit one datagram\n");
      exit(1);
    }
    unit = dg.Wire();
  }
  size_t units = kBlockBytes / unit.size() > 0 ? kBlockBytes / unit.size() : 1;
  for (size_t i = 0; i < units; ++i) {
    s.block.insert(s.block.end(), unit.begin(), unit.end());
  }
  s.records_per_block = units * records_per_unit;
  oxa_test::OutDg echo(oxa_test::kEchoRequest);
  oxa_test::OxaWriter e(echo.dg());
  e.U32(0x6F786121);
  s.suffix = echo.Wire();
  return s;
}

// ---------------------------------------------------------------------------
// The client: every connection in one epoll loop

struct Conn {
  int fd = -1;
  int phase = 0;  // 0 prefix, 1 blocks, 2 suffix, 3 waiting for the end, 4 done
  size_t off = 0;
  uint64_t blocks = 0;
  std::vector<uint8_t> in;
  bool failed = false;
};

struct Result {
  double seconds = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;  // bytes of the records' datagrams
  int failed = 0;
};

// GotEcho reads the server's datagrams from |c.in|: true once the 0xB04
// arrived.
bool GotEcho(Conn &c) {
  bool echo = false;
  zaric_bench::take_datagrams(&c.in,
                              [&](int type) { echo = echo || type == oxa_test::kEchoReply; });
  return echo;
}

// RunClient sends |s| on |n| connections to |port| for |seconds|; |sink|:
// the peer only reads (the end is its close), else it answers the 0xA03.
// |at_half| runs once at half time.
template <typename F>
Result RunClient(int port, int n, const Stream &s, double seconds, bool sink, F at_half) {
  Result r;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(n));
  for (Conn &c : conns) {
    c.fd = zaric_bench::connect_loopback(port);
    if (c.fd < 0) {
      c.failed = true;
      c.phase = 4;
      ++r.failed;
      continue;
    }
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  double t0 = zaric_bench::now_s();
  double stop_at = t0 + seconds;
  double last_end = t0;
  bool half_done = false;
  int open = n - r.failed;
  std::vector<epoll_event> events(256);
  uint8_t rbuf[65536];
  while (open > 0) {
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    double now = zaric_bench::now_s();
    if (!half_done && now >= t0 + seconds / 2) {
      half_done = true;
      at_half();
    }
    bool stopping = now >= stop_at;
    for (int i = 0; i < k; ++i) {
      Conn &c = *static_cast<Conn *>(events[static_cast<size_t>(i)].data.ptr);
      if (c.phase == 4) {
        continue;
      }
      if ((events[static_cast<size_t>(i)].events & EPOLLOUT) != 0) {
        while (c.phase < 3) {
          const std::vector<uint8_t> &buf = c.phase == 0   ? s.prefix
                                            : c.phase == 1 ? s.block
                                                           : s.suffix;
          if (c.off < buf.size()) {
            ssize_t w = send(c.fd, buf.data() + c.off, buf.size() - c.off, MSG_NOSIGNAL);
            if (w < 0 && errno == EAGAIN) {
              break;
            }
            if (w <= 0) {
              c.failed = true;
              c.phase = 4;
              --open;
              break;
            }
            c.off += static_cast<size_t>(w);
            if (c.off < buf.size()) {
              continue;
            }
          }
          c.off = 0;
          if (c.phase == 1) {
            ++c.blocks;
          }
          if (c.phase == 0 || (c.phase == 1 && stopping) || c.phase == 2) {
            ++c.phase;
          }
          if (c.phase == 2 && sink) {
            shutdown(c.fd, SHUT_WR);
            c.phase = 3;
          }
          if (c.phase == 3) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
      }
      if (c.phase != 4 && (events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP)) != 0) {
        ssize_t got = recv(c.fd, rbuf, sizeof rbuf, 0);
        bool ended = false;
        if (got > 0 && !sink) {
          c.in.insert(c.in.end(), rbuf, rbuf + got);
          ended = c.phase == 3 && GotEcho(c);
          if (c.phase < 3) {
            GotEcho(c);  // ESTABLISHED
          }
        } else if (got == 0) {
          ended = true;
          c.failed = !sink || c.phase != 3;
        } else if (got < 0 && errno != EAGAIN) {
          ended = true;
          c.failed = true;
        }
        if (ended) {
          c.phase = 4;
          last_end = zaric_bench::now_s();
          --open;
        }
      }
    }
  }
  for (Conn &c : conns) {
    if (c.fd >= 0) {
      close(c.fd);
    }
    r.records += c.blocks * s.records_per_block;
    r.bytes += c.blocks * s.block.size();
    r.failed += c.failed ? 1 : 0;
  }
  close(ep);
  r.seconds = last_end - t0;
  return r;
}

// ---------------------------------------------------------------------------
// The server under test

// CpuSeconds reads utime + stime of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) {
      utime = strtoull(f.c_str(), nullptr, 10);
    } else if (i == 15) {
      stime = strtoull(f.c_str(), nullptr, 10);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return atol(line.c_str() + 6);
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The reference: the minimal epoll loop of async_echo, reading and
// discarding; a connection is closed at its end of stream.

pid_t StartSink(int *out_port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    perror("oxa_server_bench: sink");
    exit(1);
  }
  *out_port = ntohs(sin.sin_port);
  pid_t pid = fork();
  if (pid != 0) {
    close(listener);
    return pid;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<epoll_event> events(1024);
  static char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == listener) {
        int s;
        while ((s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          int on = 1;
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          ev.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
        }
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) {
        continue;
      }
      if (r <= 0) {
        close(fd);
      }
    }
  }
}

// ---------------------------------------------------------------------------

struct Case {
  int conns;
  bool batches;
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    seconds = 3.0;
  }
  std::string binary = argc > 2 ? argv[2] : OXA_SERVER_BINARY;
  signal(SIGPIPE, SIG_IGN);
  zaric_bench::raise_nofile();
  std::string dir = zaric_bench::make_oxa_server_dir("oxa_bench");
  if (dir.empty()) {
    perror("oxa_server_bench: mkdtemp");
    return 1;
  }

  printf(
      "oxa_server_bench: small records (13 bytes: a 2-character string and an int) through "
      "oxa_server, %.1f s per case\n",
      seconds);
  printf("%5s %-8s %14s %12s %12s %8s %12s\n", "conns", "sends", "records/s", "MB/s", "sink MB/s",
         "ratio", "server CPU");
  const Case cases[] = {{1, false}, {1, true}, {100, false}, {100, true}};
  double batch_rate_1 = 0;
  std::string memory;
  for (const Case &c : cases) {
    Stream s = MakeStream(c.batches);
    zaric_bench::OxaServerProc server;
    if (!zaric_bench::start_oxa_server(binary, dir, &server)) {
      fprintf(stderr, "oxa_server_bench: cannot start %s\n", binary.c_str());
      return 1;
    }
    double cpu0 = CpuSeconds(server.pid);
    long half = -1;
    Result oxa =
        RunClient(server.port, c.conns, s, seconds, false, [&] { half = VmHwmKb(server.pid); });
    double cpu = CpuSeconds(server.pid) - cpu0;
    long end = VmHwmKb(server.pid);
    zaric_bench::stop_oxa_server(&server);

    int sink_port = 0;
    pid_t sink = StartSink(&sink_port);
    Result raw = RunClient(sink_port, c.conns, s, seconds, true, [] {});
    kill(sink, SIGKILL);
    waitpid(sink, nullptr, 0);

    double rate = oxa.seconds > 0 ? static_cast<double>(oxa.records) / oxa.seconds : 0;
    double mbs = oxa.seconds > 0 ? static_cast<double>(oxa.bytes) / oxa.seconds / 1e6 : 0;
    double raw_mbs = raw.seconds > 0 ? static_cast<double>(raw.bytes) / raw.seconds / 1e6 : 0;
    double cpu_ns = oxa.records > 0 ? cpu * 1e9 / static_cast<double>(oxa.records) : 0;
    printf("%5d %-8s %14.0f %12.1f %12.1f %8.3f %9.0f ns%s\n", c.conns,
           c.batches ? "batches" : "singles", rate, mbs, raw_mbs, raw_mbs > 0 ? mbs / raw_mbs : 0,
           cpu_ns, oxa.failed + raw.failed > 0 ? "  (some connections failed)" : "");
    fflush(stdout);
    if (c.batches && c.conns == 1) {
      batch_rate_1 = rate;
    }
    if (c.conns == 100) {
      memory += std::string("server peak memory with 100 connections (") +
                (c.batches ? "batches" : "singles") + "): VmHWM " + std::to_string(half) +
                " kB at half time, " + std::to_string(end) + " kB at the end\n";
    }
  }
  printf("%s", memory.c_str());
  printf("target: >= %.0f small records/s with batches on one connection: %.0f, %s\n", kTarget,
         batch_rate_1, batch_rate_1 >= kTarget ? "met" : "MISSED");
  zaric_bench::remove_oxa_server_dir(dir);
  return 0;
}
