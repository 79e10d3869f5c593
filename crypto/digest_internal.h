// Byte-order helpers and the SHA-1 block functions shared by the digest files
// and their tests. Not part of the SDK's interface.
#ifndef ZARIC_CRYPTO_DIGEST_INTERNAL_H
#define ZARIC_CRYPTO_DIGEST_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zaric {

inline uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // x86_64 is little-endian
}

inline uint32_t load_be32(const uint8_t *p) {
  return __builtin_bswap32(load_le32(p));
}

inline void store_le32(uint8_t *p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

inline void store_be32(uint8_t *p, uint32_t v) {
  store_le32(p, __builtin_bswap32(v));
}

inline uint32_t rotl32(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Adds |data_len| bytes to a message length kept in bits as two 32-bit
// words.
inline void add_bit_length(uint32_t *lo, uint32_t *hi, size_t data_len) {
  uint64_t bits = (static_cast<uint64_t>(*hi) << 32) | *lo;
  bits += static_cast<uint64_t>(data_len) << 3;
  *lo = static_cast<uint32_t>(bits);
  *hi = static_cast<uint32_t>(bits >> 32);
}

// The block buffering of the three digests. md_update adds |data_len| bytes
// at |in| to the partial 64-byte |block| holding |num| bytes, hands every
// whole block to |compress| (called as compress(data, block_count), straight
// from the input where it can) and returns the new fill.
template <typename Compress>
inline size_t md_update(uint8_t *block, size_t num, const uint8_t *in, size_t data_len,
                        Compress compress) {
  if (num != 0) {
    size_t take = 64 - num;
    if (data_len < take) {
      std::memcpy(block + num, in, data_len);
      return num + data_len;
    }
    std::memcpy(block + num, in, take);
    compress(block, 1);
    in += take;
    data_len -= take;
  }
  if (data_len >= 64) {
    compress(in, data_len / 64);
    in += data_len & ~static_cast<size_t>(63);
    data_len &= 63;
  }
  if (data_len != 0) {
    std::memcpy(block, in, data_len);
  }
  return data_len;
}

// md_final pads the partial |block| of |num| bytes: 0x80, zeros and, in the
// last 8 bytes, the length that |put_length| writes at the pointer it is
// given; then it compresses what remains (one or two blocks).
template <typename Compress, typename PutLength>
inline void md_final(uint8_t *block, size_t num, Compress compress, PutLength put_length) {
  block[num++] = 0x80;
  if (num > 56) {
    std::memset(block + num, 0, 64 - num);
    compress(block, 1);
    num = 0;
  }
  std::memset(block + num, 0, 56 - num);
  put_length(block + 56);
  compress(block, 1);
}

// SHA-1 compression of |blocks| 64-byte blocks at |data| into the chaining
// words |h|. The portable form runs everywhere; the SHA-extension form only
// where sha1_cpu_has_shani() says the CPU has the instructions. The digest
// code picks one at run time; the tests run both.
void sha1_blocks_portable(uint32_t h[5], const uint8_t *data, size_t blocks);
void sha1_blocks_shani(uint32_t h[5], const uint8_t *data, size_t blocks);
bool sha1_cpu_has_shani();

}  // namespace zaric

#endif  // ZARIC_CRYPTO_DIGEST_INTERNAL_H
