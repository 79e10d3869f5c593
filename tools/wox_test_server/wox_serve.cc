/*
 * Answers the test categorisation server's description, dictionary and category requests from the
 * options and table of the Server that Install registers. Each handler records the request, may
 * write a corpus file, builds its reply on a heap datagram, and SendAndEnd sends it and ends the
 * session. A late category answer lives in its session's opaque slot and either on a timer or in
 * the held list; LateTimer, SendHeld and the deletor hook keep slot, list and timer in step.
 */
#include "tools/wox_test_server/wox_serve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tools/test_server_main/command_line.h"

namespace wox_tool {
namespace {

// NULL until Install; while it is NULL every hook returns -1 and no session is served.
Server *g_server = nullptr;

// Indexed by the request kind (0 description, 1 dictionary, 2 category), as are the second index
// of Server::written and the corpus file names.
constexpr const char *kKindNames[] = {"desc", "dict", "cat"};
constexpr int kCorpusFilesPerKind = 4;

// A category request answered late: kept in its session's opaque slot so
// that the session's end cancels its timer.
struct Late {
  ZaricSession *session;
  Server *server;
  // Owns a copy of the URL, so the answer built later does not depend on the hook's pointer.
  std::string url;
  int version;
};

// Late answers held by "-w next", oldest first.
std::vector<Late *> g_held;

// An empty text gives no entries, so that -E "" sends none; "a,,b" gives three with an empty
// middle, and "a," gives "a" and "".
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) {
    return out;
  }
  while (true) {
    size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == text.npos) {
      return out;
    }
    text.remove_prefix(comma + 1);
  }
}

