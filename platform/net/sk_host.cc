// The resolver seam, host entries, the localhost entry and QV_gethostbyname.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"

namespace {

constexpr size_t kMaxHostName = 255;

bool SystemHostName(std::string *out) {
  // One byte beyond the name limit, so a name cut at 255 characters still has room for its
  // terminator.
  char name[kMaxHostName + 1] = {};
  if (::gethostname(name, sizeof(name)) != 0) {
    return false;
  }
  // gethostname need not terminate a cut name, so the last byte is forced. An empty name then
  // counts as failure.
  name[kMaxHostName] = '\0';
  out->assign(name);
  return !out->empty();
}

bool SystemByName(const char *name, zaric::HostLookup *out) {
  // One socket type, so that getaddrinfo gives each address once rather than
  // once per type; repeats that still occur (a name listed twice, say) are
  // dropped below, since a hostent lists an address once.
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *res = nullptr;
  if (name == nullptr || ::getaddrinfo(name, nullptr, &hints, &res) != 0) {
    return false;
  }
  // From here the address list is freed on every return.
  zaric::UniqueWith<struct addrinfo, ::freeaddrinfo> hold(res);
  // Falls back to the queried name when no canonical name came back.
  out->name = res->ai_canonname != nullptr ? res->ai_canonname : name;
  out->aliases.clear();
  out->addrs.clear();
  for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    // Skips any entry that is not IPv4 or is too short to read as a sockaddr_in.
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in)) {
      continue;
    }
    uint32_t a = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
    if (std::find(out->addrs.begin(), out->addrs.end(), a) == out->addrs.end()) {
      out->addrs.push_back(a);
    }
  }
  // Fails when no IPv4 address survived, which callers treat as a failed lookup.
  return !out->addrs.empty();
}

bool SystemByAddr(uint32_t addr, zaric::HostLookup *out) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  // NI_NAMEREQD: without a name getnameinfo would answer the dotted text,
  // which callers would take for the address's name.
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin), host,
                    sizeof(host), nullptr, 0, NI_NAMEREQD) != 0) {
    return false;
  }
  out->name = host;
  out->aliases.clear();
  // The answer lists only the queried address, as its one entry.
  out->addrs.assign(1, addr);
  return true;
}

const zaric::ResolverOps kSystemResolver = {SystemHostName, SystemByName, SystemByAddr};
// Atomic, so set_resolver may swap the ops from any thread while lookups load them.
std::atomic<const zaric::ResolverOps *> g_resolver{&kSystemResolver};

// The per-thread answer of the forward lookups.
thread_local zaric::HostEntryStorage g_lookup;

// The localhost entry: built once, then never changed or freed, so any
// thread may read it.
std::mutex g_localhost_mu;
// Stays NULL until a build succeeds. It is read and set only under g_localhost_mu.
zaric::HostEntryStorage *g_localhost = nullptr;

}  // namespace

namespace zaric {

const ResolverOps *system_resolver() {
  return &kSystemResolver;
}

const ResolverOps *set_resolver(const ResolverOps *ops) {
  // NULL restores the system resolver. The previous ops are returned so a caller can put them
  // back.
  return g_resolver.exchange(ops != nullptr ? ops : &kSystemResolver);
}

const ResolverOps *resolver() {
  return g_resolver.load();
}

// The strings and in_addr vectors are filled completely before any pointer into them is taken,
// because a later push_back could move them. Each pointer list ends in NULL. Two addresses a and b
// give addr_ptrs {&addrs[0], &addrs[1], NULL}. The entry points into |s| and is valid until |s| is
// filled again.
struct hostent *host_entry_fill(HostEntryStorage *s, const HostLookup &answer) {
  s->name = answer.name;
  s->aliases = answer.aliases;
  s->alias_ptrs.clear();
  for (std::string &a : s->aliases) {
    s->alias_ptrs.push_back(a.data());
  }
  s->alias_ptrs.push_back(nullptr);
  s->addrs.clear();
  for (uint32_t a : answer.addrs) {
    struct in_addr in = {};
    in.s_addr = a;
    s->addrs.push_back(in);
  }
  s->addr_ptrs.clear();
  for (struct in_addr &in : s->addrs) {
    s->addr_ptrs.push_back(reinterpret_cast<char *>(&in));
  }
  s->addr_ptrs.push_back(nullptr);
  s->entry.h_name = s->name.data();
  s->entry.h_aliases = s->alias_ptrs.data();
  s->entry.h_addrtype = AF_INET;
  s->entry.h_length = 4;
  s->entry.h_addr_list = s->addr_ptrs.data();
  return &s->entry;
}

// forward_lookup asks the resolver for |name| and keeps the answer in the
// calling thread's entry; NULL when it has no address.
struct hostent *forward_lookup(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  HostLookup answer;
  // An answer without addresses is a failure even when by_name reports success.
  if (!resolver()->by_name(name, &answer) || answer.addrs.empty()) {
    return nullptr;
  }
  // g_lookup belongs to this thread, so the thread's next lookup overwrites this entry.
  return host_entry_fill(&g_lookup, answer);
}

}  // namespace zaric

