// The TLS layer: the library context with "default" and "fixeddh", the
// contexts made in it, the message callback that keeps the peer's DH value
// with the session, and the ex_data indexes of the layer.
#include "securechannel/tls/tls_layer.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>

#include "pki/certs/certs.h"
#include "pki/keys/dh_params.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/pk_obj.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "securechannel/tls/tls_layer_internal.h"

namespace {

constexpr const char kProviderName[] = "fixeddh";
constexpr const char kProviderProperty[] = "provider=fixeddh";
constexpr const char kPropq[] = "?provider=fixeddh";

// Everything process-wide, made once by tls_layer_init and never freed.
struct Layer {
  OSSL_LIB_CTX *libctx = nullptr;
  OSSL_PROVIDER *deflt = nullptr;
  OSSL_PROVIDER *fixed = nullptr;
  int peer_dh_index = -1;    // SSL_SESSION: qvxDH *, the peer's DH value
  int chain_index = -1;      // SSL_SESSION: ktCerts *
  int anchor_index = -1;     // SSL_SESSION: ktRootCA *
  int own_group_index = -1;  // SSL: qvxDH *, the group a server sent
  qvxDH *skip1024 = nullptr;
  bool comp125 = false;
};

std::atomic<Layer *> g_layer{nullptr};

Layer *the_layer() {
  return g_layer.load(std::memory_order_acquire);
}
std::once_flag g_layer_once;

// The static pair key generation hands out on this thread.
thread_local const qvxDH *t_static_pair = nullptr;

// ---------------------------------------------------------------------------
// "fixeddh": the default provider's DH key management with key generation
// wrapped. Its functions receive the default provider's own context, so the
// keys it makes are the default provider's key data, which the default key
// exchange takes as they are.

struct DefaultDh {
  void *provctx = nullptr;
  OSSL_FUNC_keymgmt_new_fn *new_key = nullptr;
  OSSL_FUNC_keymgmt_free_fn *free_key = nullptr;
  OSSL_FUNC_keymgmt_import_fn *import_key = nullptr;
  OSSL_FUNC_keymgmt_export_fn *export_key = nullptr;
  OSSL_FUNC_keymgmt_gen_init_fn *gen_init = nullptr;
  OSSL_FUNC_keymgmt_gen_set_template_fn *gen_set_template = nullptr;
  OSSL_FUNC_keymgmt_gen_set_params_fn *gen_set_params = nullptr;
  OSSL_FUNC_keymgmt_gen_settable_params_fn *gen_settable_params = nullptr;
  OSSL_FUNC_keymgmt_gen_fn *gen = nullptr;
  OSSL_FUNC_keymgmt_gen_cleanup_fn *gen_cleanup = nullptr;
};

DefaultDh g_dflt;
// The default table's functions with the generation ones replaced; sized
// for every function id a key management can have, plus the terminator.
constexpr int kMaxDispatch = 64;
OSSL_DISPATCH g_fixed_keymgmt[kMaxDispatch];
OSSL_ALGORITHM g_fixed_algs[2];

// A generation in progress: the default's own context, and the group of the
// template it was given (what the pair is compared with).
struct FixedGen {
  void *inner;
  BIGNUM *p;
  BIGNUM *g;
};

void forget_group(FixedGen *gen) {
  BN_free(gen->p);
  BN_free(gen->g);
  gen->p = nullptr;
  gen->g = nullptr;
}

void *fixed_gen_init(void *provctx, int selection, const OSSL_PARAM params[]) {
  void *inner = g_dflt.gen_init(provctx, selection, params);
  if (inner == nullptr) {
    return nullptr;
  }
  auto *gen = static_cast<FixedGen *>(OPENSSL_zalloc(sizeof(FixedGen)));
  if (gen == nullptr) {
    g_dflt.gen_cleanup(inner);
    return nullptr;
  }
  gen->inner = inner;
  return gen;
}

int capture_group(const OSSL_PARAM params[], void *arg) {
  auto *gen = static_cast<FixedGen *>(arg);
  const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_FFC_P);
  const OSSL_PARAM *g = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_FFC_G);
  if (p == nullptr || g == nullptr || !OSSL_PARAM_get_BN(p, &gen->p) ||
      !OSSL_PARAM_get_BN(g, &gen->g)) {
    forget_group(gen);
  }
  return 1;
}

