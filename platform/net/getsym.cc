// The symbol tables and their two indexes.
#include "platform/net/getsym.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"

namespace {

constexpr const char *kDefaultNetmasks = "/etc/netmasks";
// Netmasks lines are cut to this many characters; the text buffers built from them are one byte
// longer for the NUL.
constexpr size_t kMaxLine = 255;
// Reading stops at the first chunk that would take the data past this size; that chunk and the
// rest of the file are left out.
constexpr size_t kMaxNetmasksFile = 16 * 1024 * 1024;

// A symbol source. A table with load fills the indexes in one go and is marked loaded first, so it
// runs once per process. A table without load answers each miss through get or get_name and is
// never marked, so it is asked again on the next miss.
struct Table {
  const char *name;
  bool loaded;
  void (*load)(const Table &table);
  bool (*get)(const char *name, int *value);
  const char *(*get_name)(int value);
};

void LoadProto(const Table &table);
void LoadServices(const Table &table);
void LoadNothing(const Table &table) {
  (void)table;
}
void LoadNetmasks(const Table &table);
bool HostsGet(const char *name, int *value);
const char *HostsGetName(int value);
bool NetworksGet(const char *name, int *value) {
  (void)name;
  (void)value;
  return false;
}
const char *NetworksGetName(int value) {
  (void)value;
  return nullptr;
}

// Lookups walk these in order and stop at the first table that loads or answers. A suffix after
// '_' loads the prefix's services without overwriting the number index; rpc loads nothing and
// networks never answers.
Table g_tables[] = {
    {"proto", false, LoadProto, nullptr, nullptr},
    {"services", false, LoadServices, nullptr, nullptr},
    {"services_novw", false, LoadServices, nullptr, nullptr},
    {"rpc", false, LoadNothing, nullptr, nullptr},
    {"hosts", false, nullptr, HostsGet, HostsGetName},
    {"networks", false, nullptr, NetworksGet, NetworksGetName},
    {"netmasks", false, LoadNetmasks, nullptr, nullptr},
    {"tcp", false, LoadServices, nullptr, nullptr},
    {"udp", false, LoadServices, nullptr, nullptr},
    {"tcp_novw", false, LoadServices, nullptr, nullptr},
    {"udp_novw", false, LoadServices, nullptr, nullptr},
};

// One lock over the indexes and the tables' flags. Recursive: loaders and
// lookups add symbols while getsym holds it.
std::recursive_mutex g_mu;
// Name to a chain of symbols, newest first; g_by_value maps a value's bits to its own chain. Both
// chains point at shared name strings and nothing removes a symbol, so returned names and tables
// stay valid.
HashTable *g_by_name = nullptr;
HashTable *g_by_value = nullptr;
// Table names given to sym_add that are not the tables' own: kept for the
// process, since symbols point at them.
std::list<std::string> g_other_tables;
std::string g_netmasks_path = kDefaultNetmasks;

// The variable is read on the first call only; setting it later has no effect.
bool DebugOn() {
  static const bool on = std::getenv("KT_GETSYM_DEBUG") != nullptr;
  return on;
}

void *ValueKey(int value) {
  return zaric::hash_word(static_cast<uint32_t>(value));
}

// Made on first use; when creation fails the pointer stays NULL and the next call tries again.
bool EnsureByName() {
  if (g_by_name == nullptr) {
    g_by_name = hash_create(1024, hash_str_hash, hash_str_cmp, nullptr, nullptr, nullptr,
                            "getsym.c", __LINE__);
  }
  return g_by_name != nullptr;
}

bool EnsureByValue() {
  if (g_by_value == nullptr) {
    g_by_value =
        hash_create(1024, nullptr, nullptr, nullptr, nullptr, nullptr, "getsym.c", __LINE__);
  }
  return g_by_value != nullptr;
}

// InternTable returns a table name that lives for the process.
const char *InternTable(const char *table) {
  // Built-in names are matched exactly and return the table's own literal, so such symbols need no
  // stored copy.
  for (const Table &t : g_tables) {
    if (std::strcmp(t.name, table) == 0) {
      return t.name;
    }
  }
  for (const std::string &t : g_other_tables) {
    if (t == table) {
      return t.c_str();
    }
  }
  // A list node never moves, so the c_str of every earlier entry stays valid as more are added.
  g_other_tables.emplace_back(table);
  return g_other_tables.back().c_str();
}

// InList tells whether |table| is one of the comma-separated items of
// |tables|; NULL holds every table.
bool InList(const char *table, const char *tables) {
  // Items must match whole: with tables "tcp,udp" the table udp matches on the second item, but
  // tcp_novw matches neither.
  if (tables == nullptr) {
    return true;
  }
  std::string_view rest = tables;
  std::string_view want = table;
  for (;;) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == want) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    rest = rest.substr(comma + 1);
  }
}

