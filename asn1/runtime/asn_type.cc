/*
 * Encodes and decodes the BER forms of the universal ASN.1 types: a base ktAsnType whose
 * operations only report and fail, then OBJECT IDENTIFIER, OCTET STRING, INTEGER and ENUMERATED,
 * BIT STRING, BOOLEAN and NULL. Encoding fills a buffer that is written backwards, so each BEnc
 * first writes its content, then the definite length, then the tag in front, mostly through
 * EncodeTagLength. Decoding goes the other way: BDec reads the tag and length, then hands the
 * content to BDecContent, which adds the content octets it takes to |*bytesDecoded|. Constructed
 * OCTET and BIT STRINGs are measured by ConsContent, decoded segment by segment from a reader
 * bounded to that content, and joined. Values own malloc'd storage, and every setter copies the
 * new octets before releasing the old ones.
 */
#include "asn1/runtime/asn_type.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/base/herror.h"

namespace {

// DupOctets returns a malloc'd copy of |length| octets, or NULL for none.
uint8_t *DupOctets(const void *octets, int length) {
  // A null source, or a zero or negative length, gives NULL without allocating. So does a failed
  // malloc, and the callers that store the result then hold an empty value.
  if (octets == nullptr || length <= 0) {
    return nullptr;
  }
  auto *p = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
  if (p != nullptr) {
    memcpy(p, octets, static_cast<size_t>(length));
  }
  return p;
}

// ReadContent takes the next |length| octets of |b| as a view, or fails when
// fewer remain. Nothing is consumed on failure.
bool ReadContent(ktAsnReadBuf &b, int length, const uint8_t **out) {
  // The length is checked against what remains before GetSeg is asked, so the view never runs past
  // the buffer; a negative length fails here too.
  if (length < 0 || length > b.Remaining()) {
    return false;
  }
  // GetSeg takes its count through a pointer, so it gets a copy and the checked |length| stays as
  // it was.
  int n = length;
  *out = b.GetSeg(&n);
  return true;
}

// ConsContent finds the content of a constructed element whose tag and
// length were read: |*room| octets (with an indefinite length, everything up
// to the end-of-contents marker, which stays unread). The content becomes
// |sub| and is consumed from |b|. False when it cannot be measured.
bool ConsContent(ktAsnReadBuf &b, int length, int *room, ktAsnReadBuf *sub) {
  int n = length;
  // The measured span includes the two end-of-contents octets 00 00; subtracting them leaves the
  // marker in |b| for the caller's BDecEoc. Example: a measure of 12 gives 10 content octets.
  if (length == zaric::kAsnIndefiniteLen) {
    n = asnLen(b, 1);
    // Anything under 2 cannot even hold the end-of-contents marker.
    if (n < 2) {
      return false;
    }
    n -= 2;
  }
  const uint8_t *content = nullptr;
  if (!ReadContent(b, n, &content)) {
    return false;
  }
  // |sub| sees only the content view, so segments decoded from it cannot read into whatever
  // follows the element in |b|.
  sub->Init(content, n);
  *room = n;
  return true;
}

// What a universal type's BEnc reports when a step fails. |length| is a
// format that is given the content's length as an unsigned (most ignore it);
// the others are plain text.
struct EncodeTexts {
  const char *content;
  // This is handed to HERROR_DEBUG as the format itself, so it may use at most one unsigned
  // conversion.
  const char *length;
  const char *tag;
};

// EncodeTagLength finishes a primitive universal element whose |content|
// octets were just written (backwards, so the length and tag |code| go in
// front): the octets of the whole element, or -1 after reporting the step
// that failed, a negative |content| included.
int EncodeTagLength(ktAsnWriteBuf &b, int content, int code, const EncodeTexts &texts) {
  // A negative |content| is BEncContent's failure passed straight through. ktAsnNull passes 0, so
  // its null content text is never read.
  if (content < 0) {
    HERROR_DEBUG(0, "%s", texts.content);
    return -1;
  }
  // Because the buffer fills backwards, the length written now lands in front of the content.
  // Example: a 3-octet OID content takes a 1-octet length and a 1-octet tag, so 5 is returned.
  int len = BEncDefLen(b, content);
  if (len < 0) {
    HERROR_DEBUG(0, texts.length, static_cast<unsigned>(content));
    return -1;
  }
  int tag = BEncTag(b, zaric::kAsnUniversal, zaric::kAsnPrimitive, code);
  if (tag < 0) {
    HERROR_DEBUG(0, "%s", texts.tag);
    return -1;
  }
  return content + len + tag;
}

// What a universal type's BDec reports when a step fails. |tag| is a format
// given the buffer's offset as an int; the others are plain text.
struct DecodeTexts {
  const char *tag;
  const char *length;
  const char *content;
};

// DecodeUniversal reads a primitive-only universal element of tag |code|
// (identifier, definite length, content) into |value|: 1, or -1 after
// reporting the step that failed.
template <class T>
int DecodeUniversal(T &value, ktAsnReadBuf &b, int *bytesDecoded, int code,
                    const DecodeTexts &texts) {
  // Only the exact primitive identifier matches; a constructed form (|code| with the constructed
  // bit) is refused here.
  if (BDecTag(b, bytesDecoded) != code) {
    HERROR_DEBUG(0, texts.tag, b.Offset());
    return -1;
  }
  int length = BDecLen(b, bytesDecoded);
  if (length < 0) {
    HERROR_DEBUG(0, "%s", texts.length);
    return -1;
  }
  // The identifier just read is passed as the tag. BDecContent adds its own content octets to
  // |*bytesDecoded|; BDecTag and BDecLen already added theirs.
  if (value.BDecContent(b, code, length, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "%s", texts.content);
    return -1;
  }
  return 1;
}

}  // namespace

// ktAsnType

ktAsnType::~ktAsnType() = default;

ktAsnType *ktAsnType::IsA(const char *name) noexcept {
  // The name is compared with the object's own TypeName, so only that exact name matches. A null
  // name gives null instead of reaching strcmp.
  if (name != nullptr && strcmp(name, TypeName()) == 0) {
    return this;
  }
  return nullptr;
}

ktAsnType *ktAsnType::Clone() const noexcept {
  // Clone makes a new, empty object of the same type, and Copy duplicates the value. The base type
  // has neither, so it gives null.
  return nullptr;
}

// The messages of this file are kept byte for byte, misspellings ("tp",
// "BEec", "contenet") and stray blanks included, as the debug output and
// the prints have always shown them.
int ktAsnType::BDec(ktAsnReadBuf &, int *) noexcept {
  // The base type has no content of its own, so decoding, encoding, Herror and Print all report
  // and return -1.
  HERROR_DEBUG(0, "ktAsnType::BDec attempt tp decode improperly formed of Any");
  return -1;
}

int ktAsnType::BEnc(ktAsnWriteBuf &) noexcept {
  HERROR_DEBUG(0, "ktAsnType::BEec attempt tp encode improperly formed of Any");
  return -1;
}

int ktAsnType::Herror(int level) const noexcept {
  char indent[40];
  // AsnIndent fills |indent| for |level| and returns it as the %s argument.
  HERROR_DEBUG(0, "%sktAsnType::Herror attempt tp print improperly formed of Any",
               AsnIndent(level, indent, sizeof(indent)));
  return -1;
}

