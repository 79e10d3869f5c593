// ktDN: the distinguished name over its RDN sequence, with the short-name
// table, the text form both ways, the cached DER form, lookups and matching.
#include "pki/names/dn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_util.h"
#include "asn1/buf/qv_buf.h"
#include "pki/names/names_internal.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"

struct ktDN_imp {
  std::unique_ptr<ktASN_RDNSequence> rdns;  // NULL: the DN is not valid
  zaric::UniqueFree<char> text;             // cached text form
  zaric::UniqueFree<uint8_t> der;           // cached DER form
  int derLength = 0;
};

namespace {

using RdnNode = ktASN_RDNSequence::ktAsnListNode;
using PairNode = ktASN_RelativeDistinguishedName::ktAsnListNode;

// The work buffer of the first DER encoding: the largest DER form a DN has.
constexpr int kDerWorkSize = 4096;
// The pairs one RDN of DN text may hold.
constexpr int kMaxPairs = 5;

// The CHOICE alternatives of an attribute value that text is written into.
enum WrittenChoice : int {
  kTeletex = 0,
  kPrintable = 1,
  kIa5 = 5,
};

bool NameEquals(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (zaric::ascii_lower(static_cast<unsigned char>(*a)) !=
        zaric::ascii_lower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// StartsWithIgnoringCase: |text| begins with |prefix|, letter case aside.
bool StartsWithIgnoringCase(const char *text, const char *prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (zaric::ascii_lower(static_cast<unsigned char>(*text)) !=
        zaric::ascii_lower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

// IsPrintableChar: the characters a value may hold to be written as
// PrintableString. The double quote is admitted although PrintableString
// lacks it: the text form and value equality never see the string type, and
// names stored so must keep their encoding.
bool IsPrintableChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return c != '\0' && strchr("'\"()+,-./:=? ", c) != nullptr;
}

// LookupAttribute resolves a name of DN text: a short name in any case, or
// "OID." and a dotted identifier. NULL for anything else; the caller owns
// the result.
ktAsnOid *LookupAttribute(const char *name) {
  const ktDN_ShortName *table = ktDN_ShortNames();
  for (int i = 0; i < ktDN_ShortNameCount; ++i) {
    if (NameEquals(name, table[i].name)) {
      return new (std::nothrow) ktAsnOid(*table[i].oid);
    }
  }
  if (StartsWithIgnoringCase(name, "OID.")) {
    return ktNUM2OID(name + strlen("OID."));
  }
  return nullptr;
}

// NewValue makes the attribute value of |text| for attribute |oid|.
ktASN_AttributeValue *NewValue(const ktAsnOid &oid, const char *text) {
  std::unique_ptr<ktASN_AttributeValue> value(new (std::nothrow) ktASN_AttributeValue);
  if (value == nullptr) {
    return nullptr;
  }
  ktAsnOcts *octets = nullptr;
  const char *short_name = zaric::dn_short_name(oid);
  if (short_name != nullptr &&
      (strcmp(short_name, "Email") == 0 || strcmp(short_name, "DC") == 0)) {
    value->choiceId = kIa5;
    value->ia5String = new (std::nothrow) ktAsnIA5String;
    octets = value->ia5String;
  } else {
    bool printable = true;
    for (const char *p = text; *p != '\0'; ++p) {
      if (!IsPrintableChar(static_cast<unsigned char>(*p))) {
        printable = false;
        break;
      }
    }
    if (printable) {
      value->choiceId = kPrintable;
      value->printableString = new (std::nothrow) ktAsnPrintableString;
      octets = value->printableString;
    } else {
      value->choiceId = kTeletex;
      value->teletexString = new (std::nothrow) ktAsnTeletexString;
      octets = value->teletexString;
    }
  }
  if (octets == nullptr) {
    return nullptr;
  }
  octets->SetCStr(text);
  return value.release();
}

// ParseText builds the RDN sequence of DN text, or NULL. Each RDN found is
// put at the front, so the last RDN of the text is the first encoded.
ktASN_RDNSequence *ParseText(const char *text) {
  zaric::UniqueFree<char> copy(zaric::copy_text(text));
  if (copy == nullptr) {
    return nullptr;
  }
  std::unique_ptr<ktASN_RDNSequence> rdns(new (std::nothrow) ktASN_RDNSequence);
  if (rdns == nullptr) {
    return nullptr;
  }
  char *rest = copy.get();
  while (*rest != '\0') {
    char *types[kMaxPairs] = {};
    char *values[kMaxPairs] = {};
    int count = kMaxPairs;
    char *next = dn_explode_prefix(rest, types, values, &count);
    // No pairs in what is left: blanks only.
    if (next == nullptr || count == 0) {
      return nullptr;
    }
    ktASN_RelativeDistinguishedName *rdn = rdns->Prepend();
    if (rdn == nullptr) {
      return nullptr;
    }
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<ktAsnOid> oid(LookupAttribute(types[i]));
      if (oid == nullptr) {
        return nullptr;
      }
      ktASN_AttributeTypeAndValue *pair = rdn->Append();
      if (pair == nullptr) {
        return nullptr;
      }
      pair->type = *oid;
      pair->value = NewValue(*oid, values[i]);
      if (pair->value == nullptr) {
        return nullptr;
      }
    }
    rest = next;
  }
  return rdns.release();
}

// AppendPairText appends "name=value" of one pair: false when the value
// cannot be shown.
bool AppendPairText(const ktASN_AttributeTypeAndValue &pair, std::string *out) {
  qvString value;
  if (ktAvaText(pair.value, &value) < 0) {
    return false;
  }
  char name[256];
  *out += zaric::dn_attribute_name(pair.type, name, sizeof(name));
  *out += '=';
  if (value.c_str() != nullptr) {
    *out += value.c_str();
  }
  return true;
}

// RdnsToString writes the text form: RDNs from the last encoded to the
// first, separated by ","; pairs in order, separated by "+".
bool RdnsToString(const ktASN_RDNSequence &rdns, std::string *out) {
  for (const RdnNode *r = rdns.last; r != nullptr; r = r->prev) {
    if (r != rdns.last) {
      *out += ',';
    }
    for (const PairNode *p = r->elmt->first; p != nullptr; p = p->next) {
      if (p != r->elmt->first) {
        *out += '+';
      }
      if (!AppendPairText(*p->elmt, out)) {
        return false;
      }
    }
  }
  return true;
}

// RdnMatches: as many pairs, and every pair of |a| finds a pair of |b| with
// the same type and an equal value.
bool RdnMatches(const ktASN_RelativeDistinguishedName &a,
                const ktASN_RelativeDistinguishedName &b) {
  if (a.count != b.count) {
    return false;
  }
  for (const PairNode *pa = a.first; pa != nullptr; pa = pa->next) {
    bool found = false;
    for (const PairNode *pb = b.first; pb != nullptr && !found; pb = pb->next) {
      found = pa->elmt->type == pb->elmt->type && ktAvaEqual(pa->elmt->value, pb->elmt->value);
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

// RdnsMatch walks both sequences in encoded order from their first RDN:
// true when every position matches until |b| is used up.
bool RdnsMatch(const ktASN_RDNSequence &a, const ktASN_RDNSequence &b) {
  const RdnNode *ra = a.first;
  const RdnNode *rb = b.first;
  for (; ra != nullptr && rb != nullptr; ra = ra->next, rb = rb->next) {
    if (!RdnMatches(*ra->elmt, *rb->elmt)) {
      return false;
    }
  }
  return rb == nullptr;
}

ktDN_imp *NewImp(ktASN_RDNSequence *rdns) {
  auto *imp = new (std::nothrow) ktDN_imp;
  if (imp != nullptr) {
    imp->rdns.reset(rdns);
  } else {
    delete rdns;
  }
  return imp;
}

}  // namespace

namespace zaric {

const char *dn_short_name(const ktAsnOid &oid) noexcept {
  const ktDN_ShortName *table = ktDN_ShortNames();
  for (int i = 0; i < ktDN_ShortNameCount; ++i) {
    if (*table[i].oid == oid) {
      return table[i].name;
    }
  }
  return nullptr;
}

const char *dn_attribute_name(const ktAsnOid &oid, char *buf, size_t size) noexcept {
  const char *name = dn_short_name(oid);
  if (name != nullptr) {
    snprintf(buf, size, "%s", name);
    return buf;
  }
  char dotted[256];
  oid.GetStr(dotted, static_cast<int>(sizeof(dotted)));
  snprintf(buf, size, "OID.%s", dotted);
  return buf;
}

}  // namespace zaric

const ktDN_ShortName *ktDN_ShortNames() noexcept {
  // DC and UID are held as the table's own identifiers, so that the names
  // library needs no module beyond the certificate ones.
  static const ktAsnOid kDomainComponent(0, 9, 2342, 19200300, 100, 1, 25);
  static const ktAsnOid kUserId(0, 9, 2342, 19200300, 100, 1, 1);
  static const ktDN_ShortName kTable[ktDN_ShortNameCount] = {
      {&id_at_commonName, "CN"},
      {&id_at_countryName, "C"},
      {&id_at_stateOrProvinceName, "ST"},
      {&id_at_organizationName, "O"},
      {&id_at_organizationalUnitName, "OU"},
      {&id_at_localityName, "L"},
      {&id_at_title, "T"},
      {&id_at_serialNumber, "serialNumber"},
      {&id_at_streetAddress, "STREET"},
      {&kDomainComponent, "DC"},
      {&id_emailAddress, "Email"},
      {&kUserId, "UID"},
      {&id_ms_userPrincipalName, "principalName"},
  };
  return kTable;
}

ktDN::ktDN(const ktASN_RDNSequence *rdns) noexcept
    : imp_(NewImp(rdns != nullptr ? new (std::nothrow) ktASN_RDNSequence(*rdns) : nullptr)) {}

ktDN::ktDN(const ktDN &other) noexcept : ktDN(other.RDNs()) {}

ktDN::ktDN(const char *text) noexcept : imp_(NewImp(text != nullptr ? ParseText(text) : nullptr)) {}

ktDN::ktDN(const void *der, int length) noexcept : imp_(NewImp(nullptr)) {
  if (imp_ == nullptr || der == nullptr || length <= 0) {
    return;
  }
  std::unique_ptr<ktASN_RDNSequence> rdns(new (std::nothrow) ktASN_RDNSequence);
  if (rdns != nullptr && ktASN_DecodeBuf(rdns.get(), der, length) == 0) {
    imp_->rdns = std::move(rdns);
  }
}

ktDN::~ktDN() {
  delete imp_;
}

const ktASN_RDNSequence *ktDN::RDNs() const noexcept {
  return imp_ != nullptr ? imp_->rdns.get() : nullptr;
}

const char *ktDN::GetString() const noexcept try {
  if (RDNs() == nullptr) {
    return nullptr;
  }
  if (imp_->text == nullptr) {
    std::string text;
    if (!RdnsToString(*imp_->rdns, &text)) {
      return nullptr;
    }
    imp_->text.reset(zaric::copy_text(text.c_str()));
  }
  return imp_->text.get();
} catch (const std::bad_alloc &) {
  return nullptr;
}

int ktDN::GetDER(const uint8_t **der, int *length) const noexcept {
  if (RDNs() == nullptr || der == nullptr || length == nullptr) {
    return -1;
  }
  if (imp_->der == nullptr) {
    // BEncIntoMemory encodes through a work buffer of its own, so the kept
    // buffer is the destination itself, trimmed to the encoding afterwards.
    zaric::UniqueFree<uint8_t> der(static_cast<uint8_t *>(malloc(kDerWorkSize)));
    int n = 0;
    if (der == nullptr || BEncIntoMemory(imp_->rdns.get(), der.get(), kDerWorkSize, &n, 1) != 0 ||
        n <= 0) {
      return -1;
    }
    if (void *trimmed = realloc(der.get(), static_cast<size_t>(n)); trimmed != nullptr) {
      (void)der.release();
      der.reset(static_cast<uint8_t *>(trimmed));
    }
    imp_->der = std::move(der);
    imp_->derLength = n;
  }
  *der = imp_->der.get();
  *length = imp_->derLength;
  return 0;
}

int ktDN::GetAttribute(const ktAsnOid *oid, char *buf, int size) const noexcept {
  const ktASN_RDNSequence *rdns = RDNs();
  if (oid == nullptr || oid->Length() == 0 || buf == nullptr || size <= 0 || rdns == nullptr) {
    return -1;
  }
  for (const RdnNode *r = rdns->last; r != nullptr; r = r->prev) {
    for (const PairNode *p = r->elmt->first; p != nullptr; p = p->next) {
      if (!(p->elmt->type == *oid)) {
        continue;
      }
      qvString text;
      if (ktAvaText(p->elmt->value, &text) < 0 || text.Length() >= size) {
        return -1;
      }
      if (text.Length() > 0) {
        memcpy(buf, text.c_str(), static_cast<size_t>(text.Length()));
      }
      buf[text.Length()] = '\0';
      return 0;
    }
  }
  return -1;
}

int ktDN::GetCN(char *buf, int size) const noexcept {
  return GetAttribute(&id_at_commonName, buf, size);
}

int ktDN::GetO(char *buf, int size) const noexcept {
  return GetAttribute(&id_at_organizationName, buf, size);
}

int ktDN::GetOU(char *buf, int size) const noexcept {
  return GetAttribute(&id_at_organizationalUnitName, buf, size);
}

int ktDN::RemoveCN() noexcept {
  ktASN_RDNSequence *rdns = imp_ != nullptr ? imp_->rdns.get() : nullptr;
  if (rdns == nullptr || rdns->last == nullptr) {
    return 0;
  }
  // The first RDN of the text is the last one encoded.
  const ktASN_RelativeDistinguishedName *leaf = rdns->last->elmt;
  bool has_cn = false;
  for (const PairNode *p = leaf->first; p != nullptr && !has_cn; p = p->next) {
    has_cn = p->elmt->type == id_at_commonName;
  }
  if (!has_cn) {
    return 0;
  }
  rdns->curr = rdns->last;
  rdns->RemoveCurrent();
  imp_->text.reset();
  imp_->der.reset();
  imp_->derLength = 0;
  return 1;
}

int ktDN::operator==(const ktDN &other) const noexcept {
  const ktASN_RDNSequence *a = RDNs();
  const ktASN_RDNSequence *b = other.RDNs();
  if (a == nullptr || b == nullptr || a->count != b->count) {
    return 0;
  }
  return RdnsMatch(*a, *b) ? 1 : 0;
}

int ktDN::operator!=(const ktDN &other) const noexcept {
  return *this == other ? 0 : 1;
}

int ktDN::IsWithin(const ktDN &other) const noexcept {
  const ktASN_RDNSequence *a = RDNs();
  const ktASN_RDNSequence *b = other.RDNs();
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  return RdnsMatch(*a, *b) ? 1 : 0;
}
