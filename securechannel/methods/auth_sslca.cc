// The sslca methods: their data, their handlers on both sides, the end of a
// method (the peer's certificate against its VIX name, the revocation
// check) and the clear variant.
#include "securechannel/methods/auth_sslca.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pki/certs/certs.h"
#include "pki/crl/crl.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/ktca_crl.h"
#include "pki/pkcs12/pkcs12.h"
#include "pki/crl/val_params.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/methods/auth_sslca_internal.h"
#include "securechannel/handshake/vix_ctx.h"

namespace {

// Owning holders used in this file: PkRef for PK objects released with ktFreePKobj, UniqueSet for
// sets released with ktobj_free; release() hands the object on, as ImportKeyHolder does.
template <typename T>
using PkRef = zaric::UniqueWith<T, ktFreePKobj>;
using UniqueSet = zaric::UniqueWith<KtSet, ktobj_free>;

// Peers at or below this version predate the method.
constexpr uint32_t kOldestPeerVersion = 0x4FFFFFFF;

// Session lifetime in seconds (five hours) that sslcaInit_Ex uses when the caller passes 0 or a
// negative value; it goes both into the method data and into the TLS session timeout.
constexpr long kDefaultLifetime = 18000;
// Certificates a day early still pass: hosts' clocks differ.
constexpr int kCertStartGrace = 86400;

// The suites (see sslca_suite_params).
constexpr sslca_suite kSuites[] = {
    {17, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL},
    {18, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL},
    {50, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL},
    {17, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL},
    {49, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL},
    {18, QVXSSL_VAL_NONE},
    {50, QVXSSL_VAL_NONE},
    {18, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT},
    {50, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT},
    {17, QVXSSL_VAL_NONE},
    {49, QVXSSL_VAL_NONE},
    {17, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT},
    {49, QVXSSL_VAL_REQUIRE | QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT},
};

// The client's states.
enum : int {
  // Client path: 0 sends the CA request and makes the record; 1 asks for the 4-byte length; 2
  // takes it and asks for the answer; 3 reads it and starts TLS; 5 runs when TLS hands back,
  // stores the session and sends the CRL request; 6, 7 and 9 read the server's CRL answer the same
  // way and send the client's; 10 finishes.
  kClStart = 0,
  kClRequestSent = 1,
  kClAnswerLength = 2,
  kClAnswer = 3,
  kClTlsUp = 5,
  kClCrlRequestSent = 6,
  kClCrlAnswerLength = 7,
  kClCrlAnswer = 9,
  kClCrlAnswerSent = 10,
};

// The server's states.
enum : int {
  // Server path: 0 makes the record and asks for the request length; 1 and 2 read the request and
  // send the reply; 3 starts TLS with the chosen key; 4, once TLS is up, asks for the CRL request
  // length and stores the session; 5 and 6 read the request and send the answer; 7, 8 and 9 read
  // the client's answer and finish.
  kSvStart = 0,
  kSvRequestLength = 1,
  kSvRequest = 2,
  kSvAnswerSent = 3,
  kSvTlsUp = 4,
  kSvCrlRequestLength = 5,
  kSvCrlRequest = 6,
  kSvCrlAnswerSent = 7,
  kSvClientAnswerLength = 8,
  kSvClientAnswer = 9,
};

// Where the clear variants' handlers get the connection back.
constexpr int kClearServerBack = 1;
// State the clear client handler resumes in once the called sslca client handler pops its frame;
// like kClearServerBack it is non-zero, so the resumed call skips the start step and goes to
// stopping TLS.
constexpr int kClearClientBack = 100;

// Free callback of the record StartRecord installs as the connection's opaque: it runs when the
// method's frame is popped in sslca_finish and releases the certified key the server kept from
// ServerReadCaRequest, then the record itself.
void SslcaConnFree(void *opaque) {
  auto *rec = static_cast<SslcaConn *>(opaque);
  if (rec != nullptr) {
    ktFreePKobj(rec->key);
    free(rec);
  }
}

// fail n: the code with its text, and the handler's failure.
int Fail(KtConn *conn, int code) {
  // Records |code| with its standard text and returns the error result; Fail300 differs in taking
  // its own text under the internal code and returning the close result.
  vix_conn_set_error(conn, code, "%s", vixauth_error_text(code));
  return KTASYNC_HANDLER_ERROR;
}

// E300 with |text|: the connection ends.
int Fail300(KtConn *conn, const char *text) {
  vix_conn_set_error(conn, kVixAuthInternal, "%s", text);
  return KTASYNC_HANDLER_CLOSE;
}

// Checked on every call of both handlers before any state: a peer whose version is 0x4FFFFFFF or
// lower gets the version-mismatch code and the handler closes; 0x50000000 is the first version
// that passes.
bool OldPeer(KtConn *conn) {
  if (conn->vix_version > kOldestPeerVersion) {
    return false;
  }
  vix_conn_set_error(conn, kVixAuthVersionMismatch, "%s",
                     vixauth_error_text(kVixAuthVersionMismatch));
  return true;
}

// ReadLength takes a message's length word and asks for the message: false
// (code 328 recorded after |message|) for a length outside 1 to 256000.
bool ReadLength(KtConn *conn, const void *data, int len, const char *message) {
  uint32_t n = 0;
  // A word that cannot be read counts like a bad length. Example: 0, or a value above
  // SSLCA_MAX_MESSAGE, is refused before any read is asked for, so no oversized message is ever
  // requested.
  if (!vix_read_word(data, len, &n) || n < 1 || n > SSLCA_MAX_MESSAGE) {
    HERROR_DEBUG(0, "%s", message);
    vix_conn_set_error(conn, kVixAuthBadMessageLength, "%s",
                       vixauth_error_text(kVixAuthBadMessageLength));
    return false;
  }
  // Asks the loop for exactly |n| bytes; the handler's next call with data carries the message. A
  // failed request returns false with no code recorded here.
  return ktasync_conn_get(conn, n) == 0;
}

// The record of the running method, made when it starts: it keeps the
// single-call flag as it was (each connection its own) and, on the server,
// the certified key to present.
SslcaConn *StartRecord(KtConn *conn, vix_sslca_data *data) {
  // calloc leaves key NULL and asked_ca 0 until the steps set them.
  auto *rec = static_cast<SslcaConn *>(calloc(1, sizeof(SslcaConn)));
  if (rec == nullptr) {
    return nullptr;
  }
  rec->data = data;
  // Remembered so that sslca_finish clears KTASYNC_STAY_IDLE only when this method set it, leaving
  // a flag the caller already had in place.
  rec->had_stay_idle = (conn->mode & KTASYNC_STAY_IDLE) != 0 ? 1 : 0;
  // From here the opaque is the record, not the method data it replaced; the data stays reachable
  // through rec->data.
  ktasync_set_opaque(conn, rec, SslcaConnFree);
  // TLS runs beside the handler: it must not be called while it waits.
  ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
  // A connection that ends while the method runs reports its recorded code through
  // vixauth_record_conn_error.
  conn->end_func = vixauth_record_conn_error;
  return rec;
}

qvxSSL *TlsOf(const KtConn *conn) {
  // The connection's transport context read as its qvxSSL; callers treat NULL as a connection
  // without TLS.
  return static_cast<qvxSSL *>(ktasync_get_transport_ctx(conn));
}

bool TlsEstablished(const KtConn *conn) {
  qvxSSL *ssl = TlsOf(conn);
  // The TLS-up states come only after TLS was started; any other TLS state on return counts as a
  // failed handshake.
  return ssl != nullptr && ssl->state == QVXSSL_ST_ESTABLISHED;
}

// The peer's VIX name when the handshake knows it, else NULL.
const char *PeerName(const KtConn *conn) {
  const char *name = conn->vix_peer != nullptr ? KtPeer_get_vix_name(conn->vix_peer) : nullptr;
  // An empty VIX name counts as unknown, so session caching and the certificate name check are
  // skipped for it.
  return name != nullptr && !vix_name_is_empty(name) ? name : nullptr;
}

void StoreSession(KtConn *conn, const SslcaConn *rec, const char *failure) {
  const char *peer = PeerName(conn);
  qvxSSL *ssl = TlsOf(conn);
  // Sessions are written only when caching is on, the peer is named and TLS exists; a failed write
  // is logged and the method goes on.
  if (rec->data->cache_sessions == 0 || peer == nullptr || ssl == nullptr) {
    return;
  }
  // Stored under the suite and the peer's name in crl_dir, where ClientStartTls reads it back on a
  // later connection to the same peer.
  if (sslca_write_session(rec->data->suite, peer, qvxSSL_GetSession(ssl), rec->data->crl_dir) !=
      0) {
    HERROR_DEBUG(0, "%s", failure);
  }
}

// The certificate whose CA's CRL a side talks about, with that CA.
struct CrlSubject {
  // Both are borrowed from the session's peer chain or the key holder; they stay valid as long as
  // those do and are never freed here.
  ktCert *cert = nullptr;    // no reference
  ktRootCA *root = nullptr;  // no reference
};

// sslca_Get_cert and its CA: the peer's first certificate when the session
// has a peer chain, else this side's own. |who| prefixes the messages.
bool FindCrlSubject(KtConn *conn, vix_sslca_data *data, const char *who, CrlSubject *out) {
  // Each failure is logged with the |who| prefix and returns false; every caller then ends the
  // connection with the internal code.
  qvxSSL *ssl = TlsOf(conn);
  if (ssl == nullptr) {
    HERROR_DEBUG(0, "%s: no ssl", who);
    return false;
  }
  ktKeyHolder *kh = vix_sslca_get_keyholder(data);
  if (kh == nullptr) {
    HERROR_DEBUG(0, "%s: no keyholder", who);
    return false;
  }
  qvxSSLsession *session = qvxSSL_GetSession(ssl);
  ktCert *cert = nullptr;
  // A peer that sent a chain is the subject; with no peer chain, as for a client on an asym suite,
  // the side's own default certificate is used instead.
  if (session != nullptr && session->chain != nullptr && session->chain->Count() > 0) {
    cert = session->chain->Get(0);
    if (cert == nullptr) {
      HERROR_DEBUG(0, "sslca_Get_cert: failed to find peer cert");
    }
  } else {
    ktCertifiedKey *mine = kh->DefaultCertifiedKey();
    if (mine == nullptr) {
      HERROR_DEBUG(0, "sslca_Get_cert: no my certkey");
    } else if (mine->Chain() == nullptr || (cert = mine->Chain()->Get(0)) == nullptr) {
      HERROR_DEBUG(0, "sslca_Get_cert: failed to find my cert");
    }
  }
  if (cert == nullptr) {
    HERROR_DEBUG(0, "%s: no cert", who);
    return false;
  }
  // The issuer DN is the key for finding the CA among the key holder's roots; a root without its
  // own certificate is refused as well.
  if (cert->Issuer() == nullptr) {
    HERROR_DEBUG(0, "%s: no ca_dn", who);
    return false;
  }
  ktRootCA *root = kh->FindRootCAByDN(cert->Issuer());
  if (root == nullptr) {
    HERROR_DEBUG(0, "%s: no rootca", who);
    return false;
  }
  if (root->GetCert() == nullptr) {
    HERROR_DEBUG(0, "%s: no cacert", who);
    return false;
  }
  out->cert = cert;
  out->root = root;
  return true;
}

// The CRL this side holds for the subject's CA, owned by the caller; a missing one is only logged,
// and callers pass the NULL on when building their messages.
PkRef<ktCRL> HeldCrl(vix_sslca_data *data, const CrlSubject &subject, const char *who) {
  PkRef<ktCRL> held(sslca_held_crl(data, subject.cert, subject.root));
  if (held == nullptr) {
    HERROR_DEBUG(0, "%s: fetching crl failed", who);
  }
  return held;
}

// StoreCrls stores each received CRL: false when one to be kept could not
// be written.
bool StoreCrls(vix_sslca_data *data, const std::vector<std::vector<uint8_t>> &crls) {
  // Stops at the first CRL sslca_put_crl refuses; ones stored before it stay stored. An empty list
  // returns true.
  for (const std::vector<uint8_t> &der : crls) {
    if (sslca_put_crl(data, vix_sslca_get_keyholder(data), der.data(),
                      static_cast<int>(der.size())) != 0) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The revocation check after the method has handed the connection back.

// A connection whose check is running. Its end callback is borrowed
// meanwhile, so that a connection that ends first is known to be gone when
// the check reports.
struct RevocationWatch {
  // The connection under check; it is touched again only while gone is false.
  KtConn *conn;
  // End callback in place when the check started; it is put back before being called, or when the
  // report comes.
  KtConnEndFunc prev_end;
  // Set when the connection ended before the report; the report then leaves the connection alone.
  bool gone;
};

// The checks running on this thread. A connection, its end callback and
// its check's report all run on the thread of the connection's loop, and
// hosts run several loops on threads of their own: one list per thread
// needs no lock, and a loop never sees another loop's connections.
std::vector<RevocationWatch *> &Watches() {
  // thread_local: each thread's first call makes its own empty list.
  thread_local std::vector<RevocationWatch *> watches;
  return watches;
}

void Unwatch(RevocationWatch *watch) {
  // Removes every entry holding this pointer; an absent one is a no-op.
  std::erase(Watches(), watch);
}

// Installed as the end callback while a check runs. It marks the connection's watch gone, puts the
// borrowed callback back and calls it, so the usual end handling still happens; the watch stays
// listed until the report frees it.
void WatchedEnd(KtConn *conn) {
  for (RevocationWatch *watch : Watches()) {
    // Watches already gone are skipped, so only a live check is matched.
    if (watch->conn == conn && !watch->gone) {
      watch->gone = true;
      conn->end_func = watch->prev_end;
      if (watch->prev_end != nullptr) {
        watch->prev_end(conn);
      }
      return;
    }
  }
}

// The report of qvxSSL_ValidateRevocation. The watch leaves the list and is deleted on every path
// out of here; for an ended connection nothing else is touched.
void validate_callback(int result, int reserved, int failing, time_t until, void *arg) {
  (void)reserved;
  (void)failing;
  (void)until;
  auto *watch = static_cast<RevocationWatch *>(arg);
  Unwatch(watch);
  std::unique_ptr<RevocationWatch> owned(watch);
  if (watch->gone) {
    return;
  }
  KtConn *conn = watch->conn;
  // Restored first, so any later end of the connection takes the normal path.
  conn->end_func = watch->prev_end;
  qvxSSL *ssl = TlsOf(conn);
  if (ssl == nullptr) {
    HERROR_DEBUG(0, "validate_callback: conn without ssl");
    vix_conn_set_error(conn, kVixAuthNoSslStruct, "%s", vixauth_error_text(kVixAuthNoSslStruct));
    ktasync_end_conn(conn);
    return;
  }
  ssl->val_result = result;
  // Example: a CRL that could not be retrieved gives 0 under the tolerant flag and the connection
  // resumes, but 325 without it, and the connection ends with the validator's text.
  int code = sslca_validation_code(result, qvxSSLparams_GetValidationFlags(qvxSSL_GetParams(ssl)));
  if (code == 0) {
    // Undoes the suspension made in sslca_finish; the loop then calls the handler the pop
    // restored.
    ktasync_resume_async(conn);
    return;
  }
  HERROR_DEBUG(0, "validate_callback: rc = %d ", result);
  vix_conn_set_error(conn, code, "%s", ktValidationErrorText(result));
  ktasync_end_conn(conn);
}

// sslca_verify_cert_vixname: the peer's certificate must name the peer.
bool VerifyCertVixName(KtConn *conn) {
  qvxSSL *ssl = TlsOf(conn);
  if (ssl == nullptr) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: no ssl");
    return false;
  }
  // Passes without a peer name, since there is nothing to compare, and passes without a peer
  // chain; otherwise the first certificate must name the peer.
  const char *peer = PeerName(conn);
  if (peer == nullptr) {
    return true;
  }
  qvxSSLsession *session = qvxSSL_GetSession(ssl);
  if (session == nullptr) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: no session");
    return false;
  }
  if (session->chain == nullptr || session->chain->Count() == 0) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: asym connection no peer cert");
    return true;
  }
  ktCert *cert = session->chain->Get(0);
  if (cert == nullptr) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: certs without cert");
    return false;
  }
  if (cert->Subject() == nullptr) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: cert without subj");
    return false;
  }
  // The VIX name is parsed as a DN; a name that yields no RDNs fails, and the subject must then
  // equal it exactly.
  ktDN dn(peer);
  if (dn.RDNs() == nullptr) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: failed to convert vix_name to dn");
    return false;
  }
  if (!(*cert->Subject() == dn)) {
    HERROR_DEBUG(0, "sslca_verify_cert_vixname: vix_name doesn't match cert");
    return false;
  }
  return true;
}

