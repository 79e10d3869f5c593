// TLS connections of the wrapper on the real event loop: two KtConns on a
// loopback pair, one TLS client and one TLS server over anonymous DH, the
// datagrams that then flow through the transport, the TLS stop of the clear
// methods, the handshake timeout on a moved clock, the shutdown that frees
// everything, and the replay filter's controls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "pki/certs/certs.h"
#include "pki/crl/crl_cache.h"
#include "pki/crl/val_params.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/tls_layer.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/qvxssl_test_pki.h"
#include "tests/support/manual_clock.h"

namespace {

// One end of the pair: what its handler and end callback saw.
struct Side {
  KtConn *kc = nullptr;
  int resumed = 0;     // handler calls after the handshake resumed the conn
  size_t expect = 0;   // bytes still to ask for
  size_t piece = 0;    // bytes asked for at a time
  std::string got;
  int ends = 0;
  int end_code = 0;
  std::string end_name;
  std::function<void(Side *)> on_data;  // after each delivery
};

std::vector<Side *> &Sides() {
  static std::vector<Side *> sides;
  return sides;
}

Side *SideOf(KtConn *kc) {
  return Sides()[static_cast<size_t>(kc->tag)];
}

void AskNext(Side *side) {
  size_t n = side->expect < side->piece ? side->expect : side->piece;
  ktasync_conn_get(side->kc, static_cast<uint32_t>(n));
}

int DataHandler(KtConn *kc, void *data, int len) {
  Side *side = SideOf(kc);
  ++side->resumed;
  if (data != nullptr && len > 0) {
    side->got.append(static_cast<const char *>(data), static_cast<size_t>(len));
    side->expect -= static_cast<size_t>(len) < side->expect ? static_cast<size_t>(len)
                                                             : side->expect;
    if (side->on_data) {
      side->on_data(side);
    }
  }
  AskNext(side);
  return KTASYNC_HANDLER_CONTINUE;
}

void CountEnd(KtConn *kc) {
  Side *side = SideOf(kc);
  ++side->ends;
  side->end_code = kc->vix_end_code;
  side->end_name = kc->name != nullptr ? kc->name : "";
  side->kc = nullptr;
}

// Pattern makes |n| bytes that no shift of another pattern repeats.
std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto &c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

qvxSSL *Tls(const Side *side) {
  return static_cast<qvxSSL *>(ktasync_get_transport_ctx(side->kc));
}

class QvxsslConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvxSSL_init();
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    params_ = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
    ASSERT_NE(params_, nullptr);
    ASSERT_EQ(qvxSSLparams_SetCipherSuite(params_, "strong", "strong", QVXSSL_CLASS_ADH), 0);
  }

  void TearDown() override {
    for (Side *side : Sides()) {
      if (side->ends == 0 && side->kc != nullptr && !side->kc->closed) {
        ktasync_end_conn(side->kc);
      }
    }
    RunUntil([] {
      for (Side *side : Sides()) {
        if (side->ends == 0) {
          return false;
        }
      }
      return true;
    });
    // The shutdowns outlive the connections; they end by themselves.
    Drain();
    for (Side *side : Sides()) {
      delete side;
    }
    Sides().clear();
    for (int fd : raw_) {
      close(fd);
    }
    qvxSSLparams_Free(params_);
    if (env_ != zaric::ktd_env_default()) {
      ktd_env_destroy(env_);
    }
  }

  // Accept makes a loopback pair: the accepted end as a KtConn, the
  // connecting end as a plain non-blocking socket.
  KtConn *Accept(int *out_plain, int plain_rcvbuf = 0) {
    int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 1);
    EXPECT_GE(listener, 0);
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (plain_rcvbuf > 0) {
      // Before the connect, so that the window it offers is small too.
      setsockopt(plain, SOL_SOCKET, SO_RCVBUF, &plain_rcvbuf, sizeof plain_rcvbuf);
    }
    EXPECT_EQ(connect(plain, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    int sock = ktasync_accept(listener);
    close(listener);
    EXPECT_GE(sock, 0);
    fcntl(plain, F_SETFL, fcntl(plain, F_GETFL) | O_NONBLOCK);
    *out_plain = plain;
    return ktasync_new_conn(env_, sock);
  }

  Side *AddSide(KtConn *kc) {
    auto *side = new Side;
    side->kc = kc;
    kc->handler = DataHandler;
    kc->end_func = CountEnd;
    ktasync_set_flags(kc, KTASYNC_STAY_IDLE);
    ktasync_set_conn_tag(kc, static_cast<int>(Sides().size()));
    Sides().push_back(side);
    return side;
  }

  // Pair: {server, client}, neither in TLS yet; |client_rcvbuf|, when set,
  // is the client socket's receive buffer.
  std::pair<Side *, Side *> Pair(int client_rcvbuf = 0) {
    int plain = -1;
    KtConn *server = Accept(&plain, client_rcvbuf);
    KtConn *client = ktasync_new_conn(env_, plain);
    return {AddSide(server), AddSide(client)};
  }

  void RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      zaric::T_event_run_once(env_, 5);
    }
  }

  // Drain runs the loop until nothing is left on it: every shutdown has
  // destroyed its object and closed its socket.
  bool Drain() {
    for (int i = 0; i < 5000; ++i) {
      if (zaric::T_event_run_once(env_, 5) == 0) {
        return true;
      }
    }
    return false;
  }

  // Handshake runs TLS on both ends until both connections resumed.
  void Handshake(Side *server, Side *client) {
    ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
    ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, nullptr), 0);
    RunUntil([&] { return (server->resumed > 0 && client->resumed > 0) || server->ends > 0 ||
                          client->ends > 0; });
    ASSERT_EQ(server->ends + client->ends, 0)
        << server->end_name << " / " << client->end_name;
  }

  void Send(Side *side, const std::string &bytes) {
    ASSERT_EQ(ktasync_conn_send(side->kc, bytes.data(), static_cast<int>(bytes.size())), 0);
    ktasync_set_events(side->kc);
  }

  void Expect(Side *side, size_t n, size_t piece) {
    side->expect = n;
    side->piece = piece;
    AskNext(side);
    ktasync_set_events(side->kc);
  }

  zaric_test::ManualClock clock_;
  ktd_env *env_ = nullptr;
  qvxSSLparams *params_ = nullptr;
  std::vector<int> raw_;

  // UseDefaultEnv moves the test onto the default environment, the only one
  // on which CRL fetches start.
  void UseDefaultEnv() {
    ktd_env_destroy(env_);
    env_ = zaric::ktd_env_default();
  }
};

