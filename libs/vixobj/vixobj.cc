// The exports: group membership, the group lists and the parameters of
// application objects.
#include "libs/vixobj/vixobj.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "libs/standins/datakit_standin.h"
#include "libs/standins/objstore_standin.h"
#include "libs/vixobj/vixobj_internal.h"
#include "platform/base/herror.h"
#include "platform/set/ktset.h"

namespace {

// Scans up to the NULL-named end row and compares names without case, so "trellis" finds the
// TRELLIS row; the first match wins, and NULL means none.
VixobjGroup *FindRow(VixobjGroup *table, const char *group) {
  for (VixobjGroup *row = table; row->name != nullptr; row++) {
    if (strcasecmp(row->name, group) == 0) {
      return row;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

int qvobj_is_name_in_group(const char *vix_name, const char *group) noexcept {
  if (group == nullptr) {
    return 0;
  }
  // A row of the current table takes precedence over a database object of the same name; its
  // handler alone decides, even when it answers 0.
  if (VixobjGroup *row = FindRow(zaric::g_vixobj_current, group)) {
    return row->handler(vix_name, row->arg);
  }
  // Otherwise the group must be a database group object, and the member, found by its VIX name, is
  // looked up inside it by object name.
  KtSet *object = ktnetobj_getbyname(group);
  if (object == nullptr || is_group(object) == 0) {
    HERROR_DEBUG(0, "qvobj_is_name_in_group: no such group '%s'", group);
    return 0;
  }
  KtSet *member = ktnetobj_getbyvixname(vix_name);
  if (member == nullptr) {
    return 0;
  }
  return ktobj_obj(object, ktobj_name(member)) != nullptr ? 1 : 0;
}

int qvobj_get_vixgroups(const char **names, int capacity) noexcept {
  // Reselects the full table before the argument check, so even a call without a buffer switches
  // back to it.
  zaric::g_vixobj_current = zaric::g_vixobj_groups;
  if (names == nullptr || capacity <= 0) {
    return 0;
  }
  // The table's names and then the database's groups share one capacity.
  int count = 0;
  // Table names come first: with capacity 3 only ALDERN, TRELLIS and BOSKET are written, and no
  // database group.
  for (const VixobjGroup *row = zaric::g_vixobj_groups; row->name != nullptr && count < capacity;
       row++) {
    names[count++] = row->name;
  }
  const char **groups = ktobj_get_names_by_type("group");
  if (groups != nullptr) {
    for (int i = 0; groups[i] != nullptr && count < capacity; i++) {
      names[count++] = groups[i];
    }
    // The NULL-terminated array is freed once its pointers are copied into names.
    free(groups);
  }
  return count;
}

int qvobj_get_vix_trellis_groups(const char **names, int capacity) noexcept {
  int count = qvobj_get_vixgroups(names, capacity);
  // The switch must follow the fill, because qvobj_get_vixgroups always resets the current table
  // to the full one.
  zaric::g_vixobj_current = zaric::g_vixobj_trellis_groups;
  return count;
}

int qvobj_get_mgmt_groups(const char **names, int capacity) noexcept {
  int count = qvobj_get_vixgroups(names, capacity);
  zaric::g_vixobj_current = zaric::g_vixobj_mgmt_groups;
  return count;
}

int qvobj_vixgroups_modify_group(const char *group, VixobjHandler handler, VixobjArg arg) noexcept {
  VixobjGroup *row = group != nullptr ? FindRow(zaric::g_vixobj_current, group) : nullptr;
  if (row == nullptr) {
    return 1;
  }
  // Edits the row in place in whichever table is current, so later membership tests through that
  // table use the new handler.
  row->handler = handler;
  row->arg = arg;
  return 0;
}

int qvobj_cmp_vixnames(const char *a, const char *b) noexcept {
  // A NULL first name counts as a match whatever b is: (NULL, "x") gives 1.
  if (a == nullptr) {
    return 1;
  }
  if (b == nullptr) {
    return 0;
  }
  return strcmp(a, b) == 0 ? 1 : 0;
}

int qvobj_get_zaric_params(KtSet *object, const char *key, uint32_t *out_addr,
                           const char **out_vix_name, uint16_t *out_port,
                           KtSet **out_entity) noexcept {
  if (object == nullptr || out_addr == nullptr || out_vix_name == nullptr ||
      out_entity == nullptr) {
    return 1;
  }
  *out_addr = 0;
  if (out_port != nullptr) {
    *out_port = 0;
  }
  *out_entity = nullptr;
  // The outputs were cleared before this check, so every later failure leaves address, port and
  // entity zeroed.
  if (is_zaric_app(object) == 0) {
    return 2;
  }
  *out_vix_name = ktobj_get(object, "vix_name");
  KtSet *host = ktobj_getobj(object, "host", 0);
  // A host that is a reference is replaced by the object it refers to; an unresolved one gives
  // code 3.
  if (host != nullptr && ktobj_isref(host) != 0) {
    host = ktnetobj_getref(host);
  }
  if (host == nullptr) {
    return 3;
  }
  *out_addr = obj_netaddr_n(host, 1);
  // Without a port output or a key the call ends with address and VIX name only; a missing entity
  // member is also success, with port 0.
  if (out_port == nullptr || key == nullptr) {
    return 0;
  }
  KtSet *entity = ktobj_getobj(object, key, 0);
  if (entity == nullptr) {
    return 0;
  }
  *out_entity = entity;
  // The entity has already been handed out, even when the service is missing and code 5 follows.
  KtSet *service = ktobj_getobj(entity, "service", 0);
  if (service != nullptr && ktobj_isref(service) != 0) {
    service = ktservices_getref(service);
  }
  if (service == nullptr) {
    return 5;
  }
  *out_port = obj_port_n(service, 0);
  return 0;
}

int qvobj_get_zaric_vix_params(KtSet *object, const char *key, uint32_t *out_addr,
                               const char **out_vix_name, uint16_t *out_port) noexcept {
  KtSet *entity = nullptr;
  return qvobj_get_zaric_params(object, key, out_addr, out_vix_name, out_port, &entity);
}

int qvobj_get_zaric_entity(KtSet *object, const char *key, KtSet **out_entity) noexcept {
  uint32_t addr = 0;
  const char *vix_name = nullptr;
  uint16_t port = 0;
  return qvobj_get_zaric_params(object, key, &addr, &vix_name, &port, out_entity);
}

int zaric_obj_entity_query(KtSet *object, const char *query) noexcept {
  return ktobj_obj_entity_query(object, query);
}

}  // extern "C"
