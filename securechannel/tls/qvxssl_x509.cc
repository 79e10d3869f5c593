// Conversions between the PKI objects and the TLS library's certificates
// and names, and the certificate check that replaces the library's own.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "pki/certs/certs.h"
#include "pki/certs/certs_sort.h"
#include "pki/certs/key_holder.h"
#include "pki/names/dn.h"
#include "pki/crl/val_params.h"
#include "pki/validation/validate.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/qvxssl_internal.h"

namespace {

using CertsOwner = zaric::UniqueWith<ktCerts, ktCerts_Free>;
using CertOwner = zaric::UniqueWith<ktCert, ktFreePKobj>;

// The own certificate is asked for on every connection, and decoding it
// (its public key through the library's decoders) costs more than a resumed
// handshake. The last one made is kept with its octets and handed out with
// a new reference; certificates are shared between connections as the
// library shares a context's own certificate.
struct LastCert {
  std::mutex mu;
  std::vector<uint8_t> der;
  X509 *x509 = nullptr;
};

LastCert *last_cert() {
  static std::once_flag once;
  static LastCert *last = nullptr;
  std::call_once(once, [] { last = new LastCert; });
  return last;
}

// What a 100-byte text buffer of the revocation check holds.
constexpr int kValTextSize = 100;

// add_unless_held appends |cert| (the caller's reference) to |set| unless
// an equal certificate is there already: the untrusted chain the TLS
// library hands over starts with the leaf it also names on its own.
void add_unless_held(ktCerts *set, ktCert *cert) {
  for (int i = 0; i <= set->Top(); ++i) {
    ktCert *held = set->Get(i);
    if (held != nullptr && held->Equal(cert)) {
      ktFreePKobj(cert);
      return;
    }
  }
  set->Append(cert);
}

// refuse records |result| as the connection's validation result and gives
// the store the matching X.509 error, which becomes the alert sent.
int refuse(X509_STORE_CTX *store, qvxSSL *conn, int result, int x509_error) {
  if (conn != nullptr) {
    conn->val_result = result;
  }
  X509_STORE_CTX_set_error(store, x509_error);
  return 0;
}

// starts_with_proved_cert: whether |chain| (sorted) starts with |store|'s
// certificate, the one the peer proved it holds the key of.
bool starts_with_proved_cert(X509_STORE_CTX *store, const ktCerts *chain) {
  CertOwner proved(ktSSLX5092ktCert(X509_STORE_CTX_get0_cert(store)));
  return proved != nullptr && qvxSSL_eq_ktcert(chain->Get(0), proved.get()) == 1;
}

// keep_validated gives the connection's session object |chain| (owned) and
// |anchor| (borrowed), so that the end of the handshake and later
// resumptions know the peer's chain and anchor. A client's stored session
// offered to the server keeps its own chain unless the peer is the one it
// was made with: the binding at the end of the handshake compares the
// stored peer with the new one.
void keep_validated(qvxSSL *conn, ktCerts *chain, ktRootCA *anchor) {
  CertsOwner owned(chain);
  qvxSSLsession *s = conn->session;
  if (s == nullptr) {
    return;
  }
  if (conn->client != 0 && s->fresh == 0 &&
      (s->chain == nullptr || qvxSSL_eq_ktcert(s->chain->Get(0), chain->Get(0)) != 1)) {
    return;
  }
  ktCerts_Free(s->chain);
  s->chain = owned.release();
  AddRef(anchor);
  ktFreePKobj(s->anchor);
  s->anchor = anchor;
}

}  // namespace

X509 *qvxSSL_ktCert2X509(const ktCert *cert) noexcept {
  if (cert == nullptr || cert->BufData() == nullptr || cert->BufLen() <= 0) {
    HERROR_DEBUG(0, "qvxSSL_ktCert2X509: cert or cert buf is NULL");
    return nullptr;
  }
  const unsigned char *p = cert->BufData();
  return d2i_X509(nullptr, &p, cert->BufLen());
}

