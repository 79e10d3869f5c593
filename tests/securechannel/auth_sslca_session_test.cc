// The sslca methods' TLS sessions in the session database: a second
// connection after both ends started afresh resumes on both sides, the
// lookup by identifier skips the other end's record of the same session,
// an identifier that no record holds finds nothing, and a client's reads
// of an unchanged database decode the stored session once, while any
// change of the database is read anew.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pki/certs/certs.h"
#include "securechannel/methods/auth_sslca.h"
#include "securechannel/store/sess_db.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/sslca_pair.h"

namespace {

using namespace sslca_test;

class SslcaSessionTest : public SslcaTest {
 protected:
  // Connect runs one symmetric connection with session caching on both
  // sides, each with method data made afresh (as after a restart).
  Pair Connect(const std::string &server_dir, const std::string &client_dir) {
    vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, server_dir, 1));
    vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, client_dir, 1));
    Pair pair =
        MakePair(server, tls_fixtures::kClient.vix_name, client, tls_fixtures::kServer.vix_name);
    Run(pair);
    EXPECT_EQ(pair.server->pops, 1) << pair.server->text();
    EXPECT_EQ(pair.client->pops, 1) << pair.client->text();
    return pair;
  }

  void GiveCrls(const std::string &dir) { GiveCrl(dir, "crl_new.der"); }
};

TEST_F(SslcaSessionTest, SecondConnectionResumesFromTheDatabase) {
  // Both ends keep their records in one SDK directory, as a client and a
  // server of one host do: the walk by identifier may meet the other
  // end's record of the same session first.
  std::string dir = zaric_test::TempDir();
  sslca_close_session_db();
  GiveCrls(dir);
  Pair first = Connect(dir, dir);
  EXPECT_FALSE(first.server->reused);
  EXPECT_FALSE(first.client->reused);
  Pair second = Connect(dir, dir);
  EXPECT_TRUE(second.server->reused);
  EXPECT_TRUE(second.client->reused);
  // The resumption stored nothing new: the third read is of the same,
  // unchanged record, after the second connection has ended.
  Pair third = Connect(dir, dir);
  EXPECT_TRUE(third.server->reused);
  EXPECT_TRUE(third.client->reused);
  sslca_close_session_db();
}

// What the client's reads are checked against: a client session and its
// key holder, from one full handshake.
class SslcaKeptReadTest : public SslcaSessionTest {
 protected:
  void SetUp() override {
    SslcaSessionTest::SetUp();
    std::string dir = zaric_test::TempDir();
    GiveCrls(dir);
    vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, dir));
    client_ = Keep(DataOf(tls_fixtures::kClient, 1, dir));
    for (qvxSSLsession **out : {&first_, &second_}) {
      Pair pair = MakePair(server, nullptr, client_, nullptr);
      Run(pair);
      ASSERT_NE(pair.client->session, nullptr);
      *out = pair.client->session;
      qvxSSLsession_Ref(*out);
    }
    db_dir_ = zaric_test::TempDir();
    sslca_close_session_db();
  }
  void TearDown() override {
    qvxSSLsession_Free(first_);
    qvxSSLsession_Free(second_);
    sslca_close_session_db();
    SslcaSessionTest::TearDown();
  }

  qvxSSLsession *Read() {
    qvxSSLsession *s = nullptr;
    int rc = sslca_read_session(1, "peer", &s, db_dir_.c_str(), vix_sslca_get_keyholder(client_));
    EXPECT_EQ(rc, s != nullptr ? 1 : -1);
    return s;
  }
  // The stored form of |s|, as the database holds it.
  static std::vector<uint8_t> Bytes(const qvxSSLsession *s) {
    std::vector<uint8_t> out(static_cast<size_t>(qvxSSLsession_ToBuf(s, nullptr)));
    EXPECT_EQ(qvxSSLsession_ToBuf(s, out.data()), static_cast<int>(out.size()));
    return out;
  }
  std::vector<uint8_t> Stored() {
    std::vector<uint8_t> out;
    EXPECT_EQ(sslca_read_session(1, "peer", &out, db_dir_.c_str()), 1);
    return out;
  }
  // Whether |a| and |b| share their decoded peer certificate: only a read
  // made from a kept decoding does.
  static bool SameDecoding(const qvxSSLsession *a, const qvxSSLsession *b) {
    return SSL_SESSION_get0_peer(a->sess) == SSL_SESSION_get0_peer(b->sess);
  }
  // Whether |a| and |b| share their decoded peer chain's certificates.
  static bool SameChain(const qvxSSLsession *a, const qvxSSLsession *b) {
    return a->chain != nullptr && b->chain != nullptr && a->chain->Get(0) == b->chain->Get(0);
  }

  vix_sslca_data *client_ = nullptr;
  qvxSSLsession *first_ = nullptr;  // two sessions of different identifiers
  qvxSSLsession *second_ = nullptr;
  std::string db_dir_;
};

