// The request: its parameters in the request-information tree, and the
// session that carries it to the server.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "protocols/client/zaric_client.h"
#include "protocols/yor/yor_client_internal.h"
#include "protocols/yor/yor_protocol.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_session.h"

namespace {

constexpr const char kReqKey[] = "av_req_";

}  // namespace

// Every write is attempted even after an earlier one fails, so the result is -1 when any of them
// failed, and 0 only when all succeeded.
int yor_request_info_set(zaric_info *info, const char *name, int content_type, int protocol,
                         const char *prot_cmd, int action, int reply_mode) noexcept {
  int failed = 0;
  if (name != nullptr && zaric_info_set(info, kReqKey, "name", name, nullptr) != 0) {
    failed = 1;
  }
  if (prot_cmd != nullptr && zaric_info_set(info, kReqKey, "prot_cmd", prot_cmd, nullptr) != 0) {
    failed = 1;
  }
  // Four ints need at most 11 characters each, plus three spaces and the terminator (48 bytes), so
  // the text always fits.
  char param[64];
  // For example, binary content over HTTP, read-only, reply first gives "1 80 1 3".
  snprintf(param, sizeof(param), "%d %d %d %d", content_type, protocol, action, reply_mode);
  if (zaric_info_set(info, kReqKey, "param", param, nullptr) != 0) {
    failed = 1;
  }
  return failed != 0 ? -1 : 0;
}

int yor_request_info_get(zaric_info *info, const char **name, int *content_type, int *protocol,
                         const char **prot_cmd, int *action, int *reply_mode) noexcept {
  if (name != nullptr) {
    *name = zaric_info_get(info, kReqKey, "name", nullptr);
  }
  if (prot_cmd != nullptr) {
    *prot_cmd = zaric_info_get(info, kReqKey, "prot_cmd", nullptr);
  }
  const char *param = zaric_info_get(info, kReqKey, "param", nullptr);
  if (param == nullptr) {
    return -1;
  }
  // The view advances past each number read, so the four values are taken in order; any text after
  // the fourth is ignored.
  std::string_view text(param);
  int values[4] = {};
  for (int &value : values) {
    if (!zaric::yor_read_int(&text, &value)) {
      return -1;
    }
  }
  // The numeric outs are written only once all four numbers parsed, so a failure leaves them
  // untouched, though name and prot_cmd were already set.
  if (content_type != nullptr) {
    *content_type = values[0];
  }
  if (protocol != nullptr) {
    *protocol = values[1];
  }
  if (action != nullptr) {
    *action = values[2];
  }
  if (reply_mode != nullptr) {
    *reply_mode = values[3];
  }
  return 0;
}

namespace zaric {

// Skips spaces and tabs, an optional sign, then decimal digits up to the first non-digit; the view
// is advanced only on success.
bool yor_read_int(std::string_view *text, int *out) noexcept {
  size_t i = 0;
  while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text->size() && ((*text)[i] == '-' || (*text)[i] == '+')) {
    negative = (*text)[i] == '-';
    ++i;
  }
  size_t digits = 0;
  int64_t value = 0;
  while (i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9') {
    value = value * 10 + ((*text)[i] - '0');
    // Allowing one above INT_MAX lets "-2147483648" parse, while a long digit run stops before the
    // 64-bit accumulator can overflow.
    if (value > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) {
      return false;
    }
    ++i;
    ++digits;
  }
  if (digits == 0) {
    return false;
  }
  value = negative ? -value : value;
  // An unsigned "2147483648" passes the digit loop but is rejected here.
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
    return false;
  }
  *out = static_cast<int>(value);
  text->remove_prefix(i);
  return true;
}

}  // namespace zaric

ZaricSession *yor_init_request(ZaricEntity *client, ZaricEntity *server,
                               zaric_info *request) noexcept {
  ZaricSession *session = zaric_new_session(client, server, ZARIC_COMM_RESOLVE);
  if (session == nullptr) {
    HERROR_DEBUG(0, "Unable to make session");
    return nullptr;
  }
  YorClientState *state = zaric::yor_client_state(session);
  zaric::UniqueFree<uint8_t> buffer(static_cast<uint8_t *>(malloc(YOR_REQUEST_BUF_SIZE)));
  ZaricDatagram dg;
  if (buffer != nullptr) {
    dg_init(&dg, session, YOR_DG_REQUEST, buffer.get(), YOR_REQUEST_BUF_SIZE);
  }
  // The words follow the request tree in the order the server reads them: window, destination
  // size, source size, the last read as optional.
  if (state == nullptr || buffer == nullptr ||
      dg_printf(&dg, "iddd", request, static_cast<int32_t>(state->window),
                static_cast<int32_t>(state->dest_ring.size),
                static_cast<int32_t>(state->source_ring.size)) != 0) {
    HERROR_DEBUG(0, "yor_init_request: failed to print info into DG");
    // The session is returned even when the request failed, so the caller still holds it while its
    // end is pending.
    zaric_end_session(session);
    return session;
  }
  if (zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "Unable to send datagram in yor_init_request.");
    zaric_end_session(session);
  }
  return session;
}
