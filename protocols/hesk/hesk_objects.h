// The objects of the OID-query protocol: object identifiers (Oid), request
// elements and requests, results and replies, and tables of results.
//
// They are plain records: each has create, destroy, accessor and iterator
// functions, and owns what it holds (its Oid, its typed value, its texts).
// Functions that store an Oid or a value store a copy; the caller keeps and
// frees its own. Every function returns 0 on success and -1 on failure unless
// its comment says otherwise; creators hand the new object out through an
// out-pointer. A failure writes a debug line (when debug output is on) and
// sets the SDK error code: 4 for a NULL or bad argument, 12 when memory runs
// out, 1 when a list operation fails.
//
// Nothing is locked: an object is used by one thread at a time.
#ifndef ZARIC_PROTOCOLS_HESK_HESK_OBJECTS_H
#define ZARIC_PROTOCOLS_HESK_HESK_OBJECTS_H

#include <cstdint>

#include "platform/containers/lst.h"
#include "protocols/hesk/zaric_value.h"

struct ZaricDatagram;

// An object identifier: |count| signed 32-bit components (0: the empty OID).
struct Oid {
  int32_t *components;  // owned; NULL for the empty OID
  int count;
};

// One element of a request.
struct OidReq {
  Oid *oid;              // owned copy
  void *opaque;          // the application's word
  zaric_value_t *value;  // owned copy, or NULL (present for set requests)
};

enum : int {
  HeskScope_GetAll = 0,
  HeskScope_GetOne = 1,
  HeskScope_GetNext = 2,
  HeskScope_Set = 4,
  HeskScope_Table = -1,  // a request answered by a table
};

enum : int {
  OidErr_Ok = 0,
  OidErr_NotFound = -1,
  HeskError_OK = 0,
  HeskError_Fail = -1,
  LastReply_False = 0,
  LastReply_True = 1,
  LastReply_Missing = 2,  // what the getters return for NULL
  LastReply_DeliverNow = 3,
};

typedef void (*hesk_opaque_destr_t)(void *opaque);
typedef void *(*hesk_opaque_dup_t)(void *opaque);

struct HeskRequest {
  lst_list *oids;                    // of OidReq
  hesk_opaque_destr_t opaque_destr;  // NULL: the library offers no setter
  hesk_opaque_dup_t opaque_dup;      // NULL likewise
  int32_t scope;                     // HeskScope_*
  int32_t reply_mode;                // 0 all at once, 1 partial results
  int32_t size_limit;                // 500 by default; 0 no limit
  int32_t ext_words[4];              // 0 by default
  char *message_text;                // owned, or NULL
  char *peer_text;                   // owned, or NULL
};

// One result.
struct OidRep {
  Oid *oid;              // owned
  zaric_value_t *value;  // owned copy, or NULL
  int32_t error;         // OidErr_*
};

struct HeskReply {
  lst_list *oids;      // of OidRep, ascending
  int32_t error;       // HeskError_*, 0 at first
  int32_t last_reply;  // LastReply_*, 1 at first
};

typedef void (*zaric_table_destr_t)(void *element);

// A table: element n (from 0) belongs to column n mod |ncol|.
struct ZaricTable {
  int ncol;            // at least 1
  int nrows;           // rows begun so far
  int32_t *types;      // owned: one type code per column
  lst_list *elements;  // in the order added; their destructor is the list's
};

struct HeskTableModify {
  ZaricTable *table;
  int32_t error;        // -2 at first
  int32_t further;      // carried, not interpreted; 0 at first
  int32_t last_reply;   // 0 at first
  int32_t header_size;  // serialised size of the table header, in bytes
};

// Iterators over requests and replies; freed with free().
struct HeskIter {
  lst_element *next;
};

// ---------------------------------------------------------------------------
// OIDs

// oid_create makes an Oid of a copy of |count| components (0 gives the empty
// OID, and |components| may then be NULL).
int oid_create(Oid **out, const int32_t *components, int count) noexcept;

// oid_create_from_string makes an Oid of dotted decimal text ("1.3.6.1"):
// at most 65536 components of at most 10 digits, each at most 2147483647.
// The empty text and ".1", "1..2", "1." and "1.a" are refused.
int oid_create_from_string(Oid **out, const char *text) noexcept;

