// The test categorisation server's command line and its table: which
// command lines and rows it takes, and which row a URL's host finds.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/argv.h"
#include "tools/wox_test_server/wox_serve.h"
#include "tools/wox_test_server/wox_table.h"

namespace {

// Parse puts a fixed program name in front of |args| and hands the argc/argv pair to
// wox_tool::ParseOptions, whose result and |error| it returns.
bool Parse(const std::vector<std::string> &args, wox_tool::Options *out, std::string *error) {
  zaric_test::Argv argv("wox_test_server", args);
  return wox_tool::ParseOptions(argv.argc(), argv.argv(), out, error);
}

// Only -p is given here, the one option the parser requires, so every other field shows its
// default. The later parses in this test reuse |o|.
TEST(WoxTestServerOptions, TakesGoodCommandLines) {
  wox_tool::Options o;
  std::string error;
  ASSERT_TRUE(Parse({"-p", "5000"}, &o, &error)) << error;
  EXPECT_EQ(o.port, 5000);
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.version, 1);
  EXPECT_EQ(o.mask_len, 32);
  EXPECT_EQ(o.entries, (std::vector<std::string>{"cat0", "cat1", "cat2", "cat3", "cat4", "cat5",
                                                 "cat6", "cat7"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.description, "wox test server");
  EXPECT_EQ(o.wait_ms, 2000);
  EXPECT_EQ(o.conn_buf_size, 0);
  EXPECT_TRUE(o.table.empty() && o.record.empty() && o.corpus.empty());

  // Every option is given once, except -q, which is given twice. Both URLs end up in the set, so a
  // repeated -q adds to it rather than replacing it. -V takes a negative version, and -p 65535,
  // the top of the port range, is accepted although it comes last.
  ASSERT_TRUE(Parse({"-a", "127.0.0.2",    "-V", "-3",         "-M", "40",
                     "-E", "news,,sport",  "-S", "7",          "-D", "a server with blanks",
                     "-t", "table",        "-q", "http://q/1", "-q", "http://q/2",
                     "-L", "http://late/", "-w", "0",          "-r", "rec",
                     "-R", "corpus",       "-c", "8388608",    "-p", "65535"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.address, "127.0.0.2");
  EXPECT_EQ(o.port, 65535);
  EXPECT_EQ(o.version, -3);
  EXPECT_EQ(o.mask_len, 40);
  EXPECT_EQ(o.entries, (std::vector<std::string>{"news", "", "sport"}));
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.description, "a server with blanks");
  EXPECT_EQ(o.table, "table");
  EXPECT_EQ(o.quiet.size(), 2u);
  EXPECT_EQ(o.quiet.count("http://q/2"), 1u);
  EXPECT_EQ(o.late.count("http://late/"), 1u);
  EXPECT_EQ(o.wait_ms, 0);
  EXPECT_EQ(o.record, "rec");
  EXPECT_EQ(o.corpus, "corpus");
  EXPECT_EQ(o.conn_buf_size, 8388608);

  // An empty -E value gives no entries at all, whereas "news,,sport" above keeps its empty middle
  // entry. "-w next" gives the constant kWaitForNext instead of a number.
  ASSERT_TRUE(Parse({"-p", "1", "-E", ""}, &o, &error)) << error;
  EXPECT_TRUE(o.entries.empty());
  ASSERT_TRUE(Parse({"-p", "1", "-w", "next"}, &o, &error)) << error;
  EXPECT_EQ(o.wait_ms, wox_tool::kWaitForNext);
}

// Each row only has to find its message inside the error, so the parser's text may hold more
// around it. "bad value for -a" and "bad value for -V" are checked without the value. Ports 0 and
// 65536 both fail, so the accepted range is 1 to 65535.
TEST(WoxTestServerOptions, RefusesBadCommandLines) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {"no port", {"-V", "1"}, "the port (-p PORT) is required"},
      {"port 0", {"-p", "0"}, "bad value for -p: 0"},
      {"port too large", {"-p", "65536"}, "bad value for -p: 65536"},
      {"unknown option", {"-p", "5000", "-x", "1"}, "unknown option -x"},
      {"a word, not an option", {"-p", "5000", "url"}, "unknown option url"},
      {"missing value", {"-p"}, "option -p needs a value"},
      {"address not dotted IPv4", {"-p", "5000", "-a", "localhost"}, "bad value for -a"},
      {"version not a number", {"-p", "5000", "-V", "one"}, "bad value for -V: one"},
      {"version past 32 bits", {"-p", "5000", "-V", "4294967296"}, "bad value for -V"},
      {"mask length with a fraction", {"-p", "5000", "-M", "1.5"}, "bad value for -M: 1.5"},
      {"negative wait", {"-p", "5000", "-w", "-1"}, "bad value for -w: -1"},
      {"wait neither a number nor next", {"-p", "5000", "-w", "Next"}, "bad value for -w: Next"},
      {"connection buffer 0", {"-p", "5000", "-c", "0"}, "bad value for -c: 0"},
      {"empty table name", {"-p", "5000", "-t", ""}, "bad value for -t"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    wox_tool::Options o;
    std::string error;
    EXPECT_FALSE(Parse(row.args, &o, &error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

// Parse skips the comment line, the empty line and the line of only blanks and a tab. It accepts a
// CRLF ending and a last line with no newline. A VALUE of 4294967295, the largest 32-bit unsigned
// number, is taken.
TEST(WoxTestServerTable, ReadsRowsAndEntries) {
  wox_tool::Table table;
  std::string error;
  ASSERT_TRUE(
      table.Parse("# a comment\n"
                  "\n"
                  "   \t\n"
                  "News.Example 0,3,40 http://block.example/x 4294967295 "
                  "-,10.0.0.1,80,0 loc,with,commas,192.168.1.2,65535,2\r\n"
                  "plain.example - none 0",
                  &error))
      << error;
  EXPECT_EQ(table.size(), 2u);
  // The row was written "News.Example" but is found with the lower-case host, so hosts compare
  // without regard to case.
  const wox_tool::TableRow *row = table.Lookup("news.example");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->bits, (std::vector<int>{0, 3, 40}));
  EXPECT_EQ(row->redirect, "http://block.example/x");
  EXPECT_EQ(row->value, 4294967295u);
  ASSERT_EQ(row->entries.size(), 2u);
  // A "-" locator gives an empty locator. The locator takes all text before the last three
  // comma-separated fields (address, port, type), which is why "loc,with,commas" keeps its commas.
  EXPECT_EQ(row->entries[0].locator, "");
  EXPECT_EQ(row->entries[0].ip, htonl(0x0A000001));
  EXPECT_EQ(row->entries[0].port, 80);
  EXPECT_EQ(row->entries[0].mask_type, 0);
  EXPECT_EQ(row->entries[1].locator, "loc,with,commas");
  EXPECT_EQ(row->entries[1].ip, htonl(0xC0A80102));
  EXPECT_EQ(row->entries[1].port, 65535);
  EXPECT_EQ(row->entries[1].mask_type, 2);
  row = table.Lookup("plain.example");
  ASSERT_NE(row, nullptr);
  // A "-" in the BITS field gives an empty list of bits.
  EXPECT_TRUE(row->bits.empty());
  EXPECT_EQ(row->redirect, "none");
  EXPECT_TRUE(row->entries.empty());
}

TEST(WoxTestServerTable, RefusesBadRows) {
  struct Row {
    const char *name;
    const char *text;
    const char *message;
  } rows[] = {
      {"too few fields", "ok.example - none 0\n\na.example 1 none\n", "line 3: needs HOST"},
      {"bit not a number", "a.example 1,x none 0", "line 1: bad BITS"},
      {"empty bit", "a.example 1,,2 none 0", "line 1: bad BITS"},
      {"negative bit", "a.example -1 none 0", "line 1: bad BITS"},
      {"value past 32 bits", "a.example - none 4294967296", "line 1: bad VALUE"},
      {"negative value", "a.example - none -1", "line 1: bad VALUE"},
      {"entry without type", "a.example - none 0 -,10.0.0.1,80", "line 1: bad ENTRY"},
      {"entry address not IPv4", "a.example - none 0 -,host,80,0", "line 1: bad ENTRY"},
      {"entry port too large", "a.example - none 0 -,10.0.0.1,65536,0", "line 1: bad ENTRY"},
      {"entry type not a number", "a.example - none 0 -,10.0.0.1,80,x", "line 1: bad ENTRY"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    wox_tool::Table table;
    std::string error;
    EXPECT_FALSE(table.Parse(row.text, &error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

// Lookup takes the host out of a URL by dropping the scheme, port, path, query and fragment, and
// folds its case. It then tries the host itself and each parent that starts after a dot, so the
// longest matching row wins. Of two rows for one host, the later one is kept.
TEST(WoxTestServerTable, MatchesTheHostOrItsNearestParent) {
  wox_tool::Table table;
  std::string error;
  ASSERT_TRUE(
      table.Parse("example.com 1 none 1\n"
                  "a.example.com 2 none 2\n"
                  "example.org 3 none 3\n"
                  "example.org 4 none 4\n",
                  &error))
      << error;
  struct Row {
    const char *name;
    const char *url;
    // The row value 0 stands for no row, which is why no row of the table uses value 0.
    int value;  // the row found; 0: none
  } rows[] = {
      {"the domain itself", "example.com", 1},
      {"a subdomain", "www.example.com", 1},
      {"the longer row wins", "x.y.a.example.com", 2},
      {"the longer row itself", "a.example.com", 2},
      {"a sibling of the longer row", "b.example.com", 1},
      {"scheme, port and path", "https://a.example.com:8443/p/a.example.org", 2},
      {"query right after the host", "http://www.example.com?q=1", 1},
      {"fragment right after the host", "www.example.com#top", 1},
      {"upper case", "HTTP://WWW.EXAMPLE.COM/Path", 1},
      {"a suffix without the dot", "badexample.com", 0},
      {"the parent's parent only", "com", 0},
      {"a URL inside the path", "other.test/?u=http://example.com", 0},
      {"no host at all", "", 0},
      {"the last of a repeated row", "example.org", 4},
      {"no row", "http://unknown.test/", 0},
  };
  // The value of the row found tells which row Lookup chose. A null result is counted as 0.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const wox_tool::TableRow *found = table.Lookup(row.url);
    EXPECT_EQ(found != nullptr ? static_cast<int>(found->value) : 0, row.value);
  }
}

}  // namespace
