// Buffered asynchronous connections: the read and write passes, the
// registrations and idle timer that follow the record, the handler stack and
// the deferred end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/loop/ktasync_internal.h"
#include "platform/net/sk.h"

namespace {

constexpr uint32_t kDefaultMaxBuffer = 0x100000;
// One write pass sends at most this much, so that a connection with a long
// queue cannot hold the loop from the others.
constexpr int kMaxWrite = 0x9000;
// A handler that asks for nothing is called again at once; this many calls
// in one pass are taken for a handler that never will, and end the
// connection rather than spin the loop.
constexpr int kMaxHandlerCalls = 101;
// Room beyond what is needed, so that requests a little larger each time do
// not reallocate each time.
constexpr uint32_t kSlack = 1024;
// The caps of reading ahead keep one busy connection from holding the loop:
// what they leave waits for a later pass.
constexpr int kMaxDeliveries = 64;     // requests met from held input per read pass
constexpr uint32_t kReadAhead = 4096;  // bytes read beyond a request
constexpr int kMaxReads = 4;           // reads per read pass when reading ahead
// A long idle timeout is not re-armed for every bit of progress: a timer
// armed less than a second ago stands.
constexpr double kRearmAfterMs = 1000;
constexpr int kLongTimeoutMs = 10000;
// What a read or write that moved more bytes than it was offered counts as:
// a broken transport. Its debug line shows the number.
constexpr int kIoOverrun = -7;

void MuxTimeout(void *arg);
void CallMuxIn(void *arg);
void DoEndConn(void *arg);

// The read pass and the write pass tell their debug lines apart by name.
struct PassNames {
  const char *call;
  const char *result;
  const char *error;
  const char *closed;
  const char *loop;
};

constexpr PassNames kInNames = {
    "ktasync_mux_in: %d: call: %" PRIxPTR " with %d",
    "ktasync_mux_in: %d: rc=%d, next: %" PRIxPTR " with %d, req: %dr, %dw",
    "ktasync_mux_in: %d: handler returned with error",
    "ktasync_mux_in: %d: handler closed connection",
    "ktasync_mux_in: %d: infinite loop",
};

constexpr PassNames kOutNames = {
    "ktasync_mux_out: %d: call: %" PRIxPTR " with %d",
    "ktasync_mux_out: %d: rc=%d, next: %" PRIxPTR " with %d, req: %dr, %dw",
    "ktasync_mux_out: %d: handler returned with error",
    "ktasync_mux_out: %d: handler closed connection",
    "ktasync_mux_out: %d: infinite loop",
};

// RunHandler calls the handler with what a pass delivers, and again while
// it asks for nothing (the repeat rule). Returns KTASYNC_HANDLER_CONTINUE
// when the connection goes on, else the pass's result: 0, or -1 when it
// ended on an error.
int RunHandler(KtConn *conn, KtConnHandler first, void *data, uint32_t len, bool delivery,
               const PassNames &names) {
  for (int calls = 0;; ++calls) {
    if (calls == kMaxHandlerCalls) {
      zaric::error(0, 0, names.loop, conn->id);
      ktasync_end_conn(conn);
      return -1;
    }
    KtConnHandler handler = calls == 0 && first != nullptr ? first : conn->handler;
    if (handler == nullptr) {
      HERROR_DEBUG(0, names.error, conn->id);
      ktasync_end_conn(conn);
      return -1;
    }
    KTASYNC_TOPIC(names.call, conn->id, zaric::ptr_value(handler), static_cast<int>(len));
    int rc = handler(conn, data, static_cast<int>(len));
    KTASYNC_TOPIC(names.result, conn->id, rc, zaric::ptr_value(conn->handler), conn->state,
                  static_cast<int>(conn->in_req), static_cast<int>(conn->out_len));
    if (rc == KTASYNC_HANDLER_ERROR) {
      HERROR_DEBUG(0, names.error, conn->id);
      ktasync_end_conn(conn);
      return -1;
    }
    if (rc == KTASYNC_HANDLER_CLOSE) {
      KTASYNC_TOPIC(names.closed, conn->id);
      ktasync_end_conn(conn);
      return 0;
    }
    if (conn->closed) {
      return 0;  // the handler ended it itself
    }
    if (calls == 0 && delivery) {
      // The handler has consumed what it was given (a connection that reads
      // ahead keeps the rest: its read pass counts what is left).
      conn->in_len = conn->in_len > len ? conn->in_len - len : 0;
    }
    bool read_pending = conn->in_req > 0 && conn->in_state != KTASYNC_IN_SUSPENDED;
    if (read_pending || conn->out_len > 0) {
      return KTASYNC_HANDLER_CONTINUE;
    }
    // A handler that suspended all I/O (the secure channel starting its
    // handshake) asks for nothing on purpose: it is not called again.
    if (conn->async_suspended == 1) {
      conn->async_suspended = 0;
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (conn->mode & KTASYNC_STAY_IDLE) {
      return KTASYNC_HANDLER_CONTINUE;
    }
    // Repeated calls of a read pass keep a buffer (of length 0): a NULL one
    // is how the write pass says that the output has gone.
    if (delivery) {
      data = conn->inbuf.data;
    }
    len = 0;
  }
}

// IoFailure sorts out a read or write that did not move bytes. Returns the
// pass's result.
int IoFailure(KtConn *conn, int n, const char *retry, const char *peer_closed, const char *unknown,
              const char *failed) {
  if (n == KTASYNC_IO_RETRY) {
    KTASYNC_TOPIC(retry, conn->id);
    return 0;
  }
  if (n == -1) {
    int err = SkGetLastError();
    if (err == WSAEINTR || err == WSAEWOULDBLOCK) {
      return 0;
    }
    HERROR_DEBUG(-2, failed, conn->id);
    ktasync_end_conn(conn);
    return -1;
  }
  if (n == 0) {
    KTASYNC_TOPIC(peer_closed, conn->id);
    ktasync_end_conn(conn);
    return 0;
  }
  HERROR_DEBUG(0, unknown, conn->id, n);
  HERROR_DEBUG(0, failed, conn->id);
  ktasync_end_conn(conn);
  return -1;
}

// The exception kind follows the read kind: with reading suspended, a socket
// that only watched urgent data would get its hang-up reported there and be
// run again on every pass.
void SyncExcept(KtConn *conn) {
  if (conn->read_suspended) {
    T_event_suspend_except(conn->env, conn->id);
  } else {
    T_event_resume_except(conn->env, conn->id);
  }
}

// A closing connection gets no read pass: its record is freed by the end
// that ktasync_end_conn scheduled, which a pass scheduled after it would
// follow in the same timer run.
void ScheduleMuxIn(KtConn *conn) {
  if (!conn->mux_in_scheduled && !conn->closed) {
    conn->mux_in_scheduled = 1;
    T_event_schedule(conn->env, 0, CallMuxIn, conn);
  }
}

void DescheduleMuxIn(KtConn *conn) {
  if (conn->mux_in_scheduled) {
    conn->mux_in_scheduled = 0;
    T_event_deschedule(conn->env, CallMuxIn, conn);
  }
}

bool TransportPending(const KtConn *conn) {
  return conn->transport != nullptr && conn->transport->funcs != nullptr &&
         conn->transport->funcs->pending != nullptr &&
         conn->transport->funcs->pending(conn->transport->ctx) != 0;
}

// The debug lines of a function that makes room for output.
struct RoomNames {
  const char *closing;
  const char *no_max;
  const char *no_room;
};

// MakeOutputRoom grows the output buffer to hold |len| more bytes (len >=
// 0). False after the caller's debug line when the connection is closing or
// the buffer cannot grow within the maximum; its unsent bytes are then
// unchanged (perhaps moved to its start).
bool MakeOutputRoom(KtConn *conn, int len, const RoomNames &names) {
  if (conn->closed) {
    HERROR_DEBUG(0, "%s", names.closing);
    return false;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "%s", names.no_max);
    return false;
  }
  // Bytes already sent make room first: a writer that keeps the buffer from
  // ever draining whole would otherwise see it grow to the maximum and be
  // refused with little left to send. The write pass (and a transport's
  // retried write) takes the unsent bytes from wherever they lie.
  if (conn->out_sent > 0 && static_cast<uint64_t>(conn->out_len) + len > conn->outbuf.size) {
    memmove(conn->outbuf.data, conn->outbuf.data + conn->out_sent, conn->out_len - conn->out_sent);
    conn->out_len -= conn->out_sent;
    conn->out_sent = 0;
  }
  if (ktasync_connbuf_realloc(&conn->outbuf, static_cast<uint64_t>(conn->out_len) + len, max) !=
      0) {
    HERROR_DEBUG(0, "%s", names.no_room);
    return false;
  }
  return true;
}

void MuxTimeout(void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  // "miliseconds" and "to big" (below) are kept as the lines have always
  // read.
  HERROR_DEBUG(0, "ktasync_mux_timeout: %d: timed out after %d miliseconds", conn->id,
               conn->timeout);
  HERROR_DEBUG(0, "ktasync_mux_timeout: %d: inbuf: %d/%d outbuf: %d/%d state: %" PRIxPTR " %d",
               conn->id, static_cast<int>(conn->in_len), static_cast<int>(conn->in_req),
               static_cast<int>(conn->out_sent), static_cast<int>(conn->out_len),
               zaric::ptr_value(conn->handler), conn->state);
  conn->timer_armed_at = 0;
  if (conn->timeout_handler != nullptr) {
    HERROR_DEBUG(0, "ktasync_mux_timeout: %d: calling handler %" PRIxPTR, conn->id,
                 zaric::ptr_value(conn->timeout_handler));
    if (conn->timeout_handler(conn, nullptr, 0) != KTASYNC_HANDLER_CONTINUE) {
      ktasync_end_conn(conn);
    }
    if (!conn->closed) {
      ktasync_set_events(conn);
    }
    return;
  }
  ktasync_end_conn(conn);
}

void CallMuxIn(void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  conn->mux_in_scheduled = 0;
  bool held = conn->in_req > 0 && conn->in_len >= conn->in_req;
  if (conn->in_state != KTASYNC_IN_RESUMED && !held && !TransportPending(conn)) {
    zaric::error(0, 0, "ktasync_call_mux_in: %d: internal error: inbuf.state=%d", conn->id,
                 conn->in_state);
  }
  ktasync_mux_in(conn->id, conn, 0);
}

void DoEndConn(void *arg) {
  auto *conn = static_cast<KtConn *>(arg);
  KTASYNC_TOPIC("ktasync_do_end_conn: closing connection %d (conn=%" PRIxPTR ")", conn->id,
                zaric::ptr_value(conn));
  if (conn->end_func != nullptr) {
    conn->end_func(conn);
  }
  if (conn->opaque_destr != nullptr && conn->opaque != nullptr) {
    HERROR_DEBUG(0, "ktasync_do_end_conn: %d: calling %p to free opaque %p", conn->id,
                 reinterpret_cast<void *>(conn->opaque_destr), conn->opaque);
    conn->opaque_destr(conn->opaque);
  }
  conn->opaque = nullptr;
  conn->opaque_destr = nullptr;
  if (conn->transport != nullptr && conn->transport->funcs != nullptr &&
      conn->transport->funcs->close != nullptr) {
    conn->transport->funcs->close(conn->transport->ctx);
  } else if (conn->transport == nullptr) {
    ktasync_close(conn->id);
  }
  free(conn->inbuf.data);
  conn->inbuf = {};
  free(conn->outbuf.data);
  conn->outbuf = {};
  while (conn->stack != nullptr) {
    KtConnFrame *frame = conn->stack;
    conn->stack = frame->next;
    // Each saved frame's end callback finds its own state and opaque value
    // in the record, as when its handler was the current one.
    conn->state = frame->state;
    conn->opaque = frame->opaque;
    if (frame->end_func != nullptr) {
      frame->end_func(conn);
    }
    if (frame->opaque_destr != nullptr && frame->opaque != nullptr) {
      frame->opaque_destr(frame->opaque);
    }
    conn->opaque = nullptr;
    free(frame);
  }
  KTASYNC_TOPIC("ktasync_do_end_conn: end closing connection %" PRIxPTR " %d",
                zaric::ptr_value(conn), conn->id);
  free(conn->name);
  if (conn->transport != nullptr) {
    if (conn->transport->destroy != nullptr && conn->transport->ctx != nullptr) {
      conn->transport->destroy(conn->transport->ctx);
    }
    free(conn->transport);
  }
  free(conn);
}

}  // namespace

