// kt_malloc/kt_free against glibc malloc/free on the same operation
// sequences: a steady state of 100,000 live objects with random
// free-one-allocate-one pairs, and a burst of 1,000,000 allocations freed
// afterwards; each with per-call locking and inside kt_malloc_lock, plus a
// four-thread figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/base/kt_malloc.h"

namespace {

constexpr size_t kLive = 100000;
constexpr size_t kPairs = 5000000;
constexpr size_t kBurst = 1000000;
constexpr int kReps = 5;

struct Workload {
  std::vector<uint8_t> initial_sizes;  // the live set
  std::vector<uint32_t> victims;       // which live object each pair frees
  std::vector<uint8_t> sizes;          // the size each pair allocates
};

Workload MakeWorkload(size_t live, size_t pairs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(16, 96);
  std::uniform_int_distribution<uint32_t> victim(0, static_cast<uint32_t>(live - 1));
  Workload w;
  w.initial_sizes.resize(live);
  for (uint8_t &s : w.initial_sizes) {
    s = static_cast<uint8_t>(size(rng));
  }
  w.victims.resize(pairs);
  w.sizes.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    w.victims[i] = victim(rng);
    w.sizes[i] = static_cast<uint8_t>(size(rng));
  }
  return w;
}

struct Zaric {
  static void *alloc(size_t n) { return kt_malloc(n); }
  static void release(void *p) { kt_free(p); }
};

struct Glibc {
  static void *alloc(size_t n) { return malloc(n); }
  static void release(void *p) { free(p); }
};

double ElapsedNs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// ns per pair of the steady state; the live set is built and torn down
// outside the timed part.
template <typename A>
double SteadyState(const Workload &w, bool batch) {
  std::vector<void *> live(w.initial_sizes.size());
  for (size_t i = 0; i < live.size(); ++i) {
    live[i] = A::alloc(w.initial_sizes[i]);
  }
  auto t0 = std::chrono::steady_clock::now();
  if (batch) {
    kt_malloc_lock();
  }
  for (size_t i = 0; i < w.victims.size(); ++i) {
    void *&slot = live[w.victims[i]];
    A::release(slot);
    slot = A::alloc(w.sizes[i]);
    benchmark::DoNotOptimize(slot);
  }
  if (batch) {
    kt_malloc_unlock();
  }
  benchmark::ClobberMemory();
  double ns = ElapsedNs(t0) / static_cast<double>(w.victims.size());
  for (void *p : live) {
    A::release(p);
  }
  return ns;
}

// ns per allocation and free of the burst.
template <typename A>
double Burst(const std::vector<uint8_t> &sizes, bool batch) {
  std::vector<void *> objects(sizes.size());
  auto t0 = std::chrono::steady_clock::now();
  if (batch) {
    kt_malloc_lock();
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    objects[i] = A::alloc(sizes[i]);
    benchmark::DoNotOptimize(objects[i]);
  }
  for (void *p : objects) {
    A::release(p);
  }
  if (batch) {
    kt_malloc_unlock();
  }
  benchmark::ClobberMemory();
  return ElapsedNs(t0) / static_cast<double>(sizes.size());
}

// The steady state in four threads at once, a quarter of the work each; ns
// per pair over all threads (wall time).
template <typename A>
double FourThreads(const std::vector<Workload> &parts) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const Workload &w : parts) {
    threads.emplace_back([&w] {
      std::vector<void *> live(w.initial_sizes.size());
      for (size_t i = 0; i < live.size(); ++i) {
        live[i] = A::alloc(w.initial_sizes[i]);
      }
      for (size_t i = 0; i < w.victims.size(); ++i) {
        void *&slot = live[w.victims[i]];
        A::release(slot);
        slot = A::alloc(w.sizes[i]);
        benchmark::DoNotOptimize(slot);
      }
      for (void *p : live) {
        A::release(p);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  benchmark::ClobberMemory();
  double pairs = 0;
  for (const Workload &w : parts) {
    pairs += static_cast<double>(w.victims.size() + w.initial_sizes.size());
  }
  return ElapsedNs(t0) / pairs;
}

// Runs ours and the reference alternately and keeps the best of each.
template <typename Ours, typename Ref>
void Compare(const char *name, double target, Ours ours, Ref ref) {
  double best_ours = 1e300;
  double best_ref = 1e300;
  for (int i = 0; i < kReps; ++i) {
    best_ours = std::min(best_ours, ours());
    best_ref = std::min(best_ref, ref());
  }
  zaric_bench::report(name, best_ours, best_ref, target);
}

}  // namespace

void zaric_bench::malloc_suite() {
  header("kt_malloc/kt_free vs glibc malloc/free");
  Workload steady = MakeWorkload(kLive, kPairs, 1);
  std::vector<uint8_t> burst_sizes = MakeWorkload(kBurst, 0, 2).initial_sizes;

  Compare(
      "steady 100k live, 5M free+alloc pairs (per call)", 1.5,
      [&] { return SteadyState<Zaric>(steady, false); },
      [&] { return SteadyState<Glibc>(steady, false); });
  Compare(
      "steady 100k live, 5M free+alloc pairs (kt_malloc_lock)", 1.0,
      [&] { return SteadyState<Zaric>(steady, true); },
      [&] { return SteadyState<Glibc>(steady, false); });
  Compare(
      "burst 1M alloc then free all (per call)", 1.5,
      [&] { return Burst<Zaric>(burst_sizes, false); },
      [&] { return Burst<Glibc>(burst_sizes, false); });
  Compare(
      "burst 1M alloc then free all (kt_malloc_lock)", 1.0,
      [&] { return Burst<Zaric>(burst_sizes, true); },
      [&] { return Burst<Glibc>(burst_sizes, false); });

  std::vector<Workload> parts;
  for (unsigned t = 0; t < 4; ++t) {
    parts.push_back(MakeWorkload(kLive / 4, kPairs / 4, 10 + t));
  }
  Compare(
      "4 threads, steady 25k live + 1.25M pairs each (per call)", 0,
      [&] { return FourThreads<Zaric>(parts); }, [&] { return FourThreads<Glibc>(parts); });
}
