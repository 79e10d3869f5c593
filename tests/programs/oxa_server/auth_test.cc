// oxa_server's authenticated port, driven by the sender's SDK mode: two real
// processes on loopback, each with its own SDK directory holding its policy
// file and key file. The server's directory is the one tests/isolate.sh gives
// the test; the sender's is a second temporary one.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/set/ktset.h"
#include "securechannel/keyfile.h"
#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/subprocess.h"

namespace {

using oxa_server_test::Launch;
using oxa_server_test::Lines;
using oxa_server_test::Server;

// Both processes name their own address 127.0.0.1, so that the key-file
// records and the printed peer addresses are the same on every host.
constexpr const char *kVirtualAddr = "MSP_SOMEIP_ADDR=127.0.0.1";
constexpr const char *kPolicyFile = "policy.txt";
constexpr const char *kKeyFile = "authkeys.C";
constexpr const char *kPeerRecord = "127.0.0.1";
// The control security key both sides were given out of band.
constexpr const char *kControlKey = "shared-secret";

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A policy file whose inbound and outbound rules give |methods| for the
// service |service|, any peer and port.
std::string Policy(const std::string &service, const std::string &methods) {
  const std::string rule = "ANY; ANY; ANY; " + service + "; " + methods + "\n";
  return "#!Format 2.0\n[Inbound rules]\n" + rule + "[Outbound rules]\n" + rule;
}

// WritePeerKey writes a key file holding one peer record, for 127.0.0.1,
// with the control security key and nothing else.
void WritePeerKey(const std::string &dir) {
  KtSet *top = ktobj_new("keys");
  ASSERT_NE(top, nullptr);
  KtSet *record = ktobj_getobj(top, kPeerRecord, 1);
  ASSERT_NE(record, nullptr);
  std::string key = kControlKey;
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(key.data()),
                static_cast<int>(key.size()));
  EXPECT_EQ(keyfile_write_set((dir + "/" + kKeyFile).c_str(), top), 0);
  ktobj_free(top);
}

// One side's SDK directory.
struct Side {
  std::string dir;
  std::vector<std::string> options;  // the -v options naming its files

  Side(std::string d, const std::string &policy, const std::string &shared_local = "")
      : dir(std::move(d)) {
    WriteFile(dir + "/" + kPolicyFile, policy);
    options = {"-v", "zaric_vix_policy_file", kPolicyFile};
    if (!shared_local.empty()) {
      options.insert(options.end(), {"-v", "zaric_shared_local_path", shared_local});
    }
  }
};

// An oxa_server listening on a plain and an authenticated port of 127.0.0.1.
class AuthServer {
 public:
  // Start tries other authenticated ports when one was taken in between.
  bool Start(const Side &side, std::vector<std::string> env = {}) {
    WriteFile(side.dir + "/oxa.conf", "");
    env.push_back(kVirtualAddr);
    for (int attempt = 0; attempt < 5; ++attempt) {
      auth_port_ = zaric_test::FreeLoopbackPort();
      std::vector<std::string> extra = {"-v", "oxa_server", "auth_port",
                                        std::to_string(auth_port_)};
      extra.insert(extra.end(), side.options.begin(), side.options.end());
      server_ = std::make_unique<Server>();
      if (server_->Start(side.dir, extra, Launch{env, 0})) {
        return true;
      }
    }
    return false;
  }

  int auth_port() const { return auth_port_; }
  Server &server() { return *server_; }

 private:
  int auth_port_ = 0;
  std::unique_ptr<Server> server_;
};

zaric_test::RunResult RunSender(const Side &side, int auth_port) {
  std::vector<std::string> argv = {OXA_SENDER_BINARY, "--sdk", std::to_string(auth_port),
                                   "127.0.0.1"};
  argv.insert(argv.end(), side.options.begin(), side.options.end());
  return zaric_test::Run(argv, {"ZARICDIR=" + side.dir, kVirtualAddr});
}

// SenderPort reads the sender's own port from its "connected" line; 0 when
// the line is missing.
int SenderPort(const std::string &out, int auth_port) {
  const std::string prefix =
      "sender: connected to 127.0.0.1:" + std::to_string(auth_port) + " from port ";
  for (const std::string &line : Lines(out)) {
    if (line.rfind(prefix, 0) == 0) {
      return atoi(line.c_str() + prefix.size());
    }
  }
  return 0;
}

// What the server prints for the sender's session |n| from |port|: exactly
// the lines of the plain run.
std::vector<std::string> SessionLines(int n, int port) {
  const std::string s = std::to_string(n);
  return {"Start session # " + s + " from 127.0.0.1:" + std::to_string(port),
          "log 1/" + s + ": msg=hello cnt=42 ",
          "log 2/" + s + ": msg=again cnt=43 ",
          "log 3/" + s + ": msg=third cnt=44 ",
          "log 4/" + s + ": msg=batch-1 cnt=1 ",
          "log 5/" + s + ": msg=batch-2 cnt=2 ",
          "log 6/" + s + ": format=fmt  msg=hi sev=???",
          "End session # " + s};
}