int zaric::ktasync_read_handler(int sock, void *conn) {
  return ktasync_mux_in(sock, static_cast<KtConn *>(conn), 0);
}

int zaric::ktasync_oob_handler(int sock, void *conn) {
  return ktasync_mux_in(sock, static_cast<KtConn *>(conn), 1);
}

int zaric::ktasync_write_handler(int sock, void *conn) {
  return ktasync_mux_out(sock, static_cast<KtConn *>(conn));
}

// ---------------------------------------------------------------------------
// Creation and ownership

KtConn *ktasync_new_conn(ktd_env *env, int sock) noexcept {
  return ktasync_do_new_conn(sock, 0, env);
}

KtConn *ktasync_do_new_conn(int sock, int skip_addresses, ktd_env *env) noexcept {
  auto *conn = static_cast<KtConn *>(calloc(1, sizeof(KtConn)));
  if (conn == nullptr) {
    zaric::error(0, -1, "ktasync_do_new_conn: calloc(1,%d) failed",
                 static_cast<int>(sizeof(KtConn)));
    return nullptr;
  }
  conn->env = env;
  conn->id = sock;
  conn->max_buffer = kDefaultMaxBuffer;
  if (!skip_addresses) {
    ktasync_conn_params(sock, &conn->local_addr, &conn->local_port, &conn->peer_addr,
                        &conn->peer_port);
  }
  T_event_set_read(env, sock, zaric::ktasync_read_handler, conn);
  T_event_set_except(env, sock, zaric::ktasync_oob_handler, conn);
  conn->except_registered = 1;
  zaric::T_event_set_write_tryable(env, sock, zaric::ktasync_write_handler, conn);
  ktasync_set_events(conn);
  return conn;
}

