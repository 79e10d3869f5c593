// The host's own addresses and the lookups of names and addresses.
#include "platform/net/resolv.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/base/herror.h"
#include "platform/net/getsym.h"
#include "platform/net/sk.h"

namespace {

constexpr int kMaxOwnAddrs = 257;
constexpr size_t kMaxReverseAddrs = 35;
constexpr size_t kMaxReverseAliases = 34;
// A host name has at most 255 characters; a longer answer is no name that a
// forward lookup could confirm.
constexpr size_t kMaxConfirmName = 256;

bool ResolvDebug() {
  static const bool on = std::getenv("KT_RESOLV_DEBUG") != nullptr;
  return on;
}

std::mutex g_own_mu;
uint32_t g_formal = 0;
bool g_ismyip_built = false;
uint32_t g_ismyip[kMaxOwnAddrs + 1] = {};
int g_ismyip_count = 0;

// The calling thread's reverse answer.
thread_local zaric::HostEntryStorage g_reverse;

// confirmed tells whether a lookup of |name| with "." appended (so no search
// domain is tried) yields |addr|.
bool Confirmed(const std::string &name, uint32_t addr) {
  if (name.size() >= kMaxConfirmName) {
    return false;
  }
  zaric::HostLookup answer;
  if (!zaric::resolver()->by_name((name + ".").c_str(), &answer)) {
    return false;
  }
  for (uint32_t a : answer.addrs) {
    if (a == addr) {
      return true;
    }
  }
  return false;
}

// FormalLocked finds the formal address; ends the process when it cannot.
uint32_t FormalLocked() {
  if (g_formal != 0) {
    return g_formal;
  }
  std::string host;
  if (!zaric::resolver()->host_name(&host)) {
    zaric::error(1, -1, "kt_ipaddr: cannot get my hostname");
    return 0;
  }
  struct hostent *h = resolver_gethostbyname(host.c_str());
  uint32_t addr = 0;
  if (h != nullptr && h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr) {
    std::memcpy(&addr, h->h_addr_list[0], sizeof(addr));
  }
  if (addr == 0 || addr == INADDR_NONE) {
    zaric::error(1, -1, "kt_ipaddr: Unable to resolve ipaddr for %s", host.c_str());
    return 0;
  }
  g_formal = addr;
  return addr;
}

}  // namespace

uint32_t kt_ipaddr() noexcept try {
  uint32_t addr = 0;
  {
    std::lock_guard<std::mutex> lock(g_own_mu);
    addr = FormalLocked();
  }
  if (ResolvDebug()) {
    char text[16];
    std::printf("kt_ipaddr: Formal IP address is %s\n", kt_inet_ntoa(text, addr));
  }
  return addr;
} catch (const std::bad_alloc &) {
  zaric::error(1, 0, "kt_ipaddr: cannot get my hostname");
  return 0;
}

int kt_ipaddrs(uint32_t *addrs, int *count, int ignored, int with_formal) noexcept try {
  (void)ignored;
  if (addrs == nullptr || count == nullptr) {
    return 0;
  }
  int max = *count;
  int n = 0;
  if (with_formal && n < max) {
    addrs[n++] = kt_ipaddr();
  }
  std::string host;
  zaric::HostLookup answer;
  if (zaric::resolver()->host_name(&host) && zaric::resolver()->by_name(host.c_str(), &answer)) {
    for (uint32_t a : answer.addrs) {
      if (n >= max) {
        break;
      }
      addrs[n++] = a;
    }
  }
  *count = n;
  if (ResolvDebug()) {
    std::printf("kt_ipaddrs: IP addresses are: ");
    for (int i = 0; i < n; ++i) {
      char text[16];
      std::printf("%s ", kt_inet_ntoa(text, addrs[i]));
    }
    std::printf("\n");
  }
  return n;
} catch (const std::bad_alloc &) {
  *count = 0;
  return 0;
}

int kt_my_ipaddrs(uint32_t *addrs, int *count) noexcept {
  if (addrs == nullptr || count == nullptr) {
    return 0;
  }
  if (ktvip_is_set()) {
    if (*count < 1) {
      *count = 0;
      return 0;
    }
    addrs[0] = ktvip_get_addr();
    *count = 1;
    return 1;
  }
  return kt_ipaddrs(addrs, count, 0, 1);
}

