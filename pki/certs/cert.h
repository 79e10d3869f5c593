// Certificates: ktCert, a reference-counted object built from DER bytes that
// keeps the bytes and the fields the rest of the system reads (version,
// serial, issuer and subject, validity, parsed extensions) and makes its RSA
// subject key on demand. Only RSA subject keys are accepted. ktSigned_imp,
// the base it shares with the CRL object, keeps the bytes, a validity flag
// and an error text.
//
// Construction never fails outright: a certificate that could not be built
// is "not OK" (IsOK 0) with one of the texts "Empty data", "Error Decoding",
// "No validity period", "DSA key not supported", "Not RSA key" or "Error
// decoding key". A certificate is immutable after construction except for
// its cached key. No locks: a certificate is shared by reference counting
// within one thread at a time (pki/keys/pk_obj.h).
#ifndef ZARIC_PKI_CERTS_CERT_H
#define ZARIC_PKI_CERTS_CERT_H

#include <cstdint>
#include <ctime>
#include <memory>

#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert_ext.h"
#include "pki/names/dn.h"
#include "pki/keys/pk_obj.h"
#include "pki/keys/pub_key.h"

class KtStream;

// ktSigned_imp: the implementation base of signed objects.
class ktSigned_imp : public ktPKobj_imp {
 public:
  ktSigned_imp() noexcept = default;
  ~ktSigned_imp() override;

  // SetError sets the error text and clears |ok|.
  void SetError(const char *text) noexcept;
  // TakeDer keeps a copy of the |length| bytes the object is built from:
  // true, or false after "Empty data" for NULL bytes or a length of 0 or
  // less.
  bool TakeDer(const void *der_bytes, int length) noexcept;
  // ParseExtensions parses |exts| (NULL: none) with |table| into |list|
  // (ktParseExtensions) and keeps a copy of the first critical extension
  // not handled in unhandledCritical. When that copy cannot be made the
  // object fails with "Error Decoding".
  void ParseExtensions(ktExtensionList *list, const ktASN_Extensions *exts,
                       const ktExtParserEntry *table) noexcept;

  int ok = 1;                                   // 1 while usable; 0 after the first error
  qvString error;                               // the text of that error, empty otherwise
  std::unique_ptr<ktAsnOid> unhandledCritical;  // the first critical extension not handled
  qvBinBuf der;                                 // copy of the bytes the object was built from
};

// ktCert_imp: the certificate's fields.
class ktCert_imp : public ktSigned_imp {
 public:
  // ktCert_imp builds the certificate from |length| DER bytes (copied); see
  // ktCert::ktCert.
  ktCert_imp(const void *der_bytes, int length) noexcept;
  ~ktCert_imp() override;

  ktPubKey *pubKey = nullptr;     // made on first request; the certificate's reference
  int version = 0;                // X.509 version + 1: 1 when absent, 3 for v3
  ktAsnInt serial;                // copy of the serial number
  std::unique_ptr<ktDN> issuer;   // NULL until decoded
  std::unique_ptr<ktDN> subject;  // NULL until decoded
  time_t notBefore = 0;           // validity bounds
  time_t notAfter = 0;
  ktExtensionList extensions;  // the parsed extensions
};

// ktSigned: the handle operations that certificates and CRLs share. A handle
// without implementation answers as an object that is not OK.
class ktSigned : public ktPKobj {
 public:
  explicit ktSigned(ktSigned_imp *imp) noexcept : ktPKobj(imp) {}

  // Signed returns the implementation, NULL when there is none.
  ktSigned_imp *Signed() const noexcept { return static_cast<ktSigned_imp *>(imp_); }
  // IsOK is the ok flag (0 without implementation).
  int IsOK() const noexcept;
  // ErrorText is the error text, "" when there is none.
  const char *ErrorText() const noexcept;
  // BufData and BufLen: the bytes the object was built from (owned by it)
  // and their count; NULL and 0 when there are none.
  const uint8_t *BufData() const noexcept;
  int BufLen() const noexcept;
  // Verify checks the object's signature with |issuer_key|
  // (kt_VerifySigned, pki/keys/rsa_key.h): 0 when it is good, else that
  // function's negative result.
  int Verify(ktPubKey *issuer_key) const noexcept;
};

