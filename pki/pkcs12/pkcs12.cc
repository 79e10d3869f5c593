// The PKCS#12 import: the file's safes and bags into a temporary key holder,
// then each key linked to its chain and everything moved into the caller's
// key holder.
#include "pki/pkcs12/pkcs12.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "asn1/cms/cms.h"
#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_string.h"
#include "asn1/runtime/asn_util.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/pkcs1.h"
#include "pki/pkcs12/pkcs12_crypt.h"
#include "pki/pkcs12/pkcs12_internal.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"

namespace {

const char kNoMemory[] = "Memory allocation failure.";
const char kDecodeFile[] = "Error decoding PKCS#12 file";
const char kDecryptSafe[] = "Failed to decrypt PKCS#12 key";

// Released with ktFreePKobj at the end of the scope.
template <typename T>
using PkRef = zaric::UniqueWith<T, ktFreePKobj>;

// ImportState: the password and the temporary key holder one import reads
// into, with the first failure's text.
struct ImportState {
  const uint8_t *pw = nullptr;  // BMP form, NULL without a password
  int pw_len = 0;
  ktKeyHolder *temp = nullptr;
  qvString *err = nullptr;

  bool Fail(const char *text) const noexcept {
    err->Set(text);
    return false;
  }
};

// The attributes a bag carries that the import reads.
struct BagAttributes {
  const ktAsnOcts *local_key_id = nullptr;  // owned by the bag
  zaric::UniqueFree<char> name;             // NULL without a friendly name

  const char *Name() const noexcept { return name.get(); }
  const uint8_t *Id() const noexcept {
    return local_key_id != nullptr ? local_key_id->Octets() : nullptr;
  }
  int IdLength() const noexcept { return local_key_id != nullptr ? local_key_id->Length() : 0; }
};

const char *DottedOid(qvString &text, const ktAsnOid &oid) noexcept {
  AsnOid2ktString(text, oid);
  return text.c_str() != nullptr ? text.c_str() : "";
}

// BmpPassword: 0x00 then each byte of the password, terminating NUL
// included, so n characters give 2n + 2 octets.
bool BmpPassword(const char *password, zaric::WipedBytes *out) noexcept {
  const size_t n = std::strlen(password);
  if (n > static_cast<size_t>(INT_MAX / 2 - 1)) {
    return false;
  }
  const int len = static_cast<int>(2 * n + 2);
  auto *bmp = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(len), 1));
  if (bmp == nullptr) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    bmp[2 * i + 1] = static_cast<uint8_t>(password[i]);
  }
  out->reset(bmp, static_cast<size_t>(len));
  return true;
}

bool ReadAttributes(const ktASN_SafeBag &bag, ImportState &st, BagAttributes *out) noexcept {
  if (bag.bagAttributes == nullptr) {
    return true;
  }
  for (auto *node = bag.bagAttributes->first; node != nullptr; node = node->next) {
    ktASN_Attribute *attr = node->elmt;
    if (attr == nullptr || attr->values.count < 1 || attr->values.first == nullptr ||
        attr->values.first->elmt == nullptr) {
      continue;
    }
    ktASN_AttributeValue *value = attr->values.first->elmt;
    if (attr->type == pkcs_9_at_localKeyId) {
      ZARIC_PKCS12_TOPIC("Local key ID found");
      if (out->local_key_id != nullptr) {
        HERROR_DEBUG(0, "Already have Local key ID");
      }
      // The string types answer "ktAsnOcts" too: only a real OCTET STRING
      // is an identifier.
      ktAsnType *octs = value->IsA("ktAsnOcts");
      if (octs == nullptr || std::strcmp(octs->TypeName(), "ktAsnOcts") != 0) {
        return st.Fail("Failed to create RSA key from bag (parsing error)");
      }
      out->local_key_id = static_cast<const ktAsnOcts *>(octs);
    } else if (attr->type == pkcs_9_at_friendlyName) {
      ZARIC_PKCS12_TOPIC("Friendly name found");
      if (out->name != nullptr) {
        ZARIC_PKCS12_TOPIC("Already have firendly name");
      }
      ktAsnType *bmp = value->IsA("ktAsnBMPString");
      if (bmp != nullptr) {
        // The low octet of every 16-bit character: names are ASCII here.
        const auto *chars = static_cast<const ktAsnOcts *>(bmp);
        const int n = chars->Length() / 2;
        out->name.reset(static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1)));
        if (out->name == nullptr) {
          return st.Fail(kNoMemory);
        }
        for (int i = 0; i < n; i++) {
          out->name.get()[i] = static_cast<char>(chars->Octets()[2 * i + 1]);
        }
        out->name.get()[n] = '\0';
      }
      ZARIC_PKCS12_TOPIC("Name: %s", out->name != nullptr ? out->name.get() : "<No name>");
    }
  }
  return true;
}

