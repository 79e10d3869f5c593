// PelcAdmin's add-on client: one administration command carried over an
// add-on session "PelcingAdmin" to the management daemon.
//
// The road of a command: init_pa_qvd_client (scheduled by main) ->
// pa_qvd_client_exe_command (session opened, hello sent, rule added, ping
// sent) -> qvd_client_pong_handler (fingerprint words compared) ->
// pa_qvd_client_send_dg (command sent) -> pa_qvd_client_dg_handler (reply
// read; its result ends the session) -> pa_qvd_client_end_handler ->
// destroy_qvd_pa_client (final callback, PaClient freed). Every failure
// inside the loop ends the session, so the final callback runs exactly once
// per started command.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/kt_util.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/client/zaric_client.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "protocols/qvd_client/qvd_client.h"
#include "sdk/zaric_oldrev.h"
#include "sdk/zaric_session.h"
#include "securechannel/vix_oldrev.h"

// Process-wide environment that pa_qvd_client_exe_command reads on each call; while it is null,
// every command is refused with PA_GENERAL_ERROR before any session or client object exists.
ZaricEnv *pa_zaric_env = nullptr;

namespace {

// Used both as the session's add-on name and as the add-on named in the outbound VIX rule that is
// added before the ping.
constexpr const char *kAddonName = "PelcingAdmin";
constexpr const char *kAddonVersion = "V_1.0";
// Token type that carries the expected fingerprint; it is read from the command line's list and
// left out of the copy that is sent to the daemon.
constexpr const char *kFingerprintToken = "fingerprint";
// Compared by exact text: any other non-null switch leaves the fingerprint check on.
constexpr const char *kNoFingerprint = "-no_fingerprint";
constexpr int kPingTimeoutMs = 60000;
constexpr int kOutbound = 1;
// Buffers of the fingerprint check: the digest and its words.
constexpr int kHashBuffer = 100;
constexpr int kWordsBuffer = 100;

// Zeroes the string up to its terminator before freeing it, so the freed heap no longer holds the
// text; null is ignored.
void WipeAndFree(char *text) {
  if (text != nullptr) {
    kt_bzero(text, strlen(text));
    free(text);
  }
}

// Reads back the PaClient stored by qvd_addon_set_opaque. It is null before that store and after
// the end handler clears it, and each handler checks for that.
PaClient *ClientOf(ZaricSession *session) {
  return static_cast<PaClient *>(qvd_addon_get_opaque(session));
}

// pa_qvd_client_fail records a failure of the command and ends its session.
void pa_qvd_client_fail(ZaricSession *session, PaClient *client, const char *where,
                        const char *text) {
  PA_LOG("%s: %s", where, text);
  // The status is forced to PA_GENERAL_ERROR. The end handler only replaces PA_NO_RESULT, so this
  // code reaches the callback instead of PA_CONNECT_FAILED. With a null client, only the session
  // is ended.
  if (client != nullptr) {
    client->status = PA_GENERAL_ERROR;
  }
  zaric_end_session(session);
}

// DuplicateWithoutFingerprint copies |tokens| without its "fingerprint"
// pairs, keeping the order of the others as the command line gave them.
assert_t *DuplicateWithoutFingerprint(const assert_t *tokens) {
  assert_t *copy = assert_t_create();
  assert_t_iter *iter = assert_t_iter_create(tokens, nullptr);
  // Both objects are created before either is checked, so this path releases whichever one exists.
  if (copy == nullptr || iter == nullptr) {
    assert_t_iter_destroy(iter);
    if (copy != nullptr) {
      assert_t_destroy(copy);
    }
    return nullptr;
  }
  const char *type = nullptr;
  const char *value = nullptr;
  while (assert_t_iter_get_next(iter, &type, &value) == 0) {
    // Fingerprint pairs are skipped before assert_t_add is reached, so only a failed add of a kept
    // pair drops the whole copy. For example, (name=a, fingerprint=x, port=1) becomes (name=a,
    // port=1).
    if (strcmp(type, kFingerprintToken) != 0 && assert_t_add(copy, type, value) != 0) {
      assert_t_destroy(copy);
      copy = nullptr;
      break;
    }
  }
  assert_t_iter_destroy(iter);
  return copy;
}

// pa_check_fingerprint: true when the peer certificate's words equal the
// fingerprint the command line gave, letter for letter.
bool pa_check_fingerprint(ZaricSession *session, const PaClient *client) {
  unsigned char hash[kHashBuffer];
  int hash_len = kHashBuffer;
  char words[kWordsBuffer];
  // Starts as an empty string, so the buffer is a valid string before the call fills it.
  words[0] = '\0';
  // hash_len goes in as the digest buffer's size. Only the words are compared afterwards; the
  // binary digest is not used.
  if (zaric_vix_get_peer_cert_hash(session, hash, &hash_len, words, kWordsBuffer) != 0) {
    PA_LOG("pa_qvd_client_send_dg: Failed to retrieve peer cert str");
    return false;
  }
  // A client without a fingerprint never matches; pa_qvd_client_exe_command refuses that case
  // earlier whenever the check is on.
  return client->fingerprint != nullptr && strcmp(words, client->fingerprint) == 0;
}

}  // namespace

