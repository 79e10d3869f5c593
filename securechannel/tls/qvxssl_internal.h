// What the wrapper's files share and nobody else calls.
#ifndef ZARIC_SECURECHANNEL_TLS_QVXSSL_INTERNAL_H
#define ZARIC_SECURECHANNEL_TLS_QVXSSL_INTERNAL_H

#include "securechannel/tls/qvxssl.h"

// The transport functions of the table qvxSSL_init builds (qvxssl_async.cc):
// |ctx| is the qvxSSL. Read and write return the byte count, 0 when the peer
// closed, -1 on error and KTASYNC_IO_RETRY (-6) to retry later; close starts
// the TLS shutdown; pending answers from SSL_pending / SSL_has_pending and
// the replay filter's remaining bytes, never by reading the socket.
int qvxSSL_io_read(void *ctx, void *buf, int size);
int qvxSSL_io_write(void *ctx, const void *data, int size);
int qvxSSL_io_close(void *ctx);
int qvxSSL_io_pending(void *ctx);

// qvxSSL_from_ssl: the connection object in |ssl|'s application data 0.
qvxSSL *qvxSSL_from_ssl(const SSL *ssl) noexcept;

// Between the connection (qvxssl_conn.cc) and its event-loop glue
// (qvxssl_async.cc):
// qvxSSL_complete calls the completion callback with (|obj|, user, result)
// unless the connection's owner has let go of it (the transport's close ran):
// the callback's result, or 0 when it was not called.
int qvxSSL_complete(qvxSSL *conn, qvxSSL *obj, int result) noexcept;
// qvxSSL_InitTimeout: the handshake timeout (argument: the qvxSSL).
void qvxSSL_InitTimeout(void *conn) noexcept;
// qvxSSL_start_cb: the start callback the glue schedules (argument: the
// qvxSSL); descheduled when the connection shuts down.
void qvxSSL_start_cb(void *conn) noexcept;
// qvxSSL_write_retry_cb: the retry of a handshake step that had to wait to
// write (argument: the qvxSSL); descheduled with the handshake timeout.
void qvxSSL_write_retry_cb(void *conn) noexcept;
// qvxSSL_checkCrl: the end-of-handshake CRL check, which ends in the
// completion callback; its result.
int qvxSSL_checkCrl(qvxSSL *conn) noexcept;
// qvxSSL_connected: the handshake is accepted; the completion callback's
// result.
int qvxSSL_connected(qvxSSL *conn) noexcept;

#endif  // ZARIC_SECURECHANNEL_TLS_QVXSSL_INTERNAL_H
