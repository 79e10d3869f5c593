// The secure channel's policy manager: which authentication methods two
// peers may use for a service, and the policy file it is read from.
//
// A PM_policy holds named groups (hosts, ports, services, methods), the
// table of service names and their 16-bit numbers, and two ordered rule
// lists: inbound (connections this side accepts) and outbound (connections
// it makes). A rule says: for this local name (apply-to), this peer, this
// port and this service, these methods are allowed, in this order. A query
// answers with the methods of the first rule that matches a session; a
// choice picks the first of one side's methods that the other side offers.
//
// Results: the int operations return one of the PM_ codes below (0 on
// success); the others return NULL, 0 or a non-zero "different" as each one
// says. Messages go to the debug topic "PM" (sub-level 0 for failures, 1
// for progress); nothing here ends the process, throws or calls back,
// except the network-object function a caller installs.
//
// Texts: every name is compared as bytes; "ignoring case" folds ASCII
// letters only. Texts handed out (PM_make_dn, PM_policy_name_to_dn) are
// blocks the caller gives back with free(); method lists are arrays from
// malloc of PM_method pointers, given back with pm_methods_free.
//
// Threads: the system calls a policy from one thread. PM_policy_query holds
// the policy's query lock for its whole scan, and PM_policy_add_rule holds
// the rule lock while it inserts; no other operation locks.
#ifndef ZARIC_SECURECHANNEL_POLICY_POLICY_H
#define ZARIC_SECURECHANNEL_POLICY_POLICY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Result codes of the policy operations.
enum PM_result : int {
  PM_SUCCESS = 0,
  PM_INCOMPATIBLE_VERSIONS = 1,
  PM_NO_MEMORY = 2,
  PM_FILE_OPEN_FAIL = 3,
  PM_BAD_POLICY_SOURCE = 5,
  PM_BAD_SERVICE_NAME = 6,
  PM_BAD_PORT_NUMBER = 7,
  PM_BAD_METHOD_NAME = 8,
  PM_ILLEGAL_PARAMETER = 9,  // a NULL or out-of-range argument, a malformed list
  PM_LOCK_FAILED = 10,
};

// The policy version this code writes, and the oldest it reads.
inline constexpr int PM_POLICY_VERSION = 5301;
inline constexpr int PM_OLDEST_SUPPORTED_VERSION = 5018;

// Rule and session directions.
inline constexpr int PM_INBOUND = 0;
inline constexpr int PM_OUTBOUND = 1;

// Kinds of group for PM_policy_add_name_to_group.
enum PM_group_kind : int {
  PM_HOST_GROUPS = 0,
  PM_SERVICE_GROUPS = 1,
  PM_PORT_GROUPS = 2,
  PM_METHOD_GROUPS = 3,
  PM_SERVICE_MAPPINGS = 4,
};

struct PM_policy;  // opaque
struct PM_rule;    // opaque; owned by its policy

// An authentication method by name.
struct PM_method {
  char *name;  // owned copy
};

// What a rule is made from. All texts are owned copies.
struct PM_pattern {
  char *apply_to;  // local name list; "ANY" when created with NULL
  char *peer;      // peer name list
  int direction;   // PM_INBOUND or PM_OUTBOUND
  char *port;      // port list
  char *service;   // service list
};

// One side of a connection to be matched against the rules. All texts are
// owned copies.
struct PM_session {
  char *source;       // the local side's name
  char *destination;  // the peer's name
  int direction;      // PM_INBOUND (server side) or PM_OUTBOUND (client side)
  uint16_t port;      // host order
  char *service;      // service name
};

// The network-object function: non-zero when |name| is a member of the
// external host group |group|.
typedef int (*PM_netobj_func)(const char *name, const char *group);

// ---- Life cycle and contents ----

// PM_policy_create returns a new policy named |name| (NULL: no name) that
// holds the built-in service table (61 rows, sorted by name), the empty
// host group "ME" and nothing else; NULL when memory or a lock cannot be
// had. Destroyed with PM_policy_destroy.
PM_policy *PM_policy_create(const char *name) noexcept;

// PM_policy_destroy frees the policy with its tables, rules and locks. Rules
// handed out by PM_policy_add_rule die with it. 9 for NULL, else 0.
int PM_policy_destroy(PM_policy *policy) noexcept;

