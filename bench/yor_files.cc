// yor_files: files per second sent through a content-inspection server and
// returned whole, against the echo service of a reference server (Debian's
// c-icap), in the same run.
//
// Our side: the test content-inspection server (tools/yor_test_server) in
// echo mode on a loopback port; this process is the client, linked from the
// library. Each session does what yor_client does for one file, from memory
// to memory: the request, the input pushed in blocks of 16384 bytes (a
// refused block is pushed again on YOR_SIGNAL_BUFFER_SPACE), then its end;
// the server grants flow 2, skips flow 1 and sends every byte back on it,
// and the destination handler compares what arrives with the file instead of
// writing it anywhere. A file counts once its bytes came back whole, the
// server's end of flow 1 was delivered and its reply said safe and
// unchanged. The driver and the server both set ZARIC_NO_NAGLE.
//
// Each "client" runs its files one after another; with 4 clients, 4
// sessions are in flight on the driver's one loop. Each client is an entity
// of its own, so that its sessions share one comm when the SDK keeps it; the
// connections the client opened (YOR_SIGNAL_CONNECTED) are printed, to show
// whether it did. The 64 KiB cell is also run with
// ZARIC_SINGLE_SESSION_COMM, a new comm per session, as yor_client runs.
//
// The reference: Debian's c-icap with its echo service, in the foreground
// (-N), with a configuration of this driver's own in a temporary directory
// (a loopback port, its pid file, command socket, logs and temporary files in
// that directory, bodies up to 2 MiB kept in memory, the echo service only).
// Before timing, one `c-icap-client -f FILE -o OUT -no204 -nopreview` per
// file size confirms that the echo returns the whole body (without
// -nopreview the echo service answers every second preview with 204, which
// -no204 does not forbid). The load is
// `c-icap-stretch -i 127.0.0.1 -p P -s echo -t 1|4 -m N FILE`; its time is
// the wall time of the process, and the files it counts are the RESPMOD
// lines of the server's access log answered 200 (a 204 returns no body and
// is printed beside it, not counted). c-icap-stretch pauses after each
// request, so the same server is also loaded directly (IcapConn below: one
// kept connection per client, no preview, no 204), and both ratios are
// printed: the direct load's is the fair figure, the one the target is
// judged on; c-icap-stretch's is indicative only, its time holding its own
// pauses and its count resting on the access log.
//
// Per cell, both sides run about 2 s: a short run first sets the count. The
// rates are files per second and MB/s of payload one way (1 MB = 10^6
// bytes); for ours also the CPU time per MB of the driver (getrusage) and of
// the server process (/proc/<pid>/stat), and the ratios ours / c-icap in
// files per second, target >= 1.0.
//
// When c-icap is missing the driver installs the package (as root) with
// apt-get, with a /usr/sbin/policy-rc.d that exits 101 for the time of the
// install, so that the package starts no system service; a policy-rc.d that
// was there before is set aside and put back. Run by hand only; no test
// runs it.
//
// Usage: yor_files [-ours] [-cell N] [yor_test_server path]
//   -ours: our side only, without the reference (for profiling)
//   -cell N: only the Nth cell of the table, from 0
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/oxa_bench_server.h"
#include "bench/ref_process.h"
#include "platform/loop/event.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_bench::NowS;
using zaric_bench::ReadFile;
using zaric_bench::StopProcess;
using zaric_bench::WriteFile;

constexpr double kTarget = 1.0;     // ours / c-icap, files per second
constexpr double kCellSeconds = 2;  // each side's timed run, about
constexpr double kTrialSeconds = 0.25;
constexpr double kAccessLogWaitSeconds = 5;  // for c-icap's last log lines
constexpr int kPushBlock = 16384;            // yor_client's read block
constexpr int kMaxClients = 4;
constexpr const char *kIcap = "/usr/bin/c-icap";
constexpr const char *kIcapClient = "/usr/bin/c-icap-client";
constexpr const char *kIcapStretch = "/usr/bin/c-icap-stretch";
constexpr const char *kIcapModules = "/usr/lib/x86_64-linux-gnu/c_icap";

bool g_ours_only = false;  // -ours
int g_cell = -1;           // -cell N; -1: all
long g_all_files = 0;      // ours, trial runs included: per-file profiles divide by it

// ---------------------------------------------------------------------------
// Child processes, started without a shell

// The reference's tools write their progress and errors on standard error;
// this driver sends it with their output, /dev/null unless asked.
pid_t Spawn(const std::vector<std::string> &argv, int out_fd) {
  return zaric_bench::Spawn(argv, out_fd, zaric_bench::ChildStderr::kWithOutput);
}

