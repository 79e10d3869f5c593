// The wrapper's result codes as text, the TLS library's reasons that name a
// peer's certificate alert, and the saving of the library's error queue.
#include <openssl/err.h>
#include <pthread.h>

#include "platform/base/herror.h"
#include "securechannel/tls/qvxssl.h"

namespace {

struct CodeText {
  int code;
  const char *text;
};

// The texts as operators know them, misspellings included.
constexpr CodeText kCodeTexts[] = {
    {QVXSSL_OK, "qvxssl OK"},
    {QVXSSL_ASYNC, "qvxssl async negotiate"},
    {QVXSSL_SYNC_WOULD_BLOCK, "qvxssl sync negotiate would block"},
    {QVXSSL_OK_NO_CRL, "qvxssl OK without crl validation"},
    {QVXSSL_TIMEOUT, "qvxssl timeout"},
    {QVXSSL_INTERNAL, "qvxssl internal error"},
    {QVXSSL_SSL_LIB, "qvxssl ssl lib error"},
    {QVXSSL_AUTH, "qvxssl authentication error"},
    {QVXSSL_RETRY, "qvxssl retry negotiate"},
    {QVXSSL_SHUTDOWN, "qvxssl shutdown error"},
    {QVXSSL_NO_PARAMS, "qvxssl no params"},
    {QVXSSL_NO_CIPHER, "qvxssl no cipher suite"},
    {QVXSSL_NO_SSL, "qvxssl no SSL"},
    {QVXSSL_NO_CTX, "qvxssl no CTX"},
    {QVXSSL_NO_SESSION, "qvxssl no SESSION"},
    {QVXSSL_NO_SOCKET, "qvxssl no socket"},
    {QVXSSL_NO_HOST, "qvxssl no host"},
    {QVXSSL_NO_OBJECT, "qvxssl no object"},
    {QVXSSL_NO_INPUT, "qvxssl no input"},
    {QVXSSL_NO_KEYHOLDER, "qvxssl no keyholder"},
    {QVXSSL_NO_CERT, "qvxssl no certificate"},
    {QVXSSL_NO_CERT_KEY, "qvxssl no certificate key"},
    {QVXSSL_NO_RSA, "qvxssl no rsa key"},
    {QVXSSL_NO_CA_CERT, "qvxssl no ca certificate"},
    {QVXSSL_SET_KEY, "qvxssl setting key failed"},
    {QVXSSL_SET_CA_LIST, "qvxssl seting ca list failed"},
    {QVXSSL_CIPHER, "qvxssl cipher setting failed"},
    {QVXSSL_NO_KTCONN, "qvxssl no KtConn"},
    {QVXSSL_KTCONN, "qvxssl error in KtConn"},
    {QVXSSL_CRL, "qvxssl crl validation failed"},
    {QVXSSL_SESSION_MISMATCH, "qvxssl session mismatching"},
    {QVXSSL_NO_SET, "qvxssl no set"},
    {QVXSSL_NOT_IMPLEMENTED, "qvxSSL not implemented yet"},
};

// The TLS library's reasons for a missing certificate and for the peer's
// certificate alerts. The library reports the PSK errors under the two
// reasons that once meant "no certificate" and "certificate error" alerts;
// this layer never raises them, so they have no row.
constexpr CodeText kAlertTexts[] = {
    {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, "Peer didn't return certificate"},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
     "Got alert from peer - bad certificate (maybe clock synchronization issue)"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, "Got alert from peer that the certificate expired"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, "Got alert from peer that the certificate is revoked"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
     "Got alert from peer that certificate validation failed"},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, "Got alert from peer that the CA is unknown"},
};

// The reasons the peers' texts were keyed to keep their numbers.
static_assert(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE == 199);
static_assert(SSL_R_SSLV3_ALERT_BAD_CERTIFICATE == 1042);
static_assert(SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED == 1044);
static_assert(SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED == 1045);
static_assert(SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN == 1046);
static_assert(SSL_R_TLSV1_ALERT_UNKNOWN_CA == 1048);

}  // namespace

const char *qvxSSL_alert_text(int reason) noexcept {
  int part = ERR_GET_REASON(static_cast<unsigned long>(reason));
  for (const CodeText &row : kAlertTexts) {
    if (row.code == part) {
      return row.text;
    }
  }
  return "qvxSSL ssl lib error";
}

const char *qvxSSL_error_text(const qvxSSL *conn, int code) noexcept {
  if (code == QVXSSL_SSL_LIB) {
    return qvxSSL_alert_text(conn == nullptr ? 0 : ERR_GET_REASON(conn->saved_error));
  }
  for (const CodeText &row : kCodeTexts) {
    if (row.code == code) {
      return row.text;
    }
  }
  return "qvxSSL general error";
}

void qvxSSL_save_errors(qvxSSL *conn) noexcept {
  // The queue is per thread and shared by every connection on the loop: what
  // stays in it would be read as the next connection's failure (and would
  // turn that connection's retry into a TLS error), so it is always emptied.
  unsigned long first = ERR_peek_error();
  if (conn != nullptr) {
    conn->saved_error = first;
  }
  bool print = HERROR_DEBUG_ON() && first != 0;
  if (print) {
    herror_func(0, 0, "SSL e stack");
  }
  const char *file = nullptr;
  int line = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    if (print) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      herror_func(0, 0, "%lu:%s:%s:%d\n", static_cast<unsigned long>(pthread_self()), text,
                  file != nullptr ? file : "", line);
    }
  }
}
