// Our own RC2 (RFC 2268), RC4 and triple DES (DES of FIPS 46-3 in the
// encrypt-decrypt-encrypt form of ANSI X9.52) on raw key schedules that the
// caller allocates, sized by the *_key_size functions. Every block cipher here
// works on 8-byte blocks, in place.
//
// None of these functions checks its arguments or reports an error: callers
// pass schedules of the sizes below and lengths inside the documented ranges.
// Schedules need no particular alignment. Nothing here keeps process-wide
// state; each schedule or state may be used by one thread at a time.
#ifndef ZARIC_CRYPTO_CIPHER_H
#define ZARIC_CRYPTO_CIPHER_H

#include <cstddef>
#include <cstdint>

// --- RC2 ---------------------------------------------------------------

// qv_rc2_key_size returns the size of an RC2 key schedule: 128 bytes (64
// 16-bit words, the expanded key of RFC 2268).
int qv_rc2_key_size() noexcept;

// qv_rc2_set_key expands |key_len| (1 to 128) bytes at |key| into |schedule|,
// reduced to |effective_bits| effective key bits (0 means 1024).
void qv_rc2_set_key(void *schedule, const uint8_t *key, size_t key_len,
                    int effective_bits) noexcept;

// qv_rc2_cbc_encrypt encrypts the whole 8-byte blocks at the start of |buf|
// in CBC mode, in place, chaining from the 8-byte |iv|, and leaves the last
// ciphertext block in |iv| so that a following call continues the chain.
// Bytes after the last whole block are left unchanged; a |len| below 8
// changes nothing, |iv| included.
void qv_rc2_cbc_encrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept;

// qv_rc2_cbc_decrypt is the inverse of qv_rc2_cbc_encrypt: it decrypts the
// whole blocks in place and leaves the last ciphertext block in |iv|. A
// |len| below 8 changes nothing.
void qv_rc2_cbc_decrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept;

// --- RC4 ---------------------------------------------------------------

// qv_rc4_key_size returns the size of an RC4 state: 258 bytes (the
// permutation, then the indices i and j).
int qv_rc4_key_size() noexcept;

// qv_rc4_set_key sets up |state| from |key_len| bytes at |key|. The key
// length counts modulo 256: a longer key keys with its first (key_len mod 256)
// bytes, except that a multiple of 256 uses the first 256 whole. An empty key
// acts as zero bytes.
void qv_rc4_set_key(const uint8_t *key, size_t key_len, void *state) noexcept;

// qv_rc4_crypt XORs |len| bytes of key stream into |buf| and advances
// |state|, so consecutive calls continue one stream.
void qv_rc4_crypt(uint8_t *buf, size_t len, void *state) noexcept;

// --- Triple DES --------------------------------------------------------

// qv_des3_key_size returns the size of a triple-DES key schedule: 384 bytes
// (three DES key schedules of 128 bytes).
int qv_des3_key_size() noexcept;

// qv_des3_set_key builds |schedule| from the 24 bytes at |key| (DES keys
// from bytes 0-7, 8-15 and 16-23; parity bits are ignored and no weak-key
// test is made) and returns 384. Two-key triple DES is a 24-byte key whose
// last 8 bytes repeat its first 8.
int qv_des3_set_key(const uint8_t *key, void *schedule) noexcept;

// qv_des3_cbc_encrypt and qv_des3_cbc_decrypt run triple DES (EDE) in CBC
// mode, in place, over the whole 8-byte blocks of |buf| (|len| is a multiple
// of 8; a tail is left unchanged), chaining from the 8-byte |iv|; both leave
// the last ciphertext block in |iv|.
void qv_des3_cbc_encrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept;
void qv_des3_cbc_decrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept;

// qv_des3_ecb_encrypt encrypts each whole 8-byte block of |buf| on its own,
// in place; bytes after the last whole block are left unchanged. One block
// (|len| 8) is the random generator's E().
void qv_des3_ecb_encrypt(uint8_t *buf, size_t len, const void *schedule) noexcept;

namespace zaric {

// The schedule sizes as constants, for callers that embed a schedule in a
// record of their own (the *_key_size functions return the same values).
inline constexpr size_t kRc2KeySize = 128;
inline constexpr size_t kRc4KeySize = 258;
inline constexpr size_t kDes3KeySize = 384;
inline constexpr size_t kCipherBlockLen = 8;

}  // namespace zaric

#endif  // ZARIC_CRYPTO_CIPHER_H
