// Certificates: construction from DER, the subject key, accessors and the
// printed form.
#include "pki/certs/cert.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "asn1/runtime/asn_util.h"
#include "pki/certs/cert_internal.h"
#include "pki/keys/rsa_key.h"
#include "platform/base/herror.h"
#include "platform/containers/kt_stream.h"

namespace {

// The import type of ktPubKey_NewRSA for a DER RSAPublicKey.
constexpr int kRsaImportPublic = 1;

// The subject key's algorithms: RSA under any of the identifiers issuers
// have put there, DSA (refused with its own text), anything else.
enum class KeyKind { kRsa, kDsa, kOther };

// Sorts the subject key's algorithm identifier into the three cases the constructor branches on.
// The three RSA signature identifiers count as RSA keys, so a certificate that carries one of them
// in the key field is read the same way as one with rsaEncryption.
KeyKind KindOf(const ktAsnOid &oid) {
  if (oid == rsaEncryption || oid == md5WithRSAEncryption || oid == sha1WithRSAEncryption ||
      oid == id_sha1WithRSASignature) {
    return KeyKind::kRsa;
  }
  if (oid == id_dsa_with_sha1 || oid == id_dsa) {
    return KeyKind::kDsa;
  }
  return KeyKind::kOther;
}

// KeyOctets gives the subject key BIT STRING's octets and their count (bits
// rounded up to whole octets).
const uint8_t *KeyOctets(const ktASN_SubjectPublicKeyInfo &info, int *length) {
  *length = (info.subjectPublicKey.BitLen() + 7) / 8;
  // Partial octets round up, so 2160 bits give 270 octets and 2161 bits give 271. The pointer
  // points into |info|, so it is valid only while the decoded certificate it came from is alive.
  return info.subjectPublicKey.Octets();
}

// Decode decodes |der| as one certificate with its mandatory parts present.
bool Decode(const qvBinBuf &der, ktASN_Certificate *cert) {
  // The tests run in order and stop at the first failure. NULL data is refused before any
  // decoding. After a good decode, the three pointer tests let callers dereference
  // tbsCertificate->subjectPublicKeyInfo->algorithm without checking again.
  return der.Data() != nullptr && ktASN_DecodeBuf(cert, der.Data(), der.Length()) == 0 &&
         cert->tbsCertificate != nullptr && cert->tbsCertificate->subjectPublicKeyInfo != nullptr &&
         cert->tbsCertificate->subjectPublicKeyInfo->algorithm != nullptr;
}

}  // namespace

ktSigned_imp::~ktSigned_imp() = default;

// Each call overwrites the earlier text, so the text read later belongs to the latest SetError. ok
// stays 0 once it has been cleared.
void ktSigned_imp::SetError(const char *text) noexcept {
  error.Set(text);
  ok = 0;
}

bool ktSigned_imp::TakeDer(const void *der_bytes, int length) noexcept {
  // When the bytes are refused, der stays empty, so BufData and BufLen then give NULL and 0.
  if (der_bytes == nullptr || length <= 0) {
    SetError("Empty data");
    return false;
  }
  der.Assign(der_bytes, length);
  return true;
}

void ktSigned_imp::ParseExtensions(ktExtensionList *list, const ktASN_Extensions *exts,
                                   const ktExtParserEntry *table) noexcept {
  // The returned identifier points into |exts|, which belongs to a decoded certificate that the
  // caller frees when it returns. Only a copy can outlive this call.
  const ktAsnOid *unhandled = ktParseExtensions(list, exts, table);
  if (unhandled != nullptr) {
    unhandledCritical.reset(new (std::nothrow) ktAsnOid(*unhandled));
    // Without the copy the object would look fully understood.
    if (unhandledCritical == nullptr) {
      SetError("Error Decoding");
    }
  }
}

// Each step either passes or calls SetError and returns, so a failed certificate keeps the
// defaults of every later field. A decode failure leaves issuer and subject NULL; a missing
// validity leaves notBefore and notAfter at 0. The decoded tree is local, and only copies of its
// parts stay in the object.
ktCert_imp::ktCert_imp(const void *der_bytes, int length) noexcept {
  if (!TakeDer(der_bytes, length)) {
    return;
  }
  ktASN_Certificate cert;
  if (!Decode(der, &cert)) {
    SetError("Error Decoding");
    return;
  }
  const ktASN_TBSCertificate &tbs = *cert.tbsCertificate;
  // The encoded field counts from zero: an encoded 2 gives version 3, and an absent field (the v1
  // default) gives 1.
  version = tbs.version != nullptr ? tbs.version->GetValue() + 1 : 1;
  serial = tbs.serialNumber;
  issuer.reset(new (std::nothrow) ktDN(&tbs.issuer));
  subject.reset(new (std::nothrow) ktDN(&tbs.subject));
  // Both names are needed by the printer, which dereferences them without checks once ok is set.
  if (issuer == nullptr || subject == nullptr) {
    SetError("Error Decoding");
    return;
  }
  if (tbs.validity == nullptr || tbs.validity->notBefore == nullptr ||
      tbs.validity->notAfter == nullptr) {
    SetError("No validity period");
    return;
  }
  notBefore = ktASN_Time2time(tbs.validity->notBefore);
  notAfter = ktASN_Time2time(tbs.validity->notAfter);
  switch (KindOf(tbs.subjectPublicKeyInfo->algorithm->algorithm)) {
    case KeyKind::kRsa:
      break;
    case KeyKind::kDsa:
      SetError("DSA key not supported");
      return;
    case KeyKind::kOther:
      SetError("Not RSA key");
      return;
  }
  int key_len = 0;
  const uint8_t *key = KeyOctets(*tbs.subjectPublicKeyInfo, &key_len);
  // Only the key's encoding is checked here. PubKey makes the key object itself later, from the
  // kept DER.
  if (!qvRSA_DER_Valid(key, key_len, 0)) {
    SetError("Error decoding key");
    return;
  }
  // A critical extension that is not understood leaves the certificate
  // usable: validation refuses it, printing names it.
  ParseExtensions(&extensions, tbs.extensions, ktCertExtParsers);
}

