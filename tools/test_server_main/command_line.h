// The command line pieces the test tools share: a strict integer reader and
// the loop every test server's command line goes through. It needs no SDK,
// so that the tools built on the older SDK revision use it too.
#ifndef ZARIC_TOOLS_TEST_SERVER_MAIN_COMMAND_LINE_H
#define ZARIC_TOOLS_TEST_SERVER_MAIN_COMMAND_LINE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace test_server {

// ParseInt reads |text| into |*out| when it is all a decimal number (a sign
// and leading blanks allowed, as strtol takes them) within [low, high];
// false, leaving |*out| alone, for an empty text, trailing characters, an
// overflow or a number out of range.
bool ParseInt(const char *text, long low, long high, int *out);

// One of a server's modes and its name on the command line ("-m NAME").
template <typename Mode>
struct NamedMode {
  std::string_view name;
  Mode mode;
};

// ParseMode sets |*out| to the mode |modes| names |text|; false, leaving
// |*out| alone, when none has that name.
template <typename Mode, size_t N>
bool ParseMode(const NamedMode<Mode> (&modes)[N], std::string_view text, Mode *out) {
  for (const auto &m : modes) {
    if (m.name == text) {
      *out = m.mode;
      return true;
    }
  }
  return false;
}

// ParseServerOptions reads a test server's command line: options of one
// letter out of |letters|, each followed by its value. It keeps "-a ADDRESS"
// (dotted IPv4) in |*address| and "-p PORT" (1 to 65535) in |*port| itself
// and hands every other option's letter and value to |take|, which says
// whether the value is good. False, with a line for the user in |*error|,
// for an unknown option, a missing or bad value, or no port.
bool ParseServerOptions(int argc, char **argv, std::string_view letters, std::string *address,
                        int *port, const std::function<bool(char letter, const char *value)> &take,
                        std::string *error);

}  // namespace test_server

#endif  // ZARIC_TOOLS_TEST_SERVER_MAIN_COMMAND_LINE_H
