#include "sdk/zaric_dg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"

// The fast paths of the letters are forced inline into the format loops; the
// paths that grow a buffer or report an error are kept out of them.
#define ZARIC_DG_INLINE inline __attribute__((always_inline))
#define ZARIC_DG_COLD __attribute__((noinline, cold))

namespace zaric {
const char kDgEmptyString[1] = {};
}  // namespace zaric

namespace {

// A negative 'b' length (NULL or negative on writing) travels as this.
constexpr uint32_t kNullBlock = 0xFFFFFFFFu;

// The format letters as dense codes: the loops dispatch on a code from a
// table of all 256 characters, so that no character needs a range check.
enum Op : uint8_t {
  kOpEnd,  // the format's NUL
  kOpBad,  // a character that is no letter
  kOpBlank,
  kOpU8,
  kOpU16,
  kOpU32,
  kOpU64,
  kOpPort,
  kOpAddress,
  kOpString,
  kOpBlock,
  kOpVector,
  kOpInfo,
};

constexpr std::array<Op, 256> kOps = [] {
  std::array<Op, 256> ops{};
  ops.fill(kOpBad);
  ops['\0'] = kOpEnd;
  ops[' '] = kOpBlank;
  ops['c'] = kOpU8;
  ops['h'] = kOpU16;
  ops['d'] = kOpU32;
  ops['L'] = kOpU64;
  ops['p'] = kOpPort;
  ops['a'] = kOpAddress;
  ops['s'] = kOpString;
  ops['b'] = kOpBlock;
  ops['D'] = kOpVector;
  ops['i'] = kOpInfo;
  return ops;
}();

ZARIC_DG_INLINE Op OpOf(const char *f) {
  return kOps[static_cast<unsigned char>(*f)];
}

// SessionIdOf reads a session's identifier, the first field of its record.
// ZaricSession is opaque at this layer (sdk/zaric_session.h sits above the
// datagrams), so the identifier is read through the record's layout.
uint32_t SessionIdOf(const ZaricSession *session) {
  uint32_t id = 0;
  if (session != nullptr) {
    memcpy(&id, session, sizeof id);
  }
  return id;
}

// fail sets the SDK error code and returns false.
ZARIC_DG_COLD bool Fail(ZaricErrorCode code) {
  ZARIC_SET_ERRNO(code);
  return false;
}

uint16_t LoadBe16(std::span<const uint8_t> b) {
  uint16_t v;
  memcpy(&v, b.data(), sizeof v);
  return ntohs(v);
}

uint32_t LoadBe32(std::span<const uint8_t> b) {
  uint32_t v;
  memcpy(&v, b.data(), sizeof v);
  return ntohl(v);
}

uint64_t LoadBe64(std::span<const uint8_t> b) {
  return (static_cast<uint64_t>(LoadBe32(b.first(4))) << 32) | LoadBe32(b.subspan(4));
}

// GrowBuffer grows |dg|'s buffer in steps of its growth increment until |n|
// more bytes fit after the first |used|. The sums run in 64 bits: a payload
// never passes INT32_MAX, and a capacity never wraps into a negative size.
// It takes no writer, so that the writer's state stays in registers.
ZARIC_DG_COLD bool GrowBuffer(ZaricDatagram *dg, int64_t used, size_t n) {
  if (used < 0 || static_cast<uint64_t>(used) + n > static_cast<uint64_t>(INT32_MAX)) {
    return Fail(kZaricErrDgShortWrite);
  }
  for (;;) {
    int64_t capacity = dg->data != nullptr ? dg->capacity : 0;
    if (static_cast<int64_t>(n) <= capacity - used) {
      return true;
    }
    if (dg->grow <= 0) {
      return Fail(kZaricErrDgShortWrite);
    }
    int64_t grown = capacity + dg->grow;
    if (grown > INT32_MAX) {
      return Fail(kZaricErrDgShortWrite);
    }
    HERROR_DEBUG(0,
                 "CHECK_DG_ADD_LEN: dg len exceeded by %d chars;reallocating dg with %d more "
                 "chars",
                 static_cast<int>(used + static_cast<int64_t>(n) - capacity), dg->grow);
    void *p = realloc(dg->data, static_cast<size_t>(grown));
    if (p == nullptr) {
      HERROR_DEBUG(0, "CHECK_DG_ADD_LEN: realloc failed");
      return Fail(kZaricErrDgShortWrite);
    }
    dg->data = static_cast<uint8_t *>(p);
    dg->capacity = static_cast<int32_t>(grown);
  }
}

// Writer appends fields to a datagram. The free tail of the buffer is kept as
// a span, so that a field that fits is one bounds test and one copy; the
// record and the header's total length are brought up to date in finish(),
// on success and failure alike, so that the header always matches what was
// written.
class Writer {
 public:
  explicit Writer(ZaricDatagram *dg) : dg_(dg), used_(dg->used) { set_free(); }

