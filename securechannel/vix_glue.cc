// The pieces of an identity's context and of an entity's rules: the own
// name from the credentials, the registration of the methods, and the rules
// that every identity's policy holds for an entity.
#include "securechannel/vix_glue.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "securechannel/methods/auth_local.h"
#include "securechannel/methods/auth_ssl.h"
#include "securechannel/methods/auth_sslca.h"
#include "securechannel/methods/auth_trivial.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/methods/ktn1.h"

namespace {

// Paths built in the SDK directory are at most this long.
constexpr size_t kPathMax = 512;

// A VIX name is shorter than this, as a given one must be.
constexpr size_t kVixNameMax = 256;

// The method names this code registers. The handler table keeps the
// pointers, so they are literals that live as long as the process.
constexpr const char *kKtn1 = "ktn1";
constexpr const char *kLocal = "local";
constexpr const char *kSsl = "ssl";
constexpr const char *kSslClear = "sslclear";

// A certificate file is read whole; nothing a PKCS#12 file holds for one
// identity comes near this.
constexpr long kCertFileMax = 16L * 1024 * 1024;

// How the data a method registered is freed, by method name.
struct MethodDataOwner {
  const char *name;
  void (*free_client)(void *);
};

// FreeKeyfile and the three functions below adapt each method's typed free function to the void *
// signature the owner tables store.
void FreeKeyfile(void *data) {
  keyfile_destroy(static_cast<keyfile *>(data));
}

void FreeLocalData(void *data) {
  vix_local_data_free(static_cast<vix_local_data *>(data));
}

void FreeSslData(void *data) {
  vix_ssl_data_free(static_cast<vix_ssl_data *>(data));
}

void FreeSslcaData(void *data) {
  vix_sslca_data_free(static_cast<vix_sslca_data *>(data));
}

// The symmetric sslca methods and their suite codes; "sslca_clear" runs
// the clear variant's handlers on suite 1.
struct SslcaRow {
  const char *name;
  int suite;
  bool clear;
};
// Each row becomes one registered method; sslca and sslca_clear both use suite 1, the flag
// choosing the clear handlers and the word "clear" in the log lines.
constexpr SslcaRow kSslcaRows[] = {
    {"sslca", 1, false},          {"sslca_comp", 2, false},
    {"sslca_rc4", 3, false},      {"sslca_rc4_comp", 4, false},
    {"sslca_clear", 1, true},
};

// The asymmetric ones: a client suite and a server suite each.
struct AsymSslcaRow {
  const char *name;
  int client_suite;
  int server_suite;
};
// Each row gets client data built from the VIX name and, when a key holder exists, server data
// built from that holder, as two separate objects.
constexpr AsymSslcaRow kAsymSslcaRows[] = {
    {"asym_sslca", 7, 5},
    {"asym_sslca_comp", 8, 6},
    {"asym_sslca_rc4", 11, 9},
    {"asym_sslca_rc4_comp", 12, 10},
};

// Server and client share one object for these methods, so only the client
// side is freed.
constexpr MethodDataOwner kMethodDataOwners[] = {
    {kKtn1, FreeKeyfile},
    {kLocal, FreeLocalData},
    {kSsl, FreeSslData},
    {kSslClear, FreeSslData},
    {"sslca", FreeSslcaData},
    {"sslca_comp", FreeSslcaData},
    {"sslca_rc4", FreeSslcaData},
    {"sslca_rc4_comp", FreeSslcaData},
    {"sslca_clear", FreeSslcaData},
};

// Methods whose server and client data differ: both are freed.
constexpr MethodDataOwner kSplitMethodDataOwners[] = {
    {"asym_sslca", FreeSslcaData},
    {"asym_sslca_comp", FreeSslcaData},
    {"asym_sslca_rc4", FreeSslcaData},
    {"asym_sslca_rc4_comp", FreeSslcaData},
};

}  // namespace

// Takes a void * so it can serve as a callback; returns NULL for a NULL id and otherwise whatever
// vix_name holds, which may itself be NULL before zaric_get_vix_name has run.
const char *vix_id_get_name(void *arg) noexcept {
  const auto *id = static_cast<const vix_id *>(arg);
  return id != nullptr ? id->vix_name : nullptr;
}

