#include "sdk/zaric_config.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/set/ktset.h"
#include "sdk/zaric_errno.h"

namespace {

// A configuration line: at most 1023 characters, as the file is read in
// pieces of that size.
constexpr int kLineMax = 1023;
// The grammar's limit of tokens on one line: the key path and the value fit
// fixed tables of that size, and a longer line is refused.
constexpr int kMaxTokens = 99;
// The words zaric_info_set takes, path and value together.
constexpr int kMaxSetWords = 100;

// A configuration file's full name, SDK directory included, must fit this;
// a longer one is refused as too long rather than cut into another name.
constexpr size_t kPathMax = 512;

// One configuration line split into tokens. The tokens are NUL-terminated
// copies kept in |text_|, which is as long as the line itself.
class LineTokens {
 public:
  // Splits |line| at blanks, tabs and newlines: false when it holds more than
  // kMaxTokens tokens.
  bool split(std::string_view line) noexcept {
    count_ = 0;
    line_ = line;
    zaric::Cursor in(line.data(), line.size());
    size_t pos = 0;
    while (!in.empty()) {
      uint8_t c = 0;
      in.peek_u8(&c);
      if (IsSeparator(c)) {
        in.skip(1);
        ++pos;
        continue;
      }
      size_t start = pos;
      while (in.peek_u8(&c) && !IsSeparator(c)) {
        in.skip(1);
        ++pos;
      }
      if (count_ == kMaxTokens) {
        return false;
      }
      starts_[count_] = start;
      lens_[count_] = pos - start;
      ++count_;
    }
    // Each token is copied with its terminator in place of the separator
    // that follows it (or the line's end), so the copies fit the line's size
    // plus one.
    line.copy(text_.data(), line.size());
    for (int i = 0; i < count_; ++i) {
      text_[starts_[i] + lens_[i]] = '\0';
    }
    return true;
  }

  int count() const noexcept { return count_; }
  char *token(int i) noexcept { return &text_[starts_[i]]; }
  std::string_view view(int i) const noexcept { return line_.substr(starts_[i], lens_[i]); }
  size_t start(int i) const noexcept { return starts_[i]; }
  size_t end(int i) const noexcept { return starts_[i] + lens_[i]; }
  std::string_view line() const noexcept { return line_; }

