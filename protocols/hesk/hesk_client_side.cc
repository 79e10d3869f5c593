// The client side of the OID-query protocol: its entity type, pending
// requests with their time-outs and cancels, and the demultiplexer that
// accumulates replies and delivers them to the application.
//
// A pending request's record (HeskZaricRequest) is owned by whoever removes
// its identifier from the session's request table: the time-out (the table
// removes it, hesk_zaric_req_handler frees it), a cancel, the last reply, or
// the session's end. Handlers may cancel requests, end the session or
// destroy its comm, so after every handler call the identifier is looked up
// again, and the record touched only while the table still holds it.
#include <cinttypes>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "protocols/client/zaric_client.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kReplyHandlerSlot = 0;
constexpr int kTableHandlerSlot = 1;

constexpr int kAttrs[] = {HESK_REPLY_HANDLER, HESK_TABLE_REPLY_HANDLER, -1};

const ZaricEntityType kHeskClientType = {
    0x16,
    "hesk",
    hesk_client_demult,
    hesk_client_session_creator,
    hesk_client_session_deletor,
    nullptr,  // signal hook
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    hesk_client_session_end,
    nullptr,  // established hook
    kAttrs,
};

HeskClientState *StateOf(ZaricSession *session) {
  return session != nullptr ? static_cast<HeskClientState *>(session->etype_state) : nullptr;
}

void FreeRecord(HeskZaricRequest *record) {
  if (record != nullptr) {
    hesk_reply_destroy(record->reply);
    free(record);
  }
}

// Pending returns the record the table holds under |id|, or NULL.
HeskZaricRequest *Pending(HeskClientState *state, int id) {
  if (state == nullptr || state->requests == nullptr) {
    return nullptr;
  }
  int status = 0;
  return static_cast<HeskZaricRequest *>(zaric_request_get_opaque(state->requests, id, &status));
}

// Forget removes |id| and frees its record when the table still holds
// |record| under it; otherwise whoever removed it has freed it.
void Forget(HeskClientState *state, int id, HeskZaricRequest *record) {
  if (record != nullptr && Pending(state, id) == record) {
    zaric_request_remove(state->requests, id);
    FreeRecord(record);
  }
}

// CallHandlerWithout calls the handler of a request of |scope| with no reply or
// table; a missing handler counts as 0.
int CallHandlerWithout(ZaricSession *session, int scope, int id, int status) {
  if (scope == HeskScope_Table) {
    auto handler =
        reinterpret_cast<HeskTableReplyHandler>(zaric::session_hook(session, kTableHandlerSlot));
    return handler != nullptr ? handler(session, nullptr, id, status) : 0;
  }
  auto handler =
      reinterpret_cast<HeskReplyHandler>(zaric::session_hook(session, kReplyHandlerSlot));
  return handler != nullptr ? handler(session, nullptr, id, status) : 0;
}

// Settle ends reply step 5: a request whose mark is not the last and whose
// handler kept it stays pending; otherwise it is forgotten. Only called
// while the session is alive.
int Settle(HeskClientState *state, int id, HeskZaricRequest *record, int mark, int result,
           const char *function) {
  if (mark != LastReply_True && result == 0) {
    return 0;
  }
  Forget(state, id, record);
  HERROR_DEBUG(0, "%s: return code - %d", function, result);
  return result;
}

int HandleReply(ZaricSession *session, HeskClientState *state, ZaricDatagram *dg, int id,
                HeskZaricRequest *record) {
  if (record->reply == nullptr && hesk_reply_create(&record->reply) != 0) {
    HERROR_DEBUG(0, "hesk_client_handle_reply: session (%" PRIxPTR ") - Fail to create HeskReply",
                 zaric::ptr_value(session));
    Forget(state, id, record);
    return -1;
  }
  if (hesk_reply_deserialize(dg, record->reply) != 0) {
    Forget(state, id, record);
    return -1;
  }
  int mark = record->reply->last_reply;
  if (mark == LastReply_Missing) {
    HERROR_DEBUG(0,
                 "hesk_client_handle_reply: session (%" PRIxPTR ") - Fail to get last reply marker",
                 zaric::ptr_value(session));
    Forget(state, id, record);
    return -1;
  }
  int result = 0;
  if (mark == LastReply_True || mark == LastReply_DeliverNow || record->reply_mode == 1) {
    // The delivered reply leaves the record first: a handler that cancels
    // the request frees the record, never the reply it is reading.
    HeskReply *reply = record->reply;
    record->reply = nullptr;
    auto handler =
        reinterpret_cast<HeskReplyHandler>(zaric::session_hook(session, kReplyHandlerSlot));
    if (handler != nullptr) {
      zaric::CommHold hold(session->comm);
      result = handler(session, reply, id, ReplyStatus_Reply);
      if (hold.gone()) {
        hesk_reply_destroy(reply);
        return result;
      }
    }
    hesk_reply_destroy(reply);
  }
  return Settle(state, id, record, mark, result, "hesk_client_handle_reply");
}

