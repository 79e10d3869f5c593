// The random generator: its pool, reseeds and output against an independent
// model (yarrow_model.py), the per-thread generator with its one-hour rules,
// fork safety, the fail-closed exit, and OpenSSL drawing from it.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ktrand.h"
#include "crypto/ktrand_internal.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/files/registry.h"
#include "tests/crypto/test_util.h"
#include "tests/crypto/yarrow_vectors.h"
#include "tests/support/fake_now.h"

namespace {

using zaric_test::FakeNow;
using zaric_test::from_hex;
using zaric_test::g_fake_now;
using zaric_test::pattern;
using zaric_test::to_hex;

// --- seams --------------------------------------------------------------

std::atomic<int> g_os_calls{0};
bool CountingOsRandom(uint8_t *out, size_t len) {
  g_os_calls++;
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n <= 0) {
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
bool FailingOsRandom(uint8_t *, size_t) {
  g_os_calls++;
  return false;
}

// Records what a context hands to its reseed callback.
std::vector<std::vector<uint8_t>> g_handed;
int RecordHanded(unsigned char *bytes, int len) {
  g_handed.emplace_back(bytes, bytes + len);
  return 0;
}

std::vector<uint8_t> Draw(ktyarrow_ctx *ctx, size_t n) {
  std::vector<uint8_t> out(n);
  ktyarrow_output(ctx, out.data(), n);
  return out;
}

std::vector<uint8_t> PoolDigest(const ktyarrow_ctx &ctx) {
  qv_sha1_ctx copy = ctx.pool;
  std::vector<uint8_t> out(20);
  qv_sha1_final(&copy, out.data());
  return out;
}

// The registry-mode store of the test's own registry directory.
void StoreRegistrySeed(const std::vector<uint8_t> &seed, time_t entropy_time) {
  ASSERT_EQ(ktrand_reg_write_seed(seed.data(), static_cast<int>(seed.size())),
            static_cast<int>(seed.size()));
  time_t saved = g_fake_now.load();
  g_fake_now = entropy_time;
  ASSERT_EQ(ktrand_reg_set_entropy_time(), 1);
  g_fake_now = saved;
}

std::vector<uint8_t> RegistrySeed() {
  std::vector<uint8_t> out(zaric::kSeedMax);
  int n = ktrand_reg_read_seed(out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Runs |fn| on a thread of its own: a fresh generator.
template <typename Fn>
void OnNewThread(Fn fn) {
  std::thread thread(fn);
  thread.join();
}

class RandTest : public testing::Test {
 protected:
  void SetUp() override {
    zaric::ktrand_set_clock(FakeNow);
    zaric::ktrand_set_os_random(CountingOsRandom);
    g_fake_now = 1700000000;
    g_os_calls = 0;
    g_handed.clear();
  }
  void TearDown() override {
    zaric::ktrand_set_clock(nullptr);
    zaric::ktrand_set_os_random(nullptr);
  }
};

// --- the generator --------------------------------------------------------

// The pool takes the source number, the sample length (a count byte, then
// the low-order bytes, least significant first) and the data.
TEST_F(RandTest, SampleEntersPoolWithEncodedSourceAndLength) {
  struct Case {
    int source;
    size_t len;
    const char *prefix;
  } cases[] = {
      {0, 0, "00 00"},
      {7, 255, "01 07 01 ff"},
      {7, 256, "01 07 02 00 01"},
      {6, 512, "01 06 02 00 02"},
      {5, 65536, "01 05 03 00 00 01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> data = pattern(c.len, 3, 1);
    ktyarrow_ctx ctx;
    ktyarrow_init(&ctx, nullptr);
    ASSERT_EQ(ktyarrow_add_sample(&ctx, c.source, data.data(), data.size(), 0), 0);
    std::vector<uint8_t> fed = from_hex(c.prefix);
    fed.insert(fed.end(), data.begin(), data.end());
    std::vector<uint8_t> expect(20);
    qv_sha1_hashbuf(fed.data(), fed.size(), expect.data());
    EXPECT_EQ(to_hex(PoolDigest(ctx)), to_hex(expect));
  }
}

TEST_F(RandTest, SampleCreditsAtMostFourBitsPerByteAndRefusesUnknownSources) {
  ktyarrow_ctx ctx;
  ktyarrow_init(&ctx, nullptr);
  std::vector<uint8_t> data = pattern(512, 0, 1);

  ktyarrow_ctx before = ctx;
  EXPECT_EQ(ktyarrow_add_sample(&ctx, 8, data.data(), data.size(), 1000), -1);
  EXPECT_EQ(ktyarrow_add_sample(&ctx, -1, data.data(), data.size(), 1000), -1);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0) << "a refused sample changed the context";

  EXPECT_EQ(ktyarrow_add_sample(&ctx, 7, data.data(), data.size(), 256000), 0);
  EXPECT_EQ(ctx.estimates[7], 256000u);
  // 512 bytes are worth at most 2048000.
  EXPECT_EQ(ktyarrow_add_sample(&ctx, 0, data.data(), data.size(), 4000000), 0);
  EXPECT_EQ(ctx.estimates[0], 2048000u);
  // A stored estimate saturates instead of wrapping.
  ctx.estimates[6] = 0xFFFFF000u;
  EXPECT_EQ(ktyarrow_add_sample(&ctx, 6, data.data(), data.size(), 100000), 0);
  EXPECT_EQ(ctx.estimates[6], 0xFFFFFFFFu);
}

// The reseed check of the 1024th sample: at least two credited sources, and
// those but the strongest average 160 bits.
TEST_F(RandTest, EntropyTestNeedsTwoSourcesAveraging160Bits) {
  struct Case {
    uint32_t estimates[8];
    bool reseeds;
  } cases[] = {
      {{300000, 160000}, true},
      {{300000, 159999}, false},
      {{300000}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}, false},
      {{400000, 200000, 120000}, true},                          // (200000 + 120000) / 2
      {{400000, 200000, 119998}, false},                         // (200000 + 119998) / 2 = 159999
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, true},  // sums in 64 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.estimates));
    ktyarrow_ctx ctx;
    ktyarrow_init(&ctx, RecordHanded);
    g_handed.clear();
    memcpy(ctx.estimates, c.estimates, sizeof(ctx.estimates));
    ctx.last_reseed_explicit = 1;
    ctx.samples_since_check = 1023;
    ASSERT_EQ(ktyarrow_add_sample(&ctx, 1, "x", 1, 0), 0);
    EXPECT_EQ(g_handed.size(), c.reseeds ? 1u : 0u);
    EXPECT_EQ(ctx.samples_since_check, 0u);
  }
}

// After an explicit reseed a passing check reseeds at once; after an
// automatic one only once 65536 blocks have been produced.
TEST_F(RandTest, AutomaticReseedWaitsFor65536Blocks) {
  ktyarrow_ctx ctx;
  ktyarrow_init(&ctx, RecordHanded);
  ktyarrow_reseed(&ctx, 1);
  ASSERT_EQ(g_handed.size(), 1u);

  auto block_check = [&](uint64_t blocks_since_reseed) {
    ctx.estimates[0] = 500000;
    ctx.estimates[7] = 500000;
    ctx.blocks_since_check = 256;
    ctx.blocks_since_reseed = blocks_since_reseed;
    ctx.block_pos = 0;
    Draw(&ctx, 1);
  };
  block_check(0);  // explicit last: reseeds
  ASSERT_EQ(g_handed.size(), 2u);
  EXPECT_EQ(ctx.last_reseed_explicit, 0);
  block_check(65535);  // automatic last, too early
  EXPECT_EQ(g_handed.size(), 2u);
  block_check(65536);
  EXPECT_EQ(g_handed.size(), 3u);
}

TEST_F(RandTest, ExplicitReseedMatchesModel) {
  ktyarrow_ctx ctx;
  ktyarrow_init(&ctx, RecordHanded);
  std::vector<uint8_t> a = pattern(32, 0, 1);
  std::vector<uint8_t> b = pattern(64, 0xA5, 3);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 0, a.data(), a.size(), 16000), 0);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 7, b.data(), b.size(), 512000), 0);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 6, "hello", 5, 500), 0);
  ktyarrow_reseed(&ctx, 1);
  ASSERT_EQ(g_handed.size(), 1u);
  EXPECT_EQ(to_hex(g_handed[0]), yarrow_vectors::kExplicitHanded);
  std::vector<uint8_t> out = Draw(&ctx, 40);
  std::vector<uint8_t> more = Draw(&ctx, 13);
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(to_hex(out), yarrow_vectors::kExplicitOutput);
}

