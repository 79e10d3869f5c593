// The CRL cache: finds, for a certificate, a CRL that its issuer signed,
// that covers it and that is valid now. CRLs live in two memory caches and
// the CRL database (pki/crl/crl_db.h):
//  - the root-CA cache (256 entries, 86400 s by default), keyed by
//    distribution point, CRL kind and root CA name. Only CRLs whose
//    signature was verified with the issuer's key enter it, so its hits are
//    used without another signature check. Every put here is also stored in
//    the CRL database;
//  - the received cache (32 entries, 300 s by default), keyed without a
//    name: CRLs pushed by peers and CRLs read back from the database, not
//    yet verified.
// A miss can start asynchronous fetches through the installed CRL fetchers
// (none by default), and a CRL fetched that way is fetched again before it
// runs out (the prefetch).
//
// Threads: in a multithreaded process (zaric::qvcrypto_mt_active) every
// thread has its own caches, prefetch list and statistics, freed at thread
// exit; otherwise one process-wide set serves the event-loop thread only.
// Fetches and prefetch timers run on the platform's default event
// environment (ktd_env_default).
//
// Time is zaric::cache_now() (platform/containers/cache.h) throughout, so
// one clock hook moves the caches' lifetimes and every validity check.
//
// Messages go to the debug topic "CRLCache".
#ifndef ZARIC_PKI_CRL_CRL_CACHE_H
#define ZARIC_PKI_CRL_CRL_CACHE_H

#include <ctime>

#include "pki/crl/crl.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/val_params.h"

struct ktd_env;
struct ktCRLFetchCtx;  // a fetch record: owned by the fetch, opaque to fetchers

// ktCRLFetchDone: the completion of a fetch: (0, the CRL, the time until
// which it may be used, opaque), or (a negative code -984, -985 or -986,
// NULL, -1, opaque). The CRL is lent for the call: a callee that keeps it
// takes a reference (ktPKobj::Ref).
typedef void (*ktCRLFetchDone)(int result, ktCRL *crl, time_t valid_until, void *opaque);

// ktFetchCRL_answer: what a fetcher calls with its answer, ktFetchCRL_cb.
typedef int (*ktFetchCRL_answer)(ktPKObjects *crls, ktCRLFetchCtx *ctx, int last);

// ktCRLFetcher: one entry of the fetcher table. |fetch| is called with
// (user, distribution point, certificate-is-CA flag, ktFetchCRL_cb, the fetch
// record); it returns 0 when it started a fetch, which it then completes by
// calling the answer function (once or more, the last call with |last| 1),
// usually later from the event loop. It MAY also answer inside |fetch|
// itself; it must then still return 0, and the record is gone by the time
// it returns. A fetcher that returns non-zero has not answered and never
// will: the record stays the caller's.
// The distribution point is lent for the call. |typeMask| is matched against
// the root CA's fetch mask (4 stands for the internal CA's kind).
struct ktCRLFetcher {
  int (*fetch)(void *user, const ktGN *dp, int cert_is_ca, ktFetchCRL_answer answer,
               ktCRLFetchCtx *ctx);
  void *user;
  int typeMask;
};

// ktCRL_SetFetchers installs the NULL-terminated fetcher table |table| (not
// copied: it must outlive its use; NULL removes it). No table is installed
// until someone calls this, and then no fetch starts.
void ktCRL_SetFetchers(ktCRLFetcher *const *table) noexcept;

// ktCRL_CRLisValid: 0 when |crl| is valid now under |params|' CRL grace
// periods and update-time checks (NULL: the defaults), 1 when it is out of
// date, -1 when it is not yet valid.
int ktCRL_CRLisValid(const ktCRL *crl, const ktValParams *params) noexcept;

// ktCRLCache_Put stores |crl| (the cache takes its own reference) under
// (|dp|, the CRL's kind, |rootca_name|) with the lifetime of |lifetime_rule|:
// >= 0 seconds; -1 until nextUpdate plus the CRL end grace (86400 when
// nextUpdate is not checked or absent, nothing once it has passed); -2 86400;
// anything else nothing. Without a name it goes to the received cache and
// the result is 1. With a name it goes to the root-CA cache and into the
// CRL database, and the result is that store's: 1 stored, 0 not (the memory
// entry stays). 0 when nothing was stored (lifetime 0, no parameters).
int ktCRLCache_Put(ktCRL *crl, const ktGN *dp, const char *rootca_name, const ktValParams *params,
                   int lifetime_rule) noexcept;

