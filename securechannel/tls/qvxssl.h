// The TLS wrapper: the system's PKI objects (key holders, certified keys,
// chains, DNs) under the TLS engine of tls_layer.h.
//
//  - qvxSSLparams: what one authentication method's connections share: a TLS
//    context made from preference bits, the key holder, validation flags and
//    parameters, the cipher list and the session lookup. Reference-counted.
//  - qvxSSLsession: a TLS session with the peer's chain and trust anchor as
//    the system validated them, and the digest of the own certificate used.
//    Reference-counted; has a stored form (qvxSSLsession_ToBuf / FromBuf).
//  - qvxSSL: one TLS connection, driven from the event loop on a KtConn's
//    socket and then installed as the KtConn's transport, so that the SDK's
//    datagrams flow through TLS. The "clear" methods stop TLS again.
//
// Results are 0 or the negative codes below (qvxSSL_error_text); functions
// returning objects return NULL after one debug line. Everything runs on the
// event loop's thread except qvxSSL_init, which is safe anywhere.
//
// Every context speaks TLS 1.0 only (tls_layer.h). The preference bits that
// chose SSLv2 or SSLv3 choose TLS 1.0 too, and the bit that would switch
// TLS 1.0 off is ignored: it would leave no protocol.
#ifndef ZARIC_SECURECHANNEL_TLS_QVXSSL_H
#define ZARIC_SECURECHANNEL_TLS_QVXSSL_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "securechannel/tls/tls_layer.h"

class ktCert;
class ktCerts;
class ktCertifiedKey;
class ktDN;
class ktKeyHolder;
class ktRootCA;
class ktValParams;
class KtSet;
class ktPubKey;
struct KtConn;
struct ktd_env;
struct IOFuncs;
struct qvxSSL;
struct qvxSSLsession;

// ---------------------------------------------------------------------------
// Codes

enum : int {
  QVXSSL_OK = 0,
  QVXSSL_ASYNC = 1,
  QVXSSL_SYNC_WOULD_BLOCK = 2,
  QVXSSL_OK_NO_CRL = 3,
  QVXSSL_TIMEOUT = -1,
  QVXSSL_INTERNAL = -2,
  QVXSSL_SSL_LIB = -3,
  QVXSSL_AUTH = -4,
  QVXSSL_RETRY = -6,
  QVXSSL_SHUTDOWN = -7,
  QVXSSL_NO_PARAMS = -10,
  QVXSSL_NO_CIPHER = -11,
  QVXSSL_NO_SSL = -12,
  QVXSSL_NO_CTX = -13,
  QVXSSL_NO_SESSION = -14,
  QVXSSL_NO_SOCKET = -15,
  QVXSSL_NO_HOST = -16,
  QVXSSL_NO_OBJECT = -17,
  QVXSSL_NO_INPUT = -19,
  QVXSSL_NO_KEYHOLDER = -20,
  QVXSSL_NO_CERT = -21,
  QVXSSL_NO_CERT_KEY = -22,
  QVXSSL_NO_RSA = -23,
  QVXSSL_NO_CA_CERT = -24,
  QVXSSL_SET_KEY = -25,
  QVXSSL_SET_CA_LIST = -26,
  QVXSSL_CIPHER = -30,
  QVXSSL_NO_KTCONN = -40,
  QVXSSL_KTCONN = -41,
  QVXSSL_CRL = -50,
  QVXSSL_SESSION_MISMATCH = -51,
  QVXSSL_NO_SET = -60,
  QVXSSL_NOT_IMPLEMENTED = -100,
};

// Preference bits of a parameter object.
enum : int {
  QVXSSL_PREF_MD5 = 0x01,        // the MD5 cipher table
  QVXSSL_PREF_SSLV2 = 0x04,      // SSLv2-capable (TLS 1.0 here)
  QVXSSL_PREF_SSLV3 = 0x08,      // with 0x04: SSLv2/v3/TLSv1 (TLS 1.0 here)
  QVXSSL_PREF_TLSV1 = 0x10,      // TLSv1 (TLS 1.0 here)
  QVXSSL_PREF_COMPRESS = 0x20,   // record compression offered (method 125)
  QVXSSL_PREF_3DES = 0x40,       // the triple-DES cipher table
  QVXSSL_PREF_NO_CACHE = 0x80,   // no server session cache
};

