// The random generator: Yarrow-160 per thread, its entropy collection and the
// seed it keeps between runs.
//
// Every random byte of a process comes from here, OpenSSL's included once
// ktrand_set_openssl_method has run. Each thread owns a generator, made on
// the thread's first ktrand_bytes or ktrand_seed: a SHA-1 pool fed by eight
// numbered sources, a slow reseed that stretches the pool digest by 8192
// SHA-1 iterations into a 32-byte key, and the ANSI X9.17 output stage over
// two-key triple DES with a 64-bit block counter, followed by a continuous
// test of consecutive blocks. No lock guards a generator: no thread sees
// another's. A forked child does not continue its parent's generator: the
// first use in the child sets the thread's generator up afresh.
//
// The seed store (registry mode, or the file "zar_prng" in the SDK directory
// once qvprng_zaric_initialize has run) is shared by every process of the
// machine under the named mutex "quorvex_rand_mutex". Each reseed mixes 48
// output bytes into it, so the stored seed follows the generators across
// runs.
#ifndef ZARIC_CRYPTO_KTRAND_H
#define ZARIC_CRYPTO_KTRAND_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "crypto/cipher.h"
#include "crypto/digest.h"

// ---------------------------------------------------------------------------
// The generator

// The reseed callback receives 48 fresh output bytes after every reseed; it
// may change them (the store mixes them in place). Its result is not used.
typedef int (*ktyarrow_reseed_fn)(unsigned char *bytes, int len);

// The number of entropy sources; the source argument of ktyarrow_add_sample
// is 0 to 7.
enum : int { KTYARROW_SOURCES = 8 };

// The sources the system feeds.
enum : int {
  KTYARROW_SRC_SEEDFILE = 0,  // the stored seed, 500 per byte
  KTYARROW_SRC_CALLER = 6,    // caller seed (ktrand_seed), 100 per byte
  KTYARROW_SRC_OS = 7,        // the operating system's generator, 500 per byte
};

// The generator context; one per thread.
struct ktyarrow_ctx {
  qv_sha1_ctx pool;                      // every sample since the last reseed
  uint32_t estimates[KTYARROW_SOURCES];  // credited entropy, thousandths of a bit
  uint8_t block[8];                      // the current output block
  int32_t block_pos;                     // next byte of |block|; 0: a new block is due
  uint8_t prev_block[8];                 // the block before |block| (continuous test)
  uint8_t counter[8];                    // 64-bit block counter, least significant byte first
  alignas(8) uint8_t schedule[zaric::kDes3KeySize];  // the output key
  uint8_t V[8];                                      // the X9.17 state
  uint8_t key[32];  // last reseed's key material: 0-23 the DES key, 24-31 the initial V
  uint32_t samples_since_check;
  uint32_t blocks_since_check;
  uint64_t blocks_since_reseed;
  int32_t last_reseed_explicit;  // 1 when the last reseed was explicit
  ktyarrow_reseed_fn reseed_callback;
};

// ktyarrow_init clears every field of |ctx| (the pool an empty SHA-1
// computation) and sets the reseed callback (may be NULL). Returns 0.
int ktyarrow_init(ktyarrow_ctx *ctx, ktyarrow_reseed_fn callback) noexcept;

// ktyarrow_add_sample feeds |data_len| bytes of |source| into the pool and
// credits the smaller of |estimate| and 4000 per byte to the source. Every
// 1024th sample runs the reseed check, which may reseed (and call the
// callback) before this returns. 0, or -1 for a source outside 0 to 7 or
// NULL data (nothing is credited or hashed).
int ktyarrow_add_sample(ktyarrow_ctx *ctx, int source, const void *data, size_t data_len,
                        uint32_t estimate) noexcept;

// ktyarrow_reseed derives a new output key from the pool and restarts it;
// |explicit_reseed| is 1 for the reseed that ends a thread's set-up, 0 for an
// automatic one. Calls the reseed callback with 48 output bytes before it
// returns.
void ktyarrow_reseed(ktyarrow_ctx *ctx, int explicit_reseed) noexcept;

// ktyarrow_output writes |out_len| output bytes to |out|. Returns 0.
int ktyarrow_output(ktyarrow_ctx *ctx, void *out, size_t out_len) noexcept;

// ---------------------------------------------------------------------------
// The calling thread's generator

// ktrand_bytes fills |len| bytes at |out| from the calling thread's
// generator, setting it up first when this is the thread's first use. 0, or
// -1 when the thread's state cannot be allocated (nothing is written then).
// A |len| of 0 or less draws nothing but still sets the generator up.
int ktrand_bytes(unsigned char *out, int len) noexcept;

