/*
 * Provides the environment-level services that the rest of the SDK calls into. An identifier
 * counter is shared by sessions, comms and entities. A multithread-crypto share is counted across
 * all environments under the process-wide lock. The platform's default event environment is held
 * lazily. Secure-channel contexts are looked up by context identifier, either through the
 * application's ZARIC_MULTI_VIX function or through the environment's identity table. The default
 * context-decision callback either resolves an incoming connection by the client's VIX name or
 * fills a temporary ZaricConnInfo for the entity's own handler. The rest are thin wrappers over
 * the event environment and the version report.
 */
#include "sdk/zaric_env.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/ktrand.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/containers/hash.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "platform/net/sk.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_events.h"
#include "securechannel/vix_interface.h"

namespace {

// The multithread share count, changed under the process-wide lock.
int g_mt_shares = 0;

// The event environment of ZARIC_EVENT_ENV NULL is the platform's default,
// on which other parts schedule their own timers (T_event_schedule_default);
// zaric_mainloop must run those too. The SDK takes one reference on its
// first need and never gives it back: the default outlives every SDK
// environment on it, whoever else drops a reference. Set under the
// process-wide lock.
ktd_env *g_held_default_env = nullptr;

// Builds the text once per process through std::call_once, so concurrent first callers all see a
// fully written buffer; snprintf truncates anything past 127 characters. With the header's
// constants the result is "Zaric SDK 6.0 patch=1 build=591000010 6.0".
const char *VersionText() noexcept {
  static char text[128];
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(text, sizeof(text), "%s patch=%d build=%s %s", ZARIC_SDK_PRODUCT, ZARIC_SDK_PATCH,
             ZARIC_SDK_BUILD_TEXT, ZARIC_SDK_VERSION_TEXT);
  });
  return text;
}

}  // namespace

// Every caller after the first gets the same pointer without taking another reference. NULL means
// the process-wide lock could not be taken.
ktd_env *zaric::default_event_env() noexcept {
  if (kt_global_lock() != 0) {
    return nullptr;
  }
  // If ktd_env_hold_default returns NULL, the global stays NULL and the next call tries again.
  if (g_held_default_env == nullptr) {
    g_held_default_env = zaric::ktd_env_hold_default();
  }
  ktd_env *env = g_held_default_env;
  kt_global_unlock();
  return env;
}

// NULL gives 0, which the counter never hands out, so callers can treat 0 as failure. Example: a
// counter at 0xFFFFFFFF becomes 0 after the increment and is bumped again to 1.
uint32_t zaric_env_next_id(ZaricEnv *env) noexcept {
  if (env == nullptr) {
    return 0;
  }
  ++env->id_counter;
  // 0 is never handed out: a datagram header with session 0 speaks for the
  // comm itself (COMM_MAY_CLOSE, entity pings), and sessions, comms and
  // entities all draw on this one counter.
  if (env->id_counter == 0) {
    ++env->id_counter;
  }
  return env->id_counter;
}

// A flag of 0 succeeds without touching anything. An environment that already holds a share also
// returns 0 without taking a second one, so repeated calls are harmless.
int zaric_conf_mt(ZaricEnv *env, int flag) noexcept {
  if (flag == 0) {
    return 0;
  }
  if (env == nullptr || kt_global_lock() != 0) {
    return -1;
  }
  int rc = 0;
  if (env->mt == 0) {
    // Only the first share in the process initializes multithread crypto. If that fails, neither
    // g_mt_shares nor env->mt changes, so a later call retries the initialization.
    if (g_mt_shares == 0 && qvcrypto_init_mt() != 0) {
      HERROR_DEBUG(0, "zaric_conf_mt: failed to initialize multithread encryption");
      rc = -1;
    } else {
      ++g_mt_shares;
      env->mt = 1;
    }
  }
  kt_global_unlock();
  return rc;
}

// An environment that holds no share changes nothing, so calling this twice cannot drive the count
// below the real number of holders.
void zaric_release_mt(ZaricEnv *env) noexcept {
  if (env == nullptr || kt_global_lock() != 0) {
    return;
  }
  if (env->mt != 0) {
    env->mt = 0;
    if (--g_mt_shares == 0) {
      qvcrypto_fini_mt();
    }
  }
  kt_global_unlock();
}

