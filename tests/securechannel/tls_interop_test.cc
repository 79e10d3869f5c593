// The TLS wrapper against the openssl command line's s_server and s_client
// at TLS 1.0 (@SECLEVEL=0) on loopback: our anonymous-DH and certificate
// contexts complete handshakes in both directions, our verify callback
// accepts the fixture CA's chains and refuses the second CA's, our static DH
// key is what the peer sees (and a fresh one on another group), and a
// compressing context falls back to no compression. The openssl programs
// print their handshake messages (-msg); the test reads the DH values and
// the offered compression methods there. Our side is a qvxSSL over a
// blocking socket, driven by qvxSSL_NegotiateStep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/ktca_crl.h"
#include "pki/pkcs12/pkcs12.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/tls_layer.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using tls_fixtures::Identity;
using tls_fixtures::Path;

constexpr const char *kAdhSuites = "ADH-AES256-SHA:ADH-AES128-SHA:@SECLEVEL=0";
constexpr const char *kCertSuites = "AES256-SHA:AES128-SHA:@SECLEVEL=0";

// The preference bits of the system's methods: the ssl method's, the plain
// sslca scheme and the compressing one.
constexpr int kPrefsSsl = 14;
constexpr int kPrefsSslca = 18;
constexpr int kPrefsSslcaComp = 50;

struct KeyHolderFree {
  void operator()(ktKeyHolder *kh) const { ktFreePKobj(kh); }
};
using KeyHolderPtr = std::unique_ptr<ktKeyHolder, KeyHolderFree>;

struct ParamsFree {
  void operator()(qvxSSLparams *p) const { qvxSSLparams_Free(p); }
};
using ParamsPtr = std::unique_ptr<qvxSSLparams, ParamsFree>;

struct ConnFree {
  void operator()(qvxSSL *c) const { qvxSSL_Destroy(c); }
};
using ConnPtr = std::unique_ptr<qvxSSL, ConnFree>;

// An fd closed with its holder.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      Reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
};

// The identity's key holder, read from its PKCS#12 file with the
// internal-CA password of its VIX name; NULL on failure.
KeyHolderPtr LoadIdentity(const Identity &id) {
  zaric::asn1_modules_init();
  std::string p12 = tls_fixtures::Read(std::string(id.file) + ".p12");
  qvString password;
  if (p12.empty() || get_my_ktca_password(qvString(id.vix_name), &password) != 0) {
    return nullptr;
  }
  KeyHolderPtr kh(ktKeyHolder_NewSW());
  qvBinBuf buf(p12.data(), static_cast<int>(p12.size()));
  qvString err;
  if (kh == nullptr || ktPKCS12_Import(buf, password.c_str(), kh.get(), err) != 0) {
    return nullptr;
  }
  return kh;
}

