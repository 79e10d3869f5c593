#include "securechannel/vix_interface.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "pki/names/dn.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/net/sk.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/methods/auth_trivial.h"
#include "securechannel/handshake/vix_client.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/vix_glue.h"

namespace {

// Paths built in the SDK directory are at most this long.
constexpr size_t kPathMax = 512;

// Room for a DN's text without its CN.
constexpr int kDnTextMax = 1024;

// Copies |text| into |*out| (NULL stays NULL): false when memory runs out.
bool CopyOwned(const char *text, zaric::UniqueFree<char> *out) noexcept {
  out->reset(zaric::copy_text(text));
  return text == nullptr || *out != nullptr;
}

// The checks that need nothing of the secure channel: the combinations of
// identity parameters that can never work. False (error 19 set) on a refusal.
bool CheckIdentityParameters(const ZaricEnv *env, const char *fn, const char *vix_name,
                             const char *password, const unsigned char *cert_buf,
                             const ktKeyHolder *keyholder, const char *cert_file) noexcept {
  if (env->external_t_env != 0) {
    HERROR_DEBUG(0, "%s: external vix_env must be supplied if external t_env is used", fn);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  if (keyholder != nullptr &&
      (password != nullptr || cert_file != nullptr || vix_name != nullptr || cert_buf != nullptr)) {
    HERROR_DEBUG(
        0, "%s: key holder cannot be used with the following VIX parameters:%s%s%s%s", fn,
        password != nullptr ? "password, " : "", cert_file != nullptr ? "certificate file, " : "",
        vix_name != nullptr ? "VIX name, " : "", cert_buf != nullptr ? "certificate buffer" : "");
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  if (cert_file != nullptr && cert_buf != nullptr) {
    HERROR_DEBUG(0, "%s: cannot use both certificate file and certificate buffer", fn);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  if (vix_name != nullptr && password != nullptr) {
    HERROR_DEBUG(0, "%s: cannot use both VIX name and VIX password", fn);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  bool has_cert = cert_file != nullptr || cert_buf != nullptr;
  if (has_cert && vix_name == nullptr && password == nullptr) {
    HERROR_DEBUG(0, "%s: certificate must be used with either VIX name or VIX password.", fn);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  if (password != nullptr && !has_cert) {
    HERROR_DEBUG(
        0, "%s: VIX password must be used with either certificate file or certificate buffer", fn);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return false;
  }
  return true;
}

// An identity owns its context only when it made it: the context then
// hands the identity to its own-name callback. A context given through
// ZARIC_VIX_ENV stays its giver's, with its methods' data.
bool OwnsContext(const vix_id *id) noexcept {
  return id->venv != nullptr && id->venv->my_name_func_arg == id;
}

void FreeIdentity(vix_id *id) noexcept {
  if (OwnsContext(id)) {
    zaric_vix_destroy_auth_handlers(id);
  }
  free(id->vix_name);
  if (id->cert_buf_owned != 0) {
    free(id->cert_buf);
  }
  free(id->cert_file);
  if (id->password != nullptr) {
    // The password is a secret: nothing of it stays in freed memory.
    kt_bzero(id->password, strlen(id->password));
    free(id->password);
  }
  free(id);
}

// Builds the identity's context with the environment's policy file and
// registers its methods: false after a message on any failure (the caller
// frees the identity, and with it what was built).
bool BuildContext(ZaricEnv *env, vix_id *id, const char *fn) noexcept {
  char policy_path[kPathMax];
  const char *policy = nullptr;
  if (env->policy_file != nullptr) {
    if (zaric_filename(env, env->policy_file, policy_path, sizeof policy_path) == nullptr) {
      HERROR_DEBUG(0, "%s: VIX policy file name is too long", fn);
      return false;
    }
    policy = policy_path;
  }
  id->venv = vix_init(vix_id_get_name, policy, nullptr, nullptr, 0, id);
  if (id->venv == nullptr) {
    HERROR_DEBUG(0, "%s: vix_init failed", fn);
    return false;
  }
  id->policy = vix_get_policy(id->venv);
  if (id->policy == nullptr) {
    HERROR_DEBUG(0, "%s: VIX Policy not found in ENV", fn);
    return false;
  }
  if (vix_add_deny_handlers(id->venv) != 0) {
    HERROR_DEBUG(0, "%s: DENY auth handlers init failed", fn);
    return false;
  }
  if (vix_add_none_handlers(id->venv) != 0) {
    HERROR_DEBUG(0, "%s: NONE auth handlers init failed", fn);
    return false;
  }
  // ktn1 and the ssl pair keep per-process state that only the loop's
  // thread may touch.
  if (env->mt == 0) {
    if (zaric_init_ktn1(env, id) != 0) {
      HERROR_DEBUG(0, "%s: KTN1 auth handlers init failed", fn);
      return false;
    }
    if (zaric_init_ssldh(env, id) != 0) {
      HERROR_DEBUG(0, "%s: SSL auth handlers init failed", fn);
      return false;
    }
  }
  if (env->shared_local_path != nullptr && zaric_init_local(env, id) != 0) {
    HERROR_DEBUG(0, "%s: LOCAL auth handlers init failed", fn);
    return false;
  }
  // The sslca family never fails the identity: without a key holder it is
  // simply not there.
  zaric_init_sslca(env, id);
  return true;
}

}  // namespace

vix_id *zaric_init_vix_id_internal(ZaricEnv *env, const char *vix_name, const char *password,
                                   const unsigned char *cert_buf, int cert_len,
                                   ktKeyHolder *keyholder, const char *cert_file,
                                   vix_env *venv) noexcept {
  static constexpr const char *kFn = "zaric_init_vix_id_internal";
  if (env == nullptr) {
    HERROR_DEBUG(0, "%s: NULL env", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  if (venv == nullptr &&
      !CheckIdentityParameters(env, kFn, vix_name, password, cert_buf, keyholder, cert_file)) {
    return nullptr;
  }
  auto *id = static_cast<vix_id *>(calloc(1, sizeof(vix_id)));
  if (id == nullptr) {
    HERROR_DEBUG(0, "%s: failed to alloc vix identity", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  if (venv != nullptr) {
    // A given context brings its own policy and methods; the identity only
    // records them.
    id->venv = venv;
    id->policy = vix_get_policy(venv);
  } else {
    // Buffer and key holder stay the caller's.
    id->cert_buf = const_cast<unsigned char *>(cert_buf);
    id->cert_len = cert_len;
    id->keyholder = keyholder;
    zaric::UniqueFree<char> file;
    zaric::UniqueFree<char> pwd;
    if (!CopyOwned(cert_file, &file)) {
      HERROR_DEBUG(0, "%s: could not strdup SSLCA filename", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      FreeIdentity(id);
      return nullptr;
    }
    id->cert_file = file.release();
    if (!CopyOwned(password, &pwd)) {
      HERROR_DEBUG(0, "%s: could not strdup VIX password", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      FreeIdentity(id);
      return nullptr;
    }
    id->password = pwd.release();
    if (vix_name != nullptr) {
      if (strlen(vix_name) >= ZARIC_VIX_NAME_MAX) {
        HERROR_DEBUG(0, "%s: VIX name exceeds %d characters", kFn, ZARIC_VIX_NAME_MAX);
        ZARIC_SET_ERRNO(kZaricErrVixInit);
        FreeIdentity(id);
        return nullptr;
      }
      id->vix_name = zaric::copy_text(vix_name);
      if (id->vix_name == nullptr) {
        HERROR_DEBUG(0, "%s: could not strdup ZARIC VIX name", kFn);
        ZARIC_SET_ERRNO(kZaricErrNoMemory);
        FreeIdentity(id);
        return nullptr;
      }
    } else {
      if (zaric_get_vix_name(env, id) != 0) {
        HERROR_DEBUG(0, "%s: failed to get vix name", kFn);
      }
      if (id->vix_name == nullptr) {
        HERROR_DEBUG(0, "%s: own vix name not defined.", kFn);
      }
    }
    if (!BuildContext(env, id, kFn)) {
      FreeIdentity(id);
      return nullptr;
    }
  }
  id->ctx_id = env->next_ctx_id++;
  HERROR_DEBUG(0, "%s: Added vix id (ctx id = %d)", kFn, id->ctx_id);
  return id;
}

int zaric_destroy_vix_id_internal(ZaricEnv *env, vix_id *id) noexcept {
  static constexpr const char *kFn = "zaric_destroy_vix_id_internal";
  if (env == nullptr || id == nullptr) {
    HERROR_DEBUG(0, "%s: NULL env or vix id", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  int ctx_id = id->ctx_id;
  FreeIdentity(id);
  HERROR_DEBUG(0, "%s: Destroyed vix id (ctx id=%d)", kFn, ctx_id);
  return 0;
}

int zaric_env_get_context_id_by_peer_vix_name(ZaricEnv *env, const char *peer_vix_name,
                                              int *out_ctx_id) noexcept {
  static constexpr const char *kFn = "zaric_env_get_context_id_by_peer_vix_name";
  if (env == nullptr || peer_vix_name == nullptr || out_ctx_id == nullptr) {
    HERROR_DEBUG(0, "%s: NULL env or vix name or context id", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (vix_name_is_local(peer_vix_name)) {
    HERROR_DEBUG(0, "%s: qv_local communication; using default context id", kFn);
    *out_ctx_id = env->default_ctx_id;
    return 0;
  }
  if (ktDN_IsLegalDN(peer_vix_name) != 1) {
    HERROR_DEBUG(0, "%s: illegal DN of vix name: %s", kFn, peer_vix_name);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  char peer_dn[kDnTextMax];
  if (ktDN_remove_CN(peer_vix_name, peer_dn, sizeof peer_dn) != 0) {
    HERROR_DEBUG(0, "%s: failed to remove peer CN of vix name: %s", kFn, peer_vix_name);
    return -1;
  }
  // An environment whose contexts the application keeps (ZARIC_MULTI_VIX)
  // has no identity table: no identity of its own matches.
  for (HashEntry *e : zaric::hash_entries(env->vix_id_hash)) {
    const auto *id = static_cast<const vix_id *>(e->value);
    // An identity without a name matches no DN. Failing the call for it
    // would refuse every client named by a DN on a server whose own
    // identity has no name, and hide every named identity behind it.
    if (id->vix_name == nullptr) {
      continue;
    }
    char own_dn[kDnTextMax];
    if (ktDN_remove_CN(id->vix_name, own_dn, sizeof own_dn) != 0) {
      HERROR_DEBUG(0, "%s: failed to remove vix_id CN (ctx id=%d)", kFn, id->ctx_id);
      return -2;
    }
    if (ktDN_cmp_strings(peer_dn, own_dn) == 1) {
      *out_ctx_id = id->ctx_id;
      HERROR_DEBUG(0, "%s: found context id=%d for peer vix name=%s", kFn, id->ctx_id,
                   peer_vix_name);
      return 0;
    }
  }
  *out_ctx_id = -1;
  HERROR_DEBUG(0, "%s: could not find context id for peer vix name=%s", kFn, peer_vix_name);
  return 0;
}

void zaric_vix_conn_release(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  ktasync_clear_flags(conn, KTASYNC_STAY_IDLE);
  conn->end_func = nullptr;
  conn->timeout_handler = nullptr;
  conn->timeout = 0;
  ktasync_conn_get(conn, 0);
  // The handshake pushed the application's frame above its own; popping it
  // resumes the handshake in the state that follows the application.
  if (ktasync_pop_handler(conn) < 0) {
    // Nothing of the secure channel is left to take the connection back;
    // left open it would have no owner and no idle timeout.
    HERROR_DEBUG(0, "zaric_vix_conn_release: %d: no handler to return to", conn->id);
    if (conn->closed == 0) {
      ktasync_end_conn(conn);
    }
    return;
  }
  if (conn->closed == 0) {
    ktasync_resume_async(conn);
  }
}

int vix_conn_info_get_fd(VixConnInfo *info, int *out_fd) noexcept {
  if (info == nullptr || out_fd == nullptr) {
    return VIX_CONN_INFO_BAD_ARG;
  }
  *out_fd = info->fd;
  return 0;
}

int vix_conn_info_get_client_vix_name(VixConnInfo *info, char **out_name) noexcept {
  if (info == nullptr || out_name == nullptr) {
    return VIX_CONN_INFO_BAD_ARG;
  }
  *out_name = info->client_vix_name;
  return 0;
}

int vix_conn_info_get_server_vix_name(VixConnInfo *info, char **out_name) noexcept {
  if (info == nullptr || out_name == nullptr) {
    return VIX_CONN_INFO_BAD_ARG;
  }
  *out_name = info->server_vix_name;
  return 0;
}

int vix_conn_info_get_opaque(VixConnInfo *info, void **out_opaque) noexcept {
  if (info == nullptr || out_opaque == nullptr) {
    return VIX_CONN_INFO_BAD_ARG;
  }
  *out_opaque = info->opaque;
  return 0;
}
