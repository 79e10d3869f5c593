// Session objects: a TLS session with the peer's chain and trust anchor as
// the system validated them, their stored form, and their binding to the
// TLS sessions a handshake makes.
//
// The stored form (integers u32 little-endian):
//   0   version 0x00010101
//   4   total length of the buffer
//   8   cipher id
//   12  session digest (20 bytes)
//   32  S, then S bytes of the SSL_SESSION's DER
//   36+S  K, then K bytes of the peer chain's DER (only with a chain)
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "crypto/digest.h"
#include "pki/certs/certs.h"
#include "pki/certs/certs_sort.h"
#include "pki/certs/key_holder.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/set/ktset.h"
#include "securechannel/tls/qvxssl.h"

namespace {

using CertsOwner = zaric::UniqueWith<ktCerts, ktCerts_Free>;
using SessionOwner = zaric::UniqueWith<qvxSSLsession, qvxSSLsession_Free>;

constexpr size_t kDigestLen = 20;
constexpr size_t kHeaderLen = 36;   // up to and with S
constexpr size_t kChainLenLen = 4;  // K
constexpr int kDigestSha1 = 2;      // qv_md_hmacbuf's SHA-1

// leaf_md writes the session digest of |key|'s leaf (its chain sorted leaf
// to root): HMAC-SHA1 keyed with one zero byte over the leaf's DER. It
// names the own certified key a session was made with.
bool leaf_md(ktCertifiedKey *key, unsigned char out[kDigestLen]) {
  ktCerts sorted;
  if (key == nullptr || ktCerts_Sort(key->Chain(), &sorted) != 0) {
    return false;
  }
  const ktCert *leaf = sorted.Get(0);
  if (leaf == nullptr || leaf->BufData() == nullptr || leaf->BufLen() <= 0) {
    return false;
  }
  const unsigned char zero_key[1] = {0};
  return qv_md_hmacbuf(leaf->BufData(), static_cast<size_t>(leaf->BufLen()), zero_key,
                       sizeof zero_key, out, kDigestLen,
                       kDigestSha1) == static_cast<int>(kDigestLen);
}

void put_u32le(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// cipher_id_of: the id of |sess|'s cipher, 0 when it has none.
uint32_t cipher_id_of(const SSL_SESSION *sess) {
  const SSL_CIPHER *cipher = SSL_SESSION_get0_cipher(sess);
  return cipher != nullptr ? static_cast<uint32_t>(SSL_CIPHER_get_id(cipher)) : 0;
}

// WipedBuf: a malloc'd buffer wiped before it is freed; the stored form
// it holds carries the master secret.
class WipedBuf {
 public:
  explicit WipedBuf(size_t size)
      : data_(static_cast<unsigned char *>(malloc(size))), size_(size) {}
  ~WipedBuf() {
    if (data_ != nullptr) {
      kt_bzero(data_, size_);
      free(data_);
    }
  }
  WipedBuf(const WipedBuf &) = delete;
  WipedBuf &operator=(const WipedBuf &) = delete;
  unsigned char *data() const { return data_; }

 private:
  unsigned char *data_;
  size_t size_;
};

}  // namespace

qvxSSLsession *qvxSSLsession_New() noexcept {
  auto *s = new (std::nothrow) qvxSSLsession{};
  if (s != nullptr) {
    s->fresh = 1;
  }
  return s;
}

void qvxSSLsession_Ref(qvxSSLsession *s) noexcept {
  if (s != nullptr) {
    ++s->refs;
  }
}

int qvxSSLsession_Free(qvxSSLsession *s) noexcept {
  if (s == nullptr) {
    return 0;
  }
  int left = --s->refs;
  if (left < 0) {
    HERROR_DEBUG(0, "qvxSSLsession_Free references = %d", left);
    return left;
  }
  if (left == 0) {
    SSL_SESSION_free(s->sess);
    ktFreePKobj(s->anchor);
    ktCerts_Free(s->chain);
    delete s;
  }
  return left;
}

int qvxSSLsession_SetMD(qvxSSLsession *s, ktCertifiedKey *key) noexcept {
  if (s == nullptr || !leaf_md(key, s->md)) {
    HERROR_DEBUG(0, "qvxSSLsession_SetMD: md failed");
    return -1;
  }
  return 0;
}

int qvxSSLsession_ToBuf(const qvxSSLsession *s, unsigned char *buf) noexcept {
  if (s == nullptr || s->sess == nullptr) {
    HERROR_DEBUG(0, "qvxSSLsession_ToBuf: no qvxSSLsession or SSL_SESSION");
    return -1;
  }
  int der_len = i2d_SSL_SESSION(s->sess, nullptr);
  if (der_len <= 0) {
    HERROR_DEBUG(0, "qvxSSLsession_ToBuf failed to convert SSL_SESSION to buf");
    return -1;
  }
  int chain_len = 0;
  if (s->chain != nullptr) {
    chain_len = ktCerts_ToBuf(s->chain, nullptr, 0);
    if (chain_len <= 0) {
      HERROR_DEBUG(0, "qvxSSLsession_ToBuf failed to convert ktCerts to buf");
      return -1;
    }
  }
  uint64_t total = kHeaderLen + static_cast<uint64_t>(der_len);
  if (s->chain != nullptr) {
    total += kChainLenLen + static_cast<uint64_t>(chain_len);
  }
  if (total > INT_MAX) {
    HERROR_DEBUG(0, "qvxSSLsession_ToBuf failed to convert SSL_SESSION to buf");
    return -1;
  }
  if (buf == nullptr) {
    return static_cast<int>(total);
  }
  put_u32le(buf, QVXSSL_SESSION_VERSION);
  put_u32le(buf + 4, static_cast<uint32_t>(total));
  put_u32le(buf + 8, s->cipher_id);
  memcpy(buf + 12, s->md, kDigestLen);
  put_u32le(buf + 32, static_cast<uint32_t>(der_len));
  unsigned char *p = buf + kHeaderLen;
  if (i2d_SSL_SESSION(s->sess, &p) != der_len) {
    HERROR_DEBUG(0, "qvxSSLsession_ToBuf failed to convert SSL_SESSION to buf");
    return -1;
  }
  if (s->chain != nullptr) {
    put_u32le(p, static_cast<uint32_t>(chain_len));
    p += kChainLenLen;
    if (ktCerts_ToBuf(s->chain, p, chain_len) != chain_len) {
      HERROR_DEBUG(0, "qvxSSLsession_ToBuf failed to convert ktCerts to buf");
      return -1;
    }
  }
  return static_cast<int>(total);
}

namespace {

// from_buf: qvxSSLsession_FromBuf, taking a copy of |decoded| for the TLS
// session and of |decoded_chain| for the peer chain when they are not NULL,
// and giving the chain as decoded in |*chain_out| when that is not NULL.
qvxSSLsession *from_buf(const unsigned char *buf, size_t len, ktKeyHolder *key_holder,
                        const SSL_SESSION *decoded, const ktCerts *decoded_chain,
                        ktCerts **chain_out) {
  if (chain_out != nullptr) {
    *chain_out = nullptr;
  }
  if (buf == nullptr || len <= kHeaderLen) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: buflen <= 36");
    return nullptr;
  }
  zaric::Cursor in(buf, len);
  uint32_t version = 0;
  uint32_t total = 0;
  uint32_t cipher_id = 0;
  std::span<const uint8_t> md;
  uint32_t der_len = 0;
  // The header fits: the buffer is longer than 36 bytes.
  if (!in.get_u32le(&version) || !in.get_u32le(&total) || !in.get_u32le(&cipher_id) ||
      !in.get_bytes(kDigestLen, &md) || !in.get_u32le(&der_len)) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: buflen <= 36");
    return nullptr;
  }
  if (version != QVXSSL_SESSION_VERSION) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: version %d not 1", static_cast<int>(version));
    return nullptr;
  }
  if (total != len) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: length mismatching");
    return nullptr;
  }
  qvxSSLsession *fresh = qvxSSLsession_New();
  if (fresh == nullptr) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: failed to create new session");
    return nullptr;
  }
  qvxSSLsession_Ref(fresh);
  SessionOwner s(fresh);
  s->cipher_id = cipher_id;
  memcpy(s->md, md.data(), kDigestLen);

  std::span<const uint8_t> der;
  if (!in.get_bytes(der_len, &der)) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: session len > buflen");
    return nullptr;
  }
  if (decoded != nullptr) {
    // A copy of its own: a connection that offers the session may mark it
    // not resumable when it fails, which must not reach the next reader.
    // The copy shares the decoded peer certificate, which is what costs.
    s->sess = SSL_SESSION_dup(decoded);
    if (s->sess == nullptr) {
      HERROR_DEBUG(0, "qvxSSLsession_FromBuf: failed to create new session");
      return nullptr;
    }
  } else {
    // d2i_SSL_SESSION restores the cipher from its id; the DER must be
    // exactly S bytes, so that K is read where the writer put it.
    const unsigned char *p = der.data();
    ERR_set_mark();
    s->sess = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
    if (s->sess == nullptr || p != der.data() + der.size()) {
      // A record that does not decode is no session, and no error of the
      // caller's either: a lookup inside a handshake would fail it.
      ERR_pop_to_mark();
      HERROR_DEBUG(0, "qvxSSLsession_FromBuf: mismatching session len");
      return nullptr;
    }
    ERR_clear_last_mark();
  }
  if (in.empty()) {
    return s.release();
  }

  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: no keyholder for chain");
    return nullptr;
  }
  if (qvxSSLsession_MatchKeyHolder(s.get(), key_holder) != 0) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf: keyhold doesn't contain the session cert");
    return nullptr;
  }
  // A buffer 1 to 3 bytes longer than 36 + S has no room for K: refused
  // here rather than read past its end.
  uint32_t chain_len = 0;
  if (!in.get_u32le(&chain_len) || chain_len != in.remaining()) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf mismatching chain len");
    return nullptr;
  }
  if (chain_len > INT_MAX) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf failed to convert buf to ktCerts");
    return nullptr;
  }
  // A copy of the decoded array of its own: completing the chain below adds
  // to it. Certificates do not change once made, so the copy shares them.
  CertsOwner chain(decoded_chain != nullptr
                       ? new (std::nothrow) ktCerts(*decoded_chain)
                       : ktCerts_FromBuf(in.data(), static_cast<int>(chain_len)));
  if (chain == nullptr || (decoded_chain != nullptr && chain->Count() != decoded_chain->Count())) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf failed to convert buf to ktCerts");
    return nullptr;
  }
  CertsOwner as_decoded(chain_out != nullptr ? new (std::nothrow) ktCerts(*chain) : nullptr);
  if (as_decoded != nullptr && as_decoded->Count() != chain->Count()) {
    as_decoded.reset();  // short of memory: nothing to keep
  }
  ktRootCA *anchor = ktCert_FixChainWithHook(chain.get(), key_holder);
  if (anchor == nullptr) {
    HERROR_DEBUG(0, "qvxSSLsession_FromBuf failed to find RootCA for chain");
    return nullptr;
  }
  AddRef(anchor);
  s->anchor = anchor;
  s->chain = chain.release();
  s->fresh = 0;
  if (chain_out != nullptr) {
    *chain_out = as_decoded.release();
  }
  return s.release();
}

}  // namespace

