// The server side's demultiplexer on a session of its own, fed datagrams
// directly: requests reach the request handler, the identifier table keeps
// each pending request's size limit until a cancel or a release.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/containers/hash.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"
#include "tests/protocols/hesk/hesk_test_util.h"

namespace {

struct Seen {
  std::vector<int> requests;
  std::vector<int> oid_counts;
  std::vector<int> cancels;
  int result = 0;
};
Seen *g_seen = nullptr;

int OnRequest(ZaricSession *, HeskRequest *request, int id) {
  g_seen->requests.push_back(id);
  g_seen->oid_counts.push_back(hesk_request_get_num_of_oids(request));
  return g_seen->result;
}

int OnCancel(ZaricSession *, int id) {
  g_seen->cancels.push_back(id);
  return 0;
}

// A session on a comm of a server entity, as the demultiplexer sees them;
// nothing is sent, so no connection is needed.
class HeskServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    entity_.hooks[0] = reinterpret_cast<ZaricHookFunc>(OnRequest);
    entity_.hooks[1] = reinterpret_cast<ZaricHookFunc>(OnCancel);
    comm_.local = &entity_;
    session_.comm = &comm_;
    ASSERT_EQ(hesk_server_session_creator(&session_), 0);
  }
  void TearDown() override {
    hesk_server_session_deletor(&session_);
    EXPECT_EQ(session_.etype_state, nullptr);
    g_seen = nullptr;
  }

  int Feed(int type, const std::string &hex) {
    hesk_test::In in{hex};
    in.dg.header.type = htons(static_cast<uint16_t>(type));
    return hesk_server_demult(&session_, &in.dg);
  }

  Seen seen_;
  ZaricEntity entity_{};
  ZaricComm comm_{};
  ZaricSession session_{};
};

// id 7: scope 1, size limit 40, the OIDs 1.3 and 1.4, no second block.
constexpr char kRequest7[] =
    "00000007"
    "00000000"
    "00000002"
    "00000001"
    "00000028"
    "00000002"
    "00000001"
    "00000003"
    "00000002"
    "00000001"
    "00000004";

TEST_F(HeskServerTest, RequestsKeepTheirSizeLimitUntilCancelOrRelease) {
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), -1);
  ASSERT_EQ(Feed(HESK_DG_REQUEST, kRequest7), 0);
  EXPECT_EQ(seen_.requests, std::vector<int>{7});
  EXPECT_EQ(seen_.oid_counts, std::vector<int>{2});
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), 40);
  // A repeated identifier replaces the record it held (the sanitizer build
  // sees the old one freed once).
  ASSERT_EQ(Feed(HESK_DG_REQUEST, kRequest7), 0);
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), 40);

  ASSERT_EQ(Feed(HESK_DG_CANCEL, "00000007"), 0);
  EXPECT_EQ(seen_.cancels, std::vector<int>{7});
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), -1);

  ASSERT_EQ(Feed(HESK_DG_REQUEST, kRequest7), 0);
  EXPECT_EQ(hesk_server_release_request(&session_, 7), 0);
  EXPECT_EQ(hesk_server_release_request(&session_, 7), -1);
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), -1);

  // Without a cancel handler the cancel still drops the record.
  ASSERT_EQ(Feed(HESK_DG_REQUEST, kRequest7), 0);
  entity_.hooks[1] = nullptr;
  ASSERT_EQ(Feed(HESK_DG_CANCEL, "00000007"), 0);
  EXPECT_EQ(hesk_server_get_size_limit(&session_, 7), -1);
  EXPECT_EQ(seen_.cancels, std::vector<int>{7});

  // A request left pending goes with the session (TearDown; LSan checks).
  ASSERT_EQ(Feed(HESK_DG_REQUEST, kRequest7), 0);
}

// RequestHex: request |id| of scope 1 with size limit |limit| for the OID
// 1.3, without the second block.
std::string RequestHex(uint32_t id, uint32_t limit) {
  char hex[11 * 8 + 1];
  snprintf(hex, sizeof hex,
           "%08x"
           "00000000"
           "00000001"
           "00000001"
           "%08x"
           "00000002"
           "00000001"
           "00000003",
           id, limit);
  return hex;
}

// A client may keep many requests pending on one session: the table grows
// under them, and every identifier keeps its own size limit until its
// cancel, whichever entries the growth moved.
TEST_F(HeskServerTest, ManyPendingRequestsKeepTheirOwnSizeLimits) {
  constexpr int kPending = 3000;
  auto limit_of = [](int id) { return 1000 + id * 3; };
  for (int id = 1; id <= kPending; ++id) {
    ASSERT_EQ(Feed(HESK_DG_REQUEST,
                   RequestHex(static_cast<uint32_t>(id), static_cast<uint32_t>(limit_of(id)))),
              0);
  }
  auto *state = static_cast<HeskServerState *>(session_.etype_state);
  EXPECT_EQ(hash_count(state->ids), kPending);
  EXPECT_GE(hash_size(state->ids), kPending / 2) << "the table did not grow with its requests";
  for (int id = 2; id <= kPending; id += 2) {
    char cancel[9];
    snprintf(cancel, sizeof cancel, "%08x", static_cast<unsigned>(id));
    ASSERT_EQ(Feed(HESK_DG_CANCEL, cancel), 0);
  }
  for (int id = 1; id <= kPending; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(hesk_server_get_size_limit(&session_, id), id % 2 == 1 ? limit_of(id) : -1);
  }
  EXPECT_EQ(hesk_server_get_size_limit(&session_, kPending + 1), -1);
}

// The demultiplexer's results: the handler's, or the failure of a datagram
// it cannot use.
TEST_F(HeskServerTest, ResultsOfTheDemultiplexer) {
  struct Row {
    const char *name;
    int type;
    std::string hex;
    int handler_result;
    int want;
  } rows[] = {
      {"handler result is the result", HESK_DG_REQUEST, kRequest7, 3, 3},
      {"no identifier", HESK_DG_REQUEST, "0000", 0, -1},
      {"OIDs cut short", HESK_DG_REQUEST, std::string(kRequest7).substr(0, 64), 0, -1},
      {"a reply is not for the server", HESK_DG_REPLY, "00000001", 0, -2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    seen_.result = row.handler_result;
    EXPECT_EQ(Feed(row.type, row.hex), row.want);
  }
  entity_.hooks[0] = nullptr;
  EXPECT_EQ(Feed(HESK_DG_REQUEST, kRequest7), -1);  // no request handler
}

}  // namespace