bool ChainHasTable(const KtSymbol *chain, const char *table) {
  for (const KtSymbol *s = chain; s != nullptr; s = s->next) {
    if (std::strcmp(s->table, table) == 0) {
      return true;
    }
  }
  return false;
}

// The name is stored, not copied: callers pass a string that outlives the symbol.
KtSymbol *NewSymbol(char *name, const char *table, int value, KtSymbol *next) {
  KtSymbol *s = static_cast<KtSymbol *>(std::malloc(sizeof(KtSymbol)));
  if (s != nullptr) {
    s->name = name;
    s->table = table;
    s->value = value;
    s->next = next;
  }
  return s;
}

// SymAddLocked is sym_add under the lock.
KtSymbol *SymAddLocked(const char *table_in, const char *name, int value, int no_overwrite) {
  // Each index holds a pointer to its chain's head node, so a new triple goes in front by
  // rewriting the head in place and pushing the head's old contents into a new node behind it.
  // Returns NULL when memory or an insert fails.
  const bool dbg = DebugOn();
  if (!EnsureByName() || !EnsureByValue()) {
    return nullptr;
  }
  const char *table = InternTable(table_in);
  if (dbg) {
    std::printf("sym_add %s (table %s value %d(0x%x)): ", name, table, value,
                static_cast<unsigned>(value));
  }
  // The name index.
  KtSymbol *chain = static_cast<KtSymbol *>(hash_lookup(g_by_name, name));
  KtSymbol *prev = nullptr;
  for (KtSymbol *s = chain; s != nullptr; prev = s, s = s->next) {
    // A symbol already holding this table and value moves to the front, and the value index is
    // left alone. Example: chain tcp:21, udp:21; adding udp 21 gives udp:21, tcp:21, with the key
    // reinserted to point at the new head. This test ignores case; InternTable does not.
    if (strcasecmp(s->table, table) == 0 && s->value == value) {
      if (prev != nullptr) {
        prev->next = s->next;
        s->next = chain;
        hash_insert(g_by_name, s->name, s);
      }
      if (dbg) {
        std::printf("already exists\n");
      }
      return s;
    }
  }
  char *shared_name = nullptr;
  if (chain != nullptr) {
    // The head keeps its place in the index and takes the new triple; its
    // old contents move behind it.
    KtSymbol *old = NewSymbol(chain->name, chain->table, chain->value, chain->next);
    if (old == nullptr) {
      return nullptr;
    }
    if (dbg) {
      std::printf("added before %d(%x) (table %s)\n", chain->value,
                  static_cast<unsigned>(chain->value), chain->table);
    }
    chain->table = table;
    chain->value = value;
    chain->next = old;
    // The new triple reuses the head's name string, so both indexes share one copy per name.
    shared_name = chain->name;
  } else {
    shared_name = strdup(name);
    KtSymbol *s = shared_name != nullptr ? NewSymbol(shared_name, table, value, nullptr) : nullptr;
    // On failure both the node and the copy are freed, leaving the indexes as they were.
    if (s == nullptr || hash_insert(g_by_name, shared_name, s) == 0) {
      std::free(s);
      std::free(shared_name);
      return nullptr;
    }
    if (dbg) {
      std::printf("added\n");
    }
  }
  if (dbg) {
    std::printf("sym_add(r) %d(0x%x): name %s table %s ", value, static_cast<unsigned>(value),
                shared_name, table);
  }
  // The number index.
  KtSymbol *vchain = static_cast<KtSymbol *>(hash_lookup(g_by_value, ValueKey(value)));
  // With no_overwrite, a value already named keeps its name: the name index has the new symbol,
  // but getname still finds the old one, which is returned here. Two services on one port loaded
  // into tcp_novw leave getname with the first.
  if (vchain != nullptr && no_overwrite) {
    if (dbg) {
      std::printf("already exists (%s=0x%x) and no overwrite\n", vchain->name,
                  static_cast<unsigned>(vchain->value));
    }
    return vchain;
  }
  // The head already has this value as its key, so only its name and table change.
  if (vchain != nullptr) {
    KtSymbol *old = NewSymbol(vchain->name, vchain->table, vchain->value, vchain->next);
    if (old == nullptr) {
      return nullptr;
    }
    if (dbg) {
      std::printf("added before %s (table %s)\n", vchain->name, vchain->table);
    }
    vchain->name = shared_name;
    vchain->table = table;
    vchain->next = old;
    return vchain;
  }
  KtSymbol *s = NewSymbol(shared_name, table, value, nullptr);
  if (s == nullptr || hash_insert(g_by_value, ValueKey(value), s) == 0) {
    std::free(s);
    return nullptr;
  }
  if (dbg) {
    std::printf(" added\n");
  }
  return s;
}

