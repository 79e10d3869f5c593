// The older revision's queries on a session's secure connection over real
// authenticated sessions: a server entity, the peer entity that describes
// it and a client entity of one environment, on one loop over loopback.
// The identity is the server certificate of the TLS PKI that
// make_fixtures.sh --tls makes once per CTest run; OpenSSL's SHA-1 of its
// DER is the reference digest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "platform/loop/event.h"
#include "platform/set/ktset.h"
#include "protocols/client/zaric_client.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_oldrev.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/vix_oldrev.h"
#include "securechannel/vix_words.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using tls_fixtures::kServer;

constexpr int kTypeId = 0x21;

struct World {
  ZaricSession *server_session = nullptr;
  int client_established = 0;
};
World *g_world = nullptr;

int Creator(ZaricSession *) {
  return 0;
}
int TypeEstablished(ZaricSession *) {
  ++g_world->client_established;
  return 0;
}
int AppCreator(ZaricSession *s) {
  g_world->server_session = s;
  return 0;
}
void AppDeletor(ZaricSession *s) {
  if (g_world->server_session == s) {
    g_world->server_session = nullptr;
  }
}

const ZaricEntityType kType = {
    kTypeId, "oxa",   nullptr, Creator,         nullptr, nullptr,
    Creator, nullptr, nullptr, TypeEstablished, nullptr,
};

// The key file of the ssl methods, with one peer record for 127.0.0.1:
// both ends of the loopback session read it.
void WriteSslKeyFile(const std::string &dir) {
  KtSet *top = ktobj_new("keys");
  ASSERT_NE(top, nullptr);
  KtSet *record = ktobj_getobj(top, "127.0.0.1", 1);
  ASSERT_NE(record, nullptr);
  std::string key = "shared-secret";
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(key.data()),
                static_cast<int>(key.size()));
  EXPECT_EQ(keyfile_write_set((dir + "/sslauthkeys.C").c_str(), top), 0);
  ktobj_free(top);
}

// The CA's current CRL where the sslca methods of both ends look for it,
// in the SDK directory they share.
void PlaceCrl(const std::string &dir) {
  ktDN ca(tls_fixtures::kCaDn);
  char *path = ktca_create_file_name(dir.c_str(), &ca);
  ASSERT_NE(path, nullptr);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  free(path);
  out << tls_fixtures::Read("crl_new.der");
  ASSERT_TRUE(out.good());
}

class OldrevVixTest : public ::testing::Test {
 protected:
  // Two environments, each with its own identity and loop: the server's
  // with the server certificate, the client's with the client certificate.
  // (An identity connecting to itself is "local_vix_name" to itself, whose
  // certificate check the sslca methods refuse.)
  void SetUp() override {
    g_world = &world_;
    const char *dir = getenv("ZARICDIR");
    ASSERT_NE(dir, nullptr);
    PlaceCrl(dir);
    server_env_ = Env(tls_fixtures::kServer);
    ASSERT_NE(server_env_, nullptr);
    env_ = Env(tls_fixtures::kClient);
    ASSERT_NE(env_, nullptr);
  }

  static ZaricEnv *Env(const tls_fixtures::Identity &id) {
    const std::string p12 = tls_fixtures::Path(std::string(id.file) + ".p12");
    return zaric_init(ZARIC_SSLCA_FILE, p12.c_str(), ZARIC_VIX_NAME, id.vix_name,
                      ZARIC_END_OF_LIST);
  }

  void TearDown() override {
    zaric_destroy_entity(client_);
    zaric_destroy_entity(peer_);
    zaric_destroy_entity(server_);
    for (int i = 0; i < 5; ++i) {
      Pass(0);
    }
    zaric_env_destroy(env_);
    zaric_env_destroy(server_env_);
    g_world = nullptr;
  }

  // Open starts a server authenticating with |auth_type| on a free loopback
  // port, and opens a client session to it with |method|; true once both
  // ends hold it.
  bool Open(int auth_type, const char *method) {
    int port = zaric_test::FreeLoopbackPort();
    if (port <= 0) {
      return false;
    }
    int net_port = static_cast<int>(htons(static_cast<uint16_t>(port)));
    auto loopback = static_cast<uint32_t>(htonl(INADDR_LOOPBACK));
    server_ = zaric_init_entity(server_env_, &kType, ZARIC_SERVER_IP, loopback,
                                ZARIC_SERVER_AUTH_PORT, net_port, ZARIC_SERVER_AUTH_TYPE,
                                auth_type, ZARIC_SESSION_CREATOR_HANDLER, AppCreator,
                                ZARIC_SESSION_DELETOR_HANDLER, AppDeletor, 0);
    if (server_ == nullptr || zaric_start_server(server_) != 0) {
      return false;
    }
    peer_ = zaric_init_entity(env_, &kType, ZARIC_SERVER_IP, loopback, ZARIC_SERVER_AUTH_PORT,
                              net_port, ZARIC_ENTITY_VIX_NAME, kServer.vix_name, 0);
    client_ = zaric_init_entity(env_, &kType, 0);
    if (peer_ == nullptr || client_ == nullptr) {
      return false;
    }
    // The client's method comes from the environment's rule, as PelcAdmin's
    // does.
    if (zaric_add_vix_rule(env_, 1, "ANY", "ANY", "ANY", kType.name, method, nullptr) != 0) {
      return false;
    }
    session_ = zaric_new_session_e(client_, peer_, ZARIC_COMM_RESOLVE, 0);
    if (session_ == nullptr || session_->comm->type != ZARIC_COMM_AUTH) {
      return false;
    }
    return Pump([&] {
      return world_.client_established == 1 && world_.server_session != nullptr;
    });
  }

