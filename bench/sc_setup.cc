// sc_setup: session set-ups per second to the real oxa_server over its
// authenticated port with ktn1, against plain set-ups to its plain port, in
// the same run.
//
// A set-up is what an SDK client does to open its first session to a
// server: connect, then (authenticated only) the secure channel's handshake
// and method, then CREATE and the server's ESTABLISHED. Every set-up is on a
// new connection: once ESTABLISHED has arrived the client destroys the comm,
// which closes the connection. The client is this process, one thread, one
// set-up at a time; the server is oxa_server (standard output to /dev/null)
// with a plain and an authenticated port on 127.0.0.1, its policy file
// offering ktn1 for the service "oxa", in an SDK directory of its own.
//
// Both ends start with a control security key for 127.0.0.1 in their key
// files. One first contact before the clock starts derives and stores the
// shared key, so every timed ktn1 set-up proves the stored key by challenge
// and answer. Each kind runs N set-ups three times, taking turns, and keeps
// its best rate; the ratio ktn1 / plain is information.
//
// Handshake messages per set-up: every ktasync_conn_send* call of the
// handshake and the method, up to the result word, in both directions. The
// benchmark is linked with --wrap for the four send functions, so calls from
// the SDK and the secure channel into the platform library pass through the
// counters below; a call on a connection whose reader is already the comm's
// (CREATE, ESTABLISHED) is not the handshake's and is not counted. The
// client's side is counted on every timed ktn1 set-up. oxa_server's side is
// counted in one extra set-up against a listener in this process: a server
// entity of oxa_server's type, in the same environment, sharing the client's
// policy file and key file (whose 127.0.0.1 record then serves both ends).
//
// Files read per set-up: the opens of each end's policy file and key file
// (inotify on both SDK directories, so oxa_server's opens count too) during
// the timed set-ups. A set-up that read either file again shows here.
//
// Usage: sc_setup [N set-ups per kind and run (default 400)] [oxa_server path]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/echo_driver.h"
#include "bench/oxa_bench_server.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"
#include "protocols/client/zaric_client.h"
#include "sdk/oxa/oxa_server.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "securechannel/store/keyfile.h"

namespace {

constexpr int kDefaultSetups = 20;
constexpr int kRounds = 3;
constexpr const char *kPolicyFile = "policy.txt";
constexpr const char *kKeyFile = "authkeys.C";
// The control security key both ends were given out of band.
constexpr const char *kControlKey = "bench-control-key";
// A set-up that hears nothing for this long has failed.
constexpr int kSessionTimeoutMs = 10000;

// ---------------------------------------------------------------------------
// Counting the handshake's sends

struct SendCounts {
  uint64_t client = 0;
  uint64_t server = 0;
};

bool g_counting = false;
SendCounts g_sends;
// The in-process listener's authenticated port (host order): a connection
// whose local port it is belongs to the server's side. 0 while none runs.
int g_listener_port = 0;

void CountSend(const KtConn *conn) {
  // After the hand-over the comm's reader is the connection's handler; what
  // is sent from then on is datagrams.
  if (!g_counting || conn == nullptr || conn->handler == zaric_comm_read_handler) {
    return;
  }
  if (g_listener_port != 0 && ntohs(conn->local_port) == g_listener_port) {
    ++g_sends.server;
  } else {
    ++g_sends.client;
  }
}

}  // namespace

// The linker routes every call of the four functions made from another
// object file through these (-Wl,--wrap= of their mangled names, see
// bench/CMakeLists.txt); calls inside the platform's own object, such as
// ktasync_conn_send_string's to ktasync_conn_send_buf, are not routed, so
// each call of the handshake counts once.
extern "C" {
int __real__Z17ktasync_conn_sendP6KtConnPKvi(KtConn *conn, const void *data, int len);
int __real__Z21ktasync_conn_send_intP6KtConni(KtConn *conn, int value);
int __real__Z21ktasync_conn_send_bufP6KtConnPKvi(KtConn *conn, const void *data, int len);
int __real__Z24ktasync_conn_send_stringP6KtConnPKc(KtConn *conn, const char *text);

int __wrap__Z17ktasync_conn_sendP6KtConnPKvi(KtConn *conn, const void *data, int len) {
  CountSend(conn);
  return __real__Z17ktasync_conn_sendP6KtConnPKvi(conn, data, len);
}
int __wrap__Z21ktasync_conn_send_intP6KtConni(KtConn *conn, int value) {
  CountSend(conn);
  return __real__Z21ktasync_conn_send_intP6KtConni(conn, value);
}
int __wrap__Z21ktasync_conn_send_bufP6KtConnPKvi(KtConn *conn, const void *data, int len) {
  CountSend(conn);
  return __real__Z21ktasync_conn_send_bufP6KtConnPKvi(conn, data, len);
}
int __wrap__Z24ktasync_conn_send_stringP6KtConnPKc(KtConn *conn, const char *text) {
  CountSend(conn);
  return __real__Z24ktasync_conn_send_stringP6KtConnPKc(conn, text);
}
}

