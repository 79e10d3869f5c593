// Named objects, root CAs, certified keys, the abstract key holder's
// operations and the software key holder.
#include "pki/certs/key_holder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/kt_util.h"

namespace {

using Iterator = std::unique_ptr<ktPKObjects_iterator>;

// SameDN: the find rule for names: equal DNs, or both absent.
bool SameDN(const ktDN *a, const ktDN *b) {
  // Two absent names count as equal, so FindRootCAByDN(NULL) returns the first root CA whose
  // certificate gives no subject, while one absent name never matches a present one.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return (*a == *b) != 0;
}

// SameId: both identifiers present with equal bytes, or both absent. An
// identifier given with no bytes counts as absent, as the objects store it.
bool SameId(const ktPKNamedObj_imp *obj, const void *id, int id_len) {
  if (id == nullptr || id_len <= 0) {
    return obj->id == nullptr;
  }
  // Lengths are compared before memcmp, so bytes are read only when both identifiers have the same
  // length.
  return obj->id != nullptr && obj->idLength == id_len && std::memcmp(obj->id, id, id_len) == 0;
}

bool SameName(const char *name, const char *text) {
  // Names follow the same rule: two NULLs match, a single NULL never does, and otherwise the text
  // must match byte for byte.
  if (name == nullptr || text == nullptr) {
    return name == text;
  }
  return std::strcmp(name, text) == 0;
}

// FindIn walks |it| (owned) and returns the first entry of type T that
// |match| accepts.
template <typename T, typename Match>
T *FindIn(ktPKObjects_iterator *raw, Match match) {
  // Wrapping the iterator first deletes it on every return, including the early one on a match; a
  // NULL iterator finds nothing.
  Iterator it(raw);
  if (!it) {
    return nullptr;
  }
  for (; it->Current() != nullptr; it->Next()) {
    T *obj = static_cast<T *>(it->Current());
    // Entries whose Imp() is NULL are passed over before the match runs, so the lambdas call
    // accessors with no null checks of their own.
    if (obj->Imp() != nullptr && match(obj)) {
      return obj;
    }
  }
  return nullptr;
}

int RootKind(const ktCertifiedKey *key) {
  // The caller must make sure RootCA() and its Imp() are non-null; DefaultCertifiedKey checks both
  // before calling.
  return key->RootCA()->RootCA()->caKind;
}

// DumpSubject writes one chain or root-CA certificate's subject line.
void DumpSubject(const ktCert *cert) {
  // "<error>" is printed when there is no certificate, no subject or no text for it, so each
  // certificate still gets one line.
  const ktDN *subject = cert != nullptr ? cert->Subject() : nullptr;
  const char *text = subject != nullptr ? subject->GetString() : nullptr;
  if (text == nullptr) {
    herror_func(0, 0, "%s<error>", "\t\t\t");
  } else {
    herror_func(0, 0, "%s%s", "\t\t\t", text);
  }
}

void DumpName(int n, const char *name) {
  if (name == nullptr) {
    // "---" stands in for an unnamed entry so that its number still shows.
    herror_func(0, 0, "\t\t%2d: ---", n);
  } else {
    herror_func(0, 0, "\t\t%2d: %s", n, name);
  }
}

}  // namespace

// ---- named objects ----

ktPKNamedObj_imp::ktPKNamedObj_imp(const char *name_text, int obj_type, const void *id_bytes,
                                   int id_len) noexcept
    : type(obj_type) {
  name = zaric::copy_text(name_text);
  // The id is kept only when bytes and a positive length are both given; a failed malloc leaves id
  // NULL and idLength unassigned here, and SameId then treats the object as having no identifier.
  if (id_bytes != nullptr && id_len > 0) {
    id = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(id_len)));
    if (id != nullptr) {
      std::memcpy(id, id_bytes, static_cast<size_t>(id_len));
      idLength = id_len;
    }
  }
}

ktPKNamedObj_imp::~ktPKNamedObj_imp() {
  if (name != nullptr) {
    // The name's bytes are zeroed before the memory is freed, so the name does not linger in freed
    // memory.
    kt_bzero(name, std::strlen(name));
    std::free(name);
  }
  std::free(id);
}

const char *ktPKNamedObj::Name() const noexcept {
  const ktPKNamedObj_imp *imp = Named();
  if (imp == nullptr) {
    return nullptr;
  }
  // An empty or absent name falls back to the subject DN's text: a root CA named "" whose
  // certificate has a subject returns that subject string. If the DN has no text, the stored name
  // itself ("" or NULL) comes back.
  if (imp->name != nullptr && imp->name[0] != '\0') {
    return imp->name;
  }
  const ktDN *dn = imp->SubjectDN();
  const char *text = dn != nullptr ? dn->GetString() : nullptr;
  return text != nullptr ? text : imp->name;
}