X509 *qvxSSL_ktCertifiedKey2X509(ktCertifiedKey *key) noexcept {
  ktCerts sorted;
  if (key == nullptr || ktCerts_Sort(key->Chain(), &sorted) != 0) {
    HERROR_DEBUG(0, "qvxSSL_ktCertifiedKey2X509: failed to sort chain");
    return nullptr;
  }
  ktCert *leaf = sorted.Get(0);
  if (leaf == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktCertifiedKey2X509: chain is empty");
    return nullptr;
  }
  if (leaf->BufData() == nullptr || leaf->BufLen() <= 0) {
    return qvxSSL_ktCert2X509(leaf);
  }
  size_t len = static_cast<size_t>(leaf->BufLen());
  LastCert *last = last_cert();
  std::lock_guard<std::mutex> lock(last->mu);
  if (last->x509 != nullptr && last->der.size() == len &&
      memcmp(last->der.data(), leaf->BufData(), len) == 0 && X509_up_ref(last->x509) == 1) {
    return last->x509;
  }
  X509 *x509 = qvxSSL_ktCert2X509(leaf);
  if (x509 == nullptr) {
    return nullptr;
  }
  X509_free(last->x509);
  last->x509 = nullptr;
  try {
    last->der.assign(leaf->BufData(), leaf->BufData() + len);
  } catch (const std::bad_alloc &) {
    return x509;  // not kept
  }
  if (X509_up_ref(x509) == 1) {
    last->x509 = x509;
  }
  return x509;
}

ktCert *ktSSLX5092ktCert(X509 *x509) noexcept {
  if (x509 == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_X509toKtCert cert is NULL");
    return nullptr;
  }
  unsigned char *der = nullptr;
  int len = i2d_X509(x509, &der);
  if (len <= 0) {
    HERROR_DEBUG(0, "qvxSSL_X509toKtCert i2d_X509() failed");
    return nullptr;
  }
  ktCert *cert = ktCert_FromDER(der, len);
  OPENSSL_free(der);
  if (cert == nullptr) {
    HERROR_DEBUG(0, "ktSSLX5092ktCert: error decoding cert");
  }
  return cert;
}

X509_NAME *qvxSSL_ktDN2oztNAME(const ktDN *dn) noexcept {
  if (dn == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktDN2oztNAME: kt_dn is NULL");
    return nullptr;
  }
  const uint8_t *der = nullptr;
  int len = 0;
  if (dn->GetDER(&der, &len) != 0 || len <= 0) {
    HERROR_DEBUG(0, "qvxSSL_ktDN2oztNAME: failed to Encoded kt_dn_tmp");
    return nullptr;
  }
  const unsigned char *p = der;
  X509_NAME *name = d2i_X509_NAME(nullptr, &p, len);
  if (name == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktDN2oztNAME: d2i_X509_NAME failed");
  }
  return name;
}

ktDN *qvxSSL_oztNAME2ktDN(const X509_NAME *name) noexcept {
  if (name == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_oztNAME2ktDN ozt_dn is NULL");
    return nullptr;
  }
  unsigned char *der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  if (len <= 0) {
    HERROR_DEBUG(0, "qvxSSL_oztNAME2ktDN name_len <= 0");
    OPENSSL_free(der);
    return nullptr;
  }
  auto *dn = new (std::nothrow) ktDN(der, len);
  OPENSSL_free(der);
  // A name the DN code cannot read is no DN: callers match DNs and would
  // only ever compare an invalid one as unequal.
  const uint8_t *check = nullptr;
  int check_len = 0;
  if (dn != nullptr && dn->GetDER(&check, &check_len) != 0) {
    delete dn;
    dn = nullptr;
  }
  return dn;
}

