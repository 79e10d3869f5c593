#include "libs/standins/qvcert_standin.h"

#include "pki/names/dn.h"

int ktDN_OU_from_string(const char *dn, char *buf, int size) noexcept {
  if (dn == nullptr) {
    return -1;
  }
  ktDN parsed(dn);
  return parsed.GetOU(buf, size);
}

int ktDN_contains_suffix(const char *dn, const char *suffix) noexcept {
  if (dn == nullptr || suffix == nullptr) {
    return 0;
  }
  ktDN name(dn);
  ktDN tail(suffix);
  // The text's last RDNs are the first of the encoded sequence: a DN that
  // ends with the suffix lies in the subtree the suffix names.
  return name.IsWithin(tail) ? 1 : 0;
}