bool RunWait(const std::vector<std::string> &argv, double *seconds = nullptr, int out_fd = -1) {
  return zaric_bench::RunWait(argv, seconds, out_fd, zaric_bench::ChildStderr::kWithOutput);
}

// CpuSeconds gives the user and system time of process |pid| so far
// (fields 14 and 15 of /proc/<pid>/stat), or -1.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// The reference: installing c-icap, running it, confirming the echo, the load

bool HaveReference() {
  return access(kIcap, X_OK) == 0 && access(kIcapClient, X_OK) == 0 &&
         access(kIcapStretch, X_OK) == 0 &&
         access((std::string(kIcapModules) + "/srv_echo.so").c_str(), R_OK) == 0;
}

// InstallReference installs c-icap (see InstallPackages).
bool InstallReference() {
  return zaric_bench::InstallPackages("yor_files", "c-icap is missing; install it", {"c-icap"}) &&
         HaveReference();
}

struct Icap {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
};

// StartIcap writes c-icap's configuration into |dir| and starts it on a free
// loopback port; another process may take the port first, so a server that
// exits at once is started again on another, ten times at most.
bool StartIcap(const std::string &dir, Icap *out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Icap icap;
    icap.dir = dir;
    icap.port = zaric_bench::free_loopback_port();
    std::string conf = "PidFile " + dir + "/c-icap.pid\n" + "CommandsSocket " + dir +
                       "/c-icap.ctl\n" + "Port 127.0.0.1:" + std::to_string(icap.port) + "\n" +
                       "Timeout 300\n"
                       "MaxKeepAliveRequests 0\n"
                       "KeepAliveTimeout 600\n"
                       "StartServers 1\n"
                       "MaxServers 1\n"
                       "MinSpareThreads 4\n"
                       "MaxSpareThreads 10\n"
                       "ThreadsPerChild 10\n"
                       "MaxRequestsPerChild 0\n"
                       "Pipelining on\n"
                       // Bodies of every cell stay in memory, as ours do.
                       "MaxMemObject 2097152\n"
                       "DebugLevel 0\n"
                       "TmpDir " +
                       dir + "\n" + "ModulesDir " + kIcapModules + "\n" + "ServicesDir " +
                       kIcapModules + "\n" + "ServerLog " + dir + "/server.log\n" + "AccessLog " +
                       dir + "/access.log\n" + "Service echo srv_echo.so\n";
    if (!WriteFile(dir + "/c-icap.conf", conf, 0600)) {
      return false;
    }
    icap.pid = Spawn({kIcap, "-N", "-f", dir + "/c-icap.conf", "-d", "0"}, -1);
    if (icap.pid < 0) {
      return false;
    }
    if (zaric_bench::AwaitListener(&icap.pid, icap.port, 1000)) {
      *out = icap;
      return true;
    }
    StopProcess(&icap.pid);
  }
  fprintf(stderr, "yor_files: c-icap did not start (see %s/server.log)\n", dir.c_str());
  return false;
}

// CheckIcapEcho sends |file| once with c-icap-client, 204 refused, and
// checks that the body comes back whole. Without a preview: the echo service
// answers every second preview with 204, which -no204 does not forbid.
bool CheckIcapEcho(const Icap &icap, const std::string &file, const std::string &content) {
  std::string out = file + ".echo";
  bool ok = RunWait({kIcapClient, "-i", "127.0.0.1", "-p", std::to_string(icap.port), "-s", "echo",
                     "-f", file, "-o", out, "-no204", "-nopreview"});
  bool same = ok && ReadFile(out) == content;
  unlink(out.c_str());
  if (!same) {
    fprintf(stderr, "yor_files: c-icap's echo of %s did not return the whole body\n", file.c_str());
  }
  return same;
}

// AccessCounts counts the RESPMOD lines of c-icap's access log answered 200
// and 204, and all of them.
void AccessCounts(const Icap &icap, long *ok200, long *ok204, long *all) {
  *ok200 = 0;
  *ok204 = 0;
  *all = 0;
  std::istringstream lines(ReadFile(icap.dir + "/access.log"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" RESPMOD ") == std::string::npos) {
      continue;
    }
    ++*all;
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, " 200") == 0) {
      ++*ok200;
    } else if (line.size() >= 4 && line.compare(line.size() - 4, 4, " 204") == 0) {
      ++*ok204;
    }
  }
}

