// asn1_cert: decoding and re-encoding certificates and a large CRL with the
// generated classes, against OpenSSL (d2i/i2d) and GnuTLS (import/export in
// DER) on the same octets in the same run.
//
// The certificates are every one of the system's bundle, or the test
// fixtures when the bundle is absent; the CRL has 10,000 entries and is made
// by the fixtures script. For each library the driver prints certificates
// (or CRLs) per second for decoding alone, encoding alone and the pair, and
// our speed over the reference's (above 1: we are faster). The pair has
// targets: at least 1.0 against GnuTLS and 3.0 against OpenSSL.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_util.h"
#include "bench/asn1_fixtures.h"
#include "bench/bench_util.h"

namespace {

using zaric_bench::Der;

constexpr const char *kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kCrlEntries = 10000;

std::vector<Der> ReadBundle() {
  std::vector<Der> certs;
  BIO *bio = BIO_new_file(kBundle, "r");
  if (bio == nullptr) {
    return certs;
  }
  for (;;) {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      break;
    }
    if (std::string(name) == "CERTIFICATE") {
      certs.emplace_back(data, data + length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return certs;
}

struct Rates {
  double decode = 0, encode = 0, pair = 0;  // objects per second
};

// Measure runs |fn| over the whole set |rounds| times per repetition and
// returns objects per second (best of five).
template <typename Fn>
double Measure(size_t count, int rounds, Fn fn) {
  double ns = zaric_bench::best_ns_per_op(
      [&] {
        for (int r = 0; r < rounds; ++r) {
          for (size_t i = 0; i < count; ++i) {
            fn(i);
          }
        }
      },
      static_cast<double>(count) * rounds);
  return 1e9 / ns;
}

// Ours: decode into a fresh object, encode (two passes, DER sort on) into a
// reused buffer.
template <typename T>
Rates Ours(const std::vector<Der> &set, int rounds) {
  Rates r;
  std::vector<T> decoded(set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    if (ktASN_DecodeBuf(&decoded[i], set[i].data(), static_cast<int>(set[i].size())) < 0) {
      std::fprintf(stderr, "asn1_cert: object %zu does not decode\n", i);
      std::exit(1);
    }
  }
  qvBinBuf out;
  bool failed = false;
  r.decode = Measure(set.size(), rounds, [&](size_t i) {
    T obj;
    failed |= ktASN_DecodeBuf(&obj, set[i].data(), static_cast<int>(set[i].size())) < 0;
  });
  r.encode = Measure(set.size(), rounds,
                     [&](size_t i) { failed |= BEncIntoGrowBuf(&decoded[i], &out, 1) < 0; });
  r.pair = Measure(set.size(), rounds, [&](size_t i) {
    T obj;
    failed |= ktASN_DecodeBuf(&obj, set[i].data(), static_cast<int>(set[i].size())) < 0;
    failed |= BEncIntoGrowBuf(&obj, &out, 1) < 0;
  });
  if (failed) {
    std::fprintf(stderr, "asn1_cert: our round trip failed\n");
    std::exit(1);
  }
  return r;
}

// OpenSSL: d2i into a new object, i2d into a reused buffer (measuring first,
// as we do).
template <typename T, T *(*D2i)(T **, const unsigned char **, long),
          int (*I2d)(const T *, unsigned char **), void (*Free)(T *)>
Rates OpenSsl(const std::vector<Der> &set, int rounds) {
  Rates r;
  std::vector<T *> decoded(set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    const unsigned char *p = set[i].data();
    decoded[i] = D2i(nullptr, &p, static_cast<long>(set[i].size()));
    if (decoded[i] == nullptr) {
      std::fprintf(stderr, "asn1_cert: OpenSSL refuses object %zu\n", i);
      std::exit(1);
    }
  }
  std::vector<unsigned char> out(1 << 20);
  bool failed = false;
  auto encode = [&](T *obj) {
    int len = I2d(obj, nullptr);
    if (len <= 0 || static_cast<size_t>(len) > out.size()) {
      failed = true;
      return;
    }
    unsigned char *p = out.data();
    failed |= I2d(obj, &p) != len;
  };
  r.decode = Measure(set.size(), rounds, [&](size_t i) {
    const unsigned char *p = set[i].data();
    T *obj = D2i(nullptr, &p, static_cast<long>(set[i].size()));
    failed |= obj == nullptr;
    Free(obj);
  });
  r.encode = Measure(set.size(), rounds, [&](size_t i) { encode(decoded[i]); });
  r.pair = Measure(set.size(), rounds, [&](size_t i) {
    const unsigned char *p = set[i].data();
    T *obj = D2i(nullptr, &p, static_cast<long>(set[i].size()));
    if (obj == nullptr) {
      failed = true;
      return;
    }
    encode(obj);
    Free(obj);
  });
  for (T *obj : decoded) {
    Free(obj);
  }
  if (failed) {
    std::fprintf(stderr, "asn1_cert: OpenSSL round trip failed\n");
    std::exit(1);
  }
  return r;
}

// GnuTLS: import into a new certificate, export DER into a reused buffer.
Rates GnuTls(const std::vector<Der> &set, int rounds) {
  Rates r;
  std::vector<gnutls_x509_crt_t> decoded(set.size());
  auto import = [&](size_t i, gnutls_x509_crt_t *crt) {
    if (gnutls_x509_crt_init(crt) < 0) {
      return false;
    }
    gnutls_datum_t d{const_cast<unsigned char *>(set[i].data()),
                     static_cast<unsigned>(set[i].size())};
    return gnutls_x509_crt_import(*crt, &d, GNUTLS_X509_FMT_DER) >= 0;
  };
  for (size_t i = 0; i < set.size(); ++i) {
    if (!import(i, &decoded[i])) {
      std::fprintf(stderr, "asn1_cert: GnuTLS refuses certificate %zu\n", i);
      std::exit(1);
    }
  }
  std::vector<unsigned char> out(1 << 20);
  bool failed = false;
  auto encode = [&](gnutls_x509_crt_t crt) {
    size_t size = out.size();
    failed |= gnutls_x509_crt_export(crt, GNUTLS_X509_FMT_DER, out.data(), &size) < 0;
  };
  r.decode = Measure(set.size(), rounds, [&](size_t i) {
    gnutls_x509_crt_t crt;
    failed |= !import(i, &crt);
    gnutls_x509_crt_deinit(crt);
  });
  r.encode = Measure(set.size(), rounds, [&](size_t i) { encode(decoded[i]); });
  r.pair = Measure(set.size(), rounds, [&](size_t i) {
    gnutls_x509_crt_t crt;
    failed |= !import(i, &crt);
    encode(crt);
    gnutls_x509_crt_deinit(crt);
  });
  for (gnutls_x509_crt_t crt : decoded) {
    gnutls_x509_crt_deinit(crt);
  }
  if (failed) {
    std::fprintf(stderr, "asn1_cert: GnuTLS round trip failed\n");
    std::exit(1);
  }
  return r;
}

// Row: one rate row, the name padded as wide as the table's first column.
void Row(const char *what, double ours, double ref, double target) {
  zaric_bench::rate_row(what, ours, ref, target, 8);
}

void Table(const char *title, const char *unit, const Rates &ours, const Rates &ref,
           double pairTarget) {
  std::printf("\n%s\n  %-8s %12s %12s %8s\n", title, "", (std::string("zaric ") + unit).c_str(),
              (std::string("ref ") + unit).c_str(), "ratio");
  Row("decode", ours.decode, ref.decode, 0);
  Row("encode", ours.encode, ref.encode, 0);
  Row("pair", ours.pair, ref.pair, pairTarget);
  std::fflush(stdout);
}

}  // namespace

int main() {
  zaric::asn1_modules_init();
  std::filesystem::path fixtures = zaric_bench::make_asn1_fixtures("", std::to_string(kCrlEntries));
  if (fixtures.empty()) {
    std::fprintf(stderr, "asn1_cert: the fixtures script failed\n");
    return 1;
  }
  std::vector<Der> certs = ReadBundle();
  const char *source = "system bundle";
  if (certs.empty()) {
    source = "generated fixtures";
    for (const auto &entry : std::filesystem::directory_iterator(fixtures)) {
      if (entry.path().filename().string().rfind("cert_", 0) == 0) {
        certs.push_back(zaric_bench::read_der(entry.path()));
      }
    }
  }
  std::vector<Der> crl{zaric_bench::read_der(fixtures / "bigcrl.der")};
  std::filesystem::remove_all(fixtures);
  if (certs.empty() || crl[0].empty()) {
    std::fprintf(stderr, "asn1_cert: nothing to measure\n");
    return 1;
  }
  size_t octets = 0;
  for (const Der &c : certs) {
    octets += c.size();
  }
  std::printf("asn1_cert: %zu certificates (%s, %zu octets); CRL of %d entries (%zu octets)\n",
              certs.size(), source, octets, kCrlEntries, crl[0].size());

  const int rounds = certs.size() >= 100 ? 4 : 400;
  Rates ours = Ours<ktASN_Certificate>(certs, rounds);
  Rates ossl = OpenSsl<X509, d2i_X509, i2d_X509, X509_free>(certs, rounds);
  Rates gnutls = GnuTls(certs, rounds);
  Table("certificates vs GnuTLS (import/export DER)", "certs/s", ours, gnutls, 1.0);
  Table("certificates vs OpenSSL (d2i_X509/i2d_X509)", "certs/s", ours, ossl, 3.0);

  Rates oursCrl = Ours<ktASN_CertificateList>(crl, 10);
  Rates osslCrl = OpenSsl<X509_CRL, d2i_X509_CRL, i2d_X509_CRL, X509_CRL_free>(crl, 10);
  Table("CRL of 10,000 entries vs OpenSSL (d2i_X509_CRL/i2d_X509_CRL)", "CRLs/s", oursCrl, osslCrl,
        0);
  return 0;
}
