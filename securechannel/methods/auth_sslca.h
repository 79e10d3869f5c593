// The certificate-based methods: the symmetric "sslca", "sslca_comp",
// "sslca_rc4", "sslca_rc4_comp", the clear "sslca_clear", and the
// asymmetric "asym_sslca*" (only the server presents a certificate). Before
// TLS the client names its root CAs (or asks for the server's); after it
// each side offers the other a newer CRL of its CA; then the peer's
// certificate must name the peer's VIX name and, when the TLS parameters
// ask for it, pass an asynchronous revocation check.
//
// A received CRL is stored only when its issuer is a root CA of the key
// holder, its signature verifies with that CA's key, and it is newer than
// the CRL held for that same CA; otherwise it is ignored (not an error).
//
// While a method runs, its connection keeps a record of its own (the
// connection's single-call flag as it was, the certified key to present):
// concurrent handshakes of one method share nothing but the method data.
// A revocation check that outlives its connection finds it gone and does
// nothing.
//
// Wire: client "client_ca_cert_req" or "client_ca_list"; server
// "sslca_server_ca_cert" or "sslca_ca_list_finish"; TLS handshake; client
// "client_crl_req"; server "server_crl_answer"; client "client_crl_answer";
// each a set sent as a u32 length and its binary form.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_H

#include <ctime>

#include "platform/loop/ktasync.h"
#include "securechannel/tls/qvxssl.h"

class ktCRL;

// One per method and side; both opaques of a symmetric method.
struct vix_sslca_data {
  qvxSSLparams *params;  // one reference
  char *crl_dir;         // the SDK directory (owned copy)
  int cache_sessions;    // TLS sessions stored in / offered from the database
  int suite;             // 0 to 12
  long session_lifetime; // seconds, 18000 by default
};

// Suite codes 0 to 12: the TLS parameter set and validation flags.
struct sslca_suite {
  int prefs;
  int validation_flags;
};
// NULL above 12.
const sslca_suite *sslca_suite_params(int suite) noexcept;
// Whether |suite| is an asymmetric client suite (7, 8, 11, 12).
bool sslca_is_asym_client(int suite) noexcept;

vix_sslca_data *sslcaInit_Ex(int suite, ktKeyHolder *key_holder, const char *dir, long lifetime,
                             int cache_sessions) noexcept;
vix_sslca_data *sslcaInit_cached(int suite, ktKeyHolder *key_holder, const char *dir,
                                 long lifetime) noexcept;
vix_sslca_data *sslcaInitQV(const char *password, int suite, const unsigned char *buf, int len,
                            const char *dir, long lifetime) noexcept;
vix_sslca_data *sslcaInitQV_Ex(const char *prefix, const char *vix_name, int suite,
                               const unsigned char *buf, int len, const char *dir,
                               long lifetime, int cache_sessions) noexcept;
vix_sslca_data *sslcaInitQV_name(const char *vix_name, int suite, const unsigned char *buf,
                                 int len, const char *dir, long lifetime) noexcept;
void vix_sslca_data_free(vix_sslca_data *data) noexcept;
ktKeyHolder *vix_sslca_get_keyholder(const vix_sslca_data *data) noexcept;

// The TLS sessions in the host's session database (sess_db.h): the
// database records' conversions and the lookup installed in the contexts.
// sslca_read_session: 1 with a new session object (one reference, the
// caller's) read for (suite, peer) with |key_holder|, or -1.
// sslca_write_session: 0, or -1 (logged; the method goes on without).
// sslca_read_session_byId: the lookup; the method data comes from slot 1 of
// the connection's context. It hands back the first record with that
// identifier that turns into a session with the key holder (|key_holder|,
// else the method data's), walking past records of other key holders (the
// other end of a connection on the same host stores the same identifier):
// 0 with the session (one reference, the caller's), or -1.
int sslca_read_session(int suite, const char *peer, qvxSSLsession **out, const char *dir,
                       ktKeyHolder *key_holder) noexcept;
int sslca_write_session(int suite, const char *peer, qvxSSLsession *session,
                        const char *dir) noexcept;
int sslca_read_session_byId(qvxSSL *conn, const unsigned char *id, int id_len,
                            qvxSSLsession **out, ktKeyHolder *key_holder) noexcept;

// sslca_put_crl stores one received CRL (DER) under the rule above: 0 when
// stored or ignored, -1 when a CRL to store could not be written.
int sslca_put_crl(vix_sslca_data *data, ktKeyHolder *key_holder, const unsigned char *der,
                  int len) noexcept;

int auth_sslca_client_handler(KtConn *conn, void *data, int len) noexcept;
int auth_sslca_srv_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLcaclear_clnt_handler(KtConn *conn, void *data, int len) noexcept;
int auth_SSLcaclear_srv_handler(KtConn *conn, void *data, int len) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_H
