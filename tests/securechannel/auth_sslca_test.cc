// The sslca methods on loopback pairs with the TLS PKI of make_fixtures.sh
// --tls: the symmetric and asymmetric handshakes, the peer's name against
// its certificate, revocation, old peers; the CRL messages and the storing
// of received CRLs; the revocation results' codes.
//
// The CRL cache is process-wide, and what a side holds depends on it: the
// tests that compare CRL dates expect the fresh process that CTest gives
// each test case.
#include "securechannel/methods/auth_sslca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "asn1/modules/asn1_modules.h"
#include "pki/certs/cert.h"
#include "pki/crl/crl.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/ktca_crl.h"
#include "pki/crl/val_params.h"
#include "platform/loop/event.h"
#include "sdk/zaric_env.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/methods/auth_sslca_internal.h"
#include "securechannel/tls/tls_layer.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/vix_interface.h"
#include "tests/securechannel/sslca_pair.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using namespace sslca_test;

// ---------------------------------------------------------------------------
// Handshakes

// Both ends authenticate; TLS stays on the connection, or, for
// "sslca_clear", is stopped once the method is done.
TEST_F(SslcaTest, SymmetricHandshakeAuthenticatesBothSides) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "sslca_clear" : "sslca");
    std::string sdir = zaric_test::TempDir();
    std::string cdir = zaric_test::TempDir();
    GiveCrl(sdir, "crl_new.der");
    GiveCrl(cdir, "crl_new.der");
    vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, sdir));
    vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, cdir));
    Pair pair = MakePair(server, tls_fixtures::kClient.vix_name, client,
                         tls_fixtures::kServer.vix_name, clear);
    Run(pair);
    EXPECT_EQ(pair.server->pops, 1) << pair.server->text();
    EXPECT_EQ(pair.client->pops, 1) << pair.client->text();
    EXPECT_EQ(pair.server->code(), 0);
    EXPECT_EQ(pair.client->code(), 0);
    for (Side *side : {pair.server, pair.client}) {
      auto *ssl = static_cast<qvxSSL *>(ktasync_get_transport_ctx(side->conn));
      ASSERT_NE(ssl, nullptr);
      if (clear) {
        EXPECT_TRUE(ssl->state == QVXSSL_ST_STOPPING || ssl->state == QVXSSL_ST_STOPPED)
            << ssl->state;
      } else {
        EXPECT_EQ(ssl->state, QVXSSL_ST_ESTABLISHED);
      }
    }
  }
}

// A connection that ends while its revocation check runs: the check
// borrows its end callback meanwhile, and the owner still hears the end
// once; the late report neither resumes nor fails it.
TEST_F(SslcaTest, ConnectionEndingDuringTheRevocationCheckIsLeftAlone) {
  GiveCrl(server_dir_, "crl_new.der");
  GiveCrl(client_dir_, "crl_new.der");
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, server_dir_));
  vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, client_dir_));
  Pair pair =
      MakePair(server, tls_fixtures::kClient.vix_name, client, tls_fixtures::kServer.vix_name);
  Start(pair.server);
  Start(pair.client);
  // The method has handed the connection back (the stand-in's end
  // callback is borrowed) and the check has not reported yet.
  bool ended_early = false;
  for (int i = 0; i < 3000 && !ended_early && !pair.server->done(); ++i) {
    zaric::T_event_run_once(env_, 20);
    KtConn *conn = pair.server->conn;
    if (conn->handler == HandshakeStandIn && conn->end_func != Sides::CountEnd && !conn->closed) {
      ktasync_end_conn(conn);
      ended_early = true;
    }
  }
  ASSERT_TRUE(ended_early);
  RunUntil([&] { return pair.server->ends > 0 && pair.client->done(); });
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(5);
    RunPasses(1);
  }
  EXPECT_EQ(pair.server->pops, 0);
  EXPECT_EQ(pair.server->ends, 1);
}

