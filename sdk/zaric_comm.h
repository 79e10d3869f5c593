// Comms: the transport between a local entity and a peer entity, on which
// any number of sessions travel, and the send path with its queue.
//
// A comm is one of four kinds:
//   1 TCP: an asynchronous connection (platform/ktasync.h), made by an
//     outgoing connect (60 s connect timeout) or accepted by a listener;
//   2 internal: one side of a pair between two entities of one environment,
//     carrying datagrams through an in-process queue delivered by the loop;
//   3 void: drops everything; it holds sessions that outlive their peer;
//   4 authenticated: a connection made by the secure channel
//     (securechannel/vix_interface.h).
// The comm owns its session table, its send queue, its fragment-reassembly
// state and its keep-alive timer. Its local entity owns it: it sits in the
// entity's comm table under its key.
//
// Reading: a TCP or authenticated comm reads a 12-byte header, then the body
// (at most 0x10000 bytes), and hands each datagram to
// zaric_demultiplex_datagram. A bad header or length ends the connection
// (error 9) and with it the comm. A datagram sent as fragments may total at
// most the comm's max_dg_size (see ZaricComm). An accepted comm stops
// reading while the output it holds for its peer (the connection's unsent
// bytes and the send queue's entries) exceeds the connection's maximum
// buffer, and reads again once that output has drained below half of it: a
// peer that does not read its answers is not read either.
//
// Sending: every datagram leaves through zaric_comm_send_datagram. It writes
// into the connection's output while the connection takes it, and keeps
// copies in the send queue otherwise (before the connection is up, or while
// its output is full). Congestion level 1 means datagrams wait in the queue;
// level 2 means the queue reached the local entity's queue size limit: from
// then on ordinary sends (mode 0) fail with error 18, while the SDK's own
// answers, sent forced (mode 2), are still queued. A queue limit of 0 means
// a datagram the transport refuses is dropped (-1). A payload above 0x10000
// bytes goes as fragments of 65036 bytes (type 17), sent directly only while
// nothing waits in the queue, so that no datagram overtakes another.
//
// Signals (delivered to every session of the comm through the entity type's
// signal hook as (session, signal, NULL), only when the type has one):
//   0x20001 the comm is connected;
//   0x20002 the send queue is empty (after connecting or after the output
//           drained);
//   0x20003 an outgoing connect failed.
//
// Lifetime: a comm that no session needs is marked idle and destroyed 117 s
// later unless a session is attached again; a TCP or authenticated comm with
// no session ends after 100 s without traffic; a COMM_MAY_CLOSE from the peer
// destroys it at once when no session needs it. Destroying a comm ends its
// sessions (COMM_IS_DEAD, or VIX_FAILURE after a failed authentication),
// except those that survive on the entity's void comm.
//
// Everything here runs on the thread of the environment's event loop; nothing
// is locked.
#ifndef ZARIC_SDK_ZARIC_COMM_H
#define ZARIC_SDK_ZARIC_COMM_H

#include <cstddef>
#include <cstdint>

#include "platform/loop/ktasync.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_env.h"

struct HashTable;
struct ZaricBuf;

// Comm types.
enum : int {
  ZARIC_COMM_RESOLVE = -1,  // zaric_get_comm: pick the type for the peer
  ZARIC_COMM_TCP = 1,
  ZARIC_COMM_INTERNAL = 2,
  ZARIC_COMM_VOID = 3,
  ZARIC_COMM_AUTH = 4,
};

// The type word of a freed comm record.
constexpr int ZARIC_COMM_FREED = static_cast<int>(0xFF439EB2u);

// ZaricComm::flags
enum : int {
  ZARIC_COMM_PASSIVE = 1,    // made for an accepted connection
  ZARIC_COMM_CONNECTED = 2,  // the transport is up
};

// ZaricComm::state
enum : int {
  ZARIC_COMM_CLOSED = 1,     // being destroyed
  ZARIC_COMM_IDLE = 2,       // its delayed destruction is scheduled
  ZARIC_COMM_CONDEMNED = 4,  // destroyed at the next turn; reads nothing more
};

// Comm signals.
enum : int {
  ZARIC_SIGNAL_CONNECTED = 0x20001,
  ZARIC_SIGNAL_QUEUE_EMPTY = 0x20002,
  ZARIC_SIGNAL_CONNECT_FAILED = 0x20003,
};

// Send modes.
enum : int {
  ZARIC_SEND_NORMAL = 0,
  ZARIC_SEND_FORCED = 2,
};

// Fragments: pieces of at most 65036 bytes, for payloads above 0x10000.
enum : int {
  ZARIC_MAX_DG_PAYLOAD = 0x10000,
  ZARIC_FRAGMENT_PIECE = 65036,
};

