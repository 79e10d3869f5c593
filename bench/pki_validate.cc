// pki_validate: certificate validation with revocation by CRL, against
// OpenSSL's X509_verify_cert on the same files in the same run.
//
// The fixtures script (--val with 10000) makes the chain [leaf,
// intermediate, root], the intermediate's CRL with 10,000 entries (the
// leaf not among them) and the root's CRL, all signed with SHA-1 by 1024-bit
// keys. Everything is parsed once on both sides.
//
// Ours: ktCert_ValCertsNoEnv with flags 1|2|8|4 (path, signatures, name
// constraints, revocation), after a first call has pushed both CRLs and
// verified them into the root-CA cache; a validation then costs its two
// certificate signature checks and cache hits. OpenSSL: X509_STORE_CTX_init
// and X509_verify_cert with X509_V_FLAG_CRL_CHECK|X509_V_FLAG_CRL_CHECK_ALL,
// the store holding the root and both CRLs, the intermediate passed as
// untrusted. The driver prints validations per second for both and our
// speed over OpenSSL's (above 1: we are faster), with a target of 1.0.
//
// Then, without a target:
//  - the two signature checks alone (ktValidateSignatures), the floor of a
//    cached validation;
//  - decoding the 10,000-entry CRL into a ktCRL and pushing it into the
//    received cache, against d2i_X509_CRL;
//  - the first validation after a push, which verifies both CRLs before
//    they enter the root-CA cache, against X509_verify_cert (which
//    verifies them on every call). Each such validation runs under a root
//    CA of a name of its own, so that the root-CA cache holds nothing for
//    it yet.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "bench/asn1_fixtures.h"
#include "bench/bench_util.h"
#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "pki/certs/key_holder.h"
#include "pki/keys/pk_obj.h"
#include "pki/crl/val_params.h"
#include "pki/validation/validate.h"

namespace {

using zaric_bench::Der;

constexpr int kFlags =
    kValCheckPath | kValCheckSignatures | kValCheckNameConstraints | kValCheckRevocation;

bool failed = false;

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "pki_validate: %s\n", what);
  std::exit(1);
}

// The files of one run, as DER.
struct Files {
  Der leaf, inter, root, bigCRL, rootCRL;
};

Files MakeFiles() {
  std::filesystem::path dir = zaric_bench::make_asn1_fixtures("--val", "10000");
  if (dir.empty()) {
    Die("the fixtures script failed");
  }
  Files f{zaric_bench::read_der(dir / "val_good.der"), zaric_bench::read_der(dir / "val_inter.der"),
          zaric_bench::read_der(dir / "val_root.der"),
          zaric_bench::read_der(dir / "val_inter_bigcrl.der"),
          zaric_bench::read_der(dir / "val_root_crl.der")};
  std::filesystem::remove_all(dir);
  if (f.leaf.empty() || f.inter.empty() || f.root.empty() || f.bigCRL.empty() ||
      f.rootCRL.empty()) {
    Die("a fixture file is missing");
  }
  return f;
}

// Our side: the chain, a root CA over the root certificate and the CRLs,
// each built once.
struct Ours {
  ktCert *root = nullptr;
  ktCerts chain;
  ktPKObjects crls;
  ktValParams params;

  explicit Ours(const Files &f) {
    ktCert *leaf = ktCert_FromDER(f.leaf.data(), static_cast<int>(f.leaf.size()));
    ktCert *inter = ktCert_FromDER(f.inter.data(), static_cast<int>(f.inter.size()));
    root = ktCert_FromDER(f.root.data(), static_cast<int>(f.root.size()));
    if (leaf == nullptr || inter == nullptr || root == nullptr) {
      Die("a certificate does not build");
    }
    chain.Append(leaf);
    chain.Append(inter);
    AddRef(root);
    chain.Append(root);
    for (const Der *der : {&f.bigCRL, &f.rootCRL}) {
      auto *crl = new ktCRL(der->data(), static_cast<int>(der->size()));
      if (crl->IsOK() == 0) {
        Die("a CRL does not build");
      }
      crls.Add(crl);
      ktFreePKobj(crl);
    }
  }
  ~Ours() { ktFreePKobj(root); }

  ktRootCA *NewRootCA(const char *name) const {
    return new ktRootCA(name, root, kKtCrlFetchAll, kKtRootCAKindSystem, kKtPKNamedObjType, nullptr,
                        0, nullptr, kKtCrlCacheDefault);
  }

  // Validate runs one validation under |root_ca|, pushing the CRLs first
  // when |with_crls| is set: its code.
  int Validate(ktRootCA *root_ca, bool with_crls) {
    time_t earliest_not_after = 0;
    time_t valid_until = 0;
    int failing = -1;
    char text[256];
    return ktCert_ValCertsNoEnv(root_ca, &chain, with_crls ? &crls : nullptr, &earliest_not_after,
                                &valid_until, &params, text, sizeof text, &failing, nullptr,
                                nullptr, kFlags);
  }
};

