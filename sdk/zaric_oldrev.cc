// The older revision's own SDK functions (sdk/zaric_oldrev.h).
#include "sdk/zaric_oldrev.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"

namespace {

// The payload room of a ping request: two words, with room to spare.
constexpr int kPingBufferSize = 100;

// Takes the identifiers (hash keys as words) of |table| into |out|; false
// when memory runs out. An empty or missing table gives an empty list.
bool TakeKeys(const HashTable *table, std::unique_ptr<uintptr_t[]> *out, int *count) {
  *count = 0;
  if (table == nullptr || table->count == 0) {
    return true;
  }
  out->reset(new (std::nothrow) uintptr_t[static_cast<size_t>(table->count)]);
  if (*out == nullptr) {
    return false;
  }
  for (HashEntry *e : zaric::hash_entries(table)) {
    (*out)[(*count)++] = zaric::hash_word_value(e->key);
  }
  return true;
}

// Walks the sessions of |comm| as zaric_comm_notify does: identifiers first,
// each session looked up again before its call, the comm held, so that |fn|
// may end sessions or let the comm go. Adds the sessions walked to |*walked|;
// false when memory runs out.
bool WalkComm(ZaricComm *comm, ZaricSessionWalkFunc fn, void *arg, int *walked) {
  std::unique_ptr<uintptr_t[]> ids;
  int n = 0;
  if (!TakeKeys(comm->sessions, &ids, &n)) {
    HERROR_DEBUG(0, "zaric_entity_foreach_session: no memory for %d sessions",
                 hash_count(comm->sessions));
    return false;
  }
  zaric::CommHold hold(comm);
  for (int i = 0; i < n && !hold.gone(); ++i) {
    auto *session = static_cast<ZaricSession *>(
        hash_lookup(comm->sessions, zaric::hash_word(ids[i])));
    if (session == nullptr) {
      continue;  // ended by an earlier call
    }
    ++*walked;
    if (fn != nullptr) {
      fn(session, arg);
    }
  }
  return true;
}

// Attaches |record| to its session as the outstanding ping.
void AttachPing(ZaricSession *session, ZaricPingRecord *record) {
  session->ping_state |= ZARIC_PING_OUTSTANDING;
  session->ping = record;
}

}  // namespace

int zaric_create_entity_type(ZaricEntityType *type, int id, const char *name, ZaricDemuxFunc demux,
                             ZaricSessionFunc session_creator,
                             ZaricSessionVoidFunc session_deletor, ZaricSignalFunc signal_hook,
                             ZaricSessionFunc generic_session_creator,
                             ZaricSessionVoidFunc generic_session_deletor,
                             ZaricSessionVoidFunc end_hook, const int *attrs) noexcept {
  if (type == nullptr || id == 0 || name == nullptr) {
    HERROR_DEBUG(0, "zaric_create_entity_type: NULL args");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  type->id = id;
  type->name = name;
  type->demux = demux;
  type->session_creator = session_creator;
  type->session_deletor = session_deletor;
  type->signal_hook = signal_hook;
  type->generic_session_creator = generic_session_creator;
  type->generic_session_deletor = generic_session_deletor;
  type->end_hook = end_hook;
  type->established_hook = nullptr;
  type->attrs = attrs;
  return 0;
}

// ---------------------------------------------------------------------------
// The session ping's requester

int zaric_ping_peer(ZaricSession *session, int timeout_ms, ZaricPingReplyFunc handler,
                    void *user_data) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_ping_peer: NULL session");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  HERROR_DEBUG(0, "zaric_ping_peer: session_ID = %d", static_cast<int>(session->id));
  if ((session->ping_state & ZARIC_PING_OUTSTANDING) != 0) {
    HERROR_DEBUG(0, "zaric_ping_peer: Still waiting for the previous/timeout");
    return 0;
  }
  auto *record = static_cast<ZaricPingRecord *>(calloc(1, sizeof(ZaricPingRecord)));
  if (record == nullptr) {
    HERROR_DEBUG(0, "zaric_ping_peer: Unable to malloc ping_peer_opq");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  record->callback = handler;
  record->user_data = user_data;
  record->session = session;
  record->comm = session->comm;
  record->status = 0;

  // A ping reports its failures only through its handler: without a comm,
  // or when the request cannot go, the handler hears -3 at the next turn.
  // Until then the record stays attached and the ping outstanding, so that
  // a session destroyed meanwhile cancels the responder and frees the record
  // rather than leaving a timer on a freed session.
  bool failed = false;
  if (session->comm == nullptr) {
    HERROR_DEBUG(0, "zaric_ping_peer: No comm for the session");
    failed = true;
  } else {
    int ping_id = zaric_get_ping_dg_id(session);
    uint8_t buffer[kPingBufferSize];
    ZaricDatagram dg;
    dg_init(&dg, session, DGTYPE_PING_PEER_REQUEST, buffer, sizeof buffer);
    HERROR_DEBUG(0, "zaric_ping_peer: sess: %d timeout:%d, dg_id:%d", static_cast<int>(session->id),
                 timeout_ms, ping_id);
    if (dg_printf(&dg, "dd", static_cast<uint32_t>(ping_id), 0u) != 0 ||
        zaric_comm_send_datagram(session->comm, &dg, ZARIC_SEND_FORCED) != 0) {
      HERROR_DEBUG(0, "zaric_ping_peer: Unable to send datagram");
      failed = true;
    }
  }
  if (failed) {
    record->status = ZARIC_PING_SEND_FAILED;
    AttachPing(session, record);
    zaric_schedule(session->env, 0, zaric::ping_peer_responder_timer, record);
    return 0;
  }

  zaric_reschedule_timeout(session);
  AttachPing(session, record);
  // The round trip is measured on the loop's monotonic clock, as the
  // reply's handler reads it.
  record->send_time = zaric::T_event_now();
  if (timeout_ms != 0) {
    zaric_schedule(session->env, timeout_ms, zaric::ping_peer_timeout_timer, record);
  }
  return 0;
}

int zaric_get_ping_dg_id(ZaricSession *session) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_get_ping_dg_id: NULL session");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  HERROR_DEBUG(0, "zaric_get_ping_dg_id: dg_id(1) = %d", session->ping_id);
  if (session->ping_id == 0) {
    session->ping_id = 1;
  }
  ++session->ping_id;
  HERROR_DEBUG(0, "zaric_get_ping_dg_id: dg_id = %d", session->ping_id);
  return session->ping_id;
}

