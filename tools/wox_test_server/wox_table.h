// Test tool: the test categorisation server's table of domains and what it
// answers for each.
//
// The table is a text file, one row per line; '#' starts a comment line,
// blank lines are skipped, fields are separated by blanks:
//
//   HOST BITS REDIRECT VALUE [ENTRY ...]
//
//   HOST      a domain, compared without regard to case
//   BITS      the set bits of the category mask, comma-separated decimal,
//             or "-" for none
//   REDIRECT  the redirection URL, or "none"
//   VALUE     the cache value, decimal, 0 to 4294967295
//   ENTRY     LOCATOR,IP,PORT,TYPE: the locator ("-": the empty text, read
//             by the client as none; it may hold commas, the last three
//             split the fields), a dotted IPv4 address, a port 0 to 65535
//             and the mask type (any int, so that an entry the client
//             refuses can be sent)
//
// A URL's host is what follows a leading "scheme://", up to the first '/',
// ':', '?' or '#'. A host matches the row of that domain or of its nearest
// parent domain (the longest HOST that is the host or ends it after a dot).
// A lookup costs one hash lookup per dot of the host.
#ifndef ZARIC_TOOLS_WOX_TEST_SERVER_WOX_TABLE_H
#define ZARIC_TOOLS_WOX_TEST_SERVER_WOX_TABLE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wox_tool {

struct TableEntry {
  std::string locator;  // "" for none
  uint32_t ip = 0;      // network order
  int port = 0;         // host order
  int mask_type = 0;
};

struct TableRow {
  std::vector<int> bits;
  std::string redirect;  // "none" for none
  uint32_t value = 0;
  std::vector<TableEntry> entries;  // in the order written
};

class Table {
 public:
  // Parse adds the rows of |text|; false, with "line N: ..." in |*error|, at
  // the first bad row (the rows before it stay). A HOST given twice keeps
  // its last row.
  bool Parse(std::string_view text, std::string *error);

  // Load reads the file at |path| and parses it; false with a message in
  // |*error| when it cannot be read or has a bad row.
  bool Load(const std::string &path, std::string *error);

  // Lookup returns the row for |url|'s host, or NULL when none matches. The
  // row lives as long as the table.
  const TableRow *Lookup(std::string_view url) const;

  size_t size() const { return rows_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, TableRow, Hash, std::equal_to<>> rows_;
};

// HostOf returns |url|'s host, lower-cased.
std::string HostOf(std::string_view url);

}  // namespace wox_tool

#endif  // ZARIC_TOOLS_WOX_TEST_SERVER_WOX_TABLE_H
