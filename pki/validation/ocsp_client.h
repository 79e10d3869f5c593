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
#ifndef ZARIC_PKI_VALIDATION_OCSP_CLIENT_H
#define ZARIC_PKI_VALIDATION_OCSP_CLIENT_H

#include <ctime>

#include <cstdint>

#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/val_params.h"

struct ktd_env;

// ktFetchOCSP_answer: what a fetcher calls for each posted request: the
// reply (lent for the call; a length below 1 when none could be had) and
// the request's opaque.
typedef int (*ktFetchOCSP_answer)(const unsigned char *reply, int length, void *opaque);

// ktOCSPServer_imp: a trusted OCSP responder: its URL and certificate.
class ktOCSPServer_imp : public ktPKobj_imp {
 public:
  ktOCSPServer_imp() noexcept = default;
  // The destructor releases the certificate.
  ~ktOCSPServer_imp() override;

  qvString url;            // the responder's URL text
  ktCert *cert = nullptr;  // one reference, or NULL
};

// ktOCSPServer: the handle of a trusted OCSP responder. Released with
// ktFreePKobj.
class ktOCSPServer : public ktPKobj {
 public:
  explicit ktOCSPServer(ktOCSPServer_imp *imp) noexcept : ktPKobj(imp) {}
  ktOCSPServer_imp *Server() const noexcept { return static_cast<ktOCSPServer_imp *>(imp_); }
  // URL: the URL text ("" when none); Cert: the certificate (no reference
  // given), or NULL.
  const char *URL() const noexcept;
  ktCert *Cert() const noexcept;
};

// ktOCSPServer_New returns a new trusted-server entry (the caller's
// reference) holding a copy of |url| and a reference on |cert|; NULL for a
// NULL or empty |url|, a NULL |cert|, or when memory runs out.
ktOCSPServer *ktOCSPServer_New(const char *url, ktCert *cert) noexcept;

// ktOCSPFetcher: |fetch| is called with (user, responder URL as a URI name,
// 0, the request's DER (lent), its length, the answer function, opaque) and
// returns 0 when the request was posted; it then calls the answer function
// exactly once for it, later from the event loop or already inside |fetch|
// (a fetcher that knows the answer at once; the check then judges it and
// reports when every position has been asked). A refused post (non-zero)
// must not call the answer function.
struct ktOCSPFetcher {
  int (*fetch)(void *user, const ktGN *url, int flags, const unsigned char *request, int length,
               ktFetchOCSP_answer answer, void *opaque);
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
// the top of |chain| (not kept: the check holds its own copy): -1 when
// requests are out (|callback| then reports once from the loop: -991 as soon
// as a certificate is revoked, else the first failure or 0 with the
// earliest nextUpdate; -989 after |timeout_ms| when positive), else a code
// with *failing (no callback then). When the fetcher answered every request
// inside its call, the verdict is returned here: 0, or the first failure
// with *failing; -1 when a revoked certificate was already reported through
// |callback| during the call. -1000 without fetcher, root CA or chain, for
// an empty chain, or for a chain with more positions below the top than
// kValidationMaskBits.
int ktOCSP_getRevocationState(ktRootCA *root_ca, const ktCerts *chain, int *failing,
                              ktValidationCallback callback, void *opaque, int timeout_ms,
                              ktd_env *env) noexcept;

// ktOcspValidationStat: the state of one OCSP revocation check. Bit n of
// |posted| is set while replies for chain position n are awaited and still
// judged; |pending| (the base's) while any are outstanding at all. It is
// freed by the last answer, never by the time-out.
class ktOcspValidationStat : public ktValidationStat {
 public:
  ktOcspValidationStat() noexcept = default;
  // The destructor releases the root CA and removes a time-out still due.
  ~ktOcspValidationStat() override;

  ktRootCA *rootCA = nullptr;  // one reference
  int flag1 = 0;               // handed to reply processing (always 0)
  int flag2 = 0;
  uint32_t posted = 0;
  ktd_env *env = nullptr;  // where the time-out runs (NULL: the default)
  bool timerSet = false;   // ktValRev_timeout is scheduled with this state
  // Set while ktOCSP_getRevocationState is still posting: answers given
  // inside a fetch call are judged but neither reported nor free the state.
  bool asking = false;
};

// ktOcspValidationStat_opaque: the opaque of the requests of one chain
// position: how many of its responders have still to answer, and the nonce
// they were sent. Freed when the last of them answered.
class ktOcspValidationStat_opaque : public ktValidationStat_opaque {
 public:
  ktOcspValidationStat_opaque() noexcept = default;
  ~ktOcspValidationStat_opaque() override;

  int responders = 0;
  bool posting = false;  // its poster still uses it: answers do not free it
  qvBinBuf nonce;
};

// ktOCSP_getServerAccessInfo: the certificate's AuthorityInfoAccess OCSP
// locations (id-ad-ocsp) as a new list the caller deletes, or NULL when the
// certificate has no AuthorityInfoAccess extension.
ktGNs *ktOCSP_getServerAccessInfo(const ktCert *cert) noexcept;

// ktOCSP_getServerURL: the responder URLs for |cert|, the root CA's OCSP
// servers first, else the certificate's AuthorityInfoAccess OCSP locations.
// A new list the caller deletes, or NULL.
ktGNs *ktOCSP_getServerURL(ktRootCA *root_ca, const ktCert *cert) noexcept;

// qvOcsp_createRequest builds the DER of a request for |cert| issued by
// |issuer| into |der| and its 16-byte nonce into |nonce|: 0 or a code. A
// NULL |cert| builds a request without entries. |sign| is not supported
// (logged, then ignored). With the debug flag set the DER is also written to
// "req_<subject DN>" in the product temp directory, the name's '/' and
// control bytes replaced by '_' and cut to 255 bytes, mode 0600.
int qvOcsp_createRequest(const ktCert *cert, const ktCert *issuer, int sign, void *unused,
                         qvBinBuf *der, qvBinBuf *nonce) noexcept;

// qvOcsp_processReply judges a reply for the one certificate of |chain|:
// 0 good, -991 revoked, or another code. *this_update and *next_update (-1
// when absent) come from the certificate's SingleResponse. |nonce| NULL or
// empty skips the nonce check; a reply without nonce passes.
int qvOcsp_processReply(const unsigned char *reply, int length, const ktCerts *chain,
                        ktRootCA *root_ca, const ktCert *issuer, const qvBinBuf *nonce, int flag1,
                        int flag2, time_t *this_update, time_t *next_update) noexcept;

// ktFetchOCSP_cb: the answer function handed to fetchers. 0, or -1 for a
// NULL opaque.
int ktFetchOCSP_cb(const unsigned char *reply, int length, void *opaque) noexcept;

// isReplyTimeRecent is 1 when |t| lies within 7200 s of now either way.
int isReplyTimeRecent(time_t t) noexcept;

#endif  // ZARIC_PKI_VALIDATION_OCSP_CLIENT_H
