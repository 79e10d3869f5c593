// The policy manager's policy file reader: sections, groups, service
// mappings and rules read from a text file into a policy.
#include "securechannel/policy/policy.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "securechannel/policy/policy_internal.h"

using namespace zaric::pm;

namespace {

// A policy file line holds at most this many characters; longer ones are
// read as several lines.
constexpr size_t kMaxLineLength = 499;
constexpr float kPolicyFormat = 2.0f;

// ---- The policy file ----

// Reads a policy file's lines from a stream: at most kMaxLineLength
// characters each (a longer line comes back in pieces), without the line
// end, a CR before the LF dropped, and cut at a NUL byte, as the text stops
// there for every later step.
class LineReader {
 public:
  explicit LineReader(FILE *file) : file_(file) {}

  bool Next(std::string *line) {
    line->clear();
    bool any = false;
    while (line->size() < kMaxLineLength) {
      int c = getc(file_);
      if (c == EOF) {
        break;
      }
      any = true;
      if (c == '\n') {
        break;
      }
      if (c == '\r') {
        int next = getc(file_);
        if (next == '\n') {
          break;
        }
        if (next != EOF) {
          ungetc(next, file_);
        }
      }
      line->push_back(static_cast<char>(c));
    }
    size_t nul = line->find('\0');
    if (nul != std::string::npos) {
      line->resize(nul);
    }
    return any;
  }

 private:
  FILE *file_;
};

enum class Section {
  kIgnored,
  kConfiguration,
  kHostGroups,
  kPortGroups,
  kServiceMappings,
  kServiceGroups,
  kMethodGroups,
  kInboundRules,
  kOutboundRules,
};

Section SectionNamed(const std::string &name) {
  static const std::pair<const char *, Section> kSections[] = {
      {"Configuration", Section::kConfiguration},  {"Host groups", Section::kHostGroups},
      {"Port groups", Section::kPortGroups},       {"Service mappings", Section::kServiceMappings},
      {"Service groups", Section::kServiceGroups}, {"Method groups", Section::kMethodGroups},
      {"Inbound rules", Section::kInboundRules},   {"Outbound rules", Section::kOutboundRules},
  };
  for (const auto &[text, section] : kSections) {
    if (name == text) {
      return section;
    }
  }
  return Section::kIgnored;
}

// ApplyMappings adds every "name=number" member of every mapping line to
// the service table. The whole mapping table is applied each time, so a
// second "Service mappings" section finds the first one's entries present.
int ApplyMappings(PM_policy *policy) {
  for (size_t g = 0; g < policy->mappings.size(); ++g) {
    for (const std::string &member : policy->mappings.at(g).members) {
      size_t eq = member.find('=');
      std::string name = member.substr(0, member.find_first_of("= "));
      std::string number_text = eq == std::string::npos ? "" : member.substr(eq + 1);
      if (!IsDigits(number_text)) {
        PM_LOG(0, "PM_policy_update_service_table: accepting numbers only (%s)",
               number_text.c_str());
        return PM_BAD_SERVICE_NAME;
      }
      // Saturates like the C library's conversion; the empty text is 0.
      unsigned long value = std::strtoul(number_text.c_str(), nullptr, 10);
      uint16_t number = static_cast<uint16_t>(value & 0xFFFF);
      if (number == 0) {
        number = ServiceNum(*policy, number_text);
        if (number == 0) {
          PM_LOG(0, "PM_policy_update_service_table: PM_BAD_SERVICE_NAME (%s)",
                 number_text.c_str());
          return PM_BAD_SERVICE_NAME;
        }
      }
      for (const ServiceEntry &entry : policy->services) {
        if (entry.number == number) {
          PM_LOG(0, "PM_policy_update_service_table: service num already exists(%s)", name.c_str());
          return PM_BAD_SERVICE_NAME;
        }
      }
      if (ServiceNum(*policy, name) != 0) {
        PM_LOG(0, "PM_policy_update_service_table: service name already exists(%s)", name.c_str());
        return PM_BAD_SERVICE_NAME;
      }
      if (static_cast<int16_t>(number) <= 0) {
        return PM_ILLEGAL_PARAMETER;
      }
      InsertService(policy, number, std::move(name));
    }
  }
  return PM_SUCCESS;
}

// The reader's state over one file.
class PolicyReader {
 public:
  PolicyReader(PM_policy *policy, const char *path) : policy_(policy), path_(path) {}

