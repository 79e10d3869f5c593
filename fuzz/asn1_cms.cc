// Fuzz target: the generated CMS classes. Every input is decoded as a content
// information, which reaches signed, enveloped and encrypted data through the
// ANY registry, and as a stored certificate sequence, a list decoded on its
// own. Each success goes through the round trip of fuzz/asn1_roundtrip.h.
#include <cstddef>
#include <cstdint>

#include "asn1/cms/cms.h"
#include "asn1/modules/asn1_modules.h"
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
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_ContentInfo>, data, size);
  zaric_fuzz::RoundTrip(zaric_fuzz::Make<ktASN_CertificateSequence>, data, size);
  return 0;
}
