/*
 * Implements the Diffie-Hellman key classes and the plain functions over them. A qvSDH_imp
 * converts the group's p and g to numbers, then either draws a random private exponent and
 * computes y = g^x mod p, or takes over a given y and x; valid_ records whether that worked and
 * gates every later operation. Agreement goes through MakeShared, which raises the peer's value to
 * x with a cached Montgomery context and refuses results a peer can force. Derive and
 * qvDhKey_GenKey pad that secret in opposite byte orders. qvDhKey_imp adds the group name, which
 * the key-set conversions and the hash string need.
 */
#include "pki/keys/dh_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/ktrand.h"
#include "pki/keys/bn_set.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/set/ktset.h"

namespace {

using BnPtr = zaric::UniqueWith<BIGNUM, BN_free>;
using SecretBnPtr = zaric::UniqueWith<BIGNUM, BN_clear_free>;
using BnCtxPtr = zaric::UniqueWith<BN_CTX, BN_CTX_free>;

// A buffer that may hold secret bytes: wiped before it is given back.
class SecretBuf {
 public:
  // A length of 0 or less, or a failed nothrow allocation, leaves get() NULL; every caller checks
  // for that before writing.
  explicit SecretBuf(int len) noexcept
      : len_(len), bytes_(len > 0 ? new (std::nothrow) uint8_t[len] : nullptr) {}
  ~SecretBuf() {
    if (bytes_ != nullptr) {
      // Wipes exactly the len_ bytes that were allocated, so secret bytes do not linger in freed
      // memory.
      OPENSSL_cleanse(bytes_.get(), len_);
    }
  }
  SecretBuf(const SecretBuf &) = delete;
  SecretBuf &operator=(const SecretBuf &) = delete;

  uint8_t *get() const noexcept { return bytes_.get(); }

