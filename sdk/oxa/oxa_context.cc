// The session context of the log-record protocol: its objects, their keys
// and equality, adding and tying objects, and creating them.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/containers/hash.h"
#include "platform/net/sk.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_internal.h"

namespace {

// The object table's functions, stored through the table's exact types.
// The bucket comes from the keyed hash of the object's identity, not from
// hash_obj2key: names and value types arrive from the peer, and keys of
// that form are easy to make equal.
unsigned int TableHash(const void *obj, void *) {
  zaric::SipHasher h(zaric::process_hash_key());
  zaric::oxa_obj_hash_into(&h, static_cast<const OxaObj *>(obj));
  return static_cast<unsigned int>(h.finish());
}
int TableCmp(const void *stored, const void *key, void *user) {
  return hash_obj_cmp(stored, key, user);
}

bool IsFull(const OxaObj *obj) {
  return obj->type == OXA_OBJ_FIELD || obj->type == OXA_OBJ_FORMAT ||
         obj->type == OXA_OBJ_RESINFO || obj->type == OXA_OBJ_UID;
}

bool SameText(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return strcmp(a, b) == 0;
}

// AddOrAdopt hands a created object to its context: the object held, the
// equal one held before (the new one freed), or NULL (the new one freed).
template <typename T>
T *AddOrAdopt(OxaContext *context, T *obj) {
  if (obj == nullptr || context == nullptr) {
    return obj;
  }
  OxaObj *held = add_obj_to_context(context, obj, 0, nullptr);
  if (held != obj) {
    oxa_obj_destroy(obj);
  }
  return static_cast<T *>(held);
}

struct Predefined {
  const char *name;
  int val_type;
};

constexpr Predefined kPredefined[OXA_GFF_COUNT] = {
    {"_gff_log_id", OXA_VAL_LOGID},     {"_gff_parent_id", OXA_VAL_LOGID},
    {"_gff_replace_id", OXA_VAL_LOGID}, {"_gff_update_id", OXA_VAL_LOGID},
    {"_gff_log_format", OXA_VAL_OBJ},   {"_gff_g_flags", OXA_VAL_INT},
    {"_gff_log_priority", OXA_VAL_INT},
};

// The predefined fields name these texts themselves rather than copies:
// seven copies cost 224 bytes of heap in every context, and a client may
// hold tens of thousands of sessions. Nothing writes a field's name, and
// oxa_obj_destroy leaves these alone.
bool IsPredefinedName(const char *name) {
  for (const Predefined &p : kPredefined) {
    if (name == p.name) {
      return true;
    }
  }
  return false;
}

// An empty context holds only the seven predefined fields: the object
// array and the table start with room for them and grow with what the
// client sends, so that an idle session stays small.
constexpr int32_t kObjsStartCapacity = 8;
constexpr int kTableStartSize = 8;

}  // namespace

// --- Keys and equality -----------------------------------------------------

unsigned int hash_obj2key(const void *p, void *) noexcept {
  const auto *obj = static_cast<const OxaObj *>(p);
  if (obj == nullptr) {
    return 0;
  }
  switch (obj->type) {
    case OXA_OBJ_FIELD: {
      const auto *f = static_cast<const OxaField *>(obj);
      return hash_str_hash(f->name) ^ static_cast<unsigned int>(f->val_type);
    }
    case OXA_OBJ_FORMAT: {
      const auto *fmt = static_cast<const OxaFormat *>(obj);
      unsigned int key = hash_str_hash(fmt->name);
      for (int32_t i = 0; i < fmt->n_fields; ++i) {
        key ^= hash_obj2key(fmt->fields[i], nullptr);
      }
      return key;
    }
    case OXA_OBJ_RESINFO:
      return hash_str_hash(static_cast<const OxaResInfo *>(obj)->name);
    case OXA_OBJ_RESENTRY: {
      const auto *e = static_cast<const OxaResEntry *>(obj);
      const char *info_name = e->info != nullptr ? e->info->name : nullptr;
      return oxa_val_hash_value(e->key_type, e->key.value) ^ hash_str_hash(info_name);
    }
    case OXA_OBJ_UID:
      return hash_str_hash(static_cast<const OxaUid *>(obj)->text);
    default:
      HERROR_DEBUG(0, "hash_obj2key: bad obj type = %d", obj->type);
      return static_cast<unsigned int>(-1);
  }
}

