// The CRL caches and fetching, on the validation fixtures (make_fixtures.sh
// --val): the intermediate's CRL, a CRL of the same name signed by the twin
// CA's key, and CRLs and leaves re-signed here with the fixtures' keys.
//
// The caches hold process-wide state, so every test that fills them runs in
// a child process, except the fetch and prefetch test, whose cycle must end
// in a clean exit of the test process itself (the sanitizer run checks it
// for leaks).
#include "pki/crl/crl_cache.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "crypto/qvcrypto_mt.h"
#include "asn1/buf/qv_buf.h"
#include "pki/crl/crl_db.h"
#include "pki/names/gn.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/loop/event.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/x509_maker.h"
#include "tests/support/fake_now.h"
#include "tests/support/in_child.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::InChild;

const std::filesystem::path kDir = ZARIC_VAL_FIXTURES_DIR;
const char kInterUri[] = "http://crl.val.zaric.test/inter.crl";
const char kRootName[] = "val-root";

struct PKFree {
  void operator()(ktPKobj *obj) const { ktFreePKobj(obj); }
};
template <typename T>
using Ref = std::unique_ptr<T, PKFree>;

std::vector<uint8_t> ReadFile(const std::string &name) {
  std::ifstream in(kDir / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Ref<ktCert> CertOf(const std::vector<uint8_t> &der) {
  return Ref<ktCert>(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
}

Ref<ktCRL> CrlOf(const std::vector<uint8_t> &der) {
  return Ref<ktCRL>(new ktCRL(der.data(), static_cast<int>(der.size())));
}

EVP_PKEY *LoadKey(const std::string &name) {
  FILE *f = fopen((kDir / name).c_str(), "r");
  if (f == nullptr) {
    return nullptr;
  }
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return key;
}

// Resign gives the CRL |file| with new update times, signed with SHA-1 by
// the key |key_file|: the intermediate's key makes a genuine CRL, the twin
// CA's key (same issuer name) a forged one.
std::vector<uint8_t> Resign(const std::string &file, const std::string &key_file,
                            time_t this_update, time_t next_update) {
  std::vector<uint8_t> der = ReadFile(file);
  const unsigned char *p = der.data();
  X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY *key = LoadKey(key_file);
  std::vector<uint8_t> out;
  if (crl != nullptr && key != nullptr) {
    ASN1_TIME *t = ASN1_TIME_set(nullptr, this_update);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_set(t, next_update);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    X509_CRL_sign(crl, key, EVP_sha1());
    out = x509_maker::ToDer(crl, i2d_X509_CRL);
  }
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  return out;
}

const char *const kThreeDps[] = {"http://a.val.zaric.test/1.crl", "http://b.val.zaric.test/2.crl",
                                 "http://c.val.zaric.test/3.crl"};

// ThreeDpLeaf: the good leaf with three CRL distribution points, signed
// again by the intermediate.
std::vector<uint8_t> ThreeDpLeaf() {
  std::vector<uint8_t> der = ReadFile("val_good.der");
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY *key = LoadKey("val_inter.key");
  std::vector<uint8_t> out;
  if (x != nullptr && key != nullptr) {
    int at = X509_get_ext_by_NID(x, NID_crl_distribution_points, -1);
    X509_EXTENSION_free(X509_delete_ext(x, at));
    std::string value =
        std::string("URI:") + kThreeDps[0] + ",URI:" + kThreeDps[1] + ",URI:" + kThreeDps[2];
    X509_EXTENSION *ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_crl_distribution_points, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha1());
    out = x509_maker::ToDer(x, i2d_X509);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

ktGN Uri(const char *text) {
  return ktGN(ktGN_URI, text, static_cast<int>(strlen(text)));
}

class CrlCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zaric::asn1_modules_init();
    now_ = time(nullptr);
    zaric_test::g_fake_now = now_;
    zaric::cache_set_clock(zaric_test::FakeNow);
    good_ = CertOf(ReadFile("val_good.der"));
    inter_ = CertOf(ReadFile("val_inter.der"));
    root_cert_ = CertOf(ReadFile("val_root.der"));
    ASSERT_NE(good_, nullptr);
    ASSERT_NE(inter_, nullptr);
    ASSERT_NE(root_cert_, nullptr);
    root_ = RootNamed(kRootName);
  }

  // RootNamed: the fixture root as a root CA of the name |name|, which keys
  // its cache entries.
  Ref<ktRootCA> RootNamed(const std::string &name) {
    return Ref<ktRootCA>(new ktRootCA(name.c_str(), root_cert_.get(), kKtCrlFetchAll,
                                      kKtRootCAKindSystem, kKtPKNamedObjType, nullptr, 0, nullptr,
                                      kKtCrlCacheDefault));
  }
  void TearDown() override { zaric::cache_set_clock(nullptr); }

  // The genuine CRL of the intermediate, and one forged under its name.
  Ref<ktCRL> Genuine(time_t this_update_ago = 3600) {
    return CrlOf(
        Resign("val_inter_crl.der", "val_inter.key", now_ - this_update_ago, now_ + 30 * 86400));
  }
  Ref<ktCRL> Forged(time_t this_update_ago = 3600) {
    return CrlOf(
        Resign("val_inter_crl.der", "val_twin.key", now_ - this_update_ago, now_ + 30 * 86400));
  }

  time_t now_ = 0;
  Ref<ktCert> good_;
  Ref<ktCert> inter_;
  Ref<ktCert> root_cert_;
  Ref<ktRootCA> root_;
  ktValParams params_;
};

// The validity check with its grace periods (600 s each by default).
TEST_F(CrlCacheTest, ValidityGracePeriods) {
  const time_t t = now_;
  ktValParams unchecked;
  unchecked.SetCheckThisUpdate(0);
  unchecked.SetCheckNextUpdate(0);
  ktValParams tight(1, 0, -1, -1, 60, 60, 1, 1);
  struct Row {
    const char *name;
    time_t this_update;
    time_t next_update;
    const ktValParams *params;
    int want;
  } rows[] = {
      {"current", t - 3600, t + 3600, nullptr, 0},
      {"nextUpdate 500 s ago, in the end grace", t - 86400, t - 500, nullptr, 0},
      {"nextUpdate 600 s ago, at the end of the grace", t - 86400, t - 600, nullptr, 0},
      {"nextUpdate 700 s ago", t - 86400, t - 700, nullptr, 1},
      {"no nextUpdate", t - 86400, -1, nullptr, 0},
      {"thisUpdate 10 min ahead, at the start grace", t + 600, t + 86400, nullptr, 0},
      {"thisUpdate 11 min ahead", t + 660, t + 86400, nullptr, -1},
      {"both checks off, out of date", t - 86400, t - 700, &unchecked, 0},
      {"both checks off, not yet valid", t + 660, t + 86400, &unchecked, 0},
      {"a grace of 60 s, nextUpdate 61 s ago", t - 86400, t - 61, &tight, 1},
      {"a grace of 60 s, thisUpdate 61 s ahead", t + 61, t + 86400, &tight, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Ref<ktCRL> crl =
        CrlOf(x509_maker::MakeCrl({"Zaric Grace CA", row.this_update, row.next_update, {}, {}}));
    ASSERT_EQ(crl->IsOK(), 1);
    EXPECT_EQ(ktCRL_CRLisValid(crl.get(), row.params), row.want);
  }
}

// The lifetime rules of a put, seen through the entry's remaining lifetime
// and its expiry on the caches' clock.
TEST_F(CrlCacheTest, PutLifetimeRules) {
  InChild([this] {
    ktValParams no_next;
    no_next.SetCheckNextUpdate(0);
    const time_t next = now_ + 5000;
    struct Row {
      const char *name;
      int rule;
      time_t next_update;
      const ktValParams *params;
      int want;  // the lifetime; 0: nothing stored
    } rows[] = {
        {"seconds", 100, next, &params_, 100},
        {"zero seconds", 0, next, &params_, 0},
        {"-1: until nextUpdate and the end grace", -1, next, &params_, 5600},
        {"-1 without the nextUpdate check", -1, next, &no_next, 86400},
        {"-1 without nextUpdate", -1, -1, &params_, 86400},
        {"-1 once nextUpdate and its grace passed", -1, now_ - 601, &params_, 0},
        {"-2: a day", -2, next, &params_, 86400},
        {"another negative rule", -3, next, &params_, 0},
        {"no parameters", 100, next, nullptr, 0},
    };
    int i = 0;
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      zaric_test::g_fake_now = now_;
      // One distribution point per row, so that rows do not meet.
      std::string uri = "http://lifetime.test/" + std::to_string(i++);
      ktGN dp = Uri(uri.c_str());
      Ref<ktCRL> crl =
          CrlOf(x509_maker::MakeCrl({"Zaric Life CA", now_ - 7200, row.next_update, {}, {}}));
      EXPECT_EQ(ktCRLCache_Put(crl.get(), &dp, nullptr, row.params, row.rule), row.want > 0);
      ktValParams unchecked;
      unchecked.SetCheckNextUpdate(0);
      int from = -1;
      int left = -1;
      int reason = 0;
      ktCRL *got = ktCRLCache_Get(&dp, nullptr, 0, &from, &left, &unchecked, 0, &reason);
      if (row.want == 0) {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(reason, kValCRLNotRetrieved);
        continue;
      }
      ASSERT_EQ(got, crl.get());
      EXPECT_EQ(from, 0);
      EXPECT_EQ(left, row.want);
      EXPECT_EQ(reason, kValOk);
      zaric_test::g_fake_now = now_ + row.want;
      EXPECT_EQ(ktCRLCache_Get(&dp, nullptr, 0, nullptr, nullptr, &unchecked, 0, nullptr), got);
      // The entry lives through its last second.
      zaric_test::g_fake_now = now_ + row.want + 1;
      EXPECT_EQ(ktCRLCache_Get(&dp, nullptr, 0, nullptr, nullptr, &unchecked, 0, nullptr), nullptr);
    }

    // A named put goes to the root-CA cache; with the database off it is
    // still cached and the result is 0.
    zaric_test::g_fake_now = now_;
    ktGN dp = Uri("http://lifetime.test/named");
    Ref<ktCRL> crl = Genuine();
    EXPECT_EQ(ktCRLCache_Put(crl.get(), &dp, kRootName, &params_, -2), 0);
    int from = -1;
    EXPECT_EQ(ktCRLCache_Get(&dp, kRootName, 0, &from, nullptr, &params_, 0, nullptr), crl.get());
    EXPECT_EQ(from, 1);
    // Another root CA's name does not see it, nor does the received cache.
    EXPECT_EQ(ktCRLCache_Get(&dp, "other-root", 0, nullptr, nullptr, &params_, 0, nullptr),
              nullptr);

    // An entry that turned invalid is dropped with its reason.
    zaric_test::g_fake_now = now_ + 31 * 86400;
    ktGN dp2 = Uri("http://lifetime.test/stale");
    EXPECT_EQ(ktCRLCache_Put(crl.get(), &dp2, nullptr, &params_, 10), 1);
    int reason = 0;
    EXPECT_EQ(ktCRLCache_Get(&dp2, nullptr, 0, nullptr, nullptr, &params_, 0, &reason), nullptr);
    EXPECT_EQ(reason, kValCRLExpired);
  });
}

// A pushed CRL is found for the certificate, verified with the issuer's key
// and moved to the root-CA cache; a forged one is dropped with -986.
TEST_F(CrlCacheTest, PushedCrlIsVerifiedAndPromoted) {
  InChild([this] {
    Ref<ktCRL> crl = CrlOf(ReadFile("val_inter_crl.der"));
    ASSERT_EQ(crl->IsOK(), 1);
    // Without an issuing distribution point it is kept under its issuer DN.
    ktCRLCache_Push(crl.get(), &params_, -2);
    ktGN by_issuer(crl->Issuer());
    int from = -1;
    time_t until = 0;
    int reason = 0;
    ktCRL *got = ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), kRootName, 0, &from,
                                        &until, -2, &params_, &reason);
    ASSERT_EQ(got, crl.get());
    EXPECT_EQ(from, 0);
    EXPECT_EQ(until, now_ + 86400);
    EXPECT_EQ(reason, kValOk);
    // Now a root-CA hit, and no longer a received one.
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, kRootName, 0, &from, nullptr, &params_, 0, nullptr),
              crl.get());
    EXPECT_EQ(from, 1);
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr),
              nullptr);
    // The search for the certificate finds it through its issuer DN.
    ktCRL *out = nullptr;
    until = now_ + 3 * 86400;
    EXPECT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, &until, good_.get(), 0, inter_.get(),
                                       root_.get(), nullptr, nullptr, nullptr, &reason),
              1);
    EXPECT_EQ(out, crl.get());
    ktFreePKobj(out);

    // The twin CA's CRL carries the intermediate's name but not its
    // signature.
    Ref<ktCRL> forged = CrlOf(ReadFile("val_twin_crl.der"));
    ASSERT_EQ(forged->IsOK(), 1);
    ktCRLCache_Push(forged.get(), &params_, -2);
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), "another-root", 0,
                                     &from, &until, -2, &params_, &reason),
              nullptr);
    EXPECT_EQ(reason, kValCRLNotRetrieved);
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr),
              nullptr);
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, "another-root", 0, nullptr, nullptr, &params_, 0, nullptr),
              nullptr);
  });
}

