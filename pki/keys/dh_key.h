// Diffie-Hellman keys: the key classes behind ktPubKey, and the plain
// functions over them that the key-exchange methods call.
//
// A key lives in a group of pki/keys/dh_params.h ("ktz512" when none is named)
// and holds the public value y and, for an own key, the private exponent x.
// A key is immutable once made: valid or not. One key is used by one thread
// at a time; nothing here locks except the group and pre-computation lookups.
//
// Numbers in byte form are big-endian and, where a length is fixed, left-
// padded with zero bytes to the key length (the length of the group's p).
#ifndef ZARIC_PKI_KEYS_DH_KEY_H
#define ZARIC_PKI_KEYS_DH_KEY_H

#include <openssl/bn.h>

#include <cstdint>

#include "pki/keys/dh_params.h"
#include "pki/keys/pub_key.h"
#include "platform/base/owners.h"

class KtSet;

// qvSDH_imp: a DH key. KeyType KT_PK_DH, Capabilities always 0x521,
// TypeName "qvSDH_imp".
class qvSDH_imp : public ktPubKey_imp_vc {
 public:
  // A fresh key on |params| with a private exponent of (bits + 7) / 8 random
  // bytes; fewer than 16 bytes, or more than the key length, take the
  // group's exponent length (params.ExponentBytes()) instead. y comes from
  // the group's pre-computation when DHPreCList has one, else from a plain
  // exponentiation. Invalid when |params| is, or when the arithmetic fails.
  qvSDH_imp(const ktDhParams &params, int bits) noexcept;
  // A key from given values: takes over |y| and |x| (x may be NULL for a
  // peer's key; both are freed with the key, and on failure). Valid when
  // |params| is and y is not NULL.
  qvSDH_imp(const ktDhParams &params, BIGNUM *y, BIGNUM *x) noexcept;
  ~qvSDH_imp() override;

  int KeyType() const noexcept override { return KT_PK_DH; }
  int HasKey() const noexcept override { return valid_; }
  int Capabilities() const noexcept override { return 0x521; }
  // Derive writes the secret agreed with the peer's public value |peer|
  // (|peer_len| big-endian bytes) into |out|, padded to the key length, and
  // returns the key length; |op| is not used. A NULL |out| asks for the key
  // length. -1 without key material, without x, for a NULL peer or a negative
  // length, a capacity below the key length, or a refused secret (MakeShared).
  int Derive(int op, const uint8_t *peer, int peer_len, uint8_t *out,
             int out_cap) noexcept override;
  // Export: type 3 only, y padded to the key length; a NULL |out| asks for
  // the key length. -1 without key material, for a non-NULL |out| with a
  // capacity of 0 or less or below the key length, and for any other type
  // (logged).
  int Export(int type, void *out, int out_cap) noexcept override;
  // GetLen: type 0 gives the key length in bits; -1 for other types (logged)
  // and without key material.
  int GetLen(int type) const noexcept override;
  const char *TypeName() const noexcept override { return "qvSDH_imp"; }
  // Herror: p, g and y to the debug output, or "No key"; only when debug
  // output is on.
  void Herror() const noexcept override;

  // Slot 21: x, NULL for a public-only or invalid key. Borrowed.
  virtual const BIGNUM *PrivateExponent() const noexcept { return x_; }
  // Slot 22: y, NULL for an invalid key. Borrowed.
  virtual const BIGNUM *PublicValue() const noexcept { return y_; }
  // Slot 23: the key length in bytes (the group's p length).
  virtual int KeyLength() const noexcept { return key_len_; }

  // MakeShared returns peer^x mod p as a new number the caller frees
  // (BN_clear_free), or NULL: for a NULL peer, an invalid key, a key without
  // x, and for the values a peer can force, 0, 1 and p - 1 (logged).
  BIGNUM *MakeShared(const BIGNUM *peer) const noexcept;

 private:
  // Converts the group's p and g; false when that fails.
  bool SetGroup(const ktDhParams &params) noexcept;
  // PowX computes base^x mod p in constant time. The Montgomery form of p
  // is made on the first call and kept with the key, as agreements repeat
  // with the same p; like the key itself, it is used by one thread at a
  // time.
  bool PowX(BIGNUM *r, const BIGNUM *base) const noexcept;

