// oxa_server's authenticated port over the TLS-based methods, end to end:
// the real oxa_server and the sender's SDK mode, each with its own SDK
// directory, talking through a recording relay (relay.h) that shows what
// crossed the wire. The identities are the TLS PKI of make_fixtures.sh --tls
// (tests/securechannel/tls_fixtures.h). Each side of each run has a fresh
// temporary SDK directory; both share the lock and registry directories
// that tests/isolate.sh gives the test.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "platform/set/ktset.h"
#include "securechannel/store/keyfile.h"
#include "tests/programs/oxa_server/auth_port.h"
#include "tests/programs/oxa_server/relay.h"
#include "tests/programs/oxa_server/server_process.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using oxa_server_test::kPeerRecord;
using oxa_server_test::kPolicyFile;
using oxa_server_test::kVirtualAddr;
using oxa_server_test::Launch;
using oxa_server_test::Lines;
using oxa_server_test::ReadTls;
using oxa_server_test::RelayedConn;
using oxa_server_test::Server;
using oxa_server_test::SessionLines;
using oxa_server_test::TlsView;
using oxa_server_test::WriteFile;
using tls_fixtures::Identity;

// The debug lines of the secure channel, on stderr.
constexpr const char *kDebug = "ZARIC_DEBUG_LEVEL=1";
constexpr const char *kSslKeyFile = "sslauthkeys.C";

// TLS suites as the ServerHello names them.
constexpr int kAdhAes256Sha = 0x003A;
constexpr int kAes256Sha = 0x0035;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CRL file of the fixture CA in |dir|, where the sslca methods look
// for it.
std::string CaCrlPath(const std::string &dir) {
  ktDN ca(tls_fixtures::kCaDn);
  char *path = ktca_create_file_name(dir.c_str(), &ca);
  std::string out = path != nullptr ? path : "";
  free(path);
  return out;
}

// One side's SDK directory and the options that name its files. The server
// takes its method from "oxa_server auth_type", the sender from a policy.
struct Side {
  std::string dir;
  std::vector<std::string> options;

  static Side Server(const std::string &method) {
    Side s{zaric_test::TempDir(), {"-v", "oxa_server", "auth_type", method}};
    return s;
  }
  static Side Sender(const std::string &method) {
    Side s{zaric_test::TempDir(), {"-v", "zaric_vix_policy_file", kPolicyFile}};
    WriteFile(s.dir + "/" + kPolicyFile, oxa_server_test::Policy("oxa", method));
    return s;
  }

  // WithSslKey writes a key file of the ssl methods holding one peer
  // record, for 127.0.0.1, with the control security key.
  void WithSslKey() const { oxa_server_test::WritePeerKey(dir + "/" + kSslKeyFile); }

  // WithCrl places the fixture CRL |crl| as the CA's CRL file.
  void WithCrl(const std::string &crl) const {
    std::string path = CaCrlPath(dir);
    ASSERT_FALSE(path.empty());
    WriteFile(path, tls_fixtures::Read(crl));
  }
  std::string Crl() const { return ReadFile(CaCrlPath(dir)); }
};

// The server's identity: a certificate file and its VIX name, the keys a
// deployment sets in its configuration.
void ServerIdentity(Side *side, const Identity &id) {
  side->options.insert(side->options.end(),
                       {"-v", "zaric_sslca_file", tls_fixtures::Path(std::string(id.file) + ".p12"),
                        "-v", "zaric_vix_name", id.vix_name});
}

// The sender's identity through its own options, and the server's VIX name,
// under which it stores and offers its TLS session.
void SenderIdentity(Side *side, const Identity &id) {
  side->options.insert(side->options.end(),
                       {"--cert", tls_fixtures::Path(std::string(id.file) + ".p12"), "--vix-name",
                        id.vix_name, "-v", "oxa_server", "zaric_entity_vix_name",
                        tls_fixtures::kServer.vix_name});
}

// An oxa_server listening on a plain and an authenticated port of 127.0.0.1,
// with its debug lines on, and a relay in front of the authenticated port.
class TlsServer {
 public:
  bool Start(const Side &side) {
    if (!server_.StartWithAuthPort(side.dir, side.options, Launch{{kVirtualAddr, kDebug}, 0})) {
      return false;
    }
    return relay_.Start(server_.auth_port());
  }

