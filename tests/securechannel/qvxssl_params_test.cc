// Parameter objects of the TLS wrapper and what their contexts install:
// the verify mode, the own RSA key as the engine sees it, the client's key
// chosen by the server's CA names, and certificate handshakes between two
// wrapper contexts in memory (verification, session binding, resumption
// through the session lookup, the HMAC over the master secret).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "pki/keys/rsa_key.h"
#include "securechannel/tls/qvxssl.h"
#include "tests/securechannel/qvxssl_test_pki.h"

namespace {

using qvxssl_test::Ca;
using qvxssl_test::Leaf;
using qvxssl_test::Ref;

struct ParamsFree {
  void operator()(qvxSSLparams *p) const { qvxSSLparams_Free(p); }
};
using Params = std::unique_ptr<qvxSSLparams, ParamsFree>;

struct SessionFree {
  void operator()(qvxSSLsession *s) const { qvxSSLsession_Free(s); }
};
using Session = std::unique_ptr<qvxSSLsession, SessionFree>;

TEST(QvxsslParams, VerifyModeFollowsTheValidationFlags) {
  constexpr int kPeer = SSL_VERIFY_PEER;
  constexpr int kRequire = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  const struct {
    const char *name;
    int flags;
    int mode;
  } rows[] = {
      {"0 counts as 1", 0, kPeer},
      {"verify", 1, kPeer},
      {"require", 2, kRequire},
      {"verify and require", 3, kRequire},
      {"none", 4, SSL_VERIFY_NONE},
      {"none wins over verify", 5, SSL_VERIFY_NONE},
      {"none wins over require", 6, SSL_VERIFY_NONE},
      {"CRLs only", 8, SSL_VERIFY_NONE},
      {"require with CRLs", 2 | 8, kRequire},
  };
  Params params(qvxSSLparams_New(0x10));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(qvxSSLparams_GetValidationFlags(params.get()), 1);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    qvxSSLparams_SetValidationFlags(params.get(), row.flags);
    EXPECT_EQ(qvxSSLparams_VerifyMode(params.get()), row.mode);
  }
}

TEST(QvxsslParams, ContextCarriesTheParamsAndTheSessionSetup) {
  const struct {
    const char *name;
    int prefs;
    long cache_mode;
  } rows[] = {
      {"the ssl method's set", 14, SSL_SESS_CACHE_SERVER},
      {"an sslca set without cache", 0x80 | 0x11, SSL_SESS_CACHE_OFF},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Params params(qvxSSLparams_New(row.prefs));
    ASSERT_NE(params, nullptr);
    SSL_CTX *ctx = params->ctx;
    EXPECT_EQ(SSL_CTX_get_app_data(ctx), params.get());
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), row.cache_mode);
    EXPECT_EQ(SSL_CTX_get_timeout(ctx), 1200);
    EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, 0u);
    // The option bit the old layer tested means something else here.
    EXPECT_EQ(SSL_CTX_get_options(ctx) & 0x8000, 0u);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_VERSION);
    // Slot 1 is the method's, apart from the params in slot 0.
    int marker = 0;
    EXPECT_EQ(qvxSSLparams_SetExData(params.get(), 1, &marker), 0);
    EXPECT_EQ(qvxSSLparams_GetExData(params.get(), 1), &marker);
    EXPECT_EQ(qvxSSLparams_GetExData(params.get(), 0), params.get());
    EXPECT_EQ(qvxSSLparams_SetExData(params.get(), 2, &marker), -1);
  }
  EXPECT_EQ(qvxSSL_init(), 1);  // ran before
}

// The PKI of these tests: two CAs, a server and a client of the first, a
// client of the second.
class QvxsslKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca1_ = new Ca(qvxssl_test::MakeCa("First CA"));
    ca2_ = new Ca(qvxssl_test::MakeCa("Second CA"));
    server_ = new Leaf(qvxssl_test::MakeLeaf(*ca1_, "server", 2));
    client1_ = new Leaf(qvxssl_test::MakeLeaf(*ca1_, "client one", 3));
    client2_ = new Leaf(qvxssl_test::MakeLeaf(*ca2_, "client two", 4));
    server2_ = new Leaf(qvxssl_test::MakeLeaf(*ca1_, "server two", 5));
  }
  static void TearDownTestSuite() {
    delete server2_;
    delete client2_;
    delete client1_;
    delete server_;
    delete ca2_;
    delete ca1_;
  }

  static Ca *ca1_;
  static Ca *ca2_;
  static Leaf *server_;
  static Leaf *client1_;
  static Leaf *client2_;
  static Leaf *server2_;
};

