// Reading committed block files, printing records, and build numbers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/libs/QV_version_info/qvvi_test_util.h"
#include "tests/support/output_capture.h"

namespace {

using qvvi_test::Str;

std::string Data(const char *name) {
  // Committed block and expected-output files live under QVVI_TEST_DATA.
  return std::string(QVVI_TEST_DATA) + "/" + name;
}

TEST(QvviBlockFileTest, FirstOfTwoBlocksPrintsAsCommitted) {
  qvvi_test::Qvvi q;
  char *text = q.qvvi_get_str(Data("two_blocks.bin").c_str());
  ASSERT_NE(text, nullptr);
  // rfind with position 0 is a starts-with check: the text must begin with the signature.
  EXPECT_EQ(std::string(text).rfind(qvvi_test::Signature(), 0), 0u);
  QvVersionInfo *vi = q.qvvi_str2vi(text);
  q.qvvi_free_str(text);
  ASSERT_NE(vi, nullptr);
  EXPECT_EQ(Str(vi->name), "first");
  std::string printed = qvvi_test::CaptureStdout([&] { q.qvvi_print_attr(vi, "first"); });
  // The printout must match the committed file byte for byte, blank lines and spacing included.
  EXPECT_EQ(printed, qvvi_test::ReadFile(Data("first_block.txt")));
  q.qvvi_free_vi(vi);
}

// The block ends the file, which is one page long, without its NUL: the
// copy stops at the end of the mapping.
TEST(QvviBlockFileTest, BlockWithoutNulAtEndOfFileIsReadToTheEnd) {
  qvvi_test::Qvvi q;
  std::string bytes = qvvi_test::ReadFile(Data("block_at_end.bin"));
  // Guards the premise that the file is exactly one 4096-byte page, so the block runs into the end
  // of the mapping.
  ASSERT_EQ(bytes.size(), 4096u);
  char *text = q.qvvi_get_str(Data("block_at_end.bin").c_str());
  ASSERT_NE(text, nullptr);
  // The expected text is everything from the signature to the last byte of the file.
  EXPECT_EQ(std::string(text), bytes.substr(bytes.find(qvvi_test::Signature())));
  QvVersionInfo *vi = q.qvvi_str2vi(text);
  q.qvvi_free_str(text);
  ASSERT_NE(vi, nullptr);
  EXPECT_EQ(Str(vi->name), "last");
  ASSERT_NE(vi->depend_libs_info, nullptr);
  EXPECT_EQ(Str(vi->depend_libs_info[0].name), "platcore");
  // One entry and then the null-named end of the list.
  EXPECT_EQ(vi->depend_libs_info[1].name, nullptr);
  q.qvvi_free_vi(vi);
}

TEST(QvviBlockFileTest, FilesWithoutABlockGiveNullAndSayWhy) {
  qvvi_test::Qvvi q;
  // TMPDIR must be set, because constructing a std::string from a null pointer is undefined.
  std::string empty = std::string(getenv("TMPDIR")) + "/empty";
  // Opening and closing at once leaves a file of zero bytes.
  std::ofstream(empty).close();
  struct Case {
    const char *name;
    std::string path;
    std::string message;
  } cases[] = {
      {"signature without its marker", Data("no_signature.bin"),
       "qvvi_get_str: Cannot find magic signiture in " + Data("no_signature.bin") + "."},
      {"empty file", empty, "qvvi_get: Invalid file size (" + empty + ")"},
      {"missing file", empty + ".none", "qvvi_get_file_size: failed to get file information"},
      {"empty path", "", "qvvi_get: Invalid argument"},
  };
  // Messages are matched as substrings of the captured debug text, so any surrounding text is
  // allowed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zaric_test::OutputCapture debug(true);
    EXPECT_EQ(q.qvvi_get_str(c.path.c_str()), nullptr);
    EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
  }
}

