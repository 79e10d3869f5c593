#include "sdk/zaric_demux.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "sdk/internal.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_ping.h"

namespace {

bool VersionOk(const ZaricDatagram *dg) {
  return dg->header.version[0] == 1 && dg->header.version[1] == 1;
}

bool IsGeneric(const ZaricSession *session) {
  return (session->generic_flags & 1) != 0;
}

// Whether a hook destroyed |comm| (directly or with its entity), and every
// session of it with it. zaric_demultiplex_datagram holds the comm, so its
// record stays readable meanwhile.
bool Gone(const ZaricComm *comm) {
  return (comm->state & ZARIC_COMM_CLOSED) != 0;
}

// Condemns |comm|: it is destroyed at the next turn of the loop, attaching a
// session no longer saves it, and nothing more it receives is
// demultiplexed.
void Condemn(ZaricComm *comm) {
  comm->state |= ZARIC_COMM_CONDEMNED;
  zaric::comm_schedule_destroy(comm, 0);
}

// Forgets the reassembly in progress; the caller has taken or freed the
// buffer.
void ClearReassembly(ZaricReassembly *r) {
  memset(r, 0, sizeof *r);
}

void DropReassembly(ZaricReassembly *r) {
  zaric_buf_destroy(r->zbuf);
  free(r->buffer);
  ClearReassembly(r);
}

void BadFragment(ZaricComm *comm, const char *what) {
  HERROR_DEBUG(0, "zaric_got_dg_fragment: comm %" PRIxPTR " %s - destroying comm",
               zaric::ptr_value(comm), what);
  DropReassembly(&comm->reasm);
  Condemn(comm);
}

// A first piece announcing more than the comm may hold: the peer would make
// it keep everything it streams up to that total.
void OversizeFragment(ZaricComm *comm, uint32_t total) {
  HERROR_DEBUG(0,
               "zaric_got_dg_fragment: comm %" PRIxPTR
               " first DG fragment announces %u bytes, above max_dg_size %u - destroying comm",
               zaric::ptr_value(comm), total, comm->max_dg_size);
  DropReassembly(&comm->reasm);
  Condemn(comm);
}

// Makes room for |more| bytes after what the reassembly holds. The buffer
// follows what the peer has sent, doubling at most up to the announced
// total, never to the total at once.
bool GrowReassembly(ZaricReassembly *r, uint32_t more) {
  uint64_t needed = static_cast<uint64_t>(r->received) + more;
  if (needed <= r->buffer_size) {
    return true;
  }
  uint64_t size = static_cast<uint64_t>(r->buffer_size) * 2;
  if (size < needed) {
    size = needed;
  }
  if (size > r->total) {
    size = r->total;
  }
  auto *grown = static_cast<uint8_t *>(realloc(r->buffer, static_cast<size_t>(size)));
  if (grown == nullptr) {
    return false;
  }
  r->buffer = grown;
  r->buffer_size = static_cast<uint32_t>(size);
  r->zbuf->data = grown;
  r->zbuf->size = r->buffer_size;
  return true;
}

// The version RPC: answers 0x10A with the SDK's version.
int VersionRpc(ZaricSession *session, ZaricDatagram *dg, void *user_data) {
  (void)user_data;
  if (dg == nullptr) {
    return 0;
  }
  int version = 0;
  int patch = 0;
  int build = 0;
  const char *product = nullptr;
  const char *text = nullptr;
  zaric_get_sdk_version(&version, &patch, &build, &product, &text);
  uint8_t buffer[1024];
  ZaricDatagram reply;
  dg_init(&reply, session, DGTYPE_RPC_VERSION_REPLY, buffer, sizeof buffer);
  if (dg_printf(&reply, "dddss", version, patch, build, product, text) != 0) {
    return -1;
  }
  return zaric_send_datagram_forced(session, &reply);
}

// Answers a datagram of a session this comm does not hold with RESET; a
// RESET itself is never answered.
int SendReset(ZaricComm *comm, const ZaricDatagram *dg) {
  return zaric_send_control_dg_forced(nullptr, DGTYPE_RESET, comm, zaric::dg_session_id(dg));
}

int HandleCreate(ZaricComm *comm, ZaricDatagram *dg, ZaricSession *session, int type) {
  HERROR_DEBUG(0, type == DGTYPE_CREATE_SESSION ? "got DGTYPE_CREATE_SESSION."
                                                : "got DGTYPE_CREATE_GENERIC_SESSION.");
  if (session != nullptr) {
    HERROR_DEBUG(0, "session exists before created");
    return -1;
  }
  uint32_t id = zaric::dg_session_id(dg);
  if ((comm->local->flags & ZARIC_ENT_SERVER_RUNNING) == 0) {
    HERROR_DEBUG(0, "Cannot create new sessions for stoped server");
    HERROR_DEBUG(0, "Could not find session. Send reset");
    return SendReset(comm, dg);
  }
  session = zaric_create_session(id, comm, type == DGTYPE_CREATE_GENERIC_SESSION ? 1 : 0);
  if (Gone(comm)) {
    return 0;
  }
  if (session == nullptr) {
    HERROR_DEBUG(0, "Unable to create new session comm=%" PRIxPTR ".", zaric::ptr_value(comm));
    HERROR_DEBUG(0, "Could not find session. Send reset");
    return SendReset(comm, dg);
  }
  int answer = VersionOk(dg) ? DGTYPE_ESTABLISHED : DGTYPE_BAD_VERSION;
  return zaric_send_control_dg_forced(session, answer, comm, id);
}

int HandleEstablished(ZaricComm *comm, ZaricDatagram *dg, ZaricSession *session) {
  if (!VersionOk(dg)) {
    zaric_destroy_session(session, BAD_VERSION);
    return 0;
  }
  // A session whose end is already scheduled ends as its owner asked; its
  // hooks are not run any more.
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    return 0;
  }
  const ZaricEntityType *type = comm->local->type;
  int rc =
      type != nullptr && type->established_hook != nullptr ? type->established_hook(session) : 0;
  // A hook that destroyed the comm destroyed the session with it, and
  // perhaps the entity: neither is used again. An open comm means its
  // entity still exists.
  if (Gone(comm)) {
    return 0;
  }
  if (rc != 0) {
    HERROR_DEBUG(0, "Entity Type session established handler - failed.");
    zaric_end_session(session);
    return -1;
  }
  ZaricSessionFunc app_hook = comm->local->established_handler;
  rc = app_hook != nullptr ? app_hook(session) : 0;
  if (Gone(comm)) {
    return 0;
  }
  if (rc != 0) {
    HERROR_DEBUG(0, "User Specified session established handler - failed.");
    zaric_end_session(session);
    return -1;
  }
  return 0;
}

