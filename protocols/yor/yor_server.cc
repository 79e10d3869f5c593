// The server side of the content-inspection protocol: its entity type, the
// demultiplexer of the client's datagrams, the client's window state and the
// window check that tells the application when the client has room again.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kDataHandlerSlot = 0;
constexpr int kRequestHandlerSlot = 1;
constexpr int kEmptyCommHandlerSlot = 2;
constexpr int kChunkHandlerSlot = 3;

constexpr int kAttrs[] = {YOR_SERVER_DATA_HANDLER, YOR_REQUEST_HANDLER, YOR_EMPTY_COMM_HANDLER,
                          YOR_CHUNK_HANDLER, -1};

const ZaricEntityType kYorServerType = {
    0x03,
    "yor",
    yor_server_demultiplex_datagram,
    yor_server_session_creator,
    yor_server_session_deletor,
    yor_server_signal_hook,
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

YorServerState *StateOf(ZaricSession *session) {
  return session != nullptr ? static_cast<YorServerState *>(session->etype_state) : nullptr;
}

int ClampToInt(int64_t value) {
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

// A buffer size is a word the client chose; one above INT_MAX would read as
// negative in the int fields, so it counts as INT_MAX.
int32_t SizeFromWire(uint32_t word) {
  return word > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(word);
}

// A quarter of the buffer, rounded up.
int QuarterThreshold(int32_t size) {
  return ClampToInt((static_cast<int64_t>(size) - 1) / 4 + 1);
}

// Sent counters and consumed offsets are 32-bit stream words, which wrap
// once a stream passes 4 GiB: what is outstanding is their distance, as the
// client counts its own offsets, not their difference as plain numbers.
int Space(uint32_t consumed, int32_t size, uint32_t sent) {
  int64_t outstanding = static_cast<int32_t>(sent - consumed);
  return ClampToInt(static_cast<int64_t>(size) - outstanding);
}

bool IsTrue(zaric_info *request, const char *key) {
  const char *value = zaric_info_get(request, key, nullptr);
  return value != nullptr && strcmp(value, "true") == 0;
}

// RunWindowCheck calls the empty-comm handler (when |flags| has the
// destination bit) and then the chunk handler, once the client has room in
// either direction. A handler that fails ends the session. Nothing of the
// session is touched once a handler destroyed its comm.
void RunWindowCheck(ZaricSession *session, int flags) {
  YorServerState *state = StateOf(session);
  if (state == nullptr || state->request_received == 0) {
    return;
  }
  if (Space(state->dest_consumed, state->dest_size, state->dest_sent) < state->dest_threshold &&
      Space(state->source_consumed, state->source_size, state->source_sent) <
          state->source_threshold) {
    return;
  }
  auto empty_comm =
      reinterpret_cast<YorEmptyCommHandler>(zaric::session_hook(session, kEmptyCommHandlerSlot));
  auto chunk = reinterpret_cast<YorChunkHandler>(zaric::session_hook(session, kChunkHandlerSlot));
  int rc = 0;
  {
    zaric::CommHold hold(session->comm);
    if ((flags & YOR_REPORT_DEST) != 0 && empty_comm != nullptr) {
      rc = empty_comm(session);
      if (hold.gone()) {
        return;
      }
    }
    if (rc == 0 && chunk != nullptr) {
      rc = chunk(session, flags);
      if (hold.gone()) {
        return;
      }
    }
  }
  if (rc == 0) {
    return;
  }
  if (rc == 1 || rc == -1) {
    HERROR_DEBUG(0, "entity demultiplexer rc=%d, ending session", rc);
  } else {
    HERROR_DEBUG(0, "bad return value from entity empty_comm_or_chunk :%d", rc);
  }
  zaric_end_session(session);
}

int HandleRequest(ZaricSession *session, YorServerState *state, ZaricDatagram *dg) {
  zaric_info *request = zaric_info_init();
  if (request == nullptr) {
    HERROR_DEBUG(0, "yor_server_demultiplex_datagram: no memory for the request of %s",
                 session->name);
    return -1;
  }
  uint32_t window = 0;
  uint32_t dest_size = 0;
  if (dg_scanf(dg, "idd", request, &window, &dest_size) != 0) {
    HERROR_DEBUG(0, "yor_server_demultiplex_datagram: unable to read the request of %s",
                 session->name);
    zaric_info_destroy(request);
    return -1;
  }
  // A request of three words announces no source buffer: nothing may then
  // be sent toward the source.
  uint32_t source_size = 0;
  if (dg_scanf(dg, "+d", &source_size) != 0) {
    HERROR_DEBUG(0, "yor_server_demultiplex_datagram: request of %s without source buffer size",
                 session->name);
    source_size = 0;
  }
  state->request_received = 1;
  state->window = SizeFromWire(window);
  state->dest_size = SizeFromWire(dest_size);
  state->source_size = SizeFromWire(source_size);
  state->dest_threshold = QuarterThreshold(state->dest_size);
  state->source_threshold = QuarterThreshold(state->source_size);
  state->allow_send_to_source = IsTrue(request, "allow_send_to_source") ? 1 : 0;
  state->allow_dual_direction = IsTrue(request, "allow_dual_direction_flow") ? 1 : 0;
  auto handler =
      reinterpret_cast<YorRequestHandler>(zaric::session_hook(session, kRequestHandlerSlot));
  int rc = 0;
  if (handler != nullptr) {
    zaric::CommHold hold(session->comm);
    rc = handler(session, request);
  }
  zaric_info_destroy(request);
  return rc;
}

int CallDataHandler(ZaricSession *session, const char *data, int length) {
  auto handler =
      reinterpret_cast<YorServerDataHandler>(zaric::session_hook(session, kDataHandlerSlot));
  if (handler == nullptr) {
    return 0;
  }
  zaric::CommHold hold(session->comm);
  return handler(session, data, length);
}

}  // namespace

const ZaricEntityType *const yor_server_entity_type = &kYorServerType;

int yor_server_session_creator(ZaricSession *session) noexcept {
  if (session == nullptr) {
    return -1;
  }
  auto *state = static_cast<YorServerState *>(calloc(1, sizeof(YorServerState)));
  if (state == nullptr) {
    HERROR_DEBUG(0, "Unable to allocate mem for yor-client session");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  session->etype_state = state;
  return 0;
}

void yor_server_session_deletor(ZaricSession *session) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr) {
    return;
  }
  free(state);
  session->etype_state = nullptr;
}