// ktrand_seed sets the calling thread's generator up when needed, then adds
// |len| bytes at |data| as a caller sample (100 per byte). A NULL |data| or a
// |len| of 0 or less adds nothing.
void ktrand_seed(const void *data, int len) noexcept;

// ktrand_set_openssl_method installs this generator as OpenSSL's random
// method, once per process; later calls do nothing. Every RAND_bytes,
// RAND_priv_bytes and key generation of the process then draws from the
// calling thread's generator. Safe from any thread.
void ktrand_set_openssl_method() noexcept;

// ktrand_cleanup is the method's cleanup: it does nothing.
void ktrand_cleanup() noexcept;

// ktrand_init_thread sets the calling thread's generator up unless it is
// ready: stored seed, a fresh entropy collection when the stored one is over
// an hour old, and an explicit reseed. In registry mode a failed collection
// ends the process with status 1. Returns 0 (-1 without memory).
int ktrand_init_thread() noexcept;

// rand_store_seed_cb is every thread's reseed callback: it mixes the 48
// bytes into the stored seed (ktrand_write_seed with the verbose flag).
int rand_store_seed_cb(unsigned char *bytes, int len) noexcept;

// ---------------------------------------------------------------------------
// Entropy collection

// rand_collect_entropy adds fresh samples to the calling thread's generator:
// 512 bytes of the operating system's generator (getrandom). When that fails
// in file mode, the full poll runs instead (its material reaches the stored
// seed). When nothing could be collected and |exit_on_failure| is 1 in
// registry mode, the process exits with status 1: the generator fails closed.
void rand_collect_entropy(int exit_on_failure) noexcept;

// rand_add_Win adds 512 bytes of the operating system's generator to the
// calling thread's generator as source 7. 1 when they were added, else 0.
int rand_add_Win() noexcept;

// ktrand_capi_random fills |len| bytes at |out| from the operating system's
// generator (getrandom, retried over short reads and interruptions).
// Returns |len|, or 0 when it failed.
int ktrand_capi_random(unsigned char *out, int len) noexcept;

// qvprng_RAND_poll gathers up to 1024 bytes from the system's sources (the
// kernel's network counters, getrandom, timers, memory figures, the process
// and thread tables, the address-space map) and mixes them into the stored
// seed. 1 when getrandom produced data and the store could be marked
// initialised, else 0. The material is stored in both cases.
int qvprng_RAND_poll() noexcept;

// ktrand_accumulate stirs the |size|-byte |buffer|, then XORs |len| bytes of
// |data| into it from position *|position| (mod |size|) on, advancing
// *|position| by one per byte. Nothing for a |len| of 0 or less.
void ktrand_accumulate(const void *data, int len, unsigned char *buffer, int size,
                       int *position) noexcept;

// ktrand_add_timers accumulates the CPU's time-stamp counter and the
// monotonic clock into a buffer of its own and mixes it into the stored seed.
// Returns the result of that seed write.
int ktrand_add_timers() noexcept;

// ---------------------------------------------------------------------------
// Seed storage

// qvprng_zaric_initialize switches the process to file mode with the seed
// file "zar_prng" in |dir| (created when missing; a path set by an earlier
// call stays), stores |seed| when given, and runs the full poll. 0 when the
// store is marked initialised, -1 when not (the file exists), -2 when the
// file cannot be created (the process stays in registry mode).
int qvprng_zaric_initialize(const char *dir, const unsigned char *seed, int seed_len) noexcept;

// qvprng_zaric_seed_from_buf mixes the first 1024 bytes at most of a caller
// seed of at least 20 bytes into the store and marks it initialised. 0 or -1.
int qvprng_zaric_seed_from_buf(const unsigned char *seed, int seed_len) noexcept;

// ktrand_write_seed mixes |count| bytes of |material| into the stored seed:
// the material is XORed in place with the stirred stored seed (over the
// shorter of the two) and stored as the new seed. When the calling thread
// collected entropy since its last seed write, the collection time is stored
// too. 0, or -1 (also, after storing, for material under 20 bytes).
int ktrand_write_seed(unsigned char *material, int count, int verbose) noexcept;

// rand_add_seedfile adds the stored seed to the calling thread's generator
// as source 0 and stores it back stirred. 0, or -1 (also, after doing so, for
// a stored seed under 20 bytes).
int rand_add_seedfile() noexcept;

// ktrand_stir replaces each 20-byte chunk of |buffer| (the last one 1 to 20
// bytes long) by the first bytes of its own SHA-1 digest. One-way.
void ktrand_stir(unsigned char *buffer, int len) noexcept;

