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

constexpr int kVixIdBuckets = 253;

// What the attribute list holds for the identity, until the end of the
// list.
struct IdentityParams {
  const char *vix_name = nullptr;
  const char *cert_file = nullptr;
  const char *password = nullptr;
  ktKeyHolder *keyholder = nullptr;
  const unsigned char *cert_buf = nullptr;
  int cert_len = 0;
  bool cert_buf_seen = false;
  vix_env *venv = nullptr;
  const unsigned char *seed = nullptr;
  int seed_len = 0;
  bool seed_seen = false;
  bool mt = false;
};

void Ignored(const char *attr) noexcept {
  HERROR_DEBUG(0, "zaric_init: %s appears more than once - ignored", attr);
}

// The readers of the attributes, one each (one for the three texts that
// keep their first value): each takes its attribute's values from |args|
// and returns false, with the message written, when zaric_init must fail.
bool ReadConfigFile(ZaricEnv *env, va_list *args) noexcept {
  const char *file = va_arg(*args, const char *);
  if (zaric_file2info(env, file) != 0) {
    HERROR_DEBUG(0, "zaric_init: Failed to convert file %s to info data",
                 file != nullptr ? file : "(null)");
    return false;
  }
  return true;
}

bool ReadConfigArgv(ZaricEnv *env, va_list *args) noexcept {
  int *argc = va_arg(*args, int *);
  char **argv = va_arg(*args, char **);
  zaric_config_argv(env->info, argv, argc);
  return true;
}

