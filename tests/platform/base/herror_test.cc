#include "platform/base/herror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/in_child.h"

namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Process-wide settings (topics, flags) cannot be undone: tests that change
// them run in a forked child.
using zaric_test::InChild;

int Collect(const char *text, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(text);
  return 7;
}

// Lines go to a callback, without a prefix, for the duration of a test.
class HerrorCallback : public ::testing::Test {
 protected:
  void SetUp() override { herror_set_output_func(Collect, &lines_); }
  void TearDown() override {
    herror_set_output_func(nullptr, nullptr);
    error_set_output_func(nullptr, nullptr);
  }
  std::vector<std::string> lines_;
};

TEST_F(HerrorCallback, ErrorSuffixTable) {
  struct Case {
    int err;
    int errno_before;
    const char *expected;
  };
  const Case cases[] = {
      {0, EPERM, "msg 5\n"},
      {ENOENT, 0, "msg 5: No such file or directory\n"},
      // Negative values read errno as it was when the printer was entered.
      {-1, EACCES, "msg 5: Permission denied\n"},
      {-7, EIO, "msg 5: Input/output error\n"},
      {-1, 0, "msg 5\n"},  // a code that comes out 0 adds nothing
      // -2 reads errno too until the socket layer installs its reader.
      {-2, ECONNREFUSED, "msg 5: Connection refused\n"},
      {10061, 0, "msg 5: Connection refused\n"},
      {10054, 0, "msg 5: Connection Reset by peer\n"},
      {10053, 0, "msg 5: Software caused connection abort\n"},
      {10999, 0, "msg 5: Unknown Winsock error (10999)\n"},
      {10000, 0, "msg 5: Unknown error(10000)\n"},
      {5000, 0, "msg 5: Unknown error(5000)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    lines_.clear();
    errno = c.errno_before;
    EXPECT_EQ(herror_func(0, c.err, "msg %d", 5), 7);
    // The printer leaves errno as it found it.
    EXPECT_EQ(errno, c.errno_before);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.expected);
  }
}

TEST_F(HerrorCallback, SocketErrorReaderServesMinusTwoOnly) {
  zaric::herror_set_socket_error_fn([] { return 10054; });
  errno = EACCES;
  herror_func(0, -2, "a");
  herror_func(0, -1, "b");
  zaric::herror_set_socket_error_fn(nullptr);
  EXPECT_THAT(lines_,
              ::testing::ElementsAre("a: Connection Reset by peer\n", "b: Permission denied\n"));
}

TEST_F(HerrorCallback, LongMessagesAreCutWithoutSuffix) {
  struct Case {
    size_t length;
    bool suffix;  // the message leaves room for suffix and line end
  };
  const Case cases[] = {
      {16384 - 256, true},   // exactly 256 bytes left
      {16384 - 255, false},  // fewer than 256 left
      {16383, false},        // fills the buffer
      {16384, false},        // cut
      {100000, false},       // cut
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    lines_.clear();
    std::string message(c.length, 'x');
    herror_func(0, 10061, "%s", message.c_str());
    ASSERT_EQ(lines_.size(), 1u);
    if (c.suffix) {
      EXPECT_EQ(lines_[0], message + ": Connection refused\n");
    } else {
      EXPECT_EQ(lines_[0], message.substr(0, 16383));
    }
  }
}

TEST_F(HerrorCallback, ErrorLinesPreferTheErrorCallback) {
  std::vector<std::string> errors;
  EXPECT_EQ(zaric::error(0, 10060, "e1"), 7);
  error_set_output_func(Collect, &errors);
  zaric::error(0, 0, "e2");
  herror_func(0, 0, "d1");
  EXPECT_THAT(lines_, ::testing::ElementsAre("e1: Connection timed out\n", "d1\n"));
  EXPECT_THAT(errors, ::testing::ElementsAre("e2\n"));
}

TEST_F(HerrorCallback, HexdumpLines) {
  unsigned char bytes[500];
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    bytes[i] = static_cast<unsigned char>(i);
  }
  herror_hexdump(bytes, 21);  // debug output is off: nothing
  EXPECT_TRUE(lines_.empty());

  dodebugprt = 1;
  struct Case {
    int length;
    size_t lines;
  };
  const Case cases[] = {{21, 2}, {40, 2}, {401, 20}, {0, 0}, {-5, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    lines_.clear();
    herror_hexdump(bytes, c.length);
    EXPECT_EQ(lines_.size(), c.lines);
  }
  lines_.clear();
  herror_hexdump(bytes, 21);
  dodebugprt = 0;
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 \n");
  EXPECT_EQ(lines_[1], "14 \n");
}

// Reads what was written to a stream since the last call.
std::string Drain(FILE *f) {
  fflush(f);
  std::string text;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    text.append(buf, n);
  }
  rewind(f);
  EXPECT_EQ(ftruncate(fileno(f), 0), 0);
  return text;
}