// Validation flags of a parameter object.
enum : int {
  QVXSSL_VAL_VERIFY = 1,          // verify the peer
  QVXSSL_VAL_REQUIRE = 2,         // verify and refuse a peer without certificate
  QVXSSL_VAL_NONE = 4,            // no verification (wins over 1 and 2)
  QVXSSL_VAL_CRL = 8,             // CRL check of the peer chain
  QVXSSL_VAL_CRL_TOLERANT = 16,   // a CRL that cannot be had is tolerated
};

// Cipher classes.
enum : int { QVXSSL_CLASS_ADH = 1, QVXSSL_CLASS_CERT = 2 };

// Connection flags.
enum : int {
  QVXSSL_FLAG_METHOD_CHECKS_CRL = 1,  // the authentication method checks CRLs
  QVXSSL_FLAG_OWNS_SOCKET = 4,        // owns its socket, driven by the loop
};

// Connection states.
enum : int {
  QVXSSL_ST_NEW = 0,
  QVXSSL_ST_CLIENT = 1,
  QVXSSL_ST_SERVER = 2,
  QVXSSL_ST_ESTABLISHED = 3,
  QVXSSL_ST_CLOSING = 4,
  QVXSSL_ST_PEER_CLOSED = 6,
  QVXSSL_ST_STOPPING = 7,
  QVXSSL_ST_STOPPED = 8,
};

// ---------------------------------------------------------------------------
// Parameter objects

// The session lookup installed by the sslca methods: a session object with
// one reference for the caller in |*out| and 0, or a negative value when no
// stored session matches.
typedef int (*qvxSSL_session_lookup_fn)(qvxSSL *conn, const unsigned char *id, int id_len,
                                        qvxSSLsession **out, ktKeyHolder *key_holder);

// The most suites a context's list may hold for the connections to take it
// as it is (qvxSSLparams.built_ids).
constexpr int QVXSSL_BUILT_MAX = 64;

struct qvxSSLparams {
  int prefs;                       // preference bits
  SSL_CTX *ctx;                    // owned; app data 0 is this object
  int validation_flags;            // QVXSSL_VAL_*, 1 at creation
  char *cipher_list;               // owned (malloc), or NULL
  int refs;                        // 1 at creation
  ktKeyHolder *key_holder;         // one reference, or NULL
  qvxDH *dh;                       // static pair of the ssl method (owned), or NULL
  int classes;                     // QVXSSL_CLASS_*
  qvxSSL_session_lookup_fn lookup; // or NULL
  ktValParams *val_params;         // owned; the defaults at creation
  // The context's suites as cipher_list made them (ids in order), so that a
  // connection that starts with exactly these need not be given the list
  // again; built_known false when not known.
  bool built_known;
  int built_count;
  uint32_t built_ids[QVXSSL_BUILT_MAX];
  // The own certified key last presented by a connection of these params
  // (one reference, or NULL) with the engine's key and certificate made
  // from it (one reference each), for the next connection that presents it.
  ktCertifiedKey *own_key;
  EVP_PKEY *own_pkey;
  X509 *own_x509;
  // The session digest of own_key (qvxSSLsession_SetMD), when own_md_known.
  bool own_md_known;
  unsigned char own_md[20];
  // The DER of the root CA names the context's client CA list was made of,
  // in order, when ctx_ca_names_known: server connections whose key holder
  // has exactly these root CAs use the context's list.
  bool ctx_ca_names_known;
  std::vector<std::string> *ctx_ca_names;  // owned, or NULL
};

// qvxSSL_init runs once per process: the transport table, the system random
// generator as OpenSSL's random method, the TLS layer (tls_layer_init), the
// SSL_CTX / SSL ex_data slots beyond slot 0. 1 when it had run before, else 0.
int qvxSSL_init() noexcept;
// qvxSSL_iofuncs: the transport table made by qvxSSL_init (owned by the
// wrapper).
IOFuncs *qvxSSL_iofuncs() noexcept;
// The index of the context's application slot |slot| (0 is OpenSSL's app
// data; 1 holds an authentication method's data). -1 for an unknown slot.
int qvxSSL_ctx_ex_index(int slot) noexcept;

SSL_CTX *qvxSSLctx_New(qvxSSLparams *params, int prefs) noexcept;
void qvxSSLctx_Free(SSL_CTX *ctx) noexcept;

