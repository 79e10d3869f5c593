// Log-record context objects, the index map and object printing.
//
// A log-record client describes its records once, in context objects sent in
// 0xA02 datagrams, and then names them by index in every record. A session's
// context (OxaContext) holds the objects it received, each stored once by its
// content, at local indices 1, 2, ...; the session's index map (OxaMap)
// translates the client's peer indices into local ones. Peer index 0 always
// means no object.
//
// Objects share their first member, the object type; types 1, 2, 3 and 5
// (the "full" objects) also carry their local index and context. Names and
// texts are owned copies and may be NULL (an 's' of length 0): every hash,
// comparison and printer here takes NULL names, and printers write "(null)".
// The one exception are the predefined fields' names: the library's constant
// texts, never written, which oxa_obj_destroy does not free.
// Objects live as long as their context.
//
// Wire form of one context object (deserialize_scanf letters):
//   'c' object type (1..5), then, for all types but 4, 'z' the peer index;
//   1 field:           't' value type, 's' name
//   2 format:          'z' field count (at most 100), 's' name, then that many
//                      'o' of type 1
//   3 resolving info:  'z' kind, 's' name, 'o' next and 'o' default (type 3)
//   4 resolving entry: 'o' its information (type 3), 'T' key, 'T' result
//   5 unique id:       's' text (empty: a generated identifier)
//
// Nothing here is locked: a context and its map belong to one session, on
// its environment's loop thread.
#ifndef ZARIC_SDK_OXA_OXA_CONTEXT_H
#define ZARIC_SDK_OXA_OXA_CONTEXT_H

#include <cstddef>
#include <cstdint>

#include "sdk/oxa/oxa_value.h"

struct HashTable;
struct OxaContext;
struct OxaLog;  // sdk/oxa_server.h; only passed through to resolving functions

enum : int {
  OXA_OBJ_FIELD = 1,
  OXA_OBJ_FORMAT = 2,
  OXA_OBJ_RESINFO = 3,
  OXA_OBJ_RESENTRY = 4,
  OXA_OBJ_UID = 5,
};

// Kinds of resolving information.
enum : int {
  OXA_RES_NONE = 0,      // pass the value to the default information
  OXA_RES_BITSET = 1,    // a mask prints as the set of its bits; other values as a table
  OXA_RES_TABLE = 3,     // look the value up in the entries
  OXA_RES_FUNCTION = 4,  // a function (this system installs none)
  OXA_RES_TABLE2 = 5,    // a table, as kind 3
};

// The most fields a format may list.
enum : int { OXA_FORMAT_MAX_FIELDS = 100 };

// The seven predefined fields of every context, at local indices 1 to 7 and
// in OxaContext::gff in this order.
enum : int {
  OXA_GFF_LOG_ID = 0,        // "_gff_log_id", log-id
  OXA_GFF_PARENT_ID = 1,     // "_gff_parent_id", log-id
  OXA_GFF_REPLACE_ID = 2,    // "_gff_replace_id", log-id
  OXA_GFF_UPDATE_ID = 3,     // "_gff_update_id", log-id
  OXA_GFF_LOG_FORMAT = 4,    // "_gff_log_format", oxa-obj
  OXA_GFF_G_FLAGS = 5,       // "_gff_g_flags", int
  OXA_GFF_LOG_PRIORITY = 6,  // "_gff_log_priority", int
  OXA_GFF_COUNT = 7,
};

// Every object begins with its type (OXA_OBJ_*).
struct OxaObj {
  int32_t type;
};

// Types 1, 2, 3 and 5: local index (1-based position in |context|; the peer
// index while a decoded object is not yet added) and the context holding it.
struct OxaFullObj : OxaObj {
  int32_t index;
  OxaContext *context;
};

struct OxaField : OxaFullObj {  // type 1
  char *name;
  int32_t val_type;
};

struct OxaFormat : OxaFullObj {  // type 2
  char *name;
  OxaField **fields;  // not owned: objects of the same context
  int32_t n_fields;
};

struct OxaResInfo;
struct OxaResEntry;
struct OxaEntryIndex;  // sdk/oxa/oxa_entry_index.cc

// A resolving function (kind 4) turns a value into another: 0 with an owned
// result, or -1. Nothing in the system installs one.
typedef int (*oxa_res_func_t)(OxaResInfo *info, int type, const OxaValue *value,
                              const OxaLog *record, int *out_type, OxaValue *out);

