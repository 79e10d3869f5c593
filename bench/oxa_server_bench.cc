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
// Then it compares oxa_server with rsyslog (below, before main).
//
// Usage: oxa_server_bench [seconds per case (default 3)] [oxa_server path]
//                         [all (default) | small | rsyslog: which part]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
#include "bench/ref_process.h"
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
  double start = 0;  // when the first byte was sent (now_s)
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
  r.start = t0;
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
// The comparison with rsyslog: the same flood of 160-byte records over TCP
// into a file, one connection, each server on a core of its own and the
// client on another.
//
// rsyslog (Debian's package, installed when missing with every service
// start forbidden) runs in the foreground (-n) with a configuration, a pid
// file and a work directory of its own in the run's directory, so that it
// touches nothing of the system's: imptcp listens on a loopback port and
// a ruleset of that input alone writes with omfile, in the traditional file
// format of Debian's own configuration. Its records are syslog lines of 160
// bytes with the line end; oxa_server's are records of 160 bytes on the
// wire (msg, a string of 148 characters, and cnt, an int), in batches of 400
// (one datagram each) and as single records, its output in a file too.
//
// A run ends when the output is complete: for oxa_server at the 0xB04 that
// follows the records, for rsyslog when its file holds every line (all lines
// have one length, measured on a first line sent before the run). The CPU
// time is the server's, all threads, over the run.

constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";
constexpr size_t kFloodBytes = 160;
constexpr size_t kFloodText = 148;  // msg of an oxa record of kFloodBytes
constexpr int kFloodBatch = 400;
constexpr char kSyslogHeader[] = "<13>Dec 16 02:00:00 benchhost bench: ";
constexpr double kFloodGoal = 3.0;  // oxa_server's records per CPU-second / rsyslog's

// FloodText is the text of record |i|, |len| characters: its number in
// four digits, then letters.
std::string FloodText(uint64_t i, size_t len) {
  char head[32];
  snprintf(head, sizeof head, "flood record %04u ", static_cast<unsigned>(1000 + i % 9000));
  std::string text = head;
  while (text.size() < len) {
    text += static_cast<char>('a' + text.size() % 26);
  }
  text.resize(len);
  return text;
}

// Repeat fills a block of about kBlockBytes with |unit|.
void Repeat(const std::vector<uint8_t> &unit, uint64_t records_per_unit, Stream *s) {
  size_t units = kBlockBytes / unit.size() > 0 ? kBlockBytes / unit.size() : 1;
  for (size_t i = 0; i < units; ++i) {
    s->block.insert(s->block.end(), unit.begin(), unit.end());
  }
  s->records_per_block = units * records_per_unit;
}

// MakeOxaFlood: the flood for oxa_server, in batches or single records.
Stream MakeOxaFlood(bool batches) {
  Stream s = MakeStream(false);  // its prefix (session, context) and suffix (0xA03)
  s.block.clear();
  oxa_test::OutDg one(oxa_test::kLog);
  oxa_test::OxaWriter w1(one.dg());
  oxa_test::WriteRecord(w1, FloodText(0, kFloodText), 1);
  if (one.payload().size() != kFloodBytes) {
    fprintf(stderr, "oxa_server_bench: a flood record has %zu bytes\n", one.payload().size());
    exit(1);
  }
  std::vector<uint8_t> unit;
  uint64_t per_unit = batches ? kFloodBatch : 1;
  for (uint64_t u = 0; u < (batches ? 1 : kFloodBatch); ++u) {
    oxa_test::OutDg dg(batches ? oxa_test::kBatch : oxa_test::kLog);
    oxa_test::OxaWriter w(dg.dg());
    if (batches) {
      w.U16(kFloodBatch);
    }
    for (uint64_t i = 0; i < per_unit; ++i) {
      uint64_t n = batches ? i : u;
      oxa_test::WriteRecord(w, FloodText(n, kFloodText), static_cast<int32_t>(n));
    }
    if (!w.ok()) {
      fprintf(stderr, "oxa_server_bench: the flood batch does not fit one datagram\n");
      exit(1);
    }
    std::vector<uint8_t> wire = dg.Wire();
    unit.insert(unit.end(), wire.begin(), wire.end());
  }
  Repeat(unit, kFloodBatch, &s);
  return s;
}

std::string SyslogLine(uint64_t i) {
  std::string head = kSyslogHeader;
  return head + FloodText(i, kFloodBytes - head.size() - 1) + "\n";
}

// MakeSyslogFlood: the flood for rsyslog, one line per record.
Stream MakeSyslogFlood() {
  Stream s;
  std::vector<uint8_t> unit;
  for (uint64_t i = 0; i < kFloodBatch; ++i) {
    std::string line = SyslogLine(i);
    unit.insert(unit.end(), line.begin(), line.end());
  }
  Repeat(unit, kFloodBatch, &s);
  return s;
}

// Cpus returns the CPUs this process may run on.
std::vector<int> Cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) {
        cpus.push_back(c);
      }
    }
  }
  return cpus;
}

