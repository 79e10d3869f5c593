// The ssl and sslclear methods on loopback pairs of connections: both ends
// run the real method (and TLS) under a stand-in for the handshake, which
// then passes a result word. A relay between the two, when asked for,
// records the bytes the server sends.
#include "securechannel/methods/auth_ssl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/modules/asn1_modules.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "platform/set/ktset.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/handshake_pair.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;

constexpr char kPeer[] = "127.0.0.1";
// What the server's stand-in sends once the method is done.
constexpr char kWord[] = "CLEARTXT";
constexpr size_t kWordLen = sizeof kWord - 1;
// The state the method's state machine takes to send its proof.
constexpr int kSendProofState = 4;

// One end of a pair, and what its stand-in saw after the method.
struct Side : zaric_test::PairSide {
  bool server = false;
  std::string word;  // what arrived after the method
  // For TlsOnly: what it starts TLS with, and what it saw.
  qvxSSLparams *params = nullptr;
  qvxSSLsession *session = nullptr;
  vix_ssl_data *data = nullptr;
  int reused = -1;
  int known = -2;
  // For the rogue sides: what they send instead of the proof.
  std::string rogue;
};

using Sides = zaric_test::PairSides<Side>;

// The handshake's part: state 0 runs the method, which returns to 1; the
// server then sends the word and the client reads it.
int HandshakeStandIn(KtConn *conn, void *data, int len) {
  Side *side = Sides::Of(conn);
  switch (conn->state) {
    case 0:
      return zaric_test::StartMethod(conn, side->method, side->method_opaque);
    case 1:
      ++side->pops;
      ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
      if (side->server) {
        ktasync_conn_send(conn, kWord, static_cast<int>(kWordLen));
      } else {
        ktasync_conn_get(conn, kWordLen);
      }
      conn->state = 2;
      return 1;
    default:
      if (data != nullptr && len > 0) {
        side->word.assign(static_cast<const char *>(data), static_cast<size_t>(len));
      }
      return 1;
  }
}

// TlsOnly starts TLS with the side's parameters and session, and once it
// is up asks whether the connection is known.
int TlsOnly(KtConn *conn, void *data, int) {
  Side *side = Sides::Of(conn);
  if (conn->state == 0) {
    if (qvxSSL_ktasync_init_connection(conn, side->params, side->session, side->server ? 0 : 1, 0,
                                       nullptr, nullptr, 0) != 0) {
      return -1;
    }
    conn->state = 1;
    return 1;
  }
  if (data == nullptr) {
    return 1;
  }
  auto *tls = static_cast<qvxSSL *>(ktasync_get_transport_ctx(conn));
  side->reused = qvxSSL_SessionReused(tls);
  if (side->data != nullptr) {
    side->known = ktauthssl_known_connection(side->data, kPeer, tls);
    vix_ssl_store_session(side->data, kPeer, tls);
  }
  return ktasync_pop_handler(conn) == 1 ? 1 : -1;
}

// Rogue runs the real method but sends |rogue| where the proof goes, then
// waits for the end.
template <KtConnHandler Method>
int Rogue(KtConn *conn, void *data, int len) {
  Side *side = Sides::Of(conn);
  if (conn->state == kSendProofState) {
    ktasync_conn_send(conn, side->rogue.data(), static_cast<int>(side->rogue.size()));
    ktasync_conn_get(conn, 4);
    conn->state = 99;
    return 1;
  }
  if (conn->state == 99) {
    return 1;
  }
  return Method(conn, data, len);
}

// ResyncClient runs the real client until TLS is up, then sends the flag 2
// and |rogue| as its value, and keeps what comes back.
int ResyncClient(KtConn *conn, void *data, int len) {
  Side *side = Sides::Of(conn);
  constexpr int kClientTlsUp = 3;
  if (conn->state == kClientTlsUp && data != nullptr) {
    std::string out = Be32(2) + Be32(static_cast<uint32_t>(side->rogue.size())) + side->rogue;
    ktasync_conn_send(conn, out.data(), static_cast<int>(out.size()));
    ktasync_conn_get(conn, 1);
    conn->state = 99;
    return 1;
  }
  if (conn->state == 99) {
    if (data != nullptr && len > 0) {
      side->word.append(static_cast<const char *>(data), static_cast<size_t>(len));
      ktasync_conn_get(conn, 1);
    }
    return 1;
  }
  return auth_SSLdh_clnt_handler(conn, data, len);
}