int oid_duplicate(Oid **out, const Oid *oid) noexcept;

// oid_destroy frees the Oid and its array; NULL is ignored.
void oid_destroy(Oid *oid) noexcept;

// oid_to_string returns the components joined by '.' as a new text (freed
// with free), "" for the empty OID; NULL beyond 5461 components.
char *oid_to_string(const Oid *oid) noexcept;

// oid_to_array hands out a new copy of the components (freed with free) and
// their count; NULL and 0 for the empty OID.
int oid_to_array(const Oid *oid, int32_t **out, int *out_count) noexcept;

// oid_compare_e orders |left| against |right| in depth-first order:
// |*out_diff| is below, at or above 0 as |left| sorts before, equal to or
// after |right|; the difference of the first differing components (clamped
// to the int range), else -right[n] or left[n] at the end of the shorter.
// |*out_containment|: 0 neither is a prefix of the other, 1 |right| is a
// prefix of |left|, 2 |left| is a prefix of |right|, 3 equal.
int oid_compare_e(const Oid *left, const Oid *right, int *out_diff, int *out_containment) noexcept;

// oid_serialize appends the Oid as a 'D' vector; oid_deserialize reads one at
// the read position (at most 65536 components, refused when the payload is
// shorter than its count announces).
int oid_serialize(ZaricDatagram *dg, const Oid *oid) noexcept;
int oid_deserialize(ZaricDatagram *dg, Oid **out) noexcept;

// ---------------------------------------------------------------------------
// Ordered lists of elements that begin with their Oid (OidReq, OidRep)

// A comparator: 0 on success with the difference and the containment of
// |existing| against |added|, as oid_compare_e.
typedef int (*hesk_compare_t)(const void *existing, const void *added, int *out_diff,
                              int *out_containment);

// hesk_insert adds |element| to |list|: order 0 at the front, 1 at the back,
// any other order in ascending order, refusing an Oid already present and an
// Oid that is a prefix of one present or has one present as its prefix. The
// list takes |element| only on success.
int hesk_insert(lst_list *list, void *element, int order, hesk_compare_t compare) noexcept;

// hesk_compare_elements compares two OidReq or OidRep by their Oid.
int hesk_compare_elements(const void *existing, const void *added, int *out_diff,
                          int *out_containment) noexcept;

// ---------------------------------------------------------------------------
// Requests

// hesk_request_create makes an empty request: scope 0, reply mode 0, size
// limit 500, no extension words or texts.
int hesk_request_create(HeskRequest **out) noexcept;
// hesk_request_destroy frees every element (its Oid, its value, its opaque
// through the opaque destructor when both are set), the texts and the
// request; NULL is ignored.
void hesk_request_destroy(HeskRequest *request) noexcept;

// hesk_request_add_e adds copies of |oid| and |value| (which may be NULL)
// with |opaque| by |order| (see hesk_insert). A non-NULL |opaque| needs the
// request's opaque destructor and duplicator, which nothing sets: it is
// refused. hesk_request_add is order 2 with no opaque and no value.
int hesk_request_add_e(HeskRequest *request, const Oid *oid, void *opaque,
                       const zaric_value_t *value, int order) noexcept;
int hesk_request_add(HeskRequest *request, const Oid *oid) noexcept;

int hesk_request_set_scope(HeskRequest *request, int scope) noexcept;
// 3 for NULL (error 4).
int hesk_request_get_scope(const HeskRequest *request) noexcept;
int hesk_request_set_reply_mode(HeskRequest *request, int mode) noexcept;
// 2 for NULL (error 4).
int hesk_request_get_reply_mode(const HeskRequest *request) noexcept;
int hesk_request_set_size_limit(HeskRequest *request, int limit) noexcept;
// 0 for NULL (error 4).
int hesk_request_get_size_limit(const HeskRequest *request) noexcept;
// 0 for NULL (error 4).
int hesk_request_get_num_of_oids(const HeskRequest *request) noexcept;

// hesk_request_iter_create returns an iterator on the first element, or NULL.
HeskIter *hesk_request_iter_create(const HeskRequest *request) noexcept;
// hesk_request_iter_next_opq_for_set returns the next element's Oid (owned
// by the request) and stores its opaque and value through the optional
// out-pointers; NULL, and 0 in both, at the end.
Oid *hesk_request_iter_next_opq_for_set(HeskIter *iter, void **out_opaque,
                                        zaric_value_t **out_value) noexcept;