qvxSSLsession *qvxSSLsession_FromBuf(const unsigned char *buf, size_t len,
                                     ktKeyHolder *key_holder) noexcept {
  return from_buf(buf, len, key_holder, nullptr, nullptr, nullptr);
}

qvxSSLsession *qvxSSLsession_FromBufDecoded(const unsigned char *buf, size_t len,
                                            ktKeyHolder *key_holder, const SSL_SESSION *decoded,
                                            const ktCerts *chain) noexcept {
  return from_buf(buf, len, key_holder, decoded, chain, nullptr);
}

qvxSSLsession *qvxSSLsession_FromBufKeep(const unsigned char *buf, size_t len,
                                         ktKeyHolder *key_holder, ktCerts **chain) noexcept {
  return from_buf(buf, len, key_holder, nullptr, nullptr, chain);
}

KtSet *qvxSSLsession_ToSet(qvxSSLsession *s, long timeout) noexcept {
  if (s == nullptr || s->sess == nullptr) {
    return nullptr;
  }
  if (timeout != 0) {
    SSL_SESSION_set_timeout(s->sess, timeout);
  }
  int len = qvxSSLsession_ToBuf(s, nullptr);
  if (len <= 0) {
    return nullptr;
  }
  WipedBuf buf(static_cast<size_t>(len));
  if (buf.data() == nullptr || qvxSSLsession_ToBuf(s, buf.data()) != len) {
    return nullptr;
  }
  KtSet *set = ktobj_new("");
  if (set != nullptr) {
    ktobj_put_buf(set, "value", buf.data(), len);
  }
  return set;
}

