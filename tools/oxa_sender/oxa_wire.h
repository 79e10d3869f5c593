// Test tool: a writer of the log-record encoding.
//
// The system only reads this encoding (the server side of the log-record
// protocol); its tests, the sender tool, the benchmark and the fuzz seeds need
// to write it. OxaWriter appends to a datagram through dg_printf, so the
// datagram's header follows every byte written:
//
//   varint       7-bit groups, lowest first, 0x80 on every byte but the last
//   'c' 'h' 'd'  1, 2, 4 bytes big-endian ('d' for int, time and proto values)
//   's'          varint length including the NUL, the bytes, the NUL
//   'b'          varint length, the bytes
//   'o'          varint peer index of a context object (0: none)
//
// Context objects (0xA02 payloads) and records (0xA01 payloads, and 0xA05
// after the 16-bit record count) are written with the helpers below.
#ifndef ZARIC_TOOLS_OXA_SENDER_OXA_WIRE_H
#define ZARIC_TOOLS_OXA_SENDER_OXA_WIRE_H

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/zaric_dg.h"

namespace oxa_test {

// Datagram types of the log-record protocol and the SDK's control types.
enum : int {
  kCreateSession = 1,
  kEnd = 3,
  kReset = 4,
  kEstablished = 5,
  kCommMayClose = 10,
  kRpcNoWaiter = 0x100,
  kVersionRequest = 0x10A,
  kVersionReply = 0x10B,
  kLog = 0xA01,
  kContext = 0xA02,
  kEchoRequest = 0xA03,
  kBatch = 0xA05,
  kEchoReply = 0xB04,
};

// Value-type codes of typed values.
enum : int {
  kVoid = 1,
  kInt = 2,
  kIp = 3,
  kPort = 4,
  kMask = 5,
  kIndex = 6,
  kString = 7,
  kString64 = 8,
  kDouble = 9,
  kBuffer = 10,
  kTime = 11,
  kDuration = 12,
  kLogId = 13,
  kObj = 14,
  kProto = 15,
};

// Object type codes of context objects.
enum : int { kObjField = 1, kObjFormat = 2, kObjResInfo = 3, kObjResEntry = 4, kObjUid = 5 };

// An outgoing datagram over its own buffer of 0x10000 bytes (the largest
// payload that travels unfragmented), built with dg_init.
class OutDg {
 public:
  explicit OutDg(int type, uint32_t session_id = 1, int capacity = 0x10000);
  OutDg(const OutDg &) = delete;
  OutDg &operator=(const OutDg &) = delete;

  ZaricDatagram *dg() { return &dg_; }
  const ZaricDatagram &get() const { return dg_; }
  std::span<const uint8_t> payload() const;
  // Wire returns the header followed by the payload.
  std::vector<uint8_t> Wire() const;

 private:
  std::vector<uint8_t> buf_;
  ZaricDatagram dg_;
};

class OxaWriter {
 public:
  explicit OxaWriter(ZaricDatagram *dg) : dg_(dg) {}

  // ok is false once a write failed (the datagram is full).
  bool ok() const { return ok_; }

  OxaWriter &Byte(uint8_t v);
  OxaWriter &U16(uint16_t v);
  OxaWriter &U32(uint32_t v);
  OxaWriter &Varint(uint32_t v);
  OxaWriter &Raw(std::span<const uint8_t> bytes);
  OxaWriter &Hex(std::string_view hex);  // pairs of hex digits; blanks skipped
  // Str writes a text with its NUL; an empty text is the length 0 alone.
  OxaWriter &Str(std::string_view text);
  OxaWriter &Buf(std::span<const uint8_t> bytes);

  // Context objects.
  OxaWriter &Field(uint32_t peer, int value_type, std::string_view name);
  OxaWriter &Format(uint32_t peer, std::string_view name, std::initializer_list<uint32_t> fields);
  OxaWriter &ResInfo(uint32_t peer, int kind, std::string_view name, uint32_t next, uint32_t dflt);
  // ResEntry writes the entry's information; the key and the result follow
  // as typed values (Typed, then the value).
  OxaWriter &ResEntry(uint32_t info_peer);
  OxaWriter &Uid(uint32_t peer, std::string_view text);
  OxaWriter &Typed(int value_type) { return Varint(static_cast<uint32_t>(value_type)); }

  // Records: the field count, then per field Item and the field's value.
  OxaWriter &Record(uint32_t n_fields) { return Varint(n_fields); }
  OxaWriter &Item(uint32_t field_peer, uint32_t resinfo_peer = 0);

 private:
  ZaricDatagram *dg_;
  bool ok_ = true;
};

// Bytes parses hex digit pairs (blanks skipped) into bytes.
std::vector<uint8_t> Bytes(std::string_view hex);

// ToHex writes bytes as lower-case hex pairs separated by blanks.
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace oxa_test

#endif  // ZARIC_TOOLS_OXA_SENDER_OXA_WIRE_H
