// Nodes: attributes, reference counts, iteration, copies and the ktobj_*
// interface the rest of the system calls.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/base/kt_malloc.h"
#include "platform/base/kt_string.h"
#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

namespace {

KtSetAttr *NewAttr(KtAtom name, KtSet *value) {
  void *memory = kt_malloc(sizeof(KtSetAttr));
  if (memory == nullptr) {
    return nullptr;
  }
  return new (memory) KtSetAttr{nullptr, static_cast<KtAtom &&>(name), value};
}

// FreeAttr drops the attribute's name and frees it; the caller has dealt
// with its value.
void FreeAttr(KtSetAttr *attr) {
  attr->~KtSetAttr();
  kt_free(attr);
}

// A handle value below 10 is never a node: callers pass small integers where
// a node may be missing.
inline bool IsNode(const KtSet *node) {
  return reinterpret_cast<uintptr_t>(node) >= 10;
}

// NameAtom interns |text| (NULL: the null atom); false without memory, so
// that a name is never silently replaced by the null atom.
bool NameAtom(const char *text, KtAtom *out) {
  if (text == nullptr) {
    *out = KtAtom();
    return true;
  }
  return KtAtom::make(text, strlen(text), out);
}

// ValueText: the name of the value of the first attribute named |name|, or
// NULL when there is none. The name is found, not made: asking for a name
// that no attribute carries must not intern it and grow the atom table.
const char *ValueText(const KtSet *node, const char *name) {
  KtAtom atom;
  if (!KtAtom::find(name, &atom)) {
    return nullptr;
  }
  KtSet *value = node->lookup(atom);
  return value != nullptr ? value->name().text() : nullptr;
}

// The conversions of a 32-bit long: a magnitude beyond the range saturates,
// as strtol and strtoul did where long had 32 bits.
bool ParseMagnitude(const char *text, bool *negative, unsigned long long *magnitude,
                    bool *overflow) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    ++p;
  }
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  if (*p == '+' || *p == '-') {
    *magnitude = 0;
    *overflow = false;
    return true;  // no digits: 0, as strtol gives
  }
  errno = 0;
  *magnitude = strtoull(p, nullptr, 0);
  *overflow = errno == ERANGE;
  return true;
}

int32_t Strtol32(const char *text) {
  bool negative;
  bool overflow;
  unsigned long long m;
  ParseMagnitude(text, &negative, &m, &overflow);
  if (!negative) {
    return overflow || m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
  }
  if (overflow || m > static_cast<unsigned long long>(INT32_MAX) + 1) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(-static_cast<long long>(m));
}

uint32_t Strtoul32(const char *text) {
  bool negative;
  bool overflow;
  unsigned long long m;
  ParseMagnitude(text, &negative, &m, &overflow);
  if (overflow || m > UINT32_MAX) {
    return UINT32_MAX;
  }
  uint32_t v = static_cast<uint32_t>(m);
  return negative ? 0u - v : v;
}

// Copying. |path| holds the nodes being copied on the way down from the top,
// so that a tree that contains itself fails the copy instead of recursing
// until the stack runs out.
using CopyPath = std::unordered_set<const KtSet *>;

