// The older revision's identity start-up, entity rules and connect: one
// identity per environment (the default identity of the shared records),
// whose policy takes every entity's rules directly.
#include "securechannel/vix_interface.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "platform/net/resolv.h"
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

// The entity's rule slots hold the policy's own rules in this revision;
// the slot type is the current revision's handle, which the older one never
// makes.
PM_rule *RuleOfSlot(vix_rule_handle *slot) {
  return reinterpret_cast<PM_rule *>(slot);
}
vix_rule_handle *SlotOfRule(PM_rule *rule) {
  return reinterpret_cast<vix_rule_handle *>(rule);
}

// One rule of an entity (a zaric::EntityRuleAdder whose |ctx| is the
// policy), straight into the policy ahead of its direction's rules: 0, -1
// (a tenth rule, a pattern that cannot be made) or the policy's own
// non-zero result. |what| is the message of every failure.
int AddEntityRule(void *ctx, ZaricEntity *entity, const char *what, const char *apply_to,
                  const char *peer, int direction, const char *port, const char *service,
                  int n_lists, PM_method *const *lists) {
  auto *policy = static_cast<PM_policy *>(ctx);
  // The count is checked before the pattern is made, so with the slots full the call creates
  // nothing and leaves the entity unchanged; no error code is set here.
  if (entity->rule_count >= ZARIC_ENTITY_MAX_RULES) {
    HERROR_DEBUG(0, "%s", what);
    return -1;
  }
  // The pattern is destroyed through UniqueWith on every return, success included.
  zaric::UniqueWith<PM_pattern, PM_pattern_destroy> pattern(
      PM_pattern_create(apply_to, peer, direction, port, service));
  if (pattern == nullptr) {
    HERROR_DEBUG(0, "%s", what);
    return -1;
  }
  PM_rule *rule = nullptr;
  // A non-zero code from the policy is handed back unchanged, so the caller of
  // zaric_entity_add_vix_rule receives the policy's own code.
  int rc = PM_policy_add_rule(policy, pattern.get(), n_lists, lists, 0, &rule);
  if (rc != PM_SUCCESS) {
    HERROR_DEBUG(0, "%s", what);
    return rc;
  }
  // The slot stores the policy's rule pointer itself, and RuleOfSlot turns it back when
  // zaric_destroy_entity_vix removes it. The count and slot change only after the policy has
  // accepted the rule.
  entity->rules[entity->rule_count++] = SlotOfRule(rule);
  return 0;
}

}  // namespace

PM_policy *zaric_env_vix_policy(ZaricEnv *env) noexcept {
  // Without an identity table there is no identity and so no policy.
  if (env == nullptr || env->vix_id_hash == nullptr) {
    return nullptr;
  }
  // The one identity is the one kept under the default context identifier, so every lookup by that
  // identifier finds this same identity.
  auto *id =
      static_cast<vix_id *>(hash_lookup(env->vix_id_hash, zaric::hash_word(env->default_ctx_id)));
  return id != nullptr ? id->policy : nullptr;
}

int zaric_init_vix(ZaricEnv *env, vix_id *id) noexcept {
  static constexpr const char *kFn = "zaric_init_vix";
  char policy_path[kPathMax];
  const char *policy = nullptr;
  // Without a policy file, vix_init is given NULL for the policy.
  if (env->policy_file != nullptr) {
    // NULL from zaric_filename means the absolute name would not fit in policy_path's 512 bytes.
    if (zaric_filename(env, env->policy_file, policy_path, sizeof policy_path) == nullptr) {
      HERROR_DEBUG(0, "%s: VIX policy file name is too long", kFn);
      return -1;
    }
    policy = policy_path;
  }
  // A name that zaric_init supplied is only checked for length. With the stated limit, 255
  // characters is the longest name accepted.
  if (id->vix_name != nullptr) {
    if (strlen(id->vix_name) >= ZARIC_VIX_NAME_MAX) {
      HERROR_DEBUG(0, "%s: VIX name exceeds %d characters", kFn, ZARIC_VIX_NAME_MAX);
      return -1;
    }
  } else {
    if (zaric_get_vix_name(env, id) != 0) {
      HERROR_DEBUG(0, "%s: failed to get vix name", kFn);
      return -1;
    }
    // A missing name is only logged, and start-up goes on with an identity that has no name.
    if (id->vix_name == nullptr) {
      HERROR_DEBUG(0, "%s: own vix name not defined.", kFn);
    }
  }
  // The identity is the callback argument, so the context asks this identity for its own name
  // through vix_id_get_name.
  id->venv = vix_init(vix_id_get_name, policy, nullptr, nullptr, 0, id);
  if (id->venv == nullptr) {
    HERROR_DEBUG(0, "zaric_vix_init: vix_init failed.");
    return -1;
  }
  // After a failure from here on, the context stays in id->venv so that
  // zaric_destroy_vix_id_internal can release it.
  id->policy = vix_get_policy(id->venv);
  if (id->policy == nullptr) {
    HERROR_DEBUG(0, "%s: VIX Policy not found in ENV", kFn);
    return -1;
  }
  // The deny and none methods are registered in every environment, ahead of the optional methods.
  if (vix_add_deny_handlers(id->venv) != 0) {
    HERROR_DEBUG(0, "%s: DENY auth handlers init failed", kFn);
    return -1;
  }
  if (vix_add_none_handlers(id->venv) != 0) {
    HERROR_DEBUG(0, "%s: NONE auth handlers init failed", kFn);
    return -1;
  }
  // ktn1 and the ssl pair keep per-process state that only the loop's
  // thread may touch.
  if (env->mt == 0) {
    if (zaric_init_ktn1(env, id) != 0) {
      HERROR_DEBUG(0, "%s: KTN1 auth handlers init failed", kFn);
      return -1;
    }
    if (zaric_init_ssldh(env, id) != 0) {
      HERROR_DEBUG(0, "%s: SSL auth handlers init failed", kFn);
      return -1;
    }
  }
  // A failure here is only logged, as is the sslca failure below, and the identity still starts.
  if (env->shared_local_path != nullptr && zaric_init_local(env, id) != 0) {
    HERROR_DEBUG(0, "%s: LOCAL auth handlers init failed", kFn);
  }
  if (zaric_init_sslca(env, id) != 0) {
    HERROR_DEBUG(0, "%s: SSLCA auth handlers init failed", kFn);
  }
  // Returns 0 even when local or sslca failed.
  return 0;
}

