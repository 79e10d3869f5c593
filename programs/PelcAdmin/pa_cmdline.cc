// PelcAdmin's command line, token file and command check.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"

namespace {

// A token file's line holds at most this many characters before its end.
constexpr size_t kConfLineMax = 1023;

// The command line holds at least this many words after the program's name.
constexpr int kMinWords = 4;

// Only space and tab count as blanks. A '\r' therefore stays in the text, so a token file with
// CRLF line ends keeps '\r' at the end of each value.
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Narrows the view from both ends without copying; an all-blank input becomes empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Views the same bytes as characters, so the result is valid only while the underlying text lives.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// AddPair appends copies of |token| and |value| to |list| (a NUL inside
// either ends its copy): 0, or -1 when memory runs out or the insert fails.
int AddPair(assert_t *list, std::string_view token, std::string_view value) {
  // Both copies are attempted, then checked together, and both are freed after the add whether it
  // succeeded or not.
  char *type = strndup(token.data(), token.size());
  char *text = strndup(value.data(), value.size());
  int rc = -1;
  if (type != nullptr && text != nullptr) {
    rc = assert_t_add(list, type, text);
  }
  free(type);
  free(text);
  return rc;
}

// FreePassword wipes and frees a password copy.
void FreePassword(char **password) {
  // Resets the pointer to null, so a second call does nothing.
  if (*password != nullptr) {
    kt_bzero(*password, strlen(*password));
    free(*password);
    *password = nullptr;
  }
}

// ConfLine applies one line of a token file (without its line end): 0, or
// -1 after its message.
int ConfLine(std::string_view line, assert_t *list) {
  // Only a '#' in the very first column marks a comment; "  #x=1" is parsed as a pair.
  if (line.empty() || line.front() == '#') {
    return 0;
  }
  // The pairs are C strings: a NUL ends the line's text, so that what is
  // checked here is what the list keeps (and an empty token cannot slip in
  // behind it).
  line = line.substr(0, line.find('\0'));
  std::string_view token;
  std::string_view value;
  switch (parse_token_value(line, &token, &value)) {
    case PaSplit::kNoEquals:
      PA_LOG("parse_conf_file: NULL token or value encountered");
      return -1;
    case PaSplit::kEmptyToken:
      PA_LOG("parse_conf_file: Error while scanning token\value");
      return -1;
    case PaSplit::kOk:
      break;
  }
  // For example, the line "  port = 8080 " is parsed into the token "port" and the value "8080",
  // which are added as a pair.
  if (AddPair(list, token, value) != 0) {
    PA_LOG("parse_conf_file: Error while adding token\value");
    return -1;
  }
  return 0;
}

// The command line's options that take a value, with the message of a
// repeat.
struct ValueOption {
  const char *word;
  const char *repeated;
};
// -id, -pswd and -mgmt each fill a string slot, and a non-null slot marks a repeat; -f has no
// slot, so its repeat is tracked by file_read.
constexpr ValueOption kIdOption = {"-id", "parse_command_line: admin id defined more than once"};
constexpr ValueOption kPswdOption = {"-pswd",
                                     "parse_command_line: admin pswd defined more than once"};
constexpr ValueOption kMgmtOption = {"-mgmt", "parse_command_line: mgmt defined more than once"};
constexpr ValueOption kFileOption = {"-f",
                                     "parse_command_line: conf. file defined more than once"};
constexpr const char *kNoFingerprint = "-no_fingerprint";

}  // namespace

// Splits the text at the '=' that get_until finds. The part before it is trimmed and then cut at
// its first blank, so "host name=x" gives the token "host" and drops "name". The value is the rest
// of the text trimmed of blanks and may be empty. Both outputs point into the caller's text.
PaSplit parse_token_value(std::string_view text, std::string_view *out_token,
                          std::string_view *out_value) noexcept {
  zaric::Cursor in(text.data(), text.size());
  std::span<const uint8_t> before;
  if (!in.get_until('=', &before)) {
    return PaSplit::kNoEquals;
  }
  std::string_view token = TrimBlanks(AsText(before));
  size_t end = 0;
  while (end < token.size() && !IsBlank(token[end])) {
    ++end;
  }
  token = token.substr(0, end);
  if (token.empty()) {
    return PaSplit::kEmptyToken;
  }
  *out_token = token;
  *out_value = TrimBlanks(AsText(in.rest()));
  return PaSplit::kOk;
}

