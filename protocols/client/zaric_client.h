// Client-side session creation: how a client opens a session to a server
// entity. The SDK core creates server sessions on its own when CREATE
// arrives; a client calls zaric_new_session (or zaric_new_session_e for a
// generic session), which finds or makes the comm to the peer, creates the
// session on it and sends the CREATE datagram.
//
// Sessions from one local entity to one peer share one comm, within the
// local entity's session multiplicity (zaric_get_comm). When either entity
// was made with ZARIC_SINGLE_SESSION_COMM, every session gets a comm of its
// own.
//
// Everything here runs on the thread of the environment's event loop.
#ifndef ZARIC_PROTOCOLS_CLIENT_ZARIC_CLIENT_H
#define ZARIC_PROTOCOLS_CLIENT_ZARIC_CLIENT_H

#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

// zaric_new_session_e opens a session from |local| to |peer| over a comm of
// |comm_type| (ZARIC_COMM_* of sdk/zaric_comm.h, or ZARIC_COMM_RESOLVE to let
// the comm layer choose from the two entities); generic when |generic| is 1,
// plain when 0.
//
// The session's creators, the entity type's and then the application's, have
// run before it returns, so the application's slot holds whatever its
// creator stored there. CREATE_SESSION (type 1), or CREATE_GENERIC_SESSION
// (type 16) for a generic session, has been sent without payload, even on a
// congested comm; the session is returned before the peer answers, and the
// established hooks run when its ESTABLISHED arrives. The session belongs to
// its comm: the caller ends it with zaric_end_session.
//
// Returns NULL, having created nothing that survives the call:
// - for a NULL entity (error 4);
// - when no comm can be had (the comm layer's error code: 5 no comm type for
//   the peer, 8 a connect that failed at once, 12 no memory);
// - when the comm found is closed or going away;
// - when a creator refused the session: it was destroyed with
//   ENTITY_TYPE_SESSION_INIT_FAIL or ENTITY_SESSION_INIT_FAIL, and the
//   deletor hooks ran as for any destroyed session;
// - when a creator destroyed the session's comm or the local entity;
// - when CREATE could not be sent (for one, an application creator that
//   ended its own session): the session was destroyed with COMM_FAILURE.
ZaricSession *zaric_new_session_e(ZaricEntity *local, ZaricEntity *peer, int comm_type,
                                  int generic) noexcept;

// zaric_new_session is zaric_new_session_e for a plain session.
ZaricSession *zaric_new_session(ZaricEntity *local, ZaricEntity *peer, int comm_type) noexcept;

// zaric_session_get_env returns the environment of |session|, which must be
// a live session (no NULL check).
ZaricEnv *zaric_session_get_env(ZaricSession *session) noexcept;

#endif  // ZARIC_PROTOCOLS_CLIENT_ZARIC_CLIENT_H
