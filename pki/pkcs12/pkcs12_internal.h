// What the PKCS#12 files of pki/ share with each other and nothing else.
#ifndef ZARIC_PKI_PKCS12_PKCS12_INTERNAL_H
#define ZARIC_PKI_PKCS12_PKCS12_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/base/kt_util.h"

namespace zaric {

// WipedBytes: a malloc block that may hold key material (the password's BMP
// form, a derived key, a decrypted safe or key); wiped before it is freed.
class WipedBytes {
 public:
  WipedBytes() noexcept = default;
  // WipedBytes(len) allocates |len| bytes (one for 0); get() is NULL when
  // that fails.
  explicit WipedBytes(size_t len) noexcept
      : data_(static_cast<uint8_t *>(std::malloc(len != 0 ? len : 1))), len_(len) {}
  // WipedBytes(data, len) takes over a malloc block of |len| bytes.
  WipedBytes(uint8_t *data, size_t len) noexcept : data_(data), len_(len) {}
  WipedBytes(const WipedBytes &) = delete;
  WipedBytes &operator=(const WipedBytes &) = delete;
  ~WipedBytes() { reset(nullptr, 0); }

  uint8_t *get() const noexcept { return data_; }
  int len() const noexcept { return static_cast<int>(len_); }
  // reset wipes and frees the block held, then takes over |data|.
  void reset(uint8_t *data, size_t len) noexcept {
    if (data_ != nullptr) {
      kt_bzero(data_, len_);
      std::free(data_);
    }
    data_ = data;
    len_ = len;
  }
  // release hands the octets over unwiped; the caller frees them.
  uint8_t *release() noexcept {
    uint8_t *p = data_;
    data_ = nullptr;
    len_ = 0;
    return p;
  }

 private:
  uint8_t *data_ = nullptr;
  size_t len_ = 0;
};

// The debug topic of PKCS#12 progress, and the sub-level of its lines.
inline constexpr const char kPkcs12Topic[] = "QVPKCS12";
inline constexpr int kPkcs12TopicLevel = 2;

}  // namespace zaric

// ZARIC_PKCS12_TOPIC writes a progress line under "QVPKCS12". The arguments
// are evaluated only when some topic is set to level 4 or more, so a quiet
// import pays one comparison per line.
#define ZARIC_PKCS12_TOPIC(...)                                                    \
  do {                                                                             \
    if (herror_topic_max_level.level >= 4) {                                       \
      herror_topic(zaric::kPkcs12Topic, zaric::kPkcs12TopicLevel, 0, __VA_ARGS__); \
    }                                                                              \
  } while (0)

#endif  // ZARIC_PKI_PKCS12_PKCS12_INTERNAL_H
