// The readers of the network database files on arbitrary contents: the
// services and protocol line readers and the netmasks loader's line reader.
// What they accept must survive being written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "platform/net/getsym.h"
#include "platform/net/sk.h"

namespace {

using zaric_fuzz::Check;

// True when |s| holds a space, tab or newline; the written-back lines below rely on names and
// protocols without these, since they separate the fields.
bool HasBlank(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

void ServicesAndProtocols(const uint8_t *data, size_t size) {
  zaric::Cursor in(data, size);
  std::string_view line;
  while (zaric::netdb_next_line(&in, &line)) {
    // Each line the reader hands out, entry or not, must be at most 255 characters.
    Check(line.size() <= 255, "line longer than 255");
    zaric::NetdbService s;
    if (zaric::netdb_parse_service_line(line, &s) == zaric::NetdbLine::kEntry) {
      Check(!s.name.empty() && !HasBlank(s.name) && s.name[0] != '#', "service name");
      Check(!s.proto.empty() && !HasBlank(s.proto), "service protocol");
      // The port is kept as a 16-bit value in network byte order; the range check keeps the cast
      // to uint16_t below exact, including negative values.
      Check(s.port >= INT16_MIN && s.port <= INT16_MAX, "service port");
      uint16_t net = static_cast<uint16_t>(s.port);
      // Swaps the two bytes back to a host-order number for the text: a stored 0x5000 (20480)
      // becomes 0x0050, port 80; a stored -1 becomes 65535.
      unsigned port = static_cast<unsigned>((net >> 8) | ((net & 0xFF) << 8));
      std::string again =
          std::string(s.name) + "\t" + std::to_string(port) + "/" + std::string(s.proto);
      zaric::NetdbService t;
      // The rebuilt "name<TAB>port/proto" line must parse to the same name, stored port and
      // protocol.
      Check(zaric::netdb_parse_service_line(again, &t) == zaric::NetdbLine::kEntry &&
                t.name == s.name && t.port == s.port && t.proto == s.proto,
            "service round trip");
    }
    zaric::NetdbProtocol p;
    if (zaric::netdb_parse_protocol_line(line, &p) == zaric::NetdbLine::kEntry) {
      Check(!p.name.empty() && !HasBlank(p.name) && p.number >= 0, "protocol entry");
      // Writes the protocol back as "name number", which must read back unchanged.
      std::string again = std::string(p.name) + " " + std::to_string(p.number);
      zaric::NetdbProtocol q;
      Check(zaric::netdb_parse_protocol_line(again, &q) == zaric::NetdbLine::kEntry &&
                q.name == p.name && q.number == p.number,
            "protocol round trip");
    }
  }
}

void Netmasks(const uint8_t *data, size_t size) {
  zaric::Cursor in(data, size);
  zaric::NetmaskEntry e;
  while (zaric::netmasks_next(&in, &e)) {
    char net[16];
    char mask[16];
    kt_inet_ntoa(net, e.network);
    kt_inet_ntoa(mask, e.mask);
    // Both are stored as dotted text and numbers that read back unchanged.
    std::string again = std::string(net) + " " + mask + "\n";
    zaric::Cursor in2(again.data(), again.size());
    zaric::NetmaskEntry f;
    // A second reader on the rebuilt line must give back the same network and mask.
    Check(zaric::netmasks_next(&in2, &f) && f.network == e.network && f.mask == e.mask,
          "netmask round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Both readers get the same bytes, independently.
  ServicesAndProtocols(data, size);
  Netmasks(data, size);
  return 0;
}
