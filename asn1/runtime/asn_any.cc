/*
 * Keeps two process-wide hash tables that map OID octets or INTEGER words to entries holding a
 * prototype. The tables are created on first install or by AsnAnyRegistryInit, and are destroyed
 * with their entries at exit. An ANY selects an entry by OID; BDec then decodes into a clone of
 * the prototype, or captures the element's raw octets when no entry is selected. ktAsnRawAny walks
 * tags and lengths to find an element's end without interpreting its content. ktAsnBufSet records
 * each element encoding as offsets in one scratch buffer and writes them out sorted.
 */
#include "asn1/runtime/asn_any.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"

// The registry

namespace {

HashTable *g_by_oid = nullptr;
HashTable *g_by_int = nullptr;
bool g_exit_registered = false;

// OidHash spreads the content octets of an identifier; one without octets
// hashes to 0.
unsigned int OidHash(const void *key, void *) {
  const auto *oid = static_cast<const ktAsnOid *>(key);
  const uint8_t *o = oid->Octets();
  int n = oid->Length();
  if (o == nullptr || n <= 0) {
    return 0;
  }
  // Each octet is mixed in with a shift by 8, and the top bits are folded back. For octets {1, 2}:
  // h = 1, then (2 + 0) ^ 256 = 258, and the result is 258 + (258 >> 16) = 258.
  uint32_t h = o[0];
  for (int i = 1; i < n; ++i) {
    h = (o[i] + (h >> 23)) ^ (h << 8);
  }
  return h + (h >> 16);
}

int OidCmp(const void *stored, const void *key, void *) {
  const auto *a = static_cast<const ktAsnOid *>(stored);
  const auto *b = static_cast<const ktAsnOid *>(key);
  // Orders by length first, then by content octets; zero means the same octets. Two empty
  // identifiers are equal without their octets being read.
  if (a->Length() != b->Length()) {
    return a->Length() - b->Length();
  }
  if (a->Length() == 0) {
    return 0;
  }
  return memcmp(a->Octets(), b->Octets(), static_cast<size_t>(a->Length()));
}

// Serves as the tables' entry destructor, so destroying a table deletes each entry and, through
// ~ktAsnAnyEntry, its prototype.
void DestroyEntry(void *entry) {
  delete static_cast<ktAsnAnyEntry *>(entry);
}

void DestroyTables() {
  hash_destroy(g_by_oid);
  g_by_oid = nullptr;
  hash_destroy(g_by_int);
  g_by_int = nullptr;
}

void RegisterExit() {
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(DestroyTables);
  }
}

// The creator tags ("asn-any" and a line) are what the hash tables' debug
// registry (QV_HASH_DEBUG) lists for these two tables. They are fixed
// values, not lines of this file, so the listing stays the same.
HashTable *OidTable() {
  if (g_by_oid == nullptr) {
    g_by_oid = hash_create(256, OidHash, OidCmp, DestroyEntry, nullptr, nullptr, "asn-any", 124);
    RegisterExit();
  }
  return g_by_oid;
}

HashTable *IntTable() {
  if (g_by_int == nullptr) {
    // Keys of this table are the words made by IntWord, passed directly as the key pointer rather
    // than as pointers to a stored ktAsnInt.
    g_by_int = hash_create_plain(256, hash_identity, hash_ptr_cmp, nullptr, "asn-any", 137);
    if (g_by_int != nullptr) {
      hash_set_destructors(g_by_int, DestroyEntry, nullptr);
    }
    RegisterExit();
  }
  return g_by_int;
}

void *IntWord(const ktAsnInt &key) {
  return zaric::hash_word(key.GetValue());
}

}  // namespace

namespace zaric {

void AsnAnyRegistryInit() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    OidTable();
    IntTable();
  });
}

int AsnAnyForEachEntry(void (*visit)(const ktAsnAnyEntry &entry, void *user), void *user) noexcept {
  int visited = 0;
  // The tables are read as they stand and are not created here, so before AsnAnyRegistryInit or
  // any install both are NULL and 0 is returned.
  for (HashTable *table : {g_by_int, g_by_oid}) {
    if (table == nullptr) {
      continue;
    }
    // UniqueFree releases each iterator when its loop turn ends or on the -1 return.
    zaric::UniqueFree<HashIter> iter(hash_iter_create(table));
    if (iter == nullptr) {
      return -1;
    }
    for (void *entry = hash_iter_next(iter.get()); entry != nullptr;
         entry = hash_iter_next(iter.get())) {
      visit(*static_cast<const ktAsnAnyEntry *>(entry), user);
      ++visited;
    }
  }
  return visited;
}

}  // namespace zaric

ktAsnAnyEntry::~ktAsnAnyEntry() {
  delete prototype;
}

