// The methods on loopback pairs of connections: ktn1 (first contact, the
// stored key, refusals), none and deny, and the server's refusal word.
#include "securechannel/methods/ktn1.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "asn1/modules/asn1_modules.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "pki/keys/dh_key.h"
#include "platform/set/ktset.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/methods/auth_trivial.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/securechannel/handshake_pair.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;

// One end of a pair, and what its stand-in saw after the method popped.
struct Side : zaric_test::PairSide {
  std::string word;  // what arrived after the method popped (the result word)
};

using Sides = zaric_test::PairSides<Side>;

// The handshake's part: state 0 runs the method, 1 is where the method
// returns to; the handler then waits for the result word.
int HandshakeStandIn(KtConn *conn, void *data, int len) {
  Side *side = Sides::Of(conn);
  switch (conn->state) {
    case 0:
      return zaric_test::StartMethod(conn, side->method, side->method_opaque);
    case 1:
      ++side->pops;
      ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
      ktasync_conn_get(conn, 4);
      conn->state = 2;
      return 1;
    default:
      if (data != nullptr) {
        side->word.assign(static_cast<const char *>(data), static_cast<size_t>(len));
      }
      return 1;
  }
}

// A method that fails at once on the server.
int FailingMethod(KtConn *conn, void *, int) {
  return vixauth_fail(conn);
}

std::string KeyFileIn(const std::string &dir) {
  return dir + "/authkeys.C";
}

// WritePeerRecord stores |fields| (name -> bytes) as the "127.0.0.1" record.
void WritePeerRecord(const std::string &path,
                     const std::vector<std::pair<std::string, std::string>> &fields) {
  keyfile *kf = ktn1_keyfile_create(path.c_str(), "ktn1");
  ASSERT_NE(kf, nullptr);
  KtSet *record = ktobj_new("");
  for (const auto &[name, bytes] : fields) {
    ktobj_put_buf(record, name.c_str(), reinterpret_cast<const unsigned char *>(bytes.data()),
                  static_cast<int>(bytes.size()));
  }
  ASSERT_EQ(keyfile_put_record(kf, "127.0.0.1", record), 0);
  keyfile_destroy(kf);
}

