// The client side's ring arithmetic and input limits, and the request
// parameters: what the datagram exchanges reach only with difficulty.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "protocols/yor/yor_client_internal.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_session.h"

namespace {

constexpr uint32_t kRingSize = 16;

// A ring over a buffer of the test's own.
struct TestRing {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kRingSize, 0);
  YorRing ring{bytes.data(), kRingSize, 0, 0, 0};
};

// What the ring holds from its first byte on, read through the
// intersection as the flow processing reads it.
std::string Held(const YorRing &ring) {
  std::string out;
  YorInterval iv{ring.first, static_cast<int32_t>(ring.held), YOR_IV_DATA};
  while (true) {
    const uint8_t *p = nullptr;
    int n = zaric::yor_intersect_interval_with_cyclic(&iv, &ring, &p);
    if (n <= 0) {
      break;
    }
    out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    iv.start += static_cast<uint32_t>(n);
    iv.length -= n;
  }
  return out;
}

TEST(YorIntersect, ContiguousPartOfTheHeldBytes) {
  struct Row {
    const char *name;
    uint32_t read, held, first;
    uint32_t start;
    int32_t length;
    int want;        // result
    int want_index;  // ring index the out pointer addresses (result > 0)
  };
  const Row rows[] = {
      {"starts before the first held byte", 2, 8, 100, 99, 10, -1, 0},
      {"starts at the end of the held bytes", 2, 8, 100, 108, 10, 0, 0},
      {"starts beyond the held bytes", 2, 8, 100, 120, 10, 0, 0},
      {"inside, up to the end of the held bytes", 2, 8, 100, 103, 100, 5, 5},
      {"inside, cut by its own length", 2, 8, 100, 103, 2, 2, 5},
      {"held bytes wrap: up to the ring's end", 12, 10, 100, 101, 100, 3, 13},
      {"held bytes wrap: the part at the front", 12, 10, 100, 104, 100, 6, 0},
      {"held bytes end exactly at the ring's end", 12, 4, 100, 100, 100, 4, 12},
      {"unlimited length", 0, 16, 0, 0, static_cast<int32_t>(YOR_UNLIMITED), 16, 0},
      // The ring's stream ran past 4 GiB: offsets compare by distance.
      {"stream offsets wrapped past 4 GiB", 0, 8, 0xFFFFFFFCu, 2, 100, 2, 6},
      {"before a first byte near 4 GiB", 0, 8, 0xFFFFFFFCu, 0xFFFFFFF0u, 100, -1, 0},
  };
  std::vector<uint8_t> bytes(kRingSize);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    YorRing ring{bytes.data(), kRingSize, row.read, row.held, row.first};
    YorInterval iv{row.start, row.length, YOR_IV_DATA};
    const uint8_t *out = nullptr;
    EXPECT_EQ(zaric::yor_intersect_interval_with_cyclic(&iv, &ring, &out), row.want);
    if (row.want > 0) {
      EXPECT_EQ(out, bytes.data() + row.want_index);
    }
  }
}

TEST(YorRing, PushIsWholeOrNothingAndWraps) {
  TestRing t;
  ASSERT_TRUE(zaric::yor_ring_push(&t.ring, "abcdefghij", 10));
  zaric::yor_ring_drop(&t.ring, 8);
  EXPECT_EQ(t.ring.first, 8u);
  EXPECT_EQ(Held(t.ring), "ij");

  // 12 bytes behind the 2 held ones: 4 up to the ring's end, 8 at its front.
  ASSERT_TRUE(zaric::yor_ring_push(&t.ring, "KLMNOPQRSTUV", 12));
  EXPECT_EQ(t.ring.held, 14u);
  EXPECT_EQ(Held(t.ring), "ijKLMNOPQRSTUV");

  // 3 bytes into 2 free ones: refused, nothing changed.
  EXPECT_FALSE(zaric::yor_ring_push(&t.ring, "xyz", 3));
  EXPECT_EQ(t.ring.held, 14u);
  EXPECT_EQ(Held(t.ring), "ijKLMNOPQRSTUV");

  // Exactly the free room fills it.
  ASSERT_TRUE(zaric::yor_ring_push(&t.ring, "wx", 2));
  EXPECT_EQ(Held(t.ring), "ijKLMNOPQRSTUVwx");

  // Dropping more than is held empties it and moves the first offset by
  // what was held.
  zaric::yor_ring_drop(&t.ring, 100);
  EXPECT_EQ(t.ring.held, 0u);
  EXPECT_EQ(t.ring.first, 24u);
  ASSERT_TRUE(zaric::yor_ring_push(&t.ring, "0123456789ABCDEF", 16));
  EXPECT_EQ(Held(t.ring), "0123456789ABCDEF");
}

