// The version-information reader on arbitrary files: the block found in
// them, the record parsed from it and its printout, the same parse of the
// bytes as text, and the bytes read as a build-number configuration file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libs/QV_version_info/qv_version_info.h"

namespace {

using zaric_fuzz::Check;
using zaric_fuzz::WriteFile;

// Parses text into a version record; a null result means the text was refused, otherwise the
// record is printed (to the muted stdout) and freed.
void ParseAndPrint(const char *text) {
  QvVersionInfo *vi = qvvi_str2vi(text);
  if (vi == nullptr) {
    return;
  }
  qvvi_print_attr(vi, "fuzz");
  qvvi_free_vi(vi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  // Static, so stdout is redirected once per process and printouts from every input are discarded.
  static const bool muted = freopen("/dev/null", "w", stdout) != nullptr;
  Check(muted, "stdout to /dev/null");
  static const std::string path = zaric_fuzz::ScratchPath("qvvi_block");

  Check(WriteFile(path, data, size), "write the input file");
  char *text = qvvi_get_str(path.c_str());
  if (text != nullptr) {
    static const char kMarker[] = {0x2D, 0x01, 0x6C, 0x02, 0x6F, 0x03,
                                   0x56, 0x04, 0x45, 0x25, 0x2E};
    static const std::string signature =
        std::string("QVVI Magic Signiture=") + std::string(kMarker, sizeof(kMarker));
    Check(strncmp(text, signature.c_str(), signature.size()) == 0,
          "block starts with its signature");
    // The block is found inside the file, so its text cannot exceed the input's length.
    Check(strlen(text) <= size, "block longer than the file");
    ParseAndPrint(text);
    qvvi_free_str(text);
  }

  // The copy adds a terminating NUL, so parsing stops at the input's end; an embedded zero byte
  // ends the text early.
  std::string as_text(reinterpret_cast<const char *>(data), size);
  ParseAndPrint(as_text.c_str());

  uint32_t seed = 0;
  // Seed comes from up to four leading bytes; an empty input leaves seed 0, giving number
  // 100000000, and the largest remainder gives 999999999, so it always has nine digits.
  memcpy(&seed, data, size < sizeof(seed) ? size : sizeof(seed));
  int number = 100000000 + static_cast<int>(seed % 900000000u);
  QvBuildNumberInfo *info = QvBuildNumberResolveFromFile(path.c_str(), number);
  Check(info != nullptr, "a nine-digit number resolves");
  Check(strlen(QvBuildNumberInfoGetStr(info)) < 512, "display string");
  QvBuildNumberInfoFree(info);
  unlink(path.c_str());
  return 0;
}
