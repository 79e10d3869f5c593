// The "ssl" and "sslclear" methods: TLS with anonymous DH on both sides'
// static DH keys, then a proof of the DH public value each side used, keyed
// with the peer's control security key (HMAC-SHA1 over the master secret and
// the value). The peer's value is remembered ("dhpubkey" in its record of
// "sslauthkeys.C"), so a later connection is known by it or by resuming the
// peer's stored session ("sess" in "sslsess.C"). "sslclear" runs the same
// exchange and then stops TLS; the rest of the connection is in the clear.
//
// Wire after TLS is up, both directions, each side sends before it reads:
// u32 flag (1 when the sender lacks the peer's key, else 0 — 2 is never
// sent, though a peer's 2 still asks for a resync); for an exchange u32 20
// and the proof; for a resync u32 length and the public value.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_SSL_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_SSL_H

#include "platform/loop/ktasync.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/tls/qvxssl.h"

// One per method ("ssl", "sslclear"); both opaques of the method.
struct vix_ssl_data {
  keyfile *auth_keys;     // "sslauthkeys.C", own records from vix_ssl_new_own_record
  keyfile *sessions;      // "sslsess.C", or NULL
  long session_lifetime;  // seconds, 18000 by default
};

// vix_ssl_data_create: the key files (the second only with a path), both
// with |method_name| as their callbacks' argument and |on_save| (may be
// NULL) as their save hook; own records come from vix_ssl_new_own_record. A
// lifetime of 0 (or below) means 18000. NULL on failure.
vix_ssl_data *vix_ssl_data_create(const char *keys_path, const char *sessions_path,
                                  keyfile_save_cb on_save, long lifetime,
                                  const char *method_name) noexcept;
// vix_ssl_data_free frees the key files and the object. NULL is fine.
void vix_ssl_data_free(vix_ssl_data *data) noexcept;

// The method's steps, declared for the tests. |peer_record| is the peer's
// record name in the key file (kta1_peer_record_name); |conn| the
// connection's TLS object once TLS is up.

// vix_ssl_new_own_record: a new own record (a fresh DH key on "skip1024" as
// the unnamed child and its "hash"), or NULL.
KtSet *vix_ssl_new_own_record(void *arg) noexcept;
// vix_ssl_make_params: TLS parameters (set 14, anonymous DH at level
// "strong", the own DH key as the static pair; one reference for the
// caller), or NULL without the peer's record, the own record or its key.
// With |stored| the peer's stored session (one reference, or NULL) comes
// back through it.
qvxSSLparams *vix_ssl_make_params(vix_ssl_data *data, const char *peer_record,
                                  qvxSSLsession **stored) noexcept;
// vix_ssl_lacks_peer_key: 1 when the peer's record has no "dhpubkey", 0
// when it has one, -1 without the record.
int vix_ssl_lacks_peer_key(vix_ssl_data *data, const char *peer_record) noexcept;
// vix_ssl_decide joins the own flag (vix_ssl_lacks_peer_key) and the peer's:
// 1 exchange proofs, 0 same keys, 2 resync, -1 refused (with an error
// output naming |peer_name| when one side wants an exchange the other
// cannot make).
int vix_ssl_decide(int own, int peer, const char *peer_name) noexcept;
// ktauthssl_known_connection: 1 when |conn| resumed the peer's stored
// session (same master secret), or when the peer's DH value in the
// handshake is its stored "dhpubkey" (the session is then stored for the
// peer); 0 when not known; -1 for missing arguments.
int ktauthssl_known_connection(vix_ssl_data *data, const char *peer_record, qvxSSL *conn) noexcept;
// vix_ssl_check_peer_hmac checks the peer's proof of the DH value it used
// in the handshake: 0 when it matches (the value and the session are then
// stored, a failure to store them only logged), else -1.
int vix_ssl_check_peer_hmac(vix_ssl_data *data, const char *peer_record, qvxSSL *conn,
                            const unsigned char *proof, int len) noexcept;
// vix_ssl_my_public_value writes the own DH public value, big-endian, into
// |out| (|cap| bytes, at most 256 used): its length, or -1.
int vix_ssl_my_public_value(vix_ssl_data *data, unsigned char *out, int cap) noexcept;
// vix_ssl_my_key_hmac writes the proof of the own public value on |conn|
// (20 bytes) into |out|: 0, or -1 without the value or the peer's control
// security key ("Failed to locate %s's control security key").
int vix_ssl_my_key_hmac(vix_ssl_data *data, const char *peer_record, qvxSSL *conn,
                        unsigned char *out) noexcept;
// vix_ssl_store_peer_key stores |value| (1 to 512 bytes) as the peer's
// "dhpubkey" with the own key's "hash"; the record's other fields stay.
// 0 or -1.
int vix_ssl_store_peer_key(vix_ssl_data *data, const char *peer_record, const unsigned char *value,
                           int len) noexcept;
// vix_ssl_stored_session: the peer's stored TLS session (one reference for
// the caller), or NULL.
qvxSSLsession *vix_ssl_stored_session(vix_ssl_data *data, const char *peer_record) noexcept;
// vix_ssl_store_session stores |conn|'s session with the method's lifetime
// as the peer's "sess" in the session file: 0 (also without a session
// file), or -1.
int vix_ssl_store_session(vix_ssl_data *data, const char *peer_record, qvxSSL *conn) noexcept;

// The handlers; the method frame's opaque on entry is the vix_ssl_data.
// Server failures refuse the peer (vixauth_fail), client failures end the
// connection, each with its code recorded.
int auth_SSLdh_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdh_clnt_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdhclear_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdhclear_clnt_handler(KtConn *conn, void *data, int len) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_SSL_H