namespace {

// ---------------------------------------------------------------------------
// The SDK directories

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

// A policy file that gives ktn1 for the service "oxa", any peer and port,
// both ways.
std::string Policy() {
  const std::string rule = "ANY; ANY; ANY; oxa; ktn1\n";
  return "#!Format 2.0\n[Inbound rules]\n" + rule + "[Outbound rules]\n" + rule;
}

// WriteKeyFile writes a key file holding one peer record, for 127.0.0.1,
// with the control security key and nothing else: the state of both ends
// before their first contact.
bool WriteKeyFile(const std::string &dir) {
  KtSet *top = ktobj_new("keys");
  KtSet *record = top != nullptr ? ktobj_getobj(top, "127.0.0.1", 1) : nullptr;
  if (record == nullptr) {
    ktobj_free(top);
    return false;
  }
  std::string key = kControlKey;
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(key.data()),
                static_cast<int>(key.size()));
  bool ok = keyfile_write_set((dir + "/" + kKeyFile).c_str(), top) == 0;
  ktobj_free(top);
  return ok;
}

bool MakeSdkDir(const std::string &dir) {
  return mkdir(dir.c_str(), 0700) == 0 && WriteFile(dir + "/" + kPolicyFile, Policy()) &&
         WriteKeyFile(dir);
}

// FileOpens counts the opens of the policy and key files of the watched
// directories, by any process, through inotify.
class FileOpens {
 public:
  bool Watch(const std::string &dir, const std::string &label) {
    if (fd_ < 0) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    int wd = fd_ >= 0 ? inotify_add_watch(fd_, dir.c_str(), IN_OPEN) : -1;
    if (wd < 0) {
      return false;
    }
    labels_[wd] = label;
    return true;
  }

  // Take reads the events queued so far and returns the opens per
  // "<label> <file>" for the policy and key files.
  std::map<std::string, uint64_t> Take() {
    std::map<std::string, uint64_t> opens;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          overflowed_ = true;
          continue;
        }
        std::string name = ev->len > 0 ? ev->name : "";
        if (name == kPolicyFile || name == kKeyFile) {
          ++opens[labels_[ev->wd] + " " + name];
        }
      }
    }
    return opens;
  }

  bool overflowed() const { return overflowed_; }

  ~FileOpens() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

 private:
  int fd_ = -1;
  bool overflowed_ = false;
  std::map<int, std::string> labels_;
};

// ---------------------------------------------------------------------------
// oxa_server

// StartServer runs |binary| in |dir| with a plain and an authenticated port
// of 127.0.0.1, its policy file named, and returns once both listen.
bool StartServer(const std::string &binary, const std::string &dir, const std::string &lock_dir,
                 zaric_bench::OxaServerProc *out) {
  zaric_bench::OxaServerLaunch launch;
  launch.env = {"ZARIC_LOCK_DIR=" + lock_dir, "MSP_SOMEIP_ADDR=127.0.0.1"};
  launch.options = {"-v", "zaric_vix_policy_file", kPolicyFile};
  launch.auth_port = true;
  return zaric_bench::start_oxa_server(binary, dir, launch, out);
}

// ---------------------------------------------------------------------------
// The client

// What the set-up under way has reached.
struct SetupState {
  bool done = false;
  bool established = false;
  ZaricComm *comm = nullptr;
  int end_reason = 0;
  int auth_code = 0;
  std::string auth_text;
};

SetupState *g_setup = nullptr;

int Established(ZaricSession *session) {
  if (g_setup != nullptr && !g_setup->done) {
    g_setup->established = true;
    g_setup->done = true;
    g_setup->comm = session->comm;
  }
  return 0;
}

void SessionGone(ZaricSession *session) {
  if (g_setup == nullptr || g_setup->done) {
    return;  // the comm of a finished set-up is being destroyed
  }
  g_setup->done = true;
  g_setup->end_reason = session->end_reason;
  // The comm keeps what the secure channel recorded when it refused.
  if (const ZaricComm *comm = session->comm; comm != nullptr && comm->auth_error_code != 0) {
    g_setup->auth_code = comm->auth_error_code;
    g_setup->auth_text = comm->auth_error_text != nullptr ? comm->auth_error_text : "";
  }
}