int fixed_gen_set_template(void *genctx, void *templ) {
  auto *gen = static_cast<FixedGen *>(genctx);
  forget_group(gen);
  if (g_dflt.export_key != nullptr) {
    g_dflt.export_key(templ, OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, capture_group, gen);
  }
  return g_dflt.gen_set_template(gen->inner, templ);
}

int fixed_gen_set_params(void *genctx, const OSSL_PARAM params[]) {
  auto *gen = static_cast<FixedGen *>(genctx);
  // Parameters that change the group make the captured one stale: such a
  // generation is always delegated.
  if (OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_FFC_P) != nullptr ||
      OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_FFC_G) != nullptr ||
      OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME) != nullptr) {
    forget_group(gen);
  }
  return g_dflt.gen_set_params(gen->inner, params);
}

const OSSL_PARAM *fixed_gen_settable_params(void *genctx, void *provctx) {
  auto *gen = static_cast<FixedGen *>(genctx);
  return g_dflt.gen_settable_params(gen != nullptr ? gen->inner : nullptr, provctx);
}

// key_of_pair makes default key data holding |pair|.
void *key_of_pair(const qvxDH *pair) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = nullptr;
  if (bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, pair->p) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, pair->g) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pair->pub_key) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, pair->priv_key)) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) {
    return nullptr;
  }
  void *key = g_dflt.new_key(g_dflt.provctx);
  if (key != nullptr &&
      !g_dflt.import_key(key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                         params)) {
    g_dflt.free_key(key);
    key = nullptr;
  }
  // The private value's copy is wiped before the array goes back to the heap.
  OSSL_PARAM *priv = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PRIV_KEY);
  if (priv != nullptr && priv->data != nullptr) {
    OPENSSL_cleanse(priv->data, priv->data_size);
  }
  OSSL_PARAM_free(params);
  return key;
}

void *fixed_gen(void *genctx, OSSL_CALLBACK *cb, void *cbarg) {
  auto *gen = static_cast<FixedGen *>(genctx);
  const qvxDH *pair = t_static_pair;
  if (pair != nullptr && pair->pub_key != nullptr && pair->priv_key != nullptr &&
      DH_has_params(pair) && gen->p != nullptr && gen->g != nullptr &&
      BN_cmp(gen->p, pair->p) == 0 && BN_cmp(gen->g, pair->g) == 0) {
    return key_of_pair(pair);
  }
  return g_dflt.gen(gen->inner, cb, cbarg);
}

void fixed_gen_cleanup(void *genctx) {
  auto *gen = static_cast<FixedGen *>(genctx);
  if (gen == nullptr) {
    return;
  }
  g_dflt.gen_cleanup(gen->inner);
  forget_group(gen);
  OPENSSL_free(gen);
}

template <typename F>
void (*as_dispatch(F *fn))(void) {
  return reinterpret_cast<void (*)(void)>(fn);
}

template <typename F>
F *from_dispatch(const OSSL_DISPATCH *d) {
  return reinterpret_cast<F *>(d->function);
}

