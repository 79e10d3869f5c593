// The peer certificate's digest on a real TLS connection: a loopback pair
// under the sslca handlers with the TLS PKI of make_fixtures.sh --tls; each
// end's digest is OpenSSL's SHA-1 of the other end's certificate file.
#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "securechannel/tls/qvxssl.h"
#include "securechannel/vix_words.h"
#include "tests/securechannel/sslca_pair.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/subprocess.h"

namespace {

using namespace sslca_test;

// Hashes the fixture file's bytes, so the expected digest comes from the certificate on disk, not
// from the connection.
std::vector<unsigned char> Sha1OfFile(const std::string &name) {
  std::string der = tls_fixtures::Read(name);
  std::vector<unsigned char> md(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char *>(der.data()), der.size(), md.data());
  return md;
}

// 99 bytes is room for three groups, which a 20-byte digest needs because its partial group
// counts. "" on refusal lets the test check that the digest renders.
std::string Words(const std::vector<unsigned char> &hash) {
  char text[99];
  if (hashToEng(hash.data(), static_cast<int>(hash.size()), text, sizeof text) != 0) {
    return "";
  }
  return text;
}

class PeerCertOnTlsTest : public SslcaTest {};

// Each end gets its own temporary directory holding the same CRL. Both sides must reach one pop
// before any digest is read, and each end's digest is compared with the other end's certificate
// file, so hashing the local certificate would fail.
TEST_F(PeerCertOnTlsTest, EachEndsDigestIsThatOfThePeersOwnCertificate) {
  std::string sdir = zaric_test::TempDir();
  std::string cdir = zaric_test::TempDir();
  GiveCrl(sdir, "crl_new.der");
  GiveCrl(cdir, "crl_new.der");
  vix_sslca_data *server = Keep(DataOf(tls_fixtures::kServer, 1, sdir));
  vix_sslca_data *client = Keep(DataOf(tls_fixtures::kClient, 1, cdir));
  Pair pair = MakePair(server, tls_fixtures::kClient.vix_name, client,
                       tls_fixtures::kServer.vix_name);
  Run(pair);
  ASSERT_EQ(pair.server->pops, 1) << pair.server->text();
  ASSERT_EQ(pair.client->pops, 1) << pair.client->text();

  struct Case {
    const char *name;
    Side *side;
    const char *peer_file;
  };
  const Case cases[] = {
      {"client sees the server", pair.client, "server.der"},
      {"server sees the client", pair.server, "client.der"},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> want = Sha1OfFile(c.peer_file);
    std::vector<unsigned char> hash(20);
    ASSERT_EQ(qvxSSL_ktasync_peercert_hash(c.side->conn, hash.data()), 20) << c.name;
    EXPECT_EQ(hash, want) << c.name;
    EXPECT_NE(Words(hash), "") << c.name;
  }
}

}  // namespace