// A session with a client state made by hand: its input stands near the
// offset from which stream words mean "unlimited" and "end not known".
class YorPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.input = {input_bytes_.data(), kRingSize, 0, 0, YOR_UNLIMITED - 10};
    state_.input_end = YOR_END_UNKNOWN;
    session_.etype_state = &state_;
  }

  std::vector<uint8_t> input_bytes_ = std::vector<uint8_t>(kRingSize, 0);
  YorClientState state_{};
  ZaricSession session_{};
};

TEST_F(YorPushTest, InputNeverReachesTheUnlimitedMark) {
  EXPECT_EQ(yor_push_data(&session_, "123456789", 9), 0);
  // One more byte would end the input at 0x40000000.
  EXPECT_EQ(yor_push_data(&session_, "x", 1), -1);
  EXPECT_EQ(state_.input.held, 9u);
  EXPECT_EQ(Held(state_.input), "123456789");
  // The end still goes in, just below the mark.
  EXPECT_EQ(yor_push_data(&session_, nullptr, 0), 0);
  EXPECT_EQ(state_.input_end, YOR_UNLIMITED - 1);
}

TEST_F(YorPushTest, EndOfInputWhateverTheSize) {
  state_.input.first = 0;
  // A size of 0 or less with data does nothing.
  EXPECT_EQ(yor_push_data(&session_, "abc", 0), 0);
  EXPECT_EQ(yor_push_data(&session_, "abc", -5), 0);
  EXPECT_EQ(state_.input_end, YOR_END_UNKNOWN);
  // NULL data is the end, also with a size of 0: a 0-byte input ends at 0.
  EXPECT_EQ(yor_push_data(&session_, nullptr, 0), 0);
  EXPECT_EQ(state_.input_end, 0u);
  // Nothing follows the end.
  EXPECT_EQ(yor_push_data(&session_, "abc", 3), -1);
  EXPECT_EQ(state_.input.held, 0u);
}

TEST(YorRequestInfo, RoundTrip) {
  struct Row {
    const char *name;
    const char *file;
    int content, protocol;
    const char *command;
    int action, reply_mode;
  };
  const Row rows[] = {
      {"all set", "a.txt", YOR_BIN_CONTENT, YOR_HTTP_PROTOCOL, "GET", YOR_RDONLY, YOR_REPLY_FIRST},
      {"negative protocol", "b", YOR_UNSPECIFIED_CONTENT, YOR_UNKNOWN_PROTOCOL, "RETR", YOR_RDWR,
       YOR_REPLY_ANYTIME},
      {"no name and no command", nullptr, YOR_COMPOUND_CONTENT, YOR_SMTP_PROTOCOL, nullptr,
       YOR_NONE, YOR_SEND_SAFE_DATA},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zaric_info *info = zaric_info_init();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(yor_request_info_set(info, row.file, row.content, row.protocol, row.command,
                                   row.action, row.reply_mode),
              0);
    const char *file = "unset";
    const char *command = "unset";
    int content = 99, protocol = 99, action = 99, reply_mode = 99;
    ASSERT_EQ(
        yor_request_info_get(info, &file, &content, &protocol, &command, &action, &reply_mode), 0);
    EXPECT_EQ(file == nullptr ? std::string("(null)") : std::string(file),
              row.file == nullptr ? std::string("(null)") : std::string(row.file));
    EXPECT_EQ(command == nullptr ? std::string("(null)") : std::string(command),
              row.command == nullptr ? std::string("(null)") : std::string(row.command));
    EXPECT_EQ(content, row.content);
    EXPECT_EQ(protocol, row.protocol);
    EXPECT_EQ(action, row.action);
    EXPECT_EQ(reply_mode, row.reply_mode);
    zaric_info_destroy(info);
  }
}

TEST(YorRequestInfo, UnreadableParameters) {
  struct Row {
    const char *name;
    const char *param;  // NULL: no parameter text
  };
  const Row rows[] = {
      {"no parameter text", nullptr},
      {"three numbers", "1 2 3"},
      {"a word among them", "1 2 x 4"},
      {"a number beyond int", "1 99999999999 1 1"},
      {"a lone sign", "1 - 1 1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zaric_info *info = zaric_info_init();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(zaric_info_set(info, "av_req_", "name", "f", nullptr), 0);
    if (row.param != nullptr) {
      ASSERT_EQ(zaric_info_set(info, "av_req_", "param", row.param, nullptr), 0);
    }
    int action = 77;
    EXPECT_EQ(yor_request_info_get(info, nullptr, nullptr, nullptr, nullptr, &action, nullptr), -1);
    EXPECT_EQ(action, 77);  // nothing stored from a refused text
    zaric_info_destroy(info);
  }
  EXPECT_NE(yor_request_info_set(nullptr, "f", 0, 0, "c", 1, 1), 0);
}

}  // namespace