// Releases every owned member whether or not it was set, which relies on the calloc'ed start
// leaving unset members null. That makes it usable on a partly built client from
// pa_qvd_client_exe_command's failure paths as well as from destroy_qvd_pa_client.
void pa_client_free(PaClient *client) noexcept {
  if (client == nullptr) {
    return;
  }
  qvd_client_destroy(client->client);
  qvd_server_destroy(client->server);
  free(client->command);
  free(client->name);
  WipeAndFree(client->password);
  free(client->fingerprint);
  if (client->tokens != nullptr) {
    assert_t_destroy(client->tokens);
  }
  if (client->reply_tokens != nullptr) {
    assert_t_destroy(client->reply_tokens);
  }
  kt_bzero(client, sizeof(*client));
  free(client);
}

// Scheduled task whose argument is a PaCommand. A nonzero result means no session exists, so the
// callback is called here with no reply tokens. After a zero result, the callback is left to
// destroy_qvd_pa_client.
void init_pa_qvd_client(void *arg) noexcept {
  auto *cmd = static_cast<PaCommand *>(arg);
  int rc = pa_qvd_client_exe_command(cmd->command, cmd->name, cmd->password, cmd->host,
                                     cmd->fingerprint_switch, cmd->tokens, cmd->callback,
                                     cmd->callback_value);
  PA_LOG("init_pa_qvd_client: pa_qvd_client_exe_command returned %d", rc);
  if (rc != 0) {
    if (cmd->callback == nullptr) {
      PA_LOG("init_pa_qvd_client: PA callback not found");
      return;
    }
    cmd->callback(nullptr, rc, cmd->callback_value);
  }
}

