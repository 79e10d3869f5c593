#include "programs/PelcAdmin/murlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "tests/support/subprocess.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// An environment block as main's third argument gives it.
class EnvBlock {
 public:
  explicit EnvBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string &entry : entries_) {
      pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
  }
  char **get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char *> pointers_;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Every case starts from the process's start-up state of the output and of
// this library.
class Murlog : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    zaric::murlog_reset();
    zaric::herror_reset_topics();
    zaric::murlog_set_tracer_fn(nullptr);
    herror_set_debugger(0);
    herror_flags = 0;
    herror_debug_prefix = 0x103E;
    herror_error_prefix = 0x80;
    unsetenv("MURLOG_DBG_OPT");
  }
};

TEST_F(Murlog, EntriesSetTopicLevels) {
  struct Probe {
    const char *topic;
    int sub_level;
    int enabled;
  };
  struct Case {
    const char *name;
    const char *entry;
    int result;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"notice_is_below_the_programs_lines", "MURLOG_ALL_PA=NOTICE", 0, {{"PA", 0, 0}}},
      {"info_with_sub_level_0", "MURLOG_ALL_PA=INFO_0", 0, {{"PA", 0, 1}, {"PA", 1, 0}}},
      {"info_rare_ignores_case", "MURLOG_ALL_PA=info_rare", 0, {{"PA", 0, 1}, {"PA", 1, 0}}},
      {"info_3", "MURLOG_ALL_PA=INFO_3", 0, {{"PA", 3, 1}, {"PA", 4, 0}}},
      {"info_without_sub_level_is_5", "MURLOG_ALL_PA=INFO", 0, {{"PA", 5, 1}, {"PA", 6, 0}}},
      {"number_is_the_sub_level_of_level_4", "MURLOG_ALL_PA=7_1", 0, {{"PA", 7, 1}, {"PA", 8, 0}}},
      {"no_application_name", "MURLOG__PA=INFO_2", 0, {{"PA", 2, 1}, {"PA", 3, 0}}},
      {"all_sets_the_default", "MURLOG_ALL_ALL=INFO_1", 0, {{"ANY", 1, 1}, {"ANY", 2, 0}}},
      {"options_of_a_named_application", "MURLOG_DBG_OPT_x=INFO", -1, {}},
      {"all_prefix_is_case_sensitive", "MURLOG_all_PA=INFO", -1, {{"PA", 0, 0}}},
      {"lower_case_first_letter", "mURLOG__PA=INFO", -1, {{"PA", 0, 0}}},
      {"another_application", "MURLOG_APP_PA=INFO", -1, {{"PA", 0, 0}}},
      {"without_value", "MURLOG_ALL_PA", -1, {{"PA", 0, 0}}},
      {"prefix_only", "MURLOG__", -1, {}},
      {"not_ours", "PATH=/bin", -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    EXPECT_EQ(MurParseEnvEntry(c.entry), c.result);
    for (const Probe &p : c.probes) {
      EXPECT_EQ(herror_topic_enabled(p.topic, p.sub_level), p.enabled) << p.topic << " " << p.sub_level;
    }
  }
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_PA=7"), 0);
  EXPECT_EQ(herror_topic_max_level.level, 4);
  EXPECT_EQ(herror_topic_max_level.sub_level, 7);
  EXPECT_EQ(herror_flags, 0u);
}

TEST_F(Murlog, DefaultLevelKeepsItsSubLevel) {
  // A level word alone takes the default sub-level only at the default level.
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_ALL=INFO_2"), 0);
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_A="), 0);      // default level and sub-level
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_B=INFO"), 0);  // the default level too
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_C=WRN"), 0);
  EXPECT_EQ(herror_topic_enabled("A", 2), 1);
  EXPECT_EQ(herror_topic_enabled("A", 3), 0);
  EXPECT_EQ(herror_topic_enabled("B", 3), 0);
  EXPECT_EQ(herror_topic_enabled("C", 0), 0);
  // A number for "ALL" is the default sub-level of level 4.
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_ALL=1"), 0);
  EXPECT_EQ(MurParseEnvEntry("MURLOG_ALL_D=INFO"), 0);
  EXPECT_EQ(herror_topic_enabled("D", 1), 1);
  EXPECT_EQ(herror_topic_enabled("D", 2), 0);
}

