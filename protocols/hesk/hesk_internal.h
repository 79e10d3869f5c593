// What the OID-query library's client and server sides share.
#ifndef ZARIC_PROTOCOLS_HESK_HESK_INTERNAL_H
#define ZARIC_PROTOCOLS_HESK_HESK_INTERNAL_H

#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"

namespace zaric {

// hesk_entity_hook returns the handler the application stored in hook
// |slot| of |session|'s local entity (converted to ZaricHookFunc; the
// caller converts it back to its own type), or NULL when there is none.
inline ZaricHookFunc hesk_entity_hook(ZaricSession *session, int slot) {
  ZaricEntity *entity =
      session != nullptr && session->comm != nullptr ? session->comm->local : nullptr;
  return entity != nullptr ? entity->hooks[slot] : nullptr;
}

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_HESK_HESK_INTERNAL_H
