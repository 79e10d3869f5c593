// The set text form: the writer.
//
//   (keys
//   	:name ("srv 1")
//   	:port (7)
//   )
//
// A node met again is written as its bare name only when the reader, binding
// that name to its newest live definition, will find this very node; a
// different node of the same name written in between makes it write the node
// in full again. The writer's scope is therefore keyed by the name as the
// reader will read it, exactly as the reader's scope is.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

namespace {

using zaric::SetTextThread;

constexpr char kTabs[] =
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
static_assert(sizeof(kTabs) - 1 >= zaric::kMaxNesting + 1);

// Output into the thread's own buffer, which grows, or into a caller's
// buffer, which does not.
class Output {
 public:
  explicit Output(SetTextThread *st) : st_(st) {}
  Output(char *buffer, size_t size) : buf_(buffer), size_(size) {}

  bool start() {
    if (st_ == nullptr) {
      return size_ > 0;
    }
    if (st_->out == nullptr) {
      st_->out = static_cast<char *>(malloc(st_->out_size));
      if (st_->out == nullptr) {
        return false;
      }
    }
    buf_ = st_->out;
    size_ = st_->out_size;
    return true;
  }

  // reserve makes room for |n| more bytes and the final NUL.
  bool reserve(size_t n) {
    if (size_ - len_ > n + 2) {
      return true;
    }
    if (st_ == nullptr) {
      return size_ - len_ > n;
    }
    size_t size = size_;
    while (size - len_ <= n + 2) {
      size *= 2;
    }
    char *bigger = static_cast<char *>(realloc(buf_, size));
    if (bigger == nullptr) {
      return false;
    }
    buf_ = bigger;
    size_ = size;
    st_->out = bigger;
    st_->out_size = size;
    return true;
  }

  // The put functions are called after a reserve that covers them.
  void put(char c) { buf_[len_++] = c; }
  void put(const char *bytes, size_t n) {
    memcpy(buf_ + len_, bytes, n);
    len_ += n;
  }

  char *finish() {
    buf_[len_] = '\0';
    return buf_;
  }
  size_t length() const { return len_; }

 private:
  SetTextThread *st_ = nullptr;
  char *buf_ = nullptr;
  size_t size_ = 0;
  size_t len_ = 0;
};

class Writer {
 public:
  Writer(Output *out, KtScope *scope) : out_(out), scope_(scope) {}

  bool write_value(KtSet *node, int depth) {
    const KtAtom &name = node->name();
    const KtAtom *key = nullptr;
    if (!name.empty()) {
      key = read_back_name(name);
      if (key == nullptr) {
        return false;
      }
      if (scope_->lookup_atom(*key) == node) {
        return write_name(name) && put_char('\n');
      }
    }
    // The reader enters a scope for every node; one it could not enter must
    // not be written.
    if (scope_->depth() + 1 > zaric::kMaxNesting) {
      return false;
    }
    if (!put_char('(') || !write_name(name)) {
      return false;
    }
    // Attributes whose names begin with '_' are not written; a node with no
    // other attributes is written like a leaf.
    bool any_written = false;
    for (const KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
      if (attr->name.text()[0] != '_') {
        any_written = true;
        break;
      }
    }
    if (any_written) {
      if (!put_char('\n') || scope_->push(node) < 0) {
        return false;
      }
      for (const KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
        if (attr->name.text()[0] == '_') {
          continue;
        }
        if (!out_->reserve(static_cast<size_t>(depth) + 2)) {
          return false;
        }
        out_->put(kTabs, static_cast<size_t>(depth) + 1);
        out_->put(':');
        if (!write_name(attr->name) || !put_char(' ') || !write_value(attr->value, depth + 1)) {
          return false;
        }
      }
      scope_->pop();
      if (!out_->reserve(static_cast<size_t>(depth))) {
        return false;
      }
      out_->put(kTabs, static_cast<size_t>(depth));
    }
    if (!out_->reserve(2)) {
      return false;
    }
    out_->put(')');
    out_->put('\n');
    // Defined once written, in the enclosing scope, as the reader defines it
    // at its ')': a reference from inside the node itself would find nothing.
    if (key != nullptr) {
      scope_->define_atom(*key, node);
    }
    return true;
  }

 private:
  bool put_char(char c) {
    if (!out_->reserve(1)) {
      return false;
    }
    out_->put(c);
    return true;
  }

  // A name of plain bytes is written as it is; any other between double
  // quotes, each double quote inside it made a single quote (the form has no
  // escape).
  bool write_name(const KtAtom &name) {
    const KtAtomEntry *entry = name.entry();
    if ((entry->flags & KtAtomEntry::kPlain) != 0) {
      if (!out_->reserve(entry->len)) {
        return false;
      }
      out_->put(entry->chars, entry->len);
      return true;
    }
    if (!out_->reserve(static_cast<size_t>(entry->len) + 2)) {
      return false;
    }
    out_->put('"');
    if ((entry->flags & KtAtomEntry::kHasQuote) == 0) {
      out_->put(entry->chars, entry->len);
    } else {
      for (uint32_t i = 0; i < entry->len; ++i) {
        out_->put(entry->chars[i] == '"' ? '\'' : entry->chars[i]);
      }
    }
    out_->put('"');
    return true;
  }

  // read_back_name is the scope key of |name| as the reader will see it: the
  // name itself, or for a name holding a double quote the name as written,
  // kept alive for the write.
  const KtAtom *read_back_name(const KtAtom &name) {
    if ((name.entry()->flags & KtAtomEntry::kHasQuote) == 0) {
      return &name;
    }
    std::string text(name.text(), name.length());
    for (char &c : text) {
      if (c == '"') {
        c = '\'';
      }
    }
    KtAtom written;
    if (!KtAtom::make(text.data(), text.size(), &written)) {
      return nullptr;
    }
    kept_.push_back(written);
    return &kept_.back();
  }

  Output *out_;
  KtScope *scope_;
  std::deque<KtAtom> kept_;  // stable addresses
};

char *WriteText(Output *out, KtSet *node) {
  if (!out->start()) {
    return nullptr;
  }
  if (node != nullptr) {
    zaric::SetLockGuard lock;
    KtScope scope(zaric::ktset_scope_root());
    if (!lock.locked() || !scope.ok()) {
      return nullptr;
    }
    try {
      Writer writer(out, &scope);
      if (!writer.write_value(node, 0)) {
        return nullptr;
      }
    } catch (...) {
      return nullptr;  // no memory for a quoted name's read-back form
    }
  }
  return out->finish();
}

}  // namespace

char *ktset_to_string(char *buffer, int size, KtSet *node) noexcept {
  if (buffer != nullptr) {
    if (size <= 0) {
      return nullptr;
    }
    Output out(buffer, static_cast<size_t>(size));
    return WriteText(&out, node);
  }
  Output out(&zaric::ktset_text_thread());
  return WriteText(&out, node);
}

int ktset_write_file(FILE *file, KtSet *node) noexcept {
  if (node == nullptr) {
    return -1;
  }
  Output out(&zaric::ktset_text_thread());
  char *text = WriteText(&out, node);
  if (text == nullptr) {
    return -1;
  }
  size_t len = out.length();
  return fwrite(text, 1, len, file != nullptr ? file : stdout) == len ? 0 : -1;
}
