// hesk_query: OID values per second read through the OID-query protocol,
// against an SNMP agent and its command-line tools as the reference, in the
// same run.
//
// Our side: the test OID-query server (tools/hesk_test_server) in bench mode
// serves one table column of 100,000 strings of 12 characters; the client
// runs in this process from the library, both entities with no_nagle. The
// reference: snmpd serves the same strings as the output lines of `extend`
// entries, read with snmpwalk and snmpbulkwalk over TCP.
//
// Cases:
//   single requests, one in flight: ours sends one scope-2 (next) request
//     per value over one session and waits for each reply, starting at the
//     table's root; the reference is `snmpwalk -v2c`, one GETNEXT per value.
//     20,000 values each.
//   table reads: ours sends one scope -1 request and reads every value of
//     the 64 KB table replies; the reference is `snmpbulkwalk -v2c`, the
//     best of -Cr 50, 250 and 1000. 100,000 values each.
// Each figure is the best of three runs, ours and the reference taking
// turns. The reference tools start a process per walk and connect anew, so
// their start-up is inside their time: the time of a one-row walk is printed
// beside it, and ours of opening the session and its connection and reading
// one value. Our client then keeps that session for every run.
//
// The reference tools load no MIB (-m "" -M /dev/null), print numeric OIDs
// and values only (-On -Oqv) to /dev/null. Before timing, one walk of each
// kind is checked to return exactly the values expected, so that a
// misconfigured agent cannot pass for a fast one.
//
// When snmpd or the snmp tools are missing the driver installs them (as
// root) with apt-get, with a /usr/sbin/policy-rc.d that exits 101 for the
// time of the install, so that the package starts no system service; a
// policy-rc.d that was there before is set aside and put back. The driver's
// own snmpd runs in the foreground on tcp:127.0.0.1:<free port> with its own
// configuration in a temporary directory, read-only for 127.0.0.1, and is
// ended when the driver is done.
//
// Usage: hesk_query [hesk_test_server path]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/oxa_bench_server.h"
#include "bench/ref_process.h"
#include "platform/loop/event.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_bench::NowS;
using zaric_bench::RunWait;
using zaric_bench::Spawn;
using zaric_bench::StopProcess;
using zaric_bench::WriteFile;

constexpr int kRows = 100000;
constexpr int kSingles = 20000;
constexpr int kRounds = 3;
constexpr double kTableTarget = 1.0;  // ours / reference, values per second
constexpr const char *kTableRoot = "1.3.6.1.4.1.5000.1";
// snmpd keeps about 100 KB of an extend entry's output (7,877 of these
// lines), so the rows are spread over kEntries entries "hesk00", "hesk01",
// ... of kPerEntry lines. Their names are of one length, so a walk of the
// nsExtendOutLine column (indexed by the name as a length and characters,
// then the line number) returns every row in order.
constexpr int kEntries = 20;
constexpr int kPerEntry = kRows / kEntries;
constexpr const char *kRefRoot = "1.3.6.1.4.1.8072.1.3.2.4.1.2";
constexpr const char *kSnmpd = "/usr/sbin/snmpd";
constexpr const char *kSnmpwalk = "/usr/bin/snmpwalk";
constexpr const char *kSnmpbulkwalk = "/usr/bin/snmpbulkwalk";
// The read-only community: the agent listens on loopback only.
constexpr const char *kCommunity = "hesk_bench";

std::string RowText(int row) {
  char text[32];
  snprintf(text, sizeof text, "value-%06d", row);
  return text;
}

// ---------------------------------------------------------------------------
// Child processes, started without a shell

// RunLines runs |argv| and returns the lines of its standard output (the
// whole output is read before reaping it); false when it does not exit 0.
bool RunLines(const std::vector<std::string> &argv, std::vector<std::string> *lines) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  pid_t pid = Spawn(argv, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[65536];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return false;
  }
  lines->clear();
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines->push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// The reference: installing it, running snmpd, the walks

bool HaveReference() {
  return access(kSnmpd, X_OK) == 0 && access(kSnmpwalk, X_OK) == 0 &&
         access(kSnmpbulkwalk, X_OK) == 0;
}

