// The network database directory and the readers of its "services",
// "protocol" and "hosts" files.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/files/registry.h"
#include "platform/net/sk.h"

namespace {

constexpr const char *kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char *kDefaultDbPath = "/etc";
// A database path longer than this is refused, not cut: a cut path names
// another file.
constexpr size_t kMaxPath = 259;
constexpr size_t kMaxLine = 255;
constexpr size_t kExpandSize = 1024;
constexpr size_t kMaxEnvName = 511;
// Database files are a few hundred kilobytes at most; a larger file is not
// one of them.
constexpr size_t kMaxDbFile = 16 * 1024 * 1024;

thread_local char g_expand_buf[kExpandSize];

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// NextToken takes the next run of non-blank characters of |*rest|.
bool NextToken(std::string_view *rest, std::string_view *out) {
  size_t start = 0;
  while (start < rest->size() && IsBlank((*rest)[start])) {
    ++start;
  }
  if (start == rest->size()) {
    *rest = std::string_view();
    return false;
  }
  size_t end = start;
  while (end < rest->size() && !IsBlank((*rest)[end])) {
    ++end;
  }
  *out = rest->substr(start, end - start);
  *rest = rest->substr(end);
  return true;
}

// ParseDecimal reads a non-empty run of decimal digits no larger than |max|.
bool ParseDecimal(std::string_view text, long max, long *out) {
  if (text.empty()) {
    return false;
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
    if (value > max) {
      return false;
    }
  }
  *out = value;
  return true;
}

// An open database file: its whole contents and the read position. The file
// is read whole when opened, so that its lines are taken through the bounded
// cursor like any other outside bytes.
struct DbFile {
  bool open = false;
  int keep_open = 0;
  std::string data;
  zaric::Cursor in;

  void close() {
    open = false;
    data.clear();
    data.shrink_to_fit();
    in = zaric::Cursor();
  }
};

bool ReadFile(const std::string &path, std::string *out) {
  zaric::UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) {
    return false;
  }
  out->clear();
  char chunk[8192];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof(chunk), f.get());
    if (n > 0) {
      if (out->size() + n > kMaxDbFile) {
        errno = EFBIG;
        return false;
      }
      out->append(chunk, n);
    }
    if (n < sizeof(chunk)) {
      if (std::ferror(f.get())) {
        errno = EIO;
        return false;
      }
      return true;
    }
  }
}

bool DbFilePath(const char *name, std::string *out) {
  *out = kt_db_path();
  out->append("/");
  out->append(name);
  if (out->size() > kMaxPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// OpenDb opens the first of |names| that can be read; reports the last
// failure with "Can't open %s".
void OpenDb(DbFile *file, int keep_open, std::initializer_list<const char *> names) noexcept try {
  file->close();
  std::string path;
  for (const char *name : names) {
    if (DbFilePath(name, &path) && ReadFile(path, &file->data)) {
      file->open = true;
      file->keep_open = keep_open;
      file->in = zaric::Cursor(file->data.data(), file->data.size());
      return;
    }
  }
  file->data.clear();
  zaric::error(0, -1, "Can't open %s", path.c_str());
} catch (const std::bad_alloc &) {
  file->close();
  zaric::error(0, 0, "Can't open %s", "(out of memory)");
}

thread_local DbFile g_services;
thread_local DbFile g_protocols;
thread_local zaric::UniqueFile g_hosts;

thread_local struct {
  std::string name;
  std::string proto;
  char *aliases[1] = {nullptr};
  struct servent entry = {};
} g_servent;

thread_local struct {
  std::string name;
  char *aliases[1] = {nullptr};
  struct protoent entry = {};
} g_protoent;

// ReportBadLine prints a line that lacks its second field. The services
// reader shares the protocol reader's text.
void ReportBadLine(std::string_view line) {
  char text[kMaxLine + 1];
  size_t n = std::min(line.size(), kMaxLine);
  std::memcpy(text, line.data(), n);
  text[n] = '\0';
  zaric::error(0, 0, "getprotoent: bad format line '%s' in protocol file", text);
}

std::mutex g_tcpip_mu;
KtRegKey *g_tcpip_key = nullptr;

}  // namespace

namespace zaric {

bool netdb_next_line(Cursor *in, std::string_view *out) {
  std::string_view line;
  if (!in->get_line(&line)) {
    return false;
  }
  *out = line.substr(0, kMaxLine);
  return true;
}

NetdbLine netdb_parse_service_line(std::string_view line, NetdbService *out) {
  std::string_view rest = line;
  std::string_view name;
  if (!NextToken(&rest, &name) || name[0] == '#') {
    return NetdbLine::kSkip;
  }
  std::string_view second;
  if (!NextToken(&rest, &second)) {
    return NetdbLine::kBad;
  }
  size_t slash = second.find('/');
  if (slash == std::string_view::npos) {
    return NetdbLine::kBad;
  }
  long port = 0;
  std::string_view proto = second.substr(slash + 1);
  if (!ParseDecimal(second.substr(0, slash), 65535, &port) || proto.empty()) {
    return NetdbLine::kBad;
  }
  out->name = name;
  out->port = static_cast<int16_t>(htons(static_cast<uint16_t>(port)));
  out->proto = proto;
  return NetdbLine::kEntry;
}

NetdbLine netdb_parse_protocol_line(std::string_view line, NetdbProtocol *out) {
  std::string_view rest = line;
  std::string_view name;
  if (!NextToken(&rest, &name) || name[0] == '#') {
    return NetdbLine::kSkip;
  }
  std::string_view number;
  long value = 0;
  if (!NextToken(&rest, &number) || !ParseDecimal(number, INT32_MAX, &value)) {
    return NetdbLine::kBad;
  }
  out->name = name;
  out->number = static_cast<int>(value);
  return NetdbLine::kEntry;
}

}  // namespace zaric

int kt_tcpip_param(const char *name, char *buffer, size_t size) noexcept {
  if (name == nullptr || buffer == nullptr || size == 0) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_tcpip_mu);
  if (g_tcpip_key == nullptr) {
    int rc = kt_reg_open_key(kTcpipKey, 0, &g_tcpip_key);
    if (rc != KT_REG_OK) {
      g_tcpip_key = nullptr;
      // The key is absent unless someone configured a database path.
      if (rc != KT_REG_NOT_FOUND) {
        zaric::error(0, 0, "Failed to open key (%x)", static_cast<unsigned>(rc));
      }
      return -1;
    }
  }
  int type = KT_REG_NONE;
  size_t len = size;
  int rc = kt_reg_query_value(g_tcpip_key, name, &type, buffer, &len);
  if (rc == KT_REG_OK && type != KT_REG_SZ) {
    rc = KT_REG_INVALID;
  }
  if (rc != KT_REG_OK) {
    zaric::error(0, 0, "Failed to query %s (%x)", name, static_cast<unsigned>(rc));
    return -1;
  }
  buffer[len < size ? len : size - 1] = '\0';
  return 0;
}