// PM_policy_read reads the policy file at |path| into |policy| (format
// "#!Format 2.0"; sections "Configuration", "Host groups", "Port groups",
// "Service mappings", "Service groups", "Method groups", "Inbound rules",
// "Outbound rules"). Lines longer than 499 characters are read as several
// lines, and a CR before a line's LF is dropped. Rules of the file are
// appended after those already present. 0, or the code of the first fault
// (9 for NULL arguments, 3 when the file cannot be opened, 5 without a
// "#!Format 2.0" line or with another format, 1 for versions out of range,
// 6/7/8 for bad service, port or method names, 9 for a service number out
// of 1..32767 or an unclosed quote); the policy then keeps what was read
// before the fault, and the caller destroys it.
int PM_policy_read(PM_policy *policy, const char *path) noexcept;

// PM_policy_set_netobj_func installs the function that resolves external
// host groups (NULL removes it). 9 for a NULL policy, else 0.
int PM_policy_set_netobj_func(PM_policy *policy, PM_netobj_func func) noexcept;

// PM_set_external_host_groups replaces the external host groups by one
// empty group per name of |names| (|count| of them, copied). 9 for a NULL
// policy, a negative count, or a NULL array or name; 2 when memory fails.
int PM_set_external_host_groups(PM_policy *policy, int count, const char *const *names) noexcept;

// PM_policy_add_name_to_group appends the names of the list |names| (list
// syntax, or one whole DN) to the group |group| of the kind's table, made
// empty first when no group of that name (ignoring case) exists. 9 for an
// unknown kind, NULL arguments or an unclosed quote; 2 when memory fails.
int PM_policy_add_name_to_group(PM_policy *policy, int kind, const char *group,
                                const char *names) noexcept;

// PM_policy_set_local_names adds |names| to the host group "ME", then runs
// PM_policy_DN_conversion. 0, or the code of the addition.
int PM_policy_set_local_names(PM_policy *policy, const char *names) noexcept;

// PM_apply_default_dn sets the default DN from the own VIX name |own_name|
// (enclosing double quotes dropped): the DN without its first RDN when that
// holds a CN, the empty text when nothing would be left. A name that is no
// DN leaves the policy without a default DN. Converts the rules' names
// (PM_policy_DN_conversion) and runs the debug dump (PM_policy_dump). 9 for
// NULL arguments, 2 when memory fails, else 0.
int PM_apply_default_dn(PM_policy *policy, const char *own_name) noexcept;

// PM_policy_DN_conversion rewrites, with a default DN set, every plain name
// of the rules' apply-to and peer lists (not "ANY", "ME", a group, a DN or a
// dotted address) as PM_make_dn(default DN, name). Group members are not
// rewritten. 9 for NULL, 2 when memory fails, else 0.
int PM_policy_DN_conversion(PM_policy *policy) noexcept;

// PM_policy_dump prints the tables to the debug output when the dump level
// is above 2: the environment variable PM_DEBUG_LEVEL (a number), or when it
// is not set, 3 when the topic "PM" is enabled at sub-level 3, else 0.
void PM_policy_dump(const PM_policy *policy) noexcept;

// ---- Rules ----

// PM_pattern_create copies the five texts into a new pattern (|apply_to|
// NULL stands for "ANY"). NULL when |peer|, |port| or |service| is NULL,
// the direction is not 0 or 1, or memory fails.
PM_pattern *PM_pattern_create(const char *apply_to, const char *peer, int direction,
                              const char *port, const char *service) noexcept;
// PM_pattern_destroy frees it: 9 for NULL, else 0.
int PM_pattern_destroy(PM_pattern *pattern) noexcept;

// PM_policy_add_rule adds a rule made from |pattern| (which stays the
// caller's) and copies of the names of the |count| methods in |methods|:
// position 1 after every rule of its direction, position 0 before them all.
// The methods must pass the method-group check (else 8) and the ports the
// port-group check (else 7); a missing field or a list that does not parse
// gives 5, a NULL policy or pattern or another position 9, memory 2, a lock
// 10. On success the rule, owned by the policy, is stored in |out_rule|
// when given (a handle for PM_policy_remove_rule), the rules' names are
// converted again, and the result is 0. A failure leaves the rules as they
// were.
int PM_policy_add_rule(PM_policy *policy, const PM_pattern *pattern, int count,
                       PM_method *const *methods, int position, PM_rule **out_rule) noexcept;

// PM_policy_remove_rule removes and frees |rule|. 9 for NULL arguments or
// a rule not in the policy's list of its direction, else 0.
int PM_policy_remove_rule(PM_policy *policy, PM_rule *rule) noexcept;

// ---- Queries ----

// PM_session_init returns a new session with copies of the texts; NULL for
// a NULL text, a direction other than 0 or 1, or when memory fails.
PM_session *PM_session_init(const char *source, const char *destination, int direction,
                            uint16_t port, const char *service) noexcept;
// PM_session_destroy frees it: 9 for NULL, else 0.
int PM_session_destroy(PM_session *session) noexcept;

