// The demo binary, run for real: its stderr shows each kind of output line.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

using zaric_test::Lines;

// SkipNumber consumes one or more digits.
bool SkipNumber(std::string_view *s) {
  size_t n = 0;
  while (n < s->size() && isdigit(static_cast<unsigned char>((*s)[n]))) {
    ++n;
  }
  // Nothing is removed when the first character is not a digit, so a false result leaves |s| as it
  // was.
  s->remove_prefix(n);
  return n > 0;
}

// Consume removes |what| only when |s| starts with it; substr stops at the end of a shorter |s|,
// so a short line fails the compare instead of throwing.
bool Consume(std::string_view *s, std::string_view what) {
  if (s->substr(0, what.size()) != what) {
    return false;
  }
  s->remove_prefix(what.size());
  return true;
}

// StripDebugPrefix checks the default debug prefix,
// "[ pid tid]@host[day Mon hh:mm:ss] ", and returns the text after it.
bool StripDebugPrefix(std::string_view line, std::string *text) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view s = line;
  if (!Consume(&s, "[ ") || !SkipNumber(&s) || !Consume(&s, " ") || !SkipNumber(&s) ||
      !Consume(&s, "]@")) {
    return false;
  }
  // The host is whatever lies between "]@" and the first '[', and it must not be empty.
  size_t host_end = s.find('[');
  if (host_end == 0 || host_end == std::string_view::npos) {
    return false;
  }
  s.remove_prefix(host_end + 1);
  if (!SkipNumber(&s) || !Consume(&s, " ")) {
    return false;
  }
  bool month = false;
  // Once a month has matched, the || stops further Consume calls, so at most one month name is
  // removed.
  for (const char *m : kMonths) {
    month = month || Consume(&s, m);
  }
  if (!month || !Consume(&s, " ")) {
    return false;
  }
  // A one-digit hour is padded with a space, which gives two spaces after the month; a two-digit
  // hour has only one.
  Consume(&s, " ");  // the hour is "%2d"
  if (!SkipNumber(&s) || !Consume(&s, ":") || !SkipNumber(&s) || !Consume(&s, ":") ||
      !SkipNumber(&s) || !Consume(&s, "] ")) {
    return false;
  }
  *text = std::string(s);
  return true;
}

TEST(Demo, PrintsEveryKindOfLine) {
  zaric_test::RunResult r = zaric_test::Run({DEMO_BINARY});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  int debug = 0, topic = 0, filtered = 0, errors = 0;
  std::vector<std::string> hex;
  // Lines that are neither the error line nor prefixed are skipped, and a prefixed line whose text
  // matches no case counts toward nothing.
  for (const std::string &line : Lines(r.err)) {
    std::string text;
    if (line == " demo: connect to 127.0.0.1 port 1 failed: Connection refused") {
      ++errors;  // an error line: the separating blank, no prefix items
    } else if (!StripDebugPrefix(line, &text)) {
      continue;
    } else if (text == "demo: platform layer up, debug output on") {
      ++debug;
    } else if (text == "demo: topic DEMO set to level 4, sub-level 0") {
      ++topic;
    } else if (text.find("filtered out") != std::string::npos) {
      ++filtered;
    } else if (text.find_first_not_of("0123456789abcdef ") == std::string::npos) {
      hex.push_back(text);
    }
  }
  EXPECT_EQ(debug, 1) << r.err;
  EXPECT_EQ(topic, 1) << r.err;
  EXPECT_EQ(filtered, 0) << "a topic line printed before its topic was set:\n" << r.err;
  EXPECT_EQ(errors, 1) << r.err;
  ASSERT_EQ(hex.size(), 2u) << r.err;
  // Each byte prints as two digits and a space, so 20 bytes give 60 characters.
  EXPECT_EQ(hex[0].size(), 20u * 3);
  // The dumped bytes step by 7: 0, 7, 14.
  EXPECT_EQ(hex[0].substr(0, 9), "00 07 0e ");
  // Byte 20 is 140, which prints as 8c.
  EXPECT_EQ(hex[1], "8c ") << "21 bytes: 20 on the first line, the last (20 * 7) alone";
}

}  // namespace