// Putting a CRL again under a key that already holds it takes no second
// reference: each cache entry holds exactly one.
TEST_F(CrlCacheTest, PuttingTheSameCrlAgainKeepsOneReferencePerEntry) {
  InChild([this] {
    Ref<ktCRL> crl = CrlOf(ReadFile("val_inter_crl.der"));
    ASSERT_EQ(crl->IsOK(), 1);
    ktGN by_issuer(crl->Issuer());
    auto refs = [&] { return crl->Imp()->refcount; };
    ktCRLCache_Push(crl.get(), &params_, -2);
    ktCRLCache_Push(crl.get(), &params_, -2);
    EXPECT_EQ(refs(), 1 + 1) << "the caller and the received entry";
    ASSERT_EQ(ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), kRootName, 0, nullptr,
                                     nullptr, -2, &params_, nullptr),
              crl.get());
    EXPECT_EQ(refs(), 1 + 1) << "the caller and the root-CA entry";
    ktCRLCache_Push(crl.get(), &params_, -2);
    EXPECT_EQ(ktCRLCache_Put(crl.get(), &by_issuer, kRootName, &params_, -2), 0);
    EXPECT_EQ(refs(), 1 + 2) << "the caller and both entries";
    // The promotion again meets the root-CA entry holding the same CRL.
    ASSERT_EQ(ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), kRootName, 0, nullptr,
                                     nullptr, -2, &params_, nullptr),
              crl.get());
    ktCRLCache_Push(crl.get(), &params_, -2);
    EXPECT_EQ(refs(), 1 + 2);
    ktCRLCache_Put(crl.get(), &by_issuer, nullptr, &params_, -2);
    ktCRLCache_Put(crl.get(), &by_issuer, kRootName, &params_, -2);
    EXPECT_EQ(refs(), 1 + 2);
  });
}

