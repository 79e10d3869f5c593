// Session objects of the TLS wrapper: the stored form, its set form, the
// binding of a client's session to the peer it was made with, and the
// certificate check that fills a connection's session.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "pki/crl/val_params.h"
#include "platform/set/ktset.h"
#include "securechannel/tls/qvxssl.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/securechannel/qvxssl_test_pki.h"

namespace {

using qvxssl_test::Ca;
using qvxssl_test::Leaf;
using qvxssl_test::Ref;

// Session releases one reference through qvxSSLsession_Free when it goes out of scope, so each
// Session must hold a reference of its own: one added with qvxSSLsession_Ref, or the one FromBuf
// hands back (refs is 1 there).
struct SessionFree {
  void operator()(qvxSSLsession *s) const { qvxSSLsession_Free(s); }
};
using Session = std::unique_ptr<qvxSSLsession, SessionFree>;

// Held: a new session object with one reference.
Session Held() {
  // qvxSSLsession_New alone leaves the count at zero, as the reference-count test shows when a
  // bare Free takes it to -1; the Ref brings it to one, which the Session deleter later releases.
  qvxSSLsession *s = qvxSSLsession_New();
  qvxSSLsession_Ref(s);
  return Session(s);
}

// ClientSession: the client's session of a TLS 1.2 handshake in memory
// between two plain contexts, whose peer certificate is |cert|.
SSL_SESSION *ClientSession(X509 *cert, EVP_PKEY *key) {
  // Both are plain library contexts, not wrapper ones, so the session holds only what the library
  // puts in it. Security level 0 lifts the library's minimum strength checks for the test keys.
  // The TLS 1.2 cap means the client has its session as soon as the handshake returns.
  SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX *ctx : {sctx, cctx}) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  // Only the server gets a certificate and key and the client sends none, so the session's peer
  // certificate is |cert|.
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  SSL *server = SSL_new(sctx);
  SSL *client = SSL_new(cctx);
  BIO *a = nullptr;
  BIO *b = nullptr;
  // In a BIO pair, what one SSL writes the other reads, so one thread can drive both by
  // alternating SSL_do_handshake. Each SSL_set_bio takes over its end of the pair.
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool done = false;
  // Each round lets each side consume what the other wrote. After 20 rounds without both returning
  // 1, the handshake counts as failed and nullptr is returned.
  for (int i = 0; i < 20 && !done; ++i) {
    int rc_client = SSL_do_handshake(client);
    int rc_server = SSL_do_handshake(server);
    done = rc_client == 1 && rc_server == 1;
  }
  // SSL_get1_session takes a reference of its own, so the session outlives the SSLs and contexts
  // freed below; the caller must free it.
  SSL_SESSION *sess = done ? SSL_get1_session(client) : nullptr;
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return sess;
}

// The size comes from a first call with a null buffer. A size of zero or less gives an empty
// vector, which compares unequal to any real stored form.
std::vector<uint8_t> ToBuf(const qvxSSLsession *s) {
  int len = qvxSSLsession_ToBuf(s, nullptr);
  if (len <= 0) {
    return {};
  }
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  EXPECT_EQ(qvxSSLsession_ToBuf(s, buf.data()), len);
  return buf;
}

// Reads four bytes at |at>, least significant first, the order the stored form's header fields are
// checked in. For example, bytes 01 01 01 00 give 0x00010101.
uint32_t GetU32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Writes the same byte order, so GetU32(b, at) returns v afterwards; the refusal rows use it to
// forge header fields.
void PutU32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The PKI of the session tests: our CA with our own key and a peer, and a
// second CA with a key and a leaf of its own.
class QvxsslSessionTest : public ::testing::Test {
 protected:
  // Built once for the suite. sess_ is a real client session whose peer is peer_; every test
  // shares it, and Stored wraps it by reference.
  static void SetUpTestSuite() {
    ca_ = new Ca(qvxssl_test::MakeCa("Session CA"));
    other_ca_ = new Ca(qvxssl_test::MakeCa("Other CA"));
    own_ = new Leaf(qvxssl_test::MakeLeaf(*ca_, "own", 2));
    peer_ = new Leaf(qvxssl_test::MakeLeaf(*ca_, "peer", 3));
    other_ = new Leaf(qvxssl_test::MakeLeaf(*other_ca_, "other", 4));
    // Gives nullptr if the handshake fails, which is why each test first asserts on sess_.
    sess_ = ClientSession(peer_->cert.get(), peer_->key.get());
  }
  static void TearDownTestSuite() {
    SSL_SESSION_free(sess_);
    delete other_;
    delete peer_;
    delete own_;
    delete other_ca_;
    delete ca_;
  }

