// The set library: trees of named nodes ("sets") with interned names.
//
// A node has a name and an ordered list of attributes; each attribute has a
// name and a value, and every value is again a node. A string value is a leaf
// node whose name is the string. Names are atoms: interned, reference-counted
// strings, so comparing two names is comparing two pointers.
//
// Nodes are reference-counted and may be shared by several parents. A new
// node has the count 0: its creator's pointer is not counted. Storing a node
// as a value hands it to the parent (the attribute holds one count). Values
// returned by the getters and iterators are borrowed from their parent; a
// caller that keeps one beyond its parent's life takes ktset_ref first and
// ktobj_free when done. A node that was never stored is freed with ktobj_free.
//
// A tree itself is not locked: one thread at a time may change a tree. Atoms
// are safe in any thread. The set lock serialises whole-tree operations
// (copies, both text and binary forms). Lock order wherever several are
// held: the set lock, then the atom mutex, then the allocator lock.
//
// Two forms carry trees outside the process:
//  - the text form (ktset_read_*, ktset_to_string, ktset_write_file): a node
//    is "(name :attr value ...)"; a node met again in the same scope is
//    written as its bare name and read back as the same node;
//  - the binary form (EncodeKtSet, DecodeKtSet): the same token stream,
//    Huffman-coded with a code built for the one tree and carried in a
//    dictionary ahead of the data.
// Attributes whose names begin with '_' are written to neither form.
#ifndef ZARIC_PLATFORM_SET_KTSET_H
#define ZARIC_PLATFORM_SET_KTSET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Atoms

class KtSet;

// A definition of a scope (see KtScope): made at |depth| under that depth's
// |generation|, it binds its key to |node|; |older| is the key's definition
// before it, or NULL.
struct KtScopeDef {
  int depth;
  uint32_t generation;
  KtSet *node;  // NULL: no definition
  KtScopeDef *older;
};

// An atom entry: the characters (NUL-terminated, never holding a NUL) and
// their length, the hash the atom table files them under, the reference count
// and flags the writers use. Entries live in the atom table; the null and the
// empty atom are two static entries outside it that are never freed.
struct KtAtomEntry {
  const char *chars;
  uint32_t len;
  uint32_t hash;
  int32_t count;
  uint32_t flags;  // KtAtomEntry::kPlain, kHasQuote, kHasControl
  // Scratch of the whole-tree operation that holds the set lock: valid only
  // while |slot_epoch| is that operation's epoch (see KtScope::define_atom).
  // The newest definition of the name sits in the entry itself, which the
  // operation has at hand anyway; older ones that may still be seen are
  // chained behind it.
  uint64_t slot_epoch;
  KtScopeDef scope_def;
  uint32_t token;  // the encoder's token number + 1
  // kPlain: every byte is a letter, a digit or one of "._-@!": the text form
  // writes the name without quotes. kHasQuote: the name holds a '"'.
  // kHasControl: the name holds a byte 0x01 to 0x03, which the binary form
  // escapes.
  static constexpr uint32_t kPlain = 1;
  static constexpr uint32_t kHasQuote = 2;
  static constexpr uint32_t kHasControl = 4;
};

namespace zaric {
// The entries of the null and the empty atom (see KtAtom).
extern KtAtomEntry g_null_atom_entry;
extern KtAtomEntry g_empty_atom_entry;
class AtomCounts;
}  // namespace zaric

// KtAtom is one counted reference to an atom entry. The default atom is the
// null atom (no name at all; its text is empty); KtAtom("") is the empty atom.
// Two atoms are equal when they hold the same entry.
//
// Copies, moves and destruction are inline, so that the many short-lived
// atoms of a whole-tree operation cost no call: a moved-from atom holds the
// null atom, which needs no count.
class KtAtom {
 public:
  KtAtom() noexcept : entry_(&zaric::g_null_atom_entry) {}
  // Interns |text|: NULL gives the null atom and "" the empty atom without
  // touching the table. When memory for a new entry cannot be had the result
  // is the null atom; make() reports that case.
  explicit KtAtom(const char *text) noexcept;
  KtAtom(const char *bytes, size_t len) noexcept;
  KtAtom(const KtAtom &other) noexcept : entry_(other.entry_) { hold(entry_); }
  KtAtom(KtAtom &&other) noexcept : entry_(other.entry_) {
    other.entry_ = &zaric::g_null_atom_entry;
  }
  KtAtom &operator=(const KtAtom &other) noexcept {
    if (entry_ != other.entry_) {
      hold(other.entry_);
      drop(entry_);
      entry_ = other.entry_;
    }
    return *this;
  }
  KtAtom &operator=(KtAtom &&other) noexcept {
    if (this != &other) {
      drop(entry_);
      entry_ = other.entry_;
      other.entry_ = &zaric::g_null_atom_entry;
    }
    return *this;
  }
  ~KtAtom() { drop(entry_); }

