// DH values of the TLS layer (qvxDH) and their EVP_PKEY form.
//
// The layer keeps DH values in its own small record so that nothing here
// touches the legacy DH type; the engine only ever sees EVP_PKEYs, made in
// the layer's library context so that key generation reaches "fixeddh".
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

#include "securechannel/tls/tls_layer.h"

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
// Wipes a private value's copy before the array goes back to the heap.
struct ParamFree {
  void operator()(OSSL_PARAM *params) const {
    OSSL_PARAM *priv = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PRIV_KEY);
    if (priv != nullptr && priv->data != nullptr) {
      OPENSSL_cleanse(priv->data, priv->data_size);
    }
    OSSL_PARAM_free(params);
  }
};

// copy_bn stores a copy of |from| (NULL stays NULL) in |*out|: false only
// when memory runs out.
bool copy_bn(BIGNUM **out, const BIGNUM *from) {
  *out = nullptr;
  if (from == nullptr) {
    return true;
  }
  *out = BN_dup(from);
  return *out != nullptr;
}

}  // namespace

qvxDH *qvxDH_new() noexcept {
  auto *dh = static_cast<qvxDH *>(OPENSSL_zalloc(sizeof(qvxDH)));
  return dh;
}

void qvxDH_free(qvxDH *dh) noexcept {
  if (dh == nullptr) {
    return;
  }
  BN_free(dh->p);
  BN_free(dh->g);
  BN_free(dh->pub_key);
  BN_clear_free(dh->priv_key);
  OPENSSL_free(dh);
}

qvxDH *DH_dup_full(const qvxDH *dh) noexcept {
  if (dh == nullptr) {
    return nullptr;
  }
  qvxDH *copy = qvxDH_new();
  if (copy == nullptr) {
    return nullptr;
  }
  if (!copy_bn(&copy->p, dh->p) || !copy_bn(&copy->g, dh->g) ||
      !copy_bn(&copy->pub_key, dh->pub_key) || !copy_bn(&copy->priv_key, dh->priv_key)) {
    qvxDH_free(copy);
    return nullptr;
  }
  copy->length = dh->length;
  return copy;
}

qvxDH *DH_with_peer_public(const qvxDH *dh, const BIGNUM *pub) noexcept {
  if (dh == nullptr || pub == nullptr) {
    return nullptr;
  }
  qvxDH *copy = qvxDH_new();
  if (copy == nullptr) {
    return nullptr;
  }
  if (!copy_bn(&copy->p, dh->p) || !copy_bn(&copy->g, dh->g) || !copy_bn(&copy->pub_key, pub)) {
    qvxDH_free(copy);
    return nullptr;
  }
  return copy;
}

int DH_has_params(const qvxDH *dh) noexcept {
  return dh != nullptr && dh->p != nullptr && dh->g != nullptr ? 1 : 0;
}

int DH_params_equal(const qvxDH *a, const qvxDH *b) noexcept {
  if (!DH_has_params(a) || !DH_has_params(b)) {
    return 0;
  }
  return BN_cmp(a->p, b->p) == 0 && BN_cmp(a->g, b->g) == 0 ? 1 : 0;
}

EVP_PKEY *tls_dh_pkey(const qvxDH *dh) noexcept {
  if (!DH_has_params(dh)) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, dh->p) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, dh->g)) {
    return nullptr;
  }
  int selection = EVP_PKEY_KEY_PARAMETERS;
  if (dh->pub_key != nullptr) {
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, dh->pub_key)) {
      return nullptr;
    }
    selection = EVP_PKEY_PUBLIC_KEY;
    if (dh->priv_key != nullptr) {
      if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, dh->priv_key)) {
        return nullptr;
      }
      selection = EVP_PKEY_KEYPAIR;
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  // The layer's library context and query: the key's management is then
  // "fixeddh"'s, whose key generation can hand out the static pair.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(tls_libctx(), "DH", tls_propq()));
  EVP_PKEY *pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) {
    // A refused value is answered by nullptr alone: leave nothing on the
    // thread's error queue for a later, unrelated check to find.
    ERR_clear_error();
    return nullptr;
  }
  return pkey;
}

int tls_ctx_set_dh_group(SSL_CTX *ctx, const qvxDH *group) noexcept {
  if (ctx == nullptr || !DH_has_params(group)) {
    return 0;
  }
  // Only the group goes to the context: the key the server sends is made per
  // handshake (or is the static pair, by the provider).
  qvxDH params{group->p, group->g, nullptr, nullptr, 0};
  EVP_PKEY *pkey = tls_dh_pkey(&params);
  if (pkey == nullptr) {
    return 0;
  }
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, pkey) != 1) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return 0;
  }
  return 1;
}
