// Test support: a FILE * whose bytes a test reads back.
#ifndef ZARIC_TESTS_SUPPORT_FILE_CAPTURE_H
#define ZARIC_TESTS_SUPPORT_FILE_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zaric_test {

// FileCapture is a stream in memory: what a function writes to file() is
// what Text() returns, NULs included.
class FileCapture {
 public:
  FileCapture() : file_(open_memstream(&data_, &size_)) {}
  ~FileCapture() {
    if (file_ != nullptr) {
      fclose(file_);
    }
    free(data_);
  }
  FileCapture(const FileCapture &) = delete;
  FileCapture &operator=(const FileCapture &) = delete;

  FILE *file() const { return file_; }
  std::string Text() {
    fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  FILE *file_;
};

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_FILE_CAPTURE_H
