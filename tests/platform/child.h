// Running checks in a forked child, for process-wide state that cannot be
// reset (the product directory, the temp directory, the environment).
#ifndef ZARIC_TESTS_PLATFORM_CHILD_H
#define ZARIC_TESTS_PLATFORM_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace zaric_test {

// InChild runs |body| in a forked child and returns what it reported: "" when
// every check passed, else a description of the first failed one.
inline std::string InChild(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) {
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid < 0) {
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string result = body();
    const char *p = result.data();
    size_t left = result.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) {
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally (status " + std::to_string(status) + ") " + out;
  }
  return out;
}

}  // namespace zaric_test

// Checks inside a child body: return a description of the failure.
#define CHILD_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      return std::string("line ") + std::to_string(__LINE__) + ": failed " #cond; \
    }                                                                             \
  } while (0)

#define CHILD_CHECK_STR(actual, expected)                                              \
  do {                                                                                 \
    const char *a_ = (actual);                                                         \
    std::string e_ = (expected);                                                       \
    if (a_ == nullptr || e_ != a_) {                                                   \
      return std::string("line ") + std::to_string(__LINE__) + ": " #actual " is \"" + \
             (a_ == nullptr ? "(null)" : a_) + "\", want \"" + e_ + "\"";              \
    }                                                                                  \
  } while (0)

#endif  // ZARIC_TESTS_PLATFORM_CHILD_H
