// The wrapper's shared side: the library's one-time start, TLS contexts
// from preference bits, parameter objects, the own key and certificate, the
// CA names a server sends, and the context's session callbacks.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ktrand.h"
#include "crypto/qvcrypto_mt.h"
#include "pki/certs/certs.h"
#include "pki/certs/certs_sort.h"
#include "pki/certs/key_holder.h"
#include "pki/names/dn.h"
#include "pki/crl/val_params.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/loop/ktasync.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/qvxssl_internal.h"

namespace {

using X509Owner = zaric::UniqueWith<X509, X509_free>;
using PkeyOwner = zaric::UniqueWith<EVP_PKEY, EVP_PKEY_free>;
using NameOwner = zaric::UniqueWith<X509_NAME, X509_NAME_free>;

// Twenty minutes; qvxSSLctx_New gives it to every new context, and qvxSSLparams_SetSessionTimeout
// can replace it on a context later.
constexpr long kSessionTimeout = 1200;  // seconds
// The SHA-1 output size: qvxssl_computehmac refuses an output buffer shorter than this and treats
// any other result from qv_md_hmacbuf as a failure.
constexpr int kHmacLen = 20;
constexpr int kDigestSha1 = 2;  // qv_md_hmacbuf's SHA-1

// What qvxSSL_init makes once for the process.
struct InitState {
  // Guards the single run of qvxSSL_init's body; each accessor below calls qvxSSL_init first, so
  // it reads these fields only after that run has finished.
  std::once_flag once;
  // The transport table built from the qvxSSL_io_* functions, handed out by qvxSSL_iofuncs.
  IOFuncs *iofuncs = nullptr;
  // The context ex-data index the library allots for wrapper slot 1; it stays -1 until qvxSSL_init
  // has run, and qvxSSL_ctx_ex_index passes that -1 through.
  int ctx_slot1 = -1;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// the state never depends on the order in which globals are initialised.
InitState &init_state() {
  static InitState state;
  return state;
}

// qvxSSLctx_New stores the params as the context's app data, so any SSL made from that context
// leads back to its params; a null SSL yields null.
qvxSSLparams *params_of(const SSL *ssl) {
  return ssl != nullptr ? static_cast<qvxSSLparams *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                        : nullptr;
}

// Null when either the connection or its params is missing; callers report that as
// QVXSSL_NO_KEYHOLDER.
ktKeyHolder *key_holder_of(const qvxSSL *conn) {
  return conn != nullptr && conn->params != nullptr ? conn->params->key_holder : nullptr;
}

// add_extra_cert adds |cert| to |ctx|'s extra chain, which takes the X509
// when it succeeds. Failures are logged with |suffix| ("" or " (1)").
void add_extra_cert(SSL_CTX *ctx, const ktCert *cert, const char *suffix) {
  // The owner frees the converted certificate on every early return; the context takes it only
  // once SSL_CTX_add_extra_chain_cert succeeds, which is why it is released at the end.
  X509Owner x509(qvxSSL_ktCert2X509(cert));
  if (x509 == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to convert ca cert to X509%s", "keyholderChainsToCTX", suffix);
    return;
  }
  if (SSL_CTX_add_extra_chain_cert(ctx, x509.get()) != 1) {
    HERROR_DEBUG(0, "%s: set certificate from chain to SSL failed%s", "keyholderChainsToCTX",
                 suffix);
    return;
  }
  (void)x509.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// The library

int qvxSSL_init() noexcept {
  InitState &state = init_state();
  bool ran_now = false;
  // Concurrent callers block until the first run finishes; ran_now is set only in the thread that
  // ran the body, so that first caller gets 0 and every later caller gets 1.
  std::call_once(state.once, [&state, &ran_now] {
    // The same lock qvxSSLctx_New takes, so a context is never built while the library is still
    // being set up.
    QVCRYPTO_LOCK(QVCRYPTO_MTX_INIT_FUNCS, "qvxSSL_init");
    state.iofuncs =
        CreateIOFuncs(qvxSSL_io_read, qvxSSL_io_write, nullptr, qvxSSL_io_close, qvxSSL_io_pending);
    ktrand_set_openssl_method();
    tls_layer_init();
    // This index backs slot 1 of qvxSSLparams_SetExData and qvxSSLparams_GetExData.
    state.ctx_slot1 = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    QVCRYPTO_UNLOCK(QVCRYPTO_MTX_INIT_FUNCS, "qvxSSL_init");
    ran_now = true;
  });
  return ran_now ? 0 : 1;
}

IOFuncs *qvxSSL_iofuncs() noexcept {
  qvxSSL_init();
  return init_state().iofuncs;
}

// Slot 0 is the app-data index, the very slot where qvxSSLctx_New stores the params and params_of
// reads them back; slot 1 is the index allotted at init; any other slot gives -1, which the
// ex-data setters and getters reject.
int qvxSSL_ctx_ex_index(int slot) noexcept {
  qvxSSL_init();
  switch (slot) {
    case 0:
      return 0;  // OpenSSL's app data
    case 1:
      return init_state().ctx_slot1;
    default:
      return -1;
  }
}

SSL_CTX *qvxSSLctx_New(qvxSSLparams *params, int prefs) noexcept {
  // Taken around the whole set-up, and released on the null path too, because qvxSSL_init's body
  // runs under the same lock.
  QVCRYPTO_LOCK(QVCRYPTO_MTX_INIT_FUNCS, "qvxSSLctx_New");
  HERROR_DEBUG(0, "%s: prefs = %x", "qvxSSLctx_New", prefs);
  // The layer's context already speaks TLS 1.0 only (whatever protocol
  // bits are set), without tickets, with the session id context "0" and
  // the server's DH group; what is left is the wrapper's own setup.
  SSL_CTX *ctx = tls_ctx_new();
  if (ctx != nullptr) {
    // This is how the session lookup callback finds the params, their lookup function and their
    // key holder.
    SSL_CTX_set_app_data(ctx, params);
    // Lets a write that returned "retry" be repeated later from a buffer at another address, as
    // long as it holds the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if ((prefs & QVXSSL_PREF_COMPRESS) != 0) {
      tls_ctx_offer_compression(ctx);
    }
    // No temporary-RSA callback (qvxSSL_tmp_rsa_cb) is built: OpenSSL 3.0
    // has no temporary-RSA key exchange and no hook to set one, so it
    // would have nothing to attach to.
    SSL_CTX_set_client_cert_cb(ctx, qvxSSL_client_cert_cb);
    SSL_CTX_set_timeout(ctx, kSessionTimeout);
    // Every handshake on this context verifies the peer's chain through qvxSSL_VerifyCallback
    // instead of the library's own chain check.
    SSL_CTX_set_cert_verify_callback(ctx, qvxSSL_VerifyCallback, nullptr);
    SSL_CTX_sess_set_new_cb(ctx, qvxSSL_new_session_cb);
    // QVXSSL_PREF_NO_CACHE turns session caching off; otherwise the context keeps a server-side
    // cache, and sessions stored there are also reachable through the get callback below.
    SSL_CTX_set_session_cache_mode(
        ctx, (prefs & QVXSSL_PREF_NO_CACHE) != 0 ? SSL_SESS_CACHE_OFF : SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_get_cb(ctx, qvxSSL_get_session_cb);
  }
  QVCRYPTO_UNLOCK(QVCRYPTO_MTX_INIT_FUNCS, "qvxSSLctx_New");
  return ctx;
}

void qvxSSLctx_Free(SSL_CTX *ctx) noexcept {
  SSL_CTX_free(ctx);
}

// ---------------------------------------------------------------------------
// Parameter objects

qvxSSLparams *qvxSSLparams_New(int prefs) noexcept {
  qvxSSL_init();
  // Value-initialisation zeroes every field, so each pointer the Free path releases starts as
  // null.
  auto *params = new (std::nothrow) qvxSSLparams{};
  if (params == nullptr) {
    return nullptr;
  }
  params->prefs = prefs;
  params->validation_flags = QVXSSL_VAL_VERIFY;
  // The caller holds this single reference; each qvxSSLparams_Ref must be matched by a
  // qvxSSLparams_Free.
  params->refs = 1;
  params->val_params = ktValParams_New();
  // When the validation parameters cannot be made, the context is never built, so the one null
  // check below covers both failures.
  params->ctx = params->val_params != nullptr ? qvxSSLctx_New(params, prefs) : nullptr;
  if (params->ctx == nullptr) {
    ktValParams_Free(params->val_params);
    delete params;
    return nullptr;
  }
  return params;
}

void qvxSSLparams_Ref(qvxSSLparams *params) noexcept {
  if (params != nullptr) {
    ++params->refs;
  }
}

// Returns the references left: 0 means everything was freed and the pointer is dead, and a
// negative count is only logged with nothing freed; for example New gives 1, Ref makes 2, and two
// Frees return 1 and then 0.
int qvxSSLparams_Free(qvxSSLparams *params) noexcept {
  if (params == nullptr) {
    return 0;
  }
  int left = --params->refs;
  if (left < 0) {
    HERROR_DEBUG(0, "qvxSSLparams_Free references = %d", left);
    return left;
  }
  if (left == 0) {
    // Freeing the context also drops the extra chain certificates and the client CA list it holds.
    qvxSSLctx_Free(params->ctx);
    free(params->cipher_list);
    ktFreePKobj(params->own_key);
    EVP_PKEY_free(params->own_pkey);
    X509_free(params->own_x509);
    delete params->ctx_ca_names;
    ktFreePKobj(params->key_holder);
    qvxDH_free(params->dh);
    ktValParams_Free(params->val_params);
    delete params;
  }
  return left;
}

int qvxSSLparams_SetKeyHolder(qvxSSLparams *params, ktKeyHolder *key_holder) noexcept {
  if (params == nullptr) {
    return QVXSSL_NO_PARAMS;
  }
  if (key_holder == nullptr) {
    return QVXSSL_NO_KEYHOLDER;
  }
  // The new holder gets its reference before the old one is released; passing the holder already
  // set changes no counts.
  if (params->key_holder != key_holder) {
    AddRef(key_holder);
    ktFreePKobj(params->key_holder);
    params->key_holder = key_holder;
  }
  // The chains are pushed into the context even when the holder is unchanged, and a failure here
  // is only logged, so the call still returns QVXSSL_OK.
  if (keyholderChainsToCTX(params) != 1) {
    HERROR_DEBUG(0, "keyholderChainsToCTX Failed");
  }
  return QVXSSL_OK;
}

// For each certified key, the sorted chain from index 1 up to Top goes into the context's extra
// chain, then the key's root CA certificate unless it equals the top one; it stops at the first
// sort or lookup failure and leaves earlier keys' certificates in place, and add_extra_cert
// failures are only logged.
int keyholderChainsToCTX(qvxSSLparams *params) noexcept {
  static const char kWho[] = "keyholderChainsToCTX";
  if (params == nullptr || params->ctx == nullptr) {
    HERROR_DEBUG(0, "%s:CTX is not initialized !", kWho);
    return 0;
  }
  if (params->key_holder == nullptr) {
    return 0;
  }
  std::unique_ptr<ktPKObjects_iterator> it(params->key_holder->CertifiedKeys());
  if (it == nullptr) {
    return 0;
  }
  for (; it->Current() != nullptr; it->Next()) {
    auto *key = static_cast<ktCertifiedKey *>(it->Current());
    ktCerts sorted;
    // The chain is sorted so that index 0 is the leaf, which is why the copy loop below starts at
    // 1.
    if (ktCerts_Sort(key->Chain(), &sorted) != 0) {
      HERROR_DEBUG(0, "%s: failed to sort chain", kWho);
      return 0;
    }
    // Everything above the leaf goes out with it: peers complete chains
    // from what they are sent.
    for (int i = 1; i <= sorted.Top(); ++i) {
      const ktCert *cert = sorted.Get(i);
      if (cert == nullptr) {
        HERROR_DEBUG(0, "%s: Failed to get cert from chain", kWho);
        return 0;
      }
      add_extra_cert(params->ctx, cert, "");
    }
    // With a chain of just the leaf (Top 0) the loop adds nothing and the top is the leaf itself,
    // so only the root CA certificate may be added.
    const ktCert *top = sorted.Get(sorted.Top());
    if (top == nullptr) {
      HERROR_DEBUG(0, "%s: Failed to get cert from chain (1)", kWho);
      return 0;
    }
    ktRootCA *root = key->RootCA();
    const ktCert *root_cert = root != nullptr ? root->GetCert() : nullptr;
    // Leaves the root out when the sorted chain already ends in it, so it is not sent twice.
    if (root_cert != nullptr && !root_cert->Equal(top)) {
      add_extra_cert(params->ctx, root_cert, " (1)");
    }
  }
  return 1;
}

// Returns the params' own pointer without taking a reference; it is valid only while the params
// keep that holder.
ktKeyHolder *qvxSSLparams_GetKeyHolder(const qvxSSLparams *params) noexcept {
  if (params == nullptr) {
    HERROR_DEBUG(0, "qvxSSLparams_GetKeyHolder: params is NULL");
    return nullptr;
  }
  return params->key_holder;
}

void qvxSSLparams_SetValidationFlags(qvxSSLparams *params, int flags) noexcept {
  if (params != nullptr) {
    params->validation_flags = flags;
  }
}

int qvxSSLparams_GetValidationFlags(const qvxSSLparams *params) noexcept {
  // With null params the result is the QVXSSL_NO_PARAMS code in place of a flag set.
  return params != nullptr ? params->validation_flags : QVXSSL_NO_PARAMS;
}

// The checks run in order of precedence, NONE then REQUIRE then VERIFY, and zero flags or null
// params count as VERIFY; for example NONE|REQUIRE gives SSL_VERIFY_NONE, and flags carrying only
// other bits give SSL_VERIFY_NONE too.
int qvxSSLparams_VerifyMode(const qvxSSLparams *params) noexcept {
  int flags = params != nullptr ? params->validation_flags : QVXSSL_VAL_VERIFY;
  if (flags == 0) {
    flags = QVXSSL_VAL_VERIFY;
  }
  if ((flags & QVXSSL_VAL_NONE) != 0) {
    return SSL_VERIFY_NONE;
  }
  if ((flags & QVXSSL_VAL_REQUIRE) != 0) {
    return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  if ((flags & QVXSSL_VAL_VERIFY) != 0) {
    return SSL_VERIFY_PEER;
  }
  return SSL_VERIFY_NONE;
}

// Copies into the params' existing object; the caller keeps ownership of |val|.
void qvxSSLparams_SetValParams(qvxSSLparams *params, const ktValParams *val) noexcept {
  if (params != nullptr && params->val_params != nullptr && val != nullptr) {
    ktValParams_Copy(params->val_params, val);
  }
}

ktValParams *qvxSSLparams_GetValParams(const qvxSSLparams *params) noexcept {
  return params != nullptr ? params->val_params : nullptr;
}

// find_session calls this on the server; without it every lookup misses.
void qvxSSLparams_SetSessionLookup(qvxSSLparams *params, qvxSSL_session_lookup_fn fn) noexcept {
  if (params != nullptr) {
    params->lookup = fn;
  }
}

void qvxSSLparams_SetSessionTimeout(qvxSSLparams *params, long seconds) noexcept {
  if (params != nullptr && params->ctx != nullptr) {
    SSL_CTX_set_timeout(params->ctx, seconds);
  }
}

// Returns 0 on success and -1 for null params, no context, an unknown slot or a failed set.
int qvxSSLparams_SetExData(qvxSSLparams *params, int slot, void *value) noexcept {
  int index = qvxSSL_ctx_ex_index(slot);
  if (params == nullptr || params->ctx == nullptr || index < 0) {
    return -1;
  }
  return SSL_CTX_set_ex_data(params->ctx, index, value) == 1 ? 0 : -1;
}

void *qvxSSLparams_GetExData(const qvxSSLparams *params, int slot) noexcept {
  int index = qvxSSL_ctx_ex_index(slot);
  if (params == nullptr || params->ctx == nullptr || index < 0) {
    return nullptr;
  }
  return SSL_CTX_get_ex_data(params->ctx, index);
}

// Returns 0 whether the session was new to the cache or was already there.
int qvxSSLparams_AddSession(qvxSSLparams *params, qvxSSLsession *session) noexcept {
  if (params == nullptr || session == nullptr || params->ctx == nullptr ||
      session->sess == nullptr) {
    return -1;
  }
  // The cache takes its own reference; a session it holds already stays.
  SSL_CTX_add_session(params->ctx, session->sess);
  return 0;
}

// ---------------------------------------------------------------------------
// Own key and certificate

int qvxSSL_SetKeyAndCertificate(qvxSSL *conn, ktCertifiedKey *key) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    return QVXSSL_NO_SSL;
  }
  // The params keep what the last connection presented: making the
  // engine's key from the key object costs more than the rest of a resumed
  // set-up's own work, and a server presents the same key every time. The
  // params hold a reference on the key, so the one compared cannot be
  // another made at its address; neither the key nor what is made from it
  // changes once made.
  qvxSSLparams *params = conn->params;
  // A cache hit needs the very same key object plus both objects made from it on an earlier call.
  const bool kept = key != nullptr && params != nullptr && params->own_key == key &&
                    params->own_pkey != nullptr && params->own_x509 != nullptr;
  // The engine key is made only on a miss; a null key leaves pkey null, which returns
  // QVXSSL_NO_CERT_KEY.
  PkeyOwner made_pkey(kept || key == nullptr ? nullptr : qvxSSL_RSA_from_key(key->PrivateKey()));
  EVP_PKEY *pkey = kept ? params->own_pkey : made_pkey.get();
  if (pkey == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_SetKeyAndCertificate: my_rsa_key is NULL");
    return QVXSSL_NO_CERT_KEY;
  }
  // The library takes its own reference on the key, so made_pkey still frees it, or hands it to
  // the params below.
  if (SSL_use_PrivateKey(conn->ssl, pkey) != 1) {
    HERROR_DEBUG(0, "qvxSSL_SetKeyAndCertificate: set rsa key failed");
    return QVXSSL_SET_KEY;
  }
  X509Owner made_x509(kept ? nullptr : qvxSSL_ktCertifiedKey2X509(key));
  X509 *x509 = kept ? params->own_x509 : made_x509.get();
  if (x509 == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_SetKeyAndCertificate: no certificate");
    return QVXSSL_NO_CERT;
  }
  if (SSL_use_certificate(conn->ssl, x509) != 1) {
    HERROR_DEBUG(0, "qvxSSL_SetKeyAndCertificate: set certificate to SSL failed");
    return QVXSSL_SET_KEY;
  }
  // The cache is replaced only after both the key and the certificate are set; own_md_known is
  // cleared because the digest stored there belongs to the previous key.
  if (!kept && params != nullptr) {
    AddRef(key);
    ktFreePKobj(params->own_key);
    EVP_PKEY_free(params->own_pkey);
    X509_free(params->own_x509);
    params->own_md_known = false;
    params->own_key = key;
    params->own_pkey = made_pkey.release();
    params->own_x509 = made_x509.release();
  }
  return QVXSSL_OK;
}

// A null |key| means the key holder's default key.
int qvxSSLserver_SetKey(qvxSSL *conn, ktCertifiedKey *key) noexcept {
  ktKeyHolder *key_holder = key_holder_of(conn);
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSLserver_SetKey: no keyholder");
    return QVXSSL_NO_KEYHOLDER;
  }
  if (key == nullptr) {
    key = key_holder->DefaultCertifiedKey();
  }
  if (key == nullptr) {
    HERROR_DEBUG(0, "qvxSSLserver_SetKey: CertKeyByDefault failed");
    return QVXSSL_NO_CERT_KEY;
  }
  // The digest goes with the kept key: it hashes the key's leaf, which does
  // not change.
  qvxSSLparams *params = conn->params;
  // Reuses the digest saved for the cached key instead of hashing the leaf again; a digest failure
  // is logged and falls through to the plain set-up at the end.
  if (conn->session != nullptr && params != nullptr && params->own_key == key &&
      params->own_md_known) {
    memcpy(conn->session->md, params->own_md, sizeof params->own_md);
  } else if (qvxSSLsession_SetMD(conn->session, key) != 0) {
    HERROR_DEBUG(0, "qvxSSLserver_SetKey: session md failed");
  } else if (params != nullptr) {
    int rc = qvxSSL_SetKeyAndCertificate(conn, key);
    // own_key equals |key| only when this call or an earlier one cached it, so the digest is saved
    // only alongside the cached key.
    if (rc == QVXSSL_OK && params->own_key == key) {
      memcpy(params->own_md, conn->session->md, sizeof params->own_md);
      params->own_md_known = true;
    }
    return rc;
  }
  return qvxSSL_SetKeyAndCertificate(conn, key);
}

int qvxSSLserver_SetClientCAList(qvxSSL *conn) noexcept {
  ktKeyHolder *key_holder = key_holder_of(conn);
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSLserver_SetClientCAList: no keyholder");
    return QVXSSL_NO_KEYHOLDER;
  }
  std::unique_ptr<ktPKObjects_iterator> it(key_holder->RootCAs());
  if (it == nullptr) {
    HERROR_DEBUG(0, "qvxSSLserver_SetClientCAList: no rootca iter");
    return QVXSSL_NO_CA_CERT;
  }
  // The names are the same for every connection of the params while the
  // key holder's root CAs are: the context carries them, and a connection
  // without a list of its own sends the context's. Making them again for
  // each connection cost a resumed server a twentieth of its own work.
  qvxSSLparams *params = conn->params;
  // The DER subject names of the key holder's root CAs, in iteration order, compared with the
  // names cached for the context.
  std::vector<std::string> ders;
  // The shared list is used only when the connection runs on the params' own context; otherwise a
  // per-connection list is built.
  bool have_ders =
      params != nullptr && conn->ssl != nullptr && SSL_get_SSL_CTX(conn->ssl) == params->ctx;
  // A bad_alloc from the vector cannot leave this noexcept function; it sends the call to the
  // per-connection path instead.
  try {
    for (; have_ders && it->Current() != nullptr; it->Next()) {
      const ktDN *dn = static_cast<ktRootCA *>(it->Current())->SubjectDN();
      const uint8_t *der = nullptr;
      int len = 0;
      // A root CA without a DER subject name ends the shared path.
      have_ders = dn != nullptr && dn->GetDER(&der, &len) == 0 && len > 0;
      if (have_ders) {
        ders.emplace_back(reinterpret_cast<const char *>(der), static_cast<size_t>(len));
      }
    }
  } catch (const std::bad_alloc &) {
    have_ders = false;
  }
  if (have_ders) {
    // Rebuilt only when nothing is cached yet or the names differ in content or order, so
    // unchanged CAs cost one comparison per connection.
    if (!params->ctx_ca_names_known || params->ctx_ca_names == nullptr ||
        *params->ctx_ca_names != ders) {
      STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
      for (const std::string &der : ders) {
        const auto *p = reinterpret_cast<const unsigned char *>(der.data());
        NameOwner name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
        // A name that fails to decode or push is left out of the list without any error.
        if (names != nullptr && name != nullptr && sk_X509_NAME_push(names, name.get()) > 0) {
          (void)name.release();
        }
      }
      auto *kept = new (std::nothrow) std::vector<std::string>(std::move(ders));
      if (names == nullptr || kept == nullptr) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        delete kept;
        HERROR_DEBUG(0, "qvxSSLserver_SetClientCAList: set ca list failed");
        return QVXSSL_SET_CA_LIST;
      }
      SSL_CTX_set_client_CA_list(params->ctx, names);  // takes the list
      delete params->ctx_ca_names;
      params->ctx_ca_names = kept;
      params->ctx_ca_names_known = true;
    }
    SSL_set_client_CA_list(conn->ssl, nullptr);  // the context's, then
    return QVXSSL_OK;
  }
  // A fresh iterator, because the first may have been partly consumed.
  it.reset(key_holder->RootCAs());
  if (it == nullptr) {
    HERROR_DEBUG(0, "qvxSSLserver_SetClientCAList: no rootca iter");
    return QVXSSL_NO_CA_CERT;
  }
  STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
  if (names == nullptr || conn->ssl == nullptr) {
    sk_X509_NAME_free(names);
    HERROR_DEBUG(0, "qvxSSLserver_SetClientCAList: set ca list failed");
    return QVXSSL_SET_CA_LIST;
  }
  for (; it->Current() != nullptr; it->Next()) {
    auto *ca = static_cast<ktRootCA *>(it->Current());
    NameOwner name(qvxSSL_ktDN2oztNAME(ca->SubjectDN()));
    if (name != nullptr && sk_X509_NAME_push(names, name.get()) > 0) {
      (void)name.release();
    }
  }
  SSL_set_client_CA_list(conn->ssl, names);  // takes the list
  return QVXSSL_OK;
}

