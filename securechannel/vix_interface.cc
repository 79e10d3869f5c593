#include "securechannel/vix_interface.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/loop/event.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"

namespace {

constexpr const char *kNotAvailable = "the secure channel is not available";

// Copies |text| into |*out| (NULL stays NULL): false when memory runs out.
bool CopyOwned(const char *text, zaric::UniqueFree<char> *out) noexcept {
  out->reset(zaric::copy_text(text));
  return text == nullptr || *out != nullptr;
}

// The method an authentication type selects, or NULL for a type outside the
// table.
const char *MethodOfAuthType(int type) noexcept {
  // Codes 1 to 4 are the older, zaric-named forms of three plain methods:
  // 1 is ktn1, 2 and its server side 3 are ssl, 4 is sslclear.
  switch (type) {
    case 1:
    case 6:
      return "ktn1";
    case 2:
    case 3:
    case 7:
      return "ssl";
    case 4:
    case 17:
      return "sslclear";
    case 5:
      return "none";
    case 8:
      return "sslca";
    case 9:
      return "asym_sslca";
    case 10:
      return "local";
    case 11:
      return "sslca_comp";
    case 12:
      return "sslca_rc4";
    case 13:
      return "sslca_rc4_comp";
    case 14:
      return "asym_sslca_comp";
    case 15:
      return "asym_sslca_rc4";
    case 16:
      return "asym_sslca_rc4_comp";
    case 18:
      return "sslca_clear";
    case 999:
      return "qv_local";
    default:
      return nullptr;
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

void FreeIdentity(vix_id *id) noexcept {
  free(id->vix_name);
  if (id->cert_buf_owned != 0) {
    free(id->cert_buf);
  }
  free(id->cert_file);
  if (id->password != nullptr) {
    // The password is a secret: nothing of it stays in freed memory.
    explicit_bzero(id->password, strlen(id->password));
    free(id->password);
  }
  free(id);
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
    // records it. Reading the policy out of it comes with the secure channel.
    id->venv = venv;
  } else {
    zaric::UniqueFree<char> name;
    zaric::UniqueFree<char> pwd;
    zaric::UniqueFree<char> file;
    if (!CopyOwned(cert_file, &file)) {
      HERROR_DEBUG(0, "%s: could not strdup SSLCA filename", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      free(id);
      return nullptr;
    }
    if (!CopyOwned(password, &pwd)) {
      HERROR_DEBUG(0, "%s: could not strdup VIX password", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      free(id);
      return nullptr;
    }
    if (vix_name != nullptr && strlen(vix_name) >= ZARIC_VIX_NAME_MAX) {
      HERROR_DEBUG(0, "%s: VIX name exceeds %d characters", kFn, ZARIC_VIX_NAME_MAX);
      ZARIC_SET_ERRNO(kZaricErrVixInit);
      if (pwd != nullptr) {
        explicit_bzero(pwd.get(), strlen(pwd.get()));
      }
      free(id);
      return nullptr;
    }
    if (!CopyOwned(vix_name, &name)) {
      HERROR_DEBUG(0, "%s: could not strdup ZARIC VIX name", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      if (pwd != nullptr) {
        explicit_bzero(pwd.get(), strlen(pwd.get()));
      }
      free(id);
      return nullptr;
    }
    // Buffer and key holder stay the caller's; they are read only when the
    // secure channel builds its context.
    id->cert_buf = const_cast<unsigned char *>(cert_buf);
    id->cert_len = cert_len;
    id->keyholder = keyholder;
    id->cert_file = file.release();
    id->password = pwd.release();
    id->vix_name = name.release();
    if (id->vix_name == nullptr) {
      HERROR_DEBUG(0, "%s: own vix name not defined.", kFn);
    }
    HERROR_DEBUG(0, "%s: %s - the identity has no context and no methods", kFn, kNotAvailable);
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
  // No identity owns a context or method data yet: a given context stays
  // its giver's.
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
  if (std::string_view(peer_vix_name) == "local_vix_name") {
    HERROR_DEBUG(0, "%s: qv_local communication; using default context id", kFn);
    *out_ctx_id = env->default_ctx_id;
    return 0;
  }
  // Matching distinguished names comes with the certificate code; until
  // then no identity matches and the caller takes the default.
  *out_ctx_id = -1;
  HERROR_DEBUG(0, "%s: could not find context id for peer vix name=%s", kFn, peer_vix_name);
  return 0;
}

int zaric_init_entity_vix(ZaricEntity *entity) noexcept {
  if (entity == nullptr || entity->env == nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity_vix: NULL entity");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  ZaricEnv *env = entity->env;
  if (entity->auth_port == 0) {
    if (entity->port != 0) {
      HERROR_DEBUG(0, "zaric_init_entity_vix: using clear connection");
    } else {
      HERROR_DEBUG(0, "zaric_init_entity_vix: called for the client side");
    }
    return 0;
  }
  if (entity->auth_type == 0) {
    HERROR_DEBUG(0, "zaric_init_entity_vix: Authentication not initialized...");
    if (env->external_t_env != 0) {
      HERROR_DEBUG(0, "zaric_init_entity_vix: in a QV product - no rules added to VIX");
      return 0;
    }
    if (env->policy_file != nullptr) {
      HERROR_DEBUG(0, "zaric_init_entity_vix: policy file loaded - no rules added to VIX");
      return 0;
    }
    HERROR_DEBUG(0, "zaric_init_entity_vix: adding default rule");
    HERROR_DEBUG(0, "zaric_init_entity_vix: %s - no rule added", kNotAvailable);
    return 0;
  }
  if (env->multi_vix != nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity_vix: Cannot add rule - no access to all VIX identities");
    ZARIC_SET_ERRNO(kZaricErrMultipleVixIdentity);
    return -1;
  }
  const char *method = MethodOfAuthType(entity->auth_type);
  if (method == nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity_vix: unknown authentication method: %d", entity->auth_type);
    return -1;
  }
  std::string_view m(method);
  if (env->mt != 0 && (m == "ktn1" || m == "ssl" || m == "sslclear")) {
    HERROR_DEBUG(0, "zaric_init_entity_vix: mt encryption does not support method: %s", method);
    return -1;
  }
  // The rules would go to every identity's policy here. The entity is still
  // described, so that a peer with an authenticated port can be named; using
  // the port fails in the listener and the connect.
  HERROR_DEBUG(0, "zaric_init_entity_vix: %s - no rule added for method %s", kNotAvailable, method);
  return 0;
}

int zaric_destroy_entity_vix(ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    return 0;
  }
  HERROR_DEBUG(0, "zaric_destroy_entity_vix: deleting vix rules for entity 0x%" PRIxPTR,
               zaric::ptr_value(entity));
  // No rule handle is ever made yet, so there is nothing to delete.
  for (vix_rule_handle *&rule : entity->rules) {
    rule = nullptr;
  }
  entity->rule_count = 0;
  return 0;
}

int zaric_vix_connect(ZaricEntity *local, ZaricEntity *peer, uint32_t ip, uint16_t port,
                      KtConnHandler handler, void *arg) noexcept {
  (void)local;
  (void)peer;
  (void)ip;
  (void)handler;
  (void)arg;
  HERROR_DEBUG(0, "zaric_vix_connect: %s - cannot connect to auth-port %d", kNotAvailable,
               static_cast<int>(ntohs(port)));
  return -1;
}

void zaric_vix_conn_release(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  // No authenticated connection exists yet; whatever comes here cannot be
  // handed back to a handshake, so it is ended.
  HERROR_DEBUG(0, "zaric_vix_conn_release: %s - ending the connection", kNotAvailable);
  ktasync_end_conn(conn);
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
