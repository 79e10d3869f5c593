// The management add-on protocol, both sides.
//
// Client: one client entity per add-on name (the secure channel sees the
// name as the service), kept in the QvdClient's table, and one peer entity
// per name in the QvdServer's table. Each add-on session carries a
// QvdAddonSession in its application slot, made by the client entity's
// session creator and freed by its deletor.
//
// Server: the daemon creates its listening entity with
// qvd_server_entity_type() and its own hooks; the hello-received word lives
// in the session's entity-type state word.
//
// Entities leave their tables through qvd_entity_free: sessions still open
// are ended first, and the entity is destroyed on the next turn of the loop,
// after their destruction has run.
#include "protocols/qvd_client/qvd_client.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "protocols/client/zaric_client.h"
#include "protocols/qvd_client/qvd_hooks.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_oldrev.h"
#include "securechannel/vix_oldrev.h"

// Lines of the topic "Qvd" at sub-level 1, built only when some topic may
// print.
#define QVD_LOG(...)                          \
  do {                                        \
    if (herror_topic_max_level.level >= 4) {  \
      herror_topic("Qvd", 1, 0, __VA_ARGS__); \
    }                                         \
  } while (0)

// Maps each add-on name to its client entity. ClientEntity creates entries on demand, and
// qvd_client_destroy tears the table down so that each remaining entity passes through
// QvdEntityFree.
struct QvdClient {
  HashTable *entities;  // add-on name (owned copy) -> client ZaricEntity
  ZaricEnv *env;
};

// Identifies the daemon that every peer entity points at. The port is kept in host order and
// converted with htons only when an entity is made. The table stays NULL until the first
// ServerEntity call, so destruction has to cope with NULL.
struct QvdServer {
  uint32_t ip;      // network order
  uint16_t port;    // host order
  char *vix_name;   // owned, or NULL
  ZaricEnv *env;
  HashTable *entities;  // add-on name (owned copy) -> peer ZaricEntity; made on first use
};

