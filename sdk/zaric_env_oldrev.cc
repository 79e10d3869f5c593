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

constexpr int kVixIdBuckets = 253;

// What the attribute list holds for the identity.
struct Credentials {
  const char *vix_name = nullptr;
  const char *cert_file = nullptr;
  const char *password = nullptr;
  ktKeyHolder *keyholder = nullptr;
  const unsigned char *cert_buf = nullptr;
  int cert_len = 0;
  bool cert_buf_seen = false;
  vix_env *venv = nullptr;
  ZaricMultiVixFunc venv_callback = nullptr;
  bool mt = false;
};

void Ignored(const char *attr) noexcept {
  HERROR_DEBUG(0, "zaric_init: %s appears more than once - ignored", attr);
}

// ZARIC_VIX_NAME, ZARIC_SSLCA_FILE and ZARIC_VIX_PWD: the first text that is
// not NULL is kept.
void ReadFirstText(va_list *args, const char **slot, const char *attr) noexcept {
  const char *text = va_arg(*args, const char *);
  if (text != nullptr && *slot != nullptr) {
    Ignored(attr);
  } else if (text != nullptr) {
    *slot = text;
  }
}

// ZARIC_VIX_POLICY_FILE and ZARIC_SHARED_LOCAL_PATH: the first text that is
// not NULL is copied into |*slot|. False when the copy fails (|what| names
// the copy in the message).
bool ReadFirstCopy(va_list *args, char **slot, const char *attr, const char *what) noexcept {
  const char *text = va_arg(*args, const char *);
  if (text == nullptr) {
    return true;
  }
  if (*slot != nullptr) {
    Ignored(attr);
    return true;
  }
  *slot = zaric::copy_text(text);
  if (*slot == nullptr) {
    HERROR_DEBUG(0, "zaric_init: could not strdup %s", what);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  return true;
}

// Reads the values of |attr|: false (with the message written) when
// zaric_init must fail.
bool ReadAttribute(ZaricEnv *env, Credentials *cred, int attr, va_list *args) noexcept {
  switch (attr) {
    case ZARIC_CONFIG_FILE: {
      const char *file = va_arg(*args, const char *);
      if (zaric_file2info(env, file) != 0) {
        HERROR_DEBUG(0, "zaric_init: Failed to convert file %s to info data",
                     file != nullptr ? file : "(null)");
        return false;
      }
      return true;
    }
    case ZARIC_CONFIG_ARGV: {
      int *argc = va_arg(*args, int *);
      char **argv = va_arg(*args, char **);
      zaric_config_argv(env->info, argv, argc);
      return true;
    }
    case ZARIC_VIX_POLICY_FILE:
      if (!ReadFirstCopy(args, &env->policy_file, "ZARIC_VIX_POLICY_FILE", "VIX Policy filename")) {
        return false;
      }
      env->policy_file_set = env->policy_file != nullptr ? 1 : 0;
      return true;
    case ZARIC_VIX_NAME:
      ReadFirstText(args, &cred->vix_name, "ZARIC_VIX_NAME");
      return true;
    case ZARIC_SSLCA_FILE:
      ReadFirstText(args, &cred->cert_file, "ZARIC_SSLCA_FILE");
      return true;
    case ZARIC_VIX_ENV:
      cred->venv = va_arg(*args, vix_env *);
      return true;
    case ZARIC_SHARED_LOCAL_PATH:
      return ReadFirstCopy(args, &env->shared_local_path, "ZARIC_SHARED_LOCAL_PATH",
                           "shared local path");
    case ZARIC_VIX_PWD:
      ReadFirstText(args, &cred->password, "ZARIC_VIX_PWD");
      return true;
    case ZARIC_MT:
      cred->mt = true;
      return true;
    case ZARIC_VIX_KEYHOLDER: {
      ktKeyHolder *holder = va_arg(*args, ktKeyHolder *);
      if (cred->keyholder == nullptr) {
        cred->keyholder = holder;
      } else {
        Ignored("ZARIC_VIX_KEYHOLDER");
      }
      return true;
    }
    case ZARIC_SSLCA_BUFFER: {
      const unsigned char *buf = va_arg(*args, const unsigned char *);
      int len = va_arg(*args, int);
      if (cred->cert_buf_seen) {
        Ignored("ZARIC_SSLCA_BUFFER");
        return true;
      }
      cred->cert_buf = buf;
      cred->cert_len = len;
      cred->cert_buf_seen = true;
      return true;
    }
    case ZARIC_MULTI_VIX:
      // This revision's ZARIC_VIX_ENV_CALLBACK: the context of a host that
      // brings its own event environment.
      cred->venv_callback = va_arg(*args, ZaricMultiVixFunc);
      return true;
    case ZARIC_EVENT_ENV:
      env->t_env = va_arg(*args, ktd_env *);
      env->external_t_env = 1;
      return true;
    default:
      // 14 and 15 among them: this revision stores no seed and takes no
      // debug file here.
      HERROR_DEBUG(0, "BAD attr (%d) in zaric_init", attr);
      ZARIC_SET_ERRNO(kZaricErrBadAttribute);
      return false;
  }
}

bool ReadAttributes(ZaricEnv *env, Credentials *cred, int attr, va_list args) noexcept {
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  for (; attr != ZARIC_END_OF_LIST; attr = va_arg(ap, int)) {
    if (!ReadAttribute(env, cred, attr, &ap)) {
      ok = false;
      break;
    }
  }
  va_end(ap);
  return ok;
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

// The keys read after the credentials: false when a copy fails.
bool ApplyConfigKeys(ZaricEnv *env, Credentials *cred) noexcept {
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
    cred->mt = true;
  }
  return true;
}

// Puts |id| into the environment's table as its one (default) identity;
// frees it when that fails.
bool KeepIdentity(ZaricEnv *env, vix_id *id) noexcept {
  if (hash_insert(env->vix_id_hash, zaric::hash_word(id->ctx_id), id) == 0) {
    HERROR_DEBUG(0, "zaric_init: failed to add vix id to hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    zaric_destroy_vix_id_internal(env, id);
    return false;
  }
  env->default_ctx_id = id->ctx_id;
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
  return KeepIdentity(env, id);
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
  if (!ReadAttributes(env, &cred, attr, args)) {
    return false;
  }
  if (const char *name = zaric_get_conf(env, "zaric_vix_name", nullptr); name != nullptr) {
    cred.vix_name = name;
  }
  if (const char *file = zaric_get_conf(env, "zaric_sslca_file", nullptr); file != nullptr) {
    cred.cert_file = file;
  }
  KtWinsockInit();
  if (env->external_t_env == 0) {
    // A program that runs the SDK's own loop stamps every line with the time
    // and the thread; a host that brings its own event environment keeps its
    // own line format.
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
    if (!CheckCredentials(cred)) {
      return false;
    }
  }
  if (!ApplyConfigKeys(env, &cred)) {
    return false;
  }
  if (zaric_conf_mt(env, cred.mt ? 1 : 0) != 0) {
    HERROR_DEBUG(0, "zaric_init: failed to configure mt");
    return false;
  }
  HERROR_DEBUG(0, "zaric_init: multithread safety is %sinitialized", env->mt != 0 ? "" : "not ");
  if (env->external_t_env != 0) {
    if (cred.venv != nullptr) {
      // The host's context gives the environment its policy; the context
      // stays the host's.
      env->vix_id_hash =
          hash_create_plain(kVixIdBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
      if (env->vix_id_hash == nullptr) {
        HERROR_DEBUG(0, "zaric_init: failed to create vix id hash");
        ZARIC_SET_ERRNO(kZaricErrNoMemory);
        return false;
      }
      vix_id *id = zaric_init_vix_id_internal(env, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              cred.venv);
      return id != nullptr && KeepIdentity(env, id);
    }
    if (cred.venv_callback != nullptr) {
      env->multi_vix = cred.venv_callback;
      return true;
    }
    HERROR_DEBUG(0, "zaric_init: T_ENV was supplied without VIX handle or get VIX handle callback");
    return false;
  }
  env->vix_id_hash =
      hash_create_plain(kVixIdBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (env->vix_id_hash == nullptr) {
    HERROR_DEBUG(0, "zaric_init: failed to create vix id hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  return BuildIdentity(env, cred);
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
  }
  env->policy_file = nullptr;
  env->policy_file_set = 0;
  zaric_info_destroy(env->info);
  env->info = nullptr;
  if (env->events_ctx != nullptr) {
    destroy_events_ctx(env);
  }
  // The identity goes before the event environment: its methods' data may
  // hold timers there. A host's context is only forgotten.
  if (env->vix_id_hash != nullptr) {
    zaric_env_destroy_vix_id_hash(env);
  }
  if (env->external_t_env == 0) {
    ktd_env_destroy(env->t_env);
  }
  env->t_env = nullptr;
  free(env->zaric_dir);
  free(env->shared_local_path);
  zaric_release_mt(env);
  free(env);
}
