// Extension objects, the certificate parser table, the parsed-extension list
// and its printing.
#include "pki/certs/cert_ext.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_util.h"
#include "pki/certs/cert_internal.h"
#include "pki/names/dn.h"
#include "platform/base/herror.h"
#include "platform/containers/kt_stream.h"

namespace {

using namespace zaric::ext_oid;

// The key-usage bit names, by bit number.
constexpr const char *kKeyUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                          "dataEncipherment", "keyAgreement",   "keyCertSign",
                                          "cRLSign",          "encipherOnly",   "decipherOnly"};
// There are nine names, so the printer covers bits 0 to 8; higher bits set in a key usage are not
// printed.
constexpr int kKeyUsageBits = static_cast<int>(sizeof(kKeyUsageNames) / sizeof(kKeyUsageNames[0]));

// The extended-key-usage print names, purpose n at index n - 1.
constexpr const char *kPurposeNames[] = {"serverAuth",      "clientAuth",     "codeSigning",
                                         "emailProtection", "ipsecEndSystem", "ipsecTunnel",
                                         "ipsecUser",       "timeStamping",   "SmartCard Logon"};
// There are nine names, read for purposes 1 to 9 at index n - 1.
constexpr int kPurposeCount = static_cast<int>(sizeof(kPurposeNames) / sizeof(kPurposeNames[0]));

// PurposeOid is the module constant of purpose |n|, NULL outside 1..9.
const ktAsnOid *PurposeOid(int n) {
  // Smart-card logon maps to id_ms_kp_smartcardLogon. It is the only purpose here taken from
  // outside the id_kp constants.
  switch (n) {
    case ktEKU_serverAuth:
      return &id_kp_serverAuth;
    case ktEKU_clientAuth:
      return &id_kp_clientAuth;
    case ktEKU_codeSigning:
      return &id_kp_codeSigning;
    case ktEKU_emailProtection:
      return &id_kp_emailProtection;
    case ktEKU_ipsecEndSystem:
      return &id_kp_ipsecEndSystem;
    case ktEKU_ipsecTunnel:
      return &id_kp_ipsecTunnel;
    case ktEKU_ipsecUser:
      return &id_kp_ipsecUser;
    case ktEKU_timeStamping:
      return &id_kp_timeStamping;
    case ktEKU_smartCardLogon:
      return &id_ms_kp_smartcardLogon;
    default:
      return nullptr;
  }
}

// StreamText writes an object's PrintToStream text at indent 0 as one debug
// message; with |skip_empty| nothing is written for an empty text.
void StreamHerror(const ktExtension_imp &ext, bool skip_empty) {
  // Nothing is formatted when debug printing is off.
  if (!dodebugprt) {
    return;
  }
  KtStream s;
  ext.PrintToStream(&s, 0);
  // Key usage and extended key usage pass skip_empty, so an object with none of the known bits or
  // purposes writes no message at all.
  if (skip_empty && s.length() == 0) {
    return;
  }
  herror_func(0, 0, "%s", s.data());
}

// Text returns the display text of a general name.
std::string Text(const ktGN &name) {
  qvString text;
  name.Text(&text);
  // A NULL c_str from an empty qvString becomes an empty std::string. The length comes from
  // Length, not from a terminator.
  return text.c_str() != nullptr ? std::string(text.c_str(), static_cast<size_t>(text.Length()))
                                 : std::string();
}

// HasPrefix is true when |text| begins with |prefix| in any letter case.
bool HasPrefix(const std::string &text, const char *prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// NewHandle wraps a new object in a new handle; NULL (and the object deleted)
// when either is missing.
ktExtension *NewHandle(ktExtension_imp *imp) {
  // The handle takes ownership of |imp|, since ktExtension's destructor deletes it. When the
  // handle cannot be made, the object is deleted here instead, so it is never left without an
  // owner.
  if (imp == nullptr) {
    return nullptr;
  }
  auto *handle = new (std::nothrow) ktExtension(imp);
  if (handle == nullptr) {
    delete imp;
  }
  return handle;
}

// ParseCopy decodes the value as a |Value| and keeps it in a new |Object|:
// the parsers whose object holds a copy of the decoded value.
template <typename Value, typename Object>
ktExtension *ParseCopy(const ktASN_Extension *ext, int *understood) {
  Value value;
  // When decoding fails, |understood| is not written and keeps the caller's 0.
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  // The object is built from the decoded value, which is destroyed when this function returns.
  ktExtension *handle = NewHandle(new (std::nothrow) Object(value));
  *understood = handle != nullptr ? 1 : 0;
  return handle;
}

}  // namespace

