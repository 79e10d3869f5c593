// CRL objects: construction from DER, the revoked-serials table, the issuing
// distribution point, the match against a certificate and the printed form.
#include "pki/crl/crl.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1/pkix1_util.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_util.h"
#include "pki/certs/cert_internal.h"
#include "pki/keys/pk_obj.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/containers/hash.h"
#include "platform/containers/kt_stream.h"

namespace {

constexpr uint8_t kOidIssuingDP[] = {0x55, 0x1D, 0x1C};  // 2.5.29.28
constexpr uint8_t kOidNoParse[] = {0x55, 0x1D, 0x1A};    // 2.5.29.26

// A serial of at most 4 content octets is held as an int; longer ones as
// their octets.
bool IsLong(const ktAsnInt &n) {
  // A serial in octet form with five or more octets is long; a shorter one, or one not in octet
  // form, is read through GetValue, so the hash and compare functions take one of two paths.
  return n.IsOctetForm() && n.OctetCount() > 4;
}

// The hash keys every table entry on its serial. A short serial hashes to its int value. A long
// one folds its octets in order, each sign-extended, so 00 00 00 00 01 gives h = 1 and then 1 + (1
// >> 16) = 1.
unsigned int SerialHash(const void *key, void *) {
  const auto *n = static_cast<const ktAsnInt *>(key);
  if (!IsLong(*n)) {
    return static_cast<unsigned int>(n->GetValue());
  }
  const uint8_t *octets = n->Octets();
  uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(octets[0])));
  for (int i = 1; i < n->OctetCount(); i++) {
    uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(octets[i])));
    h = (b + (h >> 23)) ^ (h << 8);
  }
  return h + (h >> 16);
}

// SerialCmp orders by length first (a short serial counts as 4 octets),
// then by the octets; two short serials by value. 0 when equal.
int SerialCmp(const void *stored, const void *key, void *) {
  // The table calls this with the stored key first and the looked-up key second; only the sign of
  // the result and zero matter to it.
  const auto *a = static_cast<const ktAsnInt *>(stored);
  const auto *b = static_cast<const ktAsnInt *>(key);
  // A short serial counts as 4 octets, so a short serial always sorts before a 5-octet one (-1)
  // and never equals it, even if its value is the same.
  int a_len = IsLong(*a) ? a->OctetCount() : 4;
  int b_len = IsLong(*b) ? b->OctetCount() : 4;
  if (a_len != b_len) {
    return a_len < b_len ? -1 : 1;
  }
  if (!IsLong(*a)) {
    int x = a->GetValue();
    int y = b->GetValue();
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  return memcmp(a->Octets(), b->Octets(), static_cast<size_t>(a_len));
}

// The table frees each serial key through this once it owns it.
void DeleteSerial(void *key) {
  delete static_cast<ktAsnInt *>(key);
}

bool BoolSet(const ktAsnBool *b) {
  return b != nullptr && b->Value();
}

// This returns NULL when the CRL has no implementation or its parsed extensions hold no issuing
// distribution point; otherwise it returns the parsed point from ktParseIssuingDP.
const ktIssuingDP_imp *FindIDP(const ktCRL &crl) {
  if (crl.CRL() == nullptr) {
    return nullptr;
  }
  const ktExtension *ext = crl.CRL()->extensions.Find(id_ce_issuingDistributionPoint);
  return ext != nullptr ? static_cast<const ktIssuingDP_imp *>(ext->Imp()) : nullptr;
}

// FillRevoked builds the table of |list| into |imp|: false when memory runs
// out.
bool FillRevoked(ktCRL_imp *imp, const ktASN_TBSCertListSeqOf &list) try {
  // The times vector is reserved to the declared entry count before any push, so each value
  // pointer given to the table stays valid. Entries beyond that count are skipped at the capacity
  // check below.
  imp->times.reserve(static_cast<size_t>(list.count));
  // Each entry maps a copied serial to the address of its revocation time in imp->times.
  imp->revoked = hash_create(list.count, SerialHash, SerialCmp, nullptr, DeleteSerial, nullptr,
                             __FILE__, __LINE__);
  if (imp->revoked == nullptr) {
    return false;
  }
  // A duplicate serial replaces its key; the replaced copy is freed then.
  hash_set_free_on_delete(imp->revoked);
  for (const auto *node = list.first; node != nullptr; node = node->next) {
    // The reserve above keeps the addresses of the times stable.
    if (node->elmt == nullptr || imp->times.size() == imp->times.capacity()) {
      continue;
    }
    // The table owns this copy from insertion on; it is deleted here only when the insert fails.
    auto *serial = new (std::nothrow) ktAsnInt(node->elmt->userCertificate);
    if (serial == nullptr) {
      return false;
    }
    imp->times.push_back(ktASN_Time2time(node->elmt->revocationDate));
    // A zero return from hash_insert is taken as failure; the caller then marks the whole CRL as
    // not decoded.
    if (hash_insert(imp->revoked, serial, &imp->times.back()) == 0) {
      delete serial;
      return false;
    }
  }
  return true;
} catch (const std::bad_alloc &) {
  return false;
}

}  // namespace

