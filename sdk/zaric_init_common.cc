// The steps of zaric_init and zaric_env_destroy that both revisions take
// alike (internal.h); each revision's file keeps the order of its steps and
// the steps in which it differs.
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

namespace zaric {

namespace {

constexpr int kVixIdBuckets = 253;

// ZARIC_VIX_NAME, ZARIC_SSLCA_FILE and ZARIC_VIX_PWD: the first text that is
// not NULL is kept in |*slot|; NULL is passed over.
void ReadFirstText(va_list *args, const char **slot, const char *attr) noexcept {
  const char *text = va_arg(*args, const char *);
  if (text != nullptr && *slot != nullptr) {
    zaric::init_ignored(attr);
  } else if (text != nullptr) {
    *slot = text;
  }
}

// zaric_init fails when zaric_file2info rejects the file; a NULL name is logged as "(null)" rather
// than passed to %s.
bool ReadConfigFile(ZaricEnv *env, va_list *args) noexcept {
  const char *file = va_arg(*args, const char *);
  if (zaric_file2info(env, file) != 0) {
    HERROR_DEBUG(0, "zaric_init: Failed to convert file %s to info data",
                 file != nullptr ? file : "(null)");
    return false;
  }
  return true;
}

void ReadConfigArgv(ZaricEnv *env, va_list *args) noexcept {
  // The values are read as int * and then char **, the order in which the caller must pass them;
  // zaric_config_argv then takes them as argv, argc.
  int *argc = va_arg(*args, int *);
  char **argv = va_arg(*args, char **);
  zaric_config_argv(env->info, argv, argc);
}

void ReadKeyholder(va_list *args, ktKeyHolder **slot) noexcept {
  ktKeyHolder *holder = va_arg(*args, ktKeyHolder *);
  // A NULL first holder leaves the slot empty, so a later one still fills it; once filled, every
  // later holder, NULL included, is reported as ignored.
  if (*slot == nullptr) {
    *slot = holder;
  } else {
    zaric::init_ignored("ZARIC_VIX_KEYHOLDER");
  }
}

void ReadCertBuffer(va_list *args, const unsigned char **buf, int *len, bool *seen) noexcept {
  // Both values are read before the duplicate check so that the list stays aligned for the next
  // attribute; the separate |seen| flag makes a NULL first buffer count as given.
  const unsigned char *given = va_arg(*args, const unsigned char *);
  int given_len = va_arg(*args, int);
  if (*seen) {
    zaric::init_ignored("ZARIC_SSLCA_BUFFER");
    return;
  }
  *buf = given;
  *len = given_len;
  *seen = true;
}

void ReadEventEnv(ZaricEnv *env, va_list *args) noexcept {
  // The event environment is marked external even when NULL is passed; start_env_loop then takes
  // default_event_env and destroy_env_loop leaves it alone.
  env->t_env = va_arg(*args, ktd_env *);
  env->external_t_env = 1;
}


// Reads the values of |attr| when both revisions read it alike: 1, 0 when
// zaric_init must fail (the message written), -1 when |attr| is not one of
// them (nothing read).
int ReadSharedAttribute(ZaricEnv *env, zaric::InitAttributes *attrs, int attr,
                        va_list *args) noexcept {
  switch (attr) {
    case ZARIC_CONFIG_FILE:
      return ReadConfigFile(env, args) ? 1 : 0;
    case ZARIC_CONFIG_ARGV:
      ReadConfigArgv(env, args);
      return 1;
    case ZARIC_VIX_NAME:
      ReadFirstText(args, &attrs->vix_name, "ZARIC_VIX_NAME");
      return 1;
    case ZARIC_SSLCA_FILE:
      ReadFirstText(args, &attrs->cert_file, "ZARIC_SSLCA_FILE");
      return 1;
    case ZARIC_VIX_ENV:
      // Unlike the text attributes, a repeated ZARIC_VIX_ENV is not reported: the last one
      // replaces the earlier ones.
      attrs->venv = va_arg(*args, vix_env *);
      return 1;
    case ZARIC_SHARED_LOCAL_PATH:
      return zaric::read_first_copy(args, &env->shared_local_path, "ZARIC_SHARED_LOCAL_PATH",
                                    "shared local path")
                 ? 1
                 : 0;
    case ZARIC_VIX_PWD:
      ReadFirstText(args, &attrs->password, "ZARIC_VIX_PWD");
      return 1;
    // ZARIC_MT takes no value from the list.
    case ZARIC_MT:
      attrs->mt = true;
      return 1;
    case ZARIC_VIX_KEYHOLDER:
      ReadKeyholder(args, &attrs->keyholder);
      return 1;
    case ZARIC_SSLCA_BUFFER:
      ReadCertBuffer(args, &attrs->cert_buf, &attrs->cert_len, &attrs->cert_buf_seen);
      return 1;
    case ZARIC_EVENT_ENV:
      ReadEventEnv(env, args);
      return 1;
    default:
      return -1;
  }
}

}  // namespace

void init_ignored(const char *attr) noexcept {
  HERROR_DEBUG(0, "zaric_init: %s appears more than once - ignored", attr);
}

bool read_first_copy(va_list *args, char **slot, const char *attr, const char *what) noexcept {
  const char *text = va_arg(*args, const char *);
  // NULL is passed over and a duplicate is only reported, so false means only that the copy could
  // not be made, with the SDK error set.
  if (text == nullptr) {
    return true;
  }
  if (*slot != nullptr) {
    init_ignored(attr);
    return true;
  }
  *slot = copy_text(text);
  if (*slot == nullptr) {
    HERROR_DEBUG(0, "zaric_init: could not strdup %s", what);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  return true;
}

bool read_attribute_list(ZaricEnv *env, InitAttributes *attrs, int attr, va_list args,
                         OwnAttributeReader own) noexcept {
  // Working on a copy leaves the caller's va_list untouched and still usable after this returns.
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
  // The first attribute comes from the caller and each later one is read after the values of the
  // one before it. For ZARIC_MT, ZARIC_VIX_NAME "a", ZARIC_END_OF_LIST, the loop reads nothing for
  // ZARIC_MT, one pointer for ZARIC_VIX_NAME, and then stops.
  for (; attr != ZARIC_END_OF_LIST; attr = va_arg(ap, int)) {
    int shared = ReadSharedAttribute(env, attrs, attr, &ap);
    // An attribute that neither revision reads alike goes to the revision's own reader; a 0 from
    // the shared reader or false from |own| stops the walk.
    if (shared == 0 || (shared == -1 && !own(env, attrs, attr, &ap))) {
      ok = false;
      break;
    }
  }
  va_end(ap);
  return ok;
}

bool apply_path_config_keys(ZaricEnv *env, bool *mt) noexcept {
  // A value from the configuration replaces any value that the attribute list gave.
  if (const char *path = zaric_get_conf(env, "zaric_shared_local_path", nullptr); path != nullptr) {
    if (!replace_copy(&env->shared_local_path, path)) {
      HERROR_DEBUG(0, "zaric_init: could not strdup zaric_shared_local_path");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return false;
    }
  }
  if (const char *file = zaric_get_conf(env, "zaric_vix_policy_file", nullptr); file != nullptr) {
    if (!replace_copy(&env->policy_file, file)) {
      HERROR_DEBUG(0, "zaric_init: could not strdup zaric_vix_policy_file");
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return false;
    }
    env->policy_file_set = 1;
  }
  // Only the exact text "true" counts. The key can turn |*mt| on but never off.
  if (const char *text = zaric_get_conf(env, "zaric_mt", nullptr);
      text != nullptr && strcmp(text, "true") == 0) {
    *mt = true;
  }
  return true;
}

bool start_env_loop(ZaricEnv *env) noexcept {
  KtWinsockInit();
  if (env->external_t_env == 0) {
    // A program that runs the SDK's own loop stamps every line, errors included,
    // with the time and the thread; a host that brings its own event
    // environment keeps its own line format.
    herror_set_flags(0x6);
  }
  // With debug output on, the whole configuration is written once before the loop starts.
  if (HERROR_DEBUG_ON()) {
    const char *text = info2str(env->info, nullptr, 0);
    herror_func(0, 0, "Env Configuration:\n%s", text != nullptr ? text : "");
  }
  if (env->external_t_env == 0) {
    env->t_env = ktd_env_init();
  } else if (env->t_env == nullptr) {
    env->t_env = default_event_env();
    // Not ours to destroy, although zaric_init found it.
  }
  if (env->t_env == nullptr) {
    return false;
  }
  // The SDK directory and the temporary directory are set up only for the SDK's own loop.
  if (env->external_t_env == 0) {
    if (zaric_initdir(env) != 0) {
      return false;
    }
    _set_qv_temp_dir(env->zaric_dir);
  }
  return true;
}

bool configure_env_mt(ZaricEnv *env, bool mt) noexcept {
  if (zaric_conf_mt(env, mt ? 1 : 0) != 0) {
    HERROR_DEBUG(0, "zaric_init: failed to configure mt");
    return false;
  }
  // The line reports env->mt as zaric_conf_mt left it, not the value that was asked for.
  HERROR_DEBUG(0, "zaric_init: multithread safety is %sinitialized", env->mt != 0 ? "" : "not ");
  return true;
}

bool create_vix_id_hash(ZaricEnv *env) noexcept {
  env->vix_id_hash =
      hash_create_plain(kVixIdBuckets, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  if (env->vix_id_hash == nullptr) {
    HERROR_DEBUG(0, "zaric_init: failed to create vix id hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return false;
  }
  return true;
}

bool keep_default_identity(ZaricEnv *env, vix_id *id) noexcept {
  // The identity is keyed by its ctx_id. On failure it is destroyed here, so the caller must not
  // use |id| after false. default_ctx_id is set only on success.
  if (hash_insert(env->vix_id_hash, hash_word(id->ctx_id), id) == 0) {
    HERROR_DEBUG(0, "zaric_init: failed to add vix id to hash");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    zaric_destroy_vix_id_internal(env, id);
    return false;
  }
  env->default_ctx_id = id->ctx_id;
  return true;
}

ZaricEnv *new_env(int attr, va_list args, bool (*build)(ZaricEnv *, int, va_list)) noexcept {
  process_init();
  // calloc leaves every field zero, so a build that fails midway hands zaric_env_destroy an env
  // whose untouched pointers are NULL.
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
  // |build| gets the caller's va_list as it stands; read_attribute_list works on its own copy of
  // it.
  if (!build(env, attr, args)) {
    zaric_env_destroy(env);
    return nullptr;
  }
  return env;
}

void destroy_env_config(ZaricEnv *env) noexcept {
  zaric_info_destroy(env->info);
  // The pointer is cleared so that nothing later reads or destroys the freed info tree.
  env->info = nullptr;
  if (env->events_ctx != nullptr) {
    destroy_events_ctx(env);
  }
}

void destroy_env_loop(ZaricEnv *env) noexcept {
  // An event environment supplied by the host, or taken from default_event_env, is not destroyed
  // here; the pointer is cleared in either case.
  if (env->external_t_env == 0) {
    ktd_env_destroy(env->t_env);
  }
  env->t_env = nullptr;
  free(env->zaric_dir);
  free(env->shared_local_path);
}

}  // namespace zaric
