// Typed values of the log-record protocol: building, copying, freeing,
// hashing and comparing them, and log identifiers.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/containers/hash.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_internal.h"
#include "sdk/oxa/oxa_value.h"

namespace {

// The 4 zero bytes after a mask's or buffer's bytes belong to the record that
// is hashed.
constexpr size_t kRecordPad = 4;

// Rounds the bit count up to whole bytes (9 bits give 2, 0 gives 0); the size_t cast keeps the +7
// from wrapping near UINT32_MAX.
size_t MaskBytes(uint32_t bits) {
  return (static_cast<size_t>(bits) + 7) / 8;
}

// The header, the mask bytes and the zeroed pad are one calloc block, so one free releases the
// mask, and hashing the whole record reads only zeroed or copied bytes; |bytes| is read only when
// there are bits.
OxaMask *MaskNew(uint32_t bits, const uint8_t *bytes) {
  size_t n = MaskBytes(bits);
  auto *m = static_cast<OxaMask *>(calloc(1, sizeof(OxaMask) + n + kRecordPad));
  if (m == nullptr) {
    return nullptr;
  }
  m->bit_count = bits;
  if (n > 0) {
    memcpy(m->bytes, bytes, n);
  }
  return m;
}

// A negative length makes an empty buffer rather than a failure.
OxaBuffer *BufferNew(int32_t len, const uint8_t *bytes) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  auto *b = static_cast<OxaBuffer *>(calloc(1, sizeof(OxaBuffer) + n + kRecordPad));
  if (b == nullptr) {
    return nullptr;
  }
  b->length = static_cast<int32_t>(n);
  if (n > 0) {
    memcpy(b->bytes, bytes, n);
  }
  return b;
}

// Owning value types keep a pointer in the value word; As and WordOf convert between the two.
template <typename T>
T *As(intptr_t word) {
  return reinterpret_cast<T *>(word);
}

template <typename T>
intptr_t WordOf(T *p) {
  return reinterpret_cast<intptr_t>(p);
}

// |out| is zeroed first, so a failure leaves both words 0 and nothing to free. Owning types copy
// what they are given, so the caller keeps its own inputs.
int Vset(int type, OxaValue *out, va_list args) {
  *out = OxaValue{};
  switch (type) {
    case OXA_VAL_VOID:
      return 0;
    case OXA_VAL_PORT:
      // The port is read as int because a uint16_t argument is promoted; only the low 16 bits are
      // kept, so 70000 becomes 4464.
      out->value = static_cast<uint16_t>(va_arg(args, int));
      return 0;
    case OXA_VAL_MASK: {
      uint32_t bits = va_arg(args, uint32_t);
      const auto *bytes = va_arg(args, const uint8_t *);
      if (bits > OXA_MASK_MAX_BITS || (bits > 0 && bytes == nullptr)) {
        return -1;
      }
      OxaMask *m = MaskNew(bits, bytes);
      if (m == nullptr) {
        return -1;
      }
      out->value = WordOf(m);
      return 0;
    }
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64: {
      const char *s = va_arg(args, const char *);
      if (s == nullptr || (type == OXA_VAL_STRING64 && strlen(s) >= 64)) {
        return -1;
      }
      char *copy = zaric::copy_text(s);
      if (copy == nullptr) {
        return -1;
      }
      out->value = WordOf(copy);
      return 0;
    }
    case OXA_VAL_DOUBLE:
      // The two 32-bit halves are stored as they are; oxa_val_double decodes them.
      out->value = static_cast<intptr_t>(va_arg(args, uint32_t));
      out->extra = static_cast<intptr_t>(va_arg(args, uint32_t));
      return 0;
    case OXA_VAL_BUFFER: {
      int32_t len = va_arg(args, int32_t);
      const auto *bytes = va_arg(args, const uint8_t *);
      if (len > 0 && bytes == nullptr) {
        return -1;
      }
      OxaBuffer *b = BufferNew(len, bytes);
      if (b == nullptr) {
        return -1;
      }
      out->value = WordOf(b);
      return 0;
    }
    // A negative time is not an error: it is logged and stored as 0.
    case OXA_VAL_TIME: {
      int32_t t = va_arg(args, int32_t);
      if (t < 0) {
        HERROR_DEBUG(0, "'time' field value is invalid");
        t = 0;
      }
      out->value = t;
      return 0;
    }
    // A NULL identifier succeeds with a value word of 0.
    case OXA_VAL_LOGID: {
      const auto *id = va_arg(args, const OxaLogId *);
      if (id == nullptr) {
        return 0;
      }
      OxaLogId *copy = oxa_logid_dup(id);
      if (copy == nullptr) {
        return -1;
      }
      out->value = WordOf(copy);
      return 0;
    }
    // The word types are read as intptr_t, so callers must pass an argument of that width.
    case OXA_VAL_INT:
    case OXA_VAL_IP:
    case OXA_VAL_INDEX:
    case OXA_VAL_DURATION:
    case OXA_VAL_OBJ:
    case OXA_VAL_PROTO:
    case OXA_VAL_RAW:
      out->value = va_arg(args, intptr_t);
      return 0;
    default:
      return -1;
  }
}

