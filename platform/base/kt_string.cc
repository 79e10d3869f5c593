#include "platform/base/kt_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int kt_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  if (buffer == nullptr || format == nullptr || size == 0) {
    return -1;
  }
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // glibc has cut and terminated the text; callers want -1 for that.
    return -1;
  }
  return n;
}

int QvSnprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = kt_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// Last byte first: the set library keeps byte values in this form in stored
// trees, and string_to_bytes reads them back in the same order.
void bytes_to_string(const unsigned char *bytes, char *text, int length) {
  static const char kDigits[] = "0123456789abcdef";
  if (bytes == nullptr || text == nullptr) {
    return;
  }
  int pos = 0;
  for (int i = length - 1; i >= 0; --i) {
    text[pos++] = kDigits[bytes[i] >> 4];
    text[pos++] = kDigits[bytes[i] & 0x0f];
  }
  text[pos] = '\0';
}

void string_to_bytes(const char *text, unsigned char *bytes, int length) {
  if (text == nullptr || bytes == nullptr) {
    return;
  }
  // A text shorter than 2 * length stops at its terminator: the bytes that
  // have no digits become 0 rather than coming from past the end.
  bool ended = false;
  for (int k = 0; k < length; ++k) {
    unsigned char byte = 0;
    if (!ended) {
      char first = text[2 * k];
      char second = first == '\0' ? '\0' : text[2 * k + 1];
      int high = zaric::hex_value(first);
      int low = zaric::hex_value(second);
      if (high < 0) {
        HERROR_DEBUG(0, "string_to_bytes: failed to convert string to bin. str=%c%c ", first,
                     second);
      } else if (low < 0) {
        byte = static_cast<unsigned char>(high);
      } else {
        byte = static_cast<unsigned char>(high << 4 | low);
      }
      ended = first == '\0' || second == '\0';
    }
    bytes[length - 1 - k] = byte;
  }
}

char *kt_strtok(char *text, const char *delimiters) {
  thread_local char *position = nullptr;
  return strtok_r(text, delimiters, &position);
}

char *zaric::copy_text(const char *text) noexcept {
  if (text == nullptr) {
    return nullptr;
  }
  size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(malloc(n));
  if (copy != nullptr) {
    memcpy(copy, text, n);
  }
  return copy;
}

int zaric::hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