ktDN **qvxSSL_oztNAMEs2ktDNs(const STACK_OF(X509_NAME) * names, int *count) noexcept {
  if (names == nullptr || count == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_oztNAMEs2ktDNs:  sk_dn_list is NULL");
    return nullptr;
  }
  int n = sk_X509_NAME_num(names);
  if (n <= 0) {
    HERROR_DEBUG(0, "qvxSSL_oztNAMEs2ktDNs: count <= 0");
    return nullptr;
  }
  auto **dns = static_cast<ktDN **>(calloc(static_cast<size_t>(n), sizeof(ktDN *)));
  if (dns == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    dns[i] = qvxSSL_oztNAME2ktDN(sk_X509_NAME_value(names, i));
  }
  *count = n;
  return dns;
}

void qvxSSL_ktDNsFree(ktDN **dns, int count) noexcept {
  if (dns == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktDNsFree: dn_list is NULL");
    return;
  }
  for (int i = 0; i < count; ++i) {
    delete dns[i];
  }
  free(dns);
}

ktCerts *qvxSSL_X509Chain2ktCerts(STACK_OF(X509) * chain) noexcept {
  CertsOwner certs(new (std::nothrow) ktCerts());
  if (certs == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    ktCert *cert = ktSSLX5092ktCert(sk_X509_value(chain, i));
    if (cert == nullptr) {
      HERROR_DEBUG(0, "qvxSSL_X509Chain2ktCerts failed to convert x509 to ktCert");
      return nullptr;
    }
    add_unless_held(certs.get(), cert);
  }
  return certs.release();
}

ktCerts *qvxSSL_X509STORECTXtoKtCerts(X509_STORE_CTX *ctx) noexcept {
  if (ctx == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_X509STORECTXtoKtCerts ctx is NULL");
    return nullptr;
  }
  ktCert *leaf = ktSSLX5092ktCert(X509_STORE_CTX_get0_cert(ctx));
  if (leaf == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_X509STORECTXtoKtCerts failed to convert cert");
    return nullptr;
  }
  CertsOwner set(qvxSSL_X509Chain2ktCerts(X509_STORE_CTX_get0_untrusted(ctx)));
  if (set == nullptr) {
    ktFreePKobj(leaf);
    HERROR_DEBUG(0, "qvxSSL_X509STORECTXtoKtCerts failed to convert cert's chain");
    return nullptr;
  }
  // The leaf goes first, but sorting may still pick another certificate
  // as the end of the path (one the leaf signed, say): the caller checks
  // that the sorted chain starts with the certificate whose key the peer
  // proved.
  CertsOwner all(new (std::nothrow) ktCerts());
  CertsOwner sorted(new (std::nothrow) ktCerts());
  if (all == nullptr || sorted == nullptr) {
    ktFreePKobj(leaf);
    return nullptr;
  }
  all->Append(leaf);
  for (int i = 0; i <= set->Top(); ++i) {
    ktCert *cert = set->Get(i);
    if (cert != nullptr) {
      AddRef(cert);
      add_unless_held(all.get(), cert);
    }
  }
  if (ktCerts_Sort(all.get(), sorted.get()) != 0) {
    HERROR_DEBUG(0, "qvxSSL_X509STORECTXtoKtCerts failed to convert cert's chain");
    return nullptr;
  }
  return sorted.release();
}

int qvxSSL_val_error_to_x509(int result) noexcept {
  switch (result) {
    case kValNotYetValid:
      return X509_V_ERR_CERT_NOT_YET_VALID;  // 9
    case kValExpired:
      return X509_V_ERR_CERT_HAS_EXPIRED;  // 10
    case kValIssuerNotCA:
    case kValChainInconsistent:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;  // 2
    case kValRevoked:
      return X509_V_ERR_CERT_REVOKED;  // 23
    case kValNoValidCRL:
    case kValCRLNotRetrieved:
      return X509_V_ERR_UNABLE_TO_GET_CRL;  // 3
    case kValCRLNotYetValid:
      return X509_V_ERR_CRL_NOT_YET_VALID;  // 11
    case kValCRLExpired:
      return X509_V_ERR_CRL_HAS_EXPIRED;  // 12
    default:
      return X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE;  // 4
  }
}

