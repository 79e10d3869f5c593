// The digest table, the one-shot digest and the HMAC by algorithm
// identifier.
#include <cstring>

#include "crypto/digest.h"
#include "platform/base/kt_util.h"

namespace {

// Storage for the context of any row.
union AnyCtx {
  qv_md4_ctx md4;
  qv_md5_ctx md5;
  qv_sha1_ctx sha1;
};
static_assert(sizeof(AnyCtx) <= zaric::kMdCtxSize, "a digest context outgrew its storage");

constexpr size_t kMaxBlockLen = 64;
constexpr size_t kMaxDigestLen = 20;

// The table's operations take untyped contexts; these adapters give each
// algorithm's own operations that exact type.
void Md4InitAny(void *ctx) {
  qv_md4_init(static_cast<qv_md4_ctx *>(ctx));
}
void Md4UpdateAny(void *ctx, const void *data, size_t data_len) {
  qv_md4_update(static_cast<qv_md4_ctx *>(ctx), data, data_len);
}
void Md4FinalAny(void *ctx, uint8_t *out) {
  qv_md4_final(static_cast<qv_md4_ctx *>(ctx), out);
}
void Md5InitAny(void *ctx) {
  qv_md5_init(static_cast<qv_md5_ctx *>(ctx));
}
void Md5UpdateAny(void *ctx, const void *data, size_t data_len) {
  qv_md5_update(static_cast<qv_md5_ctx *>(ctx), data, data_len);
}
void Md5FinalAny(void *ctx, uint8_t *out) {
  qv_md5_final(static_cast<qv_md5_ctx *>(ctx), out);
}
void Sha1InitAny(void *ctx) {
  qv_sha1_init(static_cast<qv_sha1_ctx *>(ctx));
}
void Sha1UpdateAny(void *ctx, const void *data, size_t data_len) {
  qv_sha1_update(static_cast<qv_sha1_ctx *>(ctx), data, data_len);
}
void Sha1FinalAny(void *ctx, uint8_t *out) {
  qv_sha1_final(static_cast<qv_sha1_ctx *>(ctx), out);
}

}  // namespace

const qv_md_def qv_md_table[zaric::kMdTableSize] = {
    {zaric::kMdMd4, "MD4", zaric::kMd4DigestLen, 64, Md4InitAny, Md4UpdateAny, Md4FinalAny},
    {zaric::kMdMd5, "MD5", zaric::kMd5DigestLen, 64, Md5InitAny, Md5UpdateAny, Md5FinalAny},
    {zaric::kMdSha1, "SHA1", zaric::kSha1DigestLen, 64, Sha1InitAny, Sha1UpdateAny, Sha1FinalAny},
};

int qv_md_find(int id) noexcept {
  for (int i = 0; i < zaric::kMdTableSize; ++i) {
    if (qv_md_table[i].id == id) {
      return i;
    }
  }
  return -1;
}

int qv_md_hashbuf(const void *data, size_t data_len, uint8_t *out, size_t out_size,
                  int id) noexcept {
  int row = qv_md_find(id);
  if (row < 0 || data == nullptr || out == nullptr) {
    return -1;
  }
  const qv_md_def &md = qv_md_table[row];
  if (out_size < md.digest_len) {
    return -1;
  }
  AnyCtx ctx;
  md.init(&ctx);
  md.update(&ctx, data, data_len);
  md.final(&ctx, out);
  return static_cast<int>(md.digest_len);
}

int qv_md_hmacbuf(const void *data, size_t data_len, const void *key, size_t key_len, uint8_t *out,
                  size_t out_size, int id) noexcept {
  int row = qv_md_find(id);
  if (data == nullptr || out == nullptr || key == nullptr || key_len == 0 || row < 0) {
    return -1;
  }
  const qv_md_def &md = qv_md_table[row];
  if (out_size < md.digest_len) {
    return -1;
  }
  // Keys longer than a block are refused rather than hashed down: every
  // peer of the system keys its HMACs with at most 64 bytes. A row whose
  // block outgrew the pads below is refused too, rather than overflowing them.
  if (key_len > md.block_len || md.block_len > kMaxBlockLen) {
    return -2;
  }
  // Both pads are built before anything is written to |out|, so |out| may
  // be the key or the data.
  const auto *k = static_cast<const uint8_t *>(key);
  uint8_t ipad[kMaxBlockLen];
  uint8_t opad[kMaxBlockLen];
  std::memset(ipad, 0x36, md.block_len);
  std::memset(opad, 0x5C, md.block_len);
  for (size_t i = 0; i < key_len; ++i) {
    ipad[i] ^= k[i];
    opad[i] ^= k[i];
  }
  uint8_t inner[kMaxDigestLen];
  AnyCtx ctx;
  md.init(&ctx);
  md.update(&ctx, ipad, md.block_len);
  md.update(&ctx, data, data_len);
  md.final(&ctx, inner);
  md.init(&ctx);
  md.update(&ctx, opad, md.block_len);
  md.update(&ctx, inner, md.digest_len);
  md.final(&ctx, out);
  // The pads and the inner state are key material.
  kt_bzero(ipad, sizeof ipad);
  kt_bzero(opad, sizeof opad);
  kt_bzero(inner, sizeof inner);
  kt_bzero(&ctx, sizeof ctx);
  return static_cast<int>(md.digest_len);
}

void qv_md5_hashbuf(const void *data, size_t data_len, uint8_t *out) noexcept {
  qv_md5_ctx ctx;
  qv_md5_init(&ctx);
  qv_md5_update(&ctx, data, data_len);
  qv_md5_final(&ctx, out);
}

void qv_sha1_hashbuf(const void *data, size_t data_len, uint8_t *out) noexcept {
  qv_sha1_ctx ctx;
  qv_sha1_init(&ctx);
  qv_sha1_update(&ctx, data, data_len);
  qv_sha1_final(&ctx, out);
}