namespace zaric {

std::string tabs(int n) {
  // The count is clamped to 0..64: -3 gives "" and 100 gives 64 TABs.
  return std::string(static_cast<size_t>(n > 0 ? (n < 64 ? n : 64) : 0), '\t');
}

void stream_printf(KtStream *s, const char *format, ...) noexcept {
  if (s == nullptr) {
    return;
  }
  // Most lines fit the 512-byte buffer and need only one formatting pass.
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  // A formatting error appends nothing.
  if (n < 0) {
    return;
  }
  if (static_cast<size_t>(n) < sizeof(line)) {
    s->append(line);
    return;
  }
  // A longer piece (a long name or text) is formatted again at its size.
  std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (big == nullptr) {
    return;
  }
  // The first vsnprintf consumed the va_list, so it must be started again before the second pass.
  // n comes from the first pass: a 600-character line gets a 601-byte buffer.
  va_start(ap, format);
  vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  s->append(big.get());
}

int ext_oid_is(const ktAsnOid &oid, const uint8_t *octets, int len) noexcept {
  // The result is 1 only when the lengths are equal and all |len| octets match. A NULL |octets|,
  // or an identifier without octets, gives 0.
  return (octets != nullptr && oid.Length() == len && oid.Octets() != nullptr &&
          memcmp(oid.Octets(), octets, static_cast<size_t>(len)) == 0)
             ? 1
             : 0;
}

}  // namespace zaric

// --- the objects -------------------------------------------------------

ktExtension_imp::~ktExtension_imp() = default;

void ktExtension_imp::Herror() const noexcept {
  StreamHerror(*this, false);
}

void ktExtension_imp::Print(FILE *f, int indent) const noexcept {
  KtStream s;
  PrintToStream(&s, indent);
  // A NULL |f| writes to stdout.
  fputs(s.data(), f != nullptr ? f : stdout);
}

ktExtension::~ktExtension() {
  // The handle owns its object and deletes it along with itself.
  delete imp_;
}

const char *ktExtension::Name() const noexcept {
  return imp_ != nullptr ? imp_->Name() : nullptr;
}

void ktBasicConstraint_imp::PrintToStream(KtStream *s, int indent) const noexcept try {
  std::string in = zaric::tabs(indent);
  // A pathLen below 0 means no constraint was present, so no levels line is printed.
  zaric::stream_printf(s, "%s%s CA\n", in.c_str(), isCA ? "is" : "not");
  if (pathLen >= 0) {
    zaric::stream_printf(s, "%s%d levels\n", in.c_str(), pathLen);
  }
} catch (const std::bad_alloc &) {
}

int ktKeyUsage_imp::IsSet(int bit) const noexcept {
  // A missing bit string or a negative bit number reads as unset without calling GetBit.
  return (bits.Octets() != nullptr && bit >= 0 && bits.GetBit(bit)) ? 1 : 0;
}

void ktKeyUsage_imp::Herror() const noexcept {
  StreamHerror(*this, true);
}

void ktKeyUsage_imp::PrintToStream(KtStream *s, int indent) const noexcept try {
  std::string in = zaric::tabs(indent);
  for (int bit = 0; bit < kKeyUsageBits; ++bit) {
    if (IsSet(bit)) {
      zaric::stream_printf(s, "%s%s\n", in.c_str(), kKeyUsageNames[bit]);
    }
  }
} catch (const std::bad_alloc &) {
}

int ktExtKeyUsage_imp::Has(int purpose) const noexcept {
  // A purpose with no mapped identifier answers 0 without scanning.
  const ktAsnOid *wanted = PurposeOid(purpose);
  if (wanted == nullptr) {
    return 0;
  }
  // A linear scan of the decoded list that skips NULL elements.
  for (const auto *node = purposes.first; node != nullptr; node = node->next) {
    if (node->elmt != nullptr && *node->elmt == *wanted) {
      return 1;
    }
  }
  return 0;
}

