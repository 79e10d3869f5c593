// DES (FIPS 46-3) and triple DES in its encrypt-decrypt-encrypt form (ANSI
// X9.52), table-driven.
//
// The round function uses eight combined S- and P-box tables: entry v of
// table i is the permuted output of S-box i for the 6-bit input v. The two
// halves of the block stay rotated left by one bit between the initial and
// the final permutation, which puts the E expansion's eight 6-bit groups on
// byte boundaries: groups 1, 3, 5 and 7 are bits 24-29, 16-21, 8-13 and 0-5
// of the half, groups 0, 2, 4 and 6 the same bits of the half rotated right
// by four. Each round key is stored as two words in that layout, so a round
// is two XORs, eight table lookups and no bit shuffling.
//
// A DES key schedule is 32 such words (128 bytes): the sixteen round keys in
// encryption order. Schedules are read and written with memcpy, so a
// caller's byte buffer needs no alignment.
#include <array>
#include <cstring>

#include "crypto/cipher.h"

namespace {

constexpr size_t kDesScheduleWords = 32;
constexpr size_t kDesScheduleSize = kDesScheduleWords * 4;
static_assert(3 * kDesScheduleSize == zaric::kDes3KeySize);

// The eight S-boxes, each as four rows of sixteen.
// clang-format off
constexpr uint8_t kSBox[8][64] = {
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
};
// clang-format on

// The P permutation: output bit n (1 = most significant) is input bit kP[n-1].
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Permuted choices of the key schedule, numbered as kP.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}
constexpr uint32_t Rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable MakeSp() {
  SpTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      // The outer bits of the group pick the row, the inner four the column.
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      uint32_t s = kSBox[box][row * 16 + col];
      // The S-box output occupies bits 4*box+1 .. 4*box+4 before P.
      uint32_t before = s << (28 - 4 * box);
      uint32_t after = 0;
      for (int n = 0; n < 32; ++n) {
        if ((before >> (32 - kP[n])) & 1) {
          after |= 1u << (31 - n);
        }
      }
      sp[box][v] = Rotl(after, 1);
    }
  }
  return sp;
}

// Computed by the compiler, so no initialiser runs at start-up; aligned so
// that the 2 KiB of tables take the fewest cache lines.
alignas(64) constexpr SpTable kSp = MakeSp();

uint32_t LoadBe32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
void StoreBe32(uint8_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
uint32_t LoadWord(const uint8_t *ks, size_t i) {
  uint32_t v;
  std::memcpy(&v, ks + 4 * i, sizeof v);
  return v;
}

// Builds one DES key schedule from 8 key bytes into |ks| (128 bytes).
void DesSetKey(const uint8_t *key, uint8_t *ks) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) {
    k = (k << 8) | key[i];
  }
  uint64_t cd = 0;  // 56 bits after PC1, C in the upper 28
  for (int n = 0; n < 56; ++n) {
    cd = (cd << 1) | ((k >> (64 - kPc1[n])) & 1);
  }
  uint32_t c = static_cast<uint32_t>(cd >> 28);
  uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  for (int round = 0; round < 16; ++round) {
    int s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    uint64_t both = (static_cast<uint64_t>(c) << 28) | d;
    uint64_t sub = 0;  // the 48-bit round key
    for (int n = 0; n < 48; ++n) {
      sub = (sub << 1) | ((both >> (56 - kPc2[n])) & 1);
    }
    uint32_t group[8];
    for (int g = 0; g < 8; ++g) {
      group[g] = static_cast<uint32_t>(sub >> (42 - 6 * g)) & 63;
    }
    uint32_t even = (group[0] << 24) | (group[2] << 16) | (group[4] << 8) | group[6];
    uint32_t odd = (group[1] << 24) | (group[3] << 16) | (group[5] << 8) | group[7];
    std::memcpy(ks + 8 * round, &even, 4);
    std::memcpy(ks + 8 * round + 4, &odd, 4);
  }
}

// The initial permutation as a sequence of bit-group swaps between the
// halves; it leaves both halves rotated left by one bit.
inline void InitialPerm(uint32_t &l, uint32_t &r) {
  uint32_t w;
  w = ((l >> 4) ^ r) & 0x0F0F0F0F;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000FFFF;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00FF00FF;
  l ^= w;
  r ^= w << 8;
  r = Rotl(r, 1);
  w = (l ^ r) & 0xAAAAAAAA;
  l ^= w;
  r ^= w;
  l = Rotl(l, 1);
}

// The final permutation: the steps of InitialPerm undone in reverse order.
inline void FinalPerm(uint32_t &l, uint32_t &r) {
  uint32_t w;
  l = Rotr(l, 1);
  w = (l ^ r) & 0xAAAAAAAA;
  l ^= w;
  r ^= w;
  r = Rotr(r, 1);
  w = ((r >> 8) ^ l) & 0x00FF00FF;
  l ^= w;
  r ^= w << 8;
  w = ((r >> 2) ^ l) & 0x33333333;
  l ^= w;
  r ^= w << 2;
  w = ((l >> 16) ^ r) & 0x0000FFFF;
  r ^= w;
  l ^= w << 16;
  w = ((l >> 4) ^ r) & 0x0F0F0F0F;
  r ^= w;
  l ^= w << 4;
}

