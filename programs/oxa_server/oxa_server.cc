// oxa_server: accepts log-record clients on TCP port 18186 and prints every
// record it receives on standard output, one line per record:
//
//   Start session # <n> from <a.b.c.d>:<port>
//   log <record number in the session>/<n>: <the record>
//   End session # <n>
//
// Usage: oxa_server [zaric-env conf], with any "-v <key path> <value>"
// configuration options (for example "-v oxa_server port 18200"); the
// configuration file "oxa.conf" is read from the SDK directory ($ZARICDIR, or
// the current directory) and must exist. The server runs until SIGTERM or
// SIGINT, which end it with status 0 once every open session has printed its
// end line.
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_server.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kPort = 18186;
constexpr size_t kTextSize = 10000;
// "log " two numbers, "/", ": " and room to spare.
constexpr size_t kPrefixSize = 64;
// Large enough that a batch of small records leaves in one write.
constexpr size_t kStdoutBuffer = 1 << 20;
// The most the records of one batch hold at once: a record each, at most
// OXA_BATCH_MAX of them, and their values, copied out of one datagram.
constexpr size_t kBatchHeap =
    OXA_BATCH_MAX * (sizeof(OxaLog) + 16) + 2 * static_cast<size_t>(ZARIC_MAX_DG_PAYLOAD);

// What the program keeps per session, in the session's application slot.
struct SessionRecord {
  int32_t number;  // from the process-wide counter, starting at 1
  int32_t logs;    // records printed for this session
};

int g_sessions = 0;

char *AppendText(char *p, std::string_view text) {
  memcpy(p, text.data(), text.size());
  return p + text.size();
}

// AppendInt writes |v| as "%d" would.
char *AppendInt(char *p, int32_t v) {
  char digits[12];
  int n = 0;
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    *p++ = '-';
  }
  while (n > 0) {
    *p++ = digits[--n];
  }
  return p;
}

SessionRecord *RecordOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<SessionRecord *>(*slot) : nullptr;
}

// Standard output is a pipe or a file under a test or a service manager,
// and fully buffered there. The handlers only fill the buffer; FlushOutput,
// the loop's pass hook, writes it out once per pass, before the pass sends
// its answers (an echo follows the records before it) and before the loop
// waits, so that nothing printed stays behind, also when a stop signal
// ends the loop.
void FlushOutput(void *) {
  fflush(stdout);
}

int LogHandler(ZaricSession *session, int count, OxaLog **records, int status) {
  static char line[kPrefixSize + kTextSize + 1];
  SessionRecord *rec = RecordOf(session);
  for (int i = 0; i < count; ++i) {
    if (records[i] == nullptr || status < 0 || rec == nullptr) {
      zaric::error(0, 0, "Got bad log or bad stat ! end session!");
      // The handler owns every record of the batch, also those it will not
      // print.
      for (int j = i; j < count; ++j) {
        oxa_log_destroy(records[j]);
      }
      return -1;
    }
    ++rec->logs;
    // "log %d/%d: %s\n", the record's text printed into kTextSize
    // characters right after its prefix; written without printf, which
    // would cost more than decoding the record.
    char *p = line;
    p = AppendText(p, "log ");
    p = AppendInt(p, rec->logs);
    p = AppendText(p, "/");
    p = AppendInt(p, rec->number);
    p = AppendText(p, ": ");
    int n = oxa_log_to_string(records[i], p, kTextSize);
    p += n >= 0 ? static_cast<size_t>(n) : strlen(p);
    *p++ = '\n';
    fwrite_unlocked(line, 1, static_cast<size_t>(p - line), stdout);
    oxa_log_destroy(records[i]);
  }
  return 0;
}

int ContextHandler(ZaricSession *, OxaContext *, int) {
  return 0;
}