int ktAsnType::Print(FILE *f, int) const noexcept {
  // A null stream means standard output, as in every Print of this file.
  fprintf(f == nullptr ? stdout : f,
          "ktAsnType::Print attempt tp print improperly formed of Any\n ");
  return -1;
}

// ktAsnOid

namespace {

// PutBase128 writes |v| in base 128, most significant group first, every
// octet but the last with its top bit set; returns the octets written.
int PutBase128(uint8_t *out, uint64_t v) {
  // Ten 7-bit groups cover all 64 bits of |v|.
  uint8_t groups[10];
  int n = 0;
  // do/while, so 0 still gives one octet, 00.
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  for (int i = 0; i < n; ++i) {
    // The groups were gathered least significant first and are written in reverse. Example: 840
    // gives groups 72 and 6, written as 0x86 0x48.
    out[i] = static_cast<uint8_t>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  }
  return n;
}

}  // namespace

ktAsnOid::ktAsnOid(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                   int a11) noexcept {
  // The arcs end at the first negative one, so callers pass -1 for every unused trailing arc, as
  // ktNUM2OID does.
  SetArcs(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
}

ktAsnOid::ktAsnOid(const ktAsnOid &other) noexcept : ktAsnType(other) {
  // |other| may keep its octets in its own inline_, so the octets are copied and never shared.
  SetOctets(other.octets_, other.length_);
}

ktAsnOid &ktAsnOid::operator=(const ktAsnOid &other) noexcept {
  // AssignOctets skips self-assignment.
  AssignOctets(other);
  return *this;
}

ktAsnOid::~ktAsnOid() {
  Release();
}

void ktAsnOid::Release() noexcept {
  // octets_ is null, inline_, or a malloc'd block; only the malloc'd block is freed.
  if (octets_ != inline_) {
    free(octets_);
  }
  octets_ = nullptr;
  length_ = 0;
}

// The new octets are copied before the old ones are released, so |octets|
// may point into this identifier.
void ktAsnOid::SetOctets(const uint8_t *octets, int length) noexcept {
  if (octets == nullptr || length <= 0) {
    Release();
    return;
  }
  // Short identifiers live in inline_ and need no allocation, so this path cannot fail.
  if (length <= kInline) {
    // Staged on the stack because |octets| may be inline_ itself, and memcpy between overlapping
    // ranges is undefined.
    uint8_t copy[kInline];
    memcpy(copy, octets, static_cast<size_t>(length));
    Release();
    memcpy(inline_, copy, static_cast<size_t>(length));
    octets_ = inline_;
    length_ = length;
    return;
  }
  // The heap copy is made before Release frees the old block, which |octets| may point into.
  uint8_t *copy = DupOctets(octets, length);
  Release();
  // A failed copy leaves the identifier empty, since Release has already run.
  if (copy != nullptr) {
    octets_ = copy;
    length_ = length;
  }
}

void ktAsnOid::SetArcs(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
                       int a10, int a11) noexcept {
  // Two arcs are the least an identifier can have, so a negative first or second arc leaves it
  // empty.
  if (a1 < 0 || a2 < 0) {
    SetOctets(nullptr, 0);
    return;
  }
  // The first subidentifier is 40 * a1 + a2 in base 128 like every other,
  // which gives one octet below 128 and the right octets above ("2.999").
  // 64 octets hold the most eleven int arcs can take: 6 for the first
  // subidentifier and 5 for each further arc.
  uint8_t octets[64];
  // 64-bit arithmetic keeps 40 * a1 from overflowing an int. Example: 1.2 gives 42, one octet
  // 0x2A; 2.999 gives 1079, written 0x88 0x37.
  int n = PutBase128(octets, 40ULL * static_cast<uint64_t>(a1) + static_cast<uint64_t>(a2));
  const int rest[] = {a3, a4, a5, a6, a7, a8, a9, a10, a11};
  for (int arc : rest) {
    // Arcs after the first negative one are ignored even if they are not negative: (1, 2, -1, 5)
    // gives 1.2.
    if (arc < 0) {
      break;
    }
    n += PutBase128(octets + n, static_cast<uint64_t>(arc));
  }
  SetOctets(octets, n);
}

int ktAsnOid::GetStr(char *text, int size) const noexcept {
  // The first two arcs take at most 13 characters ("2." plus an eleven-character int), which any
  // buffer of 20 holds.
  if (text == nullptr || size < 20) {
    HERROR_DEBUG(0, "ktAsnOid::GetStr the buffer is too short buflen = %d", size);
    return -1;
  }
  // An empty identifier gives empty text and success.
  text[0] = '\0';
  if (octets_ == nullptr || length_ <= 0) {
    return 0;
  }
  // Subidentifiers accumulate in unsigned 32 bits: an over-long one wraps
  // instead of overflowing.
  int i = 0;
  // Reads one subidentifier and advances |i| past it. It stops at an octet whose top bit is clear
  // or at the end of the octets, so a last subidentifier that was cut short is taken as it stands.
  auto next = [&]() {
    uint32_t sub = 0;
    while (i < length_) {
      uint8_t o = octets_[i++];
      sub = (sub << 7) | (o & 0x7F);
      if ((o & 0x80) == 0) {
        break;
      }
    }
    return sub;
  };
  // Only arcs 0 and 1 limit the second arc to 39, so every first
  // subidentifier from 80 up belongs to arc 2.
  uint32_t first = next();
  // Example: 42 gives 1.2. 1079 gives 26 by division, which is capped at 2, so the second arc is
  // 1079 - 80 = 999.
  uint32_t a1 = first / 40;
  if (a1 > 2) {
    a1 = 2;
  }
  uint32_t a2 = first - 40 * a1;
  int used = snprintf(text, static_cast<size_t>(size), "%d.%d", static_cast<int>(a1),
                      static_cast<int>(a2));
  // Printed signed, as the text has always been: an arc above INT_MAX
  // shows as a negative number.
  while (i < length_) {
    char piece[16];
    // |piece| holds the dot, at most eleven characters of an int, and the NUL.
    int n = snprintf(piece, sizeof(piece), ".%d", static_cast<int>(next()));
    // The 2 keeps room for the "?" and its NUL. On overflow the text ends with the arcs that
    // fitted, then "?", and -1 is returned.
    if (used + n + 2 >= size) {
      memcpy(text + used, "?", 2);
      HERROR_DEBUG(0, "ktAsnOid::GetStr the buffer is too short buflen = %d", size);
      return -1;
    }
    memcpy(text + used, piece, static_cast<size_t>(n) + 1);
    used += n;
  }
  return 0;
}

// Identifiers are compared by their encoded octets; two empty ones are equal.
int ktAsnOid::operator==(const ktAsnOid &other) const noexcept {
  if (length_ != other.length_) {
    return 0;
  }
  if (length_ == 0) {
    return 1;
  }
  return memcmp(octets_, other.octets_, static_cast<size_t>(length_)) == 0 ? 1 : 0;
}

void ktAsnOid::AssignOctets(const ktAsnOid &other) noexcept {
  if (this == &other) {
    return;
  }
  // The self-check only saves work, since SetOctets stages its copy anyway.
  SetOctets(other.octets_, other.length_);
}

void ktAsnOid::CopyOctets(const ktAsnOid &other) noexcept {
  if (this == &other) {
    return;
  }
  // Does the same as AssignOctets.
  SetOctets(other.octets_, other.length_);
}

const char *ktAsnOid::TypeName() const noexcept {
  return "ktAsnOid";
}

ktAsnType *ktAsnOid::Clone() const noexcept {
  return new (std::nothrow) ktAsnOid;
}

ktAsnType *ktAsnOid::Copy() const noexcept {
  return new (std::nothrow) ktAsnOid(*this);
}

int ktAsnOid::BEncContent(ktAsnWriteBuf &b) noexcept {
  // Returns the content length so that EncodeTagLength can size the length field.
  if (b.PutSeg(octets_, length_) < 0) {
    HERROR_DEBUG(0, "ktAsnOid::BEncContent attempt to encoded contenet failed");
    return -1;
  }
  return length_;
}

int ktAsnOid::BEnc(ktAsnWriteBuf &b) noexcept {
  static constexpr EncodeTexts kTexts = {
      "ktAsnOid::BEnc attempt to encoded contenet failed",
      "ktAsnOid::BEnc attempt to encoded length failed length=%u",
      "ktAsnOid::BEnc\tattempt to encoded tag failed",
  };
  // BEncContent runs before EncodeTagLength, as its argument, so the content is written before the
  // length and tag go in front of it. 6 is the universal number of OBJECT IDENTIFIER.
  return EncodeTagLength(b, BEncContent(b), 6, kTexts);
}

int ktAsnOid::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  static constexpr DecodeTexts kTexts = {
      "ktAsnOid::BDec wrong tag before offset = %d",
      "ktAsnOid::BDec failed to decoded length",
      "ktAsnOid::BDec failed to decoded content",
  };
  return DecodeUniversal(*this, b, bytesDecoded, 0x06, kTexts);
}

