#include "pki/keys/pub_key.h"

#include <new>

#include "platform/base/herror.h"
#include "platform/loop/event.h"

namespace {

// ktPubKeyCBInfo is the record a scheduled completion carries: what the
// callback gets, and the callback. ktPubKeyCallCB_tmp frees it.
struct ktPubKeyCBInfo {
  void *user;
  ktPubKeyCB callback;
  int result;
};

// ktPubKeyCallCB_tmp runs from the loop: it hands the synchronous result to
// the callback and frees the record.
void ktPubKeyCallCB_tmp(void *arg) {
  auto *info = static_cast<ktPubKeyCBInfo *>(arg);
  if (info == nullptr || info->callback == nullptr) {
    HERROR_DEBUG(0, "%s: Error: Missing CBInfo or CB", "ktPubKeyCallCB_tmp");
    delete info;
    return;
  }
  ktPubKeyCB callback = info->callback;
  void *user = info->user;
  int result = info->result;
  // Freed before the call: the callback may well release the key, the loop
  // or anything else the record might be thought to point into.
  delete info;
  callback(user, result, 0, 0, 0);
}

// ScheduleCompletion delivers |result| to |cb| from |env|'s loop after 0 ms:
// 0, or KT_PK_FAILED when the record cannot be allocated.
int ScheduleCompletion(const char *who, int result, ktPubKeyCB cb, void *user, ktd_env *env) {
  auto *info = new (std::nothrow) ktPubKeyCBInfo{user, cb, result};
  if (info == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to create ktPubKeyCBInfo", who);
    return KT_PK_FAILED;
  }
  T_event_schedule(env, 0, ktPubKeyCallCB_tmp, info);
  return 0;
}

// NoCallback reports an asynchronous call without a completion.
int NoCallback(const char *who) {
  HERROR_DEBUG(0, "%s: No callback given", who);
  return KT_PK_FAILED;
}

}  // namespace

// The defaults of the operations a key class does not offer.

int ktPubKey_imp_vc::Encrypt(int, const uint8_t *, int, uint8_t *, int) noexcept {
  HERROR_DEBUG(0, "Encrypt not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Decrypt(int, const uint8_t *, int, uint8_t *, int) noexcept {
  HERROR_DEBUG(0, "Decrypt not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Sign(int, int, const uint8_t *, int, uint8_t *, int) noexcept {
  HERROR_DEBUG(0, "Sign not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Verify(int, int, const uint8_t *, int, const uint8_t *, int) noexcept {
  HERROR_DEBUG(0, "Verify not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Derive(int, const uint8_t *, int, uint8_t *, int) noexcept {
  HERROR_DEBUG(0, "Derive not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Export(int, void *, int) noexcept {
  HERROR_DEBUG(0, "Export not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::GetLen(int) const noexcept {
  HERROR_DEBUG(0, "GetLen not implemeted for %s", TypeName());
  return KT_PK_UNSUPPORTED;
}

int ktPubKey_imp_vc::Remove() noexcept {
  HERROR_DEBUG(0, "%s: Not implemented", "ktPubKey_imp::Remove");
  return -1;
}

void ktPubKey_imp_vc::Herror() const noexcept {
  HERROR_DEBUG(0, "Herror not implemeted for %s", TypeName());
}

// The asynchronous variants: the work is done now, only its completion is
// deferred to the loop.

int ktPubKey_imp_vc::EncryptA(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap,
                              ktPubKeyCB cb, void *user, ktd_env *env) noexcept {
  if (cb == nullptr) {
    return NoCallback("ktPubKey_imp::EncryptA");
  }
  int result = Encrypt(op, in, in_len, out, out_cap);
  return ScheduleCompletion("ktPubKey_imp::EncryptA", result, cb, user, env);
}

int ktPubKey_imp_vc::DecryptA(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap,
                              ktPubKeyCB cb, void *user, ktd_env *env) noexcept {
  if (cb == nullptr) {
    return NoCallback("ktPubKey_imp::DecryptA");
  }
  int result = Decrypt(op, in, in_len, out, out_cap);
  return ScheduleCompletion("ktPubKey_imp::DecryptA", result, cb, user, env);
}

int ktPubKey_imp_vc::VerifyA(int op, int digest_id, const uint8_t *data, int len,
                             const uint8_t *sig, int sig_len, ktPubKeyCB cb, void *user,
                             ktd_env *env) noexcept {
  if (cb == nullptr) {
    return NoCallback("ktPubKey_imp::VerifyA");
  }
  int result = Verify(op, digest_id, data, len, sig, sig_len);
  return ScheduleCompletion("ktPubKey_imp::VerifyA", result, cb, user, env);
}

int ktPubKey_imp_vc::SignA(int, int, const uint8_t *, int, uint8_t *, int, ktPubKeyCB, void *,
                           ktd_env *) noexcept {
  return -1;
}

int ktPubKey_imp_vc::DeriveA(int, const uint8_t *, int, uint8_t *, int, ktPubKeyCB, void *,
                             ktd_env *) noexcept {
  return -1;
}

// ktPubKey: the handle forwards to its implementation.

int ktPubKey::Encrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept {
  return Key() == nullptr ? KT_PK_NO_KEY : Key()->Encrypt(op, in, in_len, out, out_cap);
}

int ktPubKey::Decrypt(int op, const uint8_t *in, int in_len, uint8_t *out, int out_cap) noexcept {
  return Key() == nullptr ? KT_PK_NO_KEY : Key()->Decrypt(op, in, in_len, out, out_cap);
}

int ktPubKey::Sign(int op, int digest_id, const uint8_t *data, int len, uint8_t *out,
                   int out_cap) noexcept {
  return Key() == nullptr ? KT_PK_NO_KEY : Key()->Sign(op, digest_id, data, len, out, out_cap);
}

int ktPubKey::Verify(int op, int digest_id, const uint8_t *data, int len, const uint8_t *sig,
                     int sig_len) noexcept {
  return Key() == nullptr ? KT_PK_NO_KEY : Key()->Verify(op, digest_id, data, len, sig, sig_len);
}

int ktPubKey::Export(int type, void *out, int out_cap) noexcept {
  return Key() == nullptr ? KT_PK_NO_KEY : Key()->Export(type, out, out_cap);
}

void ktPubKey::Herror() const noexcept {
  if (Key() != nullptr) {
    Key()->Herror();
  }
}

int ktPubKey::Capabilities() const noexcept {
  return Key() == nullptr ? 0 : Key()->Capabilities();
}

int ktPubKey::HasKey() const noexcept {
  return Key() != nullptr && Key()->HasKey() != 0 ? 1 : 0;
}

ktPubKey *zaric::pub_key_handle(ktPubKey_imp_vc *imp) noexcept {
  if (imp == nullptr) {
    return nullptr;
  }
  if (imp->HasKey() == 0) {
    delete imp;
    return nullptr;
  }
  auto *handle = new (std::nothrow) ktPubKey(imp);
  if (handle == nullptr) {
    delete imp;
  }
  return handle;
}
