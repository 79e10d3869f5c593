// The PKCS#12 import on the openssl CLI's files of the internal CA: every
// legacy variant gives the key with its whole chain and the root as the one
// root CA, a leaf-only file makes the leaf a root CA, refused files leave the
// destination as it was, and imported key holders complete each other's
// chains.
#include "pki/pkcs12/pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/key_holder.h"
#include "platform/base/owners.h"
#include "tests/asn1/modules/e2e_util.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Holder = zaric::UniqueWith<ktKeyHolder, ktFreePKobj>;
using Cert = zaric::UniqueWith<ktCert, ktFreePKobj>;

const char kPassword[] = "fixture";

Bytes Fixture(const std::string &name) {
  return asn_test::ReadFile(fs::path(ZARIC_KEY_FIXTURES_DIR) / name);
}

Cert LoadCert(const std::string &name) {
  Bytes der = Fixture(name);
  return Cert(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
}

// Import reads the fixture |name| into |dest|: the result, |*err| set.
int Import(const std::string &name, const char *password, ktKeyHolder *dest, std::string *err) {
  Bytes file = Fixture(name);
  qvBinBuf buf(file.data(), static_cast<int>(file.size()));
  qvString text("stale");
  int rc = ktPKCS12_Import(buf, password, dest, text);
  *err = text.c_str() != nullptr ? text.c_str() : "";
  return rc;
}

template <typename T>
std::vector<T *> All(ktPKObjects_iterator *it) {
  std::vector<T *> out;
  for (; it != nullptr && it->Current() != nullptr; it->Next()) {
    out.push_back(static_cast<T *>(it->Current()));
  }
  delete it;
  return out;
}

Bytes Der(const ktCert *cert) {
  return Bytes(cert->BufData(), cert->BufData() + cert->BufLen());
}

Bytes PublicDer(ktPubKey *key) {
  Bytes out(1024);
  int n = key->Export(1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Extra: the bag that MadeFile puts after the key's, if any.
enum class Extra {
  kNone,
  kSecret,         // a secret bag
  kCrl,            // a CRL bag
  kDsaCert,        // a certificate bag holding a DSA certificate
  kEcKey,          // an unshrouded key bag holding an EC key
  kEcKeyShrouded,  // a shrouded key bag holding an EC key
};

// RootSignedCrl: a CRL without entries, issued and signed by the root.
X509_CRL *RootSignedCrl() {
  Bytes der = Fixture("pki_root.der");
  const unsigned char *p = der.data();
  X509 *root = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  FILE *f = std::fopen((fs::path(ZARIC_KEY_FIXTURES_DIR) / "pki_root.key").c_str(), "r");
  EVP_PKEY *key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) {
    std::fclose(f);
  }
  X509_CRL *crl = X509_CRL_new();
  ASN1_TIME *now = ASN1_TIME_set(nullptr, 0);
  bool ok = root != nullptr && key != nullptr && crl != nullptr && now != nullptr &&
            X509_CRL_set_version(crl, 1) == 1 &&
            X509_CRL_set_issuer_name(crl, X509_get_subject_name(root)) == 1 &&
            X509_CRL_set1_lastUpdate(crl, now) == 1 && X509_CRL_sign(crl, key, EVP_sha1()) > 0;
  ASN1_TIME_free(now);
  EVP_PKEY_free(key);
  X509_free(root);
  if (!ok) {
    X509_CRL_free(crl);
    return nullptr;
  }
  return crl;
}

// AddExtra adds the bag |extra| names to |bags|: false when OpenSSL fails.
bool AddExtra(Extra extra, STACK_OF(PKCS12_SAFEBAG) * *bags) {
  switch (extra) {
    case Extra::kNone:
      return true;
    case Extra::kSecret: {
      static const unsigned char kValue[] = {1, 2, 3};
      return PKCS12_add_secret(bags, NID_pkcs7_data, kValue, sizeof kValue) != nullptr;
    }
    case Extra::kCrl: {
      X509_CRL *crl = RootSignedCrl();
      PKCS12_SAFEBAG *bag = crl != nullptr ? PKCS12_SAFEBAG_create_crl(crl) : nullptr;
      X509_CRL_free(crl);
      if (bag == nullptr) {
        return false;
      }
      if (sk_PKCS12_SAFEBAG_push(*bags, bag) <= 0) {
        PKCS12_SAFEBAG_free(bag);
        return false;
      }
      return true;
    }
    case Extra::kDsaCert: {
      Bytes der = Fixture("pki_dsa.der");
      const unsigned char *p = der.data();
      X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      bool ok = cert != nullptr && PKCS12_add_cert(bags, cert) != nullptr;
      X509_free(cert);
      return ok;
    }
    case Extra::kEcKey:
    case Extra::kEcKeyShrouded: {
      EVP_PKEY *key = EVP_EC_gen("P-256");
      int nid = extra == Extra::kEcKey ? -1 : NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
      bool ok = key != nullptr && PKCS12_add_key(bags, key, 0, 1, nid, kPassword) != nullptr;
      EVP_PKEY_free(key);
      return ok;
    }
  }
  return false;
}

// MadeFile: a file made with OpenSSL's bag functions from the server's key,
// leaf, intermediate and root. Its bags carry no local key ID; the key and
// the leaf share the friendly name "own". The key is shrouded with triple
// DES and one iteration; the bags sit in one unencrypted safe, with the bag
// |extra| names after them.
Bytes MadeFile(Extra extra) {
  Bytes out;
  FILE *f = std::fopen((fs::path(ZARIC_KEY_FIXTURES_DIR) / "pki_server.key").c_str(), "r");
  EVP_PKEY *key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) {
    std::fclose(f);
  }
  STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
  bool ok = key != nullptr;
  for (const char *name : {"pki_server.der", "pki_inter.der", "pki_root.der"}) {
    Bytes der = Fixture(name);
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    PKCS12_SAFEBAG *bag = cert != nullptr ? PKCS12_add_cert(&bags, cert) : nullptr;
    ok = ok && bag != nullptr;
    if (bag != nullptr && std::string(name) == "pki_server.der") {
      ok = ok && PKCS12_add_friendlyname_asc(bag, "own", -1) == 1;
    }
    X509_free(cert);
  }
  PKCS12_SAFEBAG *key_bag =
      ok ? PKCS12_add_key(&bags, key, 0, 1, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPassword)
         : nullptr;
  ok = key_bag != nullptr && PKCS12_add_friendlyname_asc(key_bag, "own", -1) == 1;
  ok = ok && AddExtra(extra, &bags);
  STACK_OF(PKCS7) *safes = nullptr;
  ok = ok && PKCS12_add_safe(&safes, bags, -1, 1, kPassword) == 1;
  PKCS12 *p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
  if (p12 != nullptr && PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, 1, EVP_sha1()) == 1) {
    unsigned char *der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    if (n > 0) {
      out.assign(der, der + n);
    }
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  EVP_PKEY_free(key);
  return out;
}

int ImportBytes(const Bytes &file, ktKeyHolder *dest, std::string *err) {
  qvBinBuf buf(file.data(), static_cast<int>(file.size()));
  qvString text;
  int rc = ktPKCS12_Import(buf, kPassword, dest, text);
  *err = text.c_str() != nullptr ? text.c_str() : "";
  return rc;
}

class Pkcs12Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  // ExpectRootCA: |ca| is a root CA as the import makes them, over |cert|.
  static void ExpectRootCA(ktRootCA *ca, const ktCert *cert) {
    ASSERT_NE(ca->GetCert(), nullptr);
    EXPECT_EQ(Der(ca->GetCert()), Der(cert));
    ktRootCA_imp *imp = ca->RootCA();
    EXPECT_EQ(imp->caKind, kKtRootCAKindSystem);
    EXPECT_EQ(imp->crlFetchMask, 0xFFFF);
    EXPECT_EQ(imp->crlCacheTime, kKtCrlCacheDefault);
    EXPECT_EQ(imp->nameConstraints, nullptr);
    EXPECT_EQ(ca->Type(), kKtPKNamedObjType);
  }
};

