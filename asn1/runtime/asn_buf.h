// The lowest layer of the ASN.1 class library: the decode buffer, the encode
// buffer (filled from its end, with a measuring mode), the tag and length
// codec, the element measurer asnLen and the indentation and dump routines.
//
// Encoders always write definite lengths in the shortest form; decoders also
// accept indefinite lengths. Nothing here throws or allocates (the SET OF
// collector's growable scratch excepted): every failure is a result, with at
// most one line to the debug output when it is on.
#ifndef ZARIC_ASN1_RUNTIME_ASN_BUF_H
#define ZARIC_ASN1_RUNTIME_ASN_BUF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace zaric {

// Tag classes and forms, as BEncTag takes them and BDecTag returns them.
enum : int {
  kAsnUniversal = 0x00,
  kAsnApplication = 0x40,
  kAsnContext = 0x80,
  kAsnPrivate = 0xC0,
  kAsnPrimitive = 0x00,
  kAsnConstructed = 0x20,
};

// Result of BDecLen for the indefinite form.
enum : int { kAsnIndefiniteLen = -2 };

}  // namespace zaric

// ktAsnReadBuf: the bounded reader every decoder goes through. It owns
// nothing: the octets belong to the caller and must outlive the decoding.
// Every read checks what remains first, so no decoder reads outside the
// octets it was given.
class ktAsnReadBuf {
 public:
  ktAsnReadBuf() noexcept = default;
  ktAsnReadBuf(const void *octets, int length) noexcept { Init(octets, length); }

  // Init places the start and the cursor at |octets|, the end |length|
  // octets later (a negative length or NULL octets give an empty buffer).
  void Init(const void *octets, int length) noexcept;

  // GetByte returns the next octet (0..255) and advances; -1 at the end.
  int GetByte() noexcept {
    if (pos_ < data_.size()) {
      return data_[pos_++];
    }
    return EndReached("ktAsnReadBuf::GetByte reached the end of buf");
  }
  // PeekByte returns the next octet without advancing; -1 at the end.
  int PeekByte() noexcept {
    if (pos_ < data_.size()) {
      return data_[pos_];
    }
    return EndReached("ktAsnReadBuf::PeekByte reached the end of buf");
  }
  // GetSeg returns the current position and advances by |*length|, or to the
  // end when fewer octets remain; |*length| becomes the number consumed. A
  // length of 0 (or less) only returns the position.
  const uint8_t *GetSeg(int *length) noexcept;
  // Copy copies |length| octets to |dest|, advances and returns the length;
  // when fewer remain it copies nothing, stays and returns what remains.
  int Copy(void *dest, int length) noexcept;
  // Skip advances by |count|, or to the end; returns the octets skipped.
  int Skip(int count) noexcept;
  // Back moves the cursor back by |count|: 1, or -1 (cursor unchanged) when
  // that would pass the start.
  int Back(int count) noexcept;
  // Remaining: octets between the cursor and the end.
  int Remaining() const noexcept { return static_cast<int>(data_.size() - pos_); }
  // Offset: octets consumed so far; every "offset = %d" message prints it.
  int Offset() const noexcept { return static_cast<int>(pos_); }

  // Since gives the octets between an earlier Offset and the cursor, for
  // values that keep their encoding as read; an empty span for an offset
  // outside [0, Offset()].
  std::span<const uint8_t> Since(int offset) const noexcept;

 private:
  static int EndReached(const char *message) noexcept;

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// ktAsnWriteBuf: the encode buffer. Octets are stored in front of the
// cursor, so an encoder writes content, then length, then tag, and a
// SEQUENCE its last member first; the encoding is [cursor, end). Without
// storage the buffer only measures: every write succeeds and stores nothing,
// and the encoders' results give the length the encoding will have. The
// buffer frees nothing; storage is the caller's.
class ktAsnWriteBuf {
 public:
  ktAsnWriteBuf() noexcept = default;
  ktAsnWriteBuf(void *storage, int size) noexcept { Init(storage, size); }
  ~ktAsnWriteBuf();
  ktAsnWriteBuf(const ktAsnWriteBuf &) = delete;
  ktAsnWriteBuf &operator=(const ktAsnWriteBuf &) = delete;

  // Init: the storage (or NULL: measuring mode) of |size| octets, cursor at
  // its end. The flags are left as they are; Reset clears them.
  void Init(void *storage, int size) noexcept;
  // Reset moves the cursor back to the end and clears the DER-sort and
  // write-error flags (a caller that wants sorting sets the flag after it).
  void Reset() noexcept;

  // PutByte stores |octet| in front of the cursor: 1 (also when measuring);
  // -1 with the write-error flag set when there is no room.
  int PutByte(uint8_t octet) noexcept {
    if (pos_ != 0) {
      base_[--pos_] = octet;
      return 1;
    }
    return PutByteSlow(octet);
  }
  // PutSeg stores |length| octets in front of the cursor, keeping their
  // order: 1; when measuring, the length; -1 with the write-error flag set
  // and nothing stored when there is no room.
  int PutSeg(const void *octets, int length) noexcept;

