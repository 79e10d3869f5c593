// Fuzz target: the generated OCSP classes. Every input is decoded as a
// request, as a response and as a basic response (what a response's octets
// hold). Each success goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/ocsp/ocsp.h"
#include "fuzz/asn1_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using zaric_fuzz::Make;
  zaric_fuzz::RoundTripEach(
      {Make<ktASN_OCSPRequest>, Make<ktASN_OCSPResponse>, Make<ktASN_BasicOCSPResponse>}, data,
      size);
  return 0;
}