// On failure *out is left null when the key holder was asked, and untouched on the earlier input
// errors.
int qvxSSL_GetKeyByCADN(qvxSSL *conn, const ktDN *ca_dn, ktCertifiedKey **out) noexcept {
  if (conn == nullptr || ca_dn == nullptr || out == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetKeyByCADN ssl: rootCA_DN or cert_key is NULL");
    return QVXSSL_NO_INPUT;
  }
  ktKeyHolder *key_holder = key_holder_of(conn);
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetKeyByCADN: no key holder");
    return QVXSSL_NO_KEYHOLDER;
  }
  *out = key_holder->FindCertifiedKeyByRootDN(ca_dn);
  if (*out == nullptr) {
    const char *text = ca_dn->GetString();
    HERROR_DEBUG(0, "qvxSSL_GetKeyByCADN: cert_key is NULL. no cert_key for CA %s",
                 text != nullptr ? text : "(null)");
    return QVXSSL_NO_CERT_KEY;
  }
  return QVXSSL_OK;
}

// Finds the key by the subject DN of the certificate currently set on the SSL, not by the cached
// key object, so the result is whatever the key holder finds for that name, possibly null.
ktCertifiedKey *qvxSSL_GetMyCert(qvxSSL *conn) noexcept {
  if (conn == nullptr || conn->ssl == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetMyCert: no SSL");
    return nullptr;
  }
  X509 *cert = SSL_get_certificate(conn->ssl);
  if (cert == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetMyCert: cannot get cert");
    return nullptr;
  }
  std::unique_ptr<ktDN> subject(qvxSSL_oztNAME2ktDN(X509_get_subject_name(cert)));
  if (subject == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetMyCert: cannot get subject from certificate");
    return nullptr;
  }
  ktKeyHolder *key_holder = key_holder_of(conn);
  if (key_holder == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_GetMyCert:can't get keyholder");
    return nullptr;
  }
  return key_holder->FindCertifiedKeyByDN(subject.get());
}

