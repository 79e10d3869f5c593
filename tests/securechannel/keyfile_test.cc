// Key files: loading, cross-process refresh and concurrent changes, corrupt
// files, scrambled fields, the own record and peer record names; and the
// authentication error texts.
#include "securechannel/store/keyfile.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/modules/asn1_modules.h"
#include "pki/keys/dh_key.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"
#include "securechannel/store/auth_errors.h"
#include "tests/support/subprocess.h"

namespace {

std::string SdkDir() {
  const char *dir = getenv("ZARICDIR");
  return dir != nullptr ? dir : ".";
}

std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

KtSet *PasswordRecord(const std::string &password) {
  KtSet *record = ktobj_new("");
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(password.data()),
                static_cast<int>(password.size()));
  return record;
}

// The callbacks' argument: what they were told.
struct Hooks {
  int generated = 0;
  int saves = 0;
  std::string last_saved;
};

// The own record as the methods make it: the DH key's set as unnamed child
// and its hash.
KtSet *MakeMine(void *arg) {
  ++static_cast<Hooks *>(arg)->generated;
  qvDhKey *key = qvDhKey_New(nullptr, 0);
  KtSet *record = ktobj_new("");
  ktobj_addobj(record, qvDhKey_ToSet(key));
  ktobj_put(record, "hash", qvDhKey_HashString(key));
  qvDhKey_Free(key);
  return record;
}

void OnSave(void *arg, const char *record_name) {
  auto *hooks = static_cast<Hooks *>(arg);
  ++hooks->saves;
  hooks->last_saved = record_name != nullptr ? record_name : "";
}

// The counter lives in the product temp directory, which is the SDK
// directory when there is no product installation: processes that share
// that directory share the file and its counter.
class KeyfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
  void SetUp() override {
    _set_qv_temp_dir(SdkDir().c_str());
    path_ = SdkDir() + "/authkeys.C";
  }
  std::string path_;
};

// The writer processes of the tests below; skipped unless started by them.
// Each adds KEYFILE_WRITER_COUNT records named "<id>-<n>".
TEST(KeyfileWriter, Process) {
  const char *id = getenv("KEYFILE_WRITER_ID");
  if (id == nullptr) {
    GTEST_SKIP() << "run by the cross-process key file tests";
  }
  _set_qv_temp_dir(SdkDir().c_str());
  int count = atoi(getenv("KEYFILE_WRITER_COUNT"));
  keyfile *kf = keyfile_create((SdkDir() + "/authkeys.C").c_str());
  ASSERT_NE(kf, nullptr);
  ASSERT_NE(kf->version, nullptr);
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(id) + "-" + std::to_string(i);
    ASSERT_EQ(keyfile_put_record(kf, name.c_str(), PasswordRecord("pw" + name)), 0) << name;
  }
  keyfile_destroy(kf);
}

zaric_test::Subprocess *StartWriter(const std::string &id, int count) {
  auto *child = new zaric_test::Subprocess;
  EXPECT_TRUE(
      child->Start({SelfPath(), "--gtest_filter=KeyfileWriter.Process"},
                   {"KEYFILE_WRITER_ID=" + id, "KEYFILE_WRITER_COUNT=" + std::to_string(count)}));
  return child;
}

