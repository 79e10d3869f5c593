// Secure-channel contexts, the records that travel with a connection, and
// the table of authentication methods a context can run.
//
// A context (vix_env) is what every authenticated connection runs under: it
// owns a policy, a table of up to 30 methods (a connection handler per side
// and an opaque per side), a list of name-conversion hooks that the policy
// queries consult, and a callback that yields its own VIX name. Each VIX
// identity of an environment makes one.
//
// Every connection of the secure channel carries a vix_conn_status on its
// status slot (KtConn::vix_status): the service name and the first error
// recorded on it. Only the first error counts; what comes after it is the
// consequence, not the cause.
//
// Everything here runs on the event loop's thread.
#ifndef ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CTX_H
#define ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CTX_H

#include <cstdint>

#include "platform/containers/lst.h"
#include "platform/loop/ktasync.h"
#include "securechannel/policy/policy.h"
#include "securechannel/vix_interface.h"

// The most methods a context holds.
enum : int { VIX_MAX_AUTH_HANDLERS = 30 };

// The own name of a context that has no other, and the name a peer on the
// same host announces.
inline constexpr const char *kVixLocalName = "local_vix_name";

// The policy's pseudo-method that marks services a local peer may use
// without authentication. Never registered, never run.
inline constexpr const char *kVixLocalIpCheck = "local_ipcheck";

// The own-name callback: the context's own VIX name for |arg|, or NULL.
typedef const char *(*vix_name_func)(void *arg);

// One method of a context. The name is the registering code's string, not a
// copy: it lives as long as the context. A handshake that runs the method
// installs the side's handler and makes the side's opaque the connection's
// opaque (without a destructor: the method data is the context owner's).
struct vix_auth_handler {
  const char *name;
  KtConnHandler server_handler;
  KtConnHandler client_handler;
  void *server_opaque;
  void *client_opaque;
};

// A name-conversion hook: converts |dst| for a policy query into |out|
// (|out_len| bytes): 0 converted, 1 no conversion, 2 fatal error.
typedef int (*vix_conversion_func)(KtConn *conn, const char *src, const char *dst, char *out,
                                   int out_len, void *arg);
struct vix_conversion_hook {
  vix_conversion_func func;
  void *arg;
};

// The context.
struct vix_env {
  vix_auth_handler auth_handlers[VIX_MAX_AUTH_HANDLERS];
  int auth_handlers_count;
  vix_name_func my_name_func;
  PM_policy *policy;         // owned
  lst_list *conv_hooks;      // of vix_conversion_hook, each freed with the list
  void *my_name_func_arg;    // for an identity's context: its vix_id
};

// The per-connection status record (KtConn::vix_status).
struct vix_conn_status {
  char *service_name;  // copy; NULL until the service is known
  int error_code;      // 0: no error yet
  char *error_text;    // copy; NULL when none
};

// vix_init makes a context. Its policy is "vix_policy", read from
// |policy_path| when given, with |netobj| and the |n_groups| external host
// |groups| when given; its local names are "local_vix_name" and the local
// address ("127.0.0.1", or the virtual address when one is configured), and,
// when |my_name| yields a name that is not empty, that name in double quotes,
// which also becomes the policy's default DN (PM_apply_default_dn). Without
// |my_name| the own name is "local_vix_name" ("vix_init: my vix name is
// unknown"). NULL on any failure, each with its message, nothing left over.
vix_env *vix_init(vix_name_func my_name, const char *policy_path, PM_netobj_func netobj,
                  const char *const *groups, int n_groups, void *arg) noexcept;

// vix_destroy destroys the policy, the hook list and the context. The
// methods' opaques are the context owner's, freed before this. NULL is fine.
void vix_destroy(vix_env *vix) noexcept;

PM_policy *vix_get_policy(vix_env *vix) noexcept;
lst_list *vix_get_conversion_hooks(vix_env *vix) noexcept;
// vix_get_my_name returns the callback's name for the argument; NULL without
// a callback (or context).
const char *vix_get_my_name(vix_env *vix) noexcept;

// vix_add_auth_handler appends a method: 0, or -1 for a NULL name, a full
// table ("vix_add_auth_handler: max auth handlers num exceeded"),
// "local_ipcheck" (silently) and a name already in the table ("vix_add_auth_
// handler: auth handler %s already exists").
int vix_add_auth_handler(vix_env *vix, const char *name, KtConnHandler server_handler,
                         KtConnHandler client_handler, void *server_opaque,
                         void *client_opaque) noexcept;