  // Stop ends the server with SIGTERM; it must exit cleanly.
  void Stop() {
    zaric_test::RunResult r = server_.proc().Stop(SIGTERM);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    relay_.Stop();
  }

  int relay_port() const { return relay_.port(); }
  Server &server() { return server_; }
  zaric_test::Subprocess &proc() { return server_.proc(); }
  std::vector<RelayedConn> Conns() { return relay_.Conns(); }

 private:
  Server server_;
  oxa_server_test::Relay relay_;
};

zaric_test::RunResult RunSender(const Side &side, int port) {
  return oxa_server_test::RunSender(side.dir, side.options, port, {kVirtualAddr, kDebug});
}

// SendThrough runs the sender once through the relay and checks that the
// server printed its session as session |n| after the lines it printed
// before; returns what the relay saw of that connection.
RelayedConn SendThrough(TlsServer *server, const Side &sender, int n) {
  size_t before = server->server().OutLines().size();
  zaric_test::RunResult r = RunSender(sender, server->relay_port());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sender: END sent"), std::string::npos) << r.out;
  EXPECT_TRUE(server->proc().WaitForOutput("End session # " + std::to_string(n)))
      << server->proc().Out() << server->proc().Err();
  std::vector<RelayedConn> conns = server->Conns();
  if (conns.empty()) {
    ADD_FAILURE() << "the relay saw no connection";
    return {};
  }
  std::vector<std::string> lines = server->server().OutLines();
  std::vector<std::string> got(lines.begin() + static_cast<long>(std::min(before, lines.size())),
                               lines.end());
  EXPECT_EQ(got, SessionLines(n, conns.back().upstream_port)) << server->proc().Err();
  return conns.back();
}

// Count of |needle| in |text|.
int Count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------

// Who presents a certificate.
enum class Certs { kNone, kBoth, kServerOnly };

struct MethodRow {
  const char *name;
  const char *auth_type;  // the server's "auth_type"
  const char *method;     // the sender's policy
  Certs certs;
  int suite;
  bool clear_after;       // the records cross in the clear after TLS
};

// Over each method oxa_server prints the sender's records; the relay sees a
// TLS 1.0 handshake on the expected suite, and the records' text only when
// the method stops TLS afterwards. The asymmetric client has no CA of its
// own: it asks for the server's, installs it and validates the server by it.
TEST(OxaServerTls, MethodsCarryTheSessionOverTls10) {
  const MethodRow rows[] = {
      {"ssl", "ssl", "ssl", Certs::kNone, kAdhAes256Sha, false},
      {"sslclear", "ssl_clear", "sslclear", Certs::kNone, kAdhAes256Sha, true},
      {"sslca", "sslca", "sslca", Certs::kBoth, kAes256Sha, false},
      {"sslca_clear", "sslca_clear", "sslca_clear", Certs::kBoth, kAes256Sha, true},
      {"asym_sslca", "asym_sslca", "asym_sslca", Certs::kServerOnly, kAes256Sha, false},
  };
  for (const MethodRow &row : rows) {
    SCOPED_TRACE(row.name);
    Side server_side = Side::Server(row.auth_type);
    Side sender = Side::Sender(row.method);
    if (row.certs == Certs::kNone) {
      server_side.WithSslKey();
      sender.WithSslKey();
    } else {
      ServerIdentity(&server_side, tls_fixtures::kServer);
      server_side.WithCrl("crl_new.der");
      sender.WithCrl("crl_new.der");
    }
    if (row.certs == Certs::kBoth) {
      SenderIdentity(&sender, tls_fixtures::kClient);
    } else if (row.certs == Certs::kServerOnly) {
      // A VIX name without a certificate: the asymmetric client's identity.
      sender.options.insert(sender.options.end(),
                            {"--vix-name", tls_fixtures::kClient.vix_name, "-v", "oxa_server",
                             "zaric_entity_vix_name", tls_fixtures::kServer.vix_name});
    }
    TlsServer server;
    ASSERT_TRUE(server.Start(server_side));
    RelayedConn conn = SendThrough(&server, sender, 1);
    server.Stop();

    TlsView from_server = ReadTls(conn.to_client, 2);
    TlsView from_client = ReadTls(conn.to_server, 1);
    ASSERT_TRUE(from_server.found);
    ASSERT_TRUE(from_client.found);
    EXPECT_EQ(from_server.hello_version, 0x0301);
    EXPECT_EQ(from_server.suite, row.suite);
    for (const TlsView *view : {&from_server, &from_client}) {
      ASSERT_GE(view->records.size(), 3u);
      for (const auto &record : view->records) {
        EXPECT_EQ(record.version, 0x0301);
      }
    }
    // The datagrams' text ("batch-1", "again") crosses only after TLS has
    // stopped, never inside it.
    std::string inside = conn.to_server.substr(0, from_client.end);
    std::string after = conn.to_server.substr(from_client.end);
    EXPECT_EQ(Count(inside, "batch-1"), 0);
    EXPECT_EQ(Count(after, "batch-1"), row.clear_after ? 1 : 0);
    EXPECT_EQ(Count(after, "again"), row.clear_after ? 1 : 0);
    if (!row.clear_after) {
      EXPECT_EQ(from_client.end, conn.to_server.size());
    }
    // Before TLS the sslca client names its CAs, or asks for the server's
    // when it has none.
    std::string before = conn.to_server.substr(0, from_client.start);
    EXPECT_EQ(Count(before, "client_ca_list"), row.certs == Certs::kBoth ? 1 : 0);
    EXPECT_EQ(Count(before, "client_ca_cert_req"), row.certs == Certs::kServerOnly ? 1 : 0);
  }
}

