#include "pki/crl/crl_db.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "pki/crl/crl.h"
#include "pki/crl/fdb.h"
#include "pki/names/gn.h"
#include "tests/pki/x509_maker.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::InChild;

constexpr int kUri = 6;
const char kDpText[] = "http://crl.example.test/inter.crl";

class CrlDBTest : public ::testing::Test {
 protected:
  void SetUp() override { zaric::asn1_modules_init(); }
  ktGN dp_{kUri, kDpText, static_cast<int>(sizeof(kDpText) - 1)};
};

// The key the database must use: MD5 of the text and its zero byte, as hex
// from the last digest byte to the first.
std::string ExpectedKey(const std::string &text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.c_str(), text.size() + 1, md, &n, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = n; i > 0; --i) {
    snprintf(pair, sizeof(pair), "%02x", md[i - 1]);
    hex += pair;
  }
  return hex;
}

std::string KeyOf(const ktGN *dp, const char *suffix) {
  char *key = CrlDB::Key(dp, suffix);
  std::string out = key != nullptr ? key : "<null>";
  free(key);
  return out;
}

// A CRL of |revoked| entries whose thisUpdate tells it apart.
std::vector<uint8_t> CrlDer(time_t this_update, int revoked = 0) {
  x509_maker::CrlPlan plan{"Zaric DB CA", this_update, this_update + 86400, {}, {}};
  for (int i = 0; i < revoked; ++i) {
    plan.revoked.push_back({{static_cast<uint8_t>(1 + i / 256), static_cast<uint8_t>(i)}, 1000});
  }
  return x509_maker::MakeCrl(plan);
}

// A ktCRL of CrlDer, which the caller releases.
ktCRL *MakeCrl(time_t this_update, int revoked = 0) {
  std::vector<uint8_t> der = CrlDer(this_update, revoked);
  return new ktCRL(der.data(), static_cast<int>(der.size()));
}

// Store of a CRL made for the call.
int StoreCrl(CrlDB *db, const ktGN *dp, const char *suffix, time_t this_update, time_t expiry) {
  ktCRL *crl = MakeCrl(this_update);
  int rc = db->Store(dp, suffix, crl, expiry);
  ktFreePKobj(crl);
  return rc;
}

// Get as text: "<none>", or the expiry and the CRL's thisUpdate.
std::string GetText(CrlDB *db, const ktGN *dp, const char *suffix, time_t now) {
  time_t expiry = -1;
  ktCRL *crl = db->Get(dp, suffix, now, &expiry);
  if (crl == nullptr) {
    return "<none>";
  }
  std::string out = std::to_string(static_cast<long long>(expiry)) + ":" +
                    std::to_string(static_cast<long long>(crl->ThisUpdate()));
  ktFreePKobj(crl);
  return out;
}

void UseDatabase(const std::string &name, const char *lock_type) {
  setenv("ZARIC_CRLDB_NAME", name.c_str(), 1);
  if (lock_type != nullptr) {
    setenv("FDB_ENV_LOCK_TYPE", lock_type, 1);
  } else {
    unsetenv("FDB_ENV_LOCK_TYPE");
  }
}

TEST_F(CrlDBTest, KeyIsTheReversedMd5OfTheNameAndSuffix) {
  EXPECT_EQ(KeyOf(&dp_, nullptr), ExpectedKey(kDpText));
  EXPECT_EQ(KeyOf(&dp_, ""), ExpectedKey(kDpText));
  EXPECT_EQ(KeyOf(&dp_, "CN=Root"), ExpectedKey(std::string(kDpText) + "CN=Root"));
  EXPECT_NE(KeyOf(&dp_, "CN=Root"), KeyOf(&dp_, "CN=Other Root"));
  EXPECT_EQ(KeyOf(nullptr, "CN=Root"), "<null>");
}

