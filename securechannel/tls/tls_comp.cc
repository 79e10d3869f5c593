// Record compression method 125: its codec, and its registration with
// libssl.
//
// libssl 3.0 has no public way to build a compression method, and its
// public registration refuses ids outside 193-255. So the method is made
// and registered through two of libssl 3.0's private layouts, mirrored
// below. The mirrors are trusted only when the library reports the 3.0
// series and a self-test through the public COMP_* calls reaches every slot
// the engine uses (init, compress, expand, finish) and reads back the type
// and name; libssl's own accessors then read back the registered entry's id
// and name. When any of that fails nothing is registered, no context offers
// compression and peers run uncompressed.
#include <openssl/comp.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/base/cursor.h"
#include "securechannel/tls/tls_layer.h"
#include "securechannel/tls/tls_layer_internal.h"

namespace {

// Records of up to this many bytes always travel as they are.
constexpr size_t kComp125Threshold = 128;

constexpr const char kComp125Name[] = "zaric record zlib";

// The layout of libssl 3.0's COMP_METHOD (crypto/comp/comp_local.h of the
// 3.0 series).
struct Comp30Method {
  int type;
  const char *name;
  int (*init)(COMP_CTX *ctx);
  void (*finish)(COMP_CTX *ctx);
  int (*compress)(COMP_CTX *ctx, unsigned char *out, unsigned int olen, unsigned char *in,
                  unsigned int ilen);
  int (*expand)(COMP_CTX *ctx, unsigned char *out, unsigned int olen, unsigned char *in,
                unsigned int ilen);
  long (*ctrl)(void);
  long (*callback_ctrl)(void);
};

// The layout of libssl 3.0's SSL_COMP (ssl/ssl_local.h of the 3.0 series).
// libssl frees the entries of its method list with OPENSSL_free at exit.
struct Ssl30Comp {
  int id;
  const char *name;
  COMP_METHOD *method;
};

// Counts of the self-test's init and finish calls, which only prove that
// the engine reaches those slots.
thread_local int g_selftest_init_calls = 0;
thread_local int g_selftest_finish_calls = 0;

int comp125_init(COMP_CTX * /*ctx*/) {
  ++g_selftest_init_calls;
  return 1;
}

void comp125_finish(COMP_CTX * /*ctx*/) {
  ++g_selftest_finish_calls;
}

int comp125_compress_cb(COMP_CTX * /*ctx*/, unsigned char *out, unsigned int olen,
                        unsigned char *in, unsigned int ilen) {
  return tls_comp125_compress(out, olen, in, ilen);
}

int comp125_expand_cb(COMP_CTX * /*ctx*/, unsigned char *out, unsigned int olen, unsigned char *in,
                      unsigned int ilen) {
  return tls_comp125_expand(out, olen, in, ilen);
}

Comp30Method g_comp125_method = {
    NID_zlib_compression, kComp125Name,      comp125_init, comp125_finish,
    comp125_compress_cb,  comp125_expand_cb, nullptr,      nullptr};

COMP_METHOD *comp125_method() {
  return reinterpret_cast<COMP_METHOD *>(&g_comp125_method);
}

// codec_selftest runs the codec on its own and then through the engine's
// public COMP_* calls, which dispatch through the mirrored layout.
bool codec_selftest() {
  unsigned char plain[600];
  for (size_t i = 0; i < sizeof plain; ++i) {
    plain[i] = static_cast<unsigned char>("method one two five "[i % 20]);
  }
  unsigned char packed[sizeof plain + 1];
  unsigned char back[sizeof plain];
  int n = tls_comp125_compress(packed, sizeof packed, plain, sizeof plain);
  if (n <= 1 || packed[0] != 1 ||
      tls_comp125_expand(back, sizeof back, packed, static_cast<size_t>(n)) !=
          static_cast<int>(sizeof plain) ||
      memcmp(back, plain, sizeof plain) != 0) {
    return false;
  }

  COMP_METHOD *meth = comp125_method();
  if (COMP_get_type(meth) != NID_zlib_compression || COMP_get_name(meth) == nullptr ||
      strcmp(COMP_get_name(meth), kComp125Name) != 0) {
    return false;
  }
  g_selftest_init_calls = 0;
  g_selftest_finish_calls = 0;
  COMP_CTX *ctx = COMP_CTX_new(meth);
  if (ctx == nullptr) {
    return false;
  }
  bool ok = g_selftest_init_calls == 1 && COMP_CTX_get_method(ctx) == meth;
  unsigned char packed2[sizeof packed];
  int m = ok ? COMP_compress_block(ctx, packed2, sizeof packed2, plain, sizeof plain) : -1;
  ok = ok && m == n && memcmp(packed2, packed, static_cast<size_t>(n)) == 0;
  memset(back, 0, sizeof back);
  ok = ok &&
       COMP_expand_block(ctx, back, sizeof back, packed2, m) == static_cast<int>(sizeof plain) &&
       memcmp(back, plain, sizeof plain) == 0;
  COMP_CTX_free(ctx);
  return ok && g_selftest_finish_calls == 1;
}

}  // namespace

