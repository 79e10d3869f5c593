// Fuzz target: the generated PKCS#12 classes. Every input is decoded as a
// PFX, and as the two lists an importer decodes on their own from id-data
// octets: the authenticated safes and a safe contents, whose bags reach the
// key, certificate and CRL classes through the ANY registry. Each success
// goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/pkcs12/pkcs12.h"
#include "fuzz/asn1_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using zaric_fuzz::Make;
  zaric_fuzz::RoundTripEach(
      {Make<ktASN_PFX>, Make<ktASN_AuthenticatedSafes>, Make<ktASN_SafeContents>}, data, size);
  return 0;
}