TEST_F(CrlDBTest, StoresAndGetsWhenNamed) {
  InChild([this] {
    std::string name = zaric_test::TempDir() + "/crldb";
    UseDatabase(name, nullptr);
    CrlDB *db = CrlDB::Process();
    ASSERT_NE(db->Db(), nullptr);
    EXPECT_EQ(CrlDB::Process(), db);
    struct stat st;
    ASSERT_EQ(stat((name + "_1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_EQ(GetText(db, &dp_, "CN=Root", 1000), "<none>");
    EXPECT_EQ(StoreCrl(db, &dp_, "CN=Root", 100000, 2000), 0);
    EXPECT_EQ(StoreCrl(db, &dp_, "CN=Other Root", 200000, 3000), 0);
    EXPECT_EQ(GetText(db, &dp_, "CN=Root", 1000), "2000:100000");
    EXPECT_EQ(GetText(db, &dp_, "CN=Other Root", 1000), "3000:200000");
    // A later store replaces the record.
    EXPECT_EQ(StoreCrl(db, &dp_, "CN=Root", 300000, 2500), 0);
    EXPECT_EQ(GetText(db, &dp_, "CN=Root", 1000), "2500:300000");
    // The record file is where the key says.
    std::string record = name + "_1/rec_" + ExpectedKey(std::string(kDpText) + "CN=Root");
    EXPECT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(db->Store(&dp_, "CN=Root", nullptr, 2500), -1);
    // A CRL without bytes (one that failed to build) is not stored.
    ktCRL empty(nullptr, 0);
    EXPECT_EQ(db->Store(&dp_, "CN=Root", &empty, 2500), -1);
    DeleteImp(&empty);
  });
}

// The expiry is 4 bytes on disk: the low 32 bits, read back unsigned and
// compared with the caller's time in 64 bits.
TEST_F(CrlDBTest, ExpiryRecordEdges) {
  InChild([this] {
    UseDatabase(zaric_test::TempDir() + "/crldb", nullptr);
    CrlDB *db = CrlDB::Process();
    ASSERT_NE(db->Db(), nullptr);
    char *key = CrlDB::Key(&dp_, nullptr);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> der = CrlDer(100000);
    std::string crl(der.begin(), der.end());
    struct Row {
      const char *name;
      std::string record;
      time_t now;
      std::string want;
    } rows[] = {
        {"valid until its expiry", std::string("\xd0\x07\x00\x00", 4) + crl, 1999, "2000:100000"},
        {"expired at its expiry", std::string("\xd0\x07\x00\x00", 4) + crl, 2000, "<none>"},
        {"past 2038 reads unsigned", std::string("\x00\x00\x00\xf0", 4) + crl, 0x7fffffff,
         "4026531840:100000"},
        {"truncated expiry", std::string("\xff\xff\xff", 3), 0, "<none>"},
        {"expiry without DER", std::string("\xff\xff\xff\x7f", 4), 0, "<none>"},
        {"DER that is no CRL", std::string("\xff\xff\xff\x7fX", 5), 0, "<none>"},
        {"CRL cut short", std::string("\xff\xff\xff\x7f", 4) + crl.substr(0, crl.size() - 1), 0,
         "<none>"},
        {"empty record", std::string(), 0, "<none>"},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      if (row.record.empty()) {
        std::string path = std::string(db->Db()->Path()) + "/rec_" + key;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
      } else {
        ASSERT_EQ(db->Db()->Store(key, row.record.data(), static_cast<int>(row.record.size())), 0);
      }
      EXPECT_EQ(GetText(db, &dp_, nullptr, row.now), row.want);
    }
    free(key);
    // Written back, an expiry beyond 2038 keeps its low 32 bits.
    ASSERT_EQ(StoreCrl(db, &dp_, nullptr, 200000, static_cast<time_t>(0xf0000000u)), 0);
    EXPECT_EQ(GetText(db, &dp_, nullptr, 0x7fffffff), "4026531840:200000");
  });
}

// Without a name (or with a relative one) the database is off: stores fail
// and gets find nothing.
TEST_F(CrlDBTest, OffWithoutAnAbsoluteName) {
  InChild([this] {
    unsetenv("ZARIC_CRLDB_NAME");
    CrlDB *db = CrlDB::Process();
    EXPECT_EQ(db->Db(), nullptr);
    EXPECT_EQ(StoreCrl(db, &dp_, "CN=Root", 100000, 2000), -1);
    EXPECT_EQ(GetText(db, &dp_, "CN=Root", 0), "<none>");

    setenv("ZARIC_CRLDB_NAME", "relative/crldb", 1);
    CrlDB relative;
    relative.Init();
    EXPECT_EQ(relative.Db(), nullptr);
    EXPECT_EQ(StoreCrl(&relative, &dp_, nullptr, 100000, 2000), -1);
  });
}

// FDB_ENV_LOCK_TYPE chooses the locking variant by its exact text.
TEST_F(CrlDBTest, LockTypeChoosesTheVariant) {
  InChild([] {
    std::string dir = zaric_test::TempDir();
    struct Row {
      const char *value;
      const std::type_info &want;
    } rows[] = {
        {nullptr, typeid(FileDB_WriteSafe)},     {"NO_LOCK", typeid(FileDB)},
        {"LOCK_ALL", typeid(FileDB_Safe)},       {"LOCK_WRITE", typeid(FileDB_WriteSafe)},
        {"lock_all", typeid(FileDB_WriteSafe)},  {"no_lock", typeid(FileDB_WriteSafe)},
        {"LOCK_ALL ", typeid(FileDB_WriteSafe)}, {"", typeid(FileDB_WriteSafe)},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
      UseDatabase(dir + "/crldb", row.value);
      CrlDB db;
      db.Init();
      ASSERT_NE(db.Db(), nullptr);
      const FileDB &store = *db.Db();
      EXPECT_EQ(typeid(store), row.want);
    }
  });
}

// The writer processes of the next test; skipped unless started by it. Each
// record is a CRL whose size and thisUpdate follow one byte, with the byte as
// its expiry offset too, so a reader can tell a whole record from a mix of
// two.
constexpr time_t kWriterBase = 100000;

TEST_F(CrlDBTest, WriterProcess) {
  const char *tag = getenv("ZARIC_CRLDB_WRITER");
  if (tag == nullptr) {
    GTEST_SKIP() << "run by StoresUnderWriteLockNeverShowPartialRecords";
  }
  CrlDB *db = CrlDB::Process();
  ASSERT_NE(db->Db(), nullptr);
  int first = atoi(tag);
  std::vector<ktCRL *> crls;
  for (int v = 0; v < 256; ++v) {
    crls.push_back(MakeCrl(kWriterBase + v, (v % 40 + 1) * 20));
  }
  for (int i = 0; i < 300; ++i) {
    unsigned char value = static_cast<unsigned char>(first + 2 * i);
    ASSERT_EQ(db->Store(&dp_, nullptr, crls[value], kWriterBase + value), 0);
  }
  for (ktCRL *crl : crls) {
    ktFreePKobj(crl);
  }
}

TEST_F(CrlDBTest, StoresUnderWriteLockNeverShowPartialRecords) {
  InChild([this] {
    std::string name = zaric_test::TempDir() + "/crldb";
    UseDatabase(name, "LOCK_WRITE");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> argv = {self, "--gtest_filter=CrlDBTest.WriterProcess"};
    zaric_test::Subprocess a;
    zaric_test::Subprocess b;
    ASSERT_TRUE(a.Start(argv, {"ZARIC_CRLDB_WRITER=0"}));
    ASSERT_TRUE(b.Start(argv, {"ZARIC_CRLDB_WRITER=1"}));

    auto ended = [](pid_t pid) {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    };
    CrlDB *db = CrlDB::Process();
    bool seen = false;
    do {
      time_t expiry = 0;
      ktCRL *crl = db->Get(&dp_, nullptr, 0, &expiry);
      if (crl == nullptr) {
        // Nothing stored yet; once a record was there, a store replaces it
        // and never leaves a moment without one.
        ASSERT_FALSE(seen);
        continue;
      }
      seen = true;
      time_t value = crl->ThisUpdate() - kWriterBase;
      int count = crl->RevokedCount();
      ktFreePKobj(crl);
      ASSERT_EQ(count, (value % 40 + 1) * 20);
      ASSERT_EQ(expiry, kWriterBase + value);
    } while (!(ended(a.pid()) && ended(b.pid())));
    zaric_test::RunResult ra = a.Wait();
    zaric_test::RunResult rb = b.Wait();
    EXPECT_EQ(ra.exit_status, 0) << ra.out;
    EXPECT_EQ(rb.exit_status, 0) << rb.out;
    EXPECT_NE(GetText(db, &dp_, nullptr, 0), "<none>");
    // Only the record is left: every temporary file was renamed.
    std::string listing = zaric_test::Run({"/bin/ls", name + "_1"}).out;
    EXPECT_EQ(listing, "rec_" + ExpectedKey(kDpText) + "\n");
  });
}

}  // namespace
