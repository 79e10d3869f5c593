// oxa_server, run for real on a loopback port in a directory holding an empty
// "oxa.conf", driven by the sender's client; its exact stdout lines.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/oxa_payloads.h"
#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_payloads::kFormat;
using oxa_payloads::kHello;
using oxa_payloads::kMsgCnt;
using oxa_server_test::kStartFailed;
using oxa_server_test::Lines;
using oxa_server_test::MakeConfDir;
using oxa_server_test::Server;
using oxa_server_test::ServerArgs;
using oxa_test::Bytes;
using oxa_test::InDg;
using oxa_test::OxaClient;

// A record of format "fmt": msg "hi".
constexpr const char *kFormatted = "02 0A 00 0B 08 00 03 68 69 00";
// A record naming peer index 0x0D, which nothing mapped.
constexpr const char *kUnmapped = "01 0D 00 00 00 00 01";

class OxaServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeConfDir();
    ASSERT_TRUE(server_.Start(dir_));
  }

  // SIGTERM ends the server normally; in the sanitizer build a leak found at
  // exit would make the status non-zero.
  void TearDown() override {
    zaric_test::RunResult r = server_.proc().Stop(SIGTERM);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }

  void Connect(OxaClient *client) {
    ASSERT_TRUE(client->Connect(server_.port())) << client->error();
    ASSERT_TRUE(client->CreateSession(1)) << client->error();
    InDg in;
    ASSERT_TRUE(client->Receive(&in)) << client->error();
    EXPECT_EQ(in.type, oxa_test::kEstablished);
    EXPECT_EQ(in.session_id, 1u);
  }

  void Send(OxaClient *client, int type, const std::string &hex) {
    ASSERT_TRUE(client->SendPayload(type, Bytes(hex))) << client->error();
  }

  std::string StartLine(int session, const OxaClient &client) {
    return "Start session # " + std::to_string(session) +
           " from 127.0.0.1:" + std::to_string(client.LocalPort());
  }

  std::string dir_;
  Server server_;
};

