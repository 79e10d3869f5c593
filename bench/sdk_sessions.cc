// sdk_sessions: what many sessions on one comm cost the SDK itself, in one
// process with nothing on the wire (the sessions live on a void comm, whose
// datagrams, END among them, are dropped). For N sessions it times:
//   open      N sessions created on the comm;
//   find      each one looked up by its identifier;
//   end       each one destroyed, in the order it was opened (each end asks
//             whether the comm is still needed);
//   teardown  N sessions opened again, then the comm destroyed under them.
// Every phase should grow with N, not with N squared: the figures per session
// stay flat from one N to the next when no phase scans the table. The
// reference is the smallest N of the same run: each phase's cost per session
// at every larger N is printed beside it as a ratio, near 1 when flat and
// near the ratio of the sizes when a phase scans.
//
// Usage: sdk_sessions [N ...]   (default 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

namespace {

int Creator(ZaricSession *) {
  return 0;
}
void Deletor(ZaricSession *) {}
int Demux(ZaricSession *, ZaricDatagram *) {
  return 0;
}

const ZaricEntityType kType = {
    0x21,    "bench_sessions", Demux,   Creator, Deletor, nullptr,
    nullptr, nullptr,          nullptr, nullptr, nullptr,
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool OpenAll(ZaricComm *comm, int n, std::vector<ZaricSession *> *sessions) {
  sessions->clear();
  for (int id = 1; id <= n; ++id) {
    ZaricSession *s = zaric_create_session(static_cast<uint32_t>(id), comm, 0);
    if (s == nullptr) {
      std::fprintf(stderr, "session %d could not be opened\n", id);
      return false;
    }
    sessions->push_back(s);
  }
  return true;
}

constexpr int kPhases = 4;
constexpr const char *kPhaseNames[kPhases] = {"open", "find", "end", "teardown"};

// Nanoseconds per session of each phase at one N.
struct Figures {
  double ns[kPhases] = {};
};

// The figures of the first N measured, against which the others are set.
const Figures *g_reference = nullptr;
int g_reference_n = 0;

void Report(Figures *figures, int phase, int n, double seconds) {
  double ns = seconds * 1e9 / n;
  figures->ns[phase] = ns;
  std::printf("  %-9s %9.3f s  %9.1f ns/session", kPhaseNames[phase], seconds, ns);
  if (g_reference != nullptr && g_reference->ns[phase] > 0) {
    std::printf("  %6.2f x the cost per session at N = %d", ns / g_reference->ns[phase],
                g_reference_n);
  }
  std::printf("\n");
}

bool Run(ZaricEnv *env, ZaricEntity *entity, int n, Figures *figures) {
  std::printf("N = %d sessions on one comm\n", n);
  ZaricComm *comm = zaric_get_comm(entity, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
  if (comm == nullptr) {
    return false;
  }
  std::vector<ZaricSession *> sessions;
  auto t = std::chrono::steady_clock::now();
  if (!OpenAll(comm, n, &sessions)) {
    return false;
  }
  Report(figures, 0, n, Seconds(t));

  t = std::chrono::steady_clock::now();
  int found = 0;
  for (int id = 1; id <= n; ++id) {
    found += zaric::session_of(comm, static_cast<uint32_t>(id)) != nullptr ? 1 : 0;
  }
  Report(figures, 1, n, Seconds(t));
  if (found != n) {
    std::fprintf(stderr, "found %d of %d sessions\n", found, n);
    return false;
  }

  t = std::chrono::steady_clock::now();
  for (ZaricSession *s : sessions) {
    zaric_destroy_session(s, END_BY_APPLICATION);
  }
  Report(figures, 2, n, Seconds(t));

  if (!OpenAll(comm, n, &sessions)) {
    return false;
  }
  t = std::chrono::steady_clock::now();
  zaric_destroy_comm(comm);
  Report(figures, 3, n, Seconds(t));
  // The idle comm's delayed destruction, scheduled by the last end, was
  // cancelled when the sessions came back; the loop has nothing left of it.
  zaric::T_event_run_once(env->t_env, 0);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    int n = std::atoi(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr, "usage: sdk_sessions [N ...]\n");
      return 2;
    }
    sizes.push_back(n);
  }
  if (sizes.empty()) {
    sizes = {10000, 100000};
  }
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  if (env == nullptr) {
    return 1;
  }
  ZaricEntity *entity = zaric_init_entity(env, &kType, 0);
  if (entity == nullptr) {
    return 1;
  }
  int rc = 0;
  std::vector<Figures> figures(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!Run(env, entity, sizes[i], &figures[i])) {
      rc = 1;
      break;
    }
    if (i == 0) {
      g_reference = &figures[0];
      g_reference_n = sizes[0];
    }
  }
  zaric_destroy_entity(entity);
  zaric::T_event_run_once(env->t_env, 0);
  zaric_env_destroy(env);
  return rc;
}
