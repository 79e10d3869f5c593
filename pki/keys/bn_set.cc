#include "pki/keys/bn_set.h"

#include <cstdint>
#include <string_view>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/set/ktset.h"

namespace {

// The longest number a key set carries, in bytes.
constexpr int kMaxBytes = 1024;

// HexByte reads two hex digits (either case) from |in| into |*out|.
bool HexByte(zaric::Cursor *in, uint8_t *out) {
  uint8_t hi = 0;
  uint8_t lo = 0;
  if (!in->get_u8(&hi) || !in->get_u8(&lo)) {
    return false;
  }
  int h = zaric::hex_value(static_cast<char>(hi));
  int l = zaric::hex_value(static_cast<char>(lo));
  if (h < 0 || l < 0) {
    return false;
  }
  *out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

}  // namespace

int qvBN_to_set(KtSet *set, const char *name, const BIGNUM *number) noexcept {
  if (set == nullptr || name == nullptr || number == nullptr) {
    return -1;
  }
  int n = BN_num_bytes(number);
  if (n > kMaxBytes) {
    return -1;
  }
  uint8_t bytes[kMaxBytes];
  BN_bn2bin(number, bytes);
  // Zero has no bytes at all; it is written as one zero byte, because an
  // empty value reads back as missing and the number would be lost.
  if (n == 0) {
    bytes[0] = 0;
    n = 1;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[2 * kMaxBytes + 1];
  for (int i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * n] = '\0';
  KtSet *node = ktobj_new("");
  if (node == nullptr) {
    return -1;
  }
  ktobj_put(node, "value", text);
  ktobj_putobj(set, name, node);
  return 0;
}

BIGNUM *qvBN_from_set(KtSet *set, const char *name) noexcept {
  if (set == nullptr || name == nullptr) {
    return nullptr;
  }
  KtSet *child = ktobj_getobj(set, name, 0);
  if (child == nullptr) {
    return nullptr;
  }
  std::string_view text(ktobj_get(child, "value"));
  // An odd count of digits is no byte string this code ever wrote.
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kMaxBytes) {
    return nullptr;
  }
  uint8_t bytes[kMaxBytes];
  size_t n = 0;
  zaric::Cursor in(text.data(), text.size());
  while (!in.empty()) {
    if (!HexByte(&in, &bytes[n])) {
      return nullptr;
    }
    ++n;
  }
  return BN_bin2bn(bytes, static_cast<int>(n), nullptr);
}

void qvBN_Herror(const BIGNUM *number, const char *label) noexcept {
  if (!dodebugprt) {
    return;
  }
  if (label == nullptr) {
    label = "";
  }
  if (number == nullptr) {
    herror_func(0, 0, "%s: NULL", label);
    return;
  }
  int n = BN_num_bytes(number);
  if (BN_num_bits(number) <= 32) {
    auto word = static_cast<unsigned long>(BN_get_word(number));
    herror_func(0, 0, "%s: %lu (0x%x)", label, word, static_cast<unsigned int>(word));
    return;
  }
  if (n > kMaxBytes) {
    herror_func(0, 0, "%s: Number is too long to print", label);
    return;
  }
  uint8_t bytes[kMaxBytes];
  BN_bn2bin(number, bytes);
  herror_func(0, 0, "%s:", label);
  herror_hexdump(bytes, n);
}