void ktasync_set_opaque(KtConn *conn, void *opaque, KtOpaqueDestr destr) noexcept {
  if (conn == nullptr) {
    return;
  }
  // Storing the value already held must not destroy it: the record would
  // keep a freed pointer.
  if (conn->opaque != nullptr && conn->opaque_destr != nullptr && conn->opaque != opaque) {
    HERROR_DEBUG(0, "ktasync_set_opaque: %d: purging opaque %" PRIxPTR, conn->id,
                 zaric::ptr_value(conn->opaque));
    conn->opaque_destr(conn->opaque);
  }
  conn->opaque = opaque;
  conn->opaque_destr = destr;
}

int ktasync_set_name(KtConn *conn, const char *text) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  char *copy = nullptr;
  if (text != nullptr) {
    copy = strdup(text);
    if (copy == nullptr) {
      return -1;
    }
  }
  free(conn->name);
  conn->name = copy;
  return 0;
}

void ktasync_set_conn_tag(KtConn *conn, int tag) noexcept {
  if (conn != nullptr) {
    conn->tag = tag;
  }
}

int ktasync_set_max_buffer(KtConn *conn, uint32_t size) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  conn->max_buffer = size;
  return 0;
}

int ktasync_get_max_buffer(const KtConn *conn, uint32_t *out_size) noexcept {
  if (conn == nullptr || out_size == nullptr) {
    return -1;
  }
  *out_size = conn->max_buffer;
  return 0;
}