// On success *out is a malloc'd block the caller must free and *out_len its byte count; the path
// is resolved inside the SDK directory by zaric_filename, so |file| is a name relative to it.
int zaric_read_cert_file(ZaricEnv *env, const char *file, unsigned char **out,
                         int *out_len) noexcept {
  if (env == nullptr || file == nullptr || out == nullptr || out_len == nullptr) {
    HERROR_DEBUG(0, "zaric_read_cert_file: Bad parameter(s)");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  char path[kPathMax];
  if (zaric_filename(env, file, path, sizeof path) == nullptr) {
    HERROR_DEBUG(0, "zaric_read_cert_file: file name too long");
    ZARIC_SET_ERRNO(kZaricErrFileOpen);
    return -1;
  }
  // The "e" flag opens the file close-on-exec on glibc.
  zaric::UniqueFile f(fopen(path, "rbe"));
  if (f == nullptr) {
    HERROR_DEBUG(0, "zaric_read_cert_file: could not open file: %s", path);
    return -1;
  }
  // size stays -1 when seeking to the end fails, so the check below rejects that case with the
  // negative ftell one.
  long size = -1;
  if (fseek(f.get(), 0, SEEK_END) == 0) {
    size = ftell(f.get());
  }
  // Files above 16 MiB are refused; the rewind to the start is part of the same condition, so a
  // failed rewind is refused too.
  if (size < 0 || size > kCertFileMax || fseek(f.get(), 0, SEEK_SET) != 0) {
    HERROR_DEBUG(0, "zaric_read_cert_file: could not open file: %s", path);
    return -1;
  }
  // One byte more than the size, so that an empty file still gets a block.
  zaric::UniqueFree<unsigned char> buf(
      static_cast<unsigned char *>(malloc(static_cast<size_t>(size) + 1)));
  if (buf == nullptr) {
    HERROR_DEBUG(0, "zaric_read_cert_file: could not malloc");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  // A short read fails the call, so *out only ever holds the whole file; e.g. a 2000-byte file
  // gets a 2001-byte block and *out_len 2000.
  size_t got = fread(buf.get(), 1, static_cast<size_t>(size), f.get());
  if (got != static_cast<size_t>(size)) {
    HERROR_DEBUG(0, "zaric_read_cert_file: could not open file: %s", path);
    return -1;
  }
  *out = buf.release();
  *out_len = static_cast<int>(size);
  return 0;
}

// Leaves vix_name unchanged and returns 0 when there is nothing to read it from: no key holder and
// no password, or a password but no certificate.
int zaric_get_vix_name(ZaricEnv *env, vix_id *id) noexcept {
  if (env == nullptr || id == nullptr) {
    HERROR_DEBUG(0, "zaric_get_vix_name: NULL argument");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  char *name = nullptr;
  // A key holder wins over the password and certificate; they are not looked at when one is set.
  if (id->keyholder != nullptr) {
    name = get_vix_name_from_keyholder(id->keyholder);
    if (name == nullptr) {
      HERROR_DEBUG(0, "zaric_get_vix_name: failed to get vix name from keyholder");
      return -1;
    }
  } else {
    if (id->password == nullptr) {
      return 0;
    }
    // The certificate file is read only once: its bytes are kept on the id, marked as owned, and
    // later calls and zaric_init_sslca use id->cert_buf.
    if (id->cert_file != nullptr && id->cert_buf == nullptr) {
      unsigned char *buf = nullptr;
      int len = 0;
      if (zaric_read_cert_file(env, id->cert_file, &buf, &len) != 0) {
        HERROR_DEBUG(0, "zaric_get_vix_name: failed to read cert file");
        return -1;
      }
      id->cert_buf = buf;
      id->cert_len = len;
      id->cert_buf_owned = 1;
    }
    if (id->cert_buf == nullptr) {
      return 0;
    }
    name = get_vix_name_from_buffer(id->cert_buf, id->cert_len, id->password);
    if (name == nullptr) {
      HERROR_DEBUG(0, "zaric_get_vix_name: failed to get VIX name - incorrect password");
      return -1;
    }
  }
  // A given name must be shorter than this, and the handshakes cut longer
  // ones; a longer name read here would make every name check fail for a
  // reason nobody could see, so it counts as a name that cannot be read.
  if (strnlen(name, kVixNameMax) >= kVixNameMax) {
    HERROR_DEBUG(0, "zaric_get_vix_name: VIX name is %zu characters or longer", kVixNameMax);
    free(name);
    return -1;
  }
  // The new name replaces and frees the old one only after every check has passed, so a failure
  // keeps the previous name.
  free(id->vix_name);
  id->vix_name = name;
  return 0;
}

int zaric_init_ktn1(ZaricEnv *env, vix_id *id) noexcept {
  if (env == nullptr || id == nullptr || id->venv == nullptr) {
    HERROR_DEBUG(0, "zaric_init_ktn1: KTN1 init failed");
    return -1;
  }
  char path[kPathMax];
  if (zaric_filename(env, "authkeys.C", path, sizeof path) == nullptr) {
    HERROR_DEBUG(0, "zaric_init_ktn1: zaric_filename failed");
    return -1;
  }
  // The same keyfile is passed as server and client data; zaric_vix_destroy_auth_handlers frees it
  // once through kMethodDataOwners.
  keyfile *kf = ktn1_keyfile_create(path, kKtn1);
  if (kf == nullptr || vix_add_auth_handler(id->venv, kKtn1, auth_ktn1_srv_handler,
                                            auth_ktn1_clnt_handler, kf, kf) != 0) {
    keyfile_destroy(kf);
    HERROR_DEBUG(0, "zaric_init_ktn1: KTN1 init failed");
    return -1;
  }
  return 0;
}

int zaric_init_local(ZaricEnv *env, vix_id *id) noexcept {
  if (env == nullptr || id == nullptr || id->venv == nullptr || env->shared_local_path == nullptr) {
    HERROR_DEBUG(0, "zaric_init_local: NULL parameter(s)");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  vix_local_data *data = vixLocalInit_plain(env->shared_local_path);
  if (data == nullptr) {
    return -1;
  }
  if (vix_add_auth_handler(id->venv, kLocal, auth_local_srv_handler, auth_local_clnt_handler, data,
                           data) != 0) {
    vix_local_data_free(data);
    return -1;
  }
  return 0;
}

int zaric_init_ssldh(ZaricEnv *env, vix_id *id) noexcept {
  if (env == nullptr || id == nullptr || id->venv == nullptr) {
    HERROR_DEBUG(0, "zaric_init_ssldh: SSL init failed");
    return -1;
  }
  char sessions[kPathMax];
  if (zaric_filename(env, "sslsess.C", sessions, sizeof sessions) == nullptr) {
    HERROR_DEBUG(0, "zaric_init_ssldh: zaric_filename failed for SSLDH session");
    return -1;
  }
  char keys[kPathMax];
  if (zaric_filename(env, "sslauthkeys.C", keys, sizeof keys) == nullptr) {
    HERROR_DEBUG(0, "zaric_init_ssldh: zaric_filename failed for SSLDH AK");
    return -1;
  }
  // Both methods read the same key file and session file; only the handlers and the registered
  // name differ.
  struct Method {
    const char *name;
    KtConnHandler server;
    KtConnHandler client;
    const char *init_failed;
  };
  const Method methods[] = {
      {kSsl, auth_SSLdh_srv_handler, auth_SSLdh_clnt_handler, "zaric_init_ssldh: SSL init failed"},
      {kSslClear, auth_SSLdhclear_srv_handler, auth_SSLdhclear_clnt_handler,
       "zaric_init_ssldh: SSL clear init failed"},
  };
  for (const Method &m : methods) {
    // Each method gets its own data object, used on both sides and freed once at destroy time.
    vix_ssl_data *data = vix_ssl_data_create(keys, sessions, nullptr, 0, m.name);
    if (data == nullptr) {
      HERROR_DEBUG(0, "%s", m.init_failed);
      return -1;
    }
    if (vix_add_auth_handler(id->venv, m.name, m.server, m.client, data, data) != 0) {
      HERROR_DEBUG(0, "zaric_init_ssldh: adding auth handlers for %s failed", m.name);
      vix_ssl_data_free(data);
      return -1;
    }
  }
  return 0;
}

int zaric_init_sslca(ZaricEnv *env, vix_id *id) noexcept {
  if (env == nullptr || id == nullptr || id->venv == nullptr) {
    HERROR_DEBUG(0, "zaric_init_sslca: ENV or vix_id is NULL");
    return -1;
  }
  // read_buf owns bytes read here and frees them on return; unlike zaric_get_vix_name, nothing is
  // kept on the id.
  zaric::UniqueFree<unsigned char> read_buf;
  const unsigned char *buf = id->cert_buf;
  int len = id->cert_len;
  if (id->cert_file != nullptr && buf == nullptr) {
    unsigned char *bytes = nullptr;
    if (zaric_read_cert_file(env, id->cert_file, &bytes, &len) != 0) {
      HERROR_DEBUG(0, "zaric_init_sslca: failed to read cert file");
      return -1;
    }
    read_buf.reset(bytes);
    buf = bytes;
  }
  const char *dir = env->zaric_dir;
  // Identities opened from a certificate and a VIX name keep their TLS
  // sessions in the session database.
  const int cache = id->keyholder == nullptr && id->password == nullptr ? 1 : 0;
  ktKeyHolder *kh = id->keyholder;
  zaric::UniqueWith<vix_sslca_data, vix_sslca_data_free> temp;
  // temp exists only to obtain a key holder from the certificate: with a password it is opened
  // with it, else by the identity's VIX name; temp is freed when the function returns.
  if (kh == nullptr && buf != nullptr) {
    temp.reset(id->password != nullptr
                   ? sslcaInitQV(id->password, 1, buf, len, dir, 0)
                   : sslcaInitQV_Ex("", id->vix_name, 1, buf, len, dir, 0, 0));
    kh = vix_sslca_get_keyholder(temp.get());
  }
  bool kh_kept = false;
  if (kh != nullptr) {
    // Every row uses the same key holder; a row that cannot be initialized or registered is logged
    // and skipped, and the other rows still run.
    for (const SslcaRow &row : kSslcaRows) {
      const char *suffix = row.clear ? "clear" : "";
      vix_sslca_data *data = sslcaInit_Ex(row.suite, kh, dir, 0, cache);
      if (data == nullptr) {
        HERROR_DEBUG(0, "zaric_init_sslca: could not initialize %s %s", row.name, suffix);
        continue;
      }
      KtConnHandler srv = row.clear ? auth_SSLcaclear_srv_handler : auth_sslca_srv_handler;
      KtConnHandler clnt = row.clear ? auth_SSLcaclear_clnt_handler : auth_sslca_client_handler;
      if (vix_add_auth_handler(id->venv, row.name, srv, clnt, data, data) != 0) {
        HERROR_DEBUG(0, "zaric_init_sslca: adding auth handlers for %s %s failed", row.name,
                     suffix);
        vix_sslca_data_free(data);
        continue;
      }
      // Set only after a successful registration, since only then does a method's data hold the
      // key holder past this call.
      kh_kept = true;
    }
  } else {
    HERROR_DEBUG(0, "zaric_init_sslca: no key holder - symmetric SSLCA not started");
  }
  // These rows run even without a key holder; then only the client side is registered, with a NULL
  // server handler and NULL server data.
  for (const AsymSslcaRow &row : kAsymSslcaRows) {
    // Client data is built from the VIX name alone, without certificate bytes, and may be NULL; it
    // is still passed to vix_add_auth_handler.
    vix_sslca_data *client =
        sslcaInitQV_Ex("", id->vix_name, row.client_suite, nullptr, 0, dir, 0, cache);
    if (client == nullptr) {
      HERROR_DEBUG(0, "zaric_init_sslca: could not initialize %s (client)", row.name);
    }
    vix_sslca_data *server = nullptr;
    if (kh != nullptr) {
      server = sslcaInit_Ex(row.server_suite, kh, dir, 0, cache);
      if (server == nullptr) {
        HERROR_DEBUG(0, "zaric_init_sslca: could not initialize %s (server)", row.name);
      }
    }
    if (vix_add_auth_handler(id->venv, row.name,
                             server != nullptr ? auth_sslca_srv_handler : nullptr,
                             auth_sslca_client_handler, server, client) != 0) {
      HERROR_DEBUG(0, "zaric_init_sslca: adding auth handlers for %s failed", row.name);
      vix_sslca_data_free(server);
      vix_sslca_data_free(client);
      continue;
    }
    // Only server data is built from kh, so only a registered row with server data counts toward
    // keeping it.
    kh_kept = kh_kept || server != nullptr;
  }
  // The key holder made here becomes the identity's; the methods' data
  // keep it alive, so the identity names it only while one of them does.
  if (id->keyholder == nullptr && kh_kept) {
    id->keyholder = kh;
  }
  // Returns 0 even when no method could be registered; failures here are only logged.
  return 0;
}

// Frees each registered method's data by looking its name up in the two owner tables, then
// destroys the environment; a second call returns at the NULL venv check.
void zaric_vix_destroy_auth_handlers(vix_id *id) noexcept {
  if (id == nullptr || id->venv == nullptr) {
    return;
  }
  int count = vix_auth_handler_count(id->venv);
  for (int i = 0; i < count; ++i) {
    vix_auth_handler *entry = vix_auth_handler_at(id->venv, i);
    const char *name = vix_auth_handler_get_name(entry);
    // The walk stops at the first entry without a name; later entries are not visited.
    if (name == nullptr) {
      break;
    }
    for (const MethodDataOwner &owner : kMethodDataOwners) {
      if (std::string_view(name) == owner.name) {
        void *data = vix_auth_handler_get_client_opaque(entry);
        if (data != nullptr) {
          owner.free_client(data);
        }
        // Both pointers are cleared because they named the one object just freed, so the entry no
        // longer points at freed data when vix_destroy runs.
        entry->client_opaque = nullptr;
        entry->server_opaque = nullptr;
        break;
      }
    }
    for (const MethodDataOwner &owner : kSplitMethodDataOwners) {
      if (std::string_view(name) == owner.name) {
        void *client = vix_auth_handler_get_client_opaque(entry);
        void *server = vix_auth_handler_get_server_opaque(entry);
        if (client != nullptr) {
          owner.free_client(client);
        }
        // Skipped when both sides hold one object, so it is not freed twice.
        if (server != nullptr && server != client) {
          owner.free_client(server);
        }
        entry->client_opaque = nullptr;
        entry->server_opaque = nullptr;
        break;
      }
    }
  }
  vix_destroy(id->venv);
  id->venv = nullptr;
  id->policy = nullptr;
}

namespace zaric {

namespace {

// Lets the log line print NULL arguments as the text NULL.
const char *OrNullText(const char *text) {
  return text != nullptr ? text : "NULL";
}

}  // namespace

// Fills |in| with the quoted peer name and one or two method lists; on failure the parts already
// made stay owned by |in| and are freed with it.
int entity_rule_inputs(ZaricEntity *entity, const char *apply_to, const char *peer_name,
                       const char *peer_addr, const char *port, const char *service,
                       const char *method, int older_peer, EntityRuleInputs *in) noexcept {
  static constexpr const char *kFn = "zaric_entity_add_vix_rule";
  HERROR_DEBUG(0,
               "%s: adding rules: apply_to: %s, peer: %s, d_ip: %s, dport %s, svc: %s, method: %s",
               kFn, OrNullText(apply_to), OrNullText(peer_name), OrNullText(peer_addr),
               OrNullText(port), OrNullText(service), OrNullText(method));
  if (entity == nullptr || entity->env == nullptr || apply_to == nullptr || port == nullptr ||
      service == nullptr || method == nullptr) {
    HERROR_DEBUG(0, "%s: wrong parameters", kFn);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (peer_name != nullptr) {
    // Two quote characters plus the terminator: peer "abc" gives len 6 and the text "abc" in
    // double quotes.
    size_t len = strlen(peer_name) + 3;
    in->quoted.reset(static_cast<char *>(malloc(len)));
    if (in->quoted == nullptr) {
      HERROR_DEBUG(0, "%s: failed to malloc peer name", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
    snprintf(in->quoted.get(), len, "\"%s\"", peer_name);
  }
  in->first.reset(PM_method_create(method));
  if (in->first == nullptr) {
    HERROR_DEBUG(0, "%s: failed to init method", kFn);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  // A rule for an older peer carries a second method, kVixLocalIpCheck, after the main one.
  if (older_peer != 0) {
    in->older.reset(PM_method_create(kVixLocalIpCheck));
    if (in->older == nullptr) {
      HERROR_DEBUG(0, "%s: failed to init BWC method", kFn);
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
  }
  in->lists[0] = in->first.get();
  in->lists[1] = in->older.get();
  // lists[1] is NULL when there is no older method, and n_lists is then 1 so the adder never reads
  // it.
  in->n_lists = in->older != nullptr ? 2 : 1;
  return 0;
}

// selection 0 adds inbound and outbound rules, 1 inbound only, 2 outbound only; any other value
// adds nothing and returns 0. The first failing add ends the call with its code.
int add_entity_rules(ZaricEntity *entity, int selection, const char *apply_to,
                     const char *peer_addr, const char *port, const char *service,
                     const EntityRuleInputs &in, EntityRuleAdder add, void *ctx) noexcept {
  static constexpr const char *kFn = "zaric_entity_add_vix_rule";
  // The adder reads the lists only.
  auto *lists = const_cast<PM_method *const *>(in.lists);
  int rc = 0;
  if (selection == 0 || selection == 1) {
    HERROR_DEBUG(0, "%s: adding INBOUND rule", kFn);
    // The inbound rule accepts any peer ("ANY") on the given port and service.
    rc = add(ctx, entity, "zaric_entity_add_vix_rule: failed to add INBOUND rule", apply_to, "ANY",
             PM_INBOUND, port, service, in.n_lists, lists);
    if (rc != 0) {
      return rc;
    }
  }
  if (selection == 0 || selection == 2) {
    if (peer_addr != nullptr) {
      HERROR_DEBUG(0, "%s: adding OUTBOUND (IP) rule", kFn);
      rc = add(ctx, entity, "zaric_entity_add_vix_rule: failed to add OUTBOUND (IP) rule", apply_to,
               peer_addr, PM_OUTBOUND, port, service, in.n_lists, lists);
      if (rc != 0) {
        return rc;
      }
    }
    // The rule by quoted peer name passes a list count of 1, so it carries only the main method,
    // never the older-peer check.
    if (in.quoted != nullptr) {
      HERROR_DEBUG(0, "%s: adding OUTBOUND rule", kFn);
      rc = add(ctx, entity, "zaric_entity_add_vix_rule: failed to add OUTBOUND rule", apply_to,
               in.quoted.get(), PM_OUTBOUND, port, service, 1, lists);
      if (rc != 0) {
        return rc;
      }
    }
  }
  return 0;
}

bool entity_rules_destroy_start(ZaricEntity *entity) noexcept {
  if (entity == nullptr) {
    return false;
  }
  HERROR_DEBUG(0, "zaric_destroy_entity_vix: deleting vix rules for entity 0x%" PRIxPTR,
               ptr_value(entity));
  return true;
}

// Only drops the handles and the count; nothing here frees the rules themselves.
void entity_rules_forget(ZaricEntity *entity) noexcept {
  for (vix_rule_handle *&rule : entity->rules) {
    rule = nullptr;
  }
  entity->rule_count = 0;
}

bool vix_connect_entities_ok(const ZaricEntity *local, const ZaricEntity *peer) noexcept {
  if (local == nullptr || local->env == nullptr || peer == nullptr) {
    HERROR_DEBUG(0, "%s: NULL entity", "zaric_vix_connect");
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return false;
  }
  return true;
}

// Dereferences both entities unchecked, so they must be non-null, as vix_connect_entities_ok
// checks.
const char *vix_connect_service(const ZaricEntity *local, const ZaricEntity *peer) noexcept {
  const char *service = local->service_name;
  // For peer types 1 to 4 the service becomes the older name from the method table, e.g. a peer of
  // type 2 gives "ssl_zaric"; other types keep the local service name.
  if (peer->auth_type >= 1 && peer->auth_type <= 4) {
    HERROR_DEBUG(0, "%s: using old VIX service name", "zaric_vix_connect");
    zaric_auth_type_method(peer->auth_type, &service);
  }
  return service;
}

}  // namespace zaric
