// The daemon's command line: what each option sets, and the words that are
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/argv.h"
#include "tools/qvd_test_daemon/qvd_daemon.h"

namespace {

// Parse puts a fixed program name in front of |words| and turns them into an argc/argv pair, so
// ParseOptions sees exactly what main would get; the result and |error| are those of ParseOptions.
bool Parse(const std::vector<std::string> &words, qvd_daemon::Options *out, std::string *error) {
  zaric_test::Argv argv("qvd_test_daemon", words);
  return qvd_daemon::ParseOptions(argv.argc(), argv.argv(), out, error);
}

// kRequired holds the four options the parser demands (-a, -c, -n, -P). Each test starts from it,
// so only the words the test adds can set a value or make the parse fail.
const std::vector<std::string> kRequired = {"-a", "127.0.0.9", "-c", "id.p12", "-n", "CN=x",
                                            "-P", "policy.txt"};

TEST(QvdDaemonOptions, ReadsEveryOption) {
  std::vector<std::string> words = kRequired;
  // Each -t adds one pair in order and is split at its first '=' only, so "b=x=y" gives type "b"
  // and value "x=y". -s takes a negative number, and -d takes no value.
  words.insert(words.end(), {"-p", "18200", "-H", "2", "-s", "-8", "-t", "a=1", "-t", "b=x=y",
                             "-m", "all is well", "-D", "1500", "-d"});
  qvd_daemon::Options o;
  std::string error;
  ASSERT_TRUE(Parse(words, &o, &error)) << error;
  EXPECT_EQ(o.address, "127.0.0.9");
  EXPECT_EQ(o.p12, "id.p12");
  EXPECT_EQ(o.vix_name, "CN=x");
  EXPECT_EQ(o.policy, "policy.txt");
  EXPECT_EQ(o.port, 18200);
  EXPECT_EQ(o.hello_status, 2);
  EXPECT_EQ(o.status, -8);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(o.tokens, (std::vector<Pair>{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_TRUE(o.has_message);
  EXPECT_EQ(o.message, "all is well");
  EXPECT_EQ(o.delay_ms, 1500);
  EXPECT_TRUE(o.debug);
}

// With only the required options, every optional field keeps its default, port 18191 among them.
TEST(QvdDaemonOptions, Defaults) {
  qvd_daemon::Options o;
  std::string error;
  ASSERT_TRUE(Parse(kRequired, &o, &error)) << error;
  EXPECT_EQ(o.port, 18191);
  EXPECT_EQ(o.hello_status, 0);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.tokens.empty());
  EXPECT_FALSE(o.has_message);
  EXPECT_EQ(o.delay_ms, 0);
  EXPECT_FALSE(o.debug);
  std::vector<std::string> go = kRequired;
  // The word "go" gives no number but the constant kDelayUntilGo. The "Go" row below is refused,
  // so the word is matched case for case.
  go.insert(go.end(), {"-D", "go"});
  ASSERT_TRUE(Parse(go, &o, &error)) << error;
  EXPECT_EQ(o.delay_ms, qvd_daemon::kDelayUntilGo);
}

TEST(QvdDaemonOptions, RefusesBadWords) {
  struct Row {
    const char *name;
    std::vector<std::string> extra;
    const char *error;
  };
  // Each row's words follow kRequired, so the repeated -a is the second one given. The error must
  // equal the row's text exactly.
  const Row rows[] = {
      {"unknown option", {"-x", "1"}, "unknown option \"-x\""},
      {"positional word", {"addapp"}, "unknown option \"addapp\""},
      {"long option", {"--port", "1"}, "unknown option \"--port\""},
      {"value missing at the end", {"-s"}, "option -s needs a value"},
      {"repeated single option", {"-a", "127.0.0.3"}, "option -a given twice"},
      {"port out of range", {"-p", "65536"}, "bad value \"65536\" of option -p"},
      {"port with trailing text", {"-p", "18191x"}, "bad value \"18191x\" of option -p"},
      {"status not a number", {"-s", "ok"}, "bad value \"ok\" of option -s"},
      {"status beyond int", {"-s", "4294967296"}, "bad value \"4294967296\" of option -s"},
      {"token without '='", {"-t", "novalue"}, "bad value \"novalue\" of option -t"},
      {"token with empty type", {"-t", "=v"}, "bad value \"=v\" of option -t"},
      {"negative delay", {"-D", "-1"}, "bad value \"-1\" of option -D"},
      {"delay neither a number nor go", {"-D", "Go"}, "bad value \"Go\" of option -D"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> words = kRequired;
    words.insert(words.end(), row.extra.begin(), row.extra.end());
    qvd_daemon::Options o;
    std::string error;
    EXPECT_FALSE(Parse(words, &o, &error));
    EXPECT_EQ(error, row.error);
  }
  struct Required {
    const char *name;
    std::vector<std::string> words;
    const char *error;
  };
  // Each of these rows lacks one required option, so it builds the whole command line itself.
  // "address not dotted" shows that -a is checked for its form as well as for its presence.
  const Required required[] = {
      {"no address", {"-c", "p", "-n", "n", "-P", "f"}, "option -a is missing"},
      {"address not dotted", {"-a", "localhost", "-c", "p", "-n", "n", "-P", "f"},
       "bad value \"localhost\" of option -a"},
      {"no identity", {"-a", "127.0.0.2", "-n", "n", "-P", "f"}, "option -c is missing"},
      {"no policy", {"-a", "127.0.0.2", "-c", "p", "-n", "n"}, "option -P is missing"},
  };
  for (const Required &row : required) {
    SCOPED_TRACE(row.name);
    qvd_daemon::Options o;
    std::string error;
    EXPECT_FALSE(Parse(row.words, &o, &error));
    EXPECT_EQ(error, row.error);
  }
}

}  // namespace
