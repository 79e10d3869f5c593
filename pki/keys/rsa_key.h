// RSA keys behind the key interface: the software RSA class, the factories
// that make key objects, RSA keys in key sets, and the verification of a
// signed structure.
//
// The PKCS#1 v1.5 operations and the DER of RSAPublicKey and RSAPrivateKey
// are OpenSSL's. Every key object installs the system random generator as
// OpenSSL's random method when it is made (once per process), so padding and
// blinding draw from it even in a program that never ran the SDK's start-up.
//
// Let L be the modulus length in bytes, (bits(n) + 7) / 8. Results are those
// of pki/keys/pub_key.h; every operation gives KT_PK_NO_KEY (-1002) on an object
// without a modulus.
#ifndef ZARIC_PKI_KEYS_RSA_KEY_H
#define ZARIC_PKI_KEYS_RSA_KEY_H

#include <openssl/types.h>

#include <cstdint>

#include "pki/keys/pub_key.h"

class KtSet;
class ktASN_AlgorithmIdentifier;

// qvSRSA_imp: the software RSA key. It owns one OpenSSL RSA key (n, e, d, p,
// q and the three CRT values, any of which may be absent) and frees it with
// the object. Use it through a ktPubKey handle.
class qvSRSA_imp : public ktPubKey_imp_vc {
 public:
  // The import constructor reads |data| by |type|:
  //   0  |data| is a KtSet * (the set is only read) and |len| must be
  //      sizeof(void *) ("qvSRSA_imp: wrong pointer length %d"): qvRSA_from_set;
  //   1  |len| bytes of DER RSAPublicKey;
  //   2  |len| bytes of DER RSAPrivateKey.
  // Another type logs "qvSRSA_imp: unsupported type to import: %d". NULL
  // data, len <= 0 and every failure give an object without a key.
  qvSRSA_imp(int type, const void *data, int len) noexcept;
  // The generate constructor holds qvRSA_Generate(bits, e) (pki/keys/rsa_gen.h),
  // or no key when that fails.
  qvSRSA_imp(int bits, unsigned long e) noexcept;
  ~qvSRSA_imp() override;

  int KeyType() const noexcept override { return KT_PK_RSA; }
  // HasKey: 1 when the key has n.
  int HasKey() const noexcept override;
  // Capabilities: 0 without n, 0x559 with d, 0x150 for a public key.
  int Capabilities() const noexcept override;
  // Encrypt: public-key encryption of |in_len| bytes (|op| unused) into L
  // bytes: L; a NULL output asks for L. KT_PK_BAD_ARG for NULL input or
  // in_len <= 0, KT_PK_SHORT_BUFFER for out_cap < L, KT_PK_FAILED when the
  // input does not fit the padding or the operation fails.
  int Encrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept override;
  // Decrypt: private-key decryption of |in_len| bytes (|op| unused): the
  // plaintext length. With out_cap < L the plaintext goes through an L-byte
  // buffer that is wiped afterwards, and KT_PK_TOO_LONG means it did not fit.
  // KT_PK_BAD_ARG for a NULL output, out_cap < 0, NULL input or in_len <= 0;
  // KT_PK_CHECK_FAILED without d and when decryption fails.
  int Decrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept override;
  // Sign: a PKCS#1 v1.5 (type 1) signature of L bytes: L. |op| 0 and 2 sign
  // the DigestInfo of the digest |data| under |digest_id|
  // (KT_PK_NO_DIGESTINFO when it cannot be built); 1 and 3 sign |data| as
  // given; other ops KT_PK_UNSUPPORTED. KT_PK_UNSUPPORTED without d,
  // KT_PK_BAD_ARG for NULL data or len <= 0; a NULL output asks for L;
  // KT_PK_SHORT_BUFFER for out_cap < L; KT_PK_FAILED when signing fails.
  int Sign(int op, int digest_id, const uint8_t *data, int len, uint8_t *out,
           int out_cap) noexcept override;
  // Verify: opens the L-byte |sig| with the public key and compares the
  // block with |data| by ktComparePKCS1(op, digest_id, ...) (pki/keys/pkcs1.h):
  // 0 when it matches. KT_PK_BAD_ARG for a NULL signature, sig_len < 0, NULL
  // data or len <= 0; KT_PK_TOO_LONG for sig_len other than L (no RSA
  // operation runs); KT_PK_CHECK_FAILED when the signature does not open or
  // does not match.
  int Verify(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
             int sig_len) noexcept override;
  // Export by |type|:
  //   0  |out| is a KtSet ** that receives a new key set (qvRSA_to_set; the
  //      caller frees it with ktobj_free) and |out_cap| must be
  //      sizeof(void *): 0; KT_PK_BAD_ARG for another capacity or a NULL
  //      |out|, KT_PK_FAILED when the set cannot be made;
  //   1  DER RSAPublicKey, 2 DER RSAPrivateKey: the length; a NULL |out|
  //      asks for it; KT_PK_SHORT_BUFFER when it does not fit;
  //      KT_PK_BAD_ARG when the key cannot be encoded (type 2 of a key
  //      without its private values).
  // Other types: KT_PK_UNSUPPORTED.
  int Export(int type, void *out, int out_cap) noexcept override;
  // GetLen: type 0 gives 8 * L, types 1 and 2 give L, others -1.
  int GetLen(int type) const noexcept override;
  const char *TypeName() const noexcept override { return "qvSRSA_imp"; }
  // Herror: the modulus and the public exponent to the debug output.
  void Herror() const noexcept override;

