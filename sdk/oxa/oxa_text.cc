/*
 * Appends text to a caller's buffer piece by piece. Each append checks the room left against the
 * piece plus its NUL. The first piece that does not fit sets a sticky failure, so every later
 * append returns false and the text keeps ending after the last whole piece. put copies bytes
 * directly, printf and advance take the count that vsnprintf or a put_with writer reports, and
 * format_int and format_hex build digits backwards from the end of a scratch array.
 */
#include "sdk/oxa/oxa_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zaric {

// A NULL buffer counts as size 0, and size 0 starts out failed, so nothing ever writes to it and
// result gives -2.
OxaText::OxaText(char *text, size_t size) : text_(text), size_(size) {
  if (text_ == nullptr) {
    size_ = 0;
  }
  if (size_ > 0) {
    text_[0] = '\0';
  } else {
    failed_ = true;
  }
}

bool OxaText::put(std::string_view piece) {
  if (failed_) {
    return false;
  }
  // The ">=" keeps one byte for the NUL: with size 8 and length 5, a 2-byte piece fits and a
  // 3-byte piece fails; since length stays below size, the subtraction never wraps.
  if (piece.size() >= size_ - len_) {
    failed_ = true;
    return false;
  }
  memcpy(text_ + len_, piece.data(), piece.size());
  len_ += piece.size();
  text_[len_] = '\0';
  return true;
}

bool OxaText::printf(const char *format, ...) {
  if (failed_) {
    return false;
  }
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text_ + len_, size_ - len_, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
    // vsnprintf wrote a cut piece: take it back.
    text_[len_] = '\0';
    failed_ = true;
    return false;
  }
  len_ += static_cast<size_t>(n);
  return true;
}

// Digits go right to left from |end|: -305 writes 5, 0, 3, then '-', giving "-305"; at most 20
// characters, within kIntRoom.
std::string_view OxaText::format_int(char *end, int64_t v) {
  char *p = end;
  // The magnitude in unsigned arithmetic: the most negative value has none
  // in signed.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    *--p = '-';
  }
  return {p, static_cast<size_t>(end - p)};
}

// For 0xA with min_digits 2, "a" is written and then padded to "0a"; padding never passes kIntRoom
// characters.
std::string_view OxaText::format_hex(char *end, uint32_t v, int min_digits) {
  static const char kDigits[] = "0123456789abcdef";
  char *p = end;
  do {
    *--p = kDigits[v & 0x0F];
    v >>= 4;
  } while (v != 0);
  while (end - p < min_digits && end - p < kIntRoom) {
    *--p = '0';
  }
  return {p, static_cast<size_t>(end - p)};
}

// |n| is the put_with writer's result: -2, or a count leaving no room for the NUL, marks failure
// and re-terminates at the old length, cutting whatever the writer left past it.
bool OxaText::advance(int n) {
  if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
    text_[len_] = '\0';
    failed_ = true;
    return false;
  }
  len_ += static_cast<size_t>(n);
  text_[len_] = '\0';
  return true;
}

}  // namespace zaric
