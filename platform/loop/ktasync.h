// KtConn: a buffered, non-blocking TCP connection driven by the event loop
// (platform/event.h). Its owner works through one callback, the data handler:
//
// - The owner asks for an exact number of input bytes (ktasync_conn_get). The
//   connection calls handler(conn, input, length) once that many bytes are in
//   the input buffer; the handler must copy what it keeps, since the buffer is
//   reused.
// - The owner appends output (ktasync_conn_send). The connection writes it as
//   the socket takes it, at most 0x9000 bytes per write, and then calls
//   handler(conn, NULL, 0).
// - A handler returns 1 to go on, 0 when it wants the connection closed, -1
//   on error (the connection is closed too): KTASYNC_HANDLER_* below. When
//   it returns 1 with no input requested and no output queued, it is called
//   again at once (101 calls in one pass at most, then the connection ends
//   with "infinite loop"), unless the connection is in stay-idle mode (mode
//   bit 2, KTASYNC_STAY_IDLE).
// - Closing is deferred: ktasync_end_conn stops all I/O and timers of the
//   connection at once; on the next timer run the end callback, the opaque
//   destructor and the handler stack's end callbacks run, the socket is closed
//   and the record freed. The owner must not touch the record after its end
//   callback has run.
//
// A stack of handlers lets one protocol step hand the connection to a
// sub-protocol and take it back. An idle timeout ends a connection that makes
// no progress. A transport (IOFuncs) may replace the socket reads and writes;
// the connection then never closes the socket itself: the transport's close
// owns it.
//
// Connections live on the loop's thread; nothing here locks. Every operation
// that changes requests or output outside a handler is followed by
// ktasync_set_events, which brings the loop's registrations and the idle timer
// in line with the record.
#ifndef ZARIC_PLATFORM_LOOP_KTASYNC_H
#define ZARIC_PLATFORM_LOOP_KTASYNC_H

#include <cstdint>

#include "platform/loop/event.h"

struct KtConn;
struct KtPeer;

// The data handler; also the connect completion (conn or NULL, opaque, 0), the
// out-of-band handler and the idle-timeout handler (conn, NULL, 0).
typedef int (*KtConnHandler)(KtConn *conn, void *data, int len);
// What a data handler returns.
enum : int {
  KTASYNC_HANDLER_ERROR = -1,    // failed: the connection is closed
  KTASYNC_HANDLER_CLOSE = 0,     // close the connection
  KTASYNC_HANDLER_CONTINUE = 1,  // go on
};
// The end callback: called with the connection when it is freed.
typedef void (*KtConnEndFunc)(KtConn *conn);
// Destroys an opaque value of the connection's owner.
typedef void (*KtOpaqueDestr)(void *opaque);

// The transport table. read and write return the byte count, 0 when the peer
// closed, -1 on a socket error (the last socket error says which) or
// KTASYNC_IO_RETRY when the call is to be retried later. A write retried
// after KTASYNC_IO_RETRY brings the same bytes again, perhaps from another
// address (the output buffer may have moved them) and with more bytes
// behind them: a transport keeps no pointer into the buffer across calls.
// on_send hears of
// every piece appended to the output buffer (may be NULL). close starts the
// transport's own shutdown and closes its socket. pending returns nonzero
// while the transport holds input that the kernel does not report.
struct IOFuncs {
  int (*read)(void *ctx, void *buffer, int len);
  int (*write)(void *ctx, const void *data, int len);
  void (*on_send)(void *ctx, const void *data, int len);
  int (*close)(void *ctx);
  int (*pending)(void *ctx);
};

// What a transport's read or write returns when it cannot go on yet (its own
// protocol waits), so that the call is made again later.
enum : int { KTASYNC_IO_RETRY = -6 };

// A connection's transport: its table (not owned), the destroy function of
// its context (called when the connection is freed) and the context.
struct KtConnTransport {
  IOFuncs *funcs;
  void (*destroy)(void *ctx);
  void *ctx;
};