// A static DH pair on the "skip1024" group, as the ssl method keeps in its
// key file.
qvxDH *StaticPair() {
  qvxDH *dh = qvxSSL_GenDHParams("skip1024");
  if (dh == nullptr) {
    return nullptr;
  }
  dh->priv_key = BN_new();
  dh->pub_key = BN_new();
  BN_CTX *bn = BN_CTX_new();
  bool ok = dh->priv_key != nullptr && dh->pub_key != nullptr && bn != nullptr &&
            BN_rand(dh->priv_key, 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_mod_exp(dh->pub_key, dh->g, dh->priv_key, dh->p, bn) == 1;
  BN_CTX_free(bn);
  if (!ok) {
    qvxDH_free(dh);
    return nullptr;
  }
  return dh;
}

std::string BnBytes(const BIGNUM *bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
  return out;
}

std::string StripZeros(const std::string &value) {
  size_t at = value.find_first_not_of('\0');
  return at == std::string::npos ? "" : value.substr(at);
}

// Anonymous-DH parameters with |pair| (owned by the params) as static pair
// when given.
ParamsPtr AdhParams(qvxDH *pair) {
  ParamsPtr p(qvxSSLparams_New(kPrefsSsl));
  if (p == nullptr || qvxSSLparams_SetCipherSuite_enum(p.get(), 4, 4, QVXSSL_CLASS_ADH) != 0) {
    return nullptr;
  }
  if (pair != nullptr) {
    qvxSSLparams_SetDH(p.get(), pair);
  }
  return p;
}

// Certificate parameters of |prefs| over |kh|: the peer must present a
// chain our key holder completes (no CRL check).
ParamsPtr CertParams(int prefs, ktKeyHolder *kh) {
  ParamsPtr p(qvxSSLparams_New(prefs));
  if (p == nullptr || qvxSSLparams_SetKeyHolder(p.get(), kh) != 0 ||
      qvxSSLparams_SetCipherSuite_enum(p.get(), 4, 4, QVXSSL_CLASS_CERT) != 0) {
    return nullptr;
  }
  qvxSSLparams_SetValidationFlags(p.get(), QVXSSL_VAL_REQUIRE);
  return p;
}

// A peer that stops answering fails the test instead of hanging it: reads
// and writes on the test's sockets give up after this long.
constexpr int kSocketTimeoutSeconds = 20;

void SetTimeouts(int fd) {
  timeval tv = {kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Handshake runs our side on the blocking socket |fd|: one step runs the
// whole handshake. 0 when it completed, else the step's result (2 only
// when the peer went silent); |*out| keeps the connection.
int Handshake(qvxSSLparams *params, int fd, bool client, ConnPtr *out) {
  SetTimeouts(fd);
  qvxSSL *conn = nullptr;
  int rc = qvxSSL_Create(params, nullptr, nullptr, fd, client ? 1 : 0, nullptr, nullptr, &conn,
                         nullptr);
  out->reset(conn);
  if (rc != 0) {
    return rc;
  }
  rc = qvxSSL_PrepareConnection(conn, nullptr, 0);
  return rc != 0 ? rc : qvxSSL_NegotiateStep(conn);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener on an ephemeral port of 127.0.0.1.
int Listen(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// An openssl s_server on a free loopback port, echoing reversed lines
// (-rev: it never reads its standard input), for |accepts| connections.
class SServer {
 public:
  bool Start(std::vector<std::string> options, int accepts = 1) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = zaric_test::FreeLoopbackPort();
      std::vector<std::string> argv = {ZARIC_OPENSSL_PROGRAM,
                                       "s_server",
                                       "-accept",
                                       "127.0.0.1:" + std::to_string(port_),
                                       "-tls1",
                                       "-no_ticket",
                                       "-msg",
                                       "-rev",
                                       "-naccept",
                                       std::to_string(accepts)};
      argv.insert(argv.end(), options.begin(), options.end());
      proc_ = std::make_unique<zaric_test::Subprocess>();
      if (!proc_->Start(argv)) {
        return false;
      }
      if (proc_->WaitForOutput("ACCEPT", 10000)) {
        return true;
      }
      proc_->Stop(SIGKILL);  // the port was taken in between: another one
    }
    return false;
  }
  int port() const { return port_; }
  // Finish waits for the program's end (it ends after its last accepted
  // connection) and returns what it printed.
  std::string Finish() {
    zaric_test::RunResult r = proc_->Wait(20000);
    return r.out + r.err;
  }

 private:
  int port_ = 0;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

// RunSClient runs openssl s_client against our server on |params| and
// returns (our handshake's result, what s_client printed).
std::pair<int, std::string> RunSClient(qvxSSLparams *params, std::vector<std::string> options,
                                       ConnPtr *conn) {
  int port = 0;
  Fd listener(Listen(&port));
  if (listener.fd < 0) {
    return {-1, "no listener"};
  }
  std::vector<std::string> argv = {ZARIC_OPENSSL_PROGRAM, "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-tls1", "-no_ticket",
                                   "-msg"};
  argv.insert(argv.end(), options.begin(), options.end());
  zaric_test::Subprocess client;
  if (!client.Start(argv)) {
    return {-1, "s_client did not start"};
  }
  pollfd ready = {listener.fd, POLLIN, 0};
  Fd fd(poll(&ready, 1, kSocketTimeoutSeconds * 1000) == 1
            ? accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)
            : -1);
  int rc = fd.fd >= 0 ? Handshake(params, fd.fd, false, conn) : -1;
  if (rc == 0) {
    SSL_shutdown((*conn)->ssl);
  }
  zaric_test::RunResult r = client.Wait(20000);
  return {rc, r.out + r.err};
}

// The bytes of each handshake message named |name| that an openssl -msg
// dump shows ("<<< TLS 1.0, Handshake [length 010b], ServerKeyExchange"
// followed by indented lines of hex pairs), in order.
std::vector<std::string> MsgDumps(const std::string &out, const std::string &name) {
  std::vector<std::string> dumps;
  std::istringstream lines(out);
  std::string line;
  std::string *current = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("    ", 0) == 0 && current != nullptr) {
      std::istringstream hex(line);
      std::string pair;
      while (hex >> pair) {
        current->push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
      }
      continue;
    }
    current = nullptr;
    if (line.find("Handshake [") != std::string::npos &&
        line.size() >= name.size() + 2 && line.compare(line.size() - name.size(), name.size(),
                                                       name) == 0) {
      dumps.emplace_back();
      current = &dumps.back();
    }
  }
  return dumps;
}

// Reads a two-byte length and that many bytes at |*at| of |msg|.
std::string U16Field(const std::string &msg, size_t *at) {
  if (*at + 2 > msg.size()) {
    return "";
  }
  size_t len = static_cast<uint8_t>(msg[*at]) << 8 | static_cast<uint8_t>(msg[*at + 1]);
  std::string out = msg.substr(*at + 2, len);
  *at += 2 + len;
  return out;
}

// The Ys of a ServerKeyExchange (p, g, Ys) and the Yc of a
// ClientKeyExchange, from their dumps (4-byte message header first).
std::string ServerYs(const std::string &msg) {
  size_t at = 4;
  U16Field(msg, &at);
  U16Field(msg, &at);
  return StripZeros(U16Field(msg, &at));
}
std::string ClientYc(const std::string &msg) {
  size_t at = 4;
  return StripZeros(U16Field(msg, &at));
}

// The compression methods a ClientHello offers.
std::string OfferedCompression(const std::string &msg) {
  size_t at = 4 + 2 + 32;
  if (at >= msg.size()) {
    return "";
  }
  at += 1 + static_cast<uint8_t>(msg[at]);  // session id
  U16Field(msg, &at);                       // cipher suites
  if (at >= msg.size()) {
    return "";
  }
  return msg.substr(at + 1, static_cast<uint8_t>(msg[at]));
}

const char *CipherName(const qvxSSL *conn) {
  return SSL_CIPHER_get_name(SSL_get_current_cipher(conn->ssl));
}

class TlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvxSSL_init(); }
};