// Two processes add 200 records each at once; a third, which held the file
// loaded all along, sees all 400 on its next lookups without a reload.
TEST_F(KeyfileTest, ConcurrentWritersLoseNoRecordAndHoldersSeeThem) {
  keyfile *kf = keyfile_create(path_.c_str());
  ASSERT_NE(kf, nullptr);
  ASSERT_NE(kf->version, nullptr);
  ASSERT_EQ(keyfile_put_record(kf, "held", PasswordRecord("held-pw")), 0);
  ASSERT_NE(keyfile_get_tree(kf), nullptr);
  const uint32_t seen = kf->version_seen;

  std::unique_ptr<zaric_test::Subprocess> a(StartWriter("a", 200));
  std::unique_ptr<zaric_test::Subprocess> b(StartWriter("b", 200));
  zaric_test::RunResult ra = a->Wait(120000);
  zaric_test::RunResult rb = b->Wait(120000);
  ASSERT_EQ(ra.exit_status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.exit_status, 0) << rb.out << rb.err;

  ASSERT_NE(keyfile_get_record(kf, "b-199"), nullptr);
  EXPECT_NE(kf->version_seen, seen) << "the holder read the file again";
  for (const char *id : {"a", "b"}) {
    for (int i = 0; i < 200; ++i) {
      std::string name = std::string(id) + "-" + std::to_string(i);
      ASSERT_NE(keyfile_get_record(kf, name.c_str()), nullptr) << name;
      EXPECT_STREQ(keyfile_get_password(kf, name.c_str()), ("pw" + name).c_str());
    }
  }
  EXPECT_EQ(keyfile_get_tree(kf)->count(), 401 + 1) << "400 peers, \"held\" and \"pcode\"";
  keyfile_destroy(kf);
}

TEST_F(KeyfileTest, HolderSeesAnotherProcessRecordOnItsNextLookup) {
  keyfile *kf = keyfile_create(path_.c_str());
  ASSERT_EQ(keyfile_put_record(kf, "first", PasswordRecord("one")), 0);
  ASSERT_EQ(keyfile_get_record(kf, "c-0"), nullptr);
  std::unique_ptr<zaric_test::Subprocess> c(StartWriter("c", 1));
  ASSERT_EQ(c->Wait().exit_status, 0);
  ASSERT_NE(keyfile_get_record(kf, "c-0"), nullptr);
  EXPECT_STREQ(keyfile_get_password(kf, "c-0"), "pwc-0");
  keyfile_destroy(kf);
}

