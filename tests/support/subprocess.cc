/*
 * Starts and supervises child processes for tests. Spawn forks, sends stdout and stderr to files
 * in a fresh temporary directory, and returns only once exec has happened or the child has ended.
 * Subprocess keeps the pid and those two paths and reads output back from the files. It reaps the
 * child through Wait, Stop or its destructor, and each of these ends in Collect, which sets pid_
 * to -1. Loopback helpers find free ports and 127.0.0.x addresses, and StartListening restarts a
 * server at new places for as long as its output says it cannot listen.
 */
#include "tests/support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// environ is handed to execve, so the child gets this process's environment plus whatever putenv
// added after the fork.
extern char **environ;

namespace zaric_test {
namespace {

// Spawn starts |argv| and returns once the child has run exec (or ended):
// the exec closes |ready|'s write end.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &dir, const std::string &out_path, const std::string &err_path) {
  // The pipe is close-on-exec, so the child holds the write end until a successful exec closes it
  // or _exit does. The parent's read therefore returns at exec or exit and never before; the read
  // loop retries only on EINTR.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  pid_t pid = fork();
  // pid != 0 covers both the parent and a failed fork (-1). On failure the read loop is skipped,
  // both pipe ends are closed and -1 is returned.
  if (pid != 0) {
    close(ready[1]);
    char byte;
    while (pid > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
  }
  close(ready[0]);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = open("/dev/null", O_RDONLY);
  // A failure to open either log file or /dev/null, or to change directory, ends the child with
  // 127, the same code as a failed exec. The caller therefore sees an exit status, not a failed
  // Start.
  if (out < 0 || err < 0 || in < 0 || (!dir.empty() && chdir(dir.c_str()) != 0)) {
    _exit(127);
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // putenv keeps the pointer itself, which points into |env|'s strings; the child's copy of them
  // is never freed before exec.
  for (const std::string &e : env) {
    putenv(const_cast<char *>(e.c_str()));
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  // execve takes args[0] as a path and does no PATH search, so argv[0] must name the program's
  // file.
  execve(args[0], args.data(), environ);
  _exit(127);
}

// WaitPid waits up to |timeout_ms| for |pid|; true with |*status| when it
// ended. |watch|, when given, sees |pid| before every look.
bool WaitPid(pid_t pid, int timeout_ms, int *status,
             const std::function<void(pid_t)> &watch = nullptr) {
  // WaitPid polls with WNOHANG every 5 ms instead of blocking, so the deadline is checked and
  // |watch| runs between looks. Any error other than EINTR returns false, the same as a timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (watch) {
      watch(pid);
    }
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ListenOnLoopback binds a TCP socket to a free port of 127.0.0.1, which
// it puts in |*port|, and makes it listen when |listening|; -1 when it
// cannot.
int ListenOnLoopback(int *port, bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // The port is left at 0, so bind picks a free one, which getsockname then reads back into
  // |*port|.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      (listening && listen(fd, 1) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string TempDir() {
  const char *base = getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-ended copy. The result is ""
  // when no directory can be made.
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zt.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return "";
  }
  return std::string(buf.data());
}

// A failed start gives a default RunResult; otherwise Wait kills the child with SIGKILL if it
// outlives |timeout_ms|.
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              int timeout_ms) {
  Subprocess p;
  if (!p.Start(argv, env)) {
    return RunResult{};
  }
  return p.Wait(timeout_ms);
}

// A child still running is killed with SIGKILL and reaped before its two log files are unlinked.
Subprocess::~Subprocess() {
  if (pid_ > 0) {
    Stop(SIGKILL, 5000);
  }
  if (!out_path_.empty()) {
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }
}

bool Subprocess::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &dir) {
  std::string logs = TempDir();
  if (logs.empty() || argv.empty()) {
    return false;
  }
  out_path_ = logs + "/stdout";
  err_path_ = logs + "/stderr";
  pid_ = Spawn(argv, env, dir, out_path_, err_path_);
  return pid_ > 0;
}

std::string Subprocess::Out() const {
  return ReadFile(out_path_);
}
std::string Subprocess::Err() const {
  return ReadFile(err_path_);
}

// Both log files are reread every 10 ms. Once the child has ended, it is reaped here and pid_
// becomes -1, and the files get one last look, since output written just before exit can land
// after the previous look.
bool Subprocess::WaitForOutput(const std::string &needle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Out().find(needle) != std::string::npos || Err().find(needle) != std::string::npos) {
      return true;
    }
    int status;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
      if (pid_ > 0) {
        pid_ = -1;
      }
      return Out().find(needle) != std::string::npos || Err().find(needle) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult Subprocess::Collect(int status) {
  RunResult r;
  // A status that shows neither an exit nor a signal leaves both fields at their defaults.
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  r.out = Out();
  r.err = Err();
  pid_ = -1;
  return r;
}

// Stop sends |sig| and waits up to |timeout_ms|, then falls back to SIGKILL and a blocking
// waitpid. With no child it still returns the output logged so far.
RunResult Subprocess::Stop(int sig, int timeout_ms) {
  if (pid_ <= 0) {
    RunResult r;
    r.out = Out();
    r.err = Err();
    return r;
  }
  kill(pid_, sig);
  int status = 0;
  if (!WaitPid(pid_, timeout_ms, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  return Collect(status);
}

RunResult Subprocess::Wait(int timeout_ms, const std::function<void(pid_t)> &watch) {
  if (pid_ <= 0) {
    return RunResult{};
  }
  int status = 0;
  bool timed_out = false;
  if (!WaitPid(pid_, timeout_ms, &status, watch)) {
    timed_out = true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  RunResult r = Collect(status);
  r.timed_out = timed_out;
  return r;
}

// WNOWAIT looks without reaping, so the status stays for Wait or Stop. An error from waitid also
// counts as ended, and si_pid is nonzero only once the child has exited.
bool Subprocess::Ended() const {
  siginfo_t info = {};
  return pid_ <= 0 ||
         waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &word) {
  std::vector<std::string> found;
  for (const std::string &line : Lines(text)) {
    if (line.find(word) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The port is bound and released at once, so it is free only as of this check. The result is -1
// when no socket could be bound.
int FreeLoopbackPort() {
  int port = -1;
  int fd = ListenOnLoopback(&port, false);
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

int ListenOnLoopback(int *port) {
  return ListenOnLoopback(port, true);
}

std::string FreeLoopbackHost(int port) {
  // Seeded from the pid and the time, so that processes started together
  // walk different addresses.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::mt19937 pick(static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(now));
  std::uniform_int_distribution<int> host(2, 254);
  for (int i = 0; i < 50; ++i) {
    int n = host(pick);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return "";
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(n));
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) {
      return "127.0.0." + std::to_string(n);
    }
  }
  return "";
}

Place LocalPlace() {
  return {"127.0.0.1", FreeLoopbackPort()};
}

std::unique_ptr<Subprocess> StartListening(
    const std::string &name, const std::function<Place()> &pick,
    const std::function<std::vector<std::string>(const Place &)> &argv_at, Place *place,
    std::string *failure) {
  // Up to ten places are tried. A failed start, or output lacking the "cannot listen on" line,
  // ends the search with |failure| set; that line alone kills the process and picks a new place.
  for (int attempt = 0; attempt < 10; ++attempt) {
    *place = pick();
    auto proc = std::make_unique<Subprocess>();
    if (!proc->Start(argv_at(*place))) {
      *failure = "the server could not be started";
      return nullptr;
    }
    // A guard against a hang only: a sanitizer build on a loaded machine has
    // taken over 10 s to start.
    if (proc->WaitForOutput(
            name + ": listening on " + place->host + ":" + std::to_string(place->port), 60000)) {
      return proc;
    }
    if (proc->Out().find(name + ": cannot listen on") == std::string::npos) {
      *failure = "the server did not start:\n" + proc->Out() + proc->Err();
      return nullptr;
    }
    proc->Stop(SIGKILL);
  }
  *failure = "the server found no place to listen";
  return nullptr;
}

}  // namespace zaric_test