// Ends the method on either side: the certificate must match the peer's VIX name, the frame is
// popped back to the caller's handler, and suites whose flags ask for a CRL check start an
// asynchronous revocation check that later resumes or ends the connection.
int sslca_finish(KtConn *conn, SslcaConn *rec) {
  qvxSSL *ssl = TlsOf(conn);
  if (ssl == nullptr) {
    HERROR_DEBUG(0, "sslca_finish: conn without ssl");
    return Fail(conn, kVixAuthNoSslStruct);
  }
  if (!VerifyCertVixName(conn)) {
    HERROR_DEBUG(0, "sslca_finish: verify certificate with vixname failed");
    return Fail(conn, kVixAuthCertNameMismatch);
  }
  const int flags = qvxSSLparams_GetValidationFlags(qvxSSL_GetParams(ssl));
  // Suites with QVXSSL_VAL_NONE skip the check; every other entry in the suite table carries
  // QVXSSL_VAL_CRL.
  const bool check = (flags & (QVXSSL_VAL_CRL | QVXSSL_VAL_CRL_TOLERANT)) != 0;
  // Without a check the loop calls the restored handler once, right after
  // this return. With one, all I/O waits until the check reports: the
  // report resumes it, and that read pass makes the one call.
  if (check) {
    ktasync_suspend_async(conn);
  }
  // rec is still alive here; its had_stay_idle is read before the pop frees it.
  if (rec->had_stay_idle == 0) {
    ktasync_clear_flags(conn, KTASYNC_STAY_IDLE);
  }
  // The pop frees |rec|.
  if (ktasync_pop_handler(conn) != 1) {
    HERROR_DEBUG(0, "sslca_finish: failed to  set handler back");
    return Fail300(conn, "sslca: failed to set handler back");
  }
  // After the pop rec is gone, so only conn is used from here on.
  if (!check) {
    return KTASYNC_HANDLER_CONTINUE;
  }
  // The watch borrows whatever end callback is in place after the pop.
  auto *watch = new (std::nothrow) RevocationWatch{conn, conn->end_func, false};
  if (watch == nullptr) {
    HERROR_DEBUG(0, "sslca_finish: qvxSSL_ValidateRevocation failed");
    return Fail(conn, kVixAuthCrlValidateFailed);
  }
  Watches().push_back(watch);
  // The watch is listed and the callback set before the check starts, since the report finds the
  // watch through its argument and takes it off the list.
  conn->end_func = WatchedEnd;
  if (qvxSSL_ValidateRevocation(ssl, validate_callback, watch) != 0) {
    // On a refused start, the callback and the list are put back as they were and the watch is
    // freed before failing.
    conn->end_func = watch->prev_end;
    Unwatch(watch);
    delete watch;
    HERROR_DEBUG(0, "sslca_finish: qvxSSL_ValidateRevocation failed");
    return Fail(conn, kVixAuthCrlValidateFailed);
  }
  return KTASYNC_HANDLER_CONTINUE;
}

