/*
 * Exercises the rotating log file behind herror: each test gets a fresh temporary directory,
 * writes through herror_logfile_create, write and destroy, then checks which files exist and what
 * each holds. 50-byte lines against a 100-byte limit make the rotation points easy to count. The
 * tests cover how many rotated files are kept, appending to a file that already exists, dropping
 * lines while the directory is missing, whole lines under concurrent writers, and installing the
 * log file process-wide, which runs in a forked child.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/herror.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/logfile.XXXXXX";
    // mkdtemp rewrites the XXXXXX in dir_'s own buffer, so afterwards dir_ names the directory it
    // created.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/debug.log";
  }
  // Only files directly inside dir_ are removed; rmdir fails if a subdirectory is left, so a test
  // that makes one removes it itself.
  void TearDown() override {
    for (const std::string &name : Files()) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) {
      return names;
    }
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    closedir(d);
    return names;
  }

  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A line of exactly 50 bytes that names its number.
  static std::string Line50(int n) {
    std::string line = "line " + std::to_string(n) + " ";
    // resize pads with '.' up to 49 bytes and the newline makes 50, as long as the "line N "
    // prefix is shorter than 49.
    line.resize(49, '.');
    return line + "\n";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LogFile, RotationKeepsAtMostTheFilesAsked) {
  struct Case {
    int files_kept;
    std::set<std::string> files;
    std::vector<std::string> contents;  // path, path.0, path.1, ...
  };
  // Limit 100 bytes and 50-byte lines: lines 3, 5 and 7 each find the file
  // full and rotate.
  const Case cases[] = {
      {3,
       {"debug.log", "debug.log.0", "debug.log.1"},
       {Line50(7), Line50(5) + Line50(6), Line50(3) + Line50(4)}},
      {1, {"debug.log"}, {Line50(7)}},
      {0, {"debug.log"}, {Line50(7)}},
      {2, {"debug.log", "debug.log.0"}, {Line50(7), Line50(5) + Line50(6)}},
      {4,
       {"debug.log", "debug.log.0", "debug.log.1", "debug.log.2"},
       {Line50(7), Line50(5) + Line50(6), Line50(3) + Line50(4), Line50(1) + Line50(2)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files_kept);
    // TearDown empties and removes the directory, and mkdir recreates it under the same name, so
    // each case starts with no files.
    TearDown();
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    HerrorLogFile *log = herror_logfile_create(path_.c_str(), c.files_kept, 100);
    ASSERT_NE(log, nullptr);
    for (int i = 1; i <= 7; ++i) {
      std::string line = Line50(i);
      herror_logfile_write(log, line.data(), line.size());
    }
    herror_logfile_destroy(log);
    EXPECT_EQ(Files(), c.files);
    for (size_t i = 0; i < c.contents.size(); ++i) {
      // contents[0] is the live file and contents[i] is path_ followed by "." and i-1.
      std::string name = i == 0 ? path_ : path_ + "." + std::to_string(i - 1);
      EXPECT_EQ(Read(name), c.contents[i]) << name;
    }
  }
}

TEST_F(LogFile, AppendsToAnExistingFileAndCountsItsSize) {
  {
    std::ofstream out(path_);
    out << std::string(80, 'o');
  }
  HerrorLogFile *log = herror_logfile_create(path_.c_str(), 3, 100);
  std::string a = Line50(1);
  std::string b = Line50(2);
  herror_logfile_write(log, a.data(), a.size());  // 80 < 100: appended
  herror_logfile_write(log, b.data(), b.size());  // 130 >= 100: rotates first
  herror_logfile_destroy(log);
  EXPECT_EQ(Read(path_ + ".0"), std::string(80, 'o') + a);
  EXPECT_EQ(Read(path_), b);
}

TEST_F(LogFile, LinesThatCannotBeWrittenAreDropped) {
  std::string sub = dir_ + "/later";
  std::string path = sub + "/debug.log";
  HerrorLogFile *log = herror_logfile_create(path.c_str(), 3, 100);
  std::string a = Line50(1);
  herror_logfile_write(log, a.data(), a.size());  // no directory yet
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string b = Line50(2);
  herror_logfile_write(log, b.data(), b.size());
  herror_logfile_write(nullptr, b.data(), b.size());
  herror_logfile_destroy(log);
  herror_logfile_destroy(nullptr);
  // Line a was dropped rather than held for later, so only b reaches the file.
  EXPECT_EQ(Read(path), b);
  unlink(path.c_str());
  rmdir(sub.c_str());
  EXPECT_EQ(herror_logfile_create(nullptr, 3, 100), nullptr);
}

TEST_F(LogFile, ConcurrentWritersKeepLinesWhole) {
  // A 1 MiB limit keeps the 800 short lines from rotating, so every line lands in path_.
  HerrorLogFile *log = herror_logfile_create(path_.c_str(), 3, 1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([log, t] {
      for (int i = 0; i < 200; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
        herror_logfile_write(log, line.data(), line.size());
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  herror_logfile_destroy(log);
  std::istringstream in(Read(path_));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    seen.insert(line);
  }
  // 4 threads times 200 lines give 800 distinct texts; a line split by another thread's write
  // would add fragments or lose a line, which changes the count.
  EXPECT_EQ(seen.size(), 800u);
  EXPECT_TRUE(seen.count("thread 3 line 199"));
}

TEST_F(LogFile, PrintersWriteToTheInstalledLogFile) {
  // Installing a log file cannot be undone: run in a child.
  std::string path = path_;
  EXPECT_EXIT(
      {
        herror_set_logfile(herror_logfile_create(path.c_str(), 3, 1000));
        herror_func(0, 0, "to-file");
        herror_set_flags(HERROR_TEE_STDERR);
        zaric::error(0, 0, "to-both");
        _exit(0);
      },
      ExitedWithCode(0), AllOf(Not(HasSubstr("to-file")), HasSubstr(" to-both\n")));
  // The child wrote to the same path before exiting, so the parent reads both lines here, while
  // only the teed one reached the child's stderr.
  std::string text = Read(path_);
  EXPECT_THAT(text, HasSubstr(" to-file\n"));
  EXPECT_THAT(text, HasSubstr(" to-both\n"));
}

}  // namespace