namespace {

// Install files a new entry for |prototype| in |table| under |key|, unless
// the key is there already (the first registration of a key wins). The
// registry owns the prototype from the call on: it is deleted whenever no
// entry takes it. |fill| copies the key into the entry and returns the word
// the table files the entry under.
template <typename Fill>
void Install(HashTable *table, const void *key, int anyId, ktAsnType *prototype, Fill fill,
             const char *duplicateMessage, const char *insertMessage) {
  // Holding the prototype in a unique_ptr until the entry takes it means every early return
  // deletes it.
  std::unique_ptr<ktAsnType> owned(prototype);
  if (table == nullptr) {
    HERROR_DEBUG(0, "%s", insertMessage);
    return;
  }
  // A key already present keeps its entry and prototype, and the new prototype is dropped.
  if (hash_lookup(table, key) != nullptr) {
    HERROR_DEBUG(0, "%s", duplicateMessage);
    return;
  }
  auto *entry = new (std::nothrow) ktAsnAnyEntry;
  if (entry == nullptr) {
    return;
  }
  entry->anyId = anyId;
  // From here the entry owns the prototype, so deleting the entry after a failed insert also
  // deletes the prototype.
  entry->prototype = owned.release();
  if (hash_insert(table, fill(entry), entry) == 0) {
    HERROR_DEBUG(0, "%s", insertMessage);
    delete entry;
  }
}

}  // namespace

void ktAsnAny::InstallAnyByOid(const ktAsnOid &key, int anyId, ktAsnType *prototype) noexcept {
  Install(
      OidTable(), &key, anyId, prototype,
      [&key](ktAsnAnyEntry *entry) -> void * {
        // The table stores the entry's own copy of the OID as its key, so the caller's |key| need
        // not outlive the call.
        entry->oid = key;
        return &entry->oid;
      },
      "ktAsnAny::InstallAnyByOid: duplicate OID ",
      "ktAsnAny::InstallAnyByOid attempt to insert into hash failed");
}

void ktAsnAny::InstallAnyByInt(const ktAsnInt &key, int anyId, ktAsnType *prototype) noexcept {
  Install(
      IntTable(), IntWord(key), anyId, prototype,
      [&key](ktAsnAnyEntry *entry) {
        entry->intKey = key;
        return IntWord(key);
      },
      "ktAsnAny::InstallAnyByInt Duplicate Int",
      "ktAsnAny::InstallAnyByInt attempt to insert into  hash failed");
}

// ktAsnAny

ktAsnAny::ktAsnAny(const ktAsnAny &other) noexcept : ktAsnType(other), entry_(other.entry_) {
  // The entry is shared because the registry owns it, while the value is deep-copied, so two ANYs
  // never delete the same object.
  value_ = other.value_ == nullptr ? nullptr : other.value_->Copy();
}

ktAsnAny &ktAsnAny::operator=(const ktAsnAny &other) noexcept {
  if (this == &other) {
    return *this;
  }
  entry_ = other.entry_;
  SetValue(other.value_ == nullptr ? nullptr : other.value_->Copy());
  return *this;
}

ktAsnAny::~ktAsnAny() {
  delete value_;
}

void ktAsnAny::SetValue(ktAsnType *value) noexcept {
  // Setting the held value again is a no-op, rather than deleting the object that is then kept.
  if (value == value_) {
    return;
  }
  delete value_;
  value_ = value;
}

void ktAsnAny::SelectByOid(const ktAsnOid &oid) noexcept {
  // Reads g_by_oid without creating it. An unknown OID leaves entry_ NULL, and BDec then captures
  // raw octets.
  entry_ = g_by_oid == nullptr ? nullptr
                               : static_cast<const ktAsnAnyEntry *>(hash_lookup(g_by_oid, &oid));
}

const char *ktAsnAny::TypeName() const noexcept {
  return "ktAsnAny";
}

ktAsnType *ktAsnAny::IsA(const char *name) noexcept {
  if (name != nullptr && strcmp(name, "ktAsnAny") == 0) {
    return this;
  }
  return value_ == nullptr ? nullptr : value_->IsA(name);
}

ktAsnType *ktAsnAny::Clone() const noexcept {
  return nullptr;
}

ktAsnType *ktAsnAny::Copy() const noexcept {
  return new (std::nothrow) ktAsnAny(*this);
}

