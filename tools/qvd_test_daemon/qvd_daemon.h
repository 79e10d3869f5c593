// qvd_test_daemon: a test management daemon for PelcAdmin's end-to-end
// tests. It serves the management add-on protocol (the server side of
// protocols/qvd_client/qvd_client.h) on the older SDK revision, over the
// secure channel, records on standard output what each peer sent, and
// answers with the statuses and tokens its command line asks for.
//
// Command line (every option at most once unless said; a value is the next
// word; anything else, a missing value or a number that does not parse is a
// usage error):
//   qvd_test_daemon -a ADDRESS -c P12 -n VIX_NAME -P POLICY [-p PORT]
//                   [-H HELLO_STATUS] [-s STATUS] [-t TOKEN=VALUE]...
//                   [-m MESSAGE] [-D MS|go] [-d]
//   -a  dotted IPv4 address to listen on
//   -p  authenticated port, 18191 by default
//   -c  PKCS#12 identity file; -n its VIX name (the file opens with the
//       internal-CA password of that name)
//   -P  secure-channel policy file
//   -H  status of the hello reply (0 by default)
//   -s  status of the command reply (0 by default)
//   -t  a reply token, repeatable; the tokens go out in the order given
//   -m  a "qvmi_error_message" token, sent after every -t token
//   -D  the command reply goes out MS milliseconds after the command came
//       ("go": when the daemon gets SIGUSR1, so that a test, not a timer,
//       decides how long the client waits)
//   -d  the SDK's debug lines on standard error
//
// Standard output, one line per event, flushed at once (a test reads it
// through a file while the daemon runs):
//   qvd_test_daemon: listening on ADDRESS:PORT
//   qvd_test_daemon: words W1 ... W12      (its certificate's fingerprint)
//   qvd_test_daemon: cannot listen on ADDRESS:PORT   (exit status 2)
//   refused code=CODE                       a connection ended before a
//                                           session (reported when it ends)
//   session ID                              a session was created
//   hello name=NAME version=VERSION
//   ping session=ID                         a session ping was answered
//   data code=CODE command=C admin=A password=P tokens=N
//   token TYPE=VALUE                        N lines, in the order received
//   bad data                                a command that could not be read
//   answer status=S                         the command reply was sent
//   answer failed                           it could not be built or sent
//   end ID                                  the session went
// Exit status: 0 after SIGTERM or SIGINT, 1 for a usage or start-up error
// (a line on standard error), 2 when the port cannot be bound.
#ifndef ZARIC_TOOLS_QVD_TEST_DAEMON_QVD_DAEMON_H
#define ZARIC_TOOLS_QVD_TEST_DAEMON_QVD_DAEMON_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qvd_daemon {

enum : int { kDefaultPort = 18191 };

// Options::delay_ms for "-D go".
constexpr int kDelayUntilGo = -1;

struct Options {
  std::string address;
  int port = kDefaultPort;
  std::string p12;
  std::string vix_name;
  std::string policy;
  int hello_status = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> tokens;
  bool has_message = false;
  std::string message;
  int delay_ms = 0;  // kDelayUntilGo: "-D go"
  bool debug = false;
};

// ParseOptions reads the command line into |out|: true, or false with the
// reason in |error|.
bool ParseOptions(int argc, char **argv, Options *out, std::string *error);

// Words gives the fingerprint words of the certificate in the PKCS#12 file
// |p12| opened with |password|: true, or false with the reason in |error|.
bool Words(const std::string &p12, const std::string &password, std::string *out,
           std::string *error);

// Serve runs the daemon described by |options| until a stop signal and
// returns the exit status above, writing its lines to |out|.
int Serve(const Options &options, FILE *out);

}  // namespace qvd_daemon

#endif  // ZARIC_TOOLS_QVD_TEST_DAEMON_QVD_DAEMON_H
