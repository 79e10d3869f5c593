// The own RSA key as the TLS engine wants it. OpenSSL 3.0 decrypts the RSA
// key exchange with its provider's TLS padding, which a key whose private
// operations go elsewhere cannot offer; so the engine gets an ordinary RSA
// key made from the software key's private export.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <new>

#include "pki/pub_key.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "securechannel/qvxssl.h"

namespace {

// KtExportType of pki/rsa_key.h: DER RSAPrivateKey.
constexpr int kExportPrivateDer = 2;

}  // namespace

EVP_PKEY *qvxSSL_RSA_from_key(ktPubKey *key) noexcept {
  if (key == nullptr || key->Key() == nullptr || key->Key()->KeyType() != KT_PK_RSA) {
    HERROR_DEBUG(0, "qvxSSL_RSA_from_key: not an RSA key");
    return nullptr;
  }
  tls_layer_init();
  int len = key->Export(kExportPrivateDer, nullptr, 0);
  if (len <= 0) {
    HERROR_DEBUG(0, "qvxSSL_RSA_from_key: no private key export (%d)", len);
    return nullptr;
  }
  std::unique_ptr<uint8_t[]> der(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
  if (der == nullptr) {
    return nullptr;
  }
  EVP_PKEY *pkey = nullptr;
  if (key->Export(kExportPrivateDer, der.get(), len) == len) {
    const unsigned char *p = der.get();
    pkey = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, len, tls_libctx(), tls_propq());
  }
  // The export is the private key in the clear: wiped before it goes back
  // to the heap.
  kt_bzero(der.get(), static_cast<size_t>(len));
  if (pkey == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_RSA_from_key: failed to decode the private key");
  }
  return pkey;
}
