// Fuzz target: the generated PKCS#12 classes. Every input is decoded as a
// PFX, and as the two lists an importer decodes on their own from id-data
// octets: the authenticated safes and a safe contents, whose bags reach the
// key, certificate and CRL classes through the ANY registry. Each success
// goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/modules/asn1_modules.h"
#include "asn1/pkcs12/pkcs12.h"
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
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_PFX>, data, size);
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_AuthenticatedSafes>, data, size);
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_SafeContents>, data, size);
  return 0;
}
