// The prime tests behind RSA key generation, shared with their tests.
//
// A candidate prime of the X9.31 pair must pass a gcd test against the
// public exponent, Miller-Rabin with trial division, and a Lucas test with
// Selfridge's parameters. The Lucas test is the plain one (U of index n + 1
// is 0 mod n), not the strong one: every Lucas pseudoprime with these
// parameters passes it, which is why Miller-Rabin runs first.
#ifndef ZARIC_PKI_KEYS_RSA_GEN_INTERNAL_H
#define ZARIC_PKI_KEYS_RSA_GEN_INTERNAL_H

#include <openssl/bn.h>

namespace zaric {

// The outcome of a prime test: a failure of the arithmetic (no memory) is
// neither an acceptance nor a rejection.
enum class PrimeCheck { kAccepted, kRejected, kError };

// rsa_jacobi_symbol returns the Jacobi symbol (a/n), -1, 0 or 1, for any
// |a| and an odd positive |n| (1 for n = 1). -2 when |n| is NULL, even or
// not positive. Allocates nothing.
int rsa_jacobi_symbol(long a, const BIGNUM *n) noexcept;

// rsa_lucas_test runs the plain Lucas probable-prime test on |n|: D is the
// first of 5, -7, 9, -11, ..., -67 (32 values) with (D/n) = -1, P = 1,
// Q = (1 - D) / 4, and |n| is accepted when U(n + 1) = 0 mod n. An |n| for
// which no D qualifies (squares among them) is rejected, as is an even |n|
// or one below 3. |ctx| is a scratch context of the caller's; nothing is
// logged.
PrimeCheck rsa_lucas_test(const BIGNUM *n, BN_CTX *ctx) noexcept;

// is_good_prime_candidate accepts |n| as a prime of an RSA key with public
// exponent |e| when gcd(n - 1, e) = 1, Miller-Rabin with trial division
// accepts it, and so does rsa_lucas_test. A number that passes Miller-Rabin
// but fails the Lucas test is written to the debug output. |ctx| is a
// scratch context of the caller's.
PrimeCheck is_good_prime_candidate(const BIGNUM *n, const BIGNUM *e, BN_CTX *ctx) noexcept;

// rsa_x931_prime writes to |out| the first number that
// is_good_prime_candidate accepts for |e| among y, y + a1 * a2,
// y + 2 * a1 * a2, ..., where y = x + ((r - x) mod a1 * a2) with the
// remainder taking the sign of r - x, and
// r = (a2^-1 mod a1) * a2 - (a1^-1 mod a2) * a1: a1 divides out - 1 and a2
// divides out + 1. |a1| and |a2| are distinct primes. Runs until a prime is
// found (for an odd |e| one always is); false only when the arithmetic
// fails. |ctx| is a scratch context of the caller's.
bool rsa_x931_prime(BIGNUM *out, const BIGNUM *x, const BIGNUM *a1, const BIGNUM *a2,
                    const BIGNUM *e, BN_CTX *ctx) noexcept;

}  // namespace zaric

#endif  // ZARIC_PKI_KEYS_RSA_GEN_INTERNAL_H