// The method's record once StartRecord has run; on a handler's first call the opaque is still the
// method data.
SslcaConn *RecordOf(KtConn *conn) {
  return static_cast<SslcaConn *>(conn->opaque);
}

// ---------------------------------------------------------------------------
// Client steps

int ClientStart(KtConn *conn) {
  // Only the start call sees the method data as the opaque.
  auto *data = static_cast<vix_sslca_data *>(conn->opaque);
  if (data == nullptr) {
    HERROR_DEBUG(0, "auth_sslca_clnt_handler: conn without opq");
    vix_conn_set_error(conn, kVixAuthNotInitialized, "%s",
                       vixauth_error_text(kVixAuthNotInitialized));
    return KTASYNC_HANDLER_CLOSE;
  }
  // Whether the client needs the server's CA decides the request: a CA certificate request or the
  // client's CA list, as the two failure texts name. asked_ca keeps the choice for reading the
  // answer.
  const bool want_ca = sslca_needs_server_ca(vix_sslca_get_keyholder(data));
  UniqueSet msg(sslca_make_ca_request(vix_sslca_get_keyholder(data), want_ca));
  // The request is sent before the record exists; a failed send records the internal code with the
  // step's text.
  if (msg == nullptr || vixauth_send_set(conn, msg.get()) != 0) {
    const char *text = want_ca ? "auth_sslca_client_handler:  client_send_ca_cert_req failed"
                               : "auth_sslca_client_handler:  client_send_ca_list failed";
    HERROR_DEBUG(0, "%s", text);
    vix_conn_set_error(conn, kVixAuthInternal, "%s", text);
    return KTASYNC_HANDLER_ERROR;
  }
  SslcaConn *rec = StartRecord(conn, data);
  if (rec == nullptr) {
    return Fail(conn, kVixAuthInternal);
  }
  rec->asked_ca = want_ca ? 1 : 0;
  conn->state = kClRequestSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int ClientStartTls(KtConn *conn, SslcaConn *rec, const void *data, int len) {
  vix_sslca_data *md = rec->data;
  UniqueSet msg(vixauth_decode_set(data, len));
  // The answer is read into the client's key holder as the kind asked_ca says was asked for.
  if (msg == nullptr ||
      sslca_read_ca_answer(vix_sslca_get_keyholder(md), msg.get(), rec->asked_ca != 0) != 0) {
    HERROR_DEBUG(0, "auth_sslca_vix_client_handler: failed to read server ca answer");
    return KTASYNC_HANDLER_ERROR;
  }
  if (md->params == nullptr) {
    HERROR_DEBUG(0, "auth_sslca_vix_client_handler: client_ssl no params");
    return Fail(conn, kVixAuthSslParamsMissing);
  }
  qvxSSLsession *stored = nullptr;
  const char *peer = PeerName(conn);
  // A cached session is looked for only with caching on and a named peer; any result other than 1
  // leaves a full handshake without one.
  if (md->cache_sessions != 0 && peer != nullptr &&
      sslca_read_session(md->suite, peer, &stored, md->crl_dir, vix_sslca_get_keyholder(md)) != 1) {
    HERROR_DEBUG(0, "auth_sslca_client_handler: failed to read session");
    stored = nullptr;
  }
  // The client passes the stored session and 1 with no key, where the server passes no session, 0
  // and the certified key it chose; both pass QVXSSL_FLAG_METHOD_CHECKS_CRL, and the revocation
  // check runs later from sslca_finish.
  int rc = qvxSSL_ktasync_init_connection(conn, md->params, stored, 1,
                                          QVXSSL_FLAG_METHOD_CHECKS_CRL, nullptr, nullptr, 0);
  // The connection took its own reference.
  qvxSSLsession_Free(stored);
  if (rc != 0) {
    HERROR_DEBUG(0, "auth_sslca_client_handler: ssl failed %s", qvxSSL_error_text(nullptr, rc));
    // The code is kept with the connection's name, or an empty text, while the TLS error text goes
    // only to the log.
    vix_conn_set_error(conn, kVixAuthSslLayer, "%s", conn->name != nullptr ? conn->name : "");
    return KTASYNC_HANDLER_CLOSE;
  }
  // The next call comes with TLS handed back, and kClTlsUp checks that it is established.
  conn->state = kClTlsUp;
  return KTASYNC_HANDLER_CONTINUE;
}

int ClientSendCrlRequest(KtConn *conn, SslcaConn *rec) {
  static constexpr const char *kWho = "client_send_crlreq";
  // The session is written first, right after the handshake, whatever the CRL exchange does next.
  StoreSession(conn, rec, "auth_sslca_clnt_handler: failed to write session into file");
  CrlSubject subject;
  if (!FindCrlSubject(conn, rec->data, kWho, &subject)) {
    return Fail300(conn, "sslca: failed to send crl req");
  }
  PkRef<ktCRL> held = HeldCrl(rec->data, subject, kWho);
  // The request names the subject certificate's subject and carries the date taken from the held
  // CRL, which may be NULL.
  UniqueSet msg(sslca_make_crl_request(subject.cert->Subject(), sslca_crl_date(held.get())));
  if (msg == nullptr || vixauth_send_set(conn, msg.get()) != 0) {
    return Fail300(conn, "sslca: failed to send crl req");
  }
  conn->state = kClCrlRequestSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int ClientAnswer(KtConn *conn, SslcaConn *rec, const void *data, int len) {
  static constexpr const char *kWho = "sslca_check_crlreq_make_answer";
  UniqueSet msg(vixauth_decode_set(data, len));
  std::vector<std::vector<uint8_t>> crls;
  SslcaCrlRequest request;
  bool has_request = false;
  CrlSubject subject;
  // The server's answer is read for its CRLs and any CRL request of its own; the CRLs are stored
  // before the subject is looked up, and all these steps share one failure text.
  if (msg == nullptr ||
      sslca_read_crl_answer(msg.get(), "server_crl_answer", &crls, &request, &has_request) != 0 ||
      !StoreCrls(rec->data, crls) || !FindCrlSubject(conn, rec->data, kWho, &subject)) {
    return Fail300(conn, "sslca: failed to read or send answer");
  }
  PkRef<ktCRL> held = HeldCrl(rec->data, subject, kWho);
  // has_request chooses between the server's request and NULL; the answer is built from the CRL
  // this side holds.
  UniqueSet answer(sslca_Gen_answer("client_crl_answer", has_request ? &request : nullptr,
                                    held.get(), subject.cert->Subject()));
  if (answer != nullptr) {
    // The client's answer carries CRLs only: the exchange ends with it.
    ktobj_remove(answer.get(), "crl_req");
    ktobj_getobj(answer.get(), "crl_req", 1);
  }
  if (answer == nullptr || vixauth_send_set(conn, answer.get()) != 0) {
    return Fail300(conn, "sslca: failed to read or send answer");
  }
  // The next call, after the answer is sent, finishes the method.
  conn->state = kClCrlAnswerSent;
  return KTASYNC_HANDLER_CONTINUE;
}

// ---------------------------------------------------------------------------
// Server steps

int ServerReadCaRequest(KtConn *conn, SslcaConn *rec, const void *data, int len) {
  UniqueSet msg(vixauth_decode_set(data, len));
  KtSet *reply = nullptr;
  ktCertifiedKey *key = nullptr;
  // sslca_read_ca_request yields the reply to send and the certified key to present in TLS.
  if (msg == nullptr ||
      sslca_read_ca_request(vix_sslca_get_keyholder(rec->data), msg.get(), &reply, &key) != 0) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler:server_read_ca_list falied");
    return Fail300(conn, "sslca: failed to read ca list");
  }
  // The reply is owned from here, so it is freed whether or not the send succeeds.
  UniqueSet owned_reply(reply);
  // A key from an earlier request is released before the new one is kept; the record owns it until
  // SslcaConnFree.
  ktFreePKobj(rec->key);
  rec->key = key;
  if (vixauth_send_set(conn, owned_reply.get()) != 0) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler:server_read_ca_list falied");
    return Fail300(conn, "sslca: failed to read ca list");
  }
  // The call after the reply is sent starts TLS.
  conn->state = kSvAnswerSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int ServerStartTls(KtConn *conn, SslcaConn *rec) {
  if (rec->data->params == nullptr) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler: server_ssl no params");
    vix_conn_set_error(conn, kVixAuthSslParamsMissing, "%s",
                       vixauth_error_text(kVixAuthSslParamsMissing));
    return KTASYNC_HANDLER_CLOSE;
  }
  // The key chosen from the client's request is the one presented in the handshake.
  int rc = qvxSSL_ktasync_init_connection(conn, rec->data->params, nullptr, 0,
                                          QVXSSL_FLAG_METHOD_CHECKS_CRL, rec->key, nullptr, 0);
  if (rc != 0) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler: ssl accept failed %s", qvxSSL_error_text(nullptr, rc));
    vix_conn_set_error(conn, kVixAuthSslLayer, "%s", conn->name != nullptr ? conn->name : "");
    return KTASYNC_HANDLER_CLOSE;
  }
  conn->state = kSvTlsUp;
  return KTASYNC_HANDLER_CONTINUE;
}

