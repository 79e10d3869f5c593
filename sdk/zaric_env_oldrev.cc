// The older revision's start-up and tear-down of an environment: one
// secure-channel identity per environment, built from the credentials of
// the attribute list, and no stored random seed (the generator keeps its
// seed where the platform puts it by default). The identity sits where the
// current revision keeps its default identity, so that the shared code finds
// it unchanged.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/containers/hash.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "platform/net/sk.h"
#include "sdk/internal.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_events.h"
#include "securechannel/vix_interface.h"

namespace {

// What the attribute list holds for the identity.
struct Credentials : zaric::InitAttributes {
  ZaricMultiVixFunc venv_callback = nullptr;
};

// Reads the values of |attr|, one of the attributes this revision reads its
// own way (a zaric::OwnAttributeReader): false (with the message written)
// when zaric_init must fail.
bool ReadOwnAttribute(ZaricEnv *env, zaric::InitAttributes *attrs, int attr,
                      va_list *args) noexcept {
  auto *cred = static_cast<Credentials *>(attrs);
  switch (attr) {
    case ZARIC_VIX_POLICY_FILE:
      if (!zaric::read_first_copy(args, &env->policy_file, "ZARIC_VIX_POLICY_FILE",
                                  "VIX Policy filename")) {
        return false;
      }
      env->policy_file_set = env->policy_file != nullptr ? 1 : 0;
      return true;
    case ZARIC_MULTI_VIX:
      // This revision's ZARIC_VIX_ENV_CALLBACK: the context of a host that
      // brings its own event environment.
      cred->venv_callback = va_arg(*args, ZaricMultiVixFunc);
      return true;
    default:
      // 14 and 15 among them: this revision stores no seed and takes no
      // debug file here.
      HERROR_DEBUG(0, "BAD attr (%d) in zaric_init", attr);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      return false;
  }
}

// The combinations of credentials that can never make an identity: false
// after the message (no error code: this revision sets none here).
bool CheckCredentials(const Credentials &c) noexcept {
  if (c.keyholder != nullptr && (c.password != nullptr || c.cert_file != nullptr ||
                                 c.vix_name != nullptr || c.cert_buf != nullptr)) {
    HERROR_DEBUG(0, "zaric_init: key holder cannot be used with the following VIX parameters:");
    HERROR_DEBUG(0, "%s%s%s%s", c.password != nullptr ? "password, " : "",
                 c.cert_file != nullptr ? "certificate file, " : "",
                 c.vix_name != nullptr ? "VIX name, " : "",
                 c.cert_buf != nullptr ? "certificate buffer" : "");
    return false;
  }
  if (c.cert_file != nullptr && c.cert_buf != nullptr) {
    HERROR_DEBUG(0, "zaric_init: cannot use both certificate file and certificate buffer");
    return false;
  }
  if (c.vix_name != nullptr && c.password != nullptr) {
    HERROR_DEBUG(0, "zaric_init: cannot use both VIX name and VIX password");
    return false;
  }
  bool has_cert = c.cert_file != nullptr || c.cert_buf != nullptr;
  if (has_cert && c.vix_name == nullptr && c.password == nullptr) {
    HERROR_DEBUG(0, "zaric_init: certificate must be used with either VIX name or VIX password.");
    return false;
  }
  if (c.password != nullptr && !has_cert) {
    HERROR_DEBUG(
        0,
        "zaric_init: VIX password must be used with either certificate file or certificate buffer");
    return false;
  }
  return true;
}

// The identity of an environment with its own event environment, made
// from the credentials by zaric_init_vix.
bool BuildIdentity(ZaricEnv *env, const Credentials &c) noexcept {
  auto *id = static_cast<vix_id *>(calloc(1, sizeof(vix_id)));
  if (id == nullptr) {
    HERROR_DEBUG(0, "zaric_init: failed to alloc vix identity");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  // Buffer and key holder stay the caller's; the texts are copies.
  id->cert_buf = const_cast<unsigned char *>(c.cert_buf);
  id->cert_len = c.cert_len;
  id->keyholder = c.keyholder;
  id->vix_name = zaric::copy_text(c.vix_name);
  id->password = zaric::copy_text(c.password);
  id->cert_file = zaric::copy_text(c.cert_file);
  id->ctx_id = env->next_ctx_id++;
  if ((c.vix_name != nullptr && id->vix_name == nullptr) ||
      (c.password != nullptr && id->password == nullptr) ||
      (c.cert_file != nullptr && id->cert_file == nullptr)) {
    HERROR_DEBUG(0, "zaric_init: could not strdup VIX parameters");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    zaric_destroy_vix_id_internal(env, id);
    return false;
  }
  if (zaric_init_vix(env, id) != 0) {
    HERROR_DEBUG(0, "zaric_init: zaric_init_vix failed");
    zaric_destroy_vix_id_internal(env, id);
    return false;
  }
  return zaric::keep_default_identity(env, id);
}

// The steps of zaric_init after the allocation; false when it must fail
// (the caller destroys the environment).
bool BuildEnv(ZaricEnv *env, int attr, va_list args) noexcept {
  env->info = zaric_info_init();
  if (env->info == nullptr) {
    return false;
  }
  env->default_ctx_id = 0;
  Credentials cred;
  if (!zaric::read_attribute_list(env, &cred, attr, args, ReadOwnAttribute)) {
    return false;
  }
  if (const char *name = zaric_get_conf(env, "zaric_vix_name", nullptr); name != nullptr) {
    cred.vix_name = name;
  }
  if (const char *file = zaric_get_conf(env, "zaric_sslca_file", nullptr); file != nullptr) {
    cred.cert_file = file;
  }
  if (!zaric::start_env_loop(env)) {
    return false;
  }
  if (env->external_t_env == 0 && !CheckCredentials(cred)) {
    return false;
  }
  // The keys read after the credentials.
  if (!zaric::apply_path_config_keys(env, &cred.mt)) {
    return false;
  }
  if (!zaric::configure_env_mt(env, cred.mt)) {
    return false;
  }
  if (env->external_t_env != 0) {
    if (cred.venv != nullptr) {
      // The host's context gives the environment its policy; the context
      // stays the host's.
      if (!zaric::create_vix_id_hash(env)) {
        return false;
      }
      vix_id *id = zaric_init_vix_id_internal(env, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              cred.venv);
      return id != nullptr && zaric::keep_default_identity(env, id);
    }
    if (cred.venv_callback != nullptr) {
      env->multi_vix = cred.venv_callback;
      return true;
    }
    HERROR_DEBUG(0, "zaric_init: T_ENV was supplied without VIX handle or get VIX handle callback");
    return false;
  }
  if (!zaric::create_vix_id_hash(env)) {
    return false;
  }
  return BuildIdentity(env, cred);
}

}  // namespace

ZaricEnv *zaric_init(int attr, ...) noexcept {
  va_list args;
  va_start(args, attr);
  ZaricEnv *env = zaric::new_env(attr, args, BuildEnv);
  va_end(args);
  return env;
}

void zaric_env_destroy(ZaricEnv *env) noexcept {
  if (env == nullptr) {
    return;
  }
  if (env->policy_file_set != 0) {
    free(env->policy_file);
  }
  env->policy_file = nullptr;
  env->policy_file_set = 0;
  zaric::destroy_env_config(env);
  // The identity goes before the event environment: its methods' data may
  // hold timers there. A host's context is only forgotten.
  if (env->vix_id_hash != nullptr) {
    zaric_env_destroy_vix_id_hash(env);
  }
  zaric::destroy_env_loop(env);
  zaric_release_mt(env);
  free(env);
}
