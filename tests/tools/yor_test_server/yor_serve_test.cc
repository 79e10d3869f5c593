// The test content-inspection server's handlers on loopback, against a fake
// client on a plain socket that reports its consumption only when a row says
// so: what each mode grants and sends back, that the slow mode grants no
// more than the client uses and keeps within the client's window while the
// client does not report and the ignore mode does not, and that the source
// text keeps within the client's source room.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/loop/event.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"
#include "tests/tools/serve_on_loopback.h"
#include "tools/yor_test_server/yor_serve.h"

namespace {

using zaric_test::Be32;
using zaric_test::DgBytes;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::ReadBe32;
using zaric_test::StrField;

constexpr char kSourceText[] = "yor_test_server: a note for the source\n";

// Request announces |dest_size| as the window and the destination buffer,
// and a source buffer of |source_size| (-1: a request without that word).
std::string Request(const char *name, bool allow_source, uint32_t dest_size,
                    int64_t source_size) {
  zaric_info *info = zaric_info_init();
  zaric_info_set(info, "av_req_", "name", name, nullptr);
  zaric_info_set(info, "file", "/no/such/dir/never-opened", nullptr);
  if (allow_source) {
    zaric_info_set(info, "allow_send_to_source", "true", nullptr);
  }
  std::string text = info2str(info, nullptr, 0);
  zaric_info_destroy(info);
  std::string request = Be32(1) + StrField(text) + Be32(dest_size) + Be32(dest_size);
  if (source_size >= 0) {
    request += Be32(static_cast<uint32_t>(source_size));
  }
  return request;
}

// What the fake client received, by kind.
struct Got {
  std::vector<std::string> grants;  // "flow2 pass 65536", "flow1 skip unlimited", ...
  std::string dest;                 // 0x204 bytes
  std::string source;               // 0x208 bytes
  std::vector<int> eofs;            // flows of 0x206
  int opinion = -1;
  bool ended = false;  // END or DROP arrived
};

std::string GrantText(const std::string &payload) {
  uint32_t flags = ReadBe32(payload, 0);
  uint32_t length = ReadBe32(payload, 4);
  return std::string((flags & YOR_STATUS_FLOW2) != 0 ? "flow2" : "flow1") +
         ((flags & YOR_STATUS_SKIP) != 0 ? " skip " : " pass ") +
         (length == YOR_UNLIMITED ? std::string("unlimited") : std::to_string(length));
}

class YorServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    server_.out = out_;
    yor_tool::Install(&server_);
    tools_test::ServeOnLoopback(
        [](ZaricEnv *env, uint32_t ip, int port) { return yor_tool::CreateEntity(env, ip, port); },
        &env_, &entity_, &peer_);
  }
  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {entity_});
    yor_tool::Install(nullptr);
    fclose(out_);
  }

  void Open(uint32_t id, const std::string &request) {
    ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, id)));
    RawDg dg;
    ASSERT_TRUE(peer_->NextOfType(DGTYPE_ESTABLISHED, &dg));
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_REQUEST, id, request)));
  }

  // Collect takes what arrives for session |id| until |done|, or until
  // nothing came for a while: a few seconds while |done| is awaited (a
  // loaded machine may defer loopback delivery), 50 ms when the caller only
  // checks that nothing more comes. Idle time is counted in passes that
  // wait 1 ms, not in passes that return at once.
  void Collect(uint32_t id, Got *got, const std::function<bool()> &done = nullptr) {
    const int max_idle_ms = done ? 5000 : 50;
    RawDg dg;
    int idle = 0;
    while (!(done && done()) && idle < max_idle_ms) {
      if (!peer_->Next(&dg, 1)) {
        zaric::T_event_run_once(env_->t_env, 1);
        ++idle;
        continue;
      }
      idle = 0;
      if (dg.session != id) {
        continue;
      }
      switch (dg.type) {
        case YOR_DG_BUFFER_STATUS:
          got->grants.push_back(GrantText(dg.payload));
          break;
        case YOR_DG_DATA:
          got->dest += dg.payload;
          break;
        case YOR_DG_SOURCE_DATA:
          got->source += dg.payload;
          break;
        case YOR_DG_EOF:
          got->eofs.push_back(static_cast<int>(ReadBe32(dg.payload, 0)));
          break;
        case YOR_DG_REPLY:
          got->opinion = static_cast<int>(ReadBe32(dg.payload, 0));
          break;
        case DGTYPE_END:
        case YOR_DG_DROP:
          got->ended = true;
          break;
        default:
          break;
      }
    }
  }

  // SendInput sends |input| as data of session |id|, in pieces of 60000
  // bytes.
  void SendInput(uint32_t id, const std::string &input) {
    for (size_t at = 0; at < input.size(); at += 60000) {
      ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DATA, id, input.substr(at, 60000))));
    }
  }

  // DropAndExpectLine drops session |id|, waits for its end and expects
  // |line| to be all the server printed.
  void DropAndExpectLine(uint32_t id, Got *got, const std::string &line) {
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DROP, id)));
    Collect(id, got, [&] { return got->ended; });
    EXPECT_EQ(Lines(), std::vector<std::string>{line});
  }

  // Lines returns what the server printed so far.
  std::vector<std::string> Lines() {
    fflush(out_);
    std::string text;
    rewind(out_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out_)) > 0) {
      text.append(buf, n);
    }
    return zaric_test::Lines(text);
  }

  zaric_test::ManualClock clock_;
  FILE *out_ = nullptr;
  yor_tool::Server server_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *entity_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

