#include "sdk/zaric_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_ping.h"

namespace {

constexpr const char *kEndReasonNames[] = {
    "SESSION_NOT_ENDED",
    "END_BY_APPLICATION",
    "UNABLE_TO_ATTACH_COMM",
    "ENTITY_TYPE_SESSION_INIT_FAIL",
    "ENTITY_SESSION_INIT_FAIL",
    "COMM_FAILURE",
    "BAD_VERSION",
    "PEER_SEND_DROP",
    "PEER_ENDED",
    "PEER_SEND_RESET",
    "COMM_IS_DEAD",
    "VIX_FAILURE",
    "SESSION_TIMEOUT",
};

bool IsGeneric(const ZaricSession *session) {
  return (session->generic_flags & 1) != 0;
}

// The scheduled end of a session; the reason was stored by
// zaric_end_session_e.
void SessionEndTimer(void *arg) {
  auto *session = static_cast<ZaricSession *>(arg);
  zaric_destroy_session(session, session->end_reason);
}

void SessionTimeoutTimer(void *arg) {
  auto *session = static_cast<ZaricSession *>(arg);
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_internal_session_timeout_handler: session (%d) is closed",
                 static_cast<int>(session->id));
    return;
  }
  if (session->timeout_handler != nullptr) {
    HERROR_DEBUG(0, "zaric_internal_session_timeout_handler: Invoking user handler for session %d",
                 static_cast<int>(session->id));
    zaric::CommHold hold(session->comm);
    int rc = session->timeout_handler(session);
    if (hold.gone()) {
      return;  // the handler destroyed the comm, and the session with it
    }
    if (rc != 0) {
      zaric_end_session_e(session, END_BY_APPLICATION);
    }
  } else {
    HERROR_DEBUG(0,
                 "zaric_internal_session_timeout_handler: No handler for session %d. Closing "
                 "session",
                 static_cast<int>(session->id));
    zaric_end_session_e(session, SESSION_TIMEOUT);
  }
  if (session->timeout != 0) {
    HERROR_DEBUG(0, "zaric_internal_session_timeout_handler: Re-scheduling for session %d",
                 static_cast<int>(session->id));
    zaric_schedule(session->env, session->timeout, SessionTimeoutTimer, session);
  }
}

// Calls the deletor hooks of the creators that ran (flags 0x20 and 0x40).
// The hooks are picked before the first runs: one of them may destroy the
// entity, and the others must still release what their creators made.
void CallDeletors(ZaricSession *session) {
  const ZaricEntity *entity = session->comm->local;
  const ZaricEntityType *type = entity->type;
  bool generic = IsGeneric(session);
  ZaricSessionVoidFunc end_hook = nullptr;
  ZaricSessionVoidFunc app_deletor = nullptr;
  ZaricSessionVoidFunc type_deletor = nullptr;
  if (!generic && type != nullptr) {
    end_hook = type->end_hook;
  }
  if ((session->flags & ZARIC_SESS_CREATED) != 0) {
    app_deletor = generic ? entity->generic_session_deletor : entity->session_deletor;
  }
  if ((session->flags & ZARIC_SESS_ATTACHED) != 0 && type != nullptr) {
    type_deletor = generic ? type->generic_session_deletor : type->session_deletor;
  }
  const ZaricSessionVoidFunc hooks[] = {end_hook, app_deletor, type_deletor};
  for (ZaricSessionVoidFunc hook : hooks) {
    if (hook != nullptr) {
      hook(session);
    }
  }
}

// Cancels the ping timers of |session| and frees an outstanding ping's
// record: nobody else holds it once the session is gone.
void DropPing(ZaricSession *session) {
  ZaricPingRecord *record = session->ping;
  if (record != nullptr) {
    zaric_deschedule(session->env, zaric::ping_peer_timeout_timer, record);
  }
  if ((session->ping_state & ZARIC_PING_OUTSTANDING) != 0 && record != nullptr) {
    zaric_deschedule(session->env, zaric::ping_peer_responder_timer, record);
  }
  session->ping_state = 0;
  session->ping_id = 0;
  session->ping = nullptr;
  free(record);
}

}  // namespace