int IgnoreDatagram(ZaricSession *, ZaricDatagram *) {
  return 0;
}

const int kClientAttrs[] = {-1};

// The sender's entity type: its name makes the service "oxa".
const ZaricEntityType kClientType = {
    0x0A,            // datagram types 0xA00 .. 0xBFF
    "oxa",           // the service of its authenticated connections
    IgnoreDatagram,  // demux
    nullptr,         // session creator
    nullptr,         // session deletor
    nullptr,         // signal hook
    nullptr,         // generic session creator
    nullptr,         // generic session deletor
    nullptr,         // end hook
    nullptr,         // established hook
    kClientAttrs,
};

struct Client {
  ZaricEnv *env = nullptr;
  ZaricEntity *self = nullptr;
};

// SetUp opens one session from |c| to |peer| over a new connection of
// |type|, runs the loop until ESTABLISHED (true) or the session's end
// (false, with a line on stderr), then destroys the comm, which closes the
// connection.
bool SetUp(Client *c, ZaricEntity *peer, int type) {
  SetupState st;
  g_setup = &st;
  ZaricSession *session = zaric_new_session(c->self, peer, type);
  if (session == nullptr) {
    fprintf(stderr, "sc_setup: cannot open a session: %s\n", zaric_error_text(zaric::sdk_errno()));
    g_setup = nullptr;
    return false;
  }
  session->timeout = kSessionTimeoutMs;
  zaric_reschedule_timeout(session);
  while (!st.done) {
    if (zaric::T_event_run_once(c->env->t_env, -1) < 0) {
      break;
    }
  }
  if (st.established) {
    zaric_destroy_comm(st.comm);
  } else {
    fprintf(stderr, "sc_setup: a %s set-up ended with %s",
            type == ZARIC_COMM_AUTH ? "ktn1" : "plain",
            zaric_session_end_reason_name(st.end_reason));
    if (st.auth_code != 0) {
      fprintf(stderr, " (authentication code %d: %s)", st.auth_code, st.auth_text.c_str());
    }
    fprintf(stderr, "\n");
  }
  g_setup = nullptr;
  return st.established;
}

// Figures of one kind: the best rate of its runs, and the CPU time of both
// processes over all of them.
struct KindFigures {
  double best_rate = 0;   // set-ups per second
  double client_cpu = 0;  // seconds
  double server_cpu = 0;
  uint64_t setups = 0;
  std::map<std::string, uint64_t> opens;
};

double CpuSeconds(clockid_t clock) {
  timespec ts = {};
  if (clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rate runs |n| set-ups and adds them to |fig|: false when one failed.
bool Rate(Client *c, ZaricEntity *peer, int type, int n, clockid_t server_clock, KindFigures *fig) {
  double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double server0 = CpuSeconds(server_clock);
  double t0 = zaric_bench::now_s();
  for (int i = 0; i < n; ++i) {
    if (!SetUp(c, peer, type)) {
      return false;
    }
  }
  double t1 = zaric_bench::now_s();
  fig->client_cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  fig->server_cpu += CpuSeconds(server_clock) - server0;
  fig->setups += static_cast<uint64_t>(n);
  double rate = t1 > t0 ? n / (t1 - t0) : 0;
  fig->best_rate = rate > fig->best_rate ? rate : fig->best_rate;
  return true;
}

// RunOut lets the loop close and free what the last set-ups left.
void RunOut(ZaricEnv *env) {
  for (int i = 0; i < 20; ++i) {
    zaric::T_event_run_once(env->t_env, 1);
  }
}

ZaricEntity *Peer(ZaricEnv *env, int port, int auth_port) {
  int port_attr = auth_port != 0 ? ZARIC_SERVER_AUTH_PORT : ZARIC_SERVER_PORT;
  int p = auth_port != 0 ? auth_port : port;
  return zaric_init_entity(env, oxa_server_entity_type, ZARIC_ENTITY_NAME, "oxa_server",
                           ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), port_attr,
                           static_cast<int>(htons(static_cast<uint16_t>(p))), 0);
}

// The in-process listener's records are dropped unread.
int DropRecords(ZaricSession *, int count, OxaLog **records, int) {
  for (int i = 0; i < count; ++i) {
    oxa_log_destroy(records[i]);
  }
  return 0;
}

// ServerSideCounts runs one set-up against a server entity of oxa_server's
// type listening in this process and returns the handshake's sends of both
// sides; false when it could not listen or the set-up failed.
bool ServerSideCounts(Client *c, SendCounts *out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = zaric_bench::free_loopback_port();
    int auth_port = zaric_bench::free_loopback_port();
    if (port <= 0 || auth_port <= 0 || port == auth_port) {
      continue;
    }
    ZaricEntity *server = zaric_init_entity(
        c->env, oxa_server_entity_type, ZARIC_ENTITY_NAME, "sc_setup_listener", ZARIC_SERVER_IP,
        htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(port))), ZARIC_SERVER_AUTH_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(auth_port))), OXA_LOG_HANDLER,
        reinterpret_cast<ZaricHookFunc>(DropRecords), 0);
    if (server == nullptr) {
      return false;
    }
    if (zaric_start_server(server) != 0) {
      zaric_destroy_entity(server);
      continue;
    }
    ZaricEntity *peer = Peer(c->env, 0, auth_port);
    bool ok = peer != nullptr;
    if (ok) {
      g_listener_port = auth_port;
      g_sends = {};
      g_counting = true;
      ok = SetUp(c, peer, ZARIC_COMM_AUTH);
      g_counting = false;
      *out = g_sends;
      g_listener_port = 0;
    }
    RunOut(c->env);
    zaric_destroy_entity(peer);
    zaric_destroy_entity(server);
    RunOut(c->env);
    return ok;
  }
  return false;
}

