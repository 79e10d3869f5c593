// The sslca tests' pairs: a loopback pair of connections, each end running
// an sslca handler under a stand-in for the handshake, with method data
// made from the TLS PKI of make_fixtures.sh --tls. The including target
// defines ZARIC_TLS_FIXTURES_DIR.
#ifndef ZARIC_TESTS_SECURECHANNEL_SSLCA_PAIR_H
#define ZARIC_TESTS_SECURECHANNEL_SSLCA_PAIR_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/modules/asn1_modules.h"
#include "pki/crl/crl.h"
#include "pki/crl/ktca_crl.h"
#include "platform/loop/event.h"
#include "securechannel/methods/auth_sslca.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/securechannel/handshake_pair.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace sslca_test {

using tls_fixtures::Identity;

// One end of a pair, and what its stand-in saw when the method returned.
struct Side : zaric_test::PairSide {
  bool reused = false;               // the TLS handshake resumed a session
  qvxSSLsession *session = nullptr;  // the connection's, one reference

  ~Side() { qvxSSLsession_Free(session); }
};

using Sides = zaric_test::PairSides<Side>;

// The handshake's part: state 0 runs the method, 1 is where it returns to.
// The handshake takes the method's result in that one call; a second call
// would run the handshake's next step twice.
inline int HandshakeStandIn(KtConn *conn, void *, int) {
  Side *side = Sides::Of(conn);
  switch (conn->state) {
    case 0:
      return zaric_test::StartMethod(conn, side->method, side->method_opaque);
    case 1: {
      ++side->pops;
      auto *ssl = static_cast<qvxSSL *>(ktasync_get_transport_ctx(conn));
      side->reused = ssl != nullptr && qvxSSL_SessionReused(ssl) == 1;
      if (ssl != nullptr && qvxSSL_GetSession(ssl) != nullptr) {
        side->session = qvxSSL_GetSession(ssl);
        qvxSSLsession_Ref(side->session);
      }
      ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
      conn->state = 2;
      return 1;
    }
    default:
      ADD_FAILURE() << "side " << conn->tag << " called again after its method returned";
      return 1;
  }
}

inline std::string Bytes(const std::string &name) {
  std::string bytes = tls_fixtures::Read(name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

inline ktCRL *CrlOf(const std::string &name) {
  std::string der = Bytes(name);
  return new ktCRL(der.data(), static_cast<int>(der.size()));
}

// The method data of |id|'s certificate file, opened with the password of
// its VIX name as an identity given a name and no password is.
inline vix_sslca_data *DataOf(const Identity &id, int suite, const std::string &dir,
                              int cache = 0) {
  std::string p12 = Bytes(std::string(id.file) + ".p12");
  return sslcaInitQV_Ex("", id.vix_name, suite, reinterpret_cast<const unsigned char *>(p12.data()),
                        static_cast<int>(p12.size()), dir.c_str(), 0, cache);
}

// Puts the CRL fixture |name| in |dir| as its CA's CRL file.
inline void GiveCrl(const std::string &dir, const std::string &name) {
  ktCRL *crl = CrlOf(name);
  ASSERT_EQ(ktca_write_crl(crl, dir.c_str()), 0);
  ktFreePKobj(crl);
}

// thisUpdate of the CRL file of the CA named |ca| (default: the fixture
// CA) in |dir|, 0 when none.
inline time_t DateInDir(const std::string &dir, const ktDN &ca) {
  ktCRL *crl = nullptr;
  if (ktca_read_crl(&crl, dir.c_str(), &ca) != 0) {
    return 0;
  }
  time_t date = crl->ThisUpdate();
  ktFreePKobj(crl);
  return date;
}

inline time_t DateInDir(const std::string &dir) {
  return DateInDir(dir, ktDN(tls_fixtures::kCaDn));
}

inline time_t DateOf(const std::string &name) {
  ktCRL *crl = CrlOf(name);
  time_t date = crl->ThisUpdate();
  ktFreePKobj(crl);
  return date;
}

class SslcaTest : public zaric_test::HandshakePairTest<Side> {
 protected:
  SslcaTest() { max_passes_ = 3000; }

  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  void SetUp() override {
    qvxSSL_init();
    HandshakePairTest::SetUp();
    server_dir_ = zaric_test::TempDir();
    client_dir_ = zaric_test::TempDir();
  }

  void TearDown() override {
    HandshakePairTest::TearDown();
    for (vix_sslca_data *data : data_) {
      vix_sslca_data_free(data);
    }
  }

  vix_sslca_data *Keep(vix_sslca_data *data) {
    EXPECT_NE(data, nullptr);
    data_.push_back(data);
    return data;
  }

  // AddSide runs |method| on |conn|; the handshake knew the peer as
  // |peer_name| (NULL: no name).
  Side *AddSide(KtConn *conn, KtConnHandler method, void *opaque, const char *peer_name,
                uint32_t version = 0x50000000) {
    Side *side = HandshakePairTest::AddSide(conn, HandshakeStandIn, method, opaque);
    if (peer_name != nullptr) {
      KtPeer_set_vix_name(side->peer, peer_name);
    }
    conn->vix_version = version;
    return side;
  }

  struct Pair {
    Side *server;
    Side *client;
  };

  // MakePair: a loopback pair, each end running its method; each side
  // knows the other under the given name.
  // With |clear| the ends run the "sslca_clear" handlers.
  Pair MakePair(vix_sslca_data *server, const char *client_name, vix_sslca_data *client,
                const char *server_name, bool clear = false) {
    auto [s, c] = Conns();
    return {AddSide(s, clear ? auth_SSLcaclear_srv_handler : auth_sslca_srv_handler, server,
                    client_name),
            AddSide(c, clear ? auth_SSLcaclear_clnt_handler : auth_sslca_client_handler, client,
                    server_name)};
  }

  // Run starts both ends and runs the loop until each has popped or ended
  // (a side that popped may still wait for the other's end).
  void Run(const Pair &pair) {
    Start(pair.server);
    Start(pair.client);
    RunUntil([&] {
      return (pair.server->done() && pair.client->done()) || pair.server->ends > 0 ||
             pair.client->ends > 0;
    });
    // The other side hears of an end a moment later.
    RunUntil([&] { return pair.server->done() && pair.client->done(); });
    // Whatever the ends left scheduled runs too (a stray call of a
    // stand-in shows there).
    for (int i = 0; i < 5; ++i) {
      clock_.Advance(5);
      RunPasses(1);
    }
  }

  std::string server_dir_;
  std::string client_dir_;
  std::vector<vix_sslca_data *> data_;
};

}  // namespace sslca_test

#endif  // ZARIC_TESTS_SECURECHANNEL_SSLCA_PAIR_H