// vix_find_auth_handler returns the entry named |name| (case-sensitive),
// NULL for a NULL name, an empty table or no match.
vix_auth_handler *vix_find_auth_handler(vix_env *vix, const char *name) noexcept;

// vix_auth_handler_name returns the table's own string for |name|, which
// lives with the context; NULL when absent (an empty table logs
// "auth_handlers is not initialized").
const char *vix_auth_handler_name(vix_env *vix, const char *name) noexcept;

int vix_auth_handler_count(const vix_env *vix) noexcept;
vix_auth_handler *vix_auth_handler_at(vix_env *vix, int i) noexcept;  // NULL past the count
const char *vix_auth_handler_get_name(const vix_auth_handler *entry) noexcept;
void *vix_auth_handler_get_server_opaque(const vix_auth_handler *entry) noexcept;
void *vix_auth_handler_get_client_opaque(const vix_auth_handler *entry) noexcept;

// vix_init_myaddr makes the own-address peer: the host's own addresses
// (kt_ismyip) and, as VIX name, the context's own name, or "local_vix_name"
// when that is NULL or empty (also for a NULL context). NULL after one
// message on failure. Freed with free().
KtPeer *vix_init_myaddr(vix_env *vix) noexcept;

// vix_conn_no_delay turns Nagle's algorithm off on a handshake's socket.
// The handshake sends small messages and waits for each to go before the
// next: with Nagle, the second message of a step waits out the peer's
// delayed acknowledgement (tens of milliseconds) on every step. The comm
// that takes the connection over sets its own choice again.
void vix_conn_no_delay(KtConn *conn) noexcept;

// The two shapes a handshake reads, from the bytes a handler was handed
// (|data|, |len|): vix_read_word takes a u32 (false when fewer than 4 bytes
// came); vix_read_string takes a string body whose last byte must be its
// NUL, |*out| pointing into |data| (false for no bytes or no NUL at the end).
bool vix_read_word(const void *data, int len, uint32_t *out) noexcept;
bool vix_read_string(const void *data, int len, const char **out) noexcept;

bool vix_name_is_empty(const char *name) noexcept;
bool vix_name_is_local(const char *name) noexcept;

// vix_peer_print_name writes the peer's name for messages into |buffer|:
// "localhost" for "local_vix_name", the CN of a DN name, else "".
void vix_peer_print_name(const KtPeer *peer, char *buffer, int len) noexcept;

// vix_free_name_array frees the strings of |names| (up to |count|, stopping
// at the first NULL) and the array.
void vix_free_name_array(char **names, int count) noexcept;

// VixConnInfo (the record is in vix_interface.h). Each returns 0, 160 for a
// NULL record or output pointer, 161 when a copy cannot be made. A setter
// frees the previous name and stores a copy (NULL clears); the getters
// (vix_interface.h) return the stored pointers.
int vix_conn_info_create(VixConnInfo **out) noexcept;
int vix_conn_info_destroy(VixConnInfo *info) noexcept;
int vix_conn_info_set_fd(VixConnInfo *info, int fd) noexcept;
int vix_conn_info_set_client_vix_name(VixConnInfo *info, const char *name) noexcept;
int vix_conn_info_set_server_vix_name(VixConnInfo *info, const char *name) noexcept;
int vix_conn_info_set_opaque(VixConnInfo *info, void *opaque) noexcept;
enum : int { VIX_CONN_INFO_NO_MEMORY = 161 };

// The status record: made empty, its service name set (a copy, replacing),
// freed with its copies. vix_conn_status_free takes NULL.
vix_conn_status *vix_conn_status_create() noexcept;
int vix_conn_status_set_service(vix_conn_status *status, const char *service) noexcept;
void vix_conn_status_free(vix_conn_status *status) noexcept;

// vix_conn_set_error records the connection's first error: nothing without
// a connection, without its status record, or when a code is already set.
// Else the code is stored and, with a format, the text "VIX Error for
// <service>: " (or "VIX Error: " without a service) followed by the
// message, at most 1023 characters, logged on topic "VIX" at level 1.
void vix_conn_set_error(KtConn *conn, int code, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// vix_conn_get_service_name: the status record's service name, or NULL.
// (vix_conn_get_error_code and vix_conn_get_error_text: vix_interface.h.)
const char *vix_conn_get_service_name(KtConn *conn) noexcept;

#endif  // ZARIC_SECURECHANNEL_HANDSHAKE_VIX_CTX_H
