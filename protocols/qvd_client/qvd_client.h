// The management add-on protocol: a named, versioned client (an "add-on")
// opens a session to the management daemon over the secure channel,
// announces itself with a hello, and then exchanges data datagrams that
// begin with a 16-bit command code. Both sides are here: the client side
// that an add-on program uses, and the server side whose entity type a
// daemon creates its listening entity with, supplying the hooks.
//
// Wire (sdk/zaric_dg.h letters; both types carry the session identifier):
//   QVD_DG_HELLO 0x1201 client -> server "ss": add-on name, version
//   QVD_DG_HELLO 0x1201 server -> client "d": status (0 accepted; 2 the name
//                is not the session's secure-channel service; any other
//                value is the daemon's)
//   QVD_DG_DATA  0x1202 either way "h": command code, then the command's own
//                data.
// Entity types 18 (client) and 19 (server) own datagram types 0x1200 to
// 0x13FF. Every add-on name has its own client entity and its own server
// entity, whose secure-channel service is the add-on name, so the policy's
// rules see the add-on name as the service.
//
// Built on the older SDK revision (sdk/zaric_oldrev.h,
// securechannel/vix_oldrev.h). Everything runs on the thread of the
// environment's event loop; the library keeps no lock.
#ifndef ZARIC_PROTOCOLS_QVD_CLIENT_QVD_CLIENT_H
#define ZARIC_PROTOCOLS_QVD_CLIENT_QVD_CLIENT_H

#include <cstdint>

#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

enum : int {
  QVD_CLIENT_ENTITY_TYPE = 18,
  QVD_SERVER_ENTITY_TYPE = 19,
  QVD_DG_HELLO = 0x1201,
  QVD_DG_DATA = 0x1202,
  QVD_HELLO_SERVICE_MISMATCH = 2,  // hello status: name is not the service
};

// Entity hook identifiers (the handler attributes of zaric_init_entity); the
// position in the type's attribute list is the hook slot.
enum : int {
  QVD_DATA_HOOK = 0x11300,         // slot 1 on both sides
  QVD_HELLO_HOOK = 0x11301,        // server slot 0: QvdHelloHook
  QVD_SIGNAL_HOOK = 0x11302,       // slot 2 on both sides
  QVD_HELLO_REPLY_HOOK = 0x11303,  // client slot 0
  QVD_SPARE_HOOK = 0x11304,        // slot 3: accepted, never called
};

// The hooks a daemon gives its server entity (zaric_init_entity with
// qvd_server_entity_type(), cast to ZaricHookFunc). The library tests that
// each was registered before calling it: a hello or data datagram for a
// missing hook ends the session.
// - hello: sets |*status| (sent back in the hello reply) and returns 0 to
//   keep the session, anything else to end it after the reply;
// - data: the datagram's read position is at its start; the code is read
//   with qvd_addon_scan_code. 0 keeps the session, anything else ends it;
// - signal: the comm's send congestion has cleared.
typedef int (*QvdHelloHook)(ZaricSession *session, const char *name, const char *version,
                            int *status);
typedef int (*QvdServerDataHook)(ZaricSession *session, ZaricDatagram *dg);
typedef void (*QvdServerSignalHook)(ZaricSession *session);

// qvd_server_entity_type: the server side's entity type (identifier 19,
// name "qvd"), filled on first use.
const ZaricEntityType *qvd_server_entity_type() noexcept;

// ---------------------------------------------------------------------------
// Client side

struct QvdClient;  // one per program
struct QvdServer;  // one per management server

// The add-on's handlers (attributes of qvd_client_open_addon).
typedef int (*QvdInitHandler)(ZaricSession *session);   // non-zero ends the session
typedef void (*QvdEndHandler)(ZaricSession *session);   // the session is going
typedef int (*QvdDataHandler)(ZaricSession *session, ZaricDatagram *dg,
                              uint16_t code);           // non-zero ends the session
typedef void (*QvdSignalHandler)(ZaricSession *session, int word);  // congestion cleared
typedef int (*QvdEstablishedHandler)(ZaricSession *session);