void zaric::oxa_obj_hash_into(SipHasher *h, const OxaObj *obj) noexcept {
  if (obj == nullptr) {
    h->add_u8(0);
    return;
  }
  h->add_u8(1);
  h->add_u32(static_cast<uint32_t>(obj->type));
  switch (obj->type) {
    case OXA_OBJ_FIELD: {
      const auto *f = static_cast<const OxaField *>(obj);
      oxa_text_hash_into(h, f->name);
      h->add_u32(static_cast<uint32_t>(f->val_type));
      return;
    }
    case OXA_OBJ_FORMAT: {
      const auto *fmt = static_cast<const OxaFormat *>(obj);
      oxa_text_hash_into(h, fmt->name);
      h->add_u32(static_cast<uint32_t>(fmt->n_fields));
      for (int32_t i = 0; i < fmt->n_fields; ++i) {
        oxa_obj_hash_into(h, fmt->fields[i]);
      }
      return;
    }
    case OXA_OBJ_RESINFO: {
      const auto *info = static_cast<const OxaResInfo *>(obj);
      oxa_text_hash_into(h, info->name);
      h->add_u32(static_cast<uint32_t>(info->kind));
      return;
    }
    case OXA_OBJ_RESENTRY: {
      const auto *e = static_cast<const OxaResEntry *>(obj);
      h->add_u64(reinterpret_cast<uintptr_t>(e->info));
      oxa_val_hash_into(h, e->key_type, &e->key);
      // The result too, as equality compares it: otherwise one key sent
      // with ever new results would pile every entry into one chain.
      oxa_val_hash_into(h, e->result_type, &e->result);
      return;
    }
    case OXA_OBJ_UID:
      oxa_text_hash_into(h, static_cast<const OxaUid *>(obj)->text);
      return;
    default:
      // Equal only to itself; hash_obj2key writes its debug line as the
      // table's hash always did.
      h->add_u32(hash_obj2key(obj, nullptr));
      return;
  }
}

int resentry_compare(const OxaResEntry *a, const OxaResEntry *b) noexcept {
  if (a == b) {
    return 0;
  }
  if (a == nullptr || b == nullptr || a->info != b->info ||
      oxa_val_hash_cmp(a->key_type, &a->key, b->key_type, &b->key) != 0) {
    return 1;
  }
  if (oxa_val_hash_cmp(a->result_type, &a->result, b->result_type, &b->result) != 0) {
    HERROR_DEBUG(0, "resentry_compare: same ref different val (ignore?)");
    return 1;
  }
  return 0;
}

int hash_obj_cmp(const void *stored, const void *key, void *) noexcept {
  const auto *a = static_cast<const OxaObj *>(stored);
  const auto *b = static_cast<const OxaObj *>(key);
  if (a == b) {
    return 0;
  }
  if (a == nullptr || b == nullptr) {
    return 1;
  }
  if (a->type != b->type) {
    return 1;
  }
  switch (a->type) {
    case OXA_OBJ_FIELD: {
      const auto *fa = static_cast<const OxaField *>(a);
      const auto *fb = static_cast<const OxaField *>(b);
      return fa->val_type == fb->val_type && SameText(fa->name, fb->name) ? 0 : 1;
    }
    case OXA_OBJ_FORMAT: {
      const auto *fa = static_cast<const OxaFormat *>(a);
      const auto *fb = static_cast<const OxaFormat *>(b);
      if (!SameText(fa->name, fb->name) || fa->n_fields != fb->n_fields) {
        return 1;
      }
      for (int32_t i = 0; i < fa->n_fields; ++i) {
        if (hash_obj_cmp(fa->fields[i], fb->fields[i], nullptr) != 0) {
          return 1;
        }
      }
      return 0;
    }
    case OXA_OBJ_RESINFO: {
      const auto *ra = static_cast<const OxaResInfo *>(a);
      const auto *rb = static_cast<const OxaResInfo *>(b);
      return ra->kind == rb->kind && SameText(ra->name, rb->name) ? 0 : 1;
    }
    case OXA_OBJ_RESENTRY:
      return resentry_compare(static_cast<const OxaResEntry *>(a),
                              static_cast<const OxaResEntry *>(b));
    case OXA_OBJ_UID:
      return SameText(static_cast<const OxaUid *>(a)->text, static_cast<const OxaUid *>(b)->text)
                 ? 0
                 : 1;
    default:
      HERROR_DEBUG(0, "hash_obj_cmp: bad obj type = %d", a->type);
      return -1;
  }
}

