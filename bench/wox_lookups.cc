// wox_lookups: URL lookups per second through the URL-categorisation client,
// against a reference redirector (Debian's squidGuard) that looks the same
// URLs up in the same table of domains, in the same run.
//
// The data: a table of 100,000 domains and a list of 100,000 URLs, half of
// them under a domain of the table (the domain itself or a name below it),
// the other half under none, made from a fixed seed so that every run sees
// the same.
//
// The reference: squidGuard as a redirector (standard input to standard
// output), with a configuration of this driver's own in the run's directory:
// one destination whose domain list is the table, compiled to its database
// with `squidGuard -c sg.conf -C all` before timing, and an access list that
// redirects that destination and passes the rest. The URL list goes to its
// standard input as redirector request lines (URL, client address, user,
// method), its output to /dev/null; lookups/s = lines / wall time of the
// process (its start and the opening of the database included), best of
// three runs. Before timing, one run with its output kept confirms that it
// redirects exactly the URLs under the table.
//
// Round trips: the test categorisation server (tools/wox_test_server)
// loaded with the same table, and the real `wox_client -f urls -n 3`, its
// standard error to a file. All the URLs of a round are in flight at once,
// on one comm. Each round's rate is its received count over its "Total
// time of session"; the first round and the best later round are printed.
// The client's "wox.conf" raises "conn_buf_size" (of "wox_server", whose
// value the client's outgoing connection takes, and of "my_wox_client") and
// the server gets -c to match, so that the 100,000 requests written in one
// pass are queued, not dropped: every round must show 0 errors and 0 not
// received, or the driver fails.
//
// In-process reply handling: a prepared category reply (a 64-bit mask, a
// redirection URL and 4 cache entries) fed to wox_client_demultiplex_datagram
// on a session record of the driver's own, whose handler walks the cache
// information: what a lookup costs the client once the answer is at hand.
// Target: at least 10 times squidGuard's lookups/s. The round trips have no
// target (the client prints many lines per URL).
//
// When squidGuard is missing the driver installs the package (as root) with
// apt-get, with every service start forbidden for the time of the install
// (ref_process.h). Run by hand only; no test runs it.
//
// Usage: wox_lookups [-ours] [-write DIR]
//   -ours: our side only, without the reference (for profiling)
//   -write DIR: write the table ("table", the server's form; "domains",
//     squidGuard's), the URL list ("urls") and squidGuard's request lines
//     ("requests") into DIR, which must exist, and stop
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/oxa_bench_server.h"
#include "bench/ref_process.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_bench::NowS;
using zaric_bench::ReadFile;
using zaric_bench::RunWait;
using zaric_bench::Spawn;
using zaric_bench::StopProcess;
using zaric_bench::WriteFile;

constexpr size_t kDomains = 100000;
constexpr size_t kUrls = 100000;
constexpr uint64_t kSeed = 0x776f785f6c6f6f6bULL;
constexpr double kTarget = 10;          // in-process replies/s over squidGuard's lookups/s
constexpr int kRounds = 3;              // wox_client -n
constexpr int kRefRuns = 3;             // squidGuard runs, the best counts
constexpr int kConnBuf = 1 << 28;       // both sides' connection buffers, bytes
constexpr double kClientSeconds = 900;  // the client's whole run, at most
constexpr const char *kSquidGuard = "/usr/bin/squidGuard";
constexpr const char *kRedirect = "http://blocked.example/denied";

bool g_ours_only = false;

// ---------------------------------------------------------------------------
// The data

struct Data {
  std::vector<std::string> domains;
  std::vector<std::string> urls;
  size_t listed = 0;  // URLs under a domain of the table
};

// Label draws a label of 4 to 11 letters and digits.
std::string Label(std::mt19937_64 &rng) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t len = 4 + rng() % 8;
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kChars[rng() % (sizeof kChars - 1)];
  }
  return out;
}

std::string Domain(std::mt19937_64 &rng) {
  static constexpr const char *kTlds[] = {"com", "net", "org", "info", "de", "fr", "nl", "io"};
  std::string out = Label(rng);
  if (rng() % 4 == 0) {
    out += "." + Label(rng);
  }
  return out + "." + kTlds[rng() % std::size(kTlds)];
}