int yor_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr || dg == nullptr) {
    HERROR_DEBUG(0, "yor_server_demultiplex_datagram: session (%" PRIxPTR ") without state",
                 zaric::ptr_value(session));
    return -1;
  }
  int type = zaric::dg_type(dg);
  switch (type) {
    case YOR_DG_REQUEST:
      return HandleRequest(session, state, dg);
    case YOR_DG_DATA:
      // Only the end of stream reaches the handler without bytes: an empty
      // data datagram must not read as the client's end.
      if (dg->used <= 0) {
        return 0;
      }
      return CallDataHandler(session, reinterpret_cast<const char *>(dg->data), dg->used);
    case YOR_DG_DROP:
      HERROR_DEBUG(0, "got drop from client to session-id=%d eof=%d reply=%d",
                   static_cast<int>(session->id), state->eof_received, state->reply_sent);
      return 1;
    case YOR_DG_EOF:
      state->eof_received = 1;
      return CallDataHandler(session, nullptr, 0);
    case YOR_DG_FLOW_CONTROL: {
      uint32_t dest_consumed = 0;
      if (dg_scanf(dg, "d", &dest_consumed) != 0) {
        HERROR_DEBUG(0, "yor_server_demultiplex_datagram: unable to read the report of %s",
                     session->name);
        return -1;
      }
      state->dest_consumed = dest_consumed;
      uint32_t source_consumed = 0;
      uint32_t flags = 0;
      if (dg_scanf(dg, "+dd", &source_consumed, &flags) == 0) {
        state->source_consumed = source_consumed;
      } else {
        flags = YOR_REPORT_DEST;
      }
      RunWindowCheck(session, static_cast<int>(flags));
      return 0;
    }
    default:
      HERROR_DEBUG(0, "Unknown yor-server dgtype %d", type);
      return -2;
  }
}

void yor_server_signal_hook(ZaricSession *session, int signal, void *data) noexcept {
  HERROR_DEBUG(0, "server event handler: %s event=%d, data=%" PRIxPTR,
               session != nullptr ? session->name : "(null)", signal, zaric::ptr_value(data));
  if (session != nullptr && signal == ZARIC_SIGNAL_QUEUE_EMPTY) {
    RunWindowCheck(session, YOR_REPORT_DEST | YOR_REPORT_SOURCE);
  }
}

int yor_server_dest_space(ZaricSession *session, int *out_size) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr) {
    return 0;
  }
  if (out_size != nullptr) {
    *out_size = state->dest_size;
  }
  return Space(state->dest_consumed, state->dest_size, state->dest_sent);
}

int yor_server_source_space(ZaricSession *session, int *out_size) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr) {
    return 0;
  }
  if (out_size != nullptr) {
    *out_size = state->source_size;
  }
  return Space(state->source_consumed, state->source_size, state->source_sent);
}

int yor_server_set_dest_threshold(ZaricSession *session, int value) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr) {
    return 0;
  }
  if (value > 0) {
    state->dest_threshold = value < state->dest_size ? value : state->dest_size;
  }
  return state->dest_threshold;
}

int yor_server_set_source_threshold(ZaricSession *session, int value) noexcept {
  YorServerState *state = StateOf(session);
  if (state == nullptr) {
    return 0;
  }
  if (value > 0) {
    state->source_threshold = value < state->source_size ? value : state->source_size;
  }
  return state->source_threshold;
}
