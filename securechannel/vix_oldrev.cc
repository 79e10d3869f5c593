// The older revision's own secure-channel functions (securechannel/vix_oldrev.h).
#include "securechannel/vix_oldrev.h"

#include <cstring>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/vix_interface.h"
#include "securechannel/vix_words.h"

namespace {

// The exact number of bytes qvxSSL_ktasync_peercert_hash must return for a success, and the
// smallest hash buffer the getter accepts.
constexpr int kPeerCertHashLen = 20;

// The methods whose peer proves itself with a certificate.
constexpr const char *kSslcaMethods[] = {
    "sslca",     "asym_sslca",     "sslca_clear",    "sslca_comp",          "asym_sslca_comp",
    "sslca_rc4", "asym_sslca_rc4", "sslca_rc4_comp", "asym_sslca_rc4_comp",
};

// Exact, case-sensitive match against the nine names above; |name| must not be NULL, since strcmp
// reads it, and the only caller passes a method already checked for NULL.
bool IsSslcaMethod(const char *name) {
  for (const char *method : kSslcaMethods) {
    if (strcmp(name, method) == 0) {
      return true;
    }
  }
  return false;
}

// The policy of the environment's one identity (its default one), or NULL.
PM_policy *EnvPolicy(ZaricEnv *env) {
  if (env == nullptr || env->vix_id_hash == nullptr) {
    return nullptr;
  }
  // The one identity sits in the identity table under the default context identifier; an
  // environment without a table, or without that entry, has no policy here.
  auto *id = static_cast<vix_id *>(
      hash_lookup(env->vix_id_hash, zaric::hash_word(static_cast<uintptr_t>(env->default_ctx_id))));
  if (id == nullptr) {
    return nullptr;
  }
  // An identity that recorded no policy is asked through its context instead.
  return id->policy != nullptr ? id->policy : vix_get_policy(id->venv);
}

// The connection under |session|'s comm, or NULL.
KtConn *SessionConn(ZaricSession *session) {
  if (session == nullptr || session->comm == nullptr) {
    return nullptr;
  }
  // Both the comm and its TCP record may be missing; either yields NULL rather than a fault.
  ZaricTcpConn *tcp = zaric::comm_tcp(session->comm);
  return tcp != nullptr ? tcp->conn : nullptr;
}

}  // namespace