// Types of an open session that the SDK does not handle itself.
int HandleSessionData(ZaricComm *comm, ZaricDatagram *dg, ZaricSession *session, int type) {
  if (!VersionOk(dg)) {
    HERROR_DEBUG(0, "bad version in datagram...");
    return SendReset(comm, dg);
  }
  if ((session->flags & ZARIC_SESS_CLOSED) != 0) {
    HERROR_DEBUG(0, "%s is closed, no demultiplex...", session->name);
    return 0;
  }
  zaric_reschedule_timeout(session);
  int r = 0;
  if (zaric_rpc_demultiplex(session, dg, &r) == 0) {
    if (IsGeneric(session)) {
      r = 0;
    } else if (type < 0x100) {
      // Types below 0x100 belong to the SDK itself: one that gets this far
      // is a control type this version does not know, and a plain session's
      // protocol never sees it.
      HERROR_DEBUG(0, "Unsupported in current version generic dgtype=%x", type);
      return -1;
    } else if (comm->local->type == nullptr || comm->local->type->demux == nullptr) {
      HERROR_DEBUG(0, "zaric_demultiplex_datagram: BAD session id=%d type=%x",
                   static_cast<int>(session->id), type);
      r = -1;
    } else if (!zaric::type_fits_entity_type(type, comm->local->type->id)) {
      HERROR_DEBUG(0, "Recieved datagram (%x) does not fit ENTITY", type);
      r = -1;
    } else {
      r = comm->local->type->demux(session, dg);
    }
  }
  if (r == 0 || Gone(comm)) {
    return 0;
  }
  if (r == -2 || r == -1 || r == 1) {
    HERROR_DEBUG(0, "entity demultiplexer rc=%d, ending session", r);
  } else {
    HERROR_DEBUG(0, "bad return value from entity demultiplexer:%d", r);
  }
  zaric_end_session(session);
  return 0;
}

}  // namespace

