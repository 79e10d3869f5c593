// One TLS connection of the secure channel: creation, the BIOs over its
// socket, the handshake step, the session and CRL checks that end the
// handshake, TLS reads and writes, the shutdown that outlives the KtConn,
// and the accessors the authentication methods read.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/pk_obj.h"
#include "pki/crl/val_params.h"
#include "pki/validation/validate.h"
#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/qvxssl_internal.h"
#include "securechannel/tls/tls_layer.h"

namespace {

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kDrainPiece = 65536;
constexpr int kDrainPiecesPerCall = 16;
constexpr size_t kValTextSize = 100;

void QvxShutdownTimeout(void *arg) noexcept;
int QvxShutdownHandler(int sock, void *arg) noexcept;
int QvxDrain(int sock, void *arg) noexcept;

// The saved error is the first one of the failure; the queue is then emptied
// so that it cannot be taken for the failure of a later call on this thread.
void SaveErrors(qvxSSL *conn) {
  qvxSSL_save_errors(conn);
  ERR_clear_error();
}

// A CRL check that may answer after the connection is gone: the answer
// finds |conn| NULL then (qvxSSL_Destroy detaches it).
struct CrlWait {
  qvxSSL *conn;
};

// The validation results that a tolerant check (validation flag 16) lets
// pass: no CRL could be had for a position.
bool TolerableCrlResult(int result) {
  return result == -990 || result == -986 || result == -985 || result == -984;
}

// CrlVerdict applies the end-of-handshake rule to a CRL check's result.
int CrlVerdict(qvxSSL *conn, int result, const char *failed_line) {
  int vflags = qvxSSLparams_GetValidationFlags(conn->params);
  if (result == 0 || ((vflags & QVXSSL_VAL_CRL_TOLERANT) != 0 && TolerableCrlResult(result))) {
    return qvxSSL_connected(conn);
  }
  conn->val_result = result;
  HERROR_DEBUG(0, "%s", failed_line);
  return qvxSSL_complete(conn, conn, QVXSSL_CRL);
}

void CrlValidationHandler(int result, int, int, time_t, void *opaque) {
  auto *wait = static_cast<CrlWait *>(opaque);
  qvxSSL *conn = wait->conn;
  delete wait;
  if (conn == nullptr) {
    return;  // the connection went while the check ran
  }
  conn->crl_wait = nullptr;
  CrlVerdict(conn, result, "qvxSSL_ktCrlValidation_handler: crl validation failed");
}

// Length of the big-endian form of |bn| (0 for NULL).
int BnBytes(const BIGNUM *bn) {
  return bn != nullptr ? BN_num_bytes(bn) : 0;
}

// The master secret of |sess| into |out| (SSL_MAX_MASTER_KEY_LENGTH bytes):
// its length.
size_t MasterKeyOf(const SSL_SESSION *sess, unsigned char *out) {
  return SSL_SESSION_get_master_key(sess, out, SSL_MAX_MASTER_KEY_LENGTH);
}

// KeepAnonymousSuites narrows |conn|'s cipher list to its anonymous-DH
// suites: false when there are none or the list cannot be set.
bool KeepAnonymousSuites(qvxSSL *conn) {
  STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(conn->ssl);
  std::string list;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_auth_nid(cipher) != NID_auth_null) {
      continue;
    }
    if (!list.empty()) {
      list += ':';
    }
    list += SSL_CIPHER_get_name(cipher);
  }
  if (list.empty() || SSL_set_cipher_list(conn->ssl, list.c_str()) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// HasBuiltSuites: whether |ssl| already holds exactly the suites that
// |params|' cipher list gave its context, as a connection made on that
// context does unless the context's list changed since. Setting the list
// again would give the same suites, and parsing the list is a good share
// of a resumed set-up's own work.
bool HasBuiltSuites(SSL *ssl, const qvxSSLparams *params) {
  if (!params->built_known) {
    return false;
  }
  STACK_OF(SSL_CIPHER) *have = SSL_get_ciphers(ssl);
  if (sk_SSL_CIPHER_num(have) != params->built_count) {
    return false;
  }
  for (int i = 0; i < params->built_count; ++i) {
    if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(have, i)) != params->built_ids[i]) {
      return false;
    }
  }
  return true;
}

