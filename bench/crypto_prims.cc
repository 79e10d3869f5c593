// crypto_prims: our digests and ciphers against OpenSSL's EVP in the same
// run, on 16-byte and 8 KiB buffers. Run from an optimised build:
// build/bench/crypto_prims
//
// Both sides get their keys and contexts ready before the timed loop: ours
// a key schedule (the one-shot digests keep their context in the call), the
// reference a fetched EVP_MD or an initialised EVP_CIPHER_CTX from a private
// library context with the legacy provider (MD4, RC2, RC4). A timed digest
// is init, update and final; a timed cipher call is one encryption of the
// buffer in place, continuing the chain or stream.
//
// Printed: MB/s of each side and the ratio ours / reference (higher is
// better), with the target where there is one.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/digest_internal.h"

namespace {

constexpr int kRounds = 7;
// Each timing runs at least this long, far above the clock's resolution.
constexpr double kMinRunNs = 20e6;

OSSL_LIB_CTX *g_libctx = nullptr;

void Die(const char *what) {
  std::fprintf(stderr, "crypto_prims: %s failed\n", what);
  std::exit(1);
}

// Finds an operation count for |fn_once| (one operation) that makes a timed
// run last at least kMinRunNs.
size_t Calibrate(const std::function<void()> &fn_once) {
  size_t ops = 16;
  for (;;) {
    double ns = zaric_bench::best_ns_per_op(
                    [&] {
                      for (size_t i = 0; i < ops; ++i) {
                        fn_once();
                      }
                    },
                    static_cast<double>(ops), 1) *
                static_cast<double>(ops);
    if (ns >= kMinRunNs) {
      return ops;
    }
    ops *= std::max<size_t>(2, static_cast<size_t>(kMinRunNs / std::max(ns, 1.0)));
  }
}

// Times ours and the reference alternately, keeps the best of each and
// prints both throughputs and their ratio.
void Compare(const std::string &name, size_t bytes, double target,
             const std::function<void()> &ours, const std::function<void()> &ref) {
  size_t ops = Calibrate(ref);
  auto many = [ops](const std::function<void()> &fn) {
    return [ops, &fn] {
      for (size_t i = 0; i < ops; ++i) {
        fn();
      }
    };
  };
  auto ours_many = many(ours);
  auto ref_many = many(ref);
  double best_ours = 1e300;
  double best_ref = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    best_ours =
        std::min(best_ours, zaric_bench::best_ns_per_op(ours_many, static_cast<double>(ops), 1));
    best_ref =
        std::min(best_ref, zaric_bench::best_ns_per_op(ref_many, static_cast<double>(ops), 1));
  }
  double ours_mbs = static_cast<double>(bytes) / best_ours * 1e3;
  double ref_mbs = static_cast<double>(bytes) / best_ref * 1e3;
  double ratio = best_ref / best_ours;
  if (target > 0) {
    std::printf("%-40s %10.1f %10.1f %7.3f  target >= %.2f %s\n", name.c_str(), ours_mbs, ref_mbs,
                ratio, target, ratio >= target ? "met" : "MISSED");
  } else {
    std::printf("%-40s %10.1f %10.1f %7.3f\n", name.c_str(), ours_mbs, ref_mbs, ratio);
  }
  std::fflush(stdout);
}

void DigestSuite(size_t size) {
  const char *names[] = {"MD4", "MD5", "SHA1"};
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  for (int id = 0; id < 3; ++id) {
    EVP_MD *md = EVP_MD_fetch(g_libctx, names[id], nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
      Die("EVP_MD_fetch");
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    double target = size == 16 ? 1.0 : (id == 2 ? 0.25 : 0.7);
    Compare(
        std::string(names[id]) + " " + std::to_string(size) + " B", size, target,
        [&] {
          qv_md_hashbuf(data.data(), data.size(), out, sizeof out, id);
          benchmark::DoNotOptimize(out);
        },
        [&] {
          unsigned int n = 0;
          EVP_DigestInit_ex2(ctx, md, nullptr);
          EVP_DigestUpdate(ctx, data.data(), data.size());
          EVP_DigestFinal_ex(ctx, out, &n);
          benchmark::DoNotOptimize(out);
        });
    if (id == 2 && size > 64 && zaric::sha1_cpu_has_shani()) {
      // For information: the portable compression that CPUs without the
      // SHA extensions run (whole blocks only, no padding).
      uint32_t h[5] = {};
      Compare(
          "SHA1 portable " + std::to_string(size) + " B", size, 0,
          [&] {
            zaric::sha1_blocks_portable(h, data.data(), data.size() / 64);
            benchmark::DoNotOptimize(h);
          },
          [&] {
            unsigned int n = 0;
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, data.data(), data.size());
            EVP_DigestFinal_ex(ctx, out, &n);
            benchmark::DoNotOptimize(out);
          });
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
}

// An EVP encryption context for |name| with |key|, ready for updates.
EVP_CIPHER_CTX *EvpEncryptor(const char *name, const std::vector<uint8_t> &key, const uint8_t *iv) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(g_libctx, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) != 1 ||
      EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    Die(name);
  }
  EVP_CIPHER_free(cipher);
  return ctx;
}

