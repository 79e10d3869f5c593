// The SDK environment and the SDK's public records.
//
// ZaricEnv is the root of every program: it owns the configuration tree, the
// event environment on which all callbacks run, the named-event context, the
// environment's secure-channel identities and the SDK directory. zaric_init
// builds it from an attribute list; zaric_env_destroy tears it down after the
// application has destroyed its entities.
//
// This header also holds the records that the rest of the SDK and the
// protocol libraries share with the environment: the configuration tree
// (zaric_info), the connection information of a context decision
// (ZaricConnInfo), and the attribute identifiers of zaric_init. The entity
// type and the entity, with the attributes of zaric_init_entity, are in
// sdk/zaric_entity.h.
//
// Attribute lists are variadic: each identifier (int) is followed by 0, 1 or 2
// values, and the list ends with ZARIC_END_OF_LIST (0). Every value is read
// with exactly the type the tables below give: pointers as pointers, ports
// and addresses as int or uint32_t. Pass nullptr, never a literal 0, where a
// pointer is read.
//
// Everything here runs on the thread of the environment's event loop, except
// where a comment says otherwise.
#ifndef ZARIC_SDK_ZARIC_ENV_H
#define ZARIC_SDK_ZARIC_ENV_H

#include <cstdint>
#include <cstdio>

#include "sdk/zaric_errno.h"

struct HashTable;
struct ktd_env;
class KtSet;

// The secure channel's own records; the SDK holds them as opaque handles
// (securechannel/vix_interface.h).
struct vix_env;
struct vix_id;
struct VixConnInfo;

// Records of other SDK parts that the records below point to.
struct ZaricEntity;
struct ZaricSession;
struct ZaricComm;
struct ZaricDatagram;
struct ZaricEventsCtx;

// ---------------------------------------------------------------------------
// Version constants

enum : int {
  ZARIC_SDK_VERSION = 6000,
  ZARIC_SDK_PATCH = 1,
  ZARIC_SDK_BUILD = 591000010,
};
#define ZARIC_SDK_BUILD_TEXT "591000010"
#define ZARIC_SDK_PRODUCT "Zaric SDK 6.0"
#define ZARIC_SDK_VERSION_TEXT "6.0"

// ---------------------------------------------------------------------------
// Attributes of zaric_init

enum ZaricEnvAttr : int {
  ZARIC_END_OF_LIST = 0,
  ZARIC_CONFIG_FILE = 1,        // const char *file name
  ZARIC_CONFIG_ARGV = 2,        // int *argc, char **argv
  ZARIC_VIX_POLICY_FILE = 3,    // const char *file name or NULL
  ZARIC_VIX_NAME = 4,           // const char *name or NULL (kept, not copied)
  ZARIC_SSLCA_FILE = 5,         // const char *certificate file or NULL
  ZARIC_VIX_ENV = 6,            // vix_env *
  ZARIC_SHARED_LOCAL_PATH = 7,  // const char *directory or NULL
  ZARIC_VIX_PWD = 8,            // const char *password or NULL
  ZARIC_MT = 9,                 // no value
  ZARIC_VIX_KEYHOLDER = 10,     // ktKeyHolder *
  ZARIC_SSLCA_BUFFER = 11,      // const unsigned char *buffer, int length
  ZARIC_MULTI_VIX = 13,         // ZaricMultiVixFunc
  ZARIC_VIX_PRNG_SEED = 14,     // const unsigned char *buffer, int length
  ZARIC_DEBUG_FILE = 15,        // FILE *
  ZARIC_EVENT_ENV = -10,        // ktd_env * or NULL (the process-wide default)
};

// A VIX name (of an identity or an entity) is shorter than this.
enum : int { ZARIC_VIX_NAME_MAX = 256 };

// The application's VIX-handle lookup (ZARIC_MULTI_VIX): 0 with the
// secure-channel context of |ctx_id| in |*out|, non-zero when there is none.
typedef int (*ZaricMultiVixFunc)(int ctx_id, vix_env **out);

// ---------------------------------------------------------------------------
// The configuration tree (sdk/zaric_config.h)

enum : int { ZARIC_INFO_TYPE_SET = 1 };

struct zaric_info {
  int type;    // ZARIC_INFO_TYPE_SET is the only type
  KtSet *set;  // the root node (one counted reference), or NULL
};