TEST_F(SslcaTest, AsymmetricClientWithoutCaLearnsTheServersCaAndConnects) {
  GiveCrl(server_dir_, "crl_new.der");
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 5, server_dir_));
  // An asymmetric client suite without a certificate: an empty key holder.
  vix_sslca_data *client = Keep(
      sslcaInitQV_Ex("", tls_fixtures::kClient.vix_name, 7, nullptr, 0, client_dir_.c_str(), 0, 0));
  ASSERT_TRUE(sslca_needs_server_ca(vix_sslca_get_keyholder(client)));
  Pair pair = MakePair(server, nullptr, client, tls_fixtures::kServer.vix_name);
  Run(pair);
  EXPECT_EQ(pair.server->pops, 1) << pair.server->text();
  EXPECT_EQ(pair.client->pops, 1) << pair.client->text();
  ktDN ca_dn(tls_fixtures::kCaDn);
  EXPECT_NE(vix_sslca_get_keyholder(client)->FindRootCAByDN(&ca_dn), nullptr);
  EXPECT_FALSE(sslca_needs_server_ca(vix_sslca_get_keyholder(client)));
}

// How the end of the method refuses a peer, by the certificates and names
// involved.
struct RefusalCase {
  const char *name;
  Identity client;
  const char *client_name_at_server;  // what the server's handshake calls the client
  const char *server_name_at_client;  // what the client's handshake calls the server
  bool server_refuses;                // else the client does
  int code;
  const char *text;
};

TEST_F(SslcaTest, RefusalsEndTheConnectionWithTheirCode) {
  const RefusalCase kCases[] = {
      {"server name differs from its certificate", tls_fixtures::kClient,
       tls_fixtures::kClient.vix_name, "CN=someone-else,O=Zaric TLS,C=DE", false, 319,
       "certificate"},
      {"client certificate revoked", tls_fixtures::kRevoked, tls_fixtures::kRevoked.vix_name,
       tls_fixtures::kServer.vix_name, true, 323, "Certificate revoked"},
  };
  for (const RefusalCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string sdir = zaric_test::TempDir();
    std::string cdir = zaric_test::TempDir();
    GiveCrl(sdir, "crl_new.der");
    GiveCrl(cdir, "crl_new.der");
    vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, sdir));
    vix_sslca_data *client = Keep(DataOf(c.client, 1, cdir));
    Pair pair = MakePair(server, c.client_name_at_server, client, c.server_name_at_client);
    Run(pair);
    Side *refusing = c.server_refuses ? pair.server : pair.client;
    EXPECT_EQ(refusing->pops, 0);
    EXPECT_EQ(refusing->ends, 1);
    EXPECT_EQ(refusing->code(), c.code) << refusing->text();
    if (c.code == 323) {
      EXPECT_NE(refusing->text().find(c.text), std::string::npos) << refusing->text();
    }
  }
}

TEST_F(SslcaTest, OldPeersAreRefusedByBothHandlers) {
  const struct {
    const char *name;
    KtConnHandler handler;
  } kHandlers[] = {{"server", auth_sslca_srv_handler}, {"client", auth_sslca_client_handler}};
  vix_sslca_data *data = Keep(DataOf(tls_fixtures::kServer, 1, server_dir_));
  for (const auto &h : kHandlers) {
    SCOPED_TRACE(h.name);
    int plain = -1;
    KtConn *conn = Accept(&plain);
    raw_.push_back(plain);
    Side *side = AddSide(conn, h.handler, data, nullptr, 0x4FFFFFFF);
    Start(side);
    RunUntil([&] { return side->done(); });
    EXPECT_EQ(side->pops, 0);
    EXPECT_EQ(side->code(), 320);
    EXPECT_NE(side->text().find("peer has different version than mine."), std::string::npos);
  }
}

// The asymmetric methods' client suites, each with its server suite.
struct AsymSuites {
  const char *method;
  int client;
  int server;
};
constexpr AsymSuites kAsymSuites[] = {{"asym_sslca", 7, 5},
                                      {"asym_sslca_comp", 8, 6},
                                      {"asym_sslca_rc4", 11, 9},
                                      {"asym_sslca_rc4_comp", 12, 10}};

