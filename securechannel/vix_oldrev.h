// The older revision's own secure-channel functions (zaric_securechannel_oldrev
// only): the rule for the whole environment and the queries on the secure
// connection that carries a session.
//
// The older revision keeps one secure-channel identity per environment (the
// environment's default identity), whose policy these functions use.
// Failures log a debug line (herror_func) and set the SDK error where noted.
#ifndef ZARIC_SECURECHANNEL_VIX_OLDREV_H
#define ZARIC_SECURECHANNEL_VIX_OLDREV_H

#include <cstdint>

#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"
#include "securechannel/policy/policy.h"

// zaric_add_vix_rule adds to the environment's policy, at position 0 (before
// every rule of its direction, as the entity rules go), a rule of
// |direction| (0 inbound, 1 outbound) for the pattern (|apply_to|, |peer|,
// |port|, |service|) with the one method |method|; stores the rule through
// |out_rule| when given. 0; -1 with error 4 for a missing argument, -1 when
// the method or pattern cannot be made; a non-zero result of
// PM_policy_add_rule comes back unchanged.
int zaric_add_vix_rule(ZaricEnv *env, int direction, const char *apply_to, const char *peer,
                       const char *port, const char *service, const char *method,
                       PM_rule **out_rule) noexcept;

// zaric_vix_session_check: 0 when |session| is open and carried by a
// connected, authenticated comm; -1 otherwise, logged under |caller| (error
// 4 for a NULL session).
int zaric_vix_session_check(const char *caller, ZaricSession *session) noexcept;

// zaric_vix_get_vix_method: the method name that the secure channel recorded
// on the session's connection (borrowed from the connection); NULL when the
// check fails.
const char *zaric_vix_get_vix_method(ZaricSession *session) noexcept;

// zaric_vix_get_vix_service: the service name recorded on the session's
// connection (borrowed) and, when |out_num| is not NULL, its number in the
// environment policy's service table (0 when unknown); NULL when the session
// has no connection or the name is unknown.
const char *zaric_vix_get_vix_service(ZaricSession *session, uint16_t *out_num) noexcept;

// zaric_vix_get_peer_cert_hash writes the SHA-1 digest of the peer's
// certificate (20 bytes) to |hash| and sets |*hash_len| to 20, and, when
// |words| is not NULL and |words_len| positive, its fingerprint words
// (hashToEng, securechannel/vix_words.h). The session must pass
// zaric_vix_session_check and be authenticated by a method of the sslca
// family. 0; -1 otherwise (error 4 for a NULL argument; a |*hash_len| below
// 20 is set to 20).
int zaric_vix_get_peer_cert_hash(ZaricSession *session, unsigned char *hash, int *hash_len,
                                 char *words, int words_len) noexcept;

#endif  // ZARIC_SECURECHANNEL_VIX_OLDREV_H
