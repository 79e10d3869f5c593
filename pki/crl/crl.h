// CRL objects: ktCRL, a reference-counted object built from the DER of an
// X.509 v2 CertificateList. It keeps the issuer, the two update times, the
// revoked serial numbers with their revocation times, and the parsed CRL
// extensions, of which it understands the issuing distribution point. It
// answers whether a certificate is revoked and whether the CRL is the one
// that covers a certificate.
//
// Construction never fails outright: a CRL that does not decode is "not OK"
// (IsOK 0). A CRL is immutable after construction except for its use count
// and last-use time. No locks: a CRL is shared by reference counting within
// one thread at a time (pki/keys/pk_obj.h).
#ifndef ZARIC_PKI_CRL_CRL_H
#define ZARIC_PKI_CRL_CRL_H

#include <ctime>
#include <memory>
#include <vector>

#include "pki/certs/cert.h"
#include "pki/certs/cert_ext.h"

struct HashTable;
class KtStream;
class ktPKObjects;

// The scopes an issuing distribution point gives a CRL.
enum ktCRLKind : int {
  ktCRL_AllCerts = 0,   // every certificate of the issuer
  ktCRL_OnlyCA = 1,     // only CA certificates (an "ARL")
  ktCRL_OnlyUsers = 2,  // only end-entity certificates
};

// ktIssuingDP_imp: "Issuing distribution points", the CRL's kind and its
// distribution-point names. Prints "Is ARL" for kind 1 or "Only contains
// users" for kind 2, then the names.
class ktIssuingDP_imp : public ktExtension_imp {
 public:
  ktIssuingDP_imp(int crl_kind, const ktGNs &dp_names) noexcept : kind(crl_kind), names(dp_names) {}
  const char *Name() const noexcept override { return "Issuing distribution points"; }
  void PrintToStream(KtStream *s, int indent) const noexcept override;
  // AsnNames appends to |out| a directoryName for each DN entry and a
  // uniformResourceIdentifier for each URI entry; any other kind is left
  // out with "ktIssuingDP_imp::AsnNames: Unsupported ktGNtype: %d" in the
  // debug output. Nothing for a NULL |out|.
  void AsnNames(ktASN_GeneralNames *out) const noexcept;

  int kind;
  ktGNs names;
  // Set when the extension restricts the CRL to some reasons, makes it
  // indirect, or names the point relative to the issuer. Such a CRL holds
  // only part of its issuer's revocations, so it covers no certificate.
  int partialScope = 0;
};

// ktCRL_imp: the CRL's fields.
class ktCRL_imp : public ktSigned_imp {
 public:
  // ktCRL_imp builds the CRL from |length| DER bytes (copied); see
  // ktCRL::ktCRL.
  ktCRL_imp(const void *der_bytes, int length) noexcept;
  ~ktCRL_imp() override;

  std::unique_ptr<ktDN> issuer;  // NULL until decoded
  time_t thisUpdate = -1;        // -1 when absent
  time_t nextUpdate = -1;        // -1 when absent
  // Revoked serials: key an owned ktAsnInt copy, value the address of its
  // revocation time in |times|. NULL without entries.
  HashTable *revoked = nullptr;
  std::vector<time_t> times;
  int revokedCount = 0;
  int useCount = 0;
  time_t lastUse = 0;
  ktExtensionList extensions;  // the parsed CRL extensions
};

// ktCRL: the CRL handle. Released with ktFreePKobj.
class ktCRL : public ktSigned {
 public:
  // ktCRL always makes the handle and its implementation: NULL bytes or a
  // length of 0 or less give "Empty data", bytes that are not exactly one
  // CertificateList "Error Decoding". Extensions are parsed with
  // ktCRLExtParsers; a critical one that no parser handled is kept in
  // unhandledCritical and the CRL stays OK (the cache refuses it). Callers
  // test IsOK.
  ktCRL(const void *der, int length) noexcept;

  // CRL returns the implementation, NULL when there is none.
  ktCRL_imp *CRL() const noexcept { return static_cast<ktCRL_imp *>(imp_); }

