/*
 * Answers hesk requests for a test server. ParseOptions turns the command line into Options, with
 * row and column counts that default by mode. Install sets the one Server that OnRequest and
 * OnCancel read, so it must come before any request: without it OnRequest returns -1 and OnCancel
 * logs nothing. OnRequest logs each request unless in bench mode. Then, by mode, it stays silent,
 * ends the session, or has Respond answer from the server's tree through a sink that sends on the
 * session.
 */
#include "tools/hesk_test_server/hesk_serve.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"
#include "tools/test_server_main/command_line.h"

namespace hesk_tool {
namespace {

// Set by Install and null until then, which OnRequest treats as a failure.
Server *g_server = nullptr;

constexpr test_server::NamedMode<Mode> kModes[] = {
    {"normal", Mode::kNormal}, {"split", Mode::kSplit},   {"split3", Mode::kSplit3},
    {"table", Mode::kTable},   {"silent", Mode::kSilent}, {"end", Mode::kEnd},
    {"bench", Mode::kBench},
};

// WriteParts writes |results| as the mode spreads them: the last part
// carries mark 1, the parts before it |early_mark|.
int WriteParts(ZaricSession *session, int id, std::span<const Result> results, int parts,
               int early_mark, const DgSink &sink) {
  // Each part but the last takes size/parts results, and the last takes the rest: 7 results in 3
  // parts go 2, 2, 3, while 2 results in 3 parts give two empty replies and then one with both.
  // The first part that fails stops the rest.
  size_t each = results.size() / static_cast<size_t>(parts);
  size_t start = 0;
  for (int p = 0; p < parts; ++p) {
    bool last = p == parts - 1;
    size_t n = last ? results.size() - start : each;
    if (WriteReply(session, id, results.subspan(start, n), last ? LastReply_True : early_mark,
                   sink) != 0) {
      return -1;
    }
    start += n;
  }
  return 0;
}

// ForEachElement calls |f| with each OID of |request| and its value (NULL
// but for sets), in arrival order.
template <typename F>
void ForEachElement(const HeskRequest *request, F f) {
  // When no iterator can be made, |f| is never called.
  HeskIter *iter = hesk_request_iter_create(request);
  if (iter == nullptr) {
    return;
  }
  zaric_value_t *value = nullptr;
  while (Oid *oid = hesk_request_iter_next_opq_for_set(iter, nullptr, &value)) {
    f(oid, value);
  }
  free(iter);
}

// SessionSink sends each datagram on |session|.
DgSink SessionSink(ZaricSession *session) {
  return [session](ZaricDatagram *dg) { return zaric_send_datagram(session, dg); };
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *out, std::string *error) {
  Options o;
  auto take = [&o](char letter, const char *value) {
    switch (letter) {
      case 'm':
        return test_server::ParseMode(kModes, value, &o.mode);
      case 'R':
        return test_server::ParseInt(value, 1, 10000000, &o.rows);
      default:  // 'C'
        return test_server::ParseInt(value, 1, 1000, &o.columns);
    }
  };
  if (!test_server::ParseServerOptions(argc, argv, "mRCap", &o.address, &o.port, take, error)) {
    return false;
  }
  // A given value is at least 1, so 0 means unset: bench defaults to 100000 rows of 1 column, and
  // the other modes to 3 rows of 2.
  if (o.rows == 0) {
    o.rows = o.mode == Mode::kBench ? 100000 : 3;
  }
  if (o.columns == 0) {
    o.columns = o.mode == Mode::kBench ? 1 : 2;
  }
  *out = o;
  return true;
}

std::string RequestLine(const HeskRequest *request, int id) {
  std::string oids;
  ForEachElement(request, [&](const Oid *oid, const zaric_value_t *) {
    char *text = oid_to_string(oid);
    if (!oids.empty()) {
      oids += ' ';
    }
    oids += text != nullptr ? text : "?";
    free(text);
  });
  // Four ints and the fixed text fit in 160 bytes; OIDs that oid_to_string cannot render show as
  // ?.
  char head[160];
  snprintf(head, sizeof head, "request id=%d scope=%d reply_mode=%d size_limit=%d oids=", id,
           request->scope, request->reply_mode, request->size_limit);
  return head + oids;
}

int Respond(Server *server, ZaricSession *session, const HeskRequest *request, int id,
            int size_limit, const DgSink &sink) {
  Tree &tree = server->tree;
  // Table mode sends the whole table whatever the scope. A table-scope request gets the table only
  // if one of its OIDs is covered, and otherwise gets one empty failed reply.
  if (server->mode == Mode::kTable) {
    return WriteTable(session, id, tree, true, sink);
  }
  if (request->scope == HeskScope_Table) {
    bool covered = false;
    ForEachElement(request, [&](const Oid *oid, const zaric_value_t *) {
      covered = covered || Tree::TableCovers(OidSpan(oid));
    });
    return WriteTable(session, id, tree, covered, sink);
  }
  std::vector<Result> results;
  ForEachElement(request, [&](const Oid *oid, const zaric_value_t *value) {
    tree.Answer(request->scope, OidSpan(oid), value, &results);
  });
  // Only the leading results that fit the session's size limit go out; a limit of 0 or less keeps
  // them all.
  std::span<const Result> kept(results.data(), FittingResults(results, size_limit));
  switch (server->mode) {
    // split spreads the results over 3 replies marked not-last; split3 spreads them over 2, with
    // the first marked deliver-now.
    case Mode::kSplit:
      return WriteParts(session, id, kept, 3, LastReply_False, sink);
    case Mode::kSplit3:
      return WriteParts(session, id, kept, 2, LastReply_DeliverNow, sink);
    default:
      return WriteReply(session, id, kept, LastReply_True, sink);
  }
}

void Install(Server *server) {
  g_server = server;
}

int OnRequest(ZaricSession *session, HeskRequest *request, int id) {
  Server *server = g_server;
  if (server == nullptr) {
    return -1;
  }
  if (server->mode != Mode::kBench) {
    fprintf(server->out, "%s\n", RequestLine(request, id).c_str());
    fflush(server->out);
  }
  switch (server->mode) {
    case Mode::kSilent:
      return 0;
    case Mode::kEnd:
      zaric_end_session(session);
      return 0;
    default:
      break;
  }
  // A failed reply is only logged. The request is released either way, and table mode ends the
  // session after its one answer.
  if (Respond(server, session, request, id, hesk_server_get_size_limit(session, id),
              SessionSink(session)) != 0) {
    fprintf(stderr, "hesk_test_server: the reply to request %d failed\n", id);
  }
  hesk_server_release_request(session, id);
  if (server->mode == Mode::kTable) {
    zaric_end_session(session);
  }
  return 0;
}

int OnCancel(ZaricSession *, int id) {
  Server *server = g_server;
  if (server != nullptr && server->mode != Mode::kBench) {
    fprintf(server->out, "cancel id=%d\n", id);
    fflush(server->out);
  }
  return 0;
}

}  // namespace hesk_tool
