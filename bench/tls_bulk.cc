// tls_bulk: datagram throughput through an sslca comm on loopback, 16 KiB
// payloads one way, counted at the receiver, against openssl speed on the
// suite's own cipher (-evp aes-256-cbc-hmac-sha1 -bytes 16384) in the same
// run.
//
// The receiver is a child process: a server entity of a bench protocol on
// an authenticated port with auth_type sslca and the fixtures' server
// certificate file; it counts the datagrams that arrive and acknowledges
// every 4th. The sender is this process, an SDK client with the client's
// certificate file, keeping at most 8 datagrams unacknowledged. Both hold
// the CA's CRL. After a warm-up the receiver counts for a fixed time; each
// side runs three times, taking turns, and keeps its best figure. The
// negotiated suite and what is known of encrypt-then-MAC are printed too.
// Without encrypt-then-MAC, libssl runs the suite's records through the
// same stitched AES-CBC-HMAC-SHA1 code that the reference measures.
//
// Usage: tls_bulk [seconds per run (default 3)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/echo_driver.h"
#include "bench/tls_bench.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "securechannel/tls/qvxssl.h"

namespace {

constexpr int kPayload = 16384;
constexpr int kData = 0x5301;
constexpr int kAck = 0x5202;
constexpr int kAckEvery = 4;
constexpr int kWindow = 8;
constexpr int kRounds = 3;
constexpr double kWarmup = 0.5;

// ---------------------------------------------------------------------------
// The receiver (child process)

struct Receiver {
  ZaricEnv *env = nullptr;
  int control = -1;
  uint64_t count = 0;
  uint64_t count0 = 0;
  double t0 = 0;
  bool counting = false;
};
Receiver *g_recv = nullptr;

int DataDemux(ZaricSession *session, ZaricDatagram *dg) {
  Receiver *r = g_recv;
  if (zaric::dg_type(dg) != kData || dg->used != kPayload) {
    return -1;
  }
  ++r->count;
  if (r->count % kAckEvery != 0) {
    return 0;
  }
  ZaricDatagram ack;
  dg_set_header(&ack, session, kAck, nullptr, 0);
  return zaric_send_datagram(session, &ack) == 0 ? 0 : -1;
}

// Named as the sender's type: an authenticated connection is for the
// service its types share, which both ends' rules give sslca.
const ZaricEntityType kReceiverType = {
    0x53,    "oxa", DataDemux, nullptr, nullptr, nullptr,
    nullptr, nullptr,    nullptr,   nullptr, nullptr,
};

// Commands on the control socket: 's' starts counting, 'e' answers
// "<count> <seconds>" since the start, 'q' ends the loop.
int ReceiverControl(int sock, void *arg) {
  (void)arg;
  Receiver *r = g_recv;
  char cmd = 0;
  if (read(sock, &cmd, 1) != 1 || cmd == 'q') {
    T_event_abort(r->env->t_env);
    return 0;
  }
  if (cmd == 's') {
    r->count0 = r->count;
    r->t0 = zaric_bench::now_s();
  } else if (cmd == 'e') {
    char line[64];
    int n = snprintf(line, sizeof line, "%llu %.6f\n",
                     static_cast<unsigned long long>(r->count - r->count0),
                     zaric_bench::now_s() - r->t0);
    if (write(sock, line, static_cast<size_t>(n)) != n) {
      T_event_abort(r->env->t_env);
    }
  }
  return 0;
}

[[noreturn]] void RunReceiver(const zaric_bench::TlsRun &run, int auth_port, int control) {
  setenv("ZARICDIR", run.server().c_str(), 1);
  std::string p12 = run.pki_file("server.p12");
  std::vector<std::string> options = {"tls_bulk", "-v", "tls_bulk_server", "auth_type", "sslca"};
  std::vector<char *> args;
  for (std::string &o : options) {
    args.push_back(o.data());
  }
  args.push_back(nullptr);
  int argc = static_cast<int>(options.size());
  ZaricEnv *env = zaric_init(ZARIC_CONFIG_ARGV, &argc, args.data(), ZARIC_SSLCA_FILE, p12.c_str(),
                             ZARIC_VIX_NAME, zaric_bench::kTlsServerVix, ZARIC_END_OF_LIST);
  if (env == nullptr) {
    _exit(2);
  }
  Receiver r;
  r.env = env;
  r.control = control;
  g_recv = &r;
  ZaricEntity *server = zaric_init_entity(
      env, &kReceiverType, ZARIC_ENTITY_NAME, "tls_bulk_server", ZARIC_SERVER_IP,
      htonl(INADDR_LOOPBACK), ZARIC_SERVER_AUTH_PORT,
      static_cast<int>(htons(static_cast<uint16_t>(auth_port))), 0);
  if (server == nullptr || zaric_start_server(server) != 0) {
    _exit(3);
  }
  zaric_set_socket_event(env, ZARIC_EVENT_READ, control, ReceiverControl, nullptr);
  if (write(control, "r", 1) != 1) {
    _exit(4);
  }
  zaric_mainloop(env);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The sender (this process)

struct Sender {
  ZaricEnv *env = nullptr;
  ZaricSession *session = nullptr;
  std::vector<char> payload = std::vector<char>(kPayload, 'b');
  int in_flight = 0;
  bool failed = false;
  bool stop = false;
  std::string suite;
  std::string etm = "(unknown)";
};
Sender *g_send = nullptr;

bool Fill(Sender *s) {
  while (s->in_flight < kWindow) {
    ZaricDatagram dg;
    dg_set_header(&dg, s->session, kData, s->payload.data(), kPayload);
    if (zaric_send_datagram(s->session, &dg) != 0) {
      return false;
    }
    ++s->in_flight;
  }
  return true;
}

int AckDemux(ZaricSession *session, ZaricDatagram *dg) {
  (void)session;
  Sender *s = g_send;
  if (zaric::dg_type(dg) != kAck) {
    s->failed = true;
    return -1;
  }
  s->in_flight -= kAckEvery;
  return Fill(s) ? 0 : -1;
}

// The suite of the comm's TLS connection, and what is known of
// encrypt-then-MAC. A client that does not offer the extension cannot get
// it (a server may only answer an offer), so with the option set on the
// client's connection it is off; otherwise this side cannot observe the
// ServerHello's answer and says so rather than guess.
void ReadSuite(Sender *s, ZaricComm *comm) {
  qvxSSL *tls = zaric_bench::tls_of_comm(comm);
  if (tls == nullptr || tls->ssl == nullptr) {
    s->suite = "(no TLS)";
    return;
  }
  const SSL_CIPHER *cipher = SSL_get_current_cipher(tls->ssl);
  s->suite = std::string(qvxSSL_Version(tls)) + " " +
             (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(none)");
  s->etm = (SSL_get_options(tls->ssl) & SSL_OP_NO_ENCRYPT_THEN_MAC) != 0
               ? "off (not offered)"
               : "offered (the answer is not observed)";
}

int Established(ZaricSession *session) {
  Sender *s = g_send;
  s->session = session;
  ReadSuite(s, session->comm);
  T_event_abort(s->env->t_env);
  return Fill(s) ? 0 : -1;
}

void Ended(ZaricSession *session) {
  (void)session;
  if (!g_send->stop) {
    g_send->failed = true;
    T_event_abort(g_send->env->t_env);
  }
}

const int kSenderAttrs[] = {-1};
// Its name makes the service "oxa", which the client's policy gives sslca.
const ZaricEntityType kSenderType = {
    0x52,    "oxa",   AckDemux, nullptr,     Ended,   nullptr,
    nullptr, nullptr, nullptr,  Established, kSenderAttrs,
};

// RunFor runs the sender's loop for |seconds|.
void RunFor(Sender *s, double seconds) {
  double end = zaric_bench::now_s() + seconds;
  while (!s->failed && zaric_bench::now_s() < end) {
    zaric::T_event_run_once(s->env->t_env, 10);
  }
}

bool Command(int control, char cmd) {
  return write(control, &cmd, 1) == 1;
}

// Ours: MB/s counted by the receiver over |seconds|, or -1.
double Ours(Sender *s, int control, double seconds) {
  if (!Command(control, 's')) {
    return -1;
  }
  RunFor(s, seconds);
  if (s->failed || !Command(control, 'e')) {
    return -1;
  }
  // The answer comes while the loop is not running here: read it blocking.
  char line[64] = {};
  ssize_t n = read(control, line, sizeof line - 1);
  unsigned long long count = 0;
  double elapsed = 0;
  if (n <= 0 || sscanf(line, "%llu %lf", &count, &elapsed) != 2 || elapsed <= 0) {
    return -1;
  }
  return static_cast<double>(count) * kPayload / elapsed / 1e6;
}

// The reference: openssl speed on the suite's cipher, MB/s, or -1.
double Reference(double seconds) {
  std::string cmd =
      "openssl speed -elapsed -seconds " + std::to_string(static_cast<int>(seconds + 0.5)) +
      " -evp aes-256-cbc-hmac-sha1 -bytes " + std::to_string(kPayload) + " 2>/dev/null";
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
  pclose(p);
  // The result line ends in the rate in 1000s of bytes per second ("...k").
  double rate = -1;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("cbc-hmac-sha1") == std::string::npos &&
        line.find("CBC-HMAC-SHA1") == std::string::npos) {
      continue;
    }
    size_t k = line.rfind('k');
    size_t sp = line.rfind(' ', k);
    if (k != std::string::npos && sp != std::string::npos && k > sp) {
      rate = atof(line.substr(sp + 1, k - sp - 1).c_str()) * 1000 / 1e6;
    }
  }
  return rate;
}

int Run(double seconds) {
  zaric_bench::TlsRun run;
  if (!run.Make("tls_bulk")) {
    fprintf(stderr, "tls_bulk: cannot make the PKI and the SDK directories\n");
    return 1;
  }
  int auth_port = zaric_bench::free_loopback_port();
  int pair[2];
  if (auth_port <= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    RunReceiver(run, auth_port, pair[1]);
  }
  close(pair[1]);
  int control = pair[0];
  char ready = 0;
  if (child < 0 || read(control, &ready, 1) != 1 || ready != 'r') {
    fprintf(stderr, "tls_bulk: the receiver did not start\n");
    return 1;
  }

  setenv("ZARICDIR", run.client().c_str(), 1);
  std::string p12 = run.pki_file("client.p12");
  std::vector<std::string> options = {"tls_bulk", "-v", "zaric_vix_policy_file",
                                      zaric_bench::kTlsPolicyFile};
  std::vector<char *> args;
  for (std::string &o : options) {
    args.push_back(o.data());
  }
  args.push_back(nullptr);
  int argc = static_cast<int>(options.size());
  Sender s;
  g_send = &s;
  s.env = zaric_init(ZARIC_CONFIG_ARGV, &argc, args.data(), ZARIC_SSLCA_FILE, p12.c_str(),
                     ZARIC_VIX_NAME, zaric_bench::kTlsClientVix, ZARIC_END_OF_LIST);
  ZaricEntity *self = nullptr;
  ZaricEntity *peer = nullptr;
  bool ok = s.env != nullptr;
  if (ok) {
    self = zaric_init_entity(s.env, &kSenderType, ZARIC_ENTITY_NAME, "tls_bulk",
                             ZARIC_SESSION_ESTABLISHED_HANDLER, Established,
                             ZARIC_SESSION_DELETOR_HANDLER, Ended, 0);
    peer = zaric_init_entity(s.env, &kReceiverType, ZARIC_ENTITY_NAME, "tls_bulk_server",
                             ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_AUTH_PORT,
                             static_cast<int>(htons(static_cast<uint16_t>(auth_port))), 0);
    ok = self != nullptr && peer != nullptr &&
         zaric_new_session(self, peer, ZARIC_COMM_AUTH) != nullptr;
  }
  if (ok) {
    // Until ESTABLISHED (which aborts the loop) or a failure.
    double deadline = zaric_bench::now_s() + 20;
    while (s.session == nullptr && !s.failed && zaric_bench::now_s() < deadline) {
      zaric::T_event_run_once(s.env->t_env, 10);
    }
    ok = s.session != nullptr && !s.failed;
    if (!ok) {
      fprintf(stderr, "tls_bulk: the sslca session did not start\n");
    }
  }
  double best_ours = 0;
  double best_ref = 0;
  if (ok) {
    RunFor(&s, kWarmup);
  }
  for (int r = 0; r < kRounds && ok; ++r) {
    double ours = Ours(&s, control, seconds);
    double ref = Reference(seconds);
    ok = ours > 0 && ref > 0;
    best_ours = ours > best_ours ? ours : best_ours;
    best_ref = ref > best_ref ? ref : best_ref;
  }
  s.stop = true;
  Command(control, 'q');
  if (s.env != nullptr) {
    zaric_destroy_entity(self);
    zaric_destroy_entity(peer);
    for (int i = 0; i < 20; ++i) {
      zaric::T_event_run_once(s.env->t_env, 1);
    }
    zaric_env_destroy(s.env);
  }
  waitpid(child, nullptr, 0);
  close(control);
  if (!ok) {
    fprintf(stderr, "tls_bulk: a run failed\n");
    return 1;
  }
  printf(
      "tls_bulk: %d-byte datagrams one way through an sslca comm on loopback, counted at the\n"
      "receiver, best of %d runs of %.1f s; reference openssl speed -evp\n"
      "aes-256-cbc-hmac-sha1 -bytes %d (the suite's cipher, one core, no I/O)\n",
      kPayload, kRounds, seconds, kPayload);
  printf("  negotiated: %s, encrypt-then-MAC %s\n", s.suite.c_str(), s.etm.c_str());
  double ratio = best_ours / best_ref;
  printf("  %-34s %12s %12s %8s\n", "", "zaric MB/s", "openssl MB/s", "ratio");
  printf("  %-34s %12.1f %12.1f %8.2f   target >= 0.5 %s\n", "16 KiB datagrams", best_ours,
         best_ref, ratio, ratio >= 0.5 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  signal(SIGPIPE, SIG_IGN);
  return Run(seconds > 0 ? seconds : 3.0);
}