  ZARIC_DG_INLINE bool put(const void *bytes, size_t n) {
    if (n > free_.size()) {
      return put_grown(bytes, n);
    }
    if (n != 0) {
      memcpy(free_.data(), bytes, n);
      free_ = free_.subspan(n);
      used_ += static_cast<int64_t>(n);
    }
    return true;
  }

  ZARIC_DG_INLINE bool put_u8(uint8_t v) { return put(&v, 1); }
  ZARIC_DG_INLINE bool put_u16(uint16_t v) {
    v = htons(v);
    return put(&v, 2);
  }
  ZARIC_DG_INLINE bool put_u32(uint32_t v) {
    v = htonl(v);
    return put(&v, 4);
  }
  ZARIC_DG_INLINE bool put_u64(uint64_t v) {
    uint32_t halves[2] = {htonl(static_cast<uint32_t>(v >> 32)), htonl(static_cast<uint32_t>(v))};
    return put(halves, 8);
  }

  // put_string writes an 's' field: the length with its NUL, then the bytes;
  // NULL is the length 0 alone.
  ZARIC_DG_INLINE bool put_string(const char *s) {
    if (s == nullptr) {
      return put_u32(0);
    }
    size_t n = strlen(s) + 1;
    if (n > INT32_MAX) {
      return Fail(kZaricErrDgShortWrite);
    }
    return put_u32(static_cast<uint32_t>(n)) && put(s, n);
  }

  void finish() {
    uint32_t added = static_cast<uint32_t>(used_ - dg_->used);
    dg_->used = static_cast<int32_t>(used_);
    dg_->header.total_length = htonl(ntohl(dg_->header.total_length) + added);
  }

 private:
  // capacity is the buffer's size; a record without a buffer has none.
  int64_t capacity() const { return dg_->data != nullptr ? dg_->capacity : 0; }

  // set_free points free_ at the unwritten tail of the buffer (none when the
  // record describes more bytes than its buffer holds).
  ZARIC_DG_INLINE void set_free() {
    int64_t left = capacity() - used_;
    free_ = (used_ >= 0 && left > 0)
                ? std::span<uint8_t>(dg_->data, static_cast<size_t>(capacity()))
                      .subspan(static_cast<size_t>(used_))
                : std::span<uint8_t>();
  }

  // put_grown makes room for |n| more bytes, then writes them. Inline like
  // put: a writer whose address escaped would keep its state in memory.
  ZARIC_DG_INLINE bool put_grown(const void *bytes, size_t n) {
    if (!GrowBuffer(dg_, used_, n)) {
      return false;
    }
    set_free();
    memcpy(free_.data(), bytes, n);
    free_ = free_.subspan(n);
    used_ += static_cast<int64_t>(n);
    return true;
  }

