/*
 * Implements Cursor's readers on top of get_bytes, which checks a length against what remains and
 * advances only on success. Big-endian integers go through get_uint; little-endian ones are
 * assembled byte by byte. Prefixed bodies read their length on a copy and commit it only when the
 * body fits, so nothing is consumed on failure. get_until and get_line find a delimiter with
 * memchr and then consume through get_bytes.
 */
#include "platform/base/cursor.h"

#include <cstring>

namespace zaric {

bool Cursor::copy_bytes(void *out, size_t n) {
  std::span<const uint8_t> bytes;
  if (!get_bytes(n, &bytes)) {
    return false;
  }
  // An empty span's data() may be null, and memcpy needs valid pointers even for zero bytes.
  if (n != 0) {
    memcpy(out, bytes.data(), n);
  }
  return true;
}

bool Cursor::get_uint(size_t n, uint64_t *out) {
  std::span<const uint8_t> bytes;
  if (!get_bytes(n, &bytes)) {
    return false;
  }
  uint64_t v = 0;
  for (uint8_t b : bytes) {
    // Each byte shifts the earlier ones up 8 bits: bytes 01 02 give 0x0102.
    v = (v << 8) | b;
  }
  *out = v;
  return true;
}

bool Cursor::get_u8(uint8_t *out) {
  uint64_t v;
  if (!get_uint(1, &v)) {
    return false;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

bool Cursor::get_u16(uint16_t *out) {
  uint64_t v;
  if (!get_uint(2, &v)) {
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool Cursor::get_u24(uint32_t *out) {
  uint64_t v;
  if (!get_uint(3, &v)) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool Cursor::get_u32(uint32_t *out) {
  uint64_t v;
  if (!get_uint(4, &v)) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool Cursor::get_u64(uint64_t *out) {
  return get_uint(8, out);
}

bool Cursor::get_u16le(uint16_t *out) {
  std::span<const uint8_t> b;
  if (!get_bytes(2, &b)) {
    return false;
  }
  *out = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool Cursor::get_u32le(uint32_t *out) {
  std::span<const uint8_t> b;
  if (!get_bytes(4, &b)) {
    return false;
  }
  *out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool Cursor::get_prefixed(size_t n, Cursor *out) {
  // With a 2-byte prefix 00 05 and only 3 bytes after it, the copy fails and *this stays
  // untouched.
  Cursor copy = *this;
  uint64_t len;
  if (!copy.get_uint(n, &len) || len > copy.remaining()) {
    return false;
  }
  if (!copy.get_sub(static_cast<size_t>(len), out)) {
    return false;
  }
  *this = copy;
  return true;
}

bool Cursor::get_u8_prefixed(Cursor *out) {
  return get_prefixed(1, out);
}
bool Cursor::get_u16_prefixed(Cursor *out) {
  return get_prefixed(2, out);
}
bool Cursor::get_u32_prefixed(Cursor *out) {
  return get_prefixed(4, out);
}

bool Cursor::get_until(uint8_t delim, std::span<const uint8_t> *out) {
  const void *hit = bytes_.empty() ? nullptr : memchr(bytes_.data(), delim, bytes_.size());
  if (hit == nullptr) {
    return false;
  }
  size_t n = static_cast<size_t>(static_cast<const uint8_t *>(hit) - bytes_.data());
  if (!get_bytes(n, out)) {
    return false;
  }
  // get_bytes left the delimiter at the front; this consumes it.
  return skip(1);
}

bool Cursor::get_line(std::string_view *out) {
  if (bytes_.empty()) {
    return false;
  }
  std::span<const uint8_t> line;
  if (!get_until('\n', &line)) {
    // With no newline, the whole rest is the last line.
    get_bytes(bytes_.size(), &line);
  }
  if (!line.empty() && line.back() == '\r') {
    line = line.first(line.size() - 1);
  }
  *out = std::string_view(reinterpret_cast<const char *>(line.data()), line.size());
  return true;
}

}  // namespace zaric
