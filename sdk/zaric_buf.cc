/*
 * ZaricBuf wraps a block of memory owned by the caller, together with its size and a single
 * position. Each fragment call reads from or writes to that position and then advances it, while
 * zaric_buf_unget moves it back. Reads and writes therefore share one cursor. The wrapper never
 * copies or frees the block, and destroying it frees only the wrapper.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/base/herror.h"
#include "sdk/zaric_dg.h"

ZaricBuf *zaric_buf_create(void *data, uint32_t size) noexcept {
  auto *buf = static_cast<ZaricBuf *>(calloc(1, sizeof(ZaricBuf)));
  // A block that is not there cannot be cut or filled.
  if (buf == nullptr || (data == nullptr && size != 0)) {
    HERROR_DEBUG(0, "zaric_buf_create: Failed to create ZaricBuf");
    free(buf);
    return nullptr;
  }
  buf->data = static_cast<uint8_t *>(data);
  buf->size = size;
  return buf;
}

void zaric_buf_destroy(ZaricBuf *buf) noexcept {
  if (buf == nullptr) {
    return;
  }
  buf->data = nullptr;
  buf->size = 0;
  buf->position = 0;
  free(buf);
}

uint32_t zaric_buf_get_next_fragment(ZaricBuf *buf, uint8_t **out, uint32_t max_len) noexcept {
  if (buf == nullptr || out == nullptr || max_len == 0) {
    // The line calls the out pointer "buf" and prints it: text and
    // arguments are kept as they are, like every line the SDK writes.
    HERROR_DEBUG(0, "zaric_buf_get_next_fragment: Invalid arguments: buf=0X%" PRIxPTR " ; len=%u",
                 zaric::ptr_value(out), max_len);
    return 0;
  }
  // For example, with size 10, position 8 and max_len 5, left is 2. The call returns 2, points
  // *out at byte 8 and moves the position to 10. Once left is 0, *out points at the end of the
  // block and 0 is returned.
  uint32_t left = buf->position < buf->size ? buf->size - buf->position : 0;
  uint32_t n = left < max_len ? left : max_len;
  *out = std::span<uint8_t>(buf->data, buf->size).subspan(buf->size - left).data();
  buf->position += n;
  return n;
}

uint32_t zaric_buf_unget(ZaricBuf *buf, uint32_t length) noexcept {
  if (buf == nullptr) {
    return 0;
  }
  // The position can never go below 0. The return value is how far it actually moved back.
  uint32_t n = length < buf->position ? length : buf->position;
  buf->position -= n;
  return n;
}

uint32_t zaric_buf_get_data(ZaricBuf *buf, uint8_t **out) noexcept {
  if (buf == nullptr) {
    return 0;
  }
  if (out != nullptr) {
    *out = buf->data;
  }
  return buf->size;
}

int zaric_buf_set_next_fragment(ZaricBuf *buf, const void *src, uint32_t length) noexcept {
  // An empty write succeeds even when buf is NULL.
  if (src == nullptr || length == 0) {
    return 0;
  }
  if (buf == nullptr) {
    return -1;
  }
  uint32_t left = buf->position < buf->size ? buf->size - buf->position : 0;
  // A write that does not fit copies nothing and leaves the position unchanged.
  if (length > left) {
    HERROR_DEBUG(0,
                 "zaric_buf_set_next_fragment: No space left in buffer for new buffer:left=%u ; "
                 "asked=%u",
                 left, length);
    return -1;
  }
  memcpy(std::span<uint8_t>(buf->data, buf->size).subspan(buf->position, length).data(), src,
         length);
  buf->position += length;
  return 0;
}