struct Run {
  double seconds = 0;
  long files = 0;         // returned whole
  long connects = 0;      // ours: connections opened
  long unanswered = 0;    // reference: 204 answers
  double client_cpu = 0;  // ours only
  double server_cpu = 0;
  bool ok = false;
};

// RunStretch runs c-icap-stretch with |threads| threads and at most
// |requests| requests on |file|.
Run RunStretch(const Icap &icap, const std::string &file, int threads, long requests) {
  Run run;
  long before200 = 0;
  long before204 = 0;
  long before_all = 0;
  AccessCounts(icap, &before200, &before204, &before_all);
  run.ok = RunWait({kIcapStretch, "-i", "127.0.0.1", "-p", std::to_string(icap.port), "-s", "echo",
                    "-t", std::to_string(threads), "-m", std::to_string(requests), file},
                   &run.seconds);
  // The access log is written as each request ends and may trail the
  // client's exit under load: wait until it holds a line per request asked
  // for, within a bound (a request that never reached the server leaves no
  // line), so that a late line is not counted as a missing file.
  long after200 = 0;
  long after204 = 0;
  long after_all = 0;
  const double log_deadline = NowS() + kAccessLogWaitSeconds;
  for (;;) {
    AccessCounts(icap, &after200, &after204, &after_all);
    if (after_all - before_all >= requests || NowS() >= log_deadline) {
      break;
    }
    usleep(10000);
  }
  if (after_all - before_all < requests) {
    fprintf(stderr, "yor_files: c-icap's access log holds %ld of %ld requests after %.0f s\n",
            after_all - before_all, requests, kAccessLogWaitSeconds);
  }
  run.files = after200 - before200;
  run.unanswered = after204 - before204;
  run.ok = run.ok && run.files > 0;
  if (!run.ok) {
    fprintf(stderr, "yor_files: c-icap-stretch -t %d -m %ld %s failed\n", threads, requests,
            file.c_str());
  }
  return run;
}

