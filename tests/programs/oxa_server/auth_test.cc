// oxa_server's authenticated port, driven by the sender's SDK mode: two real
// processes on loopback, each with its own SDK directory holding its policy
// file and key file. The server's directory is the one tests/isolate.sh gives
// the test; the sender's is a second temporary one.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/set/ktset.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/methods/ktn1.h"
#include "tests/programs/oxa_server/auth_port.h"
#include "tests/programs/oxa_server/server_process.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/oxa_payloads.h"
#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"

namespace {

using oxa_server_test::kPeerRecord;
using oxa_server_test::kPolicyFile;
using oxa_server_test::kVirtualAddr;
using oxa_server_test::Launch;
using oxa_server_test::Lines;
using oxa_server_test::Policy;
using oxa_server_test::Server;
using oxa_server_test::SessionLines;
using oxa_server_test::WriteFile;

constexpr const char *kKeyFile = "authkeys.C";

void WritePeerKey(const std::string &dir) {
  oxa_server_test::WritePeerKey(dir + "/" + kKeyFile);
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
    env.push_back(kVirtualAddr);
    return oxa_server_test::StartWithAuthPort(side.dir, side.options, Launch{env, 0}, &server_,
                                              &auth_port_);
  }

  int auth_port() const { return auth_port_; }
  Server &server() { return *server_; }

 private:
  int auth_port_ = 0;
  std::unique_ptr<Server> server_;
};

zaric_test::RunResult RunSender(const Side &side, int auth_port) {
  return oxa_server_test::RunSender(side.dir, side.options, auth_port, {kVirtualAddr});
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

// A raw peer of the authenticated port: the test writes the handshake's
// bytes itself on an OxaClient's connection, and reads with a hang guard.
using zaric_test::Be32;
using zaric_test::StrField;

constexpr int kHangGuardMs = 10000;
// The service number of "oxa".
constexpr uint32_t kOxaService = 68;

std::string Ip(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return std::string(reinterpret_cast<const char *>(&a), 4);
}

// ReadExactly reads |n| bytes; false on the end of the stream or when they
// do not come within the guard.
bool ReadExactly(int fd, size_t n, std::string *out) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kHangGuardMs) != 1) {
      return false;
    }
    char buf[4096];
    size_t want = std::min(sizeof buf, n - out->size());
    ssize_t got = recv(fd, buf, want, 0);
    if (got <= 0) {
      return false;
    }
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// ExpectBytes reads as many bytes as |want| holds and compares them.
::testing::AssertionResult ExpectBytes(int fd, const std::string &want) {
  std::string got;
  if (!ReadExactly(fd, want.size(), &got)) {
    return ::testing::AssertionFailure()
           << "only " << got.size() << " of " << want.size() << " bytes came";
  }
  if (got != want) {
    return ::testing::AssertionFailure() << "other bytes came";
  }
  return ::testing::AssertionSuccess();
}

// ReadSetMessage reads one set message of the methods: its length word and
// its body, both kept.
bool ReadSetMessage(int fd, std::string *out) {
  std::string length;
  std::string body;
  if (!ReadExactly(fd, 4, &length)) {
    return false;
  }
  uint32_t n = zaric_test::ReadBe32(length, 0);
  if (n < 1 || n > 10240 || !ReadExactly(fd, n, &body)) {
    return false;
  }
  *out = length + body;
  return true;
}