const ktDN *ktPKNamedObj::SubjectDN() const noexcept {
  // Each accessor answers NULL or 0 when the handle holds no implementation, which is the case
  // when its nothrow allocation failed.
  return Named() != nullptr ? Named()->SubjectDN() : nullptr;
}

const uint8_t *ktPKNamedObj::Id() const noexcept {
  return Named() != nullptr ? Named()->id : nullptr;
}

int ktPKNamedObj::IdLength() const noexcept {
  return Named() != nullptr ? Named()->idLength : 0;
}

int ktPKNamedObj::Type() const noexcept {
  return Named() != nullptr ? Named()->type : 0;
}

// ---- root CAs ----

ktRootCA_imp::ktRootCA_imp(const char *name_text, ktCert *ca_cert, int crl_fetch_mask, int ca_kind,
                           int obj_type, const void *id_bytes, int id_len, ktGNs *name_constraints,
                           int crl_cache_time) noexcept
    : ktPKNamedObj_imp(name_text, obj_type, id_bytes, id_len),
      cert(ca_cert),
      nameConstraints(name_constraints),
      crlFetchMask(crl_fetch_mask),
      caKind(ca_kind),
      crlCacheTime(crl_cache_time) {
  // The root CA takes a reference of its own, so the caller still owns the reference it passed;
  // the destructor drops this one.
  AddRef(cert);
}

ktRootCA_imp::~ktRootCA_imp() {
  ktFreePKobj(cert);
  // Name constraints and OCSP servers are owned outright and deleted, not reference-counted.
  delete nameConstraints;
  delete ocspServers;
}

const ktDN *ktRootCA_imp::SubjectDN() const noexcept {
  return cert != nullptr ? cert->Subject() : nullptr;
}

ktRootCA::ktRootCA(const char *name, ktCert *cert, int crl_fetch_mask, int ca_kind, int type,
                   const void *id, int id_len, ktGNs *name_constraints, int crl_cache_time) noexcept
    : ktPKNamedObj(new (std::nothrow) ktRootCA_imp(name, cert, crl_fetch_mask, ca_kind, type, id,
                                                   id_len, name_constraints, crl_cache_time)) {
  // When the implementation could not be allocated, the name constraints are deleted here, so the
  // root CA takes them over whether or not construction succeeds.
  if (imp_ == nullptr) {
    delete name_constraints;
  }
}

ktCert *ktRootCA::GetCert() const noexcept {
  return RootCA() != nullptr ? RootCA()->cert : nullptr;
}

void ktRootCA::SetRevocationMethod(int method) noexcept {
  if (ktRootCA_imp *imp = RootCA()) imp->revocationMethod = method;
}

void ktRootCA::SetOCSPServers(ktPKObjects *servers) noexcept {
  ktRootCA_imp *imp = RootCA();
  // Ownership of |servers| passes in every case: without an implementation they are deleted at
  // once.
  if (imp == nullptr) {
    delete servers;
    return;
  }
  // Passing the list already held must not delete it, since it would then be kept after being
  // freed.
  if (imp->ocspServers != servers) {
    delete imp->ocspServers;
    imp->ocspServers = servers;
  }
}

// ---- certified keys ----

ktCertifiedKey_imp::ktCertifiedKey_imp(const char *name_text, const ktCerts *certs,
                                       ktRootCA *root_ca, ktPubKey *private_key, int obj_type,
                                       const void *id_bytes, int id_len) noexcept
    : ktPKNamedObj_imp(name_text, obj_type, id_bytes, id_len),
      chain(certs != nullptr ? ktCerts(*certs) : ktCerts()),
      rootCA(root_ca),
      privateKey(private_key) {
  // The root CA and the private key get new references, released in the destructor. The chain is a
  // packed copy whose copy constructor already referenced each certificate, and the member's
  // destructor releases them.
  AddRef(rootCA);
  AddRef(privateKey);
}

ktCertifiedKey_imp::~ktCertifiedKey_imp() {
  ktFreePKobj(rootCA);
  ktFreePKobj(privateKey);
}

const ktDN *ktCertifiedKey_imp::SubjectDN() const noexcept {
  // Because the copied chain is packed, slot 0 holds the first certificate of the given chain in
  // index order, even when the given chain's slot 0 was empty.
  const ktCert *leaf = chain.Get(0);
  return leaf != nullptr ? leaf->Subject() : nullptr;
}

