/*
 * Maps each authentication error code to its fixed text by a linear search of one table; a code
 * with no entry gets a shared fallback text.
 */
#include "securechannel/store/auth_errors.h"

namespace {

// One table row: an error code and the static text returned for it.
struct CodeText {
  int code;
  const char *text;
};

// The texts as peers and operators know them; a trailing blank, a doubled
// blank and the misspellings are kept on purpose.
constexpr CodeText kTexts[] = {
    {kVixAuthInternal, "authentication handler internal error"},
    {kVixAuthSslLayer, "ssl layer error"},
    {kVixAuthPeerNameNotFound, "peer name wasn't found in authentication files"},
    {kVixAuthMyNameNotFound, "the name of this machine was not found in authentication files "},
    {kVixAuthPeerKeysNotFound, "the peer keys were not found in  authentication files"},
    {kVixAuthMyKeysNotFound, "tne keys of this machine was not found in authentication files"},
    {kVixAuthPeerAlreadyHasKeys,
     "trying to negotiate about keys, but peer already has keys in authentication files"},
    {kVixAuthWriteFailed, "failed to write into authentication files"},
    {kVixAuthSendFailed, "try to send by conn, but failed"},
    {kVixAuthEncodeOrSendFailed, "failed to encode data set, or sending data by conn"},
    {kVixAuthVerifyFailed, "reveive message from other side, but failed to verify it"},
    {kVixAuthMakeMessageFailed, "failed to make a message to send"},
    {kVixAuthNotInitialized, "authentication methods are not initialized"},
    {kVixAuthHmacMismatch, "the hmac that peer sent, is not matching hmac that this machine has"},
    {kVixAuthSslParamsMissing, "ssl parameters is missing"},
    {kVixAuthNoSslStruct, "connection doesn't have ssl struct"},
    {kVixAuthCertValidateFailed, "validate the certificate failed"},
    {kVixAuthCrlValidateFailed, "validate crl failed"},
    {kVixAuthCertNameMismatch, "name in the certificate doesn't match host vixname"},
    {kVixAuthVersionMismatch, "peer has different version than mine."},
    {kVixAuthBadMessageLength, "received bad message length from peer"},
};

}  // namespace

// The rows are checked in order and the first equal code wins; 305 thus yields the text about this
// machine's keys, while 310 and 321 to 327, having no row, end in the fallback below.
const char *vixauth_error_text(int code) noexcept {
  for (const CodeText &entry : kTexts) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  // Also returned for any negative or unknown code, so the result is never NULL.
  return "auth general error";
}
