// The real wox_test_server: its listening line and its end on SIGTERM, its
// report of a port it cannot take, and its refusal of a bad command line or
// table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

TEST(WoxTestServerProgram, ListensAndEndsOnSigterm) {
  zaric_test::Subprocess server;
  std::string listening;
  for (int attempt = 0; attempt < 5 && listening.empty(); ++attempt) {
    std::string port = std::to_string(zaric_test::FreeLoopbackPort());
    // With its own connection buffer size, as the benchmark runs it.
    ASSERT_TRUE(server.Start({WOX_TEST_SERVER_BINARY, "-p", port, "-c", "8388608"}));
    std::string line = "wox_test_server: listening on 127.0.0.1:" + port + "\n";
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

TEST(WoxTestServerProgram, ReportsATakenPort) {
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
  zaric_test::RunResult r = zaric_test::Run({WOX_TEST_SERVER_BINARY, "-p", port});
  close(fd);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.out, "wox_test_server: cannot listen on 127.0.0.1:" + port + "\n");
}

TEST(WoxTestServerProgram, RefusesABadCommandLineOrTable) {
  const std::string dir = zaric_test::TempDir();
  std::ofstream(dir + "/bad_table") << "ok.example - none 0\nbad.example x none 0\n";
  struct Row {
    const char *name;
    std::vector<std::string> args;
    const char *message;
    bool usage;
  } rows[] = {
      {"no port", {"-V", "1"}, "the port (-p PORT) is required", true},
      {"unknown option", {"-p", "5000", "-z", "1"}, "unknown option -z", true},
      {"missing table", {"-p", "5000", "-t", dir + "/none"}, "cannot open", false},
      {"bad row", {"-p", "5000", "-t", dir + "/bad_table"}, "bad_table: line 2: bad BITS", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {WOX_TEST_SERVER_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    zaric_test::RunResult r = zaric_test::Run(argv);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage: wox_test_server") != std::string::npos, row.usage) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
