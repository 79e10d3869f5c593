/*
 * Reference counting for PKI handles, and a slot list that holds them. ktFreePKobj decrements the
 * implementation's count and deletes both implementation and handle once it reaches 0 or below,
 * while DeleteImp deletes the implementation regardless of count. ktPKObjects keeps handles in a
 * calloc'd array, takes a reference on Add and releases it on Remove or destruction. Both iterator
 * kinds step through that array with the shared NextIndex helper.
 */
#include "pki/keys/pk_obj.h"

#include <cstdlib>
#include <new>

#include "platform/base/herror.h"

namespace {

// How many slots a full list grows by.
constexpr int kGrowBy = 5;

// NextIndex is the step both iterators share: past the current slot, then
// past empty slots, stopping at an occupied one or at the array's end.
int NextIndex(const ktPKObjects *list, int index) noexcept {
  // With no list the index stays put, so Current keeps returning NULL.
  if (list == nullptr) {
    return index;
  }
  ++index;
  while (index < list->SlotCount() && list->Get(index) == nullptr) {
    ++index;
  }
  return index;
}

}  // namespace

ktPKobj_imp::~ktPKobj_imp() {
  // A count of 1 is accepted too, because DeleteImp may delete a never-shared object still at its
  // initial count.
  if (refcount != 0 && refcount != 1) {
    HERROR_DEBUG(0, "ktPKobj_imp::~ktPKobj_imp: non zero refcount");
  }
}

void AddRef(ktPKobj *handle) noexcept {
  if (handle == nullptr || handle->Imp() == nullptr) {
    return;
  }
  ++handle->Imp()->refcount;
}

void ktPKobj_Ref(ktPKobj *handle) noexcept {
  AddRef(handle);
}

int ktFreePKobj(ktPKobj *handle) noexcept {
  if (handle == nullptr) {
    return 0;
  }
  ktPKobj_imp *imp = handle->Imp();
  if (imp != nullptr) {
    // Example: a handle created (1) and added to a list (2) drops to 1 on one release and
    // survives; the next release reaches 0 and deletes it.
    int count = --imp->refcount;
    if (count < 0) {
      HERROR_DEBUG(0, "ktFreePKobj: negative reference count %d", count);
    }
    if (count > 0) {
      return 0;
    }
    delete imp;
  }
  // Also reached for a handle whose implementation DeleteImp already removed, so such a handle is
  // still freed.
  delete handle;
  return 0;
}

int ktPKobj_Free(ktPKobj *handle) noexcept {
  return ktFreePKobj(handle);
}

void DeleteImp(ktPKobj *handle) noexcept {
  if (handle == nullptr) {
    return;
  }
  delete handle->imp_;
  handle->imp_ = nullptr;
}

// ktPKObjects

ktPKObjects::~ktPKObjects() {
  for (int i = 0; i < slotCount_; ++i) {
    ktFreePKobj(slots_[i]);
  }
  free(slots_);
}

int ktPKObjects::Add(ktPKobj *h) noexcept {
  if (h == nullptr) {
    return -1;
  }
  int free_slot = 0;
  while (free_slot < slotCount_ && slots_[free_slot] != nullptr) {
    ++free_slot;
  }
  // No empty slot was found; with 5 full slots free_slot is 5, a zeroed 10-slot array replaces the
  // old one, and slot 5 receives h.
  if (free_slot == slotCount_) {
    auto *grown = static_cast<ktPKobj **>(
        calloc(static_cast<size_t>(slotCount_ + kGrowBy), sizeof(ktPKobj *)));
    if (grown == nullptr) {
      return -1;
    }
    for (int i = 0; i < slotCount_; ++i) {
      grown[i] = slots_[i];
    }
    free(slots_);
    slots_ = grown;
    slotCount_ += kGrowBy;
  }
  slots_[free_slot] = h;
  AddRef(h);
  return 0;
}

int ktPKObjects::Remove(ktPKobj *h) noexcept {
  if (h == nullptr || slots_ == nullptr) {
    return -1;
  }
  int hole = 0;
  while (hole < slotCount_ && slots_[hole] != h) {
    ++hole;
  }
  if (hole == slotCount_) {
    return -1;
  }
  slots_[hole] = nullptr;
  // h may be deleted here, so only the slots are touched afterwards.
  ktFreePKobj(h);
  // Keep the occupied slots a packed prefix: the last one fills the hole.
  for (int last = slotCount_ - 1; last > hole; --last) {
    // Example: [A,B,C,-,-] removing A gives hole 0; C at slot 2 moves there, leaving [C,B,-,-,-].
    if (slots_[last] != nullptr) {
      slots_[hole] = slots_[last];
      slots_[last] = nullptr;
      break;
    }
  }
  return 0;
}

ktPKobj *ktPKObjects::Get(int i) const noexcept {
  if (i < 0 || i >= slotCount_) {
    return nullptr;
  }
  return slots_[i];
}

// ktPKObjects_iterator

ktPKobj *ktPKObjects_iterator::Current() const noexcept {
  return list_ == nullptr ? nullptr : list_->Get(index_);
}

void ktPKObjects_iterator::Next() noexcept {
  index_ = NextIndex(list_, index_);
}

// ktOCSP_iterator

ktPKobj *ktOCSP_iterator_imp::Current() const noexcept {
  return list_ == nullptr ? nullptr : list_->Get(index_);
}

void ktOCSP_iterator_imp::Next() noexcept {
  index_ = NextIndex(list_, index_);
}

// A failed nothrow allocation leaves imp_ NULL, which Current and Next check.
ktOCSP_iterator::ktOCSP_iterator(const ktPKObjects *list) noexcept
    : imp_(new (std::nothrow) ktOCSP_iterator_imp(list)) {}

ktOCSP_iterator::~ktOCSP_iterator() {
  delete imp_;
}

ktPKobj *ktOCSP_iterator::Current() const noexcept {
  return imp_ == nullptr ? nullptr : imp_->Current();
}

void ktOCSP_iterator::Next() noexcept {
  if (imp_ != nullptr) {
    imp_->Next();
  }
}
