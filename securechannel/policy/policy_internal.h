// What the policy manager's two files share: the policy and rule records,
// the group tables, the service table's entries, and the helpers that
// both the tables and queries (policy.cc) and the policy file reader
// (policy_file.cc) call. Nothing outside the policy manager includes it.
#ifndef ZARIC_SECURECHANNEL_POLICY_POLICY_INTERNAL_H
#define ZARIC_SECURECHANNEL_POLICY_POLICY_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/mt.h"
#include "platform/base/owners.h"
#include "securechannel/policy/policy.h"

// Topic lines of "PM": failures at sub-level 0, progress at 1, built only
// when some topic may print.
#define PM_LOG(sub_level, ...)                         \
  do {                                                 \
    if (herror_topic_max_level.level >= 4) {           \
      herror_topic("PM", (sub_level), 0, __VA_ARGS__); \
    }                                                  \
  } while (0)

namespace zaric::pm {

std::string AsciiLower(std::string_view text);
bool IsDigits(std::string_view text);

// A group: its name and its member names, in order.
struct Group {
  std::string title;
  std::vector<std::string> members;
};

// A table of groups. Lookups by name ignore case and find the first group
// of that name: a later group of the same name is kept but never reached.
class GroupTable {
 public:
  explicit GroupTable(const char *title) : title_(title) {}

  const std::string &title() const { return title_; }
  size_t size() const { return groups_.size(); }
  const Group &at(size_t i) const { return groups_[i]; }
  Group &at(size_t i) { return groups_[i]; }

  // Find returns the index of the first group named |name|, or -1.
  long Find(const std::string &name) const {
    auto it = index_.find(AsciiLower(name));
    return it == index_.end() ? -1 : static_cast<long>(it->second);
  }

  size_t Append(Group group) {
    std::string key = AsciiLower(group.title);
    groups_.push_back(std::move(group));
    index_.emplace(std::move(key), groups_.size() - 1);
    return groups_.size() - 1;
  }

  void Clear() {
    groups_.clear();
    index_.clear();
  }

 private:
  std::string title_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name -> first index
};

struct ServiceEntry {
  uint16_t number;
  std::string name;
};

// The service table: ServiceNum finds a name's number (0 when unknown),
// InsertService adds an entry in name order.
uint16_t ServiceNum(const PM_policy &policy, const std::string &name);
void InsertService(PM_policy *policy, uint16_t number, std::string name);

// ConvertRules turns the plain names of every rule into DNs under the
// policy's default DN, when it has one.
void ConvertRules(PM_policy *policy);

// CheckNames and the item checks it takes.
bool CheckNames(const GroupTable &table, const std::vector<std::string> &list,
                bool (*valid)(const PM_policy &, const std::string &), const PM_policy &policy);
bool ValidPort(const PM_policy &, const std::string &item);
bool ValidService(const PM_policy &policy, const std::string &item);
bool ValidMethod(const PM_policy &, const std::string &item);

// AddRule builds and inserts a rule. A NULL text is a missing field.
int AddRule(PM_policy *policy, int direction, const char *apply_to, const char *peer,
            const char *port, const char *service, std::vector<std::string> methods, int position,
            PM_rule **out_rule);

}  // namespace zaric::pm

struct PM_rule {
  int direction;
  std::vector<std::string> peer;      // "noname group"
  std::vector<std::string> apply_to;  // "noname group"
  std::vector<std::string> port;      // "port"
  std::vector<std::string> service;   // "srv"
  std::vector<std::string> methods;   // "methods"
  PM_policy *policy;
};

struct PM_policy {
  std::string name;
  int version = PM_POLICY_VERSION;
  int oldest_version = PM_OLDEST_SUPPORTED_VERSION;
  PM_netobj_func netobj = nullptr;
  std::vector<zaric::pm::ServiceEntry> services;  // sorted by name (byte order), stable
  std::optional<std::string> default_dn;
  zaric::pm::GroupTable ext_hosts{"ext host groups"};
  zaric::pm::GroupTable hosts{"host groups"};
  zaric::pm::GroupTable mappings{"service mappings"};
  zaric::pm::GroupTable service_groups{"service groups"};
  zaric::pm::GroupTable method_groups{"methods groups"};
  zaric::pm::GroupTable port_groups{"methods ports"};
  std::vector<std::unique_ptr<PM_rule>> rules[2];  // inbound, outbound
  zaric::UniqueWith<QVX_mutex, MtMutexDestroy> query_lock;
  zaric::UniqueWith<QVX_mutex, MtMutexDestroy> rule_lock;
};

#endif  // ZARIC_SECURECHANNEL_POLICY_POLICY_INTERNAL_H