TEST_F(QvxsslConnTest, HandshakeResumesBothConnectionsAndCarriesDatagramsBothWays) {
  EXPECT_TRUE(tls_fixed_dh_available());
  auto [server, client] = Pair();
  Handshake(server, client);
  // The completion resumed each connection with nothing held.
  EXPECT_EQ(server->resumed, 1);
  EXPECT_EQ(client->resumed, 1);
  EXPECT_TRUE(server->got.empty());
  EXPECT_STREQ(qvxSSL_Version(Tls(client)), "TLSv1");
  EXPECT_EQ(Tls(client)->state, QVXSSL_ST_ESTABLISHED);
  // Both ends read the other's DH value: the anonymous-DH suite ran.
  unsigned char dh_c[512];
  unsigned char dh_s[512];
  EXPECT_GT(qvxSSL_GetPeerDHPublic(Tls(client), dh_c), 0);
  EXPECT_GT(qvxSSL_GetPeerDHPublic(Tls(server), dh_s), 0);
  // Writes far above one write pass's 0x9000 bytes, both ways at once, on
  // sockets too small to take one pass whole: writes are retried, and the
  // second half of the upload, appended while a retry is due, moves the
  // output buffer under it.
  for (Side *side : {server, client}) {
    int small = 16384;
    setsockopt(side->kc->id, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(side->kc->id, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int on = 1;  // small windows would otherwise wait for delayed acks
    setsockopt(side->kc->id, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  const std::string up = Pattern(300000, 1);
  const std::string down = Pattern(100001, 2);
  asn_test::DebugCapture capture(true);
  Expect(server, up.size(), 65536);
  Expect(client, down.size(), 4096);
  Send(client, up.substr(0, 100000));
  Send(server, down);
  for (int i = 0; i < 3; ++i) {
    zaric::T_event_run_once(env_, 5);
  }
  Send(client, up.substr(100000));
  RunUntil([&] { return server->got.size() >= up.size() && client->got.size() >= down.size(); });
  EXPECT_TRUE(server->got == up) << server->got.size();
  EXPECT_TRUE(client->got == down) << client->got.size();
  EXPECT_EQ(server->ends + client->ends, 0);
  EXPECT_NE(capture.text().find("qvxSSL_do_write: return should retry"), std::string::npos);
}

TEST_F(QvxsslConnTest, InputHeldByTlsIsReportedPendingAndDelivered) {
  auto [server, client] = Pair();
  Handshake(server, client);
  // The server takes 10 bytes at a time: after the first piece the rest of
  // the record sits in TLS, which the kernel does not report.
  std::vector<int> pending;
  server->on_data = [&pending](Side *side) { pending.push_back(qvxSSL_InputPending(Tls(side))); };
  const std::string bytes = Pattern(1000, 3);
  Expect(server, bytes.size(), 10);
  Send(client, bytes);
  RunUntil([&] { return server->got.size() >= bytes.size(); });
  EXPECT_TRUE(server->got == bytes) << server->got.size();
  ASSERT_EQ(pending.size(), 100u);
  EXPECT_EQ(pending.front(), 990);
  EXPECT_EQ(pending.back(), 0);
}

TEST_F(QvxsslConnTest, BytesReadBeforeTlsAreReplayedToTheEngine) {
  struct Case {
    const char *name;
    bool hand_over;  // the bytes taken off the socket go to the server
  };
  for (const Case &c : {Case{"handed over", true}, Case{"dropped", false}}) {
    SCOPED_TRACE(c.name);
    auto [server, client] = Pair();
    ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, nullptr), 0);
    // The ClientHello reaches the server's socket; its first bytes are read
    // there before TLS starts, as a handshake reading ahead would.
    pollfd p{server->kc->id, POLLIN, 0};
    for (int i = 0; i < 200 && poll(&p, 1, 0) == 0; ++i) {
      zaric::T_event_run_once(env_, 5);
    }
    char early[7];
    ASSERT_EQ(recv(server->kc->id, early, sizeof early, 0), 7);
    int rc = qvxSSL_ktasync_init_connection(server->kc, params_, nullptr, 0, 0, nullptr,
                                            reinterpret_cast<unsigned char *>(early),
                                            c.hand_over ? 7 : 0);
    ASSERT_EQ(rc, 0);
    RunUntil([&] { return (server->resumed > 0 && client->resumed > 0) || server->ends > 0; });
    if (c.hand_over) {
      EXPECT_EQ(server->resumed, 1);
      EXPECT_EQ(server->ends, 0);
    } else {
      EXPECT_EQ(server->resumed, 0);
      EXPECT_EQ(server->ends, 1);
      EXPECT_EQ(server->end_code, QVXSSL_SSL_LIB);
    }
  }
}

TEST_F(QvxsslConnTest, StopLetsPlainBytesFollowTheCloseAlert) {
  auto [server, client] = Pair();
  Handshake(server, client);
  qvxSSL *tls_client = Tls(client);
  qvxSSL *tls_server = Tls(server);
  // The client stops and writes at once, while the server's close alert is
  // still missing; the server stops afterwards.
  ASSERT_EQ(qvxSSL_ktasync_stop(client->kc), 0);
  EXPECT_EQ(tls_client->state, QVXSSL_ST_STOPPING);
  const std::string hello = "hello in the clear";
  Send(client, hello);
  ASSERT_EQ(qvxSSL_ktasync_stop(server->kc), 0);
  const std::string answer = Pattern(50000, 4);
  Expect(server, hello.size(), 4096);
  Expect(client, answer.size(), 4096);
  Send(server, answer);
  RunUntil([&] { return server->got.size() >= hello.size() && client->got.size() >= answer.size(); });
  EXPECT_EQ(server->got, hello);
  EXPECT_TRUE(client->got == answer) << client->got.size();
  EXPECT_EQ(tls_client->state, QVXSSL_ST_STOPPED);
  EXPECT_EQ(tls_server->state, QVXSSL_ST_STOPPED);
  // Only an established connection stops.
  EXPECT_EQ(qvxSSL_ktasync_stop(client->kc), -1);
}

TEST_F(QvxsslConnTest, StoppedConnectionCarriesPlainTextOnTheWire) {
  auto [server, client] = Pair();
  Handshake(server, client);
  ASSERT_EQ(qvxSSL_ktasync_stop(server->kc), 0);
  ASSERT_EQ(qvxSSL_ktasync_stop(client->kc), 0);
  // The client asks for nothing yet, so what the server sends stays on the
  // client's socket, where the test looks at it: the close alert, then the
  // text itself.
  const std::string text = "plain after the close alert";
  Send(server, text);
  std::string wire;
  for (int i = 0; i < 2000 && wire.find(text) == std::string::npos; ++i) {
    zaric::T_event_run_once(env_, 5);
    char buf[4096];
    ssize_t n = recv(client->kc->id, buf, sizeof buf, MSG_PEEK);
    wire.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_NE(wire.find(text), std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x15);  // an alert record first
  Expect(client, text.size(), 4096);
  RunUntil([&] { return client->got.size() >= text.size(); });
  EXPECT_EQ(client->got, text);
}

TEST_F(QvxsslConnTest, OfferedSessionResumesOnTheServersCache) {
  qvxSSLsession *stored = qvxSSLsession_New();
  qvxSSLsession_Ref(stored);  // the test's own reference
  {
    auto [server, client] = Pair();
    ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
    ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, stored), 0);
    RunUntil([&] { return server->resumed > 0 && client->resumed > 0; });
    ASSERT_EQ(client->resumed, 1);
    EXPECT_EQ(qvxSSL_SessionReused(Tls(client)), 0);
    EXPECT_EQ(stored->fresh, 0);
    ASSERT_NE(stored->sess, nullptr);
  }
  auto [server, client] = Pair();
  ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
  ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, stored), 0);
  RunUntil([&] { return server->resumed > 0 && client->resumed > 0; });
  ASSERT_EQ(client->resumed, 1);
  ASSERT_EQ(server->resumed, 1);
  EXPECT_EQ(qvxSSL_SessionReused(Tls(client)), 1);
  EXPECT_EQ(qvxSSL_SessionReused(Tls(server)), 1);
  // The server's object took the resumed session: both hold one secret.
  qvxSSLsession *server_session = qvxSSL_GetSession(Tls(server));
  EXPECT_EQ(server_session->fresh, 0);
  EXPECT_EQ(qvxSSL_SameMasterKey(stored, server_session), 1);
  EXPECT_EQ(qvxSSL_GetMasterKey(Tls(client), nullptr), SSL_MAX_MASTER_KEY_LENGTH);
  unsigned char id_c[32];
  unsigned char id_s[32];
  ASSERT_EQ(qvxSSL_GetSessionId(stored, id_c, sizeof id_c), 0);
  ASSERT_EQ(qvxSSL_GetSessionId(server_session, id_s, sizeof id_s), 0);
  EXPECT_EQ(memcmp(id_c, id_s, sizeof id_c), 0);
  EXPECT_EQ(qvxSSL_GetSessionId(stored, id_c, 31), -1);
  qvxSSLsession_Free(stored);
}