TEST_F(SslcaKeptReadTest, ReadsOfAnUnchangedRecordAreCopiesOfOneDecoding) {
  ASSERT_EQ(sslca_write_session(1, "peer", first_, db_dir_.c_str()), 0);
  qvxSSLsession *a = Read();
  qvxSSLsession *b = Read();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(SameDecoding(a, b));
  EXPECT_TRUE(SameChain(a, b));
  // Each reader holds an object, a TLS session and a chain of its own.
  EXPECT_NE(a, b);
  EXPECT_NE(a->sess, b->sess);
  ASSERT_NE(a->chain, nullptr);
  EXPECT_NE(a->chain, b->chain);
  EXPECT_EQ(a->chain->Count(), b->chain->Count());
  EXPECT_EQ(a->refs, 1);
  EXPECT_EQ(b->refs, 1);
  EXPECT_EQ(a->fresh, 0);
  // A connection that fails may mark its session not resumable; the
  // next reader's is not.
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_remove_session(ctx, b->sess);
  SSL_CTX_free(ctx);
  EXPECT_FALSE(SSL_SESSION_is_resumable(b->sess));
  // Nor does a change of a reader's chain.
  const int chain_count = b->chain->Count();
  b->chain->Clear();
  qvxSSLsession_Free(a);
  qvxSSLsession *c = Read();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(SameDecoding(b, c));
  EXPECT_NE(b->sess, c->sess);
  ASSERT_NE(c->chain, nullptr);
  EXPECT_EQ(c->chain->Count(), chain_count);
  EXPECT_TRUE(SSL_SESSION_is_resumable(c->sess));
  qvxSSLsession_Free(b);
  // What is handed out is the stored session, whichever readers are gone.
  EXPECT_EQ(Bytes(c), Stored());
  EXPECT_EQ(memcmp(c->md, first_->md, sizeof c->md), 0);
  qvxSSLsession_Free(c);
  qvxSSLsession *d = Read();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Bytes(d), Bytes(first_));
  qvxSSLsession_Free(d);
}

