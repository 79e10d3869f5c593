// TLS on a KtConn: the handshake driven from the event loop while the
// connection's own I/O is suspended, the completion that resumes or ends the
// connection, the transport through which its datagrams then flow, and the
// TLS stop of the "clear" methods, after which the same socket carries plain
// bytes.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

#include "pki/crl/val_params.h"
#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/qvxssl_internal.h"

namespace {

// The KtConn frees its transport record, not the object: the shutdown that
// the transport's close starts owns it from then on.
void KeepObject(void *) {}

// How soon a handshake step that could not write its flight is tried
// again. The socket's write slot is the KtConn's (suspended, not free) during
// the handshake, so the wait is a short timer and not a write handler.
constexpr int kWriteRetryMs = 5;

// The negotiation handler: one handshake step per readable event (or per
// retry of a step that had to wait to write).
int NegotiationHandler(int sock, void *arg) {
  auto *conn = static_cast<qvxSSL *>(arg);
  T_event_deschedule(conn->env, qvxSSL_InitTimeout, conn);
  T_event_deschedule(conn->env, qvxSSL_write_retry_cb, conn);
  if (conn->params == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  int rc = qvxSSL_NegotiateStep(conn);
  if (rc == 2) {
    T_event_schedule(conn->env, conn->timeout_ms, qvxSSL_InitTimeout, conn);
    if (SSL_want_write(conn->ssl)) {
      // The peer may be waiting for the rest of our flight: readability
      // alone would never come.
      T_event_schedule(conn->env, kWriteRetryMs, qvxSSL_write_retry_cb, conn);
    }
    return 0;
  }
  T_event_del_read(conn->env, sock);
  if (rc != 0) {
    return qvxSSL_complete(conn, conn, QVXSSL_SSL_LIB);
  }
  int bound = conn->client
                  ? qvxSSLsession_BindClient(conn->session, SSL_get_session(conn->ssl))
                  : qvxSSL_server_complete_session(conn);
  if (bound < 0) {
    // The peer is not the one the offered session was made with.
    qvxSSL_complete(conn, conn, QVXSSL_SESSION_MISMATCH);
    return QVXSSL_SESSION_MISMATCH;
  }
  int vflags = qvxSSLparams_GetValidationFlags(conn->params);
  const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
  bool anonymous_dh = cipher != nullptr && SSL_CIPHER_get_auth_nid(cipher) == NID_auth_null &&
                      SSL_CIPHER_get_kx_nid(cipher) == NID_kx_dhe;
  bool no_peer_needed = conn->session->chain == nullptr && (vflags & QVXSSL_VAL_REQUIRE) == 0;
  if (no_peer_needed || (conn->flags & QVXSSL_FLAG_METHOD_CHECKS_CRL) != 0 || anonymous_dh ||
      (vflags & (QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT)) == 0) {
    return qvxSSL_connected(conn);
  }
  return qvxSSL_checkCrl(conn);
}

// qvxSSL_do_wait_for_stop: a read or write while our close alert is out and
// the peer's is awaited. Nothing but that alert may come through TLS; once
// it has, or while nothing is there, the socket carries plain bytes.
int WaitForStop(qvxSSL *conn, void *buf, const void *data, int size) {
  unsigned char byte;
  ERR_clear_error();
  int rc = SSL_read(conn->ssl, &byte, 1);
  if (rc > 0) {
    HERROR_DEBUG(0, "qvxSSL_do_wait_for_stop: unexpected input (%d)", rc);
    SkSetLastError(WSAECONNABORTED);
    return -1;
  }
  int err = SSL_get_error(conn->ssl, rc);
  ERR_clear_error();
  if ((SSL_get_shutdown(conn->ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
    conn->state = QVXSSL_ST_STOPPED;
  } else if (err == SSL_ERROR_WANT_READ) {
    if (buf != nullptr) {
      return KTASYNC_IO_RETRY;
    }
  } else {
    HERROR_DEBUG(0, "ktSSL_do_wait_for_stop: got error %d", err);
    SkSetLastError(WSAECONNABORTED);
    return -1;
  }
  return buf != nullptr ? SkRead(conn->sock, buf, static_cast<size_t>(size))
                        : SkWrite(conn->sock, data, static_cast<size_t>(size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting TLS on a KtConn

int qvxSSL_ktasync_init_connection(KtConn *kc, qvxSSLparams *params, qvxSSLsession *session,
                                   int client, int flags, ktCertifiedKey *key,
                                   const unsigned char *bytes, int count) noexcept {
  if (kc == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_ktasync_init_connection: no KtConn");
    return QVXSSL_NO_KTCONN;
  }
  if (kc->id == 0) {
    HERROR_DEBUG(0, "qvxSSL_ktasync_init_connection: KtConn->id == 0");
  }
  qvxSSL_init();
  qvxSSL *conn = nullptr;
  int rc = qvxSSL_Create(params, session, kc->env, kc->id, client, qvxSSL_ktasync_connected, kc,
                         &conn, key);
  if (rc == 0) {
    rc = qvxSSL_PrepareConnection(conn, bytes, count);
    if (rc != 0) {
      HERROR_DEBUG(0, "qvxSSL_ktasync_init_connection: can't prepend connection");
    }
  }
  if (rc == 0) {
    IOFuncs *funcs = qvxSSL_iofuncs();
    if (funcs == nullptr || ktasync_set_transport(kc, funcs, conn, KeepObject) != 0) {
      HERROR_DEBUG(0, "qvxSSL_ktasync_init_connection: can't set ktasync_set_transport");
      rc = QVXSSL_KTCONN;
    }
  }
  if (rc != 0) {
    ktasync_set_name(kc, qvxSSL_error_text(conn, rc));
    // The socket stays the KtConn's: the object never took it over.
    qvxSSL_Destroy(conn);
    return rc;
  }
  conn->flags |= QVXSSL_FLAG_OWNS_SOCKET | flags;
  ktasync_suspend_async(kc);
  T_event_schedule(kc->env, 0, qvxSSL_start_cb, conn);
  return 0;
}

int qvxSSL_ktasync_start(KtConn *kc, qvxSSLparams *params, qvxSSLsession *session, int client,
                         int flags, ktCertifiedKey *key) noexcept {
  return qvxSSL_ktasync_init_connection(kc, params, session, client, flags, key, nullptr, 0);
}

int qvxSSL_ktasync_start_client(KtConn *kc, qvxSSLparams *params,
                                qvxSSLsession *session) noexcept {
  return qvxSSL_ktasync_start(kc, params, session, 1, 0, nullptr);
}

int qvxSSL_ktasync_start_server(KtConn *kc, qvxSSLparams *params) noexcept {
  return qvxSSL_ktasync_start(kc, params, nullptr, 0, 0, nullptr);
}

void qvxSSL_write_retry_cb(void *arg) noexcept {
  auto *conn = static_cast<qvxSSL *>(arg);
  auto *kc = static_cast<KtConn *>(conn->user);
  if (kc == nullptr || kc->closed) {
    return;  // the connection is ending: its transport close takes over
  }
  NegotiationHandler(conn->sock, conn);
}

void qvxSSL_start_cb(void *arg) noexcept {
  auto *conn = static_cast<qvxSSL *>(arg);
  auto *kc = static_cast<KtConn *>(conn->user);
  if (kc == nullptr || kc->closed) {
    return;  // the connection is ending: its transport close takes over
  }
  // A connection with a longer timeout of its own gives its handshake as
  // long, from the first step on.
  if (kc->timeout > conn->timeout_ms) {
    conn->timeout_ms = kc->timeout;
  }
  T_event_set_read(conn->env, conn->sock, NegotiationHandler, conn);
  NegotiationHandler(conn->sock, conn);
}

int qvxSSL_ktasync_connected(qvxSSL *conn, void *user, int result) noexcept {
  auto *kc = static_cast<KtConn *>(user);
  if (kc == nullptr) {
    return QVXSSL_NO_KTCONN;
  }
  if (conn != nullptr && result >= 0) {
    ktasync_resume_async(kc);
    return 0;
  }
  HERROR_DEBUG(0, "qvxSSL_ktasync_connected: no connections err %d", result);
  if (conn != nullptr && conn->val_result != 0) {
    kc->vix_end_code = -49;
    ktasync_set_name(kc, ktValidationErrorText(conn->val_result));
  } else {
    ktasync_set_name(kc, qvxSSL_error_text(conn, result));
    kc->vix_end_code = result;
  }
  ktasync_end_conn(kc);
  return QVXSSL_KTCONN;
}

int qvxSSL_ktasync_stop(KtConn *kc) noexcept {
  auto *conn = static_cast<qvxSSL *>(ktasync_get_transport_ctx(kc));
  if (conn == nullptr) {
    return -1;
  }
  if (conn->state != QVXSSL_ST_ESTABLISHED) {
    HERROR_DEBUG(0, "qvxSSL_ktasync_stop: wrong state %d", conn->state);
    return -1;
  }
  ERR_clear_error();
  int rc = SSL_shutdown(conn->ssl);
  if (rc < 0) {
    qvxSSL_save_errors(conn);
    ERR_clear_error();
    return rc;
  }
  conn->state = rc == 0 ? QVXSSL_ST_STOPPING : QVXSSL_ST_STOPPED;
  return 0;
}

// ---------------------------------------------------------------------------
// The transport

int qvxSSL_io_read(void *ctx, void *buf, int size) {
  auto *conn = static_cast<qvxSSL *>(ctx);
  switch (conn->state) {
    case QVXSSL_ST_STOPPING:
      return WaitForStop(conn, buf, nullptr, size);
    case QVXSSL_ST_STOPPED:
      return SkRead(conn->sock, buf, static_cast<size_t>(size));
    default:
      return qvxSSL_do_read(conn, buf, size);
  }
}

int qvxSSL_io_write(void *ctx, const void *data, int size) {
  auto *conn = static_cast<qvxSSL *>(ctx);
  switch (conn->state) {
    case QVXSSL_ST_STOPPING:
      return WaitForStop(conn, nullptr, data, size);
    case QVXSSL_ST_STOPPED:
      return SkWrite(conn->sock, data, static_cast<size_t>(size));
    default:
      return qvxSSL_do_write(conn, data, size);
  }
}

int qvxSSL_io_close(void *ctx) {
  auto *conn = static_cast<qvxSSL *>(ctx);
  HERROR_DEBUG(0, "qvxSSL_ktasync_close: start shutdown");
  // The KtConn is being freed: nothing reports to it any more.
  conn->done = nullptr;
  conn->user = nullptr;
  return qvxSSL_StartShutdown(conn);
}

int qvxSSL_io_pending(void *ctx) {
  return qvxSSL_InputPending(static_cast<qvxSSL *>(ctx));
}

int qvxSSL_InputPending(qvxSSL *conn) noexcept {
  if (conn == nullptr || conn->ssl == nullptr || conn->state == QVXSSL_ST_STOPPED) {
    return 0;
  }
  // Asked after every pass: answered from what TLS and the replay filter
  // hold, never by reading the socket, which the kernel reports itself.
  // Read-ahead is off, so TLS never holds a whole record it has not
  // processed: what it holds beyond SSL_pending is a partial record, whose
  // rest the kernel reports when it comes.
  int n = SSL_pending(conn->ssl) + qvxSSL_oops_remaining(conn->oops);
  if (n > 0) {
    HERROR_DEBUG(0, "qvxSSL_InputPending %d pending bytes", n);
  }
  return n;
}
