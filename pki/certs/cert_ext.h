// Certificate extensions: the extension objects that the validator, the CRL
// code and the OCSP client query, the tables of parsers that make them from
// decoded extensions, the list a certificate or CRL keeps them in, and the
// composers that turn them back into encoded extensions.
//
// Extension objects are not reference counted: a ktExtension handle owns its
// object, and the list that holds the handle owns both. Nothing here locks or
// calls back; an object and its list are used by one thread at a time.
#ifndef ZARIC_PKI_CERTS_CERT_EXT_H
#define ZARIC_PKI_CERTS_CERT_EXT_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/buf/qv_buf.h"
#include "pki/names/gn.h"

class KtStream;

// ktExtension_imp: the base of every extension object. Name is a constant
// text naming the extension; Herror writes the object to the debug output
// (only when dodebugprt is set); Print writes its text to |f| (NULL:
// stdout); PrintToStream appends it to |s| (nothing for NULL), each line
// opened by |indent| TABs.
class ktExtension_imp {
 public:
  ktExtension_imp() noexcept = default;
  ktExtension_imp(const ktExtension_imp &) = delete;
  ktExtension_imp &operator=(const ktExtension_imp &) = delete;
  virtual ~ktExtension_imp();
  virtual const char *Name() const noexcept = 0;
  // The default Herror writes the PrintToStream text at indent 0 as one
  // message.
  virtual void Herror() const noexcept;
  // The default Print writes the PrintToStream text.
  virtual void Print(FILE *f, int indent) const noexcept;
  virtual void PrintToStream(KtStream *s, int indent) const noexcept = 0;
};

// ktExtension: the handle of one extension object, which it owns and deletes
// with itself.
class ktExtension {
 public:
  // The handle takes over |imp| (NULL allowed).
  explicit ktExtension(ktExtension_imp *imp) noexcept : imp_(imp) {}
  ktExtension(const ktExtension &) = delete;
  ktExtension &operator=(const ktExtension &) = delete;
  ~ktExtension();

  // Imp returns the object, NULL when there is none.
  ktExtension_imp *Imp() const noexcept { return imp_; }
  // Name is the object's Name, NULL without an object.
  const char *Name() const noexcept;

 private:
  ktExtension_imp *imp_;
};

// ktBasicConstraint_imp: "Basic Constraint". Prints "<indent>is CA" or
// "<indent>not CA", then "<indent>N levels" when pathLen is 0 or more.
class ktBasicConstraint_imp : public ktExtension_imp {
 public:
  ktBasicConstraint_imp(int is_ca, int path_len) noexcept : isCA(is_ca), pathLen(path_len) {}
  const char *Name() const noexcept override { return "Basic Constraint"; }
  void PrintToStream(KtStream *s, int indent) const noexcept override;

  int isCA;     // 1 or 0
  int pathLen;  // the path length constraint, -1 when absent
};

// The key-usage bit numbers (bit 0 is the most significant bit of the first
// octet).
enum ktKeyUsageBit : int {
  ktKU_digitalSignature = 0,
  ktKU_nonRepudiation = 1,
  ktKU_keyEncipherment = 2,
  ktKU_dataEncipherment = 3,
  ktKU_keyAgreement = 4,
  ktKU_keyCertSign = 5,
  ktKU_cRLSign = 6,
  ktKU_encipherOnly = 7,
  ktKU_decipherOnly = 8,
};

// ktKeyUsage_imp: "Key Usage", a copy of the key-usage BIT STRING. Prints
// one line per set bit of 0..8, in bit order, with the bit's name.
class ktKeyUsage_imp : public ktExtension_imp {
 public:
  explicit ktKeyUsage_imp(const ktAsnBits &key_bits) noexcept { bits.Set(key_bits); }
  const char *Name() const noexcept override { return "Key Usage"; }
  // Herror writes nothing when no named bit is set.
  void Herror() const noexcept override;
  void PrintToStream(KtStream *s, int indent) const noexcept override;
  // IsSet is 1 when the object has bits and bit |bit| is set, else 0.
  int IsSet(int bit) const noexcept;