void RemoveSocketHandlers(qvxSSL *conn) {
  if ((conn->flags & QVXSSL_FLAG_OWNS_SOCKET) != 0) {
    T_event_del_read(conn->env, conn->sock);
    T_event_del_write(conn->env, conn->sock);
  }
}

}  // namespace

qvxSSL *qvxSSL_from_ssl(const SSL *ssl) noexcept {
  return ssl != nullptr ? static_cast<qvxSSL *>(SSL_get_app_data(ssl)) : nullptr;
}

// ---------------------------------------------------------------------------
// Creation

int qvxSSL_Create(qvxSSLparams *params, qvxSSLsession *session, ktd_env *env, int sock,
                  int client, qvxSSL_done_fn done, void *user, qvxSSL **out,
                  ktCertifiedKey *key) noexcept {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (out == nullptr) {
    return QVXSSL_NO_OBJECT;
  }
  if (params == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  if (params->ctx == nullptr) {
    return QVXSSL_NO_CTX;
  }
  auto *conn = static_cast<qvxSSL *>(calloc(1, sizeof(qvxSSL)));
  if (conn == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_Create: Failed to allocate memory");
    return QVXSSL_NO_SSL;
  }
  conn->sock = sock;
  conn->env = env;
  conn->client = client ? 1 : 0;
  conn->done = done;
  conn->user = user;
  conn->timeout_ms = kDefaultTimeoutMs;
  conn->state = QVXSSL_ST_NEW;
  ERR_clear_error();
  conn->ssl = SSL_new(params->ctx);
  if (conn->ssl == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_Create: Error during SSL_new");
    SaveErrors(conn);
    free(conn);
    return QVXSSL_NO_SSL;
  }
  SSL_set_app_data(conn->ssl, conn);
  if (session == nullptr) {
    session = qvxSSLsession_New();
    if (session == nullptr) {
      SSL_free(conn->ssl);
      free(conn);
      return QVXSSL_NO_SESSION;
    }
  }
  qvxSSLsession_Ref(session);
  conn->session = session;
  if (conn->client && session->sess != nullptr) {
    // A stored session is offered for resumption; a failure only means a
    // full handshake.
    if (SSL_set_session(conn->ssl, session->sess) != 1) {
      HERROR_DEBUG(0, "qvxSSL_Create: SSL_set_session failed");
      ERR_clear_error();
    }
  }
  int rc = qvxSSL_SetParams(conn, params, key);
  if (rc != 0) {
    // The caller gets nothing to free: the object goes with its references.
    qvxSSL_Destroy(conn);
    return rc;
  }
  *out = conn;
  return 0;
}

int qvxSSL_SetParams(qvxSSL *conn, qvxSSLparams *params, ktCertifiedKey *key) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return QVXSSL_NO_SSL;
  }
  if (params == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  if (conn->params != params) {
    qvxSSLparams_Ref(params);
    if (conn->params != nullptr) {
      qvxSSLparams_Free(conn->params);
    }
    conn->params = params;
  }
  SSL_set_verify(conn->ssl, qvxSSLparams_VerifyMode(params), SSL_get_verify_callback(conn->ssl));
  if (params->cipher_list != nullptr && !HasBuiltSuites(conn->ssl, params) &&
      SSL_set_cipher_list(conn->ssl, params->cipher_list) != 1) {
    HERROR_DEBUG(0, "qvxSSL_SetParams: failed to set cipher list");
    SaveErrors(conn);
    return QVXSSL_CIPHER;
  }
  if (!conn->client && (params->classes & QVXSSL_CLASS_CERT) != 0) {
    int rc = qvxSSLserver_SetKey(conn, key);
    if (rc != 0) {
      SaveErrors(conn);
      // Without its key this connection still serves the anonymous-DH
      // suites; the params stay as they are for the connections to come.
      if ((params->classes & QVXSSL_CLASS_ADH) == 0 || !KeepAnonymousSuites(conn)) {
        return rc;
      }
      return 0;
    }
    rc = qvxSSLserver_SetClientCAList(conn);
    if (rc != 0) {
      SaveErrors(conn);
      return rc;
    }
  }
  return 0;
}