// An environment without a table returns 0. Because the pointer is reset to NULL afterwards, a
// second call is also a harmless 0.
int zaric_env_destroy_vix_id_hash(ZaricEnv *env) noexcept {
  static constexpr const char *kFn = "zaric_env_destroy_vix_id_hash";
  if (env == nullptr) {
    HERROR_DEBUG(0, "%s: NULL env", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (env->vix_id_hash == nullptr) {
    return 0;
  }
  HashIter *iter = hash_iter_create(env->vix_id_hash);
  if (iter == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to create hash iterator", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  // Every identity is destroyed before the table itself, because hash_destroy is given only the
  // table.
  for (void *value = hash_iter_next(iter); value != nullptr; value = hash_iter_next(iter)) {
    zaric_destroy_vix_id_internal(env, static_cast<vix_id *>(value));
  }
  free(iter);
  hash_destroy(env->vix_id_hash);
  env->vix_id_hash = nullptr;
  HERROR_DEBUG(0, "%s: Destroyed vix id hash", kFn);
  return 0;
}

// When a ZARIC_MULTI_VIX function is present it alone answers, and the table is never consulted.
// Neither lookup failure sets an SDK error code; only NULL arguments do.
int zaric_env_get_vix_handle_by_context_id(ZaricEnv *env, int ctx_id, vix_env **out) noexcept {
  static constexpr const char *kFn = "zaric_env_get_vix_handle_by_context_id";
  if (env == nullptr || out == nullptr) {
    HERROR_DEBUG(0, "%s: NULL env or vix handle (ctx id=%d)", kFn, ctx_id);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (env->multi_vix != nullptr) {
    vix_env *venv = nullptr;
    if (env->multi_vix(ctx_id, &venv) != 0) {
      HERROR_DEBUG(0, "%s: Failed to get vix handle from context id (ctx id=%d)", kFn, ctx_id);
      return -1;
    }
    *out = venv;
    return 0;
  }
  // The table can be absent, for instance on an environment built around a host's callback; the
  // lookup then simply fails.
  auto *id = env->vix_id_hash != nullptr
                 ? static_cast<vix_id *>(hash_lookup(env->vix_id_hash, zaric::hash_word(ctx_id)))
                 : nullptr;
  if (id == nullptr) {
    HERROR_DEBUG(0, "%s: failed to find vix id (ctx id=%d)", kFn, ctx_id);
    return -1;
  }
  *out = id->venv;
  HERROR_DEBUG(0, "%s: found vix handle (ctx id=%d)", kFn, ctx_id);
  return 0;
}

// Takes its arguments in the listener's callback order and forwards to the environment form, so
// both share one lookup path.
int zaric_get_vix_handle_by_context_id(int ctx_id, vix_env **out, ZaricEntity *entity) noexcept {
  if (entity == nullptr || entity->env == nullptr || out == nullptr) {
    HERROR_DEBUG(0, "%s: NULL ent or env or vix handle (ctx id=%d)",
                 "zaric_get_vix_handle_by_context_id", ctx_id);
    return -1;
  }
  return zaric_env_get_vix_handle_by_context_id(entity->env, ctx_id, out);
}

int zaric_vix_get_ctx_id_by_conn_decision_func(VixConnInfo *info, int *out_ctx_id) noexcept {
  static constexpr const char *kFn = "zaric_vix_get_ctx_id_by_conn_decision_func";
  if (info == nullptr || out_ctx_id == nullptr) {
    HERROR_DEBUG(0, "%s: Received NULL arguments.", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  void *opaque = nullptr;
  // The opaque value must be the ZaricEntity the listener was registered with; its env field
  // supplies the default identity and the name lookup.
  if (vix_conn_info_get_opaque(info, &opaque) != 0 || opaque == nullptr) {
    HERROR_DEBUG(0, "%s: failed to get opaque from VixConnInfo", kFn);
    ZARIC_SET_ERRNO(kZaricErrMultipleVixIdentity);
    return -1;
  }
  auto *entity = static_cast<ZaricEntity *>(opaque);
  ZaricEnv *env = entity->env;
  char *client_name = nullptr;
  if (vix_conn_info_get_client_vix_name(info, &client_name) != 0) {
    HERROR_DEBUG(0, "%s: failed to get vix name from VixConnInfo", kFn);
    return -1;
  }
  // Without an entity handler the identity comes from the client name. With an outside event
  // environment (external_t_env) the name lookup is skipped entirely. Example: a client named
  // "abc" mapped to context 3 gives 3; an empty name leaves ctx_id at -1, which becomes
  // default_ctx_id.
  if (entity->ctx_decision_handler == nullptr) {
    int ctx_id = -1;
    // An empty name is no name: clients at version 0x41000000 and below
    // send none, and they take the default identity, as a NULL name does.
    if (client_name != nullptr && client_name[0] != '\0' && env->external_t_env == 0 &&
        zaric_env_get_context_id_by_peer_vix_name(env, client_name, &ctx_id) != 0) {
      HERROR_DEBUG(0, "%s: failed to get context id for connection", kFn);
      return -1;
    }
    *out_ctx_id = ctx_id == -1 ? env->default_ctx_id : ctx_id;
    return 0;
  }
  // The temporary record exists only for the handler call. Each step runs only if the previous one
  // succeeded, rc stays -1 unless all of them do, and the record is destroyed on every path.
  ZaricConnInfo *conn_info = zaric_conn_info_create();
  if (conn_info == nullptr) {
    HERROR_DEBUG(0, "%s: failed to create ZaricConnInfo", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  int rc = -1;
  int fd = -1;
  char *server_name = nullptr;
  if (vix_conn_info_get_fd(info, &fd) != 0) {
    HERROR_DEBUG(0, "%s: failed to get fd from VixConnInfo", kFn);
  } else if (zaric_conn_info_set_fd(conn_info, fd) != 0) {
    HERROR_DEBUG(0, "%s: failed to set fd in ZaricConnInfo", kFn);
  } else if (zaric_conn_info_set_client_vix_name(conn_info, client_name) != 0) {
    HERROR_DEBUG(0, "%s: failed to set vix name in ZaricConnInfo", kFn);
  } else if (vix_conn_info_get_server_vix_name(info, &server_name) != 0) {
    HERROR_DEBUG(0, "%s: failed to get server vix name from ZaricConnInfo", kFn);
  } else if (zaric_conn_info_set_server_vix_name(conn_info, server_name) != 0) {
    HERROR_DEBUG(0, "%s: failed to set server vix name in ZaricConnInfo", kFn);
  } else if (entity->ctx_decision_handler(conn_info, out_ctx_id) != 0) {
    HERROR_DEBUG(0, "%s: failed to get context id by ZaricConnInfo", kFn);
  } else {
    rc = 0;
  }
  zaric_conn_info_destroy(conn_info);
  return rc;
}

ZaricConnInfo *zaric_conn_info_create() noexcept {
  // calloc zeroes the record: fd 0 and both names NULL. A record that is never filled can
  // therefore go straight to zaric_conn_info_destroy.
  auto *info = static_cast<ZaricConnInfo *>(calloc(1, sizeof(ZaricConnInfo)));
  if (info == nullptr) {
    HERROR_DEBUG(0, "zaric_conn_info_create: Failed to allocate info");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
  }
  return info;
}

void zaric_conn_info_destroy(ZaricConnInfo *info) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "zaric_conn_info_destroy: NULL info");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return;
  }
  // free on a NULL name does nothing, so partly filled records are fine here.
  free(info->client_vix_name);
  free(info->server_vix_name);
  free(info);
}

int zaric_conn_info_set_fd(ZaricConnInfo *info, int fd) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_set_fd: NULL info");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  info->fd = fd;
  return 0;
}

namespace {

// Sets one of the record's names to a copy of |name| (NULL clears it).
int SetConnInfoName(char **slot, const char *name, const char *fn) noexcept {
  if (!zaric::replace_copy(slot, name)) {
    HERROR_DEBUG(0, "%s: failed to allocate memory", fn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  return 0;
}

}  // namespace

int zaric_conn_info_set_client_vix_name(ZaricConnInfo *info, const char *name) noexcept {
  static constexpr const char *kFn = "zaric_conn_info_set_client_vix_name";
  if (info == nullptr) {
    HERROR_DEBUG(0, "%s: NULL info", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  return SetConnInfoName(&info->client_vix_name, name, kFn);
}

int zaric_conn_info_set_server_vix_name(ZaricConnInfo *info, const char *name) noexcept {
  static constexpr const char *kFn = "zaric_conn_info_set_server_vix_name";
  if (info == nullptr) {
    HERROR_DEBUG(0, "%s: NULL info", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (SetConnInfoName(&info->server_vix_name, name, kFn) != 0) {
    return -1;
  }
  // Logs both the argument and the stored copy, so the two can be compared in the debug output.
  HERROR_DEBUG(0,
               "%s: After setting server vix name. server vix name=%s, "
               "info->server_vix_name=%s.",
               kFn, name != nullptr ? name : "<NULL>",
               info->server_vix_name != nullptr ? info->server_vix_name : "<NULL>");
  return 0;
}

// Returns T_event_mainloop's own result unchanged; only a NULL env produces the -1 here.
int zaric_mainloop(ZaricEnv *env) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_mainloop: NULL env");
    return -1;
  }
  return T_event_mainloop(env->t_env);
}

void zaric_schedule(ZaricEnv *env, int ms, ZaricTimerFunc func, void *arg) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_schedule: NULL env");
    return;
  }
  T_event_schedule(env->t_env, ms, func, arg);
}

void zaric_deschedule(ZaricEnv *env, ZaricTimerFunc func, void *arg) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_deschedule: NULL env");
    return;
  }
  T_event_deschedule(env->t_env, func, arg);
}

int zaric_set_socket_event(ZaricEnv *env, int kind, int sock, ZaricSockFunc handler,
                           void *arg) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_set_socket_event: NULL env");
    return -1;
  }
  // The kind is checked before anything is removed, so an invalid kind leaves every existing
  // handler of the socket in place.
  if (kind != ZARIC_EVENT_READ && kind != ZARIC_EVENT_WRITE && kind != ZARIC_EVENT_EXCEPT) {
    HERROR_DEBUG(0, "Unknown event in zaric_set_socket_event (%d)", kind);
    ZARIC_SET_ERRNO(kZaricErrBadAttribute);
    return -1;
  }
  // The old handler of this kind is removed first, so the call replaces the handler rather than
  // adding a second one.
  zaric_del_socket_event(env, kind, sock);
  switch (kind) {
    case ZARIC_EVENT_READ:
      T_event_set_read(env->t_env, sock, handler, arg);
      break;
    case ZARIC_EVENT_WRITE:
      T_event_set_write(env->t_env, sock, handler, arg);
      break;
    // Only ZARIC_EVENT_EXCEPT can reach this branch, because the check above has already rejected
    // every other value.
    default:
      T_event_set_except(env->t_env, sock, handler, arg);
      break;
  }
  return 0;
}

int zaric_del_socket_event(ZaricEnv *env, int kind, int sock) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_del_socket_event: NULL env");
    return -1;
  }
  // Here the kind is checked by the switch itself, so an unknown kind removes nothing and sets
  // error 10.
  switch (kind) {
    case ZARIC_EVENT_READ:
      T_event_del_read(env->t_env, sock);
      return 0;
    case ZARIC_EVENT_WRITE:
      T_event_del_write(env->t_env, sock);
      return 0;
    case ZARIC_EVENT_EXCEPT:
      T_event_del_except(env->t_env, sock);
      return 0;
    default:
      HERROR_DEBUG(0, "Unknown event in zaric_del_socket_event (%d)", kind);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      return -1;
  }
}

// Each NULL out pointer is skipped, so a caller can ask for any subset of the values. The text
// comes from the shared static buffer and must not be freed.
void zaric_get_sdk_version(int *out_version, int *out_patch, int *out_build,
                           const char **out_product, const char **out_text) noexcept {
  if (out_version != nullptr) {
    *out_version = ZARIC_SDK_VERSION;
  }
  if (out_patch != nullptr) {
    *out_patch = ZARIC_SDK_PATCH;
  }
  if (out_build != nullptr) {
    *out_build = ZARIC_SDK_BUILD;
  }
  if (out_product != nullptr) {
    *out_product = ZARIC_SDK_PRODUCT;
  }
  if (out_text != nullptr) {
    *out_text = VersionText();
  }
}
