// CRL fetching: the search of ktFetchCRL_e_With_Reason, the fetcher table,
// the arbitration of parallel fetches, fetch answers and the prefetch that
// renews a fetched CRL before it runs out.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "asn1/buf/qv_buf.h"
#include "pki/crl/crl_cache.h"
#include "pki/crl/crl_cache_internal.h"
#include "pki/names/dn.h"
#include "pki/names/gn.h"
#include "platform/containers/cache.h"
#include "platform/loop/event.h"

// ktCRLFetchCtx: one fetch (or prefetch) record. It owns its distribution
// point, its name copy and a reference on each object.
struct ktCRLFetchCtx {
  ktGN *dp = nullptr;
  ktCert *cert = nullptr;
  ktCert *issuer = nullptr;
  ktRootCA *rootCA = nullptr;
  int certIsCA = 0;
  ktValParams params;
  char *rootcaName = nullptr;
  ktCRLFetchDone done = nullptr;
  void *opaque = nullptr;
  int prefetch = 0;
  int retry = 1;

  ktCRLFetchCtx() noexcept = default;
  ktCRLFetchCtx(const ktCRLFetchCtx &) = delete;
  ktCRLFetchCtx &operator=(const ktCRLFetchCtx &) = delete;
  ~ktCRLFetchCtx() {
    delete dp;
    free(rootcaName);
    ktFreePKobj(cert);
    ktFreePKobj(issuer);
    ktFreePKobj(rootCA);
  }
};

namespace zaric {

// An element of the prefetch list: it owns one scheduled prefetch record,
// whose opaque is the retry record it owns in turn.
struct CrlPrefetchElem {
  ktCRLFetchCtx *ctx;
  CrlPrefetchElem *next;
};

}  // namespace zaric