// A registered prototype may itself hold an ANY, so values can nest without
// end; the nesting guard bounds the recursion.
int ktAsnAny::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  // The guard is checked before any allocation, so nesting that is too deep fails without
  // replacing the held value.
  zaric::AsnNestingGuard guard;
  if (!guard.ok()) {
    HERROR_DEBUG(0, "ktAsnAny::BDec attempt to decoded failed");
    return -1;
  }
  ktAsnType *value = nullptr;
  if (entry_ != nullptr && entry_->prototype != nullptr) {
    // The prototype is only cloned and never decoded into, so every ANY selecting this entry
    // shares it unchanged.
    value = entry_->prototype->Clone();
  } else {
    value = new (std::nothrow) ktAsnRawAny;
  }
  // SetValue deletes any previous value first, so a failed decode leaves the new object, not the
  // old one, in place.
  SetValue(value);
  if (value_ == nullptr) {
    HERROR_DEBUG(0, "ktAsnAny::BDec value is NULL");
    return -1;
  }
  if (value_->BDec(b, bytesDecoded) < 0) {
    HERROR_DEBUG(0, "ktAsnAny::BDec attempt to decoded failed");
    return -1;
  }
  return 1;
}

int ktAsnAny::BEnc(ktAsnWriteBuf &b) noexcept {
  int n = value_ == nullptr ? -1 : value_->BEnc(b);
  if (n < 0) {
    HERROR_DEBUG(0, "KtAsnAny::BEnc attempt to encoded failed");
    return -1;
  }
  return n;
}

int ktAsnAny::Herror(int level) const noexcept {
  if (value_ != nullptr) {
    value_->Herror(level + 1);
  } else {
    char indent[40];
    HERROR_DEBUG(0, "%s<null>", AsnIndent(level, indent, sizeof(indent)));
  }
  return 1;
}

int ktAsnAny::Print(FILE *f, int level) const noexcept {
  if (value_ != nullptr) {
    value_->Print(f, level);
  } else {
    fputs("<null>\n", f == nullptr ? stdout : f);
  }
  return 1;
}

// ktAsnRawAny

ktAsnRawAny::ktAsnRawAny(const ktAsnRawAny &other) noexcept : ktAsnType(other) {
  Set(other.octets_, other.length_);
}

ktAsnRawAny &ktAsnRawAny::operator=(const ktAsnRawAny &other) noexcept {
  if (this != &other) {
    Set(other.octets_, other.length_);
  }
  return *this;
}

ktAsnRawAny::~ktAsnRawAny() {
  free(octets_);
}

void ktAsnRawAny::Set(const void *octets, int length) noexcept {
  uint8_t *copy = nullptr;
  if (octets != nullptr && length > 0) {
    copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(length)));
    if (copy != nullptr) {
      memcpy(copy, octets, static_cast<size_t>(length));
    }
  }
  free(octets_);
  octets_ = copy;
  length_ = copy == nullptr ? 0 : length;
}

const char *ktAsnRawAny::TypeName() const noexcept {
  return "ktAsnRawAny";
}

ktAsnType *ktAsnRawAny::Clone() const noexcept {
  return new (std::nothrow) ktAsnRawAny;
}

ktAsnType *ktAsnRawAny::Copy() const noexcept {
  return new (std::nothrow) ktAsnRawAny(*this);
}

// A depth counter rather than recursion: nested indefinite lengths cost no
// stack, so a raw capture needs no nesting guard.
int ktAsnRawAny::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
  const int start = b.Offset();
  int count = 0;
  int depth = 0;
  // A definite-length element leaves depth at 0, so the loop runs once and skips its content
  // whole. For 30 80 02 01 05 00 00, the indefinite length raises depth to 1, the INTEGER is
  // skipped as one definite element, and the end marker lowers depth to 0, so all seven octets are
  // captured.
  do {
    int tag = BDecTag(b, &count);
    if (tag < 0) {
      return -1;
    }
    // Tag 0 is taken as the first octet of an end-of-contents marker, whose second octet must also
    // be 0.
    if (tag != 0) {
      int length = BDecLen(b, &count);
      if (length == zaric::kAsnIndefiniteLen) {
        ++depth;
      } else if (length < 0) {
        HERROR_DEBUG(0, "ktAsnRawAny::BDec attempt to decode length failed");
        return -1;
      } else if (b.Skip(length) != length) {
        HERROR_DEBUG(0, "ktAsnRawAny::Bdec attempt to skip %u octet failed before offset = %d",
                     static_cast<unsigned>(length), b.Offset());
        return -1;
      } else {
        count += length;
      }
    } else {
      int octet = b.GetByte();
      if (octet < 0) {
        HERROR_DEBUG(0,
                     "ktAsnRawAny::BDec attempt to decoded Eoc failed, can't read from buf "
                     "offset = %d",
                     b.Offset());
        return -1;
      }
      if (octet != 0) {
        HERROR_DEBUG(
            0, "ktAsnRawAny::BDec attempt to decoded Eoc failed, Eoc != 0  before offset = %d",
            b.Offset());
        return -1;
      }
      ++count;
      --depth;
    }
  } while (depth > 0);
  std::span<const uint8_t> element = b.Since(start);
  Set(element.data(), static_cast<int>(element.size()));
  if (octets_ == nullptr) {
    return -1;
  }
  *bytesDecoded += count;
  return 1;
}

