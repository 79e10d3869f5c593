// yor_client's sessions: one per input file, from the request to the
// comparison of input and output at the session's end.
//
// Everything is printed on stderr. Lines the program "logs" appear only in
// verbose mode (-v), each preceded by "%2d>" with the session's number (-1
// outside a session) and flushed. Failures of a file or a session during a
// run end the program with status 2; the session-end handler of the last
// running session stops the loop, and main ends the program with status 0
// once what the sessions left queued (their ENDs) has gone out. Everything
// runs on the thread of the event loop; nothing is locked.
#ifndef ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_FILES_H
#define ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_FILES_H

#include <cstdio>
#include <string>

#include "protocols/yor/yor_protocol.h"

struct ZaricSession;
struct ZaricEntity;

namespace zaric {

// The program's globals.
struct YorClientGlobals {
  bool verbose = false;
  int running = 0;      // sessions that have not ended yet
  int next_number = 1;  // the number the next session gets
};
extern YorClientGlobals yor_client_globals;

// yor_client_log writes one verbose line for session |number|.
void yor_client_log(int number, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// yor_client_file_start starts the session that sends |input| through
// |server| into |output|: builds the request from the configuration of
// |client|'s environment, opens both files (the output created or
// truncated), sends the request, prints its parameters and pushes the
// first input. Exits with status 2 when a file cannot be opened or the
// session cannot be made.
void yor_client_file_start(ZaricEntity *client, ZaricEntity *server, const std::string &input,
                           const std::string &output) noexcept;

// The handlers of the client entity (the application's attributes).
//
// yor_client_session_start gives the new session its state and number;
// -1 when the state cannot be allocated.
int yor_client_session_start(ZaricSession *session) noexcept;
// yor_client_session_end compares the files when destination data came,
// closes them, frees the state, and stops the loop after the last running
// session.
void yor_client_session_end(ZaricSession *session) noexcept;
// yor_client_signals pushes more input on YOR_SIGNAL_BUFFER_SPACE.
void yor_client_signals(ZaricSession *session, int signal, void *data) noexcept;
// yor_client_dest_data and yor_client_source_data write a chunk to the
// output file; the end of a flow's stream writes nothing. 0.
int yor_client_dest_data(ZaricSession *session, const char *data, int length) noexcept;
int yor_client_source_data(ZaricSession *session, const char *data, int length) noexcept;
// yor_client_reply reports the server's opinion; it drops the session when
// the server cannot handle the request. 0.
int yor_client_reply(ZaricSession *session, int opinion, const char *log_text,
                     zaric_info *info) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROGRAMS_YOR_CLIENT_YOR_CLIENT_FILES_H