TEST_F(RandTest, AutomaticReseedBySamplesMatchesModel) {
  ktyarrow_ctx ctx;
  ktyarrow_init(&ctx, RecordHanded);
  std::vector<uint8_t> a = pattern(20, 1, 1);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 7, a.data(), a.size(), 80000), 0);
  ktyarrow_reseed(&ctx, 1);
  for (uint32_t i = 0; i < 1024; ++i) {
    uint8_t le[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0};
    ASSERT_EQ(ktyarrow_add_sample(&ctx, i % 2 == 0 ? 0 : 7, le, sizeof(le), 1000), 0);
  }
  ASSERT_EQ(g_handed.size(), 2u);
  EXPECT_EQ(to_hex(g_handed[1]), yarrow_vectors::kAutoSamplesHanded);
  EXPECT_EQ(to_hex(Draw(&ctx, 32)), yarrow_vectors::kAutoSamplesOutput);
}

TEST_F(RandTest, AutomaticReseedByBlocksMatchesModel) {
  ktyarrow_ctx ctx;
  ktyarrow_init(&ctx, RecordHanded);
  ktyarrow_reseed(&ctx, 1);
  std::vector<uint8_t> a = pattern(100, 7, 5);
  std::vector<uint8_t> b = pattern(100, 9, 11);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 0, a.data(), a.size(), 400000), 0);
  ASSERT_EQ(ktyarrow_add_sample(&ctx, 7, b.data(), b.size(), 400000), 0);
  std::vector<uint8_t> out = Draw(&ctx, 2100);
  ASSERT_EQ(g_handed.size(), 2u);
  EXPECT_EQ(to_hex(g_handed[1]), yarrow_vectors::kAutoBlocksHanded);
  EXPECT_EQ(to_hex(out), yarrow_vectors::kAutoBlocksOutput);
}

