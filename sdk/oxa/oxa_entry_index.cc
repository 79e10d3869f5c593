// The index of a resolving table's entries by key (OxaEntryIndex): an
// open-addressing array of entry positions, found by the keyed hash of the
// key, that gives for each key the position of its first entry.
#include <cstdint>
#include <cstdlib>

#include "platform/base/keyed_hash.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_internal.h"

// |slots| holds |mask| + 1 slots, a power of two, at most half of them used
// (|used|), so that a probe soon meets an empty one. A slot holds the low 32
// bits of its key's hash and the entry's position plus one (0: empty). The
// entries before |covered| are in the index, or have an earlier entry of an
// equal key in it, or have a key that equals nothing.
struct OxaEntryIndex {
  struct Slot {
    uint32_t hash;
    int32_t entry_plus_one;
  };
  Slot *slots;  // owned
  uint32_t mask;
  int32_t used;
  int32_t covered;
};

namespace {

using Slot = OxaEntryIndex::Slot;

// Tables up to this many entries are scanned: the index would cost more
// than it saves.
constexpr int32_t kScanMax = 8;
constexpr uint32_t kFirstSlots = 32;
// The index stops growing here (2^30 slots, 8 GiB); a table past half of it
// is scanned.
constexpr uint32_t kMaxSlots = 1u << 30;

// A buffer equals nothing, not even itself, and neither does a value of a
// type oxa_val_hash_cmp does not know: such keys never match, and such
// values match no key.
bool EqualsNothing(int type) {
  return type == OXA_VAL_BUFFER || type < OXA_VAL_VOID || type > OXA_VAL_RAW;
}

uint32_t KeyHash(int type, const OxaValue *value) {
  zaric::SipHasher h(zaric::process_hash_key());
  zaric::oxa_val_hash_into(&h, type, value);
  return static_cast<uint32_t>(h.finish());
}

bool SameKey(const OxaResEntry *e, int type, const OxaValue *value) {
  return oxa_val_hash_cmp(e->key_type, &e->key, type, value) == 0;
}

// Place puts |slot| into the first empty slot of its probe sequence.
void Place(Slot *slots, uint32_t mask, Slot slot) {
  uint32_t i = slot.hash & mask;
  while (slots[i].entry_plus_one != 0) {
    i = (i + 1) & mask;
  }
  slots[i] = slot;
}

// Grow doubles the slots of |index| (or makes its first ones); false when
// memory runs out or the index is as large as it may be.
bool Grow(OxaEntryIndex *index) {
  uint32_t count = index->slots == nullptr ? kFirstSlots : 2 * (index->mask + 1);
  if (count > kMaxSlots) {
    return false;
  }
  auto *slots = static_cast<Slot *>(calloc(count, sizeof(Slot)));
  if (slots == nullptr) {
    return false;
  }
  if (index->slots != nullptr) {
    for (uint32_t i = 0; i <= index->mask; ++i) {
      if (index->slots[i].entry_plus_one != 0) {
        Place(slots, count - 1, index->slots[i]);
      }
    }
  }
  free(index->slots);
  index->slots = slots;
  index->mask = count - 1;
  return true;
}

// CatchUp adds the entries appended to |node| since the index last saw it.
// False when memory runs out; the entries added so far stay, and the next
// call goes on from there.
bool CatchUp(OxaResInfo *node) {
  OxaEntryIndex *index = node->entry_index;
  for (; index->covered < node->n_entries; ++index->covered) {
    const OxaResEntry *e = node->entries[index->covered];
    if (EqualsNothing(e->key_type)) {
      continue;
    }
    if (2 * (static_cast<uint64_t>(index->used) + 1) > uint64_t{index->mask} + 1 && !Grow(index)) {
      return false;
    }
    const uint32_t hash = KeyHash(e->key_type, &e->key);
    uint32_t i = hash & index->mask;
    bool present = false;
    for (; index->slots[i].entry_plus_one != 0; i = (i + 1) & index->mask) {
      const Slot &s = index->slots[i];
      if (s.hash == hash && SameKey(node->entries[s.entry_plus_one - 1], e->key_type, &e->key)) {
        present = true;  // the earlier entry wins
        break;
      }
    }
    if (!present) {
      index->slots[i] = Slot{hash, index->covered + 1};
      ++index->used;
    }
  }
  return true;
}

const OxaResEntry *Scan(const OxaResInfo *node, int type, const OxaValue &value) {
  int32_t i = 0;
  const OxaResEntry *found = nullptr;
  for (; i < node->n_entries && found == nullptr; ++i) {
    if (SameKey(node->entries[i], type, &value)) {
      found = node->entries[i];
    }
  }
  zaric::oxa_count_entries(i);
  return found;
}

}  // namespace

const OxaResEntry *zaric::oxa_find_entry(OxaResInfo *node, int type,
                                         const OxaValue &value) noexcept {
  if (node->n_entries <= kScanMax) {
    return Scan(node, type, value);
  }
  if (node->entry_index == nullptr) {
    node->entry_index = static_cast<OxaEntryIndex *>(calloc(1, sizeof(OxaEntryIndex)));
    if (node->entry_index == nullptr) {
      return Scan(node, type, value);
    }
  }
  const int32_t covered = node->entry_index->covered;
  const bool caught_up = CatchUp(node);
  zaric::oxa_count_entries(node->entry_index->covered - covered);
  if (!caught_up) {
    return Scan(node, type, value);
  }
  const OxaEntryIndex *index = node->entry_index;
  if (EqualsNothing(type) || index->slots == nullptr) {
    return nullptr;
  }
  const uint32_t hash = KeyHash(type, &value);
  int64_t probed = 0;
  const OxaResEntry *found = nullptr;
  for (uint32_t i = hash & index->mask; index->slots[i].entry_plus_one != 0 && found == nullptr;
       i = (i + 1) & index->mask) {
    ++probed;
    const Slot &s = index->slots[i];
    const OxaResEntry *e = node->entries[s.entry_plus_one - 1];
    if (s.hash == hash && SameKey(e, type, &value)) {
      found = e;
    }
  }
  zaric::oxa_count_entries(probed);
  return found;
}

void zaric::oxa_entry_index_free(OxaResInfo *node) noexcept {
  if (node->entry_index != nullptr) {
    free(node->entry_index->slots);
    free(node->entry_index);
    node->entry_index = nullptr;
  }
}
