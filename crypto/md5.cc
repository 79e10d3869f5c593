// MD5 (RFC 1321), with the 64 steps written out.

#include "crypto/digest.h"
#include "crypto/digest_internal.h"

namespace {

using zaric::load_le32;
using zaric::rotl32;

// The auxiliary functions in forms with short dependency chains.
inline uint32_t FF(uint32_t x, uint32_t y, uint32_t z) {
  // Selection, as in MD4: x picks y's bit where it is set and z's bit where it is clear.
  return z ^ (x & (y ^ z));
}
inline uint32_t FG(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) + (y & ~z);  // the two terms never share a set bit
}
inline uint32_t FH(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
inline uint32_t FI(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// Unlike MD4's step, this one adds b after the rotation, so each step depends on the word updated
// just before it.
#define MD5_STEP(f, a, b, c, d, k, s, t) \
  do {                                   \
    a += f(b, c, d) + x[k] + (t);        \
    a = rotl32(a, s) + b;                \
  } while (0)

// Compresses |blocks| 64-byte blocks into h. Each block is read as sixteen little-endian words,
// and the 64 steps each use one constant from the RFC's table.
void Md5Blocks(uint32_t h[4], const uint8_t *data, size_t blocks) {
  uint32_t x[16];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) {
      x[i] = load_le32(data + 4 * i);
    }
    uint32_t a = h[0];
    uint32_t b = h[1];
    uint32_t c = h[2];
    uint32_t d = h[3];

    // Round 1 takes the words in order, with shifts 7, 12, 17 and 22.
    MD5_STEP(FF, a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP(FF, d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP(FF, c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP(FF, b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP(FF, a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP(FF, d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP(FF, c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP(FF, b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP(FF, a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP(FF, d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP(FF, c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP(FF, b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP(FF, a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP(FF, d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP(FF, c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP(FF, b, c, d, a, 15, 22, 0x49b40821);

    // Round 2 takes word (1 + 5i) mod 16 at step i: 1, 6, 11, 0, 5, and so on.
    MD5_STEP(FG, a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP(FG, d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP(FG, c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP(FG, b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP(FG, a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP(FG, d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP(FG, c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP(FG, b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP(FG, a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP(FG, d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP(FG, c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP(FG, b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP(FG, a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP(FG, d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP(FG, c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP(FG, b, c, d, a, 12, 20, 0x8d2a4c8a);

    // Round 3 takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1, and so on.
    MD5_STEP(FH, a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP(FH, d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP(FH, c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP(FH, b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP(FH, a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP(FH, d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP(FH, c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP(FH, b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP(FH, a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP(FH, d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP(FH, c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP(FH, b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP(FH, a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP(FH, d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP(FH, c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP(FH, b, c, d, a, 2, 23, 0xc4ac5665);

    // Round 4 takes word 7i mod 16: 0, 7, 14, 5, 12, and so on.
    MD5_STEP(FI, a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP(FI, d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP(FI, c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP(FI, b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP(FI, a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP(FI, d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP(FI, c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP(FI, b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP(FI, a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP(FI, d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP(FI, c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP(FI, b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP(FI, a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP(FI, d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP(FI, c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP(FI, b, c, d, a, 9, 21, 0xeb86d391);

    // The old state is added back, so h carries every block so far into the next one.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

// The block helpers work on bytes, so the context's block buffer is viewed as bytes.
uint8_t *BlockBytes(qv_md5_ctx *ctx) {
  return reinterpret_cast<uint8_t *>(ctx->block);
}

// Binds the state words for the shared block helpers, as in MD4.
struct Md5Compress {
  uint32_t *h;
  void operator()(const uint8_t *data, size_t blocks) const { Md5Blocks(h, data, blocks); }
};

}  // namespace

// Uses the same initial words as MD4. Unlike MD4, the context keeps its fill count in num instead
// of deriving it from the length.
void qv_md5_init(qv_md5_ctx *ctx) noexcept {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xefcdab89;
  ctx->h[2] = 0x98badcfe;
  ctx->h[3] = 0x10325476;
  ctx->len_lo = 0;
  ctx->len_hi = 0;
  ctx->num = 0;
}

void qv_md5_update(qv_md5_ctx *ctx, const void *data, size_t data_len) noexcept {
  if (data_len == 0) {
    return;
  }
  // The length can grow first here, because num rather than the length gives the fill. md_update
  // returns the bytes left buffered: with num at 60, 10 more bytes compress one block and leave 6.
  zaric::add_bit_length(&ctx->len_lo, &ctx->len_hi, data_len);
  ctx->num = static_cast<uint32_t>(zaric::md_update(BlockBytes(ctx), ctx->num,
                                                    static_cast<const uint8_t *>(data), data_len,
                                                    Md5Compress{ctx->h}));
}

void qv_md5_final(qv_md5_ctx *ctx, uint8_t *out) noexcept {
  // Pads the buffered bytes and appends the 64-bit bit length, low word first, before the last
  // compression.
  zaric::md_final(BlockBytes(ctx), ctx->num, Md5Compress{ctx->h}, [ctx](uint8_t *length) {
    zaric::store_le32(length, ctx->len_lo);
    zaric::store_le32(length + 4, ctx->len_hi);
  });
  // The digest is h[0] to h[3], each written little-endian, 16 bytes in all.
  for (int i = 0; i < 4; ++i) {
    zaric::store_le32(out + 4 * i, ctx->h[i]);
  }
  // Only num is reset; h still holds this digest, so the context needs qv_md5_init before the next
  // message.
  ctx->num = 0;
}
