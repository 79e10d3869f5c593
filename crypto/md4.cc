// MD4 (RFC 1320), with the 48 steps written out.

#include "crypto/digest.h"
#include "crypto/digest_internal.h"
#include "platform/base/kt_util.h"

namespace {

using zaric::load_le32;
using zaric::rotl32;

// Round 1's selection function: where a bit of x is set it takes y's bit, and where it is clear it
// takes z's. This form uses one fewer operation than (x & y) | (~x & z).
inline uint32_t FF(uint32_t x, uint32_t y, uint32_t z) {
  return z ^ (x & (y ^ z));
}
// Round 2's majority function: a result bit is set when at least two of the three input bits are
// set.
inline uint32_t FG(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (z & (x | y));
}
inline uint32_t FH(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}

// One step adds the function of the other three words, message word k and constant t to a, then
// rotates a left by s. Unlike MD5's step, it adds nothing after the rotation.
#define MD4_STEP(f, a, b, c, d, k, s, t) \
  do {                                   \
    a += f(b, c, d) + x[k] + (t);        \
    a = rotl32(a, s);                    \
  } while (0)

// The RFC's additive constants for rounds 2 and 3. Round 1 adds none, so its steps pass t as 0.
constexpr uint32_t kR2 = 0x5A827999;
constexpr uint32_t kR3 = 0x6ED9EBA1;

// Compresses |blocks| consecutive 64-byte blocks into h, reading each block as sixteen
// little-endian words. Zero blocks leave h unchanged.
void Md4Blocks(uint32_t h[4], const uint8_t *data, size_t blocks) {
  uint32_t x[16];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) {
      x[i] = load_le32(data + 4 * i);
    }
    uint32_t a = h[0];
    uint32_t b = h[1];
    uint32_t c = h[2];
    uint32_t d = h[3];

    MD4_STEP(FF, a, b, c, d, 0, 3, 0);
    MD4_STEP(FF, d, a, b, c, 1, 7, 0);
    MD4_STEP(FF, c, d, a, b, 2, 11, 0);
    MD4_STEP(FF, b, c, d, a, 3, 19, 0);
    MD4_STEP(FF, a, b, c, d, 4, 3, 0);
    MD4_STEP(FF, d, a, b, c, 5, 7, 0);
    MD4_STEP(FF, c, d, a, b, 6, 11, 0);
    MD4_STEP(FF, b, c, d, a, 7, 19, 0);
    MD4_STEP(FF, a, b, c, d, 8, 3, 0);
    MD4_STEP(FF, d, a, b, c, 9, 7, 0);
    MD4_STEP(FF, c, d, a, b, 10, 11, 0);
    MD4_STEP(FF, b, c, d, a, 11, 19, 0);
    MD4_STEP(FF, a, b, c, d, 12, 3, 0);
    MD4_STEP(FF, d, a, b, c, 13, 7, 0);
    MD4_STEP(FF, c, d, a, b, 14, 11, 0);
    MD4_STEP(FF, b, c, d, a, 15, 19, 0);

    // Round 2 reads the words column by column of a 4x4 grid (0, 4, 8, 12, then 1, 5, 9, 13), with
    // shifts 3, 5, 9, 13.
    MD4_STEP(FG, a, b, c, d, 0, 3, kR2);
    MD4_STEP(FG, d, a, b, c, 4, 5, kR2);
    MD4_STEP(FG, c, d, a, b, 8, 9, kR2);
    MD4_STEP(FG, b, c, d, a, 12, 13, kR2);
    MD4_STEP(FG, a, b, c, d, 1, 3, kR2);
    MD4_STEP(FG, d, a, b, c, 5, 5, kR2);
    MD4_STEP(FG, c, d, a, b, 9, 9, kR2);
    MD4_STEP(FG, b, c, d, a, 13, 13, kR2);
    MD4_STEP(FG, a, b, c, d, 2, 3, kR2);
    MD4_STEP(FG, d, a, b, c, 6, 5, kR2);
    MD4_STEP(FG, c, d, a, b, 10, 9, kR2);
    MD4_STEP(FG, b, c, d, a, 14, 13, kR2);
    MD4_STEP(FG, a, b, c, d, 3, 3, kR2);
    MD4_STEP(FG, d, a, b, c, 7, 5, kR2);
    MD4_STEP(FG, c, d, a, b, 11, 9, kR2);
    MD4_STEP(FG, b, c, d, a, 15, 13, kR2);