// Timings (milliseconds).
enum : int {
  ZARIC_CONNECT_TIMEOUT_MS = 60000,     // outgoing TCP connect
  ZARIC_CONN_IDLE_TIMEOUT_MS = 100000,  // a connection without sessions
  ZARIC_COMM_IDLE_DESTROY_MS = 117000,  // a comm no session needs
};

// One queued datagram: a copy of the datagram record, the link to the next
// entry and a copy of the payload, to which the copied record's data points.
// One allocation.
struct ZaricDgEntry {
  ZaricDatagram dg;
  ZaricDgEntry *next;
  uint8_t payload[];
};

// A queue of datagrams: appended at the tail, taken from the head. |bytes|
// is the memory its entries hold (each entry's record, link and payload),
// kept as entries come and go so that it is read without a walk.
struct ZaricDgQueue {
  ZaricDgEntry *first;
  ZaricDgEntry *last;
  void *reserved;
  int count;
  size_t bytes;
};

// The transport record of a TCP comm.
struct ZaricTcpConn {
  KtConn *conn;       // NULL while none is attached
  ZaricDatagram rdg;  // the datagram being read; its header is the header read
  int max_buffer;     // the connection's maximum buffer size
  int no_nagle;       // 1: TCP_NODELAY
  // 1 while reading waits for the comm's output to drain (an accepted
  // comm whose peer does not read what it is sent; see
  // zaric_comm_read_handler). Apart from the read suspensions of sessions.
  int input_held;
  // zaric_get_comm's status word while ktasync_connect runs: the completion
  // sets it to 1 when it failed (and destroyed the comm) before
  // ktasync_connect returned.
  int *connect_status;
};

struct ZaricAuthOpaque;

// The transport record of an authenticated comm: the TCP fields first.
struct ZaricAuthConn {
  ZaricTcpConn tcp;
  int auth_type;             // zaric_get_auth_type of the entity that set it
  ZaricAuthOpaque *pending;  // the pending-connect context, NULL when none
};

// The pending-connect context of an outgoing authenticated comm. It outlives
// the comm when the comm is destroyed first (|comm| is then NULL) and is
// freed by the connect's completion.
struct ZaricAuthOpaque {
  ZaricComm *comm;  // NULL once the comm was destroyed
  int *status;      // zaric_get_comm's status word; NULL once it returned
};

// The transport record of an internal comm.
struct ZaricInternalConn {
  ZaricComm *peer;       // the other side; NULL once it is gone
  ZaricDgQueue inbound;  // datagrams the peer sent, delivered one per turn
};

// The fragment-reassembly state of a comm (the demultiplexer's). |buffer|
// comes from malloc and holds |received| bytes of |buffer_size|; |zbuf| is
// destroyed with zaric_buf_destroy. zaric_destroy_comm frees both.
struct ZaricReassembly {
  uint16_t whole_type;
  uint32_t dg_id;
  uint32_t last_index;
  uint32_t count;
  uint32_t total;
  uint8_t *buffer;
  uint32_t buffer_size;
  ZaricBuf *zbuf;
  uint32_t received;
  int active;  // a reassembly is in progress
};

// Completion function of a ping-entity record: called with the record when
// the comm is destroyed.
typedef void (*ZaricPingEntityDone)(void *record);

struct ZaricComm {
  ZaricEntity *local;  // owner
  ZaricEntity *peer;   // NULL for accepted connections
  uint32_t id;         // zaric_env_next_id
  uint32_t key;        // the key in the local entity's comm table
  int flags;           // ZARIC_COMM_PASSIVE, ZARIC_COMM_CONNECTED
  int type;            // ZARIC_COMM_*; ZARIC_COMM_FREED once freed
  void *transport;     // ZaricTcpConn, ZaricAuthConn, ZaricInternalConn; NULL for void
  ZaricDgQueue send_queue;
  HashTable *sessions;  // session identifier -> ZaricSession; grows with its sessions
  int needing;          // sessions in |sessions| that need the comm (zaric_comm_is_needed)
  uint32_t added;       // sessions ever put into |sessions|; the teardown watches it
  int read_suspend;     // read-suspension count; nothing raises it yet
  void *ping_record;    // ping-entity record, or NULL
  ZaricPingEntityDone ping_done;
  int state;                  // ZARIC_COMM_CLOSED, ZARIC_COMM_IDLE
  int keep_alive_interval;    // ms, 0 none
  uint32_t keep_alive_owner;  // session identifier
  int auth_error_code;        // last authentication error code
  char *auth_error_text;      // owned copy, or NULL
  int congestion;             // 0, 1 or 2
  uint32_t frag_counter;      // identifiers of fragmented datagrams sent
  // The largest total a peer may announce for a fragmented datagram: the
  // max_dg_size of the entity whose settings the connection takes (the
  // local entity for a passive comm, the peer entity for an active one).
  uint32_t max_dg_size;
  ZaricReassembly reasm;
  // Frames that call out (hooks, the demultiplexer) and use the comm
  // afterwards hold it (zaric::CommHold): a comm destroyed meanwhile is torn
  // down at once but freed only when the last hold goes.
  int holds;
};