// AddKey puts a certified key with an empty chain and no root CA into the
// temporary key holder; the key's reference is the caller's.
bool AddKey(ImportState &st, const BagAttributes &attrs, ktPubKey *key) noexcept {
  PkRef<ktCertifiedKey> ck(new (std::nothrow) ktCertifiedKey(
      attrs.Name(), nullptr, nullptr, key, kKtPKNamedObjType, attrs.Id(), attrs.IdLength()));
  if (ck.get() == nullptr || ck->Imp() == nullptr) {
    return st.Fail(kNoMemory);
  }
  st.temp->AddCertifiedKey(ck.get());
  return true;
}

bool ReadKeyBag(ImportState &st, const ktASN_SafeBag &bag, const BagAttributes &attrs) noexcept {
  ktAsnType *info = bag.bagContent.Value() != nullptr
                        ? bag.bagContent.Value()->IsA("ktASN_PrivateKeyInfo")
                        : nullptr;
  PkRef<ktPubKey> key(info != nullptr
                          ? ktPubKeyfromPKCS8(static_cast<const ktASN_PrivateKeyInfo *>(info))
                          : nullptr);
  if (key.get() == nullptr) {
    return st.Fail("Failed to create RSA key from bag");
  }
  return AddKey(st, attrs, key.get());
}

bool ReadShroudedKeyBag(ImportState &st, const ktASN_SafeBag &bag,
                        const BagAttributes &attrs) noexcept {
  if (st.pw == nullptr) {
    return true;
  }
  static const char kShrouded[] = "Failed to create RSA key from bag (shrouded PKCS#8)";
  ktAsnType *value = bag.bagContent.Value() != nullptr
                         ? bag.bagContent.Value()->IsA("ktASN_EncryptedPrivateKeyInfo")
                         : nullptr;
  const auto *epki = static_cast<const ktASN_EncryptedPrivateKeyInfo *>(value);
  if (epki == nullptr || epki->encryptionAlgorithm == nullptr) {
    return st.Fail(kShrouded);
  }
  uint8_t *plain = nullptr;
  const int n =
      ktPKCS12crypt(&epki->encryptionAlgorithm->algorithm, epki->encryptionAlgorithm->parameters,
                    st.pw, st.pw_len, KT_PKCS12_DECRYPT, epki->encryptedData.Octets(),
                    epki->encryptedData.Length(), &plain);
  if (n < 0) {
    return st.Fail(kShrouded);
  }
  zaric::WipedBytes owned(plain, static_cast<size_t>(n));
  ktASN_PrivateKeyInfo info;
  if (ktASN_DecodeBuf(&info, owned.get(), n) != 0) {
    return st.Fail(kShrouded);
  }
  PkRef<ktPubKey> key(ktPubKeyfromPKCS8(&info));
  if (key.get() == nullptr) {
    return st.Fail(kShrouded);
  }
  return AddKey(st, attrs, key.get());
}