TEST(Herror, PrefixesOnTheOutputStream) {
  InChild([] {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    herror_set_output_stream(f);
    char host[1024] = {};
    gethostname(host, sizeof(host) - 1);
    std::string pid = std::to_string(getpid());
    std::string tid = std::to_string(syscall(SYS_gettid));
    const std::string time =
        R"(\[[0-9]{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9]:[0-9]{2}:[0-9]{2}\])";

    // The initial words: the debug line carries process and thread
    // identifiers, host and time; the error line only the blank.
    herror_func(0, 0, "hello %d", 1);
    EXPECT_THAT(Drain(f), ::testing::MatchesRegex(
                              ("\\[ " + pid + " " + tid + "\\]@" + host + time + " hello 1\n")));
    zaric::error(0, 10061, "connect");
    EXPECT_EQ(Drain(f), " connect: Connection refused\n");

    herror_set_app_name("demo");
    herror_set_flags(HERROR_TOPIC | HERROR_TICKS);
    herror_set_topic("NET", 0);
    herror_topic("NET", 0, 0, "t");
    EXPECT_THAT(Drain(f), ::testing::MatchesRegex(("\\[demo " + pid + " " + tid + "\\]@" + host +
                                                   time + "\\[-?[0-9]+\\]\\[NET\\] t\n")));
    // Error lines take the flag word and their own, not the debug word.
    zaric::error(0, 0, "e");
    EXPECT_THAT(Drain(f), ::testing::MatchesRegex("\\[-?[0-9]+\\] e\n"));
    herror_set_output_stream(nullptr);
  });
}

int g_locks = 0;
int g_unlocks = 0;
void CountLock() {
  ++g_locks;
}
void CountUnlock() {
  ++g_unlocks;
}

TEST(Herror, StderrWritesAreBracketedByTheLockCallbacks) {
  EXPECT_EXIT(
      {
        herror_set_stderr_lock(CountLock, CountUnlock);
        herror_func(0, 0, "plain");
        int bracketed = g_locks == 1 && g_unlocks == 1;
        // A line teed from the stream to stderr is written without them.
        FILE *f = tmpfile();
        herror_set_output_stream(f);
        herror_set_flags(HERROR_TEE_STDERR);
        herror_func(0, 0, "teed");
        bracketed = bracketed && g_locks == 1;
        herror_set_output_stream(nullptr);
        herror_clear_stderr_lock();
        herror_func(0, 0, "unlocked");
        bracketed = bracketed && g_locks == 1 && herror_init_output_lock() == 0;
        herror_func(0, 0, "relocked");
        _exit(bracketed ? 0 : 1);
      },
      ExitedWithCode(0),
      AllOf(HasSubstr(" plain\n"), HasSubstr(" teed\n"), HasSubstr(" unlocked\n"),
            HasSubstr(" relocked\n")));
}

TEST(Herror, TopicLevelTest) {
  InChild([] {
    // Topic lines are level 4; the initial global pair is (3, 5).
    EXPECT_EQ(herror_topic_enabled("NET", 0), 0);
    EXPECT_EQ(herror_set_topic("NET", 3), 1);  // (4, 3) is above (3, 5)
    EXPECT_EQ(herror_set_topic("PM", 1), 0);   // (4, 1) is not above (4, 3)
    EXPECT_EQ(herror_set_topic_level("DEEP", 5, 0), 1);
    EXPECT_EQ(herror_topic_max_level.level, 5);
    EXPECT_EQ(herror_topic_max_level.sub_level, 0);

    std::string far_topic = std::string(520, ' ') + "NET";  // beyond the 511 read
    struct Case {
      const char *topic;
      int sub_level;
      int enabled;
    };
    const Case cases[] = {
        {"NET", 3, 1},
        {"NET", 4, 0},
        {"PM", 1, 1},
        {"PM", 2, 0},
        {"PM,NET", 3, 1},
        {"FOO NET", 3, 1},
        {"FOO", 0, 0},
        {"DEEP", 99, 1},
        {"", 0, 0},
        {nullptr, 0, 0},
        {" , ", 0, 0},
        {"NE", 0, 0},
        {far_topic.c_str(), 0, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.topic != nullptr ? c.topic : "(null)");
      EXPECT_EQ(herror_topic_enabled(c.topic, c.sub_level), c.enabled);
    }

    // "ALL" sets the global pair, which topics in the table do not use.
    EXPECT_EQ(herror_set_topic("ALL", 0), 0);
    EXPECT_EQ(g_MsgTypeThr, 4);
    EXPECT_EQ(herror_topic_enabled("FOO", 0), 1);
    EXPECT_EQ(herror_topic_enabled("FOO", 1), 0);
    EXPECT_EQ(herror_topic_enabled("NET", 4), 0);

    std::vector<std::string> lines;
    herror_set_output_func(Collect, &lines);
    EXPECT_EQ(herror_topic("FOO", 1, 0, "hidden"), 0);
    EXPECT_EQ(herror_topic("FOO", 0, 0, "shown"), 7);

    // The silent bit filters every topic line, but not error lines.
    herror_set_flags(HERROR_SILENT);
    EXPECT_EQ(herror_topic_enabled("NET", 0), 0);
    EXPECT_EQ(herror_topic("NET", 0, 0, "muted"), 0);
    zaric::error(0, 0, "error");
    EXPECT_THAT(lines, ::testing::ElementsAre("shown\n", "error\n"));
    herror_set_output_func(nullptr, nullptr);
  });
}

