// Topic text and message text of any length through the level test and the
// line builder, to a callback and to a stream.
//
// Input: one control byte, then the topic text up to the first NUL, then the
// message text. The control byte picks thresholds for a fixed set of topics
// (a fixed set, because the topic table only fills and must not reach its
// limit over a long run), the error source and the prefix bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/herror.h"

namespace {

constexpr const char *kTopics[] = {"NET", "PM", "ALL", "a", "b c", "x,y"};
constexpr int kErrs[] = {0, -1, -2, 2, 10061, 10999, 5000, 10000};

char g_stream_buffer[1 << 15];

int CheckLine(const char *text, void *data) {
  size_t len = strlen(text);
  if (len >= 16384) {
    abort();  // the line buffer is 16384 bytes with its terminator
  }
  *static_cast<size_t *>(data) += len;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t control = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string topic = rest.substr(0, nul);
  std::string message = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  const char *set_topic = kTopics[control % 6];
  herror_set_topic_level(set_topic, 3 + (control >> 6), (control >> 3) & 7);
  int err = kErrs[(control >> 3) & 7];
  // Prefix bits without the silent bit (it would mute everything from here
  // on) and without the tee to stderr.
  herror_set_flags((control & 0x1Eu) | ((control & 1u) ? HERROR_TOPIC : 0u) |
                   ((control & 0x20u) ? HERROR_TICKS : 0u));

  int enabled = herror_topic_enabled(topic.c_str(), control & 7);

  // To a callback.
  size_t total = 0;
  herror_set_output_func(CheckLine, &total);
  int printed = herror_topic(topic.c_str(), control & 7, err, "%s", message.c_str());
  if ((printed != 0) != (enabled != 0)) {
    abort();  // the topic printer and its predicate disagree
  }
  herror_func(0, err, "%s", message.c_str());
  zaric::error(0, err, "%s", message.c_str());
  herror_set_output_func(nullptr, nullptr);

  // To a stream, with the prefix.
  FILE *stream = fmemopen(g_stream_buffer, sizeof(g_stream_buffer), "w");
  if (stream != nullptr) {
    herror_set_output_stream(stream);
    herror_topic(topic.c_str(), control & 7, err, "%s", message.c_str());
    herror_func(0, err, "[%s] %s", topic.c_str(), message.c_str());
    zaric::error(0, err, "%s", message.c_str());
    herror_set_output_stream(nullptr);
    fclose(stream);
  }
  return 0;
}
