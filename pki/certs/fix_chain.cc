// Chain fixing: trimming or completing a peer's chain so that it ends with
// the certificate of one of the key holder's root CAs, and the optional
// chain-completion callback behind ktCert_FixChainWithHook.
#include <memory>

#include "asn1/pkix1/pkix1.h"
#include "pki/certs/certs_sort.h"
#include "pki/certs/key_holder.h"
#include "platform/base/herror.h"

namespace {

constexpr const char *kFn = "ktCert_FixChain";

// The installed chain-completion callback; none unless a caller sets one.
ktCert_FixChainHook g_hook = nullptr;
void *g_hook_user = nullptr;

// AppendRef appends |cert| to |chain| with a new reference of its own.
void AppendRef(ktCerts *chain, ktCert *cert) {
  if (cert != nullptr) {
    AddRef(cert);
    chain->Append(cert);
  }
}

// DirectHit is step 4: the top certificate is a held root CA's, or was
// issued by one. A subject hit replaces the top with the root CA's own
// certificate only above the leaf, or when the top is that very
// certificate. A one-certificate chain whose leaf merely carries a trusted
// CA's subject keeps its leaf: replacing it would leave a chain of the root
// CA's certificate alone, whose own signature validation never checks, and
// so accept a self-made certificate as the trusted CA.
ktRootCA *DirectHit(ktCerts *chain, int top, ktKeyHolder *kh) {
  ktCert *top_cert = chain->Get(top);
  ktRootCA *ca = kh->FindRootCAByDN(top_cert->Subject());
  if (ca != nullptr) {
    ktCert *ca_cert = ca->GetCert();
    if (top > 0 || (ca_cert != nullptr && top_cert->Equal(ca_cert) != 0)) {
      chain->Remove(top);
    } else {
      ca = nullptr;
    }
  }
  if (ca == nullptr) {
    ca = kh->FindRootCAByDN(top_cert->Issuer());
  }
  if (ca == nullptr) {
    return nullptr;
  }
  AppendRef(chain, ca->GetCert());
  HERROR_DEBUG(0, "%s: Found the root CA in my token", kFn);
  return ca;
}

// LongChain is step 5: a held root CA's exact certificate lies below the
// top (never at the leaf); everything above it is cut off.
ktRootCA *LongChain(ktCerts *chain, int top, ktKeyHolder *kh) {
  for (int i = top - 1; i >= 1; --i) {
    ktCert *cert = chain->Get(i);
    if (cert == nullptr) {
      continue;
    }
    ktRootCA *ca = kh->FindRootCAByDN(cert->Subject());
    if (ca == nullptr || ca->GetCert() == nullptr || ca->GetCert()->Equal(cert) == 0) {
      continue;
    }
    for (int j = top; j > i; --j) {
      chain->Remove(j);
    }
    HERROR_DEBUG(0, "%s: Got a long chain. Found the root CA down the chain", kFn);
    return ca;
  }
  return nullptr;
}

// ShortChain is step 6: the top's issuer is a CA certificate of one of the
// key holder's own chains; the rest of that chain, and its root CA's
// certificate when the chain does not already end with it, are appended.
ktRootCA *ShortChain(ktCerts *chain, int top, ktKeyHolder *kh) {
  const ktDN *issuer = chain->Get(top)->Issuer();
  const ktASN_RDNSequence *rdns = issuer != nullptr ? issuer->RDNs() : nullptr;
  if (rdns == nullptr || rdns->count <= 0) {
    HERROR_DEBUG(0, "%s: top cert doesn't have DN", kFn);
    return nullptr;
  }
  ktCertifiedKey *key = kh->FindCertifiedKeyByChainSubject(issuer);
  if (key == nullptr) {
    HERROR_DEBUG(0, "%s: Can't find the chains' root CA in my token", kFn);
    return nullptr;
  }
  const ktCerts *own = key->Chain();
  int own_top = own->Top();
  int from = -1;
  for (int i = 1; i <= own_top; ++i) {
    const ktCert *cert = own->Get(i);
    if (cert != nullptr && cert->Subject() != nullptr && *cert->Subject() == *issuer) {
      from = i;
      break;
    }
  }
  if (from < 0) {
    HERROR_DEBUG(0, "%s: Failed to fix chain", kFn);
    return nullptr;
  }
  for (int i = from; i <= own_top; ++i) {
    AppendRef(chain, own->Get(i));
  }
  HERROR_DEBUG(0, "%s: adding root ca to chain", kFn);
  ktRootCA *ca = key->RootCA();
  ktCert *ca_cert = ca != nullptr ? ca->GetCert() : nullptr;
  if (ca_cert != nullptr) {
    ktCert *new_top = chain->Get(chain->Top());
    if (new_top == nullptr || new_top->Equal(ca_cert) == 0) {
      AppendRef(chain, ca_cert);
    }
  }
  HERROR_DEBUG(0, "%s: Got short chain. Extended it to my root CA", kFn);
  chain->Herror(nullptr, 3);
  return ca;
}

}  // namespace

ktRootCA *ktCert_FixChain(ktCerts *chain, ktKeyHolder *key_holder) noexcept {
  if (chain == nullptr) {
    HERROR_DEBUG(0, "%s: chain is NULL, returning", kFn);
    return nullptr;
  }
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "%s: key holder is NULL, returning", kFn);
    return nullptr;
  }
  chain->Herror(kFn, 3);
  key_holder->Dump();
  int top = chain->Top();
  if (top < 0) {
    HERROR_DEBUG(0, "%s: top < 0, returning", kFn);
    return nullptr;
  }
  ktRootCA *ca = DirectHit(chain, top, key_holder);
  if (ca == nullptr) {
    ca = LongChain(chain, top, key_holder);
  }
  if (ca == nullptr) {
    ca = ShortChain(chain, top, key_holder);
  }
  return ca;
}

void ktCert_SetFixChainHook(ktCert_FixChainHook hook, void *user) noexcept {
  g_hook = hook;
  g_hook_user = hook != nullptr ? user : nullptr;
}

ktRootCA *ktCert_FixChainWithHook(ktCerts *chain, ktKeyHolder *key_holder) noexcept {
  ktRootCA *ca = ktCert_FixChain(chain, key_holder);
  if (ca != nullptr || chain == nullptr || g_hook == nullptr) {
    return ca;
  }
  if (g_hook(g_hook_user, chain, key_holder) < 0) {
    return nullptr;
  }
  ktCerts sorted;
  if (ktCerts_Sort(chain, &sorted) != 0) {
    return nullptr;
  }
  chain->Clear();
  for (int i = 0; i <= sorted.Top(); ++i) {
    AppendRef(chain, sorted.Get(i));
  }
  return ktCert_FixChain(chain, key_holder);
}