qvxSSLparams *qvxSSLparams_New(int prefs) noexcept;
void qvxSSLparams_Ref(qvxSSLparams *params) noexcept;
int qvxSSLparams_Free(qvxSSLparams *params) noexcept;
int qvxSSLparams_SetKeyHolder(qvxSSLparams *params, ktKeyHolder *key_holder) noexcept;
int keyholderChainsToCTX(qvxSSLparams *params) noexcept;
ktKeyHolder *qvxSSLparams_GetKeyHolder(const qvxSSLparams *params) noexcept;
void qvxSSLparams_SetValidationFlags(qvxSSLparams *params, int flags) noexcept;
int qvxSSLparams_GetValidationFlags(const qvxSSLparams *params) noexcept;
int qvxSSLparams_VerifyMode(const qvxSSLparams *params) noexcept;
void qvxSSLparams_SetValParams(qvxSSLparams *params, const ktValParams *val) noexcept;
ktValParams *qvxSSLparams_GetValParams(const qvxSSLparams *params) noexcept;
void qvxSSLparams_SetSessionLookup(qvxSSLparams *params, qvxSSL_session_lookup_fn fn) noexcept;
void qvxSSLparams_SetSessionTimeout(qvxSSLparams *params, long seconds) noexcept;
int qvxSSLparams_SetExData(qvxSSLparams *params, int slot, void *value) noexcept;
void *qvxSSLparams_GetExData(const qvxSSLparams *params, int slot) noexcept;
int qvxSSLparams_AddSession(qvxSSLparams *params, qvxSSLsession *session) noexcept;

// Cipher lists by level (0 "auth", 1 "40", 2 "56", 3 "64", 4 "strong").
int qvxSSLparams_SetCipherSuite_enum(qvxSSLparams *params, int lowest, int highest,
                                     int classes) noexcept;
int qvxSSLparams_SetCipherSuite(qvxSSLparams *params, const char *lowest, const char *highest,
                                int classes) noexcept;
// qvxSSL_cipher_list_build writes the list the builder makes for |prefs|'
// table (after the substitution below) into |out| (|size| bytes): its
// length, or -30 when it is empty or does not fit.
int qvxSSL_cipher_list_build(int prefs, int lowest, int highest, int classes, char *out,
                             size_t size) noexcept;
// qvxSSL_cipher_table_choice: the table |prefs| choose (the FIPS table in
// FIPS mode, else 3 under QVXSSL_PREF_3DES, else 2 under QVXSSL_PREF_MD5,
// else 0). qvxSSL_cipher_list_build_table builds on table |table| directly,
// from the verbatim entries when |substitute| is false; same results.
int qvxSSL_cipher_table_choice(int prefs) noexcept;
int qvxSSL_cipher_list_build_table(int table, int lowest, int highest, int classes,
                                   bool substitute, char *out, size_t size) noexcept;
// qvxSSL_cipher_substitute: what a table entry becomes on this TLS layer
// (the entry itself when it stays). Never NULL.
const char *qvxSSL_cipher_substitute(const char *entry) noexcept;
// qvxSSL_cipher_table_entry: the verbatim table entry (|table| 0 default,
// 1 FIPS, 2 MD5, 3 triple-DES; |anon| the anonymous-DH column), "" for an
// empty one, NULL out of range.
const char *qvxSSL_cipher_table_entry(int table, int level, bool anon) noexcept;
// qvxSSL_cipher_level: the level of a cipher id, -1 when unknown.
int qvxSSL_cipher_level(uint32_t cipher_id) noexcept;

// DH parameters and keys.
qvxDH *qvxSSL_GenDHParams(const char *group_name) noexcept;
qvxDH *SSL_DH_from_set(KtSet *set) noexcept;
// qvxSSLparams_SetDH takes ownership of |dh| as the params' DH pair. A
// non-NULL pair's group (p, g) also becomes the context's server DH group,
// so that a server hands out the pair; when that fails the context keeps its
// earlier group. NULL drops the pair and leaves the context's group alone.
void qvxSSLparams_SetDH(qvxSSLparams *params, qvxDH *dh) noexcept;
// qvxSSL_tmp_dh_cb: the params' static pair when they hold one, else a
// fresh pair on the cached "skip1024" group; the pair lives until the next
// call on |ssl| (or the connection's end). NULL on failure.
const qvxDH *qvxSSL_tmp_dh_cb(SSL *ssl, int is_export, int keylength) noexcept;

// ---------------------------------------------------------------------------
// Session objects