  // Stored: a session object over the handshake's session, made with our
  // own key, carrying |chain| (or none).
  static Session Stored(std::unique_ptr<ktCerts> chain) {
    // The object is assembled by hand the way a bound session looks. The up_ref gives the object
    // its own reference, so the suite's reference in sess_ is counted apart from it.
    Session s = Held();
    SSL_SESSION_up_ref(sess_);
    s->sess = sess_;
    s->cipher_id = SSL_CIPHER_get_id(SSL_SESSION_get0_cipher(sess_));
    // md comes from own_, the key our side presented; FromBuf refuses a chained form when the key
    // holder lacks that key.
    EXPECT_EQ(qvxSSLsession_SetMD(s.get(), own_->certified.get()), 0);
    // The object takes the chain over; release stops the unique_ptr from freeing it as well.
    s->chain = chain.release();
    return s;
  }

  static Ca *ca_;
  static Ca *other_ca_;
  static Leaf *own_;
  static Leaf *peer_;
  static Leaf *other_;
  static SSL_SESSION *sess_;
};

Ca *QvxsslSessionTest::ca_;
Ca *QvxsslSessionTest::other_ca_;
Leaf *QvxsslSessionTest::own_;
Leaf *QvxsslSessionTest::peer_;
Leaf *QvxsslSessionTest::other_;
SSL_SESSION *QvxsslSessionTest::sess_;

