// What the two sides of the URL-categorisation library share inside: the
// reader of a mask field and the call of a handler under a comm hold.
#ifndef ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H
#define ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H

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

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_WOX_WOX_INTERNAL_H
