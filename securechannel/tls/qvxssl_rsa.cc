// The own RSA key as the TLS engine wants it. OpenSSL 3.0 decrypts the RSA
// key exchange with its provider's TLS padding, which a key whose private
// operations go elsewhere cannot offer; so the engine gets an ordinary RSA
// key made from the software key's private export.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "pki/keys/pub_key.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "securechannel/tls/qvxssl.h"

namespace {

// KtExportType of pki/keys/rsa_key.h: DER RSAPrivateKey.
constexpr int kExportPrivateDer = 2;

// Decoding a private key through the library's decoders costs far more
// than a resumed handshake, and every connection asks again for the same
// own key. The last key made is kept, known by the digest of its export
// (never the export itself), and handed out with a new reference; the key
// is never changed once made, so connections may share it.
struct LastKey {
  std::mutex mu;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  size_t digest_len = 0;
  EVP_PKEY *pkey = nullptr;
};

LastKey *last_key() {
  static std::once_flag once;
  static LastKey *last = nullptr;
  std::call_once(once, [] { last = new LastKey; });
  return last;
}

// Digest: SHA-256 of |der| into |out|; its length, 0 when it cannot be made.
size_t Digest(const uint8_t *der, int len, unsigned char *out) {
  size_t out_len = 0;
  if (EVP_Q_digest(tls_libctx(), "SHA256", tls_propq(), der, static_cast<size_t>(len), out,
                   &out_len) != 1) {
    return 0;
  }
  return out_len;
}

EVP_PKEY *Decode(const uint8_t *der, int len) {
  const unsigned char *p = der;
  return d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, len, tls_libctx(), tls_propq());
}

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
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t digest_len = Digest(der.get(), len, digest);
    LastKey *last = last_key();
    std::lock_guard<std::mutex> lock(last->mu);
    if (digest_len > 0 && last->pkey != nullptr && digest_len == last->digest_len &&
        memcmp(digest, last->digest, digest_len) == 0 && EVP_PKEY_up_ref(last->pkey) == 1) {
      pkey = last->pkey;
    } else {
      pkey = Decode(der.get(), len);
      if (pkey != nullptr && digest_len > 0 && EVP_PKEY_up_ref(pkey) == 1) {
        EVP_PKEY_free(last->pkey);
        last->pkey = pkey;
        memcpy(last->digest, digest, digest_len);
        last->digest_len = digest_len;
      }
    }
  }
  // The export is the private key in the clear: wiped before it goes back
  // to the heap.
  kt_bzero(der.get(), static_cast<size_t>(len));
  if (pkey == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_RSA_from_key: failed to decode the private key");
  }
  return pkey;
}
