// HashTable: the one associative container of the system. Chained buckets, a
// power-of-two bucket count, pluggable hash and compare functions with a user
// argument, optional key and value destructors, and a creator tag for
// debugging. Keys and values are opaque pointer-sized words; a table without a
// hash function hashes the key word itself and compares keys by identity.
//
// A table has no lock: its owner serialises access.
#ifndef ZARIC_PLATFORM_CONTAINERS_HASH_H
#define ZARIC_PLATFORM_CONTAINERS_HASH_H

#include <cstdint>

typedef unsigned int (*hash_func_t)(const void *key, void *user);
// Returns 0 when |stored| and |key| are equal.
typedef int (*hash_cmp_t)(const void *stored, const void *key, void *user);
typedef void (*hash_destr_t)(void *word);
typedef void (*hash_resize_cb_t)(struct HashTable *table, void *user);

struct HashEntry {
  void *key;
  void *value;
  HashEntry *next;
};

struct HashResizeMode {
  int max_size;                // 131072 by default
  int method;                  // 0 none, 1 by factor
  int direction;               // 0 never, 1 grow only, 2 shrink only, 3 both
  unsigned int factor;         // 2..8
  unsigned int trigger_ratio;  // 2..8
  hash_resize_cb_t callback;   // or NULL
};

struct HashTable {
  const char *file;  // creator tag (not owned)
  int line;
  int registry_pos;  // position in the QV_HASH_DEBUG registry, -1 when not in it
  HashEntry **buckets;
  int count;
  int mask;
  int initial_mask;
  HashResizeMode resize;
  int free_on_delete;
  hash_func_t hash;  // NULL: the word rule
  hash_cmp_t cmp;    // NULL: identity
  hash_destr_t value_destr;
  hash_destr_t key_destr;
  void *user;
  // One deleted entry kept for the next insert: tables that delete and
  // re-insert (the timer heap's position table at every re-arm, the event
  // loop's handler table) then skip an allocator round trip. Sanitizer builds
  // free every entry at once so that ASan sees a stale hash_lookup_ref.
  HashEntry *spare;
};

struct HashIter {
  HashTable *table;
  int bucket;  // -1 when ended
  HashEntry *current;
};

// Creation. |size| 0 means 1024; the bucket count is the smallest power of two
// not below the size (at least 1). hash_identity and hash_ptr_cmp are stored as
// NULL so the built-in word path is used. NULL when memory runs out or the
// size is negative or above 2^30. Tables made by hash_create_plain and
// hash_create carry the creator tag (|file|, |line|, not owned) and enter the
// process's debug registry when QV_HASH_DEBUG is set (read once, at the first
// creation); hash_create_base makes an untagged table. Freed with
// hash_destroy.
HashTable *hash_create_base(int size, hash_func_t hash, hash_cmp_t cmp, void *user);
HashTable *hash_create_plain(int size, hash_func_t hash, hash_cmp_t cmp, void *user,
                             const char *file, int line);
HashTable *hash_create(int size, hash_func_t hash, hash_cmp_t cmp, hash_destr_t value_destr,
                       hash_destr_t key_destr, void *user, const char *file, int line);

// hash_set_destructors sets both destructors (either may be NULL) and returns
// the table. The value destructor runs before the key destructor; a key or
// value word of 16 or less (read as unsigned) is never passed to one.
HashTable *hash_set_destructors(HashTable *table, hash_destr_t value_destr, hash_destr_t key_destr);
// With the destroy-on-delete flag set, deleting or replacing an entry also
// runs the destructors on what leaves the table.
void hash_set_free_on_delete(HashTable *table);
void hash_clear_free_on_delete(HashTable *table);
// hash_destroy runs both destructors on every entry (whatever the flag) and
// frees the table; NULL is fine.
void hash_destroy(HashTable *table);

// hash_insert stores |value| under |key|. For a present key it replaces the
// entry's key and value (running the destructors on what is replaced when the
// flag is set, never on a word that is stored again) and returns 1; otherwise
// it appends a new entry and returns the new count; 0 when the entry cannot be
// allocated.
int hash_insert(HashTable *table, void *key, void *value);
// hash_lookup returns the value, or NULL (a stored NULL reads as missing).
void *hash_lookup(HashTable *table, const void *key);
// hash_lookup_ref returns the address of the entry's value word, or NULL. The
// address stays valid until the entry is deleted, across any other insert,
// delete or resize.
void **hash_lookup_ref(HashTable *table, const void *key);
// hash_delete unlinks the entry (running the destructors when the flag is set)
// and returns its value; NULL when the key is missing.
void *hash_delete(HashTable *table, const void *key);
int hash_count(const HashTable *table);
int hash_size(const HashTable *table);
int hash_initial_size(const HashTable *table);