bool ReadPolicyFile(ZaricEnv *env, va_list *args) noexcept {
  const char *file = va_arg(*args, const char *);
  if (file == nullptr) {
    return true;
  }
  if (env->policy_file_set != 0) {
    Ignored("ZARIC_VIX_POLICY_FILE");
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

// ZARIC_VIX_NAME, ZARIC_SSLCA_FILE and ZARIC_VIX_PWD: the first text that is
// not NULL is kept in |*slot|; NULL is passed over.
bool ReadFirstText(va_list *args, const char **slot, const char *attr) noexcept {
  const char *text = va_arg(*args, const char *);
  if (text != nullptr && *slot != nullptr) {
    Ignored(attr);
  } else if (text != nullptr) {
    *slot = text;
  }
  return true;
}

bool ReadVixEnv(IdentityParams *params, va_list *args) noexcept {
  params->venv = va_arg(*args, vix_env *);
  return true;
}

bool ReadSharedLocalPath(ZaricEnv *env, va_list *args) noexcept {
  const char *path = va_arg(*args, const char *);
  if (path == nullptr) {
    return true;
  }
  if (env->shared_local_path != nullptr) {
    Ignored("ZARIC_SHARED_LOCAL_PATH");
    return true;
  }
  env->shared_local_path = strdup(path);
  if (env->shared_local_path == nullptr) {
    HERROR_DEBUG(0, "zaric_init: could not strdup shared local path");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  return true;
}

bool ReadMt(IdentityParams *params) noexcept {
  params->mt = true;
  return true;
}

bool ReadKeyholder(IdentityParams *params, va_list *args) noexcept {
  ktKeyHolder *holder = va_arg(*args, ktKeyHolder *);
  if (params->keyholder == nullptr) {
    params->keyholder = holder;
  } else {
    Ignored("ZARIC_VIX_KEYHOLDER");
  }
  return true;
}

bool ReadCertBuffer(IdentityParams *params, va_list *args) noexcept {
  const unsigned char *buf = va_arg(*args, const unsigned char *);
  int len = va_arg(*args, int);
  if (params->cert_buf_seen) {
    Ignored("ZARIC_SSLCA_BUFFER");
    return true;
  }
  params->cert_buf = buf;
  params->cert_len = len;
  params->cert_buf_seen = true;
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
    Ignored("ZARIC_VIX_PRNG_SEED");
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

bool ReadEventEnv(ZaricEnv *env, va_list *args) noexcept {
  env->t_env = va_arg(*args, ktd_env *);
  env->external_t_env = 1;
  return true;
}

// Reads the values of |attr| into |env| and |params|: false (with the
// message written) when zaric_init must fail.
bool ReadAttribute(ZaricEnv *env, IdentityParams *params, int attr, va_list *args) noexcept {
  switch (attr) {
    case ZARIC_CONFIG_FILE:
      return ReadConfigFile(env, args);
    case ZARIC_CONFIG_ARGV:
      return ReadConfigArgv(env, args);
    case ZARIC_VIX_POLICY_FILE:
      return ReadPolicyFile(env, args);
    case ZARIC_VIX_NAME:
      return ReadFirstText(args, &params->vix_name, "ZARIC_VIX_NAME");
    case ZARIC_SSLCA_FILE:
      return ReadFirstText(args, &params->cert_file, "ZARIC_SSLCA_FILE");
    case ZARIC_VIX_ENV:
      return ReadVixEnv(params, args);
    case ZARIC_SHARED_LOCAL_PATH:
      return ReadSharedLocalPath(env, args);
    case ZARIC_VIX_PWD:
      return ReadFirstText(args, &params->password, "ZARIC_VIX_PWD");
    case ZARIC_MT:
      return ReadMt(params);
    case ZARIC_VIX_KEYHOLDER:
      return ReadKeyholder(params, args);
    case ZARIC_SSLCA_BUFFER:
      return ReadCertBuffer(params, args);
    case ZARIC_MULTI_VIX:
      return ReadMultiVix(env, args);
    case ZARIC_VIX_PRNG_SEED:
      return ReadPrngSeed(params, args);
    case ZARIC_DEBUG_FILE:
      return ReadDebugFile(args);
    case ZARIC_EVENT_ENV:
      return ReadEventEnv(env, args);
    default:
      HERROR_DEBUG(0, "BAD attr (%d) in zaric_init", attr);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      return false;
  }
}

// Reads the attribute list into |env| and |params|: false (with the message
// written) when zaric_init must fail. Nothing past a failing attribute is
// read.
bool ReadAttributes(ZaricEnv *env, IdentityParams *params, int attr, va_list args) noexcept {
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  for (; attr != ZARIC_END_OF_LIST; attr = va_arg(ap, int)) {
    if (!ReadAttribute(env, params, attr, &ap)) {
      ok = false;
      break;
    }
  }
  va_end(ap);
  return ok;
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
  if (const char *path = zaric_get_conf(env, "zaric_shared_local_path", nullptr); path != nullptr) {
    if (!zaric::replace_copy(&env->shared_local_path, path)) {
      HERROR_DEBUG(0, "zaric_init: could not strdup zaric_shared_local_path");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return false;
    }
  }
  if (const char *file = zaric_get_conf(env, "zaric_vix_policy_file", nullptr); file != nullptr) {
    if (!zaric::replace_copy(&env->policy_file, file)) {
      HERROR_DEBUG(0, "zaric_init: could not strdup zaric_vix_policy_file");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return false;
    }
    env->policy_file_set = 1;
  }
  if (const char *mt = zaric_get_conf(env, "zaric_mt", nullptr);
      mt != nullptr && strcmp(mt, "true") == 0) {
    params->mt = true;
  }
  return true;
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
  if (!ReadAttributes(env, &params, attr, args)) {
    return false;
  }
  KtWinsockInit();
  if (env->external_t_env == 0) {
    // A program that runs the SDK's own loop stamps every line, errors included,
    // with the time and the thread; a host that brings its own event
    // environment keeps its own line format.
    herror_set_flags(0x6);
  }
  if (HERROR_DEBUG_ON()) {
    const char *text = info2str(env->info, nullptr, 0);
    herror_func(0, 0, "Env Configuration:\n%s", text != nullptr ? text : "");
  }
  if (env->external_t_env == 0) {
    env->t_env = ktd_env_init();
  } else if (env->t_env == nullptr) {
    env->t_env = zaric::default_event_env();
    // Not ours to destroy, although zaric_init found it.
  }
  if (env->t_env == nullptr) {
    return false;
  }
  if (env->external_t_env == 0) {
    if (zaric_initdir(env) != 0) {
      return false;
    }
    _set_qv_temp_dir(env->zaric_dir);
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
  if (zaric_conf_mt(env, params.mt ? 1 : 0) != 0) {
    HERROR_DEBUG(0, "zaric_init: failed to configure mt");
    return false;
  }
  HERROR_DEBUG(0, "zaric_init: multithread safety is %sinitialized", env->mt != 0 ? "" : "not ");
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
  env->vix_id_hash =
      hash_create_plain(kVixIdBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (env->vix_id_hash == nullptr) {
    HERROR_DEBUG(0, "zaric_init: failed to create vix id hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  vix_id *id =
      zaric_init_vix_id_internal(env, params.vix_name, params.password, params.cert_buf,
                                 params.cert_len, params.keyholder, params.cert_file, params.venv);
  if (id == nullptr) {
    HERROR_DEBUG(0, "zaric_init: zaric_init_vix_id_internal failed");
    return false;
  }
  if (hash_insert(env->vix_id_hash, zaric::hash_word(id->ctx_id), id) == 0) {
    HERROR_DEBUG(0, "zaric_init: failed to add vix id to hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    zaric_destroy_vix_id_internal(env, id);
    return false;
  }
  env->default_ctx_id = id->ctx_id;
  return true;
}

}  // namespace

ZaricEnv *zaric_init(int attr, ...) noexcept {
  zaric::process_init();
  auto *env = static_cast<ZaricEnv *>(calloc(1, sizeof(ZaricEnv)));
  zaric_init_debug_level(-1);
  // The version text is built once, before anything can run in parallel.
  const char *version = nullptr;
  zaric_get_sdk_version(nullptr, nullptr, nullptr, nullptr, &version);
  if (env == nullptr) {
    HERROR_DEBUG(0, "Unable to malloc env");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  va_list args;
  va_start(args, attr);
  bool ok = BuildEnv(env, attr, args);
  va_end(args);
  if (!ok) {
    zaric_env_destroy(env);
    return nullptr;
  }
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
  zaric_info_destroy(env->info);
  env->info = nullptr;
  if (env->events_ctx != nullptr) {
    destroy_events_ctx(env);
  }
  if (env->external_t_env == 0) {
    ktd_env_destroy(env->t_env);
  }
  env->t_env = nullptr;
  free(env->zaric_dir);
  free(env->shared_local_path);
  if (env->prng_seed != nullptr) {
    // The seed is secret material: nothing of it stays in freed memory.
    kt_bzero(env->prng_seed, static_cast<size_t>(env->prng_seed_len));
    free(env->prng_seed);
  }
  zaric_release_mt(env);
  free(env);
}