// BigInput: 300000 bytes of letters, three times a window of 100000.
std::string BigInput() {
  std::string input;
  for (int i = 0; i < 300000; ++i) {
    input.push_back(static_cast<char>('a' + i % 23));
  }
  return input;
}

std::string Xor(std::string s) {
  for (char &c : s) {
    c = static_cast<char>(static_cast<uint8_t>(c) ^ 0x5A);
  }
  return s;
}

// Each mode's answer to one small input ("hello", or nothing) sent in full
// with its end: the grants, the bytes back, the ends of flows and the
// opinion.
TEST_F(YorServeTest, ModesAnswerAsTheySay) {
  struct Row {
    const char *name;
    yor_tool::Mode mode;
    int opinion_override;
    bool allow_source;
    std::string input;
    std::vector<std::string> grants;
    std::string dest;
    std::string source;
    std::vector<int> eofs;
    int opinion;
    int64_t source_size = 524288;  // announced in the request; -1: not at all
  } rows[] = {
      // clang-format off
      {"pass", yor_tool::Mode::kPass, -1, false, "hello",
       {"flow2 pass unlimited", "flow1 pass unlimited"}, "", "", {1}, 6},
      {"pass with source", yor_tool::Mode::kPass, -1, true, "hello",
       {"flow2 pass unlimited", "flow1 pass unlimited"}, "", kSourceText, {4, 1}, 6},
      {"echo", yor_tool::Mode::kEcho, -1, false, "hello",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, "hello", "", {1}, 6},
      {"echo with source", yor_tool::Mode::kEcho, -1, true, "hello",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, "hello", kSourceText, {4, 1}, 6},
      {"echo with source but no source buffer", yor_tool::Mode::kEcho, -1, true, "hello",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, "hello", "", {1}, 6, -1},
      {"transform", yor_tool::Mode::kTransform, -1, false, "hello",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, Xor("hello"), "", {1}, 2},
      {"transform of nothing", yor_tool::Mode::kTransform, -1, false, "",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, "", "", {1}, 6},
      {"opinion overridden", yor_tool::Mode::kTransform, 6, false, "hello",
       {"flow2 pass unlimited", "flow1 skip unlimited"}, Xor("hello"), "", {1}, 6},
      {"block", yor_tool::Mode::kBlock, -1, true, "hello", {}, "", "", {1}, 1},
      {"ignore", yor_tool::Mode::kIgnore, -1, false, "hello",
       {"flow2 pass unlimited", "flow1 pass unlimited"}, "hello", "", {1}, 6},
      // clang-format on
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    server_.mode = row.mode;
    server_.opinion = row.opinion_override;
    Open(id, Request(row.name, row.allow_source, 524288, row.source_size));
    if (!row.input.empty()) {
      ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DATA, id, row.input)));
    }
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_EOF, id, Be32(YOR_FLOW_SERVER))));
    Got got;
    Collect(id, &got, [&] { return got.opinion >= 0 && got.eofs.size() == row.eofs.size(); });
    EXPECT_EQ(got.grants, row.grants);
    EXPECT_EQ(got.dest, row.dest);
    EXPECT_EQ(got.source, row.source);
    EXPECT_EQ(got.eofs, row.eofs);
    EXPECT_EQ(got.opinion, row.opinion);
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DROP, id)));
    Collect(id, &got, [&] { return got.ended; });
    std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(std::string("session name=") + row.name + " mode=", 0), 0u)
        << lines.back();
    EXPECT_NE(lines.back().find(" received=" + std::to_string(row.input.size()) + " "),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(" reply_sent=1 "), std::string::npos) << lines.back();
    ++id;
  }
}