int ktAsnOid::BDecContent(ktAsnReadBuf &b, int, int length, int *bytesDecoded) noexcept {
  // The identifier is emptied first, so every failure below leaves it empty.
  SetOctets(nullptr, 0);
  // A zero length is refused along with any negative one; an identifier needs at least one octet.
  if (length <= 0) {
    HERROR_DEBUG(0,
                 "ktAsnOid::BDecContent: ktAsnOid must not be with INDEFINITE length (%d). "
                 "offset = %d",
                 length, b.Offset());
    return -1;
  }
  const uint8_t *content = nullptr;
  if (!ReadContent(b, length, &content)) {
    HERROR_DEBUG(0, "ktAsnOid::BDecContent fialed to copy content before offset = %d", b.Offset());
    return -1;
  }
  // The octets are copied out of the buffer's view, so the identifier does not depend on the
  // buffer staying alive.
  SetOctets(content, length);
  // With a positive length, octets_ is null only when the copy could not be allocated. The content
  // has then been consumed but is not counted.
  if (octets_ == nullptr) {
    return -1;
  }
  *bytesDecoded += length;
  return 1;
}

int ktAsnOid::Herror(int level) const noexcept {
  // When debug output is off, nothing is formatted and 1 is returned.
  if (!HERROR_DEBUG_ON()) {
    return 1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  char text[200];
  // GetStr fails on identifiers whose text exceeds 200 characters.
  if (GetStr(text, sizeof(text)) < 0) {
    herror_func(0, 0, "%sktAsnOid::Herror buffer to short", indent);
    return -1;
  }
  herror_func(0, 0, "%s(%s)", indent, text);
  return 1;
}

int ktAsnOid::Print(FILE *f, int) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  char text[200];
  if (GetStr(text, sizeof(text)) < 0) {
    fprintf(f, "ktAsnOid::Print can't print, buffer to short\n");
    return -1;
  }
  fprintf(f, "(%s)\n", text);
  return 1;
}

// Parses dotted decimal such as "1.2.840.113549". Each arc must fit an int; the first must be at
// most 2, and the second at most 39 when the first is 0 or 1. Two to eleven arcs are needed, and
// nothing may follow them.
ktAsnOid *ktNUM2OID(const char *text) noexcept {
  if (text == nullptr) {
    HERROR_DEBUG(0, "ktNUM2OID: parse error at %s", "(null)");
    return nullptr;
  }
  std::string_view s(text);
  // Unused slots stay -1 so that the constructor's arc list ends after the parsed ones.
  int arcs[11] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int count = 0;
  size_t i = 0;
  // Reports the rest of the text from the offending position.
  auto fail = [&](size_t at) -> ktAsnOid * {
    HERROR_DEBUG(0, "ktNUM2OID: parse error at %s", text + at);
    return nullptr;
  };
  auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  // A single trailing dot is consumed and then ends the loop, so "1.2." is accepted; "1..2" stops
  // at the second dot and fails.
  while (digit(i)) {
    size_t start = i;
    // Eleven arcs at most: the identifier's constructor takes no more.
    if (count == 11) {
      return fail(start);
    }
    int64_t v = 0;
    while (digit(i)) {
      v = v * 10 + (s[i] - '0');
      // |v| is at most INT_MAX before each multiply, so the 64-bit value cannot overflow.
      if (v > INT_MAX) {
        return fail(start);
      }
      ++i;
    }
    // Example: "3.1" fails at "3", "1.40" fails at "40", and "2.40" is accepted.
    if ((count == 0 && v > 2) || (count == 1 && arcs[0] < 2 && v > 39)) {
      return fail(start);
    }
    arcs[count++] = static_cast<int>(v);
    if (i < s.size() && s[i] == '.') {
      ++i;
    }
  }
  if (i != s.size() || count < 2) {
    return fail(i);
  }
  auto *oid = new (std::nothrow) ktAsnOid(arcs[0], arcs[1], arcs[2], arcs[3], arcs[4], arcs[5],
                                          arcs[6], arcs[7], arcs[8], arcs[9], arcs[10]);
  // At least two valid arcs were parsed, so an empty result only comes from storage that could not
  // be allocated.
  if (oid != nullptr && oid->Length() == 0) {
    delete oid;
    return nullptr;
  }
  return oid;
}

// ktAsnOcts

ktAsnOcts::ktAsnOcts(const ktAsnOcts &other) noexcept : ktAsnType(other) {
  // Set copies, so the two strings never share octets.
  Set(other.octets_, other.length_);
}

ktAsnOcts &ktAsnOcts::operator=(const ktAsnOcts &other) noexcept {
  AssignOctets(other);
  return *this;
}

ktAsnOcts::~ktAsnOcts() {
  free(octets_);
}

void ktAsnOcts::Clear() noexcept {
  free(octets_);
  octets_ = nullptr;
  length_ = 0;
}

// The previous octets are released; the copy is made first, so |octets| may
// point into them.
void ktAsnOcts::Set(const void *octets, int length) noexcept {
  // The copy is made before the old octets are freed.
  uint8_t *copy = DupOctets(octets, length);
  free(octets_);
  octets_ = copy;
  // A failed allocation, like a zero length, leaves the string empty with length 0.
  length_ = copy == nullptr ? 0 : length;
}

void ktAsnOcts::SetCStr(const char *text) noexcept {
  // The terminating NUL is not stored, and an empty or null text leaves no storage.
  Set(text, text == nullptr ? 0 : static_cast<int>(strlen(text)));
}