  ZaricDatagram *dg_;
  int64_t used_;
  std::span<uint8_t> free_;
};

// The writers of the letters, one each: each takes its letter's arguments
// and returns false when the field could not be written.
ZARIC_DG_INLINE bool WriteU8(Writer *w, va_list *args) {
  return w->put_u8(static_cast<uint8_t>(va_arg(*args, int)));
}

ZARIC_DG_INLINE bool WriteU16(Writer *w, va_list *args) {
  return w->put_u16(static_cast<uint16_t>(va_arg(*args, int)));
}

ZARIC_DG_INLINE bool WriteU32(Writer *w, va_list *args) {
  return w->put_u32(va_arg(*args, uint32_t));
}

ZARIC_DG_INLINE bool WriteU64(Writer *w, va_list *args) {
  return w->put_u64(va_arg(*args, uint64_t));
}

ZARIC_DG_INLINE bool WritePort(Writer *w, va_list *args) {
  // Already in network order: the two bytes go as they lie in memory.
  uint16_t port = static_cast<uint16_t>(va_arg(*args, int));
  return w->put(&port, 2);
}

ZARIC_DG_INLINE bool WriteAddress(Writer *w, va_list *args) {
  uint32_t addr = va_arg(*args, uint32_t);
  return w->put(&addr, 4);
}

ZARIC_DG_INLINE bool WriteString(Writer *w, va_list *args) {
  return w->put_string(va_arg(*args, const char *));
}

// 'b': a NULL block or a negative length travels as kNullBlock alone.
ZARIC_DG_INLINE bool WriteBlock(Writer *w, va_list *args) {
  const void *bytes = va_arg(*args, const void *);
  int len = va_arg(*args, int);
  if (bytes == nullptr || len < 0) {
    return w->put_u32(kNullBlock);
  }
  return w->put_u32(static_cast<uint32_t>(len)) && w->put(bytes, static_cast<size_t>(len));
}

// 'D': the count, then that many words.
ZARIC_DG_INLINE bool WriteVector(Writer *w, va_list *args) {
  int count = va_arg(*args, int);
  const void *values = va_arg(*args, const void *);
  if (count > 0 && values == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return false;
  }
  if (!w->put_u32(static_cast<uint32_t>(count))) {
    return false;
  }
  std::span<const uint8_t> in(static_cast<const uint8_t *>(values),
                              count > 0 ? static_cast<size_t>(count) * 4 : 0);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v;
    memcpy(&v, in.subspan(i, 4).data(), 4);
    if (!w->put_u32(v)) {
      return false;
    }
  }
  return true;
}

// 'i': the info type, then the tree's text unless the type is 0.
ZARIC_DG_INLINE bool WriteInfo(Writer *w, va_list *args) {
  zaric_info *info = va_arg(*args, zaric_info *);
  int type = (info != nullptr && info->set != nullptr) ? info->type : 0;
  if (!w->put_u32(static_cast<uint32_t>(type))) {
    return false;
  }
  return type == 0 || w->put_string(info2str(info, nullptr, 0));
}

// Reader reads fields from the payload through a cursor that ends at 'used',
// starting at |start|; finish() stores the new read position.
class Reader {
 public:
  Reader(ZaricDatagram *dg, uint32_t start) : dg_(dg), start_(start) {
    size_t len = (dg->data != nullptr && dg->used > 0) ? static_cast<size_t>(dg->used) : 0;
    in_ = zaric::Cursor(dg->data, len);
    if (!in_.skip(start)) {
      in_ = zaric::Cursor();
    }
    begin_ = in_.remaining();
  }

  void finish() { dg_->read_pos = start_ + static_cast<uint32_t>(begin_ - in_.remaining()); }

  // take takes the next |n| bytes; error 15 when fewer are left.
  ZARIC_DG_INLINE bool take(size_t n, std::span<const uint8_t> *out) {
    if (!in_.get_bytes(n, out)) {
      return Fail(kZaricErrDgShortRead);
    }
    return true;
  }

  ZARIC_DG_INLINE bool get_u32(uint32_t *out) {
    std::span<const uint8_t> b;
    if (!take(4, &b)) {
      return false;
    }
    *out = LoadBe32(b);
    return true;
  }

  // get_string reads an 's' field: a pointer into the payload, or the static
  // empty string for the length 0.
  ZARIC_DG_INLINE bool get_string(const char **out) {
    uint32_t n;
    if (!get_u32(&n)) {
      return false;
    }
    if (n == 0) {
      *out = zaric::kDgEmptyString;
      return true;
    }
    std::span<const uint8_t> b;
    if (!take(n, &b)) {
      return false;
    }
    // The text is handed out in place, as a pointer into the payload: only its
    // own NUL keeps a reader of it from running past the payload.
    if (b.back() != 0) {
      HERROR_DEBUG(0, "Not a NULL-terminated string in datagram");
      return false;
    }
    *out = reinterpret_cast<const char *>(b.data());
    return true;
  }