// Only the server of an asymmetric method shows a certificate, so the
// client alone checks one: a server whose certificate is revoked, or one
// under a CA the client does not hold, is refused by the client of every
// asymmetric suite.
TEST_F(SslcaTest, AsymmetricClientRefusesARevokedServerAndAForeignCa) {
  const struct {
    const char *name;
    Identity server;
    int code;
  } kCases[] = {
      {"server certificate revoked", tls_fixtures::kRevoked, 323},
      {"server under a CA the client does not hold", tls_fixtures::kStranger, 301},
  };
  for (const AsymSuites &suites : kAsymSuites) {
    for (const auto &c : kCases) {
      SCOPED_TRACE(std::string(suites.method) + ": " + c.name);
      std::string sdir = zaric_test::TempDir();
      std::string cdir = zaric_test::TempDir();
      GiveCrl(sdir, "crl_new.der");
      GiveCrl(cdir, "crl_new.der");
      vix_sslca_data *server = Keep(DataOf(c.server, suites.server, sdir));
      // The client holds the fixture CA (its own certificate's), so it
      // asks for a server under that CA.
      vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, suites.client, cdir));
      ASSERT_FALSE(sslca_needs_server_ca(vix_sslca_get_keyholder(client)));
      Pair pair = MakePair(server, nullptr, client, c.server.vix_name);
      Run(pair);
      EXPECT_EQ(pair.client->pops, 0);
      EXPECT_EQ(pair.client->ends, 1);
      EXPECT_EQ(pair.client->code(), c.code) << pair.client->text();
    }
  }
}

// The _comp methods run their records through compression method 125; the
// others compress nothing.
TEST_F(SslcaTest, CompressionIsNegotiatedByTheCompSuitesOnly) {
  ASSERT_TRUE(tls_compression_available());
  const struct {
    const char *method;
    int server;
    int client;
    unsigned int compression;
  } kCases[] = {
      {"sslca", 1, 1, 0},           {"sslca_comp", 2, 2, TLS_COMP125_ID},
      {"sslca_rc4", 3, 3, 0},       {"sslca_rc4_comp", 4, 4, TLS_COMP125_ID},
      {"asym_sslca", 5, 7, 0},      {"asym_sslca_comp", 6, 8, TLS_COMP125_ID},
      {"asym_sslca_rc4", 9, 11, 0}, {"asym_sslca_rc4_comp", 10, 12, TLS_COMP125_ID},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.method);
    std::string sdir = zaric_test::TempDir();
    std::string cdir = zaric_test::TempDir();
    GiveCrl(sdir, "crl_new.der");
    GiveCrl(cdir, "crl_new.der");
    vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, c.server, sdir));
    vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, c.client, cdir));
    Pair pair =
        MakePair(server, tls_fixtures::kClient.vix_name, client, tls_fixtures::kServer.vix_name);
    Run(pair);
    ASSERT_EQ(pair.server->pops, 1) << pair.server->text();
    ASSERT_EQ(pair.client->pops, 1) << pair.client->text();
    for (Side *side : {pair.server, pair.client}) {
      auto *ssl = static_cast<qvxSSL *>(ktasync_get_transport_ctx(side->conn));
      ASSERT_NE(ssl, nullptr);
      SSL_SESSION *session = SSL_get_session(ssl->ssl);
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(SSL_SESSION_get_compress_id(session), c.compression);
    }
  }
}

// ---------------------------------------------------------------------------
// Registration