// --- Objects ---------------------------------------------------------------

void oxa_obj_destroy(OxaObj *obj) noexcept {
  if (obj == nullptr) {
    return;
  }
  switch (obj->type) {
    case OXA_OBJ_FIELD: {
      auto *field = static_cast<OxaField *>(obj);
      if (!IsPredefinedName(field->name)) {
        free(field->name);
      }
      break;
    }
    case OXA_OBJ_FORMAT: {
      auto *fmt = static_cast<OxaFormat *>(obj);
      free(fmt->name);
      free(fmt->fields);
      break;
    }
    case OXA_OBJ_RESINFO: {
      auto *info = static_cast<OxaResInfo *>(obj);
      free(info->name);
      free(info->entries);
      zaric::oxa_entry_index_free(info);
      break;
    }
    case OXA_OBJ_RESENTRY: {
      auto *e = static_cast<OxaResEntry *>(obj);
      oxa_val_destroy(e->key_type, e->key.value, e->key.extra);
      oxa_val_destroy(e->result_type, e->result.value, e->result.extra);
      break;
    }
    case OXA_OBJ_UID:
      free(static_cast<OxaUid *>(obj)->text);
      break;
    default:
      HERROR_DEBUG(0, "oxa_obj_destroy: bad obj type = %d", obj->type);
      break;
  }
  free(obj);
}

int oxa_tie_object(OxaContext *context, OxaObj *obj) noexcept {
  if (obj == nullptr) {
    return -1;
  }
  switch (obj->type) {
    case OXA_OBJ_FIELD:
    case OXA_OBJ_FORMAT:
    case OXA_OBJ_RESINFO:
    case OXA_OBJ_UID:
      return 0;
    case OXA_OBJ_RESENTRY: {
      auto *e = static_cast<OxaResEntry *>(obj);
      OxaResInfo *info = e->info;
      if (info == nullptr || context == nullptr || info->context != context ||
          info->n_entries == INT32_MAX) {
        return -1;
      }
      // The array doubles, at 4, 8, 16, ... entries, so a long table is not
      // copied once per entry.
      const auto n = static_cast<size_t>(info->n_entries);
      OxaResEntry **grown = info->entries;
      if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
        size_t capacity = n == 0 ? 4 : 2 * n;
        grown =
            static_cast<OxaResEntry **>(realloc(info->entries, capacity * sizeof(OxaResEntry *)));
      }
      if (grown == nullptr) {
        return -1;
      }
      grown[info->n_entries] = e;
      info->entries = grown;
      ++info->n_entries;
      if (n == 0) {
        // A table with no entries passed every value on; now it may not.
        ++context->pass_stamp;
      }
      return 0;
    }
    default:
      HERROR_DEBUG(0, "oxa_tie_object: bad obj type = %d", obj->type);
      return -1;
  }
}

