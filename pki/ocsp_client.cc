// Placeholder bodies until the OCSP client lands: every check refuses.
#include "pki/ocsp_client.h"

void ktOCSP_SetFetcher(const ktOCSPFetcher *) noexcept {}
// The list is taken over and deleted at once, so a caller that hands over ownership does not leak
// it.
void ktOCSP_SetTrustedServers(ktPKObjects *servers) noexcept { delete servers; }
void ktOCSP_setParamsOnRootCA(ktRootCA *) noexcept {}
int ktOCSP_getRevocationState(ktRootCA *, const ktCerts *, int *, ktValidationCallback, void *, int,
                              ktd_env *) noexcept {
  // Every revocation query is refused with kValBadInput, and nothing is written through the state
  // pointer or passed to the callback.
  return kValBadInput;
}
ktGNs *ktOCSP_getServerURL(ktRootCA *, const ktCert *) noexcept { return nullptr; }
int qvOcsp_createRequest(const ktCert *, const ktCert *, int, void *, qvBinBuf *,
                         qvBinBuf *) noexcept {
  return kValOcspInternal;
}
int qvOcsp_processReply(const unsigned char *, int, const ktCerts *, ktRootCA *, const ktCert *,
                        const qvBinBuf *, int, int, time_t *, time_t *) noexcept {
  return kValBadInput;
}
// The fetch callback always answers -1, and isReplyTimeRecent always answers 0.
int ktFetchOCSP_cb(const unsigned char *, int, void *) noexcept { return -1; }
int isReplyTimeRecent(time_t) noexcept { return 0; }
