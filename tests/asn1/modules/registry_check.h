// The ANY registry as the ordered start-up of the modules leaves it: the
// OID entries that the certificate-related tests look up by key, and the
// whole registry as one map.
#ifndef ZARIC_TESTS_ASN1_MODULES_REGISTRY_CHECK_H
#define ZARIC_TESTS_ASN1_MODULES_REGISTRY_CHECK_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_util.h"

namespace asn_test {

// ExpectOidEntry checks that the OID key |dotted| selects an entry with
// |anyId| whose prototype is of the class |prototype|.
inline void ExpectOidEntry(const char *dotted, int anyId, const char *prototype) {
  SCOPED_TRACE(dotted);
  std::unique_ptr<ktAsnOid> key(ktNUM2OID(dotted));
  ASSERT_NE(key, nullptr);
  ktAsnAny any;
  any.SelectByOid(*key);
  ASSERT_NE(any.Entry(), nullptr);
  EXPECT_EQ(any.Entry()->anyId, anyId);
  EXPECT_STREQ(any.Entry()->prototype->TypeName(), prototype);
}

// ExpectStartUpOidEntries checks that each OID key of the extension and
// miscellaneous modules selects the first registration's entry: its anyId
// and the class of its prototype.
inline void ExpectStartUpOidEntries() {
  struct Row {
    const char *dotted;
    int anyId;
    const char *prototype;
  } rows[] = {
      {"1.2.840.113549.1.7.1", 5, "ktAsnOcts"},
      {"1.2.840.113549.1.9.22.1", 6, "ktAsnOcts"},
      {"1.2.840.113549.1.9.23.1", 7, "ktAsnOcts"},
      {"1.3.6.1.4.1.311.20.2.3", 8, "ktAsnUTF8String"},
      {"1.3.14.3.2.7", 13, "ktAsnOcts"},
      {"1.2.840.113549.1.12.10.1.2", 14, "ktASN_EncryptedPrivateKeyInfo"},
  };
  for (const Row &row : rows) {
    ExpectOidEntry(row.dotted, row.anyId, row.prototype);
  }
}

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

#endif  // ZARIC_TESTS_ASN1_MODULES_REGISTRY_CHECK_H