void zaric_session_set_flags(ZaricSession *session, int flags) noexcept {
  if (session == nullptr) {
    return;
  }
  // The SDK's own marks are never taken from the caller: a word passed back
  // whole would carry the counted mark and put the count out of step.
  flags &= ~(zaric::kSessionCounted | zaric::kSessionDestroying);
  ZaricComm *comm = session->comm;
  bool listed = comm != nullptr && zaric::session_of(comm, session->id) == session;
  if (listed) {
    zaric::comm_uncount_session(comm, session);
  }
  session->flags |= flags;
  if (listed) {
    zaric::comm_count_session(comm, session);
  }
}

const char *zaric_session_end_reason_name(int reason) noexcept {
  if (reason < 0 || reason >= static_cast<int>(sizeof kEndReasonNames / sizeof *kEndReasonNames)) {
    return "UNKNOWN";
  }
  return kEndReasonNames[reason];
}

ZaricSession *zaric_create_session(uint32_t id, ZaricComm *comm, int generic) noexcept {
  if (comm == nullptr || comm->local == nullptr) {
    return nullptr;
  }
  auto *session = static_cast<ZaricSession *>(calloc(1, sizeof(ZaricSession)));
  if (session == nullptr) {
    HERROR_DEBUG(0, "Unable to allocate memory for session.");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  session->id = id;
  snprintf(session->name, sizeof session->name, "SESSION ID:%d", static_cast<int>(id));
  session->env = comm->local->env;
  session->generic_flags = generic != 0 ? 1 : 0;

  if (zaric_rpc_init_wait_list(session) != 0) {
    HERROR_DEBUG(0, "Unable to zaric_rpc_init_wait_list");
    zaric_destroy_session(session, SESSION_NOT_ENDED);
    return nullptr;
  }
  if (zaric_comm_add_session(session, comm) != 0) {
    HERROR_DEBUG(0, "Error in adding session to comm");
    zaric_destroy_session(session, UNABLE_TO_ATTACH_COMM);
    return nullptr;
  }
  ZaricEntity *entity = comm->local;
  const ZaricEntityType *type = entity->type;

  bool is_generic = IsGeneric(session);
  // A creator may destroy the comm, and the session with it, or the whole
  // entity: then nothing more is done with any of them. An open comm means
  // its entity still exists.
  zaric::CommHold hold(comm);

  session->flags |= ZARIC_SESS_ATTACHED;
  ZaricSessionFunc type_creator = nullptr;
  if (type != nullptr) {
    type_creator = is_generic ? type->generic_session_creator : type->session_creator;
  }
  int rc = type_creator != nullptr ? type_creator(session) : 0;
  if (hold.gone()) {
    return nullptr;
  }
  if (rc != 0) {
    HERROR_DEBUG(0,
                 is_generic ? "Entity type generic session creator:bad init %s"
                            : "Entity type session creator:bad init %s",
                 session->name);
    zaric_destroy_session(session, ENTITY_TYPE_SESSION_INIT_FAIL);
    return nullptr;
  }

  session->flags |= ZARIC_SESS_CREATED;
  ZaricSessionFunc app_creator =
      is_generic ? entity->generic_session_creator : entity->session_creator;
  rc = app_creator != nullptr ? app_creator(session) : 0;
  if (hold.gone()) {
    return nullptr;
  }
  if (rc != 0) {
    HERROR_DEBUG(0,
                 is_generic ? "User Specified generic session creator failed: %s"
                            : "User Specified session creator failed: %s",
                 session->name);
    zaric_destroy_session(session, ENTITY_SESSION_INIT_FAIL);
    return nullptr;
  }
  return session;
}

void zaric_destroy_session(ZaricSession *session, int reason) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "NULL session in zaric_destroy_session");
    return;
  }
  if ((session->flags & zaric::kSessionDestroying) != 0) {
    return;  // a hook of this very destruction destroyed the comm
  }
  session->flags |= zaric::kSessionDestroying;
  session->end_reason = reason;
  ZaricComm *comm = session->comm;
  HERROR_DEBUG(0, "Destroying session (%" PRIxPTR ") id %d (ent=%" PRIxPTR ") reason=%s",
               zaric::ptr_value(session), static_cast<int>(session->id),
               zaric::ptr_value(comm != nullptr ? comm->local : nullptr),
               zaric_session_end_reason_name(reason));

  // A session that never reached a comm (its creation failed before it was
  // attached) has no peer to tell and no comm to release; the peer's next
  // datagram for it is answered with RESET.
  if (comm != nullptr) {
    // A deletor may destroy the comm: it stays readable (closed) until this
    // destruction is done with it.
    zaric::CommHold hold(comm);
    if ((session->flags & ZARIC_SESS_PEER_ENDED) == 0) {
      // A session ended through zaric_end_session is already marked closed,
      // which the send path refuses: the mark is lifted for the END alone.
      session->flags &= ~ZARIC_SESS_CLOSED;
      zaric_send_control_dg_forced(session, DGTYPE_END, comm, session->id);
      session->flags |= ZARIC_SESS_CLOSED;
    }
    if (comm->local != nullptr) {
      CallDeletors(session);
    }
    zaric_comm_remove_session(session, comm);
    // A closed comm's table is left to its teardown, which takes each session
    // out before destroying it; a session that a hook destroys meanwhile
    // leaves the table here, or the teardown would meet it freed.
    if (zaric::session_of(comm, session->id) == session) {
      hash_delete(comm->sessions, zaric::hash_word(session->id));
      zaric::comm_uncount_session(comm, session);
    }
#if !ZARIC_OLDREV
    // (The older revision has no idle state: an unneeded comm stays until
    // its connection ends or its entity goes.)
    if ((session->flags & ZARIC_SESS_PEER_ENDED) == 0 && (comm->state & ZARIC_COMM_CLOSED) == 0 &&
        comm->local != nullptr && zaric_comm_is_needed(comm) == 0) {
      // An unneeded comm lingers before it goes, so that a session opened soon
      // after reuses its connection; attaching one cancels the destruction.
      comm->state |= ZARIC_COMM_IDLE;
      zaric::comm_schedule_destroy(comm, ZARIC_COMM_IDLE_DESTROY_MS);
    }
#endif
  }

  DropPing(session);
  zaric_deschedule(session->env, SessionEndTimer, session);
  zaric_deschedule(session->env, SessionTimeoutTimer, session);
  zaric_rpc_flush_wait_list(session);
  // Poisoned before it is freed, so that a stale pointer to the record reads
  // an obvious pattern rather than plausible fields.
  memset(session, 0xAB, sizeof *session);
  free(session);
}