void ktExtKeyUsage_imp::Herror() const noexcept {
  StreamHerror(*this, true);
}

void ktExtKeyUsage_imp::PrintToStream(KtStream *s, int indent) const noexcept try {
  std::string in = zaric::tabs(indent);
  // Purposes print in the fixed table order, not in the order stored in the certificate.
  for (int n = 1; n <= kPurposeCount; ++n) {
    if (Has(n)) {
      zaric::stream_printf(s, "%s%s\n", in.c_str(), kPurposeNames[n - 1]);
    }
  }
} catch (const std::bad_alloc &) {
}

void ktExtGN_imp::PrintToStream(KtStream *s, int indent) const noexcept {
  names.PrintToStream(s, nullptr, indent);
}

// Returns the number of names walked, not the number appended: three names, one of an unsupported
// kind, append two and return 3. Each name is converted into a local GeneralName, which is then
// copied into |out|.
int ktExtGN_imp::AsnNames(ktASN_GeneralNames *out) const noexcept try {
  if (out == nullptr) {
    return 0;
  }
  int walked = 0;
  for (; walked < names.Count(); ++walked) {
    const ktGN *name = names.Get(walked);
    int kind = name->Type();
    ktASN_GeneralName one;
    switch (kind) {
      case ktGN_Email:
      case ktGN_DNS:
      case ktGN_URI: {
        std::string text = Text(*name);
        ktAsnIA5String ia5;
        ia5.Set(text.data(), static_cast<int>(text.size()));
        if (kind == ktGN_Email) {
          one.SetRfc822Name(ia5);
        } else if (kind == ktGN_DNS) {
          one.SetDNSName(ia5);
        } else {
          one.SetUniformResourceIdentifier(ia5);
        }
        break;
      }
      case ktGN_DN:
        one.SetDirectoryName(*name->DN()->RDNs());
        break;
      case ktGN_IP: {
        // The IPv4 word is copied as its four bytes in memory order.
        uint32_t word = name->IPv4();
        ktAsnOcts octets;
        octets.Set(&word, 4);
        one.SetIPAddress(octets);
        break;
      }
      default:
        HERROR_DEBUG(0, "ktExtGN_imp::AsnNames: Unsupported ktGNtype: %d", kind);
        // continue skips the append but still advances the count that is returned.
        continue;
    }
    out->AppendCopy(one);
  }
  return walked;
} catch (const std::bad_alloc &) {
  // An allocation failure returns 0 even when some names were already appended to |out|.
  return 0;
}

ktExtKeyID_imp::ktExtKeyID_imp(int kind, const qvBinBuf *key_id, const ktGNs *issuer_names,
                               const ktAsnInt *serial) noexcept
    : kind_(kind) {
  // Each part that is given is deep-copied. An absent part stays NULL, and so does a part whose
  // copy fails, so the printers test each part separately.
  if (key_id != nullptr) {
    keyId_.reset(new (std::nothrow) qvBinBuf(*key_id));
  }
  if (issuer_names != nullptr) {
    issuerNames_.reset(new (std::nothrow) ktGNs(*issuer_names));
  }
  if (serial != nullptr) {
    serial_.reset(new (std::nothrow) ktAsnInt(*serial));
  }
}

const char *ktExtKeyID_imp::Name() const noexcept {
  // Any kind other than kAuthority reads as the subject form.
  return kind_ == kAuthority ? "Authority Key Identifier" : "Subject Key Identifier";
}

