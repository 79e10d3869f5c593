// The real qvd_test_daemon on loopback: the words it prints, a port another
// process holds, and its end on SIGTERM.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/subprocess.h"
#include "tests/tools/qvd_test_daemon/daemon_process.h"

namespace {

using qvd_daemon_test::Daemon;

// The daemon prints the words of the certificate it presents, the same
// that any RFC 1751 rendering of the certificate's SHA-1 digest gives.
TEST(QvdTestDaemon, PrintsTheWordsOfItsCertificate) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  std::string expected = qvd_daemon_test::ExpectedWords();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(daemon.Words(), expected);
  EXPECT_TRUE(daemon.Records().empty());
  daemon.Stop();
}

// A second daemon on the same address says so and exits 2, so that the
// picker can take another address.
TEST(QvdTestDaemon, ReportsATakenPort) {
  Daemon first;
  ASSERT_TRUE(first.Start());
  qvd_daemon_test::SdkDirs dirs;
  std::string policy = dirs.sdk + "/qvd_policy.txt";
  qvd_daemon_test::WriteFile(policy, "#!Format 2.0\n");
  zaric_test::RunResult r = zaric_test::Run(
      {QVD_TEST_DAEMON_BINARY, "-a", first.host(), "-c", tls_fixtures::Path("server.p12"), "-n",
       tls_fixtures::kServer.vix_name, "-P", policy},
      dirs.Env());
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("qvd_test_daemon: cannot listen on " + first.host() + ":18191"),
            std::string::npos)
      << r.out;
  first.Stop();
}

TEST(QvdTestDaemon, UsageErrorExits1) {
  zaric_test::RunResult r = zaric_test::Run({QVD_TEST_DAEMON_BINARY, "-a", "127.0.0.2", "-x"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("qvd_test_daemon: unknown option \"-x\"\nUsage: qvd_test_daemon"),
            std::string::npos)
      << r.err;
}

}  // namespace
