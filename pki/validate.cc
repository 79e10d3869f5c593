// Placeholder bodies until validation lands: every check refuses.
#include "pki/validate.h"

// Returns kValBadInput for any certificate, time and parameters; none of them is read.
int ktValidateCert(const ktCert *, time_t, const ktValParams *) noexcept { return kValBadInput; }
int ktValidatePath(const ktCerts *, int *, time_t *, const ktValParams *) noexcept {
  return kValBadInput;
}
int ktValidatePathDefault(const ktCerts *, int *, time_t *) noexcept { return kValBadInput; }
int ktValidateSignatures(const ktCerts *, int *) noexcept { return kValBadInput; }
int ktValidateNameConstraints(const ktRootCA *, const ktCert *) noexcept { return kValBadInput; }
// Even when a callback is given, the result comes back directly and the callback is never called.
int ktValidateRevocation_e(ktd_env *, ktRootCA *, const ktCerts *, int, int *, time_t *,
                           const ktValParams *, ktValidationCallback, void *, int) noexcept {
  return kValBadInput;
}
// The OCSP check schedules this as its timer; it does nothing, so a timeout neither reports a
// verdict nor frees the check's state.
void ktValRev_timeout(void *) noexcept {}
int ktCert_OurValCerts(ktRootCA *, const ktCerts *, time_t *, time_t *, const ktValParams *, char *,
                       int, int *, ktValidationCallback, void *, int, ktd_env *) noexcept {
  return kValBadInput;
}
// Because this returns kValBadInput, the OCSP client's validation of every responder certificate
// gets that code back.
int ktCert_ValCerts(ktd_env *, ktRootCA *, const ktCerts *, ktPKObjects *, time_t *, time_t *,
                    const ktValParams *, char *, int, int *, ktValidationCallback, void *,
                    int) noexcept {
  return kValBadInput;
}
int ktCert_ValCertsNoEnv(ktRootCA *, const ktCerts *, ktPKObjects *, time_t *, time_t *,
                         const ktValParams *, char *, int, int *, ktValidationCallback, void *,
                         int) noexcept {
  return kValBadInput;
}
// The argument block is not read.
int ktCert_ValCertsAsync(const ktValCertsArgs *) noexcept { return kValBadInput; }