OxaObj *add_obj_to_context(OxaContext *context, OxaObj *obj, int map_flag, OxaMap *map) noexcept {
  if (context == nullptr || obj == nullptr) {
    return obj;
  }
  auto *full = IsFull(obj) ? static_cast<OxaFullObj *>(obj) : nullptr;
  const int32_t peer_index = full != nullptr ? full->index : 0;

  OxaObj *held = static_cast<OxaObj *>(hash_lookup(context->table, obj));
  const bool is_new = held == nullptr;
  if (is_new) {
    if (context->n_objs == context->capacity) {
      int32_t capacity = context->capacity == 0 ? kObjsStartCapacity : context->capacity * 2;
      OxaObj **grown = nullptr;
      if (context->capacity < INT32_MAX / 2) {
        grown = static_cast<OxaObj **>(
            realloc(context->objs, static_cast<size_t>(capacity) * sizeof *grown));
      }
      if (grown == nullptr) {
        HERROR_DEBUG(0, "Failed to REALLOC in add_obj_to_context");
        return nullptr;
      }
      context->objs = grown;
      context->capacity = capacity;
    }
    context->objs[context->n_objs] = obj;
    if (full != nullptr) {
      full->context = context;
      full->index = context->n_objs + 1;
    }
    if (hash_insert(context->table, obj, obj) == 0) {
      HERROR_DEBUG(0, "add_obj_to_context: problems in hash_insert");
      if (full != nullptr) {
        full->context = nullptr;
        full->index = peer_index;
      }
      return nullptr;
    }
    held = obj;
  }
  // Undoing a new object: out of the table, its index back to the peer's
  // (the slot beyond n_objs is simply reused).
  auto undo = [&]() {
    if (is_new) {
      hash_delete(context->table, obj);
      if (full != nullptr) {
        full->context = nullptr;
        full->index = peer_index;
      }
    }
  };

  if (map_flag != 0 && oxa_map_add_index(map, peer_index, held) != 0) {
    HERROR_DEBUG(0, "add_obj_to_context:faild to add index: orig_index=%d index=%d", peer_index,
                 IsFull(held) ? static_cast<OxaFullObj *>(held)->index : 0);
    undo();
    return nullptr;
  }
  if (is_new) {
    if (oxa_tie_object(context, obj) != 0) {
      HERROR_DEBUG(0, "add_obj_to_context:Unable to tie obj...");
      if (map_flag != 0) {
        oxa_map_add_index(map, peer_index, nullptr);
      }
      undo();
      return nullptr;
    }
    ++context->n_objs;
  }
  return held;
}

// --- Context ---------------------------------------------------------------

OxaContext *oxa_context_create() noexcept {
  auto *context = static_cast<OxaContext *>(calloc(1, sizeof(OxaContext)));
  if (context == nullptr) {
    return nullptr;
  }
  // The hash debug registry (QV_HASH_DEBUG) lists the table under the tag
  // "oxa" and the line 199 rather than this file's position, so that its
  // entry keeps one name whatever becomes of this file.
  context->table = hash_create_plain(kTableStartSize, TableHash, TableCmp, nullptr, "oxa", 199);
  if (context->table == nullptr) {
    free(context);
    return nullptr;
  }
  // A client may send many objects over a session's life: the table grows
  // with them, so that its chains stay short.
  hash_set_resize_mode(context->table, &zaric::kHashGrowOnly);
  for (int i = 0; i < OXA_GFF_COUNT; ++i) {
    auto *field = zaric::oxa_obj_new<OxaField>(OXA_OBJ_FIELD);
    if (field != nullptr) {
      field->name = const_cast<char *>(kPredefined[i].name);
      field->val_type = kPredefined[i].val_type;
    }
    if (field == nullptr || add_obj_to_context(context, field, 0, nullptr) != field) {
      oxa_obj_destroy(field);
      oxa_context_destroy(context);
      return nullptr;
    }
    context->gff[i] = field;
  }
  return context;
}

void oxa_context_destroy(OxaContext *context) noexcept {
  if (context == nullptr) {
    return;
  }
  hash_destroy(context->table);
  for (int32_t i = context->n_objs; i > 0; --i) {
    oxa_obj_destroy(context->objs[i - 1]);
  }
  free(context->objs);
  free(context);
}

// --- Creation --------------------------------------------------------------

OxaField *oxa_ff_create(OxaContext *context, const char *name, int val_type) noexcept {
  auto *field = zaric::oxa_obj_new<OxaField>(OXA_OBJ_FIELD);
  if (field == nullptr) {
    return nullptr;
  }
  field->name = zaric::copy_text(name);
  field->val_type = val_type;
  if (name != nullptr && field->name == nullptr) {
    oxa_obj_destroy(field);
    return nullptr;
  }
  return AddOrAdopt(context, field);
}