namespace {

// Hook slots: the position of the identifier in the types' attribute lists.
constexpr int kHelloSlot = 0;
// Hook reads a slot by index, so these numbers must match the positions in kClientAttrs and
// kServerAttrs. If either list is reordered, the demultiplexers call the wrong function through a
// mismatched cast.
constexpr int kDataSlot = 1;
constexpr int kSignalSlot = 2;

// kHelloBuffer is the stack buffer size for the hello and its reply. A name and version that do
// not fit make dg_printf fail, and SendHello then ends the session. kTableBuckets sizes both name
// tables.
constexpr int kHelloBuffer = 2048;
constexpr int kTableBuckets = 1024;

// The add-on record of a client session (zero-filled).
struct QvdAddonSession {
  // These are owned copies, filled in by qvd_client_open_addon after the hello is sent and freed
  // by the deletor. They may still be NULL when a session ends early, which free tolerates.
  char *name;
  char *version;
  // EndSessionIfMatch writes 1 before ending the session, so an end handler can tell a
  // library-ended session apart from a hello-reply status.
  int status;  // hello reply's status; 1 when the library ended the session
  void *opaque;
  // This is set before the init handler runs, so the deletor still calls the end handler when init
  // returns nonzero.
  int init_called;
  QvdInitHandler init_handler;
  QvdEndHandler end_handler;
  QvdDataHandler data_handler;
  QvdSignalHandler signal_handler;
  ZaricSessionFunc timeout_handler;
  QvdEstablishedHandler established_handler;
  // The timeout is applied only when it is nonzero and a timeout handler is also given.
  int timeout_ms;
  int signal_word;  // passed to the signal handler, never written
};

// The client entity's own hooks, as stored in its slots.
typedef int (*HelloReplyFn)(ZaricSession *session, int status);
// The reinterpret_cast back from ZaricHookFunc requires these to match the hooks ClientEntity
// stores exactly: qvd_client_hello_reply_hook, qvd_client_data_hook and qvd_signal_handler.
typedef int (*ClientDataFn)(ZaricSession *session, ZaricDatagram *dg);
typedef int (*ClientSignalFn)(ZaricSession *session, int event);

// Both lists end with -1. QVD_SPARE_HOOK takes slot 3, which nothing in this file reads.
constexpr int kClientAttrs[] = {QVD_HELLO_REPLY_HOOK, QVD_DATA_HOOK, QVD_SIGNAL_HOOK,
                                QVD_SPARE_HOOK, -1};
constexpr int kServerAttrs[] = {QVD_HELLO_HOOK, QVD_DATA_HOOK, QVD_SIGNAL_HOOK, QVD_SPARE_HOOK,
                                -1};

// Filled exactly once under the matching once_flag. The type getters hand out pointers to these
// statics, which live for the whole program.
ZaricEntityType g_client_type;
ZaricEntityType g_server_type;
std::once_flag g_client_once;
std::once_flag g_server_once;

// These are the type-level creator and deletor. The client type does no per-session work here,
// because each client entity installs its own creator, deletor and established handlers.
int NoSession(ZaricSession *) { return 0; }
void NoDeletor(ZaricSession *) {}

// Returns NULL when the session has no opaque slot or its creator has not stored a record yet.
QvdAddonSession *RecordOf(ZaricSession *session) {
  void **slot = zaric_session_opaque(session);
  return slot != nullptr ? static_cast<QvdAddonSession *>(*slot) : nullptr;
}

// NULL input gives NULL, the same as an allocation failure. Callers therefore check their input
// for NULL before relying on a NULL result meaning no memory.
char *CopyText(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t len = strlen(text) + 1;
  auto *copy = static_cast<char *>(malloc(len));
  if (copy != nullptr) {
    memcpy(copy, text, len);
  }
  return copy;
}

// FNV-1a over the name.
unsigned int NameHash(const void *key, void *) {
  // FNV-1a with the 32-bit offset basis and prime, run until the NUL. Each byte is XORed in before
  // the multiply, and the product wraps modulo 2^32.
  uint32_t h = 2166136261u;
  for (const auto *p = static_cast<const unsigned char *>(key); *p != 0; ++p) {
    h = (h ^ *p) * 16777619u;
  }
  return h;
}

// Returns 0 for equal names, the sign of strcmp otherwise. The stored side is the table's own key
// copy.
int NameCmp(const void *stored, const void *key, void *) {
  return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key));
}

void FreeKey(void *key) { free(key); }

void QvdEntityFree(void *word);

// QvdEntityFree is registered for values and FreeKey for keys, so both tables own their name
// copies and their entities.
HashTable *NewTable(int line) {
  return hash_create(kTableBuckets, NameHash, NameCmp, QvdEntityFree, FreeKey, nullptr,
                     "qvd_client", line);
}

void DestroyTable(HashTable *table) {
  if (table != nullptr) {
    hash_set_free_on_delete(table);
    hash_destroy(table);
  }
}

// Insert puts |entity| under a copy of |name|; on failure the entity is
// destroyed and false returned.
bool Insert(HashTable *table, const char *name, ZaricEntity *entity) {
  // On any failure the entity that was just made is destroyed, so the caller never holds an entity
  // that is outside the table. A hash_insert result of 0 counts as failure.
  char *key = CopyText(name);
  if (key == nullptr || hash_insert(table, key, entity) == 0) {
    free(key);
    zaric_destroy_entity(entity);
    return false;
  }
  return true;
}

// With both fields NULL the filter is every session. Otherwise both must be given and both must
// match.
struct MatchArgs {
  const char *name;
  const char *version;
};

// EndSessionIfMatch ends |session| when no name and version are asked for,
// or when its record's name and version equal them.
void EndSessionIfMatch(ZaricSession *session, void *arg) {
  // A half-given filter matches nothing. With name "x" and version NULL, the inner test sees
  // match->version == nullptr and returns without ending anything.
  const auto *match = static_cast<const MatchArgs *>(arg);
  QvdAddonSession *record = RecordOf(session);
  if (match->name != nullptr || match->version != nullptr) {
    if (record == nullptr || record->name == nullptr || record->version == nullptr ||
        match->name == nullptr || match->version == nullptr ||
        strcmp(record->name, match->name) != 0 || strcmp(record->version, match->version) != 0) {
      return;
    }
  }
  // The mark comes before ending, so whatever end code reads qvd_addon_get_status sees 1.
  if (record != nullptr) {
    record->status = 1;
  }
  zaric_end_session(session);
}

