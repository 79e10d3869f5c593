// The check behind the fixture index tests: a fixture script's index names
// files that other tests read, and a renamed or lost file should show by its
// name rather than as a decoding failure somewhere else.
#ifndef ZARIC_TESTS_SUPPORT_FIXTURE_FILES_H
#define ZARIC_TESTS_SUPPORT_FIXTURE_FILES_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zaric_test {

// Adds a non-fatal failure, traced with the file's name, unless `dir`/`name`
// is a regular file of at least one byte.
inline void ExpectFixtureFile(const std::filesystem::path &dir, const std::string &name) {
  SCOPED_TRACE(name);
  std::filesystem::path path = dir / name;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(path, ec));
  EXPECT_GT(std::filesystem::file_size(path, ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_FIXTURE_FILES_H