OxaFormat *oxa_format_create(OxaContext *context, const char *name, int count,
                             OxaField *const *fields) noexcept {
  if (count < 0 || (count > 0 && fields == nullptr)) {
    return nullptr;
  }
  auto *fmt = zaric::oxa_obj_new<OxaFormat>(OXA_OBJ_FORMAT);
  if (fmt == nullptr) {
    return nullptr;
  }
  fmt->name = zaric::copy_text(name);
  if (count > 0) {
    fmt->fields = static_cast<OxaField **>(malloc(static_cast<size_t>(count) * sizeof(OxaField *)));
    if (fmt->fields != nullptr) {
      memcpy(fmt->fields, fields, static_cast<size_t>(count) * sizeof(OxaField *));
    }
  }
  fmt->n_fields = count;
  if ((name != nullptr && fmt->name == nullptr) || (count > 0 && fmt->fields == nullptr)) {
    oxa_obj_destroy(fmt);
    return nullptr;
  }
  return AddOrAdopt(context, fmt);
}

OxaResInfo *oxa_resinfo_create(OxaContext *context, const char *name, OxaResInfo *next,
                               OxaResInfo *def, int kind, oxa_res_func_t func) noexcept {
  auto *info = zaric::oxa_obj_new<OxaResInfo>(OXA_OBJ_RESINFO);
  if (info == nullptr) {
    return nullptr;
  }
  info->name = zaric::copy_text(name);
  info->next = next;
  info->def = def;
  info->kind = kind;
  info->func = func;
  if (name != nullptr && info->name == nullptr) {
    oxa_obj_destroy(info);
    return nullptr;
  }
  return AddOrAdopt(context, info);
}

OxaResEntry *oxa_resentry_create(OxaContext *context, OxaResInfo *info, int key_type,
                                 intptr_t key_value, intptr_t key_extra, int result_type,
                                 intptr_t result_value, intptr_t result_extra) noexcept {
  auto *e = zaric::oxa_obj_new<OxaResEntry>(OXA_OBJ_RESENTRY);
  if (e == nullptr) {
    return nullptr;
  }
  e->info = info;
  if (oxa_val_dup(key_type, key_value, key_extra, &e->key) != 0) {
    free(e);
    return nullptr;
  }
  e->key_type = key_type;
  if (oxa_val_dup(result_type, result_value, result_extra, &e->result) != 0) {
    oxa_obj_destroy(e);
    return nullptr;
  }
  e->result_type = result_type;
  return AddOrAdopt(context, e);
}

OxaUid *oxa_uid_create(OxaContext *context, const char *text) noexcept {
  auto *uid = zaric::oxa_obj_new<OxaUid>(OXA_OBJ_UID);
  if (uid == nullptr) {
    return nullptr;
  }
  char generated[OXA_UID_TEXT_SIZE];
  if (text == nullptr || text[0] == '\0') {
    oxa_uid_generate(generated);
    text = generated;
  }
  uid->text = zaric::copy_text(text);
  if (uid->text == nullptr) {
    oxa_obj_destroy(uid);
    return nullptr;
  }
  return AddOrAdopt(context, uid);
}

int oxa_uid_generate(char *text) noexcept {
  // The second and the counter are process-wide, and sessions on several
  // loop threads may ask for identifiers at once.
  static std::mutex lock;
  static time_t last_second = 0;
  static int counter = 0;
  int n = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    time_t now = time(nullptr);
    if (now != last_second) {
      counter = 0;
      last_second = now;
    }
    auto second = static_cast<unsigned int>(now);
    auto pid = static_cast<unsigned int>(getpid());
    auto host = static_cast<unsigned int>(zaric::gethostid());
    if (counter == 0) {
      n = snprintf(text, OXA_UID_TEXT_SIZE, "%x.%x.%x", second, pid, host);
    } else {
      n = snprintf(text, OXA_UID_TEXT_SIZE, "%d.%x.%x.%x", counter, second, pid, host);
    }
    ++counter;
  }
  return n;
}