namespace {

using zaric::CrlCacheState;
using zaric::CrlPrefetchElem;

constexpr int kPrefetchRetryLimit = 10;
constexpr int kPrefetchRetryDelay = 1800;
constexpr int kPrefetchMargin = 7200;
constexpr int kPrefetchNotUsedMargin = 300;
constexpr int kInUseSeconds = 24;
constexpr int kUsableFor = 86400;
// The fetch kind only the internal CA's root CAs may use.
constexpr int kInternalCAFetchBit = 4;
constexpr int kInternalCAKind = 3;

ktCRLFetcher *const *g_fetchers = nullptr;
std::once_flag g_exit_once;

// The parallel fetches of one request. While |starting| is set the fetches
// are still being offered: the record stays and a last failure waits in
// |failure| (with |failed| set), since a fetch not yet offered may succeed.
struct Arbitration {
  void *opaque;
  ktCRLFetchDone done;
  int running;
  int good;
  int starting;
  int failed;
  int failure;
};

const char *Text(const qvString &s) {
  return s.c_str() != nullptr ? s.c_str() : "";
}

// NewCtx makes a record that owns |dp| (deleted when no record can be made).
ktCRLFetchCtx *NewCtx(ktGN *dp, ktCert *cert, ktCert *issuer, int cert_is_ca, ktRootCA *root_ca,
                      const char *rootca_name, ktCRLFetchDone done, void *opaque,
                      const ktValParams *params, int prefetch) {
  auto *ctx = new (std::nothrow) ktCRLFetchCtx();
  if (ctx == nullptr) {
    delete dp;
    return nullptr;
  }
  ctx->dp = dp;
  if (rootca_name != nullptr) {
    ctx->rootcaName = strdup(rootca_name);
    if (ctx->rootcaName == nullptr) {
      delete ctx;
      return nullptr;
    }
  }
  ktPKobj_Ref(cert);
  ctx->cert = cert;
  ktPKobj_Ref(issuer);
  ctx->issuer = issuer;
  ktPKobj_Ref(root_ca);
  ctx->rootCA = root_ca;
  ctx->certIsCA = cert_is_ca;
  if (params != nullptr) {
    ctx->params.Copy(*params);
  }
  ctx->done = done;
  ctx->opaque = opaque;
  ctx->prefetch = prefetch;
  return ctx;
}

// CopyCtx duplicates |from| with references of its own; NULL without memory.
ktCRLFetchCtx *CopyCtx(const ktCRLFetchCtx *from) {
  ktGN *dp = new (std::nothrow) ktGN(*from->dp);
  if (dp == nullptr) {
    return nullptr;
  }
  ktCRLFetchCtx *copy =
      NewCtx(dp, from->cert, from->issuer, from->certIsCA, from->rootCA, from->rootcaName,
             from->done, from->opaque, &from->params, from->prefetch);
  if (copy != nullptr) {
    copy->retry = from->retry;
  }
  return copy;
}

void CRL_prefetch_return_cb(int result, ktCRL *crl, time_t valid_until, void *opaque);
void ktCRL_asearch(void *arg);

// FreePrefetch frees a prefetch record and the retry record it owns.
void FreePrefetch(ktCRLFetchCtx *ctx) {
  if (ctx != nullptr && ctx->done == CRL_prefetch_return_cb) {
    delete static_cast<ktCRLFetchCtx *>(ctx->opaque);
  }
  delete ctx;
}

void EmptyProcessList() {
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  if (state != nullptr) {
    zaric::crl_prefetch_clear(state);
  }
}

// ListAdd puts the scheduled prefetch record |ctx| in the calling thread's
// list; false without memory.
bool ListAdd(CrlCacheState *state, ktCRLFetchCtx *ctx) {
  auto *elem = new (std::nothrow) CrlPrefetchElem{ctx, state->prefetch};
  if (elem == nullptr) {
    return false;
  }
  state->prefetch = elem;
  // The default event environment is never freed, so pending prefetches
  // are cancelled and freed at process exit from here, not from a static
  // destructor. Threads with lists of their own free them at thread exit.
  std::call_once(g_exit_once, [] { atexit(EmptyProcessList); });
  return true;
}

// ListTake unlinks the element of |ctx| without freeing the record.
void ListTake(CrlCacheState *state, const ktCRLFetchCtx *ctx) {
  for (CrlPrefetchElem **link = &state->prefetch; *link != nullptr; link = &(*link)->next) {
    if ((*link)->ctx == ctx) {
      CrlPrefetchElem *elem = *link;
      *link = elem->next;
      delete elem;
      return;
    }
  }
}

// SchedulePrefetch lists |ctx| and makes ktCRL_asearch due after |seconds|;
// |ctx| is freed when it cannot be listed.
void SchedulePrefetch(CrlCacheState *state, ktCRLFetchCtx *ctx, long long seconds) {
  if (state == nullptr || !ListAdd(state, ctx)) {
    FreePrefetch(ctx);
    return;
  }
  T_event_schedule_default(zaric::crl_seconds_to_ms(seconds), ktCRL_asearch, ctx);
}

void PrintStats() {
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  if (state == nullptr) {
    return;
  }
  const zaric::CrlCacheStats &s = state->stats;
  CRLCACHE_TOPIC("\n\nCRLCache statistics:\n------------------");
  CRLCACHE_TOPIC("crlcache searches: %d", s.searches);
  CRLCACHE_TOPIC("crlcache misses: %d", s.misses);
  CRLCACHE_TOPIC("crlcache async_searches: %d", s.asyncSearches);
  CRLCACHE_TOPIC("crlcache successful_async_fetch: %d", s.successfulAsyncFetch);
  CRLCACHE_TOPIC("preFetch async_searches: %d", s.prefetchAsyncSearches);
  CRLCACHE_TOPIC("preFetch successful_async_fetch: %d\n\n", s.prefetchSuccessfulAsyncFetch);
}

int RootRule(const ktRootCA *root_ca) {
  return root_ca != nullptr && root_ca->RootCA() != nullptr ? root_ca->RootCA()->crlCacheTime : 0;
}

int is_dp_in_prefetch_list(const char *dp_text) {
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  if (state == nullptr || dp_text == nullptr) {
    return 0;
  }
  for (CrlPrefetchElem *e = state->prefetch; e != nullptr; e = e->next) {
    qvString text;
    e->ctx->dp->Text(&text);
    if (strcmp(Text(text), dp_text) == 0) {
      CRLCACHE_TOPIC("%s: DP %s was already scheduled for prefetch.", "is_dp_in_prefetch_list",
                     dp_text);
      return 1;
    }
  }
  return 0;
}

// ktCRL_Hook_cb passes the first good answer of parallel fetches (or the
// last failure) to the caller and drops the others.
void ktCRL_Hook_cb(int result, ktCRL *crl, time_t valid_until, void *opaque) {
  static const char kWho[] = "ktCRL_Hook_cb";
  auto *arb = static_cast<Arbitration *>(opaque);
  if (arb == nullptr) {
    CRLCACHE_TOPIC("%s: Error, no opaque", kWho);
    return;
  }
  arb->running--;
  bool pass = false;
  if (result != 0) {
    if (arb->good != 0) {
      CRLCACHE_TOPIC(
          "%s: Fetch failed (error %d), but we already got a good answer. Abandoning this fetch.",
          kWho, result);
    } else if (arb->running > 0) {
      CRLCACHE_TOPIC(
          "%s: Fetch failed (error %d), but we have %d more ongoing fetch(es). Abandoning this "
          "fetch.",
          kWho, result, arb->running);
      return;
    } else if (arb->starting != 0) {
      // Answered inside its fetch call: the search passes it on once every
      // fetch has been offered, unless a later one succeeds.
      arb->failed = 1;
      arb->failure = result;
      return;
    } else {
      CRLCACHE_TOPIC(
          "%s: Fetch Failed (error %d), and this was the last fetch. This fetch will be processed.",
          kWho, result);
      pass = true;
    }
  } else if (arb->good == 0) {
    CRLCACHE_TOPIC("%s: first successful fetch. This fetch will be processed.", kWho);
    arb->good = 1;
    pass = true;
  } else {
    CRLCACHE_TOPIC(
        "%s: fetch was successful, but already have a good answer. Abandoning this fetch.", kWho);
  }
  if (pass && arb->done != nullptr) {
    arb->done(result, crl, valid_until, arb->opaque);
  }
  if (arb->running <= 0 && arb->starting == 0) {
    if (arb->running < 0) {
      CRLCACHE_TOPIC("%s: Warning. negative reference count", kWho);
    }
    delete arb;
  }
}

// FetchAgain offers the prefetch record |ctx|'s fetch again, handing its
// retry record to the new fetch, and frees |ctx|.
void FetchAgain(CrlCacheState *state, ktCRLFetchCtx *ctx) {
  static const char kWho[] = "CRL_prefetch";
  auto *retry = static_cast<ktCRLFetchCtx *>(ctx->opaque);
  CRLCACHE_TOPIC("%s: Will try to fetch CRL. %d/%d times.", kWho, retry->retry,
                 kPrefetchRetryLimit);
  state->stats.prefetchAsyncSearches++;
  ktGN *dp = new (std::nothrow) ktGN(*ctx->dp);
  int rc = dp != nullptr
               ? ktFetchCRL_do_fetch(dp, ctx->cert, ctx->issuer, ctx->certIsCA, ctx->rootCA,
                                     ctx->rootcaName, ctx->done, retry, &ctx->params, 1)
               : 0;
  // A fetch that started owns the retry record until its answer.
  if (rc == 3) {
    ctx->opaque = nullptr;
  }
  FreePrefetch(ctx);
}

// ktCRL_asearch runs when a prefetch record's timer is due.
void ktCRL_asearch(void *arg) {
  static const char kWho[] = "CRL_prefetch";
  auto *ctx = static_cast<ktCRLFetchCtx *>(arg);
  if (ctx == nullptr) {
    zaric::error(0, 0, "%s: Internal error, no opaque.", kWho);
    return;
  }
  CrlCacheState *state = zaric::crl_cache_state();
  if (state != nullptr) {
    ListTake(state, ctx);
  }
  auto *retry = static_cast<ktCRLFetchCtx *>(ctx->opaque);
  if (retry == nullptr || state == nullptr) {
    zaric::error(0, 0, "%s: Internal error, no opaque in ktCRL_asearch.", kWho);
    FreePrefetch(ctx);
    return;
  }
  qvString text;
  ctx->dp->Text(&text);
  CRLCACHE_TOPIC("\n\n%s: Entering for dp: %s", kWho, Text(text));
  int from = 0;
  int remaining = 0;
  int reason = 0;
  ktCRL *crl = ktCRLCache_Get(ctx->dp, ctx->rootcaName, ctx->certIsCA, &from, &remaining,
                              &ctx->params, 0, &reason);
  if (crl == nullptr) {
    if (retry->retry > kPrefetchRetryLimit) {
      CRLCACHE_TOPIC(
          "%s: The CRL is not in the cache. Did not succeed to retrieve this CRL %d times. Stop "
          "trying.",
          kWho, kPrefetchRetryLimit);
      FreePrefetch(ctx);
      return;
    }
    CRLCACHE_TOPIC("%s: The CRL is not in the cache anymore.", kWho);
    FetchAgain(state, ctx);
    return;
  }
  time_t now = zaric::cache_now();
  bool in_use = crl->UseCount() >= 1 && now - crl->LastUse() <= kInUseSeconds;
  if (in_use) {
    FetchAgain(state, ctx);
    return;
  }
  // A CRL without nextUpdate runs out with its cache entry.
  long long to_next = static_cast<long long>(crl->NextUpdate()) - static_cast<long long>(now);
  long long e = crl->NextUpdate() > 0 && to_next < remaining
                    ? to_next - kPrefetchNotUsedMargin
                    : static_cast<long long>(remaining) - kPrefetchNotUsedMargin;
  if (e <= 0) {
    CRLCACHE_TOPIC("%s: CRL was not used till the cache expiration. Will not prefetch the CRL.",
                   kWho);
    FreePrefetch(ctx);
    return;
  }
  CRLCACHE_TOPIC(
      "%s: CRL was not used. Will check again when it (the CRL or the cache) will be expired (%d "
      "seconds).",
      kWho, e > INT_MAX ? INT_MAX : static_cast<int>(e));
  SchedulePrefetch(state, ctx, e);
}

// CRL_prefetch_return_cb: the answer of a prefetch. |opaque| is the retry
// record, which it owns from here on.
void CRL_prefetch_return_cb(int result, ktCRL *, time_t, void *opaque) {
  static const char kWho[] = "CRL_prefetch_return_cb";
  auto *retry = static_cast<ktCRLFetchCtx *>(opaque);
  if (retry == nullptr) {
    return;
  }
  qvString text;
  retry->dp->Text(&text);
  CRLCACHE_TOPIC("%s: Entering for dp: %s", kWho, Text(text));
  if (result == 0) {
    CRLCACHE_TOPIC("%s: successfully prefetched crl.", kWho);
    delete retry;
    return;
  }
  CRLCACHE_TOPIC("%s: Failed to prefetch crl.", kWho);
  if (is_dp_in_prefetch_list(Text(text)) != 0) {
    CRLCACHE_TOPIC("%s: dp already fetched (by another operation) Will not schedule it again.",
                   kWho);
    delete retry;
    return;
  }
  if (retry->retry > kPrefetchRetryLimit) {
    CRLCACHE_TOPIC("%s: prefetch failed %d times. Will stop trying.", kWho, kPrefetchRetryLimit);
    delete retry;
    return;
  }
  CRLCACHE_TOPIC("%s: Will try to prefetch again (%d time) in %d seconds.", kWho, retry->retry,
                 kPrefetchRetryDelay);
  ktCRLFetchCtx *again = CopyCtx(retry);
  if (again == nullptr) {
    zaric::error(0, 0, "%s: Failed to allocate memory ktCRL_asearch", kWho);
    delete retry;
    return;
  }
  retry->retry++;
  again->done = CRL_prefetch_return_cb;
  again->opaque = retry;
  again->prefetch = 1;
  SchedulePrefetch(zaric::crl_cache_state(), again, kPrefetchRetryDelay);
}

// ToPrefetch turns the answered record |ctx| into a prefetch record due
// |seconds| from now, unless its distribution point is listed already; the
// record is freed when it is not listed.
void ToPrefetch(ktCRLFetchCtx *ctx, const char *dp_text, long long seconds) {
  CrlCacheState *state = zaric::crl_cache_state();
  ktCRLFetchCtx *retry = nullptr;
  if (state != nullptr && is_dp_in_prefetch_list(dp_text) == 0) {
    retry = CopyCtx(ctx);
  }
  if (retry == nullptr) {
    delete ctx;
    return;
  }
  retry->done = nullptr;
  retry->opaque = nullptr;
  retry->retry = 1;
  ctx->done = CRL_prefetch_return_cb;
  ctx->opaque = retry;
  ctx->prefetch = 1;
  SchedulePrefetch(state, ctx, seconds);
}

}  // namespace

