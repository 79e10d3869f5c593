#include "platform/files/prod_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/registry.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

constexpr const char kKt1[] = "SOFTWARE\\Quorvex\\KT1";

bool SetValue(const std::string &key_path, const char *name, int type, const void *data,
              size_t size) {
  KtRegKey *key = nullptr;
  if (kt_reg_open_key(key_path.c_str(), 1, &key) != KT_REG_OK) {
    return false;
  }
  bool ok = kt_reg_set_value(key, name, type, data, size, 0644) == KT_REG_OK;
  kt_reg_close(key);
  return ok;
}

bool SetText(const std::string &key_path, const char *name, const std::string &text) {
  return SetValue(key_path, name, KT_REG_SZ, text.c_str(), text.size() + 1);
}

bool SetDword(const std::string &key_path, const char *name, uint32_t v) {
  return SetValue(key_path, name, KT_REG_DWORD, &v, sizeof(v));
}

// FreshProcessState gives a child its own store root and an environment
// without the product's variables.
std::string FreshProcessState() {
  std::string dir = zaric_test::TempDir();
  setenv("ZARIC_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  unsetenv("KTDIR");
  unsetenv("OVER_WRITE_CURRENT_VER");
  unsetenv("HELPPATH");
  return dir;
}

std::string EnvText(const char *name) {
  const char *v = getenv(name);
  return v == nullptr ? "(unset)" : v;
}

TEST(ProdDir, FoundThroughProgramOnPath) {
  zaric_test::InChild([] {
    std::string base = FreshProcessState();
    std::string bin = base + "/prod/bin";
    ASSERT_EQ(mkdir((base + "/prod").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/prod/conf").c_str(), 0755), 0);
    int fd = open((bin + "/kt").c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    close(fd);
    // An empty element (the working directory) and a directory without the
    // program come first.
    std::string old_path = "::/nonexistent:" + bin + ":/usr/bin";
    setenv("PATH", old_path.c_str(), 1);
    umask(027);

    std::string dir = bin + "/..";
    const char *first = kt_prod_dir();
    ASSERT_STREQ(first, dir.c_str());
    ASSERT_STREQ(getenv("KTDIR"), dir.c_str());
    std::string path = dir + "/bin:" + dir + "/lib:" + old_path;
    ASSERT_STREQ(getenv("PATH"), path.c_str());
    ASSERT_STREQ(getenv("HELPPATH"), (dir + "/doc").c_str());
    // The writable "conf" lets the product's files be group-writable.
    mode_t mask = umask(0);
    ASSERT_EQ(mask, 007);

    // Later calls return the kept directory and add nothing; adding the same
    // elements again leaves the lists alone.
    ASSERT_EQ(kt_prod_dir(), first);
    zaric::kt_path_list_add("PATH", dir.c_str(), "lib");
    zaric::kt_path_list_add("HELPPATH", dir.c_str(), "doc");
    ASSERT_STREQ(getenv("PATH"), path.c_str());
    ASSERT_STREQ(getenv("HELPPATH"), (dir + "/doc").c_str());
  });
}

TEST(ProdDir, SourcesInOrder) {
  struct Case {
    const char *what;
    bool reg_text;   // KTDIR of the current version, as text
    bool reg_dword;  // KTDIR of the current version, as a number
    bool env;        // the environment variable KTDIR
    const char *want;
    bool sets_env;  // KTDIR is set to the result
  };
  const Case cases[] = {
      {"registry text wins over the environment", true, false, true, "/srv/kt", false},
      {"a registry number reads as its decimal text", false, true, false, "4711", false},
      {"the environment", false, false, true, "/env/kt", false},
      {"nothing found: the default", false, false, false, "/opt/KT1/4.1", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zaric_test::InChild([&c] {
      FreshProcessState();
      setenv("PATH", "/nonexistent", 1);
      ASSERT_TRUE(SetText(kKt1, "CurrentVersion", "4.1"));
      if (c.reg_text) {
        ASSERT_TRUE(SetText(std::string(kKt1) + "\\4.1", "KTDIR", "/srv/kt"));
      }
      if (c.reg_dword) {
        ASSERT_TRUE(SetDword(std::string(kKt1) + "\\4.1", "KTDIR", 4711));
      }
      if (c.env) {
        setenv("KTDIR", "/env/kt", 1);
      }
      ASSERT_STREQ(kt_prod_dir(), c.want);
      std::string ktdir = EnvText("KTDIR");
      ASSERT_EQ(ktdir, c.sets_env ? std::string(c.want)
                       : c.env    ? std::string("/env/kt")
                                  : std::string("(unset)"));
      ASSERT_STREQ(getenv("PATH"),
                   (std::string(c.want) + "/bin:" + c.want + "/lib:/nonexistent").c_str());
    });
  }
}

TEST(ProdDir, OverWriteCurrentVersion) {
  zaric_test::InChild([] {
    FreshProcessState();
    setenv("PATH", "/usr/bin", 1);
    ASSERT_TRUE(SetText(kKt1, "CurrentVersion", "4.1"));
    ASSERT_TRUE(SetText(std::string(kKt1) + "\\4.1", "KTDIR", "/current"));
    ASSERT_TRUE(SetText(std::string(kKt1) + "\\NG", "KTDIR", "/ng"));
    setenv("OVER_WRITE_CURRENT_VER", "NG", 1);

    ASSERT_STREQ(kt_prod_dir(), "/ng");
    ASSERT_STREQ(getenv("PATH"), "/usr/bin");
    ASSERT_EQ(getenv("KTDIR"), nullptr);
    // Read afresh every time.
    ASSERT_TRUE(SetText(std::string(kKt1) + "\\NG", "KTDIR", "/ng2"));
    ASSERT_STREQ(kt_prod_dir(), "/ng2");

    // A version without a subkey gets an empty one, and no directory.
    setenv("OVER_WRITE_CURRENT_VER", "5.0", 1);
    ASSERT_EQ(kt_prod_dir(), nullptr);
    KtRegKey *key = nullptr;
    ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\KT1\\5.0", 0, &key), KT_REG_OK);
    kt_reg_close(key);
    // A version name that would leave the key is refused.
    setenv("OVER_WRITE_CURRENT_VER", "..", 1);
    ASSERT_EQ(kt_prod_dir(), nullptr);
    ASSERT_STREQ(getenv("PATH"), "/usr/bin");
  });
}

// The registry reads, in this process with a store root of its own.
class ProductRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARIC_REGISTRY_DIR", (zaric_test::TempDir() + "/registry").c_str(), 1);
    unsetenv("OVER_WRITE_CURRENT_VER");
  }
};

TEST_F(ProductRegistry, OpenProductKeyByVersion) {
  char version[KT_REG_VERSION_NAME_SIZE] = "stale";
  KtRegKey *key = nullptr;
  // No key, then a key without CurrentVersion.
  EXPECT_EQ(kt_reg_open_product_key(kKt1, &key, KT_REG_KEY_READ, version, 1), -1);
  EXPECT_STREQ(version, "");
  ASSERT_TRUE(SetText(kKt1, "Other", "x"));
  EXPECT_EQ(kt_reg_open_product_key(kKt1, &key, KT_REG_KEY_READ, version, 1), -1);

  ASSERT_TRUE(SetText(kKt1, "CurrentVersion", "4.1"));
  ASSERT_TRUE(SetText(std::string(kKt1) + "\\4.1", "KTDIR", "/opt/x"));
  ASSERT_EQ(kt_reg_open_product_key(kKt1, &key, KT_REG_KEY_READ, version, 1), 0);
  EXPECT_STREQ(version, "4.1");
  kt_reg_close(key);
  ASSERT_EQ(kt_reg_open_product_key(kKt1, &key, KT_REG_KEY_READ, version, 0), 0);
  EXPECT_STREQ(version, "");
  kt_reg_close(key);

  char buf[64];
  size_t size = sizeof(buf);
  int type = 0;
  ASSERT_EQ(kt_reg_read_product_value(kKt1, "KTDIR", &type, buf, &size, 1), 0);
  EXPECT_EQ(type, KT_REG_SZ);
  EXPECT_STREQ(buf, "/opt/x");
  EXPECT_EQ(kt_reg_read_product_value(kKt1, "KTDIR", &type, buf, &size, 0), -1);
}

TEST_F(ProductRegistry, ReadCutsAndTerminates) {
  ASSERT_TRUE(SetText("SOFTWARE\\Quorvex", "long", std::string(2048, 'a')));
  ASSERT_TRUE(SetDword("SOFTWARE\\Quorvex", "num", 42));
  const uint8_t raw[] = {'a', 'b', 0, 'c'};
  ASSERT_TRUE(SetValue("SOFTWARE\\Quorvex", "raw", KT_REG_BINARY, raw, sizeof(raw)));

  const char *v = kt_reg_read("SOFTWARE\\Quorvex", "long");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), std::string(2047, 'a'));
  EXPECT_STREQ(kt_reg_read("SOFTWARE\\Quorvex", "num"), "42");
  EXPECT_STREQ(kt_reg_read("SOFTWARE\\Quorvex", "raw"), "ab");
  EXPECT_EQ(kt_reg_read("SOFTWARE\\Quorvex", "missing"), nullptr);
  EXPECT_EQ(kt_reg_read("SOFTWARE\\Missing", "long"), nullptr);

  // The product buffer holds 4095 characters and a terminator; more is
  // refused rather than cut.
  ASSERT_TRUE(SetText("P", "fits", std::string(4095, 'b')));
  ASSERT_TRUE(SetText("P", "too_long", std::string(4096, 'b')));
  v = kt_reg_get_product_string("P", "fits", 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(strlen(v), 4095u);
  EXPECT_EQ(kt_reg_get_product_string("P", "too_long", 0), nullptr);
}

TEST(SearchPath, CandidatesInOrder) {
  zaric_test::InChild([] {
    std::string base = zaric_test::TempDir();
    ASSERT_EQ(mkdir((base + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/b/prog").c_str(), 0755), 0);  // a directory is no program
    ASSERT_EQ(mkdir((base + "/c").c_str(), 0755), 0);
    int fd = open((base + "/c/prog").c_str(), O_CREAT | O_WRONLY, 0755);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chdir(base.c_str()), 0);
    char out[1024];

    // A relative element is taken below the working directory.
    setenv("PATH", (base + "/a:b:c/").c_str(), 1);
    ASSERT_TRUE(zaric::kt_search_path("prog", out, sizeof(out)));
    ASSERT_STREQ(out, (base + "/c/prog").c_str());
    setenv("PATH", (base + "/a:" + base + "/b").c_str(), 1);
    ASSERT_FALSE(zaric::kt_search_path("prog", out, sizeof(out)));
    ASSERT_TRUE(zaric::kt_search_path("/abs/name", out, sizeof(out)));
    ASSERT_STREQ(out, "/abs/name");
    unsetenv("PATH");
    ASSERT_FALSE(zaric::kt_search_path("prog", out, sizeof(out)));
  });
}

TEST(PathList, AddsOnceAtTheFront) {
  zaric_test::InChild([] {
    unsetenv("HELPPATH");
    zaric::kt_path_list_add("HELPPATH", "/p", "doc");
    ASSERT_STREQ(getenv("HELPPATH"), "/p/doc");
    zaric::kt_path_list_add("HELPPATH", "/q", nullptr);
    ASSERT_STREQ(getenv("HELPPATH"), "/q:/p/doc");
    // Present at the end or in the middle: nothing changes. A longer element
    // that merely begins with it is another element.
    zaric::kt_path_list_add("HELPPATH", "/p", "doc");
    zaric::kt_path_list_add("HELPPATH", "/q", nullptr);
    ASSERT_STREQ(getenv("HELPPATH"), "/q:/p/doc");
    zaric::kt_path_list_add("HELPPATH", "/p", "do");
    ASSERT_STREQ(getenv("HELPPATH"), "/p/do:/q:/p/doc");
    // An empty list gets no trailing ':' (which would mean the working
    // directory).
    setenv("HELPPATH", "", 1);
    zaric::kt_path_list_add("HELPPATH", "/p", "doc");
    ASSERT_STREQ(getenv("HELPPATH"), "/p/doc");
    // Directory and subdirectory reaching 2048 characters are not added.
    std::string dir = "/" + std::string(2043, 'd');
    zaric::kt_path_list_add("HELPPATH", dir.c_str(), "docs");
    ASSERT_STREQ(getenv("HELPPATH"), "/p/doc");
  });
}

TEST(TempDir, FoundInOrder) {
  struct Case {
    const char *what;
    int qvdir;         // 0 none, 1 QVDIR whose "tmp" exists, 2 QVDIR without "tmp"
    bool set_dir;      // _set_qv_temp_dir with an existing directory
    bool qvtmpdir;     // QVTMPDIR names an existing directory
    const char *want;  // "qvdir", "set", "qvtmpdir" or "" for none
  };
  const Case cases[] = {
      {"the shared key's QVDIR first", 1, true, true, "qvdir"},
      {"then the directory set earlier", 0, true, true, "set"},
      {"then QVTMPDIR", 0, false, true, "qvtmpdir"},
      {"a QVDIR without tmp skips the set directory", 2, true, true, "qvtmpdir"},
      {"nothing", 0, false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zaric_test::InChild([&c] {
      std::string base = FreshProcessState();
      std::string dirs[] = {base + "/qv", base + "/qv/tmp", base + "/set", base + "/qvtmp"};
      for (const std::string &d : dirs) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
      }
      if (c.qvdir != 0) {
        ASSERT_TRUE(SetText("SOFTWARE\\Quorvex\\QVShared", "CurrentVersion", "1.0"));
        ASSERT_TRUE(SetText("SOFTWARE\\Quorvex\\QVShared\\1.0", "QVDIR",
                            c.qvdir == 1 ? base + "/qv" : base + "/set"));
      }
      if (c.set_dir) {
        std::string set = base + "/set";
        ASSERT_EQ(_set_qv_temp_dir(set.c_str()), static_cast<int>(set.size()));
      }
      if (c.qvtmpdir) {
        ASSERT_TRUE(SetText("SOFTWARE\\Quorvex", "QVTMPDIR", base + "/qvtmp"));
      }
      std::string want = std::string(c.want) == "qvdir"      ? base + "/qv/tmp"
                         : std::string(c.want) == "set"      ? base + "/set"
                         : std::string(c.want) == "qvtmpdir" ? base + "/qvtmp"
                                                             : "";
      if (want.empty()) {
        ASSERT_EQ(_get_qv_temp_dir(), nullptr);
        // The search runs again while nothing has been found.
        ASSERT_TRUE(SetText("SOFTWARE\\Quorvex", "QVTMPDIR", base + "/qvtmp"));
        ASSERT_STREQ(_get_qv_temp_dir(), (base + "/qvtmp").c_str());
      } else {
        ASSERT_STREQ(_get_qv_temp_dir(), want.c_str());
      }
    });
  }
}

}  // namespace
