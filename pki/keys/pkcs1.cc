#include "pki/keys/pkcs1.h"

#include <cstring>
#include <memory>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "asn1/runtime/asn_util.h"
#include "crypto/digest.h"
#include "pki/keys/pub_key.h"
#include "pki/keys/rsa_key.h"
#include "platform/base/herror.h"

namespace {

// The import type of ktPubKey_NewRSA that reads DER RSAPrivateKey.
constexpr int kImportPrivateDer = 2;

// The digest algorithms a DigestInfo may name, by qv_md_hashbuf id.
const ktAsnOid *DigestOid(int digest_id) noexcept {
  switch (digest_id) {
    case zaric::kMdMd5:
      return &id_md5;
    case zaric::kMdSha1:
      return &id_sha1;
    default:
      return nullptr;
  }
}

// SameBytes: both views hold |len| equal bytes.
bool SameBytes(const uint8_t *a, const uint8_t *b, int len) noexcept {
  return std::memcmp(a, b, static_cast<size_t>(len)) == 0;
}

// CompareDigestInfo is the DigestInfo comparison of modes 0, 2 and 3.
int CompareDigestInfo(int digest_id, const uint8_t *digest, int digest_len, const uint8_t *block,
                      int block_len) noexcept {
  qvBinBuf info;
  if (qvxPKCS1DigestInfo(digest, digest_len, digest_id, info) != 0) {
    return KT_PK_FAILED;
  }
  if (info.Length() != block_len) {
    return KT_PK_TOO_LONG;
  }
  return SameBytes(info.Data(), block, block_len) ? 0 : KT_PK_CHECK_FAILED;
}

}  // namespace

int ktPKCS1fromPKCS8(uint8_t *buf, int *len) noexcept {
  if (buf == nullptr || len == nullptr) {
    return -1;
  }
  ktASN_PrivateKeyInfo info;
  if (ktASN_DecodeBuf(&info, buf, *len) != 0) {
    HERROR_DEBUG(0, "ktPKCS1fromPKCS8: Error parsing pkcs8");
    return -1;
  }
  if (info.privateKeyAlgorithm == nullptr) {
    HERROR_DEBUG(0, "ktPKCS1fromPKCS8: Error parsing pkcs8 data");
    return -1;
  }
  if (info.privateKeyAlgorithm->algorithm != rsaEncryption) {
    HERROR_DEBUG(0, "ktPKCS1fromPKCS8: Error wrong algorithm:");
    info.Herror(0);
    return -1;
  }
  // The key octets lie inside the buffer's own encoding, so they are never
  // longer than it; the decoded copy is moved over its start.
  int key_len = info.privateKey.Length();
  if (key_len > 0) {
    std::memmove(buf, info.privateKey.Octets(), static_cast<size_t>(key_len));
  }
  *len = key_len;
  return 0;
}

ktPubKey *ktPubKeyfromPKCS8(const ktASN_PrivateKeyInfo *info) noexcept {
  if (info == nullptr) {
    return nullptr;
  }
  if (info->privateKeyAlgorithm == nullptr ||
      info->privateKeyAlgorithm->algorithm != rsaEncryption) {
    zaric::error(0, 0, "ktPubKeyfromPKCS8: Unsupporetd algorithm");
    return nullptr;
  }
  ktPubKey *key =
      ktPubKey_NewRSA(kImportPrivateDer, info->privateKey.Octets(), info->privateKey.Length());
  if (key == nullptr || key->HasKey() == 0) {
    ktFreePKobj(key);
    zaric::error(0, 0, "ktPubKeyfromPKCS8: Error decoding RSA key");
    return nullptr;
  }
  return key;
}

int ktPKCS8fromPKCS1(const qvBinBuf &pkcs1, qvBinBuf &out) noexcept {
  ktASN_PrivateKeyInfo info;
  // A new ktAsnInt is 0, the only version there is.
  info.privateKeyAlgorithm = ktASN_NewAlgorithmIdentifier(rsaEncryption, nullptr);
  if (info.privateKeyAlgorithm == nullptr) {
    return -1;
  }
  info.privateKey.Set(pkcs1.Data(), pkcs1.Length());
  return BEncIntoGrowBuf(&info, &out, 1);
}

int qvxPKCS1DigestInfo(const uint8_t *digest, int len, int digest_id, qvBinBuf &out) noexcept {
  if (digest == nullptr || len <= 0) {
    return -1;
  }
  const ktAsnOid *oid = DigestOid(digest_id);
  if (oid == nullptr) {
    HERROR_DEBUG(0, "qvxPKCS1DigestInfo: unrecognized algorithm (%d)", digest_id);
    return -1;
  }
  ktASN_DigestInfo info;
  info.digestAlgorithm = ktASN_NewAlgorithmIdentifier(*oid, nullptr);
  if (info.digestAlgorithm == nullptr) {
    return -1;
  }
  info.digest.Set(digest, len);
  return BEncIntoGrowBuf(&info, &out, 1);
}

int ktComparePKCS1(int mode, int digest_id, const uint8_t *digest, int digest_len,
                   const uint8_t *block, int block_len) noexcept {
  if (block == nullptr || block_len <= 0) {
    HERROR_DEBUG(0, "ktComparePKCS1: Bad len %d", block_len);
    return KT_PK_TOO_LONG;
  }
  // The bare digest is compared only when it has the block's length, so no
  // read passes the end of either.
  bool bare_fits = digest != nullptr && digest_len == block_len;
  switch (mode) {
    case 1:
      if (!bare_fits) {
        return KT_PK_TOO_LONG;
      }
      return SameBytes(digest, block, block_len) ? 0 : KT_PK_CHECK_FAILED;
    case 3:
      if (bare_fits && SameBytes(digest, block, block_len)) {
        return 0;
      }
      return CompareDigestInfo(digest_id, digest, digest_len, block, block_len);
    case 0:
    case 2:
      return CompareDigestInfo(digest_id, digest, digest_len, block, block_len);
    default:
      HERROR_DEBUG(0, "ktComparePKCS1: Op not supported %d", mode);
      return KT_PK_UNSUPPORTED;
  }
}
