// The client session's stream machinery: the cyclic buffers, the interval
// lists of flows 1, 2 and 4, their processing, delivery to the application,
// the input sent to the server and the flow-control reports.
//
// Bytes move once: a server chunk is copied into its ring when it arrives
// and delivered from there; input is delivered, or sent to the server, from
// the input ring (the datagram points into the ring; the comm copies it
// into the connection's output). Nothing is allocated per chunk.
//
// Every application handler runs under a CommHold of the session's comm.
// A handler may end the session (nothing more is delivered) or destroy the
// comm (nothing of the session is touched again): each step says which
// through YorStep, and every caller stops on anything but kGoOn.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "protocols/client/zaric_client.h"
#include "protocols/yor/yor_client_internal.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"

namespace {

using zaric::YorStep;

constexpr int kDestDataSlot = 0;
constexpr int kSourceDataSlot = 2;

bool Closed(const ZaricSession *session) {
  return (session->flags & ZARIC_SESS_CLOSED) != 0;
}

// Saturating addition of a non-negative length to a stream offset: nothing
// passes YOR_UNLIMITED.
uint32_t AddOffset(uint32_t offset, int64_t length) {
  int64_t sum = static_cast<int64_t>(offset) + length;
  return sum >= static_cast<int64_t>(YOR_UNLIMITED) ? YOR_UNLIMITED : static_cast<uint32_t>(sum);
}

YorFlow *FlowOf(YorClientState *state, int flow_no) {
  switch (flow_no) {
    case YOR_FLOW_DEST:
      return &state->dest;
    case YOR_FLOW_SERVER:
      return &state->server;
    case YOR_FLOW_SOURCE:
      return &state->source;
    default:
      return nullptr;
  }
}

// The ring of a flow's data intervals: the source ring for flow 4, the
// destination ring otherwise.
YorRing *RingOf(YorClientState *state, int flow_no) {
  return flow_no == YOR_FLOW_SOURCE ? &state->source_ring : &state->dest_ring;
}

// After a handler returned |result|: a non-zero result ends the session.
YorStep AfterHandler(ZaricSession *session, int result) {
  if (result != 0 && !Closed(session)) {
    zaric_end_session(session);
  }
  return Closed(session) ? YorStep::kClosed : YorStep::kGoOn;
}

// Deliver hands |length| bytes at |data|, or the end of stream (NULL, -1),
// to the data handler of |flow_no|; without a handler they are consumed.
YorStep Deliver(ZaricSession *session, int flow_no, const uint8_t *data, int length) {
  auto handler = reinterpret_cast<YorDataHandler>(
      zaric::session_hook(session, flow_no == YOR_FLOW_SOURCE ? kSourceDataSlot : kDestDataSlot));
  if (handler == nullptr) {
    return YorStep::kGoOn;
  }
  int result = 0;
  {
    zaric::CommHold hold(session->comm);
    result = handler(session, reinterpret_cast<const char *>(data), length);
    if (hold.gone()) {
      return YorStep::kGone;
    }
  }
  return AfterHandler(session, result);
}

// DeliverEof ends flow |flow_no| (1 or 4) at the application. Once both
// flows that carry anything have ended and the reply is in, the session is
// over: it is dropped.
YorStep DeliverEof(ZaricSession *session, YorClientState *state, int flow_no) {
  YorStep step = Deliver(session, flow_no, nullptr, -1);
  if (step != YorStep::kGoOn) {
    return step;
  }
  YorFlow *flow = FlowOf(state, flow_no);
  YorFlow *other = flow_no == YOR_FLOW_SOURCE ? &state->dest : &state->source;
  if (flow_no == YOR_FLOW_SOURCE) {
    state->eof_delivered_source = 1;
  } else {
    state->eof_delivered_dest = 1;
  }
  if (state->reply_received == 0 || other->active != 0) {
    flow->active = 0;
    return YorStep::kGoOn;
  }
  yor_drop(session);
  return YorStep::kClosed;
}

// SendEof sends the end of the input on flow 2, once. True when it went out
// (now or before).
bool SendEof(ZaricSession *session, YorClientState *state) {
  if (state->eof_sent != 0) {
    HERROR_DEBUG(0, "We already sent EOF for %s", session->name);
    return true;
  }
  uint8_t buffer[YOR_SMALL_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, YOR_DG_EOF, buffer, sizeof(buffer));
  if (dg_printf(&dg, "d", static_cast<int32_t>(YOR_FLOW_SERVER)) != 0 ||
      zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "Unable to send EOF datagram for %s", session->name);
    return false;
  }
  state->eof_sent = 1;
  return true;
}