// zaric_schedule callback: the argument is the entity QvdEntityFree deferred.
void DestroyEntityLater(void *arg) { zaric_destroy_entity(static_cast<ZaricEntity *>(arg)); }

// QvdEntityFree is the tables' value destructor: the entity's sessions are
// ended, and an entity that had any goes on the next turn, after them.
void QvdEntityFree(void *word) {
  auto *entity = static_cast<ZaricEntity *>(word);
  if (entity == nullptr) {
    return;
  }
  // A positive result means sessions were ended. Their destruction still has to run, and it may
  // touch the entity, so the entity is scheduled with delay 0 instead of destroyed now.
  if (qvd_end_addon_sessions(entity, nullptr, nullptr) > 0) {
    zaric_schedule(zaric_get_entity_env(entity), 0, DestroyEntityLater, entity);
  } else {
    zaric_destroy_entity(entity);
  }
}

// Finds or creates the local entity for an add-on. The name doubles as the secure-channel service.
// The session handlers and the three slot hooks are attached, and the trailing 0 ends the
// attribute list.
ZaricEntity *ClientEntity(QvdClient *client, const char *name) {
  auto *entity = static_cast<ZaricEntity *>(hash_lookup(client->entities, name));
  if (entity != nullptr) {
    return entity;
  }
  entity = zaric_init_entity(
      client->env, qvd_client_entity_type(), ZARIC_SESSION_CREATOR_HANDLER,
      qvd_client_session_creator, ZARIC_SESSION_DELETOR_HANDLER, qvd_client_session_deletor,
      ZARIC_SESSION_ESTABLISHED_HANDLER, qvd_client_session_established, QVD_HELLO_REPLY_HOOK,
      reinterpret_cast<ZaricHookFunc>(qvd_client_hello_reply_hook), QVD_DATA_HOOK,
      reinterpret_cast<ZaricHookFunc>(qvd_client_data_hook), QVD_SIGNAL_HOOK,
      reinterpret_cast<ZaricHookFunc>(qvd_signal_handler), ZARIC_ENTITY_VIX_SERVICE, name, 0);
  if (entity == nullptr) {
    HERROR_DEBUG(0, "qvd_client_get_entity: cannot create the entity of add-on %s", name);
    return nullptr;
  }
  return Insert(client->entities, name, entity) ? entity : nullptr;
}

// Finds or creates the peer entity on the daemon. ZARIC_ENTITY_VIX_NAME is added only when the
// server was given a name. The port reaches zaric_init_entity in network order.
ZaricEntity *ServerEntity(QvdServer *server, const char *name) {
  if (server->entities == nullptr) {
    server->entities = NewTable(126);
    if (server->entities == nullptr) {
      return nullptr;
    }
  }
  auto *entity = static_cast<ZaricEntity *>(hash_lookup(server->entities, name));
  if (entity != nullptr) {
    return entity;
  }
  int auth_port = htons(server->port);
  if (server->vix_name != nullptr) {
    entity = zaric_init_entity(server->env, qvd_server_entity_type(), ZARIC_ENTITY_VIX_SERVICE,
                               name, ZARIC_ENTITY_VIX_NAME, server->vix_name, ZARIC_SERVER_IP,
                               server->ip, ZARIC_SERVER_AUTH_PORT, auth_port, 0);
  } else {
    entity = zaric_init_entity(server->env, qvd_server_entity_type(), ZARIC_ENTITY_VIX_SERVICE,
                               name, ZARIC_SERVER_IP, server->ip, ZARIC_SERVER_AUTH_PORT,
                               auth_port, 0);
  }
  if (entity == nullptr) {
    HERROR_DEBUG(0, "qvd_server_get_entity: cannot create the peer entity of add-on %s", name);
    return nullptr;
  }
  return Insert(server->entities, name, entity) ? entity : nullptr;
}