KtSet *CopyNode(const KtSet *source, int depth, CopyPath *path) {
  KtSet *copy = new KtSet(source->name());
  if (copy == nullptr) {
    return nullptr;
  }
  if (source->count() == 0) {
    return copy;
  }
  if (depth != 0) {
    bool first_visit = false;
    try {
      first_visit = path->insert(source).second;
    } catch (...) {
      first_visit = false;  // no memory for the path: fail the copy
    }
    if (!first_visit) {
      ktset_unref(copy);
      return nullptr;
    }
  }
  bool ok = true;
  for (const KtSetAttr *attr = source->first_attr(); attr != nullptr; attr = attr->next) {
    KtSet *value = attr->value;
    if (depth != 0) {
      value = CopyNode(attr->value, depth - 1, path);
      if (value == nullptr) {
        ok = false;
        break;
      }
    }
    if (copy->add(attr->name, value) != 0) {
      ktset_unref(value);  // frees a sub-copy; a shared value keeps its holders
      ok = false;
      break;
    }
  }
  if (depth != 0) {
    path->erase(source);
  }
  if (!ok) {
    ktset_unref(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// KtSet

void *KtSet::operator new(size_t size) noexcept {
  return kt_malloc(size);
}

void KtSet::operator delete(void *object) noexcept {
  kt_free(object);
}

KtSet *KtSet::nth(int index) const noexcept {
  const KtSetAttr *attr = first_;
  for (int i = 0; i < index && attr != nullptr; ++i) {
    attr = attr->next;
  }
  return attr != nullptr ? attr->value : nullptr;
}

KtSet *KtSet::lookup(const KtAtom &name) const noexcept {
  for (const KtSetAttr *attr = first_; attr != nullptr; attr = attr->next) {
    if (attr->name == name) {
      return attr->value;
    }
  }
  return nullptr;
}

int KtSet::put(const KtAtom &name, KtSet *value) noexcept {
  if (value == nullptr) {
    return -1;
  }
  for (KtSetAttr *attr = first_; attr != nullptr; attr = attr->next) {
    if (attr->name == name) {
      if (attr->value != value) {
        // Hold the new value before dropping the old: the old one may be
        // the new one's only holder.
        ktset_ref(value);
        KtSet *old = attr->value;
        attr->value = value;
        ktset_unref(old);
      }
      return 1;
    }
  }
  return add(name, value);
}

int KtSet::add(const KtAtom &name, KtSet *value) noexcept {
  return add(KtAtom(name), value);
}

int KtSet::add(KtAtom &&name, KtSet *value) noexcept {
  if (value == nullptr) {
    return -1;
  }
  KtSetAttr *attr = NewAttr(static_cast<KtAtom &&>(name), value);
  if (attr == nullptr) {
    return -1;
  }
  ktset_ref(value);
  if (last_ == nullptr) {
    first_ = attr;
  } else {
    last_->next = attr;
  }
  last_ = attr;
  ++count_;
  return 0;
}

int KtSet::remove(const KtAtom &name) noexcept {
  KtSetAttr *prev = nullptr;
  for (KtSetAttr *attr = first_; attr != nullptr; prev = attr, attr = attr->next) {
    if (attr->name != name) {
      continue;
    }
    if (prev == nullptr) {
      first_ = attr->next;
    } else {
      prev->next = attr->next;
    }
    if (last_ == attr) {
      last_ = prev;
    }
    --count_;
    KtSet *value = attr->value;
    FreeAttr(attr);
    ktset_unref(value);
    return 0;
  }
  return -1;
}

void ktset_ref(KtSet *node) noexcept {
  if (!IsNode(node)) {
    return;
  }
  if (node->refs_ < KtSet::kMaxRefs) {
    ++node->refs_;
  }
}

// Destroying a node drops its values, which may destroy them in turn. The
// nodes waiting to be destroyed are chained through their |last_| field, which
// a dying node no longer needs, so a long chain of nodes is freed without
// recursion.
void ktset_unref(KtSet *node) noexcept {
  if (!IsNode(node)) {
    return;
  }
  if (--node->refs_ > 0) {
    return;
  }
  node->last_ = nullptr;
  KtSet *pending = node;
  while (pending != nullptr) {
    KtSet *dying = pending;
    pending = reinterpret_cast<KtSet *>(dying->last_);
    KtSetAttr *attr = dying->first_;
    while (attr != nullptr) {
      KtSetAttr *next = attr->next;
      KtSet *value = attr->value;
      FreeAttr(attr);
      if (IsNode(value) && --value->refs_ <= 0) {
        value->last_ = reinterpret_cast<KtSetAttr *>(pending);
        pending = value;
      }
      attr = next;
    }
    delete dying;
  }
}

// ---------------------------------------------------------------------------
// KtSetIter

KtSetIter::KtSetIter(const KtSet *node, const KtAtom &name, const KtAtom &value) noexcept
    : cursor_(node != nullptr ? node->first_attr() : nullptr),
      name_filter_(name),
      value_filter_(value) {}

KtSet *KtSetIter::next() noexcept {
  while (cursor_ != nullptr) {
    const KtSetAttr *attr = cursor_;
    cursor_ = attr->next;
    if (!name_filter_.is_null() && attr->name != name_filter_) {
      continue;
    }
    if (!value_filter_.is_null() &&
        (attr->value == nullptr || attr->value->lookup(value_filter_) == nullptr)) {
      continue;
    }
    current_ = attr;
    return attr->value;
  }
  return nullptr;
}

const KtAtom &KtSetIter::name() const noexcept {
  static const KtAtom kNone;
  return current_ != nullptr ? current_->name : kNone;
}

// ---------------------------------------------------------------------------
// The public interface

KtSet *ktobj_new(const char *name) noexcept {
  KtAtom atom;
  if (name != nullptr && !KtAtom::make(name, strlen(name), &atom)) {
    return nullptr;
  }
  return new KtSet(static_cast<KtAtom &&>(atom));
}

const char *ktobj_name(const KtSet *node) noexcept {
  return node != nullptr ? node->name().text() : nullptr;
}

const char *ktobj_get(const KtSet *node, const char *name) noexcept {
  if (node == nullptr) {
    return nullptr;
  }
  if (name == nullptr) {
    return node->name().text();
  }
  const char *text = ValueText(node, name);
  return text != nullptr ? text : "";
}

void ktobj_put(KtSet *node, const char *name, const char *value) noexcept {
  if (node == nullptr) {
    return;
  }
  KtAtom value_name;
  if (!NameAtom(value, &value_name)) {
    return;
  }
  if (name == nullptr) {
    node->rename(value_name);
    return;
  }
  KtAtom attr_name;
  if (!NameAtom(name, &attr_name)) {
    return;
  }
  KtSet *leaf = new KtSet(static_cast<KtAtom &&>(value_name));
  if (leaf == nullptr) {
    return;
  }
  if (node->put(attr_name, leaf) < 0) {
    ktset_unref(leaf);
  }
}

KtSet *ktobj_getobj(KtSet *node, const char *name, int create) noexcept {
  if (node == nullptr) {
    return nullptr;
  }
  KtAtom atom;
  if (KtAtom::find(name, &atom)) {
    KtSet *value = node->lookup(atom);
    if (value != nullptr || create == 0) {
      return value;
    }
  } else if (create == 0) {
    return nullptr;
  }
  if (!NameAtom(name, &atom)) {
    return nullptr;
  }
  KtSet *child = new KtSet(KtAtom::empty_atom());
  if (child == nullptr) {
    return nullptr;
  }
  if (node->put(atom, child) < 0) {
    ktset_unref(child);
    return nullptr;
  }
  return child;
}

void ktobj_putobj(KtSet *node, const char *name, KtSet *child) noexcept {
  KtAtom atom;
  if (node == nullptr || child == nullptr || !NameAtom(name, &atom)) {
    return;
  }
  node->put(atom, child);
}

void ktobj_remove(KtSet *node, const char *name) noexcept {
  if (node == nullptr) {
    return;
  }
  KtAtom atom;
  if (KtAtom::find(name, &atom)) {
    node->remove(atom);
  }
}

int ktobj_addobj(KtSet *node, KtSet *child) noexcept {
  if (node == nullptr || node->add(KtAtom::empty_atom(), child) != 0) {
    return 0;
  }
  return 1;
}

int ktobj_add_unique(KtSet *node, KtSet *child) noexcept {
  if (node == nullptr || child == nullptr) {
    return 0;
  }
  const KtAtom empty = KtAtom::empty_atom();
  for (KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
    if (attr->name == empty && attr->value != nullptr && attr->value->name() == child->name()) {
      if (attr->value != child) {
        ktset_ref(child);
        KtSet *old = attr->value;
        attr->value = child;
        ktset_unref(old);
      }
      return 0;
    }
  }
  return ktobj_addobj(node, child);
}

KtSet **ktobj_getobj_list(const KtSet *node, const char *name) noexcept {
  if (node == nullptr) {
    return nullptr;
  }
  KtAtom filter;
  bool any = true;
  if (name != nullptr) {
    any = KtAtom::find(name, &filter);
  }
  size_t n = 0;
  KtSetIter count_iter(node, filter);
  while (any && count_iter.next() != nullptr) {
    ++n;
  }
  auto **list = static_cast<KtSet **>(calloc(n + 1, sizeof(KtSet *)));
  if (list == nullptr) {
    return nullptr;
  }
  KtSetIter iter(node, filter);
  for (size_t i = 0; i < n; ++i) {
    list[i] = iter.next();
  }
  return list;
}

KtSet *ktobj_shallow_copy(KtSet *node) noexcept {
  return ktset_copy(node, 0);
}

KtSet *ktobj_deep_copy(KtSet *node) noexcept {
  return ktset_copy(node, -1);
}

int ktobj_get_buf_len(const KtSet *node, const char *name) noexcept {
  const char *text = node != nullptr ? ValueText(node, name) : nullptr;
  if (text == nullptr || text[0] == '\0') {
    return -1;
  }
  return static_cast<int>(strlen(text) / 2 + 1);
}

int ktobj_get_buf(const KtSet *node, const char *name, unsigned char *buffer, int size) noexcept {
  const char *text = node != nullptr ? ValueText(node, name) : nullptr;
  if (text == nullptr || text[0] == '\0') {
    return -1;
  }
  size_t pairs = strlen(text) / 2;
  int n = size < 0 ? 0 : size;
  if (static_cast<size_t>(n) > pairs) {
    n = static_cast<int>(pairs);
  }
  if (buffer == nullptr) {
    return n == 0 ? 0 : -1;
  }
  string_to_bytes(text, buffer, n);
  return n;
}

void ktobj_put_buf(KtSet *node, const char *name, const unsigned char *bytes, int len) noexcept {
  if (node == nullptr || len < 0 || (bytes == nullptr && len > 0)) {
    return;
  }
  auto *text = static_cast<char *>(malloc(2 * static_cast<size_t>(len) + 1));
  if (text == nullptr) {
    return;
  }
  text[0] = '\0';
  if (len > 0) {
    bytes_to_string(bytes, text, len);
  }
  ktobj_put(node, name, text);
  free(text);
}

KtSet *ktobj_put_typed(KtSet *node, const char *name, int kind, const void *value) noexcept {
  if (node == nullptr) {
    return nullptr;
  }
  char text[32];
  switch (kind) {
    case 16:
      // "0x" and upper-case hex, at least the 8 digits a 32-bit pointer had;
      // "%p" would add a second "0x" or write "(nil)".
      snprintf(text, sizeof(text), "0x%08" PRIXPTR, reinterpret_cast<uintptr_t>(value));
      ktobj_put(node, name, text);
      return node;
    case 32: {
      KtAtom atom;
      if (value == nullptr || !NameAtom(name, &atom)) {
        return nullptr;
      }
      // The caller hands the node to copy; the copy is what gets stored.
      KtSet *copy = ktobj_deep_copy(const_cast<KtSet *>(static_cast<const KtSet *>(value)));
      if (copy == nullptr) {
        return nullptr;
      }
      if (node->put(atom, copy) < 0) {
        ktset_unref(copy);
        return nullptr;
      }
      return node;
    }
    case 48:
      if (value == nullptr) {
        return nullptr;
      }
      ktobj_put(node, name, static_cast<const char *>(value));
      return node;
    case 64:
      snprintf(text, sizeof(text), "%d",
               static_cast<int>(static_cast<intptr_t>(reinterpret_cast<uintptr_t>(value))));
      ktobj_put(node, name, text);
      return node;
    default:
      return nullptr;
  }
}

KtSet *ktobj_put_int(KtSet *node, const char *name, int value) noexcept {
  return ktobj_put_typed(node, name, 64,
                         reinterpret_cast<const void *>(static_cast<intptr_t>(value)));
}

KtSet *ktobj_put_ptr(KtSet *node, const char *name, const void *pointer) noexcept {
  return ktobj_put_typed(node, name, 16, pointer);
}

int ktobj_get_int(const KtSet *node, const char *name, int *out) noexcept {
  if (out == nullptr || node == nullptr) {
    return 0;
  }
  const char *text = name == nullptr ? node->name().text() : ValueText(node, name);
  if (text == nullptr || text[0] == '\0') {
    return 0;
  }
  *out = Strtol32(text);
  return 1;
}

int ktobj_get_uint(const KtSet *node, const char *name, unsigned int *out) noexcept {
  if (out == nullptr || node == nullptr) {
    return 0;
  }
  // A NULL name is the null atom here, not the node's own name.
  const char *text = ValueText(node, name);
  if (text == nullptr || text[0] == '\0') {
    return 0;
  }
  *out = Strtoul32(text);
  return 1;
}

void ktobj_free(KtSet *node) noexcept {
  ktset_unref(node);
}

KtSet *ktset_copy(KtSet *node, int depth) noexcept {
  if (!IsNode(node)) {
    return nullptr;
  }
  zaric::SetLockGuard lock;
  CopyPath path;
  return CopyNode(node, depth, &path);
}

namespace zaric {

KtSet *ktset_scope_root() noexcept {
  static std::once_flag once;
  static KtSet *root = nullptr;
  std::call_once(once, [] {
    root = new KtSet(KtAtom::empty_atom());
    ktset_ref(root);  // held by the process, never freed
  });
  return root;
}

}  // namespace zaric
