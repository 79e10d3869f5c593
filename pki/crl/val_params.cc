// Validation parameters and the texts of the validation result codes.
#include "pki/crl/val_params.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "asn1/runtime/asn_util.h"
#include "pki/certs/certs.h"

namespace {

// The graces a stored -1 stands for.
constexpr int kDefaultCertStartGrace = 7200;
// Only -1 selects this default, so a certificate with a stored end grace of -1 gets no slack at
// all after notAfter.
constexpr int kDefaultCertEndGrace = 0;
constexpr int kDefaultCRLGrace = 600;

// Only the exact value -1 is replaced. Resolve(-1, 600) gives 600 and Resolve(0, 600) gives 0, so
// a stored 0 means no grace rather than the default, and other negatives pass through unchanged.
int Resolve(int seconds, int fallback) {
  return seconds == -1 ? fallback : seconds;
}

// A code paired with a constant text. Both tables below are searched in order by Lookup, so the
// first entry for a code wins.
struct CodeText {
  int code;
  const char *text;
};

// The table texts (ktValidationResults), 19 entries.
constexpr CodeText kValidationResults[] = {
    {kValOk, "validate certifcate OK"},
    {kValAsync, "validate certificate async"},
    {kValBadInput, "validate bad input"},
    {kValNotYetValid, "The certificate is not valid yet"},
    {kValExpired, "Certificate expired"},
    {kValUnhandledCritical, "Unhandled critical extension"},
    {kValIssuerNotCA, "Certificate issuer is not a CA"},
    {kValPathLenExceeded,
     "The certificate's path length constraint has been exceeded. Please contact your "
     "administrator for an updated certificate (err -995)"},
    {kValChainInconsistent, "Certificate chain is inconsistent "},
    {kValBadSignature, "Bad certificate signature"},
    {kValWrongKeyUsage, "Wrong certificate key usage"},
    {kValRevoked, "Certificate revoked"},
    {kValNoValidCRL, "No Valid CRL."},
    {kValTimeout, "Validation timeout"},
    {kValCABlocking, "CA blocking error"},
    {kValNameConstraints, "Certificate name constraints failed"},
    {kValCRLNotRetrieved, "Could not retrieve CRL."},
    {kValCRLNotYetValid,
     "CRL is not yet valid. Make sure that the time, daylight saving time and date on your "
     "machine are well configured."},
    {kValCRLExpired,
     "CRL has expired. Make sure that:\n- The time, daylight saving time and date on your "
     "machine are well configured.\n- The CA has issued and published a valid CRL."},
};

// The detailed texts that need nothing from the certificate. The CRL time
// texts are the table's.
constexpr CodeText kFixedTexts[] = {
    {kValBadInput, "Internal error when handling certificate. "},
    {kValChainInconsistent, "Certificate chain is inconsistent. "},
    {kValBadSignature, "Certificate is badly signed. "},
    {kValWrongKeyUsage, "Certificate does not contain the required key usage. "},
    {kValRevoked, "Certificate is revoked. "},
    {kValNoValidCRL, "No Valid CRL."},
    {kValTimeout, "Validation timed out."},
    {kValNameConstraints, "Name constraints checking failed."},
    {kValCRLNotRetrieved, "Could not retrieve CRL."},
    {kValCRLNotYetValid, kValidationResults[17].text},
    {kValCRLExpired, kValidationResults[18].text},
    {kValOcspDecodeFailed, "Decoding reply failed."},
    {kValOcspConnectFailed,
     "Problems connecting to the OCSP server. Make sure the server is up and running."},
    {kValOcspMalformedRequest, "OCSP responder returned a 'malformed request' status reply."},
    {kValOcspInternalError, "The OCSP responder returned an 'internal error' status reply."},
    {kValOcspTryLater, "OCSP responder returned a 'try later' status reply."},
    {kValOcspSigRequired, "OCSP responder returned a 'signature required' status reply."},
    {kValOcspUnauthorized, "OCSP responder returned an 'unauthorized' status reply."},
    {kValOcspStatusUnknown, "The status of the checked certificate is unknown."},
    {kValOcspNoUrl, "No URL to address the OCSP request to."},
    {kValOcspProcessFailed, "Failed to process the OCSP response."},
    {kValOcspNoResponderCert, "OCSP response is missing the responder's certificate."},
    {kValOcspResponseTooOld, "OCSP response time obsolete. Response considered unreliable."},
    {kValOcspInternal, "Internal Error."},
    {kValOcspPostFailed, "Filed to post an OCSP request to the OCSP responder."},
    {kValOcspEncodeFailed, "Failed to encode data."},
};

// Linear search over |count| entries. It returns nullptr for a code not in the table, and each
// caller supplies its own fallback text.
const char *Lookup(const CodeText *table, size_t count, int code) {
  for (size_t i = 0; i < count; i++) {
    if (table[i].code == code) {
      return table[i].text;
    }
  }
  return nullptr;
}

// DetailedText writes the detailed text of |code| into |buf| (cut to
// |size|), using |cert| where the text names its parts.
void DetailedText(const ktCert *cert, int code, char *buf, size_t size) {
  // Every certificate-specific branch below checks imp for null, so a missing certificate, or one
  // whose Cert() is null, still gets a generic sentence.
  const ktCert_imp *imp = cert != nullptr ? cert->Cert() : nullptr;
  char when[64];
  switch (code) {
    case kValNotYetValid:
      if (imp == nullptr) {
        snprintf(buf, size, "Certificate is not yet valid. ");
        return;
      }
      // The time text goes into the local |when| buffer and is then embedded in the sentence, cut
      // to |size| by snprintf.
      ktCtime_no_nl(imp->notBefore, when);
      snprintf(buf, size, "Certificate will be valid only from %s. ", when);
      return;
    case kValExpired:
      if (imp == nullptr) {
        snprintf(buf, size, "Certificate has expired. ");
        return;
      }
      ktCtime_no_nl(imp->notAfter, when);
      snprintf(buf, size, "Certificate has expired in %s. ", when);
      return;
    case kValUnhandledCritical:
      // Both a missing certificate and a certificate without a recorded unhandled extension fall
      // back to the sentence without an OID.
      if (imp == nullptr || imp->unhandledCritical == nullptr) {
        snprintf(buf, size, "Certificate contains an unkown critical extension. ");
        return;
      }
      {
        qvString oid;
        // An empty conversion result is printed as "" rather than passing a null pointer to %s.
        AsnOid2ktString(oid, *imp->unhandledCritical);
        snprintf(buf, size, "Certificate contains an unkown critical extension - %s. ",
                 oid.c_str() != nullptr ? oid.c_str() : "");
      }
      return;
    case kValIssuerNotCA: {
      const char *issuer =
          imp != nullptr && imp->issuer != nullptr ? imp->issuer->GetString() : nullptr;
      if (issuer == nullptr) {
        snprintf(buf, size, "Issuer in not a CA. ");
        return;
      }
      // The precision caps the issuer DN at 255 bytes, so a long DN cannot push the rest of the
      // sentence out of |buf| on its own.
      snprintf(buf, size, "Issuer %.255s is not a CA. ", issuer);
      return;
    }
    case kValPathLenExceeded:
      // |code| is always kValPathLenExceeded here, so the text ends "(err -995)", the same as the
      // constant table entry.
      snprintf(buf, size,
               "The certificate's path length constraint has been exceeded. Please contact your "
               "administrator for an updated certificate (err %d)",
               code);
      return;
    default:
      break;
  }
  // Reached by every code the switch does not format itself. Codes in neither place, such as
  // kValOk, kValCABlocking or kValOcspGeneral (-967), fall through to "Unknown problem. rc = -967
  // ".
  const char *text = Lookup(kFixedTexts, sizeof(kFixedTexts) / sizeof(kFixedTexts[0]), code);
  if (text != nullptr) {
    snprintf(buf, size, "%s", text);
    return;
  }
  snprintf(buf, size, "Unknown problem. rc = %d ", code);
}

}  // namespace