// The scope line is printed only for the two restricting kinds; a point covering all certificates
// prints just its names.
void ktIssuingDP_imp::PrintToStream(KtStream *s, int indent) const noexcept {
  std::string in = zaric::tabs(indent);
  if (kind == ktCRL_OnlyCA) {
    zaric::stream_printf(s, "%sIs ARL\n", in.c_str());
  } else if (kind == ktCRL_OnlyUsers) {
    zaric::stream_printf(s, "%sOnly contains users\n", in.c_str());
  }
  names.PrintToStream(s, nullptr, indent);
}

// Only directory names and URIs are converted; other name types are logged and skipped. |out| can
// therefore end up with fewer names than |names|, and ktComposeIssuingDP checks for exactly that.
void ktIssuingDP_imp::AsnNames(ktASN_GeneralNames *out) const noexcept try {
  if (out == nullptr) {
    return;
  }
  for (int i = 0; i < names.Count(); i++) {
    const ktGN *name = names.Get(i);
    ktASN_GeneralName one;
    if (name->Type() == ktGN_DN) {
      one.SetDirectoryName(*name->DN()->RDNs());
    } else if (name->Type() == ktGN_URI) {
      qvString text;
      name->Text(&text);
      ktAsnIA5String ia5;
      // A URI whose text is NULL is written as an empty IA5String.
      ia5.Set(text.c_str() != nullptr ? text.c_str() : "", text.Length());
      one.SetUniformResourceIdentifier(ia5);
    } else {
      HERROR_DEBUG(0, "ktIssuingDP_imp::AsnNames: Unsupported ktGNtype: %d", name->Type());
      continue;
    }
    out->AppendCopy(one);
  }
} catch (const std::bad_alloc &) {
}

// Every decoding failure below sets the same error text and returns early, so the fields set after
// that point keep their defaults.
ktCRL_imp::ktCRL_imp(const void *der_bytes, int length) noexcept {
  if (!TakeDer(der_bytes, length)) {
    return;
  }
  ktASN_CertificateList list;
  if (der.Data() == nullptr || ktASN_DecodeBuf(&list, der.Data(), der.Length()) != 0 ||
      list.tbsCertList == nullptr || list.tbsCertList->thisUpdate == nullptr) {
    SetError("Error Decoding");
    return;
  }
  const ktASN_TBSCertList &tbs = *list.tbsCertList;
  // revokedCount and the table are filled only when the list has entries; an empty or absent list
  // leaves the table NULL, and the lookups then report nothing revoked.
  if (tbs.revokedCertificates != nullptr && tbs.revokedCertificates->count > 0) {
    revokedCount = tbs.revokedCertificates->count;
    HERROR_DEBUG(0, "ktCRL::ktCRL - %d revoked", revokedCount);
    if (!FillRevoked(this, *tbs.revokedCertificates)) {
      SetError("Error Decoding");
      return;
    }
  } else {
    HERROR_DEBUG(0, "ktCRL::ktCRL no revoked certificates");
  }
  issuer.reset(new (std::nothrow) ktDN(&tbs.issuer));
  if (issuer == nullptr) {
    SetError("Error Decoding");
    return;
  }
  thisUpdate = ktASN_Time2time(tbs.thisUpdate);
  // A CRL without nextUpdate stores -1; PrintToStream skips any time that is not positive.
  nextUpdate = tbs.nextUpdate != nullptr ? ktASN_Time2time(tbs.nextUpdate) : -1;
  // An unhandled critical extension leaves the CRL usable: the cache
  // refuses it, printing names it.
  ParseExtensions(&extensions, tbs.crlExtensions, ktCRLExtParsers);
}

