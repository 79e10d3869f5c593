// The real PelcAdmin against the real test management daemon on loopback,
// over "asym_sslca". Each case starts its own daemon on port 18191 of a
// loopback address no other test holds; PelcAdmin runs with an SDK and a
// registry directory of its own and under a time limit, so that a hang
// fails. Each case checks the exit status, what PelcAdmin wrote on stderr
// and what the daemon recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/tools/qvd_test_daemon/daemon_process.h"

namespace {

using qvd_daemon_test::Daemon;
using qvd_daemon_test::SdkDirs;

constexpr const char *kPassword = "s3cret-pw";
// PelcAdmin waits up to 60 s for the ping; a case never needs that long.
constexpr int kTimeoutMs = 45000;

// The PelcAdmin side of a case: its directories and its token file.
struct Admin {
  SdkDirs dirs;
  std::string token_file = dirs.sdk + "/tokens.txt";

  Admin() {
    qvd_daemon_test::WriteFile(token_file, "# the application\ntype = app \n\nhost=\th1\n");
  }

  // Argv: "addapp", the options, |extra| options, the token file and then
  // |tokens|.
  std::vector<std::string> Argv(const std::string &host, const std::vector<std::string> &extra,
                                const std::vector<std::string> &tokens) const {
    std::vector<std::string> argv = {PELCADMIN_BINARY, "addapp", "-id", "admin", "-pswd",
                                     kPassword, "-mgmt", host};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", token_file});
    argv.insert(argv.end(), tokens.begin(), tokens.end());
    return argv;
  }

