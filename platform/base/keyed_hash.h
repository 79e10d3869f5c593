// A keyed hash for tables whose keys come from outside: SipHash-2-4 under a
// per-process random key, so that a peer who does not know the key cannot
// choose keys that fall into one bucket.
#ifndef ZARIC_PLATFORM_BASE_KEYED_HASH_H
#define ZARIC_PLATFORM_BASE_KEYED_HASH_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace zaric {

// The 128-bit key of a SipHasher, as the two little-endian halves of its
// 16 key bytes.
struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

// kernel_random fills |len| bytes at |out| from the kernel's generator
// (getrandom(2)), retried over interruptions and short reads. False when the
// call is not available or fails; |out| is then partly filled.
bool kernel_random(uint8_t *out, size_t len) noexcept;

// process_hash_key returns this process's key: 16 bytes drawn at the first
// call from getrandom(2), else from /dev/urandom, else (neither available)
// from the clocks, the process id and the addresses the loader chose, which
// a remote peer cannot read either. The key lives as long as the process;
// thread-safe. A forked child keeps its parent's key.
const HashKey &process_hash_key() noexcept;

// SipHasher computes SipHash-2-4 of the bytes added to it, in pieces: adding
// "ab" then "c" gives the hash of "abc". Numbers are added as their
// little-endian bytes. A hasher holds no resources and may be copied.
class SipHasher {
 public:
  explicit SipHasher(const HashKey &key) noexcept;

  void add(std::span<const uint8_t> bytes) noexcept;
  void add_u8(uint8_t v) noexcept;
  void add_u32(uint32_t v) noexcept;
  void add_u64(uint64_t v) noexcept;
  // finish returns the hash of everything added so far; the hasher is left
  // as it was.
  uint64_t finish() const noexcept;

 private:
  void round() noexcept;
  void compress(uint64_t m) noexcept;

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // the bytes of an incomplete word, lowest first
  uint64_t length_ = 0;
};

}  // namespace zaric

#endif  // ZARIC_PLATFORM_BASE_KEYED_HASH_H
