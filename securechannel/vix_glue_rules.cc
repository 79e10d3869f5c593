// The current revision's entity rules and connect: an entity's rules go to
// the policy of every identity of its environment (one handle per rule,
// holding the rule of each identity), and a connect picks the identity that
// matches the peer. The older revision has its own (vix_glue_oldrev.cc).
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "platform/net/sk.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/handshake/vix_client.h"
#include "securechannel/vix_glue.h"
#include "securechannel/vix_interface.h"

// The rules added for one entity: context identifier -> the rule of that
// identity's policy.
struct vix_rule_handle {
  // Keyed by hash_word of the context identifier. Each value is the PM_rule added to that
  // identity's policy.
  HashTable *rules;
};

namespace {

// The bucket count of a rule handle's table.
constexpr int kRuleBuckets = 253;

}  // namespace

int zaric_delete_and_destroy_vix_rule(ZaricEnv *env, vix_rule_handle *handle) noexcept {
  static constexpr const char *kFn = "zaric_delete_and_destroy_vix_rule";
  // A NULL handle holds no rules to remove and counts as success.
  if (handle == nullptr) {
    return 0;
  }
  int rc = 0;
  // Every entry is tried even after a failure, so one failed step does not leave the remaining
  // rules in their policies. rc is -1 if any step failed.
  for (HashEntry *e : zaric::hash_entries(handle->rules)) {
    auto *rule = static_cast<PM_rule *>(e->value);
    int ctx_id = static_cast<int>(zaric::hash_word_value(e->key));
    if (rule == nullptr) {
      HERROR_DEBUG(0, "%s: BAD hent", kFn);
      rc = -1;
      continue;
    }
    // The identity is looked up again by its identifier, because it may have been destroyed after
    // its rule was added.
    auto *id = env != nullptr && env->vix_id_hash != nullptr
                   ? static_cast<vix_id *>(hash_lookup(env->vix_id_hash, zaric::hash_word(ctx_id)))
                   : nullptr;
    if (id == nullptr) {
      // The identity went first, and its policy with the rule.
      HERROR_DEBUG(0, "%s: failed to find vix id (ctx id=%d)", kFn, ctx_id);
      rc = -1;
      continue;
    }
    int prc = PM_policy_remove_rule(id->policy, rule);
    if (prc != PM_SUCCESS) {
      HERROR_DEBUG(0, "%s: failed to delete vix rule rc = %d (ctx id=%d)", kFn, prc, ctx_id);
      rc = -1;
    }
  }
  // The table and handle are freed whatever the removals returned, so the handle must not be used
  // after this call.
  hash_destroy(handle->rules);
  free(handle);
  return rc;
}

