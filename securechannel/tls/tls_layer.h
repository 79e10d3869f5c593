// The TLS layer under the secure channel's TLS wrapper (qvxssl.h): the
// installed OpenSSL 3.0 libssl, used through its public interface, plus the
// few hooks the channel's peers rely on:
//
//  - every context speaks exactly TLS 1.0 at security level 0, resumes by
//    session id only (no tickets) and has the session id context "0";
//  - a message callback on every context keeps the peer's DH value with the
//    session (SSL_get_peer_dh): the client reads it from the
//    ServerKeyExchange, the server from the ClientKeyExchange;
//  - a fixed DH key pair: a small built-in provider, "fixeddh", whose DH key
//    generation hands out the pair set for the current thread
//    (tls_set_static_dh) when the template's group is the pair's, and else
//    delegates to the default provider. Every context is made in one library
//    context holding "default" and "fixeddh", with the query
//    "?provider=fixeddh";
//  - record compression method 125 (every record compressed on its own,
//    tls_comp125_*), registered only on the 3.0 series and only when the
//    codec's self-test passes; otherwise no compression is offered and peers
//    run uncompressed.
//
// Everything process-wide (library context, provider, ex_data indexes,
// method 125) is made once, under std::call_once, by tls_layer_init. The
// legacy DH type never appears here: the layer keeps DH values in qvxDH and
// hands the engine only EVP_PKEYs.
#ifndef ZARIC_SECURECHANNEL_TLS_TLS_LAYER_H
#define ZARIC_SECURECHANNEL_TLS_TLS_LAYER_H

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

// A DH value: the group (p, g), the public value, and the private value when
// it is our own pair. Every member may be NULL. The record owns its numbers.
struct qvxDH {
  BIGNUM *p;
  BIGNUM *g;
  BIGNUM *pub_key;
  BIGNUM *priv_key;
  int length;  // private-value length in bits; 0 when not known
};

// qvxDH_new returns an empty record (NULL without memory); qvxDH_free frees
// one with its numbers (the private value cleared first). NULL is ignored.
qvxDH *qvxDH_new() noexcept;
void qvxDH_free(qvxDH *dh) noexcept;

// DH_dup_full: a new record with copies of p, g, the public and the private
// value (each when present) and the length; NULL for NULL or without memory.
qvxDH *DH_dup_full(const qvxDH *dh) noexcept;
// DH_with_peer_public: a new record with copies of |dh|'s p and g and of
// |pub|; NULL when either is NULL or without memory.
qvxDH *DH_with_peer_public(const qvxDH *dh, const BIGNUM *pub) noexcept;
// DH_params_equal: 1 when both records have p and g and both are equal.
int DH_params_equal(const qvxDH *a, const qvxDH *b) noexcept;
// DH_has_params: 1 when |dh| exists and has p and g.
int DH_has_params(const qvxDH *dh) noexcept;

// tls_layer_init makes the process-wide pieces once (every call after the
// first returns at once). Safe from any thread.
void tls_layer_init() noexcept;

// The library context every TLS context and DH key of the layer lives in,
// and the property query to pass with it ("?provider=fixeddh").
OSSL_LIB_CTX *tls_libctx() noexcept;
const char *tls_propq() noexcept;

// tls_ctx_new returns a new TLS_method context in the layer's library
// context: minimum = maximum = TLS 1.0, security level 0,
// SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT |
// SSL_OP_NO_COMPRESSION, session id context "0", the message callback that
// records the peer's DH value, and as server DH group the cached "skip1024"
// group (made in the layer's library context). NULL on failure.
SSL_CTX *tls_ctx_new() noexcept;

// tls_ctx_offer_compression clears SSL_OP_NO_COMPRESSION on |ctx| (contexts
// whose preference bits ask for record compression). Without method 125
// registered nothing is offered anyway.
void tls_ctx_offer_compression(SSL_CTX *ctx) noexcept;

// tls_compression_available: whether method 125 is registered.
bool tls_compression_available() noexcept;

// tls_fixed_dh_available: whether the "fixeddh" provider is loaded, without
// which a static pair set with tls_set_static_dh is never handed out.
bool tls_fixed_dh_available() noexcept;

// tls_dh_pkey makes an EVP_PKEY of |dh| in the layer's library context:
// the domain parameters only when |dh| has no public value, else the key
// (with its private value when present). NULL on failure. Use it for
// SSL_CTX_set0_tmp_dh_pkey: a group made in the default context keeps the
// default key generation and silently gives fresh keys.
EVP_PKEY *tls_dh_pkey(const qvxDH *dh) noexcept;

// tls_ctx_set_dh_group makes |group|'s p and g the server DH group of |ctx|
// (through tls_dh_pkey): 1, or 0 on failure.
int tls_ctx_set_dh_group(SSL_CTX *ctx, const qvxDH *group) noexcept;

// tls_skip1024 returns the cached "skip1024" group (p and g; made once,
// owned by the layer), NULL when it cannot be made.
const qvxDH *tls_skip1024() noexcept;

// tls_set_static_dh makes |pair| (p, g, public and private value; not
// copied, must live until cleared) the pair that key generation returns on
// this thread for a template of the same group; NULL clears it. The
// wrapper sets it around each SSL_connect / SSL_accept step.
void tls_set_static_dh(const qvxDH *pair) noexcept;

// SSL_get_peer_dh: the peer's DH value kept with |ssl|'s current session
// (client: the server's p, g and Ys; server: its own p and g with the
// client's Yc), leading zero bytes stripped. NULL without a session or when
// no DH key exchange took place (an RSA key exchange, a session read back
// from its DER form). Owned by the session.
const qvxDH *SSL_get_peer_dh(const SSL *ssl) noexcept;

// The SSL_SESSION ex_data indexes that carry a full handshake's validation
// into its resumptions: a copy of the peer chain (ktCerts *, deleted with
// the session, copied when the session is duplicated) and the trust anchor
// (ktRootCA *, one reference, released with the session, a reference added
// on duplication). -1 before tls_layer_init.
int tls_session_chain_index() noexcept;
int tls_session_anchor_index() noexcept;

// Method 125's codec, one record at a time (also the engine's callbacks).
// tls_comp125_compress writes flag 1 and the zlib stream of |in| when |len|
// is above 128 and the stream is shorter than |len|, else flag 0 and the
// bytes; returns the bytes written, or -1 when |out_size| is too small.
// tls_comp125_expand refuses (-1) an empty record, a flag other than 0 or 1,
// a stream that does not inflate whole, and output beyond |out_size|; else
// the bytes written.
enum : int { TLS_COMP125_ID = 125 };
int tls_comp125_compress(unsigned char *out, size_t out_size, const unsigned char *in,
                         size_t len) noexcept;
int tls_comp125_expand(unsigned char *out, size_t out_size, const unsigned char *in,
                       size_t len) noexcept;

#endif  // ZARIC_SECURECHANNEL_TLS_TLS_LAYER_H