int HandleTable(ZaricSession *session, HeskClientState *state, ZaricDatagram *dg, int id,
                HeskZaricRequest *record) {
  HeskTableModify *table = nullptr;
  if (hesk_table_deserialize(dg, &table) != 0) {
    Forget(state, id, record);
    return -1;
  }
  int mark = table->last_reply;
  if (mark == LastReply_Missing) {
    HERROR_DEBUG(
        0, "hesk_client_handle_table_reply: session (%" PRIxPTR ") - Fail to get last reply marker",
        zaric::ptr_value(session));
    hesk_table_destroy(table);
    Forget(state, id, record);
    return -1;
  }
  int result = 0;
  auto handler =
      reinterpret_cast<HeskTableReplyHandler>(zaric::session_hook(session, kTableHandlerSlot));
  if (handler != nullptr) {
    zaric::CommHold hold(session->comm);
    result = handler(session, table, id, ReplyStatus_Reply);
    if (hold.gone()) {
      hesk_table_destroy(table);
      return result;
    }
  }
  hesk_table_destroy(table);
  return Settle(state, id, record, mark, result, "hesk_client_handle_table_reply");
}

// SendOn sends |dg| built on |session|; 0 or -1.
int SendOn(ZaricSession *session, ZaricDatagram *dg) {
  return zaric_send_datagram(session, dg) == 0 ? 0 : -1;
}

}  // namespace

const ZaricEntityType *const hesk_client_entity_type = &kHeskClientType;

ZaricSession *hesk_new_session(ZaricEntity *client, ZaricEntity *server) noexcept {
  ZaricSession *session = zaric_new_session(client, server, ZARIC_COMM_RESOLVE);
  if (session == nullptr) {
    HERROR_DEBUG(0, "hesk_new_session: session creation failed");
  }
  return session;
}