void Record(Server *server, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Record(Server *server, const char *format, ...) {
  if (server->record == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  vfprintf(server->record, format, args);
  va_end(args);
  // Flushed at once so that a test reading the record while the server runs sees every line.
  fflush(server->record);
}

// WriteCorpus writes |payload| as an input of the replies' fuzz target:
// side byte, handler byte 0, one chunk of kind 3 holding the payload.
void WriteCorpus(Server *server, bool request, int kind, const uint8_t *payload, size_t size) {
  // The chunk announces its length in two bytes, so a payload above 0xFFFF cannot be written.
  if (server->options.corpus.empty() || kind < 0 || kind > 2 || size > 0xFFFF) {
    return;
  }
  // The slot counts files per side and kind; it is taken before fopen, so a file that cannot be
  // opened still uses one of the four.
  int &n = server->written[request ? 1 : 0][kind];
  if (n >= kCorpusFilesPerKind) {
    return;
  }
  std::string path = server->options.corpus + "/e2e_" + (request ? "request_" : "reply_") +
                     kKindNames[kind] + "_" + std::to_string(n);
  ++n;
  // Side byte, handler byte 0, chunk kind 3, then the length big-endian: a 300-byte payload gives
  // 0x01 0x2C.
  std::string bytes{static_cast<char>(request ? 1 : 0), 0, 3, static_cast<char>(size >> 8),
                    static_cast<char>(size & 0xFF)};
  bytes.append(reinterpret_cast<const char *>(payload), size);
  if (FILE *f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

// A datagram on a growing heap buffer.
struct OutDg {
  explicit OutDg(ZaricSession *session) {
    dg_init(&dg, session, WOX_DG_REPLY, malloc(256), 256);
    dg.grow = 4096;
  }
  // Frees whatever buffer dg.data holds at the end.
  ~OutDg() { free(dg.data); }
  // Copying is deleted because two copies would both free the same dg.data.
  OutDg(const OutDg &) = delete;
  OutDg &operator=(const OutDg &) = delete;
  ZaricDatagram dg;
};

// SendAndEnd sends the reply of |kind| and ends the session: the client's
// own end may have come first, so the session is ended only while open.
void SendAndEnd(Server *server, ZaricSession *session, int kind, OutDg *out, bool written) {
  // A reply that could not be written is reported on standard error, yet the session still ends
  // below.
  if (!written || out->dg.data == nullptr) {
    fprintf(stderr, "wox_test_server: cannot write the %s reply\n", kKindNames[kind]);
  } else {
    WriteCorpus(server, false, kind, out->dg.data, static_cast<size_t>(out->dg.used));
    zaric::CommHold hold(session->comm);
    int rc = zaric_send_datagram(session, &out->dg);
    // When the hold reports the connection gone during the send, the session is not touched again.
    if (hold.gone()) {
      return;
    }
    if (rc != 0) {
      fprintf(stderr, "wox_test_server: cannot send the %s reply\n", kKindNames[kind]);
    }
  }
  if ((session->flags & ZARIC_SESS_CLOSED) == 0) {
    zaric_end_session(session);
  }
}

// At least one bit, so a MASK_LEN of 0 or below still yields one byte; MASK_LEN 10 gives 2 bytes,
// 32 gives 4. Bits are set only below MASK_LEN, so with MASK_LEN 0 or less the mask stays all
// zero. The caller frees the mask.
unsigned char *MakeMask(int mask_len, const TableRow *row, int *bytes) {
  int bits = std::max(mask_len, 1);
  *bytes = static_cast<int>((static_cast<int64_t>(bits) + 7) / 8);
  unsigned char *mask = wox_mask_create(bits);
  if (mask != nullptr && row != nullptr) {
    for (int bit : row->bits) {
      if (bit < mask_len) {
        wox_mask_set_bit(mask, mask_len, bit);
      }
    }
  }
  return mask;
}

void SendCat(Server *server, ZaricSession *session, std::string_view url, int version) {
  const Options &o = server->options;
  const TableRow *row = nullptr;
  // A version other than -V keeps the version-error status and no row, which leads to the "none"
  // reply below.
  int status = WOX_DICT_VERSION_ERROR;
  if (version == o.version) {
    status = WOX_OK;
    row = server->table.Lookup(url);
  }
  int bytes = 0;
  unsigned char *mask = MakeMask(o.mask_len, row, &bytes);
  OutDg out(session);
  bool ok = mask != nullptr;
  // With a row: the header, then one record per entry, each with the port in network order and the
  // same mask.
  if (ok && row != nullptr) {
    ok = dg_printf(&out.dg, "ddbsdd", WOX_KIND_CAT, status, mask, bytes, row->redirect.c_str(),
                   row->value, static_cast<int>(row->entries.size())) == 0;
    for (size_t i = 0; ok && i < row->entries.size(); ++i) {
      const TableEntry &e = row->entries[i];
      ok = dg_printf(&out.dg, "sapbd", e.locator.c_str(), e.ip,
                     static_cast<int>(htons(static_cast<uint16_t>(e.port))), mask, bytes,
                     e.mask_type) == 0;
    }
  } else if (ok) {
    // No row or a version mismatch: an all-zero mask, "none", value 0 and no entries.
    ok = dg_printf(&out.dg, "ddbsdd", WOX_KIND_CAT, status, mask, bytes, "none", 0, 0) == 0;
  }
  free(mask);
  SendAndEnd(server, session, WOX_KIND_CAT, &out, ok);
}

Late *LateOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<Late *>(*slot) : nullptr;
}

// LateTimer answers a late request; a session whose end is already
// scheduled gets nothing.
void LateTimer(void *arg) {
  auto *late = static_cast<Late *>(arg);
  *zaric_session_opaque(late->session) = nullptr;
  if ((late->session->flags & ZARIC_SESS_CLOSED) == 0) {
    SendCat(late->server, late->session, late->url, late->version);
  }
  delete late;
}

// Sessions are refused while no server is installed.
int OnSessionCreated(ZaricSession *) {
  return g_server != nullptr ? 0 : -1;
}

// SendHeld puts every held late answer on the loop's timer for its next
// pass, where LateTimer sends it outside any session's hook.
void SendHeld() {
  // Each is scheduled with no delay; a session that ends before its timer fires has it cancelled
  // by OnSessionDeleted.
  for (Late *late : g_held) {
    zaric_schedule(late->session->env, 0, LateTimer, late);
  }
  g_held.clear();
}

// Whichever holds the Late, the held list or the timer, lets it go here before it is freed; one
// that LateTimer already ran has cleared the slot and is not seen.
void OnSessionDeleted(ZaricSession *session) {
  if (Late *late = LateOf(session)) {
    *zaric_session_opaque(session) = nullptr;
    std::erase(g_held, late);
    zaric_deschedule(session->env, LateTimer, late);
    delete late;
  }
}

int OnDescRequest(ZaricSession *session) {
  Server *server = g_server;
  if (server == nullptr) {
    return -1;
  }
  Record(server, "desc\n");
  // These requests carry no fields, so the corpus copy is a fixed four bytes with the kind last.
  uint8_t request[4] = {0, 0, 0, WOX_KIND_DESC};
  WriteCorpus(server, true, WOX_KIND_DESC, request, sizeof request);
  OutDg out(session);
  bool ok =
      dg_printf(&out.dg, "dds", WOX_KIND_DESC, WOX_OK, server->options.description.c_str()) == 0;
  SendAndEnd(server, session, WOX_KIND_DESC, &out, ok);
  return 0;
}

int OnDictRequest(ZaricSession *session) {
  Server *server = g_server;
  if (server == nullptr) {
    return -1;
  }
  Record(server, "dict\n");
  uint8_t request[4] = {0, 0, 0, WOX_KIND_DICT};
  WriteCorpus(server, true, WOX_KIND_DICT, request, sizeof request);
  const Options &o = server->options;
  OutDg out(session);
  bool ok = dg_printf(&out.dg, "ddddd", WOX_KIND_DICT, o.status, o.version,
                      static_cast<int>(o.entries.size()), o.mask_len) == 0;
  for (size_t i = 0; ok && i < o.entries.size(); ++i) {
    ok = dg_printf(&out.dg, "s", o.entries[i].c_str()) == 0;
  }
  SendAndEnd(server, session, WOX_KIND_DICT, &out, ok);
  return 0;
}

int OnCatRequest(ZaricSession *session, const char *url, int version, zaric_info *info) {
  Server *server = g_server;
  if (server == nullptr) {
    return -1;
  }
  const char *mask = zaric_info_get(info, "mask", nullptr);
  Record(server, "cat version=%d mask=%s url=%s\n", version, mask != nullptr ? mask : "-", url);
  if (!server->options.corpus.empty()) {
    // The request is rebuilt as a datagram only to capture its payload for the corpus; its type is
    // switched from the OutDg reply default to request.
    OutDg copy(session);
    copy.dg.header.type = htons(WOX_DG_REQUEST);
    if (dg_printf(&copy.dg, "ddsi", WOX_KIND_CAT, version, url, info) == 0 &&
        copy.dg.data != nullptr) {
      WriteCorpus(server, true, WOX_KIND_CAT, copy.dg.data, static_cast<size_t>(copy.dg.used));
    }
  }
  // A quiet URL gets no reply and its session is left open.
  if (server->options.quiet.count(url) != 0) {
    return 0;
  }
  if (server->options.late.count(url) != 0) {
    const bool wait_for_next = server->options.wait_ms == kWaitForNext;
    if (wait_for_next) {
      // Held answers go out before this one is added, so each waits exactly for the next late
      // request.
      SendHeld();
    }
    // A session that already holds a Late gets no second one; the request is dropped.
    if (LateOf(session) == nullptr) {
      auto *late = new Late{session, server, url, version};
      *zaric_session_opaque(session) = late;
      if (wait_for_next) {
        g_held.push_back(late);
      } else {
        zaric_schedule(session->env, server->options.wait_ms, LateTimer, late);
      }
    }
    return 0;
  }
  SendCat(server, session, url, version);
  return 0;
}

}  // namespace

// Options are built in a local and moved into |out| only on success, so |out| is untouched on
// failure.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error) {
  using test_server::ParseInt;
  Options o;
  auto take = [&o](char letter, const char *value) {
    switch (letter) {
      case 'V':
        return ParseInt(value, INT32_MIN, INT32_MAX, &o.version);
      case 'M':
        return ParseInt(value, INT32_MIN, INT32_MAX, &o.mask_len);
      case 'E':
        o.entries = SplitCommas(value);
        return true;
      case 'S':
        return ParseInt(value, INT32_MIN, INT32_MAX, &o.status);
      case 'D':
        o.description = value;
        return true;
      case 't':
        o.table = value;
        // "" means no table, record or corpus, so an empty value given explicitly is refused.
        return *value != '\0';
      case 'q':
        o.quiet.insert(value);
        return true;
      case 'L':
        o.late.insert(value);
        return true;
      case 'w':
        if (std::string_view(value) == "next") {
          o.wait_ms = kWaitForNext;
          return true;
        }
        // Any number from 0 up is milliseconds; 0 answers on the loop's next pass.
        return ParseInt(value, 0, INT32_MAX, &o.wait_ms);
      case 'r':
        o.record = value;
        return *value != '\0';
      case 'R':
        o.corpus = value;
        return *value != '\0';
      // Only letters listed below reach here, and 'p' and 'a' are handled by the shared loop, so
      // the default can only be 'c'.
      default:  // 'c'
        return ParseInt(value, 1, INT32_MAX, &o.conn_buf_size);
    }
  };
  if (!test_server::ParseServerOptions(argc, argv, "paVMESDtqLwrRc", &o.address, &o.port, take,
                                       error)) {
    return false;
  }
  *out = std::move(o);
  return true;
}

const char *Usage() {
  return "Usage: wox_test_server -p PORT [-a ADDRESS] [-V VERSION] [-M MASK_LEN] [-E NAMES]\n"
         "                       [-S STATUS] [-D DESCRIPTION] [-t TABLE] [-q URL]... [-L URL]...\n"
         "                       [-w MS|next] [-r RECORD] [-R CORPUS_DIR] [-c CONN_BUF_SIZE]\n";
}

void Install(Server *server) {
  g_server = server;
}

void Go() {
  SendHeld();
}

ZaricEntity *CreateEntity(ZaricEnv *env, uint32_t ip, int port, int conn_buf_size) {
  // The SDK takes the port in network order, like |ip|.
  int net_port = static_cast<int>(htons(static_cast<uint16_t>(port)));
  auto desc = reinterpret_cast<ZaricHookFunc>(OnDescRequest);
  auto dict = reinterpret_cast<ZaricHookFunc>(OnDictRequest);
  auto cat = reinterpret_cast<ZaricHookFunc>(OnCatRequest);
  auto created = reinterpret_cast<ZaricHookFunc>(OnSessionCreated);
  auto deleted = reinterpret_cast<ZaricHookFunc>(OnSessionDeleted);
  // The two calls differ only in ZARIC_CONN_BUF_SIZE, left out when 0 so the SDK's default
  // applies; each option list ends with 0.
  if (conn_buf_size > 0) {
    return zaric_init_entity(
        env, wox_server_entity_type, ZARIC_ENTITY_NAME, "wox_test_server", ZARIC_SERVER_IP, ip,
        ZARIC_SERVER_PORT, net_port, ZARIC_NO_NAGLE, ZARIC_CONN_BUF_SIZE, conn_buf_size,
        WOX_DESC_REQUEST_HANDLER, desc, WOX_DICT_REQUEST_HANDLER, dict, WOX_CAT_REQUEST_HANDLER,
        cat, ZARIC_SESSION_CREATOR_HANDLER, created, ZARIC_SESSION_DELETOR_HANDLER, deleted, 0);
  }
  return zaric_init_entity(env, wox_server_entity_type, ZARIC_ENTITY_NAME, "wox_test_server",
                           ZARIC_SERVER_IP, ip, ZARIC_SERVER_PORT, net_port, ZARIC_NO_NAGLE,
                           WOX_DESC_REQUEST_HANDLER, desc, WOX_DICT_REQUEST_HANDLER, dict,
                           WOX_CAT_REQUEST_HANDLER, cat, ZARIC_SESSION_CREATOR_HANDLER, created,
                           ZARIC_SESSION_DELETOR_HANDLER, deleted, 0);
}

}  // namespace wox_tool
