// What the TLS benchmarks share: the TLS PKI of the fixtures script
// (make_fixtures.sh --tls, its path given as ZARIC_FIXTURES_SCRIPT, its
// password tool as KTCA_PASSWORD_BINARY) made into a fresh directory, the SDK
// directories of an sslca server and client holding the CA's CRL, and the
// openssl command line started as a reference server.
//
// Every process of a run shares one registry and one lock directory under
// the run's root, set in the environment before anything starts: the
// password tool, the server and the client then derive the same internal-CA
// password from a VIX name.
#ifndef ZARIC_BENCH_TLS_BENCH_H
#define ZARIC_BENCH_TLS_BENCH_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/oxa_bench_server.h"
#include "pki/crl/ktca_crl.h"
#include "pki/names/dn.h"
#include "platform/loop/ktasync.h"
#include "sdk/zaric_comm.h"
#include "securechannel/tls/qvxssl.h"

namespace zaric_bench {

inline constexpr const char *kTlsServerVix = "CN=oxa-server,O=Zaric TLS,C=DE";
inline constexpr const char *kTlsClientVix = "CN=oxa-sender,O=Zaric TLS,C=DE";
inline constexpr const char *kTlsCaDn = "CN=Zaric TLS CA,OU=Internal CA,O=Zaric TLS,C=DE";
inline constexpr const char *kTlsPolicyFile = "policy.txt";
// The suite both sides negotiate, for the reference's command lines.
inline constexpr const char *kTlsCipher = "AES256-SHA:@SECLEVEL=0";

inline bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return out.good();
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TlsRun is one run's directory tree: root/{registry,locks,pki,server,
// client}. Make() creates it, sets ZARIC_REGISTRY_DIR, ZARIC_LOCK_DIR and
// MSP_SOMEIP_ADDR for this process and its children, and makes the PKI; the
// destructor removes the tree.
class TlsRun {
 public:
  bool Make(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      perror("mkdtemp");
      return false;
    }
    root_ = buf.data();
    for (const char *sub : {"registry", "locks", "pki", "server", "client"}) {
      if (mkdir((root_ + "/" + sub).c_str(), 0700) != 0) {
        return false;
      }
    }
    setenv("ZARIC_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    setenv("ZARIC_LOCK_DIR", (root_ + "/locks").c_str(), 1);
    // Both ends name their own address 127.0.0.1; read once per process,
    // so set before the SDK starts.
    setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 1);
    std::string cmd = std::string("sh '") + ZARIC_FIXTURES_SCRIPT + "' --tls '" + pki() + "' '" +
                      KTCA_PASSWORD_BINARY + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "the fixtures script failed: %s\n", cmd.c_str());
      return false;
    }
    // Both sides check revocation and end a connection without a CRL of
    // the CA; each holds the CA's current one.
    return PutCrl(server()) && PutCrl(client()) &&
           write_file(server() + "/oxa.conf", "") &&
           write_file(client() + "/" + kTlsPolicyFile, Policy("sslca"));
  }

  ~TlsRun() {
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  std::string pki() const { return root_ + "/pki"; }
  std::string server() const { return root_ + "/server"; }
  std::string client() const { return root_ + "/client"; }
  std::string pki_file(const std::string &name) const { return pki() + "/" + name; }

  // A policy file whose rules give |method| for the service "oxa".
  static std::string Policy(const std::string &method) {
    const std::string rule = "ANY; ANY; ANY; oxa; " + method + "\n";
    return "#!Format 2.0\n[Inbound rules]\n" + rule + "[Outbound rules]\n" + rule;
  }

 private:
  bool PutCrl(const std::string &dir) const {
    ktDN ca(kTlsCaDn);
    char *path = ktca_create_file_name(dir.c_str(), &ca);
    bool ok = path != nullptr && write_file(path, read_file(pki_file("crl_new.der")));
    std::free(path);
    return ok;
  }

  std::string root_;
};

// tls_of_comm: the TLS connection under an authenticated comm whose method
// keeps TLS as its transport (the sslca family), or NULL.
inline qvxSSL *tls_of_comm(const ZaricComm *comm) {
  const auto *auth = comm != nullptr ? static_cast<const ZaricAuthConn *>(comm->transport) : nullptr;
  const KtConn *conn = auth != nullptr ? auth->tcp.conn : nullptr;
  return conn != nullptr && conn->transport != nullptr ? static_cast<qvxSSL *>(conn->transport->ctx)
                                                       : nullptr;
}

// Child is a process this benchmark started; Stop ends it with SIGTERM.
struct Child {
  pid_t pid = -1;
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// spawn runs |argv| in |dir| with its output sent to /dev/null.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &dir) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (chdir(dir.c_str()) != 0) {
    _exit(126);
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// start_listening runs |argv| (which listens on |port| of 127.0.0.1) and
// returns once the port accepts; false when the process exits first or
// the port never opens.
inline bool start_listening(const std::vector<std::string> &argv, const std::string &dir,
                            int port, Child *out) {
  Child c;
  c.pid = spawn(argv, dir);
  if (c.pid < 0) {
    return false;
  }
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      close(fd);
      *out = c;
      return true;
    }
    int status;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      return false;
    }
    usleep(5000);
  }
  c.Stop();
  return false;
}

// start_s_server starts the reference: openssl s_server at TLS 1.0 on the
// fixtures' server key, asking for and verifying a client certificate,
// without tickets. Retried on other ports when one is taken.
inline bool start_s_server(const TlsRun &run, int *port, Child *out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = free_loopback_port();
    std::vector<std::string> argv = {"openssl",  "s_server", "-quiet", "-tls1",
                                     "-no_ticket", "-cipher", kTlsCipher, "-Verify", "1",
                                     "-CAfile",    run.pki_file("ca.pem"), "-cert",
                                     run.pki_file("server.pem"), "-key",
                                     run.pki_file("server.key"), "-accept",
                                     "127.0.0.1:" + std::to_string(*port)};
    if (*port > 0 && start_listening(argv, run.pki(), *port, out)) {
      return true;
    }
  }
  return false;
}

}  // namespace zaric_bench

#endif  // ZARIC_BENCH_TLS_BENCH_H
