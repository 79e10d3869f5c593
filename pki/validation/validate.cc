// Certificate validation: path, signatures, name constraints and revocation.
#include "pki/validation/validate.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_util.h"
#include "pki/certs/cert_ext.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "pki/names/dn.h"
#include "pki/names/gn.h"
#include "pki/validation/ocsp_client.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/loop/event.h"

namespace {

// How long a chain that is not checked for revocation may be trusted.
constexpr time_t kNoRevocationValidity = 86400;
// The time-out of the revocation check that ktCert_OurValCerts runs.
constexpr int kRevocationTimeoutMs = 60000;
// The text buffer of ktCert_ValCertsAsync.
constexpr int kAsyncTextSize = 1024;

bool SameDN(const ktDN *a, const ktDN *b) {
  return a != nullptr && b != nullptr && (*a == *b) != 0;
}

// CriticalUsageLacks: |issuer| has a critical keyUsage without |bit|.
bool CriticalUsageLacks(const ktCert *issuer, int bit) {
  const ktKeyUsage_imp *usage = issuer->KeyUsage();
  return usage != nullptr && issuer->ExtensionCritical(id_ce_keyUsage) != 0 &&
         usage->IsSet(bit) == 0;
}

const char *SubjectText(const ktCert *cert) {
  const ktDN *subject = cert != nullptr ? cert->Subject() : nullptr;
  const char *text = subject != nullptr ? subject->GetString() : nullptr;
  return text != nullptr ? text : "";
}

// ChainHasHoles: some slot below the top is empty. Validation walks
// positions by index, and a packed copy of the chain must keep them.
bool ChainHasHoles(const ktCerts *chain) {
  for (int i = 0; i <= chain->Top(); ++i) {
    if (chain->Get(i) == nullptr) {
      return true;
    }
  }
  return false;
}

void PrintCertWithCRL(const char *fn, ktCert *cert, const ktCRL *crl) {
  if (!HERROR_DEBUG_ON()) {
    return;
  }
  herror_func(0, 0, "%s: validate cert:", fn);
  cert->Herror(1);
  herror_func(0, 0, "with CRL:");
  crl->Herror(1);
}

// CrlCheck: the state of an asynchronous CRL check. |asking| holds it while
// the check is still asking positions: a fetcher may answer inside its
// fetch call, and that answer must not free the state under the loop.
class CrlCheck : public ktValidationStat {
 public:
  bool asking = false;
};

// AsyncCall: one call of ktCert_ValCertsAsync. It stands between the
// checks and the caller's callback: a report made before the call has
// returned (a result known at once, or an answer given inside a fetch
// call) is kept and delivered from the loop; one made later goes straight
// through. Whoever delivers frees it.
struct AsyncCall {
  ktValidationCallback callback;
  void *opaque;
  bool returned = false;
  bool reported = false;
  int result = kValOk;
  int failing = -1;
  time_t validUntil = -1;
};

void DeliverAsyncResult(void *arg) {
  std::unique_ptr<AsyncCall> call(static_cast<AsyncCall *>(arg));
  call->callback(call->result, 0, call->failing, call->validUntil, call->opaque);
}

void RelayAsyncResult(int result, int /*reserved*/, int failing, time_t valid_until, void *opaque) {
  auto *call = static_cast<AsyncCall *>(opaque);
  if (call->returned) {
    DeliverAsyncResult(call);
    return;
  }
  call->reported = true;
  call->result = result;
  call->failing = failing;
  call->validUntil = valid_until;
}

}  // namespace

