// Socket start-up, the socket wrappers, the last socket error, local socket
// pairs, the peer address and the host identifier.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/base/herror.h"
#include "platform/net/sk.h"

namespace {

struct ErrnoWsa {
  int err;
  int wsa;
};

// The errno values that callers compare with and that the debug output's
// socket error table names. EWOULDBLOCK is EAGAIN on Linux.
constexpr ErrnoWsa kErrnoWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {ENOTSOCK, WSAENOTSOCK},
    {EADDRINUSE, WSAEADDRINUSE},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOTCONN, WSAENOTCONN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
};

size_t ClampLen(size_t len) {
  return len > INT_MAX ? static_cast<size_t>(INT_MAX) : len;
}

// The debug output's reader of the last socket error (err -2), in the exact
// type it stores, so that -2 prints the socket error table's texts.
int LastSocketError() {
  return SkGetLastError();
}

// Installed before main whenever the socket layer is linked in.
[[maybe_unused]] const bool g_socket_error_installed = [] {
  zaric::herror_set_socket_error_fn(LastSocketError);
  return true;
}();

}  // namespace

namespace zaric {

int sk_errno_to_wsa(int err) {
  for (const ErrnoWsa &e : kErrnoWsa) {
    if (e.err == err) {
      return e.wsa;
    }
  }
  return err;
}

int sk_wsa_to_errno(int code) {
  for (const ErrnoWsa &e : kErrnoWsa) {
    if (e.wsa == code) {
      return e.err;
    }
  }
  return code;
}

int sk_accept4(int sock, struct sockaddr *addr, socklen_t *addr_len, int flags) noexcept {
  for (;;) {
    int s = ::accept4(sock, addr, addr_len, flags | SOCK_CLOEXEC);
    if (s >= 0 || errno != EINTR) {
      return s;
    }
  }
}

}  // namespace zaric

void KtWinsockInit() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    zaric::herror_set_socket_error_fn(LastSocketError);
    // Leave a disposition the application chose alone; only the default one
    // would end the process on a write to a reset connection.
    struct sigaction old = {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_DFL) {
      struct sigaction ign = {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

void KtWinsockCleanup() noexcept {}

int SkSocket(int family, int type, int protocol) noexcept {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int SkConnect(int sock, const struct sockaddr *addr, socklen_t addr_len) noexcept {
  int rc = ::connect(sock, addr, addr_len);
  if (rc != 0 && errno == EINTR) {
    // The kernel goes on connecting; a retry would only report EALREADY.
    errno = EINPROGRESS;
  }
  return rc;
}

int SkAccept(int sock, struct sockaddr *addr, socklen_t *addr_len) noexcept {
  return zaric::sk_accept4(sock, addr, addr_len, 0);
}

int SkSelect(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
             struct timeval *timeout) noexcept {
  if (count < 0 || count > FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  return ::select(count, read_set, write_set, error_set, timeout);
}

int SkClose(int sock) noexcept {
  return ::close(sock) == 0 ? 0 : -1;
}

int SkWrite(int sock, const void *data, size_t len) noexcept {
  for (;;) {
    ssize_t n = ::send(sock, data, ClampLen(len), MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) {
      return static_cast<int>(n);
    }
  }
}

int SkRead(int sock, void *buffer, size_t len) noexcept {
  for (;;) {
    ssize_t n = ::recv(sock, buffer, ClampLen(len), 0);
    if (n >= 0 || errno != EINTR) {
      return static_cast<int>(n);
    }
  }
}

int SkIoctl(int sock, unsigned long command, int *arg) noexcept {
  return ::ioctl(sock, command, arg);
}

int SkGetLastError() noexcept {
  return zaric::sk_errno_to_wsa(errno);
}

void SkSetLastError(int code) noexcept {
  errno = zaric::sk_wsa_to_errno(code);
}

int SkSetNonBlock(int sock) noexcept {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0) {
    return 0;
  }
  if ((flags & O_NONBLOCK) != 0) {
    return 1;
  }
  return ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0 ? 1 : 0;
}

uint32_t peeraddr(int sock) noexcept {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof(ss);
  if (::getpeername(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    zaric::error(0, -1, "Failed to get socket peer name on %d", sock);
    return INADDR_NONE;
  }
  // A local pair (zaric::socketpair) is AF_UNIX and has no IPv4 peer: it
  // fails as a getpeername would.
  if (ss.ss_family != AF_INET) {
    errno = EAFNOSUPPORT;
    zaric::error(0, -1, "Failed to get socket peer name on %d", sock);
    return INADDR_NONE;
  }
  return reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr.s_addr;
}

namespace zaric {

int socketpair(int ignored, int type, int protocol, int out[2]) noexcept {
  (void)ignored;
  (void)protocol;
  // A local pair needs no listener: nobody else can connect in between.
  int pair[2];
  if (::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    zaric::error(0, -2, "socketpair: failed to create socket");
    return -1;
  }
  out[0] = pair[0];
  out[1] = pair[1];
  return 0;
}

long gethostid() noexcept {
  struct statvfs st = {};
  if (::statvfs(".", &st) != 0) {
    zaric::error(0, -1, "gethostid: GetVolumeInformation() failed");
    return -1;
  }
  // 32 bits, as the volume serial number it stands for, widened without
  // sign: no identifier can read as the -1 of a failure.
  return static_cast<long>(static_cast<uint32_t>(st.f_fsid));
}

}  // namespace zaric
