// The TLS PKI of make_fixtures.sh --tls: every file is there, and each
// PKCS#12 file opens with the internal-CA password of its VIX name, giving
// that name back, which is how a program given a certificate file and a VIX
// name without a password reads its identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "asn1/buf/qv_buf.h"
#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "securechannel/methods/auth_local.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/fixture_files.h"

namespace {

using tls_fixtures::Identity;

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};

TEST(TlsFixtures, EveryListedFileIsThere) {
  for (const char *base : {"ca", "other_ca", "server", "client", "revoked", "stranger"}) {
    for (const char *ext : {".pem", ".der", ".key"}) {
      zaric_test::ExpectFixtureFile(ZARIC_TLS_FIXTURES_DIR, std::string(base) + ext);
    }
  }
  for (const char *name : {"server.p12", "client.p12", "revoked.p12", "stranger.p12",
                           "crl_old.der", "crl_new.der", "crl_forged.der", "other_crl.der",
                           "dh_skip1024.pem", "dh_ffdhe2048.pem"}) {
    zaric_test::ExpectFixtureFile(ZARIC_TLS_FIXTURES_DIR, name);
  }
}

TEST(TlsFixtures, Pkcs12OpensWithThePasswordOfItsVixName) {
  zaric::asn1_modules_init();
  for (const Identity &id : {tls_fixtures::kServer, tls_fixtures::kClient,
                             tls_fixtures::kRevoked, tls_fixtures::kStranger}) {
    SCOPED_TRACE(id.file);
    std::string p12 = tls_fixtures::Read(std::string(id.file) + ".p12");
    ASSERT_FALSE(p12.empty());
    qvString password;
    ASSERT_EQ(get_my_ktca_password(qvString(id.vix_name), &password), 0);
    std::unique_ptr<char, FreeDeleter> name(
        get_vix_name_from_buffer(reinterpret_cast<const unsigned char *>(p12.data()),
                                 static_cast<int>(p12.size()), password.c_str()));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(ktDN_cmp_strings(name.get(), id.vix_name), 1) << name.get();
  }
}

}  // namespace