int ktasync_set_flags(KtConn *conn, int bits) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  conn->mode |= bits;
  return 0;
}

int ktasync_clear_flags(KtConn *conn, int bits) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  conn->mode &= ~bits;
  return 0;
}

// ---------------------------------------------------------------------------
// Buffers, input and output

int ktasync_connbuf_realloc(KtConnBuf *buf, uint64_t needed, uint32_t limit) noexcept {
  // The limit is tested first and the slack stops at it, so that no buffer
  // holds more than the connection's maximum.
  if (needed > limit) {
    HERROR_DEBUG(0,
                 "ktasync_connbuf_realloc: Connection buffer overflow. Cannot allocate %d bytes "
                 "of memory. Limit is %d.",
                 static_cast<int>(needed > 0x7FFFFFFF ? 0x7FFFFFFF : needed),
                 static_cast<int>(limit));
    return -1;
  }
  if (needed <= buf->size) {
    return 0;
  }
  uint64_t size = needed + kSlack;
  if (size > limit) {
    size = limit;
  }
  void *data = realloc(buf->data, size);
  if (data == nullptr) {
    HERROR_DEBUG(-1, "ktasync_connbuf_realloc: realloc(%" PRIxPTR ", %d) failed",
                 zaric::ptr_value(buf->data), static_cast<int>(size));
    return -1;
  }
  HERROR_DEBUG(0, "ktasync_connbuf_realloc: reallocating %" PRIxPTR " from %d to %d",
               zaric::ptr_value(buf->data), static_cast<int>(buf->size), static_cast<int>(size));
  buf->data = static_cast<char *>(data);
  buf->size = static_cast<uint32_t>(size);
  return 0;
}

int ktasync_conn_get(KtConn *conn, uint32_t n) noexcept {
  if (conn == nullptr) {
    HERROR_DEBUG(0, "ktasync_conn_get: NULL conn");
    return -1;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "ktasync_conn_get: failed to get max buffer size");
    return -1;
  }
  if (n > max) {
    HERROR_DEBUG(0, "ktasync_conn_get: requested length too big (%d). Closing the connection.",
                 static_cast<int>(n));
    ktasync_end_conn(conn);
    return -1;
  }
  conn->in_req = n;
  conn->in_state = KTASYNC_IN_ACTIVE;
  return 0;
}

int ktasync_conn_send(KtConn *conn, const void *data, int len) noexcept {
  if (conn == nullptr || len < 0 || (data == nullptr && len > 0)) {
    return -1;
  }
  constexpr RoomNames kNames = {
      "ktasync_conn_send: connection closing",
      "ktasync_conn_send: failed to get max buffer size",
      "ktasync_conn_send: ktasync_connbuf_realloc() failed",
  };
  if (!MakeOutputRoom(conn, len, kNames)) {
    return -1;
  }
  if (len == 0) {
    return 0;
  }
  char *at = conn->outbuf.data + conn->out_len;
  memcpy(at, data, static_cast<size_t>(len));
  if (conn->transport != nullptr && conn->transport->funcs != nullptr &&
      conn->transport->funcs->on_send != nullptr) {
    conn->transport->funcs->on_send(conn->transport->ctx, at, len);
  }
  conn->out_len += static_cast<uint32_t>(len);
  return 0;
}

int ktasync_conn_send_int(KtConn *conn, int value) noexcept {
  uint32_t be = htonl(static_cast<uint32_t>(value));
  return ktasync_conn_send(conn, &be, sizeof be);
}

int ktasync_conn_send_buf(KtConn *conn, const void *data, int len) noexcept {
  if (ktasync_conn_send_int(conn, len) != 0) {
    return -1;
  }
  if (ktasync_conn_send(conn, data, len) != 0) {
    conn->out_len -= 4;  // no stray length prefix without its bytes
    return -1;
  }
  return 0;
}

int ktasync_conn_send_string(KtConn *conn, const char *text) noexcept {
  if (text == nullptr) {
    return -1;
  }
  size_t len = strlen(text) + 1;
  if (len > 0x7FFFFFFF) {
    return -1;
  }
  return ktasync_conn_send_buf(conn, text, static_cast<int>(len));
}