int ServerAnswerCrlRequest(KtConn *conn, SslcaConn *rec, const void *data, int len) {
  static constexpr const char *kWho = "sslca_check_crlreq_make_answer";
  UniqueSet msg(vixauth_decode_set(data, len));
  SslcaCrlRequest request;
  bool has_request = false;
  CrlSubject subject;
  UniqueSet answer;
  // Any failure before the answer is built leaves answer NULL, so decoding, reading, finding the
  // subject and sending share one error.
  if (msg != nullptr && sslca_read_crl_request(msg.get(), &request, &has_request) == 0 &&
      FindCrlSubject(conn, rec->data, kWho, &subject)) {
    PkRef<ktCRL> held = HeldCrl(rec->data, subject, kWho);
    answer.reset(sslca_Gen_answer("server_crl_answer", has_request ? &request : nullptr, held.get(),
                                  subject.cert->Subject()));
  }
  if (answer == nullptr || vixauth_send_set(conn, answer.get()) != 0) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler: read crl send answer failed");
    return Fail300(conn, "sslca: read client req send answer failed");
  }
  conn->state = kSvCrlAnswerSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int ServerReadAnswer(KtConn *conn, SslcaConn *rec, const void *data, int len) {
  UniqueSet msg(vixauth_decode_set(data, len));
  std::vector<std::vector<uint8_t>> crls;
  if (msg == nullptr ||
      sslca_read_crl_answer(msg.get(), "client_crl_answer", &crls, nullptr, nullptr) != 0 ||
      !StoreCrls(rec->data, crls)) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler: read crl answer error");
    return Fail300(conn, "sslca: read client asnwer failed");
  }
  // The server finishes as soon as the client's CRLs are stored; the client finishes on the call
  // after its answer is sent.
  return sslca_finish(conn, rec);
}

