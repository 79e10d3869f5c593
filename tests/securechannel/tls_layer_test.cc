// The TLS layer between two of its own peers over memory BIOs: the peer's DH
// value, the fixed DH pair, resumption from the DER form, method 125 and its
// codec, the session ex_data copies, and the random draws of a handshake.
#include "securechannel/tls/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ktrand.h"
#include "pki/certs/certs.h"
#include "pki/keys/dh_params.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/pk_obj.h"

namespace {

struct CtxFree {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SessFree {
  void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
struct DhFree {
  void operator()(qvxDH *d) const { qvxDH_free(d); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Sess = std::unique_ptr<SSL_SESSION, SessFree>;
using Dh = std::unique_ptr<qvxDH, DhFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A key pair of the named built-in group: a 160-bit private value.
Dh MakePair(const char *group) {
  Dh dh(qvxDH_new());
  EXPECT_EQ(ktDhParams_ToBN(group, &dh->p, &dh->g), 0);
  dh->priv_key = BN_new();
  dh->pub_key = BN_new();
  BN_CTX *bn = BN_CTX_new();
  EXPECT_EQ(BN_rand(dh->priv_key, 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
  EXPECT_EQ(BN_mod_exp(dh->pub_key, dh->g, dh->priv_key, dh->p, bn), 1);
  BN_CTX_free(bn);
  dh->length = 160;
  return dh;
}

Bn BnOf(unsigned long v) {
  Bn b(BN_new());
  BN_set_word(b.get(), v);
  return b;
}

// A context of the layer with one cipher suite; with a self-signed RSA
// certificate when the suite needs one.
Ctx MakeCtx(const char *ciphers, bool with_cert = false) {
  Ctx ctx(tls_ctx_new());
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) {
    return ctx;
  }
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), ciphers), 1);
  if (with_cert) {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("layer"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  return ctx;
}

// One connection between a client and a server context over two memory
// BIOs per side; Pump moves the bytes across and keeps the application-data
// records each side sent.
class Link {
 public:
  Link(SSL_CTX *client_ctx, SSL_CTX *server_ctx)
      : client_(SSL_new(client_ctx)), server_(SSL_new(server_ctx)) {
    Attach(client_, &c_in_, &c_out_);
    Attach(server_, &s_in_, &s_out_);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~Link() {
    SSL_free(client_);
    SSL_free(server_);
  }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  SSL *client() const { return client_; }
  SSL *server() const { return server_; }

  // Handshake drives both sides to the end, each step under its own static
  // pair (NULL: none): true when both completed.
  bool Handshake(const qvxDH *client_pair = nullptr, const qvxDH *server_pair = nullptr) {
    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
      if (!client_done) {
        tls_set_static_dh(client_pair);
        int r = SSL_do_handshake(client_);
        tls_set_static_dh(nullptr);
        if (r == 1) {
          client_done = true;
        } else if (SSL_get_error(client_, r) != SSL_ERROR_WANT_READ) {
          return false;
        }
      }
      Pump();
      if (!server_done) {
        tls_set_static_dh(server_pair);
        int r = SSL_do_handshake(server_);
        tls_set_static_dh(nullptr);
        if (r == 1) {
          server_done = true;
        } else if (SSL_get_error(server_, r) != SSL_ERROR_WANT_READ) {
          return false;
        }
      }
      Pump();
    }
    return client_done && server_done;
  }

  // Pump moves every pending byte across, keeping the records in transit.
  void Pump() {
    Move(c_out_, s_in_, &client_records_);
    Move(s_out_, c_in_, &server_records_);
  }

  // ToServer hands the server bytes as if the client had sent them.
  void ToServer(const std::vector<unsigned char> &bytes) {
    BIO_write(s_in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  // Both sides send their close alert, so the sessions stay resumable.
  void Close() {
    SSL_shutdown(client_);
    SSL_shutdown(server_);
    Pump();
  }

  // Records (type, version and body) that the client sent.
  std::vector<std::vector<unsigned char>> client_records_;
  std::vector<std::vector<unsigned char>> server_records_;

 private:
  static void Attach(SSL *ssl, BIO **in, BIO **out) {
    *in = BIO_new(BIO_s_mem());
    *out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(*in, -1);
    SSL_set_bio(ssl, *in, *out);
  }

  // Move splits what |from| holds into records (whole ones arrive at once
  // from a memory BIO) and writes them into |to|.
  static void Move(BIO *from, BIO *to, std::vector<std::vector<unsigned char>> *records) {
    char *data = nullptr;
    long len = BIO_get_mem_data(from, &data);
    if (len <= 0) {
      return;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    for (long pos = 0; pos + 5 <= len;) {
      long rec_len = 5 + ((bytes[pos + 3] << 8) | bytes[pos + 4]);
      records->emplace_back(bytes + pos, bytes + pos + std::min(rec_len, len - pos));
      pos += rec_len;
    }
    BIO_write(to, data, static_cast<int>(len));
    (void)BIO_reset(from);
  }

  SSL *client_;
  SSL *server_;
  BIO *c_in_ = nullptr;
  BIO *c_out_ = nullptr;
  BIO *s_in_ = nullptr;
  BIO *s_out_ = nullptr;
};

bool SameBn(const BIGNUM *a, const BIGNUM *b) {
  return a != nullptr && b != nullptr && BN_cmp(a, b) == 0;
}

Sess DerRoundTrip(SSL_SESSION *session) {
  unsigned char *der = nullptr;
  int len = i2d_SSL_SESSION(session, &der);
  EXPECT_GT(len, 0);
  const unsigned char *p = der;
  Sess back(d2i_SSL_SESSION(nullptr, &p, len));
  OPENSSL_free(der);
  return back;
}

// --- The peer's DH value and the fixed pair ---------------------------------

void PutU16(std::vector<unsigned char> *v, size_t n) {
  v->push_back(static_cast<unsigned char>(n >> 8));
  v->push_back(static_cast<unsigned char>(n));
}

// PutMessage appends a handshake message: its type, 24-bit length and body.
void PutMessage(std::vector<unsigned char> *v, unsigned char type,
                const std::vector<unsigned char> &body) {
  v->push_back(type);
  v->push_back(0);
  PutU16(v, body.size());
  v->insert(v->end(), body.begin(), body.end());
}

TEST(TlsLayerTest, AnonymousDhBothSidesReadThePeersValue) {
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  EXPECT_EQ(SSL_version(link.client()), TLS1_VERSION);
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(link.client())), "ADH-AES256-SHA");

  const qvxDH *at_client = SSL_get_peer_dh(link.client());
  const qvxDH *at_server = SSL_get_peer_dh(link.server());
  ASSERT_NE(at_client, nullptr);
  ASSERT_NE(at_server, nullptr);
  // Both sides name the server's group (the context's default, "skip1024").
  EXPECT_EQ(DH_params_equal(at_client, tls_skip1024()), 1);
  EXPECT_EQ(DH_params_equal(at_server, tls_skip1024()), 1);
  ASSERT_NE(at_client->pub_key, nullptr);
  ASSERT_NE(at_server->pub_key, nullptr);
  EXPECT_NE(BN_cmp(at_client->pub_key, at_server->pub_key), 0);
  EXPECT_EQ(at_client->priv_key, nullptr);
  EXPECT_EQ(at_server->priv_key, nullptr);
}

TEST(TlsLayerTest, StaticPairsAreUsedWhenTheGroupMatches) {
  Dh client_pair = MakePair("skip1024");
  Dh server_pair = MakePair("isakmp1024");
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  ASSERT_EQ(tls_ctx_set_dh_group(server_ctx.get(), server_pair.get()), 1);

  // The server speaks "isakmp1024": its own pair is used, the client's pair
  // (another group) is not.
  {
    Link link(client_ctx.get(), server_ctx.get());
    ASSERT_TRUE(link.Handshake(client_pair.get(), server_pair.get()));
    const qvxDH *at_client = SSL_get_peer_dh(link.client());
    const qvxDH *at_server = SSL_get_peer_dh(link.server());
    ASSERT_NE(at_client, nullptr);
    ASSERT_NE(at_server, nullptr);
    EXPECT_EQ(DH_params_equal(at_client, server_pair.get()), 1);
    EXPECT_TRUE(SameBn(at_client->pub_key, server_pair->pub_key));
    EXPECT_EQ(DH_params_equal(at_server, server_pair.get()), 1);
    EXPECT_FALSE(SameBn(at_server->pub_key, client_pair->pub_key)) << "another group's pair";
  }
  // The server back on "skip1024", without a pair of its own: the client's
  // pair is used, the server's key is fresh.
  ASSERT_EQ(tls_ctx_set_dh_group(server_ctx.get(), tls_skip1024()), 1);
  {
    Link link(client_ctx.get(), server_ctx.get());
    ASSERT_TRUE(link.Handshake(client_pair.get(), server_pair.get()));
    const qvxDH *at_server = SSL_get_peer_dh(link.server());
    ASSERT_NE(at_server, nullptr);
    EXPECT_TRUE(SameBn(at_server->pub_key, client_pair->pub_key));
    const qvxDH *at_client = SSL_get_peer_dh(link.client());
    ASSERT_NE(at_client, nullptr);
    EXPECT_FALSE(SameBn(at_client->pub_key, server_pair->pub_key));
  }
}

TEST(TlsLayerTest, RsaKeyExchangeKeepsNoPeerValue) {
  Ctx client_ctx = MakeCtx("AES256-SHA");
  Ctx server_ctx = MakeCtx("AES256-SHA", /*with_cert=*/true);
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(link.client())), "AES256-SHA");
  EXPECT_EQ(SSL_get_peer_dh(link.client()), nullptr);
  EXPECT_EQ(SSL_get_peer_dh(link.server()), nullptr);
}

TEST(TlsLayerTest, SessionFromDerResumesWithItsCipherAndNoPeerValue) {
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA:ADH-AES128-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES128-SHA");
  Sess stored;
  {
    Link link(client_ctx.get(), server_ctx.get());
    ASSERT_TRUE(link.Handshake());
    ASSERT_NE(SSL_get_peer_dh(link.client()), nullptr);
    link.Close();
    stored.reset(SSL_get1_session(link.client()));
  }
  Sess back = DerRoundTrip(stored.get());
  ASSERT_NE(back, nullptr);

  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_EQ(SSL_set_session(link.client(), back.get()), 1);
  ASSERT_TRUE(link.Handshake());
  EXPECT_EQ(SSL_session_reused(link.client()), 1);
  EXPECT_EQ(SSL_session_reused(link.server()), 1);
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(link.client())), "ADH-AES128-SHA");
  EXPECT_EQ(SSL_get_peer_dh(link.client()), nullptr);
}

// A server's flight with a malformed ServerKeyExchange: the client keeps no
// value of it and reads nothing beyond the message (the sanitizer build
// watches the reads).
TEST(TlsLayerTest, MalformedServerKeyExchangeLeavesNoPeerValue) {
  std::vector<unsigned char> two_bytes = {0x00, 0x05};
  std::vector<unsigned char> p_overruns;  // p says 0x80 bytes, 3 follow
  PutU16(&p_overruns, 0x80);
  p_overruns.insert(p_overruns.end(), {1, 2, 3});
  std::vector<unsigned char> no_ys;  // p and g, then nothing
  PutU16(&no_ys, 1);
  no_ys.push_back(23);
  PutU16(&no_ys, 1);
  no_ys.push_back(5);
  std::vector<unsigned char> well_formed = no_ys;  // a toy group the engine refuses later
  PutU16(&well_formed, 1);
  well_formed.push_back(7);
  std::vector<unsigned char> ys_overruns = no_ys;  // Ys says 0xffff bytes
  PutU16(&ys_overruns, 0xffff);
  ys_overruns.push_back(7);
  struct Row {
    const char *name;
    std::vector<unsigned char> ske;
    bool kept;
  } rows[] = {
      // The control row shows that the flight reaches the callback.
      {"well formed", well_formed, true},
      {"empty", {}, false},
      {"half a length", {0x01}, false},
      {"p shorter than its length", p_overruns, false},
      {"only a length", two_bytes, false},
      {"no Ys", no_ys, false},
      {"Ys shorter than its length", ys_overruns, false},
  };
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> hello = {3, 1};
    hello.insert(hello.end(), 32, 0x42);         // server random
    hello.push_back(0);                          // no session id
    hello.insert(hello.end(), {0x00, 0x3a, 0});  // ADH-AES256-SHA, no compression
    std::vector<unsigned char> flight;
    PutMessage(&flight, SSL3_MT_SERVER_HELLO, hello);
    PutMessage(&flight, SSL3_MT_SERVER_KEY_EXCHANGE, row.ske);
    PutMessage(&flight, SSL3_MT_SERVER_DONE, {});
    std::vector<unsigned char> record = {SSL3_RT_HANDSHAKE, 3, 1};
    PutU16(&record, flight.size());
    record.insert(record.end(), flight.begin(), flight.end());

    SSL *client = SSL_new(client_ctx.get());
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(client, in, out);
    SSL_set_connect_state(client);
    EXPECT_EQ(SSL_get_error(client, SSL_do_handshake(client)), SSL_ERROR_WANT_READ);
    BIO_write(in, record.data(), static_cast<int>(record.size()));
    EXPECT_NE(SSL_do_handshake(client), 1);
    const qvxDH *kept = SSL_get_peer_dh(client);
    EXPECT_EQ(kept != nullptr, row.kept);
    if (kept != nullptr) {
      EXPECT_EQ(BN_get_word(kept->p), 23u);
      EXPECT_EQ(BN_get_word(kept->pub_key), 7u);
    }
    SSL_free(client);
  }
}

// A client's ClientKeyExchange with a malformed Yc: the server keeps no value
// of it and reads nothing beyond the message.
TEST(TlsLayerTest, MalformedClientKeyExchangeLeavesNoPeerValue) {
  struct Row {
    const char *name;
    std::vector<unsigned char> cke;
    bool kept;
  } rows[] = {
      // The control row shows that the message reaches the callback.
      {"well formed", {0x00, 0x01, 7}, true},
      {"empty", {}, false},
      {"half a length", {0x00}, false},
      {"zero-length Yc", {0x00, 0x00}, false},
      {"Yc shorter than its length", {0x00, 0x80, 1, 2, 3}, false},
      {"bytes after Yc", {0x00, 0x01, 7, 0}, false},
  };
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The server gets a real ClientHello and sends its flight; the client's
    // answer is the crafted message.
    Link link(client_ctx.get(), server_ctx.get());
    ASSERT_EQ(SSL_get_error(link.client(), SSL_do_handshake(link.client())), SSL_ERROR_WANT_READ);
    link.Pump();
    ASSERT_EQ(SSL_get_error(link.server(), SSL_do_handshake(link.server())), SSL_ERROR_WANT_READ);
    link.Pump();
    std::vector<unsigned char> flight;
    PutMessage(&flight, SSL3_MT_CLIENT_KEY_EXCHANGE, row.cke);
    std::vector<unsigned char> record = {SSL3_RT_HANDSHAKE, 3, 1};
    PutU16(&record, flight.size());
    record.insert(record.end(), flight.begin(), flight.end());
    link.ToServer(record);
    EXPECT_NE(SSL_do_handshake(link.server()), 1);
    const qvxDH *kept = SSL_get_peer_dh(link.server());
    EXPECT_EQ(kept != nullptr, row.kept);
    if (kept != nullptr) {
      EXPECT_EQ(DH_params_equal(kept, tls_skip1024()), 1) << "the group the server sent";
      EXPECT_EQ(BN_get_word(kept->pub_key), 7u);
    }
  }
}