// Builds a one-method list and a pattern, adds them as one rule to the environment's policy and
// destroys both temporaries. Returns -1 with error 4 for any NULL text argument, -1 when method or
// pattern cannot be made, else the policy's own result; |out_rule| is optional.
int zaric_add_vix_rule(ZaricEnv *env, int direction, const char *apply_to, const char *peer,
                       const char *port, const char *service, const char *method,
                       PM_rule **out_rule) noexcept {
  if (env == nullptr || apply_to == nullptr || peer == nullptr || port == nullptr ||
      service == nullptr || method == nullptr) {
    HERROR_DEBUG(0, "zaric_add_vix_rule: NULL parameters");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  PM_method *methods[1] = {PM_method_create(method)};
  if (methods[0] == nullptr) {
    HERROR_DEBUG(0, "zaric_add_vix_rule: Could not init PM method");
    return -1;
  }
  PM_pattern *pattern = PM_pattern_create(apply_to, peer, direction, port, service);
  if (pattern == nullptr) {
    HERROR_DEBUG(0, "zaric_add_vix_rule: Could not init PM pattern");
    PM_method_destroy(methods[0]);
    return -1;
  }
  // Before every rule of its direction, as an entity's rules go: a rule
  // appended after the defaults that an entity received would never match.
  PM_rule *rule = nullptr;
  // An environment without a policy gets the policy's own refusal (9).
  int rc = PM_policy_add_rule(EnvPolicy(env), pattern, 1, methods, 0, &rule);
  // Destroyed on both outcomes, so the failure branch below needs no cleanup of its own.
  PM_pattern_destroy(pattern);
  PM_method_destroy(methods[0]);
  if (rc != 0) {
    HERROR_DEBUG(0, "zaric_add_vix_rule: Could not add PM rule");
    // The policy's code is passed through unchanged, not folded into -1, so callers can tell its
    // refusals apart.
    return rc;
  }
  if (out_rule != nullptr) {
    *out_rule = rule;
  }
  return 0;
}

// 0 only for an open session whose comm is connected and of the authenticated type; only a NULL
// session sets error 4. A NULL |caller| makes the messages name this function.
int zaric_vix_session_check(const char *caller, ZaricSession *session) noexcept {
  if (caller == nullptr) {
    caller = "zaric_vix_session_check";
  }
  if (session == nullptr) {
    HERROR_DEBUG(0, "%s: NULL session", caller);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  ZaricComm *comm = session->comm;
  if ((session->flags & ZARIC_SESS_CLOSED) != 0 || comm == nullptr ||
      (comm->flags & ZARIC_COMM_CONNECTED) == 0) {
    HERROR_DEBUG(0, "%s: session not connected", caller);
    return -1;
  }
  if (comm->type != ZARIC_COMM_AUTH) {
    HERROR_DEBUG(0, "%s: COMM is not of an VIX type", caller);
    return -1;
  }
  return 0;
}

const char *zaric_vix_get_vix_method(ZaricSession *session) noexcept {
  if (zaric_vix_session_check("zaric_vix_get_vix_method", session) != 0) {
    return nullptr;
  }
  // The check above guarantees a comm but not its TCP record, so the connection can still be NULL.
  KtConn *conn = SessionConn(session);
  return conn != nullptr ? static_cast<const char *>(conn->vix_method) : nullptr;
}

// Unlike the method getter this skips the session check and needs only a connection; the service
// number comes from the environment's one policy.
const char *zaric_vix_get_vix_service(ZaricSession *session, uint16_t *out_num) noexcept {
  KtConn *conn = SessionConn(session);
  if (conn == nullptr) {
    HERROR_DEBUG(0, "zaric_vix_get_vix_service: Session conn is NULL");
    return nullptr;
  }
  const char *name = vix_conn_get_service_name(conn);
  if (name == nullptr) {
    HERROR_DEBUG(0, "zaric_vix_get_vix_service: cannot get service name");
    return nullptr;
  }
  if (out_num != nullptr) {
    *out_num = PM_policy_get_service_num(EnvPolicy(session->env), name);
  }
  return name;
}

// Fills |hash| with the peer certificate's hash for the certificate-based methods only, and
// optionally its word form in |words|.
int zaric_vix_get_peer_cert_hash(ZaricSession *session, unsigned char *hash, int *hash_len,
                                 char *words, int words_len) noexcept {
  static constexpr const char *kFn = "zaric_vix_get_peer_cert_hash";
  if (session == nullptr || hash == nullptr || hash_len == nullptr) {
    HERROR_DEBUG(0, "%s: NULL session", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (zaric_vix_session_check(kFn, session) != 0) {
    return -1;
  }
  const char *method = zaric_vix_get_vix_method(session);
  if (method == nullptr) {
    HERROR_DEBUG(0, "%s: vix_method undefined", kFn);
    return -1;
  }
  if (!IsSslcaMethod(method)) {
    HERROR_DEBUG(0, "%s: vix_method is not SSLCA", kFn);
    return -1;
  }
  // A buffer that is too small gets the needed length back: with *hash_len 16 it becomes 20 and
  // the call returns -1, so the caller can retry.
  if (*hash_len < kPeerCertHashLen) {
    HERROR_DEBUG(0, "%s: hash_len too short given %d should be %d", kFn, *hash_len,
                 kPeerCertHashLen);
    *hash_len = kPeerCertHashLen;
    return -1;
  }
  *hash_len = kPeerCertHashLen;
  // On this failure *hash_len already reads 20 although |hash| may hold nothing valid.
  if (qvxSSL_ktasync_peercert_hash(SessionConn(session), hash) != kPeerCertHashLen) {
    HERROR_DEBUG(0, "%s: get CERT failed", kFn);
    return -1;
  }
  // Words are made only when a non-empty buffer is given; their failure fails the call even though
  // |hash| is filled.
  if (words != nullptr && words_len > 0 &&
      hashToEng(hash, kPeerCertHashLen, words, words_len) != 0) {
    HERROR_DEBUG(0, "%s: get CERT string failed", kFn);
    return -1;
  }
  return 0;
}
