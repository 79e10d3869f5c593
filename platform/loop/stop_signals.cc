/*
 * Blocks signals in the calling thread and receives them through a non-blocking signalfd instead;
 * the drain empties its queued records.
 */
#include "platform/loop/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zaric {

namespace {

int OpenSignals(const sigset_t &set) noexcept {
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return -1;
  }
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    // Without this undo the signals would stay blocked with no descriptor to take them, and so
    // would pend unseen.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return fd;
}

}  // namespace

int open_stop_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return OpenSignals(set);
}

int open_go_signal() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return OpenSignals(set);
}

void drain_stop_signals(int fd) noexcept {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

}  // namespace zaric