int tls_comp125_compress(unsigned char *out, size_t out_size, const unsigned char *in,
                         size_t len) noexcept {
  if (out == nullptr || (in == nullptr && len > 0) || out_size < 1 || len > INT_MAX - 1) {
    return -1;
  }
  if (len > kComp125Threshold) {
    // Room for a stream shorter than the record only: zlib reports a stream
    // that does not fit, and the record then travels as it is.
    uLongf room = static_cast<uLongf>(len - 1);
    if (room > out_size - 1) {
      room = static_cast<uLongf>(out_size - 1);
    }
    if (compress(out + 1, &room, in, static_cast<uLong>(len)) == Z_OK) {
      out[0] = 1;
      return static_cast<int>(room + 1);
    }
  }
  if (len > out_size - 1) {
    return -1;
  }
  out[0] = 0;
  if (len > 0) {
    memcpy(out + 1, in, len);
  }
  return static_cast<int>(len + 1);
}

int tls_comp125_expand(unsigned char *out, size_t out_size, const unsigned char *in,
                       size_t len) noexcept {
  if (in == nullptr || out == nullptr) {
    return -1;
  }
  if (out_size > INT_MAX) {
    out_size = INT_MAX;
  }
  zaric::Cursor record(in, len);
  uint8_t flag = 0;
  if (!record.get_u8(&flag)) {
    return -1;
  }
  const std::span<const uint8_t> body = record.rest();
  if (flag == 0) {
    if (body.size() > out_size) {
      return -1;
    }
    if (!body.empty()) {
      memcpy(out, body.data(), body.size());
    }
    return static_cast<int>(body.size());
  }
  if (flag != 1) {
    return -1;
  }
  // The rest must be exactly one complete stream that fits the buffer.
  uLongf produced = static_cast<uLongf>(out_size);
  uLong consumed = static_cast<uLong>(body.size());
  if (uncompress2(out, &produced, body.data(), &consumed) != Z_OK || consumed != body.size()) {
    return -1;
  }
  return static_cast<int>(produced);
}

namespace zaric {

bool tls_comp125_register() noexcept {
  // The mirrored layouts are those of the 3.0 series alone.
  if ((OpenSSL_version_num() & 0xFFF00000UL) != 0x30000000UL) {
    return false;
  }
  if (!codec_selftest()) {
    return false;
  }
  STACK_OF(SSL_COMP) *methods = SSL_COMP_get_compression_methods();
  if (methods == nullptr) {
    return false;
  }
  for (int i = 0; i < sk_SSL_COMP_num(methods); ++i) {
    if (SSL_COMP_get_id(sk_SSL_COMP_value(methods, i)) == TLS_COMP125_ID) {
      return false;
    }
  }
  auto *entry = static_cast<Ssl30Comp *>(OPENSSL_zalloc(sizeof(Ssl30Comp)));
  if (entry == nullptr) {
    return false;
  }
  entry->id = TLS_COMP125_ID;
  entry->name = kComp125Name;
  entry->method = comp125_method();
  auto *comp = reinterpret_cast<SSL_COMP *>(entry);
  if (SSL_COMP_get_id(comp) != TLS_COMP125_ID || SSL_COMP_get0_name(comp) != kComp125Name) {
    OPENSSL_free(entry);
    return false;
  }
  if (sk_SSL_COMP_push(methods, comp) <= 0) {
    OPENSSL_free(entry);
    return false;
  }
  return true;
}

}  // namespace zaric
