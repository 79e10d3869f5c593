// The plain functions on DN text, which the secure channel's policy and the
// object-lookup library call by name.
#include <cstring>
#include <new>
#include <string>

#include "pki/names/dn.h"
#include "platform/base/herror.h"

namespace {

// NonEmptyText returns the DN's text when it has one that is not empty,
// else NULL.
const char *NonEmptyText(const ktDN &dn) {
  const char *text = dn.GetString();
  return (text != nullptr && text[0] != '\0') ? text : nullptr;
}

// Fits: the text and its terminator fit into |size| octets.
bool Fits(const char *text, int size) {
  return strlen(text) < static_cast<size_t>(size);
}

}  // namespace

int ktDN_CN_from_string(const char *dn, char *buf, int size) noexcept {
  ktDN parsed(dn);
  return parsed.GetCN(buf, size);
}

int ktDN_cmp_strings(const char *a, const char *b) noexcept {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  ktDN first(a);
  ktDN second(b);
  return first == second ? 1 : 0;
}

int ktDN_remove_CN(const char *dn, char *out, int size) noexcept {
  if (dn == nullptr || out == nullptr || size <= 0) {
    return -1;
  }
  ktDN parsed(dn);
  if (NonEmptyText(parsed) == nullptr) {
    HERROR_DEBUG(0, "ktDN_remove_CN: dn_s is not dn");
    return -1;
  }
  parsed.RemoveCN();
  const char *text = NonEmptyText(parsed);
  if (text == nullptr) {
    HERROR_DEBUG(0, "ktDN_remove_CN: no dn after remove cn");
    return -1;
  }
  if (!Fits(text, size)) {
    HERROR_DEBUG(0, "ktDN_remove_CN: new_dn  len is too short");
    return -1;
  }
  strcpy(out, text);
  return 0;
}

int ktDN_add_CN(const char *dn, const char *rdn, char *out, int size) noexcept try {
  if (dn == nullptr || rdn == nullptr || out == nullptr || size <= 0) {
    return -1;
  }
  ktDN parsed(dn);
  const char *dn_text = NonEmptyText(parsed);
  if (dn_text == nullptr) {
    HERROR_DEBUG(0, "ktDN_add_CN: dn is illegal");
    return -1;
  }
  std::string joined = std::string(rdn) + "," + dn_text;
  ktDN added(joined.c_str());
  const char *text = NonEmptyText(added);
  if (text == nullptr) {
    HERROR_DEBUG(0, "ktDN_add_CN: new dn is illegal");
    return -1;
  }
  if (!Fits(text, size)) {
    HERROR_DEBUG(0, "ktDN_add_CN: new_dn len is too short");
    return -1;
  }
  strcpy(out, text);
  return 0;
} catch (const std::bad_alloc &) {
  return -1;
}

int ktDN_IsLegalDN(const char *text) noexcept {
  ktDN parsed(text);
  return NonEmptyText(parsed) != nullptr ? 1 : 0;
}