// A duplicated session carries copies: freeing both frees each value once
// (the sanitizer build catches a double free) and the anchor's count follows.
TEST(TlsLayerTest, SessionCopiesCarryTheirOwnExData) {
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  SSL_SESSION *session = SSL_get_session(link.client());
  ASSERT_GE(tls_session_chain_index(), 0);
  ASSERT_GE(tls_session_anchor_index(), 0);

  auto *anchor = new ktRootCA("anchor", nullptr, 0, 0, 0, nullptr, 0, nullptr, 0);
  ASSERT_NE(anchor->RootCA(), nullptr);
  ktPKobj_Ref(anchor);  // the session's reference
  ASSERT_EQ(SSL_SESSION_set_ex_data(session, tls_session_anchor_index(), anchor), 1);
  ASSERT_EQ(SSL_SESSION_set_ex_data(session, tls_session_chain_index(), new ktCerts(3)), 1);

  Sess copy(SSL_SESSION_dup(session));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(anchor->RootCA()->refcount, 3);
  EXPECT_EQ(SSL_SESSION_get_ex_data(copy.get(), tls_session_anchor_index()), anchor);
  EXPECT_NE(SSL_SESSION_get_ex_data(copy.get(), tls_session_chain_index()),
            SSL_SESSION_get_ex_data(session, tls_session_chain_index()));
  const qvxDH *original_dh = SSL_get_peer_dh(link.client());
  ASSERT_NE(original_dh, nullptr);
  copy.reset();
  EXPECT_EQ(anchor->RootCA()->refcount, 2);
  EXPECT_TRUE(SameBn(SSL_get_peer_dh(link.client())->pub_key, original_dh->pub_key));
  ktFreePKobj(anchor);
}

