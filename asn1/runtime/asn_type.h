// ktAsnType, the base of every ASN.1 value class, and the primitive value
// classes: OBJECT IDENTIFIER, OCTET STRING, INTEGER, ENUMERATED, BIT STRING,
// BOOLEAN and NULL.
//
// Every class has the same nine virtual operations, in this slot order:
// destructor, TypeName, IsA, Clone, Copy, BDec, BEnc, Herror, Print. Encoders
// return the octets written (tag, length and content) or -1; decoders return
// 1 on success (0 for the string and time classes and CHOICE classes) or -1
// and add the octets they consumed to the counter they are given. Callers
// test only the sign. Each class also has a content encoder BEncContent and a
// content decoder BDecContent (tag and length already read) for IMPLICIT and
// embedded members. Owned octets come from malloc; nothing throws.
#ifndef ZARIC_ASN1_RUNTIME_ASN_TYPE_H
#define ZARIC_ASN1_RUNTIME_ASN_TYPE_H

#include <cstdint>
#include <cstdio>

#include "asn1/runtime/asn_buf.h"

class ktAsnType {
 public:
  ktAsnType() noexcept = default;
  ktAsnType(const ktAsnType &) noexcept = default;
  ktAsnType &operator=(const ktAsnType &) noexcept = default;

  virtual ~ktAsnType();
  // TypeName: the class name as text.
  virtual const char *TypeName() const noexcept = 0;
  // IsA: the object itself when |name| is its type name, else NULL.
  virtual ktAsnType *IsA(const char *name) noexcept;
  // Clone: a new default-constructed object of the same class (the base: NULL).
  virtual ktAsnType *Clone() const noexcept;
  // Copy: a new object of the same class holding a deep copy, or NULL when
  // memory runs out.
  virtual ktAsnType *Copy() const noexcept = 0;
  virtual int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept;
  virtual int BEnc(ktAsnWriteBuf &b) noexcept;
  // Herror writes the value to the debug output when it is on.
  virtual int Herror(int level) const noexcept;
  // Print writes the value to |f| (NULL: stdout).
  virtual int Print(FILE *f, int level) const noexcept;
};

// ktAsnOid: OBJECT IDENTIFIER; the content octets of the encoding.
class ktAsnOid : public ktAsnType {
 public:
  ktAsnOid() noexcept = default;
  // ktAsnOid builds the identifier from up to 11 arcs; a negative arc ends
  // the list (see SetArcs).
  ktAsnOid(int a1, int a2, int a3 = -1, int a4 = -1, int a5 = -1, int a6 = -1, int a7 = -1,
           int a8 = -1, int a9 = -1, int a10 = -1, int a11 = -1) noexcept;
  ktAsnOid(const ktAsnOid &other) noexcept;
  ktAsnOid &operator=(const ktAsnOid &other) noexcept;
  ~ktAsnOid() override;

  // SetArcs encodes the arcs: the first subidentifier 40 * a1 + a2 and each
  // following arc up to the first negative one, all in base 128. Negative
  // first or second arcs leave the identifier empty.
  void SetArcs(int a1, int a2, int a3 = -1, int a4 = -1, int a5 = -1, int a6 = -1, int a7 = -1,
               int a8 = -1, int a9 = -1, int a10 = -1, int a11 = -1) noexcept;
  // GetStr writes the dotted text into |text|: 0, or -1 when |size| is below
  // 20 or the text does not fit (it then ends in "?").
  int GetStr(char *text, int size) const noexcept;
  // operator== is 1 when the lengths and octets are equal, else 0. It
  // allocates nothing.
  int operator==(const ktAsnOid &other) const noexcept;
  int operator!=(const ktAsnOid &other) const noexcept { return !(*this == other); }
  // AssignOctets: no-op on itself; otherwise a copy of the other's octets.
  void AssignOctets(const ktAsnOid &other) noexcept;
  // CopyOctets: a copy of the other's octets in place of the own.
  void CopyOctets(const ktAsnOid &other) noexcept;

  int Length() const noexcept { return length_; }
  const uint8_t *Octets() const noexcept { return octets_; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;

 private:
  void SetOctets(const uint8_t *octets, int length) noexcept;
  void Release() noexcept;

  // Identifiers of up to kInline octets (nearly all) live in the object, so
  // decoding one allocates nothing.
  static constexpr int kInline = 16;
  int length_ = 0;
  uint8_t *octets_ = nullptr;
  uint8_t inline_[kInline];
};

// ktNUM2OID parses dotted text ("1.2.840.113549") into a new identifier of 2
// to 11 arcs (a trailing dot is accepted), or NULL. Refused: anything but
// digits and single dots, an arc above INT_MAX, a first arc above 2, a second
// arc above 39 under a first arc of 0 or 1. The caller owns the result.
ktAsnOid *ktNUM2OID(const char *text) noexcept;

// ktAsnOcts: OCTET STRING, and the base of the string and time classes.
class ktAsnOcts : public ktAsnType {
 public:
  ktAsnOcts() noexcept = default;
  ktAsnOcts(const ktAsnOcts &other) noexcept;
  ktAsnOcts &operator=(const ktAsnOcts &other) noexcept;
  ~ktAsnOcts() override;

  // Set, SetCStr and Replace take a copy in place of the previous octets
  // (SetCStr without the terminator). Replace of the own octets does nothing.
  void Set(const void *octets, int length) noexcept;
  void SetCStr(const char *text) noexcept;
  void Replace(const void *octets, int length) noexcept;
  // AssignOctets: no-op on itself; otherwise a copy of the other's octets.
  void AssignOctets(const ktAsnOcts &other) noexcept;
  // CopyOctets: a copy of the other's octets in place of the own.
  void CopyOctets(const ktAsnOcts &other) noexcept;

