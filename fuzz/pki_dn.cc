// Fuzz target: distinguished names. The first byte picks the mode.
//
// Text mode (even first byte): the rest, up to a zero octet, is DN text; what
// follows that octet (or "CN=fuzz") is an RDN text. The DN's text, DER and
// attributes are asked for into small buffers; when the DER is made, the DN
// decoded from it must equal the first and show the same text (the pairs of
// a multi-valued RDN may come back in DER order, so there only the octets
// must agree as a multiset). The plain text functions run with small
// outputs; whatever they report as written must fit.
//
// DER mode (odd first byte): the rest is decoded as an RDN sequence and the
// DN is shown, searched and compared with itself and a copy, for crashes and
// leaks only: a value of a non-string alternative equals nothing, itself
// included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "fuzz/fuzz_util.h"
#include "pki/names/dn.h"

namespace {

using zaric_fuzz::Check;

// Text longer than this only slows the run down; its DER would not fit the
// 4096-octet work buffer anyway.
constexpr size_t kMaxInput = 8192;

// The output sizes the lookups and text functions are given: short ones
// fail, or fit exactly, more often than long ones.
constexpr int kSizes[] = {1, 7, 32, 300};

// Fits is true when |buf| holds a terminated text shorter than |size|.
bool Fits(const std::vector<char> &buf) {
  return memchr(buf.data(), '\0', buf.size()) != nullptr;
}

// SingleValued is true when no RDN of |dn| holds more than one pair.
bool SingleValued(const ktDN &dn) {
  for (const ktASN_RDNSequence::ktAsnListNode *r = dn.RDNs()->first; r != nullptr; r = r->next) {
    if (r->elmt->first != nullptr && r->elmt->first->next != nullptr) {
      return false;
    }
  }
  return true;
}

void Lookups(const ktDN &dn) {
  const ktDN_ShortName *names = ktDN_ShortNames();
  for (int size : kSizes) {
    std::vector<char> buf(static_cast<size_t>(size));
    for (int i = 0; i < ktDN_ShortNameCount; ++i) {
      if (dn.GetAttribute(names[i].oid, buf.data(), size) == 0) {
        Check(Fits(buf), "GetAttribute wrote an unterminated text");
      }
    }
    if (dn.GetCN(buf.data(), size) == 0) {
      Check(Fits(buf), "GetCN wrote an unterminated text");
    }
  }
}

void TextMode(const char *text, size_t length) {
  std::string dnText(text, length);
  std::string rdnText = "CN=fuzz";
  size_t zero = dnText.find('\0');
  if (zero != std::string::npos) {
    rdnText = dnText.substr(zero + 1);
    rdnText.resize(strlen(rdnText.c_str()));
    dnText.resize(zero);
  }

  ktDN dn(dnText.c_str());
  const char *shown = dn.GetString();
  Check(ktDN_IsLegalDN(dnText.c_str()) == (shown != nullptr && shown[0] != '\0' ? 1 : 0),
        "ktDN_IsLegalDN disagrees with GetString");
  Lookups(dn);
  const uint8_t *der = nullptr;
  int derLength = 0;
  if (dn.GetDER(&der, &derLength) == 0) {
    // Parsed text holds string values only, so every one can be shown.
    Check(shown != nullptr, "a DN with DER has no text");
    ktDN back(der, derLength);
    Check(back == dn && dn == back, "the DN of its own DER differs");
    const char *again = back.GetString();
    Check(again != nullptr, "the DN of its own DER has no text");
    std::string a(shown);
    std::string b(again);
    if (SingleValued(dn)) {
      Check(a == b, "the DN of its own DER shows another text");
    } else {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      Check(a == b, "the DN of its own DER shows other pairs");
    }
    const uint8_t *der2 = nullptr;
    int derLength2 = 0;
    Check(back.GetDER(&der2, &derLength2) == 0 && derLength2 == derLength &&
              memcmp(der, der2, static_cast<size_t>(derLength)) == 0,
          "the DER of a decoded DER differs");
  }

  for (int size : kSizes) {
    std::vector<char> out(static_cast<size_t>(size));
    if (ktDN_remove_CN(dnText.c_str(), out.data(), size) == 0) {
      Check(Fits(out), "ktDN_remove_CN wrote an unterminated text");
    }
    if (ktDN_add_CN(dnText.c_str(), rdnText.c_str(), out.data(), size) == 0) {
      Check(Fits(out), "ktDN_add_CN wrote an unterminated text");
    }
  }
}

void DerMode(const uint8_t *data, size_t size) {
  ktDN dn(data, static_cast<int>(size));
  (void)dn.GetString();
  Lookups(dn);
  (void)(dn == dn);
  (void)dn.IsWithin(dn);
  ktDN copy(dn);
  (void)(copy != dn);
  (void)copy.IsWithin(dn);
  const uint8_t *der = nullptr;
  int derLength = 0;
  (void)dn.GetDER(&der, &derLength);
  (void)copy.RemoveCN();
  (void)copy.GetString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric::asn1_modules_init();
  zaric_fuzz::Quiet();
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  if ((data[0] & 1) == 0) {
    TextMode(reinterpret_cast<const char *>(data + 1), size - 1);
  } else {
    DerMode(data + 1, size - 1);
  }
  return 0;
}