struct OxaResInfo : OxaFullObj {  // type 3
  char *name;
  OxaResInfo *next;  // not owned
  OxaResInfo *def;   // default information; not owned
  int32_t kind;      // OXA_RES_*
  oxa_res_func_t func;
  int32_t n_entries;
  OxaResEntry **entries;  // in arrival order; the entries belong to the context
  // The resolver's note of where this node's run of pass-through nodes ends
  // (sdk/oxa/oxa_obj_print.cc): the first node after the run (or NULL) and
  // the run's length, valid while |pass_hops| is above 0 and |pass_stamp|
  // equals the context's.
  OxaResInfo *pass_end;
  int32_t pass_hops;
  uint64_t pass_stamp;
  // The resolver's index of |entries| by key, made when it first looks up a
  // key in more than 8 entries and brought up to date with the entries
  // appended since at each lookup after (zaric::oxa_find_entry). Owned; NULL
  // until then; freed with the information.
  OxaEntryIndex *entry_index;
};

struct OxaResEntry : OxaObj {  // type 4: no index, never mapped
  OxaResInfo *info;
  OxaValue result;  // owned
  OxaValue key;     // owned
  int32_t result_type;
  int32_t key_type;
};

struct OxaUid : OxaFullObj {  // type 5
  char *text;
};

struct OxaContext {
  int32_t n_objs;
  OxaObj **objs;     // objs[i - 1] holds local index i; owned
  int32_t capacity;  // slots of |objs|
  HashTable *table;  // every object by content, under the keyed hash
  OxaField *gff[OXA_GFF_COUNT];
  // Changes whenever a resolving information gets its first entry, which
  // may end a run of pass-through nodes: the resolver's notes of runs
  // (OxaResInfo::pass_end) taken before it no longer hold.
  uint64_t pass_stamp;
};

namespace zaric {
struct OxaMapStore;  // the mapped entries, kept sparse
}

// The index map of one session: peer index -> local index. |size| is one
// more than the highest peer index ever mapped (the size the map has grown
// to); peer indices at or above it, and those a growth skipped, read as
// unmapped. The entries are kept sparse, so a large peer index costs no more
// memory than a small one.
struct OxaMap {
  OxaContext *context;
  intptr_t word;              // always 0
  int64_t size;               // up to 2^31: peer index 0x7FFFFFFF maps too
  zaric::OxaMapStore *store;  // NULL until the first peer index is mapped
};

// --- Context ---------------------------------------------------------------

// oxa_context_create returns a new context holding the seven predefined
// fields, or NULL when anything fails (nothing is left behind).
OxaContext *oxa_context_create() noexcept;
// oxa_context_destroy destroys the object table, every object from the last
// to the first, the array and the context. NULL is fine.
void oxa_context_destroy(OxaContext *context) noexcept;

// add_obj_to_context adds |obj| to |context| unless an equal object is held.
// Returns the object now in the context (|obj|, or the equal one held before:
// the caller then destroys |obj|), or NULL with |obj| still the caller's and
// the context as before. With |map_flag| set it also maps the object's peer
// index (its index field; none for entries) through |map|. Without a context
// it returns |obj|.
OxaObj *add_obj_to_context(OxaContext *context, OxaObj *obj, int map_flag, OxaMap *map) noexcept;

// oxa_tie_object links an entry to its resolving information (appending it
// to the information's entries); the information must belong to |context|.
// Other types need no link. 0 or -1.
int oxa_tie_object(OxaContext *context, OxaObj *obj) noexcept;

// oxa_obj_destroy frees an object and what it owns (names, texts, arrays,
// an entry's values). NULL is fine.
void oxa_obj_destroy(OxaObj *obj) noexcept;

// Creation. Each makes a new object (copying names, texts and values) and
// adds it to |context|; with a NULL context it returns the object alone.
// When the context already holds an equal object, the new one is freed and
// the held one returned. NULL on failure.
OxaField *oxa_ff_create(OxaContext *context, const char *name, int val_type) noexcept;
OxaFormat *oxa_format_create(OxaContext *context, const char *name, int count,
                             OxaField *const *fields) noexcept;
OxaResInfo *oxa_resinfo_create(OxaContext *context, const char *name, OxaResInfo *next,
                               OxaResInfo *def, int kind, oxa_res_func_t func) noexcept;
OxaResEntry *oxa_resentry_create(OxaContext *context, OxaResInfo *info, int key_type,
                                 intptr_t key_value, intptr_t key_extra, int result_type,
                                 intptr_t result_value, intptr_t result_extra) noexcept;
// With a NULL or empty text a new identifier is generated (oxa_uid_generate).
OxaUid *oxa_uid_create(OxaContext *context, const char *text) noexcept;

