// SHA-1 (FIPS 180-1): the portable compression, the update and final steps,
// and the run-time choice of the compression.

#include "crypto/digest.h"
#include "crypto/digest_internal.h"

namespace zaric {

namespace {

// Picks each bit from c where b is 1 and from d where b is 0, the same as (b & c) | (~b & d) with
// one operation fewer; used for rounds 0-19.
inline uint32_t FCh(uint32_t b, uint32_t c, uint32_t d) {
  return d ^ (b & (c ^ d));
}
// Parity of the three words, used for rounds 20-39 and 60-79.
inline uint32_t FParity(uint32_t b, uint32_t c, uint32_t d) {
  return b ^ c ^ d;
}
// Each bit takes the value held by at least two of b, c and d; used for rounds 40-59.
inline uint32_t FMaj(uint32_t b, uint32_t c, uint32_t d) {
  return (b & c) | (d & (b | c));
}

// The message schedule is kept as a ring of sixteen words; round t >= 16
// replaces word t mod 16 by its expansion.
#define SHA1_W0(t) (w[t] = load_be32(data + 4 * (t)))
// Modulo 16, the indices t+13, t+8 and t+2 are t-3, t-8 and t-14, and w[t&15] still holds word
// t-16 until this overwrites it. For t = 16 that is w[13] ^ w[8] ^ w[2] ^ w[0].
#define SHA1_WX(t) \
  (w[(t)&15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Only e and b change in a round; the callers pass the variables in a new order instead of moving
// values between them.
#define SHA1_R(f, k, wt, a, b, c, d, e)        \
  do {                                         \
    e += rotl32(a, 5) + f(b, c, d) + (k) + wt; \
    b = rotl32(b, 30);                         \
  } while (0)
// Five rounds rotate the roles of the working variables back to the start.
#define SHA1_R5(f, k, W, t)                  \
  do {                                       \
    SHA1_R(f, k, W((t) + 0), a, b, c, d, e); \
    SHA1_R(f, k, W((t) + 1), e, a, b, c, d); \
    SHA1_R(f, k, W((t) + 2), d, e, a, b, c); \
    SHA1_R(f, k, W((t) + 3), c, d, e, a, b); \
    SHA1_R(f, k, W((t) + 4), b, c, d, e, a); \
  } while (0)

// One additive constant for each group of twenty rounds.
constexpr uint32_t kK0 = 0x5A827999;
constexpr uint32_t kK1 = 0x6ED9EBA1;
constexpr uint32_t kK2 = 0x8F1BBCDC;
constexpr uint32_t kK3 = 0xCA62C1D6;

using BlocksFn = void (*)(uint32_t *, const uint8_t *, size_t);

// The SHA-extension compression is chosen only when the CPU check finds those instructions;
// otherwise the portable code runs.
BlocksFn PickBlocks() {
  return sha1_cpu_has_shani() ? sha1_blocks_shani : sha1_blocks_portable;
}

void Sha1Blocks(uint32_t h[5], const uint8_t *data, size_t blocks) {
  // Chosen on the first digest, not at load time: a function-local static is
  // no static initialiser, and its thread-safe set-up makes the CPU check once.
  static const BlocksFn fn = PickBlocks();
  fn(h, data, blocks);
}

uint8_t *BlockBytes(qv_sha1_ctx *ctx) {
  return reinterpret_cast<uint8_t *>(ctx->block);
}

// Passes the context's state words to the chosen compression, so md_update and md_final can
// compress whole blocks without knowing which implementation runs.
struct Sha1Compress {
  uint32_t *h;
  void operator()(const uint8_t *data, size_t blocks) const { Sha1Blocks(h, data, blocks); }
};

}  // namespace

void sha1_blocks_portable(uint32_t h[5], const uint8_t *data, size_t blocks) {
  uint32_t w[16];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t a = h[0];
    uint32_t b = h[1];
    uint32_t c = h[2];
    uint32_t d = h[3];
    uint32_t e = h[4];
    SHA1_R5(FCh, kK0, SHA1_W0, 0);
    SHA1_R5(FCh, kK0, SHA1_W0, 5);
    SHA1_R5(FCh, kK0, SHA1_W0, 10);
    // Round 15 is the last one that loads a message word; the single rounds up to 19 keep the
    // five-round role rotation in step where expansion begins.
    SHA1_R(FCh, kK0, SHA1_W0(15), a, b, c, d, e);
    SHA1_R(FCh, kK0, SHA1_WX(16), e, a, b, c, d);
    SHA1_R(FCh, kK0, SHA1_WX(17), d, e, a, b, c);
    SHA1_R(FCh, kK0, SHA1_WX(18), c, d, e, a, b);
    SHA1_R(FCh, kK0, SHA1_WX(19), b, c, d, e, a);
    SHA1_R5(FParity, kK1, SHA1_WX, 20);
    SHA1_R5(FParity, kK1, SHA1_WX, 25);
    SHA1_R5(FParity, kK1, SHA1_WX, 30);
    SHA1_R5(FParity, kK1, SHA1_WX, 35);
    SHA1_R5(FMaj, kK2, SHA1_WX, 40);
    SHA1_R5(FMaj, kK2, SHA1_WX, 45);
    SHA1_R5(FMaj, kK2, SHA1_WX, 50);
    SHA1_R5(FMaj, kK2, SHA1_WX, 55);
    SHA1_R5(FParity, kK3, SHA1_WX, 60);
    SHA1_R5(FParity, kK3, SHA1_WX, 65);
    SHA1_R5(FParity, kK3, SHA1_WX, 70);
    SHA1_R5(FParity, kK3, SHA1_WX, 75);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

}  // namespace zaric

void qv_sha1_init(qv_sha1_ctx *ctx) noexcept {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xEFCDAB89;
  ctx->h[2] = 0x98BADCFE;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xC3D2E1F0;
  ctx->len_lo = 0;
  ctx->len_hi = 0;
  ctx->num = 0;
}

void qv_sha1_update(qv_sha1_ctx *ctx, const void *data, size_t data_len) noexcept {
  if (data_len == 0) {
    return;
  }
  // The length is kept in bits as a high and a low word, which qv_sha1_final writes at the end of
  // the padding.
  zaric::add_bit_length(&ctx->len_lo, &ctx->len_hi, data_len);
  // md_update returns how many bytes remain buffered in the partial block, and that count is kept
  // in num for the next call.
  ctx->num = static_cast<uint32_t>(zaric::md_update(zaric::BlockBytes(ctx), ctx->num,
                                                    static_cast<const uint8_t *>(data), data_len,
                                                    zaric::Sha1Compress{ctx->h}));
}

// Compresses whole 64-byte blocks into |h| directly, with no buffering, length count or padding.
void qv_sha1_blocks(uint32_t h[5], const uint8_t *data, size_t blocks) noexcept {
  zaric::Sha1Blocks(h, data, blocks);
}

void qv_sha1_final(qv_sha1_ctx *ctx, uint8_t *out) noexcept {
  // md_final pads the buffered bytes and has the lambda write the 64-bit bit length into the last
  // eight bytes, big-endian with the high word first.
  zaric::md_final(zaric::BlockBytes(ctx), ctx->num, zaric::Sha1Compress{ctx->h},
                  [ctx](uint8_t *length) {
                    zaric::store_be32(length, ctx->len_hi);
                    zaric::store_be32(length + 4, ctx->len_lo);
                  });
  for (int i = 0; i < 5; ++i) {
    zaric::store_be32(out + 4 * i, ctx->h[i]);
  }
  // The state words are not reset here, so qv_sha1_init must run before the context hashes another
  // message.
  ctx->num = 0;
}