TEST_F(Pkcs12Test, LegacyVariantsGiveTheKeyItsWholeChain) {
  struct Row {
    const char *variant;
    const char *password;
  };
  const Row kRows[] = {
      {"legacy", kPassword},
      {"pbe_sha1_rc2_40", kPassword},
      {"pbe_sha1_rc2_128", kPassword},
      {"pbe_sha1_3des", kPassword},
      {"pbe_sha1_2des", kPassword},
      {"pbe_sha1_rc4_128", kPassword},
      {"pbe_sha1_rc4_40", kPassword},
      {"pbe_none", kPassword},
      {"named", kPassword},
      // Nothing encrypted and no MAC: no password needed.
      {"plain", nullptr},
  };
  Cert root = LoadCert("pki_root.der");
  Cert inter = LoadCert("pki_inter.der");
  ASSERT_TRUE(root && inter);
  for (const char *role : {"server", "client"}) {
    Cert leaf = LoadCert(std::string("pki_") + role + ".der");
    ASSERT_TRUE(leaf);
    for (const Row &row : kRows) {
      const std::string name = std::string("pki_") + role + "_" + row.variant + ".p12";
      SCOPED_TRACE(name);
      Holder kh(ktKeyHolder_NewSW());
      std::string err;
      ASSERT_EQ(Import(name, row.password, kh.get(), &err), 0) << err;
      EXPECT_EQ(err, "");

      std::vector<ktRootCA *> cas = All<ktRootCA>(kh->RootCAs());
      ASSERT_EQ(cas.size(), 1u);
      ExpectRootCA(cas[0], root.get());

      std::vector<ktCertifiedKey *> keys = All<ktCertifiedKey>(kh->CertifiedKeys());
      ASSERT_EQ(keys.size(), 1u);
      ktCertifiedKey *key = keys[0];
      ktCerts *chain = key->Chain();
      ASSERT_EQ(chain->Count(), 3);
      EXPECT_EQ(Der(chain->Get(0)), Der(leaf.get()));
      EXPECT_EQ(Der(chain->Get(1)), Der(inter.get()));
      EXPECT_EQ(Der(chain->Get(2)), Der(root.get()));
      EXPECT_EQ(key->RootCA(), cas[0]);
      EXPECT_EQ(key->Type(), kKtPKNamedObjType);
      EXPECT_GT(key->IdLength(), 0);  // openssl gives each key a local key ID
      ASSERT_NE(key->PrivateKey(), nullptr);
      EXPECT_EQ(key->PrivateKey()->Capabilities() & 1, 1);
      Bytes pub = PublicDer(key->PrivateKey());
      EXPECT_FALSE(pub.empty());
      EXPECT_EQ(pub, PublicDer(leaf->PubKey()));
      if (std::string(row.variant) == "named") {
        EXPECT_STREQ(key->Name(), (std::string("Zaric Test ") + role).c_str());
      }
    }
  }
}

