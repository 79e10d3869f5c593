// The seed store: stirring and mixing, the registry values, the seed file
// "zar_prng" (private, replaced whole, readable in both time forms), the
// SDK's seed set-up, and several processes writing at once.
//
// File mode cannot be left once entered, so every file-mode test runs in a
// forked child.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ktrand.h"
#include "crypto/seed_store_internal.h"
#include "platform/files/registry.h"
#include "platform/set/ktset.h"
#include "tests/crypto/test_util.h"
#include "tests/support/fake_now.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::FakeNow;
using zaric_test::g_fake_now;
using zaric_test::InChild;
using zaric_test::pattern;
using zaric_test::to_hex;

// An OS random source that always reports failure, so tests can see what the store does with no OS
// entropy. It is installed only inside forked children, and TearDown clears the setting with
// nullptr.
bool FailingOsRandom(uint8_t *, size_t) {
  return false;
}

// The stirring as OpenSSL's SHA-1 computes it: each 20-byte chunk replaced
// by the start of its own digest.
std::vector<uint8_t> ReferenceStir(std::vector<uint8_t> data) {
  // Chunks are taken 20 bytes at a time and the last may be short: 41 bytes give chunks of 20, 20
  // and 1. The 1-byte tail is hashed on its own and replaced by the first byte of its digest.
  for (size_t pos = 0; pos < data.size(); pos += 20) {
    size_t n = std::min<size_t>(20, data.size() - pos);
    unsigned char digest[EVP_MAX_MD_SIZE];
    // EXPECT rather than ASSERT because this helper returns a value. The digest buffer is sized
    // for any algorithm, though SHA-1 fills only 20 bytes of it.
    EXPECT_EQ(EVP_Digest(data.data() + pos, n, digest, nullptr, EVP_sha1(), nullptr), 1);
    // Chunks never overlap, so writing each digest back in place never changes the input of a
    // later chunk.
    memcpy(data.data() + pos, digest, n);
  }
  return data;
}

// XORs over the shorter of the two lengths and leaves the rest unchanged. With 48 bytes of
// material and a 1024-byte mix, all 48 bytes change. With 1024 bytes of material and a 48-byte
// mix, only the first 48 change. With an empty mix, the material comes back as given.
std::vector<uint8_t> XorPrefix(std::vector<uint8_t> material, const std::vector<uint8_t> &mix) {
  for (size_t i = 0; i < material.size() && i < mix.size(); ++i) {
    material[i] ^= mix[i];
  }
  return material;
}