qvxSSLsession *qvxSSLsession_FromSet(KtSet *set, ktKeyHolder *key_holder) noexcept {
  if (set == nullptr) {
    return nullptr;
  }
  int cap = ktobj_get_buf_len(set, "value");
  if (cap <= 0) {
    return nullptr;
  }
  WipedBuf buf(static_cast<size_t>(cap));
  if (buf.data() == nullptr) {
    return nullptr;
  }
  int len = ktobj_get_buf(set, "value", buf.data(), cap);
  if (len <= 0) {
    return nullptr;
  }
  return qvxSSLsession_FromBuf(buf.data(), static_cast<size_t>(len), key_holder);
}

int qvxSSLsession_MatchKeyHolder(const qvxSSLsession *s, ktKeyHolder *key_holder) noexcept {
  if (s == nullptr || key_holder == nullptr) {
    return -1;
  }
  std::unique_ptr<ktPKObjects_iterator> it(key_holder->CertifiedKeys());
  if (it == nullptr) {
    return -1;
  }
  for (; it->Current() != nullptr; it->Next()) {
    unsigned char md[kDigestLen];
    if (leaf_md(static_cast<ktCertifiedKey *>(it->Current()), md) &&
        memcmp(md, s->md, kDigestLen) == 0) {
      return 0;
    }
  }
  return -1;
}