int WordCmp(intptr_t a, intptr_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// NULL against a string gives 1, not an order; two NULLs are equal.
int TextCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 0 : 1;
  }
  return strcmp(a, b);
}

}  // namespace

// A NULL |out| returns -1 before any argument is read.
int oxa_val_set(int type, OxaValue *out, ...) noexcept {
  if (out == nullptr) {
    return -1;
  }
  va_list args;
  va_start(args, out);
  int rc = Vset(type, out, args);
  va_end(args);
  return rc;
}

// Owning types are copied deeply through oxa_val_set or copy_text, so the copy is freed
// independently of the source. A NULL source pointer gives a zeroed value and 0. An unknown type
// gives OXA_VAL_BAD_TYPE with |out| zeroed. Only the word types copy |extra|.
int oxa_val_dup(int type, intptr_t value, intptr_t extra, OxaValue *out) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = OxaValue{};
  if (type < OXA_VAL_VOID || type > OXA_VAL_RAW) {
    HERROR_DEBUG(0, "Unknown type %d in oxa_val_dup", type);
    return OXA_VAL_BAD_TYPE;
  }
  switch (type) {
    case OXA_VAL_MASK: {
      const auto *m = As<const OxaMask>(value);
      if (m == nullptr) {
        return 0;
      }
      // bit_count is passed as uint32_t to match what Vset's va_arg reads.
      return oxa_val_set(type, out, m->bit_count, static_cast<const uint8_t *>(m->bytes));
    }
    case OXA_VAL_BUFFER: {
      const auto *b = As<const OxaBuffer>(value);
      if (b == nullptr) {
        return 0;
      }
      return oxa_val_set(type, out, b->length, static_cast<const uint8_t *>(b->bytes));
    }
    // Strings are copied directly, without the 64-character check that oxa_val_set makes for
    // STRING64.
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64: {
      const char *s = As<const char>(value);
      if (s == nullptr) {
        return 0;
      }
      char *copy = zaric::copy_text(s);
      if (copy == nullptr) {
        return -1;
      }
      out->value = WordOf(copy);
      return 0;
    }
    case OXA_VAL_LOGID:
      return oxa_val_set(type, out, As<const OxaLogId>(value));
    default:
      out->value = value;
      out->extra = extra;
      return 0;
  }
}

