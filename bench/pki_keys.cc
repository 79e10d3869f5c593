// pki_keys: our RSA and DH key classes against OpenSSL on the same keys and
// data in the same run. Run from an optimised build:
// build/release/bench/pki_keys
//
// RSA-2048 (e = 65537, one key made here by OpenSSL): our Sign (op 0, a
// SHA-1 digest) against RSA_sign(NID_sha1), and our Verify (op 2) against
// RSA_verify, both on the RSA object our key holds. DH-1024 on "isakmp1024":
// our Derive against DH_compute_key_padded with the same 192-bit x and the
// same peer value. Then, without a target: making a DH key against
// DH_generate_key with the same exponent length, and our RSA generation at
// 1024 bits beside OpenSSL's.
//
// Printed: operations per second of each side and the ratio ours /
// reference (higher is better), with the target where there is one.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "crypto/digest.h"
#include "pki/keys/bn_set.h"
#include "pki/keys/dh_key.h"
#include "pki/keys/dh_params.h"
#include "pki/keys/rsa_gen.h"
#include "pki/keys/rsa_key.h"

namespace {

constexpr int kRounds = 5;
// Each timed run lasts at least this long, far above the clock's resolution.
constexpr double kMinRunNs = 50e6;
// The "thin layer" target: at least this share of OpenSSL's rate.
constexpr double kTarget = 0.9;

void Die(const char *what) {
  std::fprintf(stderr, "pki_keys: %s failed\n", what);
  std::exit(1);
}

// NsPerOp runs |fn| until kMinRunNs have passed and returns the time of one
// call. The slow operations here (0.01 to 100 ms) need no calibration pass.
double NsPerOp(const std::function<void()> &fn, double min_ns) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  double ops = 0;
  double ns = 0;
  do {
    fn();
    ++ops;
    ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  } while (ns < min_ns);
  return ns / ops;
}

// Compare times ours and the reference alternately, keeps the best of each
// and prints both rates and ours / reference.
void Compare(const std::string &name, double target, const std::function<void()> &ours,
             const std::function<void()> &ref, int rounds = kRounds, double min_ns = kMinRunNs) {
  double best_ours = 1e300;
  double best_ref = 1e300;
  for (int i = 0; i < rounds; ++i) {
    best_ours = std::min(best_ours, NsPerOp(ours, min_ns));
    best_ref = std::min(best_ref, NsPerOp(ref, min_ns));
  }
  double ours_rate = 1e9 / best_ours;
  double ref_rate = 1e9 / best_ref;
  double ratio = ours_rate / ref_rate;
  if (target > 0) {
    std::printf("%-40s %12.1f %12.1f %7.3f  target >= %.2f %s\n", name.c_str(), ours_rate, ref_rate,
                ratio, target, ratio >= target ? "met" : "MISSED");
  } else {
    std::printf("%-40s %12.1f %12.1f %7.3f\n", name.c_str(), ours_rate, ref_rate, ratio);
  }
  std::fflush(stdout);
}

void RsaSuite() {
  BIGNUM *e = BN_new();
  RSA *made = RSA_new();
  if (e == nullptr || made == nullptr || BN_set_word(e, RSA_F4) != 1 ||
      RSA_generate_key_ex(made, 2048, e, nullptr) != 1) {
    Die("RSA_generate_key_ex");
  }
  BN_free(e);
  // Our key imports OpenSSL's key as DER RSAPrivateKey; both sides then
  // work on the RSA object our key holds.
  unsigned char *der = nullptr;
  int der_len = i2d_RSAPrivateKey(made, &der);
  RSA_free(made);
  if (der_len <= 0) {
    Die("i2d_RSAPrivateKey");
  }
  ktPubKey *key = ktPubKey_NewRSA(2, der, der_len);
  OPENSSL_free(der);
  if (key == nullptr) {
    Die("ktPubKey_NewRSA");
  }
  RSA *rsa = static_cast<qvSRSA_imp *>(key->Key())->Rsa();

  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), digest);
  const int sig_cap = RSA_size(rsa);
  std::vector<uint8_t> ours_sig(static_cast<size_t>(sig_cap));
  std::vector<uint8_t> ref_sig(static_cast<size_t>(sig_cap));
  unsigned int ref_len = 0;

  Compare(
      "RSA-2048 sign, SHA-1", kTarget,
      [&] {
        int n = key->Sign(0, zaric::kMdSha1, digest, sizeof digest, ours_sig.data(), sig_cap);
        if (n != sig_cap) {
          Die("our Sign");
        }
        benchmark::DoNotOptimize(ours_sig.data());
      },
      [&] {
        if (RSA_sign(NID_sha1, digest, sizeof digest, ref_sig.data(), &ref_len, rsa) != 1) {
          Die("RSA_sign");
        }
        benchmark::DoNotOptimize(ref_sig.data());
      });
  // PKCS#1 v1.5 signatures are deterministic: both sides made the same one.
  if (ours_sig != ref_sig) {
    Die("comparing the two signatures");
  }

  Compare(
      "RSA-2048 verify, SHA-1", kTarget,
      [&] {
        if (key->Verify(2, zaric::kMdSha1, digest, sizeof digest, ours_sig.data(), sig_cap) != 0) {
          Die("our Verify");
        }
      },
      [&] {
        if (RSA_verify(NID_sha1, digest, sizeof digest, ref_sig.data(), ref_len, rsa) != 1) {
          Die("RSA_verify");
        }
      });
  ktFreePKobj(key);
}