// The same server loaded without c-icap-stretch: c-icap-stretch pauses 0.5 s
// after each request of each of its threads, and lets the echo service
// answer every second request's preview with 204, so that its figures
// measure its own pauses. This load keeps one connection per thread and
// sends each file as one RESPMOD without preview and without "Allow: 204",
// so that every body comes back; it reads the answer while it sends and
// compares the body with the file.
class IcapConn {
 public:
  IcapConn(int port, const std::string &content) : port_(port), content_(content) {
    head_ = "RESPMOD icap://127.0.0.1:" + std::to_string(port) +
            "/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n";
    std::string http =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(content.size()) + "\r\n\r\n";
    head_ += "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", content.size());
    head_ += http + size;
  }
  ~IcapConn() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // One request and its whole answer; false on any failure or a body that
  // differs. A connection the server closed between requests is opened
  // again.
  bool Exchange() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) {
        return false;
      }
      bool fresh = false;
      if (Once(&fresh)) {
        return true;
      }
      close(fd_);
      fd_ = -1;
      if (!fresh) {
        return false;
      }
    }
    return false;
  }

 private:
  bool Connect() {
    fd_ = zaric_bench::connect_loopback(port_);
    if (fd_ < 0) {
      return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Once sends the request while reading the answer. |*closed_early| is
  // set when the server had closed the connection before answering at all.
  bool Once(bool *closed_early) {
    static constexpr char kTail[] = "\r\n0\r\n\r\n";
    const std::pair<const char *, size_t> parts[] = {{head_.data(), head_.size()},
                                                     {content_.data(), content_.size()},
                                                     {kTail, sizeof kTail - 1}};
    size_t part = 0;
    size_t off = 0;
    in_.clear();
    pos_ = 0;
    state_ = kIcapHead;
    body_at_ = 0;
    bool answered = false;
    while (state_ != kDone) {
      pollfd p = {fd_, static_cast<short>(POLLIN | (part < 3 ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 30000) <= 0) {
        return false;
      }
      if ((p.revents & POLLOUT) != 0 && part < 3) {
        ssize_t w = send(fd_, parts[part].first + off, parts[part].second - off, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          *closed_early = !answered;
          return false;
        }
        off += w > 0 ? static_cast<size_t>(w) : 0;
        if (off == parts[part].second) {
          ++part;
          off = 0;
        }
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[65536];
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          *closed_early = !answered;
          return false;
        }
        if (r > 0) {
          answered = true;
          in_.append(buf, static_cast<size_t>(r));
          if (!Parse()) {
            return false;
          }
        }
      }
    }
    return part == 3 && body_at_ == content_.size();
  }

  // Parse advances over what arrived: the ICAP head (its status must be
  // 200), the encapsulated HTTP head, then the chunked body.
  bool Parse() {
    for (;;) {
      if (state_ == kIcapHead) {
        size_t end = in_.find("\r\n\r\n", pos_);
        if (end == std::string::npos) {
          return true;
        }
        std::string head = in_.substr(pos_, end - pos_);
        if (head.compare(0, 16, "ICAP/1.0 200 OK\r") != 0) {
          fprintf(stderr, "yor_files: c-icap answered \"%s\"\n",
                  head.substr(0, head.find('\r')).c_str());
          return false;
        }
        size_t at = head.find("res-body=");
        if (at == std::string::npos) {
          return false;
        }
        http_len_ = strtoul(head.c_str() + at + 9, nullptr, 10);
        pos_ = end + 4;
        state_ = kHttpHead;
      } else if (state_ == kHttpHead) {
        if (in_.size() - pos_ < http_len_) {
          return true;
        }
        pos_ += http_len_;
        state_ = kChunkSize;
      } else if (state_ == kChunkSize) {
        size_t end = in_.find("\r\n", pos_);
        if (end == std::string::npos) {
          return true;
        }
        chunk_ = strtoul(in_.c_str() + pos_, nullptr, 16);
        pos_ = end + 2;
        state_ = chunk_ == 0 ? kTrailer : kChunkData;
      } else if (state_ == kChunkData) {
        size_t n = std::min(chunk_, in_.size() - pos_);
        if (body_at_ + n > content_.size() ||
            memcmp(content_.data() + body_at_, in_.data() + pos_, n) != 0) {
          fprintf(stderr, "yor_files: c-icap's body differs from the file\n");
          return false;
        }
        body_at_ += n;
        pos_ += n;
        chunk_ -= n;
        if (chunk_ > 0) {
          Compact();
          return true;
        }
        state_ = kChunkEnd;
      } else if (state_ == kChunkEnd) {
        if (in_.size() - pos_ < 2) {
          return true;
        }
        pos_ += 2;
        state_ = kChunkSize;
      } else if (state_ == kTrailer) {
        if (in_.size() - pos_ < 2) {
          return true;
        }
        state_ = kDone;
        return true;
      } else {
        return true;
      }
      Compact();
    }
  }

  void Compact() {
    if (pos_ > 65536) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
  }

  enum State { kIcapHead, kHttpHead, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };
  int port_;
  const std::string &content_;
  std::string head_;
  int fd_ = -1;
  std::string in_;
  size_t pos_ = 0;
  State state_ = kIcapHead;
  size_t http_len_ = 0;
  size_t chunk_ = 0;
  size_t body_at_ = 0;
};

// RunDirect sends |requests| copies of |content| over |threads| connections,
// each thread taking the next request until none is left.
Run RunDirect(const Icap &icap, const std::string &content, int threads, long requests) {
  Run run;
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  double t0 = NowS();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      IcapConn conn(icap.port, content);
      while (!failed && next.fetch_add(1) < requests) {
        if (!conn.Exchange()) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread &t : pool) {
    t.join();
  }
  run.seconds = NowS() - t0;
  run.files = done;
  run.ok = !failed && done == requests;
  if (!run.ok) {
    fprintf(stderr, "yor_files: the direct load of c-icap failed after %ld requests\n",
            static_cast<long>(done));
  }
  return run;
}

// ---------------------------------------------------------------------------
// Our server

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string out;  // its standard output, a file of the run's directory
};

bool StartServer(const std::string &binary, const std::string &dir, Server *out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Server s;
    s.out = dir + "/yor_test_server.out";
    s.port = zaric_bench::free_loopback_port();
    int fd = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    s.pid = Spawn({binary, "-m", "echo", "-a", "127.0.0.1", "-p", std::to_string(s.port)}, fd);
    close(fd);
    std::string want = "yor_test_server: listening on 127.0.0.1:" + std::to_string(s.port) + "\n";
    std::string text;
    for (int i = 0; i < 1000 && s.pid > 0; ++i) {
      text = ReadFile(s.out);
      if (!text.empty() && text.find('\n') != std::string::npos) {
        break;
      }
      usleep(5000);
    }
    if (text == want) {
      *out = s;
      return true;
    }
    StopProcess(&s.pid);
    if (text.find("cannot listen") == std::string::npos) {
      fprintf(stderr, "yor_files: %s did not start (\"%s\")\n", binary.c_str(), text.c_str());
      return false;
    }
  }
  return false;
}

