// The log-record encoding and its typed values.
//
// Log-record payloads use a compact encoding of their own: integers of
// varying size travel as varints (7-bit groups, lowest first, bit 0x80 set
// while more bytes follow; group n is shifted left by (7 * n) % 32, so an
// encoding longer than five bytes wraps around a 32-bit result), strings and
// buffers carry a varint length, and objects of the session context travel as
// peer indices that the session's index map (sdk/oxa_context.h) translates.
// The server only reads this encoding; nothing in the system writes it.
//
// Every log-record field carries a typed value: a value-type code and two
// pointer-sized words. The value word holds an integer (32-bit values sign-
// or zero-extended as listed below), a pointer to owned data, or the first
// half of a double; the extra word holds the double's second half and is 0
// for every other type.
//
//   code  name        wire                         value word
//   -1    "NONE!"     (not sent)                   -
//    0    "JOKER"     (not decodable)              -
//    1    "void"      nothing                      0
//    2    "int"       'd'                          int32_t
//    3    "ip"        'a'                          uint32_t, network order
//    4    "port"      'p'                          uint16_t, network order
//    5    "mask"      'z' bit count, then 'b'      OxaMask *
//    6    "index"     'z'                          int32_t
//    7    "string"    's', never empty             char * (owned copy)
//    8    "string64"  as "string", < 64 chars      char * (owned copy)
//    9    (no name)   'd' 'd': a double            first word (extra: second)
//   10    "buffer"    'b'                          OxaBuffer *
//   11    "time"      'd': seconds since 1970      int32_t (negative becomes 0)
//   12    "duration"  'z': milliseconds            int32_t
//   13    "log-id"    'b'                          OxaLogId *
//   14    "oxa-obj"   'o' of any object type       OxaObj * (not owned; NULL for
//                                                  peer index 0)
//   15    "proto"     'd'                          int32_t
//   16    (no name)   (not decodable)              the word, nothing owned
//
// A double's two words w0, w1: w0 bit 31 is the sign, bit 30 makes the
// decimal exponent negative, bits 29..21 are the exponent's magnitude, and
// w0 bits 20..0 followed by the 32 bits of w1 form a 53-bit integer M; the
// value is +-(M / 2^53) * 10^(+-exponent).
//
// Every function that writes text into a caller's buffer returns the number
// of characters written (without the NUL), or -2 when the text and its NUL
// do not fit, unless its comment says otherwise.
//
// Nothing here is locked: a session's values and map are used on its
// environment's loop thread.
#ifndef ZARIC_SDK_OXA_OXA_VALUE_H
#define ZARIC_SDK_OXA_OXA_VALUE_H

#include <cstddef>
#include <cstdint>

#include "platform/base/cursor.h"

struct OxaMap;  // sdk/oxa_context.h
struct OxaObj;  // sdk/oxa_context.h

enum : int {
  OXA_VAL_NONE = -1,
  OXA_VAL_JOKER = 0,
  OXA_VAL_VOID = 1,
  OXA_VAL_INT = 2,
  OXA_VAL_IP = 3,
  OXA_VAL_PORT = 4,
  OXA_VAL_MASK = 5,
  OXA_VAL_INDEX = 6,
  OXA_VAL_STRING = 7,
  OXA_VAL_STRING64 = 8,
  OXA_VAL_DOUBLE = 9,
  OXA_VAL_BUFFER = 10,
  OXA_VAL_TIME = 11,
  OXA_VAL_DURATION = 12,
  OXA_VAL_LOGID = 13,
  OXA_VAL_OBJ = 14,
  OXA_VAL_PROTO = 15,
  OXA_VAL_RAW = 16,
};

// The largest mask, in bits.
enum : uint32_t { OXA_MASK_MAX_BITS = 1024 };

// The marker that oxa_val_dup and oxa_val_hash_value return for a type code
// they do not know.
enum : int { OXA_VAL_BAD_TYPE = 12345 };

// A typed value's two words; the type code travels beside it.
struct OxaValue {
  intptr_t value;
  intptr_t extra;
};