TEST(TlsLayerTest, HandshakeDrawsFromTheSystemGenerator) {
  ktrand_set_openssl_method();
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  Link link(client_ctx.get(), server_ctx.get());
  uint64_t before = zaric::ktrand_method_draws();
  ASSERT_TRUE(link.Handshake());
  EXPECT_GT(zaric::ktrand_method_draws(), before + 2) << "randoms and both private keys";
}

// --- Method 125 -------------------------------------------------------------

TEST(TlsLayerTest, Method125IsNegotiatedAndKeptInTheDerForm) {
  ASSERT_TRUE(tls_compression_available());
  Ctx client_ctx = MakeCtx("NULL-SHA");
  Ctx server_ctx = MakeCtx("NULL-SHA", /*with_cert=*/true);
  tls_ctx_offer_compression(client_ctx.get());
  tls_ctx_offer_compression(server_ctx.get());
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  SSL_SESSION *session = SSL_get_session(link.client());
  EXPECT_EQ(SSL_SESSION_get_compress_id(session), static_cast<unsigned int>(TLS_COMP125_ID));
  Sess back = DerRoundTrip(session);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SSL_SESSION_get_compress_id(back.get()), static_cast<unsigned int>(TLS_COMP125_ID));
  // The session read back resumes with the method.
  {
    Link first(client_ctx.get(), server_ctx.get());
    ASSERT_TRUE(first.Handshake());
    first.Close();
    Sess stored(SSL_get1_session(first.client()));
    Sess again = DerRoundTrip(stored.get());
    Link resumed(client_ctx.get(), server_ctx.get());
    ASSERT_EQ(SSL_set_session(resumed.client(), again.get()), 1);
    ASSERT_TRUE(resumed.Handshake());
    EXPECT_EQ(SSL_session_reused(resumed.client()), 1);
    EXPECT_NE(SSL_get_current_compression(resumed.client()), nullptr);
    EXPECT_NE(SSL_get_current_expansion(resumed.server()), nullptr);
  }

  // Over NULL-SHA the record body is the compressed form: its flag byte,
  // then the record as it is or its zlib stream.
  std::string text(90, 't');
  std::string compressible(4000, 'c');
  std::string random(1000, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char *>(random.data()), 1000), 1);
  struct Row {
    const char *name;
    const std::string *payload;
    unsigned char flag;
  } rows[] = {
      {"short text", &text, 0},
      {"compressible", &compressible, 1},
      {"incompressible", &random, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    link.client_records_.clear();
    ASSERT_EQ(SSL_write(link.client(), row.payload->data(), static_cast<int>(row.payload->size())),
              static_cast<int>(row.payload->size()));
    link.Pump();
    ASSERT_EQ(link.client_records_.size(), 1u);
    const std::vector<unsigned char> &record = link.client_records_[0];
    ASSERT_GT(record.size(), 6u);
    EXPECT_EQ(record[0], SSL3_RT_APPLICATION_DATA);
    EXPECT_EQ(record[1], 3);
    EXPECT_EQ(record[2], 1);
    EXPECT_EQ(record[5], row.flag);
    if (row.flag == 0) {
      EXPECT_EQ(memcmp(record.data() + 6, row.payload->data(), row.payload->size()), 0)
          << "the record crosses in the clear";
    } else {
      EXPECT_LT(record.size(), row.payload->size());
    }
    std::string got(row.payload->size() + 10, '\0');
    EXPECT_EQ(SSL_read(link.server(), got.data(), static_cast<int>(got.size())),
              static_cast<int>(row.payload->size()));
    got.resize(row.payload->size());
    EXPECT_EQ(got, *row.payload);
  }
}