// An HMAC-SHA1 keyed with the string |key| over the session's master secret followed by |data|; it
// writes 20 bytes to |out| and returns 0, or -1 on any failure.
int qvxssl_computehmac(const char *key, qvxSSL *conn, const unsigned char *data, int len,
                       unsigned char *out, int out_len) noexcept {
  if (key == nullptr || key[0] == '\0' || conn == nullptr || data == nullptr || len <= 0 ||
      out == nullptr || conn->ssl == nullptr || out_len < kHmacLen) {
    return -1;
  }
  SSL_SESSION *sess = SSL_get_session(conn->ssl);
  // With a zero-length buffer the call only returns the master secret's length, which sizes the
  // input; for example a 48-byte secret and 65 bytes of data make a 113-byte input.
  size_t master_len = sess != nullptr ? SSL_SESSION_get_master_key(sess, nullptr, 0) : 0;
  if (master_len == 0) {
    return -1;
  }
  // The master secret followed by the data; wiped before it is freed.
  std::vector<unsigned char> input(master_len + static_cast<size_t>(len));
  SSL_SESSION_get_master_key(sess, input.data(), master_len);
  memcpy(input.data() + master_len, data, static_cast<size_t>(len));
  if (HERROR_DEBUG_ON()) {
    herror_func(0, 0, "pubkey:");
    herror_hexdump(data, len);
  }
  unsigned char mac[kHmacLen];
  int rc =
      qv_md_hmacbuf(input.data(), input.size(), key, strlen(key), mac, sizeof mac, kDigestSha1);
  // The copy of the secret is wiped whether or not the HMAC succeeded.
  kt_bzero(input.data(), input.size());
  if (rc != kHmacLen) {
    HERROR_DEBUG(0, "qvxssl_computehmac: error computing HMAC rc=%d", rc);
    return -1;
  }
  memcpy(out, mac, kHmacLen);
  if (HERROR_DEBUG_ON()) {
    herror_func(0, 0, "HMAC len=%i ;HMAC bytes:", rc);
    herror_hexdump(out, kHmacLen);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Callbacks the context installs

namespace {

// choose_client_cert: the body of qvxSSL_client_cert_cb.
int choose_client_cert(SSL *ssl, X509 **x509, EVP_PKEY **pkey) {
  if (ssl == nullptr || x509 == nullptr || pkey == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: s, x509, or pkey is NULL");
    return 0;
  }
  qvxSSL *conn = qvxSSL_from_ssl(ssl);
  if (conn == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: ssl in NULL");
    return 0;
  }
  int count = 0;
  // The CA names the server sent in its certificate request.
  ktDN **dns = qvxSSL_oztNAMEs2ktDNs(SSL_get_client_CA_list(ssl), &count);
  if (dns == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: RootCAs_DN is NULL");
    return 0;
  }
  // The server's order decides between keys of several of its CAs.
  ktCertifiedKey *key = nullptr;
  // The first name in the server's order that has a matching key wins.
  for (int i = 0; i < count && key == nullptr; ++i) {
    ktCertifiedKey *found = nullptr;
    if (dns[i] != nullptr && qvxSSL_GetKeyByCADN(conn, dns[i], &found) == QVXSSL_OK) {
      key = found;
    }
  }
  qvxSSL_ktDNsFree(dns, count);
  if (key == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: cert_key is NULL");
    return 0;
  }
  // A digest failure is logged but does not stop the certificate from being offered.
  if (qvxSSLsession_SetMD(conn->session, key) != 0) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: session md failed");
  }
  // Unlike the server path, the key and certificate are made afresh on every call rather than
  // taken from the params' cache.
  PkeyOwner rsa(qvxSSL_RSA_from_key(key->PrivateKey()));
  if (rsa == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: my_rsa_key is NULL");
    return 0;
  }
  X509Owner cert(qvxSSL_ktCertifiedKey2X509(key));
  if (cert == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_client_cert_cb: x509 is NULL");
    return 0;
  }
  *x509 = cert.release();
  *pkey = rsa.release();
  return 1;
}

}  // namespace

// The choice of the client's certificate and the session lookup below run
// inside the handshake, which fails on any error left queued: what they
// leave behind (a stored record that does not decode, a key that cannot
// be exported) goes with them.
int qvxSSL_client_cert_cb(SSL *ssl, X509 **x509, EVP_PKEY **pkey) noexcept {
  ERR_set_mark();
  int rc = choose_client_cert(ssl, x509, pkey);
  // Drops only the errors queued after the mark, so anything queued before the callback stays for
  // the handshake.
  ERR_pop_to_mark();
  return rc;
}

int qvxSSL_new_session_cb(SSL *ssl, SSL_SESSION *sess) noexcept {
  qvxSSL *conn = qvxSSL_from_ssl(ssl);
  if (conn == nullptr || conn->session == nullptr || sess == nullptr) {
    // Returning 0 keeps the library from handing over its reference.
    return 0;  // the library keeps its reference
  }
  // The session object keeps the reference the library took for this
  // callback (result 1).
  qvxSSLsession *s = conn->session;
  // Replaces any session stored earlier for this connection, releasing that one.
  SSL_SESSION_free(s->sess);
  s->sess = sess;
  const SSL_CIPHER *cipher = SSL_SESSION_get0_cipher(sess);
  // 0 when the session has no cipher.
  s->cipher_id = cipher != nullptr ? static_cast<uint32_t>(SSL_CIPHER_get_id(cipher)) : 0;
  s->fresh = 0;
  return 1;
}

namespace {

// find_session: the body of qvxSSL_get_session_cb.
SSL_SESSION *find_session(SSL *ssl, const unsigned char *id, int id_len, int *copy) {
  // |conn| may be null; the lookup is still asked.
  qvxSSL *conn = qvxSSL_from_ssl(ssl);
  qvxSSLparams *params = params_of(ssl);
  if (params == nullptr || params->lookup == nullptr || copy == nullptr) {
    return nullptr;
  }
  qvxSSLsession *found = nullptr;
  // A negative result or no session object counts as a miss.
  if (params->lookup(conn, id, id_len, &found, params->key_holder) < 0 || found == nullptr) {
    return nullptr;
  }
  SSL_SESSION *sess = found->sess;
  if (sess == nullptr) {
    qvxSSLsession_Free(found);
    return nullptr;
  }
  // The stored chain and anchor travel in the session's slots, where the
  // end of the handshake finds the validation of the original handshake.
  int chain_index = tls_session_chain_index();
  int anchor_index = tls_session_anchor_index();
  // Replaces whatever an earlier lookup left in the slot, so resuming the same session again does
  // not stack copies.
  ktCerts_Free(static_cast<ktCerts *>(SSL_SESSION_get_ex_data(sess, chain_index)));
  // The copy is null when the found session has no chain or the allocation fails.
  ktCerts *chain = found->chain != nullptr ? new (std::nothrow) ktCerts(*found->chain) : nullptr;
  SSL_SESSION_set_ex_data(sess, chain_index, chain);
  ktFreePKobj(static_cast<ktRootCA *>(SSL_SESSION_get_ex_data(sess, anchor_index)));
  // The slot holds its own reference on the anchor; the found session's reference goes with it
  // when it is freed below.
  AddRef(found->anchor);
  SSL_SESSION_set_ex_data(sess, anchor_index, found->anchor);

  // Setting *copy to 0 tells the library not to take a reference of its own, so this extra
  // reference is the one handed over with the session.
  SSL_SESSION_up_ref(sess);
  *copy = 0;
  qvxSSLsession_Free(found);
  return sess;
}

}  // namespace

SSL_SESSION *qvxSSL_get_session_cb(SSL *ssl, const unsigned char *id, int id_len,
                                   int *copy) noexcept {
  ERR_set_mark();
  SSL_SESSION *sess = find_session(ssl, id, id_len, copy);
  ERR_pop_to_mark();
  return sess;
}