ktCertifiedKey::ktCertifiedKey(const char *name, const ktCerts *chain, ktRootCA *root_ca,
                               ktPubKey *private_key, int type, const void *id, int id_len) noexcept
    : ktPKNamedObj(new (std::nothrow)
                       ktCertifiedKey_imp(name, chain, root_ca, private_key, type, id, id_len)) {}

ktCerts *ktCertifiedKey::Chain() const noexcept {
  // The pointer leads into the key's own chain, so it lives only as long as the key, and changes
  // made through it change the key.
  return CertifiedKey() != nullptr ? &CertifiedKey()->chain : nullptr;
}

ktRootCA *ktCertifiedKey::RootCA() const noexcept {
  return CertifiedKey() != nullptr ? CertifiedKey()->rootCA : nullptr;
}

ktPubKey *ktCertifiedKey::PrivateKey() const noexcept {
  return CertifiedKey() != nullptr ? CertifiedKey()->privateKey : nullptr;
}

// ---- the abstract key holder ----

ktRootCA *ktKeyHolder_imp::FindRootCAByName(const char *text) noexcept {
  // The match uses Name(), which falls back to the subject DN's text, so a root CA without a name
  // can be found by its subject string.
  return FindIn<ktRootCA>(RootCAs(),
                          [text](const ktRootCA *ca) { return SameName(ca->Name(), text); });
}

ktRootCA *ktKeyHolder_imp::FindRootCAByDN(const ktDN *dn) noexcept {
  return FindIn<ktRootCA>(RootCAs(),
                          [dn](const ktRootCA *ca) { return SameDN(ca->SubjectDN(), dn); });
}

ktRootCA *ktKeyHolder_imp::FindRootCAById(const void *id_bytes, int id_len) noexcept {
  return FindIn<ktRootCA>(RootCAs(), [id_bytes, id_len](const ktRootCA *ca) {
    return SameId(ca->Named(), id_bytes, id_len);
  });
}

ktCertifiedKey *ktKeyHolder_imp::FindCertifiedKeyByName(const char *text) noexcept {
  return FindIn<ktCertifiedKey>(
      CertifiedKeys(), [text](const ktCertifiedKey *key) { return SameName(key->Name(), text); });
}

ktCertifiedKey *ktKeyHolder_imp::FindCertifiedKeyByDN(const ktDN *dn) noexcept {
  // Only the leaf's subject is compared; a NULL |dn| matches a key whose chain has no leaf
  // subject.
  return FindIn<ktCertifiedKey>(
      CertifiedKeys(), [dn](const ktCertifiedKey *key) { return SameDN(key->SubjectDN(), dn); });
}

ktCertifiedKey *ktKeyHolder_imp::FindCertifiedKeyByChainSubject(const ktDN *dn) noexcept {
  return FindIn<ktCertifiedKey>(CertifiedKeys(), [dn](const ktCertifiedKey *key) {
    // Unlike FindCertifiedKeyByDN, a NULL |dn| finds nothing here because FindBySubject rejects
    // it. Chain() is non-null because FindIn has already skipped keys without an implementation.
    return key->Chain()->FindBySubject(dn) != nullptr;
  });
}

ktCertifiedKey *ktKeyHolder_imp::FindCertifiedKeyByRootDN(const ktDN *dn) noexcept {
  return FindIn<ktCertifiedKey>(CertifiedKeys(), [dn](const ktCertifiedKey *key) {
    const ktRootCA *ca = key->RootCA();
    // A key with no root CA, or with a root CA that has no implementation, never matches, even for
    // a NULL |dn|.
    return ca != nullptr && ca->Imp() != nullptr && SameDN(ca->SubjectDN(), dn);
  });
}

ktCertifiedKey *ktKeyHolder_imp::FindCertifiedKeyById(const void *id_bytes, int id_len) noexcept {
  return FindIn<ktCertifiedKey>(CertifiedKeys(), [id_bytes, id_len](const ktCertifiedKey *key) {
    return SameId(key->Named(), id_bytes, id_len);
  });
}