// ---------------------------------------------------------------------------
// Method data

vix_sslca_data *vix_sslca_data_create(qvxSSLparams *params, const char *dir, int suite,
                                      long lifetime, int cache_sessions) {
  // The data takes the parameters, which vix_sslca_data_free releases; the directory is copied,
  // and a failed copy frees the data and returns NULL.
  auto *data = static_cast<vix_sslca_data *>(calloc(1, sizeof(vix_sslca_data)));
  if (data == nullptr) {
    return nullptr;
  }
  data->crl_dir = dir != nullptr ? strdup(dir) : nullptr;
  if (dir != nullptr && data->crl_dir == nullptr) {
    free(data);
    return nullptr;
  }
  data->params = params;
  data->suite = suite;
  data->session_lifetime = lifetime;
  // Any non-zero cache_sessions is kept as 1.
  data->cache_sessions = cache_sessions != 0 ? 1 : 0;
  return data;
}

// A key holder read from a PKCS#12 buffer: the caller's reference, or NULL.
ktKeyHolder *ImportKeyHolder(const unsigned char *buf, int len, const char *password) {
  // The key holder exists before the input checks, so a NULL buffer or a length of 0 or below also
  // releases it on return.
  PkRef<ktKeyHolder> kh(ktKeyHolder_NewSW());
  if (kh == nullptr || buf == nullptr || len <= 0) {
    return nullptr;
  }
  qvBinBuf file(buf, len);
  qvString err;
  if (ktPKCS12_Import(file, password, kh.get(), err) != 0) {
    return nullptr;
  }
  // Ownership passes to the caller only after a successful import.
  return kh.release();
}

}  // namespace