Ca *QvxsslKeyTest::ca1_;
Ca *QvxsslKeyTest::ca2_;
Leaf *QvxsslKeyTest::server_;
Leaf *QvxsslKeyTest::client1_;
Leaf *QvxsslKeyTest::client2_;
Leaf *QvxsslKeyTest::server2_;

TEST_F(QvxsslKeyTest, RsaFromKeySignsAndDecryptsLikeTheKeyObject) {
  ktPubKey *key = client1_->certified->PrivateKey();
  EVP_PKEY *pkey = qvxSSL_RSA_from_key(key);
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_eq(pkey, client1_->key.get()), 1);

  // PKCS#1 v1.5 signatures are deterministic: both give the same bytes.
  uint8_t digest[20];
  qv_sha1_hashbuf("to be signed", 12, digest);
  std::vector<uint8_t> by_key(128);
  ASSERT_EQ(key->Sign(0, 2, digest, sizeof digest, by_key.data(), 128), 128);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  size_t sig_len = 128;
  std::vector<uint8_t> by_pkey(128);
  ASSERT_EQ(EVP_PKEY_sign(ctx, by_pkey.data(), &sig_len, digest, sizeof digest), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(by_pkey, by_key);

  // What the key object encrypts, the engine's key decrypts.
  const uint8_t secret[] = "premaster secret";
  std::vector<uint8_t> sealed(128);
  ASSERT_EQ(key->Encrypt(0, secret, sizeof secret, sealed.data(), 128), 128);
  ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::vector<uint8_t> opened(128);
  size_t opened_len = opened.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, opened.data(), &opened_len, sealed.data(), sealed.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  opened.resize(opened_len);
  EXPECT_EQ(opened, std::vector<uint8_t>(secret, secret + sizeof secret));
  EVP_PKEY_free(pkey);

  // A public key alone gives no engine key.
  unsigned char *der = nullptr;
  int len = i2d_PublicKey(client1_->key.get(), &der);  // RSAPublicKey
  Ref<ktPubKey> pub(ktPubKey_NewRSA(1, der, len));
  OPENSSL_free(der);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(qvxSSL_RSA_from_key(pub.get()), nullptr);
  EXPECT_EQ(qvxSSL_RSA_from_key(nullptr), nullptr);
}

// The own key and certificate made for one connection are kept for the
// next: asked for in turn, each key gets its own pair, never the last one.
TEST_F(QvxsslKeyTest, OwnKeyAndCertificateFollowTheKeyAskedFor) {
  for (Leaf *leaf : {client1_, server_, server_, client1_, client2_, client1_}) {
    EVP_PKEY *pkey = qvxSSL_RSA_from_key(leaf->certified->PrivateKey());
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(pkey, leaf->key.get()), 1);
    X509 *x509 = qvxSSL_ktCertifiedKey2X509(leaf->certified.get());
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(X509_cmp(x509, leaf->cert.get()), 0);
    EVP_PKEY_free(pkey);
    X509_free(x509);
  }
}

// The connections of one params object present the key each is given, in
// any order, while what the last one presented is kept for the next; the
// kept key and certificate are released with the params.
TEST_F(QvxsslKeyTest, ConnectionsOfOneParamsPresentTheKeyTheyAreGiven) {
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca1_}, {server_, server2_});
  Params params(qvxSSLparams_New(0x11));
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(params.get(), kh.get()), 0);
  const struct {
    const char *name;
    Leaf *leaf;
  } kTurns[] = {
      {"first key", server_},         {"first key again", server_},   {"second key", server2_},
      {"second key again", server2_}, {"back to the first", server_},
  };
  for (const auto &turn : kTurns) {
    SCOPED_TRACE(turn.name);
    qvxSSL conn{};
    conn.ssl = SSL_new(params->ctx);
    conn.params = params.get();
    ASSERT_NE(conn.ssl, nullptr);
    EXPECT_EQ(qvxSSL_SetKeyAndCertificate(&conn, turn.leaf->certified.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(SSL_get_privatekey(conn.ssl), turn.leaf->key.get()), 1);
    EXPECT_EQ(X509_cmp(SSL_get_certificate(conn.ssl), turn.leaf->cert.get()), 0);
    SSL_free(conn.ssl);
  }
}

