// The content-inspection client side under a hostile server: one client
// session on a comm over a socket pair, fed the server's datagrams through
// the SDK's demultiplexer, interleaved with the application's pushes and the
// flow processing.
//
// Input: two set-up bytes, then operations until the input ends.
//   byte 0  bits 0-1  buffer sizes of the session: 0 "use_old_buffer_size"
//                     (64 KiB rings), 1 the defaults, 2 "buffer_size" 17,
//                     3 "buffer_size" 10, 31 or -3 (refused: defaults) by
//                     bits 5-6
//           bit 2     the buffer-space signal pushes 4096 more bytes, as a
//                     file reader does
//           bits 3-4  what a handler does at its k-th call: 0 nothing, 1
//                     returns 1, 2 drops the session, 3 destroys its comm
//   byte 1  k (handler calls of all kinds counted from 0)
//   operations, by the low 3 bits of their first byte b:
//     0  a datagram: type by b >> 3 from 0x204, 0x205, 0x206, 0x208, 0x301,
//        0x302, 0x207, 0x2FF; a 16-bit big-endian length; the payload (a
//        length past the end takes the rest)
//     1  a data chunk of a 16-bit length filled by the target: 0x204, or
//        0x208 when b bit 3 is set
//     2  a grant (0x302) of a 16-bit length: b bit 3 skip, bit 4 flow 2,
//        bit 5 unlimited
//     3  pushes a 16-bit length of input
//     4  pushes the end of the input
//     5  one turn of the loop (scheduled flow processing, the comm's
//        output); the server's end reads what the client wrote unless b
//        bit 3 is set, so that its output fills up
//     6  runs the flow processing at once
//     7  tells the session its comm can send again (0x20002), or that it
//        connected (0x20001) when b bit 3 is set
// After the last operation the server's end goes away; a session that
// survives on the void comm gets a few turns and is then destroyed.
//
// Every payload is an exact heap copy, so that ASan sees a read past its
// end. The checks beyond clean memory: nothing is delivered on flow 1 or 4
// after its end of stream, and each end comes once as (NULL, -1); chunks
// are 1 to 4096 bytes, each either the next bytes the server sent on the
// flow, or on flow 1 pushed input at increasing offsets; the state's rings and interval lists keep
// within their sizes; what the client sends is whole datagrams in which every 0x204 is at most 8192
// bytes of the pushed input at increasing offsets below the flow-2 grants, the end of flow 2 (0x206
// with 2) comes once, after the input's end was pushed and flow 2 granted, and nothing of the
// protocol follows it on flow 2 or follows a drop; flow-control reports carry three words with
// flags 1, 4 or 5 and offsets that never go back; the session is gone once its comm and the void
// comm are.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/yor_fuzz.h"
#include "platform/base/cursor.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "protocols/yor/yor_client_internal.h"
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

// The input stream the application pushes: 32-bit words holding their own
// offset, masked so that no run of zeros looks like it, which lets a chunk
// of 7 bytes or more tell where in the stream it lies.
constexpr uint32_t kMask = 0xA5C3E1F7u;

uint8_t StreamByte(uint32_t offset) {
  uint32_t word = (offset & ~3u) ^ kMask;
  return static_cast<uint8_t>(word >> (8 * (3 - (offset & 3))));
}

// What one input does and has seen.
struct Run : zaric_fuzz::SessionTally {
  uint32_t pushed = 0;  // input bytes pushed so far
  bool end_pushed = false;
  int misbehave = 0;  // bits 3-4 of byte 0
  int misbehave_at = 0;
  int handler_calls = 0;
  bool push_on_space = false;
  bool dest_ended = false;
  bool source_ended = false;
  // What the server sent on flows 1 and 4, and how much of it was delivered.
  std::string dest_sent;
  std::string source_sent;
  size_t dest_taken = 0;
  size_t source_taken = 0;
  uint32_t dest_input_end = 0;  // end offset of the last input passed on flow 1
  // Flow 2 as the server sees it.
  uint64_t flow2_granted = 0;  // sum of the granted lengths (an upper bound)
  bool flow2_any_grant = false;
  uint32_t flow2_sent_end = 0;  // end offset of the last 0x204 with a known offset
  bool eof_sent = false;
  bool drop_sent = false;
  uint32_t reported_dest = 0;
  uint32_t reported_source = 0;
  std::string from_client;  // bytes read from the client, not yet whole
};

Run *g_run = nullptr;

