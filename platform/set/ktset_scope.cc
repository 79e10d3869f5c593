// Scopes: the nested definitions through which both forms write a node met
// again as a reference and read a reference back as that node.
//
// Each key maps to its newest definition, older ones chained behind it. A
// definition made at depth d is live until the scope entered at depth d is
// left: pushing to d again bumps that depth's generation, which hides it for
// good. Dead definitions are dropped when a lookup or a define meets them.
//
// The whole-tree operations key their definitions by name. Under the set
// lock one scope at a time keeps those chains in the names' own slots
// (KtAtomEntry::scope_def), stamped with an epoch of its own, so that a
// definition costs no table probe and the slots need no clearing: a slot of
// another epoch reads as empty. The newest definition lives in the slot
// itself; an older one is copied out to a block only while it may still be
// seen, that is while it is live at a lower depth.
#include <cstdlib>

#include "platform/base/kt_malloc.h"
#include "platform/containers/hash.h"
#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

// A block of definitions is far larger than the records kt_malloc serves (at
// most 100 bytes): it comes from malloc.
struct KtScope::DefBlock {
  static constexpr int kDefs = 1024;
  DefBlock *next;
  KtScopeDef defs[kDefs];
};

namespace {

constexpr int kInitialBuckets = 16;

// The scope that holds the names' slots, and the last epoch handed out;
// read and written only by the holder of the set lock.
KtScope *g_slot_owner = nullptr;
uint64_t g_last_epoch = 0;

void FreeChain(void *word) {
  auto *def = static_cast<KtScopeDef *>(word);
  while (def != nullptr) {
    KtScopeDef *older = def->older;
    kt_free(def);
    def = older;
  }
}

}  // namespace

// The tag and line are the ones QV_HASH_DEBUG's registry has always listed for
// this table. Under the set lock the definitions live in the names' slots and
// the table mostly stays empty, while every tree read or written makes a
// scope: it starts small and grows when used, so that a scope costs no
// thousand buckets to clear and to walk again at its end. Nothing iterates
// it, so its size changes no output.
KtScope::KtScope(KtSet *root) noexcept
    : defs_(hash_create(kInitialBuckets, nullptr, nullptr, FreeChain, nullptr, nullptr, "KtScope",
                        122)) {
  nodes_[0] = root;
  zaric::ktset_grow_table(defs_);
}

KtScope::~KtScope() {
  hash_destroy(defs_);
  while (blocks_ != nullptr) {
    DefBlock *next = blocks_->next;
    free(blocks_);
    blocks_ = next;
  }
  if (slots_ == 1) {
    g_slot_owner = nullptr;
  }
}

int KtScope::define(const void *key, KtSet *node) noexcept {
  if (defs_ == nullptr || depth_ < 0 || depth_ >= kDepths) {
    return -1;
  }
  void **slot = hash_lookup_ref(defs_, key);
  KtScopeDef *def = nullptr;
  KtScopeDef *older = nullptr;
  if (slot != nullptr) {
    older = static_cast<KtScopeDef *>(*slot);
    // Dead definitions ahead of the first live one can never be seen again:
    // reuse one of them for the new definition and free the rest.
    while (older != nullptr && !live(*older)) {
      KtScopeDef *next = older->older;
      if (def == nullptr) {
        def = older;
      } else {
        kt_free(older);
      }
      older = next;
    }
  }
  if (def == nullptr) {
    def = static_cast<KtScopeDef *>(kt_malloc(sizeof(KtScopeDef)));
    if (def == nullptr) {
      if (slot != nullptr) {
        *slot = older;
        if (older == nullptr) {
          hash_delete(defs_, key);
        }
      }
      return -1;
    }
  }
  *def = KtScopeDef{depth_, generation_[depth_], node, older};
  if (slot != nullptr) {
    *slot = def;
  } else if (hash_insert(defs_, const_cast<void *>(key), def) == 0) {
    kt_free(def);
    return -1;
  }
  return depth_;
}

KtSet *KtScope::lookup(const void *key) noexcept {
  if (defs_ == nullptr) {
    return nullptr;
  }
  void **slot = hash_lookup_ref(defs_, key);
  if (slot == nullptr) {
    return nullptr;
  }
  auto *def = static_cast<KtScopeDef *>(*slot);
  while (def != nullptr && !live(*def)) {
    KtScopeDef *older = def->older;
    kt_free(def);
    def = older;
  }
  if (def == nullptr) {
    hash_delete(defs_, key);
    return nullptr;
  }
  *slot = def;
  return def->node;
}

// take_slots makes this scope the holder of the names' slots when the
// calling thread holds the set lock and no other scope holds them.
void KtScope::take_slots() noexcept {
  if (zaric::ktset_lock_held() && g_slot_owner == nullptr) {
    g_slot_owner = this;
    epoch_ = ++g_last_epoch;
    slots_ = 1;
  } else {
    slots_ = -1;
  }
}

KtScopeDef *KtScope::new_slot_def() noexcept {
  if (blocks_ == nullptr || block_used_ == DefBlock::kDefs) {
    auto *block = static_cast<DefBlock *>(malloc(sizeof(DefBlock)));
    if (block == nullptr) {
      return nullptr;
    }
    block->next = blocks_;
    blocks_ = block;
    block_used_ = 0;
  }
  return &blocks_->defs[block_used_++];
}

// define_shadowed is define_atom's slow path: the key's newest definition
// is live at a lower depth, so it moves to a block behind the new one.
int KtScope::define_shadowed(KtAtomEntry *entry, KtSet *node) noexcept {
  KtScopeDef &newest = entry->scope_def;
  KtScopeDef *older = new_slot_def();
  if (older == nullptr) {
    return -1;
  }
  *older = newest;
  newest = KtScopeDef{depth_, generation_[depth_], node, older};
  return depth_;
}
