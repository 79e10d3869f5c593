// Entities: one end of a protocol inside a program.
//
// An entity is built on an environment from an entity type (the protocol's
// static descriptor, ZaricEntityType below) and an attribute list; the
// per-entity configuration keys under the entity's name ("port",
// "auth_port", "auth_type", "ip", "host", "conn_buf_size", "no_nagle",
// "max_dg_size", "zaric_entity_vix_name") then override the attributes. A
// server entity listens on a plain TCP port and on an authenticated port
// served by the secure channel. The application destroys its entities before
// the environment.
#ifndef ZARIC_SDK_ZARIC_ENTITY_H
#define ZARIC_SDK_ZARIC_ENTITY_H

#include <cstdarg>
#include <cstdint>

#include "platform/loop/ktasync.h"
#include "sdk/zaric_env.h"

// ---------------------------------------------------------------------------
// Entity types and entities

// The secure channel's records an entity holds as opaque handles
// (securechannel/vix_interface.h).
struct vix_server_rec;
struct vix_rule_handle;

// Handler types.
typedef int (*ZaricDemuxFunc)(ZaricSession *session, ZaricDatagram *dg);
typedef int (*ZaricSessionFunc)(ZaricSession *session);  // 0 on success
typedef void (*ZaricSessionVoidFunc)(ZaricSession *session);
typedef void (*ZaricSignalFunc)(ZaricSession *session, int signal, void *data);
typedef int (*ZaricCtxDecisionFunc)(ZaricConnInfo *info, int *out_ctx_id);
struct ZaricEntity;
typedef void (*ZaricAuthFailFunc)(ZaricEntity *entity, uint32_t peer_ip, int code,
                                  const char *text);
// A protocol's own handler (hook slot). The SDK only stores it; the protocol
// library converts it back to the handler's real type before calling it, and
// its callers pass the handler converted to ZaricHookFunc.
typedef void (*ZaricHookFunc)(void);

enum : int { ZARIC_ENTITY_TYPE_MAX_ATTRS = 20 };

// The static descriptor through which a protocol library plugs into the SDK.
// Any function may be NULL.
struct ZaricEntityType {
  int id;                // datagram types id*256 .. id*256+0x1FF
  const char *name;      // default service name
  ZaricDemuxFunc demux;  // 0 accepted; -2, -1, 1 end the session
  ZaricSessionFunc session_creator;
  ZaricSessionVoidFunc session_deletor;
  ZaricSignalFunc signal_hook;  // (session, signal, NULL)
  ZaricSessionFunc generic_session_creator;
  ZaricSessionVoidFunc generic_session_deletor;
  ZaricSessionVoidFunc end_hook;  // first when a plain session is destroyed
  ZaricSessionFunc established_hook;
  const int *attrs;  // handler attribute identifiers, ended by a
                     // negative value; at most 20 entries
};

// Attributes of zaric_init_entity.
enum ZaricEntityAttr : int {
  ZARIC_ENTITY_NAME = -3,                           // const char * or NULL (no name)
  ZARIC_SERVER_PORT = -4,                           // int, network order
  ZARIC_SERVER_IP = -5,                             // uint32_t, network order
  ZARIC_SERVER_AUTH_PORT = -6,                      // int, network order
  ZARIC_SERVER_AUTH_TYPE = -7,                      // int code
  ZARIC_SINGLE_SESSION_COMM = -9,                   // no value
  ZARIC_SESSION_MULTIPLICITY = -11,                 // int
  ZARIC_ENTITY_VIX_NAME = -12,                      // const char * or NULL
  ZARIC_ENTITY_VIX_SERVICE = -13,                   // const char * or NULL
  ZARIC_AUTH_FAIL_HANDLER = -14,                    // ZaricAuthFailFunc
  ZARIC_MEM_COMM = -15,                             // no value
  ZARIC_VIX_CTX_DECISION = -16,                     // int: VIX_CTX_*
  ZARIC_ENTITY_VIX_RULES = -17,                     // int: 0 both, 1 inbound, 2 outbound
  ZARIC_CONN_BUF_SIZE = -18,                        // int
  ZARIC_NO_NAGLE = -19,                             // no value
  ZARIC_QUEUE_SIZE_LIMIT = -100,                    // int
  ZARIC_SESSION_CREATOR_HANDLER = 0x10006,          // ZaricSessionFunc
  ZARIC_SESSION_DELETOR_HANDLER = 0x10007,          // ZaricSessionVoidFunc
  ZARIC_SIGNALS_HANDLER = 0x10008,                  // ZaricSignalFunc
  ZARIC_SESSION_ESTABLISHED_HANDLER = 0x10009,      // ZaricSessionFunc
  ZARIC_GENERIC_SESSION_CREATOR_HANDLER = 0x1000A,  // ZaricSessionFunc
  ZARIC_GENERIC_SESSION_DELETOR_HANDLER = 0x1000B,  // ZaricSessionVoidFunc
  ZARIC_VIX_CTX_ID_DECISION_HANDLER = 0x1000C,      // ZaricCtxDecisionFunc
};

