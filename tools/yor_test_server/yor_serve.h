// Test tool: the test content-inspection server's command line, its modes,
// its senders and its handlers on the library's server side.
//
//   yor_test_server [-m MODE] [-o OPINION] [-a ADDRESS] -p PORT
//
// Modes:
//   pass       grants flows 2 and 1 unlimited, discards what arrives; at the
//              client's end of stream the end of flow 1 and the reply 6;
//   echo       grants flow 2, skips flow 1 unlimited and sends the received
//              bytes back to the destination within the client's room; once
//              the client's end arrived and everything went back, the end of
//              flow 1 and the reply 6;
//   transform  as echo, every byte x sent back as x ^ 0x5A; the reply 2
//              when a byte changed, 6 for an empty input;
//   block      the reply 1 to the request and the end of flow 1, nothing to
//              the destination;
//   slow       as echo, flow 2 granted 64 KiB at a time from a timer,
//              each step once the client has sent all of the last;
//   ignore     grants flows 2 and 1 pass unlimited and sends the received
//              bytes back at once whatever the client's room: behind the
//              pass on flow 1 they wait in the client's destination buffer
//              until its input ends, so an input larger than that buffer
//              overflows it and the client drops the session (a smaller one
//              comes back twice: passed, then echoed).
// In every mode but block, a request whose "allow_send_to_source" is "true"
// and that announces a source buffer also gets a short text on flow 4, within
// the client's room there, and that flow's end, before the end of flow 1 and
// the reply. -o sets the opinion of every reply instead. The request's "file"
// is a name only: the server opens nothing.
//
// Output on stdout, each line flushed as it is written, one per session at
// its end:
//   "session name=%s mode=%s received=%llu sent=%llu opinion=%d
//    reply_sent=%d outstanding=%lld dest_size=%d"
// (opinion -1 when no reply went out; reply_sent: the library's flag, which
// the senders set; sent: the bytes toward the destination and the source;
// outstanding: the most bytes sent toward the destination and not yet
// consumed by the client), and in every
// mode but ignore, when that ever exceeded the client's destination size,
// "ERROR: session %s had %lld bytes outstanding, destination size %d".
#ifndef ZARIC_TOOLS_YOR_TEST_SERVER_YOR_SERVE_H
#define ZARIC_TOOLS_YOR_TEST_SERVER_YOR_SERVE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "protocols/yor/yor_protocol.h"

struct ZaricEntity;
struct ZaricEnv;
struct ZaricSession;

namespace yor_tool {

enum class Mode { kPass, kEcho, kTransform, kBlock, kSlow, kIgnore };

struct Options {
  Mode mode = Mode::kEcho;
  int opinion = -1;  // -1: the mode's own
  std::string address = "127.0.0.1";
  int port = 0;  // required: 1 to 65535
};

// ParseOptions reads the command line into |out|; false, with a line for
// the user in |*error|, for an unknown option or mode, a missing or bad
// value, an address that is not dotted IPv4, or no port.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error);

const char *ModeName(Mode mode);

// The slow mode's grant: at most one step of flow 2 per period, and none
// while the client has not used the last.
inline constexpr int kSlowStep = 65536;
inline constexpr int kSlowPeriodMs = 10;

// What one server holds: its mode, the opinion override and where its lines
// go.
struct Server {
  Mode mode = Mode::kEcho;
  int opinion = -1;
  FILE *out = stdout;
};

// Install makes |server| the one the handlers serve (NULL: none). The server
// must outlive every session of its entity.
void Install(Server *server);

// CreateEntity makes the server entity on |ip| (network order) and |port|
// (host order) with the handlers below, without Nagle's algorithm and with a
// send queue, not yet started. NULL on failure.
ZaricEntity *CreateEntity(ZaricEnv *env, uint32_t ip, int port);

}  // namespace yor_tool

#endif  // ZARIC_TOOLS_YOR_TEST_SERVER_YOR_SERVE_H
