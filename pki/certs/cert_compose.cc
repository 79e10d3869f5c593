// The composers: extension objects back into encoded extensions.
#include <cstring>
#include <memory>
#include <new>

#include "asn1/runtime/asn_util.h"
#include "pki/certs/cert_ext.h"
#include "pki/certs/cert_internal.h"
#include "pki/names/dn.h"
#include "platform/base/herror.h"

namespace {

using namespace zaric::ext_oid;

// Object returns the extension's object cast to |T| when its Name is
// |name|, else NULL.
template <typename T>
const T *Object(const ktExtension *ext, const char *name) {
  // Matching on Name confirms that the object was made by the parser whose class the cast assumes.
  // A NULL extension or a NULL object gives NULL.
  if (ext == nullptr || ext->Imp() == nullptr || strcmp(ext->Name(), name) != 0) {
    return nullptr;
  }
  return static_cast<const T *>(ext->Imp());
}

// Compose makes a new extension of |value|: NULL (nothing kept) on failure.
ktASN_Extension *Compose(ktAsnType *value, const ktAsnOid &oid, int critical) {
  // The unique_ptr frees the new extension when composing fails, so callers get either a complete
  // extension or NULL.
  std::unique_ptr<ktASN_Extension> ext(new (std::nothrow) ktASN_Extension);
  if (ext == nullptr || ktComposeExtension(value, oid, critical, ext.get()) < 0) {
    return nullptr;
  }
  return ext.release();
}

}  // namespace

int ktComposeExtension(ktAsnType *value, const ktAsnOid &oid, int critical,
                       ktASN_Extension *target) noexcept {
  if (target == nullptr || value == nullptr) {
    return -1;
  }
  // The value is encoded and the flag allocated before any field of target is assigned, so a -1
  // return leaves |target| as it was.
  qvBinBuf encoding;
  if (BEncIntoGrowBuf(value, &encoding, 1) < 0) {
    return -1;
  }
  // Any nonzero |critical| becomes TRUE.
  auto *flag = new (std::nothrow) ktAsnBool(critical != 0);
  if (flag == nullptr) {
    return -1;
  }
  target->extnID = oid;
  // The old flag is deleted before the new one replaces it, so composing repeatedly into the same
  // target leaves only one flag.
  delete target->critical;
  target->critical = flag;
  target->extnValue.Replace(encoding.Data(), encoding.Length());
  return 0;
}

ktASN_Extension *ktComposeBasicConstraint(const ktExtension *ext, int critical) {
  const auto *bc = Object<ktBasicConstraint_imp>(ext, "Basic Constraint");
  if (bc == nullptr) {
    return nullptr;
  }
  ktASN_BasicConstraints value;
  // cA is written also when FALSE; nothing reads the difference back.
  value.cA = new (std::nothrow) ktAsnBool(bc->isCA != 0);
  if (value.cA == nullptr) {
    return nullptr;
  }
  // pathLen -1, which the parser stores for an absent constraint, leaves the field out. Values of
  // 0 and above are written.
  if (bc->pathLen >= 0) {
    value.pathLenConstraint = new (std::nothrow) ktAsnInt(bc->pathLen);
    if (value.pathLenConstraint == nullptr) {
      return nullptr;
    }
  }
  return Compose(&value, id_ce_basicConstraints, critical);
}

ktASN_Extension *ktComposeKeyUsage(const ktExtension *ext, int critical) {
  const auto *ku = Object<ktKeyUsage_imp>(ext, "Key Usage");
  if (ku == nullptr) {
    return nullptr;
  }
  ktASN_KeyUsage value;
  // Set copies the stored bit string unchanged.
  value.Set(ku->bits);
  return Compose(&value, id_ce_keyUsage, critical);
}

