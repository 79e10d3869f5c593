// The internal CA's CRL files: CRL numbers from URIs and DNs, file names
// (their hash checked against md5sum), CRL objects written and read whole
// under "ktca_crl_mutex" (a writer of another process waits for it), a
// failed write that keeps the previous file, and the internal-CA password
// with its registry values.
#include "pki/crl/ktca_crl.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/modules/asn1_modules.h"
#include "crypto/pcode.h"
#include "pki/crl/crl.h"
#include "pki/names/dn.h"
#include "platform/base/mt.h"
#include "platform/files/registry.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

using asn_test::DebugCapture;
using asn_test::Hex;
using asn_test::OidTlv;
using asn_test::Tlv;
using asn_test::ToHex;

class KtcaCrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

// A CRL of |issuer| with |entries| revoked serials. Its signature is not a
// real one: nothing here verifies it.
std::vector<uint8_t> MakeCrl(const char *issuer, int entries) {
  ktDN dn(issuer);
  const uint8_t *der = nullptr;
  int len = 0;
  EXPECT_EQ(dn.GetDER(&der, &len), 0) << issuer;
  const std::string alg = Tlv(0x30, OidTlv("1.2.840.113549.1.1.5") + "0500");
  const std::string time = Tlv(0x17, "3236303130313030303030305A");
  std::string revoked;
  for (int i = 1; i <= entries; ++i) {
    char serial[8];
    snprintf(serial, sizeof(serial), "%04x", i);
    revoked += Tlv(0x30, Tlv(0x02, serial) + time);
  }
  std::string tbs = alg + ToHex(der, static_cast<size_t>(len)) + time;
  if (entries > 0) {
    tbs += Tlv(0x30, revoked);
  }
  return Hex(Tlv(0x30, Tlv(0x30, tbs) + alg + Tlv(0x03, "00A1B2C3D4")));
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string s = bytes.str();
  return {s.begin(), s.end()};
}

struct CrlDeleter {
  void operator()(ktCRL *crl) const { ktFreePKobj(crl); }
};
using CrlPtr = std::unique_ptr<ktCRL, CrlDeleter>;

CrlPtr NewCrl(const std::vector<uint8_t> &der) {
  return CrlPtr(new ktCRL(der.data(), static_cast<int>(der.size())));
}

// The DER a CRL was built from.
std::vector<uint8_t> DerOf(const ktCRL *crl) {
  return {crl->BufData(), crl->BufData() + crl->BufLen()};
}

std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  return names;
}

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  EXPECT_GT(n, 0);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

struct NumberRow {
  const char *name;
  const char *input;
  int rc;
  int number;
};

// CheckNumbers runs |fn| on each row: a failure leaves the number alone.
template <size_t N>
void CheckNumbers(int (*fn)(const char *, int *), const NumberRow (&rows)[N]) {
  for (const NumberRow &row : rows) {
    SCOPED_TRACE(row.name);
    int number = -7;
    EXPECT_EQ(fn(row.input, &number), row.rc);
    EXPECT_EQ(number, row.rc == 0 ? row.number : -7);
  }
}

TEST_F(KtcaCrlTest, CrlNumbersFromUris) {
  const NumberRow kRows[] = {
      {"twelve", "http://ca.test/crl/ICA_CRL12.crl", 0, 12},
      {"zero, the general CRL", "ldap://ca/ICA_CRL0.crl", 0, 0},
      {"five digits", "/ICA_CRL99999.crl", 0, 99999},
      {"leading zeros of zero", "http://ca/ICA_CRL00.crl", -1, 0},
      {"no number", "http://ca/ICA_CRL.crl", -1, 0},
      {"six digits", "http://ca/ICA_CRL123456.crl", -1, 0},
      {"no slash", "ICA_CRL12.crl", -1, 0},
      {"no dot", "http://ca/ICA_CRL12", -1, 0},
      {"slash after the last dot", "http://ca.test/ICA_CRL12", -1, 0},
      {"another prefix", "http://ca/ICA_CRX12.crl", -1, 0},
      {"letters after the digits", "http://ca/ICA_CRL1a.crl", -1, 0},
  };
  CheckNumbers(ktca_URI_to_crl_number, kRows);
}