int ktasync_conn_pre_send_check(KtConn *conn, int len) noexcept {
  if (conn == nullptr || len < 0) {
    return -1;
  }
  constexpr RoomNames kNames = {
      "ktasync_conn_pre_send_check: connection closing",
      "ktasync_conn_pre_send_check: failed to get max buffer size",
      "ktasync_conn_pre_send_check: Internal error. Failed to enlarge connection buffer.",
  };
  return MakeOutputRoom(conn, len, kNames) ? 0 : -1;
}

void ktasync_suspend_read(KtConn *conn) noexcept {
  if (conn != nullptr && conn->in_req > 0) {
    conn->in_state = KTASYNC_IN_SUSPENDED;
  }
}

void ktasync_conn_resume_read(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  if (conn->in_state != KTASYNC_IN_SUSPENDED) {
    HERROR_DEBUG(0, "ktasync_conn_resume_read: %d: not suspended", conn->id);
    return;
  }
  conn->in_state = KTASYNC_IN_RESUMED;
  ScheduleMuxIn(conn);
}

void ktasync_set_events(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  if (conn->closed) {
    HERROR_DEBUG(0, "ktasync_set_events: connection %d already closed", conn->id);
    return;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "ktasync_set_events: failed to get max buffer size");
    return;
  }
  bool read_wanted = conn->in_req > 0 && conn->in_state != KTASYNC_IN_SUSPENDED &&
                     ktasync_connbuf_realloc(&conn->inbuf, conn->in_req, max) == 0;
  if (read_wanted) {
    // Input already held (resumed, or more than a smaller request needs)
    // or buffered by the transport is not reported by the kernel: a read
    // pass of its own delivers it.
    if (conn->in_state == KTASYNC_IN_RESUMED || conn->in_len >= conn->in_req ||
        TransportPending(conn)) {
      ScheduleMuxIn(conn);
    } else {
      DescheduleMuxIn(conn);
    }
    if (conn->read_suspended) {
      T_event_resume_read(conn->env, conn->id);
      T_event_resume_except(conn->env, conn->id);
      conn->read_suspended = 0;
    }
  } else {
    if (!conn->read_suspended) {
      T_event_suspend_read(conn->env, conn->id);
      T_event_suspend_except(conn->env, conn->id);
      conn->read_suspended = 1;
    }
    if (conn->in_state == KTASYNC_IN_SUSPENDED && conn->mux_in_scheduled) {
      KTASYNC_TOPIC("ktasync_set_events: descheduling call mux in (conn id=%d)", conn->id);
      DescheduleMuxIn(conn);
    }
  }
  bool output = conn->out_len > 0;
  if (output) {
    if (conn->write_suspended) {
      T_event_resume_write(conn->env, conn->id);
      conn->write_suspended = 0;
    }
  } else if (!conn->write_suspended) {
    T_event_suspend_write(conn->env, conn->id);
    conn->write_suspended = 1;
  }
  if (conn->timeout != 0 && (read_wanted || output)) {
    double now = zaric::T_event_now();
    if (conn->timer_armed_at != 0 && now - conn->timer_armed_at < kRearmAfterMs &&
        conn->timeout >= kLongTimeoutMs) {
      return;
    }
    T_event_schedule(conn->env, conn->timeout, MuxTimeout, conn);
    conn->timer_armed_at = now;
  } else if (conn->timer_armed_at != 0) {
    T_event_deschedule(conn->env, MuxTimeout, conn);
    conn->timer_armed_at = 0;
  }
}

// ---------------------------------------------------------------------------
// The passes

namespace {

enum class ReadStep { kShort, kFull, kDone };

// ReadInto reads what the request lacks (and, reading ahead, up to
// kReadAhead bytes more) after the held input. kShort or kFull (the socket
// gave all that was asked, so it may hold more) after adding the bytes;
// kDone when nothing moved, with |*rc| the pass's result (the connection
// ended on a failure).
ReadStep ReadInto(int sock, KtConn *conn, int oob, uint32_t max, int *rc) {
  // The request may have been raised since the buffer was last sized.
  if (conn->in_req > max || ktasync_connbuf_realloc(&conn->inbuf, conn->in_req, max) != 0) {
    HERROR_DEBUG(0, "ktasync_mux_in: requested input buffer length to big (%d)",
                 static_cast<int>(conn->in_req));
    ktasync_end_conn(conn);
    *rc = -1;
    return ReadStep::kDone;
  }
  uint32_t want = conn->in_req - conn->in_len;
  char *at = conn->inbuf.data + conn->in_len;
  int n;
  if (oob) {
    n = ktasync_read(sock, at, static_cast<int>(want));
  } else if (conn->transport != nullptr && conn->transport->funcs != nullptr &&
             conn->transport->funcs->read != nullptr) {
    n = conn->transport->funcs->read(conn->transport->ctx, at, static_cast<int>(want));
  } else {
    if (conn->mode & KTASYNC_READ_AHEAD) {
      // Up to kReadAhead bytes beyond the request, as far as the buffer
      // goes: the next small requests are met from them without a read
      // each, and what is left over to move to the front stays small.
      uint32_t room = conn->inbuf.size - conn->in_len;
      want += room - want < kReadAhead ? room - want : kReadAhead;
    }
    n = SkRead(sock, at, want);
  }
  if (n <= 0 || static_cast<uint32_t>(n) > want) {
    if (n > 0) {
      n = kIoOverrun;  // more than asked for
    }
    *rc = IoFailure(conn, n, "ktasync_mux_in:  SSL should retry",
                    "ktasync_mux_in: %d: peer closed connection",
                    "ktasync_mux_in: %d Unknown error %d", "ktasync_mux_in: %d: read");
    return ReadStep::kDone;
  }
  KTASYNC_TOPIC("ktasync_mux_in: %d: managed to read %d of %d bytes", conn->id, n,
                static_cast<int>(want));
  conn->in_len += static_cast<uint32_t>(n);
  return static_cast<uint32_t>(n) == want ? ReadStep::kFull : ReadStep::kShort;
}

}  // namespace