// SendHello opens the session and sends the hello; NULL after ending a
// session whose hello could not be sent.
ZaricSession *SendHello(ZaricEntity *local, ZaricEntity *peer, const char *name,
                        const char *version) {
  // A failure here leaves nothing to clean up: there is no session yet and no datagram.
  ZaricSession *session = zaric_new_session(local, peer, ZARIC_COMM_RESOLVE);
  if (session == nullptr) {
    HERROR_DEBUG(0, "qvd_client_send_hello: cannot open a session for add-on %s", name);
    return nullptr;
  }
  // The datagram's storage is the stack buffer below, so the datagram must not outlive this call.
  // It is freed right after the send attempt, whatever the outcome.
  ZaricDatagram *dg = dg_alloc();
  if (dg == nullptr) {
    zaric_end_session(session);
    return nullptr;
  }
  char buffer[kHelloBuffer];
  dg_init(dg, session, QVD_DG_HELLO, buffer, sizeof buffer);
  // The short-circuit sends only a fully written hello.
  bool sent = dg_printf(dg, "ss", name, version) == 0 && zaric_send_datagram(session, dg) == 0;
  free(dg);
  if (!sent) {
    HERROR_DEBUG(0, "qvd_client_send_hello: cannot send the hello of add-on %s", name);
    // Ending the session lets the deletor free the record its creator made, so the caller only
    // ever sees NULL.
    zaric_end_session(session);
    return nullptr;
  }
  return session;
}

// ParseAttrs stores the (attribute, value) pairs in |record|; false at an
// unknown attribute.
bool ParseAttrs(QvdAddonSession *record, va_list args) {
  // A NULL record counts as a parse failure, and qvd_addon_parse_attrs returns -1 for it.
  if (record == nullptr) {
    return false;
  }
  // Each attribute consumes exactly one following argument of its own type, and the list stops at
  // QVD_ADDON_END_OF_LIST. At an unknown attribute, the ones read before it stay stored in the
  // record.
  for (int attr = va_arg(args, int); attr != QVD_ADDON_END_OF_LIST; attr = va_arg(args, int)) {
    switch (attr) {
      case QVD_ADDON_INIT_HANDLER:
        record->init_handler = va_arg(args, QvdInitHandler);
        break;
      case QVD_ADDON_END_HANDLER:
        record->end_handler = va_arg(args, QvdEndHandler);
        break;
      case QVD_ADDON_DG_HANDLER:
        record->data_handler = va_arg(args, QvdDataHandler);
        break;
      case QVD_ADDON_SIGNAL_HANDLER:
        record->signal_handler = va_arg(args, QvdSignalHandler);
        break;
      case QVD_ADDON_TIMEOUT_HANDLER:
        record->timeout_handler = va_arg(args, ZaricSessionFunc);
        break;
      case QVD_ADDON_TIMEOUT:
        record->timeout_ms = va_arg(args, int);
        break;
      case QVD_ADDON_ESTABLISHED_HANDLER:
        record->established_handler = va_arg(args, QvdEstablishedHandler);
        break;
      default:
        HERROR_DEBUG(0, "qvd_addon_parse_attrs: unknown attribute %d", attr);
        return false;
    }
  }
  return true;
}

// Returns the function stored in the entity's slot at |slot|, or NULL when there is no such slot.
ZaricHookFunc Hook(ZaricEntity *entity, int slot) {
  ZaricHookFunc *hook = zaric_get_entity_hook_by_idx(entity, slot);
  return hook != nullptr ? *hook : nullptr;
}

