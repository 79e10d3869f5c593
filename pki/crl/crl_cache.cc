// The two CRL caches, their lookups and the CRL validity check.
#include "pki/crl/crl_cache.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asn1/runtime/asn_util.h"
#include "crypto/qvcrypto_mt.h"
#include "asn1/buf/qv_buf.h"
#include "pki/crl/crl_cache_internal.h"
#include "pki/crl/crl_db.h"
#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "pki/names/gn.h"
#include "platform/base/mt.h"
#include "platform/containers/cache.h"
#include "platform/containers/hash.h"

namespace {

constexpr int kRootCASlots = 256;
constexpr int kRootCALifetime = 86400;
constexpr int kReceivedSlots = 32;
constexpr int kReceivedLifetime = 300;
constexpr int kDefaultRuleLifetime = 86400;

// The key of both caches. Lookups use one on the stack that owns nothing;
// the copies a cache holds own their distribution point and texts.
struct CacheKey {
  ktGN *dp;
  char *dpText;
  int kind;
  char *name;  // the root CA's name, NULL in the received cache
};

char *DupText(const char *text) {
  return text != nullptr ? strdup(text) : nullptr;
}

char *DpText(const ktGN *dp) {
  qvString text;
  dp->Text(&text);
  return strdup(text.c_str() != nullptr ? text.c_str() : "");
}

unsigned int KeyHash(const void *word, void *) {
  const auto *key = static_cast<const CacheKey *>(word);
  unsigned int h = hash_str_hash(key->dpText);
  if (key->name != nullptr) {
    h ^= hash_str_hash(key->name);
  }
  // Rotates the hash left by the kind so that the same point under kinds 0, 1 and 2 lands in
  // different slots; for example kind 1 turns 0x80000001 into 0x00000003. A shift of 0 is kept
  // apart because h >> 32 is undefined for a 32-bit value.
  unsigned int shift = static_cast<unsigned int>(key->kind) & 31u;
  return shift == 0 ? h : (h << shift) | (h >> (32 - shift));
}

// Returns 0 for equal keys and non-zero otherwise; it gives no ordering. Names are compared only
// when both keys have one. The distribution point is compared through its text, not through the
// ktGN.
int KeyCmp(const void *stored, const void *word, void *) {
  const auto *a = static_cast<const CacheKey *>(stored);
  const auto *b = static_cast<const CacheKey *>(word);
  if (a->kind != b->kind) {
    return 1;
  }
  if (a->name != nullptr && b->name != nullptr && strcmp(a->name, b->name) != 0) {
    return 1;
  }
  return strcmp(a->dpText, b->dpText);
}

// Only for keys built by NewKey, which own every pointer; the lookup keys on the stack own nothing
// and must never reach here.
void KeyFree(void *word) {
  auto *key = static_cast<CacheKey *>(word);
  delete key->dp;
  free(key->dpText);
  free(key->name);
  delete key;
}

// Called when an entry leaves a cache; it drops the reference that PutInto took.
void CrlRelease(void *word) {
  ktFreePKobj(static_cast<ktCRL *>(word));
}

// NewKey copies (|dp|, |kind|, |name|); NULL when memory runs out.
CacheKey *NewKey(const ktGN *dp, int kind, const char *name) {
  // The pointers start as NULL so that KeyFree can release a key that is only partly built.
  auto *key = new (std::nothrow) CacheKey{nullptr, nullptr, kind, nullptr};
  if (key == nullptr) {
    return nullptr;
  }
  key->dp = new (std::nothrow) ktGN(*dp);
  key->dpText = DpText(dp);
  key->name = DupText(name);
  // A NULL |name| rightly leaves key->name NULL, so only a failed copy of a name that was given
  // counts as a failure.
  if (key->dp == nullptr || key->dpText == nullptr || (name != nullptr && key->name == nullptr)) {
    KeyFree(key);
    return nullptr;
  }
  return key;
}

// The cache is made on the first put. Lookups read state->rootca directly, so before any put they
// see NULL, which counts as a miss. A failed allocation also gives NULL, and PutInto then stores
// nothing.
Cache *RootCACache(zaric::CrlCacheState *state) {
  if (state->rootca == nullptr) {
    state->rootca = new (std::nothrow)
        Cache(kRootCASlots, KeyHash, KeyCmp, KeyFree, CrlRelease, kRootCALifetime);
  }
  return state->rootca;
}

Cache *ReceivedCache(zaric::CrlCacheState *state) {
  if (state->received == nullptr) {
    state->received = new (std::nothrow)
        Cache(kReceivedSlots, KeyHash, KeyCmp, KeyFree, CrlRelease, kReceivedLifetime);
  }
  return state->received;
}

// PutInto stores |crl| with a reference of the cache's own; true when stored.
// An entry that already holds this very CRL keeps the reference it has: the
// cache does not release a value put again, so a second one would leak.
bool PutInto(Cache *cache, ktCRL *crl, const ktGN *dp, const char *name, int lifetime) {
  if (cache == nullptr) {
    return false;
  }
  // The key's kind is the CRL's own issuing-distribution-point kind, so an ARL is stored under
  // kind 1 and is found only by lookups for CA certificates, or by kind 0 if the CRL has no
  // restriction.
  CacheKey *key = NewKey(dp, crl->IDPKind(), name);
  if (key == nullptr) {
    return false;
  }
  bool held = cache->get(key, nullptr) == crl;
  if (!held) {
    ktPKobj_Ref(crl);
  }
  // On a failed put the key is still ours to free, and the reference taken just above is given
  // back.
  if (cache->put(key, crl, lifetime) == 0) {
    KeyFree(key);
    if (!held) {
      ktFreePKobj(crl);
    }
    return false;
  }
  return true;
}

void FreeState(void *word) {
  auto *state = static_cast<zaric::CrlCacheState *>(word);
  // Pending prefetches are cleared before the caches are deleted. The pointers are then reset so
  // the block holds nothing that points to freed memory.
  zaric::crl_prefetch_clear(state);
  delete state->rootca;
  delete state->received;
  state->rootca = nullptr;
  state->received = nullptr;
}

// The thread-local key for the per-thread blocks in a multithreaded process. g_process_state
// serves every other case.
MtTlsKey *g_state_key = nullptr;
zaric::CrlCacheState g_process_state;

void LogTime(const char *label, time_t t) {
  char when[64];
  ktCtime_no_nl(t, when);
  CRLCACHE_TOPIC("%s%s Local Time", label, when);
}

// Where a hit of CacheGet came from.
enum class Source { kNone, kRootCA, kReceived, kDatabase };

// GetFromCache looks (|dp|, |cert_is_ca|, |name|) up in |cache|: the key of
// the certificate's kind first, then the key of kind 0. An entry that is not
// valid now is dropped and sets the reason.
ktCRL *GetFromCache(Cache *cache, const ktGN *dp, const char *name, int cert_is_ca, int *remaining,
                    const ktValParams *params, int touch, int *reason) {
  *reason = kValCRLNotRetrieved;
  if (cache == nullptr) {
    return nullptr;
  }
  // DpText gives NULL only when the copy fails; that counts as a plain miss.
  char *text = DpText(dp);
  if (text == nullptr) {
    return nullptr;
  }
  // The kind that matches the certificate is tried first, then kind 0. For example, a CA
  // certificate tries (dp, 1) and then (dp, 0), while an end-entity certificate tries (dp, 2) and
  // then (dp, 0).
  const int kinds[2] = {cert_is_ca != 0 ? ktCRL_OnlyCA : ktCRL_OnlyUsers, ktCRL_AllCerts};
  ktCRL *found = nullptr;
  for (int kind : kinds) {
    CacheKey key{const_cast<ktGN *>(dp), text, kind, const_cast<char *>(name)};
    int left = 0;
    auto *crl = static_cast<ktCRL *>(cache->get(&key, &left));
    if (crl == nullptr) {
      continue;
    }
    // ktCRL_CRLisValid returns 0 for valid, 1 for out of date and -1 for not yet valid.
    int valid = ktCRL_CRLisValid(crl, params);
    if (valid == 0) {
      if (touch != 0) {
        crl->Touch();
      }
      *remaining = left;
      found = crl;
      break;
    }
    // A stale entry is removed, and its reference released, so it is not found again. The lookup
    // then goes on to kind 0, and the reason left is the one from the last kind that failed.
    cache->remove(&key);
    CRLCACHE_TOPIC("ktCRLCache_GetFromCache: crl not valid");
    *reason = valid == 1 ? kValCRLExpired : kValCRLNotYetValid;
  }
  free(text);
  return found;
}

// CombineReasons: -985 wins over -984, which wins over -986.
int CombineReasons(int a, int b) {
  if (a == kValCRLNotYetValid || b == kValCRLNotYetValid) {
    return kValCRLNotYetValid;
  }
  if (a == kValCRLExpired || b == kValCRLExpired) {
    return kValCRLExpired;
  }
  return kValCRLNotRetrieved;
}

// CacheGet is ktCRLCache_Get that also tells where its hit came from.
ktCRL *CacheGet(const ktGN *dp, const char *name, int cert_is_ca, Source *source, int *remaining,
                const ktValParams *params, int touch, int *reason) {
  static const char kWho[] = "ktCRLCache_Get";
  *source = Source::kNone;
  *reason = kValCRLNotRetrieved;
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  if (dp == nullptr || state == nullptr) {
    return nullptr;
  }
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  int root_left = 0;
  int root_reason = kValCRLNotRetrieved;
  // The root-CA cache is keyed by name, so it is searched only when a name is given.
  ktCRL *root = name != nullptr ? GetFromCache(state->rootca, dp, name, cert_is_ca, &root_left,
                                               params, touch, &root_reason)
                                : nullptr;
  int recv_left = 0;
  int recv_reason = kValCRLNotRetrieved;
  ktCRL *recv = GetFromCache(state->received, dp, nullptr, cert_is_ca, &recv_left, params, touch,
                             &recv_reason);
  // When both caches hit, the received CRL wins only if its thisUpdate is strictly later. For
  // example, root 100 against received 200 returns the received one, while equal times return the
  // root-CA one.
  if (root != nullptr && (recv == nullptr || recv->ThisUpdate() <= root->ThisUpdate())) {
    *source = Source::kRootCA;
    *remaining = root_left;
    *reason = kValOk;
    return root;
  }
  if (recv != nullptr) {
    *source = Source::kReceived;
    *remaining = recv_left;
    *reason = kValOk;
    return recv;
  }
  *reason = CombineReasons(root_reason, recv_reason);
  qvString text;
  dp->Text(&text);
  const char *dp_text = text.c_str() != nullptr ? text.c_str() : "";
  CRLCACHE_TOPIC("%s: dp (%s) was not found in memory cache. Will Try to fetch from the FDB.", kWho,
                 dp_text);
  // cache_now returns -1 when it cannot read the clock; the database lookup is then skipped.
  time_t now = zaric::cache_now();
  if (now == static_cast<time_t>(-1)) {
    CRLCACHE_TOPIC("%s: time", kWho);
    return nullptr;
  }
  time_t expiry = 0;
  // |expiry| is the absolute time the stored record may still be used, and |stored| is our own
  // reference.
  ktCRL *stored = CrlDB::Process()->Get(dp, name, now, &expiry);
  if (stored == nullptr) {
    return nullptr;
  }
  int valid = ktCRL_CRLisValid(stored, params);
  if (valid != 0) {
    CRLCACHE_TOPIC("%s: dp (%s) was found in memory cache, but is not valid. Will try to fetch it.",
                   kWho, dp_text);
    // Not yet valid takes precedence here, just as in CombineReasons.
    if (valid == -1) {
      *reason = kValCRLNotYetValid;
    } else if (*reason != kValCRLNotYetValid) {
      *reason = kValCRLExpired;
    }
    ktFreePKobj(stored);
    return nullptr;
  }
  // The record's time left becomes the lifetime of its received-cache entry, clamped to int. For
  // example, an expiry of now+600 gives 600.
  long long left = static_cast<long long>(expiry) - static_cast<long long>(now);
  int lifetime = left > INT_MAX ? INT_MAX : static_cast<int>(left);
  ktCRL *held = nullptr;
  if (PutInto(ReceivedCache(state), stored, dp, nullptr, lifetime)) {
    held = stored;
    *source = Source::kDatabase;
    *remaining = lifetime;
    *reason = kValOk;
    CRLCACHE_TOPIC("%s: Found the CRL in the FDB", kWho);
  } else {
    *reason = kValCRLNotRetrieved;
  }
  // The received cache holds it from here on.
  ktFreePKobj(stored);
  // NULL when the put failed. Otherwise this is the pointer the received cache now keeps alive.
  return held;
}

}  // namespace