int ktValidateCert(const ktCert *cert, time_t now, const ktValParams *params) noexcept {
  const ktCert_imp *imp = cert != nullptr ? cert->Cert() : nullptr;
  if (imp == nullptr || cert->IsOK() == 0) {
    return kValBadInput;
  }
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  const int start_grace = params->CertStartGrace();
  const int end_grace = params->CertEndGrace();
  if (HERROR_DEBUG_ON()) {
    char before[64];
    char after[64];
    char at[64];
    ktCtime_no_nl(imp->notBefore, before);
    ktCtime_no_nl(imp->notAfter, after);
    ktCtime_no_nl(now, at);
    herror_func(0, 0, "ktValidateCert:certificate - %s", SubjectText(cert));
    herror_func(0, 0, "notBefore: %s Local Time", before);
    herror_func(0, 0, "notAfter: %s Local Time", after);
    herror_func(0, 0, "now:        %s Local Time", at);
    herror_func(0, 0, "cert start grace period=%d   cert end grace period=%d", start_grace,
                end_grace);
  }
  if (imp->unhandledCritical != nullptr) {
    HERROR_DEBUG(0, "ktValidateCert: there are unhandled critical extension");
    return kValUnhandledCritical;
  }
  // Sums in 64 bits: a grace from the parameters must not wrap a time.
  const int64_t not_before = imp->notBefore;
  const int64_t not_after = imp->notAfter;
  if (now < not_before - start_grace) {
    HERROR_DEBUG(0, "ktValidateCert: certificate is not valid yet");
    return kValNotYetValid;
  }
  if (now < not_before) {
    HERROR_DEBUG(0, "ktValidateCert: certificate valid due to grace start period");
  }
  if (now <= not_after) {
    return kValOk;
  }
  if (now <= not_after + end_grace) {
    HERROR_DEBUG(0, "ktValidateCert: certificate valid due to grace end period");
    return kValOk;
  }
  HERROR_DEBUG(0, "ktValidateCert: certificate is obsolete");
  return kValExpired;
}

int ktValidatePath(const ktCerts *chain, int *failing, time_t *earliest_not_after,
                   const ktValParams *params) noexcept {
  int index_local = -1;
  time_t earliest_local = 0;
  if (failing == nullptr) {
    failing = &index_local;
  }
  if (earliest_not_after == nullptr) {
    earliest_not_after = &earliest_local;
  }
  if (chain == nullptr || chain->Top() < 0) {
    return kValBadInput;
  }
  const time_t now = zaric::cache_now();
  const int top = chain->Top();
  const ktCert *top_cert = chain->Get(top);
  int rc = ktValidateCert(top_cert, now, params);
  if (rc != kValOk) {
    *failing = top;
    return rc;
  }
  *earliest_not_after = top_cert->Cert()->notAfter;
  for (int i = top - 1; i >= 0; --i) {
    const ktCert *issuer = chain->Get(i + 1);
    const ktCert *subject = chain->Get(i);
    if (issuer == nullptr || subject == nullptr) {
      *failing = subject == nullptr ? i : i + 1;
      return kValBadInput;
    }
    rc = ktValidateCert(subject, now, params);
    if (rc != kValOk) {
      *failing = i;
      return rc;
    }
    if (CriticalUsageLacks(issuer, ktKU_keyCertSign)) {
      *failing = i + 1;
      return kValWrongKeyUsage;
    }
    const ktBasicConstraint_imp *bc = issuer->BasicConstraints();
    if (bc != nullptr) {
      if (bc->isCA == 0) {
        *failing = i;
        return kValIssuerNotCA;
      }
      if (bc->pathLen >= 0 && bc->pathLen < i) {
        *failing = i + 1;
        return kValPathLenExceeded;
      }
    } else if (issuer->Cert()->version >= 3 && i + 1 < top &&
               (issuer->KeyUsage() == nullptr ||
                issuer->KeyUsage()->IsSet(ktKU_keyCertSign) == 0)) {
      // A v3 issuer could have said it is a CA and did not: without this,
      // any end-entity certificate of a trusted CA could issue certificates
      // for any name. v1 and v2 issuers cannot say it and pass; so does the
      // top, the trust anchor itself.
      *failing = i;
      return kValIssuerNotCA;
    }
    if (!SameDN(subject->Issuer(), issuer->Subject())) {
      *failing = i;
      return kValChainInconsistent;
    }
    *earliest_not_after = std::min(*earliest_not_after, subject->Cert()->notAfter);
  }
  return kValOk;
}