namespace zaric {

void crl_prefetch_clear(CrlCacheState *state) noexcept {
  while (state->prefetch != nullptr) {
    CrlPrefetchElem *elem = state->prefetch;
    state->prefetch = elem->next;
    T_event_deschedule_default(ktCRL_asearch, elem->ctx);
    FreePrefetch(elem->ctx);
    delete elem;
  }
}

}  // namespace zaric

void ktCRL_SetFetchers(ktCRLFetcher *const *table) noexcept {
  g_fetchers = table;
}

int ktFetchCRL_do_fetch(ktGN *dp, ktCert *cert, ktCert *issuer, int cert_is_ca, ktRootCA *root_ca,
                        const char *rootca_name, ktCRLFetchDone done, void *opaque,
                        const ktValParams *params, int prefetch) noexcept {
  static const char kWho[] = "ktFetchCRL_do_fetch";
  if (dp == nullptr) {
    return 0;
  }
  if (g_fetchers == nullptr) {
    CRLCACHE_TOPIC("%s: No CRL fetchers defined", kWho);
    delete dp;
    return 0;
  }
  int type = dp->Type();
  ktCRLFetchCtx *ctx =
      NewCtx(dp, cert, issuer, cert_is_ca, root_ca, rootca_name, done, opaque, params, prefetch);
  if (ctx == nullptr) {
    zaric::error(0, 0, "%s: Failed to allocate memory ktCRL_asearch", kWho);
    return 0;
  }
  int mask = 0;
  if (root_ca != nullptr && root_ca->RootCA() != nullptr) {
    mask = root_ca->RootCA()->crlFetchMask;
    if (root_ca->RootCA()->caKind != kInternalCAKind) {
      mask &= ~kInternalCAFetchBit;
    }
  }
  for (ktCRLFetcher *const *entry = g_fetchers; *entry != nullptr; ++entry) {
    if (((*entry)->typeMask & mask) == 0 || (*entry)->fetch == nullptr) {
      continue;
    }
    if ((*entry)->fetch((*entry)->user, ctx->dp, cert_is_ca, ktFetchCRL_cb, ctx) == 0) {
      return 3;
    }
  }
  CRLCACHE_TOPIC("%s: can't fetch DP of type %d", kWho, type);
  // Nobody took the record, so its retry record (a prefetch's) stays the
  // caller's.
  delete ctx;
  return 0;
}

