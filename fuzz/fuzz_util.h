// Helpers the fuzz targets share: a check that stops the run, quiet debug
// and error output, and the text form of a set tree.
#ifndef ZARIC_FUZZ_FUZZ_UTIL_H
#define ZARIC_FUZZ_FUZZ_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/herror.h"
#include "platform/set/ktset.h"

// fuzz/CMakeLists.txt defines ZARIC_FUZZ_TARGET as the target's name.
#ifndef ZARIC_FUZZ_TARGET
#error "ZARIC_FUZZ_TARGET names the fuzz target (fuzz/CMakeLists.txt)"
#endif

namespace zaric_fuzz {

// Check aborts the run when |ok| is false, so that libFuzzer keeps the
// input; |what|, when given, goes to stderr first as "<target>: <what>".
inline void Check(bool ok, const char *what = nullptr) {
  if (!ok) {
    if (what != nullptr) {
      std::fprintf(stderr, "%s: %s\n", ZARIC_FUZZ_TARGET, what);
    }
    std::abort();
  }
}

// Quiet sends debug and error lines nowhere from its first call on: readers
// report every malformed input, and printing would slow the run down.
inline void Quiet() {
  static const bool quiet = [] {
    auto discard = [](const char *, void *) { return 0; };
    herror_set_output_func(discard, nullptr);
    error_set_output_func(discard, nullptr);
    return true;
  }();
  (void)quiet;
}

// SetText returns the text form of |node|; every tree a reader makes can be
// written, so it aborts when that fails.
inline std::string SetText(KtSet *node) {
  const char *text = ktset_to_string(nullptr, 0, node);
  if (text == nullptr) {
    std::abort();
  }
  return text;
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_FUZZ_UTIL_H
