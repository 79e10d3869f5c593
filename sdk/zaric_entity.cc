#include "sdk/zaric_entity.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_events.h"
#include "securechannel/vix_interface.h"

namespace {

#if ZARIC_OLDREV
// The older revision keeps one identity per environment: every connection to
// a server is served by it, whatever name the client presents (a client
// without a certificate, such as PelcAdmin's "cn=pa_qvd_client", has no name
// an identity could be chosen by).
int OneIdentityDecision(VixConnInfo *info, int *out_ctx_id) noexcept {
  void *opaque = nullptr;
  if (info == nullptr || out_ctx_id == nullptr || vix_conn_info_get_opaque(info, &opaque) != 0 ||
      opaque == nullptr) {
    HERROR_DEBUG(0, "zaric_start_server: no entity for the connection");
    return -1;
  }
  *out_ctx_id = static_cast<ZaricEntity *>(opaque)->env->default_ctx_id;
  return 0;
}
constexpr auto kServerCtxDecision = OneIdentityDecision;
#else
constexpr auto kServerCtxDecision = zaric_vix_get_ctx_id_by_conn_decision_func;
#endif


constexpr int kCommBuckets = 1024;
// A burst of connects must not overflow the accept queue: the kernel then
// drops handshakes and first data, and those clients wait seconds in
// retransmission back-off. The kernel caps the number at
// net.core.somaxconn.
constexpr int kListenBacklog = SOMAXCONN;
// Connections taken per readiness of a listener: a burst is drained in
// batches, so that one listener does not hold up the other handlers.
constexpr int kAcceptBatch = 64;
// How long a listener at the descriptor limit rests before it tries again.
constexpr int kAcceptRestMs = 100;
// Accepts failed at the descriptor limit since the last wait ended, for the
// debug line that ends a wait: a listener that rests tries about once per
// kAcceptRestMs, one that does not would try on every pass of the loop.
std::atomic<int> g_accepts_at_limit{0};
constexpr int kDefaultConnBufSize = 0x100000;

// The number of handler attributes of |type|, or -1 when its list runs past
// the 20 hook slots.
int CountTypeAttrs(const ZaricEntityType *type) noexcept {
  if (type->attrs == nullptr) {
    return 0;
  }
  for (int i = 0; i <= ZARIC_ENTITY_TYPE_MAX_ATTRS; ++i) {
    if (type->attrs[i] < 0) {
      return i;
    }
  }
  return -1;
}

// Frees what a half-built entity holds.
void ReleaseEntity(ZaricEntity *entity) noexcept {
  hash_destroy(entity->comms);
  free(entity->name);
  free(entity->vix_name);
  free(entity->service_name);
  free(entity);
}

enum class AttrResult { kOk, kUnknown, kNoMemory };

// The readers of the attributes, one per attribute or per group of one
// shape: each takes the attribute's values from |args|.
// ZARIC_ENTITY_NAME: NULL leaves the entity without a name, as if none had
// been given, and frees an earlier one.
AttrResult ReadName(ZaricEntity *entity, va_list *args) noexcept {
  return zaric::replace_copy(&entity->name, va_arg(*args, const char *)) ? AttrResult::kOk
                                                                         : AttrResult::kNoMemory;
}

// ZARIC_ENTITY_VIX_NAME and ZARIC_ENTITY_VIX_SERVICE: NULL keeps the field.
AttrResult ReadOptionalText(va_list *args, char **slot) noexcept {
  const char *text = va_arg(*args, const char *);
  if (text != nullptr && !zaric::replace_copy(slot, text)) {
    return AttrResult::kNoMemory;
  }
  return AttrResult::kOk;
}

// A port comes as an int in network order; its low 16 bits are kept.
AttrResult ReadPort(va_list *args, uint16_t *slot) noexcept {
  *slot = static_cast<uint16_t>(va_arg(*args, int) & 0xFFFF);
  return AttrResult::kOk;
}

AttrResult ReadAddress(va_list *args, uint32_t *slot) noexcept {
  *slot = va_arg(*args, uint32_t);
  return AttrResult::kOk;
}

AttrResult ReadInt(va_list *args, int *slot) noexcept {
  *slot = va_arg(*args, int);
  return AttrResult::kOk;
}

template <typename Func>
AttrResult ReadHandler(va_list *args, Func *slot) noexcept {
  *slot = va_arg(*args, Func);
  return AttrResult::kOk;
}

AttrResult SetSingleSession(ZaricEntity *entity) noexcept {
  entity->flags |= ZARIC_ENT_SINGLE_SESSION;
  return AttrResult::kOk;
}

AttrResult SetMemComm(ZaricEntity *entity) noexcept {
  entity->mem_comm |= 1;
  return AttrResult::kOk;
}

#if !ZARIC_OLDREV
AttrResult SetNoNagle(ZaricEntity *entity) noexcept {
  entity->no_nagle = 1;
  return AttrResult::kOk;
}
#endif

// An attribute the entity type lists sets the hook of its slot.
AttrResult ReadTypeHook(ZaricEntity *entity, const ZaricEntityType *type, int attr_count, int attr,
                        va_list *args) noexcept {
  for (int i = 0; i < attr_count; ++i) {
    if (type->attrs[i] == attr) {
      entity->hooks[i] = va_arg(*args, ZaricHookFunc);
      return AttrResult::kOk;
    }
  }
  return AttrResult::kUnknown;
}

// ReadEntityAttr reads the values of |attr| into |entity|.
AttrResult ReadEntityAttr(ZaricEntity *entity, const ZaricEntityType *type, int attr_count,
                          int attr, va_list *args) noexcept {
  switch (attr) {
    case ZARIC_ENTITY_NAME:
      return ReadName(entity, args);
    case ZARIC_SERVER_PORT:
      return ReadPort(args, &entity->port);
    case ZARIC_SERVER_IP:
      return ReadAddress(args, &entity->ip);
    case ZARIC_SERVER_AUTH_PORT:
      return ReadPort(args, &entity->auth_port);
    case ZARIC_SERVER_AUTH_TYPE:
      return ReadInt(args, &entity->auth_type);
    case ZARIC_SINGLE_SESSION_COMM:
      return SetSingleSession(entity);
    case ZARIC_SESSION_MULTIPLICITY:
      return ReadInt(args, &entity->session_multiplicity);
    case ZARIC_ENTITY_VIX_NAME:
      return ReadOptionalText(args, &entity->vix_name);
    case ZARIC_ENTITY_VIX_SERVICE:
      return ReadOptionalText(args, &entity->service_name);
    case ZARIC_AUTH_FAIL_HANDLER:
      return ReadHandler(args, &entity->auth_fail_handler);
    case ZARIC_MEM_COMM:
      return SetMemComm(entity);
    case ZARIC_VIX_CTX_DECISION:
      return ReadInt(args, &entity->ctx_decision_state);
    case ZARIC_ENTITY_VIX_RULES:
      return ReadInt(args, &entity->rule_selection);
#if !ZARIC_OLDREV
    // (The older revision knows neither: an entity type may list them as
    // hooks of its own.)
    case ZARIC_CONN_BUF_SIZE:
      return ReadInt(args, &entity->conn_buf_size);
    case ZARIC_NO_NAGLE:
      return SetNoNagle(entity);
#endif
    case ZARIC_QUEUE_SIZE_LIMIT:
      return ReadInt(args, &entity->queue_size_limit);
    case ZARIC_SESSION_CREATOR_HANDLER:
      return ReadHandler(args, &entity->session_creator);
    case ZARIC_SESSION_DELETOR_HANDLER:
      return ReadHandler(args, &entity->session_deletor);
    case ZARIC_SIGNALS_HANDLER:
      return ReadHandler(args, &entity->signals_handler);
    case ZARIC_SESSION_ESTABLISHED_HANDLER:
      return ReadHandler(args, &entity->established_handler);
    case ZARIC_GENERIC_SESSION_CREATOR_HANDLER:
      return ReadHandler(args, &entity->generic_session_creator);
    case ZARIC_GENERIC_SESSION_DELETOR_HANDLER:
      return ReadHandler(args, &entity->generic_session_deletor);
    case ZARIC_VIX_CTX_ID_DECISION_HANDLER:
      return ReadHandler(args, &entity->ctx_decision_handler);
    default:
      return ReadTypeHook(entity, type, attr_count, attr, args);
  }
}

// Parses a whole decimal text within [min, max]: false for anything else.
bool ParseDecimal(const char *text, long min, long max, long *out) noexcept {
  if (text == nullptr || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

struct AuthName {
  const char *name;
  int code;
};

// The exact names, in the order they are compared.
constexpr AuthName kAuthNames[] = {
    {"ssl_clear_zaric", 4},
    {"none", 5},
    {"ktn1", 6},
    {"ssl", 7},
    {"ssl_clear", 17},
    {"sslca_clear", 18},
    {"sslca", 8},
    {"sslca_comp", 11},
    {"sslca_rc4", 12},
    {"sslca_rc4_comp", 13},
    {"asym_sslca", 9},
    {"asym_sslca_comp", 14},
    {"asym_sslca_rc4", 15},
    {"asym_sslca_rc4_comp", 16},
    {"local", 10},
};

// The code of an "auth_type" name, or -1.
int AuthTypeOfName(std::string_view name) noexcept {
  if (name.substr(0, 10) == "auth_zaric") {
    return 1;
  }
  if (name.substr(0, 9) == "ssl_zaric") {
    return 2;
  }
  for (const AuthName &entry : kAuthNames) {
    if (name == entry.name) {
      return entry.code;
    }
  }
  return -1;
}

const char *EntityConf(ZaricEntity *entity, const char *key) noexcept {
  return zaric_get_conf(entity->env, entity->name, key, nullptr);
}

// Reads a port key: true with |*out| in network order, or true unchanged when
// the key is absent; false for a value that is not a port.
bool ConfPort(ZaricEntity *entity, const char *key, uint16_t *out) noexcept {
  const char *text = EntityConf(entity, key);
  if (text == nullptr) {
    return true;
  }
  long port = 0;
  if (!ParseDecimal(text, 0, 65535, &port)) {
    // A value that is not a port would silently mean no listener or another
    // port.
    HERROR_DEBUG(0, "zaric_config_entity: failed to convert %s", key);
    return false;
  }
  *out = htons(static_cast<uint16_t>(port));
  return true;
}

// The dotted text of |ip| (network order) for messages.
const char *AddressText(uint32_t ip, char *buffer) noexcept {
  if (ip == 0) {
    return "localhost";
  }
  const char *text = kt_inet_ntoa(buffer, ip);
  if (text == nullptr) {
    HERROR_DEBUG(0, "zaric_socket_create_and_bind: kt_inet_ntoa failed");
    return "NULL";
  }
  return text;
}

int MemCommEventHandler(ZaricEnv *env, int id, void *data, void *arg) {
  (void)env;
  (void)id;
  (void)data;
  HERROR_DEBUG(0, "mem_comm_event_handler: called for entity %" PRIxPTR, zaric::ptr_value(arg));
  return 0;
}

// Watches the plain listener again after its rest at the descriptor limit.
void ResumeAccepting(void *arg) noexcept {
  auto *entity = static_cast<ZaricEntity *>(arg);
  if (entity->listen_sock >= 0) {
    T_event_resume_read(entity->env->t_env, entity->listen_sock);
  }
}

// At the descriptor limit the connection stays queued and the listener
// readable: watched, it would be reported, and its accept fail, on every
// pass of the loop. It rests instead, and a timer brings it back, as
// descriptors may be freed by anything the loop does meanwhile. The first
// failure of such a wait is reported; the retries are not.
void RestListener(ZaricEntity *entity, int sock) noexcept {
  if ((entity->flags & ZARIC_ENT_ACCEPT_WAITING) == 0) {
    HERROR_DEBUG(-2, "Unable to accept");
    entity->flags |= ZARIC_ENT_ACCEPT_WAITING;
  }
  T_event_suspend_read(entity->env->t_env, sock);
  zaric_schedule(entity->env, kAcceptRestMs, ResumeAccepting, entity);
}

// Closes whatever listens for |entity|; flag 4 is the caller's business.
void StopListening(ZaricEntity *entity) noexcept {
  ZaricEnv *env = entity->env;
  zaric_deschedule(env, ResumeAccepting, entity);
  entity->flags &= ~ZARIC_ENT_ACCEPT_WAITING;
  if ((entity->mem_comm & 1) != 0) {
    zaric_del_event_handler(env, entity->mem_event_id, MemCommEventHandler, entity);
    entity->mem_event_id = 0;
    entity->mem_comm &= ~1;
  }
  if (entity->listen_sock >= 0) {
    zaric_del_socket_event(env, ZARIC_EVENT_READ, entity->listen_sock);
    ktasync_close(entity->listen_sock);
    entity->listen_sock = -1;
  }
  if (entity->vix_server != nullptr) {
    vix_server_stop(entity->vix_server);
    entity->vix_server = nullptr;
  }
  HERROR_DEBUG(0, "Finish listening to ports %d, auth-%d", ntohs(entity->port),
               ntohs(entity->auth_port));
}

}  // namespace

int zaric_new_auth_conn_to_server(KtConn *conn, void *arg, int len) noexcept {
  (void)len;
  auto *entity = static_cast<ZaricEntity *>(arg);
  if (conn == nullptr) {
    HERROR_DEBUG(0, "zaric_new_auth_conn_to_server:Failed to get conn");
    ZARIC_SET_ERRNO(kZaricErrUnknown);
    return -1;
  }
  if (conn->closed != 0) {
    int code = vix_conn_get_error_code(conn);
    const char *text = vix_conn_get_error_text(conn);
    if (text == nullptr) {
      text = "No VIX error message";
    }
    char buffer[16];
    const char *peer = kt_inet_ntoa(buffer, conn->peer_addr);
    HERROR_DEBUG(0,
                 "zaric_new_auth_conn_to_server: conn from %s to entity %s (0x%" PRIxPTR
                 ") failed (%d) %s",
                 peer != nullptr ? peer : "NULL",
                 entity != nullptr && entity->name != nullptr ? entity->name : "?",
                 zaric::ptr_value(entity), code, text);
    if (entity != nullptr && entity->auth_fail_handler != nullptr) {
      entity->auth_fail_handler(entity, conn->peer_addr, code, text);
    }
    return 0;
  }
  ZaricComm *comm = zaric_get_comm(entity, nullptr, ZARIC_COMM_AUTH, 1, conn, 0);
  if (comm == nullptr) {
    HERROR_DEBUG(0, "Unable to create conn for ktasync_conn");
    return 0;
  }
  zaric_comm_connected(comm);
  return 1;
}

ZaricEntity *zaric_init_entity(ZaricEnv *env, const ZaricEntityType *type, ...) noexcept {
  va_list args;
  va_start(args, type);
  ZaricEntity *entity = zaric_v_init_entity(env, type, args);
  va_end(args);
  return entity;
}

ZaricEntity *zaric_v_init_entity(ZaricEnv *env, const ZaricEntityType *type,
                                 va_list args) noexcept {
  if (env == nullptr || type == nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity: NULL env or entity type");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  int attr_count = CountTypeAttrs(type);
  if (attr_count < 0) {
    // Each listed attribute owns one of the 20 hook slots.
    HERROR_DEBUG(0, "zaric_init_entity: entity type %d lists more than %d attributes", type->id,
                 ZARIC_ENTITY_TYPE_MAX_ATTRS);
    ZARIC_SET_ERRNO(kZaricErrBadAttribute);
    return nullptr;
  }
  auto *entity = static_cast<ZaricEntity *>(calloc(1, sizeof(ZaricEntity)));
  if (entity == nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity unable to allocate memory");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  entity->env = env;
  entity->id = zaric_env_next_id(env);
  entity->listen_sock = -1;
  entity->comms = hash_create_plain(kCommBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (entity->comms == nullptr) {
    HERROR_DEBUG(0, "zaric_init_entity unable to create hass table");
    free(entity);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  entity->auth_type = 0;
  entity->conn_buf_size = kDefaultConnBufSize;
  entity->max_dg_size = ZARIC_DEFAULT_MAX_DG_SIZE;
  entity->ctx_decision_state = VIX_CTX_CLIENT_VIX_NAME;

  va_list ap;
  va_copy(ap, args);
  for (int attr = va_arg(ap, int); attr != 0; attr = va_arg(ap, int)) {
    AttrResult result = ReadEntityAttr(entity, type, attr_count, attr, &ap);
    if (result == AttrResult::kUnknown) {
      HERROR_DEBUG(0, "Unknown attribute value %d\n", attr);
      ReleaseEntity(entity);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      va_end(ap);
      return nullptr;
    }
    if (result == AttrResult::kNoMemory) {
      HERROR_DEBUG(0, "zaric_init_entity unable to allocate memory");
      ReleaseEntity(entity);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      va_end(ap);
      return nullptr;
    }
  }
  va_end(ap);

  entity->type = type;
  if (entity->service_name == nullptr && type->name != nullptr &&
      !zaric::replace_copy(&entity->service_name, type->name)) {
    HERROR_DEBUG(0, "zaric_init_entity unable to allocate memory");
    ReleaseEntity(entity);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  if (zaric_config_entity(entity) != 0) {
    zaric_destroy_entity(entity);
    return nullptr;
  }
  if (zaric_init_entity_vix(entity) != 0) {
    HERROR_DEBUG(0, "zaric_v_init_entity: zaric_init_entity_vix failed");
    zaric_destroy_entity(entity);
    return nullptr;
  }
  int state = entity->ctx_decision_state;
  if (state != VIX_CTX_ACCEPT && state != VIX_CTX_CLIENT_VIX_NAME &&
      state != VIX_CTX_SERVER_VIX_NAME) {
    HERROR_DEBUG(0, "zaric_v_init_entity: invalid ctx decision state");
    zaric_destroy_entity(entity);
    return nullptr;
  }
  if (type->signal_hook == nullptr && entity->signals_handler != nullptr) {
    HERROR_DEBUG(0, "You cannot use signals_handler in this type of entity\n");
  }
  if (entity->session_multiplicity == 1) {
    entity->flags |= ZARIC_ENT_SINGLE_SESSION;
  }
  return entity;
}

int zaric_config_entity(ZaricEntity *entity) noexcept {
  if (entity == nullptr || entity->name == nullptr) {
    return 0;
  }
  HERROR_DEBUG(0, "Configuring entity %s", entity->name);
  if (const char *name = EntityConf(entity, "zaric_entity_vix_name"); name != nullptr) {
    if (!zaric::replace_copy(&entity->vix_name, name)) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
  }
  if (entity->vix_name != nullptr && strlen(entity->vix_name) >= ZARIC_VIX_NAME_MAX) {
    HERROR_DEBUG(0, "zaric_config_entity: VIX name exceeds %d characters", ZARIC_VIX_NAME_MAX);
    return -1;
  }
#if !ZARIC_OLDREV
  if (const char *text = EntityConf(entity, "conn_buf_size"); text != nullptr) {
    long size = 0;
    if (!ParseDecimal(text, 1, INT_MAX, &size)) {
      HERROR_DEBUG(0, "zaric_config_entity: failed to convert conn_buf_size");
      return -1;
    }
    entity->conn_buf_size = static_cast<int>(size);
    HERROR_DEBUG(0, "zaric_config_entity: changed conn_buf_size to %d", entity->conn_buf_size);
  }
  if (const char *text = EntityConf(entity, "no_nagle");
      text != nullptr && strcmp(text, "true") == 0) {
    HERROR_DEBUG(0, "zaric_config_entity: disabling Nagle's algorithm");
    entity->no_nagle = 1;
  }
#endif
  // Both revisions bound what a peer can make a comm hold for one datagram.
  // A reassembled datagram is described with an int length beside its
  // header, so no larger limit could be honoured.
  if (const char *text = EntityConf(entity, "max_dg_size"); text != nullptr) {
    long size = 0;
    if (!ParseDecimal(text, 1, INT_MAX - ZARIC_DG_HEADER_LEN, &size)) {
      HERROR_DEBUG(0, "zaric_config_entity: failed to convert max_dg_size");
      return -1;
    }
    entity->max_dg_size = static_cast<int>(size);
    HERROR_DEBUG(0, "zaric_config_entity: changed max_dg_size to %d", entity->max_dg_size);
  }
  if (!ConfPort(entity, "port", &entity->port) ||
      !ConfPort(entity, "auth_port", &entity->auth_port)) {
    return -1;
  }
  if (const char *text = EntityConf(entity, "auth_type"); text != nullptr) {
    int code = AuthTypeOfName(text);
    if (code < 0) {
      HERROR_DEBUG(0, "zaric_config_entity: unknown auth type");
      return -1;
    }
    entity->auth_type = code;
  }
  if (const char *ip = EntityConf(entity, "ip"); ip != nullptr) {
    entity->ip = htonl(kt_inet_network(ip));
  } else if (const char *host = EntityConf(entity, "host"); host != nullptr) {
    if (isipaddr(host) != 0) {
      entity->ip = htonl(kt_inet_network(host));
    } else {
      struct hostent *he = QV_gethostbyname(host);
      if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr ||
          he->h_length != 4) {
        HERROR_DEBUG(0, "Unable to resolve %s", host);
        return -1;
      }
      uint32_t addr = 0;
      memcpy(&addr, he->h_addr_list[0], sizeof(addr));
      char buffer[16];
      const char *dotted = kt_inet_ntoa(buffer, addr);
      entity->ip = htonl(kt_inet_network(dotted));
      HERROR_DEBUG(0, "host=%s ip=%s", host, dotted != nullptr ? dotted : "NULL");
    }
  }
  return 0;
}

int zaric_socket_create_and_bind(uint32_t ip, uint16_t port, int *out_sock) noexcept {
  if (out_sock == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  *out_sock = -1;
  if (port == 0) {
    return 0;
  }
  int sock = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    HERROR_DEBUG(-2, "Unable to create a socket for server");
    ZARIC_SET_ERRNO(kZaricErrSocketCreate);
    return -1;
  }
  // A restarted server may bind while old connections sit in TIME_WAIT; an
  // active listener on the port still makes bind fail.
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = port;
  addr.sin_addr.s_addr = ip;
  char buffer[16];
  if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    int saved = errno;
    HERROR_DEBUG(saved, "Unable to bind to port=%d ip=%s", ntohs(port), AddressText(ip, buffer));
    SkClose(sock);
    ZARIC_SET_ERRNO(kZaricErrSocketCreate);
    return -1;
  }
  if (listen(sock, kListenBacklog) != 0) {
    int saved = errno;
    HERROR_DEBUG(saved, "Error in listen. port=%d ip=%s", ntohs(port), AddressText(ip, buffer));
    SkClose(sock);
    ZARIC_SET_ERRNO(kZaricErrSocketCreate);
    return -1;
  }
  // The loop accepts only when the socket is readable, but the connection
  // may be gone by then: an accept must not block the loop.
  SkSetNonBlock(sock);
  *out_sock = sock;
  return 0;
}

int zaric_accept_handler(int sock, void *arg) noexcept {
  auto *entity = static_cast<ZaricEntity *>(arg);
  for (int i = 0; i < kAcceptBatch; ++i) {
    int conn_sock = ktasync_accept(sock);
    if (conn_sock < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE) {
        g_accepts_at_limit.fetch_add(1, std::memory_order_relaxed);
        RestListener(entity, sock);
        ZARIC_SET_ERRNO(kZaricErrUnknown);
        return -1;
      }
      // The queue is empty: a wait for descriptors is over.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if ((entity->flags & ZARIC_ENT_ACCEPT_WAITING) != 0) {
          HERROR_DEBUG(0, "Accepting again after %d failed accepts",
                       g_accepts_at_limit.exchange(0, std::memory_order_relaxed));
        }
        entity->flags &= ~ZARIC_ENT_ACCEPT_WAITING;
        if (i > 0) {
          return 0;
        }
      }
      HERROR_DEBUG(-2, "Unable to accept");
      ZARIC_SET_ERRNO(kZaricErrUnknown);
      return -1;
    }
    // A connection whose records cannot be made is ended, and the batch with
    // it: the rest stay queued for the next pass rather than meet the same
    // shortage one after another.
    KtConn *conn = ktasync_new_conn(entity->env->t_env, conn_sock);
    if (conn == nullptr) {
      HERROR_DEBUG(0, "Unable to make new_conn");
      ktasync_close(conn_sock);
      ZARIC_SET_ERRNO(kZaricErrUnknown);
      return -1;
    }
    ZaricComm *comm = zaric_get_comm(entity, nullptr, ZARIC_COMM_TCP, 1, conn, 0);
    if (comm == nullptr) {
      HERROR_DEBUG(0, "Unable to create conn for ktasync_conn");
      ktasync_end_conn(conn);
      return 0;
    }
    // A new passive comm has no sessions, so no hook runs here: the entity
    // and its listener are still there for the next accept.
    zaric_comm_connected(comm);
  }
  return 0;
}

int zaric_start_server(ZaricEntity *entity) noexcept {
  if (entity == nullptr || entity->env == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if ((entity->flags & ZARIC_ENT_SERVER_RUNNING) != 0) {
    HERROR_DEBUG(0, "The server already runs");
    return 0;
  }
  entity->flags |= ZARIC_ENT_SERVER_RUNNING;
  ZaricEnv *env = entity->env;
  if ((entity->mem_comm & 1) != 0) {
    entity->mem_event_id = zaric_new_event_id();
    if (zaric_set_event_handler(env, entity->mem_event_id, MemCommEventHandler, entity) != 0) {
      HERROR_DEBUG(0, "zaric_start_server: could not register the in-process event");
    }
  }
  bool failed = false;
  int sock = -1;
  if (zaric_socket_create_and_bind(entity->ip, entity->port, &sock) != 0) {
    failed = true;
  }
  if (sock >= 0) {
    entity->listen_sock = sock;
    zaric_set_socket_event(env, ZARIC_EVENT_READ, sock, zaric_accept_handler, entity);
    HERROR_DEBUG(0, "Listening to port %d", ntohs(entity->port));
  }
  if (!failed && entity->auth_port != 0) {
    entity->vix_server = vix_server_addrbind(
        env->t_env, ntohl(entity->ip), ntohs(entity->auth_port), zaric_new_auth_conn_to_server,
        entity->ctx_decision_state, kServerCtxDecision, zaric_get_vix_handle_by_context_id,
        entity);
    if (entity->vix_server == nullptr) {
      failed = true;
    } else {
      HERROR_DEBUG(0, "Listening to auth-port %d", ntohs(entity->auth_port));
    }
  }
  if (failed) {
    HERROR_DEBUG(0, "Listen failed");
    // A failed start leaves the server stopped, so that a later start tries
    // again instead of answering "already runs" with nothing listening.
    StopListening(entity);
    entity->flags &= ~ZARIC_ENT_SERVER_RUNNING;
    return -1;
  }
  return 0;
}

int zaric_stop_server(ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    return 0;
  }
  if ((entity->flags & ZARIC_ENT_SERVER_RUNNING) == 0) {
#if ZARIC_OLDREV
    HERROR_DEBUG(0, "The server doesn't run");
#endif
    return 0;
  }
  entity->flags &= ~ZARIC_ENT_SERVER_RUNNING;
  StopListening(entity);
#if !ZARIC_OLDREV
  HERROR_DEBUG(0, "zaric_stop_server: server stopped");
#endif
  return 0;
}

void zaric_destroy_entity(ZaricEntity *entity) noexcept {
  // A hook run by this destruction may ask for it again: the first call
  // finishes it.
  if (entity == nullptr || (entity->flags & ZARIC_ENT_DESTROYING) != 0) {
    return;
  }
  zaric_stop_server(entity);
  entity->flags |= ZARIC_ENT_DESTROYING;
  if (entity->comms != nullptr) {
    HERROR_DEBUG(0, "Destroying entity %d with %d active comms", static_cast<int>(entity->id),
                 hash_count(entity->comms));
    // Each comm leaves the table before it is destroyed: destroying one may
    // destroy another of the table (the two sides of an internal pair, or
    // whatever a session's hooks destroy), which must not stay behind as a
    // freed value.
    while (HashEntry *entry = zaric::hash_first(entity->comms)) {
      auto *comm = static_cast<ZaricComm *>(entry->value);
      hash_delete(entity->comms, entry->key);
      // A closed comm is being destroyed further up the stack, by the frame
      // whose hook destroys this entity: it must let go of the entity now.
      if ((comm->state & ZARIC_COMM_CLOSED) != 0) {
        zaric::comm_forget_entity(comm);
      } else {
        zaric_destroy_comm(comm);
      }
    }
    hash_destroy(entity->comms);
    entity->comms = nullptr;
  }
  if (zaric_destroy_entity_vix(entity) != 0) {
    HERROR_DEBUG(0, "zaric_destroy_entity: zaric_destroy_entity_vix failed");
  }
  free(entity->name);
  free(entity->vix_name);
  free(entity->service_name);
  free(entity);
}

int zaric_get_auth_type(ZaricEntity *entity, int server_side) noexcept {
  if (entity == nullptr) {
    return 0;
  }
  int code = entity->auth_type;
  if (code == 0) {
    return ZARIC_AUTH_KTN1;
  }
  if (code == ZARIC_AUTH_SSL_ZARIC_SRV) {
    return server_side != 0 ? ZARIC_AUTH_SSL_ZARIC_SRV : ZARIC_AUTH_SSL_ZARIC;
  }
#if ZARIC_OLDREV
  // The older revision has no local method of its own (999).
  if (code >= 1 && code <= 18) {
    return code;
  }
#else
  if ((code >= 1 && code <= 18) || code == ZARIC_AUTH_QV_LOCAL) {
    return code;
  }
#endif
  HERROR_DEBUG(0, "zaric_get_auth_type: Bad auth_type %d", code);
  return code;
}
