// The fixture chains of make_fixtures.sh --val, each with the verdict of
// openssl verify -crl_check_all and the code (with the failing index) that
// the validator gives it. The fixture index test pins the openssl verdicts;
// the validator's end-to-end table checks its codes against the same rows.
#ifndef ZARIC_TESTS_PKI_VAL_CHAINS_H
#define ZARIC_TESTS_PKI_VAL_CHAINS_H

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pki/crl/val_params.h"
#include "tests/support/subprocess.h"

namespace val_chains {

inline const std::filesystem::path &Dir() {
  static const std::filesystem::path dir = ZARIC_VAL_FIXTURES_DIR;
  return dir;
}

// One chain: the trust anchor, the one untrusted issuer, the CRLs of every
// position and the leaf (all PEM or DER files of the set). `error` is what
// openssl reports ("at <depth> depth lookup: <text>"), or nullptr where it
// accepts the chain. `code` and `index` are the validator's result for
// [leaf, issuer, anchor] with every check and the CRLs given.
struct VerifyRow {
  const char *name;
  const char *anchor;
  const char *issuer;
  std::vector<const char *> crls;
  const char *leaf;
  const char *error;
  int code;
  int index;
};

inline const std::vector<VerifyRow> &VerifyRows() {
  static const std::vector<VerifyRow> rows = {
      {"good",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_good",
       nullptr,
       kValOk,
       -1},
      {"expired leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_expired",
       "at 0 depth lookup: certificate has expired",
       kValExpired,
       0},
      {"leaf not yet valid",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_notyet",
       "at 0 depth lookup: certificate is not yet valid",
       kValNotYetValid,
       0},
      {"revoked leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_revoked",
       "at 0 depth lookup: certificate revoked",
       kValRevoked,
       0},
      // The leaf's issuer is not in the chain at all.
      {"unrelated issuer",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_other_leaf",
       "at 0 depth lookup: unable to get local issuer certificate",
       kValChainInconsistent,
       0},
      // The names link, the signature does not.
      {"issuer's name, other key",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl"},
       "val_twin_leaf",
       "at 0 depth lookup: certificate signature failure",
       kValBadSignature,
       0},
      // A v3 issuer below the top that never said it is a CA.
      {"issuer without constraints or key usage",
       "val_root",
       "val_nobc",
       {"val_root_crl", "val_nobc_crl"},
       "val_nobc_leaf",
       "at 1 depth lookup: invalid CA certificate",
       kValIssuerNotCA,
       0},
      {"issuer without keyCertSign",
       "val_root",
       "val_nocertsign",
       {"val_root_crl", "val_nocertsign_crl"},
       "val_nocertsign_leaf",
       "at 1 depth lookup: key usage does not include certificate signing",
       kValWrongKeyUsage,
       1},
      {"issuer without cRLSign",
       "val_root",
       "val_nocrlsign",
       {"val_root_crl", "val_nocrlsign_crl"},
       "val_nocrlsign_leaf",
       "at 0 depth lookup: key usage does not include CRL signing",
       kValWrongKeyUsage,
       1},
      {"root with pathlen 0 above a CA",
       "val_pl0",
       "val_pl0_inter",
       {"val_pl0_crl", "val_pl0_inter_crl"},
       "val_pl0_leaf",
       "at 2 depth lookup: path length constraint exceeded",
       kValPathLenExceeded,
       2},
      {"CRL out of date",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_expired"},
       "val_good",
       "at 0 depth lookup: CRL has expired",
       kValCRLExpired,
       0},
      {"CRL not yet valid",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_notyet"},
       "val_good",
       "at 0 depth lookup: CRL is not yet valid",
       kValCRLNotYetValid,
       0},
      {"IDP only user certificates",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyuser"},
       "val_good",
       nullptr,
       kValOk,
       -1},
      {"IDP only user certificates, revoked",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyuser"},
       "val_revoked",
       "at 0 depth lookup: certificate revoked",
       kValRevoked,
       0},
      {"IDP only CA certificates, over a leaf",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_onlyca"},
       "val_good",
       "at 0 depth lookup: different CRL scope",
       kValCRLNotRetrieved,
       0},
      {"IDP only CA certificates, over the intermediate",
       "val_root",
       "val_inter",
       {"val_root_crl_onlyca", "val_inter_crl"},
       "val_good",
       nullptr,
       kValOk,
       -1},
      // A CRL for some reasons only leaves the others unchecked.
      {"IDP only some reasons",
       "val_root",
       "val_inter",
       {"val_root_crl", "val_inter_crl_somereasons"},
       "val_good",
       "at 0 depth lookup: unable to get certificate CRL",
       kValCRLNotRetrieved,
       0},
  };
  return rows;
}

// PrintTo names the row in test output.
inline void PrintTo(const VerifyRow &row, std::ostream *os) {
  *os << row.name;
}

// OpensslVerify runs openssl verify -crl_check_all over the row's files.
inline zaric_test::RunResult OpensslVerify(const VerifyRow &row) {
  std::vector<std::string> argv = {ZARIC_OPENSSL_PROGRAM,
                                   "verify",
                                   "-crl_check_all",
                                   "-CAfile",
                                   Dir() / (std::string(row.anchor) + ".pem"),
                                   "-untrusted",
                                   Dir() / (std::string(row.issuer) + ".pem")};
  for (const char *crl : row.crls) {
    argv.push_back("-CRLfile");
    argv.push_back(Dir() / (std::string(crl) + ".der"));
  }
  argv.push_back(Dir() / (std::string(row.leaf) + ".pem"));
  return zaric_test::Run(argv);
}

}  // namespace val_chains

#endif  // ZARIC_TESTS_PKI_VAL_CHAINS_H