    // Round 3 takes the words in bit-reversed order of their index.
    MD4_STEP(FH, a, b, c, d, 0, 3, kR3);
    MD4_STEP(FH, d, a, b, c, 8, 9, kR3);
    MD4_STEP(FH, c, d, a, b, 4, 11, kR3);
    MD4_STEP(FH, b, c, d, a, 12, 15, kR3);
    MD4_STEP(FH, a, b, c, d, 2, 3, kR3);
    MD4_STEP(FH, d, a, b, c, 10, 9, kR3);
    MD4_STEP(FH, c, d, a, b, 6, 11, kR3);
    MD4_STEP(FH, b, c, d, a, 14, 15, kR3);
    MD4_STEP(FH, a, b, c, d, 1, 3, kR3);
    MD4_STEP(FH, d, a, b, c, 9, 9, kR3);
    MD4_STEP(FH, c, d, a, b, 5, 11, kR3);
    MD4_STEP(FH, b, c, d, a, 13, 15, kR3);
    MD4_STEP(FH, a, b, c, d, 3, 3, kR3);
    MD4_STEP(FH, d, a, b, c, 11, 9, kR3);
    MD4_STEP(FH, c, d, a, b, 7, 11, kR3);
    MD4_STEP(FH, b, c, d, a, 15, 15, kR3);

    // The state from before the block is added back, so h carries every block so far into the next
    // one.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

// Binds the state words so that the shared md_update and md_final helpers can run the compression
// without knowing the context type.
struct Md4Compress {
  uint32_t *h;
  void operator()(const uint8_t *data, size_t blocks) const { Md4Blocks(h, data, blocks); }
};

// Bytes held in the partial block: the message length modulo 64.
size_t BlockFill(const qv_md4_ctx *ctx) {
  // len_lo counts bits: 100 bytes give 800, 800 >> 3 is 100, and 100 & 63 leaves 36 buffered
  // bytes. The low word alone suffices, because 2^32 bits is a whole number of 512-bit blocks.
  return (ctx->len_lo >> 3) & 63;
}

}  // namespace

void qv_md4_init(qv_md4_ctx *ctx) noexcept {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xefcdab89;
  ctx->h[2] = 0x98badcfe;
  ctx->h[3] = 0x10325476;
  ctx->len_lo = 0;
  ctx->len_hi = 0;
}

void qv_md4_update(qv_md4_ctx *ctx, const void *data, size_t data_len) noexcept {
  if (data_len == 0) {
    return;
  }
  // The fill must be read before the length grows; read afterwards, it would already count the new
  // bytes.
  size_t num = BlockFill(ctx);
  zaric::add_bit_length(&ctx->len_lo, &ctx->len_hi, data_len);
  zaric::md_update(ctx->block, num, static_cast<const uint8_t *>(data), data_len,
                   Md4Compress{ctx->h});
}

void qv_md4_final(qv_md4_ctx *ctx, uint8_t *out) noexcept {
  // md_final pads the buffered bytes and ends the message with its 64-bit bit length, low word
  // first.
  zaric::md_final(ctx->block, BlockFill(ctx), Md4Compress{ctx->h}, [ctx](uint8_t *length) {
    zaric::store_le32(length, ctx->len_lo);
    zaric::store_le32(length + 4, ctx->len_hi);
  });
  // After the wipe the state is zero, so a further message needs qv_md4_init first.
  for (int i = 0; i < 4; ++i) {
    zaric::store_le32(out + 4 * i, ctx->h[i]);
  }
  // The context held the message's last block; nothing of it stays behind.
  kt_bzero(ctx, sizeof *ctx);
}
