// Build numbers and their display strings.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/QV_version_info/qv_version_info.h"
#include "libs/standins/platcore_standin.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"

namespace {

// How a part of the build number is displayed.
enum class PartMode : int {
  kDefault = 0,    // its default name and number
  kHidden = 1,     // not displayed
  kRenamed = 2,    // the name from the configuration file
};

enum : int {
  kPartCount = 5,
  kNamePoolSize = 512,
  kPathSize = 512,
  kLineSize = 512,  // a line of the configuration file, 511 characters and a NUL
};

// The parts, in the order of their digits.
enum BuildPart : int { kMajor = 0, kFeaturePack, kServicePack, kHotfix, kBuild };

// token is the two-letter key that a configuration line starts with. name points either to a
// string literal or into the dictionary's pool.
struct QvBuildNumberPart {
  const char *token;
  const char *name;
  PartMode mode;
};

// QvBuildNumberDict holds the display names of the parts; names read from
// the configuration file live in its pool.
struct QvBuildNumberDict {
  QvBuildNumberPart parts[kPartCount + 1];  // ended by an empty part
  char pool[kNamePoolSize];
  // pool_len counts the pool bytes in use, with each name's NUL included. It never exceeds
  // kNamePoolSize, so the subtraction in parse_line cannot wrap.
  size_t pool_len;
};

// calloc zeroes the pool and pool_len, so a new dictionary starts with an empty pool and the
// default names. The caller releases it with free, and allocation failure gives nullptr.
QvBuildNumberDict *init_strings_dict() {
  auto *dict = static_cast<QvBuildNumberDict *>(calloc(1, sizeof(QvBuildNumberDict)));
  if (dict == nullptr) {
    HERROR_DEBUG(0, "init_strings_dict: failed to allocate string_dict");
    return nullptr;
  }
  dict->parts[kMajor] = {"MV", "Major Version", PartMode::kDefault};
  dict->parts[kFeaturePack] = {"FP", "Feature Pack", PartMode::kDefault};
  dict->parts[kServicePack] = {"SP", "Service Pack", PartMode::kDefault};
  dict->parts[kHotfix] = {"HF", "Hotfix", PartMode::kDefault};
  dict->parts[kBuild] = {"BN", "Build", PartMode::kDefault};
  dict->parts[kPartCount] = {nullptr, nullptr, PartMode::kDefault};
  return dict;
}

// Stops at the NUL, so it never runs past the string. The cast to unsigned char keeps isspace
// defined for bytes above 127.
const char *skip_blanks(const char *p) {
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

// parse_line applies one line of the configuration file |path| to |dict|;
// a line in error is ignored with a debug line.
void parse_line(QvBuildNumberDict *dict, const char *path, int line_no, const char *line) {
  const char *p = skip_blanks(line);
  // fgets keeps the newline, so a blank line is all whitespace and reaches the NUL here.
  if (*p == '\0' || *p == '#') {
    return;
  }
  QvBuildNumberPart *part = nullptr;
  for (int i = 0; i < kPartCount; ++i) {
    // Only the first two characters are compared, so "HF" matches kHotfix. A longer word such as
    // "HFX" then fails the '=' check at p + 2.
    if (strncmp(p, dict->parts[i].token, 2) == 0) {
      part = &dict->parts[i];
      break;
    }
  }
  if (part == nullptr) {
    HERROR_DEBUG(0, "parse_build_number_config_file: %s(line=%d) : Unrecognized token. Line ignored.",
                 path, line_no);
    return;
  }
  p = skip_blanks(p + 2);
  if (*p != '=') {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: %s(line=%d) : Error at '%c' : '=' is expected. "
                 "Line ignored.",
                 path, line_no, *p);
    return;
  }
  p = skip_blanks(p + 1);
  if (*p != '"') {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: %s(line=%d) : Error at '%c' : '\"' is expected. "
                 "Line ignored.",
                 path, line_no, *p);
    return;
  }
  const char *name = p + 1;
  // There is no escape, so a name cannot contain a quote. The trailing newline after the closing
  // quote is whitespace and is passed over below.
  const char *close = strchr(name, '"');
  if (close == nullptr) {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: %s(line=%d) : Error closing quote not found. "
                 "Line ignored.",
                 path, line_no);
    return;
  }
  const char *after = skip_blanks(close + 1);
  if (*after != '\0' && *after != '#') {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: %s(line=%d) : Error - junk at the end of line. "
                 "Line ignored.",
                 path, line_no);
    return;
  }
  // For SP = "Update", name_len is 6 and the copy takes 7 pool bytes.
  size_t name_len = static_cast<size_t>(close - name);
  // A line such as HF = "" hides that part.
  if (name_len == 0) {
    part->mode = PartMode::kHidden;
    HERROR_DEBUG(0, "parse_build_number_config_file: %s(line=%d) : Info : will not display %s",
                 path, line_no, part->token);
    return;
  }
  // A name replaced by a later line keeps its place in the pool, so enough
  // redefinitions fill it; the line that does not fit is ignored.
  if (name_len + 1 > kNamePoolSize - dict->pool_len) {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: %s(line=%d) : Error - name pool full. Line "
                 "ignored.",
                 path, line_no);
    return;
  }
  char *copy = dict->pool + dict->pool_len;
  memcpy(copy, name, name_len);
  copy[name_len] = '\0';
  dict->pool_len += name_len + 1;
  // This pointer stays valid only while the dictionary lives. Renaming a hidden part shows it
  // again.
  part->name = copy;
  part->mode = PartMode::kRenamed;
  HERROR_DEBUG(0, "parse_build_number_config_file: %s(line=%d) : Info : redefine '%s' to '%s'",
               path, line_no, part->token, copy);
}