 private:
  int len_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// The group a caller means: none, "" and "kt" stand for the default.
const char *GroupOrDefault(const char *group) {
  if (group == nullptr || group[0] == '\0' || std::strcmp(group, "kt") == 0) {
    return kDhDefaultGroup;
  }
  return group;
}

// dynamic_cast gives NULL when the handle holds another key type, so non-DH keys are turned away
// rather than misread.
const qvSDH_imp *AsDh(const ktPubKey *key) {
  return key != nullptr ? dynamic_cast<const qvSDH_imp *>(key->Key()) : nullptr;
}

// Only qvDhKey_imp passes, so a plain qvSDH_imp made by qvSDH_New is refused by ToSet and
// HashString.
const qvDhKey_imp *AsDhKey(const ktPubKey *key) {
  return key != nullptr ? dynamic_cast<const qvDhKey_imp *>(key->Key()) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// qvSDH_imp

bool qvSDH_imp::SetGroup(const ktDhParams &params) noexcept {
  if (params.IsValid() == 0 || params.PLen() < 0 || params.GLen() < 0) {
    return false;
  }
  // key_len_ is the table's byte length of p, not the number's own length; every padded output
  // uses it.
  p_ = BN_bin2bn(params.P(), params.PLen(), nullptr);
  g_ = BN_bin2bn(params.G(), params.GLen(), nullptr);
  key_len_ = params.PLen();
  g_len_ = params.GLen();
  // A partly converted group stays in p_ and g_; the destructor frees them either way.
  return p_ != nullptr && g_ != nullptr;
}

qvSDH_imp::qvSDH_imp(const ktDhParams &params, int bits) noexcept {
  static const char kFn[] = "qvSDH_imp::qvSDH_imp";
  if (!SetGroup(params)) {
    return;
  }
  // In 64 bits: a bit count near INT_MAX must not wrap.
  int64_t n = (static_cast<int64_t>(bits) + 7) / 8;
  // With a 64-byte p: bits 256 gives n = 32 and is kept; bits 100 gives 13, below 16; bits INT_MAX
  // gives 268435456, above 64; both of the last two take the group's length.
  if (n < 16 || n > key_len_) {
    n = params.ExponentBytes();
  }
  if (n <= 0) {
    return;
  }
  const int x_bytes = static_cast<int>(n);
  SecretBuf random(x_bytes);
  if (random.get() == nullptr || ktrand_bytes(random.get(), x_bytes) != 0) {
    return;
  }
  // The random bytes are used as x as drawn, most significant byte first.
  x_ = BN_bin2bn(random.get(), x_bytes, nullptr);
  y_ = BN_new();
  if (x_ == nullptr || y_ == nullptr) {
    return;
  }
  BN_set_flags(x_, BN_FLG_CONSTTIME);
  DHPreC *pc = DHPreCList::DhPreC_Bygroup(params.Name());
  // Exp refuses when its table covers fewer than x_bytes rows; the else branch then recomputes y
  // from scratch, overwriting whatever Exp left.
  if (pc != nullptr && pc->Exp(y_, x_, x_bytes)) {
    HERROR_DEBUG(0, "%s: New DH public key was created with the pre computation", kFn);
    valid_ = 1;
  } else {
    HERROR_DEBUG(0,
                 "%s: Cannot find DH pre computation for group - %s. Will compute without pre "
                 "computation.",
                 kFn, params.Name());
    valid_ = PowX(y_, g_) ? 1 : 0;
  }
  // Releases the reference DhPreC_Bygroup took; on the plain path pc is NULL, which qvFreePC
  // ignores.
  qvFreePC(pc);
}

qvSDH_imp::qvSDH_imp(const ktDhParams &params, BIGNUM *y, BIGNUM *x) noexcept : x_(x), y_(y) {
  // y and x are owned from here even when SetGroup fails, so the destructor frees them on every
  // path.
  valid_ = SetGroup(params) && y_ != nullptr ? 1 : 0;
}

qvSDH_imp::~qvSDH_imp() {
  // x is wiped before it is freed; the public numbers are not secret.
  BN_clear_free(x_);
  BN_free(y_);
  BN_free(p_);
  BN_free(g_);
  BN_MONT_CTX_free(mont_);
}

bool qvSDH_imp::PowX(BIGNUM *r, const BIGNUM *base) const noexcept {
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) {
    return false;
  }
  // Set again here because x from the value constructor never got the flag.
  BN_set_flags(x_, BN_FLG_CONSTTIME);
  // Every group's p is odd, as Montgomery arithmetic needs. The
  // exponentiation reduces a base above p first, which "ktz512"'s generator
  // needs.
  if (mont_ == nullptr) {
    zaric::UniqueWith<BN_MONT_CTX, BN_MONT_CTX_free> mont(BN_MONT_CTX_new());
    if (mont == nullptr || BN_MONT_CTX_set(mont.get(), p_, ctx.get()) != 1) {
      return false;
    }
    // Kept only once fully set up; a failure leaves mont_ NULL so the next call tries again.
    mont_ = mont.release();
  }
  return BN_mod_exp_mont_consttime(r, base, x_, p_, ctx.get(), mont_) == 1;
}

BIGNUM *qvSDH_imp::MakeShared(const BIGNUM *peer) const noexcept {
  static const char kFn[] = "qvSDH_imp::MakeShared";
  if (peer == nullptr || valid_ == 0 || x_ == nullptr) {
    return nullptr;
  }
  // The secret-wiping owner clears r on each early return below.
  SecretBnPtr r(BN_new());
  if (r == nullptr || !PowX(r.get(), peer)) {
    return nullptr;
  }
  // 0, 1 and p - 1 are what a peer sending 0, 1, p - 1 (or p, p + 1, ...)
  // forces whatever our x: such a "secret" is known to everyone.
  if (BN_is_zero(r.get()) || BN_is_one(r.get())) {
    HERROR_DEBUG(0, "%s: illegal shared secret :%d", kFn, BN_is_one(r.get()) ? 1 : 0);
    return nullptr;
  }
  // p - 1 is found by adding 1 and comparing with p: with p = 23, r = 22 becomes 23 and is
  // refused.
  BnPtr r_plus_1(BN_dup(r.get()));
  if (r_plus_1 == nullptr || BN_add_word(r_plus_1.get(), 1) != 1) {
    return nullptr;
  }
  if (BN_cmp(r_plus_1.get(), p_) == 0) {
    HERROR_DEBUG(0, "%s: illegal shared secret : -1", kFn);
    return nullptr;
  }
  return r.release();
}

int qvSDH_imp::Derive(int /*op*/, const uint8_t *peer, int peer_len, uint8_t *out,
                      int out_cap) noexcept {
  if (valid_ == 0 || peer == nullptr || peer_len < 0) {
    return -1;
  }
  if (out == nullptr) {
    // A NULL out returns the length without any arithmetic, so callers can size a buffer first.
    return key_len_;
  }
  if (out_cap < key_len_) {
    return -1;
  }
  // A failed conversion gives NULL, which MakeShared refuses, so the call returns -1.
  BnPtr peer_value(BN_bin2bn(peer, peer_len, nullptr));
  SecretBnPtr secret(MakeShared(peer_value.get()));
  // The secret is below p, so left-padding to key_len_ bytes always fits.
  if (secret == nullptr || BN_bn2binpad(secret.get(), out, key_len_) != key_len_) {
    return -1;
  }
  return key_len_;
}

int qvSDH_imp::Export(int type, void *out, int out_cap) noexcept {
  if (valid_ == 0 || (out != nullptr && out_cap <= 0)) {
    return -1;
  }
  // The type is checked before the NULL-out size query, so even a size query for another type
  // fails.
  if (type != 3) {
    HERROR_DEBUG(0, "%s: Export type %d not supported", "qvSDH_imp::Export", type);
    return -1;
  }
  if (out == nullptr) {
    return key_len_;
  }
  if (out_cap < key_len_ || BN_bn2binpad(y_, static_cast<uint8_t *>(out), key_len_) != key_len_) {
    return -1;
  }
  return key_len_;
}

int qvSDH_imp::GetLen(int type) const noexcept {
  if (valid_ == 0) {
    return -1;
  }
  if (type != 0) {
    HERROR_DEBUG(0, "qvSDH_imp::GetLen length type %d not supported", type);
    return -1;
  }
  // For example, a 64-byte p gives 512.
  return key_len_ * 8;
}

void qvSDH_imp::Herror() const noexcept {
  // Key printers follow the debug flag alone, whatever the level threshold.
  if (!dodebugprt) {
    return;
  }
  if (valid_ == 0) {
    herror_func(0, 0, "No key");
    return;
  }
  herror_func(0, 0, "DH Key (qvSDH_imp)");
  qvBN_Herror(p_, "modulus");
  qvBN_Herror(g_, "generator");
  qvBN_Herror(y_, "public value");
}

// ---------------------------------------------------------------------------
// qvDhKey_imp

qvDhKey_imp::qvDhKey_imp(const ktDhParams &params, int bits) noexcept
    : qvSDH_imp(params, bits), group_(zaric::copy_text(params.Name())) {}

qvDhKey_imp::qvDhKey_imp(const ktDhParams &params, BIGNUM *y, BIGNUM *x) noexcept
    : qvSDH_imp(params, y, x), group_(zaric::copy_text(params.Name())) {}

// With an 8-byte key: bytes 0 to 5 fill hash[0] to hash[5], then bytes 6 and 7 are XORed into
// hash[0] and hash[1].
bool qvDhKey_imp::GetHash(uint8_t hash[6]) const noexcept {
  const int len = KeyLength();
  SecretBuf bytes(len);
  if (HasKey() == 0 || bytes.get() == nullptr ||
      BN_bn2lebinpad(PublicValue(), bytes.get(), len) != len) {
    HERROR_DEBUG(0, "qvDhKey_imp::GetHash - Error in key");
    return false;
  }
  std::memset(hash, 0, 6);
  for (int i = 0; i < len; ++i) {
    hash[i % 6] ^= bytes.get()[i];
  }
  return true;
}

// ---------------------------------------------------------------------------
// The plain functions

qvSDH_NewFn qvSDH_Factory = qvSDH_New;

ktPubKey *qvSDH_New(void * /*context*/, const ktDhParams *params, int bits) noexcept {
  if (params == nullptr) {
    return nullptr;
  }
  return zaric::pub_key_handle(new (std::nothrow) qvSDH_imp(*params, bits));
}

qvDhKey *qvDhKey_New(const char *group, int bits) noexcept {
  // The group's own exponent length is the fallback for |bits|, so the
  // parameters keep the table's default.
  ktDhParams params(GroupOrDefault(group), 0);
  // An unknown group stops here, before any random bytes are drawn.
  if (params.IsValid() == 0) {
    return nullptr;
  }
  return zaric::pub_key_handle(new (std::nothrow) qvDhKey_imp(params, bits));
}

void qvDhKey_Free(qvDhKey *key) noexcept {
  ktFreePKobj(key);
}

qvDhKey *qvDhKey_FromSet(KtSet *set) noexcept {
  if (set == nullptr) {
    return nullptr;
  }
  ktDhParams params(GroupOrDefault(ktobj_get(set, "dhparams_id")), 0);
  if (params.IsValid() == 0) {
    return nullptr;
  }
  BnPtr y(qvBN_from_set(set, "public"));
  SecretBnPtr x(qvBN_from_set(set, "private"));
  // Numbers longer than p are dropped here; a dropped y then makes the call fail just below.
  if (y != nullptr && BN_num_bytes(y.get()) > params.PLen()) {
    y.reset();
  }
  if (x != nullptr && BN_num_bytes(x.get()) > params.PLen()) {
    x.reset();
  }
  if (y == nullptr) {
    return nullptr;
  }
  // The key takes y and x only once allocated; on allocation failure the owners still free them.
  qvDhKey_imp *imp = new (std::nothrow) qvDhKey_imp(params, y.get(), x.get());
  if (imp != nullptr) {
    y.release();
    x.release();
  }
  return zaric::pub_key_handle(imp);
}

KtSet *qvDhKey_ToSet(qvDhKey *key) noexcept {
  const qvDhKey_imp *imp = AsDhKey(key);
  if (imp == nullptr || imp->HasKey() == 0 || imp->GroupName() == nullptr) {
    return nullptr;
  }
  KtSet *set = ktobj_new("");
  if (set == nullptr) {
    return nullptr;
  }
  bool ok =
      imp->PrivateExponent() == nullptr || qvBN_to_set(set, "private", imp->PrivateExponent()) == 0;
  ok = ok && qvBN_to_set(set, "public", imp->PublicValue()) == 0;
  if (!ok) {
    ktobj_free(set);
    return nullptr;
  }
  // Key files and peers know the default group by the empty name.
  const char *group = imp->GroupName();
  ktobj_put(set, "dhparams_id", std::strcmp(group, kDhDefaultGroup) == 0 ? "" : group);
  return set;
}

const char *qvDhKey_HashString(qvDhKey *key) noexcept {
  // 13 bytes: 12 hex digits and the terminator that the last snprintf writes at text[12].
  static char text[13];
  if (key == nullptr) {
    return "Error";
  }
  const qvDhKey_imp *imp = AsDhKey(key);
  uint8_t hash[6];
  if (imp == nullptr) {
    HERROR_DEBUG(0, "qvDhKey::GetHash - Error in key");
    return "Error";
  }
  if (!imp->GetHash(hash)) {
    return "Error";
  }
  for (int i = 0; i < 6; ++i) {
    // Each call writes two digits and a NUL, which the next call overwrites.
    std::snprintf(text + 2 * i, 3, "%02x", hash[i]);
  }
  return text;
}

int qvDhKey_GenKey(qvDhKey *key, qvDhKey *peer, uint8_t *out, int out_cap) noexcept {
  const qvSDH_imp *a = AsDh(key);
  const qvSDH_imp *b = AsDh(peer);
  if (a == nullptr || b == nullptr || a->HasKey() == 0 || b->HasKey() == 0) {
    HERROR_DEBUG(0, "qvDhKey::GenKey Error in keys");
    return -1;
  }
  if (out == nullptr || out_cap < 0) {
    return -1;
  }
  // peer is used as the own key only when key lacks x and peer has it; otherwise key is used, and
  // if it lacks x too, MakeShared returns NULL.
  const qvSDH_imp *own = a->PrivateExponent() == nullptr && b->PrivateExponent() != nullptr ? b : a;
  const qvSDH_imp *other = own == a ? b : a;
  const int len = own->KeyLength();
  SecretBnPtr secret(own->MakeShared(other->PublicValue()));
  if (secret == nullptr) {
    HERROR_DEBUG(0, "qvDhKey_imp::GenKey Error computing shared secret");
    return -1;
  }
  SecretBuf bytes(len);
  // Least significant byte first: the reverse of Derive's output.
  if (bytes.get() == nullptr || BN_bn2lebinpad(secret.get(), bytes.get(), len) != len) {
    return -1;
  }
  // Truncation keeps the least significant bytes: out_cap 16 with a 64-byte key copies 16.
  const int n = std::min(out_cap, len);
  std::memcpy(out, bytes.get(), n);
  return n;
}
