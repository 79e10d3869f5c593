/*
 * Parses hesk_client's command line into the global settings record and runs the session handlers
 * that turn that record into one OID request. hesk_client_parse_options walks the options with
 * zaric_getopt. It maps option words through small tables and numbers through a clamping reader,
 * then copies the remaining words as OID texts. When the session is established, the established
 * handler creates a request, fills it from hesk_settings through BuildRequest, sets the time-out,
 * sends it and prints it; the reply handler prints or cancels. The settings own heap copies that
 * hesk_settings_clear frees, so parsing must come before the handlers and clearing after them.
 */
#include "programs/hesk_client/hesk_handlers.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "programs/hesk_client/hesk_print.h"
#include "programs/hesk_client/zaric_getopt.h"
#include "protocols/hesk/hesk_protocol.h"

namespace {

// Written by hesk_client_usage after its usage line.
const char kUsage[] =
    "options:\n"
    "\n\t-s <scope>:\n"
    "\t\tall    - this oid and all its sub oid's\n"
    "\t\tone    - this oid only\n"
    "\t\tnext   - next oid in DFS (Depth First Search)\n"
    "\n\t-t timeout - Client side timeout for all operations (in milli-seconds)\n"
    "\t               0 means no time out (default)\n"
    "\n\t-r <reply mode>:\n"
    "\t\tall     - accept all the results (default)\n"
    "\t\tpartial - accept partial results\n"
    "\n\t-l size limit:\n"
    "\t\t0 - No size Limit\n"
    "\t\tDefault is 500\n"
    "\n\t-h host - server's IP address in dotted format(default is 127.0.0.1)\n"
    "\n\t-p port - server's port (default is 18193)\n";

// Lets a missing text go to %s as the word "NULL".
const char *OrNull(const char *text) {
  return text != nullptr ? text : "NULL";
}

// Decimal reads a number as the C library's atoi does, but clamps a value
// beyond int to its ends instead of leaving it undefined.
int Decimal(const char *text) {
  // A missing value reads as 0, as an empty text would.
  if (text == nullptr) {
    return 0;
  }
  // strtol stops at the first character that is not a digit, so "12ms" gives 12 and "abc" gives 0.
  // Where long is 64 bits, "3000000000" gives 3000000000, which the next test clamps to
  // 2147483647.
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

// Named maps a word of an option's value to its number; false for any
// other word (or none).
struct NamedValue {
  const char *word;
  int value;
};

// Compares exactly and case-sensitively, row by row, and the first match wins; on a miss |out|
// keeps its old value.
template <size_t N>
bool Named(const NamedValue (&table)[N], const char *text, int *out) {
  if (text == nullptr) {
    return false;
  }
  for (const NamedValue &row : table) {
    if (strcmp(row.word, text) == 0) {
      *out = row.value;
      return true;
    }
  }
  return false;
}

constexpr NamedValue kScopes[] = {
    {"all", HeskScope_GetAll}, {"one", HeskScope_GetOne}, {"next", HeskScope_GetNext}};
// 0 is also the default reply_mode of the settings record, so "-r all" and no -r ask for the same
// thing.
constexpr NamedValue kReplyModes[] = {{"all", 0}, {"partial", 1}};

// Usage writes the usage and gives the parser's failure.
bool Usage(FILE *err, const char *program) {
  zaric::hesk_client_usage(err, program);
  return false;
}

// BuildRequest fills |request| with the settings' OIDs, scope, reply mode
// and size limit; false after the warning naming what failed.
bool BuildRequest(ZaricSession *session, HeskRequest *request,
                  const zaric::HeskClientSettings &settings) {
  // OIDs are added in command-line order. On the first failure the loop stops, and the OIDs
  // already added stay in the request, which the caller's owner destroys.
  for (int n = 0; n < settings.oid_count; ++n) {
    Oid *oid = nullptr;
    if (oid_create_from_string(&oid, settings.oids[n]) != 0) {
      hesk_client_log(kHeskLogWarning,
                      "hesk_connection_established_handler: session (%" PRIxPTR
                      "): fail to create oid (%s)",
                      zaric::ptr_value(session), OrNull(settings.oids[n]));
      return false;
    }
    // The request keeps a copy: each Oid made here is freed here.
    int added = hesk_request_add(request, oid);
    oid_destroy(oid);
    if (added != 0) {
      hesk_client_log(kHeskLogWarning,
                      "hesk_connection_established_handler: session (%" PRIxPTR
                      "): fail to add oid",
                      zaric::ptr_value(session));
      return false;
    }
  }
  // These three setters run only after every OID was added.
  hesk_request_set_scope(request, settings.scope);
  hesk_request_set_reply_mode(request, settings.reply_mode);
  hesk_request_set_size_limit(request, settings.size_limit);
  return true;
}

}  // namespace

namespace zaric {

// constinit makes the record hold its defaults before any code runs, so the parser and the
// handlers never see it uninitialised.
constinit HeskClientSettings hesk_settings;

const char *hesk_settings_host(const HeskClientSettings *settings) noexcept {
  return settings->host != nullptr ? settings->host : kHeskDefaultHost;
}

// free accepts NULL, so a record that never got a host is cleared the same way. Only the first
// oid_count slots hold copies. Resetting to the defaults means a second clear frees nothing twice,
// which lets main release a record that failed to parse halfway.
void hesk_settings_clear(HeskClientSettings *settings) noexcept {
  free(settings->host);
  for (int n = 0; n < settings->oid_count; ++n) {
    free(settings->oids[n]);
  }
  *settings = HeskClientSettings{};
}

void hesk_client_usage(FILE *err, const char *program) noexcept {
  fprintf(err, "\nUsage: %s [options]  <list of oid's>\n", OrNull(program));
  fputs(kUsage, err);
}

bool hesk_client_parse_options(HeskClientSettings *settings, FILE *err, int argc,
                               char *const argv[]) noexcept {
  const char *program = argc > 0 ? argv[0] : nullptr;
  // zaric_getopt skips words without a leading '-' to find the next option. It returns -1 without
  // moving optind, which then stays just after the last option or its value.
  for (int letter; (letter = zaric_getopt(argc, argv, kHeskOptions)) != -1;) {
    const char *value = zaric::optarg;
    switch (letter) {
      case 'h':
        free(settings->host);
        // A repeated -h frees the earlier copy first, so only the last host is kept.
        settings->host = copy_text(value);
        break;
      case 'p':
        // The cast keeps the value modulo 2^16: "-p 70000" gives port 4464, and "-p -1" gives
        // 65535.
        settings->port = static_cast<uint16_t>(Decimal(value));
        break;
      case 'r':
        if (!Named(kReplyModes, value, &settings->reply_mode)) {
          fprintf(err, "Invalid reply mode parameter (%s)\n", OrNull(value));
          return Usage(err, program);
        }
        break;
      case 's':
        if (!Named(kScopes, value, &settings->scope)) {
          fprintf(err, "Invalid search scope parameter (%s)\n", OrNull(value));
          return Usage(err, program);
        }
        break;
      case 't': {
        int timeout = Decimal(value);
        // Only a negative time-out is refused. A non-numeric one reads as 0, meaning no time-out.
        if (timeout < 0) {
          fprintf(err, "Invalid Timeout parameter (%d)\n", timeout);
          return Usage(err, program);
        }
        settings->timeout_ms = timeout;
        break;
      }
      case 'l':
        // The size limit is taken as read, negatives included.
        settings->size_limit = Decimal(value);
        break;
      default:  // -v, an unknown letter, a missing value
        return Usage(err, program);
    }
  }
  // OIDs must follow the options. For "prog 1.3.6 -s one", getopt skips "1.3.6" and leaves optind
  // at 4 after "one". That is argc, so the usage is printed.
  if (zaric::optind >= argc) {
    return Usage(err, program);
  }
  // OID words beyond kHeskMaxOids are dropped without a message.
  for (int i = zaric::optind; i < argc && settings->oid_count < kHeskMaxOids; ++i) {
    char *copy = copy_text(argv[i]);
    // The copies made so far stay in the settings, where hesk_settings_clear frees them.
    if (copy == nullptr) {
      return false;
    }
    settings->oids[settings->oid_count++] = copy;
  }
  return true;
}

}  // namespace zaric

int hesk_start_handler(ZaricSession *session) noexcept {
  hesk_client_log(kHeskLogInfo, "hesk_start_handler: session (%" PRIxPTR ")",
                  zaric::ptr_value(session));
  return 0;
}

void hesk_end_handler(ZaricSession *session) noexcept {
  hesk_client_log(kHeskLogInfo, "hesk_end_handler: session (%" PRIxPTR ")",
                  zaric::ptr_value(session));
}

int hesk_connection_established_handler(ZaricSession *session) noexcept {
  hesk_client_log(kHeskLogInfo, "hesk_connection_established_handler: session (%" PRIxPTR ")",
                  zaric::ptr_value(session));
  HeskRequest *raw = nullptr;
  if (hesk_request_create(&raw) != 0) {
    hesk_client_log(kHeskLogWarning,
                    "hesk_connection_established_handler: session (%" PRIxPTR
                    ") fail to create request",
                    zaric::ptr_value(session));
    return -1;
  }
  // The owner destroys the request when the handler returns, on every path below.
  zaric::UniqueWith<HeskRequest, hesk_request_destroy> request(raw);
  const zaric::HeskClientSettings &settings = zaric::hesk_settings;
  if (!BuildRequest(session, request.get(), settings)) {
    return -1;
  }
  hesk_session_set_timeout(session, settings.timeout_ms);
  int id = 0;
  int result = 0;
  if (hesk_request_send(session, request.get(), &id) != 0) {
    hesk_client_log(kHeskLogWarning,
                    "hesk_connection_established_handler: session (%" PRIxPTR
                    "): fail to send request",
                    zaric::ptr_value(session));
    result = -1;
  }
  // The request is printed even after a failed send; the result stays -1 then.
  hesk_request_print(stderr, stdout, request.get());
  return result;
}

int hesk_reply_handler(ZaricSession *session, HeskReply *reply, int id, int status) noexcept {
  hesk_client_log(kHeskLogInfo,
                  "hesk_reply_handler: session=%" PRIxPTR ", reply=%" PRIxPTR ", id=%d",
                  zaric::ptr_value(session), zaric::ptr_value(reply), id);
  // Only these two statuses are singled out; every other status prints the reply as delivered.
  switch (status) {
    case ReplyStatus_Timeout:
      hesk_client_log(kHeskLogInfo, "hesk_timeout_handler: timeout on request # %d", id);
      hesk_request_cancel(session, id);
      return 1;
    case ReplyStatus_SessionEnd:
      hesk_client_log(kHeskLogWarning, "ReplyStatus_SessionEnd id = %d", id);
      return 0;
    default:
      hesk_reply_print(stderr, stdout, reply);
      return 1;
  }
}