int ktAsnRawAny::BEnc(ktAsnWriteBuf &b) noexcept {
  if (octets_ == nullptr) {
    return -1;
  }
  if (b.PutSeg(octets_, length_) < 0) {
    HERROR_DEBUG(0, "ktAsnRawAny::BEnc attempt to encoded failed");
    return -1;
  }
  return length_;
}

int ktAsnRawAny::Herror(int level) const noexcept {
  if (!HERROR_DEBUG_ON()) {
    return 1;
  }
  char indent[40];
  AsnIndent(level, indent, sizeof(indent));
  if (octets_ == nullptr) {
    herror_func(0, 0, "%s<null>", indent);
    return 1;
  }
  herror_func(0, 0, "%sRaw Any:", indent);
  AsnHexDump(nullptr, octets_, length_, level, 1);
  return 1;
}

int ktAsnRawAny::Print(FILE *f, int level) const noexcept {
  if (f == nullptr) {
    f = stdout;
  }
  if (octets_ == nullptr) {
    char indent[40];
    fprintf(f, "\n%s<null>\n", AsnIndent(level, indent, sizeof(indent)));
    return 1;
  }
  fprintf(f, "Raw Any");
  AsnHexDump(f, octets_, length_, level, 0);
  return 1;
}

// ktAsnBufSet

ktAsnBufSet::ktAsnBufSet(int capacity, int scratchSize) noexcept
    : capacity_(capacity < 0 ? 0 : capacity), items_(inlineItems_) {
  // Up to eight items fit in inlineItems_; beyond that an array is allocated. If that allocation
  // fails, capacity 0 makes every AddElement set the error flag as well.
  if (capacity_ > static_cast<int>(sizeof(inlineItems_) / sizeof(inlineItems_[0]))) {
    items_ = static_cast<Item *>(malloc(sizeof(Item) * static_cast<size_t>(capacity_)));
    if (items_ == nullptr) {
      items_ = inlineItems_;
      capacity_ = 0;
      error_ = 1;
    }
  }
  size_t limit = scratchSize < 0 ? 0 : static_cast<size_t>(scratchSize);
  // The scratch starts in the 256-octet inline_ array and may grow up to |scratchSize| octets.
  scratch_.InitGrowable(inline_, sizeof(inline_), limit);
  scratch_.Reset();
  scratch_.SetDerSort(1);
}

ktAsnBufSet::~ktAsnBufSet() {
  if (items_ != inlineItems_) {
    free(items_);
  }
}

// Items are kept as distances from the scratch's end, not as pointers: when
// the scratch grows, the encodings move to the end of the new storage, and
// only those distances stay true.
void ktAsnBufSet::AddElement() noexcept {
  int total = scratch_.DataLen();
  if (scratch_.WriteError()) {
    error_ = 1;
  }
  if (filled_ < capacity_) {
    // A first 5-octet element gives end 0 and length 5; a second 3-octet one, at total 8, gives
    // end 5 and length 3. Encoded then finds them at data + (8 - 0 - 5) = data + 3 and at data +
    // (8 - 5 - 3) = data.
    items_[filled_].end = mark_;
    items_[filled_].length = total - mark_;
    ++filled_;
  } else {
    error_ = 1;
  }
  // mark_ advances even when the item is not recorded, so later items are still measured from
  // their own octets.
  mark_ = total;
  scratch_.SetDerSort(1);
}

int ktAsnBufSet::Encoded(ktAsnWriteBuf &b) noexcept {
  if (error_) {
    HERROR_DEBUG(0, "ktAsnBufSet::Encoded writeError");
    return -1;
  }
  const uint8_t *data = scratch_.Data();
  const int total = scratch_.DataLen();
  auto start = [&](const Item &item) { return data + (total - item.end - item.length); };
  // The common prefix is compared with memcmp, and on a tie the shorter item comes first, so 01 02
  // sorts before 01 02 03 and both sort before 02.
  std::sort(items_, items_ + filled_, [&](const Item &x, const Item &y) {
    int n = x.length < y.length ? x.length : y.length;
    int c = n > 0 ? memcmp(start(x), start(y), static_cast<size_t>(n)) : 0;
    if (c != 0) {
      return c < 0;
    }
    return x.length < y.length;
  });
  // The last item goes in first: the buffer fills from its end, so the
  // smallest ends up in front.
  int sum = 0;
  for (int i = filled_ - 1; i >= 0; --i) {
    if (b.PutSeg(start(items_[i]), items_[i].length) < 0) {
      HERROR_DEBUG(0, "ktAsnBufSet::Encoded attempt to put segmant failed");
      return -1;
    }
    sum += items_[i].length;
  }
  return sum;
}
