// The OCSP client: requests with a nonce for each certificate below the top
// of a chain, handed to the installed fetcher once per responder URL; the
// replies judged (responder identity and authority, signature, nonce, CertID,
// freshness) and reported through the validation callback.
#include "pki/validation/ocsp_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/ocsp/ocsp.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_util.h"
#include "crypto/digest.h"
#include "crypto/ktrand.h"
#include "pki/certs/cert_ext.h"
#include "pki/certs/certs.h"
#include "pki/names/dn.h"
#include "pki/names/gn.h"
#include "pki/keys/rsa_key.h"
#include "pki/validation/validate.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/files/kt_file.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"

// Topic lines are built only when some topic may print at level 4.
#define OCSP_TOPIC(sub_level, ...)                       \
  do {                                                   \
    if (herror_topic_max_level.level >= 4) {             \
      herror_topic("OCSP", (sub_level), 0, __VA_ARGS__); \
    }                                                    \
  } while (0)

namespace {

// Length in bytes of the random nonce each request carries; CheckNonce compares the reply's nonce
// against exactly these bytes.
constexpr int kNonceLen = 16;
// A reply whose thisUpdate lies farther than this from now is not trusted.
constexpr time_t kReplyWindow = 7200;
// The digest id ktSigAlgDigestId gives an algorithm it does not know.
constexpr int kDigestUnsupported = 3;
// The OCSPResponseStatus values.
enum ResponseStatus : int {
  // The values follow OCSPResponseStatus, in which 4 is unused; StatusCode sends 4, like any value
  // not listed, to kValOcspGeneral.
  kStatusSuccessful = 0,
  kStatusMalformed = 1,
  kStatusInternalError = 2,
  kStatusTryLater = 3,
  kStatusSigRequired = 5,
  kStatusUnauthorized = 6,
};
// The CertStatus choices.
enum CertStatusChoice : int { kCertGood = 0, kCertRevoked = 1, kCertUnknown = 2 };
// The ResponderID choices.
enum ResponderIdChoice : int { kResponderByName = 0, kResponderByKey = 1 };
// The responder validations: a delegated responder under the issuing CA, the
// issuing CA itself, or a self-signed responder that must be trusted.
enum class ResponderKind { kDelegated, kIssuer, kSelfSigned };
// The root-CA arguments of the temporary root CA made of the issuer.
constexpr int kTempCrlFetchMask = 0xffff;
constexpr int kTempCaKind = 4;
constexpr int kTempObjectType = 255;
constexpr int kTempCacheTime = -2;
// The validation of a responder's certificate: path and signatures.
constexpr int kResponderValFlags = kValCheckPath | kValCheckSignatures;
constexpr int kResponderCertGrace = 4800;
// The longest dump file name.
constexpr size_t kDumpNameMax = 255;

// Set by ktOCSP_SetFetcher and never freed here, so the fetcher must stay valid while checks can
// run; ktOCSP_getRevocationState refuses with kValBadInput while it or its fetch member is null.
const ktOCSPFetcher *g_fetcher = nullptr;
// Owned here: ktOCSP_SetTrustedServers deletes the old list when another is set, and
// ktOCSP_setParamsOnRootCA hands each root CA a list of its own holding the same entries.
ktPKObjects *g_trusted_servers = nullptr;
// Numbers the reply dumps rep_1, rep_2 and so on; being atomic, replies handled at the same time
// still get distinct numbers.
std::atomic<int> g_reply_dump_count{0};

// Returns the subject DN's text, or an empty string when the certificate, its subject or the text
// is absent, so the result can go straight into string building and into the ktRootCA constructor.
const char *CertSubjectText(const ktCert *cert) {
  const ktDN *dn = cert != nullptr ? cert->Subject() : nullptr;
  const char *text = dn != nullptr ? dn->GetString() : nullptr;
  return text != nullptr ? text : "";
}

// SafeDumpName makes a file name of |prefix| and |text|: '/' and control
// bytes become '_', so a subject DN from a peer cannot steer the path, and
// the whole is cut to one path component's length.
std::string SafeDumpName(const char *prefix, const char *text) {
  std::string name = std::string(prefix) + text;
  for (char &c : name) {
    // The cast to unsigned char keeps bytes 0x80 and above, which are negative as signed char,
    // from counting as control bytes; only 0x00 to 0x1F and '/' are replaced, so "req_CN=a/b"
    // becomes "req_CN=a_b".
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) {
      c = '_';
    }
  }
  // A longer name is cut, not refused, so a very long subject still produces a dump.
  if (name.size() > kDumpNameMax) {
    name.resize(kDumpNameMax);
  }
  return name;
}

// DumpToTemp writes |len| bytes to |name| in the product temp directory,
// created 0600 and never through a symbolic link.
void DumpToTemp(const std::string &name, const uint8_t *data, int len) {
  const char *dir = _get_qv_temp_dir();
  // Nothing is written without a temp directory or with empty data; failures here are only logged
  // and never returned, so debug dumping cannot change the outcome of a check.
  if (dir == nullptr || data == nullptr || len <= 0) {
    return;
  }
  std::string path = std::string(dir) + "/" + name;
  // O_TRUNC overwrites an older dump of the same name, O_NOFOLLOW makes open fail when the last
  // path component is a symbolic link, and O_CLOEXEC keeps the descriptor out of exec'd programs.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    OCSP_TOPIC(2, "DumpToTemp: open %s failed", path.c_str());
    return;
  }
  // A failed write is logged, and the descriptor is closed below in either case.
  if (!zaric::write_all(fd, data, static_cast<size_t>(len))) {
    OCSP_TOPIC(2, "DumpToTemp: write %s failed", path.c_str());
  }
  close(fd);
}

// Digest of |len| bytes with |id| into |out|; its length, or -1.
int DigestOf(const uint8_t *data, int len, int id, uint8_t *out) {
  if (data == nullptr || len < 0) {
    return -1;
  }
  // Every caller in this file passes a buffer of kSha1DigestLen (20) bytes, and that size goes to
  // qv_md_hashbuf as the output capacity; callers treat a result of 0 or less as a failed digest.
  return qv_md_hashbuf(data, static_cast<size_t>(len), out, zaric::kSha1DigestLen, id);
}

// AsnSpkiDigest digests the contents of the subjectPublicKey BIT STRING of
// a decoded certificate: its length, -1 when it has none, -2 when the
// digest fails.
int AsnSpkiDigest(const ktASN_Certificate &asn, int id, uint8_t *out) {
  if (asn.tbsCertificate == nullptr || asn.tbsCertificate->subjectPublicKeyInfo == nullptr) {
    return -1;
  }
  const ktAsnBits &bits = asn.tbsCertificate->subjectPublicKeyInfo->subjectPublicKey;
  // The BIT STRING is taken in whole octets, (bits + 7) / 8, so 2160 bits give 270 octets; the
  // unused-bits count is not digested, which is the key-hash form OCSP CertIDs and by-key
  // ResponderIDs use.
  int n = DigestOf(bits.Octets(), (bits.BitLen() + 7) / 8, id, out);
  // A result of 0 or less becomes -2, so callers can tell a failed digest from a certificate
  // without a key (-1).
  return n > 0 ? n : -2;
}

// SpkiDigest is AsnSpkiDigest of |cert|; -1 also when it does not decode.
int SpkiDigest(const ktCert *cert, int id, uint8_t *out) {
  ktASN_Certificate asn;
  // The certificate is decoded again from its DER because the key's BIT STRING is read from the
  // ASN.1 form; a certificate without DER, or whose DER does not decode, counts as having no key.
  if (cert == nullptr || cert->BufData() == nullptr ||
      ktASN_DecodeBuf(&asn, cert->BufData(), cert->BufLen()) != 0) {
    return -1;
  }
  return AsnSpkiDigest(asn, id, out);
}

