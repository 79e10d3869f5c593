// Certificates and chains for the key-holder, chain-fixing and sorting
// tests: the internal CA's fixtures (root, intermediate, server, client),
// and a few certificates made here with the openssl command line once per
// test process: a self-made certificate carrying the root's DN, an
// unrelated CA with a leaf, and a leaf whose authority key identifier names
// its issuer by issuer name and serial only.
#ifndef ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H
#define ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "pki/certs.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/support/subprocess.h"

namespace pki_test {

struct PKFree {
  void operator()(ktPKobj *obj) const { ktFreePKobj(obj); }
};
template <typename T>
using Ref = std::unique_ptr<T, PKFree>;

struct CertsFree {
  void operator()(ktCerts *chain) const { ktCerts_Free(chain); }
};
using Chain = std::unique_ptr<ktCerts, CertsFree>;

inline std::string KeyFixture(const std::string &name) {
  return (std::filesystem::path(ZARIC_KEY_FIXTURES_DIR) / name).string();
}

// LoadCert reads a DER certificate file: a new certificate (the caller's
// reference), NULL when it is missing or not OK.
inline ktCert *LoadCert(const std::string &path) {
  std::vector<uint8_t> der = asn_test::ReadFile(path);
  return ktCert_FromDER(der.data(), static_cast<int>(der.size()));
}

// MakeChain holds |certs| in order, each with a reference of its own.
inline Chain MakeChain(const std::vector<ktCert *> &certs) {
  Chain chain(new ktCerts());
  for (ktCert *cert : certs) {
    AddRef(cert);
    chain->Append(cert);
  }
  return chain;
}

// Same: the chain holds exactly |want|, slot by slot, by DER bytes.
inline void ExpectChain(const ktCerts &chain, std::initializer_list<const ktCert *> want) {
  ASSERT_EQ(chain.Count(), static_cast<int>(want.size()));
  ASSERT_EQ(chain.Top(), static_cast<int>(want.size()) - 1);
  int i = 0;
  for (const ktCert *cert : want) {
    SCOPED_TRACE(i);
    ASSERT_NE(chain.Get(i), nullptr);
    EXPECT_EQ(chain.Get(i)->Equal(cert), 1);
    ++i;
  }
}

// ExtraCerts: the certificates made with openssl, once per process.
struct ExtraCerts {
  std::string impostor;     // self-signed, subject and issuer the root's DN
  std::string other_ca;     // an unrelated self-signed CA
  std::string other_leaf;   // a leaf of that CA
  std::string aki_by_name;  // a leaf of the intermediate, AKI = issuer name + serial
};

inline const ExtraCerts &Extra() {
  static const ExtraCerts made = [] {
    std::string dir = zaric_test::TempDir();
    std::string cnf = dir + "/extra.cnf";
    std::ofstream(cnf) << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                          "[ca_ext]\nbasicConstraints = critical, CA:TRUE\n"
                          "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
                          "[leaf_ext]\nbasicConstraints = CA:FALSE\n"
                          "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
                          "[by_name_ext]\nbasicConstraints = CA:FALSE\n"
                          "authorityKeyIdentifier = issuer:always\n";
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), ZARIC_OPENSSL_PROGRAM);
      zaric_test::RunResult r = zaric_test::Run(args);
      EXPECT_EQ(r.exit_status, 0) << r.err;
    };
    // make <name> <subject> <extensions> [issuer pem, issuer key, serial]
    auto make = [&](const std::string &name, const std::string &subject, const std::string &ext,
                    const std::string &ca_pem = "", const std::string &ca_key = "",
                    const std::string &serial = "0x3001") {
      std::vector<std::string> args = {"req",
                                       "-new",
                                       "-x509",
                                       "-newkey",
                                       "rsa:1024",
                                       "-nodes",
                                       "-keyout",
                                       dir + "/" + name + ".key",
                                       "-sha1",
                                       "-days",
                                       "3650",
                                       "-config",
                                       cnf,
                                       "-extensions",
                                       ext,
                                       "-subj",
                                       subject,
                                       "-set_serial",
                                       serial,
                                       "-out",
                                       dir + "/" + name + ".pem"};
      if (!ca_pem.empty()) {
        args.insert(args.end(), {"-CA", ca_pem, "-CAkey", ca_key});
      }
      openssl(args);
      openssl({"x509", "-in", dir + "/" + name + ".pem", "-outform", "DER", "-out",
               dir + "/" + name + ".der"});
      return dir + "/" + name + ".der";
    };
    ExtraCerts e;
    e.impostor = make("impostor", "/C=DE/O=Zaric Test/CN=Zaric Test Root CA", "ca_ext");
    e.other_ca = make("other_ca", "/C=DE/O=Other Test/CN=Other Test CA", "ca_ext");
    e.other_leaf = make("other_leaf", "/C=DE/O=Other Test/CN=other.leaf", "leaf_ext",
                        dir + "/other_ca.pem", dir + "/other_ca.key");
    e.aki_by_name = make("aki_by_name", "/C=DE/O=Zaric Test/CN=Issuer Serial Leaf", "by_name_ext",
                         KeyFixture("pki_inter.pem"), KeyFixture("pki_inter.key"), "0x3002");
    return e;
  }();
  return made;
}

// InternalCA: the fixtures' four certificates, loaded.
struct InternalCA {
  Ref<ktCert> root{LoadCert(KeyFixture("pki_root.der"))};
  Ref<ktCert> inter{LoadCert(KeyFixture("pki_inter.der"))};
  Ref<ktCert> server{LoadCert(KeyFixture("pki_server.der"))};
  Ref<ktCert> client{LoadCert(KeyFixture("pki_client.der"))};

  bool Loaded() const { return root && inter && server && client; }
};

}  // namespace pki_test

#endif  // ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H
