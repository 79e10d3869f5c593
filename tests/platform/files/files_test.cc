/*
 * Tests the platform path helpers, the file copy, rename and unlink wrappers, and the
 * versioned-file scheme, in which a small link file names the current numbered data file. It also
 * covers directory listing and the bounded format, hex and tokenizer string helpers. Before any
 * test runs, a global gtest environment sets KTDIR to a fresh product directory with a conf
 * subdirectory and stores that path in g_prod, so the Paths tests can expect relative directories
 * to resolve below it. The Files fixture gives each test its own temporary directory. The local
 * WriteFile, ReadFile, Exists and List helpers use only stdio and POSIX calls, so checks never go
 * through the code under test.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/base/kt_string.h"
#include "platform/files/kt_file.h"
#include "platform/files/prod_dir.h"
#include "tests/support/subprocess.h"

namespace {

// Filled in by ProductEnvironment::SetUp and empty during static initialisation, so any case table
// that reads it must be built inside a test body, as MakePath does.
std::string g_prod;  // the product directory of this test process

// The product directory is found once per process: every test here shares
// one, given through KTDIR, with a store root of its own.
class ProductEnvironment : public ::testing::Environment {
 public:
  // Gives the registry its own directory under the temp base and unsets OVER_WRITE_CURRENT_VER, so
  // values left in the calling shell do not reach the tests.
  void SetUp() override {
    std::string base = zaric_test::TempDir();
    setenv("ZARIC_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    unsetenv("OVER_WRITE_CURRENT_VER");
    g_prod = base + "/prod";
    // mkdir results are not checked; an already existing directory leaves the later expectations
    // unaffected.
    mkdir(g_prod.c_str(), 0755);
    mkdir((g_prod + "/conf").c_str(), 0755);
    setenv("KTDIR", g_prod.c_str(), 1);
  }
};
// The namespace-scope initialiser registers the environment before main runs; gtest takes
// ownership of it and calls SetUp before the first test.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

// Returns true only if every byte was written and fclose succeeded; fclose runs even after a short
// write, so the stream is always closed.
bool WriteFile(const std::string &path, const std::string &bytes) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) {
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return fclose(fp) == 0 && ok;
}

// An unopenable file yields the marker "(missing)", so an absent file compares unequal to any
// expected content, including the empty string.
std::string ReadFile(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    return "(missing)";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
  }
  fclose(fp);
  return out;
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// Includes . and .., so expectations list both; a directory that cannot be opened yields an empty
// set.
std::set<std::string> List(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent *e = readdir(d)) {
    names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

// Only paths starting with /, ./ or ../ count as absolute here; bare . and .., drive-letter and
// backslash forms, the empty string and null all give 0.
TEST(Paths, IsAbsPath) {
  const struct {
    const char *path;
    int want;
  } cases[] = {
      {"/etc", 1}, {"./a", 1}, {"../a", 1}, {"..a", 0}, {".a", 0}, {"a/b", 0},
      {"c:a", 0},  {"\\a", 0}, {"", 0},     {".", 0},   {"..", 0}, {nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    EXPECT_EQ(kt_is_abs_path(c.path), c.want);
  }
}

// A dir of . or null leaves the name bare, and a name starting with / or ./ ignores dir. An
// absolute or ../ dir is joined as given, while the relative dir conf is placed under KTDIR.
TEST(Paths, MakePath) {
  const struct {
    const char *dir;
    const char *name;
    std::string want;
  } cases[] = {
      {".", "a.conf", "a.conf"},
      {nullptr, "a.conf", "a.conf"},
      {"conf", "/etc/x", "/etc/x"},
      {"conf", "./x", "./x"},
      {"/var/d", "x", "/var/d/x"},
      {"../d", "x", "../d/x"},
      {"conf", "a.conf", g_prod + "/conf/a.conf"},
  };
  // Each case runs three times: with a large buffer, with exactly size plus one bytes, and with
  // one byte less, where the result is null and buf holds an empty string.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    char buf[1024];
    EXPECT_STREQ(kt_make_path(c.dir, c.name, buf, sizeof(buf)), c.want.c_str());
    // Exactly enough room works; one byte less refuses the path instead of
    // cutting it to another file's name.
    EXPECT_STREQ(kt_make_path(c.dir, c.name, buf, c.want.size() + 1), c.want.c_str());
    EXPECT_EQ(kt_make_path(c.dir, c.name, buf, c.want.size()), nullptr);
    EXPECT_STREQ(buf, "");
  }
  // A null name or a null buffer both give null; ktfilepath needs no caller buffer and resolves
  // conf/b under KTDIR in the same way.
  char buf[16];
  EXPECT_EQ(kt_make_path("conf", nullptr, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(kt_make_path("conf", "a", nullptr, 16), nullptr);
  EXPECT_STREQ(ktfilepath("conf", "b"), (g_prod + "/conf/b").c_str());
}

TEST(Paths, OpenFileBelowProduct) {
  // The file is written directly into g_prod/conf, so a successful open of open.me with dir conf
  // shows that the lookup went below KTDIR.
  ASSERT_TRUE(WriteFile(g_prod + "/conf/open.me", "hello"));
  FILE *fp = ktopenfile("open.me", "conf", nullptr, 1);
  ASSERT_NE(fp, nullptr);
  char buf[8] = {};
  // Only 5 bytes exist, and the zero fill of buf supplies the terminator that EXPECT_STREQ needs.
  EXPECT_EQ(fread(buf, 1, sizeof(buf), fp), 5u);
  EXPECT_STREQ(buf, "hello");
  fclose(fp);
  // In r mode a missing file gives null, whereas w mode creates the file under conf.
  EXPECT_EQ(kt_open_dir_file("missing", "conf", "r", 0), nullptr);
  fp = kt_open_dir_file("new.file", "conf", "w", 0);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_TRUE(Exists(g_prod + "/conf/new.file"));
}

class Files : public ::testing::Test {
 protected:
  // A new directory per test lets List expectations name every entry.
  void SetUp() override { dir_ = zaric_test::TempDir(); }
  std::string dir_;
};

TEST_F(Files, CopyWholeFiles) {
  // The pattern is large enough that ReadFile needs many 4096-byte reads, and its bytes vary:
  // i=301 gives 2107+1=2108, stored as 60.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + i / 300);
  }
  const struct {
    const char *what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"small", "a few bytes"},
      {"several chunks", big},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFile(dir_ + "/src", c.content));
    ASSERT_TRUE(WriteFile(dir_ + "/dst", "old target content"));
    // Each copy overwrites a target that starts with 18 bytes of other text. A matching result
    // therefore also shows that the target is truncated, which matters most for the empty case.
    EXPECT_EQ(qvfile_copy((dir_ + "/src").c_str(), (dir_ + "/dst").c_str(), 1), 0);
    EXPECT_EQ(ReadFile(dir_ + "/dst"), c.content);
  }
  // kt_copyfp copies from the source's start, wherever it stands.
  FILE *in = fopen((dir_ + "/src").c_str(), "rb");
  FILE *out = fopen((dir_ + "/dst2").c_str(), "wb");
  ASSERT_TRUE(in != nullptr && out != nullptr);
  // src still holds big from the last case, so a copy that started at the current position would
  // leave dst2 empty.
  fseek(in, 0, SEEK_END);
  EXPECT_EQ(kt_copyfp(in, out, 1), 0);
  fclose(in);
  fclose(out);
  EXPECT_EQ(ReadFile(dir_ + "/dst2"), big);

  // A missing source must not leave an empty target behind; an unreachable target path and a null
  // source also give -1.
  EXPECT_EQ(qvfile_copy((dir_ + "/missing").c_str(), (dir_ + "/dst3").c_str(), 0), -1);
  EXPECT_FALSE(Exists(dir_ + "/dst3"));
  EXPECT_EQ(qvfile_copy((dir_ + "/src").c_str(), (dir_ + "/no/such/dir").c_str(), 0), -1);
  EXPECT_EQ(qvfile_copy(nullptr, (dir_ + "/dst").c_str(), 0), -1);
}

TEST_F(Files, CopyOntoItselfIsRefusedAndKeepsTheFile) {
  std::string src = dir_ + "/src";
  std::string link = dir_ + "/hard";
  ASSERT_TRUE(WriteFile(src, "precious"));
  // The hard link names the same file under a different path, so refusal is also checked when the
  // two path strings differ.
  ASSERT_EQ(::link(src.c_str(), link.c_str()), 0);
  // Opening the target for writing would empty the source before a byte is
  // read; a failed copy would then remove it.
  for (const std::string &target : {src, link}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(qvfile_copy(src.c_str(), target.c_str(), 0), -1);
    EXPECT_EQ(ReadFile(src), "precious");
  }
}

TEST_F(Files, RenameReplacesTarget) {
  ASSERT_TRUE(WriteFile(dir_ + "/a", "new"));
  ASSERT_TRUE(WriteFile(dir_ + "/b", "old"));
  EXPECT_EQ(qvfile_rename((dir_ + "/a").c_str(), (dir_ + "/b").c_str(), 1), 0);
  EXPECT_EQ(ReadFile(dir_ + "/b"), "new");
  EXPECT_FALSE(Exists(dir_ + "/a"));
  // A failed move leaves the target as it was.
  EXPECT_EQ(qvfile_rename((dir_ + "/a").c_str(), (dir_ + "/b").c_str(), 0), -1);
  EXPECT_EQ(ReadFile(dir_ + "/b"), "new");
}

TEST_F(Files, RenameAcrossFileSystems) {
  struct stat here, shm;
  // The test runs only if /dev/shm is writable and on a different device from the temp directory,
  // because only then does the move cross file systems.
  if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to move across";
  }
  std::string other = "/dev/shm/zaric-files-test-" + std::to_string(getpid());
  ASSERT_TRUE(WriteFile(other, "moved across"));
  // The 0640 mode is checked after the move, so the target must carry the source's permission
  // bits.
  chmod(other.c_str(), 0640);
  ASSERT_TRUE(WriteFile(dir_ + "/t", "old"));
  EXPECT_EQ(qvfile_rename(other.c_str(), (dir_ + "/t").c_str(), 1), 0);
  EXPECT_EQ(ReadFile(dir_ + "/t"), "moved across");
  EXPECT_FALSE(Exists(other));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No extra entry may remain in the target directory after the move.
  EXPECT_EQ(List(dir_), (std::set<std::string>{".", "..", "t"}));
}

TEST_F(Files, UnlinkAndExists) {
  ASSERT_TRUE(WriteFile(dir_ + "/f.tmp", "x"));
  // The directory, name and suffix are joined, so f with .tmp finds f.tmp, while a null suffix
  // looks for plain f and gives 0.
  EXPECT_EQ(qvfile_exists(dir_.c_str(), "f", ".tmp"), 1);
  EXPECT_EQ(qvfile_exists(dir_.c_str(), "f", nullptr), 0);
  EXPECT_EQ(qvfile_unlink(dir_.c_str(), "f", ".tmp", 1), 0);
  EXPECT_EQ(qvfile_exists(dir_.c_str(), "f", ".tmp"), 0);
  // A missing file counts as removed; a directory cannot be unlinked.
  EXPECT_EQ(qvfile_unlink(dir_.c_str(), "f", ".tmp", 1), 0);
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  EXPECT_EQ(qvfile_unlink(dir_.c_str(), "d", nullptr, 0), -1);
  EXPECT_EQ(qvfile_exists(dir_.c_str(), "d", nullptr), 1);
}

// A link is the tag followed by decimal digits, and the trailing newline is optional. A sign, no
// digits, or a value above 2147483647 gives -1. Without the tag, a file over 20 bytes gives -2 and
// a shorter or empty one gives -1, so only a file over 20 bytes is reported as plain data.
// Anything after the digits is ignored.
TEST(VersionedFiles, LinkHeader) {
  const struct {
    const char *what;
    std::string bytes;
    int want;
  } cases[] = {
      {"a link", "__KTNTLINK7\n", 7},
      {"no line end", "__KTNTLINK12", 12},
      {"largest version", "__KTNTLINK2147483647\n", 2147483647},
      {"a plain data file over 20 bytes", std::string(21, 'x'), -2},
      {"a plain 20-byte file", std::string(20, 'x'), -1},
      {"9 bytes are too few", "__KTNTLIN", -1},
      {"the tag without a number", "__KTNTLINK\n", -1},
      {"a sign is no number", "__KTNTLINK-1\n", -1},
      {"version past the int range", "__KTNTLINK2147483648\n", -1},
      {"empty", "", -1},
      {"the tag and a long tail", "__KTNTLINK3" + std::string(200, 'z'), 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(c.bytes.data(), 1, c.bytes.size(), fp), c.bytes.size());
    // The same stream is read back after writing, so it is rewound to the start first.
    rewind(fp);
    EXPECT_EQ(do_links_getver(fp, "test", 0), c.want);
    fclose(fp);
  }
}

// The 30-byte file has no tag, so it is moved to data0 and replaced by a link to version 0. The
// second call finds that link and converts nothing, leaving only data and data0.
TEST_F(Files, PlainFileBecomesVersionZero) {
  std::string path = dir_ + "/data";
  std::string content(30, 'p');
  ASSERT_TRUE(WriteFile(path, content));
  EXPECT_EQ(do_getver(path.c_str(), "r", 1), 0);
  EXPECT_EQ(ReadFile(path + "0"), content);
  EXPECT_EQ(ReadFile(path), "__KTNTLINK0\n");
  EXPECT_EQ(do_getver(path.c_str(), "r", 1), 0);
  EXPECT_EQ(List(dir_), (std::set<std::string>{".", "..", "data", "data0"}));
}

TEST_F(Files, MissingLinkAndNewVersions) {
  std::string path = dir_ + "/db";
  // With no link, rb returns -1 and creates nothing, while r+ creates a version-0 link.
  EXPECT_EQ(do_getver(path.c_str(), "rb", 0), -1);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(do_getver(path.c_str(), "r+", 0), 0);
  EXPECT_EQ(ReadFile(path), "__KTNTLINK0\n");

  // writever returns the version it wrote, 12 here, followed by a newline in the link.
  // qvfile_version_name then appends that number to the path, giving db12.
  EXPECT_EQ(writever(path.c_str(), 12, 0), 12);
  EXPECT_EQ(ReadFile(path), "__KTNTLINK12\n");
  EXPECT_EQ(do_getver(path.c_str(), "r", 0), 12);
  char name[KT_PATH_SIZE];
  EXPECT_EQ(qvfile_version_name(path.c_str(), name, 0), 0);
  EXPECT_EQ(std::string(name), path + "12");
  // The new link was written beside the old one and renamed over it.
  EXPECT_EQ(List(dir_), (std::set<std::string>{".", "..", "db"}));
  EXPECT_EQ(writever((dir_ + "/no/such/db").c_str(), 1, 0), -1);

  std::string fresh = dir_ + "/fresh";
  // With no link, the last argument decides the result: 0 fails, and 1 names version 0. A name of
  // KT_PATH_SIZE characters plus the directory cannot fit, so it fails instead of being cut short.
  EXPECT_EQ(qvfile_version_name(fresh.c_str(), name, 0), -1);
  EXPECT_EQ(qvfile_version_name(fresh.c_str(), name, 1), 0);
  EXPECT_EQ(std::string(name), fresh + "0");
  std::string too_long = dir_ + "/" + std::string(KT_PATH_SIZE, 'n');
  EXPECT_EQ(qvfile_version_name(too_long.c_str(), name, 1), -1);
}

TEST_F(Files, DirectoryListing) {
  ASSERT_TRUE(WriteFile(dir_ + "/one", ""));
  ASSERT_EQ(mkdir((dir_ + "/two").c_str(), 0755), 0);
  KtDir *d = kt_opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  while (KtDir *e = kt_readdir(d)) {
    // Inserting must succeed each time, so kt_readdir returning a name twice fails the test; after
    // the end it keeps returning null.
    EXPECT_TRUE(names.insert(e->name).second) << e->name;
  }
  EXPECT_EQ(kt_readdir(d), nullptr);
  kt_closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
  EXPECT_EQ(kt_opendir((dir_ + "/missing").c_str()), nullptr);
  // kt_closedir accepts null.
  kt_closedir(nullptr);
}

// The text length is returned only when the text fits with its terminator; otherwise the result is
// -1 but a terminated prefix is kept. Size 4 keeps 012, and size 10 keeps 012345678. Size 0
// returns -1 and leaves the buffer untouched.
TEST(Strings, BoundedFormat) {
  const struct {
    size_t size;
    const char *text;
    int want;
    const char *kept;
  } cases[] = {
      {4, "0123456789", -1, "012"},
      {11, "0123456789", 10, "0123456789"},
      {10, "0123456789", -1, "012345678"},
      {1, "x", -1, ""},
      {8, "", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[16];
    // Prefilling with # makes a missing terminator show up as extra characters in the STREQ check.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(QvSnprintf(buf, c.size, "%s", c.text), c.want);
    EXPECT_STREQ(buf, c.kept);
  }
  char buf[4] = "ab";
  EXPECT_EQ(QvSnprintf(buf, 0, "%s", "x"), -1);
  EXPECT_STREQ(buf, "ab");
}

TEST(Strings, HexBothWays) {
  const unsigned char bytes[] = {0x01, 0x02, 0xab, 0xff};
  char text[9];
  // The last byte is written first, so {01,02} gives 0201 and four bytes give ffab0201.
  // string_to_bytes reverses this and accepts upper- or lower-case digits.
  bytes_to_string(bytes, text, 2);
  EXPECT_STREQ(text, "0201");
  bytes_to_string(bytes, text, 4);
  EXPECT_STREQ(text, "ffab0201");
  unsigned char back[4] = {};
  string_to_bytes("FFab0201", back, 4);
  EXPECT_EQ(memcmp(back, bytes, 4), 0);

  // The first character pair fills the last output byte. For 0g2z, the pair 0g reads one digit and
  // gives 0x00 in out[1], and 2z gives 0x02 in out[0]. For the text 1 with length 3, out[2]
  // becomes 0x01 and the other bytes become 0, replacing the 0x55 fill.
  const struct {
    const char *what;
    const char *text;
    int length;
    std::string want;  // bytes in order
  } cases[] = {
      {"a second character that is no digit reads one digit", "0g2z", 2,
       std::string("\x02\x00", 2)},
      {"a first character that is no digit gives 0", "zz05", 2, std::string("\x05\x00", 2)},
      {"a short text stops at its end", "1", 3, std::string("\x00\x00\x01", 3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char out[4];
    memset(out, 0x55, sizeof(out));
    string_to_bytes(c.text, out, c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(c.length)), c.want);
  }
}

// The main thread's place in text survives another thread tokenising its own string between calls.
// The empty field between the two commas is skipped, so b is followed by c.
TEST(Strings, TokenizerKeepsItsPlacePerThread) {
  char text[] = "a,b,,c";
  EXPECT_STREQ(kt_strtok(text, ","), "a");
  std::thread other([] {
    char mine[] = "x y";
    EXPECT_STREQ(kt_strtok(mine, " "), "x");
    EXPECT_STREQ(kt_strtok(nullptr, " "), "y");
    EXPECT_EQ(kt_strtok(nullptr, " "), nullptr);
  });
  other.join();
  EXPECT_STREQ(kt_strtok(nullptr, ","), "b");
  EXPECT_STREQ(kt_strtok(nullptr, ","), "c");
  EXPECT_EQ(kt_strtok(nullptr, ","), nullptr);
}

}  // namespace