bool ReadCertBag(ImportState &st, const ktASN_SafeBag &bag, const BagAttributes &attrs) noexcept {
  static const char kBadCert[] = "Failed to parse certificate from bag";
  ktAsnType *value =
      bag.bagContent.Value() != nullptr ? bag.bagContent.Value()->IsA("ktASN_CertBag") : nullptr;
  ktAsnType *der = nullptr;
  if (value != nullptr) {
    ktAsnAny &cert_any = static_cast<ktASN_CertBag *>(value)->cert;
    der = cert_any.Value() != nullptr ? cert_any.Value()->IsA("ktAsnOcts") : nullptr;
  }
  if (der == nullptr) {
    return st.Fail(kBadCert);
  }
  const auto *octets = static_cast<const ktAsnOcts *>(der);
  PkRef<ktCert> cert(new (std::nothrow) ktCert(octets->Octets(), octets->Length()));
  if (cert.get() == nullptr || cert->IsOK() == 0) {
    return st.Fail(kBadCert);
  }
  PkRef<ktRootCA> ca(new (std::nothrow) ktRootCA(attrs.Name(), cert.get(), kKtCrlFetchAll,
                                                 kKtRootCAKindSystem, kKtPKNamedObjType, attrs.Id(),
                                                 attrs.IdLength(), nullptr, kKtCrlCacheDefault));
  if (ca.get() == nullptr || ca->Imp() == nullptr) {
    return st.Fail(kNoMemory);
  }
  st.temp->AddRootCA(ca.get());
  return true;
}

bool ReadBag(ImportState &st, const ktASN_SafeBag &bag) noexcept {
  BagAttributes attrs;
  if (!ReadAttributes(bag, st, &attrs)) {
    return false;
  }
  if (bag.bagType == keyBag) {
    return ReadKeyBag(st, bag, attrs);
  }
  if (bag.bagType == pkcs8ShroudedKeyBag) {
    return ReadShroudedKeyBag(st, bag, attrs);
  }
  if (bag.bagType == certBag) {
    return ReadCertBag(st, bag, attrs);
  }
  qvString text;
  HERROR_DEBUG(0, "Unknown bag %s", DottedOid(text, bag.bagType));
  return st.Fail("Failed to parse PKCS#12 file: unknown bag type");
}

bool ReadSafeContents(ImportState &st, const uint8_t *octets, int len) noexcept {
  ktASN_SafeContents contents;
  if (ktASN_DecodeBuf(&contents, octets, len) != 0) {
    return st.Fail("Failed to decode PKCS#12 safe contents");
  }
  for (auto *node = contents.first; node != nullptr; node = node->next) {
    if (node->elmt == nullptr) {
      return st.Fail("Failed to decode PKCS#12 safe contents");
    }
    if (!ReadBag(st, *node->elmt)) {
      return false;
    }
  }
  return true;
}

bool ReadEncryptedSafe(ImportState &st, ktAsnAny *content) noexcept {
  ktAsnType *value = content != nullptr ? content->IsA("ktASN_EncryptedData") : nullptr;
  const auto *data = static_cast<const ktASN_EncryptedData *>(value);
  const ktASN_EncryptedContentInfo *info = data != nullptr ? data->encryptedContentInfo : nullptr;
  if (info == nullptr || info->contentEncryptionAlgorithm == nullptr ||
      info->encryptedContent == nullptr) {
    return st.Fail(kDecryptSafe);
  }
  uint8_t *plain = nullptr;
  const int n = ktPKCS12crypt(&info->contentEncryptionAlgorithm->algorithm,
                              info->contentEncryptionAlgorithm->parameters, st.pw, st.pw_len,
                              KT_PKCS12_DECRYPT, info->encryptedContent->Octets(),
                              info->encryptedContent->Length(), &plain);
  if (n < 0) {
    return st.Fail(kDecryptSafe);
  }
  zaric::WipedBytes owned(plain, static_cast<size_t>(n));
  return ReadSafeContents(st, owned.get(), n);
}

bool ReadSafe(ImportState &st, ktASN_ContentInfo &safe) noexcept {
  if (safe.contentType == id_data) {
    ZARIC_PKCS12_TOPIC("Safe with unencrypted data:");
    ktAsnType *octs = safe.content != nullptr ? safe.content->IsA("ktAsnOcts") : nullptr;
    if (octs == nullptr) {
      return st.Fail(kDecryptSafe);
    }
    const auto *o = static_cast<const ktAsnOcts *>(octs);
    return ReadSafeContents(st, o->Octets(), o->Length());
  }
  if (safe.contentType == id_encryptedData) {
    if (st.pw == nullptr) {
      return true;
    }
    ZARIC_PKCS12_TOPIC("Safe with encrypted data:");
    return ReadEncryptedSafe(st, safe.content);
  }
  qvString text;
  HERROR_DEBUG(0, "Unknown type %s", DottedOid(text, safe.contentType));
  return st.Fail(kDecryptSafe);
}

