// Signature algorithms to digest ids, and the check of a signed structure.
#include <cstdint>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_util.h"
#include "crypto/digest.h"
#include "pki/keys/rsa_key.h"
#include "platform/base/herror.h"

namespace {

// The digest id ktSigAlgDigestId gives every algorithm it does not know.
constexpr int kDigestUnsupported = 3;

// kt_VerifySigned's results.
enum VerifySignedResult {
  kSignedValid = 0,
  kSignedWrong = -1,
  kSignedUndecodable = -2,
  kSignedUnsupported = -3,
};

}  // namespace

int ktSigAlgDigestId(const ktASN_AlgorithmIdentifier *algorithm) noexcept {
  if (algorithm == nullptr) {
    return kDigestUnsupported;
  }
  const ktAsnOid &oid = algorithm->algorithm;
  if (oid == md5WithRSAEncryption) {
    return zaric::kMdMd5;
  }
  if (oid == sha1WithRSAEncryption || oid == id_sha1WithRSASignature) {
    return zaric::kMdSha1;
  }
  return kDigestUnsupported;
}

int kt_VerifySigned(ktPubKey *key, const uint8_t *der, int len) noexcept {
  ktASN_Signed signed_data;
  if (der == nullptr || ktASN_DecodeBuf(&signed_data, der, len) != 0) {
    HERROR_DEBUG(0, "kt_VerifySigned: Failed decoding of signed\n");
    return kSignedUndecodable;
  }
  int digest_id = ktSigAlgDigestId(signed_data.signatureAlgorithm);
  if (digest_id == kDigestUnsupported) {
    HERROR_DEBUG(0, "kt_VerifySigned: unsupported algorithm");
    return kSignedUnsupported;
  }
  // The to-be-signed element is kept raw: its octets are what was signed.
  auto *tbs = static_cast<ktAsnRawAny *>(signed_data.tbs.IsA("ktAsnRawAny"));
  if (tbs == nullptr || tbs->Octets() == nullptr) {
    return kSignedUndecodable;
  }
  uint8_t digest[zaric::kSha1DigestLen];
  // The digest's own length goes to Verify: 16 bytes for MD5, 20 for SHA-1.
  int digest_len = qv_md_hashbuf(tbs->Octets(), static_cast<size_t>(tbs->Length()), digest,
                                 sizeof digest, digest_id);
  if (digest_len <= 0) {
    return kSignedUnsupported;
  }
  if (key == nullptr) {
    return kSignedWrong;
  }
  const ktAsnBits &sig = signed_data.signature;
  int rc = key->Verify(2, digest_id, digest, digest_len, sig.Octets(), (sig.BitLen() + 7) / 8);
  return rc == 0 ? kSignedValid : kSignedWrong;
}