int zaric_demultiplex_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept {
  if (comm == nullptr || dg == nullptr || comm->local == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // A comm on its way out takes nothing more from its peer.
  if ((comm->state & (ZARIC_COMM_CLOSED | ZARIC_COMM_CONDEMNED)) != 0) {
    return 0;
  }
  zaric::CommHold hold(comm);
  int type = zaric::dg_type(dg);
  uint32_t id = zaric::dg_session_id(dg);
  HERROR_DEBUG(0, "demultiplex type=%x session-id=%d", type, static_cast<int>(id));

  switch (type) {
    case DGTYPE_COMM_MAY_CLOSE:
      // Destroyed at the next turn, not here: the datagram came through this
      // comm's own read handler, which is still on the stack.
      if (zaric_comm_is_needed(comm) == 0) {
        zaric::comm_schedule_destroy(comm, 0);
      }
      return 0;
    case PING_ENTITY_REQUEST:
      zaric_got_ping_entity_request(comm, dg);
      return 0;
    case DGTYPE_PING_ENTITY_REPLY:
      zaric_got_ping_entity_reply(comm, dg);
      return 0;
    case DGTYPE_PING_PEER_REQUEST:
      zaric_got_ping_peer_request(comm, dg);
      return 0;
    case DGTYPE_PING_PEER_REPLY:
      zaric_got_ping_peer_reply(comm, dg);
      return 0;
    case DGTYPE_KEEP_ALIVE:
      return 0;
    case DGTYPE_FRAGMENT:
      zaric_got_dg_fragment(comm, dg);
      return 0;
    default:
      break;
  }

  ZaricSession *session = zaric::session_of(comm, id);
  if (type == DGTYPE_CREATE_SESSION || type == DGTYPE_CREATE_GENERIC_SESSION) {
    return HandleCreate(comm, dg, session, type);
  }
  if (session == nullptr) {
    HERROR_DEBUG(0, "Could not find session. Send reset");
    if (type == DGTYPE_RESET) {
      return 0;
    }
    return SendReset(comm, dg);
  }
  switch (type) {
    case DGTYPE_DROP_SESSION:
      zaric_session_set_flags(session, ZARIC_SESS_PEER_ENDED);
      HERROR_DEBUG(0, "got DGTYPE_DROP_SESSION for %s", session->name);
      zaric_destroy_session(session, PEER_SEND_DROP);
      return 0;
    case DGTYPE_END:
    case DGTYPE_RESET:
      zaric_session_set_flags(session, ZARIC_SESS_PEER_ENDED);
      if (zaric_session_move_to_void_comm(session) != 0) {
        zaric_destroy_session(session, type == DGTYPE_END ? PEER_ENDED : PEER_SEND_RESET);
      }
      return 0;
    case DGTYPE_BAD_VERSION:
      // Version 1.1 is the only one, so the answer carries it too: it is taken
      // like ESTABLISHED, whose own version check decides.
      HERROR_DEBUG(0, "This should not occur in version 1-1");
      return HandleEstablished(comm, dg, session);
    case DGTYPE_ESTABLISHED:
      return HandleEstablished(comm, dg, session);
    default:
      return HandleSessionData(comm, dg, session, type);
  }
}

void zaric_got_dg_fragment(ZaricComm *comm, ZaricDatagram *frag) noexcept {
  if (comm == nullptr || frag == nullptr) {
    return;
  }
  ZaricReassembly *r = &comm->reasm;
  uint16_t whole_type = 0;
  uint32_t dg_id = 0;
  uint32_t index = 0;
  uint32_t count = 0;
  uint32_t total = 0;
  const void *piece = nullptr;
  uint32_t piece_len = 0;
  if (dg_scanf(frag, "hdddd", &whole_type, &dg_id, &index, &count, &total) != 0 ||
      dg_scanf(frag, "+b", &piece, &piece_len) != 0 || piece == nullptr) {
    BadFragment(comm, "got bad DG fragment");
    return;
  }
  if (r->active != 0) {
    // The next piece of the datagram in progress: the same description, the
    // next index.
    if (dg_id != r->dg_id || index != r->last_index + 1 || count != r->count || total != r->total ||
        whole_type != r->whole_type) {
      BadFragment(comm, "got bad DG fragment");
      return;
    }
  } else {
    if (index != 0) {
      BadFragment(comm, "first DG fragment with bad index");
      return;
    }
    // A count of 0 would never complete; a fragment inside a fragment is no
    // datagram any sender makes.
    if (count == 0 || whole_type == DGTYPE_FRAGMENT) {
      BadFragment(comm, "got bad DG fragment");
      return;
    }
    // The announced total bounds what the reassembly may grow to, so it is
    // held to the comm's limit before anything is allocated for it.
    if (total > comm->max_dg_size) {
      OversizeFragment(comm, total);
      return;
    }
    r->zbuf = zaric_buf_create(nullptr, 0);
    if (r->zbuf == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      BadFragment(comm, "could not create ZaricBuf");
      return;
    }
    r->whole_type = whole_type;
    r->dg_id = dg_id;
    r->count = count;
    r->total = total;
    r->active = 1;
  }
  HERROR_DEBUG(0, "COMM %" PRIxPTR " got frag %d/%d of DG_TYPE %x", zaric::ptr_value(comm),
               static_cast<int>(index + 1), static_cast<int>(count), whole_type);
  r->last_index = index;

  // A piece that would pass the announced total is refused as it arrives,
  // before anything is allocated for it.
  if (static_cast<uint64_t>(r->received) + piece_len > r->total) {
    BadFragment(comm, "got bad DG fragment");
    return;
  }
  if (!GrowReassembly(r, piece_len)) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    BadFragment(comm, "could not malloc rec buf");
    return;
  }
  if (zaric_buf_set_next_fragment(r->zbuf, piece, piece_len) != 0) {
    BadFragment(comm, "got bad DG fragment");
    return;
  }
  r->received += piece_len;
  if (index + 1 != count) {
    return;
  }
  // The last piece: the pieces must have filled the total exactly, or the
  // datagram would carry bytes the peer never sent.
  if (r->received != r->total) {
    BadFragment(comm, "got bad DG fragment");
    return;
  }
  // The reassembly is over before the datagram is dispatched: whatever the
  // dispatch does, a new series starts clean.
  uint8_t *buffer = r->buffer;
  uint32_t length = r->total;
  int type = r->whole_type;
  zaric_buf_destroy(r->zbuf);
  ClearReassembly(r);
  // The whole datagram's record keeps its length in an int, beside the 12
  // header bytes: a longer total cannot be described.
  if (length > static_cast<uint32_t>(INT32_MAX - ZARIC_DG_HEADER_LEN)) {
    free(buffer);
    Condemn(comm);
    return;
  }
  ZaricDatagram whole;
  dg_set_header(&whole, nullptr, type, buffer, static_cast<int>(length));
  whole.header.session_id = frag->header.session_id;
  zaric_demultiplex_datagram(comm, &whole);
  free(buffer);
}

