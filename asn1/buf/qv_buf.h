// qvString and qvBinBuf: the owned text and byte buffers of the certificate
// code, which the ASN.1 helpers also fill.
//
// Both are two words (storage, 32-bit signed length). Storage comes from
// malloc; no operation throws. An allocation that fails leaves the object
// empty (NULL storage, length 0), which every reader treats as "no data".
#ifndef ZARIC_ASN1_BUF_QV_BUF_H
#define ZARIC_ASN1_BUF_QV_BUF_H

#include <cstdint>
#include <cstdio>

class KtStream;

// qvString: owned text. When the storage is not NULL it holds |Length()|
// bytes followed by a terminating 0, so c_str() can be read as C text.
class qvString {
 public:
  // The empty string (NULL storage).
  qvString() noexcept = default;
  // qvString copies a terminated text; NULL gives the empty string.
  qvString(const char *text) noexcept;  // NOLINT: implicit like the C text it wraps
  // qvString copies |n| bytes and adds a terminator; NULL or n <= 0 gives the
  // empty string.
  qvString(const void *bytes, int n) noexcept;
  // The copy always allocates length + 1 bytes: a copy of an empty string
  // holds a one-byte empty text.
  qvString(const qvString &other) noexcept;
  // The destructor frees the storage and sets the length to 0.
  ~qvString();

  // Set stores a copy of |n| bytes plus a terminator in place of the old
  // text. The copy is made before the old storage is freed, so |bytes| may
  // point into this string. NULL bytes or a negative count give the empty
  // string.
  void Set(const void *bytes, int n) noexcept;
  // Set of a terminated text is Set with the text's length.
  void Set(const char *text) noexcept;

  // operator= does nothing when both strings share their storage; otherwise
  // it stores a deep copy (length + 1 bytes, as the copy constructor).
  qvString &operator=(const qvString &other) noexcept;

  // Append stores both contents in new storage of the summed length plus a
  // terminator; the old storage is freed. Appending a string to itself works.
  qvString &Append(const qvString &other) noexcept;
  qvString &operator+=(const qvString &other) noexcept { return Append(other); }

  int Length() const noexcept { return length_; }
  // c_str returns the storage: NULL for the empty string.
  const char *c_str() const noexcept { return data_; }

 private:
  // Replace the storage with |n| bytes of |bytes| (copied first).
  void Store(const void *bytes, int n) noexcept;

  char *data_ = nullptr;
  int length_ = 0;
};

// operator+ returns a new string holding the concatenation.
qvString operator+(const qvString &a, const qvString &b) noexcept;

// qvBinBuf: owned bytes. The storage may be larger than |Length()| after
// Assign reuses it, so the length, not the allocation, bounds every read.
class qvBinBuf {
 public:
  qvBinBuf() noexcept = default;
  // qvBinBuf(data, n) starts empty, then Assign(data, n).
  qvBinBuf(const void *data, int n) noexcept;
  // qvBinBuf(n) allocates |n| bytes of uninitialised storage, length n.
  explicit qvBinBuf(int n) noexcept;
  // Copies are deep (Assign of the other's bytes).
  qvBinBuf(const qvBinBuf &other) noexcept;
  qvBinBuf &operator=(const qvBinBuf &other) noexcept;
  ~qvBinBuf();

  // Assign: with storage, non-NULL |data| and a current length of at least
  // |n|, the bytes are moved into the existing storage (overlap allowed) and
  // the length becomes n. Otherwise the old storage is freed (after the copy
  // is made, so |data| may lie inside it) and the buffer becomes empty for
  // NULL data or n <= 0, else holds a new n-byte copy.
  void Assign(const void *data, int n) noexcept;

  // Resize: when the length is below |n| the storage is replaced by n new
  // bytes (the old contents are not kept); the length becomes n. When the
  // allocation fails the buffer is left empty (NULL storage, length 0).
  void Resize(int n) noexcept;

  // Wipe overwrites the |Length()| bytes with zeros; the length stays.
  void Wipe() noexcept;

  // IsEmpty: 1 when the storage is NULL or the length is 0.
  int IsEmpty() const noexcept { return (data_ == nullptr || length_ == 0) ? 1 : 0; }
  // Equal: without storage, 1 exactly when |other| has none either;
  // otherwise 1 when the lengths and the bytes are equal.
  int Equal(const qvBinBuf &other) const noexcept;

  int Length() const noexcept { return length_; }
  // Data returns the storage, NULL for an empty buffer.
  uint8_t *Data() const noexcept { return data_; }

  // Herror writes "%s:" with the title (when given) and a hex dump of the
  // bytes to the debug output, or "qvBinBuf Empty"; only when debug output is
  // on.
  void Herror(const char *title) const noexcept;
  // Print dumps the bytes as "%02x " 16 to a line, each line opened by
  // |indent| TABs (clamped to 0..79); "%sEmpty\n" for an empty buffer. NULL
  // |f| means stdout.
  void Print(FILE *f, int indent) const noexcept;
  // PrintToStream appends indent, title and ":\n" (when a title is given),
  // the dump as Print writes it and a final "\n". Nothing for a NULL stream.
  void PrintToStream(KtStream *s, const char *title, int indent) const noexcept;

 private:
  uint8_t *data_ = nullptr;
  int length_ = 0;
};

#endif  // ZARIC_ASN1_BUF_QV_BUF_H
