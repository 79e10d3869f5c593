/*
 * Builds, copies, reads out and puts on the wire tagged values, whose type code selects which
 * member of a datum union holds the data. ClassOf folds the many type codes into a few storage
 * classes, and every operation switches on that class: SetDatum fills the datum, WriteDatum and
 * ReadDatum move it to and from a datagram, and zaric_value_get copies it out. Only the text and
 * buffer classes own heap memory. zaric_value_destroy_content frees that memory, and the setters
 * and copier run it first, so old content is released before new content is stored. A value read
 * from a datagram starts zeroed, gets its type only after the code is validated, and then its
 * datum.
 */
#include "protocols/hesk/zaric_value.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_errno.h"

namespace {

// Storage classes: type codes in one class share one datum member and one wire form, and differ
// only in the type code kept beside it.
enum class VtClass {
  kNone,
  kI32,
  kU32,
  kIp,
  kU16,
  kI16,
  kU8,
  kI8,
  kText,
  kBuf,
  kU64,
  kI64,
  kIpv6,
  kUuid,
  kUnknown,
};

// Maps a type code to its class. Any code not listed gives kUnknown, which set, get, copy and both
// wire directions refuse.
VtClass ClassOf(int type) {
  switch (type) {
    case ZARIC_VT_NONE:
      return VtClass::kNone;
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case ZARIC_VT_I32BIT:
      return VtClass::kI32;
    case 14:
    case 15:
    case 16:
    case 18:
    case 19:
    case 23:
    case ZARIC_VT_UI32BIT:
      return VtClass::kU32;
    case ZARIC_VT_IP:
      return VtClass::kIp;
    case 3:
    case 4:
    case 12:
    case 13:
    case 21:
    case ZARIC_VT_UI16BIT:
      return VtClass::kU16;
    case 20:
    case ZARIC_VT_I16BIT:
      return VtClass::kI16;
    case 10:
    case 11:
    case 24:
      return VtClass::kU8;
    case 25:
      return VtClass::kI8;
    case ZARIC_VT_STRING:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
      return VtClass::kText;
    case ZARIC_VT_BUFF:
      return VtClass::kBuf;
    case ZARIC_VT_UI64BIT:
      return VtClass::kU64;
    case ZARIC_VT_I64BIT:
      return VtClass::kI64;
    case ZARIC_VT_IPV6:
      return VtClass::kIpv6;
    case 39:
      return VtClass::kUuid;
    default:
      return VtClass::kUnknown;
  }
}

// Codes 4 and 5 live only in memory: they have no datagram form.
bool Serialisable(int type) {
  // So a value of type 4 or 5 can still be set, read out and copied, but neither serialise nor
  // deserialise accepts it.
  return type != 4 && type != 5 && ClassOf(type) != VtClass::kUnknown;
}

// The class word of the serialiser's and deserialiser's failure lines.
const char *ClassWord(VtClass c) {
  // kNone and kUnknown give an empty word. The wire functions either refuse those types before
  // writing a failure line, or succeed on kNone without one.
  switch (c) {
    case VtClass::kI32:
      return "I32_BIT";
    case VtClass::kU32:
      return "UI32_BIT";
    case VtClass::kIp:
      return "IP";
    case VtClass::kU16:
      return "UI16_BIT";
    case VtClass::kI16:
      return "I16_BIT";
    case VtClass::kU8:
      return "UI8_BIT";
    case VtClass::kI8:
      return "I8_BIT";
    case VtClass::kText:
      return "STRING";
    case VtClass::kBuf:
      return "BUFF";
    case VtClass::kU64:
      return "UI64_BIT";
    case VtClass::kI64:
      return "I64_BIT";
    case VtClass::kIpv6:
      return "IPV6";
    case VtClass::kUuid:
      return "UUID";
    case VtClass::kNone:
    case VtClass::kUnknown:
      break;
  }
  return "";
}

// The line zaric_value_get writes for a NULL output of the class.
const char *GetMessage(VtClass c) {
  // Empty for kNone and kUnknown, which zaric_value_get refuses before asking for a message.
  switch (c) {
    case VtClass::kI32:
      return "zaric_value_get: invalid INT parameter";
    case VtClass::kU32:
    case VtClass::kIp:
      return "zaric_value_get: invalid UINT parameter";
    case VtClass::kU16:
      return "zaric_value_get: invalid parameter (USHORT)";
    case VtClass::kI16:
      return "zaric_value_get: invalid parameter (SHORT)";
    case VtClass::kU8:
      return "zaric_value_get: invalid parameter (UI8BIT)";
    case VtClass::kI8:
      return "zaric_value_get: invalid parameter (I8BIT)";
    case VtClass::kText:
      return "zaric_value_get: invalid parameter (STRING)";
    case VtClass::kBuf:
      return "zaric_value_get: invalid parameter (BUFFER)";
    case VtClass::kU64:
      return "zaric_value_ex_get: invalid parameter (UINT64)";
    case VtClass::kI64:
      return "zaric_value_get: invalid parameter (INT64)";
    case VtClass::kIpv6:
      return "zaric_value_get: invalid parameter zaric_in6_addr";
    case VtClass::kUuid:
      return "zaric_value_get: invalid parameter zaric_uuid";
    case VtClass::kNone:
    case VtClass::kUnknown:
      break;
  }
  return "";
}

// Shared refusal path: logs the line, records the error code and yields -1.
int Refuse(ZaricErrorCode code, const char *message) {
  HERROR_DEBUG(0, "%s", message);
  ZARIC_SET_ERRNO(code);
  return -1;
}

// SetDatum fills the zeroed datum of |value| for |type|; the caller stores
// the type on success.
int SetDatum(zaric_value_t *value, int type, intptr_t first, intptr_t second) {
  // The datum is all zero here, because zaric_value_set has just run destroy_content. A class that
  // writes a narrow member leaves the rest of the union zero.
  zaric_value_datum &d = value->datum;
  switch (ClassOf(type)) {
    case VtClass::kI32:
    case VtClass::kU32:
    case VtClass::kIp:
      // The 32-bit classes keep the low 32 bits of first. For example, first -1 is stored as
      // 0xFFFFFFFF, which the signed class reads back as -1 through the shared member.
      d.u32 = static_cast<uint32_t>(first);
      return 0;
    case VtClass::kU16:
    case VtClass::kI16:
      // Truncated to 16 bits: first 70000 stores 70000 - 65536 = 4464.
      d.u16 = static_cast<uint16_t>(first);
      return 0;
    case VtClass::kU8:
    case VtClass::kI8:
      // Truncated to 8 bits: first 300 stores 44.
      d.u8 = static_cast<uint8_t>(first);
      return 0;
    case VtClass::kText: {
      // A NULL text has nothing to copy; it is refused rather than read.
      const char *text = reinterpret_cast<const char *>(first);
      if (text == nullptr) {
        return Refuse(kZaricErrBadArgument, "zaric_value_set: invalid parameter string");
      }
      d.text = zaric::copy_text(text);
      if (d.text == nullptr) {
        return Refuse(kZaricErrNoMemory, "zaric_value_set: failed to duplicate string");
      }
      return 0;
    }
    case VtClass::kBuf: {
      // Every negative length is refused, not only -1: the length becomes
      // an allocation size and a 32-bit wire length.
      const void *bytes = reinterpret_cast<const void *>(second);
      // Here first is the length and second the bytes pointer. The INT32_MAX cap keeps the length
      // within the int that WriteDatum passes to the datagram.
      if (first < 0 || first > INT32_MAX || bytes == nullptr) {
        return Refuse(kZaricErrBadArgument, "zaric_value_set: invalid parameter buffer");
      }
      size_t len = static_cast<size_t>(first);
      // A zero length still allocates one byte, so a set buffer always has non-null data; len
      // stays 0. malloc(0) may return null, which the check below would mistake for exhaustion.
      void *copy = malloc(len == 0 ? 1 : len);
      if (copy == nullptr) {
        return Refuse(kZaricErrNoMemory, "zaric_value_set: failed to allocate memory for buffer");
      }
      memcpy(copy, bytes, len);
      d.buf.data = copy;
      d.buf.len = static_cast<uint32_t>(len);
      return 0;
    }
    case VtClass::kU64:
    case VtClass::kI64:
      // The 64-bit value is built from two 32-bit halves, first low and second high. For example,
      // first 1 and second 2 give 0x0000000200000001.
      d.u64 = static_cast<uint64_t>(static_cast<uint32_t>(first)) |
              static_cast<uint64_t>(static_cast<uint32_t>(second)) << 32;
      return 0;
    case VtClass::kIpv6: {
      const auto *addr = reinterpret_cast<const zaric_in6_addr *>(first);
      if (addr == nullptr) {
        return Refuse(kZaricErrBadArgument, "zaric_value_set: invalid parameter zaric_in6_addr");
      }
      // The address is copied into the datum, so the value keeps no pointer to the caller's
      // struct.
      d.in6 = *addr;
      return 0;
    }
    case VtClass::kUuid: {
      const auto *uuid = reinterpret_cast<const zaric_uuid *>(first);
      if (uuid == nullptr) {
        return Refuse(kZaricErrBadArgument, "zaric_value_set: invalid parameter zaric_uuid");
      }
      d.uuid = *uuid;
      return 0;
    }
    case VtClass::kNone:
    case VtClass::kUnknown:
      break;
  }
  // kNone and unlisted codes end here. The value is left without content, as destroy_content set
  // its type to ZARIC_VT_NONE.
  HERROR_DEBUG(0, "zaric_value_set: invalid virtual type specified %d", type);
  ZARIC_SET_ERRNO(kZaricErrGeneric);
  return -1;
}

// Writes only the datum; zaric_value_serialize has already written the type word. Each class's
// wire form here must match what ReadDatum reads for the same class.
int WriteDatum(ZaricDatagram *dg, const zaric_value_t *value) {
  const zaric_value_datum &d = value->datum;
  switch (ClassOf(value->type)) {
    case VtClass::kNone:
      return 0;
    case VtClass::kI32:
      return dg_printf(dg, "d", d.i32);
    case VtClass::kU32:
      return dg_printf(dg, "d", d.u32);
    case VtClass::kIp:
      return dg_printf(dg, "a", d.u32);
    case VtClass::kU16:
      return dg_printf(dg, "h", static_cast<int>(d.u16));
    case VtClass::kI16:
      return dg_printf(dg, "h", static_cast<int>(d.i16));
    case VtClass::kU8:
      return dg_printf(dg, "c", static_cast<int>(d.u8));
    case VtClass::kI8:
      return dg_printf(dg, "c", static_cast<int>(d.i8));
    case VtClass::kText:
      return dg_printf(dg, "s", static_cast<const char *>(d.text));
    case VtClass::kBuf:
      return dg_printf(dg, "b", static_cast<const void *>(d.buf.data), static_cast<int>(d.buf.len));
    case VtClass::kU64:
      return dg_printf(dg, "L", d.u64);
    case VtClass::kI64:
      return dg_printf(dg, "L", d.i64);
    case VtClass::kIpv6:
      // IPv6 goes out as a byte buffer with its length, and ReadDatum accepts only a length equal
      // to this size.
      return dg_printf(dg, "b", static_cast<const void *>(d.in6.bytes),
                       static_cast<int>(sizeof d.in6.bytes));
    case VtClass::kUuid:
      return dg_printf(dg, "D", 4, static_cast<const uint32_t *>(d.uuid.words));
    case VtClass::kUnknown:
      break;
  }
  return -1;
}

// ReadDatum reads the datum of |value|'s type at the read position; texts
// and buffers are copied out of the datagram.
int ReadDatum(ZaricDatagram *dg, zaric_value_t *value) {
  // Signed and unsigned classes share one read because they share one member; signedness is
  // carried only by value->type.
  zaric_value_datum &d = value->datum;
  switch (ClassOf(value->type)) {
    case VtClass::kNone:
      return 0;
    case VtClass::kI32:
    case VtClass::kU32:
      return dg_scanf(dg, "+d", &d.u32);
    case VtClass::kIp:
      return dg_scanf(dg, "+a", &d.u32);
    case VtClass::kU16:
    case VtClass::kI16:
      return dg_scanf(dg, "+h", &d.u16);
    case VtClass::kU8:
    case VtClass::kI8:
      return dg_scanf(dg, "+c", &d.u8);
    case VtClass::kText: {
      const char *text = nullptr;
      if (dg_scanf(dg, "+s", &text) != 0) {
        return -1;
      }
      // Copied because the scanned text points into the datagram payload, which does not outlive
      // the datagram.
      d.text = zaric::copy_text(text);
      if (d.text == nullptr) {
        ZARIC_SET_ERRNO(kZaricErrNoMemory);
        return -1;
      }
      return 0;
    }
    case VtClass::kBuf: {
      const void *bytes = nullptr;
      uint32_t len = 0;
      if (dg_scanf(dg, "+b", &bytes, &len) != 0) {
        return -1;
      }
      // A negative wire length comes with no bytes; the set refuses it.
      int type = value->type;
      // The buffer goes through zaric_value_set, which copies the bytes out of the payload and
      // applies the same length rules as a caller's set. For example, a wire length of 0xFFFFFFFF
      // becomes -1 and is refused, giving -2.
      if (zaric_value_set(value, type, static_cast<int32_t>(len),
                          reinterpret_cast<intptr_t>(bytes)) != 0) {
        HERROR_DEBUG(0, "zaric_value_deserialize: failed to set BUFF");
        return -2;
      }
      return 0;
    }
    case VtClass::kU64:
    case VtClass::kI64:
      return dg_scanf(dg, "+L", &d.u64);
    case VtClass::kIpv6: {
      const void *bytes = nullptr;
      uint32_t len = 0;
      if (dg_scanf(dg, "+b", &bytes, &len) != 0) {
        return -1;
      }
      // Any length other than exactly the address size is refused as a bad datagram; nothing is
      // partly copied.
      if (len != sizeof d.in6.bytes) {
        HERROR_DEBUG(0, "zaric_value_deserialize: dg_scanf read %d bytes instead of 16",
                     static_cast<int>(len));
        ZARIC_SET_ERRNO(kZaricErrBadDatagram);
        return -2;
      }
      memcpy(d.in6.bytes, bytes, sizeof d.in6.bytes);
      return 0;
    }
    case VtClass::kUuid: {
      uint32_t count = 4;
      // count starts at 4, the number of words in a uuid, so the read fills d.uuid.words.
      return dg_scanf(dg, "+D", &count, d.uuid.words);
    }
    case VtClass::kUnknown:
      break;
  }
  return -1;
}

}  // namespace