// An identity given a certificate registers the nine methods: the
// symmetric ones share one data object between their sides, the asymmetric
// ones have a client object without certificate and a server object. An
// identity opened with its VIX name and no password caches its sessions.
TEST(SslcaRegistration, IdentityRegistersEveryMethodWithItsSuites) {
  zaric::asn1_modules_init();
  std::string p12 = Bytes("server.p12");
  qvString password;
  ASSERT_EQ(get_my_ktca_password(qvString(tls_fixtures::kServer.vix_name), &password), 0);
  const struct {
    const char *name;
    const char *password;
    int cache;
  } kCases[] = {{"VIX name, no password", nullptr, 1}, {"password", password.c_str(), 0}};
  const struct {
    const char *method;
    int client_suite;
    int server_suite;  // -1: the client's object serves both sides
  } kMethods[] = {
      {"sslca", 1, -1},          {"sslca_comp", 2, -1},     {"sslca_rc4", 3, -1},
      {"sslca_rc4_comp", 4, -1}, {"sslca_clear", 1, -1},    {"asym_sslca", 7, 5},
      {"asym_sslca_comp", 8, 6}, {"asym_sslca_rc4", 11, 9}, {"asym_sslca_rc4_comp", 12, 10},
  };
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    vix_id *id = zaric_init_vix_id_internal(
        env, c.password == nullptr ? tls_fixtures::kServer.vix_name : nullptr, c.password,
        reinterpret_cast<const unsigned char *>(p12.data()), static_cast<int>(p12.size()), nullptr,
        nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    ASSERT_NE(id->keyholder, nullptr);
    for (const auto &m : kMethods) {
      SCOPED_TRACE(m.method);
      vix_auth_handler *entry = vix_find_auth_handler(id->venv, m.method);
      ASSERT_NE(entry, nullptr);
      auto *client = static_cast<vix_sslca_data *>(entry->client_opaque);
      auto *server = static_cast<vix_sslca_data *>(entry->server_opaque);
      ASSERT_NE(client, nullptr);
      ASSERT_NE(server, nullptr);
      EXPECT_EQ(client->suite, m.client_suite);
      EXPECT_EQ(client->cache_sessions, c.cache);
      EXPECT_EQ(client->session_lifetime, 18000);
      if (m.server_suite < 0) {
        EXPECT_EQ(server, client);
        EXPECT_EQ(vix_sslca_get_keyholder(client), id->keyholder);
      } else {
        EXPECT_NE(server, client);
        EXPECT_EQ(server->suite, m.server_suite);
        EXPECT_EQ(vix_sslca_get_keyholder(server), id->keyholder);
        EXPECT_TRUE(sslca_needs_server_ca(vix_sslca_get_keyholder(client)));
      }
      const bool clear = std::string(m.method) == "sslca_clear";
      EXPECT_EQ(entry->client_handler,
                clear ? auth_SSLcaclear_clnt_handler : auth_sslca_client_handler);
    }
    // Frees every method's data, both objects of the asymmetric ones.
    zaric_destroy_vix_id_internal(env, id);
  }
  zaric_env_destroy(env);
}

// ---------------------------------------------------------------------------
// Revocation results

TEST(SslcaValidation, ResultsMapToCodesAndToleranceLetsMissingCrlsThrough) {
  const int kStrict = QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL;
  const int kTolerant = kStrict | QVXSSL_VAL_CRL_TOLERANT;
  const struct {
    const char *name;
    int result;
    int flags;
    int code;
  } kCases[] = {
      {"valid", 0, kStrict, 0},
      {"not yet valid", -999, kTolerant, 321},
      {"expired", -998, kTolerant, 322},
      {"revoked, even when tolerant", -991, kTolerant, 323},
      {"no valid CRL", -990, kStrict, 324},
      {"no valid CRL, tolerated", -990, kTolerant, 0},
      {"CRL not retrieved", -986, kStrict, 325},
      {"CRL not retrieved, tolerated", -986, kTolerant, 0},
      {"CRL not yet valid", -985, kStrict, 326},
      {"CRL not yet valid, tolerated", -985, kTolerant, 0},
      {"CRL expired", -984, kStrict, 327},
      {"CRL expired, tolerated", -984, kTolerant, 0},
      {"bad signature", -993, kTolerant, 317},
      {"time-out", -989, kTolerant, 317},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sslca_validation_code(c.result, c.flags), c.code);
  }
}

// ---------------------------------------------------------------------------
// CRL messages

using UniqueSet = std::unique_ptr<KtSet, void (*)(KtSet *)>;

