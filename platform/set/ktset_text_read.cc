// The set text form: the reader, from a string or an open file, and the
// per-thread error list.
//
//   node       '(' name attribute* ')'
//   reference  name (not after '(')
//   attribute  ':' name blanks value     (':' + white space: empty name)
//   name       '"' bytes up to '"'  |  bytes up to blank, tab, newline, ')'
//   comment    '#' to the end of the line, where a token may begin
//
// A node is defined in its enclosing scope when it closes; a reference is the
// newest live definition of its name.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

namespace {

using zaric::SetTextThread;

thread_local SetTextThread t_text;

// Character classes; index c + 1 for c in -1 (end of a file) .. 255.
constexpr uint8_t kNotBlank = 1;
constexpr uint8_t kEndsComment = 2;
constexpr uint8_t kEndsQuoted = 4;
constexpr uint8_t kEndsBare = 8;

struct ClassTable {
  uint8_t bits[257];
  constexpr ClassTable() : bits() {
    for (int c = -1; c <= 255; ++c) {
      uint8_t b = 0;
      if (c == -1 || c == 0) {
        b = kNotBlank | kEndsComment | kEndsQuoted | kEndsBare;
      } else {
        // 0xFF is skipped like a blank between tokens but is an ordinary byte
        // inside a name: stored texts read as they always have.
        if (c != ' ' && c != '\t' && c != 0xFF) {
          b |= kNotBlank;
        }
        if (c == '\n') {
          b |= kEndsComment;
        }
        if (c == '"') {
          b |= kEndsQuoted;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == ')') {
          b |= kEndsBare;
        }
      }
      bits[c + 1] = b;
    }
  }
  uint8_t operator()(int c) const { return bits[c + 1]; }
};
constexpr ClassTable kClass;

constexpr const char *kKindText[] = {
    nullptr,        "Unexpected EOF",       "Syntax Error",  "Non List Definition",
    "Not in Scope", "Cannot Add Attribute", "Name Too Long",
};

constexpr char kTooMany[] = "Too many errors...\n";
constexpr size_t kMessageSize = 2048;
// The prefix and the message text together stay within this many bytes; the
// kind's text follows.
constexpr size_t kMessageTextLimit = 1847;

void ClearMessages(SetTextThread *st) {
  for (int i = 0; i < SetTextThread::kMaxMessages + 2; ++i) {
    if (st->messages[i] != nullptr && st->messages[i] != kTooMany) {
      free(st->messages[i]);
    }
    st->messages[i] = nullptr;
  }
  st->error_count = 0;
  st->last_kind = 0;
}

// report formats one message into at most kMessageSize bytes (the file name
// and the text are cut to fit, however long) and stores it.
void Report(int kind, const char *format, ...) ZARIC_PRINTF(2, 3);
void Report(int kind, const char *format, ...) {
  SetTextThread *st = &t_text;
  st->last_kind = kind;
  if (st->error_count >= SetTextThread::kMaxMessages) {
    st->messages[SetTextThread::kMaxMessages] = const_cast<char *>(kTooMany);
    return;
  }
  char buffer[kMessageSize];
  size_t used = 0;
  if (st->file_name != nullptr) {
    int n =
        snprintf(buffer, kMessageTextLimit + 1, "\"%s\", line %d: ", st->file_name, st->line + 1);
    used = n < 0 ? 0 : (static_cast<size_t>(n) > kMessageTextLimit ? kMessageTextLimit : n);
  }
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer + used, kMessageTextLimit + 1 - used, format, args);
  va_end(args);
  if (n > 0) {
    used += static_cast<size_t>(n) > kMessageTextLimit - used ? kMessageTextLimit - used : n;
  }
  buffer[used] = '\0';
  if (kind != 0 && kind < static_cast<int>(sizeof(kKindText) / sizeof(kKindText[0]))) {
    snprintf(buffer + used, kMessageSize - used, ": %s\n", kKindText[kind]);
  } else {
    snprintf(buffer + used, kMessageSize - used, "\n");
  }
  char *copy = strdup(buffer);
  if (copy != nullptr) {
    st->messages[st->error_count++] = copy;
  }
}

enum class NameStatus { kOk, kNoMemFirst, kNoMemLater };

