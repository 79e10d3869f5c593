// What the PKCS#12 files of pki/ share with each other and nothing else.
#ifndef ZARIC_PKI_PKCS12_INTERNAL_H
#define ZARIC_PKI_PKCS12_INTERNAL_H

#include "platform/base/herror.h"

namespace zaric {

// The debug topic of PKCS#12 progress, and the sub-level of its lines.
inline constexpr const char kPkcs12Topic[] = "QVPKCS12";
inline constexpr int kPkcs12TopicLevel = 2;

}  // namespace zaric

// ZARIC_PKCS12_TOPIC writes a progress line under "QVPKCS12". The arguments
// are evaluated only when some topic is set to level 4 or more, so a quiet
// import pays one comparison per line.
#define ZARIC_PKCS12_TOPIC(...)                                                    \
  do {                                                                             \
    if (herror_topic_max_level.level >= 4) {                                       \
      herror_topic(zaric::kPkcs12Topic, zaric::kPkcs12TopicLevel, 0, __VA_ARGS__); \
    }                                                                              \
  } while (0)

#endif  // ZARIC_PKI_PKCS12_INTERNAL_H
