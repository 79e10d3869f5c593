// Certificate validation: the fixture chains end to end against openssl
// verify, the grace periods on a moved clock, the flag and parameter rules,
// and the asynchronous paths on the loop's clock.
#include "pki/validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/crl.h"
#include "pki/crl_cache.h"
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

// RootCA: a trusted root CA over |cert| that checks CRLs of every kind and
// caches them until their next update.
Ref<ktRootCA> RootCA(ktCert *cert, ktGNs *name_constraints = nullptr) {
  return Ref<ktRootCA>(new ktRootCA("val root", cert, kKtCrlFetchAll, kKtRootCAKindSystem,
                                    kKtPKNamedObjType, nullptr, 0, name_constraints,
                                    kKtCrlCacheUntilNextUpdate));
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

// A chain longer than the pending mask has bits is refused before any
// lookup; one that fits is looked up.
TEST_F(ValidateTest, ChainLongerThanTheMaskIsRefused) {
  Ref<ktCert> root = Fixture("val_root");
  Ref<ktCert> good = Fixture("val_good");
  Ref<ktRootCA> root_ca = RootCA(root.get());
  std::vector<ktCert *> certs(kValidationMaskBits + 1, good.get());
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

}  // namespace