TEST_F(Pkcs12Test, LeafOnlyFileMakesTheLeafARootCA) {
  Cert leaf = LoadCert("pki_server.der");
  ASSERT_TRUE(leaf);
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  ASSERT_EQ(Import("pki_server_leaf_only.p12", kPassword, kh.get(), &err), 0) << err;
  std::vector<ktRootCA *> cas = All<ktRootCA>(kh->RootCAs());
  ASSERT_EQ(cas.size(), 1u);
  ExpectRootCA(cas[0], leaf.get());
  std::vector<ktCertifiedKey *> keys = All<ktCertifiedKey>(kh->CertifiedKeys());
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0]->Chain()->Count(), 1);
  EXPECT_EQ(Der(keys[0]->Chain()->Get(0)), Der(leaf.get()));
  EXPECT_EQ(keys[0]->RootCA(), cas[0]);
}

TEST_F(Pkcs12Test, RefusedFilesLeaveTheDestinationAsItWas) {
  struct Row {
    const char *file;
    const char *password;
    const char *err;
  };
  const Row kRows[] = {
      {"pki_server_legacy.p12", "Fixture",
       "The password you have typed is incorrect. \nPlease note that the password is "
       "case-sensitive.\nMake sure the Caps Lock is not accidentally on."},
      // PBES2 with a SHA-256 MAC: the MAC is not HMAC-SHA1.
      {"pki_server_default.p12", kPassword, "Unexpected digest len 32"},
      // The MAC passes; the PBES2 safe is not in the PBE table.
      {"pki_server_default_macsha1.p12", kPassword, "Failed to decrypt PKCS#12 key"},
      // A password asks for a MAC the file does not have.
      {"pki_server_nomac.p12", kPassword, "Corrupted PKCS#12 file"},
      // Not DER at all.
      {"pki_server.pem", kPassword, "Error decoding PKCS#12 file"},
  };
  // The destination already holds the client's key and root.
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  ASSERT_EQ(Import("pki_client_legacy.p12", kPassword, kh.get(), &err), 0) << err;
  const std::vector<ktRootCA *> cas = All<ktRootCA>(kh->RootCAs());
  const std::vector<ktCertifiedKey *> keys = All<ktCertifiedKey>(kh->CertifiedKeys());
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(Import(row.file, row.password, kh.get(), &err), -1);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(All<ktRootCA>(kh->RootCAs()), cas);
    EXPECT_EQ(All<ktCertifiedKey>(kh->CertifiedKeys()), keys);
  }
}

