// The request table: identifiers for outstanding requests, one opaque record
// each, and time-outs on the environment's event loop.
//
// A table hands out the identifiers 1, 2, 3, ... in the order of addition and
// keeps the owner's opaque under each until the owner removes it. A request
// added with a time-out leaves the table by itself when the time-out expires;
// the table then tells its handler. The handler hears only of removals the
// owner did not ask for:
//
//   status -1  the request timed out: the entry has already left the table
//              (its identifier is unknown from then on);
//   status -3  the table is being destroyed, and the entry with it.
//
// The table never touches the opaque and never interprets the handler's
// result. The handler may add and remove requests, and on a time-out it may
// destroy the table.
//
// After 0x7FFFFFFF additions the identifiers start again at 1, skipping those
// still pending, so an identifier is always positive and never names two
// pending requests.
//
// A table belongs to the event loop's thread: additions, removals and
// time-outs all run there. It must be destroyed before its environment.
#ifndef ZARIC_SDK_ZARIC_REQUEST_H
#define ZARIC_SDK_ZARIC_REQUEST_H

#include "sdk/zaric_env.h"

struct HashTable;

// The handler of a table: (identifier, status, opaque), statuses above. Its
// result is ignored.
typedef int (*ZaricRequestHandler)(int id, int status, void *opaque);

struct ZaricRequestTable;

// One pending request.
struct ZaricRequestEntry {
  int id;
  int timeout_ms;  // 0: none
  void *opaque;    // the owner's, never touched by the table
  ZaricRequestTable *table;
};

struct ZaricRequestTable {
  int last_id;         // the identifier handed out last; 0 before the first
  HashTable *entries;  // identifier -> ZaricRequestEntry, freed on delete
  ZaricEnv *env;       // whose event loop runs the time-outs
  ZaricRequestHandler handler;
};

// zaric_requset_create_tbl returns a new empty table whose time-outs run on
// |env|'s loop and whose removals go to |handler| (both required), with
// |buckets| hash buckets (0: 1024). NULL, with nothing left allocated, for
// missing arguments or when memory runs out. Freed with
// zaric_requset_destroy_tbl.
ZaricRequestTable *zaric_requset_create_tbl(ZaricEnv *env, ZaricRequestHandler handler,
                                            int buckets) noexcept;

// zaric_requset_destroy_tbl ends every pending request: its time-out is
// cancelled and the handler called with (identifier, -3, opaque). Then it
// frees the table. NULL is fine.
void zaric_requset_destroy_tbl(ZaricRequestTable *table) noexcept;

// zaric_request_add stores |opaque| under the next identifier and returns it;
// with |timeout_ms| above 0 the request times out that many milliseconds
// later (never before the loop's next timer run). -1 for a NULL table or when
// memory runs out; nothing is then added.
int zaric_request_add(ZaricRequestTable *table, int timeout_ms, void *opaque) noexcept;

// zaric_request_remove removes the request |id| and cancels its time-out,
// without calling the handler; the opaque stays the owner's. 0; -2 when |id|
// is not pending; -1 for a NULL table.
int zaric_request_remove(ZaricRequestTable *table, int id) noexcept;

// zaric_request_get_opaque returns the opaque of the pending request |id|
// with *|status| 0; NULL with *|status| -2 when |id| is not pending; NULL
// with *|status| -1 for a NULL table or an |id| of 0 or less (with a NULL
// |status| it stores nothing and returns NULL).
void *zaric_request_get_opaque(ZaricRequestTable *table, int id, int *status) noexcept;

// A ZaricRequestIterator holds the identifiers pending when it was created,
// in the table's order. It does not follow later changes: the owner may
// remove requests while iterating (each identifier it gets, or others), and
// may destroy the table. An identifier removed after the snapshot is still
// returned, so look each one up.
struct ZaricRequestIterator {
  int *ids;
  int count;
  int next;  // index of the identifier that zaric_request_iterator_next gives
};

// zaric_request_iterator_create returns an iterator over |table|'s pending
// identifiers, or NULL for a NULL table or when memory runs out. Freed with
// zaric_request_iterator_destroy (NULL is fine).
ZaricRequestIterator *zaric_request_iterator_create(ZaricRequestTable *table) noexcept;
// zaric_request_iterator_next returns the next identifier; -1 at the end and
// for NULL.
int zaric_request_iterator_next(ZaricRequestIterator *iter) noexcept;
void zaric_request_iterator_destroy(ZaricRequestIterator *iter) noexcept;

#endif  // ZARIC_SDK_ZARIC_REQUEST_H