int pa_qvd_client_exe_command(const char *command, const char *name, const char *password,
                              const char *host, const char *fingerprint_switch,
                              const assert_t *tokens, PaReplyFunc callback, void *value) noexcept {
  // Every return through refuse happens before a session holds the client, so the callback is not
  // called from here and the code goes back to the caller.
  auto refuse = [](const char *text, int rc) {
    PA_LOG("pa_qvd_client_exe_command: %s", text);
    return rc;
  };
  // Order matters for the code returned: a null list or callback gives PA_GENERAL_ERROR even if a
  // string is also missing.
  if (tokens == nullptr || callback == nullptr) {
    return refuse("Parameters error", PA_GENERAL_ERROR);
  }
  if (command == nullptr || name == nullptr || password == nullptr || host == nullptr) {
    return refuse("Missing parameters", PA_MISSING_PARAMETER);
  }
  ZaricEnv *env = pa_zaric_env;
  if (env == nullptr) {
    return refuse("Missing env", PA_GENERAL_ERROR);
  }
  // The check is on unless the switch is exactly "-no_fingerprint"; a null switch keeps it on.
  bool check = fingerprint_switch == nullptr || strcmp(fingerprint_switch, kNoFingerprint) != 0;
  const char *fingerprint = nullptr;
  // Only a nonzero return is treated as an error; a null fingerprint after the lookup is judged on
  // the next step.
  if (assert_t_get_value(tokens, kFingerprintToken, &fingerprint) != 0) {
    return refuse("Error while retrieving assert value", PA_GENERAL_ERROR);
  }
  // With the check off, a fingerprint token is still accepted and copied below; it is just never
  // compared.
  if (check && fingerprint == nullptr) {
    return refuse("Missing fingerprint token", PA_MISSING_PARAMETER);
  }

  uint32_t address = isipaddr(host) ? inet_addr(host) : kt_gethostaddr(host);
  if (address == 0 || address == INADDR_NONE) {
    pa_verbose_print("\nUnable to resolve management IP address or Host name (%s)\n", host);
    return refuse("Unable to resolve management IP address or Host name", PA_CONNECT_FAILED);
  }
  pa_verbose_print("\nConnecting to %s\n", host);
  PA_LOG("pa_qvd_client_exe_command: Connecting to %s (ip=%d)", host,
         static_cast<int>(ntohl(address)));

  QvdClient *qvd_client = qvd_client_create(env);
  if (qvd_client == nullptr) {
    return refuse("Error while defining QVD client", PA_GENERAL_ERROR);
  }
  QvdServer *qvd_server = qvd_server_create(env, address, PA_QVD_PORT, nullptr);
  if (qvd_server == nullptr) {
    qvd_client_destroy(qvd_client);
    return refuse("Error while defining QVD server", PA_GENERAL_ERROR);
  }
  // calloc leaves every member null or zero, so pa_client_free can run on the client at any later
  // failure point.
  auto *client = static_cast<PaClient *>(calloc(1, sizeof(PaClient)));
  if (client == nullptr) {
    qvd_server_destroy(qvd_server);
    qvd_client_destroy(qvd_client);
    return refuse("calloc failed", PA_GENERAL_ERROR);
  }
  client->client = qvd_client;
  client->server = qvd_server;
  client->callback = callback;
  client->callback_value = value;
  // PA_NO_RESULT means no outcome yet. The end handler turns it into PA_CONNECT_FAILED if nothing
  // else has set the status.
  client->status = PA_NO_RESULT;
  if (fingerprint != nullptr) {
    client->fingerprint = strdup(fingerprint);
    if (client->fingerprint == nullptr) {
      pa_client_free(client);
      return refuse("Strdup failed", PA_GENERAL_ERROR);
    }
  }
  // The command line's list stays as it was; the copy that is sent leaves
  // out every "fingerprint" pair and keeps the others in their order.
  client->tokens = DuplicateWithoutFingerprint(tokens);
  if (client->tokens == nullptr) {
    pa_client_free(client);
    return refuse("Failed to remove 'fingerprint' token", PA_GENERAL_ERROR);
  }
  client->command = strdup(command);
  client->name = strdup(name);
  client->password = strdup(password);
  // All three copies are attempted before a single check; pa_client_free releases whichever of
  // them succeeded.
  if (client->command == nullptr || client->name == nullptr || client->password == nullptr) {
    pa_client_free(client);
    return refuse("strdup failed", PA_GENERAL_ERROR);
  }

  ZaricSession *session = qvd_client_open_addon(
      qvd_server, qvd_client, kAddonName, kAddonVersion, QVD_ADDON_DG_HANDLER,
      static_cast<QvdDataHandler>(pa_qvd_client_dg_handler), QVD_ADDON_INIT_HANDLER,
      static_cast<QvdInitHandler>(pa_qvd_client_init_handler), QVD_ADDON_END_HANDLER,
      static_cast<QvdEndHandler>(pa_qvd_client_end_handler), QVD_ADDON_END_OF_LIST);
  // No session holds the client, so it is freed here and the code returned to the caller.
  if (session == nullptr) {
    pa_client_free(client);
    return refuse("Error while initiating session", PA_CONNECT_FAILED);
  }
  // Every handler finds the client through this pointer.
  qvd_addon_set_opaque(session, client);
  // From here on the session's end reports the command through the end
  // handler; the PaClient belongs to it.

  PA_LOG("pa_qvd_client_exe_command: Sending to QVD server:");
  PA_LOG("-------------------------------------------------");
  PA_LOG("command   = %s", command);
  PA_LOG("username  = %s", name);
  PA_LOG("mgmt      = %s", host);
  PA_LOG("hash_str  = %s", client->fingerprint != nullptr ? client->fingerprint : "none");
  PA_LOG("hash_str_switch = %s", fingerprint_switch != nullptr ? fingerprint_switch : "none");
  assert_t_print(client->tokens);

  // A failed rule ends the session and still returns PA_SUCCESS. The end handler sees PA_NO_RESULT
  // and reports PA_CONNECT_FAILED through the callback, which is why init_pa_qvd_client must not
  // call it too.
  if (zaric_add_vix_rule(env, kOutbound, "ANY", "ANY", "ANY", kAddonName, "asym_sslca",
                         nullptr) != 0) {
    PA_LOG("pa_qvd_client_exe_command: Error while adding VIX rule");
    zaric_end_session(session);
    return PA_SUCCESS;
  }
  PA_LOG("pa_qvd_client_exe_command: Pinging management server");
  pa_verbose_print("\nPinging management server\n");
  // The check flag travels as the ping's opaque pointer, as 1 or 0, rather than through the
  // client.
  if (zaric_ping_peer(session, kPingTimeoutMs, qvd_client_pong_handler,
                      reinterpret_cast<void *>(static_cast<intptr_t>(check ? 1 : 0))) != 0) {
    // Memory ran out before the ping existed: no outcome will come.
    PA_LOG("pa_qvd_client_exe_command: Error while pinging management server");
    zaric_end_session(session);
  }
  // Success here only means the outcome will arrive later through the callback.
  return PA_SUCCESS;
}