// Context-decision states (ZARIC_VIX_CTX_DECISION).
enum : int {
  VIX_CTX_ACCEPT = 1,
  VIX_CTX_CLIENT_VIX_NAME = 2,
  VIX_CTX_SERVER_VIX_NAME = 3,
};

// Entity flag bits.
enum : int {
  ZARIC_ENT_DESTROYING = 1,
  ZARIC_ENT_SINGLE_SESSION = 2,
  ZARIC_ENT_SERVER_RUNNING = 4,
  // The plain listener rests at the descriptor limit; its accept failure has
  // been reported once for this wait.
  ZARIC_ENT_ACCEPT_WAITING = 8,
};

enum : int { ZARIC_ENTITY_MAX_RULES = 9 };

struct ZaricEntity {
  ZaricEnv *env;
  uint32_t id;  // zaric_env_next_id at creation
  char *name;   // owned
  void *reserved0;
  uint32_t ip;         // IPv4 address, network order
  uint16_t port;       // network order; 0: no plain listener
  uint16_t auth_port;  // network order; 0: no secure listener
  int auth_type;       // authentication type code
  int listen_sock;     // -1 when none
  void *reserved1[2];
  const ZaricEntityType *type;
  ZaricSessionFunc session_creator;
  ZaricSessionVoidFunc session_deletor;
  ZaricSessionFunc established_handler;
  ZaricSessionFunc generic_session_creator;
  ZaricSessionVoidFunc generic_session_deletor;
  ZaricSignalFunc signals_handler;
  ZaricAuthFailFunc auth_fail_handler;
  ZaricCtxDecisionFunc ctx_decision_handler;
  ZaricHookFunc hooks[ZARIC_ENTITY_TYPE_MAX_ATTRS];  // slot i: the type's attrs[i]
  HashTable *comms;                                  // comm key -> ZaricComm (1024 buckets)
  ZaricComm *void_comm;
  int session_multiplicity;
  int queue_size_limit;
  int flags;                   // ZARIC_ENT_*
  vix_server_rec *vix_server;  // the secure-channel listener
  char *vix_name;              // owned, shorter than 256 characters
  char *service_name;          // owned; default a copy of the type's name
  int mem_comm;                // bit 0: in-process event flag
  int mem_event_id;            // in-process event identifier
  int rule_count;
  vix_rule_handle *rules[ZARIC_ENTITY_MAX_RULES];
  int ctx_decision_state;  // VIX_CTX_*, default 2
  int rule_selection;      // 0 both, 1 inbound only, 2 outbound only
  int conn_buf_size;       // 0x100000 at creation
  int no_nagle;
  // The largest payload a comm of this entity's connections (accepted ones
  // of a server, outgoing ones to the server it describes) reassembles from
  // fragments; ZARIC_DEFAULT_MAX_DG_SIZE at creation, key "max_dg_size".
  int max_dg_size;
};

// The default of ZaricEntity::max_dg_size: 16 MiB. The SDK's own datagrams
// and every request the client libraries build fit 0x10000 bytes and are
// never fragmented; the largest reply this system's programs send as they
// are run is an OID server's answer to a whole-tree read of its bench table
// with no size limit, about 6.6 MiB, and a 4096-record log batch stays
// within it at 4 KiB a record. A peer can make a comm hold at most this much
// for a datagram in progress.
enum : int { ZARIC_DEFAULT_MAX_DG_SIZE = 0x1000000 };

