// The SDK error code and the SDK's debug output switch.
//
// Every SDK operation reports a failure twice: through its return value and
// through one process-wide SDK error code (ZaricErrorCode below, -1 to 20),
// set at the point of failure with ZARIC_SET_ERRNO. Success does not clear
// the code, so an application reads it after a call has failed. With several
// threads the last writer wins.
#ifndef ZARIC_SDK_ZARIC_ERRNO_H
#define ZARIC_SDK_ZARIC_ERRNO_H

#include <cstdio>

// The SDK error codes, each beside the text zaric_error_text gives for it.
// The numbers are what applications compare against: they never change.
enum ZaricErrorCode : int {
  // A failure with no code of its own (a type code out of range, say);
  // zaric_error_text gives no text for it.
  kZaricErrGeneric = -1,
  kZaricErrNone = 0,                  // "NO Error"
  kZaricErrUnknown = 1,               // "Unknown Error"
  kZaricErrSocket = 2,                // "Socket layer error"
  kZaricErrSystem = 3,                // "System error (look at errno)"
  kZaricErrBadArgument = 4,           // "Argument is NULL or lacks some data"
  kZaricErrUnknownCommType = 5,       // "Unknown comm type"
  kZaricErrServerNotRunning = 6,      // "Server is not running (localy)"
  kZaricErrBadSessionId = 7,          // "Bad session ID value"
  kZaricErrNotConnected = 8,          // "Comm is not connected/Unable to connect"
  kZaricErrBadDatagram = 9,           // "Recieved datagram is bad"
  kZaricErrBadAttribute = 10,         // "BAD attribute in vararg routine"
  kZaricErrSessionClosed = 11,        // "Session is closed (just before destroy)"
  kZaricErrNoMemory = 12,             // "Failed to malloc"
  kZaricErrFileOpen = 13,             // "Failed to open file"
  kZaricErrSocketCreate = 14,         // "Error during socket creation"
  kZaricErrDgShortRead = 15,          // "Datagram length is too short for reading"
  kZaricErrDgShortWrite = 16,         // "Datagram length is too short for writing"
  kZaricErrBadInfo = 17,              // "BAD type of zaric-info  or other info error"
  kZaricErrCongested = 18,            // "Communication path is congested"
  kZaricErrVixInit = 19,              // "VIX intialization error"
  kZaricErrMultipleVixIdentity = 20,  // "Multiple VIX identity error"
};

// ZARIC_SET_ERRNO stores |code| (a ZaricErrorCode) as the SDK error code and
// returns the previous one. It first writes the debug line "ZARIC_SET_ERRNO:
// err = %2d  %s (pre = %2d)" when debug output is on.
int ZARIC_SET_ERRNO(int code) noexcept;

// zaric_error_text returns the text of |code| (a negative code means the
// current SDK error code). A code outside the table gives "Unknown error
// value." after the debug line "Unknown error value (%d)". The text is static.
const char *zaric_error_text(int code) noexcept;

// zaric_init_debug_level turns the SDK's debug output on for a |level| above
// 0: the topic "ALL" goes to level 4, sub-level 0, and dodebugprt to 1. A
// negative |level| is replaced by the decimal value of ZARIC_DEBUG_LEVEL
// (nothing happens when it is unset; a text that is not a number reads as 0).
// A level of 0 or less changes nothing.
void zaric_init_debug_level(int level) noexcept;

// zaric_set_debug_file sends debug and error lines to |stream| through
// ZaricDebug (as the output callback of both kinds). The stream is borrowed:
// it must stay open while lines may be written.
void zaric_set_debug_file(FILE *stream) noexcept;

// ZaricDebug writes "[ZaricDebug]%s\n" with |text| (empty for NULL) to
// |stream| and returns what the formatted write returns (-1 for a NULL
// stream). The output callbacks hand it lines that already end with a line
// end, so each line is followed by an empty one.
int ZaricDebug(const char *text, FILE *stream) noexcept;

namespace zaric {
// sdk_errno returns the current SDK error code.
int sdk_errno() noexcept;
}  // namespace zaric

#endif  // ZARIC_SDK_ZARIC_ERRNO_H
