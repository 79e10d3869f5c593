// Pings and keep-alives, the small exchanges below the protocols:
//
// - entity ping: PING_ENTITY_REQUEST (11) asks what kind of entity listens on
//   a comm; the answer (12, session 0) carries "ddccds": the entity type's
//   identifier, 1, 1, 1, 1, "version-1.0";
// - session ping: 13 ("dd": ping identifier, query value) measures a
//   session's round trip; the answer 14 carries "dd" (the identifier, an info
//   flag) and, when the flag is not 0, a configuration tree ("+i"). The
//   requester keeps a ZaricPingRecord in the session while the ping is
//   outstanding and hears the outcome through its callback;
// - keep-alive: one session of a comm (the one with the smallest non-zero
//   keep-alive interval) sends type 15 at that interval for all of them.
//   Received keep-alives are ignored.
// Every answer is sent forced, so congestion never blocks it.
//
// No component of the SDK sends 11 or 13 or sets a keep-alive interval: the
// requester of a session ping and the application setting an interval own
// those sides.
//
// Everything here runs on the thread of the environment's event loop.
#ifndef ZARIC_SDK_ZARIC_PING_H
#define ZARIC_SDK_ZARIC_PING_H

#include <cstdint>

#include "sdk/zaric_comm.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_session.h"

// The outcome of a session ping: (session, info flag, the answer's tree or
// NULL (borrowed for the call), round trip in ms, status, user data). Status
// 0 normally, -3 when the request could not be sent, -5 on timeout.
typedef void (*ZaricPingReplyFunc)(ZaricSession *session, int info_flag, zaric_info *tree,
                                   int round_trip_ms, int status, void *user_data);

enum : int {
  ZARIC_PING_OUTSTANDING = 1,  // ZaricSession::ping_state
  ZARIC_PING_SEND_FAILED = -3,
  ZARIC_PING_TIMED_OUT = -5,
};

// The record of an outstanding session ping, made by its requester (from
// malloc) and freed here when the ping completes.
struct ZaricPingRecord {
  ZaricPingReplyFunc callback;  // or NULL
  ZaricComm *comm;
  void *user_data;
  int status;
  ZaricSession *session;
  void *reserved;
  double send_time;  // ms of the loop's monotonic clock (zaric::T_event_now)
};

// The record of whoever asks a comm's entity type (comm->ping_record); the
// answer's type identifier lands in |peer_type|.
struct ZaricPingEntity {
  void *reserved[3];
  uint32_t peer_type;
};

// Handlers of the demultiplexer for types 11 to 14 (|dg| borrowed).
void zaric_got_ping_entity_request(ZaricComm *comm, ZaricDatagram *dg) noexcept;
void zaric_got_ping_entity_reply(ZaricComm *comm, ZaricDatagram *dg) noexcept;
void zaric_got_ping_peer_request(ZaricComm *comm, ZaricDatagram *dg) noexcept;
void zaric_got_ping_peer_reply(ZaricComm *comm, ZaricDatagram *dg) noexcept;

// zaric_ping_peer_timeout completes the ping of |record| with status -5;
// zaric_ping_peer_responder completes it with the record's status (the
// requester schedules it when its request could not be sent). Both call the
// callback, clear the session's ping state and free the record.
void zaric_ping_peer_timeout(ZaricPingRecord *record) noexcept;
void zaric_ping_peer_responder(ZaricPingRecord *record) noexcept;

// set_keep_alive makes the comm's keep-alive follow |session|'s interval:
// a smaller non-zero interval takes over; an interval of 0 on the owner hands
// the duty to the session with the smallest non-zero interval left. 0.
int set_keep_alive(ZaricSession *session) noexcept;

// zaric_stop_keep_alive sets |session|'s interval to 0 and hands its duty on:
// 0 (nothing on a closed or idle comm), -1 for NULL (error 4) or a session
// without a comm.
int zaric_stop_keep_alive(ZaricSession *session) noexcept;

// keep_alive_send sends one keep-alive for the comm's owner session and
// re-arms while the comm's interval is not 0.
void keep_alive_send(ZaricComm *comm) noexcept;

#endif  // ZARIC_SDK_ZARIC_PING_H
