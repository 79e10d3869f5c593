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

extern char **environ;

namespace zaric_test {
namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) {
    _exit(127);
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (const std::string &e : env) {
    putenv(const_cast<char *>(e.c_str()));
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  execve(args[0], args.data(), environ);
  _exit(127);
}

// WaitPid waits up to |timeout_ms| for |pid|; true with |*status| when it ended.
bool WaitPid(pid_t pid, int timeout_ms, int *status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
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

}  // namespace

std::string TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zt.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return "";
  }
  return std::string(buf.data());
}

RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              int timeout_ms) {
  Subprocess p;
  if (!p.Start(argv, env)) {
    return RunResult{};
  }
  return p.Wait(timeout_ms);
}

Subprocess::~Subprocess() {
  if (pid_ > 0) {
    Stop(SIGKILL, 5000);
  }
  if (!out_path_.empty()) {
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }
}

bool Subprocess::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::string dir = TempDir();
  if (dir.empty() || argv.empty()) {
    return false;
  }
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";
  pid_ = Spawn(argv, env, out_path_, err_path_);
  return pid_ > 0;
}

std::string Subprocess::Out() const {
  return ReadFile(out_path_);
}
std::string Subprocess::Err() const {
  return ReadFile(err_path_);
}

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

RunResult Subprocess::Wait(int timeout_ms) {
  if (pid_ <= 0) {
    return RunResult{};
  }
  int status = 0;
  if (!WaitPid(pid_, timeout_ms, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  return Collect(status);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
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

}  // namespace zaric_test
