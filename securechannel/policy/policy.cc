// The policy manager: tables, rules, matching and queries; the policy file
// reader is in policy_file.cc.
#include "securechannel/policy/policy.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pki/names/dn.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/mt.h"
#include "platform/base/owners.h"
#include "platform/net/sk.h"
#include "securechannel/policy/policy_internal.h"

using namespace zaric::pm;

namespace zaric::pm {

// Copies the text and changes only the bytes 'A' to 'Z', so "Ssl_Zaric" becomes "ssl_zaric" and
// every other byte, including non-ASCII ones, is kept as is.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// std::all_of is true on an empty range, so an empty text counts as digits.
bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zaric::pm

namespace {

// Groups nested deeper than this are not looked into.
constexpr int kMaxGroupDepth = 10;

// Compares ASCII letters without regard to case through strcasecmp, so "Me" equals "ME".
bool EqualIgnoringCase(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// ktDN_IsLegalDN is taken as saying yes only when it returns 1; any other result counts as not a
// DN.
bool IsLegalDn(const std::string &text) {
  return ktDN_IsLegalDN(text.c_str()) == 1;
}

// The built-in service table, in load order.
constexpr struct {
  // A number of 0 is never stored here, which lets ServiceNum use 0 to mean "no such service".
  uint16_t number;
  const char *name;
} kBuiltinServices[] = {
    {2, "brel"},
    {4, "quann"},
    {5, "dorvish"},
    {7, "sarnek"},
    {12, "vemby"},
    {14, "horl"},
    {35, "ganup"},
    {15, "trisk"},
    {17, "mobe"},
    {9, "fennick"},
    {49, "fennick"},
    {11, "yarrel"},
    {10, "cumbo"},
    {13, "tesk"},
    {18, "wimble"},
    {16, "plonder"},
    {32, "zorbit"},
    {33, "kavel"},
    {34, "nisp"},
    {36, "drummet"},
    {48, "oskin"},
    {52, "larbo"},
    {50, "ktn1_zaric"},
    {56, "ssl_zaric"},
    {58, "ssl_clear_zaric"},
    {53, "tamsel"},
    {54, "bruvik"},
    {127, "ostrel"},
    {39, "jeffin"},
    {38, "umbrok"},
    {55, "sinnow"},
    {57, "olvik"},
    {59, "parnish"},
    {60, "wendo"},
    {64, "crobble"},
    {62, "fimbrel"},
    {63, "gaskon"},
    {65, "qvmi"},
    {66, "wox"},
    {67, "zup"},
    {68, "oxa"},
    {69, "yev"},
    {70, "yor"},
    {71, "qio"},
    {72, "hesk"},
    {73, "tuvo"},
    {80, "nebb"},
    {81, "halvorn"},
    {82, "ploskin"},
    {83, "dravet"},
    {84, "korrim"},
    {86, "bessik"},
    {85, "yomber"},
    {87, "Qvrid"},
    {88, "log_bc_vix_type"},
    {89, "PelcingAdmin"},
    {90, "quillet"},
    {91, "sprawn"},
    {92, "Gorvane"},
    {93, "mirrop"},
    {94, "vintrel"},
};
// The count pins the table at 61 rows. "fennick" appears twice, with 9 and 49; the stable sort in
// PM_policy_create keeps 9 first, so looking up the name gives 9 while looking up 49 still gives
// "fennick".
static_assert(sizeof(kBuiltinServices) / sizeof(kBuiltinServices[0]) == 61);

// A name's method number is its position here plus one, so the order of these names is part of
// what MethodNumber returns.
constexpr const char *kMethodNames[] = {
    "none",
    "local",
    "qv_local",
    "local_ipcheck",
    "kta1",
    "skey",
    "skey2",
    "ktn1",
    "ssl",
    "sslclear",
    "sslca_clear",
    "sslca",
    "sslca_comp",
    "asym_sslca",
    "asym_sslca_comp",
    "sslca_rc4",
    "sslca_rc4_comp",
    "asym_sslca_rc4",
    "asym_sslca_rc4_comp",
    "ike",
    "deny",
};

// Returns the 1-based index into kMethodNames, for example "none" gives 1 and "deny" gives 21, and
// returns 0 for a null or unknown name, which ValidMethod reads as invalid.
int MethodNumber(const char *name) {
  if (name == nullptr) {
    return 0;
  }
  for (size_t i = 0; i < sizeof(kMethodNames) / sizeof(kMethodNames[0]); ++i) {
    if (strcmp(kMethodNames[i], name) == 0) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// Frees what a malloc'ed method array holds, and the array.
void FreeMethodArray(size_t count, PM_method **methods) {
  // Each element is released before the array itself, so a partly filled array must be passed with
  // the count of elements actually created.
  for (size_t i = 0; i < count; ++i) {
    PM_method_destroy(methods[i]);
  }
  std::free(methods);
}

// Indexed by the direction number, to title the two rule lists in the debug dump.
const char *kRuleListTitles[2] = {"in rules", "out rules"};

}  // namespace

// ---- Services ----

namespace zaric::pm {

// Binary search over the services vector, which PM_policy_create and InsertService keep sorted by
// strcmp order. lower_bound lands on the first of any equal names, and the exact comparison then
// rejects a near miss, returning 0.
uint16_t ServiceNum(const PM_policy &policy, const std::string &name) {
  auto it = std::lower_bound(policy.services.begin(), policy.services.end(), name,
                             [](const ServiceEntry &e, const std::string &n) {
                               return strcmp(e.name.c_str(), n.c_str()) < 0;
                             });
  if (it != policy.services.end() && it->name == name) {
    return it->number;
  }
  return 0;
}

// Inserts after every entry of an equal name, so the table stays sorted
// and the first of two equal names stays the one found.
void InsertService(PM_policy *policy, uint16_t number, std::string name) {
  // upper_bound with the same strcmp order as ServiceNum. Using lower_bound instead would put a
  // new duplicate ahead of the older entry and change which number its name gives.
  auto it = std::upper_bound(policy->services.begin(), policy->services.end(), name,
                             [](const std::string &n, const ServiceEntry &e) {
                               return strcmp(n.c_str(), e.name.c_str()) < 0;
                             });
  policy->services.insert(it, ServiceEntry{number, std::move(name)});
}

}  // namespace zaric::pm

// ---- Names ----

namespace {

// Builds "cn=<name>" and lets ktDN_add_CN join it to the default DN. With a 10-character default
// DN and the name "host" (rdn "cn=host", 7 characters), the buffer is 3*17+64 = 115 bytes.
std::string MakeDn(const std::string &default_dn, const std::string &name) {
  std::string rdn = "cn=" + name;
  // The normalised text may escape or hex-encode characters: room for
  // every octet tripled.
  std::vector<char> buf(3 * (default_dn.size() + rdn.size()) + 64);
  if (ktDN_add_CN(default_dn.c_str(), rdn.c_str(), buf.data(), static_cast<int>(buf.size())) == 0) {
    return std::string(buf.data());
  }
  // When the library refuses, the bare "cn=<name>" is returned rather than nothing, so callers
  // always get a text.
  return rdn;
}

// nullopt means the library could not take a CN from the text; callers treat that as a name that
// matches nothing.
std::optional<std::string> CnOf(const std::string &dn) {
  std::vector<char> buf(3 * dn.size() + 64);
  if (ktDN_CN_from_string(dn.c_str(), buf.data(), static_cast<int>(buf.size())) != 0) {
    return std::nullopt;
  }
  return std::string(buf.data());
}

// A name is left alone when it is already a DN, when no default DN is set, or when it is an IP
// address; only a plain name is completed with the default DN.
std::string NameToDn(const PM_policy &policy, const std::string &name) {
  if (IsLegalDn(name) || !policy.default_dn || isipaddr(name.c_str()) != 0) {
    return name;
  }
  return MakeDn(*policy.default_dn, name);
}

// Rewrites the list in place. Only called through ConvertRules, which returns early without a
// default DN, so the dereference below always has a value.
void ConvertNameList(const PM_policy &policy, std::vector<std::string> *list) {
  for (std::string &item : *list) {
    // Reserved words, names of host groups or external host groups, DNs and IP addresses keep
    // their form. An item that MakeDn already turned into a legal DN is skipped on later passes,
    // which makes repeated conversion settle.
    if (item == "ANY" || item == "ME" || policy.hosts.Find(item) >= 0 ||
        policy.ext_hosts.Find(item) >= 0 || IsLegalDn(item) || isipaddr(item.c_str()) != 0) {
      continue;
    }
    item = MakeDn(*policy.default_dn, item);
  }
}

}  // namespace

namespace zaric::pm {

// Without a default DN there is nothing to complete names with, so the rules stay untouched. It
// runs after every added rule, after local names change and after a default DN is set.
void ConvertRules(PM_policy *policy) {
  if (!policy->default_dn) {
    return;
  }
  // Only the apply_to and peer lists hold host names; port, service and method lists are never
  // converted.
  for (int direction : {PM_OUTBOUND, PM_INBOUND}) {
    for (auto &rule : policy->rules[direction]) {
      ConvertNameList(*policy, &rule->apply_to);
      ConvertNameList(*policy, &rule->peer);
    }
  }
}

}  // namespace zaric::pm

namespace {

// Normalises a text for PM_policy_compare_names; nullopt when a DN's CN
// cannot be taken.
std::optional<std::string> Normalise(const PM_policy &policy, const std::string &text,
                                     bool convert) {
  // A DN is reduced to its CN when no default DN exists, so it can be compared with plain names;
  // with a default DN it stays whole.
  if (IsLegalDn(text)) {
    if (!policy.default_dn) {
      return CnOf(text);
    }
    return text;
  }
  if (convert && policy.default_dn) {
    return NameToDn(policy, text);
  }
  return text;
}

// Returns 0 for a match and non-zero otherwise. The name is normalised first; the item is
// completed with the default DN only when the name ended up a DN. For example, with default DN
// "o=x", the name "cn=a,o=x" and the item "a", the item becomes a DN built from "o=x" and "a"
// before the DN comparison.
int CompareNames(const PM_policy &policy, const std::string &item, const std::string &name) {
  std::optional<std::string> n = Normalise(policy, name, false);
  if (!n) {
    return 1;
  }
  std::optional<std::string> i = Normalise(policy, item, IsLegalDn(*n));
  if (!i) {
    return 1;
  }
  if (IsLegalDn(*i)) {
    return ktDN_cmp_strings(i->c_str(), n->c_str()) == 1 ? 0 : 1;
  }
  // When neither side is a DN, the result is strcasecmp's, so it may be negative as well as
  // positive on a mismatch.
  return strcasecmp(i->c_str(), n->c_str());
}

}  // namespace

// ---- Group checks ----

namespace zaric::pm {

// CheckNames: a list passes when one of its items is "ANY" or names a
// group of |table|; otherwise its last item alone goes to |valid|.
bool CheckNames(const GroupTable &table, const std::vector<std::string> &list,
                bool (*valid)(const PM_policy &, const std::string &), const PM_policy &policy) {
  // A single "ANY" or group name anywhere in the list passes the whole list, whatever the other
  // items are.
  for (const std::string &item : list) {
    if (item == "ANY" || table.Find(item) >= 0) {
      return true;
    }
  }
  // An empty list reaches neither test and fails, so a rule without methods is refused with
  // PM_BAD_METHOD_NAME.
  if (!list.empty() && valid(policy, list.back())) {
    return true;
  }
  PM_LOG(0, "PM_policy_check_names: PM_BAD_ITEM (%s)", list.empty() ? "" : list.back().c_str());
  return false;
}

// Only decimal digits are accepted; the number is not converted, so its size is not checked.
bool ValidPort(const PM_policy &, const std::string &item) {
  return IsDigits(item);
}

// A service name is valid only if the services table knows it, so it needs a non-zero number
// there.
bool ValidService(const PM_policy &policy, const std::string &item) {
  return ServiceNum(policy, item) != 0;
}

// The low 16 bits of the method number are tested; any name found in kMethodNames passes.
bool ValidMethod(const PM_policy &, const std::string &item) {
  return (MethodNumber(item.c_str()) & 0xFFFF) != 0;
}

}  // namespace zaric::pm

// ---- Matching ----

namespace {

// Matches one name against rule lists whose items may name groups of one
// table, looked into down to kMaxGroupDepth levels. Instead of expanding
// the groups (a crafted policy could make that list astronomically long),
// it walks them and remembers, per group, the shallowest depth at which
// the group was found to hold no match: a group walked at some depth holds
// every item it would hold deeper, so it need not be walked again there.
// One matcher serves every rule of one query.
class NameMatcher {
 public:
  // Every group starts with kMaxGroupDepth + 1, a depth no walk reaches, so every group may be
  // walked at first. With hosts set, external host groups are handed to the netobj callback.
  NameMatcher(const PM_policy &policy, const GroupTable &table, bool hosts, std::string name)
      : policy_(policy),
        table_(table),
        hosts_(hosts),
        name_(std::move(name)),
        name_is_dn_(IsLegalDn(name_)),
        no_match_from_(table.size(), kMaxGroupDepth + 1) {}

  // Results in no_match_from_ persist across calls, which holds only because name_ and the group
  // tables do not change during the matcher's life.
  bool Matches(const std::vector<std::string> &list) { return Walk(list, 0); }

 private:
  // Worked case: group G is reached at depth 3 and holds no match, so no_match_from_[G] becomes 4.
  // When G is met again at depth 5, next is 6 and 4 <= 6 skips it. When it is met at depth 1, next
  // is 2, and G is walked again because it can now reach deeper groups.
  bool Walk(const std::vector<std::string> &list, int depth) {
    for (const std::string &item : list) {
      long group = table_.Find(item);
      if (group >= 0) {
        int next = depth + 1;
        // A group met at depth kMaxGroupDepth is not entered, so group members are looked at down
        // to depth 10 and no further.
        if (depth >= kMaxGroupDepth || no_match_from_[group] <= next) {
          continue;
        }
        if (Walk(table_.at(static_cast<size_t>(group)).members, next)) {
          return true;
        }
        // Recorded only after a full walk failed. A match returns at once and leaves no mark,
        // since the query then ends.
        no_match_from_[group] = next;
        continue;
      }
      if (ItemMatches(item)) {
        return true;
      }
    }
    return false;
  }

  // "ANY" matches any name. A DN name is compared as a DN, where the library's result of 1 counts
  // as equal; otherwise the comparison is ASCII case-insensitive.
  bool ItemMatches(const std::string &item) const {
    if (item == "ANY") {
      return true;
    }
    // An external host group is settled by the netobj callback alone. Without a callback it never
    // matches, and the name comparisons below are not tried.
    if (hosts_ && policy_.ext_hosts.Find(item) >= 0) {
      return policy_.netobj != nullptr && policy_.netobj(name_.c_str(), item.c_str()) != 0;
    }
    if (name_is_dn_) {
      return ktDN_cmp_strings(item.c_str(), name_.c_str()) == 1;
    }
    return EqualIgnoringCase(item, name_);
  }

  const PM_policy &policy_;
  const GroupTable &table_;
  bool hosts_;
  std::string name_;
  bool name_is_dn_;
  // Indexed like table_'s groups; its value is the shallowest next-depth at which the group is
  // known to hold no match.
  std::vector<int> no_match_from_;
};

// Gives the log an empty text rather than a null pointer when a list is empty.
const char *FirstItem(const std::vector<std::string> &list) {
  return list.empty() ? "" : list.front().c_str();
}

}  // namespace

// ---- Rules ----

namespace zaric::pm {

// AddRule builds and inserts a rule. A NULL text is a missing field.
int AddRule(PM_policy *policy, int direction, const char *apply_to, const char *peer,
            const char *port, const char *service, std::vector<std::string> methods, int position,
            PM_rule **out_rule) {
  // Checked before any allocation, so a missing field costs nothing and leaves the policy
  // unchanged.
  if (apply_to == nullptr || peer == nullptr || port == nullptr || service == nullptr) {
    return PM_BAD_POLICY_SOURCE;
  }
  auto rule = std::make_unique<PM_rule>();
  rule->direction = direction;
  rule->policy = policy;
  rule->methods = std::move(methods);
  // Name lists keep a whole DN as one item, so its commas do not split it; port and service use
  // the plain list syntax. Any parse failure drops the half-built rule.
  if (zaric::pm_name_list_parse(peer, &rule->peer) != 0 ||
      zaric::pm_name_list_parse(apply_to, &rule->apply_to) != 0 ||
      zaric::pm_list_parse(port, &rule->port) != 0 ||
      zaric::pm_list_parse(service, &rule->service) != 0) {
    return PM_BAD_POLICY_SOURCE;
  }
  // Methods and ports are checked against their group tables before the rule lists are locked, so
  // a refused rule never appears in them.
  if (!CheckNames(policy->method_groups, rule->methods, ValidMethod, *policy)) {
    PM_LOG(0, "PM_policy_add_rule: PM_BAD_METHOD_NAME.");
    return PM_BAD_METHOD_NAME;
  }
  if (!CheckNames(policy->port_groups, rule->port, ValidPort, *policy)) {
    PM_LOG(0, "PM_policy_add_rule: PM_BAD_PORT_NUMBER.");
    return PM_BAD_PORT_NUMBER;
  }
  // The rule list is only changed under rule_lock. Position 1 appends and 0 prepends; Answer takes
  // the first matching rule, so a prepended rule wins over all the others.
  if (MtMutexLock(policy->rule_lock.get()) != 0) {
    return PM_LOCK_FAILED;
  }
  auto &list = policy->rules[direction];
  PM_rule *added = rule.get();
  int rc = PM_SUCCESS;
  try {
    if (position == 1) {
      list.push_back(std::move(rule));
    } else if (position == 0) {
      list.insert(list.begin(), std::move(rule));
    } else {
      PM_LOG(0, "PM_policy_add_rule: PM_ILLEGAL_PARAMETER.");
      rc = PM_ILLEGAL_PARAMETER;
    }
  } catch (const std::bad_alloc &) {
    rc = PM_NO_MEMORY;
  }
  if (MtMutexUnLock(policy->rule_lock.get()) != 0) {
    if (rc == PM_SUCCESS) {
      // The rule lists stay as they were when an addition fails.
      list.erase(position == 1 ? list.end() - 1 : list.begin());
    }
    return PM_LOCK_FAILED;
  }
  if (rc != PM_SUCCESS) {
    return rc;
  }
  // The handle points into the rule list, which owns the rule; it stays valid until
  // PM_policy_remove_rule or PM_policy_destroy frees it.
  if (out_rule != nullptr) {
    *out_rule = added;
  }
  // Names in the new rule, and any left unconverted before, are completed with the default DN if
  // one is set.
  ConvertRules(policy);
  return PM_SUCCESS;
}

}  // namespace zaric::pm

// ---- The debug dump ----

namespace {

// Collects dump text into debug lines of bounded length.
class DumpLines {
 public:
  // Whatever is still collected is written out when the collector goes away, so no text is lost at
  // the end of a dump.
  ~DumpLines() { Flush(); }
  void Add(const std::string &text) {
    // A line is written out before it would pass 1000 characters. A single text longer than that
    // still goes out whole on one line.
    if (line_.size() + text.size() > 1000) {
      Flush();
    }
    line_ += text;
  }
  void Flush() {
    if (!line_.empty()) {
      herror_func(0, 0, "%s", line_.c_str());
      line_.clear();
    }
  }

 private:
  std::string line_;
};

// Flushing before and after puts each list on its own debug lines, as "Title:[t] [a] [b]".
void DumpList(DumpLines *out, const std::string &title, const std::vector<std::string> &items) {
  out->Flush();
  out->Add("Title:[" + title + "]");
  for (const std::string &item : items) {
    out->Add(" [" + item + "]");
  }
  out->Flush();
}

// The table's own title comes first with no items, then one line per group with its members.
void DumpGroups(DumpLines *out, const GroupTable &table) {
  DumpList(out, table.title(), {});
  for (size_t i = 0; i < table.size(); ++i) {
    DumpList(out, table.at(i).title, table.at(i).members);
  }
}

// Each rule is dumped as five lists, in the order apply_to, peer, port, service, methods.
void DumpRules(DumpLines *out, const PM_policy &policy, int direction) {
  DumpList(out, kRuleListTitles[direction], {});
  for (const auto &rule : policy.rules[direction]) {
    out->Add("Rule:");
    out->Flush();
    DumpList(out, "noname group", rule->apply_to);
    DumpList(out, "noname group", rule->peer);
    DumpList(out, "port", rule->port);
    DumpList(out, "srv", rule->service);
    DumpList(out, "methods", rule->methods);
  }
}

// PM_DEBUG_LEVEL, when set, overrides everything; a non-numeric value reads as 0 through strtol.
// Otherwise the level is 3 if the "PM" topic is enabled at 3, and 0 if not.
int DumpLevel() {
  const char *env = std::getenv("PM_DEBUG_LEVEL");
  if (env != nullptr) {
    return static_cast<int>(std::strtol(env, nullptr, 10));
  }
  return herror_topic_enabled("PM", 3) != 0 ? 3 : 0;
}

}  // namespace

// ---- The list syntax ----

namespace zaric {

// Appends to |out| without clearing it, and on a parse error the items already appended stay
// there. Commas, spaces and tabs separate items. An empty text or one of separators alone yields
// no items and succeeds.
int pm_list_parse(std::string_view text, std::vector<std::string> *out) {
  auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && separator(text[pos])) {
      ++pos;
    }
    if (pos >= text.size()) {
      return PM_SUCCESS;
    }
    // An unquoted item runs to the next separator, so a quote inside it is kept as an ordinary
    // character.
    if (text[pos] != '"') {
      size_t start = pos;
      while (pos < text.size() && !separator(text[pos])) {
        ++pos;
      }
      out->emplace_back(text.substr(start, pos - start));
      continue;
    }
    // A quoted item starts after its opening quote. Trace of `"k="v w"" p`: the quote after '='
    // jumps to the next quote, after "v w"; the quote that follows closes the item `k="v w"`, then
    // "p" is read as a second item.
    size_t start = ++pos;
    while (true) {
      if (pos >= text.size()) {
        return PM_ILLEGAL_PARAMETER;
      }
      if (text[pos] != '"') {
        ++pos;
        continue;
      }
      // Only a quote directly after '=' opens an inner value, so "a=b" style values may hold
      // spaces, commas and separators.
      if (pos > start && text[pos - 1] == '=') {
        // A quoted value inside the item: it runs to its own closing quote.
        size_t close = text.find('"', pos + 1);
        if (close == std::string_view::npos) {
          return PM_ILLEGAL_PARAMETER;
        }
        pos = close + 1;
        continue;
      }
      // The item keeps everything between its outer quotes, inner quotes included, and may be
      // empty for `""`.
      out->emplace_back(text.substr(start, pos - start));
      ++pos;  // the closing quote; what follows starts the next item
      break;
    }
  }
}

// A text that is a legal DN as a whole becomes one item, so "cn=a,o=b" is not split at its comma;
// any other text uses the list syntax.
int pm_name_list_parse(const char *text, std::vector<std::string> *out) {
  if (ktDN_IsLegalDN(text) == 1) {
    out->emplace_back(text);
    return PM_SUCCESS;
  }
  return pm_list_parse(text, out);
}

}  // namespace zaric

// ---- Life cycle and contents ----

PM_policy *PM_policy_create(const char *name) noexcept {
  PM_LOG(1, "PM_policy_create: version %d.", PM_POLICY_VERSION);
  try {
    auto policy = std::make_unique<PM_policy>();
    if (name != nullptr) {
      policy->name = name;
    }
    // Registers the "ME" host group first; later local names are appended to it, and rules use
    // "ME" to name the local host.
    if (PM_policy_set_local_names(policy.get(), "") != PM_SUCCESS) {
      return nullptr;
    }
    policy->services.reserve(sizeof(kBuiltinServices) / sizeof(kBuiltinServices[0]));
    for (const auto &row : kBuiltinServices) {
      policy->services.push_back(ServiceEntry{row.number, row.name});
    }
    // The stable sort keeps rows of equal name in table order, and ServiceNum and InsertService
    // rely on this name order.
    std::stable_sort(policy->services.begin(), policy->services.end(),
                     [](const ServiceEntry &a, const ServiceEntry &b) {
                       return strcmp(a.name.c_str(), b.name.c_str()) < 0;
                     });
    // If either lock cannot be made, the unique_ptr frees the half-built policy on return.
    policy->query_lock.reset(MtMutexCreate(nullptr));
    policy->rule_lock.reset(MtMutexCreate(nullptr));
    if (!policy->query_lock || !policy->rule_lock) {
      return nullptr;
    }
    PM_LOG(1, "PM_policy_create: finished successfully.");
    return policy.release();
  } catch (const std::exception &) {
    return nullptr;
  }
}

int PM_policy_destroy(PM_policy *policy) noexcept {
  if (policy == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  // The rules, groups and locks go with the policy, so every PM_rule handle taken from it is
  // dangling afterwards.
  delete policy;
  PM_LOG(1, "PM_policy_destroy: finished successfully.");
  return PM_SUCCESS;
}

int PM_policy_set_netobj_func(PM_policy *policy, PM_netobj_func func) noexcept {
  if (policy == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  policy->netobj = func;
  return PM_SUCCESS;
}

int PM_set_external_host_groups(PM_policy *policy, int count, const char *const *names) noexcept {
  if (policy == nullptr || count < 0 || (count > 0 && names == nullptr)) {
    return PM_ILLEGAL_PARAMETER;
  }
  // Every name is checked before anything is built, so a null entry leaves the old table
  // untouched.
  for (int i = 0; i < count; ++i) {
    if (names[i] == nullptr) {
      return PM_ILLEGAL_PARAMETER;
    }
  }
  try {
    // The new table is filled completely and then swapped in, so a memory failure keeps the
    // previous external groups. These groups have no members; matching them goes through the
    // netobj callback.
    GroupTable groups("ext host groups");
    for (int i = 0; i < count; ++i) {
      groups.Append(Group{names[i], {}});
    }
    std::swap(policy->ext_hosts, groups);
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
  PM_LOG(1, "PM_set_external_host_groups: %d names. finished successfully.", count);
  return PM_SUCCESS;
}

// Names are appended to the group, which is created when missing. Duplicates are kept, and a parse
// error leaves the table as it was.
int PM_policy_add_name_to_group(PM_policy *policy, int kind, const char *group,
                                const char *names) noexcept {
  if (policy == nullptr || group == nullptr || names == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  // |kind| picks one of these five tables by its position, in the order hosts, service groups,
  // port groups, method groups, mappings.
  GroupTable *tables[] = {&policy->hosts, &policy->service_groups, &policy->port_groups,
                          &policy->method_groups, &policy->mappings};
  if (kind < 0 || kind > PM_SERVICE_MAPPINGS) {
    return PM_ILLEGAL_PARAMETER;
  }
  GroupTable *table = tables[kind];
  try {
    std::vector<std::string> parsed;
    int rc = zaric::pm_name_list_parse(names, &parsed);
    if (rc != PM_SUCCESS) {
      return rc;
    }
    long index = table->Find(group);
    if (index < 0) {
      index = static_cast<long>(table->Append(Group{group, {}}));
    }
    std::vector<std::string> &members = table->at(static_cast<size_t>(index)).members;
    // The parsed names are inserted as a block after the group exists, so an earlier failure adds
    // nothing.
    members.insert(members.end(), parsed.begin(), parsed.end());
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
  PM_LOG(1, "PM_policy_add_name_to_group: finished successfully.");
  return PM_SUCCESS;
}

// The names join the "ME" group, and conversion then runs again over the rules.
int PM_policy_set_local_names(PM_policy *policy, const char *names) noexcept {
  int rc = PM_policy_add_name_to_group(policy, PM_HOST_GROUPS, "ME", names);
  if (rc != PM_SUCCESS) {
    return rc;
  }
  rc = PM_policy_DN_conversion(policy);
  if (rc != PM_SUCCESS) {
    return rc;
  }
  PM_LOG(1, "PM_policy_set_local_names: (%s) names. finished successfully.", names);
  return PM_SUCCESS;
}

int PM_apply_default_dn(PM_policy *policy, const char *own_name) noexcept {
  if (policy == nullptr || own_name == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  try {
    // The old default DN is dropped first, so a name that is not a legal DN leaves the policy with
    // no default DN at all.
    policy->default_dn.reset();
    std::string name(own_name);
    // One pair of surrounding quotes is removed: `"cn=h,o=x"` is read as cn=h,o=x. A lone quote
    // character is kept.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    // The default DN is the own DN with its CN taken off by the library; rules are converted at
    // once so they use it.
    if (IsLegalDn(name)) {
      std::vector<char> buf(3 * name.size() + 64);
      // A DN of nothing but a CN leaves nothing: the default DN is then
      // empty, and names completed with it are "cn=<name>" alone.
      if (ktDN_remove_CN(name.c_str(), buf.data(), static_cast<int>(buf.size())) == 0) {
        policy->default_dn = std::string(buf.data());
      } else {
        policy->default_dn = std::string();
      }
      PM_LOG(1, "PM_apply_default_dn: ca_dn = [%s].", policy->default_dn->c_str());
      PM_LOG(1, "PM_apply_default_dn: calling PM_policy_DN_conversion ..");
      ConvertRules(policy);
    }
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
  PM_LOG(1, "PM_apply_default_dn: finished successfully.");
  PM_policy_dump(policy);
  return PM_SUCCESS;
}

int PM_policy_DN_conversion(PM_policy *policy) noexcept {
  if (policy == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  try {
    ConvertRules(policy);
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
  return PM_SUCCESS;
}

void PM_policy_dump(const PM_policy *policy) noexcept {
  if (policy == nullptr || DumpLevel() <= 2) {
    return;
  }
  try {
    DumpLines out;
    DumpGroups(&out, policy->hosts);
    DumpList(&out, "service table", {});
    for (const ServiceEntry &entry : policy->services) {
      out.Add(entry.name + ":" + std::to_string(entry.number) + " ");
    }
    out.Flush();
    DumpGroups(&out, policy->mappings);
    DumpGroups(&out, policy->service_groups);
    DumpGroups(&out, policy->method_groups);
    DumpGroups(&out, policy->port_groups);
    DumpRules(&out, *policy, PM_OUTBOUND);
    DumpRules(&out, *policy, PM_INBOUND);
  } catch (const std::exception &) {
    // A dump cut short by memory loses only debug output.
  }
}

// ---- Rules ----

PM_pattern *PM_pattern_create(const char *apply_to, const char *peer, int direction,
                              const char *port, const char *service) noexcept {
  // A missing apply_to is allowed and later stands for "ANY"; the other fields and a direction of
  // PM_INBOUND or PM_OUTBOUND are required.
  if (peer == nullptr || port == nullptr || service == nullptr ||
      (direction != PM_INBOUND && direction != PM_OUTBOUND)) {
    return nullptr;
  }
  // calloc zeroes the fields, so PM_pattern_destroy can run on a pattern whose copies failed part
  // way, freeing null pointers as no-ops.
  auto *pattern = static_cast<PM_pattern *>(std::calloc(1, sizeof(PM_pattern)));
  if (pattern == nullptr) {
    return nullptr;
  }
  pattern->direction = direction;
  pattern->apply_to = zaric::copy_text(apply_to != nullptr ? apply_to : "ANY");
  pattern->peer = zaric::copy_text(peer);
  pattern->port = zaric::copy_text(port);
  pattern->service = zaric::copy_text(service);
  if (pattern->apply_to == nullptr || pattern->peer == nullptr || pattern->port == nullptr ||
      pattern->service == nullptr) {
    PM_pattern_destroy(pattern);
    return nullptr;
  }
  return pattern;
}

int PM_pattern_destroy(PM_pattern *pattern) noexcept {
  if (pattern == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  std::free(pattern->apply_to);
  std::free(pattern->peer);
  std::free(pattern->port);
  std::free(pattern->service);
  std::free(pattern);
  return PM_SUCCESS;
}

// Only the methods' names are copied into the rule, so the caller keeps ownership of |pattern| and
// |methods|.
int PM_policy_add_rule(PM_policy *policy, const PM_pattern *pattern, int count,
                       PM_method *const *methods, int position, PM_rule **out_rule) noexcept {
  if (policy == nullptr || pattern == nullptr ||
      (pattern->direction != PM_INBOUND && pattern->direction != PM_OUTBOUND)) {
    return PM_ILLEGAL_PARAMETER;
  }
  try {
    std::vector<std::string> names;
    if (count > 0 && methods == nullptr) {
      return PM_BAD_POLICY_SOURCE;
    }
    // A negative count copies nothing; the empty method list then fails CheckNames in AddRule.
    for (int i = 0; i < count; ++i) {
      if (methods[i] == nullptr || methods[i]->name == nullptr) {
        return PM_BAD_POLICY_SOURCE;
      }
      names.emplace_back(methods[i]->name);
    }
    return AddRule(policy, pattern->direction, pattern->apply_to, pattern->peer, pattern->port,
                   pattern->service, std::move(names), position, out_rule);
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
}

// The rule is freed by the erase, because the list owns it; the handle must not be used
// afterwards.
int PM_policy_remove_rule(PM_policy *policy, PM_rule *rule) noexcept {
  if (policy == nullptr || rule == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  // Found by address first, so a stale handle is never read.
  for (auto &list : policy->rules) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == rule) {
        list.erase(it);
        return PM_SUCCESS;
      }
    }
  }
  return PM_ILLEGAL_PARAMETER;
}

// ---- Queries ----

PM_session *PM_session_init(const char *source, const char *destination, int direction,
                            uint16_t port, const char *service) noexcept {
  if (source == nullptr || destination == nullptr || service == nullptr ||
      (direction != PM_INBOUND && direction != PM_OUTBOUND)) {
    return nullptr;
  }
  PM_LOG(1, "PM_session_init: given session %c(%s;%s;%d;%s).", direction == PM_OUTBOUND ? 'O' : 'I',
         source, destination, port, service);
  // Zeroed like a pattern, so PM_session_destroy can free a session whose text copies failed.
  auto *session = static_cast<PM_session *>(std::calloc(1, sizeof(PM_session)));
  if (session == nullptr) {
    return nullptr;
  }
  session->direction = direction;
  session->port = port;
  session->source = zaric::copy_text(source);
  session->destination = zaric::copy_text(destination);
  session->service = zaric::copy_text(service);
  if (session->source == nullptr || session->destination == nullptr ||
      session->service == nullptr) {
    PM_session_destroy(session);
    return nullptr;
  }
  return session;
}

int PM_session_destroy(PM_session *session) noexcept {
  if (session == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  std::free(session->source);
  std::free(session->destination);
  std::free(session->service);
  std::free(session);
  return PM_SUCCESS;
}

namespace {

// The peer's name as the rules' peer lists see it. Without a default DN a
// peer named by a DN is known by its CN; a DN without one matches no rule
// (nullopt).
std::optional<std::string> PeerName(const PM_policy &policy, const char *name) {
  // With a default DN the name is kept as given, DN or not.
  std::optional<std::string> peer = std::string(name);
  if (!policy.default_dn && IsLegalDn(*peer)) {
    peer = CnOf(*peer);
  }
  return peer;
}

// Answer finds the method names for |session|; the caller holds the query
// lock.
std::vector<std::string> Answer(const PM_policy &policy, const PM_session &session) {
  // The local side is completed with the default DN unless it already is a DN; the peer side goes
  // through PeerName instead.
  std::string source = session.source;
  if (policy.default_dn && !IsLegalDn(source)) {
    source = MakeDn(*policy.default_dn, source);
  }
  std::optional<std::string> destination = PeerName(policy, session.destination);
  NameMatcher service(policy, policy.service_groups, false, session.service);
  NameMatcher apply_to(policy, policy.hosts, true, source);
  std::optional<NameMatcher> peer;
  if (destination) {
    peer.emplace(policy, policy.hosts, true, *destination);
  }
  // The port is matched as decimal text, for example 443 as "443", against port items and port
  // groups.
  NameMatcher port(policy, policy.port_groups, false, std::to_string(session.port));

  // Rules are tried in list order and the first one whose four lists all match decides. The
  // service test comes first and cuts the others short; without a peer name no rule can match.
  for (const auto &rule : policy.rules[session.direction]) {
    if (!service.Matches(rule->service) || !apply_to.Matches(rule->apply_to) || !peer ||
        !peer->Matches(rule->peer) || !port.Matches(rule->port)) {
      continue;
    }
    PM_LOG(1, "PM_policy_query: rule found (%s;%s;%s;%s;%s(1/%d)).", FirstItem(rule->apply_to),
           FirstItem(rule->peer), FirstItem(rule->port), FirstItem(rule->service),
           FirstItem(rule->methods), static_cast<int>(rule->methods.size()));
    std::vector<std::string> answer;
    // Method items naming a method group are replaced by that group's members in place, keeping
    // the rule's order.
    for (const std::string &method : rule->methods) {
      long group = policy.method_groups.Find(method);
      if (group < 0) {
        answer.push_back(method);
        continue;
      }
      // One level only: members naming groups stay as they are.
      const std::vector<std::string> &members =
          policy.method_groups.at(static_cast<size_t>(group)).members;
      answer.insert(answer.end(), members.begin(), members.end());
    }
    return answer;
  }
  PM_LOG(1, "PM_policy_query: rule not found.");
  // No matching rule gives the single method "deny".
  return {"deny"};
}

}  // namespace

// On success the caller owns the array and its methods and frees them with pm_methods_free(count,
// methods). On failure neither output is written.
int PM_policy_query(PM_policy *policy, const PM_session *session, int *out_count,
                    PM_method ***out_methods) noexcept {
  if (policy == nullptr || session == nullptr || out_count == nullptr || out_methods == nullptr ||
      (session->direction != PM_INBOUND && session->direction != PM_OUTBOUND)) {
    return PM_ILLEGAL_PARAMETER;
  }
  PM_LOG(1, "PM_policy_query: input session %c(%s;%s;%d;%s).",
         session->direction == PM_OUTBOUND ? 'O' : 'I', session->source, session->destination,
         session->port, session->service);
  if (MtMutexLock(policy->query_lock.get()) != 0) {
    return PM_LOCK_FAILED;
  }
  int rc = PM_SUCCESS;
  PM_method **methods = nullptr;
  size_t count = 0;
  try {
    std::vector<std::string> answer = Answer(*policy, *session);
    // One extra zeroed slot follows the methods, and the zeroing keeps unused slots null.
    methods = static_cast<PM_method **>(std::calloc(answer.size() + 1, sizeof(PM_method *)));
    if (methods == nullptr) {
      rc = PM_NO_MEMORY;
    }
    for (size_t i = 0; rc == PM_SUCCESS && i < answer.size(); ++i) {
      methods[i] = PM_method_create(answer[i].c_str());
      if (methods[i] == nullptr) {
        rc = PM_NO_MEMORY;
        break;
      }
      ++count;
    }
  } catch (const std::exception &) {
    rc = PM_NO_MEMORY;
  }
  // The lock is released on every path, including errors; an unlock failure overrides a successful
  // answer.
  if (MtMutexUnLock(policy->query_lock.get()) != 0) {
    rc = PM_LOCK_FAILED;
  }
  // Only the |count| methods created so far are freed together with the array.
  if (rc != PM_SUCCESS) {
    FreeMethodArray(count, methods);
    return rc;
  }
  if (count == 0) {
    // An empty method group can leave nothing; pm_methods_free frees no
    // array for a count of 0, so none is handed out.
    std::free(methods);
    methods = nullptr;
  }
  PM_LOG(1, "PM_policy_query: finished successfully. 1st method = %s",
         count > 0 ? methods[0]->name : "");
  *out_count = static_cast<int>(count);
  *out_methods = methods;
  return PM_SUCCESS;
}

// Returns 1 when the name matches the "ME" host group, walking its member groups and external
// groups like a rule's apply_to list; errors of any kind give 0.
int PM_policy_name_is_local(const PM_policy *policy, const char *name) noexcept {
  if (policy == nullptr || name == nullptr) {
    return 0;
  }
  try {
    std::optional<std::string> peer = PeerName(*policy, name);
    if (!peer) {
      return 0;
    }
    NameMatcher matcher(*policy, policy->hosts, true, *peer);
    // The one-item list {"ME"} names the host group, so the matcher walks its members instead of
    // comparing the text "ME".
    return matcher.Matches({"ME"}) ? 1 : 0;
  } catch (const std::exception &) {
    return 0;
  }
}

// The first of our own methods, in our order, that the peer also lists by exact name wins. For
// example, ours [ssl, ike] and theirs [ike, ssl] give ssl. The caller owns the new method; nullptr
// means deny.
PM_method *PM_policy_choose(int own_count, PM_method *const *own, int peer_count,
                            PM_method *const *peer) noexcept {
  // Null lists or null names are skipped rather than failing, so they simply lead to deny.
  for (int i = 0; own != nullptr && i < own_count; ++i) {
    const char *mine = PM_method_get_name(own[i]);
    for (int j = 0; mine != nullptr && peer != nullptr && j < peer_count; ++j) {
      const char *theirs = PM_method_get_name(peer[j]);
      if (theirs != nullptr && strcmp(mine, theirs) == 0) {
        PM_LOG(1, "PM_policy_choose: finished successfully. choose: %s.", mine);
        return PM_method_create(mine);
      }
    }
  }
  PM_LOG(1, "PM_policy_choose: finished successfully. choose: DENY.");
  return nullptr;
}

// The name is copied, so the caller may release |name| afterwards; the result is freed with
// PM_method_destroy.
PM_method *PM_method_create(const char *name) noexcept {
  if (name == nullptr) {
    return nullptr;
  }
  auto *method = static_cast<PM_method *>(std::malloc(sizeof(PM_method)));
  if (method == nullptr) {
    return nullptr;
  }
  method->name = zaric::copy_text(name);
  if (method->name == nullptr) {
    std::free(method);
    return nullptr;
  }
  return method;
}

int PM_method_destroy(PM_method *method) noexcept {
  if (method == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  std::free(method->name);
  std::free(method);
  return PM_SUCCESS;
}

const char *PM_method_get_name(const PM_method *method) noexcept {
  return method == nullptr ? nullptr : method->name;
}

// Meant for arrays returned by PM_policy_query; a null array or a count of 0 or less frees nothing
// and reports PM_ILLEGAL_PARAMETER.
int pm_methods_free(int count, PM_method **methods) noexcept {
  if (methods == nullptr || count <= 0) {
    return PM_ILLEGAL_PARAMETER;
  }
  FreeMethodArray(static_cast<size_t>(count), methods);
  return PM_SUCCESS;
}

// ---- Services and names ----

uint16_t PM_policy_get_service_num(const PM_policy *policy, const char *name) noexcept {
  if (policy == nullptr || name == nullptr) {
    return 0;
  }
  try {
    return ServiceNum(*policy, name);
  } catch (const std::exception &) {
    return 0;
  }
}

// Only the low 16 bits count, so 65538 looks up 2. The scan goes in name order, and the returned
// pointer belongs to the policy's table.
const char *PM_policy_get_service_name(const PM_policy *policy, int number) noexcept {
  if (policy == nullptr) {
    return nullptr;
  }
  uint16_t wanted = static_cast<uint16_t>(number & 0xFFFF);
  for (const ServiceEntry &entry : policy->services) {
    if (entry.number == wanted) {
      return entry.name.c_str();
    }
  }
  return nullptr;
}

// Like every copy_text result in this file, the returned text is released with std::free; nullptr
// means bad input or no memory.
char *PM_policy_name_to_dn(const PM_policy *policy, const char *name) noexcept {
  if (policy == nullptr || name == nullptr) {
    return nullptr;
  }
  try {
    return zaric::copy_text(NameToDn(*policy, name).c_str());
  } catch (const std::exception &) {
    return nullptr;
  }
}

// Returns 0 at the first item that matches the name. Otherwise it returns the last comparison's
// non-zero result, or 1 when the list holds no items.
int PM_policy_match_name_list(const PM_policy *policy, const char *list,
                              const char *name) noexcept {
  if (policy == nullptr || list == nullptr || name == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  try {
    std::vector<std::string> items;
    if (zaric::pm_name_list_parse(list, &items) != PM_SUCCESS) {
      return PM_ILLEGAL_PARAMETER;
    }
    int result = 1;
    for (const std::string &item : items) {
      result = CompareNames(*policy, item, name);
      if (result == 0) {
        return 0;
      }
    }
    return result;
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
}

// 0 means the two match; null input and memory failure both report 1, a mismatch.
int PM_policy_compare_names(const PM_policy *policy, const char *item, const char *name) noexcept {
  if (policy == nullptr || item == nullptr || name == nullptr) {
    return 1;
  }
  try {
    return CompareNames(*policy, item, name);
  } catch (const std::exception &) {
    return 1;
  }
}

// No policy is involved; when the library refuses the join, the result is "cn=<name>" alone.
char *PM_make_dn(const char *default_dn, const char *name) noexcept {
  if (default_dn == nullptr || name == nullptr) {
    return nullptr;
  }
  try {
    return zaric::copy_text(MakeDn(default_dn, name).c_str());
  } catch (const std::exception &) {
    return nullptr;
  }
}

// The policy is not consulted; the result is the fixed position in kMethodNames, or 0 for an
// unknown name.
int PM_method_number(const PM_policy *, const char *name) noexcept {
  return MethodNumber(name);
}