  ktAsnBits bits;
};

// The extended-key-usage purposes, numbered as Has takes them.
enum ktExtKeyUsagePurpose : int {
  ktEKU_serverAuth = 1,
  ktEKU_clientAuth = 2,
  ktEKU_codeSigning = 3,
  ktEKU_emailProtection = 4,
  ktEKU_ipsecEndSystem = 5,
  ktEKU_ipsecTunnel = 6,
  ktEKU_ipsecUser = 7,
  ktEKU_timeStamping = 8,
  ktEKU_smartCardLogon = 9,
};

// ktExtKeyUsage_imp: "Extended Key Usage", a copy of the purpose list.
// Prints one line per known purpose present, in the order of the purpose
// numbers (not of the list): serverAuth, clientAuth, codeSigning,
// emailProtection, ipsecEndSystem, ipsecTunnel, ipsecUser, timeStamping,
// "SmartCard Logon".
class ktExtKeyUsage_imp : public ktExtension_imp {
 public:
  explicit ktExtKeyUsage_imp(const ktASN_ExtKeyUsageSyntax &list) noexcept { purposes = list; }
  const char *Name() const noexcept override { return "Extended Key Usage"; }
  // Herror writes nothing when no known purpose is present.
  void Herror() const noexcept override;
  void PrintToStream(KtStream *s, int indent) const noexcept override;
  // Has is 1 when purpose |purpose| (1..9) is in the list; 0 for other
  // numbers or when absent.
  int Has(int purpose) const noexcept;

  ktASN_ExtKeyUsageSyntax purposes;
};

// The titles of the two general-name extensions, which are also their Name.
inline constexpr const char *ktExtGN_SubjAltNameTitle = "Subject Alternate names";
inline constexpr const char *ktExtGN_CRLdpTitle = "CRL distribution Points";

// ktExtGN_imp: a list of general names under a constant title (one of the
// two above). Prints the list's lines without a title.
class ktExtGN_imp : public ktExtension_imp {
 public:
  // |title| must live as long as the object (a constant text); the object
  // keeps a copy of |list|.
  ktExtGN_imp(const char *title, const ktGNs &list) noexcept : names(list), title_(title) {}
  const char *Name() const noexcept override { return title_; }
  void PrintToStream(KtStream *s, int indent) const noexcept override;
  // AsnNames appends to |out| one general name per entry: kinds 1, 2 and 6
  // from the entry's text, 4 as a copy of its DN's RDNs, 7 as 4 octets.
  // Any other kind is skipped with "ktExtGN_imp::AsnNames: Unsupported
  // ktGNtype: %d" in the debug output. Returns the number of entries walked
  // (0 for a NULL |out|).
  int AsnNames(ktASN_GeneralNames *out) const noexcept;

  ktGNs names;

 private:
  const char *title_;
};

// ktExtKeyID_imp: a key identifier. Kind 1 is the "Authority Key
// Identifier" (key id, issuer names and serial, each optional), kind 2 the
// "Subject Key Identifier" (key id only).
class ktExtKeyID_imp : public ktExtension_imp {
 public:
  enum : int { kAuthority = 1, kSubject = 2 };
  // The object keeps copies of the parts given (NULL: absent).
  ktExtKeyID_imp(int kind, const qvBinBuf *key_id, const ktGNs *issuer_names,
                 const ktAsnInt *serial) noexcept;
  const char *Name() const noexcept override;
  void Herror() const noexcept override;
  void Print(FILE *f, int indent) const noexcept override;
  void PrintToStream(KtStream *s, int indent) const noexcept override;

  int Kind() const noexcept { return kind_; }
  // KeyId, AuthorityIssuer and AuthoritySerial: the parts, owned by the
  // object, NULL when absent.
  const qvBinBuf *KeyId() const noexcept { return keyId_.get(); }
  const ktGNs *AuthorityIssuer() const noexcept { return issuerNames_.get(); }
  const ktAsnInt *AuthoritySerial() const noexcept { return serial_.get(); }