ktCertifiedKey *ktKeyHolder_imp::DefaultCertifiedKey() noexcept {
  Iterator it(CertifiedKeys());
  if (!it) {
    return nullptr;
  }
  ktCertifiedKey *other_kind = nullptr;
  ktCertifiedKey *last_kind = nullptr;
  for (; it->Current() != nullptr; it->Next()) {
    auto *key = static_cast<ktCertifiedKey *>(it->Current());
    // Keys with no implementation, no root CA or a root CA without an implementation are never
    // chosen.
    if (key->Imp() == nullptr || key->RootCA() == nullptr || key->RootCA()->Imp() == nullptr) {
      continue;
    }
    // The first key whose root CA is of either preferred kind is returned at once. Otherwise the
    // last key of any other kind wins, and failing that the last key of kKtRootCAKindLast. With
    // kinds [Last, X, Y, Last], where X and Y are neither preferred nor Last, Y is returned.
    int kind = RootKind(key);
    if (kind == kKtRootCAKindPreferred1 || kind == kKtRootCAKindPreferred2) {
      return key;
    }
    if (kind == kKtRootCAKindLast) {
      last_kind = key;
    } else {
      other_kind = key;
    }
  }
  return other_kind != nullptr ? other_kind : last_kind;
}

ktKeyHolder_imp *ktKeyHolder_imp::Import(ktKeyHolder_imp *other) noexcept {
  // Importing a key holder into itself would walk a list while it grows.
  if (other == nullptr || other == this) {
    return this;
  }
  // Root CAs go in before certified keys, nothing is removed from |other|, and a list whose
  // iterator cannot be made is skipped.
  Iterator cas(other->RootCAs());
  for (; cas && cas->Current() != nullptr; cas->Next()) {
    AddRootCA(static_cast<ktRootCA *>(cas->Current()));
  }
  Iterator keys(other->CertifiedKeys());
  for (; keys && keys->Current() != nullptr; keys->Next()) {
    AddCertifiedKey(static_cast<ktCertifiedKey *>(keys->Current()));
  }
  return this;
}

int ktKeyHolder_imp::HasCertifiedKeys() noexcept {
  Iterator it(CertifiedKeys());
  // The answer is 1 as soon as a first entry exists, even if that entry has no implementation.
  return (it && it->Current() != nullptr) ? 1 : 0;
}

int ktKeyHolder_imp::TouchRootCAs() noexcept {
  Iterator it(RootCAs());
  // The loop only advances the iterator through each root CA and reads nothing; the result is
  // always 0.
  for (; it && it->Current() != nullptr; it->Next()) {
  }
  return 0;
}

void ktKeyHolder_imp::Dump() noexcept {
  if (!HERROR_DEBUG_ON()) {
    return;
  }
  herror_func(0, 0, "ktKeyHolder:");
  Iterator cas(RootCAs());
  // An empty list still prints "Root CAs" with no entries; "No root CAs" appears only when the
  // iterator could not be made.
  if (!cas) {
    herror_func(0, 0, "\tNo root CAs");
  } else {
    herror_func(0, 0, "\tRoot CAs");
    int n = 1;
    for (; cas->Current() != nullptr; cas->Next(), ++n) {
      auto *ca = static_cast<ktRootCA *>(cas->Current());
      DumpName(n, ca->Name());
      DumpSubject(ca->GetCert());
    }
  }
  Iterator keys(CertifiedKeys());
  if (!keys) {
    herror_func(0, 0, "\tNo Certified keys");
    return;
  }
  herror_func(0, 0, "\tCertified keys");
  int n = 1;
  for (; keys->Current() != nullptr; keys->Next(), ++n) {
    auto *key = static_cast<ktCertifiedKey *>(keys->Current());
    DumpName(n, key->Name());
    ktPubKey *private_key = key->PrivateKey();
    // The "Has Private" line reports bit 1 of the key's capabilities.
    if (private_key != nullptr && (private_key->Capabilities() & 1) != 0) {
      herror_func(0, 0, "\t\t\tHas Private");
    }
    ktCerts *chain = key->Chain();
    int top = chain != nullptr ? chain->Top() : -1;
    // Empty slots below the top print "<error>" through DumpSubject.
    for (int i = 0; i <= top; ++i) {
      DumpSubject(chain->Get(i));
    }
    ktRootCA *ca = key->RootCA();
    if (ca == nullptr) {
      herror_func(0, 0, "\t\t\tNo Root");
    } else {
      const char *ca_name = ca->Name();
      herror_func(0, 0, "\t\t\tRoot: %s", ca_name != nullptr ? ca_name : "<err>");
    }
  }
}

// ---- the software key holder ----

ktPKObjects_iterator *ktSWKeyHolder_imp::RootCAs() noexcept {
  // Each call allocates a new iterator that the caller must delete, as FindIn and Dump do through
  // unique_ptr; the result is NULL when memory runs out.
  return new (std::nothrow) ktPKObjects_iterator(&rootCAs);
}