// Reads the file one character at a time into a fixed buffer and passes each line by length, so no
// terminator is stored. A last line without '\n' is still applied. It stops at the first failing
// line, but pairs from earlier lines stay in the list.
int parse_conf_file(const char *path, assert_t *list) noexcept {
  FILE *file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    PA_LOG("parse_conf_file: Unable to open conf file");
    return -1;
  }
  char line[kConfLineMax];
  int rc = 0;
  int c = 0;
  while (rc == 0 && c != EOF) {
    size_t n = 0;
    while ((c = getc(file)) != EOF && c != '\n') {
      // A longer line is refused whole: cut in two, its second part would
      // be sent as a token of its own.
      if (n == kConfLineMax) {
        PA_LOG("parse_conf_file: Line longer than %zu characters", kConfLineMax);
        rc = -1;
        break;
      }
      line[n++] = static_cast<char>(c);
    }
    // Reaching the end of file with nothing read means the file ended exactly after a '\n', so
    // there is no line left to apply.
    if (rc != 0 || (c == EOF && n == 0)) {
      break;
    }
    rc = ConfLine(std::string_view(line, n), list);
  }
  // A read error is reported only when no line failed first.
  if (rc == 0 && ferror(file)) {
    PA_LOG("parse_conf_file: Error while reading conf file");
    rc = -1;
  }
  fclose(file);
  return rc;
}

// argv[1] is the command, followed by words that start with '-', then token=value pairs; the first
// word without a leading '-' ends the options. The outputs are set only on success. On failure,
// every copy is released, the outputs stay null, and pairs already added to tokens remain there.
int parse_command_line(int argc, char **argv, char **out_command, char **out_name,
                       char **out_password, char **out_host, PaCommand *cmd,
                       assert_t *tokens) noexcept {
  if (argv == nullptr || out_command == nullptr || out_name == nullptr ||
      out_password == nullptr || out_host == nullptr || cmd == nullptr || tokens == nullptr) {
    PA_LOG("parse_command_line: Parameters error");
    return PA_GENERAL_ERROR;
  }
  *out_command = *out_name = *out_password = *out_host = nullptr;
  // Requires at least five entries, counting the program name; for example, "PelcAdmin addnet -id
  // a" (argc 4) is refused.
  if (argc < kMinWords + 1) {
    PA_LOG("parse_command_line: Missing command line parameters");
    return PA_INPUT_ERROR;
  }
  char *command = nullptr;
  char *name = nullptr;
  char *password = nullptr;
  char *host = nullptr;
  bool file_read = false;
  bool no_fingerprint = false;
  auto fail = [&](int rc) {
    free(command);
    free(name);
    FreePassword(&password);
    free(host);
    return rc;
  };

  command = strdup(argv[1]);
  if (command == nullptr) {
    PA_LOG("parse_command_line: strdup failed");
    return fail(PA_GENERAL_ERROR);
  }
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *word = argv[i];
    if (strcmp(word, "-v") == 0) {
      // -v may be repeated, but the verbose banner is printed only once.
      if (!pa_verbose) {
        pa_verbose = 1;
        pa_verbose_print("\nRunning Pelcing Administrator client in verbose mode\n");
        pa_verbose_print("\nParsing command line\n");
      }
      continue;
    }
    if (strcmp(word, "-d") == 0) {
      herror_set_topic("PA", 3);
      continue;
    }
    if (strcmp(word, kNoFingerprint) == 0) {
      if (no_fingerprint) {
        PA_LOG("parse_command_line: fingerprints referenced more than once");
        return fail(PA_INPUT_ERROR);
      }
      no_fingerprint = true;
      continue;
    }
    char **slot = nullptr;
    const ValueOption *option = nullptr;
    bool repeated = false;
    if (strcmp(word, kIdOption.word) == 0) {
      option = &kIdOption;
      slot = &name;
    } else if (strcmp(word, kPswdOption.word) == 0) {
      option = &kPswdOption;
      slot = &password;
    } else if (strcmp(word, kMgmtOption.word) == 0) {
      option = &kMgmtOption;
      slot = &host;
    } else if (strcmp(word, kFileOption.word) == 0) {
      option = &kFileOption;
      repeated = file_read;
    } else {
      // The word after an ignored option is not consumed. In "-x val", "val" ends the options and
      // must then parse as a token pair.
      continue;  // other options are ignored
    }
    if (slot != nullptr) {
      repeated = *slot != nullptr;
    }
    if (repeated) {
      PA_LOG("%s", option->repeated);
      return fail(PA_INPUT_ERROR);
    }
    if (i + 1 >= argc) {
      PA_LOG("parse_command_line: %s is missing its value", word);
      return fail(PA_INPUT_ERROR);
    }
    // The value is taken verbatim, even if it starts with '-'.
    char *value = argv[++i];
    // A file's pairs enter the list at this point, ahead of the trailing command-line pairs.
    if (option == &kFileOption) {
      file_read = true;
      if (parse_conf_file(value, tokens) != 0) {
        PA_LOG("parse_command_line: Error while parsing conf. file (%s)", value);
        return fail(PA_INPUT_ERROR);
      }
      continue;
    }
    *slot = strdup(value);
    if (slot == &password) {
      // The process's command line is readable by others
      // (/proc/<pid>/cmdline): only the copy keeps the password.
      kt_bzero(value, strlen(value));
    }
    if (*slot == nullptr) {
      PA_LOG("parse_command_line: strdup failed");
      return fail(PA_GENERAL_ERROR);
    }
  }
  // Each remaining word must contain a token=value pair; the first bad word fails the whole
  // command line.
  for (; i < argc; ++i) {
    std::string_view token;
    std::string_view value;
    if (parse_token_value(argv[i], &token, &value) != PaSplit::kOk) {
      PA_LOG("parse_command_line: Error while parsing command line");
      return fail(PA_INPUT_ERROR);
    }
    if (AddPair(tokens, token, value) != 0) {
      PA_LOG("parse_command_line: Error while adding to assert_t");
      return fail(PA_GENERAL_ERROR);
    }
  }
  // Only the switch text is stored in cmd; any fingerprint token stays in tokens.
  cmd->fingerprint_switch = no_fingerprint ? kNoFingerprint : nullptr;
  *out_command = command;
  *out_name = name;
  *out_password = password;
  *out_host = host;
  return PA_SUCCESS;
}

