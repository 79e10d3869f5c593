/*
 * Holds the strict integer reader and the option loop the test servers share. The loop checks each
 * word's shape, keeps the address and the port itself, and passes every other allowed letter with
 * its value to the caller's callback, stopping at the first problem with a line for the user.
 */
#include "tools/test_server_main/command_line.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace test_server {

bool ParseInt(const char *text, long low, long high, int *out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  // strtol only sets errno on overflow, so a value left over from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // A non-null end rejects trailing text such as "12x"; "70000" against a high of 65535 fails the
  // range check.
  if (errno != 0 || *end != '\0' || v < low || v > high) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool ParseServerOptions(int argc, char **argv, std::string_view letters, std::string *address,
                        int *port, const std::function<bool(char letter, const char *value)> &take,
                        std::string *error) {
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    // Only exact two-character words are allowed: "-x" outside |letters|, "-pp" or a bare value is
    // refused.
    if (opt.size() != 2 || opt[0] != '-' || letters.find(opt[1]) == opt.npos) {
      *error = "unknown option " + std::string(opt);
      return false;
    }
    if (i + 1 >= argc) {
      *error = "option " + std::string(opt) + " needs a value";
      return false;
    }
    const char *value = argv[++i];
    bool ok = true;
    switch (opt[1]) {
      case 'a': {
        in_addr addr;
        ok = inet_pton(AF_INET, value, &addr) == 1;
        *address = value;
        break;
      }
      case 'p':
        // have_port is set only by a value that parses, so a bad -p fails here and never counts as
        // given.
        ok = have_port = ParseInt(value, 1, 65535, port);
        break;
      default:
        ok = take(opt[1], value);
        break;
    }
    if (!ok) {
      *error = "bad value for " + std::string(opt) + ": " + value;
      return false;
    }
  }
  if (!have_port) {
    *error = "the port (-p PORT) is required";
    return false;
  }
  return true;
}

}  // namespace test_server
