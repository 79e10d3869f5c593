// The Yarrow-160 generator, the calling thread's generator and its
// installation as OpenSSL's random method.
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/ktrand.h"
#include "crypto/ktrand_internal.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"

namespace {

// The reseed check runs every 1024 samples and every 256 blocks.
constexpr uint32_t kCheckSamples = 1024;
constexpr uint32_t kCheckBlocks = 256;
// After an automatic reseed the next one also waits for 65536 blocks (512 KB).
constexpr uint64_t kAutoReseedBlocks = 65536;
// 160 bits on average for every source but the strongest, in thousandths.
constexpr uint64_t kReseedThreshold = 160000;
// A sample is credited at most 4 bits per byte.
constexpr uint64_t kMaxCreditPerByte = 4000;
constexpr uint32_t kReseedIterations = 8192;
// The sample of a forked child's process id: a source nothing else feeds,
// credited nothing.
constexpr int kForkSource = 1;

// Numbers enter the pool as a count byte n and then the n low-order bytes,
// least significant first, n being the fewest that hold the number (0 for
// zero): 0 is 00, 6 is 01 06, 512 is 02 00 02.
size_t EncodeNumber(uint64_t value, uint8_t out[9]) {
  size_t n = 0;
  while (value != 0) {
    out[1 + n] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
    ++n;
  }
  out[0] = static_cast<uint8_t>(n);
  return n + 1;
}

void PoolAddNumber(qv_sha1_ctx *pool, uint64_t value) {
  uint8_t encoded[9];
  size_t len = EncodeNumber(value, encoded);
  qv_sha1_update(pool, encoded, len);
}

// E: triple-DES encryption (encrypt, decrypt, encrypt) of one block in place.
void EncryptBlock(const ktyarrow_ctx *ctx, uint8_t block[8]) {
  qv_des3_ecb_encrypt(block, 8, ctx->schedule);
}

void Xor8(uint8_t out[8], const uint8_t a[8], const uint8_t b[8]) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  }
}

void IncrementCounter(uint8_t counter[8]) {
  for (int i = 0; i < 8; ++i) {
    if (++counter[i] != 0) {
      break;
    }
  }
}

// The entropy test: at least two sources have been credited, and the others
// than the strongest average at least 160 bits.
bool EntropySufficient(const ktyarrow_ctx *ctx) {
  uint64_t sum = 0;
  uint64_t largest = 0;
  uint64_t count = 0;
  for (uint32_t estimate : ctx->estimates) {
    if (estimate == 0) {
      continue;
    }
    sum += estimate;
    largest = std::max<uint64_t>(largest, estimate);
    ++count;
  }
  if (count < 2) {
    return false;
  }
  return (sum - largest) / (count - 1) >= kReseedThreshold;
}

void ReseedCheck(ktyarrow_ctx *ctx) {
  if (!EntropySufficient(ctx)) {
    return;
  }
  if (ctx->last_reseed_explicit == 1 || ctx->blocks_since_reseed >= kAutoReseedBlocks) {
    ktyarrow_reseed(ctx, 0);
  }
}

// The X9.17 step: I = E(counter), block = E(I xor V), V = E(block xor I),
// written to |out| (the context's block or prev_block).
void X917Step(ktyarrow_ctx *ctx, uint8_t out[8]) {
  uint8_t i_block[8];
  IncrementCounter(ctx->counter);
  memcpy(i_block, ctx->counter, 8);
  EncryptBlock(ctx, i_block);
  Xor8(out, i_block, ctx->V);
  EncryptBlock(ctx, out);
  Xor8(ctx->V, out, i_block);
  EncryptBlock(ctx, ctx->V);
  kt_bzero(i_block, sizeof(i_block));
}

void generate_block(ktyarrow_ctx *ctx) {
  if (ctx->blocks_since_check >= kCheckBlocks) {
    ReseedCheck(ctx);
    ctx->blocks_since_check = 0;
  }
  ctx->blocks_since_check++;
  ctx->blocks_since_reseed++;
  X917Step(ctx, ctx->block);
  if (memcmp(ctx->block, ctx->prev_block, 8) == 0) {
    HERROR_DEBUG(0, "RNG failure. Previous buffer is identical to new one!");
    qv_fips_failure();
  }
  memcpy(ctx->prev_block, ctx->block, 8);
}