// The sources of the reader: peek() shows the next byte (or kEnd) without
// taking it, advance() takes the byte peek() showed, which was not kEnd.

// A NUL-terminated text, read through a bounded view of its bytes; the end
// of input reads as the NUL byte.
class StringSource {
 public:
  static constexpr int kEnd = 0;

  explicit StringSource(const char *text) {
    zaric::Cursor whole(text, strlen(text));
    bytes_ = whole.rest();
  }

  int peek() const { return pos_ < bytes_.size() ? bytes_[pos_] : kEnd; }
  void advance() { ++pos_; }
  // skip_blanks passes blanks and tabs (the indentation of every line).
  void skip_blanks() {
    size_t i = pos_;
    if (i >= bytes_.size() || (kClass(bytes_[i]) & kNotBlank) != 0) {
      return;  // mostly: the next token follows at once
    }
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    while (bytes_.size() - i >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes_.subspan(i, 16).data()));
      __m128i blanks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab)),
                                    _mm_cmpeq_epi8(v, ff));
      auto others = static_cast<unsigned>(_mm_movemask_epi8(blanks)) ^ 0xFFFFu;
      if (others != 0) {
        pos_ = i + static_cast<size_t>(__builtin_ctz(others));
        return;
      }
      i += 16;
    }
#endif
    while (i < bytes_.size() && (kClass(bytes_[i]) & kNotBlank) == 0) {
      ++i;
    }
    pos_ = i;
  }
  // bare takes the bytes up to the next byte that ends a bare name.
  NameStatus bare(std::string_view *out) {
    size_t start = pos_;
    size_t i = pos_;
#if defined(__SSE2__)
    // Sixteen bytes at a time: names are mostly longer than a few bytes.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i close = _mm_set1_epi8(')');
    while (bytes_.size() - i >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes_.subspan(i, 16).data()));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, close)));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        return take(start, i, out);
      }
      i += 16;
    }