  zaric_test::RunResult Run(const std::string &host, const std::vector<std::string> &extra,
                            const std::vector<std::string> &tokens) const {
    return zaric_test::Run(Argv(host, extra, tokens), dirs.Env(), kTimeoutMs);
  }
};

// What the daemon records for the command of every case that gets through:
// the token file's tokens, then name=x, and never the fingerprint.
const std::vector<std::string> kCommandRecords = {
    std::string("data code=1 command=addapp admin=admin password=") + kPassword + " tokens=3",
    "token type=app", "token host=h1", "token name=x"};

// The daemon's records of a command: the data line and its tokens.
std::vector<std::string> CommandRecords(const Daemon &daemon) {
  std::vector<std::string> out;
  for (const std::string &line : daemon.Records()) {
    if (line.rfind("data ", 0) == 0 || line.rfind("token ", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// The daemon answers with two tokens and a management-interface message.
const std::vector<std::string> kReplyOptions = {"-t", "appid=42", "-t", "cert=/keys/x.p12", "-m",
                                                "application x created"};

// The whole exchange: hello, ping, command and its tokens in order, the
// answer. PelcAdmin prints the two values one per line, the message only
// in verbose mode, and exits 0.
TEST(PelcAdminE2e, AddappGoesThroughAfterTheFingerprintCheck) {
  const struct {
    const char *name;
    bool verbose;
  } rows[] = {{"quiet", false}, {"verbose", true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(kReplyOptions));
    ASSERT_EQ(daemon.Words(), qvd_daemon_test::ExpectedWords());
    Admin admin;
    std::vector<std::string> extra;
    if (row.verbose) {
      extra.push_back("-v");
    }
    zaric_test::RunResult r =
        admin.Run(daemon.host(), extra, {"fingerprint=" + daemon.Words(), "name=x"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("42\n/keys/x.p12\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("application x created") != std::string::npos, row.verbose) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    ASSERT_TRUE(daemon.proc().WaitForOutput("end "));
    std::vector<std::string> hello = daemon.Records("hello ");
    EXPECT_EQ(hello, std::vector<std::string>{"hello name=PelcingAdmin version=V_1.0"});
    EXPECT_EQ(daemon.Records("ping ").size(), 1u);
    EXPECT_EQ(CommandRecords(daemon), kCommandRecords);
    EXPECT_EQ(daemon.Records("answer "), std::vector<std::string>{"answer status=0"});
    // The order of what happened on the daemon's side.
    std::vector<std::string> kinds;
    for (const std::string &line : daemon.Records()) {
      kinds.push_back(line.substr(0, line.find(' ')));
    }
    std::vector<std::string> expected = {"session", "hello", "ping", "data", "token",
                                         "token",   "token", "answer", "end"};
    EXPECT_EQ(kinds, expected);
    daemon.Stop();
  }
}

// The daemon's status becomes the exit status (the low 8 bits of -8), with
// the status's text.
TEST(PelcAdminE2e, WrongPasswordExits248) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start({"-s", "-8"}));
  Admin admin;
  zaric_test::RunResult r =
      admin.Run(daemon.host(), {}, {"fingerprint=" + daemon.Words(), "name=x"});
  EXPECT_EQ(r.exit_status, 248) << r.err;
  EXPECT_NE(r.err.find("Failed to authenticate with management"), std::string::npos) << r.err;
  ASSERT_TRUE(daemon.proc().WaitForOutput("end "));
  EXPECT_EQ(CommandRecords(daemon), kCommandRecords);
  EXPECT_EQ(daemon.Records("answer "), std::vector<std::string>{"answer status=-8"});
  daemon.Stop();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Words that differ from the daemon's in one word, or only in letter case:
// the ping is answered, the check fails and nothing is sent.
TEST(PelcAdminE2e, FingerprintMismatchSendsNothing) {
  const struct {
    const char *name;
    std::string (*words)(const std::string &real);
  } rows[] = {
      {"one word differs",
       [](const std::string &real) {
         std::string first = real.substr(0, real.find(' '));
         return (first == "ACE" ? std::string("ACT") : std::string("ACE")) +
                real.substr(real.find(' '));
       }},
      {"lower case", [](const std::string &real) { return Lower(real); }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(kReplyOptions));
    Admin admin;
    std::string words = row.words(daemon.Words());
    ASSERT_NE(words, daemon.Words());
    zaric_test::RunResult r = admin.Run(daemon.host(), {}, {"fingerprint=" + words, "name=x"});
    EXPECT_EQ(r.exit_status, 243) << r.err;
    EXPECT_NE(r.err.find("CERT hash fingerprints mismatch"), std::string::npos) << r.err;
    ASSERT_TRUE(daemon.proc().WaitForOutput("end "));
    // Only the session's own records: any data record (a command, or
    // "bad data" for one the daemon could not read) fails this.
    std::vector<std::string> kinds;
    for (const std::string &line : daemon.Records()) {
      kinds.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"session", "hello", "ping", "end"}))
        << daemon.proc().Out();
    daemon.Stop();
  }
}

// -no_fingerprint skips the check, with or without a fingerprint token,
// after a warning; the token is not sent either way.
TEST(PelcAdminE2e, NoFingerprintWarnsAndGoesThrough) {
  const struct {
    const char *name;
    bool with_token;
  } rows[] = {{"without the token", false}, {"with a wrong token", true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(kReplyOptions));
    Admin admin;
    std::vector<std::string> tokens = {"name=x"};
    if (row.with_token) {
      tokens.insert(tokens.begin(), "fingerprint=A B C D E F G H I J K L");
    }
    zaric_test::RunResult r = admin.Run(daemon.host(), {"-no_fingerprint"}, tokens);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: -no_fingerprint"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("42\n/keys/x.p12\n"), std::string::npos) << r.err;
    ASSERT_TRUE(daemon.proc().WaitForOutput("end "));
    EXPECT_EQ(CommandRecords(daemon), kCommandRecords);
    daemon.Stop();
  }
}

// Neither a fingerprint nor the switch: PelcAdmin gives up before it
// connects.
TEST(PelcAdminE2e, NeitherFingerprintNorSwitchExits253) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(kReplyOptions));
  Admin admin;
  zaric_test::RunResult r = admin.Run(daemon.host(), {}, {"name=x"});
  EXPECT_EQ(r.exit_status, 253) << r.err;
  EXPECT_NE(r.err.find("Missing Parameter"), std::string::npos) << r.err;
  // A probe connection that ends at once: the daemon records it as refused.
  // A connection PelcAdmin had made would have ended before the probe's, and
  // been recorded (as a session or as refused) no later than it.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(qvd_daemon_test::kPort));
    ASSERT_EQ(inet_pton(AF_INET, daemon.host().c_str(), &addr.sin_addr), 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(daemon.proc().WaitForOutput("refused "));
  std::string out = daemon.Stop();
  std::vector<std::string> records;
  for (const std::string &line : zaric_test::Lines(out)) {
    if (!line.empty() && line.rfind("qvd_test_daemon: ", 0) != 0) {
      records.push_back(line);
    }
  }
  ASSERT_EQ(records.size(), 1u) << out;
  EXPECT_EQ(records[0].rfind("refused ", 0), 0u) << out;
}

// A loopback address whose port 18191 the test holds bound but not
// listening: a connect there is refused, and no daemon of a test running at
// the same time can take the address meanwhile.
class HeldAddress {
 public:
  HeldAddress() {
    for (int attempt = 0; attempt < 10 && fd_ < 0; ++attempt) {
      host_ = zaric_test::FreeLoopbackHost(qvd_daemon_test::kPort);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(qvd_daemon_test::kPort));
      if (host_.empty() || inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
        break;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
    if (fd_ < 0) {
      host_.clear();
    }
  }
  ~HeldAddress() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  HeldAddress(const HeldAddress &) = delete;
  HeldAddress &operator=(const HeldAddress &) = delete;

  const std::string &host() const { return host_; }

 private:
  int fd_ = -1;
  std::string host_;
};

// A management host that cannot be resolved, and an address where no
// daemon listens, both fail to connect: 244 (-12).
TEST(PelcAdminE2e, UnreachableManagementExits244) {
  const std::string words = qvd_daemon_test::ExpectedWords();
  HeldAddress held;
  const struct {
    const char *name;
    std::string host;
  } rows[] = {
      {"host not in /etc/hosts", "qvd-no-such-host.invalid"},
      {"no daemon on the address", held.host()},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.host.empty());
    Admin admin;
    zaric_test::RunResult r = admin.Run(row.host, {}, {"fingerprint=" + words, "name=x"});
    EXPECT_EQ(r.exit_status, 244) << r.err;
    EXPECT_NE(r.err.find("Failed to connect to management machine"), std::string::npos) << r.err;
  }
}

// A daemon that refuses the hello ends the session before any command:
// PelcAdmin reports that it could not connect.
TEST(PelcAdminE2e, RefusedHelloExits244) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start({"-H", "5"}));
  Admin admin;
  zaric_test::RunResult r =
      admin.Run(daemon.host(), {}, {"fingerprint=" + daemon.Words(), "name=x"});
  EXPECT_EQ(r.exit_status, 244) << r.err;
  EXPECT_NE(r.err.find("Failed to connect to management machine"), std::string::npos) << r.err;
  ASSERT_TRUE(daemon.proc().WaitForOutput("end "));
  EXPECT_EQ(daemon.Records("hello ").size(), 1u);
  EXPECT_TRUE(daemon.Records("data ").empty());
  daemon.Stop();
}

TEST(PelcAdminE2e, ThreeWordsExit247WithTheUsage) {
  SdkDirs dirs;
  zaric_test::RunResult r =
      zaric_test::Run({PELCADMIN_BINARY, "addapp", "-id", "admin"}, dirs.Env(), kTimeoutMs);
  EXPECT_EQ(r.exit_status, 247) << r.err;
  EXPECT_NE(r.err.find("\n\nUsage:\nPelcAdmin <PA command> [-v] [-d] -id <admin username>"),
            std::string::npos)
      << r.err;
}

std::string ReadCmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While PelcAdmin waits for the daemon's reply, which the daemon holds until
// the test has looked, its command line as other users see it no longer
// holds the password.
TEST(PelcAdminE2e, PasswordLeavesTheCommandLine) {
  Daemon daemon;
  ASSERT_TRUE(daemon.Start({"-D", "go", "-t", "appid=42"}));
  Admin admin;
  zaric_test::Subprocess pa;
  ASSERT_TRUE(
      pa.Start(admin.Argv(daemon.host(), {}, {"fingerprint=" + daemon.Words(), "name=x"}),
               admin.dirs.Env()));
  // The whole command has arrived: PelcAdmin now waits for the reply.
  ASSERT_TRUE(daemon.proc().WaitForOutput("token name=x", kTimeoutMs)) << pa.Err();
  std::string cmdline = ReadCmdline(pa.pid());
  EXPECT_NE(cmdline.find("addapp"), std::string::npos);
  EXPECT_NE(cmdline.find(daemon.host()), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
  // The password still reached the daemon.
  EXPECT_EQ(CommandRecords(daemon), kCommandRecords);
  kill(daemon.proc().pid(), SIGUSR1);
  zaric_test::RunResult r = pa.Wait(kTimeoutMs);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("42\n"), std::string::npos) << r.err;
  daemon.Stop();
}

}  // namespace