// The client CA names a server connection sends, and the session digest it
// stores, follow the key holder's root CAs and the key presented, however
// they change between the connections of one params object.
TEST_F(QvxsslKeyTest, ServerConnectionsFollowTheRootCAsAndTheKey) {
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca1_}, {server_, server2_});
  Params params(qvxSSLparams_New(0x11));
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(params.get(), kh.get()), 0);
  auto names_of = [](const SSL *ssl) {
    std::vector<std::string> names;
    const STACK_OF(X509_NAME) *list = SSL_get_client_CA_list(ssl);
    for (int i = 0; i < sk_X509_NAME_num(list); ++i) {
      char text[256];
      X509_NAME_oneline(sk_X509_NAME_value(list, i), text, sizeof text);
      names.push_back(text);
    }
    return names;
  };
  const std::string first = "/O=Zaric Test/CN=First CA";
  const std::string second = "/O=Zaric Test/CN=Second CA";
  const struct {
    const char *name;
    std::function<void()> change;  // before the connection
    Leaf *leaf;
    std::vector<std::string> names;
  } kTurns[] = {
      {"first connection", [] {}, server_, {first}},
      {"nothing changed", [] {}, server_, {first}},
      {"a root CA added", [&] { kh->AddRootCA(ca2_->root.get()); }, server_, {first, second}},
      {"another key", [] {}, server2_, {first, second}},
      {"a root CA removed", [&] { kh->RemoveRootCA(ca1_->root.get()); }, server2_, {second}},
      {"back to the first key", [] {}, server_, {second}},
  };
  for (const auto &turn : kTurns) {
    SCOPED_TRACE(turn.name);
    turn.change();
    Session session(qvxSSLsession_New());
    qvxSSLsession_Ref(session.get());
    qvxSSL conn{};
    conn.ssl = SSL_new(params->ctx);
    conn.params = params.get();
    conn.session = session.get();
    ASSERT_NE(conn.ssl, nullptr);
    EXPECT_EQ(qvxSSLserver_SetKey(&conn, turn.leaf->certified.get()), 0);
    EXPECT_EQ(qvxSSLserver_SetClientCAList(&conn), 0);
    EXPECT_EQ(names_of(conn.ssl), turn.names);
    Session expected(qvxSSLsession_New());
    qvxSSLsession_Ref(expected.get());
    ASSERT_EQ(qvxSSLsession_SetMD(expected.get(), turn.leaf->certified.get()), 0);
    EXPECT_EQ(memcmp(session->md, expected->md, sizeof session->md), 0);
    SSL_free(conn.ssl);
  }
}

TEST_F(QvxsslKeyTest, ClientCertCallbackPicksTheKeyByTheServersCANames) {
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca1_, ca2_}, {client1_, client2_});
  Params params(qvxSSLparams_New(0x10));
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(params.get(), kh.get()), 0);
  Ca unknown_ca = qvxssl_test::MakeCa("Unknown CA");

  const struct {
    const char *name;
    std::vector<const Ca *> sent;
    const Leaf *want;  // NULL: no certificate is sent
  } rows[] = {
      {"the first of the server's CAs decides", {ca2_, ca1_}, client2_},
      {"an unknown CA is passed over", {&unknown_ca, ca1_}, client1_},
      {"no CA of ours", {&unknown_ca}, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A server-side SSL answers SSL_get_client_CA_list with the list set
    // on it, which stands in for the list a client receives.
    SSL *ssl = SSL_new(params->ctx);
    SSL_set_accept_state(ssl);
    STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
    for (const Ca *ca : row.sent) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca->cert.get())));
    }
    SSL_set_client_CA_list(ssl, names);
    qvxSSL conn{};
    conn.ssl = ssl;
    conn.params = params.get();
    Session session(qvxSSLsession_New());
    qvxSSLsession_Ref(session.get());
    conn.session = session.get();
    SSL_set_app_data(ssl, &conn);

    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    int rc = qvxSSL_client_cert_cb(ssl, &x509, &pkey);
    if (row.want == nullptr) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(x509, nullptr);
    } else {
      ASSERT_EQ(rc, 1);
      EXPECT_EQ(X509_cmp(x509, row.want->cert.get()), 0);
      EXPECT_EQ(X509_check_private_key(x509, pkey), 1);
      Session expected(qvxSSLsession_New());
      qvxSSLsession_Ref(expected.get());
      ASSERT_EQ(qvxSSLsession_SetMD(expected.get(), row.want->certified.get()), 0);
      EXPECT_EQ(memcmp(session->md, expected->md, 20), 0);
    }
    X509_free(x509);
    EVP_PKEY_free(pkey);
    SSL_free(ssl);
  }
}

