// ktsmtpobj loaded as the daemons' tools load it: the file it reads and
// writes is "smtp.conf" in "conf" below the product directory, which is KTDIR
// here (the test's registry store is empty).
#include "libs/ktsmtpobj/ktsmtpobj.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/set/ktset.h"
#include "tests/libs/dl_util.h"
#include "tests/support/output_capture.h"
#include "tests/support/subprocess.h"

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;
using ReadFn = KtSet *(*)();
using WriteFn = int (*)(const KtSet *);

std::string g_conf;  // the product's "conf" directory

// The product directory is found once per process and every case is a
// process of its own, so KTDIR is set before the library's first call.
class ProductEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string prod = zaric_test::TempDir() + "/prod";
    g_conf = prod + "/conf";
    ASSERT_EQ(mkdir(prod.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(g_conf.c_str(), 0755), 0);
    setenv("KTDIR", prod.c_str(), 1);
  }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

std::string ConfPath() { return g_conf + "/smtp.conf"; }

void WriteConf(const std::string &bytes) {
  FILE *fp = fopen(ConfPath().c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  ASSERT_EQ(fclose(fp), 0);
}

std::string ReadConf() {
  std::string out;
  FILE *fp = fopen(ConfPath().c_str(), "rb");
  if (fp == nullptr) {
    return "<missing>";
  }
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    out.append(chunk, n);
  }
  fclose(fp);
  return out;
}

// AttrsOf lists the node's attributes in order.
Attrs AttrsOf(const KtSet *node) {
  Attrs out;
  for (const KtSetAttr *a = node->first_attr(); a != nullptr; a = a->next) {
    out.emplace_back(a->name.text(), ktobj_name(a->value));
  }
  return out;
}

KtSet *NodeOf(const Attrs &attrs) {
  KtSet *node = ktobj_new("");
  for (const auto &[name, value] : attrs) {
    ktobj_put(node, name.c_str(), value.c_str());
  }
  return node;
}

class KtSmtpObjTest : public ::testing::Test {
 protected:
  libs_test::Library lib_{KTSMTPOBJ_LIBRARY};
  ReadFn read_ = lib_.Sym<ReadFn>("ktconf_read_smtp");
  WriteFn write_ = lib_.Sym<WriteFn>("ktconf_write_smtp");
};

TEST_F(KtSmtpObjTest, WritesKnownAttributesInTableOrder) {
  const std::string v240(240, 'r');
  const std::string v241(241, 'r');
  struct Case {
    const char *name;
    Attrs attrs;
    std::string file;
    std::string errors;
  } cases[] = {
      {"one attribute", {{"timeout", "30"}}, "timeout 30\n", ""},
      {"empty value skipped", {{"timeout", ""}, {"max_conns", "4"}}, "max_conns 4\n", ""},
      {"blanks kept", {{"postmaster", "a b"}}, "postmaster a b\n", ""},
      {"table order, unknown names dropped",
       {{"vrk_yor_timeout", "9"}, {"relay", "x"}, {"detailed_smtp_err_mail", "1"}},
       "detailed_smtp_err_mail 1\nvrk_yor_timeout 9\n",
       ""},
      // 6 + 240 + 10 is 256: the longest line that fits.
      {"longest value", {{"rundir", v240}}, "rundir " + v240 + "\n", ""},
      {"value too long", {{"rundir", v241}, {"timeout", "30"}}, "timeout 30\n",
       "ktconf_write_smtp: line too long for attribute rundir\n"},
      // A line break would smuggle an attribute line of its own into the file.
      {"LF in value",
       {{"timeout", "30"}, {"postmaster", "a\nmax_conns 1"}, {"maxrecipients", "5"}},
       "timeout 30\nmaxrecipients 5\n",
       "ktconf_write_smtp: line break in value of attribute postmaster\n"},
      {"CR in value", {{"rundir", "/r\rmax_conns 1"}, {"max_mail_size", "10"}},
       "max_mail_size 10\n", "ktconf_write_smtp: line break in value of attribute rundir\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KtSet *node = NodeOf(c.attrs);
    zaric_test::OutputCapture errors;
    EXPECT_EQ(write_(node), 0);
    EXPECT_EQ(errors.text(), c.errors);
    EXPECT_EQ(ReadConf(), c.file);
    ktobj_free(node);
  }
}

TEST_F(KtSmtpObjTest, ReadsOneAttributePerLine) {
  // The tail of an over-long line begins where a new attribute would.
  const std::string long_line = "rundir " + std::string(248, 'x') + "max_conns 99 " +
                                std::string(32, 'y');
  ASSERT_EQ(long_line.size(), 300u);
  struct Case {
    const char *name;
    std::string file;
    Attrs attrs;
  } cases[] = {
      {"second token only", "postmaster a b\n", {{"postmaster", "a"}}},
      {"name alone", "rundir\n", {{"rundir", ""}}},
      {"comments, blank lines and other delimiters",
       "# timeout 5\n\n \t\r\n\ttimeout\t30\r\nmax_conns 2",
       {{"timeout", "30"}, {"max_conns", "2"}}},
      {"any name, the last value wins", "relay a\ntimeout 1\nrelay b\n",
       {{"relay", "b"}, {"timeout", "1"}}},
      {"long line read once", long_line + "\ntimeout 30\n",
       {{"rundir", std::string(248, 'x')}, {"timeout", "30"}}},
      // 255 characters and then the line end: nothing of the next line is lost.
      {"line of 255", "rundir " + std::string(248, 'x') + "\ntimeout 30\n",
       {{"rundir", std::string(248, 'x')}, {"timeout", "30"}}},
      {"empty file", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.file);
    KtSet *node = read_();
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(ktobj_name(node), "");
    EXPECT_EQ(AttrsOf(node), c.attrs);
    ktobj_free(node);
  }
}

TEST_F(KtSmtpObjTest, ReadThenWriteKeepsOnlyTheTableInOrder) {
  WriteConf(
      "# written by hand\n"
      "postmaster root@example.net\n"
      "relay somewhere\n"
      "timeout 30\n"
      "#max_conns 7\n"
      "detailed_av_err_mail 1\n");
  KtSet *node = read_();
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(write_(node), 0);
  ktobj_free(node);
  EXPECT_EQ(ReadConf(), "detailed_av_err_mail 1\ntimeout 30\npostmaster root@example.net\n");
}

TEST_F(KtSmtpObjTest, ReportsWhatCannotBeDone) {
  zaric_test::OutputCapture errors;
  EXPECT_EQ(read_(), nullptr);
  EXPECT_EQ(errors.text().rfind("ktconf_read_smtp: could not open smtp.conf: ", 0), 0u)
      << errors.text();

  zaric_test::OutputCapture null_node;
  EXPECT_EQ(write_(nullptr), -1);
  EXPECT_EQ(null_node.text(), "ktconf_write_smtp: null smtp conf obj\n");

  // Without its directory the file cannot be created; the writer reports it
  // under the reader's name.
  ASSERT_EQ(rmdir(g_conf.c_str()), 0);
  KtSet *node = NodeOf({{"timeout", "30"}});
  zaric_test::OutputCapture no_dir;
  EXPECT_EQ(write_(node), -1);
  EXPECT_EQ(no_dir.text().rfind("ktconf_read_smtp: could not open smtp.conf: ", 0), 0u)
      << no_dir.text();
  ktobj_free(node);
}

}  // namespace
