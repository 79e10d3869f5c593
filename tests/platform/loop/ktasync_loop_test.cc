// Connections under one real loop on loopback: a listener that accepts and
// echoes length-prefixed messages, and clients that connect, send and check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

// The idle timeout given to every server and client connection in these tests.
constexpr int kIdleTimeout = 100000;

// The tail of a large message must not wait for the peer's delayed
// acknowledgement (the SDK sets this per entity as well).
void NoDelay(int sock) {
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The server's side: every accepted connection echoes each message.
struct Server {
  ktd_env *env = nullptr;
  int listener = -1;
  // When true, AcceptHandler puts each accepted connection on the recording transport, so it must
  // be set before Listen.
  bool record_writes = false;
  // The largest length any connection asked RecWrite to write, whatever SkWrite then accepted.
  int largest_write = 0;
  // The highest descriptor ktasync_accept returned; the many-connections test checks that it
  // passed 1024.
  int highest_fd = 0;
  int open = 0;  // connections not yet freed
};

// A pass-through transport that remembers the largest write it was asked for.
struct Recorder {
  // The accepted socket that every call passes through to.
  int sock;
  Server *server;
};

// The int length from the transport interface is widened to size_t for SkRead.
int RecRead(void *ctx, void *buffer, int len) {
  return SkRead(static_cast<Recorder *>(ctx)->sock, buffer, static_cast<size_t>(len));
}

int RecWrite(void *ctx, const void *data, int len) {
  auto *r = static_cast<Recorder *>(ctx);
  // The request is recorded before the write, so a short write still counts the full length asked.
  r->server->largest_write = std::max(r->server->largest_write, len);
  return SkWrite(r->sock, data, static_cast<size_t>(len));
}

int RecClose(void *ctx) {
  return SkClose(static_cast<Recorder *>(ctx)->sock);
}
// Reports that nothing is held inside the transport itself.
int RecPending(void *) {
  return 0;
}
// Frees the Recorder that AcceptHandler created for this connection.
void RecDestroy(void *ctx) {
  delete static_cast<Recorder *>(ctx);
}

// One table shared by all recording connections; each connection has its own Recorder context.
IOFuncs g_recording = {RecRead, RecWrite, nullptr, RecClose, RecPending};

// The opaque value is the Server, set by AcceptHandler with no destroy function.
Server *ServerOf(KtConn *conn) {
  return static_cast<Server *>(conn->opaque);
}

// State 0 waits for a 4-byte length, state 1 for the body.
int EchoHandler(KtConn *conn, void *data, int len) {
  // A null buffer is the call made once the output has drained; returning 1 keeps the connection.
  if (data == nullptr) {
    return 1;  // the echo went out
  }
  // The 4-byte prefix arrives in network byte order.
  if (conn->state == 0) {
    uint32_t body;
    memcpy(&body, data, 4);
    body = ntohl(body);
    // A zero-length message has no body to ask for, so the empty echo (a zero prefix) goes out at
    // once and the next prefix is requested.
    if (body == 0) {
      ktasync_conn_send_int(conn, 0);
      return ktasync_conn_get(conn, 4) == 0 ? 1 : -1;
    }
    conn->state = 1;
    return ktasync_conn_get(conn, body) == 0 ? 1 : -1;
  }
  conn->state = 0;
  // ktasync_conn_send_buf writes its own 4-byte length prefix before the body, so the body alone
  // is passed here.
  if (ktasync_conn_send_buf(conn, data, len) != 0) {
    return -1;
  }
  return ktasync_conn_get(conn, 4) == 0 ? 1 : -1;
}

// Runs as the connection ends; the test expects the count back at 0 after the loop.
void ServerConnEnd(KtConn *conn) {
  --ServerOf(conn)->open;
}

// Accepts until the backlog is empty, because one readiness call may cover several pending
// connections.
int AcceptHandler(int sock, void *arg) {
  auto *server = static_cast<Server *>(arg);
  for (;;) {
    int fd = ktasync_accept(sock);
    // Running out of pending connections should report would-block; any other error fails the test
    // but still leaves the handler.
    if (fd < 0) {
      EXPECT_EQ(SkGetLastError(), WSAEWOULDBLOCK);
      return 0;
    }
    server->highest_fd = std::max(server->highest_fd, fd);
    NoDelay(fd);
    KtConn *conn = ktasync_new_conn(server->env, fd);
    EXPECT_NE(conn, nullptr);
    // When no record can be made for the socket, it is closed and accepting goes on.
    if (conn == nullptr) {
      close(fd);
      continue;
    }
    ++server->open;
    conn->handler = EchoHandler;
    conn->end_func = ServerConnEnd;
    conn->timeout = kIdleTimeout;
    ktasync_set_opaque(conn, server, nullptr);
    if (server->record_writes) {
      ktasync_set_transport(conn, &g_recording, new Recorder{fd, server}, RecDestroy);
    }
    // The first 4-byte request is made before the events are set, so the connection is watched for
    // input from the start.
    ktasync_conn_get(conn, 4);
    ktasync_set_events(conn);
  }
}

// The clients' side: each sends its messages one after another and checks
// every echo byte for byte.
struct Clients {
  Server *server = nullptr;
  // Counts both clients that finished all messages and clients whose connect failed; the listener
  // closes when it reaches 0.
  int left = 0;  // clients not finished
  int connected = 0;
  int failed_connects = 0;
  int bad_echoes = 0;
  // The sum of the sizes of all correctly echoed messages. For example, sizes {60, 0, 60} add 120
  // per client.
  uint64_t bytes_echoed = 0;
};

struct Client {
  Clients *all;
  std::vector<uint32_t> sizes;
  // Index into sizes of the message awaiting its echo.
  size_t next = 0;
  // The last message sent, kept so its echo can be compared byte for byte.
  std::string sent;
};

// Each byte depends on both the message index and its position, so a shifted, truncated or swapped
// echo differs. For example, index 1, byte 2 gives (131 + 14) & 0xFF = 145.
std::string Message(size_t index, uint32_t size) {
  std::string m(size, '\0');
  for (uint32_t k = 0; k < size; ++k) {
    m[k] = static_cast<char>((index * 131 + k * 7) & 0xFF);
  }
  return m;
}

// Removing and closing the listener after the last client leaves the loop with nothing to watch,
// which lets T_event_mainloop return.
void ClientFinished(Clients *all) {
  if (--all->left == 0) {
    T_event_del_read(all->server->env, all->server->listener);
    close(all->server->listener);
  }
}

// SendNext sends the next message, or ends the connection after the last.
int SendNext(KtConn *conn, Client *c) {
  if (c->next == c->sizes.size()) {
    ClientFinished(c->all);
    return 0;
  }
  c->sent = Message(c->next, c->sizes[c->next]);
  // The echo starts with a prefix, so the handler waits for 4 bytes first.
  conn->state = 0;
  if (ktasync_conn_send_buf(conn, c->sent.data(), static_cast<int>(c->sent.size())) != 0) {
    return -1;
  }
  return ktasync_conn_get(conn, 4) == 0 ? 1 : -1;
}

int ClientHandler(KtConn *conn, void *data, int len) {
  auto *c = static_cast<Client *>(conn->opaque);
  if (data == nullptr) {
    return 1;
  }
  if (conn->state == 0) {
    uint32_t body;
    memcpy(&body, data, 4);
    body = ntohl(body);
    // A wrong length counts as a bad echo, and returning -1 ends the connection.
    if (body != c->sent.size()) {
      ++c->all->bad_echoes;
      return -1;
    }
    // A zero-length echo has no body, so it falls through and counts as complete.
    if (body > 0) {
      conn->state = 1;
      return ktasync_conn_get(conn, body) == 0 ? 1 : -1;
    }
  } else if (static_cast<size_t>(len) != c->sent.size() ||
             memcmp(data, c->sent.data(), c->sent.size()) != 0) {
    ++c->all->bad_echoes;
    return -1;
  }
  c->all->bytes_echoed += c->sent.size();
  ++c->next;
  return SendNext(conn, c);
}

// A null connection reports a failed connect; finishing the client here keeps left able to reach
// 0.
int ClientConnected(KtConn *conn, void *opaque, int) {
  auto *c = static_cast<Client *>(opaque);
  if (conn == nullptr) {
    ++c->all->failed_connects;
    ClientFinished(c->all);
    return 0;
  }
  ++c->all->connected;
  // The connection's id is its socket descriptor.
  NoDelay(conn->id);
  conn->handler = ClientHandler;
  conn->timeout = kIdleTimeout;
  return SendNext(conn, c);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    server_.env = env_;
    clients_.server = &server_;
  }

  void TearDown() override { ktd_env_destroy(env_); }

  // Listen starts the echo server on an ephemeral loopback port.
  void Listen(int backlog) {
    server_.listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, backlog);
    ASSERT_GE(server_.listener, 0);
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(server_.listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    // The port stays in network byte order as getsockname gives it, the order ktasync_connect is
    // passed elsewhere after htons.
    port_ = sin.sin_port;
    T_event_set_read(env_, server_.listener, AcceptHandler, &server_);
  }

  // left is raised before each connect because a connect that fails at once calls ClientConnected,
  // and so ClientFinished, before returning. owned_ keeps each Client alive for the whole loop.
  void Connect(const std::vector<uint32_t> &sizes, int count) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Client>();
      c->all = &clients_;
      c->sizes = sizes;
      ++clients_.left;
      ktasync_connect(env_, htonl(INADDR_LOOPBACK), port_, KTASYNC_ANY_PORT, ClientConnected,
                      c.get(), 60000);
      owned_.push_back(std::move(c));
    }
  }

  ktd_env *env_ = nullptr;
  Server server_;
  Clients clients_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> owned_;
};