// OpenSslDh returns an OpenSSL DH on |group| with the private exponent |x|
// and public value |y| (copied), or NULL for none.
DH *OpenSslDh(const char *group, const BIGNUM *x, const BIGNUM *y) {
  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  if (ktDhParams_ToBN(group, &p, &g) != 0) {
    Die("ktDhParams_ToBN");
  }
  DH *dh = DH_new();
  if (dh == nullptr || DH_set0_pqg(dh, p, nullptr, g) != 1) {
    Die("DH_set0_pqg");
  }
  if (x != nullptr && DH_set0_key(dh, BN_dup(y), BN_dup(x)) != 1) {
    Die("DH_set0_key");
  }
  return dh;
}

void DhSuite() {
  const char *group = "isakmp1024";
  const int bits = 192;
  qvDhKey *key = qvDhKey_New(group, bits);
  qvDhKey *peer = qvDhKey_New(group, bits);
  if (key == nullptr || peer == nullptr) {
    Die("qvDhKey_New");
  }
  auto *imp = static_cast<qvSDH_imp *>(key->Key());
  if (BN_num_bytes(imp->PrivateExponent()) > bits / 8) {
    Die("the private exponent's length");
  }
  DH *dh = OpenSslDh(group, imp->PrivateExponent(), imp->PublicValue());

  const int key_len = imp->KeyLength();
  std::vector<uint8_t> peer_value(static_cast<size_t>(key_len));
  if (peer->Export(3, peer_value.data(), key_len) != key_len) {
    Die("our Export");
  }
  BIGNUM *peer_bn = BN_bin2bn(peer_value.data(), key_len, nullptr);
  std::vector<uint8_t> ours(static_cast<size_t>(key_len));
  std::vector<uint8_t> ref(static_cast<size_t>(key_len));
  Compare(
      "DH-1024 agreement, 192-bit x", kTarget,
      [&] {
        if (imp->Derive(0, peer_value.data(), key_len, ours.data(), key_len) != key_len) {
          Die("our Derive");
        }
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        if (DH_compute_key_padded(ref.data(), peer_bn, dh) != key_len) {
          Die("DH_compute_key_padded");
        }
        benchmark::DoNotOptimize(ref.data());
      });
  if (ours != ref) {
    Die("comparing the two secrets");
  }
  BN_free(peer_bn);
  DH_free(dh);

  Compare(
      "DH-1024 new key, 192-bit x", 0,
      [&] {
        qvDhKey *fresh = qvDhKey_New(group, bits);
        if (fresh == nullptr) {
          Die("qvDhKey_New");
        }
        qvDhKey_Free(fresh);
      },
      [&] {
        DH *fresh = OpenSslDh(group, nullptr, nullptr);
        if (DH_set_length(fresh, bits) != 1 || DH_generate_key(fresh) != 1) {
          Die("DH_generate_key");
        }
        DH_free(fresh);
      });
  qvDhKey_Free(peer);
  qvDhKey_Free(key);
}

void RsaGenerateSuite() {
  BIGNUM *e = BN_new();
  if (e == nullptr || BN_set_word(e, RSA_F4) != 1) {
    Die("BN_set_word");
  }
  // A generation takes tens of milliseconds and varies with the primes
  // found: fewer rounds over longer runs.
  Compare(
      "RSA-1024 generation (X9.31 / OpenSSL)", 0,
      [&] {
        RSA *made = qvRSA_Generate(1024, RSA_F4);
        if (made == nullptr) {
          Die("qvRSA_Generate");
        }
        RSA_free(made);
      },
      [&] {
        RSA *made = RSA_new();
        if (made == nullptr || RSA_generate_key_ex(made, 1024, e, nullptr) != 1) {
          Die("RSA_generate_key_ex");
        }
        RSA_free(made);
      },
      2, 1e9);
  BN_free(e);
}

}  // namespace

int main() {
  zaric::asn1_modules_init();
  std::printf("%-40s %12s %12s %7s\n", "pki_keys", "zaric op/s", "OpenSSL op/s", "ratio");
  RsaSuite();
  DhSuite();
  RsaGenerateSuite();
  return 0;
}