// The peer record of |dir|'s ssl key file: its "dhpubkey" ("" when none).
std::string StoredPeerValue(const std::string &dir) {
  std::string path = dir + "/" + kSslKeyFile;
  KtSet *set = keyfile_read_set_file(path.c_str());
  if (set == nullptr) {
    return "";
  }
  std::string out;
  KtSet *record = ktobj_getobj(set, kPeerRecord, 0);
  int len = record != nullptr ? ktobj_get_buf_len(record, "dhpubkey") : 0;
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    ktobj_get_buf(record, "dhpubkey", reinterpret_cast<unsigned char *>(out.data()), len);
  }
  ktobj_free(set);
  return out;
}

// ssl: the first connection exchanges proofs and each side stores the
// other's DH value. After both programs restart (no TLS session is left in
// the server's memory), the next connection is a full handshake that
// "same keys" accepts by the stored values: each side used its static key.
TEST(OxaServerTls, SslTakesSameKeysAfterBothRestart) {
  Side server_side = Side::Server("ssl");
  Side sender = Side::Sender("ssl");
  server_side.WithSslKey();
  sender.WithSslKey();

  TlsServer first;
  ASSERT_TRUE(first.Start(server_side));
  SendThrough(&first, sender, 1);
  EXPECT_TRUE(first.proc().WaitForOutput("auth_SSLdh_srv_handler: exchange keys"))
      << first.proc().Err();
  first.Stop();
  std::string server_knows = StoredPeerValue(server_side.dir);
  std::string sender_knows = StoredPeerValue(sender.dir);
  EXPECT_GT(server_knows.size(), 64u);
  EXPECT_GT(sender_knows.size(), 64u);
  EXPECT_NE(server_knows, sender_knows);

  TlsServer second;
  ASSERT_TRUE(second.Start(server_side));
  zaric_test::RunResult r = RunSender(sender, second.relay_port());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("auth_SSLdh_clnt_handler: same keys"), std::string::npos) << r.err;
  EXPECT_TRUE(second.proc().WaitForOutput("End session # 1")) << second.proc().Err();
  EXPECT_NE(second.proc().Err().find("auth_SSLdh_srv_handler: same keys"), std::string::npos)
      << second.proc().Err();
  second.Stop();
  std::vector<RelayedConn> conns = second.Conns();
  ASSERT_EQ(conns.size(), 1u);
  TlsView view = ReadTls(conns[0].to_client, 2);
  EXPECT_EQ(view.clear_messages, (std::vector<int>{2, 12, 14}));  // a full ADH handshake
  EXPECT_EQ(StoredPeerValue(server_side.dir), server_knows);
  EXPECT_EQ(StoredPeerValue(sender.dir), sender_knows);
}