// --- the calling thread -------------------------------------------------

std::atomic<time_t (*)()> g_clock{nullptr};
std::atomic<uint64_t> g_method_draws{0};

thread_local zaric::KtrandThread *t_state = nullptr;

// Every forked child adds one, so the count grows down each line of
// descent. A generator set up before a fork belongs to the parent, and the
// process id alone does not tell: a descendant may be given the id of an
// ancestor that has ended, and would then take that ancestor's generator
// for its own.
std::atomic<uint64_t> g_forks{0};
std::once_flag g_fork_hook_once;

void CountForkInChild() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
}

// A thread's generator holds its output key: wipe it when the thread ends.
void DestroyThreadState(void *arg) {
  auto *state = static_cast<zaric::KtrandThread *>(arg);
  if (t_state == state) {
    t_state = nullptr;
  }
  kt_bzero(state, sizeof(*state));
  free(state);
}

bool ThreadReady(const zaric::KtrandThread *state) {
  return state->initialised != 0 && state->forks == g_forks.load(std::memory_order_relaxed) &&
         state->pid == getpid();
}

// --- OpenSSL's random method -------------------------------------------

// OpenSSL's seed and add operations become caller samples. The entropy
// figure OpenSSL passes is not trusted: caller samples are credited at the
// fixed 100 per byte.
int MethodSeed(const void *data, int len) {
  ktrand_seed(data, len);
  return 1;
}

// A draw that could not be served reports failure: OpenSSL must not take an
// untouched buffer for random bytes.
int MethodBytes(unsigned char *out, int len) {
  g_method_draws.fetch_add(1, std::memory_order_relaxed);
  return ktrand_bytes(out, len) == 0 ? 1 : 0;
}

void MethodCleanup() {
  ktrand_cleanup();
}

int MethodAdd(const void *data, int len, double /*entropy*/) {
  ktrand_seed(data, len);
  return 1;
}

int MethodPseudorand(unsigned char *out, int len) {
  return MethodBytes(out, len);
}

// Always ready: a thread's generator sets itself up on its first draw, so
// OpenSSL never has to seed it before drawing.
int MethodStatus() {
  return 1;
}

const RAND_METHOD kRandMethod = {MethodSeed, MethodBytes,      MethodCleanup,
                                 MethodAdd,  MethodPseudorand, MethodStatus};

std::once_flag g_method_once;

}  // namespace

// ---------------------------------------------------------------------------
// The generator

int ktyarrow_init(ktyarrow_ctx *ctx, ktyarrow_reseed_fn callback) noexcept {
  kt_bzero(ctx, sizeof(*ctx));
  qv_sha1_init(&ctx->pool);
  ctx->reseed_callback = callback;
  return 0;
}

int ktyarrow_add_sample(ktyarrow_ctx *ctx, int source, const void *data, size_t data_len,
                        uint32_t estimate) noexcept {
  if (source < 0 || source >= KTYARROW_SOURCES) {
    HERROR_DEBUG(0, "%s: unknown source %d", "ktyarrow_add_sample", source);
    return -1;
  }
  if (data == nullptr && data_len > 0) {
    return -1;
  }
  // 64-bit sums: a sample over 1 MiB would wrap 4000 per byte in 32 bits,
  // and a stored estimate saturates rather than wrapping to little.
  uint64_t cap =
      data_len > UINT64_MAX / kMaxCreditPerByte ? UINT64_MAX : data_len * kMaxCreditPerByte;
  uint64_t credit = std::min<uint64_t>(estimate, cap);
  uint64_t total = ctx->estimates[source] + credit;
  ctx->estimates[source] = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));

  PoolAddNumber(&ctx->pool, static_cast<uint64_t>(source));
  PoolAddNumber(&ctx->pool, data_len);
  qv_sha1_update(&ctx->pool, data, data_len);

  if (++ctx->samples_since_check >= kCheckSamples) {
    ReseedCheck(ctx);
    ctx->samples_since_check = 0;
  }
  return 0;
}

