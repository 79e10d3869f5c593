/*
 * Answers object lookups from one set-text database, read lazily from conf/objects.set under the
 * product directory. Database loads and pins the root once. Find walks the root's attributes in
 * file order and returns the first object a predicate accepts, and every lookup, query and kind
 * test here is a predicate over that walk. Objects that are not groups, applications or services
 * count as network objects.
 */
#include "libs/standins/objstore_standin.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/prod_dir.h"
#include "platform/set/ktset.h"

namespace {

// Database returns the root node of conf/objects.set, read on the first
// call; NULL when the file is missing or does not parse (tried once).
KtSet *Database() {
  // Set before any early return, so a missing directory or file, or a failed parse, is never
  // retried on later calls.
  static bool loaded = false;
  static KtSet *root = nullptr;
  if (loaded) {
    return root;
  }
  loaded = true;
  const char *dir = kt_prod_dir();
  if (dir == nullptr) {
    return nullptr;
  }
  std::string path = std::string(dir) + "/conf/objects.set";
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    return nullptr;
  }
  root = ktset_read_file_strict(file);
  fclose(file);
  if (root != nullptr) {
    ktset_ref(root);  // kept for the life of the process
  }
  return root;
}

// True only for a non-NULL object whose attribute exists and equals |value| exactly.
bool Is(const KtSet *object, const char *attr, const char *value) {
  const char *text = object != nullptr ? ktobj_get(object, attr) : nullptr;
  return text != nullptr && strcmp(text, value) == 0;
}

// A NULL object counts as a network object, since each Is test fails for it.
bool IsNetwork(const KtSet *object) {
  return !Is(object, "type", "group") && !Is(object, "type", "zaric") &&
         !Is(object, "type", "service");
}

// Find returns the first object of the database that |accept| takes.
template <typename F>
KtSet *Find(F accept) {
  KtSet *root = Database();
  if (root == nullptr) {
    return nullptr;
  }
  // Attributes with a NULL value are skipped, and the walk stops at the first accepted object.
  for (KtSetAttr *a = root->first_attr(); a != nullptr; a = a->next) {
    if (a->value != nullptr && accept(a->value)) {
      return a->value;
    }
  }
  return nullptr;
}

KtSet *ByName(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  // Matches the name alone, so an object of any type can be returned.
  return Find([name](KtSet *o) { return strcmp(ktobj_name(o), name) == 0; });
}

int Flag(KtSet *object, const char *kind) {
  return Is(object, kind, "1") ? 1 : 0;
}

}  // namespace

KtSet *ktnetobj_getbyaddr(uint32_t addr, int, ObjstorePredicate filter) noexcept {
  // The filter runs last, only on network objects whose address already matches.
  return Find([addr, filter](KtSet *o) {
    return IsNetwork(o) && ktobj_get(o, "ip")[0] != '\0' && obj_netaddr_n(o, 1) == addr &&
           (filter == nullptr || filter(o) != 0);
  });
}

KtSet *ktnetobj_getbyvixname(const char *vix_name) noexcept {
  if (vix_name == nullptr) {
    return nullptr;
  }
  return Find([vix_name](KtSet *o) { return IsNetwork(o) && Is(o, "vix_name", vix_name); });
}

KtSet *ktnetobj_getbyname(const char *name) noexcept {
  return ByName(name);
}

KtSet *ktnetobj_getref(KtSet *ref) noexcept {
  KtSet *object = ref != nullptr ? ByName(ktobj_name(ref)) : nullptr;
  return object != nullptr && IsNetwork(object) ? object : nullptr;
}

int ktnetobj_modify(int *flag, ObjstoreWalker walker) noexcept {
  if (walker == nullptr) {
    return -1;
  }
  // Find stops at the first object for which the walker returns 0, so a nonzero result means go
  // on; the result is 0 either way.
  Find([flag, walker](KtSet *o) { return IsNetwork(o) && walker(o, flag) == 0; });
  return 0;
}

const char **ktobj_get_names_by_type(const char *type) noexcept {
  if (type == nullptr) {
    return nullptr;
  }
  // Two passes over the database: the first counts matches and the second fills them. Both
  // predicates return false, so every object is visited. With two matches, calloc gives three
  // zeroed slots and the third stays NULL as the terminator.
  size_t count = 0;
  Find([type, &count](KtSet *o) {
    count += Is(o, "type", type) ? 1 : 0;
    return false;
  });
  auto **names = static_cast<const char **>(calloc(count + 1, sizeof(char *)));
  if (names == nullptr) {
    return nullptr;
  }
  size_t n = 0;
  Find([type, names, &n](KtSet *o) {
    if (Is(o, "type", type)) {
      names[n++] = ktobj_name(o);
    }
    return false;
  });
  return names;
}

