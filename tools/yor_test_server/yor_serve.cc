#include "tools/yor_test_server/yor_serve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tools/test_server_main/command_line.h"

namespace yor_tool {
namespace {

Server *g_server = nullptr;

constexpr test_server::NamedMode<Mode> kModes[] = {
    {"pass", Mode::kPass},   {"echo", Mode::kEcho}, {"transform", Mode::kTransform},
    {"block", Mode::kBlock}, {"slow", Mode::kSlow}, {"ignore", Mode::kIgnore},
};

constexpr char kSourceText[] = "yor_test_server: a note for the source\n";
constexpr uint8_t kTransformMask = 0x5A;
// A client that does not read its answers makes the comm queue them; past
// this many the sends fail and are retried when the queue drains.
constexpr int kQueueLimit = 4096;
// What went back is dropped from the front of the buffer once it is this
// large, so that a long echo does not keep the whole stream.
constexpr size_t kCompactAt = 1 << 20;

// The modes that send the received bytes back.
bool EchoLike(Mode mode) {
  return mode != Mode::kPass && mode != Mode::kBlock;
}

std::string Word(uint32_t v) {
  uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char *>(&be), 4);
}

// One session as the server application keeps it (the session's opaque
// slot). The senders below write the library's state: sent counters and
// reply_sent.
struct Conv {
  ZaricSession *session = nullptr;
  Server *server = nullptr;
  std::string name = "?";
  int dest_size = 0;
  bool allow_source = false;
  std::string back;  // bytes toward the destination; back_pos of them went out
  size_t back_pos = 0;
  size_t source_pos = 0;  // bytes of kSourceText sent
  bool source_ended = false;
  // Datagrams other than data, in their order, waiting for the comm to take
  // them.
  std::deque<std::pair<int, std::string>> outbox;
  uint64_t received = 0;
  uint64_t granted = 0;  // flow 2 bytes granted in the slow mode
  uint64_t sent = 0;
  bool changed = false;
  bool client_eof = false;
  bool finished = false;  // the end of flow 1 and the reply are queued
  int opinion_sent = -1;
  int64_t most_outstanding = 0;
  bool over_reported = false;
  bool pumping = false;
  bool dead = false;  // the session went while Pump ran
};

Conv *ConvOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<Conv *>(*slot) : nullptr;
}

YorServerState *StateOf(ZaricSession *session) {
  return static_cast<YorServerState *>(session->etype_state);
}

int SendDg(Conv *conv, int type, const void *data, int length) {
  ZaricDatagram dg;
  dg_set_header(&dg, conv->session, type, const_cast<void *>(data), length);
  return zaric_send_datagram(conv->session, &dg);
}

void Queue(Conv *conv, int type, std::string payload) {
  conv->outbox.emplace_back(type, std::move(payload));
}

void QueueGrant(Conv *conv, int flags, uint32_t length) {
  Queue(conv, YOR_DG_BUFFER_STATUS, Word(static_cast<uint32_t>(flags)) + Word(length));
}

int Opinion(const Conv *conv) {
  if (conv->server->opinion >= 0) {
    return conv->server->opinion;
  }
  switch (conv->server->mode) {
    case Mode::kBlock:
      return 1;
    case Mode::kTransform:
      return conv->changed ? 2 : 6;
    default:
      return 6;
  }
}

void QueueReply(Conv *conv) {
  int opinion = Opinion(conv);
  std::string log = std::string("yor_test_server ") + ModeName(conv->server->mode);
  // "dsi": the opinion, the log text, no information tree.
  Queue(conv, YOR_DG_REPLY,
        Word(static_cast<uint32_t>(opinion)) + Word(static_cast<uint32_t>(log.size() + 1)) + log +
            std::string(1, '\0') + Word(0));
}

void PrintLine(Conv *conv) {
  FILE *out = conv->server->out;
  // The library's state is gone when its creator failed.
  const YorServerState *state = StateOf(conv->session);
  fprintf(out,
          "session name=%s mode=%s received=%llu sent=%llu opinion=%d reply_sent=%d "
          "outstanding=%lld dest_size=%d\n",
          conv->name.c_str(), ModeName(conv->server->mode),
          static_cast<unsigned long long>(conv->received),
          static_cast<unsigned long long>(conv->sent), conv->opinion_sent,
          state != nullptr ? state->reply_sent : 0, static_cast<long long>(conv->most_outstanding),
          conv->dest_size);
  fflush(out);
}

void NoteOutstanding(Conv *conv) {
  YorServerState *state = StateOf(conv->session);
  int64_t outstanding = static_cast<int32_t>(state->dest_sent - state->dest_consumed);
  conv->most_outstanding = std::max(conv->most_outstanding, outstanding);
  if (outstanding > conv->dest_size && conv->server->mode != Mode::kIgnore &&
      !conv->over_reported) {
    conv->over_reported = true;
    fprintf(conv->server->out,
            "ERROR: session %s had %lld bytes outstanding, destination size %d\n",
            conv->name.c_str(), static_cast<long long>(outstanding), conv->dest_size);
    fflush(conv->server->out);
  }
}

