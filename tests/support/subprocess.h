// Test support: run the project's real binaries and read what they print.
#ifndef ZARIC_TESTS_SUPPORT_SUBPROCESS_H
#define ZARIC_TESTS_SUPPORT_SUBPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zaric_test {

struct RunResult {
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, 0 otherwise
  std::string out;       // everything written to stdout
  std::string err;       // everything written to stderr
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

  // Start launches the program; false when it cannot be started.
  bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  // WaitForOutput polls until |needle| appears in stdout or stderr, or the
  // timeout passes, or the process ends. True when it appeared.
  bool WaitForOutput(const std::string &needle, int timeout_ms = 10000);
  // Stop sends |sig| and waits up to |timeout_ms| (then SIGKILL) for the end.
  RunResult Stop(int sig, int timeout_ms = 10000);
  // Wait waits for the end without sending anything.
  RunResult Wait(int timeout_ms = 30000);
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

// FreeLoopbackHost returns a random loopback address "127.0.0.N" (N from 2
// to 254) on which TCP |port| could be bound a moment ago (bound, then
// closed), or "" after 50 tries. Suites running at once then rarely share a
// fixed port's address; one that loses the race (the server prints "cannot
// listen") asks again.
std::string FreeLoopbackHost(int port);

// Lines splits |text| at its newlines; a last line without one counts too.
std::vector<std::string> Lines(const std::string &text);

// TempDir makes a fresh directory under $TMPDIR and returns its path.
std::string TempDir();

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_SUBPROCESS_H
