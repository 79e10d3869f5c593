// crypto_rand: the random generator's throughput against OpenSSL's two-key
// triple DES in ECB mode over the same number of bytes, in the same run. Run
// from an optimised build: build/bench/crypto_rand
//
// The generator costs three triple-DES blocks per 8 output bytes, so 0.33 of
// the reference is its ceiling; the target is 0.25. Printed for information:
// OpenSSL's own CTR-DRBG (AES-256) through EVP_RAND, and the time of a fresh
// thread's first draw (its set-up: stored seed, 8192-iteration reseed, seed
// write).
//
// The seed store and the named mutex go to temporary directories unless
// ZARIC_REGISTRY_DIR and ZARIC_LOCK_DIR are set: a benchmark must not touch
// the machine's own seed.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "crypto/ktrand.h"

namespace {

constexpr int kRounds = 7;
constexpr double kMinRunNs = 20e6;

void Die(const char *what) {
  std::fprintf(stderr, "crypto_rand: %s failed\n", what);
  std::exit(1);
}

// UseTempDir points |variable| at a new temporary directory unless it is
// set; the directory is added to |made| for removal at the end.
void UseTempDir(const char *variable, std::vector<std::string> *made) {
  if (getenv(variable) != nullptr) {
    return;
  }
  std::string dir =
      std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/crypto_rand.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    Die("mkdtemp");
  }
  setenv(variable, dir.c_str(), 1);
  made->push_back(dir);
}

// The number of calls of |once| that lasts at least kMinRunNs.
size_t Calibrate(const std::function<void()> &once) {
  size_t ops = 16;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < ops; ++i) {
      once();
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (ns >= kMinRunNs) {
      return ops;
    }
    ops *= std::max<size_t>(2, static_cast<size_t>(kMinRunNs / std::max(ns, 1.0)));
  }
}

// Best MB/s of |once| (which handles |bytes| bytes) over kRounds timed runs.
double BestMbps(const std::function<void()> &once, size_t ops, size_t bytes) {
  double ns = zaric_bench::best_ns_per_op(
      [&] {
        for (size_t i = 0; i < ops; ++i) {
          once();
        }
      },
      static_cast<double>(ops), 1);
  return static_cast<double>(bytes) / ns * 1e3;
}

void Compare(const std::string &name, size_t bytes, const std::function<void()> &ours,
             const std::function<void()> &ref, const std::function<void()> &drbg) {
  size_t ops = Calibrate(ref);
  double best_ours = 0;
  double best_ref = 0;
  double best_drbg = 0;
  for (int i = 0; i < kRounds; ++i) {
    best_ours = std::max(best_ours, BestMbps(ours, ops, bytes));
    best_ref = std::max(best_ref, BestMbps(ref, ops, bytes));
    best_drbg = std::max(best_drbg, BestMbps(drbg, ops, bytes));
  }
  double ratio = best_ours / best_ref;
  std::printf("%-34s %10.1f %10.1f %7.3f  target >= 0.25 %-6s  CTR-DRBG %8.1f\n", name.c_str(),
              best_ours, best_ref, ratio, ratio >= 0.25 ? "met" : "MISSED", best_drbg);
  std::fflush(stdout);
}

void Throughput(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  // Reference: DES-EDE-ECB, key schedule ready before the loop.
  EVP_CIPHER_CTX *des = EVP_CIPHER_CTX_new();
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (des == nullptr || EVP_EncryptInit_ex(des, EVP_des_ede_ecb(), nullptr, key, nullptr) != 1) {
    Die("EVP_EncryptInit_ex(des-ede-ecb)");
  }
  EVP_CIPHER_CTX_set_padding(des, 0);
  // Information: OpenSSL's CTR-DRBG, instantiated before the loop.
  EVP_RAND *rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  EVP_RAND_CTX *drbg = rand != nullptr ? EVP_RAND_CTX_new(rand, nullptr) : nullptr;
  char cipher[] = "AES-256-CTR";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  if (drbg == nullptr || EVP_RAND_instantiate(drbg, 256, 0, nullptr, 0, params) != 1) {
    Die("EVP_RAND_instantiate(CTR-DRBG)");
  }

  uint8_t first[32];
  ktrand_bytes(first, sizeof(first));  // the thread's set-up stays out of the timing
  Compare(
      "ktrand_bytes " + std::to_string(bytes) + " B", bytes,
      [&] { ktrand_bytes(out.data(), static_cast<int>(bytes)); },
      [&] {
        int len = 0;
        EVP_EncryptUpdate(des, out.data(), &len, out.data(), static_cast<int>(bytes));
      },
      [&] { EVP_RAND_generate(drbg, out.data(), bytes, 256, 0, nullptr, 0); });

  EVP_RAND_CTX_free(drbg);
  EVP_RAND_free(rand);
  EVP_CIPHER_CTX_free(des);
}

// The first draw of a fresh thread, less the cost of the thread itself.
void FirstDraw() {
  auto time_thread = [](bool draw) {
    double best = 1e300;
    for (int i = 0; i < 9; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::thread([draw] {
        uint8_t buf[32];
        if (draw) {
          ktrand_bytes(buf, sizeof(buf));
        }
      }).join();
      best = std::min(
          best,
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  double bare = time_thread(false);
  double with_draw = time_thread(true);
  std::printf("%-34s %10.1f us (information)\n", "fresh thread's first draw", with_draw - bare);
}

}  // namespace

int main() {
  std::vector<std::string> made;
  UseTempDir("ZARIC_REGISTRY_DIR", &made);
  UseTempDir("ZARIC_LOCK_DIR", &made);
  std::printf("\n%-34s %10s %10s %7s\n", "random generator", "zaric MB/s", "DES-EDE", "ratio");
  Throughput(32);
  Throughput(4096);
  FirstDraw();
  for (const std::string &dir : made) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return 0;
}