// ktCert: the certificate handle. Released with ktFreePKobj.
class ktCert : public ktSigned {
 public:
  // ktCert always makes the handle and its implementation: NULL bytes or a
  // length of 0 or less give "Empty data"; the DER must be exactly one
  // certificate ("Error Decoding"), with a validity ("No validity period")
  // and an RSA subject key (rsaEncryption, or the MD5/SHA-1 RSA signature
  // identifiers that some issuers put there), whose BIT STRING is a PKCS#1
  // public key with a modulus ("Error decoding key"). DSA keys give "DSA key
  // not supported", any other key "Not RSA key". Extensions are parsed with
  // ktCertExtParsers; a critical one that no parser handled is kept in
  // unhandledCritical and the certificate stays OK. Callers test IsOK.
  ktCert(const void *der, int length) noexcept;

  // Cert returns the implementation, NULL when there is none.
  ktCert_imp *Cert() const noexcept { return static_cast<ktCert_imp *>(imp_); }

  // Issuer and Subject: the names, owned by the certificate (NULL when the
  // certificate failed before reading them).
  const ktDN *Issuer() const noexcept;
  const ktDN *Subject() const noexcept;
  // PubKey returns the subject key, made on the first call and kept by the
  // certificate with its reference (the caller gets none). NULL, and the
  // certificate no longer OK ("Error Decoding" or "Error decoding key"),
  // when it cannot be made.
  ktPubKey *PubKey() noexcept;
  // Equal is 1 when both DER encodings have the same length and bytes.
  int Equal(const ktCert *other) const noexcept;

  // The extension objects of 2.5.29.19, 2.5.29.15, 2.5.29.14, 2.5.29.35 and
  // 1.3.6.1.5.5.7.1.1, owned by the certificate, or NULL.
  const ktBasicConstraint_imp *BasicConstraints() const noexcept;
  const ktKeyUsage_imp *KeyUsage() const noexcept;
  const ktExtKeyID_imp *SubjectKeyId() const noexcept;
  const ktExtKeyID_imp *AuthorityKeyId() const noexcept;
  const ktAuthorityInfoAccess_imp *AuthorityInfoAccess() const noexcept;
  // CRLDistributionPoints: the names of the 2.5.29.31 object, or NULL.
  const ktGNs *CRLDistributionPoints() const noexcept;
  // ExtensionCritical: the critical flag of the parsed extension |oid|, 0
  // when absent.
  int ExtensionCritical(const ktAsnOid &oid) const noexcept;

  // PrintToStream appends the certificate's text, every line opened by
  // |indent| TABs. Not OK: "Error: <text>" only. Level 2 and above: the
  // version, any unhandled critical extension, serial and issuer; every
  // level: the subject; level 2 and above: the validity in local time and
  // the extensions. At level 3 a key already made goes to the debug output
  // ("PubKey:" and the key's Herror), not to the stream.
  void PrintToStream(KtStream *s, int level, int indent) noexcept;
  // Herror writes the PrintToStream text at |level| (indent 0) as one debug
  // message, only when dodebugprt is set.
  void Herror(int level) noexcept;
};

// ktCert_FromDER returns a new certificate (the caller's reference), or NULL
// for NULL bytes, a length of 0 or less, or a certificate that is not OK.
ktCert *ktCert_FromDER(const void *der, int length) noexcept;

// ktCert_Herror_buf writes the certificate in |length| bytes to the debug
// output at level 3, only when dodebugprt is set ("ktCert_Herror_buf: empty
// buf" first for a length of 0).
void ktCert_Herror_buf(const void *der, int length) noexcept;

#endif  // ZARIC_PKI_CERTS_CERT_H
