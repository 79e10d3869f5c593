// Debug, topic and error output of the whole system.
//
// Every component reports through three printers: herror_func (debug lines),
// zaric::error (error lines, optionally ending the process) and herror_topic
// (lines under a named debug topic). Each formats one line into a 16384-byte
// stack buffer, puts a prefix chosen by flag bits in front of it, adds the text
// of a system error when asked, and hands it to exactly one output: an
// installed callback, the rotating log file, the output stream, or stderr.
//
// Everything here works from its first call, before main and before any
// initialiser of ours has run, and is never torn down: other threads and later
// static destructors may still print during exit.
#ifndef ZARIC_PLATFORM_BASE_HERROR_H
#define ZARIC_PLATFORM_BASE_HERROR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define ZARIC_PRINTF(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))

// Debug flag: callers of herror_func print when it is set. 0 at start.
extern int dodebugprt;
// Global level threshold: callers of herror_func also print when it is 4 or
// more. 3 at start. "ALL" topic settings change it.
extern int g_MsgTypeThr;

// A (level, sub-level) threshold pair. A higher pair means: the level decides,
// the sub-level breaks ties.
struct herror_level_pair {
  int level;
  int sub_level;
};

// The highest pair any topic (or "ALL") was ever set to; callers of
// herror_topic test its level for 4 or more before building a message.
extern herror_level_pair herror_topic_max_level;

// Prefix and output bits. The effective word of a line is herror_flags ORed
// with the word of its kind (herror_debug_prefix or herror_error_prefix).
enum : uint32_t {
  HERROR_TIME = 0x0002,        // "[%d %s %2d:%02d:%02d]" local date and time
  HERROR_TID = 0x0004,         // " %u" thread identifier
  HERROR_PID = 0x0008,         // " %d" process identifier
  HERROR_HOST = 0x0010,        // "@" host name
  HERROR_APPNAME = 0x0020,     // "[" application name
  HERROR_TEE_STDERR = 0x0040,  // log file or stream output also goes to stderr
  HERROR_ERRLINE = 0x0080,     // marks error lines; no prefix item of its own
  HERROR_TOPIC = 0x0100,       // "[%s]" the line's topic
  HERROR_SILENT = 0x0200,      // every level-filtered message is suppressed
  HERROR_TICKS = 0x0400,       // "[%d]" milliseconds since system start
  HERROR_MID = 0x1000,         // "[MID=%s]" message identifier
};

extern uint32_t herror_flags;         // 0 at start
extern uint32_t herror_debug_prefix;  // 0x103E at start
extern uint32_t herror_error_prefix;  // 0x80 at start

// The err argument of every printer: 0 adds nothing; a positive code adds
// ": " and its text (codes above 10000 from the socket error table, others
// from the system); -2 takes the last socket error as the code; any other
// negative value takes errno as it was when the printer was entered.

namespace zaric {
// herror_set_socket_error_fn installs the socket layer's reader of its last
// error, used for err -2 (read when the printer is entered). Until one is
// installed, -2 reads errno like the other negative values. NULL removes it.
void herror_set_socket_error_fn(int (*fn)());
}  // namespace zaric

// herror_func prints a debug line. It does not test dodebugprt or
// g_MsgTypeThr: its callers do (see HERROR_DEBUG). Returns the callback's
// result when a callback took the line, else a value without meaning.
int herror_func(int ignored, int err, const char *format, ...) ZARIC_PRINTF(3, 4);

// herror_topic prints a line under |topic| at level 4 when the level test for
// (4, topic, sub_level) passes. Returns 0 when filtered.
int herror_topic(const char *topic, int sub_level, int err, const char *format, ...)
    ZARIC_PRINTF(4, 5);

namespace zaric {
// error flushes stdout, prints an error line when the level test for
// (1, no topic, sub-level 5) passes with HERROR_SILENT lifted for the test,
// then ends the process with |status| when it is not 0, also when the line
// was filtered. Returns the print result, 0 when filtered.
//
// It lives in namespace zaric because glibc exports a C function error(3)
// of the same shape and other meaning.
int error(int status, int err, const char *format, ...) ZARIC_PRINTF(3, 4);

// ptr_value gives a pointer as the word a message prints with "%" PRIxPTR
// (<cinttypes>): the one way pointers appear in "%x"-style lines, at their
// full width.
inline uintptr_t ptr_value(const void *p) noexcept {
  return reinterpret_cast<uintptr_t>(p);
}
template <typename R, typename... Args>
inline uintptr_t ptr_value(R (*fn)(Args...)) noexcept {
  return reinterpret_cast<uintptr_t>(fn);
}
}  // namespace zaric