int ktValidatePathDefault(const ktCerts *chain, int *failing, time_t *earliest_not_after) noexcept {
  return ktValidatePath(chain, failing, earliest_not_after, nullptr);
}

int ktValidateSignatures(const ktCerts *chain, int *failing) noexcept {
  int index_local = -1;
  if (failing == nullptr) {
    failing = &index_local;
  }
  if (chain == nullptr || chain->Top() < 0) {
    return kValBadInput;
  }
  for (int i = chain->Top() - 1; i >= 0; --i) {
    ktCert *issuer = chain->Get(i + 1);
    const ktCert *subject = chain->Get(i);
    if (issuer == nullptr || subject == nullptr) {
      *failing = subject == nullptr ? i : i + 1;
      return kValBadInput;
    }
    ktPubKey *key = issuer->PubKey();
    if (key == nullptr || subject->Verify(key) != 0) {
      *failing = i;
      return kValBadSignature;
    }
  }
  return kValOk;
}

int ktValidateNameConstraints(const ktRootCA *root_ca, const ktCert *leaf) noexcept {
  const ktRootCA_imp *ca = root_ca != nullptr ? root_ca->RootCA() : nullptr;
  if (ca == nullptr) {
    HERROR_DEBUG(0, "ktValidateNameConstraints: no rootca");
    return kValBadInput;
  }
  if (ca->nameConstraints == nullptr || ca->nameConstraints->Count() == 0) {
    HERROR_DEBUG(0, "ktValidateNameConstraints: rootCA without name constraints");
    return kValOk;
  }
  const ktDN *subject = leaf != nullptr ? leaf->Subject() : nullptr;
  if (subject == nullptr) {
    HERROR_DEBUG(0, "ktValidateNameConstraints: cert without subject");
    return kValBadInput;
  }
  for (int i = 0; i < ca->nameConstraints->Count(); ++i) {
    const ktGN *name = ca->nameConstraints->Get(i);
    const ktDN *within = name != nullptr ? name->DN() : nullptr;
    if (within != nullptr && subject->IsWithin(*within) != 0) {
      return kValOk;
    }
  }
  HERROR_DEBUG(0, "ktValidateNameConstraints: %s doesn't conform to name constraints",
               SubjectText(leaf));
  return kValNameConstraints;
}

