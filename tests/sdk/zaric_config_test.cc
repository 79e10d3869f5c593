// The configuration tree, the configuration-file grammar, the "-v" options
// and the SDK directory.
#include "sdk/zaric_config.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/set/ktset.h"
#include "sdk/zaric_errno.h"
#include "tests/support/subprocess.h"

namespace {

using Path = std::vector<const char *>;

// An environment with only what the configuration code reads: the tree and
// the SDK directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Each test points the SDK directory at the directory from zaric_test::TempDir and starts with a
  // new tree. The directory string is copied with strdup because TearDown frees it, and FileNames
  // swaps it the same way. A null tree fails the ASSERT, which ends the test before its body runs.
  void SetUp() override {
    dir_ = zaric_test::TempDir();
    env_.zaric_dir = strdup(dir_.c_str());
    env_.info = zaric_info_init();
    ASSERT_NE(env_.info, nullptr);
  }
  void TearDown() override {
    zaric_info_destroy(env_.info);
    free(env_.zaric_dir);
  }

  // The file is written in binary mode so the CR bytes in the CRLF cases reach the parser
  // unchanged. It goes under dir_, while the tests pass only the bare name to zaric_file2info, so
  // relative names are looked up in the SDK directory.
  void WriteFile(const char *name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // The value at a key path, or "<none>".
  std::string Get(const Path &path) {
    const char *value = nullptr;
    // zaric_get_conf takes a NULL-terminated variadic key path, so the path length picks a call
    // with that many words. Paths longer than three keep only their first three words. The empty
    // path reads the root's own value.
    switch (path.size()) {
      case 0:
        value = zaric_get_conf(&env_, nullptr);
        break;
      case 1:
        value = zaric_get_conf(&env_, path[0], nullptr);
        break;
      case 2:
        value = zaric_get_conf(&env_, path[0], path[1], nullptr);
        break;
      default:
        value = zaric_get_conf(&env_, path[0], path[1], path[2], nullptr);
        break;
    }
    return value != nullptr ? value : "<none>";
  }

  std::string dir_;
  ZaricEnv env_{};
};

// Builds one line of n blank-separated words ending in a newline; for example, Tokens(3) is "t0 t1
// t2\n". The grammar cases show that 99 tokens parse and 100 fail.
std::string Tokens(int n) {
  std::string line;
  for (int i = 0; i < n; ++i) {
    line += "t" + std::to_string(i) + (i + 1 < n ? " " : "\n");
  }
  return line;
}

TEST_F(ConfigTest, FileGrammar) {
  struct Case {
    const char *what;
    std::string text;
    bool ok;
    std::vector<std::pair<Path, const char *>> expect;
  };
  // After each parse, successful or not, the listed key paths are read back. For a failing file
  // this shows that lines before the bad one were stored and later lines were never read.
  const std::vector<Case> cases = {
      {"key path and value", "oxa_server port 18186\n", true, {{{"oxa_server", "port"}, "18186"}}},
      {"CRLF lines lose their CR", "a 1\r\nb c 2\r\n", true, {{{"a"}, "1"}, {{"b", "c"}, "2"}}},
      {"last line without line end", "a 1", true, {{{"a"}, "1"}}},
      {"blanks and tabs, empty lines", "\n \t\n\ta \t b\t 7 \n", true, {{{"a", "b"}, "7"}}},
      {"quoted value keeps its blanks", "a b \"x y\"\n", true, {{{"a", "b"}, "x y"}}},
      {"quoted value with CRLF", "a b \"x\ty z\"\r\n", true, {{{"a", "b"}, "x\ty z"}}},
      // The value ends at its closing quote, not at the line's last byte.
      {"blanks after a quoted value", "a b \"x y\"  \n", true, {{{"a", "b"}, "x y"}}},
      {"one quoted word as value", "key \"v\"\n", true, {{{"key"}, "v"}}},
      {"comment line", "# key value\nkey value2\n", true, {{{"key"}, "value2"}}},
      {"'#' elsewhere has no meaning", "key # text\n", true, {{{"key", "#"}, "text"}}},
      {"one token is the root's value", "rootvalue\n", true, {{{}, "rootvalue"}}},
      {"a later line replaces a value", "k 1\nk 2\n", true, {{{"k"}, "2"}}},
      {"99 tokens", Tokens(99), true, {}},
      // A quoted path token needs the line to end with a quote.
      {"quote in the path", "a \"b c\" d\nlater 1\n", false, {{{"later"}, "<none>"}}},
      {"first token quoted", "\"a b\" c\"\n", false, {}},
      {"a token identifier is a string",
       "before 1\n\"v\"\nafter 2\n",
       false,
       {{{"before"}, "1"}, {{"after"}, "<none>"}}},
      {"100 tokens stop reading",
       "before 1\n" + Tokens(100) + "after 2\n",
       false,
       {{{"before"}, "1"}, {{"t0"}, "<none>"}, {{"after"}, "<none>"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree per case keeps values from earlier cases from answering this case's lookups;
    // test.conf is overwritten each time.
    zaric_info_destroy(env_.info);
    env_.info = zaric_info_init();
    WriteFile("test.conf", c.text);
    EXPECT_EQ(zaric_file2info(&env_, "test.conf"), c.ok ? 0 : -1);
    for (const auto &[path, value] : c.expect) {
      EXPECT_EQ(Get(path), value);
    }
  }
}

// "k " plus 1021 x's is exactly 1023 characters, so the first piece ends right after the x's.
// "yyy\n" is then read as a one-token line, which per the grammar sets the root's value.
TEST_F(ConfigTest, LongLinesAreReadInPiecesOf1023) {
  // The first 1023 characters are a line of their own, the rest another.
  std::string value(1021, 'x');
  WriteFile("long.conf", "k " + value + "yyy\n");
  ASSERT_EQ(zaric_file2info(&env_, "long.conf"), 0);
  EXPECT_EQ(Get({"k"}), value);
  EXPECT_EQ(Get({}), "yyy");
}

// The SDK error code is reset before each call so that each check sees only what that call set. A
// missing file and a 600-character name both report kZaricErrFileOpen. A null name is only checked
// for its -1 result.
TEST_F(ConfigTest, FileErrors) {
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_file2info(&env_, "missing.conf"), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrFileOpen);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_file2info(&env_, std::string(600, 'n').c_str()), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrFileOpen);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_file2info(nullptr, "x"), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_file2info(&env_, nullptr), -1);
}

// With a null set, a new set is made, named after the file and typed "zaric_conf". The line "a b
// 1" becomes nested objects a, then b, then an innermost object whose name is the value "1".
TEST_F(ConfigTest, FileIntoANewSet) {
  WriteFile("own.conf", "a b 1\n");
  KtSet *set = zaric_conf_file2ktobj(&env_, "own.conf", nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(ktobj_name(set), "own.conf");
  EXPECT_STREQ(ktobj_get(set, "type"), "zaric_conf");
  EXPECT_STREQ(ktobj_name(ktobj_getobj(ktobj_getobj(set, "a", 0), "b", 0)), "1");
  ktobj_free(set);
  // A bad line frees the set made here (LSan shows a leak otherwise).
  WriteFile("bad.conf", "\"v\"\n");
  EXPECT_EQ(zaric_conf_file2ktobj(&env_, "bad.conf", nullptr), nullptr);
  // An empty path gives the new set back unchanged.
  set = zaric_conf_file2ktobj(&env_, "", nullptr);
  ASSERT_NE(set, nullptr);
  ktobj_free(set);
}

// The words after each "-v", up to the next "-v" or the end, form a key path whose last word is
// the value. The return value counts the "-v" words, and argc is cut to the index of the first
// one. "-V" is not an option, so it leaves argc and the tree alone.
TEST_F(ConfigTest, VOptions) {
  struct Case {
    const char *what;
    std::vector<const char *> argv;
    int rc;
    int argc;
    std::vector<std::pair<Path, const char *>> expect;
  };
  const std::vector<Case> cases = {
      {"one option", {"prog", "a", "-v", "k", "v"}, 1, 2, {{{"k"}, "v"}}},
      {"two options", {"prog", "-v", "a", "b", "-v", "c", "d"}, 2, 1, {{{"a"}, "b"}, {{"c"}, "d"}}},
      {"deep path",
       {"p", "-v", "oxa_server", "port", "18186"},
       1,
       1,
       {{{"oxa_server", "port"}, "18186"}}},
      {"empty option counts", {"p", "x", "-v"}, 1, 2, {}},
      {"no option", {"p", "-V", "kk", "v"}, 0, 4, {{{"kk"}, "<none>"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Builds a writable argv ending in a NULL entry, like the one main receives.
    std::vector<char *> argv;
    for (const char *word : c.argv) {
      argv.push_back(const_cast<char *>(word));
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(c.argv.size());
    EXPECT_EQ(zaric_config_argv(env_.info, argv.data(), &argc), c.rc);
    EXPECT_EQ(argc, c.argc);
    if (c.rc > 0) {
      // The first "-v" slot is overwritten with NULL, so argv ends where the new argc says it
      // does; in "one option" that is index 2.
      EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);  // the first "-v"
    }
    for (const auto &[path, value] : c.expect) {
      EXPECT_EQ(Get(path), value);
    }
  }
  int argc = 3;
  // A null argv counts no options and leaves argc unchanged.
  EXPECT_EQ(zaric_config_argv(env_.info, nullptr, &argc), 0);
  EXPECT_EQ(argc, 3);
}

TEST_F(ConfigTest, TreeValuesAndTypes) {
  char k[] = "k";
  char empty[] = "";
  char *empty_value[] = {k, empty};
  // zaric_info_set_path takes words whose last one is the value. Storing an empty value succeeds,
  // but the key then reads as missing.
  ASSERT_EQ(zaric_info_set_path(env_.info, empty_value, 2), 0);
  EXPECT_EQ(Get({"k"}), "<none>");  // an empty value reads as missing
  char v[] = "v";
  char *set_root[] = {v};
  ASSERT_EQ(zaric_info_set_path(env_.info, set_root, 1), 0);
  EXPECT_EQ(Get({}), "v");
  // Zero words store nothing and still return 0.
  EXPECT_EQ(zaric_info_set_path(env_.info, set_root, 0), 0);

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_info_set_path(nullptr, set_root, 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  // With this type the tree is refused by set_path, by zaric_get_conf and by info2str, each
  // reporting kZaricErrBadInfo.
  env_.info->type = 2;
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_info_set_path(env_.info, set_root, 1), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadInfo);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(Get({"k"}), "<none>");
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadInfo);
  EXPECT_EQ(info2str(env_.info, nullptr, 0), nullptr);
  // The set type is restored so that TearDown's zaric_info_destroy gets a tree of the type it was
  // made with.
  env_.info->type = ZARIC_INFO_TYPE_SET;
}

TEST_F(ConfigTest, VariadicGetAndSet) {
  // The variadic setter and getter take NULL-terminated word lists and work on the same tree
  // zaric_get_conf reads. Setting "file" again replaces "a.txt" with "b.txt".
  ASSERT_EQ(zaric_info_set(env_.info, "file", "a.txt", nullptr), 0);
  EXPECT_STREQ(zaric_info_get(env_.info, "file", nullptr), "a.txt");
  ASSERT_EQ(zaric_info_set(env_.info, "av_req_", "param", "p1", nullptr), 0);
  EXPECT_STREQ(zaric_info_get(env_.info, "av_req_", "param", nullptr), "p1");
  EXPECT_EQ(Get({"av_req_", "param"}), "p1");  // the same tree as zaric_get_conf
  ASSERT_EQ(zaric_info_set(env_.info, "file", "b.txt", nullptr), 0);
  EXPECT_STREQ(zaric_info_get(env_.info, "file", nullptr), "b.txt");

  // A missing path reads as NULL and creates nothing.
  std::string before = info2str(env_.info, nullptr, 0);
  EXPECT_EQ(zaric_info_get(env_.info, "av_req_", "nothing", nullptr), nullptr);
  EXPECT_EQ(zaric_info_get(env_.info, "none", nullptr), nullptr);
  EXPECT_EQ(std::string(info2str(env_.info, nullptr, 0)), before);
  EXPECT_EQ(zaric_info_set(env_.info, nullptr), 0);  // no words: nothing to store

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_info_get(nullptr, "file", nullptr), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_info_set(nullptr, "file", "x", nullptr), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

// Ten words, to spell out calls of a hundred.
#define TEN_WORDS "w", "w", "w", "w", "w", "w", "w", "w", "w", "w"
#define NINETY_WORDS \
  TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS, TEN_WORDS

// NINETY_WORDS plus nine more "w" make 99 path words, and with "deep" that is 100 words, the most
// one call takes.
TEST_F(ConfigTest, SetTakesAtMostAHundredWords) {
  // 99 path tokens and the value.
  ASSERT_EQ(zaric_info_set(env_.info, NINETY_WORDS, "w", "w", "w", "w", "w", "w", "w", "w", "w",
                           "deep", nullptr),
            0);
  EXPECT_STREQ(
      zaric_info_get(env_.info, NINETY_WORDS, "w", "w", "w", "w", "w", "w", "w", "w", "w", nullptr),
      "deep");

  // One word more is refused before anything is stored: a cut-off store
  // would have put "w" where "deep" is.
  ZARIC_SET_ERRNO(kZaricErrNone);
  // 90 + 10 = 100 path words plus "deeper" is 101 words. The call fails with kZaricErrBadArgument,
  // and "deep" is still in place afterward.
  EXPECT_EQ(zaric_info_set(env_.info, NINETY_WORDS, TEN_WORDS, "deeper", nullptr), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_STREQ(
      zaric_info_get(env_.info, NINETY_WORDS, "w", "w", "w", "w", "w", "w", "w", "w", "w", nullptr),
      "deep");
  // Nothing was stored under the 100-word path, so the refused call left no partial path behind.
  EXPECT_EQ(zaric_info_get(env_.info, NINETY_WORDS, TEN_WORDS, nullptr), nullptr);
}

#undef NINETY_WORDS
#undef TEN_WORDS

// The value "x y" holds a blank, so a round trip through info2str and str2info must keep it as one
// value. Re-serializing the copy must give identical text.
TEST_F(ConfigTest, TextFormRoundTrip) {
  char a[] = "a", b[] = "b", v[] = "x y", c[] = "c", w[] = "2";
  char *first[] = {a, b, v};
  char *second[] = {c, w};
  ASSERT_EQ(zaric_info_set_path(env_.info, first, 3), 0);
  ASSERT_EQ(zaric_info_set_path(env_.info, second, 2), 0);
  std::string text = info2str(env_.info, nullptr, 0);

  zaric_info *copy = zaric_info_init();
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(str2info(text.c_str(), copy), 0);
  EXPECT_EQ(std::string(info2str(copy, nullptr, 0)), text);

  // An empty text leaves the tree without a set, and its text empty.
  ASSERT_EQ(str2info("", copy), 0);
  EXPECT_EQ(copy->set, nullptr);
  EXPECT_STREQ(info2str(copy, nullptr, 0), "");
  char buffer[8] = "junk";
  EXPECT_STREQ(info2str(copy, buffer, sizeof(buffer)), "");

  ZARIC_SET_ERRNO(kZaricErrNone);
  // A malformed text fails with kZaricErrBadInfo and leaves the copy without a set.
  EXPECT_EQ(str2info("(unclosed :a", copy), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadInfo);
  EXPECT_EQ(copy->set, nullptr);
  zaric_info_destroy(copy);
}

// Relative names are joined to the directory with exactly one slash, whether or not the directory
// ends in one. Absolute names are used as they are.
TEST_F(ConfigTest, FileNames) {
  struct Case {
    const char *dir;
    const char *name;
    const char *full;  // NULL: fails
    size_t size;       // 0: exactly the needed size
  };
  const Case cases[] = {
      {"/d/sdk", "file.conf", "/d/sdk/file.conf", 0},
      {"/d/sdk/", "file.conf", "/d/sdk/file.conf", 0},
      {"/d/sdk", "/etc/abs.conf", "/etc/abs.conf", 0},
      {"/d/sdk", "sub/x", "/d/sdk/sub/x", 0},
      // one byte short of the needed size
      {"/d/sdk", "file.conf", nullptr, sizeof("/d/sdk/file.conf") - 1},
      {"/d/sdk/", "file.conf", nullptr, sizeof("/d/sdk/file.conf") - 1},
      {"/d/sdk", "/etc/abs.conf", nullptr, sizeof("/etc/abs.conf") - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    free(env_.zaric_dir);
    env_.zaric_dir = strdup(c.dir);
    char buffer[64];
    // A size of 0 in a case means strlen + 1: "/d/sdk/file.conf" is 16 characters and needs 17
    // bytes. The failing cases pass 16 bytes, which leaves no room for the terminator.
    size_t size = c.size != 0 ? c.size : (c.full != nullptr ? strlen(c.full) + 1 : 0);
    char *result = zaric_filename(&env_, c.name, buffer, size);
    if (c.full == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_EQ(result, buffer);
      EXPECT_STREQ(buffer, c.full);
    }
  }
  char buffer[8];
  // A null env, a null name, a null buffer or a zero size each make zaric_filename return NULL.
  EXPECT_EQ(zaric_filename(nullptr, "x", buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(zaric_filename(&env_, nullptr, buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(zaric_filename(&env_, "x", nullptr, sizeof(buffer)), nullptr);
  EXPECT_EQ(zaric_filename(&env_, "x", buffer, 0), nullptr);
}

// ZARICDIR is taken only when it names an existing directory; a missing directory or an unset
// variable gives ".". The caller's ZARICDIR is saved and set back at the end.
TEST(ZaricInitdir, TakesAnExistingZaricdirElseDot) {
  std::string saved = getenv("ZARICDIR") != nullptr ? getenv("ZARICDIR") : "";
  std::string existing = zaric_test::TempDir();
  struct Case {
    const char *what;
    const char *value;  // NULL: unset
    std::string dir;
  };
  const Case cases[] = {
      {"existing", existing.c_str(), existing},
      {"missing", "/nonexistent/zaric/dir", "."},
      {"unset", nullptr, "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value != nullptr) {
      setenv("ZARICDIR", c.value, 1);
    } else {
      unsetenv("ZARICDIR");
    }
    ZaricEnv env{};
    ASSERT_EQ(zaric_initdir(&env), 0);
    EXPECT_EQ(std::string(env.zaric_dir), c.dir);
    // Set once: a second call keeps it.
    setenv("ZARICDIR", "/", 1);
    EXPECT_EQ(zaric_initdir(&env), 0);
    EXPECT_EQ(std::string(env.zaric_dir), c.dir);
    // zaric_filename sets it on first use.
    ZaricEnv lazy{};
    char buffer[8];
    EXPECT_STREQ(zaric_filename(&lazy, "f", buffer, sizeof(buffer)), "/f");
    free(lazy.zaric_dir);
    free(env.zaric_dir);
  }
  // A null env makes zaric_initdir fail with -1.
  EXPECT_EQ(zaric_initdir(nullptr), -1);
  setenv("ZARICDIR", saved.c_str(), 1);
}

}  // namespace
