// PelcAdmin's command line, token file, command check, status table, exit
// codes and reply printing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/herror.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "tests/support/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies a list's (type, value) pairs in iteration order, so lists compare with ==. It stops at
// the first non-zero get_next, or at once when no iterator was made.
Pairs PairsOf(const assert_t *list) {
  Pairs out;
  assert_t_iter *iter = assert_t_iter_create(list, nullptr);
  const char *type = nullptr;
  const char *value = nullptr;
  while (iter != nullptr && assert_t_iter_get_next(iter, &type, &value) == 0) {
    out.emplace_back(type, value);
  }
  assert_t_iter_destroy(iter);
  return out;
}

// Maps null to "(null)", so optional outputs compare and print in failures.
std::string Str(const char *s) {
  return s != nullptr ? s : "(null)";
}

// A writable argument vector as main receives it.
class Argv {
 public:
  // The program name goes in before any pointer is taken, because inserting may move the strings.
  // Each pointer aims into words_, so writes made by the parser through argv show up in word().
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "PelcAdmin");
    for (std::string &word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  // Counts the program name, as main's argc does.
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }
  // The bytes of word |i| as the process shows them, NULs included.
  const std::string &word(int i) const { return words_[i]; }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

// Each case starts with quiet output and no verbose mode, and collects the
// lines of the topic "PA" (which "-d" would also turn on).
class PelcAdminCmdline : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    herror_set_topic("PA", 3);
    herror_set_output_func(&PelcAdminCmdline::Take, this);
  }
  void TearDown() override {
    herror_set_output_func(nullptr, nullptr);
    Reset();
  }
  // "-v" and "-d" set pa_verbose and the "PA" topic during a parse. Both are reset so nothing
  // carries into the next case.
  static void Reset() {
    zaric::herror_reset_topics();
    pa_verbose = 0;
  }
  static int Take(const char *line, void *self) {
    static_cast<PelcAdminCmdline *>(self)->log_ += line;
    return 0;
  }

  // Creates the temporary directory on first use; later files share it. Binary mode writes the
  // content byte for byte, NULs included.
  std::string WriteFile(const std::string &name, const std::string &content) {
    if (dir_.empty()) {
      dir_ = zaric_test::TempDir();
    }
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string log_;
  std::string dir_;
};

// One parse and what it gave.
struct Parsed {
  int rc = 0;
  char *command = nullptr;
  char *name = nullptr;
  char *password = nullptr;
  char *host = nullptr;
  PaCommand cmd{};
  Pairs tokens;
};

// Each parse gets a fresh token list, copied into pairs and destroyed. The four output strings
// stay with Parsed until Free.
Parsed Parse(Argv *args) {
  Parsed p;
  assert_t *tokens = assert_t_create();
  p.rc = parse_command_line(args->argc(), args->argv(), &p.command, &p.name, &p.password,
                            &p.host, &p.cmd, tokens);
  p.tokens = PairsOf(tokens);
  assert_t_destroy(tokens);
  return p;
}

// free on null does nothing, so this is also called after failed parses, whose outputs stay null.
void Free(Parsed *p) {
  free(p->command);
  free(p->name);
  free(p->password);
  free(p->host);
}