void ktAsnOcts::Replace(const void *octets, int length) noexcept {
  // Called with this string's own buffer, it changes nothing, whatever |length| says.
  if (octets != nullptr && octets == octets_) {
    return;
  }
  Set(octets, length);
}

void ktAsnOcts::AssignOctets(const ktAsnOcts &other) noexcept {
  if (this == &other) {
    return;
  }
  Set(other.octets_, other.length_);
}

void ktAsnOcts::CopyOctets(const ktAsnOcts &other) noexcept {
  if (this == &other) {
    return;
  }
  Set(other.octets_, other.length_);
}

const char *ktAsnOcts::TypeName() const noexcept {
  return "ktAsnOcts";
}

ktAsnType *ktAsnOcts::Clone() const noexcept {
  return new (std::nothrow) ktAsnOcts;
}

ktAsnType *ktAsnOcts::Copy() const noexcept {
  return new (std::nothrow) ktAsnOcts(*this);
}

int ktAsnOcts::BEncContent(ktAsnWriteBuf &b) noexcept {
  // An empty string writes nothing and reports 0 octets.
  if (length_ > 0 && b.PutSeg(octets_, length_) < 0) {
    HERROR_DEBUG(0, "ktAsnBEncContent failed to put data into buffer");
    return -1;
  }
  return length_;
}

int ktAsnOcts::BEnc(ktAsnWriteBuf &b) noexcept {
  static constexpr EncodeTexts kTexts = {
      "ktAsnOcts::BEnc attempt to encoded content failed",
      "ktAsnOcts::BEnc attempt to encoded length failed",
      "ktAsnOcts::BEnc attempt to encoded tag failed",
  };
  // 4 is the universal number of OCTET STRING. An empty string skips BEncContent and encodes as 04
  // 00.
  return EncodeTagLength(b, length_ != 0 ? BEncContent(b) : 0, 4, kTexts);
}

int ktAsnOcts::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  int tag = BDecTag(b, bytesDecoded);
  // Both the primitive (0x04) and the constructed (0x24) form are accepted.
  if (tag != 0x04 && tag != 0x24) {
    HERROR_DEBUG(0, "ktAsnOcts::BDec wrong tag before  offset = %d", b.Offset());
    return -1;
  }
  // A first length octet of 0 is a definite zero length: it is consumed and counted, and the
  // string is emptied without calling BDecContent.
  if (b.PeekByte() == 0) {
    b.GetByte();
    ++*bytesDecoded;
    Clear();
    return 1;
  }
  int length = BDecLen(b, bytesDecoded);
  // Only -1 is treated as failure here; an indefinite length goes on to BDecContent, which accepts
  // it only for the constructed form.
  if (length == -1) {
    HERROR_DEBUG(0, "ktAsnOcts::BDec attempt to decoded length for  octet failed");
    return -1;
  }
  if (BDecContent(b, tag, length, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "ktAsnOcts::BDec attempt to decoded content for octet failed");
    return -1;
  }
  return 1;
}

int ktAsnOcts::BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept {
  Clear();
  // A constructed tag means the content is a series of nested OCTET STRING segments.
  if (tag & zaric::kAsnConstructed) {
    if (BDecConsOcts(b, length, bytesDecoded) < 0) {
      HERROR_DEBUG(0, "ktAsnOcts::BDecContent failed to decoded constructed octet");
      return -1;
    }
    return 1;
  }
  if (length == zaric::kAsnIndefiniteLen) {
    HERROR_DEBUG(0,
                 "ktAsnOcts::BDecContent indefinite length is not permitted for non-constructed "
                 "octet");
    return -1;
  }
  const uint8_t *content = nullptr;
  if (!ReadContent(b, length, &content)) {
    HERROR_DEBUG(0, "ktAsnOcts::BDecContent:  can't get data from buffer before offset = %d",
                 b.Offset());
    return -1;
  }
  Set(content, length);
  // With a positive length, a null buffer after Set means the allocation failed.
  if (length > 0 && octets_ == nullptr) {
    return -1;
  }
  *bytesDecoded += length;
  return 1;
}

// The segments are decoded from a reader bounded by the element's own
// content, so no segment can run past the element's end; the nesting guard
// keeps hostile nesting from exhausting the stack.
int ktAsnOcts::BDecConsOcts(ktAsnReadBuf &b, int length, int *bytesDecoded) noexcept {
  // Each segment goes through BDec and BDecContent and can come back here, so the depth of
  // recursion follows the nesting in the input.
  zaric::AsnNestingGuard guard;
  if (!guard.ok()) {
    HERROR_DEBUG(0, "ktAsnOcts::BDecConsOcts attempt to decoded nested octet failed");
    return -1;
  }
  int room = 0;
  ktAsnReadBuf content;
  // ConsContent has already consumed the content from |b|; only an indefinite element's
  // end-of-contents marker remains there.
  if (!ConsContent(b, length, &room, &content)) {
    HERROR_DEBUG(0,
                 "ktAsnOcts::BDEcConsOcts failed to get the length of octet for indefinite "
                 "length");
    return -1;
  }
  Clear();
  // Every segment brings its own tag and length, so the joined octets never
  // outnumber the content's: |room| sizes them from octets actually present,
  // never from a total the input claims.
  auto *joined = static_cast<uint8_t *>(malloc(room > 0 ? static_cast<size_t>(room) : 1));
  if (joined == nullptr) {
    return -1;
  }
  int used = 0;
  int counted = 0;
  // |counted| grows by every octet a segment consumes, its tag and length included, until the
  // whole content is used.
  while (counted < room) {
    ktAsnOcts segment;
    if (segment.BDec(content, &counted) < 0) {
      HERROR_DEBUG(0, "ktAsnOcts::BDecConsOcts attempt to decoded nested octet failed");
      free(joined);
      return -1;
    }
    // The check keeps the joined octets inside the |room| octets allocated.
    if (segment.length_ > room - used) {
      HERROR_DEBUG(0, "ktAsnOcts::BDecConsOcts included string length (%u) is too big",
                   static_cast<unsigned>(segment.length_));
      free(joined);
      return -1;
    }
    if (segment.length_ > 0) {
      memcpy(joined + used, segment.octets_, static_cast<size_t>(segment.length_));
      used += segment.length_;
    }
  }
  // An empty result keeps no storage, like every empty OCTET STRING.
  if (used == 0) {
    free(joined);
    joined = nullptr;
  }
  octets_ = joined;
  length_ = used;
  *bytesDecoded += room;
  // An indefinite element still has its 00 00 marker in |b|, and it must be consumed here.
  if (length == zaric::kAsnIndefiniteLen && BDecEoc(b, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "ktAsnOcts:BDecConsOcts attempt to decoded Eoc of indefifnite octet failed");
    return -1;
  }
  return 1;
}

