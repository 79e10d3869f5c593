// The benchmarks' handle on a reference program: its child processes started
// without a shell, the files it reads and writes, its package installed with
// every service start forbidden, and the run's temporary directory.
//
// The names match the drivers' own helpers (NowS, Spawn, RunWait, ...), so a
// driver takes them in with using-declarations.
#ifndef ZARIC_BENCH_REF_PROCESS_H
#define ZARIC_BENCH_REF_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/oxa_bench_server.h"

namespace zaric_bench {

inline double NowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where a child's standard error goes: left on ours, or with its output.
enum class ChildStderr { kOurs, kWithOutput };

// Spawn starts |argv| with its standard output on |out_fd| (-1: /dev/null)
// and its standard input on /dev/null; its standard error as |err| says.
// Returns the pid or -1.
inline pid_t Spawn(const std::vector<std::string> &argv, int out_fd,
                   ChildStderr err = ChildStderr::kOurs) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(out_fd >= 0 ? out_fd : null, 1);
  if (err == ChildStderr::kWithOutput) {
    dup2(out_fd >= 0 ? out_fd : null, 2);
  }
  execv(args[0], args.data());
  _exit(127);
}

// RunWait runs |argv| to its end (output on |out_fd| as Spawn); true when it
// exits 0. |seconds| (may be NULL) receives its wall time from fork to
// reaping.
inline bool RunWait(const std::vector<std::string> &argv, double *seconds = nullptr,
                    int out_fd = -1, ChildStderr err = ChildStderr::kOurs) {
  double t0 = NowS();
  pid_t pid = Spawn(argv, out_fd, err);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    return false;
  }
  if (seconds != nullptr) {
    *seconds = NowS() - t0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// StopProcess ends |*pid| (if > 0) with SIGTERM, with SIGKILL when it is
// still there after |grace_seconds|, reaps it and sets |*pid| to -1.
inline void StopProcess(pid_t *pid, double grace_seconds = 5) {
  if (*pid > 0) {
    kill(*pid, SIGTERM);
    double until = NowS() + grace_seconds;
    while (waitpid(*pid, nullptr, WNOHANG) == 0) {
      if (NowS() > until) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
  *pid = -1;
}

// AwaitListener waits until |port| of 127.0.0.1 takes a connection (true)
// while the process |*pid| that should listen there runs, polling every
// 5 ms, |tries| times at most. When the process exits first (another may
// have taken the port), it is reaped and |*pid| is set to -1; on a time-out
// it is left running for the caller to end.
inline bool AwaitListener(pid_t *pid, int port, int tries) {
  for (int i = 0; i < tries; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    usleep(5000);
  }
  return false;
}

inline bool WriteFile(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return close(fd) == 0;
}

// ReadFile returns the whole of |path|, "" when it cannot be read.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// InstallPackages installs |packages| with apt-get (as root) while a
// /usr/sbin/policy-rc.d that exits 101 forbids every service start, so that
// no package starts a system service; the machine's own policy-rc.d (if any)
// is set aside for the time of the install and put back. |program| names the
// benchmark in messages and in the set-aside copy's name; |missing| says
// what is missing and how to install it by hand ("x is missing; install
// it"). True when apt-get succeeded; the caller checks that the
// programs it needs are there.
inline bool InstallPackages(const char *program, const char *missing,
                            const std::vector<std::string> &packages) {
  static constexpr const char *kPolicy = "/usr/sbin/policy-rc.d";
  if (geteuid() != 0) {
    fprintf(stderr, "%s: %s or run as root\n", program, missing);
    return false;
  }
  const std::string saved = std::string(kPolicy) + "." + program;
  bool had_policy = access(kPolicy, F_OK) == 0;
  if (had_policy && rename(kPolicy, saved.c_str()) != 0) {
    fprintf(stderr, "%s: setting policy-rc.d aside: %s\n", program, strerror(errno));
    return false;
  }
  bool ok = WriteFile(kPolicy, "#!/bin/sh\nexit 101\n", 0755);
  if (ok) {
    setenv("DEBIAN_FRONTEND", "noninteractive", 1);
    std::vector<std::string> install = {"/usr/bin/apt-get", "install", "-y", "-q",
                                        "--no-install-recommends"};
    install.insert(install.end(), packages.begin(), packages.end());
    ok = RunWait(install);
    if (!ok) {
      // The package lists may be missing or stale.
      ok = RunWait({"/usr/bin/apt-get", "update", "-q"}) && RunWait(install);
    }
  }
  unlink(kPolicy);
  if (had_policy && rename(saved.c_str(), kPolicy) != 0) {
    fprintf(stderr, "%s: restoring policy-rc.d: %s\n", program, strerror(errno));
  }
  return ok;
}

// MakeDir makes the run's directory /tmp/<program>.XXXXXX; "" on failure
// (errno set by mkdtemp).
inline std::string MakeDir(const char *program) {
  std::string pattern = std::string("/tmp/") + program + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// RemoveDir removes the run's directory and everything below it, all made
// by the run; links are removed, never followed.
inline void RemoveDir(const std::string &dir) {
  nftw(
      dir.c_str(),
      [](const char *path, const struct stat *, int, FTW *) { return remove(path) == 0 ? 0 : -1; },
      16, FTW_DEPTH | FTW_PHYS);
}

// RunInTempDir runs |bench| in a directory of its own (MakeDir), which
// also holds the SDK's files (its seed, its registry) for this process and
// the servers it starts, and removes the directory afterwards. Returns what
// |bench| returns, or 1 when the directory cannot be made.
inline int RunInTempDir(const char *program, const std::function<int(const std::string &)> &bench) {
  std::string dir = MakeDir(program);
  if (dir.empty()) {
    fprintf(stderr, "%s: mkdtemp: %s\n", program, strerror(errno));
    return 1;
  }
  setenv("ZARICDIR", dir.c_str(), 1);
  setenv("ZARIC_REGISTRY_DIR", dir.c_str(), 1);
  int rc = bench(dir);
  RemoveDir(dir);
  return rc;
}

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_REF_PROCESS_H