// SendToServer sends |length| bytes at |data| (in the input ring) as one
// data datagram, without copying them here; NULL or a negative length sends
// the end of stream instead. True when sent.
bool SendToServer(ZaricSession *session, YorClientState *state, const uint8_t *data, int length) {
  if (data == nullptr || length < 0) {
    return SendEof(session, state);
  }
  length = std::min(length, static_cast<int>(YOR_MAX_DATA_DG));
  HERROR_DEBUG(0, "sending to server %s %d bytes", session->name, length);
  ZaricDatagram dg;
  dg_set_header(&dg, session, YOR_DG_DATA, const_cast<uint8_t *>(data), length);
  return zaric_send_datagram(session, &dg) == 0;
}

// What processing one flow yields: how far the flow got (a stream offset,
// YOR_UNLIMITED for a flow that is done, -1 on an inconsistency), unless the
// session was closed or lost on the way.
struct FlowResult {
  YorStep step;
  int64_t position;
};

FlowResult ProcessFlow(ZaricSession *session, YorClientState *state, int flow_no) {
  YorFlow *flow = FlowOf(state, flow_no);
  if (flow->done != 0) {
    return {YorStep::kGoOn, YOR_UNLIMITED};
  }
  YorRing *ring = RingOf(state, flow_no);
  bool exhausted = false;
  int64_t result = -2;  // not decided inside the walk
  int i = 0;
  while (i < flow->count) {
    YorInterval *iv = &flow->intervals[i];
    if (iv->kind != YOR_IV_DATA && iv->length <= 0) {
      ++i;
      continue;
    }
    if (iv->kind == YOR_IV_SKIP) {
      flow->position = AddOffset(flow->position, iv->length);
      ++i;
      continue;
    }
    if (iv->kind == YOR_IV_DATA && iv->length == 0) {
      // The server's end of stream: nothing of this flow follows it.
      flow->done = 1;
      flow->count = 0;
      YorStep step = DeliverEof(session, state, flow_no);
      return {step, YOR_UNLIMITED};
    }
    if (iv->kind == YOR_IV_DATA) {
      const uint8_t *chunk = nullptr;
      int n = zaric::yor_intersect_interval_with_cyclic(iv, ring, &chunk);
      if (n < 0) {
        HERROR_DEBUG(0, "send chunk_to_dest: intersect_interval_with_cyclic=%d", n);
        result = -1;
        break;
      }
      if (n == 0) {
        break;
      }
      n = std::min(n, static_cast<int>(YOR_DEST_CHUNK));
      YorStep step = Deliver(session, flow_no, chunk, n);
      if (step == YorStep::kGone) {
        return {step, -1};
      }
      zaric::yor_ring_drop(ring, static_cast<uint32_t>(n));
      if (n < iv->length) {
        iv->start += static_cast<uint32_t>(n);
        iv->length -= n;
      } else {
        ++i;
      }
      if (step == YorStep::kClosed) {
        return {step, -1};
      }
      continue;
    }
    // A pass interval.
    if (flow->position >= state->input_end) {
      exhausted = true;
      if (flow_no == YOR_FLOW_SERVER) {
        // The grant reaches past the input: the end of stream is due. The
        // interval stays until that end went out, so that a refused send
        // is tried again when the output drains.
        break;
      }
      ++i;
      continue;
    }
    const uint8_t *chunk = nullptr;
    int n = zaric::yor_intersect_interval_with_cyclic(iv, &state->input, &chunk);
    if (n < 0) {
      HERROR_DEBUG(0, "send chunk_to_dest: intersect_interval_with_cyclic < 0 (%d)", n);
      result = -1;
      break;
    }
    if (n == 0) {
      break;
    }
    YorStep step = YorStep::kGoOn;
    if (flow_no == YOR_FLOW_SERVER) {
      n = std::min(n, static_cast<int>(YOR_SERVER_CHUNK));
      if (!SendToServer(session, state, chunk, n)) {
        HERROR_DEBUG(0, "unable to send chunk_to_server (try later)");
        break;
      }
    } else {
      n = std::min(n, static_cast<int>(YOR_DEST_CHUNK));
      step = Deliver(session, flow_no, chunk, n);
      if (step == YorStep::kGone) {
        return {step, -1};
      }
    }
    flow->position = AddOffset(flow->position, n);
    if (n < iv->length) {
      iv->start += static_cast<uint32_t>(n);
      if (static_cast<uint32_t>(iv->length) != YOR_UNLIMITED) {
        iv->length -= n;
      }
    } else {
      ++i;
    }
    if (step == YorStep::kClosed) {
      return {step, -1};
    }
  }
  // Consumed intervals leave the front of the array.
  if (i > 0) {
    std::memmove(flow->intervals, flow->intervals + i,
                 sizeof(YorInterval) * static_cast<size_t>(flow->count - i));
    flow->count -= i;
  }
  if (result == -1) {
    return {YorStep::kGoOn, -1};
  }
  if (flow_no == YOR_FLOW_SERVER && state->input_end != YOR_END_UNKNOWN &&
      (exhausted || flow->position > state->input_end)) {
    if (SendEof(session, state)) {
      flow->done = 1;
      flow->count = 0;
      return {YorStep::kGoOn, YOR_UNLIMITED};
    }
    HERROR_DEBUG(0, "unable to send EOF, will retry");
  }
  return {YorStep::kGoOn, flow->position};
}