// Two wrapper contexts (certificate suites, both sides verifying) and a
// handshake between them over a BIO pair, driven by hand.
class QvxsslHandshakeTest : public QvxsslKeyTest {
 protected:
  struct Side {
    Params params;
    Session session;
    qvxSSL conn{};

    Side(int prefs, ktKeyHolder *kh) : params(qvxSSLparams_New(prefs)) {
      qvxSSLparams_SetKeyHolder(params.get(), kh);
      qvxSSLparams_SetValidationFlags(params.get(), QVXSSL_VAL_REQUIRE);
      SSL_CTX_set_cipher_list(params->ctx, "AES256-SHA");
    }
    ~Side() { SSL_free(conn.ssl); }

    // Begin makes the connection object over a new SSL with |offered|
    // (its reference taken over; NULL: a new session object).
    void Begin(bool client, qvxSSLsession *offered) {
      SSL_free(conn.ssl);
      if (offered != nullptr) {
        session.reset(offered);
      } else {
        session.reset(qvxSSLsession_New());
        qvxSSLsession_Ref(session.get());
      }
      conn = qvxSSL{};
      conn.ssl = SSL_new(params->ctx);
      conn.params = params.get();
      conn.session = session.get();
      conn.client = client ? 1 : 0;
      SSL_set_app_data(conn.ssl, &conn);
      SSL_set_verify(conn.ssl, qvxSSLparams_VerifyMode(params.get()), nullptr);
      if (client) {
        SSL_set_connect_state(conn.ssl);
        if (offered != nullptr && offered->sess != nullptr) {
          SSL_set_session(conn.ssl, offered->sess);
        }
      } else {
        SSL_set_accept_state(conn.ssl);
        EXPECT_EQ(qvxSSLserver_SetKey(&conn, nullptr), 0);
        EXPECT_EQ(qvxSSLserver_SetClientCAList(&conn), 0);
      }
    }
  };

  static bool Handshake(Side *client, Side *server) {
    BIO *a = nullptr;
    BIO *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client->conn.ssl, a, a);
    SSL_set_bio(server->conn.ssl, b, b);
    for (int i = 0; i < 20; ++i) {
      int rc_client = 0;
      int rc_server = 0;
      if (!Step(client->conn.ssl, &rc_client) || !Step(server->conn.ssl, &rc_server)) {
        return false;
      }
      if (rc_client == 1 && rc_server == 1) {
        return true;
      }
    }
    return false;
  }

  // Step: one handshake step of |ssl|, judged as the connection's own
  // negotiation judges it; false when the handshake failed.
  static bool Step(SSL *ssl, int *rc) {
    ERR_clear_error();
    *rc = SSL_do_handshake(ssl);
    if (*rc == 1) {
      return true;
    }
    int err = SSL_get_error(ssl, *rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }

  // Stored: what a database would hand back for |s|: its stored form read
  // again with |kh|.
  static qvxSSLsession *Stored(const qvxSSLsession *s, ktKeyHolder *kh) {
    std::vector<uint8_t> buf(static_cast<size_t>(qvxSSLsession_ToBuf(s, nullptr)));
    EXPECT_EQ(qvxSSLsession_ToBuf(s, buf.data()), static_cast<int>(buf.size()));
    return qvxSSLsession_FromBuf(buf.data(), buf.size(), kh);
  }

  static std::vector<uint8_t> server_record_;
  static int lookups_;

  // The session lookup of the server: the one stored record.
  static int Lookup(qvxSSL *, const unsigned char *, int, qvxSSLsession **out, ktKeyHolder *kh) {
    ++lookups_;
    *out = qvxSSLsession_FromBuf(server_record_.data(), server_record_.size(), kh);
    return *out != nullptr ? 0 : -1;
  }
};

