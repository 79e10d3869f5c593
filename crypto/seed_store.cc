// The stored seed: mixing new material into it, feeding it to a thread's
// generator, the seed mutex, and the SDK's seed set-up.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto/ktrand.h"
#include "crypto/ktrand_internal.h"
#include "crypto/seed_store_internal.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/files/kt_file.h"

namespace {

// The seed mask: XORed into the first 25 bytes of the stored seed before a
// thread's generator takes it. It is part of the stored format, the same in
// every deliverable that shares a seed store: never change it.
constexpr uint8_t kSeedMask[25] = {0x41, 0x0f, 0x84, 0x9a, 0xff, 0x44, 0x2f, 0x28, 0x0b,
                                   0x34, 0x82, 0xb8, 0x27, 0x43, 0xad, 0x4e, 0x29, 0xa8,
                                   0x3e, 0x23, 0x6f, 0xa5, 0x13, 0xaf, 0xdf};

constexpr char kSeedMutexName[] = "quorvex_rand_mutex";
constexpr char kSeedFileName[] = "zar_prng";

// The seed mutex lives as long as the process: threads may still draw (and
// store seed) while static destructors run.
std::atomic<QVX_mutex *> g_seed_mutex{nullptr};

// Guards the one-time switch to file mode.
std::mutex g_init_mutex;

int StoreReadSeed(unsigned char *out, int size) {
  return ktrand_file_mode() != 0 ? ktprng_zaric_read_seed(out, size)
                                 : ktrand_reg_read_seed(out, size);
}

int StoreWriteSeed(const unsigned char *material, int count) {
  return ktrand_file_mode() != 0 ? ktprng_zaric_write_seed(material, count)
                                 : ktrand_reg_write_seed(material, count);
}

int StoreSetEntropyTime() {
  return ktrand_file_mode() != 0 ? ktprng_set_entropy_collection_time_zaric()
                                 : ktrand_reg_set_entropy_time();
}

}  // namespace

namespace zaric {

SeedLock::SeedLock(const char *fn, const char *create_message, const char *lock_message) {
  if (create_rand_mutex() != 0) {
    HERROR_DEBUG(-1, create_message, fn);
    return;
  }
  if (MtMutexLock(g_seed_mutex.load(std::memory_order_acquire)) != 0) {
    HERROR_DEBUG(-1, lock_message, fn);
    return;
  }
  locked_ = true;
}

SeedLock::~SeedLock() {
  if (locked_) {
    MtMutexUnLock(g_seed_mutex.load(std::memory_order_acquire));
  }
}

}  // namespace zaric

int create_rand_mutex() noexcept {
  if (g_seed_mutex.load(std::memory_order_acquire) != nullptr) {
    return 0;
  }
  if (kt_global_lock() != 0) {
    return -1;
  }
  int rc = 0;
  if (g_seed_mutex.load(std::memory_order_relaxed) == nullptr) {
    // Recursive: a reseed that a seed sample triggers stores its output
    // while the seed mutex is already held by the same thread.
    QVX_mutex *mutex = MtMutexCreateRecursive(kSeedMutexName);
    if (mutex == nullptr) {
      HERROR_DEBUG(1, "%s: failed to create mutex", "create_rand_mutex");
      rc = -1;
    } else {
      g_seed_mutex.store(mutex, std::memory_order_release);
    }
  }
  kt_global_unlock();
  return rc;
}

void ktrand_stir(unsigned char *buffer, int len) noexcept {
  if (buffer == nullptr || len <= 0) {
    return;
  }
  uint8_t digest[zaric::kSha1DigestLen];
  // Positions in size_t: stepping an int past a length near INT_MAX would
  // overflow.
  size_t total = static_cast<size_t>(len);
  for (size_t pos = 0; pos < total; pos += zaric::kSha1DigestLen) {
    size_t chunk = std::min(zaric::kSha1DigestLen, total - pos);
    qv_sha1_hashbuf(buffer + pos, chunk, digest);
    memcpy(buffer + pos, digest, chunk);
  }
  kt_bzero(digest, sizeof(digest));
}

