// Fuzz target: the generated OCSP classes. Every input is decoded as a
// request, as a response and as a basic response (what a response's octets
// hold). Each success goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/modules/asn1_modules.h"
#include "asn1/ocsp/ocsp.h"
#include "fuzz/asn1_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    zaric::asn1_modules_init();
    return true;
  }();
  (void)ready;
  if (size > (1u << 20)) {
    return 0;
  }
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_OCSPRequest>, data, size);
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_OCSPResponse>, data, size);
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_BasicOCSPResponse>, data, size);
  return 0;
}