// Does the same as BEnc for a string type with universal tag |code|, but names |name| in its
// messages and always calls BEncContent.
int ktAsnOcts::BEncString(ktAsnWriteBuf &b, int code, const char *name) noexcept {
  int content = BEncContent(b);
  if (content < 0) {
    HERROR_DEBUG(0, "%s::BEnc: attempt to encoded Content failed", name);
    return -1;
  }
  int len = BEncDefLen(b, content);
  if (len < 0) {
    HERROR_DEBUG(0, " %s::BEnc attempt to encoded length failed", name);
    return -1;
  }
  int tag = BEncTag(b, zaric::kAsnUniversal, zaric::kAsnPrimitive, code);
  if (tag < 0) {
    HERROR_DEBUG(0, "%s::BEnc: attempt to encoded Tag failed", name);
    return -1;
  }
  return content + len + tag;
}

int ktAsnOcts::BDecString(ktAsnReadBuf &b, int *bytesDecoded, int code, const char *name) noexcept {
  int tag = BDecTag(b, bytesDecoded);
  // Takes both the primitive and the constructed form of |code|. Unlike BDec, it has no shortcut
  // for a zero length.
  if (tag != code && tag != (code | zaric::kAsnConstructed)) {
    HERROR_DEBUG(0, "%s::BDec:  wrong tag offset = %d", name, b.Offset());
    return -1;
  }
  int length = BDecLen(b, bytesDecoded);
  if (length == -1) {
    HERROR_DEBUG(0, "%s::BDec: attempt to decoded length failed", name);
    return -1;
  }
  if (BDecContent(b, tag, length, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "%s::BDec: attempt to decoded Content failed", name);
    return -1;
  }
  // Success is 0 here, where the BDec methods return 1.
  return 0;
}

int ktAsnOcts::Herror(int level) const noexcept {
  if (!HERROR_DEBUG_ON()) {
    return 1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  // An empty string has no octets, and it is reported as a failure.
  if (octets_ == nullptr) {
    herror_func(0, 0, "%sktAsnOcts::Herror no octet to print, buffer empty", indent);
    return -1;
  }
  herror_func(0, 0, "%sOctet String", indent);
  AsnHexDump(nullptr, octets_, length_, level, 1);
  AsnCharDump(nullptr, octets_, length_, level, 1);
  return 1;
}

int ktAsnOcts::Print(FILE *f, int level) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  if (octets_ == nullptr) {
    // An empty string is a failure for Print as well.
    fprintf(f, "ktAsnOcts::Print no octet to print, buffer empty");
    return -1;
  }
  fprintf(f, "Octet String");
  AsnHexDump(f, octets_, length_, level, 0);
  AsnCharDump(f, octets_, length_, level, 0);
  return 1;
}

// ktAsnInt

namespace {

// IntContent is the content octets BEncContent writes for an INTEGER, without
// building them: an optional leading 00, then |body|.
struct IntContent {
  // Holds the four octets of the int form, so that |body| can point into it.
  uint8_t small[4];
  // Set when a 00 must precede |body| so that a value whose first octet has its top bit set reads
  // as positive.
  bool lead0 = false;
  const uint8_t *body = nullptr;
  int bodyLen = 0;

  int size() const { return (lead0 ? 1 : 0) + bodyLen; }
  // Indexes the content as though the leading 00 were stored in front of |body|.
  uint8_t at(int k) const {
    if (lead0) {
      return k == 0 ? 0 : body[k - 1];
    }
    return body[k];
  }
};

// An INTEGER is held in one of two forms: |value| when |octets| is null, otherwise |count| octets
// that are read as an unsigned magnitude.
void ContentOf(int value, const uint8_t *octets, int count, IntContent *c) {
  if (octets == nullptr) {
    // Shortest two's complement: drop a leading octet while it only repeats
    // the sign of the next one.
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
      c->small[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    int start = 0;
    // Examples: 127 gives 7F; 128 stops at 00 80, since 80 alone would read as negative; -1 gives
    // FF; -129 gives FF 7F; 0 gives 00.
    while (start < 3 && ((c->small[start] == 0x00 && (c->small[start + 1] & 0x80) == 0) ||
                         (c->small[start] == 0xFF && (c->small[start + 1] & 0x80) != 0))) {
      ++start;
    }
    c->body = c->small + start;
    c->bodyLen = 4 - start;
    return;
  }
  int start = 0;
  // Leading zero octets are dropped, and a 00 is put back when nothing remains or the first
  // remaining octet has its top bit set. Example: 00 00 80 01 gives 00 80 01.
  while (start < count && octets[start] == 0) {
    ++start;
  }
  c->body = octets + start;
  c->bodyLen = count - start;
  c->lead0 = c->bodyLen == 0 || (c->body[0] & 0x80) != 0;
}

}  // namespace

// value_ is copied, and the octet form is duplicated when |other| uses it.
ktAsnInt::ktAsnInt(const ktAsnInt &other) noexcept : ktAsnType(other), value_(other.value_) {
  if (other.octets_ != nullptr) {
    SetBytes(other.octets_, other.octetCount_);
  }
}

ktAsnInt &ktAsnInt::operator=(const ktAsnInt &other) noexcept {
  if (this == &other) {
    return *this;
  }
  // Reset drops any octet form first, so the int form is what remains when |other| has none.
  Reset();
  if (other.octets_ != nullptr) {
    SetBytes(other.octets_, other.octetCount_);
  } else {
    value_ = other.value_;
  }
  return *this;
}

ktAsnInt::~ktAsnInt() {
  Reset();
}

void ktAsnInt::Reset() noexcept {
  free(octets_);
  octets_ = nullptr;
  octetCount_ = 0;
}

// The copy comes first. On failure no octets are left and 0 is returned, and GetValue falls back
// to value_.
int ktAsnInt::SetBytes(const void *octets, int count) noexcept {
  uint8_t *copy = DupOctets(octets, count);
  Reset();
  if (copy == nullptr) {
    return 0;
  }
  octets_ = copy;
  octetCount_ = count;
  return 1;
}

// The octet form keeps only its last four octets, because earlier ones are shifted out of 32 bits.
// Example: 01 00 00 00 05 gives 5.
int ktAsnInt::GetValue() const noexcept {
  if (octets_ == nullptr) {
    return value_;
  }
  uint32_t v = 0;
  for (int i = 0; i < octetCount_; ++i) {
    v = (v << 8) | octets_[i];
  }
  return static_cast<int>(v);
}

int ktAsnInt::operator==(const ktAsnInt &other) const noexcept {
  // Integers are equal when their content octets match, whatever form each uses. Example: the int
  // 5 and the octets 00 00 05 both give 05.
  IntContent a;
  IntContent b;
  ContentOf(value_, octets_, octetCount_, &a);
  ContentOf(other.value_, other.octets_, other.octetCount_, &b);
  if (a.size() != b.size()) {
    return 0;
  }
  for (int k = 0; k < a.size(); ++k) {
    if (a.at(k) != b.at(k)) {
      return 0;
    }
  }
  return 1;
}

const char *ktAsnInt::TypeName() const noexcept {
  return "ktAsnInt";
}

ktAsnType *ktAsnInt::Clone() const noexcept {
  return new (std::nothrow) ktAsnInt;
}

ktAsnType *ktAsnInt::Copy() const noexcept {
  auto *copy = new (std::nothrow) ktAsnInt;
  if (copy != nullptr) {
    *copy = *this;
  }
  return copy;
}

int ktAsnInt::BEncContent(ktAsnWriteBuf &b) noexcept {
  IntContent c;
  ContentOf(value_, octets_, octetCount_, &c);
  // The buffer fills backwards, so |body| goes in first and the 00 is then put in front of it.
  // Example: 128 writes 80, then 00, and returns 2.
  if (c.bodyLen > 0 && b.PutSeg(c.body, c.bodyLen) < 0) {
    HERROR_DEBUG(0, "ktAsnInt::BEncContent can't put seg  data into buf");
    return -1;
  }
  if (c.lead0 && b.PutByte(0) < 0) {
    HERROR_DEBUG(0, "ktAsnInt::BEncContent can't put byte  into buf");
    return -1;
  }
  return c.size();
}

int ktAsnInt::BEncTagged(ktAsnWriteBuf &b, bool isEnum) noexcept {
  static constexpr EncodeTexts kIntTexts = {
      " ktAsnInt::BEnc attempt to encode content failed",
      " ktAsnInt::BEnc attempt to encode length failed",
      " ktAsnInt::BEnc attempt to encode tag failed",
  };
  static constexpr EncodeTexts kEnumTexts = {
      "ktAsnEnum::BEnc failed to encoded content ",
      "ktAsnEnum::BEnc failed to encoded length",
      "ktAsnEnum::BEnc failed to encoded tag",
  };
  // The universal number is 10 for ENUMERATED and 2 for INTEGER.
  return EncodeTagLength(b, BEncContent(b), isEnum ? 10 : 2, isEnum ? kEnumTexts : kIntTexts);
}

int ktAsnInt::BDecTagged(ktAsnReadBuf &b, int *bytesDecoded, bool isEnum) noexcept {
  static constexpr DecodeTexts kIntTexts = {
      "ktAsnInt::BDec:  tag on INTEGER is wrong. before offset = %d",
      "ktAsnInt::BDec: length on INTEGER is wrong.",
      "ktAsnInt::BDec: content on INTEGER is wrong",
  };
  static constexpr DecodeTexts kEnumTexts = {
      "ktAsnEnum::BDec attempt to decoded tag faild offset = %d",
      "ktAsnEnum::BDec attempt to decoded length failed",
      "ktAnsEnum::BDec attempt to decoded content failed",
  };
  return DecodeUniversal(*this, b, bytesDecoded, isEnum ? 0x0A : 0x02,
                         isEnum ? kEnumTexts : kIntTexts);
}

int ktAsnInt::BEnc(ktAsnWriteBuf &b) noexcept {
  return BEncTagged(b, false);
}

int ktAsnInt::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  return BDecTagged(b, bytesDecoded, false);
}

