/*
 * Builds and tears down the handshake context: a policy seeded with the own names (the local name,
 * the virtual or loopback address, and the caller's quoted own name with its default DN), a
 * conversion-hook list and a fixed-size table of authentication method handlers looked up by name.
 * Alongside sit helpers for names and the own-address peer, the VixConnInfo record with its owned
 * name copies, and the per-connection status record reached through KtConn::vix_status, which
 * keeps the first error code and text. The handler table and accessors need a context from
 * vix_init, and vix_destroy frees its policy, hook list and record. The word and string readers
 * check a received message's framing before the state machines use it.
 */
#include "securechannel/handshake/vix_ctx.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pki/names/dn.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"

namespace {

// The longest error text a connection keeps, without its NUL.
constexpr size_t kMaxErrorText = 1023;

// The loopback address a context names as its own when no virtual local
// address is configured.
constexpr const char *kLoopbackText = "127.0.0.1";

// The own-name callback of a context made without one.
const char *vix_local_name_callback(void * /*arg*/) {
  // Returns kVixLocalName on every call, so a context made without an own-name callback still
  // reports the local name.
  return kVixLocalName;
}

// Adds |names| to the policy's own names (the host group "ME").
bool AddLocalNames(PM_policy *policy, const char *names) noexcept {
  // Turns the policy status into a yes or no, so vix_init can stop at the first failed step.
  return PM_policy_set_local_names(policy, names) == PM_SUCCESS;
}

// Replaces one owned name of a VixConnInfo with a copy of |name| (NULL
// clears): 0, or 161 when the copy fails (the old name stays).
int SetInfoName(char **slot, const char *name, const char *fn) noexcept {
  // The copy is made before the old name is freed, so a failed copy leaves the slot holding its
  // old name; with a NULL name the copy stays NULL, the old name is freed and the slot is cleared.
  char *copy = nullptr;
  if (name != nullptr) {
    copy = zaric::copy_text(name);
    if (copy == nullptr) {
      HERROR_DEBUG(0, "%s: could not allocate memory", fn);
      return VIX_CONN_INFO_NO_MEMORY;
    }
  }
  free(*slot);
  *slot = copy;
  return 0;
}

// A NULL connection and a connection without a status record both give NULL, which each getter
// below turns into 0 or NULL.
vix_conn_status *StatusOf(KtConn *conn) noexcept {
  return conn == nullptr ? nullptr : static_cast<vix_conn_status *>(conn->vix_status);
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

vix_env *vix_init(vix_name_func my_name, const char *policy_path, PM_netobj_func netobj,
                  const char *const *groups, int n_groups, void *arg) noexcept {
  // The guard destroys the policy on every early return below; it passes to the context only once
  // every step has succeeded.
  zaric::UniqueWith<PM_policy, PM_policy_destroy> policy(PM_policy_create("vix_policy"));
  if (policy == nullptr) {
    HERROR_DEBUG(0, "vix_init: Failed to create vix policy");
    return nullptr;
  }
  // Each optional input is applied only when given; the host groups also need n_groups above 0.
  // Any failing step ends vix_init with NULL.
  if (policy_path != nullptr && PM_policy_read(policy.get(), policy_path) != PM_SUCCESS) {
    HERROR_DEBUG(0, "vix_init: PM_policy_read failed");
    return nullptr;
  }
  if (netobj != nullptr && PM_policy_set_netobj_func(policy.get(), netobj) != PM_SUCCESS) {
    HERROR_DEBUG(0, "vix_init: PM_policy_set_netobj_func failed");
    return nullptr;
  }
  if (groups != nullptr && n_groups > 0 &&
      PM_set_external_host_groups(policy.get(), n_groups, groups) != PM_SUCCESS) {
    HERROR_DEBUG(0, "vix_init: PM_set_external_host_groups failed");
    return nullptr;
  }
  // "ME" gets the local name first, then the virtual local address when one is configured,
  // otherwise 127.0.0.1.
  if (!AddLocalNames(policy.get(), kVixLocalName)) {
    HERROR_DEBUG(0, "vix_init: failed to set my local vix name in policy ");
    return nullptr;
  }
  const char *local_addr = ktvip_is_set() ? ktvip_get_name() : kLoopbackText;
  if (!AddLocalNames(policy.get(), local_addr)) {
    HERROR_DEBUG(0, "vix_init: failed to set my addr %s in policy ", local_addr);
    return nullptr;
  }

  // With no callback the local-name callback is stored instead; nothing more joins the policy,
  // since the local name was added above. A callback that returns NULL or "" is kept, but adds no
  // name and no default DN.
  if (my_name == nullptr) {
    HERROR_DEBUG(0, "vix_init: my vix name is unknown");
    my_name = vix_local_name_callback;
  } else if (const char *name = my_name(arg); !vix_name_is_empty(name)) {
    // The own name joins "ME" quoted, so that a DN stays one item of the
    // list rather than splitting at its commas.
    size_t len = strlen(name);
    // len + 3 holds two quotes and the NUL: a 10-character name needs 13 bytes, with quotes at 0
    // and 11, the name at 1 to 10 and the NUL at 12.
    zaric::UniqueFree<char> quoted(static_cast<char *>(malloc(len + 3)));
    if (quoted == nullptr) {
      HERROR_DEBUG(0, "vix_init: failed to set my vix name in policy");
      return nullptr;
    }
    quoted.get()[0] = '"';
    memcpy(quoted.get() + 1, name, len);
    quoted.get()[len + 1] = '"';
    quoted.get()[len + 2] = '\0';
    if (!AddLocalNames(policy.get(), quoted.get())) {
      HERROR_DEBUG(0, "vix_init: failed to set my vix name in policy");
      return nullptr;
    }
    // The default DN is set from the unquoted name.
    if (PM_apply_default_dn(policy.get(), name) != PM_SUCCESS) {
      HERROR_DEBUG(0, "vix_init: failed to set the default dn in policy");
      return nullptr;
    }
  }

  // calloc leaves the handler table zeroed and its count at 0.
  zaric::UniqueFree<vix_env> vix(static_cast<vix_env *>(calloc(1, sizeof(vix_env))));
  if (vix == nullptr) {
    HERROR_DEBUG(0, "vix_init: could not allocate memory for handle.");
    return nullptr;
  }
  // The list frees its items with free when it is destroyed. If it cannot be made, both guards
  // free what was built so far.
  vix->conv_hooks = lst_create_destr(free);
  if (vix->conv_hooks == nullptr) {
    HERROR_DEBUG(0, "vix_init: could not create poicy conversion plugins list.");
    return nullptr;
  }
  vix->my_name_func = my_name;
  vix->my_name_func_arg = arg;
  vix->auth_handlers_count = 0;
  // From here the context owns the policy, which vix_destroy frees.
  vix->policy = policy.release();
  return vix.release();
}

void vix_destroy(vix_env *vix) noexcept {
  if (vix == nullptr) {
    return;
  }
  // Frees the policy, then the hook list, then the record; a NULL context is ignored.
  PM_policy_destroy(vix->policy);
  lst_destroy(vix->conv_hooks);
  free(vix);
}

PM_policy *vix_get_policy(vix_env *vix) noexcept {
  return vix == nullptr ? nullptr : vix->policy;
}

lst_list *vix_get_conversion_hooks(vix_env *vix) noexcept {
  return vix == nullptr ? nullptr : vix->conv_hooks;
}

const char *vix_get_my_name(vix_env *vix) noexcept {
  if (vix == nullptr || vix->my_name_func == nullptr) {
    return nullptr;
  }
  // Calls the callback each time, so the result may be NULL or empty; callers check it with
  // vix_name_is_empty.
  return vix->my_name_func(vix->my_name_func_arg);
}

// ---------------------------------------------------------------------------
// The handler table

int vix_add_auth_handler(vix_env *vix, const char *name, KtConnHandler server_handler,
                         KtConnHandler client_handler, void *server_opaque,
                         void *client_opaque) noexcept {
  if (vix == nullptr || name == nullptr) {
    return -1;
  }
  // The limit is checked before duplicates, so a full table rejects any name.
  if (vix->auth_handlers_count >= VIX_MAX_AUTH_HANDLERS) {
    HERROR_DEBUG(0, "vix_add_auth_handler: max auth handlers num exceeded");
    return -1;
  }
  // "local_ipcheck" only marks services in the policy; it is never a method
  // that could run.
  if (strcmp(name, kVixLocalIpCheck) == 0) {
    return -1;
  }
  if (vix_find_auth_handler(vix, name) != nullptr) {
    HERROR_DEBUG(0, "vix_add_auth_handler: auth handler %s already exists", name);
    return -1;
  }
  // The entry stores the caller's name pointer as given, so that string must stay valid as long as
  // the context does.
  vix_auth_handler &entry = vix->auth_handlers[vix->auth_handlers_count];
  entry.name = name;
  entry.server_handler = server_handler;
  entry.client_handler = client_handler;
  entry.server_opaque = server_opaque;
  entry.client_opaque = client_opaque;
  vix->auth_handlers_count++;
  return 0;
}

vix_auth_handler *vix_find_auth_handler(vix_env *vix, const char *name) noexcept {
  if (vix == nullptr || name == nullptr) {
    return nullptr;
  }
  // A linear search in the order of registration; names are unique because vix_add_auth_handler
  // refuses a second entry with the same name.
  for (int i = 0; i < vix->auth_handlers_count; i++) {
    if (strcmp(vix->auth_handlers[i].name, name) == 0) {
      return &vix->auth_handlers[i];
    }
  }
  return nullptr;
}

const char *vix_auth_handler_name(vix_env *vix, const char *name) noexcept {
  // An empty table is logged and gives NULL. Otherwise the table's own stored name is returned,
  // not the caller's argument.
  if (vix == nullptr || vix->auth_handlers_count == 0) {
    HERROR_DEBUG(0, "auth_handlers is not initialized");
    return nullptr;
  }
  const vix_auth_handler *entry = vix_find_auth_handler(vix, name);
  return entry == nullptr ? nullptr : entry->name;
}

int vix_auth_handler_count(const vix_env *vix) noexcept {
  return vix == nullptr ? 0 : vix->auth_handlers_count;
}

vix_auth_handler *vix_auth_handler_at(vix_env *vix, int i) noexcept {
  // Valid indexes run from 0 to the count minus 1; anything else gives NULL.
  if (vix == nullptr || i < 0 || i >= vix->auth_handlers_count) {
    return nullptr;
  }
  return &vix->auth_handlers[i];
}

const char *vix_auth_handler_get_name(const vix_auth_handler *entry) noexcept {
  return entry == nullptr ? nullptr : entry->name;
}

void *vix_auth_handler_get_server_opaque(const vix_auth_handler *entry) noexcept {
  return entry == nullptr ? nullptr : entry->server_opaque;
}

void *vix_auth_handler_get_client_opaque(const vix_auth_handler *entry) noexcept {
  return entry == nullptr ? nullptr : entry->client_opaque;
}

// ---------------------------------------------------------------------------
// Names and the own-address peer

KtPeer *vix_init_myaddr(vix_env *vix) noexcept {
  int count = 0;
  // kt_ismyip sets count to the number of addresses in the returned array.
  const uint32_t *addrs = kt_ismyip(&count);
  if (addrs == nullptr) {
    HERROR_DEBUG(0, "vix_init_myaddr: could not get my own addresses.");
    return nullptr;
  }
  zaric::UniqueFree<KtPeer> peer(KtPeer_create());
  if (peer == nullptr) {
    HERROR_DEBUG(0, "vix_init_myaddr: could not allocate mem.");
    return nullptr;
  }
  // KtPeer_set_ips may return a different peer; on success the old pointer is released without
  // being freed and the guard takes the returned one. On failure the guard frees the original
  // peer.
  KtPeer *moved = KtPeer_set_ips(peer.get(), addrs, count);
  if (moved == nullptr) {
    HERROR_DEBUG(0, "vix_init_myaddr: could not allocate mem.");
    return nullptr;
  }
  (void)peer.release();
  peer.reset(moved);
  const char *name = vix_get_my_name(vix);
  // With no own name the peer carries the local name.
  if (vix_name_is_empty(name)) {
    name = kVixLocalName;
  }
  if (KtPeer_set_vix_name(peer.get(), name) != 0) {
    HERROR_DEBUG(0, "vix_init_myaddr: can't set my vix name to peer");
    return nullptr;
  }
  return peer.release();
}

bool vix_name_is_empty(const char *name) noexcept {
  return name == nullptr || name[0] == '\0';
}

bool vix_name_is_local(const char *name) noexcept {
  return name != nullptr && strcmp(name, kVixLocalName) == 0;
}

void vix_peer_print_name(const KtPeer *peer, char *buffer, int len) noexcept {
  if (buffer == nullptr || len <= 0) {
    return;
  }
  // The buffer starts empty, so every early return leaves "" in it.
  buffer[0] = '\0';
  const char *name = peer == nullptr ? nullptr : KtPeer_get_vix_name(peer);
  if (vix_name_is_empty(name)) {
    return;
  }
  if (vix_name_is_local(name)) {
    // The local name prints as "localhost"; any other name is reduced to the CN of its DN.
    QvSnprintf(buffer, static_cast<size_t>(len), "%s", "localhost");
    return;
  }
  // A name whose CN cannot be taken leaves the buffer empty rather than half written.
  if (ktDN_CN_from_string(name, buffer, len) != 0) {
    buffer[0] = '\0';
  }
}

void vix_free_name_array(char **names, int count) noexcept {
  if (names == nullptr) {
    return;
  }
  // Stops at the first NULL entry, so a partly filled array can be freed with its full count.
  for (int i = 0; i < count && names[i] != nullptr; i++) {
    free(names[i]);
  }
  free(names);
}

// ---------------------------------------------------------------------------
// VixConnInfo

int vix_conn_info_create(VixConnInfo **out) noexcept {
  if (out == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_create: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  auto *info = static_cast<VixConnInfo *>(calloc(1, sizeof(VixConnInfo)));
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_create: could not allocate memory");
    return VIX_CONN_INFO_NO_MEMORY;
  }
  // fd -1 marks "no descriptor yet"; calloc leaves the names and opaque NULL.
  info->fd = -1;
  *out = info;
  return 0;
}

int vix_conn_info_destroy(VixConnInfo *info) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_destroy: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  free(info->client_vix_name);
  free(info->server_vix_name);
  free(info);
  return 0;
}

int vix_conn_info_set_fd(VixConnInfo *info, int fd) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_set_fd: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  info->fd = fd;
  return 0;
}

