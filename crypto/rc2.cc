// RC2 (RFC 2268): key expansion with effective key bits, and CBC over whole
// 8-byte blocks.
//
// The schedule holds the 64 expanded key words as little-endian 16-bit
// words; a block is four little-endian 16-bit words.
#include <cstring>

#include "crypto/cipher.h"
#include "platform/base/kt_util.h"

namespace {

// PITABLE of RFC 2268: a permutation of 0-255 derived from the digits of pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

constexpr size_t kExpandedLen = 128;

// The expanded key words, read straight from the caller's byte schedule
// (which need not be aligned).
struct KeyWords {
  const uint8_t *p;
  uint16_t operator[](size_t j) const {
    uint16_t v;
    std::memcpy(&v, p + 2 * j, sizeof v);  // little-endian words on x86_64
    return v;
  }
};

inline uint16_t Rotl16(uint32_t x, int n) {
  x &= 0xFFFF;
  return static_cast<uint16_t>((x << n) | (x >> (16 - n)));
}
inline uint16_t Rotr16(uint32_t x, int n) {
  x &= 0xFFFF;
  return static_cast<uint16_t>((x >> n) | (x << (16 - n)));
}

// One mixing round over the four words, consuming four key words from j.
#define RC2_MIX(j)                                            \
  do {                                                        \
    r0 = Rotl16(r0 + k[(j) + 0] + (r3 & r2) + (~r3 & r1), 1); \
    r1 = Rotl16(r1 + k[(j) + 1] + (r0 & r3) + (~r0 & r2), 2); \
    r2 = Rotl16(r2 + k[(j) + 2] + (r1 & r0) + (~r1 & r3), 3); \
    r3 = Rotl16(r3 + k[(j) + 3] + (r2 & r1) + (~r2 & r0), 5); \
  } while (0)
#define RC2_MASH()        \
  do {                    \
    r0 = r0 + k[r3 & 63]; \
    r1 = r1 + k[r0 & 63]; \
    r2 = r2 + k[r1 & 63]; \
    r3 = r3 + k[r2 & 63]; \
  } while (0)
#define RC2_RMIX(j)                                                                  \
  do {                                                                               \
    r3 = static_cast<uint16_t>(Rotr16(r3, 5) - k[(j) + 3] - (r2 & r1) - (~r2 & r0)); \
    r2 = static_cast<uint16_t>(Rotr16(r2, 3) - k[(j) + 2] - (r1 & r0) - (~r1 & r3)); \
    r1 = static_cast<uint16_t>(Rotr16(r1, 2) - k[(j) + 1] - (r0 & r3) - (~r0 & r2)); \
    r0 = static_cast<uint16_t>(Rotr16(r0, 1) - k[(j) + 0] - (r3 & r2) - (~r3 & r1)); \
  } while (0)
#define RC2_RMASH()                              \
  do {                                           \
    r3 = static_cast<uint16_t>(r3 - k[r2 & 63]); \
    r2 = static_cast<uint16_t>(r2 - k[r1 & 63]); \
    r1 = static_cast<uint16_t>(r1 - k[r0 & 63]); \
    r0 = static_cast<uint16_t>(r0 - k[r3 & 63]); \
  } while (0)

// Five mixing rounds, a mashing round, six mixing rounds, a mashing round and
// five mixing rounds, on the block as four words.
inline void Rc2Encrypt(uint16_t r[4], KeyWords k) {
  uint16_t r0 = r[0];
  uint16_t r1 = r[1];
  uint16_t r2 = r[2];
  uint16_t r3 = r[3];
  RC2_MIX(0);
  RC2_MIX(4);
  RC2_MIX(8);
  RC2_MIX(12);
  RC2_MIX(16);
  RC2_MASH();
  RC2_MIX(20);
  RC2_MIX(24);
  RC2_MIX(28);
  RC2_MIX(32);
  RC2_MIX(36);
  RC2_MIX(40);
  RC2_MASH();
  RC2_MIX(44);
  RC2_MIX(48);
  RC2_MIX(52);
  RC2_MIX(56);
  RC2_MIX(60);
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
  r[3] = r3;
}

inline void Rc2Decrypt(uint16_t r[4], KeyWords k) {
  uint16_t r0 = r[0];
  uint16_t r1 = r[1];
  uint16_t r2 = r[2];
  uint16_t r3 = r[3];
  RC2_RMIX(60);
  RC2_RMIX(56);
  RC2_RMIX(52);
  RC2_RMIX(48);
  RC2_RMIX(44);
  RC2_RMASH();
  RC2_RMIX(40);
  RC2_RMIX(36);
  RC2_RMIX(32);
  RC2_RMIX(28);
  RC2_RMIX(24);
  RC2_RMIX(20);
  RC2_RMASH();
  RC2_RMIX(16);
  RC2_RMIX(12);
  RC2_RMIX(8);
  RC2_RMIX(4);
  RC2_RMIX(0);
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
  r[3] = r3;
}

}  // namespace

