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

namespace {

// The last answers of ktDN_IsLegalDN, per thread. The answer depends on the
// text alone, and the secure channel asks it of the same few names (its
// own, the peer's, the policy's) several times per connection, each time
// parsing the DN and writing it out again.
struct LegalAnswer {
  std::string text;
  int legal = 0;
};
constexpr size_t kLegalAnswers = 8;
constexpr size_t kLegalAnswerTextMax = 512;  // longer texts are not kept
thread_local LegalAnswer t_legal[kLegalAnswers];
thread_local size_t t_legal_next = 0;
thread_local size_t t_legal_used = 0;

}  // namespace

int ktDN_IsLegalDN(const char *text) noexcept {
  if (text == nullptr) {
    return 0;
  }
  const size_t len = strlen(text);
  for (size_t i = 0; i < t_legal_used; ++i) {
    if (t_legal[i].text.size() == len && memcmp(t_legal[i].text.data(), text, len) == 0) {
      return t_legal[i].legal;
    }
  }
  ktDN parsed(text);
  const int legal = NonEmptyText(parsed) != nullptr ? 1 : 0;
  if (len <= kLegalAnswerTextMax) {
    try {
      LegalAnswer &slot = t_legal[t_legal_next];
      slot.text.assign(text, len);
      slot.legal = legal;
      t_legal_next = (t_legal_next + 1) % kLegalAnswers;
      t_legal_used = t_legal_used < kLegalAnswers ? t_legal_used + 1 : kLegalAnswers;
    } catch (const std::bad_alloc &) {
      // Not kept; the answer stands.
    }
  }
  return legal;
}
