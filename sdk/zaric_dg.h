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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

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
// format, or a NULL 'D' array with a positive count). A C++ call with
// arguments takes the inline template at the end of this header, with the
// same results.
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
// for a NULL datagram, format or location. A C++ call with locations takes
// the inline template at the end of this header, with the same results.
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

// ---------------------------------------------------------------------------
// dg_printf and dg_scanf inline.
//
// A C++ call that passes values or locations resolves to the templates below
// rather than to the functions with '...': they see each argument's own type,
// and with a literal format the compiler folds the letters away. They write
// or read in place only when the call is plain: every letter is one of c h d
// L p a s b or a blank, each argument's type is the one the letter takes in
// the table above (after the promotion that '...' applies: char, short and
// bool count as int), the format has exactly as many letters as arguments,
// every location is not NULL, a write fits the buffer as it is, and a read
// finds all its fields whole. Any other call, failing or not, goes from its
// start to the out-of-line functions with the same arguments, which log, set
// the error, grow the buffer and leave a partial write exactly as dg_printf
// and dg_scanf with '...' do. Results, bytes written, locations stored and
// the read position are the same either way.
//
// A plain write is done in one pass: a field that does not fit stops it
// before any of its bytes, and the out-of-line writer then writes the same
// fields again over the same bytes. A plain read stores each field as it
// goes; when a later field fails, the out-of-line reader reads the payload
// again from the same start and stores the same values once more.

namespace zaric {

// dg_printf_out_of_line and dg_scanf_out_of_line are dg_printf and dg_scanf
// with '...', under names of their own so that the templates can reach them.
int dg_printf_out_of_line(ZaricDatagram *dg, const char *format, ...) noexcept;
int dg_scanf_out_of_line(ZaricDatagram *dg, const char *format, ...) noexcept;

// The empty string that dg_scanf gives for an 's' of length 0.
extern const char kDgEmptyString[1];

namespace dg_inline {

// IntBits is the width of an integer argument after the promotion of '...'
// (0 for any other type, which no plain call passes as a value).
template <class T>
constexpr size_t IntBits() {
  if constexpr (std::is_integral_v<T>) {
    return 8 * sizeof(decltype(+std::declval<T>()));
  } else {
    return 0;
  }
}

template <class T>
constexpr bool IsNull() {
  return std::is_same_v<T, std::nullptr_t>;
}

// A text ('s') is a pointer to char or nullptr; bytes ('b') may be any
// object pointer or nullptr. Pointers to volatile and to functions are
// not plain.
template <class T>
constexpr bool IsText() {
  return IsNull<T>() || (std::is_pointer_v<T> && std::is_convertible_v<T, const char *>);
}
template <class T>
constexpr bool IsBytes() {
  return IsNull<T>() || (std::is_pointer_v<T> && std::is_convertible_v<T, const void *>);
}

// Locations of dg_scanf are pointers to what the letter stores, without
// const or volatile: an integer of |n| bytes (not bool), a string pointer,
// a pointer to bytes.
template <class T>
using Target = std::remove_pointer_t<T>;
template <class T>
constexpr bool IsLocation() {
  return std::is_pointer_v<T> && std::is_same_v<Target<T>, std::remove_cv_t<Target<T>>>;
}
template <class T, size_t n>
constexpr bool IsIntAt() {
  return IsLocation<T>() && std::is_integral_v<Target<T>> && !std::is_same_v<Target<T>, bool> &&
         sizeof(Target<T>) == n;
}
template <class T>
constexpr bool IsBytesAt() {
  return IsLocation<T>() && IsBytes<Target<T>>() && !IsNull<Target<T>>();
}
template <class T>
constexpr bool IsTextAt() {
  return IsLocation<T>() && IsText<Target<T>>() && !IsNull<Target<T>>();
}

// NextLetter skips blanks and takes the next letter; the format's NUL is
// returned and not passed.
[[gnu::always_inline]] inline char NextLetter(const char **f) {
  while (**f == ' ') {
    ++*f;
  }
  char letter = **f;
  if (letter != '\0') {
    ++*f;
  }
  return letter;
}

[[gnu::always_inline]] inline bool OnlyBlanksLeft(const char *f) {
  while (*f == ' ') {
    ++f;
  }
  return *f == '\0';
}

// Writer writes the fields of a plain dg_printf into the buffer's free
// tail; each put returns false, having written nothing of its field, when
// the call is not plain or the field does not fit.
class Writer {
 public:
  Writer(ZaricDatagram *dg, const char *format) : dg_(dg), f_(format) {
    if (dg->data != nullptr && dg->used >= 0 && dg->capacity > dg->used) {
      start_ = dg->data + dg->used;
      end_ = dg->data + dg->capacity;
    }
    at_ = start_;
  }

