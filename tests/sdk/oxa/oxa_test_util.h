// Helpers of the log-record library tests: a test-only writer of the
// encoding (the system itself only reads it) and a capture of debug lines.
//
// Writer:
//   varint  7-bit groups, lowest first, 0x80 on every byte but the last
//   's'     varint length including the NUL, the bytes, the NUL (empty: 0)
//   'b'     varint length, the bytes
#ifndef ZARIC_TESTS_SDK_OXA_TEST_UTIL_H
#define ZARIC_TESTS_SDK_OXA_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/herror.h"
#include "sdk/oxa/oxa_value.h"
#include "tests/support/hex.h"

namespace oxa_test {

using Bytes = std::vector<uint8_t>;

// Hex parses pairs of hex digits (blanks are skipped); ToHex writes
// lower-case pairs.
inline Bytes Hex(std::string_view hex) {
  return zaric_test::from_hex(hex);
}
inline std::string ToHex(const Bytes &bytes) {
  return zaric_test::to_hex(bytes);
}

class Writer {
 public:
  Writer &Byte(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer &U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  Writer &Varint(uint32_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer &Raw(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  Writer &Hex(std::string_view hex) {
    Bytes b = oxa_test::Hex(hex);
    return Raw(b.data(), b.size());
  }
  Writer &Str(std::string_view text) {
    if (text.empty()) {
      return Varint(0);
    }
    Varint(static_cast<uint32_t>(text.size() + 1));
    Raw(text.data(), text.size());
    return Byte(0);
  }
  Writer &Buf(const Bytes &bytes) {
    Varint(static_cast<uint32_t>(bytes.size()));
    return Raw(bytes.data(), bytes.size());
  }

  // Context objects.
  Writer &Field(uint32_t peer, int val_type, std::string_view name) {
    return Byte(1).Varint(peer).Varint(static_cast<uint32_t>(val_type)).Str(name);
  }
  Writer &Format(uint32_t peer, std::string_view name, const std::vector<uint32_t> &fields) {
    Byte(2).Varint(peer).Varint(static_cast<uint32_t>(fields.size())).Str(name);
    for (uint32_t f : fields) {
      Varint(f);
    }
    return *this;
  }
  Writer &ResInfo(uint32_t peer, int kind, std::string_view name, uint32_t next = 0,
                  uint32_t def = 0) {
    return Byte(3)
        .Varint(peer)
        .Varint(static_cast<uint32_t>(kind))
        .Str(name)
        .Varint(next)
        .Varint(def);
  }
  // ResEntry writes the entry's information; two Typed values follow.
  Writer &ResEntry(uint32_t info_peer) { return Byte(4).Varint(info_peer); }
  Writer &Uid(uint32_t peer, std::string_view text) { return Byte(5).Varint(peer).Str(text); }

  // Typed writes a value-type code and the value in its wire form.
  Writer &Typed(int type, const OxaValue &v) {
    Varint(static_cast<uint32_t>(type));
    return Value(type, v);
  }

  // Value writes a decoded value back in its wire form (oxa-obj values are
  // written as their peer index |obj_peer|).
  Writer &Value(int type, const OxaValue &v, uint32_t obj_peer = 0) {
    switch (type) {
      case OXA_VAL_VOID:
        return *this;
      case OXA_VAL_INT:
      case OXA_VAL_TIME:
      case OXA_VAL_PROTO:
        return U32(static_cast<uint32_t>(v.value));
      case OXA_VAL_IP: {
        auto addr = static_cast<uint32_t>(v.value);
        return Raw(&addr, 4);
      }
      case OXA_VAL_PORT: {
        auto port = static_cast<uint16_t>(v.value);
        return Raw(&port, 2);
      }
      case OXA_VAL_MASK: {
        const auto *m = reinterpret_cast<const OxaMask *>(v.value);
        Varint(m->bit_count);
        return Buf(Bytes(m->bytes, m->bytes + (m->bit_count + 7) / 8));
      }
      case OXA_VAL_INDEX:
      case OXA_VAL_DURATION:
        return Varint(static_cast<uint32_t>(v.value));
      case OXA_VAL_STRING:
      case OXA_VAL_STRING64:
        return Str(reinterpret_cast<const char *>(v.value));
      case OXA_VAL_DOUBLE:
        return U32(static_cast<uint32_t>(v.value)).U32(static_cast<uint32_t>(v.extra));
      case OXA_VAL_BUFFER: {
        const auto *b = reinterpret_cast<const OxaBuffer *>(v.value);
        return Buf(Bytes(b->bytes, b->bytes + b->length));
      }
      case OXA_VAL_LOGID: {
        const auto *id = reinterpret_cast<const OxaLogId *>(v.value);
        return Buf(Bytes(id->bytes, id->bytes + id->length));
      }
      case OXA_VAL_OBJ:
        return Varint(obj_peer);
      default:
        return *this;
    }
  }

  const Bytes &bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// DebugLines turns debug output on and collects its lines while it lives.
class DebugLines {
 public:
  DebugLines() : saved_(dodebugprt) {
    dodebugprt = 1;
    herror_set_output_func(Collect, this);
  }
  ~DebugLines() {
    herror_set_output_func(nullptr, nullptr);
    dodebugprt = saved_;
  }
  DebugLines(const DebugLines &) = delete;
  DebugLines &operator=(const DebugLines &) = delete;

  // Has is true when a collected line contains |text|.
  bool Has(std::string_view text) const {
    for (const std::string &line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  const std::vector<std::string> &lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  static int Collect(const char *text, void *data) {
    static_cast<DebugLines *>(data)->lines_.emplace_back(text);
    return 0;
  }
  int saved_;
  std::vector<std::string> lines_;
};

}  // namespace oxa_test

#endif  // ZARIC_TESTS_SDK_OXA_TEST_UTIL_H
