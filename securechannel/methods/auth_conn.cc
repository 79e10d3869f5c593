/*
 * Shared helpers for the authentication methods: framing set messages behind a big-endian length
 * word, decoding received bodies, the server's refusal path, and a TLS end callback. vixauth_fail
 * switches the connection's handler to ktd_error and sets state 0, so the next call after the
 * refusal word closes the connection.
 */
#include "securechannel/methods/auth_conn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/handshake/vix_ctx.h"

int vixauth_send_set(KtConn *conn, KtSet *set) noexcept {
  if (conn == nullptr || set == nullptr) {
    return -1;
  }
  int len = 0;
  unsigned char *body = EncodeKtSet(set, &len);
  // The bound keeps len + 4 within int for the allocation and the send length.
  if (body == nullptr || len < 0 || len > INT32_MAX - 4) {
    free(body);
    return -1;
  }
  // The length word and the body go out as one piece, so that a transport
  // sees the message whole.
  int rc = -1;
  auto *piece = static_cast<unsigned char *>(malloc(static_cast<size_t>(len) + 4));
  if (piece != nullptr) {
    uint32_t n = static_cast<uint32_t>(len);
    // Example: len 300 (0x12C) gives the bytes 00 00 01 2C.
    piece[0] = static_cast<unsigned char>(n >> 24);
    piece[1] = static_cast<unsigned char>(n >> 16);
    piece[2] = static_cast<unsigned char>(n >> 8);
    piece[3] = static_cast<unsigned char>(n);
    memcpy(piece + 4, body, static_cast<size_t>(len));
    rc = ktasync_conn_send(conn, piece, len + 4) == 0 ? 0 : -1;
  }
  free(piece);
  free(body);
  return rc;
}

KtSet *vixauth_decode_set(const void *data, int len) noexcept {
  if (data == nullptr || len <= 0) {
    return nullptr;
  }
  return DecodeKtSet(static_cast<const unsigned char *>(data), len);
}

int ktd_error(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  // State 0 is what vixauth_fail sets; any other state is only logged differently, and both paths
  // close.
  if (conn->state == 0) {
    HERROR_DEBUG(0, "ktd_error: %d: closing connection", conn->id);
  } else {
    HERROR_DEBUG(0, "ktd_error: %d: unknown state %d", conn->id, conn->state);
  }
  return KTASYNC_HANDLER_CLOSE;
}

int vixauth_fail(KtConn *conn) noexcept {
  zaric::error(0, 0, "Authentication from %s failed", KtPeer_get_name(conn->vix_peer));
  conn->handler = ktd_error;
  conn->state = 0;
  ktasync_conn_get(conn, 0);
  // The word 0 tells the client that the method failed; ktd_error ends the
  // connection once it has gone.
  ktasync_conn_send_int(conn, 0);
  return KTASYNC_HANDLER_CONTINUE;
}

void vixauth_record_conn_error(KtConn *conn) noexcept {
  // A missing or empty name records no error.
  if (conn != nullptr && conn->name != nullptr && conn->name[0] != '\0') {
    vix_conn_set_error(conn, kVixAuthSslLayer, "%s", conn->name);
  }
}
