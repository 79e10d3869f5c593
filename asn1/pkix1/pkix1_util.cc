/*
 * Connects the certificate module's types to run-time helpers. A certificate time is dispatched on
 * its choice to the UTCTime or GeneralizedTime text converter. An algorithm identifier is built
 * from an OID copy and an ANY that holds either a copy of the given parameters or a new NULL.
 */
#include "asn1/pkix1/pkix1_util.h"

#include <new>

#include "asn1/runtime/asn_util.h"
#include "platform/base/herror.h"

time_t ktASN_Time2time(const ktASN_Time *time) noexcept {
  if (time == nullptr) {
    return -1;
  }
  switch (time->choiceId) {
    case 0: {
      // A choice left without its value (Clear, a failed decode) has no time.
      const auto *utc = static_cast<const ktAsnUTCTime *>(time->value);
      if (utc == nullptr) {
        return -1;
      }
      return ktASN_UTCTime2time(reinterpret_cast<const char *>(utc->Octets()), utc->Length());
    }
    case 1: {
      const auto *general = static_cast<const ktAsnGeneralizedTime *>(time->value);
      if (general == nullptr) {
        return -1;
      }
      return ktASN_GeneralizedTime2time(reinterpret_cast<const char *>(general->Octets()),
                                        general->Length());
    }
    default:
      HERROR_DEBUG(0, "ktASN_Time2time: unknown time type %d", time->choiceId);
      return -1;
  }
}

ktASN_AlgorithmIdentifier *ktASN_NewAlgorithmIdentifier(const ktAsnOid &oid,
                                                        const ktAsnType *parameters) noexcept {
  auto *id = new (std::nothrow) ktASN_AlgorithmIdentifier;
  if (id == nullptr) {
    return nullptr;
  }
  id->algorithm.AssignOctets(oid);
  id->parameters = new (std::nothrow) ktAsnAny;
  ktAsnType *value = parameters != nullptr ? parameters->Copy() : new (std::nothrow) ktAsnNull;
  // AssignOctets reports no failed allocation: a copy shorter than its
  // source shows one.
  if (id->parameters == nullptr || value == nullptr ||
      (oid.Length() > 0 && id->algorithm.Length() != oid.Length())) {
    // The ANY does not hold the value yet, so it is deleted on its own here; SetValue runs only
    // after every check has passed.
    delete value;
    delete id;
    return nullptr;
  }
  id->parameters->SetValue(value);
  return id;
}