// IssuerNameDigest digests the DER of |cert|'s issuer name: its length, -1
// when the name has no DER, -2 when the digest fails.
int IssuerNameDigest(const ktCert *cert, int id, uint8_t *out) {
  const ktDN *issuer = cert != nullptr ? cert->Issuer() : nullptr;
  const uint8_t *der = nullptr;
  int der_len = 0;
  // A nonzero GetDER result and a null DER pointer both count as "no DER" (-1); the digest is
  // taken over that DER, the certificate's issuer field as encoded.
  if (issuer == nullptr || issuer->GetDER(&der, &der_len) != 0 || der == nullptr) {
    return -1;
  }
  int n = DigestOf(der, der_len, id, out);
  return n > 0 ? n : -2;
}

bool OctsEqual(const ktAsnOcts &octs, const uint8_t *data, int len) {
  // Lengths must agree first; an expected length of 0 matches only an empty OCTET STRING and skips
  // memcmp, so a null data pointer is never compared.
  return octs.Length() == len && (len == 0 || memcmp(octs.Octets(), data, len) == 0);
}

// Serial compares two INTEGERs by value, whatever their stored form.
bool SerialEqual(const ktAsnInt &a, const ktAsnInt &b) {
  return ktASN_IntEqual(&a, &b) != 0;
}

time_t GeneralizedTime(const ktAsnGeneralizedTime &t) {
  // The octets and their length are passed together rather than as a C string; the callers treat a
  // result of 0 or less as "no time".
  return ktASN_GeneralizedTime2time(reinterpret_cast<const char *>(t.Octets()), t.Length());
}

void TimeText(time_t t, char *text) {
  // Times of 0 or less, including the -1 used when no time was set, print as a fixed placeholder
  // text; callers pass 64-byte buffers.
  if (t <= 0) {
    strcpy(text, "not avilable");
    return;
  }
  ktCtime_no_nl(t, text);
}

// ---------------------------------------------------------------------------
// Requests

int SetCertInfoInRequest(ktASN_CertID *id, const ktCert *cert, const ktCert *issuer) {
  // The function name logged is that of the public entry point, so these lines read as coming from
  // qvOcsp_createRequest.
  static const char kFn[] = "qvOcsp_createRequest";
  uint8_t digest[zaric::kSha1DigestLen];
  // issuerNameHash comes from the queried certificate's own issuer field; CertIdMatcher hashes the
  // same field on the reply side, so request and match agree.
  int n = IssuerNameDigest(cert, zaric::kMdSha1, digest);
  // -1 (no DER) maps to kValOcspEncodeFailed and any other negative (failed digest) to
  // kValBadInput; the key hash below is split the same way.
  if (n == -1) {
    OCSP_TOPIC(2, "%s: failed to encode the issuer's DN", kFn);
    return kValOcspEncodeFailed;
  }
  if (n < 0) {
    OCSP_TOPIC(2, "%s: failed to calc hash of the issuer's DN", kFn);
    return kValBadInput;
  }
  id->issuerNameHash.Set(digest, n);
  // issuerKeyHash comes from the issuer certificate's public key, decoded again from the issuer's
  // DER.
  n = SpkiDigest(issuer, zaric::kMdSha1, digest);
  if (n == -1) {
    OCSP_TOPIC(2, "%s: failed to decode the certificate's pub key", kFn);
    return kValOcspEncodeFailed;
  }
  if (n < 0) {
    OCSP_TOPIC(2, "%s: failed to hash the certificate's pub key", kFn);
    return kValBadInput;
  }
  id->issuerKeyHash.Set(digest, n);
  // qvOcsp_createRequest has already checked that cert->Cert() is not null.
  id->serialNumber = cert->Cert()->serial;
  return 0;
}