TEST_F(OxaServerProgram, PrintsRecordsAndEndsBadSessions) {
  OxaClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(&client));
  Send(&client, oxa_test::kContext, kMsgCnt);
  Send(&client, oxa_test::kLog, kHello);
  Send(&client, oxa_test::kLog, "02 08 00 03 68 69 00 09 00 00 00 00 01");
  Send(&client, oxa_test::kLog, "01 09 00 FF FF FF FF");
  Send(&client, oxa_test::kLog, std::string(kHello) + "00 00");  // trailing bytes
  Send(&client, oxa_test::kContext, kFormat);
  Send(&client, oxa_test::kLog, kFormatted);
  Send(&client, oxa_test::kBatch, std::string("00 02") + kHello + "01 08 00 02 62 00");
  Send(&client, oxa_test::kBatch, "00 00");
  const std::string echo = "00 01 02 FF 6F 78 61";
  Send(&client, oxa_test::kEchoRequest, echo);
  Send(&client, oxa_test::kVersionRequest, "");

  // The echo answers after everything before it was handled and printed.
  InDg in;
  ASSERT_TRUE(client.Receive(&in)) << client.error();
  EXPECT_EQ(in.type, oxa_test::kEchoReply);
  EXPECT_EQ(in.session_id, 1u);
  EXPECT_EQ(in.payload, Bytes(echo));
  ASSERT_TRUE(client.Receive(&in)) << client.error();
  ASSERT_EQ(in.type, oxa_test::kVersionReply);
  oxa_test::VersionReply v;
  ASSERT_TRUE(oxa_test::ParseVersion(in, &v));
  EXPECT_EQ(v.version, 6000u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_EQ(v.build, 591000010u);
  EXPECT_EQ(v.product, "Zaric SDK 6.0");
  EXPECT_EQ(v.text, "Zaric SDK 6.0 patch=1 build=591000010 6.0");

  std::vector<std::string> expected = {
      StartLine(1, client),         "log 1/1: msg=hello cnt=42 ",
      "log 2/1: msg=hi cnt=1 ",     "log 3/1: cnt=-1 ",
      "log 4/1: msg=hello cnt=42 ", "log 5/1: format=fmt  msg=hi sev=???",
      "log 6/1: msg=hello cnt=42 ", "log 7/1: msg=b ",
  };
  EXPECT_EQ(server_.OutLines(), expected);

  // A record naming an unmapped peer index ends the session: END comes back.
  Send(&client, oxa_test::kLog, kUnmapped);
  ASSERT_TRUE(client.ReceiveType(oxa_test::kEnd, &in)) << client.error();
  EXPECT_EQ(in.session_id, 1u);
  ASSERT_TRUE(server_.proc().WaitForOutput("End session # 1"));
  EXPECT_NE(server_.proc().Err().find("Got bad log or bad stat ! end session!"), std::string::npos)
      << server_.proc().Err();
  expected.push_back("End session # 1");
  EXPECT_EQ(server_.OutLines(), expected);

  // The next connection is session 2; the client's END ends it.
  OxaClient second;
  ASSERT_NO_FATAL_FAILURE(Connect(&second));
  Send(&second, oxa_test::kContext, kMsgCnt);
  Send(&second, oxa_test::kLog, kHello);
  Send(&second, oxa_test::kEnd, "");
  ASSERT_TRUE(server_.proc().WaitForOutput("End session # 2"));
  expected.push_back(StartLine(2, second));
  expected.push_back("log 1/2: msg=hello cnt=42 ");
  expected.push_back("End session # 2");
  EXPECT_EQ(server_.OutLines(), expected);

  // A client that drops its connection in the middle of a batch datagram.
  {
    OxaClient dropping;
    ASSERT_NO_FATAL_FAILURE(Connect(&dropping));
    expected.push_back(StartLine(3, dropping));
    Send(&dropping, oxa_test::kContext, kMsgCnt);
    oxa_test::OutDg batch(oxa_test::kBatch);
    oxa_test::OxaWriter w(batch.dg());
    w.U16(3).Hex(kHello).Hex(kHello).Hex(kHello);
    std::vector<uint8_t> wire = batch.Wire();
    ASSERT_TRUE(dropping.SendBytes(std::span<const uint8_t>(wire).first(wire.size() / 2)));
  }
  ASSERT_TRUE(server_.proc().WaitForOutput("End session # 3"));
  expected.push_back("End session # 3");

  // ... and the server serves the next one.
  OxaClient fourth;
  ASSERT_NO_FATAL_FAILURE(Connect(&fourth));
  Send(&fourth, oxa_test::kContext, kMsgCnt);
  Send(&fourth, oxa_test::kLog, kHello);
  Send(&fourth, oxa_test::kEchoRequest, "");
  ASSERT_TRUE(fourth.ReceiveType(oxa_test::kEchoReply, &in)) << fourth.error();
  expected.push_back(StartLine(4, fourth));
  expected.push_back("log 1/4: msg=hello cnt=42 ");
  EXPECT_EQ(server_.OutLines(), expected);
}

// A record reaches the reader of the server's output while the server goes
// on waiting: the client asks for no answer and nobody stops the server.
TEST_F(OxaServerProgram, RecordIsPrintedWhileTheServerWaits) {
  OxaClient client;
  ASSERT_NO_FATAL_FAILURE(Connect(&client));
  Send(&client, oxa_test::kContext, kMsgCnt);
  Send(&client, oxa_test::kLog, kHello);
  EXPECT_TRUE(server_.proc().WaitForOutput("log 1/1: msg=hello cnt=42 \n"));
  EXPECT_FALSE(server_.proc().Ended());
}

// A stop signal ends the server with status 0 after the open sessions were
// ended and everything printed was flushed, whichever of the two it is.
TEST(OxaServerStop, StopSignalsEndItCleanly) {
  struct Row {
    const char *what;
    int sig;
  } const rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  std::string dir = MakeConfDir();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Server server;
    ASSERT_TRUE(server.Start(dir));
    OxaClient client;
    ASSERT_TRUE(client.Connect(server.port())) << client.error();
    ASSERT_TRUE(client.CreateSession(1)) << client.error();
    ASSERT_TRUE(client.SendPayload(oxa_test::kContext, Bytes(kMsgCnt))) << client.error();
    ASSERT_TRUE(client.SendPayload(oxa_test::kLog, Bytes(kHello))) << client.error();
    ASSERT_TRUE(client.SendPayload(oxa_test::kEchoRequest, {})) << client.error();
    InDg in;
    ASSERT_TRUE(client.ReceiveType(oxa_test::kEchoReply, &in)) << client.error();

    zaric_test::RunResult r = server.proc().Stop(row.sig);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> expected = {
        "Start session # 1 from 127.0.0.1:" + std::to_string(client.LocalPort()),
        "log 1/1: msg=hello cnt=42 ", "End session # 1"};
    EXPECT_EQ(Lines(r.out), expected);
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(client.WaitClosed()) << client.error();
  }
}

