// Helpers of the URL-categorisation tests: payloads as a server writes them
// and received datagrams over exact heap copies.
#ifndef ZARIC_TESTS_PROTOCOLS_WOX_WOX_TEST_UTIL_H
#define ZARIC_TESTS_PROTOCOLS_WOX_WOX_TEST_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_dg.h"
#include "tests/sdk/sdk_test_peer.h"

namespace wox_test {

using zaric_test::Be16;
using zaric_test::Be32;
using zaric_test::BytesField;
using zaric_test::StrField;

// The NULL block: what dg_printf writes for a NULL pointer.
inline std::string NullBlock() {
  return Be32(0xFFFFFFFFu);
}

// One cache entry as the server writes it: the address in dotted form and
// the port in host order, both sent in network order.
struct Entry {
  std::string locator_field;  // a whole 's' field
  uint32_t ip;                // host order
  uint16_t port;              // host order
  std::string mask_field;     // a whole 'b' field
  uint32_t mask_type;
};

inline std::string EntryBytes(const Entry &e) {
  return e.locator_field + Be32(e.ip) + Be16(e.port) + e.mask_field + Be32(e.mask_type);
}

// CatReply is a category reply's payload.
inline std::string CatReply(uint32_t status, const std::string &mask_field,
                            const std::string &redirect, uint32_t value,
                            const std::vector<Entry> &entries) {
  std::string out = Be32(WOX_KIND_CAT) + Be32(status) + mask_field + StrField(redirect) +
                    Be32(value) + Be32(static_cast<uint32_t>(entries.size()));
  for (const Entry &e : entries) {
    out += EntryBytes(e);
  }
  return out;
}

// CatReplyCounting is a category reply with no entries whose entry count
// says |count|.
inline std::string CatReplyCounting(uint32_t count) {
  std::string out = CatReply(0, BytesField("\x01"), "none", 3, {});
  return out.replace(out.size() - 4, 4, Be32(count));
}

inline std::string DictReply(uint32_t status, uint32_t version, uint32_t mask_len,
                             const std::vector<std::string> &texts) {
  std::string out = Be32(WOX_KIND_DICT) + Be32(status) + Be32(version) +
                    Be32(static_cast<uint32_t>(texts.size())) + Be32(mask_len);
  for (const std::string &t : texts) {
    out += StrField(t);
  }
  return out;
}

// In is a received datagram of |type| whose payload is an exact heap copy,
// so that a read past its end, even by one byte, is an ASan error (no spare
// byte after it; an empty payload is a block of no bytes).
struct In {
  In(int type, const std::string &payload) : copy(static_cast<uint8_t *>(malloc(payload.size()))) {
    if (!payload.empty()) {
      memcpy(copy, payload.data(), payload.size());
    }
    dg_set_header(&dg, nullptr, type, copy, static_cast<int>(payload.size()));
  }
  ~In() { free(copy); }
  In(const In &) = delete;
  In &operator=(const In &) = delete;
  ZaricDatagram dg;
  uint8_t *copy;
};

}  // namespace wox_test

#endif  // ZARIC_TESTS_PROTOCOLS_WOX_WOX_TEST_UTIL_H