vix_rule_handle *zaric_create_and_add_vix_rule(ZaricEnv *env, const PM_pattern *pattern,
                                               int n_lists, PM_method *const *lists) noexcept {
  static constexpr const char *kFn = "zaric_create_and_add_vix_rule";
  // An n_lists below 1 is refused as a bad argument, in the same way as a NULL pointer.
  if (env == nullptr || pattern == nullptr || lists == nullptr || n_lists < 1) {
    HERROR_DEBUG(0, "%s: NULL env or pattern or methods", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  // calloc leaves rules NULL until the table below is made.
  auto *handle = static_cast<vix_rule_handle *>(calloc(1, sizeof(vix_rule_handle)));
  if (handle == nullptr) {
    HERROR_DEBUG(0, "%s: failed to allocate zaric vix rule", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  handle->rules = hash_create_plain(kRuleBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (handle->rules == nullptr) {
    HERROR_DEBUG(0, "%s: failed to create vix rule hash", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    free(handle);
    return nullptr;
  }
  // An environment whose contexts the application keeps (ZARIC_MULTI_VIX)
  // has no identities here: the handle then holds no rule.
  bool ok = true;
  // Each identity's policy gets its own rule, made from the same pattern and methods.
  for (HashEntry *e : zaric::hash_entries(env->vix_id_hash)) {
    auto *id = static_cast<vix_id *>(e->value);
    PM_rule *rule = nullptr;
    // The first refusal stops the loop. The rules already added are held in the handle and are
    // removed below.
    int rc = PM_policy_add_rule(id->policy, pattern, n_lists, lists, 0, &rule);
    if (rc != PM_SUCCESS) {
      HERROR_DEBUG(0, "%s: failed to add rule to policy rc=%d (ctx id=%d)", kFn, rc, id->ctx_id);
      ok = false;
      break;
    }
    // hash_insert returns 0 on failure. The rule just added is not in the handle yet, so it is
    // removed from its policy here.
    if (hash_insert(handle->rules, zaric::hash_word(id->ctx_id), rule) == 0) {
      HERROR_DEBUG(0, "%s: failed to add rule to hash (ctx id=%d)", kFn, id->ctx_id);
      rc = PM_policy_remove_rule(id->policy, rule);
      if (rc != PM_SUCCESS) {
        HERROR_DEBUG(0, "%s: failed to delete vix rule rc=%d (ctx id=%d)", kFn, rc, id->ctx_id);
      }
      ok = false;
      break;
    }
  }
  if (!ok) {
    // Destroying the partly filled handle removes each rule it holds from its identity, so nothing
    // remains added. The generic error code is set after this cleanup.
    zaric_delete_and_destroy_vix_rule(env, handle);
    ZARIC_SET_ERRNO(kZaricErrGeneric);
    return nullptr;
  }
  return handle;
}

namespace {

// One rule of an entity (a zaric::EntityRuleAdder): refused when the
// entity holds all it can, else made from the pattern and stored. |what|
// names it in messages. 0, or -1.
int AddEntityRule(void * /*ctx*/, ZaricEntity *entity, const char *what, const char *apply_to,
                  const char *peer, int direction, const char *port, const char *service,
                  int n_lists, PM_method *const *lists) {
  // The count is checked before any identity is touched, so an entity that is already full adds no
  // rule anywhere.
  if (entity->rule_count >= ZARIC_ENTITY_MAX_RULES) {
    HERROR_DEBUG(0, "%s - too many rules", what);
    ZARIC_SET_ERRNO(kZaricErrVixInit);
    return -1;
  }
  zaric::UniqueWith<PM_pattern, PM_pattern_destroy> pattern(
      PM_pattern_create(apply_to, peer, direction, port, service));
  if (pattern == nullptr) {
    HERROR_DEBUG(0, "%s - failed to init pattern", what);
    return -1;
  }
  // There is one handle per entity rule, holding that rule as added to each identity's policy.
  vix_rule_handle *handle =
      zaric_create_and_add_vix_rule(entity->env, pattern.get(), n_lists, lists);
  if (handle == nullptr) {
    HERROR_DEBUG(0, "%s - failed to add zaric vix rule", what);
    ZARIC_SET_ERRNO(kZaricErrGeneric);
    return -1;
  }
  // The slot keeps the handle, which zaric_destroy_entity_vix later passes to
  // zaric_delete_and_destroy_vix_rule.
  entity->rules[entity->rule_count++] = handle;
  return 0;
}

}  // namespace

int zaric_entity_add_vix_rule(ZaricEntity *entity, const char *apply_to, const char *peer_name,
                              const char *peer_addr, const char *port, const char *service,
                              const char *method, int older_peer, int selection) noexcept {
  zaric::EntityRuleInputs in;
  if (zaric::entity_rule_inputs(entity, apply_to, peer_name, peer_addr, port, service, method,
                                older_peer, &in) != 0) {
    return -1;
  }
  // The context is NULL because this adder reaches the identities through the entity's
  // environment. Any non-zero result becomes -1.
  return zaric::add_entity_rules(entity, selection, apply_to, peer_addr, port, service, in,
                                 AddEntityRule, nullptr) != 0
             ? -1
             : 0;
}

int zaric_destroy_entity_vix(ZaricEntity *entity) noexcept {
  if (!zaric::entity_rules_destroy_start(entity)) {
    return 0;
  }
  int rc = 0;
  // rc becomes -1 if any handle's removal failed, and the loop still goes through every slot.
  for (int i = 0; i < entity->rule_count && i < ZARIC_ENTITY_MAX_RULES; ++i) {
    if (zaric_delete_and_destroy_vix_rule(entity->env, entity->rules[i]) != 0) {
      HERROR_DEBUG(0,
                   "zaric_destroy_entity_vix: failed to delete zaric vix rule %d for ent "
                   "0x%" PRIxPTR,
                   i, zaric::ptr_value(entity));
      rc = -1;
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
  char addr[32];
  // The connect takes the address as dotted text, so a failed conversion ends the call.
  if (kt_inet_ntoa(addr, ip) == nullptr) {
    HERROR_DEBUG(0, "%s: kt_inet_ntoa failed", kFn);
    return -1;
  }
  const char *service = zaric::vix_connect_service(local, peer);
  // The default identity's context is used unless a match by the peer's name is found below.
  int ctx_id = env->default_ctx_id;
  // The peer's identity is looked up only when the peer has a VIX name and external_t_env is 0.
  if (peer->vix_name != nullptr && env->external_t_env == 0) {
    int found = -1;
    int rc = zaric_env_get_context_id_by_peer_vix_name(env, peer->vix_name, &found);
    // Only -1 counts as an error. Any other result without a found identifier leaves the default
    // context in place.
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
  // port arrives in network byte order and is converted with ntohs. The chosen ctx_id is passed
  // along to the connect.
  return vix_client_connect(venv, env->t_env, addr, ntohs(port), peer->vix_name, service, handler,
                            arg, ctx_id);
}