// OpenSSL's side: the store with the root and both CRLs, the intermediate
// as untrusted, one context reused.
struct Theirs {
  X509 *leaf = nullptr;
  X509 *inter = nullptr;
  X509 *root = nullptr;
  X509_STORE *store = nullptr;
  STACK_OF(X509) *untrusted = nullptr;
  X509_STORE_CTX *ctx = nullptr;

  static X509 *Cert(const Der &der) {
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
      Die("d2i_X509 failed");
    }
    return x;
  }
  static X509_CRL *Crl(const Der &der) {
    const unsigned char *p = der.data();
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (crl == nullptr) {
      Die("d2i_X509_CRL failed");
    }
    return crl;
  }

  explicit Theirs(const Files &f)
      : leaf(Cert(f.leaf)),
        inter(Cert(f.inter)),
        root(Cert(f.root)),
        store(X509_STORE_new()),
        untrusted(sk_X509_new_null()),
        ctx(X509_STORE_CTX_new()) {
    if (store == nullptr || untrusted == nullptr || ctx == nullptr ||
        X509_STORE_add_cert(store, root) != 1 || sk_X509_push(untrusted, inter) == 0) {
      Die("the OpenSSL store cannot be set up");
    }
    for (const Der *der : {&f.bigCRL, &f.rootCRL}) {
      X509_CRL *crl = Crl(*der);
      if (X509_STORE_add_crl(store, crl) != 1) {
        Die("X509_STORE_add_crl failed");
      }
      X509_CRL_free(crl);  // the store took its own reference
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  ~Theirs() {
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(inter);
    X509_free(leaf);
  }

  bool Validate() {
    bool ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_cleanup(ctx);
    return ok;
  }
};

}  // namespace

int main() {
  zaric::asn1_modules_init();
  // The CRL database would add a file write to every verified CRL: measure
  // the memory caches whatever the caller's environment says.
  unsetenv("ZARIC_CRLDB_NAME");
  const Files files = MakeFiles();
  Ours ours(files);
  Theirs theirs(files);

  ktRootCA *root_ca = ours.NewRootCA("pki_validate root");
  const int first = ours.Validate(root_ca, true);
  if (first != 0) {
    std::fprintf(stderr, "pki_validate: the first validation gives %d\n", first);
    Die("the chain does not validate");
  }
  if (ours.Validate(root_ca, false) != 0 || !theirs.Validate()) {
    Die("a validation failed before timing");
  }

  std::printf("pki_validate: chain [leaf, intermediate, root], 10,000-entry intermediate CRL\n");
  std::printf("\n  %-40s %12s %12s %8s\n", "validation", "zaric /s", "OpenSSL /s", "ratio");
  auto ours_cached = [&] { failed |= ours.Validate(root_ca, false) != 0; };
  auto theirs_verify = [&] { failed |= !theirs.Validate(); };
  zaric_bench::rate_row("CRLs cached / X509_verify_cert",
                        zaric_bench::per_second(ours_cached, theirs_verify),
                        zaric_bench::per_second(theirs_verify, theirs_verify), 1.0, 40);
  auto ours_signatures = [&] {
    int failing = -1;
    failed |= ktValidateSignatures(&ours.chain, &failing) != 0;
  };
  zaric_bench::rate_row("two signature checks / X509_verify_cert",
                        zaric_bench::per_second(ours_signatures, theirs_verify),
                        zaric_bench::per_second(theirs_verify, theirs_verify), 0, 40);
  ktFreePKobj(root_ca);

  std::printf("\n  %-40s %12s %12s %8s\n", "10,000-entry CRL", "zaric /s", "OpenSSL /s", "ratio");
  const Der &big = files.bigCRL;
  auto ours_push = [&] {
    auto *crl = new ktCRL(big.data(), static_cast<int>(big.size()));
    failed |= crl->IsOK() == 0;
    ktCRLCache_Push(crl, &ours.params, kKtCrlCacheDefault);
    ktFreePKobj(crl);
  };
  auto theirs_decode = [&] {
    const unsigned char *p = big.data();
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(big.size()));
    failed |= crl == nullptr;
    X509_CRL_free(crl);
  };
  zaric_bench::rate_row("ktCRL + push / d2i_X509_CRL",
                        zaric_bench::per_second(ours_push, theirs_decode),
                        zaric_bench::per_second(theirs_decode, theirs_decode), 0, 40);

  unsigned long fresh = 0;
  auto ours_first = [&] {
    char name[64];
    std::snprintf(name, sizeof name, "pki_validate root %lu", ++fresh);
    ktRootCA *ca = ours.NewRootCA(name);
    failed |= ours.Validate(ca, true) != 0;
    ktFreePKobj(ca);
  };
  zaric_bench::rate_row("first after push / X509_verify_cert",
                        zaric_bench::per_second(ours_first, theirs_verify),
                        zaric_bench::per_second(theirs_verify, theirs_verify), 0, 40);
  if (failed) {
    Die("a timed validation or decoding failed");
  }
  return 0;
}