TEST_F(QvxsslConnTest, SessionOfAnotherPeerEndsWithMismatch) {
  // A stored session that names a certified peer, offered to an anonymous
  // one: the peer is not the one the session was made with.
  qvxSSLsession *stored = qvxSSLsession_New();
  stored->fresh = 0;
  stored->chain = new ktCerts();
  auto [server, client] = Pair();
  ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
  ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, stored), 0);
  RunUntil([&] { return client->ends > 0; });
  EXPECT_EQ(client->resumed, 0);
  EXPECT_EQ(client->end_code, QVXSSL_SESSION_MISMATCH);
  EXPECT_EQ(client->end_name, "qvxssl session mismatching");
}

TEST_F(QvxsslConnTest, HandshakeTimeoutEndsTheConnectionWithItsCode) {
  auto [server, client] = Pair();
  // The client never starts TLS: the server waits for a ClientHello.
  ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
  for (int i = 0; i < 5; ++i) {
    zaric::T_event_run_once(env_, 0);
  }
  clock_.Advance(59999);
  for (int i = 0; i < 5; ++i) {
    zaric::T_event_run_once(env_, 0);
  }
  EXPECT_EQ(server->ends, 0);
  clock_.Advance(2);
  RunUntil([&] { return server->ends > 0; });
  EXPECT_EQ(server->ends, 1);
  EXPECT_EQ(server->end_code, QVXSSL_TIMEOUT);
  EXPECT_EQ(server->end_name, "qvxssl timeout");
  EXPECT_EQ(server->resumed, 0);
}