// Only the heap-backed types free anything. Each is a single block, except identifiers, which also
// hold a byte array. The extra word is never used here.
void oxa_val_destroy(int type, intptr_t value, intptr_t) noexcept {
  switch (type) {
    case OXA_VAL_MASK:
    case OXA_VAL_BUFFER:
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64:
      free(As<void>(value));
      return;
    case OXA_VAL_LOGID:
      oxa_logid_destroy(As<OxaLogId>(value));
      return;
    default:
      if (type < OXA_VAL_VOID || type > OXA_VAL_RAW) {
        HERROR_DEBUG(0, "Unknown type %d in oxa_val_destroy", type);
      }
      return;
  }
}

// The range check stops at OXA_VAL_PROTO, so OXA_VAL_RAW is answered with OXA_VAL_BAD_TYPE. Masks
// and buffers hash their whole record, including header and zeroed pad.
unsigned int oxa_val_hash_value(int type, intptr_t value) noexcept {
  if (type < OXA_VAL_VOID || type > OXA_VAL_PROTO) {
    HERROR_DEBUG(0, "Unknown type %d in oxa_val_hash_value", type);
    return OXA_VAL_BAD_TYPE;
  }
  switch (type) {
    case OXA_VAL_VOID:
      return 0;
    case OXA_VAL_PORT:
      return static_cast<uint16_t>(value);
    case OXA_VAL_MASK: {
      const auto *m = As<const OxaMask>(value);
      if (m == nullptr) {
        return 0;
      }
      size_t n = sizeof(OxaMask) + MaskBytes(m->bit_count) + kRecordPad;
      return hash_byte_hash(m, zaric::hash_word(n));
    }
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64:
      return hash_str_hash(As<const char>(value));
    case OXA_VAL_BUFFER: {
      const auto *b = As<const OxaBuffer>(value);
      if (b == nullptr) {
        return 0;
      }
      size_t n = sizeof(OxaBuffer) + static_cast<size_t>(b->length) + kRecordPad;
      return hash_byte_hash(b, zaric::hash_word(n));
    }
    case OXA_VAL_LOGID: {
      const auto *id = As<const OxaLogId>(value);
      if (id == nullptr) {
        return 0;
      }
      // Unsigned arithmetic: the sum may pass 2^31 for a long identifier.
      auto h = static_cast<uint32_t>(id->length);
      for (int32_t i = 0; i < id->length; ++i) {
        auto byte = static_cast<int8_t>(id->bytes[i]);
        h += static_cast<uint32_t>(i + 1) * static_cast<uint32_t>(static_cast<int32_t>(byte));
      }
      return h;
    }
    case OXA_VAL_OBJ: {
      const auto *obj = As<const OxaObj>(value);
      return obj == nullptr ? 0 : hash_obj2key(obj, nullptr);
    }
    default:
      return static_cast<unsigned int>(static_cast<uintptr_t>(value));
  }
}