std::vector<uint8_t> QvxsslHandshakeTest::server_record_;
int QvxsslHandshakeTest::lookups_;

TEST_F(QvxsslHandshakeTest, VerifiesBindsAndResumesThroughTheLookup) {
  Ref<ktKeyHolder> server_kh = qvxssl_test::KeyHolder({ca1_}, {server_});
  Ref<ktKeyHolder> client_kh = qvxssl_test::KeyHolder({ca1_}, {client1_});
  Side server(0x10, server_kh.get());
  Side client(0x10, client_kh.get());
  // The CA certificate above each leaf goes out with it, once.
  STACK_OF(X509) *extra = nullptr;
  SSL_CTX_get_extra_chain_certs(server.params->ctx, &extra);
  ASSERT_EQ(sk_X509_num(extra), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), ca1_->cert.get()), 0);

  server.Begin(false, nullptr);
  client.Begin(true, nullptr);
  ASSERT_TRUE(Handshake(&client, &server));
  EXPECT_STREQ(SSL_get_cipher_name(client.conn.ssl), "AES256-SHA");
  EXPECT_EQ(qvxSSL_GetMyCert(&client.conn), client1_->certified.get());
  EXPECT_EQ(qvxSSL_GetMyCert(&server.conn), server_->certified.get());

  // Each side keeps the other's validated chain and anchor.
  for (Side *side : {&server, &client}) {
    ASSERT_NE(side->session->chain, nullptr);
    EXPECT_EQ(side->session->anchor, ca1_->root.get());
    EXPECT_EQ(side->conn.val_result, 0);
  }
  EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(server.conn.ssl), client1_->cert.get()), 0);
  // The server's new-session callback bound its session.
  EXPECT_EQ(server.session->fresh, 0);
  EXPECT_EQ(server.session->sess, SSL_get_session(server.conn.ssl));
  ASSERT_EQ(qvxSSLsession_BindClient(client.session.get(), SSL_get_session(client.conn.ssl)), 0);

  // Both sides compute the same HMAC over the master secret, and another
  // key gives another one.
  const unsigned char value[] = "public value";
  unsigned char mac_client[20];
  unsigned char mac_server[20];
  unsigned char mac_other[20];
  ASSERT_EQ(qvxssl_computehmac("key", &client.conn, value, sizeof value, mac_client, 20), 0);
  ASSERT_EQ(qvxssl_computehmac("key", &server.conn, value, sizeof value, mac_server, 20), 0);
  ASSERT_EQ(qvxssl_computehmac("other", &server.conn, value, sizeof value, mac_other, 20), 0);
  EXPECT_EQ(memcmp(mac_client, mac_server, 20), 0);
  EXPECT_NE(memcmp(mac_client, mac_other, 20), 0);
  EXPECT_EQ(qvxssl_computehmac("key", &server.conn, value, sizeof value, mac_other, 19), -1);
  EXPECT_EQ(qvxssl_computehmac("", &server.conn, value, sizeof value, mac_other, 20), -1);

  // Both sides store their sessions; fresh contexts resume from the
  // stored forms, the server through its lookup.
  server_record_.resize(static_cast<size_t>(qvxSSLsession_ToBuf(server.session.get(), nullptr)));
  qvxSSLsession_ToBuf(server.session.get(), server_record_.data());
  qvxSSLsession *offered = Stored(client.session.get(), client_kh.get());
  ASSERT_NE(offered, nullptr);
  Side server2(0x10, server_kh.get());
  Side client2(0x10, client_kh.get());
  qvxSSLparams_SetSessionLookup(server2.params.get(), Lookup);
  lookups_ = 0;
  server2.Begin(false, nullptr);
  client2.Begin(true, offered);
  ASSERT_TRUE(Handshake(&client2, &server2));
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(SSL_session_reused(server2.conn.ssl), 1);
  EXPECT_EQ(SSL_session_reused(client2.conn.ssl), 1);
  EXPECT_STREQ(SSL_get_cipher_name(client2.conn.ssl), "AES256-SHA");
  // The resumed server session carries the stored chain and anchor.
  SSL_SESSION *resumed = SSL_get_session(server2.conn.ssl);
  auto *chain = static_cast<ktCerts *>(SSL_SESSION_get_ex_data(resumed, tls_session_chain_index()));
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(qvxSSL_eq_ktcert(chain->Get(0), server.session->chain->Get(0)));
  EXPECT_EQ(SSL_SESSION_get_ex_data(resumed, tls_session_anchor_index()), ca1_->root.get());
  // The client accepts it: the peer is the stored one.
  EXPECT_EQ(qvxSSLsession_BindClient(client2.session.get(), SSL_get_session(client2.conn.ssl)), 0);

  // A stored record that no longer decodes: the lookup finds nothing and
  // the handshake goes on in full.
  server_record_[36] ^= 0x01;
  Side server3(0x10, server_kh.get());
  Side client3(0x10, client_kh.get());
  qvxSSLparams_SetSessionLookup(server3.params.get(), Lookup);
  lookups_ = 0;
  server3.Begin(false, nullptr);
  client3.Begin(true, Stored(client.session.get(), client_kh.get()));
  ASSERT_TRUE(Handshake(&client3, &server3));
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(SSL_session_reused(server3.conn.ssl), 0);
}

