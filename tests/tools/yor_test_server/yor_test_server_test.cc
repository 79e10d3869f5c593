// The real yor_test_server: its report of a port it cannot take, its
// refusal of a bad command line, and its end on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/listening.h"
#include "tests/support/subprocess.h"

namespace {

// The test's own loopback listener keeps the port taken, and it is closed only after Run returns,
// so the port stays taken for the whole run; the server must say so on stdout and exit 2.
TEST(YorTestServerProgram, ReportsATakenPort) {
  // A listener of the test's own holds the port.
  int held = 0;
  int fd = zaric_test::ListenOnLoopback(&held);
  ASSERT_GE(fd, 0);
  std::string port = std::to_string(held);
  zaric_test::RunResult r = zaric_test::Run({YOR_TEST_SERVER_BINARY, "-m", "slow", "-p", port});
  close(fd);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.out, "yor_test_server: cannot listen on 127.0.0.1:" + port + "\n");
}

// Every bad line must end with exit 1, name its fault on stderr along with the usage text, and
// print nothing on stdout.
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
    // The binary's path is argv[0], followed by the row's arguments.
    std::vector<std::string> argv = {YOR_TEST_SERVER_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    zaric_test::RunResult r = zaric_test::Run(argv);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: yor_test_server"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ExpectListening starts the server on a port from LocalPlace and fills |place| with it, and the
// test stops at a null server. SIGTERM must then end the server with status 0, after it printed
// only the listening line.
TEST(YorTestServerProgram, ListensAndEndsOnSigterm) {
  // Without -a: the server listens on 127.0.0.1, which LocalPlace gives.
  zaric_test::Place place;
  std::unique_ptr<zaric_test::Subprocess> server = zaric_test::ExpectListening(
      "yor_test_server", zaric_test::LocalPlace,
      [](const zaric_test::Place &at) {
        return std::vector<std::string>{YOR_TEST_SERVER_BINARY, "-m", "echo", "-p",
                                        std::to_string(at.port)};
      },
      &place);
  ASSERT_NE(server, nullptr);
  zaric_test::RunResult r = server->Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "yor_test_server: listening on 127.0.0.1:" + std::to_string(place.port) + "\n");
}

}  // namespace
