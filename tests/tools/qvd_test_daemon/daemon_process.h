// The real qvd_test_daemon for a test: started on port 18191 of a loopback
// address no other test holds, with the server identity of the TLS PKI
// (make_fixtures.sh --tls) and a policy that lets "PelcingAdmin" in over
// "asym_sslca". The including target defines QVD_TEST_DAEMON_BINARY and
// ZARIC_TLS_FIXTURES_DIR, links zaric_pki and zaric_test_support, and
// requires the fixture "tls_pki_fixtures".
//
// Two-process conventions: every process names its own address 127.0.0.1
// (MSP_SOMEIP_ADDR), shares the test's lock directory (inherited from
// tests/isolate.sh) and has an SDK directory and a registry directory of its
// own under the test's temporary directory.
#ifndef ZARIC_TESTS_TOOLS_QVD_TEST_DAEMON_DAEMON_PROCESS_H
#define ZARIC_TESTS_TOOLS_QVD_TEST_DAEMON_DAEMON_PROCESS_H

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "securechannel/vix_words.h"
#include "tests/securechannel/tls_fixtures.h"
#include "tests/support/hex.h"
#include "tests/support/subprocess.h"

namespace qvd_daemon_test {

constexpr int kPort = 18191;
constexpr const char *kVirtualAddr = "MSP_SOMEIP_ADDR=127.0.0.1";
constexpr const char *kListening = "qvd_test_daemon: listening on ";
constexpr const char *kCannotListen = "qvd_test_daemon: cannot listen on ";
constexpr const char *kWords = "qvd_test_daemon: words ";

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// One process's own SDK and registry directories, holding the fixture CA's
// CRL where the sslca methods look for it.
struct SdkDirs {
  std::string sdk = zaric_test::TempDir();
  std::string registry = zaric_test::TempDir();

  SdkDirs() {
    ktDN ca(tls_fixtures::kCaDn);
    char *path = ktca_create_file_name(sdk.c_str(), &ca);
    if (path != nullptr) {
      WriteFile(path, tls_fixtures::Read("crl_new.der"));
      free(path);
    }
  }

  std::vector<std::string> Env() const {
    return {"ZARICDIR=" + sdk, "ZARIC_REGISTRY_DIR=" + registry, kVirtualAddr};
  }
};

class Daemon {
 public:
  // Start runs the daemon with |options| (after the identity and policy
  // options) on a free 127.0.0.N, taking another N while the daemon reports
  // the port taken. True once it listens.
  bool Start(const std::vector<std::string> &options = {}) {
    std::string policy = dirs_.sdk + "/qvd_policy.txt";
    WriteFile(policy, "#!Format 2.0\n[Inbound rules]\nANY; ANY; ANY; PelcingAdmin; asym_sslca\n");
    for (int attempt = 0; attempt < 10; ++attempt) {
      host_ = zaric_test::FreeLoopbackHost(kPort);
      if (host_.empty()) {
        return false;
      }
      std::vector<std::string> argv = {QVD_TEST_DAEMON_BINARY,
                                       "-a",
                                       host_,
                                       "-c",
                                       tls_fixtures::Path("server.p12"),
                                       "-n",
                                       tls_fixtures::kServer.vix_name,
                                       "-P",
                                       policy};
      argv.insert(argv.end(), options.begin(), options.end());
      proc_ = std::make_unique<zaric_test::Subprocess>();
      if (!proc_->Start(argv, dirs_.Env())) {
        return false;
      }
      std::string place = host_ + ":" + std::to_string(kPort);
      if (proc_->WaitForOutput(kWords, 30000)) {
        return true;
      }
      if (proc_->Out().find(kCannotListen + place) == std::string::npos) {
        ADD_FAILURE() << "daemon did not start\n" << proc_->Out() << proc_->Err();
        return false;
      }
      proc_->Wait();
    }
    return false;
  }

  // Stop ends the daemon with SIGTERM; it must exit cleanly. Returns all it
  // wrote on standard output.
  std::string Stop() {
    if (proc_ == nullptr) {
      return "";
    }
    zaric_test::RunResult r = proc_->Stop(SIGTERM);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    proc_.reset();
    return r.out;
  }

  const std::string &host() const { return host_; }
  zaric_test::Subprocess &proc() { return *proc_; }

  // The words the daemon printed.
  std::string Words() const {
    for (const std::string &line : zaric_test::Lines(proc_->Out())) {
      if (line.rfind(kWords, 0) == 0) {
        return line.substr(std::string(kWords).size());
      }
    }
    return "";
  }

  // Records: what the daemon recorded, its own lines left out.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const std::string &line : zaric_test::Lines(proc_->Out())) {
      if (!line.empty() && line.rfind("qvd_test_daemon: ", 0) != 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Records that begin with |prefix|.
  std::vector<std::string> Records(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &line : Records()) {
      if (line.rfind(prefix, 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

 private:
  SdkDirs dirs_;
  std::string host_;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

// ExpectedWords: the fingerprint words of the fixture server certificate,
// from the SHA-1 digest that openssl and sha1sum give for its DER form.
inline std::string ExpectedWords() {
  zaric_test::RunResult r = zaric_test::Run(
      {"/bin/sh", "-c",
       "openssl x509 -in \"$0\" -outform DER | sha1sum | cut -d' ' -f1",
       tls_fixtures::Path("server.pem")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<uint8_t> hash = zaric_test::from_hex(r.out);
  EXPECT_EQ(hash.size(), 20u) << r.out;
  char words[100];
  if (hash.size() != 20 || hashToEng(hash.data(), 20, words, sizeof(words)) != 0) {
    return "";
  }
  return words;
}

}  // namespace qvd_daemon_test

#endif  // ZARIC_TESTS_TOOLS_QVD_TEST_DAEMON_DAEMON_PROCESS_H