int qvxSSL_PrepareConnection(qvxSSL *conn, const unsigned char *bytes, int count) noexcept {
  static const char kName[] = "qvxSSL_PrepareConnection_e";
  if (conn == nullptr || conn->ssl == nullptr) {
    return QVXSSL_NO_SSL;
  }
  // The socket stays the KtConn's (or the shutdown's): the BIO never closes
  // it, and reads no more than TLS asks for (read-ahead stays off), so that
  // plain bytes after a close alert remain on the socket.
  BIO *top = BIO_new_socket(conn->sock, BIO_NOCLOSE);
  if (top == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to build new BIO for socket", kName);
    SaveErrors(conn);
    return QVXSSL_SSL_LIB;
  }
  if (bytes != nullptr && count > 0) {
    auto *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(count)));
    if (copy == nullptr) {
      HERROR_DEBUG(0, "%s: failed to copy supplied buffer", kName);
      BIO_free(top);
      return QVXSSL_SSL_LIB;
    }
    memcpy(copy, bytes, static_cast<size_t>(count));
    const BIO_METHOD *method = qvxSSL_oops_method();
    BIO *oops = method != nullptr ? BIO_new(method) : nullptr;
    if (oops == nullptr) {
      HERROR_DEBUG(0, "%s: failed to create an OOPS BIO", kName);
      free(copy);
      BIO_free(top);
      return QVXSSL_SSL_LIB;
    }
    if (BIO_ctrl(oops, QVXSSL_BIO_CTRL_SET_REPLAY, count, copy) != 1) {
      HERROR_DEBUG(0, "%s: failed to put read bytes on OOPS BIO", kName);
      free(copy);
      BIO_free(oops);
      BIO_free(top);
      return QVXSSL_SSL_LIB;
    }
    top = BIO_push(oops, top);
    conn->oops = oops;
  }
  // One BIO as both read and write BIO: SSL_set_bio takes one reference.
  SSL_set_bio(conn->ssl, top, top);
  SSL_set_read_ahead(conn->ssl, 0);
  if (HERROR_DEBUG_ON()) {
    herror_func(0, 0, "qvxSSL_PrepareConnection: verify mode: %d", SSL_get_verify_mode(conn->ssl));
    herror_func(0, 0, "My SSL Ciphers:");
    herror_func(0, 0, "Cipher List:");
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(conn->ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      char desc[256];
      const char *text = SSL_CIPHER_description(sk_SSL_CIPHER_value(ciphers, i), desc, sizeof desc);
      herror_func(0, 0, "%d: %s", i, text != nullptr ? text : "");
    }
  }
  if (conn->client) {
    SSL_set_connect_state(conn->ssl);
    conn->state = QVXSSL_ST_CLIENT;
  } else {
    SSL_set_accept_state(conn->ssl);
    conn->state = QVXSSL_ST_SERVER;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The handshake

int qvxSSL_NegotiateStep(qvxSSL *conn) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return -1;
  }
  HERROR_DEBUG(0, "qvxSSL_NegotiateStep: current state = %s", SSL_state_string_long(conn->ssl));
  if (conn->state != QVXSSL_ST_CLIENT && conn->state != QVXSSL_ST_SERVER) {
    HERROR_DEBUG(0, "qvxSSL_NegotiateStep: wrong state for fd=%d - %d", conn->sock, conn->state);
    return -1;
  }
  if (conn->params != nullptr && conn->params->dh != nullptr && !tls_fixed_dh_available()) {
    // Without the provider the engine would make fresh keys and the peer
    // would not get the pair it was promised.
    HERROR_DEBUG(0, "qvxSSL_NegotiateStep: static DH pair set but not available");
    SaveErrors(conn);
    return -1;
  }
  ERR_clear_error();
  // The params' static DH pair (the ssl method's own key) is what key
  // generation hands out during this step, on this thread only.
  tls_set_static_dh(conn->params != nullptr ? conn->params->dh : nullptr);
  int rc = conn->state == QVXSSL_ST_CLIENT ? SSL_connect(conn->ssl) : SSL_accept(conn->ssl);
  tls_set_static_dh(nullptr);
  if (rc > 0) {
    if (dodebugprt) {
      const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->ssl);
      herror_func(0, 0, "qvxSSL_NegotiateStep:  conncected, used %s ,%s (%d)",
                  SSL_CIPHER_get_version(cipher), SSL_CIPHER_get_name(cipher),
                  qvxSSL_cipher_level(cipher != nullptr ? SSL_CIPHER_get_id(cipher) : 0));
      const qvxDH *peer = SSL_get_peer_dh(conn->ssl);
      int n = BnBytes(peer != nullptr ? peer->pub_key : nullptr);
      if (n >= 1 && n <= 256) {
        unsigned char pub[256];
        BN_bn2bin(peer->pub_key, pub);
        herror_func(0, 0, "Peer DH is:");
        herror_hexdump(pub, n);
      }
    }
    conn->state = QVXSSL_ST_ESTABLISHED;
    return 0;
  }
  int err = SSL_get_error(conn->ssl, rc);
  qvxSSL_save_errors(conn);
  HERROR_DEBUG(0, "qvxSSL_NegotiateStep: Current step failed. Error is: %u",
               static_cast<unsigned>(conn->saved_error));
  ERR_clear_error();
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
    return -1;
  }
  HERROR_DEBUG(0, "qvxSSL_NegotiateStep: should retry.");
  return 2;
}