void zaric_end_session(ZaricSession *session) noexcept {
  zaric_end_session_e(session, END_BY_APPLICATION);
}

void zaric_end_session_e(ZaricSession *session, int reason) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "NULL session in zaric_end_session_e");
    return;
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_end_session_e: session %d already closed",
                 static_cast<int>(session->id));
    return;
  }
  HERROR_DEBUG(0, "zaric_end_session_e: scheduling the end of session %d",
               static_cast<int>(session->id));
  session->flags |= ZARIC_SESS_CLOSED;
  // An application ends a session by its own will or by timeout; the other
  // reasons name events that the SDK itself detects.
  if (reason != END_BY_APPLICATION && reason != SESSION_TIMEOUT) {
    HERROR_DEBUG(0, "zaric_end_session_e: unknown reason assuming end by application");
    reason = END_BY_APPLICATION;
  }
  session->end_reason = reason;
  // The end runs at the next turn, not here: the caller is often a hook of
  // this session, whose frames still use it.
  zaric_schedule(session->env, 0, SessionEndTimer, session);
}

int is_generic_session(ZaricSession *session) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "is_generic_session: NULL session");
    return -1;
  }
  // -1 for a generic session and 0 for a plain one are the values callers of
  // this interface test for; they stay as they are.
  return IsGeneric(session) ? -1 : 0;
}