// Listed says whether |host| or a domain above it is in |table|.
bool Listed(const std::unordered_set<std::string> &table, const std::string &host) {
  for (size_t at = 0; at != std::string::npos;) {
    if (table.count(host.substr(at)) != 0) {
      return true;
    }
    at = host.find('.', at);
    at = at == std::string::npos ? at : at + 1;
  }
  return false;
}

Data MakeData() {
  std::mt19937_64 rng(kSeed);
  Data data;
  // No domain of the table lies below another: squidGuard's lookup misses
  // some names below a domain when a deeper one is listed too, and the
  // check below wants both sides to agree on every URL.
  std::unordered_set<std::string> table;
  std::unordered_set<std::string> parents;
  while (data.domains.size() < kDomains) {
    std::string d = Domain(rng);
    std::string parent = d.substr(d.find('.') + 1);
    bool nested =
        parent.find('.') != std::string::npos ? table.count(parent) != 0 : parents.count(d) != 0;
    if (!nested && table.insert(d).second) {
      data.domains.push_back(d);
      if (parent.find('.') != std::string::npos) {
        parents.insert(parent);
      }
    }
  }
  static constexpr const char *kPrefixes[] = {"", "www.", "img.cdn."};
  for (size_t i = 0; i < kUrls; ++i) {
    std::string host;
    if (rng() % 2 == 0 && data.listed < kUrls / 2) {
      host = kPrefixes[rng() % std::size(kPrefixes)] + data.domains[rng() % kDomains];
      ++data.listed;
    } else if (i - data.listed < kUrls / 2) {
      do {
        host = kPrefixes[rng() % std::size(kPrefixes)] + Domain(rng);
      } while (Listed(table, host));
    } else {
      host = data.domains[rng() % kDomains];
      ++data.listed;
    }
    data.urls.push_back("http://" + host + "/" + Label(rng) + "/" + Label(rng) + ".html");
  }
  return data;
}

// The table as the test server reads it: host, bits, redirection, cache
// value; every row one category bit of eight and the same redirection.
std::string ServerTable(const Data &data) {
  std::string out;
  for (size_t i = 0; i < data.domains.size(); ++i) {
    out += data.domains[i] + " " + std::to_string(i % 8) + " " + kRedirect + " " +
           std::to_string(i) + "\n";
  }
  return out;
}

std::string Lines(const std::vector<std::string> &lines, const char *suffix = "") {
  std::string out;
  for (const std::string &line : lines) {
    out += line + suffix + "\n";
  }
  return out;
}

// The redirector's request lines: URL, client address/name, user, method.
std::string Requests(const Data &data) {
  return Lines(data.urls, " 10.0.0.1/- - GET");
}

