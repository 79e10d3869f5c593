// tls_handshake: sslca handshakes per second from a client loop to the real
// oxa_server on loopback, one connection at a time, against openssl s_time
// facing openssl s_server on the same keys, in the same run.
//
// Our side: this process is an SDK client with the fixtures' client
// certificate file and VIX name, oxa_server has the server's; both hold
// the CA's CRL, and both session databases also hold 1,000 other peers'
// records. A set-up is connect, the secure channel's handshake with the
// sslca method (CA list, TLS 1.0 with AES256-SHA, CRL exchange, revocation
// check), CREATE and ESTABLISHED; then the comm is destroyed.
//  - full: before each set-up (outside the timed part) the client's stored
//    session for the server is replaced by a record that does not convert,
//    so no stored session is offered and the TLS handshake is a full one;
//  - resumed: the client offers the session it stored under the server's
//    VIX name; the server finds it in its database.
// The set-ups whose TLS handshake resumed are counted and printed.
//
// For the resumed set-ups also the CPU time per set-up of each side (this
// process's and oxa_server's process clocks over the timed set-ups), and
// the rate that the exchange's round trips alone allow: a resumed set-up
// takes about nine round trips (connect, the channel's handshake words, CA
// list, the resumed TLS handshake, the three CRL messages, CREATE and
// ESTABLISHED), and one loopback round trip is timed here as a one-byte
// ping-pong with a child process over TCP. The rate that the busier side's
// CPU time allows is printed too.
// The reference: openssl s_time -tls1 -cipher 'AES256-SHA:@SECLEVEL=0'
// with the client's certificate and key, -new and -reuse, against
// openssl s_server -tls1 -no_ticket -Verify 1 -CAfile ca.pem. s_time
// reports whole seconds, so its run is timed here. Each kind runs three
// times, taking turns, and keeps its best rate.
//
// Usage: tls_handshake [set-ups per run (default 200)] [s_time seconds
// (default 3)] [oxa_server path]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/echo_driver.h"
#include "bench/oxa_bench_server.h"
#include "bench/tls_bench.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/oxa/oxa_server.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "securechannel/store/sess_db.h"

