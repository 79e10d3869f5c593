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
  HESK_REQUEST_HANDLER = 0x11700,  // HeskRequestHandler (server; required)
  HESK_CANCEL_HANDLER = 0x11701,   // HeskCancelHandler (server)
};

// HeskRequestHandler receives each decoded request, destroyed when it
// returns; its result is the demultiplexer's (0 keeps the session).
typedef int (*HeskRequestHandler)(ZaricSession *session, HeskRequest *request, int id);
// HeskCancelHandler hears of a cancel; its result is the demultiplexer's.
typedef int (*HeskCancelHandler)(ZaricSession *session, int id);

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

// The server entity type "hesk" (0x17).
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
