// The group tables and their handlers, shared by the two sources of vixobj.
// Nothing here is exported.
#ifndef ZARIC_LIBS_VIXOBJ_VIXOBJ_INTERNAL_H
#define ZARIC_LIBS_VIXOBJ_VIXOBJ_INTERNAL_H

#include "libs/vixobj/vixobj.h"

namespace zaric {

// The three tables, each ended by a row with a NULL name, and the current
// one (initially the group table). Rows change in place.
extern VixobjGroup g_vixobj_groups[];
extern VixobjGroup g_vixobj_trellis_groups[];
extern VixobjGroup g_vixobj_mgmt_groups[];
extern VixobjGroup *g_vixobj_current;

// The handlers of the tables.
int vixobj_group_dn(const char *vix_name, VixobjArg arg) noexcept;
int vixobj_group_users(const char *vix_name, VixobjArg arg) noexcept;
int vixobj_group_object(const char *vix_name, VixobjArg predicate) noexcept;
int vixobj_group_list(const char *vix_name, VixobjArg list) noexcept;
int vixobj_resolve_by_zaric(const char *vix_name, VixobjArg type) noexcept;
int vixobj_group_gateway_profiles(const char *vix_name, VixobjArg arg) noexcept;
// vixobj_external_ike hands the name to the database's is_external_ike.
int vixobj_external_ike(const char *vix_name, VixobjArg arg) noexcept;

// The predicates of the tables that are the library's own.
int vixobj_always(KtSet *object) noexcept;
int vixobj_never(KtSet *object) noexcept;
int vixobj_is_orbex_server(KtSet *object) noexcept;

}  // namespace zaric

#endif  // ZARIC_LIBS_VIXOBJ_VIXOBJ_INTERNAL_H