TEST_F(Murlog, OptionWords) {
  struct Case {
    const char *name;
    const char *text;
    uint32_t flags;
    uint32_t debug_prefix;
    int logsize;
    int lognum;
  };
  const Case cases[] = {
      {"set_then_cleared", "time,-time", 0, 0x103E & ~0x2u, 0, 0},
      {"blanks_commas_and_case", "TID  topic,,Mid", 0x1104, 0x103E, 0, 0},
      {"routing_words_only_set_bits", "stderr2log msdev log2stderr", 0x8C0, 0x103E, 0, 0},
      {"clearing_reaches_the_kind_words", "-pid,-host", 0, 0x103E & ~0x18u, 0, 0},
      {"sizes", "logsize=1000,lognum=3,-logsize=5", 0, 0x103E, 1000, 3},
      {"unknown_words", "colour -shade =", 0, 0x103E, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MurParseOptions(c.text);
    EXPECT_EQ(herror_flags, c.flags);
    EXPECT_EQ(herror_debug_prefix, c.debug_prefix);
    EXPECT_EQ(murlog_logsize, c.logsize);
    EXPECT_EQ(murlog_lognum, c.lognum);
  }
}

TEST_F(Murlog, ReadEnvTakesOptionsFromTheVariableOnly) {
  setenv("MURLOG_DBG_OPT", "tid", 1);
  EnvBlock env({"MURLOG_DBG_OPT=pid", "HOME=/", "MURLOG_ALL_PA=INFO_0", "mURLOG_DBG_OPT=host"});
  MurInit(env.get());
  EXPECT_EQ(herror_flags, uint32_t{HERROR_TID});
  EXPECT_EQ(herror_topic_enabled("PA", 0), 1);
  EXPECT_EQ(murlog_debug_enabled, 1);

  // "ALL" is no topic; mute turns the flag off.
  Reset();
  EnvBlock all({"MURLOG_ALL_ALL=INFO"});
  MurInit(all.get());
  EXPECT_EQ(murlog_debug_enabled, 0);
  Reset();
  setenv("MURLOG_DBG_OPT", "mute", 1);
  MurInit(env.get());
  EXPECT_EQ(murlog_debug_enabled, 0);
}

TEST_F(Murlog, DebuggerSwitchNeedsMsdevAndATracer) {
  struct Case {
    const char *name;
    const char *options;
    int traced;
    int debugger;
  };
  const Case cases[] = {
      {"msdev_traced", "msdev", 1, 1},
      {"msdev_untraced", "msdev", 0, 0},
      {"traced_without_msdev", "time", 1, 0},
  };
  static int traced = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    traced = c.traced;
    zaric::murlog_set_tracer_fn([] { return traced; });
    setenv("MURLOG_DBG_OPT", c.options, 1);
    EnvBlock env({});
    MurInit(env.get());
    EXPECT_EQ(herror_get_debugger(), c.debugger);
  }
}

