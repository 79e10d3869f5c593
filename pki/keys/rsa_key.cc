/*
 * Wraps an OpenSSL RSA key in qvSRSA_imp and runs PKCS#1 v1.5 encryption, decryption, signing and
 * verification on it, plus export and length queries. A key comes from a key set, from DER public
 * or private bytes, or from qvRSA_Generate, and each constructor first installs the system
 * generator as OpenSSL's random method. ktPubKey_NewRSA goes through the replaceable import
 * factory, whose default builds a qvSRSA_imp. Key sets are read by qvRSA_from_set, which prefers
 * the "pkcs8" attribute of "private" and falls back to the separate numbers; qvRSA_to_set writes
 * those numbers and adds "pkcs8" when the CRT values are present.
 */
#include "pki/keys/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/ktrand.h"
#include "pki/keys/bn_set.h"
#include "asn1/buf/qv_buf.h"
#include "pki/keys/pkcs1.h"
#include "pki/keys/rsa_gen.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/set/ktset.h"

// ktPubKey_NewRSA calls qvRSA_import_factory on each import and passes qvRSA_factory_context as
// its first argument; the default factory ignores that context.
qvRSA_ImportFactory qvRSA_import_factory = qvSRSA_NewImport;
qvRSA_GenerateFactory qvRSA_generate_factory = qvSRSA_NewGenerate;
void *qvRSA_factory_context = nullptr;

