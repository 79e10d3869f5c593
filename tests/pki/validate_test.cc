// Certificate validation: the fixture chains end to end, the issuers exempt
// from the basic-constraints rule, the grace periods on a moved clock, the flag and parameter
// rules, and the asynchronous paths on the loop's clock.
#include "pki/validation/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "platform/containers/cache.h"
#include "platform/loop/event.h"
#include "tests/pki/chain_test_util.h"
#include "tests/pki/val_chains.h"
#include "tests/pki/x509_maker.h"

namespace {

using pki_test::Chain;
using pki_test::Ref;

// The caches' clock, moved by the tests that need a fixed "now".
time_t g_now = 0;
time_t TestNow() {
  return g_now;
}

Ref<ktCert> Fixture(const std::string &name) {
  return Ref<ktCert>(pki_test::LoadCert((val_chains::Dir() / (name + ".der")).string()));
}

ktCRL *LoadCRL(const std::string &name) {
  std::vector<uint8_t> der = asn_test::ReadFile(val_chains::Dir() / (name + ".der"));
  return new ktCRL(der.data(), static_cast<int>(der.size()));
}

// RootCA: a trusted root CA over |cert| that checks CRLs of every kind and
// caches them for the cache's default lifetime. (Cached until their next
// update, an out-of-date CRL would not be cached at all, and the CRL out of
// date row would read as a CRL not found.) The root-CA cache keeps CRLs
// under the root CA's name: a new name starts from an empty cache.
Ref<ktRootCA> RootCA(ktCert *cert, ktGNs *name_constraints = nullptr,
                     const char *name = "val root") {
  return Ref<ktRootCA>(new ktRootCA(name, cert, kKtCrlFetchAll, kKtRootCAKindSystem,
                                    kKtPKNamedObjType, nullptr, 0, name_constraints,
                                    kKtCrlCacheDefault));
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override { zaric::asn1_modules_init(); }
  void TearDown() override { zaric::cache_set_clock(nullptr); }

  // SetClock fixes the caches' clock at |now|.
  static void SetClock(time_t now) {
    g_now = now;
    zaric::cache_set_clock(TestNow);
  }
};

constexpr int kAllChecks =
    kValCheckPath | kValCheckSignatures | kValCheckNameConstraints | kValCheckRevocation;

// Each fixture chain [leaf, issuer, anchor], with its CRLs passed in, gives
// the row's code and failing index. (The fixture index test holds openssl
// verify to the same rows.)
//
// One process per row (CTest runs each case alone): the CRL caches start
// empty, so that no row finds the CRLs an earlier row verified.
class FixtureChainTest : public ::testing::TestWithParam<val_chains::VerifyRow> {
 protected:
  void SetUp() override { zaric::asn1_modules_init(); }
};

TEST_P(FixtureChainTest, GivesItsCode) {
  const val_chains::VerifyRow &row = GetParam();
  {
    Ref<ktCert> anchor = Fixture(row.anchor);
    Ref<ktCert> issuer = Fixture(row.issuer);
    Ref<ktCert> leaf = Fixture(row.leaf);
    ASSERT_TRUE(anchor && issuer && leaf);
    Chain chain = pki_test::MakeChain({leaf.get(), issuer.get(), anchor.get()});
    Ref<ktRootCA> root_ca = RootCA(anchor.get());
    ktPKObjects crls;
    for (const char *name : row.crls) {
      ktCRL *crl = LoadCRL(name);
      ASSERT_EQ(crl->IsOK(), 1) << name;
      crls.Add(crl);
      ktFreePKobj(crl);
    }
    char text[256];
    std::memset(text, 'x', sizeof text);
    int failing = 99;
    time_t earliest = 0;
    time_t until = 0;
    const int rc =
        ktCert_ValCerts(nullptr, root_ca.get(), chain.get(), &crls, &earliest, &until, nullptr,
                        text, sizeof text, &failing, nullptr, nullptr, kAllChecks);
    EXPECT_EQ(rc, row.code);
    EXPECT_EQ(failing, row.index);
    if (rc == kValOk) {
      EXPECT_STREQ(text, "");
      EXPECT_GT(until, 0);
    } else {
      // The detailed text of the failure is what ktValidationText gives.
      char want[256];
      ktValidationText(chain.get(), rc, failing, want, sizeof want);
      EXPECT_STREQ(text, want);
      EXPECT_NE(text[0], '\0');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FixtureChainTest, ::testing::ValuesIn(val_chains::VerifyRows()),
                         [](const ::testing::TestParamInfo<val_chains::VerifyRow> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                           }
                           return name;
                         });

// A v3 issuer below the top without basicConstraints or keyCertSign gives
// -996 (the fixture table's row); the top, which is trusted as it stands,
// and a v1 issuer, which cannot carry the extension, pass.
TEST_F(ValidateTest, IssuersExemptFromTheBasicConstraintsRule) {
  const time_t now = time(nullptr);
  auto make = [now](const char *subject, const char *issuer, int version) {
    std::vector<uint8_t> der =
        x509_maker::MakeCert({subject, issuer, {0x03}, now - 3600, now + 86400, {}, version});
    return Ref<ktCert>(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
  };
  Ref<ktCert> top = make("top", "top", 3);
  Ref<ktCert> v1_ca = make("ca", "top", 1);
  Ref<ktCert> v3_ca = make("ca", "top", 3);
  Ref<ktCert> made_leaf = make("leaf", "ca", 3);
  Ref<ktCert> nobc = Fixture("val_nobc");
  Ref<ktCert> nobc_leaf = Fixture("val_nobc_leaf");
  ASSERT_TRUE(top && v1_ca && v3_ca && made_leaf && nobc && nobc_leaf);
  ASSERT_EQ(v1_ca->Cert()->version, 1);
  struct Row {
    const char *name;
    std::vector<ktCert *> certs;
    int flags;
    int code;
    int index;
  };
  // The made certificates are signed with a digest the validator does not
  // take, so their rows check the path alone.
  const Row rows[] = {
      {"top without basicConstraints",
       {nobc_leaf.get(), nobc.get()},
       kValCheckPath | kValCheckSignatures,
       kValOk,
       -1},
      {"v1 issuer below the top",
       {made_leaf.get(), v1_ca.get(), top.get()},
       kValCheckPath,
       kValOk,
       -1},
      {"v3 issuer below the top",
       {made_leaf.get(), v3_ca.get(), top.get()},
       kValCheckPath,
       kValIssuerNotCA,
       0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Chain chain = pki_test::MakeChain(row.certs);
    Ref<ktRootCA> root_ca = RootCA(row.certs.back());
    int failing = 99;
    EXPECT_EQ(ktCert_ValCertsNoEnv(root_ca.get(), chain.get(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr, 0, &failing, nullptr, nullptr, row.flags),
              row.code);
    EXPECT_EQ(failing, row.index);
  }
}

// The default grace periods: 7200 s before notBefore, none after notAfter.
TEST_F(ValidateTest, GracePeriodsOnTheTestClock) {
  const time_t now = 1700000000;
  SetClock(now);
  struct Row {
    const char *name;
    time_t not_before;
    time_t not_after;
    int code;
  };
  const Row rows[] = {
      {"valid now", now - 60, now + 86400, kValOk},
      {"valid in 1 h", now + 3600, now + 86400, kValOk},
      {"valid in 3 h", now + 3 * 3600, now + 86400, kValNotYetValid},
      {"expires now", now - 86400, now, kValOk},
      {"expired 1 s ago", now - 86400, now - 1, kValExpired},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> der =
        x509_maker::MakeCert({"grace", "grace", {0x01}, row.not_before, row.not_after, {}});
    Ref<ktCert> cert(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
    ASSERT_TRUE(cert);
    EXPECT_EQ(ktValidateCert(cert.get(), now, nullptr), row.code);
    Chain chain = pki_test::MakeChain({cert.get()});
    int failing = 99;
    time_t earliest = 0;
    EXPECT_EQ(ktValidatePathDefault(chain.get(), &failing, &earliest), row.code);
    if (row.code == kValOk) {
      EXPECT_EQ(earliest, row.not_after);
    } else {
      EXPECT_EQ(failing, 0);
    }
  }
  // A grace of the caller's replaces the default.
  std::vector<uint8_t> der =
      x509_maker::MakeCert({"grace", "grace", {0x01}, now - 86400, now - 100, {}});
  Ref<ktCert> cert(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
  ktValParams params(1, 0, -1, 200, -1, -1, 1, 1);
  EXPECT_EQ(ktValidateCert(cert.get(), now, &params), kValOk);
}

// An unhandled critical extension refuses the certificate, whatever its
// times.
TEST_F(ValidateTest, UnhandledCriticalExtensionIsRefused) {
  const time_t now = 1700000000;
  std::vector<uint8_t> der = x509_maker::MakeCert(
      {"crit", "crit", {0x02}, now - 60, now + 60, {{"1.2.3.4", "critical,DER:05:00"}}});
  Ref<ktCert> cert(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(cert);
  EXPECT_EQ(ktValidateCert(cert.get(), now, nullptr), kValUnhandledCritical);
}

// Path and signatures alone accept a chain whose top is not self-signed:
// only the certificates below the top are checked against their issuers.
TEST_F(ValidateTest, PathAndSignaturesAcceptATopThatIsNotSelfSigned) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> inter = Fixture("val_inter");
  Ref<ktCert> good = Fixture("val_good");
  Chain chain = pki_test::MakeChain({good.get(), inter.get()});
  Ref<ktRootCA> root_ca = RootCA(root.get());
  int failing = 99;
  EXPECT_EQ(
      ktCert_ValCertsNoEnv(root_ca.get(), chain.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                           0, &failing, nullptr, nullptr, kValCheckPath | kValCheckSignatures),
      kValOk);
  EXPECT_EQ(failing, -1);
  // Without root CA nothing is checked.
  EXPECT_EQ(ktCert_ValCertsNoEnv(nullptr, chain.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 0, &failing, nullptr, nullptr, kValCheckPath),
            kValBadInput);
}

// The root CA's directory-name constraints hold the leaf's subject.
TEST_F(ValidateTest, NameConstraintsOfTheRootCA) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> good = Fixture("val_good");
  Ref<ktCert> other = Fixture("val_other");
  // The subtrees "C=DE, O=Zaric Val" and "C=DE, O=Other Val", from the
  // certificates' own names.
  ktDN ours(*good->Subject());
  ktDN theirs(*other->Subject());
  ASSERT_EQ(ours.RemoveCN(), 1);
  ASSERT_EQ(theirs.RemoveCN(), 1);

  const ktGN ours_gn(&ours);
  const ktGN theirs_gn(&theirs);
  auto *within = new ktGNs();
  within->AppendCopy(&theirs_gn);
  within->AppendCopy(&ours_gn);
  Ref<ktRootCA> allowing = RootCA(root.get(), within);
  EXPECT_EQ(ktValidateNameConstraints(allowing.get(), good.get()), kValOk);

  auto *outside = new ktGNs();
  outside->AppendCopy(&theirs_gn);
  Ref<ktRootCA> refusing = RootCA(root.get(), outside);
  EXPECT_EQ(ktValidateNameConstraints(refusing.get(), good.get()), kValNameConstraints);
  Chain chain = pki_test::MakeChain({good.get()});
  int failing = 99;
  char text[128];
  EXPECT_EQ(
      ktCert_ValCertsNoEnv(refusing.get(), chain.get(), nullptr, nullptr, nullptr, nullptr, text,
                           sizeof text, &failing, nullptr, nullptr, kValCheckNameConstraints),
      kValNameConstraints);
  EXPECT_EQ(failing, 0);
  EXPECT_NE(text[0], '\0');

  Ref<ktRootCA> open = RootCA(root.get());
  EXPECT_EQ(ktValidateNameConstraints(open.get(), good.get()), kValOk);
  EXPECT_EQ(ktValidateNameConstraints(nullptr, good.get()), kValBadInput);
}

// Parameter words 0 and 1 both 0 skip revocation: valid for a day.
TEST_F(ValidateTest, NoRevocationCheckGivesADay) {
  const time_t now = 1700000000;
  SetClock(now);
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> inter = Fixture("val_inter");
  Ref<ktCert> revoked = Fixture("val_revoked");
  Chain chain = pki_test::MakeChain({revoked.get(), inter.get(), root.get()});
  Ref<ktRootCA> root_ca = RootCA(root.get());
  ktValParams off(0, 0, -1, -1, -1, -1, 1, 1);
  int failing = 99;
  time_t until = 0;
  EXPECT_EQ(ktValidateRevocation_e(nullptr, root_ca.get(), chain.get(), 0, &failing, &until, &off,
                                   nullptr, nullptr, 0),
            kValOk);
  EXPECT_EQ(until, now + 86400);
  // A root CA that fetches no CRLs passes the same way.
  Ref<ktRootCA> no_crls(new ktRootCA("no crls", root.get(), 0, kKtRootCAKindSystem,
                                     kKtPKNamedObjType, nullptr, 0, nullptr,
                                     kKtCrlCacheUntilNextUpdate));
  until = 0;
  EXPECT_EQ(ktValidateRevocation_e(nullptr, no_crls.get(), chain.get(), 0, &failing, &until,
                                   nullptr, nullptr, nullptr, 0),
            kValOk);
  EXPECT_EQ(until, now + 86400);
}

// A root CA whose revocation method is OCSP sends the check to the OCSP
// client, which without a transport refuses it; words 0 and 1 both 0 still
// skip it.
TEST_F(ValidateTest, RevocationMethodOneAsksTheOCSPClient) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> inter = Fixture("val_inter");
  Ref<ktCert> good = Fixture("val_good");
  Chain chain = pki_test::MakeChain({good.get(), inter.get(), root.get()});
  Ref<ktRootCA> root_ca = RootCA(root.get());
  root_ca->SetRevocationMethod(1);
  int failing = 99;
  time_t until = 0;
  EXPECT_EQ(ktValidateRevocation_e(nullptr, root_ca.get(), chain.get(), 0, &failing, &until,
                                   nullptr, nullptr, nullptr, 0),
            kValBadInput);
  // The OCSP client gives no valid-until time: none is left unwritten.
  EXPECT_EQ(until, -1);
  ktValParams off(0, 0, -1, -1, -1, -1, 1, 1);
  EXPECT_EQ(ktValidateRevocation_e(nullptr, root_ca.get(), chain.get(), 0, &failing, &until, &off,
                                   nullptr, nullptr, 0),
            kValOk);
}

// A chain with more positions below the top than the pending mask has
// bits is refused before any lookup; one whose positions fit is looked up.
TEST_F(ValidateTest, ChainLongerThanTheMaskIsRefused) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> good = Fixture("val_good");
  Ref<ktRootCA> root_ca = RootCA(root.get());
  std::vector<ktCert *> certs(kValidationMaskBits + 2, good.get());
  Chain too_long = pki_test::MakeChain(certs);
  int failing = 99;
  time_t until = 0;
  EXPECT_EQ(ktValidateRevocation_e(nullptr, root_ca.get(), too_long.get(), 0, &failing, &until,
                                   nullptr, nullptr, nullptr, 0),
            kValBadInput);
  certs.pop_back();
  Chain fits = pki_test::MakeChain(certs);
  EXPECT_NE(ktValidateRevocation_e(nullptr, root_ca.get(), fits.get(), 0, &failing, &until, nullptr,
                                   nullptr, nullptr, 0),
            kValBadInput);
}

struct Report {
  int calls = 0;
  int result = 1;
  int failing = 99;
  time_t until = 0;
};

void Record(int result, int /*reserved*/, int failing, time_t until, void *opaque) {
  auto *r = static_cast<Report *>(opaque);
  ++r->calls;
  r->result = result;
  r->failing = failing;
  r->until = until;
}

// A result known at once still comes through the callback, from the loop
// and never from inside the call.
TEST_F(ValidateTest, AsyncDeliversAKnownResultFromTheLoop) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> inter = Fixture("val_inter");
  Ref<ktCert> expired = Fixture("val_expired");
  Chain chain = pki_test::MakeChain({expired.get(), inter.get(), root.get()});
  Ref<ktRootCA> root_ca = RootCA(root.get());
  Report report;
  ktValCertsArgs args;
  args.rootCA = root_ca.get();
  args.chain = chain.get();
  args.callback = Record;
  args.opaque = &report;
  args.flags = kValCheckPath | kValCheckSignatures;
  EXPECT_EQ(ktCert_ValCertsAsync(&args), kValAsync);
  EXPECT_EQ(report.calls, 0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.result, kValExpired);
  EXPECT_EQ(report.failing, 0);
  EXPECT_EQ(report.until, -1);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(report.calls, 1);

  args.callback = nullptr;
  EXPECT_EQ(ktCert_ValCertsAsync(&args), kValBadInput);
}

// The fake CRL fetcher: records every fetch it is offered, to be answered
// by the test.
struct PendingFetch {
  std::string dp;
  ktFetchCRL_answer answer;
  ktCRLFetchCtx *ctx;
};
std::vector<PendingFetch> g_fetches;
// When set, the fetcher answers with this fixture CRL inside the fetch call:
// every fetch, or with g_inline_dp set only those whose distribution point
// contains it.
const char *g_inline_crl = nullptr;
const char *g_inline_dp = nullptr;
int g_inline_answers = 0;
int g_fetch_calls = 0;

int FakeFetch(void * /*user*/, const ktGN *dp, int /*cert_is_ca*/, ktFetchCRL_answer answer,
              ktCRLFetchCtx *ctx) {
  ++g_fetch_calls;
  qvString text;
  dp->Text(&text);
  if (g_inline_crl != nullptr &&
      (g_inline_dp == nullptr || std::strstr(text.c_str(), g_inline_dp) != nullptr)) {
    ktCRL *crl = LoadCRL(g_inline_crl);
    ktPKObjects crls;
    crls.Add(crl);
    ktFreePKobj(crl);
    answer(&crls, ctx, 1);
    ++g_inline_answers;
    return 0;
  }
  g_fetches.push_back({text.c_str(), answer, ctx});
  return 0;
}

ktCRLFetcher g_fake_fetcher = {FakeFetch, nullptr, kKtCrlFetchAll};
ktCRLFetcher *const g_fetchers[] = {&g_fake_fetcher, nullptr};

// The loop's clock, moved by the time-out test.
double g_loop_ms = 1000.0;
double LoopNow(void * /*ctx*/) {
  return g_loop_ms;
}

class ValidateFetchTest : public ValidateTest {
 protected:
  void SetUp() override {
    ValidateTest::SetUp();
    g_fetches.clear();
    g_inline_answers = 0;
    g_fetch_calls = 0;
    ktCRL_SetFetchers(g_fetchers);
    zaric::T_event_set_clock(LoopNow, nullptr);
    root_ = Fixture("val_root");
    inter_ = Fixture("val_inter");
    root_ca_ = RootCA(root_.get());
  }
  void TearDown() override {
    g_inline_crl = nullptr;
    g_inline_dp = nullptr;
    ktCRL_SetFetchers(nullptr);
    zaric::T_event_set_clock(nullptr, nullptr);
    ValidateTest::TearDown();
  }

  // Answer gives every recorded fetch the fixture CRL its distribution
  // point names (|inter_crl| for the intermediate's), then runs the loop.
  void Answer(const std::string &inter_crl) {
    std::vector<PendingFetch> fetches;
    fetches.swap(g_fetches);
    for (const PendingFetch &f : fetches) {
      const bool for_leaf = f.dp.find("inter.crl") != std::string::npos;
      ktCRL *crl = LoadCRL(for_leaf ? inter_crl : "val_root_crl");
      ktPKObjects crls;
      crls.Add(crl);
      ktFreePKobj(crl);
      f.answer(&crls, f.ctx, 1);
    }
    zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  }

  int Validate(ktCert *leaf, Report *report, ktRootCA *root_ca = nullptr) {
    if (root_ca == nullptr) {
      root_ca = root_ca_.get();
    }
    chain_ = pki_test::MakeChain({leaf, inter_.get(), root_.get()});
    int failing = 99;
    time_t until = 0;
    return ktCert_ValCerts(nullptr, root_ca, chain_.get(), nullptr, nullptr, &until, nullptr,
                           nullptr, 0, &failing, Record, report, kAllChecks);
  }

  Ref<ktCert> root_;
  Ref<ktCert> inter_;
  Ref<ktRootCA> root_ca_;
  Chain chain_;
};

// A validation whose CRLs are missing completes through the callback once
// the fetches have answered: good, or revoked at the leaf.
TEST_F(ValidateFetchTest, MissingCRLsAreFetchedAndTheCallbackReports) {
  struct Row {
    const char *leaf;
    int code;
    int failing;
  };
  const Row rows[] = {{"val_good", kValOk, -1}, {"val_revoked", kValRevoked, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.leaf);
    Ref<ktCert> leaf = Fixture(row.leaf);
    // A root CA of its own, so that the CRLs the other row fetched are not
    // found.
    Ref<ktRootCA> root_ca = RootCA(root_.get(), nullptr, row.leaf);
    Report report;
    ASSERT_EQ(Validate(leaf.get(), &report, root_ca.get()), kValAsync);
    EXPECT_EQ(g_fetches.size(), 2u);
    EXPECT_EQ(report.calls, 0);
    Answer("val_inter_crl");
    EXPECT_EQ(report.calls, 1);
    EXPECT_EQ(report.result, row.code);
    if (row.code == kValOk) {
      EXPECT_GT(report.until, 0);
    } else {
      EXPECT_EQ(report.failing, row.failing);
    }
    // The CRLs are now cached: the next validation answers at once.
    Report again;
    EXPECT_EQ(Validate(leaf.get(), &again, root_ca.get()), row.code);
    EXPECT_EQ(again.calls, 0);
  }
}

// Fetches that do not answer in time end the wait with -989 on the loop's
// clock; their late answers reach nobody.
TEST_F(ValidateFetchTest, FetchesThatDoNotAnswerTimeOut) {
  Ref<ktCert> leaf = Fixture("val_good");
  Report report;
  ASSERT_EQ(Validate(leaf.get(), &report), kValAsync);
  ASSERT_EQ(g_fetches.size(), 2u);
  g_loop_ms += 59999;
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(report.calls, 0);
  g_loop_ms += 2;
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.result, kValTimeout);
  EXPECT_EQ(report.failing, -1);
  Answer("val_inter_crl");
  EXPECT_EQ(report.calls, 1);
}

// A fetcher that answers inside the fetch call: the answer joins the
// synchronous result, and the callback is not called. (The twin CA's
// certificates carry no distribution point, so the CRL is fetched by the
// issuer's name.)
TEST_F(ValidateFetchTest, AnAnswerInsideTheFetchCallGivesTheResultAtOnce) {
  Ref<ktCert> twin = Fixture("val_twin");
  Ref<ktCert> leaf = Fixture("val_twin_leaf");
  Ref<ktRootCA> root_ca = RootCA(twin.get(), nullptr, "twin");
  Chain chain = pki_test::MakeChain({leaf.get(), twin.get()});
  g_inline_crl = "val_twin_crl";
  Report report;
  int failing = 99;
  time_t until = 0;
  EXPECT_EQ(ktCert_ValCerts(nullptr, root_ca.get(), chain.get(), nullptr, nullptr, &until, nullptr,
                            nullptr, 0, &failing, Record, &report, kAllChecks),
            kValOk);
  EXPECT_EQ(g_inline_answers, 1);
  EXPECT_GT(until, 0);
  zaric::T_event_run_once(zaric::ktd_env_default(), 0);
  EXPECT_EQ(report.calls, 0);
}

// Answers given inside their fetch calls and answers given later join: the
// valid-until time reported is the earlier of the two, however they come.
TEST_F(ValidateFetchTest, InsideAndLaterAnswersGiveTheEarlierTime) {
  const time_t now = time(nullptr);
  SetClock(now);
  Ref<ktCert> leaf = Fixture("val_good");
  g_inline_crl = "val_root_crl";
  g_inline_dp = "root.crl";
  Ref<ktRootCA> root_ca = RootCA(root_.get(), nullptr, "earlier time");
  Report report;
  ASSERT_EQ(Validate(leaf.get(), &report, root_ca.get()), kValAsync);
  EXPECT_EQ(g_inline_answers, 1);
  ASSERT_EQ(g_fetches.size(), 1u);
  // The intermediate's CRL comes an hour later: usable an hour longer.
  SetClock(now + 3600);
  Answer("val_inter_crl");
  ASSERT_EQ(report.calls, 1);
  EXPECT_EQ(report.result, kValOk);
  Ref<ktCRL> root_crl(LoadCRL("val_root_crl"));
  EXPECT_EQ(report.until, std::min<time_t>(now + 86400, root_crl->NextUpdate()));
  EXPECT_LE(report.until, root_crl->NextUpdate());
}

// An answer inside its fetch call that shows a revoked certificate reports
// once; neither the fetches still out nor a time-out report again, and
// ktCert_ValCertsAsync delivers that report from the loop, not from inside
// the call. (The chain [good, revoked, intermediate, root] puts the revoked
// certificate above a position; only revocation is checked.)
TEST_F(ValidateFetchTest, RevokedInsideTheFetchCallEndsTheCheck) {
  Ref<ktCert> good = Fixture("val_good");
  Ref<ktCert> revoked = Fixture("val_revoked");
  g_inline_crl = "val_inter_crl";
  g_inline_dp = "inter.crl";
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "ktCert_ValCertsAsync" : "ktCert_ValCerts");
    g_fetch_calls = 0;
    // A root CA of its own: no CRL the other pass cached is found.
    Ref<ktRootCA> root_ca = RootCA(root_.get(), nullptr, async ? "async" : "sync");
    Chain chain = pki_test::MakeChain({good.get(), revoked.get(), inter_.get(), root_.get()});
    Report report;
    if (async) {
      ktValCertsArgs args;
      args.rootCA = root_ca.get();
      args.chain = chain.get();
      args.callback = Record;
      args.opaque = &report;
      args.flags = kValCheckRevocation;
      ASSERT_EQ(ktCert_ValCertsAsync(&args), kValAsync);
      EXPECT_EQ(report.calls, 0);
      zaric::T_event_run_once(zaric::ktd_env_default(), 0);
    } else {
      int failing = 99;
      time_t until = 0;
      ASSERT_EQ(
          ktCert_ValCerts(nullptr, root_ca.get(), chain.get(), nullptr, nullptr, &until, nullptr,
                          nullptr, 0, &failing, Record, &report, kValCheckRevocation),
          kValAsync);
    }
    EXPECT_EQ(report.calls, 1);
    EXPECT_EQ(report.result, kValRevoked);
    EXPECT_EQ(report.failing, 1);
    // The root's CRL (pending) and the intermediate's (inside the call).
    EXPECT_EQ(g_fetch_calls, 2);
    ASSERT_EQ(g_fetches.size(), 1u);
    Answer("val_inter_crl");
    g_loop_ms += 60001;
    zaric::T_event_run_once(zaric::ktd_env_default(), 0);
    EXPECT_EQ(report.calls, 1);
  }
}

}  // namespace
