// The client side of the secure channel: connect to a server's
// authenticated port, run the handshake (vix_server.h gives the wire), check
// that the server is the identity the caller expected, run the chosen
// method's client handler, wait for the server's result word and hand the
// connection to the caller's application handler.
//
// The completion (the application handler) is told exactly once: with NULL
// when the connect failed; with the connection marked closed when the
// handshake failed (its status record then holds the code, 102 to 149, and
// the text); with the open connection when it succeeded. It may run before
// vix_client_connect returns; after a return of -1 it does not run.
#ifndef ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CLIENT_H
#define ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CLIENT_H

#include <cstdint>

#include "platform/loop/ktasync.h"
#include "securechannel/handshake/vix_ctx.h"

// The connection's opaque during the handshake (freed by
// vix_client_conn_free, with the connection).
struct vix_client_conn {
  vix_env *vix;
  char my_vix_name[257];
  int n_methods;         // announced by the server
  char **methods;        // received names (copies)
  int n_received;
  uint16_t server_port;  // network order
  int server_name_unknown;
  char expected_server_name[257];
  PM_policy *policy;
  char *service_name;
  KtConnHandler app_handler;
  void *app_arg;
  uint32_t server_error;  // the code sent after 0xFFFFFFFF
  KtPeer *my_addrs;
  int mode;  // 0: the service number follows the version word at once
  vix_conn_status *status;  // also on KtConn::vix_status
};

// vix_client_connect starts an authenticated connect to |host| (dotted text
// or a name of the "hosts" table), |port| in host order, expecting the
// server to be |server_name| (NULL or "" for any), for |service|, with the
// completion |handler|(connection or NULL, |arg|, 0) and |tag| as the
// connection's tag: 0 when the connect has started, -1 otherwise (WSAEINVAL
// for an unknown host).
int vix_client_connect(vix_env *vix, ktd_env *t_env, const char *host, uint16_t port,
                       const char *server_name, const char *service, KtConnHandler handler,
                       void *arg, int tag) noexcept;

// vix_client_do_connect is the same with |addr| and |port| in network
// order. When ktasync_connect fails the completion has already been told
// (with NULL); this returns -1 (WSAEINVAL) without telling it again. The
// other failures (a NULL context, event environment or service, address 0,
// no memory, an expected name the policy cannot complete) return -1 before
// anything started: the completion is not told.
int vix_client_do_connect(vix_env *vix, ktd_env *t_env, uint32_t addr, uint16_t port,
                          const char *server_name, const char *service, KtConnHandler handler,
                          void *arg, int mode, int tag) noexcept;

// vix_client_do_connect_plain is vix_client_do_connect with mode 0 and tag
// 0, the form callers that know neither use.
int vix_client_do_connect_plain(vix_env *vix, ktd_env *t_env, uint32_t addr, uint16_t port,
                                const char *server_name, const char *service,
                                KtConnHandler handler, void *arg) noexcept;

// vix_client_handler is the client state machine (the connection handler).
int vix_client_handler(KtConn *conn, void *data, int len) noexcept;

// vix_client_conn_free frees the handshake record (the opaque destructor).
void vix_client_conn_free(void *opaque) noexcept;

#endif  // ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CLIENT_H