int ktCRL_validateRevocation(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, int leaf_is_ca,
                             int *failing, time_t *valid_until, const ktValParams *params,
                             ktValidationCallback callback, void *opaque, int timeout_ms) noexcept {
  static const char kFn[] = "ktCRL_validateRevocation";
  int index_local = -1;
  time_t until_local = -1;
  if (failing == nullptr) {
    failing = &index_local;
  }
  if (valid_until == nullptr) {
    valid_until = &until_local;
  }
  *valid_until = -1;
  const time_t now = zaric::cache_now();
  if (root_ca == nullptr || root_ca->RootCA() == nullptr || root_ca->RootCA()->crlFetchMask == 0) {
    *valid_until = now + kNoRevocationValidity;
    return kValOk;
  }
  if (chain == nullptr || chain->Top() < 0 || ChainHasHoles(chain)) {
    return kValBadInput;
  }
  // One pending bit per position below the top: a chain with more
  // positions than the mask has bits cannot be tracked.
  if (chain->Top() > kValidationMaskBits) {
    HERROR_DEBUG(0, "%s: chain of %d certificates is too long", kFn, chain->Top() + 1);
    return kValBadInput;
  }
  std::unique_ptr<CrlCheck> stat;
  if (callback != nullptr) {
    stat.reset(new (std::nothrow) CrlCheck());
    if (stat == nullptr) {
      return kValBadInput;
    }
    stat->chain = new (std::nothrow) ktCerts(*chain);
    if (stat->chain == nullptr || stat->chain->Top() != chain->Top()) {
      return kValBadInput;
    }
    stat->callback = callback;
    stat->opaque = opaque;
    stat->asking = true;
  }
  int result = kValOk;
  time_t until = -1;
  for (int n = chain->Top() - 1; n >= 0; --n) {
    ktCert *issuer = chain->Get(n + 1);
    ktCert *subject = chain->Get(n);
    if (CriticalUsageLacks(issuer, ktKU_cRLSign)) {
      result = kValWrongKeyUsage;
      *failing = n + 1;
      break;
    }
    std::unique_ptr<ktValidationStat_opaque> fetch;
    if (stat != nullptr) {
      fetch.reset(new (std::nothrow) ktValidationStat_opaque());
      if (fetch == nullptr) {
        result = kValBadInput;
        *failing = n;
        break;
      }
      fetch->stat = stat.get();
      fetch->position = n;
      fetch->env = env;
    }
    ktCRL *crl = nullptr;
    time_t crl_until = -1;
    int reason = kValCRLNotRetrieved;
    if (stat != nullptr) {
      stat->pending |= uint32_t{1} << n;
    }
    const int got = ktFetchCRL_e_With_Reason(
        env, &crl, &crl_until, subject, n > 0 ? 1 : leaf_is_ca, issuer, root_ca, params,
        stat != nullptr ? ktValRev_cb : nullptr, fetch.get(), &reason);
    if (got != 3 && stat != nullptr) {
      stat->pending &= ~(uint32_t{1} << n);
    }
    if (got == 1 && crl != nullptr) {
      PrintCertWithCRL(kFn, subject, crl);
      const int revoked = crl->IsRevoked(subject);
      ktFreePKobj(crl);
      if (revoked != 0) {
        result = kValRevoked;
        *failing = n;
        break;
      }
      until = ktValidationEarlierUntil(until, crl_until);
    } else if (got == 3) {
      // The fetch owns its context from here on and answers through it.
      fetch.release();
    } else {
      if (got != 0) {
        HERROR_DEBUG(0, "%s: unkonw return from ktFetchCRL %d", kFn, got);
      }
      result = reason;
      *failing = n;
    }
    if (stat != nullptr && stat->callback == nullptr) {
      // An answer given inside its fetch call showed a revoked certificate
      // and has reported it: asking the positions below is pointless.
      break;
    }
  }
  if (stat != nullptr) {
    stat->asking = false;
    if (stat->callback == nullptr) {
      // Reported already. The fetches still out end in ktValRev_cb, the
      // last of which frees the state; no time-out may be set on it.
      if (stat->pending != 0) {
        stat.release();
      }
      return kValAsync;
    }
    if (stat->pending == 0) {
      // Every fetch answered inside its own call: their results join ours.
      if (result == kValOk && stat->error != kValOk) {
        result = stat->error;
        *failing = stat->failingIndex;
      }
      until = ktValidationEarlierUntil(until, stat->validUntil);
    }
  }
  if (stat == nullptr || stat->pending == 0) {
    if (result == kValOk) {
      *valid_until = until;
    }
    return result;
  }
  CrlCheck *state = stat.release();
  if (result == kValOk) {
    // Answers given inside their fetch calls may have set an earlier time.
    state->validUntil = ktValidationEarlierUntil(state->validUntil, until);
  } else if (result == kValNoValidCRL || result == kValCRLNotRetrieved ||
             result == kValCRLNotYetValid || result == kValCRLExpired) {
    state->error = result;
    state->failingIndex = *failing;
  } else {
    // A final verdict: the fetches still out end in ktValRev_cb, which
    // frees the state once the last one has answered.
    state->callback = nullptr;
    return result;
  }
  if (timeout_ms > 0) {
    T_event_schedule(env, timeout_ms, ktValRev_timeout, state);
  }
  return kValAsync;
}

