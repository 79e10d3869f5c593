// The group tables and the handlers that decide membership.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "libs/standins/objstore_standin.h"
#include "libs/standins/qvcert_standin.h"
#include "libs/standins/qvprod50_standin.h"
#include "libs/standins/trellisapi_standin.h"
#include "libs/vixobj/vixobj_internal.h"
#include "pki/names/dn.h"
#include "platform/base/herror.h"
#include "platform/net/sk.h"
#include "platform/set/ktset.h"

namespace zaric {

namespace {

// The size of each DN buffer here and of both caches, terminator included.
constexpr int kNameSize = 256;

// VixobjArg builders, each setting the union member that the row's handler reads.
constexpr VixobjArg kNone{.none = nullptr};
constexpr VixobjArg Text(const char *text) {
  return VixobjArg{.text = text};
}
constexpr VixobjArg Pred(VixobjPredicate predicate) {
  return VixobjArg{.predicate = predicate};
}

// The DN functions work on DN text alone: the attribute identifiers they
// parse into are the certificate modules' constants, built when the library
// is loaded, and they never consult the ANY registrations. So the library
// registers no ASN.1 module.

// The two name caches, filled by the first successful read.
char g_local_vix_name[kNameSize];
char g_ca_dn[kNameSize];

// A failed read leaves the cache empty, so the file is read again on each call until a read
// succeeds; after that the cached name is kept and the file is not reread.
const char *LocalVixName() {
  if (g_local_vix_name[0] == '\0' && GetVIXName(g_local_vix_name, kNameSize) == 0) {
    g_local_vix_name[0] = '\0';
  }
  return g_local_vix_name[0] != '\0' ? g_local_vix_name : nullptr;
}

const char *CaDn() {
  if (g_ca_dn[0] == '\0' && GetCADN(g_ca_dn, kNameSize) == 0) {
    g_ca_dn[0] = '\0';
  }
  return g_ca_dn[0] != '\0' ? g_ca_dn : nullptr;
}

// Set once a gateway-profile object has been found.
int g_gateway_profile_found = 0;

// Scan callback for ktnetobj_modify: returns 0 and sets *found for a gateway-profile object,
// otherwise returns 1 and leaves *found alone.
int vixobj_find_gateway_profile(KtSet *object, int *found) {
  if (is_something(object, "profile_type", "gw_profile_qv") != 0) {
    *found = 1;
    return 0;
  }
  return 1;
}

}  // namespace

// Row order is the order in which qvobj_get_vixgroups reports names. Each row's arg must be the
// member its handler reads: none, a list text, a query text or a predicate.
VixobjGroup g_vixobj_groups[] = {
    {"ALDERN", vixobj_group_dn, kNone},
    {"TRELLIS", vixobj_group_list, Text("trellis")},
    {"BOSKET", vixobj_group_list, Text("bosket")},
    {"CAVELL", vixobj_group_users, kNone},
    {"DORNAY", vixobj_group_list, Text("dornay")},
    {"QV_PRODUCT", vixobj_group_object, Pred(is_qv_product)},
    {"ESKER", vixobj_group_object, Pred(is_internal_module_ssl)},
    {"FARROD", vixobj_group_object, Pred(is_internal_module_nossl)},
    {"GIMBLE", vixobj_group_object, Pred(is_external_module)},
    {"HOLMBY", vixobj_external_ike, kNone},
    {"ISKRA", vixobj_group_object, Pred(is_local_cluster)},
    {"JORVEL", vixobj_group_object, Pred(is_internal_management)},
    {"KELMORE", vixobj_group_object, Pred(is_primary_management)},
    {"LUNDRE", vixobj_group_object, Pred(is_lundre_device)},
    {"BRIMLOCK", vixobj_group_object, Pred(is_brimlock)},
    {"MAVRIN", vixobj_group_object, Pred(is_mavrin_server)},
    {"NORSET", vixobj_group_object, Pred(is_norset_server)},
    {"OBERY", vixobj_group_object, Pred(is_obery_server)},
    {"PENTLE", vixobj_group_object, Pred(is_log_server)},
    {"QUARRO", vixobj_group_object, Pred(is_quarro)},
    {"RISTAN", vixobj_group_object, Pred(is_ristan)},
    {"SELVO", vixobj_group_object, Pred(is_selvo)},
    {"TORRIL", vixobj_group_object, Pred(is_torril)},
    {"ZARIC_APP", vixobj_group_object, Pred(is_zaric_app)},
    {"YOR_SERVERS", vixobj_resolve_by_zaric, Text("YOR")},
    {"WOX_SERVERS", vixobj_resolve_by_zaric, Text("WOX")},
    {"ZUP_CLIENTS", vixobj_resolve_by_zaric, Text("ZUP")},
    {"YEV_CLIENTS", vixobj_resolve_by_zaric, Text("YEV")},
    {"OXA_CLIENTS", vixobj_resolve_by_zaric, Text("OXA")},
    // The QIO clients' query is "QIC", not "QIO".
    {"QIO_CLIENTS", vixobj_resolve_by_zaric, Text("QIC")},
    {"QVMI_CLIENTS", vixobj_resolve_by_zaric, Text("QVMI")},
    {"HESK_SERVERS", vixobj_resolve_by_zaric, Text("HESK")},
    {"UNWIN", vixobj_group_object, Pred(vixobj_always)},
    {"VARDEN", vixobj_group_object, Pred(vixobj_always)},
    {"WESSEL", vixobj_group_object, Pred(vixobj_never)},
    {"WESSEL_CLIENTS", vixobj_group_object, Pred(vixobj_is_orbex_server)},
    {"XANTER", vixobj_group_gateway_profiles, kNone},
    {"YSOLDE", vixobj_group_object, Pred(is_ysolde)},
    {"AVELIN_PROBES", vixobj_group_object, Pred(is_avelin_probe)},
    {"AVELIN_HUB", vixobj_group_object, Pred(is_tallix_server)},
    {nullptr, nullptr, kNone},
};

// Holds its own copies of the DN, list and users rows, with DORNAY before CAVELL; modifying a row
// here leaves the main table's row unchanged.
VixobjGroup g_vixobj_trellis_groups[] = {
    {"ALDERN", vixobj_group_dn, kNone},
    {"TRELLIS", vixobj_group_list, Text("trellis")},
    {"BOSKET", vixobj_group_list, Text("bosket")},
    {"DORNAY", vixobj_group_list, Text("dornay")},
    {"CAVELL", vixobj_group_users, kNone},
    {nullptr, nullptr, kNone},
};

VixobjGroup g_vixobj_mgmt_groups[] = {
    {"ALDERN", vixobj_group_dn, kNone},
    {"WESSEL", vixobj_group_object, Pred(vixobj_never)},
    {nullptr, nullptr, kNone},
};

// Starts on the full table. qvobj_get_vixgroups resets it there, and its two variants then repoint
// it.
VixobjGroup *g_vixobj_current = g_vixobj_groups;

int vixobj_group_dn(const char *vix_name, VixobjArg) noexcept {
  if (vix_name == nullptr) {
    return 0;
  }
  if (ktDN_IsLegalDN(vix_name) == 0) {
    return 0;
  }
  char cn[kNameSize];
  // Only the CN's first 7 characters are compared, so any CN starting with qv_mgmt, such as
  // qv_mgmt2, qualifies.
  if (ktDN_CN_from_string(vix_name, cn, kNameSize) != 0 || strncmp(cn, "qv_mgmt", 7) != 0) {
    return 0;
  }
  char base[kNameSize];
  if (ktDN_remove_CN(vix_name, base, kNameSize) != 0) {
    return 0;
  }
  const char *local = LocalVixName();
  char local_base[kNameSize];
  if (local == nullptr || ktDN_remove_CN(local, local_base, kNameSize) != 0) {
    return 0;
  }
  // The two DNs with their CNs removed must give a nonzero ktDN_cmp_strings; without a local VIX
  // name nothing is a member.
  return ktDN_cmp_strings(base, local_base) != 0 ? 1 : 0;
}

int vixobj_group_users(const char *vix_name, VixobjArg) noexcept {
  if (vix_name == nullptr) {
    return 0;
  }
  if (ktDN_IsLegalDN(vix_name) == 0) {
    return 0;
  }
  char ou[kNameSize];
  // The first OU is compared without case; CN=a,OU=Users,O=Org is a member when the CA DN is
  // O=Org.
  if (ktDN_OU_from_string(vix_name, ou, kNameSize) != 0 || strcasecmp(ou, "users") != 0) {
    return 0;
  }
  const char *ca = CaDn();
  return ca != nullptr && ktDN_contains_suffix(vix_name, ca) != 0 ? 1 : 0;
}

int vixobj_group_object(const char *vix_name, VixobjArg predicate) noexcept {
  if (vix_name == nullptr) {
    return 0;
  }
  KtSet *object = nullptr;
  // Address text is looked up by address, first with is_internal_module as the filter and then
  // with none; any other text is looked up as a VIX name.
  if (isipaddr(vix_name) != 0) {
    uint32_t addr = inet_addr(vix_name);
    object = ktnetobj_getbyaddr(addr, 0, is_internal_module);
    if (object == nullptr) {
      object = ktnetobj_getbyaddr(addr, 0, nullptr);
    }
  } else {
    object = ktnetobj_getbyvixname(vix_name);
  }
  // A name that matches no object, or a row with a NULL predicate, is never a member.
  if (object == nullptr || predicate.predicate == nullptr) {
    return 0;
  }
  return predicate.predicate(object) != 0 ? 1 : 0;
}

// Maps the list text to files: trellis is kind 1, bosket is any of kinds 2 to 4, dornay is the
// non-encrypted address file, and any other text gives 0.
int vixobj_group_list(const char *vix_name, VixobjArg list) noexcept {
  if (list.text == nullptr) {
    return 0;
  }
  if (strcmp(list.text, "trellis") == 0) {
    return is_vixname_in_trellis_file(vix_name, 1) != 0 ? 1 : 0;
  }
  if (strcmp(list.text, "bosket") == 0) {
    for (int kind = 2; kind <= 4; kind++) {
      if (is_vixname_in_trellis_file(vix_name, kind) != 0) {
        return 1;
      }
    }
    return 0;
  }
  if (strcmp(list.text, "dornay") == 0) {
    return is_ip_in_noncrypto_file(vix_name) != 0 ? 1 : 0;
  }
  return 0;
}

int vixobj_resolve_by_zaric(const char *vix_name, VixobjArg type) noexcept {
  KtSet *object = ktzaric_getbyvixname(vix_name);
  if (object == nullptr) {
    HERROR_DEBUG(0, "vixobj_resolve_by_zaric: No object found with VIX name '%s'",
                 vix_name != nullptr ? vix_name : "(null)");
    return 0;
  }
  // The database answers for the row's query text, and QIO_CLIENTS passes QIC. The answer is
  // returned as given, not reduced to 0 or 1.
  return zaric_obj_entity_query(object, type.text);
}

int vixobj_group_gateway_profiles(const char *, VixobjArg) noexcept {
  // A found profile is cached for the rest of the process, but a miss scans the database again on
  // the next call. The name plays no part.
  if (g_gateway_profile_found == 0) {
    ktnetobj_modify(&g_gateway_profile_found, vixobj_find_gateway_profile);
  }
  return g_gateway_profile_found;
}

int vixobj_external_ike(const char *vix_name, VixobjArg) noexcept {
  return is_external_ike(vix_name) != 0 ? 1 : 0;
}

// For UNWIN and VARDEN, any name that resolves to an object is a member.
int vixobj_always(KtSet *) noexcept {
  return 1;
}

// Leaves WESSEL empty unless its row is modified.
int vixobj_never(KtSet *) noexcept {
  return 0;
}

// Any one of the four orbex kinds makes the object a member of WESSEL_CLIENTS.
int vixobj_is_orbex_server(KtSet *object) noexcept {
  return is_orbex_radius_server(object) != 0 || is_orbex_dhcp(object) != 0 ||
                 is_orbex_dns(object) != 0 || is_orbex_admin(object) != 0
             ? 1
             : 0;
}

}  // namespace zaric