 private:
  ZaricDatagram *dg_;
  uint32_t start_;
  zaric::Cursor in_;
  size_t begin_ = 0;
};

// OutPtr takes the next location; NULL fails with error 4.
ZARIC_DG_INLINE bool OutPtr(va_list *args, void **out) {
  *out = va_arg(*args, void *);
  if (*out == nullptr) {
    return Fail(kZaricErrBadArgument);
  }
  return true;
}

// ReadFixed copies the next |n| bytes unconverted into the next location.
ZARIC_DG_INLINE bool ReadFixed(Reader *r, va_list *args, size_t n) {
  void *out;
  std::span<const uint8_t> b;
  if (!OutPtr(args, &out) || !r->take(n, &b)) {
    return false;
  }
  memcpy(out, b.data(), n);
  return true;
}

// The readers of the letters, one each: each takes its letter's locations
// and returns false when the field could not be read. 'c', 'p' and 'a' are
// ReadFixed.
ZARIC_DG_INLINE bool ReadU16(Reader *r, va_list *args) {
  void *out;
  std::span<const uint8_t> b;
  if (!OutPtr(args, &out) || !r->take(2, &b)) {
    return false;
  }
  uint16_t v = LoadBe16(b);
  memcpy(out, &v, sizeof v);
  return true;
}

ZARIC_DG_INLINE bool ReadU32(Reader *r, va_list *args) {
  void *out;
  uint32_t v;
  if (!OutPtr(args, &out) || !r->get_u32(&v)) {
    return false;
  }
  memcpy(out, &v, sizeof v);
  return true;
}

ZARIC_DG_INLINE bool ReadU64(Reader *r, va_list *args) {
  void *out;
  std::span<const uint8_t> b;
  if (!OutPtr(args, &out) || !r->take(8, &b)) {
    return false;
  }
  uint64_t v = LoadBe64(b);
  memcpy(out, &v, sizeof v);
  return true;
}

ZARIC_DG_INLINE bool ReadString(Reader *r, va_list *args) {
  void *out;
  const char *s;
  if (!OutPtr(args, &out) || !r->get_string(&s)) {
    return false;
  }
  memcpy(out, &s, sizeof s);
  return true;
}

// 'b': the length is stored before the bytes are taken; a negative length
// gives NULL bytes.
ZARIC_DG_INLINE bool ReadBlock(Reader *r, va_list *args) {
  void *out_bytes;
  void *out_len;
  uint32_t n;
  if (!OutPtr(args, &out_bytes) || !OutPtr(args, &out_len) || !r->get_u32(&n)) {
    return false;
  }
  memcpy(out_len, &n, sizeof n);
  const void *bytes = nullptr;
  if (static_cast<int32_t>(n) >= 0) {
    std::span<const uint8_t> b;
    if (!r->take(n, &b)) {
      return false;
    }
    bytes = b.data();
  }
  memcpy(out_bytes, &bytes, sizeof bytes);
  return true;
}

// 'D': the count must fit the capacity word, which then receives it.
ZARIC_DG_INLINE bool ReadVector(Reader *r, va_list *args) {
  void *out_capacity;
  void *out_values;
  uint32_t count;
  if (!OutPtr(args, &out_capacity)) {
    return false;
  }
  out_values = va_arg(*args, void *);
  if (!r->get_u32(&count)) {
    return false;
  }
  uint32_t capacity;
  memcpy(&capacity, out_capacity, sizeof capacity);
  if (count > capacity) {
    HERROR_DEBUG(0, "scan for vec of len %d but have place for only %d", static_cast<int>(count),
                 static_cast<int>(capacity));
    return false;
  }
  memcpy(out_capacity, &count, sizeof count);
  if (count == 0) {
    return true;
  }
  if (out_values == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return false;
  }
  std::span<const uint8_t> b;
  if (!r->take(static_cast<size_t>(count) * 4, &b)) {
    return false;
  }
  std::span<uint8_t> values(static_cast<uint8_t *>(out_values), b.size());
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t v = LoadBe32(b.subspan(i, 4));
    memcpy(values.subspan(i, 4).data(), &v, 4);
  }
  return true;
}