// Every protocol entry becomes name to protocol number; the database is opened before the walk and
// closed after it.
void LoadProto(const Table &table) {
  kt_setprotoent(1);
  while (struct protoent *p = zaric::getprotoent()) {
    SymAddLocked(table.name, p->p_name, p->p_proto, 0);
  }
  kt_endprotoent();
}

void LoadServices(const Table &table) {
  // "services" takes every entry; "tcp" and "tcp_novw" those of "tcp".
  std::string_view tname = table.name;
  bool no_overwrite = false;
  size_t underscore = tname.find('_');
  // Example: udp_novw filters on udp with no_overwrite set; services takes every protocol and
  // overwrites; services_novw takes every protocol without overwriting.
  if (underscore != std::string_view::npos) {
    no_overwrite = true;
    tname = tname.substr(0, underscore);
  }
  std::string filter;
  if (tname != "services") {
    filter.assign(tname);
  }
  kt_setservent(1);
  while (struct servent *s = zaric::getservent()) {
    if (filter.empty() || strcasecmp(s->s_proto, filter.c_str()) == 0) {
      SymAddLocked(table.name, s->s_name, s->s_port, no_overwrite ? 1 : 0);
    }
  }
  kt_endservent();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// CopyText makes a NUL-terminated copy of at most kMaxLine characters.
void CopyText(std::string_view text, char (&out)[kMaxLine + 1]) {
  size_t n = std::min(text.size(), kMaxLine);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// ShiftTop moves a host-order value left by whole bytes until its top byte
// is not zero.
uint32_t ShiftTop(uint32_t v) {
  // Example: 0x0000C0A8 becomes 0x00C0A800, then 0xC0A80000. Zero is returned as is, which also
  // ends the loop.
  while (v != 0 && (v & 0xFF000000u) == 0) {
    v <<= 8;
  }
  return v;
}

void LoadNetmasks(const Table &table) {
  // The e mode flag sets close-on-exec. A missing file leaves the table marked loaded and empty,
  // so it is not tried again.
  FILE *f = std::fopen(g_netmasks_path.c_str(), "re");
  if (f == nullptr) {
    return;
  }
  std::string data;
  char chunk[8192];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0 && data.size() + n <= kMaxNetmasksFile) {
    data.append(chunk, n);
  }
  std::fclose(f);
  zaric::Cursor in(data.data(), data.size());
  zaric::NetmaskEntry e;
  while (zaric::netmasks_next(&in, &e)) {
    char text[16];
    // Each network becomes a symbol named by its kt_inet_ntoa text, with the mask, in network byte
    // order, as its value.
    SymAddLocked(table.name, kt_inet_ntoa(text, e.network), static_cast<int>(e.mask), 0);
  }
}

// Only the first address counts; its four bytes are copied into the int unchanged, in network
// order.
bool HostsGet(const char *name, int *value) {
  struct hostent *h = resolver_gethostbyname(name);
  if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
    return false;
  }
  uint32_t addr = 0;
  std::memcpy(&addr, h->h_addr_list[0], sizeof(addr));
  *value = static_cast<int>(addr);
  return true;
}

