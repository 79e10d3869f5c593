// The system's certificate bundle, read as stored: OpenSSL only undoes the
// PEM armour, so every certificate keeps the DER octets its issuer wrote.
// Tests that include this link OpenSSL::Crypto.
#ifndef ZARIC_TESTS_ASN1_RUNTIME_ASN_BUNDLE_H
#define ZARIC_TESTS_ASN1_RUNTIME_ASN_BUNDLE_H

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace asn_test {

constexpr const char *kCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

// ReadBundleCertificates returns the octets of every CERTIFICATE block of the
// bundle at |path|, in file order; none when it cannot be read.
inline std::vector<std::vector<uint8_t>> ReadBundleCertificates(
    const char *path = kCertificateBundle) {
  std::vector<std::vector<uint8_t>> certs;
  BIO *bio = BIO_new_file(path, "r");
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

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_RUNTIME_ASN_BUNDLE_H