struct World {
  zaric_test::ManualClock clock{2000000.0};
  ZaricEnv *env = nullptr;
  ZaricEntity *client = nullptr;
};

// The handler's deed at its k-th call: the result to return.
int Misbehave(ZaricSession *session) {
  Run *run = g_run;
  if (run->handler_calls++ != run->misbehave_at) {
    return 0;
  }
  switch (run->misbehave) {
    case 1:
      return 1;
    case 2:
      yor_drop(session);
      return 0;
    case 3:
      zaric_destroy_comm(session->comm);
      return 0;
    default:
      return 0;
  }
}

uint32_t Consume(const char *data, int length) {
  uint32_t sum = 0;
  for (int i = 0; i < length; ++i) {
    sum = sum * 31 + static_cast<uint8_t>(data[i]);
  }
  return sum;
}

volatile uint32_t g_sink = 0;

// Where a delivered chunk lies in |ring|'s stream: true with its offset when
// it is a run of held bytes of the ring, not wrapping.
bool RingOffset(const YorRing &ring, const char *data, int length, uint32_t *out) {
  const auto *p = reinterpret_cast<const uint8_t *>(data);
  if (ring.data == nullptr || p < ring.data || p >= ring.data + ring.size) {
    return false;
  }
  auto index = static_cast<uint32_t>(p - ring.data);
  uint32_t held_before = (index + ring.size - ring.read) % ring.size;
  Check(index + static_cast<uint32_t>(length) <= ring.size &&
            held_before + static_cast<uint32_t>(length) <= ring.held,
        "a chunk beyond the bytes its ring holds");
  *out = ring.first + held_before;
  return true;
}

// A chunk of the server's: the next bytes of what it sent on the flow.
void CheckServerChunk(const std::string &sent, size_t *taken, uint32_t offset, const char *data,
                      int length) {
  auto n = static_cast<size_t>(length);
  Check(offset == *taken && *taken + n <= sent.size() && sent.compare(*taken, n, data, n) == 0,
        "a chunk that is not the next of the server's bytes");
  *taken += n;
}

// Chunks are delivered from the rings: the server's from the flow's own, and
// on flow 1 passed input from the input ring, at increasing offsets.
void CheckChunk(ZaricSession *session, bool dest, const char *data, int length) {
  Run *run = g_run;
  const auto *state = static_cast<const YorClientState *>(session->etype_state);
  uint32_t offset = 0;
  if (RingOffset(dest ? state->dest_ring : state->source_ring, data, length, &offset)) {
    CheckServerChunk(dest ? run->dest_sent : run->source_sent,
                     dest ? &run->dest_taken : &run->source_taken, offset, data, length);
    return;
  }
  Check(dest && RingOffset(state->input, data, length, &offset),
        "a chunk from outside the flow's rings");
  Check(offset >= run->dest_input_end && offset + static_cast<uint32_t>(length) <= run->pushed,
        "passed input out of order or beyond the pushed input");
  for (int i = 0; i < length; ++i) {
    Check(static_cast<uint8_t>(data[i]) == StreamByte(offset + static_cast<uint32_t>(i)),
          "passed input that is not the input");
  }
  run->dest_input_end = offset + static_cast<uint32_t>(length);
}

int OnData(ZaricSession *session, bool dest, const char *data, int length) {
  bool *ended = dest ? &g_run->dest_ended : &g_run->source_ended;
  Check(!*ended, "data delivered after the flow's end of stream");
  if (data == nullptr) {
    Check(length == -1, "an end of stream whose length is not -1");
    *ended = true;
  } else {
    Check(length >= 1 && length <= YOR_DEST_CHUNK, "a chunk of a bad length");
    CheckChunk(session, dest, data, length);
    g_sink = g_sink + Consume(data, length);
  }
  return Misbehave(session);
}

int OnDest(ZaricSession *session, const char *data, int length) {
  return OnData(session, true, data, length);
}

int OnSource(ZaricSession *session, const char *data, int length) {
  return OnData(session, false, data, length);
}

int OnReply(ZaricSession *session, int opinion, const char *log_text, zaric_info *info) {
  g_sink = g_sink + static_cast<uint32_t>(opinion) + (log_text != nullptr ? strlen(log_text) : 0);
  if (info != nullptr) {
    const char *text = info2str(info, nullptr, 0);
    g_sink = g_sink + (text != nullptr ? strlen(text) : 0);
  }
  return Misbehave(session);
}

