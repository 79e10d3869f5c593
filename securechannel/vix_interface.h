// The secure channel as the SDK sees it: the environment's secure-channel
// identities (vix_id), an entity's rules, authenticated connections and the
// secure-channel listener.
//
// This is the one seam through which the SDK reaches up into the secure
// channel; the secure channel sets SDK error codes and reads the SDK's
// records in turn, so the two libraries link each other.
//
// An identity joins an own VIX name, the credentials it came from, a
// context (vix_ctx.h) with its policy, and the methods registered in it. An
// entity's rules go to the policy of every identity of its environment and
// leave them all when the entity goes. The pieces these are made of are in
// vix_glue.h.
#ifndef ZARIC_SECURECHANNEL_VIX_INTERFACE_H
#define ZARIC_SECURECHANNEL_VIX_INTERFACE_H

#include <cstdint>

#include "platform/loop/ktasync.h"
#include "sdk/zaric_env.h"

struct PM_policy;
class ktKeyHolder;

// The secure channel's context of an identity. Opaque here.
struct vix_env;

// An environment's secure-channel identity.
struct vix_id {
  PM_policy *policy;        // policy of the context (owned by the context)
  char *vix_name;           // copy; at most 255 characters
  char *password;           // copy of the certificate's password
  unsigned char *cert_buf;  // certificate buffer (PKCS#12)
  int cert_len;
  int cert_buf_owned;  // 1: read from the certificate file here, freed here
  ktKeyHolder *keyholder;
  char *cert_file;  // copy of the certificate file name
  vix_env *venv;    // the context
  int ctx_id;       // the environment's next context identifier at creation
};

// The connection information a context decision receives.
struct VixConnInfo {
  int fd;                 // the connection's socket
  char *client_vix_name;  // copy
  char *server_vix_name;  // copy: the name the client expects the server to have
  void *opaque;           // the listener's argument (the listening entity)
};

// The listener's callbacks. The context decision stores the chosen context
// identifier; the context lookup stores the context of an identifier. Both
// return 0 on success.
typedef int (*VixCtxDecisionFunc)(VixConnInfo *info, int *out_ctx_id);
typedef int (*VixCtxLookupFunc)(int ctx_id, vix_env **out, ZaricEntity *entity);

// A secure-channel listener.
struct vix_server_rec {
  ktd_env *t_env;
  vix_env *venv;              // NULL on a listener
  KtPeer *my_addrs;           // own-address peer
  uint16_t port;              // host order
  KtConnHandler app_handler;  // (connection, argument, 0)
  void *app_arg;              // the entity
  PM_policy *policy;
  int sock;  // listening socket
  int refs;  // 1 at creation, one more per accepted connection
  int stopped;
  uint32_t bind_addr;  // host order; 0 any
  int decision_state;  // VIX_CTX_*
  VixCtxDecisionFunc decide;
  VixCtxLookupFunc lookup;
};

// The return value of the VixConnInfo getters for a NULL argument.
enum : int { VIX_CONN_INFO_BAD_ARG = 160 };

// zaric_init_vix_id_internal makes a secure-channel identity for |env|. With
// |venv| given the identity records it and its policy; the context and its
// methods stay the giver's. Without one it checks the combination of
// parameters (error 19): an outside event environment needs a given
// context; a key holder excludes password, certificate file, VIX name and
// buffer; not both certificate file and buffer; not both VIX name and
// password; a certificate needs a name or a password; a password needs a
// certificate. Then it copies the name (shorter than 256 characters, else
// error 19), the password and the certificate file name; buffer and key
// holder are kept, not copied (the caller keeps them alive). Without a name
// it reads one from the key holder or the certificate (zaric_get_vix_name);
// one that cannot be read leaves the identity without a name. It builds its
// own context with the environment's policy file (relative to the SDK
// directory) and registers "deny", "none", "ktn1" (not in a multithreaded
// environment) and "local" (with a shared local path). Every identity
// takes the environment's next context identifier. Returns the identity, or
// NULL (error 4 for a NULL environment, 12 when memory runs out, 19, or a
// context or method that could not be set up).
vix_id *zaric_init_vix_id_internal(ZaricEnv *env, const char *vix_name, const char *password,
                                   const unsigned char *cert_buf, int cert_len,
                                   ktKeyHolder *keyholder, const char *cert_file,
                                   vix_env *venv) noexcept;

// zaric_destroy_vix_id_internal frees the identity, its copies, and the
// context it made with its methods' data (never a given context): 0, or -1
// with error 4 for a NULL argument.
int zaric_destroy_vix_id_internal(ZaricEnv *env, vix_id *id) noexcept;

// zaric_env_get_context_id_by_peer_vix_name stores in |*out_ctx_id| the
// context identifier of the first identity (in table order) whose VIX name
// without its CN is the DN of |peer_vix_name| without its CN; the default
// identifier for "local_vix_name"; -1 when none matches (also without an
// identity table). Returns 0; -1 with error 4 for a NULL argument or a name
// that is no DN, -1 when the peer's CN cannot be removed; -2 when an
// identity's name loses no CN. Identities without a name are passed over.
int zaric_env_get_context_id_by_peer_vix_name(ZaricEnv *env, const char *peer_vix_name,
                                              int *out_ctx_id) noexcept;