// A null path or a file that cannot be opened leaves the defaults. nullptr comes back only when
// allocation fails.
QvBuildNumberDict *parse_build_number_config_file(const char *path) {
  QvBuildNumberDict *dict = init_strings_dict();
  if (dict == nullptr || path == nullptr) {
    return dict;
  }
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    HERROR_DEBUG(0,
                 "parse_build_number_config_file: failed to open file %s. Using default format.",
                 path);
    return dict;
  }
  HERROR_DEBUG(0, "parse_build_number_config_file: parsing file %s", path);
  char line[kLineSize];
  int line_no = 0;
  // A line longer than 511 characters reaches parse_line in pieces, and each piece is counted as a
  // line of its own.
  while (fgets(line, sizeof(line), file) != nullptr) {
    parse_line(dict, path, ++line_no, line);
  }
  fclose(file);
  HERROR_DEBUG(0, "parse_build_number_config_file: finished parsing file %s", path);
  return dict;
}

// append_part adds ", <name> <value>" to |text| for a part that is shown.
void append_part(char (&text)[QV_BUILD_NUMBER_STR_SIZE], const QvBuildNumberPart &part,
                 int value, bool three_digits) {
  // Zero values and hidden parts are skipped. Default and renamed parts both print their name and
  // then the number.
  if (value == 0 || part.mode == PartMode::kHidden) {
    return;
  }
  // The text goes through joined because text is also an argument of the format, and overlapping
  // source and destination are undefined for snprintf.
  char joined[QV_BUILD_NUMBER_STR_SIZE];
  // The hotfix is padded to three digits, so 5 shows as 005.
  if (three_digits) {
    QvSnprintf(joined, sizeof(joined), "%s, %s %.3d", text, part.name, value);
  } else {
    QvSnprintf(joined, sizeof(joined), "%s, %s %d", text, part.name, value);
  }
  memcpy(text, joined, sizeof(text));
}