int hesk_session_set_timeout(ZaricSession *session, int timeout_ms) noexcept {
  HeskClientState *state = StateOf(session);
  if (state == nullptr || timeout_ms < 0) {
    HERROR_DEBUG(0, "hesk_session_set_timeout: Invalid Argument: session (%" PRIxPTR "), %d",
                 zaric::ptr_value(session), timeout_ms);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  state->timeout_ms = timeout_ms;
  return 0;
}

int hesk_client_session_creator(ZaricSession *session) noexcept {
  ZaricEnv *env = session != nullptr ? zaric_session_get_env(session) : nullptr;
  if (env == nullptr) {
    return -1;
  }
  auto *state = static_cast<HeskClientState *>(calloc(1, sizeof(HeskClientState)));
  if (state == nullptr) {
    HERROR_DEBUG(0, "hesk_client_session_creator: Malloc Failure");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  state->requests = zaric_requset_create_tbl(env, hesk_zaric_req_handler, 0);
  if (state->requests == nullptr) {
    free(state);
    return -1;
  }
  session->etype_state = state;
  return 0;
}

void hesk_client_session_end(ZaricSession *session) noexcept {
  HeskClientState *state = StateOf(session);
  if (state == nullptr || state->requests == nullptr) {
    return;
  }
  ZaricRequestIterator *iter = zaric_request_iterator_create(state->requests);
  for (int id = zaric_request_iterator_next(iter); id != -1;
       id = zaric_request_iterator_next(iter)) {
    HeskZaricRequest *record = Pending(state, id);
    if (record == nullptr) {
      continue;  // a handler before this one cancelled it
    }
    // The session's destruction keeps the session and its state until the
    // deletors ran, so the walk goes on whatever the handler does.
    CallHandlerWithout(session, record->scope, id, ReplyStatus_SessionEnd);
    Forget(state, id, record);
  }
  zaric_request_iterator_destroy(iter);
  // What a handler sent meanwhile goes with the table (status -3).
  zaric_requset_destroy_tbl(state->requests);
  state->requests = nullptr;
}

void hesk_client_session_deletor(ZaricSession *session) noexcept {
  HeskClientState *state = StateOf(session);
  if (state == nullptr) {
    return;
  }
  // The end hook normally destroyed the table; not when the session never
  // got that far.
  zaric_requset_destroy_tbl(state->requests);
  free(state);
  session->etype_state = nullptr;
}

int hesk_zaric_req_handler(int id, int status, void *opaque) noexcept {
  auto *record = static_cast<HeskZaricRequest *>(opaque);
  if (record == nullptr || record->session == nullptr) {
    HERROR_DEBUG(0, "hesk_zaric_req_handler: missing request or session");
    FreeRecord(record);
    return -1;
  }
  ZaricSession *session = record->session;
  switch (status) {
    case -1: {
      // The table has already dropped the identifier: the record is this
      // function's to free, whatever the handler does.
      int scope = record->scope;
      FreeRecord(record);
      int result = 0;
      {
        zaric::CommHold hold(session->comm);
        result = CallHandlerWithout(session, scope, id, ReplyStatus_Timeout);
        if (hold.gone()) {
          return 0;
        }
      }
      if (result == -1 || result == 1) {
        zaric_end_session(session);
      }
      return 0;
    }
    case -2:
    case -3:
      FreeRecord(record);
      return 0;
    default:
      HERROR_DEBUG(0, "hesk_zaric_req_handler: session (%" PRIxPTR ") - Unknown status (%d)",
                   zaric::ptr_value(session), status);
      return -1;
  }
}

int hesk_request_send(ZaricSession *session, HeskRequest *request, int *out_id) noexcept {
  HeskClientState *state = StateOf(session);
  if (session == nullptr || request == nullptr || out_id == nullptr || state == nullptr ||
      state->requests == nullptr) {
    HERROR_DEBUG(0,
                 "hesk_request_send: Invalid Arguments: session(%" PRIxPTR "), request(%" PRIxPTR
                 "), id(%" PRIxPTR ")",
                 zaric::ptr_value(session), zaric::ptr_value(request), zaric::ptr_value(out_id));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  auto *record = static_cast<HeskZaricRequest *>(calloc(1, sizeof(HeskZaricRequest)));
  if (record == nullptr) {
    HERROR_DEBUG(0, "hesk_request_send: Malloc Failure");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  record->session = session;
  record->reply_mode = request->reply_mode;
  record->scope = request->scope;
  int id = zaric_request_add(state->requests, state->timeout_ms, record);
  if (id < 0) {
    HERROR_DEBUG(0,
                 "hesk_request_send: session (%" PRIxPTR ") - Fail to add request (%" PRIxPTR
                 ") to table (%" PRIxPTR ")",
                 zaric::ptr_value(session), zaric::ptr_value(request),
                 zaric::ptr_value(state->requests));
    free(record);
    return -1;
  }
  *out_id = id;
  zaric::UniqueFree<uint8_t> buffer(static_cast<uint8_t *>(malloc(HESK_REQUEST_BUF_SIZE)));
  const char *failure = nullptr;
  ZaricDatagram dg;
  if (buffer == nullptr) {
    failure = "printf datagram failed";
  } else {
    dg_init(&dg, session, request->scope == HeskScope_Set ? HESK_DG_SET_REQUEST : HESK_DG_REQUEST,
            buffer.get(), HESK_REQUEST_BUF_SIZE);
    if (dg_printf(&dg, "d", id) != 0) {
      failure = "printf datagram failed";
    } else if (hesk_request_serialize(&dg, request) != 0) {
      failure = "hesk_request_serialize failed";
    } else if (SendOn(session, &dg) != 0) {
      failure = "failed to send DG";
    }
  }
  if (failure != nullptr) {
    HERROR_DEBUG(0, "hesk_request_send: session (%" PRIxPTR ") - %s", zaric::ptr_value(session),
                 failure);
    Forget(state, id, record);
    return -1;
  }
  return 0;
}

int hesk_request_cancel(ZaricSession *session, int id) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "hesk_request_cancel: Invalid Argument: session (%" PRIxPTR ")",
                 zaric::ptr_value(session));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  uint8_t buffer[HESK_CANCEL_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, HESK_DG_CANCEL, buffer, HESK_CANCEL_BUF_SIZE);
  if (dg_printf(&dg, "d", id) != 0 || SendOn(session, &dg) != 0) {
    HERROR_DEBUG(0, "hesk_request_cancel: session (%" PRIxPTR ") - failed to send cancel %d",
                 zaric::ptr_value(session), id);
    return -1;
  }
  // Only a record still in the table is freed here: after a time-out the
  // table has already handed it to hesk_zaric_req_handler.
  HeskClientState *state = StateOf(session);
  Forget(state, id, Pending(state, id));
  return 0;
}

int hesk_client_demult(ZaricSession *session, ZaricDatagram *dg) noexcept {
  HeskClientState *state = StateOf(session);
  int32_t id = 0;
  if (dg == nullptr || dg_scanf(dg, "d", &id) != 0) {
    HERROR_DEBUG(0, "hesk_client_demult: session (%" PRIxPTR ") - Fail to read DG (%" PRIxPTR ")",
                 zaric::ptr_value(session), zaric::ptr_value(dg));
    return -1;
  }
  HeskZaricRequest *record = Pending(state, id);
  if (record == nullptr) {
    HERROR_DEBUG(0, "hesk_client_demult: session (%" PRIxPTR ") - req %d not found: user canceled",
                 zaric::ptr_value(session), id);
    return 0;
  }
  int type = zaric::dg_type(dg);
  switch (type) {
    case HESK_DG_REPLY:
      return HandleReply(session, state, dg, id, record);
    case HESK_DG_TABLE_REPLY:
      return HandleTable(session, state, dg, id, record);
    default:
      HERROR_DEBUG(0, "hesk_client_demult: Bad datagram type %d", type);
      return -2;
  }
}
