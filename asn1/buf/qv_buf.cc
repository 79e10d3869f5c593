/*
 * Implements two malloc-backed owners: qvString keeps text with a 0 after its length, and qvBinBuf
 * keeps raw bytes whose length may be smaller than the allocation. Each replacement copies the
 * source into new storage before freeing the old, so a source lying inside the object stays
 * readable. A failed allocation leaves NULL storage and length 0. Both qvBinBuf dumps share
 * DumpLines, which hands each finished line to either a FILE or a KtStream sink, with the indent
 * clamped by Indent.
 */
#include "asn1/buf/qv_buf.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/containers/kt_stream.h"

namespace {

// CopyText returns new storage holding |n| bytes of |bytes| and a terminator,
// or NULL.
char *CopyText(const void *bytes, size_t n) {
  // Allocating n + 1 even for n = 0 makes a zero-length copy a one-byte "" rather than NULL.
  auto *p = static_cast<char *>(malloc(n + 1));
  if (p == nullptr) {
    return nullptr;
  }
  if (n > 0) {
    memcpy(p, bytes, n);
  }
  p[n] = '\0';
  return p;
}

// The indent text: up to 79 TABs and a terminator.
struct Indent {
  explicit Indent(int indent) {
    if (indent < 0) {
      indent = 0;
    }
    if (indent > 79) {
      indent = 79;
    }
    // After clamping, indent 3 gives three TABs and the terminator at text[3]; 79 fills
    // text[0..78] and ends at text[79], the last slot.
    memset(text, '\t', static_cast<size_t>(indent));
    text[indent] = '\0';
  }
  char text[80];
};

// DumpLines produces the lines of Print and PrintToStream: a newline before
// every 16-byte line but the first, the indent at the start of each line and
// "%02x " per byte, then the final newline. |emit| receives text pieces.
template <typename Emit>
void DumpLines(const uint8_t *data, int length, const Indent &indent, Emit emit) {
  // newline, 79 TABs, 16 * 3 hex characters, final newline, terminator.
  char line[1 + 79 + 16 * 3 + 1 + 1];
  size_t used = 0;
  for (int i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      if (i > 0) {
        line[used++] = '\n';
        line[used] = '\0';
        emit(line);
        used = 0;
      }
      size_t n = strlen(indent.text);
      memcpy(line + used, indent.text, n);
      used += n;
    }
    // snprintf writes three characters and a terminator, but only 3 is added to |used|, so the
    // next piece overwrites that terminator. With 20 bytes and indent 1, the first emit is "\t",
    // 16 pieces and "\n", and the second is "\t", 4 pieces and "\n".
    snprintf(line + used, 4, "%02x ", data[i]);
    used += 3;
  }
  line[used++] = '\n';
  line[used] = '\0';
  emit(line);
}

}  // namespace

// qvString

qvString::qvString(const char *text) noexcept {
  // A NULL or empty text leaves NULL storage, unlike Set(""), which stores a one-byte empty text.
  if (text != nullptr && text[0] != '\0') {
    Store(text, static_cast<int>(strlen(text)));
  }
}

qvString::qvString(const void *bytes, int n) noexcept {
  if (bytes != nullptr && n > 0) {
    Store(bytes, n);
  }
}

qvString::qvString(const qvString &other) noexcept {
  Store(other.data_, other.length_);
}

qvString::~qvString() {
  free(data_);
  data_ = nullptr;
  length_ = 0;
}

void qvString::Store(const void *bytes, int n) noexcept {
  if (n < 0) {
    n = 0;
  }
  char *copy = CopyText(bytes, static_cast<size_t>(n));
  free(data_);
  data_ = copy;
  length_ = copy == nullptr ? 0 : n;
}

void qvString::Set(const void *bytes, int n) noexcept {
  // A non-NULL pointer with n = 0 passes this test and reaches Store, which keeps a one-byte empty
  // text, so c_str() is then non-NULL.
  if (bytes == nullptr || n < 0) {
    free(data_);
    data_ = nullptr;
    length_ = 0;
    return;
  }
  Store(bytes, n);
}

void qvString::Set(const char *text) noexcept {
  Set(text, text == nullptr ? 0 : static_cast<int>(strlen(text)));
}

qvString &qvString::operator=(const qvString &other) noexcept {
  // Equal pointers cover self-assignment and also two empty strings that both have NULL storage,
  // where nothing needs doing.
  if (data_ == other.data_) {
    return *this;
  }
  Store(other.data_, other.length_);
  return *this;
}

