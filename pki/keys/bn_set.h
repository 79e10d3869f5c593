// Big numbers in key sets, and big numbers in the debug output.
//
// A number is stored in a child node under the attribute "value", as
// lowercase hex of its big-endian bytes, most significant byte first, without
// leading zero bytes. (The set library's byte-buffer attributes write the
// other way round; they are not used here.)
#ifndef ZARIC_PKI_KEYS_BN_SET_H
#define ZARIC_PKI_KEYS_BN_SET_H

#include <openssl/bn.h>

class KtSet;

// qvBN_to_set stores |number| in a new node under |name| of |set|,
// replacing a previous child of that name: 0, or -1 for a NULL argument or a
// number longer than 1024 bytes.
int qvBN_to_set(KtSet *set, const char *name, const BIGNUM *number) noexcept;

// qvBN_from_set reads the child |name| of |set| back into a new number that
// the caller frees (BN_free): NULL when the set, the child or its "value" is
// missing or empty, when the hex is malformed, or when it is longer than
// 1024 bytes.
BIGNUM *qvBN_from_set(KtSet *set, const char *name) noexcept;

// qvBN_Herror writes |number| under |label| to the debug output, only when
// the debug flag is set: "%s: NULL" for none, "%s: %lu (0x%x)" up to 32
// bits, "%s:" and a hex dump up to 1024 bytes, else
// "%s: Number is too long to print".
void qvBN_Herror(const BIGNUM *number, const char *label) noexcept;

#endif  // ZARIC_PKI_KEYS_BN_SET_H
