// The OID-query protocol engine: its two entity types, the datagrams that
// carry requests, cancels, replies and table replies, and the client's
// pending requests.
//
//   type    direction         payload (after the request identifier, 'd')
//   0x1601  client to server  d 0, d OID count, d scope, d size limit, per OID
//                             'D' the OID; then d d d d s s (extension words,
//                             message text, peer text)
//   0x1603  client to server  as 0x1601 for scope 4: each OID is followed by
//                             its typed value
//   0x1602  client to server  nothing
//   0x1701  server to client  d ignored, d result count, d error, d last-reply
//                             mark; per result: d error, typed value, 'D' OID
//   0x1702  server to client  d ignored, d element count, d error, d mark,
//                             d further word, d column count, 'D' the column
//                             types; per element: d error, typed value
//
// Every request identifier is the one the client's request table gave the
// request. The server side of this library decodes requests and cancels and
// hands them to the application; writing replies and table replies is the
// server application's (with oid_serialize and zaric_value_serialize), which
// reaches a pending request's size limit through hesk_server_get_size_limit
// and forgets it with hesk_server_release_request after its last reply.
//
// Handlers are entity attributes (zaric_init_entity), passed converted to
// ZaricHookFunc. A handler may end its session, and may destroy its comm or
// entity: the library then touches nothing of the session again. Everything
// runs on the thread of the session's event loop.
#ifndef ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H
#define ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H

#include <cstdint>

#include "protocols/hesk/hesk_objects.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_request.h"

struct HashTable;
struct ZaricSession;

// Datagram types (the pair of entity types owns 0x1600 to 0x17FF).
enum : int {
  HESK_DG_REQUEST = 0x1601,
  HESK_DG_CANCEL = 0x1602,
  HESK_DG_SET_REQUEST = 0x1603,
  HESK_DG_REPLY = 0x1701,
  HESK_DG_TABLE_REPLY = 0x1702,
};

// Fixed capacities of the datagrams the client builds: a request that does
// not fit fails to serialise.
enum : int {
  HESK_REQUEST_BUF_SIZE = 65536,
  HESK_CANCEL_BUF_SIZE = 1024,
};

// Handler attributes, stored in the entity's hook slots 0 and 1.
enum : int {
  HESK_REPLY_HANDLER = 0x11600,        // HeskReplyHandler (client)
  HESK_TABLE_REPLY_HANDLER = 0x11601,  // HeskTableReplyHandler (client)
  HESK_REQUEST_HANDLER = 0x11700,      // HeskRequestHandler (server; required)
  HESK_CANCEL_HANDLER = 0x11701,       // HeskCancelHandler (server)
};

// The status a client handler is called with.
enum : int {
  ReplyStatus_Reply = 0,       // a reply (or table) to read
  ReplyStatus_Timeout = 1,     // the request timed out; no reply
  ReplyStatus_SessionEnd = 2,  // the session ends; no reply
};

// HeskReplyHandler receives the replies of requests of any scope but -1.
// The reply belongs to the library and is destroyed when the handler
// returns. A result other than 0 ends the request and the session; after a
// time-out, -1 and 1 end the session.
typedef int (*HeskReplyHandler)(ZaricSession *session, HeskReply *reply, int id, int status);
// HeskTableReplyHandler receives the table replies of scope -1 requests,
// with the same rules.
typedef int (*HeskTableReplyHandler)(ZaricSession *session, HeskTableModify *table, int id,
                                     int status);
// HeskRequestHandler receives each decoded request, destroyed when it
// returns; its result is the demultiplexer's (0 keeps the session).
typedef int (*HeskRequestHandler)(ZaricSession *session, HeskRequest *request, int id);
// HeskCancelHandler hears of a cancel; its result is the demultiplexer's.
typedef int (*HeskCancelHandler)(ZaricSession *session, int id);

// One pending client request: the opaque of its request-table entry.
struct HeskZaricRequest {
  ZaricSession *session;
  int32_t reply_mode;  // copied from the request when it was sent
  int32_t scope;       // likewise: -1 goes to the table handler
  HeskReply *reply;    // accumulated so far; NULL until the first reply
};

// The client session's state (ZaricSession::etype_state).
struct HeskClientState {
  ZaricRequestTable *requests;  // NULL once the session has ended
  int timeout_ms;               // for requests sent from now on; 0 none
};

// A server session's record of a pending request identifier.
struct HeskRequestInfo {
  int32_t id;
  int32_t size_limit;
};

// The server session's state: request identifier -> HeskRequestInfo
// (owned by the table).
struct HeskServerState {
  HashTable *ids;
};

