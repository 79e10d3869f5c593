#include "programs/hesk_client/zaric_getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/argv.h"

namespace {

// hesk_client's option string.
const char kOptions[] = "h:p:r:s:t:l:v";

// One call's outcome: the result, the value (NULL written as nullptr) and
// the index after the call.
struct Step {
  int result;
  const char *value;
  int index;
};

struct Row {
  const char *name;
  std::vector<std::string> args;  // after the program name
  std::vector<Step> steps;        // up to and including the -1
  std::string err;                // what stderr receives
};

const Row kRows[] = {
    {"value in the same word", {"-p18193", "1.3.6"}, {{'p', "18193", 2}, {-1, nullptr, 2}}, ""},
    {"value in the next word", {"-p", "18193", "1.3.6"}, {{'p', "18193", 3}, {-1, nullptr, 3}}, ""},
    {"every option of the client",
     {"-h", "127.0.0.5", "-s", "one", "-rpartial", "-t", "300", "-l", "40", "1.3.6.1", "1.3.6.2"},
     {{'h', "127.0.0.5", 3},
      {'s', "one", 5},
      {'r', "partial", 6},
      {'t', "300", 8},
      {'l', "40", 10},
      {-1, nullptr, 10}},
     ""},
    // A value may itself begin with '-': the client then reports -5.
    {"negative value", {"-t", "-5", "1.3"}, {{'t', "-5", 3}, {-1, nullptr, 3}}, ""},
    {"flag without value", {"-v", "1.3"}, {{'v', nullptr, 2}, {-1, nullptr, 2}}, ""},
    {"value missing at the end",
     {"-s", "one", "-p"},
     {{'s', "one", 3}, {'?', nullptr, 4}, {-1, nullptr, 4}},
     "zaric_getopt: no value for option p\n"},
    {"unknown letter",
     {"-x", "1.3"},
     {{'?', nullptr, 2}, {-1, nullptr, 2}},
     "getopt: unknwon option x\n"},
    // ':' only marks a value in the option string; it is no option.
    {"colon as letter",
     {"-:", "1.3"},
     {{'?', nullptr, 2}, {-1, nullptr, 2}},
     "getopt: unknwon option :\n"},
    // A lone '-' has an empty letter, which the terminator of the option
    // string must not match.
    {"lone dash",
     {"-", "1.3"},
     {{'?', nullptr, 2}, {-1, nullptr, 2}},
     std::string("getopt: unknwon option \0\n", 25)},
    // Operands before an option are passed over; the index then stands after
    // the option.
    {"operand before an option",
     {"1.3.6", "-s", "one", "1.3.7"},
     {{'s', "one", 4}, {-1, nullptr, 4}},
     ""},
    // With no option left the index stays at the first operand.
    {"operands only", {"1.3.6", "1.3.7"}, {{-1, nullptr, 1}}, ""},
    {"no arguments", {}, {{-1, nullptr, 1}}, ""},
};

TEST(ZaricGetopt, SequenceOfResults) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    zaric_test::Argv argv("hesk_client", row.args);
    int argc = argv.argc();

    zaric::optind = 1;
    testing::internal::CaptureStderr();
    for (size_t n = 0; n < row.steps.size(); ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      const Step &step = row.steps[n];
      EXPECT_EQ(zaric_getopt(argc, argv.argv(), kOptions), step.result);
      if (step.value == nullptr) {
        EXPECT_EQ(zaric::optarg, nullptr);
      } else {
        ASSERT_NE(zaric::optarg, nullptr);
        EXPECT_STREQ(zaric::optarg, step.value);
      }
      EXPECT_EQ(zaric::optind, step.index);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    // The vector is the caller's: nothing was moved or changed.
    for (size_t n = 0; n < argv.words().size(); ++n) {
      EXPECT_EQ(argv.argv()[n], argv.words()[n].data());
    }
  }
}

TEST(ZaricGetopt, ErrorFlagSilencesBothMessages) {
  char prog[] = "hesk_client", unknown[] = "-x", bare[] = "-p";
  char *argv[] = {prog, unknown, bare, nullptr};
  zaric::optind = 1;
  zaric::opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zaric_getopt(3, argv, kOptions), '?');
  EXPECT_EQ(zaric_getopt(3, argv, kOptions), '?');
  EXPECT_EQ(zaric_getopt(3, argv, kOptions), -1);
  zaric::opterr = 1;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