// PrintOpens prints the opens per set-up of each end's policy and key file.
void PrintOpens(const char *what, const std::map<std::string, uint64_t> &opens, uint64_t setups) {
  printf("  %-22s", what);
  for (const char *side : {"oxa_server", "client"}) {
    for (const char *file : {kPolicyFile, kKeyFile}) {
      auto it = opens.find(std::string(side) + " " + file);
      uint64_t n = it != opens.end() ? it->second : 0;
      printf(" %10.3f", static_cast<double>(n) / static_cast<double>(setups));
    }
  }
  printf("\n");
}

int Run(int n, const std::string &binary, const std::string &root) {
  const std::string server_dir = root + "/server";
  const std::string client_dir = root + "/client";
  const std::string lock_dir = root + "/locks";
  if (!MakeSdkDir(server_dir) || !MakeSdkDir(client_dir) || mkdir(lock_dir.c_str(), 0700) != 0 ||
      !WriteFile(server_dir + "/oxa.conf", "")) {
    fprintf(stderr, "sc_setup: cannot write the SDK directories under %s\n", root.c_str());
    return 1;
  }
  FileOpens opens;
  if (!opens.Watch(server_dir, "oxa_server") || !opens.Watch(client_dir, "client")) {
    fprintf(stderr, "sc_setup: inotify: %s\n", strerror(errno));
    return 1;
  }
  zaric_bench::OxaServerProc server;
  if (!StartServer(binary, server_dir, lock_dir, &server)) {
    fprintf(stderr, "sc_setup: cannot start %s\n", binary.c_str());
    return 1;
  }
  clockid_t server_clock;
  if (clock_getcpuclockid(server.pid, &server_clock) != 0) {
    fprintf(stderr, "sc_setup: no CPU clock for oxa_server\n");
    zaric_bench::stop_oxa_server(&server);
    return 1;
  }

  // This process is the client, with an SDK directory of its own.
  setenv("ZARICDIR", client_dir.c_str(), 1);
  setenv("ZARIC_LOCK_DIR", lock_dir.c_str(), 1);
  char arg0[] = "sc_setup";
  char v[] = "-v";
  char key[] = "zaric_vix_policy_file";
  char value[] = "policy.txt";
  char *args[] = {arg0, v, key, value, nullptr};
  int argc = 4;
  Client c;
  c.env = zaric_init(ZARIC_CONFIG_ARGV, &argc, args, ZARIC_END_OF_LIST);
  if (c.env == nullptr) {
    fprintf(stderr, "sc_setup: zaric_init failed: %s\n", zaric_error_text(zaric::sdk_errno()));
    zaric_bench::stop_oxa_server(&server);
    return 1;
  }
  c.self = zaric_init_entity(c.env, &kClientType, ZARIC_ENTITY_NAME, "sc_setup",
                             ZARIC_SESSION_ESTABLISHED_HANDLER, Established,
                             ZARIC_SESSION_DELETOR_HANDLER, SessionGone, 0);
  ZaricEntity *plain = Peer(c.env, server.port, 0);
  ZaricEntity *auth = Peer(c.env, 0, server.auth_port);
  bool ok = false;
  SendCounts first_contact;
  std::map<std::string, uint64_t> first_opens;
  KindFigures ktn1;
  KindFigures tcp;
  SendCounts timed;
  SendCounts in_process;
  if (c.self == nullptr || plain == nullptr || auth == nullptr) {
    fprintf(stderr, "sc_setup: zaric_init_entity failed: %s\n",
            zaric_error_text(zaric::sdk_errno()));
  } else {
    // The first contact derives the shared key from the control security
    // key and stores it at both ends; every later ktn1 set-up uses it.
    g_sends = {};
    g_counting = true;
    ok = SetUp(&c, auth, ZARIC_COMM_AUTH);
    g_counting = false;
    first_contact = g_sends;
    ok = ok && SetUp(&c, plain, ZARIC_COMM_TCP);
    first_opens = opens.Take();
    if (!ok) {
      fprintf(stderr, "sc_setup: the first contact failed\n");
    }
    for (int r = 0; r < kRounds && ok; ++r) {
      g_sends = {};
      g_counting = true;
      ok = Rate(&c, auth, ZARIC_COMM_AUTH, n, server_clock, &ktn1);
      g_counting = false;
      timed.client += g_sends.client;
      for (const auto &[name, count] : opens.Take()) {
        ktn1.opens[name] += count;
      }
      ok = ok && Rate(&c, plain, ZARIC_COMM_TCP, n, server_clock, &tcp);
      for (const auto &[name, count] : opens.Take()) {
        tcp.opens[name] += count;
      }
    }
    if (ok && !ServerSideCounts(&c, &in_process)) {
      fprintf(stderr, "sc_setup: the set-up against the in-process listener failed\n");
      ok = false;
    }
  }
  RunOut(c.env);
  zaric_destroy_entity(c.self);
  zaric_destroy_entity(plain);
  zaric_destroy_entity(auth);
  RunOut(c.env);
  zaric_env_destroy(c.env);
  zaric_bench::stop_oxa_server(&server);
  if (!ok) {
    return 1;
  }

  printf(
      "sc_setup: session set-ups (connect, handshake and method, CREATE, ESTABLISHED) to\n"
      "oxa_server on loopback, each on a new connection; best of %d runs of %d per kind,\n"
      "CPU time of each process per set-up over all runs\n",
      kRounds, n);
  printf("  %-24s %12s %16s %16s\n", "", "set-ups/s", "client CPU us", "server CPU us");
  for (const auto &[name, fig] :
       {std::pair<const char *, const KindFigures &>{"ktn1 (stored key)", ktn1},
        std::pair<const char *, const KindFigures &>{"plain", tcp}}) {
    double setups = static_cast<double>(fig.setups);
    printf("  %-24s %12.0f %16.1f %16.1f\n", name, fig.best_rate, fig.client_cpu * 1e6 / setups,
           fig.server_cpu * 1e6 / setups);
  }
  printf("  %-24s %12.4f\n", "ratio ktn1 / plain", ktn1.best_rate / tcp.best_rate);
  printf("handshake messages per set-up (ktasync_conn_send* calls up to the result word):\n");
  printf("  ktn1 (stored key), in-process listener: client %llu, server %llu, total %llu\n",
         static_cast<unsigned long long>(in_process.client),
         static_cast<unsigned long long>(in_process.server),
         static_cast<unsigned long long>(in_process.client + in_process.server));
  printf("  ktn1 (stored key), client against oxa_server: %.2f\n",
         static_cast<double>(timed.client) / static_cast<double>(ktn1.setups));
  printf("  ktn1 first contact, client against oxa_server: %llu\n",
         static_cast<unsigned long long>(first_contact.client));
  printf("  plain: 0 (no handshake)\n");
  printf("opens of the policy and key files per set-up (inotify, both processes)%s:\n",
         opens.overflowed() ? "; the event queue overflowed, so these are too low" : "");
  printf("  %-22s %10s %10s %10s %10s\n", "", "srv policy", "srv keys", "cli policy", "cli keys");
  PrintOpens("ktn1 (stored key)", ktn1.opens, ktn1.setups);
  PrintOpens("plain", tcp.opens, tcp.setups);
  PrintOpens("start and first contact", first_opens, 1);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : kDefaultSetups;
  if (n <= 0) {
    n = kDefaultSetups;
  }
  std::string binary = argc > 2 ? argv[2] : OXA_SERVER_BINARY;
  // Both ends name their own address 127.0.0.1, so that each finds the
  // other's key record under that name on any host. Read once per process:
  // set before the SDK starts.
  setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 1);
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/sc_setup.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("sc_setup: mkdtemp");
    return 1;
  }
  std::string root = pattern;
  int status = Run(n, binary, root);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