TEST_F(QvxsslConnTest, EndingBothConnectionsShutsTlsDownAndLeavesNothingOnTheLoop) {
  auto [server, client] = Pair();
  Handshake(server, client);
  Send(client, Pattern(20000, 5));  // unread input on the server's side
  ktasync_end_conn(server->kc);
  ktasync_end_conn(client->kc);
  RunUntil([&] { return server->ends > 0 && client->ends > 0; });
  EXPECT_EQ(server->end_code, 0);
  // Each shutdown destroys its object and closes its socket by itself,
  // without the clock moving to its timeout.
  EXPECT_TRUE(Drain());
}

TEST_F(QvxsslConnTest, StartRefusesMissingPieces) {
  auto [server, client] = Pair();
  EXPECT_EQ(qvxSSL_ktasync_start_server(nullptr, params_), QVXSSL_NO_KTCONN);
  EXPECT_EQ(qvxSSL_ktasync_start_server(server->kc, nullptr), QVXSSL_NO_PARAMS);
  EXPECT_STREQ(server->kc->name, "qvxssl no params");
  // The connection is untouched: plain bytes still flow.
  Expect(server, 3, 3);
  Send(client, "abc");
  RunUntil([&] { return server->got.size() >= 3; });
  EXPECT_EQ(server->got, "abc");
}

