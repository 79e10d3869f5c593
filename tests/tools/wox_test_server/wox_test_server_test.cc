// The real wox_test_server: its listening line and its end on SIGTERM, its
// report of a port it cannot take, and its refusal of a bad command line or
// table.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/listening.h"
#include "tests/support/subprocess.h"

namespace {

TEST(WoxTestServerProgram, ListensAndEndsOnSigterm) {
  // Without -a: the server listens on 127.0.0.1, which LocalPlace gives.
  zaric_test::Place place;
  std::unique_ptr<zaric_test::Subprocess> server = zaric_test::ExpectListening(
      "wox_test_server", zaric_test::LocalPlace,
      [](const zaric_test::Place &at) {
        // With its own connection buffer size, as the benchmark runs it.
        return std::vector<std::string>{WOX_TEST_SERVER_BINARY, "-p", std::to_string(at.port), "-c",
                                        "8388608"};
      },
      &place);
  ASSERT_NE(server, nullptr);
  zaric_test::RunResult r = server->Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "wox_test_server: listening on 127.0.0.1:" + std::to_string(place.port) + "\n");
}

TEST(WoxTestServerProgram, ReportsATakenPort) {
  // A listener of the test's own holds the port.
  int held = 0;
  int fd = zaric_test::ListenOnLoopback(&held);
  ASSERT_GE(fd, 0);
  std::string port = std::to_string(held);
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
