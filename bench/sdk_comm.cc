// sdk_comm: datagram echo round trips over one loopback TCP comm, an
// echoing server entity of a test protocol and a client entity, against the
// raw epoll echo reference of async_echo (bench/echo_driver.h), in the same
// run.
//
// Both pairs are driven alike: a server process and a client process, one
// connection, one message in flight, a fixed time of round trips once the
// connection is up. Our client opens a session to the server (CREATE,
// ESTABLISHED) before the clock starts, then sends each payload as one
// datagram (type 0x5001) that the server's demultiplexer sends back (0x5102).
// The reference echoes messages of the payload's size. Payloads: 64 bytes
// and 0x10000 bytes (the largest unfragmented datagram). Each pair runs
// three times per size, taking turns, and keeps its best figure. The
// machine's load moves both figures; the ratio of one run is what counts.
//
// Usage: sdk_comm [seconds per run (default 2)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/echo_driver.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_bench::read_command;
using zaric_bench::Side;
using zaric_bench::write_line;

constexpr int kRequest = 0x5001;
constexpr int kAnswer = 0x5102;
constexpr int kRounds = 3;

// ---------------------------------------------------------------------------
// Server

ZaricEnv *g_server_env = nullptr;
const Side *g_server_side = nullptr;

int EchoDemux(ZaricSession *session, ZaricDatagram *dg) {
  if (zaric::dg_type(dg) != kRequest) {
    return 0;
  }
  ZaricDatagram answer;
  dg_set_header(&answer, session, kAnswer, dg->data, dg->used);
  return zaric_send_datagram(session, &answer) == 0 ? 0 : -1;
}

const ZaricEntityType kServerType = {
    0x51,    "bench_srv", EchoDemux, nullptr, nullptr, nullptr,
    nullptr, nullptr,     nullptr,   nullptr, nullptr,
};

// The driver asks for heap figures ('m'; none are kept here), then closes
// the pipe to stop the server.
int ServerControl(int sock, void *arg) {
  (void)arg;
  if (read_command(sock) == 'm') {
    write_line(g_server_side->report, "0 0");
    return 0;
  }
  T_event_abort(g_server_env->t_env);
  return 0;
}

void SdkServer(Side *side, int listener) {
  // The entity listens on the run's port itself.
  close(listener);
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    _exit(2);
  }
  g_server_env = env;
  g_server_side = side;
  ZaricEntity *server =
      zaric_init_entity(env, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                        ZARIC_SERVER_PORT, static_cast<int>(side->port), ZARIC_NO_NAGLE, 0);
  if (server == nullptr || zaric_start_server(server) != 0) {
    _exit(2);
  }
  zaric_set_socket_event(env, ZARIC_EVENT_READ, side->control, ServerControl, nullptr);
  write_line(side->report, "ready");
  zaric_mainloop(env);
  zaric_del_socket_event(env, ZARIC_EVENT_READ, side->control);
  zaric_destroy_entity(server);
  zaric_env_destroy(env);
}

// ---------------------------------------------------------------------------
// Client

struct Client {
  ZaricEnv *env = nullptr;
  const Side *side = nullptr;
  ZaricSession *session = nullptr;
  std::vector<char> payload;
  bool running = false;
  bool failed = false;
  uint64_t count = 0;
  uint64_t count0 = 0;
  uint64_t count1 = 0;
  double t0 = 0;
  double t1 = 0;
};
Client *g_client = nullptr;

bool SendOne(Client *c) {
  ZaricDatagram dg;
  dg_set_header(&dg, c->session, kRequest, c->payload.data(), static_cast<int>(c->payload.size()));
  return zaric_send_datagram(c->session, &dg) == 0;
}

void Stop(void *arg) {
  auto *c = static_cast<Client *>(arg);
  c->t1 = zaric_bench::now_s();
  c->count1 = c->count;
  c->running = false;
}

int AnswerDemux(ZaricSession *session, ZaricDatagram *dg) {
  (void)session;
  Client *c = g_client;
  if (zaric::dg_type(dg) != kAnswer || dg->used != static_cast<int>(c->payload.size())) {
    c->failed = true;
    T_event_abort(c->env->t_env);
    return 0;
  }
  ++c->count;
  if (c->running) {
    return SendOne(c) ? 0 : -1;
  }
  T_event_abort(c->env->t_env);  // the last one in flight is back
  return 0;
}

int Established(ZaricSession *session) {
  Client *c = g_client;
  c->session = session;
  c->running = true;
  c->t0 = zaric_bench::now_s();
  c->count0 = c->count;
  zaric_schedule(c->env, static_cast<int>(c->side->seconds * 1000), Stop, c);
  return SendOne(c) ? 0 : -1;
}

void Ended(ZaricSession *session) {
  (void)session;
  if (g_client->running || g_client->count1 == 0) {
    g_client->failed = true;
    T_event_abort(g_client->env->t_env);
  }
}

const ZaricEntityType kClientType = {
    0x50,    "bench", AnswerDemux, nullptr,     Ended,   nullptr,
    nullptr, nullptr, nullptr,     Established, nullptr,
};

void SdkClient(Side *side) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    _exit(2);
  }
  Client c;
  c.env = env;
  c.side = side;
  c.payload.assign(static_cast<size_t>(side->msg), 'p');
  g_client = &c;
  ZaricEntity *client = zaric_init_entity(env, &kClientType, 0);
  ZaricEntity *target =
      zaric_init_entity(env, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK),
                        ZARIC_SERVER_PORT, static_cast<int>(side->port), ZARIC_NO_NAGLE, 0);
  if (client == nullptr || target == nullptr ||
      zaric_new_session_e(client, target, ZARIC_COMM_TCP, 0) == nullptr) {
    c.failed = true;
  } else {
    zaric_mainloop(env);
  }
  zaric_bench::report_trips(side, c.failed ? 0 : c.count1 - c.count0, c.t1 - c.t0,
                            c.failed ? 1 : 0);
  read_command(side->control);
  zaric_destroy_entity(client);
  zaric_destroy_entity(target);
  for (int i = 0; i < 10; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  zaric_env_destroy(env);
}

const zaric_bench::Pair kSdkPair = {SdkServer, SdkClient};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (seconds <= 0) {
    seconds = 2.0;
  }
  printf("sdk_comm: datagram echo over one loopback TCP comm, best of %d runs of %.1f s\n", kRounds,
         seconds);
  printf("%8s %14s %10s %14s %10s %8s\n", "payload", "sdk dg/s", "sdk MB/s", "raw msg/s",
         "raw MB/s", "ratio");
  for (int size : {64, static_cast<int>(ZARIC_MAX_DG_PAYLOAD)}) {
    zaric_bench::Run sdk, raw;
    for (int r = 0; r < kRounds; ++r) {
      zaric_bench::Run s = zaric_bench::run_pair(kSdkPair, 1, seconds, size);
      zaric_bench::Run w = zaric_bench::run_pair(zaric_bench::kRawPair, 1, seconds, size);
      sdk = s.rate > sdk.rate ? s : sdk;
      raw = w.rate > raw.rate ? w : raw;
    }
    // MB/s: payload bytes echoed per second, one way.
    printf("%8d %14.0f %10.1f %14.0f %10.1f %8.2f%s\n", size, sdk.rate, sdk.rate * size / 1e6,
           raw.rate, raw.rate * size / 1e6, raw.rate > 0 ? sdk.rate / raw.rate : 0,
           sdk.failed + raw.failed > 0 ? "  (a run failed)" : "");
    fflush(stdout);
  }
  return 0;
}
