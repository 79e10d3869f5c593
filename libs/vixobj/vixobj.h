// vixobj: group membership of secure-channel (VIX) names, and the address,
// VIX name and port of application objects, over the object database.
//
// A group is a row of the current group table, decided by the row's handler,
// or else a group object of the database. The library keeps process-wide
// state without a lock: callers use it from one thread.
#ifndef ZARIC_LIBS_VIXOBJ_VIXOBJ_H
#define ZARIC_LIBS_VIXOBJ_VIXOBJ_H

#include <cstdint>

class KtSet;

// An object predicate: nonzero when the object is of the kind.
typedef int (*VixobjPredicate)(KtSet *object);

// A row's argument: a predicate, a text or none, in one pointer-sized slot.
// The row's handler knows which it takes.
union VixobjArg {
  const void *none;
  const char *text;
  VixobjPredicate predicate;
};

// A handler: 1 when |vix_name| is a member of the row's group, else 0.
typedef int (*VixobjHandler)(const char *vix_name, VixobjArg arg);

// VixobjGroup: one row of a group table; a table ends with a NULL name.
struct VixobjGroup {
  const char *name;
  VixobjHandler handler;
  VixobjArg arg;
};

extern "C" {

// qvobj_is_name_in_group: 1 when |vix_name| is a member of |group| (a row
// of the current table, its name in any case, or a group object), else 0.
int qvobj_is_name_in_group(const char *vix_name, const char *group) noexcept;
// qvobj_get_vixgroups selects the group table and fills |names| with the
// table's group names and then the names of the database's group objects,
// at most |capacity| in all: the count written.
int qvobj_get_vixgroups(const char **names, int capacity) noexcept;
// qvobj_get_vix_trellis_groups and qvobj_get_mgmt_groups are
// qvobj_get_vixgroups, after which the trellis or the management group table
// is the current one.
int qvobj_get_vix_trellis_groups(const char **names, int capacity) noexcept;
int qvobj_get_mgmt_groups(const char **names, int capacity) noexcept;
// qvobj_vixgroups_modify_group replaces the handler and argument of the
// current table's row named |group| (any case): 0, or 1 when there is none.
int qvobj_vixgroups_modify_group(const char *group, VixobjHandler handler, VixobjArg arg) noexcept;
// qvobj_cmp_vixnames: 1 when |a| is NULL, 0 when only |b| is, else 1 when the
// texts are equal and 0 when not.
int qvobj_cmp_vixnames(const char *a, const char *b) noexcept;
// qvobj_get_zaric_params gives the host address (network order), VIX name
// and, with |out_port|, the port (network order) and entity object of the
// application object |object| for the entity member |key|: 0 done, 1 a
// required argument is NULL, 2 not an application object, 3 no host, 5 no
// service. The address, port and entity are cleared first.
int qvobj_get_zaric_params(KtSet *object, const char *key, uint32_t *out_addr,
                           const char **out_vix_name, uint16_t *out_port,
                           KtSet **out_entity) noexcept;
// qvobj_get_zaric_vix_params and qvobj_get_zaric_entity are
// qvobj_get_zaric_params with the other outputs kept inside.
int qvobj_get_zaric_vix_params(KtSet *object, const char *key, uint32_t *out_addr,
                               const char **out_vix_name, uint16_t *out_port) noexcept;
int qvobj_get_zaric_entity(KtSet *object, const char *key, KtSet **out_entity) noexcept;
// zaric_obj_entity_query: the database's answer for the object and query.
int zaric_obj_entity_query(KtSet *object, const char *query) noexcept;

}  // extern "C"

#endif  // ZARIC_LIBS_VIXOBJ_VIXOBJ_H
