// The client side of the content-inspection protocol: its entity type, the
// session's state with its buffer sizes, the demultiplexer of the server's
// datagrams, the comm signals, the application's input and the drop.
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/herror.h"
#include "protocols/client/zaric_client.h"
#include "protocols/yor/yor_client_internal.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

using zaric::YorStep;

constexpr int kReplyHandlerSlot = 1;

constexpr int kAttrs[] = {YOR_DEST_DATA_HANDLER, YOR_REPLY_HANDLER, YOR_SOURCE_DATA_HANDLER, -1};

const ZaricEntityType kYorClientType = {
    0x02,
    "yor",
    yor_client_demultiplex_datagram,
    yor_client_session_creator,
    yor_client_session_deletor,
    yor_client_signal_hook,
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

// The buffer sizes new sessions get. They are process-wide, as every
// session creation sets them from its configuration; a live session keeps
// the sizes it was made with.
struct BufferSizes {
  uint32_t input;
  uint32_t dest;
  uint32_t source;
  int window;
  int space_threshold;
};

constexpr BufferSizes kDefaultSizes = {YOR_DEFAULT_INPUT_SIZE, YOR_DEFAULT_DEST_SIZE,
                                       YOR_DEFAULT_SOURCE_SIZE, YOR_DEFAULT_WINDOW,
                                       YOR_DEFAULT_SPACE_THRESHOLD};

std::mutex g_sizes_lock;
BufferSizes g_sizes = kDefaultSizes;

// "buffer_size" n sets sizes from 1 << n; beyond this they no longer fit
// 32 bits.
constexpr int kMaxBufferShift = 30;
constexpr int kMinBufferShift = 16;

// SizesFromConfig sets the process-wide sizes from |env|'s configuration
// and returns them.
BufferSizes SizesFromConfig(ZaricEnv *env) {
  std::lock_guard<std::mutex> lock(g_sizes_lock);
  const char *old_sizes = zaric_get_conf(env, "yor_client", "use_old_buffer_size", nullptr);
  if (old_sizes != nullptr && strcmp(old_sizes, "yes") == 0) {
    g_sizes = {65536, 65536, 65536, 65536, 16384};
    return g_sizes;
  }
  const char *text = zaric_get_conf(env, "yor_client", "buffer_size", nullptr);
  int n = 0;
  std::string_view rest(text != nullptr ? text : "");
  if (text == nullptr || !zaric::yor_read_int(&rest, &n) || !rest.empty() || n == 0) {
    return g_sizes;
  }
  if (n > kMinBufferShift && n <= kMaxBufferShift) {
    uint32_t size = uint32_t{1} << n;
    HERROR_DEBUG(0, "yor_client_session_creator: Setting buffer size (%d)", static_cast<int>(size));
    g_sizes = {uint32_t{5} << (n - 2), size, size, static_cast<int>(size),
               static_cast<int>(uint32_t{1} << (n - 2))};
    return g_sizes;
  }
  HERROR_DEBUG(0, "yor_client_session_creator: Illegal buffer size (%d). Setting default", n);
  g_sizes = kDefaultSizes;
  return g_sizes;
}

bool Closed(const ZaricSession *session) {
  return (session->flags & ZARIC_SESS_CLOSED) != 0;
}

// Freed ring buffers kept for the next session. A file is one session, so
// a client sending many small files would otherwise allocate and free about
// 1.7 MB per file; glibc hands blocks that large back to the kernel, and
// each new session faults them in again, page by page, which costs more than
// the file's own bytes. The pool keeps what four sessions of the default
// sizes free (4 x 3 buffers, 6.8 MB), the sessions a busy client has in
// flight, and never more: a buffer beyond either bound is freed. Sessions
// may end on several environments' threads, hence the lock.
constexpr size_t kPoolMaxBuffers = 12;
constexpr size_t kPoolMaxBytes = size_t{8} << 20;

struct PooledBuffer {
  uint8_t *data;
  uint32_t size;
};

std::mutex g_pool_lock;
PooledBuffer g_pool[kPoolMaxBuffers];
size_t g_pool_count = 0;
size_t g_pool_bytes = 0;

// TakeBuffer returns a kept buffer of exactly |size| bytes, else a new one
// (NULL when out of memory).
uint8_t *TakeBuffer(uint32_t size) {
  {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    for (size_t i = g_pool_count; i > 0; --i) {
      if (g_pool[i - 1].size == size) {
        uint8_t *data = g_pool[i - 1].data;
        g_pool[i - 1] = g_pool[g_pool_count - 1];
        --g_pool_count;
        g_pool_bytes -= size;
        return data;
      }
    }
  }
  return static_cast<uint8_t *>(malloc(size));
}

// GiveBackBuffer keeps |data| (of |size| bytes) for a later session when the
// pool has room, else frees it.
void GiveBackBuffer(uint8_t *data, uint32_t size) {
  if (data == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    if (g_pool_count < kPoolMaxBuffers && g_pool_bytes + size <= kPoolMaxBytes) {
      g_pool[g_pool_count++] = {data, size};
      g_pool_bytes += size;
      return;
    }
  }
  free(data);
}

bool InitRing(YorRing *ring, uint32_t size) {
  ring->data = TakeBuffer(size);
  ring->size = size;
  return ring->data != nullptr;
}

ZaricSignalFunc SignalsHandler(const ZaricSession *session) {
  if (session->comm == nullptr || session->comm->local == nullptr) {
    return nullptr;
  }
  return session->comm->local->signals_handler;
}

// HandleReply reads the reply, hands it to the application and, when the
// flows that carried anything have ended, drops the session.
YorStep HandleReply(ZaricSession *session, YorClientState *state, ZaricDatagram *dg, int *out) {
  state->reply_received = 1;
  zaric_info *info = zaric_info_init();
  int32_t opinion = 0;
  const char *log_text = nullptr;
  if (info == nullptr || dg_scanf(dg, "dsi", &opinion, &log_text, info) != 0) {
    zaric_info_destroy(info);
    *out = -1;
    return YorStep::kGoOn;
  }
  state->opinion = opinion;
  auto handler = reinterpret_cast<YorReplyHandler>(zaric::session_hook(session, kReplyHandlerSlot));
  int result = 0;
  if (handler != nullptr) {
    zaric::CommHold hold(session->comm);
    result = handler(session, opinion, log_text, info);
    if (hold.gone()) {
      zaric_info_destroy(info);
      return YorStep::kGone;
    }
  }
  zaric_info_destroy(info);
  if (result != 0 && !Closed(session)) {
    zaric_end_session(session);
  }
  if (Closed(session)) {
    return YorStep::kClosed;
  }
  if ((state->eof_delivered_dest != 0 || state->eof_delivered_source != 0) &&
      state->dest.active == 0 && state->source.active == 0) {
    yor_drop(session);
    return YorStep::kClosed;
  }
  return YorStep::kGoOn;
}

}  // namespace