TEST_F(QvxsslSessionTest, StoredFormRoundTrips) {
  ASSERT_NE(sess_, nullptr);
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca_}, {own_});
  // S in the traces is this DER length. The stored form is a 36-byte header followed by the DER;
  // with a chain, a 4-byte K and K chain bytes follow.
  int der_len = i2d_SSL_SESSION(sess_, nullptr);
  uint32_t cipher_id = SSL_CIPHER_get_id(SSL_SESSION_get0_cipher(sess_));
  {
    SCOPED_TRACE("without a chain: 36 + S, no key holder needed, stays fresh");
    Session s = Stored(nullptr);
    std::vector<uint8_t> buf = ToBuf(s.get());
    // Header fields: version at 0, total length at 4, cipher id at 8, the 20-byte md at 12, and S
    // at 32. For example, a 100-byte DER makes a 136-byte buffer whose length field reads 136.
    ASSERT_EQ(buf.size(), 36u + static_cast<size_t>(der_len));
    EXPECT_EQ(GetU32(buf, 0), 0x00010101u);
    EXPECT_EQ(GetU32(buf, 4), buf.size());
    EXPECT_EQ(GetU32(buf, 8), cipher_id);
    EXPECT_EQ(memcmp(buf.data() + 12, s->md, 20), 0);
    EXPECT_EQ(GetU32(buf, 32), static_cast<uint32_t>(der_len));

    // Without a chain no key holder is needed, and the result stays fresh (1), so a later
    // BindClient takes any offered session.
    Session back(qvxSSLsession_FromBuf(buf.data(), buf.size(), nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->refs, 1);
    EXPECT_EQ(back->fresh, 1);
    EXPECT_EQ(back->chain, nullptr);
    EXPECT_EQ(back->cipher_id, cipher_id);
    // The DER form alone brings the cipher back.
    const SSL_CIPHER *cipher = SSL_SESSION_get0_cipher(back->sess);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(SSL_CIPHER_get_id(cipher), cipher_id);
    // Writing the decoded object out again gives the same bytes.
    EXPECT_EQ(ToBuf(back.get()), buf);
  }
  {
    SCOPED_TRACE("with the peer chain: 40 + S + K, anchored by the key holder");
    Session s = Stored(qvxssl_test::Chain({peer_->cert.get(), ca_->cert.get()}));
    std::vector<uint8_t> buf = ToBuf(s.get());
    int chain_len = ktCerts_ToBuf(s->chain, nullptr, 0);
    // For example, S 100 and K 900 make 1040 bytes. K sits right after the DER, at 36 + S.
    ASSERT_EQ(buf.size(), 40u + static_cast<size_t>(der_len) + static_cast<size_t>(chain_len));
    EXPECT_EQ(GetU32(buf, 36 + static_cast<size_t>(der_len)), static_cast<uint32_t>(chain_len));

    // The anchor's count is taken before decoding to show that the decoded session holds exactly
    // one reference on the key holder's root and gives it back when freed.
    const int anchor_refs = ca_->root->Imp()->refcount;
    Session back(qvxSSLsession_FromBuf(buf.data(), buf.size(), kh.get()));
    ASSERT_NE(back, nullptr);
    // A decoded chain clears fresh, so BindClient will compare any offered peer with the chain's
    // first certificate.
    EXPECT_EQ(back->fresh, 0);
    ASSERT_NE(back->chain, nullptr);
    EXPECT_EQ(back->chain->Count(), 2);
    EXPECT_EQ(back->anchor, ca_->root.get());
    EXPECT_EQ(ca_->root->Imp()->refcount, anchor_refs + 1);  // the session's
    EXPECT_EQ(ToBuf(back.get()), buf);
    // Freeing the only reference of back also releases the anchor, so the count returns to where
    // it was.
    back.reset();
    EXPECT_EQ(ca_->root->Imp()->refcount, anchor_refs);
  }
}