// mkdtemp fills in the six X's in place, which is why the string's writable buffer is passed. A
// failure is only recorded, since the helper returns a value.
std::string TempDir(const char *name) {
  std::string dir =
      std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/" + name + "XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

// A file that cannot be opened yields an empty string, which the parser checks below then reject.
std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites in place, so tests can plant hand-made seed files of any content.
void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Masks off the file-type bits so the result compares directly with 0600. A failed stat gives 0,
// so a missing file never passes a mode check.
mode_t FileMode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

// Any stat failure counts as absent.
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The stored seed of whichever store is in use.
std::vector<uint8_t> StoredSeed() {
  // The reader is picked by the current mode, so the same checks work in registry and file mode.
  // Negative error codes and zero both become an empty vector.
  std::vector<uint8_t> out(zaric::kSeedMax);
  int n = ktrand_file_mode() != 0 ? ktprng_zaric_read_seed(out.data(), zaric::kSeedMax)
                                  : ktrand_reg_read_seed(out.data(), zaric::kSeedMax);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Writes straight into the PRNG key with any type and size, bypassing the store's own writers, so
// tests can plant wrong types, sizes and times. A failed ASSERT here ends only this helper, not
// the calling test.
void SetRegistryValue(const char *name, int type, const void *data, size_t size) {
  KtRegKey *key = nullptr;
  ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\PRNG", 1, &key), KT_REG_OK);
  ASSERT_EQ(kt_reg_set_value(key, name, type, data, size, 0600), KT_REG_OK);
  kt_reg_close(key);
}

void DeleteRegistryValue(const char *name) {
  KtRegKey *key = nullptr;
  ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\PRNG", 1, &key), KT_REG_OK);
  // The delete's result is ignored, so removing a value that is already absent is harmless.
  kt_reg_delete_value(key, name);
  kt_reg_close(key);
}

class SeedTest : public testing::Test {
 protected:
  // The fixed clock makes entropy-time comparisons repeatable. The OS source is left alone here
  // because the tests that need a failing one set it themselves.
  void SetUp() override {
    zaric::ktrand_set_clock(FakeNow);
    g_fake_now = 1700000000;
  }
  void TearDown() override {
    zaric::ktrand_set_clock(nullptr);
    zaric::ktrand_set_os_random(nullptr);
  }
};

// --- stirring and mixing (registry mode) --------------------------------

TEST_F(SeedTest, StirHashesEachChunkIntoItself) {
  // The lengths cover less than one chunk, exactly one chunk, two chunks, two chunks plus a 1-byte
  // tail, and many chunks.
  for (size_t len : {1u, 19u, 20u, 40u, 41u, 1024u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data = pattern(len, 5, 3);
    std::vector<uint8_t> stirred = data;
    ktrand_stir(stirred.data(), static_cast<int>(stirred.size()));
    EXPECT_EQ(to_hex(stirred), to_hex(ReferenceStir(data)));
  }
  // Zero and negative lengths must leave the buffer untouched.
  uint8_t untouched[4] = {1, 2, 3, 4};
  ktrand_stir(untouched, 0);
  ktrand_stir(untouched, -1);
  EXPECT_EQ(to_hex(untouched, 4), "01020304");
}

TEST_F(SeedTest, WriteSeedMixesWithTheStirredStoredSeed) {
  struct Case {
    size_t stored;  // 0: no stored seed
    size_t material;
    int result;
  } cases[] = {
      {1024, 48, 0},  // 48 bytes stored, all mixed
      {48, 1024, 0},  // 1024 bytes stored, the first 48 mixed
      {0, 30, 0},     // nothing to mix with: stored as given
      {0, 10, -1},    // too short: reported, but stored
      {64, 10, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " " << c.material);
    // With stored 0, old is empty, so its stir is empty and XorPrefix keeps the material as it
    // was: the "stored as given" case.
    std::vector<uint8_t> old = pattern(c.stored, 0x10, 1);
    if (c.stored > 0) {
      // The old seed goes through the raw registry writer, so it is stored without being mixed.
      ASSERT_EQ(ktrand_reg_write_seed(old.data(), static_cast<int>(old.size())),
                static_cast<int>(old.size()));
    } else {
      DeleteRegistryValue("entropy");
    }
    std::vector<uint8_t> material = pattern(c.material, 0x80, 7);
    std::vector<uint8_t> expect = XorPrefix(material, ReferenceStir(old));
    // Ten bytes of material report -1 while thirty report 0, yet both are mixed and stored, as the
    // next two checks show.
    EXPECT_EQ(ktrand_write_seed(material.data(), static_cast<int>(material.size()), 1), c.result);
    EXPECT_EQ(to_hex(material), to_hex(expect)) << "the material is changed into what is stored";
    EXPECT_EQ(to_hex(StoredSeed()), to_hex(expect));
  }
  // A zero length is refused as well.
  uint8_t one = 0;
  EXPECT_EQ(ktrand_write_seed(&one, 0, 1), -1);
}

TEST_F(SeedTest, CallerSeedMustHoldTwentyBytesAndIsCutAt1024) {
  std::vector<uint8_t> old = pattern(100, 3, 3);
  ASSERT_EQ(ktrand_reg_write_seed(old.data(), 100), 100);
  std::vector<uint8_t> seed = pattern(2000, 9, 1);
  // Fewer than 20 bytes, a null buffer or a zero length are each refused, and the stored seed must
  // stay as it was.
  EXPECT_EQ(qvprng_zaric_seed_from_buf(seed.data(), 19), -1);
  EXPECT_EQ(qvprng_zaric_seed_from_buf(nullptr, 40), -1);
  EXPECT_EQ(qvprng_zaric_seed_from_buf(seed.data(), 0), -1);
  EXPECT_EQ(to_hex(StoredSeed()), to_hex(old)) << "a refused seed changed the store";

  // In registry mode there is no seed file to mark: the seed is stored but
  // the call reports -1.
  EXPECT_EQ(qvprng_zaric_seed_from_buf(seed.data(), 2000), -1);
  // The 2000-byte seed is cut to its first 1024 bytes, and only its first 100 bytes are XORed with
  // the stirred 100-byte old seed.
  std::vector<uint8_t> first(seed.begin(), seed.begin() + 1024);
  EXPECT_EQ(to_hex(StoredSeed()), to_hex(XorPrefix(first, ReferenceStir(old))));
  // pattern(2000, 9, 1) starts at 9, so an unchanged first byte shows the mixing worked on a copy.
  EXPECT_EQ(seed[0], 9) << "the caller's seed was changed";
}

// --- registry mode ----------------------------------------------------

TEST_F(SeedTest, RegistryValuesReadOnlyWithTheirTypesAndSizes) {
  std::vector<uint8_t> buf(zaric::kSeedMax);
  auto read_seed = [&] { return ktrand_reg_read_seed(buf.data(), zaric::kSeedMax); };

  // A 1024-byte binary value reads back whole. One byte more, a string type, or an absent value
  // each read as -2.
  std::vector<uint8_t> big = pattern(1025, 0, 1);
  SetRegistryValue("entropy", KT_REG_BINARY, big.data(), 1024);
  EXPECT_EQ(read_seed(), 1024);
  SetRegistryValue("entropy", KT_REG_BINARY, big.data(), 1025);
  EXPECT_EQ(read_seed(), -2);
  SetRegistryValue("entropy", KT_REG_SZ, "abcdefghijklmnopqrstuvwxyz", 27);
  EXPECT_EQ(read_seed(), -2);
  DeleteRegistryValue("entropy");
  EXPECT_EQ(read_seed(), -2);

  struct TimeCase {
    const char *what;
    int type;
    std::vector<uint8_t> bytes;
    time_t now;
    time_t expect;
  } times[] = {
      {"little-endian", KT_REG_BINARY, {0x00, 0xF1, 0x53, 0x65}, 1700000000, 0x6553F100},
      {"now", KT_REG_BINARY, {0x00, 0xF1, 0x53, 0x65}, 0x6553F100, 0x6553F100},
      {"one second ahead", KT_REG_BINARY, {0x01, 0xF1, 0x53, 0x65}, 0x6553F100, 0},
      {"unsigned past 2038", KT_REG_BINARY, {0x01, 0x00, 0x00, 0x80}, 0x90000000, 0x80000001},
      {"three bytes", KT_REG_BINARY, {0x00, 0xF1, 0x53}, 1700000000, 0},
      {"text", KT_REG_SZ, {'1', '2', '3', 0}, 1700000000, 0},
  };
  for (const TimeCase &c : times) {
    SCOPED_TRACE(c.what);
    SetRegistryValue("entropy_time", c.type, c.bytes.data(), c.bytes.size());
    g_fake_now = c.now;
    EXPECT_EQ(ktrand_reg_get_entropy_time(), c.expect);
  }
  DeleteRegistryValue("entropy_time");
  EXPECT_EQ(ktrand_reg_get_entropy_time(), 0);

  // Any nonzero DWORD counts as initialised. Zero, or a string holding "1", does not.
  uint32_t five = 5;
  uint32_t zero = 0;
  SetRegistryValue("initialized", KT_REG_DWORD, &five, 4);
  EXPECT_EQ(ktrand_reg_is_initialized(), 1);
  SetRegistryValue("initialized", KT_REG_DWORD, &zero, 4);
  EXPECT_EQ(ktrand_reg_is_initialized(), 0);
  SetRegistryValue("initialized", KT_REG_SZ, "1", 2);
  EXPECT_EQ(ktrand_reg_is_initialized(), 0);
  EXPECT_EQ(ktrand_reg_set_initialized(), 1);
  EXPECT_EQ(ktrand_reg_is_initialized(), 1);
}

TEST_F(SeedTest, RegistryValuesArePrivate) {
  std::vector<uint8_t> seed = pattern(64, 1, 1);
  ASSERT_EQ(ktrand_reg_write_seed(seed.data(), 64), 64);
  ASSERT_EQ(ktrand_reg_set_entropy_time(), 1);
  ASSERT_EQ(ktrand_reg_set_initialized(), 1);
  // Each value is a file under the registry root, and every one of them must be readable by its
  // owner only.
  std::string dir = std::string(kt_reg_root()) + "/SOFTWARE/Quorvex/PRNG/";
  EXPECT_EQ(FileMode(dir + "entropy.bin"), 0600u);
  EXPECT_EQ(FileMode(dir + "entropy_time.bin"), 0600u);
  EXPECT_EQ(FileMode(dir + "initialized.dword"), 0600u);
}

TEST_F(SeedTest, PollMarksTheRegistryInitialised) {
  // The flag is removed first, so only the poll itself can set it again.
  DeleteRegistryValue("initialized");
  EXPECT_EQ(qvprng_RAND_poll(), 1);
  EXPECT_EQ(ktrand_reg_is_initialized(), 1);
  EXPECT_GT(StoredSeed().size(), 0u);
}

// --- file mode ----------------------------------------------------------

TEST_F(SeedTest, InitializeCreatesAPrivateSeedFile) {
  InChild([] {
    std::string dir = TempDir("sdk");
    // Every child starts in registry mode. Initialising with no caller seed switches to file mode
    // and creates the seed file.
    ASSERT_EQ(ktrand_file_mode(), 0);
    EXPECT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), 0);
    EXPECT_EQ(ktrand_file_mode(), 1);
    std::string path = dir + "/zar_prng";
    EXPECT_EQ(FileMode(path), 0600u);
    // The parser returns null for text it cannot read, so a null here means the file was not well
    // formed.
    KtSet *node = ktset_read_string(ReadText(path).c_str());
    ASSERT_NE(node, nullptr) << ReadText(path);
    EXPECT_STREQ(ktobj_get(node, "initialized"), "1");
    EXPECT_GT(ktobj_get_buf_len(node, "entropy"), 20);
    ktobj_free(node);
    EXPECT_EQ(qvprng_zaric_is_initialized(), 1);
  });
}

TEST_F(SeedTest, InitializeWithoutOsEntropyStoresThePollAndSucceeds) {
  InChild([] {
    zaric::ktrand_set_os_random(FailingOsRandom);
    std::string dir = TempDir("sdk");
    EXPECT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), 0);
    std::vector<uint8_t> before = StoredSeed();
    EXPECT_GT(before.size(), 20u);
    // The poll stores what it gathered, then reports the missing source.
    EXPECT_EQ(qvprng_RAND_poll(), 0);
    EXPECT_NE(to_hex(StoredSeed()), to_hex(before));
  });
}