// An owned bit mask: the bit count, then exactly (bit_count + 7) / 8 bytes
// and 4 zero bytes (hashed with the record). Bit i is bit i % 8 of byte i / 8,
// counted from the least significant.
struct OxaMask {
  uint32_t bit_count;
  uint8_t bytes[];
};

// An owned buffer: its length, then the bytes and 4 zero bytes.
struct OxaBuffer {
  int32_t length;
  uint8_t bytes[];
};

// An owned log identifier; |bytes| is its own copy (NULL when length is 0).
struct OxaLogId {
  int32_t length;
  uint8_t *bytes;
};

// deserialize_scanf reads the log-record encoding from |data| + |*pos|, never
// past |data| + |data_len|, by the letters of |format|:
//
//   letter  arguments                         reads
//   ' '     none                              nothing
//   'c'     uint8_t *                         1 byte
//   'h'     uint16_t *                        2 bytes big-endian
//   'd'     uint32_t * or int32_t *           4 bytes big-endian
//   'a'     void * (4 bytes)                  4 raw bytes, copied as they lie
//   'p'     void * (2 bytes)                  2 raw bytes, copied as they lie
//   'z'     uint32_t * or int32_t *           a varint
//   's'     const char **                     varint length L, then L bytes whose
//                                             last is 0; points into |data|, NULL
//                                             when L <= 0
//   'b'     const uint8_t **, int32_t *       varint length L (stored), then L
//                                             bytes; points into |data|, NULL
//                                             when L <= 0
//   'o'     int expected type, OxaObj **      a varint peer index, turned into
//                                             an object by get_obj_from_index
//                                             (expected type 0: any)
//   't'     int32_t *                         a varint value-type code
//   'T'     int32_t *, OxaValue *             a varint value-type code, then a
//                                             value of that type
//   'v'     int type, OxaValue *              a value of the given type
//
// |map| (the session's index map) is needed by 'o', 'T' and 'v'. Any other
// letter writes the debug line "bad format in deserialize_scanf: %s" and is
// skipped without taking an argument. Returns 0 and advances |*pos| past
// everything read, or -1 leaving |*pos| unchanged: a read past the end, a
// string without its final 0, a bad value, an object lookup that fails. On
// failure the values that 'T' and 'v' decoded earlier in the same call are
// freed again and their outputs zeroed, so the caller owns nothing. Pointers
// that 's' and 'b' return live as long as |data|.
int deserialize_scanf(OxaMap *map, const uint8_t *data, size_t data_len, size_t *pos,
                      const char *format, ...) noexcept;

// oxa_val_deserialize decodes one value of |type| from the start of |data|
// and sets |*used| to the bytes it read. Returns 0 with |*out| owned by the
// caller (free it with oxa_val_destroy), or -1 with |*out| zeroed and |*used|
// unchanged: a type without a wire form (0, 16, anything outside 1..15), a
// read past the end, an empty string, a "string64" of 64 characters or
// more, a mask of more than 1024 bits or whose bytes hold fewer bits than
// its count, an object lookup that fails.
int oxa_val_deserialize(OxaMap *map, const uint8_t *data, size_t data_len, size_t *used, int type,
                        OxaValue *out) noexcept;

// oxa_val_set builds an owned value of |type| into |*out| from these
// arguments (exactly these types):
//   void                    none
//   port                    int (the 16-bit value, network order)
//   mask                    uint32_t bit count (at most 1024), const uint8_t *
//                           bytes ((count + 7) / 8 of them are copied)
//   string, "string64"      const char * (copied; NULL fails; "string64" of 64
//                           characters or more fails)
//   double                  uint32_t w0, uint32_t w1
//   buffer                  int32_t length (negative: 0), const uint8_t *bytes
//   time                    int32_t (negative: 0, with the debug line
//                           "'time' field value is invalid")
//   log-id                  const OxaLogId * (copied; NULL stays NULL)
//   every other type        intptr_t word
// Returns 0, or -1 with |*out| zeroed: a type outside 1..16, a failed
// allocation, or a rule above broken.
int oxa_val_set(int type, OxaValue *out, ...) noexcept;