void ktExtKeyID_imp::PrintToStream(KtStream *s, int indent) const noexcept try {
  std::string in = zaric::tabs(indent);
  if (keyId_ != nullptr) {
    zaric::stream_printf(s, "%sKey Id:\n", in.c_str());
    // Nested content goes one TAB deeper than its heading.
    keyId_->PrintToStream(s, nullptr, indent + 1);
  }
  if (issuerNames_ != nullptr) {
    zaric::stream_printf(s, "%sAuthority issuer name:\n", in.c_str());
    issuerNames_->PrintToStream(s, nullptr, indent + 1);
  }
  if (serial_ != nullptr) {
    zaric::stream_printf(s, "%s\tAuthority Serial Number:\n", in.c_str());
    // Serials of up to 4 octets print as a number, longer ones as a dump.
    if (!serial_->IsOctetForm() || serial_->OctetCount() <= 4) {
      zaric::stream_printf(s, "%s\tint = %d\n", in.c_str(), serial_->GetValue());
    } else {
      zaric::stream_printf(s, "%slong Int: \n", in.c_str());
      qvBinBuf octets(serial_->Octets(), serial_->OctetCount());
      octets.PrintToStream(s, nullptr, indent + 1);
    }
  }
} catch (const std::bad_alloc &) {
}

void ktExtKeyID_imp::Print(FILE *f, int indent) const noexcept try {
  FILE *out = f != nullptr ? f : stdout;
  std::string in = zaric::tabs(indent);
  if (keyId_ != nullptr) {
    // The FILE printer puts each heading one TAB deeper and nested content two TABs deeper, unlike
    // PrintToStream.
    fprintf(out, "%s\tKey Id:\n", in.c_str());
    keyId_->Print(out, indent + 2);
  }
  if (issuerNames_ != nullptr) {
    fprintf(out, "%s\tAuthority issuer name:\n", in.c_str());
    issuerNames_->Print(out, nullptr, indent + 2);
  }
  if (serial_ != nullptr) {
    fprintf(out, "%s\tAuthority Serial Number:\n", in.c_str());
    serial_->Print(out, indent + 2);
    fputc('\n', out);
  }
} catch (const std::bad_alloc &) {
}

void ktExtKeyID_imp::Herror() const noexcept {
  if (!dodebugprt) {
    return;
  }
  if (keyId_ != nullptr) {
    // Each heading is its own debug message, followed by the part's own Herror output.
    herror_func(0, 0, "\tKey Id:");
    keyId_->Herror(nullptr);
  }
  if (issuerNames_ != nullptr) {
    herror_func(0, 0, "\tAuthority issuer name:");
    issuerNames_->Herror(nullptr);
  }
  if (serial_ != nullptr) {
    herror_func(0, 0, "\tAuthority Serial Number:");
    serial_->Herror(0);
  }
}

// Writes nothing, so in a certificate's printed extension list this object shows only its title
// line. Print and Herror do write the descriptions.
void ktAuthorityInfoAccess_imp::PrintToStream(KtStream *, int) const noexcept {}

void ktAuthorityInfoAccess_imp::Print(FILE *f, int) const noexcept {
  descriptions.Print(f != nullptr ? f : stdout, 0);
}

void ktAuthorityInfoAccess_imp::Herror() const noexcept {
  if (!dodebugprt) {
    return;
  }
  herror_func(0, 0, "ktAuthorityInfoAccess_imp: %s ", Name());
  descriptions.Herror(0);
}

// Appends a copy of the location of every description whose accessMethod equals |method|, in list
// order.
void ktAuthorityInfoAccess_imp::Locations(const ktAsnOid &method, ktGNs *out) const noexcept try {
  if (out == nullptr) {
    return;
  }
  for (const auto *node = descriptions.first; node != nullptr; node = node->next) {
    const ktASN_AccessDescription *d = node->elmt;
    if (d == nullptr || !(d->accessMethod == method)) {
      continue;
    }
    ktGN location(d->accessLocation);
    std::string text = Text(location);
    if (HasPrefix(text, "http://")) {
      out->AppendCopy(&location);
      continue;
    }
    // Only text kinds can carry the prefix; the constructor gives any other
    // kind ktGN_Error.
    std::string prefixed = "http://" + text;
    ktGN rebuilt(location.Type(), prefixed.data(), static_cast<int>(prefixed.size()));
    out->AppendCopy(&rebuilt);
  }
} catch (const std::bad_alloc &) {
}

// --- parsing -----------------------------------------------------------

