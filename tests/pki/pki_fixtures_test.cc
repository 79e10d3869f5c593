// The certificates and PKCS#12 files that make_fixtures.sh --keys makes once
// per CTest run for the certificate, key-holder and import tests: every file
// its index names is there and not empty, so that a renamed or lost fixture
// shows here by name rather than as a decoding failure elsewhere.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fixture_files.h"

namespace {

// The script's indexes above make_keys_pki and make_keys_chains, file by
// file.
constexpr const char *kFiles[] = {
    // The internal CA: root, intermediate, server and client.
    "pki_root.der", "pki_root.pem", "pki_root.key", "pki_inter.der", "pki_inter.pem",
    "pki_inter.key", "pki_server.der", "pki_server.pem", "pki_server.key", "pki_client.der",
    "pki_client.pem", "pki_client.key", "pki_ca_chain.pem", "pki_server_chain.pem",
    "pki_client_chain.pem",
    // The odd ones.
    "pki_dsa.der", "pki_dsa.pem", "pki_ec.der", "pki_ec.pem", "pki_v1.der", "pki_v1.pem",
    "pki_crit_unknown.der", "pki_crit_unknown.pem",
    // The chain tests' certificates beside the internal CA.
    "chain_impostor.der", "chain_other_ca.der", "chain_other_leaf.der", "chain_aki_by_name.der",
    "chain_big.der"};

// The PKCS#12 variants, each made for the server and for the client as
// pki_<role>_<variant>.p12.
constexpr const char *kRoles[] = {"server", "client"};
constexpr const char *kP12Variants[] = {"legacy",          "pbe_sha1_rc2_40", "pbe_sha1_rc2_128",
                                        "pbe_sha1_3des",   "pbe_sha1_2des",   "pbe_sha1_rc4_128",
                                        "pbe_sha1_rc4_40", "pbe_none",        "nomac",
                                        "plain",           "named",           "leaf_only",
                                        "default",         "default_macsha1"};

std::vector<std::string> ListedFiles() {
  std::vector<std::string> files(std::begin(kFiles), std::end(kFiles));
  for (const char *role : kRoles) {
    for (const char *variant : kP12Variants) {
      files.push_back(std::string("pki_") + role + "_" + variant + ".p12");
    }
  }
  return files;
}

TEST(PkiKeyFixtures, EveryListedFileIsThere) {
  for (const std::string &name : ListedFiles()) {
    zaric_test::ExpectFixtureFile(ZARIC_KEY_FIXTURES_DIR, name);
  }
}

}  // namespace