// Any node without attributes is a reference, whatever its name.
int ktobj_isref(KtSet *attr) noexcept {
  return attr != nullptr && attr->count() == 0 ? 1 : 0;
}

KtSet *ktservices_getref(KtSet *ref) noexcept {
  KtSet *object = ref != nullptr ? ByName(ktobj_name(ref)) : nullptr;
  return Is(object, "type", "service") ? object : nullptr;
}

uint32_t obj_netaddr_n(KtSet *object, int) noexcept {
  in_addr addr{};
  // inet_pton returns 1 only for a valid dotted IPv4 address and writes it already in network
  // order.
  if (object == nullptr || inet_pton(AF_INET, ktobj_get(object, "ip"), &addr) != 1) {
    return 0;
  }
  return addr.s_addr;
}

uint16_t obj_port_n(KtSet *service, int) noexcept {
  int port = 0;
  // Anything but a parsed port within 0..65535 gives 0; port 4000 becomes htons(4000).
  if (service == nullptr || ktobj_get_int(service, "port", &port) != 1 || port < 0 ||
      port > 65535) {
    return 0;
  }
  return htons(static_cast<uint16_t>(port));
}

KtSet *ktzaric_getbyvixname(const char *vix_name) noexcept {
  if (vix_name == nullptr) {
    return nullptr;
  }
  return Find(
      [vix_name](KtSet *o) { return Is(o, "type", "zaric") && Is(o, "vix_name", vix_name); });
}

int ktobj_obj_entity_query(KtSet *object, const char *query) noexcept {
  if (object == nullptr || query == nullptr) {
    return 0;
  }
  // The query names an attribute of the object's "queries" node, and only the value "1" answers 1.
  return Flag(ktobj_getobj(object, "queries", 0), query);
}

int is_group(KtSet *object) noexcept {
  return Is(object, "type", "group") ? 1 : 0;
}

int is_something(KtSet *object, const char *attr, const char *value) noexcept {
  return attr != nullptr && value != nullptr && Is(object, attr, value) ? 1 : 0;
}

// The function name is stringized into the attribute name, so is_brimlock reads the attribute
// "is_brimlock".
#define OBJSTORE_KIND(kind)          \
  int kind(KtSet *object) noexcept { \
    return Flag(object, #kind);      \
  }
OBJSTORE_KIND(is_qv_product)
OBJSTORE_KIND(is_internal_module)
OBJSTORE_KIND(is_internal_module_ssl)
OBJSTORE_KIND(is_internal_module_nossl)
OBJSTORE_KIND(is_external_module)
OBJSTORE_KIND(is_local_cluster)
OBJSTORE_KIND(is_internal_management)
OBJSTORE_KIND(is_primary_management)
OBJSTORE_KIND(is_lundre_device)
OBJSTORE_KIND(is_brimlock)
OBJSTORE_KIND(is_mavrin_server)
OBJSTORE_KIND(is_norset_server)
OBJSTORE_KIND(is_obery_server)
OBJSTORE_KIND(is_log_server)
OBJSTORE_KIND(is_quarro)
OBJSTORE_KIND(is_ristan)
OBJSTORE_KIND(is_selvo)
OBJSTORE_KIND(is_torril)
OBJSTORE_KIND(is_ysolde)
OBJSTORE_KIND(is_avelin_probe)
OBJSTORE_KIND(is_tallix_server)
OBJSTORE_KIND(is_orbex_radius_server)
OBJSTORE_KIND(is_orbex_dhcp)
OBJSTORE_KIND(is_orbex_dns)
OBJSTORE_KIND(is_orbex_admin)
#undef OBJSTORE_KIND

int is_zaric_app(KtSet *object) noexcept {
  // Type "zaric" alone suffices; other objects need is_zaric_app set to "1".
  return Is(object, "type", "zaric") || Flag(object, "is_zaric_app") != 0 ? 1 : 0;
}

int is_external_ike(const char *vix_name) noexcept {
  // An unknown or NULL VIX name finds no object, and Flag answers 0 for NULL.
  return Flag(ktnetobj_getbyvixname(vix_name), "is_external_ike");
}