int qv_rc2_key_size() noexcept {
  return static_cast<int>(zaric::kRc2KeySize);
}

void qv_rc2_set_key(void *schedule, const uint8_t *key, size_t key_len,
                    int effective_bits) noexcept {
  // Lengths outside 1-128 and bit counts outside 1-1024 are outside the
  // contract; they are clamped so that no index leaves the buffer.
  if (key_len > kExpandedLen) {
    key_len = kExpandedLen;
  }
  if (effective_bits <= 0 || effective_bits > 1024) {
    effective_bits = 1024;
  }
  uint8_t l[kExpandedLen] = {};
  size_t t = key_len;
  if (t == 0) {
    t = 1;  // an empty key expands as the one-byte key 00
  } else {
    std::memcpy(l, key, key_len);
  }
  for (size_t i = t; i < kExpandedLen; ++i) {
    l[i] = kPiTable[static_cast<uint8_t>(l[i - 1] + l[i - t])];
  }
  size_t t8 = (static_cast<size_t>(effective_bits) + 7) / 8;
  uint8_t tm = static_cast<uint8_t>(0xFF >> (8 * t8 - static_cast<size_t>(effective_bits)));
  l[kExpandedLen - t8] = kPiTable[l[kExpandedLen - t8] & tm];
  for (size_t i = kExpandedLen - t8; i-- > 0;) {
    l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  }
  // The 128 bytes read as little-endian words are the schedule itself.
  std::memcpy(schedule, l, kExpandedLen);
  // The working copy holds the key and its expansion: nothing of it stays on
  // the stack.
  kt_bzero(l, sizeof l);
}

void qv_rc2_cbc_encrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept {
  size_t blocks = len / 8;
  if (blocks == 0) {
    return;
  }
  KeyWords k{static_cast<const uint8_t *>(schedule)};
  uint16_t chain[4];
  std::memcpy(chain, iv, 8);
  for (size_t b = 0; b < blocks; ++b, buf += 8) {
    uint16_t x[4];
    std::memcpy(x, buf, 8);
    for (int i = 0; i < 4; ++i) {
      chain[i] ^= x[i];
    }
    Rc2Encrypt(chain, k);
    std::memcpy(buf, chain, 8);
  }
  std::memcpy(iv, chain, 8);
}

void qv_rc2_cbc_decrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept {
  size_t blocks = len / 8;
  if (blocks == 0) {
    return;
  }
  KeyWords k{static_cast<const uint8_t *>(schedule)};
  uint16_t prev[4];
  std::memcpy(prev, iv, 8);
  for (size_t b = 0; b < blocks; ++b, buf += 8) {
    uint16_t c[4];
    std::memcpy(c, buf, 8);
    uint16_t x[4] = {c[0], c[1], c[2], c[3]};
    Rc2Decrypt(x, k);
    for (int i = 0; i < 4; ++i) {
      x[i] ^= prev[i];
      prev[i] = c[i];
    }
    std::memcpy(buf, x, 8);
  }
  std::memcpy(iv, prev, 8);
}
