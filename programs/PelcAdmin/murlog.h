// Start-up configuration of the debug output from "MURLOG_" variables.
//
// The output itself is platform/base/herror.h's: topics with a level and a
// sub-level, the prefix bits, and the outputs (stream, stderr, rotating log
// file). This library only sets them up, once, on the main thread, before
// any other thread exists and before the SDK starts:
//
//   MURLOG_DBG_OPT=time,tid,-pid,logsize=1000,lognum=3   option words
//   MURLOG_ALL_<topic>=<level>[_<sub-level>]             a topic's thresholds
//   MURLOG_ALL_ALL=INFO                                  the default level
//   MURLOG_ALL_LOGPATH=<file>                            the log file
//   MURLOG_ALL_HELP=<anything>                           help text, then exit 0
//
// No application name is ever set here, so "MURLOG_<app>_" entries are only
// those of the empty name ("MURLOG__PA=INFO").
//
// Nothing here is locked: every function belongs to start-up. Streams opened
// here live until the process ends (the previous log stays open until the
// next switch closes it).
#ifndef ZARIC_PROGRAMS_PELCADMIN_MURLOG_H
#define ZARIC_PROGRAMS_PELCADMIN_MURLOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The option words that only exist here. stderr2log and msdev change no
// routing of the output (error lines already reach a log that is set); msdev
// asks MurInit to turn on the debugger switch when a tracer is attached.
enum : uint32_t {
  MURLOG_STDERR2LOG = 0x0080,
  MURLOG_MUTE = 0x0200,
  MURLOG_MSDEV = 0x0800,
};

// The cyclic log size in bytes (0: none) and the number of log files (0: not
// given), set by the "logsize=" and "lognum=" option words.
extern int murlog_logsize;
extern int murlog_lognum;
// Set by MurReadEnv when at least one topic was configured and mute is not
// set.
extern int murlog_debug_enabled;

// MurInit clears the debug-enabled flag, reads |envp| (main's third argument,
// or environ; NULL-terminated "name=value" strings, borrowed) with
// MurReadEnv, and turns on the debugger switch (herror_set_debugger) when the
// msdev option is set and IsDebuggerPresent says a tracer is attached.
void MurInit(char **envp);

// MurReadEnv applies getenv("MURLOG_DBG_OPT") first, then every entry of
// |envp| that does not begin with "MURLOG_DBG_OPT=" (any case) through
// MurParseEnvEntry, then sets murlog_debug_enabled.
void MurReadEnv(char **envp);

// MurParseEnvEntry applies one "name=value" entry. 0 when it was for this
// facility, -1 when it was not (it is then ignored). Only the first 199
// characters of an entry are read. "HELP" prints the help text and ends the
// process with status 0 (through the exit hook below).
int MurParseEnvEntry(const char *entry);

// MurParseOptions applies option words separated by blanks or commas (only
// the first 199 characters are read). A leading '-' clears an option instead
// of setting it; unknown words are ignored.
void MurParseOptions(const char *text);

// MurPrintHelp writes the help text to stderr.
void MurPrintHelp();

// MurClearFlags takes |bits| out of herror_flags and both kind words.
void MurClearFlags(uint32_t bits);

// MurSetLogEx makes |path| the log stream (opened for appending), keeping the
// stream it replaces open as the previous log and closing the one before.
// The previous path itself swaps the two back. NULL or "" sends output back
// to stderr (the current stream becomes the previous one). With |prev_path|,
// the previous path after the call is copied there (also when |path| is the
// current one and nothing changes); it must be larger than that path, else
// nothing changes and the result is 0.
// 1 done, 0 failed (a file that cannot be opened leaves the output as it
// was, after an error line).
int MurSetLogEx(const char *path, char *prev_path, size_t prev_size);
int MurSetLog(const char *path);  // MurSetLogEx(path, NULL, 0)

// MurOpenCyclicLog makes a rotating log of |files| files (1 when 0 or less is
// given) with |size_limit| bytes each the output's log file. -1 for 1000
// files or more, or when |path| cannot be opened for appending; 0 otherwise.
int MurOpenCyclicLog(const char *path, int size_limit, int files = 0);

// IsDebuggerPresent is 1 when a tracer is attached to the process (TracerPid
// in /proc/self/status is not 0), else 0.
int IsDebuggerPresent();

namespace zaric {
// Seams for tests and fuzz targets; NULL puts the real function back.
// The process exit of "HELP" (real: exit).
void murlog_set_exit_fn(void (*fn)(int status));
// The opening of log files by path and mode (real: fopen). A hook may hand
// back a stream it owns; it is closed here like an opened one.
void murlog_set_open_fn(FILE *(*fn)(const char *path, const char *mode));
// The tracer test behind IsDebuggerPresent (real: /proc/self/status).
void murlog_set_tracer_fn(int (*fn)());
// murlog_reset puts this library's own state back to its start (options
// counters, flags, both log paths; open log streams are closed and the output
// stream removed). The topic table is herror's (zaric::herror_reset_topics).
void murlog_reset();
}  // namespace zaric

#endif  // ZARIC_PROGRAMS_PELCADMIN_MURLOG_H