// PeerRecord reads the "127.0.0.1" record's field |name| as bytes ("" when
// missing) from a fresh look at the file.
std::string PeerField(const std::string &path, const char *name) {
  keyfile *kf = keyfile_create(path.c_str());
  KtSet *record = keyfile_get_record(kf, "127.0.0.1");
  std::string out;
  int room = record != nullptr ? ktobj_get_buf_len(record, name) : -1;
  if (room > 0) {
    out.resize(static_cast<size_t>(room));
    int n = ktobj_get_buf(record, name, reinterpret_cast<unsigned char *>(out.data()), room);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  keyfile_destroy(kf);
  return out;
}

// HexAsStored is the text a byte field holds: lowercase hex, last byte
// first.
std::string HexAsStored(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    auto b = static_cast<uint8_t>(*it);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A set message as a peer writes it.
std::string SetMessage(KtSet *set) {
  int len = 0;
  unsigned char *bytes = EncodeKtSet(set, &len);
  std::string out = Be32(static_cast<uint32_t>(len)) +
                    std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(len));
  free(bytes);
  ktobj_free(set);
  return out;
}

std::string BytesSet(const char *field, const std::string &bytes) {
  KtSet *set = ktobj_new("");
  ktobj_put_buf(set, field, reinterpret_cast<const unsigned char *>(bytes.data()),
                static_cast<int>(bytes.size()));
  return SetMessage(set);
}

// SetField reads a byte field of a set ("" when missing).
std::string SetField(const KtSet *set, const char *name) {
  std::string out;
  int room = ktobj_get_buf_len(set, name);
  if (room > 0) {
    out.resize(static_cast<size_t>(room));
    int n = ktobj_get_buf(set, name, reinterpret_cast<unsigned char *>(out.data()), room);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// MessageField reads a byte field of a set message (length word and body).
std::string MessageField(const std::string &message, const char *name) {
  if (message.size() <= 4) {
    return "";
  }
  KtSet *set = vixauth_decode_set(message.data() + 4, static_cast<int>(message.size() - 4));
  std::string out = set != nullptr ? SetField(set, name) : "";
  ktobj_free(set);
  return out;
}

// Md5Prefix is the first 8 bytes of MD5(|bytes|), computed here apart from
// the method's own code.
std::string Md5Prefix(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<const char *>(digest), 8);
}

// The server's state while it waits for the length of the client's answer.
constexpr int kAwaitingAnswerLength = 15;

class MethodTest : public zaric_test::HandshakePairTest<Side> {
 protected:
  static void SetUpTestSuite() {
    zaric::asn1_modules_init();
    // The own addresses are then 127.0.0.1 alone on any host.
    setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 1);
  }

  void SetUp() override {
    const char *sdk = getenv("ZARICDIR");
    _set_qv_temp_dir(sdk != nullptr ? sdk : ".");
    HandshakePairTest::SetUp();
    client_dir_ = zaric_test::TempDir();
    server_dir_ = zaric_test::TempDir();
    client_kf_ = ktn1_keyfile_create(KeyFileIn(client_dir_).c_str(), "ktn1");
    server_kf_ = ktn1_keyfile_create(KeyFileIn(server_dir_).c_str(), "ktn1");
    ASSERT_NE(client_kf_, nullptr);
    ASSERT_NE(server_kf_, nullptr);
  }

  void TearDown() override {
    HandshakePairTest::TearDown();
    keyfile_destroy(client_kf_);
    keyfile_destroy(server_kf_);
  }

  // Pair makes a loopback pair, each end running its method.
  std::pair<Side *, Side *> Pair(KtConnHandler server_method, void *server_opaque,
                                 KtConnHandler client_method, void *client_opaque) {
    auto [server, client] = Conns();
    return {AddAddressedSide(server, HandshakeStandIn, server_method, server_opaque),
            AddAddressedSide(client, HandshakeStandIn, client_method, client_opaque)};
  }

  // Raw makes a connection of the loop whose peer is a plain socket that
  // the test writes and reads itself.
  Side *Raw(KtConnHandler method, void *opaque, int *out_plain) {
    KtConn *conn = Accept(out_plain);
    raw_.push_back(*out_plain);
    return AddAddressedSide(conn, HandshakeStandIn, method, opaque);
  }

  void RunPair(Side *a, Side *b) {
    Start(a);
    Start(b);
    RunUntil([a, b] { return a->done() && b->done(); });
  }

  // ReadMessage reads one set message (length word and body) from a plain
  // socket while the loop runs.
  std::string ReadMessage(int plain) {
    std::string got;
    size_t want = 4;
    RunUntil([&] {
      char buf[4096];
      ssize_t n = recv(plain, buf, sizeof buf < want - got.size() ? sizeof buf : want - got.size(),
                       MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
      if (want == 4 && got.size() == 4) {
        want = 4 + zaric_test::ReadBe32(got, 0);
      }
      return got.size() == want && want > 4;
    });
    return got;
  }

  void Send(int plain, const std::string &bytes) {
    ASSERT_EQ(send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  std::string client_dir_, server_dir_;
  keyfile *client_kf_ = nullptr;
  keyfile *server_kf_ = nullptr;
};

TEST_F(MethodTest, FirstContactStoresTheKeyAndTheNextConnectionUsesIt) {
  WritePeerRecord(KeyFileIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});

  std::string first_debug;
  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  {
    asn_test::DebugCapture debug(true);
    RunPair(server, client);
    first_debug = debug.text();
  }
  EXPECT_EQ(server->pops, 1);
  EXPECT_EQ(client->pops, 1);
  EXPECT_EQ(server->code(), 0) << server->text();
  EXPECT_EQ(client->code(), 0) << client->text();

  // Both sides hold the same key; the control security key is spent.
  std::string client_key = PeerField(KeyFileIn(client_dir_), "key");
  EXPECT_FALSE(client_key.empty());
  // Neither secret reaches the debug output, in any form.
  EXPECT_NE(first_debug.find("doesn't have a key"), std::string::npos);
  for (const std::string &secret : {std::string("shared-secret"), client_key}) {
    EXPECT_EQ(first_debug.find(secret), std::string::npos);
    EXPECT_EQ(first_debug.find(HexAsStored(secret)), std::string::npos);
  }
  EXPECT_EQ(client_key, PeerField(KeyFileIn(server_dir_), "key"));
  for (const std::string &dir : {client_dir_, server_dir_}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(PeerField(KeyFileIn(dir), "password"), "");
    keyfile *kf = keyfile_create(KeyFileIn(dir).c_str());
    EXPECT_STREQ(ktobj_get(keyfile_get_record(kf, "127.0.0.1"), "hash"),
                 ktobj_get(keyfile_get_mine(kf), "hash"));
    keyfile_destroy(kf);
  }

  // Without a control security key left, only the stored key can carry
  // the second connection.
  asn_test::DebugCapture debug(true);
  auto [server2, client2] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server2, client2);
  EXPECT_EQ(server2->pops, 1);
  EXPECT_EQ(client2->pops, 1);
  EXPECT_EQ(server2->code(), 0) << server2->text();
  EXPECT_EQ(client2->code(), 0) << client2->text();
  EXPECT_EQ(debug.text().find("doesn't have a key"), std::string::npos);
  EXPECT_EQ(PeerField(KeyFileIn(client_dir_), "key"), client_key);
}

// Above version 0x4FFFFFFF both sides exchange their addresses first; the
// key records are then found by the addresses the peer named.
TEST_F(MethodTest, NewerPeersExchangeAddressesFirst) {
  WritePeerRecord(KeyFileIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});
  newer_peers_ = true;
  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server, client);
  for (Side *side : {server, client}) {
    EXPECT_EQ(side->pops, 1);
    EXPECT_EQ(side->code(), 0) << side->text();
    EXPECT_STREQ(KtPeer_get_kta1_name(side->conn->vix_peer), "127.0.0.1");
  }
}