// One round: |l| ^= f(|r|, round key |n| of |ks|).
#define DES_ROUND(l, r, ks, n)                                                  \
  do {                                                                          \
    uint32_t t_ = Rotr(r, 4) ^ LoadWord(ks, 2 * (n));                           \
    uint32_t u_ = (r) ^ LoadWord(ks, 2 * (n) + 1);                              \
    (l) ^= kSp[6][t_ & 63] ^ kSp[4][(t_ >> 8) & 63] ^ kSp[2][(t_ >> 16) & 63] ^ \
           kSp[0][(t_ >> 24) & 63] ^ kSp[7][u_ & 63] ^ kSp[5][(u_ >> 8) & 63] ^ \
           kSp[3][(u_ >> 16) & 63] ^ kSp[1][(u_ >> 24) & 63];                   \
  } while (0)

// Sixteen rounds between the permutations, the halves' roles alternating so
// that no swap is needed. Afterwards the pre-output block is (r, l).
inline void DesEncryptRounds(uint32_t &l, uint32_t &r, const uint8_t *ks) {
  for (int n = 0; n < 16; n += 2) {
    DES_ROUND(l, r, ks, n);
    DES_ROUND(r, l, ks, n + 1);
  }
}

inline void DesDecryptRounds(uint32_t &l, uint32_t &r, const uint8_t *ks) {
  for (int n = 15; n > 0; n -= 2) {
    DES_ROUND(l, r, ks, n);
    DES_ROUND(r, l, ks, n - 1);
  }
}

// Triple DES of one block held as two big-endian halves. Between the three
// DES operations the final and initial permutations cancel, and the
// pre-output swap of one operation becomes the role swap of the next.
inline void Des3Encrypt(uint32_t &left, uint32_t &right, const uint8_t *ks) {
  uint32_t l = left;
  uint32_t r = right;
  InitialPerm(l, r);
  DesEncryptRounds(l, r, ks);
  DesDecryptRounds(r, l, ks + kDesScheduleSize);
  DesEncryptRounds(l, r, ks + 2 * kDesScheduleSize);
  FinalPerm(r, l);
  left = r;
  right = l;
}

inline void Des3Decrypt(uint32_t &left, uint32_t &right, const uint8_t *ks) {
  uint32_t l = left;
  uint32_t r = right;
  InitialPerm(l, r);
  DesDecryptRounds(l, r, ks + 2 * kDesScheduleSize);
  DesEncryptRounds(r, l, ks + kDesScheduleSize);
  DesDecryptRounds(l, r, ks);
  FinalPerm(r, l);
  left = r;
  right = l;
}

}  // namespace

int qv_des3_key_size() noexcept {
  return static_cast<int>(zaric::kDes3KeySize);
}

int qv_des3_set_key(const uint8_t *key, void *schedule) noexcept {
  auto *ks = static_cast<uint8_t *>(schedule);
  for (int i = 0; i < 3; ++i) {
    DesSetKey(key + 8 * i, ks + i * kDesScheduleSize);
  }
  return static_cast<int>(zaric::kDes3KeySize);
}

void qv_des3_cbc_encrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept {
  const auto *ks = static_cast<const uint8_t *>(schedule);
  size_t blocks = len / 8;
  if (blocks == 0) {
    return;
  }
  uint32_t l = LoadBe32(iv);
  uint32_t r = LoadBe32(iv + 4);
  for (size_t b = 0; b < blocks; ++b, buf += 8) {
    l ^= LoadBe32(buf);
    r ^= LoadBe32(buf + 4);
    Des3Encrypt(l, r, ks);
    StoreBe32(buf, l);
    StoreBe32(buf + 4, r);
  }
  StoreBe32(iv, l);
  StoreBe32(iv + 4, r);
}

void qv_des3_cbc_decrypt(uint8_t *buf, size_t len, const void *schedule, uint8_t *iv) noexcept {
  const auto *ks = static_cast<const uint8_t *>(schedule);
  size_t blocks = len / 8;
  if (blocks == 0) {
    return;
  }
  uint32_t prev_l = LoadBe32(iv);
  uint32_t prev_r = LoadBe32(iv + 4);
  for (size_t b = 0; b < blocks; ++b, buf += 8) {
    uint32_t cl = LoadBe32(buf);
    uint32_t cr = LoadBe32(buf + 4);
    uint32_t l = cl;
    uint32_t r = cr;
    Des3Decrypt(l, r, ks);
    StoreBe32(buf, l ^ prev_l);
    StoreBe32(buf + 4, r ^ prev_r);
    prev_l = cl;
    prev_r = cr;
  }
  StoreBe32(iv, prev_l);
  StoreBe32(iv + 4, prev_r);
}

void qv_des3_ecb_encrypt(uint8_t *buf, size_t len, const void *schedule) noexcept {
  const auto *ks = static_cast<const uint8_t *>(schedule);
  // Whole blocks only: rounding a tail up to a block would read and write
  // past the end of the caller's buffer.
  for (size_t b = 0; b < len / 8; ++b, buf += 8) {
    uint32_t l = LoadBe32(buf);
    uint32_t r = LoadBe32(buf + 4);
    Des3Encrypt(l, r, ks);
    StoreBe32(buf, l);
    StoreBe32(buf + 4, r);
  }
}
