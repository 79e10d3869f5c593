// The whole ANY registry as one map, for tests that check which entries a
// module's initialiser left in force.
#ifndef ZARIC_TESTS_ASN1_MODULES_REGISTRY_ENTRIES_H
#define ZARIC_TESTS_ASN1_MODULES_REGISTRY_ENTRIES_H

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "asn1/runtime/asn_any.h"

namespace asn_test {

// RegistryEntries walks the registry and returns anyId -> "<key> <prototype
// class>", the key dotted or "INTEGER <n>". An anyId seen twice is a test
// failure (the map keeps the first).
inline std::map<int, std::string> RegistryEntries() {
  std::map<int, std::string> entries;
  auto visit = [](const ktAsnAnyEntry &entry, void *user) {
    auto &out = *static_cast<std::map<int, std::string> *>(user);
    char dotted[128] = "";
    std::string key = entry.oid.Length() > 0 && entry.oid.GetStr(dotted, sizeof(dotted)) == 0
                          ? std::string(dotted)
                          : "INTEGER " + std::to_string(entry.intKey.GetValue());
    std::string prototype = entry.prototype != nullptr ? entry.prototype->TypeName() : "NULL";
    EXPECT_TRUE(out.emplace(entry.anyId, key + " " + prototype).second)
        << "anyId " << entry.anyId << " twice";
  };
  EXPECT_GE(zaric::AsnAnyForEachEntry(visit, &entries), 0);
  return entries;
}

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_MODULES_REGISTRY_ENTRIES_H
