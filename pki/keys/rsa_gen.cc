#include "pki/keys/rsa_gen.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <utility>

#include "crypto/ktrand.h"
#include "pki/keys/rsa_gen_internal.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"

namespace {

// Every number of a generation may be part of the private key, so each one
// is wiped when it is let go.
using BnPtr = zaric::UniqueWith<BIGNUM, BN_clear_free>;
using BnCtxPtr = zaric::UniqueWith<BN_CTX, BN_CTX_free>;
using RsaPtr = zaric::UniqueWith<RSA, RSA_free>;

// The X9.31 auxiliary primes p1, p2, q1 and q2.
constexpr int kAuxPrimeBits = 101;
constexpr int kAuxPrimes = 4;
// Bytes of the system generator handed to OpenSSL's seeding before each
// auxiliary prime.
constexpr int kAuxSeedBytes = 64;
// |Xp - Xq| must have at least nbits - 100 bits (the two differ within their
// top 100 bits); this many draws of Xq may fail that before the generation
// gives up.
constexpr int kXqDraws = 81;
constexpr int kXDistanceBits = 100;
// The smallest prime size of the X9.31 pair, and the step of larger ones.
constexpr int kMinPrimeBits = 512;
constexpr int kPrimeBitsStep = 128;
// The top 32 bits of the lower bound of Xp and Xq, just above
// sqrt(2) * 2^31, so that p * q has exactly twice their bits.
constexpr BN_ULONG kSqrt2Top = 0xB504F334UL;
// The Lucas test's candidates for D: 5, -7, 9, -11, ..., -67.
constexpr int kLucasDValues = 32;

void FreeText(char *text) noexcept {
  OPENSSL_free(text);
}

// PrintNumber writes " >>> label = HEX" to the debug output.
void PrintNumber(const char *label, const BIGNUM *number) noexcept {
  if (!HERROR_DEBUG_ON()) {
    return;
  }
  zaric::UniqueWith<char, FreeText> hex(BN_bn2hex(number));
  if (hex != nullptr) {
    herror_func(0, 0, " >>> %s = %s", label, hex.get());
  }
}

// WordJacobi finishes a Jacobi symbol once both arguments fit in a word:
// |result| times (a/m), for an odd |m|.
int WordJacobi(BN_ULONG a, BN_ULONG m, int result) noexcept {
  while (a != 0) {
    while (a % 2 == 0) {
      a /= 2;
      if (m % 8 == 3 || m % 8 == 5) {
        result = -result;
      }
    }
    std::swap(a, m);
    if (a % 4 == 3 && m % 4 == 3) {
      result = -result;
    }
    a %= m;
  }
  return m == 1 ? result : 0;
}

// Halve replaces |x|, in [0, n), by x / 2 mod n for an odd |n|.
bool Halve(BIGNUM *x, const BIGNUM *n) noexcept {
  if (BN_is_odd(x) && !BN_add(x, x, n)) {
    return false;
  }
  return BN_rshift1(x, x) == 1;
}

// MakeAuxPrime feeds |seed| to OpenSSL's seeding, then steps a random
// 101-bit odd start with its two top bits set by 2 up to the first prime.
bool MakeAuxPrime(BIGNUM *out, const unsigned char *seed, BN_CTX *ctx) noexcept {
  RAND_seed(seed, kAuxSeedBytes);
  if (!BN_rand(out, kAuxPrimeBits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD)) {
    return false;
  }
  for (;;) {
    int prime = BN_check_prime(out, ctx, nullptr);
    if (prime < 0) {
      return false;
    }
    if (prime == 1) {
      return true;
    }
    if (!BN_add_word(out, 2)) {
      return false;
    }
  }
}

// MakeX931Pair makes the X9.31 prime pair for a prime size of |bits| and the
// public exponent |e|.
bool MakeX931Pair(BIGNUM *p, BIGNUM *q, int bits, const BIGNUM *e, BN_CTX *ctx) noexcept {
  // The prime size rounded up to a multiple of 128, and at least 512.
  int nbits = kMinPrimeBits;
  if (bits > kMinPrimeBits) {
    nbits = (bits + kPrimeBitsStep - 1) / kPrimeBitsStep * kPrimeBitsStep;
  }
  BnPtr bound(BN_new());
  BnPtr range(BN_new());
  BnPtr xp(BN_new());
  BnPtr xq(BN_new());
  BnPtr diff(BN_new());
  BnPtr aux[kAuxPrimes] = {BnPtr(BN_new()), BnPtr(BN_new()), BnPtr(BN_new()), BnPtr(BN_new())};
  for (const BnPtr &n : aux) {
    if (n == nullptr) {
      return false;
    }
  }
  if (bound == nullptr || range == nullptr || xp == nullptr || xq == nullptr || diff == nullptr ||
      !BN_set_word(bound.get(), kSqrt2Top) || !BN_lshift(bound.get(), bound.get(), nbits - 32) ||
      !BN_set_bit(range.get(), nbits) || !BN_sub(range.get(), range.get(), bound.get())) {
    return false;
  }
  if (!BN_rand_range(xp.get(), range.get()) || !BN_add(xp.get(), xp.get(), bound.get())) {
    return false;
  }
  for (int draw = 0;; ++draw) {
    if (draw == kXqDraws) {
      return false;
    }
    if (!BN_rand_range(xq.get(), range.get()) || !BN_add(xq.get(), xq.get(), bound.get()) ||
        !BN_sub(diff.get(), xp.get(), xq.get())) {
      return false;
    }
    if (BN_num_bits(diff.get()) >= nbits - kXDistanceBits) {
      break;
    }
  }

  unsigned char seed[kAuxPrimes * kAuxSeedBytes];
  bool ok = ktrand_bytes(seed, sizeof(seed)) == 0;
  for (int i = 0; ok && i < kAuxPrimes; ++i) {
    ok = MakeAuxPrime(aux[i].get(), seed + i * kAuxSeedBytes, ctx);
  }
  OPENSSL_cleanse(seed, sizeof(seed));
  return ok && zaric::rsa_x931_prime(p, xp.get(), aux[0].get(), aux[1].get(), e, ctx) &&
         zaric::rsa_x931_prime(q, xq.get(), aux[2].get(), aux[3].get(), e, ctx);
}

// AssembleKey completes a key from its primes and public exponent: the
// larger prime becomes p, then n, d = e^-1 mod (p - 1)(q - 1) and the CRT
// values. Takes all three numbers; NULL on failure.
RSA *AssembleKey(BnPtr p, BnPtr q, BnPtr e, BN_CTX *ctx) noexcept {
  if (BN_cmp(p.get(), q.get()) < 0) {
    std::swap(p, q);
  }
  BnPtr n(BN_new());
  BnPtr d(BN_new());
  BnPtr dmp1(BN_new());
  BnPtr dmq1(BN_new());
  BnPtr iqmp(BN_new());
  BnPtr p1(BN_new());
  BnPtr q1(BN_new());
  BnPtr phi(BN_new());
  RsaPtr rsa(RSA_new());
  if (n == nullptr || d == nullptr || dmp1 == nullptr || dmq1 == nullptr || iqmp == nullptr ||
      p1 == nullptr || q1 == nullptr || phi == nullptr || rsa == nullptr) {
    return nullptr;
  }
  if (!BN_mul(n.get(), p.get(), q.get(), ctx) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), q.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx) ||
      BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) == nullptr ||
      !BN_mod(dmp1.get(), d.get(), p1.get(), ctx) || !BN_mod(dmq1.get(), d.get(), q1.get(), ctx) ||
      BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx) == nullptr) {
    return nullptr;
  }
  // Each set0 call takes its numbers only when it succeeds.
  if (!RSA_set0_key(rsa.get(), n.get(), e.get(), d.get())) {
    return nullptr;
  }
  (void)n.release();
  (void)e.release();
  (void)d.release();
  if (!RSA_set0_factors(rsa.get(), p.get(), q.get())) {
    return nullptr;
  }
  (void)p.release();
  (void)q.release();
  if (!RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get())) {
    return nullptr;
  }
  (void)dmp1.release();
  (void)dmq1.release();
  (void)iqmp.release();
  return rsa.release();
}