namespace {

using UniqueRsa = zaric::UniqueWith<RSA, RSA_free>;
using UniqueBn = zaric::UniqueWith<BIGNUM, BN_clear_free>;
using UniqueSet = zaric::UniqueWith<KtSet, ktobj_free>;

// UseSystemRandom makes OpenSSL's padding and blinding draw from the system
// generator. The SDK's start-up does the same, but pki/ cannot rely on a
// program having run it; installing twice does nothing.
void UseSystemRandom() noexcept {
  ktrand_set_openssl_method();
}

// DecodePublic and DecodePrivate read DER PKCS#1 keys; NULL when the bytes do
// not decode.
RSA *DecodePublic(const void *data, int len) noexcept {
  const auto *p = static_cast<const unsigned char *>(data);
  // d2i advances its pointer past the bytes it read, so it gets a local copy and the caller's
  // pointer is left as it was.
  return d2i_RSAPublicKey(nullptr, &p, len);
}

RSA *DecodePrivate(const void *data, int len) noexcept {
  const auto *p = static_cast<const unsigned char *>(data);
  return d2i_RSAPrivateKey(nullptr, &p, len);
}

// HasCrt: p, q and the three CRT values are all present.
bool HasCrt(const RSA *key) noexcept {
  const BIGNUM *p = nullptr;
  const BIGNUM *q = nullptr;
  const BIGNUM *dmp1 = nullptr;
  const BIGNUM *dmq1 = nullptr;
  const BIGNUM *iqmp = nullptr;
  RSA_get0_factors(key, &p, &q);
  RSA_get0_crt_params(key, &dmp1, &dmq1, &iqmp);
  return p != nullptr && q != nullptr && dmp1 != nullptr && dmq1 != nullptr && iqmp != nullptr;
}

// EncodePrivate writes the DER RSAPrivateKey of |key| into |out|: false when
// the key cannot be encoded.
bool EncodePrivate(const RSA *key, qvBinBuf &out) noexcept {
  // The first call only measures; the second writes and advances p, and comparing the two lengths
  // catches a short write.
  int len = i2d_RSAPrivateKey(key, nullptr);
  if (len <= 0) {
    return false;
  }
  out.Resize(len);
  unsigned char *p = out.Data();
  return p != nullptr && i2d_RSAPrivateKey(key, &p) == len;
}

// FromPkcs8Text reads the "pkcs8" attribute of |priv| (hex, last byte first)
// into a key: NULL when it does not read.
RSA *FromPkcs8Text(const KtSet *priv) noexcept {
  // ktobj_get_buf_len is one more than the bytes the text holds.
  int len = ktobj_get_buf_len(priv, "pkcs8") - 1;
  // This covers an attribute that yields no bytes, so no zero-length vector is made or read.
  if (len <= 0) {
    return nullptr;
  }
  std::vector<uint8_t> der(static_cast<size_t>(len));
  if (ktobj_get_buf(priv, "pkcs8", der.data(), len) != len) {
    return nullptr;
  }
  RSA *key = nullptr;
  // The DER is converted in place and len is updated to the PKCS#1 length, which is why the same
  // buffer is then decoded; the buffer is cleansed whether or not this succeeds.
  if (ktPKCS1fromPKCS8(der.data(), &len) == 0) {
    key = DecodePrivate(der.data(), len);
  }
  // The buffer held the private key.
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

// AddPkcs8 stores |key| as the "pkcs8" attribute of |priv|. Failures are
// logged and leave the attribute out: the numbers alone still make the key.
void AddPkcs8(const RSA *key, KtSet *priv) noexcept {
  qvBinBuf pkcs1;
  if (!EncodePrivate(key, pkcs1)) {
    HERROR_DEBUG(0, "qvRSA_to_set: error converting to pkcs1");
    return;
  }
  qvBinBuf pkcs8;
  // Both encodings hold the private key, so they are wiped on the paths after the conversion, on
  // failure and on success.
  if (ktPKCS8fromPKCS1(pkcs1, pkcs8) != 0) {
    HERROR_DEBUG(0, "qvRSA_to_set: error converting to pkcs8");
    pkcs1.Wipe();
    return;
  }
  ktobj_put_buf(priv, "pkcs8", pkcs8.Data(), pkcs8.Length());
  pkcs1.Wipe();
  pkcs8.Wipe();
}

}  // namespace

// ---------------------------------------------------------------------------
// qvSRSA_imp

qvSRSA_imp::qvSRSA_imp(int type, const void *data, int len) noexcept {
  // Installed before any argument check, so even an object with no key has the same generator.
  UseSystemRandom();
  if (data == nullptr || len <= 0) {
    return;
  }
  // Type 0 is a key set, 1 DER public, 2 DER private; any other type leaves rsa_ null, and HasKey
  // then reports 0.
  switch (type) {
    case 0:
      // The "length" of a key set is the size of the pointer that carries it.
      if (len != static_cast<int>(sizeof(void *))) {
        HERROR_DEBUG(0, "qvSRSA_imp: wrong pointer length %d", len);
        return;
      }
      // data is the KtSet pointer itself, not a pointer to it.
      rsa_ = qvRSA_from_set(static_cast<KtSet *>(const_cast<void *>(data)));
      break;
    case 1:
      rsa_ = DecodePublic(data, len);
      break;
    case 2:
      rsa_ = DecodePrivate(data, len);
      break;
    default:
      HERROR_DEBUG(0, "qvSRSA_imp: unsupported type to import: %d", type);
      break;
  }
}

qvSRSA_imp::qvSRSA_imp(int bits, unsigned long e) noexcept {
  UseSystemRandom();
  // rsa_ stays null when generation fails, and every operation then returns KT_PK_NO_KEY.
  rsa_ = qvRSA_Generate(bits, e);
}

qvSRSA_imp::~qvSRSA_imp() {
  RSA_free(rsa_);
}

int qvSRSA_imp::ModulusBytes() const noexcept {
  if (rsa_ == nullptr || RSA_get0_n(rsa_) == nullptr) {
    return 0;
  }
  // Rounds bits up to bytes: a 2048-bit or a 2047-bit modulus both give 256; 0 tells the callers
  // there is no key.
  return (BN_num_bits(RSA_get0_n(rsa_)) + 7) / 8;
}

int qvSRSA_imp::HasKey() const noexcept {
  return rsa_ != nullptr && RSA_get0_n(rsa_) != nullptr ? 1 : 0;
}

int qvSRSA_imp::Capabilities() const noexcept {
  if (HasKey() == 0) {
    return 0;
  }
  return RSA_get0_d(rsa_) != nullptr ? 0x559 : 0x150;
}

// The first argument is ignored; a null out is a size query that returns the modulus length.
int qvSRSA_imp::Encrypt(int, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept {
  int modulus_len = ModulusBytes();
  if (modulus_len == 0) {
    return KT_PK_NO_KEY;
  }
  if (in == nullptr || in_len <= 0) {
    return KT_PK_BAD_ARG;
  }
  if (out == nullptr) {
    return modulus_len;
  }
  if (out_cap < modulus_len) {
    HERROR_DEBUG(0, "qvSRSA_imp::Encrypt length to short");
    return KT_PK_SHORT_BUFFER;
  }
  int n = RSA_public_encrypt(in_len, in, out, rsa_, RSA_PKCS1_PADDING);
  if (n < 0) {
    HERROR_DEBUG(0, "qvSRSA_imp::Encryption failed");
    return KT_PK_FAILED;
  }
  // PKCS#1 encryption with this key always yields exactly modulus bytes, so any other count is
  // treated as a failure.
  if (n != modulus_len) {
    HERROR_DEBUG(0, "qvSRSA_imp::Encrypted len different from expected %d %d", n, modulus_len);
    return KT_PK_FAILED;
  }
  return n;
}

int qvSRSA_imp::Decrypt(int, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept {
  int modulus_len = ModulusBytes();
  if (modulus_len == 0) {
    return KT_PK_NO_KEY;
  }
  if (out == nullptr || out_cap < 0 || in == nullptr || in_len <= 0) {
    return KT_PK_BAD_ARG;
  }
  // A public key cannot decrypt: refused before OpenSSL's private
  // operation, which some releases run on a missing d.
  if (RSA_get0_d(rsa_) == nullptr) {
    HERROR_DEBUG(0, "qvSRSA_imp::Decrypt decryption failed");
    return KT_PK_CHECK_FAILED;
  }
  // The private operation may write up to L bytes whatever the plaintext's
  // length, so a smaller output is served through a buffer of L.
  std::vector<uint8_t> temp;
  uint8_t *target = out;
  // For example L = 256 and out_cap = 32: the result goes into a 256-byte buffer, and n is copied
  // out only if n is at most 32, otherwise KT_PK_TOO_LONG; the buffer is wiped either way.
  if (out_cap < modulus_len) {
    temp.resize(static_cast<size_t>(modulus_len));
    target = temp.data();
  }
  int n = RSA_private_decrypt(in_len, in, target, rsa_, RSA_PKCS1_PADDING);
  if (n < 0) {
    HERROR_DEBUG(0, "qvSRSA_imp::Decrypt decryption failed");
    return KT_PK_CHECK_FAILED;
  }
  if (target != out) {
    int result = n;
    if (n > out_cap) {
      HERROR_DEBUG(0, "qvSRSA_imp::Decrypt value too long %d>%d", n, out_cap);
      result = KT_PK_TOO_LONG;
    } else {
      std::memcpy(out, target, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(temp.data(), temp.size());
    return result;
  }
  return n;
}

int qvSRSA_imp::Sign(int op, int digest_id, const uint8_t *data, int len, uint8_t *out,
                     int out_cap) noexcept {
  static const char kWho[] = "qvSRSA_imp::Sign";
  int modulus_len = ModulusBytes();
  if (modulus_len == 0) {
    return KT_PK_NO_KEY;
  }
  if (RSA_get0_d(rsa_) == nullptr) {
    return KT_PK_UNSUPPORTED;
  }
  if (data == nullptr || len <= 0) {
    return KT_PK_BAD_ARG;
  }
  if (out == nullptr) {
    return modulus_len;
  }
  if (out_cap < modulus_len) {
    HERROR_DEBUG(0, "%s length too short", kWho);
    return KT_PK_SHORT_BUFFER;
  }
  qvBinBuf info;
  const uint8_t *block = data;
  int block_len = len;
  // Ops 0 and 2 sign a DigestInfo built from data for digest_id; ops 1 and 3 sign data as given,
  // which PKCS#1 padding accepts only up to L - 11 bytes.
  switch (op) {
    case 0:
    case 2:
      if (qvxPKCS1DigestInfo(data, len, digest_id, info) != 0) {
        return KT_PK_NO_DIGESTINFO;
      }
      block = info.Data();
      block_len = info.Length();
      break;
    case 1:
    case 3:
      break;
    default:
      HERROR_DEBUG(0, "%s: unsupported op %d", kWho, op);
      return KT_PK_UNSUPPORTED;
  }
  int n = RSA_private_encrypt(block_len, block, out, rsa_, RSA_PKCS1_PADDING);
  if (n < 0) {
    HERROR_DEBUG(0, "%s: failed", kWho);
    return KT_PK_FAILED;
  }
  return n;
}

int qvSRSA_imp::Verify(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
                       int sig_len) noexcept {
  static const char kWho[] = "qvSRSA_imp::Verify";
  int modulus_len = ModulusBytes();
  if (modulus_len == 0) {
    return KT_PK_NO_KEY;
  }
  if (sig == nullptr || sig_len < 0 || data == nullptr || len <= 0) {
    return KT_PK_BAD_ARG;
  }
  // The signature must be exactly L bytes; a shorter one also returns KT_PK_TOO_LONG.
  if (sig_len != modulus_len) {
    HERROR_DEBUG(0, "%s: Signature length mismatch %d != %d", kWho, sig_len, modulus_len);
    return KT_PK_TOO_LONG;
  }
  std::vector<uint8_t> block(static_cast<size_t>(modulus_len));
  int n = RSA_public_decrypt(sig_len, sig, block.data(), rsa_, RSA_PKCS1_PADDING);
  if (n < 0) {
    HERROR_DEBUG(0, "%s failed", kWho);
    return KT_PK_CHECK_FAILED;
  }
  // ktComparePKCS1 decides the match for op and digest_id; a non-negative result is returned as it
  // is, and a negative one dumps the recovered block and the expected data.
  int rc = ktComparePKCS1(op, digest_id, data, len, block.data(), n);
  if (rc >= 0) {
    return rc;
  }
  if (HERROR_DEBUG_ON()) {
    herror_func(0, 0, "%s: different message signed", kWho);
    herror_func(0, 0, "Decoded version:");
    herror_hexdump(block.data(), n);
    herror_func(0, 0, "Should be:");
    herror_hexdump(data, len);
  }
  return KT_PK_CHECK_FAILED;
}

int qvSRSA_imp::Export(int type, void *out, int out_cap) noexcept {
  static const char kWho[] = "qvSRSA_imp::Export";
  if (HasKey() == 0) {
    return KT_PK_NO_KEY;
  }
  int len = 0;
  switch (type) {
    case 0: {
      // The capacity of a pointer to a key set is the pointer's size.
      if (out_cap != static_cast<int>(sizeof(void *))) {
        HERROR_DEBUG(0, "%s: wrong pointer length %d", kWho, out_cap);
        return KT_PK_BAD_ARG;
      }
      if (out == nullptr) {
        HERROR_DEBUG(0, "%s: cannot assign to NULL pointer", kWho);
        return KT_PK_BAD_ARG;
      }
      // The caller owns the returned set, and *out is written even when the set is null.
      KtSet *set = qvRSA_to_set(rsa_);
      *static_cast<KtSet **>(out) = set;
      // A set that cannot be made is a failure, not an empty success.
      return set != nullptr ? 0 : KT_PK_FAILED;
    }
    case 1:
      len = i2d_RSAPublicKey(rsa_, nullptr);
      break;
    case 2:
      len = i2d_RSAPrivateKey(rsa_, nullptr);
      break;
    default:
      HERROR_DEBUG(0, "%s: %d not implemented", kWho, type);
      return KT_PK_UNSUPPORTED;
  }
  if (len <= 0) {
    return KT_PK_BAD_ARG;
  }
  // For types 1 and 2, a null out is a size query; type 0 has already returned above.
  if (out == nullptr) {
    return len;
  }
  if (out_cap < len) {
    return KT_PK_SHORT_BUFFER;
  }
  auto *p = static_cast<unsigned char *>(out);
  int written = type == 1 ? i2d_RSAPublicKey(rsa_, &p) : i2d_RSAPrivateKey(rsa_, &p);
  return written == len ? len : KT_PK_BAD_ARG;
}

int qvSRSA_imp::GetLen(int type) const noexcept {
  int modulus_len = ModulusBytes();
  if (modulus_len == 0) {
    return KT_PK_NO_KEY;
  }
  switch (type) {
    case 0:
      // Type 0 counts whole bytes, so a 2047-bit modulus reports 2048.
      return 8 * modulus_len;
    case 1:
    case 2:
      return modulus_len;
    default:
      return -1;
  }
}

void qvSRSA_imp::Herror() const noexcept {
  // Key printers follow the debug flag alone, whatever the level threshold.
  if (!dodebugprt) {
    return;
  }
  if (HasKey() == 0) {
    herror_func(0, 0, "No RSA key\n");
    return;
  }
  qvBN_Herror(RSA_get0_n(rsa_), "Modulus");
  // The label for e depends on whether d is present.
  qvBN_Herror(RSA_get0_e(rsa_), RSA_get0_d(rsa_) != nullptr ? "Public exponent" : "Exponent");
  if (HasCrt(rsa_)) {
    herror_func(0, 0, "Private operation can use shortcut");
  }
}

// ---------------------------------------------------------------------------
// Factories

ktPubKey *ktPubKey_NewRSA(int type, const void *data, int len) noexcept {
  return qvRSA_import_factory(qvRSA_factory_context, type, data, len);
}

ktPubKey *qvSRSA_NewImport(void *, int type, const void *data, int len) noexcept {
  // The object is allocated even when the import fails, and its HasKey then reports 0.
  return zaric::pub_key_handle(new (std::nothrow) qvSRSA_imp(type, data, len));
}

ktPubKey *qvSRSA_NewGenerate(void *, int bits, unsigned long e) noexcept {
  return zaric::pub_key_handle(new (std::nothrow) qvSRSA_imp(bits, e));
}

// ---------------------------------------------------------------------------
// DER and key sets

int qvRSA_DER_Valid(const uint8_t *data, int len, int is_private) noexcept {
  if (data == nullptr || len <= 0) {
    return 0;
  }
  // A key counts as valid when the bytes decode and the result has a modulus.
  UniqueRsa key(is_private != 0 ? DecodePrivate(data, len) : DecodePublic(data, len));
  return key != nullptr && RSA_get0_n(key.get()) != nullptr ? 1 : 0;
}

RSA *qvRSA_from_set(KtSet *set) noexcept {
  if (set == nullptr) {
    return nullptr;
  }
  // Only a "private" sub-object is searched for "pkcs8"; if that text is shorter than two
  // characters or does not read, the separate numbers are used instead.
  KtSet *priv = ktobj_getobj(set, "private", 0);
  if (priv != nullptr) {
    const char *text = ktobj_get(priv, "pkcs8");
    if (text != nullptr && std::strlen(text) > 1) {
      RSA *key = FromPkcs8Text(priv);
      if (key != nullptr) {
        return key;
      }
      HERROR_DEBUG(0, "qvRSA_from_set: error reading pkcs8 - continuing");
    }
  }
  UniqueBn n(qvBN_from_set(set, "modulus"));
  UniqueBn e(qvBN_from_set(set, "public"));
  // d is read only when "private" exists, and its absence is then an error; a key made from these
  // numbers has no p, q or CRT values.
  UniqueBn d(priv != nullptr ? qvBN_from_set(set, "private") : nullptr);
  UniqueRsa key(RSA_new());
  // RSA_set0_key takes the numbers only when it succeeds, so on failure the wrappers still free
  // them, and d may be null for a public key.
  if (n == nullptr || e == nullptr || (priv != nullptr && d == nullptr) || key == nullptr ||
      RSA_set0_key(key.get(), n.get(), e.get(), d.get()) != 1) {
    HERROR_DEBUG(0, "qvRSA_from_set: Error parsing key");
    return nullptr;
  }
  // The key owns the numbers now.
  (void)n.release();
  (void)e.release();
  (void)d.release();
  return key.release();
}

KtSet *qvRSA_to_set(const RSA *key) noexcept {
  if (key == nullptr || RSA_get0_n(key) == nullptr || RSA_get0_e(key) == nullptr) {
    return nullptr;
  }
  // The set is freed on every failing return below; a failed "pkcs8" attribute does not fail the
  // set.
  UniqueSet set(ktobj_new(""));
  if (set == nullptr) {
    return nullptr;
  }
  const BIGNUM *d = RSA_get0_d(key);
  if (d != nullptr) {
    if (qvBN_to_set(set.get(), "private", d) != 0) {
      return nullptr;
    }
    // The PKCS#1 encoding is attempted only when p, q and the three CRT values are all present.
    if (HasCrt(key)) {
      AddPkcs8(key, ktobj_getobj(set.get(), "private", 0));
    }
  }
  if (qvBN_to_set(set.get(), "public", RSA_get0_e(key)) != 0 ||
      qvBN_to_set(set.get(), "modulus", RSA_get0_n(key)) != 0) {
    return nullptr;
  }
  return set.release();
}