int SessionStart(ZaricSession *session) {
  OxaContext *context = oxa_context_create();
  if (context == nullptr || server_assign_context(session, context) != 0) {
    oxa_context_destroy(context);  // created but not assigned: nobody else frees it
    zaric::error(0, 0, "error in server_assign_context()");
    return -1;
  }
  auto *rec = static_cast<SessionRecord *>(calloc(1, sizeof(SessionRecord)));
  if (rec == nullptr) {
    return -1;
  }
  *zaric_session_opaque(session) = rec;
  rec->number = ++g_sessions;
  uint32_t addr = 0;
  uint16_t port = 0;
  zaric_get_peer_address(session, nullptr, &addr, &port);
  uint32_t a = ntohl(addr);
  printf("Start session # %d from %d.%d.%d.%d:%d\n", rec->number, static_cast<int>(a >> 24),
         static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
         static_cast<int>(a & 0xFF), ntohs(port));
  fflush(stdout);
  return 0;
}

void SessionEnd(ZaricSession *session) {
  OxaContext *context = server_get_context(session);
  if (context != nullptr) {
    oxa_context_destroy(context);
  }
  SessionRecord *rec = RecordOf(session);
  if (rec != nullptr) {
    printf("End session # %d\n", rec->number);
    fflush(stdout);
    free(rec);
    *zaric_session_opaque(session) = nullptr;
  }
}

int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  // The loop returns after this pass; main then destroys the entity, which
  // ends every session, and the environment.
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOFBF, kStdoutBuffer);
  // Every batch frees its records before the next one is decoded. With the
  // default threshold the allocator gave the top of the heap back to the
  // kernel after each batch and took it again for the next, a system call
  // and page faults per batch; one batch's worth is kept instead.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kBatchHeap));
  mallopt(M_TOP_PAD, static_cast<int>(kBatchHeap));
  // Before zaric_init: any thread it starts inherits the blocked signals.
  int stop_fd = zaric::open_stop_signals();
  ZaricEnv *env =
      zaric_init(ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_CONFIG_FILE, "oxa.conf", ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "OXA Server: zaric_init failed...Unable to create environment\n");
    return 1;
  }
  // Checked only now: zaric_init has taken the -v options out of argv. One
  // argument beyond them is allowed, as the usage line says, and not read.
  if (argc > 2) {
    fprintf(stderr, "Usage:oxa_server [zaric-env conf]\n");
    zaric_env_destroy(env);
    return 1;
  }
  // The port attribute is only the default: the key "oxa_server" "port"
  // (file or -v) overrides it while the entity is configured.
  ZaricEntity *entity = zaric_init_entity(
      env, oxa_server_entity_type, ZARIC_ENTITY_NAME, "oxa_server", ZARIC_SERVER_PORT,
      static_cast<int>(htons(kPort)), OXA_LOG_HANDLER, reinterpret_cast<ZaricHookFunc>(LogHandler),
      OXA_CONTEXT_HANDLER, reinterpret_cast<ZaricHookFunc>(ContextHandler),
      ZARIC_SESSION_CREATOR_HANDLER, static_cast<ZaricSessionFunc>(SessionStart),
      ZARIC_SESSION_DELETOR_HANDLER, static_cast<ZaricSessionVoidFunc>(SessionEnd), 0);
  if (entity == nullptr) {
    // This text and the next failure's have no line end; both are kept byte
    // for byte.
    fprintf(stderr, "zaric_init_entity for oxa_server failed.");
    zaric_env_destroy(env);
    return 1;
  }
  if (zaric_start_server(entity) != 0) {
    fprintf(stderr, "zaric_start_server for oxa_server failed.");
    zaric_destroy_entity(entity);
    zaric_env_destroy(env);
    return 1;
  }
  if (stop_fd >= 0) {
    zaric_set_socket_event(env, ZARIC_EVENT_READ, stop_fd, OnStopSignal, env);
  }
  zaric::T_event_set_pass_hook(env->t_env, FlushOutput, nullptr);
  zaric_mainloop(env);
  if (stop_fd >= 0) {
    zaric_del_socket_event(env, ZARIC_EVENT_READ, stop_fd);
    close(stop_fd);
  }
  zaric_destroy_entity(entity);
  // Destroying the entity ended its connections, but a connection is closed
  // and freed on the loop's next pass: let the loop run until nothing is left
  // to wait for, which with the listener and the comms gone is at once.
  zaric_mainloop(env);
  zaric_env_destroy(env);
  return 0;
}
