/*
 * Tests the socket layer that puts socket-style calls and error numbers over POSIX sockets,
 * together with the address helpers, the virtual-address setting, environment expansion and the
 * readers of the services and protocols files. A global environment writes the fixture path into
 * the registry before any test, because the database directory is fixed once per process. Tests
 * that need another registry store, database path or environment value run as death-test children,
 * which set these up through UseFreshRegistry and SetDbPath. ErrorCapture redirects the library's
 * error output while one object lives. TcpPair gives a connected loopback TCP pair for the read,
 * write and peer-address tests.
 */
#include "platform/net/sk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "platform/files/registry.h"

namespace {

constexpr const char *kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// SetDbPath points the TCP/IP "DataBasePath" at |dir| in the test's own
// registry store.
void SetDbPath(const std::string &dir) {
  // The ASSERTs return from this function only, so a caller goes on after a failed write; the
  // length passed leaves out the terminating zero.
  KtRegKey *key = nullptr;
  ASSERT_EQ(kt_reg_open_key(kTcpipKey, 1, &key), KT_REG_OK);
  ASSERT_EQ(kt_reg_set_value(key, "DataBasePath", KT_REG_SZ, dir.c_str(), dir.size(), 0644),
            KT_REG_OK);
  kt_reg_close(key);
}

// The database directory is built once per process: point it at the fixture
// before any test runs.
class NetdbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SetDbPath(std::string(ZARIC_TEST_FIXTURES) + "/netdb"); }
};
const auto *const kNetdbEnv = ::testing::AddGlobalTestEnvironment(new NetdbEnvironment);