TEST_F(SeedTest, SecondInitializeKeepsTheFirstSeedFile) {
  InChild([] {
    std::string first = TempDir("sdk");
    std::string second = TempDir("sdk");
    EXPECT_EQ(qvprng_zaric_initialize(first.c_str(), nullptr, 0), 0);
    // The second call still returns 0 but does not move the store: no seed file appears in the
    // second directory.
    EXPECT_EQ(qvprng_zaric_initialize(second.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(Exists(first + "/zar_prng"));
    EXPECT_FALSE(Exists(second + "/zar_prng"));
  });
}

TEST_F(SeedTest, InitializeFailsWithoutCreatingTheFileAndStaysInRegistryMode) {
  InChild([] {
    std::string dir = TempDir("sdk") + "/missing/dir";
    // A directory that does not exist gives -2 and leaves the process in registry mode.
    EXPECT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), -2);
    EXPECT_EQ(ktrand_file_mode(), 0);
  });
}

TEST_F(SeedTest, InitializeStoresTheCallerSeed) {
  InChild([] {
    std::string dir = TempDir("sdk");
    std::vector<uint8_t> seed = pattern(2000, 9, 1);
    EXPECT_EQ(qvprng_zaric_initialize(dir.c_str(), seed.data(), 2000), 0);
    // Once in file mode: the first 1024 bytes, mixed with the stored seed.
    std::vector<uint8_t> old = StoredSeed();
    ASSERT_GT(old.size(), 0u);
    // In file mode the same call returns 0, where registry mode reported -1. The stored seed
    // becomes the first 1024 bytes XORed with the stirred seed stored before.
    EXPECT_EQ(qvprng_zaric_seed_from_buf(seed.data(), 2000), 0);
    std::vector<uint8_t> first(seed.begin(), seed.begin() + 1024);
    EXPECT_EQ(to_hex(StoredSeed()), to_hex(XorPrefix(first, ReferenceStir(old))));
  });
}