TEST_F(SslcaKeptReadTest, AnyChangeOfTheDatabaseIsReadAnew) {
  static const uint8_t kJunk[64] = {1};
  const struct {
    const char *name;
    std::function<void()> change;
    const qvxSSLsession *now;  // what the record holds after it; NULL: nothing readable
  } kChanges[] = {
      {"this process stores another peer's record",
       [&] { ASSERT_EQ(sslca_write_session(1, "other", second_, db_dir_.c_str()), 0); }, first_},
      {"this process stores another suite's record",
       [&] { ASSERT_EQ(sslca_write_session(2, "peer", second_, db_dir_.c_str()), 0); }, first_},
      {"this process stores a new session for the peer",
       [&] { ASSERT_EQ(sslca_write_session(1, "peer", second_, db_dir_.c_str()), 0); }, second_},
      {"another process stores a record",
       [&] {
         pid_t pid = fork();
         if (pid == 0) {
           // The child's own opening of the database.
           sslca_close_session_db();
           _exit(sslca_write_session(1, "other", second_, db_dir_.c_str()) == 0 ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       first_},
      {"the record is replaced by one that does not convert",
       [&] {
         ASSERT_EQ(sslca_write_session(1, "peer", kJunk, SSLCA_SESSION_ID_SIZE, kJunk, sizeof kJunk,
                                       db_dir_.c_str()),
                   0);
       },
       nullptr},
      {"the database is closed and opened again", [&] { sslca_close_session_db(); }, first_},
  };
  for (const auto &change : kChanges) {
    SCOPED_TRACE(change.name);
    db_dir_ = zaric_test::TempDir();
    sslca_close_session_db();
    ASSERT_EQ(sslca_write_session(1, "peer", first_, db_dir_.c_str()), 0);
    qvxSSLsession *before = Read();
    ASSERT_NE(before, nullptr);
    change.change();
    qvxSSLsession *after = Read();
    if (change.now == nullptr) {
      EXPECT_EQ(after, nullptr);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_FALSE(SameDecoding(before, after));
      EXPECT_FALSE(SameChain(before, after));
      EXPECT_EQ(Bytes(after), Bytes(change.now));
      // Unchanged since: kept again.
      qvxSSLsession *again = Read();
      ASSERT_NE(again, nullptr);
      EXPECT_TRUE(SameDecoding(after, again));
      EXPECT_TRUE(SameChain(after, again));
      qvxSSLsession_Free(again);
    }
    qvxSSLsession_Free(after);
    qvxSSLsession_Free(before);
  }
}

// Certificates count their references without a lock: a chain kept by one
// thread is never handed to another thread's read, which decodes its own.
TEST_F(SslcaKeptReadTest, AnotherThreadsReadDecodesItsOwnChain) {
  ASSERT_EQ(sslca_write_session(1, "peer", first_, db_dir_.c_str()), 0);
  qvxSSLsession *mine = Read();
  ASSERT_NE(mine, nullptr);
  const ktCert *mine_leaf = mine->chain != nullptr ? mine->chain->Get(0) : nullptr;
  ASSERT_NE(mine_leaf, nullptr);
  const ktCert *theirs_leaf = nullptr;
  bool theirs_same_bytes = false;
  std::thread other([&] {
    qvxSSLsession *theirs = Read();
    if (theirs != nullptr && theirs->chain != nullptr) {
      theirs_leaf = theirs->chain->Get(0);
      theirs_same_bytes = Bytes(theirs) == Bytes(first_);
    }
    qvxSSLsession_Free(theirs);
  });
  other.join();
  ASSERT_NE(theirs_leaf, nullptr);
  EXPECT_NE(theirs_leaf, mine_leaf);
  EXPECT_TRUE(theirs_same_bytes);
  // This thread's reads still share the kept one.
  qvxSSLsession *again = Read();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(SameChain(mine, again));
  qvxSSLsession_Free(again);
  qvxSSLsession_Free(mine);
}

// The lookup by identifier skips a record that does not convert with the
// caller's key holder, whichever way the database orders the two records.
TEST_F(SslcaSessionTest, LookupSkipsTheOtherEndsRecordOfTheSameSession) {
  std::string dir = zaric_test::TempDir();
  GiveCrls(dir);
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, dir));
  vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, dir));
  Pair pair = MakePair(server, nullptr, client, nullptr);
  Run(pair);
  ASSERT_NE(pair.server->session, nullptr);
  ASSERT_NE(pair.client->session, nullptr);
  unsigned int id_len = 0;
  const unsigned char *id = SSL_SESSION_get_id(pair.server->session->sess, &id_len);
  ASSERT_GT(id_len, 0u);

  const struct {
    const char *name;
    const char *server_key;  // the peer names the two records are kept under
    const char *client_key;
    bool server_first;  // which is written first
  } kOrders[] = {
      {"a/b, server first", "peer-a", "peer-b", true},
      {"a/b, client first", "peer-a", "peer-b", false},
      {"b/a, server first", "peer-b", "peer-a", true},
      {"b/a, client first", "peer-b", "peer-a", false},
  };
  asn_test::DebugCapture capture(true);
  for (const auto &order : kOrders) {
    SCOPED_TRACE(order.name);
    std::string db_dir = zaric_test::TempDir();
    // The database of the process is opened once, at its first directory.
    sslca_close_session_db();
    auto write = [&](bool server_side) {
      return sslca_write_session(1, server_side ? order.server_key : order.client_key,
                                 server_side ? pair.server->session : pair.client->session,
                                 db_dir.c_str());
    };
    ASSERT_EQ(write(order.server_first), 0);
    ASSERT_EQ(write(!order.server_first), 0);
    // A connection of the server's method data, as the TLS layer hands it
    // to the lookup.
    vix_sslca_data *lookup_data = Keep(DataOf(tls_fixtures::kServer, 1, db_dir));
    qvxSSL conn{};
    conn.params = lookup_data->params;
    qvxSSLsession *found = nullptr;
    ASSERT_EQ(sslca_read_session_byId(&conn, id, static_cast<int>(id_len), &found, nullptr), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(memcmp(found->md, pair.server->session->md, sizeof found->md), 0);
    qvxSSLsession_Free(found);
  }
  // In some order the walk met the client's record first and went on.
  EXPECT_NE(capture.text().find("sslca_read_session_byId: failed to convert buf to session"),
            std::string::npos);
  sslca_close_session_db();
}