// The host database is opened once per process, under the lock held by getname, its only caller.
// When no name comes back, the address text is used, so this never returns NULL and a getname
// reaching hosts always ends with a name.
const char *HostsGetName(int value) {
  static bool opened = false;
  if (!opened) {
    opened = true;
    kt_sethostent(1);
  }
  // The answer lives until the next call: getname copies it into a symbol
  // at once.
  static std::string name;
  zaric::HostLookup answer;
  uint32_t addr = static_cast<uint32_t>(value);
  if (zaric::resolver()->by_addr(addr, &answer) && !answer.name.empty()) {
    name = answer.name;
  } else {
    char text[16];
    name = kt_inet_ntoa(text, addr);
  }
  return name.c_str();
}

}  // namespace

namespace zaric {

// A line holds a network, whitespace, then a mask starting with a digit. Lines failing that, or
// whose fields do not parse, are skipped; for example, "# nets" is passed over. The mask field is
// the whole rest of the line.
bool netmasks_next(Cursor *in, NetmaskEntry *out) {
  std::string_view line;
  while (in->get_line(&line)) {
    line = line.substr(0, kMaxLine);
    if (line.empty()) {
      continue;
    }
    size_t sp = 0;
    while (sp < line.size() && !IsSpace(line[sp])) {
      ++sp;
    }
    size_t mask_at = sp;
    while (mask_at < line.size() && IsSpace(line[mask_at])) {
      ++mask_at;
    }
    if (mask_at == sp || mask_at == line.size() || line[mask_at] < '0' || line[mask_at] > '9') {
      continue;
    }
    char net_text[kMaxLine + 1];
    char mask_text[kMaxLine + 1];
    CopyText(line.substr(0, sp), net_text);
    CopyText(line.substr(mask_at), mask_text);
    uint32_t net = 0;
    uint32_t mask = 0;
    if (!inet_parse(net_text, &net) || !inet_parse(mask_text, &mask)) {
      continue;
    }
    // Both values are normalised in host order, then returned in network order.
    out->network = htonl(ShiftTop(ntohl(net)));
    out->mask = htonl(ShiftTop(ntohl(mask)));
    return true;
  }
  return false;
}

// Only a netmasks load that has not yet run reads the new path, since the table loads once.
void set_netmasks_path(const char *path) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  g_netmasks_path = path != nullptr ? path : kDefaultNetmasks;
}

}  // namespace zaric