int ktDecodeExtValue(ktAsnType *object, const ktASN_Extension *ext) noexcept {
  if (object == nullptr || ext == nullptr) {
    return -1;
  }
  // Decodes the DER held inside extnValue's OCTET STRING; any negative decoder result becomes -1.
  return ktASN_DecodeBuf(object, ext->extnValue.Octets(), ext->extnValue.Length()) < 0 ? -1 : 0;
}

ktExtension *ktParseNoParse(const ktASN_Extension *, int *) {
  // ktParseExtensions skips rows that name this parser before calling any parser, so only a direct
  // call reaches it.
  zaric::error(0, 0, "ktParseNoParse: should not be called");
  return nullptr;
}

ktExtension *ktParseBasicConstraint(const ktASN_Extension *ext, int *understood) {
  ktASN_BasicConstraints value;
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  // An absent cA counts as not a CA, and an absent pathLenConstraint as -1, which the printer and
  // the composer read as no limit.
  int is_ca = (value.cA != nullptr && value.cA->Value()) ? 1 : 0;
  int path_len = value.pathLenConstraint != nullptr ? value.pathLenConstraint->GetValue() : -1;
  ktExtension *handle = NewHandle(new (std::nothrow) ktBasicConstraint_imp(is_ca, path_len));
  *understood = handle != nullptr ? 1 : 0;
  return handle;
}

ktExtension *ktParseKeyUsage(const ktASN_Extension *ext, int *understood) {
  return ParseCopy<ktASN_KeyUsage, ktKeyUsage_imp>(ext, understood);
}

ktExtension *ktParseExtKeyUsage(const ktASN_Extension *ext, int *understood) {
  return ParseCopy<ktASN_ExtKeyUsageSyntax, ktExtKeyUsage_imp>(ext, understood);
}

ktExtension *ktParseSubjAltName(const ktASN_Extension *ext, int *understood) {
  ktASN_GeneralNames value;
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  // Names of kinds the list does not keep stay in it as ktGN_Error entries.
  ktGNs names(&value);
  ktExtension *handle = NewHandle(new (std::nothrow) ktExtGN_imp(ktExtGN_SubjAltNameTitle, names));
  *understood = handle != nullptr ? 1 : 0;
  return handle;
}

ktExtension *ktParseSubjectKeyId(const ktASN_Extension *ext, int *understood) {
  ktAsnOcts value;
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  // The key identifier is the OCTET STRING's contents, copied into a buffer that the object's
  // constructor copies again.
  qvBinBuf key_id(value.Octets(), value.Length());
  ktExtension *handle = NewHandle(
      new (std::nothrow) ktExtKeyID_imp(ktExtKeyID_imp::kSubject, &key_id, nullptr, nullptr));
  *understood = handle != nullptr ? 1 : 0;
  return handle;
}

ktExtension *ktParseAuthorityKeyId(const ktASN_Extension *ext, int *understood) {
  ktASN_AuthorityKeyIdentifier value;
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  // These temporaries are freed on return; the object's constructor makes its own copies of
  // whichever are non-NULL.
  std::unique_ptr<qvBinBuf> key_id;
  std::unique_ptr<ktGNs> issuer;
  if (value.keyIdentifier != nullptr) {
    key_id.reset(new (std::nothrow)
                     qvBinBuf(value.keyIdentifier->Octets(), value.keyIdentifier->Length()));
  }
  if (value.authorityCertIssuer != nullptr) {
    issuer.reset(new (std::nothrow) ktGNs(value.authorityCertIssuer));
  }
  // The serial is passed straight from the decoded value, and the constructor copies it before
  // value is destroyed.
  ktExtension *handle = NewHandle(new (std::nothrow) ktExtKeyID_imp(
      ktExtKeyID_imp::kAuthority, key_id.get(), issuer.get(), value.authorityCertSerialNumber));
  *understood = handle != nullptr ? 1 : 0;
  return handle;
}

ktExtension *ktParseAIA(const ktASN_Extension *ext, int *understood) {
  return ParseCopy<ktASN_AuthorityInfoAccessSyntax, ktAuthorityInfoAccess_imp>(ext, understood);
}