ktCRL_imp::~ktCRL_imp() {
  hash_destroy(revoked);
}

// When allocation fails the handle has no implementation, and each accessor below returns its
// default (NULL, -1 or 0).
ktCRL::ktCRL(const void *der, int length) noexcept
    : ktSigned(new (std::nothrow) ktCRL_imp(der, length)) {}

// The returned pointer points into the CRL's own times vector, so it is only valid while the CRL
// lives.
const time_t *ktCRL::RevocationTime(const ktAsnInt &serial) const noexcept {
  if (CRL() == nullptr || CRL()->revoked == nullptr) {
    return nullptr;
  }
  return static_cast<const time_t *>(hash_lookup(CRL()->revoked, &serial));
}

int ktCRL::IsRevoked(const ktCert *cert) const noexcept {
  if (cert == nullptr || cert->Cert() == nullptr || CRL() == nullptr || CRL()->revoked == nullptr) {
    return 0;
  }
  // Presence decides, not the stored time: a time of 0 still revokes.
  return hash_lookup_ref(CRL()->revoked, &cert->Cert()->serial) != nullptr ? 1 : 0;
}

const ktDN *ktCRL::Issuer() const noexcept {
  return CRL() != nullptr ? CRL()->issuer.get() : nullptr;
}

time_t ktCRL::ThisUpdate() const noexcept {
  return CRL() != nullptr ? CRL()->thisUpdate : -1;
}

time_t ktCRL::NextUpdate() const noexcept {
  return CRL() != nullptr ? CRL()->nextUpdate : -1;
}

int ktCRL::RevokedCount() const noexcept {
  return CRL() != nullptr ? CRL()->revokedCount : 0;
}

int ktCRL::UseCount() const noexcept {
  return CRL() != nullptr ? CRL()->useCount : 0;
}

time_t ktCRL::LastUse() const noexcept {
  return CRL() != nullptr ? CRL()->lastUse : 0;
}

// This counts one use and stamps lastUse with the cache clock; the new stamp is returned, or 0
// without an implementation.
time_t ktCRL::Touch() noexcept {
  if (CRL() == nullptr) {
    return 0;
  }
  CRL()->useCount++;
  // The caches' clock, so that one hook moves every lifetime together.
  CRL()->lastUse = zaric::cache_now();
  return CRL()->lastUse;
}

const ktGNs *ktCRL::IDPNames() const noexcept {
  const ktIssuingDP_imp *idp = FindIDP(*this);
  return idp != nullptr ? &idp->names : nullptr;
}

// This gives 0 when the CRL has no issuing distribution point, not ktCRL_AllCerts as
// DistPointMatches assumes.
int ktCRL::IDPKind() const noexcept {
  const ktIssuingDP_imp *idp = FindIDP(*this);
  return idp != nullptr ? idp->kind : 0;
}

// Checks run in order: scope kind against |cert_is_ca|, partial scope, issuer name equality, then
// distribution point names. For example, a CRL with a point of kind ktCRL_OnlyCA gives 0 for a
// user certificate before the issuers are compared.
int ktCRL::DistPointMatches(const ktCert *cert, int cert_is_ca) const noexcept {
  if (cert == nullptr || CRL() == nullptr) {
    return 0;
  }
  const ktIssuingDP_imp *idp = FindIDP(*this);
  int kind = idp != nullptr ? idp->kind : ktCRL_AllCerts;
  if (kind == ktCRL_OnlyCA && !cert_is_ca) {
    HERROR_DEBUG(0, "ktCRL::DistPointMatches CRL is ARL but certificate not CA");
    return 0;
  }
  if (kind == ktCRL_OnlyUsers && cert_is_ca) {
    HERROR_DEBUG(0, "ktCRL::DistPointMatches CRL doesnot contains CAs");
    return 0;
  }
  if (kind != ktCRL_AllCerts && kind != ktCRL_OnlyCA && kind != ktCRL_OnlyUsers) {
    HERROR_DEBUG(0, "Unknown CRL type %d", kind);
    return 0;
  }
  // A CRL that lists only some of its issuer's revocations cannot clear a
  // certificate: taking it as complete would pass certificates revoked for
  // the reasons it leaves out.
  if (idp != nullptr && idp->partialScope) {
    HERROR_DEBUG(0, "ktCRL::DistPointMatches: CRL of partial scope covers no certificate");
    return 0;
  }
  const ktDN *issuer = cert->Issuer();
  if (Issuer() == nullptr || issuer == nullptr || *Issuer() != *issuer) {
    HERROR_DEBUG(0, "ktCRL::DistPointMatches: names doesn't match");
    return 0;
  }
  // Without a point, or with a point that has no names, matching issuers are enough.
  if (idp == nullptr || idp->names.Count() == 0) {
    return 1;
  }
  const ktGNs *points = cert->CRLDistributionPoints();
  // With point names, the certificate must list at least one of them among its CRL distribution
  // points; a certificate without any gives 0.
  return points != nullptr && idp->names.Intersects(points) ? 1 : 0;
}