// A growable buffer: data and capacity in bytes. Buffers grow to the needed
// size plus 1024 bytes, but never past the connection's maximum, and never
// shrink before the connection is freed.
struct KtConnBuf {
  char *data;
  uint32_t size;
};

// One saved handler of the handler stack.
struct KtConnFrame {
  KtConnHandler handler;
  KtConnEndFunc end_func;
  int state;
  KtOpaqueDestr opaque_destr;
  void *opaque;
  KtConnFrame *next;
};

// Mode bits. KTASYNC_STAY_IDLE: stay idle after a handler call that asks
// for nothing. KTASYNC_READ_AHEAD: a plain socket read takes whatever the
// socket holds, as far as the input buffer goes; the handler still gets
// exactly the bytes it asked for, and later requests are met from the bytes
// held (in order) before the socket is read again. For connections whose
// reader stays with the socket: bytes read ahead are not handed to a
// transport installed later.
enum : int {
  KTASYNC_STAY_IDLE = 2,
  KTASYNC_READ_AHEAD = 4,
};

// Input states (KtConn::in_state).
enum : int {
  KTASYNC_IN_ACTIVE = 0,     // read and deliver as requested
  KTASYNC_IN_SUSPENDED = 1,  // bytes held: neither read nor delivered
  KTASYNC_IN_RESUMED = 2,    // a read pass delivers what is held, then active
};

// The connection record. Its users read and set fields directly: the handler
// and its state, the timeout handler and idle timeout, the end callback, the
// addresses, the name and the fields kept for the secure channel.
struct KtConn {
  int closed;  // set once the end of the connection is scheduled
  int id;      // the socket
  ktd_env *env;
  KtConnHandler handler;
  int state;                      // free for the current handler (its protocol step)
  KtConnHandler oob_handler;      // replaces the handler for out-of-band reads
  KtConnHandler timeout_handler;  // called when idle too long; 1 keeps the connection
  double timer_armed_at;          // loop clock, 0 when the idle timer is not armed
  int timeout;                    // idle timeout in ms, 0 for none
  KtConnEndFunc end_func;
  int read_suspended;
  int write_suspended;
  int mux_in_scheduled;  // a read pass is scheduled
  KtConnBuf inbuf;
  uint32_t in_req;  // bytes wanted in the input buffer in all; 0: no read wanted
  uint32_t in_len;  // bytes in the input buffer
  int in_state;     // KTASYNC_IN_ACTIVE, _SUSPENDED or _RESUMED
  KtConnBuf outbuf;
  uint32_t out_len;   // bytes queued
  uint32_t out_sent;  // of which sent
  int mode;
  uint32_t local_addr;  // network order
  uint16_t local_port;
  uint32_t peer_addr;
  uint16_t peer_port;
  KtOpaqueDestr opaque_destr;
  void *opaque;
  KtConnFrame *stack;  // top first
  // Kept for the secure channel; this layer never reads them.
  char *vix_text;
  uint32_t vix_version;
  KtPeer *vix_peer;
  int except_registered;
  int async_suspended;
  char *name;  // owned
  KtConnTransport *transport;
  // Kept for the secure channel.
  int vix_type;
  void *vix_method;
  // The secure channel's status record of the connection (service, first
  // error); zero at creation, owned and freed by the secure channel.
  void *vix_status;
  // The code a connection's owner reads when it ends (a TLS handshake's
  // failure); zero at creation, never read by the connection layer.
  int vix_end_code;
  int tag;
  uint32_t max_buffer;  // 0x100000 at creation
};

// ---------------------------------------------------------------------------
// Creation and ownership

// ktasync_new_conn is ktasync_do_new_conn(sock, 0, env).
KtConn *ktasync_new_conn(ktd_env *env, int sock) noexcept;

// ktasync_do_new_conn wraps a connected non-blocking socket: the record
// (maximum buffer 1 MB), its addresses unless |skip_addresses| is set, and the
// read, exception and write handlers of the socket, suspended while nothing is
// wanted. NULL after an error line when memory runs out; the socket is then
// the caller's.
KtConn *ktasync_do_new_conn(int sock, int skip_addresses, ktd_env *env) noexcept;