TEST_F(Pkcs12Test, WithoutPasswordEncryptedSafesAreSkipped) {
  // The -nomac file keeps its certificates in an encrypted safe and its key
  // in a shrouded bag: without a password nothing of it is read.
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  ASSERT_EQ(Import("pki_server_nomac.p12", nullptr, kh.get(), &err), 0) << err;
  EXPECT_TRUE(All<ktRootCA>(kh->RootCAs()).empty());
  EXPECT_TRUE(All<ktCertifiedKey>(kh->CertifiedKeys()).empty());
}

TEST_F(Pkcs12Test, KeyWithoutLocalKeyIdFindsItsCertificateByName) {
  Bytes file = MadeFile(Extra::kNone);
  ASSERT_FALSE(file.empty());
  Cert leaf = LoadCert("pki_server.der");
  Cert root = LoadCert("pki_root.der");
  ASSERT_TRUE(leaf && root);
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  ASSERT_EQ(ImportBytes(file, kh.get(), &err), 0) << err;
  std::vector<ktCertifiedKey *> keys = All<ktCertifiedKey>(kh->CertifiedKeys());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_STREQ(keys[0]->Name(), "own");
  EXPECT_EQ(keys[0]->IdLength(), 0);
  ASSERT_EQ(keys[0]->Chain()->Count(), 3);
  EXPECT_EQ(Der(keys[0]->Chain()->Get(0)), Der(leaf.get()));
  EXPECT_EQ(PublicDer(keys[0]->PrivateKey()), PublicDer(leaf->PubKey()));
  std::vector<ktRootCA *> cas = All<ktRootCA>(kh->RootCAs());
  ASSERT_EQ(cas.size(), 1u);
  ExpectRootCA(cas[0], root.get());
}

