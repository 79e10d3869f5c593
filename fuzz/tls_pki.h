// The key holder of the TLS fuzz targets, made from the fixed PKI of
// fuzz/pki_fixtures.h: the fuzz root CA as its one root CA, and the OCSP
// responder's certificate (issued by the intermediate) with its RSA key as
// its one certified key, chain responder, intermediate, root.
#ifndef ZARIC_FUZZ_TLS_PKI_H
#define ZARIC_FUZZ_TLS_PKI_H

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/pki_fixtures.h"
#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/rsa_key.h"

namespace zaric_fuzz {

// TlsKeyHolder builds the key holder once; it lives for the whole run.
inline ktKeyHolder *TlsKeyHolder() {
  static ktKeyHolder *const holder = [] {
    zaric::asn1_modules_init();
    ktKeyHolder *kh = ktKeyHolder_NewSW();
    Check(kh != nullptr, "no key holder");
    ktCert *root = ktCert_FromDER(kRootDer, sizeof kRootDer);
    ktCert *inter = ktCert_FromDER(kInterDer, sizeof kInterDer);
    ktCert *leaf = ktCert_FromDER(kResponderDer, sizeof kResponderDer);
    Check(root != nullptr && inter != nullptr && leaf != nullptr, "the fixtures do not decode");
    auto *ca = new ktRootCA("fuzz root", root, kKtCrlFetchAll, kKtRootCAKindSystem,
                            kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault);
    Check(ca->RootCA() != nullptr && kh->AddRootCA(ca) == 0, "the root CA does not build");
    // The RSAPrivateKey DER of the responder.
    ktPubKey *key = ktPubKey_NewRSA(2, kResponderKeyDer, static_cast<int>(sizeof kResponderKeyDer));
    Check(key != nullptr, "the responder key does not load");
    ktCerts chain;
    chain.Append(leaf);
    chain.Append(inter);
    AddRef(root);
    chain.Append(root);
    auto *certified = new ktCertifiedKey("fuzz server", &chain, ca, key, kKtPKNamedObjType,
                                         nullptr, 0);
    Check(certified->CertifiedKey() != nullptr && kh->AddCertifiedKey(certified) == 0,
          "the certified key does not build");
    ktFreePKobj(certified);
    ktFreePKobj(key);
    ktFreePKobj(ca);
    ktFreePKobj(root);
    return kh;
  }();
  return holder;
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_TLS_PKI_H