// Maps a validation result to a connection code: 0 lets the connection go on, 321 to 327 name the
// failing case, and any result not listed gives the generic validation code.
int sslca_validation_code(int result, int validation_flags) noexcept {
  const bool tolerant = (validation_flags & QVXSSL_VAL_CRL_TOLERANT) != 0;
  switch (result) {
    case kValOk:
      return 0;
    case kValNotYetValid:
      return 321;
    case kValExpired:
      return 322;
    case kValRevoked:
      return 323;
    // A CRL that cannot be had is tolerated when the parameters say so.
    case kValNoValidCRL:
      return tolerant ? 0 : 324;
    case kValCRLNotRetrieved:
      return tolerant ? 0 : 325;
    case kValCRLNotYetValid:
      return tolerant ? 0 : 326;
    case kValCRLExpired:
      return tolerant ? 0 : 327;
    default:
      return kVixAuthCertValidateFailed;
  }
}

const sslca_suite *sslca_suite_params(int suite) noexcept {
  // The suite is an index into kSuites, so 0 to 12 are valid; 13 or -1 gives NULL, which
  // sslcaInit_Ex reports as a wrong scheme.
  if (suite < 0 || suite >= static_cast<int>(std::size(kSuites))) {
    return nullptr;
  }
  return &kSuites[suite];
}

bool sslca_is_asym_client(int suite) noexcept {
  // These four may run without a certificate of their own: the init functions give them an empty
  // key holder when no PKCS#12 buffer comes.
  return suite == 7 || suite == 8 || suite == 11 || suite == 12;
}

// Builds the suite's TLS parameters on the caller's key holder and wraps them in the method data;
// on any failure before the data exists the parameters are freed and NULL is returned.
vix_sslca_data *sslcaInit_Ex(int suite, ktKeyHolder *key_holder, const char *dir, long lifetime,
                             int cache_sessions) noexcept {
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "sslcaInit_Ex: no keyholder");
    return nullptr;
  }
  const sslca_suite *params_of = sslca_suite_params(suite);
  if (params_of == nullptr) {
    HERROR_DEBUG(0, "sslcaInit_Ex: wrong scheme");
    return nullptr;
  }
  ktValParams val;
  // Certificates that start within a day still validate, and the CRLs' this-update and next-update
  // dates are not checked.
  val.SetCertStartGrace(kCertStartGrace);
  val.SetCheckThisUpdate(0);
  val.SetCheckNextUpdate(0);
  qvxSSLparams *params = qvxSSLparams_New(params_of->prefs);
  if (params == nullptr) {
    return nullptr;
  }
  if (qvxSSLparams_SetKeyHolder(params, key_holder) != 0 ||
      qvxSSLparams_SetCipherSuite_enum(params, 4, 4, QVXSSL_CLASS_CERT) != 0) {
    qvxSSLparams_Free(params);
    return nullptr;
  }
  qvxSSLparams_SetValidationFlags(params, params_of->validation_flags);
  qvxSSLparams_SetValParams(params, &val);
  // Example: lifetime 0 gives 18000 and 600 stays 600; the same value goes to the data and to the
  // TLS session timeout.
  long life = lifetime > 0 ? lifetime : kDefaultLifetime;
  vix_sslca_data *data = vix_sslca_data_create(params, dir, suite, life, cache_sessions);
  if (data == nullptr) {
    qvxSSLparams_Free(params);
    return nullptr;
  }
  // Slot 1 links the parameters back to the data for the session lookup set next;
  // vix_sslca_data_free clears it before freeing.
  qvxSSLparams_SetExData(params, 1, data);
  qvxSSLparams_SetSessionLookup(params, sslca_read_session_byId);
  qvxSSLparams_SetSessionTimeout(params, life);
  return data;
}

vix_sslca_data *sslcaInit_cached(int suite, ktKeyHolder *key_holder, const char *dir,
                                 long lifetime) noexcept {
  // Same as sslcaInit_Ex with session caching on.
  return sslcaInit_Ex(suite, key_holder, dir, lifetime, 1);
}

