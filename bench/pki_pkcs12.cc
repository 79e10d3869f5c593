// pki_pkcs12: importing certificate files (PKCS#12) into a fresh software
// key holder, against OpenSSL's PKCS12_parse on the same octets in the same
// run.
//
// The files are the internal CA's server file made by the fixtures script
// (--keys): the -legacy file (leaf, intermediate and root; 2048 iterations
// for the MAC and both PBEs), and the same content made here with the
// openssl CLI with -noiter -nomaciter. Each import on our side makes a new
// key holder, reads the file into it and releases it; OpenSSL's side loads
// the "legacy" and "default" providers once (RC2-40 needs "legacy") and
// frees the key, the certificate and the stack after each parse. The driver
// prints imports per second for both and our speed over OpenSSL's (above 1:
// we are faster), with a target of 1.0 per file; then, without a target,
// certificates built per second from the leaf's DER (ktCert_FromDER against
// d2i_X509), since a certificate is built on every handshake.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "bench/asn1_fixtures.h"
#include "bench/bench_util.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert.h"
#include "pki/certs/key_holder.h"
#include "pki/pkcs12/pkcs12.h"

namespace {

using zaric_bench::Der;

constexpr char kPassword[] = "fixture";

bool failed = false;

// Ours: one import into a new key holder, which is released again.
void Ours(const qvBinBuf &file) {
  ktKeyHolder *kh = ktKeyHolder_NewSW();
  qvString err;
  failed |= kh == nullptr || ktPKCS12_Import(file, kPassword, kh, err) != 0;
  ktFreePKobj(kh);
}

// Theirs: PKCS12_parse of the same octets, everything it gives freed.
void Theirs(const Der &der) {
  const unsigned char *p = der.data();
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  STACK_OF(X509) *ca = nullptr;
  failed |= p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, &ca) != 1 ||
            key == nullptr || cert == nullptr;
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
}

void Die(const char *what) {
  std::fprintf(stderr, "pki_pkcs12: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  zaric::asn1_modules_init();
  if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr ||
      OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
    Die("cannot load OpenSSL's legacy and default providers");
  }
  std::filesystem::path dir = zaric_bench::make_asn1_fixtures("--keys", "");
  if (dir.empty()) {
    Die("the fixtures script failed");
  }
  std::string cmd = "cd '" + dir.string() +
                    "' && openssl pkcs12 -export -legacy -noiter -nomaciter -in pki_server.pem "
                    "-inkey pki_server.key -certfile pki_ca_chain.pem -passout pass:fixture "
                    "-out bench_noiter.p12";
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    Die("openssl pkcs12 -noiter failed");
  }
  struct File {
    const char *title;
    Der der;
  } files[] = {
      {"-legacy (2048 iterations)", zaric_bench::read_der(dir / "pki_server_legacy.p12")},
      {"-legacy -noiter -nomaciter", zaric_bench::read_der(dir / "bench_noiter.p12")},
  };
  Der leaf = zaric_bench::read_der(dir / "pki_server.der");
  std::filesystem::remove_all(dir);

  std::printf("pki_pkcs12: PKCS#12 import into a software key holder against PKCS12_parse\n");
  std::printf("\n  %-34s %12s %12s %8s\n", "file", "zaric imp/s", "OpenSSL /s", "ratio");
  for (const File &f : files) {
    qvBinBuf buf(f.der.data(), static_cast<int>(f.der.size()));
    Ours(buf);
    Theirs(f.der);
    if (failed) {
      Die("an import failed before timing");
    }
    auto ours = [&] { Ours(buf); };
    auto theirs = [&] { Theirs(f.der); };
    zaric_bench::rate_row(f.title, zaric_bench::per_second(ours, theirs),
                          zaric_bench::per_second(theirs, theirs), 1.0);
  }

  auto ours_cert = [&] {
    ktCert *cert = ktCert_FromDER(leaf.data(), static_cast<int>(leaf.size()));
    failed |= cert == nullptr;
    ktFreePKobj(cert);
  };
  auto theirs_cert = [&] {
    const unsigned char *p = leaf.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()));
    failed |= cert == nullptr;
    X509_free(cert);
  };
  std::printf("\n  %-34s %12s %12s %8s\n", "certificate", "zaric /s", "OpenSSL /s", "ratio");
  zaric_bench::rate_row("leaf: ktCert_FromDER / d2i_X509",
                        zaric_bench::per_second(ours_cert, theirs_cert),
                        zaric_bench::per_second(theirs_cert, theirs_cert), 0);
  if (failed) {
    Die("a timed import or certificate failed");
  }
  return 0;
}
