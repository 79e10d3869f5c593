/*
 * Implements the reader and writer that all encoders and decoders pass octets through, the
 * identifier and length codec built on them, the measurer asnLen, dump helpers and a per-thread
 * nesting counter. Decoding moves a cursor forward through caller-owned octets, and each step is
 * clamped to what remains. Encoding moves a cursor backward from the end of the storage, so a
 * value's content is written before its length and its tag. asnLen combines BDecTag, BDecLen and
 * Skip, then rewinds with Back. The dumps share AsnIndent for their prefix and EmitLine for their
 * output.
 */
#include "asn1/runtime/asn_buf.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"

// ktAsnReadBuf

void ktAsnReadBuf::Init(const void *octets, int length) noexcept {
  if (octets == nullptr || length <= 0) {
    // An empty span leaves data_.size() at 0, so with pos_ at 0 nothing remains and GetByte
    // returns -1.
    data_ = {};
  } else {
    data_ =
        std::span<const uint8_t>(static_cast<const uint8_t *>(octets), static_cast<size_t>(length));
  }
  pos_ = 0;
}

int ktAsnReadBuf::EndReached(const char *message) noexcept {
  HERROR_DEBUG(0, "%s", message);
  return -1;
}

const uint8_t *ktAsnReadBuf::GetSeg(int *length) noexcept {
  // The pointer is taken before the cursor moves, so it marks the first octet handed out. At the
  // end it points one past the last octet, and the clamped length is 0.
  const uint8_t *at = data_.data() + pos_;
  if (*length <= 0) {
    return at;
  }
  size_t want = static_cast<size_t>(*length);
  // Clamped to what remains: with 5 octets left and *length 8, the cursor moves 5 and *length
  // becomes 5.
  size_t n = want < data_.size() - pos_ ? want : data_.size() - pos_;
  pos_ += n;
  *length = static_cast<int>(n);
  return at;
}

int ktAsnReadBuf::Copy(void *dest, int length) noexcept {
  size_t left = data_.size() - pos_;
  // All or nothing. A request beyond the remainder, or a negative length, returns the remainder
  // count, which differs from the length asked for.
  if (length < 0 || static_cast<size_t>(length) > left) {
    return static_cast<int>(left);
  }
  if (length > 0) {
    memcpy(dest, data_.data() + pos_, static_cast<size_t>(length));
  }
  pos_ += static_cast<size_t>(length);
  return length;
}

int ktAsnReadBuf::Skip(int count) noexcept {
  if (count <= 0) {
    return 0;
  }
  size_t left = data_.size() - pos_;
  // Returns fewer than asked at the end; asnLen compares the result with the length to detect a
  // truncated element.
  size_t n = static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
  pos_ += n;
  return static_cast<int>(n);
}

int ktAsnReadBuf::Back(int count) noexcept {
  // The cursor never moves below the start; asnLen uses this to undo exactly what it consumed.
  if (count < 0 || static_cast<size_t>(count) > pos_) {
    HERROR_DEBUG(0, "ktAsnReadBuf::Back attempt to return %d failed", count);
    return -1;
  }
  pos_ -= static_cast<size_t>(count);
  return 1;
}

std::span<const uint8_t> ktAsnReadBuf::Since(int offset) const noexcept {
  if (offset < 0 || static_cast<size_t>(offset) > pos_) {
    return {};
  }
  // The span points into the caller's octets, so it is valid only as long as they are.
  return data_.subspan(static_cast<size_t>(offset), pos_ - static_cast<size_t>(offset));
}

// ktAsnWriteBuf

ktAsnWriteBuf::~ktAsnWriteBuf() {
  // Only storage that Grow allocated is freed; storage passed to Init stays the caller's.
  free(owned_);
}

void ktAsnWriteBuf::Init(void *storage, int size) noexcept {
  // Any storage grown in an earlier growable use is released first. limit_ 0 ends growable mode.
  free(owned_);
  owned_ = nullptr;
  limit_ = 0;
  if (storage == nullptr || size < 0) {
    base_ = nullptr;
    size_ = 0;
  } else {
    base_ = static_cast<uint8_t *>(storage);
    size_ = static_cast<size_t>(size);
  }
  // The cursor starts at the end because writes go in front of it. In measuring mode size_ is 0,
  // so pos_ is 0 and every PutByte takes the slow path, which only counts.
  pos_ = size_;
}