  // IsRevoked is 1 when |cert|'s serial number is on the list, whatever its
  // stored time; 0 otherwise and for NULL.
  int IsRevoked(const ktCert *cert) const noexcept;
  // RevocationTime returns the stored revocation time of |serial| (owned by
  // the CRL), NULL when the serial is not on the list.
  const time_t *RevocationTime(const ktAsnInt &serial) const noexcept;

  // Issuer: owned by the CRL, NULL when it failed before reading it.
  const ktDN *Issuer() const noexcept;
  time_t ThisUpdate() const noexcept;
  time_t NextUpdate() const noexcept;
  int RevokedCount() const noexcept;

  int UseCount() const noexcept;
  time_t LastUse() const noexcept;
  // Touch counts one more use, sets the last use to now and returns it.
  time_t Touch() noexcept;

  // DistPointMatches is 1 when this CRL covers |cert| (|cert_is_ca| tells
  // whether it counts as a CA certificate): the CRL's kind admits it, the
  // issuers are equal, and, when the issuing distribution point has names,
  // one of them is among the certificate's CRL distribution points. 0
  // otherwise, with the reason in the debug output; a CRL of partial scope
  // (ktIssuingDP_imp::partialScope) covers nothing.
  int DistPointMatches(const ktCert *cert, int cert_is_ca) const noexcept;
  // IDPNames: the issuing distribution point's names (owned by the CRL),
  // NULL without the extension. IDPKind: its kind, 0 without it.
  const ktGNs *IDPNames() const noexcept;
  int IDPKind() const noexcept;

  // PrintToStream appends the CRL's text, every line opened by |indent|
  // TABs. Not OK: "Error: <text>" only. Level 2 and above: any unhandled
  // critical extension; every level: the issuer and the update times (each
  // when positive) in local time; level 2 and above: the extensions; level
  // 3: every revoked serial with its time.
  void PrintToStream(KtStream *s, int level, int indent) const noexcept;
  // Herror writes the PrintToStream text at |level| as one debug message,
  // only when dodebugprt is set.
  void Herror(int level) const noexcept;
};

// ktCRLs_Herror writes "<label>: N X509 CRLs" ("N X509 CRLs" for a NULL
// label), then each CRL of |crls| at |level|, when dodebugprt is set. N is
// the number of CRLs in the list; a NULL list counts 0.
void ktCRLs_Herror(const ktPKObjects *crls, const char *label, int level) noexcept;

// ktCRLExtParsers: issuingDistributionPoint (2.5.29.28) with
// ktParseIssuingDP, and 2.5.29.26, known and not parsed.
extern const ktExtParserEntry ktCRLExtParsers[];

// ktParseIssuingDP sets |*understood| to 1 and decodes the extension (NULL
// when it does not decode). A point restricted to some reasons, indirect, or
// named relative to the issuer is logged ("ktParseIssuingDP: unsupported
// options") and gives an object of partial scope with |*understood| 0, so a
// critical one becomes unhandled and a non-critical one makes the CRL cover
// nothing. Otherwise the names are the full name's (none without one) and
// the kind 2 for onlyContainsUserCerts, else 1 for onlyContainsCACerts,
// else 0. The caller owns the handle.
ktExtension *ktParseIssuingDP(const ktASN_Extension *ext, int *understood);

// ktComposeIssuingDP encodes an issuing distribution point object as an
// extension: its names as the full name (no distributionPoint at all for an
// object without names), onlyContainsCACerts TRUE for kind 1,
// onlyContainsUserCerts TRUE for kind 2. Another object gives "%s: wrong
// extension received %s" and NULL; a failed encoding, an object with names
// none of which can be written (DN and URI can), and a kind-0 object
// without names (an empty extension) give "ktComposeCRLdp: Failed to
// compose extension" and NULL. The caller owns the result.
ktASN_Extension *ktComposeIssuingDP(const ktExtension *ext, int critical);

#endif  // ZARIC_PKI_CRL_CRL_H
