// Sorting certificate sets leaf to root: by authority key identifier (key
// identifier, or issuer name and serial) and, with DONT_USE_AUTHKID set, by
// issuer DN alone.
#include "pki/certs/certs_sort.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/chain_test_util.h"

namespace {

using pki_test::Chain;
using pki_test::Extra;
using pki_test::LoadCert;
using pki_test::MakeChain;
using pki_test::Ref;

// AuthKidOff sets DONT_USE_AUTHKID while it lives.
class AuthKidOff {
 public:
  explicit AuthKidOff(bool on) : on_(on) {
    if (on_) {
      setenv("DONT_USE_AUTHKID", "1", 1);
    }
  }
  ~AuthKidOff() {
    if (on_) {
      unsetenv("DONT_USE_AUTHKID");
    }
  }

 private:
  bool on_;
};

class CertsSortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
  void SetUp() override {
    ASSERT_TRUE(ca_.Loaded());
    impostor_.reset(LoadCert(Extra().impostor));
    by_name_.reset(LoadCert(Extra().aki_by_name));
    ASSERT_TRUE(impostor_ && by_name_);
  }

  pki_test::InternalCA ca_;
  Ref<ktCert> impostor_;  // the root's DN, another key
  Ref<ktCert> by_name_;   // AKI: issuer name and serial of the intermediate
};

TEST_F(CertsSortTest, OrdersLeafToRoot) {
  ktCert *root = ca_.root.get();
  ktCert *inter = ca_.inter.get();
  ktCert *server = ca_.server.get();
  ktCert *client = ca_.client.get();
  ktCert *impostor = impostor_.get();
  ktCert *by_name = by_name_.get();
  struct Row {
    const char *name;
    bool dont_use_authkid;
    std::vector<ktCert *> set;
    std::vector<ktCert *> want;
  };
  const Row rows[] = {
      {"root, leaf, intermediate", false, {root, server, inter}, {server, inter, root}},
      {"one certificate", false, {inter}, {inter}},
      {"a second leaf is left out", false, {server, client, inter, root}, {server, inter, root}},
      {"key identifier passes over a namesake",
       false,
       {server, inter, impostor, root},
       {server, inter, root}},
      // The namesake names the root as its issuer, so the root follows it.
      {"DONT_USE_AUTHKID: the first namesake",
       true,
       {server, inter, impostor, root},
       {server, inter, impostor, root}},
      {"issuer name and serial", false, {root, by_name, inter}, {by_name, inter, root}},
      {"same without key identifiers", true, {root, by_name, inter}, {by_name, inter, root}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    AuthKidOff off(row.dont_use_authkid);
    Chain set = MakeChain(row.set);
    ktCerts out;
    ASSERT_EQ(ktCerts_Sort(set.get(), &out), 0);
    ASSERT_EQ(out.Count(), static_cast<int>(row.want.size()));
    for (size_t i = 0; i < row.want.size(); ++i) {
      EXPECT_EQ(out.Get(static_cast<int>(i)), row.want[i]) << i;
    }
  }
}

// Sets that cannot be sorted leave the output untouched.
TEST_F(CertsSortTest, RefusesWhatHasNoLeaf) {
  // Two objects of one self-signed certificate each issued the other.
  Ref<ktCert> root_again(LoadCert(pki_test::KeyFixture("pki_root.der")));
  Chain circular = MakeChain({ca_.root.get(), root_again.get()});
  Chain empty(new ktCerts(4));
  ktCerts out;
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(ktCerts_Sort(circular.get(), &out), -1);
    EXPECT_NE(debug.text().find("ktCerts_Sort: Circualr? "), std::string::npos);
  }
  EXPECT_EQ(ktCerts_Sort(empty.get(), &out), -1);
  EXPECT_EQ(ktCerts_Sort(nullptr, &out), -1);
  EXPECT_EQ(ktCerts_Sort(circular.get(), nullptr), -1);
  EXPECT_EQ(out.Count(), 0);
}

}  // namespace