// FlushOutbox sends the queued datagrams in order: false when one was
// refused (it stays first) or the session went.
bool FlushOutbox(Conv *conv, const zaric::CommHold &hold) {
  while (!conv->outbox.empty()) {
    auto &[type, payload] = conv->outbox.front();
    int rc = SendDg(conv, type, payload.data(), static_cast<int>(payload.size()));
    if (hold.gone() || conv->dead || rc != 0) {
      return false;
    }
    if (type == YOR_DG_REPLY) {
      StateOf(conv->session)->reply_sent = 1;
      uint32_t opinion = 0;
      memcpy(&opinion, payload.data(), sizeof opinion);
      conv->opinion_sent = static_cast<int>(ntohl(opinion));
    }
    conv->outbox.pop_front();
  }
  return true;
}

// PumpOnce sends what the client has room for; false when a send was
// refused or the session went.
bool PumpOnce(Conv *conv, const zaric::CommHold &hold) {
  if (!FlushOutbox(conv, hold)) {
    return false;
  }
  constexpr int kSourceLen = static_cast<int>(sizeof kSourceText - 1);
  if (conv->allow_source && !conv->source_ended) {
    while (conv->source_pos < static_cast<size_t>(kSourceLen)) {
      int room = yor_server_source_space(conv->session, nullptr);
      int n = std::min(kSourceLen - static_cast<int>(conv->source_pos), room);
      if (n <= 0) {
        break;
      }
      int rc = SendDg(conv, YOR_DG_SOURCE_DATA, kSourceText + conv->source_pos, n);
      if (hold.gone() || conv->dead || rc != 0) {
        return false;
      }
      StateOf(conv->session)->source_sent += static_cast<uint32_t>(n);
      conv->source_pos += static_cast<size_t>(n);
      conv->sent += static_cast<uint64_t>(n);
    }
    if (conv->source_pos == static_cast<size_t>(kSourceLen)) {
      conv->source_ended = true;
      Queue(conv, YOR_DG_EOF, Word(YOR_FLOW_SOURCE));
      if (!FlushOutbox(conv, hold)) {
        return false;
      }
    }
  }
  while (conv->back_pos < conv->back.size()) {
    int room = conv->server->mode == Mode::kIgnore ? YOR_MAX_DATA_DG
                                                   : yor_server_dest_space(conv->session, nullptr);
    size_t n = std::min({conv->back.size() - conv->back_pos, static_cast<size_t>(YOR_MAX_DATA_DG),
                         static_cast<size_t>(std::max(room, 0))});
    if (n == 0) {
      break;
    }
    // The datagram points into the buffer; the comm copies it.
    int rc = SendDg(conv, YOR_DG_DATA, conv->back.data() + conv->back_pos, static_cast<int>(n));
    if (hold.gone() || conv->dead || rc != 0) {
      return false;
    }
    StateOf(conv->session)->dest_sent += static_cast<uint32_t>(n);
    conv->back_pos += n;
    conv->sent += n;
    NoteOutstanding(conv);
  }
  if (conv->back_pos >= kCompactAt) {
    conv->back.erase(0, conv->back_pos);
    conv->back_pos = 0;
  }
  bool source_done = !conv->allow_source || conv->source_ended;
  if (conv->client_eof && !conv->finished && conv->back_pos == conv->back.size() && source_done) {
    conv->finished = true;
    Queue(conv, YOR_DG_EOF, Word(YOR_FLOW_DEST));
    QueueReply(conv);
    return FlushOutbox(conv, hold);
  }
  return true;
}

void Pump(Conv *conv) {
  if (conv->pumping) {
    return;
  }
  conv->pumping = true;
  zaric::CommHold hold(conv->session->comm);
  PumpOnce(conv, hold);
  conv->pumping = false;
  if (conv->dead) {
    delete conv;
  }
}

void SlowTick(void *arg) {
  auto *conv = static_cast<Conv *>(arg);
  if (conv->client_eof) {
    return;
  }
  ZaricEnv *env = conv->session->env;
  zaric_schedule(env, kSlowPeriodMs, SlowTick, conv);  // before Pump, which may free conv
  // The next step only once the client has sent all it was granted: a
  // client held up (stopped, or starved of CPU) would otherwise come back
  // to a grant per period it missed, and a long enough pause overflows its
  // list of pending grants, which ends the session.
  if (conv->received < conv->granted) {
    return;
  }
  QueueGrant(conv, YOR_STATUS_FLOW2, kSlowStep);
  conv->granted += kSlowStep;
  Pump(conv);
}

int OnSessionCreated(ZaricSession *session) {
  if (g_server == nullptr) {
    return -1;
  }
  auto *conv = new Conv;
  conv->session = session;
  conv->server = g_server;
  *zaric_session_opaque(session) = conv;
  return 0;
}