// Contents of up to 4 octets give the int form, sign-extended; the padded
// negative form an earlier encoder wrote (FF FF FF FF for -1) is accepted.
int ktAsnInt::BDecContent(ktAsnReadBuf &b, int, int length, int *bytesDecoded) noexcept {
  if (length <= 0) {
    HERROR_DEBUG(0,
                 "ktAsnInt::BDecContent: ktAsnInt must not be with INDEFINITE length (%d). "
                 "offset = %d",
                 length, b.Offset());
    return -1;
  }
  // More than four octets cannot fit an int, so they are kept in the octet form.
  if (length > 4) {
    Reset();
    const uint8_t *content = nullptr;
    if (!ReadContent(b, length, &content)) {
      HERROR_DEBUG(0, "ktAsnInt::BDecContent:  can't copy data from buf offset = %d", b.Offset());
      return -1;
    }
    if (SetBytes(content, length) == 0) {
      return -1;
    }
    *bytesDecoded += length;
    return 1;
  }
  // Four octets or fewer use the int form, so any octet form is dropped.
  Reset();
  int first = b.GetByte();
  if (first < 0) {
    HERROR_DEBUG(0, "ktAsnInt::BDecContent: can't get byte from buf offset = %d", b.Offset());
    return -1;
  }
  // The first octet is sign-extended. Example: FF 7F starts at 0xFFFFFFFF and ends at 0xFFFFFF7F,
  // which is -129; 00 80 gives 128.
  uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(first)));
  for (int i = 1; i < length; ++i) {
    int octet = b.GetByte();
    if (octet < 0) {
      HERROR_DEBUG(0, "ktAsnInt::BDecContent can't get data from buf offset = %d", b.Offset());
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(octet);
  }
  // value_ is set only after every octet has been read, so a short buffer leaves the old value in
  // place.
  value_ = static_cast<int>(v);
  *bytesDecoded += length;
  return 1;
}

int ktAsnInt::Herror(int level) const noexcept {
  if (!HERROR_DEBUG_ON()) {
    return 1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  // The hex dump is used only for an octet form longer than four octets; everything else prints
  // through GetValue.
  if (octets_ != nullptr && octetCount_ > 4) {
    herror_func(0, 0, "%slong Int", indent);
    AsnHexDump(nullptr, octets_, octetCount_, level, 1);
  } else {
    herror_func(0, 0, "%sint = %d", indent, GetValue());
  }
  return 1;
}

int ktAsnInt::Print(FILE *f, int level) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  if (octets_ != nullptr && octetCount_ > 4) {
    fprintf(f, "long Int");
    AsnHexDump(f, octets_, octetCount_, level, 0);
  } else {
    fprintf(f, "int = %d\n", GetValue());
  }
  return 1;
}

// ktAsnEnum

ktAsnType *ktAsnEnum::Clone() const noexcept {
  // This method does not return: it reports and aborts the process.
  herror_func(0, 0, "ktAsnEnum::Clone should not be call");
  abort();
}

ktAsnType *ktAsnEnum::Copy() const noexcept {
  auto *copy = new (std::nothrow) ktAsnEnum;
  if (copy != nullptr) {
    *copy = *this;
  }
  return copy;
}

int ktAsnEnum::BEnc(ktAsnWriteBuf &b) noexcept {
  // Shares ktAsnInt's content encoding under tag 10.
  return BEncTagged(b, true);
}

int ktAsnEnum::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  return BDecTagged(b, bytesDecoded, true);
}

// ktAsnBits

ktAsnBits::ktAsnBits(const ktAsnBits &other) noexcept : ktAsnType(other) {
  Set(other);
}

ktAsnBits &ktAsnBits::operator=(const ktAsnBits &other) noexcept {
  if (this != &other) {
    Set(other);
  }
  return *this;
}

// octets_ holds capacity_ octets, of which the first (bitLen_ + 7) / 8 carry bits.
ktAsnBits::~ktAsnBits() {
  free(octets_);
}

void ktAsnBits::Clear() noexcept {
  free(octets_);
  octets_ = nullptr;
  bitLen_ = 0;
  capacity_ = 0;
}

bool ktAsnBits::Allocate(int octets) noexcept {
  Clear();
  if (octets <= 0) {
    return true;
  }
  // The storage is zero-filled, so bits beyond bitLen_ start at 0.
  octets_ = static_cast<uint8_t *>(calloc(static_cast<size_t>(octets), 1));
  if (octets_ == nullptr) {
    return false;
  }
  capacity_ = octets;
  return true;
}

int ktAsnBits::GetBit(int n) const noexcept {
  if (n < 0 || n >= bitLen_ || octets_ == nullptr) {
    return 0;
  }
  // Bit 0 is the top bit of the first octet. The masked octet is returned, not 1: if bit 1 is set,
  // the result is 0x40.
  return octets_[n / 8] & (0x80 >> (n % 8));
}