// ---------------------------------------------------------------------------
// The environment

struct ZaricEnv {
  zaric_info *info;             // the configuration tree
  ktd_env *t_env;               // the event environment
  int external_t_env;           // 1: given by ZARIC_EVENT_ENV, never destroyed here
  uint32_t id_counter;          // last identifier handed out by zaric_env_next_id
  ZaricEventsCtx *events_ctx;   // named-event context; NULL until first handler
  char *policy_file;            // secure-channel policy file name
  int policy_file_set;          // 1 while policy_file is an owned copy
  char *zaric_dir;              // the SDK directory (zaric_initdir)
  char *shared_local_path;      // directory of the local authentication method
  int mt;                       // 1 when this environment holds a multithread share
  ZaricMultiVixFunc multi_vix;  // ZARIC_MULTI_VIX, or NULL
  int default_ctx_id;           // context identifier of the own identity
  int next_ctx_id;              // numbers the identities
  HashTable *vix_id_hash;       // context identifier -> vix_id (253 buckets)
  unsigned char *prng_seed;     // copy of the ZARIC_VIX_PRNG_SEED buffer
  int prng_seed_len;
};

// The connection information an entity's context-decision handler receives.
struct ZaricConnInfo {
  int fd;                 // the connection's socket
  char *client_vix_name;  // owned, or NULL
  char *server_vix_name;  // owned, or NULL
};

// ---------------------------------------------------------------------------
// Environment operations

// zaric_init builds an environment from an attribute list ended by
// ZARIC_END_OF_LIST, read in order. ZARIC_CONFIG_FILE and ZARIC_CONFIG_ARGV
// take effect each time they appear (each adds its keys to the configuration
// tree), as does ZARIC_DEBUG_FILE (the last one stays); a later
// ZARIC_VIX_ENV, ZARIC_MULTI_VIX or ZARIC_EVENT_ENV replaces the earlier
// value, and ZARIC_MT only needs to appear once. Every other attribute keeps
// its first value and logs an "appears more than once - ignored" line for a
// later one. A NULL ZARIC_VIX_POLICY_FILE, ZARIC_VIX_NAME, ZARIC_SSLCA_FILE,
// ZARIC_SHARED_LOCAL_PATH or ZARIC_VIX_PWD is passed over, and a NULL
// ZARIC_VIX_KEYHOLDER does not count as a first value either; a NULL
// ZARIC_VIX_PRNG_SEED fails. After the list, the configuration keys
// "zaric_vix_name", "zaric_sslca_file", "zaric_shared_local_path",
// "zaric_vix_policy_file" and "zaric_mt" ("true") override the attributes.
// Returns the new environment, or NULL with the SDK error code set (10 for
// an unknown attribute, 12 when memory runs out, the identity's own codes
// otherwise).
//
// Without ZARIC_EVENT_ENV the environment makes an event environment of its
// own. ZARIC_EVENT_ENV NULL puts it on the platform's process-wide default
// (zaric::ktd_env_hold_default, platform/loop/event.h), the one that
// T_event_schedule_default and every other call given a NULL event
// environment use, so zaric_mainloop also runs what the rest of the process
// schedules there. The SDK takes one reference on the default at its first
// use and never drops it: the default outlives every environment on it, and
// zaric_env_destroy leaves it, like any event environment given by
// ZARIC_EVENT_ENV, to its owner.
//
// The older revision (zaric_sdk_oldrev) keeps one identity, in the table
// under the default context identifier. It refuses 14 and 15 ("BAD attr"),
// reads 13 as the context callback of a host that brings its own event
// environment, and stores no random seed. With its own event environment it
// checks the credential combinations (NULL with no error code) and builds
// the identity with zaric_init_vix (securechannel/vix_interface.h); on an
// outside one it takes the given ZARIC_VIX_ENV context, else the callback,
// else fails.
ZaricEnv *zaric_init(int attr, ...) noexcept;

// zaric_env_destroy frees the environment and everything it owns: identities,
// configuration tree, named-event context, its own event environment, the
// SDK directory, its multithread share. NULL does nothing. Destroy the
// entities first.
void zaric_env_destroy(ZaricEnv *env) noexcept;

// zaric_env_next_id returns the next identifier: the counter plus 1, skipping
// 0 (after 0xFFFFFFFF comes 1).
uint32_t zaric_env_next_id(ZaricEnv *env) noexcept;