UniqueSet Owned(KtSet *set) {
  return UniqueSet(set, ktobj_free);
}

TEST(SslcaCrlMessages, AnswerFollowsWhichSideHoldsTheNewerCrl) {
  zaric::asn1_modules_init();
  ktCRL *old_crl = CrlOf("crl_old.der");
  ktCRL *new_crl = CrlOf("crl_new.der");
  ASSERT_LT(old_crl->ThisUpdate(), new_crl->ThisUpdate());
  ktDN subject(tls_fixtures::kClient.vix_name);
  const struct {
    const char *name;
    bool has_request;
    const ktCRL *peer_holds;
    const ktCRL *own;
    size_t crls;      // CRLs in the answer
    size_t requests;  // entries in its "crl_req"
  } kCases[] = {
      {"no request", false, nullptr, new_crl, 0, 0},
      {"equal dates", true, new_crl, new_crl, 0, 0},
      {"neither holds one", true, nullptr, nullptr, 0, 0},
      {"peer's is newer", true, new_crl, old_crl, 0, 1},
      {"peer holds none, own newer", true, nullptr, old_crl, 1, 0},
      {"own is newer", true, old_crl, new_crl, 1, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // The request as the peer sends it, read back as the server reads it.
    UniqueSet request = Owned(sslca_make_crl_request(&subject, sslca_crl_date(c.peer_holds)));
    ASSERT_NE(request, nullptr);
    SslcaCrlRequest entry;
    bool has_entry = false;
    ASSERT_EQ(sslca_read_crl_request(request.get(), &entry, &has_entry), 0);
    ASSERT_TRUE(has_entry);
    EXPECT_EQ(entry.date, static_cast<uint32_t>(sslca_crl_date(c.peer_holds)));

    UniqueSet answer = Owned(
        sslca_Gen_answer("server_crl_answer", c.has_request ? &entry : nullptr, c.own, &subject));
    ASSERT_NE(answer, nullptr);
    std::vector<std::vector<uint8_t>> crls;
    SslcaCrlRequest asked;
    bool has_asked = false;
    ASSERT_EQ(sslca_read_crl_answer(answer.get(), "server_crl_answer", &crls, &asked, &has_asked),
              0);
    EXPECT_EQ(crls.size(), c.crls);
    EXPECT_EQ(has_asked ? 1u : 0u, c.requests);
    if (c.crls == 1) {
      EXPECT_EQ(crls[0],
                std::vector<uint8_t>(c.own->BufData(), c.own->BufData() + c.own->BufLen()));
    }
    if (has_asked) {
      EXPECT_EQ(asked.date, static_cast<uint32_t>(sslca_crl_date(c.own)));
    }
  }
  ktFreePKobj(old_crl);
  ktFreePKobj(new_crl);
}

void PutWord(KtSet *node, const char *name, uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  ktobj_put_buf(node, name, bytes, 4);
}

TEST(SslcaCrlMessages, ReadersRefuseMalformedMessages) {
  zaric::asn1_modules_init();
  ktDN subject(tls_fixtures::kClient.vix_name);
  const uint8_t *der = nullptr;
  int der_len = 0;
  ASSERT_EQ(subject.GetDER(&der, &der_len), 0);
  // Each case spoils a good request: the message, its list entry, the DN.
  const struct {
    const char *name;
    std::function<void(KtSet *, KtSet *, KtSet *)> spoil;
  } kCases[] = {
      {"another message", [](KtSet *msg, KtSet *, KtSet *) { ktobj_put(msg, nullptr, "x"); }},
      {"no request list", [](KtSet *msg, KtSet *, KtSet *) { ktobj_remove(msg, "crl_req"); }},
      {"date of 2 bytes",
       [](KtSet *, KtSet *entry, KtSet *) {
         const unsigned char two[2] = {1, 2};
         ktobj_put_buf(entry, "crl_date", two, 2);
       }},
      {"no DN", [](KtSet *, KtSet *entry, KtSet *) { ktobj_remove(entry, "dn"); }},
      {"DN length beyond its bytes",
       [der_len](KtSet *, KtSet *, KtSet *dn) {
         PutWord(dn, "dn_len", static_cast<uint32_t>(der_len) + 1);
       }},
      {"DN length zero", [](KtSet *, KtSet *, KtSet *dn) { PutWord(dn, "dn_len", 0); }},
      {"DN length huge", [](KtSet *, KtSet *, KtSet *dn) { PutWord(dn, "dn_len", 0xFFFFFFFF); }},
      {"DN bytes not hex", [](KtSet *, KtSet *, KtSet *dn) { ktobj_put(dn, "", "zz30"); }},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    UniqueSet msg = Owned(sslca_make_crl_request(&subject, 1234));
    ASSERT_NE(msg, nullptr);
    KtSet *entry = ktobj_getobj(ktobj_getobj(msg.get(), "crl_req", 0), "", 0);
    KtSet *dn = ktobj_getobj(entry, "dn", 0);
    ASSERT_NE(dn, nullptr);
    c.spoil(msg.get(), entry, dn);
    SslcaCrlRequest got;
    bool has_entry = false;
    EXPECT_EQ(sslca_read_crl_request(msg.get(), &got, &has_entry), -1);
  }

  // A CRL entry whose length is beyond what a message may carry.
  ktCRL *crl = CrlOf("crl_new.der");
  SslcaCrlRequest older;
  older.date = 1;
  UniqueSet answer = Owned(sslca_Gen_answer("server_crl_answer", &older, crl, &subject));
  ktFreePKobj(crl);
  ASSERT_NE(answer, nullptr);
  KtSet *crl_entry = ktobj_getobj(ktobj_getobj(answer.get(), "crl_answer", 0), "", 0);
  ASSERT_NE(crl_entry, nullptr);
  PutWord(crl_entry, "crl_len", 0x7FFFFFFF);
  std::vector<std::vector<uint8_t>> crls;
  EXPECT_EQ(sslca_read_crl_answer(answer.get(), "server_crl_answer", &crls, nullptr, nullptr), -1);
  EXPECT_EQ(sslca_read_crl_answer(answer.get(), "client_crl_answer", &crls, nullptr, nullptr), -1);
}

TEST_F(SslcaTest, ReceivedCrlIsStoredOnlyWhenNewerAndSignedByTheCa) {
  vix_sslca_data *one = Keep(DataOf(tls_fixtures::kServer, 1, server_dir_));
  GiveCrl(server_dir_, "crl_old.der");
  // The same identity trusting the PKI's second CA as well, with a CRL
  // directory of its own.
  vix_sslca_data *two = Keep(DataOf(tls_fixtures::kServer, 1, client_dir_));
  std::string other_der = Bytes("other_ca.der");
  ktCert *other_cert = ktCert_FromDER(other_der.data(), static_cast<int>(other_der.size()));
  ASSERT_NE(other_cert, nullptr);
  auto *other_ca = new ktRootCA("Other TLS CA", other_cert, kKtCrlFetchAll, kKtRootCAKindSystem,
                                kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault);
  EXPECT_EQ(vix_sslca_get_keyholder(two)->AddRootCA(other_ca), 0);
  ktFreePKobj(other_ca);
  const ktDN ca_dn(tls_fixtures::kCaDn);
  const ktDN &other_dn = *other_cert->Subject();
  ASSERT_LT(DateOf("crl_old.der"), DateOf("other_crl.der"));
  const struct {
    const char *name;
    vix_sslca_data *data;
    const char *crl;
    const ktDN &ca;  // whose CRL file is looked at afterwards
    time_t held_after;
  } kSteps[] = {
      // These two run first: the CRL cache is process-wide, and the CA's
      // newer CRL must not be in it yet.
      {"two CAs: the second CA's is stored", two, "other_crl.der", other_dn,
       DateOf("other_crl.der")},
      // Older than the second CA's held CRL: dates are compared per CA.
      {"two CAs: an older one of the first CA is still stored", two, "crl_old.der", ca_dn,
       DateOf("crl_old.der")},
      {"newer one replaces the held one", one, "crl_new.der", ca_dn, DateOf("crl_new.der")},
      {"older one is ignored", one, "crl_old.der", ca_dn, DateOf("crl_new.der")},
      // Same issuer name, another key, the newest date of all.
      {"forged one is ignored", one, "crl_forged.der", ca_dn, DateOf("crl_new.der")},
      // Its issuer is no root CA of the key holder.
      {"another CA's is ignored", one, "other_crl.der", ca_dn, DateOf("crl_new.der")},
  };
  for (const auto &step : kSteps) {
    SCOPED_TRACE(step.name);
    std::string der = Bytes(step.crl);
    EXPECT_EQ(sslca_put_crl(step.data, vix_sslca_get_keyholder(step.data),
                            reinterpret_cast<const unsigned char *>(der.data()),
                            static_cast<int>(der.size())),
              0);
    EXPECT_EQ(DateInDir(step.data->crl_dir, step.ca), step.held_after);
  }
  EXPECT_EQ(DateInDir(server_dir_, other_dn), 0);
  ktFreePKobj(other_cert);
}

// RunSideAlone runs one end of an sslca pair on |sock| in this process and
// says whether its method popped.
bool RunSideAlone(int sock, bool is_server, const std::string &dir) {
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  qvxSSL_init();
  ktd_env *env = ktd_env_init();
  vix_sslca_data *data =
      is_server ? DataOf(tls_fixtures::kServer, 1, dir) : DataOf(tls_fixtures::kClient, 1, dir);
  if (env == nullptr || data == nullptr) {
    return false;
  }
  auto *side = new Side;
  Sides::All().assign(1, side);
  side->conn = ktasync_do_new_conn(sock, 1, env);
  side->method = is_server ? auth_sslca_srv_handler : auth_sslca_client_handler;
  side->method_opaque = data;
  side->peer = KtPeer_create();
  side->status = vix_conn_status_create();
  side->conn->vix_version = 0x50000000;
  side->conn->vix_peer = side->peer;
  side->conn->vix_status = side->status;
  side->conn->handler = HandshakeStandIn;
  side->conn->end_func = Sides::CountEnd;
  ktasync_set_conn_tag(side->conn, 0);
  if (side->conn->handler(side->conn, nullptr, 0) == 1) {
    ktasync_set_events(side->conn);
  }
  for (int i = 0; i < 3000 && !side->done(); ++i) {
    zaric::T_event_run_once(env, 20);
  }
  if (side->pops == 0) {
    fprintf(stderr, "%s: %d %s\n", is_server ? "server" : "client", side->code(),
            side->text().c_str());
  }
  return side->pops == 1;
}

// The CRL exchange between two processes, each with a CRL cache of its
// own: afterwards the side that held the older CRL holds the newer one.
TEST(SslcaCrlExchange, NewerCrlEndsOnTheSideThatHeldTheOlder) {
  zaric::asn1_modules_init();
  for (const bool server_newer : {true, false}) {
    SCOPED_TRACE(server_newer ? "server newer" : "client newer");
    std::string sdir = zaric_test::TempDir();
    std::string cdir = zaric_test::TempDir();
    GiveCrl(sdir, server_newer ? "crl_new.der" : "crl_old.der");
    GiveCrl(cdir, server_newer ? "crl_old.der" : "crl_new.der");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fflush(nullptr);
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        // Each side ends after the other has gone; its TLS close alert
        // must not kill it.
        signal(SIGPIPE, SIG_IGN);
        close(fds[1 - i]);
        const bool is_server = i == 0;
        _exit(RunSideAlone(fds[i], is_server, is_server ? sdir : cdir) ? 0 : 1);
      }
    }
    close(fds[0]);
    close(fds[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(DateInDir(sdir), DateOf("crl_new.der"));
    EXPECT_EQ(DateInDir(cdir), DateOf("crl_new.der"));
  }
}

}  // namespace