TEST(Herror, AtMostOneHundredTopics) {
  InChild([] {
    std::vector<std::string> lines;
    herror_set_output_func(Collect, &lines);
    for (int i = 0; i < 100; ++i) {
      herror_set_topic(("T" + std::to_string(i)).c_str(), 1);
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(herror_topic_enabled("T99", 1), 1);
    // Once 100 exist, new topics, existing ones and "ALL" are all refused.
    herror_set_topic("T100", 1);
    herror_set_topic("T5", 0);
    herror_set_topic("ALL", 5);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &line : lines) {
      EXPECT_THAT(line, ::testing::StartsWith("Too Many Topics In Use"));
    }
    EXPECT_EQ(herror_topic_enabled("T100", 1), 0);
    EXPECT_EQ(herror_topic_enabled("T5", 1), 1);
    EXPECT_EQ(g_MsgTypeThr, 3);
    herror_set_output_func(nullptr, nullptr);
  });
}

TEST(Herror, ClearFlagsTakesBitsOutOfAllThreeWords) {
  InChild([] {
    herror_set_flags(HERROR_TIME | HERROR_TOPIC | HERROR_ERRLINE);
    herror_clear_flags(HERROR_TIME | HERROR_ERRLINE);
    EXPECT_EQ(herror_flags, uint32_t{HERROR_TOPIC});
    EXPECT_EQ(herror_debug_prefix, 0x103Eu & ~uint32_t{HERROR_TIME});
    EXPECT_EQ(herror_error_prefix, 0u);
    // A debug line on the stream then carries no date.
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    herror_clear_flags(HERROR_PID | HERROR_TID | HERROR_HOST);
    herror_set_output_stream(stream);
    herror_func(0, 0, "plain");
    herror_set_output_stream(nullptr);
    fclose(stream);
    EXPECT_STREQ(text, " plain\n");
    free(text);
  });
}

TEST(Herror, DebuggerSwitchAndTopicReset) {
  InChild([] {
    EXPECT_EQ(herror_get_debugger(), 0);
    herror_set_debugger(1);
    EXPECT_EQ(herror_get_debugger(), 1);

    // The level of "ALL" first: the full table below would refuse it.
    herror_set_topic_level("ALL", 6, 2);
    ASSERT_EQ(g_MsgTypeThr, 6);
    ASSERT_EQ(herror_topic_max_level.level, 6);
    ASSERT_EQ(herror_topic_max_level.sub_level, 2);
    for (int i = 0; i < 100; ++i) {
      herror_set_topic(("T" + std::to_string(i)).c_str(), 1);
    }
    zaric::herror_reset_topics();
    EXPECT_EQ(g_MsgTypeThr, 3);
    EXPECT_EQ(herror_topic_max_level.level, 3);
    EXPECT_EQ(herror_topic_max_level.sub_level, 5);
    EXPECT_EQ(herror_topic_enabled("T5", 1), 0);
    // The table takes 100 topics again.
    std::vector<std::string> lines;
    herror_set_output_func(Collect, &lines);
    for (int i = 0; i < 100; ++i) {
      herror_set_topic(("U" + std::to_string(i)).c_str(), 0);
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(herror_topic_enabled("U99", 0), 1);
    herror_set_output_func(nullptr, nullptr);
  });
}

TEST(Herror, ErrorWithStatusEndsTheProcess) {
  EXPECT_EXIT(zaric::error(7, 10061, "bye"), ExitedWithCode(7),
              HasSubstr(" bye: Connection refused\n"));
  // The silent bit does not hold error lines back.
  EXPECT_EXIT(
      {
        herror_set_flags(HERROR_SILENT);
        zaric::error(3, 0, "still");
      },
      ExitedWithCode(3), HasSubstr(" still\n"));
  // Filtered out by the level test: no line, and the process still ends.
  EXPECT_EXIT(
      {
        herror_set_topic_level("ALL", 0, 0);
        zaric::error(9, 0, "hidden");
      },
      ExitedWithCode(9), Not(HasSubstr("hidden")));
}

}  // namespace