// GenerateX931 is the generation with a given public exponent.
RSA *GenerateX931(int bits, unsigned long e_word, BN_CTX *ctx) noexcept {
  BnPtr e(BN_new());
  BnPtr p(BN_new());
  BnPtr q(BN_new());
  if (e == nullptr || p == nullptr || q == nullptr || !BN_set_word(e.get(), e_word)) {
    return nullptr;
  }
  PrintNumber("rsa->e", e.get());
  if (!MakeX931Pair(p.get(), q.get(), bits / 2, e.get(), ctx)) {
    return nullptr;
  }
  return AssembleKey(std::move(p), std::move(q), std::move(e), ctx);
}

// GenerateLargeExponent is the generation with a random public exponent of
// 8m + 2 bits (m the modulus length in bytes), drawn until it is invertible
// modulo (p - 1)(q - 1).
RSA *GenerateLargeExponent(int bits, BN_CTX *ctx) noexcept {
  int m = (bits + 7) / 8;
  BnPtr e(BN_new());
  BnPtr p(BN_new());
  BnPtr q(BN_new());
  BnPtr phi(BN_new());
  BnPtr t(BN_new());
  BnPtr g(BN_new());
  if (e == nullptr || p == nullptr || q == nullptr || phi == nullptr || t == nullptr ||
      g == nullptr) {
    return nullptr;
  }
  if (!BN_generate_prime_ex(p.get(), 4 * m + 2, 0, nullptr, nullptr, nullptr) ||
      !BN_generate_prime_ex(q.get(), 4 * m + 1, 0, nullptr, nullptr, nullptr) ||
      !BN_sub(phi.get(), p.get(), BN_value_one()) || !BN_sub(t.get(), q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), phi.get(), t.get(), ctx)) {
    return nullptr;
  }
  for (;;) {
    if (!BN_rand(e.get(), 8 * m + 2, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_gcd(g.get(), e.get(), phi.get(), ctx)) {
      return nullptr;
    }
    if (BN_is_one(g.get())) {
      break;
    }
  }
  return AssembleKey(std::move(p), std::move(q), std::move(e), ctx);
}

}  // namespace

