// Sessions: one conversation between a local entity and a peer entity,
// carried by a comm (sdk/zaric_comm.h) and named by the 32-bit session
// identifier that every datagram header carries.
//
// The client creates a session and sends CREATE_SESSION (type 1) or
// CREATE_GENERIC_SESSION (type 16); the server creates its session when that
// datagram arrives (zaric_demultiplex_datagram calls zaric_create_session)
// and answers ESTABLISHED (type 5). A session calls the hooks of its entity
// type and of the application when it is created, established and destroyed.
// It ends by the application (zaric_end_session), by its peer (END, RESET,
// DROP), by its comm's loss or by its inactivity timeout; its destruction
// sends END unless the peer ended it.
//
// Inside a session's own callbacks, end it with zaric_end_session (the
// destruction runs at the next turn of the loop); zaric_destroy_session frees
// the record at once. A hook or callback may also destroy the session's comm
// or its entity (zaric_destroy_comm, zaric_destroy_entity): the SDK then
// touches neither again once the call returns, and each session still gets
// each of its deletor hooks exactly once.
//
// Everything here runs on the thread of the environment's event loop.
#ifndef ZARIC_SDK_ZARIC_SESSION_H
#define ZARIC_SDK_ZARIC_SESSION_H

#include <cstdint>

#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

struct ZaricRpcWaitList;
struct ZaricPingRecord;

// ---------------------------------------------------------------------------
// Datagram types of the SDK core. A protocol's own types start at 0x200; an
// entity type with identifier t owns the types whose high byte, lowest bit
// cleared, equals t with its lowest bit cleared.

enum : int {
  DGTYPE_CREATE_SESSION = 1,
  DGTYPE_DROP_SESSION = 2,
  DGTYPE_END = 3,
  DGTYPE_RESET = 4,
  DGTYPE_ESTABLISHED = 5,
  DGTYPE_BAD_VERSION = 6,
  DGTYPE_COMM_MAY_CLOSE = 10,  // session identifier 0
  PING_ENTITY_REQUEST = 11,
  DGTYPE_PING_ENTITY_REPLY = 12,  // "ddccds"
  DGTYPE_PING_PEER_REQUEST = 13,  // "dd"
  DGTYPE_PING_PEER_REPLY = 14,    // "dd" ["+i"]
  DGTYPE_KEEP_ALIVE = 15,
  DGTYPE_CREATE_GENERIC_SESSION = 16,
  DGTYPE_FRAGMENT = 17,          // "hddddb"
  DGTYPE_RPC_NO_WAITER = 0x100,  // "d": the type nobody waits for
  DGTYPE_RPC_VERSION_REQUEST = 0x10A,
  DGTYPE_RPC_VERSION_REPLY = 0x10B,  // "dddss"
};

// ---------------------------------------------------------------------------
// The session record

// ZaricSession::flags
enum : int {
  ZARIC_SESS_CLOSED = 0x01,          // its end is scheduled: nothing more is sent
                                     // or demultiplexed
  ZARIC_SESS_READ_SUSPENDED = 0x02,  // holds a read suspension of its comm
  ZARIC_SESS_PEER_ENDED = 0x04,      // the peer ended or dropped it: no END
  ZARIC_SESS_NO_PEER = 0x08,         // survives its comm's loss on the void comm
  ZARIC_SESS_ON_VOID = 0x10,         // moved to the void comm
  ZARIC_SESS_CREATED = 0x20,         // the application's creator was called
  ZARIC_SESS_ATTACHED = 0x40,        // the entity type's creator was called
};

// End reasons (ZaricSession::end_reason). zaric_session_end_reason_name
// gives their names.
enum ZaricEndReason : int {
  SESSION_NOT_ENDED = 0,
  END_BY_APPLICATION = 1,
  UNABLE_TO_ATTACH_COMM = 2,
  ENTITY_TYPE_SESSION_INIT_FAIL = 3,
  ENTITY_SESSION_INIT_FAIL = 4,
  COMM_FAILURE = 5,
  BAD_VERSION = 6,
  PEER_SEND_DROP = 7,
  PEER_ENDED = 8,
  PEER_SEND_RESET = 9,
  COMM_IS_DEAD = 10,
  VIX_FAILURE = 11,
  SESSION_TIMEOUT = 12,
};

enum : int { ZARIC_SESSION_NAME_LEN = 24 };

// Allocated zero-filled. The identifier must stay the first field: datagram
// code reads it there (dg_set_header with a session).
struct ZaricSession {
  uint32_t id;                        // the identifier in datagram headers
  char name[ZARIC_SESSION_NAME_LEN];  // "SESSION ID:%d"
  void *reserved0;
  ZaricEnv *env;                     // the local entity's environment
  ZaricComm *comm;                   // the carrying comm
  void *etype_state;                 // the protocol library's (its creator sets, its deletor frees)
  int end_reason;                    // ZaricEndReason; set when the session is destroyed
  int flags;                         // ZARIC_SESS_*
  ZaricRpcWaitList *rpc;             // RPC wait list; NULL when empty
  void *opaque;                      // the application's slot (zaric_session_opaque)
  int ping_state;                    // bit 0: a ping is outstanding
  int ping_id;                       // identifier of the outstanding ping
  ZaricPingRecord *ping;             // the outstanding ping's record (sdk/zaric_ping.h)
  int keep_alive_interval;           // ms; 0 none (set by the application)
  int generic_flags;                 // bit 0: generic session
  int timeout;                       // inactivity timeout in ms; 0 none
  ZaricSessionFunc timeout_handler;  // or NULL: the session ends at the timeout
  void *reserved1;
};

// ---------------------------------------------------------------------------
// Sessions