int zaric_entity_add_vix_rule(ZaricEntity *entity, const char *apply_to, const char *peer_name,
                              const char *peer_addr, const char *port, const char *service,
                              const char *method, int older_peer, int selection) noexcept {
  zaric::EntityRuleInputs in;
  // On failure, entity_rule_inputs has already written the message and error code.
  if (zaric::entity_rule_inputs(entity, apply_to, peer_name, peer_addr, port, service, method,
                                older_peer, &in) != 0) {
    return -1;
  }
  // The policy becomes AddEntityRule's context, so every rule goes straight into the one
  // identity's policy.
  PM_policy *policy = zaric_env_vix_policy(entity->env);
  // The result is returned as is: 0, -1, or the policy's own code.
  return zaric::add_entity_rules(entity, selection, apply_to, peer_addr, port, service, in,
                                 AddEntityRule, policy);
}

int zaric_destroy_entity_vix(ZaricEntity *entity) noexcept {
  if (!zaric::entity_rules_destroy_start(entity)) {
    return 0;
  }
  // Each slot holds a rule of this same policy, so each rule is removed from the policy it was
  // added to.
  PM_policy *policy = zaric_env_vix_policy(entity->env);
  int rc = 0;
  // The bound on ZARIC_ENTITY_MAX_RULES keeps the index inside the slot array whatever rule_count
  // holds.
  for (int i = 0; i < entity->rule_count && i < ZARIC_ENTITY_MAX_RULES; ++i) {
    // rc keeps only the latest result, so the function returns the result of the last removal it
    // tried.
    rc = PM_policy_remove_rule(policy, RuleOfSlot(entity->rules[i]));
    if (rc != PM_SUCCESS) {
      HERROR_DEBUG(0,
                   "zaric_destroy_entity_vix: failed to delete vix rule %d for ent 0x%" PRIxPTR
                   " rc = %d",
                   i, zaric::ptr_value(entity), rc);
    }
  }
  // The slots are emptied even when a removal failed.
  zaric::entity_rules_forget(entity);
  return rc;
}

int zaric_vix_connect(ZaricEntity *local, ZaricEntity *peer, uint32_t ip, uint16_t port,
                      KtConnHandler handler, void *arg) noexcept {
  static constexpr const char *kFn = "zaric_vix_connect";
  if (!zaric::vix_connect_entities_ok(local, peer)) {
    return -1;
  }
  ZaricEnv *env = local->env;
  vix_env *venv = nullptr;
  // The connect always uses the default identity's context.
  if (zaric_env_get_vix_handle_by_context_id(env, env->default_ctx_id, &venv) != 0 ||
      venv == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to connect. No vix env on zaric env", kFn);
    return -1;
  }
  const char *service = zaric::vix_connect_service(local, peer);
  // host receives the dotted text of ip, and kt_gethostaddr turns it back into an address. A
  // failure in either step ends as "unknown host".
  char host[32];
  uint32_t addr = 0;
  if (kt_inet_ntoa(host, ip) != nullptr) {
    addr = kt_gethostaddr(host);
  }
  if (addr == 0) {
    HERROR_DEBUG(0, "%s: unknown host", kFn);
    // The reason for the failure is recorded as the socket layer's last error.
    SkSetLastError(WSAEINVAL);
    return -1;
  }
  return vix_client_do_connect_plain(venv, env->t_env, addr, port, peer->vix_name, service, handler,
                                     arg);
}
