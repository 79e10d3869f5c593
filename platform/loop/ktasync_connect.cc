// Opening the sockets that connections run on: the outgoing non-blocking
// connect with its completion handler and timeout, accepting, listening, and
// the local-peer test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/loop/ktasync_internal.h"
#include "platform/net/sk.h"

namespace {

constexpr int kDefaultBacklog = 200;
constexpr uint32_t kLoopback = 0x7F000001;  // host order
// KTASYNC_RESERVED_PORT binds the first free port of this range, from the
// top.
constexpr int kReservedPortTop = 1023;
constexpr int kReservedPortBottom = 512;

// FailSocket ends a socket that never became a connection and tells the
// handler, once.
void FailSocket(int sock, KtConnHandler handler, void *opaque) {
  if (sock >= 0) {
    ktasync_close(sock);
  }
  if (handler != nullptr) {
    handler(nullptr, opaque, 0);
  }
}

// The accept failures ktasync_accept leaves to its caller to report.
bool IsQuietAcceptFailure(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EMFILE || err == ENFILE;
}

bool BindTo(int sock, uint32_t addr, int port) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;  // network order
  sin.sin_port = htons(static_cast<uint16_t>(port));
  return bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
}

// ConnectFailed tells the connect's handler of a failure and ends the
// connection. The handler hears exactly once: the timers and handlers that
// could tell it again are gone first.
void ConnectFailed(KtConn *conn) {
  T_event_deschedule(conn->env, zaric::ktasync_connect_timeout, conn);
  T_event_deschedule(conn->env, zaric::ktasync_connected_now, conn);
  T_event_del_except(conn->env, conn->id);
  T_event_del_write(conn->env, conn->id);
  KtConnHandler handler = conn->handler;
  void *opaque = conn->opaque;
  if (handler != nullptr) {
    handler(nullptr, opaque, 0);
  }
  ktasync_end_conn(conn);
}

}  // namespace

int ktasync_create_socket(int local_port, KtConnHandler handler, void *opaque,
                          int *out_sock) noexcept {
  int sock = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    zaric::error(0, -2, "ktasync_create_socket: socket()");
    FailSocket(-1, handler, opaque);
    return -1;
  }
  uint32_t addr = ktvip_is_set() ? ktvip_get_addr() : htonl(INADDR_ANY);
  if (local_port == KTASYNC_ANY_PORT) {
    // Any address and any port is what connect picks by itself, and an
    // explicit bind to port 0 costs the kernel a search through every bound
    // port: with ten thousand connections that search dominated. A fixed
    // address is bound with the port left to connect, which picks it
    // knowing the peer, as it does unbound; without that, every earlier
    // connection still in TIME_WAIT lengthened the search of the next.
    if (addr != htonl(INADDR_ANY)) {
      int on = 1;
      if (setsockopt(sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
        HERROR_DEBUG(-2, "ktasync_create_socket: port left to connect refused");
      }
      if (!BindTo(sock, addr, 0)) {
        HERROR_DEBUG(-2, "ktasync_create_socket: bind(any port)");
      }
    }
  } else if (local_port == KTASYNC_RESERVED_PORT) {
    bool bound = false;
    for (int port = kReservedPortTop; port >= kReservedPortBottom && !bound; --port) {
      if (BindTo(sock, addr, port)) {
        bound = true;
      } else if (SkGetLastError() != WSAEADDRINUSE) {
        zaric::error(0, -2, "ktasync_create_socket: bind(low port)");
        FailSocket(sock, handler, opaque);
        return -1;
      }
    }
    if (!bound) {
      zaric::error(0, -2, "ktasync_create_socket: failed to bind to a reserved port");
      FailSocket(sock, handler, opaque);
      return -1;
    }
  } else {
    // A chosen port is bound again at once, while an earlier connection from
    // it may linger in TIME_WAIT. The lines of this branch are kept as they
    // have always read: "ktaynnc", and "reserved port" for a chosen one.
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      zaric::error(0, -2, "ktaynnc_create_socket: setsockopt(SO_REUSEADDR)");
      FailSocket(sock, handler, opaque);
      return -1;
    }
    if (!BindTo(sock, addr, local_port)) {
      if (SkGetLastError() == WSAEADDRINUSE) {
        zaric::error(0, -2, "ktasync_create_socket: failed to bind to a reserved port");
      } else {
        zaric::error(0, -2, "ktasync_create_socket: bind(low port)");
      }
      FailSocket(sock, handler, opaque);
      return -1;
    }
  }
  if (!SkSetNonBlock(sock)) {
    zaric::error(0, -2, "ktasync_create_socket: SkSetNonBlock()");
    FailSocket(sock, handler, opaque);
    return -1;
  }
  *out_sock = sock;
  return 0;
}