// build_fixed_keymgmt copies the default provider's DH key management and
// wraps its generation: false when the default table lacks a function the
// wrapper needs.
bool build_fixed_keymgmt(OSSL_PROVIDER *deflt) {
  int no_cache = 0;
  const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(deflt, OSSL_OP_KEYMGMT, &no_cache);
  if (algs == nullptr) {
    return false;
  }
  const OSSL_ALGORITHM *dh = nullptr;
  for (const OSSL_ALGORITHM *a = algs; a->algorithm_names != nullptr; ++a) {
    std::string_view names(a->algorithm_names);
    // The first name of the entry is the one TLS asks for.
    if (names.substr(0, names.find(':')) == "DH") {
      dh = a;
      break;
    }
  }
  bool ok = dh != nullptr;
  int n = 0;
  for (const OSSL_DISPATCH *d = ok ? dh->implementation : nullptr;
       d != nullptr && d->function_id != 0; ++d) {
    if (n == kMaxDispatch - 1) {
      ok = false;
      break;
    }
    OSSL_DISPATCH entry = *d;
    switch (d->function_id) {
      case OSSL_FUNC_KEYMGMT_NEW:
        g_dflt.new_key = from_dispatch<OSSL_FUNC_keymgmt_new_fn>(d);
        break;
      case OSSL_FUNC_KEYMGMT_FREE:
        g_dflt.free_key = from_dispatch<OSSL_FUNC_keymgmt_free_fn>(d);
        break;
      case OSSL_FUNC_KEYMGMT_IMPORT:
        g_dflt.import_key = from_dispatch<OSSL_FUNC_keymgmt_import_fn>(d);
        break;
      case OSSL_FUNC_KEYMGMT_EXPORT:
        g_dflt.export_key = from_dispatch<OSSL_FUNC_keymgmt_export_fn>(d);
        break;
      case OSSL_FUNC_KEYMGMT_GEN_INIT:
        g_dflt.gen_init = from_dispatch<OSSL_FUNC_keymgmt_gen_init_fn>(d);
        entry.function = as_dispatch(fixed_gen_init);
        break;
      case OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE:
        g_dflt.gen_set_template = from_dispatch<OSSL_FUNC_keymgmt_gen_set_template_fn>(d);
        entry.function = as_dispatch(fixed_gen_set_template);
        break;
      case OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS:
        g_dflt.gen_set_params = from_dispatch<OSSL_FUNC_keymgmt_gen_set_params_fn>(d);
        entry.function = as_dispatch(fixed_gen_set_params);
        break;
      case OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS:
        g_dflt.gen_settable_params = from_dispatch<OSSL_FUNC_keymgmt_gen_settable_params_fn>(d);
        entry.function = as_dispatch(fixed_gen_settable_params);
        break;
      case OSSL_FUNC_KEYMGMT_GEN:
        g_dflt.gen = from_dispatch<OSSL_FUNC_keymgmt_gen_fn>(d);
        entry.function = as_dispatch(fixed_gen);
        break;
      case OSSL_FUNC_KEYMGMT_GEN_CLEANUP:
        g_dflt.gen_cleanup = from_dispatch<OSSL_FUNC_keymgmt_gen_cleanup_fn>(d);
        entry.function = as_dispatch(fixed_gen_cleanup);
        break;
      case OSSL_FUNC_KEYMGMT_LOAD:
      case OSSL_FUNC_KEYMGMT_GET_PARAMS:
      case OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS:
      case OSSL_FUNC_KEYMGMT_SET_PARAMS:
      case OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS:
      case OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME:
      case OSSL_FUNC_KEYMGMT_HAS:
      case OSSL_FUNC_KEYMGMT_VALIDATE:
      case OSSL_FUNC_KEYMGMT_MATCH:
      case OSSL_FUNC_KEYMGMT_IMPORT_TYPES:
      case OSSL_FUNC_KEYMGMT_EXPORT_TYPES:
      case OSSL_FUNC_KEYMGMT_DUP:
        break;
      default:
        // A function this layer does not know might take a generation
        // context, which would then be our wrapper: refuse the table.
        ok = false;
        break;
    }
    g_fixed_keymgmt[n++] = entry;
  }
  g_fixed_keymgmt[n] = OSSL_DISPATCH{0, nullptr};
  ok = ok && g_dflt.new_key != nullptr && g_dflt.free_key != nullptr &&
       g_dflt.import_key != nullptr && g_dflt.export_key != nullptr && g_dflt.gen_init != nullptr &&
       g_dflt.gen_set_template != nullptr && g_dflt.gen_set_params != nullptr &&
       g_dflt.gen_settable_params != nullptr && g_dflt.gen != nullptr &&
       g_dflt.gen_cleanup != nullptr;
  if (ok) {
    // The names are a static string of the default provider, which lives as
    // long as the library.
    g_fixed_algs[0] = OSSL_ALGORITHM{dh->algorithm_names, kProviderProperty, g_fixed_keymgmt,
                                     "DH key management with a fixed pair"};
    g_fixed_algs[1] = OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr};
  }
  OSSL_PROVIDER_unquery_operation(deflt, OSSL_OP_KEYMGMT, algs);
  return ok;
}