  // make interns |len| bytes (which hold no NUL) into |*out|; false when
  // memory ran out, |*out| unchanged.
  static bool make(const char *bytes, size_t len, KtAtom *out) noexcept;
  // find sets |*out| to the existing atom of |text| without creating one;
  // false when no such atom exists (then no attribute can carry that name).
  static bool find(const char *text, KtAtom *out) noexcept;
  static KtAtom empty_atom() noexcept { return KtAtom(Adopt(), &zaric::g_empty_atom_entry); }
  // make_hashed is make with the name's hash (zaric::name_hash) at hand.
  static bool make_hashed(const char *bytes, size_t len, uint32_t hash, KtAtom *out) noexcept;
  // share returns a new counted reference to |entry|, which must be alive.
  static KtAtom share(const KtAtomEntry *entry) noexcept {
    auto *shared = const_cast<KtAtomEntry *>(entry);
    hold(shared);
    return KtAtom(Adopt(), shared);
  }

  const char *text() const noexcept { return entry_->chars; }
  size_t length() const noexcept { return entry_->len; }
  bool is_null() const noexcept { return entry_ == &zaric::g_null_atom_entry; }
  // empty: the text is empty (the null or the empty atom).
  bool empty() const noexcept { return entry_->len == 0; }
  const KtAtomEntry *entry() const noexcept { return entry_; }
  bool operator==(const KtAtom &other) const noexcept { return entry_ == other.entry_; }
  bool operator!=(const KtAtom &other) const noexcept { return entry_ != other.entry_; }

 private:
  friend class zaric::AtomCounts;
  struct Adopt {};
  KtAtom(Adopt, KtAtomEntry *counted) noexcept : entry_(counted) {}
  static bool is_static(const KtAtomEntry *entry) noexcept {
    return entry == &zaric::g_null_atom_entry || entry == &zaric::g_empty_atom_entry;
  }
  // hold and drop add and remove one count; the two static entries have
  // none to change.
  static void hold(KtAtomEntry *entry) noexcept {
    if (!is_static(entry)) {
      retain(entry);
    }
  }
  static void drop(KtAtomEntry *entry) noexcept {
    if (!is_static(entry)) {
      release(entry);
    }
  }
  static void retain(KtAtomEntry *entry) noexcept;
  static void release(KtAtomEntry *entry) noexcept { release(entry, 1); }
  static void release(KtAtomEntry *entry, int32_t n) noexcept;
  KtAtomEntry *entry_;
};

// ktatom_lock takes the atom mutex for the calling thread (recursively) and
// makes it the holder: its own atom operations then skip the mutex. 0, or -1
// with the debug line "ktatom_lock: could not lock.". ktatom_unlock releases
// one level; -1 when the calling thread does not hold it.
int ktatom_lock() noexcept;
int ktatom_unlock() noexcept;

// ktset_lock takes the process-wide set lock, recursively: the first level
// takes the atom lock and then the allocator lock (kt_malloc_lock), so the
// holder's atom operations and allocations take no further locks. 0 or -1.
// ktset_unlock releases one level; -1 when the calling thread does not hold
// it.
int ktset_lock() noexcept;
int ktset_unlock() noexcept;

// ---------------------------------------------------------------------------
// Nodes

class KtSet;

// An attribute: the next attribute of the node, its name and its value (one
// counted reference).
struct KtSetAttr {
  KtSetAttr *next;
  KtAtom name;
  KtSet *value;
};

// KtSet is a node. Nodes come from kt_malloc: make them with `new KtSet(name)`
// (NULL when memory runs out) and drop them with ktset_unref or ktobj_free.
class KtSet {
 public:
  // A node has at most this many holders; ktset_ref stops adding there.
  static constexpr int kMaxRefs = 1073741819;