// Certificate suites: the client checks the server's chain against CRLs at
// the end of the handshake, and no CRL of the CA can be had.
TEST_F(QvxsslConnTest, MissingCrlFailsUnlessTolerated) {
  qvxssl_test::Ca ca = qvxssl_test::MakeCa("Conn Test CA");
  qvxssl_test::Leaf leaf = qvxssl_test::MakeLeaf(ca, "conn server", 2);
  auto server_kh = qvxssl_test::KeyHolder({&ca}, {&leaf});
  auto client_kh = qvxssl_test::KeyHolder({&ca}, {});
  qvxSSLparams *server_params = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(server_params, server_kh.get()), 0);
  qvxSSLparams_SetValidationFlags(server_params, QVXSSL_VAL_NONE);
  ASSERT_EQ(qvxSSLparams_SetCipherSuite(server_params, "strong", "strong", QVXSSL_CLASS_CERT), 0);
  struct Case {
    const char *name;
    int validation;
    bool connects;
  };
  const Case cases[] = {
      {"crl required", QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL, false},
      {"crl tolerated", QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qvxSSLparams *client_params = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
    ASSERT_EQ(qvxSSLparams_SetKeyHolder(client_params, client_kh.get()), 0);
    qvxSSLparams_SetValidationFlags(client_params, c.validation);
    ASSERT_EQ(qvxSSLparams_SetCipherSuite(client_params, "strong", "strong", QVXSSL_CLASS_CERT),
              0);
    auto [server, client] = Pair();
    ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, server_params), 0);
    ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, client_params, nullptr), 0);
    for (int round = 0; round < 3 && client->resumed == 0 && client->ends == 0; ++round) {
      RunUntil([&] { return client->resumed > 0 || client->ends > 0; });
      clock_.Advance(61000);  // a fetch that never answers gives up
    }
    if (c.connects) {
      EXPECT_EQ(client->resumed, 1);
      EXPECT_EQ(client->ends, 0);
      EXPECT_EQ(qvxSSL_PeerCertPresent(Tls(client)), 1);
    } else {
      EXPECT_EQ(client->resumed, 0);
      EXPECT_EQ(client->ends, 1);
      // The connection's text is the validation's, not the wrapper's -50.
      EXPECT_EQ(client->end_code, -49);
      EXPECT_EQ(client->end_name, ktValidationErrorText(kValCRLNotRetrieved));
    }
    qvxSSLparams_Free(client_params);
  }
  qvxSSLparams_Free(server_params);
}

// A server whose key cannot be installed serves that one connection with
// the anonymous-DH suites, or refuses it when it has none; the shared params
// keep their certificate suites for the connections to come.
TEST_F(QvxsslConnTest, ServerWithoutItsKeyFallsBackForThatConnectionOnly) {
  struct Case {
    const char *name;
    int classes;
    int start;  // what starting the server returns
  };
  const Case cases[] = {
      {"anonymous suites left", QVXSSL_CLASS_ADH | QVXSSL_CLASS_CERT, 0},
      {"certificate suites only", QVXSSL_CLASS_CERT, QVXSSL_NO_KEYHOLDER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No key holder: no key can be installed.
    qvxSSLparams *server_params = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
    ASSERT_EQ(qvxSSLparams_SetCipherSuite(server_params, "strong", "strong", c.classes), 0);
    auto [server, client] = Pair();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(qvxSSL_ktasync_start_server(server->kc, server_params), c.start);
      EXPECT_EQ(server_params->classes, c.classes);
      EXPECT_EQ(ERR_peek_error(), 0u);
      if (c.start != 0) {
        continue;
      }
      STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(Tls(server)->ssl);
      ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        int auth = SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i));
        EXPECT_TRUE(auth == NID_auth_null || auth == NID_auth_any) << auth;  // any: TLS 1.3
      }
      ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, nullptr), 0);
      RunUntil([&] { return (server->resumed > 0 && client->resumed > 0) || server->ends > 0; });
      EXPECT_EQ(server->resumed, 1);
      auto next = Pair();
      server = next.first;
      client = next.second;
    }
    qvxSSLparams_Free(server_params);
  }
}