TEST_F(Pkcs12Test, UnknownBagTypeFailsTheFile) {
  Bytes file = MadeFile(Extra::kSecret);
  ASSERT_FALSE(file.empty());
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  EXPECT_EQ(ImportBytes(file, kh.get(), &err), -1);
  EXPECT_EQ(err, "Failed to parse PKCS#12 file: unknown bag type");
  EXPECT_TRUE(All<ktRootCA>(kh->RootCAs()).empty());
  EXPECT_TRUE(All<ktCertifiedKey>(kh->CertifiedKeys()).empty());
}

TEST_F(Pkcs12Test, ForeignBagsFailTheFileAndLeaveTheDestination) {
  struct Row {
    const char *name;
    Extra extra;
    const char *err;
  };
  const Row kRows[] = {
      {"crl bag", Extra::kCrl, "Failed to parse PKCS#12 file: unknown bag type"},
      // The certificate decodes but does not build: its key is DSA.
      {"dsa certificate", Extra::kDsaCert, "Failed to parse certificate from bag"},
      {"ec key", Extra::kEcKey, "Failed to create RSA key from bag"},
      {"shrouded ec key", Extra::kEcKeyShrouded,
       "Failed to create RSA key from bag (shrouded PKCS#8)"},
  };
  // The destination already holds the client's key and root.
  Holder kh(ktKeyHolder_NewSW());
  std::string err;
  ASSERT_EQ(Import("pki_client_legacy.p12", kPassword, kh.get(), &err), 0) << err;
  const std::vector<ktRootCA *> cas = All<ktRootCA>(kh->RootCAs());
  const std::vector<ktCertifiedKey *> keys = All<ktCertifiedKey>(kh->CertifiedKeys());
  ASSERT_EQ(cas.size(), 1u);
  ASSERT_EQ(keys.size(), 1u);
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    Bytes file = MadeFile(row.extra);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(ImportBytes(file, kh.get(), &err), -1);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(All<ktRootCA>(kh->RootCAs()), cas);
    EXPECT_EQ(All<ktCertifiedKey>(kh->CertifiedKeys()), keys);
  }
}

TEST_F(Pkcs12Test, ImportedHoldersCompleteEachOthersChains) {
  Cert root = LoadCert("pki_root.der");
  Cert inter = LoadCert("pki_inter.der");
  ASSERT_TRUE(root && inter);
  struct Row {
    const char *peer;    // whose chain arrives
    const char *holder;  // whose imported key holder fixes it
  };
  for (const Row &row : {Row{"server", "client"}, Row{"client", "server"}}) {
    Holder kh(ktKeyHolder_NewSW());
    std::string err;
    ASSERT_EQ(Import(std::string("pki_") + row.holder + "_legacy.p12", kPassword, kh.get(), &err),
              0)
        << err;
    ktRootCA *held_root = All<ktRootCA>(kh->RootCAs()).at(0);
    Cert leaf = LoadCert(std::string("pki_") + row.peer + ".der");
    ASSERT_TRUE(leaf);
    for (int sent = 1; sent <= 2; sent++) {
      SCOPED_TRACE(std::string(row.peer) + " sends " + std::to_string(sent));
      ktCerts chain;
      ktPKobj_Ref(leaf.get());
      chain.Append(leaf.get());
      if (sent == 2) {
        ktPKobj_Ref(inter.get());
        chain.Append(inter.get());
      }
      EXPECT_EQ(ktCert_FixChain(&chain, kh.get()), held_root);
      ASSERT_EQ(chain.Count(), 3);
      EXPECT_EQ(Der(chain.Get(0)), Der(leaf.get()));
      EXPECT_EQ(Der(chain.Get(1)), Der(inter.get()));
      EXPECT_EQ(Der(chain.Get(2)), Der(root.get()));
      for (int i = 0; i < 2; i++) {
        EXPECT_EQ(chain.Get(i)->Verify(chain.Get(i + 1)->PubKey()), 0) << i;
      }
      EXPECT_EQ(chain.Get(2)->Verify(chain.Get(2)->PubKey()), 0);
    }
  }
}

}  // namespace
