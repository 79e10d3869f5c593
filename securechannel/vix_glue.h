// The pieces behind vix_interface.h that set up an identity's context and
// an entity's rules: what zaric_init_vix_id_internal and
// zaric_init_entity_vix are made of, declared for their tests.
#ifndef ZARIC_SECURECHANNEL_VIX_GLUE_H
#define ZARIC_SECURECHANNEL_VIX_GLUE_H

#include "platform/base/owners.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "securechannel/policy/policy.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/vix_interface.h"

// The rule added for one entity to every identity: context identifier ->
// the policy rule added for it (a hash of 253 buckets), so that it can be
// removed from all of them.
struct vix_rule_handle;

// vix_id_get_name is the own-name callback of an identity's context (|arg|
// the vix_id): its VIX name.
const char *vix_id_get_name(void *arg) noexcept;

// zaric_get_vix_name fills |id|'s VIX name from its key holder, or from its
// certificate (file or buffer) opened with its password: 0 (also when there
// is nothing to read it from), or -1 (also for a name of 256 characters or
// more, which is then not kept).
int zaric_get_vix_name(ZaricEnv *env, vix_id *id) noexcept;

// zaric_read_cert_file reads |file| (relative to the SDK directory) whole
// into a new buffer: 0 with |*out| (free) and |*out_len|, or -1.
int zaric_read_cert_file(ZaricEnv *env, const char *file, unsigned char **out,
                         int *out_len) noexcept;

// Method registration in |id|'s context: 0 or -1. zaric_init_ssldh
// registers "ssl" and "sslclear", each with its own method data over the
// key files "sslauthkeys.C" and "sslsess.C" of the SDK directory.
// zaric_init_sslca registers the sslca family: the symmetric methods only
// with a key holder (given, or read here from the identity's certificate
// with its password or its VIX name, and then the identity's), the
// asymmetric ones always (their server side only with a key holder). It
// fails only for missing arguments or a certificate file that cannot be
// read; the identity never fails for it.
int zaric_init_ktn1(ZaricEnv *env, vix_id *id) noexcept;
int zaric_init_local(ZaricEnv *env, vix_id *id) noexcept;
int zaric_init_ssldh(ZaricEnv *env, vix_id *id) noexcept;
int zaric_init_sslca(ZaricEnv *env, vix_id *id) noexcept;

// zaric_vix_destroy_auth_handlers frees each method's data of the
// identity's context, then the context, and clears the identity's context
// and policy. Only for a context the identity made.
void zaric_vix_destroy_auth_handlers(vix_id *id) noexcept;

// zaric_auth_type_method: the method name of authentication type |type|
// (1 to 18 and, in the current revision, 999), and through |older_service|
// when not NULL the service name older peers use for it (types 1 to 4; NULL
// otherwise). NULL for a type outside the table.
const char *zaric_auth_type_method(int type, const char **older_service) noexcept;

// zaric_entity_add_vix_rule adds the entity's rules (|selection|: 0 in and
// out, 1 inbound, 2 outbound) to every identity, ahead of the rules its
// policy already holds: inbound from any peer; outbound to |peer_addr| and
// to |peer_name| (in double quotes) when given. |older_peer| adds
// "local_ipcheck" to the methods of all but the rule by name. Each rule is
// one handle of the entity. 0, or -1 (error 4 for missing parameters, 19
// for a tenth rule, 12 without memory, -1 when a policy refused it). The
// older revision puts each rule straight into its one identity's policy and
// keeps the policy's rule in the entity's slot; a tenth rule gives -1 with
// no error code, and a policy's refusal comes back as the policy's code.
int zaric_entity_add_vix_rule(ZaricEntity *entity, const char *apply_to, const char *peer_name,
                              const char *peer_addr, const char *port, const char *service,
                              const char *method, int older_peer, int selection) noexcept;

// zaric_create_and_add_vix_rule adds |pattern| with the |n_lists| methods
// to the policy of every identity of |env| (none when the environment keeps
// no identity table): a handle, or NULL with nothing left added.
vix_rule_handle *zaric_create_and_add_vix_rule(ZaricEnv *env, const PM_pattern *pattern,
                                               int n_lists, PM_method *const *lists) noexcept;

// zaric_delete_and_destroy_vix_rule removes the handle's rules from every
// identity that still exists and frees the handle: 0, or -1.
int zaric_delete_and_destroy_vix_rule(ZaricEnv *env, vix_rule_handle *handle) noexcept;

namespace zaric {

// The steps of the entity rules and of the connect that both revisions take
// alike (vix_glue_rules.cc, vix_glue_oldrev.cc); where the two differ, each
// keeps its own step.

// What the rules of one zaric_entity_add_vix_rule call are made of: the
// peer name in double quotes (NULL without one) and the methods, |lists|
// holding the first |n_lists| of them.
struct EntityRuleInputs {
  UniqueFree<char> quoted;
  UniqueWith<PM_method, PM_method_destroy> first;
  UniqueWith<PM_method, PM_method_destroy> older;
  PM_method *lists[2] = {nullptr, nullptr};
  int n_lists = 1;
};

// entity_rule_inputs writes the call's debug line, checks its parameters
// and makes |*in|: 0, or -1 with the message and error code written.
int entity_rule_inputs(ZaricEntity *entity, const char *apply_to, const char *peer_name,
                       const char *peer_addr, const char *port, const char *service,
                       const char *method, int older_peer, EntityRuleInputs *in) noexcept;

// An adder of one rule of |entity| (|what| is its failure message, |ctx|
// the adder's own): 0, or the non-zero result of zaric_entity_add_vix_rule.
using EntityRuleAdder = int (*)(void *ctx, ZaricEntity *entity, const char *what,
                                const char *apply_to, const char *peer, int direction,
                                const char *port, const char *service, int n_lists,
                                PM_method *const *lists);

// add_entity_rules adds through |add| the rules that |selection| asks for
// (0 all, 1 the inbound one, 2 the outbound ones), in order, stopping at
// the first non-zero result, which it returns; 0 when all were added.
int add_entity_rules(ZaricEntity *entity, int selection, const char *apply_to,
                     const char *peer_addr, const char *port, const char *service,
                     const EntityRuleInputs &in, EntityRuleAdder add, void *ctx) noexcept;

// entity_rules_destroy_start is the start of zaric_destroy_entity_vix:
// false for a NULL entity, else true after the debug line.
// entity_rules_forget empties the entity's rule slots.
bool entity_rules_destroy_start(ZaricEntity *entity) noexcept;
void entity_rules_forget(ZaricEntity *entity) noexcept;

// vix_connect_entities_ok is zaric_vix_connect's check of its entities:
// false (error 4) when one is missing. vix_connect_service is the service
// the connect asks for: the local entity's, or the older name of the
// peer's authentication type.
bool vix_connect_entities_ok(const ZaricEntity *local, const ZaricEntity *peer) noexcept;
const char *vix_connect_service(const ZaricEntity *local, const ZaricEntity *peer) noexcept;

}  // namespace zaric

#endif  // ZARIC_SECURECHANNEL_VIX_GLUE_H