int ktasync_mux_in(int sock, KtConn *conn, int oob) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  if (conn->closed) {
    return 0;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "ktasync_do_mux_in: failed to get max buffer size");
    ktasync_end_conn(conn);
    return -1;
  }
  KTASYNC_TOPIC("ktasync_mux_in: %d: got %d of %d bytes == %d bytes required", conn->id,
                static_cast<int>(conn->in_len), static_cast<int>(conn->in_req),
                conn->in_req > conn->in_len ? static_cast<int>(conn->in_req - conn->in_len) : 0);
  if (conn->in_state == KTASYNC_IN_SUSPENDED) {
    // Held input is neither read nor delivered until resumed.
    ktasync_set_events(conn);
    return 0;
  }
  // A connection that reads ahead hands each request exactly what it asked
  // for and meets the next ones from what it holds, a bounded number per
  // pass (a read pass of its own delivers the rest). When a read took all
  // it asked for and a request is still short, it reads again in the same
  // pass, a few times at most.
  bool ahead = (conn->mode & KTASYNC_READ_AHEAD) != 0 && !oob;
  int deliveries = 0;
  for (int reads = 0;; ++reads) {
    bool deliver;
    bool full = false;
    if (conn->in_state == KTASYNC_IN_RESUMED) {
      conn->in_state = KTASYNC_IN_ACTIVE;
      deliver = conn->in_len >= conn->in_req;
    } else if (conn->in_req == 0) {
      // Nothing is wanted: a read of 0 bytes would look like a closed peer.
      break;
    } else if (conn->in_len >= conn->in_req) {
      // A request no larger than what is held is met without reading.
      deliver = true;
    } else {
      int rc = 0;
      ReadStep step = ReadInto(sock, conn, oob, max, &rc);
      if (step == ReadStep::kDone) {
        // Nothing moved. A first read leaves the registrations as they are;
        // a later one follows what the handlers changed.
        if (reads == 0 || conn->closed) {
          return rc;
        }
        break;
      }
      full = step == ReadStep::kFull;
      deliver = conn->in_len >= conn->in_req;
    }
    // The bytes still held start at |off|; they move to the front once the
    // deliveries of this read are done.
    uint32_t off = 0;
    // Without reading ahead the handler is handed all that is held, also
    // more than a smaller request asked for: such handlers consume the whole
    // buffer at each call.
    while (deliver) {
      uint32_t len = ahead ? conn->in_req : conn->in_len;
      conn->in_req = 0;
      KtConnHandler first = oob && conn->oob_handler != nullptr ? conn->oob_handler : nullptr;
      int rc = RunHandler(conn, first, conn->inbuf.data + off, len, true, kInNames);
      if (rc != KTASYNC_HANDLER_CONTINUE) {
        return rc;
      }
      off += len;
      ++deliveries;
      deliver = ahead && deliveries < kMaxDeliveries && conn->in_state == KTASYNC_IN_ACTIVE &&
                conn->in_req > 0 && conn->in_len >= conn->in_req;
    }
    if (off > 0 && conn->in_len > 0) {
      memmove(conn->inbuf.data, conn->inbuf.data + off, conn->in_len);
    }
    if (!ahead || !full || reads + 1 >= kMaxReads || conn->in_state != KTASYNC_IN_ACTIVE ||
        conn->in_req <= conn->in_len) {
      break;
    }
  }
  // Checked again after the handlers (here and in the write pass): one may
  // have set the request field itself or lowered the maximum.
  if (conn->in_req > max) {
    HERROR_DEBUG(0, "ktasync_mux_in: requested input buffer length to big (%d)",
                 static_cast<int>(conn->in_req));
    ktasync_end_conn(conn);
    return -1;
  }
  ktasync_set_events(conn);
  return 0;
}