// A forged CRL pushed with a later thisUpdate wins the lookup, fails
// verification and is dropped; the verified CRL is still answered.
TEST_F(CrlCacheTest, ForgedNewerCrlDoesNotHideTheVerifiedOne) {
  InChild([this] {
    Ref<ktCRL> genuine = Genuine(7200);
    Ref<ktCRL> forged = Forged(60);
    ASSERT_GT(forged->ThisUpdate(), genuine->ThisUpdate());
    ktGN by_issuer(genuine->Issuer());
    ktCRLCache_Push(genuine.get(), &params_, -2);
    ASSERT_EQ(ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), kRootName, 0, nullptr,
                                     nullptr, -2, &params_, nullptr),
              genuine.get());
    ktCRLCache_Push(forged.get(), &params_, -2);
    // The plain lookup prefers the newer received CRL...
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, kRootName, 0, nullptr, nullptr, &params_, 0, nullptr),
              forged.get());
    // ...which verification refuses, leaving the verified one.
    int from = -1;
    int reason = -1;
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &by_issuer, inter_.get(), kRootName, 0, &from,
                                     nullptr, -2, &params_, &reason),
              genuine.get());
    EXPECT_EQ(from, 1);
    EXPECT_EQ(reason, kValOk);
    EXPECT_EQ(ktCRLCache_Get(&by_issuer, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr),
              nullptr);
  });
}

