// Our own MD4 (RFC 1320), MD5 (RFC 1321) and SHA-1 (FIPS 180-1), the digest
// table keyed by algorithm identifier, the one-shot digest of a buffer and the
// HMAC (RFC 2104) of a buffer.
//
// Every context lives in caller storage; nothing here allocates, locks or
// keeps process-wide state, so all functions are re-entrant and may run on
// several threads at once (each thread with its own context).
#ifndef ZARIC_CRYPTO_DIGEST_H
#define ZARIC_CRYPTO_DIGEST_H

#include <cstddef>
#include <cstdint>

// Digest contexts. A context is usable after its init; after its final it is
// used again only after a new init. Callers may copy a context to fork a
// running digest (for example to take an interim digest of a pool).
struct qv_sha1_ctx {
  uint32_t h[5];       // chaining words
  uint32_t len_lo;     // message length in bits, low word
  uint32_t len_hi;     // message length in bits, high word
  uint32_t block[16];  // the partial 64-byte block (read as bytes)
  uint32_t num;        // bytes held in |block|, 0 to 63
};

struct qv_md5_ctx {
  uint32_t h[4];
  uint32_t len_lo;
  uint32_t len_hi;
  uint32_t block[16];
  uint32_t num;
};

struct qv_md4_ctx {
  uint32_t h[4];
  uint32_t len_lo;
  uint32_t len_hi;
  uint8_t block[64];  // the partial block; its fill follows from len_lo
};

// qv_sha1_init starts a new SHA-1 computation in |ctx|.
void qv_sha1_init(qv_sha1_ctx *ctx) noexcept;
// qv_sha1_update adds |data_len| bytes at |data| to the computation; a
// |data_len| of 0 adds nothing (|data| may then be NULL).
void qv_sha1_update(qv_sha1_ctx *ctx, const void *data, size_t data_len) noexcept;
// qv_sha1_final writes the 20-byte digest (big-endian words) to |out|. The
// context must be initialised again before further use.
void qv_sha1_final(qv_sha1_ctx *ctx, uint8_t *out) noexcept;

// qv_sha1_blocks runs the SHA-1 compression over |blocks| whole 64-byte
// blocks at |data|, chaining into |h| (the five words of qv_sha1_ctx::h, as
// qv_sha1_init sets them for a new digest). It neither pads nor counts the
// length: the caller hands over blocks already padded. The compression is the
// one qv_sha1_update uses, the CPU's SHA instructions where it has them. For
// loops that digest the same small message shape many times without a
// context's buffering.
void qv_sha1_blocks(uint32_t h[5], const uint8_t *data, size_t blocks) noexcept;

// The MD5 operations: as the SHA-1 ones; the 16-byte digest is written as
// little-endian words.
void qv_md5_init(qv_md5_ctx *ctx) noexcept;
void qv_md5_update(qv_md5_ctx *ctx, const void *data, size_t data_len) noexcept;
void qv_md5_final(qv_md5_ctx *ctx, uint8_t *out) noexcept;

// The MD4 operations: as the MD5 ones; qv_md4_final also wipes the whole
// context.
void qv_md4_init(qv_md4_ctx *ctx) noexcept;
void qv_md4_update(qv_md4_ctx *ctx, const void *data, size_t data_len) noexcept;
void qv_md4_final(qv_md4_ctx *ctx, uint8_t *out) noexcept;

// One row of the digest table. The operations take the context of the row's
// algorithm as untyped storage: zaric::kMdCtxSize bytes, aligned for
// uint32_t, hold any of them.
struct qv_md_def {
  int id;             // the algorithm identifier
  const char *name;   // "MD4", "MD5", "SHA1"
  size_t digest_len;  // 16, 16, 20
  size_t block_len;   // 64 for all three
  void (*init)(void *ctx);
  void (*update)(void *ctx, const void *data, size_t data_len);
  void (*final)(void *ctx, uint8_t *out);
};

// qv_md_table: MD4 (identifier 0), MD5 (1) and SHA-1 (2), in this order
// (zaric::kMdTableSize rows).
extern const qv_md_def qv_md_table[];

// qv_md_find returns the index in qv_md_table of the row with identifier
// |id|, or -1 when the table has none.
int qv_md_find(int id) noexcept;

// qv_md_hashbuf writes the digest of |data_len| bytes at |data| with
// algorithm |id| to |out| (capacity |out_size| bytes) and returns the digest
// length. Returns -1 for an unknown identifier, a NULL |data| (whatever
// |data_len|) or |out|, or an |out_size| below the digest length. A non-NULL
// |data| with |data_len| 0 gives the digest of the empty message. |out| may
// be |data| itself: the digest is written after all input is read.
int qv_md_hashbuf(const void *data, size_t data_len, uint8_t *out, size_t out_size,
                  int id) noexcept;

// qv_md_hmacbuf writes the HMAC (RFC 2104) of |data_len| bytes at |data|
// under the |key_len|-byte |key| with digest |id| to |out| (capacity
// |out_size|) and returns the digest length. Returns -1 for a NULL |data|,
// |key| or |out|, a |key_len| of 0, an unknown identifier or an |out_size|
// below the digest length; -2 for a key longer than the digest's 64-byte
// block (such keys are refused, not hashed down). The working context and pad
// live in the call, so the function is re-entrant. |out| is written only
// after |data| and |key| have been read, so it may be either of them.
int qv_md_hmacbuf(const void *data, size_t data_len, const void *key, size_t key_len, uint8_t *out,
                  size_t out_size, int id) noexcept;

// qv_md5_hashbuf writes the MD5 digest of |data_len| bytes at |data| to the
// 16 bytes at |out|; no argument checks. |out| may be |data| itself.
void qv_md5_hashbuf(const void *data, size_t data_len, uint8_t *out) noexcept;
// qv_sha1_hashbuf writes the SHA-1 digest of |data_len| bytes at |data| to
// the 20 bytes at |out|; no argument checks. |out| may be |data| itself.
void qv_sha1_hashbuf(const void *data, size_t data_len, uint8_t *out) noexcept;

namespace zaric {

// Digest identifiers of the table.
inline constexpr int kMdMd4 = 0;
inline constexpr int kMdMd5 = 1;
inline constexpr int kMdSha1 = 2;

inline constexpr size_t kSha1DigestLen = 20;
inline constexpr size_t kMd5DigestLen = 16;
inline constexpr size_t kMd4DigestLen = 16;

// Rows of qv_md_table, and the storage that holds any of its contexts.
inline constexpr int kMdTableSize = 3;
inline constexpr size_t kMdCtxSize = 96;

}  // namespace zaric

#endif  // ZARIC_CRYPTO_DIGEST_H