  // HasStorage: false in measuring mode.
  bool HasStorage() const noexcept { return base_ != nullptr; }
  // Data and DataLen give the octets written so far, [cursor, end).
  const uint8_t *Data() const noexcept { return base_ == nullptr ? nullptr : base_ + pos_; }
  int DataLen() const noexcept { return static_cast<int>(size_ - pos_); }
  // Size: the whole storage, end - lower bound (0 when measuring).
  int Size() const noexcept { return static_cast<int>(size_); }

  // DER-sort flag: above 0 asks the SET OF encoders to sort their elements.
  int DerSort() const noexcept { return derSort_; }
  void SetDerSort(int on) noexcept { derSort_ = on; }
  // Write-error flag: set to 1 by the first write that did not fit.
  int WriteError() const noexcept { return writeError_; }

 private:
  friend class ktAsnBufSet;

  int PutByteSlow(uint8_t octet) noexcept;
  // InitGrowable gives the buffer |initial| octets of the caller's storage
  // that it may replace by its own, larger storage as writes need room, up
  // to |limit| octets in all. Used by the SET OF collector's scratch.
  void InitGrowable(uint8_t *initial, size_t initialSize, size_t limit) noexcept;
  bool Grow(size_t need) noexcept;

  uint8_t *base_ = nullptr;  // lower bound; NULL when measuring
  size_t size_ = 0;          // end - lower bound
  size_t pos_ = 0;           // cursor - lower bound
  int derSort_ = 0;
  int writeError_ = 0;
  uint8_t *owned_ = nullptr;  // storage this buffer allocated (growable mode)
  size_t limit_ = 0;          // growable mode: the most octets it may hold
};

// BEncTag writes the identifier octets of (class, form, tag number): 1 to 4
// octets written, or -1.
int BEncTag(ktAsnWriteBuf &b, int tagClass, int form, int code) noexcept;
// BDecTag reads identifier octets and returns them packed, the first octet in
// the low byte; the octets read are added to |*bytesDecoded|. -1 on failure.
int BDecTag(ktAsnReadBuf &b, int *bytesDecoded) noexcept;
// BEncDefLen writes a definite length in the shortest form: 1 to 4 octets
// written, or -1 (lengths above 0xFFFFFF are refused).
int BEncDefLen(ktAsnWriteBuf &b, int length) noexcept;
// BDecLen reads a length: 0 or more, zaric::kAsnIndefiniteLen (-2), or -1. A
// definite length larger than what remains after the length octets is
// refused, so no decoder ever reads past the buffer.
int BDecLen(ktAsnReadBuf &b, int *bytesDecoded) noexcept;
// BDecEoc reads the two zero octets of an end-of-contents marker: 1, or -1.
int BDecEoc(ktAsnReadBuf &b, int *bytesDecoded) noexcept;
// asnLen measures the element at the cursor (inside flag 0), or everything up
// to and including the end-of-contents marker that closes the indefinite
// element the caller is in (inside flag 1). The cursor is put back. The
// count, or -1.
int asnLen(ktAsnReadBuf &b, int inside) noexcept;

// AsnIndent fills |buf| with two blanks per level (at most size / 2 - 1
// levels) and a terminator, and returns it.
char *AsnIndent(int level, char *buf, int size) noexcept;
// AsnHexDump writes at most the first 1600 octets as "%02x " 20 to a line,
// each line after the level's indentation; to |f| (NULL: stdout), or to the
// debug output when |toDebug| is set.
void AsnHexDump(FILE *f, const uint8_t *octets, int length, int level, int toDebug) noexcept;
// AsnCharDump writes the octets as characters ('.' for control and non-ASCII
// octets), 20 to a line, then a last line of the remainder (also when empty).
void AsnCharDump(FILE *f, const uint8_t *octets, int length, int level, int toDebug) noexcept;

namespace zaric {

// Decoders that recurse on their input (constructed OCTET and BIT STRING
// segments, ANY values decoded through a registered prototype) count their
// nesting per thread; past kAsnMaxNesting levels the decoding fails, so a
// short hostile input can neither exhaust the stack nor take quadratic time.
constexpr int kAsnMaxNesting = 32;

class AsnNestingGuard {
 public:
  AsnNestingGuard() noexcept;
  ~AsnNestingGuard();
  AsnNestingGuard(const AsnNestingGuard &) = delete;
  AsnNestingGuard &operator=(const AsnNestingGuard &) = delete;
  // ok is false when this level is beyond the limit.
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_;
};

}  // namespace zaric

#endif  // ZARIC_ASN1_RUNTIME_ASN_BUF_H
