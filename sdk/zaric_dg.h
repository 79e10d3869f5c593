// Datagrams, their payload fields and the fragment buffer.
//
// Every message of the SDK and the protocol libraries is a datagram: a 12-byte
// header (ZaricDgHeader) followed by a payload. A ZaricDatagram carries the
// header in wire order, the payload buffer (never owned: it belongs to whoever
// built the record) and a read position. Payload fields are written and read
// only through format letters:
//
//   letter  dg_printf takes         wire                        dg_scanf takes
//   c       int                     1 byte (low 8 bits)         uint8_t *
//   h       int                     2 bytes big-endian          uint16_t * (host order)
//   d       int32_t / uint32_t      4 bytes big-endian          uint32_t * or int32_t *
//   L       int64_t / uint64_t      8 bytes big-endian          uint64_t * or int64_t *
//   p       int: a port in network  its 2 bytes as they lie     uint16_t * (network order)
//           order                   in memory
//   a       uint32_t: an IPv4       its 4 bytes as they lie     uint32_t * (network order)
//           address, network order  in memory
//   s       const char * or NULL    'd' length n = strlen + 1,  const char ** (into the payload;
//                                   then the n bytes; NULL is   a length 0 gives "", never NULL)
//                                   the length 0 alone
//   b       const void *, int len   'd' length, then the bytes; const void **, uint32_t * (the
//                                   NULL or a negative length   length; the pointer is NULL for
//                                   is 0xFFFFFFFF alone         a negative length)
//   D       int n, const uint32_t * 'd' count, then n 'd'       uint32_t *capacity (in: room,
//                                                               out: count), uint32_t *array
//   i       zaric_info * or NULL    'd' info type (0: no tree   zaric_info * or NULL (NULL
//                                   or set), then its text as   drops the text)
//                                   an 's' field
//   ' '     nothing                 nothing                     nothing
//
// Variadic values are read with exactly these types: 'L' takes a 64-bit
// value, and every pointer is read as a pointer, so pass nullptr, never a
// literal 0. Any other character is a bad letter: it is logged, takes no
// argument and is skipped. A dg_scanf format that begins with '+' reads on
// from the read position; any other format reads from the payload's start.
//
// What dg_scanf returns for 's' and 'b' points into the payload buffer and
// lives as long as it. Reading never copies those bytes and never changes the
// header, 'used' or the buffer.
//
// Writing fails with SDK error 16 when the buffer is full and cannot grow, or
// when a field would take the payload past INT32_MAX bytes; reading fails with
// error 15 when fewer bytes are left than a field needs. A datagram whose
// writing failed keeps the fields written before the failing one (for 's',
// 'b' and 'D' possibly the length without the bytes): discard it.
//
// A datagram record and a ZaricBuf are used by one thread at a time.
#ifndef ZARIC_SDK_ZARIC_DG_H
#define ZARIC_SDK_ZARIC_DG_H

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>

struct ZaricSession;
struct zaric_info;

// The wire header. Every multi-byte field is big-endian and stays so in
// memory: the header is sent as it lies.
struct ZaricDgHeader {
  uint32_t total_length;  // payload length + 12
  uint8_t version[2];     // the bytes 1 and 1
  uint16_t type;          // datagram type
  uint32_t session_id;    // 0 when the datagram belongs to no session
};
static_assert(sizeof(ZaricDgHeader) == 12, "the wire header is 12 bytes");

enum : int { ZARIC_DG_HEADER_LEN = 12 };

struct ZaricDatagram {
  ZaricDgHeader header;  // wire order; every writer adds to total_length
  uint8_t *data;         // the payload buffer, not owned
  int32_t used;          // payload bytes written (received: the payload length)
  int32_t capacity;      // size of the payload buffer
  uint32_t read_pos;     // payload offset of the next byte to read
  int32_t grow;          // 0: fixed buffer; > 0: grow by this many bytes with
                         // realloc (the buffer must come from malloc)
};

// dg_set_header describes a complete payload of |length| bytes at |data|
// (not copied, not owned): header total length |length| + 12, version 1.1,
// the low 16 bits of |type|, the identifier of |session| (0 for NULL); used =
// |length|, capacity 0, read position 0, no growth. For received and
// reassembled datagrams, which are then only read. A NULL |dg| does nothing.
void dg_set_header(ZaricDatagram *dg, ZaricSession *session, int type, void *data,
                   int length) noexcept;