KtConn *ktasync_connect(ktd_env *env, uint32_t addr, uint16_t port, int local_port,
                        KtConnHandler handler, void *opaque, int timeout_ms) noexcept {
  int sock = -1;
  if (ktasync_create_socket(local_port, handler, opaque, &sock) != 0) {
    return nullptr;  // the handler has been told
  }
  return ktasync_make_connection(env, sock, addr, port, handler, opaque, timeout_ms);
}

KtConn *ktasync_make_connection(ktd_env *env, int sock, uint32_t addr, uint16_t port,
                                KtConnHandler handler, void *opaque, int timeout_ms) noexcept {
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = port;
  int rc = SkConnect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  if (rc != 0) {
    int err = SkGetLastError();
    if (err != WSAEINPROGRESS && err != WSAEWOULDBLOCK) {
      char text[16];
      HERROR_DEBUG(-2, "ktasync_make_connection: connect to %s failed", kt_inet_ntoa(text, addr));
      FailSocket(sock, handler, opaque);
      return nullptr;
    }
  }
  KtConn *conn = ktasync_do_new_conn(sock, 1, env);
  if (conn == nullptr) {
    FailSocket(sock, handler, opaque);
    return nullptr;
  }
  conn->handler = handler;
  ktasync_set_opaque(conn, opaque, nullptr);
  KTASYNC_TOPIC("ktasync_make_connection: %x/%d: dowait is %d sock is %d", ntohl(addr), ntohs(port),
                rc, sock);
  conn->peer_addr = addr;
  conn->peer_port = port;
  // Connected at once (a local peer may be): the handler still hears from the
  // loop, once the caller holds the record returned here.
  if (rc == 0) {
    T_event_schedule(env, 0, zaric::ktasync_connected_now, conn);
    return conn;
  }
  // A refused connect shows on Linux as writable with an error, so the write
  // handler learns both outcomes; the exception handler stays for any other
  // report. Deleting each kind first makes the set replace the connection's
  // handler rather than add one in front of it (also in ktasync_connected).
  T_event_del_write(env, sock);
  T_event_set_write(env, sock, zaric::ktasync_connected, conn);
  conn->write_suspended = 0;
  T_event_del_except(env, sock);
  T_event_set_except(env, sock, zaric::ktasync_connected_failed, conn);
  if (timeout_ms != 0) {
    T_event_schedule(env, timeout_ms, zaric::ktasync_connect_timeout, conn);
    conn->timer_armed_at = 0;
  }
  return conn;
}

int zaric::ktasync_connected(int sock, void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  if (sock != conn->id) {
    zaric::error(0, 0, "ktasync_connected: internal bug: %d != %d", sock, conn->id);
    return -1;
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    so_error = errno;
  }
  if (so_error != 0) {
    errno = so_error;
    return ktasync_connected_failed(sock, conn);
  }
  T_event_deschedule(conn->env, ktasync_connect_timeout, conn);
  T_event_del_write(conn->env, sock);
  T_event_del_except(conn->env, sock);
  if (conn->closed) {
    zaric::error(0, 0, "ktasync_connected: connection already closed %d", sock);
    return -1;
  }
  T_event_set_except(conn->env, sock, ktasync_oob_handler, conn);
  if (conn->read_suspended) {
    T_event_suspend_except(conn->env, sock);
  }
  ktasync_conn_params(sock, &conn->local_addr, &conn->local_port, &conn->peer_addr,
                      &conn->peer_port);
  int rc = conn->handler != nullptr ? conn->handler(conn, conn->opaque, 0) : KTASYNC_HANDLER_ERROR;
  if (rc == KTASYNC_HANDLER_ERROR) {
    HERROR_DEBUG(0, "ktasync_connected: %d: handler returned with error", sock);
    ktasync_end_conn(conn);
    return -1;
  }
  if (conn->closed) {
    return 0;  // the handler ended it itself
  }
  if (rc == KTASYNC_HANDLER_CLOSE) {
    ktasync_end_conn(conn);
    return 0;
  }
  T_event_del_write(conn->env, sock);
  T_event_set_write_tryable(conn->env, sock, ktasync_write_handler, conn);
  conn->write_suspended = 0;
  ktasync_set_events(conn);
  return 1;
}