// Sets |ctx| up so that its next block repeats the one before it, and
// returns that block.
std::vector<uint8_t> ForceRepeatedBlock(ktyarrow_ctx *ctx) {
  ktyarrow_init(ctx, nullptr);
  ktyarrow_reseed(ctx, 1);
  ktyarrow_ctx ahead = *ctx;
  std::vector<uint8_t> next = Draw(&ahead, 8);
  memcpy(ctx->prev_block, next.data(), 8);
  return next;
}

// A repeated block is reported; outside FIPS mode the generator goes on.
TEST_F(RandTest, RepeatedBlockOutsideFipsModeCarriesOn) {
  ktyarrow_ctx ctx;
  std::vector<uint8_t> next = ForceRepeatedBlock(&ctx);
  EXPECT_EQ(to_hex(Draw(&ctx, 8)), to_hex(next));
}

TEST_F(RandTest, RepeatedBlockInFipsModeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A registry of its own: FIPS mode must not reach the other tests.
        std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fipsXXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        setenv("ZARIC_REGISTRY_DIR", dir.c_str(), 1);
        KtRegKey *key = nullptr;
        uint32_t on = 1;
        kt_reg_open_key("SOFTWARE\\Quorvex\\VIX", 1, &key);
        kt_reg_set_value(key, "FIPS_140", KT_REG_DWORD, &on, sizeof(on), 0644);
        kt_reg_close(key);
        ktyarrow_ctx ctx;
        ForceRepeatedBlock(&ctx);
        Draw(&ctx, 8);
      },
      "RNG failure. Previous buffer is identical to new one!");
}

