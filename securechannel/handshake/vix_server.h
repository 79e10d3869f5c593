// The server side of the secure channel: the listener on an authenticated
// port, the accept path, and the state machine every accepted connection
// runs until a method has authenticated the peer and the connection goes to
// the listener's application handler.
//
// The wire (u32 big endian; a "string" is a u32 length counting its NUL,
// the characters and the NUL):
//   client: version word (0 refused), service number
//   server: version word 0x59000000
//   client: its VIX name (1 to 257)            above 0x41000000
//   client: the server name it expects          0x59000000 and above
//   server: its VIX name; the offered methods   above 0x41000000
//   client: the chosen method (1 to 257)        above 0x41000000
//   older peers instead: the address exchange and the server's one method
//   both: the method's own messages; server: the result word 1
// The connection's version is the smaller of the client's word and ours.
//
// vix_server_addrbind and vix_server_stop (vix_interface.h) are the
// listener's entry points; the listener record is vix_server_rec there.
// Every failure records its code (123 to 149, or -1 when no identity could
// be chosen; 148 when the handshake stalls for VIX_HANDSHAKE_TIMEOUT_MS)
// on the connection's status record and ends the connection; the
// end callback then hands it, marked closed, to the application handler,
// unless the listener was stopped or the application already had it.
#ifndef ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SERVER_H
#define ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SERVER_H

#include <cstdint>

#include "platform/loop/ktasync.h"
#include "sdk/zaric_entity.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/vix_interface.h"

// The own protocol version word and the thresholds of the older exchanges.
enum : uint32_t {
  VIX_VERSION = 0x59000000u,
  VIX_VERSION_NAMES = 0x41000000u,        // at or below: no names, one method
  VIX_VERSION_SERVER_NAME = 0x59000000u,  // and above: the expected server name
};

// The decision states of a listener (vix_server_rec::decision_state), when
// the identity that serves a connection is chosen, are the SDK's
// VIX_CTX_ACCEPT, VIX_CTX_CLIENT_VIX_NAME and VIX_CTX_SERVER_VIX_NAME
// (sdk/zaric_entity.h), which entities are configured with.

// The handshake's idle timeout, in ms.
enum : int { VIX_HANDSHAKE_TIMEOUT_MS = 25000 };

// The connection's opaque during the handshake (freed by
// vix_server_conn_free, with the connection).
struct vix_server_conn {
  char *service_name;
  char my_vix_name[257];
  char client_vix_name[257];
  char expected_server_name[257];  // "" when not sent
  int n_methods;
  char **methods;           // the offered names (copies)
  vix_server_rec *server;   // the listener, or the per-connection copy
  vix_conn_status *status;  // also on KtConn::vix_status
  int conn_id;
  // The listener itself, referenced for the whole handshake: the copy made
  // when an identity is chosen is not stopped with it, and a stopped
  // listener's entity may be gone.
  vix_server_rec *listener;
  int app_called;  // the application handler has had the connection
};

// vix_server_accept is the listener's read event (|sock| the listening
// socket, |arg| the vix_server_rec): accepts and starts the handshake. A
// would-block, ECONNABORTED, EPROTO and the network errors accept(2) passes
// on return quietly; EMFILE, ENFILE, ENOBUFS and ENOMEM pause the read event
// for a moment; other errors open a new listening socket in place of the
// old one.
int vix_server_accept(int sock, void *arg) noexcept;

// vix_new_conn starts the handshake on the accepted socket |sock|: 0, or -1
// with the socket closed (or the connection ended).
int vix_new_conn(int sock, vix_server_rec *server) noexcept;

// vix_server_handler is the server state machine (the connection handler).
int vix_server_handler(KtConn *conn, void *data, int len) noexcept;

// vix_server_conn_free frees the handshake record (the opaque destructor)
// and drops its references to the listener and to its copy.
void vix_server_conn_free(void *opaque) noexcept;

// vix_server_conn_end is the connection's end callback: it frees the peer
// record and, unless the application already had the connection or the
// listener was stopped, hands the failed connection (marked closed) to the
// application handler.
void vix_server_conn_end(KtConn *conn) noexcept;

// vix_server_set_vix_identity chooses the identity (context) that serves
// the connection through the listener's two callbacks: 1 when chosen, 0
// when the connection already has one, -1 on failure (also once the
// listener is stopped, before the decision or by the decision or lookup
// callback itself: their argument may be gone).
int vix_server_set_vix_identity(KtConn *conn) noexcept;

// vix_server_release drops a reference to a listener record (or to its
// per-connection copy), freeing it with the last.
void vix_server_release(vix_server_rec *server) noexcept;

#endif  // ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SERVER_H