// ReleaseInput drops the input bytes before |offset|, which both flows 1
// and 2 have passed.
void ReleaseInput(YorRing *input, int64_t offset) {
  int64_t behind = offset - static_cast<int64_t>(input->first);
  if (behind <= 0) {
    return;
  }
  if (behind >= static_cast<int64_t>(input->held)) {
    // All of it; the bytes up to |offset| that are still to come are
    // dropped once they are pushed and passed.
    zaric::yor_ring_drop(input, input->held);
    return;
  }
  zaric::yor_ring_drop(input, static_cast<uint32_t>(behind));
}

YorStep SignalBufferSpace(ZaricSession *session, YorClientState *state) {
  if (state->input_end != YOR_END_UNKNOWN) {
    return YorStep::kGoOn;
  }
  int64_t room = static_cast<int64_t>(state->input.size) - state->input.held;
  if (static_cast<int64_t>(state->input.held) >=
      static_cast<int64_t>(state->input.size) - state->space_threshold) {
    return YorStep::kGoOn;
  }
  ZaricSignalFunc handler = session->comm != nullptr && session->comm->local != nullptr
                                ? session->comm->local->signals_handler
                                : nullptr;
  if (handler == nullptr) {
    return YorStep::kGoOn;
  }
  {
    zaric::CommHold hold(session->comm);
    handler(session, YOR_SIGNAL_BUFFER_SPACE,
            reinterpret_cast<void *>(static_cast<intptr_t>(room)));
    if (hold.gone()) {
      return YorStep::kGone;
    }
  }
  return Closed(session) ? YorStep::kClosed : YorStep::kGoOn;
}

bool FlowHasIntervals(const YorFlow &flow) {
  return flow.count > 0;
}

// ServerEndOwed: a skip took flow 2 past the pushed end, and the end of
// stream that this calls for has not gone out yet (its send was refused).
bool ServerEndOwed(const YorClientState &state) {
  return state.server.done == 0 && state.eof_sent == 0 && state.input_end != YOR_END_UNKNOWN &&
         state.server.position > state.input_end;
}