// The text has a libraries heading and an entry, yet a version 2 record prints neither the joined
// release number nor the library lines.
TEST(QvviRecordTest, HeaderVersionTwoPrintsNoReleaseNumberNorLibraries) {
  qvvi_test::Qvvi q;
  const char kText[] =
      "QVVI version=2\nName=old\nType=executable\nMajor Release=R5\nMinor Release=R5.1\n"
      "Major Release Number=5\nDependent Libraries=base\nDependent Libraries Info:\n"
      "base:d:5.1\n";
  QvVersionInfo *vi = q.qvvi_str2vi(kText);
  ASSERT_NE(vi, nullptr);
  std::string printed = qvvi_test::CaptureStdout([&] { q.qvvi_print_attr(vi, nullptr); });
  EXPECT_NE(printed.find("\nMinor Release = R5.1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Depend Libs = base\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Release Number"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Depend Libs Info"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("base\t"), std::string::npos) << printed;
  q.qvvi_free_vi(vi);
}

// The dependent-library lines as parsed and printed: a field longer than 7
// characters is followed by one tab, a shorter one by two.
TEST(QvviRecordTest, DependentLibraryLines) {
  qvvi_test::Qvvi q;
  struct Case {
    const char *name;
    const char *lines;
    const char *printed;
  } cases[] = {
      {"seven and eight characters", "libsev7:d:1234567:x:y\nlibeigh8:d:12345678:x:y\n",
       "libsev7\t\t d\t 1234567\t\t x\t y\nlibeigh8\t d\t 12345678\t x\t y\n"},
      {"fields after the fifth are not kept", "a:k:r:f4:f5:f6\n", "a\t\t k\t r\t\t f4\t f5\n"},
      {"no release, not printed", "norel:d\n", ""},
      {"last line without its newline", "a:d:1\nb:d:2",
       "a\t\t d\t 1\t\t \t \nb\t\t d\t 2\t\t \t \n"},
      {"a line without a name ends the list", "a:d:1\n:d:2\nb:d:3\n", "a\t\t d\t 1\t\t \t \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A version 5 library header goes before each case's lines, so the "Depend Libs Info" heading
    // is printed and its position found.
    std::string text =
        std::string("QVVI version=5\nType=library\nDependent Libraries Info:\n") + c.lines;
    QvVersionInfo *vi = q.qvvi_str2vi(text.c_str());
    ASSERT_NE(vi, nullptr);
    std::string printed = qvvi_test::CaptureStdout([&] { q.qvvi_print_attr(vi, nullptr); });
    std::string heading = "Depend Libs Info =\n";
    size_t at = printed.find(heading);
    ASSERT_NE(at, std::string::npos) << printed;
    // Comparing up to the end of the output also proves that nothing is printed after the list.
    EXPECT_EQ(printed.substr(at + heading.size()), c.printed);
    q.qvvi_free_vi(vi);
  }
}

TEST(QvviRecordTest, TextsThatAreNoBlock) {
  qvvi_test::Qvvi q;
  {
    // The inner scope ends this capture, so the second capture below starts with empty text.
    zaric_test::OutputCapture debug(true);
    // One line with no newline is not taken as a block, and null is returned.
    EXPECT_EQ(q.qvvi_str2vi("Name=one line only"), nullptr);
    EXPECT_NE(debug.text().find("qvvi_str2vi: Invalid argumentys"), std::string::npos);
  }
  // Without the libraries' heading the record is built and the list stays
  // NULL.
  zaric_test::OutputCapture debug(true);
  // The type text "kernel module" maps to QVVI_TYPE_KERNEL_MODULE.
  QvVersionInfo *vi = q.qvvi_str2vi("Name=bare\nType=kernel module\n");
  ASSERT_NE(vi, nullptr);
  EXPECT_EQ(vi->type, QVVI_TYPE_KERNEL_MODULE);
  EXPECT_EQ(vi->depend_libs_info, nullptr);
  // Both messages are logged even though the record is still returned.
  EXPECT_NE(debug.text().find("get_depend_libs_info: Can't find depend libs info."),
            std::string::npos);
  EXPECT_NE(debug.text().find("qvvi_str2vi: Error getting libs info (bare)"), std::string::npos);
  q.qvvi_free_vi(vi);
}

}  // namespace

// Records the test program exports (it links with its symbols exported), as
// a library would: one through the pointer __<name>_version_info, one as the
// variable <name>_version_info itself.
extern "C" {
// Only reached through the pointer below, so it needs no export attribute of its own.
QvVersionInfo pointed_record;
[[gnu::used]] QvVersionInfo *__pointed_version_info = &pointed_record;
[[gnu::used]] QvVersionInfo plain_version_info;
}

namespace {

TEST(QvviRecordTest, ExtructSymbolFindsThePointerThenTheRecord) {
  qvvi_test::Qvvi q;
  // A null path gives a handle to the main program, whose exported records are then found with
  // dlsym.
  void *self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  // The result is the record the pointer holds, not the pointer variable's own address.
  EXPECT_EQ(q.qvvi_extruct_symbol(self, "pointed"), &pointed_record);
  // With no pointer symbol for this name, the record variable itself is returned.
  EXPECT_EQ(q.qvvi_extruct_symbol(self, "plain"), &plain_version_info);
  EXPECT_EQ(q.qvvi_extruct_symbol(self, "no_such_library"), nullptr);
  // The name does not fit the 1024-byte symbol buffer.
  std::string name(1024, 'x');
  EXPECT_EQ(q.qvvi_extruct_symbol(self, name.c_str()), nullptr);
  dlclose(self);
}

// The nine digits split as 1 MV, 2 FP, 3 SP, 456 HF and 789 Build. Zero parts other than the build
// are left out: 500000000 keeps only MV 5 and Build 000. StrEx is the same text without " - Build
// ...".
TEST(QvBuildNumberTest, DefaultNames) {
  qvvi_test::Qvvi q;
  struct Case {
    int number;
    const char *str;  // NULL: no result
    const char *str_ex;
  } cases[] = {
      {123456789, "Major Version 1, Feature Pack 2, Service Pack 3, Hotfix 456 - Build 789",
       "Major Version 1, Feature Pack 2, Service Pack 3, Hotfix 456"},
      {500000000, "Major Version 5 - Build 000", "Major Version 5"},
      {904007001, "Major Version 9, Service Pack 4, Hotfix 007 - Build 001",
       "Major Version 9, Service Pack 4, Hotfix 007"},
      {12345678, nullptr, nullptr},   // eight digits
      {-12345678, nullptr, nullptr},  // nine characters, not nine digits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    // A null configuration path uses the default names.
    QvBuildNumberInfo *info = q.QvBuildNumberResolveFromFile(nullptr, c.number);
    if (c.str == nullptr) {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(q.QvBuildNumberInfoGetStr(info), c.str);
    EXPECT_STREQ(q.QvBuildNumberInfoGetStrEx(info), c.str_ex);
    q.QvBuildNumberInfoFree(info);
  }
}

TEST(QvBuildNumberTest, ConfigurationFileRenamesAndHidesParts) {
  qvvi_test::Qvvi q;
  std::string conf = Data("build_number.conf");
  zaric_test::OutputCapture debug(true);
  // 123456789 is used because every part of it is nonzero, so each rename or hide shows in the
  // result.
  QvBuildNumberInfo *info = q.QvBuildNumberResolveFromFile(conf.c_str(), 123456789);
  ASSERT_NE(info, nullptr);
  // HF is hidden, MV renamed (no blanks around '='); the SP line is ignored.
  EXPECT_STREQ(q.QvBuildNumberInfoGetStr(info),
               "Release, Feature Pack 2, Service Pack 3 - Build 789");
  q.QvBuildNumberInfoFree(info);
  const std::string messages[] = {
      conf + "(line=2) : Info : will not display HF",
      conf + "(line=3) : Info : redefine 'MV' to 'Release'",
      conf + "(line=4) : Unrecognized token. Line ignored.",
      conf + "(line=5) : Error - junk at the end of line. Line ignored.",
      "finished parsing file " + conf,
  };
  for (const std::string &m : messages) {
    EXPECT_NE(debug.text().find("parse_build_number_config_file: " + m), std::string::npos)
        << m << "\n" << debug.text();
  }
}

// Lines in error leave the default names; each says why.
TEST(QvBuildNumberTest, ConfigurationLinesInError) {
  qvvi_test::Qvvi q;
  // The file is removed before each case, so the null-content case runs with no file, and each
  // case starts fresh.
  std::string conf = std::string(getenv("TMPDIR")) + "/build_number.conf";
  std::string at = "parse_build_number_config_file: " + conf;
  struct Case {
    const char *content;  // NULL: no file
    std::string message;
  } cases[] = {
      {"MV \"x\"\n", at + "(line=1) : Error at '\"' : '=' is expected. Line ignored."},
      {"MV = x\n", at + "(line=1) : Error at 'x' : '\"' is expected. Line ignored."},
      {"\n# names\nMV = \"x\n", at + "(line=3) : Error closing quote not found. Line ignored."},
      {nullptr,
       "parse_build_number_config_file: failed to open file " + conf + ". Using default format."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(conf);
    if (c.content != nullptr) {
      // The temporary stream is flushed and closed at the end of this statement, before the file
      // is resolved.
      std::ofstream(conf) << c.content;
    }
    zaric_test::OutputCapture debug(true);
    QvBuildNumberInfo *info = q.QvBuildNumberResolveFromFile(conf.c_str(), 123456789);
    ASSERT_NE(info, nullptr);
    // Each error leaves every default name in place; even a missing file falls back to them rather
    // than failing.
    EXPECT_STREQ(q.QvBuildNumberInfoGetStr(info),
                 "Major Version 1, Feature Pack 2, Service Pack 3, Hotfix 456 - Build 789");
    q.QvBuildNumberInfoFree(info);
    EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
  }
}

// Redefinitions keep their names in a 512-byte pool; one that no longer
// fits is ignored and the name before it stays.
TEST(QvBuildNumberTest, NamePoolFullIgnoresTheLine) {
  qvvi_test::Qvvi q;
  std::string conf = std::string(getenv("TMPDIR")) + "/build_number.conf";
  {
    std::ofstream out(conf);
    for (int i = 0; i < 5; ++i) {
      // Each name takes 100 bytes with its terminator, so five use 500 of the 512.
      out << "FP = \"" << std::string(99, 'a' + i) << "\"\n";  // 100 bytes each: 500
    }
    out << "FP = \"" << std::string(12, 'z') << "\"\n";  // 13 more: over 512
    out << "FP = \"" << std::string(11, 'y') << "\"\n";  // 12 more: exactly 512
  }
  zaric_test::OutputCapture debug(true);
  // 120000001 has only MV 1 and FP 2 nonzero, and StrEx leaves out the build, so only the renamed
  // FP shows.
  QvBuildNumberInfo *info = q.QvBuildNumberResolveFromFile(conf.c_str(), 120000001);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(q.QvBuildNumberInfoGetStrEx(info)),
            "Major Version 1, " + std::string(11, 'y') + " 2");
  q.QvBuildNumberInfoFree(info);
  EXPECT_NE(debug.text().find("parse_build_number_config_file: " + conf +
                              "(line=6) : Error - name pool full. Line ignored."),
            std::string::npos)
      << debug.text();
}

// The product's file is conf/build_number.conf under KTDIR, which the
// process has not looked up before.
TEST(QvBuildNumberTest, ResolveReadsTheProductConfiguration) {
  std::string dir = std::string(getenv("TMPDIR")) + "/product";
  std::filesystem::create_directories(dir + "/conf");
  std::ofstream(dir + "/conf/build_number.conf") << "MV = \"Edition\"\nBN = \"Serial\"\n";
  // The 1 overwrites any KTDIR already set; the Qvvi below is created afterwards so the library
  // sees this value.
  setenv("KTDIR", dir.c_str(), 1);
  qvvi_test::Qvvi q;
  QvBuildNumberInfo *info = q.QvBuildNumberResolve(300000042);
  ASSERT_NE(info, nullptr);
  // In 300000042 MV is 3 and the zero FP, SP and HF are left out; the renamed MV prints without
  // its digit while the renamed build keeps 042.
  EXPECT_STREQ(q.QvBuildNumberInfoGetStr(info), "Edition - Serial 042");
  q.QvBuildNumberInfoFree(info);
}

}  // namespace