// ktasync_set_opaque stores the owner's value and its destructor (may be
// NULL). A different value with a destructor already stored is destroyed
// first; storing the value that is already there keeps it.
void ktasync_set_opaque(KtConn *conn, void *opaque, KtOpaqueDestr destr) noexcept;

// ktasync_set_name replaces the name with a copy: 0, or -1 when the copy
// fails (the old name stays).
int ktasync_set_name(KtConn *conn, const char *text) noexcept;

void ktasync_set_conn_tag(KtConn *conn, int tag) noexcept;

// ktasync_set_max_buffer / ktasync_get_max_buffer: 0, or -1 for NULL.
int ktasync_set_max_buffer(KtConn *conn, uint32_t size) noexcept;
int ktasync_get_max_buffer(const KtConn *conn, uint32_t *out_size) noexcept;

// ktasync_set_flags ORs bits into the mode, ktasync_clear_flags clears them:
// 0, or -1 for NULL.
int ktasync_set_flags(KtConn *conn, int bits) noexcept;
int ktasync_clear_flags(KtConn *conn, int bits) noexcept;

// ---------------------------------------------------------------------------
// Input and output

// ktasync_conn_get asks for |n| bytes in all in the input buffer before the
// next handler call (0 clears the request); bytes already held count. 0, or
// -1 for NULL, and -1 when |n| is above the maximum buffer size: the
// connection then ends ("requested length too big").
int ktasync_conn_get(KtConn *conn, uint32_t n) noexcept;

// ktasync_conn_send appends |len| bytes to the output: 0, or -1 when the
// connection is closing, |len| is negative or the buffer cannot grow within
// the maximum (the connection stays open). A transport's on_send sees the
// piece.
int ktasync_conn_send(KtConn *conn, const void *data, int len) noexcept;

// ktasync_conn_send_int appends |value| as 4 bytes in network order.
int ktasync_conn_send_int(KtConn *conn, int value) noexcept;

// ktasync_conn_send_buf appends a 4-byte network-order length and the bytes;
// when the bytes cannot follow, the length is taken back. 0 or -1.
int ktasync_conn_send_buf(KtConn *conn, const void *data, int len) noexcept;

// ktasync_conn_send_string is ktasync_conn_send_buf of the text with its NUL.
int ktasync_conn_send_string(KtConn *conn, const char *text) noexcept;

// ktasync_conn_pre_send_check makes room for |len| more output bytes without
// adding any: 0, or -1 when closing or beyond the maximum.
int ktasync_conn_pre_send_check(KtConn *conn, int len) noexcept;

// ktasync_suspend_read holds the input: while suspended nothing is read or
// delivered. ktasync_conn_resume_read delivers what is held (if it meets the
// request) from a read pass scheduled at once, and reads again; a closing
// connection gets no read pass.
void ktasync_suspend_read(KtConn *conn) noexcept;
void ktasync_conn_resume_read(KtConn *conn) noexcept;

// ktasync_set_events brings the socket handlers and the idle timer in line
// with the record: read while a request is open and not suspended (and fits
// the maximum), write while output is queued, the idle timer while either.
void ktasync_set_events(KtConn *conn) noexcept;