Oid *hesk_request_iter_next(HeskIter *iter) noexcept;

// ---------------------------------------------------------------------------
// Replies

// hesk_reply_create makes an empty reply: error 0, last-reply mark 1.
int hesk_reply_create(HeskReply **out) noexcept;
void hesk_reply_destroy(HeskReply *reply) noexcept;
int hesk_reply_get_num_of_oids(const HeskReply *reply) noexcept;
// -2 for NULL.
int hesk_reply_get_error(const HeskReply *reply) noexcept;
// 2 for NULL.
int hesk_reply_get_last_reply_mark(const HeskReply *reply) noexcept;
HeskIter *hesk_reply_iter_create(const HeskReply *reply) noexcept;
// hesk_reply_iter_next returns the next result (owned by the reply), NULL at
// the end.
OidRep *hesk_reply_iter_next(HeskIter *iter) noexcept;

// ---------------------------------------------------------------------------
// Results

// oid_reply_create makes an empty result: no Oid, no value, error 0.
int oid_reply_create(OidRep **out) noexcept;
// oid_reply_create_with_all makes a result of copies of |oid| and |value|
// (either may be NULL) and |error|.
int oid_reply_create_with_all(OidRep **out, const Oid *oid, const zaric_value_t *value,
                              int error) noexcept;
int oid_reply_duplicate(OidRep **out, const OidRep *rep) noexcept;
// oid_reply_destroy frees the result with its Oid and value; NULL is ignored.
void oid_reply_destroy(OidRep *rep) noexcept;
// oid_reply_set_oid replaces the Oid with a copy of |oid|.
int oid_reply_set_oid(OidRep *rep, const Oid *oid) noexcept;
Oid *oid_reply_get_oid(const OidRep *rep) noexcept;
// oid_reply_set_zaric_value replaces the value with a copy of |value|; only
// types 0, 2, 17, 22, 26 to 31 and 38 are accepted (error 4 otherwise, and
// the result is left without value).
int oid_reply_set_zaric_value(OidRep *rep, const zaric_value_t *value) noexcept;
zaric_value_t *oid_reply_get_zaric_value(const OidRep *rep) noexcept;
int oid_reply_set_error(OidRep *rep, int error) noexcept;
// -2 for NULL.
int oid_reply_get_error(const OidRep *rep) noexcept;
// oid_reply_get_all stores the result's own Oid, value and error through the
// out-pointers that are not NULL.
int oid_reply_get_all(const OidRep *rep, Oid **out_oid, zaric_value_t **out_value,
                      int *out_error) noexcept;

// ---------------------------------------------------------------------------
// Tables

// ZaricTable_create makes a table of |ncol| columns of a copy of the |types|,
// whose elements go to |destr| (which may be NULL) when it is destroyed;
// NULL on failure.
ZaricTable *ZaricTable_create(int ncol, const int32_t *types, zaric_table_destr_t destr) noexcept;
// ZaricTable_destroy destroys every element through the destructor, then the
// table; NULL is ignored.
void ZaricTable_destroy(ZaricTable *table) noexcept;
// ZaricTable_add_element appends |element|, whose |type| must be the type of
// the column it falls in; the table takes it only on success.
int ZaricTable_add_element(ZaricTable *table, void *element, int type) noexcept;

// hesk_table_create makes a table of |ncol| columns whose elements are
// OidRep: error -2, further word 0, last-reply mark 0.
int hesk_table_create(int ncol, const int32_t *types, HeskTableModify **out) noexcept;
void hesk_table_destroy(HeskTableModify *table) noexcept;
// hesk_table_add_oid_reply adds a copy of |rep| under its value's type (0
// without value).
int hesk_table_add_oid_reply(HeskTableModify *table, const OidRep *rep) noexcept;
// 2 for NULL.
int hesk_table_get_last_reply_mark(const HeskTableModify *table) noexcept;

namespace zaric {

// oid_reply_accepts_type tells whether a result may hold a value of |type|
// (the types oid_reply_set_zaric_value accepts); the protocol's decoders
// check it before they move a decoded value into a result.
bool oid_reply_accepts_type(int type) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_HESK_HESK_OBJECTS_H
