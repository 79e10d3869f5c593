#include "platform/containers/kt_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kInitialSize = 512;

}  // namespace

KtStream::KtStream() noexcept : imp_(nullptr) {
  auto *imp = static_cast<KtStream_imp *>(malloc(sizeof(KtStream_imp)));
  char *storage = static_cast<char *>(malloc(kInitialSize));
  if (imp == nullptr || storage == nullptr) {
    free(imp);
    free(storage);
    return;
  }
  storage[0] = '\0';
  imp->start = storage;
  imp->end = storage + kInitialSize;
  imp->pos = storage;
  imp_ = imp;
}

KtStream::~KtStream() {
  if (imp_ != nullptr) {
    free(imp_->start);
    free(imp_);
  }
}

void KtStream::append(const char *text) noexcept {
  if (imp_ == nullptr || text == nullptr) {
    return;
  }
  size_t len = strlen(text);
  size_t used = static_cast<size_t>(imp_->pos - imp_->start);
  size_t size = static_cast<size_t>(imp_->end - imp_->start);
  // The text and its terminator must fit: double while the write position
  // plus the text's length reaches the end of the storage. A text this close
  // to SIZE_MAX would overflow that doubling; no storage could hold it anyway.
  if (len > SIZE_MAX / 4 - used) {
    return;
  }
  // A text taken from this stream's own storage moves with it.
  uintptr_t at = reinterpret_cast<uintptr_t>(text);
  uintptr_t start = reinterpret_cast<uintptr_t>(imp_->start);
  bool own = at >= start && at < reinterpret_cast<uintptr_t>(imp_->end);
  size_t own_offset = own ? at - start : 0;
  size_t new_size = size;
  while (used + len >= new_size) {
    new_size *= 2;
  }
  if (new_size != size) {
    char *storage = static_cast<char *>(realloc(imp_->start, new_size));
    if (storage == nullptr) {
      return;
    }
    imp_->start = storage;
    imp_->end = storage + new_size;
    imp_->pos = storage + used;
    if (own) {
      text = storage + own_offset;
    }
  }
  memmove(imp_->pos, text, len + 1);
  imp_->pos += len;
}

const char *KtStream::data() const noexcept {
  return imp_ != nullptr ? imp_->start : "";
}

size_t KtStream::length() const noexcept {
  return imp_ != nullptr ? static_cast<size_t>(imp_->pos - imp_->start) : 0;
}