TEST_F(MethodTest, InitSignedWithAnotherControlSecurityKeyGives311) {
  WritePeerRecord(KeyFileIn(client_dir_), {{"password", "alpha"}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "bravo"}});

  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server, client);
  for (Side *side : {server, client}) {
    EXPECT_EQ(side->pops, 0);
    EXPECT_EQ(side->ends, 1);
    EXPECT_EQ(side->code(), kVixAuthVerifyFailed);
    EXPECT_EQ(side->text(),
              "VIX Error for oxa: reveive message from other side, but failed to verify it");
  }
  // Nothing was stored: the control security keys are still there.
  EXPECT_EQ(PeerField(KeyFileIn(client_dir_), "password"), "alpha");
  EXPECT_EQ(PeerField(KeyFileIn(server_dir_), "key"), "");
}

// An init message handed back carries a valid signature: the server's own,
// or that of another running handshake of this process (here one on the
// client's key file, whose control security key for the peer is the same).
// Either is refused with 311 before anything is stored, so both key files
// keep every byte and the real peer still makes first contact afterwards.
TEST_F(MethodTest, ReflectedInitMessageIsRefusedAndTheRecordKept) {
  WritePeerRecord(KeyFileIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});
  struct Row {
    const char *name;
    bool from_other_handshake;
    const char *line;
  } const rows[] = {
      {"its own init message handed back", false, "ktn1: peer init message carries our own key"},
      {"the init message of another running handshake", true,
       "ktn1: peer init message is one that another running handshake sent"},
  };
  // The own records are made (and written) on first use: before the files
  // are taken as they were.
  ASSERT_NE(keyfile_get_mine(server_kf_), nullptr);
  ASSERT_NE(keyfile_get_mine(client_kf_), nullptr);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string server_file = zaric_test::ReadFile(KeyFileIn(server_dir_));
    const std::string client_file = zaric_test::ReadFile(KeyFileIn(client_dir_));
    ASSERT_NE(server_file, "");
    asn_test::DebugCapture debug(true);
    int plain_a = -1;
    Side *a = Raw(auth_ktn1_srv_handler, server_kf_, &plain_a);
    Start(a);
    std::string init = ReadMessage(plain_a);
    ASSERT_GT(init.size(), 4u);
    Side *other = nullptr;
    if (row.from_other_handshake) {
      int plain_b = -1;
      other = Raw(auth_ktn1_srv_handler, client_kf_, &plain_b);
      Start(other);
      init = ReadMessage(plain_b);
      ASSERT_GT(init.size(), 4u);
    }
    Send(plain_a, init);
    RunUntil([a] { return a->done(); });
    EXPECT_EQ(a->pops, 0);
    EXPECT_EQ(a->ends, 1);
    EXPECT_EQ(a->code(), kVixAuthVerifyFailed);
    EXPECT_EQ(a->text(),
              "VIX Error for oxa: reveive message from other side, but failed to verify it");
    EXPECT_NE(debug.text().find(row.line), std::string::npos) << debug.text();
    if (other != nullptr) {
      EXPECT_FALSE(other->done());
      ktasync_end_conn(other->conn);
      RunUntil([other] { return other->ends > 0; });
    }
    EXPECT_EQ(zaric_test::ReadFile(KeyFileIn(server_dir_)), server_file);
    EXPECT_EQ(zaric_test::ReadFile(KeyFileIn(client_dir_)), client_file);
  }

  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server, client);
  for (Side *side : {server, client}) {
    EXPECT_EQ(side->pops, 1);
    EXPECT_EQ(side->code(), 0) << side->text();
  }
  EXPECT_FALSE(PeerField(KeyFileIn(server_dir_), "key").empty());
  EXPECT_EQ(PeerField(KeyFileIn(server_dir_), "key"), PeerField(KeyFileIn(client_dir_), "key"));
}