// The previous octets are released; the copy is made first.
void ktAsnBits::Set(const ktAsnBits &other) noexcept {
  // The octet count follows from the bit length: 13 bits take 2 octets.
  int n = (other.bitLen_ + 7) / 8;
  uint8_t *copy = DupOctets(other.octets_, n);
  free(octets_);
  octets_ = copy;
  bitLen_ = copy == nullptr ? 0 : other.bitLen_;
  capacity_ = copy == nullptr ? 0 : n;
}

const char *ktAsnBits::TypeName() const noexcept {
  return "ktAsnBits";
}

ktAsnType *ktAsnBits::Clone() const noexcept {
  return new (std::nothrow) ktAsnBits;
}

ktAsnType *ktAsnBits::Copy() const noexcept {
  return new (std::nothrow) ktAsnBits(*this);
}

int ktAsnBits::BEncContent(ktAsnWriteBuf &b) noexcept {
  // The data octets are written first, and the unused-bits octet then goes in front. Example: 13
  // bits give 03 and two data octets, and 3 is returned; an empty string gives the single octet
  // 00.
  int n = (bitLen_ + 7) / 8;
  if (n > 0 && b.PutSeg(octets_, n) < 0) {
    HERROR_DEBUG(0, "ktAsnBits::BEncContent failed to encoded content, can't writeto buf");
    return -1;
  }
  int unused = bitLen_ % 8 == 0 ? 0 : 8 - bitLen_ % 8;
  if (b.PutByte(static_cast<uint8_t>(unused)) < 0) {
    HERROR_DEBUG(0, "ktAsnBits::BEncContent failed to encoded content");
    return -1;
  }
  return n + 1;
}

int ktAsnBits::BEnc(ktAsnWriteBuf &b) noexcept {
  static constexpr EncodeTexts kTexts = {
      "ktAsnBits::BEnc attempt to encoded content failed",
      "ktAsnBits::BEnc attempt to encoded length failed",
      "ktAsnBits::BEnc attempt to encoded tag failed",
  };
  return EncodeTagLength(b, BEncContent(b), 3, kTexts);
}

int ktAsnBits::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  int tag = BDecTag(b, bytesDecoded);
  // Both the primitive (0x03) and the constructed (0x23) form are accepted.
  if (tag != 0x03 && tag != 0x23) {
    HERROR_DEBUG(0, "ktAsnBits::BDec attempt to decoded tag failed before  offset = %d",
                 b.Offset());
    return -1;
  }
  // A first length octet of 0 empties the string here, although BDecContent would refuse a
  // primitive content with no unused-bits octet.
  if (b.PeekByte() == 0) {
    b.GetByte();
    ++*bytesDecoded;
    Clear();
    return 1;
  }
  int length = BDecLen(b, bytesDecoded);
  if (length == -1) {
    HERROR_DEBUG(0, "ktAsnBits::BDec attempt to decoded length for bit string failed");
    return -1;
  }
  if (BDecContent(b, tag, length, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "ktAsnBits::BDec attempt to decoded content  failed");
    return -1;
  }
  return 1;
}

int ktAsnBits::BDecContent(ktAsnReadBuf &b, int tag, int length, int *bytesDecoded) noexcept {
  Clear();
  if (tag & zaric::kAsnConstructed) {
    if (BDecConsBits(b, length, bytesDecoded) < 0) {
      HERROR_DEBUG(0, "ktAsnBits::BDecContent failed to decoded constructed bits");
      return -1;
    }
    return 1;
  }
  // A primitive content needs at least its unused-bits octet.
  if (length <= 0) {
    HERROR_DEBUG(0,
                 "ktAsnBits::BDecContent: ktAsnBits must not be with INDEFINITE length (%d). "
                 "offset = %d",
                 length, b.Offset());
    return -1;
  }
  int unused = b.GetByte();
  if (unused < 0) {
    HERROR_DEBUG(0, "ktAsnBits::BDecContnet failed to decoded Content befor ofset = %d",
                 b.Offset());
    return -1;
  }
  ++*bytesDecoded;
  // The number of unused bits must be 0 to 7.
  if (unused >= 8) {
    HERROR_DEBUG(0,
                 "ktAsnBits::BDecContent failed to decoded Content, bad unused byte. unused = %d",
                 unused);
    return -1;
  }
  // Example: length 3 with 3 unused bits gives 16 - 3 = 13 bits. Length 1 with 3 unused gives -3,
  // which is refused.
  int64_t bits = static_cast<int64_t>(length - 1) * 8 - unused;
  if (bits < 0 || bits > INT_MAX) {
    HERROR_DEBUG(0, "ktAsnBits::BDecContent failed to decoded Content, bad bitLen. bitLen = %d",
                 static_cast<int>(bits));
    return -1;
  }
  const uint8_t *content = nullptr;
  // Read before Allocate, so a short buffer fails without touching the string.
  if (!ReadContent(b, length - 1, &content)) {
    HERROR_DEBUG(0,
                 "ktAsnBits::BDecContent failed to decoded Content, can't copy from buf before "
                 "offset = %d",
                 b.Offset());
    return -1;
  }
  // Allocate(0) leaves no storage, which is the empty string of length 1 with 0 unused bits.
  if (!Allocate(length - 1)) {
    return -1;
  }
  if (length > 1) {
    memcpy(octets_, content, static_cast<size_t>(length - 1));
  }
  bitLen_ = static_cast<int>(bits);
  *bytesDecoded += length - 1;
  return 1;
}

int ktAsnBits::BDecConsBits(ktAsnReadBuf &b, int length, int *bytesDecoded) noexcept {
  zaric::AsnNestingGuard guard;
  if (!guard.ok()) {
    HERROR_DEBUG(0, "ktAsnBits::BDecConsBits attempt to decoded nested bits failed");
    return -1;
  }
  int room = 0;
  ktAsnReadBuf content;
  if (!ConsContent(b, length, &room, &content)) {
    HERROR_DEBUG(0, "ktAsnBits::BDecConsOcts attempt to decoded indefinite length bits failed");
    return -1;
  }
  // The content's octet count bounds the joined bits: every segment also spends octets on its tag,
  // length and unused-bits octet.
  if (!Allocate(room)) {
    return -1;
  }
  int counted = 0;
  while (counted < room) {
    ktAsnBits segment;
    if (segment.BDec(content, &counted) < 0) {
      HERROR_DEBUG(0, "ktAsnBits::BDecConsBits attempt to decoded nested bits failed");
      return -1;
    }
    int64_t total = static_cast<int64_t>(bitLen_) + segment.bitLen_;
    // The joined bits must still fit the storage allocated.
    if (static_cast<int64_t>(capacity_) < (total + 7) / 8) {
      HERROR_DEBUG(0, "ktAsnBits::BDecContet attempt to concat bits failed");
      return -1;
    }
    int segOctets = (segment.bitLen_ + 7) / 8;
    int used = bitLen_ % 8;
    int at = bitLen_ / 8;
    // On an octet boundary, the segment's octets are copied whole.
    if (used == 0) {
      if (segOctets > 0) {
        memcpy(octets_ + at, segment.octets_, static_cast<size_t>(segOctets));
      }
    } else {
      // The segment's bits follow the last used bit directly.
      octets_[at] = static_cast<uint8_t>(octets_[at] & (0xFF << (8 - used)));
      for (int j = 0; j < segOctets; ++j) {
        octets_[at + j] = static_cast<uint8_t>(octets_[at + j] | (segment.octets_[j] >> used));
        // At the end of the storage the spilled bits lie beyond the bit
        // length (unused bits), so there is nothing to keep.
        if (at + j + 1 < capacity_) {
          // Assigned, not ORed, so the next octet starts with exactly the bits spilled into it.
          octets_[at + j + 1] = static_cast<uint8_t>(segment.octets_[j] << (8 - used));
        }
      }
    }
    bitLen_ = static_cast<int>(total);
  }
  *bytesDecoded += room;
  // Indefinite form: the 00 00 marker is still in |b| and must be read.
  if (length == zaric::kAsnIndefiniteLen && BDecEoc(b, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "ktAsnOcts:BDecConsBits attempt to decoded Eoc of indefifnite Bits failed");
    return -1;
  }
  return 1;
}