const ZaricEntityType *const yor_client_entity_type = &kYorClientType;

int yor_client_session_creator(ZaricSession *session) noexcept {
  ZaricEnv *env = session != nullptr ? zaric_session_get_env(session) : nullptr;
  if (env == nullptr) {
    HERROR_DEBUG(0, "yor_client_session_creator failed to get env");
    return -1;
  }
  BufferSizes sizes = SizesFromConfig(env);
  auto *state = static_cast<YorClientState *>(calloc(1, sizeof(YorClientState)));
  if (state == nullptr) {
    HERROR_DEBUG(0, "yor_client_session_creator: Unable to allocate mem for yor-client session");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  // The deletor frees whatever of it was made.
  session->etype_state = state;
  state->input_end = YOR_END_UNKNOWN;
  state->window = sizes.window;
  state->space_threshold = sizes.space_threshold;
  for (YorFlow *flow : {&state->dest, &state->server, &state->source}) {
    flow->intervals =
        static_cast<YorInterval *>(calloc(YOR_INTERVALS_STEP, sizeof(YorInterval)));
    if (flow->intervals == nullptr) {
      HERROR_DEBUG(0, "yor_client_session_creator: unable to allocate flow intervals");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
    flow->capacity = YOR_INTERVALS_STEP;
  }
  if (!InitRing(&state->input, sizes.input) || !InitRing(&state->dest_ring, sizes.dest) ||
      !InitRing(&state->source_ring, sizes.source)) {
    HERROR_DEBUG(0, "yor_client_session_creator: unable to allocate cyclic buffers");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  return 0;
}

void yor_client_session_deletor(ZaricSession *session) noexcept {
  YorClientState *state = zaric::yor_client_state(session);
  if (state == nullptr) {
    return;
  }
  zaric::yor_deschedule_flows(session);
  for (YorRing *ring : {&state->input, &state->dest_ring, &state->source_ring}) {
    GiveBackBuffer(ring->data, ring->size);
  }
  for (YorFlow *flow : {&state->dest, &state->server, &state->source}) {
    free(flow->intervals);
  }
  free(state);
  session->etype_state = nullptr;
}

int yor_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  YorClientState *state = zaric::yor_client_state(session);
  if (state == nullptr || dg == nullptr) {
    return -1;
  }
  int type = zaric::dg_type(dg);
  int result = 0;
  YorStep step = YorStep::kGoOn;
  switch (type) {
    case YOR_DG_DATA:
    case YOR_DG_SOURCE_DATA: {
      int flow = type == YOR_DG_DATA ? YOR_FLOW_DEST : YOR_FLOW_SOURCE;
      step = zaric::yor_add_interval(session, flow, YOR_IV_DATA, dg->used, dg->data, false);
      break;
    }
    case YOR_DG_EOF: {
      int32_t flow = YOR_FLOW_DEST;
      if (dg->used > 0 && dg_scanf(dg, "d", &flow) != 0) {
        return -1;
      }
      if (flow == YOR_FLOW_DEST) {
        state->eof_received_dest = 1;
      } else if (flow == YOR_FLOW_SOURCE) {
        state->eof_received_source = 1;
      } else {
        HERROR_DEBUG(0, "yor_client_demultiplex_datagram: end of stream on flow %d",
                     static_cast<int>(flow));
        return -1;
      }
      step = zaric::yor_add_interval(session, flow, YOR_IV_DATA, 0, nullptr, true);
      break;
    }
    case YOR_DG_BUFFER_STATUS: {
      int32_t flags = 0;
      int32_t length = 0;
      if (dg_scanf(dg, "dd", &flags, &length) != 0) {
        return -1;
      }
      int flow = (flags & YOR_STATUS_FLOW2) != 0 ? YOR_FLOW_SERVER : YOR_FLOW_DEST;
      int kind = (flags & YOR_STATUS_SKIP) != 0 ? YOR_IV_SKIP : YOR_IV_PASS;
      step = zaric::yor_add_interval(session, flow, kind, length, nullptr, false);
      break;
    }
    case YOR_DG_REPLY:
      step = HandleReply(session, state, dg, &result);
      break;
    case YOR_DG_DROP:
      zaric_end_session(session);
      return 0;
    default:
      HERROR_DEBUG(0, "yor_client_demultiplex_datagram: Unknown yor-client dgtype %d", type);
      return -2;
  }
  if (step != YorStep::kGoOn || result != 0) {
    return result;
  }
  if (state->reply_received != 0 &&
      ((state->eof_received_dest != 0 &&
        (state->eof_received_source != 0 || state->source.active == 0)) ||
       (state->eof_received_source != 0 && state->dest.active == 0))) {
    HERROR_DEBUG(0, "yor_client_demultiplex_datagram: Recieved EOF & reply on %s", session->name);
    zaric_session_does_not_need_peer(session);
  }
  return 0;
}

void yor_client_signal_hook(ZaricSession *session, int signal, void *data) noexcept {
  if (session == nullptr) {
    return;
  }
  int mapped = signal;
  switch (signal) {
    case ZARIC_SIGNAL_CONNECTED:
      mapped = YOR_SIGNAL_CONNECTED;
      break;
    case ZARIC_SIGNAL_QUEUE_EMPTY:
      mapped = YOR_SIGNAL_CAN_SEND;
      break;
    case ZARIC_SIGNAL_CONNECT_FAILED:
      mapped = YOR_SIGNAL_CONNECT_FAILED;
      break;
    default:
      break;
  }
  HERROR_DEBUG(0, "client event handler: %s event=%d, mapped event=%d, data=%" PRIxPTR,
               session->name, signal, mapped, zaric::ptr_value(data));
  ZaricSignalFunc handler = SignalsHandler(session);
  if (handler != nullptr) {
    zaric::CommHold hold(session->comm);
    handler(session, mapped, data);
    if (hold.gone()) {
      return;
    }
  }
  if (signal != ZARIC_SIGNAL_QUEUE_EMPTY || Closed(session)) {
    return;
  }
  YorClientState *state = zaric::yor_client_state(session);
  if (state == nullptr) {
    return;
  }
  if (state->report_pending != 0) {
    zaric::yor_flow_report(session, state);
  }
  if (zaric::yor_flows_have_intervals(state)) {
    zaric::yor_schedule_flows(session);
  }
}

int yor_push_data(ZaricSession *session, const void *data, int size) noexcept {
  YorClientState *state = zaric::yor_client_state(session);
  if (state == nullptr) {
    HERROR_DEBUG(0, "yor_push_data: session has no client state");
    return -1;
  }
  // The end comes first: a 0-byte input still has its end pushed.
  if (data == nullptr) {
    if (state->input_end != YOR_END_UNKNOWN) {
      HERROR_DEBUG(0, "yor_push_data: end of input already pushed");
      return -1;
    }
    state->input_end = state->input.first + state->input.held;
  } else {
    if (size <= 0) {
      return 0;
    }
    if (state->input_end != YOR_END_UNKNOWN) {
      HERROR_DEBUG(0, "yor_push_data: %d bytes after the end of input", size);
      return -1;
    }
    // Offsets from 0x40000000 on mean "unlimited" and "end not known": an
    // input that reached them would be cut without a word.
    if (static_cast<uint64_t>(state->input.first) + state->input.held + static_cast<uint64_t>(size) >=
        YOR_UNLIMITED) {
      HERROR_DEBUG(0, "yor_push_data: %d bytes would take the input to offset 0x40000000", size);
      return -1;
    }
    if (!zaric::yor_ring_push(&state->input, data, static_cast<uint32_t>(size))) {
      HERROR_DEBUG(0, "yor_push_data: buffer is too full cannot add %d bytes.", size);
      return -1;
    }
  }
  if (zaric::yor_flows_have_intervals(state)) {
    zaric::yor_schedule_flows(session);
  }
  return 0;
}

int yor_drop(ZaricSession *session) noexcept {
  if (session == nullptr) {
    return -1;
  }
  int sent = zaric_send_control_dg(session, YOR_DG_DROP, nullptr, 0, ZARIC_SEND_NORMAL);
  if (!Closed(session)) {
    zaric_end_session(session);
  }
  return sent == 0 ? 0 : -1;
}

void zaric_session_does_not_need_peer(ZaricSession *session) noexcept {
  if (session == nullptr || (session->flags & ZARIC_SESS_NO_PEER) != 0) {
    return;
  }
  // Through the SDK, which keeps the comm's count of the sessions that need it.
  zaric_session_set_flags(session, ZARIC_SESS_NO_PEER);
  HERROR_DEBUG(0, "%s: Does not need peer", session->name);
}