TEST_F(MethodTest, MessageLengthAboveTheLimitGives328) {
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});
  int plain = -1;
  Side *server = Raw(auth_ktn1_srv_handler, server_kf_, &plain);
  Start(server);
  std::string init = ReadMessage(plain);  // the server's init message
  ASSERT_GT(init.size(), 4u);
  Send(plain, Be32(VIXAUTH_MAX_SET_MESSAGE + 1));
  RunUntil([server] { return server->done(); });
  EXPECT_EQ(server->ends, 1);
  EXPECT_EQ(server->code(), kVixAuthBadMessageLength);
  EXPECT_EQ(server->text(), "VIX Error for oxa: received bad message length from peer");
}

// A server that holds a key for the peer sends a challenge on each
// connection. It answers the client's challenge only once the client has
// answered the server's with the key, so a client without the key learns
// nothing it could carry to another host that holds the same key. A
// challenge it must refuse ends the connection at once, unanswered.
TEST_F(MethodTest, ServerAnswersOnlyAfterTheClientProvedTheKey) {
  std::string key;
  for (int i = 0; i < 64; ++i) {
    key.push_back(static_cast<char>(i * 7 + 1));
  }
  WritePeerRecord(KeyFileIn(server_dir_), {{"key", key}});
  const std::string fresh = "0123456789abcdef";
  enum class Then { kRefused, kRightAnswer, kWrongAnswer };
  struct Row {
    const char *name;
    std::function<std::string(const std::string &own, const std::string &other)> reply;
    Then then;
  };
  auto fresh_challenge = [fresh](const std::string &, const std::string &) {
    return BytesSet("rand", fresh);
  };
  const Row rows[] = {
      {"a fresh challenge, then the answer made with the key", fresh_challenge,
       Then::kRightAnswer},
      // A client without the key: the server's answer would be an oracle.
      {"a fresh challenge, then a wrong answer", fresh_challenge, Then::kWrongAnswer},
      // The attack: the other connection's challenge, whose answer would
      // then be replayed there.
      {"the other connection's challenge",
       [](const std::string &, const std::string &other) { return other; }, Then::kRefused},
      {"its own challenge echoed", [](const std::string &own, const std::string &) { return own; },
       Then::kRefused},
      // Fields have exactly their sizes: the answer is never computed over
      // bytes not sent, nor over part of what was.
      {"a short rand",
       [](const std::string &, const std::string &) {
         return BytesSet("rand", "0123456789abcde");
       },
       Then::kRefused},
      {"a long rand",
       [](const std::string &, const std::string &) {
         return BytesSet("rand", "0123456789abcdefg");
       },
       Then::kRefused},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    int plain_a = -1;
    int plain_b = -1;
    Side *a = Raw(auth_ktn1_srv_handler, server_kf_, &plain_a);
    Side *b = Raw(auth_ktn1_srv_handler, server_kf_, &plain_b);
    Start(a);
    Start(b);
    std::string challenge_a = ReadMessage(plain_a);
    std::string challenge_b = ReadMessage(plain_b);
    ASSERT_GT(challenge_a.size(), 4u);
    ASSERT_NE(challenge_a, challenge_b);
    Send(plain_a, row.reply(challenge_a, challenge_b));
    char byte;
    if (row.then == Then::kRefused) {
      RunUntil([a] { return a->done(); });
      EXPECT_EQ(a->ends, 1);
      EXPECT_EQ(a->code(), kVixAuthMakeMessageFailed);
      EXPECT_EQ(recv(plain_a, &byte, 1, MSG_DONTWAIT), 0) << "no answer, only the close";
      EXPECT_EQ(b->code(), 0);
      continue;
    }
    // The challenge is taken; the server now waits for the client's answer
    // and has sent nothing more.
    RunUntil([a] { return a->conn->state == kAwaitingAnswerLength || a->done(); });
    ASSERT_FALSE(a->done());
    EXPECT_EQ(recv(plain_a, &byte, 1, MSG_DONTWAIT), -1) << "an answer before the client's";
    if (row.then == Then::kWrongAnswer) {
      Send(plain_a, BytesSet("sign", std::string(8, '\0')));
      RunUntil([a] { return a->done(); });
      EXPECT_EQ(a->ends, 1);
      EXPECT_EQ(a->code(), kVixAuthVerifyFailed);
      EXPECT_EQ(recv(plain_a, &byte, 1, MSG_DONTWAIT), 0) << "no answer, only the close";
    } else {
      // Both answers are the first 8 bytes of MD5(challenge || shared key).
      Send(plain_a, BytesSet("sign", Md5Prefix(MessageField(challenge_a, "rand") + key)));
      std::string answer = ReadMessage(plain_a);
      EXPECT_EQ(MessageField(answer, "sign"), Md5Prefix(fresh + key));
      RunUntil([a] { return a->done(); });
      EXPECT_EQ(a->pops, 1);
      EXPECT_EQ(a->code(), 0) << a->text();
    }
    EXPECT_EQ(b->code(), 0);
  }
}

