// Decoding context objects (the 0xA02 payload) into a session's context.
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_internal.h"

namespace {

// Each reader decodes the rest of one object at |*pos| and advances it only
// on success.

OxaObj *ReadField(OxaMap *map, const uint8_t *data, size_t len, size_t *pos, int32_t peer) {
  // Reads the value type, then the name; the name may come back NULL (an 's' of length 0), and a
  // failure here returns before anything is allocated.
  int32_t val_type = 0;
  const char *name = nullptr;
  if (deserialize_scanf(map, data, len, pos, "ts", &val_type, &name) != 0) {
    return nullptr;
  }
  auto *f = zaric::oxa_obj_new<OxaField>(OXA_OBJ_FIELD, peer);
  if (f == nullptr) {
    return nullptr;
  }
  f->val_type = val_type;
  f->name = zaric::copy_text(name);
  // copy_text of a NULL name legitimately gives NULL, so only a non-NULL name with a NULL copy
  // counts as running out of memory.
  if (name != nullptr && f->name == nullptr) {
    oxa_obj_destroy(f);
    return nullptr;
  }
  return f;
}

OxaObj *ReadFormat(OxaMap *map, const uint8_t *data, size_t len, size_t *pos, int32_t peer) {
  // Works on the local position p, so *pos moves only once the name, the count and every listed
  // field have all decoded.
  size_t p = *pos;
  uint32_t count = 0;
  const char *name = nullptr;
  if (deserialize_scanf(map, data, len, &p, "zs", &count, &name) != 0) {
    return nullptr;
  }
  // The count is unsigned, so a "negative" one is simply too many.
  if (count > OXA_FORMAT_MAX_FIELDS) {
    HERROR_DEBUG(0, "Too many FFS in format deserialize");
    return nullptr;
  }
  auto *fmt = zaric::oxa_obj_new<OxaFormat>(OXA_OBJ_FORMAT, peer);
  if (fmt == nullptr) {
    return nullptr;
  }
  fmt->name = zaric::copy_text(name);
  // The array is allocated only for a count above 0; a format with no fields keeps fields NULL and
  // n_fields 0.
  if (count > 0) {
    fmt->fields = static_cast<OxaField **>(calloc(count, sizeof(OxaField *)));
  }
  if ((name != nullptr && fmt->name == nullptr) || (count > 0 && fmt->fields == nullptr)) {
    oxa_obj_destroy(fmt);
    return nullptr;
  }
  // Each 'o' reads a peer index and resolves it through the map as a field (type 1). The array
  // holds pointers to the context's fields and does not own them, so destroying the format on a
  // later failure leaves those fields alone. For example, with a count of 3 and a failing third
  // 'o', the format is freed, NULL is returned and *pos is unchanged.
  for (uint32_t i = 0; i < count; ++i) {
    OxaObj *field = nullptr;
    if (deserialize_scanf(map, data, len, &p, "o", static_cast<int>(OXA_OBJ_FIELD), &field) != 0) {
      oxa_obj_destroy(fmt);
      return nullptr;
    }
    fmt->fields[i] = static_cast<OxaField *>(field);
    fmt->n_fields = static_cast<int32_t>(i + 1);
  }
  *pos = p;
  return fmt;
}

bool KnownKind(int32_t kind) {
  return kind == OXA_RES_NONE || kind == OXA_RES_BITSET || kind == OXA_RES_TABLE ||
         kind == OXA_RES_FUNCTION || kind == OXA_RES_TABLE2;
}

OxaObj *ReadResinfo(OxaMap *map, const uint8_t *data, size_t len, size_t *pos, int32_t peer) {
  int32_t kind = 0;
  const char *name = nullptr;
  OxaObj *next = nullptr;
  OxaObj *def = nullptr;
  size_t p = *pos;
  // next and def are read as type 3 objects through the map; a peer index of 0 leaves either one
  // NULL.
  if (deserialize_scanf(map, data, len, &p, "zsoo", &kind, &name, static_cast<int>(OXA_OBJ_RESINFO),
                        &next, static_cast<int>(OXA_OBJ_RESINFO), &def) != 0) {
    return nullptr;
  }
  if (!KnownKind(kind)) {
    // Still created: such a node passes values on to its default.
    HERROR_DEBUG(0, "deserialize_resinfo:Unknown res_type=%d", kind);
  }
  // An unknown kind is only logged and still stored in the information.
  auto *info = zaric::oxa_obj_new<OxaResInfo>(OXA_OBJ_RESINFO, peer);
  if (info == nullptr) {
    return nullptr;
  }
  info->kind = kind;
  info->next = static_cast<OxaResInfo *>(next);
  info->def = static_cast<OxaResInfo *>(def);
  info->name = zaric::copy_text(name);
  if (name != nullptr && info->name == nullptr) {
    oxa_obj_destroy(info);
    return nullptr;
  }
  *pos = p;
  return info;
}

OxaObj *ReadResentry(OxaMap *map, const uint8_t *data, size_t len, size_t *pos) {
  size_t p = *pos;
  OxaObj *info_obj = nullptr;
  int32_t key_type = 0;
  int32_t result_type = 0;
  OxaValue key{};
  OxaValue result{};
  // Key and result are owned values once decoded, so any exit that makes no entry must destroy
  // both.
  if (deserialize_scanf(map, data, len, &p, "oTT", static_cast<int>(OXA_OBJ_RESINFO), &info_obj,
                        &key_type, &key, &result_type, &result) != 0) {
    return nullptr;
  }
  auto *info = static_cast<OxaResInfo *>(info_obj);
  // A bit-set information resolves bit numbers, so its entries must have
  // integer or index keys; a table takes entries of any key type.
  bool fits =
      info != nullptr &&
      (info->kind == OXA_RES_TABLE || info->kind == OXA_RES_TABLE2 ||
       (info->kind == OXA_RES_BITSET && (key_type == OXA_VAL_INT || key_type == OXA_VAL_INDEX)));
  // The entry needs an information that accepts its key. A table kind (3 or 5) takes any key type;
  // a bit-set takes only integer or index keys. Kinds 0 and 4, unknown kinds and a NULL
  // information refuse it. For example, a string key under a bit-set gives NULL and frees both
  // values. An entry has no peer index, so it gets no index field.
  auto *e = fits ? zaric::oxa_obj_new<OxaResEntry>(OXA_OBJ_RESENTRY) : nullptr;
  if (e == nullptr) {
    oxa_val_destroy(key_type, key.value, key.extra);
    oxa_val_destroy(result_type, result.value, result.extra);
    return nullptr;
  }
  e->info = info;
  e->key = key;
  e->key_type = key_type;
  e->result = result;
  e->result_type = result_type;
  *pos = p;
  return e;
}

OxaObj *ReadUid(OxaMap *map, const uint8_t *data, size_t len, size_t *pos, int32_t peer) {
  const char *text = nullptr;
  size_t p = *pos;
  if (deserialize_scanf(map, data, len, &p, "s", &text) != 0) {
    return nullptr;
  }
  // The generated text lives on the stack; copy_text copies it before the reader returns.
  char generated[OXA_UID_TEXT_SIZE];
  // A client that sends no text leaves the naming to this side.
  if (text == nullptr || text[0] == '\0') {
    oxa_uid_generate(generated);
    text = generated;
  }
  auto *uid = zaric::oxa_obj_new<OxaUid>(OXA_OBJ_UID, peer);
  if (uid == nullptr) {
    return nullptr;
  }
  uid->text = zaric::copy_text(text);
  // Here text is never NULL, so a NULL copy always means memory ran out.
  if (uid->text == nullptr) {
    oxa_obj_destroy(uid);
    return nullptr;
  }
  *pos = p;
  return uid;
}

}  // namespace

