// oxa_server's listener, run for real on a loopback port: a burst of
// connects, and the descriptor limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_server_test::Server;
using Clock = std::chrono::steady_clock;

constexpr const char *kUnableToAccept = "Unable to accept";
constexpr const char *kAcceptingAgain = "Accepting again after ";
constexpr size_t kHeaderSize = 12;

// RaiseNoFileLimit lifts this process's soft descriptor limit to |want|, or
// as far as the hard limit allows; true when |want| is reached.
bool RaiseNoFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return false;
  }
  if (lim.rlim_cur >= want) {
    return true;
  }
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}

// A non-blocking connect to the loopback |port|: the socket, or -1.
int StartConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Retransmitted says whether the kernel had to send anything of the
// connection |fd| twice: a handshake or first data dropped at the other end.
bool Retransmitted(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0;
}

// CountOf counts the places where |needle| starts in |text|.
size_t CountOf(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// 500 clients connect at once and each sends CREATE_SESSION as soon as its
// connect completes. A listener that lets its accept queue fill makes the
// kernel drop handshakes and first data, and those clients then sit in
// retransmission back-off, the first retry a second away and the next ones
// seconds more. Every client must have its session established, and the
// kernel must have had to send nothing twice, which the connections' own
// counts tell whatever the machine's load.
TEST(OxaServerListener, BurstOfConnectsIsServedWithoutBackOff) {
  constexpr int kClients = 500;
  // A guard against a hang only: ten times and more what a loaded two-core
  // machine and the sanitizer build need to set up 500 sessions (about
  // 1.3 s), and long enough for the back-off of a client whose SYN was
  // dropped four times (1 + 2 + 4 + 8 s).
  constexpr auto kDeadline = std::chrono::seconds(60);
  // A listener that lets its queue overflow leaves hundreds of the 500
  // retransmitting (169 to 299 were still waiting after 4.5 s); a listener
  // with room for the burst, none. The allowance covers a packet the
  // loopback device itself might drop on a very busy machine.
  constexpr int kRetransmittedMax = kClients / 20;
  ASSERT_TRUE(RaiseNoFileLimit(kClients + 100));
  Server server;
  ASSERT_TRUE(server.Start(oxa_server_test::MakeConfDir()));

  struct Client {
    int fd = -1;
    bool sent = false;
    size_t got = 0;
    uint8_t header[kHeaderSize] = {};
  };
  std::vector<Client> clients(kClients);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  oxa_test::OutDg create(oxa_test::kCreateSession, 1, 0);
  const std::vector<uint8_t> create_wire = create.Wire();

  auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients[i].fd = StartConnect(server.port());
    ASSERT_GE(clients[i].fd, 0) << "client " << i << ": " << strerror(errno);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev), 0);
  }
  int answered = 0;
  std::vector<epoll_event> ready(64);
  while (answered < kClients && Clock::now() - start < kDeadline) {
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 20);
    for (int k = 0; k < n; ++k) {
      Client &c = clients[ready[k].data.u32];
      if (!c.sent && (ready[k].events & EPOLLOUT) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ASSERT_EQ(err, 0) << "connect: " << strerror(err);
        ASSERT_EQ(send(c.fd, create_wire.data(), create_wire.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(create_wire.size()));
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = ready[k].data.u32;
        ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev), 0);
      }
      if ((ready[k].events & EPOLLIN) != 0 && c.got < kHeaderSize) {
        ssize_t r = recv(c.fd, c.header + c.got, kHeaderSize - c.got, 0);
        ASSERT_GT(r, 0) << "the server closed a client";
        c.got += static_cast<size_t>(r);
        if (c.got == kHeaderSize) {
          // The type sits after the length and the two bytes 1 1.
          EXPECT_EQ((c.header[6] << 8) | c.header[7], oxa_test::kEstablished);
          ++answered;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
      }
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  RecordProperty("burst_ms", static_cast<int>(took.count()));
  int connected = 0;
  int retransmitted = 0;
  for (const Client &c : clients) {
    connected += c.sent ? 1 : 0;
    retransmitted += Retransmitted(c.fd) ? 1 : 0;
  }
  EXPECT_EQ(connected, kClients);
  EXPECT_EQ(answered, kClients) << "after " << took.count() << " ms";
  EXPECT_LE(retransmitted, kRetransmittedMax) << "clients that sent something twice";
  close(ep);
  for (const Client &c : clients) {
    close(c.fd);
  }
  EXPECT_EQ(server.proc().Stop(SIGTERM).exit_status, 0);
}

