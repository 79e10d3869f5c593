// The server side of the log-record protocol ("oxa").
//
// A log-record client sends records over a session. Each record is a list of
// (field, value) pairs whose fields, formats and resolving tables the client
// announced before in context-object datagrams (sdk/oxa_context.h). This
// library gives a server entity its type (oxa_server_entity_type, passed to
// zaric_init_entity), the demultiplexer of the protocol's datagram types, the
// record decoder and the record printer:
//
//   type   payload                                   action
//   0xA01  one record                                decode; log handler, count 1
//   0xA02  context objects up to the payload's end   add to the session context;
//                                                    context handler
//   0xA03  anything                                  sent back unchanged as 0xB04
//   0xA05  'h' record count (16-bit big-endian),     decode at most 4096; log
//          then the records one after another        handler once with all of them
//
// Record wire form (deserialize_scanf letters): 'z' the field count, then per
// field 'o' the field (type 1) and 'o' its resolving information (type 3;
// peer index 0 for none), then the value in the wire form of the field's
// value type.
//
// The application's session start handler (ZARIC_SESSION_CREATOR_HANDLER)
// creates a context (oxa_context_create) and assigns it with
// server_assign_context; until then every datagram of the session ends it.
// The application's end handler destroys the context; the session deletor of
// this type frees the index map and the state.
//
// Status handed to the handlers: -2 is added when decoding failed, 1 when
// the bytes decoded differ from the payload length. So 0 is a clean decode,
// 1 trailing or missing bytes, -2 a decode failure and -1 both.
//
// Everything here runs on the thread of the session's event loop.
#ifndef ZARIC_SDK_OXA_OXA_SERVER_H
#define ZARIC_SDK_OXA_OXA_SERVER_H

#include <cstddef>
#include <cstdint>

#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_value.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

// Datagram types of the log-record protocol, server side.
enum : int {
  OXA_DG_LOG = 0xA01,
  OXA_DG_CONTEXT = 0xA02,
  OXA_DG_ECHO = 0xA03,
  OXA_DG_BATCH = 0xA05,
  OXA_DG_ECHO_REPLY = 0xB04,
};

// The most records one 0xA05 batch delivers.
enum : int { OXA_BATCH_MAX = 4096 };

// Items a record holds before it allocates an item array.
enum : int { OXA_LOG_INLINE_ITEMS = 4 };

// One (field, value) pair of a record. The value belongs to the item and is
// of the field's value type.
struct OxaItem {
  OxaField *ff;         // the field, an object of the record's context
  OxaResInfo *resinfo;  // its resolving information, or NULL
  OxaValue val;         // value word and extra word
};

// A decoded log record. The predefined fields of the context go to their own
// slots; every other field, "_gff_log_priority" included, is an item in the
// order received.
struct OxaLog {
  OxaContext *context;  // the context it was decoded in
  int32_t g_flags;      // 0 when absent
  OxaFormat *format;    // or NULL
  OxaLogId *id;         // owned, or NULL
  OxaLogId *parent_id;
  OxaLogId *update_id;
  OxaLogId *replace_id;
  int32_t n_items;
  OxaItem *items;       // |inline_items|, or owned when more were needed
  int32_t items_slots;  // room in |items|; it grows as fields arrive
  // The bytes the record took on the wire (oxa_log_deserialize), which size
  // the resolving work its printing may do; 0 for a record built otherwise.
  size_t wire_len;
  // The first items live in the record itself: most records are small, and
  // a batch of them then costs one allocation less per record.
  OxaItem inline_items[OXA_LOG_INLINE_ITEMS];
};

// The state of one session of this type (ZaricSession::etype_state).
struct OxaSessionState {
  OxaContext *context;  // assigned by the application; not owned
  OxaMap *map;          // the index map for |context|; owned
};

// Handler attributes of the type (zaric_init_entity), stored in the entity's
// hook slots 0 and 1.
enum : int {
  OXA_LOG_HANDLER = 0x10B01,      // OxaLogHandler; required
  OXA_CONTEXT_HANDLER = 0x10B02,  // OxaContextHandler; optional
};

// The log handler receives |count| records (an array that lives during the
// call; a record may be NULL where decoding failed) and owns every record:
// it frees each with oxa_log_destroy. Its result is the demultiplexer's: 0
// keeps the session, -1 (or any other value) ends it.
typedef int (*OxaLogHandler)(ZaricSession *session, int count, OxaLog **records, int status);

