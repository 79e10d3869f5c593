// What the sslca methods' files share: the record a running handshake keeps
// on its connection, and the readers and builders of the method's messages.
// The readers take a decoded set and the key holder, nothing of the
// connection, so that tests and fuzz targets can drive them directly.
#ifndef ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_INTERNAL_H
#define ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_INTERNAL_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/set/ktset.h"
#include "securechannel/methods/auth_sslca.h"

class ktCert;
class ktCRL;
class ktDN;
class ktRootCA;

// The largest set message of the method accepted from a peer.
enum : int { SSLCA_MAX_MESSAGE = 256000 };

// The record of one running sslca handshake: its connection's opaque while
// the method runs (freed when the method pops or the connection ends).
struct SslcaConn {
  vix_sslca_data *data;  // the method's data (not owned)
  int had_stay_idle;     // the single-call flag as it was before the method
  ktCertifiedKey *key;   // server: the certified key to present (one reference), or NULL
  int asked_ca;          // client: it asked for the server's CA
};

// sslca_validation_code: what the revocation check's |result| means for a
// connection whose parameters hold |validation_flags|: 0 to let it
// through, else the code it ends with (321 to 327, or 317).
int sslca_validation_code(int result, int validation_flags) noexcept;

// sslca_needs_server_ca: whether a client with |key_holder| must ask for
// the server's CA (it trusts no root CA at all).
bool sslca_needs_server_ca(ktKeyHolder *key_holder) noexcept;

// The messages before TLS. Each builder returns a new set (count 0), or
// NULL. sslca_make_ca_request: "client_ca_cert_req" when |want_ca|, else
// "client_ca_list" with the key holder's root CAs.
KtSet *sslca_make_ca_request(ktKeyHolder *key_holder, bool want_ca) noexcept;

// sslca_read_ca_request is the server's reader of the client's first
// message: 0 with the answer to send in |*out_reply| and in |*out_key| the
// certified key to present (one reference, NULL: the TLS layer's default),
// or -1 with a debug line.
int sslca_read_ca_request(ktKeyHolder *key_holder, KtSet *msg, KtSet **out_reply,
                          ktCertifiedKey **out_key) noexcept;

// sslca_read_ca_answer is the client's reader of the server's answer:
// "sslca_server_ca_cert" (accepted only when |asked|; its CA becomes a root
// CA of |key_holder|) or "sslca_ca_list_finish". 0, or -1 with a debug line.
int sslca_read_ca_answer(ktKeyHolder *key_holder, KtSet *msg, bool asked) noexcept;

// One entry of a "crl_req" list: the DER of a certificate's subject DN and
// the date of the CRL its sender holds (0: none).
struct SslcaCrlRequest {
  std::vector<uint8_t> dn;
  uint32_t date = 0;
};

// sslca_make_crl_request: "client_crl_req" with one entry for |subject|
// and |date|; NULL when it cannot be built.
KtSet *sslca_make_crl_request(const ktDN *subject, time_t date) noexcept;

// sslca_read_crl_request reads the client's "client_crl_req": 0 with the
// first entry in |*out| (|*has_entry| false for an empty list), or -1.
int sslca_read_crl_request(KtSet *msg, SslcaCrlRequest *out, bool *has_entry) noexcept;

// sslca_Gen_answer builds the answer to the peer's request entry (NULL:
// none) with |held| (the CRL this side holds for the certificate in
// question, or NULL) and the subject of that certificate: a set named
// |name| with "crl_answer" and "crl_req" lists. NULL when it cannot be
// built.
KtSet *sslca_Gen_answer(const char *name, const SslcaCrlRequest *peer, const ktCRL *held,
                        const ktDN *subject) noexcept;

// sslca_read_crl_answer reads a "server_crl_answer" (|want_name|) or
// "client_crl_answer": the CRLs' DER in |*out_crls| and the first entry of
// its "crl_req" (when |out_req| is given and there is one, |*has_req|
// true). 0, or -1 for a set of another name or a malformed entry.
int sslca_read_crl_answer(KtSet *msg, const char *want_name,
                          std::vector<std::vector<uint8_t>> *out_crls, SslcaCrlRequest *out_req,
                          bool *has_req) noexcept;

// sslca_held_crl: the CRL this side holds for |cert| (issued under
// |root_ca|): from the CRL cache, else read from the internal CA's file or
// the CA's file in |data|'s directory and pushed into the cache. A new
// reference (ktFreePKobj), or NULL.
ktCRL *sslca_held_crl(vix_sslca_data *data, ktCert *cert, ktRootCA *root_ca) noexcept;

// sslca_crl_date: thisUpdate of |crl|, 0 for NULL or none.
time_t sslca_crl_date(const ktCRL *crl) noexcept;

#endif  // ZARIC_SECURECHANNEL_METHODS_AUTH_SSLCA_INTERNAL_H