  explicit KtSet(const KtAtom &name) noexcept : name_(name) {}
  explicit KtSet(KtAtom &&name) noexcept : name_(static_cast<KtAtom &&>(name)) {}
  KtSet(const KtSet &) = delete;
  KtSet &operator=(const KtSet &) = delete;
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *object) noexcept;

  const KtAtom &name() const noexcept { return name_; }
  void rename(const KtAtom &name) noexcept { name_ = name; }
  // count: the number of attributes.
  int count() const noexcept { return count_; }
  int refs() const noexcept { return refs_; }
  const KtSetAttr *first_attr() const noexcept { return first_; }
  KtSetAttr *first_attr() noexcept { return first_; }
  // nth: the value of the attribute at |index| (an index <= 0 gives the
  // first); NULL past the end.
  KtSet *nth(int index) const noexcept;
  // lookup: the value of the first attribute named |name|, or NULL.
  KtSet *lookup(const KtAtom &name) const noexcept;
  // put: -1 for a NULL value; replaces the value of the first attribute
  // named |name| and returns 1, or appends a new attribute and returns 0 (-1
  // when memory for it runs out).
  int put(const KtAtom &name, KtSet *value) noexcept;
  // add: -1 for a NULL value or without memory; otherwise appends a new
  // attribute (duplicates allowed) and returns 0.
  int add(const KtAtom &name, KtSet *value) noexcept;
  int add(KtAtom &&name, KtSet *value) noexcept;
  // remove: removes the first attribute named |name|: 0, or -1 when none.
  int remove(const KtAtom &name) noexcept;

 private:
  friend void ktset_ref(KtSet *node) noexcept;
  friend void ktset_unref(KtSet *node) noexcept;
  ~KtSet() = default;
  KtSetAttr *append_attr() noexcept;

  KtAtom name_;
  KtSetAttr *first_ = nullptr;
  KtSetAttr *last_ = nullptr;
  int count_ = 0;
  int refs_ = 0;
};

// KtSetIter walks one node's attributes in order, yielding the values whose
// attribute name matches |name| and whose value has an attribute named
// |value| (a null-atom filter matches everything). It holds neither the node
// nor the values; the node must not change while it walks.
class KtSetIter {
 public:
  explicit KtSetIter(const KtSet *node, const KtAtom &name = KtAtom(),
                     const KtAtom &value = KtAtom()) noexcept;
  // next: the next value that passes both filters, or NULL at the end.
  KtSet *next() noexcept;
  // name: the attribute name of the value next() returned last.
  const KtAtom &name() const noexcept;

 private:
  const KtSetAttr *cursor_;
  const KtSetAttr *current_ = nullptr;
  KtAtom name_filter_;
  KtAtom value_filter_;
};

// ---------------------------------------------------------------------------
// Scopes: nested definition scopes of one read or write of a tree.

struct HashTable;

class KtScope {
 public:
  static constexpr int kDepths = 64;  // depths 0..63

  // A scope whose depth 0 holds |root|. ok() is false when its table could
  // not be made.
  explicit KtScope(KtSet *root) noexcept;
  ~KtScope();
  KtScope(const KtScope &) = delete;
  KtScope &operator=(const KtScope &) = delete;
  bool ok() const noexcept { return defs_ != nullptr; }

  // push enters a nested scope with |node|: the new depth, or -1 when it
  // would pass 63 (the depth stays raised, as pop expects).
  int push(KtSet *node) noexcept {
    ++depth_;
    if (depth_ < 0 || depth_ >= kDepths) {
      return -1;
    }
    ++generation_[depth_];
    nodes_[depth_] = node;
    return depth_;
  }
  // pop leaves one level: the new depth, or -1 when the depth is already
  // below 0.
  int pop() noexcept {
    if (depth_ < 0) {
      return -1;
    }
    if (depth_ < kDepths) {
      nodes_[depth_] = nullptr;
    }
    return --depth_;
  }
  int depth() const noexcept { return depth_; }
  // current: the node of the current depth; NULL outside 0..63.
  KtSet *current() const noexcept {
    return depth_ >= 0 && depth_ < kDepths ? nodes_[depth_] : nullptr;
  }
  // define makes |node| the newest definition of |key| at the current depth
  // and returns the depth; -1 (nothing recorded) outside 0..63 or without
  // memory.
  int define(const void *key, KtSet *node) noexcept;
  // lookup: the node of the key's newest live definition, or NULL. A
  // definition is live while its depth is not above the current depth and the
  // scope entered at that depth has not been left since.
  KtSet *lookup(const void *key) noexcept;