namespace zaric {

CrlCacheState *crl_cache_state() noexcept {
  // Outside multithreaded mode there is one process-wide block.
  if (!qvcrypto_mt_active()) {
    return &g_process_state;
  }
  auto *state =
      static_cast<CrlCacheState *>(MtTlsGetData(&g_state_key, sizeof(CrlCacheState), nullptr));
  // The flag makes sure each thread registers its cleanup once, however often it calls this.
  if (state != nullptr && state->cleanupRegistered == 0) {
    state->cleanupRegistered = 1;
    // Registered after the block exists: the exit list runs last added
    // first, so the caches go before the block that points to them.
    qvcrypto_register_thread_cleanup(FreeState, state);
  }
  return state;
}

// The rule is resolved in order: a value of 0 or more is used as it stands, -2 gives a day, and
// any other negative value except -1 gives 0. For -1, nextUpdate = now+3600 with an end grace of
// 600 gives 4200, and a time already passed gives 0. |params| must not be NULL on that path.
int crl_cache_lifetime(const ktCRL *crl, const ktValParams *params, int lifetime_rule) noexcept {
  if (lifetime_rule >= 0) {
    return lifetime_rule;
  }
  if (lifetime_rule == kKtCrlCacheDefault) {
    return kDefaultRuleLifetime;
  }
  if (lifetime_rule != kKtCrlCacheUntilNextUpdate) {
    return 0;
  }
  time_t next = crl->NextUpdate();
  if (params->CheckNextUpdate() == 0 || next < 0) {
    return kDefaultRuleLifetime;
  }
  long long left = static_cast<long long>(next) + params->CRLEndGrace() -
                   static_cast<long long>(zaric::cache_now());
  if (left <= 0) {
    return 0;
  }
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Converts seconds to milliseconds and clamps to int. For example, 3 gives 3000, anything above
// 2147483 gives INT_MAX, and 0 or less gives 0.
int crl_seconds_to_ms(long long seconds) noexcept {
  if (seconds <= 0) {
    return 0;
  }
  if (seconds > INT_MAX / 1000) {
    return INT_MAX;
  }
  return static_cast<int>(seconds * 1000);
}

}  // namespace zaric

int ktCRL_CRLisValid(const ktCRL *crl, const ktValParams *params) noexcept {
  // A NULL CRL counts as out of date.
  if (crl == nullptr) {
    return 1;
  }
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  time_t now = zaric::cache_now();
  int start_grace = params->CRLStartGrace();
  int end_grace = params->CRLEndGrace();
  time_t this_update = crl->ThisUpdate();
  time_t next_update = crl->NextUpdate();
  // The times are formatted only when the topic is enabled at level 4 or above.
  if (herror_topic_max_level.level >= 4 && herror_topic_enabled("CRLCache", 1) != 0) {
    CRLCACHE_TOPIC("ktCRL_CRLisValid:");
    LogTime("thisUpdate: ", this_update);
    LogTime("nextUpdate: ", next_update);
    LogTime("now:        ", now);
    CRLCACHE_TOPIC("crl start grace period=%d   crl end grace period=%d", start_grace, end_grace);
  }
  // Compared in 64 bits: a grace added to a far nextUpdate must not wrap.
  if (params->CheckNextUpdate() != 0) {
    CRLCACHE_TOPIC("ktCRL_CRLisValid: checking nextUpdate");
    // An absent nextUpdate (-1) is never checked. With nextUpdate 1000 and an end grace of 60,
    // now=1050 is still valid through the grace, while now=1061 gives 1.
    if (next_update > 0) {
      long long end = static_cast<long long>(next_update) + end_grace;
      if (static_cast<long long>(now) > end) {
        CRLCACHE_TOPIC("ktCRL_CRLisValid: CRL is obsolete");
        return 1;
      }
      if (now > next_update) {
        CRLCACHE_TOPIC("ktCRL_CRLisValid: CRL valid due to grace end period");
      }
    }
  } else {
    CRLCACHE_TOPIC("ktCRL_CRLisValid: NOT checking nextUpdate");
  }
  if (params->CheckThisUpdate() != 0) {
    CRLCACHE_TOPIC("ktCRL_CRLisValid: checking thisUpdate");
    // An absent thisUpdate (-1) is never later than now, so it passes. With thisUpdate 1000 and a
    // start grace of 30, now=975 is valid through the grace, while now=960 gives -1.
    if (now < this_update) {
      long long start = static_cast<long long>(this_update) - start_grace;
      if (static_cast<long long>(now) < start) {
        CRLCACHE_TOPIC("ktCRL_CRLisValid: CRL is not yet valid");
        return -1;
      }
      CRLCACHE_TOPIC("ktCRL_CRLisValid: CRL valid due to grace start period");
    }
  } else {
    CRLCACHE_TOPIC("ktCRL_CRLisValid: NOT checking thisUpdate");
  }
  return 0;
}

int ktCRLCache_Put(ktCRL *crl, const ktGN *dp, const char *rootca_name, const ktValParams *params,
                   int lifetime_rule) noexcept {
  static const char kWho[] = "ktCRLCache_Put";
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  if (crl == nullptr || dp == nullptr || params == nullptr || state == nullptr) {
    return 0;
  }
  int lifetime = zaric::crl_cache_lifetime(crl, params, lifetime_rule);
  // A rule that yields no positive lifetime stores nothing in either cache or in the database.
  if (lifetime <= 0) {
    return 0;
  }
  if (rootca_name == nullptr) {
    return PutInto(ReceivedCache(state), crl, dp, nullptr, lifetime) ? 1 : 0;
  }
  // The memory entry stays whatever the database does: with the database
  // off the CRL is still cached, and the result says only whether it also
  // reached the database.
  PutInto(RootCACache(state), crl, dp, rootca_name, lifetime);
  CRLCACHE_TOPIC("%s: Put CRL in the FDB file.", kWho);
  // The database keeps an absolute expiry, which CacheGet later turns back into a lifetime. Store
  // returns 0 on success.
  time_t expiry = zaric::cache_now() + lifetime;
  return CrlDB::Process()->Store(dp, rootca_name, crl, expiry) == 0 ? 1 : 0;
}

ktCRL *ktCRLCache_Get(const ktGN *dp, const char *rootca_name, int cert_is_ca, int *from_rootca,
                      int *remaining, const ktValParams *params, int touch, int *reason) noexcept {
  Source source = Source::kNone;
  int left = 0;
  int why = kValCRLNotRetrieved;
  // The out values are written only on a hit; the reason is written in every case.
  ktCRL *crl = CacheGet(dp, rootca_name, cert_is_ca, &source, &left, params, touch, &why);
  if (reason != nullptr) {
    *reason = why;
  }
  if (crl != nullptr) {
    if (from_rootca != nullptr) {
      *from_rootca = source == Source::kRootCA ? 1 : 0;
    }
    if (remaining != nullptr) {
      *remaining = left;
    }
  }
  return crl;
}

void ktCRLCache_Push(ktCRL *crl, const ktValParams *params, int lifetime_rule) noexcept {
  // A CRL that did not decode, or that has no issuer, has no key it could be stored under.
  if (crl == nullptr || crl->IsOK() == 0 || crl->Issuer() == nullptr) {
    return;
  }
  if (crl->CRL()->unhandledCritical != nullptr) {
    CRLCACHE_TOPIC("ktCRLCache_Push: crl contain unhandled extension");
    return;
  }
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  const ktGNs *names = crl->IDPNames();
  // The CRL is stored once per name, and each entry holds its own reference, so it can be found
  // through any of its names.
  if (names != nullptr && names->Count() > 0) {
    for (int i = 0; i < names->Count(); ++i) {
      ktCRLCache_Put(crl, names->Get(i), nullptr, params, lifetime_rule);
    }
    return;
  }
  // Without names, the CRL is keyed by a general name built from its issuer DN.
  ktGN issuer(crl->Issuer());
  ktCRLCache_Put(crl, &issuer, nullptr, params, lifetime_rule);
}

ktCRL *ktCRLCache_Get_from_dp(const ktCert *cert, const ktGN *dp, const ktCert *issuer,
                              const char *rootca_name, int cert_is_ca, int *from_rootca,
                              time_t *valid_until, int lifetime_rule, const ktValParams *params,
                              int *reason) noexcept {
  static const char kWho[] = "ktCRLCache_Get_from_dp";
  int why = kValCRLNotRetrieved;
  ktCRL *result = nullptr;
  int from = 0;
  time_t until = -1;
  ktValParams defaults;
  if (params == nullptr) {
    params = &defaults;
  }
  zaric::CrlCacheState *state = zaric::crl_cache_state();
  // Each round either ends or drops one received CRL that failed
  // verification, so a forged CRL cannot hide a verified one behind it.
  while (cert != nullptr && dp != nullptr && state != nullptr) {
    Source source = Source::kNone;
    int left = 0;
    // The lookup counts a use of the CRL it finds, through touch=1.
    ktCRL *crl = CacheGet(dp, rootca_name, cert_is_ca, &source, &left, params, 1, &why);
    if (crl == nullptr) {
      qvString text;
      dp->Text(&text);
      CRLCACHE_TOPIC("%s: dp (%s) was not found in cache (memory and file).", kWho,
                     text.c_str() != nullptr ? text.c_str() : "");
      break;
    }
    // Root-CA entries were verified when they went in, so only coverage is checked here. A root-CA
    // CRL that does not cover the certificate ends the search with -986.
    if (source == Source::kRootCA) {
      if (crl->DistPointMatches(cert, cert_is_ca) == 0) {
        why = kValCRLNotRetrieved;
        break;
      }
      result = crl;
      from = 1;
      until = zaric::cache_now() + left;
      break;
    }
    // Out of the received cache: it either moves to the root-CA cache
    // verified or goes for good.
    ktPKobj_Ref(crl);
    char *text = DpText(dp);
    if (text == nullptr) {
      // Without its key the CRL cannot leave the received cache, and one
      // that fails verification would be found again on every round.
      ktFreePKobj(crl);
      why = kValCRLNotRetrieved;
      break;
    }
    {
      // The entry is removed under the kind PutInto stored it under, the CRL's own kind. A
      // database hit is removed too, since CacheGet put it into the received cache.
      CacheKey key{const_cast<ktGN *>(dp), text, crl->IDPKind(), nullptr};
      state->received->remove(&key);
      free(text);
    }
    if (ktCRL_good_for_cert(crl, cert, issuer, cert_is_ca) == 0) {
      ktFreePKobj(crl);
      why = kValCRLNotRetrieved;
      // A database record that fails is read back the same on every round.
      if (source == Source::kDatabase) {
        break;
      }
      continue;
    }
    int lifetime = zaric::crl_cache_lifetime(crl, params, lifetime_rule);
    // ktCRLCache_Put also writes to the database, so a CRL that verified here survives in both
    // places.
    if (rootca_name != nullptr && lifetime > 0) {
      ktCRLCache_Put(crl, dp, rootca_name, params, lifetime_rule);
    }
    // Returned only while a cache holds it: the caller gets no reference.
    CacheKey key{const_cast<ktGN *>(dp), DpText(dp), crl->IDPKind(),
                 const_cast<char *>(rootca_name)};
    // Our reference goes away next, so the CRL is returned only if the root-CA entry for this
    // exact key holds this same CRL.
    bool held = key.dpText != nullptr && rootca_name != nullptr && state->rootca != nullptr &&
                state->rootca->get(&key, nullptr) == crl;
    free(key.dpText);
    ktFreePKobj(crl);
    if (!held) {
      why = kValCRLNotRetrieved;
      break;
    }
    result = crl;
    from = 0;
    until = zaric::cache_now() + lifetime;
    why = kValOk;
    break;
  }
  if (reason != nullptr) {
    *reason = result != nullptr ? kValOk : why;
  }
  if (result != nullptr) {
    if (from_rootca != nullptr) {
      *from_rootca = from;
    }
    if (valid_until != nullptr) {
      *valid_until = until;
    }
  }
  return result;
}

int ktCRL_good_for_cert(const ktCRL *crl, const ktCert *cert, const ktCert *issuer,
                        int cert_is_ca) noexcept {
  // Each of the three must be given; otherwise the answer is 0.
  if (crl == nullptr || cert == nullptr || issuer == nullptr) {
    return 0;
  }
  if (crl->DistPointMatches(cert, cert_is_ca) == 0) {
    return 0;
  }
  // PubKey makes the key on first use and keeps it in the certificate.
  ktPubKey *key = const_cast<ktCert *>(issuer)->PubKey();
  // A missing key is treated as a failed verification (-1). Verify returns 0 when the signature
  // checks out.
  int rc = key != nullptr ? crl->Verify(key) : -1;
  if (rc != 0) {
    CRLCACHE_TOPIC("ktCRL_good_for_cert: signature verification failed: %d", rc);
    return 0;
  }
  return 1;
}

int Is_ICAdpContainsCRL0(const ktGNs *dps) noexcept {
  static const char kWho[] = "Is_ICAdpContainsCRL0";
  int count = dps != nullptr ? dps->Count() : 0;
  // Points that are neither DN nor URI are skipped. The first DN or URI point decides the answer,
  // and one whose CRL number cannot be read gives 0. For example, a URI with number 0 gives 1, and
  // one with number 3 gives 0.
  for (int i = 0; i < count; ++i) {
    const ktGN *dp = dps->Get(i);
    qvString text;
    dp->Text(&text);
    const char *t = text.c_str() != nullptr ? text.c_str() : "";
    int number = -1;
    if (dp->Type() == ktGN_DN) {
      if (ktca_DN_to_crl_number(t, &number) != 0) {
        HERROR_DEBUG(0, "%s: Bad DN, cannot find crl number in the DN. DN: %s", kWho, t);
        return 0;
      }
    } else if (dp->Type() == ktGN_URI) {
      if (ktca_URI_to_crl_number(t, &number) != 0) {
        HERROR_DEBUG(0, "%s: Bad URI, cannot find crl number in URI. URI: %s", kWho, t);
        return 0;
      }
    } else {
      HERROR_DEBUG(0, "%s: dp's type is not DN nor URI. Cannot find crl number.will try next dp.",
                   kWho);
      continue;
    }
    if (number == 0) {
      HERROR_DEBUG(0, "%s: DN points to the general (vix) CRL. DN: %s", kWho, t);
      return 1;
    }
    HERROR_DEBUG(0, "%s: DN points to CRL number %d. DN: %s", kWho, number, t);
    return 0;
  }
  HERROR_DEBUG(0, "%s: could not find crl number in dps.", kWho);
  return 0;
}