// The sender tool of the demo, against the real server.
TEST_F(OxaServerProgram, SenderToolRunsTheDemo) {
  zaric_test::RunResult r = zaric_test::Run({OXA_SENDER_BINARY, std::to_string(server_.port())});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sender: echo 0xb04 came back with the same 4 bytes"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sender: version 6000 patch 1 build 591000010 product \"Zaric SDK 6.0\""),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(server_.proc().WaitForOutput("End session # 1"));
  std::vector<std::string> lines = server_.OutLines();
  ASSERT_EQ(lines.size(), 8u) << server_.proc().Out();
  EXPECT_EQ(lines[0].rfind("Start session # 1 from 127.0.0.1:", 0), 0u) << lines[0];
  const std::vector<std::string> logs(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "log 1/1: msg=hello cnt=42 ",
                      "log 2/1: msg=again cnt=43 ",
                      "log 3/1: msg=third cnt=44 ",
                      "log 4/1: msg=batch-1 cnt=1 ",
                      "log 5/1: msg=batch-2 cnt=2 ",
                      "log 6/1: format=fmt  msg=hi sev=???",
                  }));
  EXPECT_EQ(lines.back(), "End session # 1");
}

// The writer of the sender produces the example payloads byte for byte.
TEST(OxaSenderWriter, WritesTheExamplePayloads) {
  oxa_test::OutDg context(oxa_test::kContext);
  oxa_test::OxaWriter c(context.dg());
  c.Field(8, oxa_test::kString, "msg").Field(9, oxa_test::kInt, "cnt");
  EXPECT_EQ(oxa_test::ToHex(context.payload()), oxa_test::ToHex(Bytes(kMsgCnt)));

  oxa_test::OutDg record(oxa_test::kLog);
  oxa_test::OxaWriter r(record.dg());
  r.Record(2).Item(8).Str("hello").Item(9).U32(42);
  EXPECT_EQ(oxa_test::ToHex(record.payload()), oxa_test::ToHex(Bytes(kHello)));
  EXPECT_EQ(oxa_test::ToHex(std::span<const uint8_t>(record.Wire()).first(12)),
            "00 00 00 1c 01 01 0a 01 00 00 00 01");

  oxa_test::OutDg create(oxa_test::kCreateSession, 1, 0);
  EXPECT_EQ(oxa_test::ToHex(create.Wire()), "00 00 00 0c 01 01 00 01 00 00 00 01");
}

// Start-up failures and the argument check, each on the real binary.
TEST(OxaServerExit, UsageAndStartFailures) {
  std::string dir = MakeConfDir();
  std::string empty = zaric_test::TempDir();  // no oxa.conf
  int port = zaric_test::FreeLoopbackPort();

  // A port that is taken: held here, on the address the server binds.
  int taken = 0;
  int held = zaric_test::ListenOnLoopback(&taken);
  ASSERT_GE(held, 0);

  struct Row {
    const char *what;
    std::vector<std::string> argv;
    std::string conf_dir;
    std::string err;
  };
  const Row rows[] = {
      {"two arguments", ServerArgs(port, {"one", "two"}), dir,
       "Usage:oxa_server [zaric-env conf]\n"},
      {"-v options after two arguments do not count",
       {OXA_SERVER_BINARY, "one", "two", "-v", "oxa_server", "port", std::to_string(port)},
       dir,
       "Usage:oxa_server [zaric-env conf]\n"},
      {"no oxa.conf", ServerArgs(port), empty,
       "OXA Server: zaric_init failed...Unable to create environment\n"},
      {"a bad entity key", ServerArgs(port, {"-v", "oxa_server", "conn_buf_size", "abc"}), dir,
       "zaric_init_entity for oxa_server failed."},
      {"a taken port", ServerArgs(taken), dir, kStartFailed},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    zaric_test::RunResult r = zaric_test::Run(row.argv, {"ZARICDIR=" + row.conf_dir});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  close(held);

  // One argument is accepted (the -v options of Start do not count).
  Server one;
  ASSERT_TRUE(one.Start(dir, {"conf-arg"}));
  EXPECT_EQ(one.proc().Stop(SIGTERM).exit_status, 0);
}

}  // namespace