void ktAsnWriteBuf::InitGrowable(uint8_t *initial, size_t initialSize, size_t limit) noexcept {
  // The initial storage is clamped to the limit. Init clears limit_, so limit_ is set after the
  // call.
  Init(initial, static_cast<int>(initialSize < limit ? initialSize : limit));
  limit_ = limit;
}

void ktAsnWriteBuf::Reset() noexcept {
  // Storage and owned_ are kept, so the same storage is refilled.
  pos_ = size_;
  derSort_ = 0;
  writeError_ = 0;
}

// Grow makes room for |need| more octets in front of the cursor by moving the
// encoding to the end of a larger storage; only in growable mode.
bool ktAsnWriteBuf::Grow(size_t need) noexcept {
  size_t used = size_ - pos_;
  // used never exceeds limit_, because the initial size and every growth are clamped to it. So
  // limit_ - used cannot wrap, and the test avoids computing used + need.
  if (limit_ == 0 || base_ == nullptr || need > limit_ - used) {
    return false;
  }
  // Doubling is raised to what is needed and capped at the limit. Example: size 64, used 60, need
  // 10 gives 128; with a limit of 100 it gives 100, which still fits because need <= limit_ - used
  // was checked.
  size_t size = size_ * 2;
  if (size < used + need) {
    size = used + need;
  }
  if (size > limit_) {
    size = limit_;
  }
  auto *p = static_cast<uint8_t *>(malloc(size));
  if (p == nullptr) {
    return false;
  }
  if (used > 0) {
    // The encoding is moved to the end of the new storage, because the cursor grows toward the
    // start.
    memcpy(p + (size - used), base_ + pos_, used);
  }
  free(owned_);
  owned_ = p;
  base_ = p;
  size_ = size;
  pos_ = size - used;
  return true;
}

int ktAsnWriteBuf::PutByteSlow(uint8_t octet) noexcept {
  if (base_ == nullptr) {
    // Measuring mode: nothing is stored, and the write counts as one octet.
    return 1;
  }
  if (!Grow(1)) {
    writeError_ = 1;
    HERROR_DEBUG(0, "ktAsnWriteBuf::PutByte reached the end of buf");
    return -1;
  }
  base_[--pos_] = octet;
  return 1;
}

int ktAsnWriteBuf::PutSeg(const void *octets, int length) noexcept {
  if (base_ == nullptr) {
    // In measuring mode the result is the octet count rather than 1, so results can be summed into
    // a length.
    return length;
  }
  if (length <= 0) {
    return 1;
  }
  size_t n = static_cast<size_t>(length);
  // Grow is tried only when fewer than n octets lie in front of the cursor.
  if (n > pos_ && !Grow(n)) {
    writeError_ = 1;
    HERROR_DEBUG(0, "ktAsnWriteBuf::PutSeg reached the end of buf");
    return -1;
  }
  pos_ -= n;
  memcpy(base_ + pos_, octets, n);
  return 1;
}

// Codec
//
// The codec's messages are kept byte for byte, odd blanks and spellings
// included, as the debug output has always shown them.