// The client's write MAC key of a NULL-SHA connection: the first 20 bytes of
// the TLS 1.0 key block.
std::vector<unsigned char> ClientMacKey(SSL *client) {
  unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
  size_t master_len = SSL_SESSION_get_master_key(SSL_get_session(client), master, sizeof master);
  static constexpr char kLabel[] = "key expansion";
  std::vector<unsigned char> seed(kLabel, kLabel + sizeof kLabel - 1);
  unsigned char random[SSL3_RANDOM_SIZE];
  SSL_get_server_random(client, random, sizeof random);
  seed.insert(seed.end(), random, random + sizeof random);
  SSL_get_client_random(client, random, sizeof random);
  seed.insert(seed.end(), random, random + sizeof random);
  std::vector<unsigned char> key(20);
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "MD5-SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(kctx, key.data(), key.size(), params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return key;
}

// ClientRecord makes the application-data record with sequence number |seq|
// whose compressed form is |fragment|, as the client of a NULL-SHA
// connection would send it: the fragment, then its MAC.
std::vector<unsigned char> ClientRecord(const std::vector<unsigned char> &mac_key, uint64_t seq,
                                        const std::vector<unsigned char> &fragment) {
  std::vector<unsigned char> header = {SSL3_RT_APPLICATION_DATA, 3, 1};
  PutU16(&header, fragment.size());
  std::vector<unsigned char> covered;
  for (int shift = 56; shift >= 0; shift -= 8) {
    covered.push_back(static_cast<unsigned char>(seq >> shift));
  }
  covered.insert(covered.end(), header.begin(), header.end());
  covered.insert(covered.end(), fragment.begin(), fragment.end());
  unsigned char mac[20];
  size_t mac_len = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, mac_key.data(), mac_key.size(),
                      covered.data(), covered.size(), mac, sizeof mac, &mac_len),
            nullptr);
  std::vector<unsigned char> record = header;
  record[3] = static_cast<unsigned char>((fragment.size() + mac_len) >> 8);
  record[4] = static_cast<unsigned char>(fragment.size() + mac_len);
  record.insert(record.end(), fragment.begin(), fragment.end());
  record.insert(record.end(), mac, mac + mac_len);
  return record;
}