  template <class T>
  [[gnu::always_inline]] bool put(T v) {
    if (in_block_) {
      in_block_ = false;
      if constexpr (IntBits<T>() == 32) {
        return put_block(block_, static_cast<int>(v));
      } else {
        return false;
      }
    }
    char letter = NextLetter(&f_);
    if constexpr (IntBits<T>() == 32) {
      auto x = static_cast<uint32_t>(v);
      switch (letter) {
        case 'c': {
          auto b = static_cast<uint8_t>(x);
          return put_raw(&b, 1);
        }
        case 'h': {
          uint16_t b = htons(static_cast<uint16_t>(x));
          return put_raw(&b, 2);
        }
        case 'd':
          return put_u32(x);
        case 'p': {
          // A port already in network order goes as it lies in memory.
          auto b = static_cast<uint16_t>(x);
          return put_raw(&b, 2);
        }
        case 'a':
          return put_raw(&x, 4);
        default:
          return false;
      }
    } else if constexpr (IntBits<T>() == 64) {
      auto x = static_cast<uint64_t>(v);
      uint32_t halves[2] = {htonl(static_cast<uint32_t>(x >> 32)), htonl(static_cast<uint32_t>(x))};
      return letter == 'L' && put_raw(halves, 8);
    } else if constexpr (IsBytes<T>()) {
      const void *p = v;
      if constexpr (IsText<T>()) {
        if (letter == 's') {
          return put_text(static_cast<const char *>(p));
        }
      }
      in_block_ = true;
      block_ = p;
      return letter == 'b';
    } else {
      return false;
    }
  }

  // finish commits a plain call that took every letter: the record and the
  // header's total length then count the fields written.
  [[gnu::always_inline]] bool finish() {
    if (in_block_ || !OnlyBlanksLeft(f_)) {
      return false;
    }
    auto added = static_cast<uint32_t>(at_ - start_);
    dg_->used += static_cast<int32_t>(added);
    dg_->header.total_length = htonl(ntohl(dg_->header.total_length) + added);
    return true;
  }

 private:
  [[gnu::always_inline]] bool fits(size_t n) const { return static_cast<size_t>(end_ - at_) >= n; }

  [[gnu::always_inline]] bool put_raw(const void *bytes, size_t n) {
    if (!fits(n)) {
      return false;
    }
    memcpy(at_, bytes, n);
    at_ += n;
    return true;
  }

  [[gnu::always_inline]] bool put_u32(uint32_t v) {
    v = htonl(v);
    return put_raw(&v, 4);
  }

  // put_counted writes a length word and |n| bytes, or nothing when both do
  // not fit.
  [[gnu::always_inline]] bool put_counted(const void *bytes, size_t n) {
    if (!fits(4) || static_cast<size_t>(end_ - at_) - 4 < n) {
      return false;
    }
    uint32_t len = htonl(static_cast<uint32_t>(n));
    memcpy(at_, &len, 4);
    if (n != 0) {
      memcpy(at_ + 4, bytes, n);
    }
    at_ += 4 + n;
    return true;
  }

  [[gnu::always_inline]] bool put_text(const char *s) {
    return s == nullptr ? put_u32(0) : put_counted(s, strlen(s) + 1);
  }

  [[gnu::always_inline]] bool put_block(const void *bytes, int len) {
    if (bytes == nullptr || len < 0) {
      return put_u32(0xFFFFFFFFu);
    }
    // Through uint32_t: unoptimised, GCC still sees the negative lengths
    // handled above and warns of a copy of nearly 2^64 bytes.
    return put_counted(bytes, static_cast<uint32_t>(len));
  }

  ZaricDatagram *dg_;
  const char *f_;
  uint8_t *start_ = nullptr;
  uint8_t *at_ = nullptr;
  uint8_t *end_ = nullptr;
  const void *block_ = nullptr;
  bool in_block_ = false;
};

// Reader reads the fields of a plain dg_scanf and stores them; each get
// returns false when the call is not plain or the field is not whole.
class Reader {
 public:
  Reader(ZaricDatagram *dg, const char *format) : dg_(dg), f_(format) {
    uint32_t start = 0;
    if (*f_ == '+') {
      ++f_;
      start = dg->read_pos;
    }
    size_t len = (dg->data != nullptr && dg->used > 0) ? static_cast<size_t>(dg->used) : 0;
    start_pos_ = start;
    // A read position past the payload leaves no byte to read.
    start_ = dg->data + (start <= len ? start : len);
    at_ = start_;
    end_ = dg->data + len;
  }