// A file that cannot be parsed holds keys all the same: it fails the load
// and no operation writes over it.
TEST_F(KeyfileTest, CorruptFileFailsTheLoadAndKeepsItsBytes) {
  std::string good;
  {
    keyfile *kf = keyfile_create(path_.c_str());
    ASSERT_EQ(keyfile_put_record(kf, "10.1.2.3", PasswordRecord("secret")), 0);
    keyfile_destroy(kf);
    good = ReadBytes(path_);
  }
  // A comment ahead of the set is still a key file.
  WriteBytes(path_, "# written by hand\n" + good);
  keyfile *commented = keyfile_create(path_.c_str());
  EXPECT_EQ(keyfile_has_key(commented, "10.1.2.3"), 0);
  EXPECT_STREQ(keyfile_get_password(commented, "10.1.2.3"), "secret");
  keyfile_destroy(commented);

  static constexpr char kJunk[] = "\x00\x9f\xff\x13 \x01\x02\x7f junk";
  struct Row {
    const char *name;
    std::string bytes;
  };
  const Row rows[] = {
      {"bad set text", "(keys :10.1.2.3 (:password abc)) :x ("},
      {"text after the set", good + " :x ("},
      {"a second list", good + "(more :10.9.9.9 (:password x))\n"},
      {"unclosed list", "(keys :10.1.2.3 (:password \"abc"},
      {"binary junk", std::string(kJunk, sizeof(kJunk) - 1)},
      {"bare word", "authkeys"},
      {"cut file", good.substr(0, good.size() / 2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WriteBytes(path_, row.bytes);
    keyfile *kf = keyfile_create(path_.c_str());
    Hooks hooks;
    keyfile_set_callbacks(kf, OnSave, MakeMine, &hooks);
    EXPECT_EQ(keyfile_load(kf, 1), nullptr);
    EXPECT_EQ(keyfile_get_record(kf, "10.1.2.3"), nullptr);
    EXPECT_EQ(keyfile_get_mine(kf), nullptr);
    EXPECT_EQ(keyfile_put_record(kf, "peer", PasswordRecord("x")), -1);
    EXPECT_EQ(keyfile_put_record(kf, "10.1.2.3", nullptr), -1);
    EXPECT_EQ(keyfile_save(kf, nullptr), -1);
    EXPECT_EQ(hooks.generated, 0);
    EXPECT_EQ(hooks.saves, 0);
    EXPECT_EQ(ReadBytes(path_), row.bytes);
    EXPECT_FALSE(Exists(path_ + ".tmp"));
    keyfile_destroy(kf);
  }
}

TEST_F(KeyfileTest, MissingFileGetsItsOwnRecordOnceWithMode0600) {
  ASSERT_FALSE(Exists(path_));
  keyfile *kf = keyfile_create(path_.c_str());
  KtSet *empty = keyfile_get_tree(kf);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count(), 0);
  EXPECT_FALSE(Exists(path_)) << "reading writes nothing";

  Hooks hooks;
  keyfile_set_callbacks(kf, OnSave, MakeMine, &hooks);
  KtSet *mine = keyfile_get_mine(kf);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(keyfile_get_mine(kf), mine);
  EXPECT_EQ(hooks.generated, 1);
  EXPECT_EQ(hooks.saves, 1);
  EXPECT_EQ(hooks.last_saved, KEYFILE_MINE);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another key file of the path keeps that record instead of making one,
  // and its DH key is the one whose hash was stored.
  keyfile *other = keyfile_create(path_.c_str());
  Hooks other_hooks;
  keyfile_set_callbacks(other, OnSave, MakeMine, &other_hooks);
  ASSERT_NE(keyfile_get_mine(other), nullptr);
  EXPECT_EQ(other_hooks.generated, 0);
  qvDhKey *key = keyfile_get_my_dh_key(other);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(qvDhKey_HashString(key), ktobj_get(mine, "hash"));
  qvDhKey_Free(key);
  keyfile_destroy(other);
  keyfile_destroy(kf);
}

// A key file that loaded the file while it was still empty, and cannot see
// the change through the counter, finds the own record another key file
// saved since when it re-checks under the lock, and keeps it.
TEST_F(KeyfileTest, OwnRecordSavedSinceTheLoadIsKeptNotMadeAgain) {
  keyfile *other = keyfile_create(path_.c_str());
  Hooks other_hooks;
  keyfile_set_callbacks(other, OnSave, MakeMine, &other_hooks);
  ASSERT_NE(keyfile_get_tree(other), nullptr);
  other->version = nullptr;  // the loaded, empty set looks current for good

  keyfile *kf = keyfile_create(path_.c_str());
  Hooks hooks;
  keyfile_set_callbacks(kf, OnSave, MakeMine, &hooks);
  KtSet *mine = keyfile_get_mine(kf);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(hooks.generated, 1);

  KtSet *seen = keyfile_get_mine(other);
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(ktobj_get(seen, "hash"), ktobj_get(mine, "hash"));
  EXPECT_EQ(other_hooks.generated, 0);
  EXPECT_EQ(other_hooks.saves, 0);
  keyfile_destroy(other);
  keyfile_destroy(kf);
}

// The on-save callback runs with the path's lock let go, so it may hand a
// change of another key file of the same path to another thread and wait
// for it.
struct Mirror {
  keyfile *to;
  int saves = 0;
};

void MirrorSave(void *arg, const char *record_name) {
  auto *mirror = static_cast<Mirror *>(arg);
  ++mirror->saves;
  std::string name = std::string("copy-") + (record_name != nullptr ? record_name : "");
  int rc = -1;
  std::thread worker(
      [&] { rc = keyfile_put_record(mirror->to, name.c_str(), PasswordRecord("copied")); });
  worker.join();
  EXPECT_EQ(rc, 0) << name;
}

KtSet *MirrorMine(void *) {
  Hooks unused;
  return MakeMine(&unused);
}

TEST_F(KeyfileTest, OnSaveCallbackMayChangeAnotherKeyFileOfThePath) {
  keyfile *kf = keyfile_create(path_.c_str());
  keyfile *to = keyfile_create(path_.c_str());
  Mirror mirror{to};
  keyfile_set_callbacks(kf, MirrorSave, MirrorMine, &mirror);
  ASSERT_EQ(keyfile_put_record(kf, "peer", PasswordRecord("pw")), 0);
  ASSERT_NE(keyfile_get_tree(kf), nullptr);
  ASSERT_EQ(keyfile_save(kf, "again"), 0);
  ASSERT_NE(keyfile_get_mine(kf), nullptr);
  EXPECT_EQ(mirror.saves, 3);
  for (const char *name : {"copy-peer", "copy-again", "copy-MINE__"}) {
    EXPECT_STREQ(keyfile_get_password(kf, name), "copied") << name;
  }
  keyfile_destroy(to);
  keyfile_destroy(kf);
}

// "password", "key" and "value" are scrambled on disk and clear in memory;
// a record replaced without "password" loses it.
TEST_F(KeyfileTest, ScrambledFieldsRoundTripAndStayOutOfTheFile) {
  const std::string password = "Abcdefghijklmnopqrstuvwxy";  // 25 characters
  const unsigned char key[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
  keyfile *kf = keyfile_create(path_.c_str());
  KtSet *mine = PasswordRecord("own-password");
  const std::string mine_clear = ktobj_get(mine, "password");
  ASSERT_EQ(keyfile_put_record(kf, KEYFILE_MINE, mine), 0);
  KtSet *peer = PasswordRecord(password);
  ktobj_put_buf(peer, "key", key, sizeof(key));
  KtSet *sess = ktobj_getobj(peer, "sess", 1);
  const unsigned char session[] = "stored session bytes";
  ktobj_put_buf(sess, "value", session, sizeof(session));
  // The fields' clear texts, as the loaded set holds them.
  const std::vector<std::string> clear = {mine_clear, ktobj_get(peer, "password"),
                                          ktobj_get(peer, "key"), ktobj_get(sess, "value")};
  ASSERT_EQ(keyfile_put_record(kf, "127.0.0.1", peer), 0);

  std::string text = ReadBytes(path_);
  for (const std::string &field : clear) {
    EXPECT_EQ(text.find(field), std::string::npos) << field;
  }
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos);

  keyfile *other = keyfile_create(path_.c_str());
  EXPECT_STREQ(keyfile_get_password(other, "127.0.0.1"), password.substr(0, 19).c_str());
  EXPECT_STREQ(keyfile_get_password(other, "unknown"), "own-password");
  EXPECT_EQ(keyfile_has_key(other, "127.0.0.1"), 1);
  EXPECT_EQ(keyfile_has_key(other, KEYFILE_MINE), 0);
  unsigned char out[16] = {};
  ASSERT_EQ(keyfile_get_key(other, "127.0.0.1", out, sizeof(out)), 8);
  EXPECT_EQ(memcmp(out, key, sizeof(key)), 0);
  EXPECT_EQ(keyfile_get_key(other, "unknown", out, sizeof(out)), -1);
  KtSet *loaded = keyfile_get_record(other, "127.0.0.1");
  EXPECT_EQ(ktobj_get(loaded, "key"), clear[2]);
  EXPECT_EQ(ktobj_get(ktobj_getobj(loaded, "sess", 0), "value"), clear[3]);

  // A record borrowed from the loaded set, changed and put back, survives
  // the put's reload; the fields it lacks are gone from the file.
  KtSet *borrowed = keyfile_get_record(other, "127.0.0.1");
  ktobj_remove(borrowed, "password");
  ASSERT_EQ(keyfile_put_record(other, "127.0.0.1", borrowed), 0);
  EXPECT_EQ(keyfile_has_key(kf, "127.0.0.1"), 1);
  EXPECT_STREQ(keyfile_get_password(kf, "127.0.0.1"), nullptr);

  ASSERT_EQ(keyfile_put_record(kf, "127.0.0.1", nullptr), 0);
  EXPECT_EQ(keyfile_get_record(other, "127.0.0.1"), nullptr);
  keyfile_destroy(other);
  keyfile_destroy(kf);
}

TEST_F(KeyfileTest, PeerRecordNameIsTheFirstAddressWithARecord) {
  keyfile *kf = keyfile_create(path_.c_str());
  ASSERT_EQ(keyfile_put_record(kf, "10.0.0.2", PasswordRecord("pw")), 0);
  const uint32_t addrs[] = {inet_addr("10.0.0.1"), inet_addr("10.0.0.2")};
  KtPeer *peer = KtPeer_set_ips(KtPeer_create(), addrs, 2);
  ASSERT_NE(peer, nullptr);
  EXPECT_STREQ(kta1_peer_record_name(kf, peer), "10.0.0.2");
  EXPECT_STREQ(KtPeer_get_kta1_name(peer), "10.0.0.2");

  KtPeer *stranger = KtPeer_set_ips(KtPeer_create(), addrs, 1);
  KtPeer_set_kta1_name(stranger, "");
  EXPECT_EQ(kta1_peer_record_name(kf, stranger), nullptr);
  EXPECT_STREQ(KtPeer_get_kta1_name(stranger), "");
  // A kta1 name given by the peer is taken as it is.
  KtPeer_set_kta1_name(stranger, "named-peer");
  EXPECT_STREQ(kta1_peer_record_name(kf, stranger), "named-peer");
  EXPECT_EQ(kta1_peer_record_name(kf, nullptr), nullptr);
  free(stranger);
  free(peer);
  keyfile_destroy(kf);
}

TEST(KeyfileCounterName, SeparatorsBecomeOneUnderscoreAndLongPathsTheirHash) {
  EXPECT_EQ(zaric::keyfile_counter_name("/var//zaric\\\\/authkeys.C", "/tmp"),
            "_var_zaric_authkeys.C");
  std::string long_path = "/" + std::string(300, 'd') + "/authkeys.C";
  std::string name = zaric::keyfile_counter_name(long_path.c_str(), "/tmp");
  // The digest's hex, first byte first.
  EXPECT_EQ(name, "d9ae04adbd3e9920ac41041f2d5e6693d9bf0b42");
  // A path that fits alone may not fit under a long temp directory.
  std::string deep_temp = "/" + std::string(240, 't');
  EXPECT_EQ(zaric::keyfile_counter_name("/a/authkeys.C", deep_temp.c_str()).size(), 40u);
}

TEST(VixAuthErrorText, EveryCodeAndTheGeneralText) {
  struct Row {
    int code;
    const char *text;
  };
  const Row rows[] = {
      {300, "authentication handler internal error"},
      {301, "ssl layer error"},
      {302, "peer name wasn't found in authentication files"},
      {303, "the name of this machine was not found in authentication files "},
      {304, "the peer keys were not found in  authentication files"},
      {305, "tne keys of this machine was not found in authentication files"},
      {306, "trying to negotiate about keys, but peer already has keys in authentication files"},
      {307, "failed to write into authentication files"},
      {308, "try to send by conn, but failed"},
      {309, "failed to encode data set, or sending data by conn"},
      {310, "auth general error"},
      {311, "reveive message from other side, but failed to verify it"},
      {312, "failed to make a message to send"},
      {313, "authentication methods are not initialized"},
      {314, "the hmac that peer sent, is not matching hmac that this machine has"},
      {315, "ssl parameters is missing"},
      {316, "connection doesn't have ssl struct"},
      {317, "validate the certificate failed"},
      {318, "validate crl failed"},
      {319, "name in the certificate doesn't match host vixname"},
      {320, "peer has different version than mine."},
      {321, "auth general error"},
      {327, "auth general error"},
      {328, "received bad message length from peer"},
      {0, "auth general error"},
      {299, "auth general error"},
      {329, "auth general error"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(vixauth_error_text(row.code), row.text);
  }
}

}  // namespace