// ServerErrors returns the server's "ERROR" lines (a window exceeded) since
// byte |from| of its output.
std::string ServerErrors(const Server &s, size_t from) {
  std::string text = ReadFile(s.out);
  std::string errors;
  std::istringstream lines(from < text.size() ? text.substr(from) : "");
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("ERROR", 0) == 0) {
      errors += line + "\n";
    }
  }
  return errors;
}

// ---------------------------------------------------------------------------
// Our client, in this process

struct Driver;

// One client: its entity (so its own comm) and the session under way.
struct Client {
  Driver *driver = nullptr;
  ZaricEntity *entity = nullptr;
  ZaricSession *session = nullptr;
  size_t pushed = 0;
  bool end_pushed = false;
  size_t received = 0;
  bool mismatch = false;
  bool dest_ended = false;
  bool replied = false;
  int opinion = -1;
};

struct Driver {
  ZaricEnv *env = nullptr;
  ZaricEntity *target = nullptr;
  Client clients[kMaxClients];
  int client_count = 0;
  bool single_comm = false;
  const std::string *content = nullptr;
  long to_start = 0;
  long running = 0;
  long done = 0;
  long connects = 0;  // YOR_SIGNAL_CONNECTED: a new connection's first session
  bool failed = false;
};

Driver *g_driver = nullptr;
Client *g_starting = nullptr;  // the client whose session is being created

void Fail(const char *why) {
  if (!g_driver->failed) {
    fprintf(stderr, "yor_files: %s\n", why);
  }
  g_driver->failed = true;
}

Client *ClientOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<Client *>(*slot) : nullptr;
}

// Push pushes what remains of the file in yor_client's blocks; a refused
// block waits for YOR_SIGNAL_BUFFER_SPACE. Then the end.
void Push(Client *c) {
  const std::string &content = *c->driver->content;
  while (c->pushed < content.size()) {
    int n = static_cast<int>(std::min(content.size() - c->pushed, static_cast<size_t>(kPushBlock)));
    if (yor_push_data(c->session, content.data() + c->pushed, n) != 0) {
      return;
    }
    c->pushed += static_cast<size_t>(n);
  }
  if (!c->end_pushed) {
    c->end_pushed = true;
    yor_push_data(c->session, nullptr, 0);
  }
}

int OnSessionStart(ZaricSession *session) {
  *zaric_session_opaque(session) = g_starting;
  return 0;
}

void StartFile(Client *c) {
  Driver *d = c->driver;
  c->pushed = 0;
  c->end_pushed = false;
  c->received = 0;
  c->mismatch = false;
  c->dest_ended = false;
  c->replied = false;
  c->opinion = -1;
  zaric_info *request = zaric_info_init();
  if (request == nullptr ||
      yor_request_info_set(request, "bench.bin", YOR_UNSPECIFIED_CONTENT, YOR_UNKNOWN_PROTOCOL,
                           nullptr, YOR_RDWR, YOR_REPLY_ANYTIME) != 0 ||
      zaric_info_set(request, "file", "bench.bin", nullptr) != 0) {
    zaric_info_destroy(request);
    Fail("the request could not be built");
    return;
  }
  g_starting = c;
  c->session = yor_init_request(c->entity, d->target, request);
  g_starting = nullptr;
  zaric_info_destroy(request);
  if (c->session == nullptr) {
    Fail("no session");
    return;
  }
  --d->to_start;
  ++d->running;
  Push(c);
}

void StartNext(void *arg) {
  auto *c = static_cast<Client *>(arg);
  if (c->driver->to_start > 0 && !c->driver->failed) {
    StartFile(c);
  }
}

void OnSignal(ZaricSession *session, int signal, void *) {
  Client *c = ClientOf(session);
  if (c == nullptr || c->session != session) {
    return;
  }
  if (signal == YOR_SIGNAL_BUFFER_SPACE) {
    Push(c);
  } else if (signal == YOR_SIGNAL_CONNECTED) {
    ++c->driver->connects;
  }
}

int OnDest(ZaricSession *session, const char *data, int length) {
  Client *c = ClientOf(session);
  if (c == nullptr) {
    return -1;
  }
  if (data == nullptr) {
    c->dest_ended = true;
    return 0;
  }
  const std::string &content = *c->driver->content;
  size_t n = static_cast<size_t>(length);
  if (c->received + n > content.size() || memcmp(content.data() + c->received, data, n) != 0) {
    c->mismatch = true;
  }
  c->received += n;
  return 0;
}