  // Rsa gives the OpenSSL key the object owns (NULL without one), for
  // measurements against OpenSSL on the same key. The object keeps it.
  RSA *Rsa() const noexcept { return rsa_; }

 private:
  // ModulusBytes is L, 0 without n.
  int ModulusBytes() const noexcept;

  RSA *rsa_ = nullptr;
};

// The factories through which RSA key objects are made, and the context
// word passed first to both. They start as qvSRSA_NewImport,
// qvSRSA_NewGenerate and NULL; only the import factory is called, by
// ktPubKey_NewRSA. Process-wide: set them before any thread makes keys.
typedef ktPubKey *(*qvRSA_ImportFactory)(void *context, int type, const void *data, int len);
typedef ktPubKey *(*qvRSA_GenerateFactory)(void *context, int bits, unsigned long e);
extern qvRSA_ImportFactory qvRSA_import_factory;
extern qvRSA_GenerateFactory qvRSA_generate_factory;
extern void *qvRSA_factory_context;

// ktPubKey_NewRSA calls the import factory with the context word: a new
// handle (the caller's reference; release with ktFreePKobj) or NULL.
ktPubKey *ktPubKey_NewRSA(int type, const void *data, int len) noexcept;

// qvSRSA_NewImport and qvSRSA_NewGenerate ignore |context| and return a new
// handle over a qvSRSA_imp made by the matching constructor, or NULL (after
// freeing it) when the object has no modulus.
ktPubKey *qvSRSA_NewImport(void *context, int type, const void *data, int len) noexcept;
ktPubKey *qvSRSA_NewGenerate(void *context, int bits, unsigned long e) noexcept;

// qvRSA_DER_Valid: 1 when the |len| bytes decode as DER RSAPrivateKey (a
// non-zero |is_private|) or RSAPublicKey to a key with n, else 0.
int qvRSA_DER_Valid(const uint8_t *data, int len, int is_private) noexcept;

// qvRSA_from_set reads an RSA key set: from the PKCS#8 that the "private"
// child carries as "pkcs8" (hex, last byte first) when it reads, else from
// the numbers "modulus", "public" and, with a "private" child, its "value"
// (such a key has no CRT values). A new key that the caller frees with
// RSA_free, or NULL ("qvRSA_from_set: Error parsing key") when n, e or a
// present "private" child's d is missing. A NULL set gives NULL.
RSA *qvRSA_from_set(KtSet *set) noexcept;

// qvRSA_to_set writes |key| as a new key set (freed with ktobj_free): a node
// with the empty name holding "private" (with d: its "value" and, when p, q
// and the CRT values exist, "pkcs8"), "public" (e) and "modulus" (n). NULL
// for a NULL key or one without n or e.
KtSet *qvRSA_to_set(const RSA *key) noexcept;

// ktSigAlgDigestId maps a signature algorithm to a digest id of
// qv_md_hashbuf: md5WithRSAEncryption 1, sha1WithRSAEncryption and the OIW
// sha-1WithRSASignature 2, anything else (NULL included) 3, unsupported.
int ktSigAlgDigestId(const ktASN_AlgorithmIdentifier *algorithm) noexcept;

// kt_VerifySigned checks the SIGNED structure (to-be-signed element,
// algorithm, signature BIT STRING) in the |len| bytes at |der| with |key|:
// 0 valid; -1 the signature is wrong (or |key| is NULL); -2 the bytes do not
// decode as exactly one such structure; -3 the algorithm is not supported or
// the digest fails.
int kt_VerifySigned(ktPubKey *key, const uint8_t *der, int len) noexcept;

#endif  // ZARIC_PKI_KEYS_RSA_KEY_H
