// The authentication error codes of the secure channel's methods and their
// texts.
//
// A method that fails records one of these codes on its connection, as a
// rule with the code's text (vixauth_error_text). The texts are part of what
// peers and operators see, so they stay exactly as they are, spelling
// included.
#ifndef ZARIC_SECURECHANNEL_STORE_AUTH_ERRORS_H
#define ZARIC_SECURECHANNEL_STORE_AUTH_ERRORS_H

// The codes. 310 has no text of its own and reads "auth general error";
// 321 to 327 are recorded with the text of the certificate validation result
// that caused them, so they have none here either.
enum VixAuthError : int {
  kVixAuthInternal = 300,
  kVixAuthSslLayer = 301,
  kVixAuthPeerNameNotFound = 302,
  kVixAuthMyNameNotFound = 303,
  kVixAuthPeerKeysNotFound = 304,
  kVixAuthMyKeysNotFound = 305,
  kVixAuthPeerAlreadyHasKeys = 306,
  kVixAuthWriteFailed = 307,
  kVixAuthSendFailed = 308,
  kVixAuthEncodeOrSendFailed = 309,
  kVixAuthGeneral = 310,
  kVixAuthVerifyFailed = 311,
  kVixAuthMakeMessageFailed = 312,
  kVixAuthNotInitialized = 313,
  kVixAuthHmacMismatch = 314,
  kVixAuthSslParamsMissing = 315,
  kVixAuthNoSslStruct = 316,
  kVixAuthCertValidateFailed = 317,
  kVixAuthCrlValidateFailed = 318,
  kVixAuthCertNameMismatch = 319,
  kVixAuthVersionMismatch = 320,
  kVixAuthCertResultFirst = 321,
  kVixAuthCertResultLast = 327,
  kVixAuthBadMessageLength = 328,
};

// vixauth_error_text returns the text of |code| (a static string, never
// NULL): the code's own text for 300 to 309, 311 to 320 and 328, and
// "auth general error" for every other code.
const char *vixauth_error_text(int code) noexcept;

#endif  // ZARIC_SECURECHANNEL_STORE_AUTH_ERRORS_H