namespace {

// verify: the body of qvxSSL_VerifyCallback.
int verify(X509_STORE_CTX *store) {
  CertsOwner chain(qvxSSL_X509STORECTXtoKtCerts(store));
  if (chain == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCallback: can't convert X509_STORE_CTX to ktCerts");
    return 0;
  }
  auto *ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  qvxSSL *conn = ssl != nullptr ? qvxSSL_from_ssl(ssl) : nullptr;
  auto *params = ssl != nullptr
                     ? static_cast<qvxSSLparams *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                     : nullptr;
  // Without the connection object there is nowhere to keep the peer's chain
  // and result, so such a peer is refused like one without parameters.
  if (conn == nullptr || params == nullptr || params->key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCallback: no params or params->key_holder");
    return 0;
  }
  // The chain validated must end in the certificate the handshake proved
  // the peer holds the key of; anything else names someone else.
  if (!starts_with_proved_cert(store, chain.get())) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCallback: chain does not start with the peer's cert");
    return refuse(store, conn, kValChainInconsistent,
                  qvxSSL_val_error_to_x509(kValChainInconsistent));
  }
  ktRootCA *anchor = ktCert_FixChainWithHook(chain.get(), params->key_holder);
  if (anchor == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCallback: failed to fixed chain");
    return refuse(store, conn, kValChainInconsistent,
                  qvxSSL_val_error_to_x509(kValChainInconsistent));
  }
  const ktCerts *checked = chain.get();
  int failing = -1;
  time_t earliest = 0;
  int rc = ktValidatePathDefault(checked, &failing, &earliest);
  if (rc != 0) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCertCallback Validate Path failed");
    return refuse(store, conn, rc, qvxSSL_val_error_to_x509(rc));
  }
  rc = ktValidateSignatures(checked, &failing);
  if (rc != 0) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCertCallback Validate Signatures failed");
    return refuse(store, conn, rc, X509_V_ERR_CERT_SIGNATURE_FAILURE);
  }
  rc = ktValidateNameConstraints(anchor, checked->Get(0));
  if (rc != 0) {
    HERROR_DEBUG(0, "qvxSSL_VerifyCertCallback Validate NameConstraints failed");
    return refuse(store, conn, rc, X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE);
  }
  int flags = params->validation_flags;
  if ((flags & (QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT)) == 0 ||
      (conn->flags & QVXSSL_FLAG_METHOD_CHECKS_CRL) != 0) {
    keep_validated(conn, chain.release(), anchor);
    return 1;
  }
  char text[kValTextSize] = {};
  time_t valid_until = 0;
  rc = ktCert_ValCertsNoEnv(anchor, checked, nullptr, &earliest, &valid_until, params->val_params,
                            text, kValTextSize, &failing, nullptr, nullptr, kValCheckRevocation);
  switch (rc) {
    // A CRL that cannot be had now is checked once more when the handshake
    // ends, where validation flag 16 decides.
    case kValAsync:
    case kValOk:
    case kValNoValidCRL:
    case kValCRLNotRetrieved:
    case kValCRLNotYetValid:
    case kValCRLExpired:
      keep_validated(conn, chain.release(), anchor);
      return 1;
    default:
      return refuse(store, conn, rc, qvxSSL_val_error_to_x509(rc));
  }
}

}  // namespace

int qvxSSL_VerifyCallback(X509_STORE_CTX *store, void *arg) noexcept {
  (void)arg;
  // What the checks leave on the error queue (a CRL that does not decode,
  // say) would fail a handshake they accept.
  ERR_set_mark();
  int accepted = verify(store);
  if (accepted == 1) {
    ERR_pop_to_mark();
  } else {
    ERR_clear_last_mark();
  }
  return accepted;
}