// Peers that both hold a key, but not the same one: the server refuses the
// client's answer and never answers the client's challenge.
TEST_F(MethodTest, StoredKeysThatDifferGive311AtTheAnswer) {
  WritePeerRecord(KeyFileIn(client_dir_), {{"key", std::string(64, '\x11')}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"key", std::string(64, '\x22')}});
  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server, client);
  EXPECT_EQ(server->pops, 0);
  EXPECT_EQ(server->ends, 1);
  EXPECT_EQ(server->code(), kVixAuthVerifyFailed);
  EXPECT_EQ(server->text(),
            "VIX Error for oxa: reveive message from other side, but failed to verify it");
  EXPECT_EQ(client->pops, 0);
}

// The init message carries the public key alone, signed with the first 8
// bytes of MD5(control security key || its text without the signature and
// without blanks, tabs and line ends).
TEST_F(MethodTest, InitMessageIsSignedWithTheControlSecurityKey) {
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});
  KtSet *msg = kta1_make_init_message(server_kf_, "127.0.0.1", "127.0.0.1");
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(ktobj_name(msg), "init");
  KtSet *public_key = ktobj_getobj(msg, "mykey", 0);
  ASSERT_NE(public_key, nullptr);
  EXPECT_STREQ(ktobj_get(public_key, "private"), "");

  std::string sign = SetField(msg, "sign");
  KtSet *unsigned_copy = ktobj_deep_copy(msg);
  ktobj_remove(unsigned_copy, "sign");
  const char *text = ktset_to_string(nullptr, 0, unsigned_copy);
  ASSERT_NE(text, nullptr);
  std::string compact;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n') {
      compact.push_back(*p);
    }
  }
  EXPECT_EQ(sign, Md5Prefix("shared-secret" + compact));
  ktobj_free(unsigned_copy);
  ktobj_free(msg);
}

