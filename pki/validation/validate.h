// Certificate validation: whether a chain (leaf at index 0) that ends in a
// trusted root CA may be used. Each check gives a code of pki/crl/val_params.h
// and the index of the failing certificate: validity periods and unhandled
// critical extensions, the issuers' key usage, basic constraints and name
// linkage, the signatures, the root CA's name constraints on the leaf, and
// revocation by CRL (pki/crl/crl_cache.h) or OCSP (pki/validation/ocsp_client.h), at once
// or through a callback.
//
// Time is zaric::cache_now(). An asynchronous check runs on the event
// environment given (NULL: the platform's default); its callback and
// time-out come from that loop's thread.
#ifndef ZARIC_PKI_VALIDATION_VALIDATE_H
#define ZARIC_PKI_VALIDATION_VALIDATE_H

#include <ctime>

#include "pki/certs/certs.h"
#include "pki/crl/crl.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/val_params.h"

struct ktd_env;

// The checks of ktCert_OurValCerts and ktCert_ValCerts, run in this order:
enum ktValidationFlag : int {
  kValCheckPath = 1,             // ktValidatePath
  kValCheckSignatures = 2,       // ktValidateSignatures
  kValCheckNameConstraints = 8,  // ktValidateNameConstraints on the leaf
  kValCheckRevocation = 4,       // ktValidateRevocation_e, 60000 ms time-out
};

// ktValidateCert: 0, -997 (unhandled critical extension), -999 (not yet
// valid beyond the start grace) or -998 (expired beyond the end grace) for
// |cert| at |now|.
int ktValidateCert(const ktCert *cert, time_t now, const ktValParams *params) noexcept;

// ktValidatePath checks every certificate's times and each issuer's key
// usage, basic constraints and name linkage, from the top down. 0 or a code
// with the failing index in *failing; *earliest_not_after gets the earliest
// notAfter of the chain. Out pointers may be NULL.
int ktValidatePath(const ktCerts *chain, int *failing, time_t *earliest_not_after,
                   const ktValParams *params) noexcept;
int ktValidatePathDefault(const ktCerts *chain, int *failing, time_t *earliest_not_after) noexcept;

// ktValidateSignatures verifies each certificate below the top with the
// key of the one above it: 0, -993 (index in *failing) or -1000.
int ktValidateSignatures(const ktCerts *chain, int *failing) noexcept;

// ktValidateNameConstraints: 0 when |leaf|'s subject lies within the root
// CA's directory-name constraints (or it has none), -987, or -1000.
int ktValidateNameConstraints(const ktRootCA *root_ca, const ktCert *leaf) noexcept;

// ktValidateRevocation_e checks revocation of every certificate below the
// top: by OCSP when the root CA's revocation method is 1 (*valid_until is
// then -1: the OCSP client gives none), else by CRL. 0 with *valid_until set, a code with *failing,
// or -1 when answers are pending: |callback| then reports once, from |env|'s loop, and the check
// gives up with -989 after |timeout_ms| (when positive).
int ktValidateRevocation_e(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, int leaf_is_ca,
                           int *failing, time_t *valid_until, const ktValParams *params,
                           ktValidationCallback callback, void *opaque, int timeout_ms) noexcept;

// ktCRL_validateRevocation is the CRL branch of ktValidateRevocation_e
// (without its parameter test). Every position below the top is looked up
// through ktFetchCRL_e_With_Reason: a revoked certificate gives -991, an
// issuer whose critical keyUsage lacks cRLSign -992 (its index), a position
// without CRL the cache's reason (-986, -985 or -984) while the others are
// still checked. No root CA, or a CRL fetch mask of 0, passes with
// *valid_until now + 86400; otherwise *valid_until is the earliest time the
// CRLs used may be trusted to (-1 when unknown). A chain with a hole, or with
// more positions below the top than kValidationMaskBits, gives -1000 before
// anything is posted. Without |callback| nothing is posted. With one,
// fetches may be started: the result is then -1 and |callback| reports once
// from |env|'s loop (the code, -989 after |timeout_ms| when positive, or
// -991 as soon as an answer shows a revoked certificate); a refusal found
// before any answer (-991, -992, -1000) is returned at once and the
// callback is not called. A fetcher may also answer inside its fetch call:
// when every answer came that way the result is returned at once; when such
// an answer shows a revoked certificate, |callback| reports -991 inside the
// call, nothing more is posted, and the call returns -1.
int ktCRL_validateRevocation(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, int leaf_is_ca,
                             int *failing, time_t *valid_until, const ktValParams *params,
                             ktValidationCallback callback, void *opaque, int timeout_ms) noexcept;

// ktValRev_cb: the completion (ktCRLFetchDone) of one fetch of a
// ktCRL_validateRevocation check; |opaque| is the ktValidationStat_opaque
// that check made (no other may be passed), which it frees. The last answer
// frees the check's state.
void ktValRev_cb(int result, ktCRL *crl, time_t valid_until, void *opaque) noexcept;

// ktValRev_timeout: the time-out timer of an asynchronous revocation check,
// scheduled with its ktValidationStat as argument. It ends the caller's
// wait with -989; the state lives on until the last fetch has answered.
void ktValRev_timeout(void *stat) noexcept;

// ktCert_OurValCerts runs the checks chosen by |flags| (ktValidationFlag),
// stopping at the first code other than 0. *failing starts at -1. |text|
// is not written here.
int ktCert_OurValCerts(ktRootCA *root_ca, const ktCerts *chain, time_t *earliest_not_after,
                       time_t *valid_until, const ktValParams *params, char *text, int text_size,
                       int *failing, ktValidationCallback callback, void *opaque, int flags,
                       ktd_env *env) noexcept;

// ktCert_ValCerts pushes |crls| (lent; NULL for none) into the CRL cache,
// then runs ktCert_OurValCerts. For a code other than 0 and -1 the detailed
// text (ktValidationText) is written into |text| (|text_size| bytes). -1000
// without root CA.
int ktCert_ValCerts(ktd_env *env, ktRootCA *root_ca, const ktCerts *chain, ktPKObjects *crls,
                    time_t *earliest_not_after, time_t *valid_until, const ktValParams *params,
                    char *text, int text_size, int *failing, ktValidationCallback callback,
                    void *opaque, int flags) noexcept;
int ktCert_ValCertsNoEnv(ktRootCA *root_ca, const ktCerts *chain, ktPKObjects *crls,
                         time_t *earliest_not_after, time_t *valid_until, const ktValParams *params,
                         char *text, int text_size, int *failing, ktValidationCallback callback,
                         void *opaque, int flags) noexcept;

// ktValCertsArgs: the arguments of ktCert_ValCerts in one record, for
// ktCert_ValCertsAsync. The call copies what it keeps; the record may go
// when the call returns.
struct ktValCertsArgs {
  ktd_env *env = nullptr;
  ktRootCA *rootCA = nullptr;
  const ktCerts *chain = nullptr;
  ktPKObjects *crls = nullptr;
  const ktValParams *params = nullptr;
  ktValidationCallback callback = nullptr;
  void *opaque = nullptr;
  int flags = 0;
};

// ktCert_ValCertsAsync always reports through the callback (-1000 without
// one) and returns -1; the report comes from the event loop, never from
// inside the call: a result known at once, or reported before the call
// returns, is delivered after 0 ms.
int ktCert_ValCertsAsync(const ktValCertsArgs *args) noexcept;

#endif  // ZARIC_PKI_VALIDATION_VALIDATE_H
