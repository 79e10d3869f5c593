// Name resolution: the host's own addresses, host names to addresses and
// back, and the one seam through which every call to the operating system's
// resolver passes.
//
// Only IPv4 exists; addresses are 32-bit values in network byte order.
#ifndef ZARIC_PLATFORM_NET_RESOLV_H
#define ZARIC_PLATFORM_NET_RESOLV_H

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The host's own addresses

// kt_ipaddr returns the host's formal address: the first address that
// resolver_gethostbyname gives for this machine's host name, found once and
// kept for the process. Failure ends the process with status 1 after
// "kt_ipaddr: cannot get my hostname" or "kt_ipaddr: Unable to resolve ipaddr
// for %s" (0.0.0.0 and 255.255.255.255 count as failures). With
// KT_RESOLV_DEBUG set (read at the first call) every call prints "kt_ipaddr:
// Formal IP address is %s\n" to standard output.
uint32_t kt_ipaddr() noexcept;

// kt_ipaddrs fills |addrs| with at most |*count| addresses: the formal
// address first when |with_formal| is set (kt_ipaddr: fatal when it cannot be
// found), then the addresses of a lookup of this machine's host name, in
// order. |*count| becomes the number filled, also when the host name or its
// lookup fails; that number is returned too. |ignored| is not used. With
// KT_RESOLV_DEBUG set it prints "kt_ipaddrs: IP addresses are: " and "%s "
// per address and a line end to standard output.
int kt_ipaddrs(uint32_t *addrs, int *count, int ignored, int with_formal) noexcept;

// kt_my_ipaddrs gives the virtual local address alone when one is set
// (|*count| 1), else kt_ipaddrs with the formal address. Returns |*count|.
int kt_my_ipaddrs(uint32_t *addrs, int *count) noexcept;

// kt_ismyip returns the host's own addresses, built on first use from
// kt_my_ipaddrs (at most 257) and terminated with 0, with a repetition of the
// first address removed once; |*count| (when not NULL) receives their number.
// The list lives for the process. When it is empty, every call prints
// "kt_ismyip: kt_ipaddrs() failed" and returns NULL.
const uint32_t *kt_ismyip(int *count) noexcept;

// ---------------------------------------------------------------------------
// Names and addresses

// resolver_gethostbyname prints the debug line "resolver_gethostbyname:
// Performing gethostbyname for %s", then looks |name| up. An answer with at
// least one address is returned; else the localhost entry for "localhost";
// else NULL after the debug line "resolver_gethostbyname: Failed to resolve
// hostname '%s'". The entry lives in storage of the calling thread until its
// next lookup (shared with QV_gethostbyname).
struct hostent *resolver_gethostbyname(const char *name) noexcept;

// kt_gethostaddr returns the address of |name|: 0 for NULL or an empty name,
// the parsed address of a dotted text (0 for "255.255.255.255"), else the
// number of the name in the "hosts" symbol table, or 0 when unknown.
uint32_t kt_gethostaddr(const char *name) noexcept;

// kt_gethostname_e returns a name for |addr|: with |use_reverse| the official
// name of resolver_gethostbyaddr, falling back to the "hosts" table; without
// it the name of the "hosts" table (the resolver's reverse answer, else the
// dotted text). The text stays valid for the process (symbol table) or until
// the thread's next reverse lookup (resolver answer). NULL when none.
const char *kt_gethostname_e(uint32_t addr, int use_reverse) noexcept;

// kt_gethostname is kt_gethostname_e without the reverse flag.
const char *kt_gethostname(uint32_t addr) noexcept;

// resolver_gethostbyaddr looks up the name of the IPv4 address at |addr|
// (|len| 4, |type| AF_INET) and confirms it forward: the official name must
// be shorter than 256 characters and a lookup of it with "." appended must
// yield the address; aliases that fail the same test are dropped. Returns an
// entry of the calling thread (valid until its next reverse lookup) with at
// most 35 addresses and 34 aliases, or NULL when either step fails.
struct hostent *resolver_gethostbyaddr(const char *addr, int len, int type) noexcept;

namespace zaric {

// The answer of one resolver call.
struct HostLookup {
  std::string name;                  // official (canonical) name
  std::vector<std::string> aliases;  // other names
  std::vector<uint32_t> addrs;       // network order, in the resolver's order
};

// The resolver seam. Every question the system asks the operating system's
// resolver goes through these three functions, so tests can answer them.
struct ResolverOps {
  // host_name stores this machine's host name; false when there is none.
  bool (*host_name)(std::string *out);
  // by_name looks up the IPv4 addresses of |name|; false when the name is
  // unknown or has no address.
  bool (*by_name)(const char *name, HostLookup *out);
  // by_addr looks up the name of |addr| (network order); false when none.
  bool (*by_addr)(uint32_t addr, HostLookup *out);
};

// system_resolver answers with gethostname, getaddrinfo and getnameinfo.
const ResolverOps *system_resolver();

// set_resolver installs |ops| (NULL puts the system resolver back) for every
// thread and returns the one it replaces. |ops| must outlive its use.
const ResolverOps *set_resolver(const ResolverOps *ops);

// resolver returns the installed resolver.
const ResolverOps *resolver();

// host_entry_fill stores |answer| in |*storage| as a hostent; the entry
// points into the storage. Used for the per-thread results.
struct HostEntryStorage {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<char *> alias_ptrs;
  std::vector<struct in_addr> addrs;
  std::vector<char *> addr_ptrs;
  struct hostent entry = {};
};
struct hostent *host_entry_fill(HostEntryStorage *storage, const HostLookup &answer);

// forward_lookup asks the resolver for |name| and keeps an answer with at
// least one address in the calling thread's entry; NULL otherwise. May throw
// std::bad_alloc.
struct hostent *forward_lookup(const char *name);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_NET_RESOLV_H