// Fails on a null string, then refuses any list in which a token type appears more than once.
// Values are not compared, so (name=a, name=a) is refused as well.
int check_command_data(const char *command, const char *name, const char *password,
                       const char *host, const assert_t *tokens) noexcept {
  if (command == nullptr || name == nullptr || password == nullptr || host == nullptr) {
    PA_LOG("check_command_data: Missing parameters");
    return PA_MISSING_PARAMETER;
  }
  assert_t_iter *iter = assert_t_iter_create(tokens, nullptr);
  if (iter == nullptr) {
    PA_LOG("check_command_data: Failed to create asserts iter");
    return PA_GENERAL_ERROR;
  }
  int rc = PA_SUCCESS;
  try {
    // These views point at the list's own strings and are valid only while the list is unchanged.
    std::vector<std::string_view> types;
    const char *type = nullptr;
    while (assert_t_iter_get_next(iter, &type, nullptr) == 0) {
      types.emplace_back(type);
    }
    // Sorted, so that a long token file is checked in n log n.
    std::vector<std::string_view> sorted = types;
    std::sort(sorted.begin(), sorted.end());
    auto twin = std::adjacent_find(sorted.begin(), sorted.end());
    if (twin != sorted.end()) {
      // Named in list order: the first type whose twin follows it.
      for (size_t a = 0; a < types.size(); ++a) {
        if (types[a] == *twin) {
          PA_LOG("check_command_data: Token '%s' appears more than once", types[a].data());
          break;
        }
      }
      rc = PA_INPUT_ERROR;
    }
  } catch (const std::bad_alloc &) {
    PA_LOG("check_command_data: malloc failed");
    rc = PA_GENERAL_ERROR;
  }
  assert_t_iter_destroy(iter);
  return rc;
}

// Only writes the help text to stderr; it neither exits nor sets a status.
void pa_usage() noexcept {
  fputs(
      "\n\nUsage:\nPelcAdmin <PA command> [-v] [-d] -id <admin username> -pswd <admin password> "
      "-mgmt <management IP | DNS name> < fingerprint=<\"fingerprint\"> | -no_fingerprint > "
      "[-f <file name>] < token1=val1 [token2=val2] ... >\n\n",
      stderr);
  fputs(
      "Description:\n"
      "  Pelcing Administrator utility allows an end user to register new ZARIC\n"
      "  applications into the Quorvex database while installing the application,\n"
      "  without the need to do any other action on another machine.\n"
      "  Supported operations include:\n"
      "    - Adding to the database a new Network object for the target host\n"
      "    - Adding to the database a new ZARIC Product object\n"
      "    - Adding to the database a new ZARIC Application object\n"
      "    - Adding to the database a new Service object\n"
      "    - Creating a certificate for a new ZARIC Application object\n\n",
      stderr);
  fputs(
      "Options:\n"
      "-v:\n"
      "    Run the Pelcing Administrator client in verbose mode\n"
      "-d:\n"
      "    Turn on the Pelcing Administrator client debug output\n"
      "<PA command>:\n"
      "    One of addnet|addprod|addapp|addsrvc|gencert\n"
      "-id <admin username>:\n"
      "    A pre-defined Administrator's user name\n"
      "-pswd <admin password>:\n"
      "    A pre-defined Administrator's password\n"
      "-mgmt <management IP | DNS name>:\n"
      "    The IP or DNS Name of the Quorvex Vantorum Server\n"
      "< fingerprint=<\"fingerprint\"> | -no_fingerprint >:\n"
      "    The string representing the fingerprint of the Quorvex Vantorum Server\n"
      "-f <file name>:\n"
      "    The name of a text file containing Token/Value pairs\n"
      "< token1=val1 [token2=val2] ... >:\n"
      "    Token/Value pairs\n\n",
      stderr);
  fputs("Notes:\n   Please refer to Quorvex QVRA documentation for further information\n\n",
        stderr);
}
