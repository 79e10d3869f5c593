/*
 * Defines, through one macro, the methods of each restricted string and time class, so the classes
 * differ only in their name and universal tag number. Each class keeps the inherited octet
 * storage. Decoding and encoding go through BDecString and BEncString with the class's tag number
 * and name. The same name answers TypeName and IsA.
 */
#include "asn1/runtime/asn_string.h"

#include <cstring>
#include <new>

// #name turns the class name into a string, used as TypeName's result and passed to the codec
// routines. IsA returns null for a null or different name. Clone and Copy return null when nothrow
// new fails. Clone's instance holds no octets, while Copy's takes this one's through AssignOctets.
#define ZARIC_ASN_STRING_IMPL(name, code)                                       \
  const char *name::TypeName() const noexcept {                                 \
    return #name;                                                               \
  }                                                                             \
  ktAsnType *name::IsA(const char *typeName) noexcept {                         \
    if (typeName != nullptr &&                                                  \
        (strcmp(typeName, #name) == 0 || strcmp(typeName, "ktAsnOcts") == 0)) { \
      return this;                                                              \
    }                                                                           \
    return nullptr;                                                             \
  }                                                                             \
  ktAsnType *name::Clone() const noexcept {                                     \
    return new (std::nothrow) name;                                             \
  }                                                                             \
  ktAsnType *name::Copy() const noexcept {                                      \
    auto *copy = new (std::nothrow) name;                                       \
    if (copy != nullptr) {                                                      \
      copy->AssignOctets(*this);                                                \
    }                                                                           \
    return copy;                                                                \
  }                                                                             \
  int name::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {                 \
    return BDecString(b, bytesDecoded, code, #name);                            \
  }                                                                             \
  int name::BEnc(ktAsnWriteBuf &b) noexcept {                                   \
    return BEncString(b, code, #name);                                          \
  }

// Each line pairs a class with the universal tag number that its BDec and BEnc pass on unchanged.
// A new string type needs a line here as well as a declaration in the header.
ZARIC_ASN_STRING_IMPL(ktAsnUTF8String, 0x0C)
ZARIC_ASN_STRING_IMPL(ktAsnPrintableString, 0x13)
ZARIC_ASN_STRING_IMPL(ktAsnTeletexString, 0x14)
ZARIC_ASN_STRING_IMPL(ktAsnIA5String, 0x16)
ZARIC_ASN_STRING_IMPL(ktAsnUTCTime, 0x17)
ZARIC_ASN_STRING_IMPL(ktAsnGeneralizedTime, 0x18)
ZARIC_ASN_STRING_IMPL(ktAsnUniversalString, 0x1C)
ZARIC_ASN_STRING_IMPL(ktAsnBMPString, 0x1E)
