// The ASN.1 helpers the certificate code calls: whole-buffer decoding,
// encoding into caller memory or a growing buffer, identifiers and INTEGERs
// as text, INTEGER comparison, time conversions and the split of a
// distinguished name's text. They keep no state.
#ifndef ZARIC_ASN1_RUNTIME_ASN_UTIL_H
#define ZARIC_ASN1_RUNTIME_ASN_UTIL_H

#include <ctime>

#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_string.h"
#include "asn1/runtime/asn_type.h"
#include "asn1/buf/qv_buf.h"

// ktASN_DecodeBuf decodes |object| from exactly the |length| octets: 0, or -1
// when decoding fails or octets are left over.
int ktASN_DecodeBuf(ktAsnType *object, const void *octets, int length) noexcept;
// BDecPdu sets |*bytesDecoded| to 0 and decodes |object|: 0, or -1.
int BDecPdu(ktAsnType *object, ktAsnReadBuf &b, int *bytesDecoded) noexcept;
// BEncPdu encodes |object| and stores the BEnc result in |*length|: 0, or -1.
int BEncPdu(ktAsnType *object, ktAsnWriteBuf &b, int *length) noexcept;
// BEncIntoMemory encodes |object| through a work buffer of |size| octets and
// copies the encoding to the start of |dest|; NULL |dest| only measures.
// |*length| is set; a nonzero |sort| sorts every SET OF into DER order. 0, or
// -1 (also when the encoding does not fit).
int BEncIntoMemory(ktAsnType *object, void *dest, int size, int *length, int sort) noexcept;
// BEncIntoGrowBuf measures |object|, resizes |buf| to the length and encodes
// into it, so the buffer holds exactly the encoding: 0, or -1 (also when the
// buffer's storage cannot be allocated).
int BEncIntoGrowBuf(ktAsnType *object, qvBinBuf *buf, int sort) noexcept;

// AsnOid2ktString fills |out| with the dotted text of |oid| (cut and ending in
// "?" beyond 255 characters) and returns it.
qvString &AsnOid2ktString(qvString &out, const ktAsnOid &oid) noexcept;
// AsnInt2ktString fills |out| with "null" for NULL, lowercase hex for an
// octet form of more than 4 octets, else "%u" of GetValue, and returns it.
qvString &AsnInt2ktString(qvString &out, const ktAsnInt *value) noexcept;
// ktASN_IntEqual: 1 when both are given and equal, else 0.
int ktASN_IntEqual(const ktAsnInt *a, const ktAsnInt *b) noexcept;

// ktASN_UTCTime2time converts YYMMDDhhmmssZ (years 50-99 are 1950-1999,
// 00-49 are 2000-2049) to seconds since 1970 UTC, or -1 for anything else.
time_t ktASN_UTCTime2time(const char *text, int length) noexcept;
// ktASN_GeneralizedTime2time converts YYYYMMDDhhmmssZ, or gives -1.
time_t ktASN_GeneralizedTime2time(const char *text, int length) noexcept;
// ktASN_tm2time reads |tm| as UTC (normalising it): seconds, or a negative
// value. The result does not depend on the local time zone.
time_t ktASN_tm2time(struct tm *tm) noexcept;

// ktCtime_no_nl writes the local time of |t| as "Thu Jan 1 00:00:00 1970"
// (English names, no line end) into |text|, which holds at least 28 octets;
// "Invalid time information" for a negative time, "Time information is
// invalid" when it cannot be converted.
void ktCtime_no_nl(time_t t, char *text) noexcept;

// dn_explode_prefix splits the first relative distinguished name of |text|
// (for example "CN=a+OU=b,O=c") in place into zero-terminated type and value
// strings, stored in |types| and |values|. |*count| is the tables' capacity
// on entry and the pairs found on return. The result is the position where
// the next relative distinguished name starts (or the end of the text), or
// NULL for malformed text, which is then partly rewritten.
char *dn_explode_prefix(char *text, char **types, char **values, int *count) noexcept;

#endif  // ZARIC_ASN1_RUNTIME_ASN_UTIL_H