TEST_F(KtcaCrlTest, CrlNumbersFromDns) {
  const NumberRow kRows[] = {
      {"seven", "CN=ICA_CRL7,O=Acme,C=US", 0, 7},
      {"zero", "CN=ICA_CRL0,O=Acme", 0, 0},
      {"first CN counts", "CN=ICA_CRL31,CN=ICA_CRL9", 0, 31},
      {"letter for a number", "CN=ICA_CRLX,O=Acme", -1, 0},
      {"empty number", "CN=ICA_CRL,O=Acme", -1, 0},
      {"shorter than the prefix", "CN=ICA,O=Acme", -1, 0},
      {"six digits", "CN=ICA_CRL123456", -1, 0},
      {"another prefix", "CN=XCA_CRL12", -1, 0},
      {"no CN", "O=Acme,C=US", -1, 0},
      {"not a DN", "XYZ=1", -1, 0},
  };
  CheckNumbers(ktca_DN_to_crl_number, kRows);
  int number = 0;
  EXPECT_EQ(ktca_DN_to_crl_number(nullptr, &number), -1);
}

// The six hex characters are the start of md5sum's digest of the DN text.
TEST_F(KtcaCrlTest, FileNamesCarryTheDnPartsAndItsMd5) {
  struct Row {
    const char *name;
    const char *dir;
    const char *dn;
    const char *expected;  // the path before the hash; NULL: refused
  } const kRows[] = {
      {"OU and O, blank made '_' and hyphen kept", "/var/crl",
       "CN=Root CA,OU=Sales Dept,O=Acme-Corp,C=US", "/var/crl/ICA_Sales_Dept_Acme-Corp_"},
      {"only O", "/var/crl/", "CN=CA,O=Zaric/Test", "/var/crl/ICA_Zaric_Test_"},
      {"neither OU nor O", "/d", "CN=Lone CA,C=DE", "/d/ICA_"},
      {"dot directory", ".", "CN=CA,O=Org", "./ICA_Org_"},
      {"dot-dot directory", "..", "CN=CA,O=Org", "../ICA_Org_"},
      {"relative directory", "crl", "CN=CA,O=Org", nullptr},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    ktDN dn(row.dn);
    char *path = ktca_create_file_name(row.dir, &dn);
    if (row.expected == nullptr) {
      EXPECT_EQ(path, nullptr);
      continue;
    }
    ASSERT_NE(path, nullptr);
    zaric_test::RunResult md5 =
        zaric_test::Run({"/bin/sh", "-c", "printf '%s' \"$0\" | md5sum", dn.GetString()});
    ASSERT_EQ(md5.exit_status, 0) << md5.err;
    EXPECT_EQ(std::string(path), std::string(row.expected) + md5.out.substr(0, 6) + ".crl");
    free(path);
  }
  ktDN dn("CN=CA");
  EXPECT_EQ(ktca_create_file_name(nullptr, &dn), nullptr);
  EXPECT_EQ(ktca_create_file_name("/d", nullptr), nullptr);
  ktDN bad("XYZ=1");
  EXPECT_EQ(ktca_create_file_name("/d", &bad), nullptr);
}

TEST_F(KtcaCrlTest, InternalCrlPathIsInTheConfDirectory) {
  qvString path;
  ASSERT_EQ(ktca_internal_crl_path(&path), 0);
  std::string text = path.c_str();
  EXPECT_EQ(text.substr(text.size() - strlen("/conf/ICA.crl")), "/conf/ICA.crl");
}