vix_sslca_data *sslcaInitQV(const char *password, int suite, const unsigned char *buf, int len,
                            const char *dir, long lifetime) noexcept {
  // kh releases this function's reference on return; session caching is off for this entry point.
  PkRef<ktKeyHolder> kh;
  // A password and a key-holder import are needed unless an asym client comes without a buffer; a
  // NULL buffer for any other suite then fails in ImportKeyHolder.
  if (buf != nullptr || !sslca_is_asym_client(suite)) {
    if (password == nullptr) {
      HERROR_DEBUG(0, "sslcaInitQVwd: no password received");
      return nullptr;
    }
    kh.reset(ImportKeyHolder(buf, len, password));
    if (kh == nullptr) {
      HERROR_DEBUG(0, "sslcaInitQV: failed to create keyholder");
      return nullptr;
    }
  } else {
    HERROR_DEBUG(0, "sslcaInitQV: using asym client without ca cert");
    // An empty software key holder: this client presents no certificate.
    kh.reset(ktKeyHolder_NewSW());
  }
  // The TLS parameters hold their own reference.
  return sslcaInit_Ex(suite, kh.get(), dir, lifetime, 0);
}

vix_sslca_data *sslcaInitQV_Ex(const char *prefix, const char *vix_name, int suite,
                               const unsigned char *buf, int len, const char *dir, long lifetime,
                               int cache_sessions) noexcept {
  if (vix_name == nullptr) {
    HERROR_DEBUG(0, "sslcaInitQV_Ex:no vixname");
    return nullptr;
  }
  PkRef<ktKeyHolder> kh;
  // As in sslcaInitQV, an asym client without a buffer takes an empty key holder and needs no
  // password.
  if (sslca_is_asym_client(suite) && buf == nullptr) {
    HERROR_DEBUG(0, "sslcaInitQV_Ex: using asym client without ca cert");
    kh.reset(ktKeyHolder_NewSW());
  } else {
    // The password is looked up under the prefix and VIX name joined, a NULL prefix counting as
    // empty: prefix "" and name "node1" look up "node1".
    std::string name = std::string(prefix != nullptr ? prefix : "") + vix_name;
    qvString password;
    if (get_my_ktca_password(qvString(name.c_str()), &password) != 0 ||
        password.c_str() == nullptr) {
      HERROR_DEBUG(0, "sslcaInitQV_Ex:failed to get password form pkcs12");
      return nullptr;
    }
    kh.reset(ImportKeyHolder(buf, len, password.c_str()));
    // The password opens the identity's key: it lives no longer than needed.
    kt_bzero(const_cast<char *>(password.c_str()), static_cast<size_t>(password.Length()));
    // The wipe runs before the import's result is checked, so a failed import still wipes the
    // password.
    if (kh == nullptr) {
      HERROR_DEBUG(0, "sslcaInitQV_Ex: failed to create keyholder");
      return nullptr;
    }
  }
  return sslcaInit_Ex(suite, kh.get(), dir, lifetime, cache_sessions);
}

vix_sslca_data *sslcaInitQV_name(const char *vix_name, int suite, const unsigned char *buf, int len,
                                 const char *dir, long lifetime) noexcept {
  // An empty prefix, with caching on.
  return sslcaInitQV_Ex("", vix_name, suite, buf, len, dir, lifetime, 1);
}

void vix_sslca_data_free(vix_sslca_data *data) noexcept {
  if (data == nullptr) {
    return;
  }
  if (data->params != nullptr) {
    // Connections may keep the parameters a while: their lookup must not
    // find this record any more.
    qvxSSLparams_SetExData(data->params, 1, nullptr);
    qvxSSLparams_Free(data->params);
  }
  free(data->crl_dir);
  free(data);
}

ktKeyHolder *vix_sslca_get_keyholder(const vix_sslca_data *data) noexcept {
  // NULL data, or data without parameters, gives NULL.
  return data != nullptr && data->params != nullptr ? qvxSSLparams_GetKeyHolder(data->params)
                                                    : nullptr;
}

// ---------------------------------------------------------------------------
// Handlers