TEST_F(SeedTest, EntropyTimeIsWrittenAsHexAndReadInBothForms) {
  InChild([] {
    std::string dir = TempDir("sdk");
    std::string path = dir + "/zar_prng";
    ASSERT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), 0);
    g_fake_now = 0x6553F100;
    EXPECT_EQ(ktprng_set_entropy_collection_time_zaric(), 1);
    // The time is written as 0x and upper-case hex.
    EXPECT_NE(ReadText(path).find(":entropy_time (0x6553F100)"), std::string::npos)
        << ReadText(path);
    EXPECT_EQ(qvprng_get_zaric_entropy_collection_time(), 0x6553F100);

    // The reader accepts one or two 0x prefixes in either letter case. A time in the future, empty
    // hex, a non-hex value or three prefixes all read as 0.
    struct Case {
      const char *text;
      time_t expect;
    } cases[] = {
        {"0x6553F100", 0x6553F100},
        {"0x0x6553f100", 0x6553F100},  // written by "0x%p"
        {"0x6553F101", 0},             // in the future
        {"0x", 0},
        {"zz", 0},
        {"0x0x0x1", 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // Each case rewrites a whole file with a short entropy value, so only the time differs
      // between cases.
      WriteText(path,
                std::string("(\n\t:initialized (1)\n\t:entropy (00112233)\n\t:entropy_time (") +
                    c.text + ")\n)\n");
      EXPECT_EQ(ktprng_get_entropy_collection_time_zaric(), c.expect);
    }
  });
}