  // define_atom and lookup_atom are define and lookup with a name as the
  // key, for the whole-tree operations, which call them under the set lock.
  // One scope at a time keeps its definitions in the names' own slots,
  // stamped with an epoch of its own, instead of the table: a definition then
  // costs no table probe, and nothing needs clearing at the end. Any other
  // scope falls back to the table. The results are the same.
  // Both run inline, once per node of a whole tree.
  int define_atom(const KtAtom &name, KtSet *node) noexcept {
    if (slot_epoch() == 0) {
      return define(name.entry(), node);
    }
    if (depth_ < 0 || depth_ >= kDepths) {
      return -1;
    }
    auto *entry = const_cast<KtAtomEntry *>(name.entry());
    claim_slots(entry);
    KtScopeDef &newest = entry->scope_def;
    // Definitions that are dead, or made at this depth (the new one hides
    // them for as long as they live), can never be seen again.
    while (newest.node != nullptr && (!live(newest) || newest.depth == depth_)) {
      newest = newest.older != nullptr ? *newest.older : KtScopeDef{0, 0, nullptr, nullptr};
    }
    if (newest.node != nullptr) {
      return define_shadowed(entry, node);
    }
    newest = KtScopeDef{depth_, generation_[depth_], node, nullptr};
    return depth_;
  }
  KtSet *lookup_atom(const KtAtom &name) noexcept {
    if (slot_epoch() == 0) {
      return lookup(name.entry());
    }
    auto *entry = const_cast<KtAtomEntry *>(name.entry());
    if (entry->slot_epoch != epoch_) {
      return nullptr;
    }
    KtScopeDef &newest = entry->scope_def;
    while (newest.node != nullptr && !live(newest)) {
      newest = newest.older != nullptr ? *newest.older : KtScopeDef{0, 0, nullptr, nullptr};
    }
    return newest.node;
  }
  // slot_epoch is the epoch of this scope's slots, or 0 when it has none.
  // An entry's scratch fields belong to this scope only while its
  // slot_epoch equals this; claim_slots makes it so, clearing them.
  uint64_t slot_epoch() noexcept {
    if (slots_ == 0) {
      take_slots();
    }
    return slots_ == 1 ? epoch_ : 0;
  }
  void claim_slots(KtAtomEntry *entry) const noexcept {
    if (entry->slot_epoch != epoch_) {
      entry->slot_epoch = epoch_;
      entry->scope_def = KtScopeDef{0, 0, nullptr, nullptr};
      entry->token = 0;
    }
  }

 private:
  struct DefBlock;

  // A definition is live while its depth is not above the current one and
  // the scope entered at its depth has not been left since.
  bool live(const KtScopeDef &def) const noexcept {
    return def.depth <= depth_ && def.generation == generation_[def.depth];
  }
  KtScopeDef *new_slot_def() noexcept;
  int define_shadowed(KtAtomEntry *entry, KtSet *node) noexcept;
  void take_slots() noexcept;

  uint32_t generation_[kDepths] = {};
  KtSet *nodes_[kDepths] = {};
  int depth_ = 0;
  HashTable *defs_;
  int slots_ = 0;               // 1 when this scope holds the slots, -1 when not
  uint64_t epoch_ = 0;          // the epoch of its slots
  DefBlock *blocks_ = nullptr;  // the slot definitions, in blocks
  int block_used_ = 0;
};

// KtHeap: the binary min-heap of fixed capacity over (key, value) pairs that
// builds the Huffman code. An inserted pair rises only above a strictly larger
// key; an extraction sifts the last pair down from the top, taking the right
// child only when its key is strictly smaller than the left one's.
class KtHeap {
 public:
  explicit KtHeap(int capacity) noexcept;
  ~KtHeap();
  KtHeap(const KtHeap &) = delete;
  KtHeap &operator=(const KtHeap &) = delete;
  bool ok() const noexcept { return pairs_ != nullptr; }
  int count() const noexcept { return count_; }
  // insert: 1, or -1 when full.
  int insert(int32_t key, uint32_t value) noexcept;
  // extract_min: 1 with the smallest pair, or -1 when empty.
  int extract_min(int32_t *key, uint32_t *value) noexcept;

 private:
  struct Pair {
    int32_t key;
    uint32_t value;
  };
  Pair *pairs_;  // positions 1..count
  int count_ = 0;
  int capacity_;
};

// ---------------------------------------------------------------------------
// The public interface

