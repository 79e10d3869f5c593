// Certificates and CRLs made in the test with OpenSSL's X509 API, for rows
// that need a field the fixture files do not vary: a given serial, a
// revocation time of 0, an issuing distribution point of each kind.
// Extensions are written in the openssl configuration syntax
// ("critical,fullname:URI:http://a,onlyuser:TRUE").
#ifndef ZARIC_TESTS_PKI_X509_MAKER_H
#define ZARIC_TESTS_PKI_X509_MAKER_H

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace x509_maker {

// An extension: its name (short name or dotted OID) and its value in the
// configuration syntax ("DER:..." for one openssl does not know).
using Ext = std::pair<std::string, std::string>;

struct CertPlan {
  std::string subject_cn;
  std::string issuer_cn;
  std::vector<uint8_t> serial;  // big-endian magnitude
  time_t not_before;
  time_t not_after;
  std::vector<Ext> exts;
  int version = 3;  // 1 makes a v1 certificate, which carries no extensions
};

struct Revoked {
  std::vector<uint8_t> serial;
  time_t when;
};

struct CrlPlan {
  std::string issuer_cn;
  time_t this_update;
  time_t next_update;  // -1: absent
  std::vector<Revoked> revoked;
  std::vector<Ext> exts;
};

// Key is one 1024-bit RSA key per process, which signs everything.
inline EVP_PKEY *Key() {
  static EVP_PKEY *key = EVP_RSA_gen(1024);
  return key;
}

// Name is O=Zaric Test with one CN per '/'-separated part of |cn|.
inline X509_NAME *Name(const std::string &cn) {
  X509_NAME *name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Zaric Test"), -1, -1, 0);
  size_t start = 0;
  for (;;) {
    size_t end = cn.find('/', start);
    std::string part = cn.substr(start, end == std::string::npos ? std::string::npos : end - start);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(part.c_str()), -1, -1, 0);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return name;
}

inline ASN1_INTEGER *Serial(const std::vector<uint8_t> &bytes) {
  BIGNUM *bn = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  ASN1_INTEGER *n = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  return n;
}

template <typename T, typename F>
std::vector<uint8_t> ToDer(T *obj, F i2d) {
  unsigned char *out = nullptr;
  int len = i2d(obj, &out);
  std::vector<uint8_t> der;
  if (len > 0) {
    der.assign(out, out + len);
  }
  OPENSSL_free(out);
  return der;
}

inline std::vector<uint8_t> MakeCert(const CertPlan &plan) {
  X509 *x = X509_new();
  X509_set_version(x, plan.version - 1);
  ASN1_INTEGER *serial = Serial(plan.serial);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  X509_NAME *subject = Name(plan.subject_cn);
  X509_NAME *issuer = Name(plan.issuer_cn);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  ASN1_TIME_set(X509_getm_notBefore(x), plan.not_before);
  ASN1_TIME_set(X509_getm_notAfter(x), plan.not_after);
  X509_set_pubkey(x, Key());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (const Ext &e : plan.exts) {
    X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, &ctx, e.first.c_str(), e.second.c_str());
    // An extension openssl cannot make gives no certificate, so that the
    // row fails rather than testing something else.
    if (ext == nullptr) {
      X509_free(x);
      return {};
    }
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, Key(), EVP_sha256());
  std::vector<uint8_t> der = ToDer(x, i2d_X509);
  X509_free(x);
  return der;
}

inline std::vector<uint8_t> MakeCrl(const CrlPlan &plan) {
  X509_CRL *crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_NAME *issuer = Name(plan.issuer_cn);
  X509_CRL_set_issuer_name(crl, issuer);
  X509_NAME_free(issuer);
  ASN1_TIME *t = ASN1_TIME_set(nullptr, plan.this_update);
  X509_CRL_set1_lastUpdate(crl, t);
  if (plan.next_update != -1) {
    ASN1_TIME_set(t, plan.next_update);
    X509_CRL_set1_nextUpdate(crl, t);
  }
  for (const Revoked &r : plan.revoked) {
    X509_REVOKED *rev = X509_REVOKED_new();
    ASN1_INTEGER *serial = Serial(r.serial);
    X509_REVOKED_set_serialNumber(rev, serial);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_set(t, r.when);
    X509_REVOKED_set_revocationDate(rev, t);
    X509_CRL_add0_revoked(crl, rev);
  }
  ASN1_TIME_free(t);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, crl, 0);
  for (const Ext &e : plan.exts) {
    X509_EXTENSION *ext = X509V3_EXT_nconf(nullptr, &ctx, e.first.c_str(), e.second.c_str());
    if (ext == nullptr) {
      X509_CRL_free(crl);
      return {};
    }
    X509_CRL_add_ext(crl, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, Key(), EVP_sha256());
  std::vector<uint8_t> der = ToDer(crl, i2d_X509_CRL);
  X509_CRL_free(crl);
  return der;
}

}  // namespace x509_maker

#endif  // ZARIC_TESTS_PKI_X509_MAKER_H