  BIGNUM *x_ = nullptr;
  BIGNUM *y_ = nullptr;
  BIGNUM *p_ = nullptr;
  BIGNUM *g_ = nullptr;
  int key_len_ = 0;
  int g_len_ = 0;
  int valid_ = 0;
  mutable BN_MONT_CTX *mont_ = nullptr;
};

// qvDhKey_imp: a qvSDH_imp that knows its group's name (key sets carry it).
class qvDhKey_imp : public qvSDH_imp {
 public:
  qvDhKey_imp(const ktDhParams &params, int bits) noexcept;
  qvDhKey_imp(const ktDhParams &params, BIGNUM *y, BIGNUM *x) noexcept;

  // GroupName: the owned copy of the group name; NULL for an invalid group.
  const char *GroupName() const noexcept { return group_.get(); }
  // GetHash folds y (padded to the key length, least significant byte
  // first) into 6 bytes by XOR: byte i goes into hash[i % 6]. False, logged,
  // without key material.
  bool GetHash(uint8_t hash[6]) const noexcept;

 private:
  zaric::UniqueFree<char> group_;
};

// qvDhKey: the name of a ktPubKey handle over a qvDhKey_imp.
using qvDhKey = ktPubKey;

// qvSDH_New returns a handle over a fresh qvSDH_imp on |params| (see the
// constructor for |bits|), carrying the caller's reference; NULL for NULL or
// invalid parameters or when the key could not be made. |context| is not
// used.
ktPubKey *qvSDH_New(void *context, const ktDhParams *params, int bits) noexcept;

// The DH-key factory, initialised to qvSDH_New. Nothing in the system calls
// through it; it is the seam for another key source.
using qvSDH_NewFn = ktPubKey *(*)(void *context, const ktDhParams *params, int bits);
extern qvSDH_NewFn qvSDH_Factory;

// qvDhKey_New returns a new key with a fresh private exponent on group
// |group| (NULL, "" or "kt": "ktz512"), carrying the caller's reference;
// |bits| as for the qvSDH_imp constructor. NULL for an unknown group or when
// the key could not be made.
qvDhKey *qvDhKey_New(const char *group, int bits) noexcept;

// qvDhKey_Free drops the caller's reference on |key| (ktFreePKobj). NULL is
// ignored.
void qvDhKey_Free(qvDhKey *key) noexcept;

// qvDhKey_FromSet makes a key from a key set: the group from "dhparams_id"
// (missing, empty or "kt": "ktz512"), y from the child "public", x from
// "private" (numbers as pki/keys/bn_set.h stores them). A number longer than the
// group's p is dropped: a dropped x gives a public-only key, a dropped y
// makes the call fail. NULL for a NULL set, a missing y or an unknown group.
// The set is only read; the key carries the caller's reference.
//
// This is also how a caller makes a key with an exponent of its own: y must
// be present but is not used by Derive or qvDhKey_GenKey when x is given.
qvDhKey *qvDhKey_FromSet(KtSet *set) noexcept;

// qvDhKey_ToSet returns a new key set (free it with ktobj_free): a node with
// the empty name holding "private" (only when the key has x), "public" and
// the attribute "dhparams_id", the group name, empty for "ktz512". NULL for a
// NULL key, one without key material or group name, or when memory runs out.
KtSet *qvDhKey_ToSet(qvDhKey *key) noexcept;

// qvDhKey_HashString returns the 6-byte hash of the key's y (GetHash) as 12
// lowercase hex digits in one static buffer that the next call overwrites
// (not re-entrant); "Error" for a NULL key or one without key material.
const char *qvDhKey_HashString(qvDhKey *key) noexcept;

// qvDhKey_GenKey writes the secret agreed between |key| and |peer| into
// |out|, least significant byte first (the reverse of Derive's output):
// min(out_cap, key length) bytes, which it returns. The key that has x is
// used with the other's y, |key| when both have one. -1 when either handle
// holds no DH key material, neither has x, the secret is refused, |out| is
// NULL or |out_cap| negative, or memory runs out.
int qvDhKey_GenKey(qvDhKey *key, qvDhKey *peer, uint8_t *out, int out_cap) noexcept;

#endif  // ZARIC_PKI_KEYS_DH_KEY_H
