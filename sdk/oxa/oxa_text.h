// zaric::OxaText: the writer behind the log-record printers.
//
// The printers fill a caller's buffer piece by piece and report -2 as soon as
// a piece and the terminating NUL do not fit. The text then ends after the
// last piece that fitted, always NUL-terminated (when the buffer has room
// for the NUL at all), so a caller may still show what was written.
#ifndef ZARIC_SDK_OXA_OXA_TEXT_H
#define ZARIC_SDK_OXA_OXA_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/herror.h"

namespace zaric {

class OxaText {
 public:
  OxaText(char *text, size_t size);

  // put appends |piece| whole, or nothing: false (and every later call
  // false) when it does not fit with the NUL.
  bool put(std::string_view piece);
  // put_int appends |v| in decimal ("%d", "%" PRId64), put_hex appends |v|
  // in lower-case hexadecimal with at least |min_digits| digits ("%x",
  // "%02x"), each one piece under the same rule: the printers write their
  // numbers without the printf family, which costs more than the rest of a
  // record's text.
  bool put_int(int64_t v) {
    char digits[kIntRoom];
    return put(format_int(digits + kIntRoom, v));
  }
  bool put_hex(uint32_t v, int min_digits = 1) {
    char digits[kIntRoom];
    return put(format_hex(digits + kIntRoom, v, min_digits));
  }
  // printf appends one formatted piece under the same rule.
  bool printf(const char *format, ...) ZARIC_PRINTF(2, 3);
  // put_with lets |write| (a printer with the text result rules: count or
  // -2) write straight into the room that is left.
  template <typename Fn>
  bool put_with(Fn write) {
    if (failed_) {
      return false;
    }
    int n = write(text_ + len_, size_ - len_);
    return advance(n);
  }

  // The text of an integer as put_int and put_hex write it, in the
  // kIntRoom characters right before |end| (no NUL); for callers that make
  // one piece of several numbers. min_digits is at most kIntRoom.
  static constexpr int kIntRoom = 24;
  static std::string_view format_int(char *end, int64_t v);
  static std::string_view format_hex(char *end, uint32_t v, int min_digits);

  bool failed() const { return failed_; }
  size_t length() const { return len_; }
  // result is the text result: the length, or -2 once a piece did not fit.
  int result() const { return failed_ ? -2 : static_cast<int>(len_); }

 private:
  bool advance(int n);

  char *text_;
  size_t size_;
  size_t len_ = 0;
  bool failed_ = false;
};

}  // namespace zaric

#endif  // ZARIC_SDK_OXA_OXA_TEXT_H
