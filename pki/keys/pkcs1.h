// RSA private keys between their PKCS#1 (RSAPrivateKey) and PKCS#8
// (PrivateKeyInfo) DER forms, and the DigestInfo block that a PKCS#1 v1.5
// signature carries: built for signing, compared after verification.
//
// The DER work uses our own ASN.1 classes (kt_asn_misc), never OpenSSL's.
// Messages go to the debug output. Nothing here keeps state.
#ifndef ZARIC_PKI_KEYS_PKCS1_H
#define ZARIC_PKI_KEYS_PKCS1_H

#include <cstdint>

#include "asn1/buf/qv_buf.h"

class ktASN_PrivateKeyInfo;
class ktPubKey;

// ktPKCS1fromPKCS8 takes the RSAPrivateKey out of the DER PrivateKeyInfo in
// the |*len| bytes at |buf|: on success the privateKey octets are moved to
// the start of |buf|, |*len| becomes their length and the result is 0. -1 for
// NULL arguments, for bytes that do not decode as exactly one PrivateKeyInfo
// ("ktPKCS1fromPKCS8: Error parsing pkcs8"), for a missing algorithm ("...
// Error parsing pkcs8 data") and for an algorithm other than rsaEncryption
// ("... Error wrong algorithm:" and the decoded structure); on failure
// neither the buffer nor the length is changed.
int ktPKCS1fromPKCS8(uint8_t *buf, int *len) noexcept;

// ktPubKeyfromPKCS8 makes an RSA private key from the decoded PKCS#8
// |info|: a new handle over the RSAPrivateKey its privateKey octets hold
// (ktPubKey_NewRSA import type 2, pki/keys/rsa_key.h), which the caller releases
// with ktFreePKobj. NULL for a NULL |info|; for an algorithm other than
// rsaEncryption ("ktPubKeyfromPKCS8: Unsupporetd algorithm"); for octets
// that make no key or a key without key material ("ktPubKeyfromPKCS8: Error
// decoding RSA key"). Both messages go through zaric::error, which does not
// end the process.
ktPubKey *ktPubKeyfromPKCS8(const ktASN_PrivateKeyInfo *info) noexcept;

// ktPKCS8fromPKCS1 wraps the DER RSAPrivateKey |pkcs1| as a PrivateKeyInfo
// (version 0, rsaEncryption with NULL parameters) and writes its DER into
// |out|, which then holds exactly the encoding: 0, or -1 when it cannot be
// encoded.
int ktPKCS8fromPKCS1(const qvBinBuf &pkcs1, qvBinBuf &out) noexcept;

// qvxPKCS1DigestInfo writes into |out| the DER DigestInfo of the |len|-byte
// |digest| made with the digest |digest_id| of qv_md_hashbuf: 1 is MD5, 2
// SHA-1, each with NULL parameters. 0, or -1 for a NULL or empty digest, for
// any other id ("qvxPKCS1DigestInfo: unrecognized algorithm (%d)") or when
// the encoding fails.
int qvxPKCS1DigestInfo(const uint8_t *digest, int len, int digest_id, qvBinBuf &out) noexcept;

// ktComparePKCS1 compares the |block_len| bytes that an RSA signature opened
// to with the |digest_len|-byte |digest|, by |mode|:
//   1     the block is the digest itself;
//   0, 2  the block is qvxPKCS1DigestInfo of the digest under |digest_id|;
//   3     either of the two.
// Results: 0 match, -100 (KT_PK_CHECK_FAILED) different bytes, -1004
// (KT_PK_TOO_LONG) a block length of 0 or less ("ktComparePKCS1: Bad len %d")
// or lengths that differ, -1000 when the DigestInfo cannot be built, -1001
// for another mode ("ktComparePKCS1: Op not supported %d").
int ktComparePKCS1(int mode, int digest_id, const uint8_t *digest, int digest_len,
                   const uint8_t *block, int block_len) noexcept;

#endif  // ZARIC_PKI_KEYS_PKCS1_H
