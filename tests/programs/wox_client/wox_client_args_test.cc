/*
 * Tests wox_client's argument parsing and URL list building against tables of expected results.
 * Each argument row goes through wox_client_parse_args, and on success the argc it leaves is
 * passed to wox_client_urls_from_args. File rows are written to a temporary file and read with
 * wox_client_urls_from_file. The URL lists used are 1-based, with null at index 0 and after the
 * last entry, and each list is released with wox_client_urls_free.
 */
#include "programs/wox_client/wox_client_args.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/argv.h"
#include "tests/support/file_capture.h"
#include "tests/support/subprocess.h"

namespace {

using Capture = zaric_test::FileCapture;

// The list is 1-based, so entries 1 through count are copied and the null at index 0 is skipped.
std::vector<std::string> Urls(const zaric::WoxUrlList &list) {
  std::vector<std::string> out;
  for (int i = 1; i <= list.count; ++i) {
    out.emplace_back(list.urls[i]);
  }
  return out;
}

struct ArgsRow {
  const char *name;
  std::vector<std::string> args;  // after the program name
  // A status of 9 means the usage text was printed; the remaining fields are then not checked.
  int status;                     // 0 or 9 (the usage)
  bool file_mode;
  std::string file;
  int bad_dict;
  int rounds;
  std::vector<std::string> urls;  // what is left for the URL list
};

// The rows expect the options to be dropped from what is left. For example, "u1 -n 2" gives rounds
// 2 and the list {"u1"}, while file mode leaves "-f list" in the list.
const ArgsRow kArgsRows[] = {
    {"urls only", {"u1", "u2"}, 0, false, "", 0, 1, {"u1", "u2"}},
    {"rounds and bad dictionary", {"u1", "u2", "-n", "3", "-b"}, 0, false, "", 1, 3, {"u1", "u2"}},
    {"rounds last", {"u1", "-n", "2"}, 0, false, "", 0, 2, {"u1"}},
    {"bad dictionary alone", {"u1", "-b"}, 0, false, "", 1, 1, {"u1"}},
    {"file mode", {"-f", "list", "-n", "3", "-b"}, 0, true, "list", 1, 3, {"-f", "list"}},
    // The first word is not checked: it is where a "-v" setting may stand.
    {"dash word first", {"-x", "u2"}, 0, false, "", 0, 1, {"-x", "u2"}},
    {"no rounds", {"u1", "-n", "0"}, 9, false, "", 0, 1, {}},
    {"rounds not a number", {"u1", "-n", "many"}, 9, false, "", 0, 1, {}},
    {"no argument", {}, 9, false, "", 0, 1, {}},
    {"file option without file", {"-f"}, 9, false, "", 0, 1, {}},
    {"rounds without url", {"-n", "3"}, 9, false, "", 0, 1, {}},
    {"bad dictionary without url", {"-b"}, 9, false, "", 0, 1, {}},
    {"lone option", {"-x"}, 9, false, "", 0, 1, {}},
    {"option among the urls", {"u1", "-x", "u3"}, 9, false, "", 0, 1, {}},
    {"bad dictionary not last", {"u1", "-b", "u2"}, 9, false, "", 0, 1, {}},
};

TEST(WoxClientArgs, CommandLines) {
  for (const ArgsRow &row : kArgsRows) {
    SCOPED_TRACE(row.name);
    zaric_test::Argv argv("wox_client", row.args);
    int argc = argv.argc();
    zaric::WoxClientOptions options;
    Capture err;
    // parse_args may lower argc through the pointer, and that reduced count is what urls_from_args
    // receives.
    int status = zaric::wox_client_parse_args(&options, err.file(), &argc, argv.argv());
    ASSERT_EQ(status, row.status);
    if (status != 0) {
      // rfind with position 0 only checks that the error output starts with the two usage lines;
      // more text may follow.
      EXPECT_EQ(err.Text().rfind("Usage: wox_client  url1 [url2 [url3 [..]]] [-n <number>] [-b]\n"
                                 "   or: wox_client  -f <url-file> [-n <number>] [-b]\n",
                                 0),
                0u);
      continue;
    }
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(options.file_mode, row.file_mode);
    EXPECT_EQ(options.url_file != nullptr ? options.url_file : "", row.file);
    EXPECT_EQ(options.bad_dict, row.bad_dict);
    EXPECT_EQ(options.rounds, row.rounds);
    zaric::WoxUrlList list;
    ASSERT_EQ(zaric::wox_client_urls_from_args(&list, err.file(), argc, argv.argv()), 0);
    EXPECT_EQ(Urls(list), row.urls);
    // Both ends of the list must be null, at index 0 and at count + 1.
    EXPECT_EQ(list.urls[0], nullptr);
    EXPECT_EQ(list.urls[list.count + 1], nullptr);
    zaric::wox_client_urls_free(&list);
  }
}

struct FileRow {
  const char *name;
  std::string content;
  std::vector<std::string> urls;
};

// These lines are longer than common fixed buffers (70000 is above 65535), so they check that
// lines come back whole.
const std::string kLong300(300, 'w');
const std::string kLong70k(70000, 'q');

// A CR ends a line and everything up to the next LF is dropped. An empty file gives no entries,
// while a lone line end gives one empty entry.
const FileRow kFileRows[] = {
    {"line feeds", "a.example\nb.example\n", {"a.example", "b.example"}},
    {"CR LF", "a.example\r\nb.example\r\n", {"a.example", "b.example"}},
    {"300 characters", "x\n" + kLong300 + "\ny\n", {"x", kLong300, "y"}},
    {"very long line", kLong70k + "\n", {kLong70k}},
    {"empty line", "a\n\nb\n", {"a", "", "b"}},
    {"last line without end", "a\nb", {"a", "b"}},
    {"cut at the first CR", "a\rjunk\nb\n", {"a", "b"}},
    {"empty file", "", {}},
    {"a line end only", "\n", {""}},
};

TEST(WoxClientArgs, UrlFile) {
  const std::string dir = zaric_test::TempDir();
  for (const FileRow &row : kFileRows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir + "/urls";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << row.content;
    }
    zaric::WoxUrlList list;
    Capture err;
    ASSERT_EQ(zaric::wox_client_urls_from_file(&list, err.file(), path.c_str()), 0);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(Urls(list), row.urls);
    EXPECT_EQ(list.urls[list.count + 1], nullptr);
    zaric::wox_client_urls_free(&list);
  }
}

TEST(WoxClientArgs, MissingUrlFile) {
  const std::string path = zaric_test::TempDir() + "/absent";
  zaric::WoxUrlList list;
  Capture err;
  EXPECT_EQ(zaric::wox_client_urls_from_file(&list, err.file(), path.c_str()), 1);
  EXPECT_EQ(err.Text(), "Can't open file " + path + "\n");
  // On a failed open the list is left with null urls and a count of 0.
  EXPECT_EQ(list.urls, nullptr);
  EXPECT_EQ(list.count, 0);
}

}  // namespace