const OSSL_ALGORITHM *fixed_query(void * /*provctx*/, int operation_id, int *no_cache) {
  *no_cache = 0;
  return operation_id == OSSL_OP_KEYMGMT ? g_fixed_algs : nullptr;
}

int fixed_provider_init(const OSSL_CORE_HANDLE * /*handle*/, const OSSL_DISPATCH * /*in*/,
                        const OSSL_DISPATCH **out, void **provctx) {
  static const OSSL_DISPATCH kTable[] = {
      {OSSL_FUNC_PROVIDER_QUERY_OPERATION, as_dispatch(fixed_query)},
      {0, nullptr},
  };
  *out = kTable;
  // No teardown: the context is the default provider's, which frees it.
  *provctx = g_dflt.provctx;
  return 1;
}

// ---------------------------------------------------------------------------
// ex_data

void free_dh(void * /*parent*/, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*idx*/, long /*argl*/,
             void * /*argp*/) {
  qvxDH_free(static_cast<qvxDH *>(ptr));
}

int dup_dh(CRYPTO_EX_DATA * /*to*/, const CRYPTO_EX_DATA * /*from*/, void **from_d, int /*idx*/,
           long /*argl*/, void * /*argp*/) {
  auto **slot = reinterpret_cast<qvxDH **>(from_d);
  if (*slot != nullptr) {
    *slot = DH_dup_full(*slot);
    return *slot != nullptr ? 1 : 0;
  }
  return 1;
}

void free_chain(void * /*parent*/, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*idx*/, long /*argl*/,
                void * /*argp*/) {
  delete static_cast<ktCerts *>(ptr);
}

int dup_chain(CRYPTO_EX_DATA * /*to*/, const CRYPTO_EX_DATA * /*from*/, void **from_d, int /*idx*/,
              long /*argl*/, void * /*argp*/) {
  auto **slot = reinterpret_cast<ktCerts **>(from_d);
  if (*slot != nullptr) {
    *slot = new (std::nothrow) ktCerts(**slot);
    return *slot != nullptr ? 1 : 0;
  }
  return 1;
}

void free_anchor(void * /*parent*/, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*idx*/, long /*argl*/,
                 void * /*argp*/) {
  ktFreePKobj(static_cast<ktRootCA *>(ptr));
}

int dup_anchor(CRYPTO_EX_DATA * /*to*/, const CRYPTO_EX_DATA * /*from*/, void **from_d, int /*idx*/,
               long /*argl*/, void * /*argp*/) {
  // The copy holds a reference of its own on the same anchor.
  ktPKobj_Ref(static_cast<ktRootCA *>(*from_d));
  return 1;
}

// ---------------------------------------------------------------------------
// The peer's DH value

bool dh_suite(const SSL *ssl) {
  const SSL_CIPHER *cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) {
    cipher = SSL_get_current_cipher(ssl);
  }
  return cipher != nullptr && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_dhe;
}

// read_bn reads one u16-prefixed big-endian number. BN_bin2bn drops the
// leading zero bytes that the engine pads Ys and Yc with.
bool read_bn(zaric::Cursor *in, BIGNUM **out) {
  zaric::Cursor body;
  if (!in->get_u16_prefixed(&body) || body.empty()) {
    return false;
  }
  *out = BN_bin2bn(body.data(), static_cast<int>(body.remaining()), nullptr);
  return *out != nullptr;
}