// 'i': the text is read even for a NULL tree, which drops it.
ZARIC_DG_INLINE bool ReadInfo(Reader *r, va_list *args) {
  auto *info = va_arg(*args, zaric_info *);
  uint32_t type;
  if (!r->get_u32(&type)) {
    return false;
  }
  if (type == 0) {
    return true;
  }
  const char *text;
  if (!r->get_string(&text)) {
    return false;
  }
  if (info == nullptr) {
    return true;
  }
  if (info->type != static_cast<int>(type)) {
    HERROR_DEBUG(0, "Bad info types: %d %d\n", static_cast<int>(type), info->type);
    ZARIC_SET_ERRNO(kZaricErrBadInfo);
    return false;
  }
  return str2info(text, info) == 0;
}

}  // namespace

namespace {

// SetHeader is dg_set_header for a record that is not NULL. dg_init calls
// it directly rather than through the exported entry point, which a shared
// object may only reach through its procedure linkage table.
ZARIC_DG_INLINE void SetHeader(ZaricDatagram *dg, ZaricSession *session, int type, void *data,
                               int length) {
  dg->header.total_length = htonl(static_cast<uint32_t>(length) + ZARIC_DG_HEADER_LEN);
  dg->header.version[0] = 1;
  dg->header.version[1] = 1;
  dg->header.type = htons(static_cast<uint16_t>(type));
  dg->header.session_id = htonl(SessionIdOf(session));
  dg->data = static_cast<uint8_t *>(data);
  dg->used = length;
  dg->capacity = 0;
  dg->read_pos = 0;
  dg->grow = 0;
}

}  // namespace

void dg_set_header(ZaricDatagram *dg, ZaricSession *session, int type, void *data,
                   int length) noexcept {
  if (dg == nullptr) {
    return;
  }
  SetHeader(dg, session, type, data, length);
}

void dg_init(ZaricDatagram *dg, ZaricSession *session, int type, void *buffer,
             int capacity) noexcept {
  if (dg == nullptr) {
    return;
  }
  SetHeader(dg, session, type, nullptr, 0);
  dg->data = static_cast<uint8_t *>(buffer);
  dg->capacity = capacity;
}

