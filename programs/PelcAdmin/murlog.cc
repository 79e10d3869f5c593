/*
 * Turns "MURLOG_" environment entries into herror settings at start-up. MurInit zeroes the
 * counters and calls MurReadEnv, which applies the MURLOG_DBG_OPT variable first and then hands
 * every other entry to MurParseEnvEntry. Option words set or clear prefix flags and the cyclic log
 * sizes, topic entries set a topic's level and sub-level, LOGPATH picks the log, and HELP prints
 * and exits. MurSetLogEx keeps two log streams, current and previous, whose paths sit in two
 * buffers that are swapped in step with them. The function-pointer hooks stand in for exit, fopen
 * and the tracer test, and murlog_reset clears all of this state.
 */
#include "programs/PelcAdmin/murlog.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"

int murlog_logsize = 0;
int murlog_lognum = 0;
int murlog_debug_enabled = 0;

namespace {

// Every copy is made with snprintf into a buffer of this size, so any text past 199 characters is
// cut off.
constexpr size_t kEntryCopy = 200;  // entries and option texts: 199 characters
constexpr size_t kPathSize = 1024;
// MurOpenCyclicLog refuses a file count at or above this limit.
constexpr int kMaxLogFiles = 1000;

// Matched as a prefix in any case, so "murlog_dbg_opt" also counts.
constexpr char kOptName[] = "MURLOG_DBG_OPT";
// Entries for this program: "MURLOG_" and its application name, which it
// never sets, then '_'.
constexpr char kOwnPrefix[] = "MURLOG__";

// The default sub-level that "ALL" last set (herror keeps its own copy and
// offers no reader); the default level is g_MsgTypeThr.
int g_default_sub_level = 5;
// Topics configured by entries since MurInit ("ALL" is not a topic).
int g_topic_count = 0;

// These are the paths of g_cur_stream and g_prev_stream; an empty string means no file, with the
// output on stderr.
char g_cur_path[kPathSize];
char g_prev_path[kPathSize];
FILE *g_cur_stream = nullptr;
FILE *g_prev_stream = nullptr;

// When a hook is NULL, the real function is used.
void (*g_exit_fn)(int) = nullptr;
FILE *(*g_open_fn)(const char *, const char *) = nullptr;
int (*g_tracer_fn)() = nullptr;

FILE *OpenLog(const char *path, const char *mode) {
  return g_open_fn != nullptr ? g_open_fn(path, mode) : fopen(path, mode);
}

bool StartsWithNoCase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// ToInt reads a decimal number as atoi does, clamped to int.
int ToInt(const char *text) {
  // strtol returns a long, so on a 64-bit long "99999999999" is clamped to INT_MAX instead of
  // wrapping; text with no leading digits gives 0.
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

struct OptionWord {
  const char *word;
  uint32_t bit;
};
constexpr OptionWord kOptionWords[] = {
    {"time", HERROR_TIME},
    {"tid", HERROR_TID},
    {"pid", HERROR_PID},
    {"host", HERROR_HOST},
    {"prog", HERROR_APPNAME},
    {"mid", HERROR_MID},
    {"log2stderr", HERROR_TEE_STDERR},
    {"stderr2log", MURLOG_STDERR2LOG},
    {"topic", HERROR_TOPIC},
    {"mute", MURLOG_MUTE},
    {"msdev", MURLOG_MSDEV},
};

void ApplyOptionWord(const char *word) {
  // "tid" sets HERROR_TID through herror_set_flags; "-tid" takes it out through MurClearFlags.
  bool clear = word[0] == '-';
  if (clear) {
    ++word;
  }
  for (const OptionWord &option : kOptionWords) {
    if (strcasecmp(word, option.word) == 0) {
      if (clear) {
        MurClearFlags(option.bit);
      } else {
        herror_set_flags(option.bit);
      }
      return;
    }
  }
  // The sizes can only be set: "-logsize=..." is an unknown word.
  if (clear) {
    return;
  }
  // Checked in any case: "LOGSIZE=1000" sets murlog_logsize to 1000.
  if (StartsWithNoCase(word, "logsize=")) {
    murlog_logsize = ToInt(word + strlen("logsize="));
  } else if (StartsWithNoCase(word, "lognum=")) {
    murlog_lognum = ToInt(word + strlen("lognum="));
  }
}

// An empty word keeps the current default level; the five names give 0 to 4; any other word is
// read as a number, and |numeric| says so.
int LevelWord(const char *word, bool *numeric) {
  *numeric = false;
  if (word[0] == '\0') {
    return g_MsgTypeThr;
  }
  struct Named {
    const char *name;
    int level;
  };
  static constexpr Named kLevels[] = {{"NONE", 0}, {"ERR", 1}, {"WRN", 2}, {"NOTICE", 3}, {"INFO", 4}};
  for (const Named &named : kLevels) {
    if (strcasecmp(word, named.name) == 0) {
      return named.level;
    }
  }
  *numeric = true;
  return ToInt(word);
}

int SubLevelWord(const char *word, int level) {
  if (word == nullptr || word[0] == '\0') {
    // With no sub-level word, a topic set to the current default level takes the default's
    // sub-level; any other level gets 5.
    return level == g_MsgTypeThr ? g_default_sub_level : 5;
  }
  if (strcasecmp(word, "RARE") == 0 || strcmp(word, "0") == 0) {
    return 0;
  }
  // Only a single digit from 1 to 4 is taken as it stands, so "7" or "12" give 5.
  if (word[1] == '\0' && word[0] >= '1' && word[0] <= '4') {
    return word[0] - '0';
  }
  return 5;
}

void SetTopic(const char *name, char *value) {
  // "INFO_2" splits into "INFO" and "2" and gives (4, 2); "3" is numeric and gives (4, 3).
  char *sub_word = strchr(value, '_');
  if (sub_word != nullptr) {
    *sub_word++ = '\0';
  }
  bool numeric = false;
  int level = LevelWord(value, &numeric);
  // A number is the sub-level of level 4; the sub-level word is ignored then.
  int sub_level = numeric ? level : SubLevelWord(sub_word, level);
  if (numeric) {
    level = 4;
  }
  herror_set_topic_level(name, level, sub_level);
  // The mirror is updated only if g_MsgTypeThr reads the new level after the call.
  if (strcmp(name, "ALL") == 0) {
    // herror refuses every setting once its table is full; the mirror
    // follows a setting that took.
    if (g_MsgTypeThr == level) {
      g_default_sub_level = sub_level;
    }
  } else {
    // This counts every non-ALL entry, whatever herror did with it, and MurReadEnv turns the count
    // into murlog_debug_enabled.
    ++g_topic_count;
  }
}

// CloseStream closes a log stream of ours, with an error line on failure.
void CloseStream(FILE *stream) {
  if (stream != nullptr && fclose(stream) != 0) {
    zaric::error(0, -1, "Error in closing Murlog prev log file");
  }
}

void StorePath(char *buffer, const char *path) {
  snprintf(buffer, kPathSize, "%s", path);
}

void SwapPaths() {
  char tmp[kPathSize];
  memcpy(tmp, g_cur_path, kPathSize);
  memcpy(g_cur_path, g_prev_path, kPathSize);
  memcpy(g_prev_path, tmp, kPathSize);
}

int TracerFromStatus() {
  // If the file cannot be opened, no tracer is reported.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buffer[8192];
  size_t used = 0;
  // Reading stops at end of file, at an error other than EINTR, or when the buffer is full;
  // anything past 8192 bytes is never looked at.
  while (used < sizeof(buffer)) {
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  close(fd);
  zaric::Cursor cursor(buffer, used);
  std::string_view line;
  constexpr std::string_view kKey = "TracerPid:";
  while (cursor.get_line(&line)) {
    if (line.substr(0, kKey.size()) != kKey) {
      continue;
    }
    // Any digit from 1 to 9 in the value means a tracer pid, so "TracerPid:\t0" gives 0 and
    // "TracerPid:\t10" gives 1.
    for (char c : line.substr(kKey.size())) {
      if (c >= '1' && c <= '9') {
        return 1;
      }
    }
    return 0;
  }
  return 0;
}

}  // namespace

void MurClearFlags(uint32_t bits) {
  herror_clear_flags(bits);
}

void MurParseOptions(const char *text) {
  if (text == nullptr) {
    return;
  }
  char copy[kEntryCopy];
  // strtok_r writes into the string it splits, so the words are taken from a truncated copy.
  snprintf(copy, sizeof(copy), "%s", text);
  char *save = nullptr;
  for (char *word = strtok_r(copy, " \t,", &save); word != nullptr;
       word = strtok_r(nullptr, " \t,", &save)) {
    ApplyOptionWord(word);
  }
}

int MurParseEnvEntry(const char *entry) {
  // Only entries that begin with an upper-case 'M' go further, so the case-insensitive checks
  // below never see a lower-case name.
  if (entry == nullptr || entry[0] != 'M') {
    return -1;
  }
  const size_t opt_len = strlen(kOptName);
  if (StartsWithNoCase(entry, kOptName)) {
    const char *options = entry + opt_len;
    // "MURLOG_DBG_OPT_<app>=..." is for a named application; this program
    // sets no name, so such entries are not its own.
    if (*options == '_') {
      return -1;
    }
    // One more character (the '='), when there is one.
    if (*options != '\0') {
      // One character is skipped whatever it is: "MURLOG_DBG_OPT=time" leaves "time".
      ++options;
    }
    MurParseOptions(options);
    return 0;
  }

  // "MURLOG_<app>_" with the empty name, any case; or "MURLOG_ALL_" as
  // written.
  size_t name_at = 0;
  // The own prefix is compared in any case, while "MURLOG_ALL_" must match exactly.
  if (StartsWithNoCase(entry, kOwnPrefix)) {
    name_at = strlen(kOwnPrefix);
  } else if (strncmp(entry, "MURLOG_ALL_", strlen("MURLOG_ALL_")) == 0) {
    name_at = strlen("MURLOG_ALL_");
  }
  if (name_at == 0) {
    return -1;
  }

  char copy[kEntryCopy];
  snprintf(copy, sizeof(copy), "%s", entry);
  // An entry that is only the prefix, or that was cut off before its name, has no name and is not
  // taken.
  if (name_at >= strlen(copy)) {
    return -1;
  }
  char *name = copy + name_at;
  // Without an '=' there is no value, so the entry is not ours.
  char *value = strchr(name, '=');
  if (value == nullptr) {
    return -1;
  }
  *value++ = '\0';

  if (strcasecmp(name, "HELP") == 0) {
    MurPrintHelp();
    if (g_exit_fn != nullptr) {
      g_exit_fn(0);
    } else {
      exit(0);
    }
    // This is reached only when an exit hook returns instead of ending the process.
    return 0;
  }
  if (strcasecmp(name, "LOGPATH") == 0) {
    // A nonzero logsize chooses a rotating log. Because MurReadEnv applies MURLOG_DBG_OPT before
    // any entry, that variable's logsize is already set here.
    if (murlog_logsize != 0) {
      MurOpenCyclicLog(value, murlog_logsize, murlog_lognum);
    } else {
      MurSetLog(value);
    }
    return 0;
  }
  SetTopic(name, value);
  return 0;
}

void MurReadEnv(char **envp) {
  MurParseOptions(getenv(kOptName));
  if (envp != nullptr) {
    for (char **entry = envp; *entry != nullptr; ++entry) {
      // MURLOG_DBG_OPT was already applied through getenv, so its entry is skipped here rather
      // than applied twice.
      if (!StartsWithNoCase(*entry, "MURLOG_DBG_OPT=")) {
        MurParseEnvEntry(*entry);
      }
    }
  }
  // Debug output counts as enabled only when at least one topic entry was applied and the mute
  // option is not set.
  murlog_debug_enabled = g_topic_count > 0 && (herror_flags & MURLOG_MUTE) == 0 ? 1 : 0;
}

void MurInit(char **envp) {
  g_topic_count = 0;
  murlog_debug_enabled = 0;
  MurReadEnv(envp);
  if ((herror_flags & MURLOG_MSDEV) != 0 && IsDebuggerPresent()) {
    herror_set_debugger(1);
  }
}

void MurPrintHelp() {
  static const char *const kLines[] = {
      "Error and Murlog online help:\n",
      "Variable\t\tValue\t\tDescription\n",
      "--------\t\t-----\t\t-----------\n",
      "MURLOG_DBG_OPT\t\t\"opt1,opt2\"\tdebug options\n",
      "\t\t\ttime\t\tprint time\n",
      "\t\t\ttid\t\tprint thread ID\n",
      "\t\t\ttopic\t\tprint the topic string\n",
      "\t\t\tmute\t\tsuppress all MUR printing\n",
      "\t\t\tlog2stderr\tif log is set, print murlog also to stderr\n",
      "\t\t\tstderr2log\tprint error to stderr and to log (log must be set)\n",
      "\t\t\tlogsize=100\tsets size of cyclic log file\n",
      "\t\t\tlognum=5\tsets number of backup log files\n",
      "MURLOG_<app>_<topic>\t<level>\t\tprints messages of this level and lower\n",
      "MURLOG_<app>_ALL\t<level>\t\tset level for all topics in this application\n",
      "MURLOG_ALL_ALL\t\t<level>\t\tset level for all topics in all applications\n",
      ("MURLOG_<app>_LOGPATH\t<file>\t\tset log file path. If logsize option is set a cyclic "
       "file is used.\n"),
      "MURLOG_<app>_HELP\tvalue ignored\twhen app runs print this help and exit\n",
      "MURLOG_ALL_HELP\tvalue ignored\twhen all apps runs print this help and exit\n",
  };
  for (const char *line : kLines) {
    fputs(line, stderr);
  }
  fflush(stderr);
}

int MurSetLogEx(const char *path, char *prev_path, size_t prev_size) {
  if (path == nullptr) {
    path = "";
  }
  // Setting the current path again changes nothing, and only the out-buffer is filled.
  const bool same = strncmp(path, g_cur_path, kPathSize) == 0;
  // The buffer receives the previous path as it is after the switch: the
  // current one of now, unless nothing changes. Checked before anything
  // changes, so that a refusal leaves both logs as they were.
  const char *next_prev = same ? g_prev_path : g_cur_path;
  // A previous path of "a.log" needs a prev_size of at least 6.
  if (prev_path != nullptr && prev_size <= strlen(next_prev)) {
    HERROR_DEBUG(0, "MurSetLogEx: PrevLogFileSize is too small.");
    return 0;
  }
  if (same) {
    if (prev_path != nullptr) {
      snprintf(prev_path, prev_size, "%s", g_prev_path);
    }
    return 1;
  }
  // Asking for the previous path reopens nothing: the streams and the paths swap, and the current
  // log becomes the previous one.
  if (path[0] != '\0' && strncmp(path, g_prev_path, kPathSize) == 0) {
    SwapPaths();
    FILE *tmp = g_cur_stream;
    g_cur_stream = g_prev_stream;
    g_prev_stream = tmp;
    herror_set_output_stream(g_cur_stream);
  } else if (path[0] != '\0') {
    // Opened first: a file that cannot be opened leaves both logs as they
    // were.
    FILE *stream = OpenLog(path, "a");
    if (stream == nullptr) {
      zaric::error(0, -1, "Can opening Murlog log file %s", path);
      return 0;
    }
    // The old previous stream is closed, the current one becomes previous, and the new stream
    // becomes current. SwapPaths moves the old current path into g_prev_path before StorePath
    // overwrites g_cur_path.
    CloseStream(g_prev_stream);
    g_prev_stream = g_cur_stream;
    g_cur_stream = stream;
    SwapPaths();
    StorePath(g_cur_path, path);
    herror_set_output_stream(g_cur_stream);
  } else {
    // An empty path sends output back to stderr: the current stream becomes previous and the
    // stream before it is closed.
    SwapPaths();
    g_cur_path[0] = '\0';
    CloseStream(g_prev_stream);
    g_prev_stream = g_cur_stream;
    g_cur_stream = nullptr;
    herror_set_output_stream(nullptr);
  }
  if (prev_path != nullptr) {
    snprintf(prev_path, prev_size, "%s", g_prev_path);
  }
  return 1;
}

int MurSetLog(const char *path) {
  return MurSetLogEx(path, nullptr, 0);
}

int MurOpenCyclicLog(const char *path, int size_limit, int files) {
  if (path == nullptr) {
    return -1;
  }
  if (files <= 0) {
    files = 1;
  }
  if (files >= kMaxLogFiles) {
    return -1;
  }
  // The path is opened for appending and closed at once, so a file that cannot be written is
  // refused before herror is given the path.
  FILE *probe = OpenLog(path, "a");
  if (probe == nullptr) {
    return -1;
  }
  fclose(probe);
  HerrorLogFile *log = herror_logfile_create(path, files, size_limit);
  if (log == nullptr) {
    return -1;
  }
  herror_set_logfile(log);
  return 0;
}

int IsDebuggerPresent() {
  return g_tracer_fn != nullptr ? g_tracer_fn() : TracerFromStatus();
}

namespace zaric {

void murlog_set_exit_fn(void (*fn)(int status)) {
  g_exit_fn = fn;
}

void murlog_set_open_fn(FILE *(*fn)(const char *path, const char *mode)) {
  g_open_fn = fn;
}

void murlog_set_tracer_fn(int (*fn)()) {
  g_tracer_fn = fn;
}

void murlog_reset() {
  // herror is detached from the streams before they are closed, so it never writes to a closed
  // stream.
  herror_set_output_stream(nullptr);
  herror_set_logfile(nullptr);
  if (g_cur_stream != nullptr) {
    fclose(g_cur_stream);
  }
  if (g_prev_stream != nullptr) {
    fclose(g_prev_stream);
  }
  g_cur_stream = nullptr;
  g_prev_stream = nullptr;
  g_cur_path[0] = '\0';
  g_prev_path[0] = '\0';
  murlog_logsize = 0;
  murlog_lognum = 0;
  murlog_debug_enabled = 0;
  g_default_sub_level = 5;
  g_topic_count = 0;
}

}  // namespace zaric
