// Reading the log-record encoding: varints, deserialize_scanf and the wire
// forms of typed values. Every read goes through a zaric::Cursor over the
// bytes that are left, and a reader works on a copy of the cursor that it
// hands back only on success, so a failure never moves the caller's
// position.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/base/herror.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_value.h"

namespace zaric {

bool oxa_get_varint(Cursor *in, uint32_t *out) {
  Cursor c = *in;
  uint32_t value = 0;
  for (size_t n = 0;; ++n) {
    uint8_t byte = 0;
    if (!c.get_u8(&byte)) {
      return false;
    }
    // The shift wraps at 32, so a sixth or later group lands on the low bits
    // again; written out because a shift of 32 or more is undefined.
    value |= static_cast<uint32_t>(byte & 0x7F) << ((7 * n) % 32);
    if ((byte & 0x80) == 0) {
      break;
    }
  }
  *in = c;
  *out = value;
  return true;
}

}  // namespace zaric

namespace {

using zaric::Cursor;

// ReadBlock reads a varint length and the bytes it announces: a value of
// 2^31 or more is a negative length, which like 0 announces no bytes
// (|*out| NULL, |*out_len| the length as read).
bool ReadBlock(Cursor *in, const uint8_t **out, int32_t *out_len) {
  Cursor c = *in;
  uint32_t raw = 0;
  if (!zaric::oxa_get_varint(&c, &raw)) {
    return false;
  }
  auto len = static_cast<int32_t>(raw);
  const uint8_t *bytes = nullptr;
  if (len > 0) {
    std::span<const uint8_t> body;
    if (!c.get_bytes(static_cast<size_t>(len), &body)) {
      return false;
    }
    bytes = body.data();
  }
  *in = c;
  *out = bytes;
  *out_len = len;
  return true;
}

bool ReadString(Cursor *in, const char **out) {
  Cursor c = *in;
  const uint8_t *bytes = nullptr;
  int32_t len = 0;
  if (!ReadBlock(&c, &bytes, &len)) {
    return false;
  }
  if (bytes != nullptr && bytes[len - 1] != 0) {
    HERROR_DEBUG(0, "String does not terminate with 0");
    return false;
  }
  *in = c;
  *out = reinterpret_cast<const char *>(bytes);
  return true;
}

bool ReadObj(OxaMap *map, Cursor *in, int expected, OxaObj **out) {
  Cursor c = *in;
  uint32_t peer = 0;
  OxaObj *obj = nullptr;
  if (!zaric::oxa_get_varint(&c, &peer) ||
      get_obj_from_index(map, static_cast<int32_t>(peer), expected, &obj) != 0) {
    return false;
  }
  *in = c;
  *out = obj;
  return true;
}

bool ReadI32(Cursor *in, intptr_t *out) {
  uint32_t v = 0;
  if (!in->get_u32(&v)) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool ReadVarintWord(Cursor *in, intptr_t *out) {
  uint32_t v = 0;
  if (!zaric::oxa_get_varint(in, &v)) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// The readers of the value types: each decodes its type's wire form into
// |*v| and returns false when it does not decode. The plain words (INT,
// PROTO, INDEX, DURATION) are ReadI32 and ReadVarintWord.
bool ReadTimeValue(Cursor *c, OxaValue *v) {
  intptr_t t = 0;
  return ReadI32(c, &t) && oxa_val_set(OXA_VAL_TIME, v, static_cast<int32_t>(t)) == 0;
}

bool ReadIpValue(Cursor *c, OxaValue *v) {
  uint32_t addr = 0;
  if (!c->copy_bytes(&addr, sizeof addr)) {
    return false;
  }
  v->value = static_cast<intptr_t>(addr);
  return true;
}

bool ReadPortValue(Cursor *c, OxaValue *v) {
  uint16_t port = 0;
  if (!c->copy_bytes(&port, sizeof port)) {
    return false;
  }
  v->value = port;
  return true;
}

// A mask is its bit count, then a block that must hold that many bits.
bool ReadMaskValue(Cursor *c, OxaValue *v) {
  uint32_t bits = 0;
  const uint8_t *bytes = nullptr;
  int32_t len = 0;
  if (!zaric::oxa_get_varint(c, &bits) || !ReadBlock(c, &bytes, &len)) {
    return false;
  }
  // The count is unsigned: 2^31 and above is simply too many bits.
  int64_t held = len > 0 ? static_cast<int64_t>(len) * 8 : 0;
  if (bits > OXA_MASK_MAX_BITS || held < static_cast<int64_t>(bits)) {
    return false;
  }
  return oxa_val_set(OXA_VAL_MASK, v, bits, bytes) == 0;
}

// Both string types; a NULL string (no bytes) does not decode.
bool ReadStringValue(Cursor *c, int type, OxaValue *v) {
  const char *s = nullptr;
  return ReadString(c, &s) && s != nullptr && oxa_val_set(type, v, s) == 0;
}

bool ReadDoubleValue(Cursor *c, OxaValue *v) {
  uint32_t w0 = 0;
  uint32_t w1 = 0;
  if (!c->get_u32(&w0) || !c->get_u32(&w1)) {
    return false;
  }
  v->value = static_cast<intptr_t>(w0);
  v->extra = static_cast<intptr_t>(w1);
  return true;
}

bool ReadBufferValue(Cursor *c, OxaValue *v) {
  const uint8_t *bytes = nullptr;
  int32_t len = 0;
  return ReadBlock(c, &bytes, &len) && oxa_val_set(OXA_VAL_BUFFER, v, len, bytes) == 0;
}

bool ReadLogIdValue(Cursor *c, OxaValue *v) {
  const uint8_t *bytes = nullptr;
  int32_t len = 0;
  if (!ReadBlock(c, &bytes, &len)) {
    return false;
  }
  OxaLogId *id = oxa_logid_create(bytes, len);
  if (id == nullptr) {
    return false;
  }
  v->value = reinterpret_cast<intptr_t>(id);
  return true;
}

bool ReadObjValue(OxaMap *map, Cursor *c, OxaValue *v) {
  OxaObj *obj = nullptr;
  if (!ReadObj(map, c, 0, &obj)) {
    return false;
  }
  v->value = reinterpret_cast<intptr_t>(obj);
  return true;
}

// ReadValueOfType decodes the wire form of |type| into |*v|: false for a
// type without one, or a form that does not decode.
bool ReadValueOfType(OxaMap *map, Cursor *c, int type, OxaValue *v) {
  switch (type) {
    case OXA_VAL_VOID:
      return true;
    case OXA_VAL_INT:
    case OXA_VAL_PROTO:
      return ReadI32(c, &v->value);
    case OXA_VAL_TIME:
      return ReadTimeValue(c, v);
    case OXA_VAL_INDEX:
    case OXA_VAL_DURATION:
      return ReadVarintWord(c, &v->value);
    case OXA_VAL_IP:
      return ReadIpValue(c, v);
    case OXA_VAL_PORT:
      return ReadPortValue(c, v);
    case OXA_VAL_MASK:
      return ReadMaskValue(c, v);
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64:
      return ReadStringValue(c, type, v);
    case OXA_VAL_DOUBLE:
      return ReadDoubleValue(c, v);
    case OXA_VAL_BUFFER:
      return ReadBufferValue(c, v);
    case OXA_VAL_LOGID:
      return ReadLogIdValue(c, v);
    case OXA_VAL_OBJ:
      return ReadObjValue(map, c, v);
    default:
      // JOKER, the unnamed 16 and codes outside the table have no wire form.
      return false;
  }
}

// ReadValueAt decodes one value of |type| from |*in|; on failure nothing
// is consumed and nothing is owned.
bool ReadValueAt(OxaMap *map, Cursor *in, int type, OxaValue *out) {
  *out = OxaValue{};
  Cursor c = *in;
  OxaValue v{};
  if (!ReadValueOfType(map, &c, type, &v)) {
    return false;
  }
  *in = c;
  *out = v;
  return true;
}

struct Decoded {
  int type;
  OxaValue *value;
};

// The readers of the letters, one each: each takes its letter's arguments
// and returns false when the field does not decode. A value ('T', 'v') is
// listed in |decoded| once it is owned.
bool ScanU8(Cursor *c, va_list *args) {
  auto *out = va_arg(*args, uint8_t *);
  return c->get_u8(out);
}

bool ScanU16(Cursor *c, va_list *args) {
  auto *out = va_arg(*args, uint16_t *);
  return c->get_u16(out);
}

bool ScanU32(Cursor *c, va_list *args) {
  auto *out = va_arg(*args, uint32_t *);
  return c->get_u32(out);
}

// 'a' and 'p': an address or a port stays in network order.
bool ScanRaw(Cursor *c, va_list *args, size_t n) {
  void *out = va_arg(*args, void *);
  return c->copy_bytes(out, n);
}

bool ScanVarint(Cursor *c, va_list *args) {
  auto *out = va_arg(*args, uint32_t *);
  return zaric::oxa_get_varint(c, out);
}

bool ScanString(Cursor *c, va_list *args) {
  auto **out = va_arg(*args, const char **);
  return ReadString(c, out);
}

bool ScanBlock(Cursor *c, va_list *args) {
  auto **out = va_arg(*args, const uint8_t **);
  auto *out_len = va_arg(*args, int32_t *);
  return ReadBlock(c, out, out_len);
}

bool ScanObj(OxaMap *map, Cursor *c, va_list *args) {
  int expected = va_arg(*args, int);
  auto **out = va_arg(*args, OxaObj **);
  return ReadObj(map, c, expected, out);
}

// 'T': a value preceded by its type.
bool ScanTypedValue(OxaMap *map, Cursor *c, va_list *args, std::vector<Decoded> *decoded) {
  auto *out_type = va_arg(*args, int32_t *);
  auto *out = va_arg(*args, OxaValue *);
  uint32_t type = 0;
  Cursor t = *c;
  if (!zaric::oxa_get_varint(&t, &type) || !ReadValueAt(map, &t, static_cast<int32_t>(type), out)) {
    return false;
  }
  *c = t;
  *out_type = static_cast<int32_t>(type);
  decoded->push_back({static_cast<int32_t>(type), out});
  return true;
}

// 'v': a value of the type the caller names.
bool ScanValue(OxaMap *map, Cursor *c, va_list *args, std::vector<Decoded> *decoded) {
  int type = va_arg(*args, int);
  auto *out = va_arg(*args, OxaValue *);
  if (!ReadValueAt(map, c, type, out)) {
    return false;
  }
  decoded->push_back({type, out});
  return true;
}

// ScanField reads the field of |letter|. Returns false when it does not
// decode; |*bad| is set for a character that is no letter.
bool ScanField(OxaMap *map, Cursor *c, char letter, va_list *args, std::vector<Decoded> *decoded,
               bool *bad) {
  switch (letter) {
    case ' ':
      return true;
    case 'c':
      return ScanU8(c, args);
    case 'h':
      return ScanU16(c, args);
    case 'd':
      return ScanU32(c, args);
    case 'a':
      return ScanRaw(c, args, 4);
    case 'p':
      return ScanRaw(c, args, 2);
    case 'z':
    case 't':
      return ScanVarint(c, args);
    case 's':
      return ScanString(c, args);
    case 'b':
      return ScanBlock(c, args);
    case 'o':
      return ScanObj(map, c, args);
    case 'T':
      return ScanTypedValue(map, c, args, decoded);
    case 'v':
      return ScanValue(map, c, args, decoded);
    default:
      *bad = true;
      return true;
  }
}

int VscanfAt(OxaMap *map, Cursor *in, const char *format, va_list *args) {
  Cursor c = *in;
  // Values decoded so far: a later failure frees them, so the caller is never
  // left owning half a result.
  std::vector<Decoded> decoded;
  auto fail = [&decoded]() {
    for (const Decoded &d : decoded) {
      oxa_val_destroy(d.type, d.value->value, d.value->extra);
      *d.value = OxaValue{};
    }
    return -1;
  };
  // The list of decoded values may fail to grow: that is a failed decode like
  // any other, not an exception through the noexcept interface.
  try {
    for (const char *f = format; *f != '\0'; ++f) {
      bool bad = false;
      if (!ScanField(map, &c, *f, args, &decoded, &bad)) {
        return fail();
      }
      if (bad) {
        HERROR_DEBUG(-1, "bad format in deserialize_scanf: %s", format);
      }
    }
  } catch (...) {
    return fail();
  }
  *in = c;
  return 0;
}

}  // namespace

int deserialize_scanf(OxaMap *map, const uint8_t *data, size_t data_len, size_t *pos,
                      const char *format, ...) noexcept {
  if (pos == nullptr || format == nullptr || *pos > data_len || (data == nullptr && data_len > 0)) {
    return -1;
  }
  Cursor in(data + *pos, data_len - *pos);
  size_t before = in.remaining();
  va_list args;
  va_start(args, format);
  int rc = VscanfAt(map, &in, format, &args);
  va_end(args);
  if (rc == 0) {
    *pos += before - in.remaining();
  }
  return rc;
}

int oxa_val_deserialize(OxaMap *map, const uint8_t *data, size_t data_len, size_t *used, int type,
                        OxaValue *out) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = OxaValue{};
  if (used == nullptr || (data == nullptr && data_len > 0)) {
    return -1;
  }
  Cursor in(data, data_len);
  if (!ReadValueAt(map, &in, type, out)) {
    return -1;
  }
  *used = data_len - in.remaining();
  return 0;
}