TEST_F(LoopTest, MessagesOfEverySizeArriveWholeAndInOrder) {
  // The sizes straddle 0x9000. The cycle sums to 1533737 bytes, so six whole cycles (54 messages,
  // 9202422 bytes) are needed to pass 8 MiB.
  const std::vector<uint32_t> cycle = {0, 1, 7, 0x8FFF, 0x9000, 0x9001, 0x12345, 300000, 0xFFFFC};
  std::vector<uint32_t> sizes;
  uint64_t total = 0;
  while (total < (8u << 20)) {
    for (uint32_t s : cycle) {
      sizes.push_back(s);
      total += s;
    }
  }
  server_.record_writes = true;
  Listen(0);
  Connect(sizes, 2);
  // The loop returns by itself once every connection has ended and the
  // listener is gone.
  EXPECT_EQ(T_event_mainloop(env_), 0);
  EXPECT_EQ(clients_.connected, 2);
  EXPECT_EQ(clients_.bad_echoes, 0);
  EXPECT_EQ(clients_.bytes_echoed, 2 * total);
  EXPECT_EQ(server_.open, 0);
  // Large messages were written in pieces of at most 0x9000 bytes.
  EXPECT_EQ(server_.largest_write, 0x9000);
}

TEST_F(LoopTest, OneLoopServesMoreThan1100ConnectionsAboveSocket1024) {
  constexpr int kConnections = 1100;
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Both ends of every connection live in this process, so two descriptors per connection are
  // needed, plus 64 spare: 2264 in all.
  if (rl.rlim_max < 2 * kConnections + 64) {
    GTEST_SKIP() << "open-file limit " << rl.rlim_max << " too low for " << kConnections
                 << " connections";
  }
  // A backlog as large as the connection count lets the connects queue while the loop accepts.
  Listen(2 * kConnections);
  Connect({60, 0, 60}, kConnections);
  EXPECT_EQ(T_event_mainloop(env_), 0);
  EXPECT_EQ(clients_.connected, kConnections);
  EXPECT_EQ(clients_.bad_echoes, 0);
  EXPECT_EQ(clients_.bytes_echoed, 120u * kConnections);
  // Both ends share one descriptor table, so the server's accepted sockets are numbered above
  // 1024.
  EXPECT_GT(server_.highest_fd, 1024);
}