struct qvxSSLsession {
  SSL_SESSION *sess;       // one reference, or NULL
  ktCerts *chain;          // owned, or NULL
  ktRootCA *anchor;        // one reference, or NULL
  uint32_t cipher_id;      // SSL_CIPHER_get_id of the session's cipher
  int refs;                // 0 at creation; every holder takes one
  int fresh;               // 1 until a TLS session is bound
  unsigned char md[20];    // HMAC-SHA1 of the own certificate's DER, key "\0"
};

enum : uint32_t { QVXSSL_SESSION_VERSION = 0x00010101 };

qvxSSLsession *qvxSSLsession_New() noexcept;
void qvxSSLsession_Ref(qvxSSLsession *s) noexcept;
int qvxSSLsession_Free(qvxSSLsession *s) noexcept;
int qvxSSLsession_SetMD(qvxSSLsession *s, ktCertifiedKey *key) noexcept;
// qvxSSLsession_ToBuf: with |buf| NULL the length needed, else the buffer
// written (the caller sized it with the first call) and its length; -1.
int qvxSSLsession_ToBuf(const qvxSSLsession *s, unsigned char *buf) noexcept;
// qvxSSLsession_FromBuf: a new object holding one reference, or NULL. Reads
// through zaric::Cursor; lengths are u32 little-endian.
qvxSSLsession *qvxSSLsession_FromBuf(const unsigned char *buf, size_t len,
                                     ktKeyHolder *key_holder) noexcept;
// qvxSSLsession_FromBufDecoded: qvxSSLsession_FromBuf of |buf|, whose TLS
// session the caller already holds decoded from these very bytes in
// |decoded| (the TLS session of an earlier qvxSSLsession_FromBuf of them,
// kept from any connection): the new object takes a copy of it
// (SSL_SESSION_dup) instead of decoding the DER again. With |chain| (the
// peer chain of these very bytes as qvxSSLsession_FromBufKeep gave it) the
// new object's chain is a copy of that array, referencing the same
// certificates, instead of a decoding of the chain's DER; the copy is then
// completed with |key_holder| as a decoded one is. Every other step, check
// and message is qvxSSLsession_FromBuf's.
qvxSSLsession *qvxSSLsession_FromBufDecoded(const unsigned char *buf, size_t len,
                                            ktKeyHolder *key_holder, const SSL_SESSION *decoded,
                                            const ktCerts *chain = nullptr) noexcept;
// qvxSSLsession_FromBufKeep: qvxSSLsession_FromBuf that also gives, in
// |*chain| (NULL when the stored form holds no chain or the session is not
// made), the peer chain as decoded, before it is completed with the key
// holder: a new array of its own that references the session's
// certificates, for a later qvxSSLsession_FromBufDecoded of the same bytes.
qvxSSLsession *qvxSSLsession_FromBufKeep(const unsigned char *buf, size_t len,
                                         ktKeyHolder *key_holder, ktCerts **chain) noexcept;
KtSet *qvxSSLsession_ToSet(qvxSSLsession *s, long timeout) noexcept;
qvxSSLsession *qvxSSLsession_FromSet(KtSet *set, ktKeyHolder *key_holder) noexcept;
int qvxSSLsession_MatchKeyHolder(const qvxSSLsession *s, ktKeyHolder *key_holder) noexcept;
int qvxSSLsession_BindClient(qvxSSLsession *s, SSL_SESSION *sess) noexcept;
int qvxSSL_eq_session(const qvxSSLsession *s, SSL_SESSION *sess) noexcept;
int qvxSSL_eq_ktcert(const ktCert *a, const ktCert *b) noexcept;

// ---------------------------------------------------------------------------
// Conversions

X509 *qvxSSL_ktCert2X509(const ktCert *cert) noexcept;
X509 *qvxSSL_ktCertifiedKey2X509(ktCertifiedKey *key) noexcept;
ktCert *ktSSLX5092ktCert(X509 *x509) noexcept;
X509_NAME *qvxSSL_ktDN2oztNAME(const ktDN *dn) noexcept;
ktDN *qvxSSL_oztNAME2ktDN(const X509_NAME *name) noexcept;
ktDN **qvxSSL_oztNAMEs2ktDNs(const STACK_OF(X509_NAME) *names, int *count) noexcept;
void qvxSSL_ktDNsFree(ktDN **dns, int count) noexcept;
ktCerts *qvxSSL_X509Chain2ktCerts(STACK_OF(X509) *chain) noexcept;
ktCerts *qvxSSL_X509STORECTXtoKtCerts(X509_STORE_CTX *ctx) noexcept;