#endif
    while (i < bytes_.size() && (kClass(bytes_[i]) & kEndsBare) == 0) {
      ++i;
    }
    return take(start, i, out);
  }
  // quoted takes the bytes up to the closing quote, which is consumed.
  NameStatus quoted(std::string_view *out) {
    size_t start = pos_;
    std::span<const uint8_t> rest = bytes_.subspan(pos_);
    const void *quote = memchr(rest.data(), '"', rest.size());
    size_t end =
        quote != nullptr
            ? start + static_cast<size_t>(static_cast<const uint8_t *>(quote) - rest.data())
            : bytes_.size();
    take(start, end, out);
    if (pos_ < bytes_.size()) {
      ++pos_;  // the closing quote
    }
    return NameStatus::kOk;
  }

 private:
  NameStatus take(size_t start, size_t end, std::string_view *out) {
    *out =
        std::string_view(reinterpret_cast<const char *>(bytes_.subspan(start).data()), end - start);
    pos_ = end;
    return NameStatus::kOk;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// An open file, read in blocks of 8192 bytes with a one-byte push-back. A CR
// right before a LF is dropped, as text-mode reading of files written on
// Windows did.
class FileSource {
 public:
  static constexpr int kEnd = -1;
  static constexpr size_t kBlock = 8192;
  static constexpr size_t kNameStart = 8192;

  explicit FileSource(FILE *file) : file_(file) {}
  ~FileSource() {
    if (name_ != name_start_) {
      free(name_);
    }
  }
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;

  int peek() {
    if (!pushed_) {
      int c = raw();
      if (c == '\r' && peek_raw() == '\n') {
        c = raw();
      }
      last_ = c;
      pushed_ = true;
    }
    return last_;
  }
  void advance() { pushed_ = false; }
  void skip_blanks() {
    while ((kClass(peek()) & kNotBlank) == 0) {
      advance();
    }
  }

  NameStatus bare(std::string_view *out) { return collect(kEndsBare, out); }
  NameStatus quoted(std::string_view *out) {
    NameStatus status = collect(kEndsQuoted, out);
    if (status == NameStatus::kOk && peek() == '"') {
      advance();
    }
    return status;
  }

 private:
  int raw() {
    if (pos_ == len_ && !fill()) {
      return kEnd;
    }
    return block_[pos_++];
  }
  int peek_raw() {
    if (pos_ == len_ && !fill()) {
      return kEnd;
    }
    return block_[pos_];
  }
  bool fill() {
    if (eof_) {
      return false;
    }
    len_ = fread(block_, 1, kBlock, file_);
    pos_ = 0;
    if (len_ == 0) {
      eof_ = true;
      return false;
    }
    return true;
  }

  // collect gathers bytes up to one of class |stop| (not consumed) in the
  // name buffer, which starts at 8192 bytes and doubles as needed.
  NameStatus collect(uint8_t stop, std::string_view *out) {
    size_t n = 0;
    for (;;) {
      int c = peek();
      if ((kClass(c) & stop) != 0) {
        break;
      }
      advance();
      if (n == name_size_) {
        NameStatus status = grow();
        if (status != NameStatus::kOk) {
          return status;
        }
      }
      name_[n++] = static_cast<char>(c);
    }
    *out = std::string_view(name_, n);
    return NameStatus::kOk;
  }
  NameStatus grow() {
    bool first = name_ == name_start_;
    char *bigger = static_cast<char *>(malloc(name_size_ * 2));
    if (bigger == nullptr) {
      return first ? NameStatus::kNoMemFirst : NameStatus::kNoMemLater;
    }
    memcpy(bigger, name_, name_size_);
    if (!first) {
      free(name_);
    }
    name_ = bigger;
    name_size_ *= 2;
    return NameStatus::kOk;
  }

  FILE *file_;
  unsigned char block_[kBlock];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool pushed_ = false;
  int last_ = kEnd;
  char name_start_[kNameStart];
  char *name_ = name_start_;
  size_t name_size_ = kNameStart;
};

enum class Read { kOk, kFail };

// Names met again and again in a long text (attribute names, words, small
// numbers) are found in a small cache of the read before the atom table,
// whose slots and entries a long read has long pushed out of the processor's
// caches. Only short names enter (see Reader::kKeyLength; long ones are
// mostly keys met once). Each hash selects a set of two ways on one cache
// line: a name found in the second moves to the first, and a new name enters
// the second, so that names met once pass through without pushing out the
// names met all the time.
//
// A name found costs no look at its atom: each way keeps a copy of the name
// to compare with, and counts of the atom taken kChunk at a time
// (AtomCounts), of which it hands one out per name found and gives back the
// rest when it is dropped. A way that has taken none relies on the tree
// being read, which holds every name the cache saw; a read that releases
// its tree ends there.
class NameCache {
 public:
  static constexpr size_t kSets = 1024;
  static constexpr size_t kMaxLength = 16;

  NameCache() = default;
  ~NameCache() {
    for (Set &set : sets_) {
      set.give_back(0);
      set.give_back(1);
    }
  }
  NameCache(const NameCache &) = delete;
  NameCache &operator=(const NameCache &) = delete;

  // get sets |*out| to the atom of |text|, at most kMaxLength bytes; false
  // without memory.
  bool get(std::string_view text, KtAtom *out) {
    uint32_t hash = zaric::name_hash(text.data(), text.size());
    Set &set = sets_[hash & (kSets - 1)];
    for (int way = 0; way < 2; ++way) {
      if (set.hash[way] == hash && set.entry[way] != nullptr && set.len[way] == text.size() &&
          zaric::same_name(set.text[way], text.data(), text.size())) {
        *out = set.take(way);
        if (way == 1) {
          set.swap();
        }
        return true;
      }
    }
    if (!KtAtom::make_hashed(text.data(), text.size(), hash, out)) {
      return false;
    }
    set.give_back(1);
    set.hash[1] = hash;
    set.len[1] = static_cast<uint8_t>(text.size());
    set.entry[1] = out->entry();
    memcpy(set.text[1], text.data(), text.size());
    return true;
  }

 private:
  static constexpr uint16_t kChunk = 256;

  struct alignas(64) Set {
    uint32_t hash[2] = {};
    uint8_t len[2] = {};
    uint16_t reserved[2] = {};  // counts taken from the atom, not handed out
    const KtAtomEntry *entry[2] = {};
    char text[2][kMaxLength] = {};

    KtAtom take(int way) {
      if (reserved[way] == 0) {
        zaric::AtomCounts::reserve(entry[way], kChunk);
        reserved[way] = kChunk;
      }
      --reserved[way];
      return zaric::AtomCounts::take(entry[way]);
    }

    void give_back(int way) {
      if (reserved[way] != 0) {
        zaric::AtomCounts::give_back(entry[way], reserved[way]);
        reserved[way] = 0;
      }
    }

    void swap() {
      std::swap(hash[0], hash[1]);
      std::swap(len[0], len[1]);
      std::swap(reserved[0], reserved[1]);
      std::swap(entry[0], entry[1]);
      char t[kMaxLength];
      memcpy(t, text[0], kMaxLength);
      memcpy(text[0], text[1], kMaxLength);
      memcpy(text[1], t, kMaxLength);
    }
  };
  static_assert(sizeof(Set) == 64, "a set is one cache line");
  Set sets_[kSets];
};

template <class Source>
class Reader {
 public:
  Reader(Source *source, KtScope *scope) : in_(source), scope_(scope), line_(&t_text.line) {}

  // read_value reads one node or reference into |*out|. kFail covers the end
  // of input, which leaves no message.
  Read read_value(KtSet **out) {
    int c = skip();
    if (c == Source::kEnd) {
      return Read::kFail;
    }
    if (c == '(') {
      in_->advance();
      return read_node(out);
    }
    KtAtom name;
    if (!read_name(&name)) {
      return Read::kFail;
    }
    KtSet *node = name.empty() ? nullptr : scope_->lookup_atom(name);
    if (node == nullptr) {
      Report(KTSET_ERR_NOT_IN_SCOPE, "ERROR: Cannot use <%s::%s>", scope_name(), name.text());
      return Read::kFail;
    }
    *out = node;
    return Read::kOk;
  }

  // at_end passes blanks and comments and reports whether the input ends
  // there.
  bool at_end() { return skip() == Source::kEnd; }

 private:
  // skip passes blanks, newlines (counting lines) and comments and returns
  // the next byte, not taken.
  int skip() {
    int *line = line_;
    for (;;) {
      in_->skip_blanks();
      int c = in_->peek();
      if (c == '\n') {
        in_->advance();
        ++*line;
        continue;
      }
      if (c == '#') {
        // The comment runs up to and including a byte that ends it.
        in_->advance();
        do {
          c = in_->peek();
          if (c == Source::kEnd) {
            return c;
          }
          in_->advance();
        } while ((kClass(c) & kEndsComment) == 0);
        if (c == '\n') {
          ++*line;
        }
        continue;
      }
      return c;
    }
  }

  // read_name reads a quoted or bare name at the current position.
  bool read_name(KtAtom *out) {
    std::string_view text;
    NameStatus status;
    if (in_->peek() == '"') {
      in_->advance();
      status = in_->quoted(&text);
    } else {
      status = in_->bare(&text);
    }
    // The period tells the first larger name buffer failing from a later one;
    // both texts are kept as they have always read.
    if (status == NameStatus::kNoMemFirst) {
      Report(KTSET_ERR_NAME_LONG, "ERROR: Cannot get name.");
      return false;
    }
    if (status == NameStatus::kNoMemLater || !intern(text, out)) {
      Report(KTSET_ERR_NAME_LONG, "ERROR: Cannot get name");
      return false;
    }
    return true;
  }

  // A read that has come this far is long enough to pay for a name cache.
  static constexpr int kNamesBeforeCache = 256;
  // Names longer than this are mostly keys, met once: they go to the atom
  // table at once instead of pushing names met again out of the cache.
  static constexpr size_t kKeyLength = NameCache::kMaxLength;

  bool intern(std::string_view text, KtAtom *out) {
    if (cache_ == nullptr && ++names_ == kNamesBeforeCache) {
      cache_.reset(new (std::nothrow) NameCache);
    }
    if (cache_ != nullptr && text.size() <= kKeyLength) {
      return cache_->get(text, out);
    }
    return KtAtom::make(text.data(), text.size(), out);
  }

  const char *scope_name() const {
    KtSet *current = scope_->current();
    return current != nullptr ? current->name().text() : "";
  }

  static bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  // read_node reads a node after its '('.
  Read read_node(KtSet **out) {
    KtAtom name;
    if (!read_name(&name)) {
      return Read::kFail;
    }
    KtSet *node = new KtSet(static_cast<KtAtom &&>(name));
    if (node == nullptr) {
      return Read::kFail;
    }
    if (scope_->push(node) < 0) {
      return fail(node);  // nested deeper than a scope can hold; no message
    }
    for (;;) {
      int c = skip();
      if (c == ')') {
        in_->advance();
        break;
      }
      KtAtom attr_name;
      if (c == ':') {
        in_->advance();
        c = in_->peek();
        if (is_space(c)) {
          in_->advance();
          attr_name = KtAtom::empty_atom();
        } else if (c == Source::kEnd) {
          Report(KTSET_ERR_EOF, "ERROR: Cannot get name");
          return fail(node);
        } else if (!read_name(&attr_name)) {
          return fail(node);
        }
      } else if (c == Source::kEnd) {
        Report(KTSET_ERR_EOF, "ERROR: Cannot get attribute name");
        return fail(node);
      } else {
        KtAtom bad;
        if (read_name(&bad)) {
          Report(KTSET_ERR_SYNTAX, "ERROR: Bad format at name <%s>", bad.text());
        }
        return fail(node);
      }
      KtSet *value = nullptr;
      if (read_value(&value) != Read::kOk) {
        return fail(node);
      }
      if (node->add(static_cast<KtAtom &&>(attr_name), value) != 0) {
        Report(KTSET_ERR_ADD_ATTR, "ERROR: Cannot add attribute <%s>", attr_name.text());
        if (value->refs() == 0) {
          ktset_unref(value);  // a node just read; a reference has its holders
        }
        return fail(node);
      }
    }
    scope_->pop();
    if (!node->name().empty()) {
      scope_->define_atom(node->name(), node);
    }
    *out = node;
    return Read::kOk;
  }

  Read fail(KtSet *node) {
    scope_->pop();
    ktset_unref(node);
    return Read::kFail;
  }

  Source *in_;
  KtScope *scope_;
  int *line_;  // the thread's line count, which messages name
  int names_ = 0;
  std::unique_ptr<NameCache> cache_;
};

// ReadWhole reads the first value; |strict| also asks that only blanks and
// comments follow it.
template <class Source>
KtSet *ReadWhole(Source *source, bool strict) {
  zaric::SetLockGuard lock;
  KtScope scope(zaric::ktset_scope_root());
  if (!lock.locked() || !scope.ok()) {
    return nullptr;
  }
  Reader<Source> reader(source, &scope);
  KtSet *node = nullptr;
  if (reader.read_value(&node) != Read::kOk) {
    return nullptr;
  }
  if (strict && !reader.at_end()) {
    Report(KTSET_ERR_SYNTAX, "ERROR: Text after the end of the set");
    if (node->refs() == 0) {
      ktset_unref(node);  // a node just read; a reference has its holders
    }
    return nullptr;
  }
  return node;
}

KtSet *ReadFile(FILE *file, bool strict) {
  ClearMessages(&t_text);
  if (file == nullptr) {
    return nullptr;
  }
  // The source holds two 8 KB buffers: keep them off the stack.
  auto *source = new (std::nothrow) FileSource(file);
  if (source == nullptr) {
    return nullptr;
  }
  KtSet *node = ReadWhole(source, strict);
  delete source;
  return node;
}

}  // namespace

namespace zaric {

SetTextThread::~SetTextThread() {
  ClearMessages(this);
  free(out);
  free(file_name);
}

SetTextThread &ktset_text_thread() noexcept {
  return t_text;
}

}  // namespace zaric

KtSet *ktset_read_string(const char *text) noexcept {
  ClearMessages(&t_text);
  if (text == nullptr) {
    return nullptr;
  }
  StringSource source(text);
  return ReadWhole(&source, false);
}

KtSet *ktset_read_file(FILE *file) noexcept {
  return ReadFile(file, false);
}

KtSet *ktset_read_file_strict(FILE *file) noexcept {
  return ReadFile(file, true);
}

void ktset_set_filename(const char *path) noexcept {
  SetTextThread *st = &t_text;
  free(st->file_name);
  st->file_name = path != nullptr ? strdup(path) : nullptr;
  st->line = 0;
}

char **ktset_get_errors() noexcept {
  SetTextThread *st = &t_text;
  return st->error_count > 0 ? st->messages : nullptr;
}

int ktset_last_error_kind() noexcept {
  return t_text.last_kind;
}
