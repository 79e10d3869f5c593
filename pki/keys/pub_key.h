// The key interface: every key of the system, RSA or Diffie-Hellman, is a
// ktPubKey handle over an implementation derived from ktPubKey_imp_vc.
//
// Byte arguments are big-endian wherever they carry numbers. Operations that
// write output take (output, capacity): a NULL output asks for the length
// the output would need, which is returned. Results are lengths (>= 0) or
// the codes below.
#ifndef ZARIC_PKI_KEYS_PUB_KEY_H
#define ZARIC_PKI_KEYS_PUB_KEY_H

#include <cstdint>

#include "pki/keys/pk_obj.h"

struct ktd_env;

// Result codes shared by the key classes.
enum ktPubKeyResult {
  KT_PK_FAILED = -1000,         // the operation failed
  KT_PK_UNSUPPORTED = -1001,    // operation or variant not supported, or no private part
  KT_PK_NO_KEY = -1002,         // the object holds no key
  KT_PK_BAD_ARG = -1003,        // bad argument
  KT_PK_TOO_LONG = -1004,       // output or input too long for the other side
  KT_PK_SHORT_BUFFER = -1005,   // output buffer too short
  KT_PK_NO_DIGESTINFO = -1006,  // the DigestInfo could not be built
  KT_PK_CHECK_FAILED = -100,    // decryption or signature check failed
};

// Key types (KeyType).
enum { KT_PK_RSA = 0, KT_PK_DH = 1 };

// The completion of an asynchronous operation: called from the event loop
// with the caller's user data and the synchronous operation's result; the
// three remaining arguments are 0.
typedef void (*ktPubKeyCB)(void *user, int result, int reserved1, int reserved2, int reserved3);

// ktPubKey_imp_vc: the key implementation base. The virtual operations are
// declared in their fixed slot order; the defaults log "<op> not implemeted
// for <TypeName>" (sic: the text is matched by log readers) to the debug
// output and return KT_PK_UNSUPPORTED.
class ktPubKey_imp_vc : public ktPKobj_imp {
 public:
  ktPubKey_imp_vc() noexcept = default;
  ~ktPubKey_imp_vc() override = default;

  // KeyType: KT_PK_RSA or KT_PK_DH.
  virtual int KeyType() const noexcept = 0;
  // HasKey: non-zero when the object holds usable key material.
  virtual int HasKey() const noexcept = 0;
  // Capabilities: a bit mask; bit 0 means private operations are possible.
  virtual int Capabilities() const noexcept = 0;
  virtual int Encrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept;
  virtual int Decrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept;
  // Sign and Verify: |digest_id| is a digest id of qv_md_hashbuf
  // (crypto/digest.h).
  virtual int Sign(int op, int digest_id, const uint8_t *data, int len, uint8_t *out,
                   int out_cap) noexcept;
  virtual int Verify(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
                     int sig_len) noexcept;
  // The asynchronous variants run the synchronous operation now and deliver
  // its result to |cb| from |env|'s loop after 0 ms (T_event_schedule): 0
  // when the completion is scheduled. Without a callback, or when the record
  // for the completion cannot be allocated: KT_PK_FAILED, and no completion.
  virtual int EncryptA(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap,
                       ktPubKeyCB cb, void *user, ktd_env *env) noexcept;
  virtual int DecryptA(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap,
                       ktPubKeyCB cb, void *user, ktd_env *env) noexcept;
  // SignA has no asynchronous form: -1.
  virtual int SignA(int op, int digest_id, const uint8_t *data, int len, uint8_t *out, int out_cap,
                    ktPubKeyCB cb, void *user, ktd_env *env) noexcept;
  virtual int VerifyA(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
                      int sig_len, ktPubKeyCB cb, void *user, ktd_env *env) noexcept;
  // DeriveA has no asynchronous form: -1.
  virtual int DeriveA(int op, const uint8_t *peer, int peer_len, uint8_t *out, int out_cap,
                      ktPubKeyCB cb, void *user, ktd_env *env) noexcept;
  // Derive: the secret agreed with the peer's public value.
  virtual int Derive(int op, const uint8_t *peer, int peer_len, uint8_t *out, int out_cap) noexcept;
  // Export: the key in the form |type| names; |out| is typed by the class
  // (bytes, or a pointer to receive an object).
  virtual int Export(int type, void *out, int out_cap) noexcept;
  virtual int GetLen(int type) const noexcept;
  // Two operations without arguments that every class answers with 0.
  virtual int Reserved16() noexcept { return 0; }
  virtual int Reserved17() noexcept { return 0; }
  // Remove: logs "ktPubKey_imp::Remove: Not implemented", -1.
  virtual int Remove() noexcept;
  // TypeName: the class name, as the log lines show it.
  virtual const char *TypeName() const noexcept = 0;
  // Herror: the key to the debug output.
  virtual void Herror() const noexcept;
};

// ktPubKey: the handle of a key. Released with ktFreePKobj.
class ktPubKey : public ktPKobj {
 public:
  // The handle takes over |imp|'s creator reference.
  explicit ktPubKey(ktPubKey_imp_vc *imp) noexcept : ktPKobj(imp) {}

  // Key returns the implementation, NULL when there is none.
  ktPubKey_imp_vc *Key() const noexcept { return static_cast<ktPubKey_imp_vc *>(imp_); }

  // The forwarders give KT_PK_NO_KEY (Capabilities 0) on a handle without
  // implementation.
  int Encrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept;
  int Decrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept;
  int Sign(int op, int digest_id, const uint8_t *data, int len, uint8_t *out, int out_cap) noexcept;
  int Verify(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
             int sig_len) noexcept;
  int Export(int type, void *out, int out_cap) noexcept;
  void Herror() const noexcept;
  int Capabilities() const noexcept;
  // HasKey: 1 when there is an implementation whose HasKey is true, else 0.
  int HasKey() const noexcept;
};

namespace zaric {
// pub_key_handle wraps a new implementation in a handle, which takes over
// its creator reference: NULL, after deleting |imp|, when it holds no key or
// the handle cannot be allocated.
ktPubKey *pub_key_handle(ktPubKey_imp_vc *imp) noexcept;
}  // namespace zaric

#endif  // ZARIC_PKI_KEYS_PUB_KEY_H