// zaric_init_entity_vix adds the entity's rules to every identity's policy:
// nothing without an authenticated port; without an authentication type
// the default rule (any peer, "ktn1"), unless the environment runs on an
// outside event environment or has a policy file; else the rules of the
// type's method for the entity's service (and, for types 1 to 4, for the
// older service name too), as the rule selection says. 0, or -1 in a
// multi-VIX environment (error 20), for an unknown authentication type, for
// the methods "ktn1", "ssl" and "sslclear" in a multithreaded environment,
// and when a rule cannot be added (a tenth one: error 19). The older
// revision has no multi-VIX refusal and knows the types 1 to 18 only.
int zaric_init_entity_vix(ZaricEntity *entity) noexcept;

// zaric_destroy_entity_vix removes the entity's rules from every identity
// and clears its rule handles: 0, or -1 when one could not be removed. In
// the older revision an entity's rule slots hold rules of the one identity's
// policy itself, and the result is that of the last removal.
int zaric_destroy_entity_vix(ZaricEntity *entity) noexcept;

// zaric_vix_connect starts an authenticated connect from |local| to |peer| at
// |ip|:|port| (network order), under the identity that matches the peer's
// VIX name (the default one otherwise), for the local entity's service (the
// older service name for peer types 1 to 4). |handler|(connection or NULL,
// |arg|, 0) is told the outcome exactly once (vix_client.h), possibly
// before this returns: 0. -1: the connect did not start; |handler| may
// already have been told once, with NULL, never twice (a connect that fails
// at once tells it before returning). The older revision always uses its
// one identity ("No vix env on zaric env" without one) and connects with
// vix_client_do_connect_plain (tag 0).
int zaric_vix_connect(ZaricEntity *local, ZaricEntity *peer, uint32_t ip, uint16_t port,
                      KtConnHandler handler, void *arg) noexcept;

// zaric_vix_conn_release hands an authenticated connection back to the
// secure channel: clears stay-idle mode, the end and idle-timeout callbacks
// and the idle timeout, asks for no input, pops the application's frame (the
// handshake goes on in the state after the application) and resumes the
// connection unless it is closing. A connection
// with no frame to pop is ended. Safe from inside a hook that runs in a
// frame of the handshake or of the comm's reader; the caller clears the
// connection's opaque first.
void zaric_vix_conn_release(KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// The older revision only (zaric_securechannel_oldrev; the current build
// defines neither). It keeps one identity per environment, where the current
// environment keeps its default identity: in the identity table under the
// default context identifier, so that every lookup of the shared code finds
// it. Its entity rules, its connect and its environment-wide rule use that
// identity's policy.

// zaric_init_vix builds the context of |id|, whose credentials zaric_init
// has filled (name, password and certificate file as owned copies, buffer
// and key holder borrowed): the environment's policy file made absolute
// (512 bytes at most); the given name (255 characters at most) or the one
// read from the key holder or the certificate (none: the identity has no
// name); the context and its policy; the methods "deny" and "none", without
// multithreading "ktn1", "ssl" and "sslclear", "local" with a shared local
// path (a failure only logged) and the sslca family (failures only logged).
// 0, or -1 after a debug line; on -1 whatever was built stays in |id| for
// zaric_destroy_vix_id_internal.
int zaric_init_vix(ZaricEnv *env, vix_id *id) noexcept;

// zaric_env_vix_policy: the policy of |env|'s one identity; NULL when the
// environment has none (an outside event environment with a context
// callback instead of a context).
PM_policy *zaric_env_vix_policy(ZaricEnv *env) noexcept;

// The VixConnInfo getters: 0 with the value, VIX_CONN_INFO_BAD_ARG for a
// NULL argument. The names are borrowed from the record.
int vix_conn_info_get_fd(VixConnInfo *info, int *out_fd) noexcept;
int vix_conn_info_get_client_vix_name(VixConnInfo *info, char **out_name) noexcept;
int vix_conn_info_get_server_vix_name(VixConnInfo *info, char **out_name) noexcept;
int vix_conn_info_get_opaque(VixConnInfo *info, void **out_opaque) noexcept;

// vix_conn_get_error_code returns the error code stored on a failed
// authenticated connection, 0 when none; vix_conn_get_error_text its text,
// NULL when none (vix_ctx.cc).
int vix_conn_get_error_code(KtConn *conn) noexcept;
const char *vix_conn_get_error_text(KtConn *conn) noexcept;

// vix_server_addrbind starts a secure-channel listener on |ip|:|port| (host
// order; ip 0 for any) whose accepted connections go to |app_handler| with
// |entity| (vix_server.h): the listener, or NULL.
vix_server_rec *vix_server_addrbind(ktd_env *t_env, uint32_t ip, uint16_t port,
                                    KtConnHandler app_handler, int decision_state,
                                    VixCtxDecisionFunc decide, VixCtxLookupFunc lookup,
                                    ZaricEntity *entity) noexcept;

// vix_server_stop removes the listener's read event, closes its socket and
// drops the creator's reference: 0, or -1 for NULL.
int vix_server_stop(vix_server_rec *server) noexcept;

#endif  // ZARIC_SECURECHANNEL_VIX_INTERFACE_H
