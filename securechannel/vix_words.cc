// Fingerprint words: the RFC 1751 rendering of a hash and the peer
// certificate's SHA-1 digest it is usually applied to.
#include "securechannel/vix_words.h"

#include <cstring>

#include "crypto/digest.h"
#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "platform/base/herror.h"
#include "platform/loop/ktasync.h"
#include "securechannel/tls/qvxssl.h"

namespace {

constexpr int kWordCount = 2048;
constexpr int kGroupBytes = 8;
constexpr int kPeerCertHashLen = 20;
constexpr int kSha1 = 2;  // qv_md_hashbuf's identifier of SHA-1

constexpr const char *kWords[kWordCount] = {
#include "securechannel/vix_words_table.inc"
};

}  // namespace

unsigned extract(const unsigned char *s, int start, int length) noexcept {
  const unsigned char *p = s + start / 8;
  unsigned x = (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) |
               static_cast<unsigned>(p[2]);
  x >>= 24 - length - start % 8;
  return x & ((1u << length) - 1u);
}

void hash_group_to_eng(char *eng, const unsigned char *group) noexcept {
  // The parity read at bit 62 takes three bytes from byte 7 on, and the
  // last index (bit 55) from byte 6 on: the work area reaches byte 10 and is
  // zeroed, so no read touches anything unset or outside it.
  unsigned char work[11] = {};
  memcpy(work, group, kGroupBytes);
  unsigned parity = 0;
  for (int bit = 0; bit < 64; bit += 2) {
    parity += extract(work, bit, 2);
  }
  work[8] = static_cast<unsigned char>((parity & 3u) << 6);

  char *out = eng;
  for (int bit = 0; bit < 66; bit += 11) {
    const char *word = kWords[extract(work, bit, 11)];
    size_t len = strnlen(word, 4);
    memcpy(out, word, len);
    out += len;
    if (bit < 55) {
      *out++ = ' ';
    }
  }
  *out = '\0';
}

int hashToEng(const unsigned char *hash, int hash_len, char *eng, int eng_len) noexcept {
  if (hash == nullptr || hash_len == 0 || eng == nullptr) {
    HERROR_DEBUG(0, "hashToEng: no hash or str");
    return -1;
  }
  // Groups counted with a partial last one, in 64 bits so that a length near
  // the int limit cannot wrap; a negative length counts no group and is
  // refused as shorter than a group below.
  if (eng_len / VIX_WORDS_GROUP_ROOM < (static_cast<long long>(hash_len) + 7) / kGroupBytes) {
    HERROR_DEBUG(0, "hashToEng: eng_len too short");
    return -1;
  }
  if (hash_len < kGroupBytes) {
    HERROR_DEBUG(0, "hashToEng: hash_len < 8");
    return -1;
  }
  hash_group_to_eng(eng, hash);
  char *end = eng + strlen(eng);
  for (int offset = kGroupBytes; offset + kGroupBytes <= hash_len; offset += kGroupBytes) {
    *end++ = ' ';
    hash_group_to_eng(end, hash + offset);
    end += strlen(end);
  }
  return 0;
}

const char *vix_words_word(int index) noexcept {
  return index >= 0 && index < kWordCount ? kWords[index] : nullptr;
}

int qvxSSL_peercert_hash_len() noexcept {
  return kPeerCertHashLen;
}

int qvxSSL_peercert_hash(const qvxSSL *conn, unsigned char *hash) noexcept {
  if (conn == nullptr || hash == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_peercert_hash: no ssl or hash");
    return -1;
  }
  const qvxSSLsession *session = qvxSSL_GetSession(conn);
  if (session == nullptr || session->chain == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_peercert_hash: failed to find peer cert chain");
    return -1;
  }
  const ktCert *cert = session->chain->Get(0);
  if (cert == nullptr || cert->BufData() == nullptr || cert->BufLen() <= 0) {
    HERROR_DEBUG(0, "qvxSSL_peercert_hash: failed to find peer cert");
    return -1;
  }
  return qv_md_hashbuf(cert->BufData(), static_cast<size_t>(cert->BufLen()), hash,
                       kPeerCertHashLen, kSha1);
}

int qvxSSL_ktasync_peercert_hash(const KtConn *conn, unsigned char *hash) noexcept {
  if (conn == nullptr || hash == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktasync_peercert_hash: no conn or hash");
    return -1;
  }
  const auto *ssl = static_cast<const qvxSSL *>(ktasync_get_transport_ctx(conn));
  if (ssl == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktasync_peercert_hash: conn without ssl");
    return -1;
  }
  return qvxSSL_peercert_hash(ssl, hash);
}
