// Comms: creation and reuse, the binding to an asynchronous connection with
// the header reader, connect completions, signals, and destruction.
#include "sdk/zaric_comm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "platform/loop/ktasync.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_ping.h"
#include "sdk/zaric_session.h"
#include "securechannel/vix_interface.h"

namespace {

constexpr int kDefaultSessionHash = 256;
// The type of a comm whose peer could not be placed: it matches no
// transport, so zaric_get_comm fails on it as a bad comm type, and the debug
// lines show the value.
constexpr int kUnresolved = -123;

void DestroyTimer(void *arg) {
  zaric_destroy_comm(static_cast<ZaricComm *>(arg));
}

// Frees the record of a comm whose teardown is done.
void FreeComm(ZaricComm *comm) {
  free(comm->auth_error_text);
  comm->auth_error_text = nullptr;
  free(comm);
}

int SessionHashSize(ZaricEntity *local) {
  if (zaric_get_conf(local->env, "zaric_client", "default_session_hash_size", nullptr) != nullptr) {
    return kDefaultSessionHash;
  }
  if ((local->flags & ZARIC_ENT_SINGLE_SESSION) != 0) {
    return 1;
  }
  int half = local->session_multiplicity / 2;
  if (local->session_multiplicity != 0 && half > 0) {
    return half;
  }
  return kDefaultSessionHash;
}

// Fails zaric_get_comm after a half-made comm: destroys it and sets |code|
// (kZaricErrNone leaves the code as it is).
ZaricComm *FailComm(ZaricComm *comm, ZaricErrorCode code) {
  zaric_destroy_comm(comm);
  if (code != kZaricErrNone) {
    ZARIC_SET_ERRNO(code);
  }
  return nullptr;
}

ZaricTcpConn *NewTcpRecord(ZaricComm *comm, ZaricEntity *source, size_t size) {
  auto *tcp = static_cast<ZaricTcpConn *>(calloc(1, size));
  if (tcp == nullptr) {
    return nullptr;
  }
  tcp->max_buffer = source->conn_buf_size;
  tcp->no_nagle = source->no_nagle;
  comm->transport = tcp;
  return tcp;
}

ZaricComm *ActiveTcp(ZaricComm *comm) {
  ZaricEntity *peer = comm->peer;
  if (peer == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: no peer entity for an outgoing connection");
    return FailComm(comm, kZaricErrBadArgument);
  }
  ZaricTcpConn *tcp = NewTcpRecord(comm, peer, sizeof(ZaricTcpConn));
  if (tcp == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate memory for tcp-conn");
    return FailComm(comm, kZaricErrNoMemory);
  }
  // ktasync_connect tells its completion of a failure before it returns
  // NULL, and the completion destroys the comm: the status word says so, so
  // that the comm is not destroyed twice.
  int status = -1;
  tcp->connect_status = &status;
  KtConn *conn = ktasync_connect(comm->local->env->t_env, peer->ip, peer->port, KTASYNC_ANY_PORT,
                                 zaric_ktasync_connected, comm, ZARIC_CONNECT_TIMEOUT_MS);
  if (conn == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: error in ktasync_connect");
    if (status == 1) {
      return nullptr;  // the completion has destroyed the comm
    }
    tcp->connect_status = nullptr;
    return FailComm(comm, kZaricErrNotConnected);
  }
  tcp->connect_status = nullptr;
  tcp->conn = conn;
  return comm;
}

ZaricComm *Internal(ZaricComm *comm, ZaricComm *peer_comm) {
  auto *rec = static_cast<ZaricInternalConn *>(calloc(1, sizeof(ZaricInternalConn)));
  if (rec == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate memory for inter-conn");
    return FailComm(comm, kZaricErrNoMemory);
  }
  comm->transport = rec;
  if (peer_comm == nullptr) {
    if (comm->peer == nullptr) {
      HERROR_DEBUG(0, "zaric_get_comm: Unable to create comm in peer..");
      return FailComm(comm, kZaricErrBadArgument);
    }
    peer_comm = zaric_get_comm(comm->peer, comm->local, ZARIC_COMM_INTERNAL, 1, comm, 0);
    if (peer_comm == nullptr) {
      HERROR_DEBUG(0, "zaric_get_comm: Unable to create comm in peer..");
      return FailComm(comm, kZaricErrNone);  // keeps what zaric_get_comm set
    }
  }
  rec->peer = peer_comm;
  comm->flags |= ZARIC_COMM_CONNECTED;
  return comm;
}

ZaricComm *ActiveAuth(ZaricComm *comm) {
  ZaricEntity *peer = comm->peer;
  if (peer == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: no peer entity for an outgoing connection");
    return FailComm(comm, kZaricErrBadArgument);
  }
  auto *ctx = static_cast<ZaricAuthOpaque *>(calloc(1, sizeof(ZaricAuthOpaque)));
  if (ctx == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to malloc auth_opaque");
    return FailComm(comm, kZaricErrNoMemory);
  }
  auto *auth = reinterpret_cast<ZaricAuthConn *>(NewTcpRecord(comm, peer, sizeof(ZaricAuthConn)));
  if (auth == nullptr) {
    free(ctx);
    HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate memory for auth-conn");
    return FailComm(comm, kZaricErrNoMemory);
  }
  auth->auth_type = zaric_get_auth_type(peer, 0);
  int status = -1;
  ctx->comm = comm;
  ctx->status = &status;
  auth->pending = ctx;
  int rc = zaric_vix_connect(comm->local, peer, peer->ip, peer->auth_port,
                             zaric_auth_client_connected, ctx);
  if (status == 1) {
    // The completion ran inside the call, failed and destroyed the comm;
    // it also freed the context.
    HERROR_DEBUG(0, "zaric_get_comm: error in zaric_vix_connect. COMM  destroyed");
    return nullptr;
  }
  if (status == -1) {
    ctx->status = nullptr;  // the completion is still to come, or never
  }
  if (rc != 0) {
    HERROR_DEBUG(0, "zaric_get_comm: error in zaric_vix_connect");
    zaric_destroy_comm(comm);
    if (status == -1) {
      free(ctx);  // no completion will come to free it
    }
    return nullptr;
  }
  return comm;
}

// Delivers |signal| to the sessions of |comm| whose identifiers are listed,
// each looked up again: a hook may end or add sessions. False when the comm
// was destroyed by a hook.
bool NotifySessions(ZaricComm *comm, ZaricSignalFunc hook, int signal) {
  // Up to 16 identifiers stay on the stack, enough for most comms, so that a
  // signal allocates nothing.
  constexpr int kInline = 16;
  uint32_t inline_ids[kInline];
  std::unique_ptr<uint32_t[]> more;
  uint32_t *ids = inline_ids;
  int n = 0;
  HashTable *table = comm->sessions;
  if (table == nullptr) {
    return true;
  }
  if (table->count > kInline) {
    more.reset(new (std::nothrow) uint32_t[static_cast<size_t>(table->count)]);
    if (more == nullptr) {
      HERROR_DEBUG(0, "zaric_comm_notify: no memory for %d sessions", table->count);
      return true;
    }
    ids = more.get();
  }
  for (HashEntry *e : zaric::hash_entries(table)) {
    ids[n++] = static_cast<uint32_t>(zaric::hash_word_value(e->key));
  }
  zaric::CommHold hold(comm);
  for (int i = 0; i < n; ++i) {
    auto *session =
        static_cast<ZaricSession *>(hash_lookup(comm->sessions, zaric::hash_word(ids[i])));
    if (session != nullptr) {
      hook(session, signal, nullptr);
    }
    if (hold.gone()) {
      return false;
    }
  }
  return true;
}

void DestroySessions(ZaricComm *comm) {
  if (comm->sessions == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "Destroying comm %p with %d active sessions", static_cast<void *>(comm),
               hash_count(comm->sessions));
  // An authenticated comm that the secure channel refused ends its sessions
  // with VIX_FAILURE, so that their deletors can tell a refused
  // authentication from a lost connection.
  int reason =
      comm->type == ZARIC_COMM_AUTH && comm->auth_error_code != 0 ? VIX_FAILURE : COMM_IS_DEAD;
  // Each session leaves the table before its hooks run, so that no hook can
  // leave a freed session in it. The table is read again after each: a hook
  // that destroys the entity has the rest destroyed at once, table and all
  // (comm_forget_entity). Sessions go in table order, each the first entry
  // left. Deletions leave the buckets before the current one empty, so the
  // walk resumes there: a comm with many sessions costs one pass over its
  // buckets rather than one per session. A hook that adds a session may put
  // it, or move others by making the table grow, into a bucket already
  // passed: then the walk starts again from the first bucket.
  int bucket = 0;
  while (comm->sessions != nullptr && comm->sessions->count > 0) {
    HashTable *table = comm->sessions;
    if (bucket > table->mask) {
      bucket = 0;
    }
    HashEntry *e = table->buckets[bucket];
    if (e == nullptr) {
      ++bucket;
      continue;
    }
    auto *session = static_cast<ZaricSession *>(e->value);
    hash_delete(table, e->key);
    if (session == nullptr) {
      continue;
    }
    zaric::comm_uncount_session(comm, session);
    // A session whose destruction is under way (one of its deletors
    // destroyed this comm) finishes it by itself.
    if ((session->flags & zaric::kSessionDestroying) != 0) {
      continue;
    }
    uint32_t added = comm->added;
    if ((session->flags & ZARIC_SESS_NO_PEER) == 0 || (session->flags & ZARIC_SESS_ON_VOID) != 0 ||
        zaric_session_move_to_void_comm(session) != 0) {
      zaric_destroy_session(session, reason);
    }
    if (comm->added != added) {
      bucket = 0;
    }
  }
  hash_destroy(comm->sessions);
  comm->sessions = nullptr;
  comm->needing = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Holds and the delayed destruction

zaric::CommHold::~CommHold() {
  if (comm_ != nullptr && --comm_->holds == 0 && comm_->type == ZARIC_COMM_FREED) {
    FreeComm(comm_);
  }
}

void zaric::comm_schedule_destroy(ZaricComm *comm, int ms) noexcept {
  if (comm == nullptr || comm->local == nullptr) {
    return;
  }
  zaric_schedule(comm->local->env, ms, DestroyTimer, comm);
}

void zaric::comm_cancel_destroy(ZaricComm *comm) noexcept {
  if (comm == nullptr || comm->local == nullptr) {
    return;
  }
  zaric_deschedule(comm->local->env, DestroyTimer, comm);
}

// ---------------------------------------------------------------------------
// Creation

int zaric_resolve_comm_type(ZaricEntity *local, ZaricEntity *peer) noexcept {
  int type = kUnresolved;
  if (peer != nullptr && local != nullptr && (peer->flags & ZARIC_ENT_SERVER_RUNNING) != 0 &&
      peer->env == local->env) {
    type = ZARIC_COMM_INTERNAL;
  } else if (peer != nullptr && peer->auth_port != 0 && peer->ip != 0) {
    type = ZARIC_COMM_AUTH;
  } else if (peer != nullptr && peer->port != 0 && peer->ip != 0) {
    type = ZARIC_COMM_TCP;
  } else {
    HERROR_DEBUG(0, "Unable to resolve comm type...");
    ZARIC_SET_ERRNO(kZaricErrUnknownCommType);
  }
  HERROR_DEBUG(0, "c=%p s=%p comm_type=%d\n", static_cast<void *>(local), static_cast<void *>(peer),
               type);
  return type;
}

ZaricComm *zaric_get_comm(ZaricEntity *local, ZaricEntity *peer, int type, int passive,
                          void *conn_or_peer, uint32_t key) noexcept {
  if (local == nullptr || local->env == nullptr || local->comms == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: NULL local entity");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  // A session deletor run by the entity's destruction must not give it a new
  // comm to destroy, or a deletor that reopens its session would never let
  // the destruction end.
  if ((local->flags & ZARIC_ENT_DESTROYING) != 0) {
    HERROR_DEBUG(0, "zaric_get_comm: entity %p is being destroyed", static_cast<void *>(local));
    ZARIC_SET_ERRNO(kZaricErrNotConnected);
    return nullptr;
  }
  ZaricEnv *env = local->env;
  if (passive != 0) {
    if ((local->flags & ZARIC_ENT_SERVER_RUNNING) == 0) {
      HERROR_DEBUG(0, "zaric_get_comm: Server %p not running. Cannot create comm to it.",
                   static_cast<void *>(local));
      ZARIC_SET_ERRNO(kZaricErrServerNotRunning);
      return nullptr;
    }
  } else if (auto *found =
                 static_cast<ZaricComm *>(hash_lookup(local->comms, zaric::hash_word(key)));
             found != nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: found comm for ent=%" PRIxPTR ", key=%x",
                 zaric::ptr_value(local), key);
    int mult = local->session_multiplicity;
    int nsessions = found->sessions != nullptr ? hash_count(found->sessions) : 0;
    bool full =
        mult != 0 && mult != -1 && static_cast<unsigned>(nsessions) >= static_cast<unsigned>(mult);
#if ZARIC_OLDREV
    // The older revision looks at no state of the comm but one: a comm that
    // broke the protocol goes at the next turn and never carries a session.
    constexpr int kUnusable = ZARIC_COMM_CONDEMNED;
#else
    // A comm on its way out (closed: its sessions' deletors are running) is
    // never handed out again.
    constexpr int kUnusable = ZARIC_COMM_CLOSED | ZARIC_COMM_IDLE | ZARIC_COMM_CONDEMNED;
#endif
    if ((found->state & kUnusable) == 0 && !full) {
      return found;
    }
    // The comm keeps serving its sessions under a key of its own; a new one
    // takes this key.
    uint32_t alt = zaric_env_next_id(env);
    HERROR_DEBUG(0, "zaric_get_comm: session mult: changing comm: nsessions = %d, alt_key: %p",
                 nsessions, zaric::hash_word(alt));
    if (hash_insert(local->comms, zaric::hash_word(alt), found) == 0) {
      HERROR_DEBUG(0, "zaric_get_comm: Unable to insert comm to hash table.");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return nullptr;
    }
    hash_delete(local->comms, zaric::hash_word(key));
    found->key = alt;
  }

  HERROR_DEBUG(0,
               "zaric_get_comm: creating comm for ent=%" PRIxPTR "  peer=%" PRIxPTR
               " passive=%d key=%x info=%" PRIxPTR,
               zaric::ptr_value(local), zaric::ptr_value(peer), passive, key,
               zaric::ptr_value(conn_or_peer));
  auto *comm = static_cast<ZaricComm *>(calloc(1, sizeof(ZaricComm)));
  if (comm == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate comm.");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  if (type == ZARIC_COMM_RESOLVE) {
    type = zaric_resolve_comm_type(local, peer);
  }
  comm->local = local;
  comm->peer = peer;
  comm->type = type;
  comm->id = zaric_env_next_id(env);
  comm->key = passive != 0 ? comm->id : key;
  if (passive != 0) {
    comm->flags |= ZARIC_COMM_PASSIVE;
  }
  // The reassembly limit comes from where the connection's other settings
  // come from: a server's own entity for what it accepted, the description
  // of the server for an outgoing comm.
  ZaricEntity *settings = passive == 0 && peer != nullptr ? peer : local;
  comm->max_dg_size = static_cast<uint32_t>(settings->max_dg_size);

  int size = SessionHashSize(local);
  HERROR_DEBUG(0, "zaric_get_comm: Creating session hash (size=%d)", size);
  comm->sessions = hash_create_plain(size, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (comm->sessions == nullptr) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to create session-list");
    return FailComm(comm, kZaricErrNoMemory);
  }
  // The table grows with its sessions, so that finding one stays cheap on a
  // comm that carries a hundred thousand of them.
  hash_set_resize_mode(comm->sessions, &zaric::kHashGrowOnly);
  if (hash_insert(local->comms, zaric::hash_word(comm->key), comm) == 0) {
    HERROR_DEBUG(0, "zaric_get_comm: Unable to insert comm to hash table.");
    return FailComm(comm, kZaricErrNoMemory);
  }
  HERROR_DEBUG(0, "zaric_get_comm: ADDING comm=%p to ent=%p with key=%x", static_cast<void *>(comm),
               static_cast<void *>(local), comm->key);

  switch (type) {
    case ZARIC_COMM_TCP:
      if (conn_or_peer != nullptr) {
        if (NewTcpRecord(comm, local, sizeof(ZaricTcpConn)) == nullptr) {
          HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate memory for tcp-conn");
          return FailComm(comm, kZaricErrNoMemory);
        }
        zaric_listen_to_port(static_cast<KtConn *>(conn_or_peer), comm);
        return comm;
      }
      return ActiveTcp(comm);
    case ZARIC_COMM_INTERNAL:
      return Internal(comm, static_cast<ZaricComm *>(conn_or_peer));
    case ZARIC_COMM_VOID:
      return comm;
    case ZARIC_COMM_AUTH:
      if (conn_or_peer != nullptr) {
        auto *auth =
            reinterpret_cast<ZaricAuthConn *>(NewTcpRecord(comm, local, sizeof(ZaricAuthConn)));
        if (auth == nullptr) {
          HERROR_DEBUG(0, "zaric_get_comm: Unable to allocate memory for auth-conn");
          return FailComm(comm, kZaricErrNoMemory);
        }
        auth->auth_type = zaric_get_auth_type(local, 1);
        zaric_listen_to_port(static_cast<KtConn *>(conn_or_peer), comm);
        return comm;
      }
      return ActiveAuth(comm);
    default:
      HERROR_DEBUG(0, "zaric_get_comm: Bad comm_type = %d.", type);
      return FailComm(comm, kZaricErrUnknownCommType);
  }
}

// ---------------------------------------------------------------------------
// The connection of a TCP or authenticated comm

void zaric_listen_to_port(KtConn *conn, ZaricComm *comm) noexcept {
  ZaricTcpConn *tcp = comm != nullptr ? zaric::comm_tcp(comm) : nullptr;
  if (conn == nullptr || tcp == nullptr) {
    HERROR_DEBUG(0, "zaric_listen_to_port: NULL conn or comm");
    return;
  }
  HERROR_DEBUG(0, "Attaching conn %" PRIxPTR " to comm %" PRIxPTR, zaric::ptr_value(conn),
               zaric::ptr_value(comm));
#if ZARIC_OLDREV
  // The older revision knows no per-connection buffer limit (every buffer
  // may grow to the connection layer's 1 MB) and no Nagle switch.
  constexpr bool kNoNagleSwitch = false;
#else
  if (tcp->max_buffer <= 0 ||
      ktasync_set_max_buffer(conn, static_cast<uint32_t>(tcp->max_buffer)) != 0) {
    HERROR_DEBUG(0, "zaric_set_ktasync_conn: failed to set max buffer size");
  }
  const bool kNoNagleSwitch = true;
#endif
  if (kNoNagleSwitch && tcp->no_nagle != 0) {
    int on = 1;
    if (setsockopt(conn->id, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      zaric::error(0, -1, "zaric_listen_to_port: failed to disable Nagle's algorithm");
    }
  } else if (comm->type == ZARIC_COMM_AUTH) {
    // The handshake ran without Nagle's algorithm; the comm gets it back.
    int off = 0;
    setsockopt(conn->id, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  }
  ktasync_set_opaque(conn, comm, nullptr);
  tcp->conn = conn;
  conn->handler = zaric_comm_read_handler;
  conn->end_func = zaric_conn_destroy_handler;
  ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
  if (comm->type == ZARIC_COMM_TCP) {
    // A plain comm reads whole datagrams' worth at a time; an authenticated
    // one leaves its bytes to the secure channel's transport.
    ktasync_set_flags(conn, KTASYNC_READ_AHEAD);
  }
  conn->timeout_handler = zaric_conn_timeout_handler;
  conn->timeout = ZARIC_CONN_IDLE_TIMEOUT_MS;
  // The handler's state: 1 while a header is awaited, 2 while the body it
  // announced is.
  conn->state = 1;
  ktasync_conn_get(conn, ZARIC_DG_HEADER_LEN);
  ktasync_set_events(conn);
}

namespace {

// The output |comm| holds for its peer and has not sent yet: the unsent
// bytes of the connection and the memory of the send queue.
size_t QueuedOutput(const ZaricComm *comm, const KtConn *conn) {
  return static_cast<size_t>(conn->out_len - conn->out_sent) + comm->send_queue.bytes;
}

// The output an accepted comm may hold before it stops reading: the
// connection's maximum buffer (the entity's conn_buf_size, 1 MB unless
// set), which its output buffer cannot pass anyway.
size_t OutputLimit(const KtConn *conn) {
  uint32_t max = 0;
  ktasync_get_max_buffer(conn, &max);
  return max;
}

// The SDK's own answers (version replies, RESET, RPC no-waiter answers,
// pings) are sent forced and never dropped, so a peer that sends requests
// and never reads the answers would have them queued without end. The
// input is bounded instead: while an accepted comm holds more output than
// its limit, it reads nothing more from that peer, and it reads again once
// the output has drained below half the limit. Only the accepting side of a
// connection holds its input: were both sides to hold, two peers that each
// send more than the limit before reading would wait on each other forever.
void HoldInputWhileBacklogged(ZaricComm *comm, ZaricTcpConn *tcp, KtConn *conn) {
  if ((comm->flags & ZARIC_COMM_PASSIVE) == 0 || tcp->input_held != 0 ||
      QueuedOutput(comm, conn) <= OutputLimit(conn)) {
    return;
  }
  tcp->input_held = 1;
  ktasync_suspend_read(conn);
}

void ReleaseInputOnceDrained(ZaricComm *comm, ZaricTcpConn *tcp, KtConn *conn) {
  if (tcp->input_held == 0 || QueuedOutput(comm, conn) >= OutputLimit(conn) / 2) {
    return;
  }
  tcp->input_held = 0;
  // A read suspension of a session outlasts this one.
  if (comm->read_suspend == 0 && conn->in_state == KTASYNC_IN_SUSPENDED) {
    ktasync_conn_resume_read(conn);
  }
}

}  // namespace

int zaric_comm_read_handler(KtConn *conn, void *data, int len) noexcept {
  auto *comm = static_cast<ZaricComm *>(conn->opaque);
  if (comm == nullptr) {
    return 1;
  }
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  if (tcp == nullptr) {
    return 1;
  }
  if (data == nullptr) {
    // The output has drained.
    zaric::CommHold hold(comm);
    zaric_comm_flush_queue(comm);
    if (!hold.gone()) {
      ReleaseInputOnceDrained(comm, tcp, conn);
    }
    ktasync_set_events(conn);
    return 1;
  }
  ZaricDatagram *rdg = &tcp->rdg;
  if (conn->state == 1) {
    if (len != ZARIC_DG_HEADER_LEN) {
      HERROR_DEBUG(0, "Bad length..");
      ZARIC_SET_ERRNO(kZaricErrBadDatagram);
      return -1;
    }
    memcpy(&rdg->header, data, ZARIC_DG_HEADER_LEN);
    // In 64 bits, so that a total near 0xFFFFFFFF is refused rather than
    // wrapped into a small body length.
    int64_t body = static_cast<int64_t>(zaric::dg_total_length(rdg)) - ZARIC_DG_HEADER_LEN;
    if (body < 0 || body > ZARIC_MAX_DG_PAYLOAD) {
      HERROR_DEBUG(0, "Bad datagram header. killing connection l=%" PRId64, body);
      ZARIC_SET_ERRNO(kZaricErrBadDatagram);
      return -1;
    }
    if (body >= 1) {
      conn->state = 2;
      ktasync_conn_get(conn, static_cast<uint32_t>(body));
      return 1;
    }
    len = 0;
  } else if (conn->state == 2) {
    if (zaric::dg_total_length(rdg) != static_cast<uint32_t>(len) + ZARIC_DG_HEADER_LEN) {
      HERROR_DEBUG(0, "Bad datagram length");
      ZARIC_SET_ERRNO(kZaricErrBadDatagram);
      return -1;
    }
  } else {
    HERROR_DEBUG(0, "zaric_comm_read_handler: bad state %d", conn->state);
    ZARIC_SET_ERRNO(kZaricErrBadDatagram);
    return -1;
  }
  rdg->data = len > 0 ? static_cast<uint8_t *>(data) : nullptr;
  rdg->used = len;
  rdg->capacity = 0;
  rdg->read_pos = 0;
  rdg->grow = 0;
  conn->state = 1;
  ktasync_conn_get(conn, ZARIC_DG_HEADER_LEN);
  if ((comm->state & (ZARIC_COMM_CLOSED | ZARIC_COMM_CONDEMNED)) != 0) {
    return 1;  // condemned: nothing it reads is dispatched any more
  }
  // The demultiplexer gets a copy of the record: a hook may destroy the
  // comm, and with it the receive record, while the datagram is in use.
  ZaricDatagram dg = *rdg;
  zaric::CommHold hold(comm);
  zaric_demultiplex_datagram(comm, &dg);
  if (!hold.gone()) {
    HoldInputWhileBacklogged(comm, tcp, conn);
  }
  ktasync_set_events(conn);
  return 1;
}

int zaric_conn_timeout_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  auto *comm = static_cast<ZaricComm *>(conn->opaque);
  int nsessions = comm != nullptr && comm->sessions != nullptr ? hash_count(comm->sessions) : 0;
#if ZARIC_OLDREV
  // The older revision never ends a connection for its silence: the timeout
  // only logs, sessions or not.
  constexpr bool kKeepIdle = true;
#else
  constexpr bool kKeepIdle = false;
#endif
  // Silence ends only a connection that carries no session: one with sessions
  // stays, and their own timers and keep-alives judge the peer.
  if (nsessions > 0) {
    HERROR_DEBUG(0,
                 "resched timeout to conn_id=%d, conn=%" PRIxPTR ", comm=%" PRIxPTR
                 ", due to %d active sessions",
                 conn->id, zaric::ptr_value(conn), zaric::ptr_value(comm), nsessions);
    return 1;
  }
  HERROR_DEBUG(0, "Timeout to conn_id=%d, conn=%" PRIxPTR ", comm=%" PRIxPTR, conn->id,
               zaric::ptr_value(conn), zaric::ptr_value(comm));
  return kKeepIdle ? 1 : 0;
}

void zaric_conn_destroy_handler(KtConn *conn) noexcept {
  auto *comm = static_cast<ZaricComm *>(conn->opaque);
  // The misspelt text is kept byte for byte, like every line the SDK writes.
  HERROR_DEBUG(0, "destroynig conn=%" PRIxPTR " with comm=%" PRIxPTR, zaric::ptr_value(conn),
               zaric::ptr_value(comm));
  if (comm != nullptr) {
    if (ZaricTcpConn *tcp = zaric::comm_tcp(comm); tcp != nullptr) {
      tcp->conn = nullptr;
    }
    conn->opaque = nullptr;
    zaric_destroy_comm(comm);
  }
  HERROR_DEBUG(0, "kill conn %d.", conn->id);
}

int zaric_ktasync_connected(KtConn *conn, void *opaque, int err) noexcept {
  (void)err;
  auto *comm = static_cast<ZaricComm *>(opaque);
  if (comm == nullptr) {
    HERROR_DEBUG(0, "NULL comm in zaric_ktasync_connected.");
    return -1;
  }
  if (conn != nullptr) {
    zaric_listen_to_port(conn, comm);
    HERROR_DEBUG(0, "comm succeeded. ktconn=%" PRIxPTR, zaric::ptr_value(conn));
    zaric_comm_connected(comm);
    return 1;
  }
  HERROR_DEBUG(0, "comm failed to connect %p", static_cast<void *>(comm));
  ZARIC_SET_ERRNO(kZaricErrNotConnected);
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  if (tcp != nullptr && tcp->connect_status != nullptr) {
    *tcp->connect_status = 1;
  }
  zaric::CommHold hold(comm);
  zaric_comm_notify(comm, ZARIC_SIGNAL_CONNECT_FAILED);
  if (hold.gone()) {
    return -1;
  }
  if (tcp != nullptr) {
    tcp->conn = nullptr;  // the connection ends by itself
  }
  zaric_destroy_comm(comm);
  return -1;
}

int zaric_auth_client_connected(KtConn *conn, void *opaque, int err) noexcept {
  auto *ctx = static_cast<ZaricAuthOpaque *>(opaque);
  ZaricComm *comm = ctx != nullptr ? ctx->comm : nullptr;
  bool failed = conn == nullptr;
  if (conn == nullptr) {
    HERROR_DEBUG(0, "zaric_auth_client_connected: connection to server failed.");
  } else if (conn->closed != 0) {
    failed = true;
    int code = vix_conn_get_error_code(conn);
    HERROR_DEBUG(0, "zaric_auth_client_connected: connect failed (%d)", code);
    if (comm != nullptr) {
      comm->auth_error_code = code;
    }
    if (const char *text = vix_conn_get_error_text(conn); text != nullptr) {
      HERROR_DEBUG(0, "zaric_auth_client_connected: %s", text);
      if (comm != nullptr) {
        free(comm->auth_error_text);
        comm->auth_error_text = strdup(text);
      }
    }
  }
  int *status = ctx != nullptr ? ctx->status : nullptr;
  if (status != nullptr) {
    *status = 0;
  }
  free(ctx);
  if (comm != nullptr && comm->type == ZARIC_COMM_AUTH && comm->transport != nullptr) {
    static_cast<ZaricAuthConn *>(comm->transport)->pending = nullptr;
  }
  HERROR_DEBUG(0, "zaric_auth_client_connected:conn=%p opaque=%p err=%d comm=%p",
               static_cast<void *>(conn), opaque, err, static_cast<void *>(comm));
  if (comm == nullptr) {
    if (conn != nullptr) {
      zaric_vix_conn_release(conn);
    }
    return 0;
  }
  int rc = zaric_ktasync_connected(failed ? nullptr : conn, comm, err);
  if (rc == -1 && status != nullptr) {
    *status = 1;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Connected, signals, need

void zaric_comm_connected(ZaricComm *comm) noexcept {
  if (comm == nullptr) {
    HERROR_DEBUG(0, "NULL comm in zaric_comm_connected");
    return;
  }
  comm->flags |= ZARIC_COMM_CONNECTED;
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  // A read suspension asked for before the connection existed takes effect
  // now.
  if (tcp != nullptr && tcp->conn != nullptr && comm->read_suspend != 0) {
    ktasync_suspend_read(tcp->conn);
  }
  // What was queued while connecting goes out first: that also brings the
  // congestion level up to date before the sessions hear CONNECTED and
  // start sending.
  zaric_comm_send_datagram(comm, nullptr, ZARIC_SEND_NORMAL);
  zaric::CommHold hold(comm);
  zaric_comm_notify(comm, ZARIC_SIGNAL_CONNECTED);
  if (hold.gone()) {
    return;
  }
  zaric_comm_flush_queue(comm);
}

void zaric_comm_notify(ZaricComm *comm, int signal) noexcept {
  HERROR_DEBUG(0, "COM %p got signal %d", static_cast<void *>(comm), signal);
  if (comm == nullptr) {
    HERROR_DEBUG(0, "NULL comm in zaric_comm_notify");
    return;
  }
  if (comm->local == nullptr || comm->local->type == nullptr ||
      comm->local->type->signal_hook == nullptr) {
    return;
  }
  NotifySessions(comm, comm->local->type->signal_hook, signal);
}

void zaric_comm_flush_queue(ZaricComm *comm) noexcept {
  if (comm == nullptr) {
    return;
  }
  if (comm->send_queue.first == nullptr) {
    comm->congestion = 0;
    zaric_comm_notify(comm, ZARIC_SIGNAL_QUEUE_EMPTY);
    return;
  }
  zaric_comm_send_datagram(comm, nullptr, ZARIC_SEND_NORMAL);
}

int zaric_comm_is_needed(ZaricComm *comm) noexcept {
  if (comm == nullptr || comm->sessions == nullptr) {
    return 0;
  }
  HERROR_DEBUG(0, "zaric_comm_is_needed:comm %p %d/%d sessions need the comm.",
               static_cast<void *>(comm), comm->needing, comm->sessions->count);
  return comm->needing;
}

size_t zaric_entity_pending_output(const ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    return 0;
  }
  size_t pending = 0;
  for (HashEntry *e : zaric::hash_entries(entity->comms)) {
    const auto *comm = static_cast<const ZaricComm *>(e->value);
    if ((comm->state & ZARIC_COMM_CLOSED) != 0) {
      continue;
    }
    const ZaricTcpConn *tcp = zaric::comm_tcp(comm);
    pending += tcp != nullptr && tcp->conn != nullptr ? QueuedOutput(comm, tcp->conn)
                                                      : comm->send_queue.bytes;
  }
  return pending;
}

namespace {

bool NeedsComm(const ZaricSession *session) {
  return (session->flags & ZARIC_SESS_PEER_ENDED) != 0 ||
         (session->flags & ZARIC_SESS_NO_PEER) == 0;
}

}  // namespace

void zaric::comm_count_session(ZaricComm *comm, ZaricSession *session) noexcept {
  if (comm == nullptr || session == nullptr || (session->flags & kSessionCounted) != 0 ||
      !NeedsComm(session)) {
    return;
  }
  session->flags |= kSessionCounted;
  ++comm->needing;
}

void zaric::comm_uncount_session(ZaricComm *comm, ZaricSession *session) noexcept {
  if (comm == nullptr || session == nullptr || (session->flags & kSessionCounted) == 0) {
    return;
  }
  session->flags &= ~kSessionCounted;
  --comm->needing;
}

// ---------------------------------------------------------------------------
// Destruction

namespace {

// The teardown of each transport, the mirror of its creation: each ends
// what the comm reaches its peer through and frees its transport record.
void TearDownTcp(ZaricComm *comm) {
  auto *tcp = static_cast<ZaricTcpConn *>(comm->transport);
  if (tcp != nullptr && tcp->conn != nullptr) {
    KtConn *conn = tcp->conn;
    tcp->conn = nullptr;
    conn->opaque = nullptr;
    ktasync_end_conn(conn);
  }
  free(tcp);
}

// The peer forgets this comm before it is destroyed in turn.
void TearDownInternal(ZaricComm *comm) {
  auto *rec = static_cast<ZaricInternalConn *>(comm->transport);
  zaric::internal_cancel_delivery(comm);
  if (rec != nullptr) {
    ZaricComm *peer = rec->peer;
    rec->peer = nullptr;
    if (peer != nullptr) {
      if (ZaricInternalConn *peer_rec = zaric::comm_internal(peer); peer_rec != nullptr) {
        peer_rec->peer = nullptr;
      }
      zaric_destroy_comm(peer);
    }
    dg_stack_free(&rec->inbound);
  }
  free(rec);
}

// A void comm has no transport: it only stops being its entity's void comm.
void TearDownVoid(ZaricComm *comm, ZaricEntity *local) {
  if (local != nullptr && local->void_comm == comm) {
    local->void_comm = nullptr;
  }
}

// A connect still under way keeps its context, which forgets the comm.
void TearDownAuth(ZaricComm *comm) {
  auto *auth = static_cast<ZaricAuthConn *>(comm->transport);
  if (auth != nullptr) {
    if (auth->pending != nullptr) {
      auth->pending->comm = nullptr;
    }
    if (KtConn *conn = auth->tcp.conn; conn != nullptr) {
      auth->tcp.conn = nullptr;
      conn->opaque = nullptr;
      zaric_vix_conn_release(conn);
    }
  }
  free(auth);
}

}  // namespace

void zaric_destroy_comm(ZaricComm *comm) noexcept {
  if (comm == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "destroying comm %p", static_cast<void *>(comm));
  if ((comm->state & ZARIC_COMM_CLOSED) != 0) {
    HERROR_DEBUG(0, "zaric_destroy_comm: comm=%p already closed", static_cast<void *>(comm));
    return;
  }
  comm->state |= ZARIC_COMM_CLOSED;

  zaric::keep_alive_cancel(comm);
  if (comm->ping_done != nullptr) {
    ZaricPingEntityDone done = comm->ping_done;
    comm->ping_done = nullptr;
    done(comm->ping_record);
  }
  // Read after the ping's completion, which may have destroyed the entity.
  ZaricEntity *local = comm->local;

  switch (comm->type) {
    case ZARIC_COMM_TCP:
      TearDownTcp(comm);
      break;
    case ZARIC_COMM_INTERNAL:
      TearDownInternal(comm);
      break;
    case ZARIC_COMM_VOID:
      TearDownVoid(comm, local);
      break;
    case ZARIC_COMM_AUTH:
      TearDownAuth(comm);
      break;
    default:
      HERROR_DEBUG(0, "BAD COMM TYPE %d", comm->type);
      break;
  }
  comm->transport = nullptr;

  DestroySessions(comm);
  // A session hook may have destroyed the entity (comm_forget_entity).
  local = comm->local;

  dg_stack_free(&comm->send_queue);
  free(comm->reasm.buffer);
  comm->reasm.buffer = nullptr;
  zaric_buf_destroy(comm->reasm.zbuf);
  comm->reasm.zbuf = nullptr;

  // The comm leaves its entity's table whenever it is the entry under its
  // key; zaric_destroy_entity takes its comms out before destroying them.
  if (local != nullptr && local->comms != nullptr &&
      hash_lookup(local->comms, zaric::hash_word(comm->key)) == comm) {
    HERROR_DEBUG(0, "REMOVING comm=%p from ent=%p with key=%x", static_cast<void *>(comm),
                 static_cast<void *>(local), comm->key);
    hash_delete(local->comms, zaric::hash_word(comm->key));
  }
  if (local != nullptr) {
    zaric::comm_cancel_destroy(comm);
  } else {
    HERROR_DEBUG(0, "zaric_destroy_comm %p with ent=NULL!!! (type=%d)", static_cast<void *>(comm),
                 comm->type);
  }

  comm->local = nullptr;
  comm->type = ZARIC_COMM_FREED;
  if (comm->holds == 0) {
    FreeComm(comm);
  }
}

void zaric::comm_forget_entity(ZaricComm *comm) noexcept {
  if (comm == nullptr || comm->local == nullptr) {
    return;
  }
  DestroySessions(comm);
  zaric::keep_alive_cancel(comm);
  zaric::internal_cancel_delivery(comm);
  zaric::comm_cancel_destroy(comm);
  if (comm->local->void_comm == comm) {
    comm->local->void_comm = nullptr;
  }
  comm->local = nullptr;
}

// ---------------------------------------------------------------------------
// Addresses

int zaric_get_address(ZaricSession *session, int peer_side, int *out_type, uint32_t *out_addr,
                      uint16_t *out_port) noexcept {
  if (session == nullptr || (out_type == nullptr && out_addr == nullptr && out_port == nullptr)) {
    HERROR_DEBUG(0, "zaric_get_address: Missing parameters");
    return -1;
  }
  ZaricComm *comm = session->comm;
  if (comm == nullptr) {
    return -1;
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  if (tcp != nullptr && tcp->conn != nullptr) {
    addr = peer_side != 0 ? tcp->conn->peer_addr : tcp->conn->local_addr;
    port = peer_side != 0 ? tcp->conn->peer_port : tcp->conn->local_port;
  }
  if (out_type != nullptr) {
    *out_type = comm->type;
  }
  if (out_addr != nullptr) {
    *out_addr = addr;
  }
  if (out_port != nullptr) {
    *out_port = port;
  }
  return 0;
}

int zaric_get_peer_address(ZaricSession *session, int *out_type, uint32_t *out_addr,
                           uint16_t *out_port) noexcept {
  return zaric_get_address(session, 1, out_type, out_addr, out_port);
}
