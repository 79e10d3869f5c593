// The encoding half of the ASN.1 round trips the fuzz targets make: what
// decoded must encode, and the measuring and writing passes must agree.
#ifndef ZARIC_FUZZ_ASN1_ROUNDTRIP_H
#define ZARIC_FUZZ_ASN1_ROUNDTRIP_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asn1/runtime/asn_buf.h"
#include "asn1/runtime/asn_type.h"

namespace zaric_fuzz {

// How Encode orders the elements of a SET OF: as they stand, or sorted as
// DER wants them.
enum class SetOrder { kAsGiven, kDer };

// Encode writes |value| in |order| and returns the octets. It aborts when the
// value does not encode, or when writing gives another length than measuring
// did or meets a write error.
inline std::vector<uint8_t> Encode(ktAsnType &value, SetOrder order) {
  const int der_sort = order == SetOrder::kDer ? 1 : 0;
  ktAsnWriteBuf measure;
  measure.Reset();
  measure.SetDerSort(der_sort);
  int measured = value.BEnc(measure);
  if (measured < 0) {
    abort();  // what decoded must encode
  }
  // One octet more than needed, so that the storage is never empty.
  std::vector<uint8_t> storage(static_cast<size_t>(measured) + 1);
  ktAsnWriteBuf b(storage.data(), measured);
  b.Reset();
  b.SetDerSort(der_sort);
  int written = value.BEnc(b);
  if (written != measured || b.DataLen() != measured || b.WriteError() != 0) {
    abort();
  }
  return std::vector<uint8_t>(b.Data(), b.Data() + b.DataLen());
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_ASN1_ROUNDTRIP_H
