// What the authentication methods share on a connection: set messages, the
// server's way of refusing a peer, and the end callback that turns the TLS
// layer's last error text into an error code.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_CONN_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_CONN_H

#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"

// The largest set message a method accepts from a peer.
enum : int { VIXAUTH_MAX_SET_MESSAGE = 10240 };

// vixauth_send_set queues |set| as a u32 big-endian length and its binary
// form, as one piece: 0, or -1 when it cannot be encoded or queued.
int vixauth_send_set(KtConn *conn, KtSet *set) noexcept;

// vixauth_decode_set decodes a received set message body (|len| bytes, the
// length word already read): a new node (count 0, the caller's), or NULL
// for bytes that do not decode as a set (DecodeKtSet, which ignores bytes
// after the set's data part).
KtSet *vixauth_decode_set(const void *data, int len) noexcept;

// vixauth_fail is the server side's end of a failed method: error output
// "Authentication from %s failed", the result word 0 queued and ktd_error
// installed to end the connection once it has gone (the client then
// records 122). Returns 1, the handler result to return.
int vixauth_fail(KtConn *conn) noexcept;

// ktd_error ends the connection when the word has been sent.
int ktd_error(KtConn *conn, void *data, int len) noexcept;

// vixauth_record_conn_error is an end callback for the TLS-based methods:
// records 301 with the connection's text when it has one: its name
// (KtConn::name), where the TLS layer leaves its last error text.
void vixauth_record_conn_error(KtConn *conn) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_CONN_H
