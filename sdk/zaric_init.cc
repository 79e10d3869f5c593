// The current revision's start-up and tear-down of an environment: its
// identities live in a table (the default one among them), and a stored
// random seed sits in the SDK directory. The older revision has its own
// (zaric_env_oldrev.cc).
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/ktrand.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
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

// What the attribute list holds for the identity, until the end of the
// list: the values both revisions read, and the stored seed.
struct IdentityParams : zaric::InitAttributes {
  const unsigned char *seed = nullptr;
  int seed_len = 0;
  bool seed_seen = false;
};

// The readers of this revision's own attributes (the others are shared,
// internal.h): each takes its attribute's values from |args| and returns
// false, with the message written, when zaric_init must fail.
bool ReadPolicyFile(ZaricEnv *env, va_list *args) noexcept {
  const char *file = va_arg(*args, const char *);
  if (file == nullptr) {
    return true;
  }
  if (env->policy_file_set != 0) {
    zaric::init_ignored("ZARIC_VIX_POLICY_FILE");
    return true;
  }
  env->policy_file = strdup(file);
  if (env->policy_file == nullptr) {
    HERROR_DEBUG(0, "zaric_init: could not strdup VIX Policy filename");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  env->policy_file_set = 1;
  return true;
}

bool ReadMultiVix(ZaricEnv *env, va_list *args) noexcept {
  env->multi_vix = va_arg(*args, ZaricMultiVixFunc);
  return true;
}

bool ReadPrngSeed(IdentityParams *params, va_list *args) noexcept {
  const unsigned char *seed = va_arg(*args, const unsigned char *);
  int len = va_arg(*args, int);
  if (seed == nullptr) {
    HERROR_DEBUG(0, "zaric_init: NULL prng seed");
    return false;
  }
  if (params->seed_seen) {
    zaric::init_ignored("ZARIC_VIX_PRNG_SEED");
    return true;
  }
  params->seed = seed;
  params->seed_len = len;
  params->seed_seen = true;
  return true;
}

bool ReadDebugFile(va_list *args) noexcept {
  zaric_set_debug_file(va_arg(*args, FILE *));
  return true;
}

// Reads the values of |attr|, one of the attributes this revision reads its
// own way (a zaric::OwnAttributeReader), into |env| and |attrs|: false
// (with the message written) when zaric_init must fail.
bool ReadOwnAttribute(ZaricEnv *env, zaric::InitAttributes *attrs, int attr,
                      va_list *args) noexcept {
  auto *params = static_cast<IdentityParams *>(attrs);
  switch (attr) {
    case ZARIC_VIX_POLICY_FILE:
      return ReadPolicyFile(env, args);
    case ZARIC_MULTI_VIX:
      return ReadMultiVix(env, args);
    case ZARIC_VIX_PRNG_SEED:
      return ReadPrngSeed(params, args);
    case ZARIC_DEBUG_FILE:
      return ReadDebugFile(args);
    default:
      HERROR_DEBUG(0, "BAD attr (%d) in zaric_init", attr);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      return false;
  }
}

// Applies the configuration keys that override attributes: false when a
// copy fails.
bool ApplyConfigKeys(ZaricEnv *env, IdentityParams *params) noexcept {
  if (const char *name = zaric_get_conf(env, "zaric_vix_name", nullptr); name != nullptr) {
    params->vix_name = name;
  }
  if (const char *file = zaric_get_conf(env, "zaric_sslca_file", nullptr); file != nullptr) {
    params->cert_file = file;
  }
  return zaric::apply_path_config_keys(env, &params->mt);
}

// The steps of zaric_init after the allocation; false when it must fail
// (the caller destroys the environment).
bool BuildEnv(ZaricEnv *env, int attr, va_list args) noexcept {
  env->info = zaric_info_init();
  if (env->info == nullptr) {
    return false;
  }
  env->default_ctx_id = 0;
  IdentityParams params;
  if (!zaric::read_attribute_list(env, &params, attr, args, ReadOwnAttribute)) {
    return false;
  }
  if (!zaric::start_env_loop(env)) {
    return false;
  }
  if (params.seed != nullptr && params.seed_len > 0) {
    env->prng_seed = static_cast<unsigned char *>(malloc(static_cast<size_t>(params.seed_len)));
    if (env->prng_seed == nullptr) {
      HERROR_DEBUG(0, "zaric_init: failed to allocate prng seed");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return false;
    }
    memcpy(env->prng_seed, params.seed, static_cast<size_t>(params.seed_len));
    env->prng_seed_len = params.seed_len;
  }
  if (!ApplyConfigKeys(env, &params)) {
    return false;
  }
  if (!zaric::configure_env_mt(env, params.mt)) {
    return false;
  }
  if (env->multi_vix != nullptr) {
    if (params.venv != nullptr) {
      HERROR_DEBUG(0, "zaric_init: a multi-vix application must not supply a vix env.");
      return false;
    }
    return true;
  }
  // The seed file lives in the SDK directory; an environment on an outside
  // event environment sets it here, at its first use.
  if (env->zaric_dir == nullptr && zaric_initdir(env) != 0) {
    return false;
  }
  int rc = qvprng_zaric_initialize(env->zaric_dir, env->prng_seed, env->prng_seed_len);
  if (rc == -1) {
    HERROR_DEBUG(0, "zaric_init_vix: failed to initialize seed. Seed will be initialized later.");
  } else if (rc != 0) {
    HERROR_DEBUG(0, "zaric_init_vix: failed to create prng seed file. Seed file will not be used.");
  }
  if (!zaric::create_vix_id_hash(env)) {
    return false;
  }
  vix_id *id =
      zaric_init_vix_id_internal(env, params.vix_name, params.password, params.cert_buf,
                                 params.cert_len, params.keyholder, params.cert_file, params.venv);
  if (id == nullptr) {
    HERROR_DEBUG(0, "zaric_init: zaric_init_vix_id_internal failed");
    return false;
  }
  return zaric::keep_default_identity(env, id);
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
    env->policy_file = nullptr;
    env->policy_file_set = 0;
  }
  if (env->vix_id_hash != nullptr) {
    zaric_env_destroy_vix_id_hash(env);
  }
  zaric::destroy_env_config(env);
  zaric::destroy_env_loop(env);
  if (env->prng_seed != nullptr) {
    // The seed is secret material: nothing of it stays in freed memory.
    kt_bzero(env->prng_seed, static_cast<size_t>(env->prng_seed_len));
    free(env->prng_seed);
  }
  zaric_release_mt(env);
  free(env);
}
