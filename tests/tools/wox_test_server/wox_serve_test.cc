// The test categorisation server's handlers in-process, against a fake
// client on a plain loopback socket: the bytes of each reply, the record,
// the silent and the late URLs on the loop's clock, and the corpus files.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/loop/event.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"
#include "tests/tools/serve_on_loopback.h"
#include "tools/wox_test_server/wox_serve.h"

namespace {

using zaric_test::Be16;
using zaric_test::Be32;
using zaric_test::BytesField;
using zaric_test::DgBytes;
using zaric_test::RawDg;
using zaric_test::RawPeer;
using zaric_test::StrField;

std::string Bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

std::string Request(int kind) {
  return Be32(static_cast<uint32_t>(kind));
}

// CatRequest writes a category request as the client's library does, with
// a tree holding |mask| (none for NULL).
std::string CatRequest(const std::string &url, int version, const char *mask) {
  zaric_info *info = zaric_info_init();
  if (mask != nullptr) {
    zaric_info_set(info, "mask", mask, nullptr);
  }
  std::vector<uint8_t> buffer(WOX_CAT_RQST_BUF_SIZE);
  ZaricDatagram dg;
  dg_init(&dg, nullptr, WOX_DG_REQUEST, buffer.data(), static_cast<int>(buffer.size()));
  int rc = dg_printf(&dg, "ddsi", WOX_KIND_CAT, version, url.c_str(), info);
  zaric_info_destroy(info);
  EXPECT_EQ(rc, 0);
  return std::string(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(dg.used));
}

std::string CatReply(int status, const std::string &mask, const std::string &redirect,
                     uint32_t value, const std::vector<std::string> &entries = {}) {
  std::string out = Be32(WOX_KIND_CAT) + Be32(static_cast<uint32_t>(status)) + BytesField(mask) +
                    StrField(redirect) + Be32(value) + Be32(static_cast<uint32_t>(entries.size()));
  for (const std::string &e : entries) {
    out += e;
  }
  return out;
}

// Entry: the locator, the address and port as they lie on the wire, the
// mask and the mask type.
std::string Entry(const std::string &locator, const std::string &ip, uint16_t port,
                  const std::string &mask, int type) {
  return StrField(locator) + ip + Be16(port) + BytesField(mask) + Be32(static_cast<uint32_t>(type));
}

constexpr char kTable[] =
    "example.com 0,1,9,31,39,40 http://block.example/ 7 "
    "loc,10.0.0.1,80,1 -,10.0.0.2,8080,2\n"
    "plain.example - none 3\n";

class WoxServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = tmpfile();
    ASSERT_NE(record_, nullptr);
    server_.record = record_;
    std::string error;
    ASSERT_TRUE(server_.table.Parse(kTable, &error)) << error;
    wox_tool::Install(&server_);
    tools_test::ServeOnLoopback([](ZaricEnv *env, uint32_t ip,
                                   int port) { return wox_tool::CreateEntity(env, ip, port, 0); },
                                &env_, &entity_, &peer_);
  }
  void TearDown() override {
    peer_.reset();
    zaric_test::DestroyEntitiesAndEnv(env_, {entity_});
    wox_tool::Install(nullptr);
    fclose(record_);
  }

  // Send opens session |id| and sends |request| on it.
  void Send(uint32_t id, const std::string &request) {
    ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_CREATE_SESSION, id)));
    RawDg dg;
    ASSERT_TRUE(peer_->NextOfType(DGTYPE_ESTABLISHED, &dg));
    ASSERT_EQ(dg.session, id);
    ASSERT_TRUE(peer_->Send(DgBytes(WOX_DG_REQUEST, id, request)));
  }

  // Reply waits for the reply on session |id| and for the session's end,
  // which must follow it; "" when either is missing.
  std::string Reply(uint32_t id) {
    RawDg dg;
    if (!peer_->NextOfType(WOX_DG_REPLY, &dg) || dg.session != id) {
      return "";
    }
    std::string payload = dg.payload;
    RawDg end;
    if (!peer_->NextOfType(DGTYPE_END, &end) || end.session != id) {
      return "";
    }
    return payload;
  }

  std::string Record() {
    fflush(record_);
    rewind(record_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, record_)) > 0) {
      text.append(buf, n);
    }
    return text;
  }

  zaric_test::ManualClock clock_;
  FILE *record_ = nullptr;
  wox_tool::Server server_;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *entity_ = nullptr;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(WoxServeTest, RepliesOfEachKind) {
  const std::string ip1 = Bytes({10, 0, 0, 1});
  const std::string ip2 = Bytes({10, 0, 0, 2});
  // Bits 0, 1, 9 and 31 of the row set; 39 and 40 lie past 32 bits.
  const std::string mask32 = Bytes({0x80, 0x00, 0x02, 0x03});
  struct Row {
    const char *name;
    int mask_len;
    std::vector<std::string> entries;
    int dict_status;
    std::string request;
    std::string reply;
  } rows[] = {
      // clang-format off
      {"description", 32, {}, 0, Request(WOX_KIND_DESC),
       Be32(WOX_KIND_DESC) + Be32(WOX_OK) + StrField("wox test server")},
      {"dictionary", 32, {"news", "", "sport"}, 0, Request(WOX_KIND_DICT),
       Be32(WOX_KIND_DICT) + Be32(0) + Be32(1) + Be32(3) + Be32(32) + StrField("news") +
           StrField("") + StrField("sport")},
      {"dictionary without entries, its own status and mask length", 12, {}, 5,
       Request(WOX_KIND_DICT), Be32(WOX_KIND_DICT) + Be32(5) + Be32(1) + Be32(0) + Be32(12)},
      {"category of a row with entries", 32, {}, 0, CatRequest("http://www.example.com/", 1, "0x1"),
       CatReply(WOX_OK, mask32, "http://block.example/", 7,
                {Entry("loc", ip1, 80, mask32, 1), Entry("", ip2, 8080, mask32, 2)})},
      {"mask of 12 bits: 2 bytes", 12, {}, 0, CatRequest("plain.example", 1, nullptr),
       CatReply(WOX_OK, Bytes({0, 0}), "none", 3)},
      {"mask of 40 bits: 5 bytes, bit 40 left out", 40, {}, 0,
       CatRequest("example.com", 1, nullptr),
       CatReply(WOX_OK, Bytes({0x80, 0x80, 0x00, 0x02, 0x03}), "http://block.example/", 7,
                {Entry("loc", ip1, 80, Bytes({0x80, 0x80, 0x00, 0x02, 0x03}), 1),
                 Entry("", ip2, 8080, Bytes({0x80, 0x80, 0x00, 0x02, 0x03}), 2)})},
      {"mask length 0: one byte", 0, {}, 0, CatRequest("example.com", 1, nullptr),
       CatReply(WOX_OK, Bytes({0}), "http://block.example/", 7,
                {Entry("loc", ip1, 80, Bytes({0}), 1), Entry("", ip2, 8080, Bytes({0}), 2)})},
      {"no row", 32, {}, 0, CatRequest("http://unknown.test/", 1, nullptr),
       CatReply(WOX_OK, Bytes({0, 0, 0, 0}), "none", 0)},
      {"another dictionary version", 32, {}, 0, CatRequest("http://www.example.com/", 2, nullptr),
       CatReply(WOX_DICT_VERSION_ERROR, Bytes({0, 0, 0, 0}), "none", 0)},
      // clang-format on
  };
  uint32_t id = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    server_.options.mask_len = row.mask_len;
    server_.options.entries = row.entries;
    server_.options.status = row.dict_status;
    Send(id, row.request);
    EXPECT_EQ(Reply(id), row.reply);
    ++id;
  }
}