int vix_conn_info_set_client_vix_name(VixConnInfo *info, const char *name) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_set_client_vix_name: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  return SetInfoName(&info->client_vix_name, name, "vix_conn_info_set_client_vix_name");
}

int vix_conn_info_set_server_vix_name(VixConnInfo *info, const char *name) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_set_server_vix_name: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  return SetInfoName(&info->server_vix_name, name, "vix_conn_info_set_server_vix_name");
}

int vix_conn_info_set_opaque(VixConnInfo *info, void *opaque) noexcept {
  if (info == nullptr) {
    HERROR_DEBUG(0, "vix_conn_info_set_opaque: NULL argument");
    return VIX_CONN_INFO_BAD_ARG;
  }
  info->opaque = opaque;
  return 0;
}

// ---------------------------------------------------------------------------
// The connection's status record

vix_conn_status *vix_conn_status_create() noexcept {
  // Zeroed memory means error code 0 (no error yet) and no service name or text.
  return static_cast<vix_conn_status *>(calloc(1, sizeof(vix_conn_status)));
}

int vix_conn_status_set_service(vix_conn_status *status, const char *service) noexcept {
  if (status == nullptr) {
    return -1;
  }
  // As in SetInfoName, the copy comes before the free, so a failed copy keeps the old service name
  // and returns -1.
  char *copy = nullptr;
  if (service != nullptr) {
    copy = zaric::copy_text(service);
    if (copy == nullptr) {
      return -1;
    }
  }
  free(status->service_name);
  status->service_name = copy;
  return 0;
}

