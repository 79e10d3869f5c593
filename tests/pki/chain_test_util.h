// Certificates and chains for the key-holder, chain-fixing and sorting
// tests: the internal CA's fixtures (root, intermediate, server, client),
// and the chain fixtures beside them: a self-made certificate carrying the
// root's DN, an unrelated CA with a leaf, and a leaf whose authority key
// identifier names its issuer by issuer name and serial only.
#ifndef ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H
#define ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "pki/certs/certs.h"
#include "tests/asn1/modules/e2e_util.h"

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

// The key fixtures' helpers, for the tests told where those fixtures are;
// the chain helpers above need no fixture set.
#ifdef ZARIC_KEY_FIXTURES_DIR
inline std::string KeyFixture(const std::string &name) {
  return (std::filesystem::path(ZARIC_KEY_FIXTURES_DIR) / name).string();
}

// ExtraCerts: the paths of the chain tests' own fixtures.
struct ExtraCerts {
  std::string impostor;     // self-signed, subject and issuer the root's DN
  std::string other_ca;     // an unrelated self-signed CA
  std::string other_leaf;   // a leaf of that CA
  std::string aki_by_name;  // a leaf of the intermediate, AKI = issuer name + serial
};

inline const ExtraCerts &Extra() {
  static const ExtraCerts paths{KeyFixture("chain_impostor.der"), KeyFixture("chain_other_ca.der"),
                                KeyFixture("chain_other_leaf.der"),
                                KeyFixture("chain_aki_by_name.der")};
  return paths;
}

// InternalCA: the fixtures' four certificates, loaded.
struct InternalCA {
  Ref<ktCert> root{LoadCert(KeyFixture("pki_root.der"))};
  Ref<ktCert> inter{LoadCert(KeyFixture("pki_inter.der"))};
  Ref<ktCert> server{LoadCert(KeyFixture("pki_server.der"))};
  Ref<ktCert> client{LoadCert(KeyFixture("pki_client.der"))};

  bool Loaded() const { return root && inter && server && client; }
};
#endif  // ZARIC_KEY_FIXTURES_DIR

}  // namespace pki_test

#endif  // ZARIC_TESTS_PKI_CHAIN_TEST_UTIL_H
