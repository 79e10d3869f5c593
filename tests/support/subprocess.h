// Test support: run the project's real binaries and read what they print.
#ifndef ZARIC_TESTS_SUPPORT_SUBPROCESS_H
#define ZARIC_TESTS_SUPPORT_SUBPROCESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zaric_test {

struct RunResult {
  int exit_status = -1;    // exit code, or -1 when killed by a signal
  int term_signal = 0;     // the signal that ended it, 0 otherwise
  bool timed_out = false;  // killed by Wait or Run when its time ran out
  std::string out;         // everything written to stdout
  std::string err;         // everything written to stderr
};

// Run starts |argv| (argv[0] is the path), waits for it (killing it after
// |timeout_ms|) and collects its output. |env| entries "NAME=value" are added
// to the inherited environment.
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              int timeout_ms = 30000);

// A program running in the background, its stdout and stderr going to files.
class Subprocess {
 public:
  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess &) = delete;
  Subprocess &operator=(const Subprocess &) = delete;

  // Start launches the program, in directory |dir| when one is given, and
  // returns once it runs (what is then read of its memory is its own, not
  // a copy of this process's); false when it cannot be started.
  bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             const std::string &dir = "");
  // WaitForOutput polls until |needle| appears in stdout or stderr, or the
  // timeout passes, or the process ends. True when it appeared.
  bool WaitForOutput(const std::string &needle, int timeout_ms = 10000);
  // Stop sends |sig| and waits up to |timeout_ms| (then SIGKILL) for the end.
  RunResult Stop(int sig, int timeout_ms = 10000);
  // Wait waits for the end without sending anything (killing the program
  // after |timeout_ms|); |watch|, when given, sees the running process's
  // pid before every look.
  RunResult Wait(int timeout_ms = 30000, const std::function<void(pid_t)> &watch = nullptr);
  // Ended: the process has ended (it is left for Wait to collect).
  bool Ended() const;
  std::string Out() const;
  std::string Err() const;
  pid_t pid() const { return pid_; }

 private:
  RunResult Collect(int status);
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// FreeLoopbackPort returns a TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// ListenOnLoopback opens a TCP socket listening on a free port of
// 127.0.0.1, which it puts in |*port|: a port taken for as long as the
// socket stays open. -1 when it cannot.
int ListenOnLoopback(int *port);

// FreeLoopbackHost returns a random loopback address "127.0.0.N" (N from 2
// to 254) on which TCP |port| could be bound a moment ago (bound, then
// closed), or "" after 50 tries. Suites running at once then rarely share a
// fixed port's address; one that loses the race (the server prints "cannot
// listen") asks again.
std::string FreeLoopbackHost(int port);

// Where a server listens: an address and a port.
struct Place {
  std::string host;
  int port = 0;
};

// LocalPlace: a free port of 127.0.0.1.
Place LocalPlace();

// StartListening starts one of the test servers (they print "NAME:
// listening on HOST:PORT" once they listen, and "NAME: cannot listen on
// ..." when the place is taken) at a place |pick| gives, with the command
// line |argv_at| makes for it. When the server cannot listen there (another
// process took the place in between) it tries another place, 10 times in
// all. The running server once it listens, with |*place| where; nullptr
// otherwise, with |*failure| saying why.
std::unique_ptr<Subprocess> StartListening(
    const std::string &name, const std::function<Place()> &pick,
    const std::function<std::vector<std::string>(const Place &)> &argv_at, Place *place,
    std::string *failure);

// Lines splits |text| at its newlines; a last line without one counts too.
std::vector<std::string> Lines(const std::string &text);

// LinesWith returns the lines of |text| that hold |word|.
std::vector<std::string> LinesWith(const std::string &text, const std::string &word);

// ReadFile returns the bytes of file |path| ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// WriteFile makes file |path| hold |bytes|.
void WriteFile(const std::string &path, const std::string &bytes);

// TempDir makes a fresh directory under $TMPDIR and returns its path.
std::string TempDir();

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_SUBPROCESS_H