void qvd_client_pong_handler(ZaricSession *session, int info_flag, zaric_info *tree,
                             int round_trip_ms, int status, void *check) noexcept {
  (void)info_flag;
  (void)tree;
  (void)round_trip_ms;
  PA_LOG("qvd_client_pong_handler: Received ping reply (status=%d)", status);
  // Without a session there is nothing to end, so the handler only logs.
  if (session == nullptr) {
    PA_LOG("qvd_client_pong_handler_pong_handler: Parameters error");
    return;
  }
  // A failed ping ends the session with the status still PA_NO_RESULT, which is reported as
  // PA_CONNECT_FAILED.
  if (status != 0) {
    zaric_end_session(session);
    return;
  }
  PaClient *client = ClientOf(session);
  if (client == nullptr) {
    PA_LOG("qvd_client_pong_handler_pong_handler: Parameters error");
    zaric_end_session(session);
    return;
  }
  pa_verbose_print("\nReceived ping reply\n");
  if (reinterpret_cast<intptr_t>(check) != 0 && !pa_check_fingerprint(session, client)) {
    PA_LOG("qvd_client_pong_handler_pong_handler: Mismatch in peer cert hash str");
    pa_verbose_print("\nDetected fingerprint mismatch. Aborting command\n");
    // Set before the session ends, so the end handler keeps this code.
    client->status = PA_FINGERPRINT_MISMATCH;
    zaric_end_session(session);
    return;
  }
  // The send runs as a task with delay 0 rather than inline; the end handler deschedules exactly
  // this (function, session) pair.
  zaric_schedule(zaric_session_get_env(session), 0, pa_qvd_client_send_dg, session);
}

// Builds one PA_COMMAND_CODE datagram holding command, name and password as three strings,
// followed by the token list, and sends it. The session then stays open for the reply, and any
// failure ends it with PA_GENERAL_ERROR.
void pa_qvd_client_send_dg(void *arg) noexcept {
  auto *session = static_cast<ZaricSession *>(arg);
  constexpr const char *kWhere = "pa_qvd_client_send_dg";
  PaClient *client = ClientOf(session);
  if (client == nullptr) {
    pa_qvd_client_fail(session, nullptr, kWhere, "Parameters error");
    return;
  }
  PA_LOG("pa_qvd_client_send_dg: Sending command to server");
  pa_verbose_print("\nSending command to server\n");
  ZaricDatagram *dg = dg_alloc();
  if (dg == nullptr) {
    pa_qvd_client_fail(session, client, kWhere, "Failed to allocate dg");
    return;
  }
  auto *buffer = static_cast<char *>(malloc(PA_COMMAND_BUFFER));
  const char *failure = nullptr;
  if (buffer == nullptr) {
    // A missing buffer reports the same text as a missing datagram.
    failure = "Failed to allocate dg";
  } else if (qvd_addon_dg_init(dg, session, PA_COMMAND_CODE, buffer, PA_COMMAND_BUFFER) != 0 ||
             dg_printf(dg, "sss", client->command, client->name, client->password) != 0 ||
             assert_t_add_to_dg(dg, client->tokens) != 0) {
    failure = "Failed to add data to dg";
  } else if (qvd_addon_send(session, dg) != 0) {
    failure = "Failed to send dg";
  }
  // The buffer is wiped and freed on both success and failure, before the session may be ended.
  if (buffer != nullptr) {
    // The buffer held the password.
    kt_bzero(buffer, PA_COMMAND_BUFFER);
    free(buffer);
  }
  free(dg);
  if (failure != nullptr) {
    pa_qvd_client_fail(session, client, kWhere, failure);
  }
}