// The entity types: client "hesk" (0x16) and server "hesk" (0x17).
extern const ZaricEntityType *const hesk_client_entity_type;
extern const ZaricEntityType *const hesk_server_entity_type;

// ---------------------------------------------------------------------------
// Serialisation. Writers append at the datagram's end; readers read on from
// its read position. Each returns 0 or -1 (a NULL argument sets error 4).
// Readers never size anything from a count on the wire: they decode element
// by element, and a count larger than the payload fails when it runs out.

// oid_req_serialize writes |req|'s OID ('D') and, for |scope| 4, its typed
// value (a missing value fails).
int oid_req_serialize(ZaricDatagram *dg, const OidReq *req, int scope) noexcept;

// hesk_request_serialize writes |request| after its identifier: the header,
// the OIDs in list order, then the second block.
int hesk_request_serialize(ZaricDatagram *dg, const HeskRequest *request) noexcept;

// hesk_request_deserialize reads a request after its identifier into
// |request| (an empty one from hesk_request_create), OIDs in arrival order.
// A payload that ends before the second block is an older client's request:
// accepted, with no extension words or texts. Empty texts are stored as
// NULL. On failure |request| holds what was read; destroy it.
int hesk_request_deserialize(ZaricDatagram *dg, HeskRequest *request) noexcept;

// oid_reply_deserialize_e reads one result into a new OidRep: mode 1 (reply
// results) d error, typed value, 'D' OID; mode 0 (table elements) d error
// and typed value, the OID being "0". A value of a type a result does not
// accept fails.
int oid_reply_deserialize_e(ZaricDatagram *dg, OidRep **out, int mode) noexcept;

// hesk_reply_deserialize reads a reply after its identifier into |reply|:
// its error and mark replace the reply's, and its results join the reply's
// in ascending order. A repeated OID, or one with another as its prefix,
// fails.
int hesk_reply_deserialize(ZaricDatagram *dg, HeskReply *reply) noexcept;

// hesk_table_deserialize reads a table reply after its identifier into a
// new table (freed with hesk_table_destroy). The column count must be at
// least 1 and the type vector must hold exactly that many types; each
// element's value type must be its column's.
int hesk_table_deserialize(ZaricDatagram *dg, HeskTableModify **out) noexcept;

// ---------------------------------------------------------------------------
// Client side

// hesk_new_session opens a session from |client| to |server| with the
// automatic comm choice; NULL on failure.
ZaricSession *hesk_new_session(ZaricEntity *client, ZaricEntity *server) noexcept;

// hesk_session_set_timeout sets the time-out of the requests sent from now
// on (0: none). 0, or -1 with error 4 for a negative value or a session
// without client state.
int hesk_session_set_timeout(ZaricSession *session, int timeout_ms) noexcept;

// hesk_request_send registers |request| under the session's next
// identifier, stored through |out_id|, and sends it; the request stays the
// caller's. 0, or -1 (error 4 for a NULL argument) with nothing pending.
// The request is pending until its last reply, a non-zero handler result, a
// reply that fails to decode, its cancel, its time-out or the session's end,
// whichever comes first; its handler is never called before this returns.
int hesk_request_send(ZaricSession *session, HeskRequest *request, int *out_id) noexcept;

// hesk_request_cancel sends a cancel for |id| and forgets the request
// without calling its handler. 0 once the cancel went out, also when the
// request was no longer pending (answered or timed out); -1 (error 4 for a
// NULL session) when it could not be sent, and the request stays pending.
int hesk_request_cancel(ZaricSession *session, int id) noexcept;

// The hooks of the client entity type, and the request table's handler.
int hesk_client_demult(ZaricSession *session, ZaricDatagram *dg) noexcept;
int hesk_client_session_creator(ZaricSession *session) noexcept;
void hesk_client_session_deletor(ZaricSession *session) noexcept;
void hesk_client_session_end(ZaricSession *session) noexcept;
int hesk_zaric_req_handler(int id, int status, void *opaque) noexcept;

// ---------------------------------------------------------------------------
// Server side

// hesk_server_get_size_limit returns the size limit the request |id| of
// |session| asked for (0: no limit), or -1 when |id| is not pending.
int hesk_server_get_size_limit(ZaricSession *session, int id) noexcept;

// hesk_server_release_request forgets the request |id| once its last reply
// went out, so that a long session does not keep one record per request.
// 0, or -1 when |id| was not pending.
int hesk_server_release_request(ZaricSession *session, int id) noexcept;

// The hooks of the server entity type.
int hesk_server_demult(ZaricSession *session, ZaricDatagram *dg) noexcept;
int hesk_server_session_creator(ZaricSession *session) noexcept;
void hesk_server_session_deletor(ZaricSession *session) noexcept;

#endif  // ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H