int ktrand_write_seed(unsigned char *material, int count, int verbose) noexcept {
  static const char kFn[] = "ktrand_write_seed";
  if (material == nullptr || count <= 0) {
    HERROR_DEBUG(0, "%s: Empty seed.", kFn);
    return -1;
  }
  int result = 0;
  if (count < zaric::kSeedMinimum) {
    HERROR_DEBUG(0, "%s: Input seed is too short (%d).", kFn, count);
    result = -1;
  }
  zaric::SeedLock lock(kFn, "%s: Failed to create mutex.",
                       "%s: Failed to lock mutex. Cannot write seed.");
  if (!lock.locked()) {
    return -1;
  }
  uint8_t stored[zaric::kSeedMax];
  int got = StoreReadSeed(stored, sizeof(stored));
  // The read's errno, for the message below that prints its system text.
  int saved_errno = errno;
  if (got > 0) {
    if (got < zaric::kSeedMinimum && verbose != 0) {
      HERROR_DEBUG(0, "%s: Seed is too short (%d).", kFn, got);
    }
    ktrand_stir(stored, got);
    int mix = std::min(count, got);
    for (int i = 0; i < mix; ++i) {
      material[i] ^= stored[i];
    }
  } else if (verbose != 0) {
    if (got == -1) {
      errno = saved_errno;
      HERROR_DEBUG(-1, "%s: Failed to read seed.", kFn);
    } else if (got == -2) {
      HERROR_DEBUG(0, "%s: Seed does not exist. Could be in installation.", kFn);
    } else {
      HERROR_DEBUG(0, "%s: Empty seed.", kFn);
    }
  }
  kt_bzero(stored, sizeof(stored));

  if (StoreWriteSeed(material, count) < 0) {
    if (ktrand_file_mode() != 0) {
      HERROR_DEBUG(-1, "%s: Failed to write (zaric) seed.", kFn);
    } else {
      HERROR_DEBUG(-1, "%s: Failed to write seed.", kFn);
    }
    return -1;
  }
  // The collection time is stored only after the seed write succeeded: the
  // time vouches for material that is now in the store.
  zaric::KtrandThread *state = zaric::ktrand_thread();
  if (state != nullptr && state->entropy_time_pending != 0) {
    StoreSetEntropyTime();
    state->entropy_time_pending = 0;
  }
  return result;
}

int rand_add_seedfile() noexcept {
  static const char kFn[] = "rand_add_seedfile";
  zaric::SeedLock lock(kFn, "%s: Failed to create mutex.", "%s: Failed to lock mutex.");
  if (!lock.locked()) {
    return -1;
  }
  uint8_t seed[zaric::kSeedMax];
  int got = StoreReadSeed(seed, sizeof(seed));
  if (got == -1) {
    HERROR_DEBUG(-1, "%s: Failed to read seed", kFn);
    return -1;
  }
  if (got < 0) {
    HERROR_DEBUG(0, "%s: Seed does not exist, could be in installation.", kFn);
    return -1;
  }
  // A short stored seed is still fed: whatever it holds adds to the pool.
  // Only the result tells the caller it was short.
  int result = 0;
  if (got < zaric::kSeedMinimum) {
    HERROR_DEBUG(0, "%s: Seed is too short (%d).", kFn, got);
    result = -1;
  }
  int masked = std::min(got, static_cast<int>(sizeof(kSeedMask)));
  for (int i = 0; i < masked; ++i) {
    seed[i] ^= kSeedMask[i];
  }
  ktyarrow_ctx *ctx = zaric::ktrand_thread_ctx();
  if (ctx == nullptr ||
      ktyarrow_add_sample(ctx, KTYARROW_SRC_SEEDFILE, seed, static_cast<size_t>(got),
                          static_cast<uint32_t>(got) * 500) != 0) {
    HERROR_DEBUG(0, "%s: Failed to ktyarrow_add_sample", kFn);
    kt_bzero(seed, sizeof(seed));
    return -1;
  }
  // Stored back stirred, one way: the next thread or process never feeds
  // its generator the bytes this one was fed.
  ktrand_stir(seed, got);
  int written = StoreWriteSeed(seed, got);
  kt_bzero(seed, sizeof(seed));
  if (written < 0) {
    if (ktrand_file_mode() != 0) {
      HERROR_DEBUG(-1, "%s: Failed to write seed to zaric file.", kFn);
    } else {
      HERROR_DEBUG(-1, "%s: Failed to write seed to the registry.", kFn);
    }
    return -1;
  }
  return result;
}

