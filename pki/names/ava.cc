// The attribute value functions: the octets a value shows, its display
// text and value equality.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "asn1/pkix1/pkix1.h"
#include "asn1/buf/qv_buf.h"
#include "pki/names/dn.h"
#include "pki/names/names_internal.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"

namespace {

// The CHOICE alternatives of an attribute value that hold strings.
enum AvaChoice : int {
  kTeletex = 0,
  kPrintable = 1,
  kUniversal = 2,
  kUtf8 = 3,
  kBmp = 4,
  kIa5 = 5,
};

// An empty string shows as zero octets at a real address, so that "empty"
// and "cannot be shown" (NULL) stay apart.
const uint8_t kNoOctets[1] = {0};

// The calling thread's BMP conversion result. Per thread, so that the
// "valid until the next conversion" contract holds on every thread that
// reads names (the revocation caches run on their own threads).
thread_local zaric::UniqueFree<uint8_t> t_bmp_slot;

const uint8_t *OctetsOf(const ktAsnOcts *s, int *length) {
  *length = s->Length();
  return s->Octets() != nullptr ? s->Octets() : kNoOctets;
}

bool IsSpace(unsigned char c) {
  return c == ' ';
}

// TextEqual compares two display texts ignoring ASCII letter case and
// leading and trailing spaces, with a run of spaces equal to one space; a
// space must still meet a space.
bool TextEqual(const std::string &a, const std::string &b) {
  size_t i = 0;
  size_t n = a.size();
  size_t j = 0;
  size_t m = b.size();
  while (i < n && IsSpace(static_cast<unsigned char>(a[i]))) {
    ++i;
  }
  while (j < m && IsSpace(static_cast<unsigned char>(b[j]))) {
    ++j;
  }
  while (n > i && IsSpace(static_cast<unsigned char>(a[n - 1]))) {
    --n;
  }
  while (m > j && IsSpace(static_cast<unsigned char>(b[m - 1]))) {
    --m;
  }
  while (i < n && j < m) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (IsSpace(ca) || IsSpace(cb)) {
      if (!IsSpace(ca) || !IsSpace(cb)) {
        return false;
      }
      while (i < n && IsSpace(static_cast<unsigned char>(a[i]))) {
        ++i;
      }
      while (j < m && IsSpace(static_cast<unsigned char>(b[j]))) {
        ++j;
      }
      continue;
    }
    if (zaric::ascii_lower(ca) != zaric::ascii_lower(cb)) {
      return false;
    }
    ++i;
    ++j;
  }
  return i == n && j == m;
}

// HexEqual compares every octet of two equally long hex-shown values,
// folding ASCII letter case only. Every octet counts, zero octets included:
// UniversalString characters and Latin BMPString characters all begin with
// a zero octet, and stopping there would make any two such values of one
// length equal, and so a name "within" any name constraint of that length.
bool HexEqual(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (zaric::ascii_lower(static_cast<unsigned char>(a[i])) !=
        zaric::ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const uint8_t *ktBMPString2ASCII(const uint8_t *octets, int length, int *out_length) noexcept {
  if (out_length == nullptr || length < 0 || (octets == nullptr && length > 0)) {
    return nullptr;
  }
  if (length % 2 != 0) {
    HERROR_DEBUG(0, "ktBMPString2ASCII odd length %d", length);
    return nullptr;
  }
  const int n = length / 2;
  for (int i = 0; i < n; ++i) {
    if (octets[2 * i] != 0 || octets[2 * i + 1] >= 0x80) {
      return nullptr;
    }
  }
  zaric::UniqueFree<uint8_t> ascii(static_cast<uint8_t *>(malloc(static_cast<size_t>(n) + 1)));
  if (ascii == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    ascii.get()[i] = octets[2 * i + 1];
  }
  ascii.get()[n] = 0;
  t_bmp_slot = std::move(ascii);
  *out_length = n;
  return t_bmp_slot.get();
}

const uint8_t *ktAvaStr(const ktASN_AttributeValue *value, int *length, int *hex) noexcept {
  if (value == nullptr || length == nullptr || hex == nullptr) {
    return nullptr;
  }
  int n = 0;
  const uint8_t *octets = nullptr;
  int as_hex = 0;
  switch (value->choiceId) {
    case kTeletex:
    case kPrintable:
    case kIa5:
    case kUtf8:
    case kUniversal:
    case kBmp:
      if (value->value == nullptr) {
        return nullptr;
      }
      // The string alternatives all derive from ktAsnOcts.
      octets = OctetsOf(static_cast<const ktAsnOcts *>(value->value), &n);
      break;
    default:
      HERROR_DEBUG(0, "ktAvaStr: unknown choice type %d", value->choiceId);
      return nullptr;
  }
  if (value->choiceId == kUtf8) {
    for (int i = 0; i < n; ++i) {
      if (octets[i] >= 0x80) {
        as_hex = 1;
        break;
      }
    }
  } else if (value->choiceId == kUniversal) {
    as_hex = 1;
  } else if (value->choiceId == kBmp) {
    int ascii_length = 0;
    const uint8_t *ascii = ktBMPString2ASCII(octets, n, &ascii_length);
    if (ascii != nullptr) {
      octets = ascii;
      n = ascii_length;
    } else {
      as_hex = 1;
    }
  }
  *length = n;
  *hex = as_hex;
  return octets;
}

int ktAvaText(const ktASN_AttributeValue *value, qvString *out) noexcept try {
  if (value == nullptr || out == nullptr) {
    return -1;
  }
  int n = 0;
  int hex = 0;
  const uint8_t *octets = ktAvaStr(value, &n, &hex);
  if (octets == nullptr) {
    return -1;
  }
  std::string text;
  if (hex) {
    static const char kDigits[] = "0123456789abcdef";
    text.reserve(1 + 2 * static_cast<size_t>(n));
    text += '#';
    for (int i = 0; i < n; ++i) {
      text += kDigits[octets[i] >> 4];
      text += kDigits[octets[i] & 0x0F];
    }
  } else {
    text.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // A backslash is left alone: this text is hashed into file names and
      // passwords, so its form stays as it has always been.
      if (strchr(",+=\n<>#;", octets[i]) != nullptr && octets[i] != 0) {
        text += '\\';
      }
      text += static_cast<char>(octets[i]);
    }
  }
  out->Set(text.data(), static_cast<int>(text.size()));
  return 0;
} catch (const std::bad_alloc &) {
  return -1;
}

int ktAvaEqual(const ktASN_AttributeValue *a, const ktASN_AttributeValue *b) noexcept try {
  int na = 0;
  int hexa = 0;
  const uint8_t *oa = ktAvaStr(a, &na, &hexa);
  if (oa == nullptr) {
    return 0;
  }
  // Copied before the second conversion, which may replace a BMP result.
  std::string first(reinterpret_cast<const char *>(oa), static_cast<size_t>(na));
  int nb = 0;
  int hexb = 0;
  const uint8_t *ob = ktAvaStr(b, &nb, &hexb);
  if (ob == nullptr) {
    return 0;
  }
  std::string second(reinterpret_cast<const char *>(ob), static_cast<size_t>(nb));
  if (hexa != hexb) {
    return 0;
  }
  if (hexa) {
    return (a->choiceId == b->choiceId && HexEqual(first, second)) ? 1 : 0;
  }
  return TextEqual(first, second) ? 1 : 0;
} catch (const std::bad_alloc &) {
  return 0;
}