// Attributes of qvd_client_open_addon, each followed by its value, the list
// ended by QVD_ADDON_END_OF_LIST. Handlers are passed as their function
// pointer types (nullptr, never a bare 0, for none), QVD_ADDON_TIMEOUT as an
// int.
enum QvdAddonAttr : int {
  QVD_ADDON_END_OF_LIST = 0,
  QVD_ADDON_INIT_HANDLER = 1,         // QvdInitHandler
  QVD_ADDON_END_HANDLER = 2,          // QvdEndHandler
  QVD_ADDON_DG_HANDLER = 3,           // QvdDataHandler
  QVD_ADDON_SIGNAL_HANDLER = 4,       // QvdSignalHandler
  QVD_ADDON_TIMEOUT_HANDLER = 5,      // ZaricSessionFunc
  QVD_ADDON_TIMEOUT = 6,              // int ms
  QVD_ADDON_ESTABLISHED_HANDLER = 7,  // QvdEstablishedHandler
};

// qvd_client_create: the client record of |env|, or NULL when memory runs
// out. Registers the client entity type on first use.
QvdClient *qvd_client_create(ZaricEnv *env) noexcept;

// qvd_client_destroy ends every session of its entities and destroys them
// (at once when they had no session, on the next turn of the loop
// otherwise), then frees the record. NULL is ignored.
void qvd_client_destroy(QvdClient *client) noexcept;

// qvd_server_create: the record of the management server at |ip| (network
// order) and |port| (host order) whose secure-channel name is |vix_name|
// (copied; NULL: none), or NULL when memory runs out.
QvdServer *qvd_server_create(ZaricEnv *env, uint32_t ip, uint16_t port,
                             const char *vix_name) noexcept;

// qvd_server_destroy destroys its entities as qvd_client_destroy does and
// frees the record. NULL is ignored.
void qvd_server_destroy(QvdServer *server) noexcept;

// qvd_client_open_addon opens a session of add-on |name| |version| to
// |server|: creates the pair of entities on first use of the name, sends the
// hello, stores the attributes, sets the timeout when both a timeout handler
// and a non-zero timeout were given, and runs the init handler. NULL (a
// session already made is ended) for a NULL name or version, an entity or
// session that cannot be made, a hello not sent, an unknown attribute, or an
// init handler that returns non-zero.
ZaricSession *qvd_client_open_addon(QvdServer *server, QvdClient *client, const char *name,
                                    const char *version, ...) noexcept;

// qvd_addon_dg_init initialises |dg| as a data datagram (0x1202) of
// |session| over the caller's |buf| of |cap| bytes and writes |code|: the
// result of that write (0 or -1).
int qvd_addon_dg_init(ZaricDatagram *dg, ZaricSession *session, uint16_t code, char *buf,
                      int cap) noexcept;

// qvd_addon_send sends |dg| on |session| when its type is 0x1202; -1
// unsent for any other type.
int qvd_addon_send(ZaricSession *session, ZaricDatagram *dg) noexcept;

// qvd_addon_scan_code reads the command code from the start of the payload;
// what follows is read with dg_scanf_next (protocols/qvd_client/qvd_assert.h).
int qvd_addon_scan_code(ZaricDatagram *dg, uint16_t *code) noexcept;

// The add-on record of a client session: the application's value, the name
// and the version; NULL (set: nothing) for a session without a record.
void *qvd_addon_get_opaque(ZaricSession *session) noexcept;
void qvd_addon_set_opaque(ZaricSession *session, void *value) noexcept;
const char *qvd_addon_get_name(ZaricSession *session) noexcept;
const char *qvd_addon_get_version(ZaricSession *session) noexcept;

// qvd_addon_get_status: the status word of the add-on record, which the end
// handler reads to learn why the session went: the status of the hello reply
// (0 accepted, 2 the name is not the service, else the daemon's), 1 once the
// library itself ended the session (qvd_end_addon_sessions); 0 for a session
// without a record.
int qvd_addon_get_status(ZaricSession *session) noexcept;

// qvd_end_addon_sessions ends every session of |entity| whose add-on name
// and version equal |name| and |version| (every session when both are
// NULL). Returns the number of sessions walked, -1 on failure.
int qvd_end_addon_sessions(ZaricEntity *entity, const char *name, const char *version) noexcept;

#endif  // ZARIC_PROTOCOLS_QVD_CLIENT_QVD_CLIENT_H