// Reads the reply as an int status followed by a token list. On success it stores both in the
// client and returns 1; on failure it ends the session and returns -1.
int pa_qvd_client_dg_handler(ZaricSession *session, ZaricDatagram *dg, uint16_t code) noexcept {
  constexpr const char *kWhere = "pa_qvd_client_dg_handler";
  PA_LOG("pa_qvd_client_dg_handler: Received dg_type %d", code);
  pa_verbose_print("\nReceived reply from server\n");
  PaClient *client = session != nullptr ? ClientOf(session) : nullptr;
  // Without a client, -1 is returned without ending the session.
  if (client == nullptr) {
    PA_LOG("pa_qvd_client_dg_handler: Parameters error");
    return -1;
  }
  // Any datagram code other than PA_COMMAND_CODE is treated as a failure.
  if (dg == nullptr || code != PA_COMMAND_CODE) {
    pa_qvd_client_fail(session, client, kWhere, "Parameters error");
    return -1;
  }
  assert_t *reply = assert_t_create();
  if (reply == nullptr) {
    pa_qvd_client_fail(session, client, kWhere, "Failed to create assertion");
    return -1;
  }
  int status = 0;
  if (dg_scanf_next(dg, "d", &status) != 0 || assert_t_scan_from_dg(dg, reply) != 0) {
    // The partial list is dropped, so the client never keeps half a reply.
    assert_t_destroy(reply);
    pa_qvd_client_fail(session, client, kWhere, "Error while scanning dg");
    return -1;
  }
  // A previous reply list is replaced, not merged.
  if (client->reply_tokens != nullptr) {
    assert_t_destroy(client->reply_tokens);
  }
  client->reply_tokens = reply;
  // The daemon's status becomes the command's result unchanged; for example, -13 reaches the
  // callback as -13.
  client->status = status;
  return 1;  // the reply is the session's last word
}

int pa_qvd_client_init_handler(ZaricSession *session) noexcept {
  (void)session;
  PA_LOG("pa_qvd_client_init_handler invoked");
  return 0;
}

// Settles the final status, cancels a pending send, detaches the client and schedules its
// destruction instead of calling the callback inline.
void pa_qvd_client_end_handler(ZaricSession *session) noexcept {
  PA_LOG("pa_qvd_client_end_handler invoked");
  PaClient *client = ClientOf(session);
  if (client == nullptr) {
    return;
  }
  if (client->status == PA_NO_RESULT) {
    client->status = PA_CONNECT_FAILED;
  }
  ZaricEnv *env = zaric_session_get_env(session);
  // A send still pending would find the session gone.
  zaric_deschedule(env, pa_qvd_client_send_dg, session);
  // After this, a later handler call or a repeat of this handler finds no client and returns
  // early.
  qvd_addon_set_opaque(session, nullptr);
  zaric_schedule(env, 0, destroy_qvd_pa_client, client);
}

// Calls the callback with the reply list, which is null when no reply arrived, and the status,
// then frees the client. The reply list is destroyed as soon as the callback returns, so the
// callback must not keep it.
void destroy_qvd_pa_client(void *arg) noexcept {
  auto *client = static_cast<PaClient *>(arg);
  if (client == nullptr) {
    PA_LOG("destroy_qvd_pa_client: Missing opaque");
    return;
  }
  if (client->callback != nullptr) {
    int rc = client->callback(client->reply_tokens, client->status, client->callback_value);
    PA_LOG("destroy_qvd_pa_client: QVD client callback returned %d", rc);
  } else {
    PA_LOG("destroy_qvd_pa_client: Missing QVD client callback");
  }
  pa_client_free(client);
}
