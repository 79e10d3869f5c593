// Environment entries and option texts through the start-up configuration of
// the debug output.
//
// Input: one control byte, then lines. With the control byte's low bit the
// whole text is one option text; otherwise each line is an environment entry
// and the lines form the environment block. HELP's exit and the opening of
// log files go to hooks: nothing ends the process, and no file is touched
// (a few opens are served by /dev/null, so that the log switch and the
// rotating log run too; every line goes to a callback, never to a file).
// Topics, flags and logs go back to their start between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/herror.h"
#include "programs/PelcAdmin/murlog.h"

namespace {

// Every option word's bit; nothing else may reach the flag words.
constexpr uint32_t kOptionBits = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 |
                                 0x800 | 0x1000;

// A rotating log (LOGPATH with a size set) stays alive in the output layer
// once replaced, so only a bounded number of them succeed over a run. A
// plain log stream is closed by the switch after next or the reset between
// inputs, so those opens are bounded per input only.
int g_rotating_opens_left = 256;
constexpr int kStreamOpensPerInput = 16;
int g_stream_opens_left = kStreamOpensPerInput;
bool g_open_allowed = false;

FILE *OpenHook(const char * /*path*/, const char *mode) {
  int &left = murlog_logsize != 0 ? g_rotating_opens_left : g_stream_opens_left;
  if (!g_open_allowed || left <= 0) {
    return nullptr;
  }
  --left;
  return fopen("/dev/null", mode);
}

void ExitHook(int status) {
  zaric_fuzz::Check(status == 0, "HELP ends with a status other than 0");
}

int NoTracer() {
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool hooked = [] {
    zaric_fuzz::Quiet();
    zaric::murlog_set_exit_fn(ExitHook);
    zaric::murlog_set_open_fn(OpenHook);
    zaric::murlog_set_tracer_fn(NoTracer);
    return true;
  }();
  (void)hooked;
  if (size == 0) {
    return 0;
  }
  const uint8_t control = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  g_open_allowed = (control & 0x2) != 0;
  g_stream_opens_left = kStreamOpensPerInput;

  if ((control & 0x1) != 0) {
    MurParseOptions(text.c_str());
  } else {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::vector<char *> block;
    for (std::string &line : lines) {
      const char *entry = line.c_str();  // up to an inner NUL, as a C string reads
      int result = MurParseEnvEntry(entry);
      zaric_fuzz::Check(result == 0 || result == -1, "entry result out of range");
      block.push_back(line.data());
    }
    block.push_back(nullptr);
    MurInit(block.data());
  }
  zaric_fuzz::Check((herror_flags & ~kOptionBits) == 0, "a bit outside the option words");
  zaric_fuzz::Check(murlog_debug_enabled == 0 || murlog_debug_enabled == 1);
  herror_topic_enabled(text.c_str(), control >> 4);

  zaric::murlog_reset();
  zaric::herror_reset_topics();
  herror_set_debugger(0);
  herror_flags = 0;
  herror_debug_prefix = 0x103E;
  herror_error_prefix = 0x80;
  return 0;
}