 private:
  int kind_;
  std::unique_ptr<qvBinBuf> keyId_;
  std::unique_ptr<ktGNs> issuerNames_;
  std::unique_ptr<ktAsnInt> serial_;
};

// ktAuthorityInfoAccess_imp: "Authority Info Access", a copy of the access
// descriptions. PrintToStream writes nothing; Print writes the descriptions'
// ASN.1 Print.
class ktAuthorityInfoAccess_imp : public ktExtension_imp {
 public:
  explicit ktAuthorityInfoAccess_imp(const ktASN_AuthorityInfoAccessSyntax &list) noexcept {
    descriptions = list;
  }
  const char *Name() const noexcept override { return "Authority Info Access"; }
  void Herror() const noexcept override;
  void Print(FILE *f, int indent) const noexcept override;
  void PrintToStream(KtStream *s, int indent) const noexcept override;
  // Locations appends to |out|, in order, the location of every description
  // whose access method equals |method|. A location whose text does not
  // begin with "http://" (in any letter case) is appended as a name of the
  // same kind with "http://" put in front of its text; only e-mail, DNS and
  // URI names can be rebuilt so, any other kind becomes a ktGN_Error entry.
  // Locations that begin with another scheme ("ldap://") are prefixed too.
  // Nothing for a NULL |out|.
  void Locations(const ktAsnOid &method, ktGNs *out) const noexcept;

  ktASN_AuthorityInfoAccessSyntax descriptions;
};

// ktExtParser: makes an extension object from a decoded extension and sets
// |*understood| to 1 when it understood the whole value. NULL when the
// value does not decode (|*understood| then stays 0). The caller owns the
// handle.
typedef ktExtension *(*ktExtParser)(const ktASN_Extension *ext, int *understood);

// ktExtParserEntry: one row of a parser table. The row holds the content
// octets of the extension's identifier as constant bytes, so that a table
// needs no initialiser at start-up. A row with NULL |oid| ends a table.
struct ktExtParserEntry {
  const uint8_t *oid;
  int oidLen;
  ktExtParser parser;
};

// ktCertExtParsers: the certificate table, in order: basic constraints,
// key usage, CRL distribution points, subject alternative name, extended
// key usage, subject and authority key identifiers, authority information
// access.
extern const ktExtParserEntry ktCertExtParsers[];

// ktParseNoParse marks a row whose extension is known and not parsed:
// ktParseExtensions skips such extensions and never calls it. Called, it
// writes "ktParseNoParse: should not be called" as an error line (the
// process goes on) and returns NULL.
ktExtension *ktParseNoParse(const ktASN_Extension *ext, int *understood);