// A handshake whose flight does not fit the socket goes on when the socket
// drains, without waiting for the peer to say anything: here a client CA list
// far above what the small buffers of the pair take.
TEST_F(QvxsslConnTest, HandshakeFlightLargerThanTheSocketGoesThrough) {
  qvxssl_test::Ca ca = qvxssl_test::MakeCa("Conn Flight CA");
  qvxssl_test::Leaf leaf = qvxssl_test::MakeLeaf(ca, "conn flight server", 3);
  auto server_kh = qvxssl_test::KeyHolder({&ca}, {&leaf});
  std::vector<qvxssl_test::X509Ref> extra_certs;
  for (int i = 0; i < 140; ++i) {
    std::string cn = "Conn Flight Extra CA number " + std::to_string(i) +
                     " with a name long enough to fill the list";
    qvxssl_test::X509Ref cert = qvxssl_test::MakeX509({cn, cn, ca.key.get(), ca.key.get(), true});
    qvxssl_test::Ref<ktCert> kt(qvxssl_test::KtCert(cert.get()));
    qvxssl_test::Ref<ktRootCA> root(new ktRootCA(cn.c_str(), kt.get(), kKtCrlFetchAll,
                                                 kKtRootCAKindSystem, kKtPKNamedObjType, nullptr, 0,
                                                 nullptr, kKtCrlCacheDefault));
    server_kh->AddRootCA(root.get());
    extra_certs.push_back(std::move(cert));
  }
  auto client_kh = qvxssl_test::KeyHolder({&ca}, {});
  qvxSSLparams *server_params = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(server_params, server_kh.get()), 0);
  ASSERT_EQ(qvxSSLparams_SetCipherSuite(server_params, "strong", "strong", QVXSSL_CLASS_CERT), 0);
  qvxSSLparams *client_params = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(client_params, client_kh.get()), 0);
  qvxSSLparams_SetValidationFlags(client_params, QVXSSL_VAL_NONE);
  ASSERT_EQ(qvxSSLparams_SetCipherSuite(client_params, "strong", "strong", QVXSSL_CLASS_CERT), 0);
  int small = 1;  // the kernel's minimum
  auto [server, client] = Pair(small);
  setsockopt(server->kc->id, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, server_params), 0);
  ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, client_params, nullptr), 0);
  for (int i = 0; i < 2000 && !(server->resumed > 0 && client->resumed > 0) &&
                  server->ends + client->ends == 0;
       ++i) {
    zaric::T_event_run_once(env_, 5);
    clock_.Advance(5);
  }
  EXPECT_EQ(server->resumed, 1) << server->end_name;
  EXPECT_EQ(client->resumed, 1) << client->end_name;
  qvxSSLparams_Free(client_params);
  qvxSSLparams_Free(server_params);
}

// A CRL fetcher that takes every fetch and answers (with nothing) only when
// the test says so.
std::vector<std::pair<ktFetchCRL_answer, ktCRLFetchCtx *>> g_silent_fetches;
int SilentFetch(void *, const ktGN *, int, ktFetchCRL_answer answer, ktCRLFetchCtx *ctx) {
  g_silent_fetches.emplace_back(answer, ctx);
  return 0;
}
void AnswerSilentFetches() {
  auto fetches = std::move(g_silent_fetches);
  g_silent_fetches.clear();
  for (auto &[answer, ctx] : fetches) {
    ktPKObjects none;
    answer(&none, ctx, 1);
  }
}
ktCRLFetcher g_silent_fetcher = {SilentFetch, nullptr, kKtCrlFetchAll};
ktCRLFetcher *const g_silent_fetchers[] = {&g_silent_fetcher, nullptr};

// LeafWithCrlPoint: a leaf of |ca| whose certificate names a CRL
// distribution point, so that its check fetches.
qvxssl_test::Leaf LeafWithCrlPoint(const qvxssl_test::Ca &ca, const std::string &cn) {
  qvxssl_test::Leaf leaf;
  leaf.key.reset(EVP_RSA_gen(1024));
  leaf.cert = qvxssl_test::MakeX509({cn, ca.cn, leaf.key.get(), ca.key.get(), false, 5});
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), leaf.cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION *ext =
      X509V3_EXT_nconf(nullptr, &ctx, "crlDistributionPoints", "URI:http://crl.invalid/ca.crl");
  X509_add_ext(leaf.cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(leaf.cert.get(), ca.key.get(), EVP_sha1());
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(leaf.key.get(), &der);
  qvxssl_test::Ref<ktPubKey> priv(ktPubKey_NewRSA(2, der, len));
  OPENSSL_free(der);
  ktCerts chain;
  chain.Append(qvxssl_test::KtCert(leaf.cert.get()));
  chain.Append(qvxssl_test::KtCert(ca.cert.get()));
  leaf.certified.reset(new ktCertifiedKey(cn.c_str(), &chain, ca.root.get(), priv.get(),
                                          kKtPKNamedObjType, nullptr, 0));
  return leaf;
}

