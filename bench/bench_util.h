// A small pairwise driver for the benchmarks: each measurement runs our code
// and its reference in the same process, interleaved, and prints nanoseconds
// per operation for both and the ratio ours / reference. A ratio from one run
// survives a noisy machine better than absolute figures.
#ifndef ZARIC_BENCH_BENCH_UTIL_H
#define ZARIC_BENCH_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace zaric_bench {

// Runs |fn| (which performs |ops| operations) |reps| times and returns the
// best time per operation in nanoseconds.
inline double best_ns_per_op(const std::function<void()> &fn, double ops, int reps = 5) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
    if (ns < best) {
      best = ns;
    }
  }
  return best;
}

// per_second returns operations per second of |fn|, best of five runs of
// about a tenth of a second each; the number of calls per run is
// calibrated on |calibrate| (a row passes its reference for both sides,
// so that both run the same number of calls).
inline double per_second(const std::function<void()> &fn, const std::function<void()> &calibrate) {
  double once = best_ns_per_op(calibrate, 1, 3);
  int rounds = static_cast<int>(1e8 / once);
  if (rounds < 1) {
    rounds = 1;
  }
  double ns = best_ns_per_op(
      [&] {
        for (int r = 0; r < rounds; ++r) {
          fn();
        }
      },
      rounds);
  return 1e9 / ns;
}

// Prints one row: name, ours, reference, ratio and the target (0: none).
inline void report(const std::string &name, double ours_ns, double ref_ns, double target) {
  double ratio = ours_ns / ref_ns;
  if (target > 0) {
    std::printf("%-58s %9.2f %9.2f %7.3f  target <= %.1f %s\n", name.c_str(), ours_ns, ref_ns,
                ratio, target, ratio <= target ? "met" : "MISSED");
  } else {
    std::printf("%-58s %9.2f %9.2f %7.3f\n", name.c_str(), ours_ns, ref_ns, ratio);
  }
  std::fflush(stdout);
}

// Prints one row of rates (operations per second, higher is better): name,
// ours, reference, ours over the reference and the target (0: none). The
// name is padded to |name_width| columns (longer names push the row right).
inline void rate_row(const char *name, double ours_per_s, double ref_per_s, double target,
                     int name_width = 34) {
  double ratio = ours_per_s / ref_per_s;
  if (target > 0) {
    std::printf("  %-*s %12.0f %12.0f %8.2f   target >= %.1f %s\n", name_width, name, ours_per_s,
                ref_per_s, ratio, target, ratio >= target ? "met" : "MISSED");
  } else {
    std::printf("  %-*s %12.0f %12.0f %8.2f\n", name_width, name, ours_per_s, ref_per_s, ratio);
  }
  std::fflush(stdout);
}

inline void header(const char *suite) {
  std::printf("\n%-58s %9s %9s %7s\n", suite, "zaric ns", "ref ns", "ratio");
}

// Suites, one per file.
void malloc_suite();
void hash_suite();

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_BENCH_UTIL_H