void **zaric_session_opaque(ZaricSession *session) noexcept {
  if (session == nullptr) {
    HERROR_DEBUG(0, "NULL session does not have an opaque");
    return nullptr;
  }
  return &session->opaque;
}

int zaric_send_datagram_e(ZaricSession *session, ZaricDatagram *dg, int mode) noexcept {
  if (session == nullptr || dg == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_send_datagram_e: %s is closed, no DG sending...", session->name);
    ZARIC_SET_ERRNO(kZaricErrSessionClosed);
    return -1;
  }
  ZaricComm *comm = session->comm;
  if (comm != nullptr && comm->congestion == 2 && mode != ZARIC_SEND_FORCED) {
    HERROR_DEBUG(0, "zaric_send_datagram_e: COMM %" PRIxPTR " used by %s is congested DG not sent",
                 zaric::ptr_value(comm), session->name);
    ZARIC_SET_ERRNO(kZaricErrCongested);
    return -1;
  }
  HERROR_DEBUG(0, "%s is sending DG_TYPE=%x\n", session->name, zaric::dg_type(dg));
  zaric_reschedule_timeout(session);
  return zaric_comm_send_datagram(comm, dg, mode);
}

int zaric_send_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  return zaric_send_datagram_e(session, dg, ZARIC_SEND_NORMAL);
}

int zaric_send_datagram_forced(ZaricSession *session, ZaricDatagram *dg) noexcept {
  return zaric_send_datagram_e(session, dg, ZARIC_SEND_FORCED);
}

int zaric_send_control_dg(ZaricSession *session, int type, ZaricComm *comm, uint32_t id,
                          int mode) noexcept {
  // A datagram for a session this side does not hold goes out through a
  // blank stand-in carrying the identifier and the comm.
  ZaricSession stand_in;
  if (session == nullptr) {
    memset(&stand_in, 0, sizeof stand_in);
    stand_in.id = id;
    stand_in.comm = comm;
    session = &stand_in;
  }
  ZaricDatagram dg;
  dg_init(&dg, session, type, nullptr, 0);
  return zaric_send_datagram_e(session, &dg, mode);
}

int zaric_send_control_dg_forced(ZaricSession *session, int type, ZaricComm *comm,
                                 uint32_t id) noexcept {
  return zaric_send_control_dg(session, type, comm, id, ZARIC_SEND_FORCED);
}

int zaric_reschedule_timeout(ZaricSession *session) noexcept {
  if (session == nullptr || session->timeout == 0) {
    return 0;
  }
  HERROR_DEBUG(0, "zaric_reschedule_timeout: Re-scheduling for session %d",
               static_cast<int>(session->id));
  // Scheduling replaces the pending timer of the pair in place: re-arming on
  // every datagram costs no scan of the timers.
  zaric_schedule(session->env, session->timeout, SessionTimeoutTimer, session);
  return 0;
}

namespace zaric {

void session_timeout_cancel(ZaricSession *session) noexcept {
  if (session != nullptr) {
    zaric_deschedule(session->env, SessionTimeoutTimer, session);
  }
}

}  // namespace zaric

