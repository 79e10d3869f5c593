/*
 * Runs the client side of the connection handshake on an asynchronous connection. Once the connect
 * completes, it sends the version word and then the service number, reads the server's version
 * word and exchanges names. It then either negotiates a method or takes the one method an older
 * server picked, runs that method's client handler, reads a result word and hands the connection
 * to the application's handler. The vix_client_conn record is the connection's opaque and holds
 * the handshake's state. Sub-steps are pushed on the connection's handler stack and pop back into
 * a return state of vix_client_handler. A failure records a code and text with vix_conn_set_error
 * and returns CLOSE, and vix_client_end_handler passes that to the application's completion.
 */
#include "securechannel/handshake/vix_client.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"
#include "securechannel/policy/policy.h"
#include "securechannel/handshake/vix_select.h"
#include "securechannel/handshake/vix_server.h"

namespace {

// The codes a failed client handshake records on its connection.
enum : int {
  // Each code goes to vix_conn_set_error together with a text. 102 means bytes arrived in a state
  // that only asks for input. 103 means a state that reads a word got too few bytes for it.
  kErrUnexpectedInput = 102,
  kErrNoInput = 103,
  kErrNoMemory = 104,
  kErrVersionNotSent = 105,
  kErrNoRecord = 106,
  kErrUnknownService = 107,
  kErrServiceNotSent = 108,
  kErrNameNotSent = 109,
  kErrServerNameTooLong = 110,
  kErrWrongServerName = 111,
  kErrServerNameNotStored = 112,
  kErrNegotiation = 113,
  kErrNoAppHandler = 114,
  kErrFromServer = 115,
  kErrUnknownState = 116,
  kErrMethodCount = 117,
  kErrNoMemoryForMethods = 118,
  kErrNoChoice = 119,
  kErrChoiceNotSent = 120,
  kErrMethodNotRegistered = 121,
  kErrAuthFailed = 122,
  kErrOlderMethodName = 130,
  kErrLocalCheck = 146,
  // vix_client_end_handler records this code when a connection ends with neither a code nor a text
  // set, for example after a handler returned ERROR without recording anything.
  kErrNoCause = 147,
  kErrTimeout = 148,
  kErrBadServerName = 149,
};

// The client machine's states (KtConn::state while vix_client_handler runs).
enum : int {
  // The numbers do not follow the flow. A newer server runs 17, 0, 1, 2, (20), 14, 15, 16, 3, 12,
  // 6, 8, 9, 7, 13. An older one runs 17, 0, 1, 19, 12, 11, 6, 8, 9, 7, 13, and state 19 can jump
  // straight to 8. The error word in state 1 leads to 5.
  kStateSendService = 17,
  kStateAskVersion = 0,
  kStateVersion = 1,
  kStateServerError = 5,
  kStateSendMyName = 2,
  kStateSendExpectedName = 20,
  kStateAskServerName = 14,
  kStateServerNameLength = 15,
  kStateServerName = 16,
  kStateNegotiate = 3,
  kStateLocalCheck = 19,
  kStateExchange = 12,
  kStateOlderChoice = 11,
  kStateMethod = 6,
  kStateAskResult = 8,
  kStateResult = 9,
  kStateApplication = 7,
  kStateHandedBack = 13,
};

// The states of the method negotiation and of the older servers' choice.
enum : int {
  // These states reuse conn->state while vix_client_negotiate_auth_method is pushed. The push
  // starts it at 0, and popping restores the main machine's return state 12.
  kNegAskCount = 0,
  kNegCount = 2,
  kNegNameLength = 3,
  kNegName = 4,
  kNegSent = 5,
};
// The older choice is pushed starting at 1 and returns to state 6.
enum : int {
  kOlderAskLength = 1,
  kOlderLength = 2,
  kOlderName = 3,
};

// Below this server word the older exchange runs: the local-service check,
// the address exchange and the server's one method.
constexpr uint32_t kVersionOlderServer = 0x50000000u;
// What a server word of 0 stands for.
constexpr uint32_t kVersionZero = 0x12000000u;
// The word a server of another kind answers with, followed by its code.
constexpr uint32_t kServerErrorWord = 0xFFFFFFFFu;

// Counts of 0 or above this bound are rejected with code 117 before the name array is allocated,
// so calloc never asks for more than 128 pointers.
constexpr int kMaxMethods = 128;
// This bounds the server name length word in state 15 and the older method name length. It matches
// the 257-byte buffers that CopyName fills.
constexpr int kMaxNameLen = 257;         // a name string, its NUL counted
// This is one byte less than kMaxNameLen. A negotiated name length word of 257 is refused with
// 113, while the older choice accepts it.
constexpr int kMaxMethodNameLen = 256;   // in the negotiation, its NUL counted
// This applies only to ktasync_connect. Once connected, vix_client_connected switches the
// connection to VIX_HANDSHAKE_TIMEOUT_MS.
constexpr int kConnectTimeoutMs = 25000;
// This is the last argument of ktd_localservice in state 19.
constexpr int kClientSide = 1;

// The record is the opaque while vix_client_handler runs and while a PushWithRecord handler runs.
// While a method's own handler is pushed, the opaque is that method's client_opaque instead.
vix_client_conn *RecordOf(KtConn *conn) {
  return static_cast<vix_client_conn *>(conn->opaque);
}

// Copies |src| into the 257-byte name buffer |dst|, cutting it at 256
// characters.
void CopyName(char (&dst)[257], const char *src) {
  // snprintf always ends the buffer with a NUL, so a 300-character distinguished name keeps its
  // first 256 characters.
  snprintf(dst, sizeof dst, "%s", src);
}

// Ask requests |n| bytes and moves to |next|: the handler result.
int Ask(KtConn *conn, uint32_t n, int next) {
  // The requested bytes come in as data and len on the next call, with conn->state already at
  // next. For example, Ask(conn, 4, kStateVersion) makes the next call read the version word.
  if (ktasync_conn_get(conn, n) != 0) {
    return KTASYNC_HANDLER_ERROR;  // the connection is ending already
  }
  conn->state = next;
  return KTASYNC_HANDLER_CONTINUE;
}

// ---------------------------------------------------------------------------
// The end, the idle timeout and the connect completion

int timeout_handler(KtConn *conn, void *, int) noexcept {
  // This sets code 148 before closing, so vix_client_end_handler reports the timeout rather than
  // falling back to 147.
  HERROR_DEBUG(0, "timeout_handler: Timeout on VIX conn %d", conn->id);
  vix_conn_set_error(conn, kErrTimeout, "timeout elapsed during authentication protocol.");
  return KTASYNC_HANDLER_CLOSE;
}

// vix_client_end_handler tells the completion of a failed handshake, with
// the connection already marked as ending so that it reads the recorded
// code and text. After the hand-over (state 13) the application has had the
// connection and hears nothing more from here.
void vix_client_end_handler(KtConn *conn) noexcept {
  HERROR_DEBUG(0, "vix_client_end_handler: for conn id = %d", conn->id);
  // The peer record made in vix_client_connected is freed on every end, including after the
  // hand-over.
  free(conn->vix_peer);
  conn->vix_peer = nullptr;
  // In state 13 the application's handler was pushed and called at state 7, so its own end is its
  // business and the completion is not called.
  if (conn->state == kStateHandedBack) {
    return;
  }
  vix_client_conn *rec = RecordOf(conn);
  if (rec == nullptr || rec->status == nullptr) {
    return;
  }
  // This makes sure the completion always sees some cause when neither a code nor a text was
  // recorded.
  if (rec->status->error_code == 0 && rec->status->error_text == nullptr) {
    vix_conn_set_error(conn, kErrNoCause, "Authentication error");
  }
  // The completion may release the connection and free this record: only
  // locals are used from here on.
  KtConnHandler handler = rec->app_handler;
  void *arg = rec->app_arg;
  if (handler != nullptr) {
    handler(conn, arg, 0);
  }
}

// vix_client_connected is the connect's completion: NULL when the connect
// failed, which the application hears at once; else the handshake starts by
// sending the version word.
int vix_client_connected(KtConn *conn, void *data, int) noexcept {
  // The completion's data is the record that vix_client_do_connect passed to ktasync_connect.
  auto *rec = static_cast<vix_client_conn *>(data);
  // A NULL connection means the connect failed. The application's handler is called with a NULL
  // connection and len 0.
  if (conn == nullptr) {
    if (rec != nullptr && rec->app_handler != nullptr) {
      rec->app_handler(nullptr, rec->app_arg, 0);
    }
    HERROR_DEBUG(0, "vix_client_connected: VIX error - Client could not connect to server");
    return KTASYNC_HANDLER_ERROR;
  }
  // The end callback comes first: any failure from here on must reach the
  // application through it, or the completion would never be told.
  conn->end_func = vix_client_end_handler;
  // The peer record is made before anything is sent. State 16 stores the server's announced name
  // on it, and the older choice passes it to the policy query.
  vix_conn_no_delay(conn);
  conn->vix_peer = KtPeer_create();
  if (conn->vix_peer == nullptr) {
    HERROR_DEBUG(0, "vix_client_do_connect: could not create peer.");
    vix_conn_set_error(conn, kErrNoMemory, "Client could not allocate memory");
    return KTASYNC_HANDLER_CLOSE;
  }
  // The version word is the first thing on the wire. The machine then starts in state 17, which
  // sends the service number.
  if (ktasync_conn_send_int(conn, static_cast<int>(VIX_VERSION)) != 0) {
    vix_conn_set_error(conn, kErrVersionNotSent, "Client could not send version %d to server",
                       static_cast<int>(VIX_VERSION));
    return KTASYNC_HANDLER_CLOSE;
  }
  conn->state = kStateSendService;
  // The handshake's own idle timeout and timeout_handler replace the connect timeout from here on.
  conn->timeout = VIX_HANDSHAKE_TIMEOUT_MS;
  conn->timeout_handler = timeout_handler;
  conn->handler = vix_client_handler;
  return KTASYNC_HANDLER_CONTINUE;
}

void vix_client_set_version(KtConn *conn, uint32_t word) {
  // A stored word of 0 becomes kVersionZero, which is below kVersionOlderServer, so a server
  // answering 0 takes the older path. conn->vix_version then decides both that path and whether
  // state 20 sends the expected name.
  conn->vix_version = word == 0 ? kVersionZero : word;
  HERROR_DEBUG(0, "vix_client_set_version: %d: protocol version is %x", conn->id,
               conn->vix_version);
}

// ---------------------------------------------------------------------------
// The method negotiation (pushed in state 3; returns to state 12)

int vix_client_negotiate_auth_method(KtConn *conn, void *data, int len) noexcept {
  vix_client_conn *rec = RecordOf(conn);
  if (rec == nullptr) {
    vix_conn_set_error(conn, kErrNoRecord, "Protocol error: client conn opaque is NULL");
    return KTASYNC_HANDLER_CLOSE;
  }
  switch (conn->state) {
    // The push enters state 0 with no input. Any bytes here are protocol error 102.
    case kNegAskCount:
      if (len > 0) {
        vix_conn_set_error(conn, kErrUnexpectedInput,
                           "Protocol error: client received inappropriate input");
        return KTASYNC_HANDLER_CLOSE;
      }
      return Ask(conn, 4, kNegCount);
    case kNegCount: {
      uint32_t count = 0;
      if (!vix_read_word(data, len, &count)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      // For example, a count of 3 allocates three slots and the loop then asks for three name
      // lengths. A count of 0 or 129 ends the connection with 117.
      if (count < 1 || count > kMaxMethods) {
        HERROR_DEBUG(0,
                     "vix_client_negotiate_auth_method: The server sent illegal number of auth "
                     "methods.");
        vix_conn_set_error(conn, kErrMethodCount,
                           "Client received no authentication methods from server");
        return KTASYNC_HANDLER_CLOSE;
      }
      // Only the n_received slots hold strings, so freeing uses that count. The rest of the
      // calloc'd array is NULL.
      vix_free_name_array(rec->methods, rec->n_received);
      rec->n_received = 0;
      rec->methods = static_cast<char **>(calloc(count, sizeof(char *)));
      if (rec->methods == nullptr) {
        rec->n_methods = 0;
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: could not allocate mem.");
        vix_conn_set_error(conn, kErrNoMemoryForMethods, "Client could not allocate memory");
        return KTASYNC_HANDLER_CLOSE;
      }
      rec->n_methods = static_cast<int>(count);
      return Ask(conn, 4, kNegNameLength);
    }
    case kNegNameLength: {
      uint32_t n = 0;
      if (!vix_read_word(data, len, &n)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The length counts the NUL, so it runs from 1 to 256, and exactly that many bytes are asked
      // for in state 4.
      if (n < 1 || n > kMaxMethodNameLen) {
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: illegal authname.");
        vix_conn_set_error(conn, kErrNegotiation, "auth negotiation error.");
        return KTASYNC_HANDLER_CLOSE;
      }
      return Ask(conn, n, kNegName);
    }
    case kNegName: {
      const char *name = nullptr;
      if (!vix_read_string(data, len, &name)) {
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: illegal authname.");
        vix_conn_set_error(conn, kErrNegotiation, "auth negotiation error.");
        return KTASYNC_HANDLER_CLOSE;
      }
      char *copy = strdup(name);
      if (copy == nullptr) {
        vix_conn_set_error(conn, kErrNoMemoryForMethods, "Client could not allocate memory");
        return KTASYNC_HANDLER_CLOSE;
      }
      // n_received rises until it reaches n_methods. With 3 methods, the names fill slots 0, 1 and
      // 2, and policy_choose runs after the third.
      rec->methods[rec->n_received++] = copy;
      if (rec->n_received < rec->n_methods) {
        return Ask(conn, 4, kNegNameLength);
      }
      // The policy sees every offered name together with the local name, the expected server name,
      // the port and the service, and returns one of its own strings or NULL.
      const char *chosen =
          policy_choose(rec->vix, conn, KtPeer_get_vix_name(rec->my_addrs),
                        rec->expected_server_name, rec->server_port, rec->service_name,
                        rec->n_methods, rec->methods);
      if (chosen == nullptr) {
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: policy choose failed.");
        vix_conn_set_error(conn, kErrNoChoice,
                           "Client could not choose an authentication method for service %s",
                           rec->service_name);
        return KTASYNC_HANDLER_CLOSE;
      }
      // The connection keeps the pointer policy_choose returned, without copying it.
      // vix_client_call_auth_func looks the handler up by this name in state 6.
      conn->vix_method = const_cast<char *>(chosen);
      if (ktasync_conn_send_string(conn, chosen) != 0) {
        vix_conn_set_error(conn, kErrChoiceNotSent,
                           "Client could not send chosen authentication method %s to server",
                           chosen);
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: could not send auth name.");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The next call comes after the send, and state 5 pops back to state 12 of
      // vix_client_handler.
      conn->state = kNegSent;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kNegSent:
      // A pop result other than 1 returns ERROR with no code recorded, so the end handler falls
      // back to 147.
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      HERROR_DEBUG(0, "vix_client_negotiate_auth_method: state %d does not exist.", conn->state);
      vix_conn_set_error(conn, kErrUnknownState,
                         "Protocol error for conn %d in function "
                         "vix_client_negotiate_auth_method: unknown protocol state %d",
                         conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

// Records that |name| has no handler in the context. Returns the handler
// result.
int UnknownMethod(KtConn *conn, const char *name) {
  // Both the older choice and vix_client_call_auth_func use this helper. It records code 121 and
  // closes.
  zaric::error(0, 0, "vix_client_call_auth_func: Unknown authntication type %s.", name);
  vix_conn_set_error(conn, kErrMethodNotRegistered,
                     "Chosen authentication method %s does not exist for the client", name);
  return KTASYNC_HANDLER_CLOSE;
}

// ---------------------------------------------------------------------------
// Older servers: the one method the server chose (pushed in state 11;
// returns to state 6)

int vix_client_bc_choose_auth(KtConn *conn, void *data, int len) noexcept {
  vix_client_conn *rec = RecordOf(conn);
  if (rec == nullptr) {
    vix_conn_set_error(conn, kErrNoRecord, "Potocol Error: client conn opaque is NULL");
    HERROR_DEBUG(0, "vix_client_bc_choose_auth: opaque to handler is null.");
    return KTASYNC_HANDLER_CLOSE;
  }
  switch (conn->state) {
    // This is entered right after the push and only asks for the length word.
    case kOlderAskLength:
      return Ask(conn, 4, kOlderLength);
    case kOlderLength: {
      uint32_t n = 0;
      if (!vix_read_word(data, len, &n)) {
        vix_conn_set_error(conn, kErrUnexpectedInput,
                           "Protocol error: client received inappropriate input");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The length counts the NUL. The bound is 257 here, one more than in the negotiation.
      if (n < 1 || n > kMaxNameLen) {
        HERROR_DEBUG(0, "vix_client_bc_choose_auth: illegal auth method name.");
        vix_conn_set_error(conn, kErrOlderMethodName, "illegal auth method name.");
        return KTASYNC_HANDLER_CLOSE;
      }
      return Ask(conn, n, kOlderName);
    }
    case kOlderName: {
      const char *name = nullptr;
      if (!vix_read_string(data, len, &name)) {
        HERROR_DEBUG(0, "vix_client_negotiate_auth_method: illegal authname.");
        vix_conn_set_error(conn, kErrNegotiation, "auth negotiation error.");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The server's single name becomes a one-entry offer array. const_cast is needed because
      // build_methods_array takes char pointers.
      char *offered_name = const_cast<char *>(name);
      PM_method **offered = nullptr;
      if (build_methods_array(1, &offered_name, &offered) != 0) {
        HERROR_DEBUG(0, "vix_client_bc_choose_auth: could not allocate mem.");
        vix_conn_set_error(conn, kErrNoMemoryForMethods, "Client could not allocate memory");
        return KTASYNC_HANDLER_CLOSE;
      }
      int own_count = 0;
      PM_method **own = nullptr;
      PM_method *choice = nullptr;
      // The query builds this side's outbound methods for the local name, the peer, the service
      // and the port. Its array is freed right after choosing. If the query fails, choice stays
      // NULL and the connection ends with 119.
      if (make_policy_queries(rec->policy, KtPeer_get_vix_name(rec->my_addrs), conn->vix_peer,
                              PM_OUTBOUND, rec->service_name, rec->server_port,
                              &own_count, &own) == 0) {
        choice = PM_policy_choose(own_count, own, 1, offered);
        pm_methods_free(own_count, own);
      }
      // The offer array is freed on both paths, after the choice is made.
      pm_methods_free(1, offered);
      if (choice == nullptr) {
        HERROR_DEBUG(0, "vix_client_bc_choose_auth: could not choose auth method.");
        vix_conn_set_error(conn, kErrNoChoice,
                           "Client could not choose an authentication method for service %s",
                           rec->service_name);
        return KTASYNC_HANDLER_CLOSE;
      }
      // The connection keeps the handler table's own name, which lives with
      // the context. The policy may allow a method this context never
      // registered: that is the failure of starting an unknown method.
      const char *table_name = vix_auth_handler_name(rec->vix, PM_method_get_name(choice));
      if (table_name == nullptr) {
        int rc = UnknownMethod(conn, PM_method_get_name(choice));
        PM_method_destroy(choice);
        return rc;
      }
      PM_method_destroy(choice);
      conn->vix_method = const_cast<char *>(table_name);
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    }
    default:
      HERROR_DEBUG(0, "vix_client_bc_choose_auth: state %d does not exist", conn->state);
      vix_conn_set_error(conn, kErrUnknownState,
                         "Protocol error for conn %d in function vix_client_bc_choose_auth: "
                         "unknown protocol state %d",
                         conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

// Push |handler| on the connection with |return_state|, keeping the
// handshake record as its opaque (without a destructor: the frame below
// owns it).
bool PushWithRecord(KtConn *conn, KtConnHandler handler, int return_state, int start_state,
                    vix_client_conn *rec) {
  // Any result other than 1 from the push leaves the record and state unchanged. The caller then
  // records 113.
  if (ktasync_handler_call(conn, handler, return_state) != 1) {
    return false;
  }
  // This is set after the push so that the pushed handler finds the record through RecordOf. The
  // NULL destructor means popping frees nothing, and vix_client_conn_free owns the record.
  ktasync_set_opaque(conn, rec, nullptr);
  // The pushed handler starts in start_state. vix_client_handler resumes in return_state when it
  // pops.
  conn->state = start_state;
  return true;
}

// vix_client_call_auth_func starts the chosen method's client handler with
// its opaque; the method pops when it has done its part.
int vix_client_call_auth_func(KtConn *conn, vix_client_conn *rec, int return_state) {
  // vix_method was set in state 3's negotiation or by the older choice.
  const char *name = static_cast<const char *>(conn->vix_method);
  if (name == nullptr) {
    // ERROR is returned with no code recorded, so the end handler falls back to 147.
    HERROR_DEBUG(0, "vix_client_call_auth_func: no auth type defined.");
    return KTASYNC_HANDLER_ERROR;
  }
  vix_auth_handler *entry = vix_find_auth_handler(rec->vix, name);
  // A method registered for the server side only cannot run here: pushing
  // its missing handler would end the connection with no reason recorded.
  if (entry == nullptr || entry->client_handler == nullptr) {
    return UnknownMethod(conn, name);
  }
  if (ktasync_handler_call(conn, entry->client_handler, return_state) != 1) {
    return KTASYNC_HANDLER_ERROR;
  }
  // The method's handler gets the registry entry's client_opaque with no destructor, so popping it
  // frees nothing.
  ktasync_set_opaque(conn, entry->client_opaque, nullptr);
  // After the method pops, the machine resumes at return_state, which is state 8 in state 6.
  return KTASYNC_HANDLER_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client machine

int vix_client_handler(KtConn *conn, void *data, int len) noexcept {
  vix_client_conn *rec = RecordOf(conn);
  if (rec == nullptr) {
    vix_conn_set_error(conn, kErrNoRecord, "Potocol Error: client conn opaque is NULL");
    return KTASYNC_HANDLER_CLOSE;
  }
  switch (conn->state) {
    case kStateSendService: {
      // A service number of 0 means the policy does not know the service, and the connection ends
      // with 107 before anything else is sent.
      uint16_t number = PM_policy_get_service_num(rec->policy, rec->service_name);
      if (number == 0) {
        HERROR_DEBUG(0, "vix_client_handler: vix_type is unknown");
        vix_conn_set_error(
            conn, kErrUnknownService,
            "Client could not find a service number that corresponds to requested service %s",
            rec->service_name);
        return KTASYNC_HANDLER_CLOSE;
      }
      if (ktasync_conn_send_int(conn, number) != 0) {
        vix_conn_set_error(conn, kErrServiceNotSent,
                           "Client could not send service number %d to server", number);
        return KTASYNC_HANDLER_CLOSE;
      }
      // The next call comes with no input, and state 0 asks for the version word.
      conn->state = kStateAskVersion;
      return KTASYNC_HANDLER_CONTINUE;
    }
    // Both ask states must be entered with no input. Each asks for a 4-byte word, and the state it
    // is in picks the next one.
    case kStateAskVersion:
    case kStateAskServerName:
      if (len > 0) {
        vix_conn_set_error(conn, kErrUnexpectedInput,
                           "Protocol error: client received inappropriate input");
        return KTASYNC_HANDLER_CLOSE;
      }
      return Ask(conn, 4,
                 conn->state == kStateAskVersion ? kStateVersion : kStateServerNameLength);
    case kStateVersion: {
      uint32_t word = 0;
      if (!vix_read_word(data, len, &word)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      // This error word carries no version. Its next 4 bytes are the server's code, read in state
      // 5.
      if (word == kServerErrorWord) {
        return Ask(conn, 4, kStateServerError);
      }
      vix_client_set_version(conn, word);
      // Words below kVersionOlderServer go to the local-service check (19). Newer servers get the
      // client name next (2).
      conn->state = conn->vix_version < kVersionOlderServer ? kStateLocalCheck : kStateSendMyName;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kStateServerError: {
      uint32_t code = 0;
      if (!vix_read_word(data, len, &code)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The server's code stays in the record for the application, and code 115 is recorded as the
      // cause.
      rec->server_error = code;
      vix_conn_set_error(conn, kErrFromServer, "Client got error %d from server",
                         static_cast<int>(code));
      return KTASYNC_HANDLER_CLOSE;
    }
    case kStateSendMyName:
      if (ktasync_conn_send_string(conn, rec->my_vix_name) != 0) {
        HERROR_DEBUG(0, "vix_client_handler: failed to send client vix name , conn =%" PRIxPTR,
                     zaric::ptr_value(conn));
        vix_conn_set_error(conn, kErrNameNotSent, "Client could not send client vix name %s to server",
                           rec->my_vix_name);
        return KTASYNC_HANDLER_CLOSE;
      }
      // The expected server name is sent only to servers whose word is at least
      // VIX_VERSION_SERVER_NAME. Others go straight to asking for the server name.
      conn->state =
          conn->vix_version < VIX_VERSION_SERVER_NAME ? kStateAskServerName : kStateSendExpectedName;
      return KTASYNC_HANDLER_CONTINUE;
    case kStateSendExpectedName:
      // An unknown name goes as a lone NUL.
      if (ktasync_conn_send_string(conn, rec->expected_server_name) != 0) {
        HERROR_DEBUG(0, "vix_client_handler: failed to send server vix name , conn =%" PRIxPTR,
                     zaric::ptr_value(conn));
        vix_conn_set_error(conn, kErrNameNotSent, "Client could not send server vix name %s to server",
                           rec->expected_server_name);
        return KTASYNC_HANDLER_CLOSE;
      }
      conn->state = kStateAskServerName;
      return KTASYNC_HANDLER_CONTINUE;
    case kStateServerNameLength: {
      uint32_t word = 0;
      if (!vix_read_word(data, len, &word)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The signed cast makes a word with the high bit set negative. For example, 0xFFFFFFF0
      // becomes -16 and fails with 149 instead of asking for gigabytes.
      auto n = static_cast<int32_t>(word);
      if (n > kMaxNameLen) {
        HERROR_DEBUG(0, "vix_client_handler: server vix name is too long (%d).", n);
        vix_conn_set_error(conn, kErrServerNameTooLong,
                           "Client received an illegal vix name from server. Server vix name is "
                           "too long (%d).",
                           n);
        return KTASYNC_HANDLER_CLOSE;
      }
      if (n < 1) {
        HERROR_DEBUG(0, "vix_client_handler: server vix name illegal.");
        vix_conn_set_error(conn, kErrBadServerName,
                           "Client received an illegal vix name from server.");
        return KTASYNC_HANDLER_CLOSE;
      }
      return Ask(conn, static_cast<uint32_t>(n), kStateServerName);
    }
    case kStateServerName: {
      const char *announced = nullptr;
      // len must also stay within 257, the size of the name buffers.
      if (len > kMaxNameLen || !vix_read_string(data, len, &announced)) {
        HERROR_DEBUG(0, "vix_client_handler: illegal vix name.");
        vix_conn_set_error(conn, kErrBadServerName,
                           "Client received an illegal vix name from server.");
        return KTASYNC_HANDLER_CLOSE;
      }
      // An unknown server name adopts whatever the server announces. Otherwise the policy must
      // match the expected name against the announced one, where a result of 0 means a match, or
      // the connection ends with 111.
      if (rec->server_name_unknown != 0) {
        CopyName(rec->expected_server_name, announced);
      } else if (PM_policy_match_name_list(rec->policy, rec->expected_server_name, announced) !=
                 0) {
        HERROR_DEBUG(0, "vix_client_handler: server sent wrong vix name to the client %s",
                     announced);
        HERROR_DEBUG(0,
                     "vix_client_handler: Trying to make connection with vix name \"%s\",\nbut "
                     "peer says its vix name is \"%s\".",
                     rec->expected_server_name, announced);
        vix_conn_set_error(conn, kErrWrongServerName, "Peer sent wrong DN: %s", announced);
        return KTASYNC_HANDLER_CLOSE;
      }
      // The announced name is stored on the connection's peer record. State 3's policy call and
      // the older query use it.
      if (KtPeer_set_vix_name(conn->vix_peer, announced) != 0) {
        HERROR_DEBUG(0, "vix_client_handler: could not set vixname %s on peer %d.", announced,
                     conn->id);
        vix_conn_set_error(conn, kErrServerNameNotStored,
                           "Client could not save server vix name %s for conn %d.", announced,
                           conn->id);
        return KTASYNC_HANDLER_CLOSE;
      }
      conn->state = kStateNegotiate;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kStateNegotiate:
      // The negotiation runs pushed with the record and returns to state 12 once it has sent its
      // choice.
      if (!PushWithRecord(conn, vix_client_negotiate_auth_method, kStateExchange, kNegAskCount,
                          rec)) {
        vix_conn_set_error(conn, kErrNegotiation,
                           "Client could not perform authentication negotiation with server");
        return KTASYNC_HANDLER_CLOSE;
      }
      return KTASYNC_HANDLER_CONTINUE;
    case kStateLocalCheck:
      // A result of 0 continues to the exchange. A result of 1 marks a local command, which skips
      // the exchange and the method and goes straight to reading the result word. Any other value
      // ends the connection with 146.
      switch (ktd_localservice(rec->vix, conn, rec->server_port, rec->service_name, kClientSide)) {
        case 0:
          conn->state = kStateExchange;
          return KTASYNC_HANDLER_CONTINUE;
        case 1:
          HERROR_DEBUG(0, "ktd_handler: %s is local command \n", rec->service_name);
          conn->state = kStateAskResult;
          return KTASYNC_HANDLER_CONTINUE;
        default:
          vix_conn_set_error(conn, kErrLocalCheck, "Client local IP check failed");
          return KTASYNC_HANDLER_CLOSE;
      }
    case kStateExchange:
      // Older servers get exchange_names_plain, which goes on in state 11. Newer servers already
      // have their negotiated method in vix_method.
      if (conn->vix_version < kVersionOlderServer) {
        return exchange_names_plain(conn, kStateOlderChoice);
      }
      conn->state = kStateMethod;
      return KTASYNC_HANDLER_CONTINUE;
    case kStateOlderChoice:
      // The older choice is pushed with the record and returns to state 6 once the server's method
      // is known.
      if (!PushWithRecord(conn, vix_client_bc_choose_auth, kStateMethod, kOlderAskLength, rec)) {
        vix_conn_set_error(conn, kErrNegotiation,
                           "Client could not perform authentication negotiation with server");
        return KTASYNC_HANDLER_CLOSE;
      }
      return KTASYNC_HANDLER_CONTINUE;
    case kStateMethod:
      // The method runs pushed and, when it pops, returns to state 8, which asks for the result
      // word.
      return vix_client_call_auth_func(conn, rec, kStateAskResult);
    case kStateAskResult:
      return Ask(conn, 4, kStateResult);
    case kStateResult: {
      uint32_t result = 0;
      if (!vix_read_word(data, len, &result)) {
        vix_conn_set_error(conn, kErrNoInput, "Protocol error: client expects input but has none");
        return KTASYNC_HANDLER_CLOSE;
      }
      HERROR_DEBUG(0, "vix_client_handler: %d: auth result = %d", conn->id,
                   static_cast<int>(result));
      // Only a result of 1 counts as success. 0, 2 or any other value ends the connection with
      // 122.
      if (result != 1) {
        // vix_client_auth_failed
        vix_conn_set_error(conn, kErrAuthFailed, "Authentication between client and server failed");
        return KTASYNC_HANDLER_CLOSE;
      }
      conn->state = kStateApplication;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kStateApplication: {
      // The handshake's timeout handler is removed before the application takes over, so its idle
      // time is no longer reported as 148.
      conn->timeout_handler = nullptr;
      KtConnHandler handler = rec->app_handler;
      void *arg = rec->app_arg;
      if (handler == nullptr) {
        HERROR_DEBUG(0, "vix_client_handler: for connection %d the client handler is NULL.",
                     conn->id);
        vix_conn_set_error(conn, kErrNoAppHandler,
                           "Protocol error: client application handler is not available");
        return KTASYNC_HANDLER_CLOSE;
      }
      // The application's handler is pushed with return state 13 and then called directly with len
      // 0 to start it. Its result becomes this call's result.
      if (ktasync_handler_call(conn, handler, kStateHandedBack) != 1) {
        return KTASYNC_HANDLER_ERROR;
      }
      // The application's hooks may release the connection and free the
      // record: its result is all that is left to hand on.
      return handler(conn, arg, 0);
    }
    // When the application pops, the handlers are cleared and the connection closes. The end
    // handler sees state 13 and stays silent.
    case kStateHandedBack:
      conn->timeout = VIX_HANDSHAKE_TIMEOUT_MS;
      conn->timeout_handler = nullptr;
      conn->oob_handler = nullptr;
      return KTASYNC_HANDLER_CLOSE;
    default:
      HERROR_DEBUG(0, "vix_client_handler: %d: unknown state %d", conn->id, conn->state);
      vix_conn_set_error(conn, kErrUnknownState,
                         "Protocol error for conn %d in function vix_client_handler: unknown "
                         "protocol state %d",
                         conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

// ---------------------------------------------------------------------------
// Starting a connect

void vix_client_conn_free(void *opaque) noexcept {
  // A NULL opaque is accepted. This function serves both as the connection's opaque destructor and
  // as the cleanup for a record whose setup failed.
  auto *rec = static_cast<vix_client_conn *>(opaque);
  if (rec == nullptr) {
    return;
  }
  vix_free_name_array(rec->methods, rec->n_received);
  free(rec->my_addrs);
  free(rec->service_name);
  vix_conn_status_free(rec->status);
  free(rec);
}

// Returns 0 once the connect has started, and later reports the outcome only through handler.
// Returns -1 on bad arguments or failed setup, in which case handler is never called for this
// connect.
int vix_client_do_connect(vix_env *vix, ktd_env *t_env, uint32_t addr, uint16_t port,
                          const char *server_name, const char *service, KtConnHandler handler,
                          void *arg, int mode, int tag) noexcept {
  // An address of 0 is rejected, so vix_client_connect's failed lookups never get this far.
  if (vix == nullptr || t_env == nullptr || service == nullptr || addr == 0) {
    HERROR_DEBUG(0, "vix_client_do_connect: illegal parameters.");
    return -1;
  }
  auto *rec = static_cast<vix_client_conn *>(calloc(1, sizeof(vix_client_conn)));
  if (rec == nullptr) {
    HERROR_DEBUG(0, "vix_client_do_connect: could not allocate mem.");
    return -1;
  }
  // The status carries the service name. The connection shares it through conn->vix_status, and
  // the end handler reads the recorded code and text through it.
  rec->status = vix_conn_status_create();
  rec->service_name = strdup(service);
  if (rec->status == nullptr || rec->service_name == nullptr ||
      vix_conn_status_set_service(rec->status, service) != 0) {
    HERROR_DEBUG(0, "vix_client_do_connect: could not allocate mem.");
    vix_client_conn_free(rec);
    return -1;
  }
  rec->my_addrs = vix_init_myaddr(vix);
  if (rec->my_addrs == nullptr) {
    HERROR_DEBUG(0, "vix_client_do_connect: could not initiailize my address");
    vix_client_conn_free(rec);
    return -1;
  }
  rec->vix = vix;
  rec->policy = vix_get_policy(vix);
  const char *my_name = vix_get_my_name(vix);
  // An empty local name is replaced by kVixLocalName before the server name is decided.
  CopyName(rec->my_vix_name, vix_name_is_empty(my_name) ? kVixLocalName : my_name);
  // There are three cases. An empty server name is learned from the server in state 16. A local
  // name, or a server name the policy matches against this side's own name, makes both names
  // kVixLocalName. Otherwise the policy completes the server name to a distinguished name.
  if (vix_name_is_empty(server_name)) {
    HERROR_DEBUG(0,
                 "vix_client_do_connect: no server vix name supplied, server vix name is "
                 "unknown.");
    rec->server_name_unknown = 1;
  } else if (vix_name_is_local(server_name) || vix_name_is_local(rec->my_vix_name) ||
             PM_policy_match_name_list(rec->policy, server_name, rec->my_vix_name) == 0) {
    // A server that is this very identity answers as the local name.
    HERROR_DEBUG(0, "vix_client_do_connect: using server local vix name.");
    CopyName(rec->expected_server_name, kVixLocalName);
    CopyName(rec->my_vix_name, kVixLocalName);
  } else {
    char *dn = PM_policy_name_to_dn(rec->policy, server_name);
    if (dn == nullptr) {
      HERROR_DEBUG(0, "vix_client_do_connect: could not complete server vix name %s",
                   server_name);
      vix_client_conn_free(rec);
      return -1;
    }
    CopyName(rec->expected_server_name, dn);
    free(dn);
  }
  rec->server_port = port;
  rec->app_handler = handler;
  rec->app_arg = arg;
  rec->mode = mode;
  // The record goes to vix_client_connected as its data. The connect runs for at most 25000 ms on
  // any local port.
  KtConn *conn = ktasync_connect(t_env, addr, port, KTASYNC_ANY_PORT, vix_client_connected, rec,
                                 kConnectTimeoutMs);
  if (conn == nullptr) {
    // ktasync_connect has told vix_client_connected, which told the
    // completion: it must not hear of this connect again.
    vix_client_conn_free(rec);
    // This sets a last error of WSAEINVAL after a failed connect.
    SkSetLastError(WSAEINVAL);
    return -1;
  }
  // The record becomes the connection's opaque with vix_client_conn_free as its destructor, so it
  // lives exactly as long as the connection.
  ktasync_set_opaque(conn, rec, vix_client_conn_free);
  ktasync_set_conn_tag(conn, tag);
  conn->vix_status = rec->status;
  return 0;
}

// This is vix_client_do_connect with mode 0 and tag 0. The port is passed through unchanged.
int vix_client_do_connect_plain(vix_env *vix, ktd_env *t_env, uint32_t addr, uint16_t port,
                                const char *server_name, const char *service,
                                KtConnHandler handler, void *arg) noexcept {
  return vix_client_do_connect(vix, t_env, addr, port, server_name, service, handler, arg, 0, 0);
}

// Resolves host to an address, then connects with the port converted by htons, which is the form
// vix_client_do_connect receives.
int vix_client_connect(vix_env *vix, ktd_env *t_env, const char *host, uint16_t port,
                       const char *server_name, const char *service, KtConnHandler handler,
                       void *arg, int tag) noexcept {
  uint32_t addr = kt_gethostaddr(host);
  // An address of 0 means the host did not resolve. The function sets WSAEINVAL and returns -1
  // without calling handler.
  if (addr == 0) {
    HERROR_DEBUG(0, "vix_client_connect: unknown host %s", host != nullptr ? host : "(null)");
    SkSetLastError(WSAEINVAL);
    return -1;
  }
  return vix_client_do_connect(vix, t_env, addr, htons(port), server_name, service, handler, arg,
                               0, tag);
}
