// Test tool: the test categorisation server's command line, its replies and
// its handlers on the library's server side.
//
//   wox_test_server -p PORT [-a ADDRESS] [-V VERSION] [-M MASK_LEN] [-E NAMES]
//                   [-S STATUS] [-D DESCRIPTION] [-t TABLE] [-q URL]...
//                   [-L URL]... [-w MS|next] [-r RECORD] [-R CORPUS_DIR]
//                   [-c CONN_BUF_SIZE]
//
//   -p  the port (required); -a the dotted IPv4 address (127.0.0.1)
//   -V  the dictionary version (1); -M the mask length in bits as sent (32,
//       any int); -E the entry texts, comma-separated ("cat0,...,cat7"; ""
//       gives none); -S the dictionary reply's status (0)
//   -D  the description ("wox test server")
//   -t  the table of domains (wox_table.h); without one no host matches
//   -q  category requests for exactly this URL get no reply (repeatable)
//   -L  category requests for exactly this URL are answered after -w
//       milliseconds (2000) from a timer; nothing when the session ended
//       meanwhile (repeatable). With "-w next" the answer waits instead
//       until the next category request for a -L URL arrives, or until the
//       server gets SIGUSR1 (Go): a test then decides when a late answer
//       lands, rather than racing a timer
//   -r  appends a line per request, flushed as written: "desc", "dict", or
//       "cat version=%d mask=%s url=%s" (the request tree's "mask", "-" when
//       missing)
//   -R  writes every request received and every reply sent as an input of
//       the replies' fuzz target: the side byte (1 requests, 0 replies), the
//       handler byte 0, one chunk of kind 3 with the whole payload; one file
//       per datagram, "e2e_request_<kind>_<n>" and "e2e_reply_<kind>_<n>"
//       (kind "desc", "dict" or "cat"), at most 4 per side and kind; a
//       payload above 65535 bytes, which one chunk cannot announce, is left
//       out
//   -c  the server entity's connection buffer size (the SDK's default)
//
// Replies (formats in protocols/wox/wox_protocol.h): the description (kind
// 0, status 0), the dictionary (kind 1, -S), and the category reply (kind
// 2): status 2 with an all-zero mask, "none", value 0 and no entries when
// the request names another version than -V, else status 0 with the row of
// the URL's host (no row: an all-zero mask, "none", 0, no entries). The mask
// is (MASK_LEN + 7) / 8 bytes, at least 1, with the row's bits below
// MASK_LEN set. Each request's session ends after its reply.
#ifndef ZARIC_TOOLS_WOX_TEST_SERVER_WOX_SERVE_H
#define ZARIC_TOOLS_WOX_TEST_SERVER_WOX_SERVE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocols/wox/wox_protocol.h"
#include "tools/wox_test_server/wox_table.h"

struct ZaricEntity;
struct ZaricEnv;

namespace wox_tool {

// Options::wait_ms for "-w next".
constexpr int kWaitForNext = -1;

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;  // required: 1 to 65535
  int version = 1;
  int mask_len = 32;
  std::vector<std::string> entries = {"cat0", "cat1", "cat2", "cat3",
                                      "cat4", "cat5", "cat6", "cat7"};
  int status = 0;
  std::string description = "wox test server";
  std::string table;  // "": none
  std::unordered_set<std::string> quiet;
  std::unordered_set<std::string> late;
  int wait_ms = 2000;  // kWaitForNext: "-w next"
  std::string record;     // "": none
  std::string corpus;     // "": none
  int conn_buf_size = 0;  // 0: the SDK's
};

// ParseOptions reads the command line into |out|; false, with a line for
// the user in |*error|, for an unknown option, a missing or bad value, an
// address that is not dotted IPv4, or no port.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error);

// The usage text, a line per option group, ending in a newline.
const char *Usage();

// What one server holds: its options, its table, its record and the count
// of corpus files written per side and kind.
struct Server {
  Options options;
  Table table;
  FILE *record = nullptr;  // not owned; NULL: no record
  int written[2][3] = {};  // [0 replies, 1 requests][kind]
};

// Install makes |server| the one the handlers serve (NULL: none). The server
// must outlive every session of its entity.
void Install(Server *server);

// Go sends every late answer held by "-w next" (on the loop's next pass).
void Go();

// CreateEntity makes the server entity on |ip| (network order) and |port|
// (host order) with the handlers, and |conn_buf_size| as its connection
// buffer size when above 0; not yet started. NULL on failure.
ZaricEntity *CreateEntity(ZaricEnv *env, uint32_t ip, int port, int conn_buf_size);

}  // namespace wox_tool

#endif  // ZARIC_TOOLS_WOX_TEST_SERVER_WOX_SERVE_H
