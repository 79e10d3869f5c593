// The content-inspection server side under a hostile client: one server
// session on an accepted comm over a socket pair, fed the client's
// datagrams through the SDK's demultiplexer, with handlers that act as a
// server application does: they read what they get and spend the client's
// free room as their senders would.
//
// Input: two set-up bytes, then operations until the input ends.
//   byte 0  bits 0-2  what a handler does at its k-th call: 0 nothing,
//                     1 returns 1, 2 returns -1, 3 returns 7, 4 ends the
//                     session, 5 destroys its comm, 6 returns -2, 7 nothing
//           bit 3     the entity has no empty-comm and no chunk handler
//   byte 1  k (handler calls of all kinds counted from 0)
//   operations, by the low 3 bits of their first byte b:
//     0  a datagram: type by b >> 3 from 0x203, 0x204, 0x205, 0x206, 0x207,
//        0x204, 0x207, 0x2FF; a 16-bit big-endian length; the payload (a
//        length past the end takes the rest)
//     1  a request: three 32-bit words (window, destination and source
//        buffer sizes); b bit 3 puts "allow_send_to_source" "true" into its
//        tree, bit 4 "allow_dual_direction_flow" "true"
//     2  a flow-control report of two 32-bit words (destination and source
//        consumed); b bit 3 set: the first word alone, else the flags
//        b >> 4 as third word
//     3  tells the session its comm can send again (0x20002)
//     4  a data chunk of a 16-bit length filled by the target
//     5  one turn of the loop, reading what the server wrote
//     6  sets the destination (b bit 3 clear) or source threshold to a
//        32-bit word
//     7  the client's end of stream (0x206 with 2; b bit 3: without word)
// After the last operation the client's end goes away.
//
// The checks beyond clean memory: a request is read as it was written
// (window, sizes, thresholds of a quarter rounded up, the two flags); the
// empty-comm handler runs only for flags with bit 0 and the chunk handler
// with the flags of the report (5 for the comm signal); both run only when
// the free room toward the destination or the source has reached its
// threshold; a threshold set to a positive value is the smaller of it and
// the buffer size; the client's end of stream reaches the data handler as
// (NULL, 0) with the state's flag set; the session is gone once its comm
// is.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/yor_fuzz.h"
#include "platform/base/cursor.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/support/manual_clock.h"

