// Stand-in for the object database imported from the outside objstore
// component.
//
// The database is the set-text file conf/objects.set in the product
// directory (kt_prod_dir()), read once on the first call and kept for the
// life of the process (tests set KTDIR before the first call). The file
// holds one node whose attribute values are the objects; an object's name is
// its node's name. An object's attributes:
//   type          "group", "zaric" (an application object), "service";
//                 anything else (or none) is a network object
//   vix_name      its secure-channel name
//   ip            a dotted IPv4 address (obj_netaddr_n)
//   port          a decimal port (obj_port_n, services)
//   is_<kind> 1   the predicate is_<kind> holds (is_qv_product 1, ...)
//   profile_type  and any other attribute: tested by is_something
//   host          (application objects) the host: a reference to a network
//                 object or a node with its own "ip"
//   <entity>      (application objects) an entity node with a "service"
//                 member: a reference to a service object or a node with
//                 its own "port"
//   queries       (application objects) a node whose attributes named like a
//                 query with value 1 make ktobj_obj_entity_query answer 1
//   <member> 1    (groups) a member: an attribute named like the object
// Values are leaf nodes, so the text writes them in parentheses; a bare
// name is the node of that name defined earlier in the file. Example:
//   (db :gw (gw :vix_name ("CN=gw,O=Org") :ip (10.0.0.1) :is_qv_product (1))
//       :svc (svc :type (service) :port (4000))
//       :app (app :type (zaric) :vix_name ("CN=app,O=Org") :host (gw)
//                 :ent (ent :service (svc)) :queries (q :YOR (1)))
//       :grp (grp :type (group) :gw (1)))
// Here "host" and "service" are references (leaves naming objects); a member
// written as the bare name (:host gw) is the object itself.
#ifndef ZARIC_LIBS_STANDINS_OBJSTORE_STANDIN_H
#define ZARIC_LIBS_STANDINS_OBJSTORE_STANDIN_H

#include <cstdint>

class KtSet;

// An object predicate: nonzero when the object is of the kind.
typedef int (*ObjstorePredicate)(KtSet *object);
// A walker of ktnetobj_modify: called with each network object and the
// caller's flag; returns nonzero to go on.
typedef int (*ObjstoreWalker)(KtSet *object, int *flag);

// ktnetobj_getbyaddr returns the first network object whose "ip" is |addr|
// (network order) and that |filter| accepts (any for NULL); NULL when none.
// |unused| is 0.
KtSet *ktnetobj_getbyaddr(uint32_t addr, int unused, ObjstorePredicate filter) noexcept;
// ktnetobj_getbyvixname: the network object of that "vix_name", or NULL.
KtSet *ktnetobj_getbyvixname(const char *vix_name) noexcept;
// ktnetobj_getbyname: the object of that name (any type), or NULL.
KtSet *ktnetobj_getbyname(const char *name) noexcept;
// ktnetobj_getref: the network object named by the reference |ref|, or NULL.
KtSet *ktnetobj_getref(KtSet *ref) noexcept;
// ktnetobj_modify calls |walker| with each network object in file order and
// |flag| while it returns nonzero: 0, or -1 for a NULL walker.
int ktnetobj_modify(int *flag, ObjstoreWalker walker) noexcept;
// ktobj_get_names_by_type returns a malloc'd NULL-terminated array of the
// names of the objects of |type|, which the caller frees with free; the names
// stay owned by the database. NULL without memory or for a NULL type.
const char **ktobj_get_names_by_type(const char *type) noexcept;
// ktobj_isref is 1 when |attr| is a reference: a leaf (a node without
// attributes), taken as the name of an object.
int ktobj_isref(KtSet *attr) noexcept;
// ktservices_getref: the service object named by |ref|, or NULL.
KtSet *ktservices_getref(KtSet *ref) noexcept;
// obj_netaddr_n: the object's "ip" in network order; 0 when it has none.
// |unused| is 1.
uint32_t obj_netaddr_n(KtSet *object, int unused) noexcept;
// obj_port_n: the service's "port" in network order; 0 when it has none.
// |unused| is 0.
uint16_t obj_port_n(KtSet *service, int unused) noexcept;
// ktzaric_getbyvixname: the application object of that "vix_name", or NULL.
KtSet *ktzaric_getbyvixname(const char *vix_name) noexcept;
// ktobj_obj_entity_query is 1 when the object's "queries" node has an
// attribute named |query| of value 1, else 0.
int ktobj_obj_entity_query(KtSet *object, const char *query) noexcept;
// is_group: 1 for an object of type "group".
int is_group(KtSet *object) noexcept;
// is_something: 1 when the object's |attr| is |value|.
int is_something(KtSet *object, const char *attr, const char *value) noexcept;

// The kind predicates: 1 when the object has "is_<kind>" 1 (is_zaric_app
// also for every object of type "zaric"); 0 for NULL.
int is_qv_product(KtSet *object) noexcept;
int is_internal_module(KtSet *object) noexcept;
int is_internal_module_ssl(KtSet *object) noexcept;
int is_internal_module_nossl(KtSet *object) noexcept;
int is_external_module(KtSet *object) noexcept;
int is_local_cluster(KtSet *object) noexcept;
int is_internal_management(KtSet *object) noexcept;
int is_primary_management(KtSet *object) noexcept;
int is_lundre_device(KtSet *object) noexcept;
int is_brimlock(KtSet *object) noexcept;
int is_mavrin_server(KtSet *object) noexcept;
int is_norset_server(KtSet *object) noexcept;
int is_obery_server(KtSet *object) noexcept;
int is_log_server(KtSet *object) noexcept;
int is_quarro(KtSet *object) noexcept;
int is_ristan(KtSet *object) noexcept;
int is_selvo(KtSet *object) noexcept;
int is_torril(KtSet *object) noexcept;
int is_zaric_app(KtSet *object) noexcept;
int is_ysolde(KtSet *object) noexcept;
int is_avelin_probe(KtSet *object) noexcept;
int is_tallix_server(KtSet *object) noexcept;
int is_orbex_radius_server(KtSet *object) noexcept;
int is_orbex_dhcp(KtSet *object) noexcept;
int is_orbex_dns(KtSet *object) noexcept;
int is_orbex_admin(KtSet *object) noexcept;
// is_external_ike takes the VIX name: 1 when the network object of that
// name has "is_external_ike" 1.
int is_external_ike(const char *vix_name) noexcept;

#endif  // ZARIC_LIBS_STANDINS_OBJSTORE_STANDIN_H