// hash_set_resize_mode gives the table a resize mode (none is ever set by the
// system itself); from then on every insert and delete checks whether the
// table should grow or shrink. 0, or -1 with a debug message when the mode is
// invalid (method other than 1, factor or trigger ratio outside 2..8,
// direction outside 0..3, maximum below the current bucket count).
int hash_set_resize_mode(HashTable *table, const HashResizeMode *mode);
// hash_resize resizes by the table's mode now, relinking the entries (so
// hash_lookup_ref addresses stay valid) and then calling the mode's callback
// with (table, user argument). The new bucket count (the old one when it
// would not change), or -1 with a debug message when the mode is invalid or
// the new size would leave the range from the initial size to the maximum.
int hash_resize(HashTable *table);

namespace zaric {
// kHashGrowOnly is the mode of tables that grow with their element count and
// never shrink: four times the buckets once they hold two elements per
// bucket, up to 131072 buckets.
extern const HashResizeMode kHashGrowOnly;
}  // namespace zaric

// Iteration; the table must not change while an iterator walks it.
// hash_iter_create returns an iterator on the first entry (bucket order, then
// chain order), freed with free(); NULL when memory runs out. hash_iter_next
// and hash_iter_next_key return the current entry's value (or key) and move
// on; NULL when nothing is left. hash_iter_advance moves to the next entry:
// 1, or 0 when the iterator has ended. hash_iter_current, hash_iter_key and
// hash_iter_value read the current entry, NULL once ended; hash_iter_ended
// returns 1 once nothing is left.
HashIter *hash_iter_create(HashTable *table);
void *hash_iter_next(HashIter *iter);
void *hash_iter_next_key(HashIter *iter);
int hash_iter_advance(HashIter *iter);
HashEntry *hash_iter_current(HashIter *iter);
void *hash_iter_key(HashIter *iter);
void *hash_iter_value(HashIter *iter);
int hash_iter_ended(HashIter *iter);

namespace zaric {

// HashEntries is a view of a table's entries for a range-for, in the
// iterators' order (bucket order, then chain order):
//
//   for (HashEntry *e : zaric::hash_entries(table)) { ... }
//
// The table must not change during the walk. The view allocates nothing and
// stops at the table's last entry; a NULL table has none.
class HashEntries {
 public:
  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(const HashTable *table) : table_(table), left_(table->count) {
      if (left_ > 0) {
        seek(0);
      }
    }

    HashEntry *operator*() const { return entry_; }
    Iterator &operator++() {
      if (--left_ <= 0) {
        entry_ = nullptr;
      } else if (entry_->next != nullptr) {
        entry_ = entry_->next;
      } else {
        seek(bucket_ + 1);
      }
      return *this;
    }
    bool operator==(const Iterator &other) const { return entry_ == other.entry_; }

   private:
    // seek moves to the head of the first non-empty bucket from |from| on.
    void seek(int from) {
      for (bucket_ = from; bucket_ <= table_->mask; ++bucket_) {
        if (table_->buckets[bucket_] != nullptr) {
          entry_ = table_->buckets[bucket_];
          return;
        }
      }
      entry_ = nullptr;
    }

    const HashTable *table_ = nullptr;
    int bucket_ = 0;
    int left_ = 0;  // entries not yet passed, the current one included
    HashEntry *entry_ = nullptr;
  };

  explicit HashEntries(const HashTable *table) : table_(table) {}
  Iterator begin() const { return table_ != nullptr ? Iterator(table_) : Iterator(); }
  Iterator end() const { return Iterator(); }

 private:
  const HashTable *table_;
};

inline HashEntries hash_entries(const HashTable *table) {
  return HashEntries(table);
}

// hash_first returns the table's first entry in the same order, or NULL for
// a NULL or empty table. A loop whose body changes the table (deletes the
// entry, runs a hook that may delete others) asks for it again each time.
inline HashEntry *hash_first(const HashTable *table) {
  return *hash_entries(table).begin();
}

}  // namespace zaric

// Key kinds. Strings: hash_str_hash/hash_str_cmp. Byte strings of a fixed
// length (the table's user argument): hash_byte_hash/hash_byte_cmp. Words:
// hash_identity/hash_ptr_cmp, or no functions at all.
// hash_str_hash and hash_str_cmp may also be called directly with one or two
// arguments. hash_byte_hash and hash_byte_cmp read the length from the word
// of their last argument.
unsigned int hash_str_hash(const void *text, void *user = nullptr);
int hash_str_cmp(const void *stored, const void *key, void *user = nullptr);
unsigned int hash_byte_hash(const void *bytes, void *length);
int hash_byte_cmp(const void *stored, const void *key, void *length);
unsigned int hash_identity(const void *key, void *user);
int hash_ptr_cmp(const void *stored, const void *key, void *user);

namespace zaric {

// hash_word makes the word a table keeps for an integer key or value, and
// hash_word_value reads the integer back. A signed argument widens as C++
// converts it to uintptr_t, so an int -1 and an intptr_t -1 give one word.
inline void *hash_word(uintptr_t value) {
  return reinterpret_cast<void *>(value);
}
inline uintptr_t hash_word_value(const void *word) {
  return reinterpret_cast<uintptr_t>(word);
}

}  // namespace zaric

#endif  // ZARIC_PLATFORM_CONTAINERS_HASH_H