// A flag-1 record whose stream does not expand, under a valid MAC: the
// server's read fails and it answers with a fatal decompression_failure
// alert. The record before it, made the same way with a sound stream, shows
// that the MAC is right.
TEST(TlsLayerTest, CorruptFlag1RecordIsRefusedByThePeer) {
  ASSERT_TRUE(tls_compression_available());
  Ctx client_ctx = MakeCtx("NULL-SHA");
  Ctx server_ctx = MakeCtx("NULL-SHA", /*with_cert=*/true);
  tls_ctx_offer_compression(client_ctx.get());
  tls_ctx_offer_compression(server_ctx.get());
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  ASSERT_EQ(SSL_SESSION_get_compress_id(SSL_get_session(link.client())),
            static_cast<unsigned int>(TLS_COMP125_ID));
  const std::vector<unsigned char> mac_key = ClientMacKey(link.client());

  // The client's Finished was record 0 under the new keys.
  std::string plain(4000, 'c');
  std::vector<unsigned char> sound(plain.size() + 1);
  int n = tls_comp125_compress(sound.data(), sound.size(),
                               reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
  ASSERT_GT(n, 1);
  ASSERT_EQ(sound[0], 1);
  sound.resize(static_cast<size_t>(n));
  link.ToServer(ClientRecord(mac_key, 1, sound));
  std::string got(plain.size() + 10, '\0');
  ASSERT_EQ(SSL_read(link.server(), got.data(), static_cast<int>(got.size())),
            static_cast<int>(plain.size()));
  got.resize(plain.size());
  EXPECT_EQ(got, plain);

  std::vector<unsigned char> corrupt = sound;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  ERR_clear_error();
  link.ToServer(ClientRecord(mac_key, 2, corrupt));
  int r = SSL_read(link.server(), got.data(), static_cast<int>(got.size()));
  EXPECT_LE(r, 0);
  EXPECT_EQ(SSL_get_error(link.server(), r), SSL_ERROR_SSL);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_BAD_DECOMPRESSION);
  ERR_clear_error();
  link.server_records_.clear();
  link.Pump();
  ASSERT_EQ(link.server_records_.size(), 1u);
  const std::vector<unsigned char> &alert = link.server_records_[0];
  ASSERT_GE(alert.size(), 8u);
  EXPECT_EQ(alert[0], SSL3_RT_ALERT);
  EXPECT_EQ(alert[5], 0) << "the alert travels as it is";
  EXPECT_EQ(alert[6], SSL3_AL_FATAL);
  EXPECT_EQ(alert[7], SSL3_AD_DECOMPRESSION_FAILURE);
}

