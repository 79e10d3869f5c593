#include "sdk/zaric_ping.h"

#include <cinttypes>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"

namespace {

ZaricEnv *EnvOf(const ZaricComm *comm) {
  return comm->local != nullptr ? comm->local->env : nullptr;
}

void KeepAliveTimer(void *arg) {
  keep_alive_send(static_cast<ZaricComm *>(arg));
}

// Clears |session|'s outstanding ping; the caller frees the record.
void ClearPing(ZaricSession *session) {
  if (session == nullptr) {
    return;
  }
  session->ping_state &= ~ZARIC_PING_OUTSTANDING;
  session->ping_id = 0;
  session->ping = nullptr;
}

// Schedules |comm|'s destruction at once, for good.
void Condemn(ZaricComm *comm) {
  comm->state |= ZARIC_COMM_CONDEMNED;
  zaric::comm_schedule_destroy(comm, 0);
}

}  // namespace

void zaric_got_ping_entity_request(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  (void)dg;
  if (comm == nullptr || comm->local == nullptr) {
    return;
  }
  int type_id = comm->local->type != nullptr ? comm->local->type->id : 0;
  uint8_t buffer[100];
  ZaricDatagram reply;
  dg_init(&reply, nullptr, DGTYPE_PING_ENTITY_REPLY, buffer, sizeof buffer);
  // After the type, the answer's fields are fixed values that peers expect
  // from every entity: they stay as they are.
  if (dg_printf(&reply, "ddccds", type_id, 1, 1, 1, 1, "version-1.0") != 0 ||
      zaric_comm_send_datagram(comm, &reply, ZARIC_SEND_FORCED) != 0) {
    HERROR_DEBUG(0, "PING_ENTITY_REQUEST:Unable to send REPLY datagram");
    Condemn(comm);
  }
}

void zaric_got_ping_entity_reply(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  // Only a comm whose entity was asked holds a record for the answer; nothing
  // in the SDK asks, so an answer on any other comm is the peer's invention.
  if (comm == nullptr || comm->ping_record == nullptr) {
    HERROR_DEBUG(0, "zaric_got_ping_entity_reply: no ping-entity record, dropped");
    return;
  }
  uint32_t peer_type = 0;
  if (dg_scanf(dg, "d", &peer_type) == 0) {
    static_cast<ZaricPingEntity *>(comm->ping_record)->peer_type = peer_type;
  }
  // The comm was opened to ask this one question: answered, it has served.
  Condemn(comm);
}

void zaric_got_ping_peer_request(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  HERROR_DEBUG(0, "zaric_got_ping_peer_request");
  if (comm == nullptr || dg == nullptr) {
    return;
  }
  uint32_t ping_id = 0;
  uint32_t query = 0;
  if (dg_scanf(dg, "dd", &ping_id, &query) != 0) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_request: bad request dropped");
    return;
  }
  uint32_t id = zaric::dg_session_id(dg);
  ZaricSession *session = zaric::session_of(comm, id);
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_request: session %d not found on comm %" PRIxPTR,
                 static_cast<int>(id), zaric::ptr_value(comm));
    return;
  }
  HERROR_DEBUG(0, "got_peer_req: sess: %d, peer_dg_id:%d, query:%d", static_cast<int>(id),
               static_cast<int>(ping_id), static_cast<int>(query));
  zaric_reschedule_timeout(session);
  uint8_t buffer[100];
  ZaricDatagram reply;
  dg_init(&reply, session, DGTYPE_PING_PEER_REPLY, buffer, sizeof buffer);
  if (dg_printf(&reply, "dd", ping_id, 0) != 0 ||
      zaric_comm_send_datagram(comm, &reply, ZARIC_SEND_FORCED) != 0) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_req:Unable to send REPLY datagram");
  }
}

