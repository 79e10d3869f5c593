// Dotted addresses and the virtual local address.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net/sk.h"

namespace {

thread_local char g_ntoa_buf[16];
thread_local char g_ntoa_static_buf[16];

struct VirtualAddr {
  std::string name;
  int is_set;
  uint32_t addr;
};

const VirtualAddr &GetVirtualAddr() {
  // Read once: the address must not change under a running process.
  static const VirtualAddr vip = [] {
    VirtualAddr v;
    const char *env = std::getenv("MSP_SOMEIP_ADDR");
    v.name = env != nullptr ? env : "localhost";
    // The test is on the text, so MSP_SOMEIP_ADDR=localhost counts as unset, yet addr becomes
    // INADDR_NONE because inet_parse rejects that text.
    v.is_set = v.name != "localhost" ? 1 : 0;
    if (env == nullptr) {
      v.addr = 0;
    } else if (!zaric::inet_parse(env, &v.addr)) {
      v.addr = INADDR_NONE;
    }
    return v;
  }();
  return vip;
}

}  // namespace

namespace zaric {

bool inet_parse(const char *text, uint32_t *out_addr) {
  // inet_aton, not inet_addr: inet_addr's failure value is also the answer
  // for "255.255.255.255", which must parse.
  struct in_addr in = {};
  if (text == nullptr || ::inet_aton(text, &in) == 0) {
    return false;
  }
  *out_addr = in.s_addr;
  return true;
}

}  // namespace zaric

char *kt_inet_ntoa(char *buffer, uint32_t addr) noexcept {
  char *out = buffer != nullptr ? buffer : g_ntoa_buf;
  unsigned char b[4];
  std::memcpy(b, &addr, sizeof(b));
  std::snprintf(out, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return out;
}

char *kt_inet_ntoa_static(uint32_t addr) noexcept {
  return kt_inet_ntoa(g_ntoa_static_buf, addr);
}

uint32_t kt_inet_network(const char *text) noexcept {
  uint32_t addr = 0;
  if (!zaric::inet_parse(text, &addr)) {
    return INADDR_NONE;
  }
  // inet_parse yields network order, and callers of this function get host order.
  return ntohl(addr);
}

int isipaddr(const char *text) noexcept {
  uint32_t addr = 0;
  return zaric::inet_parse(text, &addr) ? 1 : 0;
}

int kt_inet_isaddr(const char *text) noexcept {
  return isipaddr(text);
}

const char *ktvip_get_name() noexcept {
  return GetVirtualAddr().name.c_str();
}

int ktvip_is_set() noexcept {
  return GetVirtualAddr().is_set;
}

uint32_t ktvip_get_addr() noexcept {
  return GetVirtualAddr().addr;
}