int BEncTag(ktAsnWriteBuf &b, int tagClass, int form, int code) noexcept {
  // tagClass and form are the bit values of the zaric enums, for example kAsnContext |
  // kAsnConstructed = 0xA0, ORed into the identifier octet.
  int first = tagClass | form;
  if (code < 0 || code > 0x1FFFFF) {
    HERROR_DEBUG(0, "asn-tag BEncTag: code too long");
    return -1;
  }
  // Writes go backward, so each multi-octet case stores the last tag-number octet first and the
  // identifier octet last. Example: code 200 stores 0x48, 0x81, then first|0x1F, which reads
  // first|0x1F 0x81 0x48, since 1*128+72 = 200.
  if (code < 31) {
    if (b.PutByte(static_cast<uint8_t>(first | code)) < 0) {
      HERROR_DEBUG(0, "asn-tag BEncTag error can't write to buf code < 31");
      return -1;
    }
    return 1;
  }
  // The two-octet form has no message of its own; it shares the one-octet
  // form's.
  if (code < 128) {
    // Tag numbers 31 to 127 need one following octet with the high bit clear.
    if (b.PutByte(static_cast<uint8_t>(code)) < 0 ||
        b.PutByte(static_cast<uint8_t>(first | 0x1F)) < 0) {
      HERROR_DEBUG(0, "asn-tag BEncTag error can't write to buf code < 31");
      return -1;
    }
    return 2;
  }
  if (code <= 0x3FFF) {
    if (b.PutByte(static_cast<uint8_t>(code & 0x7F)) < 0 ||
        b.PutByte(static_cast<uint8_t>((code >> 7) | 0x80)) < 0 ||
        b.PutByte(static_cast<uint8_t>(first | 0x1F)) < 0) {
      HERROR_DEBUG(0, "asn-tag BEncTag error can't write to buf code <= 0x3fff");
      return -1;
    }
    return 3;
  }
  // Numbers above 0x3FFF take three base-128 octets; 0x1FFFFF is the largest value three such
  // octets hold.
  if (b.PutByte(static_cast<uint8_t>(code & 0x7F)) < 0 ||
      b.PutByte(static_cast<uint8_t>(((code >> 7) & 0x7F) | 0x80)) < 0 ||
      b.PutByte(static_cast<uint8_t>((code >> 14) | 0x80)) < 0 ||
      b.PutByte(static_cast<uint8_t>(first | 0x1F)) < 0) {
    HERROR_DEBUG(0, "asn-tag BEncTag error can't write to buf code <= 0x1fffff ");
    return -1;
  }
  return 4;
}

int BDecTag(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  int first = b.GetByte();
  if (first < 0) {
    return -1;
  }
  ++*bytesDecoded;
  // Tag numbers below 31 fit in the first octet, which is returned alone.
  if ((first & 0x1F) != 0x1F) {
    return first;
  }
  uint32_t tag = static_cast<uint32_t>(first);
  // Three octets at most after the first: the packed result holds four in
  // an int, which covers every tag number BEncTag writes (up to 0x1FFFFF).
  for (int i = 1;; ++i) {
    if (i > 3) {
      HERROR_DEBUG(0, "asn-tag BDecTag error tag value to long before  offset = %d", b.Offset());
      return -1;
    }
    int octet = b.GetByte();
    if (octet < 0) {
      return -1;
    }
    ++*bytesDecoded;
    // The raw octets are packed, not the tag number: 0xBF 0x81 0x48 gives 0x4881BF.
    tag |= static_cast<uint32_t>(octet) << (8 * i);
    // A clear high bit ends the tag number. If the octet at i = 3 has the bit set, the loop
    // reaches i = 4 and fails. So an octet shifted by 24 is always below 0x80, and the result
    // stays positive.
    if ((octet & 0x80) == 0) {
      break;
    }
  }
  return static_cast<int>(tag);
}

int BEncDefLen(ktAsnWriteBuf &b, int length) noexcept {
  // Short form: one octet holding the length itself.
  if (length < 0x80) {
    if (length < 0) {
      HERROR_DEBUG(0, "BEncDefLen can't find match if");
      return -1;
    }
    if (b.PutByte(static_cast<uint8_t>(length)) < 0) {
      HERROR_DEBUG(0, "BEncDefLen can't put byte to buf len < 0x80 ");
      return -1;
    }
    return 1;
  }
  int octets;
  const char *message;
  if (length < 0x100) {
    octets = 1;
    message = "BEncDefLen can't put byte to buf len < 0x100 ";
  } else if (length < 0x10000) {
    octets = 2;
    message = "BEncDefLen can't put byte to buf  len < 0x10000";
  } else if (length < 0x1000000) {
    octets = 3;
    message = "BEncDefLen can't put byte in buf  len < 0x1000000";
  } else {
    HERROR_DEBUG(0, "BEncDefLen can't find match if");
    return -1;
  }
  for (int i = 0; i < octets; ++i) {
    // Low octet first because the buffer fills backward, so the encoding is big-endian. Example:
    // 300 = 0x012C stores 0x2C, 0x01, then 0x82, which reads 82 01 2C, result 3.
    if (b.PutByte(static_cast<uint8_t>(length >> (8 * i))) < 0) {
      HERROR_DEBUG(0, "%s", message);
      return -1;
    }
  }
  // The leading octet is 0x80 ORed with the number of octets that follow it.
  if (b.PutByte(static_cast<uint8_t>(0x80 | octets)) < 0) {
    HERROR_DEBUG(0, "%s", message);
    return -1;
  }
  return octets + 1;
}

