// Fuzz target: the generated certificate, CRL, extension and miscellaneous
// classes. Every input is decoded as a certificate and as a CRL; the first
// byte also picks one class of the extension and miscellaneous modules, which
// decodes the rest. A success is re-encoded with DER sorting: the measuring
// and writing passes must agree, a deep copy must encode to the same bytes,
// the value must print, and decoding that encoding again must give the same
// bytes once more.
#include <cstddef>
#include <cstdint>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "fuzz/asn1_roundtrip.h"

namespace {

using zaric_fuzz::Factory;
using zaric_fuzz::Make;
using zaric_fuzz::RoundTrip;

// The classes the first byte picks from: the extension module's sixteen and
// the miscellaneous module's five.
constexpr Factory kPicks[] = {
    Make<ktASN_KeyUsage>,
    Make<ktASN_ReasonFlags>,
    Make<ktASN_CRLReason>,
    Make<ktASN_AnotherName>,
    Make<ktASN_EDIPartyName>,
    Make<ktASN_GeneralName>,
    Make<ktASN_GeneralNames>,
    Make<ktASN_AccessDescription>,
    Make<ktASN_DistributionPointName>,
    Make<ktASN_DistributionPoint>,
    Make<ktASN_AuthorityKeyIdentifier>,
    Make<ktASN_BasicConstraints>,
    Make<ktASN_CRLDistPointsSyntax>,
    Make<ktASN_ExtKeyUsageSyntax>,
    Make<ktASN_AuthorityInfoAccessSyntax>,
    Make<ktASN_IssuingDistributionPoint>,
    Make<ktASN_Attributes>,
    Make<ktASN_Signed>,
    Make<ktASN_DigestInfo>,
    Make<ktASN_PrivateKeyInfo>,
    Make<ktASN_EncryptedPrivateKeyInfo>,
};
constexpr size_t kPickCount = sizeof(kPicks) / sizeof(kPicks[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!zaric_fuzz::RoundTripEach({Make<ktASN_Certificate>, Make<ktASN_CertificateList>}, data,
                                 size) ||
      size == 0) {
    return 0;
  }
  RoundTrip(kPicks[data[0] % kPickCount], data + 1, size - 1);
  return 0;
}