// A CRL restricted to user certificates serves the leaf, not a CA
// certificate.
TEST_F(CrlCacheTest, OnlyUserCrlServesUserCertificatesOnly) {
  InChild([this] {
    Ref<ktCRL> crl = CrlOf(ReadFile("val_inter_crl_onlyuser.der"));
    ASSERT_EQ(crl->IsOK(), 1);
    ASSERT_EQ(crl->IDPKind(), ktCRL_OnlyUsers);
    ktCRLCache_Push(crl.get(), &params_, -2);
    ktGN dp = Uri(kInterUri);
    int reason = 0;
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &dp, inter_.get(), kRootName, 1, nullptr, nullptr,
                                     -2, &params_, &reason),
              nullptr);
    EXPECT_EQ(reason, kValCRLNotRetrieved);
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &dp, inter_.get(), kRootName, 0, nullptr, nullptr,
                                     -2, &params_, &reason),
              crl.get());
    EXPECT_EQ(reason, kValOk);
  });
}

// A miss in memory reads the CRL database back when it is named; a
// database record that fails verification is refused once.
TEST_F(CrlCacheTest, MissReadsTheNamedDatabaseBack) {
  InChild([this] {
    setenv("ZARIC_CRLDB_NAME", (zaric_test::TempDir() + "/crldb").c_str(), 1);
    ASSERT_NE(CrlDB::Process()->Db(), nullptr);
    Ref<ktCRL> genuine = Genuine();
    ktGN dp = Uri(kInterUri);
    ASSERT_EQ(CrlDB::Process()->Store(&dp, kRootName, genuine.get(), now_ + 3600), 0);
    int from = -1;
    int left = -1;
    int reason = -1;
    ktCRL *got = ktCRLCache_Get(&dp, kRootName, 0, &from, &left, &params_, 0, &reason);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, genuine.get());
    EXPECT_EQ(got->ThisUpdate(), genuine->ThisUpdate());
    EXPECT_EQ(from, 0);
    EXPECT_EQ(left, 3600);
    EXPECT_EQ(reason, kValOk);
    // Verified, it moves to the root-CA cache, and a named put reaches the
    // database.
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &dp, inter_.get(), kRootName, 0, &from, nullptr,
                                     -2, &params_, &reason),
              got);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(ktCRLCache_Get(&dp, kRootName, 0, &from, nullptr, &params_, 0, nullptr), got);
    EXPECT_EQ(from, 1);
    ktGN dp2 = Uri("http://crl.val.zaric.test/again.crl");
    EXPECT_EQ(ktCRLCache_Put(genuine.get(), &dp2, kRootName, &params_, -2), 1);

    Ref<ktCRL> forged = Forged();
    ktGN dp3 = Uri("http://crl.val.zaric.test/forged.crl");
    ASSERT_EQ(CrlDB::Process()->Store(&dp3, kRootName, forged.get(), now_ + 3600), 0);
    EXPECT_EQ(ktCRLCache_Get_from_dp(good_.get(), &dp3, inter_.get(), kRootName, 0, nullptr,
                                     nullptr, -2, &params_, &reason),
              nullptr);
    EXPECT_EQ(reason, kValCRLNotRetrieved);
  });
}