// A NULL table or name gives NULL, as does running out of memory while interning the table name.
KtSymbol *sym_add(const char *table, const char *name, int value, int no_overwrite) noexcept try {
  if (table == nullptr || name == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  return SymAddLocked(table, name, value, no_overwrite);
} catch (const std::bad_alloc &) {
  return nullptr;
}

// Returns the holding table's name and sets *value, or NULL. Each pass takes the first symbol on
// the name's chain whose table is listed. Failing that, it walks the tables, either loading one
// and starting over or asking an on-demand table, whose answer is also added. Each load marks its
// table, so passes are bounded by the number of tables plus one.
const char *getsym(const char *name, const char *tables, int *value) noexcept try {
  const bool dbg = DebugOn();
  if (dbg) {
    zaric::error(0, 0, "getsym: name=%s, tabs=%s", name != nullptr ? name : "(nil)",
                 tables != nullptr ? tables : "(nil)");
  }
  if (name == nullptr || value == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (!EnsureByName()) {
    // "gesym" is kept as the message has always read, here and in getname.
    zaric::error(1, 0, "gesym: Failed to create symbol hash table");
    return nullptr;
  }
  for (;;) {
    const KtSymbol *chain = static_cast<const KtSymbol *>(hash_lookup(g_by_name, name));
    for (const KtSymbol *s = chain; s != nullptr; s = s->next) {
      if (InList(s->table, tables)) {
        *value = s->value;
        if (dbg) {
          zaric::error(0, 0, "getsym: result=%d (%08x)", s->value, static_cast<unsigned>(s->value));
        }
        return s->table;
      }
    }
    bool restart = false;
    for (Table &t : g_tables) {
      if (dbg) {
        zaric::error(0, 0, "getsym: checking table %s", t.name);
      }
      if (t.loaded) {
        if (dbg) {
          zaric::error(0, 0, "getsym: table %s initialized", t.name);
        }
        continue;
      }
      if (!InList(t.name, tables)) {
        if (dbg) {
          zaric::error(0, 0, "getsym: table %s not in tabs", t.name);
        }
        continue;
      }
      if (ChainHasTable(chain, t.name)) {
        if (dbg) {
          zaric::error(0, 0, "getsym: symbol already in list");
        }
        continue;
      }
      if (t.load != nullptr) {
        // Marked before it loads, so that a lookup made while loading does not
        // load it again. The load adds symbols, so the chain read above may be
        // stale: the lookup starts over.
        t.loaded = true;
        t.load(t);
        restart = true;
        break;
      }
      int v = 0;
      // The answer is added to both indexes so the next lookup finds it there; it is returned
      // whatever SymAddLocked gives back.
      if (t.get != nullptr && t.get(name, &v)) {
        if (dbg) {
          zaric::error(0, 0, "getsym: calling sym_add(%s,%s,%d(%08x))", t.name, name, v,
                       static_cast<unsigned>(v));
        }
        SymAddLocked(t.name, name, v, 0);
        *value = v;
        if (dbg) {
          zaric::error(0, 0, "getsym: result=%d (%08x)", v, static_cast<unsigned>(v));
        }
        return t.name;
      }
      if (dbg) {
        zaric::error(0, 0, "getsym: tp->getfunc(%s) failed", name);
      }
    }
    if (!restart) {
      break;
    }
  }
  if (dbg) {
    zaric::error(0, 0, "getsym: return NULL");
  }
  return nullptr;
} catch (const std::bad_alloc &) {
  return nullptr;
}

// Same scheme as getsym over the value index. Returns the name, and sets *table when table is not
// NULL; otherwise returns NULL.
const char *getname(int value, const char *tables, const char **table) noexcept try {
  const bool dbg = DebugOn();
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (!EnsureByValue()) {
    zaric::error(0, 0, "gesym: Failed to create symbol hash table");
    return nullptr;
  }
  for (;;) {
    if (dbg) {
      std::printf("getname: looking for %d(%x)", value, static_cast<unsigned>(value));
    }
    const KtSymbol *chain = static_cast<const KtSymbol *>(hash_lookup(g_by_value, ValueKey(value)));
    for (const KtSymbol *s = chain; s != nullptr; s = s->next) {
      if (InList(s->table, tables)) {
        if (table != nullptr) {
          *table = s->table;
        }
        if (dbg) {
          std::printf("return %s\n", s->name);
        }
        return s->name;
      }
    }
    bool restart = false;
    for (Table &t : g_tables) {
      if (t.loaded || !InList(t.name, tables) || ChainHasTable(chain, t.name)) {
        continue;
      }
      if (t.load != nullptr) {
        if (dbg) {
          std::printf("getname: init table %s\n", t.name);
        }
        t.loaded = true;
        t.load(t);
        restart = true;
        break;
      }
      const char *found = t.get_name != nullptr ? t.get_name(value) : nullptr;
      if (found != nullptr) {
        // The name returned is the symbol's stored copy rather than found, which may be a buffer
        // that the next HostsGetName call rewrites. A failed add ends the search with NULL.
        KtSymbol *s = SymAddLocked(t.name, found, value, 0);
        if (s == nullptr) {
          break;
        }
        if (table != nullptr) {
          *table = t.name;
        }
        if (dbg) {
          std::printf("return %s\n", s->name);
        }
        return s->name;
      }
    }
    if (!restart) {
      break;
    }
  }
  if (dbg) {
    std::printf("return %s\n", "NULL");
  }
  return nullptr;
} catch (const std::bad_alloc &) {
  return nullptr;
}
