// Helpers the fuzz targets share: a check that stops the run, quiet debug
// and error output, the text form of a set tree, scratch files, and DER
// elements built around fuzzed contents.
#ifndef ZARIC_FUZZ_FUZZ_UTIL_H
#define ZARIC_FUZZ_FUZZ_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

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

// ScratchPath returns "<dir>/<stem>.<pid>" for the files a target writes
// per input: in /dev/shm where it is writable, so that file writes and syncs
// cost no disk, else in $TMPDIR or /tmp. The caller removes what it made.
inline std::string ScratchPath(const char *stem) {
  const char *base = std::getenv("TMPDIR");
  if (access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + "." +
         std::to_string(getpid());
}

// WriteFile writes |size| bytes at |data| as the whole of the file |path|;
// false when it cannot be opened, written or closed.
inline bool WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

using Bytes = std::vector<uint8_t>;

// Tlv appends a DER element with |tag| around |content|.
inline void Tlv(Bytes *out, uint8_t tag, const Bytes &content) {
  out->push_back(tag);
  const size_t n = content.size();
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t len[sizeof(size_t)];
    int k = 0;
    for (size_t v = n; v != 0; v >>= 8) {
      len[k++] = static_cast<uint8_t>(v);
    }
    out->push_back(static_cast<uint8_t>(0x80 | k));
    while (k > 0) {
      out->push_back(len[--k]);
    }
  }
  out->insert(out->end(), content.begin(), content.end());
}

// Wrap returns the DER element with |tag| around |content|.
inline Bytes Wrap(uint8_t tag, const Bytes &content) {
  Bytes out;
  Tlv(&out, tag, content);
  return out;
}

// Cat returns |parts| one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_FUZZ_UTIL_H
