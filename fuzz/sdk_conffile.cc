// The configuration readers on any bytes: first as a configuration file,
// then split into words as a command line with "-v" options.
//
// What it checks beyond clean memory use: the tree that either reader built
// writes to a text that reads back to a tree writing the same text (unless
// a key path nests deeper than the text form carries), and the
// "-v" parser leaves the argument count at or below where it started with
// every "-v" it took out of the vector.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/herror.h"
#include "platform/set/ktset.h"
#include "sdk/zaric_config.h"

namespace {

// The number of levels below |node|.
int Depth(const KtSet *node) {
  int deepest = 0;
  for (const KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
    int d = 1 + Depth(attr->value);
    deepest = d > deepest ? d : deepest;
  }
  return deepest;
}

// Writes the tree's text, reads it back and checks that the copy writes the
// same text.
void CheckRoundTrip(zaric_info *info) {
  const char *text = info2str(info, nullptr, 0);
  if (text == nullptr) {
    // A line of up to 99 tokens may nest deeper than the text form's 63
    // levels; every shallower tree can be written.
    if (Depth(info->set) < KtScope::kDepths - 2) {
      abort();
    }
    return;
  }
  std::string first = text;
  zaric_info *copy = zaric_info_init();
  if (copy == nullptr) {
    return;
  }
  if (str2info(first.c_str(), copy) != 0) {
    abort();
  }
  const char *again = info2str(copy, nullptr, 0);
  if (again == nullptr || first != again) {
    abort();
  }
  zaric_info_destroy(copy);
}

void ReadAsFile(const uint8_t *data, size_t size) {
  // One in-memory file for the whole run, reached by an absolute path.
  static int fd = memfd_create("sdk_conffile", MFD_CLOEXEC);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return;
  }
  static char dir[] = "/";
  ZaricEnv env{};
  env.zaric_dir = dir;
  env.info = zaric_info_init();
  if (env.info == nullptr) {
    return;
  }
  zaric_file2info(&env, path.c_str());
  CheckRoundTrip(env.info);
  zaric_info_destroy(env.info);
}

void ReadAsWords(const uint8_t *data, size_t size) {
  std::vector<std::string> words = {"prog"};
  std::string word;
  for (size_t i = 0; i <= size; ++i) {
    char c = i < size ? static_cast<char>(data[i]) : ' ';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    } else {
      word += c;
    }
  }
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  zaric_info *info = zaric_info_init();
  if (info == nullptr) {
    return;
  }
  int options = zaric_config_argv(info, argv.data(), &argc);
  if (argc < 1 || argc > static_cast<int>(words.size())) {
    abort();
  }
  int removed = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (argv[i] == nullptr) {
      ++removed;
      if (i < static_cast<size_t>(argc) || words[i] != "-v") {
        abort();  // only "-v" entries at or after the new end go
      }
    }
  }
  if (options >= 0 && options != removed) {
    abort();
  }
  CheckRoundTrip(info);
  zaric_info_destroy(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  ReadAsFile(data, size);
  ReadAsWords(data, size);
  return 0;
}
