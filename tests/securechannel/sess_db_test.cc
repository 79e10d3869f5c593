// The TLS session database over opaque records: stores once per session,
// replaces per peer, finds by the exact identifier, and shares one file
// between processes under the session mutex.
#include "securechannel/store/sess_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "securechannel/store/marl.h"
#include "tests/support/subprocess.h"

namespace {

constexpr int kSuite = 17;

class SessDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sslca_close_session_db();
    dir_ = zaric_test::TempDir();
  }
  void TearDown() override { sslca_close_session_db(); }

  int Write(const char *peer, const std::string &id, const std::string &stored) {
    return sslca_write_session(kSuite, peer, reinterpret_cast<const uint8_t *>(id.data()),
                               id.size(), reinterpret_cast<const uint8_t *>(stored.data()),
                               stored.size(), dir_.c_str());
  }
  std::string Read(const char *peer) {
    std::vector<uint8_t> out;
    if (sslca_read_session(kSuite, peer, &out, dir_.c_str()) != 1) {
      return "<none>";
    }
    return std::string(out.begin(), out.end());
  }

  // Lookup hands the candidates to a collector that accepts the one at
  // |accept_at| (counted from 0), and returns the result and the candidates.
  struct Lookup {
    int result;
    std::vector<std::string> seen;
  };
  Lookup Find(int suite, const std::string &id, size_t accept_at = 0) {
    struct State {
      std::vector<std::string> seen;
      size_t accept_at;
    } state{{}, accept_at};
    auto collect = [](std::span<const uint8_t> stored, void *arg) {
      auto *s = static_cast<State *>(arg);
      s->seen.emplace_back(stored.begin(), stored.end());
      return s->seen.size() == s->accept_at + 1;
    };
    int result = sslca_read_session_byId(suite, reinterpret_cast<const uint8_t *>(id.data()),
                                         id.size(), dir_.c_str(), collect, &state);
    return {result, state.seen};
  }

  std::string dir_;
};

TEST_F(SessDbTest, SameSessionStoredOnceNewOneReplaces) {
  const std::string id(32, 'i');
  ASSERT_EQ(Write("peer", id, "session one"), 0);
  marl_db *db = sslca_get_session_db(dir_.c_str());
  ASSERT_NE(db, nullptr);
  const uint32_t writes = db->write_count;
  ASSERT_EQ(Write("peer", id, "session one"), 0);
  EXPECT_EQ(db->write_count, writes) << "the same session was stored again";
  EXPECT_EQ(Read("peer"), "session one");

  ASSERT_EQ(Write("peer", std::string(32, 'j'), "session two"), 0);
  EXPECT_EQ(db->write_count, writes + 1);
  EXPECT_EQ(Read("peer"), "session two");
  EXPECT_EQ(Read("other"), "<none>");
  EXPECT_EQ(Write("peer", "", "empty id"), -1);
  EXPECT_EQ(Write("peer", std::string(33, 'k'), "long id"), -1);
}

TEST_F(SessDbTest, LookupNeedsTheExactIdentifier) {
  ASSERT_EQ(Write("a", "0123456789abcdef", "for a"), 0);
  ASSERT_EQ(Write("b", "0123456789abcdef", "for b"), 0);
  ASSERT_EQ(Write("c", "0123456789abcdeg", "for c"), 0);

  struct Row {
    const char *name;
    int suite;
    std::string id;
    int result;
    size_t seen;
  };
  const Row rows[] = {
      {"full identifier", kSuite, "0123456789abcdef", 0, 1},
      {"a prefix finds nothing", kSuite, "01234567", -1, 0},
      {"longer than stored", kSuite, "0123456789abcdef0", -1, 0},
      {"another suite", kSuite + 1, "0123456789abcdef", -1, 0},
      {"empty", kSuite, "", -1, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Lookup got = Find(row.suite, row.id);
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.seen.size(), row.seen);
  }

  // A caller that refuses the first match is handed the next one.
  Lookup both = Find(kSuite, "0123456789abcdef", 1);
  EXPECT_EQ(both.result, 0);
  ASSERT_EQ(both.seen.size(), 2u);
  EXPECT_NE(both.seen[0], both.seen[1]);
  Lookup none = Find(kSuite, "0123456789abcdef", 5);
  EXPECT_EQ(none.result, -1);
  EXPECT_EQ(none.seen.size(), 2u);
}

