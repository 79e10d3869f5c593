#include "platform/base/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kKeyBytes = 16;

// FillFromDevice reads |out| from /dev/urandom, for kernels or sandboxes
// without getrandom(2).
bool FillFromDevice(uint8_t *out, size_t len) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  while (len > 0) {
    ssize_t n = read(fd, out, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      close(fd);
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

uint64_t Nanoseconds(clockid_t clock) {
  timespec ts = {};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// KeyFromProcess is the last resort: what differs between processes and
// runs (the clocks, the process id, the stack and library addresses that
// address-space randomisation chose), stirred by SipHash under a fixed key.
// Weaker than the kernel's generator, but nothing a remote peer can read.
zaric::HashKey KeyFromProcess() {
  int on_stack = 0;
  const uint64_t facts[] = {
      Nanoseconds(CLOCK_REALTIME),
      Nanoseconds(CLOCK_MONOTONIC),
      static_cast<uint64_t>(getpid()),
      reinterpret_cast<uintptr_t>(&on_stack),
      reinterpret_cast<uintptr_t>(&KeyFromProcess),
      reinterpret_cast<uintptr_t>(&errno),
  };
  zaric::SipHasher h(zaric::HashKey{0, 0});
  for (uint64_t fact : facts) {
    h.add_u64(fact);
  }
  zaric::HashKey key = {};
  key.k0 = h.finish();
  h.add_u8(1);
  key.k1 = h.finish();
  return key;
}

uint64_t LoadLe64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

bool zaric::kernel_random(uint8_t *out, size_t len) noexcept {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace zaric {

const HashKey &process_hash_key() noexcept {
  static std::once_flag once;
  static HashKey key;
  std::call_once(once, [] {
    uint8_t bytes[kKeyBytes];
    if (zaric::kernel_random(bytes, sizeof bytes) || FillFromDevice(bytes, sizeof bytes)) {
      key = HashKey{LoadLe64(bytes), LoadLe64(bytes + 8)};
    } else {
      key = KeyFromProcess();
    }
  });
  return key;
}

SipHasher::SipHasher(const HashKey &key) noexcept
    : v0_(key.k0 ^ 0x736f6d6570736575u),
      v1_(key.k1 ^ 0x646f72616e646f6du),
      v2_(key.k0 ^ 0x6c7967656e657261u),
      v3_(key.k1 ^ 0x7465646279746573u) {}

void SipHasher::round() noexcept {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
}

void SipHasher::compress(uint64_t m) noexcept {
  v3_ ^= m;
  round();
  round();
  v0_ ^= m;
}

void SipHasher::add_u8(uint8_t v) noexcept {
  tail_ |= static_cast<uint64_t>(v) << (8 * (length_ % 8));
  ++length_;
  if (length_ % 8 == 0) {
    compress(tail_);
    tail_ = 0;
  }
}

void SipHasher::add(std::span<const uint8_t> bytes) noexcept {
  size_t i = 0;
  // Byte by byte up to a word boundary, then whole words, then the rest.
  for (; i < bytes.size() && length_ % 8 != 0; ++i) {
    add_u8(bytes[i]);
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    compress(LoadLe64(bytes.data() + i));
    length_ += 8;
  }
  for (; i < bytes.size(); ++i) {
    add_u8(bytes[i]);
  }
}

// The word adders take the whole word at once when it fits the pending
// tail, which is the common case on the lookup path; a word that straddles
// a block boundary goes byte by byte. Either way the bytes are the
// little-endian form of the value.
void SipHasher::add_u32(uint32_t v) noexcept {
  size_t used = length_ % 8;
  if (used > 4) {
    for (int i = 0; i < 4; ++i) {
      add_u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    return;
  }
  tail_ |= static_cast<uint64_t>(v) << (8 * used);
  length_ += 4;
  if (length_ % 8 == 0) {
    compress(tail_);
    tail_ = 0;
  }
}

void SipHasher::add_u64(uint64_t v) noexcept {
  if (length_ % 8 != 0) {
    for (int i = 0; i < 8; ++i) {
      add_u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    return;
  }
  compress(v);
  length_ += 8;
}

uint64_t SipHasher::finish() const noexcept {
  SipHasher h = *this;
  h.compress(h.tail_ | (h.length_ << 56));
  h.v2_ ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    h.round();
  }
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

}  // namespace zaric
