// The key-set field scrambler, the crypto mutex set, the FIPS switch and
// qv_reverse_bytes.
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ktrand.h"
#include "crypto/pcode.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/files/registry.h"
#include "platform/set/ktset.h"
#include "tests/crypto/test_util.h"

namespace {

using zaric_test::from_hex;
using zaric_test::pattern;
using zaric_test::to_hex;

const char *const kFields[] = {"key", "value", "empty", "small", nullptr};

std::vector<uint8_t> Field(const KtSet *node, const char *name) {
  int room = ktobj_get_buf_len(node, name);
  if (room <= 0) {
    return {};
  }
  std::vector<uint8_t> out(static_cast<size_t>(room));
  int n = ktobj_get_buf(node, name, out.data(), room);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void PutField(KtSet *node, const char *name, const std::vector<uint8_t> &bytes) {
  ktobj_put_buf(node, name, bytes.data(), static_cast<int>(bytes.size()));
}

// The text of a tree, for comparisons.
std::string TextOf(KtSet *node) {
  const char *text = ktset_to_string(nullptr, 0, node);
  return text != nullptr ? text : "";
}

class PcodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The scrambler draws its keys from the generator: a stored seed with a
    // fresh time keeps the set-up quick.
    std::vector<uint8_t> seed = pattern(64, 1, 1);
    ktrand_reg_write_seed(seed.data(), 64);
    ktrand_reg_set_entropy_time();
  }
};

