// DH parameters and key pairs of the wrapper: named groups, the ssl method's
// static pair read from its key set, and the temporary pair a connection
// asks for.
#include <openssl/bn.h>

#include "pki/keys/bn_set.h"
#include "pki/keys/dh_params.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/set/ktset.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/qvxssl_internal.h"

namespace {

using DhPtr = zaric::UniqueWith<qvxDH, qvxDH_free>;
using BnPtr = zaric::UniqueWith<BIGNUM, BN_free>;
// A private value is cleared before its memory goes back.
using SecretBnPtr = zaric::UniqueWith<BIGNUM, BN_clear_free>;
using BnCtxPtr = zaric::UniqueWith<BN_CTX, BN_CTX_free>;

// FreshPair: a new pair on |group| (p and g copied), its private value drawn
// uniformly from [2, p - 2] and its public value g^x mod p. NULL on failure.
qvxDH *FreshPair(const qvxDH *group) {
  if (DH_has_params(group) == 0) {
    return nullptr;
  }
  DhPtr pair(qvxDH_new());
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr range(BN_new());
  SecretBnPtr priv(BN_secure_new());
  BnPtr pub(BN_new());
  if (pair == nullptr || ctx == nullptr || range == nullptr || priv == nullptr ||
      pub == nullptr) {
    return nullptr;
  }
  pair->p = BN_dup(group->p);
  pair->g = BN_dup(group->g);
  if (pair->p == nullptr || pair->g == nullptr) {
    return nullptr;
  }
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  bool ok = BN_copy(range.get(), group->p) != nullptr && BN_sub_word(range.get(), 3) == 1 &&
            !BN_is_zero(range.get()) && !BN_is_negative(range.get()) &&
            BN_priv_rand_range(priv.get(), range.get()) == 1 &&
            BN_add_word(priv.get(), 2) == 1 &&
            BN_mod_exp_mont_consttime(pub.get(), group->g, priv.get(), group->p, ctx.get(),
                                      nullptr) == 1;
  if (!ok) {
    return nullptr;
  }
  pair->priv_key = priv.release();
  pair->pub_key = pub.release();
  return pair.release();
}

}  // namespace

qvxDH *qvxSSL_GenDHParams(const char *group_name) noexcept {
  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  DhPtr dh(qvxDH_new());
  if (dh == nullptr || ktDhParams_ToBN(group_name, &p, &g) != 0) {
    HERROR_DEBUG(0, "qvxSSL_GenDHParams: error setting DH key params");
    return nullptr;
  }
  dh->p = p;
  dh->g = g;
  return dh.release();
}

qvxDH *SSL_DH_from_set(KtSet *set) noexcept {
  if (set == nullptr) {
    return nullptr;
  }
  // An absent "dhparams_id" reads as "", which names no group.
  DhPtr dh(qvxSSL_GenDHParams(ktobj_get(set, "dhparams_id")));
  if (dh == nullptr) {
    return nullptr;
  }
  SecretBnPtr priv(qvBN_from_set(set, "private"));
  BnPtr pub(qvBN_from_set(set, "public"));
  if (priv == nullptr || pub == nullptr) {
    HERROR_DEBUG(0, "SSL_DH_from_set: error setting DH key");
    return nullptr;
  }
  dh->priv_key = priv.release();
  dh->pub_key = pub.release();
  return dh.release();
}

void qvxSSLparams_SetDH(qvxSSLparams *params, qvxDH *dh) noexcept {
  if (params == nullptr) {
    qvxDH_free(dh);
    return;
  }
  if (params->dh == dh) {
    return;
  }
  qvxDH_free(params->dh);
  params->dh = dh;
  // A server hands out the static pair only when the context's DH group is
  // the pair's group: the key generation gives the pair for its own group
  // and a fresh key for any other.
  if (dh != nullptr && params->ctx != nullptr && tls_ctx_set_dh_group(params->ctx, dh) != 1) {
    HERROR_DEBUG(0, "qvxSSLparams_SetDH: failed to set the DH group");
  }
}

const qvxDH *qvxSSL_tmp_dh_cb(SSL *ssl, int is_export, int keylength) noexcept {
  (void)keylength;
  qvxSSL *conn = ssl == nullptr ? nullptr : qvxSSL_from_ssl(ssl);
  if (conn == nullptr) {
    return nullptr;
  }
  qvxDH_free(const_cast<qvxDH *>(conn->tmp_dh));
  conn->tmp_dh = nullptr;
  const qvxSSLparams *params = conn->params;
  if (params != nullptr && params->dh != nullptr) {
    conn->tmp_dh = DH_dup_full(params->dh);
    return conn->tmp_dh;
  }
  if (is_export < 0) {
    return nullptr;
  }
  // Export suites are gone, so every temporary pair is on the one cached
  // group.
  conn->tmp_dh = FreshPair(tls_skip1024());
  if (conn->tmp_dh == nullptr) {
    HERROR_DEBUG(0, "qvxSSL_tmp_dh_cb: Error generating private key");
  }
  return conn->tmp_dh;
}