void vix_conn_status_free(vix_conn_status *status) noexcept {
  if (status == nullptr) {
    return;
  }
  free(status->service_name);
  free(status->error_text);
  free(status);
}

void vix_conn_set_error(KtConn *conn, int code, const char *format, ...) noexcept {
  vix_conn_status *status = StatusOf(conn);
  // Only the first error is kept: once error_code is non-zero, later calls do nothing.
  if (status == nullptr || status->error_code != 0) {
    return;
  }
  status->error_code = code;
  // A NULL format records the code with no text.
  if (format == nullptr) {
    free(status->error_text);
    status->error_text = nullptr;
    return;
  }
  char message[kMaxErrorText + 1];
  va_list args;
  va_start(args, format);
  // A message cut at the limit is still recorded: the start says what
  // failed.
  (void)kt_vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  char text[kMaxErrorText + 1];
  // The service name, when set, is put in the prefix: service "backup" and message "timeout" give
  // "VIX Error for backup: timeout".
  if (status->service_name != nullptr) {
    (void)QvSnprintf(text, sizeof(text), "VIX Error for %s: %s", status->service_name, message);
  } else {
    (void)QvSnprintf(text, sizeof(text), "VIX Error: %s", message);
  }
  // If the copy fails, the code stays set and the text stays NULL.
  if (status->error_text == nullptr) {
    status->error_text = zaric::copy_text(text);
  }
  // The text is logged under the topic "VIX" only when that topic's level is 4 or more.
  if (status->error_text != nullptr && herror_topic_max_level.level >= 4) {
    herror_topic("VIX", 1, 0, "%s", status->error_text);
  }
}