// Level 2 or above adds the unhandled critical extension and the extension list; only level
// exactly 3 lists each revoked serial with its time.
void ktCRL::PrintToStream(KtStream *s, int level, int indent) const noexcept try {
  const ktCRL_imp *imp = CRL();
  if (s == nullptr) {
    return;
  }
  std::string in = zaric::tabs(indent);
  if (imp == nullptr || !imp->ok) {
    zaric::stream_printf(s, "%sError: %s\n", in.c_str(), ErrorText());
    return;
  }
  qvString text;
  if (level >= 2 && imp->unhandledCritical != nullptr) {
    AsnOid2ktString(text, *imp->unhandledCritical);
    zaric::stream_printf(s, "%sUnhandled critical extension %s\n", in.c_str(),
                         text.c_str() != nullptr ? text.c_str() : "");
  }
  const char *issuer = imp->issuer->GetString();
  zaric::stream_printf(s, "%sIssuer: %s\n", in.c_str(), issuer != nullptr ? issuer : "");
  char when[64];
  if (imp->thisUpdate > 0) {
    ktCtime_no_nl(imp->thisUpdate, when);
    zaric::stream_printf(s, "%sThis update: %s Local Time\n", in.c_str(), when);
  }
  if (imp->nextUpdate > 0) {
    ktCtime_no_nl(imp->nextUpdate, when);
    zaric::stream_printf(s, "%sNext update: %s Local Time\n", in.c_str(), when);
  }
  if (level >= 2) {
    imp->extensions.PrintToStream(s, indent);
  }
  if (level == 3) {
    for (const HashEntry *entry : zaric::hash_entries(imp->revoked)) {
      AsnInt2ktString(text, static_cast<const ktAsnInt *>(entry->key));
      zaric::stream_printf(s, "%sCertificate #%s\n", in.c_str(),
                           text.c_str() != nullptr ? text.c_str() : "");
      ktCtime_no_nl(*static_cast<const time_t *>(entry->value), when);
      zaric::stream_printf(s, "%s\tRevoked at %s Local Time\n", in.c_str(), when);
    }
  }
} catch (const std::bad_alloc &) {
}

// Output is built in a stream first and emitted in one log call, so a CRL's lines stay together.
void ktCRL::Herror(int level) const noexcept {
  if (!dodebugprt) {
    return;
  }
  KtStream s;
  PrintToStream(&s, level, 0);
  herror_func(0, 0, "%s", s.data() != nullptr ? s.data() : "");
}

// The first pass only counts, so the header line can give the total before any CRL is printed.
void ktCRLs_Herror(const ktPKObjects *crls, const char *label, int level) noexcept {
  if (!dodebugprt) {
    return;
  }
  int count = 0;
  for (ktPKObjects_iterator it(crls); it.Current() != nullptr; it.Next()) {
    count++;
  }
  if (label != nullptr) {
    herror_func(0, 0, "%s: %d X509 CRLs", label, count);
  } else {
    herror_func(0, 0, "%d X509 CRLs", count);
  }
  for (ktPKObjects_iterator it(crls); it.Current() != nullptr; it.Next()) {
    static_cast<const ktCRL *>(it.Current())->Herror(level);
  }
}

// The table ends with a null entry.
const ktExtParserEntry ktCRLExtParsers[] = {
    {kOidIssuingDP, sizeof(kOidIssuingDP), ktParseIssuingDP},
    {kOidNoParse, sizeof(kOidNoParse), ktParseNoParse},
    {nullptr, 0, nullptr},
};

