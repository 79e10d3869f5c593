// async_echo: 64-byte echo round trips over loopback, our connections under
// our loop against a minimal raw epoll echo loop, in the same run.
//
// For each N the driver (bench/echo_driver.h) starts a server process and a
// client process. The client opens N connections, keeps one 64-byte message
// in flight on each, and counts round trips for a fixed time once all are
// up. The measured pair uses ktasync_accept, ktasync_new_conn and
// ktasync_connect with the SDK comms' idle timeout of 100,000 ms; the
// reference pair is a level-triggered epoll loop with plain non-blocking recv
// and send. After the measured run with the largest N, the server reports its
// heap growth per idle connection (mallinfo2). Each pair runs twice per N,
// taking turns, and keeps its better figure.
//
// Usage: async_echo [seconds per run (default 2)] [N ...] (default 1 100 10000)
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/echo_driver.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"

namespace {

using zaric_bench::heap_in_use;
using zaric_bench::no_delay;
using zaric_bench::now_s;
using zaric_bench::read_command;
using zaric_bench::Side;
using zaric_bench::write_line;

constexpr int kMsg = 64;
constexpr int kIdleTimeout = 100000;
constexpr int kFdsSpare = 64;  // descriptors besides the connections
constexpr int kRounds = 2;     // runs of each pair per N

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

void KtServerDone(KtServer *s) {
  T_event_del_read(s->env, s->listener);
  close(s->listener);
  T_event_del_read(s->env, s->side->control);
}

int KtEcho(KtConn *conn, void *data, int len) {
  if (data == nullptr) {
    return 1;
  }
  if (ktasync_conn_send(conn, data, len) != 0 || ktasync_conn_get(conn, kMsg) != 0) {
    return -1;
  }
  return 1;
}

void KtServerConnEnd(KtConn *conn) {
  auto *s = static_cast<KtServer *>(conn->opaque);
  if (--s->open == 0 && s->accepted == s->side->n) {
    KtServerDone(s);
  }
}

int KtAccept(int sock, void *arg) {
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
    conn->handler = KtEcho;
    conn->end_func = KtServerConnEnd;
    conn->timeout = kIdleTimeout;
    ktasync_set_opaque(conn, s, nullptr);
    ktasync_conn_get(conn, kMsg);
    ktasync_set_events(conn);
  }
}

int KtServerControl(int sock, void *arg) {
  auto *s = static_cast<KtServer *>(arg);
  char c = read_command(sock);
  if (c == 'm') {
    write_line(s->side->report,
               std::to_string(s->heap_before) + " " + std::to_string(heap_in_use()));
  } else if (c == 0) {
    KtServerDone(s);  // the driver went away
  }
  return 0;
}

void KtServerSide(Side *side, int listener) {
  ktd_env *env = ktd_env_init();
  KtServer s;
  s.env = env;
  s.side = side;
  s.listener = listener;
  T_event_set_read(env, listener, KtAccept, &s);
  T_event_set_read(env, side->control, KtServerControl, &s);
  s.heap_before = heap_in_use();
  write_line(side->report, "ready");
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

int KtPing(KtConn *conn) {
  if (ktasync_conn_send(conn, g_payload, kMsg) != 0 || ktasync_conn_get(conn, kMsg) != 0) {
    return -1;
  }
  return 1;
}

void KtStop(void *arg) {
  auto *c = static_cast<KtClient *>(arg);
  c->t1 = now_s();
  c->count1 = c->count;
  c->running = false;
  c->in_flight = static_cast<int>(c->conns.size());
}

int KtClientData(KtConn *conn, void *data, int) {
  auto *c = static_cast<KtClient *>(conn->opaque);
  if (data == nullptr) {
    return 1;
  }
  ++c->count;
  if (c->running) {
    return KtPing(conn);
  }
  if (--c->in_flight == 0) {
    T_event_abort(c->env);
  }
  return 1;
}

void KtStart(KtClient *c) {
  c->running = true;
  c->t0 = now_s();
  c->count0 = c->count;
  for (KtConn *conn : c->conns) {
    KtPing(conn);
    ktasync_set_events(conn);
  }
  T_event_schedule(c->env, static_cast<int>(c->side->seconds * 1000), KtStop, c);
}

int KtConnected(KtConn *conn, void *opaque, int) {
  auto *c = static_cast<KtClient *>(opaque);
  if (conn == nullptr) {
    ++c->failed;
  } else {
    no_delay(conn->id);
    conn->handler = KtClientData;
    conn->timeout = kIdleTimeout;
    ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
    c->conns.push_back(conn);
  }
  if (static_cast<int>(c->conns.size()) + c->failed == c->side->n) {
    KtStart(c);
  }
  return conn != nullptr ? 1 : 0;
}

void KtClientSide(Side *side) {
  ktd_env *env = ktd_env_init();
  KtClient c;
  c.env = env;
  c.side = side;
  for (int i = 0; i < side->n; ++i) {
    ktasync_connect(env, htonl(INADDR_LOOPBACK), side->port, KTASYNC_ANY_PORT, KtConnected, &c,
                    60000);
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

const zaric_bench::Pair kKtPair = {KtServerSide, KtClientSide};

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
  rlim_t limit = zaric_bench::raise_nofile();
  printf("async_echo: 64-byte round trips over loopback, best of %d runs of %.1f s\n", kRounds,
         seconds);
  printf("open files: soft limit raised to the hard limit, %llu per process\n",
         static_cast<unsigned long long>(limit));
  printf("%8s %16s %16s %8s\n", "N", "ktasync rt/s", "raw epoll rt/s", "ratio");
  zaric_bench::Run last_kt;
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
    zaric_bench::Run kt, raw;
    for (int r = 0; r < kRounds; ++r) {
      zaric_bench::Run k = zaric_bench::run_pair(kKtPair, n, seconds, kMsg);
      zaric_bench::Run w = zaric_bench::run_pair(zaric_bench::kRawPair, n, seconds, kMsg);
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