char *kt_expand_env(const char *text) noexcept {
  std::string_view in = text != nullptr ? text : "";
  size_t out = 0;
  auto put = [&](std::string_view piece) {
    size_t n = piece.size();
    if (n > kExpandSize - 1 - out) {
      n = kExpandSize - 1 - out;
    }
    std::memcpy(g_expand_buf + out, piece.data(), n);
    out += n;
  };
  size_t i = 0;
  while (i < in.size() && out < kExpandSize - 1) {
    size_t pct = in.find('%', i);
    if (pct == std::string_view::npos) {
      put(in.substr(i));
      break;
    }
    put(in.substr(i, pct - i));
    size_t end = in.find('%', pct + 1);
    if (end == std::string_view::npos) {
      // An unterminated reference at the end is dropped.
      break;
    }
    std::string var(in.substr(pct + 1, std::min(end - pct - 1, kMaxEnvName)));
    const char *value = std::getenv(var.c_str());
    if (value != nullptr) {
      put(value);
    }
    i = end + 1;
  }
  g_expand_buf[out] = '\0';
  return g_expand_buf;
}

const char *kt_db_path() noexcept {
  static const std::string path = [] {
    char value[260];
    const char *raw =
        kt_tcpip_param("DataBasePath", value, sizeof(value)) == 0 ? value : kDefaultDbPath;
    return std::string(kt_expand_env(raw));
  }();
  return path.c_str();
}

void kt_setservent(int keep_open) noexcept {
  OpenDb(&g_services, keep_open, {"services"});
}

void kt_endservent() noexcept {
  g_services.close();
}

void kt_setprotoent(int keep_open) noexcept {
  // Linux calls the file "protocols".
  OpenDb(&g_protocols, keep_open, {"protocol", "protocols"});
}

void kt_endprotoent() noexcept {
  g_protocols.close();
}

void kt_sethostent(int keep_open) noexcept try {
  (void)keep_open;
  g_hosts.reset();
  std::string path;
  if (DbFilePath("hosts", &path)) {
    g_hosts.reset(std::fopen(path.c_str(), "re"));
  }
  if (!g_hosts) {
    zaric::error(0, -1, "Can't open %s", path.c_str());
  }
} catch (const std::bad_alloc &) {
  g_hosts.reset();
}

namespace zaric {

namespace {

// NextEntry reads lines of |file| until |parse| gives an entry, reporting
// and skipping bad lines. False at the end of the file, which closes it. The
// entry's views point into the file's contents.
template <typename Entry>
bool NextEntry(DbFile *file, NetdbLine (*parse)(std::string_view, Entry *), Entry *out) {
  std::string_view line;
  while (netdb_next_line(&file->in, &line)) {
    switch (parse(line, out)) {
      case NetdbLine::kSkip:
        continue;
      case NetdbLine::kBad:
        ReportBadLine(line);
        continue;
      case NetdbLine::kEntry:
        return true;
    }
  }
  file->close();
  return false;
}

}  // namespace

struct servent *getservent() noexcept try {
  if (!g_services.open) {
    zaric::error(0, 0, "getservent: service file is not opened");
    return nullptr;
  }
  NetdbService s;
  if (!NextEntry(&g_services, netdb_parse_service_line, &s)) {
    return nullptr;
  }
  g_servent.name.assign(s.name);
  g_servent.proto.assign(s.proto);
  g_servent.aliases[0] = nullptr;
  g_servent.entry.s_name = g_servent.name.data();
  g_servent.entry.s_aliases = g_servent.aliases;
  g_servent.entry.s_port = s.port;
  g_servent.entry.s_proto = g_servent.proto.data();
  return &g_servent.entry;
} catch (const std::bad_alloc &) {
  return nullptr;
}

struct protoent *getprotoent() noexcept try {
  if (!g_protocols.open) {
    HERROR_DEBUG(0, "protocol file is not opened");
    return nullptr;
  }
  NetdbProtocol p;
  if (!NextEntry(&g_protocols, netdb_parse_protocol_line, &p)) {
    return nullptr;
  }
  g_protoent.name.assign(p.name);
  g_protoent.aliases[0] = nullptr;
  g_protoent.entry.p_name = g_protoent.name.data();
  g_protoent.entry.p_aliases = g_protoent.aliases;
  g_protoent.entry.p_proto = p.number;
  return &g_protoent.entry;
} catch (const std::bad_alloc &) {
  return nullptr;
}

}  // namespace zaric