int qvxSSLsession_BindClient(qvxSSLsession *s, SSL_SESSION *sess) noexcept {
  if (s == nullptr || sess == nullptr) {
    return -1;
  }
  if (!s->fresh) {
    // A stored session offered to the peer: the peer must be the one it
    // was made with, whether or not the server resumed it.
    if (qvxSSL_eq_session(s, sess) != 1) {
      return -1;
    }
    if (s->sess == sess) {
      return 0;
    }
  }
  SSL_SESSION_up_ref(sess);
  SSL_SESSION_free(s->sess);
  s->sess = sess;
  s->cipher_id = cipher_id_of(sess);
  s->fresh = 0;
  return 0;
}

int qvxSSL_eq_ktcert(const ktCert *a, const ktCert *b) noexcept {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  if (a->BufLen() != b->BufLen()) {
    HERROR_DEBUG(0, "qvxSSL_eq_ktcert certs len not equal");
    return 0;
  }
  if (a->BufLen() > 0 &&
      memcmp(a->BufData(), b->BufData(), static_cast<size_t>(a->BufLen())) != 0) {
    HERROR_DEBUG(0, "qvxSSL_eq_ktcert certs buf not equal");
    return 0;
  }
  return 1;
}

int qvxSSL_eq_session(const qvxSSLsession *s, SSL_SESSION *sess) noexcept {
  if (s == nullptr || sess == nullptr) {
    HERROR_DEBUG(0, " qvxsn or sn is NULL");
    return 0;
  }
  X509 *peer = SSL_SESSION_get0_peer(sess);
  if (peer == nullptr) {
    if (s->chain != nullptr) {
      HERROR_DEBUG(0, "qvxSSL_eq_session: sn doesn't have cert");
      return 0;
    }
    return 1;
  }
  const ktCert *stored = s->chain != nullptr ? s->chain->Get(0) : nullptr;
  if (stored == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_eq_session qvxSSLsession doesn't have ktCert");
    return 0;
  }
  // The peer's DER against the stored certificate's first: equal bytes are
  // the same certificate, which the stored one shows to decode, and a
  // certificate object made of the peer's only to compare its bytes cost a
  // resumed client a tenth of its own work. Anything else goes the long
  // way, with its messages.
  unsigned char *peer_der = nullptr;
  int peer_len = i2d_X509(peer, &peer_der);
  const bool same_der = peer_len > 0 && stored->BufData() != nullptr &&
                        peer_len == stored->BufLen() &&
                        memcmp(peer_der, stored->BufData(), static_cast<size_t>(peer_len)) == 0;
  OPENSSL_free(peer_der);
  if (same_der) {
    return 1;
  }
  ktCert *cert = ktSSLX5092ktCert(peer);
  if (cert == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_eq_session failed to convert X509 to ktCert");
    return 0;
  }
  int same = qvxSSL_eq_ktcert(stored, cert);
  ktFreePKobj(cert);
  if (!same) {
    HERROR_DEBUG(0, "qvxSSL_eq_session: certs are diffrent");
  }
  return same;
}