// The slow mode grants flow 2 one step per timer period once the client
// has sent all of the last, and sends back no more than the client's
// destination buffer until the client reports what it consumed; the
// session's line tells the most it had outstanding.
TEST_F(YorServeTest, SlowModeKeepsWithinTheWindowOfAClientThatDoesNotReport) {
  server_.mode = yor_tool::Mode::kSlow;
  constexpr uint32_t kWindow = 100000;
  Open(1, Request("big.bin", false, kWindow, kWindow));
  Got got;
  Collect(1, &got, [&] { return got.grants.size() == 2; });
  EXPECT_EQ(got.grants,
            (std::vector<std::string>{"flow1 skip unlimited", "flow2 pass 65536"}));
  // A client that sends nothing (stopped, or starved of CPU) gets no more
  // grants however many periods pass: more than the 600 pending grants a
  // client holds would end its session.
  for (int period = 0; period < 700; ++period) {
    clock_.Advance(yor_tool::kSlowPeriodMs);
    peer_->Pump(1);
  }
  Collect(1, &got);
  EXPECT_EQ(got.grants.size(), 2u);
  // Once the step is used, the next one comes with the timer, not before.
  const std::string input = BigInput();
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_DATA, 1, input.substr(0, 65536))));
  Collect(1, &got, [&] { return got.dest.size() == 65536; });
  Collect(1, &got);
  EXPECT_EQ(got.grants.size(), 2u);
  clock_.Advance(yor_tool::kSlowPeriodMs);
  Collect(1, &got, [&] { return got.grants.size() == 3; });
  EXPECT_EQ(got.grants.back(), "flow2 pass 65536");

  ASSERT_NO_FATAL_FAILURE(SendInput(1, input.substr(65536)));
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_EOF, 1, Be32(YOR_FLOW_SERVER))));
  Collect(1, &got, [&] { return got.dest.size() >= kWindow; });
  Collect(1, &got);
  EXPECT_EQ(got.dest.size(), kWindow);  // the whole window, and no more
  EXPECT_EQ(got.opinion, -1);

  // Each report frees what it consumed; the rest follows, then the end.
  uint32_t consumed = 0;
  while (got.opinion < 0 && consumed < input.size()) {
    consumed = static_cast<uint32_t>(got.dest.size());
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_FLOW_CONTROL, 1, Be32(consumed) + Be32(0) + Be32(1))));
    size_t expected = std::min<size_t>(consumed + kWindow, input.size());
    Collect(1, &got, [&] {
      return got.dest.size() >= expected && (expected < input.size() || got.opinion >= 0);
    });
    EXPECT_LE(got.dest.size(), consumed + kWindow);
  }
  EXPECT_EQ(got.dest, input);
  EXPECT_EQ(got.eofs, std::vector<int>{1});
  EXPECT_EQ(got.opinion, 6);
  DropAndExpectLine(
      1, &got,
      "session name=big.bin mode=slow received=300000 sent=300000 opinion=6 reply_sent=1 "
      "outstanding=100000 dest_size=100000");
}

// The ignore mode sends everything back at once, beyond the window of a
// client that does not report, and does not count that as its own fault.
TEST_F(YorServeTest, IgnoreModeSendsBeyondTheWindow) {
  server_.mode = yor_tool::Mode::kIgnore;
  constexpr uint32_t kWindow = 100000;
  Open(1, Request("big.bin", false, kWindow, kWindow));
  const std::string input = BigInput();
  ASSERT_NO_FATAL_FAILURE(SendInput(1, input));
  Got got;
  Collect(1, &got, [&] { return got.dest.size() >= input.size(); });
  EXPECT_EQ(got.dest, input);
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_EOF, 1, Be32(YOR_FLOW_SERVER))));
  Collect(1, &got, [&] { return got.opinion >= 0; });
  EXPECT_EQ(got.eofs, std::vector<int>{1});
  EXPECT_EQ(got.opinion, 6);
  DropAndExpectLine(
      1, &got,
      "session name=big.bin mode=ignore received=300000 sent=300000 opinion=6 reply_sent=1 "
      "outstanding=300000 dest_size=100000");
}

// A source buffer smaller than the server's text: the text goes in steps of
// the client's room on flow 4, each after the client reported what it
// consumed there, and the end of flow 1 and the reply wait for its end.
TEST_F(YorServeTest, SourceTextKeepsWithinTheSourceRoom) {
  server_.mode = yor_tool::Mode::kPass;
  constexpr uint32_t kSourceSize = 16;
  const std::string text = kSourceText;
  Open(1, Request("note.txt", true, 524288, kSourceSize));
  ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_EOF, 1, Be32(YOR_FLOW_SERVER))));
  Got got;
  size_t consumed = 0;
  while (consumed < text.size()) {
    size_t expected = std::min<size_t>(consumed + kSourceSize, text.size());
    Collect(1, &got, [&] { return got.source.size() >= expected; });
    Collect(1, &got);
    ASSERT_EQ(got.source, text.substr(0, expected));
    if (expected == text.size()) {
      break;
    }
    EXPECT_EQ(got.eofs, std::vector<int>{});
    EXPECT_EQ(got.opinion, -1);
    consumed = got.source.size();
    ASSERT_TRUE(peer_->Send(DgBytes(YOR_DG_FLOW_CONTROL, 1,
                                    Be32(0) + Be32(static_cast<uint32_t>(consumed)) +
                                        Be32(YOR_REPORT_SOURCE))));
  }
  Collect(1, &got, [&] { return got.opinion >= 0; });
  EXPECT_EQ(got.eofs, (std::vector<int>{4, 1}));
  EXPECT_EQ(got.opinion, 6);
}

}  // namespace