namespace {

constexpr int kDefaultSetups = 200;
constexpr int kDefaultSeconds = 3;
constexpr int kRounds = 3;
constexpr int kOtherPeers = 1000;
// The sslca method's suite code, under which its sessions are stored.
constexpr int kSslcaSuite = 1;
constexpr int kSessionTimeoutMs = 10000;
// Round trips of a resumed set-up, and ping-pongs per timing of one.
constexpr int kRoundTrips = 9;
constexpr int kPingPongs = 2000;

// ---------------------------------------------------------------------------
// Our client

struct SetupState {
  bool done = false;
  bool established = false;
  bool reused = false;  // the TLS handshake resumed a session
  ZaricComm *comm = nullptr;
  int auth_code = 0;
  std::string auth_text;
};

SetupState *g_setup = nullptr;

int Established(ZaricSession *session) {
  if (g_setup != nullptr && !g_setup->done) {
    g_setup->established = true;
    g_setup->done = true;
    g_setup->comm = session->comm;
    qvxSSL *tls = zaric_bench::tls_of_comm(session->comm);
    g_setup->reused = tls != nullptr && qvxSSL_SessionReused(tls) == 1;
  }
  return 0;
}

void SessionGone(ZaricSession *session) {
  if (g_setup == nullptr || g_setup->done) {
    return;
  }
  g_setup->done = true;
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
    0x0A,    "oxa",   IgnoreDatagram, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,        nullptr, kClientAttrs,
};

struct Client {
  ZaricEnv *env = nullptr;
  ZaricEntity *self = nullptr;
};

// SetUp opens one session to |peer| over a new authenticated connection
// and runs the loop until ESTABLISHED (then destroys the comm) or the
// session's end (false, with a line on stderr).
int g_reused = 0;  // set-ups whose TLS handshake resumed a session

bool SetUp(Client *c, ZaricEntity *peer) {
  SetupState st;
  g_setup = &st;
  ZaricSession *session = zaric_new_session(c->self, peer, ZARIC_COMM_AUTH);
  if (session == nullptr) {
    fprintf(stderr, "tls_handshake: cannot open a session: %s\n",
            zaric_error_text(zaric::sdk_errno()));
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
    g_reused += st.reused ? 1 : 0;
    zaric_destroy_comm(st.comm);
  } else {
    fprintf(stderr, "tls_handshake: a set-up failed (authentication code %d: %s)\n", st.auth_code,
            st.auth_text.c_str());
  }
  g_setup = nullptr;
  return st.established;
}

void RunOut(ZaricEnv *env) {
  for (int i = 0; i < 20; ++i) {
    zaric::T_event_run_once(env->t_env, 1);
  }
}

// Forget makes the client's stored session for the server unreadable (a
// record that does not convert), so that the next set-up offers none.
bool Forget(const std::string &client_dir) {
  static const uint8_t junk[64] = {1};
  return sslca_write_session(kSslcaSuite, zaric_bench::kTlsServerVix, junk, SSLCA_SESSION_ID_SIZE,
                             junk, sizeof junk, client_dir.c_str()) == 0;
}

double CpuSeconds(clockid_t clock) {
  timespec ts = {};
  if (clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU seconds each side spent in the timed set-ups.
struct CpuFigures {
  double client = 0;
  double server = 0;
  int setups = 0;
};

// Rate: set-ups per second of |n| set-ups, or -1 when one failed; adds the
// resumed ones to |*reused| and both sides' CPU time to |*cpu|. With
// |forget| the client's stored session is made unreadable before each
// set-up, outside the timed part.
double Rate(Client *c, ZaricEntity *peer, int n, bool forget, const std::string &client_dir,
            clockid_t server_clock, int *reused, CpuFigures *cpu) {
  g_reused = 0;
  double timed = 0;
  for (int i = 0; i < n; ++i) {
    if (forget && !Forget(client_dir)) {
      return -1;
    }
    double c0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double s0 = CpuSeconds(server_clock);
    double t0 = zaric_bench::now_s();
    bool ok = SetUp(c, peer);
    timed += zaric_bench::now_s() - t0;
    cpu->client += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    cpu->server += CpuSeconds(server_clock) - s0;
    if (!ok) {
      return -1;
    }
  }
  cpu->setups += n;
  RunOut(c->env);
  *reused += g_reused;
  return timed > 0 ? n / timed : 0;
}

ZaricEntity *Peer(ZaricEnv *env, const char *name, int auth_port) {
  return zaric_init_entity(env, oxa_server_entity_type, ZARIC_ENTITY_NAME, name, ZARIC_SERVER_IP,
                           htonl(INADDR_LOOPBACK), ZARIC_SERVER_AUTH_PORT,
                           static_cast<int>(htons(static_cast<uint16_t>(auth_port))), 0);
}

// OtherPeers writes |kOtherPeers| records of other peers (random session
// ids, a stored form's worth of bytes) into the session database of |dir|.
bool OtherPeers(const std::string &dir) {
  std::mt19937 rng(1);
  std::vector<uint8_t> id(SSLCA_SESSION_ID_SIZE);
  std::vector<uint8_t> stored(1600);
  for (int i = 0; i < kOtherPeers; ++i) {
    for (uint8_t &b : id) {
      b = static_cast<uint8_t>(rng());
    }
    for (uint8_t &b : stored) {
      b = static_cast<uint8_t>(rng());
    }
    char peer[64];
    snprintf(peer, sizeof peer, "CN=peer-%04d,O=Zaric TLS,C=DE", i);
    if (sslca_write_session(kSslcaSuite, peer, id.data(), id.size(), stored.data(), stored.size(),
                            dir.c_str()) != 0) {
      return false;
    }
  }
  return true;
}

// LoopbackRoundTrip times |kPingPongs| one-byte ping-pongs over a loopback
// TCP connection to a child process and returns the seconds per round
// trip, or -1.
double LoopbackRoundTrip() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (listener >= 0) {
      close(listener);
    }
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int s = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b;
    while (read(s, &b, 1) == 1 && write(s, &b, 1) == 1) {
    }
    _exit(0);
  }
  close(listener);
  int s = pid > 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  double seconds = -1;
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b = 'x';
    int done = 0;
    double t0 = zaric_bench::now_s();
    for (; done < kPingPongs && write(s, &b, 1) == 1 && read(s, &b, 1) == 1; ++done) {
    }
    double t1 = zaric_bench::now_s();
    seconds = done == kPingPongs ? (t1 - t0) / kPingPongs : -1;
  }
  if (s >= 0) {
    close(s);
  }
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  return seconds;
}