// ktasync_end_conn schedules the end of the connection (see above). A second
// call only writes a debug line.
void ktasync_end_conn(KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// Handler stack

// ktasync_handler_call saves the handler, end callback and opaque pair with
// |state| as the state to return to, clears them and the state, and installs
// |handler|. 1, or -1 when the frame cannot be allocated.
int ktasync_handler_call(KtConn *conn, KtConnHandler handler, int state) noexcept;

// ktasync_pop_handler restores the top frame (the opaque pair through
// ktasync_set_opaque). 1, or -1 when the stack is empty.
int ktasync_pop_handler(KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// Suspending all I/O (the secure channel while it runs its handshake)

// ktasync_suspend_async removes the read handler and suspends the write and
// exception handlers.
void ktasync_suspend_async(KtConn *conn) noexcept;

// ktasync_resume_async registers them again and schedules a read pass that
// calls the handler with what the input buffer holds. 0; 0 with a debug line
// for a closing connection; -1 for NULL or when the input buffer cannot be
// made.
int ktasync_resume_async(KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// Transport

// CreateIOFuncs returns a new table (free it with free()), or NULL.
IOFuncs *CreateIOFuncs(int (*read)(void *, void *, int), int (*write)(void *, const void *, int),
                       void (*on_send)(void *, const void *, int), int (*close)(void *),
                       int (*pending)(void *)) noexcept;

// ktasync_set_transport installs a transport: 0, or -1 when memory runs out.
// An earlier transport record is replaced, its context destroyed.
int ktasync_set_transport(KtConn *conn, IOFuncs *funcs, void *ctx,
                          void (*destroy)(void *ctx)) noexcept;

// ktasync_get_transport_ctx returns the transport's context, or NULL.
void *ktasync_get_transport_ctx(const KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// The passes (run by the loop; exposed for the secure channel and tests)

// ktasync_mux_in is the read pass (|oob| for exception readiness),
// ktasync_mux_out the write pass. 0, or -1 when they ended the connection on
// an error.
int ktasync_mux_in(int sock, KtConn *conn, int oob) noexcept;
int ktasync_mux_out(int sock, KtConn *conn) noexcept;

// ktasync_connbuf_realloc grows |buf| to hold |needed| bytes (plus up to
// 1024 of slack, never past |limit|) if it does not: 0, or -1 when |needed|
// exceeds |limit| or memory runs out (the buffer is unchanged).
int ktasync_connbuf_realloc(KtConnBuf *buf, uint64_t needed, uint32_t limit) noexcept;

// ---------------------------------------------------------------------------
// Socket utilities

// ktasync_close closes a socket; a failure only writes a debug line.
void ktasync_close(int sock) noexcept;

// ktasync_read is the out-of-band read: it asks whether the socket is at the
// urgent mark, then receives normally (accepted sockets read urgent data
// inline). The count, 0 when the peer closed, -1 on error.
int ktasync_read(int sock, void *buffer, int len) noexcept;

// ktasync_conn_params fills the local address and port when both are 0, and
// the peer's when both are 0 (network order). 0, or -1 when a name cannot be
// read.
int ktasync_conn_params(int sock, uint32_t *local_addr, uint16_t *local_port, uint32_t *peer_addr,
                        uint16_t *peer_port) noexcept;

// ---------------------------------------------------------------------------
// Connecting, accepting and listening (ktasync_connect.cc)

// ktasync_connect's |local_port| besides a port number: any port, or the
// first free reserved port from 1023 down to 512.
enum : int {
  KTASYNC_ANY_PORT = 0,
  KTASYNC_RESERVED_PORT = -1,
};

// ktasync_connect starts a non-blocking connect to |addr|:|port| (network
// order) from |local_port| (KTASYNC_ANY_PORT, KTASYNC_RESERVED_PORT or a
// port) and returns the connection, whose handler is |handler| and opaque
// |opaque|. When the connect completes, handler(conn, opaque, 0) runs: its
// result decides as a data handler's does. Every failure calls
// handler(NULL, opaque, 0) exactly once and ends the connection: a refused or
// timed-out connect later from the loop (|timeout_ms| 0: no connect
// timeout), a failure to create, bind or start it before ktasync_connect
// returns NULL.
KtConn *ktasync_connect(ktd_env *env, uint32_t addr, uint16_t port, int local_port,
                        KtConnHandler handler, void *opaque, int timeout_ms) noexcept;

// ktasync_create_socket opens the non-blocking TCP socket of a connect, bound
// as ktasync_connect describes. 0 with |*out_sock|, or -1 after
// handler(NULL, opaque, 0).
int ktasync_create_socket(int local_port, KtConnHandler handler, void *opaque,
                          int *out_sock) noexcept;

// ktasync_make_connection starts the connect on |sock| (taking it over) as
// ktasync_connect describes. The connection, or NULL after
// handler(NULL, opaque, 0) with the socket closed.
KtConn *ktasync_make_connection(ktd_env *env, int sock, uint32_t addr, uint16_t port,
                                KtConnHandler handler, void *opaque, int timeout_ms) noexcept;

// ktasync_accept accepts from a listening socket: the new non-blocking socket
// (urgent data inline), or -1 with the socket error left for SkGetLastError
// (WSAEWOULDBLOCK when the queue is empty, also when the connection went away
// before the accept). A failure prints a debug line, except an empty queue
// and the descriptor limit (EMFILE, ENFILE), which the caller meets on every
// drain and every retry, and reports as it sees fit.
int ktasync_accept(int listen_sock) noexcept;

// A ktasync_listen flag: address 0 means 127.0.0.1 rather than any address.
enum : int { KTASYNC_LISTEN_LOOPBACK = 0x100 };

// ktasync_listen returns a non-blocking listening TCP socket (SO_REUSEADDR)
// bound to |addr|:|port| (host order); for address 0 to the virtual local
// address when |use_virtual| is set and one is configured, else 127.0.0.1
// when |flags| has KTASYNC_LISTEN_LOOPBACK, else any address. |backlog| 0 or
// less means 200. -1 on failure, the socket error kept.
int ktasync_listen(uint32_t addr, uint16_t port, int flags, int use_virtual, int backlog) noexcept;

// ktasync_islocal returns 1 when the connection's peer address is the local
// address (the virtual local address when configured, else 127.0.0.1), else 0.
int ktasync_islocal(const KtConn *conn) noexcept;

// ---------------------------------------------------------------------------
// The peer record the secure channel fills during its handshake (ktpeer.cc).
// One malloc block: free it with free().

// KtPeer states.
enum : int {
  KTPEER_NEW = 0,
  KTPEER_VIX_NAME_SET = 1,
  KTPEER_ADDRS_SET = 2,  // addresses set while new
};

struct KtPeer {
  int state;  // KTPEER_*
  char host_name[100];
  char kta1_name[100];
  char vix_name[257];
  int n_addrs;
  uint32_t addrs[];  // network order
};

// KtPeer_create returns a new record in state KTPEER_NEW, or NULL.
KtPeer *KtPeer_create() noexcept;

// KtPeer_set_ips replaces the address list and returns the record, which may
// have moved; NULL when it cannot grow (the old record stays valid) or for a
// NULL peer or negative count.
KtPeer *KtPeer_set_ips(KtPeer *peer, const uint32_t *addrs, int count) noexcept;

// KtPeer_get_ip returns address |i|, or -1 (all bits set) when |i| is out of
// range. KtPeer_ip_count returns the count, -1 for NULL.
uint32_t KtPeer_get_ip(const KtPeer *peer, int i) noexcept;
int KtPeer_ip_count(const KtPeer *peer) noexcept;

// KtPeer_get_name returns the host name, filled on first use from the first
// address (its host name, else its dotted form); for NULL the text of the
// virtual local address.
const char *KtPeer_get_name(KtPeer *peer) noexcept;

// KtPeer_set_vix_name copies a name of at most 256 characters and sets the
// state to KTPEER_VIX_NAME_SET: 0, or -1 for NULL or a longer text.
int KtPeer_set_vix_name(KtPeer *peer, const char *text) noexcept;
const char *KtPeer_get_vix_name(const KtPeer *peer) noexcept;

// KtPeer_set_kta1_name copies at most 99 characters: 1, or 0 for NULL.
// KtPeer_get_kta1_name returns it, or NULL for NULL.
int KtPeer_set_kta1_name(KtPeer *peer, const char *text) noexcept;
char *KtPeer_get_kta1_name(KtPeer *peer) noexcept;

#endif  // ZARIC_PLATFORM_LOOP_KTASYNC_H
