/*
 * Builds the sender's outgoing log-record datagrams. Bytes and ToHex convert between hex text and
 * bytes. OutDg owns a payload buffer and a datagram that dg_init points at it, and writes the
 * session identifier into the header itself. OxaWriter appends every value through dg_printf, and
 * its text, buffer and context-object helpers are all built from Byte and Varint. After the first
 * failed write, ok_ stays false and the writer appends nothing more.
 */
#include "tools/oxa_sender/oxa_wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/kt_string.h"

namespace oxa_test {

// Bytes aborts the process on a character that is not a hex digit or on an odd digit count, so
// malformed input never yields a partial result; for example, "0a ff" gives {0x0a, 0xff}.
std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') {
      continue;
    }
    int d = zaric::hex_value(c);
    if (d < 0) {
      fprintf(stderr, "oxa_test::Bytes: not a hex digit in \"%.*s\"\n",
              static_cast<int>(hex.size()), hex.data());
      abort();
    }
    // high holds the first digit of a pair and is -1 between pairs; the second digit completes the
    // byte as high * 16 + d.
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) {
    fprintf(stderr, "oxa_test::Bytes: odd number of hex digits\n");
    abort();
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  // Two hex digits and the NUL need three bytes; for example, {0x0a, 0xff} becomes "0a ff".
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    if (i > 0) {
      out += ' ';
    }
    out += two;
  }
  return out;
}

OutDg::OutDg(int type, uint32_t session_id, int capacity)
    : buf_(static_cast<size_t>(capacity)), dg_{} {
  // buf_ is declared before dg_, so it is already sized when dg_init points the datagram at its
  // data.
  dg_init(&dg_, nullptr, type, buf_.data(), capacity);
  // The sender has no session record: the identifier goes into the header
  // as the comm would write it.
  dg_.header.session_id = htonl(session_id);
}

std::span<const uint8_t> OutDg::payload() const {
  return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(dg_.used));
}

std::vector<uint8_t> OutDg::Wire() const {
  // The header is copied as stored, so the session identifier is already in network order.
  std::vector<uint8_t> out(sizeof(ZaricDgHeader) + static_cast<size_t>(dg_.used));
  memcpy(out.data(), &dg_.header, sizeof(ZaricDgHeader));
  if (dg_.used > 0) {
    memcpy(out.data() + sizeof(ZaricDgHeader), buf_.data(), static_cast<size_t>(dg_.used));
  }
  return out;
}

OxaWriter &OxaWriter::Byte(uint8_t v) {
  // Once ok_ is false, the && skips dg_printf, so a full datagram takes no further bytes from any
  // later write.
  ok_ = ok_ && dg_printf(dg_, "c", static_cast<int>(v)) == 0;
  return *this;
}

OxaWriter &OxaWriter::U16(uint16_t v) {
  ok_ = ok_ && dg_printf(dg_, "h", static_cast<int>(v)) == 0;
  return *this;
}

OxaWriter &OxaWriter::U32(uint32_t v) {
  ok_ = ok_ && dg_printf(dg_, "d", v) == 0;
  return *this;
}

OxaWriter &OxaWriter::Varint(uint32_t v) {
  // For example, 300 (0x12C) goes as 0xAC (0x80 | 0x2C), then 300 >> 7 = 2 goes as the last byte,
  // 0x02.
  while (v >= 0x80) {
    Byte(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  return Byte(static_cast<uint8_t>(v));
}

OxaWriter &OxaWriter::Raw(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    Byte(b);
  }
  return *this;
}

OxaWriter &OxaWriter::Hex(std::string_view hex) {
  std::vector<uint8_t> bytes = Bytes(hex);
  return Raw(bytes);
}

OxaWriter &OxaWriter::Str(std::string_view text) {
  // An empty text goes as the length 0 alone, the encoding's form for no
  // text, which readers give back as NULL.
  if (text.empty()) {
    return Varint(0);
  }
  // The length counts the NUL, so "ab" goes as 03 61 62 00.
  Varint(static_cast<uint32_t>(text.size() + 1));
  Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  return Byte(0);
}

OxaWriter &OxaWriter::Buf(std::span<const uint8_t> bytes) {
  Varint(static_cast<uint32_t>(bytes.size()));
  return Raw(bytes);
}

OxaWriter &OxaWriter::Field(uint32_t peer, int value_type, std::string_view name) {
  // The layout is the object type byte, the peer index, the value type, then the name as a text.
  Byte(kObjField).Varint(peer).Varint(static_cast<uint32_t>(value_type));
  return Str(name);
}

OxaWriter &OxaWriter::Format(uint32_t peer, std::string_view name,
                             std::initializer_list<uint32_t> fields) {
  Byte(kObjFormat).Varint(peer).Varint(static_cast<uint32_t>(fields.size())).Str(name);
  for (uint32_t f : fields) {
    Varint(f);
  }
  return *this;
}

OxaWriter &OxaWriter::ResInfo(uint32_t peer, int kind, std::string_view name, uint32_t next,
                              uint32_t dflt) {
  // After the name come the varint peer indexes next and dflt.
  Byte(kObjResInfo).Varint(peer).Varint(static_cast<uint32_t>(kind)).Str(name);
  return Varint(next).Varint(dflt);
}

OxaWriter &OxaWriter::ResEntry(uint32_t info_peer) {
  return Byte(kObjResEntry).Varint(info_peer);
}

OxaWriter &OxaWriter::Uid(uint32_t peer, std::string_view text) {
  return Byte(kObjUid).Varint(peer).Str(text);
}

OxaWriter &OxaWriter::Item(uint32_t field_peer, uint32_t resinfo_peer) {
  return Varint(field_peer).Varint(resinfo_peer);
}

}  // namespace oxa_test