// ktCRLCache_Get looks (|dp|, |cert_is_ca|) up in both caches and then the
// CRL database. Returns a CRL owned by a cache (valid until the next cache
// call on this thread), or NULL with the reason (-986, -985 or -984) in
// *reason. *from_rootca is 1 for a root-CA-cache hit, *remaining the
// entry's remaining lifetime in seconds. |touch| counts a use of the CRL.
// Out pointers may be NULL.
ktCRL *ktCRLCache_Get(const ktGN *dp, const char *rootca_name, int cert_is_ca, int *from_rootca,
                      int *remaining, const ktValParams *params, int touch, int *reason) noexcept;

// ktCRLCache_Push stores a CRL received from a peer in the received cache,
// once per name of its issuing distribution point, or under its issuer DN.
// A CRL with an unhandled critical extension is refused.
void ktCRLCache_Push(ktCRL *crl, const ktValParams *params, int lifetime_rule) noexcept;

// ktCRLCache_Get_from_dp returns a CRL that covers |cert| and that |issuer|
// signed, owned by the root-CA cache (as ktCRLCache_Get), or NULL with the
// reason. A CRL from the received cache or the database is verified first
// and then moves to the root-CA cache under |rootca_name| with
// |lifetime_rule|. A received CRL that fails verification is dropped and the
// lookup runs again, so a forged CRL cannot hide a verified one. Without a
// name, or with a rule that keeps nothing, a verified received CRL has no
// cache to live in and the result is NULL (-986).
// *valid_until is the absolute time the entry may still be used.
ktCRL *ktCRLCache_Get_from_dp(const ktCert *cert, const ktGN *dp, const ktCert *issuer,
                              const char *rootca_name, int cert_is_ca, int *from_rootca,
                              time_t *valid_until, int lifetime_rule, const ktValParams *params,
                              int *reason) noexcept;

// ktFetchCRL_e_With_Reason finds the CRL for |cert| (issued by |issuer|
// under |root_ca|). 1: found, *crl_out is the caller's reference (release
// with ktFreePKobj) and *valid_until is lowered to its nextUpdate when that
// is earlier. 3: an asynchronous fetch started on the default environment;
// |done| runs exactly once, usually later from the loop, but before this
// function returns when a fetcher answered inside its fetch call (for
// parallel fetches: as soon as the first success is in, or once every fetch
// has been offered and all have failed). 0: nothing (bad arguments, no
// callback, |env| not the default environment, no fetcher took it), with
// the reason in *reason. |params| NULL means the defaults.
int ktFetchCRL_e_With_Reason(ktd_env *env, ktCRL **crl_out, time_t *valid_until, ktCert *cert,
                             int cert_is_ca, ktCert *issuer, ktRootCA *root_ca,
                             const ktValParams *params, ktCRLFetchDone done, void *opaque,
                             int *reason) noexcept;
int ktFetchCRL_e(ktd_env *env, ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca,
                 ktCert *issuer, ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
                 void *opaque) noexcept;
int ktFetchCRL(ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca, ktCert *issuer,
               ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
               void *opaque) noexcept;

// ktFetchCRL_do_fetch offers a fetch of |dp| (owned by the call from here
// on) to the installed fetchers: 3 when one took it (|done| may already
// have run, if it answered inside its call), else 0 (|done| never runs).
int ktFetchCRL_do_fetch(ktGN *dp, ktCert *cert, ktCert *issuer, int cert_is_ca, ktRootCA *root_ca,
                        const char *rootca_name, ktCRLFetchDone done, void *opaque,
                        const ktValParams *params, int prefetch) noexcept;

// ktFetchCRL_cb: a fetcher's answer, |crls| (lent; NULL or empty for a
// failure) for |ctx|. 1: the record waits for more answers; 0: it has been
// used up (freed) and must not be passed again.
int ktFetchCRL_cb(ktPKObjects *crls, ktCRLFetchCtx *ctx, int last) noexcept;

// ktCRL_good_for_cert is 1 when |crl| covers |cert| (ktCRL::DistPointMatches)
// and its signature verifies with |issuer|'s public key, else 0.
int ktCRL_good_for_cert(const ktCRL *crl, const ktCert *cert, const ktCert *issuer,
                        int cert_is_ca) noexcept;

// Is_ICAdpContainsCRL0 is 1 when the first distribution point of |dps| that
// names an internal-CA CRL names the general CRL (number 0), else 0.
int Is_ICAdpContainsCRL0(const ktGNs *dps) noexcept;

#endif  // ZARIC_PKI_CRL_CRL_CACHE_H