// Our anonymous-DH client against s_server, on the group of our static
// pair and on another group: on the same group every handshake sends the
// static public value; on another group every handshake makes a fresh key.
TEST_F(TlsInterop, AdhClientSendsItsStaticKeyOnlyOnItsGroup) {
  struct Row {
    const char *group_file;
    bool static_key;
  } const rows[] = {{"dh_skip1024.pem", true}, {"dh_ffdhe2048.pem", false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.group_file);
    qvxDH *pair = StaticPair();
    ASSERT_NE(pair, nullptr);
    const std::string own = BnBytes(pair->pub_key);
    ParamsPtr params = AdhParams(pair);
    ASSERT_NE(params, nullptr);
    SServer server;
    ASSERT_TRUE(server.Start({"-nocert", "-cipher", kAdhSuites, "-dhparam",
                              Path(row.group_file)},
                             2));
    for (int i = 0; i < 2; ++i) {
      Fd fd(Connect(server.port()));
      ASSERT_GE(fd.fd, 0);
      ConnPtr conn;
      ASSERT_EQ(Handshake(params.get(), fd.fd, true, &conn), 0);
      EXPECT_STREQ(qvxSSL_Version(conn.get()), "TLSv1");
      EXPECT_STREQ(CipherName(conn.get()), "ADH-AES256-SHA");
      EXPECT_GT(qvxSSL_GetPeerDHPublic(conn.get(), nullptr), 0);
      SSL_shutdown(conn->ssl);
    }
    std::vector<std::string> sent = MsgDumps(server.Finish(), "ClientKeyExchange");
    ASSERT_EQ(sent.size(), 2u);
    std::string first = ClientYc(sent[0]);
    std::string second = ClientYc(sent[1]);
    ASSERT_FALSE(first.empty());
    if (row.static_key) {
      EXPECT_EQ(first, own);
      EXPECT_EQ(second, own);
    } else {
      EXPECT_NE(first, own);
      EXPECT_NE(first, second);
    }
  }
}

// Our anonymous-DH server against s_client: s_client's dump of the
// ServerKeyExchange shows our static public value.
TEST_F(TlsInterop, AdhServerSendsItsStaticKey) {
  qvxDH *pair = StaticPair();
  ASSERT_NE(pair, nullptr);
  const std::string own = BnBytes(pair->pub_key);
  ParamsPtr params = AdhParams(pair);
  ASSERT_NE(params, nullptr);
  ConnPtr conn;
  auto [rc, out] = RunSClient(params.get(), {"-cipher", kAdhSuites}, &conn);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_STREQ(CipherName(conn.get()), "ADH-AES256-SHA");
  std::vector<std::string> ske = MsgDumps(out, "ServerKeyExchange");
  ASSERT_EQ(ske.size(), 1u) << out;
  EXPECT_EQ(ServerYs(ske[0]), own);
  // Our side read the client's value too.
  EXPECT_GT(qvxSSL_GetPeerDHPublic(conn.get(), nullptr), 0);
}