// After qvcrypto_init_mt every thread has caches of its own.
TEST_F(CrlCacheTest, PerThreadCachesStayApart) {
  InChild([this] {
    ASSERT_EQ(qvcrypto_init_mt(), 0);
    ktGN dp = Uri("http://thread.test/crl");
    Ref<ktCRL> mine = Genuine(3600);
    Ref<ktCRL> theirs = Genuine(7200);
    ASSERT_EQ(ktCRLCache_Put(mine.get(), &dp, nullptr, &params_, 100), 1);
    ktCRL *seen_before = mine.get();
    ktCRL *seen_after = mine.get();
    std::thread other([&] {
      seen_before = ktCRLCache_Get(&dp, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr);
      ktCRLCache_Put(theirs.get(), &dp, nullptr, &params_, 100);
      seen_after = ktCRLCache_Get(&dp, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr);
    });
    other.join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, theirs.get());
    EXPECT_EQ(ktCRLCache_Get(&dp, nullptr, 0, nullptr, nullptr, &params_, 0, nullptr), mine.get());
  });
}

TEST_F(CrlCacheTest, InternalCaDistributionPoints) {
  struct Row {
    const char *name;
    std::vector<std::pair<int, std::string>> dps;
    int want;
  } rows[] = {
      {"general CRL by URI", {{ktGN_URI, "http://ca/ICA_CRL0.crl"}}, 1},
      {"another CRL number", {{ktGN_URI, "http://ca/ICA_CRL7.crl"}}, 0},
      {"e-mail skipped, then CRL 0",
       {{ktGN_Email, "crl@ca"}, {ktGN_URI, "http://ca/ICA_CRL0.crl"}},
       1},
      {"a bad URI ends the search",
       {{ktGN_URI, "http://ca/other.crl"}, {ktGN_URI, "http://ca/ICA_CRL0.crl"}},
       0},
      {"none", {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktGNs dps;
    for (const auto &[type, text] : row.dps) {
      ktGN name(type, text.c_str(), static_cast<int>(text.size()));
      dps.AppendCopy(&name);
    }
    EXPECT_EQ(Is_ICAdpContainsCRL0(&dps), row.want);
  }
  ktDN dn("CN=ICA_CRL0");
  ktGN by_dn(&dn);
  ktGNs dps;
  dps.AppendCopy(&by_dn);
  EXPECT_EQ(Is_ICAdpContainsCRL0(&dps), 1);
  EXPECT_EQ(Is_ICAdpContainsCRL0(nullptr), 0);
}

// The fake fetcher: it records each fetch and answers when the test says,
// or, with |answer_inline|, inside the fetch call with |answers| in turn
// (NULL: a failure).
struct FakeFetcher {
  struct Call {
    std::string dp;
    ktCRLFetchCtx *ctx;  // NULL once answered inside the call
  };
  std::vector<Call> calls;
  bool answer_inline = false;
  std::vector<ktCRL *> answers;

  static int Fetch(void *user, const ktGN *dp, int, ktFetchCRL_answer answer, ktCRLFetchCtx *ctx) {
    auto *self = static_cast<FakeFetcher *>(user);
    qvString text;
    dp->Text(&text);
    size_t i = self->calls.size();
    if (!self->answer_inline) {
      self->calls.push_back({text.c_str(), ctx});
      return 0;
    }
    // The record, and |dp| with it, is gone once answered.
    self->calls.push_back({text.c_str(), nullptr});
    ktCRL *crl = i < self->answers.size() ? self->answers[i] : nullptr;
    ktPKObjects list;
    if (crl != nullptr) {
      list.Add(crl);
    }
    answer(crl != nullptr ? &list : nullptr, ctx, 1);
    return 0;
  }
};

// Answer gives fetch |i| its last answer: |crl|, or a failure for NULL.
int Answer(const FakeFetcher &fake, size_t i, ktCRL *crl) {
  ktPKObjects list;
  if (crl != nullptr) {
    list.Add(crl);
  }
  return ktFetchCRL_cb(crl != nullptr ? &list : nullptr, fake.calls.at(i).ctx, 1);
}

// What the caller's completion saw.
struct Done {
  int calls = 0;
  int result = 1;
  time_t until = 0;
  time_t this_update = 0;

  static void Cb(int result, ktCRL *crl, time_t until, void *opaque) {
    auto *done = static_cast<Done *>(opaque);
    done->calls++;
    done->result = result;
    done->until = until;
    done->this_update = crl != nullptr ? crl->ThisUpdate() : -1;
  }
};

// Without fetchers, a miss starts nothing.
TEST_F(CrlCacheTest, NoFetchersMeansNoAsynchronousFetch) {
  InChild([this] {
    ktCRL_SetFetchers(nullptr);
    herror_set_topic("CRLCache", 1);
    asn_test::DebugCapture capture(true);
    ktCRL *out = nullptr;
    time_t until = -1;
    int reason = 0;
    Done done;
    EXPECT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, &until, good_.get(), 0, inter_.get(),
                                       root_.get(), nullptr, Done::Cb, &done, &reason),
              0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reason, kValCRLNotRetrieved);
    EXPECT_EQ(done.calls, 0);
    EXPECT_NE(capture.text().find("ktFetchCRL_do_fetch: No CRL fetchers defined"),
              std::string::npos)
        << capture.text();
  });
}

