// The comm send path: direct writes into the transport, the queue of copies
// for the time the transport cannot take more, congestion levels, fragments
// of large payloads, and the in-process channel of internal comms.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/loop/ktasync.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"

namespace {

inline int PayloadLen(const ZaricDatagram *dg) {
  return dg->used > 0 ? dg->used : 0;
}

// The memory of a queue entry holding |len| payload bytes.
size_t EntryBytes(int len) {
  return sizeof(ZaricDgEntry) + static_cast<size_t>(len > 0 ? len : 0);
}

void DequeueTimer(void *arg) {
  internal_dg_dequeue(static_cast<ZaricComm *>(arg));
}

bool Connected(const ZaricComm *comm) {
  return (comm->flags & ZARIC_COMM_CONNECTED) != 0;
}

// Sends what the transport takes from the head of the queue, in order,
// stopping at the first refusal.
void FlushQueue(ZaricComm *comm) {
  ZaricDgQueue *queue = &comm->send_queue;
  while (queue->first != nullptr && zaric_comm_transmit(comm, &queue->first->dg) == 0) {
    free(dg_stack_pop(queue));
  }
}

int SendFragmented(ZaricComm *comm, ZaricDatagram *dg) {
  ZaricFragDesc frag{};
  frag.whole_type = static_cast<uint16_t>(zaric::dg_type(dg));
  frag.dg_id = ++comm->frag_counter;
  if (frag.dg_id == 0) {
    frag.dg_id = ++comm->frag_counter;
  }
  frag.total = static_cast<uint32_t>(PayloadLen(dg));
  frag.count = (frag.total + ZARIC_FRAGMENT_PIECE - 1) / ZARIC_FRAGMENT_PIECE;
  ZaricBuf *buf = zaric_buf_create(dg->data, frag.total);
  if (buf == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  int rc = 0;
  uint8_t *piece = nullptr;
  // Pieces go out directly only while nothing waits in the queue: a piece
  // must neither overtake a queued datagram nor mix with the queued pieces
  // of another large datagram, which the receiver answers by dropping the
  // comm.
  if (Connected(comm) && comm->send_queue.first == nullptr) {
    for (;;) {
      uint32_t n = zaric_buf_get_next_fragment(buf, &piece, ZARIC_FRAGMENT_PIECE);
      if (n == 0) {
        zaric_buf_destroy(buf);
        return 0;
      }
      frag.piece = piece;
      frag.piece_len = n;
      if (zaric_comm_dg_frag_create_and_send(comm, dg, &frag, ZARIC_FRAG_SEND) != 0) {
        zaric_buf_unget(buf, n);
        break;
      }
      ++frag.index;
    }
  }
  if (comm->congestion == 0) {
    comm->congestion = 1;
  }
  HERROR_DEBUG(0, "zaric_comm_send_datagram: COMM %" PRIxPTR " switched to congested state",
               zaric::ptr_value(comm));
  // The rest of the series is queued whatever the limit: a receiver drops a
  // comm whose series breaks off. The error of a refused piece is cleared, as
  // the call now succeeds.
  ZARIC_SET_ERRNO(kZaricErrNone);
  for (;;) {
    uint32_t n = zaric_buf_get_next_fragment(buf, &piece, ZARIC_FRAGMENT_PIECE);
    if (n == 0) {
      break;
    }
    frag.piece = piece;
    frag.piece_len = n;
    rc = zaric_comm_dg_frag_create_and_send(comm, dg, &frag, ZARIC_FRAG_QUEUE);
    if (rc != 0) {
      break;
    }
    ++frag.index;
  }
  zaric_buf_destroy(buf);
  return rc;
}

}  // namespace

int zaric_comm_send_datagram(ZaricComm *comm, ZaricDatagram *dg, int mode) noexcept {
  if (comm == nullptr || (comm->state & (ZARIC_COMM_CLOSED | ZARIC_COMM_IDLE)) != 0 ||
      comm->type == ZARIC_COMM_VOID) {
    return 0;
  }
  ZaricDgQueue *queue = &comm->send_queue;
  if (Connected(comm)) {
    FlushQueue(comm);
  }
  if (queue->first == nullptr) {
    if (comm->congestion != 0) {
      HERROR_DEBUG(0, "zaric_comm_send_datagram: COMM %" PRIxPTR " switched to non-congested state",
                   zaric::ptr_value(comm));
    }
    comm->congestion = 0;
  } else {
    int limit = comm->local != nullptr ? comm->local->queue_size_limit : 0;
    comm->congestion = limit != 0 && queue->count >= limit ? 2 : 1;
  }
  if (dg == nullptr) {
    return 0;
  }
  if (comm->congestion == 2 && mode != ZARIC_SEND_FORCED) {
    HERROR_DEBUG(0, "zaric_comm_send_datagram: comm %" PRIxPTR " is congested, datagram not sent",
                 zaric::ptr_value(comm));
    ZARIC_SET_ERRNO(kZaricErrCongested);
    return -1;
  }
  if (PayloadLen(dg) > ZARIC_MAX_DG_PAYLOAD) {
    return SendFragmented(comm, dg);
  }
  if (queue->first != nullptr || !Connected(comm)) {
    return dg_stack_push(queue, dg);  // behind what waits, whatever the limit
  }
  if (zaric_comm_transmit(comm, dg) == 0) {
    return 0;
  }
  HERROR_DEBUG(0,
               "zaric_comm_send_datagram: Failed to send dg (COMM=%p). Trying to push into dg "
               "queue.",
               static_cast<void *>(comm));
  if (mode == ZARIC_SEND_FORCED) {
    return dg_stack_push(queue, dg);
  }
  return zaric_try_push_to_queue(queue, comm, dg);
}

int zaric_try_push_to_queue(ZaricDgQueue *queue, ZaricComm *comm, ZaricDatagram *dg) noexcept {
  if (queue == nullptr || comm == nullptr || dg == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  HERROR_DEBUG(0, "zaric_try_push_to_queue: pushing dgtype=%x len=%d to list=%p (COMM=%p)",
               zaric::dg_type(dg), PayloadLen(dg), static_cast<void *>(queue),
               static_cast<void *>(comm));
  int limit = comm->local != nullptr ? comm->local->queue_size_limit : 0;
  if (limit == 0) {
    HERROR_DEBUG(0, "zaric_try_push_to_queue: queue_size_limit is zero - not pushing dg (COMM=%p)",
                 static_cast<void *>(comm));
    return -1;
  }
  if (queue->count < limit) {
    HERROR_DEBUG(0, "zaric_try_push_to_queue:  Pushing dg. Conn is congested (level 1) (COMM=%p)",
                 static_cast<void *>(comm));
    comm->congestion = 1;
    return dg_stack_push(queue, dg);
  }
  HERROR_DEBUG(0,
               "zaric_try_push_to_queue: Reached queue size limit - marking conn as congested "
               "(level 2) (COMM=%p)",
               static_cast<void *>(comm));
  comm->congestion = 2;
  ZARIC_SET_ERRNO(kZaricErrCongested);
  return -1;
}

// ---------------------------------------------------------------------------
// Queues

int dg_stack_push(ZaricDgQueue *queue, ZaricDatagram *dg) noexcept {
  if (queue == nullptr || dg == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  int len = PayloadLen(dg);
  HERROR_DEBUG(0, "pushing dgtype=%x len=%d to list=%p", zaric::dg_type(dg), len,
               static_cast<void *>(queue));
  // The entry holds its own copy of the record and the payload, in one
  // allocation: the caller's buffer, often on its stack, is gone long before
  // the queue drains.
  auto *entry = static_cast<ZaricDgEntry *>(malloc(EntryBytes(len)));
  if (entry == nullptr) {
    HERROR_DEBUG(0, "dg_stack_push:Unable to allocate memory");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  entry->dg = *dg;
  entry->dg.data = entry->payload;
  entry->dg.used = len;
  entry->dg.capacity = len;
  entry->dg.read_pos = 0;
  entry->dg.grow = 0;
  if (len > 0) {
    memcpy(entry->payload, dg->data, static_cast<size_t>(len));
  }
  entry->next = nullptr;
  if (queue->last != nullptr) {
    queue->last->next = entry;
  } else {
    queue->first = entry;
  }
  queue->last = entry;
  ++queue->count;
  queue->bytes += EntryBytes(len);
  return 0;
}

ZaricDgEntry *dg_stack_pop(ZaricDgQueue *queue) noexcept {
  if (queue == nullptr) {
    return nullptr;
  }
  ZaricDgEntry *entry = queue->first;
  if (entry != nullptr) {
    queue->first = entry->next;
    if (queue->first == nullptr) {
      queue->last = nullptr;
    }
    --queue->count;
    queue->bytes -= EntryBytes(entry->dg.used);
    entry->next = nullptr;
  }
  HERROR_DEBUG(0, "pulling dgtype=%x len=%d to list=%p",
               entry != nullptr ? zaric::dg_type(&entry->dg) : -1,
               entry != nullptr ? entry->dg.used : -1, static_cast<void *>(queue));
  return entry;
}

void dg_stack_free(ZaricDgQueue *queue) noexcept {
  if (queue == nullptr) {
    return;
  }
  ZaricDgEntry *entry = queue->first;
  while (entry != nullptr) {
    ZaricDgEntry *next = entry->next;
    free(entry);
    entry = next;
  }
  queue->first = nullptr;
  queue->last = nullptr;
  queue->count = 0;
  queue->bytes = 0;
}

// ---------------------------------------------------------------------------
// Transports

int zaric_comm_transmit(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  switch (comm->type) {
    case ZARIC_COMM_TCP:
    case ZARIC_COMM_AUTH:
      return zaric_tcp_send_datagram(comm, dg);
    case ZARIC_COMM_INTERNAL:
      return zaric_internal_send_datagram(comm, dg);
    case ZARIC_COMM_VOID:
      HERROR_DEBUG(0, "datagram (type=%d) was NOT sent ( NON comm )", zaric::dg_type(dg));
      return 0;
    default:
      HERROR_DEBUG(0, "Unknown comm_type = %d\n", comm->type);
      ZARIC_SET_ERRNO(kZaricErrUnknownCommType);
      return -1;
  }
}

int zaric_tcp_send_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  KtConn *conn = tcp != nullptr ? tcp->conn : nullptr;
  if (conn == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNotConnected);
    return -1;
  }
  int len = PayloadLen(dg);
  // The header goes out with the length of what follows it, whatever a
  // caller left in the record, so that the stream stays framed.
  ZaricDgHeader header = dg->header;
  header.total_length = htonl(static_cast<uint32_t>(len) + ZARIC_DG_HEADER_LEN);
  // Room for the header and the payload is asked for together: a header sent
  // without its payload would leave the stream unframed.
  if (ktasync_conn_pre_send_check(conn, len + ZARIC_DG_HEADER_LEN) != 0) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  int rc = ktasync_conn_send(conn, &header, ZARIC_DG_HEADER_LEN);
  if (rc == 0 && len > 0) {
    rc = ktasync_conn_send(conn, dg->data, len);
  }
  if (rc != 0) {
    ZARIC_SET_ERRNO(kZaricErrUnknown);
    HERROR_DEBUG(0, "conn_send failed after pre_send_check succeeded");
    return rc;
  }
  ktasync_set_events(conn);
  return 0;
}

int zaric_internal_send_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  ZaricInternalConn *rec = zaric::comm_internal(comm);
  ZaricComm *peer = rec != nullptr ? rec->peer : nullptr;
  ZaricInternalConn *peer_rec = peer != nullptr ? zaric::comm_internal(peer) : nullptr;
  if (peer_rec == nullptr || peer->local == nullptr) {
    HERROR_DEBUG(0, "zaric_internal_send_datagram:Unable to find peer comm");
    ZARIC_SET_ERRNO(kZaricErrNotConnected);
    return -1;
  }
  // Delivery runs from the loop, never inside the sender's call, so that a
  // hook answering its internal peer cannot re-enter the peer's
  // demultiplexer. One pending delivery per comm drains the whole queue.
  if (peer_rec->inbound.first == nullptr) {
    zaric_schedule(peer->local->env, 0, DequeueTimer, peer);
  }
  return dg_stack_push(&peer_rec->inbound, dg) == 0 ? 0 : -1;
}

void internal_dg_dequeue(ZaricComm *comm) noexcept {
  ZaricInternalConn *rec = comm != nullptr ? zaric::comm_internal(comm) : nullptr;
  if (rec == nullptr) {
    return;
  }
  if (comm->read_suspend != 0) {
    HERROR_DEBUG(0, "internal_dg_dequeue suspended comm=%" PRIxPTR, zaric::ptr_value(comm));
    return;
  }
  zaric::CommHold hold(comm);
  ZaricDgEntry *entry = dg_stack_pop(&rec->inbound);
  if (entry != nullptr) {
    zaric::UniqueFree<ZaricDgEntry> owned(entry);
    if ((comm->state & ZARIC_COMM_CONDEMNED) == 0) {
      ZaricDatagram dg = entry->dg;
      zaric_demultiplex_datagram(comm, &dg);
    }
    if (hold.gone()) {
      return;
    }
  }
  // An emptied inbound queue is the in-process form of drained output: the
  // sending side flushes its own queue and, once that is empty, its sessions
  // hear QUEUE_EMPTY.
  if (rec->inbound.first == nullptr) {
    if (rec->peer != nullptr) {
      zaric_comm_flush_queue(rec->peer);
    }
  } else {
    zaric_schedule(comm->local->env, 0, DequeueTimer, comm);
  }
}

void zaric::internal_cancel_delivery(ZaricComm *comm) noexcept {
  if (comm != nullptr && comm->local != nullptr) {
    zaric_deschedule(comm->local->env, DequeueTimer, comm);
  }
}

// ---------------------------------------------------------------------------
// Fragments

int zaric_comm_dg_frag_create_and_send(ZaricComm *comm, ZaricDatagram *dg,
                                       const ZaricFragDesc *frag, int target) noexcept {
  HERROR_DEBUG(0, "COMM %" PRIxPTR " is %s frag %d/%d of DG_TYPE=%x\n", zaric::ptr_value(comm),
               target == ZARIC_FRAG_SEND ? "sending" : "queuing", static_cast<int>(frag->index + 1),
               static_cast<int>(frag->count), frag->whole_type);
  if (target != ZARIC_FRAG_SEND && target != ZARIC_FRAG_QUEUE) {
    HERROR_DEBUG(0, "zaric_comm_dg_frag_create_and_send: unknown target (%d)", target);
    return 0;
  }
  // On the heap: a 64 KB piece is too large for the loop thread's stack.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[ZARIC_MAX_DG_PAYLOAD]);
  if (buffer == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  ZaricDatagram piece;
  dg_init(&piece, nullptr, DGTYPE_FRAGMENT, buffer.get(), ZARIC_MAX_DG_PAYLOAD);
  if (dg_printf(&piece, "hddddb", static_cast<int>(frag->whole_type), frag->dg_id, frag->index,
                frag->count, frag->total, static_cast<const void *>(frag->piece),
                static_cast<int>(frag->piece_len)) != 0) {
    return -1;
  }
  piece.header.session_id = dg->header.session_id;
  if (target == ZARIC_FRAG_SEND) {
    return zaric_comm_transmit(comm, &piece);
  }
  return dg_stack_push(&comm->send_queue, &piece);
}