// PinThreads puts every thread of |pid| on |cpu|; threads started later
// inherit it from the thread that starts them.
void PinThreads(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (d == nullptr) {
    return;
  }
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') {
      sched_setaffinity(static_cast<pid_t>(atoi(e->d_name)), sizeof set, &set);
    }
  }
  closedir(d);
}

off_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// CountLines counts the line ends of |path|.
uint64_t CountLines(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t lines = 0;
  static char buf[1 << 20];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0) {
    for (const char *p = buf;
         (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(buf + got - p)))) !=
         nullptr;
         ++p) {
      ++lines;
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return lines;
}

// AwaitSize waits until |path| holds at least |bytes|, polling every
// millisecond, for |seconds| at most. Returns the time it did (now_s), or
// 0.
double AwaitSize(const std::string &path, off_t bytes, double seconds) {
  double until = zaric_bench::now_s() + seconds;
  for (;;) {
    double now = zaric_bench::now_s();
    if (FileSize(path) >= bytes) {
      return now;
    }
    if (now > until) {
      return 0;
    }
    usleep(1000);
  }
}

bool InstallRsyslog() {
  return zaric_bench::InstallPackages("oxa_server_bench", "rsyslog is missing; install rsyslog",
                                      {"rsyslog"}) &&
         access(kRsyslogd, X_OK) == 0;
}

