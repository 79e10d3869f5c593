// The OID-query protocol's readers of outside bytes. The first byte picks
// one of four (by its value mod 4):
//
//   0  the client side: one pending request, then datagrams for it. The
//      second byte sets the request: bit 0 its reply mode (partial), bit 1
//      its scope (-1, answered by tables, else 1), bit 2 the handlers'
//      result (1 ends the request and the session, else 0). The rest is a
//      sequence of chunks [type byte][16-bit big-endian length][payload],
//      each handed to hesk_client_demult as 0x1701 (an odd type byte) or
//      0x1702 (an even one), until the demultiplexer ends the session.
//   1  the server side: chunks as above, each handed to hesk_server_demult
//      as 0x1601 (type byte mod 3 = 1), 0x1603 (2) or the cancel 0x1602 (0).
//   2  the rest as dotted text through oid_create_from_string; what parses
//      is written back with oid_to_string, which must parse to an equal Oid.
//   3  the rest split at NULs into the arguments after "hesk_client",
//      parsed by zaric_getopt with hesk_client's option string.
//
// A length past the end takes the rest; each payload is an exact heap copy,
// so that ASan catches a read past its end. The sessions are records of
// their own, as the demultiplexers see them: nothing is sent, and the
// pending request has no time-out, so no event loop is needed.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "programs/hesk_client/hesk_print.h"
#include "programs/hesk_client/zaric_getopt.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_fuzz::Check;

// Sink is where the printers write: their output is exercised, not read.
FILE *Sink() {
  static FILE *sink = [] {
    FILE *f = fopen("/dev/null", "w");
    Check(f != nullptr, "cannot open /dev/null");
    return f;
  }();
  return sink;
}

int g_handler_result = 0;

bool Equal(const Oid *left, const Oid *right) {
  int diff = 1;
  int containment = 0;
  Check(oid_compare_e(left, right, &diff, &containment) == 0, "oid_compare_e failed");
  return diff == 0 && containment == 3;
}

// A delivered reply is ascending and free of repeats and prefixes; in
// depth-first order an OID and its extensions are neighbours, so checking
// each neighbour pair is enough.
int OnReply(ZaricSession *, HeskReply *reply, int, int status) {
  if (status != ReplyStatus_Reply) {
    Check(reply == nullptr, "a status without a reply carries one");
    return 0;
  }
  Check(reply != nullptr, "a reply status without a reply");
  HeskIter *iter = hesk_reply_iter_create(reply);
  const OidRep *previous = nullptr;
  for (OidRep *rep = hesk_reply_iter_next(iter); rep != nullptr; rep = hesk_reply_iter_next(iter)) {
    if (previous != nullptr) {
      int diff = 0;
      int containment = 0;
      Check(oid_compare_e(previous->oid, rep->oid, &diff, &containment) == 0,
            "oid_compare_e failed");
      Check(diff < 0 && containment == 0, "reply results not strictly ascending");
    }
    previous = rep;
  }
  free(iter);
  hesk_reply_print(Sink(), Sink(), reply);
  return g_handler_result;
}

// A delivered table holds elements whose value types follow its columns.
int OnTable(ZaricSession *, HeskTableModify *table, int, int status) {
  if (status != ReplyStatus_Reply) {
    Check(table == nullptr, "a status without a table carries one");
    return 0;
  }
  Check(table != nullptr && table->table->ncol >= 1, "a table without columns");
  const ZaricTable *t = table->table;
  int n = 0;
  for (lst_element *e = lst_next(t->elements); e != nullptr; e = lst_next(e), ++n) {
    const auto *rep = static_cast<const OidRep *>(e->value);
    Check(rep->value != nullptr && rep->value->type == t->types[n % t->ncol],
          "a table element outside its column's type");
    zaric::hesk_value_print(Sink(), rep->value);
  }
  return g_handler_result;
}

