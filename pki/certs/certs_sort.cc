// Ordering a set of certificates leaf to root.
#include "pki/certs/certs_sort.h"

#include <cstdlib>
#include <vector>

#include "pki/certs/cert_ext.h"
#include "pki/names/gn.h"
#include "platform/base/herror.h"

namespace {

bool SameDN(const ktDN *a, const ktDN *b) {
  return a != nullptr && b != nullptr && (*a == *b) != 0;
}

// IssuedAnother: |cert|'s subject is the issuer of another certificate of
// the set.
bool IssuedAnother(const std::vector<ktCert *> &set, const ktCert *cert) {
  for (const ktCert *other : set) {
    if (other != cert && SameDN(other->Issuer(), cert->Subject())) {
      return true;
    }
  }
  return false;
}

// MatchesAuthKeyId: |candidate| is the certificate |aki| names: by its
// subject key identifier when the AKI carries a key identifier, else by its
// issuer name and serial.
bool MatchesAuthKeyId(const ktExtKeyID_imp *aki, const ktCert *candidate) {
  if (candidate->IsOK() == 0) {
    return false;
  }
  if (aki->KeyId() != nullptr) {
    const ktExtKeyID_imp *ski = candidate->SubjectKeyId();
    return ski != nullptr && ski->KeyId() != nullptr && ski->KeyId()->Equal(*aki->KeyId()) != 0;
  }
  const ktGNs *names = aki->AuthorityIssuer();
  const ktAsnInt *serial = aki->AuthoritySerial();
  const ktCert_imp *imp = candidate->Cert();
  if (names == nullptr || serial == nullptr || imp == nullptr || candidate->Issuer() == nullptr) {
    return false;
  }
  ktGN issuer(candidate->Issuer());
  return names->Contains(&issuer) != 0 && (imp->serial == *serial) != 0;
}

// FindIssuer returns the first of |remaining| that issued |cert|, or NULL.
ktCert *FindIssuer(const std::vector<ktCert *> &remaining, const ktCert *cert, bool use_akid) {
  const ktExtKeyID_imp *aki = use_akid ? cert->AuthorityKeyId() : nullptr;
  for (ktCert *candidate : remaining) {
    bool found = aki != nullptr ? MatchesAuthKeyId(aki, candidate)
                                : SameDN(candidate->Subject(), cert->Issuer());
    if (found) {
      return candidate;
    }
  }
  return nullptr;
}

}  // namespace

int ktCerts_Sort(const ktCerts *set, ktCerts *out) noexcept {
  if (set == nullptr || out == nullptr || set->Count() == 0) {
    return -1;
  }
  std::vector<ktCert *> remaining;
  for (int i = 0; i <= set->Top(); ++i) {
    if (set->Get(i) != nullptr) {
      remaining.push_back(set->Get(i));
    }
  }
  ktCert *current = nullptr;
  if (remaining.size() == 1) {
    current = remaining[0];
  } else {
    for (ktCert *cert : remaining) {
      if (!IssuedAnother(remaining, cert)) {
        current = cert;
        break;
      }
    }
    if (current == nullptr) {
      HERROR_DEBUG(0, "ktCerts_Sort: Circualr? ");
      return -1;
    }
  }
  // Read once per sort: the setting switches matching by key identifier
  // off for certificates whose identifiers are known to be wrong.
  bool use_akid = std::getenv("DONT_USE_AUTHKID") == nullptr;
  while (current != nullptr) {
    AddRef(current);
    out->Append(current);
    // Every copy leaves the working set, so that a certificate given twice
    // cannot follow itself.
    std::erase(remaining, current);
    current = FindIssuer(remaining, current, use_akid);
  }
  return 0;
}
