#include "protocols/client/zaric_client.h"

#include <cstdint>

#include "platform/base/herror.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"

ZaricSession *zaric_new_session_e(ZaricEntity *local, ZaricEntity *peer, int comm_type,
                                  int generic) noexcept {
  if (local == nullptr || peer == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  uint32_t id = zaric_env_next_id(local->env);
  // Sessions to one peer share the comm kept under the peer's identifier. A
  // session that must have a comm of its own takes its own identifier as the
  // key: identifiers of one environment never repeat an entity's, so no other
  // session finds that comm.
  bool single = ((local->flags | peer->flags) & ZARIC_ENT_SINGLE_SESSION) != 0;
  uint32_t key = single ? id : peer->id;
  ZaricComm *comm = zaric_get_comm(local, peer, comm_type, 0, nullptr, key);
  if (comm == nullptr) {
    return nullptr;
  }
#if ZARIC_OLDREV
  // The older revision's zaric_get_comm hands back a comm whatever its state
  // but condemned; only a closed (or condemned) one cannot carry the session.
  constexpr int kUnusable = ZARIC_COMM_CLOSED | ZARIC_COMM_CONDEMNED;
#else
  // zaric_get_comm replaces a comm that is closed, idle or condemned rather
  // than return it; this check only guards against a comm that could not
  // carry the session anyway.
  constexpr int kUnusable = ZARIC_COMM_CLOSED | ZARIC_COMM_IDLE | ZARIC_COMM_CONDEMNED;
#endif
  if ((comm->state & kUnusable) != 0) {
    HERROR_DEBUG(0, "zaric_new_session_e: Comm is closed");
    return nullptr;
  }
  ZaricSession *session = zaric_create_session(id, comm, generic);
  if (session == nullptr) {
    return nullptr;
  }
  int type = generic != 0 ? DGTYPE_CREATE_GENERIC_SESSION : DGTYPE_CREATE_SESSION;
  if (zaric_send_control_dg_forced(session, type, nullptr, id) != 0) {
    HERROR_DEBUG(0, generic != 0
                        ? "zaric_new_session_e: Unable to send DGTYPE_CREATE_GENERIC_SESSION..."
                        : "zaric_new_session_e: Unable to send DGTYPE_CREATE_SESSION...");
    zaric_destroy_session(session, COMM_FAILURE);
    return nullptr;
  }
  return session;
}

ZaricSession *zaric_new_session(ZaricEntity *local, ZaricEntity *peer, int comm_type) noexcept {
  return zaric_new_session_e(local, peer, comm_type, 0);
}

ZaricEnv *zaric_session_get_env(ZaricSession *session) noexcept {
  return session->env;
}