std::string KeysIn(const std::string &dir) {
  return dir + "/sslauthkeys.C";
}
std::string SessionsIn(const std::string &dir) {
  return dir + "/sslsess.C";
}

// WritePeerRecord stores |fields| (name -> bytes) as the peer's record.
void WritePeerRecord(const std::string &path,
                     const std::vector<std::pair<std::string, std::string>> &fields) {
  keyfile *kf = keyfile_create(path.c_str());
  ASSERT_NE(kf, nullptr);
  KtSet *record = ktobj_new("");
  for (const auto &[name, bytes] : fields) {
    ktobj_put_buf(record, name.c_str(), reinterpret_cast<const unsigned char *>(bytes.data()),
                  static_cast<int>(bytes.size()));
  }
  ASSERT_EQ(keyfile_put_record(kf, kPeer, record), 0);
  keyfile_destroy(kf);
}

// PeerField reads a byte field of the peer's record from a fresh look at
// the file ("" when missing).
std::string PeerField(const std::string &path, const char *name) {
  keyfile *kf = keyfile_create(path.c_str());
  KtSet *record = keyfile_get_record(kf, kPeer);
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

bool HasSession(const std::string &path) {
  keyfile *kf = keyfile_create(path.c_str());
  KtSet *record = keyfile_get_record(kf, kPeer);
  bool has = record != nullptr && ktobj_getobj(record, "sess", 0) != nullptr;
  keyfile_destroy(kf);
  return has;
}

std::string OwnValue(vix_ssl_data *data) {
  unsigned char value[256];
  int n = vix_ssl_my_public_value(data, value, sizeof value);
  return n > 0 ? std::string(reinterpret_cast<const char *>(value), static_cast<size_t>(n)) : "";
}

class SslMethodTest : public zaric_test::HandshakePairTest<Side> {
 protected:
  // Bytes through the relay move between passes, so a pass waits briefly.
  // A side's first call starts TLS, whose reads and writes the connection
  // does not show as pending: that one call is all Start makes.
  SslMethodTest() {
    max_passes_ = 5000;
    pass_wait_ms_ = 1;
    start_calls_ = 1;
  }

  static void SetUpTestSuite() {
    zaric::asn1_modules_init();
    setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 1);
  }

  void SetUp() override {
    const char *sdk = getenv("ZARICDIR");
    _set_qv_temp_dir(sdk != nullptr ? sdk : ".");
    HandshakePairTest::SetUp();
    client_dir_ = zaric_test::TempDir();
    server_dir_ = zaric_test::TempDir();
    client_ = NewData(client_dir_);
    server_ = NewData(server_dir_);
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override {
    HandshakePairTest::TearDown();
    for (int fd : relay_) {
      close(fd);
    }
    vix_ssl_data_free(client_);
    vix_ssl_data_free(server_);
  }

  static vix_ssl_data *NewData(const std::string &dir) {
    return vix_ssl_data_create(KeysIn(dir).c_str(), SessionsIn(dir).c_str(), nullptr, 0, "ssl");
  }

  // Restart stands for both programs starting again: the method data is
  // made anew from the files.
  void Restart() {
    vix_ssl_data_free(client_);
    vix_ssl_data_free(server_);
    client_ = NewData(client_dir_);
    server_ = NewData(server_dir_);
  }

  Side *AddSide(KtConn *conn, bool server, KtConnHandler method, void *opaque) {
    Side *side = AddAddressedSide(conn, HandshakeStandIn, method, opaque);
    side->server = server;
    return side;
  }

  // Pair makes a loopback pair, each end running its method; with |relay|
  // the bytes pass through the test, which records what the server sends.
  std::pair<Side *, Side *> Pair(KtConnHandler server_method, void *server_opaque,
                                 KtConnHandler client_method, void *client_opaque,
                                 bool relay = false) {
    int server_peer = -1;
    int server_sock = zaric_test::LoopbackAccepted(&server_peer);
    int client_sock = server_peer;
    if (relay) {
      // server <-> relay_[0] ... relay_[1] <-> client
      int client_end = -1;
      int relay_client = zaric_test::LoopbackAccepted(&client_end);
      for (int fd : relay_) {
        close(fd);
      }
      relay_ = {server_peer, relay_client};
      client_sock = client_end;
    }
    KtConn *server = Adopt(server_sock);
    KtConn *client = Adopt(client_sock);
    return {AddSide(server, true, server_method, server_opaque),
            AddSide(client, false, client_method, client_opaque)};
  }

  void AfterPass() override { PumpRelay(); }

  void PumpRelay() {
    if (relay_.size() != 2) {
      return;
    }
    char buf[4096];
    for (int dir = 0; dir < 2; ++dir) {
      int from = relay_[dir];
      int to = relay_[1 - dir];
      ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        ASSERT_EQ(send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL), n);
        if (dir == 0) {
          from_server_.append(buf, static_cast<size_t>(n));
        }
      }
    }
  }

  // RunPair runs both ends until the client has the word or either ended.
  void RunPair(Side *server, Side *client) {
    Start(server);
    Start(client);
    RunUntil([server, client] {
      return (client->word.size() == kWordLen && server->pops > 0) ||
             (server->ends > 0 && client->ends > 0);
    });
  }

  void ExpectAuthenticated(Side *server, Side *client) {
    for (Side *side : {server, client}) {
      SCOPED_TRACE(side->server ? "server" : "client");
      EXPECT_EQ(side->pops, 1);
      EXPECT_EQ(side->code(), 0) << side->text();
    }
    EXPECT_EQ(client->word, kWord);
  }

  std::string client_dir_, server_dir_;
  vix_ssl_data *client_ = nullptr;
  vix_ssl_data *server_ = nullptr;
  std::vector<int> relay_;
  std::string from_server_;
};

