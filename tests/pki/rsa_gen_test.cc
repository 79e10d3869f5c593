#include "pki/keys/rsa_gen.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "crypto/ktrand.h"
#include "pki/keys/rsa_gen_internal.h"
#include "platform/base/owners.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

using BnPtr = zaric::UniqueWith<BIGNUM, BN_free>;
using CtxPtr = zaric::UniqueWith<BN_CTX, BN_CTX_free>;
using RsaPtr = zaric::UniqueWith<RSA, RSA_free>;
using zaric::PrimeCheck;

BnPtr Dec(const char *text) {
  BIGNUM *n = nullptr;
  EXPECT_GT(BN_dec2bn(&n, text), 0) << text;
  return BnPtr(n);
}

// 2^61 - 1 and 2^127 - 1, Mersenne primes.
constexpr const char *kM61 = "2305843009213693951";
constexpr const char *kM127 = "170141183460469231731687303715884105727";

class RsaGenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// The X9.31 pair rounds the prime size (half the modulus) up to a multiple of
// 128, and never goes below 512; p > q, and n has exactly twice their bits
// because both start above sqrt(2) * 2^(size - 1). The exponent is printed
// first, and OpenSSL draws from the system generator.
TEST_F(RsaGenTest, X931PairHasTheRoundedPrimeSize) {
  struct Row {
    const char *name;
    int bits;
    int prime_bits;
  };
  const Row rows[] = {
      {"1024 bits: primes of 512", 1024, 512},
      {"1100 bits: 550 rounded up to 640", 1100, 640},
      {"600 bits: a prime size below 512 gives 512", 600, 512},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    asn_test::DebugCapture debug(true);
    uint64_t draws = zaric::ktrand_method_draws();
    RsaPtr rsa(qvRSA_Generate(row.bits, 65537));
    ASSERT_NE(rsa, nullptr);
    // Every random number came from the system generator.
    EXPECT_GT(zaric::ktrand_method_draws(), draws);
    EXPECT_EQ(RSA_check_key(rsa.get()), 1);
    EXPECT_EQ(BN_num_bits(RSA_get0_p(rsa.get())), row.prime_bits);
    EXPECT_EQ(BN_num_bits(RSA_get0_q(rsa.get())), row.prime_bits);
    EXPECT_GT(BN_cmp(RSA_get0_p(rsa.get()), RSA_get0_q(rsa.get())), 0);
    EXPECT_EQ(BN_num_bits(RSA_get0_n(rsa.get())), 2 * row.prime_bits);
    EXPECT_TRUE(BN_is_word(RSA_get0_e(rsa.get()), 65537));
    EXPECT_NE(RSA_get0_dmp1(rsa.get()), nullptr);
    EXPECT_NE(RSA_get0_dmq1(rsa.get()), nullptr);
    EXPECT_NE(RSA_get0_iqmp(rsa.get()), nullptr);
    EXPECT_NE(debug.text().find(" >>> rsa->e = 010001"), std::string::npos) << debug.text();
  }
}

// e = 0: primes of 4m + 2 and 4m + 1 bits, and a random exponent of exactly
// 8m + 2 bits (m the modulus bytes) that is invertible with them.
TEST_F(RsaGenTest, ZeroExponentDrawsALargeExponent) {
  RsaPtr rsa(qvRSA_Generate(1024, 0));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(RSA_check_key(rsa.get()), 1);
  EXPECT_EQ(BN_num_bits(RSA_get0_e(rsa.get())), 8 * 128 + 2);
  EXPECT_EQ(BN_num_bits(RSA_get0_p(rsa.get())), 4 * 128 + 2);
  EXPECT_EQ(BN_num_bits(RSA_get0_q(rsa.get())), 4 * 128 + 1);
  EXPECT_TRUE(BN_is_odd(RSA_get0_e(rsa.get())));
}

// An even exponent would search for a prime forever (every odd p - 1 shares
// the factor 2 with it), and 1 makes a key that does not encrypt.
TEST_F(RsaGenTest, RefusesEvenAndUnitExponents) {
  for (unsigned long e : {1UL, 2UL, 65536UL}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(qvRSA_Generate(1024, e), nullptr);
  }
}