// ktobj_new returns a new node named |name| without attributes and with the
// count 0; NULL when memory runs out.
KtSet *ktobj_new(const char *name) noexcept;
// ktobj_name returns the node's name (borrowed); NULL for NULL.
const char *ktobj_name(const KtSet *node) noexcept;
// ktobj_get: for a NULL |name| the node's own name; otherwise the name of the
// value of the first attribute named |name|, or "" when there is none. The
// text is borrowed from the tree. NULL only for a NULL node.
const char *ktobj_get(const KtSet *node, const char *name) noexcept;
// ktobj_put: for a NULL |name| |value| becomes the node's name; otherwise a
// new leaf named |value| (a NULL value: the null atom, text "") becomes the
// value of the first attribute named |name|, or of a new last attribute.
void ktobj_put(KtSet *node, const char *name, const char *value) noexcept;
// ktobj_getobj: the value of the first attribute named |name|; when there is
// none and |create| is not 0, a new node with the empty name is stored there
// and returned; else NULL. Borrowed. NULL for a NULL node or without memory.
KtSet *ktobj_getobj(KtSet *node, const char *name, int create) noexcept;
// ktobj_putobj: |child| becomes the value of the first attribute named |name|
// or of a new last attribute (the node takes one count); a NULL child
// changes nothing.
void ktobj_putobj(KtSet *node, const char *name, KtSet *child) noexcept;
// ktobj_remove removes the first attribute named |name|, if any.
void ktobj_remove(KtSet *node, const char *name) noexcept;
// ktobj_addobj appends an attribute with the empty name and |child|: 1 (0
// when it could not be added).
int ktobj_addobj(KtSet *node, KtSet *child) noexcept;
// ktobj_add_unique replaces the value of the first empty-named attribute
// whose value has the child's name with |child| and returns 0; when there is
// none it appends like ktobj_addobj and returns 1.
int ktobj_add_unique(KtSet *node, KtSet *child) noexcept;
// ktobj_getobj_list returns a NULL-terminated calloc'd array (the caller
// frees it with free) of the values of all attributes named |name| (all
// attributes for NULL), in order; the values are borrowed. NULL for a NULL
// node or without memory.
KtSet **ktobj_getobj_list(const KtSet *node, const char *name) noexcept;
// ktobj_shallow_copy is ktset_copy(node, 0); ktobj_deep_copy
// ktset_copy(node, -1).
KtSet *ktobj_shallow_copy(KtSet *node) noexcept;
KtSet *ktobj_deep_copy(KtSet *node) noexcept;
// ktobj_get_buf_len: the value text's length / 2 + 1; -1 when the text is
// empty or missing.
int ktobj_get_buf_len(const KtSet *node, const char *name) noexcept;
// ktobj_get_buf converts the first 2n hex digits of the value text, n being
// the smaller of |size| and the text length / 2, into n bytes of |buffer|
// (the first digit pair gives the last byte) and returns n; -1 when the text
// is empty or missing.
int ktobj_get_buf(const KtSet *node, const char *name, unsigned char *buffer, int size) noexcept;
// ktobj_put_buf stores |len| bytes as 2 * len lower-case hex digits, the last
// byte first, like ktobj_put.
void ktobj_put_buf(KtSet *node, const char *name, const unsigned char *bytes, int len) noexcept;
// ktobj_put_typed stores |value| by |kind|: 16 a pointer as "0x" and at least
// 8 upper-case hex digits; 32 a deep copy of the node |value| as ktobj_putobj
// does; 48 the string |value| as ktobj_put does; 64 the integer carried in
// |value| as "%d". Returns the node; NULL for another kind, a NULL value of
// kind 32 or 48, or a failed copy.
KtSet *ktobj_put_typed(KtSet *node, const char *name, int kind, const void *value) noexcept;
KtSet *ktobj_put_int(KtSet *node, const char *name, int value) noexcept;
KtSet *ktobj_put_ptr(KtSet *node, const char *name, const void *pointer) noexcept;
// ktobj_get_int: when |out| and the node are given and the text (the node's
// own name for a NULL |name|) is not empty, stores its strtol value (base 0)
// and returns 1; else 0. Values outside the 32-bit range saturate.
int ktobj_get_int(const KtSet *node, const char *name, int *out) noexcept;
// ktobj_get_uint: the same with strtoul semantics, saturating at 0xFFFFFFFF;
// a NULL |name| is looked up as the null atom.
int ktobj_get_uint(const KtSet *node, const char *name, unsigned int *out) noexcept;
// ktobj_free is ktset_unref.
void ktobj_free(KtSet *node) noexcept;
// ktset_ref adds one holder (up to KtSet::kMaxRefs); ktset_unref drops one
// and destroys the node, and the values it alone held, when no holder is
// left. Both ignore NULL and the handle values 1 to 9.
void ktset_ref(KtSet *node) noexcept;
void ktset_unref(KtSet *node) noexcept;
// ktset_copy returns a new node (count 0) with the source's name and
// attributes in order, under the set lock. Depth 0 shares the values; depth d
// copies d levels of nodes below the top; -1 copies every node (a node met
// twice becomes two nodes). NULL for a NULL node, without memory, or when a
// node would have to be copied below itself (a tree that contains itself).
KtSet *ktset_copy(KtSet *node, int depth) noexcept;