qvString &qvString::Append(const qvString &other) noexcept {
  // The sum is formed in size_t before 1 is added for the terminator; if the allocation fails, the
  // string keeps its old contents.
  size_t total = static_cast<size_t>(length_) + static_cast<size_t>(other.length_);
  auto *p = static_cast<char *>(malloc(total + 1));
  if (p == nullptr) {
    return *this;
  }
  if (length_ > 0) {
    memcpy(p, data_, static_cast<size_t>(length_));
  }
  if (other.length_ > 0) {
    memcpy(p + length_, other.data_, static_cast<size_t>(other.length_));
  }
  p[total] = '\0';
  free(data_);
  data_ = p;
  length_ = static_cast<int>(total);
  return *this;
}

qvString operator+(const qvString &a, const qvString &b) noexcept {
  qvString sum(a);
  sum.Append(b);
  return sum;
}

// qvBinBuf

qvBinBuf::qvBinBuf(const void *data, int n) noexcept {
  Assign(data, n);
}

qvBinBuf::qvBinBuf(int n) noexcept {
  if (n > 0) {
    data_ = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    length_ = data_ == nullptr ? 0 : n;
  }
}

qvBinBuf::qvBinBuf(const qvBinBuf &other) noexcept {
  Assign(other.data_, other.length_);
}

qvBinBuf &qvBinBuf::operator=(const qvBinBuf &other) noexcept {
  if (this != &other) {
    Assign(other.data_, other.length_);
  }
  return *this;
}

qvBinBuf::~qvBinBuf() {
  free(data_);
  data_ = nullptr;
  length_ = 0;
}

void qvBinBuf::Assign(const void *data, int n) noexcept {
  // Reuse depends on the current length, not the allocation. A 10-byte buffer assigned 4 bytes
  // keeps its storage with length 4, and a later Assign of 8 bytes allocates afresh because 4 < 8.
  if (data_ != nullptr && data != nullptr && n >= 0 && length_ >= n) {
    if (n > 0) {
      memmove(data_, data, static_cast<size_t>(n));
    }
    length_ = n;
    return;
  }
  uint8_t *copy = nullptr;
  if (data != nullptr && n > 0) {
    copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    if (copy != nullptr) {
      memcpy(copy, data, static_cast<size_t>(n));
    }
  }
  free(data_);
  data_ = copy;
  length_ = copy == nullptr ? 0 : n;
}

void qvBinBuf::Resize(int n) noexcept {
  if (n < 0) {
    n = 0;
  }
  // Shrinking keeps the storage and its leading bytes and only lowers the length. Growing frees
  // first, so the old bytes are lost even when the new allocation fails.
  if (length_ < n) {
    free(data_);
    data_ = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    if (data_ == nullptr) {
      length_ = 0;
      return;
    }
  }
  length_ = n;
}

void qvBinBuf::Wipe() noexcept {
  // explicit_bzero, not memset: the buffers wiped hold passwords and keys,
  // and a wipe just before a free must not be optimised away.
  if (data_ != nullptr && length_ > 0) {
    explicit_bzero(data_, static_cast<size_t>(length_));
  }
}

int qvBinBuf::Equal(const qvBinBuf &other) const noexcept {
  if (data_ == nullptr) {
    return other.data_ == nullptr ? 1 : 0;
  }
  if (length_ != other.length_) {
    return 0;
  }
  // A zero-length buffer with storage equals any zero-length |other|, whether or not |other| has
  // storage.
  if (length_ == 0) {
    return 1;
  }
  if (other.data_ == nullptr) {
    return 0;
  }
  return memcmp(data_, other.data_, static_cast<size_t>(length_)) == 0 ? 1 : 0;
}

void qvBinBuf::Herror(const char *title) const noexcept {
  if (!HERROR_DEBUG_ON()) {
    return;
  }
  if (title != nullptr) {
    herror_func(0, 0, "%s:", title);
  }
  if (IsEmpty()) {
    herror_func(0, 0, "qvBinBuf Empty");
    return;
  }
  herror_hexdump(data_, length_);
}

void qvBinBuf::Print(FILE *f, int indent) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  Indent tabs(indent);
  if (IsEmpty()) {
    fprintf(f, "%sEmpty\n", tabs.text);
    return;
  }
  DumpLines(data_, length_, tabs, [f](const char *text) { fputs(text, f); });
}

void qvBinBuf::PrintToStream(KtStream *s, const char *title, int indent) const noexcept {
  if (s == nullptr) {
    return;
  }
  Indent tabs(indent);
  if (title != nullptr) {
    s->append(tabs.text);
    s->append(title);
    s->append(":\n");
  }
  if (IsEmpty()) {
    s->append("\n");
    return;
  }
  DumpLines(data_, length_, tabs, [s](const char *text) { s->append(text); });
}