// qvxSSL_RSA_from_key: an ordinary RSA EVP_PKEY built from the software RSA
// key's private export (the export wiped afterwards), in the layer's library
// context. NULL when the key is not a software RSA key or the export fails.
EVP_PKEY *qvxSSL_RSA_from_key(ktPubKey *key) noexcept;

// ---------------------------------------------------------------------------
// Connections

// The completion callback: (connection or NULL, user argument, result).
typedef int (*qvxSSL_done_fn)(qvxSSL *conn, void *user, int result);

struct qvxSSL {
  SSL *ssl;                   // owned; app data 0 is this object
  int sock;
  qvxSSLparams *params;       // one reference
  qvxSSLsession *session;     // one reference
  qvxSSL_done_fn done;
  void *user;                 // the KtConn for the asynchronous glue
  int client;                 // 1 client, 0 server
  int flags;                  // QVXSSL_FLAG_*
  ktd_env *env;
  int timeout_ms;             // 60000 at creation
  int state;                  // QVXSSL_ST_*
  int val_result;             // last validation result, 0 when none
  unsigned long saved_error;  // first TLS error of the last failure
  BIO *oops;                  // the replay filter, or NULL (not owned)
  const qvxDH *tmp_dh;        // what qvxSSL_tmp_dh_cb returned last (owned)
  // The end-of-handshake CRL check under way, or NULL (owned by the check:
  // qvxSSL_Destroy only detaches it, so that a late answer finds no object).
  void *crl_wait;
};

// qvxSSL_Create: 0 with the new object in |*out|, or an error code with
// |*out| NULL (nothing left to free; the socket is never touched).
int qvxSSL_Create(qvxSSLparams *params, qvxSSLsession *session, ktd_env *env, int sock,
                  int client, qvxSSL_done_fn done, void *user, qvxSSL **out,
                  ktCertifiedKey *key) noexcept;
int qvxSSL_SetParams(qvxSSL *conn, qvxSSLparams *params, ktCertifiedKey *key) noexcept;
int qvxSSL_PrepareConnection(qvxSSL *conn, const unsigned char *bytes, int count) noexcept;
int qvxSSL_NegotiateStep(qvxSSL *conn) noexcept;
int qvxSSL_do_read(qvxSSL *conn, void *buf, int size) noexcept;
int qvxSSL_do_write(qvxSSL *conn, const void *data, int size) noexcept;
int qvxSSL_StartShutdown(qvxSSL *conn) noexcept;
int qvxSSL_Destroy(qvxSSL *conn) noexcept;
int qvxSSL_server_complete_session(qvxSSL *conn) noexcept;
// qvxSSL_InputPending: bytes readable without waiting (the transport's pending).
int qvxSSL_InputPending(qvxSSL *conn) noexcept;

int qvxSSL_ktasync_init_connection(KtConn *kc, qvxSSLparams *params, qvxSSLsession *session,
                                   int client, int flags, ktCertifiedKey *key,
                                   const unsigned char *bytes, int count) noexcept;
int qvxSSL_ktasync_start(KtConn *kc, qvxSSLparams *params, qvxSSLsession *session, int client,
                         int flags, ktCertifiedKey *key) noexcept;
int qvxSSL_ktasync_start_client(KtConn *kc, qvxSSLparams *params,
                                qvxSSLsession *session) noexcept;
int qvxSSL_ktasync_start_server(KtConn *kc, qvxSSLparams *params) noexcept;
int qvxSSL_ktasync_connected(qvxSSL *conn, void *user, int result) noexcept;
int qvxSSL_ktasync_stop(KtConn *kc) noexcept;

// The revocation check the sslca methods run themselves: ktValidationCallback
// style report to |cb| with |arg|. 0 while under way or finished, else -1
// with the result stored.
int qvxSSL_ValidateRevocation(qvxSSL *conn,
                              void (*cb)(int result, int reserved, int failing, time_t until,
                                         void *arg),
                              void *arg) noexcept;

