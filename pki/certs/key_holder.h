// Key holders: the store of trust and identity of an environment. A key
// holder keeps the root CAs it trusts (a CA certificate with the settings
// for revocation checking) and the certified keys it can authenticate with
// (a private key, its certificate chain and the root CA the chain ends in).
// This header holds the named-object base they share, the two objects, the
// abstract key holder with its twenty operations, the software key holder
// that stores them in two lists, and the chain fixing that trims or
// completes a peer's chain to one of the key holder's root CAs.
//
// Ownership follows pki/keys/pk_obj.h: constructors give the creator's
// reference; finds and accessors return handles without a reference. Root
// CAs and certified keys do not change after construction, except a root
// CA's OCSP server list. No locks: a key holder is built and read on one
// thread (the event loop's), and its counts are plain ints.
#ifndef ZARIC_PKI_CERTS_KEY_HOLDER_H
#define ZARIC_PKI_CERTS_KEY_HOLDER_H

#include <cstdint>

#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/names/dn.h"
#include "pki/names/gn.h"
#include "pki/keys/pk_obj.h"
#include "pki/keys/pub_key.h"

// The one type every object made in the system carries.
inline constexpr int kKtPKNamedObjType = 255;

// The CA kinds DefaultCertifiedKey ranks; every root CA the system makes is
// kKtRootCAKindSystem.
enum ktRootCAKind : int {
  kKtRootCAKindPreferred1 = 1,
  kKtRootCAKindPreferred2 = 2,
  kKtRootCAKindLast = 3,
  kKtRootCAKindSystem = 4,
};

// crlCacheTime values below 0: until the CRL's own next update, or the CRL
// cache's default lifetime (what every root CA of the system has).
inline constexpr int kKtCrlCacheUntilNextUpdate = -1;
inline constexpr int kKtCrlCacheDefault = -2;
// The CRL fetch mask of every root CA the system makes: all kinds allowed.
inline constexpr int kKtCrlFetchAll = 0xFFFF;

// ktPKNamedObj_imp: the base of root CAs and certified keys.
class ktPKNamedObj_imp : public ktPKobj_imp {
 public:
  // The object keeps a copy of |name| (NULL stays NULL) and of |id_len|
  // bytes at |id| (none when |id| is NULL or id_len <= 0). When a copy
  // cannot be allocated that part is left absent.
  ktPKNamedObj_imp(const char *name, int type, const void *id, int id_len) noexcept;
  // The destructor overwrites the name with zeros before freeing it: names
  // of keys can tell who holds them.
  ~ktPKNamedObj_imp() override;

  // SubjectDN: the subject of the object's certificate (owned by that
  // certificate), NULL when there is none.
  virtual const ktDN *SubjectDN() const noexcept = 0;

  char *name = nullptr;   // owned, NUL-terminated, or NULL
  uint8_t *id = nullptr;  // owned identifier bytes (the PKCS#12 local key ID), or NULL
  int idLength = 0;       // 0 when id is NULL
  int type;               // chosen by the creator
};

// ktPKNamedObj: the handle operations shared by root CAs and certified
// keys. A handle without implementation answers NULL and 0.
class ktPKNamedObj : public ktPKobj {
 public:
  explicit ktPKNamedObj(ktPKNamedObj_imp *imp) noexcept : ktPKobj(imp) {}

  ktPKNamedObj_imp *Named() const noexcept { return static_cast<ktPKNamedObj_imp *>(imp_); }
  // Name: the name when it is neither NULL nor empty; otherwise the text of
  // the subject DN when there is one with a text; otherwise the name as it
  // is (NULL or ""). Owned by the object or its certificate.
  const char *Name() const noexcept;
  // SubjectDN: the implementation's SubjectDN, NULL without one.
  const ktDN *SubjectDN() const noexcept;
  const uint8_t *Id() const noexcept;
  int IdLength() const noexcept;
  int Type() const noexcept;
};

// ktRootCA_imp: a trusted CA.
class ktRootCA_imp : public ktPKNamedObj_imp {
 public:
  // See ktRootCA::ktRootCA.
  ktRootCA_imp(const char *name, ktCert *cert, int crl_fetch_mask, int ca_kind, int type,
               const void *id, int id_len, ktGNs *name_constraints, int crl_cache_time) noexcept;
  // The destructor releases the certificate and deletes the name
  // constraints and the OCSP server list (which releases its entries).
  ~ktRootCA_imp() override;
  // SubjectDN: the certificate's subject, NULL without a certificate.
  const ktDN *SubjectDN() const noexcept override;

