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

// read_length reads a varint length: a value of 2^31 or more is a negative
// length, which like 0 announces no bytes.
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

// ReadValueAt decodes one value of |type| from |*in|; on failure nothing
// is consumed and nothing is owned.
bool ReadValueAt(OxaMap *map, Cursor *in, int type, OxaValue *out) {
  *out = OxaValue{};
  Cursor c = *in;
  OxaValue v{};
  switch (type) {
    case OXA_VAL_VOID:
      break;
    case OXA_VAL_INT:
    case OXA_VAL_PROTO:
      if (!ReadI32(&c, &v.value)) {
        return false;
      }
      break;
    case OXA_VAL_TIME: {
      intptr_t t = 0;
      if (!ReadI32(&c, &t) || oxa_val_set(OXA_VAL_TIME, &v, static_cast<int32_t>(t)) != 0) {
        return false;
      }
      break;
    }
    case OXA_VAL_INDEX:
    case OXA_VAL_DURATION:
      if (!ReadVarintWord(&c, &v.value)) {
        return false;
      }
      break;
    case OXA_VAL_IP: {
      uint32_t addr = 0;
      if (!c.copy_bytes(&addr, sizeof addr)) {
        return false;
      }
      v.value = static_cast<intptr_t>(addr);
      break;
    }
    case OXA_VAL_PORT: {
      uint16_t port = 0;
      if (!c.copy_bytes(&port, sizeof port)) {
        return false;
      }
      v.value = port;
      break;
    }
    case OXA_VAL_MASK: {
      uint32_t bits = 0;
      const uint8_t *bytes = nullptr;
      int32_t len = 0;
      if (!zaric::oxa_get_varint(&c, &bits) || !ReadBlock(&c, &bytes, &len)) {
        return false;
      }
      // The count is unsigned: 2^31 and above is simply too many bits.
      int64_t held = len > 0 ? static_cast<int64_t>(len) * 8 : 0;
      if (bits > OXA_MASK_MAX_BITS || held < static_cast<int64_t>(bits)) {
        return false;
      }
      if (oxa_val_set(OXA_VAL_MASK, &v, bits, bytes) != 0) {
        return false;
      }
      break;
    }
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64: {
      const char *s = nullptr;
      if (!ReadString(&c, &s) || s == nullptr || oxa_val_set(type, &v, s) != 0) {
        return false;
      }
      break;
    }
    case OXA_VAL_DOUBLE: {
      uint32_t w0 = 0;
      uint32_t w1 = 0;
      if (!c.get_u32(&w0) || !c.get_u32(&w1)) {
        return false;
      }
      v.value = static_cast<intptr_t>(w0);
      v.extra = static_cast<intptr_t>(w1);
      break;
    }
    case OXA_VAL_BUFFER: {
      const uint8_t *bytes = nullptr;
      int32_t len = 0;
      if (!ReadBlock(&c, &bytes, &len) || oxa_val_set(OXA_VAL_BUFFER, &v, len, bytes) != 0) {
        return false;
      }
      break;
    }
    case OXA_VAL_LOGID: {
      const uint8_t *bytes = nullptr;
      int32_t len = 0;
      if (!ReadBlock(&c, &bytes, &len)) {
        return false;
      }
      OxaLogId *id = oxa_logid_create(bytes, len);
      if (id == nullptr) {
        return false;
      }
      v.value = reinterpret_cast<intptr_t>(id);
      break;
    }
    case OXA_VAL_OBJ: {
      OxaObj *obj = nullptr;
      if (!ReadObj(map, &c, 0, &obj)) {
        return false;
      }
      v.value = reinterpret_cast<intptr_t>(obj);
      break;
    }
    default:
      // JOKER, the unnamed 16 and codes outside the table have no wire form.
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

int VscanfAt(OxaMap *map, Cursor *in, const char *format, va_list args) {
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
  try {
    for (const char *f = format; *f != '\0'; ++f) {
      switch (*f) {
        case ' ':
          break;
        case 'c': {
          auto *out = va_arg(args, uint8_t *);
          if (!c.get_u8(out)) {
            return fail();
          }
          break;
        }
        case 'h': {
          auto *out = va_arg(args, uint16_t *);
          if (!c.get_u16(out)) {
            return fail();
          }
          break;
        }
        case 'd': {
          auto *out = va_arg(args, uint32_t *);
          if (!c.get_u32(out)) {
            return fail();
          }
          break;
        }
        case 'a': {
          void *out = va_arg(args, void *);
          if (!c.copy_bytes(out, 4)) {
            return fail();
          }
          break;
        }
        case 'p': {
          void *out = va_arg(args, void *);
          if (!c.copy_bytes(out, 2)) {
            return fail();
          }
          break;
        }
        case 'z':
        case 't': {
          auto *out = va_arg(args, uint32_t *);
          if (!zaric::oxa_get_varint(&c, out)) {
            return fail();
          }
          break;
        }
        case 's': {
          auto **out = va_arg(args, const char **);
          if (!ReadString(&c, out)) {
            return fail();
          }
          break;
        }
        case 'b': {
          auto **out = va_arg(args, const uint8_t **);
          auto *out_len = va_arg(args, int32_t *);
          if (!ReadBlock(&c, out, out_len)) {
            return fail();
          }
          break;
        }
        case 'o': {
          int expected = va_arg(args, int);
          auto **out = va_arg(args, OxaObj **);
          if (!ReadObj(map, &c, expected, out)) {
            return fail();
          }
          break;
        }
        case 'T': {
          auto *out_type = va_arg(args, int32_t *);
          auto *out = va_arg(args, OxaValue *);
          uint32_t type = 0;
          Cursor t = c;
          if (!zaric::oxa_get_varint(&t, &type) ||
              !ReadValueAt(map, &t, static_cast<int32_t>(type), out)) {
            return fail();
          }
          c = t;
          *out_type = static_cast<int32_t>(type);
          decoded.push_back({static_cast<int32_t>(type), out});
          break;
        }
        case 'v': {
          int type = va_arg(args, int);
          auto *out = va_arg(args, OxaValue *);
          if (!ReadValueAt(map, &c, type, out)) {
            return fail();
          }
          decoded.push_back({type, out});
          break;
        }
        default:
          HERROR_DEBUG(-1, "bad format in deserialize_scanf: %s", format);
          break;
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
  int rc = VscanfAt(map, &in, format, args);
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