// Our certificate client against s_server presenting a chain of the
// fixture CA (accepted) or of the second CA (refused by our verify
// callback: the key holder cannot complete the chain).
TEST_F(TlsInterop, CertificateClientVerifiesTheServersChain) {
  struct Row {
    const char *name;
    const char *cert;
    const char *chain;  // sent with the certificate, or NULL
    bool accepted;
  } const rows[] = {
      {"fixture CA", "server", nullptr, true},
      {"second CA", "stranger", "other_ca.pem", false},
  };
  KeyHolderPtr kh = LoadIdentity(tls_fixtures::kClient);
  ASSERT_NE(kh, nullptr);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ParamsPtr params = CertParams(kPrefsSslca, kh.get());
    ASSERT_NE(params, nullptr);
    std::vector<std::string> options = {"-cipher",   kCertSuites,
                                        "-cert",     Path(std::string(row.cert) + ".pem"),
                                        "-key",      Path(std::string(row.cert) + ".key"),
                                        "-CAfile",   Path("ca.pem"),
                                        "-Verify",   "1"};
    if (row.chain != nullptr) {
      options.insert(options.end(), {"-cert_chain", Path(row.chain)});
    }
    SServer server;
    ASSERT_TRUE(server.Start(options));
    Fd fd(Connect(server.port()));
    ASSERT_GE(fd.fd, 0);
    ConnPtr conn;
    int rc = Handshake(params.get(), fd.fd, true, &conn);
    if (row.accepted) {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(CipherName(conn.get()), "AES256-SHA");
      EXPECT_EQ(qvxSSL_GetPeerDHPublic(conn.get(), nullptr), 0);  // RSA key exchange
      SSL_shutdown(conn->ssl);
    } else {
      EXPECT_NE(rc, 0);
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(conn->val_result, -994);
    }
    fd = Fd();
    std::string out = server.Finish();
    // s_server verified the client certificate that our client chose by the
    // CA names it sent.
    if (row.accepted) {
      EXPECT_NE(out.find("CN = oxa-sender"), std::string::npos) << out;
    }
  }
}

// Our certificate server against s_client presenting a client certificate
// of the fixture CA (accepted) or of the second CA (refused).
TEST_F(TlsInterop, CertificateServerVerifiesTheClientsChain) {
  struct Row {
    const char *name;
    const char *cert;
    bool accepted;
  } const rows[] = {
      {"fixture CA", "client", true},
      {"second CA", "stranger", false},
  };
  KeyHolderPtr kh = LoadIdentity(tls_fixtures::kServer);
  ASSERT_NE(kh, nullptr);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ParamsPtr params = CertParams(kPrefsSslca, kh.get());
    ASSERT_NE(params, nullptr);
    ConnPtr conn;
    auto [rc, out] = RunSClient(
        params.get(),
        {"-cipher", kCertSuites, "-CAfile", Path("ca.pem"), "-verify_return_error", "-cert",
         Path(std::string(row.cert) + ".pem"), "-key", Path(std::string(row.cert) + ".key")},
        &conn);
    if (row.accepted) {
      ASSERT_EQ(rc, 0) << out;
      EXPECT_STREQ(CipherName(conn.get()), "AES256-SHA");
      EXPECT_EQ(qvxSSL_PeerCertPresent(conn.get()), 1);
      // s_client verified our server's chain against the fixture CA.
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    } else {
      EXPECT_NE(rc, 0) << out;
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(conn->val_result, -994);
    }
  }
}

// A context that offers compression (0x20) facing s_server, which knows no
// compression method: the ClientHello offers method 125 when the layer has
// it, and the session runs uncompressed.
TEST_F(TlsInterop, CompressingContextFallsBackToNone) {
  KeyHolderPtr kh = LoadIdentity(tls_fixtures::kClient);
  ASSERT_NE(kh, nullptr);
  ParamsPtr params = CertParams(kPrefsSslcaComp, kh.get());
  ASSERT_NE(params, nullptr);
  SServer server;
  ASSERT_TRUE(server.Start({"-cipher", kCertSuites, "-cert", Path("server.pem"), "-key",
                            Path("server.key"), "-CAfile", Path("ca.pem"), "-Verify", "1"}));
  Fd fd(Connect(server.port()));
  ASSERT_GE(fd.fd, 0);
  ConnPtr conn;
  ASSERT_EQ(Handshake(params.get(), fd.fd, true, &conn), 0);
  EXPECT_EQ(SSL_get_current_compression(conn->ssl), nullptr);
  EXPECT_EQ(SSL_SESSION_get_compress_id(SSL_get_session(conn->ssl)), 0);
  SSL_shutdown(conn->ssl);
  fd = Fd();
  std::vector<std::string> hello = MsgDumps(server.Finish(), "ClientHello");
  ASSERT_EQ(hello.size(), 1u);
  std::string offered = OfferedCompression(hello[0]);
  EXPECT_NE(offered.find('\0'), std::string::npos);
  EXPECT_EQ(offered.find('\x7d') != std::string::npos, tls_compression_available());
}

}  // namespace