TEST_F(PcodeTest, TransformRoundTripsAndBuildsThePermutationOncePerKey) {
  const uint8_t key[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t other[6] = {1, 2, 3, 4, 5, 7};
  for (size_t len : {1u, 2u, 255u, 256u, 1500u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> plain(len);
    getrandom(plain.data(), len, 0);
    std::vector<uint8_t> buf = plain;
    pcode_transform(key, buf.data(), len, 1);
    if (len >= 16) {
      EXPECT_NE(to_hex(buf), to_hex(plain));
    }
    pcode_transform(key, buf.data(), len, 0);
    EXPECT_EQ(to_hex(buf), to_hex(plain));
  }
  uint64_t builds = zaric::pcode_permutation_builds();
  uint8_t buf[4] = {9, 9, 9, 9};
  pcode_transform(key, buf, 4, 1);
  pcode_transform(key, buf, 4, 0);
  EXPECT_EQ(zaric::pcode_permutation_builds(), builds);
  pcode_transform(other, buf, 4, 1);
  EXPECT_EQ(zaric::pcode_permutation_builds(), builds + 1);
  std::string before = to_hex(buf, 4);
  pcode_transform(key, buf, 0, 1);
  EXPECT_EQ(to_hex(buf, 4), before);
}

// W, L and the transform are part of the key-file format: files scrambled
// today must read the same tomorrow.
TEST_F(PcodeTest, ScrambledBytesAreStable) {
  const uint8_t key[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  std::vector<uint8_t> buf = zaric_test::bytes("The quick brown fox");
  pcode_transform(key, buf.data(), buf.size(), 1);
  EXPECT_EQ(to_hex(buf), "1862506d4f43d8749e8442a4a3f9cab4c1c86c");
}

// A key set as the secure channel writes it: fields in nested nodes, some
// long, and fields of the top node that stay clear.
TEST_F(PcodeTest, EncodedSetRoundTripsThroughItsTextForm) {
  KtSet *set = ktobj_new("keys");
  PutField(set, "key", pattern(16, 0x40, 1));  // top node: never scrambled
  KtSet *outer = ktobj_getobj(set, "outer", 1);
  PutField(outer, "empty", {});
  PutField(outer, "small", pattern(5, 1, 1));
  KtSet *inner = ktobj_getobj(outer, "inner", 1);
  PutField(inner, "key", pattern(1024, 3, 7));
  PutField(inner, "value", pattern(1500, 11, 13));
  ktobj_put(inner, "other", "kept");

  KtSet *copy = pcode_encode_set(set, kFields);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(Field(set, "pcode").size(), 6u) << "the caller's set did not gain the key";
  EXPECT_EQ(to_hex(Field(copy, "pcode")), to_hex(Field(set, "pcode")));
  EXPECT_EQ(to_hex(Field(copy, "key")), to_hex(pattern(16, 0x40, 1)));
  KtSet *copy_inner = ktobj_getobj(ktobj_getobj(copy, "outer", 0), "inner", 0);
  ASSERT_NE(copy_inner, nullptr);
  EXPECT_NE(to_hex(Field(copy_inner, "value")), to_hex(pattern(1500, 11, 13)));
  EXPECT_EQ(Field(copy_inner, "value").size(), 1500u);
  EXPECT_STREQ(ktobj_get(copy_inner, "other"), "kept");
  EXPECT_EQ(to_hex(Field(inner, "value")), to_hex(pattern(1500, 11, 13)))
      << "the caller's set was scrambled";

  std::string text = TextOf(copy);
  ktobj_free(copy);
  KtSet *read = ktset_read_string(text.c_str());
  ASSERT_NE(read, nullptr) << text;
  pcode_decode_set(read, kFields);
  EXPECT_EQ(TextOf(read), TextOf(set));
  KtSet *read_inner = ktobj_getobj(ktobj_getobj(read, "outer", 0), "inner", 0);
  EXPECT_EQ(to_hex(Field(read_inner, "value")), to_hex(pattern(1500, 11, 13)));
  ktobj_free(read);
  ktobj_free(set);
}

TEST_F(PcodeTest, TopNodeFieldsAreNeverScrambled) {
  KtSet *set = ktobj_new("keys");
  PutField(set, "key", pattern(32, 1, 1));
  PutField(set, "value", pattern(8, 2, 2));
  KtSet *copy = pcode_encode_set(set, kFields);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(TextOf(copy), TextOf(set));
  EXPECT_EQ(Field(set, "pcode").size(), 6u);
  ktobj_free(copy);
  ktobj_free(set);
}

TEST_F(PcodeTest, DecodeNeedsASixByteKey) {
  for (const char *pcode : {"", "0102030405"}) {
    SCOPED_TRACE(pcode);
    KtSet *set = ktobj_new("keys");
    if (pcode[0] != '\0') {
      ktobj_put(set, "pcode", pcode);
    }
    PutField(ktobj_getobj(set, "outer", 1), "key", pattern(16, 1, 1));
    std::string before = TextOf(set);
    pcode_decode_set(set, kFields);
    EXPECT_EQ(TextOf(set), before);
    ktobj_free(set);
  }
  pcode_decode_set(nullptr, kFields);
  EXPECT_EQ(pcode_encode_set(nullptr, kFields), nullptr);
}

// A node reached by two paths is unscrambled once: twice would garble it.
TEST_F(PcodeTest, SharedNodeIsDecodedOnce) {
  const uint8_t key[6] = {6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> secret = pattern(40, 7, 3);
  std::vector<uint8_t> scrambled = secret;
  pcode_transform(key, scrambled.data(), scrambled.size(), 1);

  KtSet *set = ktobj_new("keys");
  ktobj_put_buf(set, "pcode", key, 6);
  KtSet *shared = ktobj_new("shared");
  PutField(shared, "key", scrambled);
  ktobj_putobj(set, "first", shared);
  ktobj_putobj(set, "second", shared);
  pcode_decode_set(set, kFields);
  EXPECT_EQ(to_hex(Field(shared, "key")), to_hex(secret));
  ktobj_free(set);
}

// A tree that contains itself cannot be copied, and the walk ends.
TEST_F(PcodeTest, SelfContainingSetEnds) {
  KtSet *set = ktobj_new("keys");
  ktset_ref(set);  // ours, so that breaking the loop leaves it alive
  KtSet *child = ktobj_getobj(set, "child", 1);
  PutField(child, "key", pattern(8, 1, 1));
  ktobj_putobj(child, "loop", set);
  EXPECT_EQ(pcode_encode_set(set, kFields), nullptr);
  ktobj_put(set, "pcode", "010203040506");
  pcode_decode_set(set, kFields);
  ktobj_remove(child, "loop");
  ktset_unref(set);
}

// --- the crypto mutex set, FIPS, byte order -------------------------------

bool g_cleaned = false;
void NoteCleanup(void *) {
  g_cleaned = true;
}

// Thread-exit cleanups are registered only while the set exists.
bool CleanupRuns() {
  g_cleaned = false;
  std::thread([] { qvcrypto_register_thread_cleanup(NoteCleanup, nullptr); }).join();
  return g_cleaned;
}

TEST(QvcryptoTest, MutexSetComesAndGoes) {
  EXPECT_FALSE(zaric::qvcrypto_mt_active());
  QVCRYPTO_LOCK(QVCRYPTO_MTX_U_C, "test");  // no set: nothing happens
  QVCRYPTO_UNLOCK(QVCRYPTO_MTX_U_C, "test");
  EXPECT_FALSE(CleanupRuns());

  ASSERT_EQ(qvcrypto_init_mt(), 0);
  EXPECT_TRUE(zaric::qvcrypto_mt_active());
  EXPECT_EQ(qvcrypto_init_mt(), 0) << "a second set-up keeps the set";
  EXPECT_TRUE(CleanupRuns());
  QVCRYPTO_LOCK(QVCRYPTO_MTX_U_C, "test");
  QVCRYPTO_LOCK(QVCRYPTO_MTX_DEBUG, "test");
  QVCRYPTO_UNLOCK(QVCRYPTO_MTX_DEBUG, "test");
  QVCRYPTO_UNLOCK(QVCRYPTO_MTX_U_C, "test");
  QVCRYPTO_LOCK(7, "test");  // out of range: nothing happens
  uint8_t key[6] = {1, 1, 1, 1, 1, 1};
  uint8_t buf[3] = {1, 2, 3};
  pcode_transform(key, buf, 3, 1);  // takes U_C_MTX
  pcode_transform(key, buf, 3, 0);
  EXPECT_EQ(to_hex(buf, 3), "010203");
  qvcrypto_fini_mt();
  EXPECT_FALSE(zaric::qvcrypto_mt_active());
  qvcrypto_fini_mt();
}

// The FIPS switch is read once per process: each case in a process of its
// own.
TEST(QvcryptoTest, FipsSwitchReadsOnlyANonZeroDword) {
  struct Case {
    const char *what;
    int type;
    uint32_t dword;
    int expect;
  } cases[] = {
      {"missing", KT_REG_NONE, 0, 0},
      {"dword 2", KT_REG_DWORD, 2, 1},
      {"dword 0", KT_REG_DWORD, 0, 0},
      {"text", KT_REG_SZ, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          // A registry of its own, as FIPS mode must not reach other tests.
          std::string dir =
              std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/fipsXXXXXX";
          if (mkdtemp(dir.data()) == nullptr) {
            _exit(8);
          }
          setenv("ZARIC_REGISTRY_DIR", dir.c_str(), 1);
          KtRegKey *key = nullptr;
          kt_reg_open_key("SOFTWARE\\Quorvex\\VIX", 1, &key);
          if (c.type == KT_REG_DWORD) {
            kt_reg_set_value(key, "FIPS_140", KT_REG_DWORD, &c.dword, 4, 0644);
          } else if (c.type == KT_REG_SZ) {
            kt_reg_set_value(key, "FIPS_140", KT_REG_SZ, "1", 2, 0644);
          }
          int first = IsFIPS140();
          kt_reg_delete_value(key, "FIPS_140");  // read once: changes nothing now
          kt_reg_close(key);
          _exit(first == IsFIPS140() ? first : 9);
        },
        testing::ExitedWithCode(c.expect), "");
  }
}

TEST(QvcryptoTest, ReverseBytes) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"", ""}, {"01", "01"}, {"010203", "030201"}, {"01020304", "04030201"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<uint8_t> buf = from_hex(c.in);
    qv_reverse_bytes(buf.data(), buf.size());
    EXPECT_EQ(to_hex(buf), c.out);
  }
}

}  // namespace