// InstallReference installs snmpd and snmp (see InstallPackages).
bool InstallReference() {
  return zaric_bench::InstallPackages("hesk_query", "snmpd and snmp are missing; install them",
                                      {"snmpd", "snmp"}) &&
         HaveReference();
}

// The flags every walk shares: SNMPv2c over TCP, no MIB, numeric OIDs,
// values only, one try with a long time-out.
std::vector<std::string> WalkArgs(const char *tool, int port) {
  return {tool, "-v2c", "-c",        kCommunity, "-m",
          "",   "-M",   "/dev/null", "-On",      "-Oqv",
          "-t", "30",   "-r",        "0",        "tcp:127.0.0.1:" + std::to_string(port)};
}

// EntryName names the extend entry |e| (from 0).
std::string EntryName(int e) {
  char name[16];
  snprintf(name, sizeof name, "hesk%02d", e);
  return name;
}

// RefOid gives the OID of row |row| (from 1) in the agent's tree.
std::string RefOid(int row) {
  std::string name = EntryName((row - 1) / kPerEntry);
  std::string oid = std::string(kRefRoot) + "." + std::to_string(name.size());
  for (char ch : name) {
    oid += "." + std::to_string(static_cast<int>(ch));
  }
  return oid + "." + std::to_string((row - 1) % kPerEntry + 1);
}

// SingleWalk: GETNEXT per value, |values| values from the first row; the
// walk ends before the OID of the next row.
std::vector<std::string> SingleWalk(int port, int values) {
  std::vector<std::string> args = WalkArgs(kSnmpwalk, port);
  args.push_back("-CE");
  args.push_back(RefOid(values + 1));
  args.push_back(kRefRoot);
  return args;
}

std::vector<std::string> BulkWalk(int port, int repetitions) {
  std::vector<std::string> args = WalkArgs(kSnmpbulkwalk, port);
  args.push_back("-Cr" + std::to_string(repetitions));
  args.push_back(kRefRoot);
  return args;
}

struct Agent {
  pid_t pid = -1;
  int port = 0;
};

// StartAgent writes the agent's files into |dir| and starts snmpd on a free
// loopback port; another process may take the port first, so an agent that
// exits at once is started again on another, ten times at most.
bool StartAgent(const std::string &dir, Agent *out) {
  std::string extends;
  for (int e = 0; e < kEntries; ++e) {
    std::string rows;
    for (int r = e * kPerEntry + 1; r <= (e + 1) * kPerEntry; ++r) {
      rows += RowText(r) + "\n";
    }
    std::string file = dir + "/" + EntryName(e) + ".txt";
    if (!WriteFile(file, rows, 0644)) {
      return false;
    }
    extends += "extend " + EntryName(e) + " /bin/cat " + file + "\n";
  }
  // The agent and the tools read only the files named here, and keep their
  // persistent state in |dir|.
  setenv("SNMPCONFPATH", dir.c_str(), 1);
  setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
  setenv("MIBS", "", 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    Agent a;
    a.port = zaric_bench::free_loopback_port();
    std::string conf = "agentaddress tcp:127.0.0.1:" + std::to_string(a.port) + "\n" +
                       "rocommunity " + kCommunity + " 127.0.0.1\n" +
                       // A log line per connection would be inside the
                       // reference's time.
                       "dontLogTCPWrappersConnects yes\n" + extends;
    if (!WriteFile(dir + "/snmpd.conf", conf, 0600)) {
      return false;
    }
    a.pid = Spawn({kSnmpd, "-f", "-C", "-c", dir + "/snmpd.conf", "-Lf", dir + "/snmpd.log", "-M",
                   "/dev/null", "-m", ""},
                  -1);
    if (a.pid < 0) {
      return false;
    }
    if (zaric_bench::AwaitListener(&a.pid, a.port, 2000)) {
      *out = a;
      return true;
    }
    if (a.pid > 0) {
      kill(a.pid, SIGKILL);
      waitpid(a.pid, nullptr, 0);
    }
  }
  fprintf(stderr, "hesk_query: snmpd did not start (see %s/snmpd.log)\n", dir.c_str());
  return false;
}