// Three fetches for the three distribution points of one certificate: the
// caller hears once, the first good answer or the last failure. The same
// holds when the fetcher answers inside its fetch calls: every point is
// still offered, the caller hears before the search returns 3, and no
// fall-back fetch by issuer name follows.
TEST_F(CrlCacheTest, ParallelFetchesCallTheCallerOnce) {
  InChild([this] {
    Ref<ktCert> leaf = CertOf(ThreeDpLeaf());
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(leaf->CRLDistributionPoints()->Count(), 3);
    Ref<ktCRL> genuine = Genuine();
    Ref<ktCRL> forged = Forged();
    struct Row {
      const char *name;
      bool answer_inline;
      ktCRL *answers[3];
      int want;
    } rows[] = {
        {"failure, success, success", false, {nullptr, genuine.get(), genuine.get()}, kValOk},
        {"success first, then failures", false, {genuine.get(), nullptr, nullptr}, kValOk},
        {"forged, failure, success", false, {forged.get(), nullptr, genuine.get()}, kValOk},
        {"all fail", false, {nullptr, forged.get(), nullptr}, kValCRLNotRetrieved},
        {"inside the call: one success among failures",
         true,
         {nullptr, genuine.get(), forged.get()},
         kValOk},
        {"inside the call: success first", true, {genuine.get(), nullptr, nullptr}, kValOk},
        {"inside the call: all fail", true, {nullptr, forged.get(), nullptr}, kValCRLNotRetrieved},
    };
    FakeFetcher fake;
    ktCRLFetcher entry{FakeFetcher::Fetch, &fake, 1};
    ktCRLFetcher *const table[] = {&entry, nullptr};
    ktCRL_SetFetchers(table);
    int n = 0;
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      // Each row under a root CA of its own, so that no row finds the CRL
      // an earlier one cached.
      Ref<ktRootCA> root = RootNamed("parallel-" + std::to_string(n++));
      fake.calls.clear();
      fake.answer_inline = row.answer_inline;
      fake.answers.assign(std::begin(row.answers), std::end(row.answers));
      Done done;
      ktCRL *out = nullptr;
      EXPECT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, leaf.get(), 0, inter_.get(),
                                         root.get(), nullptr, Done::Cb, &done, nullptr),
                3);
      EXPECT_EQ(out, nullptr);
      ASSERT_EQ(fake.calls.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fake.calls[i].dp, kThreeDps[i]);
      }
      if (!row.answer_inline) {
        EXPECT_EQ(done.calls, 0);
        for (size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(Answer(fake, i, row.answers[i]), 0);
        }
      }
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.result, row.want);
      if (row.want == kValOk) {
        EXPECT_EQ(done.this_update, genuine->ThisUpdate());
        EXPECT_EQ(done.until, now_ + 86400);
        // Cached now: the next search answers at once.
        EXPECT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, leaf.get(), 0, inter_.get(),
                                           root.get(), nullptr, Done::Cb, &done, nullptr),
                  1);
        EXPECT_EQ(out, genuine.get());
        ktFreePKobj(out);
      } else {
        EXPECT_EQ(done.until, -1);
      }
    }
    fake.answer_inline = false;
    // Only the platform's default environment runs fetches.
    ktd_env *other = ktd_env_init();
    ASSERT_NE(other, nullptr);
    Done done;
    ktCRL *out = nullptr;
    EXPECT_EQ(ktFetchCRL_e_With_Reason(other, &out, nullptr, leaf.get(), 0, inter_.get(),
                                       root_.get(), nullptr, Done::Cb, &done, nullptr),
              0);
    EXPECT_EQ(done.calls, 0);
    ktd_env_destroy(other);
    ktCRL_SetFetchers(nullptr);
  });
}

