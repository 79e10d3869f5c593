// Fuzz target: a CRL through the CRL object and the CRL cache. The input is
// the DER of a CRL, judged against the fixed PKI of fuzz/pki_fixtures.h at
// its fixed moment:
//  - the CRL is built and printed at level 3 (every revoked serial), and
//    asked whether it revokes and covers the fixture leaf;
//  - it is pushed into the received cache as a peer's CRL would be;
//  - the cache is asked for the CRL of the leaf (issued by the
//    intermediate) and of the intermediate (issued by the root), under each
//    distribution point the certificate names and under its issuer's DN.
// What the cache hands out must cover the certificate, be valid now and
// carry the issuer's signature: a pushed CRL reaches validation only
// through that verification.
//
// Each input asks under a root CA name of its own, so that what an earlier
// input left in the root-CA cache does not answer in its place. The caches
// themselves stay between inputs, as they do in a process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/pki_fixtures.h"
#include "pki/certs/cert.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "pki/certs/key_holder.h"
#include "pki/names/gn.h"
#include "pki/crl/val_params.h"
#include "platform/containers/cache.h"
#include "platform/containers/kt_stream.h"

namespace {

using zaric_fuzz::Check;

// Larger inputs only slow the run down.
constexpr size_t kMaxInput = 64 * 1024;

time_t FixedNow() {
  return zaric_fuzz::kFixedNow;
}

struct Fixtures {
  ktCert *root;
  ktCert *inter;
  ktCert *leaf;
  ktValParams params;
};

// Pki builds the fixed certificates once; they live for the whole run.
const Fixtures &Pki() {
  static const Fixtures *fx = [] {
    // The CRL database would write every verified CRL to disk: keep the
    // run in memory whatever the caller's environment says.
    unsetenv("ZARIC_CRLDB_NAME");
    zaric::cache_set_clock(FixedNow);
    auto *f = new Fixtures{
        ktCert_FromDER(zaric_fuzz::kRootDer, sizeof zaric_fuzz::kRootDer),
        ktCert_FromDER(zaric_fuzz::kInterDer, sizeof zaric_fuzz::kInterDer),
        ktCert_FromDER(zaric_fuzz::kLeafDer, sizeof zaric_fuzz::kLeafDer),
        ktValParams(),
    };
    Check(f->root != nullptr && f->inter != nullptr && f->leaf != nullptr,
          "the fixture certificates do not build");
    return f;
  }();
  return *fx;
}

// Lookup asks the cache for |cert|'s CRL under |dp| and checks what comes
// back.
void Lookup(const Fixtures &fx, const ktCert *cert, const ktCert *issuer, int cert_is_ca,
            const ktGN *dp, const char *rootca_name) {
  int from_rootca = -1;
  time_t valid_until = 0;
  int reason = 0;
  ktCRL *got = ktCRLCache_Get_from_dp(cert, dp, issuer, rootca_name, cert_is_ca, &from_rootca,
                                      &valid_until, kKtCrlCacheDefault, &fx.params, &reason);
  if (got == nullptr) {
    Check(reason == kValCRLNotRetrieved || reason == kValCRLNotYetValid || reason == kValCRLExpired,
          "a miss with a reason outside -986..-984");
    return;
  }
  Check(got->DistPointMatches(cert, cert_is_ca) == 1, "a CRL that does not cover the certificate");
  Check(ktCRL_CRLisValid(got, &fx.params) == 0, "a CRL that is not valid now");
  Check(ktCRL_good_for_cert(got, cert, issuer, cert_is_ca) == 1, "a CRL the issuer did not sign");
  (void)got->IsRevoked(cert);
}

// LookupAll asks under every distribution point of |cert| and under its
// issuer's DN, as a fetch does.
void LookupAll(const Fixtures &fx, const ktCert *cert, const ktCert *issuer, int cert_is_ca,
               const char *rootca_name) {
  const ktGNs *dps = cert->CRLDistributionPoints();
  for (int i = 0; dps != nullptr && i < dps->Count(); i++) {
    Lookup(fx, cert, issuer, cert_is_ca, dps->Get(i), rootca_name);
  }
  const ktGN by_issuer(cert->Issuer());
  Lookup(fx, cert, issuer, cert_is_ca, &by_issuer, rootca_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric::asn1_modules_init();
  zaric_fuzz::Quiet();
  const Fixtures &fx = Pki();
  if (size > kMaxInput) {
    return 0;
  }

  auto *crl = new ktCRL(data, static_cast<int>(size));
  KtStream text;
  crl->PrintToStream(&text, 3, 1);
  const int revoked = crl->IsRevoked(fx.leaf);
  Check(revoked == 0 || revoked == 1, "IsRevoked outside 0 and 1");
  const int covers = crl->DistPointMatches(fx.leaf, 0);
  Check(covers == 0 || covers == 1, "DistPointMatches outside 0 and 1");
  (void)crl->DistPointMatches(fx.inter, 1);
  (void)ktCRL_CRLisValid(crl, &fx.params);
  // Pushed whatever it is: a peer's CRL reaches the cache undecoded too.
  ktCRLCache_Push(crl, &fx.params, kKtCrlCacheDefault);
  // The cache keeps its own references: dropping ours here lets ASan see a
  // cache entry that outlived its CRL.
  ktFreePKobj(crl);

  static unsigned long input_count = 0;
  char rootca_name[48];
  std::snprintf(rootca_name, sizeof rootca_name, "fuzz root %lu", ++input_count);
  LookupAll(fx, fx.leaf, fx.inter, 0, rootca_name);
  LookupAll(fx, fx.inter, fx.root, 1, rootca_name);
  return 0;
}