int zaric_comm_add_session(ZaricSession *session, ZaricComm *comm) noexcept {
  if (session == nullptr || comm == nullptr || comm->sessions == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (hash_lookup(comm->sessions, zaric::hash_word(session->id)) != nullptr) {
    HERROR_DEBUG(0, "ID=%d already in hash of comm=%" PRIxPTR, static_cast<int>(session->id),
                 zaric::ptr_value(comm));
    ZARIC_SET_ERRNO(kZaricErrBadSessionId);
    return -1;
  }
  if (hash_insert(comm->sessions, zaric::hash_word(session->id), session) == 0) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  session->comm = comm;
  ++comm->added;
  zaric::comm_count_session(comm, session);
  // The idle mark means "delayed destruction scheduled": once that is
  // cancelled the comm must carry datagrams again, or the new session would
  // never hear from its peer. A condemned comm stays condemned.
  if ((comm->state & ZARIC_COMM_CONDEMNED) == 0) {
    zaric::comm_cancel_destroy(comm);
    comm->state &= ~ZARIC_COMM_IDLE;
  }
  return 0;
}

int zaric_comm_remove_session(ZaricSession *session, ZaricComm *comm) noexcept {
  if (session == nullptr || comm == nullptr || (comm->state & ZARIC_COMM_CLOSED) != 0) {
    return 0;
  }
  zaric_stop_keep_alive(session);
  if ((session->flags & ZARIC_SESS_READ_SUSPENDED) != 0) {
    session->flags &= ~ZARIC_SESS_READ_SUSPENDED;
    if (comm->read_suspend > 0) {
      --comm->read_suspend;
    }
  } else {
    HERROR_DEBUG(0, "%s already resumed read", session->name);
  }
  if (comm->sessions == nullptr ||
      hash_lookup(comm->sessions, zaric::hash_word(session->id)) != session) {
    return 0;
  }
  hash_delete(comm->sessions, zaric::hash_word(session->id));
  zaric::comm_uncount_session(comm, session);
  // The accepting side does not close a comm that its client may reuse: it
  // tells the client, which closes the comm once nothing of its own needs it.
  // A single-session entity's comm serves no second session, so it says the
  // same.
  if (hash_count(comm->sessions) == 0 &&
      ((comm->flags & ZARIC_COMM_PASSIVE) != 0 ||
       (comm->local != nullptr && (comm->local->flags & ZARIC_ENT_SINGLE_SESSION) != 0))) {
    HERROR_DEBUG(0, "All sessions removed from comm %p. Peer may close it.",
                 static_cast<void *>(comm));
    zaric_send_control_dg_forced(nullptr, DGTYPE_COMM_MAY_CLOSE, comm, 0);
  }
  return 0;
}

int zaric_session_move_to_void_comm(ZaricSession *session) noexcept {
  if (session == nullptr || (session->flags & ZARIC_SESS_NO_PEER) == 0 ||
      session->comm == nullptr || session->comm->local == nullptr ||
      (session->comm->local->flags & ZARIC_ENT_DESTROYING) != 0) {
    return -1;
  }
  ZaricEntity *entity = session->comm->local;
  zaric_comm_remove_session(session, session->comm);
  if (entity->void_comm == nullptr) {
    entity->void_comm = zaric_get_comm(entity, nullptr, ZARIC_COMM_VOID, 0, nullptr, 0);
    if (entity->void_comm == nullptr) {
      HERROR_DEBUG(0, "Unable to create void_comm");
      return -1;
    }
  }
  if (zaric_comm_add_session(session, entity->void_comm) != 0) {
    HERROR_DEBUG(0, "Unable to add %s to void_comm", session->name);
    return -1;
  }
  session->flags |= ZARIC_SESS_ON_VOID;
  return 0;
}

namespace zaric {

ZaricSession *session_of(ZaricComm *comm, uint32_t id) noexcept {
  if (comm == nullptr || comm->sessions == nullptr) {
    return nullptr;
  }
  return static_cast<ZaricSession *>(hash_lookup(comm->sessions, zaric::hash_word(id)));
}

}  // namespace zaric

ZaricHookFunc zaric::session_hook(const ZaricSession *session, int slot) noexcept {
  ZaricEntity *entity =
      session != nullptr && session->comm != nullptr ? session->comm->local : nullptr;
  return entity != nullptr ? entity->hooks[slot] : nullptr;
}