// CreateExtensions makes the request's extensions: one nonce of 16 fresh
// bytes, critical FALSE written out, the bytes as the bare extnValue.
int CreateExtensions(ktASN_TBSRequest *tbs, qvBinBuf *nonce) {
  static const char kFn[] = "qvOcsp_createRequest";
  tbs->requestExtensions = new (std::nothrow) ktASN_Extensions;
  if (tbs->requestExtensions == nullptr) {
    OCSP_TOPIC(2, "%s: failed to allocate memory for ktASN_Extensions", kFn);
    return kValOcspInternal;
  }
  ktASN_Extension *ext = tbs->requestExtensions->Append();
  if (ext == nullptr) {
    OCSP_TOPIC(2, "%s: failed to allocate memory for nonce extension", kFn);
    return kValOcspInternal;
  }
  ext->extnID.AssignOctets(id_pkix_ocsp_nonce);
  ext->critical = new (std::nothrow) ktAsnBool(false);
  if (ext->critical == nullptr) {
    OCSP_TOPIC(2, "%s: failed to allocate memory for ktAsnBool (nonce extension)", kFn);
    return kValOcspInternal;
  }
  uint8_t bytes[kNonceLen];
  // Without random bytes there would be no nonce to check the reply against, so the request is not
  // built.
  if (ktrand_bytes(bytes, kNonceLen) != 0) {
    return kValOcspInternal;
  }
  // CheckNonce compares the reply's extnValue byte for byte with these same bytes, so request and
  // check must keep the same form.
  ext->extnValue.Set(bytes, kNonceLen);
  // The caller's copy is what CheckNonce later compares; with nonce null the request still carries
  // a nonce, but the reply's nonce is never checked.
  if (nonce != nullptr) {
    nonce->Assign(bytes, kNonceLen);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Replies

int IsResponseVersionSupported(const ktASN_ResponseData &data) {
  // An absent version is accepted, since the version of ResponseData defaults to v1.
  if (data.version == nullptr) {
    OCSP_TOPIC(2, "%s: Version information is missing:", "processResponse");
    return 1;
  }
  // Only v1, encoded as 0, is supported; returns 1 when supported and 0 otherwise.
  return data.version->GetValue() == 0 ? 1 : 0;
}

// IsIdentityOf judges the decoded certificate, so that a responder that
// names a certificate this system cannot use is told apart from one that
// names none.
bool IsIdentityOf(const ktASN_ResponderID &id, const ktASN_Certificate &cert) {
  static const char kFn[] = "isIdentityOf";
  bool match = false;
  // A by-key ID is compared with the SHA-1 of the candidate's subjectPublicKey bits; a missing key
  // or failed digest (n of 0 or less) is no match.
  if (id.choiceId == kResponderByKey && id.byKey != nullptr) {
    OCSP_TOPIC(3, "%s: the ID of the responder is by key", kFn);
    uint8_t digest[zaric::kSha1DigestLen];
    int n = AsnSpkiDigest(cert, zaric::kMdSha1, digest);
    match = n > 0 && OctsEqual(*id.byKey, digest, n);
  } else if (id.choiceId == kResponderByName && id.byName != nullptr &&
             cert.tbsCertificate != nullptr) {
    OCSP_TOPIC(3, "%s: the ID of the responder is by name", kFn);
    // A by-name ID is compared with the candidate's subject through ktDN equality; a candidate
    // without a TBS part cannot match by name.
    match = (ktDN(id.byName) == ktDN(&cert.tbsCertificate->subject)) != 0;
  }
  if (match) {
    OCSP_TOPIC(3, "%s: the id belong to this certificate", kFn);
  }
  return match;
}

bool HasOCSPSigningExt(const ktCert *cert) {
  static const char kFn[] = "hasOCSPSigningExt";
  const ktCert_imp *imp = cert->Cert();
  if (imp == nullptr) {
    return false;
  }
  // The count only feeds the log line below and does not affect the result.
  int count = 0;
  for (const ktExtensionNode *node = imp->extensions.Head(); node != nullptr; node = node->next) {
    count++;
  }
  OCSP_TOPIC(3, "%s: %d extensions in cert", kFn, count);
  // Only the extendedKeyUsage extension is read; a certificate without it, or whose parsed form is
  // absent, does not have the OCSP signing purpose.
  const ktExtension *ext = imp->extensions.Find(id_ce_extKeyUsage);
  if (ext == nullptr || ext->Imp() == nullptr) {
    return false;
  }
  const auto *eku = static_cast<const ktExtKeyUsage_imp *>(ext->Imp());
  for (auto *n = eku->purposes.first; n != nullptr; n = n->next) {
    // One OCSPSigning purpose among the listed purposes is enough; other purposes next to it do
    // not count against the certificate.
    if (n->elmt != nullptr && *n->elmt == id_kp_OCSPSigning) {
      return true;
    }
  }
  return false;
}

// GetResponderCert finds the certificate of the response that names the
// responder and may answer for |issuer|'s certificates: a new ktCert (the
// caller's reference) with its kind, or a code.
int GetResponderCert(const ktASN_BasicOCSPResponse &basic, const ktCert *issuer, ktCert **out,
                     ResponderKind *kind) {
  static const char kFn[] = "getResponderCert";
  // Without embedded certificates the responder cannot be identified here, even when it is the
  // issuing CA itself; this comes back as kValBadInput rather than as a missing responder
  // certificate.
  if (basic.certs == nullptr || basic.certs->count == 0) {
    OCSP_TOPIC(2, "%s: The response has no certs to validate the server's identity", kFn);
    return kValBadInput;
  }
  const ktASN_ResponseData *data = basic.tbsResponseData;
  if (data == nullptr || data->responderID == nullptr) {
    OCSP_TOPIC(2, "%s: The response is missing critical information. no responder id", kFn);
    return kValOcspProcessFailed;
  }
  const ktASN_ResponderID &id = *data->responderID;
  // Candidates are tried in the order the reply lists them; the first that matches the ResponderID
  // and qualifies as delegated, issuer or self-signed is returned, and every match that does not
  // qualify is freed and skipped.
  for (auto *node = basic.certs->first; node != nullptr; node = node->next) {
    if (node->elmt == nullptr || !IsIdentityOf(id, *node->elmt)) {
      continue;
    }
    qvBinBuf der;
    // The decoded candidate is encoded back to DER to build a ktCert; a failure here ends the
    // whole search rather than skipping the candidate.
    if (BEncIntoGrowBuf(node->elmt, &der, 1) != 0) {
      OCSP_TOPIC(2, "%s: failed to obtain the responder's certificate buf", "processResponse");
      return kValOcspEncodeFailed;
    }
    // The responder named this certificate: one that cannot be used (a key
    // kind this system does not handle) is an error of its own, not a
    // missing certificate.
    ktCert *cert = ktCert_FromDER(der.Data(), der.Length());
    if (cert == nullptr) {
      OCSP_TOPIC(2, "%s: cannot use the responder's certificate", "processResponse");
      return kValOcspInternal;
    }
    if (HasOCSPSigningExt(cert)) {
      OCSP_TOPIC(3, "%s: Cert 0x%" PRIxPTR " has the ocsp extendedKeyUsage extension", kFn,
                 zaric::ptr_value(cert));
      // A delegated responder must be issued by the CA of the queried certificate: its issuer DN
      // must equal that CA's subject DN; the signature link is checked later by
      // ValidateResponderCert.
      if (cert->Issuer() != nullptr && issuer->Subject() != nullptr &&
          (*cert->Issuer() == *issuer->Subject()) != 0) {
        OCSP_TOPIC(3, "%s: Cert was issued by the correct ca", kFn);
        *out = cert;
        *kind = ResponderKind::kDelegated;
        return 0;
      }
      OCSP_TOPIC(2, "%s: Cert was not issued by an authorized ca", kFn);
      ktFreePKobj(cert);
      continue;
    }
    OCSP_TOPIC(3, "%s: extendedKeyUsage was not found on the certificate", kFn);
    // Without the OCSP signing purpose, a responder qualifies as the issuing CA only when it is
    // that very certificate.
    if (cert->Equal(issuer) != 0) {
      OCSP_TOPIC(3, "%s: the certificate was issued by the ca that issued the inquired cert", kFn);
      *out = cert;
      *kind = ResponderKind::kIssuer;
      return 0;
    }
    // Otherwise a by-name responder whose issuer DN equals the responder name, and therefore its
    // own subject, is taken as self-signed and must then be listed as a trusted OCSP server; a
    // by-key ID never reaches this case.
    if (id.choiceId == kResponderByName && id.byName != nullptr && cert->Issuer() != nullptr &&
        (ktDN(id.byName) == *cert->Issuer()) != 0) {
      OCSP_TOPIC(3, "%s: the certificate is self signed", kFn);
      *out = cert;
      *kind = ResponderKind::kSelfSigned;
      return 0;
    }
    OCSP_TOPIC(2, "%s: unknown certificate", kFn);
    ktFreePKobj(cert);
  }
  // Reached when no listed certificate matches the ResponderID or every match was refused.
  return kValOcspNoResponderCert;
}

int VerifyResponseSig(ktASN_BasicOCSPResponse &basic, ktCert *responder) {
  static const char kFn[] = "verifyResponseSig";
  ktPubKey *key = responder->PubKey();
  if (key == nullptr) {
    OCSP_TOPIC(2, "%s: Responder certificate invalid. no pub key", kFn);
    return kValOcspGeneral;
  }
  // The digest comes from the response's signatureAlgorithm; an algorithm ktSigAlgDigestId does
  // not know is refused rather than guessed.
  int digest_id = ktSigAlgDigestId(basic.signatureAlgorithm);
  if (digest_id == kDigestUnsupported) {
    OCSP_TOPIC(2, "%s: unsupported algorithm", kFn);
    return kValOcspGeneral;
  }
  qvBinBuf tbs;
  // tbsResponseData is encoded again rather than taken from the received octets, so the signature
  // verifies only if this encoding yields the octets the responder signed.
  if (BEncIntoGrowBuf(basic.tbsResponseData, &tbs, 1) != 0) {
    OCSP_TOPIC(2, "%s: failed to obtain the encoded response buf", kFn);
    return kValOcspEncodeFailed;
  }
  uint8_t digest[zaric::kSha1DigestLen];
  int digest_len = DigestOf(tbs.Data(), tbs.Length(), digest_id, digest);
  if (digest_len <= 0) {
    OCSP_TOPIC(2, "%s: failed to calc the hash of the response", kFn);
    return kValOcspGeneral;
  }
  const ktAsnBits &sig = basic.signature;
  // The signature BIT STRING is passed in whole octets; any nonzero Verify result becomes
  // kValBadSignature, a code kept apart from the general failures above.
  if (key->Verify(2, digest_id, digest, digest_len, sig.Octets(), (sig.BitLen() + 7) / 8) != 0) {
    OCSP_TOPIC(2, "%s: failed to verify the response signature", kFn);
    return kValBadSignature;
  }
  return 0;
}

int CheckNonce(const ktASN_ResponseData &data, const qvBinBuf *nonce) {
  // The nonce is optional on both sides: a reply without extensions, or a call with no sent nonce
  // or an empty one, passes.
  if (data.responseExtensions == nullptr || nonce == nullptr || nonce->IsEmpty() != 0) {
    return 0;
  }
  // Only the first nonce extension is judged, and a reply whose extensions hold no nonce passes as
  // well.
  for (auto *n = data.responseExtensions->first; n != nullptr; n = n->next) {
    if (n->elmt == nullptr || n->elmt->extnID != id_pkix_ocsp_nonce) {
      continue;
    }
    // The comparison covers the length too, so a reply whose extnValue holds the nonce wrapped in
    // further encoding does not match.
    if (!OctsEqual(n->elmt->extnValue, nonce->Data(), nonce->Length())) {
      OCSP_TOPIC(2, "%s: Nonce differs than the one sent in the request", "checkNonce");
      return kValOcspGeneral;
    }
    HERROR_DEBUG(0, "Nonce is equal to the one that was sent");
    return 0;
  }
  return 0;
}

// CertIdMatcher tells whether a CertID names one certificate: the issuer
// name and key hashes are made once per digest kind and the issuer decoded
// once, however many SingleResponses a reply carries.
class CertIdMatcher {
 public:
  // Both certificates are borrowed: the matcher keeps only the pointers and must not outlive them.
  CertIdMatcher(const ktCert *cert, const ktCert *issuer) : cert_(cert), issuer_(issuer) {}

  bool Matches(const ktASN_CertID &id) {
    static const char kFn[] = "isCertIdOf";
    // A CertID without hashAlgorithm, or a certificate without an issuer DN or parsed body, cannot
    // be matched.
    if (id.hashAlgorithm == nullptr || cert_->Issuer() == nullptr || cert_->Cert() == nullptr) {
      OCSP_TOPIC(
          2, "%s: invalid alg in cert ID (0x%" PRIxPTR ") or invalid issuer dn (0x%" PRIxPTR ")",
          kFn, zaric::ptr_value(id.hashAlgorithm), zaric::ptr_value(cert_->Issuer()));
      return false;
    }
    // The serial is compared first, so a SingleResponse about another certificate is turned down
    // before any hashing.
    if (!SerialEqual(id.serialNumber, cert_->Cert()->serial)) {
      OCSP_TOPIC(3, "%s: serial number on the cert is different than the on on the cert ID", kFn);
      return false;
    }
    int digest_id = ktSigAlgDigestId(id.hashAlgorithm);
    if (digest_id == kDigestUnsupported) {
      // An algorithm ktSigAlgDigestId does not know falls back to SHA-1 instead of failing, so the
      // CertID's hashes are then compared as SHA-1 values.
      OCSP_TOPIC(3, "%s: unsupported algorithm. Will try using sha1", kFn);
      digest_id = zaric::kMdSha1;
    }
    // Guards the index into hashes_, which has one slot per digest table entry.
    if (digest_id < 0 || digest_id >= zaric::kMdTableSize) {
      return false;
    }
    const Hashes &h = HashesFor(digest_id);
    // The name hash is compared before the key hash is looked at; a failed name digest (length 0
    // or less) never matches.
    if (h.name_len <= 0 || !OctsEqual(id.issuerNameHash, h.name, h.name_len)) {
      OCSP_TOPIC(2, "%s: hash of issuer's name on cert ID and the one on cert does not match", kFn);
      return false;
    }
    // -1 means the issuer did not decode or has no key, either from issuer_state_ or from
    // AsnSpkiDigest; -2 means its digest failed.
    if (h.key_len == -1) {
      OCSP_TOPIC(2, "%s: failed to decode the certificate's pub key", kFn);
      return false;
    }
    if (h.key_len < 0) {
      OCSP_TOPIC(2, "%s: failed to calc hash of the certificate's pub key", kFn);
      return false;
    }
    if (!OctsEqual(id.issuerKeyHash, h.key, h.key_len)) {
      OCSP_TOPIC(2, "%s: hash of issuer's key on cert ID and the one on cert does not match", kFn);
      return false;
    }
    return true;
  }

 private:
  // The hashes of one digest kind: lengths, or the digest functions' -1
  // and -2.
  struct Hashes {
    // Set before computing, so a failed digest stays remembered and is not tried again for later
    // CertIDs.
    bool made = false;
    // -1 until computed; it is also the "no DER" result of IssuerNameDigest.
    int name_len = -1;
    int key_len = -1;
    uint8_t name[zaric::kSha1DigestLen];
    uint8_t key[zaric::kSha1DigestLen];
  };

  // Computes both hashes for one digest id on first use and caches them; the issuer is decoded at
  // most once across all digest ids.
  const Hashes &HashesFor(int digest_id) {
    Hashes &h = hashes_[digest_id];
    if (h.made) {
      return h;
    }
    h.made = true;
    h.name_len = IssuerNameDigest(cert_, digest_id, h.name);
    // The decode outcome is kept, so an issuer that does not decode is not decoded again for
    // another digest id.
    if (issuer_state_ == 0) {
      issuer_state_ =
          issuer_ != nullptr && issuer_->BufData() != nullptr &&
                  ktASN_DecodeBuf(&issuer_asn_, issuer_->BufData(), issuer_->BufLen()) == 0
              ? 1
              : -1;
    }
    // The key hash comes from the issuer certificate, while the name hash above comes from the
    // queried certificate's issuer field.
    h.key_len = issuer_state_ > 0 ? AsnSpkiDigest(issuer_asn_, digest_id, h.key) : -1;
    return h;
  }

  const ktCert *cert_;
  const ktCert *issuer_;
  int issuer_state_ = 0;  // 1 decoded, -1 undecodable, 0 not yet tried
  ktASN_Certificate issuer_asn_;
  // Indexed by digest id, which Matches checks against kMdTableSize before the lookup.
  Hashes hashes_[zaric::kMdTableSize];
};

// Returns the first SingleResponse whose CertID matches, so later duplicates for the same
// certificate are ignored; the result points into data and lives only as long as it.
const ktASN_SingleResponse *GetResponseFor(const ktASN_ResponseData &data, CertIdMatcher &matcher) {
  for (auto *n = data.responses.first; n != nullptr; n = n->next) {
    if (n->elmt != nullptr && n->elmt->certID != nullptr && matcher.Matches(*n->elmt->certID)) {
      OCSP_TOPIC(3, "%s: found match", "getResponseFor");
      return n->elmt;
    }
  }
  return nullptr;
}

// ResponseMatchRequestedCerts finds the SingleResponse of every certificate
// of |chain| into |singles| (one per chain index), for the parse step.
int ResponseMatchRequestedCerts(const ktASN_ResponseData &data, const ktCerts *chain,
                                const ktCert *issuer, const ktASN_SingleResponse **singles) {
  static const char kFn[] = "responseMatchRequestedCerts";
  // A reply with fewer SingleResponses than the chain has certificates fails at once; extra
  // responses are allowed and ignored.
  if (data.responses.count < chain->Count()) {
    OCSP_TOPIC(2, "%s: The response doesn't include all inquired certs", kFn);
    return kValOcspProcessFailed;
  }
  // Every index from 0 to Top() must find its response; a null certificate slot counts as missing
  // and fails the whole match.
  for (int i = 0; i <= chain->Top(); i++) {
    const ktCert *cert = chain->Get(i);
    singles[i] = nullptr;
    if (cert != nullptr) {
      // A fresh matcher per certificate, since its cached name hash belongs to that certificate's
      // issuer field.
      CertIdMatcher matcher(cert, issuer);
      singles[i] = GetResponseFor(data, matcher);
    }
    if (singles[i] == nullptr) {
      OCSP_TOPIC(2, "%s: Response is missing information for cert 0x%" PRIxPTR, kFn,
                 zaric::ptr_value(cert));
      return kValOcspProcessFailed;
    }
  }
  return 0;
}

int ValidateResponderCert(ktCert *responder, ktCert *issuer, ktRootCA *temp_root,
                          ResponderKind kind, const ktPKObjects *servers) {
  static const char kFn[] = "validateResponderCert";
  // A self-signed responder has no CA to chain to, so it is accepted only when it equals one of
  // the root CA's trusted OCSP servers; the loop stops at the first equal one.
  if (kind == ResponderKind::kSelfSigned) {
    // A null first entry is taken as an empty server list.
    if (servers == nullptr || servers->Get(0) == nullptr) {
      OCSP_TOPIC(2, "%s: responder cert is self signed and there are no trusted ocsp servers", kFn);
      return kValOcspNoResponderCert;
    }
    bool trusted = false;
    ktPKObjects_iterator it(servers);
    for (; it.Current() != nullptr && !trusted; it.Next()) {
      ktCert *cert = static_cast<ktOCSPServer *>(it.Current())->Cert();
      trusted = cert != nullptr && cert->Equal(responder) != 0;
    }
    if (!trusted) {
      OCSP_TOPIC(2,
                 "%s: responder cert is self but it does not match any of the  trusted ocsp "
                 "servers",
                 kFn);
      return kValOcspNoResponderCert;
    }
    OCSP_TOPIC(3, "%s: responder's certificate is self signed and defined as a trusted server",
               kFn);
  }
  OCSP_TOPIC(3, "%s: validating responder's certificate", kFn);
  // Two slots: for the issuing CA answering for itself, slot 1 stays empty.
  ktCerts chain(2);
  ktPKobj_Ref(responder);
  chain.Set(0, responder);
  // The issuing CA answering for itself is validated alone: its own place in
  // the chain is being checked already, and [CA, CA] would not link by name
  // unless the CA is self-issued.
  if (kind == ResponderKind::kDelegated) {
    ktPKobj_Ref(issuer);
    chain.Set(1, issuer);
  } else if (kind == ResponderKind::kSelfSigned) {
    // The self-signed responder fills both slots, so the chain ends in itself as its own issuer.
    ktPKobj_Ref(responder);
    chain.Set(1, responder);
  }
  ktValParams params(0, 0, kResponderCertGrace, kResponderCertGrace, -1, -1, 1, 0);
  time_t earliest = 0;
  time_t valid_until = 0;
  int failing = -1;
  char text[256];
  // The temporary root CA made of the issuer is the anchor, and only path and signature checks are
  // asked for; no environment or callback is given, so the result comes back directly.
  int rc = ktCert_ValCerts(nullptr, temp_root, &chain, nullptr, &earliest, &valid_until, &params,
                           text, sizeof text, &failing, nullptr, nullptr, kResponderValFlags);
  // Only a negative result counts as failure; any other code goes back to ProcessResponse, which
  // likewise stops only on negatives.
  if (rc < 0) {
    OCSP_TOPIC(2, "%s: Validating the responder's certificate failed", kFn);
  }
  return rc;
}

// ParseResponse reads the status of the SingleResponse the match step
// found for a certificate.
int ParseResponse(const ktASN_SingleResponse *single, time_t *this_update, time_t *next_update) {
  static const char kFn[] = "parseResponse";
  if (single == nullptr || single->certStatus == nullptr) {
    OCSP_TOPIC(2, "%s: Missing response for requested cert", kFn);
    return kValOcspProcessFailed;
  }
  // A certStatus choice other than good, revoked or unknown leaves kValOcspGeneral.
  int rc = kValOcspGeneral;
  switch (single->certStatus->choiceId) {
    case kCertGood:
      OCSP_TOPIC(3, "%s: The certificate is valid", kFn);
      rc = kValOk;
      break;
    case kCertRevoked:
      OCSP_TOPIC(2, "%s: The certificate is revoked", kFn);
      rc = kValRevoked;
      break;
    case kCertUnknown:
      OCSP_TOPIC(2, "%s: The certificate status is unknown", kFn);
      rc = kValOcspStatusUnknown;
      break;
    default:
      break;
  }
  char text[64];
  // thisUpdate is stored for each certificate parsed, so when several are parsed the caller sees
  // that of the last, index 0 being the last in ProcessResponse's walk.
  time_t t = GeneralizedTime(single->thisUpdate);
  if (this_update != nullptr) {
    *this_update = t;
  }
  TimeText(t, text);
  OCSP_TOPIC(3, "%s: this update: %s", kFn, text);
  // nextUpdate is optional; when absent, *next_update keeps its earlier value, the -1
  // qvOcsp_processReply set or a previous certificate's time.
  if (single->nextUpdate != nullptr) {
    t = GeneralizedTime(*single->nextUpdate);
    TimeText(t, text);
    OCSP_TOPIC(3, "%s: next update: %s", kFn, text);
    if (next_update != nullptr) {
      *next_update = t;
    }
  } else {
    OCSP_TOPIC(3, "%s: next update info is not available", kFn);
  }
  return rc;
}

int ProcessResponse(ktASN_BasicOCSPResponse &basic, const ktCerts *chain, ktRootCA *root_ca,
                    ktCert *issuer, const qvBinBuf *nonce, time_t *this_update,
                    time_t *next_update) {
  static const char kFn[] = "processResponse";
  const ktASN_ResponseData *data = basic.tbsResponseData;
  if (data == nullptr) {
    OCSP_TOPIC(2, "%s: Malformed response. Missing ktASN_ResponseData", "validateResponderCert");
    return kValOcspProcessFailed;
  }
  // The version is checked before any work is spent on the responder.
  if (IsResponseVersionSupported(*data) == 0) {
    OCSP_TOPIC(2, "%s: Response version is not supported", kFn);
    return kValOcspGeneral;
  }
  ktCert *responder = nullptr;
  ResponderKind kind = ResponderKind::kDelegated;
  // The responder is identified first because its public key is needed for the signature check.
  int rc = GetResponderCert(basic, issuer, &responder, &kind);
  if (rc != 0) {
    OCSP_TOPIC(2,
               "%s: Cannot verify the responder's identity. missing information or responder not "
               "authorized",
               kFn);
    return rc;
  }
  OCSP_TOPIC(3, "%s: Got the responder's certificate", kFn);
  // From here the responder certificate is owned and released with ktFreePKobj on every return
  // below.
  std::unique_ptr<ktCert, int (*)(ktPKobj *)> responder_owner(responder, ktFreePKobj);
  // One slot per chain certificate, filled by the match step and read by the parse step.
  std::unique_ptr<const ktASN_SingleResponse *[]> singles(
      new (std::nothrow) const ktASN_SingleResponse *[chain->Count()]);
  if (singles == nullptr) {
    return kValOcspInternal;
  }
  // Signature, nonce and CertID matching run in this order and stop at the first negative result,
  // so a bad signature hides a nonce mismatch.
  rc = VerifyResponseSig(basic, responder);
  if (rc >= 0) {
    rc = CheckNonce(*data, nonce);
  }
  if (rc >= 0) {
    rc = ResponseMatchRequestedCerts(*data, chain, issuer, singles.get());
  }
  if (rc < 0) {
    return rc;
  }
  // A temporary root CA made of the issuer certificate anchors the responder's validation and is
  // released right after it.
  auto *temp_root =
      new (std::nothrow) ktRootCA(CertSubjectText(issuer), issuer, kTempCrlFetchMask, kTempCaKind,
                                  kTempObjectType, nullptr, 0, nullptr, kTempCacheTime);
  // When construction did not complete, the object is deleted directly, whereas a complete one is
  // released with ktFreePKobj below.
  if (temp_root == nullptr || temp_root->Imp() == nullptr) {
    delete temp_root;
    return kValOcspInternal;
  }
  // The trusted OCSP servers come from the caller's root CA, not from the temporary one.
  const ktPKObjects *servers =
      root_ca != nullptr && root_ca->RootCA() != nullptr ? root_ca->RootCA()->ocspServers : nullptr;
  rc = ValidateResponderCert(responder, issuer, temp_root, kind, servers);
  ktFreePKobj(temp_root);
  if (rc < 0) {
    return rc;
  }
  // A non-negative code from the responder validation is dropped; only negatives abort.
  rc = 0;
  // Certificates are parsed from the top index down, stopping at the first nonzero result, so a
  // revoked certificate's code is returned even when the others are good.
  for (int i = chain->Top(); i >= 0 && rc == 0; i--) {
    rc = ParseResponse(singles[i], this_update, next_update);
  }
  return rc;
}

// Each refusing OCSPResponseStatus gets its own validation code; any other value, 0 included,
// becomes kValOcspGeneral, though callers only pass statuses that are not successful.
int StatusCode(int status) {
  switch (status) {
    case kStatusMalformed:
      return kValOcspMalformedRequest;
    case kStatusInternalError:
      return kValOcspInternalError;
    case kStatusTryLater:
      return kValOcspTryLater;
    case kStatusSigRequired:
      return kValOcspSigRequired;
    case kStatusUnauthorized:
      return kValOcspUnauthorized;
    default:
      return kValOcspGeneral;
  }
}

// ---------------------------------------------------------------------------
// The check's state

void CancelTimeout(ktOcspValidationStat *st) {
  // timerSet allows one deschedule only, so the destructor can call this after the callback has
  // already cancelled without a second deschedule.
  if (st->timerSet) {
    // The stat is passed as its ktValidationStat base, the same pointer form T_event_schedule got
    // in ktOCSP_getRevocationState.
    T_event_deschedule(st->env, ktValRev_timeout, static_cast<ktValidationStat *>(st));
    st->timerSet = false;
  }
}

void KeepFirstError(ktOcspValidationStat *st, int rc, int position) {
  // Only the first nonzero code and its chain position are kept; later failures leave them as they
  // are, and a code of 0 never clears one.
  if (rc != 0 && st->error == 0) {
    st->error = rc;
    st->failingIndex = position;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Trusted servers

ktOCSPServer_imp::~ktOCSPServer_imp() {
  // Drops the certificate reference ktOCSPServer_New took.
  ktFreePKobj(cert);
}

const char *ktOCSPServer::URL() const noexcept {
  const ktOCSPServer_imp *imp = Server();
  // A server without data or URL yields an empty string rather than null; ktOCSP_getServerURL
  // turns even that into a URI name.
  return imp != nullptr && imp->url.c_str() != nullptr ? imp->url.c_str() : "";
}

ktCert *ktOCSPServer::Cert() const noexcept {
  // The certificate is borrowed; no reference is taken for the caller.
  return Server() != nullptr ? Server()->cert : nullptr;
}

ktOCSPServer *ktOCSPServer_New(const char *url, ktCert *cert) noexcept {
  // A non-empty URL and a certificate are required; null comes back otherwise, or when memory runs
  // out.
  if (url == nullptr || *url == '\0' || cert == nullptr) {
    return nullptr;
  }
  auto *imp = new (std::nothrow) ktOCSPServer_imp;
  if (imp == nullptr) {
    return nullptr;
  }
  imp->url.Set(url);
  // A stored length other than strlen means the URL was not taken whole, and the server is
  // refused.
  if (imp->url.Length() != static_cast<int>(strlen(url))) {
    delete imp;
    return nullptr;
  }
  auto *server = new (std::nothrow) ktOCSPServer(imp);
  if (server == nullptr) {
    delete imp;
    return nullptr;
  }
  // The reference is taken only once the server exists, so none of the failure paths above has to
  // release it.
  ktPKobj_Ref(cert);
  imp->cert = cert;
  return server;
}

ktOcspValidationStat::~ktOcspValidationStat() {
  // Cancels a pending timeout so the event loop cannot fire with freed state, then drops the root
  // CA reference ktOCSP_getRevocationState took.
  CancelTimeout(this);
  ktFreePKobj(rootCA);
}

ktOcspValidationStat_opaque::~ktOcspValidationStat_opaque() = default;

void ktOCSP_SetFetcher(const ktOCSPFetcher *fetcher) noexcept {
  // Only the pointer is kept; the fetcher must outlive every check that may still post or answer.
  g_fetcher = fetcher;
}

void ktOCSP_SetTrustedServers(ktPKObjects *servers) noexcept {
  // Takes ownership of servers; the old list is deleted unless the same list is passed again, and
  // passing null deletes the current one.
  if (servers != g_trusted_servers) {
    delete g_trusted_servers;
  }
  g_trusted_servers = servers;
}

// Gives the root CA a new list object holding the same entries, so a later
// ktOCSP_SetTrustedServers that deletes the global list leaves the root CA's list in place.
void ktOCSP_setParamsOnRootCA(ktRootCA *root_ca) noexcept {
  if (root_ca == nullptr || root_ca->RootCA() == nullptr) {
    return;
  }
  if (g_trusted_servers == nullptr) {
    // With no global list, servers set earlier on the root CA are replaced by none.
    root_ca->SetOCSPServers(nullptr);
    return;
  }
  auto *copy = new (std::nothrow) ktPKObjects;
  // When allocation fails, the root CA keeps the servers it already had.
  if (copy == nullptr) {
    return;
  }
  for (ktPKObjects_iterator it(g_trusted_servers); it.Current() != nullptr; it.Next()) {
    copy->Add(it.Current());
  }
  root_ca->SetOCSPServers(copy);
}

// ---------------------------------------------------------------------------
// Responder URLs

ktGNs *ktOCSP_getServerAccessInfo(const ktCert *cert) noexcept {
  static const char kFn[] = "ktOCSP_getServerAccessInfo";
  const ktAuthorityInfoAccess_imp *aia = cert != nullptr ? cert->AuthorityInfoAccess() : nullptr;
  if (aia == nullptr) {
    OCSP_TOPIC(3, "%s: %s", kFn, "No AuthorityInfoAccess extension in cert");
    return nullptr;
  }
  OCSP_TOPIC(3, "%s: %s", kFn, "got the access info from the cert");
  // The caller owns the returned list of the extension's OCSP locations; it may be empty, and it
  // is null when the extension is absent or allocation fails.
  auto *list = new (std::nothrow) ktGNs;
  if (list != nullptr) {
    aia->Locations(id_ad_ocsp, list);
  }
  return list;
}

// Servers configured on the root CA come first; the certificate's AuthorityInfoAccess is used only
// when the root CA has no server list or its list yields no names.
ktGNs *ktOCSP_getServerURL(ktRootCA *root_ca, const ktCert *cert) noexcept {
  OCSP_TOPIC(3, "ktOCSP_getServerURL: look for the url on the root ca");
  const ktPKObjects *servers =
      root_ca != nullptr && root_ca->RootCA() != nullptr ? root_ca->RootCA()->ocspServers : nullptr;
  if (servers != nullptr) {
    auto *list = new (std::nothrow) ktGNs;
    // An allocation failure returns null instead of falling back to the certificate's access
    // information.
    if (list == nullptr) {
      return nullptr;
    }
    for (ktPKObjects_iterator it(servers); it.Current() != nullptr; it.Next()) {
      const char *url = static_cast<ktOCSPServer *>(it.Current())->URL();
      OCSP_TOPIC(3, "ktOCSP_getServerURL: got url from ocsp server: %s", url);
      // Each server becomes a URI general name, even one whose URL is empty.
      ktGN name(ktGN_URI, url, static_cast<int>(strlen(url)));
      list->AppendCopy(&name);
      OCSP_TOPIC(3, "ktOCSP_getServerURL: add %s to url list", url);
    }
    if (list->Count() > 0) {
      return list;
    }
    delete list;
  }
  return ktOCSP_getServerAccessInfo(cert);
}

// ---------------------------------------------------------------------------
// Requests

int qvOcsp_createRequest(const ktCert *cert, const ktCert *issuer, int sign, void *, qvBinBuf *der,
                         qvBinBuf *nonce) noexcept {
  static const char kFn[] = "qvOcsp_createRequest";
  OCSP_TOPIC(3, "%s: Entering", kFn);
  if (sign != 0) {
    OCSP_TOPIC(2, "%s: signing requests not implemented yet. continue", kFn);
  }
  // der is required; cert may be null, which builds a request with only the nonce and no
  // certificate entry, but a given cert needs its issuer and its parsed form.
  if (der == nullptr || (cert != nullptr && (issuer == nullptr || cert->Cert() == nullptr))) {
    return kValBadInput;
  }
  ktASN_OCSPRequest request;
  request.tbsRequest = new (std::nothrow) ktASN_TBSRequest;
  if (request.tbsRequest == nullptr) {
    OCSP_TOPIC(2, "%s: failed to allocate memory for ktASN_TBSRequest", kFn);
    return kValOcspInternal;
  }
  ktASN_TBSRequest *tbs = request.tbsRequest;
  // v1 is written out although it is the default: responders echo what
  // they got, and peers of this client expect the explicit form.
  tbs->version = new (std::nothrow) ktASN_Version2(ktASN_Version2::v1);
  if (tbs->version == nullptr) {
    OCSP_TOPIC(2, "%s: failed to allocate memory for ktASN_Version2", kFn);
    return kValOcspInternal;
  }
  // The nonce extension is made before any entry, so even a request without a certificate carries
  // a fresh nonce.
  int rc = CreateExtensions(tbs, nonce);
  if (rc != 0) {
    return rc;
  }
  if (cert != nullptr) {
    ktASN_Request *entry = tbs->requestList.Append();
    if (entry == nullptr) {
      OCSP_TOPIC(2, "%s: failed to allocate memory for ktASN_Request", kFn);
      return kValOcspInternal;
    }
    entry->reqCert = new (std::nothrow) ktASN_CertID;
    if (entry->reqCert == nullptr) {
      OCSP_TOPIC(2, "%s: failed to allocate memory for ktASN_CertID", kFn);
      return kValOcspInternal;
    }
    // The CertID names SHA-1, the digest SetCertInfoInRequest uses for both hashes.
    entry->reqCert->hashAlgorithm = ktASN_NewAlgorithmIdentifier(id_sha1, nullptr);
    if (entry->reqCert->hashAlgorithm == nullptr) {
      OCSP_TOPIC(2, "%s: failed to allocate memory for kt_New_AlgID", kFn);
      return kValOcspInternal;
    }
    rc = SetCertInfoInRequest(entry->reqCert, cert, issuer);
    if (rc != 0) {
      return rc;
    }
  }
  // der is emptied first so the encoding does not follow what the buffer held before.
  der->Resize(0);
  if (BEncIntoGrowBuf(&request, der, 1) != 0) {
    OCSP_TOPIC(2, "%s: failed to encode OCSP request", kFn);
    return kValOcspEncodeFailed;
  }
  // With debug printing on, the request is dumped as "req_" plus the sanitised subject.
  if (dodebugprt != 0) {
    DumpToTemp(SafeDumpName("req_", CertSubjectText(cert)), der->Data(), der->Length());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Replies

int qvOcsp_processReply(const unsigned char *reply, int length, const ktCerts *chain,
                        ktRootCA *root_ca, const ktCert *issuer, const qvBinBuf *nonce, int, int,
                        time_t *this_update, time_t *next_update) noexcept {
  static const char kFn[] = "qvOcsp_processReply";
  OCSP_TOPIC(4, "%s: Entering", kFn);
  // Both times start at -1, so a failure before parsing leaves them marked as unavailable.
  if (this_update != nullptr) {
    *this_update = -1;
  }
  if (next_update != nullptr) {
    *next_update = -1;
  }
  if (reply == nullptr || length <= 0) {
    OCSP_TOPIC(2, "%s: Invalid input, no reply data", kFn);
    return kValBadInput;
  }
  // The issuer is required because the CertIDs are checked against its key and because it anchors
  // the responder's validation.
  if (chain == nullptr || chain->Count() == 0 || issuer == nullptr) {
    return kValBadInput;
  }
  if (dodebugprt != 0) {
    // Each reply dump takes the next counter value, so dumps within one process do not overwrite
    // each other.
    DumpToTemp("rep_" + std::to_string(++g_reply_dump_count), reply, length);
  }
  ktASN_OCSPResponse response;
  if (ktASN_DecodeBuf(&response, reply, length) != 0) {
    OCSP_TOPIC(2, "%s: failed to decode the ktASN_OCSPResponse", kFn);
    return kValOcspDecodeFailed;
  }
  int status = response.responseStatus.GetValue();
  // A refusing status is mapped before responseBytes is looked at, since such replies carry none.
  if (status != kStatusSuccessful) {
    OCSP_TOPIC(2, "%s: got bad reply status rsponse, %d", kFn, status);
    return StatusCode(status);
  }
  if (response.responseBytes == nullptr) {
    OCSP_TOPIC(2, "%s: invalid response", kFn);
    return kValOcspGeneral;
  }
  // Only the basic response type is understood; its DER sits inside the response OCTET STRING and
  // is decoded on its own.
  if (response.responseBytes->responseType != id_pkix_ocsp_basic) {
    OCSP_TOPIC(2, "%s: only ktASN_id_pkix_ocsp_basic response type is supported", kFn);
    return kValOcspGeneral;
  }
  ktASN_BasicOCSPResponse basic;
  const ktAsnOcts &octets = response.responseBytes->response;
  if (ktASN_DecodeBuf(&basic, octets.Octets(), octets.Length()) != 0) {
    OCSP_TOPIC(2, "%s: failed to decode the response", kFn);
    return kValOcspDecodeFailed;
  }
  // The issuer is only read, but the temporary root CA takes a reference.
  int rc = ProcessResponse(basic, chain, root_ca, const_cast<ktCert *>(issuer), nonce, this_update,
                           next_update);
  OCSP_TOPIC(3, "qvOcsp_processReply: returning rc %d", rc);
  // Every non-negative result becomes 0; negative codes pass through unchanged.
  return rc >= 0 ? 0 : rc;
}

int isReplyTimeRecent(time_t t) noexcept {
  char text[64];
  TimeText(t, text);
  OCSP_TOPIC(3, "isReplyTimeRecent: reply from responder is updated to: %s (%d)", text,
             static_cast<int>(t));
  time_t now = zaric::cache_now();
  TimeText(now, text);
  OCSP_TOPIC(3, "isReplyTimeRecent: current time is: %s (%d)", text, static_cast<int>(now));
  // thisUpdate must lie within two hours either side of now, bounds included: with now at 10000,
  // 2800 to 17200 pass; a -1 (no time) passes only if now is at most 7199.
  return (t >= now - kReplyWindow && t <= now + kReplyWindow) ? 1 : 0;
}

int ktFetchOCSP_cb(const unsigned char *reply, int length, void *opaque) noexcept {
  static const char kFn[] = "ktFetchOCSP_cb";
  if (opaque == nullptr) {
    OCSP_TOPIC(2, "%s: invalid opaque!!", kFn);
    return -1;
  }
  // opaque is the per-position record the poster gave the fetcher: the check's state, the chain
  // position, its nonce and how many responders are still to answer.
  auto *op = static_cast<ktOcspValidationStat_opaque *>(opaque);
  auto *st = static_cast<ktOcspValidationStat *>(op->stat);
  int n = op->position;
  // Each chain position owns one bit of pending (answers still out) and of posted (verdict still
  // awaited).
  uint32_t bit = 1u << n;
  OCSP_TOPIC(3, "%s: Entering, reply len = %d ", kFn, length);
  // The last awaited answer for this position clears its pending bit; earlier answers from other
  // URLs only count down.
  if (--op->responders <= 0) {
    OCSP_TOPIC(3, "%s: replies for this level (%d) have arrived from all servers", kFn, n);
    st->pending &= ~bit;
  }
  // Answers are judged while someone waits for the verdict: the callback,
  // or, for an answer given inside its fetch call, the poster itself, which
  // returns the verdict when the check has no callback.
  bool judged = (st->posted & bit) != 0 && (st->callback != nullptr || st->asking);
  // An empty or failed fetch (length below 1) counts as a connection failure for this position.
  if (judged && length < 1) {
    OCSP_TOPIC(2, "%s: cannot process reply for this level (%d); reply len = %d", kFn, n, length);
    KeepFirstError(st, kValOcspConnectFailed, n);
  } else if (judged) {
    OCSP_TOPIC(3, "%s: about to process the reply.", kFn);
    // The reply is judged against a one-certificate chain holding this position's certificate,
    // with the next certificate up as issuer and this position's own nonce.
    ktCerts one(1);
    ktCert *cert = st->chain->Get(n);
    ktPKobj_Ref(cert);
    one.Set(0, cert);
    time_t this_update = -1;
    time_t next_update = -1;
    int rc = qvOcsp_processReply(reply, length, &one, st->rootCA, st->chain->Get(n + 1), &op->nonce,
                                 st->flag1, st->flag2, &this_update, &next_update);
    // A revocation with no callback is only recorded; with a callback it is reported at once and
    // ends the check.
    if (rc == kValRevoked && st->callback == nullptr) {
      KeepFirstError(st, rc, n);
    } else if (rc == kValRevoked) {
      // The timer is cancelled before the call so the timeout cannot deliver a second verdict.
      CancelTimeout(st);
      ktValidationCallback callback = st->callback;
      // Cleared before the call so that no later answer, nor the final report below, reports
      // again.
      st->callback = nullptr;
      callback(kValRevoked, 0, n, -1, st->opaque);
    } else {
      if (rc == 0) {
        // A good answer narrows the validity to the earliest nextUpdate seen so far.
        st->validUntil = ktValidationEarlierUntil(st->validUntil, next_update);
        // A good but stale answer becomes kValOcspResponseTooOld, and its position stops being
        // awaited, so later answers for it are not judged.
        if (isReplyTimeRecent(this_update) == 0) {
          OCSP_TOPIC(2, "%s: the reply is too old", kFn);
          rc = kValOcspResponseTooOld;
          st->posted &= ~bit;
        }
      }
      // The first failure stands: a later good answer, from another
      // responder or for another position, must not clear it.
      KeepFirstError(st, rc, n);
    }
  }
  // Once every responder of this position has answered, the position stops being awaited and its
  // opaque is freed, unless the poster is still in its fetch loop and will free it itself.
  if (op->responders <= 0) {
    st->posted &= ~bit;
    // The poster still counts on its opaque until its own loop is done.
    if (!op->posting) {
      delete op;
    }
  }
  // While the check is still posting, an answer given inside its fetch
  // call only records its verdict: ktOCSP_getRevocationState reports and
  // frees once every position was asked.
  if (st->asking) {
    return 0;
  }
  // When no position is awaited any more, the verdict goes out once: the first error with its
  // position, or 0 with position 0 and the combined validUntil.
  if (st->posted == 0 && st->callback != nullptr) {
    CancelTimeout(st);
    ktValidationCallback callback = st->callback;
    st->callback = nullptr;
    callback(st->error, 0, st->error != 0 ? st->failingIndex : 0, st->validUntil, st->opaque);
  }
  // The state is freed only when no answer is still out, since any outstanding answer would touch
  // it; a check whose verdict was already given stays alive until then.
  if (st->pending == 0) {
    delete st;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The check

int ktOCSP_getRevocationState(ktRootCA *root_ca, const ktCerts *chain, int *failing,
                              ktValidationCallback callback, void *opaque, int timeout_ms,
                              ktd_env *env) noexcept {
  static const char kFn[] = "ktOCSP_getRevocationState";
  OCSP_TOPIC(4, "%s: Entering. %d certs in chain", kFn, chain != nullptr ? chain->Count() : 0);
  if (g_fetcher == nullptr || g_fetcher->fetch == nullptr) {
    OCSP_TOPIC(2, "%s: OCSP fetcher was not initialized. this should not happen!!!", kFn);
    return kValBadInput;
  }
  // Positions 0 .. top - 1 each take one bit of the masks. An empty chain
  // has nothing whose state could be good.
  if (root_ca == nullptr || chain == nullptr || chain->Top() < 0 ||
      chain->Top() > kValidationMaskBits) {
    return kValBadInput;
  }
  // The root CA's OCSP server list is refreshed from the trusted servers before any URL is looked
  // up.
  ktOCSP_setParamsOnRootCA(root_ca);
  auto *st = new (std::nothrow) ktOcspValidationStat;
  if (st == nullptr) {
    return kValOcspInternal;
  }
  // The chain is copied so that it outlives the caller's, since answers may arrive after this
  // returns.
  st->chain = new (std::nothrow) ktCerts(*chain);
  if (st->chain == nullptr) {
    delete st;
    return kValOcspInternal;
  }
  // A root CA reference is kept for the same reason; the state's destructor drops it.
  ktPKobj_Ref(root_ca);
  st->rootCA = root_ca;
  st->callback = callback;
  st->opaque = opaque;
  st->env = env;
  // While asking is set, an answer given inside a fetch call only records its verdict, and the
  // verdict is decided here after the loop.
  st->asking = true;
  int result = 0;
  int bad_position = -1;
  // Positions run from the one below the top down to 0; the top certificate only serves as an
  // issuer and is never queried.
  for (int n = st->chain->Top() - 1; n >= 0; n--) {
    ktCert *issuer = st->chain->Get(n + 1);
    ktCert *cert = st->chain->Get(n);
    if (issuer == nullptr || cert == nullptr) {
      result = kValBadInput;
      bad_position = n;
      break;
    }
    // The URL list is owned for this position and freed at the end of each pass.
    std::unique_ptr<ktGNs> urls(ktOCSP_getServerURL(root_ca, cert));
    if (urls == nullptr || urls->Count() == 0) {
      if (urls == nullptr) {
        OCSP_TOPIC(2, "%s: failed to obtain the OCSP server's url", kFn);
      } else {
        OCSP_TOPIC(2, "%s: No url for cert 0x%" PRIxPTR, kFn, zaric::ptr_value(cert));
      }
      result = kValOcspNoUrl;
      bad_position = n;
      break;
    }
    // One opaque per position, shared by all of that position's URLs.
    auto *op = new (std::nothrow) ktOcspValidationStat_opaque;
    if (op == nullptr) {
      result = kValOcspInternal;
      bad_position = n;
      break;
    }
    qvBinBuf request;
    // The request's nonce is stored in the opaque so that each answer for this position is checked
    // against it.
    int rc = qvOcsp_createRequest(cert, issuer, 0, nullptr, &request, &op->nonce);
    if (rc != 0) {
      OCSP_TOPIC(2, "%s: failed to create an OCSP request for cert 0x%" PRIxPTR, kFn,
                 zaric::ptr_value(cert));
      delete op;
      result = rc;
      bad_position = n;
      break;
    }
    op->stat = st;
    op->position = n;
    op->env = env;
    uint32_t bit = 1u << n;
    // Every URL is counted and the bits are set before the first post, so
    // that an answer given inside its fetch call finds itself awaited and
    // judged.
    op->responders = urls->Count();
    op->posting = true;
    st->pending |= bit;
    st->posted |= bit;
    int posted = 0;
    for (int i = 0; i < urls->Count(); i++) {
      // Every URL gets the same request octets, opaque and callback, and the callback may run
      // before fetch returns.
      int post = g_fetcher->fetch(g_fetcher->user, urls->Get(i), 0, request.Data(),
                                  request.Length(), ktFetchOCSP_cb, op);
      // A failed post stops posting to the remaining URLs and, after the bookkeeping below, ends
      // the loop over positions.
      if (post != 0) {
        OCSP_TOPIC(2, "%s: Failed to post the request to the ocsp server", kFn);
        rc = kValOcspPostFailed;
        break;
      }
      posted++;
      OCSP_TOPIC(3,
                 "%s: Request %d of cert 0x%" PRIxPTR ", ca-cert 0x%" PRIxPTR ", root 0x%" PRIxPTR
                 " had been sent to the ocsp server",
                 kFn, i, zaric::ptr_value(cert), zaric::ptr_value(issuer),
                 zaric::ptr_value(root_ca));
    }
    // The URLs never posted will not answer.
    op->responders -= urls->Count() - posted;
    // From here the callback may free the opaque once the last answer arrives.
    op->posting = false;
    // With 3 URLs where the second post fails, 1 was posted and responders becomes 3 - 2 = 1, or 0
    // if that answer already came inside its fetch call, in which case the position is settled
    // here.
    if (op->responders <= 0) {
      // Nothing is out for this position: nothing posted, or every answer
      // came inside its fetch call.
      st->pending &= ~bit;
      st->posted &= ~bit;
      delete op;
    }
    if (rc != 0) {
      result = rc;
      bad_position = n;
      break;
    }
  }
  // From here answers report and free through the callback.
  st->asking = false;
  // A revoked certificate answered inside its fetch call was reported at
  // once through the callback.
  bool reported = callback != nullptr && st->callback == nullptr;
  // On failure the position goes to failing and the code is returned; the callback is dropped, so
  // answers still out for other positions report nothing but free the state when the last one
  // arrives.
  if (bad_position >= 0) {
    if (failing != nullptr) {
      *failing = bad_position;
    }
    st->callback = nullptr;
    if (st->pending == 0) {
      // Nothing is out: no answer will ever come to free the state.
      delete st;
    }
    // When a revocation already went through the callback, kValAsync tells the caller that the
    // verdict went that way.
    return reported ? kValAsync : result;
  }
  // Nothing pending means every answer came inside its fetch call, so the verdict is returned here
  // and the state freed, without calling the callback.
  if (st->pending == 0) {
    // Every answer is in already: the verdict is known here.
    result = reported ? kValAsync : st->error;
    // failing is set only for a real error, to the position KeepFirstError kept.
    if (result != kValAsync && result != 0 && failing != nullptr) {
      *failing = st->failingIndex;
    }
    delete st;
    return result;
  }
  // A timer is armed only while answers are out and only for a positive timeout; without one the
  // check waits for every answer.
  if (timeout_ms > 0) {
    T_event_schedule(env, timeout_ms, ktValRev_timeout, static_cast<ktValidationStat *>(st));
    st->timerSet = true;
  }
  // The verdict comes later through the callback, once every awaited position has answered.
  return kValAsync;
}