void ktValRev_cb(int result, ktCRL *crl, time_t valid_until, void *opaque) noexcept {
  static const char kFn[] = "ktValRev_cb";
  std::unique_ptr<ktValidationStat_opaque> fetch(static_cast<ktValidationStat_opaque *>(opaque));
  if (fetch == nullptr || fetch->stat == nullptr) {
    return;
  }
  // Every opaque handed to this completion comes from
  // ktCRL_validateRevocation, whose states are CrlChecks.
  auto *stat = static_cast<CrlCheck *>(fetch->stat);
  const int n = fetch->position;
  stat->pending &= ~(uint32_t{1} << n);
  if (stat->callback != nullptr) {
    if (result < 0) {
      stat->error = result;
      stat->failingIndex = n;
    } else if (crl != nullptr) {
      ktCert *subject = stat->chain->Get(n);
      PrintCertWithCRL(kFn, subject, crl);
      if (crl->IsRevoked(subject) != 0) {
        T_event_deschedule(fetch->env, ktValRev_timeout, stat);
        ktValidationCallback callback = stat->callback;
        stat->callback = nullptr;
        callback(kValRevoked, 0, n, -1, stat->opaque);
      } else {
        stat->validUntil = ktValidationEarlierUntil(stat->validUntil, valid_until);
      }
    }
  }
  if (stat->pending != 0 || stat->asking) {
    return;
  }
  T_event_deschedule(fetch->env, ktValRev_timeout, stat);
  if (stat->callback != nullptr) {
    ktValidationCallback callback = stat->callback;
    stat->callback = nullptr;
    callback(stat->error, 0, stat->failingIndex, stat->validUntil, stat->opaque);
  }
  delete stat;
}

void ktValRev_timeout(void *arg) noexcept {
  auto *stat = static_cast<ktValidationStat *>(arg);
  if (stat == nullptr || stat->callback == nullptr) {
    HERROR_DEBUG(0, "ktValRev_timeout: already canceled?");
    return;
  }
  HERROR_DEBUG(0, "ktValRev_timeout");
  ktValidationCallback callback = stat->callback;
  stat->callback = nullptr;
  callback(kValTimeout, 0, -1, -1, stat->opaque);
}

int ktValidateRevocation_e(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, int leaf_is_ca,
                           int *failing, time_t *valid_until, const ktValParams *params,
                           ktValidationCallback callback, void *opaque, int timeout_ms) noexcept {
  static const char kFn[] = "ktValidateRevocation_e";
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  if (params->ChecksRevocation() == 0) {
    if (valid_until != nullptr) {
      *valid_until = zaric::cache_now() + kNoRevocationValidity;
    }
    return kValOk;
  }
  if (root_ca != nullptr && root_ca->RootCA() != nullptr &&
      root_ca->RootCA()->revocationMethod == 1) {
    HERROR_DEBUG(0, "%s: validating using ocsp", kFn);
    // The OCSP client gives no valid-until time.
    if (valid_until != nullptr) {
      *valid_until = -1;
    }
    return ktOCSP_getRevocationState(root_ca, chain, failing, callback, opaque, timeout_ms, env);
  }
  HERROR_DEBUG(0, "%s: validating using crls", kFn);
  return ktCRL_validateRevocation(env, root_ca, chain, leaf_is_ca, failing, valid_until, params,
                                  callback, opaque, timeout_ms);
}

