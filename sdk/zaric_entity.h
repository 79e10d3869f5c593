// Entities: one end of a protocol inside a program.
//
// An entity is built on an environment from an entity type (the protocol's
// static descriptor, sdk/zaric_env.h) and an attribute list; the per-entity
// configuration keys under the entity's name ("port", "auth_port",
// "auth_type", "ip", "host", "conn_buf_size", "no_nagle",
// "zaric_entity_vix_name") then override the attributes. A server entity
// listens on a plain TCP port and on an authenticated port served by the
// secure channel. The application destroys its entities before the
// environment.
#ifndef ZARIC_SDK_ZARIC_ENTITY_H
#define ZARIC_SDK_ZARIC_ENTITY_H

#include <cstdarg>
#include <cstdint>

#include "platform/loop/ktasync.h"
#include "sdk/zaric_env.h"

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

// zaric_init_entity creates an entity of |type| on |env| from an attribute
// list ended by 0 (see ZaricEntityAttr; a protocol's own handler attribute
// is stored in the hook slot of its position in the type's list). Returns
// the entity, or NULL with the SDK error code set: 10 for an unknown
// attribute or a type listing more than 20 attributes, 12 when memory runs
// out; a failed configuration key or secure-channel rule also gives NULL.
ZaricEntity *zaric_init_entity(ZaricEnv *env, const ZaricEntityType *type, ...) noexcept;
ZaricEntity *zaric_v_init_entity(ZaricEnv *env, const ZaricEntityType *type, va_list args) noexcept;

// zaric_config_entity applies the entity's configuration keys: 0, or -1
// after a message for a bad value.
int zaric_config_entity(ZaricEntity *entity) noexcept;

// zaric_start_server starts listening on the entity's plain port (backlog
// 10) and, when it has one, its authenticated port. 0 (also when it already
// runs), or -1 after stopping what was started (error 14 when the plain port
// cannot be bound).
int zaric_start_server(ZaricEntity *entity) noexcept;

// zaric_stop_server closes the entity's listeners; 0.
int zaric_stop_server(ZaricEntity *entity) noexcept;

// zaric_destroy_entity stops the entity and frees it with its comms and its
// secure-channel rules. NULL does nothing.
void zaric_destroy_entity(ZaricEntity *entity) noexcept;

// zaric_get_auth_type returns the effective authentication type: 0 gives 6,
// 3 gives 2 on the client side (|server_side| 0); other codes unchanged.
int zaric_get_auth_type(ZaricEntity *entity, int server_side) noexcept;

// zaric_socket_create_and_bind makes a TCP socket listening (backlog 10) on
// |ip| and |port| (both network order; ip 0 for any) and stores it in
// |*out_sock|. A port of 0 gives 0 with |*out_sock| -1. 0, or -1 with error
// 14.
int zaric_socket_create_and_bind(uint32_t ip, uint16_t port, int *out_sock) noexcept;

// zaric_accept_handler is the plain listener's read handler (argument: the
// entity): it accepts one connection and makes a passive, connected TCP comm
// of it (a connection no comm can be made for is ended). 0, or -1 when the
// accept or the connection record fails (error 1).
int zaric_accept_handler(int sock, void *arg) noexcept;

// zaric_new_auth_conn_to_server is the secure-channel listener's handler of
// an accepted connection, called as (connection, entity, 0). For a failed
// connection it reports the failure to the entity's authentication-failure
// callback and returns 0; NULL: error 1, -1. A good connection becomes a
// passive, connected authenticated comm (1); 0 when no comm can be made.
int zaric_new_auth_conn_to_server(KtConn *conn, void *arg, int len) noexcept;

#endif  // ZARIC_SDK_ZARIC_ENTITY_H