TEST_F(PelcAdminCmdline, ParseCommandLine) {
  // These files are written before the rows are built, so dir_ is set when a row uses dir_ +
  // "/none".
  std::string file = WriteFile("tokens", "a=1\nb=2\n");
  std::string bad_file = WriteFile("bad", "a=1\nnovalue\n");
  struct Row {
    const char *name;
    std::vector<std::string> args;  // after the program name
    int rc;
    const char *message;  // a line of the log, or ""
    const char *name_out;
    const char *password;
    const char *host;
    bool no_fingerprint;
    Pairs tokens;
  };
  const Row rows[] = {
      {"every option and two tokens",
       {"addapp", "-id", "admin", "-pswd", "secret", "-mgmt", "127.0.0.9", "fingerprint=A B C",
        "name=x"},
       0, "", "admin", "secret", "127.0.0.9", false,
       {{"fingerprint", "A B C"}, {"name", "x"}}},
      {"three words after the program", {"addapp", "-id", "a"}, -9,
       "parse_command_line: Missing command line parameters", nullptr, nullptr, nullptr, false, {}},
      {"id twice", {"addapp", "-id", "a", "-id", "b", "x=1"}, -9,
       "parse_command_line: admin id defined more than once", nullptr, nullptr, nullptr, false, {}},
      {"pswd twice", {"addapp", "-pswd", "a", "-pswd", "b", "x=1"}, -9,
       "parse_command_line: admin pswd defined more than once", nullptr, nullptr, nullptr, false,
       {}},
      {"mgmt twice", {"addapp", "-mgmt", "h", "-mgmt", "h", "x=1"}, -9,
       "parse_command_line: mgmt defined more than once", nullptr, nullptr, nullptr, false, {}},
      {"no_fingerprint twice", {"addapp", "-no_fingerprint", "-no_fingerprint", "x=1"}, -9,
       "parse_command_line: fingerprints referenced more than once", nullptr, nullptr, nullptr,
       false, {}},
      {"f twice", {"addapp", "-f", file, "-f", file, "x=1"}, -9,
       "parse_command_line: conf. file defined more than once", nullptr, nullptr, nullptr, false,
       {{"a", "1"}, {"b", "2"}}},
      // An option last on the line has no value: refused, never read past
      // the vector's end.
      {"mgmt last", {"addapp", "-id", "a", "-mgmt"}, -9, "-mgmt is missing its value", nullptr,
       nullptr, nullptr, false, {}},
      {"f last", {"addapp", "-id", "a", "-f"}, -9, "-f is missing its value", nullptr, nullptr,
       nullptr, false, {}},
      {"verbose and debug repeat freely", {"addapp", "-v", "-d", "-v", "-d", "x=1"}, 0, "",
       nullptr, nullptr, nullptr, false, {{"x", "1"}}},
      {"a token word without '='", {"addapp", "-id", "a", "name"}, -9,
       "parse_command_line: Error while parsing command line", nullptr, nullptr, nullptr, false,
       {}},
      {"a token without a name", {"addapp", "-id", "a", " \t=v"}, -9,
       "parse_command_line: Error while parsing command line", nullptr, nullptr, nullptr, false,
       {}},
      {"token word and value trimmed", {"addapp", "-id", "a", " \tname  extra = \t v 1 \t", "e="},
       0, "", "a", nullptr, nullptr, false, {{"name", "v 1"}, {"e", ""}}},
      {"the value splits at the first '='", {"addapp", "-id", "a", "k=v=w"}, 0, "", "a", nullptr,
       nullptr, false, {{"k", "v=w"}}},
      // The first word without '-' starts the tokens: an option after it is
      // a token word, and without '=' an error.
      {"option word after a token", {"addapp", "x=1", "-mgmt=h", "-id"}, -9,
       "parse_command_line: Error while parsing command line", nullptr, nullptr, nullptr, false,
       {{"x", "1"}, {"-mgmt", "h"}}},
      {"an option's value is not an option", {"addapp", "-id", "-pswd", "-mgmt", "-f", "x=1"}, 0,
       "", "-pswd", nullptr, "-f", false, {{"x", "1"}}},
      {"unknown options are ignored", {"addapp", "-zzz", "-id", "a", "x=1"}, 0, "", "a", nullptr,
       nullptr, false, {{"x", "1"}}},
      {"no tokens at all", {"addapp", "-id", "a", "-no_fingerprint"}, 0, "", "a", nullptr, nullptr,
       true, {}},
      {"token file at its place", {"addapp", "-id", "a", "-f", file, "c=3"}, 0, "", "a", nullptr,
       nullptr, false, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"token file that fails", {"addapp", "-id", "a", "-f", bad_file, "c=3"}, -9,
       "parse_command_line: Error while parsing conf. file (", nullptr, nullptr, nullptr, false,
       {{"a", "1"}}},
      {"token file that cannot be opened", {"addapp", "-f", dir_ + "/none", "-id", "a"}, -9,
       "parse_conf_file: Unable to open conf file", nullptr, nullptr, nullptr, false, {}},
  };
  // Each row parses its own Argv and starts with an empty log.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    Argv args(row.args);
    Parsed p = Parse(&args);
    EXPECT_EQ(p.rc, row.rc);
    // An empty message matches any log, so those rows check nothing there.
    EXPECT_THAT(log_, HasSubstr(row.message));
    // Tokens are compared on failure too: the list keeps what was added before the error. For
    // example, "f twice" keeps a=1 and b=2 from the first file. "option word after a token" keeps
    // x=1 and -mgmt=h before "-id" fails.
    EXPECT_EQ(p.tokens, row.tokens);
    if (row.rc == 0) {
      EXPECT_EQ(Str(p.command), "addapp");
      EXPECT_EQ(Str(p.name), Str(row.name_out));
      EXPECT_EQ(Str(p.password), Str(row.password));
      EXPECT_EQ(Str(p.host), Str(row.host));
      // fingerprint_switch is set only when "-no_fingerprint" was on the line.
      EXPECT_EQ(p.cmd.fingerprint_switch != nullptr, row.no_fingerprint);
    } else {
      // A failed parse hands nothing out (the sanitizer build checks that
      // nothing leaks).
      EXPECT_EQ(p.command, nullptr);
      EXPECT_EQ(p.name, nullptr);
      EXPECT_EQ(p.password, nullptr);
      EXPECT_EQ(p.host, nullptr);
    }
    Free(&p);
  }
}

