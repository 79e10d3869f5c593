// The policy manager on any bytes: read as a policy file, then asked a few
// queries before and after a default DN is set, with the debug dump on.
//
// What it checks beyond clean memory use and bounded time (groups nested
// and repeated are walked, not expanded): a query answers 0 with at least
// one method, since a rule's methods and every method group of a file are
// never empty, and a rule added at run time can be removed again.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "securechannel/policy/policy.h"

namespace {

struct Session {
  int direction;
  const char *source;
  const char *destination;
  uint16_t port;
  const char *service;
};

constexpr Session kSessions[] = {
    {PM_INBOUND, "me", "host1", 1, "oxa"},
    {PM_INBOUND, "127.0.0.1", "127.0.0.1", 40000, "hesk"},
    {PM_OUTBOUND, "me", "cn=host1,o=acme", 80, "oxa"},
    {PM_OUTBOUND, "cn=me,o=acme", "p1", 0, "wox"},
};

// Ask runs every session.
void Ask(PM_policy *policy) {
  for (const Session &s : kSessions) {
    PM_session *session = PM_session_init(s.source, s.destination, s.direction, s.port, s.service);
    zaric_fuzz::Check(session != nullptr, "session");
    int count = 0;
    PM_method **methods = nullptr;
    zaric_fuzz::Check(PM_policy_query(policy, session, &count, &methods) == 0, "query");
    zaric_fuzz::Check(count >= 1, "empty answer");
    pm_methods_free(count, methods);
    PM_session_destroy(session);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    zaric_fuzz::Quiet();
    zaric::asn1_modules_init();
    setenv("PM_DEBUG_LEVEL", "3", 1);
    return true;
  }();
  (void)ready;
  // One in-memory file for the whole run, reached by an absolute path.
  static int fd = memfd_create("sc_policy", MFD_CLOEXEC);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  PM_policy *policy = PM_policy_create("fuzz");
  zaric_fuzz::Check(policy != nullptr, "create");
  if (PM_policy_read(policy, path.c_str()) == 0) {
    PM_policy_set_local_names(policy, "me, 127.0.0.1");
    Ask(policy);
    PM_apply_default_dn(policy, "\"cn=me,o=acme\"");
    Ask(policy);
    PM_policy_match_name_list(policy, "host1, \"cn=p1,o=acme\"", "cn=host1,o=acme");
    PM_pattern *pattern = PM_pattern_create(nullptr, "ANY", PM_INBOUND, "ANY", "ANY");
    PM_method *method = PM_method_create("local_ipcheck");
    PM_rule *rule = nullptr;
    zaric_fuzz::Check(PM_policy_add_rule(policy, pattern, 1, &method, 0, &rule) == 0, "add");
    Ask(policy);
    zaric_fuzz::Check(PM_policy_remove_rule(policy, rule) == 0, "remove");
    PM_method_destroy(method);
    PM_pattern_destroy(pattern);
  } else {
    PM_policy_dump(policy);
  }
  PM_policy_destroy(policy);
  return 0;
}