// dg_init makes an empty datagram on |buffer| of |capacity| bytes, ready to be
// written; it does not grow (set |dg|->grow to let it).
void dg_init(ZaricDatagram *dg, ZaricSession *session, int type, void *buffer,
             int capacity) noexcept;

// dg_printf appends one field per format letter (table above): 0, or -1 at
// the first field that fails (error 16; error 4 for a NULL datagram or
// format, or a NULL 'D' array with a positive count).
int dg_printf(ZaricDatagram *dg, const char *format, ...) noexcept;
int dg_vprintf(ZaricDatagram *dg, const char *format, va_list args) noexcept;

// dg_sizeof returns the payload bytes that dg_printf would append for the
// fields of |format|; 0 for a NULL or empty format. The arguments differ from
// dg_printf's: only these letters take one, read with exactly this type
//
//   s  const char * or NULL  4 + strlen + 1; 4 for NULL
//   b  int len               4 + len (the block itself is not passed); 4 for
//                            a negative len, which dg_printf writes as the
//                            word alone. A NULL block, which dg_printf also
//                            writes alone, still counts 4 + len.
//   D  int count             4 x (count + 1); 4 for a count of 0 or less
//   i  zaric_info * or NULL  4 without a tree or set, else 4 + its text as
//                            an 's' field
//
// and every other letter takes none: c 1, h and p 2, d and a 4, L 8, ' ' 0.
// A bad letter is logged and adds nothing. A total above INT32_MAX, which no
// datagram can hold, gives INT32_MAX.
int dg_sizeof(const char *format, ...) noexcept;

// dg_scanf reads one field per format letter into the locations: 0, or -1 at
// the first field that fails; the fields before it are stored. Error 15 for
// a payload too short; no code for an 's' without its NUL or a 'D' count
// above the capacity word; 17 for an 'i' field of another info type; error 4
// for a NULL datagram, format or location.
int dg_scanf(ZaricDatagram *dg, const char *format, ...) noexcept;
int dg_vscanf(ZaricDatagram *dg, const char *format, va_list args) noexcept;

namespace zaric {
// Header fields in host order.
inline uint32_t dg_total_length(const ZaricDatagram *dg) {
  return ntohl(dg->header.total_length);
}
inline int dg_type(const ZaricDatagram *dg) {
  return ntohs(dg->header.type);
}
inline uint32_t dg_session_id(const ZaricDatagram *dg) {
  return ntohl(dg->header.session_id);
}
}  // namespace zaric

// ---------------------------------------------------------------------------
// ZaricBuf: a memory block (not owned) taken or filled in fragments. The comm
// cuts a large payload into fragments with it and puts received fragments
// together again.

struct ZaricBuf {
  uint8_t *data;      // the block, not owned
  uint32_t size;      // its size
  uint32_t position;  // bytes taken or filled so far
};

// zaric_buf_create returns a new buffer over |data| of |size| bytes at
// position 0, or NULL when memory runs out or |data| is NULL with a size.
// Free it with zaric_buf_destroy.
ZaricBuf *zaric_buf_create(void *data, uint32_t size) noexcept;

// zaric_buf_destroy frees the record, never the block; NULL is fine.
void zaric_buf_destroy(ZaricBuf *buf) noexcept;

// zaric_buf_get_next_fragment points |*out| at the next at most |max_len|
// bytes and moves past them. Returns their count: 0 at the end, and for a
// NULL buffer or |out| or a |max_len| of 0.
uint32_t zaric_buf_get_next_fragment(ZaricBuf *buf, uint8_t **out, uint32_t max_len) noexcept;

// zaric_buf_unget moves the position back by at most |length| (so that a
// fragment whose sending failed is taken again) and returns how far it moved;
// 0 for NULL.
uint32_t zaric_buf_unget(ZaricBuf *buf, uint32_t length) noexcept;

// zaric_buf_get_data returns the block's size and stores the block in |*out|
// when |out| is not NULL; 0 for a NULL buffer.
uint32_t zaric_buf_get_data(ZaricBuf *buf, uint8_t **out) noexcept;

// zaric_buf_set_next_fragment copies |length| bytes of |src| to the position
// and moves past them: 0 (also for a NULL |src| or a length of 0, which copy
// nothing), or -1 when they do not fit (nothing is copied) or |buf| is NULL.
int zaric_buf_set_next_fragment(ZaricBuf *buf, const void *src, uint32_t length) noexcept;

#endif  // ZARIC_SDK_ZARIC_DG_H
