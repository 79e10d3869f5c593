// The validation, CRL and OCSP fixtures that make_fixtures.sh --val makes
// once per CTest run. Every file its index names is there, and openssl
// verify gives each fixture chain the verdict it was made for: a fixture that
// silently stopped showing its fault would let the validator's table pass
// for the wrong reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/pki/val_chains.h"
#include "tests/support/fixture_files.h"
#include "tests/support/subprocess.h"

namespace {

const std::filesystem::path kDir = val_chains::Dir();

// The script's index above make_val, file by file (the big CRL is made only
// on request).
constexpr const char *kFiles[] = {
    // Trust anchors and issuers, each as DER, PEM and key.
    "val_root.der", "val_root.pem", "val_root.key", "val_other.der", "val_other.pem",
    "val_other.key", "val_twin.der", "val_twin.pem", "val_twin.key", "val_pl0.der", "val_pl0.pem",
    "val_pl0.key", "val_inter.der", "val_inter.pem", "val_inter.key", "val_nobc.der",
    "val_nobc.pem", "val_nobc.key", "val_nocertsign.der", "val_nocertsign.pem",
    "val_nocertsign.key", "val_nocrlsign.der", "val_nocrlsign.pem", "val_nocrlsign.key",
    "val_pl0_inter.der", "val_pl0_inter.pem", "val_pl0_inter.key",
    // Leaves and their one key.
    "val_leaf.key", "val_good.der", "val_good.pem", "val_expired.der", "val_expired.pem",
    "val_notyet.der", "val_notyet.pem", "val_revoked.der", "val_revoked.pem", "val_other_leaf.der",
    "val_other_leaf.pem", "val_twin_leaf.der", "val_twin_leaf.pem", "val_nobc_leaf.der",
    "val_nobc_leaf.pem", "val_nocertsign_leaf.der", "val_nocertsign_leaf.pem",
    "val_nocrlsign_leaf.der", "val_nocrlsign_leaf.pem", "val_pl0_leaf.der", "val_pl0_leaf.pem",
    // CRLs.
    "val_root_crl.der", "val_inter_crl.der", "val_inter_crl_expired.der",
    "val_inter_crl_notyet.der", "val_inter_crl_onlyuser.der", "val_inter_crl_onlyca.der",
    "val_root_crl_onlyca.der", "val_inter_crl_somereasons.der", "val_other_crl.der",
    "val_twin_crl.der", "val_pl0_crl.der", "val_nobc_crl.der", "val_nocertsign_crl.der",
    "val_nocrlsign_crl.der", "val_pl0_inter_crl.der",
    // OCSP.
    "val_root_index.txt", "val_inter_index.txt", "val_root_ocsp.der", "val_root_ocsp.pem",
    "val_inter_ocsp.der", "val_inter_ocsp.pem", "val_ocsp.key"};

TEST(PkiValFixtures, EveryListedFileIsThere) {
  for (const char *name : kFiles) {
    zaric_test::ExpectFixtureFile(kDir, name);
  }
}

TEST(PkiValFixtures, OpensslVerifyGivesEachChainItsVerdict) {
  for (const val_chains::VerifyRow &row : val_chains::VerifyRows()) {
    SCOPED_TRACE(row.name);
    // The validator's table reads these rows too: openssl accepts exactly
    // the chains the validator passes.
    EXPECT_EQ(row.error == nullptr, row.code == kValOk);
    zaric_test::RunResult r = val_chains::OpensslVerify(row);
    std::string output = r.out + r.err;
    if (row.error == nullptr) {
      EXPECT_EQ(r.exit_status, 0) << output;
      EXPECT_NE(output.find(": OK"), std::string::npos) << output;
    } else {
      EXPECT_NE(r.exit_status, 0) << output;
      EXPECT_NE(output.find(row.error), std::string::npos) << output;
    }
  }
}

}  // namespace