// The switch field holds the argv word itself, not a copy of another text.
TEST_F(PelcAdminCmdline, SwitchIsTheWordItself) {
  Argv args({"addapp", "-no_fingerprint", "-id", "a", "x=1"});
  Parsed p = Parse(&args);
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.cmd.fingerprint_switch, "-no_fingerprint");
  Free(&p);
}

// The parser hands back the password and blanks its word in argv. The word at index 5 ("secret", 6
// characters) becomes 6 NULs, while the admin id at index 3 stays as typed.
TEST_F(PelcAdminCmdline, PasswordLeavesTheCommandLine) {
  Argv args({"addapp", "-id", "admin", "-pswd", "secret", "-mgmt", "h", "x=1"});
  Parsed p = Parse(&args);
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.password, "secret");
  EXPECT_EQ(args.word(5), std::string(6, '\0'));
  EXPECT_EQ(args.word(3), "admin");
  EXPECT_THAT(log_, Not(HasSubstr("secret")));
  Free(&p);
}

// Output goes back to stderr and topics are cleared, so the lines "-v" prints and the level "-d"
// sets are seen from a clean state. A second "-v" still leaves pa_verbose at 1. "-d" enables "PA"
// up to sub-level 3 but not 4.
TEST_F(PelcAdminCmdline, VerboseAndDebugSwitches) {
  herror_set_output_func(nullptr, nullptr);
  zaric::herror_reset_topics();
  Argv args({"addapp", "-v", "-v", "-d", "x=1"});
  testing::internal::CaptureStderr();
  Parsed p = Parse(&args);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(pa_verbose, 1);
  EXPECT_EQ(err,
            "\nRunning Pelcing Administrator client in verbose mode\n"
            "\nParsing command line\n");
  EXPECT_EQ(herror_topic_enabled("PA", 3), 1);
  EXPECT_EQ(herror_topic_enabled("PA", 4), 0);
  Free(&p);
}

// A null argv is refused with -15, even with argc 5.
TEST_F(PelcAdminCmdline, NullArguments) {
  char *out = nullptr;
  PaCommand cmd{};
  EXPECT_EQ(parse_command_line(5, nullptr, &out, &out, &out, &out, &cmd, nullptr), -15);
}

TEST_F(PelcAdminCmdline, ParseConfFile) {
  // "k=" plus 1021 characters makes 1023, the longest line accepted. One more character gives
  // "Line longer" and an empty list.
  std::string long_ok(1023 - 2, 'v');  // "k=" and 1021 characters
  struct Row {
    const char *name;
    std::string content;
    int rc;
    const char *message;
    Pairs tokens;
  };
  // A line of blanks is not skipped but refused, unlike an empty line or a '#' line.
  const Row rows[] = {
      {"comments, blank lines, padded values, last line without newline",
       "# a comment\n\nname = \t value one \t\n\tsecond\tword=2\n#x\nlast=3", 0, "",
       {{"name", "value one"}, {"second", "2"}, {"last", "3"}}},
      {"empty file", "", 0, "", {}},
      {"empty value", "k=\n", 0, "", {{"k", ""}}},
      {"line without '='", "a=1\nx\nb=2\n", -1, "parse_conf_file: NULL token or value encountered",
       {{"a", "1"}}},
      {"line without '=' at the end", "a=1\nx", -1,
       "parse_conf_file: NULL token or value encountered", {{"a", "1"}}},
      {"empty token", " =v\n", -1, "parse_conf_file: Error while scanning token\value", {}},
      {"a line of blanks is not skipped", "a=1\n  \n", -1,
       "parse_conf_file: NULL token or value encountered", {{"a", "1"}}},
      // A NUL ends a line's text: what is checked is what the list keeps.
      {"NUL before the token", std::string("\0\0 =v\n", 7), -1,
       "parse_conf_file: NULL token or value encountered", {}},
      {"NUL inside the value", std::string("k=ab \0cd\n", 9), 0, "", {{"k", "ab"}}},
      {"1023 characters", "k=" + long_ok + "\nb=2\n", 0, "", {{"k", long_ok}, {"b", "2"}}},
      {"1023 characters at the end", "k=" + long_ok, 0, "", {{"k", long_ok}}},
      // Read as two lines, its tail would be sent as a token of its own.
      {"1024 characters", "k=" + long_ok + "w\nb=2\n", -1, "parse_conf_file: Line longer", {}},
      {"1024 characters with '=' past the cut", std::string(1023, 'x') + "=v\n", -1,
       "parse_conf_file: Line longer", {}},
  };
  // Gives each row a file of its own name in the shared directory.
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    std::string path = WriteFile("conf" + std::to_string(n++), row.content);
    assert_t *list = assert_t_create();
    EXPECT_EQ(parse_conf_file(path.c_str(), list), row.rc);
    EXPECT_THAT(log_, HasSubstr(row.message));
    EXPECT_EQ(PairsOf(list), row.tokens);
    assert_t_destroy(list);
  }
}

