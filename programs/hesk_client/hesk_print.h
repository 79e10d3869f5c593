// hesk_client's output: its logger, and the printers of requests, replies
// and typed values.
//
// The logger writes hesk_client's own lines to stdout; the printers write
// the objects' contents to the stream they are given (stderr in the
// program) and their one heading line through the logger. Each takes the
// streams as arguments so that tests can capture them. Nothing is locked:
// one thread prints at a time.
#ifndef ZARIC_PROGRAMS_HESK_CLIENT_HESK_PRINT_H
#define ZARIC_PROGRAMS_HESK_CLIENT_HESK_PRINT_H

#include <cstdarg>
#include <cstdio>

#include "platform/base/herror.h"
#include "protocols/hesk/hesk_objects.h"
#include "protocols/hesk/zaric_value.h"

// The levels of hesk_client_log.
enum HeskLogLevel : int {
  kHeskLogFatal = 0,    // "\nFatal Error : " message "\nexiting...\n", then exit(1)
  kHeskLogWarning = 1,  // "\nWarning : " message "\n"
  kHeskLogInfo = 2,     // message "\n"
};

// hesk_client_log writes one line of |level| to stdout and flushes it, so
// that a client killed later has still delivered its lines. Any other level
// prints nothing. kHeskLogFatal ends the process with status 1 and does not
// return.
void hesk_client_log(int level, const char *format, ...) noexcept ZARIC_PRINTF(2, 3);

// hesk_request_print writes |request| to |out|: the number of OIDs, the
// scope and each OID as text and as components, then a line of '='. Its
// heading "hesk_request_print: request (%x)" and a failure to iterate go
// through the logger to |log|. |request| stays the caller's; a NULL request
// prints its heading and the counts the getters give for NULL.
void hesk_request_print(FILE *out, FILE *log, const HeskRequest *request) noexcept;

// hesk_reply_print writes |reply| to |out|: the number of results, the
// error, the last-reply mark, then each result's OID, value and error.
// Names the printer does not know (an error or mark the server made up)
// print as "NULL". Its heading "hesk_reply_print: reply (%x)" and a failure
// to iterate go through the logger to |log|. |reply| stays the caller's.
void hesk_reply_print(FILE *out, FILE *log, const HeskReply *reply) noexcept;

namespace zaric {

// hesk_client_vlog writes what hesk_client_log writes for |level| to |out|
// and flushes it, but never exits: the caller ends the process for
// kHeskLogFatal.
void hesk_client_vlog(FILE *out, int level, const char *format, va_list args) noexcept
    ZARIC_PRINTF(3, 0);

// hesk_client_log_to is hesk_client_vlog with its arguments inline.
void hesk_client_log_to(FILE *out, int level, const char *format, ...) noexcept ZARIC_PRINTF(3, 4);

// hesk_value_type_name returns the name of a named type code ("ZARIC_VT_IP"
// for 2), "NO_SUCH_TYPE" for any other code. The text is static.
const char *hesk_value_type_name(int type) noexcept;

// hesk_value_print writes |value| to |out|: a heading, its type's name, and
// its datum in the form of its type. A text or buffer is written as held:
// a buffer's bytes raw, whatever they are, by their length. A NULL value
// prints the type name "NULL" and nothing more.
void hesk_value_print(FILE *out, const zaric_value_t *value) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROGRAMS_HESK_CLIENT_HESK_PRINT_H