struct ConnectOutcome {
  int nulls = 0;
  int successes = 0;
};

// Both outcomes return 0; a successful connection is not kept.
int CountOutcome(KtConn *conn, void *opaque, int) {
  auto *o = static_cast<ConnectOutcome *>(opaque);
  if (conn == nullptr) {
    ++o->nulls;
    return 0;
  }
  ++o->successes;
  return 0;
}

TEST_F(LoopTest, RefusedConnectTellsTheHandlerOnceWithNull) {
  ConnectOutcome o;
  // The free port is converted to network byte order, as ktasync_connect takes it.
  uint16_t closed_port = htons(static_cast<uint16_t>(zaric_test::FreeLoopbackPort()));
  ktasync_connect(env_, htonl(INADDR_LOOPBACK), closed_port, KTASYNC_ANY_PORT, CountOutcome, &o,
                  60000);
  EXPECT_EQ(T_event_mainloop(env_), 0);
  EXPECT_EQ(o.nulls, 1);
  EXPECT_EQ(o.successes, 0);
}

TEST_F(LoopTest, ConnectWithoutASocketTellsTheHandlerOnceAndReturnsNull) {
  zaric_test::InChild([this] {
    // dup returns the lowest free descriptor. Setting the soft limit to that number after closing
    // it makes any new socket fail to open.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit saved, rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rl = saved;
    rl.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ConnectOutcome o;
    KtConn *conn = ktasync_connect(env_, htonl(INADDR_LOOPBACK), htons(9), KTASYNC_ANY_PORT,
                                   CountOutcome, &o, 0);
    // The test machinery (and the sanitizers' run time) need files again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The handler already ran once before ktasync_connect returned, and the loop must not call it
    // again.
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(o.nulls, 1);
    EXPECT_EQ(T_event_mainloop(env_), 0);
    EXPECT_EQ(o.nulls, 1);
    EXPECT_EQ(o.successes, 0);
  });
}

}  // namespace