// The graces are stored as -1, so Rec() shows -1 while the accessors report the resolved seconds.
ktValParams::ktValParams() noexcept : ktValParams(1, 0, -1, -1, -1, -1, 1, 1) {}

// Only the three flags are normalised to 0 or 1. Grace values, including negatives other than -1,
// are stored exactly as passed.
ktValParams::ktValParams(int crl_use, int force_crl, int cert_start_grace, int cert_end_grace,
                         int crl_start_grace, int crl_end_grace, int check_this_update,
                         int check_next_update) noexcept
    : rec_{crl_use != 0 ? 1 : 0,
           force_crl,
           cert_start_grace,
           cert_end_grace,
           crl_start_grace,
           crl_end_grace,
           check_this_update != 0 ? 1 : 0,
           check_next_update != 0 ? 1 : 0} {}

// Revocation is checked when either word is non-zero: crlUse 0 with forceCrl 1 still gives 1.
int ktValParams::ChecksRevocation() const noexcept {
  return rec_.crlUse != 0 || rec_.forceCrl != 0 ? 1 : 0;
}

int ktValParams::CertStartGrace() const noexcept {
  return Resolve(rec_.certStartGrace, kDefaultCertStartGrace);
}

int ktValParams::CertEndGrace() const noexcept {
  return Resolve(rec_.certEndGrace, kDefaultCertEndGrace);
}

