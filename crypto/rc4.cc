// RC4: key set-up and key stream on a 258-byte state (the permutation, then
// the indices i and j).
#include <cstring>

#include "crypto/cipher.h"

namespace {

constexpr size_t kPermLen = 256;
constexpr size_t kIndexI = 256;
constexpr size_t kIndexJ = 257;

}  // namespace

int qv_rc4_key_size() noexcept {
  return static_cast<int>(zaric::kRc4KeySize);
}

void qv_rc4_set_key(const uint8_t *key, size_t key_len, void *state) noexcept {
  auto *st = static_cast<uint8_t *>(state);
  for (size_t n = 0; n < kPermLen; ++n) {
    st[n] = static_cast<uint8_t>(n);
  }
  st[kIndexI] = 0;
  st[kIndexJ] = 0;
  // The schedule cycles the key with its length taken modulo 256: a key of
  // 257 to 511 bytes keys with its first (length - 256) bytes, and so on.
  // Stored keys and peers depend on that. Where the modulus is 0 the key is
  // read whole, up to 256 bytes, as standard RC4 does: a 256-byte key is the
  // common case, and dividing by zero is no answer. An empty key acts as key
  // bytes of zero.
  size_t used = key_len % kPermLen;
  if (used == 0) {
    used = key_len < kPermLen ? key_len : kPermLen;
  }
  uint8_t j = 0;
  size_t k = 0;
  for (size_t n = 0; n < kPermLen; ++n) {
    uint8_t s = st[n];
    j = static_cast<uint8_t>(j + s + (used != 0 ? key[k] : 0));
    st[n] = st[j];
    st[j] = s;
    if (++k == used) {
      k = 0;
    }
  }
}

void qv_rc4_crypt(uint8_t *buf, size_t len, void *state) noexcept {
  auto *st = static_cast<uint8_t *>(state);
  // Each step reads S[i + 1] for the next step before it writes its own
  // swap, so that the chain from one j to the next is a single addition and
  // not a load waiting behind two stores. The swap changes S[i + 1] only when
  // j == i + 1 (1 time in 256); that case is patched by a branch, kept a
  // branch (not a conditional move, which would lengthen the chain) by the
  // empty asm statement.
  unsigned i = (st[kIndexI] + 1u) & 255;
  unsigned j = st[kIndexJ];
  unsigned a = st[i];  // S[i] for the coming step
  auto step = [st, &i, &j, &a]() -> uint64_t {
    j = (j + a) & 255;
    unsigned b = st[j];
    unsigned next_i = (i + 1) & 255;
    unsigned next_a = st[next_i];
    st[i] = static_cast<uint8_t>(b);
    st[j] = static_cast<uint8_t>(a);
    if (__builtin_expect(next_i == j, 0)) {
      next_a = a;
      __asm__ __volatile__("");
    }
    uint64_t out = st[(a + b) & 255];
    i = next_i;
    a = next_a;
    return out;
  };
  // Eight bytes of key stream are gathered into one word and XORed at once.
  while (len >= 8) {
    uint64_t ks = step();
    ks |= step() << 8;
    ks |= step() << 16;
    ks |= step() << 24;
    ks |= step() << 32;
    ks |= step() << 40;
    ks |= step() << 48;
    ks |= step() << 56;
    uint64_t x;
    std::memcpy(&x, buf, 8);
    x ^= ks;  // little-endian: byte 0 of the word is the first key-stream byte
    std::memcpy(buf, &x, 8);
    buf += 8;
    len -= 8;
  }
  for (; len > 0; --len, ++buf) {
    *buf = static_cast<uint8_t>(*buf ^ step());
  }
  // i ran one ahead for the preload.
  st[kIndexI] = static_cast<uint8_t>(i - 1);
  st[kIndexJ] = static_cast<uint8_t>(j);
}