 private:
  static bool IsSeparator(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

  std::string_view line_;
  int count_ = 0;
  std::array<size_t, kMaxTokens> starts_{};
  std::array<size_t, kMaxTokens> lens_{};
  std::array<char, kLineMax + 1> text_{};
};

// Walks |count| tokens down from |node|, creating the missing nodes. NULL
// when memory runs out.
KtSet *WalkCreate(KtSet *node, char *const *tokens, int count) noexcept {
  for (int i = 0; i < count && node != nullptr; ++i) {
    node = ktobj_getobj(node, tokens[i], 1);
  }
  return node;
}

// Makes |value| the name of |node|: false when the new name could not be
// stored (memory ran out).
bool SetValue(KtSet *node, const char *value) noexcept {
  ktobj_put(node, nullptr, value);
  const char *now = ktobj_name(node);
  return now != nullptr && strcmp(now, value) == 0;
}

bool StartsWithQuote(std::string_view token) noexcept {
  return !token.empty() && token.front() == '"';
}

bool EndsWithQuote(std::string_view token) noexcept {
  return !token.empty() && token.back() == '"';
}

enum class LineResult { kStored, kSkipped, kError };

// Applies one configuration line (without its line end) to |set|.
LineResult ApplyLine(KtSet *set, std::string_view line, int line_no, const char *path) noexcept {
  static constexpr const char *kFn = "zaric_conf_file2ktobj";
  if (!line.empty() && line.front() == '#') {
    return LineResult::kSkipped;
  }
  auto tokens = std::make_unique<LineTokens>();
  if (!tokens->split(line)) {
    // A longer line is refused whole rather than cut: a cut line would store
    // a value under a wrong key.
    HERROR_DEBUG(0, "%s: line %d of %s has more than %d tokens", kFn, line_no, path, kMaxTokens);
    return LineResult::kError;
  }
  int n = tokens->count();
  if (n == 0) {
    return LineResult::kSkipped;
  }
  int quoted = -1;
  for (int i = 0; i < n - 1; ++i) {
    if (StartsWithQuote(tokens->view(i))) {
      quoted = i;
      break;
    }
  }
  if (quoted >= 0) {
    // A quoted value may hold blanks: it runs from after the opening quote
    // to the closing quote at the end of the line's last token.
    if (quoted == 0 || !EndsWithQuote(tokens->view(n - 1))) {
      HERROR_DEBUG(0, "zaric_conf_file2ktobj: unmatched quotes or string token");
      return LineResult::kError;
    }
    size_t from = tokens->start(quoted) + 1;
    size_t to = tokens->end(n - 1) - 1;
    std::array<char, kLineMax + 1> value{};
    std::string_view text = tokens->line().substr(from, to - from);
    text.copy(value.data(), text.size());
    std::array<char *, kMaxTokens> path_tokens{};
    for (int i = 0; i < quoted; ++i) {
      path_tokens[i] = tokens->token(i);
    }
    KtSet *node = WalkCreate(set, path_tokens.data(), quoted);
    if (node == nullptr || !SetValue(node, value.data())) {
      HERROR_DEBUG(0, "%s: Unable to store line %d of %s", kFn, line_no, path);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return LineResult::kError;
    }
    return LineResult::kStored;
  }
  std::string_view last = tokens->view(n - 1);
  char *value = tokens->token(n - 1);
  if (last.size() >= 2 && StartsWithQuote(last) && EndsWithQuote(last)) {
    if (n == 1) {
      HERROR_DEBUG(0, "zaric_conf_file2ktobj: a token identifier is a string");
      return LineResult::kError;
    }
    value[last.size() - 1] = '\0';
    ++value;
  }
  std::array<char *, kMaxTokens> path_tokens{};
  for (int i = 0; i < n - 1; ++i) {
    path_tokens[i] = tokens->token(i);
  }
  KtSet *node = WalkCreate(set, path_tokens.data(), n - 1);
  if (node == nullptr || !SetValue(node, value)) {
    HERROR_DEBUG(0, "%s: Unable to store line %d of %s", kFn, line_no, path);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return LineResult::kError;
  }
  return LineResult::kStored;
}

// Reads the lines of |file| into |set|: false at the first bad line.
bool ReadConfigLines(FILE *file, KtSet *set, const char *path) noexcept {
  std::array<char, kLineMax + 1> buffer{};
  int line_no = 0;
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
    ++line_no;
    std::string_view line(buffer.data());
    // One line end goes, with the CR that files written on Windows put
    // before it.
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
    }
    if (ApplyLine(set, line, line_no, path) == LineResult::kError) {
      return false;
    }
  }
  return true;
}

const char *InfoVget(zaric_info *info, va_list args) noexcept {
  if (info == nullptr || info->set == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  if (info->type != ZARIC_INFO_TYPE_SET) {
    HERROR_DEBUG(0, "BAD info type %d in get", info->type);
    ZARIC_SET_ERRNO(kZaricErrBadInfo);
    return nullptr;
  }
  KtSet *node = info->set;
  for (const char *token = va_arg(args, const char *); token != nullptr;
       token = va_arg(args, const char *)) {
    node = ktobj_getobj(node, token, 0);
    if (node == nullptr) {
      HERROR_DEBUG(0, "Could not find info for ...%s...", token);
      return nullptr;
    }
  }
  const char *value = ktobj_name(node);
  if (value == nullptr || value[0] == '\0') {
    return nullptr;
  }
  return value;
}

}  // namespace