// The writer of the next test; skipped unless started by it.
TEST(KtcaCrlWriter, Process) {
  const char *dir = getenv("ZARIC_KTCA_WRITER_DIR");
  if (dir == nullptr) {
    GTEST_SKIP() << "run by WriteWaitsForTheMutexAcrossProcesses";
  }
  zaric::asn1_modules_init();
  CrlPtr crl = NewCrl(MakeCrl("CN=ICA,OU=Unit 1,O=Acme", 3));
  ASSERT_EQ(crl->IsOK(), 1);
  ASSERT_EQ(ktca_write_crl(crl.get(), dir), 0);
}

// ProcFile reads the first line of /proc/<pid>/<name>; "" when unreadable.
std::string ProcFile(pid_t pid, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// WriterState tells where the process |pid| is: 'F' while it sleeps inside
// flock(2) (state 'S', and the system call it is in is flock: its number
// from /proc/<pid>/syscall, or, where that file is closed to us, a wait
// channel of the file locks), 'Z' or 'X' once it has ended, else its state.
char WriterState(pid_t pid) {
  std::string stat = ProcFile(pid, "stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) {
    return 'X';
  }
  char state = stat[paren + 2];
  if (state != 'S') {
    return state;
  }
  std::string call = ProcFile(pid, "syscall");
  bool in_flock = call.empty() ? ProcFile(pid, "wchan").find("lock") != std::string::npos
                               : call.rfind(std::to_string(SYS_flock) + " ", 0) == 0;
  return in_flock ? 'F' : state;
}

// Another process writes a CRL while this one holds "ktca_crl_mutex": the
// writer is seen blocked in flock with no file written, and once the mutex
// is released the file appears and reads back whole.
TEST_F(KtcaCrlTest, WriteWaitsForTheMutexAcrossProcesses) {
  std::string dir = zaric_test::TempDir();
  ktDN issuer("CN=ICA,OU=Unit 1,O=Acme");
  char *name = ktca_create_file_name(dir.c_str(), &issuer);
  ASSERT_NE(name, nullptr);
  std::string path = name;
  free(name);

  QVX_mutex *mutex = MtMutexCreate("ktca_crl_mutex");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(MtMutexLock(mutex), 0);
  zaric_test::Subprocess writer;
  ASSERT_TRUE(writer.Start({SelfPath(), "--gtest_filter=KtcaCrlWriter.Process"},
                           {"ZARIC_KTCA_WRITER_DIR=" + dir}));
  // Polled, not timed: the bound only ends a writer that never blocks.
  char state = '?';
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((state = WriterState(writer.pid())) != 'F' && state != 'Z' && state != 'X' &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state, 'F') << writer.Out() << writer.Err();
  EXPECT_TRUE(Listing(dir).empty());
  EXPECT_EQ(MtMutexUnLock(mutex), 0);
  zaric_test::RunResult result = writer.Wait();
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  MtMutexDestroy(mutex);

  std::vector<uint8_t> expected = MakeCrl("CN=ICA,OU=Unit 1,O=Acme", 3);
  EXPECT_EQ(ReadFile(path), expected);
  ktCRL *read = nullptr;
  ASSERT_EQ(ktca_read_crl(&read, dir.c_str(), &issuer), 0);
  CrlPtr crl(read);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->IsOK(), 1);
  EXPECT_EQ(DerOf(crl.get()), expected);
  EXPECT_EQ(crl->RevokedCount(), 3);
  ASSERT_NE(crl->Issuer(), nullptr);
  EXPECT_STREQ(crl->Issuer()->GetString(), issuer.GetString());
  EXPECT_EQ(Listing(dir).size(), 1u);
}