TEST_F(QvxsslSessionTest, StoredFormRefusals) {
  ASSERT_NE(sess_, nullptr);
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca_}, {own_});
  Ref<ktKeyHolder> others = qvxssl_test::KeyHolder({ca_}, {peer_});
  // Three forms to corrupt: one without a chain, one with a chain of our CA, and one with a chain
  // of the other CA, which kh does not hold as a root.
  const std::vector<uint8_t> plain = ToBuf(Stored(nullptr).get());
  const std::vector<uint8_t> chained =
      ToBuf(Stored(qvxssl_test::Chain({peer_->cert.get(), ca_->cert.get()})).get());
  const std::vector<uint8_t> foreign =
      ToBuf(Stored(qvxssl_test::Chain({other_->cert.get(), other_ca_->cert.get()})).get());
  // K starts at 36 + S in the chained form. All three forms wrap the same sess_ DER, so one offset
  // serves each.
  const size_t der_end = 36 + GetU32(plain, 32);

  struct Row {
    const char *name;
    std::function<std::vector<uint8_t>()> make;
    ktKeyHolder *key_holder;
    const char *message;
  };
  const Row rows[] = {
      {"exactly 36 bytes",
       [&] {
         // The header alone, with its length field set to match, so only the minimum-size rule can
         // refuse it.
         std::vector<uint8_t> b(plain.begin(), plain.begin() + 36);
         PutU32(&b, 4, 36);
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: buflen <= 36"},
      {"another version",
       [&] {
         std::vector<uint8_t> b = plain;
         // 0x00010102 is 65794, the number the message shows.
         PutU32(&b, 0, 0x00010102);
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: version 65794 not 1"},
      {"total differs from the length",
       [&] {
         std::vector<uint8_t> b = plain;
         // The total field is one more than the real size.
         PutU32(&b, 4, static_cast<uint32_t>(b.size() + 1));
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: length mismatching"},
      {"S beyond the buffer",
       [&] {
         std::vector<uint8_t> b = plain;
         // S = size - 35 puts the end of the DER, 36 + S, one byte past the buffer.
         PutU32(&b, 32, static_cast<uint32_t>(b.size() - 35));
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: session len > buflen"},
      {"session DER that does not decode",
       [&] {
         std::vector<uint8_t> b = plain;
         // The length fields are untouched, so the refusal comes from the DER itself, under the
         // same message as a wrong S.
         b[36] ^= 0x01;  // no longer a SEQUENCE
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: mismatching session len"},
      {"S shorter than the DER",
       [&] {
         std::vector<uint8_t> b = plain;
         // One byte short: the buffer still holds the whole DER, but S no longer matches what it
         // decodes to.
         PutU32(&b, 32, GetU32(b, 32) - 1);
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf: mismatching session len"},
      // Too short for K: read past the end unless refused.
      {"2 bytes past 36 + S",
       [&] {
         std::vector<uint8_t> b = plain;
         b.resize(b.size() + 2, 0);
         // The total is updated, so only the check on the chain length field can refuse this
         // buffer.
         PutU32(&b, 4, static_cast<uint32_t>(b.size()));
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf mismatching chain len"},
      {"a chain without key holder", [&] { return chained; }, nullptr,
       "qvxSSLsession_FromBuf: no keyholder for chain"},
      {"a key holder without the session's own key", [&] { return chained; }, others.get(),
       "qvxSSLsession_FromBuf: keyhold doesn't contain the session cert"},
      {"K one byte too long",
       [&] {
         std::vector<uint8_t> b = chained;
         // K claims one byte more than the chain bytes that are present.
         PutU32(&b, der_end, GetU32(b, der_end) + 1);
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf mismatching chain len"},
      {"chain bytes that are no certificate sequence",
       [&] {
         std::vector<uint8_t> b = chained;
         // Flips the first chain byte, the one right after K.
         b[der_end + 4] ^= 0x01;
         return b;
       },
       kh.get(), "qvxSSLsession_FromBuf failed to convert buf to ktCerts"},
      {"a chain of a CA the key holder does not trust", [&] { return foreign; }, kh.get(),
       "qvxSSLsession_FromBuf failed to find RootCA for chain"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> buf = row.make();
    // Captures the debug text that the refusal messages go to; each row looks for its own message
    // in it.
    asn_test::DebugCapture debug(true);
    // Cleared first, so the check below sees only what FromBuf left queued.
    ERR_clear_error();
    EXPECT_EQ(qvxSSLsession_FromBuf(buf.data(), buf.size(), row.key_holder), nullptr);
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    // Nothing is left queued for a handshake the lookup runs in.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(QvxsslSessionTest, SetFormRoundTripsAndSetsTheTimeout) {
  ASSERT_NE(sess_, nullptr);
  Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca_}, {own_});
  Session s = Stored(qvxssl_test::Chain({peer_->cert.get(), ca_->cert.get()}));
  // ToSet with 300 also sets that timeout on the underlying SSL_SESSION, as checked next. The set
  // is freed with ktobj_free once it has been read back.
  KtSet *set = qvxSSLsession_ToSet(s.get(), 300);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(SSL_SESSION_get_timeout(s->sess), 300);
  Session back(qvxSSLsession_FromSet(set, kh.get()));
  ktobj_free(set);
  ASSERT_NE(back, nullptr);
  // The set round trip keeps everything in the stored form, chain and anchor included.
  EXPECT_EQ(ToBuf(back.get()), ToBuf(s.get()));
  EXPECT_EQ(SSL_SESSION_get_timeout(back->sess), 300);
}

TEST_F(QvxsslSessionTest, ReferenceCountsBelowZeroLeaveTheObject) {
  qvxSSLsession *s = qvxSSLsession_New();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fresh, 1);
  asn_test::DebugCapture debug(true);
  // New starts at zero references, so a Free without a Ref takes the count to -1, returns -1,
  // reports it and leaves the object in place.
  EXPECT_EQ(qvxSSLsession_Free(s), -1);
  EXPECT_NE(debug.text().find("qvxSSLsession_Free references = -1"), std::string::npos);
  // Two Refs bring the count from -1 to 1, so the next Free reaches zero and frees the object.
  qvxSSLsession_Ref(s);
  qvxSSLsession_Ref(s);
  EXPECT_EQ(qvxSSLsession_Free(s), 0);  // freed (the sanitizer build checks)
}

TEST_F(QvxsslSessionTest, BindClientAcceptsOnlyTheStoredPeer) {
  ASSERT_NE(sess_, nullptr);
  SSL_SESSION *other_sess = ClientSession(other_->cert.get(), other_->key.get());
  ASSERT_NE(other_sess, nullptr);
  struct Row {
    const char *name;
    bool fresh;
    X509 *stored_leaf;  // NULL: no chain
    SSL_SESSION *offered;
    int want;
  };
  // A fresh object binds to any session. A bound one accepts only a session whose peer certificate
  // matches its chain's first certificate. A bound one without a chain refuses a peer that has a
  // certificate.
  const Row rows[] = {
      {"a fresh object takes any session", true, nullptr, sess_, 0},
      {"the stored peer again", false, peer_->cert.get(), sess_, 0},
      {"another peer", false, peer_->cert.get(), other_sess, -1},
      {"a stored session without chain, a peer with a certificate", false, nullptr, sess_, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Session s = Held();
    s->fresh = row.fresh ? 1 : 0;
    if (row.stored_leaf != nullptr) {
      s->chain = qvxssl_test::Chain({row.stored_leaf, ca_->cert.get()}).release();
    }
    EXPECT_EQ(qvxSSLsession_BindClient(s.get(), row.offered), row.want);
    // On success the object holds the offered session, stops being fresh and takes the session's
    // cipher id; on refusal sess stays null.
    if (row.want == 0) {
      EXPECT_EQ(s->sess, row.offered);
      EXPECT_EQ(s->fresh, 0);
      EXPECT_EQ(s->cipher_id, SSL_CIPHER_get_id(SSL_SESSION_get0_cipher(row.offered)));
    } else {
      EXPECT_EQ(s->sess, nullptr);
    }
  }
  SSL_SESSION_free(other_sess);
}

// The certificate check, called as the TLS library calls it: a store
// context whose SSL carries the connection object, in a context whose
// application data is the parameter object.
class QvxsslVerifyTest : public QvxsslSessionTest {
 protected:
  // accepted is the callback's return value, store_error is what it leaves on the store context,
  // and val_result is the connection's own result.
  struct Outcome {
    int accepted;
    int store_error;
    int val_result;
    bool chain_kept;
    bool session_chain;  // the session object holds any chain
  };

  // Links each object the way a handshake does: the SSL in the store context's SSL slot, the
  // connection in the SSL's app data, and the params in the context's app data. The X509_STORE
  // stays empty, so trust comes only from the key holder.
  static Outcome Verify(X509 *leaf, std::vector<X509 *> sent, int validation_flags = 1,
                        int conn_flags = 0) {
    Ref<ktKeyHolder> kh = qvxssl_test::KeyHolder({ca_}, {own_});
    qvxSSLparams params{};
    params.validation_flags = validation_flags;
    params.key_holder = kh.get();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_app_data(ctx, &params);
    SSL *ssl = SSL_new(ctx);
    qvxSSL conn{};
    conn.ssl = ssl;
    conn.params = &params;
    conn.flags = conn_flags;
    Session session = Held();
    conn.session = session.get();
    SSL_set_app_data(ssl, &conn);

    STACK_OF(X509) *untrusted = sk_X509_new_null();
    for (X509 *x : sent) {
      sk_X509_push(untrusted, x);
    }
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *store_ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(store_ctx, store, leaf, untrusted);
    // Without this slot the callback cannot reach the SSL, and through it the connection and
    // params.
    X509_STORE_CTX_set_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx(), ssl);

    Outcome out{};
    out.accepted = qvxSSL_VerifyCallback(store_ctx, nullptr);
    out.store_error = X509_STORE_CTX_get_error(store_ctx);
    out.val_result = conn.val_result;
    out.session_chain = session->chain != nullptr;
    // The kept chain must start with the leaf (compared in ktCert form) and be anchored at our
    // CA's root object.
    out.chain_kept =
        session->chain != nullptr && session->anchor == ca_->root.get() &&
        qvxSSL_eq_ktcert(session->chain->Get(0), Ref<ktCert>(qvxssl_test::KtCert(leaf)).get());

    // The sent certificates are borrowed from the rows, so only the stack is freed, not its
    // members.
    X509_STORE_CTX_free(store_ctx);
    X509_STORE_free(store);
    sk_X509_free(untrusted);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
  }
};

TEST_F(QvxsslVerifyTest, ChecksThePeerChainAgainstTheKeyHolder) {
  ASSERT_NE(sess_, nullptr);
  time_t now = time(nullptr);
  // Valid from ten days ago until five days ago, so only its dates fail.
  qvxssl_test::X509Ref expired =
      qvxssl_test::MakeX509({"expired", ca_->cn, peer_->key.get(), ca_->key.get(), false, 7,
                             now - 10 * 86400, now - 5 * 86400});
  // Claims our CA as issuer, signed with another key.
  qvxssl_test::X509Ref forged =
      qvxssl_test::MakeX509({"forged", ca_->cn, peer_->key.get(), other_ca_->key.get(), false, 8});
  X509 *peer = peer_->cert.get();
  X509 *ca = ca_->cert.get();
  // A version 1 leaf of our CA (no extensions, so nothing says it is no
  // CA) and a certificate naming someone else that the leaf signed.
  qvxssl_test::X509Ref v1 =
      qvxssl_test::MakeX509({"v1 peer", ca_->cn, peer_->key.get(), ca_->key.get(), false, 9});
  // Changing the version after creation voids the signature, so the certificate is signed again
  // with the CA key.
  X509_set_version(v1.get(), 0);
  X509_sign(v1.get(), ca_->key.get(), EVP_sha1());
  // Issued to another subject, with "v1 peer" as its issuer and signed with the peer key, so it is
  // sent alongside the leaf whose key signed it.
  qvxssl_test::X509Ref victim =
      qvxssl_test::MakeX509({"victim", "v1 peer", own_->key.get(), peer_->key.get(), false, 10});

  struct Row {
    const char *name;
    X509 *leaf;
    std::vector<X509 *> sent;
    Outcome want;
  };
  // Each Outcome lists accepted, store error, val_result, chain kept and session chain. The leaf
  // alone passes because the key holder supplies its CA.
  const Row rows[] = {
      {"our CA's leaf with its CA", peer, {peer, ca}, {1, X509_V_OK, 0, true, true}},
      {"our CA's leaf alone", peer, {peer}, {1, X509_V_OK, 0, true, true}},
      {"a chain the key holder cannot complete",
       other_->cert.get(),
       {other_->cert.get(), other_ca_->cert.get()},
       {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, -994, false, false}},
      {"an expired leaf",
       expired.get(),
       {expired.get(), ca},
       {0, X509_V_ERR_CERT_HAS_EXPIRED, -998, false, false}},
      {"a leaf signed by another key",
       forged.get(),
       {forged.get(), ca},
       {0, X509_V_ERR_CERT_SIGNATURE_FAILURE, -993, false, false}},
      {"a leaf sending a certificate it signed for another name",
       v1.get(),
       {v1.get(), victim.get(), ca},
       {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, -994, false, false}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Outcome got = Verify(row.leaf, row.sent);
    EXPECT_EQ(got.accepted, row.want.accepted);
    EXPECT_EQ(got.store_error, row.want.store_error);
    EXPECT_EQ(got.val_result, row.want.val_result);
    // A refused chain is not kept.
    EXPECT_EQ(got.chain_kept, row.want.chain_kept);
    EXPECT_EQ(got.session_chain, row.want.session_chain);
  }
}

// The CRL check of the callback (validation flag 8), unless the method
// checks CRLs itself (connection flag 1).
TEST_F(QvxsslVerifyTest, ChecksRevocationUnderFlag8) {
  ASSERT_NE(sess_, nullptr);
  X509 *peer = peer_->cert.get();
  X509 *ca = ca_->cert.get();
  {
    SCOPED_TRACE("no CRL at hand yet: left to the end of the handshake");
    // No CRL has been pushed yet, so flag 8 does not refuse, and the validation result stays 0.
    Outcome got = Verify(peer, {peer, ca}, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL);
    EXPECT_EQ(got.accepted, 1);
    EXPECT_EQ(got.val_result, 0);
  }
  // Our CA revokes the peer.
  X509_CRL *crl = X509_CRL_new();
  // Version value 1 makes it a v2 CRL. It was last updated an hour ago, its next update is a day
  // ahead, and the peer was revoked a minute ago.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
  ASN1_TIME *t = ASN1_TIME_set(nullptr, time(nullptr) - 3600);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_set(t, time(nullptr) + 86400);
  X509_CRL_set1_nextUpdate(crl, t);
  X509_REVOKED *revoked = X509_REVOKED_new();
  X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(peer));
  ASN1_TIME_set(t, time(nullptr) - 60);
  X509_REVOKED_set_revocationDate(revoked, t);
  X509_CRL_add0_revoked(crl, revoked);
  // The set1 calls copy the time, so the one ASN1_TIME used for all three fields can be freed
  // here.
  ASN1_TIME_free(t);
  X509_CRL_sign(crl, ca_->key.get(), EVP_sha1());
  unsigned char *der = nullptr;
  int len = i2d_X509_CRL(crl, &der);
  X509_CRL_free(crl);
  Ref<ktCRL> kt_crl(new ktCRL(der, len));
  OPENSSL_free(der);
  ktValParams defaults;
  // From here on, the Verify calls run with this CRL in the cache, which the first case did not
  // have.
  ktCRLCache_Push(kt_crl.get(), &defaults, -2);
  {
    SCOPED_TRACE("a revoked peer");
    Outcome got = Verify(peer, {peer, ca}, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL);
    EXPECT_EQ(got.accepted, 0);
    EXPECT_EQ(got.store_error, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(got.val_result, -991);
  }
  {
    SCOPED_TRACE("a revoked peer, the method checking CRLs itself");
    // The connection flag leaves revocation to the method, so the same revoked peer is accepted.
    Outcome got = Verify(peer, {peer, ca}, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL,
                         QVXSSL_FLAG_METHOD_CHECKS_CRL);
    EXPECT_EQ(got.accepted, 1);
  }
  {
    SCOPED_TRACE("another peer of the same CA");
    // own_ has the same issuer, but its serial number is not on the list.
    Outcome got =
        Verify(own_->cert.get(), {own_->cert.get(), ca}, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL);
    EXPECT_EQ(got.accepted, 1);
    EXPECT_EQ(got.val_result, 0);
  }
}

TEST(QvxsslValError, MapsValidationResultsToX509Errors) {
  const struct {
    int result;
    int x509;
  } rows[] = {{-999, 9}, {-998, 10}, {-996, 2},  {-994, 2}, {-991, 23}, {-990, 3},
              {-986, 3}, {-985, 11}, {-984, 12}, {-993, 4}, {-1000, 4}, {0, 4}};
  // Each row pairs a validation result with the X509 error number expected. -1000 and 0 give 4
  // like -993, and -996 and -994 share 2.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.result);
    EXPECT_EQ(qvxSSL_val_error_to_x509(row.result), row.x509);
  }
}

}  // namespace