  int Length() const noexcept { return length_; }
  // Octets: the content, NULL when empty.
  const uint8_t *Octets() const noexcept { return octets_; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  // BDecContent: a constructed tag joins the segments (BDecConsOcts).
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;
  // BDecConsOcts joins the OCTET STRING segments of a constructed content of
  // |length| octets (or up to its end-of-contents marker, which it reads,
  // for zaric::kAsnIndefiniteLen) in place of the own octets: 1, or -1. No
  // segment is read outside the content, and segments nest at most
  // zaric::kAsnMaxNesting deep.
  int BDecConsOcts(ktAsnReadBuf &b, int length, int *bytesDecoded) noexcept;

 protected:
  // The shared BEnc and BDec of the string and time classes: universal tag
  // |code|, messages under |name|.
  int BEncString(ktAsnWriteBuf &b, int code, const char *name) noexcept;
  int BDecString(ktAsnReadBuf &b, int *bytesDecoded, int code, const char *name) noexcept;

 private:
  void Clear() noexcept;

  int length_ = 0;
  uint8_t *octets_ = nullptr;
};

// ktAsnInt: INTEGER. The int form holds a 32-bit value (no octets); the octet
// form holds big-endian octets, an unsigned magnitude as SetBytes gives it.
// Decoding gives the octet form for contents of more than 4 octets. A new
// INTEGER is the int form 0.
class ktAsnInt : public ktAsnType {
 public:
  ktAsnInt() noexcept = default;
  ktAsnInt(int value) noexcept : value_(value) {}  // NOLINT: an INTEGER is made from an int
  ktAsnInt(const ktAsnInt &other) noexcept;
  ktAsnInt &operator=(const ktAsnInt &other) noexcept;
  ~ktAsnInt() override;

  // Reset releases the octets (int form; the value stays as it was).
  void Reset() noexcept;
  // SetBytes: Reset, then the octet form with a copy: 1; NULL or a count of
  // 0 or less: 0, left in the int form.
  int SetBytes(const void *octets, int count) noexcept;
  // GetValue: the int value, or the octets folded big-endian into 32 bits
  // (only the last 4 survive).
  int GetValue() const noexcept;
  // operator== is 1 exactly when the two content encodings that BEncContent
  // would write are equal, whatever the forms; it allocates nothing.
  int operator==(const ktAsnInt &other) const noexcept;

  bool IsOctetForm() const noexcept { return octets_ != nullptr; }
  int OctetCount() const noexcept { return octetCount_; }
  const uint8_t *Octets() const noexcept { return octets_; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  // BEncContent writes the shortest two's complement of the int form (-1 is
  // FF, -128 is 80), or the octet form without its leading zeros and with
  // one 00 in front when the first octet's top bit is set or all were zero.
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;

 protected:
  // The INTEGER codec under tag 0x02, or under 0x0A with the messages of
  // ENUMERATED.
  int BEncTagged(ktAsnWriteBuf &b, bool isEnum) noexcept;
  int BDecTagged(ktAsnReadBuf &b, int *bytesDecoded, bool isEnum) noexcept;

 private:
  int value_ = 0;
  uint8_t *octets_ = nullptr;
  int octetCount_ = 0;
};

// ktAsnEnum: ENUMERATED, the INTEGER model under tag 0x0A. Its TypeName is
// the inherited "ktAsnInt"; subtypes answer "ktAsnEnum" through their IsA.
class ktAsnEnum : public ktAsnInt {
 public:
  ktAsnEnum() noexcept = default;
  ktAsnEnum(int value) noexcept : ktAsnInt(value) {}  // NOLINT: as ktAsnInt
  // Clone is a programming error (no ENUMERATED may be an ANY prototype): it
  // reports and ends the process.
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
};

// ktAsnBits: BIT STRING; bit 0 is the most significant bit of the first octet.
class ktAsnBits : public ktAsnType {
 public:
  ktAsnBits() noexcept = default;
  ktAsnBits(const ktAsnBits &other) noexcept;
  ktAsnBits &operator=(const ktAsnBits &other) noexcept;
  ~ktAsnBits() override;

  // GetBit: nonzero when bit |n| is set; 0 beyond the bit length.
  int GetBit(int n) const noexcept;
  // Set copies the other's bits in place of the own.
  void Set(const ktAsnBits &other) noexcept;

  int BitLen() const noexcept { return bitLen_; }
  const uint8_t *Octets() const noexcept { return octets_; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;
  // BDecConsBits is BDecConsOcts for BIT STRING segments: their bits follow
  // one another without the unused bits between them.
  int BDecConsBits(ktAsnReadBuf &b, int length, int *bytesDecoded) noexcept;

 private:
  void Clear() noexcept;
  bool Allocate(int octets) noexcept;

  int bitLen_ = 0;
  uint8_t *octets_ = nullptr;
  int capacity_ = 0;
};

// ktAsnBool: BOOLEAN.
class ktAsnBool : public ktAsnType {
 public:
  ktAsnBool() noexcept = default;
  ktAsnBool(bool value) noexcept : value_(value ? 1 : 0) {}  // NOLINT: made from a bool

  bool Value() const noexcept { return value_ != 0; }
  void SetValue(bool value) noexcept { value_ = value ? 1 : 0; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;

 private:
  int16_t value_ = 0;
};

// ktAsnNull: NULL. BDecContent reads nothing and refuses any length but 0.
class ktAsnNull : public ktAsnType {
 public:
  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;
  int BEncContent(ktAsnWriteBuf &b) noexcept;
  int BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept;
};

#endif  // ZARIC_ASN1_RUNTIME_ASN_TYPE_H
