// The library's exports as a test loads them, and captures of its output.
#ifndef ZARIC_TESTS_LIBS_QV_VERSION_INFO_QVVI_TEST_UTIL_H
#define ZARIC_TESTS_LIBS_QV_VERSION_INFO_QVVI_TEST_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "libs/QV_version_info/qv_version_info.h"
#include "tests/libs/dl_util.h"

namespace qvvi_test {

// Qvvi is the loaded library with the exports the tests call.
struct Qvvi {
  libs_test::Library lib{QV_VERSION_INFO_LIB};
#define QVVI_SYM(fn) decltype(&::fn) fn = lib.Sym<decltype(&::fn)>(#fn)
  QVVI_SYM(qvvi_get_str);
  QVVI_SYM(qvvi_free_str);
  QVVI_SYM(qvvi_str2vi);
  QVVI_SYM(qvvi_free_vi);
  QVVI_SYM(qvvi_extruct_symbol);
  QVVI_SYM(qvvi_print_attr);
  QVVI_SYM(QvBuildNumberResolve);
  QVVI_SYM(QvBuildNumberResolveFromFile);
  QVVI_SYM(QvBuildNumberInfoGetStr);
  QVVI_SYM(QvBuildNumberInfoGetStrEx);
  QVVI_SYM(QvBuildNumberInfoFree);
#undef QVVI_SYM
};

// Signature builds the block signature at run time, so that no test binary
// holds it in one piece either.
inline std::string Signature() {
  static const char kMarker[] = {0x2D, 0x01, 0x6C, 0x02, 0x6F, 0x03, 0x56, 0x04, 0x45, 0x25, 0x2E};
  return std::string("QVVI Magic Signiture=") + std::string(kMarker, sizeof(kMarker));
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.good()) << path;
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline std::string Str(const char *text) {
  return text != nullptr ? text : "";
}

// CaptureStdout returns what |fn| prints to stdout.
template <typename Fn>
std::string CaptureStdout(Fn fn) {
  fflush(stdout);
  FILE *sink = tmpfile();
  EXPECT_NE(sink, nullptr);
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  fn();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(sink);
  char piece[512];
  size_t n;
  while ((n = fread(piece, 1, sizeof(piece), sink)) > 0) {
    out.append(piece, n);
  }
  fclose(sink);
  return out;
}

}  // namespace qvvi_test

#endif  // ZARIC_TESTS_LIBS_QV_VERSION_INFO_QVVI_TEST_UTIL_H