TEST_F(KtcaCrlTest, ReadRefusesWhatIsNoCrl) {
  std::string dir = zaric_test::TempDir();
  const struct {
    const char *name;
    std::string bytes;  // the file's contents; "missing": no file at all
    const char *line;   // the debug line
  } kRows[] = {
      {"empty", "", "ktca_read_crl_file: failed to rewind file"},
      {"not DER", "not a CRL", "ktca_read_crl_file: failed to create crl"},
      {"a sequence that is no CRL", std::string("\x30\x03\x02\x01\x05", 5),
       "ktca_read_crl_file: failed to create crl"},
      {"missing", "missing", "ktca_read_crl_file: failed to open file"},
  };
  ktCRL *const kUntouched = reinterpret_cast<ktCRL *>(1);
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    std::string path = dir + "/" + row.name;
    if (row.bytes != "missing") {
      std::ofstream(path, std::ios::binary) << row.bytes;
    }
    DebugCapture debug(true);
    ktCRL *crl = kUntouched;
    EXPECT_EQ(ktca_read_crl_file(&crl, path.c_str()), -1);
    EXPECT_EQ(crl, kUntouched);
    EXPECT_NE(debug.text().find(row.line), std::string::npos) << debug.text();
  }
  ktCRL *crl = kUntouched;
  EXPECT_EQ(ktca_read_crl_file(&crl, nullptr), -1);
  EXPECT_EQ(crl, kUntouched);
  ktDN issuer("CN=ICA,O=Acme");
  EXPECT_EQ(ktca_read_crl(&crl, dir.c_str(), &issuer), -1);  // no such file
  EXPECT_EQ(ktca_read_crl(&crl, "relative", &issuer), -1);
  EXPECT_EQ(crl, kUntouched);
}

// The writers refuse what is no CRL to write: no object, an object without
// bytes, and one that did not decode (it has no issuer to name the file).
TEST_F(KtcaCrlTest, WritesRefuseWhatIsNoCrl) {
  const std::string dir = zaric_test::TempDir();
  const std::string file = dir + "/x.crl";
  CrlPtr good = NewCrl(MakeCrl("CN=ICA,O=Acme", 1));
  CrlPtr empty(new ktCRL(nullptr, 0));
  CrlPtr garbage = NewCrl({0x30, 0x00});
  ASSERT_EQ(good->IsOK(), 1);
  ASSERT_EQ(garbage->IsOK(), 0);
  const struct {
    const char *name;
    std::function<int()> write;
    const char *line;
  } kRows[] = {
      {"no CRL", [&] { return ktca_write_crl_file(nullptr, file.c_str()); },
       "ktca_write_crl_file: no crl or file name"},
      {"no path", [&] { return ktca_write_crl_file(good.get(), nullptr); },
       "ktca_write_crl_file: no crl or file name"},
      {"no bytes", [&] { return ktca_write_crl_file(empty.get(), file.c_str()); },
       "ktca_write_crl_file: no crl buf"},
      {"no CRL to name", [&] { return ktca_write_crl(nullptr, dir.c_str()); },
       "ktca_write_crl: no crl or path"},
      {"no directory", [&] { return ktca_write_crl(good.get(), nullptr); },
       "ktca_write_crl: no crl or path"},
      {"no issuer", [&] { return ktca_write_crl(garbage.get(), dir.c_str()); },
       "ktca_write_crl: no filename"},
      {"relative directory", [&] { return ktca_write_crl(good.get(), "crl"); },
       "ktca_write_crl: no filename"},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    DebugCapture debug(true);
    EXPECT_EQ(row.write(), -1);
    EXPECT_NE(debug.text().find(row.line), std::string::npos) << debug.text();
  }
  EXPECT_TRUE(Listing(dir).empty());
}

