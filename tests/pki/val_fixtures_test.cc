// The validation, CRL and OCSP fixtures that make_fixtures.sh --val makes
// once per CTest run. Every file its index names is there, and openssl
// verify gives each fixture chain the verdict it was made for: a fixture that
// silently stopped showing its fault would let the validator's table pass
// for the wrong reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture_files.h"
#include "tests/support/subprocess.h"

namespace {

const std::filesystem::path kDir = ZARIC_VAL_FIXTURES_DIR;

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

// One chain for openssl verify -crl_check_all: the trust anchor, the one
// untrusted issuer, the CRLs of every position and the leaf (all PEM or DER
// files of the set). `error` is what openssl reports ("at <depth> depth
// lookup: <text>"), or nullptr where it accepts the chain.
struct VerifyRow {
  const char *name;
  const char *anchor;
  const char *issuer;
  std::vector<const char *> crls;
  const char *leaf;
  const char *error;
};

const std::vector<VerifyRow> &VerifyRows() {
  static const std::vector<VerifyRow> rows = {
      {"good", "val_root", "val_inter", {"val_root_crl", "val_inter_crl"}, "val_good", nullptr},
      {"expired leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_expired",
       "at 0 depth lookup: certificate has expired"},
      {"leaf not yet valid",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_notyet",
       "at 0 depth lookup: certificate is not yet valid"},
      {"revoked leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_revoked",
       "at 0 depth lookup: certificate revoked"},
      // The leaf's issuer is not in the chain at all.
      {"unrelated issuer",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_other_leaf",
       "at 0 depth lookup: unable to get local issuer certificate"},
      // The names link, the signature does not.
      {"issuer's name, other key",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_twin_leaf",
       "at 0 depth lookup: certificate signature failure"},
      {"issuer without constraints or key usage",
       "val_root",
       "val_nobc",
       {"val_root_crl", "val_nobc_crl"},
       "val_nobc_leaf",
       "at 1 depth lookup: invalid CA certificate"},
      {"issuer without keyCertSign",
       "val_root",
       "val_nocertsign",
       {"val_root_crl", "val_nocertsign_crl"},
       "val_nocertsign_leaf",
       "at 1 depth lookup: key usage does not include certificate signing"},
      {"issuer without cRLSign",
       "val_root",
       "val_nocrlsign",
       {"val_root_crl", "val_nocrlsign_crl"},
       "val_nocrlsign_leaf",
       "at 0 depth lookup: key usage does not include CRL signing"},
      {"root with pathlen 0 above a CA",
       "val_pl0",
       "val_pl0_inter",
       {"val_pl0_crl", "val_pl0_inter_crl"},
       "val_pl0_leaf",
       "at 2 depth lookup: path length constraint exceeded"},
      {"CRL out of date",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_expired"},
       "val_good",
       "at 0 depth lookup: CRL has expired"},
      {"CRL not yet valid",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_notyet"},
       "val_good",
       "at 0 depth lookup: CRL is not yet valid"},
      {"IDP only user certificates",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyuser"},
       "val_good",
       nullptr},
      {"IDP only user certificates, revoked",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyuser"},
       "val_revoked",
       "at 0 depth lookup: certificate revoked"},
      {"IDP only CA certificates, over a leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyca"},
       "val_good",
       "at 0 depth lookup: different CRL scope"},
      {"IDP only CA certificates, over the intermediate",
       "val_root",
       "val_inter",
       {"val_root_crl_onlyca", "val_inter_crl"},
       "val_good",
       nullptr},
      // A CRL for some reasons only leaves the others unchecked.
      {"IDP only some reasons",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_somereasons"},
       "val_good",
       "at 0 depth lookup: unable to get certificate CRL"},
  };
  return rows;
}

TEST(PkiValFixtures, OpensslVerifyGivesEachChainItsVerdict) {
  for (const VerifyRow &row : VerifyRows()) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {ZARIC_OPENSSL_PROGRAM,
                                     "verify",
                                     "-crl_check_all",
                                     "-CAfile",
                                     kDir / (std::string(row.anchor) + ".pem"),
                                     "-untrusted",
                                     kDir / (std::string(row.issuer) + ".pem")};
    for (const char *crl : row.crls) {
      argv.push_back("-CRLfile");
      argv.push_back(kDir / (std::string(crl) + ".der"));
    }
    argv.push_back(kDir / (std::string(row.leaf) + ".pem"));
    zaric_test::RunResult r = zaric_test::Run(argv);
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