int ktCert_OurValCerts(ktRootCA *root_ca, const ktCerts *chain, time_t *earliest_not_after,
                       time_t *valid_until, const ktValParams *params, char * /*text*/,
                       int /*text_size*/, int *failing, ktValidationCallback callback, void *opaque,
                       int flags, ktd_env *env) noexcept {
  int index_local = -1;
  if (failing == nullptr) {
    failing = &index_local;
  }
  *failing = -1;
  HERROR_DEBUG(0, "ktCert_OurValCerts: validaing chain of len %d",
               chain != nullptr ? chain->Count() : 0);
  int rc = kValOk;
  if ((flags & kValCheckPath) != 0) {
    rc = ktValidatePath(chain, failing, earliest_not_after, params);
  }
  if (rc == kValOk && (flags & kValCheckSignatures) != 0) {
    rc = ktValidateSignatures(chain, failing);
  }
  if (rc == kValOk && (flags & kValCheckNameConstraints) != 0) {
    rc = ktValidateNameConstraints(root_ca, chain != nullptr ? chain->Get(0) : nullptr);
    if (rc != kValOk) {
      *failing = 0;
    }
  }
  if (rc == kValOk && (flags & kValCheckRevocation) != 0) {
    rc = ktValidateRevocation_e(env, root_ca, chain, 0, failing, valid_until, params, callback,
                                opaque, kRevocationTimeoutMs);
  }
  if (rc == kValOk) {
    HERROR_DEBUG(0, "ktCert_OurValCerts: validation OK");
  }
  return rc;
}

int ktCert_ValCerts(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, ktPKObjects *crls,
                    time_t *earliest_not_after, time_t *valid_until, const ktValParams *params,
                    char *text, int text_size, int *failing, ktValidationCallback callback,
                    void *opaque, int flags) noexcept {
  if (root_ca == nullptr || root_ca->RootCA() == nullptr) {
    return kValBadInput;
  }
  if (text != nullptr && text_size > 0) {
    text[0] = '\0';
  }
  int index_local = -1;
  if (failing == nullptr) {
    failing = &index_local;
  }
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  if (crls != nullptr) {
    const int lifetime_rule = root_ca->RootCA()->crlCacheTime;
    for (ktPKObjects_iterator it(crls); it.Current() != nullptr; it.Next()) {
      ktCRLCache_Push(static_cast<ktCRL *>(it.Current()), params, lifetime_rule);
    }
  }
  const int rc = ktCert_OurValCerts(root_ca, chain, earliest_not_after, valid_until, params, text,
                                    text_size, failing, callback, opaque, flags, env);
  if (rc != kValOk && rc != kValAsync && text != nullptr && text_size > 0) {
    ktValidationText(chain, rc, *failing, text, text_size);
    HERROR_DEBUG(0, "ktCert_ValCerts: %s", text);
  }
  return rc;
}

int ktCert_ValCertsNoEnv(ktRootCA *root_ca, const ktCerts *chain, ktPKObjects *crls,
                         time_t *earliest_not_after, time_t *valid_until, const ktValParams *params,
                         char *text, int text_size, int *failing, ktValidationCallback callback,
                         void *opaque, int flags) noexcept {
  return ktCert_ValCerts(nullptr, root_ca, chain, crls, earliest_not_after, valid_until, params,
                         text, text_size, failing, callback, opaque, flags);
}

int ktCert_ValCertsAsync(const ktValCertsArgs *args) noexcept {
  if (args == nullptr || args->callback == nullptr) {
    return kValBadInput;
  }
  std::unique_ptr<AsyncCall> call(new (std::nothrow) AsyncCall());
  if (call == nullptr) {
    return kValBadInput;
  }
  call->callback = args->callback;
  call->opaque = args->opaque;
  char text[kAsyncTextSize];
  time_t earliest = 0;
  int failing = -1;
  time_t until = -1;
  const int rc = ktCert_ValCerts(args->env, args->rootCA, args->chain, args->crls, &earliest,
                                 &until, args->params, text, sizeof text, &failing,
                                 RelayAsyncResult, call.get(), args->flags);
  call->returned = true;
  if (rc == kValAsync && !call->reported) {
    // The checks report later, through RelayAsyncResult, which frees it.
    call.release();
    return kValAsync;
  }
  if (!call->reported) {
    // Known at once: a code other than -1 means the callback is not called.
    call->result = rc;
    call->failing = failing;
    call->validUntil = rc == kValOk ? until : -1;
  }
  // Reported as promised: from the loop, never from inside this call.
  T_event_schedule(args->env, 0, DeliverAsyncResult, call.release());
  return kValAsync;
}
