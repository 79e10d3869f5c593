// The key-set field scrambler ("pcode").
//
// The secure channel's key files are set trees whose sensitive fields are
// stored scrambled under a 6-byte key kept in the same set, as the top node's
// attribute "pcode" (hex text). This hides the fields from a casual look; it
// protects nothing from anyone who can read the file, which is why key files
// are written with mode 0600.
//
// The fields to scramble are named by the caller and live in nodes below the
// top node; their values are byte buffers (hex text). The top node's own
// attributes are never scrambled.
#ifndef ZARIC_CRYPTO_PCODE_H
#define ZARIC_CRYPTO_PCODE_H

#include <cstddef>
#include <cstdint>

class KtSet;

// The length of a scrambler key.
enum : int { PCODE_KEY_LEN = 6 };

// pcode_encode_set returns a scrambled deep copy of |set| for writing; the
// caller frees it with ktobj_free. |set| gains a random "pcode" key when it
// has none of 6 bytes. |names| is a NULL-terminated list of attribute names
// (NULL: none). NULL for a NULL set, a set that contains itself, or when no
// key or memory can be had.
KtSet *pcode_encode_set(KtSet *set, const char *const *names) noexcept;

// pcode_decode_set unscrambles the named fields of |set| in place. Nothing
// for a NULL set or a set without a "pcode" key of 6 bytes. A node reached by
// several paths is unscrambled once.
void pcode_decode_set(KtSet *set, const char *const *names) noexcept;

// pcode_transform scrambles (|scramble| 1) or unscrambles (0) |len| bytes
// of |buffer| in place under the 6-byte |key|. Scrambling then unscrambling
// with the same key restores the bytes.
void pcode_transform(const unsigned char *key, unsigned char *buffer, size_t len,
                     int scramble) noexcept;

namespace zaric {

// The permutation's working array length (W) and the lag between the cell
// read through the permutation and the cell updated (L). Both are part of
// the key-file format, the same in every deliverable: never change them.
inline constexpr int kPcodeWork = 17;
inline constexpr int kPcodeLag = 5;

// pcode_permutation_builds counts the permutations built since the process
// started (the scrambler builds one per change of key). For tests.
uint64_t pcode_permutation_builds();

}  // namespace zaric

#endif  // ZARIC_CRYPTO_PCODE_H