// Captures error lines.
struct ErrorCapture {
  std::vector<std::string> lines;
  // Each line is stored as given, trailing newline included, which the exact comparisons in
  // ErrorLinesNameTheLastSocketError rely on.
  static int Collect(const char *text, void *data) {
    static_cast<ErrorCapture *>(data)->lines.emplace_back(text);
    return 0;
  }
  // Output goes to this object from construction until destruction; the destructor clears the
  // output function rather than restoring an earlier one.
  ErrorCapture() { error_set_output_func(Collect, this); }
  ~ErrorCapture() { error_set_output_func(nullptr, nullptr); }
  bool Has(const std::string &needle) const {
    for (const std::string &l : lines) {
      if (l.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// A connected TCP pair on loopback: |client| and the accepted |server|.
struct TcpPair {
  // -1 marks a side that was never opened, so the destructor closes only real sockets.
  int client = -1;
  int server = -1;
  TcpPair() {
    int listener = SkSocket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, so bind picks a free port, and getsockname then writes that
    // port back into sin for the connect.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      // On failure both sides stay at -1, which is why tests assert server >= 0 before they use
      // the pair.
      ADD_FAILURE() << "loopback listener: " << strerror(errno);
      close(listener);
      return;
    }
    client = SkSocket(AF_INET, SOCK_STREAM, 0);
    // The connection waits in the listener's backlog of one until SkAccept takes it.
    EXPECT_EQ(SkConnect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    server = SkAccept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
    // Closing the listener does not touch the accepted connection.
    SkClose(listener);
  }
  ~TcpPair() {
    if (client >= 0) {
      SkClose(client);
    }
    if (server >= 0) {
      SkClose(server);
    }
  }
};

TEST(SkErrorTest, ErrnoAndSocketNumbersMapBothWays) {
  struct Row {
    int err;
    int wsa;
  };
  const Row rows[] = {
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EINTR, WSAEINTR},
      {ENOTSOCK, WSAENOTSOCK},
      {EADDRINUSE, WSAEADDRINUSE},
      {EINVAL, WSAEINVAL},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ENOTCONN, WSAENOTCONN},
      // Not in the table: travel unchanged.
      {EPIPE, EPIPE},
      {0, 0},
      {WSANOTINITIALISED, WSANOTINITIALISED},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.err);
    // Each errno value must map to its socket number and back again; values outside the table pass
    // through unchanged in both directions.
    errno = r.err;
    EXPECT_EQ(SkGetLastError(), r.wsa);
    SkSetLastError(r.wsa);
    EXPECT_EQ(errno, r.err);
  }
}

// Error lines with err -2 name the last socket error from the socket table.
TEST(SkErrorTest, ErrorLinesNameTheLastSocketError) {
  ErrorCapture errors;
  errno = EAGAIN;
  // The texts come from the socket table: EAGAIN maps to the would-block number, and that number's
  // text is "Operation would block".
  zaric::error(0, -2, "recv");
  errno = ECONNRESET;
  zaric::error(0, -2, "send");
  // SkSetLastError sets errno through the table, so the third line finds the refused-connection
  // text the same way.
  SkSetLastError(WSAECONNREFUSED);
  zaric::error(0, -2, "connect");
  ASSERT_EQ(errors.lines.size(), 3u);
  EXPECT_EQ(errors.lines[0], "recv: Operation would block\n");
  EXPECT_EQ(errors.lines[1], "send: Connection Reset by peer\n");
  EXPECT_EQ(errors.lines[2], "connect: Connection refused\n");
}

TEST(SkSocketTest, FailedCallReportsSocketNumber) {
  char byte = 0;
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // /dev/null is not a socket, so the read fails with WSAENOTSOCK.
  EXPECT_EQ(SkRead(fd, &byte, 1), -1);
  EXPECT_EQ(SkGetLastError(), WSAENOTSOCK);
  close(fd);

  int s = SkSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // SkSocket creates sockets with close-on-exec set.
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  // SkSetNonBlock returns 1 on success and 0 once the socket is closed.
  EXPECT_EQ(SkSetNonBlock(s), 1);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  // Reading from an unconnected stream socket fails with ENOTCONN, which comes back as
  // WSAENOTCONN.
  EXPECT_EQ(SkRead(s, &byte, 1), -1);
  EXPECT_EQ(SkGetLastError(), WSAENOTCONN);
  EXPECT_EQ(SkClose(s), 0);
  EXPECT_EQ(SkSetNonBlock(s), 0);
  // Closing twice fails, and EBADF maps to WSAEBADF.
  EXPECT_EQ(SkClose(s), -1);
  EXPECT_EQ(SkGetLastError(), WSAEBADF);
}

TEST(SkSocketTest, SelectRefusesSocketsPastTheSet) {
  fd_set set;
  FD_ZERO(&set);
  // A count of one past FD_SETSIZE is refused with WSAEINVAL.
  EXPECT_EQ(SkSelect(FD_SETSIZE + 1, &set, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(SkGetLastError(), WSAEINVAL);
  struct timeval zero = {0, 0};
  // With no sockets and a zero timeout, the call returns 0 at once.
  EXPECT_EQ(SkSelect(0, nullptr, nullptr, nullptr, &zero), 0);
}

TEST(SkSocketTest, TcpReadWriteAndPeerAddress) {
  TcpPair p;
  ASSERT_GE(p.server, 0);
  EXPECT_EQ(SkWrite(p.client, "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(SkRead(p.server, buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "ping");
  // peeraddr returns the peer's address in network order.
  EXPECT_EQ(peeraddr(p.server), htonl(INADDR_LOOPBACK));

  ErrorCapture errors;
  int lone = SkSocket(AF_INET, SOCK_STREAM, 0);
  // On an unconnected socket peeraddr gives INADDR_NONE and logs a line naming the socket number.
  EXPECT_EQ(peeraddr(lone), INADDR_NONE);
  EXPECT_TRUE(errors.Has("Failed to get socket peer name on " + std::to_string(lone)));
  SkClose(lone);
}

// A write to a connection that the peer reset must fail with an error, not
// end the process, even when nobody ignored SIGPIPE.
[[noreturn]] void WriteToResetPeer() {
  // Restoring the default action means an unhandled SIGPIPE would kill the child, and the exit
  // code would then never be 7.
  signal(SIGPIPE, SIG_DFL);
  TcpPair p;
  // Linger on with a zero timeout makes the close reset the connection, so the client's writes
  // meet a reset peer.
  struct linger lg = {1, 0};
  setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  SkClose(p.server);
  p.server = -1;
  char block[4096] = {};
  int rc = 0;
  // The first writes can still succeed while the reset is on its way, so up to 100 blocks of 4096
  // bytes are written until one fails.
  for (int i = 0; i < 100 && rc >= 0; ++i) {
    rc = SkWrite(p.client, block, sizeof(block));
  }
  int err = SkGetLastError();
  // EPIPE is not in the error table, so it comes back unchanged and counts as success alongside
  // the reset number.
  std::exit(rc == -1 && (err == WSAECONNRESET || err == EPIPE) ? 7 : 1);
}

TEST(SkSocketDeathTest, WriteToResetPeerRaisesNoSigpipe) {
  EXPECT_EXIT(WriteToResetPeer(), ::testing::ExitedWithCode(7), "");
}

[[noreturn]] void InitWithSigpipe(void (*handler)(int), bool want_ignored) {
  signal(SIGPIPE, handler);
  // The second call shows that initializing twice leaves the outcome unchanged.
  KtWinsockInit();
  KtWinsockInit();
  struct sigaction sa = {};
  sigaction(SIGPIPE, nullptr, &sa);
  bool ok = want_ignored ? sa.sa_handler == SIG_IGN : sa.sa_handler == handler;
  std::exit(ok ? 7 : 1);
}

void CustomSigpipe(int) {}

TEST(SkSocketDeathTest, InitIgnoresSigpipeOnlyWhenDefault) {
  // A default SIGPIPE action ends up ignored, while a handler the program installed itself is
  // kept.
  EXPECT_EXIT(InitWithSigpipe(SIG_DFL, true), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(InitWithSigpipe(CustomSigpipe, false), ::testing::ExitedWithCode(7), "");
}

TEST(SkSocketTest, SocketPairIsLocalConnectedAndNonBlocking) {
  int pair[2] = {-1, -1};
  // Even when asked for AF_INET and TCP, the pair is local AF_UNIX sockets, both non-blocking and
  // close-on-exec.
  ASSERT_EQ(zaric::socketpair(AF_INET, SOCK_STREAM, IPPROTO_TCP, pair), 0);
  for (int fd : pair) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, AF_UNIX);
  }
  char byte = 0;
  // Nothing has been written yet, so the non-blocking read fails with WSAEWOULDBLOCK rather than
  // waiting.
  EXPECT_EQ(SkRead(pair[1], &byte, 1), -1);
  EXPECT_EQ(SkGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(SkWrite(pair[0], "a", 1), 1);
  EXPECT_EQ(SkRead(pair[1], &byte, 1), 1);
  EXPECT_EQ(SkWrite(pair[1], "b", 1), 1);
  EXPECT_EQ(SkRead(pair[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'b');
  SkClose(pair[0]);
  SkClose(pair[1]);
}

TEST(SkAddrTest, DottedTextAndParser) {
  char buf[16];
  // Input is in network order. A caller's buffer receives the text; nullptr selects an internal
  // buffer.
  EXPECT_STREQ(kt_inet_ntoa(buf, htonl(0x0A000102)), "10.0.1.2");
  EXPECT_STREQ(kt_inet_ntoa(nullptr, htonl(0xFFFFFFFF)), "255.255.255.255");
  // The two internal buffers may appear in one message.
  char *a = kt_inet_ntoa(nullptr, htonl(0x01020304));
  // kt_inet_ntoa_static writes a second internal buffer, so a still holds its own text after this
  // call.
  char *b = kt_inet_ntoa_static(htonl(0x05060708));
  EXPECT_STREQ(a, "1.2.3.4");
  EXPECT_STREQ(b, "5.6.7.8");

  struct Row {
    const char *text;
    int is_addr;
    uint32_t host_order;
  };
  // Parts are read in inet_network style and the result is in host order, so "10" alone is
  // 0x0000000A. A part above 255, a fifth part or empty text gives INADDR_NONE.
  const Row rows[] = {
      {"10.1.2.3", 1, 0x0A010203},
      {"255.255.255.255", 1, 0xFFFFFFFF},
      {"10.1.3", 1, 0x0A010003},  // three parts: the last fills 16 bits
      {"10", 1, 0x0000000A},      // one part: the whole address
      {"0x7f.1", 1, 0x7F000001},  // hex part
      {"host.example", 0, INADDR_NONE},
      {"1.2.3.4.5", 0, INADDR_NONE},
      {"256.1.1.1", 0, INADDR_NONE},
      {"", 0, INADDR_NONE},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    // The three parsers must agree on every row.
    EXPECT_EQ(isipaddr(r.text), r.is_addr);
    EXPECT_EQ(kt_inet_isaddr(r.text), r.is_addr);
    EXPECT_EQ(kt_inet_network(r.text), r.host_order);
  }
  EXPECT_EQ(isipaddr(nullptr), 0);
}

TEST(SkAddrTest, HostIdIsTheFileSystemId) {
  struct statvfs st = {};
  ASSERT_EQ(statvfs(".", &st), 0);
  // The id is the f_fsid of the current directory's file system, cut to 32 bits and then widened,
  // so it is never negative.
  EXPECT_EQ(zaric::gethostid(), static_cast<long>(static_cast<uint32_t>(st.f_fsid)));
}

// The virtual address is read once per process: each case runs in a child.
struct VipRow {
  const char *value;  // NULL: unset
  const char *name;
  int is_set;
  uint32_t addr;
};

[[noreturn]] void CheckVip(const VipRow &r) {
  if (r.value != nullptr) {
    setenv("MSP_SOMEIP_ADDR", r.value, 1);
  } else {
    unsetenv("MSP_SOMEIP_ADDR");
  }
  // This child's first calls read the variable as it was set just above.
  bool ok = std::strcmp(ktvip_get_name(), r.name) == 0 && ktvip_is_set() == r.is_set &&
            ktvip_get_addr() == r.addr;
  // Read once: a later change is not seen.
  setenv("MSP_SOMEIP_ADDR", "1.1.1.1", 1);
  ok = ok && ktvip_get_addr() == r.addr;
  std::exit(ok ? 7 : 1);
}

TEST(SkAddrDeathTest, VirtualAddressFromEnvironment) {
  // Unset gives "localhost", not set, address 0. The literal "localhost" is not set and gives
  // INADDR_NONE. A dotted address counts as set and parses. Any other name counts as set but gives
  // INADDR_NONE.
  const VipRow rows[] = {
      {nullptr, "localhost", 0, 0},
      {"localhost", "localhost", 0, INADDR_NONE},
      {"10.20.30.40", "10.20.30.40", 1, htonl(0x0A141E28)},
      {"vip.example", "vip.example", 1, INADDR_NONE},
  };
  for (const VipRow &r : rows) {
    SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
    EXPECT_EXIT(CheckVip(r), ::testing::ExitedWithCode(7), "");
  }
}

TEST(SkNetdbTest, ExpandEnvironmentReferences) {
  setenv("ZARIC_T_ROOT", "/sysroot", 1);
  unsetenv("ZARIC_T_UNSET");
  struct Row {
    const char *in;
    const char *out;
  };
  // A reference to an unset or empty name expands to nothing, so "%%" drops out and "100%%"
  // becomes "100".
  const Row rows[] = {
      {"%ZARIC_T_ROOT%\\drivers\\etc", "/sysroot\\drivers\\etc"},
      {"%ZARIC_T_UNSET%x", "x"},
      {"a%ZARIC_T_ROOT%b%ZARIC_T_ROOT%", "a/sysrootb/sysroot"},
      {"abc%ZARIC_T_ROOT", "abc"},  // an unterminated reference is dropped
      {"100%%", "100"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_STREQ(kt_expand_env(r.in), r.out);
  }
  EXPECT_STREQ(kt_expand_env(nullptr), "");
  // The result is cut at 1023 characters.
  std::string big(3000, 'y');
  setenv("ZARIC_T_BIG", big.c_str(), 1);
  // The two 3000-character values add up to 6000 characters, and the result is cut to 1023.
  EXPECT_EQ(std::strlen(kt_expand_env("%ZARIC_T_BIG%%ZARIC_T_BIG%")), 1023u);
}

TEST(SkNetdbTest, DatabasePathComesFromTheRegistry) {
  EXPECT_EQ(std::string(kt_db_path()), std::string(ZARIC_TEST_FIXTURES) + "/netdb");
  char value[8];
  ErrorCapture errors;
  // A missing value gives -1 and an error line carrying the query's code in parentheses.
  EXPECT_EQ(kt_tcpip_param("NoSuchValue", value, sizeof(value)), -1);
  EXPECT_TRUE(errors.Has("Failed to query NoSuchValue (2)"));
  // A value longer than the buffer is refused, not cut.
  EXPECT_EQ(kt_tcpip_param("DataBasePath", value, sizeof(value)), -1);
}

// UseFreshRegistry gives a death test's child a store of its own, so that
// what it writes does not reach the parent's.
void UseFreshRegistry(const char *name) {
  // TMPDIR must be set, since getenv's result goes straight into a std::string. The mkdir result
  // is ignored, so a directory left by an earlier run is used again.
  std::string root = std::string(getenv("TMPDIR")) + "/" + name;
  mkdir(root.c_str(), 0755);
  setenv("ZARIC_REGISTRY_DIR", root.c_str(), 1);
}

[[noreturn]] void DbPathWithoutKey() {
  // A fresh process whose store has no TCP/IP key.
  UseFreshRegistry("reg-empty");
  ErrorCapture errors;
  // Without the TCP/IP key the path falls back to "/etc" and no error line is written.
  bool ok = std::strcmp(kt_db_path(), "/etc") == 0 && errors.lines.empty();
  std::exit(ok ? 7 : 1);
}

TEST(SkNetdbDeathTest, MissingKeyMeansEtcWithoutMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DbPathWithoutKey(), ::testing::ExitedWithCode(7), "");
}

TEST(SkNetdbTest, ServicesReader) {
  ErrorCapture errors;
  // Opening the services file leaves getservent to return the valid entries in file order;
  // malformed lines are skipped and reported.
  kt_setservent(1);
  struct Want {
    const char *name;
    int port;
    const char *proto;
  };
  const Want want[] = {
      {"http", 80, "tcp"},        {"https", 443, "tcp"},    {"https", 443, "udp"},
      {"domain", 53, "udp"},      {"domain", 53, "tcp"},    {"echo", 7, "tcp"},
      {"highport", 65535, "tcp"}, {"sametcp", 4000, "tcp"}, {"sameudp", 4000, "udp"},
      {"last", 6000, "tcp"},
  };
  for (const Want &w : want) {
    SCOPED_TRACE(w.name);
    struct servent *s = zaric::getservent();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->s_name, w.name);
    // Network order, read as a signed 16-bit value.
    EXPECT_EQ(s->s_port, static_cast<int16_t>(htons(static_cast<uint16_t>(w.port))));
    EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), w.port);
    EXPECT_STREQ(s->s_proto, w.proto);
    ASSERT_NE(s->s_aliases, nullptr);
    EXPECT_EQ(s->s_aliases[0], nullptr);
  }
  EXPECT_EQ(zaric::getservent(), nullptr);  // the end closes the file
  EXPECT_EQ(zaric::getservent(), nullptr);
  // A read after the end reports that the file is not open.
  EXPECT_TRUE(errors.Has("getservent: service file is not opened"));
  // Each malformed line is reported with its text in quotes; the wording is checked exactly as
  // written.
  for (const char *bad : {"'broken abc/tcp'", "'noproto 9/'", "'lonely'", "'toohigh 65536/tcp'"}) {
    EXPECT_TRUE(
        errors.Has(std::string("getprotoent: bad format line ") + bad + " in protocol file"))
        << bad;
  }
  // The long line is cut at 255 characters, which leaves it without a port.
  EXPECT_TRUE(errors.Has("'longname" + std::string(247, 'x') + "' in protocol file"));
}

TEST(SkNetdbTest, ProtocolReaderAndHostsFile) {
  ErrorCapture errors;
  EXPECT_EQ(zaric::getprotoent(), nullptr);  // not open: only a debug line
  EXPECT_TRUE(errors.lines.empty());
  // Protocol entries come back in file order, with lines that lack a valid number skipped and
  // reported.
  kt_setprotoent(0);
  const std::pair<const char *, int> want[] = {{"ip", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}};
  for (const auto &w : want) {
    struct protoent *p = zaric::getprotoent();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, w.first);
    EXPECT_EQ(p->p_proto, w.second);
    EXPECT_EQ(p->p_aliases[0], nullptr);
  }
  EXPECT_EQ(zaric::getprotoent(), nullptr);
  EXPECT_TRUE(errors.Has("'nonumber'"));
  EXPECT_TRUE(errors.Has("'badnumber x7'"));
  // Reopening starts over; ending closes.
  kt_setprotoent(1);
  ASSERT_NE(zaric::getprotoent(), nullptr);
  // A second open while the file is already open rewinds it to the first entry, "ip".
  kt_setprotoent(1);
  EXPECT_STREQ(zaric::getprotoent()->p_name, "ip");
  kt_endprotoent();
  EXPECT_EQ(zaric::getprotoent(), nullptr);

  errors.lines.clear();
  // Opening the hosts file from the fixture writes no error line.
  kt_sethostent(1);
  EXPECT_TRUE(errors.lines.empty());
}

[[noreturn]] void ProtocolsFallback() {
  UseFreshRegistry("reg-linux");
  // The netdb_linux directory holds its protocols under the Linux file name, and the reader finds
  // them there; its first entry is tcp.
  SetDbPath(std::string(ZARIC_TEST_FIXTURES) + "/netdb_linux");
  kt_setprotoent(0);
  struct protoent *p = zaric::getprotoent();
  std::exit(p != nullptr && std::strcmp(p->p_name, "tcp") == 0 ? 7 : 1);
}

[[noreturn]] void MissingDirectory() {
  UseFreshRegistry("reg-missing");
  SetDbPath(std::string(ZARIC_TEST_FIXTURES) + "/no-such-dir");
  ErrorCapture errors;
  // With no such directory, opening services logs the full path it tried, and reading yields
  // nothing.
  kt_setservent(0);
  bool ok =
      errors.Has("Can't open " + std::string(ZARIC_TEST_FIXTURES) + "/no-such-dir/services") &&
      zaric::getservent() == nullptr;
  std::exit(ok ? 7 : 1);
}

// Each child is a fresh process, so its database directory is built anew.
TEST(SkNetdbDeathTest, ProtocolsIsTheLinuxName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ProtocolsFallback(), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(MissingDirectory(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