// Tail returns the last |count| lines of |path|: what a failed program
// said, printed before the run's directory goes.
std::string Tail(const std::string &path, size_t count) {
  std::string text = ReadFile(path);
  size_t at = text.size();
  for (size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// ---------------------------------------------------------------------------
// The reference

bool InstallReference() {
  return zaric_bench::InstallPackages("wox_lookups", "squidGuard is missing; install squidguard",
                                      {"squidguard"}) &&
         access(kSquidGuard, X_OK) == 0;
}

// RunSquidGuard runs squidGuard on |requests_path| with its output on
// |out_fd| (-1: /dev/null) and returns its wall time, or -1.
double RunSquidGuard(const std::string &dir, const std::string &requests_path, int out_fd) {
  int in = open(requests_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return -1;
  }
  int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY | O_CLOEXEC);
  double t0 = NowS();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    execl(kSquidGuard, kSquidGuard, "-c", (dir + "/sg.conf").c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  bool ok =
      pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  double seconds = NowS() - t0;
  close(in);
  if (out_fd < 0) {
    close(out);
  }
  return ok ? seconds : -1;
}

// Reference sets squidGuard up in |dir| and returns its best lookups/s, or
// 0 when it fails (said on stderr).
double Reference(const std::string &dir, const Data &data, const std::string &requests_path) {
  std::string db = dir + "/sg_db";
  std::string log = dir + "/sg_log";
  if (mkdir(db.c_str(), 0700) != 0 || mkdir((db + "/bench").c_str(), 0700) != 0 ||
      mkdir(log.c_str(), 0700) != 0 ||
      !WriteFile(db + "/bench/domains", Lines(data.domains), 0600)) {
    fprintf(stderr, "wox_lookups: squidGuard's files could not be written in %s\n", dir.c_str());
    return 0;
  }
  std::string conf = "dbhome " + db + "\nlogdir " + log +
                     "\n"
                     "dest bench {\n"
                     "  domainlist bench/domains\n"
                     "}\n"
                     "acl {\n"
                     "  default {\n"
                     "    pass !bench all\n"
                     "    redirect " +
                     kRedirect + "\n  }\n}\n";
  if (!WriteFile(dir + "/sg.conf", conf, 0600) ||
      !RunWait({kSquidGuard, "-c", dir + "/sg.conf", "-C", "all"}) ||
      access((db + "/bench/domains.db").c_str(), R_OK) != 0) {
    fprintf(stderr, "wox_lookups: squidGuard -C all failed; its log ends:\n%s",
            Tail(log + "/squidGuard.log", 10).c_str());
    return 0;
  }
  // The check: every listed URL redirected, no other.
  std::string answers_path = dir + "/sg_answers";
  int fd = open(answers_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  double check = fd >= 0 ? RunSquidGuard(dir, requests_path, fd) : -1;
  if (fd >= 0) {
    close(fd);
  }
  size_t answers = 0;
  size_t redirected = 0;
  std::ifstream in(answers_path);
  for (std::string line; std::getline(in, line);) {
    ++answers;
    redirected += line.find(kRedirect) != std::string::npos ? 1 : 0;
  }
  unlink(answers_path.c_str());
  if (check < 0 || answers != data.urls.size() || redirected != data.listed) {
    fprintf(stderr,
            "wox_lookups: squidGuard answered %zu of %zu lines and redirected %zu, not the %zu "
            "listed URLs; its log ends:\n%s",
            answers, data.urls.size(), redirected, data.listed,
            Tail(log + "/squidGuard.log", 10).c_str());
    return 0;
  }
  double best = 1e300;
  for (int i = 0; i < kRefRuns; ++i) {
    double seconds = RunSquidGuard(dir, requests_path, -1);
    if (seconds < 0) {
      fprintf(stderr, "wox_lookups: squidGuard failed\n");
      return 0;
    }
    best = std::min(best, seconds);
  }
  return static_cast<double>(data.urls.size()) / best;
}

// ---------------------------------------------------------------------------
// In-process reply handling

// A session record whose comm's local entity holds the category handler:
// what the demultiplexer reaches.
struct LocalSession {
  ZaricEnv env{};
  ZaricEntity entity{};
  ZaricComm comm{};
  ZaricSession session{};
};

struct Walk {
  long replies = 0;
  long entries = 0;
  int mask_len = 0;
  int bits_set = 0;
  bool redirect = false;
  uint64_t sink = 0;
};
Walk g_walk;

int OnCat(ZaricSession *, int mask_len, unsigned char *mask, int status, WoxCacheInfo *cache,
          const char *redirect) {
  ++g_walk.replies;
  g_walk.mask_len = mask_len;
  g_walk.redirect = redirect != nullptr;
  g_walk.bits_set = 0;
  for (int i = 0; i < mask_len; ++i) {
    g_walk.bits_set += wox_mask_get_bit(mask, mask_len, i);
  }
  for (WoxDataEntry *e = wox_get_first_cache_entry(cache); e != nullptr;
       e = wox_get_next_cache_entry(cache)) {
    ++g_walk.entries;
    g_walk.sink += e->ip ^ e->port ^ static_cast<uint64_t>(e->mask_len) ^
                   static_cast<uint64_t>(e->mask_type) ^
                   (e->locator != nullptr ? static_cast<uint64_t>(e->locator[0]) : 0);
  }
  g_walk.sink += static_cast<uint64_t>(status);
  return 0;
}

// CatReply writes the prepared reply's payload as a server would.
std::vector<uint8_t> CatReply() {
  std::vector<uint8_t> buffer(4096);
  ZaricDatagram dg;
  dg_init(&dg, nullptr, WOX_DG_REPLY, buffer.data(), static_cast<int>(buffer.size()));
  const unsigned char mask[8] = {0x80, 0, 0x10, 0, 0, 0x01, 0, 0x05};  // 5 bits set
  const unsigned char entry_mask[4] = {0xF0, 0x0F, 0, 1};
  int rc = dg_printf(&dg, "ddbsdd", WOX_KIND_CAT, WOX_OK, mask, 8, kRedirect, 12345, 4);
  static constexpr const char *kLocators[] = {"/ads/", "/img/", "", "/video/"};
  for (int i = 0; i < 4 && rc == 0; ++i) {
    uint32_t ip = htonl(0x0A000001u + static_cast<uint32_t>(i));
    rc = dg_printf(&dg, "sapbd", kLocators[i], ip, static_cast<int>(htons(8080 + i)), entry_mask,
                   static_cast<int>(sizeof entry_mask), i % 2);
  }
  buffer.resize(rc == 0 ? static_cast<size_t>(dg.used) : 0);
  return buffer;
}

// InProcess returns the replies/s of the demultiplexer on the prepared
// reply, best of five runs of about a fifth of a second; 0 when the
// handler does not see the reply whole.
double InProcess() {
  std::vector<uint8_t> payload = CatReply();
  if (payload.empty()) {
    fprintf(stderr, "wox_lookups: the category reply could not be written\n");
    return 0;
  }
  LocalSession s;
  s.entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(OnCat);
  s.comm.local = &s.entity;
  s.session.comm = &s.comm;
  s.session.env = &s.env;
  auto feed = [&](long n) {
    for (long i = 0; i < n; ++i) {
      ZaricDatagram dg;
      dg_set_header(&dg, &s.session, WOX_DG_REPLY, payload.data(),
                    static_cast<int>(payload.size()));
      if (wox_client_demultiplex_datagram(&s.session, &dg) != 0) {
        return false;
      }
    }
    return true;
  };
  g_walk = Walk();
  if (!feed(1) || g_walk.replies != 1 || g_walk.entries != 4 || g_walk.mask_len != 64 ||
      g_walk.bits_set != 5 || !g_walk.redirect) {
    fprintf(stderr,
            "wox_lookups: the handler saw %ld replies, %ld entries, %d bits (%d set), "
            "redirection %s\n",
            g_walk.replies, g_walk.entries, g_walk.mask_len, g_walk.bits_set,
            g_walk.redirect ? "yes" : "no");
    return 0;
  }
  // The count of a run of about 0.2 s, from trial runs that double until
  // one lasts 0.02 s.
  long n = 1000;
  for (;;) {
    double t0 = NowS();
    feed(n);
    double seconds = NowS() - t0;
    if (seconds >= 0.02) {
      n = static_cast<long>(static_cast<double>(n) * 0.2 / seconds);
      break;
    }
    n *= 2;
  }
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    double t0 = NowS();
    if (!feed(n)) {
      fprintf(stderr, "wox_lookups: the demultiplexer failed\n");
      return 0;
    }
    best = std::min(best, NowS() - t0);
  }
  return static_cast<double>(n) / best;
}

// ---------------------------------------------------------------------------
// Round trips

struct Round {
  double seconds = 0;
  long sent = 0;
  long received = 0;
  long not_received = 0;
  long errors = 0;
};

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string out;
};

// StartServer starts the test server on a free loopback port with the
// table; another process may take the port first, so a server that reports
// it taken is started again on another, ten times at most.
bool StartServer(const std::string &dir, const std::string &table_path, Server *out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Server s;
    s.out = dir + "/wox_test_server.out";
    s.port = zaric_bench::free_loopback_port();
    int fd = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    s.pid = Spawn({WOX_TEST_SERVER_BINARY, "-p", std::to_string(s.port), "-a", "127.0.0.1", "-t",
                   table_path, "-c", std::to_string(kConnBuf)},
                  fd, zaric_bench::ChildStderr::kWithOutput);
    close(fd);
    std::string want = "wox_test_server: listening on 127.0.0.1:" + std::to_string(s.port) + "\n";
    std::string text;
    // Loading the table comes first.
    for (int i = 0; i < 6000 && s.pid > 0; ++i) {
      text = ReadFile(s.out);
      if (text.find('\n') != std::string::npos) {
        break;
      }
      if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
        s.pid = -1;
        text = ReadFile(s.out);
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
      fprintf(stderr, "wox_lookups: %s did not start (\"%s\")\n", WOX_TEST_SERVER_BINARY,
              text.c_str());
      return false;
    }
  }
  return false;
}

