// demo: shows the platform layer's output on stderr: a debug line with the
// default prefix, a topic line that appears only once its topic is set, an
// error line with the text of a socket error, and a hex dump.
#include <cstdint>

#include "platform/base/herror.h"

int main() {
  dodebugprt = 1;
  HERROR_DEBUG(0, "demo: platform layer up, debug output on");

  // The topic is not set yet: its level 4 is above the global threshold 3.
  herror_topic("DEMO", 0, 0, "demo: this topic line is filtered out");
  herror_set_topic("DEMO", 0);
  herror_topic("DEMO", 0, 0, "demo: topic DEMO set to level 4, sub-level 0");

  // 10061 is the socket layer's code for a refused connection.
  zaric::error(0, 10061, "demo: connect to 127.0.0.1 port 1 failed");

  uint8_t bytes[21];
  for (int i = 0; i < 21; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
  HERROR_DEBUG(0, "demo: hex dump of %d bytes", static_cast<int>(sizeof(bytes)));
  herror_hexdump(bytes, sizeof(bytes));
  return 0;
}