void OnSessionDeleted(ZaricSession *session) {
  Conv *conv = ConvOf(session);
  if (conv == nullptr) {
    return;
  }
  *zaric_session_opaque(session) = nullptr;
  zaric_deschedule(session->env, SlowTick, conv);
  PrintLine(conv);
  if (conv->pumping) {
    conv->dead = true;
  } else {
    delete conv;
  }
}

int OnRequest(ZaricSession *session, zaric_info *request) {
  Conv *conv = ConvOf(session);
  if (conv == nullptr) {
    return -1;
  }
  // The name only; "file" names the client's file, which is not ours to
  // open.
  const char *name = zaric_info_get(request, "av_req_", "name", nullptr);
  conv->name = name != nullptr ? name : "?";
  YorServerState *state = StateOf(session);
  conv->dest_size = state->dest_size;
  Mode mode = conv->server->mode;
  // Without a source buffer announced the client has no room on flow 4:
  // the text could never go, and the session would never finish.
  conv->allow_source =
      mode != Mode::kBlock && state->allow_send_to_source != 0 && state->source_size > 0;
  switch (mode) {
    case Mode::kPass:
    case Mode::kIgnore:
      // In the ignore mode the pass holds back the chunks that follow it on
      // the client's flow 1 until the client's input ends: they pile up in
      // its destination buffer, which overflows once more than its size
      // arrives. (Behind a skip the client would hand each chunk on as it
      // arrives, and no server could overflow it.)
      QueueGrant(conv, YOR_STATUS_FLOW2, YOR_UNLIMITED);
      QueueGrant(conv, 0, YOR_UNLIMITED);
      break;
    case Mode::kBlock:
      // The end of flow 1 too: a client that goes on after "cannot handle"
      // would otherwise wait for it forever.
      conv->finished = true;
      QueueReply(conv);
      Queue(conv, YOR_DG_EOF, Word(YOR_FLOW_DEST));
      break;
    case Mode::kSlow:
      QueueGrant(conv, YOR_STATUS_SKIP, YOR_UNLIMITED);
      QueueGrant(conv, YOR_STATUS_FLOW2, kSlowStep);
      conv->granted = kSlowStep;
      zaric_schedule(session->env, kSlowPeriodMs, SlowTick, conv);
      break;
    default:
      QueueGrant(conv, YOR_STATUS_FLOW2, YOR_UNLIMITED);
      QueueGrant(conv, YOR_STATUS_SKIP, YOR_UNLIMITED);
      break;
  }
  Pump(conv);
  return 0;
}

int OnData(ZaricSession *session, const char *data, int length) {
  Conv *conv = ConvOf(session);
  if (conv == nullptr) {
    return -1;
  }
  if (data == nullptr) {
    conv->client_eof = true;
    zaric_deschedule(session->env, SlowTick, conv);
  } else {
    conv->received += static_cast<uint64_t>(length);
    Mode mode = conv->server->mode;
    if (EchoLike(mode)) {
      size_t at = conv->back.size();
      conv->back.append(data, static_cast<size_t>(length));
      if (mode == Mode::kTransform) {
        for (size_t i = at; i < conv->back.size(); ++i) {
          conv->back[i] = static_cast<char>(static_cast<uint8_t>(conv->back[i]) ^ kTransformMask);
        }
        conv->changed = true;
      }
    }
  }
  Pump(conv);
  return 0;
}

// The client has room again: send on.
int OnEmptyComm(ZaricSession *session) {
  if (Conv *conv = ConvOf(session)) {
    Pump(conv);
  }
  return 0;
}

int OnChunk(ZaricSession *session, int) {
  return OnEmptyComm(session);
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *out, std::string *error) {
  Options o;
  auto take = [&o](char letter, const char *value) {
    if (letter == 'o') {
      return test_server::ParseInt(value, 0, 255, &o.opinion);
    }
    return test_server::ParseMode(kModes, value, &o.mode);  // 'm'
  };
  if (!test_server::ParseServerOptions(argc, argv, "moap", &o.address, &o.port, take, error)) {
    return false;
  }
  *out = o;
  return true;
}

const char *ModeName(Mode mode) {
  for (const auto &m : kModes) {
    if (m.mode == mode) {
      return m.name.data();
    }
  }
  return "?";
}

void Install(Server *server) {
  g_server = server;
}

ZaricEntity *CreateEntity(ZaricEnv *env, uint32_t ip, int port) {
  return zaric_init_entity(
      env, yor_server_entity_type, ZARIC_ENTITY_NAME, "yor_test_server", ZARIC_SERVER_IP, ip,
      ZARIC_SERVER_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))),
      ZARIC_QUEUE_SIZE_LIMIT, kQueueLimit, ZARIC_NO_NAGLE, YOR_REQUEST_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnRequest), YOR_SERVER_DATA_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnData), YOR_EMPTY_COMM_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnEmptyComm), YOR_CHUNK_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnChunk), ZARIC_SESSION_CREATOR_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnSessionCreated), ZARIC_SESSION_DELETOR_HANDLER,
      reinterpret_cast<ZaricHookFunc>(OnSessionDeleted), 0);
}

}  // namespace yor_tool
