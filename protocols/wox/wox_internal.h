// What the files of the URL-categorisation library share inside: the reader
// of a mask field and the adding of a cache entry read from a reply.
#ifndef ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H
#define ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H

#include <cstdint>

#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_dg.h"

namespace zaric {

// A mask as read from a datagram: its bytes (in the payload, or one static
// zero byte for the empty mask) and its length in bits.
struct WoxMask {
  const unsigned char *bytes = nullptr;
  int bits = 0;
};

// wox_read_mask reads a 'b' field at the read position. A block of no
// bytes, also the NULL block, is the empty mask (one zero byte, 8 bits).
// False when the field cannot be read, or when its bit count (8 times its
// bytes, counted in 64 bits) does not fit an int.
bool wox_read_mask(ZaricDatagram *dg, WoxMask *out) noexcept;

// wox_add_cache_entry is wox_add_to_cache_info for the reply reader, with
// the address as the received 32-bit word (network order) instead of its
// dotted text: the same entry, the same messages and result, without
// writing the text and parsing it back (a word's text always parses, to the
// word). The debug line's text is made only when debug output is on.
int wox_add_cache_entry(WoxCacheInfo *cache, const char *locator, uint32_t ip, int port,
                        const unsigned char *mask, int mask_len, int mask_type) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H
