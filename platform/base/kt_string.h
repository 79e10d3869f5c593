// Bounded formatting, hex conversion of byte strings and the tokenizer.
#ifndef ZARIC_PLATFORM_BASE_KT_STRING_H
#define ZARIC_PLATFORM_BASE_KT_STRING_H

#include <cstdarg>
#include <cstddef>

#include "platform/base/herror.h"

// QvSnprintf formats into |buffer| of |size| bytes, always terminated when
// |size| is not 0. Returns the length written, or -1 when the text did not
// fit; the buffer then holds the text cut to size - 1 characters.
int QvSnprintf(char *buffer, size_t size, const char *format, ...) ZARIC_PRINTF(3, 4);

// kt_vsnprintf is QvSnprintf with an argument list. Callers test its result
// for -1 on truncation, not for the length the whole text would have needed.
int kt_vsnprintf(char *buffer, size_t size, const char *format, va_list args) ZARIC_PRINTF(3, 0);

// bytes_to_string writes |length| bytes as lowercase hex, "%02x" per byte,
// last byte first, and a terminating NUL: |text| must hold 2 * length + 1
// characters.
void bytes_to_string(const unsigned char *bytes, char *text, int length);

// string_to_bytes is the reverse of bytes_to_string: hex pair k of |text|
// (either case) becomes byte length - 1 - k, for k below |length|; the text
// must hold 2 * length characters. A pair whose second character is not a
// hex digit is read as the single digit before it. A pair whose first
// character is not a hex digit gives the byte 0 and a debug line.
void string_to_bytes(const char *text, unsigned char *bytes, int length);

// kt_strtok splits |text| at any of |delimiters| as strtok does. The position
// between calls is kept per thread, so threads tokenizing at the same time do
// not disturb each other.
char *kt_strtok(char *text, const char *delimiters);

namespace zaric {

// hex_value returns the value of the hexadecimal digit |c| (either case), or
// -1 when |c| is not one.
int hex_value(char c) noexcept;

// copy_text returns a copy of |text| in a block that free() gives back; NULL
// for a NULL |text| or when memory runs out.
char *copy_text(const char *text) noexcept;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_BASE_KT_STRING_H
