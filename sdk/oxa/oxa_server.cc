#include "sdk/oxa/oxa_server.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/base/herror.h"
#include "sdk/oxa/oxa_internal.h"
#include "sdk/oxa/oxa_text.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"

namespace {

// The entity type's handler slots, in the order of its attribute list.
constexpr int kLogHandlerSlot = 0;
constexpr int kContextHandlerSlot = 1;

constexpr int kAttrs[] = {OXA_LOG_HANDLER, OXA_CONTEXT_HANDLER, -1};

const ZaricEntityType kOxaServerType = {
    0x0B,
    "oxa",
    oxa_server_demultiplex_datagram,
    oxa_session_state_create,
    oxa_session_state_destroy,
    nullptr,  // signal hook
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

OxaSessionState *StateOf(ZaricSession *session) {
  return session != nullptr ? static_cast<OxaSessionState *>(session->etype_state) : nullptr;
}

// --- Decoding ----------------------------------------------------------------

// ReplaceLogid stores |id| in |*slot|: a later occurrence of an identifier
// field replaces an earlier one.
void ReplaceLogid(OxaLogId **slot, intptr_t id) {
  oxa_logid_destroy(*slot);
  *slot = reinterpret_cast<OxaLogId *>(id);
}

// AppendItem adds an item, growing the array as fields arrive: the field
// count on the wire is never trusted for a size.
bool AppendItem(OxaLog *record, OxaField *field, OxaResInfo *resinfo, const OxaValue &val) {
  if (record->items == nullptr) {
    record->items = record->inline_items;
    record->items_slots = OXA_LOG_INLINE_ITEMS;
  }
  if (record->n_items == record->items_slots) {
    int32_t slots = record->items_slots * 2;
    bool was_inline = record->items == record->inline_items;
    void *grown =
        realloc(was_inline ? nullptr : record->items, static_cast<size_t>(slots) * sizeof(OxaItem));
    if (grown == nullptr) {
      return false;
    }
    if (was_inline) {
      memcpy(grown, record->inline_items, sizeof record->inline_items);
    }
    record->items = static_cast<OxaItem *>(grown);
    record->items_slots = slots;
  }
  record->items[record->n_items++] = OxaItem{field, resinfo, val};
  return true;
}

// StoreValue puts one decoded value into |record| and takes it over. The
// context's predefined fields are recognised by identity with its own field
// objects, so that a client field of the same name and another type (another
// object) stays an ordinary item. False, with the value still the caller's,
// when it cannot be stored.
bool StoreValue(OxaLog *record, OxaField *field, OxaResInfo *resinfo, const OxaValue &val) {
  OxaContext *context = record->context;
  if (context != nullptr) {
    OxaField *const *gff = context->gff;
    if (field == gff[OXA_GFF_LOG_ID]) {
      ReplaceLogid(&record->id, val.value);
      return true;
    }
    if (field == gff[OXA_GFF_PARENT_ID]) {
      ReplaceLogid(&record->parent_id, val.value);
      return true;
    }
    if (field == gff[OXA_GFF_REPLACE_ID]) {
      ReplaceLogid(&record->replace_id, val.value);
      return true;
    }
    if (field == gff[OXA_GFF_UPDATE_ID]) {
      ReplaceLogid(&record->update_id, val.value);
      return true;
    }
    if (field == gff[OXA_GFF_LOG_FORMAT]) {
      // The slot's value is an object of any type on the wire; the printer
      // walks it as a format, so only a format (or none) is taken.
      auto *obj = reinterpret_cast<OxaObj *>(val.value);
      if (obj != nullptr && obj->type != OXA_OBJ_FORMAT) {
        HERROR_DEBUG(0, "oxa_log_deserialize: log format field holds object type %d", obj->type);
        return false;
      }
      record->format = static_cast<OxaFormat *>(obj);
      return true;
    }
    if (field == gff[OXA_GFF_G_FLAGS]) {
      record->g_flags = static_cast<int32_t>(val.value);
      return true;
    }
  }
  return AppendItem(record, field, resinfo, val);
}

// --- Printing ----------------------------------------------------------------

bool SameName(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return strcmp(a, b) == 0;
}

// ItemForField finds the record's last item whose field has |field|'s name
// and, when both value types are set, its value type.
const OxaItem *ItemForField(const OxaLog *record, const OxaField *field) {
  if (field == nullptr) {
    return nullptr;
  }
  // Searched from the end: when a record gives a field twice, the later
  // value is the one it means, as with the identifier fields.
  for (int32_t i = record->n_items - 1; i >= 0; --i) {
    const OxaField *f = record->items[i].ff;
    if (f == field) {
      return &record->items[i];
    }
    if (SameName(f->name, field->name) &&
        (f->val_type == 0 || field->val_type == 0 || f->val_type == field->val_type)) {
      return &record->items[i];
    }
  }
  return nullptr;
}

// A decoded record's printing may visit this many resolving nodes, for all
// its items and the bits of their masks together, plus kVisitsPerWireByte
// for each byte it took on the wire. Without such a bound a batch of small
// records, each walking a long chain of tables with entries that do not
// match, kept the loop busy for seconds for one datagram: now a datagram
// buys at most 4,096 * 4,096 + 256 * 65,536, about 33 million visits.
// Legitimate records stay whole: a value walks a few nodes, a mask a few
// per set bit, and a record of a 540-bit mask, about 75 bytes, may visit
// some 23,000 nodes, 40 per bit.
constexpr int64_t kVisitFloor = 4096;
constexpr int64_t kVisitsPerWireByte = 256;
// Beyond this a record's size buys nothing more (each value keeps its own
// bound of 100,000 visits), and the budget's sum cannot overflow.
constexpr size_t kVisitWireCap = size_t{1} << 32;

// RecordVisits holds what printing one record may still visit: nothing
// shared (get() is NULL) for a record not decoded from the wire, whose
// values keep the bound of each value alone.
class RecordVisits {
 public:
  explicit RecordVisits(const OxaLog *record)
      : bounded_(record != nullptr && record->wire_len > 0),
        left_(bounded_ ? kVisitFloor + kVisitsPerWireByte * static_cast<int64_t>(std::min(
                                                                record->wire_len, kVisitWireCap))
                       : 0) {}
  int64_t *get() { return bounded_ ? &left_ : nullptr; }

 private:
  bool bounded_;
  int64_t left_;
};

// ItemText is oxa_item_to_string with the walks spending |visits_left|.
int ItemText(int64_t *visits_left, const OxaItem *item, const OxaLog *record, char *text,
             size_t size) {
  if (text == nullptr) {
    return -2;
  }
  if (item == nullptr) {
    zaric::OxaText out(text, size);
    out.put("???");
    return out.result();
  }
  if (item->resinfo != nullptr) {
    return zaric::oxa_valinfo_to_string_within(visits_left, item->ff->val_type, item->val.value,
                                               item->val.extra, item->resinfo, record, text, size);
  }
  return oxa_val_to_string(item->ff->val_type, item->val.value, item->val.extra, text, size);
}

// --- Demultiplexing ----------------------------------------------------------

// deliver hands decoded records to the log handler. A server entity without
// one (the type requires it) has nobody to take the records: they are freed
// and the session ends.
int Deliver(ZaricSession *session, OxaLogHandler log_handler, int count, OxaLog **records,
            int status) {
  if (log_handler == nullptr) {
    for (int i = 0; i < count; ++i) {
      oxa_log_destroy(records[i]);
    }
    HERROR_DEBUG(0, "oxa_server_demultiplex_datagram: no log handler, %d records dropped", count);
    return -1;
  }
  return log_handler(session, count, records, status);
}

int DemuxBatch(ZaricSession *session, OxaSessionState *state, OxaLogHandler log_handler,
               ZaricDatagram *dg) {
  const uint8_t *data = dg->data;
  size_t len = dg->used > 0 ? static_cast<size_t>(dg->used) : 0;
  bool failed = false;
  size_t pos = 0;
  uint16_t announced = 0;
  int count = 0;
  if (dg_scanf(dg, "h", &announced) != 0) {
    failed = true;
  } else {
    pos = 2;
    count = announced;
    if (count > OXA_BATCH_MAX) {
      count = OXA_BATCH_MAX;
      failed = true;
    }
  }
  OxaLog *none = nullptr;
  std::unique_ptr<OxaLog *[]> records;
  if (count > 0) {
    // Sized from the announced count only because the count is capped: at
    // most OXA_BATCH_MAX pointers, whatever the peer announces.
    records.reset(new (std::nothrow) OxaLog *[static_cast<size_t>(count)]);
    if (records == nullptr) {
      HERROR_DEBUG(0, "oxa_server_demultiplex_datagram: no memory for %d records", count);
      count = 0;
      failed = true;
    }
  }
  for (int i = 0; i < count; ++i) {
    records[static_cast<size_t>(i)] = oxa_log_deserialize(state->map, data, len, &pos);
    if (records[static_cast<size_t>(i)] == nullptr) {
      failed = true;
    }
  }
  int status = (failed ? -2 : 0) + (pos != len ? 1 : 0);
  // What printing the batch cost, for whoever checks that a hostile batch
  // costs what its records weigh.
  const zaric::OxaResolveWork before = zaric::oxa_resolve_work();
  int rc = Deliver(session, log_handler, count, count > 0 ? records.get() : &none, status);
  if (HERROR_DEBUG_ON()) {
    const zaric::OxaResolveWork after = zaric::oxa_resolve_work();
    HERROR_DEBUG(0,
                 "oxa_server_demultiplex_datagram: batch of %d records: %lld visits, %lld entries",
                 count, static_cast<long long>(after.visits - before.visits),
                 static_cast<long long>(after.entries - before.entries));
  }
  return rc;
}

}  // namespace

const ZaricEntityType *const oxa_server_entity_type = &kOxaServerType;

// --- Session state -----------------------------------------------------------

int oxa_session_state_create(ZaricSession *session) noexcept {
  if (session == nullptr) {
    return -1;
  }
  auto *state = static_cast<OxaSessionState *>(calloc(1, sizeof(OxaSessionState)));
  if (state == nullptr) {
    HERROR_DEBUG(0, "oxa_session_state_create: no memory");
    return -1;
  }
  session->etype_state = state;
  return 0;
}

void oxa_session_state_destroy(ZaricSession *session) noexcept {
  OxaSessionState *state = StateOf(session);
  if (state == nullptr) {
    return;
  }
  oxa_map_destroy(state->map);
  free(state);
  session->etype_state = nullptr;
}

int server_assign_context(ZaricSession *session, OxaContext *context) noexcept {
  OxaSessionState *state = StateOf(session);
  if (state == nullptr || state->context != nullptr) {
    return -1;
  }
  OxaMap *map = oxa_map_create(context, 0);
  if (map == nullptr) {
    return -1;
  }
  state->context = context;
  state->map = map;
  return 0;
}

OxaContext *server_get_context(ZaricSession *session) noexcept {
  OxaSessionState *state = StateOf(session);
  return state != nullptr ? state->context : nullptr;
}

// --- Records -----------------------------------------------------------------

OxaLog *oxa_log_deserialize(OxaMap *map, const uint8_t *data, size_t data_len,
                            size_t *pos) noexcept {
  if (pos == nullptr) {
    return nullptr;
  }
  auto *record = static_cast<OxaLog *>(calloc(1, sizeof(OxaLog)));
  if (record == nullptr) {
    return nullptr;
  }
  record->context = map != nullptr ? map->context : nullptr;
  size_t p = *pos;
  int32_t n_fields = 0;
  if (deserialize_scanf(map, data, data_len, &p, "z", &n_fields) != 0 || n_fields <= 0) {
    record->wire_len = p - *pos;
    *pos = p;
    return record;
  }
  for (int32_t i = 0; i < n_fields; ++i) {
    OxaObj *field_obj = nullptr;
    OxaObj *resinfo_obj = nullptr;
    if (deserialize_scanf(map, data, data_len, &p, "oo", OXA_OBJ_FIELD, &field_obj, OXA_OBJ_RESINFO,
                          &resinfo_obj) != 0) {
      oxa_log_destroy(record);
      return nullptr;
    }
    // Peer index 0 names no field, and a value cannot be read without the
    // field's value type.
    if (field_obj == nullptr) {
      HERROR_DEBUG(0, "oxa_log_deserialize: field %d names no field object", i);
      oxa_log_destroy(record);
      return nullptr;
    }
    auto *field = static_cast<OxaField *>(field_obj);
    auto *resinfo = static_cast<OxaResInfo *>(resinfo_obj);
    OxaValue val = {};
    size_t used = 0;
    if (oxa_val_deserialize(map, data + p, data_len - p, &used, field->val_type, &val) != 0) {
      oxa_log_destroy(record);
      return nullptr;
    }
    p += used;
    if (!StoreValue(record, field, resinfo, val)) {
      oxa_val_destroy(field->val_type, val.value, val.extra);
      oxa_log_destroy(record);
      return nullptr;
    }
  }
  record->wire_len = p - *pos;
  *pos = p;
  return record;
}

void oxa_log_destroy(OxaLog *record) noexcept {
  if (record == nullptr) {
    return;
  }
  for (int32_t i = 0; i < record->n_items; ++i) {
    const OxaItem &item = record->items[i];
    oxa_val_destroy(item.ff->val_type, item.val.value, item.val.extra);
  }
  if (record->items != record->inline_items) {
    free(record->items);
  }
  oxa_logid_destroy(record->id);
  oxa_logid_destroy(record->parent_id);
  oxa_logid_destroy(record->update_id);
  oxa_logid_destroy(record->replace_id);
  free(record);
}

int oxa_item_to_string(const OxaItem *item, const OxaLog *record, char *text,
                       size_t size) noexcept {
  RecordVisits visits(record);
  return ItemText(visits.get(), item, record, text, size);
}

int oxa_log_to_string(const OxaLog *record, char *text, size_t size) noexcept {
  zaric::OxaText out(text, size);
  if (out.failed() || record == nullptr) {
    return out.result();
  }
  auto name = [](const char *n) { return std::string_view(n != nullptr ? n : "(null)"); };
  // One budget for every item of the record, format fields included.
  RecordVisits visits(record);
  auto value = [record, &visits](const OxaItem *item) {
    return [item, record, &visits](char *t, size_t n) {
      return ItemText(visits.get(), item, record, t, n);
    };
  };
  if (record->g_flags != 0) {
    // "g-flags=%x " as one piece.
    constexpr std::string_view kLabel = "g-flags=";
    char piece[kLabel.size() + zaric::OxaText::kIntRoom + 1];
    char digits[zaric::OxaText::kIntRoom];
    std::string_view hex = zaric::OxaText::format_hex(digits + zaric::OxaText::kIntRoom,
                                                      static_cast<uint32_t>(record->g_flags), 1);
    memcpy(piece, kLabel.data(), kLabel.size());
    memcpy(piece + kLabel.size(), hex.data(), hex.size());
    piece[kLabel.size() + hex.size()] = ' ';
    if (!out.put({piece, kLabel.size() + hex.size() + 1})) {
      return -2;
    }
  }
  const struct {
    std::string_view label;
    const OxaLogId *id;
  } ids[] = {{"ID=", record->id},
             {"Parent-ID=", record->parent_id},
             {"Update-ID=", record->update_id},
             {"Replace-ID=", record->replace_id}};
  for (const auto &id : ids) {
    if (id.id != nullptr && (!out.put(id.label) || !out.put_with([&id](char *t, size_t n) {
          return oxa_logid_to_hex(id.id, t, n);
        }) || !out.put(" "))) {
      return -2;
    }
  }
  if (record->format != nullptr) {
    const OxaFormat *format = record->format;
    if (!out.put("format=") || !out.put(name(format->name)) || !out.put(" ")) {
      return -2;
    }
    for (int32_t i = 0; i < format->n_fields; ++i) {
      const OxaField *field = format->fields[i];
      if (!out.put(" ") || !out.put(name(field != nullptr ? field->name : nullptr)) ||
          !out.put("=") || !out.put_with(value(ItemForField(record, field)))) {
        return -2;
      }
    }
    return out.result();
  }
  for (int32_t i = 0; i < record->n_items; ++i) {
    const OxaItem *item = &record->items[i];
    if (!out.put(name(item->ff->name)) || !out.put("=") || !out.put_with(value(item)) ||
        !out.put(" ")) {
      return -2;
    }
  }
  return out.result();
}

// --- Demultiplexing ------------------------------------------------------------

int zaric::oxa_server_demux(ZaricSession *session, OxaSessionState *state,
                            OxaLogHandler log_handler, OxaContextHandler context_handler,
                            ZaricDatagram *dg) noexcept {
  if (state == nullptr || state->context == nullptr) {
    HERROR_DEBUG(0, "oxa context was not assigned to session");
    return -1;
  }
  if (dg == nullptr) {
    return -2;
  }
  const uint8_t *data = dg->data;
  size_t len = dg->used > 0 ? static_cast<size_t>(dg->used) : 0;
  int type = zaric::dg_type(dg);
  switch (type) {
    case OXA_DG_LOG: {
      size_t pos = 0;
      OxaLog *record = oxa_log_deserialize(state->map, data, len, &pos);
      int status = (record == nullptr ? -2 : 0) + (pos != len ? 1 : 0);
      return Deliver(session, log_handler, 1, &record, status);
    }
    case OXA_DG_CONTEXT: {
      size_t pos = 0;
      int rc = deserialize_obj(state->map, state->context, data, len, &pos);
      int status = (rc != 0 ? -2 : 0) + (pos != len ? 1 : 0);
      if (context_handler != nullptr) {
        return context_handler(session, state->context, status);
      }
      return status != 0 ? -1 : 0;
    }
    case OXA_DG_ECHO:
      if (session == nullptr) {
        return -1;
      }
      // The answer goes back in the received datagram itself: its payload
      // already is the answer, and nothing is copied.
      dg_set_header(dg, session, OXA_DG_ECHO_REPLY, dg->data, dg->used);
      return zaric_send_datagram(session, dg);
    case OXA_DG_BATCH:
      return DemuxBatch(session, state, log_handler, dg);
    default:
      HERROR_DEBUG(0, "oxa_server_demultiplex_datagram: Bad datagram type %d\n", type);
      return -2;
  }
}

int oxa_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  // The application passed its handlers converted to ZaricHookFunc; they
  // are called through their own types again.
  auto log_handler = reinterpret_cast<OxaLogHandler>(zaric::session_hook(session, kLogHandlerSlot));
  auto context_handler =
      reinterpret_cast<OxaContextHandler>(zaric::session_hook(session, kContextHandlerSlot));
  return zaric::oxa_server_demux(session, StateOf(session), log_handler, context_handler, dg);
}
