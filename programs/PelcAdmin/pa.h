// PelcAdmin's internals: the command line and token file, the status table,
// the reply's printing, and the add-on client that carries one
// administration command to the management daemon.
//
// PelcAdmin sends one command over an add-on session "PelcingAdmin"
// (protocols/qvd_client/qvd_client.h) with the method "asym_sslca" and exits
// with the daemon's status or a code of its own table. Before it sends
// anything it pings the daemon and compares the server certificate's
// fingerprint words (securechannel/vix_words.h) with the "fingerprint" token
// of its command line, unless "-no_fingerprint" was given.
//
// Ownership: the strings parse_command_line gives out are malloc'ed copies
// that the caller frees; every copy of the administrator's password is wiped
// (kt_bzero) before it is freed, and the password never reaches a message.
//
// Messages are debug lines of the topic "PA" at sub-level 0, built only when
// some topic stands at level 4 or more ("-d" sets "PA" to (4, 3)). Verbose
// lines ("-v") and every other output go to stderr.
//
// Everything runs on the main thread: parsing before the loop, the rest in
// callbacks of the environment's event loop.
#ifndef ZARIC_PROGRAMS_PELCADMIN_PA_H
#define ZARIC_PROGRAMS_PELCADMIN_PA_H

#include <cstdint>
#include <string_view>

#include "platform/base/herror.h"

struct assert_t;
struct QvdClient;
struct QvdServer;
struct ZaricDatagram;
struct ZaricEnv;
struct ZaricSession;
struct zaric_info;

// The status table: the client makes -3, -9, -11, -12, -13 and -15 itself;
// the other codes come from the daemon.
enum : int {
  PA_SUCCESS = 0,
  PA_MISSING_PARAMETER = -3,
  PA_AUTH_FAILED = -8,
  PA_INPUT_ERROR = -9,
  PA_INIT_ERROR = -11,
  PA_CONNECT_FAILED = -12,
  PA_FINGERPRINT_MISMATCH = -13,
  PA_GENERAL_ERROR = -15,
  PA_NO_RESULT = -50,  // the table's end marker; a command's status until set
};

// The port of the management daemon and the add-on's command code.
enum : int {
  PA_QVD_PORT = 18191,
  PA_COMMAND_CODE = 1,
  PA_COMMAND_BUFFER = 65536,  // bytes of the command datagram's buffer
};

// The final callback of a command: (the reply's tokens or NULL, status,
// value). The tokens are borrowed for the call; the callback may remove
// pairs. 0, or -15.
typedef int (*PaReplyFunc)(assert_t *tokens, int status, void *value);

// One command as main holds it (zero-filled). Owns its strings and list;
// pa_command_free releases them.
struct PaCommand {
  char *command;
  char *name;
  char *password;
  char *host;
  const char *fingerprint_switch;  // "-no_fingerprint" when given, else NULL
  assert_t *tokens;
  PaReplyFunc callback;            // pa_reply_callback
  void *callback_value;            // the PaCommand itself
  int status;                      // 0 until the reply callback sets it
};

// One command in flight: the add-on session's application value
// (zero-filled). Owns everything it points to except the callback's value;
// pa_client_free releases it.
struct PaClient {
  char *command;
  char *name;
  char *password;
  char *fingerprint;   // the "fingerprint" token's value, or NULL
  assert_t *tokens;    // the command line's list without "fingerprint"
  PaReplyFunc callback;
  void *callback_value;
  QvdClient *client;
  QvdServer *server;
  assert_t *reply_tokens;  // NULL until a reply was read
  int status;              // PA_NO_RESULT until known
};

// Set by "-v": verbose lines go to stderr.
extern int pa_verbose;
// The environment the add-on side works on (set by main before the loop).
extern ZaricEnv *pa_zaric_env;

// PA_LOG writes one debug line of the topic "PA" at sub-level 0.
#define PA_LOG(...)                          \
  do {                                       \
    if (herror_topic_max_level.level >= 4) { \
      herror_topic("PA", 0, 0, __VA_ARGS__); \
    }                                        \
  } while (0)

// pa_verbose_print writes to stderr when pa_verbose is set.
void pa_verbose_print(const char *format, ...) ZARIC_PRINTF(1, 2);

// ---------------------------------------------------------------------------
// Command line and token file (pa_cmdline.cc)

// How a "token=value" text splits.
enum class PaSplit {
  kOk,          // token and value found
  kNoEquals,    // no '=': no value
  kEmptyToken,  // nothing but blanks and tabs before the first '='
};

// parse_token_value splits |text|: the token is the first blank- or
// tab-delimited word before the first '=', the value everything after it
// with leading and trailing blanks and tabs removed (it may be empty). The
// outputs view |text|.
PaSplit parse_token_value(std::string_view text, std::string_view *out_token,
                          std::string_view *out_value) noexcept;

