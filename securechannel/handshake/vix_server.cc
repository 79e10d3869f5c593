#include "securechannel/handshake/vix_server.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/loop/event.h"
#include "platform/net/sk.h"
#include "securechannel/policy/policy.h"
#include "securechannel/handshake/vix_select.h"

namespace {

constexpr int kListenBacklog = 20;
// How long a listener out of descriptors or memory rests before it accepts
// again.
constexpr int kAcceptPauseMs = 100;
// The longest name on the wire, its NUL included.
constexpr uint32_t kMaxNameLen = 257;

// The server machine's states (KtConn::state while vix_server_handler is
// the connection's handler).
enum ServerState : int {
  kStIdle = 0,            // handed back: input is read and dropped
  kStVersion = 1,         // the client's version word
  kStVersionSent = 2,     // our word has gone
  kStService = 3,         // the service number
  kStNameSent = 4,        // our name has gone: offer the methods
  kStNegotiated = 5,      // the client chose its method
  kStCallMethod = 6,      // run the chosen method
  kStMethodDone = 7,      // send the result word
  kStOkSent = 8,          // hand the connection to the application
  kStHandedBack = 9,      // the application gave it back
  kStClientNameLen = 10,  // the client name's length
  kStClientName = 11,     // the client name
  kStAfterNegotiation = 12,
  kStBcService = 13,      // an older peer's service number
  kStBcExchanged = 14,    // an older peer's addresses have come
  kStBcLocal = 15,        // the local-service check of an older peer
  kStServerNameLen = 16,  // the expected server name's length
  kStServerName = 17,     // the expected server name
};

// The states of ktd_negotiate_auth_method.
enum NegotiationState : int {
  kNegOffer = 2,
  kNegOfferSent = 3,
  kNegChoiceLen = 4,
  kNegChoice = 5,
};

// Fail records |code| with its text on the connection and returns the
// handler result that ends it.
int Fail(KtConn *conn, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
int Fail(KtConn *conn, int code, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  vix_conn_set_error(conn, code, "%s", text);
  return KTASYNC_HANDLER_CLOSE;
}

vix_server_conn *ConnOf(KtConn *conn) {
  return static_cast<vix_server_conn *>(conn->opaque);
}

// ReadName copies a received name of |len| bytes (1 to 257, checked by the
// length state) into |out|: false when its last byte is not the NUL.
bool ReadName(const void *data, int len, char (&out)[kMaxNameLen]) {
  const char *name = nullptr;
  if (static_cast<uint32_t>(len) > kMaxNameLen || !vix_read_string(data, len, &name)) {
    return false;
  }
  memcpy(out, name, static_cast<size_t>(len));
  return true;
}

void ResumeAccepting(void *arg) {
  auto *server = static_cast<vix_server_rec *>(arg);
  if (server->sock >= 0) {
    T_event_resume_read(server->t_env, server->sock);
  }
}

// An accept failure that concerns only the connection being accepted (or
// none at all): the listener stays as it is.
bool IsQuietAcceptError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    // What accept(2) passes on from the new connection.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Reopen replaces the listener's socket by a new one on the same address
// and port.
void Reopen(vix_server_rec *server) {
  T_event_del_read(server->t_env, server->sock);
  ktasync_close(server->sock);
  server->sock = ktasync_listen(server->bind_addr, server->port, 0, 1, kListenBacklog);
  if (server->sock < 0) {
    HERROR_DEBUG(-2, "vix_server_accept: Cannot establish socket on port %d",
                 static_cast<int>(server->port));
    return;
  }
  T_event_set_read(server->t_env, server->sock, vix_server_accept, server);
}

// vix_server_timeout ends a handshake that made no progress for the idle
// timeout. Without it the application would hear of the failure with no
// code at all.
int vix_server_timeout(KtConn *conn, void *data, int len) {
  (void)data;
  (void)len;
  HERROR_DEBUG(0, "vix_server_timeout: Timeout on VIX conn %d", conn->id);
  vix_conn_set_error(conn, 148, "timeout elapsed during authentication protocol.");
  return KTASYNC_HANDLER_CLOSE;
}

// SetVixTypeString looks the stored service number up in the policy and
// keeps its name: false (135 recorded) when the policy does not know it.
bool SetVixTypeString(KtConn *conn, vix_server_conn *sc) {
  const char *name = PM_policy_get_service_name(sc->server->policy, conn->vix_type);
  if (name == nullptr) {
    HERROR_DEBUG(0, "vix_server_set_vix_type_str: unknown vix type %d", conn->vix_type);
    vix_conn_set_error(conn, 135,
                       "Service number %d received from client is not known to the server",
                       conn->vix_type);
    return false;
  }
  HERROR_DEBUG(0, "vix_server_get_vix_type: %d security type is %s.", conn->vix_type, name);
  char *copy = zaric::copy_text(name);
  if (copy == nullptr || vix_conn_status_set_service(sc->status, name) != 0) {
    free(copy);
    HERROR_DEBUG(0, "vix_server_set_vix_type_str: could not allocate mem.");
    vix_conn_set_error(conn, 135,
                       "Service number %d received from client is not known to the server",
                       conn->vix_type);
    return false;
  }
  free(sc->service_name);
  sc->service_name = copy;
  return true;
}

// PickMyName chooses the name to announce: the client that calls itself
// "local_vix_name" hears the same, anyone else the own-address peer's name,
// which follows the context's own name.
void PickMyName(vix_server_conn *sc) {
  KtPeer *me = sc->server->my_addrs;
  const char *own = vix_get_my_name(sc->server->venv);
  if (!vix_name_is_empty(own) && me != nullptr && strncmp(own, me->vix_name, 256) != 0) {
    KtPeer_set_vix_name(me, own);
  }
  const char *name = vix_name_is_local(sc->client_vix_name) || me == nullptr
                         ? kVixLocalName
                         : KtPeer_get_vix_name(me);
  snprintf(sc->my_vix_name, sizeof sc->my_vix_name, "%s", name);
}

// SendMyVixName learns the service's name and sends the server's name;
// |next| follows once it has gone.
int SendMyVixName(KtConn *conn, vix_server_conn *sc, int next) {
  if (!SetVixTypeString(conn, sc)) {
    // With no service name nothing further can be asked of the policy.
    vix_conn_set_error(conn, 135, "Failure to set VIX type string");
    return KTASYNC_HANDLER_CLOSE;
  }
  PickMyName(sc);
  if (ktasync_conn_send_string(conn, sc->my_vix_name) != 0) {
    HERROR_DEBUG(0, "vix_server_send_my_vix_name: %d: could not send my vix name", conn->id);
    return KTASYNC_HANDLER_ERROR;
  }
  conn->state = next;
  return KTASYNC_HANDLER_CONTINUE;
}

// ChooseIdentity runs vix_server_set_vix_identity where the decision state
// asks for it; false after the failure was recorded with |text|.
bool ChooseIdentity(KtConn *conn, const char *text) {
  if (vix_server_set_vix_identity(conn) >= 0) {
    return true;
  }
  vix_conn_set_error(conn, -1, "%s", text);
  return false;
}

void PeerPrintName(KtConn *conn, char (&out)[kMaxNameLen]) {
  out[0] = '\0';
  if (conn->vix_peer != nullptr) {
    vix_peer_print_name(conn->vix_peer, out, static_cast<int>(sizeof out));
  }
}

int ktd_negotiate_auth_method(KtConn *conn, void *data, int len) {
  vix_server_conn *sc = ConnOf(conn);
  if (sc == nullptr) {
    return Fail(conn, 127, "Protocol error: server conn opaque is NULL");
  }
  switch (conn->state) {
    case kNegOffer: {
      int count = 0;
      char **names = nullptr;
      const char *me =
          sc->server->my_addrs != nullptr ? sc->server->my_addrs->vix_name : kVixLocalName;
      if (policy_query(sc->server->venv, conn, me, sc->client_vix_name, conn->local_port,
                       sc->service_name, &count, &names) != 0) {
        char peer[kMaxNameLen];
        PeerPrintName(conn, peer);
        HERROR_DEBUG(0, "ktd_negotiate_auth_method: could not find policy for vix type %s",
                     sc->service_name);
        return Fail(conn, 136,
                    "Server could not find authentication method "
                    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tfor service %s. Peer is: %s",
                    sc->service_name, peer);
      }
      vix_free_name_array(sc->methods, sc->n_methods);
      sc->methods = names;
      sc->n_methods = count;
      if ((count == 0 || strcmp(names[0], "deny") == 0) && herror_topic_max_level.level >= 4) {
        char peer[kMaxNameLen];
        PeerPrintName(conn, peer);
        // Sub-level 0, so that the SDK's debug switch shows it: an operator
        // looking at a refused client needs this line first.
        herror_topic(
            "VIX", 0, 0,
            "VIX Error: Server could not find authentication method for service %s. Peer is %s",
            sc->service_name, peer);
      }
      if (ktasync_conn_send_int(conn, count) != 0) {
        return Fail(conn, 142, "Server could not send number of auth methods %d to client", count);
      }
      for (int i = 0; i < count; ++i) {
        if (ktasync_conn_send_string(conn, names[i]) != 0) {
          return Fail(conn, 139, "Server could not send authentication method %s to client",
                      names[i]);
        }
      }
      conn->state = kNegOfferSent;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kNegOfferSent:
      if (len > 0) {
        return Fail(conn, 125, "Protocol error: server received inappropriate input");
      }
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kNegChoiceLen;
      return KTASYNC_HANDLER_CONTINUE;
    case kNegChoiceLen: {
      uint32_t n = 0;
      if (!vix_read_word(data, len, &n)) {
        return Fail(conn, 126, "Protocol error: server expects input but has none");
      }
      if (n < 1 || n > kMaxNameLen) {
        HERROR_DEBUG(0, "negot_auth_method: illegal authname.");
        return Fail(conn, 130, "auth negotiation error.");
      }
      if (ktasync_conn_get(conn, n) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kNegChoice;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kNegChoice: {
      char name[kMaxNameLen];
      if (!ReadName(data, len, name)) {
        HERROR_DEBUG(0, "server_negot_auth: illegal authname.");
        return Fail(conn, 130, "auth negotiation error.");
      }
      // vix_offered_method: only a name that was offered, as the handler
      // table's own string, which lives with the context.
      const char *chosen = nullptr;
      for (int i = 0; i < sc->n_methods && chosen == nullptr; ++i) {
        if (sc->methods[i] != nullptr && strcmp(sc->methods[i], name) == 0) {
          chosen = vix_auth_handler_name(sc->server->venv, name);
        }
      }
      if (chosen == nullptr) {
        return Fail(conn, 143,
                    "Client's chosen authentication method %s is not initialized for server", name);
      }
      conn->vix_method = const_cast<char *>(chosen);
      if (ktasync_pop_handler(conn) < 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      return KTASYNC_HANDLER_CONTINUE;
    }
    default:
      HERROR_DEBUG(0, "ktd_negotiate_auth_method: no such state %d.", conn->state);
      return Fail(
          conn, 132,
          "Protocol error for conn %d in function vix_server_handler: unknown protocol state %d",
          conn->id, conn->state);
  }
}

// StartNegotiation runs the method offer as a sub-protocol that returns to
// kStNegotiated. It shares the handshake record, which stays owned by the
// frame below it.
int StartNegotiation(KtConn *conn, vix_server_conn *sc) {
  if (ktasync_handler_call(conn, ktd_negotiate_auth_method, kStNegotiated) < 0) {
    return KTASYNC_HANDLER_ERROR;
  }
  conn->state = kNegOffer;
  ktasync_set_opaque(conn, sc, nullptr);
  return ktd_negotiate_auth_method(conn, nullptr, 0);
}

// BcChooseAuth picks the method for an older peer, which takes the
// server's choice: the first method its addresses get from the policy.
int BcChooseAuth(KtConn *conn, vix_server_conn *sc) {
  int count = 0;
  char **names = nullptr;
  const char *me = sc->server->my_addrs != nullptr ? sc->server->my_addrs->vix_name : kVixLocalName;
  char peer[kMaxNameLen];
  if (policy_query_by_address(sc->server->venv, me, conn->vix_peer, conn->local_port,
                              sc->service_name, &count, &names) != 0) {
    PeerPrintName(conn, peer);
    HERROR_DEBUG(0, "vix_server_bc_choose_auth: could not find authentication.");
    return Fail(conn, 136,
                "Server could not find authentication method "
                "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tfor service %s. Peer is: %s",
                sc->service_name, peer);
  }
  const char *chosen = count > 0 && strcmp(names[0], "deny") != 0
                           ? vix_auth_handler_name(sc->server->venv, names[0])
                           : nullptr;
  vix_free_name_array(names, count);
  if (chosen == nullptr) {
    PeerPrintName(conn, peer);
    HERROR_DEBUG(0,
                 "vix_server_bc_choose_auth: vix backward compitability require at least one auth "
                 "method.");
    return Fail(conn, 137,
                "Server could not find authentication method for service %s. Peer is: %s",
                sc->service_name, peer);
  }
  conn->vix_method = const_cast<char *>(chosen);
  if (ktasync_conn_send_string(conn, chosen) != 0) {
    return Fail(conn, 139, "Server could not send authentication method %s to client", chosen);
  }
  conn->state = kStCallMethod;
  return KTASYNC_HANDLER_CONTINUE;
}

// CallAuthFunc runs the chosen method's server handler as a sub-protocol
// that returns to kStMethodDone once the peer is authenticated.
int CallAuthFunc(KtConn *conn, vix_server_conn *sc) {
  const char *name = static_cast<const char *>(conn->vix_method);
  vix_auth_handler *entry = vix_find_auth_handler(sc->server->venv, name);
  if (entry == nullptr || entry->server_handler == nullptr) {
    zaric::error(0, 0, "vix_server_call_auth_func: Unknown authntication type %s.",
                 name != nullptr ? name : "(null)");
    return Fail(conn, 140, "Chosen authentication method %s is not initialized for the server",
                name != nullptr ? name : "(null)");
  }
  KtConnHandler handler = entry->server_handler;
  if (ktasync_handler_call(conn, handler, kStMethodDone) < 0) {
    return KTASYNC_HANDLER_ERROR;
  }
  // The method's data is the context owner's: no destructor.
  ktasync_set_opaque(conn, entry->server_opaque, nullptr);
  return handler(conn, nullptr, 0);
}

// HandOver gives the authenticated connection to the application handler,
// which may take it, end it, or hand it back (to kStHandedBack) before it
// returns, and may destroy what the handshake record points to: nothing of
// the record is read after the call.
int HandOver(KtConn *conn, vix_server_conn *sc) {
  if (sc->listener->stopped || sc->server->app_handler == nullptr) {
    return Fail(conn, 131, "Protocol error: server application handler is not available");
  }
  KtConnHandler handler = sc->server->app_handler;
  void *arg = sc->server->app_arg;
  if (ktasync_handler_call(conn, handler, kStHandedBack) < 0) {
    // Not handed over: the end callback tells the application, which must
    // hear of the connection once, with a reason.
    return Fail(conn, 131, "Protocol error: server application handler is not available");
  }
  // The record sits in the frame just pushed and lives until the
  // connection ends.
  sc->app_called = 1;
  ktasync_set_opaque(conn, arg, nullptr);
  return handler(conn, arg, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The listener

vix_server_rec *vix_server_addrbind(ktd_env *t_env, uint32_t ip, uint16_t port,
                                    KtConnHandler app_handler, int decision_state,
                                    VixCtxDecisionFunc decide, VixCtxLookupFunc lookup,
                                    ZaricEntity *entity) noexcept {
  if (decision_state < VIX_CTX_ACCEPT || decision_state > VIX_CTX_SERVER_VIX_NAME ||
      decide == nullptr || lookup == nullptr) {
    HERROR_DEBUG(0, "vix_server_addrbind_internal: Parameters error");
    return nullptr;
  }
  zaric::UniqueFree<vix_server_rec> server(
      static_cast<vix_server_rec *>(calloc(1, sizeof(vix_server_rec))));
  if (server == nullptr) {
    HERROR_DEBUG(0, "vix_server_addrbind_internal: could not allocate mem.");
    return nullptr;
  }
  server->t_env = t_env;
  server->port = port;
  server->app_handler = app_handler;
  server->app_arg = entity;
  server->refs = 1;
  server->bind_addr = ip;
  server->decision_state = decision_state;
  server->decide = decide;
  server->lookup = lookup;
  server->sock = -1;
  server->my_addrs = vix_init_myaddr(nullptr);
  if (server->my_addrs == nullptr) {
    HERROR_DEBUG(0, "vix_server_addrbind_internal: could not init my addrs.");
    return nullptr;
  }
  server->sock = ktasync_listen(ip, port, 0, 1, kListenBacklog);
  if (server->sock < 0) {
    HERROR_DEBUG(-2, "vix_server_addrbind_internal: Cannot establish socket on port %d",
                 static_cast<int>(port));
    free(server->my_addrs);
    return nullptr;
  }
  T_event_set_read(t_env, server->sock, vix_server_accept, server.get());
  return server.release();
}

int vix_server_stop(vix_server_rec *server) noexcept {
  if (server == nullptr) {
    return -1;
  }
  T_event_deschedule(server->t_env, ResumeAccepting, server);
  if (server->sock >= 0) {
    T_event_del_read(server->t_env, server->sock);
    ktasync_close(server->sock);
    server->sock = -1;
  }
  server->stopped = 1;
  // Connections still running hold references of their own.
  vix_server_release(server);
  return 0;
}

void vix_server_release(vix_server_rec *server) noexcept {
  if (server == nullptr || --server->refs > 0) {
    return;
  }
  free(server->my_addrs);
  free(server);
}

int vix_server_accept(int sock, void *arg) noexcept {
  auto *server = static_cast<vix_server_rec *>(arg);
  if (server == nullptr) {
    HERROR_DEBUG(0, "vix_server_accept: NULL vix_server_rec(opq)");
    return -1;
  }
  int fd = ktasync_accept(sock);
  if (fd < 0) {
    int err = errno;
    if (IsQuietAcceptError(err)) {
      return -1;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The connection stays queued and the socket readable: watched, it
      // would fail on every pass. A new socket would fail the same way.
      HERROR_DEBUG(err, "vix_server_accept: failed accept socket, pausing for %d ms",
                   kAcceptPauseMs);
      T_event_suspend_read(server->t_env, sock);
      T_event_reschedule(server->t_env, kAcceptPauseMs, ResumeAccepting, server);
      return -1;
    }
    HERROR_DEBUG(err, "vix_server_accept: failed accept socket, try to listen on new socket");
    Reopen(server);
    return -1;
  }
  return vix_new_conn(fd, server);
}

int vix_new_conn(int sock, vix_server_rec *server) noexcept {
  KtConn *conn = ktasync_new_conn(server->t_env, sock);
  if (conn == nullptr) {
    HERROR_DEBUG(0, "vix_new_conn: Could not create new connection for socket %d.", sock);
    ktasync_close(sock);
    return -1;
  }
  conn->end_func = vix_server_conn_end;
  vix_conn_no_delay(conn);
  conn->vix_peer = KtPeer_create();
  if (conn->vix_peer == nullptr) {
    HERROR_DEBUG(0, "vix_new_conn: could not create peer.");
    ktasync_end_conn(conn);
    return -1;
  }
  auto *sc = static_cast<vix_server_conn *>(calloc(1, sizeof(vix_server_conn)));
  if (sc == nullptr) {
    HERROR_DEBUG(0, "vix_new_conn: could not allocate mem.");
    ktasync_end_conn(conn);
    return -1;
  }
  sc->conn_id = sock;
  sc->server = server;
  sc->listener = server;
  ++server->refs;
  // From here on the record (and the reference) goes with the connection.
  ktasync_set_opaque(conn, sc, vix_server_conn_free);
  sc->status = vix_conn_status_create();
  if (sc->status == nullptr) {
    HERROR_DEBUG(0, "vix_new_conn: Could not allocate mem.");
    ktasync_end_conn(conn);
    return -1;
  }
  conn->vix_status = sc->status;
  conn->state = kStVersion;
  conn->handler = vix_server_handler;
  conn->timeout = VIX_HANDSHAKE_TIMEOUT_MS;
  conn->timeout_handler = vix_server_timeout;
  if (ktasync_conn_get(conn, 4) != 0) {
    return -1;
  }
  ktasync_set_events(conn);
  if (server->decision_state == VIX_CTX_ACCEPT && vix_server_set_vix_identity(conn) < 0) {
    HERROR_DEBUG(0, "vix_new_conn: failed to set vix idenity, conn=%" PRIxPTR,
                 zaric::ptr_value(conn));
    vix_conn_set_error(conn, -1, "Failure to set VIX identity, decision state = VIX_CTX_ACCEPT");
    ktasync_end_conn(conn);
    return -1;
  }
  return 0;
}

int vix_server_set_vix_identity(KtConn *conn) noexcept {
  vix_server_conn *sc = ConnOf(conn);
  if (sc == nullptr) {
    return -1;
  }
  vix_server_rec *server = sc->server;
  if (server->venv != nullptr) {
    return 0;
  }
  if (server->decide == nullptr || server->lookup == nullptr) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: Error: Application hooks are missing");
    return -1;
  }
  if (sc->listener->stopped) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: the listener is stopped");
    return -1;
  }
  VixConnInfo *info = nullptr;
  if (vix_conn_info_create(&info) != 0) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: could not allocate mem.");
    return -1;
  }
  const char *failed = nullptr;
  if (vix_conn_info_set_fd(info, sc->conn_id) != 0) {
    failed = "vix_server_set_vix_identity: Failed to set socket descriptor on conn info object";
  } else if (vix_conn_info_set_client_vix_name(info, sc->client_vix_name) != 0) {
    failed = "vix_server_set_vix_identity: Failed to set client vix name on conn info object";
  } else if (!vix_name_is_empty(sc->expected_server_name) &&
             vix_conn_info_set_server_vix_name(info, sc->expected_server_name) != 0) {
    failed = "vix_server_set_vix_identity: Failed to set server vix name on conn info object";
  } else if (vix_conn_info_set_opaque(info, server->app_arg) != 0) {
    failed = "vix_server_set_vix_identity: Failed to set opaque on conn info object";
  }
  if (failed != nullptr) {
    HERROR_DEBUG(0, "%s", failed);
    vix_conn_info_destroy(info);
    return -1;
  }
  int ctx_id = 0;
  int rc = server->decide(info, &ctx_id);
  vix_conn_info_destroy(info);
  if (rc != 0) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: Failed to retrieve context id (rc = %d)", rc);
    return -1;
  }
  // The decision runs application code, which may destroy the entity and
  // with it stop the listener: its argument is then freed memory. The
  // listener record itself stays alive on this connection's reference.
  if (sc->listener->stopped) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: the listener was stopped by the decision");
    return -1;
  }
  vix_env *venv = nullptr;
  rc = server->lookup(ctx_id, &venv, static_cast<ZaricEntity *>(server->app_arg));
  if (rc != 0 || venv == nullptr) {
    HERROR_DEBUG(
        0, "vix_server_set_vix_identity: Failed to retrieve VIX handle by context id (rc = %d)",
        rc);
    return -1;
  }
  // Likewise for the lookup: the context it found belongs to the entity.
  if (sc->listener->stopped) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: the listener was stopped by the lookup");
    return -1;
  }
  auto *copy = static_cast<vix_server_rec *>(malloc(sizeof(vix_server_rec)));
  if (copy == nullptr) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: could not allocate mem.");
    return -1;
  }
  *copy = *server;
  copy->venv = venv;
  copy->policy = vix_get_policy(venv);
  copy->refs = 1;
  copy->stopped = 0;
  copy->sock = -1;  // the listener's socket stays the listener's
  copy->my_addrs = vix_init_myaddr(venv);
  if (copy->my_addrs == nullptr) {
    HERROR_DEBUG(0, "vix_server_set_vix_identity: Failed to init my addresses");
    free(copy);
    return -1;
  }
  // The listener reference stays in sc->listener; the copy is the
  // connection's alone.
  sc->server = copy;
  ktasync_set_conn_tag(conn, ctx_id);
  return 1;
}

void vix_server_conn_free(void *opaque) noexcept {
  auto *sc = static_cast<vix_server_conn *>(opaque);
  if (sc == nullptr) {
    return;
  }
  free(sc->service_name);
  vix_free_name_array(sc->methods, sc->n_methods);
  vix_conn_status_free(sc->status);
  if (sc->server != sc->listener) {
    vix_server_release(sc->server);
  }
  vix_server_release(sc->listener);
  free(sc);
}

void vix_server_conn_end(KtConn *conn) noexcept {
  free(conn->vix_peer);
  conn->vix_peer = nullptr;
  vix_server_conn *sc = ConnOf(conn);
  if (sc == nullptr || sc->app_called || sc->listener->stopped ||
      sc->server->app_handler == nullptr) {
    return;
  }
  // The application hears of the failure once; the connection is already
  // marked closed, and its status record holds the code and text.
  sc->app_called = 1;
  sc->server->app_handler(conn, sc->server->app_arg, 0);
}

// ---------------------------------------------------------------------------
// The state machine

int vix_server_handler(KtConn *conn, void *data, int len) noexcept {
  vix_server_conn *sc = ConnOf(conn);
  if (sc == nullptr) {
    return Fail(conn, 127, "Protocol error: server conn opaque is NULL");
  }
  for (;;) {
    switch (conn->state) {
      case kStVersion: {
        uint32_t word = 0;
        if (!vix_read_word(data, len, &word)) {
          HERROR_DEBUG(0, "%s: error - no input to handler.", "vix_server_handler");
          return Fail(conn, 123, "Protocol error: server received no input, can't call function %s",
                      "vix_server_handler");
        }
        if (word == 0) {
          HERROR_DEBUG(0, "vix_server_set_version: %d: version 0 ends connection", conn->id);
          return Fail(conn, 133, "Server did not receive client's version");
        }
        conn->vix_version = word < VIX_VERSION ? word : VIX_VERSION;
        HERROR_DEBUG(0, "vix_server_set_version: %d protocol version is %x", conn->id,
                     conn->vix_version);
        if (ktasync_conn_send_int(conn, static_cast<int>(VIX_VERSION)) != 0) {
          return Fail(conn, 134, "Server could not send version %d to the client",
                      static_cast<int>(VIX_VERSION));
        }
        conn->state = kStVersionSent;
        return KTASYNC_HANDLER_CONTINUE;
      }
      case kStVersionSent:
        if (len > 0) {
          return Fail(conn, 125, "Protocol error: server received inappropriate input");
        }
        if (ktasync_conn_get(conn, 4) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        if (conn->vix_version > VIX_VERSION_NAMES) {
          conn->state = kStService;
          return KTASYNC_HANDLER_CONTINUE;
        }
        if (sc->server->venv == nullptr) {
          int decision = sc->server->decision_state;
          if (decision != VIX_CTX_CLIENT_VIX_NAME && decision != VIX_CTX_SERVER_VIX_NAME) {
            HERROR_DEBUG(0,
                         "vix_server_handler: No VIX handle on last decision state of BC conn "
                         "(Server VIX NAME state)");
            HERROR_DEBUG(0, "vix_server_handler: Dropping connection (conn=%" PRIxPTR ")",
                         zaric::ptr_value(conn));
            return KTASYNC_HANDLER_ERROR;
          }
          if (vix_server_set_vix_identity(conn) < 0) {
            HERROR_DEBUG(
                0,
                "vix_server_handler: Failed to set VIX identity for BC connection (conn=%" PRIxPTR
                ")",
                zaric::ptr_value(conn));
            return Fail(conn, -1, "Failure to set VIX identity");
          }
        }
        conn->state = kStBcService;
        return KTASYNC_HANDLER_CONTINUE;
      case kStService: {
        uint32_t number = 0;
        if (!vix_read_word(data, len, &number)) {
          return Fail(conn, 126, "Protocol error: server expects input but has none");
        }
        conn->vix_type = static_cast<int>(number & 0xFF);
        if (ktasync_conn_get(conn, 4) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        conn->state = kStClientNameLen;
        return KTASYNC_HANDLER_CONTINUE;
      }
      case kStClientNameLen:
      case kStServerNameLen: {
        bool client = conn->state == kStClientNameLen;
        uint32_t n = 0;
        if (!vix_read_word(data, len, &n)) {
          return Fail(conn, 126, "Protocol error: server expects input but has none");
        }
        if (n < 1 || n > kMaxNameLen) {
          HERROR_DEBUG(0, "vix_server_handler: illegal %s vix name.", client ? "client" : "server");
          return Fail(conn, 149, "illegal %s vix name", client ? "client" : "server");
        }
        if (ktasync_conn_get(conn, n) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        conn->state = client ? kStClientName : kStServerName;
        return KTASYNC_HANDLER_CONTINUE;
      }
      case kStClientName: {
        if (!ReadName(data, len, sc->client_vix_name)) {
          return Fail(conn, 149, "illegal client vix name.");
        }
        if (KtPeer_set_vix_name(conn->vix_peer, sc->client_vix_name) != 0) {
          HERROR_DEBUG(0, "vix_server_handler: could not set client vixname %s on peer %d.",
                       sc->client_vix_name, conn->id);
          return Fail(conn, 128, "Server could not save client's vix name %s for conn %d",
                      sc->client_vix_name, conn->id);
        }
        bool newest = conn->vix_version >= VIX_VERSION_SERVER_NAME;
        if (sc->server->venv == nullptr) {
          int decision = sc->server->decision_state;
          bool now = decision == VIX_CTX_CLIENT_VIX_NAME ||
                     (decision == VIX_CTX_SERVER_VIX_NAME && !newest);
          if (now &&
              !ChooseIdentity(
                  conn, "Failure to set VIX identity, in VIX_CTX_CLIENT_VIX_NAME decision point")) {
            return KTASYNC_HANDLER_CLOSE;
          }
        }
        if (!newest) {
          return SendMyVixName(conn, sc, kStNameSent);
        }
        if (ktasync_conn_get(conn, 4) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        conn->state = kStServerNameLen;
        return KTASYNC_HANDLER_CONTINUE;
      }
      case kStServerName: {
        if (!ReadName(data, len, sc->expected_server_name)) {
          return Fail(conn, 149, "illegal server vix name.");
        }
        if (sc->server->venv == nullptr) {
          if (sc->server->decision_state != VIX_CTX_SERVER_VIX_NAME) {
            HERROR_DEBUG(0,
                         "vix_server_handler: No VIX handle on last decision state of the conn "
                         "(Server VIX NAME state)");
            HERROR_DEBUG(0, "vix_server_handler: Dropping connection");
            return KTASYNC_HANDLER_ERROR;
          }
          if (!ChooseIdentity(conn, "Failure to set VIX identity")) {
            return KTASYNC_HANDLER_CLOSE;
          }
        }
        return SendMyVixName(conn, sc, kStNameSent);
      }
      case kStNameSent:
        return StartNegotiation(conn, sc);
      case kStNegotiated:
        conn->state = kStAfterNegotiation;
        continue;
      case kStAfterNegotiation:
        if (conn->vix_version <= VIX_VERSION_NAMES) {
          return exchange_names_plain(conn, kStBcExchanged);
        }
        conn->state = kStCallMethod;
        continue;
      case kStBcService: {
        uint32_t number = 0;
        if (!vix_read_word(data, len, &number)) {
          return Fail(conn, 126, "Protocol error: server expects input but has none");
        }
        conn->vix_type = static_cast<int>(number & 0xFF);
        const char *name = PM_policy_get_service_name(sc->server->policy, conn->vix_type);
        if (name == nullptr) {
          HERROR_DEBUG(0, "vix_server_bc_get_command: unknown command %d", conn->vix_type);
          return Fail(conn, 135,
                      "Service number %d received from client is not known to the server",
                      conn->vix_type);
        }
        if (!SetVixTypeString(conn, sc)) {
          return KTASYNC_HANDLER_CLOSE;
        }
        conn->state = kStBcLocal;
        continue;
      }
      case kStBcLocal: {
        int local = ktd_localservice(sc->server->venv, conn, conn->local_port, sc->service_name, 0);
        if (local == 0) {
          conn->state = kStAfterNegotiation;
          continue;
        }
        if (local != 1) {
          return Fail(conn, 145, "Server local IP check failed");
        }
        HERROR_DEBUG(0, "vix_server_handler: %s is local command \n", sc->service_name);
        conn->state = kStMethodDone;
        continue;
      }
      case kStBcExchanged:
        return BcChooseAuth(conn, sc);
      case kStCallMethod:
        return CallAuthFunc(conn, sc);
      case kStMethodDone:
        if (ktasync_conn_send_int(conn, 1) != 0) {
          return Fail(conn, 141,
                      "Server could not send \"authentication ok\" message to the client");
        }
        conn->state = kStOkSent;
        return KTASYNC_HANDLER_CONTINUE;
      case kStOkSent:
        return HandOver(conn, sc);
      case kStHandedBack:
        conn->timeout = VIX_HANDSHAKE_TIMEOUT_MS;
        conn->timeout_handler = nullptr;
        conn->oob_handler = nullptr;
        conn->state = kStIdle;
        if (ktasync_conn_get(conn, 4) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        return KTASYNC_HANDLER_CONTINUE;
      case kStIdle:
        // What a connection given back still sends is dropped.
        if (ktasync_conn_get(conn, 4) != 0) {
          return KTASYNC_HANDLER_ERROR;
        }
        return KTASYNC_HANDLER_CONTINUE;
      default:
        HERROR_DEBUG(0, "vix_server_handler: %d: unknown state %d", conn->id, conn->state);
        return Fail(
            conn, 132,
            "Protocol error for conn %d in function vix_new_conn: unknown protocol state %d",
            conn->id, conn->state);
    }
  }
}