const uint32_t *kt_ismyip(int *count) noexcept {
  std::unique_lock<std::mutex> lock(g_own_mu);
  if (!g_ismyip_built) {
    // kt_my_ipaddrs takes the lock itself through kt_ipaddr.
    lock.unlock();
    uint32_t list[kMaxOwnAddrs + 1] = {};
    int n = kMaxOwnAddrs;
    kt_my_ipaddrs(list, &n);
    // Drop one repetition of the first address: the formal address is
    // usually also among the host name's addresses.
    for (int i = 1; i < n; ++i) {
      if (list[i] == list[0]) {
        std::memmove(&list[i], &list[i + 1], sizeof(list[0]) * static_cast<size_t>(n - i - 1));
        --n;
        break;
      }
    }
    lock.lock();
    if (!g_ismyip_built) {
      std::memcpy(g_ismyip, list, sizeof(list[0]) * static_cast<size_t>(n));
      g_ismyip[n] = 0;
      g_ismyip_count = n;
      g_ismyip_built = true;
    }
  }
  if (count != nullptr) {
    *count = g_ismyip_count;
  }
  if (g_ismyip_count == 0) {
    lock.unlock();
    zaric::error(0, 0, "kt_ismyip: kt_ipaddrs() failed");
    return nullptr;
  }
  return g_ismyip;
}

struct hostent *resolver_gethostbyname(const char *name) noexcept try {
  const char *shown = name != nullptr ? name : "NULL";
  HERROR_DEBUG(0, "resolver_gethostbyname: Performing gethostbyname for %s", shown);
  struct hostent *h = zaric::forward_lookup(name);
  if (h == nullptr && name != nullptr) {
    h = resolver_retrieve_hostent_if_localhost(name);
  }
  if (h == nullptr) {
    HERROR_DEBUG(0, "resolver_gethostbyname: Failed to resolve hostname '%s'", shown);
  }
  return h;
} catch (const std::bad_alloc &) {
  return nullptr;
}

uint32_t kt_gethostaddr(const char *name) noexcept {
  if (name == nullptr || name[0] == '\0') {
    return 0;
  }
  if (isipaddr(name)) {
    uint32_t addr = 0;
    zaric::inet_parse(name, &addr);
    // All bits set is what this layer returns for "not an address"
    // (kt_inet_network, peeraddr): callers could not tell it from a failure,
    // so it reads as unknown.
    return addr == INADDR_NONE ? 0 : addr;
  }
  int value = 0;
  if (getsym(name, "hosts", &value) == nullptr) {
    return 0;
  }
  return static_cast<uint32_t>(value);
}

const char *kt_gethostname_e(uint32_t addr, int use_reverse) noexcept {
  if (use_reverse) {
    struct hostent *h =
        resolver_gethostbyaddr(reinterpret_cast<const char *>(&addr), sizeof(addr), AF_INET);
    if (h != nullptr) {
      return h->h_name;
    }
  }
  return getname(static_cast<int>(addr), "hosts", nullptr);
}

const char *kt_gethostname(uint32_t addr) noexcept {
  return kt_gethostname_e(addr, 0);
}

struct hostent *resolver_gethostbyaddr(const char *addr, int len, int type) noexcept try {
  if (addr == nullptr || len != 4 || type != AF_INET) {
    return nullptr;
  }
  uint32_t a = 0;
  std::memcpy(&a, addr, sizeof(a));
  zaric::HostLookup answer;
  if (!zaric::resolver()->by_addr(a, &answer) || answer.name.empty()) {
    return nullptr;
  }
  if (answer.addrs.size() > kMaxReverseAddrs) {
    answer.addrs.resize(kMaxReverseAddrs);
  }
  if (answer.aliases.size() > kMaxReverseAliases) {
    answer.aliases.resize(kMaxReverseAliases);
  }
  // A reverse answer is only as good as the forward answer of the same name:
  // anyone who controls the address's reverse zone can claim any name.
  if (!Confirmed(answer.name, a)) {
    return nullptr;
  }
  std::vector<std::string> kept;
  for (const std::string &alias : answer.aliases) {
    if (Confirmed(alias, a)) {
      kept.push_back(alias);
    }
  }
  answer.aliases.swap(kept);
  return zaric::host_entry_fill(&g_reverse, answer);
} catch (const std::bad_alloc &) {
  return nullptr;
}
