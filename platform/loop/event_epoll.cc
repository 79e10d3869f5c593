// The loop's kernel backend: one epoll set, level-triggered, and an eventfd
// for wake-ups from other threads. Each watched socket's epoll word carries
// its number and the kinds the kernel was asked for, never a pointer: the
// loop looks its handlers up again when it reaches them.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/herror.h"
#include "platform/loop/event_internal.h"

namespace zaric {
namespace {

uint32_t EpollBits(uint8_t kinds) {
  uint32_t bits = 0;
  if (kinds & kEventRead) {
    bits |= EPOLLIN;
  }
  if (kinds & kEventWrite) {
    bits |= EPOLLOUT;
  }
  if (kinds & kEventExcept) {
    bits |= EPOLLPRI;
  }
  return bits;
}

int EpollApply(int epfd, int op, int fd, uint8_t kinds) {
  epoll_event ev = {};
  ev.events = EpollBits(kinds);
  ev.data.u64 = static_cast<uint32_t>(fd) | (static_cast<uint64_t>(kinds) << 32);
  return epoll_ctl(epfd, op, fd, &ev);
}

}  // namespace

bool poller_open(EventPoller *poller) {
  poller->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (poller->epfd < 0) {
    zaric::error(0, -1, "poller_open: epoll_create1");
    return false;
  }
  poller->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poller->wakefd < 0) {
    zaric::error(0, -1, "poller_open: eventfd");
    return false;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint32_t>(poller->wakefd);
  if (epoll_ctl(poller->epfd, EPOLL_CTL_ADD, poller->wakefd, &ev) != 0) {
    zaric::error(0, -1, "poller_open: epoll_ctl(ADD, %d)", poller->wakefd);
    return false;
  }
  return true;
}

void poller_close(EventPoller *poller) {
  if (poller->wakefd >= 0) {
    close(poller->wakefd);
    poller->wakefd = -1;
  }
  if (poller->epfd >= 0) {
    close(poller->epfd);
    poller->epfd = -1;
  }
}

uint8_t poller_change(EventPoller *poller, int fd, uint8_t held, uint8_t want, bool resync) {
  if (want == held && !resync) {
    return held;
  }
  if (want == 0) {
    // A socket closed since it was watched has left the set by itself
    // (ENOENT or EBADF): nothing is held either way.
    if (held != 0 && epoll_ctl(poller->epfd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT &&
        errno != EBADF) {
      HERROR_DEBUG(-1, "poller_change: epoll_ctl(DEL, %d)", fd);
    }
    return 0;
  }
  int op = held == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (EpollApply(poller->epfd, op, fd, want) == 0) {
    return want;
  }
  // The kernel's view differs from ours when the number was closed and
  // reused (the old socket left the set), or when a socket is added whose
  // number the set still holds through a duplicate: switch the operation.
  if ((op == EPOLL_CTL_MOD && errno == ENOENT) || (op == EPOLL_CTL_ADD && errno == EEXIST)) {
    op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (EpollApply(poller->epfd, op, fd, want) == 0) {
      return want;
    }
  }
  zaric::error(0, -1, "poller_change: epoll_ctl(%s, %d)", op == EPOLL_CTL_ADD ? "ADD" : "MOD", fd);
  return 0;
}

int poller_wait(EventPoller *poller, int timeout_ms, EventReady *out) {
  int n = epoll_wait(poller->epfd, poller->events, kEventBatch, timeout_ms);
  if (n < 0) {
    return -1;
  }
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event &ev = poller->events[i];
    int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
    if (fd == poller->wakefd) {
      // Drained at once: the set is level-triggered, and an unread counter
      // would end every later wait.
      uint64_t value;
      while (read(poller->wakefd, &value, sizeof value) < 0 && errno == EINTR) {
      }
      continue;
    }
    auto held = static_cast<uint8_t>(ev.data.u64 >> 32);
    uint8_t kinds = 0;
    if (ev.events & EPOLLIN) {
      kinds |= kEventRead;
    }
    if (ev.events & EPOLLOUT) {
      kinds |= kEventWrite;
    }
    if (ev.events & EPOLLPRI) {
      kinds |= kEventExcept;
    }
    if (ev.events & (EPOLLERR | EPOLLHUP)) {
      uint8_t io = held & (kEventRead | kEventWrite);
      kinds |= io != 0 ? io : kEventExcept;
    }
    // Errors and hang-ups are reported whatever was asked; only the kinds the
    // kernel was asked for when the wait began go on to the loop.
    kinds &= held;
    if (kinds != 0) {
      out[count++] = {fd, kinds};
    }
  }
  return count;
}

void poller_wake(EventPoller *poller) {
  uint64_t one = 1;
  // A full counter (2^64 - 2 unread wake-ups) already guarantees a wake-up.
  while (write(poller->wakefd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace zaric