// 0 means equal and any other value unequal. Mismatched types or NULL against non-NULL give 1.
// Only ports, strings, doubles and the word types also give an order.
int oxa_val_hash_cmp(int type, const OxaValue *value, int other_type,
                     const OxaValue *other) noexcept {
  if (value == nullptr || other == nullptr) {
    return value == other ? 0 : 1;
  }
  if (type != other_type) {
    return 1;
  }
  if (type < OXA_VAL_VOID || type > OXA_VAL_RAW) {
    HERROR_DEBUG(0, "Unknown type %d in oxa_val_hash_cmp", type);
    return 1;
  }
  const intptr_t a = value->value;
  const intptr_t b = other->value;
  switch (type) {
    case OXA_VAL_VOID:
      return 0;
    case OXA_VAL_PORT:
      // Both operands lie in 0..65535, so the difference always fits an int.
      return static_cast<int>(static_cast<uint16_t>(a)) -
             static_cast<int>(static_cast<uint16_t>(b));
    case OXA_VAL_MASK: {
      const auto *ma = As<const OxaMask>(a);
      const auto *mb = As<const OxaMask>(b);
      if (ma == nullptr || mb == nullptr) {
        return ma == mb ? 0 : 1;
      }
      if (ma->bit_count != mb->bit_count) {
        return 1;
      }
      // The bit counts are equal here, so both masks have the same byte length.
      return memcmp(ma->bytes, mb->bytes, MaskBytes(ma->bit_count));
    }
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64:
      return TextCmp(As<const char>(a), As<const char>(b));
    case OXA_VAL_DOUBLE: {
      // Decoded values are compared, so different encodings of the same number, such as zero under
      // two exponents, compare equal.
      double da = oxa_val_double(a, value->extra);
      double db = oxa_val_double(b, other->extra);
      if (da == db) {
        return 0;
      }
      return da < db ? -1 : 1;
    }
    case OXA_VAL_BUFFER:
      // A buffer equals nothing, not even an identical buffer, so entries
      // keyed by buffers are never merged.
      HERROR_DEBUG(0, "Unknown type %d in oxa_val_hash_cmp", type);
      return 1;
    case OXA_VAL_LOGID: {
      const auto *ia = As<const OxaLogId>(a);
      const auto *ib = As<const OxaLogId>(b);
      if (ia == nullptr || ib == nullptr) {
        return ia == ib ? 0 : 1;
      }
      if (ia->length != ib->length) {
        return 1;
      }
      return ia->length > 0 ? memcmp(ia->bytes, ib->bytes, static_cast<size_t>(ia->length)) : 0;
    }
    case OXA_VAL_OBJ: {
      const auto *oa = As<const OxaObj>(a);
      const auto *ob = As<const OxaObj>(b);
      if (oa == nullptr || ob == nullptr) {
        return oa == ob ? 0 : 1;
      }
      return hash_obj_cmp(oa, ob, nullptr);
    }
    default:
      // Compared, never subtracted: a difference of two words need not fit
      // the result, and a cut one could read as equal.
      return WordCmp(a, b);
  }
}

// The presence tag and length prefix keep NULL apart from "" and keep texts distinct when several
// go into one hasher ("ab","c" against "a","bc").
void zaric::oxa_text_hash_into(SipHasher *h, const char *text) noexcept {
  if (text == nullptr) {
    h->add_u8(0);
    return;
  }
  size_t n = strlen(text);
  h->add_u8(1);
  h->add_u64(n);
  h->add(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), n));
}

// The type is hashed, then the same content that oxa_val_hash_cmp compares, so values that compare
// equal hash alike. NULL pointers inside masks and identifiers get their own tag byte.
void zaric::oxa_val_hash_into(SipHasher *h, int type, const OxaValue *value) noexcept {
  // A NULL value equals only NULL, whatever the type.
  if (value == nullptr) {
    h->add_u8(0);
    return;
  }
  h->add_u8(1);
  h->add_u32(static_cast<uint32_t>(type));
  const intptr_t word = value->value;
  switch (type) {
    case OXA_VAL_VOID:
      return;
    case OXA_VAL_PORT:
      h->add_u32(static_cast<uint16_t>(word));
      return;
    case OXA_VAL_MASK: {
      const auto *m = As<const OxaMask>(word);
      h->add_u8(m != nullptr ? 1 : 0);
      if (m != nullptr) {
        h->add_u32(m->bit_count);
        h->add(std::span<const uint8_t>(m->bytes, MaskBytes(m->bit_count)));
      }
      return;
    }
    case OXA_VAL_STRING:
    case OXA_VAL_STRING64:
      oxa_text_hash_into(h, As<const char>(word));
      return;
    case OXA_VAL_DOUBLE: {
      // Equal doubles may come in different encodings (a zero under any
      // exponent, -0 and +0): the value decides.
      double d = oxa_val_double(word, value->extra);
      h->add_u64(std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d));
      return;
    }
    case OXA_VAL_LOGID: {
      const auto *id = As<const OxaLogId>(word);
      h->add_u8(id != nullptr ? 1 : 0);
      if (id != nullptr) {
        h->add_u32(static_cast<uint32_t>(id->length));
        if (id->length > 0) {
          h->add(std::span<const uint8_t>(id->bytes, static_cast<size_t>(id->length)));
        }
      }
      return;
    }
    case OXA_VAL_OBJ:
      oxa_obj_hash_into(h, As<const OxaObj>(word));
      return;
    default:
      break;
  }
  // Buffers and unknown types hash the OxaValue's own address, so equal hashes come only from the
  // same value object.
  if (type == OXA_VAL_BUFFER || type < OXA_VAL_VOID || type > OXA_VAL_RAW) {
    h->add_u64(reinterpret_cast<uintptr_t>(value));
    return;
  }
  h->add_u64(static_cast<uint64_t>(word));  // the word types, compared whole
}

