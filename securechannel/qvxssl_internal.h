// What the wrapper's files share and nobody else calls.
#ifndef ZARIC_SECURECHANNEL_QVXSSL_INTERNAL_H
#define ZARIC_SECURECHANNEL_QVXSSL_INTERNAL_H

#include "securechannel/qvxssl.h"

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

#endif  // ZARIC_SECURECHANNEL_QVXSSL_INTERNAL_H