// ---------------------------------------------------------------------------
// Accessors

void **zaric_session_state(ZaricSession *session) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "NULL session does not have a state");
    return nullptr;
  }
  return &session->etype_state;
}

ZaricEntity *zaric_get_own_entity(ZaricSession *session) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_get_own_entity: NULL Session");
    return nullptr;
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_get_own_entity: Session is closed");
    return nullptr;
  }
  return session->comm != nullptr ? session->comm->local : nullptr;
}

ZaricEnv *zaric_get_entity_env(ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    HERROR_DEBUG(0, "zaric_get_entity_env: NULL Entity");
    return nullptr;
  }
  return entity->env;
}

ZaricHookFunc *zaric_get_entity_hook_by_idx(ZaricEntity *entity, int idx) noexcept {
  if (entity == nullptr) {
    HERROR_DEBUG(0, "zaric_get_entity_hook_by_idx: NULL Entity");
    return nullptr;
  }
  if (idx < 0 || idx >= ZARIC_ENTITY_TYPE_MAX_ATTRS) {
    HERROR_DEBUG(0, "zaric_get_entity_hook_by_idx: idx = %d is out of bounds", idx);
    return nullptr;
  }
  return &entity->hooks[idx];
}

int zaric_entity_foreach_session(ZaricEntity *entity, ZaricSessionWalkFunc fn, void *arg) noexcept {
  if (entity == nullptr) {
    HERROR_DEBUG(0, "zaric_entity_foreach_session: NULL Entity");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // The comms are taken by key first and looked up again one by one: a call
  // may let a comm go, which takes it out of the entity's table.
  std::unique_ptr<uintptr_t[]> keys;
  int n = 0;
  if (!TakeKeys(entity->comms, &keys, &n)) {
    HERROR_DEBUG(0, "zaric_entity_foreach_session: Unable to create iterator");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  int walked = 0;
  for (int i = 0; i < n; ++i) {
    auto *comm =
        static_cast<ZaricComm *>(hash_lookup(entity->comms, zaric::hash_word(keys[i])));
    if (comm == nullptr || (comm->state & ZARIC_COMM_CLOSED) != 0) {
      continue;
    }
    if (!WalkComm(comm, fn, arg, &walked)) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
  }
  return walked;
}

// ---------------------------------------------------------------------------
// Session inactivity timeouts

int zaric_set_session_timeout(ZaricSession *session, int ms) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_set_session_timeout: NULL session");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_set_session_timeout: session %d is closed",
                 static_cast<int>(session->id));
    return -1;
  }
  if (ms < 0) {
    HERROR_DEBUG(0, "zaric_set_session_timeout: illegal timeout value %d", ms);
    return -1;
  }
  HERROR_DEBUG(0, "zaric_set_session_timeout: new timeout for session %d is %d",
               static_cast<int>(session->id), ms);
  session->timeout = ms;
  if (ms == 0) {
    zaric::session_timeout_cancel(session);
    return 0;
  }
  return zaric_reschedule_timeout(session);
}

int zaric_set_session_timeout_handler(ZaricSession *session, ZaricSessionFunc handler) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_set_session_timeout_handler: NULL session");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_set_session_timeout_handler: session %d is closed",
                 static_cast<int>(session->id));
    return -1;
  }
  session->timeout_handler = handler;
  return 0;
}

// ---------------------------------------------------------------------------
// Datagrams and signals

ZaricDatagram *dg_alloc() noexcept {
  auto *dg = static_cast<ZaricDatagram *>(calloc(1, sizeof(ZaricDatagram)));
  if (dg == nullptr) {
    HERROR_DEBUG(0, "dg_alloc: could not allocate DG");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
  }
  return dg;
}

int dg_get_type(const ZaricDatagram *dg) noexcept {
  if (dg == nullptr) {
    return -1;
  }
  return zaric::dg_type(dg);
}

int zaric_map_event_id(int signal) noexcept {
  switch (signal) {
    case ZARIC_SIGNAL_CONNECTED:
      return ZARIC_OLDREV_SIGNAL_CONNECTED;
    case ZARIC_SIGNAL_QUEUE_EMPTY:
      return ZARIC_OLDREV_SIGNAL_UNCONGESTED;
    case ZARIC_SIGNAL_CONNECT_FAILED:
      return ZARIC_OLDREV_SIGNAL_CONNECT_FAILED;
    default:
      return signal;
  }
}