// oxa_uid_generate writes a process-unique identifier into |text| (52 bytes):
// "%x.%x.%x" (second, process id, host id) for the first call of a second,
// then "%d.%x.%x.%x" with a counter first. Returns the text's length.
enum : size_t { OXA_UID_TEXT_SIZE = 52 };
int oxa_uid_generate(char *text) noexcept;

// Object keys and equality, the object table's functions: 0 when equal.
// Objects of different types are never equal; a bad type gives -1 (with a
// debug line).
unsigned int hash_obj2key(const void *obj, void *user) noexcept;
int hash_obj_cmp(const void *stored, const void *key, void *user) noexcept;
// resentry_compare: 0 when both entries have the same information, equal
// keys and equal results.
int resentry_compare(const OxaResEntry *a, const OxaResEntry *b) noexcept;

// --- Index map -------------------------------------------------------------

// oxa_map_create returns an empty map for |context| (|word| is kept, always
// 0 in this system), or NULL when the context is NULL or memory runs out.
OxaMap *oxa_map_create(OxaContext *context, intptr_t word) noexcept;
// oxa_map_destroy frees the map (not its context). NULL is fine.
void oxa_map_destroy(OxaMap *map) noexcept;

// oxa_map_add_index maps |peer_index| to |obj|'s local index; a NULL object
// (local index 0) unmaps it. 0 for peer index 0 and for entries (never
// mapped); -1 for a negative index, a NULL map with different indices, or a
// peer index already mapped to another object ("oxa_map_add_index:
// conflict"). Mapping beyond the map's size writes "oxa_map_add_index has
// GAP %d->%d" (old size, peer index) and grows the size.
int oxa_map_add_index(OxaMap *map, int32_t peer_index, OxaObj *obj) noexcept;

// get_obj_from_index looks a peer index up: 0 with NULL for peer index 0;
// 0 with the object when it is mapped to a local index of the context and
// |expected_type| is 0 or the object's type; -1 otherwise (with a debug
// line), |*out| then NULL.
int get_obj_from_index(OxaMap *map, int32_t peer_index, int expected_type, OxaObj **out) noexcept;

// --- Decoding --------------------------------------------------------------

// oxa_obj_deserialize decodes one context object at |data| + |*pos|. Returns
// the new object (not yet in any context; its index field holds the peer
// index) and advances |*pos|, or NULL leaving |*pos| unchanged.
OxaObj *oxa_obj_deserialize(OxaMap *map, const uint8_t *data, size_t data_len,
                            size_t *pos) noexcept;

// deserialize_obj decodes objects while |*pos| is below |data_len| and adds
// each to |context| (mapping its peer index through |map|). An object equal
// to a held one is dropped in favour of it. Returns 0, or -1 at the first
// object that fails to decode or to be added; objects before it stay. |*pos|
// ends after the last object taken.
int deserialize_obj(OxaMap *map, OxaContext *context, const uint8_t *data, size_t data_len,
                    size_t *pos) noexcept;

// --- Printing --------------------------------------------------------------

// oxa_obj_to_string writes one object as one line (text result rules of
// sdk/oxa_value.h): "FF      : name(type)", "FORMAT  : name = f(type),...",
// "ResInfo : name res_type=k entries=n next=... default=...", "ResEntry:
// info ( key -> result )", "Oxa UID : text", or "unknown OBJ-TYPE %d".
// A NULL object writes "(null)".
int oxa_obj_to_string(const OxaObj *obj, char *text, size_t size) noexcept;

// oxa_val_with_info_to_string resolves a value through the information chain
// starting at |info| and gives an owned copy of the final value and its type
// (free with oxa_val_destroy). A mask under a bit-set information becomes a
// "string" value "{a,b,...}". A walk stops after 100,000 nodes, and all the
// walks of one value (one per set bit of a mask, nested bit sets included)
// together visit at most 100,000 nodes, a run of nodes that pass values on
// unchanged counting as one: a walk stopped either way gives the value it
// had reached. Returns 0; -2 when a bit-set text exceeds 2048 bytes; -1
// when a copy fails. |*out| is zeroed unless the result is 0.
int oxa_val_with_info_to_string(int type, const OxaValue *value, OxaResInfo *info,
                                const OxaLog *record, int *out_type, OxaValue *out) noexcept;

// oxa_valinfo_to_string prints a value: through oxa_val_to_string without
// information, else the resolved value. Text result rules of
// sdk/oxa_value.h.
int oxa_valinfo_to_string(int type, intptr_t value, intptr_t extra, OxaResInfo *info,
                          const OxaLog *record, char *text, size_t size) noexcept;

#endif  // ZARIC_SDK_OXA_OXA_CONTEXT_H
