// The PKCS#12 key derivation, the PBE table with its ciphers, PBE encryption
// and decryption, and the MAC check.
#include "pki/pkcs12/pkcs12_crypt.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asn1/cms/cms.h"
#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_util.h"
#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "asn1/buf/qv_buf.h"
#include "pki/pkcs12/pkcs12_internal.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"

namespace {

constexpr size_t kMaxDigestLen = zaric::kSha1DigestLen;
constexpr size_t kSha1BlockLen = 64;
constexpr size_t kBlockLen = zaric::kCipherBlockLen;
// The longest key of the table (three-key triple DES) and the 24-octet key
// that two-key triple DES is run with.
constexpr int kMaxKeyLen = 24;
constexpr size_t kDes3KeyLen = 24;
constexpr size_t kDesKeyLen = 8;
// The v of every row of the table: SHA-1's block length.
constexpr int kPbeV = 64;

#ifdef ZARIC_FUZZING
// Fuzz builds take a larger count for a corrupt file: a mutated count would
// otherwise spend a run's whole time in one derivation.
constexpr int kFuzzMaxIterations = 4096;
#endif

const char kWrongPassword[] =
    "The password you have typed is incorrect. \nPlease note that the password is "
    "case-sensitive.\nMake sure the Caps Lock is not accidentally on.";
const char kCorrupted[] = "Corrupted PKCS#12 file";

void StoreBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// RoundUp: |len| rounded up to a whole number of |v|-octet blocks.
size_t RoundUp(int len, int v) {
  size_t vl = static_cast<size_t>(v);
  return (static_cast<size_t>(len) + vl - 1) / vl * vl;
}

// Repeat fills |dst_len| octets with copies of the |src_len| octets at |src|
// (the last copy cut short); an empty source fills nothing.
void Repeat(uint8_t *dst, size_t dst_len, const uint8_t *src, size_t src_len) {
  if (src_len == 0) {
    return;
  }
  for (size_t i = 0; i < dst_len; ++i) {
    dst[i] = src[i % src_len];
  }
}

// AddBlock sets the big-endian number |block| to block + b + 1 modulo
// 2^(8 len).
void AddBlock(uint8_t *block, const uint8_t *b, size_t len) {
  unsigned carry = 1;
  for (size_t j = len; j-- > 0;) {
    unsigned sum = block[j] + b[j] + carry;
    block[j] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

// Sha1Again digests the 20 octets at |a| again |rounds| times, in place.
// Every round digests exactly 20 octets, so the one block of each round keeps
// its padding and length: the block is padded once and each round only
// writes its digest over the front of it, with no context and no buffering.
void Sha1Again(uint8_t *a, int64_t rounds) {
  uint8_t block[kSha1BlockLen] = {};
  std::memcpy(block, a, zaric::kSha1DigestLen);
  block[zaric::kSha1DigestLen] = 0x80;
  block[kSha1BlockLen - 1] = zaric::kSha1DigestLen * 8;
  qv_sha1_ctx start;
  qv_sha1_init(&start);
  uint32_t h[5];
  for (; rounds > 0; --rounds) {
    std::memcpy(h, start.h, sizeof h);
    qv_sha1_blocks(h, block, 1);
    for (int i = 0; i < 5; ++i) {
      StoreBe32(block + 4 * i, h[i]);
    }
  }
  std::memcpy(a, block, zaric::kSha1DigestLen);
  kt_bzero(block, sizeof block);
  kt_bzero(h, sizeof h);
}

// DigestAgain is Sha1Again for the other digests, through qv_md_hashbuf.
bool DigestAgain(uint8_t *a, size_t u, int digest_id, int64_t rounds) {
  for (; rounds > 0; --rounds) {
    if (qv_md_hashbuf(a, u, a, u, digest_id) < 0) {
      return false;
    }
  }
  return true;
}

// The table's ciphers. Key schedules live on the stack and are wiped before
// return.
int Rc2Cbc(uint8_t *data, int len, const uint8_t *key, int key_len, uint8_t *iv, int direction) {
  ZARIC_PKCS12_TOPIC("Using RC2 with %d bits key", key_len * 8);
  uint8_t schedule[zaric::kRc2KeySize];
  qv_rc2_set_key(schedule, key, static_cast<size_t>(key_len), key_len * 8);
  if (direction == KT_PKCS12_DECRYPT) {
    qv_rc2_cbc_decrypt(data, static_cast<size_t>(len), schedule, iv);
  } else {
    qv_rc2_cbc_encrypt(data, static_cast<size_t>(len), schedule, iv);
  }
  kt_bzero(schedule, sizeof schedule);
  return len;
}

int Rc4(uint8_t *data, int len, const uint8_t *key, int key_len, uint8_t * /*iv*/,
        int /*direction*/) {
  ZARIC_PKCS12_TOPIC("Using RC4 with %d bits key", key_len * 8);
  uint8_t state[zaric::kRc4KeySize];
  qv_rc4_set_key(key, static_cast<size_t>(key_len), state);
  qv_rc4_crypt(data, static_cast<size_t>(len), state);
  kt_bzero(state, sizeof state);
  return len;
}

// Des3Cbc runs DES-EDE3-CBC with the 24 octets at |key24|.
int Des3Cbc(uint8_t *data, int len, const uint8_t *key24, uint8_t *iv, int direction) {
  uint8_t schedule[zaric::kDes3KeySize];
  qv_des3_set_key(key24, schedule);
  if (direction == KT_PKCS12_DECRYPT) {
    qv_des3_cbc_decrypt(data, static_cast<size_t>(len), schedule, iv);
  } else {
    qv_des3_cbc_encrypt(data, static_cast<size_t>(len), schedule, iv);
  }
  kt_bzero(schedule, sizeof schedule);
  return len;
}

int Des3KeyCbc(uint8_t *data, int len, const uint8_t *key, int /*key_len*/, uint8_t *iv,
               int direction) {
  ZARIC_PKCS12_TOPIC("Using three key triple DES");
  return Des3Cbc(data, len, key, iv, direction);
}

int Des2KeyCbc(uint8_t *data, int len, const uint8_t *key, int /*key_len*/, uint8_t *iv,
               int direction) {
  ZARIC_PKCS12_TOPIC("Using two key triple DES");
  uint8_t key24[kDes3KeyLen];
  std::memcpy(key24, key, 2 * kDesKeyLen);
  std::memcpy(key24 + 2 * kDesKeyLen, key, kDesKeyLen);  // K1 K2 K1
  int result = Des3Cbc(data, len, key24, iv, direction);
  kt_bzero(key24, sizeof key24);
  return result;
}

const ktPKCS12_pbe *FindPbe(const ktAsnOid &oid) {
  const ktPKCS12_pbe *table = ktPKCS12_pbe_table();
  for (int i = 0; i < ktPKCS12_pbe_count; ++i) {
    if (*table[i].oid == oid) {
      return &table[i];
    }
  }
  return nullptr;
}

// PbeParamsOf finds the PKCS12PbeParams in |params|: the typed value the ANY
// registry made, or raw octets decoded into |scratch|.
const ktASN_PKCS12PbeParams *PbeParamsOf(ktAsnAny *params, ktASN_PKCS12PbeParams &scratch) {
  if (params == nullptr) {
    return nullptr;
  }
  if (ktAsnType *typed = params->IsA("ktASN_PKCS12PbeParams")) {
    return static_cast<const ktASN_PKCS12PbeParams *>(typed);
  }
  auto *raw = static_cast<ktAsnRawAny *>(params->IsA("ktAsnRawAny"));
  if (raw != nullptr && raw->Octets() != nullptr &&
      ktASN_DecodeBuf(&scratch, raw->Octets(), raw->Length()) == 0) {
    return &scratch;
  }
  return nullptr;
}

}  // namespace

int ktPKCS12_genkey(int digest_id, int v, int id, const uint8_t *salt, int salt_len,
                    const uint8_t *pw, int pw_len, int iterations, uint8_t *out,
                    int out_len) noexcept {
  if (v <= 0 || out == nullptr || out_len <= 0 || salt_len < 0 || pw_len < 0 ||
      (salt == nullptr && salt_len > 0) || (pw == nullptr && pw_len > 0)) {
    return -1;
  }
#ifdef ZARIC_FUZZING
  if (iterations > kFuzzMaxIterations) {
    HERROR_DEBUG(0, "ktPKCS12_genkey: iteration count %d taken for a corrupt file", iterations);
    return -1;
  }
#endif
  const size_t u = digest_id == zaric::kMdSha1 ? zaric::kSha1DigestLen : zaric::kMd5DigestLen;
  const size_t vl = static_cast<size_t>(v);
  const size_t s_len = RoundUp(salt_len, v);
  const size_t p_len = RoundUp(pw_len, v);
  const size_t i_len = s_len + p_len;
  // D followed by I: the first value of every round, digested in one piece.
  zaric::WipedBytes di(vl + i_len);
  zaric::WipedBytes b(vl);
  if (di.get() == nullptr || b.get() == nullptr) {
    zaric::error(0, 0, "ktPKCS12_genkey: couldn't allocate memory");
    return -1;
  }
  std::memset(di.get(), id, vl);
  uint8_t *i_part = di.get() + vl;
  Repeat(i_part, s_len, salt, static_cast<size_t>(salt_len));
  Repeat(i_part + s_len, p_len, pw, static_cast<size_t>(pw_len));

  const size_t total = static_cast<size_t>(out_len);
  ZARIC_PKCS12_TOPIC("Number of digests: %d", static_cast<int>((total + u - 1) / u));
  // Counted in 64 bits: a count of INT_MIN must not wrap.
  const int64_t again = static_cast<int64_t>(iterations) - 1;
  uint8_t a[kMaxDigestLen];
  bool ok = true;
  for (size_t done = 0; ok;) {
    if (qv_md_hashbuf(di.get(), vl + i_len, a, sizeof a, digest_id) < 0) {
      ok = false;
      break;
    }
    if (digest_id == zaric::kMdSha1) {
      Sha1Again(a, again);
    } else if (!DigestAgain(a, u, digest_id, again)) {
      ok = false;
      break;
    }
    size_t take = total - done < u ? total - done : u;
    std::memcpy(out + done, a, take);
    done += take;
    if (done == total) {
      break;
    }
    Repeat(b.get(), vl, a, u);
    for (size_t off = 0; off < i_len; off += vl) {
      AddBlock(i_part + off, b.get(), vl);
    }
  }
  kt_bzero(a, sizeof a);
  if (!ok) {
    HERROR_DEBUG(0, "qv_md_hashbuf() returned an error");
    return -1;
  }
  return 0;
}

const ktPKCS12_pbe *ktPKCS12_pbe_table() noexcept {
  // The rows point at the module's constants; made on the first call rather
  // than by a static initialiser, and the constants are built first.
  zaric::pkcs12_constants_init();
  static const ktPKCS12_pbe kTable[ktPKCS12_pbe_count] = {
      {&pbewithSHAAnd40BitRC2_CBC, zaric::kMdSha1, kPbeV, 5, 8, Rc2Cbc},
      {&pbeWithSHAAnd128BitRC2_CBC, zaric::kMdSha1, kPbeV, 16, 8, Rc2Cbc},
      {&pbeWithSHAAnd3_KeyTripleDES_CBC, zaric::kMdSha1, kPbeV, 24, 8, Des3KeyCbc},
      {&pbeWithSHAAnd128BitRC4, zaric::kMdSha1, kPbeV, 16, 0, Rc4},
      {&pbeWithSHAAnd40BitRC4, zaric::kMdSha1, kPbeV, 5, 0, Rc4},
      {&pbeWithSHAAnd2_KeyTripleDES_CBC, zaric::kMdSha1, kPbeV, 16, 8, Des2KeyCbc},
  };
  return kTable;
}

int ktPKCS12crypt(const ktAsnOid *oid, ktAsnAny *params, const uint8_t *pw, int pw_len,
                  int direction, const uint8_t *in, int in_len, uint8_t **out) noexcept {
  const ktPKCS12_pbe *pbe = oid != nullptr ? FindPbe(*oid) : nullptr;
  if (pbe == nullptr || in == nullptr || out == nullptr || in_len < 0 ||
      (direction != KT_PKCS12_ENCRYPT && direction != KT_PKCS12_DECRYPT)) {
    return -1;
  }
  ktASN_PKCS12PbeParams scratch;
  const ktASN_PKCS12PbeParams *pbe_params = PbeParamsOf(params, scratch);
  if (pbe_params == nullptr) {
    HERROR_DEBUG(0, "ktPKCS12crypt: parameters are not PBE");
    return -1;
  }
  const bool decrypt = direction == KT_PKCS12_DECRYPT;
  const bool block = pbe->iv_len > 0;
  const uint8_t *salt = pbe_params->salt.Octets();
  const int salt_len = pbe_params->salt.Length();
  const int iterations = pbe_params->iterationCount.GetValue();

  uint8_t iv[kBlockLen] = {};
  uint8_t key[kMaxKeyLen];
  if (block) {
    // A block ciphertext holds at least its padding block: an empty one has
    // no last octet to read the padding from.
    if (decrypt && (in_len == 0 || in_len % pbe->iv_len != 0)) {
      HERROR_DEBUG(0, "ktPKCS12crypt: wrong len %d", in_len);
      return -1;
    }
    if (ktPKCS12_genkey(pbe->digest_id, pbe->v, KT_PKCS12_IV_ID, salt, salt_len, pw, pw_len,
                        iterations, iv, pbe->iv_len) != 0) {
      return -1;
    }
  }
  if (ktPKCS12_genkey(pbe->digest_id, pbe->v, KT_PKCS12_KEY_ID, salt, salt_len, pw, pw_len,
                      iterations, key, pbe->key_len) != 0) {
    kt_bzero(iv, sizeof iv);
    return -1;
  }

  // Encryption pads the block ciphers' input with 1 to 8 octets, each
  // holding their count. RC4 needs no padding, and adding some would leave
  // octets that no decryption takes off again.
  size_t len = static_cast<size_t>(in_len);
  if (!decrypt && block) {
    if (in_len > INT_MAX - static_cast<int>(kBlockLen)) {
      kt_bzero(key, sizeof key);
      kt_bzero(iv, sizeof iv);
      return -1;
    }
    len = (len / kBlockLen + 1) * kBlockLen;
  }
  zaric::WipedBytes buf(len);
  int n = -1;
  if (buf.get() != nullptr) {
    std::memcpy(buf.get(), in, static_cast<size_t>(in_len));
    std::memset(buf.get() + in_len, static_cast<int>(len - static_cast<size_t>(in_len)),
                len - static_cast<size_t>(in_len));
    n = pbe->cipher(buf.get(), static_cast<int>(len), key, pbe->key_len, block ? iv : nullptr,
                    direction);
  }
  kt_bzero(key, sizeof key);
  kt_bzero(iv, sizeof iv);
  if (n < 0) {
    return n;
  }
  if (decrypt && block) {
    // The pad octets are not compared and a pad of 0 is taken: the file's
    // MAC, not the padding, says whether the password was right.
    int pad = buf.get()[n - 1];
    if (pad > static_cast<int>(kBlockLen) || pad > n) {
      return -1;
    }
    n -= pad;
  }
  *out = buf.release();
  return n;
}

int ktPKCS12_AuthenticatePFX(const ktASN_PFX *pfx, const uint8_t *pw, int pw_len,
                             qvString &err) noexcept {
  static const char kFunction[] = "ktPKCS12_AuthenticatePFX";
  if (pfx == nullptr || pfx->macData == nullptr || pfx->macData->mac == nullptr) {
    ZARIC_PKCS12_TOPIC("%s: bad pointers", kFunction);
    err.Set(kCorrupted);
    return 0;
  }
  const ktAsnOcts &stored = pfx->macData->mac->digest;
  if (stored.Length() != static_cast<int>(zaric::kSha1DigestLen)) {
    char text[64];
    snprintf(text, sizeof text, "Unexpected digest len %d", stored.Length());
    err.Set(text);
    return 0;
  }
  ktAsnType *content = nullptr;
  if (pfx->authSafes != nullptr && pfx->authSafes->content != nullptr) {
    content = pfx->authSafes->content->IsA("ktAsnOcts");
  }
  if (content == nullptr) {
    ZARIC_PKCS12_TOPIC("%s: pfx contains bad data", kFunction);
    err.Set(kCorrupted);
    return 0;
  }
  const auto *octets = static_cast<const ktAsnOcts *>(content);
  const ktAsnInt *count = pfx->macData->macIterationCount;
  const int iterations = count != nullptr ? count->GetValue() : 1;
  ZARIC_PKCS12_TOPIC("# of iterations: %d", iterations);

  const ktAsnOcts &salt = pfx->macData->macSalt;
  uint8_t key[zaric::kSha1DigestLen];
  if (ktPKCS12_genkey(zaric::kMdSha1, kPbeV, KT_PKCS12_MAC_ID, salt.Octets(), salt.Length(), pw,
                      pw_len, iterations, key, sizeof key) != 0) {
    err.Set("Memory error. Couldn't authenticate PKCS#12 file");
    return 0;
  }
  // An empty OCTET STRING holds no octets; its MAC is that of no data.
  static const uint8_t kNoData = 0;
  const uint8_t *data = octets->Octets() != nullptr ? octets->Octets() : &kNoData;
  uint8_t mac[zaric::kSha1DigestLen];
  int mac_len = qv_md_hmacbuf(data, static_cast<size_t>(octets->Length()), key, sizeof key, mac,
                              sizeof mac, zaric::kMdSha1);
  kt_bzero(key, sizeof key);
  if (mac_len != static_cast<int>(sizeof mac)) {
    ZARIC_PKCS12_TOPIC("%s: failed computing digest", kFunction);
    err.Set("Internal error. Couldn't authenticate PKCS#12 file");
    return 0;
  }
  if (std::memcmp(mac, stored.Octets(), sizeof mac) != 0) {
    err.Set(kWrongPassword);
    return 0;
  }
  ZARIC_PKCS12_TOPIC("PKCS#12 file authenticated successfully");
  return 1;
}
