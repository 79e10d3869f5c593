// zaric::Cursor: the bounded reader of outside bytes.
//
// Every reader of bytes that come from outside the process (datagram headers,
// format letters, log-record varints, the set forms, network database files)
// goes through a Cursor. Its single primitive, get_bytes, checks the length
// against what remains and advances only on success; everything else is built
// on it, so the bounds check is written once. A length-prefixed body becomes
// a sub-cursor, and callers check that nothing is left over:
//
//   if (!in.get_u16_prefixed(&body) || !read_item(&body, &item) || !body.empty()) {
//     return -1;
//   }
//
// A Cursor never owns the bytes it reads.
#ifndef ZARIC_PLATFORM_BASE_CURSOR_H
#define ZARIC_PLATFORM_BASE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zaric {

class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Cursor(const void *data, size_t len) : bytes_(static_cast<const uint8_t *>(data), len) {}

  size_t remaining() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t *data() const { return bytes_.data(); }
  std::span<const uint8_t> rest() const { return bytes_; }

  // get_bytes takes the next |n| bytes into |*out|. False, and nothing
  // consumed, when fewer than |n| remain.
  bool get_bytes(size_t n, std::span<const uint8_t> *out) {
    if (n > bytes_.size()) {
      return false;
    }
    *out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }

  bool skip(size_t n) {
    std::span<const uint8_t> unused;
    return get_bytes(n, &unused);
  }

  // copy_bytes copies the next |n| bytes to |out|.
  bool copy_bytes(void *out, size_t n);

  // get_sub takes the next |n| bytes as a cursor of their own.
  bool get_sub(size_t n, Cursor *out) {
    std::span<const uint8_t> body;
    if (!get_bytes(n, &body)) {
      return false;
    }
    *out = Cursor(body);
    return true;
  }

  // Unsigned integers, big-endian (network order) unless named _le.
  bool get_u8(uint8_t *out);
  bool get_u16(uint16_t *out);
  bool get_u24(uint32_t *out);
  bool get_u32(uint32_t *out);
  bool get_u64(uint64_t *out);
  bool get_u16le(uint16_t *out);
  bool get_u32le(uint32_t *out);

  // peek_u8 reads the next byte without consuming it.
  bool peek_u8(uint8_t *out) const {
    if (bytes_.empty()) {
      return false;
    }
    *out = bytes_[0];
    return true;
  }

  // Length-prefixed bodies: a big-endian length of 1, 2 or 4 bytes, then that
  // many bytes, returned as a sub-cursor. Nothing is consumed on failure.
  bool get_u8_prefixed(Cursor *out);
  bool get_u16_prefixed(Cursor *out);
  bool get_u32_prefixed(Cursor *out);

  // get_until takes the bytes before the first |delim| (which is consumed
  // too). False when |delim| does not occur.
  bool get_until(uint8_t delim, std::span<const uint8_t> *out);

  // get_line takes one line of text without its "\n" (and a "\r" before
  // it); the last line may lack its "\n". False when nothing remains.
  bool get_line(std::string_view *out);

 private:
  // get_uint reads an unsigned big-endian integer of |n| bytes (n <= 8).
  bool get_uint(size_t n, uint64_t *out);
  bool get_prefixed(size_t n, Cursor *out);

  std::span<const uint8_t> bytes_;
};

}  // namespace zaric

#endif  // ZARIC_PLATFORM_BASE_CURSOR_H
