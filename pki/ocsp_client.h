// The OCSP client: when a root CA's revocation method is OCSP, validation
// asks here for the revocation state of a chain. For each certificate below
// the top an unsigned request with a nonce goes to every responder URL
// through the installed OCSP fetcher; the replies are decoded, the responder
// identified and authorised, signature, nonce and CertID checked, and the
// certificate's status reported through the validation callback.
//
// No transport ships: until ktOCSP_SetFetcher installs one, every check
// fails with -1000. Time is zaric::cache_now().
//
// Messages go to the debug topic "OCSP" (level 2 failures, 3 and 4 traces).
#ifndef ZARIC_PKI_OCSP_CLIENT_H
#define ZARIC_PKI_OCSP_CLIENT_H

#include <ctime>

#include "pki/buf/qv_buf.h"
#include "pki/key_holder.h"
#include "pki/val_params.h"

struct ktd_env;

// ktFetchOCSP_answer: what a fetcher calls for each posted request: the
// reply (lent for the call; a length below 1 when none could be had) and
// the request's opaque.
typedef int (*ktFetchOCSP_answer)(const unsigned char *reply, int length, void *opaque);

// ktOCSPFetcher: |fetch| is called with (user, responder URL as a URI name,
// 0, the request's DER (lent), its length, the answer function, opaque) and
// returns 0 when the request was posted; it then calls the answer function
// exactly once for it, from the event loop.
struct ktOCSPFetcher {
  int (*fetch)(void *user, const ktGN *url, int flags, const unsigned char *request,
               int length, ktFetchOCSP_answer answer, void *opaque);
  void *user;
};

// ktOCSP_SetFetcher installs the process-wide fetcher (not copied; NULL
// removes it).
void ktOCSP_SetFetcher(const ktOCSPFetcher *fetcher) noexcept;

// ktOCSP_SetTrustedServers replaces the process-wide trusted OCSP servers
// (taking ownership of |servers|, entries made by ktOCSPServer_New; NULL
// clears them). ktOCSP_setParamsOnRootCA gives a root CA its own copy.
void ktOCSP_SetTrustedServers(ktPKObjects *servers) noexcept;
void ktOCSP_setParamsOnRootCA(ktRootCA *root_ca) noexcept;

// ktOCSP_getRevocationState posts the requests for every position below
// the top of |chain|: -1 when requests are out (|callback| reports once;
// -989 after |timeout_ms| when positive), else a code with *failing.
int ktOCSP_getRevocationState(ktRootCA *root_ca, const ktCerts *chain, int *failing,
                              ktValidationCallback callback, void *opaque, int timeout_ms,
                              ktd_env *env) noexcept;

// ktOCSP_getServerURL: the responder URLs for |cert|, the root CA's OCSP
// servers first, else the certificate's AuthorityInfoAccess OCSP locations.
// A new list the caller deletes, or NULL.
ktGNs *ktOCSP_getServerURL(ktRootCA *root_ca, const ktCert *cert) noexcept;

// qvOcsp_createRequest builds the DER of a request for |cert| issued by
// |issuer| into |der| and its 16-byte nonce into |nonce|: 0 or a code.
int qvOcsp_createRequest(const ktCert *cert, const ktCert *issuer, int sign, void *unused,
                         qvBinBuf *der, qvBinBuf *nonce) noexcept;

// qvOcsp_processReply judges a reply for the one certificate of |chain|:
// 0 good, -991 revoked, or another code. *this_update and *next_update (-1
// when absent) come from the certificate's SingleResponse.
int qvOcsp_processReply(const unsigned char *reply, int length, const ktCerts *chain,
                        ktRootCA *root_ca, const ktCert *issuer, const qvBinBuf *nonce, int flag1,
                        int flag2, time_t *this_update, time_t *next_update) noexcept;

// ktFetchOCSP_cb: the answer function handed to fetchers. 0, or -1 for a
// NULL opaque.
int ktFetchOCSP_cb(const unsigned char *reply, int length, void *opaque) noexcept;

// isReplyTimeRecent is 1 when |t| lies within 7200 s of now either way.
int isReplyTimeRecent(time_t t) noexcept;

#endif  // ZARIC_PKI_OCSP_CLIENT_H