// read_ske reads p, g and Ys from a ServerKeyExchange body (the signature
// that may follow is the engine's business).
qvxDH *read_ske(zaric::Cursor *body) {
  qvxDH *dh = qvxDH_new();
  if (dh == nullptr || !read_bn(body, &dh->p) || !read_bn(body, &dh->g) ||
      !read_bn(body, &dh->pub_key)) {
    qvxDH_free(dh);
    return nullptr;
  }
  return dh;
}

void keep_peer_dh(SSL *ssl, qvxDH *dh) {
  SSL_SESSION *session = SSL_get_session(ssl);
  if (session == nullptr || dh == nullptr) {
    qvxDH_free(dh);
    return;
  }
  auto *old = static_cast<qvxDH *>(SSL_SESSION_get_ex_data(session, the_layer()->peer_dh_index));
  if (SSL_SESSION_set_ex_data(session, the_layer()->peer_dh_index, dh) != 1) {
    qvxDH_free(dh);
    return;
  }
  qvxDH_free(old);
}

void keep_own_group(SSL *ssl, qvxDH *dh) {
  auto *old = static_cast<qvxDH *>(SSL_get_ex_data(ssl, the_layer()->own_group_index));
  if (SSL_set_ex_data(ssl, the_layer()->own_group_index, dh) != 1) {
    qvxDH_free(dh);
    return;
  }
  qvxDH_free(old);
}

void tls_msg_cb(int write_p, int /*version*/, int content_type, const void *buf, size_t len,
                SSL *ssl, void * /*arg*/) {
  if (content_type != SSL3_RT_HANDSHAKE || buf == nullptr || !dh_suite(ssl)) {
    return;
  }
  zaric::Cursor in(buf, len);
  uint8_t type = 0;
  uint32_t body_len = 0;
  zaric::Cursor body;
  if (!in.get_u8(&type) || !in.get_u24(&body_len) || !in.get_sub(body_len, &body)) {
    return;
  }
  const bool server = SSL_is_server(ssl) != 0;
  if (type == SSL3_MT_SERVER_KEY_EXCHANGE) {
    // The client keeps the server's whole value; the server keeps the group
    // it sent, for the client's value that follows.
    if (!server && write_p == 0) {
      keep_peer_dh(ssl, read_ske(&body));
    } else if (server && write_p != 0) {
      qvxDH *sent = read_ske(&body);
      if (sent != nullptr) {
        BN_free(sent->pub_key);
        sent->pub_key = nullptr;
        keep_own_group(ssl, sent);
      }
    }
  } else if (type == SSL3_MT_CLIENT_KEY_EXCHANGE && server && write_p == 0) {
    BIGNUM *yc = nullptr;
    if (!read_bn(&body, &yc) || !body.empty()) {
      BN_free(yc);
      return;
    }
    const auto *own =
        static_cast<const qvxDH *>(SSL_get_ex_data(ssl, the_layer()->own_group_index));
    keep_peer_dh(ssl, DH_with_peer_public(own, yc));
    BN_free(yc);
  }
}

// ---------------------------------------------------------------------------
// Set-up