int BDecLen(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  int first = b.GetByte();
  if (first < 0) {
    HERROR_DEBUG(0, "BDecLen: Decoded couldn't get byte offset = %d", b.Offset());
    return -1;
  }
  ++*bytesDecoded;
  if (first < 0x80) {
    // Remaining is measured after the length octet, so the content must fit in what follows.
    if (first > b.Remaining()) {
      HERROR_DEBUG(0, "BDecLen: length exceeds buffer");
      return -1;
    }
    return first;
  }
  if (first == 0x80) {
    // There is no buffer check here; an indefinite value ends at its end-of-contents marker.
    return zaric::kAsnIndefiniteLen;
  }
  // More than four length octets are refused: four already name every
  // length that a buffer of int size can hold.
  if (first > 0x84) {
    HERROR_DEBUG(0, "BDecLen: length overflow before offset = %d", b.Offset());
    return -1;
  }
  uint32_t length = 0;
  for (int i = 0; i < (first & 0x7F); ++i) {
    int octet = b.GetByte();
    if (octet < 0) {
      HERROR_DEBUG(0, "BDec: decoded couldn't get data offset = %d", b.Offset());
      return -1;
    }
    ++*bytesDecoded;
    // Big-endian accumulation: 82 01 2C gives 0x012C = 300.
    length = (length << 8) | static_cast<uint32_t>(octet);
  }
  // Remaining is an int, so this check also keeps a four-octet value above INT_MAX out of the
  // cast.
  if (length > static_cast<uint32_t>(b.Remaining())) {
    HERROR_DEBUG(0, "BDecLen: length exceeds buffer");
    return -1;
  }
  return static_cast<int>(length);
}

int BDecEoc(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  int first = b.GetByte();
  // A failed GetByte gives -1, not 0, so end of data and a nonzero octet both fail. Octets already
  // read are not put back, and *bytesDecoded grows only on success.
  if (first == 0) {
    int second = b.GetByte();
    if (second == 0) {
      *bytesDecoded += 2;
      return 1;
    }
  }
  HERROR_DEBUG(0, "Non zero byte in EOC or end of data reached before offset = %d", b.Offset());
  return -1;
}

// A depth counter, not recursion: indefinite lengths nested however deep
// cost no stack.
int asnLen(ktAsnReadBuf &b, int inside) noexcept {
  const int start = b.Offset();
  int count = 0;
  // With inside 1 the walk starts one level deep, so the marker closing the enclosing element
  // brings depth to 0.
  int depth = inside ? 1 : 0;
  int result = -1;
  do {
    int tag = BDecTag(b, &count);
    if (tag < 0) {
      break;
    }
    // A packed tag of 0 is a zero first octet, the start of an end-of-contents marker. BDecTag has
    // counted that octet, and the second is counted below.
    if (tag == 0) {
      if (b.GetByte() != 0) {
        HERROR_DEBUG(0, "asnLen failed to decoded the 2th byte Eoc before  offset = %d",
                     b.Offset());
        break;
      }
      ++count;
      // Example, inside 0 on 30 80 02 01 05 00 00: tag and indefinite length give count 2 and
      // depth 1; the INTEGER adds 3 (count 5); the marker adds 2 and depth falls to 0, so the
      // result is 7.
      if (--depth <= 0) {
        result = count;
        break;
      }
      // In a do-while, continue jumps to the depth test.
      continue;
    }
    int length = BDecLen(b, &count);
    if (length == zaric::kAsnIndefiniteLen) {
      // An indefinite length has nothing to skip; its elements are walked one by one up to the
      // matching marker.
      ++depth;
    } else if (length < 0) {
      HERROR_DEBUG(0, "asnLen: failed to decoded length");
      break;
    } else {
      if (b.Skip(length) != length) {
        HERROR_DEBUG(0, "asnLen failed to skip %u bytes before  offset = %d",
                     static_cast<unsigned>(length), b.Offset());
        break;
      }
      count += length;
    }
    // For a definite element with inside 0, depth stays 0, so one pass counts tag, length and
    // content octets.
    if (depth <= 0) {
      result = count;
    }
  } while (depth > 0);
  // Put the cursor back to where it was, also after a failure.
  b.Back(b.Offset() - start);
  return result;
}