// w0 holds the sign (bit 31), the exponent's sign (bit 30), a 9-bit decimal exponent (bits 21-29)
// and the top 21 mantissa bits; w1 holds the low 32. The result is m / 2^53 * 10^exponent: w0
// 0x00500000 with w1 0 gives m = 2^52 and exponent 2, so 0.5 * 100 = 50.
double oxa_val_double(intptr_t value, intptr_t extra) noexcept {
  auto w0 = static_cast<uint32_t>(value);
  auto w1 = static_cast<uint32_t>(extra);
  uint64_t m = (static_cast<uint64_t>(w0 & 0x1FFFFF) << 32) | w1;
  bool negative = (w0 & 0x80000000u) != 0;
  if (m == 0) {
    // Zero whatever the exponent: 0 * 10^511 must not become 0 * inf.
    return 0.0;
  }
  int exponent = static_cast<int>((w0 >> 21) & 0x1FF);
  if ((w0 & 0x40000000u) != 0) {
    exponent = -exponent;
  }
  double d = std::ldexp(static_cast<double>(m), -53) * std::pow(10.0, exponent);
  return negative ? -d : d;
}

// The bytes are copied, and an empty identifier has NULL bytes. A positive length with NULL bytes,
// or no memory, gives NULL.
OxaLogId *oxa_logid_create(const uint8_t *bytes, int32_t length) noexcept {
  // A negative length, the block form's "no bytes" on the wire, makes an
  // empty identifier.
  if (length < 0) {
    length = 0;
  }
  if (length > 0 && bytes == nullptr) {
    return nullptr;
  }
  auto *id = static_cast<OxaLogId *>(calloc(1, sizeof(OxaLogId)));
  if (id == nullptr) {
    return nullptr;
  }
  if (length > 0) {
    id->bytes = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
    if (id->bytes == nullptr) {
      free(id);
      return nullptr;
    }
    memcpy(id->bytes, bytes, static_cast<size_t>(length));
  }
  id->length = length;
  return id;
}

OxaLogId *oxa_logid_dup(const OxaLogId *logid) noexcept {
  if (logid == nullptr) {
    return nullptr;
  }
  return oxa_logid_create(logid->bytes, logid->length);
}

// An empty identifier's NULL bytes are fine for free.
void oxa_logid_destroy(OxaLogId *logid) noexcept {
  if (logid == nullptr) {
    return;
  }
  free(logid->bytes);
  free(logid);
}

// Two digits per byte plus the NUL: a 3-byte identifier needs size 7 and returns 6. A NULL
// identifier writes "" and returns 0. A short buffer returns -1 and nothing is written.
int oxa_logid_to_hex(const OxaLogId *logid, char *text, size_t size) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  size_t len = logid == nullptr ? 0 : static_cast<size_t>(logid->length);
  if (text == nullptr || size < 2 * len + 1) {
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    text[2 * i] = kHex[logid->bytes[i] >> 4];
    text[2 * i + 1] = kHex[logid->bytes[i] & 0x0F];
  }
  text[2 * len] = '\0';
  return static_cast<int>(2 * len);
}