int qvxSSL_server_complete_session(qvxSSL *conn) noexcept {
  if (conn == nullptr || conn->ssl == nullptr || conn->session == nullptr) {
    return -1;
  }
  SSL_SESSION *sess = SSL_get_session(conn->ssl);
  if (sess == nullptr) {
    return -1;
  }
  qvxSSLsession *s = conn->session;
  int chain_index = tls_session_chain_index();
  int anchor_index = tls_session_anchor_index();
  if (s->fresh) {
    // A resumed session, or a full handshake the library did not cache: the
    // object takes the session, and what the full handshake validated comes
    // back from the session's slots.
    if (s->sess != sess) {
      SSL_SESSION_up_ref(sess);
      if (s->sess != nullptr) {
        SSL_SESSION_free(s->sess);
      }
      s->sess = sess;
    }
    const SSL_CIPHER *cipher = SSL_SESSION_get0_cipher(sess);
    s->cipher_id = cipher != nullptr ? SSL_CIPHER_get_id(cipher) : 0;
    s->fresh = 0;
    auto *chain = chain_index >= 0 ? static_cast<ktCerts *>(SSL_SESSION_get_ex_data(sess, chain_index))
                                   : nullptr;
    if (chain != nullptr) {
      auto *copy = new (std::nothrow) ktCerts(*chain);
      if (copy == nullptr) {
        return -1;
      }
      delete s->chain;
      s->chain = copy;
    }
    auto *anchor = anchor_index >= 0
                       ? static_cast<ktRootCA *>(SSL_SESSION_get_ex_data(sess, anchor_index))
                       : nullptr;
    if (anchor != nullptr && anchor != s->anchor) {
      AddRef(anchor);
      ktFreePKobj(s->anchor);
      s->anchor = anchor;
    }
    return 0;
  }
  // A new session the new-session callback bound: its validation goes into
  // the session's slots for later resumptions.
  if (s->chain != nullptr && chain_index >= 0) {
    auto *copy = new (std::nothrow) ktCerts(*s->chain);
    if (copy == nullptr) {
      return -1;
    }
    delete static_cast<ktCerts *>(SSL_SESSION_get_ex_data(sess, chain_index));
    SSL_SESSION_set_ex_data(sess, chain_index, copy);
  }
  if (s->anchor != nullptr && anchor_index >= 0) {
    auto *old = static_cast<ktRootCA *>(SSL_SESSION_get_ex_data(sess, anchor_index));
    if (old != s->anchor) {
      AddRef(s->anchor);
      SSL_SESSION_set_ex_data(sess, anchor_index, s->anchor);
      ktFreePKobj(old);
    }
  }
  return 0;
}

int qvxSSL_complete(qvxSSL *conn, qvxSSL *obj, int result) noexcept {
  if (conn == nullptr || conn->done == nullptr) {
    return 0;
  }
  return conn->done(obj, conn->user, result);
}

