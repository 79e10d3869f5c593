// What the certificate files share: the indentation and formatted appends of
// their printers.
#ifndef ZARIC_PKI_CERTS_CERT_INTERNAL_H
#define ZARIC_PKI_CERTS_CERT_INTERNAL_H

#include <cstdint>
#include <string>

#include "platform/base/herror.h"

class KtStream;

namespace zaric {

// The content octets of the extension identifiers that the parser and
// composer tables name: constant bytes rather than the module constants, so
// that the tables are plain data with nothing to build at start-up.
namespace ext_oid {
inline constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};  // 2.5.29.19
inline constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};          // 2.5.29.15
inline constexpr uint8_t kOidCRLdp[] = {0x55, 0x1D, 0x1F};             // 2.5.29.31
inline constexpr uint8_t kOidSubjAltName[] = {0x55, 0x1D, 0x11};       // 2.5.29.17
inline constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};       // 2.5.29.37
inline constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};      // 2.5.29.14
inline constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};    // 2.5.29.35
// 1.3.6.1.5.5.7.1.1
inline constexpr uint8_t kOidAIA[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
}  // namespace ext_oid

// tabs returns |n| TAB characters (none for a negative count, at most 64).
std::string tabs(int n);

// stream_printf formats one piece of text and appends it to |s|; nothing for
// a NULL stream. Text that memory cannot hold is dropped.
void stream_printf(KtStream *s, const char *format, ...) noexcept ZARIC_PRINTF(2, 3);

}  // namespace zaric

#endif  // ZARIC_PKI_CERTS_CERT_INTERNAL_H
