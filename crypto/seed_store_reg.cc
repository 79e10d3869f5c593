// Registry mode of the seed store: three values under "SOFTWARE\Quorvex\PRNG"
// of the registry store.
//
//   "entropy"       binary, the stored seed (a value over 1024 bytes reads as
//                   missing)
//   "entropy_time"  binary, 4 bytes: the time of the last stored collection,
//                   seconds since 1970, least significant byte first, unsigned
//   "initialized"   DWORD, non-zero once a poll has stored its material
//
// The values are secrets or describe them: they are written with mode 0600,
// atomically, and flushed.
#include <cstdint>

#include "crypto/ktrand.h"
#include "platform/files/registry.h"

namespace {

constexpr char kPrngKey[] = "SOFTWARE\\Quorvex\\PRNG";
constexpr char kEntropy[] = "entropy";
constexpr char kEntropyTime[] = "entropy_time";
constexpr char kInitialized[] = "initialized";
constexpr mode_t kSecretMode = 0600;

// The key, opened on every access and created when missing.
class PrngKey {
 public:
  PrngKey() { ok_ = kt_reg_open_key(kPrngKey, 1, &key_) == KT_REG_OK; }
  ~PrngKey() { kt_reg_close(key_); }
  PrngKey(const PrngKey &) = delete;
  PrngKey &operator=(const PrngKey &) = delete;
  bool ok() const { return ok_; }
  KtRegKey *get() const { return key_; }

 private:
  KtRegKey *key_ = nullptr;
  bool ok_ = false;
};

bool WriteValue(const char *name, int type, const void *data, size_t size) {
  PrngKey key;
  return key.ok() &&
         kt_reg_set_value(key.get(), name, type, data, size, kSecretMode) == KT_REG_OK &&
         kt_reg_flush(key.get()) == KT_REG_OK;
}

}  // namespace

int ktrand_reg_read_seed(unsigned char *out, int size) noexcept {
  if (out == nullptr || size < 0) {
    return -1;
  }
  PrngKey key;
  if (!key.ok()) {
    return -1;
  }
  int type = KT_REG_NONE;
  size_t len = static_cast<size_t>(size);
  int rc = kt_reg_query_value(key.get(), kEntropy, &type, out, &len);
  if (rc == KT_REG_NOT_FOUND || rc == KT_REG_MORE_DATA) {
    return -2;
  }
  if (rc != KT_REG_OK) {
    return -1;
  }
  if (type != KT_REG_BINARY) {
    return -2;
  }
  return static_cast<int>(len);
}

int ktrand_reg_write_seed(const unsigned char *material, int count) noexcept {
  if (material == nullptr || count < 0) {
    return -1;
  }
  return WriteValue(kEntropy, KT_REG_BINARY, material, static_cast<size_t>(count)) ? count : -1;
}

time_t ktrand_reg_get_entropy_time() noexcept {
  PrngKey key;
  if (!key.ok()) {
    return 0;
  }
  uint8_t bytes[4];
  int type = KT_REG_NONE;
  size_t len = sizeof(bytes);
  if (kt_reg_query_value(key.get(), kEntropyTime, &type, bytes, &len) != KT_REG_OK ||
      type != KT_REG_BINARY || len != sizeof(bytes)) {
    return 0;
  }
  // Read unsigned: the four bytes then carry times up to 2106, not 2038.
  uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  time_t stored = static_cast<time_t>(value);
  // A time in the future reads as none, or it would put off the hourly
  // collection until the clock caught up.
  return stored > zaric::ktrand_now() ? 0 : stored;
}

int ktrand_reg_set_entropy_time() noexcept {
  uint32_t now = static_cast<uint32_t>(zaric::ktrand_now());
  uint8_t bytes[4] = {static_cast<uint8_t>(now), static_cast<uint8_t>(now >> 8),
                      static_cast<uint8_t>(now >> 16), static_cast<uint8_t>(now >> 24)};
  return WriteValue(kEntropyTime, KT_REG_BINARY, bytes, sizeof(bytes)) ? 1 : 0;
}

int ktrand_reg_is_initialized() noexcept {
  PrngKey key;
  if (!key.ok()) {
    return 0;
  }
  uint32_t value = 0;
  int type = KT_REG_NONE;
  size_t len = sizeof(value);
  if (kt_reg_query_value(key.get(), kInitialized, &type, &value, &len) != KT_REG_OK ||
      type != KT_REG_DWORD || len != sizeof(value)) {
    return 0;
  }
  return value != 0 ? 1 : 0;
}

int ktrand_reg_set_initialized() noexcept {
  uint32_t one = 1;
  return WriteValue(kInitialized, KT_REG_DWORD, &one, sizeof(one)) ? 1 : 0;
}
