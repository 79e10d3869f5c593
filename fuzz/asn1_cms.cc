// Fuzz target: the generated CMS classes. Every input is decoded as a content
// information, which reaches signed, enveloped and encrypted data through the
// ANY registry, and as a stored certificate sequence, a list decoded on its
// own. Each success goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/cms/cms.h"
#include "fuzz/asn1_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using zaric_fuzz::Make;
  zaric_fuzz::RoundTripEach({Make<ktASN_ContentInfo>, Make<ktASN_CertificateSequence>}, data, size);
  return 0;
}