// CheckWalk runs |argv| once and checks that it prints the first |values|
// rows, in order (the agent prints each string quoted).
bool CheckWalk(const std::vector<std::string> &argv, int values) {
  std::vector<std::string> lines;
  if (!RunLines(argv, &lines) || static_cast<int>(lines.size()) != values) {
    fprintf(stderr, "hesk_query: %s returned %zu lines, not %d\n", argv[0].c_str(), lines.size(),
            values);
    return false;
  }
  for (int i = 0; i < values; ++i) {
    if (lines[static_cast<size_t>(i)] != "\"" + RowText(i + 1) + "\"") {
      fprintf(stderr, "hesk_query: %s line %d is \"%s\"\n", argv[0].c_str(), i + 1,
              lines[static_cast<size_t>(i)].c_str());
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Our server

struct Server {
  pid_t pid = -1;
  int port = 0;
  int out = -1;  // its standard output, kept open while it runs
};

// ReadLine reads one line of |fd| (at most 5 s); "" on end or time-out.
std::string ReadLine(int fd) {
  std::string line;
  double until = NowS() + 5;
  char c;
  while (NowS() < until) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    if (read(fd, &c, 1) != 1) {
      break;
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  return "";
}

bool StartServer(const std::string &binary, Server *out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    Server s;
    s.port = zaric_bench::free_loopback_port();
    s.pid = Spawn({binary, "-m", "bench", "-R", std::to_string(kRows), "-C", "1", "-a", "127.0.0.1",
                   "-p", std::to_string(s.port)},
                  fds[1]);
    close(fds[1]);
    s.out = fds[0];
    std::string line = ReadLine(s.out);
    if (s.pid > 0 && line == "hesk_test_server: listening on 127.0.0.1:" + std::to_string(s.port)) {
      *out = s;
      return true;
    }
    StopProcess(&s.pid);
    close(s.out);
    if (line.find("cannot listen") == std::string::npos) {
      fprintf(stderr, "hesk_query: %s did not start (\"%s\")\n", binary.c_str(), line.c_str());
      return false;
    }
  }
  return false;
}

void StopServer(Server *s) {
  StopProcess(&s->pid);
  if (s->out >= 0) {
    close(s->out);
  }
  s->out = -1;
}

// ---------------------------------------------------------------------------
// Our client, in this process

struct Client {
  ZaricEnv *env = nullptr;
  ZaricEntity *client = nullptr;
  ZaricEntity *target = nullptr;
  ZaricSession *session = nullptr;
  Oid *root = nullptr;
  // The run under way.
  int want = 0;
  int values = 0;
  size_t bytes = 0;  // of the strings read, so that every value is touched
  bool done = false;
  bool failed = false;
};
Client *g_client = nullptr;

void Fail(const char *why) {
  if (!g_client->failed) {
    fprintf(stderr, "hesk_query: %s\n", why);
  }
  g_client->failed = true;
}

// ReadValue counts a result that must be a row's string.
bool ReadValue(const OidRep *rep) {
  if (rep == nullptr || rep->error != OidErr_Ok || rep->value == nullptr ||
      rep->value->type != ZARIC_VT_STRING || rep->value->datum.text == nullptr) {
    Fail("a result is not a row's string");
    return false;
  }
  g_client->bytes += strlen(rep->value->datum.text);
  ++g_client->values;
  return true;
}

// SendRequest sends one request for |oid| with |scope|; no size limit, as
// the table's replies are sized by the server.
bool SendRequest(ZaricSession *session, const Oid *oid, int scope) {
  HeskRequest *request = nullptr;
  int id = 0;
  bool ok = hesk_request_create(&request) == 0 && hesk_request_add(request, oid) == 0 &&
            hesk_request_set_scope(request, scope) == 0 &&
            hesk_request_set_size_limit(request, 0) == 0 &&
            hesk_request_send(session, request, &id) == 0;
  hesk_request_destroy(request);
  if (!ok) {
    Fail("a request could not be sent");
  }
  return ok;
}

// OnReply takes the one result of a next request and asks for the value
// after it, until the run has its values.
int OnReply(ZaricSession *session, HeskReply *reply, int, int status) {
  if (status != ReplyStatus_Reply || reply == nullptr) {
    Fail("a request ended without its reply");
    return 0;
  }
  HeskIter *iter = hesk_reply_iter_create(reply);
  OidRep *rep = iter != nullptr ? hesk_reply_iter_next(iter) : nullptr;
  free(iter);
  if (!ReadValue(rep)) {
    return 0;
  }
  if (g_client->values >= g_client->want) {
    g_client->done = true;
    return 0;
  }
  SendRequest(session, rep->oid, HeskScope_GetNext);
  return 0;
}

int OnTable(ZaricSession *, HeskTableModify *table, int, int status) {
  if (status != ReplyStatus_Reply || table == nullptr) {
    Fail("a table request ended without its replies");
    return 0;
  }
  for (lst_element *e = lst_next(table->table->elements); e != nullptr; e = lst_next(e)) {
    if (!ReadValue(static_cast<const OidRep *>(e->value))) {
      return 0;
    }
  }
  if (table->last_reply == LastReply_True) {
    g_client->done = true;
  }
  return 0;
}

void OnSessionEnd(ZaricSession *session) {
  if (session == g_client->session) {
    g_client->session = nullptr;
    if (!g_client->done) {
      Fail("the session ended");
    }
  }
}

bool OpenClient(int port, Client *c) {
  g_client = c;
  c->env = zaric_init(ZARIC_END_OF_LIST);
  if (c->env == nullptr || oid_create_from_string(&c->root, kTableRoot) != 0) {
    return false;
  }
  c->client =
      zaric_init_entity(c->env, hesk_client_entity_type, HESK_REPLY_HANDLER,
                        reinterpret_cast<ZaricHookFunc>(OnReply), HESK_TABLE_REPLY_HANDLER,
                        reinterpret_cast<ZaricHookFunc>(OnTable), ZARIC_SESSION_DELETOR_HANDLER,
                        reinterpret_cast<ZaricHookFunc>(OnSessionEnd), ZARIC_NO_NAGLE, 0);
  c->target =
      zaric_init_entity(c->env, hesk_server_entity_type, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                        ZARIC_SERVER_PORT, htons(static_cast<uint16_t>(port)), ZARIC_NO_NAGLE, 0);
  return c->client != nullptr && c->target != nullptr;
}

void CloseClient(Client *c) {
  if (c->session != nullptr) {
    zaric_destroy_session(c->session, END_BY_APPLICATION);
  }
  zaric_destroy_entity(c->client);
  zaric_destroy_entity(c->target);
  if (c->env != nullptr) {
    // The connections the entities ended are freed while the loop exists.
    for (int i = 0; i < 10; ++i) {
      zaric::T_event_run_once(c->env->t_env, 0);
    }
    zaric_env_destroy(c->env);
  }
  oid_destroy(c->root);
  g_client = nullptr;
}

// RunOurs reads |want| values: one at a time with next requests, or the
// whole table with one table request. Returns the seconds taken (the
// session, opened on the first run, included) or -1.
double RunOurs(Client *c, int want, bool table) {
  c->want = want;
  c->values = 0;
  c->done = false;
  c->failed = false;
  double t0 = NowS();
  if (c->session == nullptr) {
    c->session = hesk_new_session(c->client, c->target);
    if (c->session == nullptr) {
      Fail("no session");
      return -1;
    }
  }
  if (!SendRequest(c->session, c->root, table ? HeskScope_Table : HeskScope_GetNext)) {
    return -1;
  }
  double deadline = t0 + 120;
  while (!c->done && !c->failed && NowS() < deadline) {
    if (zaric::T_event_run_once(c->env->t_env, 100) < 0) {
      Fail("the event loop failed");
    }
  }
  double seconds = NowS() - t0;
  if (c->done && c->values != want) {
    fprintf(stderr, "hesk_query: %d values read, not %d\n", c->values, want);
    c->failed = true;
  }
  return c->done && !c->failed ? seconds : -1;
}

// ---------------------------------------------------------------------------

// Best keeps the shortest of the times given, ignoring failures.
struct Best {
  double seconds = 0;
  bool failed = false;
  void Add(double s) {
    if (s < 0) {
      failed = true;
    } else if (seconds == 0 || s < seconds) {
      seconds = s;
    }
  }
  double Rate(int values) const { return seconds > 0 ? values / seconds : 0; }
};

void PrintRow(const char *name, int values, const Best &ours, const Best &ref, double target) {
  double ratio = ref.Rate(values) > 0 ? ours.Rate(values) / ref.Rate(values) : 0;
  printf("%-28s %8d %12.0f %12.0f %8.3f", name, values, ours.Rate(values), ref.Rate(values), ratio);
  if (target > 0) {
    printf("  target >= %.1f %s", target, ratio >= target ? "met" : "MISSED");
  }
  if (ours.failed || ref.failed) {
    printf("  (a run failed)");
  }
  printf("\n");
  fflush(stdout);
}

int Bench(const std::string &binary, const std::string &dir) {
  Agent agent;
  if (!StartAgent(dir, &agent)) {
    return 1;
  }
  Server server;
  if (!StartServer(binary, &server)) {
    StopProcess(&agent.pid);
    return 1;
  }
  int rc = 1;
  Client c;
  const int reps[] = {50, 250, 1000};
  if (!OpenClient(server.port, &c)) {
    fprintf(stderr, "hesk_query: the client entities could not be made\n");
  } else if (CheckWalk(SingleWalk(agent.port, 1), 1) &&
             CheckWalk(SingleWalk(agent.port, kSingles), kSingles) &&
             CheckWalk(BulkWalk(agent.port, reps[0]), kRows)) {
    // The session and its connection open here, in our start-up's time.
    double ours_startup = RunOurs(&c, 1, false);
    Best ref_one, ours_single, ref_single, ours_table;
    Best ref_table[3];
    for (int round = 0; round < kRounds; ++round) {
      double s = 0;
      ref_one.Add(RunWait(SingleWalk(agent.port, 1), &s) ? s : -1);
      ours_single.Add(RunOurs(&c, kSingles, false));
      ref_single.Add(RunWait(SingleWalk(agent.port, kSingles), &s) ? s : -1);
      ours_table.Add(RunOurs(&c, kRows, true));
      for (size_t i = 0; i < 3; ++i) {
        ref_table[i].Add(RunWait(BulkWalk(agent.port, reps[i]), &s) ? s : -1);
      }
    }
    Best ref_best;
    int best_reps = 0;
    for (size_t i = 0; i < 3; ++i) {
      ref_best.failed = ref_best.failed || ref_table[i].failed;
      if (ref_table[i].seconds > 0 &&
          (ref_best.seconds == 0 || ref_table[i].seconds < ref_best.seconds)) {
        ref_best.seconds = ref_table[i].seconds;
        best_reps = reps[i];
      }
    }
    printf(
        "hesk_query: values of 12-character strings per second, best of %d runs; reference: "
        "snmpd with snmpwalk and snmpbulkwalk, SNMPv2c over TCP\n",
        kRounds);
    printf("%-28s %8s %12s %12s %8s\n", "case", "values", "ours val/s", "ref val/s", "ratio");
    PrintRow("single requests (next)", kSingles, ours_single, ref_single, 0);
    PrintRow("table read", kRows, ours_table, ref_best, kTableTarget);
    for (size_t i = 0; i < 3; ++i) {
      printf("  snmpbulkwalk -Cr%-5d %12.0f val/s%s\n", reps[i], ref_table[i].Rate(kRows),
             reps[i] == best_reps ? "  (best)" : "");
    }
    printf(
        "start-up: one-row walk %.2f ms (reference, best of %d); a new session and "
        "connection, then one value %.2f ms (ours, once)\n",
        ref_one.seconds * 1e3, kRounds, ours_startup > 0 ? ours_startup * 1e3 : 0);
    fflush(stdout);
    bool failed = ours_startup < 0 || ours_single.failed || ref_single.failed ||
                  ours_table.failed || ref_best.failed;
    rc = failed ? 1 : 0;
  }
  CloseClient(&c);
  StopServer(&server);
  StopProcess(&agent.pid);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::string binary = argc > 1 ? argv[1] : HESK_TEST_SERVER_BINARY;
  signal(SIGPIPE, SIG_IGN);
  if (!HaveReference() && !InstallReference()) {
    fprintf(stderr, "hesk_query: the reference (snmpd, snmpwalk, snmpbulkwalk) is missing\n");
    return 1;
  }
  return zaric_bench::RunInTempDir("hesk_query",
                                   [&](const std::string &dir) { return Bench(binary, dir); });
}