// SendAndExpect runs the sender once and checks that the server printed its
// session as session |n|, after the lines in |*expected|, which it extends.
void SendAndExpect(AuthServer *server, const Side &client, int n,
                   std::vector<std::string> *expected) {
  zaric_test::RunResult r = RunSender(client, server->auth_port());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sender: echo 0xb04 came back with the same 4 bytes"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sender: END sent"), std::string::npos) << r.out;
  int port = SenderPort(r.out, server->auth_port());
  ASSERT_GT(port, 0) << r.out;
  ASSERT_TRUE(server->server().proc().WaitForOutput("End session # " + std::to_string(n)))
      << server->server().proc().Out() << server->server().proc().Err();
  for (const std::string &line : SessionLines(n, port)) {
    expected->push_back(line);
  }
  EXPECT_EQ(server->server().OutLines(), *expected) << server->server().proc().Err();
}

void StopCleanly(AuthServer *server) {
  zaric_test::RunResult r = server->server().proc().Stop(SIGTERM);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

std::string ServerDir() {
  const char *dir = getenv("ZARICDIR");
  return dir != nullptr ? dir : zaric_test::TempDir();
}

// Both processes are given one shared directory: "local" proves that they
// run on one host.
TEST(OxaServerAuth, LocalMethodCarriesTheSession) {
  std::string shared = zaric_test::TempDir();
  Side server_side(ServerDir(), Policy("oxa", "local"), shared);
  Side client_side(zaric_test::TempDir(), Policy("oxa", "local"), shared);
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side));
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(SendAndExpect(&server, client_side, 1, &expected));
  StopCleanly(&server);
}

// Over ktn1 the first connection derives a shared key from the control
// security key; the second can only authenticate with that stored key,
// since the control security key is gone from both files by then.
TEST(OxaServerAuth, Ktn1StoresTheSharedKeyAndUsesItAgain) {
  Side server_side(ServerDir(), Policy("oxa", "ktn1"));
  Side client_side(zaric_test::TempDir(), Policy("oxa", "ktn1"));
  WritePeerKey(server_side.dir);
  WritePeerKey(client_side.dir);
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side));
  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(SendAndExpect(&server, client_side, 1, &expected));

  for (const Side *side : {&server_side, &client_side}) {
    std::string path = side->dir + "/" + kKeyFile;
    SCOPED_TRACE(path);
    KtSet *set = keyfile_read_set_file(path.c_str());
    ASSERT_NE(set, nullptr);
    KtSet *record = ktobj_getobj(set, kPeerRecord, 0);
    ASSERT_NE(record, nullptr) << ktset_to_string(nullptr, 0, set);
    EXPECT_GT(ktobj_get_buf_len(record, "key"), 1);
    EXPECT_STRNE(ktobj_get(record, "hash"), "");
    EXPECT_STREQ(ktobj_get(record, "password"), "");
    ktobj_free(set);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  ASSERT_NO_FATAL_FAILURE(SendAndExpect(&server, client_side, 2, &expected));
  StopCleanly(&server);
}

// The server of the refusal tests: its policy has rules for another service
// only, and it has no "auth_type", so it finds no method for "oxa".
constexpr const char *kNoMethodPolicy =
    "#!Format 2.0\n"
    "[Inbound rules]\n"
    "ANY; ANY; ANY; hesk; ktn1\n";

// A server that finds no method for the service offers "deny"; the client
// either runs it or finds nothing it may choose. Either way the sender's
// session ends with VIX_FAILURE and the server starts no session.
TEST(OxaServerAuth, ServerWithoutMethodForTheServiceRefuses) {
  Side server_side(ServerDir(), kNoMethodPolicy);
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side));

  struct Row {
    const char *client_methods;
    int code;
    const char *text;
  } const rows[] = {
      {"ktn1, deny", 122, "VIX Error for oxa: Authentication between client and server failed"},
      {"ktn1", 119,
       "VIX Error for oxa: Client could not choose an authentication method for service oxa"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.client_methods);
    Side client_side(zaric_test::TempDir(), Policy("oxa", row.client_methods));
    zaric_test::RunResult r = RunSender(client_side, server.auth_port());
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(" ended with VIX_FAILURE\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("sender: authentication failed with code " + std::to_string(row.code) +
                         ": " + row.text),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("ESTABLISHED"), std::string::npos) << r.out;
  }
  StopCleanly(&server);
  EXPECT_EQ(server.server().proc().Out(), "");
}

// The line is on topic "VIX" at sub-level 0, which ZARIC_DEBUG_LEVEL opens.
TEST(OxaServerAuth, ServerLogsTheMissingMethodOnTopicVix) {
  Side server_side(ServerDir(), kNoMethodPolicy);
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side, {"ZARIC_DEBUG_LEVEL=1"}));
  Side client_side(zaric_test::TempDir(), Policy("oxa", "ktn1, deny"));
  zaric_test::RunResult r = RunSender(client_side, server.auth_port());
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_TRUE(server.server().proc().WaitForOutput(
      "VIX Error: Server could not find authentication method for service oxa. Peer is localhost"))
      << server.server().proc().Err();
  StopCleanly(&server);
}

}  // namespace