// ---------------------------------------------------------------------------
// Comms

// zaric_get_comm finds a comm to reuse or makes one.
// |local|: the local entity. |peer|: the peer entity, NULL for an accepted
// connection or the void comm. |type|: ZARIC_COMM_* or ZARIC_COMM_RESOLVE.
// |passive|: 1 for a comm made for an accepted connection (TCP or
// authenticated, given in |conn_or_peer|, a KtConn) or for the peer side of
// an internal pair (the active side's ZaricComm in |conn_or_peer|).
// |key|: the key in |local|'s comm table for an active comm.
// An active comm under |key| is reused unless it is idle or holds as many
// sessions as the entity's session multiplicity allows; otherwise it moves to
// a new key and a new comm takes |key|.
// Returns the comm, or NULL with the SDK error code set (5 bad type, 6 a
// passive comm on an entity that does not run a server, 8 a failed connect,
// 12 no memory). An active TCP comm is returned unconnected; its connect
// completes from the loop (zaric_ktasync_connected). A connect that fails
// before ktasync_connect returns has already destroyed the comm, and NULL is
// returned. An accepted TCP or authenticated comm is returned unconnected:
// the caller marks it connected.
ZaricComm *zaric_get_comm(ZaricEntity *local, ZaricEntity *peer, int type, int passive,
                          void *conn_or_peer, uint32_t key) noexcept;

// zaric_resolve_comm_type picks the comm type from |local| to |peer|: 2 when
// the peer runs a server in the same environment, 4 when it has an
// authenticated port and an address, 1 when it has a port and an address;
// otherwise -123 with error 5.
int zaric_resolve_comm_type(ZaricEntity *local, ZaricEntity *peer) noexcept;

// zaric_destroy_comm destroys |comm| at once: its transport (the connection
// is ended, an internal peer comm destroyed too), its sessions (see above),
// its queue and reassembly state, its key in the entity's table. NULL, or a
// comm already being destroyed, does nothing. The session hooks run before
// it returns; they may destroy the comm's entity.
void zaric_destroy_comm(ZaricComm *comm) noexcept;

// zaric_comm_connected marks |comm| connected, flushes its queue and
// delivers 0x20001, then 0x20002 when the queue is empty.
void zaric_comm_connected(ZaricComm *comm) noexcept;

// zaric_comm_notify delivers |signal| to every session of |comm| through its
// entity type's signal hook.
void zaric_comm_notify(ZaricComm *comm, int signal) noexcept;

// zaric_comm_flush_queue: with an empty queue, level 0 and signal 0x20002;
// otherwise it sends what the transport takes.
void zaric_comm_flush_queue(ZaricComm *comm) noexcept;

// zaric_comm_is_needed returns the number of |comm|'s sessions that need it:
// those with flag 0x04 (the peer ended it) set or flag 0x08 (needs no peer)
// clear. The count is kept as sessions come and go and as those flags are set
// (zaric_session_set_flags), so the answer costs no walk of the sessions.
int zaric_comm_is_needed(ZaricComm *comm) noexcept;

// zaric_entity_pending_output returns the bytes that |entity|'s comms hold
// for their peers and have not yet handed to the system: each connection's
// unsent output and each send queue's datagrams. 0 for NULL. A session's
// END is only queued when the session goes, so a program that ends once its
// sessions have ended runs the loop until this is 0 (bounded in time) before
// it exits, or its peers never learn of those ends.
size_t zaric_entity_pending_output(const ZaricEntity *entity) noexcept;

// zaric_listen_to_port attaches |conn| to |comm| (TCP or authenticated):
// maximum buffer, TCP_NODELAY when asked, handlers, stay-idle mode, the
// 100 s idle timeout, and starts reading headers.
void zaric_listen_to_port(KtConn *conn, ZaricComm *comm) noexcept;

// The connection callbacks of a comm: the data handler (header and body
// reader; output drained), the idle-timeout handler and the end callback.
int zaric_comm_read_handler(KtConn *conn, void *data, int len) noexcept;
int zaric_conn_timeout_handler(KtConn *conn, void *data, int len) noexcept;
void zaric_conn_destroy_handler(KtConn *conn) noexcept;

// zaric_ktasync_connected is the completion of an outgoing connect
// (|opaque|: the comm): with a connection it attaches it and marks the comm
// connected (1); without one it signals 0x20003, destroys the comm (error 8)
// and returns -1.
int zaric_ktasync_connected(KtConn *conn, void *opaque, int err) noexcept;

