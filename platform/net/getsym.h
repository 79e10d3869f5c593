// Symbol tables: names mapped to numbers through eleven named tables (hosts,
// services, protocols, netmasks and others), each filled on demand, and two
// process-wide indexes that remember every (table, name, number) triple found
// so far, one by name and one by number.
//
// The tables, in the order they are asked:
//   "proto"          every entry of the protocol file: name -> number
//   "services"       every entry of the services file: name -> port
//   "services_novw"  the same, never overwriting in the number index
//   "rpc"            always empty
//   "hosts"          asked each time: name -> first address of
//                    resolver_gethostbyname; address -> the resolver's reverse
//                    answer, else the dotted text
//   "networks"       never finds anything
//   "netmasks"       the file /etc/netmasks: dotted network -> mask
//   "tcp", "udp"     services file entries of that protocol
//   "tcp_novw", "udp_novw"  the same, never overwriting
// A port is the 16-bit network-order value of the services file taken as
// signed and widened to 32 bits; an address or a mask is the 32-bit
// network-order value.
//
// The indexes live for the process and are guarded by one lock, so any
// thread may ask. Names and table names handed out stay valid for the
// process.
#ifndef ZARIC_PLATFORM_NET_GETSYM_H
#define ZARIC_PLATFORM_NET_GETSYM_H

#include <cstdint>

#include "platform/base/cursor.h"

// One (table, name, value) triple in a chain of the name or number index.
struct KtSymbol {
  char *name;         // shared by both indexes; never freed
  const char *table;  // one of the tables' own names (or a kept copy)
  int value;
  KtSymbol *next;  // next symbol of the same key
};

// sym_add records the triple in both indexes (see the implementation for the
// chain order) and returns the number index's symbol; when the name's chain
// already holds the triple (table compared without case) it is moved to the
// front of that chain and returned. With |no_overwrite| set, a value that
// already has a chain keeps it, and its head is returned. NULL when memory
// runs out. With KT_GETSYM_DEBUG set (read once) each step prints to
// standard output.
KtSymbol *sym_add(const char *table, const char *name, int value, int no_overwrite) noexcept;

// getsym looks |name| up in the first table of the comma-separated list
// |tables| (NULL means every table; an empty list holds none) that knows it,
// loading tables on demand. Returns the table's name and sets |*value|, or
// NULL. Ends the process (status 1, "gesym: Failed to create symbol hash
// table") when the name index cannot be created.
const char *getsym(const char *name, const char *tables, int *value) noexcept;

// getname looks |value| up the same way in the number index; returns the
// name and sets |*table| (when not NULL) to the table's name, or NULL.
const char *getname(int value, const char *tables, const char **table) noexcept;

namespace zaric {

// A usable line of a netmasks file, both values in network order: the
// network and the mask, each shifted left by whole bytes until its top byte
// is not zero ("10" reads as 10.0.0.0).
struct NetmaskEntry {
  uint32_t network;
  uint32_t mask;
};

// netmasks_next reads lines of a netmasks file until one gives an entry;
// false at the end. Lines of at most 255 characters: the network is the first
// field (a dotted address of one to four parts), the mask the text after the
// first run of blanks, which must begin with a digit and parse as an address;
// other lines are skipped.
bool netmasks_next(Cursor *in, NetmaskEntry *out);

// set_netmasks_path makes the "netmasks" table read |path| instead of
// /etc/netmasks (NULL restores it); for tests. Takes effect for a table not
// yet loaded. The text is copied.
void set_netmasks_path(const char *path);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_NET_GETSYM_H