namespace {

// PrintFields and ScanFields are the bodies of the four entry points: one
// switch over the letter's code per field. They take the argument list by
// pointer, so that dg_printf and dg_scanf hand over their own list without
// copying it.
ZARIC_DG_INLINE int PrintFields(ZaricDatagram *dg, const char *format, va_list *ap) {
  if (dg == nullptr || format == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  Writer w(dg);
  for (const char *f = format;; ++f) {
    bool ok = true;
    switch (OpOf(f)) {
      case kOpEnd:
        w.finish();
        return 0;
      case kOpBad:
        HERROR_DEBUG(-1, "bad format in dg_vprintf: %s", format);
        break;
      case kOpBlank:
        break;
      case kOpU8:
        ok = WriteU8(&w, ap);
        break;
      case kOpU16:
        ok = WriteU16(&w, ap);
        break;
      case kOpU32:
        ok = WriteU32(&w, ap);
        break;
      case kOpU64:
        ok = WriteU64(&w, ap);
        break;
      case kOpPort:
        ok = WritePort(&w, ap);
        break;
      case kOpAddress:
        ok = WriteAddress(&w, ap);
        break;
      case kOpString:
        ok = WriteString(&w, ap);
        break;
      case kOpBlock:
        ok = WriteBlock(&w, ap);
        break;
      case kOpVector:
        ok = WriteVector(&w, ap);
        break;
      case kOpInfo:
        ok = WriteInfo(&w, ap);
        break;
      default:
        __builtin_unreachable();
    }
    if (!ok) {
      w.finish();
      return -1;
    }
  }
}

ZARIC_DG_INLINE int ScanFields(ZaricDatagram *dg, const char *format, va_list *ap) {
  if (dg == nullptr || format == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  uint32_t start = 0;
  if (*format == '+') {
    ++format;
    start = dg->read_pos;
  }
  Reader r(dg, start);
  for (const char *f = format;; ++f) {
    bool ok = true;
    switch (OpOf(f)) {
      case kOpEnd:
        r.finish();
        return 0;
      case kOpBad:
        HERROR_DEBUG(-1, "bad format in dg_scanf: %s", format);
        break;
      case kOpBlank:
        break;
      case kOpU8:
        ok = ReadFixed(&r, ap, 1);
        break;
      case kOpU16:
        ok = ReadU16(&r, ap);
        break;
      case kOpU32:
        ok = ReadU32(&r, ap);
        break;
      case kOpU64:
        ok = ReadU64(&r, ap);
        break;
      case kOpPort:
        // A port or an address stays in network order.
        ok = ReadFixed(&r, ap, 2);
        break;
      case kOpAddress:
        ok = ReadFixed(&r, ap, 4);
        break;
      case kOpString:
        ok = ReadString(&r, ap);
        break;
      case kOpBlock:
        ok = ReadBlock(&r, ap);
        break;
      case kOpVector:
        ok = ReadVector(&r, ap);
        break;
      case kOpInfo:
        ok = ReadInfo(&r, ap);
        break;
      default:
        __builtin_unreachable();
    }
    if (!ok) {
      r.finish();
      return -1;
    }
  }
}

}  // namespace

int dg_vprintf(ZaricDatagram *dg, const char *format, va_list args) noexcept {
  va_list ap;
  va_copy(ap, args);
  int rc = PrintFields(dg, format, &ap);
  va_end(ap);
  return rc;
}

int dg_printf(ZaricDatagram *dg, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int rc = PrintFields(dg, format, &ap);
  va_end(ap);
  return rc;
}

int zaric::dg_printf_out_of_line(ZaricDatagram *dg, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int rc = PrintFields(dg, format, &ap);
  va_end(ap);
  return rc;
}

namespace {

// The size of an 's' field, as Writer::put_string writes it.
int64_t StringFieldSize(const char *s) {
  return 4 + (s != nullptr ? static_cast<int64_t>(strlen(s)) + 1 : 0);
}

// SizeOfField returns the bytes of |letter|'s field, taking dg_sizeof's
// argument for it; |*bad| is set for a character that is no letter.
int64_t SizeOfField(char letter, va_list *args, bool *bad) {
  switch (letter) {
    case ' ':
      return 0;
    case 'c':
      return 1;
    case 'h':
    case 'p':
      return 2;
    case 'd':
    case 'a':
      return 4;
    case 'L':
      return 8;
    case 's':
      return StringFieldSize(va_arg(*args, const char *));
    case 'b': {
      int len = va_arg(*args, int);
      return 4 + (len > 0 ? static_cast<int64_t>(len) : 0);
    }
    case 'D': {
      int count = va_arg(*args, int);
      return 4 + (count > 0 ? 4 * static_cast<int64_t>(count) : 0);
    }
    case 'i': {
      // As WriteInfo: the type word, then the text unless the type is 0.
      zaric_info *info = va_arg(*args, zaric_info *);
      int type = (info != nullptr && info->set != nullptr) ? info->type : 0;
      return 4 + (type != 0 ? StringFieldSize(info2str(info, nullptr, 0)) : 0);
    }
    default:
      *bad = true;
      return 0;
  }
}

}  // namespace

int dg_sizeof(const char *format, ...) noexcept {
  if (format == nullptr) {
    return 0;
  }
  va_list ap;
  va_start(ap, format);
  int64_t total = 0;
  for (const char *f = format; *f != '\0'; ++f) {
    bool bad = false;
    // Each field adds at most 4 + 4 x INT32_MAX: the sum stays far from
    // overflow once it is capped after every field.
    total = std::min<int64_t>(total + SizeOfField(*f, &ap, &bad), INT32_MAX);
    if (bad) {
      HERROR_DEBUG(-1, "bad format in dg_sizeof: %s", format);
    }
  }
  va_end(ap);
  return static_cast<int>(total);
}

int dg_vscanf(ZaricDatagram *dg, const char *format, va_list args) noexcept {
  va_list ap;
  va_copy(ap, args);
  int rc = ScanFields(dg, format, &ap);
  va_end(ap);
  return rc;
}

int dg_scanf(ZaricDatagram *dg, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int rc = ScanFields(dg, format, &ap);
  va_end(ap);
  return rc;
}

int zaric::dg_scanf_out_of_line(ZaricDatagram *dg, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int rc = ScanFields(dg, format, &ap);
  va_end(ap);
  return rc;
}