// Gathers the names of every distribution point into one list. understood starts at 1 and drops to
// 0 whenever something is skipped, but the object is still made from whatever was gathered.
ktExtension *handleCRLDistributionPoints(const ktASN_Extension *ext, int *understood) {
  ktASN_CRLDistPointsSyntax value;
  if (ktDecodeExtValue(&value, ext) < 0) {
    return nullptr;
  }
  *understood = 1;
  ktASN_GeneralNames collected;
  for (const auto *node = value.first; node != nullptr; node = node->next) {
    const ktASN_DistributionPoint *point = node->elmt;
    // A point with reasons, a cRLIssuer, or a name relative to the issuer stops the scan. Names
    // from earlier points are kept; later points are not read.
    if (point == nullptr || point->reasons != nullptr || point->cRLIssuer != nullptr ||
        point->distributionPoint == nullptr || point->distributionPoint->choiceId != 0 ||
        point->distributionPoint->fullName == nullptr) {
      HERROR_DEBUG(0, "ktParseCRLdp: unsuported options");
      *understood = 0;
      break;
    }
    for (const auto *n = point->distributionPoint->fullName->first; n != nullptr; n = n->next) {
      const ktASN_GeneralName *name = n->elmt;
      // A name with no value is skipped and marks the extension as not fully understood.
      if (name == nullptr || name->value == nullptr) {
        *understood = 0;
        continue;
      }
      if (name->choiceId == ktGN_DN) {
        collected.AppendCopy(*name);
      } else if (name->choiceId == ktGN_URI) {
        const ktAsnIA5String *uri = name->uniformResourceIdentifier;
        std::string text;
        if (uri->Octets() != nullptr) {
          text.assign(reinterpret_cast<const char *>(uri->Octets()),
                      static_cast<size_t>(uri->Length()));
        }
        // Only URIs that begin with http: or ldap:, in any letter case, are kept. A URI with no
        // octets has empty text and is dropped.
        if (HasPrefix(text, "http:") || HasPrefix(text, "ldap:")) {
          collected.AppendCopy(*name);
        } else {
          if (dodebugprt) {
            herror_func(0, 0, "handleCRLDistributionPoints: unsupported uri format %s",
                        text.c_str());
          }
          *understood = 0;
        }
      } else {
        HERROR_DEBUG(0, "handleCRLDistributionPoints: unsupported name format %d", name->choiceId);
        *understood = 0;
      }
    }
  }
  // The object is made even when no name was collected; it then holds an empty list.
  ktGNs names(&collected);
  ktExtension *handle = NewHandle(new (std::nothrow) ktExtGN_imp(ktExtGN_CRLdpTitle, names));
  if (handle == nullptr) {
    *understood = 0;
  }
  return handle;
}

// Each row pairs an identifier's encoded octets and their count with its parser. ktParseExtensions
// walks the rows up to the all-NULL one.
const ktExtParserEntry ktCertExtParsers[] = {
    {kOidBasicConstraints, sizeof(kOidBasicConstraints), ktParseBasicConstraint},
    {kOidKeyUsage, sizeof(kOidKeyUsage), ktParseKeyUsage},
    {kOidCRLdp, sizeof(kOidCRLdp), handleCRLDistributionPoints},
    {kOidSubjAltName, sizeof(kOidSubjAltName), ktParseSubjAltName},
    {kOidExtKeyUsage, sizeof(kOidExtKeyUsage), ktParseExtKeyUsage},
    {kOidSubjectKeyId, sizeof(kOidSubjectKeyId), ktParseSubjectKeyId},
    {kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId), ktParseAuthorityKeyId},
    {kOidAIA, sizeof(kOidAIA), ktParseAIA},
    {nullptr, 0, nullptr},
};

// --- the list ----------------------------------------------------------

ktExtension *ktExtensionList::Find(const ktAsnOid &oid) const noexcept {
  // Returns the first match from the head. Because Push prepends, for a duplicated identifier that
  // is the extension pushed last.
  for (const ktExtensionNode *n = head_; n != nullptr; n = n->next) {
    if (*n->oid == oid) {
      return n->extension;
    }
  }
  return nullptr;
}