// parse_conf_file reads token=value lines from |path| into |list|: lines of
// at most 1023 characters (a longer one fails the parse), those beginning
// with '#' or a line end skipped, a line without '=' or with an empty token
// failing the parse. 0 at the end of the file; -1 for a file that cannot be
// opened or a failed line (pairs added before it stay in |list|).
int parse_conf_file(const char *path, assert_t *list) noexcept;

// parse_command_line reads |argv| (|argc| words: program, command, options,
// then token=value words) into malloc'ed copies of the command, the
// administrator's name and password and the host (each NULL when not
// given), the fingerprint switch into |cmd|, and the tokens (token-file
// pairs first, at the place of "-f") into |tokens|. The word after "-pswd"
// is wiped in |argv| once copied, so that the process's command line no
// longer shows it. "-v" sets pa_verbose; "-d" sets the topic "PA" to
// sub-level 3. 0; -9 for a command line in error (fewer than four words
// after the program, a repeated option, an option without its value, a
// token word without '=', a token file that fails); -15 for NULL arguments
// or a failed insert. On failure every out string is NULL again (copies
// freed); tokens added stay in |tokens|.
int parse_command_line(int argc, char **argv, char **out_command, char **out_name,
                       char **out_password, char **out_host, PaCommand *cmd,
                       assert_t *tokens) noexcept;

// check_command_data: -3 ("Missing parameters") when |command|, |name|,
// |password| or |host| is NULL; -9 when a token type appears twice; -15
// when the list cannot be walked; else 0.
int check_command_data(const char *command, const char *name, const char *password,
                       const char *host, const assert_t *tokens) noexcept;

// pa_usage writes the usage text to stderr.
void pa_usage() noexcept;

// ---------------------------------------------------------------------------
// Status texts and the reply (pa_report.cc)

// pa_error_str: the text of |code| in the status table, or "Unknown" (after
// a debug line) for any other code, the end marker -50 included.
const char *pa_error_str(int code) noexcept;

// pa_exit_status maps a status to the process's exit code: its low 8 bits,
// except that a non-zero status whose low byte is 0 exits 241 (the code of
// -15, "General Error"), so that no failure exits as success.
int pa_exit_status(int status) noexcept;

// pa_reply_callback is PelcAdmin's final callback (|value| is its
// PaCommand): prints "\n%s\n" with the status's text for a non-zero status,
// stores the status, and with |tokens| removes "qvmi_error_message" (printed
// only in verbose mode) and prints every remaining value on a line of its
// own. 0, or -15 (NULL |value|, a failed removal or walk).
int pa_reply_callback(assert_t *tokens, int status, void *value) noexcept;

// pa_command_free frees |cmd|'s strings (the password wiped first) and its
// token list, but not the record. NULL is fine.
void pa_command_free(PaCommand *cmd) noexcept;

// ---------------------------------------------------------------------------
// The add-on client (pa_client.cc)

// init_pa_qvd_client (scheduled with the PaCommand) starts the command;
// a start that fails goes straight to the command's callback.
void init_pa_qvd_client(void *cmd) noexcept;

// pa_qvd_client_exe_command starts one command: resolves |host|, opens the
// add-on session, adds the outbound "asym_sslca" rule for "PelcingAdmin"
// and pings the daemon; the fingerprint check and the command follow from
// the ping's reply. 0 when the command is under way: |callback| then runs
// exactly once, when the session has ended. Otherwise a code of the table
// (-3, -12 or -15), everything made for the command freed, and |callback|
// not called.
int pa_qvd_client_exe_command(const char *command, const char *name, const char *password,
                              const char *host, const char *fingerprint_switch,
                              const assert_t *tokens, PaReplyFunc callback, void *value) noexcept;

// The add-on's handlers (qvd_client_open_addon attributes).
int pa_qvd_client_init_handler(ZaricSession *session) noexcept;
void pa_qvd_client_end_handler(ZaricSession *session) noexcept;
int pa_qvd_client_dg_handler(ZaricSession *session, ZaricDatagram *dg, uint16_t code) noexcept;

// The ping's outcome; |check| is the fingerprint check's flag as intptr_t.
void qvd_client_pong_handler(ZaricSession *session, int info_flag, zaric_info *tree,
                             int round_trip_ms, int status, void *check) noexcept;

// Scheduled callbacks: the command's send (with the session) and the
// command's end (with the PaClient: runs the callback, then frees it).
void pa_qvd_client_send_dg(void *session) noexcept;
void destroy_qvd_pa_client(void *client) noexcept;

// pa_client_free frees |client| with everything it owns (the add-on client
// and server records, the copies with the password wiped, both lists).
// NULL is fine.
void pa_client_free(PaClient *client) noexcept;

#endif  // ZARIC_PROGRAMS_PELCADMIN_PA_H