time_t qvprng_get_zaric_entropy_collection_time() noexcept {
  static const char kFn[] = "qvprng_get_zaric_entropy_collection_time";
  zaric::SeedLock lock(kFn, "%s: Failed to create mutex.", "%s: Failed to lock mutex.");
  if (!lock.locked()) {
    return 0;
  }
  time_t value = ktprng_get_entropy_collection_time_zaric();
  HERROR_DEBUG(0, "%s: entropy_collection time returned is %ld", kFn, static_cast<long>(value));
  return value;
}

int qvprng_zaric_is_initialized() noexcept {
  zaric::SeedLock lock("qvprng_zaric_is_initialized", "%s: Failed to create mutex.",
                       "%s: Failed to lock mutex.");
  return lock.locked() ? zaric_file_is_intialized() : 0;
}

int qvprng_zaric_set_initialized() noexcept {
  zaric::SeedLock lock("qvprng_zaric_set_initialized", "%s: Failed to create mutex.",
                       "%s: Failed to lock mutex.");
  return lock.locked() ? zaric_file_set_initialized() : 0;
}

int qvprng_zaric_seed_from_buf(const unsigned char *seed, int seed_len) noexcept {
  static const char kFn[] = "qvprng_zaric_seed_from_buf";
  if (seed == nullptr || seed_len <= 0) {
    HERROR_DEBUG(0, "%s: bad input", kFn);
    return -1;
  }
  if (seed_len < zaric::kSeedMinimum) {
    HERROR_DEBUG(0, "%s: seed supplied is too short", kFn);
    return -1;
  }
  // The caller's seed stays as it was: the mix happens in a copy.
  uint8_t material[zaric::kSeedMax];
  int count = std::min(seed_len, zaric::kSeedMax);
  memcpy(material, seed, static_cast<size_t>(count));
  int rc = ktrand_write_seed(material, count, 0);
  kt_bzero(material, sizeof(material));
  if (rc != 0) {
    HERROR_DEBUG(0, "%s: Failed to write seed to file", kFn);
    return -1;
  }
  return qvprng_zaric_set_initialized() != 0 ? 0 : -1;
}

int qvprng_zaric_initialize(const char *dir, const unsigned char *seed, int seed_len) noexcept {
  static const char kFn[] = "qvprng_zaric_initialize";
  {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    // Once set, the seed file stays: every environment of the process shares
    // one store, whatever directory a later environment names.
    if (ktrand_file_mode() == 0) {
      HERROR_DEBUG(0, "%s: path is not initialized - will initialize", kFn);
      char path[KT_PATH_SIZE];
      if (kt_make_path(dir, kSeedFileName, path, sizeof(path)) == nullptr) {
        HERROR_DEBUG(0, "Failed to create zaric file path name.");
        return -2;
      }
      HERROR_DEBUG(0, "%s: full file name is %s", kFn, path);
      // Another process may be creating the file at this moment: the test
      // and the creation belong together under the seed mutex.
      zaric::SeedLock lock(kFn, "%s: Failed to create mutex.", "%s: Failed to lock mutex.");
      if (!lock.locked() ||
          (qvfile_exists(nullptr, path, nullptr) == 0 && file_open_and_init(path) == 0)) {
        HERROR_DEBUG(0, "%s: failed to create file", kFn);
        return -2;
      }
      // The store becomes the file only once the file exists: meanwhile the
      // other threads' seed writes, and the fail-closed exit of registry
      // mode, must not see a file mode that may yet fail.
      zaric::seed_set_file_path(path);
    }
  }
  // A refused caller seed does not stop the set-up: the poll below still
  // fills the store, and the store's mark decides the result.
  if (seed != nullptr && seed_len > 0) {
    qvprng_zaric_seed_from_buf(seed, seed_len);
  }
  int polled = qvprng_RAND_poll();
  HERROR_DEBUG(0, "%s: qvprng_RAND_poll returned %d", kFn, polled);
  if (qvprng_zaric_is_initialized() != 0) {
    HERROR_DEBUG(0, "%s: seed init for zaric succeeded", kFn);
    return 0;
  }
  HERROR_DEBUG(0, "%s: seed init for zaric failed but file was created", kFn);
  return -1;
}