// Releases the reference that PubKey stored in pubKey when it built the key.
ktCert_imp::~ktCert_imp() {
  ktFreePKobj(pubKey);
}

int ktSigned::IsOK() const noexcept {
  return Signed() != nullptr ? Signed()->ok : 0;
}

const char *ktSigned::ErrorText() const noexcept {
  if (Signed() == nullptr) {
    return "";
  }
  // An empty qvString may give a NULL c_str; it is mapped to "" so callers can print the result
  // directly.
  const char *text = Signed()->error.c_str();
  return text != nullptr ? text : "";
}

const uint8_t *ktSigned::BufData() const noexcept {
  return Signed() != nullptr ? Signed()->der.Data() : nullptr;
}

int ktSigned::BufLen() const noexcept {
  return Signed() != nullptr ? Signed()->der.Length() : 0;
}

int ktSigned::Verify(ktPubKey *issuer_key) const noexcept {
  // A handle without implementation passes NULL and 0, and kt_VerifySigned decides the outcome.
  return kt_VerifySigned(issuer_key, BufData(), BufLen());
}

// If the allocation fails, the handle has no implementation, and every accessor then answers as
// for an object that is not OK.
ktCert::ktCert(const void *der, int length) noexcept
    : ktSigned(new (std::nothrow) ktCert_imp(der, length)) {}

const ktDN *ktCert::Issuer() const noexcept {
  return Cert() != nullptr ? Cert()->issuer.get() : nullptr;
}

const ktDN *ktCert::Subject() const noexcept {
  return Cert() != nullptr ? Cert()->subject.get() : nullptr;
}

ktPubKey *ktCert::PubKey() noexcept {
  ktCert_imp *imp = Cert();
  if (imp == nullptr) {
    return nullptr;
  }
  if (imp->pubKey != nullptr) {
    return imp->pubKey;
  }
  // The object keeps only the DER, not the decoded tree, so the certificate is decoded again to
  // reach the key octets. Those octets must be used before cert goes out of scope.
  ktASN_Certificate cert;
  if (!Decode(imp->der, &cert)) {
    imp->SetError("Error Decoding");
    return nullptr;
  }
  int key_len = 0;
  const uint8_t *octets = KeyOctets(*cert.tbsCertificate->subjectPublicKeyInfo, &key_len);
  ktPubKey *key = ktPubKey_NewRSA(kRsaImportPublic, octets, key_len);
  // A key object that comes back without key material is released as well, so only a complete key
  // is ever cached.
  if (key == nullptr || !key->HasKey()) {
    ktFreePKobj(key);
    imp->SetError("Error decoding key");
    return nullptr;
  }
  // Later calls return this cached pointer without decoding again; the destructor releases it.
  imp->pubKey = key;
  return key;
}

int ktCert::Equal(const ktCert *other) const noexcept {
  // Lengths are compared first. Two certificates with no bytes at all (both lengths 0) count as
  // equal, and a NULL |other| gives 0.
  if (other == nullptr || BufLen() != other->BufLen()) {
    return 0;
  }
  if (BufLen() == 0) {
    return 1;
  }
  return memcmp(BufData(), other->BufData(), static_cast<size_t>(BufLen())) == 0 ? 1 : 0;
}

namespace {

// Find returns the object of extension |oid| of |cert|, NULL when absent.
const ktExtension_imp *Find(const ktCert &cert, const ktAsnOid &oid) {
  // A handle without implementation has no extensions to search.
  if (cert.Cert() == nullptr) {
    return nullptr;
  }
  const ktExtension *ext = cert.Cert()->extensions.Find(oid);
  // ktExtensionList::Find returns the first match from the head of the list, which is the
  // extension pushed last.
  return ext != nullptr ? ext->Imp() : nullptr;
}

}  // namespace

// Each accessor finds its extension by identifier; the parser of that
// identifier made an object of the class it is cast to.
const ktBasicConstraint_imp *ktCert::BasicConstraints() const noexcept {
  return static_cast<const ktBasicConstraint_imp *>(Find(*this, id_ce_basicConstraints));
}