// The context handler is told that context objects arrived. Its result is
// the demultiplexer's.
typedef int (*OxaContextHandler)(ZaricSession *session, OxaContext *context, int status);

// The entity type "oxa" (identifier 0x0B: datagram types 0xA00 to 0xBFF).
extern const ZaricEntityType *const oxa_server_entity_type;

// server_assign_context stores |context| for |session| with a new index map.
// 0, or -1: a NULL argument, a session that already has a context, or a map
// that cannot be made. The context stays the caller's.
int server_assign_context(ZaricSession *session, OxaContext *context) noexcept;

// server_get_context returns |session|'s assigned context, or NULL.
OxaContext *server_get_context(ZaricSession *session) noexcept;

// oxa_session_state_create gives |session| an empty state: 0, or -1 when
// memory runs out. oxa_session_state_destroy frees the map and the state
// (not the context).
int oxa_session_state_create(ZaricSession *session) noexcept;
void oxa_session_state_destroy(ZaricSession *session) noexcept;

// oxa_server_demultiplex_datagram handles one datagram of the protocol on
// |session|: the handler's result for 0xA01, 0xA02 and 0xA05, the send's for
// 0xA03; -1 when no context is assigned; -2 for another type ("...: Bad
// datagram type %d"). Without a log handler, records are destroyed and -1
// returned. Any result but 0 ends the session (the SDK's demultiplexer).
int oxa_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;

// oxa_log_deserialize decodes one record at |data| + |*pos| against |map|'s
// context. Returns a new record (free it with oxa_log_destroy) and advances
// |*pos| past it, or NULL leaving |*pos| unchanged: a read past the end, a
// field that is not mapped, a value that fails, a format slot holding
// anything but a format, no memory. A field count of 0 or less, or one that
// cannot be read, gives an empty record (|*pos| after what was read).
OxaLog *oxa_log_deserialize(OxaMap *map, const uint8_t *data, size_t data_len,
                            size_t *pos) noexcept;

// oxa_log_destroy frees the items' values, the items, the identifiers and
// the record. NULL is fine.
void oxa_log_destroy(OxaLog *record) noexcept;

// oxa_log_to_string writes |record| as one line: "g-flags=%x ", "ID=",
// "Parent-ID=", "Update-ID=", "Replace-ID=" with upper-case hex and " ";
// then, with a format, "format=<name> " and " <field>=<value>" for each of
// its fields (the record's last item of that name and value type; "???"
// when none), else "<field>=<value> " for each item. Returns the length, or
// -2 when it does not fit: |text| then holds, terminated, every piece that
// fitted. A NULL record writes nothing (-2 for a |size| of 0).
//
// The resolving walks of all of a decoded record's values together visit at
// most 4,096 nodes plus 256 per byte the record took on the wire (a run of
// nodes that pass values on counting as one), and each value at most
// 100,000: a value whose walk finds them spent prints the value it had
// reached, as on a chain too deep. A record with a |wire_len| of 0 has no
// shared bound. Each call starts afresh, so a record prints the same text
// every time.
int oxa_log_to_string(const OxaLog *record, char *text, size_t size) noexcept;

// oxa_item_to_string writes one item's value: "???" for a NULL item, through
// oxa_valinfo_to_string with resolving information, oxa_val_to_string
// without. Text result rules of sdk/oxa_value.h. The item's walks have the
// bound a whole |record| has in oxa_log_to_string (none without a record).
int oxa_item_to_string(const OxaItem *item, const OxaLog *record, char *text, size_t size) noexcept;

namespace zaric {

// oxa_server_demux runs oxa_server_demultiplex_datagram's work once the
// session's state and handlers are known: tests and the fuzz target call it
// with a state of their own and a NULL |session| (which only 0xA03 needs,
// to send the echo). A NULL |log_handler| destroys the records and gives -1.
int oxa_server_demux(ZaricSession *session, OxaSessionState *state, OxaLogHandler log_handler,
                     OxaContextHandler context_handler, ZaricDatagram *dg) noexcept;

}  // namespace zaric

#endif  // ZARIC_SDK_OXA_OXA_SERVER_H