TEST(TlsLayerTest, WithoutTheOfferRecordsAreNotCompressed) {
  Ctx client_ctx = MakeCtx("ADH-AES256-SHA");
  Ctx server_ctx = MakeCtx("ADH-AES256-SHA");
  tls_ctx_offer_compression(client_ctx.get());
  Link link(client_ctx.get(), server_ctx.get());
  ASSERT_TRUE(link.Handshake());
  EXPECT_EQ(SSL_SESSION_get_compress_id(SSL_get_session(link.client())), 0u);
}

TEST(TlsLayerTest, Comp125Codec) {
  std::vector<unsigned char> text128(128, 'a');
  std::vector<unsigned char> text129(129, 'a');
  std::vector<unsigned char> random(600);
  ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
  struct Row {
    const char *name;
    const std::vector<unsigned char> *in;
    unsigned char flag;
  } rows[] = {
      {"128 bytes travel as they are", &text128, 0},
      {"129 compressible bytes", &text129, 1},
      {"a stream that would not be shorter", &random, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> out(row.in->size() + 1);
    int n = tls_comp125_compress(out.data(), out.size(), row.in->data(), row.in->size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(out[0], row.flag);
    if (row.flag == 0) {
      EXPECT_EQ(static_cast<size_t>(n), row.in->size() + 1);
    } else {
      EXPECT_LT(static_cast<size_t>(n), row.in->size());
    }
    std::vector<unsigned char> back(row.in->size());
    ASSERT_EQ(tls_comp125_expand(back.data(), back.size(), out.data(), static_cast<size_t>(n)),
              static_cast<int>(row.in->size()));
    EXPECT_EQ(back, *row.in);
    // One byte less room than the record needs.
    EXPECT_EQ(tls_comp125_expand(back.data(), back.size() - 1, out.data(), static_cast<size_t>(n)),
              -1);
  }
  // Room for the compressed form only when the stream is shorter.
  unsigned char small[10];
  EXPECT_EQ(tls_comp125_compress(small, sizeof small, random.data(), random.size()), -1);

  std::vector<unsigned char> packed(text129.size() + 1);
  int n = tls_comp125_compress(packed.data(), packed.size(), text129.data(), text129.size());
  ASSERT_GT(n, 2);
  std::vector<unsigned char> corrupt(packed.begin(), packed.begin() + n);
  corrupt[n / 2] ^= 0x5a;
  std::vector<unsigned char> truncated(packed.begin(), packed.begin() + n - 1);
  std::vector<unsigned char> trailing(packed.begin(), packed.begin() + n);
  trailing.push_back(0);
  std::vector<unsigned char> flag2 = {2, 'a', 'b'};
  struct Bad {
    const char *name;
    std::vector<unsigned char> in;
  } bad[] = {
      {"empty record", {}},
      {"flag 2", flag2},
      {"corrupt stream", corrupt},
      {"truncated stream", truncated},
      {"bytes after the stream", trailing},
  };
  for (const Bad &row : bad) {
    SCOPED_TRACE(row.name);
    unsigned char out[1000];
    unsigned char dummy = 0;
    EXPECT_EQ(
        tls_comp125_expand(out, sizeof out, row.in.empty() ? &dummy : row.in.data(), row.in.size()),
        -1);
  }
}

// --- DH helpers -------------------------------------------------------------

TEST(TlsLayerTest, DhHelpers) {
  Dh pair = MakePair("skip1024");
  Dh full(DH_dup_full(pair.get()));
  ASSERT_NE(full, nullptr);
  EXPECT_NE(full->priv_key, pair->priv_key);
  EXPECT_TRUE(SameBn(full->priv_key, pair->priv_key));
  EXPECT_TRUE(SameBn(full->pub_key, pair->pub_key));
  EXPECT_EQ(full->length, 160);
  EXPECT_EQ(DH_dup_full(nullptr), nullptr);

  Bn peer = BnOf(12345);
  Dh with(DH_with_peer_public(pair.get(), peer.get()));
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(DH_params_equal(with.get(), pair.get()), 1);
  EXPECT_TRUE(SameBn(with->pub_key, peer.get()));
  EXPECT_EQ(with->priv_key, nullptr);
  EXPECT_EQ(DH_with_peer_public(pair.get(), nullptr), nullptr);
  EXPECT_EQ(DH_with_peer_public(nullptr, peer.get()), nullptr);

  Dh other = MakePair("isakmp1024");
  Dh no_g(DH_dup_full(pair.get()));
  BN_free(no_g->g);
  no_g->g = nullptr;
  Dh other_g(DH_dup_full(pair.get()));
  BN_set_word(other_g->g, 5);
  struct Row {
    const char *name;
    const qvxDH *a;
    const qvxDH *b;
    int equal;
  } rows[] = {
      {"same group, other keys", pair.get(), with.get(), 1},
      {"another p", pair.get(), other.get(), 0},
      {"another g", pair.get(), other_g.get(), 0},
      {"no g", pair.get(), no_g.get(), 0},
      {"no record", pair.get(), nullptr, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DH_params_equal(row.a, row.b), row.equal);
    EXPECT_EQ(DH_params_equal(row.b, row.a), row.equal);
  }
  EXPECT_EQ(DH_has_params(no_g.get()), 0);
  EXPECT_EQ(DH_has_params(nullptr), 0);
  EXPECT_EQ(DH_has_params(pair.get()), 1);
}

// A key made from a record carries the record's values.
TEST(TlsLayerTest, DhPkeyCarriesTheRecord) {
  Dh pair = MakePair("isakmp1024");
  EVP_PKEY *key = tls_dh_pkey(pair.get());
  ASSERT_NE(key, nullptr);
  BIGNUM *pub = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "pub", &pub), 1);
  EXPECT_TRUE(SameBn(pub, pair->pub_key));
  BN_free(pub);
  EVP_PKEY_free(key);
  EXPECT_EQ(tls_dh_pkey(nullptr), nullptr);
}

// A group the context refuses (too small for its security level): the
// failure is the return value alone, nothing is left on the error queue.
TEST(TlsLayerTest, RefusedDhGroupLeavesNoQueuedError) {
  Ctx ctx = MakeCtx("ADH-AES256-SHA");
  SSL_CTX_set_security_level(ctx.get(), 1);
  Dh toy(qvxDH_new());
  toy->p = BnOf(23).release();
  toy->g = BnOf(5).release();
  ERR_clear_error();
  EXPECT_EQ(tls_ctx_set_dh_group(ctx.get(), toy.get()), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
