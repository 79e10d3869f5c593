// The older SDK revision's own functions (zaric_sdk_oldrev only; the current
// zaric_sdk defines none of them, so a program of the current build that
// called one would not link).
//
// The older revision is the current SDK built a second time with
// ZARIC_OLDREV=1 (cmake/ZaricTwin.cmake): the records and inline code of the
// headers are the same in both builds, and the behaviours in which the
// builds differ are switches inside .cc files. What it has that the current
// one lacks is declared here: entity types filled at run time, the
// requester's side of the session ping, accessors of entities and sessions,
// session inactivity timeouts, datagram allocation and type, and the mapping
// of comm signals to the identifiers its protocol libraries expect.
//
// Every function runs on the thread of the environment's event loop.
// Failures log a debug line (herror_func) and set the SDK error where noted.
#ifndef ZARIC_SDK_ZARIC_OLDREV_H
#define ZARIC_SDK_ZARIC_OLDREV_H

#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_ping.h"
#include "sdk/zaric_session.h"

// zaric_create_entity_type fills the caller's |type| with the values given
// (|name| and |attrs| are kept as pointers, not copied) and clears its
// established hook. 0; -1 with error 4 ("zaric_create_entity_type: NULL
// args") for a NULL |type| or |name| or an |id| of 0.
int zaric_create_entity_type(ZaricEntityType *type, int id, const char *name, ZaricDemuxFunc demux,
                             ZaricSessionFunc session_creator,
                             ZaricSessionVoidFunc session_deletor, ZaricSignalFunc signal_hook,
                             ZaricSessionFunc generic_session_creator,
                             ZaricSessionVoidFunc generic_session_deletor,
                             ZaricSessionVoidFunc end_hook, const int *attrs) noexcept;

// ---------------------------------------------------------------------------
// The session ping's requester. The answering side, the reply handler and
// the two completion timers are in sdk/zaric_ping.h and serve both builds.

// zaric_ping_peer sends a session ping (type 13, "dd": identifier, 0) on
// |session|'s comm, forced. The outcome reaches |handler| exactly once, on a
// later turn of the loop, with |user_data|: status 0 and the round trip on
// the reply, -5 when |timeout_ms| (not 0) passes first, -3 when the request
// could not be sent or the session has no comm. A timeout of 0 waits until
// the reply or the end of the session; a session ended with its ping
// outstanding frees the ping without calling the handler. A ping already
// outstanding makes the call a no-op ("Still waiting"). Returns 0; -1 only
// when memory runs out (error 12) or for a NULL session (error 4).
int zaric_ping_peer(ZaricSession *session, int timeout_ms, ZaricPingReplyFunc handler,
                    void *user_data) noexcept;

// zaric_get_ping_dg_id takes the session's next ping identifier: an
// identifier of 0 first becomes 1, then it is incremented and returned. A
// completed ping resets it to 0, so each ping after a completed one (and the
// first) carries 2. -1 for NULL (error 4).
int zaric_get_ping_dg_id(ZaricSession *session) noexcept;

// ---------------------------------------------------------------------------
// Accessors

// zaric_session_state: the address of |session|'s entity-type state word
// (ZaricSession::etype_state), which a protocol library's session creator
// and demultiplexer use; NULL for NULL ("NULL session does not have a
// state").
void **zaric_session_state(ZaricSession *session) noexcept;

// zaric_get_own_entity: the local entity of |session|'s comm; NULL for a NULL
// session, a closed session or one without a comm.
ZaricEntity *zaric_get_own_entity(ZaricSession *session) noexcept;

// zaric_get_entity_env: |entity|'s environment; NULL for NULL.
ZaricEnv *zaric_get_entity_env(ZaricEntity *entity) noexcept;

// zaric_get_entity_hook_by_idx: the address of hook slot |idx| (0 to 19,
// the position of the handler's identifier in the entity type's attribute
// list); NULL for a NULL entity or an index out of bounds.
ZaricHookFunc *zaric_get_entity_hook_by_idx(ZaricEntity *entity, int idx) noexcept;

// zaric_entity_foreach_session calls |fn| (when not NULL) for every session
// of every comm of |entity| and returns the number of sessions walked; -1
// when memory runs out. The walk takes each comm's session identifiers
// first and looks every session up again before its call, holding the comm
// (zaric::CommHold), so |fn| may end its session, another one of the comm,
// or let the comm go.
typedef void (*ZaricSessionWalkFunc)(ZaricSession *session, void *arg);
int zaric_entity_foreach_session(ZaricEntity *entity, ZaricSessionWalkFunc fn, void *arg) noexcept;

// ---------------------------------------------------------------------------
// Session inactivity timeouts

// zaric_set_session_timeout sets |session|'s inactivity timeout: a positive
// |ms| is stored and the timer restarted (the result of
// zaric_reschedule_timeout); 0 cancels a running timer. -1 for NULL (error
// 4), a closed session or a negative |ms|. At expiry the handler runs and a
// non-zero result ends the session; without a handler the session ends with
// SESSION_TIMEOUT.
int zaric_set_session_timeout(ZaricSession *session, int ms) noexcept;

// zaric_set_session_timeout_handler stores |handler|: 0; -1 for NULL (error
// 4) or a closed session.
int zaric_set_session_timeout_handler(ZaricSession *session, ZaricSessionFunc handler) noexcept;

// ---------------------------------------------------------------------------
// Datagrams and signals

// dg_alloc: a zero-filled ZaricDatagram record from malloc (freed with
// free); NULL with error 12 when memory runs out.
ZaricDatagram *dg_alloc() noexcept;

// dg_get_type: |dg|'s type in host order; -1 for NULL.
int dg_get_type(const ZaricDatagram *dg) noexcept;

// The identifiers that zaric_map_event_id gives the comm signals of
// sdk/zaric_comm.h.
enum : int {
  ZARIC_OLDREV_SIGNAL_CONNECTED = 0x21201,       // from 0x20001
  ZARIC_OLDREV_SIGNAL_CONNECT_FAILED = 0x21202,  // from 0x20003
  ZARIC_OLDREV_SIGNAL_UNCONGESTED = 0x21203,     // from 0x20002
};

// zaric_map_event_id maps 0x20001, 0x20002 and 0x20003 as above; any other
// value comes back unchanged.
int zaric_map_event_id(int signal) noexcept;

#endif  // ZARIC_SDK_ZARIC_OLDREV_H