// A fetch, then the prefetch it schedules: due 7200 s before the entry's
// day runs out, it refetches a CRL in use. Runs in the test process itself
// so that the sanitizer run sees its exit with a prefetch still pending.
TEST_F(CrlCacheTest, FetchSchedulesAPrefetchThatRefetches) {
  zaric_test::ManualClock clock;
  FakeFetcher fake;
  ktCRLFetcher entry{FakeFetcher::Fetch, &fake, 1};
  ktCRLFetcher *const table[] = {&entry, nullptr};
  ktCRL_SetFetchers(table);
  Ref<ktCRL> genuine = Genuine();
  Ref<ktRootCA> root(new ktRootCA("prefetch-root", root_cert_.get(), kKtCrlFetchAll,
                                  kKtRootCAKindSystem, kKtPKNamedObjType, nullptr, 0, nullptr,
                                  kKtCrlCacheDefault));
  Done done;
  ktCRL *out = nullptr;
  ASSERT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, good_.get(), 0, inter_.get(),
                                     root.get(), nullptr, Done::Cb, &done, nullptr),
            3);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].dp, kInterUri);
  EXPECT_EQ(Answer(fake, 0, genuine.get()), 0);
  EXPECT_EQ(done.calls, 1);

  // The day's lifetime less the 7200 s margin.
  const int delay = 86400 - 7200;
  zaric_test::g_fake_now = now_ + delay - 10;
  clock.Advance((delay - 11) * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(fake.calls.size(), 1u);
  // A search uses the CRL shortly before the prefetch is due.
  ASSERT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, good_.get(), 0, inter_.get(),
                                     root.get(), nullptr, Done::Cb, &done, nullptr),
            1);
  ktFreePKobj(out);
  zaric_test::g_fake_now = now_ + delay;
  clock.Advance(11 * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].dp, kInterUri);
  // The prefetch's answer renews the entry without calling the caller.
  EXPECT_EQ(Answer(fake, 1, genuine.get()), 0);
  EXPECT_EQ(done.calls, 1);
  ktGN dp = Uri(kInterUri);
  int left = 0;
  EXPECT_EQ(ktCRLCache_Get(&dp, "prefetch-root", 0, nullptr, &left, &params_, 0, nullptr),
            genuine.get());
  EXPECT_EQ(left, 86400);

  // Unused, the renewed prefetch only looks again 300 s before the entry
  // runs out, and then gives up.
  zaric_test::g_fake_now = now_ + 2 * delay;
  clock.Advance(delay * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(fake.calls.size(), 2u);
  zaric_test::g_fake_now = now_ + 2 * delay + 6900;
  clock.Advance(6900 * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(fake.calls.size(), 2u);

  // A fetch under another root CA, whose prefetch fails once and is tried
  // again 1800 s later.
  const time_t base = now_ + 2 * delay + 6900;
  Ref<ktRootCA> again(new ktRootCA("prefetch-again", root_cert_.get(), kKtCrlFetchAll,
                                   kKtRootCAKindSystem, kKtPKNamedObjType, nullptr, 0, nullptr,
                                   kKtCrlCacheDefault));
  ASSERT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, good_.get(), 0, inter_.get(),
                                     again.get(), nullptr, Done::Cb, &done, nullptr),
            3);
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(Answer(fake, 2, genuine.get()), 0);
  EXPECT_EQ(done.calls, 2);
  auto use_at = [&](time_t t) {
    zaric_test::g_fake_now = t;
    ASSERT_EQ(ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, good_.get(), 0, inter_.get(),
                                       again.get(), nullptr, Done::Cb, &done, nullptr),
              1);
    ktFreePKobj(out);
  };
  use_at(base + delay - 10);
  zaric_test::g_fake_now = base + delay;
  clock.Advance(delay * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  ASSERT_EQ(fake.calls.size(), 4u);
  EXPECT_EQ(Answer(fake, 3, nullptr), 0);
  use_at(base + delay + 1800 - 5);
  zaric_test::g_fake_now = base + delay + 1800;
  clock.Advance(1800 * 1000.0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  ASSERT_EQ(fake.calls.size(), 5u);
  // Its success leaves the next prefetch pending: process exit cancels and
  // frees it.
  EXPECT_EQ(Answer(fake, 4, genuine.get()), 0);
  EXPECT_EQ(done.calls, 2);
  ktCRL_SetFetchers(nullptr);
}

// The prefetch of a fetched CRL is due 7200 s before it runs out; one with
// less than that left is fetched again after 1800 s instead. Each row in a
// child of its own, so that no row's pending prefetch fires in another.
TEST_F(CrlCacheTest, PrefetchDelayFollowsTheTimeTheCrlHasLeft) {
  const struct {
    const char *name;
    int left;   // nextUpdate - now at the fetch, in seconds
    int delay;  // when the prefetch fetches again
  } kRows[] = {
      {"an hour left", 3600, 1800},
      {"just under the margin", 7100, 1800},
      {"over the margin", 10000, 10000 - 7200},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    InChild([this, &row] {
      zaric_test::ManualClock clock;
      FakeFetcher fake;
      ktCRLFetcher entry{FakeFetcher::Fetch, &fake, 1};
      ktCRLFetcher *const table[] = {&entry, nullptr};
      ktCRL_SetFetchers(table);
      Ref<ktCRL> crl =
          CrlOf(Resign("val_inter_crl.der", "val_inter.key", now_ - 3600, now_ + row.left));
      Done done;
      ktCRL *out = nullptr;
      auto search = [&] {
        return ktFetchCRL_e_With_Reason(nullptr, &out, nullptr, good_.get(), 0, inter_.get(),
                                        root_.get(), nullptr, Done::Cb, &done, nullptr);
      };
      ASSERT_EQ(search(), 3);
      ASSERT_EQ(fake.calls.size(), 1u);
      ASSERT_EQ(Answer(fake, 0, crl.get()), 0);
      ASSERT_EQ(done.result, kValOk);
      // In use a few seconds before the prefetch is due.
      zaric_test::g_fake_now = now_ + row.delay - 10;
      clock.Advance((row.delay - 1) * 1000.0);
      ASSERT_EQ(search(), 1);
      ktFreePKobj(out);
      zaric::T_event_run_once(zaric::ktd_env_default(), 0);
      EXPECT_EQ(fake.calls.size(), 1u) << "fetched again before it was due";
      zaric_test::g_fake_now = now_ + row.delay;
      clock.Advance(1000.0);
      zaric::T_event_run_once(zaric::ktd_env_default(), 0);
      ASSERT_EQ(fake.calls.size(), 2u) << "not fetched again when due";
      EXPECT_EQ(fake.calls[1].dp, kInterUri);
      ktCRL_SetFetchers(nullptr);
    });
  }
}

}  // namespace