int OnReply(ZaricSession *session, int opinion, const char *, zaric_info *) {
  if (Client *c = ClientOf(session)) {
    c->replied = true;
    c->opinion = opinion;
  }
  return 0;
}

void OnSessionEnd(ZaricSession *session) {
  Client *c = ClientOf(session);
  if (c == nullptr || c->session != session) {
    return;
  }
  Driver *d = c->driver;
  c->session = nullptr;
  --d->running;
  if (c->mismatch || c->received != d->content->size() || !c->dest_ended || !c->replied ||
      !yor_opinion_safe(c->opinion) || !yor_opinion_unchanged(c->opinion)) {
    fprintf(stderr, "yor_files: a session ended with %zu of %zu bytes back%s, end %s, reply %d\n",
            c->received, d->content->size(), c->mismatch ? " (differing)" : "",
            c->dest_ended ? "delivered" : "missing", c->replied ? c->opinion : -1);
    Fail("a file did not come back whole");
    return;
  }
  ++d->done;
  ++g_all_files;
  if (d->to_start > 0) {
    // Not from inside the session's destruction.
    zaric_schedule(d->env, 0, StartNext, c);
  }
}

bool OpenDriver(int port, int clients, bool single_comm, Driver *d) {
  g_driver = d;
  d->env = zaric_init(ZARIC_END_OF_LIST);
  if (d->env == nullptr) {
    return false;
  }
  d->client_count = clients;
  d->single_comm = single_comm;
  d->target =
      zaric_init_entity(d->env, yor_server_entity_type, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                        ZARIC_SERVER_PORT, htons(static_cast<uint16_t>(port)), ZARIC_NO_NAGLE, 0);
  if (d->target == nullptr) {
    return false;
  }
  for (int i = 0; i < clients; ++i) {
    Client &c = d->clients[i];
    c.driver = d;
    auto hook = [](auto f) { return reinterpret_cast<ZaricHookFunc>(f); };
    if (single_comm) {
      c.entity = zaric_init_entity(d->env, yor_client_entity_type, ZARIC_SESSION_CREATOR_HANDLER,
                                   hook(OnSessionStart), ZARIC_SESSION_DELETOR_HANDLER,
                                   hook(OnSessionEnd), ZARIC_SIGNALS_HANDLER, hook(OnSignal),
                                   YOR_DEST_DATA_HANDLER, hook(OnDest), YOR_REPLY_HANDLER,
                                   hook(OnReply), ZARIC_NO_NAGLE, ZARIC_SINGLE_SESSION_COMM, 0);
    } else {
      c.entity = zaric_init_entity(
          d->env, yor_client_entity_type, ZARIC_SESSION_CREATOR_HANDLER, hook(OnSessionStart),
          ZARIC_SESSION_DELETOR_HANDLER, hook(OnSessionEnd), ZARIC_SIGNALS_HANDLER, hook(OnSignal),
          YOR_DEST_DATA_HANDLER, hook(OnDest), YOR_REPLY_HANDLER, hook(OnReply), ZARIC_NO_NAGLE, 0);
    }
    if (c.entity == nullptr) {
      return false;
    }
  }
  return true;
}

void CloseDriver(Driver *d) {
  for (int i = 0; i < d->client_count; ++i) {
    if (d->clients[i].session != nullptr) {
      zaric_destroy_session(d->clients[i].session, END_BY_APPLICATION);
    }
    zaric_destroy_entity(d->clients[i].entity);
  }
  zaric_destroy_entity(d->target);
  if (d->env != nullptr) {
    // The connections the entities ended are freed while the loop exists.
    for (int i = 0; i < 10; ++i) {
      zaric::T_event_run_once(d->env->t_env, 0);
    }
    zaric_env_destroy(d->env);
  }
  g_driver = nullptr;
}