// A write that fails part way (here: the file size limit) leaves the previous
// CRL as it was and no temporary file behind.
TEST_F(KtcaCrlTest, FailedWriteKeepsThePreviousFile) {
  zaric_test::InChild([] {
    std::string dir = zaric_test::TempDir();
    std::string path = dir + "/ICA_test.crl";
    std::vector<uint8_t> old_crl = MakeCrl("CN=ICA,O=Acme", 1);
    ASSERT_EQ(ktca_write_crl_file(NewCrl(old_crl).get(), path.c_str()), 0);

    CrlPtr new_crl = NewCrl(MakeCrl("CN=ICA,O=Acme", 200));
    ASSERT_GT(static_cast<size_t>(new_crl->BufLen()), old_crl.size() + 100);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {old_crl.size() + 50, old_crl.size() + 50};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(ktca_write_crl_file(new_crl.get(), path.c_str()), -1);

    EXPECT_EQ(ReadFile(path), old_crl);
    ktCRL *read = nullptr;
    ASSERT_EQ(ktca_read_crl_file(&read, path.c_str()), 0);
    CrlPtr crl(read);
    EXPECT_EQ(DerOf(crl.get()), old_crl);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"ICA_test.crl"});
  });
}

// The password as documented: SHA-1 of the DN's text and the suffix,
// scrambled under the key, first 8 uppercase hex digits. Digested here with
// OpenSSL, not with the SDK's own SHA-1.
std::string ExpectedPassword(const std::string &dn_text, const std::string &suffix,
                             const std::string &key) {
  std::string input = dn_text + suffix;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr), 1);
  pcode_transform(reinterpret_cast<const unsigned char *>(key.data()), digest, len, 1);
  char hex[9];
  snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
  return hex;
}

std::string Password(const char *dn) {
  qvString out;
  if (get_my_ktca_password(qvString(dn), &out) != 0) {
    return "FAIL";
  }
  return out.c_str();
}

void WriteText(const char *name, const std::string &value) {
  zaric::RegKeyHolder key;
  ASSERT_EQ(kt_reg_open_key("SOFTWARE\\Quorvex\\VIX", 1, &key.key), KT_REG_OK);
  ASSERT_EQ(kt_reg_set_value(key.key, name, KT_REG_SZ, value.data(), value.size(), 0600),
            KT_REG_OK);
}

void DeleteValue(const char *name) {
  zaric::RegKeyHolder key;
  if (kt_reg_open_key("SOFTWARE\\Quorvex\\VIX", 0, &key.key) == KT_REG_OK) {
    kt_reg_delete_value(key.key, name);
  }
}

TEST_F(KtcaCrlTest, PasswordUnderTheDefaults) {
  const char *dn = "CN=gw1,O=Acme Corp,C=US";
  const std::string text = ktDN(dn).GetString();
  EXPECT_EQ(Password(dn), ExpectedPassword(text, "#ICA-pw.9", "Qv7!kA"));
  // The DN's canonical text counts, not how it was written.
  EXPECT_EQ(Password("CN = gw1 , O=Acme Corp,  C=US"), Password(dn));
  EXPECT_NE(Password("CN=gw2,O=Acme Corp,C=US"), Password(dn));
  EXPECT_EQ(Password(""), "FAIL");
  EXPECT_EQ(Password("XYZ=1"), "FAIL");
}

TEST_F(KtcaCrlTest, WrittenRegistryValuesChangeThePassword) {
  const char *dn = "CN=gw1,O=Acme Corp,C=US";
  const std::string text = ktDN(dn).GetString();
  const std::string by_default = Password(dn);

  WriteText("ktca_pw_suffix", "123456789");
  EXPECT_EQ(Password(dn), ExpectedPassword(text, "123456789", "Qv7!kA"));
  WriteText("ktca_pw_key", "abcdef");
  EXPECT_EQ(Password(dn), ExpectedPassword(text, "123456789", "abcdef"));
  EXPECT_NE(Password(dn), by_default);

  // A value of the wrong length would give another password: refused.
  WriteText("ktca_pw_key", "abcdefg");
  EXPECT_EQ(Password(dn), "FAIL");
  WriteText("ktca_pw_suffix", "12345678");
  DeleteValue("ktca_pw_key");
  EXPECT_EQ(Password(dn), "FAIL");

  DeleteValue("ktca_pw_suffix");
  EXPECT_EQ(Password(dn), by_default);
}

}  // namespace