void zaric_got_ping_peer_reply(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  HERROR_DEBUG(0, "zaric_got_ping_peer_reply");
  if (comm == nullptr || dg == nullptr) {
    return;
  }
  uint32_t ping_id = 0;
  uint32_t info_flag = 0;
  if (dg_scanf(dg, "dd", &ping_id, &info_flag) != 0) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_reply: bad reply dropped");
    return;
  }
  zaric_info *tree = nullptr;
  if (info_flag != 0) {
    tree = zaric_info_init();
    if (tree != nullptr && dg_scanf(dg, "+i", tree) != 0) {
      HERROR_DEBUG(0, "zaric_got_ping_peer_reply: bad info in reply");
    }
  }
  ZaricSession *session = zaric::session_of(comm, zaric::dg_session_id(dg));
  if (session == nullptr) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_repl: session not found");
    zaric_info_destroy(tree);
    return;
  }
  // Only a ping this side sent can be answered: without one outstanding
  // there is no record to complete, whatever identifier the answer carries.
  // A ping whose request could not go stays outstanding until its responder
  // reports the failure, and that responder owns the record: an answer to it
  // can only be forged, and completing it here would free the record under
  // the pending responder.
  if ((session->ping_state & ZARIC_PING_OUTSTANDING) == 0 || session->ping == nullptr ||
      session->ping->status != 0 || static_cast<int>(ping_id) != session->ping_id) {
    HERROR_DEBUG(0, "zaric_got_ping_peer_reply: got an outdated datagram");
    zaric_info_destroy(tree);
    return;
  }
  ZaricPingRecord *record = session->ping;
  zaric_deschedule(session->env, zaric::ping_peer_timeout_timer, record);
  // The record leaves the session before the callback runs: the callback
  // may start the next ping, or destroy the comm and the session with it.
  ClearPing(session);
  zaric::CommHold hold(comm);
  if (record->callback != nullptr) {
    // The round trip is measured on the loop's monotonic clock: a step of
    // the wall clock must not make it negative or huge.
    double elapsed = zaric::T_event_now() - record->send_time;
    int round_trip = elapsed > 0 ? static_cast<int>(elapsed) : 0;
    record->callback(session, static_cast<int>(info_flag), tree, round_trip, record->status,
                     record->user_data);
  }
  zaric_info_destroy(tree);
  free(record);
  if (!hold.gone()) {
    zaric_reschedule_timeout(session);
  }
}

void zaric_ping_peer_timeout(ZaricPingRecord *record) noexcept {
  HERROR_DEBUG(0, "zaric_ping_peer_timeout");
  if (record == nullptr) {
    return;
  }
  // Detached first: the callback may destroy the session, which would
  // otherwise free the record under us.
  if (record->session != nullptr && record->session->ping == record) {
    ClearPing(record->session);
  }
  if (record->callback != nullptr) {
    record->status = ZARIC_PING_TIMED_OUT;
    record->callback(record->session, 0, nullptr, 0, ZARIC_PING_TIMED_OUT, record->user_data);
  }
  free(record);
}

void zaric_ping_peer_responder(ZaricPingRecord *record) noexcept {
  if (record == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "zaric_ping_peer_responder: etype = %d", record->status);
  if (record->comm != nullptr && record->session != nullptr) {
    zaric_deschedule(record->session->env, zaric::ping_peer_timeout_timer, record);
  }
  if (record->session != nullptr && record->session->ping == record) {
    ClearPing(record->session);
  }
  if (record->callback != nullptr) {
    record->callback(record->session, 0, nullptr, 0, record->status, record->user_data);
  }
  free(record);
}

