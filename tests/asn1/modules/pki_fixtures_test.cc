// The PKCS#12, OCSP and CMS fixtures that make_fixtures.sh --pki makes once
// per CTest run: every file its index names is there and not empty, so that
// a renamed or lost fixture shows here by name rather than as a decoding
// failure elsewhere. The script itself checks with openssl that each parses.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture_files.h"

namespace {

// The script's index, file by file.
constexpr const char *kFiles[] = {
    // Certificates (DER, PEM and key), the OCSP index, the CRL, the content.
    "ca.der", "ca.pem", "ca.key", "leaf1.der", "leaf1.pem", "leaf1.key", "leaf2.der", "leaf2.pem",
    "leaf2.key", "ec.der", "ec.pem", "ec.key", "index.txt", "crl.der", "data.txt",
    // PKCS#12.
    "p12_legacy.der", "p12_pbe_sha1_3des.der", "p12_pbe_sha1_2des.der", "p12_pbe_sha1_rc2_128.der",
    "p12_pbe_sha1_rc2_40.der", "p12_pbe_sha1_rc4_128.der", "p12_pbe_sha1_rc4_40.der",
    "p12_none.der", "p12_nomac.der", "p12_nomaciter.der", "p12_default.der",
    // OCSP.
    "ocsp_req_one_nonce.der", "ocsp_req_one_nononce.der", "ocsp_req_multi_nonce.der",
    "ocsp_req_multi_nononce.der", "ocsp_req_20.der", "ocsp_resp_good_byname.der",
    "ocsp_resp_good_bykey.der", "ocsp_resp_revoked.der", "ocsp_resp_revoked_noreason.der",
    "ocsp_resp_unknown.der", "ocsp_resp_20.der", "ocsp_resp_try_later.der",
    // CMS.
    "cms_signed_noattr.der", "cms_signed_noattr_stream.der", "cms_signed_attrs.der",
    "cms_enveloped_rsa_ec.der", "cms_enveloped_keyid_rsa_ec.der", "cms_kek.der",
    "cms_encrypted_data.der"};

TEST(PkiFixtures, EveryListedFileIsThere) {
  for (const char *name : kFiles) {
    zaric_test::ExpectFixtureFile(ZARIC_PKI_FIXTURES_DIR, name);
  }
}

}  // namespace
