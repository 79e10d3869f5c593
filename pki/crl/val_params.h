// Validation parameters, the state of an asynchronous revocation check and
// the validation result codes with their texts. Certificate validation, the
// CRL cache and the OCSP client share them; the TLS layer and the secure
// channel read the codes and texts through this header.
//
// Nothing here locks or calls back: a parameter record and a check's state
// are used by one thread at a time.
#ifndef ZARIC_PKI_CRL_VAL_PARAMS_H
#define ZARIC_PKI_CRL_VAL_PARAMS_H

#include <cstdint>
#include <ctime>

class ktCerts;
struct ktd_env;

// ktValidationCode: the results of validation, the CRL cache and the OCSP
// client. 0 is success, -1 "pending"; every failure is negative.
enum ktValidationCode : int {
  kValOk = 0,
  kValAsync = -1,
  kValBadInput = -1000,
  kValNotYetValid = -999,
  kValExpired = -998,
  kValUnhandledCritical = -997,
  kValIssuerNotCA = -996,
  kValPathLenExceeded = -995,
  kValChainInconsistent = -994,
  kValBadSignature = -993,
  kValWrongKeyUsage = -992,
  kValRevoked = -991,
  kValNoValidCRL = -990,
  kValTimeout = -989,
  kValCABlocking = -988,  // no code path returns it; its text is "CA blocking error"
  kValNameConstraints = -987,
  kValCRLNotRetrieved = -986,
  kValCRLNotYetValid = -985,
  kValCRLExpired = -984,
  // The OCSP client's codes.
  kValOcspDecodeFailed = -983,
  kValOcspConnectFailed = -982,
  kValOcspMalformedRequest = -981,
  kValOcspInternalError = -980,
  kValOcspTryLater = -979,
  kValOcspSigRequired = -978,
  kValOcspUnauthorized = -977,
  kValOcspStatusUnknown = -975,
  kValOcspNoUrl = -974,
  kValOcspProcessFailed = -973,
  kValOcspNoResponderCert = -972,
  kValOcspResponseTooOld = -971,
  kValOcspInternal = -970,
  kValOcspPostFailed = -969,
  kValOcspEncodeFailed = -968,
  kValOcspGeneral = -967,
};

// ktValParams_rec: the eight words of a parameter record, in their order.
// A grace of -1 stands for its default (see the accessors of ktValParams).
struct ktValParams_rec {
  int crlUse;           // 0 turns revocation checking off unless forceCrl is set
  int forceCrl;         // forces revocation checking when crlUse is 0
  int certStartGrace;   // seconds before notBefore still accepted
  int certEndGrace;     // seconds after notAfter still accepted
  int crlStartGrace;    // seconds before a CRL's thisUpdate still accepted
  int crlEndGrace;      // seconds after a CRL's nextUpdate still accepted
  int checkThisUpdate;  // 0 or 1
  int checkNextUpdate;  // 0 or 1
};

// ktValParams: the validation parameters. Made with ktValParams_New (or
// directly) and owned by whoever made it; freed with ktValParams_Free.
class ktValParams {
 public:
  // The defaults: CRL use 1, forcing 0, every grace -1, both CRL time checks
  // on.
  ktValParams() noexcept;
  // The record from eight values; crl_use and the two check flags are
  // stored as 0 or 1, the others as given.
  ktValParams(int crl_use, int force_crl, int cert_start_grace, int cert_end_grace,
              int crl_start_grace, int crl_end_grace, int check_this_update,
              int check_next_update) noexcept;

  // Rec is the record as stored (graces may be -1).
  const ktValParams_rec &Rec() const noexcept { return rec_; }

  // ChecksRevocation is 1 when CRL use or its forcing is set, else 0.
  int ChecksRevocation() const noexcept;
  // The graces in seconds with -1 resolved: certificate start 7200,
  // certificate end 0, CRL start 600, CRL end 600.
  int CertStartGrace() const noexcept;
  int CertEndGrace() const noexcept;
  int CRLStartGrace() const noexcept;
  int CRLEndGrace() const noexcept;
  int CheckThisUpdate() const noexcept { return rec_.checkThisUpdate; }
  int CheckNextUpdate() const noexcept { return rec_.checkNextUpdate; }