// Authentication type codes (ZARIC_SERVER_AUTH_TYPE, key "auth_type").
enum : int {
  ZARIC_AUTH_NONE_GIVEN = 0,  // means 6
  ZARIC_AUTH_ZARIC = 1,       // "auth_zaric"
  ZARIC_AUTH_SSL_ZARIC = 2,   // "ssl_zaric"
  ZARIC_AUTH_SSL_ZARIC_SRV = 3,
  ZARIC_AUTH_SSL_CLEAR_ZARIC = 4,
  ZARIC_AUTH_NONE = 5,
  ZARIC_AUTH_KTN1 = 6,
  ZARIC_AUTH_SSL = 7,
  ZARIC_AUTH_SSLCA = 8,
  ZARIC_AUTH_ASYM_SSLCA = 9,
  ZARIC_AUTH_LOCAL = 10,
  ZARIC_AUTH_SSLCA_COMP = 11,
  ZARIC_AUTH_SSLCA_RC4 = 12,
  ZARIC_AUTH_SSLCA_RC4_COMP = 13,
  ZARIC_AUTH_ASYM_SSLCA_COMP = 14,
  ZARIC_AUTH_ASYM_SSLCA_RC4 = 15,
  ZARIC_AUTH_ASYM_SSLCA_RC4_COMP = 16,
  ZARIC_AUTH_SSL_CLEAR = 17,
  ZARIC_AUTH_SSLCA_CLEAR = 18,
  ZARIC_AUTH_QV_LOCAL = 999,
};

// ---------------------------------------------------------------------------
// Entity operations

// zaric_init_entity creates an entity of |type| on |env| from an attribute
// list ended by 0 (see ZaricEntityAttr; a protocol's own handler attribute
// is stored in the hook slot of its position in the type's list). A later
// value of an attribute replaces an earlier one; a NULL ZARIC_ENTITY_NAME
// leaves the entity without a name, while a NULL ZARIC_ENTITY_VIX_NAME or
// ZARIC_ENTITY_VIX_SERVICE keeps the value before it. Returns the entity,
// or NULL with the SDK error code set: 10 for an unknown attribute or a
// type listing more than 20 attributes, 12 when memory runs out; a failed
// configuration key or secure-channel rule also gives NULL.
ZaricEntity *zaric_init_entity(ZaricEnv *env, const ZaricEntityType *type, ...) noexcept;
ZaricEntity *zaric_v_init_entity(ZaricEnv *env, const ZaricEntityType *type, va_list args) noexcept;

// zaric_config_entity applies the entity's configuration keys: 0, or -1
// after a message for a bad value.
int zaric_config_entity(ZaricEntity *entity) noexcept;

// zaric_start_server starts listening on the entity's plain port (backlog
// SOMAXCONN) and, when it has one, its authenticated port. 0 (also when it
// already runs), or -1 after stopping what was started (error 14 when the
// plain port cannot be bound).
int zaric_start_server(ZaricEntity *entity) noexcept;

// zaric_stop_server closes the entity's listeners; 0.
int zaric_stop_server(ZaricEntity *entity) noexcept;

// zaric_destroy_entity stops the entity and frees it with its comms and its
// secure-channel rules. NULL does nothing.
void zaric_destroy_entity(ZaricEntity *entity) noexcept;

// zaric_get_auth_type returns the effective authentication type: 0 gives 6,
// 3 gives 2 on the client side (|server_side| 0); other codes unchanged.
int zaric_get_auth_type(ZaricEntity *entity, int server_side) noexcept;

// zaric_socket_create_and_bind makes a TCP socket listening (backlog
// SOMAXCONN, which the kernel caps at net.core.somaxconn) on |ip| and |port|
// (both network order; ip 0 for any) and stores it in |*out_sock|. A port of
// 0 gives 0 with |*out_sock| -1. 0, or -1 with error 14.
int zaric_socket_create_and_bind(uint32_t ip, uint16_t port, int *out_sock) noexcept;

// zaric_accept_handler is the read handler of the entity's plain listener
// |sock| (argument: the entity): it accepts the queued connections, at most
// 64 per call, and makes a passive, connected TCP comm of each (a connection
// no comm can be made for is ended, and the rest wait for the next call). At
// the descriptor limit (EMFILE, ENFILE) it stops watching the listener for
// 100 ms, then watches it again by itself; "Unable to accept" is printed once
// for such a wait, not for each retry. 0, or -1 when an accept or a
// connection record fails (error 1).
int zaric_accept_handler(int sock, void *arg) noexcept;

// zaric_new_auth_conn_to_server is the secure-channel listener's handler of
// an accepted connection, called as (connection, entity, 0). For a failed
// connection it reports the failure to the entity's authentication-failure
// callback and returns 0; NULL: error 1, -1. A good connection becomes a
// passive, connected authenticated comm (1); 0 when no comm can be made.
int zaric_new_auth_conn_to_server(KtConn *conn, void *arg, int len) noexcept;

#endif  // ZARIC_SDK_ZARIC_ENTITY_H