// ParseRounds reads the statistics blocks of the client's standard error.
std::vector<Round> ParseRounds(const std::string &path) {
  std::vector<Round> rounds;
  std::ifstream in(path);
  Round round;
  bool timed = false;
  for (std::string line; std::getline(in, line);) {
    if (sscanf(line.c_str(), "Total time of session: %lf seconds.", &round.seconds) == 1) {
      timed = true;
    } else if (timed &&
               sscanf(line.c_str(),
                      "%ld packets sent, %ld received, %ld not received, "
                      "%ld errors.",
                      &round.sent, &round.received, &round.not_received, &round.errors) == 4) {
      rounds.push_back(round);
      round = Round();
      timed = false;
    }
  }
  return rounds;
}

// RoundTrips runs the server and the client; |rounds| gets each round's
// statistics. False (said on stderr) when anything failed or a round lost
// a request.
bool RoundTrips(const std::string &dir, const Data &data, std::vector<Round> *rounds,
                double *client_seconds) {
  std::string table_path = dir + "/table";
  std::string urls_path = dir + "/urls";
  if (!WriteFile(table_path, ServerTable(data), 0600) ||
      !WriteFile(urls_path, Lines(data.urls), 0600)) {
    fprintf(stderr, "wox_lookups: the table and URL files could not be written\n");
    return false;
  }
  Server server;
  if (!StartServer(dir, table_path, &server)) {
    return false;
  }
  // The client reads "wox.conf" from the SDK directory, the run's. An
  // outgoing connection takes its maximum buffer from the peer entity
  // ("wox_server"), so that is the key that lifts the client's output
  // limit; "my_wox_client" is raised as well.
  std::string conf =
      "src_port 40000\n"
      "dst_port 80\n"
      "src_ip 10.0.0.1\n"
      "dst_ip 10.0.0.2\n"
      "mask_1 10110000\n"
      "mask_2 01001111\n"
      "rule_type 1\n"
      "wox_server ip 127.0.0.1\n"
      "wox_server port " +
      std::to_string(server.port) + "\nmy_wox_client conn_buf_size " + std::to_string(kConnBuf) +
      "\nwox_server conn_buf_size " + std::to_string(kConnBuf) + "\n";
  std::string err_path = dir + "/wox_client.err";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = WriteFile(dir + "/wox.conf", conf, 0600) && err >= 0;
  pid_t client = -1;
  int status = -1;
  double t0 = NowS();
  if (ok) {
    client = Spawn({WOX_CLIENT_BINARY, "-f", urls_path, "-n", std::to_string(kRounds)}, err,
                   zaric_bench::ChildStderr::kWithOutput);
    while (client > 0 && waitpid(client, &status, WNOHANG) == 0) {
      if (NowS() - t0 > kClientSeconds) {
        fprintf(stderr, "wox_lookups: wox_client still runs after %.0f s\n", kClientSeconds);
        StopProcess(&client);
        status = -1;
        break;
      }
      usleep(20000);
    }
  }
  *client_seconds = NowS() - t0;
  if (err >= 0) {
    close(err);
  }
  StopProcess(&server.pid);
  if (!ok || client < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "wox_lookups: wox_client failed (status 0x%x); its output ends:\n%s",
            static_cast<unsigned>(status), Tail(err_path, 10).c_str());
    return false;
  }
  *rounds = ParseRounds(err_path);
  bool whole = rounds->size() == static_cast<size_t>(kRounds);
  for (const Round &r : *rounds) {
    whole = whole && r.sent == static_cast<long>(data.urls.size()) && r.received == r.sent &&
            r.not_received == 0 && r.errors == 0 && r.seconds > 0;
  }
  if (!whole) {
    fprintf(stderr, "wox_lookups: wox_client's statistics (%zu of %d rounds) show lost requests:\n",
            rounds->size(), kRounds);
    for (const Round &r : *rounds) {
      fprintf(stderr, "  %.3f s: %ld sent, %ld received, %ld not received, %ld errors\n", r.seconds,
              r.sent, r.received, r.not_received, r.errors);
    }
    return false;
  }
  unlink(err_path.c_str());
  return true;
}

