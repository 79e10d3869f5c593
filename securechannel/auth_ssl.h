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
#ifndef ZARIC_SECURECHANNEL_AUTH_SSL_H
#define ZARIC_SECURECHANNEL_AUTH_SSL_H

#include "platform/loop/ktasync.h"
#include "securechannel/qvxssl.h"

struct keyfile;

// One per method ("ssl", "sslclear"); both opaques of the method.
struct vix_ssl_data {
  keyfile *auth_keys;     // "sslauthkeys.C", own records from vix_ssl_new_own_record
  keyfile *sessions;      // "sslsess.C", or NULL
  long session_lifetime;  // seconds, 18000 by default
};

// vix_ssl_data_create: the key files (the second only with a path); a
// lifetime of 0 means 18000. NULL on failure. |on_save| is the key files'
// save hook (may be NULL).
vix_ssl_data *vix_ssl_data_create(const char *keys_path, const char *sessions_path,
                                  void (*on_save)(void *), long lifetime,
                                  const char *method_name) noexcept;
void vix_ssl_data_free(vix_ssl_data *data) noexcept;

// The method's steps, declared for the tests.
KtSet *vix_ssl_new_own_record(void *arg) noexcept;
qvxSSLparams *vix_ssl_make_params(vix_ssl_data *data, const char *peer_record,
                                  qvxSSLsession **stored) noexcept;
int vix_ssl_lacks_peer_key(vix_ssl_data *data, const char *peer_record) noexcept;
int vix_ssl_decide(int own, int peer, const char *peer_name) noexcept;
int ktauthssl_known_connection(vix_ssl_data *data, const char *peer_record,
                               qvxSSL *conn) noexcept;
int vix_ssl_check_peer_hmac(vix_ssl_data *data, const char *peer_record, qvxSSL *conn,
                            const unsigned char *proof, int len) noexcept;

int auth_SSLdh_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdh_clnt_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdhclear_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLdhclear_clnt_handler(KtConn *conn, void *data, int len) noexcept;

#endif  // ZARIC_SECURECHANNEL_AUTH_SSL_H