// StartRsyslog starts rsyslogd with its files in |dir| on a free loopback
// port, writing to |out|; false, with nothing left running, when it never
// listens.
bool StartRsyslog(const std::string &dir, const std::string &out, pid_t *pid, int *port) {
  std::string work = dir + "/rsyslog-work";
  mkdir(work.c_str(), 0700);
  for (int attempt = 0; attempt < 10; ++attempt) {
    *port = zaric_bench::free_loopback_port();
    std::string conf = "global(workDirectory=\"" + work + "\")\n" +
                       "module(load=\"imptcp\")\n"
                       "input(type=\"imptcp\" address=\"127.0.0.1\" port=\"" +
                       std::to_string(*port) + "\" ruleset=\"flood\")\n" +
                       "ruleset(name=\"flood\") {\n"
                       "  action(type=\"omfile\" file=\"" +
                       out + "\" template=\"RSYSLOG_TraditionalFileFormat\")\n}\n";
    if (!zaric_bench::WriteFile(dir + "/rsyslog.conf", conf, 0600)) {
      return false;
    }
    int log = open((dir + "/rsyslog.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    *pid = zaric_bench::Spawn(
        {kRsyslogd, "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslog.pid"}, log,
        zaric_bench::ChildStderr::kWithOutput);
    if (log >= 0) {
      close(log);
    }
    if (*pid < 0) {
      return false;
    }
    if (zaric_bench::AwaitListener(pid, *port, 2000)) {
      return true;
    }
    zaric_bench::StopProcess(pid);
  }
  return false;
}

struct FloodResult {
  double rate = 0;          // records per second
  double cpu_per_mill = 0;  // CPU-seconds per million records
  uint64_t records = 0;
  bool ok = false;
};

void PrintFlood(const char *name, const FloodResult &r, const FloodResult &ref) {
  if (!r.ok) {
    printf("%-20s %12s %20s %10s\n", name, "failed", "-", "-");
    return;
  }
  double ratio = r.cpu_per_mill > 0 && ref.ok ? ref.cpu_per_mill / r.cpu_per_mill : 0;
  printf("%-20s %12.0f %20.2f %9.2fx\n", name, r.rate, r.cpu_per_mill, ratio);
}

FloodResult RunRsyslog(const std::string &dir, double seconds, int server_cpu) {
  FloodResult res;
  std::string out = dir + "/rsyslog.out";
  pid_t pid = -1;
  int port = 0;
  if (!StartRsyslog(dir, out, &pid, &port)) {
    fprintf(stderr, "oxa_server_bench: rsyslogd does not start; its log:\n%s",
            zaric_bench::ReadFile(dir + "/rsyslog.log").c_str());
    return res;
  }
  PinThreads(pid, server_cpu);
  // One line first: its length in the file gives the length of every line.
  int fd = zaric_bench::connect_loopback(port);
  std::string first = SyslogLine(0);
  bool sent = fd >= 0 && send(fd, first.data(), first.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(first.size());
  if (fd >= 0) {
    close(fd);
  }
  off_t line = 0;
  if (sent && AwaitSize(out, 1, 10) > 0) {
    usleep(100000);
    line = FileSize(out);
  }
  if (line <= 0) {
    fprintf(stderr, "oxa_server_bench: rsyslogd wrote nothing\n");
    zaric_bench::StopProcess(&pid);
    return res;
  }
  Stream s = MakeSyslogFlood();
  double cpu0 = CpuSeconds(pid);
  Result r = RunClient(port, 1, s, seconds, true, [] {});
  // Beyond ten times the run, the lines are lost.
  double done = AwaitSize(out, line * static_cast<off_t>(1 + r.records), 10 * seconds + 10);
  double cpu = CpuSeconds(pid) - cpu0;
  zaric_bench::StopProcess(&pid);
  off_t size = FileSize(out);
  unlink(out.c_str());
  if (r.failed > 0 || done <= 0 || size != line * static_cast<off_t>(1 + r.records)) {
    fprintf(stderr, "oxa_server_bench: rsyslogd wrote %lld bytes for %llu lines of %lld\n",
            static_cast<long long>(size), static_cast<unsigned long long>(1 + r.records),
            static_cast<long long>(line));
    return res;
  }
  res.records = r.records;
  res.rate = static_cast<double>(r.records) / (done - r.start);
  res.cpu_per_mill = cpu * 1e6 / static_cast<double>(r.records);
  res.ok = true;
  return res;
}

FloodResult RunOxaFlood(const std::string &binary, const std::string &dir, double seconds,
                        int server_cpu, bool batches) {
  FloodResult res;
  std::string out = dir + "/oxa.out";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zaric_bench::OxaServerProc server;
  zaric_bench::OxaServerLaunch launch;
  launch.out_fd = fd;
  bool started = fd >= 0 && zaric_bench::start_oxa_server(binary, dir, launch, &server);
  if (fd >= 0) {
    close(fd);
  }
  if (!started) {
    fprintf(stderr, "oxa_server_bench: cannot start %s\n", binary.c_str());
    return res;
  }
  PinThreads(server.pid, server_cpu);
  Stream s = MakeOxaFlood(batches);
  double cpu0 = CpuSeconds(server.pid);
  Result r = RunClient(server.port, 1, s, seconds, false, [] {});
  double cpu = CpuSeconds(server.pid) - cpu0;
  zaric_bench::stop_oxa_server(&server);
  // Every record printed: its line, with the session's start and end lines.
  uint64_t lines = CountLines(out);
  unlink(out.c_str());
  if (r.failed > 0 || r.seconds <= 0 || lines != r.records + 2) {
    fprintf(stderr, "oxa_server_bench: oxa_server printed %llu lines for %llu records\n",
            static_cast<unsigned long long>(lines), static_cast<unsigned long long>(r.records));
    return res;
  }
  res.records = r.records;
  res.rate = static_cast<double>(r.records) / r.seconds;
  res.cpu_per_mill = cpu * 1e6 / static_cast<double>(r.records);
  res.ok = true;
  return res;
}

// CompareWithRsyslog runs the comparison and prints it.
void CompareWithRsyslog(const std::string &binary, const std::string &dir, double seconds) {
  if (access(kRsyslogd, X_OK) != 0 && !InstallRsyslog()) {
    printf("rsyslog comparison skipped: %s is missing\n", kRsyslogd);
    return;
  }
  std::vector<int> cpus = Cpus();
  if (cpus.size() < 2) {
    printf("rsyslog comparison skipped: it needs two CPUs\n");
    return;
  }
  int client_cpu = cpus[cpus.size() - 2];
  int server_cpu = cpus.back();
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_SET(client_cpu, &mine);
  sched_setaffinity(0, sizeof mine, &mine);
  printf(
      "\noxa_server against rsyslog (imptcp in, omfile out): %zu-byte records over TCP into a "
      "file, one connection, the server on CPU %d and the client on CPU %d, %.1f s each\n",
      kFloodBytes, server_cpu, client_cpu, seconds);
  printf("%-20s %12s %20s %10s\n", "server", "records/s", "CPU-s per million", "ratio");
  FloodResult ref = RunRsyslog(dir, seconds, server_cpu);
  PrintFlood("rsyslog", ref, ref);
  fflush(stdout);
  FloodResult batches = RunOxaFlood(binary, dir, seconds, server_cpu, true);
  PrintFlood("oxa_server batches", batches, ref);
  fflush(stdout);
  FloodResult singles = RunOxaFlood(binary, dir, seconds, server_cpu, false);
  PrintFlood("oxa_server singles", singles, ref);
  sched_setaffinity(0, sizeof all, &all);
  double ratio = batches.ok && ref.ok ? ref.cpu_per_mill / batches.cpu_per_mill : 0;
  printf(
      "(ratio: records per CPU-second against rsyslog's)\n"
      "target: oxa_server batches >= %.0fx rsyslog's records per CPU-second: %.2fx, %s\n",
      kFloodGoal, ratio, ratio >= kFloodGoal ? "met" : "MISSED");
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
  std::string part = argc > 3 ? argv[3] : "all";
  if (part != "all" && part != "small" && part != "rsyslog") {
    fprintf(stderr, "oxa_server_bench: the part is all, small or rsyslog, not %s\n", part.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  zaric_bench::raise_nofile();
  std::string dir = zaric_bench::make_oxa_server_dir("oxa_bench");
  if (dir.empty()) {
    perror("oxa_server_bench: mkdtemp");
    return 1;
  }

  if (part == "rsyslog") {
    CompareWithRsyslog(binary, dir, seconds);
    zaric_bench::RemoveDir(dir);  // rsyslog's files too
    return 0;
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
  if (part == "all") {
    CompareWithRsyslog(binary, dir, seconds);
  }
  zaric_bench::RemoveDir(dir);  // rsyslog's files too
  return 0;
}
