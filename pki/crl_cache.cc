// Placeholder bodies until the cache lands: nothing is cached or fetched.
#include "pki/crl_cache.h"

void ktCRL_SetFetchers(ktCRLFetcher *const *) noexcept {}
int ktCRL_CRLisValid(const ktCRL *, const ktValParams *) noexcept { return 1; }
int ktCRLCache_Put(ktCRL *, const ktGN *, const char *, const ktValParams *, int) noexcept { return 0; }
ktCRL *ktCRLCache_Get(const ktGN *, const char *, int, int *, int *, const ktValParams *, int,
                      int *reason) noexcept {
  // Reports kValCRLNotRetrieved when a reason pointer is given; callers get NULL for every lookup
  // and must treat it as no CRL.
  if (reason != nullptr) *reason = kValCRLNotRetrieved;
  return nullptr;
}
void ktCRLCache_Push(ktCRL *, const ktValParams *, int) noexcept {}
ktCRL *ktCRLCache_Get_from_dp(const ktCert *, const ktGN *, const ktCert *, const char *, int, int *,
                              time_t *, int, const ktValParams *, int *reason) noexcept {
  if (reason != nullptr) *reason = kValCRLNotRetrieved;
  return nullptr;
}
int ktFetchCRL_e_With_Reason(ktd_env *, ktCRL **, time_t *, ktCert *, int, ktCert *, ktRootCA *,
                             const ktValParams *, ktCRLFetchDone, void *, int *reason) noexcept {
  // Returns 0 with no CRL stored and never calls the done callback, so a caller waiting on it
  // waits forever.
  if (reason != nullptr) *reason = kValCRLNotRetrieved;
  return 0;
}
int ktFetchCRL_e(ktd_env *env, ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca,
                 ktCert *issuer, ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
                 void *opaque) noexcept {
  // The reason is discarded: this wrapper passes NULL for it.
  return ktFetchCRL_e_With_Reason(env, crl_out, valid_until, cert, cert_is_ca, issuer, root_ca,
                                  params, done, opaque, nullptr);
}
int ktFetchCRL(ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca, ktCert *issuer,
               ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
               void *opaque) noexcept {
  // Forwards with a NULL environment and otherwise unchanged arguments.
  return ktFetchCRL_e(nullptr, crl_out, valid_until, cert, cert_is_ca, issuer, root_ca, params,
                      done, opaque);
}
int ktFetchCRL_do_fetch(ktGN *dp, ktCert *, ktCert *, int, ktRootCA *, const char *, ktCRLFetchDone,
                        void *, const ktValParams *, int) noexcept {
  // The distribution point belongs to this call and is freed here, so the caller must not use dp
  // afterwards.
  delete dp;
  return 0;
}
int ktFetchCRL_cb(ktPKObjects *, ktCRLFetchCtx *, int) noexcept { return 0; }
// Every CRL is reported as not good for the certificate.
int ktCRL_good_for_cert(const ktCRL *, const ktCert *, const ktCert *, int) noexcept { return 0; }
int Is_ICAdpContainsCRL0(const ktGNs *) noexcept { return 0; }
