#include "securechannel/vix_interface.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/net/sk.h"
#include "pki/names/dn.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/auth_trivial.h"
#include "securechannel/vix_client.h"
#include "securechannel/vix_ctx.h"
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

// What an authentication type selects: the method, and for the older,
// zaric-named types the service name older peers use for it.
struct AuthMethod {
  const char *method;
  const char *older_service;
};

// The method of an authentication type; a NULL method for a type outside
// the table.
AuthMethod MethodOfAuthType(int type) noexcept {
  // Codes 1 to 4 are the older, zaric-named forms of three plain methods:
  // 1 is ktn1, 2 and its server side 3 are ssl, 4 is sslclear.
  switch (type) {
    case 1:
      return {"ktn1", "ktn1_zaric"};
    case 2:
    case 3:
      return {"ssl", "ssl_zaric"};
    case 4:
      return {"sslclear", "ssl_clear_zaric"};
    case 5:
      return {"none", nullptr};
    case 6:
      return {"ktn1", nullptr};
    case 7:
      return {"ssl", nullptr};
    case 8:
      return {"sslca", nullptr};
    case 9:
      return {"asym_sslca", nullptr};
    case 10:
      return {"local", nullptr};
    case 11:
      return {"sslca_comp", nullptr};
    case 12:
      return {"sslca_rc4", nullptr};
    case 13:
      return {"sslca_rc4_comp", nullptr};
    case 14:
      return {"asym_sslca_comp", nullptr};
    case 15:
      return {"asym_sslca_rc4", nullptr};
    case 16:
      return {"asym_sslca_rc4_comp", nullptr};
    case 17:
      return {"sslclear", nullptr};
    case 18:
      return {"sslca_clear", nullptr};
    case 999:
      return {"qv_local", nullptr};
    default:
      return {nullptr, nullptr};
  }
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
  if (env->vix_id_hash == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to create hash iterator", kFn);
    return -1;
  }
  char peer_dn[kDnTextMax];
  if (ktDN_remove_CN(peer_vix_name, peer_dn, sizeof peer_dn) != 0) {
    HERROR_DEBUG(0, "%s: failed to remove peer CN of vix name: %s", kFn, peer_vix_name);
    return -1;
  }
  for (HashEntry *e : zaric::hash_entries(env->vix_id_hash)) {
    const auto *id = static_cast<const vix_id *>(e->value);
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

int zaric_init_entity_vix(ZaricEntity *entity) noexcept {
  static constexpr const char *kFn = "zaric_init_entity_vix";
  if (entity == nullptr || entity->env == nullptr) {
    HERROR_DEBUG(0, "%s: NULL entity", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  ZaricEnv *env = entity->env;
  if (entity->auth_port == 0) {
    if (entity->port != 0) {
      HERROR_DEBUG(0, "%s: using clear connection", kFn);
    } else {
      HERROR_DEBUG(0, "%s: called for the client side", kFn);
    }
    return 0;
  }
  if (entity->auth_type == 0) {
    HERROR_DEBUG(0, "%s: Authentication not initialized...", kFn);
    if (env->external_t_env != 0) {
      HERROR_DEBUG(0, "%s: in a QV product - no rules added to VIX", kFn);
      return 0;
    }
    if (env->policy_file != nullptr) {
      HERROR_DEBUG(0, "%s: policy file loaded - no rules added to VIX", kFn);
      return 0;
    }
    HERROR_DEBUG(0, "%s: adding default rule", kFn);
    return zaric_entity_add_vix_rule(entity, "ANY", "ANY", "ANY", "ANY", entity->service_name,
                                     "ktn1", 0, entity->rule_selection);
  }
  if (env->multi_vix != nullptr) {
    HERROR_DEBUG(0, "%s: Cannot add rule - no access to all VIX identities", kFn);
    ZARIC_SET_ERRNO(kZaricErrMultipleVixIdentity);
    return -1;
  }
  AuthMethod m = MethodOfAuthType(entity->auth_type);
  if (m.method == nullptr) {
    HERROR_DEBUG(0, "%s: unknown authentication method: %d", kFn, entity->auth_type);
    return -1;
  }
  std::string_view method(m.method);
  if (env->mt != 0 && (method == "ktn1" || method == "ssl" || method == "sslclear")) {
    HERROR_DEBUG(0, "%s: mt encryption does not support method: %s", kFn, m.method);
    return -1;
  }
  char port[16];
  snprintf(port, sizeof port, "%d", static_cast<int>(ntohs(entity->auth_port)));
  int rc = 0;
  if (m.older_service != nullptr) {
    char addr[32] = "ANY";
    if (entity->ip != 0) {
      kt_inet_ntoa(addr, entity->ip);
    }
    if (zaric_entity_add_vix_rule(entity, "ANY", entity->vix_name, addr, port, m.older_service,
                                  m.method, 1, entity->rule_selection) != 0) {
      rc = -1;
    }
  }
  if (zaric_entity_add_vix_rule(entity, "ME", entity->vix_name, nullptr, port,
                                entity->service_name, m.method, 0, entity->rule_selection) != 0) {
    rc = -1;
  }
  return rc;
}

int zaric_destroy_entity_vix(ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    return 0;
  }
  HERROR_DEBUG(0, "zaric_destroy_entity_vix: deleting vix rules for entity 0x%" PRIxPTR,
               zaric::ptr_value(entity));
  int rc = 0;
  for (int i = 0; i < entity->rule_count && i < ZARIC_ENTITY_MAX_RULES; ++i) {
    if (zaric_delete_and_destroy_vix_rule(entity->env, entity->rules[i]) != 0) {
      HERROR_DEBUG(0,
                   "zaric_destroy_entity_vix: failed to delete zaric vix rule %d for ent "
                   "0x%" PRIxPTR,
                   i, zaric::ptr_value(entity));
      rc = -1;
    }
  }
  for (vix_rule_handle *&rule : entity->rules) {
    rule = nullptr;
  }
  entity->rule_count = 0;
  return rc;
}

int zaric_vix_connect(ZaricEntity *local, ZaricEntity *peer, uint32_t ip, uint16_t port,
                      KtConnHandler handler, void *arg) noexcept {
  static constexpr const char *kFn = "zaric_vix_connect";
  if (local == nullptr || local->env == nullptr || peer == nullptr) {
    HERROR_DEBUG(0, "%s: NULL entity", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  ZaricEnv *env = local->env;
  char addr[32];
  if (kt_inet_ntoa(addr, ip) == nullptr) {
    HERROR_DEBUG(0, "%s: kt_inet_ntoa failed", kFn);
    return -1;
  }
  const char *service = local->service_name;
  if (peer->auth_type >= 1 && peer->auth_type <= 4) {
    HERROR_DEBUG(0, "%s: using old VIX service name", kFn);
    service = MethodOfAuthType(peer->auth_type).older_service;
  }
  int ctx_id = env->default_ctx_id;
  if (peer->vix_name != nullptr && env->external_t_env == 0) {
    int found = -1;
    int rc = zaric_env_get_context_id_by_peer_vix_name(env, peer->vix_name, &found);
    if (rc == -1) {
      HERROR_DEBUG(0, "%s: failed to get context id for connection", kFn);
      return -1;
    }
    if (rc == 0 && found != -1) {
      ctx_id = found;
    }
  }
  vix_env *venv = nullptr;
  if (zaric_env_get_vix_handle_by_context_id(env, ctx_id, &venv) != 0 || venv == nullptr) {
    HERROR_DEBUG(0, "%s: failed to get vix env by context id (ctx id=%d)", kFn, ctx_id);
    return -1;
  }
  HERROR_DEBUG(0, "%s: connecting... (ctx id=%d)", kFn, ctx_id);
  return vix_client_connect(venv, env->t_env, addr, ntohs(port), peer->vix_name, service, handler,
                            arg, ctx_id);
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