// zaric_auth_client_connected is the completion of an outgoing authenticated
// connect (|opaque|: the ZaricAuthOpaque, freed here). When the comm is gone
// the connection goes back to the secure channel and 0 is returned.
int zaric_auth_client_connected(KtConn *conn, void *opaque, int err) noexcept;

// zaric_get_address fills the comm type and the local (|peer_side| 0) or
// peer address and port (network order; 0 unless the comm is TCP or
// authenticated with a connection) of |session|'s comm; any out may be NULL.
// 0, or -1 for a NULL session, all outs NULL, or a session without comm.
int zaric_get_address(ZaricSession *session, int peer_side, int *out_type, uint32_t *out_addr,
                      uint16_t *out_port) noexcept;
int zaric_get_peer_address(ZaricSession *session, int *out_type, uint32_t *out_addr,
                           uint16_t *out_port) noexcept;

// ---------------------------------------------------------------------------
// The send path

// zaric_comm_send_datagram sends |dg| on |comm| in |mode| (ZARIC_SEND_*).
// 0 when sent or queued, and also when nothing is sent because the comm is
// NULL, closed, idle or void; -1 when the comm is congested and the mode is
// not forced (error 18), or when the transport refused it and it could not be
// queued (a queue limit of 0, error 18 at the limit, 12). A NULL |dg| only
// flushes the queue. The datagram is copied: the caller keeps it.
int zaric_comm_send_datagram(ZaricComm *comm, ZaricDatagram *dg, int mode) noexcept;

// zaric_try_push_to_queue queues |dg| on |queue| (|comm|'s) within the local
// entity's limit: 0 (level 1), or -1 with a limit of 0 or at the limit
// (level 2, error 18).
int zaric_try_push_to_queue(ZaricDgQueue *queue, ZaricComm *comm, ZaricDatagram *dg) noexcept;

// dg_stack_push appends a copy of |dg| and its payload: 0, or -1 (error 12).
// dg_stack_pop takes the first entry (the caller frees it with free()), or
// NULL. dg_stack_free frees every entry.
int dg_stack_push(ZaricDgQueue *queue, ZaricDatagram *dg) noexcept;
ZaricDgEntry *dg_stack_pop(ZaricDgQueue *queue) noexcept;
void dg_stack_free(ZaricDgQueue *queue) noexcept;

// zaric_comm_transmit hands |dg| to the transport of |comm|'s type: 0, or
// -1 when the transport cannot take it now (error 12) or the type is unknown
// (error 5). A void comm drops it and returns 0.
int zaric_comm_transmit(ZaricComm *comm, ZaricDatagram *dg) noexcept;

// zaric_tcp_send_datagram appends header and payload to the connection's
// output when it has room for the whole datagram: 0, or non-zero.
int zaric_tcp_send_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept;

// zaric_internal_send_datagram queues a copy of |dg| for the peer comm,
// which receives it at a later turn of the loop: 0, or -1 (error 8 without a
// peer comm, 12).
int zaric_internal_send_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept;

// internal_dg_dequeue delivers one inbound datagram of the internal |comm|
// to the demultiplexer; scheduled by the loop.
void internal_dg_dequeue(ZaricComm *comm) noexcept;

// The fragment description used while sending.
struct ZaricFragDesc {
  uint16_t whole_type;
  uint32_t dg_id;
  uint32_t index;
  uint32_t count;
  uint32_t total;
  const uint8_t *piece;
  uint32_t piece_len;
};

enum : int {
  ZARIC_FRAG_SEND = 1,
  ZARIC_FRAG_QUEUE = 2,
};

// zaric_comm_dg_frag_create_and_send builds the type-17 datagram of one
// piece of |dg| and transmits it (ZARIC_FRAG_SEND) or queues it
// (ZARIC_FRAG_QUEUE): 0, or the failure of the send or push.
int zaric_comm_dg_frag_create_and_send(ZaricComm *comm, ZaricDatagram *dg,
                                       const ZaricFragDesc *frag, int target) noexcept;

namespace zaric {

// CommHold keeps |comm|'s memory while a frame that called out still uses
// it (an application handler may destroy the comm, its session or its
// entity); gone() tells whether the comm was destroyed meanwhile (then only its
// record may be read, and nothing done with it).
// A NULL comm holds nothing and is never gone.
class CommHold {
 public:
  explicit CommHold(ZaricComm *comm) noexcept : comm_(comm) {
    if (comm_ != nullptr) {
      ++comm_->holds;
    }
  }
  ~CommHold();
  CommHold(const CommHold &) = delete;
  CommHold &operator=(const CommHold &) = delete;
  bool gone() const noexcept { return comm_ != nullptr && (comm_->state & ZARIC_COMM_CLOSED) != 0; }

 private:
  ZaricComm *comm_;
};

}  // namespace zaric

#endif  // ZARIC_SDK_ZARIC_COMM_H