bool Push(ZaricSession *session, uint32_t length) {
  Run *run = g_run;
  // One byte more than pushed, so that an empty push still passes data and
  // is not taken for the end of the input.
  std::vector<uint8_t> bytes(length + 1);
  for (uint32_t i = 0; i < length; ++i) {
    bytes[i] = StreamByte(run->pushed + i);
  }
  int rc = yor_push_data(session, bytes.data(), static_cast<int>(length));
  if (rc == 0 && length > 0) {
    Check(!run->end_pushed, "bytes accepted after the end of the input");
    run->pushed += length;
  }
  return rc == 0;
}

void OnSignal(ZaricSession *session, int signal, void *data) {
  if (signal == YOR_SIGNAL_BUFFER_SPACE) {
    Check(reinterpret_cast<intptr_t>(data) > 0, "buffer space without free room");
    if (g_run->push_on_space && !g_run->end_pushed) {
      Push(session, 4096);
    }
  }
}

World *Setup() {
  static World world;
  if (world.env == nullptr) {
    world.env = zaric_fuzz::QuietEnv();
    // A small connection buffer, so that the output fills up within an
    // input and sends fail; no queue, as yor_client runs.
    world.client = zaric_init_entity(
        world.env, yor_client_entity_type, ZARIC_ENTITY_NAME, "my_client",
        ZARIC_SESSION_CREATOR_HANDLER, zaric_fuzz::TallyCreate, ZARIC_SESSION_DELETOR_HANDLER,
        zaric_fuzz::TallyDelete, ZARIC_SIGNALS_HANDLER, OnSignal, YOR_DEST_DATA_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnDest), YOR_SOURCE_DATA_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnSource), YOR_REPLY_HANDLER,
        reinterpret_cast<ZaricHookFunc>(OnReply), ZARIC_CONN_BUF_SIZE, 32768,
        ZARIC_SINGLE_SESSION_COMM, 0);
    Check(world.client != nullptr, "no client entity");
    // Running a server without a port lets the entity take the comm of a
    // socket pair as an accepted one.
    Check(zaric_start_server(world.client) == 0, "the client entity did not start");
  }
  return &world;
}

void Configure(ZaricEnv *env, uint8_t options) {
  static const char *const kRefused[] = {"10", "31", "-3", "10"};
  const char *old_size = (options & 3) == 0 ? "yes" : "no";
  const char *size = "0";
  if ((options & 3) == 2) {
    size = "17";
  } else if ((options & 3) == 3) {
    size = kRefused[(options >> 5) & 3];
  }
  Check(zaric_info_set(env->info, "yor_client", "use_old_buffer_size", old_size, nullptr) == 0,
        "cannot set use_old_buffer_size");
  Check(zaric_info_set(env->info, "yor_client", "buffer_size", size, nullptr) == 0,
        "cannot set buffer_size");
}

void CheckRing(const YorRing &ring) {
  Check(ring.data != nullptr && ring.size > 0, "a ring without memory");
  Check(ring.read < ring.size && ring.held <= ring.size, "a ring beyond its size");
}

void CheckFlow(const YorFlow &flow) {
  Check(flow.count >= 0 && flow.count <= flow.capacity && flow.capacity <= YOR_INTERVALS_MAX,
        "an interval list beyond its capacity");
}

void CheckState(ZaricSession *session) {
  const auto *state = static_cast<const YorClientState *>(session->etype_state);
  Check(state != nullptr, "a live session without its state");
  CheckRing(state->input);
  CheckRing(state->dest_ring);
  CheckRing(state->source_ring);
  CheckFlow(state->dest);
  CheckFlow(state->server);
  CheckFlow(state->source);
}