namespace {

using zaric_fuzz::Check;
using zaric_fuzz::Length16;
using zaric_fuzz::Word;

constexpr int kFlagsUnknown = -1;

struct Expected {
  bool known = false;  // the request was written by the target
  int32_t window = 0;
  int32_t dest_size = 0;
  int32_t source_size = 0;
  bool allow_source = false;
  bool allow_dual = false;
};

struct Run : zaric_fuzz::SessionTally {
  int misbehave = 0;
  int misbehave_at = 0;
  int handler_calls = 0;
  Expected request;
  int flags = kFlagsUnknown;  // the window check's flags, when known
  bool eof = false;           // the datagram being delivered is a 0x206
};

Run *g_run = nullptr;
volatile uint32_t g_sink = 0;

struct World {
  zaric_test::ManualClock clock{3000000.0};
  ZaricEnv *env = nullptr;
  ZaricEntity *full = nullptr;     // every handler
  ZaricEntity *partial = nullptr;  // data and request handlers only
};

int Misbehave(ZaricSession *session) {
  Run *run = g_run;
  if (run->handler_calls++ != run->misbehave_at) {
    return 0;
  }
  switch (run->misbehave) {
    case 1:
      return 1;
    case 2:
      return -1;
    case 3:
      return 7;
    case 4:
      zaric_end_session(session);
      return 0;
    case 5:
      zaric_destroy_comm(session->comm);
      return 0;
    case 6:
      return -2;
    default:
      return 0;
  }
}

YorServerState *State(ZaricSession *session) {
  auto *state = static_cast<YorServerState *>(session->etype_state);
  Check(state != nullptr, "a live session without its state");
  return state;
}

int OnRequest(ZaricSession *session, zaric_info *request) {
  const YorServerState *state = State(session);
  const char *text = info2str(request, nullptr, 0);
  g_sink = g_sink + (text != nullptr ? strlen(text) : 0);
  const Expected &want = g_run->request;
  if (want.known) {
    Check(state->window == want.window && state->dest_size == want.dest_size &&
              state->source_size == want.source_size,
          "the request's window or sizes read wrong");
    Check((state->allow_send_to_source != 0) == want.allow_source &&
              (state->allow_dual_direction != 0) == want.allow_dual,
          "the request's flags read wrong");
    if (want.dest_size > 0) {
      Check(state->dest_threshold == (want.dest_size - 1) / 4 + 1,
            "the destination threshold is not a quarter of the buffer");
    }
    if (want.source_size > 0) {
      Check(state->source_threshold == (want.source_size - 1) / 4 + 1,
            "the source threshold is not a quarter of the buffer");
    }
  }
  return Misbehave(session);
}

int OnData(ZaricSession *session, const char *data, int length) {
  Check(length >= 0, "data of a negative length");
  if (g_run->eof) {
    Check(data == nullptr && length == 0 && State(session)->eof_received != 0,
          "the end of stream reached the data handler as data");
  } else if (data == nullptr) {
    Check(length == 0, "a NULL chunk with a length");
  } else {
    uint32_t sum = 0;
    for (int i = 0; i < length; ++i) {
      sum = sum * 31 + static_cast<uint8_t>(data[i]);
    }
    g_sink = g_sink + sum;
  }
  return Misbehave(session);
}

// The window check let the handlers run: one direction has room.
void CheckRoom(ZaricSession *session) {
  const YorServerState *state = State(session);
  int dest_size = -1;
  int source_size = -1;
  int dest_room = yor_server_dest_space(session, &dest_size);
  int source_room = yor_server_source_space(session, &source_size);
  Check(dest_size == state->dest_size && source_size == state->source_size,
        "a space function gave another buffer size");
  Check(dest_room >= state->dest_threshold || source_room >= state->source_threshold,
        "a handler called while neither direction has room");
}

// Spend the room as a server's senders do: up to a data datagram each way.
void Spend(ZaricSession *session) {
  YorServerState *state = State(session);
  int dest_room = yor_server_dest_space(session, nullptr);
  if (dest_room > 0) {
    state->dest_sent +=
        static_cast<uint32_t>(std::min(dest_room, static_cast<int>(YOR_MAX_DATA_DG)));
  }
  int source_room = yor_server_source_space(session, nullptr);
  if (state->allow_send_to_source != 0 && source_room > 0) {
    state->source_sent +=
        static_cast<uint32_t>(std::min(source_room, static_cast<int>(YOR_MAX_DATA_DG)));
  }
}

int OnEmptyComm(ZaricSession *session) {
  Check(g_run->flags == kFlagsUnknown || (g_run->flags & 1) != 0,
        "the empty-comm handler without flag 1");
  CheckRoom(session);
  return Misbehave(session);
}

// The chunk handler is the sender: it runs after the empty-comm handler of
// the same check, so the room it finds is the room that check saw.
int OnChunk(ZaricSession *session, int flags) {
  Check(g_run->flags == kFlagsUnknown || flags == g_run->flags,
        "the chunk handler got other flags");
  CheckRoom(session);
  Spend(session);
  return Misbehave(session);
}

ZaricEntity *MakeEntity(ZaricEnv *env, bool window_handlers) {
  auto hook = [](auto f) { return reinterpret_cast<ZaricHookFunc>(f); };
  ZaricEntity *entity =
      window_handlers
          ? zaric_init_entity(env, yor_server_entity_type, ZARIC_ENTITY_NAME, "yor_server",
                              ZARIC_SESSION_CREATOR_HANDLER, zaric_fuzz::TallyCreate,
                              ZARIC_SESSION_DELETOR_HANDLER, zaric_fuzz::TallyDelete,
                              YOR_SERVER_DATA_HANDLER, hook(OnData), YOR_REQUEST_HANDLER,
                              hook(OnRequest), YOR_EMPTY_COMM_HANDLER, hook(OnEmptyComm),
                              YOR_CHUNK_HANDLER, hook(OnChunk), 0)
          : zaric_init_entity(env, yor_server_entity_type, ZARIC_ENTITY_NAME, "yor_server2",
                              ZARIC_SESSION_CREATOR_HANDLER, zaric_fuzz::TallyCreate,
                              ZARIC_SESSION_DELETOR_HANDLER, zaric_fuzz::TallyDelete,
                              YOR_SERVER_DATA_HANDLER, hook(OnData), YOR_REQUEST_HANDLER,
                              hook(OnRequest), 0);
  Check(entity != nullptr, "no server entity");
  // A server without a port takes the comm of a socket pair as accepted.
  Check(zaric_start_server(entity) == 0, "the server entity did not start");
  return entity;
}

World *Setup() {
  static World world;
  if (world.env == nullptr) {
    world.env = zaric_fuzz::QuietEnv();
    world.full = MakeEntity(world.env, true);
    world.partial = MakeEntity(world.env, false);
  }
  return &world;
}

void Drain(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

void Turn(World *world, int fd) {
  g_run->flags = 5;  // a drained output is the comm signal 0x20002
  zaric_fuzz::LoopTurn(&world->clock, world->env);
  if (fd >= 0) {
    Drain(fd);
  }
  g_run->flags = kFlagsUnknown;
}

void DeliverBytes(ZaricComm *comm, ZaricSession *session, int type, std::vector<uint8_t> *payload) {
  ZaricDatagram dg;
  dg_set_header(&dg, session, type, payload->data(), static_cast<int>(payload->size()));
  g_run->eof = type == YOR_DG_EOF;
  zaric_demultiplex_datagram(comm, &dg);
  g_run->eof = false;
}

// Written datagrams are copied into a buffer of their own size, so that a
// read past what was written is a read past the allocation.
void DeliverWritten(ZaricComm *comm, ZaricSession *session, const ZaricDatagram &written) {
  std::vector<uint8_t> payload(written.data, written.data + written.used);
  DeliverBytes(comm, session, zaric::dg_type(&written), &payload);
}

void Request(ZaricComm *comm, ZaricSession *session, uint8_t op, zaric::Cursor *in) {
  Expected want;
  want.known = true;
  // A word above INT32_MAX announces INT32_MAX.
  uint32_t window = Word(in);
  uint32_t dest_size = Word(in);
  uint32_t source_size = Word(in);
  auto announced = [](uint32_t word) {
    return static_cast<int32_t>(std::min<uint32_t>(word, INT32_MAX));
  };
  want.window = announced(window);
  want.dest_size = announced(dest_size);
  want.source_size = announced(source_size);
  want.allow_source = (op & 8) != 0;
  want.allow_dual = (op & 16) != 0;
  zaric_info *tree = zaric_info_init();
  Check(tree != nullptr, "zaric_info_init failed");
  Check(yor_request_info_set(tree, "fuzz", YOR_BIN_CONTENT, YOR_HTTP_PROTOCOL, "GET", YOR_RDWR,
                             YOR_REPLY_ANYTIME) == 0,
        "yor_request_info_set failed");
  if (want.allow_source) {
    zaric_info_set(tree, "allow_send_to_source", "true", nullptr);
  }
  if (want.allow_dual) {
    zaric_info_set(tree, "allow_dual_direction_flow", "true", nullptr);
  }
  std::vector<uint8_t> buffer(YOR_REQUEST_BUF_SIZE);
  ZaricDatagram dg;
  dg_init(&dg, session, YOR_DG_REQUEST, buffer.data(), YOR_REQUEST_BUF_SIZE);
  Check(dg_printf(&dg, "iddd", tree, window, dest_size, source_size) == 0,
        "cannot write a request");
  zaric_info_destroy(tree);
  g_run->request = want;
  DeliverWritten(comm, session, dg);
  g_run->request.known = false;
}

void Report(ZaricComm *comm, ZaricSession *session, uint8_t op, zaric::Cursor *in) {
  uint32_t dest = Word(in);
  uint32_t source = Word(in);
  uint8_t buffer[YOR_SMALL_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, YOR_DG_FLOW_CONTROL, buffer, sizeof buffer);
  int flags = 0;
  if ((op & 8) != 0) {
    flags = 1;  // a report of the first word alone counts as flags 1
    dg_printf(&dg, "d", dest);
  } else {
    flags = op >> 4;
    dg_printf(&dg, "ddd", dest, source, flags);
  }
  g_run->flags = flags;
  DeliverWritten(comm, session, dg);
  g_run->flags = kFlagsUnknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *world = Setup();
  zaric::Cursor in(data, size);
  uint8_t options;
  uint8_t at;
  zaric_fuzz::SetupBytes(&in, &options, &at);

  Run run;
  g_run = &run;
  zaric_fuzz::g_tally = &run;
  run.misbehave = options & 7;
  run.misbehave_at = at;
  ZaricEntity *entity = (options & 8) != 0 ? world->partial : world->full;

  int peer = -1;
  ZaricComm *comm = zaric_fuzz::PairComm(world->env, entity, 0, &peer);
  {
    zaric::CommHold hold(comm);
    ZaricSession *session = zaric_create_session(zaric_env_next_id(world->env), comm, 0);
    Check(session != nullptr && session == run.session, "no server session");

    static const int kTypes[] = {YOR_DG_REQUEST,      YOR_DG_DATA, YOR_DG_DROP,         YOR_DG_EOF,
                                 YOR_DG_FLOW_CONTROL, YOR_DG_DATA, YOR_DG_FLOW_CONTROL, 0x2FF};
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    while (run.session != nullptr && !hold.gone() && in.get_u8(&op)) {
      session = run.session;
      switch (op & 7) {
        case 0: {
          size_t length = Length16(&in);
          if (length > in.remaining()) {
            length = in.remaining();
          }
          std::span<const uint8_t> chunk;
          in.get_bytes(length, &chunk);
          payload.assign(chunk.begin(), chunk.end());
          DeliverBytes(comm, session, kTypes[(op >> 3) & 7], &payload);
          break;
        }
        case 1:
          Request(comm, session, op, &in);
          break;
        case 2:
          Report(comm, session, op, &in);
          break;
        case 3:
          run.flags = 5;
          zaric_comm_notify(comm, ZARIC_SIGNAL_QUEUE_EMPTY);
          run.flags = kFlagsUnknown;
          break;
        case 4: {
          uint32_t length = Length16(&in);
          payload.resize(length);
          for (uint32_t i = 0; i < length; ++i) {
            payload[i] = static_cast<uint8_t>(i * 13 + 1);
          }
          DeliverBytes(comm, session, YOR_DG_DATA, &payload);
          break;
        }
        case 5:
          Turn(world, peer);
          break;
        case 6: {
          auto value = static_cast<int32_t>(Word(&in));
          bool dest = (op & 8) == 0;
          const YorServerState *state = State(session);
          int before = dest ? state->dest_threshold : state->source_threshold;
          int buffer_size = dest ? state->dest_size : state->source_size;
          int got = dest ? yor_server_set_dest_threshold(session, value)
                         : yor_server_set_source_threshold(session, value);
          Check(got == (value > 0 ? std::min(value, buffer_size) : before),
                "a threshold other than the smaller of the value and the buffer size");
          break;
        }
        default: {
          uint8_t buffer[YOR_SMALL_BUF_SIZE];
          ZaricDatagram dg;
          dg_init(&dg, session, YOR_DG_EOF, buffer, sizeof buffer);
          if ((op & 8) == 0) {
            dg_printf(&dg, "d", YOR_FLOW_SERVER);
          }
          DeliverWritten(comm, session, dg);
          break;
        }
      }
    }
    Turn(world, peer);
    close(peer);
    for (int i = 0; i < 4; ++i) {
      Turn(world, -1);
    }
  }
  Check(run.live_sessions == 0 && run.session == nullptr, "a session outlived its comm");
  g_run = nullptr;
  zaric_fuzz::g_tally = nullptr;
  return 0;
}
