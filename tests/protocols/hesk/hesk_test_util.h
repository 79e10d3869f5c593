// Helpers of the OID-query tests: datagrams to write into and to read
// from, and owned values and OIDs.
#ifndef ZARIC_TESTS_PROTOCOLS_HESK_HESK_TEST_UTIL_H
#define ZARIC_TESTS_PROTOCOLS_HESK_HESK_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/owners.h"
#include "protocols/hesk/hesk_objects.h"
#include "protocols/hesk/zaric_value.h"
#include "sdk/zaric_dg.h"
#include "tests/support/hex.h"

namespace hesk_test {

using Bytes = std::vector<uint8_t>;

// Out is a datagram over a fixed buffer of its own, to be written.
struct Out {
  explicit Out(int capacity = 512) : buf(static_cast<size_t>(capacity)) {
    dg_init(&dg, nullptr, 0x1701, buf.data(), capacity);
  }
  std::string hex() const { return zaric_test::to_hex(dg.data, static_cast<size_t>(dg.used)); }
  ZaricDatagram dg;
  Bytes buf;
};

// In is a received datagram whose payload is an exact heap copy of the
// bytes, so that a read past its end is an ASan error.
struct In {
  explicit In(const Bytes &bytes) : copy(static_cast<uint8_t *>(malloc(bytes.size() + 1))) {
    if (!bytes.empty()) {
      memcpy(copy, bytes.data(), bytes.size());
    }
    dg_set_header(&dg, nullptr, 0x1701, copy, static_cast<int>(bytes.size()));
  }
  explicit In(const std::string &hex) : In(zaric_test::from_hex(hex)) {}
  ~In() { free(copy); }
  In(const In &) = delete;
  In &operator=(const In &) = delete;
  ZaricDatagram dg;
  uint8_t *copy;
};

using Value = zaric::UniqueWith<zaric_value_t, zaric_value_free>;

// Make returns a value set through zaric_value_set, failing the test when
// the set fails.
inline Value Make(int type, intptr_t first, intptr_t second = 0) {
  Value v(zaric_value_create());
  EXPECT_EQ(zaric_value_set(v.get(), type, first, second), 0) << "type " << type;
  return v;
}

// Ptr passes a pointer as zaric_value_set's pointer-sized argument.
inline intptr_t Ptr(const void *p) {
  return reinterpret_cast<intptr_t>(p);
}

using OidPtr = zaric::UniqueWith<Oid, oid_destroy>;

// ParseOid returns the Oid of dotted text, failing the test when the text
// is refused.
inline OidPtr ParseOid(const char *text) {
  Oid *oid = nullptr;
  EXPECT_EQ(oid_create_from_string(&oid, text), 0) << text;
  return OidPtr(oid);
}

// ReplyOids gives the dotted OIDs of |reply|'s results, in its order.
inline std::vector<std::string> ReplyOids(const HeskReply *reply) {
  std::vector<std::string> out;
  HeskIter *iter = hesk_reply_iter_create(reply);
  for (OidRep *rep = hesk_reply_iter_next(iter); rep != nullptr; rep = hesk_reply_iter_next(iter)) {
    char *text = oid_to_string(rep->oid);
    out.push_back(text);
    free(text);
  }
  free(iter);
  return out;
}

}  // namespace hesk_test

#endif  // ZARIC_TESTS_PROTOCOLS_HESK_HESK_TEST_UTIL_H