namespace zaric {

bool rsa_x931_prime(BIGNUM *out, const BIGNUM *x, const BIGNUM *a1, const BIGNUM *a2,
                    const BIGNUM *e, BN_CTX *ctx) noexcept {
  BN_CTX_start(ctx);
  BIGNUM *product = BN_CTX_get(ctx);
  BIGNUM *inv1 = BN_CTX_get(ctx);
  BIGNUM *inv2 = BN_CTX_get(ctx);
  BIGNUM *r = BN_CTX_get(ctx);
  bool ok = r != nullptr && BN_mul(product, a1, a2, ctx) &&
            BN_mod_inverse(inv1, a2, a1, ctx) != nullptr &&
            BN_mod_inverse(inv2, a1, a2, ctx) != nullptr && BN_mul(inv1, inv1, a2, ctx) &&
            BN_mul(inv2, inv2, a1, ctx) && BN_sub(r, inv1, inv2) && BN_sub(r, r, x) &&
            // BN_mod keeps the sign of the dividend: y may lie a little below x.
            BN_mod(r, r, product, ctx) && BN_add(out, x, r);
  while (ok) {
    PrimeCheck check = is_good_prime_candidate(out, e, ctx);
    if (check == PrimeCheck::kAccepted) {
      break;
    }
    ok = check == PrimeCheck::kRejected && BN_add(out, out, product);
  }
  BN_CTX_end(ctx);
  return ok;
}

int rsa_jacobi_symbol(long a, const BIGNUM *n) noexcept {
  if (n == nullptr || BN_is_negative(n) || !BN_is_odd(n)) {
    return -2;
  }
  if (BN_is_one(n)) {
    return 1;
  }
  // Only n mod 8 and n mod |a| matter once a is taken apart: (-1/n), the
  // factors 2 of a, then reciprocity brings both arguments into a word.
  BN_ULONG n8 = BN_mod_word(n, 8);
  int result = 1;
  BN_ULONG top = static_cast<BN_ULONG>(a);
  if (a < 0) {
    top = 0 - top;
    if (n8 % 4 == 3) {
      result = -result;
    }
  }
  if (top == 0) {
    return 0;
  }
  while (top % 2 == 0) {
    top /= 2;
    if (n8 == 3 || n8 == 5) {
      result = -result;
    }
  }
  if (top % 4 == 3 && n8 % 4 == 3) {
    result = -result;
  }
  BN_ULONG reduced = BN_mod_word(n, top);
  if (reduced == static_cast<BN_ULONG>(-1)) {
    return -2;
  }
  return WordJacobi(reduced, top, result);
}

PrimeCheck rsa_lucas_test(const BIGNUM *n, BN_CTX *ctx) noexcept {
  if (n == nullptr || BN_is_negative(n) || !BN_is_odd(n) || BN_is_one(n)) {
    return PrimeCheck::kRejected;
  }
  long d = 0;
  for (int k = 0; k < kLucasDValues && d == 0; ++k) {
    long candidate = (k % 2 == 0 ? 1 : -1) * (5 + 2L * k);
    int symbol = rsa_jacobi_symbol(candidate, n);
    if (symbol == -2) {
      return PrimeCheck::kError;
    }
    if (symbol == -1) {
      d = candidate;
    }
  }
  if (d == 0) {
    return PrimeCheck::kRejected;
  }

  BN_CTX_start(ctx);
  BIGNUM *dd = BN_CTX_get(ctx);
  BIGNUM *index = BN_CTX_get(ctx);
  BIGNUM *u = BN_CTX_get(ctx);
  BIGNUM *v = BN_CTX_get(ctx);
  BIGNUM *t = BN_CTX_get(ctx);
  bool ok = t != nullptr && BN_set_word(dd, static_cast<BN_ULONG>(d < 0 ? -d : d));
  if (ok) {
    BN_set_negative(dd, d < 0 ? 1 : 0);
  }
  ok = ok && BN_nnmod(dd, dd, n, ctx) && BN_copy(index, n) != nullptr && BN_add_word(index, 1) &&
       BN_one(u) && BN_one(v);
  // From the top bit of n + 1 down: U(2k) = U V, V(2k) = (V^2 + D U^2) / 2,
  // and for a set bit U(k+1) = (U + V) / 2, V(k+1) = (V + D U) / 2 (P = 1).
  for (int bit = BN_num_bits(index) - 2; ok && bit >= 0; --bit) {
    ok = BN_mod_sqr(t, u, n, ctx) && BN_mod_mul(t, t, dd, n, ctx) && BN_mod_mul(u, u, v, n, ctx) &&
         BN_mod_sqr(v, v, n, ctx) && BN_mod_add(v, v, t, n, ctx) && Halve(v, n);
    if (ok && BN_is_bit_set(index, bit)) {
      ok = BN_mod_mul(t, u, dd, n, ctx) && BN_mod_add(u, u, v, n, ctx) && Halve(u, n) &&
           BN_mod_add(v, v, t, n, ctx) && Halve(v, n);
    }
  }
  PrimeCheck result = !ok             ? PrimeCheck::kError
                      : BN_is_zero(u) ? PrimeCheck::kAccepted
                                      : PrimeCheck::kRejected;
  BN_CTX_end(ctx);
  return result;
}

PrimeCheck is_good_prime_candidate(const BIGNUM *n, const BIGNUM *e, BN_CTX *ctx) noexcept {
  BN_CTX_start(ctx);
  BIGNUM *n1 = BN_CTX_get(ctx);
  BIGNUM *g = BN_CTX_get(ctx);
  bool ok = g != nullptr && BN_sub(n1, n, BN_value_one()) && BN_gcd(g, n1, e, ctx);
  bool coprime = ok && BN_is_one(g);
  BN_CTX_end(ctx);
  if (!ok) {
    return PrimeCheck::kError;
  }
  if (!coprime) {
    return PrimeCheck::kRejected;
  }
  // OpenSSL runs at least 64 Miller-Rabin rounds whatever is asked: the
  // same acceptance as 8, with a smaller chance of a composite slipping by.
  int prime = BN_check_prime(n, ctx, nullptr);
  if (prime < 0) {
    return PrimeCheck::kError;
  }
  if (prime == 0) {
    return PrimeCheck::kRejected;
  }
  PrimeCheck lucas = rsa_lucas_test(n, ctx);
  if (lucas == PrimeCheck::kRejected) {
    HERROR_DEBUG(0,
                 "is_good_prime_candidate: The following number passed 8 rounds of "
                 "Miller-Rabin, but failed Lucas:");
    PrintNumber("prime candidate", n);
  }
  return lucas;
}

}  // namespace zaric

RSA *qvRSA_Generate(int bits, unsigned long e) noexcept {
  // Every random number of the generation comes from the system generator:
  // installing it as OpenSSL's method is idempotent, so each call makes sure.
  ktrand_set_openssl_method();
  // An even exponent shares the factor 2 with every p - 1, so no odd
  // candidate could ever pass and the search would not end; an exponent of 1
  // makes encryption the identity.
  if (e != 0 && (e % 2 == 0 || e == 1)) {
    HERROR_DEBUG(0, "qvRSA_Generate: public exponent %lu is not odd and above 1", e);
    return nullptr;
  }
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) {
    return nullptr;
  }
  return e != 0 ? GenerateX931(bits, e, ctx.get()) : GenerateLargeExponent(bits, ctx.get());
}