struct hostent *resolver_retrieve_localhost_hostent() noexcept try {
  // The lock is held through the build, so one thread builds the entry and later calls return it.
  std::lock_guard<std::mutex> lock(g_localhost_mu);
  if (g_localhost != nullptr) {
    return &g_localhost->entry;
  }
  zaric::HostLookup answer;
  // The name comes through the resolver ops, so a replaced resolver supplies it too.
  if (!zaric::resolver()->host_name(&answer.name)) {
    HERROR_DEBUG(0, "resolver_retrieve_localhost_hostent: Unable to retrieve local host name");
    return nullptr;
  }
  if (answer.name.size() > kMaxHostName) {
    answer.name.resize(kMaxHostName);
  }
  answer.addrs.push_back(htonl(INADDR_LOOPBACK));
  auto storage = std::make_unique<zaric::HostEntryStorage>();
  zaric::host_entry_fill(storage.get(), answer);
  // Released only after the fill: a bad_alloc during the fill frees the storage and leaves
  // g_localhost NULL, so the next call tries again.
  g_localhost = storage.release();
  HERROR_DEBUG(0,
               "resolver_retrieve_localhost_hostent: Successfully initialized 'localhost' hostent");
  return &g_localhost->entry;
} catch (const std::bad_alloc &) {
  HERROR_DEBUG(0, "resolver_retrieve_localhost_hostent: Failed to allocate addresses list");
  return nullptr;
}

struct hostent *resolver_retrieve_hostent_if_localhost(const char *name) noexcept {
  if (name == nullptr) {
    HERROR_DEBUG(0, "resolver_retrieve_hostent_if_localhost: NULL parameters");
    return nullptr;
  }
  // Exact match only, so "LOCALHOST" or "localhost." gets NULL.
  if (std::strcmp(name, "localhost") != 0) {
    return nullptr;
  }
  struct hostent *h = resolver_retrieve_localhost_hostent();
  if (h == nullptr) {
    HERROR_DEBUG(0,
                 "resolver_retrieve_hostent_if_localhost: Failed to resolve 'localhost' hostname "
                 "to 127.0.0.1");
    return nullptr;
  }
  HERROR_DEBUG(
      0, "resolver_retrieve_hostent_if_localhost: Resolved 'localhost' hostname to 127.0.0.1");
  return h;
}

struct hostent *QV_gethostbyname(const char *name) noexcept try {
  struct hostent *h = zaric::forward_lookup(name);
  // The built-in entry is used only after the resolver failed, so a resolver answer for
  // "localhost" takes precedence.
  if (h == nullptr && name != nullptr) {
    h = resolver_retrieve_hostent_if_localhost(name);
  }
  if (h == nullptr) {
    HERROR_DEBUG(0, "QV_gethostbyname: Failed to resolve hostname '%s'",
                 name != nullptr ? name : "NULL");
  }
  return h;
} catch (const std::bad_alloc &) {
  return nullptr;
}
