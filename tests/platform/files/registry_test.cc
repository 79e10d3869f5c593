/*
 * Tests the file-backed registry store through its C calls: typed values written by one process
 * must read back whole, with type and size, from a forked process, and their files keep the
 * requested modes. The other tests cover size reporting and short buffers, replacing a value's
 * type, refused sizes and types, deletion, subkey creation, and refused key and value names. The
 * last test forks four writers that rewrite one value while the parent keeps reading it, so a
 * reader must only ever see a complete value. Forked children report failure through their exit
 * codes, which the parent reads with waitpid.
 */
#include "platform/files/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test process has its own store root (tests/isolate.sh).

TEST(Registry, ValuesKeepTheirTypeAcrossProcesses) {
  zaric::RegKeyHolder k;
  ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\KT1", 1, &k.key), KT_REG_OK);
  const char text[] = "/opt/KT1/4.1";
  uint32_t dword = 0xdeadbeef;
  const uint8_t bin[] = {0, 1, 2, 0xff, 0};
  ASSERT_EQ(kt_reg_set_value(k.key, "KTDIR", KT_REG_SZ, text, sizeof(text), 0644), KT_REG_OK);
  ASSERT_EQ(kt_reg_set_value(k.key, "count", KT_REG_DWORD, &dword, 4, 0644), KT_REG_OK);
  ASSERT_EQ(kt_reg_set_value(k.key, "seed", KT_REG_BINARY, bin, sizeof(bin), 0600), KT_REG_OK);
  // The values are flushed before the fork because the child reads them through a key handle of
  // its own, not through this one.
  ASSERT_EQ(kt_reg_flush(k.key), KT_REG_OK);

  pid_t pid = fork();
  if (pid == 0) {
    // The reader is another process with its own key handle.
    KtRegKey *key;
    if (kt_reg_open_key("SOFTWARE\\Quorvex\\KT1", 0, &key) != KT_REG_OK) {
      // Codes 10 to 13 tell which step failed in the child; the parent only checks for 0.
      _exit(10);
    }
    char buf[64];
    size_t size = sizeof(buf);
    int type = 0;
    // sizeof(text) is 13: the 12 characters of "/opt/KT1/4.1" plus the terminator written with
    // them.
    if (kt_reg_query_value(key, "KTDIR", &type, buf, &size) != KT_REG_OK || type != KT_REG_SZ ||
        size != sizeof(text) || strcmp(buf, text) != 0) {
      _exit(11);
    }
    uint32_t v = 0;
    size = sizeof(v);
    if (kt_reg_query_value(key, "count", &type, &v, &size) != KT_REG_OK || type != KT_REG_DWORD ||
        size != 4 || v != 0xdeadbeef) {
      _exit(12);
    }
    uint8_t b[16];
    size = sizeof(b);
    if (kt_reg_query_value(key, "seed", &type, b, &size) != KT_REG_OK || type != KT_REG_BINARY ||
        size != sizeof(bin) || memcmp(b, bin, sizeof(bin)) != 0) {
      _exit(13);
    }
    kt_reg_close(key);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  struct stat st;
  // Each value is a file in the key's directory, named after the value with a suffix for its type,
  // and it carries the mode given to kt_reg_set_value.
  ASSERT_EQ(stat((std::string(kt_reg_key_path(k.key)) + "/seed.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((std::string(kt_reg_key_path(k.key)) + "/KTDIR.sz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Registry, SizesTypesAndMissingValues) {
  zaric::RegKeyHolder k;
  ASSERT_EQ(kt_reg_open_key("A\\B", 1, &k.key), KT_REG_OK);
  const char text[] = "hello";
  // Only the 5 characters are stored, without a terminator, yet the query below reports 6.
  ASSERT_EQ(kt_reg_set_value(k.key, "v", KT_REG_SZ, text, 5, 0644), KT_REG_OK);

  int type = 0;
  size_t size = 0;
  EXPECT_EQ(kt_reg_query_value(k.key, "v", &type, nullptr, &size), KT_REG_OK);
  EXPECT_EQ(size, 6u) << "a text is reported with its terminator";
  char small[5];
  size = sizeof(small);
  // The 5-byte buffer is one short, so the call gives KT_REG_MORE_DATA and still sets size to the
  // 6 bytes needed.
  EXPECT_EQ(kt_reg_query_value(k.key, "v", &type, small, &size), KT_REG_MORE_DATA);
  EXPECT_EQ(size, 6u);

  // A new type replaces the old one.
  uint32_t one = 1;
  ASSERT_EQ(kt_reg_set_value(k.key, "v", KT_REG_DWORD, &one, 4, 0644), KT_REG_OK);
  uint32_t got = 0;
  size = sizeof(got);
  EXPECT_EQ(kt_reg_query_value(k.key, "v", &type, &got, &size), KT_REG_OK);
  EXPECT_EQ(type, KT_REG_DWORD);
  EXPECT_EQ(got, 1u);

  // A DWORD must be given 4 bytes, and 7 is not one of the known types.
  EXPECT_EQ(kt_reg_set_value(k.key, "v", KT_REG_DWORD, &one, 2, 0644), KT_REG_INVALID);
  EXPECT_EQ(kt_reg_set_value(k.key, "v", 7, &one, 4, 0644), KT_REG_INVALID);
  EXPECT_EQ(kt_reg_delete_value(k.key, "v"), KT_REG_OK);
  EXPECT_EQ(kt_reg_delete_value(k.key, "v"), KT_REG_NOT_FOUND);
  size = sizeof(got);
  EXPECT_EQ(kt_reg_query_value(k.key, "v", &type, &got, &size), KT_REG_NOT_FOUND);

  KtRegKey *missing = nullptr;
  EXPECT_EQ(kt_reg_open_key("No\\Such\\Key", 0, &missing), KT_REG_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  KtRegKey *sub = nullptr;
  // A multi-level subkey made under A\B is also reachable by its full path from the root.
  ASSERT_EQ(kt_reg_open_subkey(k.key, "C\\D", 1, &sub), KT_REG_OK);
  kt_reg_close(sub);
  ASSERT_EQ(kt_reg_open_key("A\\B\\C\\D", 0, &sub), KT_REG_OK);
  kt_reg_close(sub);
}

TEST(Registry, NamesThatWouldLeaveTheStoreAreRefused) {
  const char *bad_paths[] = {
      "..",        "A\\..\\..\\etc",
      ".",         "A\\.",
      "A\\\\B",  // empty component
      "A\\",       "\\A",
      "a/b",       "../x",
      "A\\b/../c",
  };
  for (const char *p : bad_paths) {
    SCOPED_TRACE(p);
    KtRegKey *key = nullptr;
    EXPECT_EQ(kt_reg_open_key(p, 1, &key), KT_REG_INVALID);
    EXPECT_EQ(key, nullptr);
  }
  zaric::RegKeyHolder k;
  // An empty path names the store root; only the value names below are refused there.
  ASSERT_EQ(kt_reg_open_key("", 1, &k.key), KT_REG_OK) << "the root itself";
  const char *bad_values[] = {"", ".", "..", "a/b", "../../x"};
  for (const char *v : bad_values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(kt_reg_set_value(k.key, v, KT_REG_SZ, "x", 1, 0644), KT_REG_INVALID);
    size_t size = 0;
    EXPECT_EQ(kt_reg_query_value(k.key, v, nullptr, nullptr, &size), KT_REG_INVALID);
  }
}

TEST(Registry, ConcurrentWritersNeverLeaveATornValue) {
  zaric::RegKeyHolder k;
  ASSERT_EQ(kt_reg_open_key("Race", 1, &k.key), KT_REG_OK);
  // Two values of different lengths; a reader must always see one of them whole.
  const std::string a(3000, 'a');
  const std::string b(10, 'b');
  ASSERT_EQ(kt_reg_set_value(k.key, "v", KT_REG_SZ, a.data(), a.size(), 0644), KT_REG_OK);

  std::vector<pid_t> writers;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      KtRegKey *key;
      if (kt_reg_open_key("Race", 0, &key) != KT_REG_OK) {
        _exit(1);
      }
      // The writers alternate between the two strings, offset by w: writer 0 starts with b and
      // writer 1 with a, so both lengths are written at once.
      for (int i = 0; i < 200; ++i) {
        const std::string &s = (i + w) % 2 ? a : b;
        if (kt_reg_set_value(key, "v", KT_REG_SZ, s.data(), s.size(), 0644) != KT_REG_OK) {
          _exit(2);
        }
      }
      kt_reg_close(key);
      _exit(0);
    }
    writers.push_back(pid);
  }
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    char buf[4096];
    size_t size = sizeof(buf);
    int type = 0;
    if (kt_reg_query_value(k.key, "v", &type, buf, &size) != KT_REG_OK) {
      ++bad;
      continue;
    }
    // The size includes the terminator, so size - 1 characters are compared; a mix of the two
    // strings or a cut value counts as bad.
    std::string got(buf, size - 1);
    if (got != a && got != b) {
      ++bad;
    }
  }
  for (pid_t pid : writers) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Failed reads are counted as bad too, so a value that is briefly missing also fails the test.
  EXPECT_EQ(bad, 0);
}

}  // namespace