void make_layer() {
  auto *layer = new (std::nothrow) Layer;
  if (layer == nullptr) {
    return;
  }
  layer->libctx = OSSL_LIB_CTX_new();
  if (layer->libctx != nullptr) {
    layer->deflt = OSSL_PROVIDER_load(layer->libctx, "default");
  }
  if (layer->deflt != nullptr) {
    g_dflt.provctx = OSSL_PROVIDER_get0_provider_ctx(layer->deflt);
    if (g_dflt.provctx != nullptr && build_fixed_keymgmt(layer->deflt) &&
        OSSL_PROVIDER_add_builtin(layer->libctx, kProviderName, fixed_provider_init) == 1) {
      layer->fixed = OSSL_PROVIDER_load(layer->libctx, kProviderName);
    }
    if (layer->fixed == nullptr) {
      HERROR_DEBUG(0, "tls_layer_init: the fixed DH pair is not available");
    }
  }
  layer->peer_dh_index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, dup_dh, free_dh);
  layer->chain_index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, dup_chain, free_chain);
  layer->anchor_index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, dup_anchor, free_anchor);
  layer->own_group_index = SSL_get_ex_new_index(0, nullptr, nullptr, dup_dh, free_dh);

  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  if (ktDhParams_ToBN("skip1024", &p, &g) == 0) {
    layer->skip1024 = qvxDH_new();
    if (layer->skip1024 != nullptr) {
      layer->skip1024->p = p;
      layer->skip1024->g = g;
    } else {
      BN_free(p);
      BN_free(g);
    }
  }
  layer->comp125 = zaric::tls_comp125_register();
  g_layer.store(layer, std::memory_order_release);
}

}  // namespace

void tls_layer_init() noexcept {
  std::call_once(g_layer_once, make_layer);
}

OSSL_LIB_CTX *tls_libctx() noexcept {
  tls_layer_init();
  return the_layer() != nullptr ? the_layer()->libctx : nullptr;
}

const char *tls_propq() noexcept {
  return kPropq;
}

SSL_CTX *tls_ctx_new() noexcept {
  OSSL_LIB_CTX *libctx = tls_libctx();
  // Never fall back to the default library context: its keys would ignore
  // the static pair.
  if (libctx == nullptr || the_layer()->deflt == nullptr) {
    return nullptr;
  }
  SSL_CTX *ctx = SSL_CTX_new_ex(libctx, kPropq, TLS_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  static const unsigned char kSidCtx[] = {'0'};
  SSL_CTX_set_security_level(ctx, 0);
  // No encrypt-then-MAC: the channel's peers speak TLS 1.0 as it stood,
  // MAC then encrypt, without extensions of later years. MAC-then-encrypt
  // AES-SHA1 records also go through libssl's stitched, constant-time
  // AES-CBC-HMAC-SHA1 code, about a third faster than the two apart.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_ENCRYPT_THEN_MAC);
  SSL_CTX_set_msg_callback(ctx, tls_msg_cb);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kSidCtx, sizeof kSidCtx) != 1 ||
      tls_ctx_set_dh_group(ctx, tls_skip1024()) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

void tls_ctx_offer_compression(SSL_CTX *ctx) noexcept {
  if (ctx != nullptr) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_COMPRESSION);
  }
}

bool tls_compression_available() noexcept {
  tls_layer_init();
  return the_layer() != nullptr && the_layer()->comp125;
}

bool tls_fixed_dh_available() noexcept {
  tls_layer_init();
  return the_layer() != nullptr && the_layer()->fixed != nullptr;
}

const qvxDH *tls_skip1024() noexcept {
  tls_layer_init();
  return the_layer() != nullptr ? the_layer()->skip1024 : nullptr;
}

void tls_set_static_dh(const qvxDH *pair) noexcept {
  t_static_pair = pair;
}

const qvxDH *SSL_get_peer_dh(const SSL *ssl) noexcept {
  if (ssl == nullptr || the_layer() == nullptr || the_layer()->peer_dh_index < 0) {
    return nullptr;
  }
  const SSL_SESSION *session = SSL_get_session(ssl);
  if (session == nullptr) {
    return nullptr;
  }
  return static_cast<const qvxDH *>(SSL_SESSION_get_ex_data(session, the_layer()->peer_dh_index));
}

int tls_session_chain_index() noexcept {
  return the_layer() != nullptr ? the_layer()->chain_index : -1;
}

int tls_session_anchor_index() noexcept {
  return the_layer() != nullptr ? the_layer()->anchor_index : -1;
}