int qvxSSL_checkCrl(qvxSSL *conn) noexcept {
  if (conn->session == nullptr) {
    return qvxSSL_complete(conn, conn, QVXSSL_NO_SESSION);
  }
  int vflags = qvxSSLparams_GetValidationFlags(conn->params);
  if ((vflags & (QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT)) == 0) {
    return qvxSSL_connected(conn);
  }
  auto *wait = new (std::nothrow) CrlWait{conn};
  if (wait == nullptr) {
    conn->val_result = -1000;
    return qvxSSL_complete(conn, conn, QVXSSL_CRL);
  }
  conn->crl_wait = wait;
  char text[kValTextSize] = {};
  int failing = -1;
  time_t earliest = 0;
  time_t until = -1;
  int rc = ktCert_ValCerts(conn->env, conn->session->anchor, conn->session->chain, nullptr,
                           &earliest, &until, qvxSSLparams_GetValParams(conn->params), text,
                           static_cast<int>(sizeof text), &failing, CrlValidationHandler, wait,
                           kValCheckRevocation);
  if (rc == -1) {
    // The handler answers later (or already did, inside the call, and freed
    // the wait): nothing of it is touched here.
    return 0;
  }
  conn->crl_wait = nullptr;
  delete wait;
  if (rc != 0 && text[0] != '\0') {
    HERROR_DEBUG(0, "qvxSSL_checkCrl: %s", text);
  }
  return CrlVerdict(conn, rc, "qvxSSL_checkCrl: crl validation failed");
}

int qvxSSL_connected(qvxSSL *conn) noexcept {
  if (HERROR_DEBUG_ON()) {
    X509 *peer = SSL_get0_peer_certificate(conn->ssl);
    herror_func(0, 0, "qvxSSL_connected: peer%s authenticated", peer != nullptr ? "" : " not");
    herror_func(0, 0, "qvxSSL_connected: current state: %s", SSL_state_string_long(conn->ssl));
    if (peer != nullptr && dodebugprt) {
      unsigned char *der = nullptr;
      int len = i2d_X509(peer, &der);
      if (len > 0) {
        herror_func(0, 0, "Certificate is:");
        ktCert_Herror_buf(der, len);
      }
      OPENSSL_free(der);
    }
  }
  return qvxSSL_complete(conn, conn, 0);
}