OxaObj *oxa_obj_deserialize(OxaMap *map, const uint8_t *data, size_t data_len,
                            size_t *pos) noexcept {
  if (pos == nullptr) {
    return nullptr;
  }
  size_t p = *pos;
  uint8_t type = 0;
  if (deserialize_scanf(map, data, data_len, &p, "c", &type) != 0) {
    return nullptr;
  }
  uint32_t peer = 0;
  // Only types 1, 2, 3 and 5 carry a peer index. For type 4 nothing is read, and an unknown type
  // byte falls to the default case without reading further.
  if (type != OXA_OBJ_RESENTRY && type >= OXA_OBJ_FIELD && type <= OXA_OBJ_UID &&
      deserialize_scanf(map, data, data_len, &p, "z", &peer) != 0) {
    return nullptr;
  }
  // A varint above 0x7FFFFFFF turns negative here, and oxa_map_add_index later rejects a negative
  // index with -1.
  auto peer_index = static_cast<int32_t>(peer);
  OxaObj *obj = nullptr;
  switch (type) {
    case OXA_OBJ_FIELD:
      obj = ReadField(map, data, data_len, &p, peer_index);
      break;
    case OXA_OBJ_FORMAT:
      obj = ReadFormat(map, data, data_len, &p, peer_index);
      break;
    case OXA_OBJ_RESINFO:
      obj = ReadResinfo(map, data, data_len, &p, peer_index);
      break;
    case OXA_OBJ_RESENTRY:
      obj = ReadResentry(map, data, data_len, &p);
      break;
    case OXA_OBJ_UID:
      obj = ReadUid(map, data, data_len, &p, peer_index);
      break;
    default:
      HERROR_DEBUG(0, "deserialize_obj: bad obj  %x ", type);
      return nullptr;
  }
  // The readers advance only p, so *pos moves only when an object is returned.
  if (obj != nullptr) {
    *pos = p;
  }
  return obj;
}

int deserialize_obj(OxaMap *map, OxaContext *context, const uint8_t *data, size_t data_len,
                    size_t *pos) noexcept {
  if (context == nullptr || pos == nullptr) {
    // Without a context nothing would own what is decoded.
    return -1;
  }
  // Decodes until the payload is used up; an empty payload returns 0 at once.
  while (*pos < data_len) {
    OxaObj *obj = oxa_obj_deserialize(map, data, data_len, pos);
    if (obj == nullptr) {
      return -1;
    }
    // Map flag 1 makes the add also map the object's peer index. On failure the object is still
    // ours to free.
    OxaObj *held = add_obj_to_context(context, obj, 1, map);
    if (held == nullptr) {
      HERROR_DEBUG(0, "deserialize_obj: failed to add obj to context");
      oxa_obj_destroy(obj);
      return -1;
    }
    // An equal object is already held, so the freshly decoded copy is freed and the held one stays
    // in the context.
    if (held != obj) {
      HERROR_DEBUG(0, "deserialize_obj: obj already exists");
      oxa_obj_destroy(obj);
    }
  }
  return 0;
}