// Indentation and dumps

char *AsnIndent(int level, char *buf, int size) noexcept {
  if (buf == nullptr || size <= 0) {
    return buf;
  }
  if (level < 0) {
    level = 0;
  }
  // Keeps level * 2 below size so the terminator fits: size 40 allows 19 levels, 38 blanks,
  // terminator at index 38.
  if (level > size / 2 - 1) {
    level = size / 2 - 1;
  }
  // A size of 1 makes the cap -1, so the level returns to 0 and only the terminator is written.
  if (level < 0) {
    level = 0;
  }
  memset(buf, ' ', static_cast<size_t>(level) * 2);
  buf[level * 2] = '\0';
  return buf;
}

namespace {

// EmitLine sends one dump line to the debug output or to the file.
void EmitLine(FILE *f, const char *indent, const char *line, int toDebug) {
  if (toDebug) {
    HERROR_DEBUG(0, "%s%s", indent, line);
  } else {
    fprintf(f, "%s%s\n", indent, line);
  }
}

}  // namespace

void AsnHexDump(FILE *f, const uint8_t *octets, int length, int level, int toDebug) noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  // A dump to a file starts on a line of its own: Print writes the value's
  // title ("Octet String") just before it, without a line end.
  if (!toDebug) {
    fputs("\n", f);
  }
  if (octets == nullptr || length <= 0) {
    return;
  }
  // At most 1600 octets (80 lines): a print stays readable when a value
  // holds a large blob.
  int total = length < 1600 ? length : 1600;
  // Three characters per octet plus a terminator. snprintf with 4 writes "xx " and a NUL that the
  // next octet overwrites.
  char line[20 * 3 + 1];
  for (int start = 0; start < total; start += 20) {
    int n = total - start < 20 ? total - start : 20;
    for (int i = 0; i < n; ++i) {
      snprintf(line + i * 3, 4, "%02x ", octets[start + i]);
    }
    line[n * 3] = '\0';
    EmitLine(f, indent, line, toDebug);
  }
}

void AsnCharDump(FILE *f, const uint8_t *octets, int length, int level, int toDebug) noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  // NULL octets are dumped as length 0, which prints one empty line.
  if (octets == nullptr || length < 0) {
    length = 0;
  }
  char line[21];
  int start = 0;
  for (;;) {
    int n = length - start < 20 ? length - start : 20;
    for (int i = 0; i < n; ++i) {
      uint8_t c = octets[start + i];
      // Only printable ASCII, 0x20 to 0x7E, appears as itself.
      line[i] = (c < 0x80 && c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '.';
    }
    line[n] = '\0';
    EmitLine(f, indent, line, toDebug);
    start += n;
    // A full line loops once more, so a length that is a multiple of 20, including 0, ends with an
    // empty line.
    if (n < 20) {
      break;
    }
  }
}

// Nesting limit

namespace zaric {
namespace {
// One counter per thread, so decodings on different threads keep separate depths.
thread_local int g_asn_nesting = 0;
}  // namespace

// The counter rises even past the limit, and the destructor always lowers it, so each guard leaves
// the count as it found it. With kAsnMaxNesting 32, the 33rd nested guard reports not ok.
AsnNestingGuard::AsnNestingGuard() noexcept : ok_(++g_asn_nesting <= kAsnMaxNesting) {}

AsnNestingGuard::~AsnNestingGuard() {
  --g_asn_nesting;
}

}  // namespace zaric