// The parsers of ktCertExtParsers. Each decodes the value with
// ktDecodeExtValue. handleCRLDistributionPoints takes only distribution
// points with neither reasons nor cRLIssuer and a full name, and of those
// only directory names and URIs beginning "http:" or "ldap:"; anything else
// leaves |*understood| at 0 ("ktParseCRLdp: unsuported options" ends the
// walk at such a point, keeping the names found before it).
ktExtension *ktParseBasicConstraint(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseKeyUsage(const ktASN_Extension *ext, int *understood);
ktExtension *handleCRLDistributionPoints(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseSubjAltName(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseExtKeyUsage(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseSubjectKeyId(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseAuthorityKeyId(const ktASN_Extension *ext, int *understood);
ktExtension *ktParseAIA(const ktASN_Extension *ext, int *understood);

// ktDecodeExtValue decodes the extension's extnValue octets into |object|,
// every octet consumed: 0, or -1 (also for NULL arguments).
int ktDecodeExtValue(ktAsnType *object, const ktASN_Extension *ext) noexcept;

// ktExtensionNode: one parsed extension of a list; the node owns its
// identifier and its extension handle.
struct ktExtensionNode {
  int critical;
  ktAsnOid *oid;
  ktExtension *extension;
  ktExtensionNode *next;
};

// ktExtensionList: the parsed extensions of a certificate or CRL. New nodes
// go to the front, so the list runs in the reverse of the encoded order.
class ktExtensionList {
 public:
  ktExtensionList() noexcept = default;
  ktExtensionList(const ktExtensionList &) = delete;
  ktExtensionList &operator=(const ktExtensionList &) = delete;
  ~ktExtensionList() { Free(); }

  // Find returns the extension handle of the first node with an OID equal
  // to |oid| (owned by the list), or NULL.
  ktExtension *Find(const ktAsnOid &oid) const noexcept;
  // IsCritical is the critical flag of the first such node, 0 when none.
  int IsCritical(const ktAsnOid &oid) const noexcept;
  // Free deletes every node with its OID and extension.
  void Free() noexcept;
  // PrintToStream appends nothing for an empty list or a NULL stream;
  // otherwise |indent| TABs and "Extensions:\n", then per node a TAB, the
  // indent, the extension's Name, " (Critical)" when critical, ":\n" and the
  // extension's own text at |indent| + 2.
  void PrintToStream(KtStream *s, int indent) const noexcept;
  // Push puts a node for |ext| at the front, taking over |ext| and a copy of
  // |oid|: 0, or -1 (and |ext| deleted) when memory runs out.
  int Push(const ktAsnOid &oid, int critical, ktExtension *ext) noexcept;

  const ktExtensionNode *Head() const noexcept { return head_; }

 private:
  ktExtensionNode *head_ = nullptr;
};

// ktParseExtensions parses |exts| (NULL: none) with |table| into |list|. An
// extension whose row is ktParseNoParse is skipped; a non-critical one that
// no parser turns into an object is dropped. The walk stops at the first
// critical extension that has no parser, does not decode, or was not fully
// understood, and returns its identifier (inside |exts|); NULL when every
// critical extension was handled.
const ktAsnOid *ktParseExtensions(ktExtensionList *list, const ktASN_Extensions *exts,
                                  const ktExtParserEntry *table) noexcept;

// ktComposeExtension encodes |value| (every SET OF in DER order) into
// |target|: extnID a copy of |oid|, critical a BOOLEAN of |critical| (present
// also when false), extnValue the encoding. 0, or -1 when |target| or
// |value| is NULL or the encoding fails.
int ktComposeExtension(ktAsnType *value, const ktAsnOid &oid, int critical,
                       ktASN_Extension *target) noexcept;

// ktExtComposer: a new encoded extension from an extension object of the
// composer's kind (checked by Name), or NULL for a NULL or other extension,
// missing data or an encoding failure. The caller owns the result.
typedef ktASN_Extension *(*ktExtComposer)(const ktExtension *ext, int critical);

// The composers. ktComposeBasicConstraint always writes the cA BOOLEAN
// (FALSE too) and pathLenConstraint only for a pathLen of 0 or more.
// ktComposeCRLdp writes one distribution point whose full name holds all
// names. The key-identifier composers need a key id (NULL without one); the
// authority one writes only keyIdentifier.
ktASN_Extension *ktComposeBasicConstraint(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeKeyUsage(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeCRLdp(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeSubjAltName(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeExtKeyUsage(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeSubjectKeyIdentifier(const ktExtension *ext, int critical);
ktASN_Extension *ktComposeAuthorityKeyIdentifier(const ktExtension *ext, int critical);

// ktExtComposerEntry: a composer with the content octets of its OID; a row
// with NULL |oid| ends ktExtComposers.
struct ktExtComposerEntry {
  const uint8_t *oid;
  int oidLen;
  ktExtComposer composer;
};
extern const ktExtComposerEntry ktExtComposers[];

namespace zaric {
// ext_oid_is is 1 when |oid| has exactly the |len| content octets at
// |octets|, else 0.
int ext_oid_is(const ktAsnOid &oid, const uint8_t *octets, int len) noexcept;
}  // namespace zaric

#endif  // ZARIC_PKI_CERTS_CERT_EXT_H