zaric_value_t *zaric_value_create() noexcept {
  // Zeroed, so the datum holds no owned pointer, and destroy_content or free can run on a fresh
  // value at once.
  auto *value = static_cast<zaric_value_t *>(calloc(1, sizeof(zaric_value_t)));
  if (value == nullptr) {
    HERROR_DEBUG(0, "zaric_value_create: failed to allocate memory");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
  }
  return value;
}

void zaric_value_destroy_content(zaric_value_t *value) noexcept {
  if (value == nullptr) {
    return;
  }
  // Only text and buffer classes own memory; for every other class the reset below is all that is
  // needed.
  VtClass c = ClassOf(value->type);
  if (c == VtClass::kText) {
    free(value->datum.text);
  } else if (c == VtClass::kBuf) {
    free(value->datum.buf.data);
  }
  // After the reset the value has type ZARIC_VT_NONE and a zero datum, so a second call frees
  // nothing twice.
  memset(&value->datum, 0, sizeof value->datum);
  value->type = ZARIC_VT_NONE;
}

void zaric_value_free(zaric_value_t *value) noexcept {
  zaric_value_destroy_content(value);
  free(value);
}

// create followed by copy; if the copy fails, the half-built copy is freed and null returned.
zaric_value_t *zaric_value_dup(const zaric_value_t *value) noexcept {
  if (value == nullptr) {
    HERROR_DEBUG(0, "zaric_value_dup: bad value (%" PRIxPTR ") specified", zaric::ptr_value(value));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  zaric_value_t *copy = zaric_value_create();
  if (copy == nullptr) {
    HERROR_DEBUG(0, "zaric_value_dup: zaric_value_create failed");
    return nullptr;
  }
  if (zaric_value_copy(copy, value) != 0) {
    HERROR_DEBUG(0, "zaric_value_dup: failed to copy old val");
    zaric_value_free(copy);
    return nullptr;
  }
  return copy;
}

int zaric_value_set(zaric_value_t *value, int type, intptr_t first, intptr_t second) noexcept {
  if (value == nullptr) {
    return Refuse(kZaricErrBadArgument, "zaric_value_set: invalid value specified");
  }
  // Old content is released first. If SetDatum then fails, the value is left empty with type
  // ZARIC_VT_NONE, not holding its earlier content.
  zaric_value_destroy_content(value);
  if (SetDatum(value, type, first, second) != 0) {
    return -1;
  }
  value->type = type;
  return 0;
}

// out must point to storage the size of the class's member. Text and buffer classes hand out the
// stored pointer, not a copy, so that memory stays owned by the value.
int zaric_value_get(const zaric_value_t *value, void *out, int *out_len) noexcept {
  if (value == nullptr) {
    return Refuse(kZaricErrBadArgument, "zaric_value_get: invalid value specified");
  }
  VtClass c = ClassOf(value->type);
  if (c == VtClass::kNone || c == VtClass::kUnknown) {
    HERROR_DEBUG(0, "zaric_value_get: unknown type in value %d", value->type);
    ZARIC_SET_ERRNO(kZaricErrGeneric);
    return -1;
  }
  if (out == nullptr) {
    return Refuse(kZaricErrBadArgument, GetMessage(c));
  }
  // A buffer also needs its length written out, so out_len is required only for that class.
  if (c == VtClass::kBuf && out_len == nullptr) {
    return Refuse(kZaricErrBadArgument, "zaric_value_get: invalid parameter (BUFFER LENGTH)");
  }
  const zaric_value_datum &d = value->datum;
  switch (c) {
    case VtClass::kI32:
    case VtClass::kU32:
    case VtClass::kIp:
      memcpy(out, &d.u32, sizeof d.u32);
      break;
    case VtClass::kU16:
    case VtClass::kI16:
      memcpy(out, &d.u16, sizeof d.u16);
      break;
    case VtClass::kU8:
    case VtClass::kI8:
      memcpy(out, &d.u8, sizeof d.u8);
      break;
    case VtClass::kText:
      memcpy(out, &d.text, sizeof d.text);
      break;
    case VtClass::kBuf:
      memcpy(out, &d.buf.data, sizeof d.buf.data);
      *out_len = static_cast<int>(d.buf.len);
      break;
    case VtClass::kU64:
    case VtClass::kI64:
      memcpy(out, &d.u64, sizeof d.u64);
      break;
    case VtClass::kIpv6:
      memcpy(out, &d.in6, sizeof d.in6);
      break;
    case VtClass::kUuid:
      memcpy(out, &d.uuid, sizeof d.uuid);
      break;
    case VtClass::kNone:
    case VtClass::kUnknown:
      break;
  }
  return 0;
}

int zaric_value_copy(zaric_value_t *dest, const zaric_value_t *src) noexcept {
  if (dest == nullptr || src == nullptr) {
    HERROR_DEBUG(0, "zaric_value_copy: Invalid Argument dest (%" PRIxPTR ") ; src (%" PRIxPTR ")",
                 zaric::ptr_value(dest), zaric::ptr_value(src));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // The early return matters: otherwise destroy_content would free the source's own text or buffer
  // before set could copy it.
  if (dest == src) {
    return 0;
  }
  zaric_value_destroy_content(dest);
  // Text and buffer classes are deep-copied through zaric_value_set. Every other known class,
  // kNone included, owns no memory, so a plain struct copy is enough.
  switch (ClassOf(src->type)) {
    case VtClass::kText:
      if (zaric_value_set(dest, src->type, reinterpret_cast<intptr_t>(src->datum.text), 0) != 0) {
        HERROR_DEBUG(0, "zaric_value_copy: failed to set string value");
        return -1;
      }
      return 0;
    case VtClass::kBuf:
      if (zaric_value_set(dest, src->type, static_cast<intptr_t>(src->datum.buf.len),
                          reinterpret_cast<intptr_t>(src->datum.buf.data)) != 0) {
        HERROR_DEBUG(0, "zaric_value_copy: failed to set buf value");
        return -1;
      }
      return 0;
    case VtClass::kUnknown:
      HERROR_DEBUG(0, "zaric_value_copy: unknown type in value %d", src->type);
      ZARIC_SET_ERRNO(kZaricErrGeneric);
      return -1;
    default:
      *dest = *src;
      return 0;
  }
}

int zaric_value_serialize(ZaricDatagram *dg, const zaric_value_t *value) noexcept {
  if (dg == nullptr || value == nullptr) {
    HERROR_DEBUG(0,
                 "zaric_value_serialize: Invalid Arguments: dg (%" PRIxPTR
                 "), zaric_value_t (%" PRIxPTR ")",
                 zaric::ptr_value(dg), zaric::ptr_value(value));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // The wire form is the type word followed by WriteDatum's datum; the decoder reads the type
  // before choosing how to read the rest.
  if (dg_printf(dg, "d", value->type) != 0) {
    HERROR_DEBUG(0, "zaric_value_serialize: dg_printf Failed");
    return -1;
  }
  if (!Serialisable(value->type)) {
    HERROR_DEBUG(0, "zaric_value_serialize: Unsupported value_type %d", value->type);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (WriteDatum(dg, value) != 0) {
    HERROR_DEBUG(0, "zaric_value_serialize: dg_printf %s Failed", ClassWord(ClassOf(value->type)));
    return -1;
  }
  return 0;
}

zaric_value_t *zaric_value_deserialize(ZaricDatagram *dg) noexcept {
  if (dg == nullptr) {
    HERROR_DEBUG(0, "zaric_value_deserialize: Invalid Arguments: dg (%" PRIxPTR ")",
                 zaric::ptr_value(dg));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  zaric_value_t *value = zaric_value_create();
  if (value == nullptr) {
    HERROR_DEBUG(0, "zaric_value_deserialize: Failed to create value");
    return nullptr;
  }
  uint32_t type = 0;
  if (dg_scanf(dg, "+d", &type) != 0) {
    HERROR_DEBUG(0, "zaric_value_deserialize: dg_scanf Failed");
    zaric_value_free(value);
    return nullptr;
  }
  // Read as unsigned, so that a "negative" code is above 39 too.
  if (type > ZARIC_VT_MAX || !Serialisable(static_cast<int>(type))) {
    HERROR_DEBUG(0, "zaric_value_deserialize: Unsupported value_type %d", static_cast<int>(type));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    zaric_value_free(value);
    return nullptr;
  }
  // The type is stored before ReadDatum, since it picks the member to fill, and zaric_value_free
  // later uses it to decide what to release.
  value->type = static_cast<int32_t>(type);
  int rc = ReadDatum(dg, value);
  if (rc != 0) {
    // -1 is a failed read; -2 a datum read but refused, already reported.
    if (rc == -1) {
      HERROR_DEBUG(0, "zaric_value_deserialize: dg_scanf %s Failed",
                   ClassWord(ClassOf(value->type)));
    }
    // The datum started zeroed, so whatever a failed read left is freeable.
    zaric_value_free(value);
    return nullptr;
  }
  return value;
}