void ktyarrow_reseed(ktyarrow_ctx *ctx, int explicit_reseed) noexcept {
  // The temporaries live in this call: the generators of several threads
  // reseed at the same time.
  uint8_t h0[zaric::kSha1DigestLen];
  uint8_t v[zaric::kSha1DigestLen];
  uint8_t tail[zaric::kSha1DigestLen];
  qv_sha1_ctx tmp;

  qv_sha1_final(&ctx->pool, h0);
  memcpy(v, h0, sizeof(v));
  for (uint32_t i = 0; i < kReseedIterations; ++i) {
    qv_sha1_init(&tmp);
    qv_sha1_update(&tmp, v, sizeof(v));
    qv_sha1_update(&tmp, h0, sizeof(h0));
    PoolAddNumber(&tmp, i);
    qv_sha1_final(&tmp, v);
  }
  qv_sha1_init(&tmp);
  qv_sha1_update(&tmp, v, sizeof(v));
  qv_sha1_update(&tmp, ctx->key, sizeof(ctx->key));
  qv_sha1_final(&tmp, v);

  qv_sha1_hashbuf(v, sizeof(v), tail);
  memcpy(ctx->key, v, sizeof(v));
  memcpy(ctx->key + sizeof(v), tail, sizeof(ctx->key) - sizeof(v));
  // Two-key triple DES: the third DES key is the first.
  memcpy(ctx->key + 16, ctx->key, 8);
  qv_des3_set_key(ctx->key, ctx->schedule);
  memcpy(ctx->V, ctx->key + 24, 8);
  memset(ctx->counter, 0, sizeof(ctx->counter));
  EncryptBlock(ctx, ctx->counter);

  qv_sha1_init(&ctx->pool);
  memset(ctx->estimates, 0, sizeof(ctx->estimates));
  memset(ctx->block, 0, sizeof(ctx->block));
  ctx->block_pos = 0;
  ctx->samples_since_check = 0;
  ctx->blocks_since_check = 0;
  ctx->blocks_since_reseed = 0;
  ctx->last_reseed_explicit = explicit_reseed;

  kt_bzero(h0, sizeof(h0));
  kt_bzero(v, sizeof(v));
  kt_bzero(tail, sizeof(tail));
  kt_bzero(&tmp, sizeof(tmp));

  // 48 bytes for the store, then one block that nobody sees as the first
  // reference of the continuous test.
  uint8_t fresh[zaric::kReseedOutput];
  ktyarrow_output(ctx, fresh, sizeof(fresh));
  X917Step(ctx, ctx->prev_block);
  if (ctx->reseed_callback != nullptr) {
    ctx->reseed_callback(fresh, static_cast<int>(sizeof(fresh)));
  }
  kt_bzero(fresh, sizeof(fresh));
}

