// The sslca methods' TLS sessions in the session database: a second
// connection after both ends started afresh resumes on both sides, the
// lookup by identifier skips the other end's record of the same session,
// and an identifier that no record holds finds nothing.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "securechannel/auth_sslca.h"
#include "securechannel/sess_db.h"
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
  sslca_close_session_db();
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
