// The cryptography of PKCS#12 files (RFC 7292): the key derivation of its
// appendix B.2, the password-based encryption table with its six ciphers, the
// encryption and decryption of a safe or key through that table, and the
// check of a file's MAC.
//
// Passwords reach these functions in their BMPString form: two octets per
// character, 0x00 then the character's byte (taken as unsigned), with the
// terminating NUL included, so "ab" is 00 61 00 62 00 00.
//
// Progress goes to the debug output under the topic "QVPKCS12" (sub-level
// 2). Everything runs on the caller's thread; nothing keeps state between
// calls, and every buffer or key schedule that held key material is wiped
// before it is freed.
#ifndef ZARIC_PKI_PKCS12_PKCS12_CRYPT_H
#define ZARIC_PKI_PKCS12_PKCS12_CRYPT_H

#include <cstdint>

class ktAsnAny;
class ktAsnOid;
class ktASN_PFX;
class qvString;

// ktPKCS12_genkey derives |out_len| octets into |out| by the PKCS#12 key
// derivation with the digest |digest_id| of qv_md_hashbuf (crypto/digest.h):
// SHA-1 (zaric::kMdSha1) gives 20-octet rounds, any other id 16-octet ones,
// and an id that qv_md_hashbuf does not know fails. |v| is the block length
// in octets (64 for SHA-1), |id| the purpose (1 key, 2 IV, 3 MAC key), |salt|
// and |pw| the salt and the BMPString password (either may be empty; NULL
// only with a length of 0). Each round digests the first value and then
// digests the result again |iterations| - 1 times, so a count of 1 or less
// digests once. Returns 0, or -1 for bad arguments, when memory runs out
// ("ktPKCS12_genkey: couldn't allocate memory" through zaric::error, which
// does not end the process) or when a digest fails ("qv_md_hashbuf()
// returned an error" in the debug log). Builds with ZARIC_FUZZING refuse a
// count above 4096 as a corrupt file, so that a mutated count cannot stall a
// run; other builds take every count as it is given.
int ktPKCS12_genkey(int digest_id, int v, int id, const uint8_t *salt, int salt_len,
                    const uint8_t *pw, int pw_len, int iterations, uint8_t *out,
                    int out_len) noexcept;

// The purposes of ktPKCS12_genkey's |id|.
enum { KT_PKCS12_KEY_ID = 1, KT_PKCS12_IV_ID = 2, KT_PKCS12_MAC_ID = 3 };

// The directions of ktPKCS12crypt and of the table's ciphers.
enum { KT_PKCS12_ENCRYPT = 0, KT_PKCS12_DECRYPT = 1 };

// ktPKCS12_cipher: one cipher of the PBE table. It encrypts or decrypts
// (|direction|) the |len| octets at |data| in place with the |key_len|-octet
// |key|, chaining from the 8-octet |iv| for the block ciphers (NULL for RC4),
// and returns |len|. Block ciphers touch whole 8-octet blocks only. The key
// schedule is wiped before the function returns.
typedef int (*ktPKCS12_cipher)(uint8_t *data, int len, const uint8_t *key, int key_len, uint8_t *iv,
                               int direction);

// ktPKCS12_pbe: one row of the password-based encryption table.
struct ktPKCS12_pbe {
  const ktAsnOid *oid;  // the algorithm, a constant of the pkcs12 module
  int digest_id;        // of the key derivation: zaric::kMdSha1 in every row
  int v;                // its block length: 64 in every row
  int key_len;          // octets of key
  int iv_len;           // octets of IV: 8, or 0 for RC4
  ktPKCS12_cipher cipher;
};

// The number of rows of ktPKCS12_pbe_table.
inline constexpr int ktPKCS12_pbe_count = 6;

// ktPKCS12_pbe_table returns the table, in this order: 40-bit RC2-CBC,
// 128-bit RC2-CBC, three-key triple DES, 128-bit RC4, 40-bit RC4, two-key
// triple DES (the 16 key octets K1 K2 used as the 24-octet key K1 K2 K1). It
// is made on the first call (safe from any thread) and lives until the
// process ends.
const ktPKCS12_pbe *ktPKCS12_pbe_table() noexcept;

// ktPKCS12crypt encrypts or decrypts (|direction|) the |in_len| octets at
// |in| with the PBE algorithm |oid| of the table, its |params| (the
// algorithm identifier's parameters) and the BMPString password |pw|. The
// parameters are PKCS12PbeParams, either decoded as such or kept raw (the
// ANY registry types only two of the six algorithms' parameters); raw ones
// must decode as PKCS12PbeParams with every octet used. Encryption pads the
// block ciphers' input with 1 to 8 octets, each holding their count, and
// returns the ciphertext's length; decryption returns the plaintext's length
// with the padding taken off (a last octet of 0 takes nothing off; the pad
// octets are not compared). RC4 neither adds nor removes padding. On success
// |*out| is a new buffer from malloc holding the result (at least one octet
// is allocated), which the caller wipes and frees. Returns -1, with |*out|
// untouched, for an algorithm not in the table, a NULL |in| or |out|, a
// negative length, an unknown direction, parameters that are not PBE
// ("ktPKCS12crypt: parameters are not PBE" in the debug log), a ciphertext
// for a block cipher whose length is not a positive multiple of 8
// ("ktPKCS12crypt: wrong len %d"), a last plaintext octet above 8 or above
// the length, or a failed key derivation.
int ktPKCS12crypt(const ktAsnOid *oid, ktAsnAny *params, const uint8_t *pw, int pw_len,
                  int direction, const uint8_t *in, int in_len, uint8_t **out) noexcept;

// ktPKCS12_AuthenticatePFX checks the MAC of the decoded |pfx| with the
// BMPString password |pw|: the HMAC-SHA1 of the authSafe content's octets
// under the 20-octet key that ktPKCS12_genkey derives for the MAC (ID 3,
// macSalt, macIterationCount or 1 without one). The digest algorithm that
// the MAC names is not looked at: SHA-1 is assumed. Returns 1 when the MAC
// verifies; 0 otherwise, with |err| set to one of:
//   "Corrupted PKCS#12 file"  no PFX, no macData or mac, or an authSafe
//                             content that is not an OCTET STRING;
//   "Unexpected digest len %d"  a stored MAC other than 20 octets;
//   "Memory error. Couldn't authenticate PKCS#12 file"  the key derivation
//                             failed;
//   "Internal error. Couldn't authenticate PKCS#12 file"  the HMAC failed;
//   the wrong-password text, with its two line breaks, when the MACs differ.
// |err| is left alone on success.
int ktPKCS12_AuthenticatePFX(const ktASN_PFX *pfx, const uint8_t *pw, int pw_len,
                             qvString &err) noexcept;

#endif  // ZARIC_PKI_PKCS12_PKCS12_CRYPT_H