// A connection ended at any stage of TLS: its end callback runs once, and the
// object and socket go by themselves.
TEST_F(QvxsslConnTest, EndingAConnectionAtAnyStageLeavesNothingBehind) {
  qvxssl_test::Ca ca = qvxssl_test::MakeCa("Conn End CA");
  qvxssl_test::Leaf leaf = LeafWithCrlPoint(ca, "conn end server");
  auto server_kh = qvxssl_test::KeyHolder({&ca}, {&leaf});
  auto client_kh = qvxssl_test::KeyHolder({&ca}, {});
  qvxSSLparams *cert_server = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(cert_server, server_kh.get()), 0);
  qvxSSLparams_SetValidationFlags(cert_server, QVXSSL_VAL_NONE);
  ASSERT_EQ(qvxSSLparams_SetCipherSuite(cert_server, "strong", "strong", QVXSSL_CLASS_CERT), 0);
  qvxSSLparams *crl_client = qvxSSLparams_New(QVXSSL_PREF_TLSV1);
  ASSERT_EQ(qvxSSLparams_SetKeyHolder(crl_client, client_kh.get()), 0);
  qvxSSLparams_SetValidationFlags(crl_client, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL);
  ASSERT_EQ(qvxSSLparams_SetCipherSuite(crl_client, "strong", "strong", QVXSSL_CLASS_CERT), 0);
  UseDefaultEnv();
  enum Stage { kHandshake, kCrlCheck, kStopping, kStopped };
  struct Case {
    const char *name;
    Stage stage;
  };
  const Case cases[] = {
      {"during the handshake", kHandshake},
      {"during the crl check", kCrlCheck},
      {"stopping", kStopping},
      {"stopped", kStopped},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = Pair();
    Side *ended = server;
    Side *other = client;
    switch (c.stage) {
      case kHandshake: {
        // The server waits for the client's key exchange, which is already
        // on its socket when the server ends.
        ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, params_), 0);
        ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, params_, nullptr), 0);
        qvxSSL *tls = nullptr;
        pollfd p{server->kc->id, POLLIN, 0};
        for (int i = 0; i < 2000; ++i) {
          tls = Tls(server);
          if (tls->state == QVXSSL_ST_SERVER && SSL_get_state(tls->ssl) == TLS_ST_SW_SRVR_DONE &&
              poll(&p, 1, 0) == 1) {
            break;
          }
          zaric::T_event_run_once(env_, 0);
          if (tls->state == QVXSSL_ST_SERVER && SSL_get_state(tls->ssl) == TLS_ST_SW_SRVR_DONE) {
            // The server's flight is out: stop turning the loop once the
            // client's answer has arrived.
            for (int j = 0; j < 200 && client->resumed == 0 && poll(&p, 1, 0) == 0; ++j) {
              zaric::T_event_run_once(env_, 0);
            }
            break;
          }
        }
        ASSERT_EQ(Tls(server)->state, QVXSSL_ST_SERVER);
        ASSERT_EQ(poll(&p, 1, 100), 1);
        break;
      }
      case kCrlCheck:
        // The client waits for a CRL fetch that never answers.
        ktCRL_SetFetchers(g_silent_fetchers);
        ended = client;
        other = server;
        ASSERT_EQ(qvxSSL_ktasync_start_server(server->kc, cert_server), 0);
        ASSERT_EQ(qvxSSL_ktasync_start_client(client->kc, crl_client, nullptr), 0);
        RunUntil([&] { return client->ends > 0 || Tls(client)->crl_wait != nullptr; });
        ASSERT_EQ(client->ends, 0) << client->end_name;
        ASSERT_NE(Tls(client)->crl_wait, nullptr);
        break;
      case kStopping:
        Handshake(server, client);
        ASSERT_EQ(qvxSSL_ktasync_stop(server->kc), 0);
        ASSERT_EQ(Tls(server)->state, QVXSSL_ST_STOPPING);
        break;
      case kStopped:
        Handshake(server, client);
        ASSERT_EQ(qvxSSL_ktasync_stop(server->kc), 0);
        ASSERT_EQ(qvxSSL_ktasync_stop(client->kc), 0);
        Expect(server, 1, 1);
        Send(client, "x");
        RunUntil([&] { return server->got.size() >= 1; });
        ASSERT_EQ(Tls(server)->state, QVXSSL_ST_STOPPED);
        break;
    }
    ktasync_end_conn(ended->kc);
    RunUntil([&] { return ended->ends > 0; });
    clock_.Advance(61000);  // past the fetch
    for (int i = 0; i < 20; ++i) {
      zaric::T_event_run_once(env_, 5);
    }
    AnswerSilentFetches();  // late: the check has given up
    EXPECT_EQ(ended->ends, 1);
    if (c.stage == kHandshake) {
      // Nothing carried the handshake on for the connection gone: the peer's
      // handshake fails.
      RunUntil([&] { return other->ends > 0; });
      EXPECT_EQ(other->resumed, 0);
      EXPECT_EQ(other->end_code, QVXSSL_SSL_LIB);
    }
    if (other->ends == 0) {
      ktasync_end_conn(other->kc);
    }
    RunUntil([&] { return other->ends > 0; });
    EXPECT_EQ(ended->ends, 1);
    EXPECT_EQ(other->ends, 1);
    EXPECT_TRUE(Drain());
    ktCRL_SetFetchers(nullptr);
  }
  qvxSSLparams_Free(crl_client);
  qvxSSLparams_Free(cert_server);
}