TEST_F(SeedTest, FileReadersReportMissingAndBrokenFiles) {
  InChild([] {
    std::string dir = TempDir("sdk");
    std::string path = dir + "/zar_prng";
    ASSERT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), 0);
    uint8_t buf[zaric::kSeedMax];

    // A well-formed file with no entropy reads as -2. Dropping the closing parenthesis makes it
    // unparseable, which reads as -1, and a write then refuses to replace it.
    WriteText(path, "(\n\t:initialized (0)\n)\n");
    EXPECT_EQ(ktprng_zaric_read_seed(buf, sizeof(buf)), -2);
    EXPECT_EQ(zaric_file_is_intialized(), 0);
    WriteText(path, "(\n\t:initialized (0)\n");
    EXPECT_EQ(ktprng_zaric_read_seed(buf, sizeof(buf)), -1);
    EXPECT_EQ(zaric_file_is_intialized(), 0);
    EXPECT_EQ(ktprng_zaric_write_seed(buf, 32), -1) << "a broken file was overwritten";

    // Something other than a regular file in its place reads as unreadable:
    // a FIFO must not block the reader, and with it every process waiting
    // for the seed mutex. The alarm ends the child should a read block.
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // If the read blocked, SIGALRM's default action would end the child after ten seconds.
    // alarm(0) cancels the alarm once the read has returned.
    alarm(10);
    EXPECT_EQ(ktprng_zaric_read_seed(buf, sizeof(buf)), -1);
    EXPECT_EQ(zaric_file_is_intialized(), 0);
    alarm(0);

    // A missing file is made again by a seed write...
    unlink(path.c_str());
    EXPECT_EQ(ktprng_zaric_read_seed(buf, sizeof(buf)), -1);
    EXPECT_EQ(ktprng_set_entropy_collection_time_zaric(), 0);
    // ...but marking it initialised reports success without making it.
    EXPECT_EQ(zaric_file_set_initialized(), 1);
    EXPECT_FALSE(Exists(path));
    std::vector<uint8_t> seed = pattern(32, 1, 1);
    // The raw writer stores its bytes unmixed and recreates the file with mode 0600. The file then
    // also reads as initialised.
    EXPECT_EQ(ktprng_zaric_write_seed(seed.data(), 32), 32);
    EXPECT_EQ(ktprng_zaric_read_seed(buf, sizeof(buf)), 32);
    EXPECT_EQ(to_hex(buf, 32), to_hex(seed));
    EXPECT_EQ(zaric_file_is_intialized(), 1);
    EXPECT_EQ(FileMode(path), 0600u);
  });
}