// ---------------------------------------------------------------------------
// The text form
//
// Messages of the last read stay in a per-thread list. A caller that reads a
// file sets the file name first, reads, and prints the messages when
// ktset_last_error_kind() is not 0.

// The error kinds (ktset_last_error_kind).
enum KtSetErrorKind {
  KTSET_ERR_NONE = 0,
  KTSET_ERR_EOF = 1,           // "Unexpected EOF"
  KTSET_ERR_SYNTAX = 2,        // "Syntax Error"
  KTSET_ERR_NON_LIST = 3,      // "Non List Definition"
  KTSET_ERR_NOT_IN_SCOPE = 4,  // "Not in Scope"
  KTSET_ERR_ADD_ATTR = 5,      // "Cannot Add Attribute"
  KTSET_ERR_NAME_LONG = 6,     // "Name Too Long"
};

// ktset_read_file reads the first node of the text that follows in |file|
// (read in blocks, so the file position may pass the node's end; a CR right
// before a LF is dropped). The node has the count 0 and belongs to the
// caller. NULL on an error (see ktset_get_errors) and at the end of input.
KtSet *ktset_read_file(FILE *file) noexcept;
// ktset_read_file_strict is ktset_read_file for a file that holds one set:
// past the first node only blanks and '#' comments may follow up to the end
// of input; anything else fails the read (NULL, kind KTSET_ERR_SYNTAX), so
// that no text is silently left unread.
KtSet *ktset_read_file_strict(FILE *file) noexcept;
// ktset_read_string is the same for a NUL-terminated text; NULL for NULL.
KtSet *ktset_read_string(const char *text) noexcept;
// ktset_to_string writes the node's text into |buffer| of |size| bytes, or,
// for a NULL buffer, into the calling thread's own buffer, which stays valid
// until the thread's next write. NULL when the caller's buffer is too small,
// or when the tree nests deeper than a reader accepts or contains itself. A
// NULL node gives the empty text.
char *ktset_to_string(char *buffer, int size, KtSet *node) noexcept;
// ktset_write_file writes the node's text to |file| (standard output for
// NULL) with one write: 0 when all of it was written; -1 otherwise, for a NULL
// node and when the text cannot be made.
int ktset_write_file(FILE *file, KtSet *node) noexcept;
// ktset_set_filename sets (copies) or, for NULL, clears the file name that
// this thread's messages carry, and sets the line number to 0.
void ktset_set_filename(const char *path) noexcept;
// ktset_get_errors returns this thread's messages of its last read, ended by
// NULL; NULL when the read recorded none. Owned by the thread.
char **ktset_get_errors() noexcept;
// ktset_last_error_kind returns the kind of the last error of this thread's
// last read, 0 when none.
int ktset_last_error_kind() noexcept;

// ---------------------------------------------------------------------------
// The binary form
//
//   dictionary (T bytes: the code tree, then 0x01) | D (u32 LE) | D data bytes
//
// EncodeKtSet returns the encoding (malloc'd; the caller frees it with free)
// and its length in |*out_len|; NULL on failure: a tree nesting deeper than a
// decoder accepts or containing itself, a name that is exactly the byte 0x01
// or 0x02 (they stand for the open and close tokens), an encoding over 2 GB,
// or no memory. With |verbose| set it prints its counts to standard output.
// |predefs| has no effect.
unsigned char *EncodeKtSet(KtSet *node, int *out_len, int verbose = 0,
                           void *predefs = nullptr) noexcept;
// DecodeKtSet returns the tree that |len| bytes encode (a new node with the
// count 0, owned by the caller), or NULL with a message. The bytes are only
// read; bytes after the data part are ignored. |predefs| has no effect.
KtSet *DecodeKtSet(const unsigned char *bytes, int len, void *predefs = nullptr) noexcept;

#endif  // ZARIC_PLATFORM_SET_KTSET_H
