// The link-file reader of versioned files: any bytes as the content of a link
// file, read straight from a stream and through do_getver on a real file.
//
// A version must come only from "__KTNTLINK" and decimal digits, and must
// read back the same once writever has written it; a plain data file must
// move to path + "0" whole, under a version-0 link.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/files/kt_file.h"

namespace {

constexpr char kTag[] = "__KTNTLINK";
constexpr size_t kTagLen = sizeof(kTag) - 1;

using zaric_fuzz::Check;

// Expected is the reader's result worked out independently.
int Expected(const uint8_t *data, size_t size) {
  size_t n = size < 100 ? size : 100;
  if (n < kTagLen) {
    return -1;
  }
  if (memcmp(data, kTag, kTagLen) != 0) {
    return n > 20 ? -2 : -1;
  }
  long long v = 0;
  size_t i = kTagLen;
  for (; i < n && data[i] >= '0' && data[i] <= '9'; ++i) {
    v = v * 10 + (data[i] - '0');
    if (v > INT_MAX) {
      return -1;
    }
  }
  return i == kTagLen ? -1 : static_cast<int>(v);
}

// The link file lives in memory where possible: writever syncs every link it
// writes, which on a disk would bound the run to a few hundred inputs a
// second. Each input removes what it made, so nothing stays behind.
const std::string &LinkPath() {
  static const std::string path = zaric_fuzz::ScratchPath("versioned_link");
  return path;
}

std::string ReadAll(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
  }
  fclose(fp);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int want = Expected(data, size);

  // From a stream over the bytes themselves.
  std::string copy(reinterpret_cast<const char *>(data), size);
  FILE *fp = size > 0 ? fmemopen(copy.data(), size, "rb") : fopen("/dev/null", "rb");
  Check(fp != nullptr);
  Check(do_links_getver(fp, "fuzz", 0) == want);
  fclose(fp);

  // Through a real link file.
  const std::string &path = LinkPath();
  std::string moved = path + "0";
  fp = fopen(path.c_str(), "wb");
  Check(fp != nullptr);
  Check(fwrite(data, 1, size, fp) == size);
  Check(fclose(fp) == 0);
  int got = do_getver(path.c_str(), "r", 0);
  if (want == -2) {
    Check(got == 0);
    Check(ReadAll(moved) == copy);
    Check(ReadAll(path) == "__KTNTLINK0\n");
  } else {
    Check(got == want);
  }
  if (want >= 0) {
    Check(writever(path.c_str(), want, 0) == want);
    Check(do_getver(path.c_str(), "r", 0) == want);
  }
  unlink(path.c_str());
  unlink(moved.c_str());
  return 0;
}