  void Pass(int wait_ms) {
    zaric::T_event_run_once(server_env_->t_env, 0);
    zaric::T_event_run_once(env_->t_env, wait_ms);
  }

  bool Pump(const std::function<bool()> &done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      Pass(1);
    }
    return done();
  }

  World world_;
  ZaricEnv *server_env_ = nullptr;
  ZaricEnv *env_ = nullptr;
  ZaricEntity *server_ = nullptr;
  ZaricEntity *peer_ = nullptr;
  ZaricEntity *client_ = nullptr;
  ZaricSession *session_ = nullptr;
};

// On an sslca session the digest is SHA-1 of the peer certificate's DER
// and the words are hashToEng's of it; the method and the service are the
// ones the handshake recorded.
TEST_F(OldrevVixTest, SslcaSessionGivesThePeerCertificateDigest) {
  ASSERT_TRUE(Open(ZARIC_AUTH_SSLCA, "sslca"));
  EXPECT_EQ(zaric_vix_session_check("test", session_), 0);
  ASSERT_NE(zaric_vix_get_vix_method(session_), nullptr);
  EXPECT_STREQ(zaric_vix_get_vix_method(session_), "sslca");
  uint16_t service_num = 0;
  const char *service = zaric_vix_get_vix_service(session_, &service_num);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service, "oxa");
  EXPECT_NE(service_num, 0);
  EXPECT_STREQ(zaric_vix_get_vix_service(session_, nullptr), "oxa");

  std::string der = tls_fixtures::Read(std::string(kServer.file) + ".der");
  ASSERT_FALSE(der.empty());
  unsigned char expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(der.data()), der.size(), expected);
  char expected_words[100];
  ASSERT_EQ(hashToEng(expected, SHA_DIGEST_LENGTH, expected_words, sizeof expected_words), 0);

  unsigned char hash[100] = {};
  int hash_len = sizeof hash;
  char words[100] = {};
  ASSERT_EQ(zaric_vix_get_peer_cert_hash(session_, hash, &hash_len, words, sizeof words), 0);
  EXPECT_EQ(hash_len, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hash), 20),
            std::string(reinterpret_cast<char *>(expected), 20));
  EXPECT_STREQ(words, expected_words);

  // Without a word buffer only the digest; the server's end names the
  // client's certificate.
  std::string client_der = tls_fixtures::Read(std::string(tls_fixtures::kClient.file) + ".der");
  unsigned char client_expected[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(client_der.data()), client_der.size(),
       client_expected);
  unsigned char server_hash[20] = {};
  int server_len = 20;
  ASSERT_NE(world_.server_session, nullptr);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(world_.server_session, server_hash, &server_len, nullptr,
                                         0),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(server_hash), 20),
            std::string(reinterpret_cast<char *>(client_expected), 20));

  // Too short a hash length, or too small a word buffer.
  hash_len = 16;
  {
    asn_test::DebugCapture capture(true);
    EXPECT_EQ(zaric_vix_get_peer_cert_hash(session_, hash, &hash_len, words, sizeof words), -1);
    EXPECT_NE(capture.text().find(
                  "zaric_vix_get_peer_cert_hash: hash_len too short given 16 should be 20"),
              std::string::npos);
  }
  EXPECT_EQ(hash_len, 20);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(session_, hash, &hash_len, words, 98), -1);

  // A closed session no longer qualifies.
  zaric_end_session(session_);
  EXPECT_EQ(zaric_vix_session_check("test", session_), -1);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(session_, hash, &hash_len, words, sizeof words), -1);
}

// An ssl session is not of the sslca family: -1 with its line.
TEST_F(OldrevVixTest, SslSessionHasNoPeerCertificateHash) {
  WriteSslKeyFile(getenv("ZARICDIR"));
  ASSERT_TRUE(Open(ZARIC_AUTH_SSL, "ssl"));
  ASSERT_NE(zaric_vix_get_vix_method(session_), nullptr);
  EXPECT_STREQ(zaric_vix_get_vix_method(session_), "ssl");
  unsigned char hash[20] = {};
  int hash_len = 20;
  asn_test::DebugCapture capture(true);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(session_, hash, &hash_len, nullptr, 0), -1);
  EXPECT_NE(capture.text().find("zaric_vix_get_peer_cert_hash: vix_method is not SSLCA"),
            std::string::npos);
}

}  // namespace
