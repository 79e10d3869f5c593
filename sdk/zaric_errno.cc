/*
 * Keeps one process-wide SDK error code in a relaxed atomic, alongside a table of texts indexed by
 * code, and routes the SDK's debug output. ZARIC_SET_ERRNO swaps in a new code and returns the old
 * one, logging the change first when debug output is on. zaric_error_text maps a code, or the
 * current code for a negative one, to its text, and zaric::sdk_errno reads the code. Debug output
 * is switched on by zaric_init_debug_level and sent to a stream by zaric_set_debug_file through
 * ZaricDebug.
 */
#include "sdk/zaric_errno.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/base/herror.h"

namespace {

// One process-wide value; relaxed, because the code carries no other data
// and the last writer wins.
std::atomic<int> g_sdk_errno{kZaricErrNone};

// Applications show these texts and may compare them, so they stay byte for
// byte, misspellings and the double blank included.
constexpr const char *kErrorTexts[] = {
    "NO Error",
    "Unknown Error",
    "Socket layer error",
    "System error (look at errno)",
    "Argument is NULL or lacks some data",
    "Unknown comm type",
    "Server is not running (localy)",
    "Bad session ID value",
    "Comm is not connected/Unable to connect",
    "Recieved datagram is bad",
    "BAD attribute in vararg routine",
    "Session is closed (just before destroy)",
    "Failed to malloc",
    "Failed to open file",
    "Error during socket creation",
    "Datagram length is too short for reading",
    "Datagram length is too short for writing",
    "BAD type of zaric-info  or other info error",
    "Communication path is congested",
    "VIX intialization error",
    "Multiple VIX identity error",
};
constexpr int kErrorCount = static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]));
// Adding a code without a text, or a text without a code, stops the build here.
static_assert(kErrorCount == kZaricErrMultipleVixIdentity + 1,
              "one text for each ZaricErrorCode, in the order of the codes");

// ZaricDebugOutput is ZaricDebug in the shape of an output callback.
int ZaricDebugOutput(const char *text, void *stream) {
  // The stream comes back as the opaque argument given at registration in zaric_set_debug_file.
  return ZaricDebug(text, static_cast<FILE *>(stream));
}

}  // namespace

int ZARIC_SET_ERRNO(int code) noexcept {
  if (HERROR_DEBUG_ON()) {
    int pre = g_sdk_errno.load(std::memory_order_relaxed);
    herror_func(0, 0, "ZARIC_SET_ERRNO: err = %2d  %s (pre = %2d)", code, zaric_error_text(code),
                pre);
  }
  // The swap and the read of the previous code happen in one atomic step.
  return g_sdk_errno.exchange(code, std::memory_order_relaxed);
}

const char *zaric_error_text(int code) noexcept {
  if (code < 0) {
    // For example, -1 reads the current code instead of looking up a text for -1.
    code = g_sdk_errno.load(std::memory_order_relaxed);
  }
  // If the current code itself is -1, it still fails this range check, so it gets the unknown
  // text.
  if (code >= 0 && code < kErrorCount) {
    return kErrorTexts[code];
  }
  HERROR_DEBUG(0, "Unknown error value (%d)", code);
  return "Unknown error value.";
}

void zaric_init_debug_level(int level) noexcept {
  if (level < 0) {
    const char *env = std::getenv("ZARIC_DEBUG_LEVEL");
    if (env == nullptr) {
      return;
    }
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(env, &end, 10);
    // For example, "abc" leaves end at env and an out-of-range value sets errno, so both become 0
    // and enable nothing.
    if (end == env || errno != 0 || v > INT_MAX || v < INT_MIN) {
      v = 0;
    }
    level = static_cast<int>(v);
  }
  if (level <= 0) {
    return;
  }
  herror_set_topic("ALL", 0);
  dodebugprt = 1;
}

void zaric_set_debug_file(FILE *stream) noexcept {
  // Both output kinds share one callback and one borrowed stream.
  herror_set_output_func(ZaricDebugOutput, stream);
  error_set_output_func(ZaricDebugOutput, stream);
}

int ZaricDebug(const char *text, FILE *stream) noexcept {
  if (stream == nullptr) {
    return -1;
  }
  return std::fprintf(stream, "[ZaricDebug]%s\n", text != nullptr ? text : "");
}

namespace zaric {
int sdk_errno() noexcept {
  return g_sdk_errno.load(std::memory_order_relaxed);
}
}  // namespace zaric