// After a first lookup has indexed the suite, stores by this process and
// by another handle on the file (as another process makes them) are seen.
TEST_F(SessDbTest, LookupSeesStoresMadeAfterIt) {
  const std::string x = "identifier x";
  ASSERT_EQ(Write("a", x, "a1"), 0);
  ASSERT_EQ(Write("b", x, "b1"), 0);
  EXPECT_EQ(Find(kSuite, x, 5).seen, (std::vector<std::string>{"a1", "b1"}));

  ASSERT_EQ(Write("a", "identifier z", "a2"), 0);
  EXPECT_EQ(Find(kSuite, x, 5).seen, std::vector<std::string>{"b1"});
  EXPECT_EQ(Find(kSuite, "identifier z").seen, std::vector<std::string>{"a2"});

  char name[1024];
  ASSERT_EQ(sslca_create_session_filename(dir_.c_str(), name), 0);
  marl_db *other = marl_open(name);
  ASSERT_NE(other, nullptr);
  std::string record = x + std::string(SSLCA_SESSION_ID_SIZE - x.size(), '\0') + "d1";
  ASSERT_EQ(marl_put(other, kSuite, "d", record.data(), record.size()), 1);
  marl_close(other);
  Lookup got = Find(kSuite, x, 5);
  std::sort(got.seen.begin(), got.seen.end());
  EXPECT_EQ(got.seen, (std::vector<std::string>{"b1", "d1"}));

  // A new peer under an identifier already held joins the candidates.
  ASSERT_EQ(Write("e", x, "e1"), 0);
  EXPECT_EQ(Find(kSuite, x, 5).seen.size(), 3u);
}

// The database's maintenance step (which advances the handle's stamp) runs
// once, on the first call after the opening one, and not on the calls after
// it, whatever they do.
TEST_F(SessDbTest, MaintenanceRunsOnceOnTheFirstLaterCall) {
  marl_db *db = sslca_get_session_db(dir_.c_str());
  ASSERT_NE(db, nullptr);
  const int opened = marl_stamp(db);
  ASSERT_EQ(Write("a", "identifier a", "a1"), 0);
  EXPECT_EQ(marl_stamp(db), opened + 1);
  EXPECT_EQ(Read("a"), "a1");
  ASSERT_EQ(Write("b", "identifier b", "b1"), 0);
  EXPECT_EQ(Find(kSuite, "identifier b").result, 0);
  EXPECT_EQ(sslca_get_session_db(dir_.c_str()), db);
  EXPECT_EQ(marl_stamp(db), opened + 1);
}

TEST_F(SessDbTest, RelativeDirectoryIsRefused) {
  std::vector<uint8_t> out;
  EXPECT_EQ(sslca_read_session(kSuite, "peer", &out, "relative/dir"), -1);
  char name[1024];
  EXPECT_EQ(sslca_create_session_filename("/abs", name), 0);
  EXPECT_STREQ(name, "/abs/session");
}

constexpr int kPerWriter = 400;

// Run by TwoProcessesWriteUnderTheMutex: writes its peers into the shared
// database.
TEST(SessDbWriter, Process) {
  const char *dir = getenv("ZARIC_SESS_WRITER_DIR");
  const char *tag = getenv("ZARIC_SESS_WRITER_TAG");
  if (dir == nullptr || tag == nullptr) {
    GTEST_SKIP() << "run by TwoProcessesWriteUnderTheMutex";
  }
  // Both writers start together, so that their stores interleave.
  const std::string go = std::string(dir) + "/go";
  while (access(go.c_str(), F_OK) != 0) {
    usleep(1000);
  }
  for (int i = 0; i < kPerWriter; ++i) {
    std::string peer = std::string(tag) + std::to_string(i);
    std::string id = "id-" + peer;
    std::string stored = "stored-" + peer;
    ASSERT_EQ(sslca_write_session(
                  kSuite, peer.c_str(), reinterpret_cast<const uint8_t *>(id.data()), id.size(),
                  reinterpret_cast<const uint8_t *>(stored.data()), stored.size(), dir),
              0)
        << peer;
  }
}

TEST_F(SessDbTest, TwoProcessesWriteUnderTheMutex) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<std::string> argv = {self, "--gtest_filter=SessDbWriter.Process"};
  zaric_test::Subprocess a;
  zaric_test::Subprocess b;
  ASSERT_TRUE(a.Start(argv, {"ZARIC_SESS_WRITER_DIR=" + dir_, "ZARIC_SESS_WRITER_TAG=a"}));
  ASSERT_TRUE(b.Start(argv, {"ZARIC_SESS_WRITER_DIR=" + dir_, "ZARIC_SESS_WRITER_TAG=b"}));
  FILE *go = fopen((dir_ + "/go").c_str(), "w");
  ASSERT_NE(go, nullptr);
  fclose(go);
  zaric_test::RunResult ra = a.Wait();
  zaric_test::RunResult rb = b.Wait();
  EXPECT_EQ(ra.exit_status, 0) << ra.out;
  EXPECT_EQ(rb.exit_status, 0) << rb.out;
  for (const char *tag : {"a", "b"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string peer = std::string(tag) + std::to_string(i);
      EXPECT_EQ(Read(peer.c_str()), "stored-" + peer);
    }
  }
}

}  // namespace
