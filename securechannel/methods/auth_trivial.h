// The trivial methods: "none" authenticates nothing, "deny" always
// refuses. Both are registered in every identity's context, without
// opaques.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_TRIVIAL_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_TRIVIAL_H

#include "platform/loop/ktasync.h"
#include "securechannel/handshake/vix_ctx.h"

// none: both sides pop at once.
int auth_none_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_none_clnt_handler(KtConn *conn, void *data, int len) noexcept;

// deny: the server sends the result word 0 and ends the connection once it
// has gone ("auth_deny_srv_handler: %d: closing connection"). The client
// logs "auth_deny_clnt_handler: end conn" and pops: the handshake then reads
// the word 0 and records 122.
int auth_deny_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_deny_clnt_handler(KtConn *conn, void *data, int len) noexcept;

// Register "deny" / "none" in |vix|: 0 or -1.
int vix_add_deny_handlers(vix_env *vix) noexcept;
int vix_add_none_handlers(vix_env *vix) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_TRIVIAL_H