QvBuildNumberInfo *do_resolve_build_number(const QvBuildNumberDict *dict, int build_number) {
  // Only nine-digit numbers are accepted. The digits split as M F S HHH NNN, so 123045678 gives
  // major 1, fp 2, sp 3, hf 45 and serial 678.
  if (build_number < 100000000 || build_number > 999999999) {
    HERROR_DEBUG(0, "do_resolve_build_number: invalid build number %d. Must contain 9 digits.",
                 build_number);
    return nullptr;
  }
  auto *info = static_cast<QvBuildNumberInfo *>(calloc(1, sizeof(QvBuildNumberInfo)));
  if (info == nullptr) {
    return nullptr;
  }
  info->build_number = build_number;
  info->major = build_number / 100000000;
  info->fp = build_number / 10000000 % 10;
  info->sp = build_number / 1000000 % 10;
  info->hf = build_number / 1000 % 1000;
  info->serial = build_number % 1000;

  const QvBuildNumberPart &major = dict->parts[kMajor];
  // The default mode gives "Major Version 1", and a renamed major prints its name alone, without
  // the number.
  if (info->major != 0) {
    if (major.mode == PartMode::kDefault) {
      QvSnprintf(info->str_ex, sizeof(info->str_ex), "%s %d", major.name, info->major);
    } else if (major.mode == PartMode::kRenamed) {
      QvSnprintf(info->str_ex, sizeof(info->str_ex), "%s", major.name);
    }
  }
  append_part(info->str_ex, dict->parts[kFeaturePack], info->fp, false);
  append_part(info->str_ex, dict->parts[kServicePack], info->sp, false);
  append_part(info->str_ex, dict->parts[kHotfix], info->hf, true);
  // The serial is always appended, padded to three digits, under the Build part's current name. An
  // example is "Major Version 1, Feature Pack 2, Service Pack 3, Hotfix 045 - Build 678".
  QvSnprintf(info->str, sizeof(info->str), "%s - %s %.3d", info->str_ex,
             dict->parts[kBuild].name, info->serial);
  return info;
}

}  // namespace

extern "C" {

// The strings are formatted into info's own arrays, so freeing the dictionary here leaves them
// intact. The result is nullptr when allocation fails or the number is out of range. Otherwise the
// caller releases it with QvBuildNumberInfoFree.
QvBuildNumberInfo *QvBuildNumberResolveFromFile(const char *conf_file, int build_number) noexcept {
  if (conf_file != nullptr) {
    HERROR_DEBUG(0, "QvBuildNumberResolveFromFile: conf_file=%s build_number=%d", conf_file,
                 build_number);
  }
  QvBuildNumberDict *dict = parse_build_number_config_file(conf_file);
  if (dict == nullptr) {
    return nullptr;
  }
  QvBuildNumberInfo *info = do_resolve_build_number(dict, build_number);
  free(dict);
  return info;
}

QvBuildNumberInfo *QvBuildNumberResolve(int build_number) noexcept {
  // With no directory, or a failed format, the path is null and the default names are used.
  const char *dir = _qv_get_qvdir();
  char path[kPathSize];
  bool have_path =
      dir != nullptr && QvSnprintf(path, sizeof(path), "%s/conf/%s", dir, "build_number.conf") >= 0;
  return QvBuildNumberResolveFromFile(have_path ? path : nullptr, build_number);
}

// Each accessor reads its field directly, so info must not be null.
int QvBuildNumberInfoGetBuildNumber(const QvBuildNumberInfo *info) noexcept {
  return info->build_number;
}
int QvBuildNumberInfoGetMajor(const QvBuildNumberInfo *info) noexcept {
  return info->major;
}
int QvBuildNumberInfoGetFp(const QvBuildNumberInfo *info) noexcept {
  return info->fp;
}
int QvBuildNumberInfoGetSp(const QvBuildNumberInfo *info) noexcept {
  return info->sp;
}
int QvBuildNumberInfoGetHf(const QvBuildNumberInfo *info) noexcept {
  return info->hf;
}
int QvBuildNumberInfoGetSerial(const QvBuildNumberInfo *info) noexcept {
  return info->serial;
}
// The returned buffer lives inside info and stays valid until QvBuildNumberInfoFree.
char *QvBuildNumberInfoGetStr(QvBuildNumberInfo *info) noexcept {
  return info->str;
}
char *QvBuildNumberInfoGetStrEx(QvBuildNumberInfo *info) noexcept {
  return info->str_ex;
}
void QvBuildNumberInfoFree(QvBuildNumberInfo *info) noexcept {
  free(info);
}

}  // extern "C"