// --- the calling thread's generator --------------------------------------

// The first draw of a thread with a stored seed and a fresh entropy time:
// no collection, the stored seed as source 0, an explicit reseed whose 48
// bytes are mixed into the store, then output.
TEST_F(RandTest, FirstDrawFromStoredSeedMatchesModel) {
  StoreRegistrySeed(pattern(64, 0x31, 7), g_fake_now - 100);
  std::vector<uint8_t> out(32);
  OnNewThread([&] { EXPECT_EQ(ktrand_bytes(out.data(), 32), 0); });
  EXPECT_EQ(g_os_calls.load(), 0) << "a collection ran";
  EXPECT_EQ(to_hex(out), yarrow_vectors::kFirstDrawOutput);
  EXPECT_EQ(to_hex(RegistrySeed()), yarrow_vectors::kFirstDrawStoredSeed);
}

// The stored entropy is fresh up to exactly an hour.
TEST_F(RandTest, StoredEntropyOlderThanAnHourIsCollectedAgain) {
  for (time_t age : {3600, 3601}) {
    SCOPED_TRACE(age);
    StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - age);
    g_os_calls = 0;
    OnNewThread([] {
      uint8_t byte;
      EXPECT_EQ(ktrand_bytes(&byte, 1), 0);
    });
    EXPECT_EQ(g_os_calls.load(), age > 3600 ? 1 : 0);
  }
}

// A collection stores its time with the next seed write: the reseed that
// ends the set-up.
TEST_F(RandTest, CollectionTimeIsStoredWithTheNextSeedWrite) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 7200);
  OnNewThread([] {
    uint8_t byte;
    EXPECT_EQ(ktrand_bytes(&byte, 1), 0);
  });
  EXPECT_EQ(ktrand_reg_get_entropy_time(), g_fake_now.load());
}

TEST_F(RandTest, ThreadCollectsAgainAfterAnHour) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  OnNewThread([] {
    uint8_t buf[16];
    ASSERT_EQ(ktrand_bytes(buf, 16), 0);
    EXPECT_EQ(g_os_calls.load(), 0);
    g_fake_now += 3600;
    ASSERT_EQ(ktrand_bytes(buf, 16), 0);
    EXPECT_EQ(g_os_calls.load(), 0);
    g_fake_now += 1;
    ASSERT_EQ(ktrand_bytes(buf, 16), 0);
    EXPECT_EQ(g_os_calls.load(), 1);
    ASSERT_EQ(ktrand_bytes(buf, 16), 0);
    EXPECT_EQ(g_os_calls.load(), 1);
  });
}

TEST_F(RandTest, EmptyDrawStillSetsTheGeneratorUp) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  OnNewThread([] {
    EXPECT_EQ(zaric::ktrand_thread_ctx(), nullptr);
    EXPECT_EQ(ktrand_bytes(nullptr, 0), 0);
    EXPECT_NE(zaric::ktrand_thread_ctx(), nullptr);
  });
  EXPECT_NE(to_hex(RegistrySeed()), to_hex(pattern(64, 1, 1)));
}

TEST_F(RandTest, TwoThreadsDrawDifferentBytes) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  std::vector<uint8_t> a(16);
  std::vector<uint8_t> b(16);
  std::thread ta([&] { ktrand_bytes(a.data(), 16); });
  std::thread tb([&] { ktrand_bytes(b.data(), 16); });
  ta.join();
  tb.join();
  EXPECT_NE(to_hex(a), to_hex(b));
}

