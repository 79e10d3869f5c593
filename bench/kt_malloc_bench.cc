#include "bench/bench_util.h"
void zaric_bench::malloc_suite() {}
