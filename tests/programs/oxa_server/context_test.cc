// oxa_server against clients that load its session contexts: many idle
// sessions on one connection, and context objects crafted to collide.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/containers/hash.h"
#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/colliding_names.h"
#include "tests/support/proc_status.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_test::InDg;
using oxa_test::OxaClient;

class OxaServerContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(oxa_server_test::MakeConfDir()));
    ASSERT_TRUE(client_.Connect(server_.port())) << client_.error();
    ASSERT_TRUE(client_.CreateSession(1)) << client_.error();
    InDg in;
    ASSERT_TRUE(client_.Receive(&in)) << client_.error();
    ASSERT_EQ(in.type, oxa_test::kEstablished);
  }

  // SIGTERM ends the server with status 0; a crash or a sanitizer report
  // fails.
  void TearDown() override {
    zaric_test::RunResult r = server_.proc().Stop(SIGTERM);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }

  oxa_server_test::Server server_;
  OxaClient client_;
};

// Clients of later protocols hold many sessions on one comm, so there is no
// session limit: an idle session, with the context the server gives it,
// must stay small instead. 12,000 of them on one connection cost at most
// 1.5 KiB each (about 1.25 KiB measured: the SDK's session record and RPC
// wait list, the comm's table entry, the log-record state and index map, the
// program's record, and the context with its table, object array and seven
// predefined fields).
TEST_F(OxaServerContext, IdleSessionsStaySmall) {
  constexpr int kSessions = 12000;
  constexpr int kBurst = 500;  // written, then their ESTABLISHED answers read
  ASSERT_TRUE(server_.proc().WaitForOutput("Start session # 1 "));
  const long long before = zaric_test::ProcStatusKb(server_.pid(), "VmRSS") * 1024;
  ASSERT_GT(before, 0);

  for (int first = 2; first < kSessions + 2; first += kBurst) {
    std::vector<uint8_t> burst;
    for (int id = first; id < first + kBurst; ++id) {
      oxa_test::OutDg create(oxa_test::kCreateSession, static_cast<uint32_t>(id), 0);
      std::vector<uint8_t> wire = create.Wire();
      burst.insert(burst.end(), wire.begin(), wire.end());
    }
    ASSERT_TRUE(client_.SendBytes(burst)) << client_.error();
    for (int i = 0; i < kBurst; ++i) {
      InDg in;
      ASSERT_TRUE(client_.Receive(&in)) << client_.error();
      ASSERT_EQ(in.type, oxa_test::kEstablished);
    }
  }
  ASSERT_TRUE(server_.proc().WaitForOutput(
      "Start session # " + std::to_string(kSessions + 1) + " from", 30000));
  const long long after = zaric_test::ProcStatusKb(server_.pid(), "VmRSS") * 1024;
  const long long per_session = (after - before) / kSessions;
  RecordProperty("rss_bytes_per_session", std::to_string(per_session));
#ifdef ZARIC_SANITIZED
  // The sanitizer's redzones and quarantine make the resident set say
  // nothing about the server's own allocations.
  GTEST_SKIP() << "resident set not checked in the sanitizer build (" << per_session
               << " bytes per session)";
#else
  constexpr long long kBoundPerSession = 1536;
  EXPECT_LE(per_session, kBoundPerSession) << "before " << before << ", after " << after;
#endif
}

// Fields crafted so that every hash_obj2key is one value (names alike under
// hash_str_hash; value types chosen to cancel other names' hashes) are
// stored and printed as any other fields.
TEST_F(OxaServerContext, CraftedCollidingFieldsPrintAsBefore) {
  const std::vector<std::string> names = zaric_test::CollidingNames(11);
  ASSERT_EQ(names.size(), 2048u);
  const unsigned int key = hash_str_hash(names[0].c_str()) ^ oxa_test::kString;
  uint32_t peer = 0;
  for (size_t first = 0; first < names.size(); first += 512) {
    oxa_test::OutDg context(oxa_test::kContext);
    oxa_test::OxaWriter w(context.dg());
    for (size_t i = first; i < first + 512; ++i) {
      w.Field(++peer, oxa_test::kString, names[i]);
      // Another name, whose unknown value type gives it the same key.
      std::string other = "x" + std::to_string(i);
      w.Field(++peer, static_cast<int>(hash_str_hash(other.c_str()) ^ key), other);
    }
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(client_.Send(context)) << client_.error();
  }
  oxa_test::OutDg record(oxa_test::kLog);
  oxa_test::OxaWriter r(record.dg());
  // Peer indices 1, 2049 and 4095: the first, a middle and the last name.
  r.Record(3).Item(1).Str("first").Item(2049).Str("middle").Item(4095).Str("last");
  ASSERT_TRUE(client_.Send(record)) << client_.error();
  ASSERT_TRUE(client_.SendPayload(oxa_test::kEchoRequest, {})) << client_.error();
  InDg in;
  ASSERT_TRUE(client_.ReceiveType(oxa_test::kEchoReply, &in)) << client_.error();

  const std::vector<std::string> lines = server_.OutLines();
  ASSERT_EQ(lines.size(), 2u) << server_.proc().Out();
  EXPECT_EQ(lines[1],
            "log 1/1: " + names[0] + "=first " + names[1024] + "=middle " + names[2047] + "=last ");
}

}  // namespace