int vix_conn_get_error_code(KtConn *conn) noexcept {
  const vix_conn_status *status = StatusOf(conn);
  return status == nullptr ? 0 : status->error_code;
}

const char *vix_conn_get_error_text(KtConn *conn) noexcept {
  const vix_conn_status *status = StatusOf(conn);
  return status == nullptr ? nullptr : status->error_text;
}

const char *vix_conn_get_service_name(KtConn *conn) noexcept {
  const vix_conn_status *status = StatusOf(conn);
  return status == nullptr ? nullptr : status->service_name;
}

void vix_conn_no_delay(KtConn *conn) noexcept {
  int on = 1;
  // Sets TCP_NODELAY so small handshake messages are sent without waiting; a failure is only
  // logged and the connection carries on.
  if (conn != nullptr && setsockopt(conn->id, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    HERROR_DEBUG(0, "vix_conn_no_delay: %d: cannot disable Nagle's algorithm", conn->id);
  }
}

bool vix_read_word(const void *data, int len, uint32_t *out) noexcept {
  // At least 4 bytes are needed; only the first word is read and any further bytes are ignored.
  if (data == nullptr || len < 4) {
    return false;
  }
  zaric::Cursor in(data, static_cast<size_t>(len));
  return in.get_u32(out);
}

bool vix_read_string(const void *data, int len, const char **out) noexcept {
  if (data == nullptr || len < 1) {
    return false;
  }
  zaric::Cursor in(data, static_cast<size_t>(len));
  std::span<const uint8_t> body;
  // The whole buffer must be the string and end in its NUL: 4 bytes "abc\0" give "abc", while
  // "abcd" is rejected. The result points into data, so it lives only as long as data does.
  if (!in.get_bytes(static_cast<size_t>(len), &body) || body.back() != 0) {
    return false;
  }
  *out = reinterpret_cast<const char *>(body.data());
  return true;
}