int zaric_rpc_wait_for_dg(ZaricSession *session, int type, ZaricRpcFunc callback,
                          void *user_data) noexcept {
  if (session == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if ((type >> 8) != 1) {
    HERROR_DEBUG(0, "zaric_rpc_wait_for_dg: got non-rpc dgtype (0x%x)", type);
    return -1;
  }
  // One waiter per type: a new wait replaces the old one.
  zaric_rpc_unwait(session, type);
  ZaricRpcWaitList *list = session->rpc;
  if (list == nullptr) {
    list = static_cast<ZaricRpcWaitList *>(calloc(1, sizeof *list));
    if (list == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
  }
  auto *entries = static_cast<ZaricRpcEntry *>(
      realloc(list->entries, (static_cast<size_t>(list->count) + 1) * sizeof(ZaricRpcEntry)));
  if (entries == nullptr) {
    if (list != session->rpc) {
      free(list);
    }
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  entries[list->count] = ZaricRpcEntry{type, callback, user_data};
  list->entries = entries;
  ++list->count;
  session->rpc = list;
  return 0;
}

int zaric_rpc_unwait(ZaricSession *session, int type) noexcept {
  if (session == nullptr || session->rpc == nullptr) {
    return -1;
  }
  ZaricRpcWaitList *list = session->rpc;
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].type != type) {
      continue;
    }
    list->entries[i] = list->entries[list->count - 1];
    --list->count;
    if (list->count == 0) {
      free(list->entries);
      free(list);
      session->rpc = nullptr;
    } else {
      // Shrinking cannot fail to keep the entries; a refused shrink keeps
      // the larger block.
      auto *entries = static_cast<ZaricRpcEntry *>(
          realloc(list->entries, static_cast<size_t>(list->count) * sizeof(ZaricRpcEntry)));
      if (entries != nullptr) {
        list->entries = entries;
      }
    }
    return 0;
  }
  return -1;
}