void qvxSSL_InitTimeout(void *arg) noexcept {
  auto *conn = static_cast<qvxSSL *>(arg);
  HERROR_DEBUG(0, "qvxSSL_InitTimeout: 0x%" PRIxPTR, zaric::ptr_value(conn));
  T_event_del_read(conn->env, conn->sock);
  T_event_deschedule(conn->env, qvxSSL_write_retry_cb, conn);
  qvxSSL_complete(conn, nullptr, QVXSSL_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Reading and writing through TLS

int qvxSSL_do_read(qvxSSL *conn, void *buf, int size) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return -1;
  }
  ERR_clear_error();
  int rc = SSL_read(conn->ssl, buf, size);
  if (rc > 0) {
    HERROR_DEBUG(0, "qvxSSL_do_read: read %d bytes", rc);
    return rc;
  }
  int err = SSL_get_error(conn->ssl, rc);
  bool retry = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  if (!retry || (SSL_get_shutdown(conn->ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
    conn->state = QVXSSL_ST_PEER_CLOSED;
    if (rc == 0) {
      ERR_clear_error();
      return 0;
    }
    HERROR_DEBUG(-2, "qvxSSL_do_Read: failed to read");
    SaveErrors(conn);
    // The connection takes -1 with a would-block socket error for "try
    // again": a TLS failure must not look like one.
    if (err != SSL_ERROR_SYSCALL) {
      SkSetLastError(WSAECONNABORTED);
    }
    return -1;
  }
  HERROR_DEBUG(0, "qvxSSL_do_read: return should retry rc = %d", rc);
  SaveErrors(conn);
  return KTASYNC_IO_RETRY;
}

int qvxSSL_do_write(qvxSSL *conn, const void *data, int size) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return -1;
  }
  ERR_clear_error();
  int rc = SSL_write(conn->ssl, data, size);
  if (rc > 0) {
    HERROR_DEBUG(0, "qvxSSL_do_write: write %d bytes", rc);
    return rc;
  }
  int err = SSL_get_error(conn->ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    HERROR_DEBUG(0, "qvxSSL_do_write: return should retry rc = %d", rc);
    return KTASYNC_IO_RETRY;
  }
  if (rc == 0 && err == SSL_ERROR_ZERO_RETURN) {
    return 0;
  }
  HERROR_DEBUG(0, "qvxSSL_do_write: failed to write");
  SaveErrors(conn);
  if (err != SSL_ERROR_SYSCALL) {
    SkSetLastError(WSAECONNABORTED);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Shutdown

int qvxSSL_StartShutdown(qvxSSL *conn) noexcept {
  if (conn == nullptr) {
    return 0;
  }
  T_event_deschedule(conn->env, qvxSSL_InitTimeout, conn);
  T_event_deschedule(conn->env, qvxSSL_write_retry_cb, conn);
  T_event_deschedule(conn->env, qvxSSL_start_cb, conn);
  switch (conn->state) {
    case QVXSSL_ST_CLIENT:
    case QVXSSL_ST_SERVER:
      // A handshake cut short has nothing to close: no close alert, and no
      // read that would carry the handshake on for a connection gone.
      HERROR_DEBUG(0, "qvxSSL_StartShutdown: fd=%d ended during the handshake", conn->sock);
      qvxSSL_Destroy(conn);
      break;
    case QVXSSL_ST_ESTABLISHED:
    case QVXSSL_ST_STOPPING:
      conn->state = QVXSSL_ST_CLOSING;
      if ((conn->flags & QVXSSL_FLAG_OWNS_SOCKET) != 0) {
        // Both handler slots of the socket are free: the KtConn removed its
        // own when it ended (or never resumed them during the handshake).
        T_event_set_write(conn->env, conn->sock, QvxShutdownHandler, conn);
        T_event_set_read(conn->env, conn->sock, QvxDrain, conn);
        T_event_schedule(conn->env, conn->timeout_ms, QvxShutdownTimeout, conn);
      } else {
        QvxShutdownHandler(-1, conn);
      }
      break;
    case QVXSSL_ST_CLOSING:
      HERROR_DEBUG(0, "qvxSSL_StartShutdown: fd=%d already closing", conn->sock);
      break;
    case QVXSSL_ST_PEER_CLOSED:
      HERROR_DEBUG(0, "qvxSSL_StartShutdown: fd=%d, peer already closed", conn->sock);
      QvxShutdownHandler(-1, conn);
      break;
    default:
      HERROR_DEBUG(0, "qvxSSL_StartShutdown: fd=%d unkown state %d", conn->sock, conn->state);
      qvxSSL_Destroy(conn);
      break;
  }
  return 0;
}

namespace {

int QvxShutdownHandler(int sock, void *arg) noexcept {
  auto *conn = static_cast<qvxSSL *>(arg);
  int rc;
  int err = SSL_ERROR_NONE;
  if (conn->state == QVXSSL_ST_PEER_CLOSED) {
    HERROR_DEBUG(0, "qvxSSL_ShutdownHandler: state is qvxSSL_St_PeerClosed");
    rc = 1;
  } else {
    ERR_clear_error();
    rc = SSL_shutdown(conn->ssl);
    err = rc < 0 ? SSL_get_error(conn->ssl, rc) : SSL_ERROR_NONE;
    HERROR_DEBUG(0, "qvxSSL_ShutdownHandler: rc=%d (%d) %s", rc, SSL_get_shutdown(conn->ssl),
                 SSL_state_string_long(conn->ssl));
  }
  if (sock != -1) {
    if (rc == 0) {
      // Our close alert is out; the peer's is awaited by the drain, but not
      // for long: the object goes at the next turn of the loop.
      if (!BIO_should_retry(SSL_get_wbio(conn->ssl))) {
        T_event_del_write(conn->env, conn->sock);
        T_event_reschedule(conn->env, 0, QvxShutdownTimeout, conn);
      }
      return 0;
    }
    if (rc < 0 && err == SSL_ERROR_WANT_WRITE) {
      // The socket cannot take the close alert yet: the write handler
      // comes back when it can (or the shutdown timeout ends it).
      ERR_clear_error();
      return 0;
    }
  }
  HERROR_DEBUG(0, "qvxSSL_ShutdownHandler: sync shutdown (fd=%d)", conn->sock);
  RemoveSocketHandlers(conn);
  T_event_deschedule(conn->env, QvxShutdownTimeout, conn);
  int result = 0;
  if (rc < 0) {
    HERROR_DEBUG(0, "qvxSSL_ShutdownHandler: Error during shutdown");
    SaveErrors(conn);
    result = QVXSSL_SHUTDOWN;
  }
  qvxSSL_Destroy(conn);
  return result;
}

int QvxDrain(int sock, void *arg) noexcept {
  static const char kName[] = "qvxSSL_ShutdownHandler_in_sock";
  auto *conn = static_cast<qvxSSL *>(arg);
  HERROR_DEBUG(0, "%s: called", kName);
  if (conn->state != QVXSSL_ST_PEER_CLOSED) {
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kDrainPiece]);
    if (piece == nullptr) {
      return 0;  // tried again at the next readiness, or the timeout ends it
    }
    int rc;
    int pieces = 0;
    ERR_clear_error();
    do {
      rc = SSL_read(conn->ssl, piece.get(), kDrainPiece);
    } while (rc > 0 && ++pieces < kDrainPiecesPerCall);
    if (rc > 0) {
      // A peer that keeps sending must not hold the loop: the rest waits
      // for the next readiness (or the shutdown timeout).
      return 0;
    }
    int err = SSL_get_error(conn->ssl, rc);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ && SSL_get_shutdown(conn->ssl) != SSL_RECEIVED_SHUTDOWN) {
      return 0;
    }
    HERROR_DEBUG(0, "%s: Received shutdown", kName);
    conn->state = QVXSSL_ST_PEER_CLOSED;
  }
  return QvxShutdownHandler(sock, conn);
}

