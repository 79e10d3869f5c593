// Test support: a command line as a program's main() gets it.
#ifndef ZARIC_TESTS_SUPPORT_ARGV_H
#define ZARIC_TESTS_SUPPORT_ARGV_H

#include <string>
#include <vector>

namespace zaric_test {

// Argv holds |program| and |args| as writable words, with a null pointer
// after the last, for the option parsers that take (argc, argv).
class Argv {
 public:
  Argv(const std::string &program, const std::vector<std::string> &args) : words_{program} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string &w : words_) {
      pointers_.push_back(w.data());
    }
    pointers_.push_back(nullptr);
  }
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }
  const std::vector<std::string> &words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_ARGV_H