TEST(SslDecide, Table) {
  struct Row {
    const char *name;
    int own;
    int peer;
    int action;
    const char *error;  // "" for none
  };
  const Row rows[] = {
      {"no peer record", -1, 1, -1, ""},
      {"both lack the keys", 1, 1, 1, ""},
      {"only this side lacks", 1, 0, -1,
       "I want to exchange keys but 10.0.0.9 don't have a password"},
      {"only the peer lacks", 0, 1, -1,
       "Peer 10.0.0.9 want to exchange keys but I don't have a password"},
      {"the peer asks for a resync", 0, 2, 2, ""},
      {"both hold the keys", 0, 0, 0, ""},
      {"an unknown peer flag", 0, 7, 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    asn_test::DebugCapture out(false);
    EXPECT_EQ(vix_ssl_decide(row.own, row.peer, "10.0.0.9"), row.action);
    if (row.error[0] != '\0') {
      EXPECT_NE(out.text().find(row.error), std::string::npos) << out.text();
    } else {
      EXPECT_EQ(out.text(), "");
    }
  }
}

// First contact: both sides lack the other's key, so they exchange proofs
// and store the DH value the peer used. The next connection, after both
// restart, takes "same keys": known by the stored value, which shows that
// each side used its static key in both handshakes.
TEST_F(SslMethodTest, FirstContactStoresTheValuesAndTheNextConnectionUsesThem) {
  WritePeerRecord(KeysIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeysIn(server_dir_), {{"password", "shared-secret"}});
  {
    asn_test::DebugCapture debug(true);
    auto [server, client] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
    RunPair(server, client);
    ExpectAuthenticated(server, client);
    EXPECT_NE(debug.text().find("auth_SSLdh_srv_handler: exchange keys"), std::string::npos);
    EXPECT_NE(debug.text().find("auth_SSLdh_clnt_handler: init contact"), std::string::npos);
    EXPECT_NE(debug.text().find("KT: Received new control security key from 127.0.0.1"),
              std::string::npos);
    EXPECT_EQ(debug.text().find("shared-secret"), std::string::npos);
  }
  std::string server_value = OwnValue(server_);
  std::string client_value = OwnValue(client_);
  ASSERT_FALSE(server_value.empty());
  ASSERT_NE(server_value, client_value);
  EXPECT_EQ(PeerField(KeysIn(client_dir_), "dhpubkey"), server_value);
  EXPECT_EQ(PeerField(KeysIn(server_dir_), "dhpubkey"), client_value);
  for (const std::string &dir : {client_dir_, server_dir_}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(HasSession(SessionsIn(dir)));
    keyfile *kf = keyfile_create(KeysIn(dir).c_str());
    EXPECT_STREQ(ktobj_get(keyfile_get_record(kf, kPeer), "hash"),
                 ktobj_get(keyfile_get_mine(kf), "hash"));
    keyfile_destroy(kf);
  }

  Restart();
  asn_test::DebugCapture debug(true);
  auto [server2, client2] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
  RunPair(server2, client2);
  ExpectAuthenticated(server2, client2);
  EXPECT_NE(debug.text().find("auth_SSLdh_srv_handler: same keys"), std::string::npos);
  EXPECT_NE(debug.text().find("auth_SSLdh_clnt_handler: same keys"), std::string::npos);
  EXPECT_EQ(debug.text().find("exchanging keys"), std::string::npos);
}

// Above version 0x4FFFFFFF both sides exchange their addresses before TLS;
// the records are then found by the addresses the peer named.
TEST_F(SslMethodTest, NewerPeersExchangeAddressesFirst) {
  WritePeerRecord(KeysIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeysIn(server_dir_), {{"password", "shared-secret"}});
  newer_peers_ = true;
  auto [server, client] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
  RunPair(server, client);
  ExpectAuthenticated(server, client);
  for (Side *side : {server, client}) {
    EXPECT_STREQ(KtPeer_get_kta1_name(side->conn->vix_peer), kPeer);
  }
  EXPECT_EQ(PeerField(KeysIn(client_dir_), "dhpubkey"), OwnValue(server_));
}

// A peer's flag 2 still asks for a resync: on a known connection each side
// sends its public value and stores the other's.
TEST_F(SslMethodTest, PeerFlagTwoResyncsTheValues) {
  WritePeerRecord(KeysIn(client_dir_), {{"password", "shared-secret"}});
  WritePeerRecord(KeysIn(server_dir_), {{"password", "shared-secret"}});
  auto [server, client] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
  RunPair(server, client);
  ExpectAuthenticated(server, client);

  Restart();
  const std::string value(64, '\x33');
  asn_test::DebugCapture debug(true);
  auto [server2, client2] = Pair(auth_SSLdh_srv_handler, server_, ResyncClient, client_);
  client2->rogue = value;
  std::string server_value = OwnValue(server_);
  std::string expected =
      Be32(0) + Be32(static_cast<uint32_t>(server_value.size())) + server_value + kWord;
  Start(server2);
  Start(client2);
  RunUntil([&] { return client2->word.size() >= expected.size() || server2->ends > 0; });
  EXPECT_EQ(server2->pops, 1);
  EXPECT_EQ(server2->code(), 0) << server2->text();
  EXPECT_NE(debug.text().find("auth_SSLdh_srv_handler: resync keys"), std::string::npos);
  EXPECT_EQ(client2->word, expected);
  EXPECT_EQ(PeerField(KeysIn(server_dir_), "dhpubkey"), value);
}

// One side holds a value for the peer, the other none: each side refuses,
// with its own error output.
TEST_F(SslMethodTest, OneSidedKeysAreRefusedOnBothSides) {
  const std::string stale(128, '\x42');
  struct Row {
    const char *name;
    bool server_has;
    const char *server_says;
    const char *client_says;
  };
  const Row rows[] = {
      {"the server holds a value", true,
       "Peer 127.0.0.1 want to exchange keys but I don't have a password",
       "I want to exchange keys but 127.0.0.1 don't have a password"},
      {"the client holds a value", false,
       "I want to exchange keys but 127.0.0.1 don't have a password",
       "Peer 127.0.0.1 want to exchange keys but I don't have a password"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> with = {{"password", "pw"},
                                                             {"dhpubkey", stale}};
    std::vector<std::pair<std::string, std::string>> without = {{"password", "pw"}};
    WritePeerRecord(KeysIn(server_dir_), row.server_has ? with : without);
    WritePeerRecord(KeysIn(client_dir_), row.server_has ? without : with);
    Restart();
    asn_test::DebugCapture debug(false);
    auto [server, client] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
    RunPair(server, client);
    EXPECT_EQ(server->pops, 0);
    EXPECT_EQ(client->pops, 0);
    EXPECT_EQ(server->code(), kVixAuthInternal);
    EXPECT_EQ(server->text(), "VIX Error for oxa: SSLdh: mismatch action, or unknown connection");
    EXPECT_EQ(client->code(), kVixAuthInternal);
    EXPECT_EQ(client->text(), "VIX Error for oxa: SSLdh: unknown action or connection");
    EXPECT_NE(debug.text().find(row.server_says), std::string::npos) << debug.text();
    EXPECT_NE(debug.text().find(row.client_says), std::string::npos) << debug.text();
    EXPECT_NE(debug.text().find("Authentication from"), std::string::npos);
  }
}

// What stands where the proof goes: a length outside 1 to 20480 ends the
// connection with 328, a wrong proof with 314; nothing is stored.
TEST_F(SslMethodTest, BadProofsEndTheConnection) {
  struct Row {
    const char *name;
    bool rogue_client;  // else the server is the rogue
    std::string sent;
    int code;
  };
  const Row rows[] = {
      {"length 0 to the server", true, Be32(0), kVixAuthBadMessageLength},
      {"length 20481 to the server", true, Be32(20481), kVixAuthBadMessageLength},
      {"length 20481 to the client", false, Be32(20481), kVixAuthBadMessageLength},
      {"a wrong proof to the server", true, Be32(20) + std::string(20, 'x'), kVixAuthHmacMismatch},
      {"a short proof to the client", false, Be32(19) + std::string(19, 'x'), kVixAuthHmacMismatch},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WritePeerRecord(KeysIn(client_dir_), {{"password", "shared-secret"}});
    WritePeerRecord(KeysIn(server_dir_), {{"password", "shared-secret"}});
    Restart();
    auto [server, client] =
        row.rogue_client
            ? Pair(auth_SSLdh_srv_handler, server_, Rogue<auth_SSLdh_clnt_handler>, client_)
            : Pair(Rogue<auth_SSLdh_srv_handler>, server_, auth_SSLdh_clnt_handler, client_);
    Side *checked = row.rogue_client ? server : client;
    (row.rogue_client ? client : server)->rogue = row.sent;
    RunPair(server, client);
    EXPECT_EQ(checked->pops, 0);
    EXPECT_EQ(checked->code(), row.code);
    EXPECT_EQ(checked->text(), std::string("VIX Error for oxa: ") + vixauth_error_text(row.code));
    EXPECT_EQ(PeerField(KeysIn(row.rogue_client ? server_dir_ : client_dir_), "dhpubkey"), "");
  }
}

// Control security keys that differ make each side's proof fail the
// other's check.
TEST_F(SslMethodTest, DifferentControlSecurityKeysGive314) {
  WritePeerRecord(KeysIn(client_dir_), {{"password", "alpha"}});
  WritePeerRecord(KeysIn(server_dir_), {{"password", "bravo"}});
  auto [server, client] = Pair(auth_SSLdh_srv_handler, server_, auth_SSLdh_clnt_handler, client_);
  RunPair(server, client);
  for (Side *side : {server, client}) {
    SCOPED_TRACE(side->server ? "server" : "client");
    EXPECT_EQ(side->pops, 0);
    EXPECT_EQ(side->code(), kVixAuthHmacMismatch);
  }
  EXPECT_EQ(PeerField(KeysIn(client_dir_), "dhpubkey"), "");
  EXPECT_EQ(PeerField(KeysIn(server_dir_), "dhpubkey"), "");
}

// A resumed session is known when it is the peer's stored one, whatever
// the stored value says; resumed without a stored session, the values are
// compared (and here differ).
TEST_F(SslMethodTest, ResumedStoredSessionIsKnownWithoutTheValue) {
  struct Row {
    const char *name;
    bool keep_stored;
    int known;
  };
  const Row rows[] = {
      {"the stored session resumed", true, 1},
      {"resumed, nothing stored", false, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WritePeerRecord(KeysIn(client_dir_), {{"password", "pw"}, {"dhpubkey", "not the value"}});
    WritePeerRecord(KeysIn(server_dir_), {{"password", "pw"}});
    WritePeerRecord(SessionsIn(client_dir_), {});
    Restart();
    // One server context for both connections: its cache resumes.
    qvxSSLparams *server_params = vix_ssl_make_params(server_, kPeer, nullptr);
    ASSERT_NE(server_params, nullptr);

    qvxSSLparams *client_params = vix_ssl_make_params(client_, kPeer, nullptr);
    auto [server, client] = Pair(TlsOnly, nullptr, TlsOnly, nullptr);
    server->params = server_params;
    client->params = client_params;
    client->data = client_;  // stores the session
    RunPair(server, client);
    ASSERT_EQ(client->word, kWord);
    EXPECT_EQ(client->known, 0);
    EXPECT_EQ(client->reused, 0);
    qvxSSLparams_Free(client_params);

    qvxSSLsession *stored = nullptr;
    client_params = vix_ssl_make_params(client_, kPeer, &stored);
    ASSERT_NE(stored, nullptr);
    if (!row.keep_stored) {
      keyfile_put_record(client_->sessions, kPeer, nullptr);
    }
    asn_test::DebugCapture debug(true);
    auto [server2, client2] = Pair(TlsOnly, nullptr, TlsOnly, nullptr);
    server2->params = server_params;
    client2->params = client_params;
    client2->session = stored;
    client2->data = client_;
    RunPair(server2, client2);
    ASSERT_EQ(client2->word, kWord);
    EXPECT_EQ(client2->reused, 1);
    EXPECT_EQ(client2->known, row.known);
    EXPECT_EQ(debug.text().find("ktauthssl_known_connection: reused session") != std::string::npos,
              row.known == 1);
    qvxSSLsession_Free(stored);
    qvxSSLparams_Free(client_params);
    qvxSSLparams_Free(server_params);
  }
}

// After sslclear the result word crosses in the clear, after the close
// alerts; after ssl it does not.
TEST_F(SslMethodTest, SslclearSendsTheWordInTheClear) {
  struct Row {
    const char *name;
    KtConnHandler server_method;
    KtConnHandler client_method;
    bool clear;
  };
  const Row rows[] = {
      {"sslclear", auth_SSLdhclear_srv_handler, auth_SSLdhclear_clnt_handler, true},
      {"ssl", auth_SSLdh_srv_handler, auth_SSLdh_clnt_handler, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WritePeerRecord(KeysIn(client_dir_), {{"password", "shared-secret"}});
    WritePeerRecord(KeysIn(server_dir_), {{"password", "shared-secret"}});
    Restart();
    from_server_.clear();
    auto [server, client] =
        Pair(row.server_method, server_, row.client_method, client_, /*relay=*/true);
    RunPair(server, client);
    ExpectAuthenticated(server, client);
    ASSERT_GE(from_server_.size(), kWordLen);
    std::string tail = from_server_.substr(from_server_.size() - kWordLen);
    EXPECT_EQ(tail == kWord, row.clear);
    EXPECT_EQ(from_server_.find(kWord) != std::string::npos, row.clear);
    if (row.clear) {
      // The TLS record just before the word is the close alert (type 21).
      ASSERT_GT(from_server_.size(), kWordLen + 5);
      size_t alert = from_server_.rfind(std::string("\x15\x03\x01", 3));
      EXPECT_NE(alert, std::string::npos);
      EXPECT_LT(alert, from_server_.size() - kWordLen);
    }
  }
}

}  // namespace
