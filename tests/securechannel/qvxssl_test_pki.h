// A small PKI made in the test with OpenSSL for the TLS wrapper's tests:
// CAs and leaves with keys of their own, turned into the system's root
// CAs, certified keys and key holders. Keys are 1024-bit RSA.
#ifndef ZARIC_TESTS_SECURECHANNEL_QVXSSL_TEST_PKI_H
#define ZARIC_TESTS_SECURECHANNEL_QVXSSL_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/rsa_key.h"

namespace qvxssl_test {

struct PKFree {
  void operator()(ktPKobj *obj) const { ktFreePKobj(obj); }
};
template <typename T>
using Ref = std::unique_ptr<T, PKFree>;

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ref = std::unique_ptr<X509, X509Free>;

inline X509_NAME *Name(const std::string &cn) {
  X509_NAME *name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Zaric Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  return name;
}

// CertRecipe: what a certificate varies in the tests.
struct CertRecipe {
  std::string subject;
  std::string issuer;
  EVP_PKEY *subject_key;
  EVP_PKEY *signing_key;
  bool ca = false;
  long serial = 1;
  time_t not_before = time(nullptr) - 3600;
  time_t not_after = time(nullptr) + 30 * 86400;
};

inline X509Ref MakeX509(const CertRecipe &want) {
  X509Ref x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), want.serial);
  X509_NAME *subject = Name(want.subject);
  X509_NAME *issuer = Name(want.issuer);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), want.not_before);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), want.not_after);
  X509_set_pubkey(x.get(), want.subject_key);
  if (want.ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (const auto &[name, value] :
         {std::pair<const char *, const char *>{"basicConstraints", "critical,CA:TRUE"},
          {"keyUsage", "critical,keyCertSign,cRLSign"}}) {
      X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, &ctx, name, value);
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The system checks MD5 and SHA-1 RSA signatures only.
  X509_sign(x.get(), want.signing_key, EVP_sha1());
  return x;
}

inline std::vector<uint8_t> Der(X509 *x) {
  unsigned char *out = nullptr;
  int len = i2d_X509(x, &out);
  std::vector<uint8_t> der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

inline ktCert *KtCert(X509 *x) {
  std::vector<uint8_t> der = Der(x);
  return ktCert_FromDER(der.data(), static_cast<int>(der.size()));
}

// A CA: its key, its self-signed certificate and the root CA over it.
struct Ca {
  std::string cn;
  Pkey key;
  X509Ref cert;
  Ref<ktRootCA> root;
};

inline Ca MakeCa(const std::string &cn) {
  Ca ca;
  ca.cn = cn;
  ca.key.reset(EVP_RSA_gen(1024));
  ca.cert = MakeX509({cn, cn, ca.key.get(), ca.key.get(), true});
  Ref<ktCert> cert(KtCert(ca.cert.get()));
  ca.root.reset(new ktRootCA(cn.c_str(), cert.get(), kKtCrlFetchAll, kKtRootCAKindSystem,
                             kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault));
  return ca;
}

// A leaf of |ca|: its key, its certificate, and the certified key over
// them (chain: the leaf, then the CA certificate).
struct Leaf {
  Pkey key;
  X509Ref cert;
  Ref<ktCertifiedKey> certified;
};

inline Leaf MakeLeaf(const Ca &ca, const std::string &cn, long serial,
                     EVP_PKEY *signing_key = nullptr) {
  Leaf leaf;
  leaf.key.reset(EVP_RSA_gen(1024));
  leaf.cert = MakeX509({cn, ca.cn, leaf.key.get(),
                        signing_key != nullptr ? signing_key : ca.key.get(), false, serial});
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(leaf.key.get(), &der);  // RSAPrivateKey
  Ref<ktPubKey> priv(ktPubKey_NewRSA(2, der, len));
  OPENSSL_free(der);
  ktCerts chain;
  chain.Append(KtCert(leaf.cert.get()));
  chain.Append(KtCert(ca.cert.get()));
  leaf.certified.reset(new ktCertifiedKey(cn.c_str(), &chain, ca.root.get(), priv.get(),
                                          kKtPKNamedObjType, nullptr, 0));
  return leaf;
}

// KeyHolder: a new software key holder with |cas| and |keys|.
inline Ref<ktKeyHolder> KeyHolder(std::initializer_list<const Ca *> cas,
                                  std::initializer_list<const Leaf *> keys) {
  Ref<ktKeyHolder> kh(ktKeyHolder_NewSW());
  for (const Ca *ca : cas) {
    kh->AddRootCA(ca->root.get());
  }
  for (const Leaf *key : keys) {
    kh->AddCertifiedKey(key->certified.get());
  }
  return kh;
}

// Chain: a new chain of |certs| in order.
inline std::unique_ptr<ktCerts> Chain(std::initializer_list<X509 *> certs) {
  auto chain = std::make_unique<ktCerts>();
  for (X509 *x : certs) {
    chain->Append(KtCert(x));
  }
  return chain;
}

}  // namespace qvxssl_test

#endif  // ZARIC_TESTS_SECURECHANNEL_QVXSSL_TEST_PKI_H