TEST_F(QvxsslHandshakeTest, RefusesAStoredSessionOfAnotherServer) {
  Ref<ktKeyHolder> first_kh = qvxssl_test::KeyHolder({ca1_}, {server_});
  Ref<ktKeyHolder> second_kh = qvxssl_test::KeyHolder({ca1_}, {server2_});
  Ref<ktKeyHolder> client_kh = qvxssl_test::KeyHolder({ca1_}, {client1_});
  Side first(0x10, first_kh.get());
  Side client(0x10, client_kh.get());
  first.Begin(false, nullptr);
  client.Begin(true, nullptr);
  ASSERT_TRUE(Handshake(&client, &first));
  ASSERT_EQ(qvxSSLsession_BindClient(client.session.get(), SSL_get_session(client.conn.ssl)), 0);

  // The session made with the first server, offered to a second one of
  // the same CA: its certificate passes, but the peer is not the stored one.
  Side second(0x10, second_kh.get());
  Side client2(0x10, client_kh.get());
  second.Begin(false, nullptr);
  client2.Begin(true, Stored(client.session.get(), client_kh.get()));
  ASSERT_TRUE(Handshake(&client2, &second));
  EXPECT_EQ(client2.conn.val_result, 0);
  EXPECT_EQ(qvxSSLsession_BindClient(client2.session.get(), SSL_get_session(client2.conn.ssl)),
            -1);
  // The stored object still names the first server.
  ASSERT_NE(client2.session->chain, nullptr);
  EXPECT_TRUE(qvxSSL_eq_ktcert(client2.session->chain->Get(0),
                               Ref<ktCert>(qvxssl_test::KtCert(server_->cert.get())).get()));
}

TEST_F(QvxsslHandshakeTest, RefusesAClientOfAnotherCA) {
  Ref<ktKeyHolder> server_kh = qvxssl_test::KeyHolder({ca1_}, {server_});
  Ref<ktKeyHolder> client_kh = qvxssl_test::KeyHolder({ca1_, ca2_}, {client2_});
  Side server(0x10, server_kh.get());
  Side client(0x10, client_kh.get());
  server.Begin(false, nullptr);
  client.Begin(true, nullptr);
  // The client finds no key for the server's CA and sends no certificate,
  // which the server requires.
  EXPECT_FALSE(Handshake(&client, &server));
  EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(client.conn.ssl), server_->cert.get()), 0);
  EXPECT_EQ(SSL_get0_peer_certificate(server.conn.ssl), nullptr);
}

}  // namespace
