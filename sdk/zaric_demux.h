// The demultiplexer: every datagram a comm receives (whole from the header
// reader, reassembled from fragments, or handed over inside the process)
// goes through zaric_demultiplex_datagram. It handles the SDK's control types
// itself (session creation and ending, pings, keep-alives, fragments), offers
// the other types of an open session to the RPC layer, and passes what that
// declines to the demultiplexer of the session's entity type, after checking
// that the type belongs to that protocol.
//
// RPC: a session may wait for a datagram type in 0x101..0x1FF with a
// callback; every session answers the SDK version request (0x10A) this way.
// A type nobody waits for is answered with 0x100 carrying the type.
//
// Fragments: a datagram whose payload exceeds 0x10000 bytes arrives as
// type-17 pieces, in order, one datagram at a time per comm. The reassembly
// does not trust the peer: the announced total may not exceed the comm's
// max_dg_size (checked at the first piece, before anything is allocated),
// the count must be at least 1 and every index below it, the pieces must add
// up exactly to the announced total, and the buffer grows with the pieces
// received rather than with the announced total. Every violation condemns
// the comm: it is destroyed at the next turn of the loop and nothing more it
// receives is demultiplexed.
//
// Everything here runs on the thread of the environment's event loop.
#ifndef ZARIC_SDK_ZARIC_DEMUX_H
#define ZARIC_SDK_ZARIC_DEMUX_H

#include "sdk/zaric_comm.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_session.h"

// zaric_demultiplex_datagram handles one received datagram of |comm| (the
// datagram and its payload are borrowed for the call). Returns 0; -1 for a
// CREATE of an existing session, an unsupported type below 0x100 on a plain
// session and a failed established hook; the sending result when it answers
// with RESET, ESTABLISHED or BAD_VERSION. May call every session and entity
// hook before it returns; a session it ends is destroyed at the next turn.
int zaric_demultiplex_datagram(ZaricComm *comm, ZaricDatagram *dg) noexcept;

// zaric_got_dg_fragment adds the piece in |frag| (type 17) to |comm|'s
// reassembly and dispatches the whole datagram after its last piece. A bad
// piece condemns the comm.
void zaric_got_dg_fragment(ZaricComm *comm, ZaricDatagram *frag) noexcept;

// ---------------------------------------------------------------------------
// RPC

// The callback of a waiting session: called with the datagram, or with NULL
// when the session is destroyed. Its result is the demultiplexer's result for
// the datagram (non-zero ends the session).
typedef int (*ZaricRpcFunc)(ZaricSession *session, ZaricDatagram *dg, void *user_data);

struct ZaricRpcEntry {
  int type;
  ZaricRpcFunc callback;
  void *user_data;
};

// A session's wait list: |count| entries, grown and shrunk one at a time.
struct ZaricRpcWaitList {
  int count;
  ZaricRpcEntry *entries;
};

// zaric_rpc_wait_for_dg makes |callback| wait for |type| (0x100..0x1FF) on
// |session|, replacing an earlier callback of the type. 0, or -1 for another
// type or when the list cannot grow (unchanged then).
int zaric_rpc_wait_for_dg(ZaricSession *session, int type, ZaricRpcFunc callback,
                          void *user_data) noexcept;

// zaric_rpc_unwait removes the callback of |type|: 0, or -1 when none waits.
int zaric_rpc_unwait(ZaricSession *session, int type) noexcept;

// zaric_rpc_demultiplex offers |dg| to |session|'s RPC layer: 1 when the type
// is an RPC type (0x100..0x1FF), handled, with the callback's result (or -1
// when the 0x100 answer could not be sent) in |*out_result|; 0 otherwise.
int zaric_rpc_demultiplex(ZaricSession *session, ZaricDatagram *dg, int *out_result) noexcept;

// zaric_rpc_init_wait_list registers the version callback for 0x10A: 0 or -1.
int zaric_rpc_init_wait_list(ZaricSession *session) noexcept;

// zaric_rpc_flush_wait_list calls every waiting callback, the latest first,
// with no datagram, and empties the list.
void zaric_rpc_flush_wait_list(ZaricSession *session) noexcept;

#endif  // ZARIC_SDK_ZARIC_DEMUX_H
