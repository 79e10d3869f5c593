// The ASN.1 round trips the fuzz targets make: what decoded must encode, the
// measuring and writing passes must agree, and a generated class's value must
// survive a deep copy, printing and a second decoding unchanged.
#ifndef ZARIC_FUZZ_ASN1_ROUNDTRIP_H
#define ZARIC_FUZZ_ASN1_ROUNDTRIP_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_buf.h"
#include "asn1/runtime/asn_type.h"
#include "asn1/runtime/asn_util.h"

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

// A Factory makes an empty object of one class. The round trip makes its
// objects through one, not through Clone: a subtype's Clone gives its
// run-time parent, and ENUMERATED refuses to be cloned.
using Factory = ktAsnType *(*)();

template <typename T>
ktAsnType *Make() {
  return new T;
}

// PrintSink returns the stream Print writes to (/dev/null), or NULL when it
// cannot be opened; it stays open for the process's life.
inline FILE *PrintSink() {
  static FILE *sink = fopen("/dev/null", "w");
  return sink;
}

// RoundTrip decodes |size| octets at |data| into a fresh object made by
// |make|. A failed decoding ends it quietly. After a success it aborts unless
// the value encodes with DER sorting (Encode's checks), a deep copy encodes to
// the same bytes, printing returns, and decoding that encoding into another
// fresh object re-encodes the same bytes once more. Copy and Print meet the
// values as peers sent them, so they are held to the same input.
inline void RoundTrip(Factory make, const uint8_t *data, size_t size) {
  std::unique_ptr<ktAsnType> first(make());
  if (ktASN_DecodeBuf(first.get(), data, static_cast<int>(size)) < 0) {
    return;
  }
  std::vector<uint8_t> once = Encode(*first, SetOrder::kDer);
  std::unique_ptr<ktAsnType> copy(first->Copy());
  if (copy == nullptr || Encode(*copy, SetOrder::kDer) != once) {
    abort();
  }
  if (PrintSink() != nullptr) {
    first->Print(PrintSink(), 0);
  }
  std::unique_ptr<ktAsnType> second(make());
  if (ktASN_DecodeBuf(second.get(), once.data(), static_cast<int>(once.size())) < 0) {
    abort();  // our own encoding must decode
  }
  if (Encode(*second, SetOrder::kDer) != once) {
    abort();
  }
}

// kMaxInput is the longest input the module targets decode: ktASN_DecodeBuf
// takes an int length, and longer inputs only slow the run down.
inline constexpr size_t kMaxInput = size_t{1} << 20;

// RoundTripEach is the body of a module target. It runs the ASN.1 modules'
// ordered start-up (once per process, so the ANY registry is filled), then
// RoundTrip of the whole input as each class of |makes| in turn. It returns
// false, having decoded nothing, when the input is longer than kMaxInput.
inline bool RoundTripEach(std::initializer_list<Factory> makes, const uint8_t *data, size_t size) {
  zaric::asn1_modules_init();
  if (size > kMaxInput) {
    return false;
  }
  for (Factory make : makes) {
    RoundTrip(make, data, size);
  }
  return true;
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_ASN1_ROUNDTRIP_H