// An own record without "hash" still carries a first contact; the peer's
// record then holds the hash of the own key that made the shared key.
TEST_F(MethodTest, OwnRecordWithoutHashStillStoresTheKey) {
  {
    keyfile *kf = ktn1_keyfile_create(KeyFileIn(server_dir_).c_str(), "ktn1");
    KtSet *mine = kta1_generate_mykey(nullptr);
    ASSERT_NE(mine, nullptr);
    ktobj_remove(mine, "hash");
    ASSERT_EQ(keyfile_put_record(kf, KEYFILE_MINE, mine), 0);
    keyfile_destroy(kf);
  }
  WritePeerRecord(KeyFileIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeyFileIn(server_dir_), {{"password", "shared-secret"}});
  auto [server, client] =
      Pair(auth_ktn1_srv_handler, server_kf_, auth_ktn1_clnt_handler, client_kf_);
  RunPair(server, client);
  EXPECT_EQ(server->pops, 1);
  EXPECT_EQ(client->pops, 1);
  EXPECT_EQ(server->code(), 0) << server->text();

  keyfile *kf = keyfile_create(KeyFileIn(server_dir_).c_str());
  EXPECT_STREQ(ktobj_get(keyfile_get_mine(kf), "hash"), "");
  qvDhKey *own_key = keyfile_get_my_dh_key(kf);
  ASSERT_NE(own_key, nullptr);
  EXPECT_STREQ(ktobj_get(keyfile_get_record(kf, "127.0.0.1"), "hash"),
               qvDhKey_HashString(own_key));
  qvDhKey_Free(own_key);
  keyfile_destroy(kf);
  EXPECT_EQ(PeerField(KeyFileIn(client_dir_), "key"), PeerField(KeyFileIn(server_dir_), "key"));
}

TEST_F(MethodTest, NoneAndDeny) {
  asn_test::DebugCapture debug(true);
  auto [none_server, none_client] =
      Pair(auth_none_srv_handler, nullptr, auth_none_clnt_handler, nullptr);
  RunPair(none_server, none_client);
  EXPECT_EQ(none_server->pops, 1);
  EXPECT_EQ(none_client->pops, 1);

  auto [server, client] = Pair(auth_deny_srv_handler, nullptr, auth_deny_clnt_handler, nullptr);
  Start(server);
  Start(client);
  RunUntil([server, client] { return server->ends == 1 && client->word.size() == 4; });
  // The server ends once its word 0 has gone; the client hands the word to
  // the handshake, which reports the refusal.
  EXPECT_EQ(server->pops, 0);
  EXPECT_EQ(server->ends, 1);
  EXPECT_EQ(client->pops, 1);
  EXPECT_EQ(client->word, Be32(0));
  EXPECT_NE(debug.text().find("auth_deny_clnt_handler: end conn"), std::string::npos);
  EXPECT_NE(debug.text().find(": closing connection"), std::string::npos);
}

