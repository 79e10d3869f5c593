// The OID-query protocol: the datagrams that carry requests, cancels,
// replies and table replies, and their serialisers.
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
// request. Writing replies and table replies is the server application's
// (with oid_serialize and zaric_value_serialize).
#ifndef ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H
#define ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H

#include <cstdint>

#include "protocols/hesk/hesk_objects.h"
#include "sdk/zaric_dg.h"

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

#endif  // ZARIC_PROTOCOLS_HESK_HESK_PROTOCOL_H