int ktValParams::CRLStartGrace() const noexcept {
  return Resolve(rec_.crlStartGrace, kDefaultCRLGrace);
}

int ktValParams::CRLEndGrace() const noexcept {
  return Resolve(rec_.crlEndGrace, kDefaultCRLGrace);
}

// The nothrow new turns an allocation failure into a nullptr return instead of an exception, which
// keeps the noexcept promise.
ktValParams *ktValParams_New() noexcept {
  return new (std::nothrow) ktValParams();
}

// Deleting nullptr is a no-op in C++, which is what makes a NULL argument harmless here.
void ktValParams_Free(ktValParams *params) noexcept {
  delete params;
}

void ktValParams_Copy(ktValParams *to, const ktValParams *from) noexcept {
  if (to != nullptr && from != nullptr) {
    to->Copy(*from);
  }
}

// The chain is the state's own copy, so it is released with the state. A chain shared elsewhere
// must not be stored here.
ktValidationStat::~ktValidationStat() {
  ktCerts_Free(chain);
}

ktValidationStat_opaque::~ktValidationStat_opaque() = default;

// The constant table covers only 0, -1 and -1000 to -984. Every OCSP code, for example -983, gets
// "validation general error" here even though ktValidationText has a detailed sentence for it.
const char *ktValidationErrorText(int code) noexcept {
  const char *text =
      Lookup(kValidationResults, sizeof(kValidationResults) / sizeof(kValidationResults[0]), code);
  return text != nullptr ? text : "validation general error";
}

// A null |buf| or a non-positive |size| returns before anything is written, so |buf| is left
// untouched.
char *ktValidationText(const ktCerts *chain, int code, int index, char *buf, int size) noexcept {
  if (buf == nullptr || size <= 0) {
    return nullptr;
  }
  // A negative |index| or a null chain means no certificate, and the text then falls back to its
  // generic forms.
  const ktCert *cert = chain != nullptr && index >= 0 ? chain->Get(index) : nullptr;
  DetailedText(cert, code, buf, static_cast<size_t>(size));
  const ktDN *subject = cert != nullptr ? cert->Subject() : nullptr;
  const char *dn = subject != nullptr ? subject->GetString() : nullptr;
  size_t used = strlen(buf);
  // The subject is appended only if at least one character plus the terminator still fits. With
  // size 64 and 62 bytes used, one character of the DN is added; with 63 used, nothing is.
  if (dn != nullptr && used + 1 < static_cast<size_t>(size)) {
    snprintf(buf + used, static_cast<size_t>(size) - used, "%s", dn);
  }
  return buf;
}