bool SendRaw(oxa_test::OxaClient *client, const std::string &bytes) {
  return client->SendBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

// EndsWithoutMore: the server closes the connection and sends nothing more.
bool EndsWithoutMore(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, kHangGuardMs) == 1 && recv(fd, &byte, 1, 0) == 0;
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

// A peer that hands the server its own init message back (which carries a
// valid signature) is refused with 311, and the server's key file keeps
// every byte: the control security key is not spent, so the real peer still
// makes first contact with it.
TEST(OxaServerAuth, ReflectedInitMessageLeavesTheControlSecurityKey) {
  Side server_side(ServerDir(), Policy("oxa", "ktn1"));
  Side client_side(zaric_test::TempDir(), Policy("oxa", "ktn1"));
  WritePeerKey(server_side.dir);
  WritePeerKey(client_side.dir);
  // The server's own record, made now as the server would make it at the
  // first ktn1 connection, so that the file has nothing left to gain.
  const std::string key_file = server_side.dir + "/" + kKeyFile;
  keyfile *kf = ktn1_keyfile_create(key_file.c_str(), "ktn1");
  ASSERT_NE(kf, nullptr);
  ASSERT_NE(keyfile_get_mine(kf), nullptr);
  keyfile_destroy(kf);
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side, {"ZARIC_DEBUG_LEVEL=1"}));
  const std::string before = zaric_test::ReadFile(key_file);
  ASSERT_NE(before, "");

  oxa_test::OxaClient raw;
  ASSERT_TRUE(raw.Connect(server.auth_port())) << raw.error();
  ASSERT_TRUE(SendRaw(
      &raw, Be32(0x59000000) + Be32(kOxaService) + StrField("local_vix_name") + StrField("")));
  ASSERT_TRUE(ExpectBytes(
      raw.fd(), Be32(0x59000000) + StrField("local_vix_name") + Be32(1) + StrField("ktn1")));
  ASSERT_TRUE(SendRaw(&raw, StrField("ktn1")));
  // ktn1 above version 0x4FFFFFFF: the addresses first, then the server's
  // init message, since it holds no key for 127.0.0.1 yet.
  ASSERT_TRUE(ExpectBytes(raw.fd(), Be32(4) + Ip("127.0.0.1")));
  ASSERT_TRUE(SendRaw(&raw, Be32(4) + Ip("127.0.0.1")));
  std::string init;
  ASSERT_TRUE(ReadSetMessage(raw.fd(), &init));
  ASSERT_TRUE(SendRaw(&raw, init));
  EXPECT_TRUE(EndsWithoutMore(raw.fd()));
  raw.Close();
  EXPECT_TRUE(server.server().proc().WaitForOutput("ktn1: peer init message carries our own key"))
      << server.server().proc().Err();
  EXPECT_TRUE(server.server().proc().WaitForOutput("failed (311)")) << server.server().proc().Err();
  EXPECT_EQ(zaric_test::ReadFile(key_file), before);

  std::vector<std::string> expected;
  ASSERT_NO_FATAL_FAILURE(SendAndExpect(&server, client_side, 1, &expected));
  StopCleanly(&server);
}

// A client at version 0x41000000 or below sends no VIX name: it takes the
// server's default identity, exchanges addresses, is given the one method
// the server chose and the result word, and runs its session as any other
// client does.
TEST(OxaServerAuth, OlderClientWithoutNameGetsTheSingleMethod) {
  Side server_side(ServerDir(), Policy("oxa", "none"));
  AuthServer server;
  ASSERT_TRUE(server.Start(server_side));

  oxa_test::OxaClient raw;
  ASSERT_TRUE(raw.Connect(server.auth_port())) << raw.error();
  ASSERT_TRUE(SendRaw(&raw, Be32(0x41000000) + Be32(kOxaService)));
  // The server's word and its address list; then ours, answered with the
  // method and the result.
  ASSERT_TRUE(ExpectBytes(raw.fd(), Be32(0x59000000) + Be32(4) + Ip("127.0.0.1")));
  ASSERT_TRUE(SendRaw(&raw, Be32(4) + Ip("127.0.0.1")));
  ASSERT_TRUE(ExpectBytes(raw.fd(), StrField("none") + Be32(1)));

  ASSERT_TRUE(raw.CreateSession(1)) << raw.error();
  oxa_test::InDg in;
  ASSERT_TRUE(raw.Receive(&in)) << raw.error();
  EXPECT_EQ(in.type, oxa_test::kEstablished);
  ASSERT_TRUE(raw.SendPayload(oxa_test::kContext, oxa_test::Bytes(oxa_payloads::kMsgCnt)));
  ASSERT_TRUE(raw.SendPayload(oxa_test::kLog, oxa_test::Bytes(oxa_payloads::kHello)));
  const int port = raw.LocalPort();
  ASSERT_TRUE(server.server().proc().WaitForOutput("log 1/1: "))
      << server.server().proc().Out() << server.server().proc().Err();
  raw.Close();
  ASSERT_TRUE(server.server().proc().WaitForOutput("End session # 1"))
      << server.server().proc().Err();
  const std::vector<std::string> expected = {
      "Start session # 1 from 127.0.0.1:" + std::to_string(port), "log 1/1: msg=hello cnt=42 ",
      "End session # 1"};
  EXPECT_EQ(server.server().OutLines(), expected) << server.server().proc().Err();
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
