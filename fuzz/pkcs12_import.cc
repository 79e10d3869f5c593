// Fuzz target: the PKCS#12 import and the certificates it builds. The first
// byte, modulo 3, picks the mode; the rest is the input.
//
// 0: a PKCS#12 file, imported once with the fixture password "fixture" and
//    once without a password.
// 1: the authenticated safes' content. The harness wraps it in a PFX whose
//    MAC it computes with the fixture password (one iteration), so that
//    mutations get past the MAC to decryption, bags and linking.
// 2: a certificate, built and asked for every field, verified with its own
//    key and printed at level 3; the same bytes are also read as a
//    certificate sequence.
//
// Every key holder is released after its input, so that LeakSanitizer sees
// a reference an import failed to drop.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "crypto/digest.h"
#include "fuzz/fuzz_util.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/pkcs12/pkcs12.h"
#include "pki/pkcs12/pkcs12_crypt.h"
#include "platform/containers/kt_stream.h"

namespace {

using zaric_fuzz::Bytes;
using zaric_fuzz::Cat;
using zaric_fuzz::Check;
using zaric_fuzz::Wrap;

constexpr char kPassword[] = "fixture";
// Larger inputs only slow the run down.
constexpr size_t kMaxInput = 64 * 1024;

// Import reads |file| into a fresh key holder with |password| and walks
// what it holds; an import that reports failure must leave it empty.
void Import(const Bytes &file, const char *password) {
  ktKeyHolder *kh = ktKeyHolder_NewSW();
  Check(kh != nullptr, "ktKeyHolder_NewSW failed");
  qvBinBuf buf(file.data(), static_cast<int>(file.size()));
  qvString err;
  const int rc = ktPKCS12_Import(buf, password, kh, err);
  if (rc != 0) {
    Check(err.Length() > 0, "failure without an error text");
    Check(kh->HasCertifiedKeys() == 0, "failed import left a certified key");
    ktPKObjects_iterator *cas = kh->RootCAs();
    Check(cas != nullptr && cas->Current() == nullptr, "failed import left a root CA");
    delete cas;
  } else {
    Check(err.Length() == 0, "success with an error text");
    ktCertifiedKey *key = kh->DefaultCertifiedKey();
    if (key != nullptr && key->Chain() != nullptr) {
      Check(key->Chain()->Count() >= 1, "linked key without a chain");
    }
    kh->Dump();
  }
  ktFreePKobj(kh);
}

// WrapInPfx makes a version-3 PFX around the authenticated safes |safes| as
// id-data, with an HMAC-SHA1 MAC under the fixture password, a fixed salt
// and an iteration count of 1.
Bytes WrapInPfx(const Bytes &safes) {
  static const uint8_t kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t bmp[2 * sizeof kPassword] = {};
  for (size_t i = 0; i + 1 < sizeof kPassword; i++) {
    bmp[2 * i + 1] = static_cast<uint8_t>(kPassword[i]);
  }
  uint8_t key[zaric::kSha1DigestLen];
  Check(ktPKCS12_genkey(zaric::kMdSha1, 64, KT_PKCS12_MAC_ID, kSalt, sizeof kSalt, bmp, sizeof bmp,
                        1, key, sizeof key) == 0,
        "MAC key derivation failed");
  uint8_t mac[zaric::kSha1DigestLen];
  static const uint8_t kEmpty = 0;
  Check(qv_md_hmacbuf(safes.empty() ? &kEmpty : safes.data(), safes.size(), key, sizeof key, mac,
                      sizeof mac, zaric::kMdSha1) == static_cast<int>(sizeof mac),
        "HMAC failed");
  // 1.2.840.113549.1.7.1 (id-data) and 1.3.14.3.2.26 (SHA-1).
  const Bytes id_data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const Bytes sha1 = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
  const Bytes auth_safe = Wrap(0x30, Cat({id_data, Wrap(0xA0, Wrap(0x04, safes))}));
  const Bytes mac_data =
      Wrap(0x30, Cat({Wrap(0x30, Cat({sha1, Wrap(0x04, Bytes(mac, mac + sizeof mac))})),
                      Wrap(0x04, Bytes(kSalt, kSalt + sizeof kSalt)), Bytes{0x02, 0x01, 0x01}}));
  return Wrap(0x30, Cat({Bytes{0x02, 0x01, 0x03}, auth_safe, mac_data}));
}

void CertMode(const Bytes &der) {
  const int len = static_cast<int>(der.size());
  ktCert *from_der = ktCert_FromDER(der.data(), len);
  Check(from_der == nullptr || from_der->IsOK() == 1, "ktCert_FromDER gave a broken certificate");
  ktFreePKobj(from_der);

  auto *cert = new ktCert(der.data(), len);
  (void)cert->ErrorText();
  (void)cert->Issuer();
  (void)cert->Subject();
  (void)cert->BasicConstraints();
  (void)cert->KeyUsage();
  (void)cert->SubjectKeyId();
  (void)cert->AuthorityKeyId();
  (void)cert->AuthorityInfoAccess();
  (void)cert->CRLDistributionPoints();
  (void)cert->ExtensionCritical(id_ce_basicConstraints);
  if (cert->IsOK() != 0) {
    Check(cert->BufLen() == len && std::memcmp(cert->BufData(), der.data(), der.size()) == 0,
          "certificate bytes differ from the input");
    Check(cert->Equal(cert) == 1, "certificate not equal to itself");
    ktPubKey *key = cert->PubKey();
    if (key != nullptr) {
      (void)cert->Verify(key);
    }
  }
  KtStream s;
  cert->PrintToStream(&s, 3, 1);
  ktFreePKobj(cert);

  ktCerts_Free(ktCerts_FromBuf(der.data(), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric::asn1_modules_init();
  zaric_fuzz::Quiet();
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  const Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      Import(rest, kPassword);
      Import(rest, nullptr);
      break;
    case 1:
      Import(WrapInPfx(rest), kPassword);
      break;
    default:
      CertMode(rest);
      break;
  }
  return 0;
}