// ---------------------------------------------------------------------------

void Row(const char *name, double rate, double ref, double target) {
  printf("  %-44s %12.0f", name, rate);
  if (ref > 0) {
    double ratio = rate / ref;
    printf(" %9.2f", ratio);
    if (target > 0) {
      printf("   target >= %.0f %s", target, ratio >= target ? "met" : "MISSED");
    }
  }
  printf("\n");
  fflush(stdout);
}

int Bench(const std::string &dir) {
  Data data = MakeData();
  printf("wox_lookups: %zu domains, %zu URLs of which %zu under a domain of the table\n",
         data.domains.size(), data.urls.size(), data.listed);
  printf("  %-44s %12s %9s\n", "", "per second", "/ squidGuard");
  fflush(stdout);
  int rc = 0;
  double ref = 0;
  if (!g_ours_only) {
    std::string requests_path = dir + "/requests";
    if (!WriteFile(requests_path, Requests(data), 0600)) {
      fprintf(stderr, "wox_lookups: %s could not be written\n", requests_path.c_str());
      return 1;
    }
    ref = Reference(dir, data, requests_path);
    if (ref <= 0) {
      rc = 1;
    }
    Row("squidGuard lookups (lines / wall time)", ref, ref, 0);
  }
  double in_process = InProcess();
  rc = in_process > 0 ? rc : 1;
  Row("in-process category replies", in_process, ref, kTarget);
  std::vector<Round> rounds;
  double client_seconds = 0;
  if (RoundTrips(dir, data, &rounds, &client_seconds)) {
    double first = static_cast<double>(rounds[0].received) / rounds[0].seconds;
    double best = 0;
    for (size_t i = 1; i < rounds.size(); ++i) {
      best = std::max(best, static_cast<double>(rounds[i].received) / rounds[i].seconds);
    }
    Row("round trips, first round", first, ref, 0);
    Row("round trips, best later round", best, ref, 0);
    printf("  (wox_client -n %d: %.1f s in all, dictionary and start-up included)\n", kRounds,
           client_seconds);
  } else {
    rc = 1;
  }
  return rc;
}

int WriteOnly(const std::string &dir) {
  Data data = MakeData();
  bool ok = WriteFile(dir + "/table", ServerTable(data), 0644) &&
            WriteFile(dir + "/domains", Lines(data.domains), 0644) &&
            WriteFile(dir + "/urls", Lines(data.urls), 0644) &&
            WriteFile(dir + "/requests", Requests(data), 0644);
  if (!ok) {
    fprintf(stderr, "wox_lookups: cannot write into %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-ours") == 0) {
    g_ours_only = true;
    ++arg;
  }
  if (arg + 1 < argc && strcmp(argv[arg], "-write") == 0) {
    return WriteOnly(argv[arg + 1]);
  }
  if (arg < argc) {
    fprintf(stderr, "usage: %s [-ours] [-write DIR]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!g_ours_only && access(kSquidGuard, X_OK) != 0 && !InstallReference()) {
    fprintf(stderr, "wox_lookups: the reference (squidGuard) is missing\n");
    return 1;
  }
  return zaric_bench::RunInTempDir("wox_lookups",
                                   [](const std::string &dir) { return Bench(dir); });
}