// ---------------------------------------------------------------------------
// The replay filter

class OopsBioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    next_ = BIO_new(BIO_s_mem());
    ASSERT_EQ(BIO_write(next_, "SOCKET", 6), 6);
    oops_ = BIO_new(qvxSSL_oops_method());
    ASSERT_NE(oops_, nullptr);
    BIO_push(oops_, next_);
  }
  void TearDown() override { BIO_free_all(oops_); }

  void Install(const char *text) {
    size_t n = strlen(text);
    auto *copy = static_cast<char *>(malloc(n));
    memcpy(copy, text, n);
    ASSERT_EQ(BIO_ctrl(oops_, QVXSSL_BIO_CTRL_SET_REPLAY, static_cast<long>(n), copy), 1);
  }

  std::string Read(int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int got = BIO_read(oops_, out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  BIO *next_ = nullptr;
  BIO *oops_ = nullptr;
};

TEST_F(OopsBioTest, ReplaysBeforeTheNextBioAndWritesThrough) {
  EXPECT_EQ(BIO_method_type(oops_), 0x2c1);
  Install("early");
  EXPECT_EQ(Read(3), "ear");
  EXPECT_FALSE(BIO_should_retry(oops_));
  // A short answer: the rest of the replay, with the retry flag set.
  EXPECT_EQ(Read(10), "ly");
  EXPECT_TRUE(BIO_should_read(oops_));
  EXPECT_EQ(qvxSSL_oops_remaining(oops_), 0);
  EXPECT_EQ(Read(10), "SOCKET");
  EXPECT_EQ(BIO_write(oops_, "out", 3), 3);
  EXPECT_EQ(Read(10), "out");
}

TEST_F(OopsBioTest, Controls) {
  struct Case {
    const char *name;
    bool installed;  // a 5-byte replay is installed first
    bool drained;    // and read to the end
    int cmd;
    long want;
  };
  const Case cases[] = {
      {"install when none", false, false, QVXSSL_BIO_CTRL_SET_REPLAY, 1},
      {"second install refused", true, false, QVXSSL_BIO_CTRL_SET_REPLAY, -1},
      {"rewind", true, false, BIO_CTRL_RESET, 1},
      {"rewind without buffer", false, false, BIO_CTRL_RESET, -1},
      {"rewind once emptied", true, true, BIO_CTRL_RESET, -1},
      {"eof while bytes remain", true, false, BIO_CTRL_EOF, 1},
      {"eof passed on when empty", true, true, BIO_CTRL_EOF, 0},
      {"pending is the replay", true, false, BIO_CTRL_PENDING, 5},
      {"pending passed on when empty", true, true, BIO_CTRL_PENDING, 6},
      {"close flag", false, false, BIO_CTRL_GET_CLOSE, BIO_CLOSE},
      {"seek refused", true, false, BIO_C_FILE_SEEK, -1},
      {"tell refused", true, false, BIO_C_FILE_TELL, -1},
      {"others passed on", true, false, BIO_CTRL_WPENDING, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BIO *next = BIO_new(BIO_s_mem());
    ASSERT_EQ(BIO_write(next, "SOCKET", 6), 6);
    BIO *oops = BIO_push(BIO_new(qvxSSL_oops_method()), next);
    if (c.installed) {
      auto *copy = static_cast<char *>(malloc(5));
      memcpy(copy, "early", 5);
      ASSERT_EQ(BIO_ctrl(oops, QVXSSL_BIO_CTRL_SET_REPLAY, 5, copy), 1);
      if (c.drained) {
        char buf[5];
        ASSERT_EQ(BIO_read(oops, buf, 5), 5);
      }
    }
    void *arg = nullptr;
    if (c.cmd == QVXSSL_BIO_CTRL_SET_REPLAY) {
      arg = malloc(4);
      memcpy(arg, "more", 4);
    }
    long got = BIO_ctrl(oops, c.cmd, c.cmd == QVXSSL_BIO_CTRL_SET_REPLAY ? 4 : 0, arg);
    EXPECT_EQ(got, c.want);
    if (arg != nullptr && got != 1) {
      free(arg);
    }
    BIO_free_all(oops);
  }
}

TEST_F(OopsBioTest, RewindHandsTheReplayOutAgain) {
  Install("early");
  EXPECT_EQ(Read(4), "earl");
  EXPECT_EQ(BIO_ctrl(oops_, BIO_CTRL_RESET, 0, nullptr), 1);
  EXPECT_EQ(qvxSSL_oops_remaining(oops_), 5);
  EXPECT_EQ(Read(5), "early");
}

}  // namespace