// Answer sends the hello reply |status|: 0, or -1.
int Answer(ZaricSession *session, int status) {
  // The reply is a QVD_DG_HELLO datagram holding the single "d" status, which the client
  // demultiplexer reads back into the hello-reply hook.
  char buffer[kHelloBuffer];
  ZaricDatagram dg;
  dg_init(&dg, session, QVD_DG_HELLO, buffer, sizeof buffer);
  if (dg_printf(&dg, "d", status) != 0 || zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "qvd_zaric_server_demultiplex_datagram: cannot send the hello reply");
    return -1;
  }
  return 0;
}

// Handles a hello on the daemon side: it reads name and version, checks them against the
// secure-channel service, asks the hello hook for a status and answers.
int ServerHello(ZaricSession *session, ZaricEntity *own, ZaricDatagram *dg) {
  const char *name = nullptr;
  const char *version = nullptr;
  if (dg_scanf(dg, "ss", &name, &version) != 0) {
    return -1;
  }
  void **state = zaric_session_state(session);
  *state = reinterpret_cast<void *>(static_cast<intptr_t>(1));
  const char *service = zaric_vix_get_vix_service(session, nullptr);
  // The add-on named in the hello must be the service the channel was opened for. On a mismatch
  // the reply goes out, and 1 is returned whether or not it was sent.
  if (service == nullptr || strcmp(service, name) != 0) {
    HERROR_DEBUG(0, "qvd_zaric_server_demultiplex_datagram: add-on %s is not the service %s",
                 name, service != nullptr ? service : "(none)");
    Answer(session, QVD_HELLO_SERVICE_MISMATCH);
    return 1;
  }
  auto hook = reinterpret_cast<QvdHelloHook>(Hook(own, kHelloSlot));
  if (hook == nullptr) {
    HERROR_DEBUG(0, "qvd_zaric_server_demultiplex_datagram: no hello hook, ending the session");
    return -1;
  }
  int status = 0;
  int result = 0;
  {
    // The hold lets the hook destroy the comm. When gone() reports that, the hook's result is
    // returned at once and no reply is sent on the dead session.
    zaric::CommHold hold(session->comm);
    result = hook(session, name, version, &status);
    if (hold.gone()) {
      return result;
    }
  }
  // The status the hook left is sent, 0 when it set none. A failed send overrides the hook's
  // result with -1.
  return Answer(session, status) == 0 ? result : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entity types

const ZaricEntityType *qvd_client_entity_type() noexcept {
  // call_once makes the first caller on any thread build the type exactly once. Later callers wait
  // for it, then share the result.
  std::call_once(g_client_once, [] {
    zaric_create_entity_type(&g_client_type, QVD_CLIENT_ENTITY_TYPE, "qvd",
                             qvd_zaric_client_demultiplex_datagram, NoSession, NoDeletor,
                             qvd_client_signal_hook, nullptr, nullptr, nullptr, kClientAttrs);
  });
  return &g_client_type;
}

const ZaricEntityType *qvd_server_entity_type() noexcept {
  std::call_once(g_server_once, [] {
    zaric_create_entity_type(&g_server_type, QVD_SERVER_ENTITY_TYPE, "qvd",
                             qvd_zaric_server_demultiplex_datagram, qvd_server_session_creator,
                             NoDeletor, qvd_server_signal_hook, nullptr, nullptr, nullptr,
                             kServerAttrs);
  });
  return &g_server_type;
}

// ---------------------------------------------------------------------------
// Demultiplexers and type hooks

int qvd_zaric_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  // Missing own entities and unknown datagram types return -2. A hello that cannot be parsed, or a
  // missing hook, returns -1.
  ZaricEntity *own = zaric_get_own_entity(session);
  if (own == nullptr) {
    return -2;
  }
  int type = dg_get_type(dg);
  if (type == QVD_DG_HELLO) {
    // The hello reply carries one 32-bit status, as written by Answer.
    int32_t status = 0;
    if (dg_scanf(dg, "d", &status) != 0) {
      return -1;
    }
    auto hook = reinterpret_cast<HelloReplyFn>(Hook(own, kHelloSlot));
    return hook != nullptr ? hook(session, status) : -1;
  }
  if (type == QVD_DG_DATA) {
    auto hook = reinterpret_cast<ClientDataFn>(Hook(own, kDataSlot));
    return hook != nullptr ? hook(session, dg) : -1;
  }
  zaric::error(0, 0, "qvd_zaric_client_demultiplex_datagram: Unknown dgtype %d", type);
  return -2;
}