TEST_F(MethodTest, FailedServerMethodSendsTheWordZeroAndEnds) {
  asn_test::DebugCapture debug(true);
  auto [server, client] = Pair(FailingMethod, nullptr, auth_none_clnt_handler, nullptr);
  const int server_id = server->conn->id;
  Start(server);
  Start(client);
  RunUntil([server, client] { return server->ends == 1 && client->word.size() == 4; });
  EXPECT_EQ(server->ends, 1);
  EXPECT_EQ(client->word, Be32(0));
  EXPECT_NE(debug.text().find("Authentication from "), std::string::npos);
  EXPECT_NE(debug.text().find("ktd_error: " + std::to_string(server_id) + ": closing connection"),
            std::string::npos);
}

// The TLS layer leaves its last error text in the connection's name; the
// end callback makes it code 301, and without a text records nothing.
TEST_F(MethodTest, ConnectionTextBecomesCode301AtTheEnd) {
  int plain = -1;
  Side *quiet = Raw(auth_none_srv_handler, nullptr, &plain);
  vixauth_record_conn_error(quiet->conn);
  EXPECT_EQ(quiet->code(), 0);

  Side *failed = Raw(auth_none_srv_handler, nullptr, &plain);
  ASSERT_EQ(ktasync_set_name(failed->conn, "handshake failure"), 0);
  vixauth_record_conn_error(failed->conn);
  EXPECT_EQ(failed->code(), kVixAuthSslLayer);
  EXPECT_EQ(failed->text(), "VIX Error for oxa: handshake failure");
}

// ktn1_answer_challenge itself: a challenge equal to the one this side sent
// is refused (answering it would hand an echoing peer the answer to its own
// question); another one is answered with the key.
TEST(Ktn1Challenge, OwnChallengeEchoedIsNotAnswered) {
  zaric::asn1_modules_init();
  std::string dir = zaric_test::TempDir();
  std::string key(64, '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(i * 5 + 3);
  }
  WritePeerRecord(KeyFileIn(dir), {{"key", key}});
  keyfile *kf = ktn1_keyfile_create(KeyFileIn(dir).c_str(), "ktn1");
  ASSERT_NE(kf, nullptr);
  KtSet *own = ktn1_new_challenge();
  ASSERT_NE(own, nullptr);
  const std::string own_rand = SetField(own, "rand");
  ASSERT_EQ(own_rand.size(), 16u);
  const struct {
    const char *name;
    std::string received;
    bool answered;
  } kRows[] = {
      {"the peer's own challenge", "fedcba9876543210", true},
      {"our challenge sent back", own_rand, false},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    asn_test::DebugCapture debug(true);
    KtSet *received = ktobj_new("");
    ktobj_put_buf(received, "rand", reinterpret_cast<const unsigned char *>(row.received.data()),
                  static_cast<int>(row.received.size()));
    KtSet *answer = ktn1_answer_challenge(kf, "127.0.0.1", received, own);
    if (row.answered) {
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(SetField(answer, "sign"), Md5Prefix(row.received + key));
    } else {
      EXPECT_EQ(answer, nullptr);
      EXPECT_NE(debug.text().find("ktn1: peer challenge is the same us ours"), std::string::npos)
          << debug.text();
    }
    ktobj_free(answer);
    ktobj_free(received);
  }
  ktobj_free(own);
  keyfile_destroy(kf);
}

}  // namespace