bool ReadAuthenticatedSafes(ImportState &st, const ktASN_PFX &pfx) noexcept {
  ktAsnType *octs = pfx.authSafes != nullptr && pfx.authSafes->content != nullptr
                        ? pfx.authSafes->content->IsA("ktAsnOcts")
                        : nullptr;
  if (octs == nullptr) {
    return st.Fail(kDecodeFile);
  }
  const auto *o = static_cast<const ktAsnOcts *>(octs);
  ktASN_AuthenticatedSafes safes;
  if (ktASN_DecodeBuf(&safes, o->Octets(), o->Length()) != 0) {
    return st.Fail(kDecodeFile);
  }
  int number = 1;
  for (auto *node = safes.first; node != nullptr; node = node->next, number++) {
    ZARIC_PKCS12_TOPIC("\n\nParsing safe %d\n", number);
    if (node->elmt == nullptr) {
      return st.Fail(kDecodeFile);
    }
    if (!ReadSafe(st, *node->elmt)) {
      return false;
    }
  }
  return true;
}

bool InChain(const ktCerts &chain, const ktCert *cert) noexcept {
  for (int i = 0; i <= chain.Top(); i++) {
    ktCert *c = chain.Get(i);
    if (c != nullptr && c->Equal(cert) != 0) {
      return true;
    }
  }
  return false;
}

bool SelfSigned(const ktCert *cert) noexcept {
  const ktDN *issuer = cert->Issuer();
  const ktDN *subject = cert->Subject();
  return issuer != nullptr && subject != nullptr && *issuer == *subject;
}

// LinkKey makes the certified key that |key| becomes in the destination:
// its chain walks the file's certificates from the key's own one (by local
// key ID, else by friendly name) up through their issuers. NULL when memory
// runs out.
ktCertifiedKey *LinkKey(ktKeyHolder *temp, ktCertifiedKey *key) noexcept {
  ktCertifiedKey_imp *imp = key->CertifiedKey();
  ktRootCA *ca = nullptr;
  if (imp->id != nullptr) {
    ca = temp->FindRootCAById(imp->id, imp->idLength);
  }
  if (ca == nullptr && imp->name != nullptr) {
    ca = temp->FindRootCAByName(imp->name);
  }
  ktCerts chain;
  ktRootCA *root = nullptr;
  while (ca != nullptr) {
    ktCert *cert = ca->GetCert();
    if (cert == nullptr) {
      break;
    }
    ktPKobj_Ref(cert);
    const int before = chain.Count();
    chain.Append(cert);
    // Append drops the certificate when memory runs out: a short chain
    // would pass for the whole one.
    if (chain.Count() == before) {
      return nullptr;
    }
    root = ca;
    if (SelfSigned(cert)) {
      break;
    }
    // A certificate already in the chain ends the walk, so issuers that
    // name each other cannot loop.
    ktRootCA *next = temp->FindRootCAByDN(cert->Issuer());
    if (next == nullptr || next->GetCert() == nullptr || InChain(chain, next->GetCert())) {
      break;
    }
    ca = next;
  }
  auto *linked = new (std::nothrow)
      ktCertifiedKey(imp->name, &chain, root, imp->privateKey, imp->type, imp->id, imp->idLength);
  if (linked != nullptr && linked->Imp() == nullptr) {
    delete linked;
    linked = nullptr;
  }
  return linked;
}

// PruneBelowTop takes out of |temp| the root CA of every certificate of
// |key|'s chain below its top: intermediates and leaves are not trusted on
// their own.
void PruneBelowTop(ktKeyHolder *temp, ktCertifiedKey *key) noexcept {
  ktCerts *chain = key->Chain();
  if (chain == nullptr) {
    return;
  }
  for (int i = 0; i < chain->Top(); i++) {
    ktCert *cert = chain->Get(i);
    ktRootCA *ca = cert != nullptr ? temp->FindRootCAByDN(cert->Subject()) : nullptr;
    if (ca != nullptr) {
      temp->RemoveRootCA(ca);
    }
  }
}