// A thread's first draw in file mode: no stored time, so a collection runs,
// and the seed write of the set-up stores its time.
TEST_F(SeedTest, FirstDrawInFileModeStoresTheCollectionTime) {
  InChild([] {
    std::string dir = TempDir("sdk");
    ASSERT_EQ(qvprng_zaric_initialize(dir.c_str(), nullptr, 0), 0);
    std::vector<uint8_t> before = StoredSeed();
    // A fresh seed file has no stored time, so the thread's first draw must run a collection.
    EXPECT_EQ(qvprng_get_zaric_entropy_collection_time(), 0);
    // A new thread gets a generator of its own, which is set up by its first draw.
    std::thread([] {
      uint8_t buf[16];
      EXPECT_EQ(ktrand_bytes(buf, sizeof(buf)), 0);
    }).join();
    EXPECT_EQ(qvprng_get_zaric_entropy_collection_time(), g_fake_now.load());
    // The set-up's reseed write leaves a 48-byte seed in place of the longer one stored at
    // initialisation.
    EXPECT_EQ(StoredSeed().size(), 48u);
    EXPECT_NE(to_hex(StoredSeed()), to_hex(before));
  });
}

// One of the writer processes of the next test; skipped unless started by
// it.
TEST(SeedWriter, Process) {
  // Without the variable this is an ordinary test run, so the writer steps aside.
  const char *path = getenv("ZARIC_SEED_WRITER_FILE");
  if (path == nullptr) {
    GTEST_SKIP() << "run by ConcurrentWritersLeaveAParseableFile";
  }
  zaric::seed_set_file_path(path);
  // Each of the 150 writes uses different 64-byte material, and every write must succeed.
  for (int i = 0; i < 150; ++i) {
    std::vector<uint8_t> material = pattern(64, static_cast<unsigned>(i), 13);
    ASSERT_EQ(ktrand_write_seed(material.data(), 64, 0), 0);
  }
}

TEST_F(SeedTest, ConcurrentWritersLeaveAParseableFile) {
  std::string dir = TempDir("sdk");
  std::string path = dir + "/zar_prng";
  // The file is created before the writers start, so both of them find one.
  ASSERT_EQ(file_open_and_init(path.c_str()), 1);

  char self[4096];
  // The same test binary is run again as each writer. readlink does not NUL-terminate, hence the
  // reserved byte and the explicit terminator.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<std::string> argv = {self, "--gtest_filter=SeedWriter.Process"};
  std::vector<std::string> env = {"ZARIC_SEED_WRITER_FILE=" + path};
  zaric_test::Subprocess a;
  zaric_test::Subprocess b;
  ASSERT_TRUE(a.Start(argv, env));
  ASSERT_TRUE(b.Start(argv, env));

  // Read while they write: every read finds a whole file.
  auto ended = [](pid_t pid) {
    // WNOWAIT leaves the child waitable, so Wait can still reap it and collect its output. With
    // WNOHANG a running child leaves si_pid at 0, which the pid comparison catches.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  // Reading keeps going until both writers have ended. Every read must parse, so a writer may
  // never leave a partly written file in place.
  for (int reads = 0; !(ended(a.pid()) && ended(b.pid())); ++reads) {
    std::string text = ReadText(path);
    KtSet *node = ktset_read_string(text.c_str());
    ASSERT_NE(node, nullptr) << "read " << reads << ": '" << text << "'";
    ktobj_free(node);
  }
  zaric_test::RunResult ra = a.Wait();
  zaric_test::RunResult rb = b.Wait();
  EXPECT_EQ(ra.exit_status, 0) << ra.out;
  EXPECT_EQ(rb.exit_status, 0) << rb.out;

  KtSet *node = ktset_read_string(ReadText(path).c_str());
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(ktobj_get(node, "initialized"), "1");
  // After the last 64-byte writes the file still holds the initialised flag and one entropy value.
  EXPECT_EQ(ktobj_get_buf_len(node, "entropy"), 65);
  ktobj_free(node);
  EXPECT_EQ(FileMode(path), 0600u);
  // Nothing is left beside it.
  int files = 0;
  // Names starting with a dot are not counted. Exactly one file, the seed file, may remain.
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      files += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(listing);
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