// ---------------------------------------------------------------------------
// The reference

// STime runs openssl s_time against |port| for |seconds| with -new or
// -reuse and returns connections per second over its whole run, or -1.
double STime(const zaric_bench::TlsRun &run, int port, const char *mode, int seconds) {
  std::string cmd = std::string("openssl s_time -connect 127.0.0.1:") + std::to_string(port) +
                    " -tls1 -cipher '" + zaric_bench::kTlsCipher + "' -cert '" +
                    run.pki_file("client.pem") + "' -key '" + run.pki_file("client.key") + "' " +
                    mode + " -time " + std::to_string(seconds) + " 2>/dev/null";
  double t0 = zaric_bench::now_s();
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return -1;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int status = pclose(p);
  double t1 = zaric_bench::now_s();
  // The last count is the timed phase's ("N connections in T real seconds").
  std::regex count_re("(\\d+) connections in");
  long count = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), count_re), end; it != end; ++it) {
    count = std::stol((*it)[1]);
  }
  if (status != 0 || count <= 0) {
    fprintf(stderr, "tls_handshake: s_time %s gave no count\n", mode);
    return -1;
  }
  return count / (t1 - t0);
}

// OtherPeersApart fills the database of |dir| from a child process: a
// process opens one session database, the first one it names.
bool OtherPeersApart(const std::string &dir) {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(OtherPeers(dir) ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

int Run(int n, int seconds, const std::string &binary) {
  zaric_bench::TlsRun run;
  if (!run.Make("tls_handshake") || !OtherPeersApart(run.server()) ||
      !OtherPeers(run.client())) {
    fprintf(stderr, "tls_handshake: cannot make the PKI and the SDK directories\n");
    return 1;
  }

  // oxa_server authenticates with sslca on its authenticated port, with
  // the server's certificate file and VIX name.
  zaric_bench::OxaServerLaunch launch;
  launch.options = {"-v", "oxa_server", "auth_type", "sslca",
                    "-v", "zaric_sslca_file", run.pki_file("server.p12"),
                    "-v", "zaric_vix_name", zaric_bench::kTlsServerVix};
  launch.auth_port = true;
  zaric_bench::OxaServerProc server;
  bool started = zaric_bench::start_oxa_server(binary, run.server(), launch, &server);
  const int auth_port = server.auth_port;
  int ref_port = 0;
  zaric_bench::Child reference;
  clockid_t server_clock;
  if (!started || clock_getcpuclockid(server.pid, &server_clock) != 0 ||
      !zaric_bench::start_s_server(run, &ref_port, &reference)) {
    fprintf(stderr, "tls_handshake: cannot start oxa_server (%s) or openssl s_server\n",
            binary.c_str());
    zaric_bench::stop_oxa_server(&server);
    return 1;
  }

  setenv("ZARICDIR", run.client().c_str(), 1);
  std::string server_vix = zaric_bench::kTlsServerVix;
  std::string p12 = run.pki_file("client.p12");
  std::vector<std::string> options = {"tls_handshake", "-v", "zaric_vix_policy_file",
                                      zaric_bench::kTlsPolicyFile, "-v", "oxa_server",
                                      "zaric_entity_vix_name", server_vix};
  std::vector<char *> args;
  for (std::string &o : options) {
    args.push_back(o.data());
  }
  args.push_back(nullptr);
  int argc = static_cast<int>(options.size());
  Client c;
  c.env = zaric_init(ZARIC_CONFIG_ARGV, &argc, args.data(), ZARIC_SSLCA_FILE, p12.c_str(),
                     ZARIC_VIX_NAME, zaric_bench::kTlsClientVix, ZARIC_END_OF_LIST);
  bool ok = c.env != nullptr;
  ZaricEntity *resumed = nullptr;
  double best[4] = {0, 0, 0, 0};  // full, resumed, s_time -new, s_time -reuse
  int reused[2] = {0, 0};          // resumed TLS handshakes among full, resumed
  CpuFigures cpu[2];               // full, resumed
  double round_trip = 0;           // the best of the rounds' loopback round trips
  if (ok) {
    c.self = zaric_init_entity(c.env, &kClientType, ZARIC_ENTITY_NAME, "tls_handshake",
                               ZARIC_SESSION_ESTABLISHED_HANDLER, Established,
                               ZARIC_SESSION_DELETOR_HANDLER, SessionGone, 0);
    resumed = Peer(c.env, "oxa_server", auth_port);
    ok = c.self != nullptr && resumed != nullptr;
    // The first set-up to the named peer stores the session both sides
    // resume from.
    ok = ok && SetUp(&c, resumed);
  }
  if (!ok) {
    fprintf(stderr, "tls_handshake: the client could not start or connect\n");
  }
  for (int r = 0; r < kRounds && ok; ++r) {
    double rates[4] = {
        Rate(&c, resumed, n, true, run.client(), server_clock, &reused[0], &cpu[0]),
        Rate(&c, resumed, n, false, run.client(), server_clock, &reused[1], &cpu[1]),
        STime(run, ref_port, "-new", seconds), STime(run, ref_port, "-reuse", seconds)};
    for (int k = 0; k < 4; ++k) {
      ok = ok && rates[k] > 0;
      best[k] = rates[k] > best[k] ? rates[k] : best[k];
    }
    double rt = LoopbackRoundTrip();
    ok = ok && rt > 0;
    round_trip = round_trip == 0 || rt < round_trip ? rt : round_trip;
  }
  if (c.env != nullptr) {
    RunOut(c.env);
    zaric_destroy_entity(c.self);
    zaric_destroy_entity(resumed);
    RunOut(c.env);
    zaric_env_destroy(c.env);
  }
  zaric_bench::stop_oxa_server(&server);
  reference.Stop();
  if (!ok) {
    return 1;
  }
  printf(
      "tls_handshake: sslca set-ups per second to oxa_server on loopback (connect, handshake,\n"
      "TLS 1.0 AES256-SHA, CRL exchange and check, CREATE, ESTABLISHED), one at a time, best\n"
      "of %d runs of %d; reference openssl s_time against s_server (TLS 1.0 AES256-SHA,\n"
      "client certificate verified), best of %d runs of %d s timed whole; %d other peers'\n"
      "records in each session database\n",
      kRounds, n, kRounds, seconds, kOtherPeers);
  printf("  %-34s %12s %12s %8s\n", "", "zaric/s", "openssl/s", "ratio");
  zaric_bench::rate_row("full handshake", best[0], best[2], 0.5);
  zaric_bench::rate_row("resumed from the database", best[1], best[3], 0.5);
  printf("  TLS sessions resumed: %d of %d full set-ups, %d of %d resumed set-ups\n", reused[0],
         kRounds * n, reused[1], kRounds * n);
  const char *kinds[2] = {"full", "resumed"};
  for (int k = 0; k < 2; ++k) {
    printf("  CPU per %s set-up (all %d runs): client %.3f ms, oxa_server %.3f ms\n", kinds[k],
           kRounds, 1e3 * cpu[k].client / cpu[k].setups, 1e3 * cpu[k].server / cpu[k].setups);
  }
  // The bounds of one resumed set-up at a time: its round trips, and the
  // busier side's CPU.
  double trips = kRoundTrips * round_trip;
  double busier = std::max(cpu[1].client, cpu[1].server) / cpu[1].setups;
  printf("  loopback round trip %.1f us (best of %d runs of %d ping-pongs)\n", 1e6 * round_trip,
         kRounds, kPingPongs);
  printf("  %d round trips allow %.0f resumed set-ups/s: resumed at %.2f of it\n", kRoundTrips,
         1 / trips, best[1] * trips);
  printf("  the busier side's CPU allows %.0f resumed set-ups/s: resumed at %.2f of it\n",
         1 / busier, best[1] * busier);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : kDefaultSetups;
  int seconds = argc > 2 ? atoi(argv[2]) : kDefaultSeconds;
  std::string binary = argc > 3 ? argv[3] : OXA_SERVER_BINARY;
  signal(SIGPIPE, SIG_IGN);
  return Run(n > 0 ? n : kDefaultSetups, seconds > 0 ? seconds : kDefaultSeconds, binary);
}