  ktCert *cert;                        // one reference, or NULL
  ktGNs *nameConstraints;              // owned subtrees the CA may certify, or NULL
  int crlFetchMask;                    // CRL fetch kinds allowed
  int caKind;                          // ktRootCAKind
  int crlCacheTime;                    // seconds (>= 0), or the negative values above
  int revocationMethod = 0;            // 0 CRLs, 1 OCSP
  ktPKObjects *ocspServers = nullptr;  // owned, NULL until the OCSP client sets it
};

// ktRootCA: the handle of a root CA. Released with ktFreePKobj.
class ktRootCA : public ktPKNamedObj {
 public:
  // ktRootCA makes the implementation: a reference is taken on |cert|
  // (NULL accepted), the name and identifier are copied, and the root CA
  // takes ownership of |name_constraints| (NULL accepted). Revocation
  // method 0, no OCSP servers. When the implementation cannot be allocated
  // the handle has none (Imp() NULL) and |name_constraints| is deleted.
  ktRootCA(const char *name, ktCert *cert, int crl_fetch_mask, int ca_kind, int type,
           const void *id, int id_len, ktGNs *name_constraints, int crl_cache_time) noexcept;

  ktRootCA_imp *RootCA() const noexcept { return static_cast<ktRootCA_imp *>(imp_); }
  // GetCert: the CA certificate (no reference given), or NULL.
  ktCert *GetCert() const noexcept;
  // SetOCSPServers replaces the OCSP server list, taking ownership of
  // |servers| (NULL clears it); the old list is deleted unless it is
  // |servers| itself. Without implementation |servers| is deleted.
  void SetOCSPServers(ktPKObjects *servers) noexcept;
  // SetRevocationMethod chooses how validation checks revocation for this
  // root CA: 0 CRLs (the default), 1 OCSP. Nothing without implementation.
  void SetRevocationMethod(int method) noexcept;
};

// ktCertifiedKey_imp: a private key with its chain.
class ktCertifiedKey_imp : public ktPKNamedObj_imp {
 public:
  // See ktCertifiedKey::ktCertifiedKey.
  ktCertifiedKey_imp(const char *name, const ktCerts *chain, ktRootCA *root_ca,
                     ktPubKey *private_key, int type, const void *id, int id_len) noexcept;
  // The destructor releases the root CA and the key; the chain releases its
  // certificates.
  ~ktCertifiedKey_imp() override;
  // SubjectDN: the subject of the certificate in slot 0, NULL when that
  // slot is empty.
  const ktDN *SubjectDN() const noexcept override;

  ktCerts chain;         // leaf at index 0
  ktRootCA *rootCA;      // one reference, or NULL
  ktPubKey *privateKey;  // one reference, or NULL
};

// ktCertifiedKey: the handle of a certified key. Released with ktFreePKobj.
class ktCertifiedKey : public ktPKNamedObj {
 public:
  // ktCertifiedKey makes the implementation: |chain| is copied (occupied
  // slots packed to the front, each certificate referenced; NULL gives an
  // empty chain), references are taken on |root_ca| and |private_key|
  // (either may be NULL), the name and identifier are copied. When the
  // implementation cannot be allocated the handle has none.
  ktCertifiedKey(const char *name, const ktCerts *chain, ktRootCA *root_ca, ktPubKey *private_key,
                 int type, const void *id, int id_len) noexcept;

  ktCertifiedKey_imp *CertifiedKey() const noexcept {
    return static_cast<ktCertifiedKey_imp *>(imp_);
  }
  // Chain, RootCA, PrivateKey: owned by the certified key (no reference
  // given); NULL without implementation.
  ktCerts *Chain() const noexcept;
  ktRootCA *RootCA() const noexcept;
  ktPubKey *PrivateKey() const noexcept;
};

// ktKeyHolder_imp: the abstract key holder. The storage class supplies
// RootCAs, AddRootCA, RemoveRootCA, CertifiedKeys, AddCertifiedKey and
// RemoveCertifiedKey; the other operations are written once on top of
// them. The virtual operations keep their slot order (0 the destructor).
//
// Iterators are new records the caller deletes; they hold no references,
// so the key holder must not change while one is in use. Finds return the
// first match in list order and give no reference.
class ktKeyHolder_imp : public ktPKobj_imp {
 public:
  ktKeyHolder_imp() noexcept = default;
  ~ktKeyHolder_imp() override = default;