// PM_policy_query answers |session| with the methods of the first rule of
// its direction that matches it, method groups expanded one level in place;
// with the single method "deny" when none matches. On 0, |*out_count| and
// |*out_methods| hold a new list the caller frees with pm_methods_free (a
// count of 0, from a method group made empty, comes with NULL).
// 9 for NULL arguments, 10 when a lock fails, 2 when memory fails (the out
// arguments are then untouched).
int PM_policy_query(PM_policy *policy, const PM_session *session, int *out_count,
                    PM_method ***out_methods) noexcept;

// PM_policy_name_is_local returns 1 when |name|, as the peer's name of a
// query, matches the host group "ME" (the own names that
// PM_policy_set_local_names added, and whatever else the group holds), the
// way the rules' peer lists would match it; 0 otherwise, for NULL
// arguments, and when memory fails.
int PM_policy_name_is_local(const PM_policy *policy, const char *name) noexcept;

// PM_policy_choose returns a new method (freed with PM_method_destroy)
// named as the first of |own| that |peer| also holds (case-sensitive), or
// NULL when there is none or memory fails.
PM_method *PM_policy_choose(int own_count, PM_method *const *own, int peer_count,
                            PM_method *const *peer) noexcept;

// PM_method_create returns a new method with a copy of |name|; NULL for
// NULL or when memory fails. PM_method_destroy frees it (9 for NULL, else
// 0). PM_method_get_name returns its name, owned by the method (NULL for
// NULL).
PM_method *PM_method_create(const char *name) noexcept;
int PM_method_destroy(PM_method *method) noexcept;
const char *PM_method_get_name(const PM_method *method) noexcept;

// pm_methods_free frees the |count| methods of the malloc'ed array
// |methods| and the array. 9, freeing nothing, for NULL or a count below 1;
// else 0.
int pm_methods_free(int count, PM_method **methods) noexcept;

// ---- Services and names ----

// PM_policy_get_service_num returns the number of service |name|
// (case-sensitive); 0 when it is unknown or an argument is NULL. Of the two
// rows named "fennick" it finds 9.
uint16_t PM_policy_get_service_num(const PM_policy *policy, const char *name) noexcept;

// PM_policy_get_service_name returns the name of the first row (in name
// order) whose number is the low 16 bits of |number|, owned by the policy
// and valid until the service table changes (a policy file's mappings);
// NULL when there is none.
const char *PM_policy_get_service_name(const PM_policy *policy, int number) noexcept;

// PM_policy_name_to_dn returns a new text (free()): a copy of |name| when it
// is a DN or a dotted IPv4 address or the policy has no default DN, else
// PM_make_dn(default DN, name). NULL for NULL arguments or when memory
// fails.
char *PM_policy_name_to_dn(const PM_policy *policy, const char *name) noexcept;

// PM_policy_match_name_list compares each item of the list |list| with
// |name| by PM_policy_compare_names: 0 at the first equal one, else the
// last comparison's result; 1 for an empty list, 9 for NULL arguments or
// a list that does not parse.
int PM_policy_match_name_list(const PM_policy *policy, const char *list, const char *name) noexcept;

// PM_policy_compare_names returns 0 when |item| and |name| denote the same
// name under the policy's default DN (a DN's CN stands for it when there is
// none; a plain item is completed to a DN when |name| is one), else
// non-zero.
int PM_policy_compare_names(const PM_policy *policy, const char *item, const char *name) noexcept;

// PM_make_dn returns a new text (free()): "cn=<name>" joined in front of
// |default_dn|, or "cn=<name>" alone when they do not join to a DN (an
// empty default DN, a name no DN can hold). NULL for NULL arguments or when
// memory fails.
char *PM_make_dn(const char *default_dn, const char *name) noexcept;

// PM_method_number returns the number of a method name (1 "none" to 21
// "deny", case-sensitive), 0 for any other name or NULL. |policy| is not
// used.
int PM_method_number(const PM_policy *policy, const char *name) noexcept;

namespace zaric {

// pm_list_parse splits |text| by the policy's list syntax into |*out|
// (appended): items are separated by runs of commas, spaces and tabs; an
// item opened by a double quote runs to the next double quote that does not
// directly follow '=' (a quote after '=' opens a quoted value that runs to
// its own closing quote), and its enclosing quotes are dropped. 0, or 9 for
// a quote never closed (|*out| then holds the items before it).
int pm_list_parse(std::string_view text, std::vector<std::string> *out);

// pm_name_list_parse takes a |text| that is one legal DN as one item, and
// splits any other text by pm_list_parse.
int pm_name_list_parse(const char *text, std::vector<std::string> *out);

}  // namespace zaric

#endif  // ZARIC_SECURECHANNEL_POLICY_POLICY_H