  int Read(FILE *file) {
    LineReader lines(file);
    std::string line;
    while (lines.Next(&line)) {
      int rc = Line(line);
      if (rc != PM_SUCCESS) {
        return rc;
      }
    }
    if (section_ == Section::kServiceMappings) {
      int rc = ApplyMappings(policy_);
      if (rc != PM_SUCCESS) {
        return rc;
      }
    }
    if (!formatted_) {
      PM_LOG(0, "PM_policy_read: missing \"#!Format...\" line.");
      return PM_BAD_POLICY_SOURCE;
    }
    ConvertRules(policy_);
    PM_LOG(1, "PM_policy_read (%s): finished successfully.", path_);
    return PM_SUCCESS;
  }

 private:
  int Line(const std::string &line) {
    static constexpr std::string_view kFormat = "#!Format";
    if (line.compare(0, kFormat.size(), kFormat) == 0) {
      const char *start = line.c_str() + kFormat.size();
      while (*start == ' ' || (*start >= '\t' && *start <= '\r')) {
        ++start;
      }
      char *end = nullptr;
      float format = std::strtof(start, &end);
      if (end != start) {
        if (format != kPolicyFormat) {
          PM_LOG(0, "PM_policy_read: PM_BAD_POLICY_SOURCE format %4.1f, expected %4.1f.",
                 static_cast<double>(format), static_cast<double>(kPolicyFormat));
          return PM_BAD_POLICY_SOURCE;
        }
        formatted_ = true;
      }
    }
    // Only a '#' in the first column makes a comment.
    if (!line.empty() && line[0] == '#') {
      return PM_SUCCESS;
    }
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos) {
      return PM_SUCCESS;
    }
    std::string_view rest(line);
    rest.remove_prefix(begin);
    if (rest[0] == '[') {
      if (section_ == Section::kServiceMappings) {
        int rc = ApplyMappings(policy_);
        if (rc != PM_SUCCESS) {
          return rc;
        }
      }
      std::string_view name = rest.substr(1);
      name = name.substr(0, name.find(']'));
      section_ = SectionNamed(std::string(name));
      return PM_SUCCESS;
    }
    switch (section_) {
      case Section::kIgnored:
        return PM_SUCCESS;
      case Section::kInboundRules:
        return RuleLine(rest, PM_INBOUND);
      case Section::kOutboundRules:
        return RuleLine(rest, PM_OUTBOUND);
      default:
        break;
    }
    size_t key_end = std::min(rest.find_first_of(" \t:"), rest.size());
    std::string key(rest.substr(0, key_end));
    std::string_view value = rest.substr(key_end);
    value.remove_prefix(std::min(value.find_first_not_of(" \t:"), value.size()));
    if (section_ == Section::kConfiguration) {
      return ConfigurationLine(key, std::string(value));
    }
    return GroupLine(std::move(key), value);
  }

  int ConfigurationLine(const std::string &key, const std::string &value) {
    if (key == "name") {
      policy_->name = value;
      return PM_SUCCESS;
    }
    // Read as a C long (saturating), compared as its low 32 bits unsigned.
    uint32_t number = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
    if ((key == "version" && number < PM_OLDEST_SUPPORTED_VERSION) ||
        (key == "oldest_supported_version" && number > PM_POLICY_VERSION)) {
      PM_LOG(0, "PM_policy_read: PM_INCOMPATIBLE_VERSIONS (%s).", path_);
      return PM_INCOMPATIBLE_VERSIONS;
    }
    return PM_SUCCESS;
  }

