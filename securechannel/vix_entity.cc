// The rules an entity's authentication type asks for, and the table of
// authentication types. The older revision differs here (compiled once per
// build): it has one identity, so no multi-identity refusal, and no type
// 999.
#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/net/sk.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/vix_glue.h"
#include "securechannel/vix_interface.h"

namespace {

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

}  // namespace

const char *zaric_auth_type_method(int type, const char **older_service) noexcept {
  AuthMethod m = MethodOfAuthType(type);
  if (older_service != nullptr) {
    *older_service = m.older_service;
  }
  return m.method;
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
#if ZARIC_OLDREV
  // One identity per environment: its rules go to that one policy, and the
  // types end at 18 (no local method 999).
  AuthMethod m = entity->auth_type >= 1 && entity->auth_type <= 18
                     ? MethodOfAuthType(entity->auth_type)
                     : AuthMethod{nullptr, nullptr};
#else
  if (env->multi_vix != nullptr) {
    HERROR_DEBUG(0, "%s: Cannot add rule - no access to all VIX identities", kFn);
    ZARIC_SET_ERRNO(kZaricErrMultipleVixIdentity);
    return -1;
  }
  AuthMethod m = MethodOfAuthType(entity->auth_type);
#endif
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
  if (zaric_entity_add_vix_rule(entity, "ME", entity->vix_name, nullptr, port, entity->service_name,
                                m.method, 0, entity->rule_selection) != 0) {
    rc = -1;
  }
  return rc;
}