int ktasync_mux_out(int sock, KtConn *conn) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  if (conn->closed) {
    return 0;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "ktasync_mux_out: failed to get max buffer size");
    ktasync_end_conn(conn);
    return -1;
  }
  uint32_t n = conn->out_len - conn->out_sent;
  KTASYNC_TOPIC("ktasync_mux_out: %d: sent %d of %d bytes == %d bytes to send", conn->id,
                static_cast<int>(conn->out_sent), static_cast<int>(conn->out_len),
                static_cast<int>(n));
  if (n == 0) {
    // Nothing queued: a send of 0 bytes would look like a closed peer.
    ktasync_set_events(conn);
    return 0;
  }
  int chunk = n > static_cast<uint32_t>(kMaxWrite) ? kMaxWrite : static_cast<int>(n);
  const char *from = conn->outbuf.data + conn->out_sent;
  int w;
  if (conn->transport != nullptr && conn->transport->funcs != nullptr &&
      conn->transport->funcs->write != nullptr) {
    w = conn->transport->funcs->write(conn->transport->ctx, from, chunk);
  } else {
    w = SkWrite(sock, from, static_cast<size_t>(chunk));
  }
  if (w <= 0 || w > chunk) {
    if (w > 0) {
      w = kIoOverrun;  // more than offered
    }
    return IoFailure(conn, w, "ktasync_mux_out: %d: SSL retry",
                     "ktasync_mux_out: %d: peer closed connection",
                     "ktasync_mux_out: %d: Unknown error %d", "ktasync_mux_out: %d: write");
  }
  KTASYNC_TOPIC("ktasync_mux_out: %d: managed to send %d of %d bytes", conn->id, w,
                static_cast<int>(n));
  conn->out_sent += static_cast<uint32_t>(w);
  if (conn->out_sent == conn->out_len) {
    conn->out_len = 0;
    conn->out_sent = 0;
    int rc = RunHandler(conn, nullptr, nullptr, 0, false, kOutNames);
    if (rc != KTASYNC_HANDLER_CONTINUE) {
      return rc;
    }
  }
  if (conn->in_req > max) {
    HERROR_DEBUG(0, "ktasync_mux_out: requested input buffer length to big (%d)",
                 static_cast<int>(conn->in_req));
    ktasync_end_conn(conn);
    return -1;
  }
  ktasync_set_events(conn);
  return 0;
}

void ktasync_end_conn(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  if (conn->closed) {
    HERROR_DEBUG(0, "ktasync_end_conn: connection %d already closed", conn->id);
    return;
  }
  KTASYNC_TOPIC("ktasync_end_conn: scheduling the end of connection %d", conn->id);
  conn->closed = 1;
  T_event_deschedule(conn->env, MuxTimeout, conn);
  conn->timer_armed_at = 0;
  T_event_deschedule(conn->env, CallMuxIn, conn);
  conn->mux_in_scheduled = 0;
  T_event_deschedule(conn->env, zaric::ktasync_connect_timeout, conn);
  T_event_deschedule(conn->env, zaric::ktasync_connected_now, conn);
  T_event_del_read(conn->env, conn->id);
  T_event_del_write(conn->env, conn->id);
  T_event_del_except(conn->env, conn->id);
  // Freed from a timer, not here: the caller, and the loop frames above it,
  // still use the record.
  T_event_schedule(conn->env, 0, DoEndConn, conn);
}

// ---------------------------------------------------------------------------
// Handler stack

int ktasync_handler_call(KtConn *conn, KtConnHandler handler, int state) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  auto *frame = static_cast<KtConnFrame *>(calloc(1, sizeof(KtConnFrame)));
  if (frame == nullptr) {
    return -1;
  }
  frame->handler = conn->handler;
  frame->end_func = conn->end_func;
  frame->state = state;
  frame->opaque_destr = conn->opaque_destr;
  frame->opaque = conn->opaque;
  frame->next = conn->stack;
  conn->stack = frame;
  conn->opaque = nullptr;
  conn->opaque_destr = nullptr;
  conn->state = 0;
  conn->end_func = nullptr;
  conn->handler = handler;
  return 1;
}

int ktasync_pop_handler(KtConn *conn) noexcept {
  if (conn == nullptr || conn->stack == nullptr) {
    return -1;
  }
  KtConnFrame *frame = conn->stack;
  conn->stack = frame->next;
  ktasync_set_opaque(conn, frame->opaque, frame->opaque_destr);
  conn->handler = frame->handler;
  conn->state = frame->state;
  conn->end_func = frame->end_func;
  free(frame);
  return 1;
}

// ---------------------------------------------------------------------------
// Suspending all I/O

void ktasync_suspend_async(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return;
  }
  conn->async_suspended = 1;
  T_event_del_read(conn->env, conn->id);
  T_event_suspend_write(conn->env, conn->id);
  T_event_suspend_except(conn->env, conn->id);
}

