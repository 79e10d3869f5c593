// The restricted character string and time classes: OCTET STRING values
// under their own universal tag and name. Each keeps its content octets
// exactly as decoded or set (no character-set conversion, no check of the
// characters). BEnc always writes the primitive form; BDec accepts the
// primitive and the constructed form and returns 0 (not 1) on success. IsA
// also answers "ktAsnOcts".
#ifndef ZARIC_ASN1_RUNTIME_ASN_STRING_H
#define ZARIC_ASN1_RUNTIME_ASN_STRING_H

#include "asn1/runtime/asn_type.h"

#define ZARIC_ASN_STRING_CLASS(name)                                \
  class name : public ktAsnOcts {                                   \
   public:                                                          \
    const char *TypeName() const noexcept override;                 \
    ktAsnType *IsA(const char *typeName) noexcept override;         \
    ktAsnType *Clone() const noexcept override;                     \
    ktAsnType *Copy() const noexcept override;                      \
    int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override; \
    int BEnc(ktAsnWriteBuf &b) noexcept override;                   \
  }

ZARIC_ASN_STRING_CLASS(ktAsnUTF8String);       // UTF8String, 0x0C
ZARIC_ASN_STRING_CLASS(ktAsnPrintableString);  // PrintableString, 0x13
ZARIC_ASN_STRING_CLASS(ktAsnTeletexString);    // TeletexString, 0x14
ZARIC_ASN_STRING_CLASS(ktAsnIA5String);        // IA5String, 0x16
ZARIC_ASN_STRING_CLASS(ktAsnUTCTime);          // UTCTime, 0x17
ZARIC_ASN_STRING_CLASS(ktAsnGeneralizedTime);  // GeneralizedTime, 0x18
ZARIC_ASN_STRING_CLASS(ktAsnUniversalString);  // UniversalString, 0x1C
ZARIC_ASN_STRING_CLASS(ktAsnBMPString);        // BMPString, 0x1E

#undef ZARIC_ASN_STRING_CLASS

#endif  // ZARIC_ASN1_RUNTIME_ASN_STRING_H