// create_rand_mutex creates the seed mutex when it does not exist. 0 or -1.
int create_rand_mutex() noexcept;

// ktrand_file_mode returns 1 when the seed store is the seed file, else 0.
int ktrand_file_mode() noexcept;

// File-mode accessors of the seed file. They take no lock: callers hold the
// seed mutex. Every update reads the file, changes what it must and replaces
// the file with a new one (mode 0600) by a rename, so readers and a crash see
// the old file or the new one, never a part. Without a seed file path
// (registry mode) each reports its failure.
//
// file_open_and_init creates the file at |path| holding "initialized" 0: 1,
// or 0 when it cannot be written.
int file_open_and_init(const char *path) noexcept;
// ktprng_zaric_read_seed reads at most min(|size|, 1024) seed bytes into
// |out| and returns their count; -1 when the file is missing, unreadable or
// unparsable, -2 when it holds no seed.
int ktprng_zaric_read_seed(unsigned char *out, int size) noexcept;
// ktprng_zaric_write_seed stores |count| bytes as the seed and sets
// "initialized" to 1, creating the file when it is missing: |count|, or -1.
int ktprng_zaric_write_seed(const unsigned char *material, int count) noexcept;
// ktprng_set_entropy_collection_time_zaric stores the clock's time as the
// entropy time of the existing file: 1, or 0.
int ktprng_set_entropy_collection_time_zaric() noexcept;
// ktprng_get_entropy_collection_time_zaric returns the stored entropy time;
// 0 when there is none or it lies in the future.
time_t ktprng_get_entropy_collection_time_zaric() noexcept;
// zaric_file_is_intialized returns 1 when the file's "initialized" is not
// 0, else 0.
int zaric_file_is_intialized() noexcept;
// zaric_file_set_initialized sets "initialized" to 1: 1, or 0 on failure. A
// missing file is not created and gives 1.
int zaric_file_set_initialized() noexcept;

// Registry-mode accessors, under "SOFTWARE\Quorvex\PRNG" of the registry
// store, with the contracts of the file-mode ones. They take no lock. Values
// are written with mode 0600 and flushed.
//
// ktrand_reg_read_seed: the "entropy" bytes read into |out| (|size| bytes);
// -1 when the key cannot be opened or read, -2 when the value is missing,
// longer than |size| or not binary.
int ktrand_reg_read_seed(unsigned char *out, int size) noexcept;
// ktrand_reg_write_seed stores |count| bytes as "entropy": |count|, or -1.
int ktrand_reg_write_seed(const unsigned char *material, int count) noexcept;
// ktrand_reg_get_entropy_time reads "entropy_time" (4 bytes, unsigned); 0
// when it is missing, not 4 binary bytes, or in the future.
time_t ktrand_reg_get_entropy_time() noexcept;
// ktrand_reg_set_entropy_time stores the clock's time (its low 32 bits): 1,
// or 0.
int ktrand_reg_set_entropy_time() noexcept;
// ktrand_reg_is_initialized: 1 for a non-zero DWORD "initialized", else 0.
int ktrand_reg_is_initialized() noexcept;
// ktrand_reg_set_initialized stores "initialized" 1: 1, or 0.
int ktrand_reg_set_initialized() noexcept;

// The file-mode accessors under the seed mutex. 0 when the mutex cannot be
// created or locked.
time_t qvprng_get_zaric_entropy_collection_time() noexcept;
int qvprng_zaric_is_initialized() noexcept;
int qvprng_zaric_set_initialized() noexcept;

namespace zaric {

// The seed store's fixed sizes.
inline constexpr int kSeedMax = 1024;           // stored seed, bytes
inline constexpr int kSeedMinimum = 20;         // shorter seeds are used but reported
inline constexpr int kReseedOutput = 48;        // bytes each reseed hands to the store
inline constexpr time_t kEntropyMaxAge = 3600;  // seconds between collections

// Seams for tests. Production reads time() and getrandom.
//
// ktrand_set_clock replaces the clock of the one-hour rules and of the
// stored entropy time; NULL restores time().
void ktrand_set_clock(time_t (*now)());
// ktrand_set_os_random replaces the operating system's generator: |fill|
// fills |len| bytes and returns true, or returns false for a failure. NULL
// restores getrandom.
void ktrand_set_os_random(bool (*fill)(uint8_t *out, size_t len));
// ktrand_now is the clock in use.
time_t ktrand_now();
// ktrand_method_draws counts the draws OpenSSL made through the installed
// method since the process started.
uint64_t ktrand_method_draws();

}  // namespace zaric

#endif  // ZARIC_CRYPTO_KTRAND_H