// zaric_create_session creates session |id| on |comm| (generic when
// |generic| is not 0), the server side when CREATE arrives and the client
// side for zaric_new_session_e (protocols/client/): registers the version
// RPC, attaches it to the comm, then calls the entity type's (generic)
// session creator and the entity's (generic) session creator handler.
// Returns the session, or NULL: for a NULL comm; when memory runs out (error
// 12); when the identifier is already on the comm (error 7); when a creator
// fails, after the session was destroyed with the reason of the failed step
// (END then goes to the peer).
// Calls the creators before it returns.
ZaricSession *zaric_create_session(uint32_t id, ZaricComm *comm, int generic) noexcept;

// zaric_destroy_session destroys |session| at once with |reason|: sends END
// (forced) unless the peer ended it, calls the deletor hooks of the creators
// that ran, detaches it from its comm (the comm is destroyed 117 s later when
// no session needs it any more), cancels its timers, calls every waiting RPC
// callback with no datagram, fills the record with 0xAB and frees it. A
// session that never reached a comm sends nothing. NULL only logs.
void zaric_destroy_session(ZaricSession *session, int reason) noexcept;

// zaric_end_session is zaric_end_session_e with END_BY_APPLICATION.
void zaric_end_session(ZaricSession *session) noexcept;

// zaric_end_session_e marks |session| closed and schedules its destruction at
// the next turn of the loop, with END_BY_APPLICATION or SESSION_TIMEOUT (any
// other reason is logged and taken as END_BY_APPLICATION). A session that is
// already closed only logs. The session stays valid until the timer runs.
void zaric_end_session_e(ZaricSession *session, int reason) noexcept;

// is_generic_session: -1 for a generic session, 0 otherwise; -1 for NULL.
int is_generic_session(ZaricSession *session) noexcept;

// zaric_session_opaque returns the address of the application slot, which
// the caller reads and writes; NULL for NULL.
void **zaric_session_opaque(ZaricSession *session) noexcept;

// zaric_session_set_flags sets |flags| (ZARIC_SESS_*) on |session| and keeps
// its comm's count of the sessions that need it (zaric_comm_is_needed) in
// step. Flags 0x04 and 0x08 are set through here, never by writing the field
// directly, or the comm would be kept or released on a stale count. Bits the
// SDK keeps for itself are ignored, so passing the session's whole word back
// with a flag added is safe. Nothing for NULL.
void zaric_session_set_flags(ZaricSession *session, int flags) noexcept;

// zaric_session_end_reason_name returns the printed name of |reason|
// ("SESSION_NOT_ENDED" ... "SESSION_TIMEOUT"), "UNKNOWN" outside the table.
const char *zaric_session_end_reason_name(int reason) noexcept;

// ---------------------------------------------------------------------------
// Sending

// zaric_send_datagram_e sends |dg| on |session|'s comm in |mode|
// (ZARIC_SEND_NORMAL 0 or ZARIC_SEND_FORCED 2) and restarts the session's
// inactivity timer. 0, or -1: a closed session (error 11), a congested comm
// in mode 0 (error 18), or the comm's own failure (zaric_comm_send_datagram).
int zaric_send_datagram_e(ZaricSession *session, ZaricDatagram *dg, int mode) noexcept;
int zaric_send_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;
int zaric_send_datagram_forced(ZaricSession *session, ZaricDatagram *dg) noexcept;

// zaric_send_control_dg sends a datagram of |type| without payload for
// |session|, or, when |session| is NULL, for session |id| on |comm| (a
// session this side does not hold: RESET, COMM_MAY_CLOSE). 0 or -1 as
// zaric_send_datagram_e.
int zaric_send_control_dg(ZaricSession *session, int type, ZaricComm *comm, uint32_t id,
                          int mode) noexcept;
int zaric_send_control_dg_forced(ZaricSession *session, int type, ZaricComm *comm,
                                 uint32_t id) noexcept;

// zaric_reschedule_timeout restarts |session|'s inactivity timer (nothing
// when its timeout is 0); 0. When the timer runs on an open session, the
// timeout handler is called, and a non-zero result ends the session; without
// a handler the session ends with SESSION_TIMEOUT. The timer then re-arms
// while the timeout is not 0.
int zaric_reschedule_timeout(ZaricSession *session) noexcept;

// ---------------------------------------------------------------------------
// Sessions on comms

// zaric_comm_add_session puts |session| into |comm|'s table and makes |comm|
// its comm; a pending delayed destruction of the comm is cancelled, and the
// comm is no longer idle. 0, or -1: the identifier is on the comm already
// (error 7), memory runs out (error 12), a NULL argument (error 4).
int zaric_comm_add_session(ZaricSession *session, ZaricComm *comm) noexcept;

// zaric_comm_remove_session takes |session| out of |comm|'s table (nothing
// for NULL or a closed comm) after handing its keep-alive duty on. When the
// table becomes empty on a passive comm, or on a comm of an entity with one
// session per comm, the peer is sent COMM_MAY_CLOSE. 0.
int zaric_comm_remove_session(ZaricSession *session, ZaricComm *comm) noexcept;

// zaric_session_move_to_void_comm moves a session that does not need a peer
// (flag 0x08) from its comm to its entity's void comm (made on first need),
// where it stays open and its datagrams are dropped. 0, or -1 when the
// session does not qualify or the move fails.
int zaric_session_move_to_void_comm(ZaricSession *session) noexcept;

namespace zaric {

// session_hook returns the handler the application stored in hook |slot| of
// |session|'s local entity, as the ZaricHookFunc it was passed as (a protocol
// library converts it back to its own type), or NULL when the session, its
// comm or its entity is missing or the slot is empty.
ZaricHookFunc session_hook(const ZaricSession *session, int slot) noexcept;

}  // namespace zaric

#endif  // ZARIC_SDK_ZARIC_SESSION_H