int ktyarrow_output(ktyarrow_ctx *ctx, void *out, size_t out_len) noexcept {
  auto *dst = static_cast<uint8_t *>(out);
  while (out_len > 0) {
    if (ctx->block_pos == 0) {
      generate_block(ctx);
    }
    size_t pos = static_cast<size_t>(ctx->block_pos);
    size_t take = std::min(out_len, 8 - pos);
    memcpy(dst, ctx->block + pos, take);
    dst += take;
    out_len -= take;
    ctx->block_pos = static_cast<int32_t>((pos + take) % 8);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The calling thread's generator

namespace zaric {

KtrandThread *ktrand_thread() {
  KtrandThread *state = t_state;
  if (state != nullptr) {
    return state;
  }
  state = static_cast<KtrandThread *>(calloc(1, sizeof(KtrandThread)));
  if (state == nullptr) {
    return nullptr;
  }
  if (MtThreadAtExit(DestroyThreadState, state) != 0) {
    free(state);
    return nullptr;
  }
  t_state = state;
  return state;
}

ktyarrow_ctx *ktrand_thread_ctx() {
  KtrandThread *state = t_state;
  return state != nullptr ? state->ref : nullptr;
}

void ktrand_set_clock(time_t (*now)()) {
  g_clock.store(now, std::memory_order_release);
}

time_t ktrand_now() {
  time_t (*now)() = g_clock.load(std::memory_order_acquire);
  return now != nullptr ? now() : time(nullptr);
}

uint64_t ktrand_method_draws() {
  return g_method_draws.load(std::memory_order_relaxed);
}

}  // namespace zaric

int rand_store_seed_cb(unsigned char *bytes, int len) noexcept {
  return ktrand_write_seed(bytes, len, 1);
}

int ktrand_init_thread() noexcept {
  zaric::KtrandThread *state = zaric::ktrand_thread();
  if (state == nullptr) {
    return -1;
  }
  if (ThreadReady(state)) {
    return 0;
  }
  // A generator set up before a fork belongs to the parent: the child would
  // repeat the parent's output. It starts afresh, with fresh entropy.
  bool forked = state->initialised != 0;
  state->initialised = 0;
  ktyarrow_init(&state->ctx, rand_store_seed_cb);
  // Set before any collection: the collectors and the stored seed's sample
  // find the thread's context through this reference.
  state->ref = &state->ctx;
  // The hook is in place before the first generator is, so that no fork
  // after it goes uncounted.
  std::call_once(g_fork_hook_once, [] { pthread_atfork(nullptr, nullptr, CountForkInChild); });
  state->pid = getpid();
  state->forks = g_forks.load(std::memory_order_relaxed);

  // Collection comes before the stored seed is read: in file mode a poll
  // that stands in for the kernel's generator leaves its material in the
  // store, and only the seed sample below brings it into this generator.
  time_t now = zaric::ktrand_now();
  time_t stored = ktrand_file_mode() != 0 ? qvprng_get_zaric_entropy_collection_time()
                                          : ktrand_reg_get_entropy_time();
  bool collected = false;
  if (stored + zaric::kEntropyMaxAge < now) {
    rand_collect_entropy(1);
    collected = true;
  } else if (forked) {
    // Fresh entropy sets the child apart from its parent. It does not count
    // as the collection below: when it found nothing, a child without a
    // usable stored seed must fail closed like any other thread, not key its
    // generator from its process id alone.
    rand_collect_entropy(0);
  }
  // Without a usable stored seed only fresh entropy can key the generator,
  // so the collection runs now, with the fail-closed exit, if it has not.
  if (rand_add_seedfile() < 0 && !collected) {
    rand_collect_entropy(1);
  }
  if (forked) {
    pid_t pid = state->pid;
    ktyarrow_add_sample(state->ref, kForkSource, &pid, sizeof(pid), 0);
  }
  ktyarrow_reseed(state->ref, 1);
  state->initialised = 1;
  state->last_collection = now;
  return 0;
}

int ktrand_bytes(unsigned char *out, int len) noexcept {
  zaric::KtrandThread *state = zaric::ktrand_thread();
  if (state == nullptr) {
    return -1;
  }
  if (!ThreadReady(state)) {
    if (ktrand_file_mode() != 0) {
      if (qvprng_zaric_is_initialized() == 0) {
        HERROR_DEBUG(0, "The PRNG zaric file was not initialized properly");
      }
    } else if (ktrand_reg_is_initialized() == 0) {
      HERROR_DEBUG(0, "The PRNG was not initialized properly");
    }
    if (ktrand_init_thread() != 0) {
      return -1;
    }
  }
  // The hourly re-collection never ends the process: this generator is
  // keyed already, and fresh entropy only refreshes it.
  if (state->last_collection + zaric::kEntropyMaxAge < zaric::ktrand_now()) {
    rand_collect_entropy(0);
  }
  if (len > 0 && out != nullptr) {
    ktyarrow_output(state->ref, out, static_cast<size_t>(len));
  }
  return 0;
}

void ktrand_seed(const void *data, int len) noexcept {
  if (ktrand_init_thread() != 0) {
    return;
  }
  if (len <= 0 || data == nullptr) {
    return;
  }
  uint64_t estimate = static_cast<uint64_t>(len) * 100;
  if (ktyarrow_add_sample(zaric::ktrand_thread_ctx(), KTYARROW_SRC_CALLER, data,
                          static_cast<size_t>(len),
                          static_cast<uint32_t>(std::min<uint64_t>(estimate, UINT32_MAX))) != 0) {
    HERROR_DEBUG(0, "%s: Failed to add seed to yarrow.", "ktrand_seed");
  }
}

void ktrand_cleanup() noexcept {}

void ktrand_set_openssl_method() noexcept {
  std::call_once(g_method_once, [] {
    // OpenSSL 3.0 still honours a process-wide random method; the call is
    // deprecated in favour of providers, which would not reach every
    // library context the way the method does (muted in CMakeLists.txt).
    int rc = RAND_set_rand_method(&kRandMethod);
    if (rc != 1) {
      HERROR_DEBUG(0, "%s: RAND_set_rand_method failed", "ktrand_set_openssl_method");
    }
  });
}