int zaric_rpc_demultiplex(ZaricSession *session, ZaricDatagram *dg, int *out_result) noexcept {
  int ignored = 0;
  if (out_result == nullptr) {
    out_result = &ignored;
  }
  *out_result = 0;
  if (session == nullptr || dg == nullptr) {
    return 0;
  }
  int type = zaric::dg_type(dg);
  if (type < 0x100 || type > 0x1FF) {
    return 0;
  }
  if (type == DGTYPE_RPC_NO_WAITER) {
    uint32_t unwaited = 0;
    dg_scanf(dg, "d", &unwaited);
    HERROR_DEBUG(0, "zaric_rpc_demultiplex: %s:Peer does not wait for dgtype %x", session->name,
                 unwaited);
    return 1;
  }
  if (ZaricRpcWaitList *list = session->rpc; list != nullptr) {
    for (int i = 0; i < list->count; ++i) {
      if (list->entries[i].type == type) {
        HERROR_DEBUG(0, "zaric_rpc_demultiplex : type=%x", type);
        ZaricRpcEntry entry = list->entries[i];
        *out_result = entry.callback != nullptr ? entry.callback(session, dg, entry.user_data) : 0;
        return 1;
      }
    }
  }
  uint8_t buffer[100];
  ZaricDatagram answer;
  dg_init(&answer, session, DGTYPE_RPC_NO_WAITER, buffer, sizeof buffer);
  if (dg_printf(&answer, "d", type) != 0 || zaric_send_datagram_forced(session, &answer) != 0) {
    *out_result = -1;
  }
  return 1;
}

int zaric_rpc_init_wait_list(ZaricSession *session) noexcept {
  return zaric_rpc_wait_for_dg(session, DGTYPE_RPC_VERSION_REQUEST, VersionRpc, nullptr);
}

void zaric_rpc_flush_wait_list(ZaricSession *session) noexcept {
  if (session == nullptr) {
    return;
  }
  while (session->rpc != nullptr && session->rpc->count > 0) {
    ZaricRpcEntry entry = session->rpc->entries[session->rpc->count - 1];
    // Taken off before the call, so that a callback touching the list
    // cannot make the loop call it again.
    zaric_rpc_unwait(session, entry.type);
    if (entry.callback != nullptr) {
      entry.callback(session, nullptr, entry.user_data);
    }
  }
  if (session->rpc != nullptr) {
    free(session->rpc->entries);
    free(session->rpc);
    session->rpc = nullptr;
  }
}
