#include "bench/bench_util.h"
void zaric_bench::hash_suite() {}