// A decoded request is written again, and what it writes decodes to a
// request that writes the same bytes.
std::vector<uint8_t> Write(const HeskRequest *request) {
  std::vector<uint8_t> buf(HESK_REQUEST_BUF_SIZE);
  ZaricDatagram dg;
  dg_init(&dg, nullptr, HESK_DG_REQUEST, buf.data(), HESK_REQUEST_BUF_SIZE);
  if (hesk_request_serialize(&dg, request) != 0) {
    return {};
  }
  buf.resize(static_cast<size_t>(dg.used));
  return buf;
}

int OnRequest(ZaricSession *, HeskRequest *request, int) {
  hesk_request_print(Sink(), Sink(), request);
  std::vector<uint8_t> first = Write(request);
  if (first.empty()) {
    return 0;  // larger than a client could have sent
  }
  std::vector<uint8_t> copy(first);
  ZaricDatagram dg;
  dg_set_header(&dg, nullptr, HESK_DG_REQUEST, copy.data(), static_cast<int>(copy.size()));
  HeskRequest *again = nullptr;
  Check(hesk_request_create(&again) == 0, "hesk_request_create failed");
  Check(hesk_request_deserialize(&dg, again) == 0, "a written request does not decode");
  Check(Write(again) == first, "a decoded request writes other bytes");
  hesk_request_destroy(again);
  return 0;
}

int OnCancel(ZaricSession *, int) {
  return 0;
}

// Session is a session on a comm of a local entity that holds the handlers.
struct Session {
  Session(ZaricHookFunc first, ZaricHookFunc second) {
    entity.hooks[0] = first;
    entity.hooks[1] = second;
    comm.local = &entity;
    session.comm = &comm;
    session.env = &env;
  }
  ZaricEnv env{};
  ZaricEntity entity{};
  ZaricComm comm{};
  ZaricSession session{};
};

// NextChunk reads the next [type][length][payload] chunk of |in| into
// |payload|; false at the end.
bool NextChunk(zaric::Cursor *in, uint8_t *type, std::vector<uint8_t> *payload) {
  if (!in->get_u8(type)) {
    return false;
  }
  uint16_t announced = 0;
  size_t len = in->get_u16(&announced) ? announced : in->remaining();
  if (len > in->remaining()) {
    len = in->remaining();
  }
  std::span<const uint8_t> chunk;
  in->get_bytes(len, &chunk);
  payload->assign(chunk.begin(), chunk.end());
  return true;
}

int Demult(int (*demult)(ZaricSession *, ZaricDatagram *), ZaricSession *session, int type,
           std::vector<uint8_t> *payload) {
  ZaricDatagram dg;
  dg_set_header(&dg, session, type, payload->data(), static_cast<int>(payload->size()));
  return demult(session, &dg);
}

void FuzzClient(zaric::Cursor *in) {
  uint8_t options = 0;
  in->get_u8(&options);
  g_handler_result = (options & 4) != 0 ? 1 : 0;
  Session s(reinterpret_cast<ZaricHookFunc>(OnReply), reinterpret_cast<ZaricHookFunc>(OnTable));
  Check(hesk_client_session_creator(&s.session) == 0, "hesk_client_session_creator failed");
  auto *state = static_cast<HeskClientState *>(s.session.etype_state);
  // What hesk_request_send registers, without the sending.
  auto *record = static_cast<HeskZaricRequest *>(calloc(1, sizeof(HeskZaricRequest)));
  Check(record != nullptr, "out of memory");
  record->session = &s.session;
  record->reply_mode = options & 1;
  record->scope = (options & 2) != 0 ? HeskScope_Table : HeskScope_GetOne;
  Check(zaric_request_add(state->requests, 0, record) == 1, "the first identifier is not 1");

  uint8_t type = 0;
  std::vector<uint8_t> payload;
  while (NextChunk(in, &type, &payload)) {
    int dg_type = (type & 1) != 0 ? HESK_DG_REPLY : HESK_DG_TABLE_REPLY;
    if (Demult(hesk_client_demult, &s.session, dg_type, &payload) != 0) {
      break;  // the SDK ends the session
    }
  }
  // The session's end reaches a request still pending (status 2) and frees
  // it; LSan sees any record or reply left behind.
  hesk_client_session_end(&s.session);
  hesk_client_session_deletor(&s.session);
}