// RunOurs sends |files| copies of |content| through the server over |d|'s
// clients, all of them started at once, and returns the run's figures.
Run RunOurs(Driver *d, const Server &server, const std::string &content, long files) {
  Run run;
  d->content = &content;
  d->to_start = files;
  d->running = 0;
  d->done = 0;
  d->connects = 0;
  d->failed = false;
  double cpu0 = OwnCpuSeconds();
  double server0 = CpuSeconds(server.pid);
  double t0 = NowS();
  for (int i = 0; i < d->client_count && d->to_start > 0; ++i) {
    StartFile(&d->clients[i]);
  }
  double deadline = t0 + 120;
  while (d->done < files && !d->failed && NowS() < deadline) {
    if (zaric::T_event_run_once(d->env->t_env, 100) < 0) {
      Fail("the event loop failed");
    }
  }
  run.seconds = NowS() - t0;
  run.client_cpu = OwnCpuSeconds() - cpu0;
  run.server_cpu = CpuSeconds(server.pid) - server0;
  run.files = d->done;
  run.connects = d->connects;
  run.ok = !d->failed && d->done == files;
  if (!run.ok && !d->failed) {
    fprintf(stderr, "yor_files: %ld of %ld files in 120 s\n", d->done, files);
  }
  // What a failed run left in flight ends before the next.
  for (int i = 0; i < d->client_count; ++i) {
    if (d->clients[i].session != nullptr) {
      zaric_destroy_session(d->clients[i].session, END_BY_APPLICATION);
      d->clients[i].session = nullptr;
    }
  }
  return run;
}

// ---------------------------------------------------------------------------

// CountFor scales a trial run to about kCellSeconds.
long CountFor(const Run &trial, long tried, long at_least) {
  if (!trial.ok || trial.seconds <= 0) {
    return at_least;
  }
  double per_s = static_cast<double>(tried) / trial.seconds;
  return std::max(at_least, static_cast<long>(std::ceil(per_s * kCellSeconds)));
}

struct Cell {
  size_t size;
  int clients;
  bool single_comm;
};

std::string SizeName(size_t size) {
  return size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
                           : std::to_string(size >> 10) + " KiB";
}

double Rate(const Run &r) {
  return r.ok && r.seconds > 0 ? static_cast<double>(r.files) / r.seconds : 0;
}