TEST_F(WoxServeTest, RecordsEachRequest) {
  Send(1, Request(WOX_KIND_DESC));
  Reply(1);
  Send(2, Request(WOX_KIND_DICT));
  Reply(2);
  Send(3, CatRequest("http://a.example/with blank", 4, "0x01ff"));
  Reply(3);
  Send(4, CatRequest("b.example", 1, nullptr));
  Reply(4);
  EXPECT_EQ(Record(),
            "desc\n"
            "dict\n"
            "cat version=4 mask=0x01ff url=http://a.example/with blank\n"
            "cat version=1 mask=- url=b.example\n");
}

// A silent URL gets nothing and its session stays; a late one is answered
// once its wait has passed on the loop's clock, and not at all when the
// client ended the session first.
TEST_F(WoxServeTest, SilentAndLateUrls) {
  server_.options.quiet.insert("http://silent.example/");
  server_.options.late.insert("http://late.example/");
  server_.options.wait_ms = 2000;
  const std::string none = CatReply(WOX_OK, Bytes({0, 0, 0, 0}), "none", 0);

  Send(1, CatRequest("http://silent.example/", 1, nullptr));
  Send(2, CatRequest("http://late.example/", 1, nullptr));
  Send(3, CatRequest("http://late.example/", 1, nullptr));
  EXPECT_TRUE(peer_->Quiet());
  clock_.Advance(1999);
  EXPECT_TRUE(peer_->Quiet());

  // The client gives up on session 3 before the wait is over.
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 3)));
  peer_->Pump(30);
  clock_.Advance(1);
  EXPECT_EQ(Reply(2), none);
  EXPECT_TRUE(peer_->Quiet());

  // Only the late URL itself waits: another URL on the same comm is
  // answered at once, and the silent session still answers nothing.
  Send(4, CatRequest("http://late.example/other", 1, nullptr));
  EXPECT_EQ(Reply(4), none);
  clock_.Advance(10000);
  EXPECT_TRUE(peer_->Quiet());
  EXPECT_EQ(Record(),
            "cat version=1 mask=- url=http://silent.example/\n"
            "cat version=1 mask=- url=http://late.example/\n"
            "cat version=1 mask=- url=http://late.example/\n"
            "cat version=1 mask=- url=http://late.example/other\n");
}

