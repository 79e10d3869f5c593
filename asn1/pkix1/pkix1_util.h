// The ASN.1 helpers that need the certificate module's classes: a
// certificate time as seconds, and a new algorithm identifier. They live with
// the module so that the run time never depends on generated code.
#ifndef ZARIC_ASN1_PKIX1_PKIX1_UTIL_H
#define ZARIC_ASN1_PKIX1_PKIX1_UTIL_H

#include <ctime>

#include "asn1/pkix1/pkix1.h"

// ktASN_Time2time converts a certificate time to seconds since 1970 UTC: the
// UTCTime (choice 0) or GeneralizedTime (choice 1) it holds, through
// ktASN_UTCTime2time or ktASN_GeneralizedTime2time. -1 for NULL, for another
// choice ("ktASN_Time2time: unknown time type %d"), for a choice without its
// value, and for text those functions refuse.
time_t ktASN_Time2time(const ktASN_Time *time) noexcept;

// ktASN_NewAlgorithmIdentifier returns a new algorithm identifier holding a
// copy of |oid| and, as parameters, an ANY without a selected entry that holds
// a copy of |parameters|, or a NULL value when |parameters| is NULL. The
// caller owns the result; NULL when memory runs out.
ktASN_AlgorithmIdentifier *ktASN_NewAlgorithmIdentifier(const ktAsnOid &oid,
                                                        const ktAsnType *parameters) noexcept;

#endif  // ZARIC_ASN1_PKIX1_PKIX1_UTIL_H