// Uses the same walk as Find, so the flag comes from the same entry. An absent identifier is not
// critical.
int ktExtensionList::IsCritical(const ktAsnOid &oid) const noexcept {
  for (const ktExtensionNode *n = head_; n != nullptr; n = n->next) {
    if (*n->oid == oid) {
      return n->critical;
    }
  }
  return 0;
}

// Each node owns its identifier copy and its handle, and all three are deleted. head_ ends NULL,
// so the list can be reused.
void ktExtensionList::Free() noexcept {
  while (head_ != nullptr) {
    ktExtensionNode *next = head_->next;
    delete head_->oid;
    delete head_->extension;
    delete head_;
    head_ = next;
  }
}

int ktExtensionList::Push(const ktAsnOid &oid, int critical, ktExtension *ext) noexcept {
  // Ownership of |ext| passes here at once: on failure the unique_ptr deletes it, so callers never
  // free it after calling Push.
  std::unique_ptr<ktExtension> owned(ext);
  std::unique_ptr<ktAsnOid> copy(new (std::nothrow) ktAsnOid(oid));
  auto *node = new (std::nothrow) ktExtensionNode;
  if (copy == nullptr || node == nullptr) {
    delete node;
    return -1;
  }
  node->critical = critical;
  node->oid = copy.release();
  node->extension = owned.release();
  // New nodes go at the head, so the list holds extensions in reverse certificate order and prints
  // them in that order.
  node->next = head_;
  head_ = node;
  return 0;
}

void ktExtensionList::PrintToStream(KtStream *s, int indent) const noexcept try {
  // An empty list prints nothing, not even the heading.
  if (s == nullptr || head_ == nullptr) {
    return;
  }
  std::string in = zaric::tabs(indent);
  zaric::stream_printf(s, "%sExtensions:\n", in.c_str());
  for (const ktExtensionNode *n = head_; n != nullptr; n = n->next) {
    const char *name = n->extension->Name();
    // Each title line sits one TAB deeper than the heading, and the object's own text two TABs
    // deeper.
    zaric::stream_printf(s, "\t%s%s%s:\n", in.c_str(), name != nullptr ? name : "",
                         n->critical ? " (Critical)" : "");
    if (n->extension->Imp() != nullptr) {
      n->extension->Imp()->PrintToStream(s, indent + 2);
    }
  }
} catch (const std::bad_alloc &) {
}

// Returns NULL when every critical extension was parsed and understood. Otherwise it stops at the
// first critical extension that was not and returns its identifier, which points into |exts|.
// Extensions pushed before that point stay in |list|.
const ktAsnOid *ktParseExtensions(ktExtensionList *list, const ktASN_Extensions *exts,
                                  const ktExtParserEntry *table) noexcept {
  if (list == nullptr || exts == nullptr) {
    return nullptr;
  }
  for (const auto *node = exts->first; node != nullptr; node = node->next) {
    const ktASN_Extension *ext = node->elmt;
    if (ext == nullptr) {
      continue;
    }
    int critical = (ext->critical != nullptr && ext->critical->Value()) ? 1 : 0;
    ktExtParser parser = nullptr;
    // A NULL table, or one whose first row has a NULL oid, finds no parser for any extension.
    for (const ktExtParserEntry *row = table; row != nullptr && row->oid != nullptr; ++row) {
      if (zaric::ext_oid_is(ext->extnID, row->oid, row->oidLen)) {
        parser = row->parser;
        break;
      }
    }
    // Rows naming ktParseNoParse are skipped before any call, whether the extension is critical or
    // not.
    if (parser == ktParseNoParse) {
      continue;
    }
    int understood = 0;
    // An identifier with no row gets no object. A critical one is then returned below; a
    // non-critical one is dropped.
    ktExtension *made = parser != nullptr ? parser(ext, &understood) : nullptr;
    // A critical extension needs both an object and understood set. A non-critical one is kept
    // even when only partly understood, for example a CRL distribution point extension with some
    // names dropped.
    if (critical && (made == nullptr || !understood)) {
      delete made;
      return &ext->extnID;
    }
    // A critical extension that cannot be kept counts as not understood.
    if (made != nullptr && list->Push(ext->extnID, critical, made) != 0 && critical) {
      return &ext->extnID;
    }
  }
  return nullptr;
}