// A forked child must not continue its parent's generator: it would hand
// out the bytes the parent hands out next (nonces, keys). Nor when its
// process id is one the generator was set up under: a descendant may be
// given the id of an ancestor that has ended.
TEST_F(RandTest, ForkedChildDoesNotRepeatItsParent) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  for (bool recycled_id : {false, true}) {
    SCOPED_TRACE(recycled_id);
    uint8_t first[16];
    ASSERT_EQ(ktrand_bytes(first, sizeof(first)), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (recycled_id) {
        zaric::ktrand_thread()->pid = getpid();
      }
      uint8_t child[16];
      ktrand_bytes(child, sizeof(child));
      _exit(write(fds[1], child, sizeof(child)) == sizeof(child) ? 0 : 1);
    }
    close(fds[1]);
    uint8_t child[16] = {};
    EXPECT_EQ(read(fds[0], child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    uint8_t parent[16];
    ASSERT_EQ(ktrand_bytes(parent, sizeof(parent)), 0);
    EXPECT_NE(to_hex(child, 16), to_hex(parent, 16));
  }
}

// A forked child without OS entropy sets its generator up from the stored
// seed; without one either it fails closed like any thread, rather than
// keying its generator from its process id alone.
TEST_F(RandTest, ForkedChildWithoutEntropyNeedsTheStoredSeed) {
  for (bool seed_kept : {true, false}) {
    SCOPED_TRACE(seed_kept);
    StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
    zaric::ktrand_set_os_random(CountingOsRandom);
    uint8_t first[16];
    ASSERT_EQ(ktrand_bytes(first, sizeof(first)), 0);
    if (!seed_kept) {
      KtRegKey *key = nullptr;
      ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\PRNG", 1, &key), KT_REG_OK);
      kt_reg_delete_value(key, "entropy");
      kt_reg_close(key);
    }
    zaric::ktrand_set_os_random(FailingOsRandom);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint8_t child[16];
      ktrand_bytes(child, sizeof(child));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), seed_kept ? 0 : 1);
  }
}

// Registry mode fails closed: no OS entropy and a stale stored time end the
// process at a thread's first draw.
TEST_F(RandTest, FirstDrawWithoutEntropyExitsInRegistryMode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 7200);
  EXPECT_EXIT(
      {
        zaric::ktrand_set_os_random(FailingOsRandom);
        OnNewThread([] {
          uint8_t byte;
          ktrand_bytes(&byte, 1);
        });
      },
      testing::ExitedWithCode(1), "");
}

// With a fresh stored time the stored seed suffices.
TEST_F(RandTest, FirstDrawWithoutEntropyUsesFreshStoredSeed) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  zaric::ktrand_set_os_random(FailingOsRandom);
  OnNewThread([] {
    uint8_t buf[8];
    EXPECT_EQ(ktrand_bytes(buf, sizeof(buf)), 0);
  });
  EXPECT_EQ(g_os_calls.load(), 0);
}

// --- OpenSSL ------------------------------------------------------------

TEST_F(RandTest, OpenSslDrawsFromTheGenerator) {
  StoreRegistrySeed(pattern(64, 1, 1), g_fake_now - 100);
  ktrand_set_openssl_method();
  ktrand_set_openssl_method();  // a second call changes nothing

  uint64_t before = zaric::ktrand_method_draws();
  uint8_t buf[32];
  ASSERT_EQ(RAND_bytes(buf, sizeof(buf)), 1);
  ASSERT_EQ(RAND_priv_bytes(buf, sizeof(buf)), 1);
  EXPECT_EQ(zaric::ktrand_method_draws(), before + 2);

  before = zaric::ktrand_method_draws();
  EVP_PKEY *key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  EVP_PKEY_free(key);
  EXPECT_GT(zaric::ktrand_method_draws(), before + 1) << "key generation did not draw";
}

}  // namespace
