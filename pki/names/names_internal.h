// What the files of the names library share with each other; nothing outside
// pki/names includes this header.
#ifndef ZARIC_PKI_NAMES_NAMES_INTERNAL_H
#define ZARIC_PKI_NAMES_NAMES_INTERNAL_H

#include <cstddef>

class ktAsnOid;

namespace zaric {

// ascii_lower folds A-Z to a-z and leaves every other octet as it is. Names
// and values compare the same in every locale, and octets above 0x7F never
// reach a <cctype> function as a negative char.
inline unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// dn_short_name returns the short name of |oid| from ktDN_ShortNames, or
// NULL when the table has no row for it.
const char *dn_short_name(const ktAsnOid &oid) noexcept;

// dn_attribute_name writes the name under which |oid| is shown in DN text:
// its short name, or "OID." and the dotted identifier (ending in "?" when
// cut to fit). |buf| holds |size| octets, at least 32. Returns |buf|.
const char *dn_attribute_name(const ktAsnOid &oid, char *buf, size_t size) noexcept;

}  // namespace zaric

#endif  // ZARIC_PKI_NAMES_NAMES_INTERNAL_H
