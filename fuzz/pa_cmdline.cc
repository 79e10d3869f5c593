// PelcAdmin's argument vectors and token files through parse_command_line
// and parse_conf_file.
//
// Input: the argument words, one per line, then a NUL byte and the token
// file's bytes (no NUL: no token file). The word "@F" stands for the token
// file's path, which lives in a directory made once per process. The file
// is parsed on its own first, then the command line with the program's name
// in front. Checked: a failed parse hands out no string; every token has a
// non-empty type without blank, tab or '=' and a value without blanks or
// tabs at its ends; the -pswd word is wiped in the argument vector; the
// command check agrees with what was parsed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/herror.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"

namespace {

std::string g_dir;
std::string g_file;

void RemoveScratch() {
  unlink(g_file.c_str());
  rmdir(g_dir.c_str());
}

bool WriteFile(const std::string &bytes) {
  FILE *out = fopen(g_file.c_str(), "wb");
  if (out == nullptr) {
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return fclose(out) == 0 && ok;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

void CheckTokens(const assert_t *list) {
  assert_t_iter *iter = assert_t_iter_create(list, nullptr);
  zaric_fuzz::Check(iter != nullptr, "no iterator");
  const char *type = nullptr;
  const char *value = nullptr;
  while (assert_t_iter_get_next(iter, &type, &value) == 0) {
    size_t n = strlen(type);
    zaric_fuzz::Check(n > 0, "empty token type");
    for (size_t i = 0; i < n; ++i) {
      zaric_fuzz::Check(!IsBlank(type[i]) && type[i] != '=', "blank or '=' in a token type");
    }
    size_t m = strlen(value);
    zaric_fuzz::Check(m == 0 || (!IsBlank(value[0]) && !IsBlank(value[m - 1])),
                      "value not trimmed");
  }
  assert_t_iter_destroy(iter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    zaric_fuzz::Quiet();
    std::string base = zaric_fuzz::ScratchPath("pa_cmdline") + ".XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (mkdtemp(templ.data()) == nullptr) {
      return false;
    }
    g_dir = templ.data();
    g_file = g_dir + "/tokens";
    atexit(RemoveScratch);
    return true;
  }();
  zaric_fuzz::Check(ready, "no scratch directory");
  zaric::herror_reset_topics();
  // Set already, "-v" prints nothing: verbose lines would only slow the run.
  pa_verbose = 1;

  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string words_text = input.substr(0, nul);
  bool with_file = nul != std::string::npos;
  unlink(g_file.c_str());
  if (with_file) {
    zaric_fuzz::Check(WriteFile(input.substr(nul + 1)), "token file not written");
    assert_t *list = assert_t_create();
    if (parse_conf_file(g_file.c_str(), list) == 0) {
      CheckTokens(list);
    }
    assert_t_destroy(list);
  }

  std::vector<std::string> words = {"PelcAdmin"};
  size_t start = 0;
  while (start <= words_text.size() && words.size() < 64) {
    size_t end = words_text.find('\n', start);
    if (end == std::string::npos) {
      end = words_text.size();
    }
    std::string word = words_text.substr(start, end - start);
    words.push_back(word == "@F" ? g_file : word);
    start = end + 1;
  }
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  char *command = nullptr;
  char *name = nullptr;
  char *password = nullptr;
  char *host = nullptr;
  PaCommand cmd{};
  assert_t *tokens = assert_t_create();
  int rc = parse_command_line(argc, argv.data(), &command, &name, &password, &host, &cmd, tokens);
  zaric_fuzz::Check(rc == 0 || rc == PA_INPUT_ERROR || rc == PA_GENERAL_ERROR, "unexpected result");
  if (rc != 0) {
    zaric_fuzz::Check(command == nullptr && name == nullptr && password == nullptr &&
                          host == nullptr,
                      "a failed parse handed out a string");
  } else {
    zaric_fuzz::Check(command != nullptr, "no command");
    CheckTokens(tokens);
    // Walk the options as the parser does: the word after "-pswd" is left
    // as NULs.
    for (int i = 2; i < argc && argv[i][0] == '-'; ++i) {
      bool pswd = strcmp(argv[i], "-pswd") == 0;
      if (pswd || strcmp(argv[i], "-id") == 0 || strcmp(argv[i], "-mgmt") == 0 ||
          strcmp(argv[i], "-f") == 0) {
        ++i;
        zaric_fuzz::Check(!pswd || argv[i][0] == '\0',
                          "the password is still on the command line");
      }
    }
    int check = check_command_data(command, name, password, host, tokens);
    zaric_fuzz::Check(check == 0 || check == PA_MISSING_PARAMETER || check == PA_INPUT_ERROR,
                      "unexpected check result");
    zaric_fuzz::Check((check == PA_MISSING_PARAMETER) ==
                          (name == nullptr || password == nullptr || host == nullptr),
                      "missing parameters misjudged");
  }
  free(command);
  free(name);
  free(password);
  free(host);
  assert_t_destroy(tokens);
  return 0;
}