  // SetCertStartGrace stores |seconds| as given (-1: the default).
  void SetCertStartGrace(int seconds) noexcept { rec_.certStartGrace = seconds; }
  // SetCheckThisUpdate and SetCheckNextUpdate store |on| as 0 or 1.
  void SetCheckThisUpdate(int on) noexcept { rec_.checkThisUpdate = on != 0 ? 1 : 0; }
  void SetCheckNextUpdate(int on) noexcept { rec_.checkNextUpdate = on != 0 ? 1 : 0; }

  // Copy replaces all eight words with |from|'s.
  void Copy(const ktValParams &from) noexcept { rec_ = from.rec_; }

 private:
  ktValParams_rec rec_;
};

// ktValParams_New returns a record with the defaults (the caller owns it),
// NULL when memory runs out. ktValParams_Free frees it; NULL is ignored.
// ktValParams_Copy copies all eight words of |from| into |to|; nothing when
// either is NULL.
ktValParams *ktValParams_New() noexcept;
void ktValParams_Free(ktValParams *params) noexcept;
void ktValParams_Copy(ktValParams *to, const ktValParams *from) noexcept;

// ktValidationCallback: how an asynchronous check reports, once, to its
// caller: (result, 0, failing chain index, valid until (-1 unknown), the
// caller's opaque).
typedef void (*ktValidationCallback)(int result, int reserved, int failing_index,
                                     time_t valid_until, void *opaque);

// kValidationMaskBits: the chain positions a pending mask can hold. A check
// of a longer chain fails with kValBadInput before anything is posted.
inline constexpr int kValidationMaskBits = 32;

// ktValidationStat: the state of one asynchronous revocation check. It owns
// |chain| (its own copy) and is freed by whoever ends the check last.
class ktValidationStat {
 public:
  ktValidationStat() noexcept = default;
  ktValidationStat(const ktValidationStat &) = delete;
  ktValidationStat &operator=(const ktValidationStat &) = delete;
  // The destructor frees the chain.
  virtual ~ktValidationStat();

  ktCerts *chain = nullptr;                 // owned copy of the chain checked
  uint32_t pending = 0;                     // bit n while position n is being answered
  void *opaque = nullptr;                   // the caller's, handed back to |callback|
  ktValidationCallback callback = nullptr;  // NULL once it was called or dropped
  int error = 0;                            // the code to report
  int failingIndex = 0;                     // the chain index |error| belongs to
  time_t validUntil = -1;                   // -1 until known
};

// ktValidationEarlierUntil returns the earlier of two valid-until times:
// |candidate| 0 or below adds nothing, and |current| -1 stands for "not
// known yet".
inline time_t ktValidationEarlierUntil(time_t current, time_t candidate) noexcept {
  if (candidate <= 0) {
    return current;
  }
  return current == -1 || candidate < current ? candidate : current;
}

// ktValidationStat_opaque: the context of one fetch or request of a check:
// the state (not owned), the chain position it answers for and the event
// environment it runs on.
class ktValidationStat_opaque {
 public:
  ktValidationStat_opaque() noexcept = default;
  ktValidationStat_opaque(const ktValidationStat_opaque &) = delete;
  ktValidationStat_opaque &operator=(const ktValidationStat_opaque &) = delete;
  virtual ~ktValidationStat_opaque();

  ktValidationStat *stat = nullptr;
  int position = 0;
  ktd_env *env = nullptr;  // NULL: the platform's default
};

// ktValidationErrorText returns the constant table text of |code|, or
// "validation general error" for a code without one.
const char *ktValidationErrorText(int code) noexcept;

// ktValidationText writes the detailed text of |code| for the user into
// |buf| (|size| bytes, always terminated), cut to fit. When |index| names a
// certificate of |chain| (NULL: none) that certificate supplies the times,
// the extension and the issuer of the text; when it has a subject DN text
// and room is left, that text follows, cut to fit. A code without detailed
// text gives "Unknown problem. rc = <code> ". Returns |buf|; NULL (nothing
// written) for a NULL |buf| or a |size| of 0 or less.
char *ktValidationText(const ktCerts *chain, int code, int index, char *buf, int size) noexcept;

#endif  // ZARIC_PKI_CRL_VAL_PARAMS_H