int ktasync_resume_async(KtConn *conn) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  if (conn->closed) {
    HERROR_DEBUG(0, "ktasync_resume_async: connection %d already closed", conn->id);
    return 0;
  }
  uint32_t max;
  if (ktasync_get_max_buffer(conn, &max) != 0) {
    HERROR_DEBUG(0, "ktasync_resume_async: failed to get max buffer size");
    return -1;
  }
  // Deleted first, so that the set starts a fresh chain holding the
  // connection's handler alone, whether or not ktasync_suspend_async ran.
  T_event_del_read(conn->env, conn->id);
  T_event_set_read(conn->env, conn->id, zaric::ktasync_read_handler, conn);
  if (conn->read_suspended) {
    T_event_suspend_read(conn->env, conn->id);
  }
  if (!conn->write_suspended) {
    T_event_resume_write(conn->env, conn->id);
  }
  SyncExcept(conn);
  conn->in_state = KTASYNC_IN_RESUMED;
  conn->async_suspended = 0;
  // The read pass hands the handler the input buffer, which must exist even
  // when nothing is held.
  if (conn->inbuf.size == 0 && ktasync_connbuf_realloc(&conn->inbuf, 1, max) != 0) {
    HERROR_DEBUG(0, "ktasync_resume_async: ktasync_connbuf_realloc() failed");
    return -1;
  }
  ScheduleMuxIn(conn);
  ktasync_set_events(conn);
  return 0;
}

// ---------------------------------------------------------------------------
// Transport

IOFuncs *CreateIOFuncs(int (*read)(void *, void *, int), int (*write)(void *, const void *, int),
                       void (*on_send)(void *, const void *, int), int (*close)(void *),
                       int (*pending)(void *)) noexcept {
  auto *funcs = static_cast<IOFuncs *>(calloc(1, sizeof(IOFuncs)));
  if (funcs == nullptr) {
    HERROR_DEBUG(0, "CreateIOFuncs: could not allocate mem.");
    return nullptr;
  }
  funcs->read = read;
  funcs->write = write;
  funcs->on_send = on_send;
  funcs->close = close;
  funcs->pending = pending;
  return funcs;
}

int ktasync_set_transport(KtConn *conn, IOFuncs *funcs, void *ctx,
                          void (*destroy)(void *ctx)) noexcept {
  if (conn == nullptr) {
    return -1;
  }
  auto *transport = static_cast<KtConnTransport *>(calloc(1, sizeof(KtConnTransport)));
  if (transport == nullptr) {
    HERROR_DEBUG(0, "ktasync_set_transport: could not allocate memory.");
    return -1;
  }
  transport->funcs = funcs;
  transport->destroy = destroy;
  transport->ctx = ctx;
  KtConnTransport *old = conn->transport;
  conn->transport = transport;
  if (old != nullptr) {
    // A context installed again is also the new one: destroying it would
    // leave the connection a freed context.
    if (old->destroy != nullptr && old->ctx != nullptr && old->ctx != ctx) {
      old->destroy(old->ctx);
    }
    free(old);
  }
  return 0;
}

void *ktasync_get_transport_ctx(const KtConn *conn) noexcept {
  if (conn == nullptr || conn->transport == nullptr) {
    return nullptr;
  }
  return conn->transport->ctx;
}

// ---------------------------------------------------------------------------
// Socket utilities

void ktasync_close(int sock) noexcept {
  if (SkClose(sock) != 0) {
    HERROR_DEBUG(-2, "ktasync_close: close(%d)", sock);
  }
}

int ktasync_read(int sock, void *buffer, int len) noexcept {
  // The answer is not needed: accepted sockets get urgent data inline, so a
  // plain receive reads it. The query stays for its failure line, kept as it
  // has always read, closing parenthesis missing.
  int at_mark = 0;
  if (SkIoctl(sock, SIOCATMARK, &at_mark) < 0) {
    zaric::error(0, -2, "ktasync_read: ioctl(%d, SIOCATMARK", sock);
    return -1;
  }
  if (len < 0) {
    return -1;
  }
  return SkRead(sock, buffer, static_cast<size_t>(len));
}

int ktasync_conn_params(int sock, uint32_t *local_addr, uint16_t *local_port, uint32_t *peer_addr,
                        uint16_t *peer_port) noexcept {
  int rc = 0;
  sockaddr_in sin;
  socklen_t len;
  if (*local_addr == 0 && *local_port == 0) {
    len = sizeof sin;
    memset(&sin, 0, sizeof sin);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      HERROR_DEBUG(-2, "ktasync_conn_params: getsockname(%d)", sock);
      rc = -1;
    } else {
      *local_addr = sin.sin_addr.s_addr;
      *local_port = sin.sin_port;
    }
  }
  if (*peer_addr == 0 && *peer_port == 0) {
    len = sizeof sin;
    memset(&sin, 0, sizeof sin);
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      HERROR_DEBUG(-2, "ktasync_conn_params: getpeername(%d)", sock);
      rc = -1;
    } else {
      *peer_addr = sin.sin_addr.s_addr;
      *peer_port = sin.sin_port;
    }
  }
  HERROR_DEBUG(0, "ktasync_conn_params: <%x,%d> -> <%x,%d>", ntohl(*local_addr), ntohs(*local_port),
               ntohl(*peer_addr), ntohs(*peer_port));
  return rc;
}