int qvd_zaric_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  ZaricEntity *own = zaric_get_own_entity(session);
  if (own == nullptr) {
    return -1;
  }
  int type = dg_get_type(dg);
  if (type == QVD_DG_HELLO) {
    return ServerHello(session, own, dg);
  }
  if (type == QVD_DG_DATA) {
    // The state word is nonzero only after ServerHello parsed a hello, so data sent before any
    // hello is refused.
    void **state = zaric_session_state(session);
    if (*state == nullptr) {
      HERROR_DEBUG(0, "Unable to handle datagram without add-on specified");
      return -1;
    }
    auto hook = reinterpret_cast<QvdServerDataHook>(Hook(own, kDataSlot));
    if (hook == nullptr) {
      HERROR_DEBUG(0, "qvd_zaric_server_demultiplex_datagram: no data hook, ending the session");
      return -1;
    }
    return hook(session, dg);
  }
  zaric::error(0, 0, "qvd_zaric_server_demultiplex_datagram: Unknown dgtype %d", type);
  return -2;
}

int qvd_server_session_creator(ZaricSession *session) noexcept {
  // Clears the hello-received word when the session starts.
  void **state = zaric_session_state(session);
  if (state != nullptr) {
    *state = nullptr;
  }
  return 0;
}

void qvd_client_signal_hook(ZaricSession *session, int signal, void *) noexcept {
  ZaricEntity *own = zaric_get_own_entity(session);
  // Only events that zaric_map_event_id maps to the uncongested signal reach the hook. All others
  // are dropped here.
  if (own == nullptr || zaric_map_event_id(signal) != ZARIC_OLDREV_SIGNAL_UNCONGESTED) {
    return;
  }
  auto hook = reinterpret_cast<ClientSignalFn>(Hook(own, kSignalSlot));
  if (hook != nullptr) {
    // The mapped event is passed on, and qvd_signal_handler checks it once more before calling the
    // add-on.
    hook(session, ZARIC_OLDREV_SIGNAL_UNCONGESTED);
  }
}

void qvd_server_signal_hook(ZaricSession *session, int signal, void *) noexcept {
  ZaricEntity *own = zaric_get_own_entity(session);
  if (own == nullptr || zaric_map_event_id(signal) != ZARIC_OLDREV_SIGNAL_UNCONGESTED) {
    return;
  }
  auto hook = reinterpret_cast<QvdServerSignalHook>(Hook(own, kSignalSlot));
  if (hook != nullptr) {
    hook(session);
  }
}

// ---------------------------------------------------------------------------
// The client entity's handlers

int qvd_client_session_creator(ZaricSession *session) noexcept {
  // Stores a zero-filled record in the opaque slot. It returns -1 if there is no slot or no
  // memory.
  void **slot = zaric_session_opaque(session);
  if (slot == nullptr) {
    return -1;
  }
  auto *record = static_cast<QvdAddonSession *>(calloc(1, sizeof(QvdAddonSession)));
  if (record == nullptr) {
    HERROR_DEBUG(0, "qvd_client_session_creator: out of memory");
    return -1;
  }
  *slot = record;
  return 0;
}

void qvd_client_session_deletor(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  if (record == nullptr) {
    return;
  }
  // The end handler runs only for sessions whose init handler was at least attempted.
  if (record->end_handler != nullptr && record->init_called != 0) {
    record->end_handler(session);
  }
  *zaric_session_opaque(session) = nullptr;
  free(record->name);
  free(record->version);
  free(record);
}

int qvd_client_session_established(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  if (record == nullptr || record->established_handler == nullptr) {
    return 0;
  }
  return record->established_handler(session);
}