uint32_t Be32At(const std::string &s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A 0x204 to the server: a slice of the pushed input after the previous one.
void CheckFlow2Data(Run *run, const std::string &payload) {
  Check(!run->eof_sent, "flow-2 data after its end of stream");
  Check(!payload.empty() && payload.size() <= YOR_SERVER_CHUNK, "a flow-2 chunk of a bad size");
  if (payload.size() < 7) {
    return;  // too short to tell where it lies
  }
  // The chunk's first word boundary is one of its first four bytes; the
  // word there names its own offset, and so the chunk's.
  bool found = false;
  for (uint32_t first = 0; first < 4 && !found; ++first) {
    uint32_t word = Be32At(payload, first) ^ kMask;
    if ((word & 3) != 0 || word < first) {
      continue;
    }
    uint32_t start = word - first;
    found = true;
    for (size_t i = 0; i < payload.size() && found; ++i) {
      found = static_cast<uint8_t>(payload[i]) == StreamByte(start + static_cast<uint32_t>(i));
    }
    if (found) {
      Check(start >= run->flow2_sent_end, "flow-2 data at an offset already sent");
      uint64_t end = static_cast<uint64_t>(start) + payload.size();
      Check(end <= run->pushed, "flow-2 data beyond the pushed input");
      Check(end <= run->flow2_granted, "flow-2 data beyond the granted flow 2");
      run->flow2_sent_end = static_cast<uint32_t>(end);
    }
  }
  Check(found, "flow-2 data that is not the pushed input");
}

void CheckFromClient(Run *run) {
  std::string &in = run->from_client;
  size_t at = 0;
  while (in.size() - at >= 12) {
    uint32_t total = Be32At(in, at);
    Check(total >= 12 && total - 12 <= ZARIC_MAX_DG_PAYLOAD, "a datagram with a bad length");
    if (in.size() - at < total) {
      break;
    }
    int type = (static_cast<uint8_t>(in[at + 6]) << 8) | static_cast<uint8_t>(in[at + 7]);
    std::string payload = in.substr(at + 12, total - 12);
    at += total;
    if (type < 0x200) {
      continue;  // the SDK's own
    }
    Check(!run->drop_sent, "a datagram after the drop");
    switch (type) {
      case YOR_DG_DATA:
        CheckFlow2Data(run, payload);
        break;
      case YOR_DG_EOF:
        Check(payload.size() == 4 && Be32At(payload, 0) == YOR_FLOW_SERVER,
              "an end of stream that is not flow 2's");
        Check(!run->eof_sent, "flow 2's end of stream twice");
        Check(run->end_pushed && run->flow2_any_grant,
              "flow 2's end of stream before the input's end or flow 2's grant");
        run->eof_sent = true;
        break;
      case YOR_DG_FLOW_CONTROL: {
        Check(payload.size() == 12, "a flow-control report of a bad size");
        uint32_t dest = Be32At(payload, 0);
        uint32_t source = Be32At(payload, 4);
        uint32_t flags = Be32At(payload, 8);
        Check(flags == 1 || flags == 4 || flags == 5, "a flow-control report with bad flags");
        Check(dest >= run->reported_dest && source >= run->reported_source,
              "a flow-control report that goes back");
        run->reported_dest = dest;
        run->reported_source = source;
        break;
      }
      case YOR_DG_DROP:
        Check(payload.empty(), "a drop with a payload");
        run->drop_sent = true;
        break;
      default:
        Check(false, "a datagram of a type the client does not send");
    }
  }
  in.erase(0, at);
}

void Drain(int fd, Run *run) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    run->from_client.append(buffer, static_cast<size_t>(n));
  }
  CheckFromClient(run);
}

void Turn(World *world, int fd, bool drain) {
  zaric_fuzz::LoopTurn(&world->clock, world->env);
  if (drain) {
    Drain(fd, g_run);
  }
}

// A grant as the client will read it: its lengths bound flow 2.
void NoteGrant(Run *run, const std::vector<uint8_t> &payload) {
  if (payload.size() < 8) {
    return;
  }
  auto be = [&](size_t at) {
    return (static_cast<uint32_t>(payload[at]) << 24) |
           (static_cast<uint32_t>(payload[at + 1]) << 16) |
           (static_cast<uint32_t>(payload[at + 2]) << 8) | payload[at + 3];
  };
  uint32_t flags = be(0);
  auto length = static_cast<int32_t>(be(4));
  if ((flags & YOR_STATUS_FLOW2) == 0 || length <= 0) {
    return;
  }
  run->flow2_any_grant = true;
  run->flow2_granted += static_cast<uint32_t>(length) >= YOR_UNLIMITED
                            ? static_cast<uint64_t>(YOR_UNLIMITED)
                            : static_cast<uint64_t>(length);
}