// Accessors.
qvxSSLparams *qvxSSL_GetParams(const qvxSSL *conn) noexcept;
qvxSSLsession *qvxSSL_GetSession(const qvxSSL *conn) noexcept;
ktKeyHolder *qvxSSL_GetKeyHolder(const qvxSSL *conn) noexcept;
int qvxSSL_GetFlags(const qvxSSL *conn) noexcept;
void qvxSSL_SetFlags(qvxSSL *conn, int flags) noexcept;
int qvxSSL_HasSSL(const qvxSSL *conn) noexcept;
const char *qvxSSL_Version(const qvxSSL *conn) noexcept;
int qvxSSL_SessionReused(const qvxSSL *conn) noexcept;
unsigned long qvxSSL_LastError(const qvxSSL *conn) noexcept;
int qvxSSL_PeerCertPresent(const qvxSSL *conn) noexcept;
int qvxSSL_PeerCertDER(const qvxSSL *conn, unsigned char *buf) noexcept;
int qvxSSL_GetPeerDHPublic(const qvxSSL *conn, unsigned char *buf) noexcept;
int qvxSSL_GetMasterKey(const qvxSSL *conn, unsigned char *buf) noexcept;
int qvxSSL_SameMasterKey(const qvxSSLsession *a, const qvxSSLsession *b) noexcept;
int qvxSSL_GetSessionId(const qvxSSLsession *s, unsigned char *buf, size_t size) noexcept;

// Own key and certificate, CA names, HMAC over the master secret.
int qvxSSL_SetKeyAndCertificate(qvxSSL *conn, ktCertifiedKey *key) noexcept;
int qvxSSLserver_SetKey(qvxSSL *conn, ktCertifiedKey *key) noexcept;
int qvxSSLserver_SetClientCAList(qvxSSL *conn) noexcept;
int qvxSSL_GetKeyByCADN(qvxSSL *conn, const ktDN *ca_dn, ktCertifiedKey **out) noexcept;
ktCertifiedKey *qvxSSL_GetMyCert(qvxSSL *conn) noexcept;
int qvxssl_computehmac(const char *key, qvxSSL *conn, const unsigned char *data, int len,
                       unsigned char *out, int out_len) noexcept;

// Callbacks the context installs (declared for tests).
int qvxSSL_client_cert_cb(SSL *ssl, X509 **x509, EVP_PKEY **pkey) noexcept;
int qvxSSL_new_session_cb(SSL *ssl, SSL_SESSION *sess) noexcept;
SSL_SESSION *qvxSSL_get_session_cb(SSL *ssl, const unsigned char *id, int id_len,
                                   int *copy) noexcept;
int qvxSSL_VerifyCallback(X509_STORE_CTX *store, void *arg) noexcept;
int qvxSSL_val_error_to_x509(int result) noexcept;

// ---------------------------------------------------------------------------
// Errors

// qvxSSL_error_text: the text of a wrapper code ("qvxSSL general error" for
// an unknown one); for -3 the text of the reason of |conn|'s saved TLS
// error (qvxSSL_alert_text; reason 0 without a connection). Static texts.
const char *qvxSSL_error_text(const qvxSSL *conn, int code) noexcept;
// qvxSSL_alert_text: the text for the TLS library's reason (ERR_GET_REASON
// of |reason|) of a missing certificate or a peer's certificate alert, else
// "qvxSSL ssl lib error".
const char *qvxSSL_alert_text(int reason) noexcept;
// qvxSSL_save_errors stores the first queued TLS error (0 when none) in
// |conn| (NULL: nowhere) and empties the thread's queue, printing every
// queued error first when debug output is on.
void qvxSSL_save_errors(qvxSSL *conn) noexcept;

// ---------------------------------------------------------------------------
// The replay filter ("OOPS filter", BIO type 0x2c1): hands out bytes read
// before TLS started, then reads from the next BIO. Control 201 installs
// the replay (|larg| bytes of malloc'd memory at |parg|; one at a time, -1
// otherwise). With the close flag set (the default) the filter owns them
// and frees them once handed out or with the BIO; cleared, they stay the
// caller's.
enum : int {
  QVXSSL_BIO_TYPE_OOPS = 0x2c1,
  QVXSSL_BIO_CTRL_SET_REPLAY = 201,
};
const BIO_METHOD *qvxSSL_oops_method() noexcept;
// qvxSSL_oops_remaining: the bytes still held by |bio| (an OOPS filter).
int qvxSSL_oops_remaining(BIO *bio) noexcept;

#endif  // ZARIC_SECURECHANNEL_TLS_QVXSSL_H
