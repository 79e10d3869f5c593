// The ASN.1 benchmarks' fixtures: they run the test fixtures script
// (tests/asn1/modules/make_fixtures.sh, its path given to each target as
// ZARIC_FIXTURES_SCRIPT) into a fresh directory and read its DER files.
#ifndef ZARIC_BENCH_ASN1_FIXTURES_H
#define ZARIC_BENCH_ASN1_FIXTURES_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zaric_bench {

using Der = std::vector<uint8_t>;

// read_der returns the whole file, or nothing when it cannot be read.
inline Der read_der(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// make_asn1_fixtures runs the fixtures script into a new directory under
// $TMPDIR (or /tmp), with the arguments |before| and |after| the directory
// (fixed words, passed to the shell as they are), and returns the directory;
// the caller removes it. An empty path when the script fails, with nothing
// left behind.
inline std::filesystem::path make_asn1_fixtures(const std::string &before,
                                                const std::string &after) {
  const char *tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/zaric-asn1-bench.XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  char *dir = mkdtemp(name.data());
  if (dir == nullptr) {
    return {};
  }
  std::string cmd =
      std::string("sh '") + ZARIC_FIXTURES_SCRIPT + "' " + before + " '" + dir + "' " + after;
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    return {};
  }
  return dir;
}

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_ASN1_FIXTURES_H