int ktAsnBits::Herror(int level) const noexcept {
  if (!HERROR_DEBUG_ON()) {
    return 1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  if (octets_ == nullptr) {
    herror_func(0, 0, "%sktAsnBits::Herror  no bits to print, buffer empty", indent);
    return -1;
  }
  herror_func(0, 0, "%sBit String", indent);
  // Only the octets that carry bits are dumped.
  AsnHexDump(nullptr, octets_, (bitLen_ + 7) / 8, level, 1);
  herror_func(0, 0, "%sbit length = %d", indent, bitLen_);
  return 1;
}

int ktAsnBits::Print(FILE *f, int level) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  if (octets_ == nullptr) {
    fprintf(f, "ktAsnBits::Print no bits to print, buffer empty\n");
    return -1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  fprintf(f, "Bit String");
  AsnHexDump(f, octets_, (bitLen_ + 7) / 8, level, 0);
  fprintf(f, "%sthe bit length = %d \n", indent, bitLen_);
  return 1;
}

// ktAsnBool

const char *ktAsnBool::TypeName() const noexcept {
  return "ktAsnBool";
}

ktAsnType *ktAsnBool::Clone() const noexcept {
  return new (std::nothrow) ktAsnBool;
}

ktAsnType *ktAsnBool::Copy() const noexcept {
  return new (std::nothrow) ktAsnBool(*this);
}

int ktAsnBool::BEncContent(ktAsnWriteBuf &b) noexcept {
  // TRUE is written as FF and FALSE as 00.
  if (b.PutByte(value_ ? 0xFF : 0x00) < 0) {
    HERROR_DEBUG(0, "ktAsnBool::BEncContent failed to encoded content");
    return -1;
  }
  return 1;
}

int ktAsnBool::BEnc(ktAsnWriteBuf &b) noexcept {
  static constexpr EncodeTexts kTexts = {
      "ktAsnBool::BEnc attempt to encoded Content failed",
      "ktAsnBool::BEnc attempt to encoded length failed",
      "ktAsnBool::BEnc attempt to encoded tag failed",
  };
  // 1 is the universal number of BOOLEAN.
  return EncodeTagLength(b, BEncContent(b), 1, kTexts);
}

int ktAsnBool::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  static constexpr DecodeTexts kTexts = {
      "ktAsnBool::BDec:  wrong tag before  offset = %d",
      "ktAsnBool::BDec : attempt to decoded length failed",
      "ktAsnBool:BDec attempt to decoded Content failed",
  };
  return DecodeUniversal(*this, b, bytesDecoded, 0x01, kTexts);
}

int ktAsnBool::BDecContent(ktAsnReadBuf &b, int, int length, int *bytesDecoded) noexcept {
  // A BOOLEAN content is exactly one octet, so any other length is refused.
  if (length != 1) {
    HERROR_DEBUG(0, "AsnBool::BDecContent:  boolean value too long.");
    return -1;
  }
  int octet = b.GetByte();
  if (octet < 0) {
    HERROR_DEBUG(0, "ktAsnBool::BDeccontent attempt to decoded Content failed before offset = %d",
                 b.Offset());
    return -1;
  }
  // Any octet but 0 is TRUE, as BER allows; BEncContent writes FF, the DER
  // form.
  value_ = octet != 0 ? 1 : 0;
  ++*bytesDecoded;
  return 1;
}

int ktAsnBool::Herror(int level) const noexcept {
  char indent[40];
  // The format is picked by the value, and AsnIndent supplies the indent.
  HERROR_DEBUG(0, value_ ? "%sTRUE" : "%sFALSE", AsnIndent(level, indent, sizeof(indent)));
  return 1;
}

int ktAsnBool::Print(FILE *f, int) const noexcept {
  fputs(value_ ? "TRUE\n" : "FALSE\n", f == nullptr ? stdout : f);
  return 1;
}

// ktAsnNull

const char *ktAsnNull::TypeName() const noexcept {
  return "ktAsnNull";
}

ktAsnType *ktAsnNull::Clone() const noexcept {
  return new (std::nothrow) ktAsnNull;
}

ktAsnType *ktAsnNull::Copy() const noexcept {
  return new (std::nothrow) ktAsnNull;
}

int ktAsnNull::BEncContent(ktAsnWriteBuf &) noexcept {
  return 0;
}

int ktAsnNull::BEnc(ktAsnWriteBuf &b) noexcept {
  // No content, so no content step to fail.
  static constexpr EncodeTexts kTexts = {
      nullptr,
      " ktAsnNull::BEnc attempt to encode length failed",
      " ktAsnNull::BEnc attempt to encode tag failed",
  };
  // The content is 0, so EncodeTagLength never reads the null text. NULL encodes as 05 00, and 2
  // is returned.
  return EncodeTagLength(b, 0, 5, kTexts);
}

int ktAsnNull::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  if (BDecTag(b, bytesDecoded) != 0x05) {
    HERROR_DEBUG(0, "ktAsnNull::Bdec wrong tag before offset = %d", b.Offset());
    return -1;
  }
  // Any length but 0 fails here, before BDecContent.
  if (BDecLen(b, bytesDecoded) != 0) {
    HERROR_DEBUG(0, "ktAsnNull::BDec failed to decoded length before  offset = %d", b.Offset());
    return -1;
  }
  return BDecContent(b, 0x05, 0, bytesDecoded);
}

// A NULL reads nothing. Its length must say so: a content left unread here
// would be taken by the enclosing SEQUENCE as its next members.
int ktAsnNull::BDecContent(ktAsnReadBuf &b, int, int length, int *) noexcept {
  if (length != 0) {
    HERROR_DEBUG(0, "ktAsnNull::BDecContent: NULL with a length of %d. offset = %d", length,
                 b.Offset());
    return -1;
  }
  return 1;
}

int ktAsnNull::Herror(int level) const noexcept {
  char indent[40];
  HERROR_DEBUG(0, "%sNULL", AsnIndent(level, indent, sizeof(indent)));
  return 1;
}

int ktAsnNull::Print(FILE *f, int) const noexcept {
  fputs("NULL\n", f == nullptr ? stdout : f);
  return 1;
}