// zaric_conf_mt takes a multithread share for |env| when |flag| is set: the
// first share in the process creates the crypto mutex set. 0, or -1 when the
// set cannot be made. zaric_release_mt gives the share back; the last one
// removes the set. Both may be called from any thread.
int zaric_conf_mt(ZaricEnv *env, int flag) noexcept;
void zaric_release_mt(ZaricEnv *env) noexcept;

// zaric_env_destroy_vix_id_hash destroys every identity of the VIX-id table
// and the table: 0, or -1 (error 4 for NULL, 12 without an iterator).
int zaric_env_destroy_vix_id_hash(ZaricEnv *env) noexcept;

// zaric_env_get_vix_handle_by_context_id stores in |*out| the secure-channel
// context of identity |ctx_id| (through the ZARIC_MULTI_VIX function when the
// environment has one): 0, or -1 (error 4 for a NULL argument).
int zaric_env_get_vix_handle_by_context_id(ZaricEnv *env, int ctx_id, vix_env **out) noexcept;

// zaric_get_vix_handle_by_context_id is the same for |entity|'s environment,
// in the form the secure channel's listener calls back.
int zaric_get_vix_handle_by_context_id(int ctx_id, vix_env **out, ZaricEntity *entity) noexcept;

// zaric_vix_get_ctx_id_by_conn_decision_func is the default context-decision
// callback of the secure channel's listener: picks the identity for an
// incoming authenticated connection (through the entity's own handler when it
// has one): by the client's VIX name, the default identity for a client
// without one (NULL or empty). 0 with |*out_ctx_id|, or -1.
int zaric_vix_get_ctx_id_by_conn_decision_func(VixConnInfo *info, int *out_ctx_id) noexcept;

// ZaricConnInfo records. create: a new empty record, or NULL (error 12).
// destroy frees both names and the record (NULL: error 4). The setters
// return 0, or -1 (error 4 for NULL, 12 when a copy fails); a name setter
// frees the old name and stores a copy (NULL clears it).
ZaricConnInfo *zaric_conn_info_create() noexcept;
void zaric_conn_info_destroy(ZaricConnInfo *info) noexcept;
int zaric_conn_info_set_fd(ZaricConnInfo *info, int fd) noexcept;
int zaric_conn_info_set_client_vix_name(ZaricConnInfo *info, const char *name) noexcept;
int zaric_conn_info_set_server_vix_name(ZaricConnInfo *info, const char *name) noexcept;

// Event-loop wrappers on the environment's event environment.
// zaric_mainloop runs the loop until nothing is left to wait for and returns
// its result (-1 for NULL). zaric_schedule calls |func|(|arg|) once after
// |ms| milliseconds (0: at the next turn). zaric_deschedule removes every
// pending timer of (|func|, |arg|). zaric_set_socket_event replaces the
// handler of one kind (1 read, 2 write, 3 exception) of |sock|;
// zaric_del_socket_event removes it. Another kind sets error 10 and returns
// -1; those two return 0 otherwise.
typedef void (*ZaricTimerFunc)(void *arg);
typedef int (*ZaricSockFunc)(int sock, void *arg);
int zaric_mainloop(ZaricEnv *env) noexcept;
void zaric_schedule(ZaricEnv *env, int ms, ZaricTimerFunc func, void *arg) noexcept;
void zaric_deschedule(ZaricEnv *env, ZaricTimerFunc func, void *arg) noexcept;
int zaric_set_socket_event(ZaricEnv *env, int kind, int sock, ZaricSockFunc handler,
                           void *arg) noexcept;
int zaric_del_socket_event(ZaricEnv *env, int kind, int sock) noexcept;

enum : int {
  ZARIC_EVENT_READ = 1,
  ZARIC_EVENT_WRITE = 2,
  ZARIC_EVENT_EXCEPT = 3,
};

// zaric_get_sdk_version fills each out value that is not NULL: 6000, 1,
// 591000010, "Zaric SDK 6.0" and the version text "Zaric SDK 6.0 patch=1
// build=591000010 6.0" (static, built once per process).
void zaric_get_sdk_version(int *out_version, int *out_patch, int *out_build,
                           const char **out_product, const char **out_text) noexcept;

#endif  // ZARIC_SDK_ZARIC_ENV_H