  template <class T>
  [[gnu::always_inline]] bool get(T out) {
    if (in_block_) {
      in_block_ = false;
      if constexpr (IsIntAt<T, 4>()) {
        return out != nullptr && get_block(out);
      } else {
        return false;
      }
    }
    char letter = NextLetter(&f_);
    if constexpr (IsIntAt<T, 1>()) {
      return letter == 'c' && out != nullptr && take_raw(out, 1);
    } else if constexpr (IsIntAt<T, 2>()) {
      return get_int<uint16_t>(out, letter, 'h', 'p');
    } else if constexpr (IsIntAt<T, 4>()) {
      return get_int<uint32_t>(out, letter, 'd', 'a');
    } else if constexpr (IsIntAt<T, 8>()) {
      uint32_t halves[2];
      if (letter != 'L' || out == nullptr || !take_raw(halves, 8)) {
        return false;
      }
      uint64_t v = (static_cast<uint64_t>(ntohl(halves[0])) << 32) | ntohl(halves[1]);
      memcpy(out, &v, 8);
      return true;
    } else if constexpr (IsBytesAt<T>()) {
      if (out == nullptr) {
        return false;
      }
      if constexpr (IsTextAt<T>()) {
        if (letter == 's') {
          return get_text(out);
        }
      }
      in_block_ = true;
      block_out_ = out;
      return letter == 'b';
    } else {
      return false;
    }
  }

  // finish commits a plain call that took every letter: the read position
  // moves past the fields read.
  [[gnu::always_inline]] bool finish() {
    if (in_block_ || !OnlyBlanksLeft(f_)) {
      return false;
    }
    dg_->read_pos = start_pos_ + static_cast<uint32_t>(at_ - start_);
    return true;
  }

 private:
  [[gnu::always_inline]] size_t left() const { return static_cast<size_t>(end_ - at_); }

  // get_int reads a 2- or 4-byte field: big-endian into host order under
  // |swapped|, its bytes as they lie under |raw| (a port or an address stays
  // in network order).
  template <class U>
  [[gnu::always_inline]] bool get_int(void *out, char letter, char swapped, char raw) {
    if (out == nullptr) {
      return false;
    }
    if (letter == swapped) {
      U v;
      if (!take_raw(&v, sizeof v)) {
        return false;
      }
      if constexpr (sizeof(U) == 2) {
        v = ntohs(v);
      } else {
        v = ntohl(v);
      }
      memcpy(out, &v, sizeof v);
      return true;
    }
    return letter == raw && take_raw(out, sizeof(U));
  }

  [[gnu::always_inline]] bool take_raw(void *out, size_t n) {
    if (left() < n) {
      return false;
    }
    memcpy(out, at_, n);
    at_ += n;
    return true;
  }

  [[gnu::always_inline]] bool get_text(void *out) {
    uint32_t n;
    if (!take_raw(&n, 4)) {
      return false;
    }
    n = ntohl(n);
    const char *s = kDgEmptyString;
    if (n != 0) {
      // Only its own NUL keeps a reader of the text inside the payload.
      if (n > left() || at_[n - 1] != 0) {
        return false;
      }
      s = reinterpret_cast<const char *>(at_);
      at_ += n;
    }
    memcpy(out, &s, sizeof s);
    return true;
  }

  // get_block stores the length as read, then a pointer to the bytes, or
  // NULL for a negative length.
  [[gnu::always_inline]] bool get_block(void *len_out) {
    uint32_t n;
    if (!take_raw(&n, 4)) {
      return false;
    }
    n = ntohl(n);
    const void *bytes = nullptr;
    if (static_cast<int32_t>(n) >= 0) {
      if (n > left()) {
        return false;
      }
      bytes = at_;
      at_ += n;
    }
    memcpy(len_out, &n, 4);
    memcpy(block_out_, &bytes, sizeof bytes);
    return true;
  }

  ZaricDatagram *dg_;
  const char *f_;
  uint32_t start_pos_ = 0;
  const uint8_t *start_ = nullptr;
  const uint8_t *at_ = nullptr;
  const uint8_t *end_ = nullptr;
  void *block_out_ = nullptr;
  bool in_block_ = false;
};

}  // namespace dg_inline
}  // namespace zaric

// dg_printf for C++ callers with values: as the function with '...' above,
// with the same result, error code and bytes.
template <class... A>
[[gnu::always_inline]] inline int dg_printf(ZaricDatagram *dg, const char *format,
                                            A... args) noexcept {
  if (dg != nullptr && format != nullptr) {
    zaric::dg_inline::Writer w(dg, format);
    if ((w.put(args) && ...) && w.finish()) {
      return 0;
    }
  }
  return zaric::dg_printf_out_of_line(dg, format, args...);
}

// dg_scanf for C++ callers with locations: as the function with '...'
// above, with the same result, error code, stored values and read position.
template <class... A>
[[gnu::always_inline]] inline int dg_scanf(ZaricDatagram *dg, const char *format,
                                           A... args) noexcept {
  if (dg != nullptr && format != nullptr) {
    zaric::dg_inline::Reader r(dg, format);
    if ((r.get(args) && ...) && r.finish()) {
      return 0;
    }
  }
  return zaric::dg_scanf_out_of_line(dg, format, args...);
}

#endif  // ZARIC_SDK_ZARIC_DG_H