// sslca: the first connection is a full handshake; after both programs
// restart, the second resumes the session both sides stored in their
// session databases: the relay sees the same session id and no
// Certificate message.
TEST(OxaServerTls, SslcaResumesFromTheDatabaseAfterBothRestart) {
  Side server_side = Side::Server("sslca");
  Side sender = Side::Sender("sslca");
  ServerIdentity(&server_side, tls_fixtures::kServer);
  SenderIdentity(&sender, tls_fixtures::kClient);
  server_side.WithCrl("crl_new.der");
  sender.WithCrl("crl_new.der");

  TlsServer first;
  ASSERT_TRUE(first.Start(server_side));
  RelayedConn full = SendThrough(&first, sender, 1);
  first.Stop();
  TlsView full_view = ReadTls(full.to_client, 2);
  EXPECT_EQ(full_view.clear_messages, (std::vector<int>{2, 11, 13, 14}));
  ASSERT_FALSE(full_view.session_id.empty());

  TlsServer second;
  ASSERT_TRUE(second.Start(server_side));
  RelayedConn resumed = SendThrough(&second, sender, 1);
  second.Stop();
  TlsView view = ReadTls(resumed.to_client, 2);
  EXPECT_EQ(view.clear_messages, (std::vector<int>{2}));
  EXPECT_EQ(view.session_id, full_view.session_id);
  EXPECT_EQ(view.suite, kAes256Sha);
}

// The fixture CRL that |bytes| are, or "other".
std::string WhichCrl(const std::string &bytes) {
  for (const char *name : {"crl_old.der", "crl_new.der", "crl_forged.der"}) {
    if (bytes == tls_fixtures::Read(name)) {
      return name;
    }
  }
  return "other";
}

// sslca CRLs: each side offers the other a newer CRL of the CA. The side
// that held the older one ends with the newer. A forged CRL (the CA's name,
// another key) counts for nothing: the side whose file holds one takes the
// peer's genuine CRL in its place, and the forgery reaches no one.
TEST(OxaServerTls, SslcaCrlExchangeKeepsTheNewerGenuineCrl) {
  struct Row {
    const char *name;
    const char *server_crl;
    const char *sender_crl;
    const char *server_after;
    const char *sender_after;
  } const rows[] = {
      {"server older", "crl_old.der", "crl_new.der", "crl_new.der", "crl_new.der"},
      {"sender older", "crl_new.der", "crl_old.der", "crl_new.der", "crl_new.der"},
      {"equal", "crl_old.der", "crl_old.der", "crl_old.der", "crl_old.der"},
      {"sender holds a forgery", "crl_old.der", "crl_forged.der", "crl_old.der", "crl_old.der"},
      {"server holds a forgery", "crl_forged.der", "crl_old.der", "crl_old.der", "crl_old.der"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Side server_side = Side::Server("sslca");
    Side sender = Side::Sender("sslca");
    ServerIdentity(&server_side, tls_fixtures::kServer);
    SenderIdentity(&sender, tls_fixtures::kClient);
    server_side.WithCrl(row.server_crl);
    sender.WithCrl(row.sender_crl);
    TlsServer server;
    ASSERT_TRUE(server.Start(server_side));
    zaric_test::RunResult r = RunSender(sender, server.relay_port());
    server.Stop();
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(WhichCrl(server_side.Crl()), row.server_after);
    EXPECT_EQ(WhichCrl(sender.Crl()), row.sender_after);
  }
}

// sslca revocation: a client whose certificate the server's CRL lists is
// refused with 323, and no session starts.
TEST(OxaServerTls, SslcaRefusesARevokedClient) {
  Side server_side = Side::Server("sslca");
  Side sender = Side::Sender("sslca");
  ServerIdentity(&server_side, tls_fixtures::kServer);
  SenderIdentity(&sender, tls_fixtures::kRevoked);
  server_side.WithCrl("crl_new.der");
  sender.WithCrl("crl_new.der");
  TlsServer server;
  ASSERT_TRUE(server.Start(server_side));
  zaric_test::RunResult r = RunSender(sender, server.relay_port());
  EXPECT_EQ(r.exit_status, 1) << r.out;
  EXPECT_NE(r.out.find(" ended with VIX_FAILURE\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ESTABLISHED"), std::string::npos) << r.out;
  EXPECT_TRUE(server.proc().WaitForOutput("failed (323) VIX Error for oxa: Certificate revoked"))
      << server.proc().Err();
  server.Stop();
  EXPECT_EQ(server.proc().Out(), "");
}

}  // namespace