TEST_F(PelcAdminCmdline, ConfFileThatCannotBeRead) {
  assert_t *list = assert_t_create();
  // Built from a file that exists, so only the name is missing, not the directory.
  std::string missing = WriteFile("present", "") + ".missing";
  EXPECT_EQ(parse_conf_file(missing.c_str(), list), -1);
  EXPECT_THAT(log_, HasSubstr("parse_conf_file: Unable to open conf file"));
  // A directory opens, but reading it fails.
  log_.clear();
  // A directory path and a null path also return -1. None of the three failures adds to the list.
  EXPECT_EQ(parse_conf_file(dir_.c_str(), list), -1);
  EXPECT_EQ(parse_conf_file(nullptr, list), -1);
  EXPECT_EQ(assert_t_n_elements(list), 0);
  assert_t_destroy(list);
}

TEST_F(PelcAdminCmdline, CheckCommandData) {
  assert_t *unique = assert_t_create();
  assert_t_add(unique, "fingerprint", "A B");
  assert_t_add(unique, "name", "x");
  // Holds "name" twice (values "x" and "z"), with "other" in between, so the duplicate is not
  // adjacent.
  assert_t *twice = assert_t_duplicate(unique);
  assert_t_add(twice, "other", "y");
  assert_t_add(twice, "name", "z");
  struct Row {
    const char *name;
    const char *command;
    const char *admin;
    const char *password;
    const char *host;
    const assert_t *tokens;
    int rc;
    const char *message;
  };
  // A null list returns -15; its log is not checked.
  const Row rows[] = {
      {"complete", "addapp", "a", "p", "h", unique, 0, ""},
      {"no command", nullptr, "a", "p", "h", unique, -3, "check_command_data: Missing parameters"},
      {"no name", "addapp", nullptr, "p", "h", unique, -3, "check_command_data: Missing parameters"},
      {"no password", "addapp", "a", nullptr, "h", unique, -3,
       "check_command_data: Missing parameters"},
      {"no host", "addapp", "a", "p", nullptr, unique, -3, "check_command_data: Missing parameters"},
      {"token twice", "addapp", "a", "p", "h", twice, -9,
       "check_command_data: Token 'name' appears more than once"},
      {"no list", "addapp", "a", "p", "h", nullptr, -15, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    EXPECT_EQ(check_command_data(row.command, row.admin, row.password, row.host, row.tokens),
              row.rc);
    EXPECT_THAT(log_, HasSubstr(row.message));
  }
  assert_t_destroy(unique);
  assert_t_destroy(twice);
}

TEST_F(PelcAdminCmdline, ErrorTexts) {
  const std::pair<int, const char *> rows[] = {
      {0, "Success"},
      {-1, "An object with the same name and different attributes is already defined"},
      {-3, "Missing Parameter"},
      {-8, "Failed to authenticate with management"},
      {-10, "Inconsistant parameters"},
      {-12, "Failed to connect to management machine"},
      {-13, "CERT hash fingerprints mismatch"},
      {-15, "General Error"},
      {-17, "Missing parameters or Parameters error"},
  };
  // Known codes map to fixed texts without logging anything.
  for (const auto &[code, text] : rows) {
    EXPECT_STREQ(pa_error_str(code), text) << code;
  }
  EXPECT_TRUE(log_.empty());
  // Codes outside the table (positive, just past -17, far below, a multiple of 256) give "Unknown"
  // and log the code.
  for (int code : {1, -18, -50, -256}) {
    SCOPED_TRACE(code);
    log_.clear();
    EXPECT_STREQ(pa_error_str(code), "Unknown");
    EXPECT_THAT(log_, HasSubstr("pa_error_str: Unknown error code (" + std::to_string(code) + ")"));
  }
}

// Negative statuses exit with their low byte, so -13 gives 256 - 13 = 243 and -257 gives 255. A
// status whose low byte is 0, such as -256, 256 or -512, exits with 241 instead. 241 is the low
// byte of -15, the general error.
TEST(PelcAdminExitStatus, LowByteAndNoFalseSuccess) {
  const std::pair<int, int> rows[] = {
      {0, 0},     {-13, 243}, {-12, 244}, {-11, 245}, {-9, 247}, {-8, 248}, {-3, 253},
      {-15, 241}, {-4, 252},  {5, 5},     {-257, 255},
      // The low byte is 0: exiting 0 would report a failure as success.
      {-256, 241}, {256, 241}, {-512, 241},
  };
  for (const auto &[status, code] : rows) {
    EXPECT_EQ(pa_exit_status(status), code) << status;
  }
}

// The callback prints each value to stderr, one per line, and removes "qvmi_error_message" from
// the list. It prints that message only in verbose mode. A failing status prints its table text
// first, "Unknown" outside the table. The status is stored into the PaCommand.
TEST_F(PelcAdminCmdline, ReplyCallbackPrintsValues) {
  struct Row {
    const char *name;
    int verbose;
    int status;
    Pairs tokens;
    bool with_list;
    std::string err;
    Pairs left;
  };
  const Row rows[] = {
      {"values one per line, message removed", 0, 0,
       {{"a", "one"}, {"qvmi_error_message", "note"}, {"b", "two"}}, true, "one\ntwo\n",
       {{"a", "one"}, {"b", "two"}}},
      {"message printed in verbose mode", 1, 0,
       {{"qvmi_error_message", "note"}, {"a", "one"}}, true,
       "\nReceived QVMI message: note\none\n", {{"a", "one"}}},
      {"daemon's failure with tokens", 0, -8, {{"a", "one"}}, true,
       "\nFailed to authenticate with management\none\n", {{"a", "one"}}},
      {"failure without tokens", 0, -12, {}, false, "\nFailed to connect to management machine\n",
       {}},
      {"status outside the table", 0, -300, {}, false, "\nUnknown\n", {}},
      {"success without tokens", 1, 0, {}, false, "", {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pa_verbose = row.verbose;
    // Rows without a list pass null, as a reply with no tokens.
    assert_t *list = nullptr;
    if (row.with_list) {
      list = assert_t_create();
      for (const auto &[type, value] : row.tokens) {
        assert_t_add(list, type.c_str(), value.c_str());
      }
    }
    PaCommand cmd{};
    // A value no row uses, so the callback's write of the status is visible.
    cmd.status = 77;
    testing::internal::CaptureStderr();
    int rc = pa_reply_callback(list, row.status, &cmd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(cmd.status, row.status);
    if (list != nullptr) {
      EXPECT_EQ(PairsOf(list), row.left);
      assert_t_destroy(list);
    }
  }
  // A null PaCommand is refused with -15.
  EXPECT_EQ(pa_reply_callback(nullptr, 0, nullptr), -15);
}

// Freeing clears the password and token pointers. A second free of the cleared record and a free
// of null both return without fault.
TEST_F(PelcAdminCmdline, CommandFreeWipesAndClears) {
  PaCommand cmd{};
  cmd.command = strdup("addapp");
  cmd.password = strdup("secret");
  cmd.tokens = assert_t_create();
  pa_command_free(&cmd);
  EXPECT_EQ(cmd.password, nullptr);
  EXPECT_EQ(cmd.tokens, nullptr);
  pa_command_free(&cmd);
  pa_command_free(nullptr);
}

TEST_F(PelcAdminCmdline, UsageText) {
  testing::internal::CaptureStderr();
  pa_usage();
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this checks that the text begins with the
  // usage line.
  EXPECT_EQ(err.rfind("\n\nUsage:\nPelcAdmin <PA command> [-v] [-d] -id <admin username>", 0), 0u);
  EXPECT_THAT(err, HasSubstr("< fingerprint=<\"fingerprint\"> | -no_fingerprint >:\n"));
  EXPECT_THAT(err, HasSubstr("    One of addnet|addprod|addapp|addsrvc|gencert\n"));
  EXPECT_THAT(err, HasSubstr("Notes:\n   Please refer to Quorvex QVRA documentation for further "
                             "information\n\n"));
}

}  // namespace
