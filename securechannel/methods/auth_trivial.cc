/*
 * Implements the trivial "none" and "deny" authentication methods as small handlers driven by the
 * connection's state number, plus functions that register each pair under its name. Every handler
 * ignores the delivered data. Each handler except the deny server only acts in state 0, where it
 * pops itself. The deny server instead sends the result word 0, moves to state 1 and closes on its
 * next call.
 */
#include "securechannel/methods/auth_trivial.h"

#include "platform/base/herror.h"

int auth_none_srv_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  if (conn->state == 0) {
    // Only a pop result of 1 continues the handshake; any other value becomes a handler error.
    return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
  }
  // These handlers never change the state, so any non-zero state is unexpected and closes the
  // connection.
  HERROR_DEBUG(0, "auth_none_srv_handler: %d: unknown state %d", conn->id, conn->state);
  return KTASYNC_HANDLER_CLOSE;
}

int auth_none_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  if (conn->state == 0) {
    return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
  }
  HERROR_DEBUG(0, "auth_none_clnt_handler: %d: unknown state %d", conn->id, conn->state);
  return KTASYNC_HANDLER_CLOSE;
}

int auth_deny_srv_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  switch (conn->state) {
    case 0:
      // The result word 0: the client reports the refusal.
      if (ktasync_conn_send_int(conn, 0) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      // The close happens on the next call, in state 1, so the result word is sent before the
      // connection ends.
      conn->state = 1;
      return KTASYNC_HANDLER_CONTINUE;
    case 1:
      HERROR_DEBUG(0, "auth_deny_srv_handler: %d: closing connection", conn->id);
      return KTASYNC_HANDLER_CLOSE;
    default:
      HERROR_DEBUG(0, "auth_deny_srv_handler: %d: unknown state %d", conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

int auth_deny_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  if (conn->state == 0) {
    // The client does not end the connection itself: the handshake reads
    // the server's word 0 and reports the refusal with its own code.
    HERROR_DEBUG(0, "auth_deny_clnt_handler: end conn");
    // Same pop rule as "none": the result of 1 continues, anything else is an error.
    return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
  }
  HERROR_DEBUG(0, "auth_deny_clnt_handler: %d: unknown state %d", conn->id, conn->state);
  return KTASYNC_HANDLER_CLOSE;
}

int vix_add_deny_handlers(vix_env *vix) noexcept {
  // The result of vix_add_auth_handler is returned unchanged.
  return vix_add_auth_handler(vix, "deny", auth_deny_srv_handler, auth_deny_clnt_handler, nullptr,
                              nullptr);
}

int vix_add_none_handlers(vix_env *vix) noexcept {
  return vix_add_auth_handler(vix, "none", auth_none_srv_handler, auth_none_clnt_handler, nullptr,
                              nullptr);
}