  int GroupLine(std::string key, std::string_view value) {
    Group group;
    group.title = std::move(key);
    int rc = zaric::pm_list_parse(value, &group.members);
    if (rc != PM_SUCCESS) {
      return rc;
    }
    switch (section_) {
      case Section::kHostGroups:
        policy_->hosts.Append(std::move(group));
        return PM_SUCCESS;
      case Section::kServiceMappings:
        policy_->mappings.Append(std::move(group));
        return PM_SUCCESS;
      case Section::kPortGroups:
        policy_->port_groups.Append(std::move(group));
        return CheckNewGroups(policy_->port_groups, &port_checked_, ValidPort,
                              "PM_policy_read: PM_BAD_PORT_NUMBER (%s).", PM_BAD_PORT_NUMBER);
      case Section::kServiceGroups:
        policy_->service_groups.Append(std::move(group));
        return CheckNewGroups(policy_->service_groups, &service_checked_, ValidService,
                              "PM_policy_read: PM_BAD_SERVICE_NAME (%s).", PM_BAD_SERVICE_NAME);
      case Section::kMethodGroups:
        policy_->method_groups.Append(std::move(group));
        return CheckNewGroups(policy_->method_groups, &method_checked_, ValidMethod,
                              "PM_policy_read: PM_BAD_METHOD_NAME (%s).", PM_BAD_METHOD_NAME);
      default:
        return PM_SUCCESS;
    }
  }

  // Every group of a checked table must pass after each line of its
  // section. A group that passed still passes once more groups exist (a
  // new group can only give its items a group to name), so each group is
  // checked once, when it is first seen.
  int CheckNewGroups(const GroupTable &table, size_t *checked,
                     bool (*valid)(const PM_policy &, const std::string &), const char *message,
                     int code) {
    for (; *checked < table.size(); ++*checked) {
      if (!CheckNames(table, table.at(*checked).members, valid, *policy_)) {
        PM_LOG(0, "%s", FormatPath(message).c_str());
        return code;
      }
    }
    return PM_SUCCESS;
  }

  std::string FormatPath(const char *message) const {
    std::string out(message);
    size_t at = out.find("%s");
    out.replace(at, 2, path_);
    return out;
  }

  int RuleLine(std::string_view rest, int direction) {
    // Fields split at ';', a run of ';' counting as one; a sixth field and
    // anything after it is ignored.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (fields.size() < 5) {
      pos = rest.find_first_not_of(';', pos);
      if (pos == std::string_view::npos) {
        break;
      }
      size_t end = std::min(rest.find(';', pos), rest.size());
      fields.emplace_back(rest.substr(pos, end - pos));
      pos = end;
    }
    if (fields.size() < 5) {
      return PM_BAD_POLICY_SOURCE;
    }
    std::vector<std::string> methods;
    int rc = zaric::pm_list_parse(fields[4], &methods);
    if (rc != PM_SUCCESS) {
      return rc;
    }
    return AddRule(policy_, direction, fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                   fields[3].c_str(), std::move(methods), 1, nullptr);
  }

  PM_policy *policy_;
  const char *path_;
  Section section_ = Section::kIgnored;
  bool formatted_ = false;
  size_t port_checked_ = 0;
  size_t service_checked_ = 0;
  size_t method_checked_ = 0;
};

}  // namespace

int PM_policy_read(PM_policy *policy, const char *path) noexcept {
  if (policy == nullptr || path == nullptr) {
    return PM_ILLEGAL_PARAMETER;
  }
  zaric::UniqueFile file(std::fopen(path, "r"));
  if (!file) {
    PM_LOG(0, "PM_policy_read: PM_FILE_OPEN_FAIL (%s).", path);
    return PM_FILE_OPEN_FAIL;
  }
  try {
    PolicyReader reader(policy, path);
    return reader.Read(file.get());
  } catch (const std::exception &) {
    return PM_NO_MEMORY;
  }
}