int ktFetchCRL_cb(ktPKObjects *crls, ktCRLFetchCtx *ctx, int last) noexcept {
  static const char kWho[] = "ktFetchCRL_cb";
  if (ctx == nullptr) {
    CRLCACHE_TOPIC("%s: Internal error, no opaque.", kWho);
    return last != 0 ? 0 : 1;
  }
  qvString text;
  ctx->dp->Text(&text);
  CRLCACHE_TOPIC("\n\n%s: Entering for dp: %s", kWho, Text(text));
  CrlCacheState *state = zaric::crl_cache_state();
  int count = 0;
  for (ktPKObjects_iterator it(crls); it.Current() != nullptr; it.Next()) {
    count++;
  }
  int reason = kValCRLNotRetrieved;
  if (count > 0) {
    ktCRLs_Herror(crls, kWho, 1);
    for (ktPKObjects_iterator it(crls); it.Current() != nullptr; it.Next()) {
      auto *crl = static_cast<ktCRL *>(it.Current());
      if (crl->IsOK() == 0) {
        continue;
      }
      if (crl->CRL()->unhandledCritical != nullptr) {
        CRLCACHE_TOPIC("%s: CRL contain unhandled extension", kWho);
        continue;
      }
      if (ktCRL_good_for_cert(crl, ctx->cert, ctx->issuer, ctx->certIsCA) == 0) {
        continue;
      }
      int valid = ktCRL_CRLisValid(crl, &ctx->params);
      if (valid != 0) {
        CRLCACHE_TOPIC("ktFetchCRL_cb: crl not valid now");
        reason = valid == 1 ? kValCRLExpired : kValCRLNotYetValid;
        continue;
      }
      CRLCACHE_TOPIC("%s: Good CRL, successful fetch.", kWho);
      // Verified above: only such CRLs enter the root-CA cache.
      int rule = RootRule(ctx->rootCA);
      ktCRLCache_Put(crl, ctx->dp, ctx->rootcaName, &ctx->params, rule);
      if (state != nullptr) {
        if (ctx->prefetch != 0) {
          state->stats.prefetchSuccessfulAsyncFetch++;
        } else {
          state->stats.successfulAsyncFetch++;
        }
      }
      time_t now = zaric::cache_now();
      long long d = zaric::crl_cache_lifetime(crl, &ctx->params, rule);
      if (crl->NextUpdate() > 0) {
        long long to_next = static_cast<long long>(crl->NextUpdate()) - now;
        d = to_next < d ? to_next : d;
      }
      long long delay = d < kPrefetchMargin ? kPrefetchRetryDelay : d - kPrefetchMargin;
      time_t until = now + kUsableFor;
      if (crl->NextUpdate() > 0 && crl->NextUpdate() < until) {
        until = crl->NextUpdate();
      }
      ktCRLFetchDone done = ctx->done;
      void *opaque = ctx->opaque;
      // The CRL stays alive through the callback: the list holds it.
      ToPrefetch(ctx, Text(text), delay);
      if (done != nullptr) {
        done(0, crl, until, opaque);
      }
      PrintStats();
      return 0;
    }
    CRLCACHE_TOPIC("%s: No crl matched", kWho);
    if (last == 0) {
      return 1;
    }
  } else if (last == 0) {
    CRLCACHE_TOPIC("%s: Fetch failed - but waiting for more", kWho);
    return 1;
  } else {
    CRLCACHE_TOPIC("%s: Fetch failed", kWho);
  }
  ktCRLFetchDone done = ctx->done;
  void *opaque = ctx->opaque;
  delete ctx;
  if (done != nullptr) {
    done(reason, nullptr, -1, opaque);
  }
  PrintStats();
  return 0;
}