TEST(RsaPrimeTest, JacobiSymbol) {
  struct Row {
    const char *name;
    long a;
    const char *n;
    int want;
  };
  const Row rows[] = {
      {"(5/7): reciprocity then (2/5)", 5, "7", -1},
      {"(2/7): 7 is 7 mod 8", 2, "7", 1},
      {"(-1/11): 11 is 3 mod 4", -1, "11", -1},
      {"(-7/11): both signs flip", -7, "11", 1},
      {"(5/35): common factor", 5, "35", 0},
      {"(9/35): a square coprime to n", 9, "35", 1},
      {"(5/323)", 5, "323", -1},
      {"(-7/323)", -7, "323", 1},
      {"(13/2^61-1)", 13, kM61, 1},
      {"(-11/2^127-1)", -11, kM127, -1},
      {"(a/1) is 1", 5, "1", 1},
      {"even n is refused", 5, "10", -2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    BnPtr n = Dec(row.n);
    EXPECT_EQ(zaric::rsa_jacobi_symbol(row.a, n.get()), row.want);
  }
}

// The plain Lucas test (U of index n + 1 is 0 mod n) with Selfridge's
// parameters accepts every prime and every Lucas pseudoprime, strong ones
// included; squares find no D and are rejected.
TEST(RsaPrimeTest, LucasTest) {
  struct Row {
    const char *name;
    const char *n;
    PrimeCheck want;
  };
  const Row rows[] = {
      {"prime 3", "3", PrimeCheck::kAccepted},
      {"prime 5", "5", PrimeCheck::kAccepted},
      {"prime 7919", "7919", PrimeCheck::kAccepted},
      {"prime 2^61-1", kM61, PrimeCheck::kAccepted},
      {"prime 2^127-1", kM127, PrimeCheck::kAccepted},
      {"composite 15", "15", PrimeCheck::kRejected},
      {"square 25: no D qualifies", "25", PrimeCheck::kRejected},
      {"Carmichael 561", "561", PrimeCheck::kRejected},
      {"Carmichael 1105", "1105", PrimeCheck::kRejected},
      {"1 is rejected", "1", PrimeCheck::kRejected},
      {"even 100 is rejected", "100", PrimeCheck::kRejected},
      {"Lucas pseudoprime 323 = 17*19 passes the plain test", "323", PrimeCheck::kAccepted},
      {"Lucas pseudoprime 377 = 13*29 passes the plain test", "377", PrimeCheck::kAccepted},
      {"Lucas pseudoprime 1159 = 19*61 passes the plain test", "1159", PrimeCheck::kAccepted},
      {"Lucas pseudoprime 1829 = 31*59 passes the plain test", "1829", PrimeCheck::kAccepted},
      {"strong Lucas pseudoprime 5459 = 53*103 passes the plain test", "5459",
       PrimeCheck::kAccepted},
      {"strong Lucas pseudoprime 5777 = 53*109 passes the plain test", "5777",
       PrimeCheck::kAccepted},
      {"strong Lucas pseudoprime 10877 = 73*149 passes the plain test", "10877",
       PrimeCheck::kAccepted},
  };
  CtxPtr ctx(BN_CTX_new());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    BnPtr n = Dec(row.n);
    EXPECT_EQ(zaric::rsa_lucas_test(n.get(), ctx.get()), row.want);
  }
}

// A candidate needs gcd(n - 1, e) = 1 and Miller-Rabin as well: the Lucas
// pseudoprimes that the Lucas test alone lets through fall there.
TEST(RsaPrimeTest, GoodPrimeCandidate) {
  struct Row {
    const char *name;
    const char *n;
    unsigned long e;
    PrimeCheck want;
  };
  const Row rows[] = {
      {"prime 2^127-1, e 65537", kM127, 65537, PrimeCheck::kAccepted},
      {"prime 2^61-1, e 3", kM61, 3, PrimeCheck::kRejected},  // 3 divides 2^61 - 2
      {"prime 7919, e 3", "7919", 3, PrimeCheck::kAccepted},
      {"prime 7, e 3: 3 divides 6", "7", 3, PrimeCheck::kRejected},
      {"Lucas pseudoprime 5777: Miller-Rabin", "5777", 65537, PrimeCheck::kRejected},
      {"Carmichael 561: Miller-Rabin", "561", 65537, PrimeCheck::kRejected},
  };
  CtxPtr ctx(BN_CTX_new());
  BnPtr e(BN_new());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    BnPtr n = Dec(row.n);
    ASSERT_TRUE(BN_set_word(e.get(), row.e));
    EXPECT_EQ(zaric::is_good_prime_candidate(n.get(), e.get(), ctx.get()), row.want);
  }
}

// The main prime of the X9.31 pair, against values worked out independently:
// y = x + ((r - x) mod a1 * a2) with the remainder's sign that of r - x, then
// steps of a1 * a2 up to the first prime. The large x is a prime plus half of
// a1 * a2, so that the first candidate, below x, is that prime: a remainder
// taken non-negative would start one step above it. A small x lies below r.
TEST(RsaPrimeTest, X931PrimeFromAuxiliaryPrimes) {
  struct Row {
    const char *name;
    const char *x;
    const char *want;
  };
  const Row rows[] = {
      {"512-bit x: r - x negative, y below x",
       "94807519081839435647020264776804609671416454362447082781456934967029896994613355785699"
       "34153662919629704603671395942741364589573577833868156476620255104455",
       "94807519081839435647020264776804609671416454362447082781456934967029896994613355785699"
       "34153661111824404812307335957094998345541679735164874655181341031077"},
      {"x = 1: r - x positive", "1",
       "324075666673596171502959722149039447263115592771093862423903239"},
  };
  // Two 101-bit primes with their two top bits set.
  BnPtr a1 = Dec("1901475900342344102245054820473");
  BnPtr a2 = Dec("1901475900342344102246042462509");
  BnPtr e = Dec("65537");
  CtxPtr ctx(BN_CTX_new());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    BnPtr x = Dec(row.x);
    BnPtr want = Dec(row.want);
    BnPtr out(BN_new());
    ASSERT_TRUE(zaric::rsa_x931_prime(out.get(), x.get(), a1.get(), a2.get(), e.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(out.get(), want.get()), 0);
  }
}

}  // namespace
