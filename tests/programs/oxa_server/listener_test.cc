// oxa_server's listener, run for real on a loopback port: a burst of
// connects, and the descriptor limit.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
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

// CpuSeconds reads the user and system time of |pid| from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) {
    fields >> skip;
  }
  long long utime = 0;
  long long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
// seconds more. Every client must instead have its session established long
// before the clients of such a listener are all in.
TEST(OxaServerListener, BurstOfConnectsIsServedWithoutBackOff) {
  constexpr int kClients = 500;
  // Several times what a loaded machine and the sanitizer build need to set
  // up 500 sessions (about 1.3 s); short of the 1 s + 2 s + 4 s of a client
  // whose SYN was dropped three times, which a listener that lets its queue
  // overflow leaves dozens of clients waiting for.
  constexpr auto kDeadline = std::chrono::milliseconds(4500);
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
  int connected = 0;
  for (const Client &c : clients) {
    connected += c.sent ? 1 : 0;
  }
  EXPECT_EQ(connected, kClients);
  EXPECT_EQ(answered, kClients) << "after " << took.count() << " ms";
  close(ep);
  for (const Client &c : clients) {
    close(c.fd);
  }
  EXPECT_EQ(server.proc().Stop(SIGTERM).exit_status, 0);
}

// A server at its descriptor limit with connections still queued: it waits
// for descriptors instead of retrying the accept on every pass of its loop,
// says so once, and serves the next client by itself once descriptors are
// free again.
TEST(OxaServerListener, DescriptorLimitNeitherSpinsNorStopsAccepting) {
  constexpr int kLimit = 64;
  constexpr int kConnections = 90;  // well past what the limit leaves for them
  Server server;
  // The debug output carries the accept failure line.
  ASSERT_TRUE(server.Start(oxa_server_test::MakeConfDir(), {},
                           {.env = {"ZARIC_DEBUG_LEVEL=1"}, .nofile = kLimit}));
  // One at a time, each given a moment to complete, so that the connections
  // reach the server rather than a full accept queue.
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = StartConnect(server.port());
    ASSERT_GE(fd, 0) << strerror(errno);
    fds.push_back(fd);
    pollfd pfd{fd, POLLOUT, 0};
    poll(&pfd, 1, 100);
  }
  ASSERT_TRUE(server.proc().WaitForOutput(kUnableToAccept));
  // Some time to accept what fits and settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const pid_t pid = server.pid();
  double cpu_before = CpuSeconds(pid);
  auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu = CpuSeconds(pid) - cpu_before;
  double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  EXPECT_LT(cpu, 0.2 * wall) << "cpu " << cpu << " s in " << wall << " s";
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
  EXPECT_EQ(server.proc().Stop(SIGTERM).exit_status, 0);
}

}  // namespace