// A child that asks its parent (this process) to trace it reads the tracer
// from its own status; the child exits with 0 when it saw one, 1 when not, 2
// when tracing is not allowed here.
TEST_F(Murlog, DebuggerPresentReadsTheTracerOfTheProcess) {
  EXPECT_EQ(IsDebuggerPresent(), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(2);
    }
    _exit(IsDebuggerPresent() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "tracing is not allowed here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Murlog, SetLogExSwitchesAndSwapsLogs) {
  const std::string dir = zaric_test::TempDir();
  const std::string a = dir + "/a";
  const std::string b = dir + "/b";
  const std::string moved = dir + "/a.moved";
  char prev[1024];

  ASSERT_EQ(MurSetLog(a.c_str()), 1);
  herror_func(0, 0, "one");
  ASSERT_EQ(MurSetLogEx(b.c_str(), prev, sizeof(prev)), 1);
  EXPECT_EQ(std::string(prev), a);
  herror_func(0, 0, "two");
  // The previous path swaps the two streams back, the open one, not a file
  // opened anew by its name; the current path changes nothing but still
  // reports the previous one.
  ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
  ASSERT_EQ(MurSetLogEx(a.c_str(), prev, sizeof(prev)), 1);
  EXPECT_EQ(std::string(prev), b);
  snprintf(prev, sizeof(prev), "untouched");
  ASSERT_EQ(MurSetLogEx(a.c_str(), prev, sizeof(prev)), 1);
  EXPECT_EQ(std::string(prev), b);
  herror_func(0, 0, "three");
  EXPECT_FALSE(Exists(a));
  // A buffer no larger than the previous path refuses the switch.
  EXPECT_EQ(MurSetLogEx(dir.c_str(), prev, b.size()), 0);
  // A file that cannot be opened leaves the output where it was.
  EXPECT_EQ(MurSetLog((dir + "/missing/c").c_str()), 0);
  herror_func(0, 0, "four");

  const std::string in_a = ReadFile(moved);
  EXPECT_THAT(in_a, HasSubstr(" one\n"));
  EXPECT_THAT(in_a, HasSubstr(" three\n"));
  EXPECT_THAT(in_a, HasSubstr(" Can opening Murlog log file " + dir + "/missing/c: "));
  EXPECT_THAT(in_a, HasSubstr(" four\n"));
  EXPECT_THAT(in_a, ::testing::Not(HasSubstr("two")));
  EXPECT_THAT(ReadFile(b), HasSubstr(" two\n"));

  // No path: back to stderr, the current log becoming the previous one.
  ASSERT_EQ(MurSetLogEx(nullptr, prev, sizeof(prev)), 1);
  EXPECT_EQ(std::string(prev), a);
  herror_func(0, 0, "five");
  EXPECT_THAT(ReadFile(moved), ::testing::Not(HasSubstr("five")));
}

TEST_F(Murlog, SetLogExSizesTheBufferForThePathItReturns) {
  // The current path is long, the previous one short: a switch makes the long
  // one the previous path, so a buffer that holds only the short one is
  // refused and nothing changes.
  const std::string dir = zaric_test::TempDir();
  const std::string s = dir + "/s";
  const std::string l = dir + "/a_much_longer_name_of_a_log";
  char prev[1024];
  ASSERT_EQ(MurSetLog(s.c_str()), 1);
  ASSERT_EQ(MurSetLog(l.c_str()), 1);
  EXPECT_EQ(MurSetLogEx((dir + "/n").c_str(), prev, s.size() + 1), 0);
  EXPECT_FALSE(Exists(dir + "/n"));
  herror_func(0, 0, "still long");
  EXPECT_THAT(ReadFile(l), HasSubstr(" still long\n"));
  // Large enough for the long path: the switch is made and the path whole.
  ASSERT_EQ(MurSetLogEx((dir + "/n").c_str(), prev, l.size() + 1), 1);
  EXPECT_EQ(std::string(prev), l);
  // The current path again: the short buffer fits the previous path it reports.
  EXPECT_EQ(MurSetLogEx((dir + "/n").c_str(), prev, l.size()), 0);
  EXPECT_EQ(MurSetLogEx((dir + "/n").c_str(), prev, l.size() + 1), 1);
  EXPECT_EQ(std::string(prev), l);
}

TEST_F(Murlog, RotatingLog) {
  struct Case {
    const char *name;
    const char *options;
    std::vector<const char *> present;
    std::vector<const char *> absent;
  };
  const Case cases[] = {
      {"three_files", "logsize=100,lognum=3", {"", ".0", ".1"}, {".2"}},
      {"one_file_restarts_empty", "logsize=100", {""}, {".0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string x = zaric_test::TempDir() + "/x";
    setenv("MURLOG_DBG_OPT", c.options, 1);
    EnvBlock env({"MURLOG_ALL_LOGPATH=" + x});
    MurInit(env.get());
    for (int i = 0; i < 12; ++i) {
      herror_func(0, 0, "line %d of the rotating log", i);
    }
    for (const char *suffix : c.present) {
      EXPECT_TRUE(Exists(x + suffix)) << suffix;
    }
    for (const char *suffix : c.absent) {
      EXPECT_FALSE(Exists(x + suffix)) << suffix;
    }
    const std::string last = ReadFile(x);
    EXPECT_THAT(last, HasSubstr("line 11 of"));
    EXPECT_THAT(last, ::testing::Not(HasSubstr("line 0 of")));
  }
}

TEST_F(Murlog, CyclicLogChecksItsArguments) {
  const std::string dir = zaric_test::TempDir();
  EXPECT_EQ(MurOpenCyclicLog((dir + "/y").c_str(), 100, 1000), -1);
  EXPECT_FALSE(Exists(dir + "/y"));
  EXPECT_EQ(MurOpenCyclicLog((dir + "/missing/y").c_str(), 100, 2), -1);
  EXPECT_EQ(MurOpenCyclicLog((dir + "/y").c_str(), 100, 999), 0);
  // Without a size, LOGPATH is a plain log stream instead.
  EXPECT_EQ(MurParseEnvEntry(("MURLOG_ALL_LOGPATH=" + dir + "/z").c_str()), 0);
  EXPECT_TRUE(Exists(dir + "/z"));
}

TEST_F(Murlog, HelpPrintsTheTextAndExits) {
  const std::string help =
      "Error and Murlog online help:\n"
      "Variable\t\tValue\t\tDescription\n"
      "--------\t\t-----\t\t-----------\n"
      "MURLOG_DBG_OPT\t\t\"opt1,opt2\"\tdebug options\n"
      "\t\t\ttime\t\tprint time\n"
      "\t\t\ttid\t\tprint thread ID\n"
      "\t\t\ttopic\t\tprint the topic string\n"
      "\t\t\tmute\t\tsuppress all MUR printing\n"
      "\t\t\tlog2stderr\tif log is set, print murlog also to stderr\n"
      "\t\t\tstderr2log\tprint error to stderr and to log (log must be set)\n"
      "\t\t\tlogsize=100\tsets size of cyclic log file\n"
      "\t\t\tlognum=5\tsets number of backup log files\n"
      "MURLOG_<app>_<topic>\t<level>\t\tprints messages of this level and lower\n"
      "MURLOG_<app>_ALL\t<level>\t\tset level for all topics in this application\n"
      "MURLOG_ALL_ALL\t\t<level>\t\tset level for all topics in all applications\n"
      "MURLOG_<app>_LOGPATH\t<file>\t\tset log file path. If logsize option is set a cyclic "
      "file is used.\n"
      "MURLOG_<app>_HELP\tvalue ignored\twhen app runs print this help and exit\n"
      "MURLOG_ALL_HELP\tvalue ignored\twhen all apps runs print this help and exit\n";
  EnvBlock env({"MURLOG_ALL_HELP=whatever"});
  EXPECT_EXIT(MurInit(env.get()), ExitedWithCode(0), ::testing::Eq(help));
}

}  // namespace