int auth_sslca_client_handler(KtConn *conn, void *data, int len) noexcept {
  // The version check runs on each call, before the state is looked at.
  if (OldPeer(conn)) {
    return KTASYNC_HANDLER_CLOSE;
  }
  // The start step reads the method data from the opaque and makes the record; every later call
  // needs the record.
  if (conn->state == kClStart) {
    return ClientStart(conn);
  }
  SslcaConn *rec = RecordOf(conn);
  if (rec == nullptr) {
    HERROR_DEBUG(0, "auth_sslca_clnt_handler: conn without opq");
    vix_conn_set_error(conn, kVixAuthNotInitialized, "%s",
                       vixauth_error_text(kVixAuthNotInitialized));
    return KTASYNC_HANDLER_CLOSE;
  }
  switch (conn->state) {
    case kClRequestSent:
      // Called again after the request went out: asks for the 4-byte length word of the server's
      // answer.
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kClAnswerLength;
      return KTASYNC_HANDLER_CONTINUE;
    case kClAnswerLength:
      // Calls without data while bytes are awaited are ignored, and the state stays.
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      if (!ReadLength(conn, data, len, "auth_sslca_clnt_handler: illegal ca_ans_length message.")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kClAnswer;
      return KTASYNC_HANDLER_CONTINUE;
    case kClAnswer:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      return ClientStartTls(conn, rec, data, len);
    case kClTlsUp:
      // The call in this state comes back from TLS; a handshake that did not reach established
      // ends the connection.
      if (!TlsEstablished(conn)) {
        return Fail300(conn, "sslca: didn't return form ssl");
      }
      return ClientSendCrlRequest(conn, rec);
    case kClCrlRequestSent:
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kClCrlAnswerLength;
      return KTASYNC_HANDLER_CONTINUE;
    case kClCrlAnswerLength:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      if (!ReadLength(conn, data, len,
                      "auth_sslca_clnt_handler: illegal server crl_length message.")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kClCrlAnswer;
      return KTASYNC_HANDLER_CONTINUE;
    case kClCrlAnswer:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      return ClientAnswer(conn, rec, data, len);
    case kClCrlAnswerSent:
      // The call after the client's answer is sent ends the method.
      return sslca_finish(conn, rec);
    default:
      HERROR_DEBUG(0, "auth_sslca_client_handler: didn't find match state");
      return KTASYNC_HANDLER_ERROR;
  }
}

int auth_sslca_srv_handler(KtConn *conn, void *data, int len) noexcept {
  if (OldPeer(conn)) {
    return KTASYNC_HANDLER_CLOSE;
  }
  if (conn->state == kSvStart) {
    // The server makes its record at once and asks for the request's length word; it sends nothing
    // first.
    auto *md = static_cast<vix_sslca_data *>(conn->opaque);
    if (md == nullptr) {
      HERROR_DEBUG(0, "auth_sslca_srv_handler: conn without opq");
      vix_conn_set_error(conn, kVixAuthNotInitialized, "%s",
                         vixauth_error_text(kVixAuthNotInitialized));
      return KTASYNC_HANDLER_CLOSE;
    }
    if (StartRecord(conn, md) == nullptr) {
      return Fail(conn, kVixAuthInternal);
    }
    if (ktasync_conn_get(conn, 4) != 0) {
      return KTASYNC_HANDLER_ERROR;
    }
    conn->state = kSvRequestLength;
    return KTASYNC_HANDLER_CONTINUE;
  }
  SslcaConn *rec = RecordOf(conn);
  if (rec == nullptr) {
    HERROR_DEBUG(0, "auth_sslca_srv_handler: conn without opq");
    vix_conn_set_error(conn, kVixAuthNotInitialized, "%s",
                       vixauth_error_text(kVixAuthNotInitialized));
    return KTASYNC_HANDLER_CLOSE;
  }
  switch (conn->state) {
    case kSvRequestLength:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      if (!ReadLength(conn, data, len, "auth_sslca_srv_handler: illegal ca list length message.")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kSvRequest;
      return KTASYNC_HANDLER_CONTINUE;
    case kSvRequest:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      return ServerReadCaRequest(conn, rec, data, len);
    case kSvAnswerSent:
      return ServerStartTls(conn, rec);
    case kSvTlsUp:
      if (!TlsEstablished(conn)) {
        return Fail300(conn, "sslca: didn't return from ssl");
      }
      // The CRL request length is asked for before the session is written; a failed write does not
      // stop the step.
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      StoreSession(conn, rec, "auth_sslca_srv_handler: failed to write session into file");
      conn->state = kSvCrlRequestLength;
      return KTASYNC_HANDLER_CONTINUE;
    case kSvCrlRequestLength:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      if (!ReadLength(conn, data, len, "auth_sslca_srv_handler: illegal crl length message.")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kSvCrlRequest;
      return KTASYNC_HANDLER_CONTINUE;
    case kSvCrlRequest:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      return ServerAnswerCrlRequest(conn, rec, data, len);
    case kSvCrlAnswerSent:
      // After its answer went out the server waits for the client's answer, again as a length word
      // and then the message.
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kSvClientAnswerLength;
      return KTASYNC_HANDLER_CONTINUE;
    case kSvClientAnswerLength:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      if (!ReadLength(conn, data, len,
                      "auth_sslca_srv_handler: illegal client answer length message.")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kSvClientAnswer;
      return KTASYNC_HANDLER_CONTINUE;
    case kSvClientAnswer:
      if (data == nullptr) {
        return KTASYNC_HANDLER_CONTINUE;
      }
      return ServerReadAnswer(conn, rec, data, len);
    default:
      HERROR_DEBUG(0, "auth_sslca_srv_handler: didn't find match state");
      return KTASYNC_HANDLER_ERROR;
  }
}

// Runs the sslca server method as a called frame and, once it has handed the connection back,
// stops TLS so the rest of the connection is in the clear, then pops itself.
int auth_SSLcaclear_srv_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  switch (conn->state) {
    case 0: {
      // The method data is taken from this frame before the call pushes the sslca frame.
      void *md = conn->opaque;
      if (ktasync_handler_call(conn, auth_sslca_srv_handler, kClearServerBack) != 1) {
        return KTASYNC_HANDLER_ERROR;
      }
      // The new frame gets the same data with no free callback, so popping it leaves the data to
      // its owner; the direct call then runs the start step at once.
      ktasync_set_opaque(conn, md, nullptr);
      return auth_sslca_srv_handler(conn, nullptr, 0);
    }
    // Reached when the sslca frame pops back here; after a revocation check, only once the check
    // has resumed the connection.
    case kClearServerBack:
      HERROR_DEBUG(0, "auth_SSLcaclear_srv_handler: stopping SSL");
      // A failure to stop TLS closes the connection; otherwise this frame pops and the caller's
      // handler goes on.
      if (qvxSSL_ktasync_stop(conn) != 0) {
        HERROR_DEBUG(0, "auth_SSLcaclear_srv_handler: failed to close SSL");
        return KTASYNC_HANDLER_CLOSE;
      }
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      HERROR_DEBUG(0, "auth_SSLcaclear_srv_handler: %d: unknown state %d", conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

// The client counterpart: the same call, opaque and stop steps, with kClearClientBack as the
// return state.
int auth_SSLcaclear_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  switch (conn->state) {
    case 0: {
      void *md = conn->opaque;
      if (ktasync_handler_call(conn, auth_sslca_client_handler, kClearClientBack) != 1) {
        return KTASYNC_HANDLER_ERROR;
      }
      ktasync_set_opaque(conn, md, nullptr);
      return auth_sslca_client_handler(conn, nullptr, 0);
    }
    case kClearClientBack:
      HERROR_DEBUG(0, "auth_SSLcaclear_clnt_handler: stopping SSL");
      if (qvxSSL_ktasync_stop(conn) != 0) {
        return KTASYNC_HANDLER_CLOSE;
      }
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      HERROR_DEBUG(0, "auth_SSLcaclear_clnt_handler: %d: unknown state %d", conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}