// A server's lookups of one unchanged record decode it once; each lookup
// still gets a session object and a TLS session of its own.
TEST_F(SslcaSessionTest, LookupsOfOneRecordAreCopiesOfOneDecoding) {
  std::string dir = zaric_test::TempDir();
  GiveCrls(dir);
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, dir));
  vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, dir));
  Pair pair = MakePair(server, nullptr, client, nullptr);
  Run(pair);
  ASSERT_NE(pair.server->session, nullptr);
  std::string db_dir = zaric_test::TempDir();
  sslca_close_session_db();
  ASSERT_EQ(sslca_write_session(1, "peer", pair.server->session, db_dir.c_str()), 0);
  unsigned int id_len = 0;
  const unsigned char *id = SSL_SESSION_get_id(pair.server->session->sess, &id_len);
  vix_sslca_data *lookup_data = Keep(DataOf(tls_fixtures::kServer, 1, db_dir));
  qvxSSL conn{};
  conn.params = lookup_data->params;
  auto lookup = [&] {
    qvxSSLsession *found = nullptr;
    EXPECT_EQ(sslca_read_session_byId(&conn, id, static_cast<int>(id_len), &found, nullptr), 0);
    return found;
  };
  qvxSSLsession *a = lookup();
  qvxSSLsession *b = lookup();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->sess, b->sess);
  EXPECT_EQ(b->refs, 1);
  qvxSSLsession_Free(a);
  qvxSSLsession *c = lookup();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SSL_SESSION_get0_peer(b->sess), SSL_SESSION_get0_peer(c->sess));
  EXPECT_NE(b->sess, c->sess);
  // The peer chain too: decoded once, each lookup with an array of its own.
  ASSERT_NE(b->chain, nullptr);
  ASSERT_NE(c->chain, nullptr);
  EXPECT_NE(b->chain, c->chain);
  EXPECT_EQ(b->chain->Get(0), c->chain->Get(0));
  qvxSSLsession_Free(b);
  EXPECT_EQ(memcmp(c->md, pair.server->session->md, sizeof c->md), 0);
  EXPECT_EQ(qvxSSL_SameMasterKey(c, pair.server->session), 1);
  qvxSSLsession_Free(c);
  sslca_close_session_db();
}

TEST_F(SslcaSessionTest, StoredSessionReadsBackWithItsKeyHolder) {
  std::string dir = zaric_test::TempDir();
  GiveCrls(dir);
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, dir));
  vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, dir));
  Pair pair = MakePair(server, nullptr, client, nullptr);
  Run(pair);
  ASSERT_NE(pair.client->session, nullptr);
  sslca_close_session_db();
  std::string db_dir = zaric_test::TempDir();
  ASSERT_EQ(sslca_write_session(1, "peer", pair.client->session, db_dir.c_str()), 0);
  std::vector<uint8_t> before;
  ASSERT_EQ(sslca_read_session(1, "peer", &before, db_dir.c_str()), 1);
  ASSERT_EQ(sslca_write_session(1, "peer", pair.client->session, db_dir.c_str()), 0);
  std::vector<uint8_t> after;
  ASSERT_EQ(sslca_read_session(1, "peer", &after, db_dir.c_str()), 1);
  EXPECT_EQ(after, before);
  // The record reads back as a session of the client's key holder.
  qvxSSLsession *read = nullptr;
  ASSERT_EQ(sslca_read_session(1, "peer", &read, db_dir.c_str(), vix_sslca_get_keyholder(client)),
            1);
  EXPECT_EQ(memcmp(read->md, pair.client->session->md, sizeof read->md), 0);
  qvxSSLsession_Free(read);
  sslca_close_session_db();
}

TEST_F(SslcaSessionTest, UnknownIdentifierFindsNothing) {
  std::string dir = zaric_test::TempDir();
  sslca_close_session_db();
  vix_sslca_data *data = Keep(DataOf(tls_fixtures::kServer, 1, dir));
  qvxSSL conn{};
  conn.params = data->params;
  const unsigned char id[32] = {1, 2, 3};
  qvxSSLsession *found = nullptr;
  asn_test::DebugCapture capture(true);
  EXPECT_EQ(sslca_read_session_byId(&conn, id, sizeof id, &found, nullptr), -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_NE(capture.text().find("sslca_read_session_byId: db doesn't contain session id"),
            std::string::npos);
  sslca_close_session_db();
}

}  // namespace