// LinkAndMove links every key of |temp| and moves the results into |dest|.
// Nothing reaches |dest| unless every linked key could be made.
bool LinkAndMove(ImportState &st, ktKeyHolder *dest) noexcept {
  // Every walk's iterator is had before anything changes: a missing one
  // would pass for an empty list.
  std::unique_ptr<ktPKObjects_iterator> temp_keys(st.temp->CertifiedKeys());
  std::unique_ptr<ktPKObjects_iterator> dest_keys(dest->CertifiedKeys());
  std::unique_ptr<ktPKObjects_iterator> temp_cas(st.temp->RootCAs());
  if (temp_keys == nullptr || dest_keys == nullptr || temp_cas == nullptr) {
    return st.Fail(kNoMemory);
  }
  ktPKObjects linked;
  for (; temp_keys->Current() != nullptr; temp_keys->Next()) {
    ktCertifiedKey *made = LinkKey(st.temp, static_cast<ktCertifiedKey *>(temp_keys->Current()));
    if (made == nullptr) {
      return st.Fail(kNoMemory);
    }
    const int added = linked.Add(made);
    ktFreePKobj(made);
    if (added != 0) {
      return st.Fail(kNoMemory);
    }
  }

  // Chains already in the destination count too: a certificate below the
  // top of any held chain is no trust anchor.
  for (; dest_keys->Current() != nullptr; dest_keys->Next()) {
    PruneBelowTop(st.temp, static_cast<ktCertifiedKey *>(dest_keys->Current()));
  }
  for (int i = 0; linked.Get(i) != nullptr; i++) {
    PruneBelowTop(st.temp, static_cast<ktCertifiedKey *>(linked.Get(i)));
  }

  // The moves: what was added is taken back out when one of them fails.
  int keys_added = 0;
  bool moved = true;
  for (; moved && linked.Get(keys_added) != nullptr; keys_added++) {
    moved = dest->AddCertifiedKey(static_cast<ktCertifiedKey *>(linked.Get(keys_added))) == 0;
  }
  ktPKObjects cas_added;
  for (; moved && temp_cas->Current() != nullptr; temp_cas->Next()) {
    auto *ca = static_cast<ktRootCA *>(temp_cas->Current());
    moved = cas_added.Add(ca) == 0 && dest->AddRootCA(ca) == 0;
  }
  if (!moved) {
    for (int i = 0; i < keys_added; i++) {
      dest->RemoveCertifiedKey(static_cast<ktCertifiedKey *>(linked.Get(i)));
    }
    for (int i = 0; cas_added.Get(i) != nullptr; i++) {
      dest->RemoveRootCA(static_cast<ktRootCA *>(cas_added.Get(i)));
    }
    return st.Fail(kNoMemory);
  }
  return true;
}

}  // namespace

int ktPKCS12_Import(const qvBinBuf &file, const char *password, ktKeyHolder *dest,
                    qvString &err) noexcept {
  if (dest == nullptr) {
    return -1;
  }
  zaric::WipedBytes bmp;
  if (password != nullptr && !BmpPassword(password, &bmp)) {
    err.Set(kNoMemory);
    return -1;
  }
  ktASN_PFX pfx;
  if (file.Data() == nullptr || ktASN_DecodeBuf(&pfx, file.Data(), file.Length()) != 0) {
    err.Set(kDecodeFile);
    return -1;
  }
  // Without a password there is nothing to check the MAC with; only the
  // unencrypted safes are read then.
  if (password != nullptr && ktPKCS12_AuthenticatePFX(&pfx, bmp.get(), bmp.len(), err) != 1) {
    return -1;
  }
  if (err.Length() > 0) {
    err.Set("");
  }
  ImportState st;
  st.pw = bmp.get();
  st.pw_len = bmp.len();
  st.err = &err;
  PkRef<ktKeyHolder> temp(ktKeyHolder_NewSW());
  if (temp.get() == nullptr) {
    err.Set(kNoMemory);
    return -1;
  }
  st.temp = temp.get();
  if (!ReadAuthenticatedSafes(st, pfx) || !LinkAndMove(st, dest)) {
    return -1;
  }
  return 0;
}