void CipherSuite(size_t size) {
  std::vector<uint8_t> ours_buf(size, 0x5a);
  std::vector<uint8_t> ref_buf(size, 0x5a);
  std::vector<uint8_t> key16(16);
  std::vector<uint8_t> key24(24);
  for (size_t i = 0; i < key24.size(); ++i) {
    key24[i] = static_cast<uint8_t>(i * 13 + 1);
    if (i < 16) {
      key16[i] = key24[i];
    }
  }
  uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string suffix = " " + std::to_string(size) + " B";
  int in_len = static_cast<int>(size);
  auto ref_update = [&](EVP_CIPHER_CTX *ctx) {
    return [&, ctx] {
      int n = 0;
      EVP_EncryptUpdate(ctx, ref_buf.data(), &n, ref_buf.data(), in_len);
      benchmark::DoNotOptimize(ref_buf.data());
    };
  };

  // RC2-CBC with a 16-byte key and 128 effective bits, the PKCS#12 form.
  {
    std::vector<uint8_t> ks(zaric::kRc2KeySize);
    qv_rc2_set_key(ks.data(), key16.data(), key16.size(), 128);
    uint8_t our_iv[8];
    std::copy(iv, iv + 8, our_iv);
    EVP_CIPHER_CTX *ctx = EvpEncryptor("RC2-CBC", key16, iv);
    Compare(
        "RC2-CBC" + suffix, size, size == 16 ? 1.0 : 0.7,
        [&] {
          qv_rc2_cbc_encrypt(ours_buf.data(), size, ks.data(), our_iv);
          benchmark::DoNotOptimize(ours_buf.data());
        },
        ref_update(ctx));
    EVP_CIPHER_CTX_free(ctx);
  }
  // RC4 with a 16-byte key.
  {
    std::vector<uint8_t> st(zaric::kRc4KeySize);
    qv_rc4_set_key(key16.data(), key16.size(), st.data());
    EVP_CIPHER_CTX *ctx = EvpEncryptor("RC4", key16, nullptr);
    Compare(
        "RC4" + suffix, size, size == 16 ? 1.0 : 0.7,
        [&] {
          qv_rc4_crypt(ours_buf.data(), size, st.data());
          benchmark::DoNotOptimize(ours_buf.data());
        },
        ref_update(ctx));
    EVP_CIPHER_CTX_free(ctx);
  }
  // Two-key triple DES in ECB, the random generator's output stage.
  {
    std::vector<uint8_t> key2_as_3(key16);
    key2_as_3.insert(key2_as_3.end(), key16.begin(), key16.begin() + 8);
    std::vector<uint8_t> ks(zaric::kDes3KeySize);
    qv_des3_set_key(key2_as_3.data(), ks.data());
    EVP_CIPHER_CTX *ctx = EvpEncryptor("DES-EDE-ECB", key16, nullptr);
    Compare(
        "3DES-ECB (two keys)" + suffix, size, size == 16 ? 1.0 : 0.7,
        [&] {
          qv_des3_ecb_encrypt(ours_buf.data(), size, ks.data());
          benchmark::DoNotOptimize(ours_buf.data());
        },
        ref_update(ctx));
    EVP_CIPHER_CTX_free(ctx);
  }
  // Three-key triple DES in CBC.
  {
    std::vector<uint8_t> ks(zaric::kDes3KeySize);
    qv_des3_set_key(key24.data(), ks.data());
    uint8_t our_iv[8];
    std::copy(iv, iv + 8, our_iv);
    EVP_CIPHER_CTX *ctx = EvpEncryptor("DES-EDE3-CBC", key24, iv);
    Compare(
        "3DES-CBC" + suffix, size, size == 16 ? 1.0 : 0.7,
        [&] {
          qv_des3_cbc_encrypt(ours_buf.data(), size, ks.data(), our_iv);
          benchmark::DoNotOptimize(ours_buf.data());
        },
        ref_update(ctx));
    EVP_CIPHER_CTX_free(ctx);
  }
}

}  // namespace

int main() {
  g_libctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(g_libctx, "legacy");
  OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(g_libctx, "default");
  if (g_libctx == nullptr || legacy == nullptr || deflt == nullptr) {
    Die("loading the OpenSSL providers");
  }
  std::printf("SHA-1 compression: %s\n",
              zaric::sha1_cpu_has_shani() ? "SHA extensions" : "portable");
  std::printf("\n%-40s %10s %10s %7s\n", "digests and ciphers", "zaric MB/s", "EVP MB/s", "ratio");
  for (size_t size : {size_t{16}, size_t{8192}}) {
    DigestSuite(size);
    CipherSuite(size);
  }
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(g_libctx);
  return 0;
}