// The status is kept for qvd_addon_get_status. A nonzero status makes the hook, and so the
// demultiplexer, return 1.
int qvd_client_hello_reply_hook(ZaricSession *session, int status) noexcept {
  QvdAddonSession *record = RecordOf(session);
  if (record != nullptr) {
    record->status = status;
  }
  return status != 0 ? 1 : 0;
}

int qvd_client_data_hook(ZaricSession *session, ZaricDatagram *dg) noexcept {
  QvdAddonSession *record = RecordOf(session);
  if (record == nullptr || record->data_handler == nullptr) {
    return -1;
  }
  // qvd_addon_dg_init writes the code as the first field, and it is read before the handler sees
  // the datagram.
  uint16_t code = 0;
  if (qvd_addon_scan_code(dg, &code) != 0) {
    HERROR_DEBUG(0, "qvd_client_data_hook: datagram without a command code");
    return -1;
  }
  return record->data_handler(session, dg, code);
}

int qvd_signal_handler(ZaricSession *session, int event) noexcept {
  if (event != ZARIC_OLDREV_SIGNAL_UNCONGESTED) {
    return 0;
  }
  QvdAddonSession *record = RecordOf(session);
  if (record == nullptr || record->signal_handler == nullptr) {
    return 0;
  }
  QVD_LOG("qvd_signal_handler: calling signal handler for addon %s",
          record->name != nullptr ? record->name : "(null)");
  // The handler may end the session, whose record stays until its
  // destruction on a later turn; the name is copied for the second line in
  // case the handler destroys the comm.
  char name[256];
  // Names longer than 255 characters are cut short in this copy. Only the log line uses it.
  snprintf(name, sizeof name, "%s", record->name != nullptr ? record->name : "(null)");
  record->signal_handler(session, record->signal_word);
  QVD_LOG("qvd_signal_handler: addon %s: signal handler returned", name);
  return 0;
}

// ---------------------------------------------------------------------------
// Client and server records

QvdClient *qvd_client_create(ZaricEnv *env) noexcept {
  // The entity type is built before any client entity can ask for it.
  qvd_client_entity_type();
  auto *client = static_cast<QvdClient *>(calloc(1, sizeof(QvdClient)));
  if (client == nullptr) {
    return nullptr;
  }
  client->entities = NewTable(46);
  if (client->entities == nullptr) {
    free(client);
    return nullptr;
  }
  client->env = env;
  return client;
}

void qvd_client_destroy(QvdClient *client) noexcept {
  if (client == nullptr) {
    return;
  }
  // Every remaining entity goes through QvdEntityFree, which ends its sessions first.
  DestroyTable(client->entities);
  free(client);
}

QvdServer *qvd_server_create(ZaricEnv *env, uint32_t ip, uint16_t port,
                             const char *vix_name) noexcept {
  qvd_server_entity_type();
  auto *server = static_cast<QvdServer *>(calloc(1, sizeof(QvdServer)));
  if (server == nullptr) {
    return nullptr;
  }
  // The IP is kept in network order and the port in host order.
  server->ip = ip;
  server->port = port;
  server->env = env;
  if (vix_name != nullptr) {
    server->vix_name = CopyText(vix_name);
    if (server->vix_name == nullptr) {
      free(server);
      return nullptr;
    }
  }
  return server;
}

void qvd_server_destroy(QvdServer *server) noexcept {
  if (server == nullptr) {
    return;
  }
  // The table is still NULL if no add-on was ever opened, and DestroyTable accepts that.
  DestroyTable(server->entities);
  free(server->vix_name);
  free(server);
}

// ---------------------------------------------------------------------------
// Add-on sessions