void ProcessTimer(void *arg) {
  auto *session = static_cast<ZaricSession *>(arg);
  zaric::CommHold hold(session->comm);
  zaric::yor_process_flows_step(session);
}

}  // namespace

namespace zaric {

YorClientState *yor_client_state(ZaricSession *session) noexcept {
  return session != nullptr ? static_cast<YorClientState *>(session->etype_state) : nullptr;
}

bool yor_ring_push(YorRing *ring, const void *data, uint32_t len) noexcept {
  if (len > ring->size - ring->held) {
    return false;
  }
  if (len == 0) {
    return true;
  }
  uint32_t tail = static_cast<uint32_t>((static_cast<uint64_t>(ring->read) + ring->held) % ring->size);
  uint32_t first_part = std::min(len, ring->size - tail);
  std::memcpy(ring->data + tail, data, first_part);
  if (first_part < len) {
    std::memcpy(ring->data, static_cast<const uint8_t *>(data) + first_part, len - first_part);
  }
  ring->held += len;
  return true;
}

void yor_ring_drop(YorRing *ring, uint32_t len) noexcept {
  len = std::min(len, ring->held);
  if (len == 0) {
    return;
  }
  ring->read = static_cast<uint32_t>((static_cast<uint64_t>(ring->read) + len) % ring->size);
  ring->held -= len;
  ring->first += len;
  if (ring->held == 0) {
    // An empty ring starts over at its front, so the next chunks stay in
    // one piece for as long as they can.
    ring->read = 0;
  }
}

int yor_intersect_interval_with_cyclic(const YorInterval *iv, const YorRing *ring,
                                       const uint8_t **out) noexcept {
  // Offsets are compared by their distance, so that a ring's stream may run
  // past 4 GiB.
  int32_t ahead = static_cast<int32_t>(iv->start - ring->first);
  if (ahead < 0) {
    return -1;
  }
  uint32_t offset = static_cast<uint32_t>(ahead);
  if (offset >= ring->held) {
    return 0;
  }
  uint32_t index = static_cast<uint32_t>((static_cast<uint64_t>(ring->read) + offset) % ring->size);
  int64_t n = std::min<int64_t>(ring->held - offset, ring->size - index);
  if (iv->length >= 0) {
    n = std::min<int64_t>(n, iv->length);
  }
  *out = ring->data + index;
  return static_cast<int>(n);
}

YorStep yor_add_interval(ZaricSession *session, int flow_no, int kind, int32_t length,
                         const uint8_t *data, bool eof) noexcept {
  YorClientState *state = yor_client_state(session);
  YorFlow *flow = state != nullptr ? FlowOf(state, flow_no) : nullptr;
  if (flow == nullptr) {
    return YorStep::kGoOn;
  }
  if (flow->done != 0) {
    HERROR_DEBUG(0, "add_interval_to_flow was called after eof");
    return YorStep::kGoOn;
  }
  if (kind != YOR_IV_DATA && flow->granted == YOR_UNLIMITED) {
    return YorStep::kGoOn;
  }
  if (kind != YOR_IV_SKIP) {
    flow->active = 1;
  }
  if (eof) {
    length = 0;
  } else if (length <= 0) {
    return YorStep::kGoOn;
  }
  if (flow->count == flow->capacity) {
    if (flow->capacity >= YOR_INTERVALS_MAX) {
      HERROR_DEBUG(0, "add_interval_to_flow: Too many intervals in session %s (%d)...KILLING IT",
                   session->name, flow->count);
      zaric_end_session(session);
      return YorStep::kClosed;
    }
    int capacity = flow->capacity + YOR_INTERVALS_STEP;
    HERROR_DEBUG(0, "add_interval_to_flow: Reallocating flow intervals to %d", capacity);
    auto *grown = static_cast<YorInterval *>(
        realloc(flow->intervals, sizeof(YorInterval) * static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      HERROR_DEBUG(0, "add_interval_to_flow: Failed to reallocate flow intervals");
      zaric_end_session(session);
      return YorStep::kClosed;
    }
    flow->intervals = grown;
    flow->capacity = capacity;
  }
  YorInterval iv = {0, length, kind};
  if (kind == YOR_IV_DATA) {
    YorRing *ring = RingOf(state, flow_no);
    iv.start = ring->first + ring->held;
    if (!eof && !yor_ring_push(ring, data, static_cast<uint32_t>(length))) {
      HERROR_DEBUG(0, "Unable to add chunk to cyclic buffer(len=%d) %s ", length, session->name);
      yor_drop(session);
      return YorStep::kClosed;
    }
  } else {
    iv.start = flow->granted;
    flow->granted = AddOffset(flow->granted, length);
  }
  int at = flow->count++;
  flow->intervals[at] = iv;
  if (kind == YOR_IV_SKIP) {
    // A skip applies to the input where the server's grants stand, ahead
    // of the server's own chunks queued before it.
    while (at > 0 && flow->intervals[at - 1].kind == YOR_IV_DATA) {
      std::swap(flow->intervals[at - 1], flow->intervals[at]);
      --at;
    }
  }
  return yor_process_flows_step(session);
}

YorStep yor_process_flows_step(ZaricSession *session) noexcept {
  YorClientState *state = yor_client_state(session);
  if (state == nullptr) {
    return YorStep::kGoOn;
  }
  if (Closed(session)) {
    return YorStep::kClosed;
  }
  FlowResult dest = ProcessFlow(session, state, YOR_FLOW_DEST);
  if (dest.step != YorStep::kGoOn) {
    return dest.step;
  }
  FlowResult server = ProcessFlow(session, state, YOR_FLOW_SERVER);
  if (server.step != YorStep::kGoOn) {
    return server.step;
  }
  if (state->source.active != 0) {
    FlowResult source = ProcessFlow(session, state, YOR_FLOW_SOURCE);
    if (source.step != YorStep::kGoOn) {
      return source.step;
    }
  }
  if (dest.position >= 0 && server.position >= 0) {
    ReleaseInput(&state->input, std::min(dest.position, server.position));
  }
  YorStep step = SignalBufferSpace(session, state);
  if (step != YorStep::kGoOn) {
    return step;
  }
  yor_flow_report(session, state);
  return YorStep::kGoOn;
}

void yor_process_flows(ZaricSession *session) noexcept {
  yor_process_flows_step(session);
}

void yor_flow_report(ZaricSession *session, YorClientState *state) noexcept {
  state->report_pending = 0;
  uint32_t dest_consumed = state->dest_ring.first;
  uint32_t source_consumed = state->source_ring.first;
  if (dest_consumed == state->reported_dest && source_consumed == state->reported_source) {
    return;
  }
  int flags = 0;
  if (state->dest.active != 0 &&
      (state->dest_ring.held == 0 ||
       dest_consumed - state->reported_dest >= state->dest_ring.size / 4)) {
    flags |= YOR_REPORT_DEST;
  }
  if (state->source.active != 0 &&
      (state->source_ring.held == 0 ||
       source_consumed - state->reported_source >= state->source_ring.size / 4)) {
    flags |= YOR_REPORT_SOURCE;
  }
  if (flags == 0) {
    return;
  }
  uint8_t buffer[YOR_SMALL_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, YOR_DG_FLOW_CONTROL, buffer, sizeof(buffer));
  if (dg_printf(&dg, "ddd", dest_consumed, source_consumed, static_cast<int32_t>(flags)) != 0 ||
      zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "inform server later...");
    state->report_pending = 1;
    return;
  }
  state->reported_dest = dest_consumed;
  state->reported_source = source_consumed;
}

bool yor_flows_have_intervals(const YorClientState *state) noexcept {
  return FlowHasIntervals(state->dest) || FlowHasIntervals(state->server) ||
         FlowHasIntervals(state->source) || ServerEndOwed(*state);
}

void yor_schedule_flows(ZaricSession *session) noexcept {
  zaric_schedule(zaric_session_get_env(session), 0, ProcessTimer, session);
}

void yor_deschedule_flows(ZaricSession *session) noexcept {
  zaric_deschedule(zaric_session_get_env(session), ProcessTimer, session);
}

}  // namespace zaric