int Bench(const std::string &binary, const std::string &dir) {
  Icap icap;
  if (!g_ours_only && !StartIcap(dir, &icap)) {
    return 1;
  }
  Server server;
  if (!StartServer(binary, dir, &server)) {
    StopProcess(&icap.pid);
    return 1;
  }
  const size_t sizes[] = {4096, 65536, 1048576};
  std::vector<std::string> contents;
  std::vector<std::string> files;
  bool ready = true;
  for (size_t size : sizes) {
    std::string content(size, '\0');
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(size);
    for (char &ch : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    std::string file = dir + "/file_" + std::to_string(size) + ".bin";
    ready = ready && WriteFile(file, content, 0644) &&
            (g_ours_only || CheckIcapEcho(icap, file, content));
    contents.push_back(std::move(content));
    files.push_back(file);
  }
  int rc = ready ? 0 : 1;
  const Cell cells[] = {
      {4096, 1, false},    {4096, 4, false},    {65536, 1, false}, {65536, 4, false},
      {1048576, 1, false}, {1048576, 4, false}, {65536, 1, true},  {65536, 4, true},
  };
  if (ready) {
    printf(
        "yor_files: files sent through an echoing server and returned whole, about %.0f s per "
        "cell and side; MB/s of payload one way (10^6 bytes)\n"
        "  ours: yor_test_server -m echo, the client in this process (no_nagle both); each client "
        "is an entity of its own, so that its sessions share one comm, except in the cells "
        "marked \"comm per session\" (ZARIC_SINGLE_SESSION_COMM, as yor_client runs); the "
        "connections it opened (YOR_SIGNAL_CONNECTED) show whether the comm was kept\n"
        "  c-icap (stretch): c-icap's echo service loaded by c-icap-stretch -t <clients>; only "
        "the answers 200 count (its 204s return no body), as counted in the access log; its "
        "ratio is indicative only (c-icap-stretch pauses after each request)\n"
        "  c-icap (direct): the same server, one kept connection per client, no preview, no 204; "
        "its ratio is the fair figure, the one the target is judged on\n",
        kCellSeconds);
    printf("%-20s %8s %10s %9s %11s %11s %8s\n", "", "files", "files/s", "MB/s", "client ms/MB",
           "server ms/MB", "ours/this");
  }
  for (const Cell &cell : cells) {
    if (!ready) {
      break;
    }
    if (g_cell >= 0 && &cell != &cells[g_cell % std::size(cells)]) {
      continue;
    }
    size_t index = cell.size == 4096 ? 0 : cell.size == 65536 ? 1 : 2;
    const std::string &content = contents[index];
    // Ours: trial runs that double until one lasts kTrialSeconds, then the
    // timed one.
    Driver d;
    size_t out_from = ReadFile(server.out).size();
    Run ours;
    if (!OpenDriver(server.port, cell.clients, cell.single_comm, &d)) {
      fprintf(stderr, "yor_files: the client entities could not be made\n");
    } else {
      long trial_files = cell.clients * 4L;
      Run trial;
      do {
        trial_files *= 2;
        trial = RunOurs(&d, server, content, trial_files);
      } while (trial.ok && trial.seconds < kTrialSeconds);
      if (trial.ok) {
        ours = RunOurs(&d, server, content, CountFor(trial, trial_files, cell.clients));
      }
    }
    CloseDriver(&d);
    std::string errors = ServerErrors(server, out_from);
    if (!errors.empty()) {
      fprintf(stderr, "yor_files: the server reports:\n%s", errors.c_str());
      ours.ok = false;
    }
    // The references on the same file, each with a small count first.
    Run stretch;
    Run direct;
    if (!cell.single_comm && !g_ours_only) {
      long few = cell.clients * 2L;
      Run trial = RunStretch(icap, files[index], cell.clients, few);
      if (trial.ok) {
        stretch = RunStretch(icap, files[index], cell.clients,
                             CountFor(trial, trial.files + trial.unanswered, cell.clients));
      }
      long direct_files = cell.clients * 4L;
      do {
        direct_files *= 2;
        trial = RunDirect(icap, content, cell.clients, direct_files);
      } while (trial.ok && trial.seconds < kTrialSeconds);
      if (trial.ok) {
        direct =
            RunDirect(icap, content, cell.clients, CountFor(trial, direct_files, cell.clients));
      }
    }
    double mb = static_cast<double>(cell.size) / 1e6;
    double ours_rate = Rate(ours);
    double ours_mb = static_cast<double>(ours.files) * mb;
    printf("%s, %d %s%s\n", SizeName(cell.size).c_str(), cell.clients,
           cell.clients == 1 ? "client" : "clients", cell.single_comm ? ", comm per session" : "");
    printf("  %-18s %8ld %10.0f %9.1f %11.2f %11.2f %9s  %ld connections%s\n", "ours", ours.files,
           ours_rate, ours_rate * mb, ours_mb > 0 ? ours.client_cpu * 1e3 / ours_mb : 0,
           ours_mb > 0 ? ours.server_cpu * 1e3 / ours_mb : 0, "", ours.connects,
           ours.ok ? "" : "  (failed)");
    rc = ours.ok ? rc : 1;
    if (cell.single_comm || g_ours_only) {
      fflush(stdout);
      continue;
    }
    struct Ref {
      const char *label;
      const Run *run;
      bool fair;  // the figure the target is judged on
    };
    const Ref refs[] = {{"c-icap (stretch)", &stretch, false}, {"c-icap (direct)", &direct, true}};
    for (const auto &[label, ref, fair] : refs) {
      double ref_rate = Rate(*ref);
      printf("  %-18s %8ld %10.1f %9.1f %11s %11s", label, ref->files, ref_rate, ref_rate * mb, "",
             "");
      if (ref_rate > 0 && ours_rate > 0) {
        double ratio = ours_rate / ref_rate;
        if (fair) {
          printf(" %9.2f  target >= %.1f %s", ratio, kTarget, ratio >= kTarget ? "met" : "MISSED");
        } else {
          printf(" %9.2f  indicative", ratio);
        }
      }
      if (!ref->ok) {
        printf("  (failed)");
        rc = 1;
      }
      if (ref->unanswered > 0) {
        printf("  (%ld more answered 204)", ref->unanswered);
      }
      printf("\n");
    }
    fflush(stdout);
  }
  StopProcess(&server.pid);
  StopProcess(&icap.pid);
  if (g_ours_only) {
    printf("ours: %ld files in all runs, trial runs included\n", g_all_files);
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-ours") == 0) {
    g_ours_only = true;
    ++arg;
  }
  if (arg + 1 < argc && strcmp(argv[arg], "-cell") == 0) {
    g_cell = atoi(argv[arg + 1]);
    arg += 2;
  }
  std::string binary = arg < argc ? argv[arg] : YOR_TEST_SERVER_BINARY;
  signal(SIGPIPE, SIG_IGN);
  if (!g_ours_only && !HaveReference() && !InstallReference()) {
    fprintf(stderr,
            "yor_files: the reference (c-icap, c-icap-client, c-icap-stretch) is missing\n");
    return 1;
  }
  return zaric_bench::RunInTempDir("yor_files",
                                   [&](const std::string &dir) { return Bench(binary, dir); });
}