// |understood| starts at 1 and is cleared only for a partial scope; the CRL then records this
// extension as unhandled if it is critical.
ktExtension *ktParseIssuingDP(const ktASN_Extension *ext, int *understood) {
  *understood = 1;
  ktASN_IssuingDistributionPoint value;
  // A point that does not decode says nothing of the CRL's scope: like a
  // partial one, it leaves the CRL covering no certificate rather than all.
  const bool decoded = ktDecodeExtValue(&value, ext) >= 0;
  const ktASN_DistributionPointName *point = decoded ? value.distributionPoint : nullptr;
  // Reason subsets, an indirect CRL, a point given as choice 1, or a failed decode each mark the
  // scope as partial. For example, indirectCRL TRUE gives partialScope 1 and understood 0.
  bool partial = !decoded || value.onlySomeReasons != nullptr || BoolSet(value.indirectCRL) ||
                 (point != nullptr && point->choiceId == 1);
  // Names come only from choice 0 (fullName); every other case gives an empty name list.
  ktGNs names(point != nullptr && point->choiceId == 0 ? point->fullName : nullptr);
  int kind = ktCRL_AllCerts;
  // When both only-flags are set, onlyContainsUserCerts wins.
  if (BoolSet(value.onlyContainsUserCerts)) {
    kind = ktCRL_OnlyUsers;
  } else if (BoolSet(value.onlyContainsCACerts)) {
    kind = ktCRL_OnlyCA;
  }
  auto *imp = new (std::nothrow) ktIssuingDP_imp(kind, names);
  if (imp == nullptr) {
    return nullptr;
  }
  if (partial) {
    HERROR_DEBUG(0, "ktParseIssuingDP: unsupported options");
    imp->partialScope = 1;
    *understood = 0;
  }
  auto *handle = new (std::nothrow) ktExtension(imp);
  if (handle == nullptr) {
    delete imp;
  }
  return handle;
}

// The extension is recognised by its display name, not its type. The new ASN extension goes to the
// caller, and NULL comes back on any failure.
ktASN_Extension *ktComposeIssuingDP(const ktExtension *ext, int critical) {
  const char *name = ext != nullptr ? ext->Name() : nullptr;
  if (name == nullptr || strcmp(name, "Issuing distribution points") != 0) {
    HERROR_DEBUG(0, "%s: wrong extension received %s", "ktComposeIssuingDP",
                 name != nullptr ? name : "(invalid extension)");
    return nullptr;
  }
  const auto *idp = static_cast<const ktIssuingDP_imp *>(ext->Imp());
  ktASN_IssuingDistributionPoint value;
  ktASN_GeneralNames names;
  idp->AsnNames(&names);
  // A fullName holds at least one name (SIZE (1..MAX)): a point without
  // names carries no distributionPoint at all. Two such points are refused:
  // one whose names could not be written would widen the CRL to every
  // certificate of its issuer, and one that restricts nothing would be an
  // empty extension.
  const bool has_names = names.count > 0;
  // For example, a point of kind ktCRL_OnlyUsers without names is still composed, with just the
  // flag and no distributionPoint.
  if ((!has_names && idp->names.Count() > 0) || (!has_names && idp->kind == ktCRL_AllCerts)) {
    HERROR_DEBUG(0, "ktComposeCRLdp: Failed to compose extension");
    return nullptr;
  }
  if (has_names) {
    value.distributionPoint = new (std::nothrow) ktASN_DistributionPointName;
  }
  if (idp->kind == ktCRL_OnlyCA) {
    value.onlyContainsCACerts = new (std::nothrow) ktAsnBool(true);
  } else if (idp->kind == ktCRL_OnlyUsers) {
    value.onlyContainsUserCerts = new (std::nothrow) ktAsnBool(true);
  }
  auto *out = new (std::nothrow) ktASN_Extension;
  // flags_made is false only when the kind needs a boolean and allocating it failed.
  bool flags_made = idp->kind == ktCRL_AllCerts || value.onlyContainsCACerts != nullptr ||
                    value.onlyContainsUserCerts != nullptr;
  if (value.distributionPoint != nullptr) {
    value.distributionPoint->SetFullName(names);
  }
  if (out == nullptr || (has_names && value.distributionPoint == nullptr) || !flags_made ||
      ktComposeExtension(&value, id_ce_issuingDistributionPoint, critical, out) != 0) {
    HERROR_DEBUG(0, "ktComposeCRLdp: Failed to compose extension");
    delete out;
    return nullptr;
  }
  return out;
}