// With "-w next" a late answer waits for no clock: the next request for a
// late URL sends it, then Go sends the one held since; a held answer whose
// session ended is never sent.
TEST_F(WoxServeTest, LateUrlsWaitForTheNextOrGo) {
  server_.options.late.insert("http://late.example/");
  server_.options.late.insert("http://late.example/2");
  server_.options.wait_ms = wox_tool::kWaitForNext;
  const std::string none = CatReply(WOX_OK, Bytes({0, 0, 0, 0}), "none", 0);

  Send(1, CatRequest("http://late.example/", 1, nullptr));
  clock_.Advance(1000000);
  EXPECT_TRUE(peer_->Quiet());
  // Another URL answers at once and sends nothing held.
  Send(2, CatRequest("http://other.example/", 1, nullptr));
  EXPECT_EQ(Reply(2), none);
  EXPECT_TRUE(peer_->Quiet());

  Send(3, CatRequest("http://late.example/2", 1, nullptr));
  EXPECT_EQ(Reply(1), none);
  EXPECT_TRUE(peer_->Quiet());
  wox_tool::Go();
  EXPECT_EQ(Reply(3), none);
  EXPECT_TRUE(peer_->Quiet());

  Send(4, CatRequest("http://late.example/", 1, nullptr));
  ASSERT_TRUE(peer_->Send(DgBytes(DGTYPE_END, 4)));
  peer_->Pump(30);
  wox_tool::Go();
  peer_->Pump(30);
  EXPECT_TRUE(peer_->Quiet());
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : "<missing>";
}

std::string CorpusInput(bool request, const std::string &payload) {
  return std::string(1, request ? 1 : 0) + std::string(1, 0) + std::string(1, 3) +
         Be16(static_cast<uint16_t>(payload.size())) + payload;
}

// Every request and reply becomes an input of the replies' fuzz target, at
// most four per side and kind.
TEST_F(WoxServeTest, WritesCorpusFiles) {
  const std::string dir = zaric_test::TempDir();
  server_.options.corpus = dir;
  std::vector<std::string> replies;
  Send(1, Request(WOX_KIND_DESC));
  replies.push_back(Reply(1));
  Send(2, Request(WOX_KIND_DICT));
  replies.push_back(Reply(2));
  for (uint32_t id = 3; id < 9; ++id) {
    Send(id, CatRequest("http://www.example.com/" + std::to_string(id), 1, "0x1"));
    replies.push_back(Reply(id));
  }
  EXPECT_EQ(ReadFile(dir + "/e2e_request_desc_0"), CorpusInput(true, Request(WOX_KIND_DESC)));
  EXPECT_EQ(ReadFile(dir + "/e2e_reply_desc_0"), CorpusInput(false, replies[0]));
  EXPECT_EQ(ReadFile(dir + "/e2e_request_dict_0"), CorpusInput(true, Request(WOX_KIND_DICT)));
  EXPECT_EQ(ReadFile(dir + "/e2e_reply_dict_0"), CorpusInput(false, replies[1]));
  EXPECT_EQ(ReadFile(dir + "/e2e_request_cat_3"),
            CorpusInput(true, CatRequest("http://www.example.com/6", 1, "0x1")));
  EXPECT_EQ(ReadFile(dir + "/e2e_reply_cat_3"), CorpusInput(false, replies[5]));
  EXPECT_EQ(ReadFile(dir + "/e2e_request_cat_4"), "<missing>");
  EXPECT_EQ(ReadFile(dir + "/e2e_reply_cat_4"), "<missing>");
}

}  // namespace