// oxa_val_dup copies a value of |type| into |*out|: masks and buffers are
// rebuilt from their count and bytes, texts and log-ids copied (NULL stays
// NULL), every other type copies both words. Returns 0; -1 when an
// allocation fails; OXA_VAL_BAD_TYPE (12345) with the debug line "Unknown
// type %d in oxa_val_dup" for a code outside 1..16. |*out| is zeroed unless
// the result is 0.
int oxa_val_dup(int type, intptr_t value, intptr_t extra, OxaValue *out) noexcept;

// oxa_val_destroy frees what a value of |type| owns (masks, buffers, texts,
// log-ids); NULL words are fine. A code outside 1..16 writes the debug line
// "Unknown type %d in oxa_val_destroy".
void oxa_val_destroy(int type, intptr_t value, intptr_t extra) noexcept;

// oxa_val_hash_value returns the hash of a value of |type|: 0 for void, the
// 16-bit port, hash_byte_hash over a mask or buffer record (with its 4 zero
// bytes), hash_str_hash of a text, length + sum of (i + 1) * byte[i] (bytes
// signed, unsigned arithmetic) for a log-id, the object key for an oxa-obj
// (0 for NULL), the low 32 bits of the word otherwise. A code outside 1..15
// returns OXA_VAL_BAD_TYPE with the debug line "Unknown type %d in
// oxa_val_hash_value".
unsigned int oxa_val_hash_value(int type, intptr_t value) noexcept;

// oxa_val_hash_cmp compares two typed values: 0 exactly when they are equal,
// else non-zero (the sign orders them where an order exists). Different types
// give 1. Masks are equal with equal bit counts and bytes, texts by strcmp
// (NULL equals only NULL), doubles by value, log-ids by length and bytes,
// oxa-objs by hash_obj_cmp (NULL equals only NULL), words by value. A buffer
// is never equal to anything, not even an identical buffer (1, with the
// debug line "Unknown type %d in oxa_val_hash_cmp"); so is a code outside
// 1..16.
int oxa_val_hash_cmp(int type, const OxaValue *value, int other_type,
                     const OxaValue *other) noexcept;

// oxa_val_type_name writes the name of |type|, or "(Bad val_type=%d)" for a
// code without one (9 and 16 included).
int oxa_val_type_name(int type, char *text, size_t size) noexcept;

// oxa_val_to_string writes a value as text: "(void)"; the dotted address;
// the port in host order; a mask as its bit count, "<", one "1" or "0" per
// bit, ">"; the text or "(null)"; a double with "%g"; a buffer as "%02x" per
// byte; a time as its local-time kt_ctime text (time 0 when that fails, with
// the debug line "'time' field value is invalid"); a duration as
// [-]<h>h<m>m<s>.<ms>s (1h2m3.004s); a log-id in upper-case hexadecimal; an
// oxa-obj through oxa_obj_to_string ("(null)" for NULL); "%d" otherwise. A
// code outside 1..15 writes "(Bad val_type=%d)".
int oxa_val_to_string(int type, intptr_t value, intptr_t extra, char *text, size_t size) noexcept;

// oxa_val_double returns the double that the two words of a type-9 value
// stand for.
double oxa_val_double(intptr_t value, intptr_t extra) noexcept;

// Log identifiers. oxa_logid_create returns an owned copy of |length| bytes
// (a negative length counts as 0), NULL when memory runs out; oxa_logid_dup
// copies one (NULL gives NULL); oxa_logid_destroy frees one (NULL is fine).
OxaLogId *oxa_logid_create(const uint8_t *bytes, int32_t length) noexcept;
OxaLogId *oxa_logid_dup(const OxaLogId *logid) noexcept;
void oxa_logid_destroy(OxaLogId *logid) noexcept;

// oxa_logid_to_hex writes two upper-case hexadecimal digits per byte and a
// NUL. Returns twice the length, or -1 when |size| is below twice the length
// plus 1. A NULL log-id writes the empty text.
int oxa_logid_to_hex(const OxaLogId *logid, char *text, size_t size) noexcept;

namespace zaric {
// oxa_get_varint reads one varint: true with the value, or false with nothing
// consumed when the data ends before its last byte.
bool oxa_get_varint(Cursor *in, uint32_t *out);
}  // namespace zaric

#endif  // ZARIC_SDK_OXA_OXA_VALUE_H
