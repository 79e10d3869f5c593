// Test tool: the test OID-query server's command line, its modes and its
// request and cancel handlers.
//
//   hesk_test_server [-m MODE] [-R ROWS] [-C COLUMNS] [-a ADDRESS] -p PORT
//
// Modes: normal (one reply, mark 1, per request; scope -1 gets table
// replies), split (the results over three replies, marks 0, 0, 1), split3
// (two replies, marks 3 then 1), table (table replies to every request, then
// the session ends), silent (never answers), end (ends the session without
// answering), bench (as normal, without Nagle's algorithm and without a line
// per request).
//
// Output on stdout, each line flushed as it is written:
//   "request id=%d scope=%d reply_mode=%d size_limit=%d oids=%s" per request
//   (the OIDs in arrival order, separated by one space), "cancel id=%d" per
//   cancel; neither in bench mode.
#ifndef ZARIC_TOOLS_HESK_TEST_SERVER_HESK_SERVE_H
#define ZARIC_TOOLS_HESK_TEST_SERVER_HESK_SERVE_H

#include <cstdio>
#include <string>

#include "protocols/hesk/hesk_objects.h"
#include "tools/hesk_test_server/hesk_replies.h"
#include "tools/hesk_test_server/hesk_tree.h"

struct ZaricSession;

namespace hesk_tool {

enum class Mode { kNormal, kSplit, kSplit3, kTable, kSilent, kEnd, kBench };

struct Options {
  Mode mode = Mode::kNormal;
  int rows = 0;     // 0: the mode's default (3, or 100000 in bench mode)
  int columns = 0;  // 0: the mode's default (2, or 1 in bench mode)
  std::string address = "127.0.0.1";
  int port = 0;  // required: 1 to 65535
};

// ParseOptions reads the command line into |out|; false, with a line for
// the user in |*error|, for an unknown option or mode, a missing or bad
// value, an address that is not dotted IPv4, or no port.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error);

// What one server holds: its mode, its tree and where its lines go.
struct Server {
  Server(Mode mode, int rows, int columns, FILE *out)
      : mode(mode), tree(rows, columns, mode == Mode::kBench), out(out) {}
  Mode mode;
  Tree tree;
  FILE *out;
};

// Respond answers |request| (identifier |id| of |session|, NULL in tests;
// |size_limit| the limit the session keeps for it) as |server|'s mode says,
// handing each datagram to |sink|. It neither prints nor ends the session,
// and answers as the normal mode in the silent and end modes. 0, or -1 when
// a datagram failed.
int Respond(Server *server, ZaricSession *session, const HeskRequest *request, int id,
            int size_limit, const DgSink &sink);

// RequestLine is the line printed for a request, without its line end.
std::string RequestLine(const HeskRequest *request, int id);

// Install makes |server| the one the handlers below serve (NULL: none). The
// server must outlive every session of its entity.
void Install(Server *server);

// The entity's HESK_REQUEST_HANDLER and HESK_CANCEL_HANDLER: print the
// request or cancel line, answer by the mode, release the request after its
// last reply, and end the session in the table and end modes. Both return 0.
int OnRequest(ZaricSession *session, HeskRequest *request, int id);
int OnCancel(ZaricSession *session, int id);

}  // namespace hesk_tool

#endif  // ZARIC_TOOLS_HESK_TEST_SERVER_HESK_SERVE_H