int set_keep_alive(ZaricSession *session) noexcept {
  if (session == nullptr || session->comm == nullptr) {
    return 0;
  }
  ZaricComm *comm = session->comm;
  ZaricEnv *env = EnvOf(comm);
  // One keep-alive stream serves every session of a comm. It runs at the
  // shortest interval any of them asked for, which satisfies the others too.
  if (session->keep_alive_interval != 0) {
    if (comm->keep_alive_interval == 0) {
      comm->keep_alive_interval = session->keep_alive_interval;
      comm->keep_alive_owner = session->id;
      HERROR_DEBUG(0, "set_keep_alive(comm %p): first time setting: session: %d, interval: %d",
                   static_cast<void *>(comm), static_cast<int>(session->id),
                   comm->keep_alive_interval);
      zaric_schedule(env, comm->keep_alive_interval, KeepAliveTimer, comm);
    } else if (session->keep_alive_interval < comm->keep_alive_interval) {
      // The running timer keeps its time and re-arms with the new interval.
      comm->keep_alive_interval = session->keep_alive_interval;
      comm->keep_alive_owner = session->id;
      HERROR_DEBUG(0, "set_keep_alive(comm %p): changed setting: session: %d, interval: %d",
                   static_cast<void *>(comm), static_cast<int>(session->id),
                   comm->keep_alive_interval);
    }
    return 0;
  }
  if (comm->keep_alive_interval == 0 || comm->keep_alive_owner != session->id) {
    return 0;
  }
  HERROR_DEBUG(0, "set_keep_alive(comm %p), session %d, owner, stopping keep alive",
               static_cast<void *>(comm), static_cast<int>(session->id));
  zaric_deschedule(env, KeepAliveTimer, comm);
  int interval = 0;
  uint32_t owner = 0;
  if (comm->sessions != nullptr) {
    HashIter *iter = hash_iter_create(comm->sessions);
    if (iter != nullptr) {
      for (void *value = hash_iter_next(iter); value != nullptr; value = hash_iter_next(iter)) {
        auto *other = static_cast<ZaricSession *>(value);
        if (other == session || other->keep_alive_interval <= 0) {
          continue;
        }
        if (interval == 0 || other->keep_alive_interval < interval) {
          interval = other->keep_alive_interval;
          owner = other->id;
        }
      }
      free(iter);
    }
  }
  HERROR_DEBUG(0, "set_keep_alive(comm %p): the alternative is: session: %d interval: %d",
               static_cast<void *>(comm), static_cast<int>(owner), interval);
  comm->keep_alive_interval = interval;
  comm->keep_alive_owner = owner;
  if (interval != 0) {
    zaric_schedule(env, interval, KeepAliveTimer, comm);
  }
  return 0;
}

int zaric_stop_keep_alive(ZaricSession *session) noexcept {
  if (session == nullptr) {
    // The line names zaric_start_keep_alive; the text is kept byte for byte.
    HERROR_DEBUG(0, "zaric_start_keep_alive: session is NULL");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (session->comm == nullptr) {
    HERROR_DEBUG(0, "zaric_stop_keep_alive: no COMM for session %d", static_cast<int>(session->id));
    return -1;
  }
  if ((session->comm->state & (ZARIC_COMM_CLOSED | ZARIC_COMM_IDLE)) != 0) {
    return 0;
  }
  session->keep_alive_interval = 0;
  return set_keep_alive(session);
}

void keep_alive_send(ZaricComm *comm) noexcept {
  if (comm == nullptr) {
    return;
  }
  ZaricSession *owner = zaric::session_of(comm, comm->keep_alive_owner);
  HERROR_DEBUG(0, "keep_alive_send(comm %p): session_id: %d, interval: %d",
               static_cast<void *>(comm), static_cast<int>(comm->keep_alive_owner),
               comm->keep_alive_interval);
  zaric_send_control_dg_forced(owner, DGTYPE_KEEP_ALIVE, comm, comm->keep_alive_owner);
  if (comm->keep_alive_interval != 0) {
    zaric_schedule(EnvOf(comm), comm->keep_alive_interval, KeepAliveTimer, comm);
  }
}

namespace zaric {

void ping_peer_timeout_timer(void *record) {
  zaric_ping_peer_timeout(static_cast<ZaricPingRecord *>(record));
}

void ping_peer_responder_timer(void *record) {
  zaric_ping_peer_responder(static_cast<ZaricPingRecord *>(record));
}

void keep_alive_cancel(ZaricComm *comm) noexcept {
  if (comm != nullptr) {
    zaric_deschedule(EnvOf(comm), KeepAliveTimer, comm);
  }
}

}  // namespace zaric