void QvxShutdownTimeout(void *arg) noexcept {
  auto *conn = static_cast<qvxSSL *>(arg);
  HERROR_DEBUG(0, "qvxSSL_ShutdownTimeout: 0x%" PRIxPTR, zaric::ptr_value(conn));
  RemoveSocketHandlers(conn);
  qvxSSL_Destroy(conn);
}

}  // namespace

int qvxSSL_Destroy(qvxSSL *conn) noexcept {
  if (conn == nullptr) {
    return 0;
  }
  if (conn->crl_wait != nullptr) {
    static_cast<CrlWait *>(conn->crl_wait)->conn = nullptr;
    conn->crl_wait = nullptr;
  }
  T_event_deschedule(conn->env, qvxSSL_InitTimeout, conn);
  T_event_deschedule(conn->env, qvxSSL_write_retry_cb, conn);
  T_event_deschedule(conn->env, qvxSSL_start_cb, conn);
  T_event_deschedule(conn->env, QvxShutdownTimeout, conn);
  if (conn->ssl != nullptr) {
    SSL_free(conn->ssl);  // with its BIOs; the socket stays open
    conn->ssl = nullptr;
  }
  if (conn->session != nullptr) {
    qvxSSLsession_Free(conn->session);
  }
  if (conn->params != nullptr) {
    qvxSSLparams_Free(conn->params);
  }
  qvxDH_free(const_cast<qvxDH *>(conn->tmp_dh));
  if ((conn->flags & QVXSSL_FLAG_OWNS_SOCKET) != 0) {
    RemoveSocketHandlers(conn);
    if (SkClose(conn->sock) == 0) {
      HERROR_DEBUG(0, "qvxSSL_Destroy: closed fd %d", conn->sock);
    } else {
      HERROR_DEBUG(-2, "qvxSSL_Destroy: failed to close socket");
    }
  }
  free(conn);
  return 0;
}

// ---------------------------------------------------------------------------
// The revocation check the sslca methods run themselves

int qvxSSL_ValidateRevocation(qvxSSL *conn,
                              void (*cb)(int result, int reserved, int failing, time_t until,
                                         void *arg),
                              void *arg) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  if (conn->session == nullptr || conn->session->chain == nullptr || cb == nullptr) {
    return -1;
  }
  ktValCertsArgs args;
  args.env = conn->env;
  args.rootCA = conn->session->anchor;
  args.chain = conn->session->chain;
  args.params = qvxSSLparams_GetValParams(conn->params);
  args.callback = cb;
  args.opaque = arg;
  args.flags = kValCheckRevocation;
  int rc = ktCert_ValCertsAsync(&args);
  if (rc >= -1) {
    return 0;
  }
  conn->val_result = rc;
  return -1;
}

// ---------------------------------------------------------------------------
// Accessors

qvxSSLparams *qvxSSL_GetParams(const qvxSSL *conn) noexcept {
  return conn != nullptr ? conn->params : nullptr;
}

qvxSSLsession *qvxSSL_GetSession(const qvxSSL *conn) noexcept {
  return conn != nullptr ? conn->session : nullptr;
}

ktKeyHolder *qvxSSL_GetKeyHolder(const qvxSSL *conn) noexcept {
  return conn != nullptr ? qvxSSLparams_GetKeyHolder(conn->params) : nullptr;
}