  // 1: a new iterator over the root CAs, or NULL.
  virtual ktPKObjects_iterator *RootCAs() noexcept = 0;
  // 2: adds |ca| (the key holder takes its own reference): 0.
  virtual int AddRootCA(ktRootCA *ca) noexcept = 0;
  // 3: releases the key holder's reference on |ca|: 0, -1 when not held.
  virtual int RemoveRootCA(ktRootCA *ca) noexcept = 0;
  // 4: the root CA whose Name equals |name| (strcmp); a root CA without a
  // Name matches only a NULL |name|.
  virtual ktRootCA *FindRootCAByName(const char *name) noexcept;
  // 5: the root CA whose subject equals |dn| (ktDN::operator==); one
  // without a subject matches only a NULL |dn|.
  virtual ktRootCA *FindRootCAByDN(const ktDN *dn) noexcept;
  // 6: the root CA whose identifier has |id_len| bytes equal to |id|; with
  // no identifier given (NULL or id_len <= 0), one without identifier.
  virtual ktRootCA *FindRootCAById(const void *id, int id_len) noexcept;
  // 7: a new iterator over the certified keys, or NULL.
  virtual ktPKObjects_iterator *CertifiedKeys() noexcept = 0;
  // 8: adds |key| (the key holder takes its own reference): 0.
  virtual int AddCertifiedKey(ktCertifiedKey *key) noexcept = 0;
  // 9: releases the key holder's reference on |key|: 0, -1 when not held.
  virtual int RemoveCertifiedKey(ktCertifiedKey *key) noexcept = 0;
  // 10, 11: as 4 and 5, for certified keys (the DN is the leaf's subject).
  virtual ktCertifiedKey *FindCertifiedKeyByName(const char *name) noexcept;
  virtual ktCertifiedKey *FindCertifiedKeyByDN(const ktDN *dn) noexcept;
  // 12: the certified key whose chain holds a certificate with subject
  // |dn| (ktCerts::FindBySubject).
  virtual ktCertifiedKey *FindCertifiedKeyByChainSubject(const ktDN *dn) noexcept;
  // 13: in list order, skipping keys without a root CA: the first key
  // whose root CA has kind 1 or 2; else the last key whose root CA has a
  // kind of 0 or less or above 3; else the last one of kind 3; else NULL.
  virtual ktCertifiedKey *DefaultCertifiedKey() noexcept;
  // 14: adds every root CA of |other|, then every certified key, through
  // slots 2 and 8: this key holder. |other| NULL or this key holder itself
  // adds nothing.
  virtual ktKeyHolder_imp *Import(ktKeyHolder_imp *other) noexcept;
  // 15: 1 when there is a certified key, else 0.
  virtual int HasCertifiedKeys() noexcept;
  // 16: walks the root CAs and changes nothing: 0.
  virtual int TouchRootCAs() noexcept;
  // 17: the certified key whose root CA's subject equals |dn|, with the
  // NULL rule of 5; keys without a root CA never match.
  virtual ktCertifiedKey *FindCertifiedKeyByRootDN(const ktDN *dn) noexcept;
  // 18: as 6, for certified keys.
  virtual ktCertifiedKey *FindCertifiedKeyById(const void *id, int id_len) noexcept;
  // 19: the contents to the debug log ("ktKeyHolder:", the root CAs and
  // the certified keys with their chains), when debug output is on.
  virtual void Dump() noexcept;
};

// ktSWKeyHolder_imp: the software key holder, two lists held by value.
class ktSWKeyHolder_imp : public ktKeyHolder_imp {
 public:
  ktSWKeyHolder_imp() noexcept = default;
  ~ktSWKeyHolder_imp() override = default;

  ktPKObjects_iterator *RootCAs() noexcept override;
  int AddRootCA(ktRootCA *ca) noexcept override;
  int RemoveRootCA(ktRootCA *ca) noexcept override;
  ktPKObjects_iterator *CertifiedKeys() noexcept override;
  int AddCertifiedKey(ktCertifiedKey *key) noexcept override;
  int RemoveCertifiedKey(ktCertifiedKey *key) noexcept override;

