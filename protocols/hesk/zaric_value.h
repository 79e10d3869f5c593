// zaric_value_t: the typed value of the OID-query protocol.
//
// One datum tagged with a type code from 0 to 39. Codes fall into classes;
// the named codes carry the names below, the others are handled by their
// class. In a datagram a value travels as a 'd' type word followed by the
// datum, written with the format letters of sdk/zaric_dg.h:
//
//   codes                           class             datum            wire
//   0  ZARIC_VT_NONE                none              -                nothing
//   1 5 6 7 8 9 29 (I32BIT)         signed 32-bit     int32_t          d (not 5)
//   14 15 16 18 19 23 28 (UI32BIT)  unsigned 32-bit   uint32_t         d
//   2  ZARIC_VT_IP                  IPv4 address      network order    a
//   3 4 12 13 21 26 (UI16BIT)       unsigned 16-bit   uint16_t         h (not 4)
//   20 27 (I16BIT)                  signed 16-bit     int16_t          h
//   10 11 24                        unsigned 8-bit    uint8_t          c
//   25                              signed 8-bit      int8_t           c
//   17 (STRING) 32 to 37            text              owned char *     s
//   22 ZARIC_VT_BUFF                buffer            owned bytes+len  b
//   30 UI64BIT, 31 I64BIT           64-bit            uint64_t/int64_t L
//   38 ZARIC_VT_IPV6                zaric_in6_addr    16 bytes         b, length 16
//   39                              zaric_uuid        four words       D, count 4
//
// Codes 4 and 5 can be set and read but are neither written nor read from a
// datagram. A value owns its text or buffer; every other datum is held in
// place.
//
// Every failure writes a debug line (when debug output is on), sets the SDK
// error code and returns -1 or NULL. A value is used by one thread at a time.
#ifndef ZARIC_PROTOCOLS_HESK_ZARIC_VALUE_H
#define ZARIC_PROTOCOLS_HESK_ZARIC_VALUE_H

#include <cstdint>

struct ZaricDatagram;

enum : int {
  ZARIC_VT_NONE = 0,
  ZARIC_VT_IP = 2,
  ZARIC_VT_STRING = 17,
  ZARIC_VT_I16BIT = 27,
  ZARIC_VT_BUFF = 22,
  ZARIC_VT_UI16BIT = 26,
  ZARIC_VT_UI32BIT = 28,
  ZARIC_VT_I32BIT = 29,
  ZARIC_VT_UI64BIT = 30,
  ZARIC_VT_I64BIT = 31,
  ZARIC_VT_IPV6 = 38,
  // The highest type code; 39 (a zaric_uuid) has no name.
  ZARIC_VT_MAX = 39,
};

// An IPv6 address, its 16 bytes in network order.
struct zaric_in6_addr {
  uint8_t bytes[16];
};

// A UUID as four 32-bit words (host order in memory, big-endian on the wire).
struct zaric_uuid {
  uint32_t words[4];
};

// An owned buffer: |data| from malloc, |len| bytes.
struct zaric_value_buf {
  void *data;
  uint32_t len;
};

union zaric_value_datum {
  int32_t i32;
  uint32_t u32;  // also the IPv4 address, in network order
  int16_t i16;
  uint16_t u16;
  int8_t i8;
  uint8_t u8;
  int64_t i64;
  uint64_t u64;
  char *text;
  zaric_value_buf buf;
  zaric_in6_addr in6;
  zaric_uuid uuid;
  uint8_t raw[16];
};
static_assert(sizeof(zaric_value_datum) == 16, "the datum is 16 bytes");

struct zaric_value_t {
  zaric_value_datum datum;
  int32_t type;  // 0 to 39
};

// zaric_value_create returns a new value of type 0 with a zeroed datum, or
// NULL (error 12). Freed with zaric_value_free.
zaric_value_t *zaric_value_create() noexcept;

// zaric_value_destroy_content frees the value's text or buffer, zeroes the
// datum and sets the type to 0. NULL is ignored.
void zaric_value_destroy_content(zaric_value_t *value) noexcept;

// zaric_value_free destroys the content, then frees the value. NULL is
// ignored.
void zaric_value_free(zaric_value_t *value) noexcept;

// zaric_value_dup returns a new value holding a copy of |value|'s type and
// datum (its own text or buffer), or NULL (error 4 for NULL, 12 when memory
// runs out).
zaric_value_t *zaric_value_dup(const zaric_value_t *value) noexcept;

// zaric_value_set replaces |value|'s content with a datum of |type| (1 to
// 39) taken from the two pointer-sized arguments:
//   32-bit classes and IPv4: the low 32 bits of |first|;
//   16-bit and 8-bit classes: its low 16 or 8 bits;
//   texts: |first| points to a NUL-terminated text, which is copied;
//   22: |first| is the length (0 to INT32_MAX) and |second| points to the
//       bytes, which are copied;
//   30, 31: |first| gives the low and |second| the high 32 bits;
//   38, 39: |first| points to a zaric_in6_addr or zaric_uuid, copied.
// The old content is destroyed first and the type stored only once the datum
// is set, so after a failure the value has type 0. Returns 0, or -1: error 4
// for a NULL value, a NULL text, buffer or record pointer, or a negative or
// too large length; error 12 when memory runs out; error -1 for a type out of
// range.
int zaric_value_set(zaric_value_t *value, int type, intptr_t first, intptr_t second) noexcept;

// zaric_value_get copies the datum to |out| in its own width: int32_t or
// uint32_t (the IPv4 address in network order), int16_t or uint16_t
// (code 4 reads back as uint16_t), int8_t or uint8_t, int64_t or uint64_t,
// zaric_in6_addr, zaric_uuid. For a text |out| is a char ** that receives
// the value's own text; for 22 a void ** that receives the value's own
// buffer, and |out_len| its length. Neither may be freed by the caller; they
// live until the value's content changes. Returns 0, or -1 without writing:
// error 4 for a NULL |value| or output, error -1 for type 0 or an unknown
// type.
int zaric_value_get(const zaric_value_t *value, void *out, int *out_len = nullptr) noexcept;

// zaric_value_copy replaces |dest|'s content with a copy of |src|'s (its own
// text or buffer). Copying a value onto itself does nothing. Returns 0, or
// -1: error 4 for NULL, 12 when memory runs out, -1 for an unknown type;
// |dest| then has type 0.
int zaric_value_copy(zaric_value_t *dest, const zaric_value_t *src) noexcept;

// zaric_value_serialize appends the type word and the datum to |dg|. Codes 4
// and 5 are refused (error 4) after the type word was written; so is any
// failed write (error 16): the datagram then holds a partial value and is to
// be discarded. Returns 0 or -1.
int zaric_value_serialize(ZaricDatagram *dg, const zaric_value_t *value) noexcept;

// zaric_value_deserialize reads one value at |dg|'s read position and
// returns it as a new value (owning copies of any text or buffer), or NULL:
// error 4 for a NULL datagram or an unsupported type code (4, 5, or above
// 39), error 15 for a short payload. An IPv6 address must come with the
// length 16, a UUID with at most four words.
zaric_value_t *zaric_value_deserialize(ZaricDatagram *dg) noexcept;

#endif  // ZARIC_PROTOCOLS_HESK_ZARIC_VALUE_H
