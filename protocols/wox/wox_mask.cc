// Bit masks over the category dictionary: creation, single bits, the text
// form and the debug printout.
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"
#include "protocols/wox/wox_protocol.h"

namespace {

// Bytes of a |bits|-bit mask, computed in 64 bits so that INT_MAX bits do
// not overflow.
size_t MaskBytes(int bits) {
  return static_cast<size_t>((static_cast<int64_t>(bits) + 7) / 8);
}

// The byte holding bit |i|: the last byte holds bits 0 to 7.
size_t ByteOf(int bits, int i) {
  return MaskBytes(bits) - static_cast<size_t>(i / 8) - 1;
}

bool InRange(const unsigned char *mask, int bits, int i) {
  return mask != nullptr && i >= 0 && i < bits;
}

// The per-thread buffer of wox_mask_to_string: the mask length comes from
// the server's dictionary, so it grows to whatever a call needs.
struct TextBuffer {
  char *text = nullptr;
  size_t size = 0;
  ~TextBuffer() { free(text); }
};

char *Fit(size_t need) {
  thread_local TextBuffer buffer;
  if (buffer.size < need) {
    auto *grown = static_cast<char *>(realloc(buffer.text, need));
    if (grown == nullptr) {
      return nullptr;
    }
    buffer.text = grown;
    buffer.size = need;
  }
  return buffer.text;
}

}  // namespace

unsigned char *wox_mask_create(int bits) noexcept {
  if (bits <= 0) {
    return nullptr;
  }
  return static_cast<unsigned char *>(calloc(MaskBytes(bits), 1));
}

int wox_mask_set_bit(unsigned char *mask, int bits, int i) noexcept {
  if (!InRange(mask, bits, i)) {
    return -1;
  }
  mask[ByteOf(bits, i)] |= static_cast<unsigned char>(1u << (i % 8));
  return 0;
}

int wox_mask_get_bit(const unsigned char *mask, int bits, int i) noexcept {
  if (!InRange(mask, bits, i)) {
    return 0;
  }
  return (mask[ByteOf(bits, i)] >> (i % 8)) & 1;
}

char *wox_mask_to_string(const unsigned char *mask, int bits, char *buffer) noexcept {
  static const char kDigits[] = "0123456789abcdef";
  size_t bytes = (mask != nullptr && bits > 0) ? MaskBytes(bits) : 0;
  char *out = buffer != nullptr ? buffer : Fit(2 * bytes + 3);
  if (out == nullptr) {
    return nullptr;
  }
  out[0] = '0';
  out[1] = 'x';
  char *p = out + 2;
  for (size_t k = 0; k < bytes; ++k) {
    *p++ = kDigits[mask[k] >> 4];
    *p++ = kDigits[mask[k] & 0x0F];
  }
  *p = '\0';
  return out;
}

void wox_print_mask(const unsigned char *mask, int bits) noexcept {
  HERROR_DEBUG(0, "WOX mask :");
  if (mask == nullptr) {
    return;
  }
  for (int i = 0; i < bits; ++i) {
    HERROR_DEBUG(0, "Mask[%d] = %d", i, wox_mask_get_bit(mask, bits, i));
  }
}