int ktFetchCRL_e_With_Reason(ktd_env *env, ktCRL **crl_out, time_t *valid_until, ktCert *cert,
                             int cert_is_ca, ktCert *issuer, ktRootCA *root_ca,
                             const ktValParams *params, ktCRLFetchDone done, void *opaque,
                             int *reason) noexcept {
  static const char kWho[] = "ktFetchCRL_e_With_Reason";
  if (reason != nullptr) {
    *reason = kValCRLNotRetrieved;
  }
  CrlCacheState *state = zaric::crl_cache_state();
  if (crl_out == nullptr || cert == nullptr || issuer == nullptr || root_ca == nullptr ||
      root_ca->RootCA() == nullptr || state == nullptr) {
    return 0;
  }
  ktValParams copy;
  if (params != nullptr) {
    copy.Copy(*params);
  }
  state->stats.searches++;
  const char *subject = cert->Subject() != nullptr ? cert->Subject()->GetString() : nullptr;
  CRLCACHE_TOPIC("\n\n%s: fetching crl for certificate dn: %s", kWho,
                 subject != nullptr ? subject : "");
  cert->Herror(1);
  const ktGNs *dps = cert->CRLDistributionPoints();
  const char *name = root_ca->Name();
  int rule = root_ca->RootCA()->crlCacheTime;
  ktCRL *crl = nullptr;
  time_t until = valid_until != nullptr ? *valid_until : -1;
  if (rule != 0) {
    int count = dps != nullptr ? dps->Count() : 0;
    for (int i = 0; i < count && crl == nullptr; ++i) {
      int why = kValCRLNotRetrieved;
      crl = ktCRLCache_Get_from_dp(cert, dps->Get(i), issuer, name, cert_is_ca, nullptr, &until,
                                   rule, &copy, &why);
      if (why != kValCRLNotRetrieved && reason != nullptr) {
        *reason = why;
      }
    }
    if (crl == nullptr && cert->Issuer() != nullptr &&
        (root_ca->RootCA()->caKind != kInternalCAKind || Is_ICAdpContainsCRL0(dps) != 0)) {
      ktGN issuer_dp(cert->Issuer());
      int why = kValCRLNotRetrieved;
      crl = ktCRLCache_Get_from_dp(cert, &issuer_dp, issuer, name, cert_is_ca, nullptr, &until,
                                   rule, &copy, &why);
      if (why != kValCRLNotRetrieved && reason != nullptr) {
        *reason = why;
      }
    }
  }
  if (crl != nullptr) {
    if (crl->NextUpdate() > 0 && crl->NextUpdate() < until) {
      until = crl->NextUpdate();
    }
    if (valid_until != nullptr) {
      *valid_until = until;
    }
    ktPKobj_Ref(crl);
    *crl_out = crl;
    if (reason != nullptr) {
      *reason = kValOk;
    }
    return 1;
  }
  state->stats.misses++;
  CRLCACHE_TOPIC("%s: CRL was not found in cache. Will fetch it async. ", kWho);
  if (done == nullptr) {
    return 0;
  }
  if (env != nullptr && env != zaric::ktd_env_default()) {
    CRLCACHE_TOPIC("%s: KTD_ENV is not g_env, can't use fetchers", kWho);
    return 0;
  }
  state->stats.asyncSearches++;
  if (dps != nullptr && dps->Count() > 0) {
    auto *arb = new (std::nothrow) Arbitration{opaque, done, 0, 0, 1, 0, 0};
    if (arb == nullptr) {
      zaric::error(0, 0, "%s: Failed to allocate memory ktCRL_asearch", kWho);
      return 0;
    }
    // A fetcher may answer inside its fetch call, so each fetch is counted
    // before it is offered, and |starting| keeps the record (and a failure)
    // until every distribution point has been offered.
    // The caller's callback may then run inside the loop and drop the
    // caller's references: the loop holds its own.
    ktPKobj_Ref(cert);
    ktPKobj_Ref(issuer);
    ktPKobj_Ref(root_ca);
    int taken = 0;
    for (int i = 0; i < dps->Count(); ++i) {
      ktGN *dp = new (std::nothrow) ktGN(*dps->Get(i));
      if (dp == nullptr) {
        continue;
      }
      arb->running++;
      if (ktFetchCRL_do_fetch(dp, cert, issuer, cert_is_ca, root_ca, name, ktCRL_Hook_cb, arb,
                              &copy, 0) == 3) {
        taken++;
      } else {
        arb->running--;
      }
    }
    arb->starting = 0;
    bool answered = taken > 0 && arb->running <= 0;
    // Every fetch answered inside its call: a success has been passed on
    // already, a failure still waits here.
    if (answered && arb->good == 0 && arb->failed != 0 && arb->done != nullptr) {
      CRLCACHE_TOPIC("%s: every fetch failed. The last failure will be processed.", kWho);
      arb->done(arb->failure, nullptr, -1, arb->opaque);
    }
    // Otherwise the last answer frees the record.
    if (taken == 0 || answered) {
      delete arb;
    }
    ktFreePKobj(root_ca);
    ktFreePKobj(issuer);
    ktFreePKobj(cert);
    if (taken > 0) {
      return 3;
    }
  }
  if (cert->Issuer() == nullptr) {
    return 0;
  }
  ktGN *dp = new (std::nothrow) ktGN(cert->Issuer());
  return ktFetchCRL_do_fetch(dp, cert, issuer, cert_is_ca, root_ca, name, done, opaque, &copy, 0);
}

int ktFetchCRL_e(ktd_env *env, ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca,
                 ktCert *issuer, ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
                 void *opaque) noexcept {
  return ktFetchCRL_e_With_Reason(env, crl_out, valid_until, cert, cert_is_ca, issuer, root_ca,
                                  params, done, opaque, nullptr);
}

int ktFetchCRL(ktCRL **crl_out, time_t *valid_until, ktCert *cert, int cert_is_ca, ktCert *issuer,
               ktRootCA *root_ca, const ktValParams *params, ktCRLFetchDone done,
               void *opaque) noexcept {
  return ktFetchCRL_e(nullptr, crl_out, valid_until, cert, cert_is_ca, issuer, root_ca, params,
                      done, opaque);
}
