/*
 * Reads a text table of domains into a hash map keyed by lower-cased host, and finds the row for a
 * URL's host or its nearest parent domain. Load reads a whole file and hands it to Parse. Parse
 * splits each line into blank-separated fields, converts the bits, value and comma-packed entries
 * through the helpers above it, and lets a repeated host replace its earlier row. Lookup takes the
 * host from HostOf and drops leading labels until a row is found.
 */
#include "tools/wox_test_server/wox_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/base/cursor.h"

namespace wox_tool {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of blanks separate fields, and leading or trailing blanks give no empty field: "  a\tb "
// yields {"a", "b"}.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

template <typename T>
bool Number(std::string_view text, T low, T high, T *out) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses partial numbers such as "12x". An out-of-type value fails through ec.
  // from_chars also refuses a leading '+' or blank.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low ||
      v > high) {
    return false;
  }
  *out = v;
  return true;
}

void Lower(std::string *s) {
  for (char &c : *s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

bool ParseBits(std::string_view text, std::vector<int> *bits) {
  if (text == "-") {
    return true;
  }
  // Each comma-separated piece must be a non-negative int, so "3,,5" or a trailing comma fails on
  // the empty piece. Duplicates are kept.
  while (true) {
    size_t comma = text.find(',');
    int bit = 0;
    if (!Number<int>(text.substr(0, comma), 0, INT32_MAX, &bit)) {
      return false;
    }
    bits->push_back(bit);
    if (comma == text.npos) {
      return true;
    }
    text.remove_prefix(comma + 1);
  }
}

// ParseEntry reads LOCATOR,IP,PORT,TYPE; the locator may hold commas, so
// the fields are split from the right.
bool ParseEntry(std::string_view text, TableEntry *entry) {
  std::string_view parts[4];
  for (int i = 3; i > 0; --i) {
    size_t comma = text.rfind(',');
    if (comma == text.npos) {
      return false;
    }
    parts[i] = text.substr(comma + 1);
    text = text.substr(0, comma);
  }
  parts[0] = text;
  entry->locator = parts[0] == "-" ? "" : std::string(parts[0]);
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string ip(parts[1]);
  in_addr addr;
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
    return false;
  }
  entry->ip = addr.s_addr;
  return Number<int>(parts[2], 0, 65535, &entry->port) &&
         Number<int>(parts[3], INT32_MIN, INT32_MAX, &entry->mask_type);
}

}  // namespace

bool Table::Parse(std::string_view text, std::string *error) {
  // Room for a row per line up front: a large table then never rehashes.
  rows_.reserve(rows_.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  zaric::Cursor in(text.data(), text.size());
  std::string_view line;
  // number counts every line, skipped ones included, so an error names the line as it stands in
  // the text.
  for (int number = 1; in.get_line(&line); ++number) {
    std::vector<std::string_view> f = Fields(line);
    // Fields never yields an empty field, so f[0][0] exists.
    if (f.empty() || f[0][0] == '#') {
      continue;
    }
    // Rows inserted before the bad line stay in the table.
    auto bad = [&](const char *what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (f.size() < 4) {
      return bad("needs HOST BITS REDIRECT VALUE");
    }
    TableRow row;
    if (!ParseBits(f[1], &row.bits)) {
      return bad("bad BITS");
    }
    row.redirect = std::string(f[2]);
    if (!Number<uint32_t>(f[3], 0, UINT32_MAX, &row.value)) {
      return bad("bad VALUE");
    }
    for (size_t i = 4; i < f.size(); ++i) {
      TableEntry entry;
      if (!ParseEntry(f[i], &entry)) {
        return bad("bad ENTRY (LOCATOR,IP,PORT,TYPE)");
      }
      row.entries.push_back(std::move(entry));
    }
    std::string host(f[0]);
    Lower(&host);
    rows_.insert_or_assign(std::move(host), std::move(row));
  }
  return true;
}

bool Table::Load(const std::string &path, std::string *error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  // fread returns 0 both at the end and on an error, so ferror tells them apart.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = "cannot read " + path;
    return false;
  }
  if (!Parse(text, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

const TableRow *Table::Lookup(std::string_view url) const {
  std::string host = HostOf(url);
  std::string_view rest = host;
  // The host itself, then each parent domain: the first found is the
  // longest match.
  while (true) {
    // The transparent Hash and equal_to<> let find take the string_view without building a string.
    auto it = rows_.find(rest);
    if (it != rows_.end()) {
      return &it->second;
    }
    // "a.b.example.com" tries itself, then "b.example.com", "example.com" and "com".
    size_t dot = rest.find('.');
    if (dot == rest.npos) {
      return nullptr;
    }
    rest.remove_prefix(dot + 1);
  }
}

std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != url.npos && url.find_first_of("/?#") > scheme) {
    url.remove_prefix(scheme + 3);
  }
  std::string host(url.substr(0, url.find_first_of("/:?#")));
  Lower(&host);
  return host;
}

}  // namespace wox_tool
