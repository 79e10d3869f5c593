// hesk_client's settings, its command line and its session handlers.
//
// The program keeps its settings in one global record, filled from the
// command line by hesk_client_parse_options and read by the handlers when
// the session is established. The handlers are the attributes main gives
// its client entity: they log on stdout through hesk_client_log and print
// requests and replies on stderr. Everything runs on the thread of the
// event loop; nothing is locked.
#ifndef ZARIC_PROGRAMS_HESK_CLIENT_HESK_HANDLERS_H
#define ZARIC_PROGRAMS_HESK_CLIENT_HESK_HANDLERS_H

#include <cstdint>
#include <cstdio>

#include "protocols/hesk/hesk_objects.h"

struct ZaricSession;

namespace zaric {

// Further OID arguments are ignored.
inline constexpr int kHeskMaxOids = 1024;
inline constexpr uint16_t kHeskDefaultPort = 18193;
inline constexpr const char *kHeskDefaultHost = "127.0.0.1";
// hesk_client's option string for zaric_getopt.
inline constexpr const char *kHeskOptions = "h:p:r:s:t:l:v";

// What one run of hesk_client asks for.
struct HeskClientSettings {
  char *host = nullptr;  // -h, an owned copy; NULL: kHeskDefaultHost
  uint16_t port = kHeskDefaultPort;
  int scope = HeskScope_GetAll;
  int reply_mode = 0;
  int size_limit = 0;  // 0: no limit
  int timeout_ms = 0;  // 0: none
  int oid_count = 0;
  char *oids[kHeskMaxOids] = {};  // owned copies of the OID texts, in order
};

// The settings the handlers read. Constant-initialised to the defaults.
extern HeskClientSettings hesk_settings;

// hesk_settings_host returns the server address text |settings| asks for.
const char *hesk_settings_host(const HeskClientSettings *settings) noexcept;

// hesk_settings_clear frees the host and OID copies of |settings| and puts
// every field back to its default.
void hesk_settings_clear(HeskClientSettings *settings) noexcept;

// hesk_client_usage writes the usage text for |program| (NULL prints
// "NULL") to |err|.
void hesk_client_usage(FILE *err, const char *program) noexcept;

// hesk_client_parse_options reads the options and OID texts of |argv|
// (|argc| texts, none NULL; the "-v" settings already taken out) into
// |settings|, which should hold the defaults. It parses with zaric_getopt
// from zaric::optind, which it leaves after the options. True when the
// command line is good; false after it wrote the reason, if any, and the
// usage to |err| (the program then exits with status 1). At most
// kHeskMaxOids OID texts are kept. Values are not checked beyond what the
// options' messages say: a port is taken modulo 2^16, a host as given.
bool hesk_client_parse_options(HeskClientSettings *settings, FILE *err, int argc,
                               char *const argv[]) noexcept;

}  // namespace zaric

// The session handlers of hesk_client's client entity.
//
// hesk_start_handler and hesk_end_handler (the session creator and deletor)
// only log the session.
int hesk_start_handler(ZaricSession *session) noexcept;
void hesk_end_handler(ZaricSession *session) noexcept;

// hesk_connection_established_handler builds the request from
// zaric::hesk_settings (the OIDs sorted, each Oid it made freed again),
// sets the session's time-out, sends the request and prints it on stderr.
// 0 once sent; -1 after a warning when an OID cannot be made or added
// (nothing is sent then) or the send failed, which ends the session.
int hesk_connection_established_handler(ZaricSession *session) noexcept;

// hesk_reply_handler prints a delivered reply and returns 1, which ends the
// request and the session. On a time-out it cancels the request and returns
// 1; at the session's end it warns and returns 0.
int hesk_reply_handler(ZaricSession *session, HeskReply *reply, int id, int status) noexcept;

#endif  // ZARIC_PROGRAMS_HESK_CLIENT_HESK_HANDLERS_H
