// The real yor_test_server: its report of a port it cannot take, its
// refusal of a bad command line, and its end on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

TEST(YorTestServerProgram, ReportsATakenPort) {
  // A listener of the test's own holds the port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  zaric_test::RunResult r = zaric_test::Run({YOR_TEST_SERVER_BINARY, "-m", "slow", "-p", port});
  close(fd);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.out, "yor_test_server: cannot listen on 127.0.0.1:" + port + "\n");
}

TEST(YorTestServerProgram, RefusesABadCommandLine) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {"unknown mode", {"-m", "shred", "-p", "5000"}, "bad value for -m: shred"},
      {"no port", {"-m", "echo"}, "the port (-p PORT) is required"},
      {"opinion not a number", {"-o", "six", "-p", "5000"}, "bad value for -o: six"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {YOR_TEST_SERVER_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    zaric_test::RunResult r = zaric_test::Run(argv);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: yor_test_server"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(YorTestServerProgram, ListensAndEndsOnSigterm) {
  zaric_test::Subprocess server;
  std::string listening;
  for (int attempt = 0; attempt < 5 && listening.empty(); ++attempt) {
    std::string port = std::to_string(zaric_test::FreeLoopbackPort());
    ASSERT_TRUE(server.Start({YOR_TEST_SERVER_BINARY, "-m", "echo", "-p", port}));
    std::string line = "yor_test_server: listening on 127.0.0.1:" + port + "\n";
    if (server.WaitForOutput(line)) {
      listening = line;
      break;
    }
    zaric_test::RunResult r = server.Wait();
    ASSERT_EQ(r.exit_status, 2) << r.out << r.err;  // another process took the port first
  }
  ASSERT_FALSE(listening.empty());
  zaric_test::RunResult r = server.Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, listening);
}

}  // namespace
