// platform_bench: the allocator and hash-table figures against glibc and the
// standard library. Run from an optimised build: build/bench/platform_bench
#include "bench/bench_util.h"

int main() {
  zaric_bench::malloc_suite();
  zaric_bench::hash_suite();
  return 0;
}