ZaricSession *qvd_client_open_addon(QvdServer *server, QvdClient *client, const char *name,
                                    const char *version, ...) noexcept {
  // Order matters. The local and peer entities must exist before the hello can be sent. The record
  // is only filled once the session exists, since its creator made the record.
  if (name == nullptr || version == nullptr || server == nullptr || client == nullptr) {
    return nullptr;
  }
  ZaricEntity *local = ClientEntity(client, name);
  if (local == nullptr) {
    return nullptr;
  }
  ZaricEntity *peer = ServerEntity(server, name);
  if (peer == nullptr) {
    return nullptr;
  }
  ZaricSession *session = SendHello(local, peer, name, version);
  if (session == nullptr) {
    return nullptr;
  }
  // Without a record nothing can be kept, so the session is ended.
  QvdAddonSession *record = RecordOf(session);
  if (record == nullptr) {
    zaric_end_session(session);
    return nullptr;
  }
  record->name = CopyText(name);
  record->version = CopyText(version);
  if (record->name == nullptr || record->version == nullptr) {
    zaric_end_session(session);
    return nullptr;
  }
  va_list args;
  va_start(args, version);
  bool parsed = ParseAttrs(record, args);
  va_end(args);
  if (!parsed) {
    zaric_end_session(session);
    return nullptr;
  }
  // The timeout is installed only when both a handler and a nonzero time are given.
  if (record->timeout_handler != nullptr && record->timeout_ms != 0) {
    zaric_set_session_timeout_handler(session, record->timeout_handler);
    zaric_set_session_timeout(session, record->timeout_ms);
  }
  // The flag is set before the call, so a failing init handler still gets its end handler when the
  // ended session is destroyed.
  if (record->init_handler != nullptr) {
    record->init_called = 1;
    if (record->init_handler(session) != 0) {
      zaric_end_session(session);
      return nullptr;
    }
  }
  return session;
}

// Adds or replaces handlers on an open session, in the same attribute list form as
// qvd_client_open_addon. Returns -1 when the session has no record or an attribute is unknown.
int qvd_addon_parse_attrs(ZaricSession *session, ...) noexcept {
  va_list args;
  va_start(args, session);
  bool parsed = ParseAttrs(RecordOf(session), args);
  va_end(args);
  return parsed ? 0 : -1;
}

// A data datagram always begins with the 16-bit command code. Further fields written with
// dg_printf follow it.
int qvd_addon_dg_init(ZaricDatagram *dg, ZaricSession *session, uint16_t code, char *buf,
                      int cap) noexcept {
  dg_init(dg, session, QVD_DG_DATA, buf, cap);
  return dg_printf(dg, "h", static_cast<int>(code));
}

// Only data datagrams pass here, so hellos cannot be sent down the add-on path.
int qvd_addon_send(ZaricSession *session, ZaricDatagram *dg) noexcept {
  if (dg_get_type(dg) != QVD_DG_DATA) {
    HERROR_DEBUG(0, "qvd_addon_send: not a data datagram: type %d", dg_get_type(dg));
    return -1;
  }
  return zaric_send_datagram(session, dg);
}

// dg_scanf reads from the payload's start, so this always gives the first field, the code. Later
// fields are read with a format that skips it, or with dg_scanf_next.
int qvd_addon_scan_code(ZaricDatagram *dg, uint16_t *code) noexcept {
  return dg_scanf(dg, "h", code);
}

void *qvd_addon_get_opaque(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  return record != nullptr ? record->opaque : nullptr;
}

void qvd_addon_set_opaque(ZaricSession *session, void *value) noexcept {
  QvdAddonSession *record = RecordOf(session);
  if (record != nullptr) {
    record->opaque = value;
  }
}

const char *qvd_addon_get_name(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  return record != nullptr ? record->name : nullptr;
}

const char *qvd_addon_get_version(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  return record != nullptr ? record->version : nullptr;
}

// Returns 0 when the session has no record, the same as before any hello reply arrives.
int qvd_addon_get_status(ZaricSession *session) noexcept {
  QvdAddonSession *record = RecordOf(session);
  return record != nullptr ? record->status : 0;
}

// With name and version both NULL, every session of the entity is ended. The result is
// zaric_entity_foreach_session's result, which QvdEntityFree tests for a positive value.
int qvd_end_addon_sessions(ZaricEntity *entity, const char *name, const char *version) noexcept {
  MatchArgs match{name, version};
  return zaric_entity_foreach_session(entity, EndSessionIfMatch, &match);
}
