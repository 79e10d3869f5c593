// Debug, topic and error output: the level test, the line builder and the
// routing of a finished line to its one output.
//
// All state is constant-initialised, so the printers work from the first
// call before main, and none of it is torn down at exit.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/base/mt.h"

int dodebugprt = 0;
int g_MsgTypeThr = 3;
herror_level_pair herror_topic_max_level = {3, 5};
uint32_t herror_flags = 0;
uint32_t herror_debug_prefix = 0x103E;
uint32_t herror_error_prefix = 0x80;

namespace {

constexpr size_t kLineSize = 16384;
// A message that leaves less room than this gets neither suffix nor line end.
// It is the room a suffix may need: a system text is kept to 255 characters.
constexpr size_t kSuffixRoom = 256;
constexpr int kMaxTopics = 100;
// The part of a topic string that the level test splits into tokens.
constexpr size_t kMaxTopicText = 511;

int g_global_sub_level = 5;

struct herror_topic_entry {
  char *name;
  int reserved;
  int level;
  int sub_level;
};

// Entries fill from the front and are never removed. A new entry is complete
// before the count that publishes it, so the level test reads the table
// without a lock; setters serialise among themselves.
herror_topic_entry g_topics[kMaxTopics];
std::atomic<int> g_topic_count{0};
constinit pthread_mutex_t g_topic_setter_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<herror_output_fn> g_debug_fn{nullptr};
std::atomic<void *> g_debug_data{nullptr};
std::atomic<herror_output_fn> g_error_fn{nullptr};
std::atomic<void *> g_error_data{nullptr};

std::atomic<int (*)()> g_socket_error_fn{nullptr};

std::atomic<HerrorLogFile *> g_logfile{nullptr};
std::atomic<FILE *> g_stream{nullptr};
std::atomic<const char *> g_app_name{nullptr};
std::atomic<int> g_debugger{0};

// Replaced log files and application names stay alive (another thread may be
// using them) and reachable from here.
struct Retired {
  Retired *next;
  void *object;
};
std::atomic<Retired *> g_retired{nullptr};

void Retire(void *object) {
  if (object == nullptr) {
    return;
  }
  auto *node = static_cast<Retired *>(malloc(sizeof(Retired)));
  if (node == nullptr) {
    return;  // unreachable then, but still never freed under a user
  }
  node->object = object;
  node->next = g_retired.load(std::memory_order_relaxed);
  while (!g_retired.compare_exchange_weak(node->next, node, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

// The output lock around stderr writes. The default callbacks create it on
// first use, so lines printed before herror_init_output_lock has run are
// bracketed too.
std::atomic<QVX_mutex *> g_output_lock{nullptr};

QVX_mutex *OutputLockGet() {
  QVX_mutex *lock = g_output_lock.load(std::memory_order_acquire);
  if (lock != nullptr) {
    return lock;
  }
  kt_global_lock();
  lock = g_output_lock.load(std::memory_order_relaxed);
  if (lock == nullptr) {
    lock = MtMutexCreate(nullptr);
    g_output_lock.store(lock, std::memory_order_release);
  }
  kt_global_unlock();
  return lock;
}

void OutputLock() {
  QVX_mutex *lock = OutputLockGet();
  if (lock != nullptr) {
    MtMutexLock(lock);
  }
}

void OutputUnlock() {
  QVX_mutex *lock = g_output_lock.load(std::memory_order_acquire);
  if (lock != nullptr) {
    MtMutexUnLock(lock);
  }
}

std::atomic<void (*)()> g_stderr_lock{OutputLock};
std::atomic<void (*)()> g_stderr_unlock{OutputUnlock};

char g_host_name[1024];
std::once_flag g_host_once;

const char *HostName() {
  std::call_once(g_host_once, [] {
    if (gethostname(g_host_name, sizeof(g_host_name)) != 0) {
      g_host_name[0] = '\0';
    }
    g_host_name[sizeof(g_host_name) - 1] = '\0';
  });
  return g_host_name;
}

struct SocketErrorText {
  int code;
  const char *text;
};

// The socket layer reports its errors in this numbering (platform/net/sk.h).
// The texts are those its lines have always shown, kept byte for byte, odd
// capitals included.
constexpr SocketErrorText kSocketErrors[] = {
    {10035, "Operation would block"},
    {10048, "Address already in use"},
    {10061, "Connection refused"},
    {10054, "Connection Reset by peer"},
    {10093, "Winsock not initialised"},
    {10060, "Connection timed out"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10014, "Bad address"},
    {10022, "Invalid Argument"},
    {10057, "Socket is not connected"},
    {10055, "No buffer space available"},
    {10053, "Software caused connection abort"},
};

constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strerror_r comes in two shapes; take the text from either.
[[maybe_unused]] const char *strerror_result(int rc, const char *buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char *strerror_result(const char *text, const char *) {
  return text;
}

// One line in the making; every append is clamped to the buffer.
class Line {
 public:
  Line() { buf_[0] = '\0'; }

  void appendf(const char *format, ...) ZARIC_PRINTF(2, 3) {
    va_list ap;
    va_start(ap, format);
    vappend(format, ap);
    va_end(ap);
  }

  // Returns false when the text did not fit and was cut.
  bool vappend(const char *format, va_list ap) {
    size_t room = kLineSize - len_;
    int n = vsnprintf(buf_ + len_, room, format, ap);
    if (n < 0) {
      buf_[len_] = '\0';
      return true;
    }
    if (static_cast<size_t>(n) >= room) {
      len_ = kLineSize - 1;
      return false;
    }
    len_ += static_cast<size_t>(n);
    return true;
  }

  void append(std::string_view text) {
    size_t n = std::min(text.size(), kLineSize - 1 - len_);
    memcpy(buf_ + len_, text.data(), n);
    len_ += n;
    buf_[len_] = '\0';
  }

  size_t room() const { return kLineSize - len_; }
  size_t size() const { return len_; }
  const char *c_str() const { return buf_; }

 private:
  char buf_[kLineSize];
  size_t len_ = 0;
};

void AppendErrorText(Line *line, int code) {
  if (code > 10000) {
    for (const SocketErrorText &e : kSocketErrors) {
      if (e.code == code) {
        line->appendf(": %s", e.text);
        return;
      }
    }
    line->appendf(": Unknown Winsock error (%d)", code);
    return;
  }
  // glibc words a code it does not know "Unknown error N"; the lines keep the
  // form "Unknown error(N)" they have always had.
  if (strerrorname_np(code) == nullptr) {
    line->appendf(": Unknown error(%d)", code);
    return;
  }
  char buffer[256];
  buffer[0] = '\0';
  const char *text = strerror_result(strerror_r(code, buffer, sizeof(buffer)), buffer);
  if (text == nullptr) {
    line->appendf(": %d", code);
  } else {
    line->appendf(": %s", text);
  }
}

void AppendPrefix(Line *line, uint32_t word, const char *topic) {
  bool group = false;
  if (word & HERROR_APPNAME) {
    const char *app = g_app_name.load(std::memory_order_acquire);
    if (app != nullptr) {
      line->append("[");
      line->append(app);
      group = true;
    }
  }
  if (word & HERROR_PID) {
    line->appendf("%s %d", group ? "" : "[", static_cast<int>(getpid()));
    group = true;
  }
  if (word & HERROR_TID) {
    line->appendf("%s %u", group ? "" : "[", static_cast<unsigned>(MtThreadId()));
    group = true;
  }
  if (group) {
    line->append("]");
  }
  if (word & HERROR_HOST) {
    line->append("@");
    line->append(HostName());
  }
  if (word & HERROR_TIME) {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr && tm.tm_mon >= 0 && tm.tm_mon < 12) {
      line->appendf("[%d %s %2d:%02d:%02d]", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
    } else {
      line->append(" ");
    }
  }
  if (word & HERROR_TICKS) {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // A 32-bit tick count, as the format has always shown it.
    line->appendf("[%d]", static_cast<int32_t>(static_cast<uint32_t>(ms)));
  }
  if ((word & HERROR_TOPIC) && topic != nullptr) {
    line->append("[");
    line->append(topic);
    line->append("]");
  }
  // HERROR_MID: no printer is ever given a message identifier.
  line->append(" ");
}

void WriteStderr(const char *text, size_t len) {
  fwrite(text, 1, len, stderr);
}

void WriteLine(const Line &line, uint32_t word) {
  // The debugger switch has no output on this system.
  HerrorLogFile *log = g_logfile.load(std::memory_order_acquire);
  FILE *stream = g_stream.load(std::memory_order_acquire);
  if (log != nullptr) {
    herror_logfile_write(log, line.c_str(), line.size());
  } else if (stream != nullptr) {
    fwrite(line.c_str(), 1, line.size(), stream);
    fflush(stream);
  } else {
    void (*lock)() = g_stderr_lock.load(std::memory_order_acquire);
    void (*unlock)() = g_stderr_unlock.load(std::memory_order_acquire);
    bool bracket = lock != nullptr && unlock != nullptr;
    if (bracket) {
      lock();
    }
    WriteStderr(line.c_str(), line.size());
    if (bracket) {
      unlock();
    }
    return;
  }
  if (word & HERROR_TEE_STDERR) {
    WriteStderr(line.c_str(), line.size());
  }
}

enum class Kind { kDebug, kError };

// herror_set_flags may run in another thread.
uint32_t Flags() {
  return __atomic_load_n(&herror_flags, __ATOMIC_RELAXED);
}

// Builds one line and hands it to its output. |code| is the resolved error
// code (0: no suffix).
int Emit(Kind kind, const char *topic, int code, const char *format, va_list ap) {
  herror_output_fn fn = g_debug_fn.load(std::memory_order_acquire);
  void *data = g_debug_data.load(std::memory_order_acquire);
  if (kind == Kind::kError) {
    herror_output_fn error_fn = g_error_fn.load(std::memory_order_acquire);
    if (error_fn != nullptr) {
      fn = error_fn;
      data = g_error_data.load(std::memory_order_acquire);
    }
  }
  uint32_t word = Flags() | (kind == Kind::kError ? herror_error_prefix : herror_debug_prefix);

  Line line;
  if (fn == nullptr && word != 0) {
    AppendPrefix(&line, word, topic);
  }
  bool complete = line.vappend(format != nullptr ? format : "", ap);
  if (complete && line.room() < kSuffixRoom) {
    complete = false;
  }
  if (complete) {
    if (code != 0) {
      AppendErrorText(&line, code);
    }
    line.append("\n");
  }
  if (fn != nullptr) {
    return fn(line.c_str(), data);
  }
  WriteLine(line, word);
  return static_cast<int>(line.size());
}

// The thresholds that apply to |topic|: the highest pair among the table's
// entries named by its tokens, else the global pair.
bool LevelPasses(int level, const char *topic, int sub_level, bool ignore_silent) {
  if (!ignore_silent && (Flags() & HERROR_SILENT)) {
    return false;
  }
  bool matched = false;
  int thr_level = 0;
  int thr_sub = 0;
  if (topic != nullptr && topic[0] != '\0') {
    std::string_view text(topic, strnlen(topic, kMaxTopicText));
    int count = g_topic_count.load(std::memory_order_acquire);
    while (!text.empty()) {
      size_t start = text.find_first_not_of(" ,");
      if (start == std::string_view::npos) {
        break;
      }
      text.remove_prefix(start);
      size_t end = text.find_first_of(" ,");
      std::string_view token = text.substr(0, end);
      text.remove_prefix(token.size());
      for (int i = 0; i < count; ++i) {
        const herror_topic_entry &entry = g_topics[i];
        if (token != entry.name) {
          continue;
        }
        if (!matched || entry.level > thr_level ||
            (entry.level == thr_level && entry.sub_level > thr_sub)) {
          thr_level = entry.level;
          thr_sub = entry.sub_level;
          matched = true;
        }
      }
    }
  }
  if (!matched) {
    thr_level = g_MsgTypeThr;
    thr_sub = g_global_sub_level;
  }
  return level < thr_level || (level == thr_level && sub_level <= thr_sub);
}

// The error code of |err|, read when the printer is entered, before anything
// the printer does can change errno.
int ResolveCode(int err, int saved_errno) {
  if (err >= 0) {
    return err;
  }
  if (err == -2) {
    int (*fn)() = g_socket_error_fn.load(std::memory_order_acquire);
    if (fn != nullptr) {
      return fn();
    }
  }
  return saved_errno;
}

[[maybe_unused]] const int g_output_lock_ready = herror_init_output_lock();

}  // namespace

int herror_func(int /*ignored*/, int err, const char *format, ...) {
  int saved_errno = errno;
  int code = ResolveCode(err, saved_errno);
  va_list ap;
  va_start(ap, format);
  int result = Emit(Kind::kDebug, nullptr, code, format, ap);
  va_end(ap);
  errno = saved_errno;
  return result;
}

int herror_topic(const char *topic, int sub_level, int err, const char *format, ...) {
  int saved_errno = errno;
  int code = ResolveCode(err, saved_errno);
  if (!LevelPasses(4, topic, sub_level, false)) {
    return 0;
  }
  va_list ap;
  va_start(ap, format);
  int result = Emit(Kind::kDebug, topic, code, format, ap);
  va_end(ap);
  errno = saved_errno;
  return result;
}

namespace zaric {

int error(int status, int err, const char *format, ...) {
  int saved_errno = errno;
  int code = ResolveCode(err, saved_errno);
  // What the program printed before the error comes out before it when both
  // streams reach one terminal or file.
  fflush(stdout);
  int result = 0;
  if (LevelPasses(1, nullptr, 5, true)) {
    va_list ap;
    va_start(ap, format);
    result = Emit(Kind::kError, nullptr, code, format, ap);
    va_end(ap);
  }
  if (status != 0) {
    exit(status);
  }
  errno = saved_errno;
  return result;
}

void herror_set_socket_error_fn(int (*fn)()) {
  g_socket_error_fn.store(fn, std::memory_order_release);
}

}  // namespace zaric

int herror_topic_enabled(const char *topic, int sub_level) {
  return LevelPasses(4, topic, sub_level, false) ? 1 : 0;
}

int herror_set_topic_level(const char *topic, int level, int sub_level) {
  if (topic == nullptr) {
    return 0;
  }
  pthread_mutex_lock(&g_topic_setter_lock);
  int count = g_topic_count.load(std::memory_order_relaxed);
  // A full table refuses every setting, also of a topic already present and
  // of "ALL": callers have always seen the refusal once 100 topics exist.
  if (count >= kMaxTopics) {
    // Unlocked before printing: an output callback may set a topic itself,
    // and the setter lock is not recursive.
    pthread_mutex_unlock(&g_topic_setter_lock);
    zaric::error(0, -1, "Too Many Topics In Use");
    return 0;
  }
  if (strcmp(topic, "ALL") == 0) {
    g_MsgTypeThr = level;
    g_global_sub_level = sub_level;
  } else {
    int i = 0;
    while (i < count && strcmp(g_topics[i].name, topic) != 0) {
      ++i;
    }
    if (i < count) {
      g_topics[i].level = level;
      g_topics[i].sub_level = sub_level;
    } else {
      char *name = strdup(topic);
      if (name == nullptr) {
        pthread_mutex_unlock(&g_topic_setter_lock);
        return 0;
      }
      g_topics[count] = herror_topic_entry{name, 0, level, sub_level};
      g_topic_count.store(count + 1, std::memory_order_release);
    }
  }
  int rose = 0;
  if (level > herror_topic_max_level.level ||
      (level == herror_topic_max_level.level && sub_level > herror_topic_max_level.sub_level)) {
    herror_topic_max_level = herror_level_pair{level, sub_level};
    rose = 1;
  }
  pthread_mutex_unlock(&g_topic_setter_lock);
  return rose;
}

int herror_set_topic(const char *topic, int sub_level) {
  return herror_set_topic_level(topic, 4, sub_level);
}

void herror_set_flags(uint32_t bits) {
  __atomic_fetch_or(&herror_flags, bits, __ATOMIC_RELAXED);
}

void herror_clear_flags(uint32_t bits) {
  __atomic_fetch_and(&herror_flags, ~bits, __ATOMIC_RELAXED);
  __atomic_fetch_and(&herror_debug_prefix, ~bits, __ATOMIC_RELAXED);
  __atomic_fetch_and(&herror_error_prefix, ~bits, __ATOMIC_RELAXED);
}

// The data is stored first: a printer that reads the new function then also
// reads its data.
void herror_set_output_func(herror_output_fn fn, void *data) {
  g_debug_data.store(data, std::memory_order_release);
  g_debug_fn.store(fn, std::memory_order_release);
}

void error_set_output_func(herror_output_fn fn, void *data) {
  g_error_data.store(data, std::memory_order_release);
  g_error_fn.store(fn, std::memory_order_release);
}

// The unlock goes in first, so a writer that sees the new lock function also
// sees its unlock.
void herror_set_stderr_lock(void (*lock)(), void (*unlock)()) {
  g_stderr_unlock.store(unlock, std::memory_order_release);
  g_stderr_lock.store(lock, std::memory_order_release);
}

void herror_clear_stderr_lock() {
  g_stderr_lock.store(nullptr, std::memory_order_release);
  g_stderr_unlock.store(nullptr, std::memory_order_release);
}

int herror_init_output_lock() {
  if (OutputLockGet() == nullptr) {
    return -1;
  }
  herror_set_stderr_lock(OutputLock, OutputUnlock);
  return 0;
}

void herror_hexdump(const void *bytes, int length) {
  if (!HERROR_DEBUG_ON() || bytes == nullptr || length <= 0) {
    return;
  }
  constexpr int kPerLine = 20;
  constexpr int kMaxBytes = 400;
  const auto *p = static_cast<const unsigned char *>(bytes);
  int total = std::min(length, kMaxBytes);
  for (int start = 0; start < total; start += kPerLine) {
    char text[kPerLine * 3 + 1];
    int n = std::min(kPerLine, total - start);
    for (int i = 0; i < n; ++i) {
      snprintf(text + i * 3, 4, "%02x ", p[start + i]);
    }
    text[n * 3] = '\0';
    herror_func(0, 0, "%s", text);
  }
}

void herror_set_logfile(HerrorLogFile *log) {
  Retire(g_logfile.exchange(log, std::memory_order_acq_rel));
}

void herror_set_output_stream(FILE *stream) {
  g_stream.store(stream, std::memory_order_release);
}

void herror_set_app_name(const char *name) {
  char *copy = nullptr;
  if (name != nullptr) {
    copy = strdup(name);
    if (copy == nullptr) {
      return;
    }
  }
  Retire(const_cast<char *>(g_app_name.exchange(copy, std::memory_order_acq_rel)));
}

void herror_set_debugger(int on) {
  g_debugger.store(on, std::memory_order_relaxed);
}

int herror_get_debugger() {
  return g_debugger.load(std::memory_order_relaxed);
}

namespace zaric {
void herror_reset_topics() {
  pthread_mutex_lock(&g_topic_setter_lock);
  int count = g_topic_count.exchange(0, std::memory_order_acq_rel);
  for (int i = 0; i < count; ++i) {
    free(g_topics[i].name);
    g_topics[i] = herror_topic_entry{};
  }
  g_MsgTypeThr = 3;
  g_global_sub_level = 5;
  herror_topic_max_level = herror_level_pair{3, 5};
  pthread_mutex_unlock(&g_topic_setter_lock);
}
}  // namespace zaric