int qvxSSL_GetFlags(const qvxSSL *conn) noexcept {
  return conn != nullptr ? conn->flags : 0;
}

void qvxSSL_SetFlags(qvxSSL *conn, int flags) noexcept {
  if (conn != nullptr) {
    conn->flags |= flags;
  }
}

int qvxSSL_HasSSL(const qvxSSL *conn) noexcept {
  return conn != nullptr && conn->ssl != nullptr ? 1 : 0;
}

const char *qvxSSL_Version(const qvxSSL *conn) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return "unknown";
  }
  switch (SSL_version(conn->ssl)) {
    case SSL3_VERSION:
      return "SSLv3";
    case TLS1_VERSION:
      return "TLSv1";
    default:
      return "unknown";
  }
}

int qvxSSL_SessionReused(const qvxSSL *conn) noexcept {
  return conn != nullptr && conn->ssl != nullptr && SSL_session_reused(conn->ssl) ? 1 : 0;
}

unsigned long qvxSSL_LastError(const qvxSSL *conn) noexcept {
  return conn != nullptr ? conn->saved_error : 0;
}

int qvxSSL_PeerCertPresent(const qvxSSL *conn) noexcept {
  return conn != nullptr && conn->ssl != nullptr && SSL_get0_peer_certificate(conn->ssl) != nullptr
             ? 1
             : 0;
}

int qvxSSL_PeerCertDER(const qvxSSL *conn, unsigned char *buf) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return -1;
  }
  X509 *peer = SSL_get0_peer_certificate(conn->ssl);
  if (peer == nullptr) {
    return 0;
  }
  if (buf == nullptr) {
    return i2d_X509(peer, nullptr);
  }
  unsigned char *p = buf;
  return i2d_X509(peer, &p);
}

int qvxSSL_GetPeerDHPublic(const qvxSSL *conn, unsigned char *buf) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return 0;
  }
  const qvxDH *peer = SSL_get_peer_dh(conn->ssl);
  const BIGNUM *pub = peer != nullptr ? peer->pub_key : nullptr;
  int n = BnBytes(pub);
  if (n > 0 && buf != nullptr) {
    BN_bn2bin(pub, buf);
  }
  return n;
}

int qvxSSL_GetMasterKey(const qvxSSL *conn, unsigned char *buf) noexcept {
  if (conn == nullptr) {
    return QVXSSL_NO_SSL;
  }
  if (conn->session == nullptr || conn->session->sess == nullptr) {
    return QVXSSL_NO_SESSION;
  }
  unsigned char key[SSL_MAX_MASTER_KEY_LENGTH];
  size_t n = MasterKeyOf(conn->session->sess, key);
  if (buf != nullptr) {
    memcpy(buf, key, n);
  }
  OPENSSL_cleanse(key, sizeof key);
  return static_cast<int>(n);
}

int qvxSSL_SameMasterKey(const qvxSSLsession *a, const qvxSSLsession *b) noexcept {
  if (a == nullptr || b == nullptr || a->sess == nullptr || b->sess == nullptr) {
    return -1;
  }
  unsigned char ka[SSL_MAX_MASTER_KEY_LENGTH];
  unsigned char kb[SSL_MAX_MASTER_KEY_LENGTH];
  size_t na = MasterKeyOf(a->sess, ka);
  size_t nb = MasterKeyOf(b->sess, kb);
  int same = na == nb && CRYPTO_memcmp(ka, kb, na) == 0 ? 1 : 0;
  OPENSSL_cleanse(ka, sizeof ka);
  OPENSSL_cleanse(kb, sizeof kb);
  return same;
}

int qvxSSL_GetSessionId(const qvxSSLsession *s, unsigned char *buf, size_t size) noexcept {
  if (s == nullptr || s->sess == nullptr || buf == nullptr ||
      size < SSL_MAX_SSL_SESSION_ID_LENGTH) {
    return -1;
  }
  unsigned int len = 0;
  const unsigned char *id = SSL_SESSION_get_id(s->sess, &len);
  memset(buf, 0, SSL_MAX_SSL_SESSION_ID_LENGTH);
  memcpy(buf, id, len < SSL_MAX_SSL_SESSION_ID_LENGTH ? len : SSL_MAX_SSL_SESSION_ID_LENGTH);
  return 0;
}