const ktKeyUsage_imp *ktCert::KeyUsage() const noexcept {
  return static_cast<const ktKeyUsage_imp *>(Find(*this, id_ce_keyUsage));
}

const ktExtKeyID_imp *ktCert::SubjectKeyId() const noexcept {
  return static_cast<const ktExtKeyID_imp *>(Find(*this, id_ce_subjectKeyIdentifier));
}

const ktExtKeyID_imp *ktCert::AuthorityKeyId() const noexcept {
  return static_cast<const ktExtKeyID_imp *>(Find(*this, id_ce_authorityKeyIdentifier));
}

const ktAuthorityInfoAccess_imp *ktCert::AuthorityInfoAccess() const noexcept {
  return static_cast<const ktAuthorityInfoAccess_imp *>(Find(*this, id_pe_authorityInfoAccess));
}

// Returns a pointer to the object's names member, so it stays valid as long as the certificate
// does.
const ktGNs *ktCert::CRLDistributionPoints() const noexcept {
  const auto *ext = static_cast<const ktExtGN_imp *>(Find(*this, id_ce_cRLDistributionPoints));
  return ext != nullptr ? &ext->names : nullptr;
}

int ktCert::ExtensionCritical(const ktAsnOid &oid) const noexcept {
  return Cert() != nullptr ? Cert()->extensions.IsCritical(oid) : 0;
}

// The try block catches std::bad_alloc from building the indent strings, so a memory failure only
// cuts the text short.
void ktCert::PrintToStream(KtStream *s, int level, int indent) noexcept try {
  ktCert_imp *imp = Cert();
  if (s == nullptr) {
    return;
  }
  std::string in = zaric::tabs(indent);
  if (imp == nullptr || !imp->ok) {
    zaric::stream_printf(s, "%sError: %s\n", in.c_str(), ErrorText());
    return;
  }
  if (level > 1) {
    zaric::stream_printf(s, "%sX509 Certificate Version %d\n", in.c_str(), imp->version);
    qvString text;
    if (imp->unhandledCritical != nullptr) {
      AsnOid2ktString(text, *imp->unhandledCritical);
      zaric::stream_printf(s, "%sUnhandled critical extension %s\n", in.c_str(),
                           text.c_str() != nullptr ? text.c_str() : "");
    }
    AsnInt2ktString(text, &imp->serial);
    zaric::stream_printf(s, "%sSerial Number: %s\n", in.c_str(),
                         text.c_str() != nullptr ? text.c_str() : "");
    // ok being set means the constructor got past the name allocation, so issuer and subject are
    // non-NULL here.
    const char *issuer = imp->issuer->GetString();
    zaric::stream_printf(s, "%sIssuer: %s\n", in.c_str(), issuer != nullptr ? issuer : "");
  }
  const char *subject = imp->subject->GetString();
  zaric::stream_printf(s, "%sSubject: %s\n", in.c_str(), subject != nullptr ? subject : "");
  if (level > 1) {
    char when[64];
    ktCtime_no_nl(imp->notBefore, when);
    zaric::stream_printf(s, "%sNot valid before: %s Local Time\n", in.c_str(), when);
    ktCtime_no_nl(imp->notAfter, when);
    zaric::stream_printf(s, "%sNot valid after:  %s Local Time\n", in.c_str(), when);
  }
  // At level 3 the extensions are written in one of two places: inside this branch when no key has
  // been made, which then returns early, or by the level > 1 block below. Either way they appear
  // once.
  if (level == 3) {
    if (imp->pubKey == nullptr) {
      imp->extensions.PrintToStream(s, indent);
      return;
    }
    // The key's own printer writes to the debug output only.
    HERROR_DEBUG(0, "PubKey:");
    imp->pubKey->Herror();
  }
  if (level > 1) {
    imp->extensions.PrintToStream(s, indent);
  }
} catch (const std::bad_alloc &) {
}

void ktCert::Herror(int level) noexcept {
  if (!dodebugprt) {
    return;
  }
  // The whole text is collected first so that it goes out as one debug message rather than one
  // message per line.
  KtStream s;
  PrintToStream(&s, level, 0);
  herror_func(0, 0, "%s", s.data());
}

ktCert *ktCert_FromDER(const void *der, int length) noexcept {
  // These inputs are refused before anything is allocated.
  if (der == nullptr || length <= 0) {
    return nullptr;
  }
  auto *cert = new (std::nothrow) ktCert(der, length);
  // A certificate that is not OK is released here, so callers get either NULL or a usable
  // certificate. A failed allocation also gives NULL.
  if (cert != nullptr && !cert->IsOK()) {
    ktFreePKobj(cert);
    return nullptr;
  }
  return cert;
}

void ktCert_Herror_buf(const void *der, int length) noexcept {
  if (!dodebugprt) {
    return;
  }
  if (length == 0) {
    herror_func(0, 0, "ktCert_Herror_buf: empty buf");
  }
  // A stack handle is built from the bytes. A certificate that fails prints only its Error line,
  // because PrintToStream stops there.
  ktCert cert(der, length);
  cert.Herror(3);
  DeleteImp(&cert);
}