ktASN_Extension *ktComposeCRLdp(const ktExtension *ext, int critical) {
  const auto *gn = Object<ktExtGN_imp>(ext, ktExtGN_CRLdpTitle);
  if (gn == nullptr) {
    HERROR_DEBUG(0, "ktComposeCRLdp: wrong extension received %s",
                 (ext != nullptr && ext->Name() != nullptr) ? ext->Name() : "(unknown)");
    return nullptr;
  }
  // All names go into the fullName of a single distribution point, so an object holding two URIs
  // gives one point that lists both. This matches the parser, which gathers the names of every
  // point into one list.
  ktASN_GeneralNames names;
  gn->AsnNames(&names);
  ktASN_CRLDistPointsSyntax value;
  ktASN_DistributionPoint *point = value.Append();
  // Each allocation is checked before use. Any failure leaves out NULL, which produces the debug
  // line below.
  if (point != nullptr) {
    point->distributionPoint = new (std::nothrow) ktASN_DistributionPointName;
  }
  ktASN_Extension *out = nullptr;
  if (point != nullptr && point->distributionPoint != nullptr) {
    point->distributionPoint->SetFullName(names);
    out = Compose(&value, id_ce_cRLDistributionPoints, critical);
  }
  if (out == nullptr) {
    HERROR_DEBUG(0, "ktComposeCRLdp: Failed to compose extension");
  }
  return out;
}

ktASN_Extension *ktComposeSubjAltName(const ktExtension *ext, int critical) {
  const auto *gn = Object<ktExtGN_imp>(ext, ktExtGN_SubjAltNameTitle);
  if (gn == nullptr) {
    return nullptr;
  }
  // The names are encoded directly as the extension value, with no wrapping structure.
  ktASN_GeneralNames value;
  gn->AsnNames(&value);
  ktASN_Extension *out = Compose(&value, id_ce_subjectAltName, critical);
  if (out == nullptr) {
    HERROR_DEBUG(0, "ktComposeSubjAltName: Failed to compose extension");
  }
  return out;
}

ktASN_Extension *ktComposeExtKeyUsage(const ktExtension *ext, int critical) {
  const auto *eku = Object<ktExtKeyUsage_imp>(ext, "Extended Key Usage");
  if (eku == nullptr) {
    return nullptr;
  }
  ktASN_ExtKeyUsageSyntax value;
  value = eku->purposes;
  return Compose(&value, id_ce_extKeyUsage, critical);
}

ktASN_Extension *ktComposeSubjectKeyIdentifier(const ktExtension *ext, int critical) {
  const auto *kid = Object<ktExtKeyID_imp>(ext, "Subject Key Identifier");
  // An object without a key identifier cannot be written and gives NULL.
  if (kid == nullptr || kid->KeyId() == nullptr) {
    return nullptr;
  }
  ktAsnOcts value;
  value.Set(kid->KeyId()->Data(), kid->KeyId()->Length());
  ktASN_Extension *out = Compose(&value, id_ce_subjectKeyIdentifier, critical);
  if (out == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to compose extension", "ktComposeSubjectKeyIdentifier");
  }
  return out;
}

ktASN_Extension *ktComposeAuthorityKeyIdentifier(const ktExtension *ext, int critical) {
  const auto *kid = Object<ktExtKeyID_imp>(ext, "Authority Key Identifier");
  if (kid == nullptr || kid->KeyId() == nullptr) {
    return nullptr;
  }
  // Only the key identifier is written. Any issuer names and serial the object holds are not part
  // of the composed value.
  ktASN_AuthorityKeyIdentifier value;
  value.keyIdentifier = new (std::nothrow) ktAsnOcts;
  if (value.keyIdentifier == nullptr) {
    return nullptr;
  }
  value.keyIdentifier->Set(kid->KeyId()->Data(), kid->KeyId()->Length());
  return Compose(&value, id_ce_authorityKeyIdentifier, critical);
}

// Each row pairs an identifier's encoded octets and their count with its composer, and the
// all-NULL row ends the table. There are seven composers, against eight parsers in
// ktCertExtParsers: Authority Info Access has no composer.
const ktExtComposerEntry ktExtComposers[] = {
    {kOidBasicConstraints, sizeof(kOidBasicConstraints), ktComposeBasicConstraint},
    {kOidKeyUsage, sizeof(kOidKeyUsage), ktComposeKeyUsage},
    {kOidCRLdp, sizeof(kOidCRLdp), ktComposeCRLdp},
    {kOidSubjAltName, sizeof(kOidSubjAltName), ktComposeSubjAltName},
    {kOidExtKeyUsage, sizeof(kOidExtKeyUsage), ktComposeExtKeyUsage},
    {kOidSubjectKeyId, sizeof(kOidSubjectKeyId), ktComposeSubjectKeyIdentifier},
    {kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId), ktComposeAuthorityKeyIdentifier},
    {nullptr, 0, nullptr},
};