  ktPKObjects rootCAs;
  ktPKObjects certifiedKeys;
};

// ktKeyHolder: the handle of a key holder; each operation forwards to the
// implementation's slot of the same name (see ktKeyHolder_imp). A handle
// without implementation finds nothing, adds nothing (-1 from the adds and
// removes) and gives no iterator. Released with ktFreePKobj.
class ktKeyHolder : public ktPKobj {
 public:
  // The handle takes over |imp|'s creator reference.
  explicit ktKeyHolder(ktKeyHolder_imp *imp) noexcept : ktPKobj(imp) {}

  ktKeyHolder_imp *KeyHolder() const noexcept { return static_cast<ktKeyHolder_imp *>(imp_); }

  ktPKObjects_iterator *RootCAs() noexcept;
  int AddRootCA(ktRootCA *ca) noexcept;
  int RemoveRootCA(ktRootCA *ca) noexcept;
  ktRootCA *FindRootCAByName(const char *name) noexcept;
  ktRootCA *FindRootCAByDN(const ktDN *dn) noexcept;
  ktRootCA *FindRootCAById(const void *id, int id_len) noexcept;
  ktPKObjects_iterator *CertifiedKeys() noexcept;
  int AddCertifiedKey(ktCertifiedKey *key) noexcept;
  int RemoveCertifiedKey(ktCertifiedKey *key) noexcept;
  ktCertifiedKey *FindCertifiedKeyByName(const char *name) noexcept;
  ktCertifiedKey *FindCertifiedKeyByDN(const ktDN *dn) noexcept;
  ktCertifiedKey *FindCertifiedKeyByChainSubject(const ktDN *dn) noexcept;
  ktCertifiedKey *DefaultCertifiedKey() noexcept;
  // Import: this handle (NULL |other| adds nothing).
  ktKeyHolder *Import(ktKeyHolder *other) noexcept;
  int HasCertifiedKeys() noexcept;
  int TouchRootCAs() noexcept;
  ktCertifiedKey *FindCertifiedKeyByRootDN(const ktDN *dn) noexcept;
  ktCertifiedKey *FindCertifiedKeyById(const void *id, int id_len) noexcept;
  void Dump() noexcept;
};

// ktKeyHolder_NewSW: a new key holder over a software key holder with two
// empty lists (the caller's reference), or NULL when memory runs out.
ktKeyHolder *ktKeyHolder_NewSW() noexcept;

// ktCert_FixChain makes |chain| (leaf at index 0) end with the certificate
// of one of |key_holder|'s root CAs, trimming a long chain or completing a
// short one from a certified key's chain, and returns that root CA (no
// reference given), or NULL. Every step is reported to the debug log under
// "ktCert_FixChain". On failure the chain is left as the failing step left
// it. A one-certificate chain is never replaced by a root CA's certificate
// unless it is that very certificate: a peer's self-made certificate that
// carries a trusted CA's name stays at index 0, where validation checks
// its signature against the root CA's key. NULL |chain| or |key_holder|
// gives NULL.
ktRootCA *ktCert_FixChain(ktCerts *chain, ktKeyHolder *key_holder) noexcept;

// ktCert_FixChainHook: a chain-completion callback. It may add certificates
// to |chain| in any order; 0 or more asks for the chain to be sorted and
// fixed again, a negative result gives up.
typedef int (*ktCert_FixChainHook)(void *user, ktCerts *chain, ktKeyHolder *key_holder);

// ktCert_SetFixChainHook installs |hook| with |user| (NULL removes it).
// Process-wide and unlocked: set it before any thread fixes chains. No
// hook is installed unless a caller sets one.
void ktCert_SetFixChainHook(ktCert_FixChainHook hook, void *user) noexcept;

// ktCert_FixChainWithHook runs ktCert_FixChain; when that gives NULL and a
// hook is installed, the hook is called (before this function returns)
// and, when it gives 0 or more, the chain is replaced by its certificates
// sorted leaf to root (ktCerts_Sort) and ktCert_FixChain runs again. The
// result is that of the last ktCert_FixChain. A chain that cannot be
// sorted is left as the hook left it, and the result is NULL.
ktRootCA *ktCert_FixChainWithHook(ktCerts *chain, ktKeyHolder *key_holder) noexcept;

#endif  // ZARIC_PKI_CERTS_KEY_HOLDER_H