// The adders answer -1 only when memory for the list runs out, so that a
// caller moving several objects can undo what it added.
int ktSWKeyHolder_imp::AddRootCA(ktRootCA *ca) noexcept {
  // A NULL root CA is answered with 0 and nothing is added.
  return ca != nullptr && rootCAs.Add(ca) != 0 ? -1 : 0;
}

int ktSWKeyHolder_imp::RemoveRootCA(ktRootCA *ca) noexcept {
  return rootCAs.Remove(ca);
}

ktPKObjects_iterator *ktSWKeyHolder_imp::CertifiedKeys() noexcept {
  return new (std::nothrow) ktPKObjects_iterator(&certifiedKeys);
}

int ktSWKeyHolder_imp::AddCertifiedKey(ktCertifiedKey *key) noexcept {
  return key != nullptr && certifiedKeys.Add(key) != 0 ? -1 : 0;
}

int ktSWKeyHolder_imp::RemoveCertifiedKey(ktCertifiedKey *key) noexcept {
  return certifiedKeys.Remove(key);
}

ktKeyHolder *ktKeyHolder_NewSW() noexcept {
  // The implementation is made first and deleted again when the handle cannot be allocated, so a
  // NULL result leaves nothing behind.
  auto *imp = new (std::nothrow) ktSWKeyHolder_imp();
  if (imp == nullptr) {
    return nullptr;
  }
  auto *handle = new (std::nothrow) ktKeyHolder(imp);
  if (handle == nullptr) {
    delete imp;
  }
  return handle;
}

// ---- the handle's forwarders ----

ktPKObjects_iterator *ktKeyHolder::RootCAs() noexcept {
  // The forwarders answer NULL, -1 or 0 when the handle has no implementation, the same failure
  // value each method otherwise uses.
  return KeyHolder() != nullptr ? KeyHolder()->RootCAs() : nullptr;
}

int ktKeyHolder::AddRootCA(ktRootCA *ca) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->AddRootCA(ca) : -1;
}

int ktKeyHolder::RemoveRootCA(ktRootCA *ca) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->RemoveRootCA(ca) : -1;
}

ktRootCA *ktKeyHolder::FindRootCAByName(const char *name) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindRootCAByName(name) : nullptr;
}

ktRootCA *ktKeyHolder::FindRootCAByDN(const ktDN *dn) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindRootCAByDN(dn) : nullptr;
}

ktRootCA *ktKeyHolder::FindRootCAById(const void *id, int id_len) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindRootCAById(id, id_len) : nullptr;
}

ktPKObjects_iterator *ktKeyHolder::CertifiedKeys() noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->CertifiedKeys() : nullptr;
}

int ktKeyHolder::AddCertifiedKey(ktCertifiedKey *key) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->AddCertifiedKey(key) : -1;
}

int ktKeyHolder::RemoveCertifiedKey(ktCertifiedKey *key) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->RemoveCertifiedKey(key) : -1;
}

ktCertifiedKey *ktKeyHolder::FindCertifiedKeyByName(const char *name) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindCertifiedKeyByName(name) : nullptr;
}

ktCertifiedKey *ktKeyHolder::FindCertifiedKeyByDN(const ktDN *dn) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindCertifiedKeyByDN(dn) : nullptr;
}

ktCertifiedKey *ktKeyHolder::FindCertifiedKeyByChainSubject(const ktDN *dn) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindCertifiedKeyByChainSubject(dn) : nullptr;
}

ktCertifiedKey *ktKeyHolder::DefaultCertifiedKey() noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->DefaultCertifiedKey() : nullptr;
}

ktKeyHolder *ktKeyHolder::Import(ktKeyHolder *other) noexcept {
  // Both handles need implementations, or nothing is imported; the handle returns itself either
  // way, so calls can be chained.
  if (KeyHolder() != nullptr && other != nullptr) {
    KeyHolder()->Import(other->KeyHolder());
  }
  return this;
}

int ktKeyHolder::HasCertifiedKeys() noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->HasCertifiedKeys() : 0;
}

int ktKeyHolder::TouchRootCAs() noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->TouchRootCAs() : 0;
}

ktCertifiedKey *ktKeyHolder::FindCertifiedKeyByRootDN(const ktDN *dn) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindCertifiedKeyByRootDN(dn) : nullptr;
}

ktCertifiedKey *ktKeyHolder::FindCertifiedKeyById(const void *id, int id_len) noexcept {
  return KeyHolder() != nullptr ? KeyHolder()->FindCertifiedKeyById(id, id_len) : nullptr;
}

void ktKeyHolder::Dump() noexcept {
  if (KeyHolder() != nullptr) {
    KeyHolder()->Dump();
  }
}