// FailedAccepts reads the count of the server's debug line that ends a wait
// at the descriptor limit, or -1 when there is none.
int FailedAccepts(const std::string &err) {
  size_t at = err.find(kAcceptingAgain);
  int tries = -1;
  if (at == std::string::npos ||
      sscanf(err.c_str() + at + strlen(kAcceptingAgain), "%d", &tries) != 1) {
    return -1;
  }
  return tries;
}

// A server at its descriptor limit with connections still queued: it waits
// for descriptors instead of retrying the accept on every pass of its loop,
// says so once, and serves the next client by itself once descriptors are
// free again. The retries are counted: one per rest of the listener (100
// ms) at the most, where a listener retried on every pass failed some
// 4,900 accepts a second.
TEST(OxaServerListener, DescriptorLimitNeitherSpinsNorStopsAccepting) {
  constexpr int kLimit = 64;
  constexpr int kConnections = 90;  // well past what the limit leaves for them
  Server server;
  // The debug output carries the accept failure line.
  ASSERT_TRUE(server.Start(oxa_server_test::MakeConfDir(), {},
                           {.env = {"ZARIC_DEBUG_LEVEL=1"}, .nofile = kLimit}));
  // One at a time, each given a moment to complete, so that the connections
  // reach the server rather than a full accept queue.
  const auto wait_start = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = StartConnect(server.port());
    ASSERT_GE(fd, 0) << strerror(errno);
    fds.push_back(fd);
    pollfd pfd{fd, POLLOUT, 0};
    poll(&pfd, 1, 100);
  }
  ASSERT_TRUE(server.proc().WaitForOutput(kUnableToAccept));
  // A while at the limit: a server that retried on every pass would fail
  // thousands of accepts meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // One line for the whole wait, not one per retry; a generous bound.
  EXPECT_LE(CountOf(server.proc().Err(), kUnableToAccept), 3u);

  for (int fd : fds) {
    close(fd);
  }
  oxa_test::OxaClient client;
  ASSERT_TRUE(client.Connect(server.port())) << client.error();
  ASSERT_TRUE(client.CreateSession(1)) << client.error();
  oxa_test::InDg in;
  ASSERT_TRUE(client.Receive(&in, 20000)) << client.error();
  EXPECT_EQ(in.type, oxa_test::kEstablished);
  EXPECT_TRUE(server.proc().WaitForOutput("Start session # 1 from 127.0.0.1:"));
  // The wait ended with the queue drained; the server counted its retries.
  ASSERT_TRUE(server.proc().WaitForOutput(kAcceptingAgain)) << server.proc().Err();
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wait_start).count();
  const int tries = FailedAccepts(server.proc().Err());
  RecordProperty("failed_accepts", tries);
  // The wait lasted at most |waited_ms|: resting 100 ms between tries, the
  // server failed at most one accept per 100 ms of it, and one more; twice
  // that and a few more leave room for a timer that fires early. However
  // loaded the machine, the server cannot try more often than its timer
  // fires; a slower machine only lengthens the wait, and with it the bound.
  EXPECT_GE(tries, 1) << server.proc().Err();
  EXPECT_LE(tries, 2 * waited_ms / 100 + 5) << "in " << waited_ms << " ms";
  EXPECT_EQ(server.proc().Stop(SIGTERM).exit_status, 0);
}

}  // namespace
