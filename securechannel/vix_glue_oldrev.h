// The older revision's start-up of its one secure-channel identity
// (zaric_securechannel_oldrev only).
//
// The older revision keeps one identity per environment. It sits where the
// current environment keeps its default identity: in the identity table
// under the default context identifier, so that every lookup of the shared
// code (the listener's, the connect's) finds it. The entity rules, the
// connect and the environment's own rule (vix_oldrev.h) all use its policy.
#ifndef ZARIC_SECURECHANNEL_VIX_GLUE_OLDREV_H
#define ZARIC_SECURECHANNEL_VIX_GLUE_OLDREV_H

#include "sdk/zaric_env.h"
#include "securechannel/policy.h"
#include "securechannel/vix_interface.h"

// zaric_init_vix builds the context of |id|, whose credentials zaric_init
// has filled (name, password and certificate file as owned copies, buffer
// and key holder borrowed): the environment's policy file made absolute
// ("VIX policy file name is too long" beyond 512 bytes); the given name
// (255 characters at most) or the one read from the key holder or the
// certificate (none: the identity has no name); the context and its policy;
// the methods "deny" and "none", without multithreading "ktn1", "ssl" and
// "sslclear", "local" with a shared local path (a failure only logged) and
// the sslca family (failures only logged). 0, or -1 after a debug line; on
// -1 whatever was built stays in |id| for zaric_destroy_vix_id_internal.
int zaric_init_vix(ZaricEnv *env, vix_id *id) noexcept;

// zaric_env_vix_policy: the policy of |env|'s one identity; NULL when the
// environment has none (an outside event environment with a context
// callback instead of a context).
PM_policy *zaric_env_vix_policy(ZaricEnv *env) noexcept;

#endif  // ZARIC_SECURECHANNEL_VIX_GLUE_OLDREV_H
