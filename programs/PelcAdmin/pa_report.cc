// PelcAdmin's status table, exit codes, verbose lines and the printing of
// the daemon's reply.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/kt_util.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"

// Set to 1 by -v; while it is 0, pa_verbose_print writes nothing.
int pa_verbose = 0;

namespace {

struct PaErrorText {
  int code;
  const char *text;
};

// Searched in order up to the end marker.
constexpr PaErrorText kErrorTable[] = {
    {0, "Success"},
    {-1, "An object with the same name and different attributes is already defined"},
    {-2, "Object Creation did not succeed"},
    {-3, "Missing Parameter"},
    {-4, "Input points to a non-existent Object"},
    {-5, "Create Certificate for the ZARIC Application Object did not succeed"},
    {-6, "Failed to open database"},
    {-7, "Failed to connect to management database server"},
    {-8, "Failed to authenticate with management"},
    {-9, "Error in the Input parameters"},
    {-10, "Inconsistant parameters"},
    {-11, "Error while initializing PA"},
    {-12, "Failed to connect to management machine"},
    {-13, "CERT hash fingerprints mismatch"},
    {-14, "Unknown MIB class name"},
    {-15, "General Error"},
    {-16, "Lock in database error"},
    {-17, "Missing parameters or Parameters error"},
    {PA_NO_RESULT, nullptr},
};

// Reply token holding the daemon's message; it is logged and then removed so it is not printed
// with the other values.
constexpr const char *kQvmiMessage = "qvmi_error_message";

}  // namespace

void pa_verbose_print(const char *format, ...) {
  if (!pa_verbose) {
    return;
  }
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Linear search that stops at the PA_NO_RESULT marker. For example, -13 gives the fingerprint
// mismatch text, while a code that is not listed is logged and gives "Unknown".
const char *pa_error_str(int code) noexcept {
  for (const PaErrorText &entry : kErrorTable) {
    if (entry.code == PA_NO_RESULT) {
      break;
    }
    if (entry.code == code) {
      return entry.text;
    }
  }
  PA_LOG("pa_error_str: Unknown error code (%d)", code);
  return "Unknown";
}

// Keeps the low byte of the status; for example, -13 becomes 243 and 0 stays 0.
int pa_exit_status(int status) noexcept {
  int code = static_cast<int>(static_cast<unsigned>(status) & 0xFFu);
  // The process keeps only the low byte: a failure such as -256 would
  // otherwise exit 0 and read as success.
  if (status != 0 && code == 0) {
    code = static_cast<int>(static_cast<unsigned>(PA_GENERAL_ERROR) & 0xFFu);
  }
  return code;
}

// Records the status in cmd even when no reply list arrived, and prints the error text for any
// nonzero status. It then prints each remaining value on its own line. destroy_qvd_pa_client only
// logs this return value.
int pa_reply_callback(assert_t *tokens, int status, void *value) noexcept {
  PA_LOG("pa_reply_callback: Recieved reply (status = %d)", status);
  auto *cmd = static_cast<PaCommand *>(value);
  if (cmd == nullptr) {
    PA_LOG("pa_reply_callback: Parameters error");
    return PA_GENERAL_ERROR;
  }
  if (status != 0) {
    fprintf(stderr, "\n%s\n", pa_error_str(status));
  }
  cmd->status = status;
  if (tokens == nullptr) {
    return PA_SUCCESS;
  }
  const char *message = nullptr;
  if (assert_t_get_value(tokens, kQvmiMessage, &message) == 0 && message != nullptr) {
    PA_LOG("pa_reply_callback: QVMI message: %s", message);
    pa_verbose_print("\nReceived QVMI message: %s\n", message);
    if (assert_t_remove(tokens, kQvmiMessage) != 0) {
      PA_LOG("pa_reply_callback: Failed to delete error message from asserts");
      return PA_GENERAL_ERROR;
    }
  }
  assert_t_iter *iter = assert_t_iter_create(tokens, nullptr);
  if (iter == nullptr) {
    PA_LOG("pa_reply_callback: Failed to create asserts iter");
    return PA_GENERAL_ERROR;
  }
  const char *text = nullptr;
  while (assert_t_iter_get_next(iter, nullptr, &text) == 0) {
    fprintf(stderr, "%s\n", text);
  }
  assert_t_iter_destroy(iter);
  assert_t_print(tokens);
  return PA_SUCCESS;
}

// Frees and nulls the owned strings and list, wiping the password first, so a second call does
// nothing. cmd itself and fingerprint_switch, which points at a constant, are not freed.
void pa_command_free(PaCommand *cmd) noexcept {
  if (cmd == nullptr) {
    return;
  }
  free(cmd->command);
  free(cmd->name);
  if (cmd->password != nullptr) {
    kt_bzero(cmd->password, strlen(cmd->password));
    free(cmd->password);
  }
  free(cmd->host);
  if (cmd->tokens != nullptr) {
    assert_t_destroy(cmd->tokens);
  }
  cmd->command = cmd->name = cmd->password = cmd->host = nullptr;
  cmd->tokens = nullptr;
}
