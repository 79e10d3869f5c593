#include "securechannel/handshake/vix_select.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"

namespace {

// Protocol versions that decide the address exchange's form.
constexpr uint32_t kLastVersionWithoutExchange = 0x1FFFFFFF;
constexpr uint32_t kFirstVersionWithAddressList = 0x30000003;

// The peer's announced byte length must lie strictly between these.
constexpr uint32_t kMinAddressBytes = 3;
constexpr uint32_t kMaxAddressBytes = 4100;
constexpr int kMaxAddresses = 1024;

// The longest method or peer name the handshakes carry.
constexpr size_t kMaxNameLength = 256;

// The exchange handler's steps (KtConn::state).
enum ExchangeState : int {
  kSendMine = 0,
  kReadLength = 1,
  kMineSent = 2,
  kReadAddresses = 3,
};

// A method list from the policy and its count. Slots may be NULL after
// filtering; the array and what is left in it go with the owner.
struct MethodList {
  int count = 0;
  PM_method **methods = nullptr;
  MethodList() = default;
  MethodList(const MethodList &) = delete;
  MethodList &operator=(const MethodList &) = delete;
  ~MethodList() { reset(); }
  void reset() {
    for (int i = 0; methods != nullptr && i < count; i++) {
      if (methods[i] != nullptr) {
        PM_method_destroy(methods[i]);
      }
    }
    free(methods);
    methods = nullptr;
    count = 0;
  }
  // Hands the list on (for pm_methods_free by the receiver).
  void release(int *out_count, PM_method ***out_methods) {
    *out_count = count;
    *out_methods = methods;
    methods = nullptr;
    count = 0;
  }
};

using SessionPtr = zaric::UniqueWith<PM_session, PM_session_destroy>;

bool IsLoopback(uint32_t addr) {
  return (ntohl(addr) >> 24) == 127;
}

bool IsOwnAddress(uint32_t addr) {
  int count = 0;
  const uint32_t *own = kt_ismyip(&count);
  for (int i = 0; own != nullptr && i < count; i++) {
    if (own[i] == addr) {
      return true;
    }
  }
  return false;
}

// ClaimsThisHost tells whether a peer's announced VIX name is one of this
// host's: a loopback or own address, or a name of the policy's group "ME",
// which holds "local_vix_name", the local address and the own VIX name
// (vix_init) and any name added to them since.
bool ClaimsThisHost(vix_env *vix, const char *name) {
  if (isipaddr(name) != 0) {
    uint32_t addr = htonl(kt_inet_network(name));
    if (IsLoopback(addr) || IsOwnAddress(addr)) {
      return true;
    }
  }
  return PM_policy_name_is_local(vix_get_policy(vix), name) != 0;
}

// Replaces the address list of the connection's peer record (made when the
// handshake has none yet). The record may move; the new place is stored.
bool SetPeerAddresses(KtConn *conn, const uint32_t *addrs, int count) {
  if (conn->vix_peer == nullptr) {
    conn->vix_peer = KtPeer_create();
    if (conn->vix_peer == nullptr) {
      return false;
    }
  }
  KtPeer *moved = KtPeer_set_ips(conn->vix_peer, addrs, count);
  if (moved == nullptr) {
    return false;
  }
  conn->vix_peer = moved;
  return true;
}

// Stores the peer's claimed addresses. A peer whose socket address is not
// local names its own addresses unchecked, and the names then pick policy
// rows and key records: it must not pass itself off as this host, so its
// claims of loopback addresses and of this host's own are dropped. With
// nothing left, the socket address stands alone.
bool StorePeerClaim(KtConn *conn, zaric::Cursor *in) {
  std::vector<uint32_t> addrs;
  addrs.reserve(in->remaining() / 4);
  bool local = ktasync_islocal(conn) != 0;
  while (in->remaining() >= 4) {
    uint32_t addr = 0;
    if (!in->copy_bytes(&addr, sizeof(addr))) {
      return false;
    }
    if (!local && (IsLoopback(addr) || IsOwnAddress(addr))) {
      char text[16];
      HERROR_DEBUG(0, "exchange_names_handler: %d: peer is not local: its claim of %s is dropped",
                   conn->id, kt_inet_ntoa(text, addr));
      continue;
    }
    addrs.push_back(addr);
  }
  if (addrs.empty()) {
    addrs.push_back(conn->peer_addr);
  }
  return SetPeerAddresses(conn, addrs.data(), static_cast<int>(addrs.size()));
}

int ExchangeFailed(KtConn *conn, const char *text) {
  vix_conn_set_error(conn, VIX_EXCHANGE_NAMES_ERROR, "%s", text);
  return KTASYNC_HANDLER_ERROR;
}

int exchange_names_handler(KtConn *conn, void *data, int len) {
  switch (conn->state) {
    case kSendMine: {
      int count = 0;
      const uint32_t *mine = kt_ismyip(&count);
      if (mine == nullptr || count < 1) {
        return ExchangeFailed(conn, "Exchange names: could not get my interfaces");
      }
      if (conn->vix_version >= kFirstVersionWithAddressList) {
        // The addresses go as they are held: network order.
        if (ktasync_conn_send_buf(conn, mine, 4 * count) != 0) {
          return ExchangeFailed(conn, "Exchange names: could not send my names buffer");
        }
      } else if (ktasync_conn_send(conn, &mine[0], 4) != 0) {
        return ExchangeFailed(conn, "Exchange names: could not send my IP address to peer");
      }
      conn->state = kMineSent;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kMineSent:
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kReadLength;
      return KTASYNC_HANDLER_CONTINUE;
    case kReadLength: {
      zaric::Cursor in(data, data == nullptr || len < 0 ? 0 : static_cast<size_t>(len));
      if (conn->vix_version < kFirstVersionWithAddressList) {
        // Older peers send their one address in place of a length.
        zaric::Cursor one;
        if (!in.get_sub(4, &one) || !StorePeerClaim(conn, &one)) {
          return ExchangeFailed(conn, "Exchange names: could not save peer's ips");
        }
        return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
      }
      uint32_t bytes = 0;
      if (!in.get_u32(&bytes)) {
        return ExchangeFailed(conn, "Exchange names: could not save peer's ips");
      }
      if (bytes <= kMinAddressBytes || bytes >= kMaxAddressBytes) {
        int n = static_cast<int>(bytes / 4);
        HERROR_DEBUG(0, "exchange_names_handler: number of ips %d illegal. max ips allowed is %d.",
                     n, kMaxAddresses);
        vix_conn_set_error(conn, VIX_EXCHANGE_NAMES_ERROR,
                           "Exchange names: number of ips %d received from peer is illegal. max "
                           "ips allowed is %d",
                           n, kMaxAddresses);
        return KTASYNC_HANDLER_ERROR;
      }
      if (ktasync_conn_get(conn, bytes & ~3U) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kReadAddresses;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kReadAddresses: {
      zaric::Cursor in(data, data == nullptr || len < 0 ? 0 : static_cast<size_t>(len));
      if (in.empty() || !StorePeerClaim(conn, &in)) {
        return ExchangeFailed(conn, "Exchange names: could not save peer's ips");
      }
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    }
    default:
      HERROR_DEBUG(0, "exchage names %d: unknown state %d", conn->id, conn->state);
      vix_conn_set_error(conn, VIX_EXCHANGE_NAMES_ERROR,
                         "Exchange names: Protocol error for conn %d - unknown state %d", conn->id,
                         conn->state);
      return KTASYNC_HANDLER_ERROR;
  }
}

// Copies the names of the |count| methods into a new array of strings,
// terminated by NULL (so also for a count of 0). False after a line that
// begins with |fn|.
bool CopyMethodNames(const char *fn, int count, PM_method *const *methods, char ***out_names) {
  auto **names = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  if (names == nullptr) {
    HERROR_DEBUG(0, "%s: could not allocate mem.", fn);
    return false;
  }
  for (int i = 0; i < count; i++) {
    const char *name = PM_method_get_name(methods[i]);
    if (name == nullptr) {
      HERROR_DEBUG(0, "%s: auth method name is NULL.", fn);
      vix_free_name_array(names, i);
      return false;
    }
    if (strlen(name) > kMaxNameLength) {
      HERROR_DEBUG(0, "%s: auth method name is too long %s", fn, name);
      vix_free_name_array(names, i);
      return false;
    }
    names[i] = zaric::copy_text(name);
    if (names[i] == nullptr) {
      HERROR_DEBUG(0, "%s: could not allocate mem.", fn);
      vix_free_name_array(names, i);
      return false;
    }
  }
  *out_names = names;
  return true;
}

// Filters |list| and hands out copies of what is left.
int FilterAndCopy(vix_env *vix, MethodList *list, int *out_count, char ***out_names) {
  list->count = filter_method_array(vix, list->methods, list->count);
  char **names = nullptr;
  if (!CopyMethodNames("policy_query", list->count, list->methods, &names)) {
    return -1;
  }
  *out_count = list->count;
  *out_names = names;
  return 0;
}

// Asks the policy once: the session's methods in |*out|, or false.
bool QueryOnce(PM_policy *policy, const char *fn, const char *src, const char *dst, int direction,
               uint16_t port, const char *service, MethodList *out, int *out_result) {
  SessionPtr session(PM_session_init(src, dst, direction, ntohs(port), service));
  if (session == nullptr) {
    HERROR_DEBUG(0, "%s: could not initialize session.", fn);
    *out_result = -1;
    return false;
  }
  out->reset();
  *out_result = PM_policy_query(policy, session.get(), &out->count, &out->methods);
  if (*out_result != PM_SUCCESS) {
    // The policy leaves the outputs untouched on failure.
    out->count = 0;
    out->methods = nullptr;
    return false;
  }
  return true;
}

// Picks the client's method from its own (filtered) list and the offered
// names.
const char *Choose(vix_env *vix, MethodList *own, int count, char *const *offered) {
  own->count = filter_method_array(vix, own->methods, own->count);
  MethodList theirs;
  if (build_methods_array(count, offered, &theirs.methods) != 0) {
    HERROR_DEBUG(0, "policy_choose: could not build methods array");
    return nullptr;
  }
  theirs.count = count;
  zaric::UniqueWith<PM_method, PM_method_destroy> chosen(
      PM_policy_choose(own->count, own->methods, theirs.count, theirs.methods));
  const char *name =
      chosen == nullptr ? nullptr : vix_auth_handler_name(vix, PM_method_get_name(chosen.get()));
  if (name == nullptr) {
    HERROR_DEBUG(0, "policy_choose: choose failed.");
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// The address exchange

int exchange_names(KtConn *conn, int return_state, void *opaque) noexcept {
  if (conn == nullptr) {
    return KTASYNC_HANDLER_ERROR;
  }
  if (conn->vix_version <= kLastVersionWithoutExchange) {
    uint32_t addr = peeraddr(conn->id);
    if (addr == INADDR_NONE) {
      HERROR_DEBUG(0, "exchange_names: %d: peeraddr() failed", conn->id);
      return ExchangeFailed(conn, "Exchange names: could not get peer address from connection");
    }
    if (!SetPeerAddresses(conn, &addr, 1)) {
      return ExchangeFailed(conn, "Exchange names: could not save peer's ips");
    }
    conn->state = return_state;
    return KTASYNC_HANDLER_CONTINUE;
  }
  if (ktasync_handler_call(conn, exchange_names_handler, return_state) != 1) {
    return ExchangeFailed(conn, "Exchange names: could not exchange IP addresses with peer");
  }
  // The method data is not the exchange's to destroy.
  ktasync_set_opaque(conn, opaque, nullptr);
  return exchange_names_handler(conn, nullptr, 0);
}

int exchange_names_plain(KtConn *conn, int return_state) noexcept {
  return exchange_names(conn, return_state, nullptr);
}

// ---------------------------------------------------------------------------
// Names and method lists

int call_handlers_list(vix_env *vix, KtConn *conn, const char *src, const char *dst, char *out,
                       int out_len) noexcept {
  if (dst == nullptr || out == nullptr || out_len <= 0) {
    return -1;
  }
  if (!vix_name_is_local(dst)) {
    lst_list *hooks = vix_get_conversion_hooks(vix);
    for (lst_element *e = lst_next(hooks); e != nullptr; e = lst_next(e)) {
      auto *hook = static_cast<vix_conversion_hook *>(e->value);
      if (hook == nullptr || hook->func == nullptr) {
        continue;
      }
      int rc = hook->func(conn, src, dst, out, out_len, hook->arg);
      if (rc == 0) {
        HERROR_DEBUG(0, "call_handlers_list: conversion success.");
        return 0;
      }
      if (rc == 1) {
        HERROR_DEBUG(0, "call_handlers_list: no conversion.");
      } else if (rc == 2) {
        HERROR_DEBUG(0, "call_handlers_list: fatal error.");
        return -1;
      }
    }
    HERROR_DEBUG(0, "call_handlers_list: no conversion done, set %s as vix name", dst);
  }
  // A name cut to fit would be another name, with other rules.
  if (strlen(dst) > kMaxNameLength ||
      QvSnprintf(out, static_cast<size_t>(out_len), "%s", dst) < 0) {
    HERROR_DEBUG(0, "call_handlers_list: vix name is too long %s", dst);
    return -1;
  }
  return 0;
}

int filter_method_array(vix_env *vix, PM_method **methods, int count) noexcept {
  if (methods == nullptr || count <= 0) {
    return 0;
  }
  int kept = 0;
  for (int i = 0; i < count; i++) {
    PM_method *method = methods[i];
    methods[i] = nullptr;
    const char *name = PM_method_get_name(method);
    if (name != nullptr && strcmp(name, kVixLocalIpCheck) != 0 &&
        vix_find_auth_handler(vix, name) != nullptr) {
      methods[kept++] = method;
      continue;
    }
    HERROR_DEBUG(0,
                 "filter_method_array: auth method %s not initialized, remove it from query "
                 "result.",
                 name == nullptr ? "(null)" : name);
    if (method != nullptr) {
      PM_method_destroy(method);
    }
  }
  return kept;
}

int build_methods_array(int count, char *const *names, PM_method ***out_methods) noexcept {
  if (count < 0 || (count > 0 && names == nullptr) || out_methods == nullptr) {
    return -1;
  }
  MethodList list;
  list.methods = static_cast<PM_method **>(calloc(static_cast<size_t>(count) + 1, sizeof(void *)));
  if (list.methods == nullptr) {
    HERROR_DEBUG(0, "build_methods_array: could not allocate mem.");
    return -1;
  }
  list.count = count;
  for (int i = 0; i < count; i++) {
    list.methods[i] = PM_method_create(names[i]);
    if (list.methods[i] == nullptr) {
      HERROR_DEBUG(0, "build_methods_array: could not initialize method.");
      return -1;
    }
  }
  int n = 0;
  list.release(&n, out_methods);
  return 0;
}

// ---------------------------------------------------------------------------
// Queries

int make_policy_queries(PM_policy *policy, const char *src, const KtPeer *peer, int direction,
                        const char *service, uint16_t port, int *out_count,
                        PM_method ***out_methods) noexcept {
  if (out_count == nullptr || out_methods == nullptr) {
    return -1;
  }
  int n = KtPeer_ip_count(peer);
  for (int i = 0; i < n; i++) {
    char dst[16];
    kt_inet_ntoa(dst, KtPeer_get_ip(peer, i));
    MethodList list;
    int result = 0;
    if (!QueryOnce(policy, "make_policy_queries", src, dst, direction, port, service, &list,
                   &result)) {
      if (result == -1 || result == PM_NO_MEMORY) {
        return -1;
      }
      continue;
    }
    // A lone "deny" for one of the peer's addresses leaves the others to
    // be asked.
    const char *only = list.count == 1 ? PM_method_get_name(list.methods[0]) : nullptr;
    if (only != nullptr && strcmp(only, "deny") == 0) {
      continue;
    }
    list.release(out_count, out_methods);
    return 0;
  }
  HERROR_DEBUG(0, "make_policy_queries: could not answer policy query");
  return -1;
}

int policy_query(vix_env *vix, KtConn *conn, const char *src, const char *dst, uint16_t port,
                 const char *service, int *out_count, char ***out_names) noexcept {
  if (out_count == nullptr || out_names == nullptr) {
    return -1;
  }
  HERROR_DEBUG(0, "policy_query: src : %s dst : %s", src == nullptr ? "(null)" : src,
               dst == nullptr ? "(null)" : dst);
  // A peer whose socket address is not local names itself unchecked, and
  // the name picks the rules: it must not pass itself off as this host and
  // get the rules written for the host itself. Its claim is dropped and it
  // is known by its socket address, as its claimed addresses are.
  char socket_text[16];
  if (conn != nullptr && dst != nullptr && ktasync_islocal(conn) == 0 && ClaimsThisHost(vix, dst)) {
    HERROR_DEBUG(0, "policy_query: %d: peer is not local: its claim of %s is dropped", conn->id,
                 dst);
    dst = kt_inet_ntoa(socket_text, conn->peer_addr);
  }
  char converted[kMaxNameLength + 1];
  if (call_handlers_list(vix, conn, src, dst, converted, sizeof(converted)) != 0) {
    return -1;
  }
  MethodList list;
  int result = 0;
  if (!QueryOnce(vix_get_policy(vix), "policy_query", src, converted, PM_INBOUND, port, service,
                 &list, &result)) {
    return -1;
  }
  return FilterAndCopy(vix, &list, out_count, out_names);
}

int policy_query_by_address(vix_env *vix, const char *src, const KtPeer *peer, uint16_t port,
                            const char *service, int *out_count, char ***out_names) noexcept {
  if (out_count == nullptr || out_names == nullptr) {
    return -1;
  }
  MethodList list;
  if (make_policy_queries(vix_get_policy(vix), src, peer, PM_INBOUND, service, port, &list.count,
                          &list.methods) != 0) {
    HERROR_DEBUG(0, "policy_query: Could not answer policy query");
    return -1;
  }
  return FilterAndCopy(vix, &list, out_count, out_names);
}

const char *policy_choose(vix_env *vix, KtConn *conn, const char *src, const char *dst,
                          uint16_t port, const char *service, int count,
                          char *const *offered) noexcept {
  char converted[kMaxNameLength + 1];
  if (call_handlers_list(vix, conn, src, dst, converted, sizeof(converted)) != 0) {
    return nullptr;
  }
  SessionPtr session(PM_session_init(src, converted, PM_OUTBOUND, ntohs(port), service));
  if (session == nullptr) {
    HERROR_DEBUG(0, "policy_choose: could not initialize session");
    return nullptr;
  }
  MethodList own;
  if (PM_policy_query(vix_get_policy(vix), session.get(), &own.count, &own.methods) != PM_SUCCESS) {
    own.count = 0;
    own.methods = nullptr;
    HERROR_DEBUG(0, "policy_choose: Could not answer client policy query");
    return nullptr;
  }
  return Choose(vix, &own, count, offered);
}

const char *policy_choose_by_address(vix_env *vix, const char *src, const KtPeer *peer,
                                     uint16_t port, const char *service, int count,
                                     char *const *offered) noexcept {
  MethodList own;
  if (make_policy_queries(vix_get_policy(vix), src, peer, PM_OUTBOUND, service, port, &own.count,
                          &own.methods) != 0) {
    HERROR_DEBUG(0, "policy_choose: Could not answer client policy query");
    return nullptr;
  }
  return Choose(vix, &own, count, offered);
}

// ---------------------------------------------------------------------------
// The local-service check

namespace {

// 2 when the policy lets the local peer use |service| unauthenticated
// ("local_ipcheck" among its methods), 1 when not, -1 on error.
int ktd_localservice_query(vix_env *vix, KtConn *conn, uint16_t port, const char *service,
                           int side) {
  char dst[16];
  kt_inet_ntoa(dst, conn->peer_addr);
  MethodList list;
  int result = 0;
  if (!QueryOnce(vix_get_policy(vix), "policy_query", "127.0.0.1", dst, side, port, service, &list,
                 &result)) {
    return -1;
  }
  char **names = nullptr;
  if (!CopyMethodNames("policy_query", list.count, list.methods, &names)) {
    return -1;
  }
  int answer = 1;
  for (int i = 0; i < list.count; i++) {
    if (strcmp(names[i], kVixLocalIpCheck) == 0) {
      answer = 2;
    }
  }
  vix_free_name_array(names, list.count);
  return answer;
}

}  // namespace

int ktd_localservice(vix_env *vix, KtConn *conn, uint16_t port, const char *service,
                     int side) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  if (ktasync_islocal(conn) == 0) {
    return 0;
  }
  HERROR_DEBUG(0, "ktd_localservice: peer ip is local");
  switch (ktd_localservice_query(vix, conn, port, service, side)) {
    case 2:
      return 1;
    case 1:
      HERROR_DEBUG(0, "ktd_localservice: peer ip check not allowed for service %s.", service);
      return 0;
    default:
      HERROR_DEBUG(0, "ktd_localservice: error checking policy.");
      return -1;
  }
}