zaric_info *zaric_info_init() noexcept {
  auto *info = static_cast<zaric_info *>(calloc(1, sizeof(zaric_info)));
  if (info == nullptr) {
    HERROR_DEBUG(0, "zaric_info_init: Unable to allocate info struct.");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  info->type = ZARIC_INFO_TYPE_SET;
  KtSet *root = ktobj_new(nullptr);
  if (root != nullptr) {
    ktset_ref(root);
    ktobj_put(root, "type", "zaric_info");
    // ktobj_put reports nothing: a value that did not stick means memory ran
    // out.
    if (strcmp(ktobj_get(root, "type"), "zaric_info") != 0) {
      ktset_unref(root);
      root = nullptr;
    }
  }
  if (root == nullptr) {
    HERROR_DEBUG(0, "zaric_info_init: Unable to create set");
    free(info);
    return nullptr;
  }
  info->set = root;
  return info;
}

void zaric_info_destroy(zaric_info *info) noexcept {
  if (info == nullptr) {
    return;
  }
  if (info->type != ZARIC_INFO_TYPE_SET) {
    HERROR_DEBUG(0, "unknown info-type to destroy %d", info->type);
  }
  ktset_unref(info->set);
  free(info);
}

const char *zaric_info_vget(zaric_info *info, va_list args) noexcept {
  va_list copy;
  va_copy(copy, args);
  const char *value = InfoVget(info, copy);
  va_end(copy);
  return value;
}

const char *zaric_get_conf(ZaricEnv *env, ...) noexcept {
  if (env == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  va_list args;
  va_start(args, env);
  const char *value = InfoVget(env->info, args);
  va_end(args);
  return value;
}

int zaric_info_set_path(zaric_info *info, char **tokens, int count) noexcept {
  if (info == nullptr || info->set == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (info->type != ZARIC_INFO_TYPE_SET) {
    HERROR_DEBUG(0, "BAD info type %d in set", info->type);
    ZARIC_SET_ERRNO(kZaricErrBadInfo);
    return -1;
  }
  if (count <= 0) {
    return 0;
  }
  if (tokens == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (tokens[i] == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrBadArgument);
      return -1;
    }
  }
  KtSet *node = WalkCreate(info->set, tokens, count - 1);
  if (node == nullptr || !SetValue(node, tokens[count - 1])) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  return 0;
}

const char *zaric_info_get(zaric_info *info, ...) noexcept {
  va_list args;
  va_start(args, info);
  const char *value = InfoVget(info, args);
  va_end(args);
  return value;
}

int zaric_info_set(zaric_info *info, ...) noexcept {
  // zaric_info_set_path only reads the words; its array is not const for its
  // older callers.
  std::array<char *, kMaxSetWords> words{};
  int count = 0;
  bool too_many = false;
  va_list args;
  va_start(args, info);
  for (const char *word = va_arg(args, const char *); word != nullptr;
       word = va_arg(args, const char *)) {
    if (count == kMaxSetWords) {
      too_many = true;
      break;
    }
    words[count++] = const_cast<char *>(word);
  }
  va_end(args);
  if (too_many) {
    HERROR_DEBUG(0, "zaric_info_set: more than %d words", kMaxSetWords);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  return zaric_info_set_path(info, words.data(), count);
}

char *info2str(zaric_info *info, char *buffer, int size) noexcept {
  static char empty[1] = {'\0'};
  if (info == nullptr || info->set == nullptr) {
    if (buffer != nullptr && size > 0) {
      buffer[0] = '\0';
      return buffer;
    }
    return empty;
  }
  if (info->type != ZARIC_INFO_TYPE_SET) {
    HERROR_DEBUG(0, "Unknown info type %d in info2str", info->type);
    return nullptr;
  }
  return ktset_to_string(buffer, size, info->set);
}

int str2info(const char *text, zaric_info *info) noexcept {
  if (info == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (text == nullptr || text[0] == '\0') {
    ktset_unref(info->set);
    info->set = nullptr;
    return 0;
  }
  if (info->type != ZARIC_INFO_TYPE_SET) {
    HERROR_DEBUG(0, "Unknown info type %d in str2info", info->type);
    return -1;
  }
  ktset_unref(info->set);
  info->set = ktset_read_string(text);
  if (info->set == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadInfo);
    return -1;
  }
  ktset_ref(info->set);
  return 0;
}

KtSet *zaric_conf_file2ktobj(ZaricEnv *env, const char *path, KtSet *set) noexcept {
  KtSet *created = nullptr;
  if (set == nullptr) {
    created = ktobj_new(path);
    if (created != nullptr) {
      ktobj_put(created, "type", "zaric_conf");
      if (strcmp(ktobj_get(created, "type"), "zaric_conf") != 0) {
        ktobj_free(created);
        created = nullptr;
      }
    }
    if (created == nullptr) {
      HERROR_DEBUG(0, "Unable to create obj");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return nullptr;
    }
    set = created;
  }
  if (path == nullptr || path[0] == '\0') {
    return set;
  }
  std::array<char, kPathMax> full{};
  if (zaric_filename(env, path, full.data(), full.size()) == nullptr) {
    HERROR_DEBUG(0, "Unable to open %s, file name too long", path);
    ZARIC_SET_ERRNO(kZaricErrFileOpen);
    ktobj_free(created);
    return nullptr;
  }
  zaric::UniqueFile file(fopen(full.data(), "r"));
  if (file == nullptr) {
    HERROR_DEBUG(-1, "Unable to open %s", full.data());
    ZARIC_SET_ERRNO(kZaricErrFileOpen);
    ktobj_free(created);
    return nullptr;
  }
  if (!ReadConfigLines(file.get(), set, full.data())) {
    ktobj_free(created);
    return nullptr;
  }
  return set;
}

int zaric_file2info(ZaricEnv *env, const char *path) noexcept {
  if (env == nullptr || path == nullptr) {
    HERROR_DEBUG(0, "zaric_file2info: bad parameters");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  zaric_info *info = env->info;
  if (info == nullptr || info->type != ZARIC_INFO_TYPE_SET || info->set == nullptr) {
    HERROR_DEBUG(0, "zaric_file2info: bad info (or info type)");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  return zaric_conf_file2ktobj(env, path, info->set) != nullptr ? 0 : -1;
}

int zaric_config_argv(zaric_info *info, char **argv, int *argc) noexcept {
  if (argv == nullptr || argc == nullptr) {
    return 0;
  }
  int end = *argc;
  int options = 0;
  bool failed = false;
  // Walked from the last word down, each "-v" takes every word up to the one
  // found before it, so an option needs no count; cutting |*argc| back to the
  // first "-v" then leaves the program only its own arguments.
  for (int i = end - 1; i >= 0; --i) {
    if (argv[i] == nullptr || strcmp(argv[i], "-v") != 0) {
      continue;
    }
    if (zaric_info_set_path(info, &argv[i + 1], end - i - 1) != 0) {
      failed = true;
    }
    argv[i] = nullptr;
    end = i;
    ++options;
  }
  *argc = end;
  return failed ? -1 : options;
}

int zaric_initdir(ZaricEnv *env) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_initdir: ENV is NULL");
    return -1;
  }
  if (env->zaric_dir != nullptr) {
    HERROR_DEBUG(0, "zaric_initdir: zaric dir already initialized to: %s", env->zaric_dir);
    return 0;
  }
  const char *dir = getenv("ZARICDIR");
  struct stat st {};
  if (dir == nullptr || dir[0] == '\0' || stat(dir, &st) != 0) {
    dir = ".";
  }
  env->zaric_dir = strdup(dir);
  if (env->zaric_dir == nullptr) {
    HERROR_DEBUG(0, "zaric_initdir: Unable to allocate the directory name");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  return 0;
}

char *zaric_filename(ZaricEnv *env, const char *name, char *buffer, size_t size) noexcept {
  if (env == nullptr || name == nullptr || buffer == nullptr || size == 0) {
    HERROR_DEBUG(0, "zaric_filename: Bad parameter(s)");
    return nullptr;
  }
  if (env->zaric_dir == nullptr) {
    int rc = zaric_initdir(env);
    if (rc != 0) {
      HERROR_DEBUG(0, "zaric_filename: zaric_initdir failed (%d)", rc);
      return nullptr;
    }
  }
  std::string_view file(name);
  std::string_view dir(env->zaric_dir);
  bool absolute = !file.empty() && file.front() == '/';
  bool separator = !absolute && !dir.empty() && dir.back() != '/';
  // The exact size with the terminator.
  size_t needed = file.size() + 1;
  if (!absolute) {
    needed += dir.size() + (separator ? 1 : 0);
  }
  if (size < needed) {
    HERROR_DEBUG(0, "zaric_filename: Buffer length is too short. Should be %d",
                 static_cast<int>(needed));
    return nullptr;
  }
  if (absolute) {
    snprintf(buffer, size, "%s", name);
  } else {
    snprintf(buffer, size, "%s%s%s", env->zaric_dir, separator ? "/" : "", name);
  }
  return buffer;
}