// herror_topic_enabled returns 1 when herror_topic(topic, sub_level, ...)
// would print, else 0.
int herror_topic_enabled(const char *topic, int sub_level);

// herror_set_topic_level sets a topic's thresholds; "ALL" sets g_MsgTypeThr
// and the global sub-level. Raises herror_topic_max_level when the pair is
// higher. Returns 1 when it rose, else 0. With 100 topics in use it reports
// "Too Many Topics In Use" and changes nothing.
int herror_set_topic_level(const char *topic, int level, int sub_level);

// herror_set_topic is herror_set_topic_level(topic, 4, sub_level).
int herror_set_topic(const char *topic, int sub_level);

// herror_set_flags ORs |bits| into herror_flags.
void herror_set_flags(uint32_t bits);

// herror_clear_flags takes |bits| out of herror_flags and of both kind words
// (herror_debug_prefix, herror_error_prefix), so that clearing a prefix item
// also removes it from the lines that carry it by default.
void herror_clear_flags(uint32_t bits);

// An output callback receives one formatted line (no prefix, with its error
// suffix and line end) and the data it was installed with.
typedef int (*herror_output_fn)(const char *text, void *data);

// herror_set_output_func installs the callback of debug and topic lines;
// error_set_output_func the callback of error lines (when unset, error lines
// go to the debug callback). NULL removes a callback.
void herror_set_output_func(herror_output_fn fn, void *data);
void error_set_output_func(herror_output_fn fn, void *data);

// herror_set_stderr_lock installs the two callbacks called around every
// write to stderr; herror_clear_stderr_lock removes them.
void herror_set_stderr_lock(void (*lock)(), void (*unlock)());
void herror_clear_stderr_lock();

// herror_init_output_lock creates the output lock once (under the global
// lock) and installs it around stderr writes. 0, or -1 when the lock cannot
// be created. Runs before main; callable again at any time.
int herror_init_output_lock();

// herror_hexdump dumps |length| bytes as "%02x " 20 to a line (at most the
// first 400 bytes) through herror_func, when dodebugprt is set or
// g_MsgTypeThr is 4 or more.
void herror_hexdump(const void *bytes, int length);

// A size-limited rotating log file: when a write finds the file at its size
// limit, path.N-2 is dropped, path.k becomes path.k+1, path becomes path.0,
// and path starts empty. At most |files_kept| files exist.
struct HerrorLogFile;

// herror_logfile_create makes a log file record (the file is opened on the
// first write). NULL when memory runs out or |path| is NULL. The caller owns
// the result and frees it with herror_logfile_destroy.
HerrorLogFile *herror_logfile_create(const char *path, int files_kept, int size_limit);

// herror_logfile_write writes one line of |length| bytes. Output that cannot
// be written is dropped: it never fails its caller.
void herror_logfile_write(HerrorLogFile *log, const char *text, size_t length);

// herror_logfile_destroy closes the file and frees the record; NULL is fine.
void herror_logfile_destroy(HerrorLogFile *log);

// The outputs and prefix items that no printer sets. Each setter replaces the
// previous setting; the previous log file is not destroyed but kept alive,
// because another thread may be writing to it.
void herror_set_logfile(HerrorLogFile *log);  // takes ownership
void herror_set_output_stream(FILE *stream);  // borrowed; NULL removes it
void herror_set_app_name(const char *name);   // copied; NULL removes it
void herror_set_debugger(int on);             // kept for callers; no output here
int herror_get_debugger();                    // the switch as last set, 0 at start

namespace zaric {
// herror_reset_topics empties the topic table (freeing its names) and puts
// g_MsgTypeThr, the global sub-level and herror_topic_max_level back to their
// start values. For tests and fuzz targets between cases only: no other
// thread may print or set a topic meanwhile.
void herror_reset_topics();
}  // namespace zaric

// HERROR_DEBUG prints a debug line when debug output is on; the arguments are
// not evaluated otherwise, so disabled output costs one comparison.
#define HERROR_DEBUG_ON() (dodebugprt || g_MsgTypeThr >= 4)
#define HERROR_DEBUG(err, ...)            \
  do {                                    \
    if (HERROR_DEBUG_ON()) {              \
      herror_func(0, (err), __VA_ARGS__); \
    }                                     \
  } while (0)

#endif  // ZARIC_PLATFORM_BASE_HERROR_H
