// ExtArray: a growable array of pointers whose element access grows it.
#include "platform/base/ext_array.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

struct ExtArray_imp {
  void **entries;
  int capacity;
};

namespace {

constexpr int kDefaultCapacity = 100;

}  // namespace

ExtArray::ExtArray(int capacity) : imp_(new (std::nothrow) ExtArray_imp{nullptr, 0}) {
  if (imp_ == nullptr) {
    return;
  }
  if (capacity == -1) {
    capacity = kDefaultCapacity;
  }
  if (capacity > 0) {
    imp_->entries = static_cast<void **>(calloc(static_cast<size_t>(capacity), sizeof(void *)));
    if (imp_->entries != nullptr) {
      imp_->capacity = capacity;
    }
  }
}

ExtArray::~ExtArray() {
  if (imp_ != nullptr) {
    free(imp_->entries);
    delete imp_;
  }
}

void **ExtArray::at(int index) {
  if (index < 0 || imp_ == nullptr) {
    return nullptr;
  }
  if (index >= imp_->capacity) {
    // Twice the index, as the array always grew, but at least far enough to
    // hold the index itself (index 0 of an empty array).
    int64_t wanted = static_cast<int64_t>(index) * 2;
    if (wanted < static_cast<int64_t>(index) + 1) {
      wanted = static_cast<int64_t>(index) + 1;
    }
    if (wanted > INT_MAX) {
      wanted = INT_MAX;
    }
    size_t capacity = static_cast<size_t>(wanted);
    auto *entries = static_cast<void **>(realloc(imp_->entries, capacity * sizeof(void *)));
    if (entries == nullptr) {
      return nullptr;
    }
    memset(entries + imp_->capacity, 0,
           (capacity - static_cast<size_t>(imp_->capacity)) * sizeof(void *));
    imp_->entries = entries;
    imp_->capacity = static_cast<int>(capacity);
  }
  return &imp_->entries[index];
}

int ExtArray::capacity() const {
  return imp_ != nullptr ? imp_->capacity : 0;
}