void FuzzServer(zaric::Cursor *in) {
  Session s(reinterpret_cast<ZaricHookFunc>(OnRequest), reinterpret_cast<ZaricHookFunc>(OnCancel));
  Check(hesk_server_session_creator(&s.session) == 0, "hesk_server_session_creator failed");
  static const int kTypes[] = {HESK_DG_CANCEL, HESK_DG_REQUEST, HESK_DG_SET_REQUEST};
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  while (NextChunk(in, &type, &payload)) {
    if (Demult(hesk_server_demult, &s.session, kTypes[type % 3], &payload) != 0) {
      break;
    }
  }
  hesk_server_session_deletor(&s.session);
}

void FuzzOidText(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Oid *oid = nullptr;
  if (oid_create_from_string(&oid, text.c_str()) != 0) {
    Check(oid == nullptr, "a refused text left an Oid");
    return;
  }
  Check(oid != nullptr && oid->count >= 1, "a parsed text gave no components");
  char *back = oid_to_string(oid);
  if (back != nullptr) {  // NULL beyond the components a text may show
    Oid *again = nullptr;
    Check(oid_create_from_string(&again, back) == 0, "oid_to_string's text does not parse");
    Check(Equal(oid, again), "oid_to_string's text parses to another Oid");
    oid_destroy(again);
    free(back);
  }
  oid_destroy(oid);
}

void FuzzGetopt(const uint8_t *data, size_t size) {
  static const char kOptions[] = "h:p:r:s:t:l:v";
  // The arguments as NUL-terminated texts, one buffer each, so that ASan
  // sees a read past one.
  std::vector<std::vector<char>> words;
  words.emplace_back(std::begin("hesk_client"), std::end("hesk_client"));
  const uint8_t *end = data + size;
  for (const uint8_t *p = data; p <= end;) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t *stop = nul != nullptr ? nul : end;
    std::vector<char> word(p, stop);
    word.push_back('\0');
    words.push_back(std::move(word));
    p = stop + 1;
  }
  std::vector<char *> argv;
  for (auto &word : words) {
    argv.push_back(word.data());
  }
  int argc = static_cast<int>(argv.size());
  zaric::optind = 1;
  zaric::opterr = 0;
  for (int calls = 0;; ++calls) {
    int before = zaric::optind;
    int c = zaric_getopt(argc, argv.data(), kOptions);
    if (c == -1) {
      Check(zaric::optind == before, "the end moved zaric::optind");
      break;
    }
    Check(calls < argc, "more options than arguments");
    Check(zaric::optind > before && zaric::optind <= argc, "zaric::optind out of step");
    if (c == '?') {
      Check(zaric::optarg == nullptr, "an error left a value");
      continue;
    }
    const char *letter = strchr(kOptions, c);
    Check(c != ':' && letter != nullptr, "a letter not in the option string");
    if (letter[1] != ':') {
      Check(zaric::optarg == nullptr, "an option without value has one");
      continue;
    }
    // The value is the rest of the option's own argument, or the next one.
    const char *own = argv[static_cast<size_t>(zaric::optind - 1)];
    Check(zaric::optarg == own + 2 || zaric::optarg == own, "the value is not in the arguments");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  zaric::Cursor in(data, size);
  uint8_t selector = 0;
  if (!in.get_u8(&selector)) {
    return 0;
  }
  switch (selector % 4) {
    case 0:
      FuzzClient(&in);
      break;
    case 1:
      FuzzServer(&in);
      break;
    case 2:
      FuzzOidText(data + 1, size - 1);
      break;
    default:
      FuzzGetopt(data + 1, size - 1);
      break;
  }
  return 0;
}