int zaric::ktasync_connected_failed(int sock, void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  if (sock != conn->id) {
    zaric::error(0, 0, "ktasync_connected_failed: internal bug: %d!=%d", sock, conn->id);
    return -1;
  }
  HERROR_DEBUG(-2, "ktasync_connected_failed: %d from exception", sock);
  ConnectFailed(conn);
  return 0;
}

void zaric::ktasync_connect_timeout(void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  HERROR_DEBUG(0, "ktasync_connect_timeout: %d timedout", conn->id);
  ConnectFailed(conn);
}

void zaric::ktasync_connected_now(void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  ktasync_connected(conn->id, conn);
}

// ---------------------------------------------------------------------------
// Accept and listen

int ktasync_accept(int listen_sock) noexcept {
  // The listener's own address is not used: asking for it gives a listener
  // gone bad its debug line before the accept.
  sockaddr_in sin;
  socklen_t len = sizeof sin;
  if (getsockname(listen_sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    HERROR_DEBUG(-2, "ktasync_accept: getsockname(%d) failed", listen_sock);
  }
  // Non-blocking from the accept itself: no moment exists in which a
  // handler could block on it.
  int sock = zaric::sk_accept4(listen_sock, nullptr, nullptr, SOCK_NONBLOCK);
  if (sock < 0) {
    int saved = errno;
    // An empty queue ends every drain of a listener, and a caller at the
    // descriptor limit retries until descriptors are free: lines for those
    // would come on every pass, so the caller reports them.
    if (!IsQuietAcceptFailure(saved)) {
      HERROR_DEBUG(-2, "ktasync_accept: accept(%d) failed", listen_sock);
    }
    errno = saved;
    return -1;
  }
  // Urgent data inline: the exception handler's plain receive then reads it
  // in stream order.
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  return sock;
}

int ktasync_listen(uint32_t addr, uint16_t port, int flags, int use_virtual, int backlog) noexcept {
  uint32_t bind_addr;  // network order
  if (addr != 0) {
    bind_addr = htonl(addr);
  } else if (use_virtual && ktvip_is_set()) {
    bind_addr = ktvip_get_addr();
  } else if (flags & KTASYNC_LISTEN_LOOPBACK) {
    bind_addr = htonl(kLoopback);
  } else {
    bind_addr = htonl(INADDR_ANY);
  }
  int sock = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    return -1;
  }
  // A restarted server binds its port at once, while the connections of its
  // last run linger in TIME_WAIT.
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Non-blocking, so that a connection reset between readiness and accept
  // cannot stop the loop: accept then fails with WSAEWOULDBLOCK.
  if (!BindTo(sock, bind_addr, port) || !SkSetNonBlock(sock) ||
      listen(sock, backlog > 0 ? backlog : kDefaultBacklog) != 0) {
    int saved = errno;
    SkClose(sock);
    errno = saved;
    return -1;
  }
  return sock;
}

int ktasync_islocal(const KtConn *conn) noexcept {
  if (conn == nullptr) {
    return 0;
  }
  HERROR_DEBUG(0, "ktasync_islocal: Entering. Peer addr = %x", conn->peer_addr);
  // Found once per process; the virtual address does not change.
  static const uint32_t local = [] {
    HERROR_DEBUG(0, "ktasync_islocal: Initializing local address");
    if (ktvip_is_set()) {
      HERROR_DEBUG(0, "ktasync_islocal: local address is virtual address");
      return ktvip_get_addr();
    }
    HERROR_DEBUG(0, "ktasync_islocal: local address is 127.0.0.1");
    return htonl(kLoopback);
  }();
  int result = conn->peer_addr == local ? 1 : 0;
  HERROR_DEBUG(0, "ktasync_islocal: returning %d", result);
  return result;
}