void Deliver(ZaricComm *comm, ZaricSession *session, int type, std::vector<uint8_t> *payload) {
  if (type == YOR_DG_BUFFER_STATUS) {
    NoteGrant(g_run, *payload);
  } else if (type == YOR_DG_DATA || type == YOR_DG_SOURCE_DATA) {
    std::string &sent = type == YOR_DG_DATA ? g_run->dest_sent : g_run->source_sent;
    sent.append(payload->begin(), payload->end());
  }
  ZaricDatagram dg;
  dg_set_header(&dg, session, type, payload->data(), static_cast<int>(payload->size()));
  zaric_demultiplex_datagram(comm, &dg);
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
  run.push_on_space = (options & 4) != 0;
  run.misbehave = (options >> 3) & 3;
  run.misbehave_at = at;
  Configure(world->env, options);

  // A small send buffer, so that the client's output fills up.
  int peer = -1;
  ZaricComm *comm = zaric_fuzz::PairComm(world->env, world->client, 4096, &peer);
  {
    zaric::CommHold hold(comm);
    ZaricSession *session = zaric_create_session(zaric_env_next_id(world->env), comm, 0);
    Check(session != nullptr && session == run.session, "no client session");

    static const int kTypes[] = {YOR_DG_DATA,         YOR_DG_DROP,  YOR_DG_EOF,
                                 YOR_DG_SOURCE_DATA,  YOR_DG_REPLY, YOR_DG_BUFFER_STATUS,
                                 YOR_DG_FLOW_CONTROL, 0x2FF};
    uint8_t op = 0;
    std::vector<uint8_t> payload;
    while (run.session != nullptr && in.get_u8(&op)) {
      session = run.session;
      bool comm_up = !hold.gone() && session->comm == comm;
      switch (op & 7) {
        case 0: {
          int type = kTypes[(op >> 3) & 7];
          size_t length = Length16(&in);
          if (length > in.remaining()) {
            length = in.remaining();
          }
          std::span<const uint8_t> chunk;
          in.get_bytes(length, &chunk);
          payload.assign(chunk.begin(), chunk.end());
          if (comm_up) {
            Deliver(comm, session, type, &payload);
          }
          break;
        }
        case 1: {
          uint32_t length = Length16(&in);
          payload.resize(length);
          for (uint32_t i = 0; i < length; ++i) {
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
          }
          if (comm_up) {
            Deliver(comm, session, (op & 8) != 0 ? YOR_DG_SOURCE_DATA : YOR_DG_DATA, &payload);
          }
          break;
        }
        case 2: {
          uint32_t flags =
              ((op & 8) != 0 ? YOR_STATUS_SKIP : 0) | ((op & 16) != 0 ? YOR_STATUS_FLOW2 : 0);
          uint32_t length = (op & 32) != 0 ? YOR_UNLIMITED : Length16(&in);
          payload.clear();
          for (uint32_t word : {flags, length}) {
            for (int shift = 24; shift >= 0; shift -= 8) {
              payload.push_back(static_cast<uint8_t>(word >> shift));
            }
          }
          if (comm_up) {
            Deliver(comm, session, YOR_DG_BUFFER_STATUS, &payload);
          }
          break;
        }
        case 3:
          Push(session, Length16(&in));
          break;
        case 4:
          if (yor_push_data(session, nullptr, 0) == 0) {
            run.end_pushed = true;
          }
          break;
        case 5:
          Turn(world, peer, (op & 8) == 0);
          break;
        case 6:
          zaric::yor_process_flows(session);
          break;
        default:
          if (comm_up) {
            zaric_comm_notify(comm,
                              (op & 8) != 0 ? ZARIC_SIGNAL_CONNECTED : ZARIC_SIGNAL_QUEUE_EMPTY);
          }
          break;
      }
      if (run.session != nullptr) {
        CheckState(run.session);
      }
    }
    // The rest of what is scheduled, then the server goes away.
    for (int i = 0; i < 3; ++i) {
      Turn(world, peer, true);
    }
    close(peer);
    for (int i = 0; i < 4; ++i) {
      Turn(world, -1, false);
    }
  }
  // A session that needs no peer lives on, on the void comm, until it has
  // delivered what it holds; here it ends.
  if (run.session != nullptr) {
    Check((run.session->flags & ZARIC_SESS_NO_PEER) != 0, "a session outlived its comm");
    zaric::yor_process_flows(run.session);
    for (int i = 0; i < 2; ++i) {
      Turn(world, -1, false);
    }
    if (run.session != nullptr) {
      zaric_destroy_session(run.session, COMM_IS_DEAD);
    }
  }
  Check(run.live_sessions == 0 && run.session == nullptr, "a session outlived the input");
  g_run = nullptr;
  zaric_fuzz::g_tally = nullptr;
  return 0;
}
